/*
 * Turns the driver's card operations into command APDUs, each sent through Transmit or one of its
 * helpers, and reports transport errors and status words as one CK_RV. CreateFile ties most of it
 * together: it probes for the file, prepares the contents, creates the file from a header by
 * FormatHeader or the caller, then selects it and writes it. FormatKey lays out the key body both
 * for an imported key and for GenerateKey, which has the card make the pair. The card acts on its
 * current file, so CreateFile and DeleteFile select right before the commands that depend on it.
 * VerifyPin and ChangePin keep the cached tries of references 1 and 2 up to date.
 */
#include "server/cards/CardSicrypt.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/Trace.h"
#include "platform/SecureMemory.h"
#include "server/readers/Reader.h"

namespace {

constexpr std::uint8_t kClassIso = 0x00;      // VERIFY, CHANGE, EXTERNAL AUTHENTICATE, SELECT
constexpr std::uint8_t kClassCard = 0x90;     // CREATE, DELETE, RSA, key generation
constexpr std::uint8_t kInsVerify = 0x20;
constexpr std::uint8_t kInsChange = 0x24;
constexpr std::uint8_t kInsSelect = 0xA4;
constexpr std::uint8_t kInsCreate = 0xE0;
constexpr std::uint8_t kInsDelete = 0xE4;
constexpr std::uint8_t kInsRsaData = 0x58;
constexpr std::uint8_t kInsRsaCompute = 0x5A;
constexpr std::uint8_t kInsGenerate = 0x6C;
constexpr std::uint8_t kInsReadPublicKey = 0x64;
// Marks a key instead of a PIN: VerifyPin sends this reference to ExternalAuthenticate.
constexpr std::uint8_t kRefKey = 0x80;
constexpr std::uint32_t kChangePinLength = 8;
// Milliseconds. Finding primes on the card takes a varying time, so generation gets 90 seconds.
constexpr std::uint32_t kGenerateTimeout = 90000;
// FormatHeader tests for this room once and then writes without further checks. Its longest header
// is a DF's: 7 fixed bytes, 2 + 6 for access entries, 4 + 16 for the name and 4 for the id, 39 in
// all.
constexpr std::uint32_t kHeaderRoom = 64;
constexpr std::uint32_t kKeyRoom = 4096;
// The generated key's answer: 15 bytes before the modulus.
constexpr std::uint32_t kModulusOffset = 15;
constexpr std::uint32_t kMaxDfName = 16;

// One byte of the key body: 0x80 and the usage bits 7..1 mirrored into bits 0..6.
std::uint8_t UsageByte(std::uint8_t usage)
{
    std::uint8_t out = 0x80;
    // Bit 1 lands on bit 6 and bit 7 on bit 0, so usage 0x06 gives 0x80 | 0x40 | 0x20 = 0xE0. Bit
    // 0 of the usage is ignored.
    for (int bit = 1; bit <= 7; ++bit)
        if (usage & (1u << bit)) out |= static_cast<std::uint8_t>(1u << (7 - bit));
    return out;
}

} // namespace

std::uint8_t CCardSicrypt::GetPinTries(std::uint8_t ref)
{
    // Only VerifyPin's side effect on m_pinTries matters here, so the return codes are dropped.
    // The flag is cleared before the probes, so a failed probe is not repeated by later calls.
    if (m_triesStale) {
        m_triesStale = false;
        (void)VerifyPin(1, nullptr, 0);
        (void)VerifyPin(2, nullptr, 0);
    }
    return CCard::GetPinTries(ref);
}

// References 1 and 2 go out as VERIFY and refresh the cached count: status 0x6302 stores 2,
// success stores 3, any other word leaves the count alone. The test on ref also keeps the index
// ref - 1 within the two slots.
CK_RV CCardSicrypt::VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n)
{
    std::uint16_t sw = 0;
    if (ref == 1 || ref == 2) {
        CK_RV rv = Transmit(kClassIso, kInsVerify, 0x00, ref, pin, n, nullptr, 0, nullptr, &sw, kShortTimeout);
        // After a transport failure there is no status word to read, so the cached count stays as
        // it was.
        if (rv != CKR_OK) return rv;
        // This card counts its tries in 630x.
        if (sw == 0x9000) m_pinTries[ref - 1] = 3;
        else if ((sw & 0xFFF0) == 0x6300) m_pinTries[ref - 1] = sw & 0x0F;
        return TranslateStatus(sw);
    }
    if (ref != kRefKey) return CKR_DEVICE_ERROR;
    return ExternalAuthenticate(0x00, pin, n);
}

CK_RV CCardSicrypt::ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen,
                              const std::uint8_t* newPin, std::uint32_t newLen)
{
    // Padding is the caller's job: a 6-byte PIN is refused here, before a command goes out and
    // could cost a try.
    if (oldLen != kChangePinLength || newLen != kChangePinLength) return CKR_DEVICE_ERROR;
    std::uint16_t sw = 0;
    CK_RV rv = SendJoined(kClassIso, kInsChange, 0x00, ref, oldPin, oldLen, newPin, newLen, &sw, kShortTimeout);
    if (rv != CKR_OK) return rv;
    if (ref == 1 || ref == 2) StoreTries(ref, sw);
    return TranslateStatus(sw);
}

CK_RV CCardSicrypt::UnblockPin(std::uint8_t, const std::uint8_t*, std::uint32_t, const std::uint8_t* puk,
                               std::uint32_t pukLen)
{
    // With a pin pad nothing is sent to the card; the reader's mode is just put back to 0. Without
    // one, the code is checked as reference 2, so a wrong code also changes that reference's
    // cached tries.
    if (ReaderHasPinPad()) {
        m_reader->SetPinPadMode(0);
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    return VerifyPin(2, puk, pukLen);
}

CK_RV CCardSicrypt::SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen)
{
    if (!path) n = 0;
    std::uint8_t p1 = 0x00;
    // P1 0x08 means a path from the MF, and such a path leaves out the MF's own id: 3F 00 50 15 is
    // sent as 50 15. Any other path goes out whole with P1 0x00.
    if (n >= 2 && path[0] == 0x3F && path[1] == 0x00) {
        p1 = 0x08;
        path += 2;
        n -= 2;
    }
    std::uint8_t local[kHeaderRoom];
    // The answer is read even when the caller wants none, because the file size below is taken
    // from it.
    std::uint8_t* fcp = (fci && fciLen) ? fci : local;
    std::uint32_t room = (fci && fciLen) ? *fciLen : sizeof(local);
    std::uint32_t got = room;
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(kClassIso, kInsSelect, p1, 0x04, path, n, fcp, room, &got, &sw, kShortTimeout);
    if (fciLen) *fciLen = got;
    rv = Result(rv, sw);
    if (rv != CKR_OK) return rv;
    // The size is stored high byte first: 0x01 and 0x2C give 300. An answer of 9 bytes or fewer
    // leaves m_selectedFileSize unchanged.
    if (got > 9) m_selectedFileSize = std::uint32_t(fcp[8]) << 8 | fcp[9];
    return CKR_OK;
}

std::uint8_t CCardSicrypt::TranslateAccess(std::uint32_t accessType)
{
    switch (accessType) {
    case AccessConditions::Always: return 0x00;
    case AccessConditions::Never: return 0xFF;
    case AccessConditions::FirstPin: return 0x10;
    case AccessConditions::SecondPin: return 0x11;
    case AccessConditions::ExternalAuth: return 0x30;
    // An unknown type is treated like Never, so a new condition that is not mapped here denies
    // access instead of granting it.
    default: return 0xFF;
    }
}

// Lays out the data of the CREATE command: a 7-byte head, the access list under 0x86 and, for a DF
// (kind 2), its name and id. *headerLen is the room on entry and the bytes used on return. Kind 4
// is refused, so CreateFile can make a new key file only with a header from its caller.
CK_RV CCardSicrypt::FormatHeader(std::uint32_t kind, std::uint16_t fid, std::uint32_t size,
                                 const std::uint8_t* dfName, std::uint32_t dfNameLen,
                                 const AccessConditions* access, std::uint8_t* header, std::uint32_t* headerLen)
{
    if (!header || !headerLen || *headerLen < kHeaderRoom) {
        TraceLog("CCardISO::CCardSicrypt() Header require 64 bytes\n");
        return CKR_DEVICE_ERROR;
    }
    if (kind == 4 || !access) return CKR_DEVICE_ERROR;
    if (kind < 1 || kind > 3) {
        *headerLen = 0;
        return CKR_OK;
    }
    // The head has two bytes for the size.
    if (size > 0xFFFF) return CKR_DEVICE_ERROR;

    // The security attributes: one entry per command whose access is not "never".
    static constexpr struct { std::uint32_t entry; std::uint8_t command; } kDfRules[] = {
        {AccessConditions::WriteOrCreate, 0xE0}, {AccessConditions::Delete, 0xE4}};
    static constexpr struct { std::uint32_t entry; std::uint8_t command; } kFileRules[] = {
        {AccessConditions::Read, 0xB0}, {AccessConditions::Update, 0xD6}, {AccessConditions::Compute, 0x5A}};
    // Three entries of three bytes, which kFileRules can fill completely; a fourth rule needs a
    // larger array.
    std::uint8_t entries[9];
    std::uint32_t l = 0;
    // Appends command, 0x01 and condition: Read under FirstPin becomes B0 01 10. A command that is
    // never allowed is simply absent, so the list may end up empty, with length 0.
    auto add = [&](std::uint32_t entry, std::uint8_t command) {
        std::uint32_t type = (*access)[entry];
        if (type == AccessConditions::Never) return;
        entries[l++] = command;
        entries[l++] = 0x01;
        entries[l++] = TranslateAccess(type);
    };
    if (kind == 2) for (const auto& r : kDfRules) add(r.entry, r.command);
    else for (const auto& r : kFileRules) add(r.entry, r.command);

    std::uint8_t* h = header;
    std::uint32_t at = 0;
    const std::uint8_t hi = static_cast<std::uint8_t>(fid >> 8), lo = static_cast<std::uint8_t>(fid);
    if (kind == 2) {
        // Fixed bytes stand where a file has its size, so size has no effect on a DF's header.
        const std::uint8_t head[] = {0x38, 0x22, hi, lo, 0x00, 0x08, 0x00};
        std::memcpy(h, head, sizeof(head));
        at = sizeof(head);
    } else {
        // Kind 1 with id 0x5015 and size 300 gives 01 41 50 15 00 01 2C; kind 3 differs in the
        // first byte.
        const std::uint8_t head[] = {static_cast<std::uint8_t>(kind == 3 ? 0x11 : 0x01), 0x41, hi, lo, 0x00,
                                     static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
        std::memcpy(h, head, sizeof(head));
        at = sizeof(head);
    }
    h[at++] = 0x86;
    h[at++] = static_cast<std::uint8_t>(l);
    std::memcpy(h + at, entries, l);
    at += l;
    if (kind == 2) {
        // A longer name is cut to 16 bytes, not refused; with no name the 0x84 object is still
        // written, with an empty 0x4F part.
        std::uint32_t n = dfName ? std::min(dfNameLen, kMaxDfName) : 0;
        h[at++] = 0x84;
        // Counts the 0x4F tag and length, the name and the four bytes of the 0x51 object: a 5-byte
        // name gives 11.
        h[at++] = static_cast<std::uint8_t>(n + 6);
        h[at++] = 0x4F;
        h[at++] = static_cast<std::uint8_t>(n);
        if (n) std::memcpy(h + at, dfName, n);
        at += n;
        h[at++] = 0x51;
        h[at++] = 0x02;
        h[at++] = hi;
        h[at++] = lo;
    }
    *headerLen = at;
    return CKR_OK;
}

// Writes the key body in one of two layouts. With modulus and private exponent present it holds
// the full key; otherwise it holds just the public exponent, which is what GenerateKey sends.
// *length is the room on entry and the bytes written on return.
CK_RV CCardSicrypt::FormatKey(const CardKeySpec* key, std::uint8_t* buffer, std::uint32_t* length)
{
    if (!key || !buffer || !length) return CKR_DEVICE_ERROR;
    const std::uint32_t nLen = key->modulus.length, dLen = key->privateExponent.length, eLen = key->publicExponent.length;
    const bool full = nLen != 0 && dLen != 0;
    // The start takes 11 bytes, each long component 5 plus its data, the exponent 4 plus its data.
    // A 128-byte modulus and private exponent with a 3-byte public exponent need 25 + 128 + 128 +
    // 3 = 284.
    const std::uint32_t needed = full ? 25 + nLen + dLen + eLen : 15 + eLen;
    if (*length < needed) {
        TraceLog("CCardSicrypt::FormatKey() Key buffer must be at least %d bytes\n", static_cast<int>(needed));
        return CKR_DEVICE_ERROR;
    }
    if (key->keyClass != 0) {
        TraceLog("CCardSicrypt::FormatKey() Unsupported key type\n");
        return CKR_DEVICE_ERROR;
    }
    if (key->keyType != 1) {
        TraceLog("CCardSicrypt::FormatKey() Unsupported key algorithm\n");
        return CKR_DEVICE_ERROR;
    }
    // Component lengths are single bytes, the exponent's in short form: a larger
    // component is refused, never wrapped.
    if ((full && (nLen > 253 || dLen > 253 || nLen > key->modulus.kRoom)) || eLen > 125 || key->modulusBits > 0xFFFF)
        return CKR_DEVICE_ERROR;

    std::uint8_t* p = buffer;
    *p++ = UsageByte(key->usageBits);
    *p++ = static_cast<std::uint8_t>(key->modulusBits >> 8);
    *p++ = static_cast<std::uint8_t>(key->modulusBits);
    const std::uint8_t fixed[] = {0xC1, 0x06, 0xC0, 0x08, 0x13, 0x00, 0x00};
    std::memcpy(p, fixed, sizeof(fixed));
    p += sizeof(fixed);
    *p++ = full ? 0x02 : 0x00;
    // The length counts the two bit-count bytes too, hence n + 2. The 0x81 prefix allows lengths
    // up to 255: 128 bytes start C1 81 82 04 00. Short form ends at 127: a 3-byte exponent starts
    // C1 05 00 18.
    auto component = [&p](const std::uint8_t* bytes, std::uint32_t n, bool longForm) {
        const std::uint32_t bits = n * 8;
        *p++ = 0xC1;
        if (longForm) *p++ = 0x81;
        *p++ = static_cast<std::uint8_t>(n + 2);
        *p++ = static_cast<std::uint8_t>(bits >> 8);
        *p++ = static_cast<std::uint8_t>(bits);
        if (n) std::memcpy(p, bytes, n);
        p += n;
    };
    if (full) {
        component(key->modulus.bytes, nLen, true);
        component(key->privateExponent.bytes, dLen, true);
    }
    component(key->publicExponent.bytes, eLen, false);
    *length = static_cast<std::uint32_t>(p - buffer);
    return CKR_OK;
}

CK_RV CCardSicrypt::GenerateKey(CardKeySpec* key)
{
    if (!key) return CKR_DEVICE_ERROR;
    // The card answers the public key in one short answer: 15 bytes and the modulus.
    const std::uint32_t modulusBytes = key->modulusBits / 8;
    // This allows a modulus of up to 241 bytes: 1024 bits need 128 + 15 = 143 and pass, 2048 bits
    // need 271 and are refused.
    if (modulusBytes == 0 || modulusBytes + kModulusOffset > 256) return CKR_DEVICE_ERROR;
    // Fits the short layout with an exponent of up to 49 bytes. A record that already holds a
    // modulus and private exponent of usual size outgrows it and fails in FormatKey.
    std::uint8_t body[64];
    std::uint32_t bodyLen = sizeof(body);
    CK_RV rv = FormatKey(key, body, &bodyLen);
    if (rv != CKR_OK) {
        TraceLog("CCardSicrypt::GenerateKey() Failed to format public exponent\n");
        return rv;
    }
    const std::uint8_t id = key->keyNumber;
    // Valid ids are the multiples of 8 from 8 to 248.
    if (id == 0 || id % 8 != 0) {
        TraceLog("CCardSicrypt::GenerateKey() Bad key id\n");
        return CKR_DEVICE_ERROR;
    }
    std::uint16_t sw = 0;
    rv = Transmit(kClassCard, kInsGenerate, 0x80, id, body, bodyLen, nullptr, 0, nullptr, &sw, kGenerateTimeout);
    rv = Result(rv, sw);
    if (rv != CKR_OK) return rv;
    std::uint32_t got = 512;
    rv = Transmit(kClassCard, kInsReadPublicKey, 0x00, id, nullptr, 0, key->modulus.bytes, key->modulus.kRoom, &got,
                  &sw, kLongTimeout);
    rv = Result(rv, sw);
    if (rv != CKR_OK) return rv;
    if (got < modulusBytes + kModulusOffset) return CKR_DEVICE_ERROR;
    // The whole answer was read into modulus.bytes, so the modulus slides down over the 15 leading
    // bytes. The ranges overlap, which memmove allows and memcpy does not.
    std::memmove(key->modulus.bytes, key->modulus.bytes + kModulusOffset, modulusBytes);
    key->modulus.length = modulusBytes;
    return CKR_OK;
}

CK_RV CCardSicrypt::CreateFile(std::uint32_t kind, std::uint16_t fid, std::uint32_t size,
                               const std::uint8_t* dfName, std::uint32_t dfNameLen,
                               AccessConditions* access, std::uint8_t* data, std::uint32_t dataLen,
                               std::uint8_t* header, std::uint32_t headerLen)
{
    // A file that can be selected exists already: its data are written, it is
    // not created again.
    const bool exists = SelectFileId(fid) == CKR_OK;
    CardKeySpec* key = nullptr;
    bool generate = false;
    // Declared outside the branches because data may point into it until the last UpdateBinary.
    SecureBytes work;
    if (kind == 4) {
        if (!data) return CKR_DEVICE_ERROR;
        // For kind 4 data is a CardKeySpec record, not file bytes. GenerateKey later writes the
        // new modulus into that same record.
        key = reinterpret_cast<CardKeySpec*>(data);
        generate = key->generateOnCard != 0;
        if (!generate) {
            if (!platform::SecureResize(work, kKeyRoom)) return CKR_HOST_MEMORY;
            std::uint32_t len = kKeyRoom;
            CK_RV rv = FormatKey(key, work.data(), &len);
            if (rv != CKR_OK) {
                TraceLog("CCardSicrypt::CreateFile() Format key failed\n");
                return rv;
            }
            size = dataLen = len;
            data = work.data();
        }
    } else if (kind == 1) {
        if (size < dataLen) {
            TraceLog("CCardSicrypt::CreateFile() Data too big for file\n");
            return CKR_DEVICE_MEMORY;
        }
        if (CK_RV rv = FileContents(work, size, 0x00, data, dataLen); rv != CKR_OK) return rv;
    }

    if (!exists) {
        std::uint8_t built[kHeaderRoom];
        // A caller's header is sent as it stands; fid, size and access are then not used for the
        // creation.
        if (!header || headerLen == 0) {
            std::uint32_t len = sizeof(built);
            CK_RV rv = FormatHeader(kind, fid, size, dfName, dfNameLen, access, built, &len);
            if (rv != CKR_OK) {
                TraceLog("CCardSicrypt::CreateFile() Format header failed\n");
                return rv;
            }
            header = built;
            headerLen = len;
        } else if (headerLen > kHeaderRoom) {
            TraceLog("CCardSicrypt::CreateFile() Illegal header value\n");
            return CKR_OK;
        }
        std::uint16_t sw = 0;
        CK_RV rv = Transmit(kClassCard, kInsCreate, 0x00, 0x00, header, headerLen, nullptr, 0, nullptr, &sw,
                            kLongTimeout);
        rv = Result(rv, sw);
        if (rv != CKR_OK) return rv;
    }

    // A DF has no contents, and a file without data or a generation request is finished once it
    // exists.
    if (kind == 2 || !(generate || (data && dataLen))) return CKR_OK;
    CK_RV rv = SelectFileId(fid);
    if (rv != CKR_OK) return rv;
    if (generate) return GenerateKey(key);
    if (kind == 4) {
        // The key body goes in after its first two bytes, which complete it.
        if (dataLen > 2) {
            // If this write fails, the usage byte and the high byte of the bit count are never
            // written, so no complete key is left behind.
            rv = UpdateBinary(2, data + 2, dataLen - 2);
            if (rv != CKR_OK) return rv;
        }
        return UpdateBinary(0, data, std::min<std::uint32_t>(dataLen, 2));
    }
    return UpdateBinary(0, data, dataLen);
}

CK_RV CCardSicrypt::DeleteFile(std::uint16_t fid)
{
    // DELETE FILE names no file: the file is made the current one first, or the
    // command would delete the DF it stands in.
    CK_RV rv = SelectFileId(fid);
    if (rv != CKR_OK) return rv;
    std::uint16_t sw = 0;
    rv = Transmit(kClassCard, kInsDelete, 0x00, 0x00, nullptr, 0, nullptr, 0, nullptr, &sw, kLongTimeout);
    return Result(rv, sw);
}

// The first command hands over the block; the second carries no data, just the low byte of keyRef,
// and works on what the card kept. No other command may therefore come between them. The result
// overwrites the input, at most n bytes.
CK_RV CCardSicrypt::ComputeRSA(std::uint8_t* data, std::uint32_t n, std::uint32_t keyRef)
{
    if (n && !data) return CKR_ARGUMENTS_BAD;
    SensitiveScope quiet(this);
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(kClassCard, kInsRsaData, 0x00, 0x00, data, n, nullptr, 0, nullptr, &sw, kLongTimeout);
    rv = Result(rv, sw);
    if (rv != CKR_OK) return rv;
    std::uint32_t got = n;
    rv = Transmit(kClassCard, kInsRsaCompute, 0x80, static_cast<std::uint8_t>(keyRef), nullptr, 0, data, n, &got,
                  &sw, kLongTimeout);
    return Result(rv, sw);
}
