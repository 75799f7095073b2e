// The generic profile over the ISO 7816-4 driver and a scripted card: the
// commands that identification's follow-up (Initialize), a login and the
// handler's cache fill send, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/cards/CardISO.h"
#include "server/core/CardCache.h"
#include "server/profiles/Profile.h"
#include "tests/support/ScriptedReader.h"

using cardtest::ScriptedReader;
using cardtest::Step;

namespace {

const uint8_t* U(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

TEST(ScriptedCard, InitializeLoginAndCachedReads)
{
    ScriptedReader reader(std::vector<Step>{
        // Initialize: the serial number file 3F00/1000.
        {"A0 A4 08 00 02 10 00", "6F 0B 81 02 00 05 82 01 01 83 02 10 00 90 00"},
        {"A0 B0 00 00 05", "5A 03 03 12 3F 90 00"},
        // Login of PIN 1 with the base's block (the PIN as it is).
        {"A0 20 00 01 04 31 32 33 34", "90 00"},
        // A wrong PIN on the last try.
        {"A0 20 00 01 04 30 30 30 30", "63 C0"},
        // A file read once; the second read comes from the cache.
        {"A0 A4 08 00 04 50 15 44 01", "6F 0B 81 02 00 04 82 01 01 83 02 44 01 90 00"},
        {"A0 B0 00 00 04", "01 02 03 04 90 00"},
    });
    CCardISO card(&reader, 0, 0xA0);
    CCardCache cache;
    cache.SetValidity(1441);
    CProfile profile(&card);
    ASSERT_EQ(profile.SetCache(&cache), CKR_OK);
    ASSERT_EQ(profile.Initialize(), CKR_OK);
    EXPECT_EQ(reader.CommandsSeen(), 2u) << reader.Report();
    uint8_t field[16];
    ASSERT_EQ(profile.GetSerialNumberPadded(field, sizeof(field)), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 16), "123             ");

    EXPECT_EQ(profile.Login(1, U("1234"), 4, true), CKR_OK);
    EXPECT_EQ(profile.Login(1, U("0000"), 4, true), CKR_PIN_LOCKED);
    EXPECT_EQ(profile.GetPinTriesLeft(1), 0);

    const uint8_t path[] = {0x3F, 0x00, 0x50, 0x15, 0x44, 0x01};
    for (int i = 0; i < 2; ++i) {
        uint8_t b[64];
        uint32_t n = sizeof(b);
        ASSERT_EQ(profile.ReadFile(path, sizeof(path), 0, b, &n, 0, 0, nullptr, 0), CKR_OK);
        ASSERT_EQ(n, 4u);
        EXPECT_EQ(b[3], 4);
    }
    EXPECT_TRUE(reader.Done()) << reader.Report();
}

} // namespace
