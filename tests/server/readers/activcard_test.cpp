// The ActivCard reader over the activcardsim reader library: the entry points
// it calls and their arguments, how it maps their results, the first-open
// rule, reads and writes by P3, a library that throws, and one reader at a time.
#include "server/readers/ReaderActivCard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/Trace.h"
#include "platform/DynamicLibrary.h"
#include "platform/SerialPort.h"

namespace {

const std::string kCard = std::string(SUITE_FIXTURES_DIR) + "/cards/basic.card";
const std::vector<std::uint8_t> kBasicAtr = {0x3B, 0x8A, 0x01, 0x80, 0x43, 0x41, 0x52,
                                             0x44, 0x53, 0x49, 0x4D, 0x30, 0x31, 0x49};

class ActivCard : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_library.Load(ACTIVCARDSIM_LIBRARY)) << m_library.LastError();
        m_configure = m_library.Function<void (*)(const char*)>("ACSim_Configure");
        m_log = m_library.Function<int (*)(char*, int)>("ACSim_Log");
        m_card = m_library.Function<int (*)(const char*)>("ACSim_Card");
        ASSERT_TRUE(m_configure && m_log && m_card);
        ActivCardSettings settings;
        settings.library = ACTIVCARDSIM_LIBRARY;
        settings.firstOpenSucceeds = false;
        ASSERT_TRUE(ActivCardSetSettings(settings));
        Configure("card " + kCard + "\n");
    }
    void TearDown() override { ActivCardSetSettings(ActivCardSettings{}); }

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
    // A connected reader on COM3 with the card opened; the log cleared.
    std::unique_ptr<CReaderActivCard> Connected()
    {
        CK_RV rc = 0xFF;
        auto reader = std::make_unique<CReaderActivCard>(rc, 3, 9600, "ActivCard ACTR-01");
        EXPECT_EQ(rc, CKR_OK);
        std::uint8_t atr[64];
        std::size_t length = sizeof(atr);
        EXPECT_EQ(reader->LockedOpen(atr, length), CKR_OK);
        Log();
        return reader;
    }

    platform::DynamicLibrary m_library;
    void (*m_configure)(const char*) = nullptr;
    int (*m_log)(char*, int) = nullptr;
    int (*m_card)(const char*) = nullptr;
};

CK_RV Send(CReader& reader, const std::vector<std::uint8_t>& apdu, std::vector<std::uint8_t>& data,
           std::uint16_t& sw, std::size_t room = 258)
{
    data.assign(room, 0);
    std::size_t length = room;
    CK_RV rv = reader.LockedSendCommand(apdu.data(), apdu.size(), data.data(), length, sw, 0);
    data.resize(length);
    return rv;
}

TEST(ActivCardTables, Results)
{
    struct Case {
        std::int32_t result;
        CK_RV rv;
    } cases[] = {
        {0, CKR_OK},           {-14, CKR_OK},          {-4, CKR_DEVICE_ERROR},     {-7, CKR_DEVICE_ERROR},
        {-8, CKR_DEVICE_ERROR}, {-11, CKR_DEVICE_ERROR}, {-9, CKR_TOKEN_NOT_PRESENT}, {-10, CKR_TOKEN_NOT_PRESENT},
        {-3, CKR_DEVICE_MEMORY}, {-1, CKR_GENERAL_ERROR}, {-12, CKR_GENERAL_ERROR},  {1, CKR_GENERAL_ERROR},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ActivCardResult(c.result), c.rv) << c.result;
}

TEST_F(ActivCard, LibraryFromSettingsOnlyAndOneReaderAtATime)
{
    CK_RV rc = 0;
    {
        ActivCardSetSettings(ActivCardSettings{});
        CReaderActivCard none(rc, 3, 9600, "ActivCard ACTR-01;" ACTIVCARDSIM_LIBRARY);
        EXPECT_EQ(rc, CKR_DEVICE_ERROR); // a ";" in the name names no library
        ActivCardSettings relative;
        relative.library = "activcardsim.so";
        EXPECT_FALSE(ActivCardSetSettings(relative));
        ActivCardSettings wrong;
        wrong.library = CTAPISIM_LIBRARY; // loads, has no ASC entry points
        ASSERT_TRUE(ActivCardSetSettings(wrong));
        CReaderActivCard missing(rc, 3, 9600, "");
        EXPECT_EQ(rc, CKR_DEVICE_ERROR);
    }
    ActivCardSettings settings;
    settings.library = ACTIVCARDSIM_LIBRARY;
    settings.firstOpenSucceeds = false;
    ASSERT_TRUE(ActivCardSetSettings(settings));
    auto first = Connected();
    EXPECT_EQ(first->Name(), "ActivCard ACTR-01");
    EXPECT_EQ(first->Manufacturer(), "ActivCard");
    EXPECT_EQ(first->Type(), ReaderType::ActivCardACTR01);
    EXPECT_EQ(first->MaxRead(), 192u);
    {
        CReaderActivCard second(rc, 4, 9600, "");
        EXPECT_EQ(rc, CKR_DEVICE_ERROR);
    }
    // The second reader took nothing from the first.
    std::vector<std::uint8_t> data;
    std::uint16_t sw = 0;
    EXPECT_EQ(Send(*first, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}, data, sw), CKR_OK);
    EXPECT_EQ(sw, 0x9000);
    // The destructor closes the card, releases the context and frees the library.
    first.reset();
    std::vector<std::string> log = Log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[log.size() - 2], "ASCDisconnect 257 1 0");
    EXPECT_EQ(log.back(), "ASCContextRelease 1");
    CReaderActivCard again(rc, 4, 9600, "");
    EXPECT_EQ(rc, CKR_OK);
}

TEST_F(ActivCard, OpenConnectsAndReadsTheAtr)
{
    CK_RV rc = 0xFF;
    CReaderActivCard reader(rc, 3, 9600, "");
    ASSERT_EQ(rc, CKR_OK);
    std::uint8_t atr[64] = {};
    std::size_t length = sizeof(atr);
    ASSERT_EQ(reader.LockedOpen(atr, length), CKR_OK);
    EXPECT_EQ(std::vector<std::uint8_t>(atr, atr + length), kBasicAtr);
    EXPECT_TRUE(reader.Connected());
    EXPECT_EQ(Log(), (std::vector<std::string>{"ASCContextAllocate 0 0", "ASCConnect 1 ACTR97 COM3 2 0 0",
                                               "ASCState 257 (null) pp00"}));

    // Opened again: connected again, with the card's real ATR.
    std::uint8_t again[64] = {};
    length = sizeof(again);
    ASSERT_EQ(reader.LockedOpen(again, length), CKR_OK);
    EXPECT_EQ(std::vector<std::uint8_t>(again, again + length), kBasicAtr);
    EXPECT_EQ(Log(), (std::vector<std::string>{"ASCDisconnect 257 1 0", "ASCConnect 1 ACTR97 COM3 2 0 0",
                                               "ASCState 257 (null) pp00"}));

    ASSERT_EQ(reader.LockedCloseCard(), CKR_OK);
    EXPECT_FALSE(reader.Connected());
    EXPECT_EQ(Log(), (std::vector<std::string>{"ASCDisconnect 257 1 0"}));
    // A command while not connected.
    std::vector<std::uint8_t> data;
    std::uint16_t sw = 0;
    EXPECT_EQ(Send(reader, {0x00, 0xB0, 0x00, 0x00, 0x04}, data, sw), CKR_DEVICE_REMOVED);
    EXPECT_TRUE(Log().empty());

    // No card: ASCConnect's -9.
    m_card("");
    length = sizeof(atr);
    EXPECT_EQ(reader.LockedOpen(atr, length), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(length, 0u);
    // An ATR the library says is longer than the room it was given.
    m_card(kCard.c_str());
    Configure("card " + kCard + "\nlength ASCState 200\n");
    length = sizeof(atr);
    EXPECT_EQ(reader.LockedOpen(atr, length), CKR_DEVICE_ERROR);
    EXPECT_EQ(length, 0u);
}

TEST_F(ActivCard, FirstOpenOfTheProcess)
{
    ActivCardSettings settings = ActivCardGetSettings();
    settings.firstOpenSucceeds = true;
    ASSERT_TRUE(ActivCardSetSettings(settings));
    ActivCardRearmFirstOpen();
    CK_RV rc = 0xFF;
    CReaderActivCard reader(rc, 3, 9600, "");
    ASSERT_EQ(rc, CKR_OK);
    std::uint8_t atr[64];
    std::size_t length = sizeof(atr);
    // The first open succeeds without a library call; the second connects.
    EXPECT_EQ(reader.LockedOpen(atr, length), CKR_OK);
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(Log().empty());
    length = sizeof(atr);
    EXPECT_EQ(reader.LockedOpen(atr, length), CKR_OK);
    EXPECT_EQ(length, kBasicAtr.size());
    EXPECT_EQ(Log().size(), 3u);
}

TEST_F(ActivCard, ReadsAndWritesByP3)
{
    auto reader = Connected();
    std::vector<std::uint8_t> data;
    std::uint16_t sw = 0;
    ASSERT_EQ(Send(*reader, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}, data, sw), CKR_OK);
    ASSERT_EQ(Send(*reader, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x02}, data, sw), CKR_OK);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_TRUE(data.empty());
    struct Case {
        std::vector<std::uint8_t> apdu;
        std::size_t room;
        std::string call;
        std::size_t received;
    } cases[] = {
        // P3 0x10 reads at most min(room, 16) bytes: the file has 8.
        {{0x00, 0xB0, 0x00, 0x00, 0x10}, 258, "ASCT0Read 257 00b00000 0 0 16 0", 8},
        {{0x00, 0xB0, 0x00, 0x00, 0x10}, 4, "ASCT0Read 257 00b00000 0 0 4 0", 4},
        // P3 0 is at most the 0 bytes after it: a write of nothing.
        {{0x00, 0xB0, 0x00, 0x00, 0x00}, 258, "ASCT0Write 257 00b00000  0 0", 0},
        // Fewer than 5 bytes read with the whole room.
        {{0x00, 0xB0, 0x00, 0x00}, 6, "ASCT0Read 257 00b00000 0 0 6 0", 6},
    };
    for (const Case& c : cases) {
        Log();
        ASSERT_EQ(Send(*reader, c.apdu, data, sw, c.room), CKR_OK) << c.call;
        EXPECT_EQ(Log(), std::vector<std::string>{c.call});
        EXPECT_EQ(data.size(), c.received) << c.call;
    }
    // A 7-byte command with P3 2 writes two data bytes.
    ASSERT_EQ(Send(*reader, {0x00, 0x20, 0x00, 0x01, 0x02, 0x31, 0x32}, data, sw), CKR_OK);
    EXPECT_EQ(Log(), std::vector<std::string>{"ASCT0Write 257 00200001 3132 2 0"});
    EXPECT_NE(sw, 0x9000); // the card's answer to a wrong PIN
    EXPECT_TRUE(data.empty());
}

TEST_F(ActivCard, TransferResultsAndRetries)
{
    auto reader = Connected();
    std::vector<std::uint8_t> data;
    std::uint16_t sw = 0;
    const std::vector<std::uint8_t> read = {0x00, 0xB0, 0x00, 0x00, 0x04};
    struct Case {
        std::string inject;
        CK_RV rv;
        std::size_t calls;
    } cases[] = {
        {"result ASCT0Read -3", CKR_DEVICE_MEMORY, 2},
        {"result ASCT0Read -14", CKR_OK, 1},
        {"result ASCT0Read -8 1", CKR_OK, 2},        // fails once, the retry succeeds
        {"result ASCT0Read -10", CKR_TOKEN_NOT_PRESENT, 2},
        {"result ASCT0Read -6", CKR_GENERAL_ERROR, 2},
        {"throw ASCT0Read", CKR_GENERAL_ERROR, 2},     // the library throws: -1
        {"length ASCT0Read 300", CKR_DEVICE_ERROR, 1}, // says it wrote more than its room
    };
    for (const Case& c : cases) {
        Configure("card " + kCard + "\n" + c.inject + "\n");
        // The card was reset with the new configuration: the reader connects again.
        std::uint8_t atr[64];
        std::size_t length = sizeof(atr);
        ASSERT_EQ(reader->LockedOpen(atr, length), CKR_OK) << c.inject;
        Log();
        EXPECT_EQ(Send(*reader, read, data, sw), c.rv) << c.inject;
        EXPECT_EQ(Log().size(), c.calls) << c.inject;
        if (c.rv != CKR_OK) {
            EXPECT_TRUE(data.empty()) << c.inject;
        }
    }
}

TEST_F(ActivCard, CardPresence)
{
    CK_RV rc = 0xFF;
    CReaderActivCard reader(rc, 3, 9600, "");
    ASSERT_EQ(rc, CKR_OK);
    // Not connected: the port is asked.
    EXPECT_TRUE(reader.CardPresent());
    EXPECT_EQ(Log(), (std::vector<std::string>{"ASCContextAllocate 0 0", "ASCState 0 COM3 0000"}));
    struct Case {
        std::string inject;
        bool present;
        std::size_t calls;
    } cases[] = {
        {"result ASCState -11", true, 1}, // counts as -12 at once
        {"result ASCState -7", true, 1},
        {"result ASCState -12", true, 1},
        {"result ASCState -9", false, 1},
        {"result ASCState -5", false, 2},   // asked once more
        {"result ASCState -5 1", true, 2},  // the second answer counts
    };
    for (const Case& c : cases) {
        Configure("card " + kCard + "\n" + c.inject + "\n");
        EXPECT_EQ(reader.CardPresent(), c.present) << c.inject;
        EXPECT_EQ(Log().size(), c.calls) << c.inject;
    }
    // Connected: the card handle is asked; a card gone clears the connection.
    Configure("card " + kCard + "\n");
    std::uint8_t atr[64];
    std::size_t length = sizeof(atr);
    ASSERT_EQ(reader.LockedOpen(atr, length), CKR_OK);
    Log();
    EXPECT_TRUE(reader.CardPresent());
    EXPECT_EQ(Log(), std::vector<std::string>{"ASCState 257 (null) pp00"});
    m_card("");
    EXPECT_FALSE(reader.CardPresent());
    EXPECT_FALSE(reader.Connected());
}

TEST_F(ActivCard, ProbeAndTrace)
{
    std::string path = std::string(SUITE_TEST_TMP_DIR) + "/activcard-trace.log";
    std::remove(path.c_str());
    TraceSetPath(path.c_str());
    // No De La Rue reader on COM3 (its device is missing): the probe goes on
    // to the ActivCard reader, which has a card.
    platform::SetSerialPortDevice(3, std::string(SUITE_TEST_TMP_DIR) + "/no-such-port");
    CK_RV rc = 0xFF;
    auto reader = CReader::Create(rc, "", 3, 9600);
    ASSERT_TRUE(reader);
    EXPECT_EQ(rc, CKR_OK);
    EXPECT_EQ(reader->Type(), ReaderType::ActivCardACTR01);
    std::vector<std::string> log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "ASCDisconnect 257 1 0"); // the probe closed the card again
    // The throw mode is traced with the library's name.
    Configure("card " + kCard + "\nthrow ASCConnect\n");
    std::uint8_t atr[64];
    std::size_t length = sizeof(atr);
    EXPECT_EQ(reader->LockedOpen(atr, length), CKR_GENERAL_ERROR);
    reader.reset();
    // Without a card the reader is still found (its constructor and open answer 0xE0).
    Configure("");
    reader = CReader::Create(rc, "", 3, 9600);
    ASSERT_TRUE(reader);
    EXPECT_EQ(rc, CKR_TOKEN_NOT_PRESENT);
    reader.reset();
    platform::SetSerialPortDevice(3, "");
    TraceSetPath("");

    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    std::string trace = all.str();
    EXPECT_NE(trace.find("CReaderActivCard::ASCConnect ...\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("CReaderActivCard::ASCConnect done (0)\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find(std::string("CReaderActivCard::ASCConnect() Exception from ") + ACTIVCARDSIM_LIBRARY),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("CReaderActivCard::ASCConnect done (-1)\n"), std::string::npos) << trace;
}

} // namespace
