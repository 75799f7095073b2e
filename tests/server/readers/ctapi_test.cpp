// The CT-API terminal reader over the ctapisim terminal library: the CT-BCS
// bytes it sends, how it reads their status words, the PIN-pad forms, two ICCs
// of one terminal, and the trace that shows no response data.
#include "server/readers/ReaderCTAPI.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/Trace.h"
#include "platform/DynamicLibrary.h"
#include "server/readers/ReaderProbe.h"

namespace {

const std::string kCard = std::string(SUITE_FIXTURES_DIR) + "/cards/basic.card";

class CtApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_library.Load(CTAPISIM_LIBRARY)) << m_library.LastError();
        m_configure = m_library.Function<void (*)(const char*)>("CTSim_Configure");
        m_log = m_library.Function<int (*)(char*, int)>("CTSim_Log");
        ASSERT_TRUE(m_configure && m_log);
        CtApiSettings settings;
        settings.library = CTAPISIM_LIBRARY;
        settings.maxIcc = 2;
        ASSERT_TRUE(CtApiSetSettings(settings));
    }
    void TearDown() override { CtApiSetSettings(CtApiSettings{}); }

    void Configure(const std::string& text) { m_configure(text.c_str()); }
    std::vector<std::string> Log()
    {
        std::vector<char> text(65536);
        m_log(text.data(), static_cast<int>(text.size()));
        std::vector<std::string> lines;
        std::istringstream in(text.data());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    static void SetSetting(void (*change)(CtApiSettings&))
    {
        CtApiSettings settings = CtApiGetSettings();
        change(settings);
        ASSERT_TRUE(CtApiSetSettings(settings));
    }

    platform::DynamicLibrary m_library;
    void (*m_configure)(const char*) = nullptr;
    int (*m_log)(char*, int) = nullptr;
};

CK_RV Send(CReader& reader, const std::vector<std::uint8_t>& apdu, std::vector<std::uint8_t>& data,
           std::uint16_t& sw, std::size_t room = 256)
{
    data.assign(room, 0);
    std::size_t length = room;
    CK_RV rv = reader.LockedSendCommand(apdu.data(), apdu.size(), data.data(), length, sw, 0);
    data.resize(length);
    return rv;
}

TEST(CtApiTables, TerminalStatusWords)
{
    struct Case {
        std::uint16_t sw;
        CK_RV rv;
        int state;
    } cases[] = {
        {0x9000, CKR_OK, 2}, {0x9001, CKR_OK, 2}, {0x6201, CKR_OK, 3},
        {0x6200, CKR_TOKEN_NOT_PRESENT, 1}, {0x6400, CKR_DEVICE_ERROR, 1},
        {0x6700, CKR_GENERAL_ERROR, 0}, {0x6900, CKR_GENERAL_ERROR, 0}, {0x6A00, CKR_GENERAL_ERROR, 0},
        {0x6D00, CKR_GENERAL_ERROR, 0}, {0x6E00, CKR_GENERAL_ERROR, 0}, {0x6F00, CKR_DEVICE_ERROR, 0},
        {0x6A82, CKR_DEVICE_ERROR, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CtApiStatusResult(c.sw), c.rv) << std::hex << c.sw;
        EXPECT_EQ(CtApiIccState(c.sw), c.state) << std::hex << c.sw;
    }
}

TEST(CtApiTables, ManufacturerData)
{
    struct Case {
        std::string bytes;
        bool ok;
        std::string manufacturer, name;
        int major, minor;
    } cases[] = {
        {"\x46\x0eSENXSCD770V2.1", true, "SENXS", "SENXS CD770", 2, 1},
        {"SENXSCD770v3.12", true, "SENXS", "SENXS CD770", 3, 12},
        {"AB   XY   10.4", true, "AB", "AB XY", 10, 4},
        {"ABCDEFGHIJ7-beta.2", true, "ABCDE", "ABCDE FGHIJ", 7, 0}, // the "." is more than 4 characters on
        {"ABCDEFGHIJ", true, "ABCDE", "ABCDE FGHIJ", 0, 0},
        {"\x46\x05SENXS", false, "", "", 0, 0},
    };
    for (const Case& c : cases) {
        std::string manufacturer, name;
        std::uint8_t major = 0, minor = 0;
        bool ok = CtApiParseTerminalInfo(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size(),
                                         manufacturer, name, major, minor);
        EXPECT_EQ(ok, c.ok) << c.bytes;
        if (!ok)
            continue;
        EXPECT_EQ(manufacturer, c.manufacturer);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(major, c.major) << c.bytes;
        EXPECT_EQ(minor, c.minor) << c.bytes;
    }
}

TEST(CtApiTables, PinPadCommands)
{
    // VERIFY with an 8-byte PIN block.
    std::vector<std::uint8_t> verify = {0x00, 0x20, 0x00, 0x81, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    struct Case {
        std::uint8_t operation, reference, icc;
        std::int32_t timeout;
        std::vector<std::uint8_t> head;
        std::size_t length;
    } cases[] = {
        {1, 0, 1, 25, {0x20, 0x18, 0x01, 0x00, 0x14, 0x80, 0x01, 0x19, 0x52, 0x0F, 0x01, 0x06}, 25},
        {1, 1, 2, 300, {0x20, 0x18, 0x02, 0x00, 0x14, 0x80, 0x01, 0xFF, 0x52, 0x0F, 0x00, 0x06}, 25},
        {2, 0, 1, 25, {0x20, 0x19, 0x01, 0x00, 0x12, 0x52, 0x10, 0x01, 0x06, 0x0E}, 23},
        {3, 1, 1, 25, {0x20, 0x19, 0x01, 0x00, 0x12, 0x52, 0x10, 0x00, 0x06, 0x0E}, 23},
        {4, 0, 1, 25, {0x00, 0x20, 0x00, 0x81, 0x08}, 13},
    };
    for (const Case& c : cases) {
        PinPadParameters pad;
        pad.operation = c.operation;
        pad.reference = c.reference;
        pad.format1 = 6;
        pad.format2 = 14;
        std::vector<std::uint8_t> buffer(300, 0);
        std::copy(verify.begin(), verify.end(), buffer.begin());
        std::size_t length = verify.size();
        ASSERT_TRUE(CtApiPinPadCommand(pad, c.icc, c.timeout, buffer.data(), length, buffer.size()));
        EXPECT_EQ(length, c.length) << int(c.operation);
        EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), buffer.begin())) << int(c.operation);
        EXPECT_TRUE(std::equal(verify.begin(), verify.end(), buffer.begin() + (c.length - verify.size())));
    }
    // No room for the 12 bytes more, or more than 256 bytes in all: refused.
    PinPadParameters pad;
    pad.operation = 1;
    std::vector<std::uint8_t> buffer(300, 0);
    std::size_t length = 13;
    EXPECT_FALSE(CtApiPinPadCommand(pad, 1, 25, buffer.data(), length, 24));
    length = 250;
    EXPECT_FALSE(CtApiPinPadCommand(pad, 1, 25, buffer.data(), length, buffer.size()));
    EXPECT_EQ(length, 250u);
}

TEST_F(CtApi, ConstructorSendsResetStatusAndManufacturerQuery)
{
    Configure("card 1 " + kCard + "\nname SENXSCD770\nversion V2.1\n");
    CK_RV rc = 0xFF;
    auto reader = CReader::Create(rc, "", reader_address::kFirstCtApi + 3, 9600);
    ASSERT_TRUE(reader);
    EXPECT_EQ(rc, CKR_OK);
    EXPECT_EQ(Log(), (std::vector<std::string>{"init:3,3", "1:2011000000", "1:2012010000", "1:2013004600"}));
    EXPECT_EQ(reader->Name(), "SENXS CD770");
    EXPECT_EQ(reader->Manufacturer(), "SENXS");
    std::uint8_t major = 0, minor = 0;
    reader->GetVersion(major, minor);
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 1);
    EXPECT_EQ(reader->Type(), ReaderType::CTAPI);
    EXPECT_EQ(reader->MaxRead(), 192u);
    EXPECT_TRUE(reader->HasPinPad()); // the name is in the default PIN-pad list
    EXPECT_TRUE(reader->KeepsConnection());

    // Open resets the ICC with the full ATR, a card command goes to ICC 1 (dad 0), close ejects.
    std::uint8_t atr[64];
    std::size_t atrLength = sizeof(atr);
    ASSERT_EQ(reader->LockedOpen(atr, atrLength), CKR_OK);
    EXPECT_EQ(atrLength, 14u);
    EXPECT_EQ(reader->Protocol(), 1u); // 3B 8A 01 80 43 41: the sixth byte reads as TD1 naming T=1
    std::vector<std::uint8_t> data;
    std::uint16_t sw = 0;
    EXPECT_EQ(Send(*reader, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}, data, sw), CKR_OK);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(reader->LockedCloseCard(), CKR_OK);
    EXPECT_EQ(Log(), (std::vector<std::string>{"1:2011010100", "1:2012010000", "0:00a4000c023f00", "1:2015010000"}));
    reader.reset();
    EXPECT_EQ(Log(), (std::vector<std::string>{"close:3"}));
}

TEST_F(CtApi, StatusWordsOfTheCardTerminal)
{
    struct Case {
        std::string rule;
        bool present;
        CK_RV close;
    } cases[] = {
        {"", true, CKR_OK},
        {"sw 201501 6200\n", true, CKR_TOKEN_NOT_PRESENT},
        {"sw 201501 6700\nsw 201201 6201\n", true, CKR_GENERAL_ERROR},
        {"sw 201501 6F00\nsw 201201 9001\n", true, CKR_DEVICE_ERROR},
    };
    for (const Case& c : cases) {
        Configure("card 1 " + kCard + "\n" + c.rule);
        CK_RV rc = 0xFF;
        auto reader = CReader::Create(rc, "", reader_address::kFirstCtApi + 1, 9600);
        ASSERT_TRUE(reader) << c.rule;
        EXPECT_EQ(reader->CardPresent(), c.present) << c.rule;
        EXPECT_EQ(reader->LockedCloseCard(), c.close) << c.rule;
    }
    // No card: 6200 on REQUEST ICC STATUS still makes a reader, without a card.
    Configure("");
    CK_RV rc = 0xFF;
    auto reader = CReader::Create(rc, "", reader_address::kFirstCtApi + 1, 9600);
    ASSERT_TRUE(reader);
    EXPECT_FALSE(reader->CardPresent());
    std::uint8_t atr[64];
    std::size_t atrLength = sizeof(atr);
    EXPECT_EQ(reader->LockedOpen(atr, atrLength), CKR_DEVICE_ERROR); // RESET ICC answers 6400
    reader.reset();
    // A terminal whose status request fails is no reader.
    Configure("sw 2012 6F00\n");
    reader = CReader::Create(rc, "", reader_address::kFirstCtApi + 1, 9600);
    EXPECT_FALSE(reader);
    EXPECT_EQ(rc, CKR_DEVICE_ERROR);
    // CT_data answering ERR_CT: the reset fails and there is no reader.
    Configure("fail data\n");
    reader = CReader::Create(rc, "", reader_address::kFirstCtApi + 1, 9600);
    EXPECT_FALSE(reader);
}

TEST_F(CtApi, CardResultsAndProtocol)
{
    // ATRs: TD1 (the sixth byte) naming T=1, and a short one.
    struct Case {
        const char* atr;
        std::uint32_t protocol;
    } cases[] = {{"3BF813000081318FE14D59434152440E", 1}, {"3B021450", 0}, {"3B8813000010AABBCCDD", 0}};
    std::string image = std::string(SUITE_TEST_TMP_DIR) + "/ctapi-atr.card";
    CK_RV rc = 0xFF;
    std::unique_ptr<CReader> reader;
    std::uint8_t atr[64];
    std::size_t atrLength = sizeof(atr);
    for (const Case& c : cases) {
        {
            std::ofstream out(image);
            out << "atr " << c.atr << "\n";
            ASSERT_TRUE(out.good());
        }
        Configure("card 1 " + image + "\n");
        reader = CReader::Create(rc, "", reader_address::kFirstCtApi + 1, 9600);
        ASSERT_TRUE(reader) << c.atr << " " << Log().size();
        atrLength = sizeof(atr);
        ASSERT_EQ(reader->LockedOpen(atr, atrLength), CKR_OK);
        EXPECT_EQ(reader->Protocol(), c.protocol) << c.atr;
        EXPECT_FALSE(reader->HasPinPad());
        reader.reset();
    }

    // A card answer that does not fit the caller's room: the terminal refuses it, a device error.
    Configure("card 1 " + kCard + "\n");
    reader = CReader::Create(rc, "", reader_address::kFirstCtApi + 1, 9600);
    ASSERT_TRUE(reader);
    atrLength = sizeof(atr);
    ASSERT_EQ(reader->LockedOpen(atr, atrLength), CKR_OK);
    std::vector<std::uint8_t> data;
    std::uint16_t sw = 0;
    EXPECT_EQ(Send(*reader, {0x00, 0x84, 0x00, 0x00, 0x08}, data, sw, 4), CKR_DEVICE_ERROR);
    EXPECT_EQ(Send(*reader, {0x00, 0x84, 0x00, 0x00, 0x08}, data, sw, 8), CKR_OK);
    EXPECT_EQ(data.size(), 8u);
    EXPECT_EQ(sw, 0x9000);
    // The longest answer, 256 bytes and the status word (a 2048-bit signature's size), comes through whole.
    EXPECT_EQ(Send(*reader, {0x00, 0x84, 0x00, 0x00, 0x00}, data, sw, 256), CKR_OK);
    EXPECT_EQ(data.size(), 256u);
    EXPECT_EQ(sw, 0x9000);
    // 6401 on a terminal without a PIN pad is a status word like any other.
    Configure("card 1 " + kCard + "\nsw 0020 6401\n");
    EXPECT_EQ(Send(*reader, {0x00, 0x20, 0x00, 0x81, 0x04, 0x31, 0x32, 0x33, 0x34}, data, sw), CKR_OK);
    EXPECT_EQ(sw, 0x6401);
}

TEST_F(CtApi, PinPadVerificationChangeAndCancel)
{
    SetSetting([](CtApiSettings& s) { s.enterPinTimeOut = 300; });
    Configure("card 1 " + kCard + "\nname SENXSCD77\npin 31323334\nnewpin 35363738\n");
    CK_RV rc = 0xFF;
    auto reader = CReader::Create(rc, "", reader_address::kFirstCtApi + 1, 9600);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->HasPinPad()); // "SENXS CD77" is within the list
    std::uint8_t atr[64];
    std::size_t atrLength = sizeof(atr);
    ASSERT_EQ(reader->LockedOpen(atr, atrLength), CKR_OK);
    Log();

    std::vector<std::uint8_t> data;
    std::uint16_t sw = 0;
    std::vector<std::uint8_t> verify = {0x00, 0x20, 0x00, 0x01, 0x04, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_TRUE(reader->SetPinPadVerify(1, 4, 8, 0));
    EXPECT_EQ(Send(*reader, verify, data, sw), CKR_OK);
    EXPECT_EQ(sw, 0x9000); // the pad typed the right PIN
    EXPECT_EQ(reader->PinPad().operation, 0);
    // A second command is sent as it is.
    EXPECT_EQ(Send(*reader, verify, data, sw), CKR_OK);
    EXPECT_NE(sw, 0x9000);
    EXPECT_EQ(Log(), (std::vector<std::string>{"1:20180100108001ff520b0106" "0020000104ffffffff",
                                               "0:0020000104ffffffff"}));

    // Change: old and new PIN typed on the pad.
    ASSERT_TRUE(reader->SetPinPadVerify(2, 4, 8, 0));
    EXPECT_EQ(Send(*reader, {0x00, 0x24, 0x00, 0x01, 0x08, 0, 0, 0, 0, 0, 0, 0, 0}, data, sw), CKR_OK);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(Log(), (std::vector<std::string>{"1:201901001252100106" "0e" "0024000108" "0000000000000000"}));
    // The user cancels on the pad.
    ASSERT_TRUE(reader->SetPinPadVerify(1, 4, 8, 0));
    Configure("card 1 " + kCard + "\nname SENXSCD77\npad cancel\n");
    EXPECT_EQ(Send(*reader, verify, data, sw), CKR_CANCEL);
    EXPECT_EQ(sw, 0x6401);
}

TEST_F(CtApi, TwoIccsShareOneTerminal)
{
    Configure("card 1 " + kCard + "\ncard 2 " + kCard + "\n");
    CK_RV rc = 0xFF;
    auto first = CReader::Create(rc, "", reader_address::kFirstCtApi + 5, 9600);
    ASSERT_TRUE(first);
    auto second = CReader::Create(rc, "", reader_address::kFirstCtApi + 5 + reader_address::kIccStep, 9600);
    ASSERT_TRUE(second);
    EXPECT_EQ(rc, CKR_OK);
    // One CT_init for both; ICC 2 sends no RESET CT.
    EXPECT_EQ(Log(), (std::vector<std::string>{"init:5,5", "1:2011000000", "1:2012010000", "1:2013004600",
                                               "1:2012020000", "1:2013004600"}));
    EXPECT_EQ(CCTManager::Existing()->Users(5), 2);

    std::uint8_t atr[64];
    std::size_t atrLength = sizeof(atr);
    ASSERT_EQ(second->LockedOpen(atr, atrLength), CKR_OK);
    first.reset(); // closing ICC 1 leaves the terminal open for ICC 2
    EXPECT_EQ(CCTManager::Existing()->Users(5), 1);
    std::vector<std::uint8_t> data;
    std::uint16_t sw = 0;
    EXPECT_EQ(Send(*second, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}, data, sw), CKR_OK);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(Log(), (std::vector<std::string>{"1:2011020100", "1:2012020000", "2:00a4000c023f00"}));
    second.reset();
    EXPECT_EQ(Log(), (std::vector<std::string>{"close:5"}));
    EXPECT_EQ(CCTManager::Existing()->Users(5), 0);

    // MaxICC 1: ICC 2 is refused without a word to the terminal.
    SetSetting([](CtApiSettings& s) { s.maxIcc = 1; });
    auto refused = CReader::Create(rc, "", reader_address::kFirstCtApi + 5 + reader_address::kIccStep, 9600);
    EXPECT_FALSE(refused);
    EXPECT_EQ(rc, CKR_DEVICE_ERROR);
    EXPECT_TRUE(Log().empty());
}

TEST_F(CtApi, HungInitHoldsUpOnlyItsTerminal)
{
    using namespace std::chrono;
    Configure("card 1 " + kCard + "\n");
    CK_RV rc = 0xFF;
    auto working = CReader::Create(rc, "", reader_address::kFirstCtApi + 6, 9600); // stays initialised
    ASSERT_TRUE(working);
    // From now on every CT_init takes 6 s; the terminal that is open stays open.
    // The checks below that nothing waits for the hung CT_init have half of
    // that as their bound: room for a loaded machine, well short of the hang.
    Configure("card 1 " + kCard + "\nhang 6000\n");
    std::uint8_t atr[64];
    std::size_t atrLength = sizeof(atr);
    ASSERT_EQ(working->LockedOpen(atr, atrLength), CKR_OK);

    // A probe of port 8 hangs in CT_init and is given up.
    auto start = steady_clock::now();
    bool abandoned = false;
    CK_RV probeRc = CKR_OK;
    auto probed = ProbeReader(reader_address::kFirstCtApi + 8, 9600, milliseconds(300), probeRc, abandoned);
    EXPECT_TRUE(abandoned);
    EXPECT_FALSE(probed);
    EXPECT_LT(steady_clock::now() - start, milliseconds(3000));

    // Meanwhile the other terminal answers at once, and the hung one answers ERR_CT without waiting.
    start = steady_clock::now();
    std::vector<std::uint8_t> data;
    std::uint16_t sw = 0;
    EXPECT_EQ(Send(*working, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}, data, sw), CKR_OK);
    EXPECT_EQ(sw, 0x9000);
    CCTManager* manager = CCTManager::Existing();
    EXPECT_EQ(manager->CT_INIT(8, 8), -8);
    std::uint8_t dad = 1, sad = 2;
    std::uint8_t status[] = {0x20, 0x12, 0x01, 0x00, 0x00};
    std::uint8_t answer[8];
    std::uint16_t answerLength = sizeof(answer);
    EXPECT_EQ(manager->CT_DATA(8, dad, sad, sizeof(status), status, answerLength, answer), -8);
    EXPECT_EQ(manager->CT_CLOSE(8), -8);
    EXPECT_LT(steady_clock::now() - start, milliseconds(3000));

    // The given-up probe ends by itself once CT_init comes back, and closes its
    // terminal: the library's log shows the close, and nobody uses terminal 8.
    Configure("card 1 " + kCard + "\n");
    std::vector<std::string> lines;
    bool closed = false;
    for (auto end = steady_clock::now() + seconds(60); !closed && steady_clock::now() < end;) {
        for (const std::string& line : Log())
            lines.push_back(line);
        closed = std::find(lines.begin(), lines.end(), "close:8") != lines.end() && manager->Users(8) == 0;
        if (!closed)
            std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_TRUE(closed) << ::testing::PrintToString(lines);
    EXPECT_EQ(Send(*working, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}, data, sw), CKR_OK);
    working.reset();
    Log();
}

TEST_F(CtApi, ShareModeClosesAfterEachCommand)
{
    SetSetting([](CtApiSettings& s) { s.shareMode = 1; });
    Configure("card 1 " + kCard + "\n");
    CK_RV rc = 0xFF;
    auto reader = CReader::Create(rc, "", reader_address::kFirstCtApi + 7, 9600);
    ASSERT_TRUE(reader);
    EXPECT_FALSE(reader->KeepsConnection());
    EXPECT_EQ(Log().back(), "close:7");
    EXPECT_EQ(CCTManager::Existing()->Users(7), 0);
    EXPECT_TRUE(reader->CardPresent());
    EXPECT_EQ(Log(), (std::vector<std::string>{"init:7,7", "1:2012010000", "close:7"}));
}

TEST_F(CtApi, TraceShowsNoResponseData)
{
    std::string path = std::string(SUITE_TEST_TMP_DIR) + "/ctapi-trace.log";
    std::remove(path.c_str());
    TraceSetPath(path.c_str());
    Configure("card 1 " + kCard + "\n");
    CK_RV rc = 0xFF;
    auto reader = CReader::Create(rc, "", reader_address::kFirstCtApi + 1, 9600);
    ASSERT_TRUE(reader);
    std::uint8_t atr[64];
    std::size_t atrLength = sizeof(atr);
    ASSERT_EQ(reader->LockedOpen(atr, atrLength), CKR_OK);
    std::vector<std::uint8_t> data;
    std::uint16_t sw = 0;
    ASSERT_EQ(Send(*reader, {0x00, 0x84, 0x00, 0x00, 0x10}, data, sw), CKR_OK);
    ASSERT_EQ(Send(*reader, {0x00, 0x20, 0x00, 0x01, 0x04, 0x31, 0x32, 0x33, 0x34}, data, sw), CKR_OK);
    TraceSetPath("");
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    std::string trace = all.str();
    EXPECT_NE(trace.find("CT_INIT()  Handle 1, port 1\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("CT_DATA()  Handle 1, dad 0x01, sad 0x02, lenc 5, command 0x2011000000, lenr"),
              std::string::npos) << trace;
    EXPECT_NE(trace.find("command 0x0020000104..., lenr"), std::string::npos) << trace;
    EXPECT_NE(trace.find("sw 0x9000 (18)"), std::string::npos) << trace; // the random bytes' length only
    EXPECT_EQ(trace.find("31323334"), std::string::npos) << trace;       // no PIN
    std::string atrHex = "3b8a0180";
    EXPECT_EQ(trace.find(atrHex), std::string::npos) << trace;           // no response bytes at all
}

} // namespace
