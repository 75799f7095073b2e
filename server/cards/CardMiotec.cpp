/*
 * Turns the driver's card operations into the command bytes of this card: PIN checks, RSA
 * signatures, deletion, and creation of data files, directories, PIN objects and RSA key files.
 * CreateFile is the longest path: for a key it has FormatKey lay out the body, whose length gives
 * the file size, then FormatHeader describe the file, and after the create command it writes the
 * contents or has GenerateKey run on the card. Three members carry state between calls. SelectPath
 * records the path from which ComputeRSA takes the key file, CreateFile sets the usage byte that
 * FormatHeader writes, and a refresh flag makes the next GetPinTries select 3F00 first.
 */
#include "server/cards/CardMiotec.h"

#include <algorithm>
#include <cstring>

#include "common/Trace.h"
#include "platform/SecureMemory.h"

namespace {

// Challenge, key-based verify, PIN object and key generation commands go out under this class
// whatever m_class holds; the other commands here use m_class.
constexpr std::uint8_t kClassIso = 0x00;
constexpr std::uint8_t kClassMf = 0xA0;
constexpr std::uint8_t kInsVerify = 0x20;
constexpr std::uint8_t kInsPinObject = 0x1E;
constexpr std::uint8_t kInsMse = 0x22;
constexpr std::uint8_t kInsPso = 0x2A;
constexpr std::uint8_t kInsGenerate = 0x46;
constexpr std::uint8_t kInsChallenge = 0x84;
constexpr std::uint8_t kInsSelect = 0xA4;
constexpr std::uint8_t kInsCreate = 0xE0;
constexpr std::uint8_t kInsDelete = 0xE4;
// This reference makes VerifyPin take its PIN argument as a DES key and answer a challenge instead
// of sending the value.
constexpr std::uint8_t kRefKey = 0x80;
constexpr std::uint32_t kSelectTimeout = 300;
constexpr std::uint32_t kCardTimeout = 3000;
constexpr std::uint32_t kGenerateTimeout = 60000;
// A built header needs at most 27 bytes, 11 fixed and a name of up to 16. The same limit applies
// to a header the caller brings.
constexpr std::uint32_t kHeaderRoom = 64;
constexpr std::uint32_t kHeaderSize = 11;
constexpr std::uint32_t kKeyRoom = 4096;
// With a key generated on the card there is no body whose length could give the file size, so it
// is fixed.
constexpr std::uint32_t kGeneratedKeySize = 160;

// Adds 31 and clears the low five bits: 142 gives 160, while 160 and 0 stay as they are.
std::uint32_t RoundUp32(std::uint32_t n) { return (n + 31) & ~31u; }

// One component TLV of the key body: tag, one length byte, a 00 in front of a
// value whose first byte is above 0x0F.  Null when it does not fit.
std::uint8_t* PutComponent(std::uint8_t* out, const std::uint8_t* end, std::uint8_t tag, const std::uint8_t* value,
                           std::uint32_t n)
{
    // A null from an earlier component passes straight through, so a chain of calls needs only one
    // check at its end.
    if (!out) return nullptr;
    // A 64-byte prime starting with C5 becomes tag, 41, 00 and the 64 bytes, 67 in all; one
    // starting with 0F gets length 40 and no 00.
    const bool pad = n && value[0] > 0x0F;
    const std::uint32_t len = n + (pad ? 1 : 0);
    // The limit counts the added 00 too, so a 255-byte value that needs it is refused.
    if (len > 255 || std::uint32_t(end - out) < len + 2) return nullptr;
    *out++ = tag;
    *out++ = static_cast<std::uint8_t>(len);
    if (pad) *out++ = 0x00;
    if (n) std::memcpy(out, value, n);
    return out + n;
}

// A BER length at p (short form, 81 n, 82 hh ll); false for 80 and 83 or more.
bool ReadLength(const std::uint8_t* p, std::uint32_t avail, std::uint32_t* length, std::uint32_t* used)
{
    // Each form checks `avail` before it reads its length bytes, so a cut-off 81 or 82 ends in
    // false. For example 82 01 00 gives length 256 with 3 bytes used.
    if (avail < 1) return false;
    if (p[0] < 0x80) {
        *length = p[0];
        *used = 1;
        return true;
    }
    if (p[0] == 0x81 && avail >= 2) {
        *length = p[1];
        *used = 2;
        return true;
    }
    if (p[0] == 0x82 && avail >= 3) {
        *length = std::uint32_t(p[1]) << 8 | p[2];
        *used = 3;
        return true;
    }
    return false;
}

} // namespace

// Each code fits in four bits, because FormatHeader packs two of them into one byte.
std::uint8_t CCardMiotec::TranslateAccess(std::uint32_t accessType)
{
    switch (accessType) {
    case AccessConditions::Always: return 0x0;
    case AccessConditions::Never: return 0xF;
    case AccessConditions::FirstPin: return 0x1;
    case AccessConditions::SecondPin: return 0x2;
    case AccessConditions::ExternalAuth: return 0xE;
    default: return 0x0;
    }
}

std::uint8_t CCardMiotec::GetPinTries(std::uint8_t ref)
{
    if (m_triesRefresh) {
        // Cleared before the selection, so one request causes one attempt even if the card refuses
        // it.
        m_triesRefresh = false;
        const std::uint8_t cla = m_class;
        // SelectFileId takes no class argument, so the member is swapped around the call and
        // restored at once for the commands that follow.
        m_class = kClassMf;
        (void)SelectFileId(0x3F00);
        m_class = cla;
    }
    return CCard::GetPinTries(ref);
}

CK_RV CCardMiotec::SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen)
{
    // Stored before the selection and whatever its outcome. A null path leaves it empty, which
    // ComputeRSA turns into file id 00 00.
    m_lastPath.Assign(path, path ? n : 0);
    return CCardSetec::SelectPath(path, n, fci, fciLen);
}

CK_RV CCardMiotec::GetChallenge(std::uint8_t* buffer, std::uint32_t n)
{
    // Le is one byte and 0 would ask for 256: such lengths are refused.
    if (!buffer || n == 0 || n > 255) return CKR_DEVICE_ERROR;
    std::uint32_t got = n;
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(kClassIso, kInsChallenge, 0x00, 0x00, nullptr, 0, buffer, n, &got, &sw, kShortTimeout);
    if ((rv = Result(rv, sw)) != CKR_OK) return rv;
    // A short answer is an error, since VerifyPin enciphers all the bytes it asked for.
    return got == n ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV CCardMiotec::VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n)
{
    std::uint16_t sw = 0;
    if (ref == kRefKey) {
        // The last block of a CBC encryption of a 16-byte challenge, zero start value.
        SecureArray<16> challenge;
        CK_RV rv = GetChallenge(challenge.data(), 16);
        if (rv != CKR_OK) return rv;
        if ((rv = DesEcbCrypt(challenge.data(), 8, pin, n, 1)) != CKR_OK) return rv;
        // The chaining step: the first enciphered block is mixed into the second half before that
        // is enciphered in turn. Only this second result, 8 bytes, goes to the card.
        for (int i = 0; i < 8; ++i) challenge[8 + i] ^= challenge[i];
        if ((rv = DesEcbCrypt(challenge.data() + 8, 8, pin, n, 1)) != CKR_OK) return rv;
        rv = Transmit(kClassIso, kInsVerify, 0x00, 0x0E, challenge.data() + 8, 8, nullptr, 0, nullptr, &sw,
                      kShortTimeout);
        return Result(rv, sw);
    }
    CK_RV rv = Transmit(m_class, kInsVerify, 0x00, ref, pin, n, nullptr, 0, nullptr, &sw, kShortTimeout);
    if (rv != CKR_OK) return rv;
    // Both words report a blocked PIN, so the count is set to 0 here without StoreTries. Only
    // references 1 to 3 have a slot, at index ref - 1; others still return CKR_PIN_LOCKED.
    if (sw == 0x9840 || sw == 0x6983) {
        if (ref >= 1 && ref <= 3) m_pinTries[ref - 1] = 0;
        return CKR_PIN_LOCKED;
    }
    StoreTries(ref, sw);
    return TranslateStatus(sw);
}

CK_RV CCardMiotec::DeleteFileById(std::uint16_t fid, std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen)
{
    // Without a PIN no verification is made, and the rights already gained on the card decide.
    if (pin && pinLen) {
        CK_RV rv = VerifyPin(ref, pin, pinLen);
        if (rv != CKR_OK) return rv;
    }
    const std::uint8_t id[2] = {static_cast<std::uint8_t>(fid >> 8), static_cast<std::uint8_t>(fid)};
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(m_class, kInsSelect, 0x00, 0x00, id, 2, nullptr, 0, nullptr, &sw, kSelectTimeout);
    if ((rv = Result(rv, sw)) != CKR_OK) return rv;
    // The delete command names no file and acts on the one just selected. That is why a failed
    // selection has to return above: going on could delete whichever file was current before.
    rv = Transmit(m_class, kInsDelete, 0x00, 0x00, nullptr, 0, nullptr, 0, nullptr, &sw, kShortTimeout);
    return Result(rv, sw);
}

// The key reference is ignored; the key is the file last given to SelectPath, which therefore has
// to come first. Length and Le are one byte each, hence the limit of 255.
CK_RV CCardMiotec::ComputeRSA(std::uint8_t* data, std::uint32_t n, std::uint32_t)
{
    if ((n && !data) || n > 255) return CKR_DEVICE_ERROR;
    std::uint16_t sw = 0;
    if (Transmit(m_class, kInsMse, 0xF3, 0x00, nullptr, 0, nullptr, 0, nullptr, &sw, kCardTimeout) != CKR_OK)
        TraceLog("CCardMiotec::ComputeRSA() WARNING Clearing the security enviroment failed, will continue\n");
    const std::uint32_t pathLen = m_lastPath.Length();
    // The last two path bytes are the key's file id: 3F 00 50 15 4B 01 gives 4B and 01.
    const std::uint8_t p1 = pathLen >= 2 ? m_lastPath.Data()[pathLen - 2] : 0;
    const std::uint8_t p2 = pathLen >= 2 ? m_lastPath.Data()[pathLen - 1] : 0;
    const std::uint8_t environment[] = {0x80, 0x01, 0x00, 0x81, 0x02, p1, p2, 0x84, 0x01, 0x00};
    CK_RV rv = Transmit(m_class, kInsMse, 0x41, 0xB6, environment, sizeof(environment), nullptr, 0, nullptr, &sw,
                        kCardTimeout);
    if (rv != CKR_OK) {
        TraceLog("CCardMiotec::ComputeRSA() WARNING Setting up the security enviroment failed, will continue\n");
    } else if ((rv = TranslateStatus(sw)) != CKR_OK) {
        // An environment the card refused would leave the last one's key to sign with.
        return rv;
    }

    // PSO COMPUTE DIGITAL SIGNATURE with the data and Le n, into a copy that
    // replaces the caller's data only when the card signed.
    SensitiveScope quiet(this);
    SecureBytes command, copy;
    // Six bytes more than the data: five of header and one Le. For 128 bytes the command is 134
    // long, with the data at index 5 and Le at 133.
    if (!platform::SecureResize(command, n + 6) || !platform::SecureResize(copy, n)) return CKR_HOST_MEMORY;
    const std::uint8_t head[] = {m_class, kInsPso, 0x9E, 0x9A, static_cast<std::uint8_t>(n)};
    std::memcpy(command.data(), head, sizeof(head));
    if (n) std::memcpy(command.data() + 5, data, n);
    command[5 + n] = static_cast<std::uint8_t>(n);
    std::uint32_t got = n;
    SetDriverCommand(true);
    rv = Exchange(command.data(), n + 6, copy.data(), &got, &sw, kCardTimeout);
    // Reset before the result is looked at, so that an error return cannot leave the mark set for
    // later commands.
    SetDriverCommand(false);
    if (rv != CKR_OK) return rv;
    if (Sw1(sw) == 0x9F || Sw1(sw) == 0x61) {
        // The low byte of the status word is the number of bytes waiting, 61 80 meaning 128. The
        // capacity n keeps a larger count from overrunning the copy.
        got = sw & 0xFF;
        if ((rv = GetResponse(copy.data(), n, &got)) != CKR_OK) return rv;
    }
    rv = TranslateStatus(sw);
    if (rv == CKR_OK && n) std::memcpy(data, copy.data(), n);
    return rv;
}

CK_RV CCardMiotec::FormatHeader(std::uint32_t kind, std::uint16_t fid, std::uint32_t size, const std::uint8_t* dfName,
                                std::uint32_t dfNameLen, const AccessConditions* access, std::uint8_t* header,
                                std::uint32_t* headerLen)
{
    if (!access || !header || !headerLen || (kind != 1 && kind != 2 && kind != 4)) return CKR_DEVICE_ERROR;
    // Only a directory carries a name, and it is cut to 16 bytes.
    const std::uint32_t nameLen = kind == 2 && dfName ? std::min<std::uint32_t>(dfNameLen, 16) : 0;
    // The size field is two bytes, high byte first, so anything above FFFF cannot be expressed.
    if (*headerLen < kHeaderSize + nameLen || size > 0xFFFF) return CKR_DEVICE_ERROR;
    auto t = [&](std::size_t i) { return static_cast<std::uint8_t>(TranslateAccess((*access)[i]) & 0x0F); };
    // Two access codes share a byte: 1 and F give 1F.
    auto both = [](std::uint8_t high, std::uint8_t low) { return static_cast<std::uint8_t>(high << 4 | low); };
    const std::uint8_t sizeHi = static_cast<std::uint8_t>(size >> 8), sizeLo = static_cast<std::uint8_t>(size);
    std::uint8_t* h = header;
    h[0] = static_cast<std::uint8_t>(fid >> 8);
    h[1] = static_cast<std::uint8_t>(fid);
    if (kind == 1) {
        const std::uint8_t rest[] = {0x40, sizeHi, sizeLo, both(t(4), 0), both(t(0), t(1)), 0x00,
                                     both(t(7), t(6)), 0x20, 0x01};
        std::memcpy(h + 2, rest, sizeof(rest));
    } else if (kind == 2) {
        // A directory has 00 00 where the other kinds carry their size.
        const std::uint8_t rest[] = {0x20, 0x00, 0x00, both(t(4), t(3)), both(0xF, t(1)), both(t(1), 0xF),
                                     0xFF, 0x00, 0x01};
        std::memcpy(h + 2, rest, sizeof(rest));
        if (nameLen) std::memcpy(h + kHeaderSize, dfName, nameLen);
    } else {
        // The codes of types 7 and 6 are merged by OR into one nibble: 1 and 2 give 3, and F with
        // anything stays F. m_usage must already be set for this key, which CreateFile does before
        // it calls here.
        const std::uint8_t rest[] = {0x44, sizeHi, sizeLo, both(t(4), 0xF), both(0xF, t(1)), both(t(2), 0xF),
                                     both(static_cast<std::uint8_t>(t(7) | t(6)), 0), m_usage, 0x01};
        std::memcpy(h + 2, rest, sizeof(rest));
    }
    *headerLen = kHeaderSize + nameLen;
    return CKR_OK;
}

CK_RV CCardMiotec::FormatKey(const CardKeySpec* key, std::uint8_t* buffer, std::uint32_t* length)
{
    if (!key || !buffer || !length || *length < kKeyRoom) {
        TraceLog("CCardMiotec::FormatKey() Key buffer must be at least 1024 bytes\n");
        return CKR_DEVICE_ERROR;
    }
    if (key->keyClass != 0) {
        TraceLog("CCardMiotec::FormatKey() Unsupported key type\n");
        return CKR_DEVICE_ERROR;
    }
    const bool crt = key->prime1.length && key->prime2.length && key->publicExponent.length;
    const bool plain = key->modulus.length && key->privateExponent.length;
    if (!crt && !plain) {
        TraceLog("CCardISO::FormatKey() Key components missing (p, q, u, exp1, exp2, and e needed)\n");
        return CKR_DEVICE_ERROR;
    }
    // Other key types succeed with length 0 and leave the buffer untouched.
    if (key->keyType != 1 && key->keyType != 2) {
        *length = 0;
        return CKR_OK;
    }
    const std::uint8_t* end = buffer + *length;
    // Three bytes stay free for 30 81 and the length, which is known only after the components are
    // in place.
    std::uint8_t* p = buffer + 3;
    auto put = [&](std::uint8_t tag, const auto& c) {
        // The smaller of length and room keeps an oversized length in the key record from reading
        // past the component's array.
        p = PutComponent(p, end, tag, c.bytes, std::min<std::uint32_t>(c.length, c.kRoom));
    };
    if (key->keyType == 1) {
        put(0x80, key->modulus);
        put(0x82, key->privateExponent);
    } else {
        // For a 1024-bit key with exponent 01 00 01 this takes 5 bytes, and each 64-byte prime
        // with a high first byte 67. The body is then 139 bytes and the whole 142.
        put(0x81, key->publicExponent);
        put(0x83, key->prime1);
        put(0x84, key->prime2);
    }
    // The body's length is one byte after 81: a longer body cannot be written.
    const std::uint32_t body = p ? static_cast<std::uint32_t>(p - buffer - 3) : 0;
    // A modulus and private exponent of 128 bytes each need at least 260 bytes and so end here.
    if (!p || body > 255) {
        TraceLog("CCardMiotec::FormatKey() Failed to format key\n");
        return CKR_DEVICE_ERROR;
    }
    buffer[0] = 0x30;
    buffer[1] = 0x81;
    buffer[2] = static_cast<std::uint8_t>(body);
    *length = body + 3;
    return CKR_OK;
}

CK_RV CCardMiotec::GenerateKey(CardKeySpec* key)
{
    if (!key) return CKR_DEVICE_ERROR;
    const KeyComponent<512>& e = key->publicExponent;
    const bool small = e.length == 1 && (e.bytes[0] == 0x03 || e.bytes[0] == 0x11);
    const bool f4 = e.length == 3 && e.bytes[0] == 0x01 && e.bytes[1] == 0x00 && e.bytes[2] == 0x01;
    // The exponents accepted are 3, 17 and 65537, in their shortest form; one with a leading 00 is
    // refused.
    if (!small && !f4) return CKR_DATA_INVALID;
    const std::uint8_t k = static_cast<std::uint8_t>(e.length);
    // For 65537 the command data are 30 08 81 03 01 00 01 82 01 C0: k is 3, the inner length k + 5
    // is 8, and k + 7 bytes are sent.
    std::uint8_t body[16] = {0x30, static_cast<std::uint8_t>(k + 5), 0x81, k};
    std::memcpy(body + 4, e.bytes, k);
    body[4 + k] = 0x82;
    body[5 + k] = 0x01;
    body[6 + k] = 0xC0;
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(kClassIso, kInsGenerate, 0x00, 0x00, body, k + 7u, nullptr, 0, nullptr, &sw, kGenerateTimeout);
    if (rv != CKR_OK) return rv;
    std::uint8_t answer[256];
    std::uint32_t got = 0;
    if (Sw1(sw) == 0x61) {
        got = sw & 0xFF;
        if ((rv = GetResponse(answer, sizeof(answer), &got)) != CKR_OK) return rv;
    }
    if ((rv = TranslateStatus(sw)) != CKR_OK) return rv;
    // The first INTEGER of the answer, every value read as nested TLVs.
    for (std::uint32_t pos = 0; pos + 1 < got;) {
        const std::uint8_t tag = answer[pos];
        std::uint32_t len = 0, used = 0;
        if (!ReadLength(answer + pos + 1, got - pos - 1, &len, &used)) return CKR_FUNCTION_FAILED;
        const std::uint32_t value = pos + 1 + used;
        // `value` cannot exceed `got`, because ReadLength uses no more bytes than it was given.
        // The subtraction therefore does not wrap, and a length running past the answer is caught
        // before the copy.
        if (len > got - value) return CKR_FUNCTION_FAILED;
        if (tag == 0x02) {
            // The value is stored as the card encoded it, so a leading 00 stays and counts: a
            // 1024-bit modulus may arrive as 129 bytes.
            const std::uint32_t n = std::min<std::uint32_t>(len, key->modulus.kRoom);
            std::memcpy(key->modulus.bytes, answer + value, n);
            key->modulus.length = n;
            return CKR_OK;
        }
        // Moves to the start of the value, not past it, which is how the search enters a
        // constructed object. In 30 81 89 02 81 81 it goes from 0 to 3 and finds the INTEGER
        // there.
        pos = value;
    }
    return CKR_OK;
}

CK_RV CCardMiotec::CreateFile(std::uint32_t kind, std::uint16_t fid, std::uint32_t size, const std::uint8_t* dfName,
                              std::uint32_t dfNameLen, AccessConditions* access, std::uint8_t* data,
                              std::uint32_t dataLen, std::uint8_t* header, std::uint32_t headerLen)
{
    std::uint16_t sw = 0;
    if (kind == 3) {
        // A PIN object: 10 data bytes for the object 0E, 20 for the others,
        // filled in a block of their own.
        const bool object0E = (fid & 0xFF) == 0x0E;
        SecureArray<20> block;
        const std::uint32_t length = object0E ? 10 : 20;
        FillField(block.data(), length, data, dataLen, 0x00);
        CK_RV rv = Transmit(kClassIso, kInsPinObject, object0E ? 0x02 : 0x01, static_cast<std::uint8_t>(fid), block.data(),
                            length, nullptr, 0, nullptr, &sw, kShortTimeout);
        return Result(rv, sw);
    }

    // `data` may point into this block from here on, so it has to live until the contents are
    // written at the end.
    SecureBytes work;
    CardKeySpec* key = nullptr;
    bool generate = false;
    const bool haveHeader = header && headerLen;
    if (kind == 4) {
        if (!data) return CKR_DEVICE_ERROR;
        // For a key file `data` is the caller's key record, not file contents. It is also changed:
        // a key type of 0 becomes 2, and GenerateKey stores the modulus in it.
        key = reinterpret_cast<CardKeySpec*>(data);
        if (key->keyType == 0) key->keyType = 2;
        m_usage = key->keyUsageCode == 2 ? 0x10 : key->keyUsageCode == 3 ? 0x20 : 0x00;
        generate = key->generateOnCard != 0;
        if (generate) {
            // The file size used for a generated key is fixed, so no other modulus length is
            // taken.
            if (key->modulusBits != 1024) return CKR_FUNCTION_NOT_SUPPORTED;
            size = kGeneratedKeySize;
        } else {
            if (!platform::SecureResize(work, kKeyRoom)) return CKR_HOST_MEMORY;
            // The bytes that rounding adds behind the key body reach the card as FF: a body of 142
            // in a file of 160 leaves 18 of them.
            std::fill(work.begin(), work.end(), 0xFF);
            std::uint32_t len = kKeyRoom;
            CK_RV rv = FormatKey(key, work.data(), &len);
            if (rv != CKR_OK) {
                TraceLog("CCardMiotec::CreateFile() Format key failed\n");
                return rv;
            }
            // A header from the caller already states a size, so then just the formatted bytes are
            // written; otherwise the file is rounded up and filled whole.
            size = haveHeader ? len : RoundUp32(len);
            data = work.data();
            dataLen = size;
        }
    } else if (kind == 1) {
        // Compared before rounding: 50 bytes for a file of 40 are refused although the rounded
        // file would hold 64.
        if (size < dataLen) {
            TraceLog("CCardMiotec::CreateFile() Data too big for file\n");
            return CKR_DEVICE_MEMORY;
        }
        if (!haveHeader) size = RoundUp32(size);
        if (CK_RV rv = FileContents(work, size, 0xFF, data, dataLen); rv != CKR_OK) return rv;
    }

    std::uint8_t built[kHeaderRoom];
    if (!haveHeader) {
        std::uint32_t len = sizeof(built);
        CK_RV rv = FormatHeader(kind, fid, size, dfName, dfNameLen, access, built, &len);
        if (rv != CKR_OK) {
            TraceLog("CCardMiotec::CreateFile() Format header failed\n");
            return rv;
        }
        header = built;
        headerLen = len;
    } else if (headerLen > kHeaderRoom) {
        TraceLog("CCardMiotec::CreateFile() Illegal header value\n");
        return CKR_OK;
    }
    CK_RV rv = Transmit(m_class, kInsCreate, 0x00, 0x00, header, headerLen, nullptr, 0, nullptr, &sw, kCardTimeout);
    rv = Result(rv, sw);
    if (rv == CKR_OK && kind != 2) {
        // Generation has to be tested first. In that case `data` still points to the key record,
        // and the other branch would write that record into the file.
        if (generate) rv = GenerateKey(key);
        else if (data && dataLen) rv = UpdateBinary(0, data, dataLen);
    }
    // A directory that is already there counts as created. For other kinds the error stands, and
    // nothing has been written to the existing file.
    if (rv == kFileExists && kind == 2) {
        TraceLog("CCardMiotec::CreateFile() WARNING Create DF failed but this is ignored...\n");
        rv = CKR_OK;
    }
    return rv;
}
