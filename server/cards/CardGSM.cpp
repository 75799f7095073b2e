/*
 * Selects files one identifier at a time and keeps the size and record length of the last one from
 * its file description. ReadRecord relies on that record length to ask for whole records, so a
 * selection that fetches the description has to come first.
 */
#include "server/cards/CardGSM.h"

#include <algorithm>

namespace {

constexpr std::uint8_t kInsSelect = 0xA4;
constexpr std::uint8_t kInsGetResponse = 0xC0;
// The file description: size (or a DF's free memory) at 2-3, record length at 14.
constexpr std::uint32_t kSizeAt = 2;
constexpr std::uint32_t kRecordLengthAt = 14;

} // namespace

CK_RV CCardGSM::SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen)
{
    // A selection outside SelectRelative leaves the card where the cache does not know.
    ClearSelectCache();
    if (path == nullptr)
        n = 0;
    const std::uint32_t capacity = (fci != nullptr && fciLen != nullptr) ? *fciLen : 0;
    std::uint16_t sw = 0;
    bool sent = false;
    // An odd last byte is ignored.
    for (std::uint32_t at = 0; n - at >= 2 && at < n; at += 2) {
        std::uint32_t le = capacity;
        CK_RV rv = Transmit(m_class, kInsSelect, 0x00, 0x00, path + at, 2, capacity ? fci : nullptr, capacity, &le,
                            &sw, kShortTimeout);
        if (fciLen != nullptr)
            *fciLen = capacity ? le : 0;
        rv = Result(rv, sw);
        if (rv != CKR_OK)
            return rv;
        sent = true;
    }
    if (!sent)
        return CKR_OK;
    const std::uint8_t sw1 = static_cast<std::uint8_t>(sw >> 8);
    if (sw1 != 0x9F && sw1 != 0x61)
        return CKR_OK;
    // Without a buffer no description is fetched, so the stored size and record length are not
    // refreshed.
    if (capacity == 0)
        return CKR_OK;
    std::uint32_t want = std::min<std::uint32_t>(capacity, sw & 0xFF);
    std::uint16_t status = 0;
    std::uint32_t got = want;
    CK_RV rv = Transmit(m_class, kInsGetResponse, 0x00, 0x00, nullptr, 0, fci, capacity, &got, &status,
                        kShortTimeout);
    rv = Result(rv, status);
    *fciLen = rv == CKR_OK ? got : 0;
    if (rv != CKR_OK)
        return rv;
    // A description too short for a field leaves that field as it was.
    if (got > kSizeAt + 1)
        m_selectedFileSize = 256u * fci[kSizeAt] + fci[kSizeAt + 1];
    // A description without this byte gives 0, which turns off the rounding in ReadRecord.
    m_recordLength = got > kRecordLengthAt ? fci[kRecordLengthAt] : 0;
    return CKR_OK;
}

CK_RV CCardGSM::ReadRecord(std::uint32_t ignored, std::uint8_t* buffer, std::uint32_t* len)
{
    if (len == nullptr)
        return CKR_DEVICE_ERROR;
    *len = std::min(*len, kMaxRecordRead);
    // Rounded down so that no record is cut: with 28-byte records the cap of 3968 becomes 3948, or
    // 141 records. A request smaller than one record becomes 0.
    if (m_recordLength != 0)
        *len = *len / m_recordLength * m_recordLength;
    return CCardISO::ReadRecord(ignored, buffer, len);
}
