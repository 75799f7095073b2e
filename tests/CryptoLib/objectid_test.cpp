// OID table: the built-in rows, lookups in both directions, rows added at start-up.
#include "CryptoLib/objectid.h"

#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

// Checks that a row found by id, by dotted text or by encoded bytes is one and the same row,
// comparing pointers rather than contents. The first test walks the built-in id range, the second
// tries unknown keys and near misses, and the last adds rows. An added row is not taken out again,
// so the row count is compared with one taken just before.
TEST(ObjectIdTable, EveryBuiltInRowResolvesByIdTextAndEncoding)
{
    std::set<std::string> texts;
    for (std::uint32_t id = OID_FIRST_BUILTIN; id <= OID_LAST_BUILTIN; ++id) {
        const ObjectIdEntry* row = oidById(id);
        ASSERT_EQ(row->id, id);
        ASSERT_GT(row->length, 0u);
        // The insert fails on a repeated text, so this proves that no two built-in rows share one.
        EXPECT_TRUE(texts.insert(row->text).second) << row->text;
        EXPECT_EQ(oidByText(row->text), row);
        EXPECT_EQ(oidByEncoding(row->encoding, row->length), row);
        char text[64];
        ASSERT_GT(derOidToText(row->encoding, row->length, text, sizeof(text)), 0);
        EXPECT_STREQ(text, row->text);
    }
    EXPECT_EQ(std::strcmp(oidById(OID_rsaEncryption)->name, "rsaEncryption"), 0);
    EXPECT_EQ(oidById(OID_dsa)->valueTemplate, oidTemplateDsaParameters);
    EXPECT_EQ(oidById(OID_commonName)->valueTemplate, oidTemplateDirectoryString);
}

TEST(ObjectIdTable, LookupEdges)
{
    // An unknown id gives a placeholder row with id 0 instead of a null pointer, unlike the text
    // and encoding lookups below.
    for (std::uint32_t id : {0u, 100u, 216u, 999u}) {
        EXPECT_EQ(oidById(id)->id, 0u);
        EXPECT_STREQ(oidById(id)->name, "?");
        EXPECT_STREQ(oidById(id)->text, "");
    }
    const std::uint8_t cn[] = {0x55, 0x04, 0x03};
    ASSERT_NE(oidByEncoding(cn, 3), nullptr);
    EXPECT_EQ(oidByEncoding(cn, 3)->id, static_cast<std::uint32_t>(OID_commonName));
    EXPECT_EQ(oidByEncoding(cn, 2), nullptr);
    // A key longer than any stored encoding never over-reads and never matches.
    std::uint8_t longKey[32];
    std::memset(longKey, 0x2A, sizeof(longKey));
    EXPECT_EQ(oidByEncoding(longKey, sizeof(longKey)), nullptr);
    const ObjectIdEntry* shorter = oidByText("2.5.8.1");
    const ObjectIdEntry* longer = oidByText("2.5.8.1.1");
    ASSERT_NE(shorter, nullptr);
    ASSERT_NE(longer, nullptr);
    EXPECT_EQ(shorter->id, static_cast<std::uint32_t>(OID_encryptionAlgorithm));
    EXPECT_EQ(longer->id, static_cast<std::uint32_t>(OID_rsa));
    EXPECT_LT(shorter, longer);  // sorted by encoding: the shorter one first
    EXPECT_EQ(oidByText("1.2.3.4"), nullptr);
    EXPECT_EQ(oidByText("not an oid"), nullptr);
    const std::uint8_t rsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
    const ObjectIdEntry* row = oidById(OID_rsaEncryption);
    EXPECT_EQ(std::memcmp(row->encoding, rsa, sizeof(rsa)), 0);
    EXPECT_EQ(row->length, sizeof(rsa));
}

TEST(ObjectIdTable, AddedRowsKeepTheOrderAndTheBuiltIns)
{
    std::size_t before = oidRowCount();
    ObjectIdEntry bad[] = {{7, "noText", "", nullptr, 0, {}}};
    EXPECT_EQ(oidAddRows(bad, 1), -1);
    // The text ending in .9 stands before the one ending in .8, and a batch in descending order is
    // refused as a whole.
    ObjectIdEntry unordered[] = {{8, "b", "1.2.752.36.2.2.9", nullptr, 0, {}},
                                 {9, "a", "1.2.752.36.2.2.8", nullptr, 0, {}}};
    EXPECT_EQ(oidAddRows(unordered, 2), -1);
    ObjectIdEntry duplicate[] = {{10, "again", "2.5.4.3", nullptr, 0, {}}};
    EXPECT_EQ(oidAddRows(duplicate, 1), -1);
    EXPECT_EQ(oidRowCount(), before);

    // The encoding is passed empty with length 0; the table works it out from the text. Arc 752 is
    // 5 * 128 + 112, which gives the bytes 0x85 0x70 expected below.
    ObjectIdEntry secret[] = {{75236223, "cmSecretKey", "1.2.752.36.2.2.3", oidTemplateOctetString, 0, {}}};
    ASSERT_EQ(oidAddRows(secret, 1), 0);
    EXPECT_EQ(oidRowCount(), before + 1);
    const ObjectIdEntry* row = oidById(75236223);
    ASSERT_EQ(row->id, 75236223u);
    const std::uint8_t enc[] = {0x2A, 0x85, 0x70, 0x24, 0x02, 0x02, 0x03};
    EXPECT_EQ(row->length, sizeof(enc));
    EXPECT_EQ(std::memcmp(row->encoding, enc, sizeof(enc)), 0);
    EXPECT_EQ(oidByEncoding(enc, sizeof(enc)), row);
    // Adding a row must not leave the id and text lookups disagreeing about the built-in rows.
    for (std::uint32_t id = OID_FIRST_BUILTIN; id <= OID_LAST_BUILTIN; ++id)
        EXPECT_EQ(oidByText(oidById(id)->text), oidById(id));
}

}  // namespace
