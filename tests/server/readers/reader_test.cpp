// The reader base: the taken-reader protocol, the name fields, the PIN-pad
// parameters and the factory's name table.
#include "server/readers/Reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A reader that records what the base asks of it.
class CountingReader : public CReader {
public:
    CountingReader() : CReader(16, 0) { m_name = "Counting reader"; }
    bool takeFails = false;
    std::vector<std::string> calls;

protected:
    bool EnableLock() override
    {
        calls.push_back("enable");
        return !takeFails;
    }
    bool DisableLock() override
    {
        calls.push_back("disable");
        return true;
    }
    CK_RV SendCommand(const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t& responseLength,
                      std::uint16_t& statusWord, std::uint32_t) override
    {
        calls.push_back("send");
        responseLength = 0;
        statusWord = 0x9000;
        return CKR_OK;
    }
};

CK_RV Send(CReader& reader)
{
    const std::uint8_t select[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
    std::uint8_t response[16];
    std::size_t length = sizeof(response);
    std::uint16_t sw = 0;
    return reader.LockedSendCommand(select, sizeof(select), response, length, sw, 0);
}

TEST(Reader, CommandsOutsideARequestTakeAndReleaseEachTime)
{
    CountingReader reader;
    EXPECT_EQ(Send(reader), CKR_OK);
    EXPECT_EQ(Send(reader), CKR_OK);
    EXPECT_EQ(reader.calls, (std::vector<std::string>{"enable", "send", "disable", "enable", "send", "disable"}));
    EXPECT_FALSE(reader.IsLocked());
}

TEST(Reader, CommandsInARequestTakeOnceUntilUnlock)
{
    CountingReader reader;
    EXPECT_TRUE(reader.SetKeepLocked(true));
    EXPECT_TRUE(reader.SetKeepLocked(false)); // clearing changes nothing
    EXPECT_EQ(Send(reader), CKR_OK);
    EXPECT_EQ(Send(reader), CKR_OK);
    EXPECT_TRUE(reader.IsLocked());
    EXPECT_TRUE(reader.Unlock());
    EXPECT_FALSE(reader.IsLocked());
    EXPECT_FALSE(reader.KeepLocked());
    EXPECT_EQ(reader.calls, (std::vector<std::string>{"enable", "send", "send", "disable"}));
    // Unlock of an untaken reader releases nothing.
    reader.Unlock();
    EXPECT_EQ(reader.calls.size(), 4u);
}

TEST(Reader, AReaderThatCannotBeTakenAnswersNoCardWithoutTheOperation)
{
    CountingReader reader;
    reader.takeFails = true;
    EXPECT_EQ(Send(reader), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(reader.calls, (std::vector<std::string>{"enable"}));
    // The base operations of a reader that does not override them.
    std::uint8_t atr[8];
    std::size_t length = sizeof(atr);
    reader.takeFails = false;
    EXPECT_EQ(reader.LockedOpen(atr, length), CKR_DEVICE_ERROR);
    EXPECT_EQ(reader.LockedCloseCard(), CKR_DEVICE_ERROR);
    EXPECT_FALSE(reader.CardPresent());
}

TEST(Reader, NamesAreBlankPaddedAndCut)
{
    CountingReader reader;
    char out[20];
    EXPECT_EQ(reader.GetName(out, sizeof(out)), CKR_OK);
    EXPECT_EQ(std::string(out, sizeof(out)), "Counting reader     ");
    EXPECT_EQ(reader.GetName(out, 8), CKR_OK);
    EXPECT_EQ(std::string(out, 8), "Counting");
    EXPECT_EQ(reader.GetManufacturer(out, 12), CKR_OK);
    EXPECT_EQ(std::string(out, 12), "<Unknown>   ");
    std::uint8_t major = 9, minor = 9;
    reader.GetVersion(major, minor);
    EXPECT_EQ(major, 0);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(reader.Type(), ReaderType::Unknown);
    EXPECT_EQ(reader.MaxRead(), 255u);
}

TEST(Reader, PinPadParameters)
{
    CountingReader reader;
    EXPECT_TRUE(reader.SetPinPadVerify(1, 4, 8, 0x81));
    EXPECT_EQ(reader.PinPad().operation, 1);
    EXPECT_EQ(reader.PinPad().minimum, 4);
    EXPECT_EQ(reader.PinPad().maximum, 8);
    EXPECT_EQ(reader.PinPad().format1, 6);
    EXPECT_EQ(reader.PinPad().format2, 14);
    EXPECT_FALSE(reader.SetPinPadReference(0x81));
    EXPECT_EQ(reader.PinPad().reference, 0x81);
    EXPECT_TRUE(reader.SetPinPadReference(0x82));
    EXPECT_EQ(reader.PinPad().reference, 0x82);
    reader.SetPinPadMode(2);
    reader.SetPinPadFormat(1, 2);
    EXPECT_EQ(reader.PinPad().operation, 2);
    EXPECT_EQ(reader.PinPad().format1, 1);
    EXPECT_EQ(reader.PinPad().format2, 2);
}

TEST(Reader, SerialNameTable)
{
    struct Case {
        const char* name;
        ReaderType type;
    } cases[] = {
        {"DeLaRue DE112", ReaderType::DeLaRueDE112},
        {"DeLaRue DE122 (COM2)", ReaderType::DeLaRueDE122},
        {"DeLaRue DE122 1", ReaderType::DeLaRueDE122}, // position digit dropped
        {"DeLaRue DE132", ReaderType::DeLaRueDE132},
        {"ActivCard ACTR-01 (COM1)", ReaderType::ActivCardACTR01},
        {"DeLaRue", ReaderType::DeLaRueDE112}, // a prefix over the shorter length
        {"Foo", ReaderType::Unknown},
        {"", ReaderType::Unknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SerialReaderTypeFromName(c.name), c.type) << c.name;
}

TEST(Reader, FactoryByAddressAndName)
{
    // An unknown serial name: no reader, rc 0.
    CK_RV rc = 99;
    EXPECT_EQ(CReader::Create(rc, "Foo", 2, 9600), nullptr);
    EXPECT_EQ(rc, CKR_OK);
    // No name and a COM port: a probe of each serial kind; with none there,
    // no reader and the last probe's code.
    rc = 99;
    EXPECT_EQ(CReader::Create(rc, "", 3, 9600), nullptr);
    EXPECT_EQ(rc, CKR_DEVICE_ERROR);
    // No name above the COM ports and below the PC/SC addresses: nothing to probe.
    rc = 99;
    EXPECT_EQ(CReader::Create(rc, "", 12, 9600), nullptr);
    EXPECT_EQ(rc, CKR_OK);
}

} // namespace
