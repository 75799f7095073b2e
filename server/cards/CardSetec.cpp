/*
 * Turns the generic file, PIN and RSA calls into this card family's own APDUs, with m_cardType
 * choosing between the 4.3 card and the older ones at nearly every step. CreateFile is the longest
 * path: it prepares the contents or key body, gets a header from FormatHeader, sends the create
 * command, selects the new file, then writes it or has GenerateKey fill it, and locks last. Key
 * bodies and the generation command share one component coding, built by FormatKeyComponent. PIN
 * counts are kept in the driver, and m_triesRefresh links the PIN commands, which make the counts
 * stale, to SelectPath and GetPinTries, which renew them.
 */
#include "server/cards/CardSetec.h"

#include <cstring>

#include "common/Trace.h"

namespace {

constexpr std::uint8_t kInsLock = 0x76;
constexpr std::uint8_t kInsCreate = 0xE0;
constexpr std::uint8_t kInsExternalAuth = 0x82;
// One instruction serves three jobs here, told apart by P1: 00 computes with the selected key, 03
// generates a pair and 01 asks for the generated modulus.
constexpr std::uint8_t kInsRsa = 0x8C;
constexpr std::uint32_t kLockFci = 36;
// The largest header built here fills this exactly: 17 fixed bytes and a DF name of 47.
constexpr std::uint32_t kHeaderRoom = 64;
constexpr std::uint32_t kKeyRoom = 4096;
constexpr std::uint32_t kCreateTimeout = 3000;
// Generating an RSA pair on a card can take far longer than any other command, so it gets twenty
// times the creation timeout.
constexpr std::uint32_t kGenerateTimeout = 60000;

// Hi and Lo split a value into two big-endian bytes and drop everything above bit 15: 1024
// (0x0400) gives 04 and 00.
std::uint8_t Hi(std::uint32_t v) { return static_cast<std::uint8_t>(v >> 8); }
std::uint8_t Lo(std::uint32_t v) { return static_cast<std::uint8_t>(v); }

// The card's usage byte of a key-usage code.
std::uint8_t UsageByte(std::uint32_t code) { return code == 2 ? 1 : code == 3 ? 2 : 0; }

} // namespace

// ---------------------------------------------------------------- PINs

std::uint8_t CCardSetec::GetPinTries(std::uint8_t ref)
{
    // The 4.3 card is asked for its counts with empty VERIFY commands; other types select the MF,
    // whose FCI SelectPath reads them from. That selection moves the card's current file, so a
    // caller in the middle of file work must select its file again.
    if (m_triesRefresh) {
        // Cleared before the attempt, whose results are ignored: a failed refresh is not repeated
        // on the next call, and the count stored earlier is answered.
        m_triesRefresh = false;
        if (m_cardType == CardTypeSetCos43) {
            // An empty VERIFY answers 63Cx with the tries left, which the ISO driver stores.
            (void)CCardISO::VerifyPin(1, nullptr, 0);
            (void)CCardISO::VerifyPin(2, nullptr, 0);
        } else {
            (void)SelectFileId(0x3F00);
        }
    }
    return CCard::GetPinTries(ref);
}

CK_RV CCardSetec::VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n)
{
    // This branch returns before the refresh flag is touched, since no PIN try is involved.
    if (ref == 0x80) {
        // External authentication with the key the caller gives as the PIN.
        std::uint8_t answer[9] = {0x00};
        // The answer is written from the second byte on, behind a leading 00, so the command data
        // is nine bytes. The buffer is wiped on both ways out.
        CK_RV rv = AnswerChallenge(pin, n, 1, answer + 1);
        if (rv != CKR_OK) {
            std::memset(answer, 0, sizeof(answer));
            return rv;
        }
        std::uint16_t sw = 0;
        rv = Transmit(m_class, kInsExternalAuth, 0x00, 0x00, answer, sizeof(answer), nullptr, 0, nullptr, &sw,
                      kShortTimeout);
        std::memset(answer, 0, sizeof(answer));
        return Result(rv, sw);
    }
    CK_RV rv = CCardISO::VerifyPin(ref, pin, n);
    // Set whatever the result, because a wrong PIN uses up a try and a right one normally restores
    // the count. The 4.3 card needs no flag, as the ISO driver stores the count from the status
    // itself.
    if (m_cardType != CardTypeSetCos43) m_triesRefresh = true;
    return rv;
}

// The key itself is not sent to the card: the eight bytes of file 0002 under the MF are encrypted
// with it, and the result is presented as the secret of reference 0D.
CK_RV CCardSetec::VerifyManKey(const std::uint8_t* key, std::uint32_t n)
{
    if (m_cardType != CardTypeSetCos36) return CKR_FUNCTION_FAILED;
    static const std::uint8_t kIccFile[4] = {0x3F, 0x00, 0x00, 0x02};
    std::uint8_t data[8] = {};
    std::uint32_t len = sizeof(data);
    CK_RV rv = ReadFileByPath(kIccFile, sizeof(kIccFile), 1, data, &len, 0, 0, nullptr, 0);
    // Exactly one DES block is needed, so a shorter file is refused before anything is encrypted.
    if (rv == CKR_OK && len != sizeof(data)) rv = CKR_DEVICE_ERROR;
    if (rv != CKR_OK) {
        TraceLog("CCardSetec::VerifyManKey() Failed to read ICC file\n");
        return rv;
    }
    rv = DesEcbCrypt(data, sizeof(data), key, n, 1);
    if (rv != CKR_OK) {
        TraceLog("CCardSetec::VerifyManKey() Failed to encrypt the ICC data\n");
        return rv;
    }
    // Goes through this class's VerifyPin, so the stored tries are marked stale as for an ordinary
    // PIN. The block is wiped before the result is looked at, which covers success and failure
    // alike.
    rv = VerifyPin(0x0D, data, sizeof(data));
    std::memset(data, 0, sizeof(data));
    if (rv != CKR_OK) {
        TraceLog("CCardSetec::VerifyManKey() verify failed\n");
        return rv;
    }
    return CKR_OK;
}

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

// ---------------------------------------------------------------- selection

CK_RV CCardSetec::SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen)
{
    // Stands in when the caller leaves out the FCI buffer or its length, so that the tries can
    // still be read from the answer. In that case the caller's length is left unchanged.
    std::uint8_t local[64];
    if (!fci || !fciLen) {
        fci = local;
        fciLen = nullptr;
    }
    // On input the length is the room in the buffer, on output the bytes received.
    std::uint32_t got = fciLen ? *fciLen : sizeof(local);
    CK_RV rv = CCardISO::SelectPath(path, n, fci, &got);
    if (fciLen) *fciLen = got;
    // The MF's FCI carries the PIN tries (bytes 18 and 20); a shorter FCI leaves them.
    if (m_cardType != CardTypeSetCos43 && rv == CKR_OK && path && n == 2 && path[0] == 0x3F && path[1] == 0x00 &&
        got > 20) {
        // The low seven bits are the count, so a byte of 0x83 stores 3. The two entries belong to
        // references 1 and 2.
        m_pinTries[0] = fci[18] & 0x7F;
        m_pinTries[1] = fci[20] & 0x7F;
        // The counts are now current, so any successful selection of the MF with a long enough FCI
        // spares GetPinTries its own.
        m_triesRefresh = false;
    }
    return rv;
}

// The file is selected first because P1 of the lock command depends on its FCI: 04 when the low
// four bits of byte 9 are non-zero, 3C when they are zero. The file stays selected afterwards.
CK_RV CCardSetec::LockFile(std::uint16_t fid)
{
    const std::uint8_t id[2] = {Hi(fid), Lo(fid)};
    std::uint8_t fci[kLockFci];
    std::uint32_t len = sizeof(fci);
    CK_RV rv = SelectPath(id, 2, fci, &len);
    if (rv != CKR_OK) return rv;
    if (len < 10) return CKR_OK;
    std::uint16_t sw = 0;
    rv = Transmit(m_class, kInsLock, (fci[9] & 0x0F) ? 0x04 : 0x3C, 0x00, id, 2, nullptr, 0, nullptr, &sw, kLongTimeout);
    return Result(rv, sw);
}

// ---------------------------------------------------------------- file creation

std::uint32_t CCardSetec::AlignSize(std::uint32_t size) const
{
    // Rounds up to 32 more than a multiple of 64: 100 gives (195 & ~63) - 32 = 160, 96 stays 96,
    // and 0 gives 32.
    if (m_cardType == CardTypeSetCos43) return ((size + 95) & ~63u) - 32;
    // Rounds up to a multiple of 32: 100 gives 128, and 0 stays 0.
    return (size + 31) & ~31u;
}

// Builds the header of the older cards: tag 85, a length, size, file id, type byte, then access
// conditions packed two to a byte. Kind 2 is a DF and kind 4 a key file; kinds 1 and 3 share one
// layout. On input *headerLen is the room, which must be at least 64 bytes whatever the kind.
CK_RV CCardSetec::FormatHeader(std::uint32_t kind, std::uint16_t fid, std::uint32_t size, const std::uint8_t* dfName,
                               std::uint32_t dfNameLen, const AccessConditions* access, std::uint8_t* header,
                               std::uint32_t* headerLen)
{
    if (m_cardType == CardTypeSetCos43)
        return CCardISO::FormatHeader(kind, fid, size, dfName, dfNameLen, access, header, headerLen);
    if (!header || !headerLen || *headerLen < kHeaderRoom) {
        TraceLog("CCardISO::FormatHeader() Header require 64 bytes\n");
        return CKR_DEVICE_ERROR;
    }
    if (kind < 1 || kind > 4 || !access) return CKR_DEVICE_ERROR;
    // The DF name goes into a one-byte length within the 64-byte header.
    const std::uint32_t nameLen = (kind == 2 && dfName) ? dfNameLen : 0;
    // 17 fixed bytes precede the name, so 47 is the longest that fits.
    if (kind == 2 && nameLen > kHeaderRoom - 17) return CKR_DEVICE_ERROR;

    const AccessConditions& a = *access;
    // TranslateAccess gives the condition in the upper four bits; it is moved down here so that
    // pair can place it in either half of a byte.
    auto nib = [this, &a](std::uint32_t i) { return static_cast<std::uint8_t>(TranslateAccess(a[i]) >> 4); };
    // Fills the half bytes for which the file kind has no condition.
    const std::uint8_t free = static_cast<std::uint8_t>(TranslateAccess(AccessConditions::Always) >> 4);
    auto pair = [](std::uint8_t high, std::uint8_t low) { return static_cast<std::uint8_t>((high << 4) | (low & 0x0F)); };

    std::uint8_t* h = header;
    std::memset(h, 0, kHeaderRoom);
    h[0] = 0x85;
    h[2] = Hi(size);
    h[3] = Lo(size);
    h[4] = Hi(fid);
    h[5] = Lo(fid);
    h[6] = kind == 2 ? 0xB0 : kind == 4 ? 0xA8 : 0xA0;
    h[7] = 0x00;
    // Which entries of the access conditions are used, and in which half byte they go, depends on
    // the kind. Changing an index here changes who may use the file on the card.
    switch (kind) {
    case 2:
        h[8] = pair(free, nib(5));
        h[9] = pair(nib(4), nib(3));
        break;
    case 4:
        h[8] = pair(nib(0), free);
        h[9] = pair(free, nib(2));
        break;
    default:
        h[8] = pair(nib(0), free);
        h[9] = pair(free, nib(3));
        break;
    }
    h[10] = pair(nib(6), nib(7));
    h[11] = 0x01;
    std::uint32_t total = 16;
    if (kind == 2) {
        // Counts the bytes from h[13] to the end: three zero bytes, the 0F and the name. A
        // five-byte name gives 9.
        h[12] = static_cast<std::uint8_t>(nameLen + 4);
        h[16] = 0x0F;
        if (nameLen) std::memcpy(h + 17, dfName, nameLen);
        total = 17 + nameLen;
    } else {
        h[12] = 0x03;
    }
    // The length leaves out the tag and itself: 14 for the 16-byte form, and 20 for a DF with a
    // five-byte name (total 22).
    h[1] = static_cast<std::uint8_t>(total - 2);
    *headerLen = total;
    return CKR_OK;
}

// For kind 4, data is not file contents but a CardKeySpec, and may be changed through that
// pointer. A caller's own header is sent as it stands, and sizes are then not rounded, since the
// header already fixes the file size.
CK_RV CCardSetec::CreateFile(std::uint32_t kind, std::uint16_t fid, std::uint32_t size, const std::uint8_t* dfName,
                             std::uint32_t dfNameLen, AccessConditions* access, std::uint8_t* data,
                             std::uint32_t dataLen, std::uint8_t* header, std::uint32_t headerLen)
{
    const bool given = header && headerLen != 0;
    // Holds the formatted key while data points into it, so it must live until the last
    // UpdateBinary.
    SecureBytes work;
    CardKeySpec* key = nullptr;
    bool generate = false;

    if (kind == 4) {
        key = reinterpret_cast<CardKeySpec*>(data);
        if (!key) return CKR_DEVICE_ERROR;
        // Type 0 becomes 2, the form with primes and exponents, and the change stays in the
        // caller's record.
        if (key->keyType == 0) key->keyType = 2;
        if (key->generateOnCard) {
            if (m_cardType != CardTypeSetCos43) {
                TraceLog("CCardSetec::CreateFile() Onboard key generation not supported\n");
                return CKR_FUNCTION_NOT_SUPPORTED;
            }
            generate = true;
            // The sizes match what FormatKey would write for this card: an 8-byte head and 3 bytes
            // around each component, so 8 + 4 * 3 = 20 or 8 + 6 * 3 = 26. A 1024-bit key of type 2
            // with a 3-byte exponent needs 320 + 3 + 26 = 349, which AlignSize makes 352.
            const std::uint32_t e = key->publicExponent.length;
            if (key->keyType == 1) size = (key->modulusBits / 8) * 3 + e + 20;
            else if (key->keyType == 2) size = (key->modulusBits / 16) * 5 + e + 26;
            size = AlignSize(size);
        } else {
            if (!platform::SecureResize(work, kKeyRoom)) return CKR_HOST_MEMORY;
            std::uint32_t len = kKeyRoom;
            CK_RV rv = FormatKey(key, work.data(), &len);
            if (rv != CKR_OK) {
                TraceLog("CCardSetec::CreateFile() Format key failed\n");
                return rv;
            }
            // The rounded size is also the number of bytes written, so the file is filled to its
            // end from the work buffer. The check after it keeps rounding from taking the write
            // past that buffer.
            size = given ? len : AlignSize(len);
            if (size > kKeyRoom) return CKR_DEVICE_ERROR;
            data = work.data();
            dataLen = size;
        }
    } else if (kind == 1) {
        // Contents longer than the file are refused before any command is sent, so no empty file
        // is left behind.
        if (size < dataLen) {
            TraceLog("CCardSetec::CreateFile() Data too big for file\n");
            return CKR_DEVICE_MEMORY;
        }
        if (!given) size = AlignSize(size);
        CK_RV rv = FileContents(work, size, 0x00, data, dataLen);
        if (rv != CKR_OK) return rv;
    }

    std::uint8_t built[kHeaderRoom];
    if (!given) {
        std::uint32_t len = sizeof(built);
        CK_RV rv = FormatHeader(kind, fid, size, dfName, dfNameLen, access, built, &len);
        if (rv != CKR_OK) {
            TraceLog("CCardSetec::CreateFile() Format header failed\n");
            return rv;
        }
        header = built;
        headerLen = len;
    } else if (headerLen > kHeaderRoom) {
        // Kept as the card family's drivers always answered: nothing is sent, and no failure.
        TraceLog("CCardSetec::CreateFile() Illegal header value\n");
        return CKR_OK;
    }

    std::uint16_t sw = 0;
    CK_RV rv = Transmit(m_class, kInsCreate, 0x00, 0x00, header, headerLen, nullptr, 0, nullptr, &sw, kCreateTimeout);
    rv = Result(rv, sw);

    // A DF has no contents. For on-card generation data is still the key record, so the caller
    // must pass a non-zero dataLen or the file is created without a key.
    if (rv == CKR_OK && kind != 2 && data && dataLen != 0) {
        // UpdateBinary and GenerateKey work on the selected file, so the new one is selected by id
        // first.
        rv = SelectFileId(fid);
        if (rv == CKR_OK) {
            if (generate) {
                rv = GenerateKey(key);
            } else if (kind == 4 || given) {
                // The first two bytes go in last. In a key body they are the length, so a write
                // that fails part way leaves the length unwritten. With two bytes or fewer there
                // is only the second step.
                rv = dataLen > 2 ? UpdateBinary(2, data + 2, dataLen - 2) : CKR_OK;
                if (rv == CKR_OK) rv = UpdateBinary(0, data, dataLen < 2 ? dataLen : 2);
            } else {
                rv = UpdateBinary(0, data, dataLen);
            }
        }
        // Comes after the write, so that the lock cannot get in the way of filling the file. It is
        // skipped when access condition 1 is Always, and when no contents were written.
        if (rv == CKR_OK && access && (*access)[1] != AccessConditions::Always) {
            std::uint8_t p2 = TranslateAccess((*access)[1]);
            if (m_cardType != CardTypeSetCos43) p2 = static_cast<std::uint8_t>(p2 >> 4);
            const std::uint8_t id[2] = {Hi(fid), Lo(fid)};
            rv = Transmit(m_class, kInsLock, kind == 3 ? 0x02 : 0x03, p2, id, 2, nullptr, 0, nullptr, &sw,
                          kLongTimeout);
            rv = Result(rv, sw);
        }
    }
    // A DF that is already there counts as success, so the same layout can be created again; for
    // other kinds the status is returned as a failure.
    if (rv == kFileExists && kind == 2) {
        TraceLog("CCardSetec::CreateFile() WARNING Create DF failed but this is ignored...\n");
        return CKR_OK;
    }
    return rv;
}

// ---------------------------------------------------------------- key bodies

int CCardSetec::FormatKeyComponent(std::uint8_t* out, std::uint32_t* count, const std::uint8_t* value,
                                   std::uint32_t len, std::uint8_t* shift)
{
    // With a zero first byte the shift would be 8 or more, which this coding does not hold.
    if (len == 0 || value[0] == 0) {
        TraceLog("FormatKeyComponent() Component zero\n");
        return -1;
    }
    std::uint32_t s;
    // A value above 8, such as 0xFF, means no shift has been chosen yet: it is then computed from
    // this value and handed back for the next component.
    if (shift && *shift <= 8) {
        s = *shift;
    } else {
        std::uint32_t bits = 0;
        for (std::uint8_t b = value[0]; b; b >>= 1) ++bits;
        s = 8 - bits;
        if (shift) *shift = static_cast<std::uint8_t>(s);
    }
    // A shared shift larger than the value's leading zero bits would drop set bits.
    if (s >= 8 || (s && (value[0] >> (8 - s)) != 0)) return -1;
    std::uint8_t* p = out + *count;
    p[0] = static_cast<std::uint8_t>(s);
    for (std::uint32_t i = 0; i < len; ++i) {
        std::uint32_t v = static_cast<std::uint32_t>(value[i]) << s;
        // Brings in the top bits of the next byte; the last byte has no successor and takes zeros.
        if (s && i + 1 < len) v |= value[i + 1] >> (8 - s);
        p[1 + i] = static_cast<std::uint8_t>(v);
    }
    *count += len + 1;
    return 0;
}

std::uint8_t* CCardSetec::CodeComponent(const std::uint8_t* value, std::uint32_t len, std::uint8_t* pos,
                                        std::uint32_t room, std::uint8_t* shift)
{
    // A null position is passed on, so one failed component makes the whole chain of calls end in
    // null.
    if (!pos) return nullptr;
    // The TLV's length byte counts the shift byte too: 255 bytes or more do not fit it.
    if (len >= 255 || room < len + 3) {
        TraceLog("CodeComponent() Too big\n");
        return nullptr;
    }
    pos[0] = 0x80;
    // A plain one-byte count, not the long form of BER: 128 value bytes give 81, and the whole
    // component takes 131 bytes.
    pos[1] = static_cast<std::uint8_t>(len + 1);
    std::uint32_t count = 0;
    if (FormatKeyComponent(pos + 2, &count, value, len, shift) != 0) {
        TraceLog("CodeComponent() Format failed\n");
        return nullptr;
    }
    return pos + 2 + count;
}

// Writes a two-byte length, a head, and the components in the order the card expects. The 3.6 and
// 4.3 cards get a longer head with key size and usage, and extra components. The component count
// in the head must agree with the code calls below.
CK_RV CCardSetec::FormatKey(const CardKeySpec* key, std::uint8_t* buffer, std::uint32_t* length)
{
    if (!key || !buffer || !length || *length < kKeyRoom) {
        TraceLog("CCardSetec::FormatKey() Key buffer must be at least 1024 bytes\n");
        return CKR_DEVICE_ERROR;
    }
    if (key->keyClass != 0) {
        TraceLog("CCardSetec::FormatKey() Unsupported key type\n");
        return CKR_DEVICE_ERROR;
    }
    if (key->modulusBits < 512) {
        TraceLog("CCardSetec::FormatKey() Minimum key length is 512 bits (%d specified)\n",
                 static_cast<int>(key->modulusBits));
        return CKR_DEVICE_ERROR;
    }
    const bool v36 = m_cardType == CardTypeSetCos36 || m_cardType == CardTypeSetCos43;
    // The length is not known yet; these two bytes are filled in at the end.
    std::uint8_t* p = buffer;
    *p++ = 0;
    *p++ = 0;
    if (v36) {
        *p++ = 0x05;
        *p++ = key->keyType == 1 ? 0x90 : 0x91;
        *p++ = Hi(key->modulusBits);
        *p++ = Lo(key->modulusBits);
        *p++ = UsageByte(key->keyUsageCode);
        *p++ = key->keyType == 1 ? 4 : 6;
    } else {
        *p++ = 0x02;
        *p++ = key->keyType == 2 ? 0x81 : 0x80;
        *p++ = key->keyType == 1 ? 2 : 5;
    }
    auto room = [&]() { return static_cast<std::uint32_t>(kKeyRoom - (p - buffer)); };
    auto code = [&](const auto& c, std::uint8_t* shift = nullptr) {
        if (!p) return;
        // The length comes from the caller's record, so it is held to the array's size before the
        // bytes are read.
        if (c.length > sizeof(c.bytes)) {
            p = nullptr;
            return;
        }
        p = CodeComponent(c.bytes, c.length, p, room(), shift);
    };
    if (key->keyType == 1) {
        code(key->modulus);
        code(key->privateExponent);
        if (v36) {
            code(key->extra);
            code(key->publicExponent);
        }
    } else if (key->keyType == 2) {
        // prime1 chooses the shift and coefficient must use the same one; if its leading bits do
        // not allow that, the key is refused. The other components each get their own shift.
        std::uint8_t shared = 0xFF;
        code(key->prime2);
        code(key->prime1, &shared);
        code(key->coefficient, &shared);
        code(key->exponent2);
        code(key->exponent1);
        if (v36) code(key->publicExponent);
    }
    if (!p) {
        TraceLog("CCardSetec::FormatKey() Failed to format key\n");
        return CKR_DEVICE_ERROR;
    }
    // The stored length leaves out its own two bytes: a body of 349 bytes gives 347, written 01
    // 5B.
    const std::uint32_t total = static_cast<std::uint32_t>(p - buffer);
    buffer[0] = Hi(total - 2);
    buffer[1] = Lo(total - 2);
    *length = total;
    return CKR_OK;
}

// ---------------------------------------------------------------- RSA

CK_RV CCardSetec::GenerateKey(CardKeySpec* key)
{
    if (m_cardType != CardTypeSetCos43) return CKR_FUNCTION_NOT_SUPPORTED;
    if (!key) return CKR_DEVICE_ERROR;
    // The same algorithm and component count bytes as FormatKey writes into the head for this
    // card.
    std::uint8_t alg, count;
    if (key->keyType == 1) {
        alg = 0x90;
        count = 4;
    } else if (key->keyType == 2) {
        alg = 0x91;
        count = 6;
    } else {
        TraceLog("CCardSetec::GenerateKey() Key type %d not supported\n", static_cast<int>(key->keyType));
        return CKR_DEVICE_ERROR;
    }
    const std::uint32_t e = key->publicExponent.length;
    // Lc is one byte: eight header bytes and the exponent.
    if (e == 0 || e > 247) return CKR_DEVICE_ERROR;
    std::uint8_t cmd[255];
    cmd[0] = 0x05;
    cmd[1] = alg;
    cmd[2] = Hi(key->modulusBits);
    cmd[3] = Lo(key->modulusBits);
    cmd[4] = UsageByte(key->keyUsageCode);
    cmd[5] = count;
    // The exponent's length byte includes the shift byte: three exponent bytes give 4, and 8 + 3 =
    // 11 bytes are sent.
    cmd[6] = static_cast<std::uint8_t>(e + 1);
    std::uint32_t written = 0;
    if (FormatKeyComponent(cmd + 7, &written, key->publicExponent.bytes, e, nullptr) != 0) return CKR_DEVICE_ERROR;

    std::uint16_t sw = 0;
    CK_RV rv = Transmit(m_class, kInsRsa, 0x03, 0x00, cmd, 8 + e, nullptr, 0, nullptr, &sw, kGenerateTimeout);
    if ((rv = Result(rv, sw)) != CKR_OK) return rv;

    SecureBytes answer;
    if (!platform::SecureResize(answer, 256)) return CKR_HOST_MEMORY;
    std::uint32_t le = 256;
    rv = Transmit(m_class, kInsRsa, 0x01, 0x01, nullptr, 0, answer.data(), 256, &le, &sw, kLongTimeout);
    if (rv != CKR_OK) return rv;
    // The modulus is expected through GET RESPONSE: 61 82 announces 130 bytes, two ahead of a
    // 128-byte modulus. A plain 90 00 passes this line but leaves a length of 0 and is refused
    // below.
    if (Sw1(sw) != 0x61 && (rv = TranslateStatus(sw)) != CKR_OK) return rv;

    // SW2 names the answer's length: 00 would ask for 256 bytes, under 2 leaves no modulus.
    std::uint32_t want = Sw2(sw);
    if (want < 2) return CKR_DEVICE_ERROR;
    std::uint32_t got = want;
    rv = GetResponse(answer.data(), static_cast<std::uint32_t>(answer.size()), &got);
    if (rv != CKR_OK) return rv;
    if (got < 2 || got > want || got - 2 > sizeof(key->modulus.bytes)) return CKR_DEVICE_ERROR;
    std::memcpy(key->modulus.bytes, answer.data() + 2, got - 2);
    key->modulus.length = got - 2;
    return CKR_OK;
}

CK_RV CCardSetec::ComputeRSA(std::uint8_t* data, std::uint32_t n, std::uint32_t /*keyRef*/)
{
    // Lc is one byte and counts two bytes ahead of the block.
    if (!data || n == 0 || n + 2 > 255) return CKR_DEVICE_ERROR;
    // Command and answer share this buffer, so the caller's data stays as it was unless the
    // operation succeeds.
    SecureBytes work;
    if (!platform::SecureResize(work, n + 2)) return CKR_HOST_MEMORY;
    // The length byte counts the 00 after it and the block: for 128 bytes the command data starts
    // 81 00.
    work[0] = static_cast<std::uint8_t>(n + 1);
    work[1] = 0x00;
    std::memcpy(work.data() + 2, data, n);
    std::uint32_t le = n + 2;
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(m_class, kInsRsa, 0x00, m_cardType == CardTypeSetCos43 ? 0x01 : 0x00, work.data(), n + 2,
                        work.data(), n + 2, &le, &sw, kCreateTimeout);
    if (rv != CKR_OK) return rv;
    // Either status means the answer is waiting on the card. Once it is fetched, the status is set
    // to 90 00 so that the common check below accepts it.
    if (Sw1(sw) == 0x61 || Sw1(sw) == 0x9F) {
        // The fetch is bounded by the work buffer.
        le = Sw2(sw) == 0 ? n + 2 : std::min<std::uint32_t>(Sw2(sw), n + 2);
        rv = GetResponse(work.data(), n + 2, &le);
        if (rv != CKR_OK) return rv;
        sw = 0x9000;
    }
    rv = TranslateStatus(sw);
    if (rv != CKR_OK) return rv;
    // A short answer is refused, since the copy below takes n bytes from behind the two leading
    // ones.
    if (le < n + 2) return CKR_DEVICE_ERROR;
    std::memcpy(data, work.data() + 2, n);
    return CKR_OK;
}
