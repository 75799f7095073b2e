// Shared pieces of the fuzz targets that feed card files to the profiles: a
// reader whose card is always present and answers every command "file not
// found" (the fuzzed cards serve their files themselves), and the bounded copy
// of a file's bytes from an offset.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "server/readers/Reader.h"

namespace fuzzing {

class FileCardReader : public CReader {
public:
    FileCardReader() : CReader(0, 0) {}
    void SetPinPad(bool on) { m_hasPinPad = on; }

protected:
    CK_RV Open(uint8_t*, size_t& len) override
    {
        len = 0;
        return CKR_OK;
    }
    CK_RV CloseCard() override { return CKR_OK; }
    CK_RV SendCommand(const uint8_t*, size_t, uint8_t*, size_t& responseLen, uint16_t& sw, uint32_t) override
    {
        responseLen = 0;
        sw = 0x6A82;
        return CKR_OK;
    }
    bool EnableLock() override { return true; }
    bool DisableLock() override { return true; }
    bool IsCardPresent() override { return true; }
};

// Copies what the file holds from the offset (its low 15 bits, as the read
// commands carry it) into the room *len gives, and reports how much it copied.
// `overReport` makes it claim one byte more than the room, as a hostile
// driver might.
inline CK_RV ServeFile(const std::vector<uint8_t>& f, uint32_t offset, uint8_t* buffer, uint32_t* len,
                       bool overReport = false)
{
    const uint32_t at = offset & 0x7FFF;
    const uint32_t avail = at < f.size() ? static_cast<uint32_t>(f.size()) - at : 0;
    const uint32_t m = avail < *len ? avail : *len;
    if (m)
        std::memcpy(buffer, f.data() + at, m);
    *len = overReport ? *len + 1 : m;
    return CKR_OK;
}

} // namespace fuzzing
