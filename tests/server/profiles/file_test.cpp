// File access through the card-data cache: whole-file images built from the
// card's reads, object-mode entries, TLV copy-out, the serial-number pseudo
// path, PIN reads, and the images a write makes stale.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeCard.h"
#include "server/core/CardCache.h"
#include "server/profiles/Profile.h"

using namespace profiletest;
using cardtest::ScriptedReader;

namespace {

const uint8_t kFile[] = {0x3F, 0x00, 0x44, 0x01};

// A profile whose PIN 1 is eight BCD digits.
class BcdProfile : public CProfile {
public:
    explicit BcdProfile(CCard* card) : CProfile(card) {}
    CK_RV GetPinInfo(uint8_t, PinInfo* info) override
    {
        *info = {4, 8, 8, pin_flags::kBcd | pin_flags::kNeedsPadding, 0xFF};
        return CKR_OK;
    }
};

std::vector<uint8_t> Counting(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i);
    return v;
}

struct Files : ::testing::Test {
    ScriptedReader reader;
    FakeCard card{&reader};
    CCardCache cache;
    BcdProfile profile{&card};

    void SetUp() override
    {
        cache.SetValidity(1441);
        card.SetFile("3F001000", Bytes("5A 03 03 12 3F"));
        card.SetFile("3F004401", Counting(300));
        profile.SetCache(&cache);
        ASSERT_EQ(profile.Initialize(), CKR_OK);
        card.log.clear();
    }

    CK_RV Read(uint32_t offset, uint32_t room, std::vector<uint8_t>& out, uint32_t count = 0,
               const char* pin = nullptr)
    {
        out.assign(room, 0xEE);
        uint32_t n = room;
        CK_RV rv = profile.ReadFile(kFile, sizeof(kFile), offset, out.data(), &n, count, 1, U(pin),
                                    pin ? static_cast<uint32_t>(std::strlen(pin)) : 0);
        out.resize(rv == CKR_OK ? n : 0);
        return rv;
    }
};

TEST_F(Files, ReadsInFrontOfTheOffsetFirstThenServesFromTheCache)
{
    std::vector<uint8_t> out;
    ASSERT_EQ(Read(100, 50, out), CKR_OK);
    const std::vector<std::string> expected = {"read 3F004401 @0 n100 c0", "read 3F004401 @100 n50 c0"};
    EXPECT_EQ(card.log, expected);
    ASSERT_EQ(out.size(), 50u);
    EXPECT_EQ(out[0], 100);

    // Inside the image: no card command.
    card.log.clear();
    ASSERT_EQ(Read(50, 200, out), CKR_OK);
    EXPECT_TRUE(card.log.empty());
    ASSERT_EQ(out.size(), 100u); // up to the image's end
    EXPECT_EQ(out[0], 50);
    EXPECT_EQ(out[99], 149);

    // Behind the image: the gap, then from the offset, and the longer image is kept.
    ASSERT_EQ(Read(200, 10, out), CKR_OK);
    const std::vector<std::string> more = {"read 3F004401 @150 n50 c0", "read 3F004401 @200 n10 c0"};
    EXPECT_EQ(card.log, more);
    EXPECT_EQ(out[0], 200);
    card.log.clear();
    ASSERT_EQ(Read(0, 4096, out), CKR_OK);
    EXPECT_TRUE(card.log.empty());
    EXPECT_EQ(out.size(), 210u);
}

TEST_F(Files, OffsetsAtAndBeyondTheEnd)
{
    std::vector<uint8_t> out;
    // The file ends at 300: an offset there answers nothing.
    ASSERT_EQ(Read(300, 16, out), CKR_OK);
    EXPECT_TRUE(out.empty());
    // The file is shorter than the offset: the bytes in front are missing.
    card.log.clear();
    EXPECT_EQ(Read(400, 16, out), CKR_DEVICE_ERROR);
    // Offsets from card data beyond the file buffer are refused before the card.
    card.log.clear();
    EXPECT_EQ(Read(0x4000, 16, out), CKR_DEVICE_ERROR);
    EXPECT_EQ(Read(0x7FFF, 16, out), CKR_DEVICE_ERROR);
    EXPECT_TRUE(card.log.empty());
    // A read failure is the result, and nothing is cached.
    card.readResult = CKR_TOKEN_NOT_PRESENT;
    EXPECT_EQ(profile.ReadFileById(0x5000, 0, out.data(), nullptr, 0, 0, nullptr, 0), CKR_ARGUMENTS_BAD);
    uint8_t b[8];
    uint32_t n = sizeof(b);
    EXPECT_EQ(profile.ReadFileById(0x5000, 0, b, &n, 0, 0, nullptr, 0), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(card.log.back(), "read 5000 @0 n8 c0");
}

TEST_F(Files, ObjectCountCopiesWholeObjects)
{
    // Two certificates one after the other; the second starts at 264.
    std::vector<uint8_t> file = {0x30, 0x82, 0x01, 0x04};
    file.resize(264, 0x11);
    std::vector<uint8_t> second = {0x30, 0x81, 0x80};
    second.resize(131, 0x22);
    file.insert(file.end(), second.begin(), second.end());
    file.push_back(0x00);
    file.push_back(0x00);
    card.SetFile("3F004401", file);

    std::vector<uint8_t> out;
    ASSERT_EQ(Read(0, 4096, out, 1), CKR_OK);
    EXPECT_EQ(out.size(), 264u);
    ASSERT_EQ(Read(264, 4096, out, 1), CKR_OK);
    EXPECT_EQ(out.size(), 131u);
    // Up to n objects, stopping at a zero-length one.
    ASSERT_EQ(Read(0, 4096, out, 5), CKR_OK);
    EXPECT_EQ(out.size(), 395u);
    // A short caller buffer cuts the copy.
    ASSERT_EQ(Read(0, 100, out, 1), CKR_OK);
    EXPECT_EQ(out.size(), 100u);

    // An object whose length runs past the file is cut at the file's end.
    card.SetFile("3F004402", Bytes("30 10 01 02 03"));
    const uint8_t other[] = {0x3F, 0x00, 0x44, 0x02};
    uint8_t b[64];
    uint32_t n = sizeof(b);
    ASSERT_EQ(profile.ReadFile(other, 4, 0, b, &n, 1, 0, nullptr, 0), CKR_OK);
    EXPECT_EQ(n, 5u);
}

TEST_F(Files, ObjectModeEntriesAndWritesThatMakeThemStale)
{
    std::vector<uint8_t> out;
    ASSERT_EQ(Read(0x8003, 64, out, 1), CKR_OK);
    EXPECT_EQ(card.log.back(), "read 3F004401 @32771 n64 c1");
    ASSERT_EQ(Read(0, 16, out), CKR_OK);
    card.log.clear();
    ASSERT_EQ(Read(0x8003, 64, out, 1), CKR_OK);
    ASSERT_EQ(Read(0, 16, out), CKR_OK);
    EXPECT_TRUE(card.log.empty());

    // The driver reads objects without the PIN (which is still checked for its format).
    ASSERT_EQ(Read(0x8010, 64, out, 1, "1234"), CKR_OK);
    EXPECT_EQ(card.log.back(), "read 3F004401 @32784 n64 c1");
    EXPECT_EQ(Read(0x8011, 64, out, 1, "12a4"), CKR_PIN_INVALID);

    // A write drops both the whole-file image and the object-mode entries.
    const uint8_t data[] = {0xAB, 0xCD};
    ASSERT_EQ(profile.WriteFile(kFile, 4, 3, data, 2, 1, nullptr, 0), CKR_OK);
    EXPECT_EQ(card.log.back(), "write 3F004401 @3 ABCD");
    card.log.clear();
    ASSERT_EQ(Read(0x8003, 64, out, 1), CKR_OK);
    EXPECT_EQ(out[0], 0xAB);
    ASSERT_EQ(Read(0, 16, out), CKR_OK);
    EXPECT_EQ(out[3], 0xAB);
    ASSERT_EQ(Read(0x8010, 64, out, 1), CKR_OK);
    EXPECT_EQ(card.Count("read"), 3u);

    // A failed write keeps what is cached; an empty write does nothing at all.
    card.log.clear();
    card.writeResult = CKR_DEVICE_ERROR;
    EXPECT_EQ(profile.WriteFile(kFile, 4, 0, data, 2, 1, nullptr, 0), CKR_DEVICE_ERROR);
    card.writeResult = CKR_OK;
    EXPECT_EQ(profile.WriteFile(kFile, 4, 0, data, 0, 1, nullptr, 0), CKR_OK);
    ASSERT_EQ(Read(0, 16, out), CKR_OK);
    EXPECT_EQ(card.log.size(), 1u);
}

TEST_F(Files, AShortObjectModeReadLeavesTheWholeObjectCached)
{
    std::vector<uint8_t> out;
    ASSERT_EQ(Read(0x8000, 64, out, 1), CKR_OK);
    ASSERT_EQ(out.size(), 64u);
    // A caller with less room gets the object's first bytes from the cache...
    card.log.clear();
    ASSERT_EQ(Read(0x8000, 16, out, 1), CKR_OK);
    ASSERT_EQ(out.size(), 16u);
    EXPECT_EQ(out[15], 15);
    EXPECT_TRUE(card.log.empty());
    // ...and the next one with room for all of it still finds all of it.
    ASSERT_EQ(Read(0x8000, 64, out, 1), CKR_OK);
    EXPECT_EQ(out.size(), 64u);
    EXPECT_TRUE(card.log.empty());
}

TEST_F(Files, PinReadsCarryTheFormattedPinAndLeaveWithTheCard)
{
    std::vector<uint8_t> out;
    ASSERT_EQ(Read(0, 16, out, 0, "1234"), CKR_OK);
    EXPECT_EQ(card.log.back(), "read 3F004401 @0 n16 c0 pin 01 1234FFFFFFFFFFFF");
    // A PIN that does not format reaches no card.
    card.log.clear();
    EXPECT_EQ(Read(0, 16, out, 0, "12a4"), CKR_PIN_INVALID);
    EXPECT_TRUE(card.log.empty());
    // Served from the cache while the card is in...
    ASSERT_EQ(Read(0, 16, out, 0, "1234"), CKR_OK);
    EXPECT_TRUE(card.log.empty());
    // ...and read again once it has left.
    cache.RemovePinReads();
    ASSERT_EQ(Read(0, 16, out), CKR_OK);
    EXPECT_EQ(card.Count("read"), 1u);
}

TEST_F(Files, AnImageHoldingPinReadBytesKeepsItsMarkWhenItGrows)
{
    std::vector<uint8_t> out;
    // The first bytes come with the PIN; a read without it makes the image longer.
    ASSERT_EQ(Read(0, 16, out, 0, "1234"), CKR_OK);
    ASSERT_EQ(Read(16, 16, out), CKR_OK);
    EXPECT_EQ(card.log.back(), "read 3F004401 @16 n16 c0");
    // Once the card has left, none of those bytes is served from the cache.
    cache.RemovePinReads();
    card.log.clear();
    ASSERT_EQ(Read(0, 16, out), CKR_OK);
    EXPECT_EQ(card.Count("read"), 1u);

    // The card is identified again while it stays in: the next profile finds
    // the image an earlier one read with the PIN, and makes it longer.
    ASSERT_EQ(Read(32, 16, out, 0, "1234"), CKR_OK);
    BcdProfile next(&card);
    next.SetCache(&cache);
    ASSERT_EQ(next.Initialize(), CKR_OK);
    uint8_t b[16];
    uint32_t n = sizeof(b);
    ASSERT_EQ(next.ReadFile(kFile, sizeof(kFile), 48, b, &n, 0, 1, nullptr, 0), CKR_OK);
    cache.RemovePinReads();
    card.log.clear();
    n = sizeof(b);
    ASSERT_EQ(next.ReadFile(kFile, sizeof(kFile), 0, b, &n, 0, 1, nullptr, 0), CKR_OK);
    EXPECT_EQ(card.Count("read"), 1u);
}

TEST_F(Files, AnotherCardWithTheSameSerialNumberIsNotServedThisCardsFiles)
{
    const uint8_t first[] = {0x3B, 0x01};
    const uint8_t second[] = {0x3B, 0x02};
    std::vector<uint8_t> out;
    cache.SetCardAtr(first, sizeof(first));
    ASSERT_EQ(Read(0, 16, out, 0, "1234"), CKR_OK);
    ASSERT_EQ(Read(0, 16, out, 0, "1234"), CKR_OK);
    EXPECT_EQ(card.Count("read"), 1u);
    cache.SetCardAtr(second, sizeof(second));
    ASSERT_EQ(Read(0, 16, out, 0, "1234"), CKR_OK);
    EXPECT_EQ(card.Count("read"), 2u);
}

TEST_F(Files, SerialNumberPseudoPath)
{
    uint8_t path[3] = {0xFF, 0xFF, 0xFF};
    uint8_t b[32];
    uint32_t n = sizeof(b);
    ASSERT_EQ(profile.ReadFile(path, 3, 0, b, &n, 0, 0, nullptr, 0), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), n), "123");
    EXPECT_TRUE(card.log.empty());

    // Writing it sets the serial number, with the PIN formatted once.
    uint32_t pathLen = 3, offset = 0;
    ASSERT_EQ(profile.WriteDataObject(path, &pathLen, 16, &offset, U("4567"), 4, 1, U("1234"), 4), CKR_OK);
    ASSERT_EQ(card.log.size(), 1u);
    EXPECT_EQ(card.log[0], "write 3F001000 @0 5A03044567 pin 01 1234FFFFFFFFFFFF");
    n = sizeof(b);
    ASSERT_EQ(profile.ReadFile(path, 3, 0, b, &n, 0, 0, nullptr, 0), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), n), "4567");
    EXPECT_EQ(pathLen, 3u);
}

TEST_F(Files, WithoutCacheOrWithTheCacheOff)
{
    ScriptedReader r2;
    FakeCard c2(&r2);
    c2.SetFile("4401", Counting(10));
    CProfile bare(&c2);
    uint8_t b[16];
    for (int i = 0; i < 2; ++i) {
        uint32_t n = sizeof(b);
        ASSERT_EQ(bare.ReadFileById(0x4401, 0, b, &n, 0, 0, nullptr, 0), CKR_OK);
        EXPECT_EQ(n, 10u);
    }
    CCardCache off;
    off.SetValidity(0);
    bare.SetCache(&off);
    uint32_t n = sizeof(b);
    ASSERT_EQ(bare.ReadFileById(0x4401, 0, b, &n, 0, 0, nullptr, 0), CKR_OK);
    EXPECT_EQ(c2.Count("read 4401"), 3u);
}

} // namespace
