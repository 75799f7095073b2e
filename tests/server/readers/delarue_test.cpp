// The De La Rue serial reader against the simulated DE122/DE132 reader: the
// frames it sends, how it reads the answers and their status words, answers
// longer than the room, silence and garbage, card insertion and removal.  The
// reader runs over an in-memory port on both targets, and natively also over
// the real serial port layer on a pty.
#include "server/readers/ReaderDeLaRue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/delaruesim/DeLaRueDevice.h"
#if !defined(_WIN32)
#include <fstream>

#include "platform/Environment.h"
#include "platform/SerialPort.h"
#include "server/readers/SerialDiscovery.h"
#include "tests/support/TestSupport.h"
#include "tools/delaruesim/DeLaRuePty.h"
#endif

namespace {

using cardsim::Bytes;

const std::string kCard = std::string(SUITE_FIXTURES_DIR) + "/cards/basic.card";
const std::string kTwelveByteAtrCard = std::string(SUITE_FIXTURES_DIR) + "/cards/cardos-atr.card";

std::shared_ptr<cardsim::SimCard> LoadCard(const std::string& path)
{
    auto card = std::make_shared<cardsim::SimCard>();
    std::string error;
    EXPECT_TRUE(card->LoadFile(path, error)) << error;
    return card;
}

Bytes Hex(const std::string& text)
{
    bool ok = true;
    Bytes bytes = cardsim::ParseHex(text, ok);
    EXPECT_TRUE(ok) << text;
    return bytes;
}

// A serial port that hands what the reader writes to the simulated device and
// serves its answers; it records the time-out of every read.
class DevicePort : public CSerialPort {
public:
    explicit DevicePort(cardsim::DeLaRueDevice& device, bool opens = true)
        : CSerialPort(3, 9600), m_device(device), m_opens(opens)
    {
    }

    CK_RV Open() override
    {
        if (!m_opens || m_open)
            return CKR_DEVICE_ERROR;
        m_open = true;
        return CKR_OK;
    }
    void Close() override { m_open = false; }
    CK_RV Read(std::uint8_t* buffer, std::size_t& count, std::uint32_t timeoutMs) override
    {
        reads.push_back({count, timeoutMs});
        if (!m_open)
            return CKR_DEVICE_ERROR;
        std::size_t n = std::min(count, m_incoming.size());
        std::copy_n(m_incoming.begin(), n, buffer);
        m_incoming.erase(m_incoming.begin(), m_incoming.begin() + static_cast<std::ptrdiff_t>(n));
        count = n;
        return CKR_OK;
    }
    CK_RV Write(const std::uint8_t* buffer, std::size_t count) override
    {
        if (!m_open)
            return CKR_DEVICE_ERROR;
        Bytes answer = m_device.Receive(buffer, count);
        m_incoming.insert(m_incoming.end(), answer.begin(), answer.end());
        return CKR_OK;
    }
    CK_RV Flush() override
    {
        if (!m_open)
            return CKR_DEVICE_ERROR;
        ++flushes;
        m_incoming.clear();
        return CKR_OK;
    }
    // Bytes waiting to be read (what an answer left behind).
    std::size_t Waiting() const { return m_incoming.size(); }

    struct ReadCall {
        std::size_t count;
        std::uint32_t timeoutMs;
    };
    std::vector<ReadCall> reads;
    int flushes = 0;

private:
    cardsim::DeLaRueDevice& m_device;
    bool m_opens;
    bool m_open = false;
    Bytes m_incoming;
};

// The reader's protected operations, reached through the taken-reader wrappers.
CK_RV Send(CReader& reader, const Bytes& apdu, Bytes& data, std::uint16_t& sw, std::size_t room = 258,
           std::uint32_t timeoutMs = 1000)
{
    data.assign(room, 0);
    std::size_t length = room;
    CK_RV rv = reader.LockedSendCommand(apdu.data(), apdu.size(), data.data(), length, sw, timeoutMs);
    data.resize(length);
    return rv;
}

TEST(DeLaRueTables, StatusWords)
{
    struct Case {
        std::uint16_t sw;
        CK_RV rv;
    } cases[] = {
        {0x6081, CKR_TOKEN_NOT_PRESENT}, {0x60C3, CKR_DEVICE_ERROR}, {0x60F0, CKR_DEVICE_ERROR},
        {0x60F1, CKR_DEVICE_ERROR},      {0x60F2, CKR_DEVICE_ERROR}, {0x60F3, CKR_DEVICE_ERROR},
        {0x60F4, CKR_DEVICE_ERROR},      {0x60F8, CKR_DEVICE_ERROR}, {0x60FC, CKR_DEVICE_ERROR},
        {0x60FD, CKR_DEVICE_ERROR},      {0x60FE, CKR_DEVICE_ERROR}, {0x90FF, CKR_DEVICE_ERROR},
        {0x9000, CKR_OK},                {0x6A82, CKR_OK},           {0x60F5, CKR_OK},
        {0x60F9, CKR_OK},                {0x6082, CKR_OK},           {0x60FF, CKR_OK},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeLaRueStatusResult(c.sw), c.rv) << std::hex << c.sw;

    EXPECT_EQ(DeLaRueStateFromStatus(0x6081), DeLaRueState::NoCard);
    for (std::uint16_t sw : {0x6082, 0x6084, 0x6085})
        EXPECT_EQ(DeLaRueStateFromStatus(sw), DeLaRueState::Card) << std::hex << sw;
    for (std::uint16_t sw : {0x6083, 0x9000, 0x6080, 0x0000})
        EXPECT_EQ(DeLaRueStateFromStatus(sw), DeLaRueState::Invalid) << std::hex << sw;
}

TEST(DeLaRueTables, Frames)
{
    SecureBytes frame;
    auto framed = [&] { return Bytes(frame.begin(), frame.end()); };
    ASSERT_TRUE(DeLaRueFrame(Hex("B1B2B3B4").data(), 4, frame));
    EXPECT_EQ(framed(), Hex("150005B1B2B3B400"));
    ASSERT_TRUE(DeLaRueFrame(nullptr, 0, frame));
    EXPECT_EQ(framed(), Hex("1500050000000000"));
    Bytes apdu = Hex("00A4000C023F00");
    ASSERT_TRUE(DeLaRueFrame(apdu.data(), apdu.size(), frame));
    EXPECT_EQ(framed(), Hex("15000700A4000C023F00"));
    // The length byte counts to 255: a longer command is refused, not wrapped.
    Bytes longest(255, 0xAB), tooLong(256, 0xAB);
    ASSERT_TRUE(DeLaRueFrame(longest.data(), longest.size(), frame));
    EXPECT_EQ(frame.size(), 258u);
    EXPECT_EQ(frame[2], 0xFF);
    EXPECT_FALSE(DeLaRueFrame(tooLong.data(), tooLong.size(), frame));
    EXPECT_TRUE(frame.empty());
}

class DeLaRue : public ::testing::Test {
protected:
    std::unique_ptr<CReaderDeLaRue> Make(CK_RV& rc, ReaderType type = ReaderType::Unknown)
    {
        auto port = std::make_unique<DevicePort>(device);
        this->port = port.get();
        return std::make_unique<CReaderDeLaRue>(rc, 3, 9600, type, std::move(port));
    }

    cardsim::DeLaRueDevice device;
    DevicePort* port = nullptr;
};

TEST_F(DeLaRue, ConstructorAsksStateInformationAndSetting)
{
    device.Insert(LoadCard(kCard));
    CK_RV rc = 0xFFFF;
    auto reader = Make(rc);
    ASSERT_EQ(rc, CKR_OK);
    EXPECT_EQ(device.TakeFrames(),
              (std::vector<Bytes>{Hex("1500050060100000"), Hex("1500050060200000"), Hex("1500050060800100")}));
    EXPECT_EQ(reader->Type(), ReaderType::DeLaRueDE122);
    EXPECT_EQ(reader->Name(), "DeLaRue DE122");
    EXPECT_EQ(reader->Manufacturer(), "De La Rue");
    EXPECT_EQ(reader->MaxRead(), 252u);
    std::uint8_t major = 0, minor = 9;
    reader->GetVersion(major, minor);
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 0);
    // Reader commands wait 500 ms for the header.
    ASSERT_FALSE(port->reads.empty());
    EXPECT_EQ(port->reads[0].count, 3u);
    EXPECT_EQ(port->reads[0].timeoutMs, 500u);
}

TEST_F(DeLaRue, ModelAndNameTable)
{
    struct Case {
        int model;
        ReaderType named;
        ReaderType type;
        const char* name;
    } cases[] = {
        {122, ReaderType::Unknown, ReaderType::DeLaRueDE122, "DeLaRue DE122"},
        {132, ReaderType::Unknown, ReaderType::DeLaRueDE132, "DeLaRue DE132"},
        {122, ReaderType::DeLaRueDE112, ReaderType::DeLaRueDE112, "DeLaRue DE112"},
    };
    for (const Case& c : cases) {
        cardsim::DeLaRueDevice model(c.model, 7);
        CK_RV rc = 0xFFFF;
        CReaderDeLaRue reader(rc, 3, 9600, c.named, std::make_unique<DevicePort>(model));
        ASSERT_EQ(rc, CKR_OK);
        EXPECT_EQ(reader.Type(), c.type);
        EXPECT_EQ(reader.Name(), c.name);
        std::uint8_t major = 0, minor = 0;
        reader.GetVersion(major, minor);
        EXPECT_EQ(major, 7);
    }
}

TEST_F(DeLaRue, ConstructorFailures)
{
    // A port that does not open.
    CK_RV rc = 0;
    CReaderDeLaRue closed(rc, 3, 9600, ReaderType::Unknown, std::make_unique<DevicePort>(device, false));
    EXPECT_EQ(rc, CKR_DEVICE_ERROR);

    // Nothing answers: no De La Rue reader.
    device.SetSilent(true);
    auto silent = Make(rc);
    EXPECT_EQ(rc, CKR_GENERAL_ERROR);
    device.SetSilent(false);

    // A get-state answer that is no reader state, and garbage.
    device.AnswerNextWith(Hex("150002" "9000"));
    auto odd = Make(rc);
    EXPECT_EQ(rc, CKR_GENERAL_ERROR);
    device.AnswerNextWith(Hex("0102030405060708"));
    auto garbage = Make(rc);
    EXPECT_EQ(rc, CKR_GENERAL_ERROR);
    // The information fails with a reader error.
    device.AnswerNextWith(Hex("150002" "6081"));
    device.AnswerNextWith(Hex("150002" "60F0"));
    auto noInformation = Make(rc);
    EXPECT_EQ(rc, CKR_GENERAL_ERROR);
}

TEST_F(DeLaRue, OpenReadsTheWholeAtr)
{
    struct Case {
        std::string card;
        std::size_t atrLength;
    } cases[] = {{kCard, 14}, {kTwelveByteAtrCard, 12}};
    for (const Case& c : cases) {
        auto card = LoadCard(c.card);
        device.Insert(card);
        CK_RV rc = 0xFFFF;
        auto reader = Make(rc);
        ASSERT_EQ(rc, CKR_OK);
        device.TakeFrames();
        std::uint8_t atr[64] = {};
        std::size_t length = sizeof(atr);
        ASSERT_EQ(reader->LockedOpen(atr, length), CKR_OK);
        EXPECT_EQ(Bytes(atr, atr + length), card->Atr());
        EXPECT_EQ(length, c.atrLength);
        EXPECT_EQ(device.TakeFrames(), (std::vector<Bytes>{Hex("1500050060100000"), Hex("1500050060000100")}));
        EXPECT_TRUE(card->Powered());

        // An ATR larger than the caller's buffer is not written past it.
        std::uint8_t small[8] = {};
        length = sizeof(small);
        EXPECT_EQ(reader->LockedOpen(small, length), CKR_TOKEN_NOT_PRESENT);
        EXPECT_EQ(length, 0u);
    }
}

TEST_F(DeLaRue, CardInsertAndRemove)
{
    CK_RV rc = 0xFFFF;
    auto reader = Make(rc);
    ASSERT_EQ(rc, CKR_OK); // a reader without a card is a reader
    EXPECT_FALSE(reader->CardPresent());
    std::uint8_t atr[64];
    std::size_t length = sizeof(atr);
    EXPECT_EQ(reader->LockedOpen(atr, length), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(reader->LockedCloseCard(), CKR_DEVICE_REMOVED);

    auto card = LoadCard(kCard);
    device.Insert(card);
    EXPECT_TRUE(reader->CardPresent());
    length = sizeof(atr);
    ASSERT_EQ(reader->LockedOpen(atr, length), CKR_OK);
    Bytes data;
    std::uint16_t sw = 0;
    ASSERT_EQ(Send(*reader, Hex("00A40000023F00"), data, sw), CKR_OK);
    EXPECT_EQ(sw, 0x9000);
    device.TakeFrames();
    EXPECT_EQ(reader->LockedCloseCard(), CKR_OK);
    EXPECT_EQ(device.TakeFrames(), (std::vector<Bytes>{Hex("1500050060100000"), Hex("1500050090100000")}));
    EXPECT_FALSE(card->Powered());

    device.Remove();
    EXPECT_FALSE(reader->CardPresent());
    // A command to a card that is gone: the reader's 6081.
    EXPECT_EQ(Send(*reader, Hex("00A40000023F00"), data, sw), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(sw, 0x6081);
}

TEST_F(DeLaRue, CommandsAndStatusWords)
{
    device.Insert(LoadCard(kCard));
    CK_RV rc = 0xFFFF;
    auto reader = Make(rc);
    ASSERT_EQ(rc, CKR_OK);
    std::uint8_t atr[64];
    std::size_t length = sizeof(atr);
    ASSERT_EQ(reader->LockedOpen(atr, length), CKR_OK);
    device.TakeFrames();

    Bytes data;
    std::uint16_t sw = 0;
    // A card APDU goes out as it is; the answer's data and status word come back apart.
    ASSERT_EQ(Send(*reader, Hex("00B2010400"), data, sw), CKR_OK);
    EXPECT_EQ(sw, 0x6986); // no current EF
    ASSERT_EQ(Send(*reader, Hex("00A4000C022F00"), data, sw), CKR_OK);
    ASSERT_EQ(Send(*reader, Hex("00B2010400"), data, sw), CKR_OK);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(data, Hex("61124F0CA000000063504B43532D31355002503135"));
    std::vector<Bytes> frames = device.TakeFrames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1], Hex("15000700A4000C022F00"));
    // The card's own errors pass with result 0; the reader's are mapped.
    ASSERT_EQ(Send(*reader, Hex("00A4000C02AAAA"), data, sw), CKR_OK);
    EXPECT_EQ(sw, 0x6A82);
    struct Case {
        const char* answer;
        CK_RV rv;
        std::uint16_t sw;
    } cases[] = {
        {"150002" "6081", CKR_TOKEN_NOT_PRESENT, 0x6081},
        {"150002" "60F2", CKR_DEVICE_ERROR, 0x60F2},
        {"150002" "90FF", CKR_DEVICE_ERROR, 0x90FF},
        {"150004" "0102" "6A82", CKR_OK, 0x6A82},
    };
    for (const Case& c : cases) {
        device.AnswerNextWith(Hex(c.answer));
        EXPECT_EQ(Send(*reader, Hex("00B0000002"), data, sw), c.rv) << c.answer;
        EXPECT_EQ(sw, c.sw) << c.answer;
    }
    // A command longer than a frame can carry is refused before anything is sent.
    device.TakeFrames();
    Bytes tooLong(256, 0x00);
    EXPECT_EQ(Send(*reader, tooLong, data, sw), CKR_DEVICE_ERROR);
    EXPECT_TRUE(device.TakeFrames().empty());
}

TEST_F(DeLaRue, HostileAnswers)
{
    device.Insert(LoadCard(kCard));
    CK_RV rc = 0xFFFF;
    auto reader = Make(rc);
    ASSERT_EQ(rc, CKR_OK);
    std::uint8_t atr[64];
    std::size_t length = sizeof(atr);
    ASSERT_EQ(reader->LockedOpen(atr, length), CKR_OK);
    Bytes data;
    std::uint16_t sw = 0;

    // An answer of 200 bytes with room for 100: read to its end, the card's
    // status word reported, nothing written past the room, nothing left behind.
    Bytes longAnswer = Hex("1500C8");
    for (int i = 0; i < 198; ++i)
        longAnswer.push_back(static_cast<std::uint8_t>(i));
    longAnswer.push_back(0x61);
    longAnswer.push_back(0x23);
    device.AnswerNextWith(longAnswer);
    port->reads.clear();
    EXPECT_EQ(Send(*reader, Hex("00B00000C6"), data, sw, 100), CKR_DEVICE_ERROR);
    EXPECT_EQ(sw, 0x6123);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(port->Waiting(), 0u);
    ASSERT_EQ(port->reads.size(), 2u);
    EXPECT_EQ(port->reads[0].timeoutMs, 1000u); // the caller's, for the header
    EXPECT_EQ(port->reads[1].count, 200u);
    EXPECT_EQ(port->reads[1].timeoutMs, 5000u); // one second and one per 50 bytes
    // The same answer fits a room of 200 bytes.
    device.AnswerNextWith(longAnswer);
    ASSERT_EQ(Send(*reader, Hex("00B00000C6"), data, sw, 200), CKR_OK);
    EXPECT_EQ(data.size(), 198u);
    EXPECT_EQ(sw, 0x6123);

    struct Case {
        const char* what;
        std::string answer;
    } cases[] = {
        {"silence", ""},
        {"short header", "1500"},
        {"header announcing more than follows", "150010" "9000"},
        {"one answer byte", "150001" "90"},
        {"no answer bytes", "150000"},
        {"garbage", "FFFEFD"},
    };
    for (const Case& c : cases) {
        if (c.answer.empty())
            device.SetSilent(true);
        else
            device.AnswerNextWith(Hex(c.answer));
        EXPECT_EQ(Send(*reader, Hex("00A4000C023F00"), data, sw), CKR_DEVICE_ERROR) << c.what;
        EXPECT_TRUE(data.empty()) << c.what;
        device.SetSilent(false);
        // The next exchange starts clean: the port is flushed before each frame.
        ASSERT_EQ(Send(*reader, Hex("00A4000C023F00"), data, sw), CKR_OK) << c.what;
        EXPECT_EQ(sw, 0x9000) << c.what;
    }
}

// The system's serial port layer against a reader on a real line: runs when
// DELARUE_SIM_PORT names the COM port of the minimal reader that
// delarue_serial_line.sh starts on a pty (under Wine, through its COM port
// mapping, this is the Win32 communications API).
TEST(DeLaRueSerialLine, ProbeOpenCommandAndSilence)
{
    const char* variable = std::getenv("DELARUE_SIM_PORT");
    const std::string port = variable ? variable : "";
    if (port.empty())
        GTEST_SKIP() << "runs with delarue_serial_line.sh";
    const auto number = static_cast<ReaderAddress>(std::stoul(port));
    CK_RV rc = 0xFFFF;
    std::unique_ptr<CReader> reader = CReader::Create(rc, "", number, 9600);
    ASSERT_TRUE(reader);
    EXPECT_EQ(rc, CKR_OK);
    EXPECT_EQ(reader->Name(), "DeLaRue DE122");
    std::uint8_t atr[64];
    std::size_t length = sizeof(atr);
    ASSERT_EQ(reader->LockedOpen(atr, length), CKR_OK);
    EXPECT_EQ(Bytes(atr, atr + length), Hex("3B8A01804341524453494D303149"));
    Bytes data;
    std::uint16_t sw = 0;
    ASSERT_EQ(Send(*reader, Hex("00A4000C023F00"), data, sw), CKR_OK);
    EXPECT_EQ(sw, 0x9000);
    // The reader does not answer this one: the header's time-out ends it.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Send(*reader, Hex("00CA000000"), data, sw, 258, 700), CKR_DEVICE_ERROR);
    auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_GE(spent, std::chrono::milliseconds(600));
    EXPECT_LT(spent, std::chrono::milliseconds(3000));
    ASSERT_EQ(Send(*reader, Hex("00A4000C023F00"), data, sw), CKR_OK);
    EXPECT_EQ(reader->LockedCloseCard(), CKR_OK);
}

#if !defined(_WIN32)

// The real serial port layer over a pty, the simulator on its master side.
class DeLaRuePtyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(pty.Start(error)) << error;
        platform::SetSerialPortDevice(3, pty.SlavePath());
    }
    void TearDown() override
    {
        platform::SetSerialPortDevice(3, "");
        pty.Stop();
    }

    cardsim::DeLaRueDevice device{132};
    cardsim::DeLaRuePty pty{device};
};

TEST_F(DeLaRuePtyTest, ProbeFindsTheReaderAndTalksToTheCard)
{
    auto card = LoadCard(kCard);
    device.Insert(card);
    CK_RV rc = 0xFFFF;
    std::unique_ptr<CReader> reader = CReader::Create(rc, "", 3, 9600);
    ASSERT_TRUE(reader);
    EXPECT_EQ(rc, CKR_OK);
    EXPECT_EQ(reader->Type(), ReaderType::DeLaRueDE132);
    EXPECT_EQ(reader->Name(), "DeLaRue DE132");
    // The probe opened the card and closed it again.
    EXPECT_FALSE(device.CardPowered());
    reader.reset();

    // Named, the reader is made without probing; the port is free again.
    reader = CReader::Create(rc, "DeLaRue DE122 (COM3)", 3, 9600);
    ASSERT_TRUE(reader);
    EXPECT_EQ(rc, CKR_OK);
    std::uint8_t atr[64];
    std::size_t length = sizeof(atr);
    ASSERT_EQ(reader->LockedOpen(atr, length), CKR_OK);
    EXPECT_EQ(Bytes(atr, atr + length), card->Atr());
    Bytes data;
    std::uint16_t sw = 0;
    ASSERT_EQ(Send(*reader, Hex("00A4000C022F00"), data, sw), CKR_OK);
    ASSERT_EQ(Send(*reader, Hex("00B2010400"), data, sw), CKR_OK);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(data, Hex("61124F0CA000000063504B43532D31355002503135"));

    // A second reader cannot have the port while the first holds it.
    CK_RV second = 0;
    CReaderDeLaRue other(second, 3, 9600);
    EXPECT_EQ(second, CKR_DEVICE_ERROR);
}

TEST_F(DeLaRuePtyTest, SilenceTimesOutAndAnUnknownNameGivesNoReader)
{
    device.SetSilent(true);
    auto start = std::chrono::steady_clock::now();
    CK_RV rc = 0;
    CReaderDeLaRue reader(rc, 3, 9600);
    auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(rc, CKR_GENERAL_ERROR);
    EXPECT_GE(spent, std::chrono::milliseconds(450));
    EXPECT_LT(spent, std::chrono::milliseconds(2000));

    rc = 0xFFFF;
    EXPECT_FALSE(CReader::Create(rc, "Foo", 3, 9600));
    EXPECT_EQ(rc, CKR_OK);
}

TEST_F(DeLaRuePtyTest, SlowLongAnswerArrivesWhole)
{
    device.Insert(LoadCard(kCard));
    CK_RV rc = 0xFFFF;
    CReaderDeLaRue reader(rc, 3, 9600);
    ASSERT_EQ(rc, CKR_OK);
    // 200 answer bytes after a pause longer than the reader commands' 500 ms
    // but within the caller's time-out.
    Bytes answer = Hex("1500C8");
    answer.resize(3 + 198, 0x5A);
    answer.push_back(0x90);
    answer.push_back(0x00);
    device.AnswerNextWith(answer);
    device.SetDelayMs(700);
    Bytes data;
    std::uint16_t sw = 0;
    ASSERT_EQ(Send(reader, Hex("00B00000C6"), data, sw, 258, 1500), CKR_OK);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(data.size(), 198u);
}

TEST_F(DeLaRuePtyTest, DiscoveryProbesOnlyThePortsLeft)
{
    device.Insert(LoadCard(kCard));
    const std::string dir = suite::test::ScratchDir("delarue-discovery");
    const std::string config = dir + "/velquist.ini";
    std::ofstream(config) << "[Serial Ports]\r\nCOM4=" << pty.SlavePath() << "\r\n";
    platform::SetEnvironment("VELQUISTONDRELCONFIG", config.c_str());
    const std::uint32_t allButCom4 = 0x1FF & ~(1u << 3);

    std::vector<SerialFoundReader> found;
    ASSERT_EQ(SerialSearchReaders({}, 16, allButCom4, found), CKR_OK);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].address, 4u);
    EXPECT_EQ(found[0].name, "DeLaRue DE132");
    EXPECT_EQ(found[0].manufacturer, "De La Rue");
    EXPECT_EQ(found[0].type, ReaderType::DeLaRueDE132);
    EXPECT_EQ(found[0].versionMajor, 2);
    EXPECT_EQ(platform::SerialPortDevice(4), pty.SlavePath());

    // A port that a row has, an ignored port, and a full table are not probed.
    device.TakeFrames();
    found.clear();
    ASSERT_EQ(SerialSearchReaders({4}, 16, allButCom4, found), CKR_OK);
    ASSERT_EQ(SerialSearchReaders({}, 16, 0x1FF, found), CKR_OK);
    ASSERT_EQ(SerialSearchReaders({}, 0, allButCom4, found), CKR_OK);
    EXPECT_TRUE(found.empty());
    EXPECT_TRUE(device.TakeFrames().empty());

    // A probe that overruns its limit is given up and finds nothing: the
    // device answers within the reader's time-out, so a probe the search
    // waited for would find the reader.  (The time bound leaves room for a
    // loaded machine.)
    device.SetDelayMs(400);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(SerialSearchReaders({}, 16, allButCom4, found, std::chrono::milliseconds(100)), CKR_OK);
    EXPECT_TRUE(found.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
    device.SetDelayMs(0);
    // The given-up probe goes on by itself: it has ended once the device has
    // had its frames and the port is free again (the probe holds it locked).
    std::size_t frames = 0;
    bool ended = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !ended && std::chrono::steady_clock::now() < end;) {
        frames += device.TakeFrames().size();
        CSerialPort port(4, 9600);
        ended = frames > 0 && port.Open() == CKR_OK;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(ended) << frames << " frames";

    platform::SetEnvironment("VELQUISTONDRELCONFIG", nullptr);
    SerialReadSettings();
    EXPECT_EQ(platform::SerialPortDevice(4), "/dev/ttyS3");
}

#endif

} // namespace
