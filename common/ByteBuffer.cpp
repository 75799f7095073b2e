/*
 * Keeps a heap block with a used length, a capacity and a fill byte, and offers operations that
 * replace, lengthen, shorten or compare its contents. Grow is where a block is obtained, and
 * blocks are given back through WipeAndFree, by Grow or by m_Release. The length stays at or below
 * the capacity, and a capacity of zero goes with a null data pointer. Failures come back as CK_RV
 * codes, and operations that may need room call Grow before they touch the length or the contents.
 */
#include "common/ByteBuffer.h"

#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "platform/SecureMemory.h"

namespace {

// Growth checks subtract from this limit instead of adding first, because a 32-bit sum could wrap
// to a small number.
constexpr std::uint32_t kMaxCapacity = std::numeric_limits<std::uint32_t>::max();

// The nothrow form reports failure as null, which Grow turns into CKR_HOST_MEMORY.
unsigned char* AllocateBlock(std::uint32_t size)
{
    return static_cast<unsigned char*>(::operator new(size, std::nothrow));
}

// Every block leaves through here: wiped, then freed.
void WipeAndFree(unsigned char* block, std::uint32_t size, unsigned char fill) noexcept
{
    if (block == nullptr)
        return;
    platform::SecureFill(block, size, fill);
    ::operator delete(block, static_cast<std::size_t>(size));
}

// Treats both ranges as half-open, so blocks that merely touch do not overlap: 10 bytes at 100 and
// 5 bytes at 110 give false, since 110 < 110 fails.
bool Overlaps(const void* a, std::size_t aSize, const void* b, std::size_t bSize)
{
    if (a == nullptr || b == nullptr || aSize == 0 || bSize == 0)
        return false;
    auto x = reinterpret_cast<std::uintptr_t>(a);
    auto y = reinterpret_cast<std::uintptr_t>(b);
    return x < y + bSize && y < x + aSize;
}

} // namespace

CByteBuffer::CByteBuffer(std::uint32_t initialCapacity)
{
    if (initialCapacity != 0)
        Init(initialCapacity, 0);
}

CByteBuffer::~CByteBuffer()
{
    m_Release();
}

// The fill byte must be taken over before AssignBuffer runs, which fills the unused capacity with
// it. Copy assignment, by contrast, keeps the target's own fill byte.
CByteBuffer::CByteBuffer(const CByteBuffer& other) : m_fill(other.m_fill)
{
    AssignBuffer(other);
}

CByteBuffer& CByteBuffer::operator=(const CByteBuffer& other)
{
    AssignBuffer(other);
    return *this;
}

// The source ends up with no block and zero length, so its destructor has nothing to free, but it
// keeps its fill byte.
CByteBuffer::CByteBuffer(CByteBuffer&& other) noexcept
    : m_length(std::exchange(other.m_length, 0)),
      m_data(std::exchange(other.m_data, nullptr)),
      m_capacity(std::exchange(other.m_capacity, 0)),
      m_fill(other.m_fill)
{
}

CByteBuffer& CByteBuffer::operator=(CByteBuffer&& other) noexcept
{
    // Without this test a self-move would wipe and free the data it is about to take.
    if (this != &other) {
        m_Release();
        m_length = std::exchange(other.m_length, 0);
        m_data = std::exchange(other.m_data, nullptr);
        m_capacity = std::exchange(other.m_capacity, 0);
        m_fill = other.m_fill;
    }
    return *this;
}

void CByteBuffer::m_Release() noexcept
{
    WipeAndFree(m_data, m_capacity, m_fill);
    m_data = nullptr;
    m_capacity = 0;
    m_length = 0;
}

CK_RV CByteBuffer::Init(std::uint32_t capacity, unsigned char fill)
{
    // Releasing first means the old block is wiped with the old fill byte. If the growth then
    // fails, the buffer is left empty rather than with its former contents.
    m_Release();
    m_fill = fill;
    return Grow(capacity);
}

CK_RV CByteBuffer::Grow(std::uint32_t n)
{
    if (n == 0)
        return CKR_OK;
    // With a capacity of 0xFFFFFFF0 and n of 0x20 only 0xF bytes of room remain, so the call is
    // refused; the plain sum would have wrapped to 0x10.
    if (n > kMaxCapacity - m_capacity)
        return CKR_HOST_MEMORY;
    std::uint32_t newCapacity = m_capacity + n;
    unsigned char* block = AllocateBlock(newCapacity);
    if (block == nullptr)
        return CKR_HOST_MEMORY;
    // Allocate, copy, wipe, free: the old block never goes back to the heap
    // with its contents (a realloc could).
    if (m_capacity != 0)
        std::memcpy(block, m_data, m_capacity);
    // Only the added tail is filled. The copy above covers the whole old capacity, not just the
    // length, so bytes beyond the length survive growth too.
    std::memset(block + m_capacity, m_fill, n);
    WipeAndFree(m_data, m_capacity, m_fill);
    m_data = block;
    m_capacity = newCapacity;
    return CKR_OK;
}

CK_RV CByteBuffer::SetLength(std::uint32_t n)
{
    if (n > m_capacity) {
        CK_RV rv = Grow(n - m_capacity);
        if (rv != CKR_OK)
            return rv;
    }
    // Lengthening within the capacity writes nothing: the newly counted bytes show what the block
    // already holds there.
    if (n < m_length)
        platform::SecureFill(m_data + n, m_length - n, m_fill);
    m_length = n;
    return CKR_OK;
}

unsigned char CByteBuffer::ByteAt(std::uint32_t position) const
{
    return position < m_capacity ? m_data[position] : 0;
}

CK_RV CByteBuffer::SetByteAt(std::uint32_t position, unsigned char value)
{
    // For this position the length, position + 1, would wrap to 0.
    if (position == kMaxCapacity)
        return CKR_HOST_MEMORY;
    if (position >= m_capacity) {
        // Grows to exactly the needed size: with capacity 4 and position 6 it adds 3 bytes, and
        // the length becomes 7. Bytes skipped between the old length and the position are not
        // written here.
        CK_RV rv = Grow(position + 1 - m_capacity);
        if (rv != CKR_OK)
            return rv;
    }
    m_data[position] = value;
    if (position >= m_length)
        m_length = position + 1;
    return CKR_OK;
}

CK_RV CByteBuffer::CopyOut(void* destination, std::uint32_t* size) const
{
    if (size == nullptr)
        return CKR_GENERAL_ERROR;
    if (*size < m_length)
        return CKR_BUFFER_TOO_SMALL;
    if (m_length != 0) {
        if (destination == nullptr)
            return CKR_GENERAL_ERROR;
        std::memcpy(destination, m_data, m_length);
    }
    *size = m_length;
    return CKR_OK;
}

CK_RV CByteBuffer::CopyOut(void* destination, CK_ULONG* size) const
{
    if (size == nullptr)
        return CKR_GENERAL_ERROR;
    // A plain cast would turn a room of 0x100000000 into 0. Capping loses nothing, as the length
    // itself fits in 32 bits.
    std::uint32_t room = *size > kMaxCapacity ? kMaxCapacity : static_cast<std::uint32_t>(*size);
    CK_RV rv = CopyOut(destination, &room);
    if (rv == CKR_OK)
        *size = room;
    return rv;
}

CK_RV CByteBuffer::CopyOutExact(void* destination, std::uint32_t size) const
{
    if (size != m_length)
        return CKR_GENERAL_ERROR;
    if (m_length != 0) {
        if (destination == nullptr)
            return CKR_GENERAL_ERROR;
        std::memcpy(destination, m_data, m_length);
    }
    return CKR_OK;
}

CK_RV CByteBuffer::Assign(const void* bytes, std::uint32_t n)
{
    if (n != 0 && bytes == nullptr)
        return CKR_GENERAL_ERROR;
    // Being first, this test lets a buffer be assigned its own full contents, which the overlap
    // test below would refuse.
    if (n == m_length && (n == 0 || std::memcmp(bytes, m_data, n) == 0))
        return CKR_OK;
    // The tests run before any growth: growing moves the block, and a source
    // inside it would then be read after it was freed.
    if (Overlaps(bytes, n, m_data, m_capacity))
        return CKR_DEVICE_ERROR;
    if (n > m_capacity) {
        CK_RV rv = Grow(n - m_capacity);
        if (rv != CKR_OK)
            return rv;
    }
    // The whole capacity is wiped, so when 4 bytes replace 10, the last 6 old ones do not remain
    // behind the new end.
    platform::SecureFill(m_data, m_capacity, m_fill);
    m_length = n;
    if (n != 0)
        std::memcpy(m_data, bytes, n);
    return CKR_OK;
}

CK_RV CByteBuffer::AssignBuffer(const CByteBuffer& other)
{
    // The fill below would otherwise destroy the source before it is copied.
    if (&other == this)
        return CKR_OK;
    if (other.m_length > m_capacity) {
        CK_RV rv = Grow(other.m_length - m_capacity);
        if (rv != CKR_OK)
            return rv;
    }
    platform::SecureFill(m_data, m_capacity, m_fill);
    m_length = other.m_length;
    if (m_length != 0)
        std::memcpy(m_data, other.m_data, m_length);
    return CKR_OK;
}

void CByteBuffer::Clear()
{
    platform::SecureFill(m_data, m_capacity, m_fill);
    m_length = 0;
}

CK_RV CByteBuffer::RemoveHead(std::uint32_t n)
{
    if (n > m_length)
        return CKR_DEVICE_ERROR;
    if (n == 0)
        return CKR_OK;
    // The ranges may overlap, hence memmove. With length 5 and n 2, bytes 2 to 4 move to 0 to 2,
    // and the fill then covers 3 and 4.
    std::memmove(m_data, m_data + n, m_length - n);
    // The n bytes left behind at the old end are wiped as well.
    platform::SecureFill(m_data + (m_length - n), n, m_fill);
    m_length -= n;
    return CKR_OK;
}

CK_RV CByteBuffer::InsertHead(std::uint32_t n)
{
    if (n == 0)
        return CKR_OK;
    if (n > kMaxCapacity - m_length)
        return CKR_HOST_MEMORY;
    // Spare capacity is used up first, unlike in Append; only the shortfall is added.
    if (m_length + n > m_capacity) {
        CK_RV rv = Grow(m_length + n - m_capacity);
        if (rv != CKR_OK)
            return rv;
    }
    // The contents must move up before the gap is filled, or their first n bytes would be lost.
    std::memmove(m_data + n, m_data, m_length);
    std::memset(m_data, m_fill, n);
    m_length += n;
    return CKR_OK;
}

bool CByteBuffer::Equals(const void* bytes, std::uint32_t n) const
{
    if (n != m_length)
        return false;
    if (n == 0)
        return true;
    // Capacity and fill byte play no part in equality.
    return bytes != nullptr && std::memcmp(bytes, m_data, n) == 0;
}

bool CByteBuffer::operator==(const CByteBuffer& other) const
{
    return Equals(other.m_data, other.m_length);
}

CK_RV CByteBuffer::CopyTo(CByteBuffer& target) const
{
    // An empty buffer hands over zero bytes, which Assign accepts even with a null pointer.
    // Copying to itself succeeds through the equal-contents test.
    return target.Assign(m_data, m_length);
}

CByteBuffer& CByteBuffer::Append(const CByteBuffer& other)
{
    std::uint32_t added = other.m_length;
    if (added == 0)
        return *this;
    // Failure is not reported by a code here; a caller can notice it only by comparing the length
    // before and after.
    if (added > kMaxCapacity - m_length)
        return *this;
    if (Grow(added) != CKR_OK)
        return *this;
    // `other` may be this buffer: its bytes are read from the new block.
    std::memcpy(m_data + m_length, other.m_data, added);
    m_length += added;
    return *this;
}
