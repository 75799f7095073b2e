// Checked access to the 4200-byte data area of a request.  Every request
// arrives from any local process, so no handler touches the area directly:
// each word and each field is reached through these accessors, which refuse an
// offset or length that leaves the field's room or the area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/SecureMemory.h"
#include "server/core/IpcRequest.h"



class CDataArea {
public:
    explicit CDataArea(std::span<std::uint8_t, kIpcDataSize> area) : m_area(area) {}

    std::size_t Size() const { return m_area.size(); }

    // A 32-bit little-endian word at `offset`; false when it leaves the area.
    bool GetWord(std::size_t offset, std::uint32_t& value) const
    {
        if (!Fits(offset, 4))
            return false;
        value = IpcLoadLe32(m_area.data() + offset);
        return true;
    }

    bool PutWord(std::size_t offset, std::uint32_t value)
    {
        if (!Fits(offset, 4))
            return false;
        IpcStoreLe32(m_area.data() + offset, value);
        return true;
    }

    // A field of `room` bytes at `offset` holding `length` bytes: the bytes, or
    // an empty span with ok = false when the length exceeds the room or the
    // field leaves the area.
    std::span<const std::uint8_t> GetBytes(std::size_t offset, std::size_t room, std::uint32_t length, bool& ok) const
    {
        ok = length <= room && Fits(offset, room);
        return ok ? std::span<const std::uint8_t>(m_area.data() + offset, length) : std::span<const std::uint8_t>();
    }

    // A length word at `lengthOffset` naming the bytes of a field at `offset`
    // with `room` bytes of space.
    std::span<const std::uint8_t> GetCounted(std::size_t lengthOffset, std::size_t offset, std::size_t room,
                                             bool& ok) const
    {
        std::uint32_t length = 0;
        if (!GetWord(lengthOffset, length)) {
            ok = false;
            return {};
        }
        return GetBytes(offset, room, length, ok);
    }

    // Writes `bytes` into a field of `room` bytes at `offset`; false, and
    // nothing written, when they do not fit.
    bool PutBytes(std::size_t offset, std::size_t room, std::span<const std::uint8_t> bytes)
    {
        if (bytes.size() > room || !Fits(offset, room))
            return false;
        if (!bytes.empty())
            std::memcpy(m_area.data() + offset, bytes.data(), bytes.size());
        return true;
    }

    // The whole field for writing in place; empty when it leaves the area.
    std::span<std::uint8_t> Field(std::size_t offset, std::size_t room)
    {
        return Fits(offset, room) ? m_area.subspan(offset, room) : std::span<std::uint8_t>();
    }

private:
    bool Fits(std::size_t offset, std::size_t size) const
    {
        return offset <= m_area.size() && size <= m_area.size() - offset;
    }

    std::span<std::uint8_t, kIpcDataSize> m_area;
};

// Clears a secret field of the data area (a PIN) when the request ends, on
// every path, before the area goes back to the client.
class CAreaSecret {
public:
    CAreaSecret(CDataArea& data, std::size_t offset, std::size_t room) : m_field(data.Field(offset, room)) {}
    ~CAreaSecret() { platform::SecureFill(m_field.data(), m_field.size()); }
    CAreaSecret(const CAreaSecret&) = delete;
    CAreaSecret& operator=(const CAreaSecret&) = delete;

private:
    std::span<std::uint8_t> m_field;
};
