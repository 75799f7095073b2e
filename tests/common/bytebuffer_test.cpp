#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "common/ByteBuffer.h"

// A test allocator: blocks the buffer frees are inspected before they go back
// to the heap, and the next nothrow allocation can be made to fail.
namespace {
struct Watch {
    std::atomic<bool> active{false};
    const void* block = nullptr;
    bool freed = false;
    bool heldSecret = false;
    unsigned char secret = 0;
};
Watch g_watch;
std::atomic<int> g_failNextNothrow{0};

void Inspect(void* p, std::size_t size)
{
    if (!g_watch.active.load() || p != g_watch.block)
        return;
    g_watch.freed = true;
    const auto* bytes = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < size; ++i)
        if (bytes[i] == g_watch.secret)
            g_watch.heldSecret = true;
}

// Starts watching the buffer's current block for `secret`.
void WatchBlock(const CByteBuffer& b, unsigned char secret)
{
    g_watch.block = b.Data();
    g_watch.freed = false;
    g_watch.heldSecret = false;
    g_watch.secret = secret;
    g_watch.active = true;
}
} // namespace

// Each block carries its size in a header in front of it, so the inspection
// works whichever form of operator delete frees it.
namespace {
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* Allocate(std::size_t size)
{
    auto* raw = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (!raw)
        return nullptr;
    std::memcpy(raw, &size, sizeof(size));
    return raw + kHeader;
}

void Release(void* p)
{
    if (!p)
        return;
    auto* raw = static_cast<unsigned char*>(p) - kHeader;
    std::size_t size;
    std::memcpy(&size, raw, sizeof(size));
    Inspect(p, size);
    std::free(raw);
}
} // namespace

void* operator new(std::size_t size)
{
    void* p = Allocate(size);
    if (!p)
        throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size)
{
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (g_failNextNothrow.load() > 0) {
        g_failNextNothrow--;
        return nullptr;
    }
    return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept
{
    return operator new(size, tag);
}
void operator delete(void* p) noexcept
{
    Release(p);
}
void operator delete[](void* p) noexcept
{
    Release(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    Release(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    Release(p);
}

namespace {

CByteBuffer Filled(std::uint32_t n, unsigned char value)
{
    CByteBuffer b;
    std::vector<unsigned char> bytes(n, value);
    EXPECT_EQ(b.Assign(bytes.data(), n), CKR_OK);
    return b;
}

} // namespace

TEST(ByteBuffer, EdgeCasesOfTheInterface)
{
    CByteBuffer b;
    ASSERT_EQ(b.Init(16, 0xEE), CKR_OK);
    const unsigned char ten[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(b.Assign(ten, 10), CKR_OK);
    ASSERT_EQ(b.SetLength(4), CKR_OK);
    for (std::uint32_t i = 4; i < 10; ++i)
        EXPECT_EQ(b.ByteAt(i), 0xEE) << i;
    EXPECT_EQ(b.ByteAt(6), 0xEE);
    EXPECT_EQ(b.ByteAt(2), 3);
    EXPECT_EQ(b.ByteAt(16), 0); // beyond the capacity

    CByteBuffer eight = Filled(8, 0x11);
    unsigned char small[3];
    std::uint32_t size = 3;
    EXPECT_EQ(eight.CopyOut(small, &size), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 3u);
    unsigned char room[8];
    size = 8;
    EXPECT_EQ(eight.CopyOut(room, &size), CKR_OK);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(eight.CopyOutExact(room, 7), CKR_GENERAL_ERROR);
    EXPECT_EQ(eight.CopyOutExact(room, 8), CKR_OK);

    EXPECT_EQ(eight.RemoveHead(0), CKR_OK);
    EXPECT_EQ(eight.Length(), 8u);
    EXPECT_EQ(eight.RemoveHead(9), CKR_DEVICE_ERROR);

    CByteBuffer empty;
    ASSERT_EQ(empty.SetByteAt(20, 0x5A), CKR_OK);
    EXPECT_EQ(empty.Length(), 21u);
    for (std::uint32_t i = 0; i < 20; ++i)
        EXPECT_EQ(empty.ByteAt(i), 0) << i;
    EXPECT_EQ(empty.ByteAt(20), 0x5A);
}

TEST(ByteBuffer, AssignFromItsOwnBlock)
{
    CByteBuffer b = Filled(8, 0x22);
    // Equal contents from its own data: nothing to do.
    EXPECT_EQ(b.Assign(b.Data(), 8), CKR_OK);
    // A pointer into the block: refused, contents kept.
    EXPECT_EQ(b.Assign(b.Data() + 1, 4), CKR_DEVICE_ERROR);
    EXPECT_EQ(b.Assign(b.Data() + 6, 2), CKR_DEVICE_ERROR); // farther than n bytes from the start
    EXPECT_EQ(b.Assign(b.Data(), 100), CKR_DEVICE_ERROR);   // would need growth: no use after free
    EXPECT_TRUE(b.Equals(std::vector<unsigned char>(8, 0x22).data(), 8));

    // Self-assignment keeps the contents.
    CByteBuffer& same = b;
    b = same;
    EXPECT_EQ(b.Length(), 8u);
    EXPECT_EQ(b.ByteAt(7), 0x22);
}

TEST(ByteBuffer, ReleasedBytesAreWipedOnEveryPath)
{
    const unsigned char secret = 0xA7;
    {
        // Destructor.
        auto* b = new CByteBuffer(Filled(32, secret));
        WatchBlock(*b, secret);
        delete b;
        EXPECT_TRUE(g_watch.freed);
        EXPECT_FALSE(g_watch.heldSecret);
    }
    {
        // Growth moves the data to a new block; the old one is wiped.
        CByteBuffer b = Filled(32, secret);
        WatchBlock(b, secret);
        ASSERT_EQ(b.Grow(64), CKR_OK);
        EXPECT_TRUE(g_watch.freed);
        EXPECT_FALSE(g_watch.heldSecret);
        EXPECT_EQ(b.ByteAt(31), secret);
    }
    {
        // Init drops the old data.
        CByteBuffer b = Filled(32, secret);
        WatchBlock(b, secret);
        ASSERT_EQ(b.Init(8, 0), CKR_OK);
        EXPECT_TRUE(g_watch.freed);
        EXPECT_FALSE(g_watch.heldSecret);
    }
    g_watch.active = false;

    // Shrinking, RemoveHead, Clear and Assign wipe in place: no secret byte is
    // left anywhere in the capacity beyond the length.
    auto tailClean = [&](const CByteBuffer& b) {
        for (std::uint32_t i = b.Length(); i < b.Capacity(); ++i)
            if (b.ByteAt(i) == secret)
                return false;
        return true;
    };
    CByteBuffer b = Filled(32, secret);
    ASSERT_EQ(b.SetLength(10), CKR_OK);
    EXPECT_TRUE(tailClean(b));
    ASSERT_EQ(b.RemoveHead(4), CKR_OK);
    EXPECT_EQ(b.Length(), 6u);
    EXPECT_TRUE(tailClean(b));
    b.Clear();
    EXPECT_TRUE(tailClean(b));

    CByteBuffer c = Filled(32, secret);
    const unsigned char two[] = {1, 2};
    ASSERT_EQ(c.Assign(two, 2), CKR_OK);
    EXPECT_TRUE(tailClean(c));
    CByteBuffer d = Filled(32, secret);
    d = CByteBuffer();
    EXPECT_EQ(d.Length(), 0u);
}

TEST(ByteBuffer, FailedGrowthKeepsTheData)
{
    CByteBuffer b = Filled(8, 0x33);
    const unsigned char* before = b.Data();
    g_failNextNothrow = 1;
    EXPECT_EQ(b.Grow(100), CKR_HOST_MEMORY);
    EXPECT_EQ(b.Data(), before);
    EXPECT_EQ(b.Capacity(), 8u);
    EXPECT_EQ(b.Length(), 8u);
    g_failNextNothrow = 1;
    EXPECT_EQ(b.SetLength(100), CKR_HOST_MEMORY);
    EXPECT_EQ(b.Length(), 8u);
    CByteBuffer other = Filled(4, 0x44);
    g_failNextNothrow = 1;
    b.Append(other); // growth fails: nothing appended
    EXPECT_EQ(b.Length(), 8u);
    g_failNextNothrow = 0;
    EXPECT_EQ(b.Grow(0xFFFFFFFFu), CKR_HOST_MEMORY); // capacity would overflow 32 bits
}

TEST(ByteBuffer, InsertAppendCopyAndCompare)
{
    CByteBuffer b;
    ASSERT_EQ(b.Init(0, 0xFF), CKR_OK);
    const unsigned char abc[] = {'a', 'b', 'c'};
    ASSERT_EQ(b.Assign(abc, 3), CKR_OK);
    ASSERT_EQ(b.InsertHead(2), CKR_OK);
    const unsigned char expect1[] = {0xFF, 0xFF, 'a', 'b', 'c'};
    EXPECT_TRUE(b.Equals(expect1, 5));

    // Append always grows the capacity by the other's length.
    std::uint32_t capacity = b.Capacity();
    b.Append(b);
    EXPECT_EQ(b.Capacity(), capacity + 5);
    const unsigned char expect2[] = {0xFF, 0xFF, 'a', 'b', 'c', 0xFF, 0xFF, 'a', 'b', 'c'};
    EXPECT_TRUE(b.Equals(expect2, 10));

    CByteBuffer copy(b);
    EXPECT_TRUE(copy == b);
    EXPECT_NE(copy.Data(), b.Data());
    copy.SetByteAt(0, 1);
    EXPECT_FALSE(copy == b);

    CByteBuffer target;
    EXPECT_EQ(b.CopyTo(target), CKR_OK);
    EXPECT_TRUE(target == b);
    EXPECT_FALSE(target.Equals(abc, 3));

    CByteBuffer moved(std::move(target));
    EXPECT_TRUE(moved == b);
    EXPECT_EQ(target.Length(), 0u);

    CK_ULONG wide = 4;
    unsigned char out[16];
    EXPECT_EQ(b.CopyOut(out, &wide), CKR_BUFFER_TOO_SMALL);
    wide = sizeof(out);
    EXPECT_EQ(b.CopyOut(out, &wide), CKR_OK);
    EXPECT_EQ(wide, 10u);
    EXPECT_EQ(std::memcmp(out, expect2, 10), 0);
}
