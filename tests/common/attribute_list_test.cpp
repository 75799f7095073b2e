// CAttributeList: storing, the AttributeBlock forms (byte fixtures, hostile blocks),
// the PKCS#11 read rules, the card server's answer (CopyTo), changes and checks.
#include "common/AttributeList.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds attribute lists through their own calls, turns them into byte blocks and back, and checks
// the bytes, lengths and PKCS#11 codes that come out. Blocks have two forms: with values, or
// types-only, where a record gives a length but no bytes. The expected blocks are hex fixtures
// read here, and comparing an Export taken before a refused call with one taken after it shows
// that the list did not change. Flag bits stored with each attribute, together with CKA_SENSITIVE
// and CKA_EXTRACTABLE, decide what an outside read gets; a bool argument on the reading and
// changing calls lifts these limits for internal use.
Bytes HexFixture(const std::string& name)
{
    std::ifstream f(suite::test::FixturePath("attributes/" + name));
    EXPECT_TRUE(f.good()) << name;
    Bytes b;
    std::string line;
    while (std::getline(f, line)) {
        // Only a # in the first column makes a comment. Behind data on the same line, letters a to
        // f in a remark would be read as digits.
        if (!line.empty() && line[0] == '#')
            continue;
        std::string digits;
        for (char c : line)
            if (std::isxdigit(static_cast<unsigned char>(c)))
                digits += c;
        // Digits are paired within one line. An odd last digit is dropped, since the loop needs k
        // + 1 to be in range.
        for (std::size_t k = 0; k + 1 < digits.size(); k += 2)
            b.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(k, 2), nullptr, 16)));
    }
    return b;
}

// Asks for the size with a null buffer, then exports into a buffer of that size; n carries the
// room in and the length out. EXPECT is used because a fatal ASSERT cannot stand in a function
// that returns a value.
Bytes Export(CAttributeList& list, bool withValues)
{
    CK_ULONG n = 0;
    EXPECT_EQ(list.Export(nullptr, &n, withValues), CKR_OK);
    Bytes b(n);
    EXPECT_EQ(list.Export(b.data(), &n, withValues), CKR_OK);
    return b;
}

// The same two steps for one attribute. An empty value gives n = 0, and both calls must still
// return CKR_OK. The type must be present with its bytes, or the checks here fail.
Bytes Value(CAttributeList& list, CK_ATTRIBUTE_TYPE type)
{
    CK_ULONG n = 0;
    EXPECT_EQ(list.GetValue(type, nullptr, &n), CKR_OK);
    Bytes b(n);
    EXPECT_EQ(list.GetValue(type, b.data(), &n), CKR_OK);
    return b;
}

// Stops at the first zero byte and leaves out the terminator, so it suits plain text only.
Bytes B(const char* s) { return Bytes(s, s + std::strlen(s)); }

TEST(AttributeList, StoringInlineAndBytes)
{
    CAttributeList list;
    std::uint32_t cls = CKO_CERTIFICATE;
    // Numbers are kept as 4 bytes whatever the size of the host's CK_ULONG, which is why the tests
    // pass a std::uint32_t here.
    EXPECT_EQ(list.SetAttribute(CKA_CLASS, &cls, 4), CKR_OK);
    EXPECT_TRUE(list.IsULong(CKA_CLASS, CKO_CERTIFICATE));
    std::uint64_t wide = CKO_CERTIFICATE;
    EXPECT_EQ(list.SetAttribute(CKA_CLASS, &wide, 8), CKR_ATTRIBUTE_VALUE_INVALID);  // stored all the same
    // The 8-byte value has replaced the good one, so the class no longer reads as a number. A
    // caller that ignores the code loses the old value.
    EXPECT_FALSE(list.IsULong(CKA_CLASS, CKO_CERTIFICATE));
    EXPECT_EQ(list.GetValueLength(CKA_CLASS), 8u);
    // Any nonzero byte is stored as CK_TRUE, so 0x7F must read back as 1.
    CK_BBOOL yes = 0x7F;
    EXPECT_EQ(list.SetAttribute(CKA_TOKEN, &yes, 1), CKR_OK);
    CK_BBOOL b = 0;
    EXPECT_EQ(list.GetBool(CKA_TOKEN, &b), CKR_OK);
    EXPECT_EQ(b, CK_TRUE);
    EXPECT_EQ(list.SetAttribute(0x84, "x", 1), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(list.SetAttribute(0x80000004UL, "x", 1), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(list.Remove(CKA_LABEL), CKR_ATTRIBUTE_TYPE_INVALID);
    // Class and token only: the two refused types have left no record behind.
    EXPECT_EQ(list.Count(), 2u);

    // Growth beyond the first 17 records, replacing and removing values in between:
    // every value stays where its record says.
    CAttributeList many;
    std::vector<CK_ATTRIBUTE_TYPE> types;
    // Eight types from this range and the thirteen below make 21, more than the first 17 records.
    // CKA_MODULUS_BITS is left out because it is a number of 4 bytes, not a byte string of free
    // length.
    for (CK_ATTRIBUTE_TYPE t = 0x120; t <= 0x128; ++t)
        if (t != CKA_MODULUS_BITS)
            types.push_back(t);
    for (CK_ATTRIBUTE_TYPE t : {CKA_LABEL, CKA_APPLICATION, CKA_VALUE, CKA_OBJECT_ID, CKA_ISSUER, CKA_SUBJECT, CKA_ID,
                                CKA_START_DATE, CKA_END_DATE, CKA_PRIME, CKA_SUBPRIME, CKA_BASE, CKA_EC_POINT})
        types.push_back(t);
    // The length depends on type and round, so values grow by 3 bytes a round and must move.
    // CKA_LABEL (3) gives "ddd", then 6 and 9 letters; 0x128 (296, a multiple of 37) starts out
    // empty.
    auto valueOf = [](CK_ATTRIBUTE_TYPE t, int round) { return std::string(t % 37 + round * 3, char('a' + t % 26)); };
    for (int round = 0; round < 3; ++round) {
        for (CK_ATTRIBUTE_TYPE t : types) {
            std::string v = valueOf(t, round);
            ASSERT_EQ(many.SetAttribute(t, v.data(), v.size()), CKR_OK);
        }
        // Each round stores all types again, which brings back the one removed a round earlier,
        // and then removes another. So one of the 21 is missing at the end.
        ASSERT_EQ(many.Remove(types[round]), CKR_OK);
        // Checked after the removal, since removing one value may shift those stored behind it.
        for (std::size_t k = round + 1; k < types.size(); ++k) {
            std::string v = valueOf(types[k], round);
            EXPECT_EQ(Value(many, types[k]), Bytes(v.begin(), v.end())) << types[k];
        }
    }
    EXPECT_EQ(many.Count(), types.size() - 1);
}

TEST(AttributeList, SetTemplateRules)
{
    CAttributeList list;
    // May be 8 bytes wide. SetTemplate takes numbers in the host's size, unlike SetAttribute
    // above, and the list must still hold a usable class.
    CK_ULONG cls = CKO_DATA;  // the host's CK_ULONG
    std::uint8_t serial[] = {1, 2, 3};
    CK_ATTRIBUTE t[] = {{CKA_LABEL, (void*)"first", 5},
                        {CKA_LABEL, (void*)"second", 6},
                        {CKA_CLASS, &cls, sizeof(cls)},
                        {CKA_SERIAL_NUMBER, serial, 3},
                        {CKA_APPLICATION, nullptr, 99}};
    // The duplicate label sets the result but does not stop the walk: the first label stays, and
    // the class, serial number and application behind it are still stored.
    EXPECT_EQ(list.SetTemplate(t, 5), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(Value(list, CKA_LABEL), B("first"));
    EXPECT_TRUE(list.IsULong(CKA_CLASS, CKO_DATA));
    // Raw serial bytes get a DER INTEGER header, here 02 03 for three bytes.
    EXPECT_EQ(Value(list, CKA_SERIAL_NUMBER), (Bytes{0x02, 0x03, 1, 2, 3}));
    // A null pointer with length 99 is stored as an empty value; the length is not believed.
    EXPECT_EQ(Value(list, CKA_APPLICATION), Bytes{});

    std::uint8_t wrapped[] = {0x02, 0x02, 0x01, 0x02};
    std::vector<std::uint8_t> longSerial(200, 0x5A);
    CK_ATTRIBUTE s1[] = {{CKA_SERIAL_NUMBER, wrapped, 4}};
    // These bytes already form a DER INTEGER, 02 with length 2 and two bytes, so they are not
    // wrapped again. Replacing the serial number of an earlier call is no duplicate; that rule
    // applies within one template.
    EXPECT_EQ(list.SetTemplate(s1, 1), CKR_OK);
    EXPECT_EQ(Value(list, CKA_SERIAL_NUMBER), Bytes(wrapped, wrapped + 4));
    CK_ATTRIBUTE s2[] = {{CKA_SERIAL_NUMBER, longSerial.data(), 200}};
    EXPECT_EQ(list.SetTemplate(s2, 1), CKR_OK);
    Bytes v = Value(list, CKA_SERIAL_NUMBER);
    // 200 does not fit a one-byte DER length, so the header is 02 81 C8 and the total 3 + 200.
    ASSERT_EQ(v.size(), 203u);
    EXPECT_EQ(Bytes(v.begin(), v.begin() + 3), (Bytes{0x02, 0x81, 200}));

    // Applications cannot set the vendor types; the suite's own templates can.
    CK_ULONG access = 0x4001;
    CK_ATTRIBUTE vendor[] = {{0x80000003UL, &access, sizeof(access)}, {CKA_LABEL, (void*)"x", 1}};
    EXPECT_EQ(list.SetTemplate(vendor, 2), CKR_ATTRIBUTE_TYPE_INVALID);
    // The vendor entry is skipped, but the label after it is stored, so an error code does not
    // mean that nothing changed.
    EXPECT_FALSE(list.Contains(0x80000003UL));
    EXPECT_TRUE(list.Contains(CKA_LABEL));
    EXPECT_EQ(list.SetTemplate(vendor, 2, TemplateSource::Internal), CKR_OK);
    EXPECT_TRUE(list.IsULong(0x80000003UL, 0x4001));
}

TEST(AttributeBlock, FixturesByteForByte)
{
    // Types-only form of a certificate with a 700-byte value.
    CAttributeList cert;
    std::uint32_t cls = CKO_CERTIFICATE;
    std::vector<std::uint8_t> value(700, 0xAB);
    cert.SetAttribute(CKA_CLASS, &cls, 4);
    cert.SetAttribute(CKA_VALUE, value.data(), value.size());
    // The 700 value bytes must not appear in the block; their length alone does.
    EXPECT_EQ(Export(cert, false), HexFixture("types-only-certificate.hex"));

    // Full form, field by field; the same bytes import and export again.
    CAttributeList data;
    std::uint32_t dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    data.SetAttribute(CKA_CLASS, &dataClass, 4);
    data.SetAttribute(CKA_LABEL, "abc", 3);
    data.SetAttribute(CKA_VALUE, "\x01\x02", 2);
    data.SetAttribute(CKA_TOKEN, &yes, 1);
    // Flags are part of the exported record, so they must be set before the comparison with the
    // fixture.
    data.SetFlags(CKA_LABEL, 2);
    data.SetFlags(CKA_VALUE, 2);
    data.SetFlags(CKA_TOKEN, 6);
    Bytes full = HexFixture("full-data-object.hex");
    EXPECT_EQ(Export(data, true), full);
    CAttributeList back;
    ASSERT_EQ(back.Import(full.data(), full.size(), true), CKR_OK);
    EXPECT_EQ(back.Count(), 4u);
    EXPECT_EQ(Value(back, CKA_LABEL), B("abc"));
    // The token was given flags 6, that is 2 and 4, and both the import and the second export must
    // keep them.
    EXPECT_TRUE(back.HasFlag(CKA_TOKEN, 4));
    EXPECT_EQ(Export(back, true), full);

    // The importer's record count: a 17-record block with three in use gives 17 entries.
    Bytes legacy = HexFixture("full-legacy-17-records.hex");
    CAttributeList old;
    ASSERT_EQ(old.Import(legacy.data(), legacy.size(), true), CKR_OK);
    EXPECT_EQ(old.Count(), 17u);
    EXPECT_TRUE(old.IsULong(CKA_CLASS, CKO_CERTIFICATE));
    EXPECT_EQ(Value(old, CKA_LABEL), B("labl"));
    EXPECT_EQ(Value(old, CKA_VALUE), B("ABC"));
    // This list exports only the records in use, so the block imports as it was built.
    CAttributeList built;
    built.SetAttribute(CKA_CLASS, &cls, 4);
    built.SetAttribute(CKA_LABEL, "labl", 4);
    built.SetAttribute(CKA_VALUE, "ABC", 3);
    Bytes compact = Export(built, true);
    // Three records of 16 bytes and the 4 + 3 bytes of label and value. The class adds nothing,
    // because a number sits inside its record.
    EXPECT_EQ(compact.size(), 3 * 16 + 7u);
    CAttributeList again;
    ASSERT_EQ(again.Import(compact.data(), compact.size(), true), CKR_OK);
    EXPECT_EQ(again.Count(), 3u);

    // Types-only import: every count record, values unavailable with their lengths.
    Bytes request = HexFixture("types-only-certificate.hex");
    CAttributeList req;
    ASSERT_EQ(req.Import(request.data(), request.size(), false), CKR_OK);
    EXPECT_EQ(req.Count(), 2u);
    CK_ULONG len = 0;
    // The length query works without the bytes, so a receiver can learn how much room is wanted.
    // Asking for the value itself fails, as there is nothing to copy.
    EXPECT_EQ(req.GetValue(CKA_VALUE, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 700u);
    std::uint8_t room[8];
    len = sizeof(room);
    EXPECT_EQ(req.GetValue(CKA_VALUE, room, &len), CKR_BUFFER_TOO_SMALL);

    // A short export buffer: nothing copied, the needed length written back.
    CK_ULONG small = 10;
    // The export needs more than these 10 bytes. It must then report the full length, so that the
    // caller can allocate and call again.
    std::uint8_t buf[10] = {};
    EXPECT_EQ(data.Export(buf, &small, true), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, full.size());
}

TEST(AttributeBlock, HostileBlocksAreRefusedAndLeaveTheListAlone)
{
    CAttributeList list;
    list.SetAttribute(CKA_LABEL, "keep", 4);
    Bytes before = Export(list, true);
    for (const char* name : {"hostile-offset-past-end.hex", "hostile-offset-overflow.hex",
                             "hostile-offset-into-records.hex", "hostile-overlapping-values.hex"}) {
        Bytes block = HexFixture(name);
        // The block is copied into an array of exactly its size. The vector was grown with
        // push_back and may have spare capacity, which could hide a read past the end.
        std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[block.size()]);
        std::memcpy(exact.get(), block.data(), block.size());
        EXPECT_EQ(list.Import(exact.get(), block.size(), true), CKR_ARGUMENTS_BAD) << name;
        // The offsets have to be checked before the old contents are given up, or a refused block
        // would leave a half-changed list.
        EXPECT_EQ(Export(list, true), before) << name;
    }
    Bytes edge = HexFixture("edge-walk-stops-in-record.hex");
    ASSERT_EQ(list.Import(edge.data(), edge.size(), true), CKR_OK);
    // A good import replaces the list instead of adding to it: the 4-byte label "keep" is gone,
    // and the single record now has an 8-byte label.
    EXPECT_EQ(list.Count(), 1u);
    EXPECT_EQ(Value(list, CKA_LABEL).size(), 8u);
    // Blocks shorter than a record hold none; every length of a real block is safe.
    Bytes full = HexFixture("full-data-object.hex");
    // Cuts a valid block at each length from 0 to its full size, so cuts fall inside records and
    // inside values.
    for (std::size_t n = 0; n <= full.size(); ++n) {
        std::unique_ptr<std::uint8_t[]> part(new std::uint8_t[n + 1]);
        std::memcpy(part.get(), full.data(), n);
        CK_RV rv = list.Import(part.get(), n, true);
        // Which of the two codes comes depends on where the cut falls, so both are accepted. The
        // types-only import after it runs on the same bytes, and its result is not checked.
        EXPECT_TRUE(rv == CKR_OK || rv == CKR_ARGUMENTS_BAD) << n;
        list.Import(part.get(), n, false);
    }
    // A null block with a length other than 0 is an argument error, not an empty list.
    EXPECT_EQ(list.Import(nullptr, 16, true), CKR_ARGUMENTS_BAD);
}

TEST(AttributeRead, GetValueRules)
{
    CAttributeList empty;
    CK_ULONG len = 5;
    // A list without any records gives CKR_GENERAL_ERROR, while an absent type in a filled list
    // gives CKR_ATTRIBUTE_TYPE_INVALID, as the label case below shows.
    EXPECT_EQ(empty.GetValue(CKA_ID, nullptr, &len), CKR_GENERAL_ERROR);

    CAttributeList list;
    std::uint8_t id[20];
    std::memset(id, 7, sizeof(id));
    CK_BBOOL no = CK_FALSE;
    std::uint32_t bits = 1024;
    list.SetAttribute(CKA_ID, id, sizeof(id));
    list.SetAttribute(CKA_SIGN, &no, 1);
    list.SetAttribute(CKA_MODULUS_BITS, &bits, 4);
    // The marker goes in where the value's address would be. The record then has length 128 but no
    // bytes.
    list.SetAttribute(CKA_MODULUS, reinterpret_cast<const void*>(std::uintptr_t{ATTR_VALUE_UNAVAILABLE}), 128);
    std::uint8_t buf[32];
    // room is passed in as the length, and length is what must be written back. Without a buffer
    // the room is ignored and the real length returned. A buffer too small gets
    // CK_UNAVAILABLE_INFORMATION, except for the valueless modulus, which reports its real 128 so
    // that the caller can size a new request.
    struct Case {
        CK_ATTRIBUTE_TYPE type;
        bool withBuffer;
        CK_ULONG room;
        CK_RV rv;
        CK_ULONG length;
    } cases[] = {
        {CKA_ID, true, 10, CKR_BUFFER_TOO_SMALL, CK_UNAVAILABLE_INFORMATION},
        {CKA_ID, false, 10, CKR_OK, 20},
        {CKA_ID, true, 20, CKR_OK, 20},
        {CKA_LABEL, true, 10, CKR_ATTRIBUTE_TYPE_INVALID, CK_UNAVAILABLE_INFORMATION},  // absent
        {0x84, true, 10, CKR_ATTRIBUTE_TYPE_INVALID, 10},                               // unknown: untouched
        {CKA_SIGN, true, 0, CKR_BUFFER_TOO_SMALL, CK_UNAVAILABLE_INFORMATION},
        {CKA_SIGN, false, 0, CKR_OK, 1},
        {CKA_SIGN, true, 1, CKR_OK, 1},
        {CKA_MODULUS_BITS, true, 3, CKR_BUFFER_TOO_SMALL, CK_UNAVAILABLE_INFORMATION},
        {CKA_MODULUS_BITS, true, 4, CKR_OK, 4},
        {CKA_MODULUS_BITS, false, 0, CKR_OK, 4},
        {CKA_MODULUS, false, 0, CKR_OK, 128},
        {CKA_MODULUS, true, 32, CKR_BUFFER_TOO_SMALL, 128},
    };
    for (const Case& c : cases) {
        // GetValue overwrites the length, so it works on a copy and the case table stays as it is.
        CK_ULONG l = c.room;
        EXPECT_EQ(list.GetValue(c.type, c.withBuffer ? buf : nullptr, &l), c.rv) << std::hex << c.type;
        EXPECT_EQ(l, c.length) << std::hex << c.type;
    }
    CK_ULONG l = 4;
    ASSERT_EQ(list.GetValue(CKA_MODULUS_BITS, buf, &l), CKR_OK);
    // GetValue hands out a number as its 4 stored bytes, hence the std::uint32_t. GetULong below
    // widens it to the host's CK_ULONG.
    std::uint32_t got;
    std::memcpy(&got, buf, 4);
    EXPECT_EQ(got, 1024u);
    CK_ULONG ul = 0;
    EXPECT_EQ(list.GetULong(CKA_MODULUS_BITS, &ul), CKR_OK);
    EXPECT_EQ(ul, 1024u);
    // The ID is a byte string and is not converted to a number, although it is present.
    EXPECT_EQ(list.GetULong(CKA_ID, &ul), CKR_GENERAL_ERROR);
    EXPECT_EQ(list.GetBool(CKA_LABEL, nullptr), CKR_ATTRIBUTE_TYPE_INVALID);
}

// A private key as a token holds it: sensitive, not extractable, its private parts
// hidden (flag 1) and not marked readable (no flag 2).
void MakeKey(CAttributeList& key)
{
    std::uint32_t cls = CKO_PRIVATE_KEY;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    key.SetAttribute(CKA_CLASS, &cls, 4);
    key.SetAttribute(CKA_SENSITIVE, &yes, 1);
    key.SetAttribute(CKA_EXTRACTABLE, &no, 1);
    key.SetAttribute(CKA_LABEL, "my key", 6);
    key.SetAttribute(CKA_MODULUS, "MODULUS-BYTES", 13);
    key.SetAttribute(CKA_PRIVATE_EXPONENT, "SECRET", 6);
    key.SetFlags(CKA_CLASS, 2);
    key.SetFlags(CKA_SENSITIVE, 2);
    key.SetFlags(CKA_EXTRACTABLE, 2);
    key.SetFlags(CKA_LABEL, 2);
    // The modulus is given no flag at all. So the tests can tell a value that is merely not marked
    // readable from this one, which is marked hidden.
    key.SetFlags(CKA_PRIVATE_EXPONENT, 1);
}

TEST(AttributeRead, GetValuesAppliesSensitivityAndExtractability)
{
    CAttributeList key;
    MakeKey(key);
    CK_ULONG cls = 0;
    char label[16], modulus[32], secret[32];
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                        {CKA_MODULUS, modulus, sizeof(modulus)},
                        {CKA_LABEL, label, sizeof(label)},
                        {CKA_PRIVATE_EXPONENT, secret, sizeof(secret)},
                        {CKA_ID, nullptr, 0}};
    // One call answers all five entries: the label is filled in although the modulus before it was
    // refused. Refused and absent entries get CK_UNAVAILABLE_INFORMATION as their length.
    EXPECT_EQ(key.GetValues(t, 5, false), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(cls, CKO_PRIVATE_KEY);                        // the application's CK_ULONG
    // The class is stored in 4 bytes but answered in the caller's size, so the upper half of an
    // 8-byte CK_ULONG is set too.
    EXPECT_EQ(t[0].ulValueLen, sizeof(CK_ULONG));
    EXPECT_EQ(t[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);  // no flag 2 while not extractable
    EXPECT_EQ(t[2].ulValueLen, 6u);
    EXPECT_EQ(std::string(label, 6), "my key");
    EXPECT_EQ(t[3].ulValueLen, CK_UNAVAILABLE_INFORMATION);  // flag 1 while sensitive
    EXPECT_EQ(t[4].ulValueLen, CK_UNAVAILABLE_INFORMATION);  // absent
    // Internal reads see everything.
    t[1].ulValueLen = sizeof(modulus);
    t[3].ulValueLen = sizeof(secret);
    // Only four entries are passed, because the absent ID would spoil the result for internal
    // reads as well.
    EXPECT_EQ(key.GetValues(t, 4, true), CKR_OK);
    EXPECT_EQ(std::string(secret, t[3].ulValueLen), "SECRET");
}

TEST(AttributeRead, CopyToAnswersARequestWithoutLeakingProtectedValues)
{
    CAttributeList key;
    MakeKey(key);
    // The library's request: types-only, the lengths are the rooms the application has.
    CAttributeList ask;
    // A room of 3 is too small for the 6 bytes of "my key"; this entry causes the
    // CKR_BUFFER_TOO_SMALL below.
    ask.SetAttribute(CKA_LABEL, reinterpret_cast<const void*>(std::uintptr_t{ATTR_VALUE_UNAVAILABLE}), 3);
    ask.SetAttribute(CKA_MODULUS, reinterpret_cast<const void*>(std::uintptr_t{ATTR_VALUE_UNAVAILABLE}), 64);
    ask.SetAttribute(CKA_PRIVATE_EXPONENT, reinterpret_cast<const void*>(std::uintptr_t{ATTR_VALUE_UNAVAILABLE}), 64);
    ask.SetAttribute(CKA_APPLICATION, reinterpret_cast<const void*>(std::uintptr_t{ATTR_VALUE_UNAVAILABLE}), 64);
    ask.SetULong(CKA_CLASS, 0);
    // Sends the request through a types-only block, so that CopyTo works on a list built by
    // Import, as on the receiving side.
    Bytes wire = Export(ask, false);
    CAttributeList request;
    ASSERT_EQ(request.Import(wire.data(), wire.size(), false), CKR_OK);

    // CopyTo rewrites the request into the answer. It goes on after the first problem, so the
    // remaining checks look at a complete answer despite the error code.
    CK_RV rv = key.CopyTo(request, false);
    EXPECT_EQ(rv, CKR_BUFFER_TOO_SMALL);  // the first problem: the label does not fit
    EXPECT_FALSE(request.Contains(CKA_APPLICATION));  // absent types are dropped
    // The request did not name these two; CopyTo added them from the key. The internal copy at the
    // end of this test adds no CKA_SENSITIVE.
    EXPECT_TRUE(request.IsBool(CKA_SENSITIVE, CK_TRUE));
    EXPECT_TRUE(request.IsBool(CKA_EXTRACTABLE, CK_FALSE));
    EXPECT_TRUE(request.IsULong(CKA_CLASS, CKO_PRIVATE_KEY));
    CK_ULONG len = 0;
    EXPECT_EQ(request.GetValue(CKA_LABEL, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 6u);  // unavailable with the real length
    // Neither the exponent nor the modulus crosses the link.
    Bytes answer = Export(request, true);
    std::string text(answer.begin(), answer.end());
    EXPECT_EQ(text.find("SECRET"), std::string::npos);
    EXPECT_EQ(text.find("MODULUS-BYTES"), std::string::npos);
    // The entry stays in the answer, but with the marker in place of an address.
    EXPECT_EQ(request.FindValue(CKA_PRIVATE_EXPONENT), reinterpret_cast<const void*>(std::uintptr_t{0xFFFFFFFF}));

    // With enough room and no protected entry the result is 0 and the bytes arrive.
    CAttributeList ask2;
    ask2.SetAttribute(CKA_LABEL, reinterpret_cast<const void*>(std::uintptr_t{ATTR_VALUE_UNAVAILABLE}), 16);
    EXPECT_EQ(key.CopyTo(ask2, false), CKR_OK);
    EXPECT_EQ(Value(ask2, CKA_LABEL), B("my key"));
    // The label's flags must arrive with its value; MakeKey gave it 2.
    CK_ULONG f = 0;
    ask2.GetFlags(CKA_LABEL, &f);
    EXPECT_EQ(f, 2u);
    // The internal path copies everything.
    CAttributeList ask3;
    ask3.SetAttribute(CKA_PRIVATE_EXPONENT, reinterpret_cast<const void*>(std::uintptr_t{ATTR_VALUE_UNAVAILABLE}), 64);
    EXPECT_EQ(key.CopyTo(ask3, true), CKR_OK);
    EXPECT_EQ(Value(ask3, CKA_PRIVATE_EXPONENT), B("SECRET"));
    EXPECT_FALSE(ask3.Contains(CKA_SENSITIVE));
}

TEST(AttributeChange, UpdateIsAllOrNothingForAnyLength)
{
    CAttributeList obj;
    std::uint32_t cls = CKO_DATA;
    obj.SetAttribute(CKA_CLASS, &cls, 4);
    obj.SetAttribute(CKA_LABEL, "old", 3);
    obj.SetAttribute(CKA_VALUE, "v", 1);
    obj.SetAttribute(0x80000003UL, &cls, 4);
    obj.SetFlags(CKA_CLASS, 6);
    Bytes before = Export(obj, true);

    CAttributeList change;
    // The label could be changed, and it comes before the entry that fails. An update that applied
    // entries one at a time would have stored "new" by then, so all entries must be checked first.
    change.SetAttribute(CKA_LABEL, "new", 3);
    change.SetAttribute(CKA_APPLICATION, "app", 3);  // not in the object
    EXPECT_EQ(obj.Update(change, false), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(Export(obj, true), before);

    CAttributeList readOnly;
    readOnly.SetAttribute(CKA_LABEL, "new", 3);
    // Flags 6 on the class do not let an outside caller change it.
    readOnly.SetULong(CKA_CLASS, CKO_SECRET_KEY);
    EXPECT_EQ(obj.Update(readOnly, false), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(Export(obj, true), before);
    EXPECT_EQ(obj.Update(readOnly, true), CKR_OK);  // internal changes pass
    EXPECT_TRUE(obj.IsULong(CKA_CLASS, CKO_SECRET_KEY));

    CAttributeList vendor;
    vendor.SetULong(0x80000003UL, 0xFFFF);
    // The vendor attribute exists in the object, so this refusal is about who asks, not about a
    // missing type.
    EXPECT_EQ(obj.Update(vendor, false), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_FALSE(obj.IsULong(0x80000003UL, 0xFFFF));

    // A value longer than 4096 bytes is applied like any other, and so is what follows.
    std::vector<std::uint8_t> big(5000, 0x42);
    CAttributeList large;
    large.SetAttribute(CKA_VALUE, big.data(), big.size());
    // Put after the long value on purpose: it shows that the update does not stop there.
    large.SetAttribute(CKA_LABEL, "after", 5);
    EXPECT_EQ(obj.Update(large, false), CKR_OK);
    EXPECT_EQ(Value(obj, CKA_VALUE), big);
    EXPECT_EQ(Value(obj, CKA_LABEL), B("after"));
}

TEST(AttributeCompare, MatchesComparesValuesOfAnyLength)
{
    std::vector<std::uint8_t> big(5000, 0x11);
    CAttributeList obj;
    CK_BBOOL yes = CK_TRUE;
    obj.SetAttribute(CKA_VALUE, big.data(), big.size());
    obj.SetAttribute(CKA_TOKEN, &yes, 1);
    obj.SetAttribute(CKA_LABEL, "", 0);
    obj.SetULong(CKA_CLASS, CKO_DATA);

    CAttributeList same, other, empty, label, wrongBool;
    same.SetAttribute(CKA_VALUE, big.data(), big.size());
    same.SetULong(CKA_CLASS, CKO_DATA);
    // The lists hold copies of their own, so obj and same keep 0x11 at the end. Only the last of
    // 5000 bytes differs in other, so a comparison that stopped early would call them equal.
    big[4999] = 0x12;
    other.SetAttribute(CKA_VALUE, big.data(), big.size());
    label.SetAttribute(CKA_LABEL, "", 0);
    wrongBool.SetBool(CKA_TOKEN, CK_FALSE);
    EXPECT_TRUE(obj.Matches(same));
    EXPECT_FALSE(obj.Matches(other));
    // A template without entries sets no condition and matches. The empty label below does set
    // one: the object must have a label, and it must be empty too.
    EXPECT_TRUE(obj.Matches(empty));
    EXPECT_TRUE(obj.Matches(label));
    EXPECT_FALSE(obj.Matches(wrongBool));
    EXPECT_TRUE(obj.HasValue(CKA_TOKEN, &yes, 1));
    // Passed in the host's size, which may be 8 bytes, and compared with the 4 bytes stored.
    CK_ULONG data = CKO_DATA;
    EXPECT_TRUE(obj.HasValue(CKA_CLASS, &data, sizeof(data)));
}

TEST(AttributeCheck, CompletenessAndTemplateChecks)
{
    const void* unavailable = reinterpret_cast<const void*>(std::uintptr_t{ATTR_VALUE_UNAVAILABLE});
    CAttributeList key;
    key.SetULong(CKA_CLASS, CKO_PRIVATE_KEY);
    key.SetBool(CKA_TOKEN, CK_FALSE);
    key.SetAttribute(CKA_MODULUS, unavailable, 0);
    key.SetAttribute(CKA_PRIME_1, "p", 1);
    key.SetAttribute(CKA_PRIME_2, "q", 1);
    key.SetAttribute(CKA_PUBLIC_EXPONENT, "e", 1);
    // The modulus may be missing because both primes are there and it is their product. This is no
    // plain query: it also removes the unavailable entry, as the next line shows.
    EXPECT_TRUE(key.IsComplete());
    EXPECT_FALSE(key.Contains(CKA_MODULUS));  // the unavailable entry is removed

    CAttributeList half;
    half.SetULong(CKA_CLASS, CKO_PRIVATE_KEY);
    half.SetBool(CKA_TOKEN, CK_FALSE);
    half.SetAttribute(CKA_PUBLIC_EXPONENT, "e", 1);
    half.SetAttribute(CKA_PRIME_1, "p", 1);
    half.SetAttribute(CKA_PRIME_2, unavailable, 0);
    // One prime is unavailable, so the modulus cannot be worked out from the two.
    EXPECT_FALSE(half.IsComplete());

    CAttributeList cert;
    cert.SetULong(CKA_CLASS, CKO_CERTIFICATE);
    cert.SetAttribute(CKA_ID, unavailable, 0);
    // Unlike the modulus above, an unavailable ID cannot be made up for by other entries.
    EXPECT_FALSE(cert.IsComplete());
    CAttributeList none;
    EXPECT_TRUE(none.IsComplete());

    CAttributeList create;
    // CKA_LOCAL tells whether the key was generated on the token, so the caller of a create may
    // not state it.
    create.SetBool(CKA_LOCAL, CK_TRUE);
    EXPECT_FALSE(create.IsCreateTemplateValid());
    CAttributeList gen;
    // The exponent 01 00 01 (65537) is an input of key generation and may be given. The modulus is
    // its result, so adding it makes the same template invalid.
    gen.SetAttribute(CKA_PUBLIC_EXPONENT, "\x01\x00\x01", 3);
    EXPECT_TRUE(gen.IsGenerateTemplateValid());
    gen.SetAttribute(CKA_MODULUS, "m", 1);
    EXPECT_FALSE(gen.IsGenerateTemplateValid());
    CAttributeList unwrap;
    unwrap.SetBool(CKA_EXTRACTABLE, CK_TRUE);
    EXPECT_FALSE(unwrap.IsUnwrapTemplateValid());

    // A copy may tighten protection but not loosen it: sensitive cannot become false, nor
    // extractable true. The value cannot be replaced either, while a new label is fine.
    CAttributeList obj;
    obj.SetULong(CKA_CLASS, CKO_SECRET_KEY);
    obj.SetBool(CKA_SENSITIVE, CK_TRUE);
    obj.SetBool(CKA_EXTRACTABLE, CK_FALSE);
    CAttributeList c1, c2, c3, c4;
    c1.SetBool(CKA_SENSITIVE, CK_FALSE);
    c2.SetBool(CKA_EXTRACTABLE, CK_TRUE);
    c3.SetAttribute(CKA_VALUE, "v", 1);
    c4.SetAttribute(CKA_LABEL, "copy", 4);
    EXPECT_FALSE(obj.IsCopyTemplateValid(c1));
    EXPECT_FALSE(obj.IsCopyTemplateValid(c2));
    EXPECT_FALSE(obj.IsCopyTemplateValid(c3));
    EXPECT_TRUE(obj.IsCopyTemplateValid(c4));
}

TEST(AttributeList, Enumeration)
{
    CAttributeList list;
    list.SetULong(CKA_CLASS, CKO_DATA);
    list.SetBool(CKA_TOKEN, CK_TRUE);
    list.SetAttribute(CKA_LABEL, "abc", 3);
    CK_ULONG cursor = ATTR_CURSOR_START, kind = 0, flags = 0, len;
    CK_ATTRIBUTE_TYPE type;
    std::uint8_t buf[8];
    std::vector<CK_ULONG> kinds;
    for (;;) {
        // len is the room on the way in and the value's length on the way out, so it must be reset
        // before each call. Otherwise the 1 byte of the bool would be the room for the label.
        len = sizeof(buf);
        // Any code other than CKR_OK ends the loop, so an error would show up as missing kinds in
        // the comparison below.
        if (list.NextEntry(&type, &flags, buf, &len, &kind, &cursor) != CKR_OK)
            break;
        kinds.push_back(kind);
    }
    EXPECT_EQ(kinds, (std::vector<CK_ULONG>{ATTR_KIND_ULONG, ATTR_KIND_BOOL, ATTR_KIND_BYTES}));
    // The call that ended the loop left the buffer alone, so it still holds the last value.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");
    cursor = 0xFFFFFFFF;
    len = 2;
    EXPECT_EQ(list.NextValue(&type, buf, &len, &cursor), CKR_BUFFER_TOO_SMALL);
    // The class needs 4 bytes and gets room for 2, but its type is reported all the same.
    EXPECT_EQ(type, CKA_CLASS);
    len = 0;
    // The cursor has moved on in spite of the error, so this call describes the token with its
    // length of 1. To retry a value, a caller has to keep the earlier cursor.
    EXPECT_EQ(list.NextValue(&type, nullptr, &len, &cursor), CKR_OK);
    EXPECT_EQ(len, 1u);
}

}  // namespace
