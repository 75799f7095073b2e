/*
 * Verifies and changes PINs, selects files and makes RSA signatures on a SecCos card. PINs arrive
 * packed two digits to a byte, and PinBlock turns them into the fixed 8-byte blocks that both PIN
 * commands send and then wipe. A signature is a fixed chain: select the key's directory, verify
 * the PIN if one is given, set the signature environment, hand over the hash, then fetch the
 * signature into the caller's buffer. A failing step ends the chain with its error.
 */
#include "server/cards/CardSecCos.h"

#include <cstring>

#include "platform/SecureMemory.h"

namespace {

constexpr std::uint8_t kInsVerify = 0x20;
constexpr std::uint8_t kInsChangeReferenceData = 0x24;
constexpr std::uint8_t kInsManageSecurityEnvironment = 0x22;
constexpr std::uint8_t kInsPerformSecurityOperation = 0x2A;
constexpr std::uint8_t kInsSelect = 0xA4;
constexpr std::uint32_t kRsaTimeout = 3000;
constexpr std::uint32_t kMaxDigits = 12;
// A PIN-pad reader asks for PINs of six digits.
constexpr std::uint8_t kPinPadDigits = 6;

// The signature environment: the key and the algorithm of the selected directory.
constexpr std::uint8_t kSignatureEnvironment[] = {0x89, 0x03, 0x13, 0x23, 0x10, 0x84, 0x03, 0x80, 0x04, 0x00};
// The DigestInfo of a SHA-1 hash, as the end of a PKCS #1 block carries it.
constexpr std::uint8_t kSha1DigestInfo[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                            0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
constexpr std::uint32_t kHashLength = 20;
// The hash data object: 90 14 and the hash.
constexpr std::uint32_t kHashObject = 2 + kHashLength;
// The block's tail: the 00 that ends the padding, the DigestInfo and the hash.
constexpr std::uint32_t kDigestTail = 1 + sizeof(kSha1DigestInfo) + kHashLength;

// Counts nibbles up to the first 0xF: 12 34 5F gives 5 and 12 34 FF gives 4. Without a filler
// nibble every byte counts as two digits.
std::uint32_t DigitCount(const std::uint8_t* pin, std::uint32_t n)
{
    std::uint32_t digits = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        if ((pin[i] >> 4) == 0x0F) return digits;
        ++digits;
        if ((pin[i] & 0x0F) == 0x0F) return digits;
        ++digits;
    }
    return digits;
}

} // namespace

bool CCardSecCos::PinBlock(const std::uint8_t* pin, std::uint32_t n, bool pinPad, std::uint8_t block[kPinBlockSize])
{
    // The first byte is 0x20 plus the digit count, so 12 34 56 becomes 26 12 34 56 FF FF FF FF.
    // With a PIN pad the count is 6 whatever the caller passed, because the digits are typed at
    // the reader. The limit of 12 also keeps the count inside the low nibble.
    std::uint32_t digits = pinPad ? kPinPadDigits : (pin ? DigitCount(pin, n) : 0);
    if (digits > kMaxDigits) return false;
    block[0] = static_cast<std::uint8_t>(0x20 | digits);
    FillField(block + 1, kPinBlockSize - 1, pin, n, 0xFF);
    return true;
}

CK_RV CCardSecCos::VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n)
{
    const bool pinPad = ReaderHasPinPad();
    if (pinPad) SetPinPadParams(1, kPinPadDigits, kPinPadDigits, 1);
    std::uint8_t block[kPinBlockSize];
    if (!PinBlock(pin, n, pinPad, block)) return CKR_DEVICE_ERROR;
    ReaderSetPinPadFormat(7, 0);
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(m_class, kInsVerify, 0x00, ref, block, sizeof(block), nullptr, 0, nullptr, &sw,
                        kShortTimeout);
    platform::SecureFill(block, sizeof(block));
    return Result(rv, sw);
}

CK_RV CCardSecCos::ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen,
                             const std::uint8_t* newPin, std::uint32_t newLen)
{
    const bool pinPad = ReaderHasPinPad();
    if (pinPad) SetPinPadParams(2, kPinPadDigits, kPinPadDigits, 1);
    std::uint8_t blocks[2 * kPinBlockSize];
    // The old PIN's block may already be filled when the new PIN is refused, so this exit wipes
    // the buffer as well.
    if (!PinBlock(oldPin, oldLen, pinPad, blocks) || !PinBlock(newPin, newLen, pinPad, blocks + kPinBlockSize)) {
        platform::SecureFill(blocks, sizeof(blocks));
        return CKR_DEVICE_ERROR;
    }
    ReaderSetPinPadFormat(7, 15);
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(m_class, kInsChangeReferenceData, 0x00, ref, blocks, sizeof(blocks), nullptr, 0, nullptr,
                        &sw, kShortTimeout);
    platform::SecureFill(blocks, sizeof(blocks));
    return Result(rv, sw);
}

CK_RV CCardSecCos::SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen)
{
    if (!path || n < 2) return CKR_OK;
    std::uint8_t local[64];
    if (!fci || !fciLen) {
        fci = local;
        fciLen = nullptr;
    }
    const std::uint32_t capacity = fciLen ? *fciLen : sizeof(local);
    for (std::uint32_t i = 0; i + 1 < n; i += 2) {
        const std::uint8_t* id = path + i;
        // P1 tells the card what the id names: 00 for the MF, 01 for a directory on the way, 02
        // for the last id. The path 3F00 5015 4401 is sent with 00, 01 and 02 in turn.
        std::uint8_t p1 = (id[0] == 0x3F && id[1] == 0x00) ? 0x00 : (n - i > 2 ? 0x01 : 0x02);
        std::uint32_t got = capacity;
        std::uint16_t sw = 0;
        CK_RV rv = Transmit(m_class, kInsSelect, p1, 0x04, id, 2, fci, capacity, &got, &sw, kShortTimeout);
        if (rv != CKR_OK) return rv;
        if ((sw >> 8) == 0x61) {
            got = std::min<std::uint32_t>(sw & 0xFF, capacity);
            rv = GetResponse(fci, capacity, &got);
            if (rv != CKR_OK) return rv;
        }
        rv = TranslateStatus(sw);
        if (rv != CKR_OK) return rv;
        if (fciLen) *fciLen = got;
        // The size is read big-endian at a fixed place: a reply that starts 6F 12 81 02 01 00
        // gives 256. A reply too short to hold it gives 0xFFFF.
        m_selectedFileSize = got > 6 ? (std::uint32_t(fci[4]) << 8 | fci[5]) : 0xFFFF;
    }
    return CKR_OK;
}

CK_RV CCardSecCos::ComputeRSAByPath(std::uint8_t* data, std::uint32_t n, const std::uint8_t* keyPath,
                                    std::uint32_t keyPathLen, std::uint32_t, std::uint8_t ref,
                                    const std::uint8_t* pin, std::uint32_t pinLen)
{
    if (n && !data) return CKR_ARGUMENTS_BAD;
    CK_RV rv = SelectRelative(keyPath, keyPathLen);
    if (rv != CKR_OK) return rv;
    if (pin) {
        rv = VerifyPin(ref, pin, pinLen);
        if (rv != CKR_OK) return rv;
    }
    std::uint16_t sw = 0;
    rv = Transmit(m_class, kInsManageSecurityEnvironment, 0x41, 0xB6, kSignatureEnvironment,
                  sizeof(kSignatureEnvironment), nullptr, 0, nullptr, &sw, kShortTimeout);
    rv = Result(rv, sw);
    if (rv != CKR_OK) return rv;

    // Only a PKCS #1 block that ends in a SHA-1 DigestInfo can be signed this
    // way: the card is given the hash alone.  Anything else (a block to be
    // deciphered, another hash) is refused rather than signed as something else.
    if (n < kDigestTail || n > 256 || data[n - kDigestTail] != 0x00 ||
        std::memcmp(data + n - kDigestTail + 1, kSha1DigestInfo, sizeof(kSha1DigestInfo)) != 0)
        return CKR_DEVICE_ERROR;
    // The command data is built inside the caller's block, over the last two bytes of the
    // DigestInfo. With n = 128 the 90 14 lands at bytes 106 and 107, and the hash follows from 108
    // to 127. From here on the block no longer holds its original contents, even if a later step
    // fails.
    data[n - kHashObject] = 0x90;
    data[n - kHashObject + 1] = 0x14;
    rv = Transmit(m_class, kInsPerformSecurityOperation, 0x90, 0xA0, data + n - kHashObject, kHashObject, nullptr, 0,
                  nullptr, &sw, kShortTimeout);
    rv = Result(rv, sw);
    if (rv != CKR_OK) return rv;

    SensitiveScope quiet(this);
    std::uint32_t got = n;
    // No data goes out, since the card already has the hash; the signature overwrites the block.
    rv = Transmit(m_class, kInsPerformSecurityOperation, 0x9E, 0x9A, nullptr, 0, data, n, &got, &sw, kRsaTimeout);
    return Result(rv, sw);
}
