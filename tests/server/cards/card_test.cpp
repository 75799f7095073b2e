// The card interface: its defaults, the APDU trace lines, TLV sizes and DES/ECB.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/ScriptedReader.h"
#include "server/cards/Card.h"
#include "server/cards/CardISO.h"

using cardtest::Hex;
using cardtest::ScriptedReader;
using cardtest::Step;

namespace {

// CCard with nothing overridden (it is abstract only in spirit).
class PlainCard : public CCard {
public:
    explicit PlainCard(CReader* reader) : CCard(reader, 0) {}
};

// The line with its elapsed milliseconds replaced by "N".
std::string NoTime(const std::string& line)
{
    // Example: "-> 9000 (12 ms) " becomes "-> 9000 (N ms) ". The text is kept up to and including
    // " (" and again from " ms)" on. Command lines have no such part and come back unchanged.
    size_t open = line.find(" (");
    size_t ms = line.find(" ms)");
    if (open == std::string::npos || ms == std::string::npos || ms < open) return line;
    return line.substr(0, open + 2) + "N" + line.substr(ms);
}

// Captures what the card code writes to the console.
struct Console {
    // The writer is shared by the whole class and the lambda holds this object's address, so the
    // object must stay where it is while the writer is set, and the destructor must remove it
    // before the lines are gone.
    Console() { CCard::SetConsoleWriter([this](const char* t) { lines.push_back(t); }); }
    ~Console() { CCard::SetConsoleWriter(nullptr); }
    std::vector<std::string> lines;
};

TEST(CardDefaults, Slots)
{
    ScriptedReader reader;
    {
        // The inner block ends the card before the reader, so that the reader can still be asked
        // how often it was closed.
        PlainCard card(&reader);
        EXPECT_TRUE(card.ClearSelectCache());
        EXPECT_TRUE(card.ReleaseCard());
        // Tries start as "unknown" (3), never as "locked" (0).
        EXPECT_EQ(card.GetPinTries(1), 3);
        EXPECT_EQ(card.GetPinTries(4), 3);
        EXPECT_EQ(card.GetFileSize(), 0u);
        // Parameter numbers run from 1 to 5; the two just outside are refused.
        EXPECT_EQ(card.SetCardParam(0, 1), CKR_FUNCTION_FAILED);
        EXPECT_EQ(card.SetCardParam(6, 1), CKR_FUNCTION_FAILED);
        EXPECT_EQ(card.SetCardParam(1, 1), CKR_OK);
        EXPECT_EQ(card.SetCardParam(5, 1), CKR_OK);
        EXPECT_TRUE(card.UsesAID());
        // The defaults differ in their error codes, and these lines fix which is which. Null
        // arguments will do, because the defaults answer without needing the data.
        EXPECT_EQ(card.SelectApplication(nullptr, 0), CKR_DEVICE_ERROR);
        EXPECT_EQ(card.ReservedOperation(0, 0, 0), CKR_FUNCTION_FAILED);
        EXPECT_EQ(card.VerifyPin(1, nullptr, 0), CKR_FUNCTION_FAILED);
        EXPECT_EQ(card.VerifyManKey(nullptr, 0), CKR_FUNCTION_FAILED);
        EXPECT_EQ(card.VerifyBatchCard(nullptr), CKR_FUNCTION_NOT_SUPPORTED);
        EXPECT_EQ(card.ChangePin(1, nullptr, 0, nullptr, 0), CKR_FUNCTION_FAILED);
        EXPECT_EQ(card.UnblockPin(1, nullptr, 0, nullptr, 0), CKR_FUNCTION_FAILED);
        EXPECT_EQ(card.GenerateRandom(nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
        EXPECT_EQ(card.DeleteFileById(1, 0, nullptr, 0), CKR_DEVICE_ERROR);
        EXPECT_EQ(card.SelectFileId(0x3F00), CKR_FUNCTION_FAILED);
        EXPECT_EQ(card.LockFileByPath(nullptr, 0), CKR_FUNCTION_FAILED);
        EXPECT_EQ(card.ReadBinary(0, nullptr, nullptr, 0), CKR_GENERAL_ERROR);
        EXPECT_EQ(card.UpdateBinary(0, nullptr, 0), CKR_GENERAL_ERROR);
        uint8_t path[2] = {0x44, 0x01};
        uint32_t len = 0;
        EXPECT_EQ(card.ReadFileByPath(path, 0, 0, nullptr, &len, 0, 0, nullptr, 0), CKR_DEVICE_ERROR);
        uint32_t pathLen = 0;
        EXPECT_EQ(card.CreateFileByPath(1, path, &pathLen, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, 0,
                                        nullptr, 0, nullptr, 0), CKR_GENERAL_ERROR);
        // Starting from FFFF shows that the call really writes the 0.
        uint16_t version = 0xFFFF;
        EXPECT_EQ(card.GetVersion(&version), CKR_OK);
        EXPECT_EQ(version, 0);
    }
    // The destructor powers the card off; the reader stays.
    EXPECT_EQ(reader.CloseCount(), 1);
}

TEST(CardDefaults, ManufacturerAndModelTexts)
{
    ScriptedReader reader;
    PlainCard card(&reader);
    uint8_t small[3];
    uint32_t len = sizeof(small);
    // When the room is too small, the length comes back as the size needed, so a caller can ask
    // again with a fitting buffer. Nine is the length of "<Unknown>" without a terminating zero.
    EXPECT_EQ(card.GetManufacturer(small, &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 9u);
    uint8_t big[32];
    len = sizeof(big);
    EXPECT_EQ(card.GetModel(big, &len), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(big), len), "<Unknown>");

    CCardISO iso(&reader, 0, 0xA0);
    len = sizeof(big);
    EXPECT_EQ(iso.GetModel(big, &len), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(big), len), "ISO 7816");
}

// A driver path that maps ids onto paths onto selection plus READ BINARY.
class PathCard : public CCard {
public:
    explicit PathCard(CReader* reader) : CCard(reader, 0) {}
    CK_RV SelectPath(const uint8_t* path, uint32_t n, uint8_t*, uint32_t* fciLen) override
    {
        selected.assign(path, path + n);
        // The base class offers 64 bytes for the file info when it selects on behalf of a caller.
        EXPECT_EQ(*fciLen, 64u);
        return CKR_OK;
    }
    // The failure is deliberate: the read that follows must still succeed, so a failed application
    // selection does not stop it.
    CK_RV SelectApplication(const uint8_t*, uint32_t) override { ++appSelects; return CKR_DEVICE_ERROR; }
    CK_RV VerifyPin(uint8_t, const uint8_t*, uint32_t) override { return verifyResult; }
    CK_RV ReadBinary(uint32_t offset, uint8_t*, uint32_t* len, uint32_t) override { lastOffset = offset; *len = 1; return CKR_OK; }
    CK_RV UpdateBinary(uint32_t offset, const uint8_t*, uint32_t) override { lastOffset = offset; ++writes; return CKR_OK; }
    // Creation by path ends here with the id that was split off the path.
    CK_RV CreateFileById(uint32_t, uint16_t fid, uint32_t, const uint8_t*, uint32_t, AccessConditions*,
                         uint8_t*, uint32_t, uint8_t*, uint32_t, uint8_t, const uint8_t*, uint32_t) override
    {
        createdFid = fid;
        return CKR_OK;
    }
    std::vector<uint8_t> selected;
    int appSelects = 0;
    int writes = 0;
    uint32_t lastOffset = 0;
    uint16_t createdFid = 0;
    // Set by the test to choose how the next PIN check ends.
    CK_RV verifyResult = CKR_OK;
};

TEST(CardDefaults, MapsIdsOntoPaths)
{
    ScriptedReader reader;
    PathCard card(&reader);
    uint8_t buf[4];
    uint32_t len = 4;
    // No current DF: the application is selected and the id used alone.
    EXPECT_EQ(card.ReadFileById(0x4401, 7, buf, &len, 0, 0, nullptr, 0), CKR_OK);
    EXPECT_EQ(card.appSelects, 1);
    EXPECT_EQ(card.selected, Hex("4401"));
    EXPECT_EQ(card.lastOffset, 7u);

    std::vector<uint8_t> df = Hex("3F00 5015");
    // From now on an id is added to these four bytes, giving the path 3F00 5015 4402.
    card.SetCurrentDF(df.data(), 4);
    EXPECT_EQ(card.WriteFileById(0x4402, 0, buf, 1, 0, nullptr, 0), CKR_OK);
    EXPECT_EQ(card.selected, Hex("3F00 5015 4402"));

    // A transport fault of the verification lets the write go on; a wrong PIN does not.
    card.verifyResult = CKR_DEVICE_ERROR;
    EXPECT_EQ(card.WriteFileById(0x4402, 0, buf, 1, 1, buf, 4), CKR_OK);
    card.verifyResult = CKR_PIN_INCORRECT;
    EXPECT_EQ(card.WriteFileById(0x4402, 0, buf, 1, 1, buf, 4), CKR_PIN_INCORRECT);
    EXPECT_EQ(card.ReadFileById(0x4402, 0, buf, &len, 0, 1, buf, 4), CKR_PIN_INCORRECT);
    // The two are the write without a PIN and the one after the transport fault; the wrong PIN
    // stopped the third before it reached the card.
    EXPECT_EQ(card.writes, 2);

    std::vector<uint8_t> path = Hex("3F00 5015 4403");
    uint32_t pathLen = 6;
    // The last two bytes of the path are the new file's id; the four before them are selected as
    // its parent.
    EXPECT_EQ(card.CreateFileByPath(1, path.data(), &pathLen, 10, nullptr, 0, nullptr, nullptr, 0, nullptr, 0,
                                    nullptr, 0, nullptr, 0), CKR_OK);
    EXPECT_EQ(card.selected, Hex("3F00 5015"));
    EXPECT_EQ(card.createdFid, 0x4403);

    // Together with the 2-byte id this makes 16 bytes, which is already more than the path may
    // have.
    std::vector<uint8_t> deep(14, 0x11);
    card.SetCurrentDF(deep.data(), 14);
    EXPECT_EQ(card.ReadFileById(0x4401, 0, buf, &len, 0, 0, nullptr, 0), CKR_DEVICE_ERROR);
}

TEST(CardHelpers, TlvSize)
{
    // The size covers tag, length bytes and value: 30 81 90 gives 3 + 144 = 147, and 04 82 01 00
    // gives 4 + 256 = 260. A length byte of 80 is taken as a plain 128, hence 130. Zero stands for
    // no usable size: an empty value, three length bytes (83), or FF.
    const struct { const char* bytes; uint32_t size; } table[] = {
        {"30 81 90", 147}, {"04 82 01 00", 260}, {"30 00", 0}, {"30 83 01 00 00", 0},
        {"30 05", 7}, {"30 7F", 129}, {"30 80", 130}, {"30 FF", 0},
    };
    for (const auto& row : table) {
        std::vector<uint8_t> b = Hex(row.bytes);
        EXPECT_EQ(GetTlvSize(b.data()), row.size) << row.bytes;
        // The bounded form reports the size the object claims, not what is present: 30 05 gives 7
        // although only two bytes are there. The bound only guards the reading of the length
        // bytes.
        EXPECT_EQ(GetTlvSize(b.data(), b.size()), row.size) << row.bytes;
    }
    // At the edge of the data the bounded form reads nothing beyond it.
    std::vector<uint8_t> edge = Hex("30 82 01");
    // One of the two length bytes is missing; the next two calls lack the length altogether and
    // both of its following bytes.
    EXPECT_EQ(GetTlvSize(edge.data(), 3), 0u);
    EXPECT_EQ(GetTlvSize(edge.data(), 1), 0u);
    EXPECT_EQ(GetTlvSize(edge.data(), 2), 0u);
    std::vector<uint8_t> edge81 = Hex("30 81");
    EXPECT_EQ(GetTlvSize(edge81.data(), 2), 0u);
}

TEST(CardHelpers, DesEcbCrypt)
{
    // FIPS 81 ECB example.
    std::vector<uint8_t> key = Hex("0123456789ABCDEF");
    std::vector<uint8_t> data(reinterpret_cast<const uint8_t*>("Now is the time for all "),
                              reinterpret_cast<const uint8_t*>("Now is the time for all ") + 24);
    std::vector<uint8_t> des = data;
    // The last argument chooses the direction, 1 to encipher and 0 to decipher; the data is
    // changed in place.
    ASSERT_EQ(DesEcbCrypt(des.data(), 24, key.data(), 8, 1), CKR_OK);
    EXPECT_EQ(des, Hex("3FA40E8A984D4815 6A271787AB8883F9 893D51EC4B563B53"));
    ASSERT_EQ(DesEcbCrypt(des.data(), 24, key.data(), 8, 0), CKR_OK);
    EXPECT_EQ(des, data);

    // A 24-byte key with a zero third part is two-key triple DES.
    std::vector<uint8_t> k2 = Hex("0123456789ABCDEF FEDCBA9876543210 0000000000000000");
    std::vector<uint8_t> k3 = Hex("0123456789ABCDEF FEDCBA9876543210 0123456789ABCDEF");
    std::vector<uint8_t> a = data, b = data;
    ASSERT_EQ(DesEcbCrypt(a.data(), 24, k2.data(), 24, 1), CKR_OK);
    ASSERT_EQ(DesEcbCrypt(b.data(), 24, k3.data(), 24, 1), CKR_OK);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, data);
    // Triple DES with three equal keys is single DES.
    std::vector<uint8_t> same = Hex("0123456789ABCDEF 0123456789ABCDEF 0123456789ABCDEE");
    std::vector<uint8_t> c = data;
    ASSERT_EQ(DesEcbCrypt(c.data(), 24, same.data(), 24, 1), CKR_OK);
    EXPECT_EQ(c, Hex("3FA40E8A984D4815 6A271787AB8883F9 893D51EC4B563B53"));

    // The data must be whole blocks of 8 bytes and at least one: 12 and 0 are refused.
    EXPECT_EQ(DesEcbCrypt(a.data(), 12, k3.data(), 24, 1), CKR_DEVICE_ERROR);
    EXPECT_EQ(DesEcbCrypt(a.data(), 0, k3.data(), 24, 1), CKR_DEVICE_ERROR);
}

// A driver that runs one command as carrying secret data.
class SecretCard : public CCardISO {
public:
    explicit SecretCard(CReader* reader) : CCardISO(reader, 0, 0xA0) {}
    CK_RV Decipher(uint8_t* out, uint32_t* len)
    {
        // While this object lives, the trace shows neither the command data nor the answer bytes,
        // so it must be in place before Transmit is called.
        SensitiveScope secret(this);
        uint16_t sw = 0;
        uint8_t data[4] = {1, 2, 3, 4};
        // The room is passed by value, and the same variable then receives the length of the
        // answer.
        return Transmit(0x00, 0x2A, 0x80, 0x86, data, 4, out, *len, len, &sw, 1000);
    }
};

TEST(CardExchange, TraceLines)
{
    // The last step has no answer but a transport error, to show what the trace gives when no
    // status word arrives.
    ScriptedReader reader({
        {"A0 20 00 01 04 31 32 33 34", "90 00"},
        {"A0 A4 08 00 04 50 15 44 01", "6F 03 81 01 10 90 00"},
        {"00 2A 80 86 04 01 02 03 04", "DE AD BE EF 90 00"},
        {"A0 A4 00 00 02 44 02", "", 0, false, CKR_DEVICE_ERROR},
    });
    Console console;
    SecretCard card(&reader);
    const uint8_t* pin = reinterpret_cast<const uint8_t*>("1234");
    ASSERT_EQ(card.VerifyPin(1, pin, 4), CKR_OK);
    std::vector<uint8_t> path = Hex("3F00 5015 4401");
    uint8_t fci[64];
    uint32_t fciLen = sizeof(fci);
    // The leading 3F00 is dropped and the rest, 5015 4401, goes out in a single select by path.
    ASSERT_EQ(card.SelectPath(path.data(), 6, fci, &fciLen), CKR_OK);
    uint8_t out[16];
    uint32_t outLen = sizeof(out);
    ASSERT_EQ(card.Decipher(out, &outLen), CKR_OK);
    EXPECT_EQ(outLen, 4u);
    EXPECT_EQ(card.SelectFileId(0x4402), CKR_DEVICE_ERROR);
    EXPECT_TRUE(reader.Done()) << reader.Report();

    // Each of the four exchanges writes two lines, the command and then its answer.
    ASSERT_EQ(console.lines.size(), 8u);
    // The PIN stays out of the trace: the header and the status word are enough.
    EXPECT_EQ(console.lines[0], "   a0 20 00 01 04    \n");
    EXPECT_EQ(NoTime(console.lines[1]), "     -> 9000 (N ms) \n") << console.lines[1];
    EXPECT_EQ(console.lines[2], "   a0 a4 08 00 04 50154401   \n");
    EXPECT_EQ(NoTime(console.lines[3]), "     -> 9000 (N ms) 6f03810110 (0x05)\n")
        << console.lines[3];
    EXPECT_EQ(console.lines[4], "   00 2a 80 86 04    \n");
    // Of a secret answer only the length is shown, 0x04; the gap before it is where the bytes
    // would be.
    EXPECT_EQ(NoTime(console.lines[5]), "     -> 9000 (N ms)  (0x04)\n")
        << console.lines[5];
    // The trace writes bytes in lower case and without spaces, so this is the form in which the
    // secret answer would appear.
    for (const std::string& l : console.lines) EXPECT_EQ(l.find("deadbeef"), std::string::npos);
    // Without an answer the status word is shown as 0000, not as the 9000 of the exchange before.
    EXPECT_EQ(NoTime(console.lines[7]), "     -> 0000 (N ms) \n") << console.lines[7];
}

TEST(CardExchange, TransportFailureKeepsCallerLength)
{
    ScriptedReader reader(std::vector<Step>{{"00 B0 00 00 04", "", 0, false, CKR_TOKEN_NOT_PRESENT}});
    PlainCard card(&reader);
    std::vector<uint8_t> apdu = Hex("00 B0 00 00 04");
    uint8_t answer[8];
    uint32_t len = sizeof(answer);
    // A nonzero start shows that a failed exchange clears the status word, while the length above
    // keeps the caller's 8.
    uint16_t sw = 0x1234;
    EXPECT_EQ(card.Exchange(apdu.data(), 5, answer, &len, &sw, 1000), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(sw, 0);
    EXPECT_EQ(card.GetLastStatusWord(), 0);
}

TEST(CardExchange, CopiesAtMostTheRoom)
{
    ScriptedReader reader(std::vector<Step>{{"00 B0 00 00 04", "01 02 03 04 05 06 07 08 62 82"}});
    PlainCard card(&reader);
    std::vector<uint8_t> apdu = Hex("00 B0 00 00 04");
    // A heap block of exactly the allowed room, so that a memory checker notices a copy of the
    // full 8 bytes.
    std::unique_ptr<uint8_t[]> answer(new uint8_t[4]);
    uint32_t len = 4;
    uint16_t sw = 0;
    EXPECT_EQ(card.Exchange(apdu.data(), 5, answer.get(), &len, &sw, 1000), CKR_OK);
    // The data is cut to the room and the exchange still succeeds. The status word is taken from
    // the end of the whole answer, 62 82, not from the last bytes that fitted.
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(sw, 0x6282);
    EXPECT_EQ(card.GetLastStatusWord(), 0x6282);
}

} // namespace
