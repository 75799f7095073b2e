// The wiping buffer types: SecureResize's no-throw sizing (the card drivers
// answer CKR_HOST_MEMORY on false), SecureArray's zeroed start, SecureFill's value.
#include "platform/SecureMemory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace {

TEST(SecureMemory, ResizeGivesZeroedBytesAndNeverANullBlock)
{
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{256}, std::size_t{4200}}) {
        // Starting from three nonzero bytes shows at size 1 that a kept byte is cleared, and at
        // 256 and 4200 that growth adds zeros.
        SecureBytes bytes{0xAA, 0xBB, 0xCC};
        ASSERT_TRUE(platform::SecureResize(bytes, size)) << size;
        EXPECT_EQ(bytes.size(), size);
        // This holds for size 0 too, where an ordinary empty vector may give a null pointer.
        EXPECT_NE(bytes.data(), nullptr) << size;
        for (std::uint8_t b : bytes)
            ASSERT_EQ(b, 0) << size;
    }
}

TEST(SecureMemory, ResizeBeyondMemoryAnswersFalseAndKeepsTheBufferUsable)
{
    SecureBytes bytes(8, 0x11);
    // No allocation can meet this size; an exception instead of false would fail the test.
    EXPECT_FALSE(platform::SecureResize(bytes, std::numeric_limits<std::size_t>::max()));
    EXPECT_TRUE(platform::SecureResize(bytes, 16));
    EXPECT_EQ(bytes.size(), 16u);
}

TEST(SecureMemory, ArrayStartsZeroedAndIsNotCopyable)
{
    SecureArray<64> block;
    EXPECT_EQ(block.size(), 64u);
    for (std::uint8_t b : block)
        ASSERT_EQ(b, 0);
    // Checked at compile time: the array holds its 64 bytes and no further member.
    static_assert(sizeof(SecureArray<64>) == 64);
    static_assert(!std::is_copy_constructible_v<SecureArray<64>>);
    static_assert(!std::is_copy_assignable_v<SecureArray<64>>);
}

TEST(SecureMemory, FillWritesTheGivenValueAndAcceptsEmptyRanges)
{
    std::uint8_t bytes[5] = {1, 2, 3, 4, 5};
    // Only indexes 1 to 3 may change; the neighbours at 0 and 4 show a fill that starts or ends
    // one off.
    platform::SecureFill(bytes + 1, 3, 0x5A);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 0x5A);
    EXPECT_EQ(bytes[3], 0x5A);
    EXPECT_EQ(bytes[4], 5);
    // A null pointer must be ignored even with a nonzero length.
    platform::SecureFill(nullptr, 10);
    platform::SecureFill(bytes, 0);
    EXPECT_EQ(bytes[0], 1);

    std::vector<std::uint8_t> plain{7, 8, 9};
    // Without a value the fill writes zeros.
    platform::SecureFill(plain);
    EXPECT_EQ(plain, (std::vector<std::uint8_t>{0, 0, 0}));
    SecureBytes secure{7, 8};
    platform::SecureFill(secure);
    EXPECT_EQ(secure[0], 0);
    EXPECT_EQ(secure[1], 0);
}

} // namespace
