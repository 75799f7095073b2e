// The card-data cache: keys, validity, the configuration's CacheValidity, and
// the binding of entries to the card that stored them.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Environment.h"
#include "server/core/CardCache.h"
#include "tests/support/TestSupport.h"

namespace {

// Checks the card-data cache through its public calls, with time supplied by the test instead of
// the system clock. Entries are stored under a card id, item bytes and a tag, then read back after
// a change of key, time, id or ATR; the returned length or the entry count shows which entry
// answered or survived. The fixture tests share one setup, while the configuration test builds a
// new cache for each file. This helper makes an id from the characters of the text, without a
// terminating zero.
CByteBuffer Id(const std::string& text)
{
    CByteBuffer b;
    b.Assign(text.data(), static_cast<std::uint32_t>(text.size()));
    return b;
}

// The two paths differ only in their last byte, so a lookup that ignored the end of the item would
// confuse them. The two ATRs below are paired in the same way.
const std::uint8_t kPath[] = {0x3F, 0x00, 0x50, 0x15};
const std::uint8_t kOther[] = {0x3F, 0x00, 0x50, 0x16};
const std::uint8_t kValue[] = {1, 2, 3, 4, 5};
const std::uint8_t kAtrA[] = {0x3B, 0x02, 0x14, 0x50};
const std::uint8_t kAtrB[] = {0x3B, 0x02, 0x14, 0x51};

class CacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set explicitly, so the fixture tests do not depend on a validity taken from a
        // configuration file.
        cache.SetValidity(1440);
        // The lambda reads the member at each call, so a test moves time forward just by adding
        // seconds to it.
        cache.SetClock([this] { return now; });
    }

    CK_RV Read(const CByteBuffer& id, const std::uint8_t* item, std::uint32_t tag, std::vector<std::uint8_t>& out)
    {
        // Room for 64 bytes is more than any value stored here, so a failed read through this
        // helper is never due to a short buffer.
        out.assign(64, 0);
        auto n = static_cast<std::uint32_t>(out.size());
        CK_RV rv = cache.Get(id, item, item ? 4 : 0, tag, out.data(), &n);
        // The call turned n from capacity into length; after a failure the vector is emptied, so
        // no filler bytes pass for data.
        out.resize(rv == CKR_OK ? n : 0);
        return rv;
    }

    // Declared before the cache and therefore destroyed after it, which keeps the clock's source
    // alive as long as the cache.
    std::int64_t now = 1'700'000'000;
    CCardCache cache;
};

TEST_F(CacheTest, StoresReplacesAndKeepsKeysApart)
{
    CByteBuffer card = Id("1234");
    std::vector<std::uint8_t> out;
    EXPECT_EQ(Read(card, kPath, 0, out), CKR_GENERAL_ERROR);
    ASSERT_EQ(cache.Put(card, kPath, 4, 0, kValue, 5), CKR_OK);
    // Three bytes instead of five, so the length tells which of the two entries a read returned.
    ASSERT_EQ(cache.Put(card, kPath, 4, 100, kValue, 3), CKR_OK);
    ASSERT_EQ(Read(card, kPath, 0, out), CKR_OK);
    EXPECT_EQ(out, std::vector<std::uint8_t>(kValue, kValue + 5));
    // Two entries that differ only in the tag.
    ASSERT_EQ(Read(card, kPath, 100, out), CKR_OK);
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(Read(card, kOther, 0, out), CKR_GENERAL_ERROR);
    EXPECT_EQ(Read(Id("1235"), kPath, 0, out), CKR_GENERAL_ERROR);
    // A key without item bytes equals nothing, and is not stored.
    EXPECT_EQ(Read(card, nullptr, 0, out), CKR_GENERAL_ERROR);
    EXPECT_EQ(cache.Put(card, nullptr, 0, 0, kValue, 5), CKR_GENERAL_ERROR);
    // A second Put with the key replaces the value.
    ASSERT_EQ(cache.Put(card, kPath, 4, 0, kValue + 1, 2), CKR_OK);
    ASSERT_EQ(Read(card, kPath, 0, out), CKR_OK);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{2, 3}));
    // What remains is the replaced entry and the one with tag 100; the refused Put and the misses
    // added nothing.
    EXPECT_EQ(cache.Count(), 2u);
    EXPECT_EQ(cache.Remove(card, kPath, 4, 0), CKR_OK);
    // Removing an absent entry also succeeds, so the result does not tell whether anything was
    // there.
    EXPECT_EQ(cache.Remove(card, kPath, 4, 0), CKR_OK);
    EXPECT_EQ(Read(card, kPath, 0, out), CKR_GENERAL_ERROR);
    EXPECT_EQ(cache.Count(), 1u);
}

TEST_F(CacheTest, ShortBufferLearnsTheLengthAndKeepsTheEntry)
{
    CByteBuffer card = Id("1234");
    ASSERT_EQ(cache.Put(card, kPath, 4, 0, kValue, 5), CKR_OK);
    std::uint32_t n = 0;
    // Asking for the length with a null buffer reports CKR_BUFFER_TOO_SMALL, not success, yet
    // still fills in n.
    EXPECT_EQ(cache.Get(card, kPath, 4, 0, nullptr, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 5u);
    std::uint8_t four[4] = {};
    // Needed because the previous call overwrote n with 5, which would overstate this four-byte
    // buffer.
    n = 4;
    EXPECT_EQ(cache.Get(card, kPath, 4, 0, four, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 5u);
    std::uint8_t five[5] = {};
    // Here n is still 5 from the failed call, which is exactly this buffer's size.
    EXPECT_EQ(cache.Get(card, kPath, 4, 0, five, &n), CKR_OK);
    EXPECT_EQ(five[4], 5);
}

TEST_F(CacheTest, Validity)
{
    CByteBuffer card = Id("1234");
    std::vector<std::uint8_t> out;
    // Off: nothing is kept.
    cache.SetValidity(0);
    EXPECT_EQ(cache.Put(card, kPath, 4, 0, kValue, 5), CKR_GENERAL_ERROR);
    EXPECT_EQ(Read(card, kPath, 0, out), CKR_GENERAL_ERROR);
    EXPECT_EQ(cache.Count(), 0u);
    // One minute: fresh for 60 s, then removed by the lookup that finds it stale.
    cache.SetValidity(1);
    ASSERT_EQ(cache.Put(card, kPath, 4, 0, kValue, 5), CKR_OK);
    // An age equal to the limit is still fresh; the entry goes stale at 61 seconds.
    now += 60;
    EXPECT_EQ(Read(card, kPath, 0, out), CKR_OK);
    now += 1;
    // Age alone removes nothing: the stale entry is counted until a lookup meets it.
    EXPECT_EQ(cache.Count(), 1u);
    EXPECT_EQ(Read(card, kPath, 0, out), CKR_GENERAL_ERROR);
    EXPECT_EQ(cache.Count(), 0u);
    // Above a day: never stale.
    cache.SetValidity(1441);
    ASSERT_EQ(cache.Put(card, kPath, 4, 0, kValue, 5), CKR_OK);
    now += 10 * 86400;
    EXPECT_EQ(Read(card, kPath, 0, out), CKR_OK);
    // A day exactly: stale after it.
    cache.SetValidity(1440);
    // Validity is applied at lookup and not fixed when the entry is stored: the entry just read at
    // an age of 864000 s is now over the limit of 1440 * 60 = 86400 s.
    EXPECT_EQ(Read(card, kPath, 0, out), CKR_GENERAL_ERROR);
}

TEST_F(CacheTest, CardIdsAndRemovals)
{
    CByteBuffer oldId = Id("0000"), newId = Id("4711"), empty;
    std::vector<std::uint8_t> out;
    ASSERT_EQ(cache.Put(oldId, kPath, 4, 0, kValue, 5), CKR_OK);
    // Four bytes here against five under the old id, so the length read after the id change proves
    // whose value moved.
    ASSERT_EQ(cache.Put(empty, kPath, 4, 0, kValue, 4), CKR_OK);
    ASSERT_EQ(cache.Put(empty, kOther, 4, 0, kValue, 3), CKR_OK);
    EXPECT_EQ(cache.ChangeCardId(oldId, newId), CKR_OK);
    EXPECT_EQ(Read(oldId, kPath, 0, out), CKR_GENERAL_ERROR);
    ASSERT_EQ(Read(newId, kPath, 0, out), CKR_OK);
    EXPECT_EQ(out.size(), 5u);
    // Removal of the empty id keeps the identified card's entries.
    EXPECT_EQ(cache.RemoveCardBytes(nullptr, 0), CKR_OK);
    // Null with length zero named the empty id, not every card, so the entry moved to the new id
    // remains.
    EXPECT_EQ(cache.Count(), 1u);
    EXPECT_EQ(Read(newId, kPath, 0, out), CKR_OK);
    EXPECT_EQ(cache.RemoveCard(newId), CKR_OK);
    EXPECT_EQ(cache.Count(), 0u);
    ASSERT_EQ(cache.Put(newId, kPath, 4, 0, kValue, 5), CKR_OK);
    ASSERT_EQ(cache.Put(empty, kPath, 4, 0, kValue, 5), CKR_OK);
    // Raw bytes match an id stored from a byte buffer by content; the entry under the empty id is
    // the one left.
    EXPECT_EQ(cache.RemoveCardBytes(reinterpret_cast<const std::uint8_t*>("4711"), 4), CKR_OK);
    EXPECT_EQ(cache.Count(), 1u);
    EXPECT_EQ(cache.Clear(), CKR_OK);
    EXPECT_EQ(cache.Count(), 0u);
}

TEST_F(CacheTest, EntriesBelongToTheCardThatStoredThem)
{
    // Two cards that report the same serial number but have different ATRs
    // share nothing; reads made with a PIN leave with the card.
    CByteBuffer serial = Id("1234");
    std::vector<std::uint8_t> out;
    cache.SetCardAtr(kAtrA, sizeof(kAtrA));
    ASSERT_EQ(cache.Put(serial, kPath, 4, 0, kValue, 5), CKR_OK);
    // The last argument marks the value as read with a PIN, which RemovePinReads later uses to
    // pick it out.
    ASSERT_EQ(cache.Put(serial, kOther, 4, 0, kValue, 2, true), CKR_OK);
    cache.SetCardAtr(kAtrB, sizeof(kAtrB));
    EXPECT_EQ(Read(serial, kPath, 0, out), CKR_GENERAL_ERROR);
    EXPECT_EQ(Read(serial, kOther, 0, out), CKR_GENERAL_ERROR);
    // Succeeds without touching the first card's entries: they are still found under the old
    // serial once its ATR is set again.
    EXPECT_EQ(cache.ChangeCardId(serial, Id("9999")), CKR_OK);
    cache.SetCardAtr(kAtrA, sizeof(kAtrA));
    // Changing the ATR only hid the entries, it did not delete them.
    EXPECT_EQ(Read(serial, kPath, 0, out), CKR_OK);
    EXPECT_EQ(Read(serial, kOther, 0, out), CKR_OK);
    EXPECT_EQ(cache.RemovePinReads(), CKR_OK);
    EXPECT_EQ(Read(serial, kOther, 0, out), CKR_GENERAL_ERROR);
    EXPECT_EQ(Read(serial, kPath, 0, out), CKR_OK);
}

TEST(CacheConfiguration, ValidityComesFromTheConfigurationFile)
{
    struct Case {
        const char* text; // null: no file
        int validity;
    };
    // A missing key, a value that is no number and a key in another section all fall back to 1440,
    // while 0 and 2000 are taken as written.
    const Case cases[] = {
        {nullptr, 1440},
        {"[Smart Card Server]\r\nPoll=300\r\n", 1440},
        {"[Smart Card Server]\r\nCacheValidity=0\r\n", 0},
        {"[Smart Card Server]\r\nCacheValidity=1\r\n", 1},
        {"[Smart Card Server]\r\nCacheValidity=2000\r\n", 2000},
        {"[Smart Card Server]\r\nCacheValidity=soon\r\n", 1440},
        {"[Other]\r\nCacheValidity=5\r\n", 1440},
    };
    const std::string dir = suite::test::ScratchDir("cache-config");
    int n = 0;
    for (const Case& c : cases) {
        // A new name for each case, so the case without a file does not find one written by
        // another case.
        std::string path = dir + "/velquist" + std::to_string(n++) + ".ini";
        if (c.text)
            std::ofstream(path, std::ios::binary) << c.text;
        platform::SetEnvironment("VELQUISTONDRELCONFIG", path.c_str());
        // Made after the variable is set and new for each case, so no validity carries over from
        // the case before.
        CCardCache cache;
        EXPECT_EQ(cache.Validity(), c.validity) << (c.text ? c.text : "(no file)");
    }
    platform::SetEnvironment("VELQUISTONDRELCONFIG", nullptr);
}

} // namespace
