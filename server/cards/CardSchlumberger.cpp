/*
 * Drives a Cryptoflex card by adding its own PIN, selection and RSA commands to the ISO base
 * class. Verifying, changing or unblocking a PIN marks the tries count as stale through
 * m_reselectPending, and the next GetPinTries selects the MF before it asks the base class.
 * SelectPath refreshes the count by copying it from a long enough file description into
 * m_pinTries[0]. The transport key has its own branch in VerifyPin and leaves the flag alone.
 */
#include "server/cards/CardSchlumberger.h"

#include "platform/SecureMemory.h"

namespace {

constexpr std::uint8_t kClassChv = 0xF0;   // CHANGE CHV, UNBLOCK CHV, VERIFY KEY
constexpr std::uint8_t kInsVerifyKey = 0x2A;
constexpr std::uint8_t kInsChangeChv = 0x24;
constexpr std::uint8_t kInsUnblockChv = 0x2C;
constexpr std::uint8_t kInsInternalAuthenticate = 0x88;
constexpr std::uint8_t kRefTransportKey = 0x80;
constexpr std::uint32_t kRsaTimeout = 3000;
// The file description's byte that holds the user PIN's tries (low three bits).
constexpr std::uint32_t kTriesByte = 18;

} // namespace

CCardSchlumberger::CCardSchlumberger(CReader* reader) : CCardISO(reader, CardTypeSchlumberger)
{
    m_usesAid = 0;
}

std::uint8_t CCardSchlumberger::GetPinTries(std::uint8_t ref)
{
    // The flag starts true, so the first query selects the MF too. It is cleared whatever the
    // selection returns, so a failed one is not repeated until another PIN operation sets it.
    if (m_reselectPending) {
        (void)SelectFileId(0x3F00);
        m_reselectPending = false;
    }
    return CCard::GetPinTries(ref);
}

CK_RV CCardSchlumberger::VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n)
{
    if (ref == 1 || ref == 2) {
        m_reselectPending = true;
        return CCardISO::VerifyPin(ref, pin, n);
    }
    if (ref != kRefTransportKey) return CKR_DEVICE_ERROR;

    // The key goes to the card as 8, 16 or 24 bytes, whatever its significant length.
    if (n && !pin) return CKR_ARGUMENTS_BAD;
    // Trailing zero bytes do not count: 16 bytes that end in eight zeros go out as 8, while nine
    // significant bytes go out as 16.
    std::uint32_t significant = n;
    while (significant && pin[significant - 1] == 0) --significant;
    std::uint8_t lc = significant <= 8 ? 8 : significant <= 16 ? 16 : 24;
    std::uint8_t block[24];
    FillField(block, lc, pin, n, 0x00);
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(kClassChv, kInsVerifyKey, 0x00, 0x00, block, lc, nullptr, 0, nullptr, &sw, kShortTimeout);
    platform::SecureFill(block, sizeof(block));
    return Result(rv, sw);
}

CK_RV CCardSchlumberger::ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen,
                                   const std::uint8_t* newPin, std::uint32_t newLen)
{
    m_reselectPending = true;
    std::uint16_t sw = 0;
    CK_RV rv = SendJoined(kClassChv, kInsChangeChv, 0x00, ref, oldPin, oldLen, newPin, newLen, &sw, kShortTimeout);
    return Result(rv, sw);
}

CK_RV CCardSchlumberger::UnblockPin(std::uint8_t ref, const std::uint8_t* newPin, std::uint32_t newLen,
                                    const std::uint8_t* puk, std::uint32_t pukLen)
{
    // Set before sending, so a refused attempt also makes the count stale.
    m_reselectPending = true;
    std::uint16_t sw = 0;
    CK_RV rv = SendJoined(kClassChv, kInsUnblockChv, 0x00, ref, puk, pukLen, newPin, newLen, &sw, kShortTimeout);
    return Result(rv, sw);
}

CK_RV CCardSchlumberger::SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci,
                                    std::uint32_t* fciLen)
{
    if (!path) n = 0;
    std::uint8_t local[64];
    if (!fci || !fciLen) {
        fci = local;
        fciLen = nullptr;
    }
    // Kept apart because *fciLen is overwritten after every selection, and a short reply would
    // otherwise shrink the room for the next.
    const std::uint32_t capacity = fciLen ? *fciLen : sizeof(local);
    std::uint32_t got = 0;
    for (std::uint32_t i = 0; i + 1 < n; i += 2) {
        got = capacity;
        CK_RV rv = CCardISO::SelectPath(path + i, 2, fci, &got);
        if (fciLen) *fciLen = got;
        if (rv != CKR_OK) return rv;
        // A 15-byte reply leaves the count alone; a byte of 0x83 gives 3 tries.
        if (got > kTriesByte) m_pinTries[0] = fci[kTriesByte] & 0x07;
    }
    return CKR_OK;
}

CK_RV CCardSchlumberger::ComputeRSA(std::uint8_t* data, std::uint32_t n, std::uint32_t keyRef)
{
    return SendReversed(m_class, kInsInternalAuthenticate, 0x00, static_cast<std::uint8_t>(keyRef), data, n, true,
                        kRsaTimeout);
}
