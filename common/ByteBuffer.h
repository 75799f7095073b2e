// CByteBuffer: the growable byte array for key material, PINs, card paths,
// APDU data and attribute values.  Bytes the buffer gives up are overwritten
// with its fill byte at once, and every block it releases is wiped first, so
// secrets never linger in freed or reused memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pkcs11.h"

class CByteBuffer {
public:
    explicit CByteBuffer(std::uint32_t initialCapacity = 0);
    ~CByteBuffer();
    CByteBuffer(const CByteBuffer& other);
    CByteBuffer& operator=(const CByteBuffer& other);
    CByteBuffer(CByteBuffer&& other) noexcept;
    CByteBuffer& operator=(CByteBuffer&& other) noexcept;

    // Sets the fill byte, wipes and frees the old data, then grows by `capacity`.
    CK_RV Init(std::uint32_t capacity, unsigned char fill);
    // Adds `n` bytes of capacity, set to the fill byte.  CKR_HOST_MEMORY leaves
    // the old data and capacity in place.
    CK_RV Grow(std::uint32_t n);

    unsigned char* Data() { return m_data; }
    const unsigned char* Data() const { return m_data; }
    std::uint32_t Length() const { return m_length; }
    std::uint32_t Capacity() const { return m_capacity; }
    unsigned char Fill() const { return m_fill; }

    // Grows when `n` exceeds the capacity; cut-off bytes are set to the fill byte.
    CK_RV SetLength(std::uint32_t n);
    // The byte at `position` while it is below the capacity, else 0.
    unsigned char ByteAt(std::uint32_t position) const;
    CK_RV SetByteAt(std::uint32_t position, unsigned char value);

    // CKR_BUFFER_TOO_SMALL (size word unchanged) when *size is below the length.
    CK_RV CopyOut(void* destination, std::uint32_t* size) const;
    CK_RV CopyOut(void* destination, CK_ULONG* size) const;
    // CKR_GENERAL_ERROR unless `size` equals the length.
    CK_RV CopyOutExact(void* destination, std::uint32_t size) const;

    // Replaces the contents with a copy of `n` bytes.  Equal contents: nothing
    // changes.  A source overlapping the buffer's own block: CKR_DEVICE_ERROR.
    CK_RV Assign(const void* bytes, std::uint32_t n);
    CK_RV AssignBuffer(const CByteBuffer& other);
    void Clear();
    // Drops the first `n` bytes; CKR_DEVICE_ERROR when `n` exceeds the length.
    CK_RV RemoveHead(std::uint32_t n);
    // Puts `n` fill bytes in front of the contents.
    CK_RV InsertHead(std::uint32_t n);

    bool Equals(const void* bytes, std::uint32_t n) const;
    bool operator==(const CByteBuffer& other) const;

    // Assign on `target` with this buffer's bytes.
    CK_RV CopyTo(CByteBuffer& target) const;
    // Appends the other buffer's bytes; the capacity always grows by their count.
    // When that growth fails nothing is appended.
    CByteBuffer& Append(const CByteBuffer& other);

private:
    void m_Release() noexcept;

    std::uint32_t m_length = 0;
    unsigned char* m_data = nullptr;
    std::uint32_t m_capacity = 0;
    unsigned char m_fill = 0;
};
