#include "server/cards/CardSetec.h"

namespace {

constexpr std::uint8_t kInsLock = 0x76;
constexpr std::uint32_t kLockFci = 36;

} // namespace

CK_RV CCardSetec::ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen,
                            const std::uint8_t* newPin, std::uint32_t newLen)
{
    CK_RV rv = CCardISO::ChangePin(ref, oldPin, oldLen, newPin, newLen);
    if (m_cardType != CardTypeSetCos43) m_triesRefresh = true;
    return rv;
}

CK_RV CCardSetec::UnblockPin(std::uint8_t ref, const std::uint8_t* newPin, std::uint32_t newLen,
                             const std::uint8_t* puk, std::uint32_t pukLen)
{
    CK_RV rv = CCardISO::UnblockPin(ref, newPin, newLen, puk, pukLen);
    if (m_cardType != CardTypeSetCos43) m_triesRefresh = true;
    return rv;
}

CK_RV CCardSetec::LockFile(std::uint16_t fid)
{
    const std::uint8_t id[2] = {static_cast<std::uint8_t>(fid >> 8), static_cast<std::uint8_t>(fid)};
    std::uint8_t fci[kLockFci];
    std::uint32_t len = sizeof(fci);
    CK_RV rv = SelectPath(id, 2, fci, &len);
    if (rv != CKR_OK) return rv;
    if (len < 10) return CKR_OK;
    std::uint16_t sw = 0;
    rv = Transmit(m_class, kInsLock, (fci[9] & 0x0F) ? 0x04 : 0x3C, 0x00, id, 2, nullptr, 0, nullptr, &sw, kLongTimeout);
    return Result(rv, sw);
}
