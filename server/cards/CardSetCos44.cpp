// The Setec SetCos 4.4 drivers (see CardSetCos44.h).
#include "server/cards/CardSetCos44.h"

#include <cstring>

#include "platform/SecureMemory.h"

namespace {

constexpr std::uint8_t kInsVerify = 0x20;
constexpr std::uint8_t kInsChange = 0x24;
constexpr std::uint8_t kInsUnblock = 0x2C;
constexpr std::uint8_t kInsSelect = 0xA4;
constexpr std::uint8_t kInsMse = 0x22;
constexpr std::uint8_t kInsPso = 0x2A;
constexpr std::uint8_t kInsCreate = 0xE0;
constexpr std::uint8_t kInsActivate = 0x44;
constexpr std::uint8_t kInsPutData = 0xDA;
constexpr std::uint8_t kInsGenerate = 0x46;
constexpr std::uint8_t kInsGetData = 0xCA;
constexpr std::uint32_t kPinFileTimeout = 50000;
// Bounds both the headers built by CreateFile and those handed in by its caller. The longest built
// one, a DF with a 16-byte name and four access rules, takes 57 bytes.
constexpr std::uint32_t kHeaderRoom = 64;

constexpr StatusRule kSetCosStatusRules[] = {
    {0xFFFF, 0x6983, CKR_PIN_LOCKED},
    {0xFFFF, 0x6A82, CKR_DEVICE_ERROR},
};

// The PIN file made in every new DF: file 1001, 7 records of 28 bytes.
constexpr std::uint8_t kPinFile[] = {0x6F, 0x17, 0x81, 0x02, 0x00, 0xC4, 0x82, 0x05, 0x0A, 0x41, 0x00,
                                     0x1C, 0x07, 0x83, 0x02, 0x10, 0x01, 0x86, 0x03, 0x22, 0x02, 0x21,
                                     0x8A, 0x01, 0x07};
constexpr std::uint8_t kProprietary[] = {0xA5, 0x08, 0xC1, 0x01, 0x81, 0xC2, 0x03, 0x82, 0x83, 0x84};

// Picks the bit table in AccessMode, because the same access index maps to different bits for a
// directory, a plain file and a key file.
enum class Template { Df, Ef, KeyFile };

// The access-mode byte of access type c: the OR of each index's bit whose type is c.
std::uint8_t AccessMode(const AccessConditions& a, std::uint32_t c, Template t)
{
    // Each table is indexed like the access conditions, and a zero means that the index has no bit
    // for this kind of file. Index 2, the use of a key, is zero in all three because
    // KeyCommandRules handles it. A plain file whose eight conditions are all Always gets
    // 01|06|06|40|10|08 = 0x5F.
    static const std::uint8_t kDf[8] = {0, 0, 0, 0x06, 0x41, 0x10, 0x10, 0x08};
    static const std::uint8_t kEf[8] = {0x01, 0x06, 0, 0x06, 0x40, 0, 0x10, 0x08};
    static const std::uint8_t kKey[8] = {0, 0x02, 0, 0x04, 0x40, 0, 0x10, 0x08};
    const std::uint8_t* bits = t == Template::Df ? kDf : t == Template::Ef ? kEf : kKey;
    std::uint8_t am = 0;
    for (std::size_t i = 0; i < 8; ++i)
        if (a[i] == c) am |= bits[i];
    // The key table has no bit at index 0, so this adds 01 to the Always rule of a key file
    // whatever its conditions are. That rule is therefore present in every key file header.
    if (t == Template::KeyFile && c == AccessConditions::Always) am |= 0x01;
    return am;
}

// The security attributes (tag 86): one rule per access type that has bits.
void SecurityRules(const AccessConditions& a, Template t, std::uint8_t* out, std::uint32_t* n)
{
    // Rules are appended at *n, which the caller must have set. An Always rule takes two bytes and
    // the other three kinds take three, so at most 11 bytes are added. A condition outside these
    // four types yields no rule.
    std::uint8_t am = AccessMode(a, AccessConditions::Always, t);
    if (am) {
        out[(*n)++] = 0x01;
        out[(*n)++] = am;
    }
    am = AccessMode(a, AccessConditions::ExternalAuth, t);
    if (am) {
        out[(*n)++] = 0x22;
        out[(*n)++] = am;
        out[(*n)++] = 0x21;
    }
    am = AccessMode(a, AccessConditions::FirstPin, t);
    if (am) {
        out[(*n)++] = 0x02;
        out[(*n)++] = am;
        out[(*n)++] = 0x01;
    }
    am = AccessMode(a, AccessConditions::SecondPin, t);
    if (am) {
        out[(*n)++] = 0x02;
        out[(*n)++] = am;
        // Both PINs use the same leading 02; this last byte tells them apart, 01 for the first and
        // 81 for the second.
        out[(*n)++] = 0x81;
    }
}

// The key file's command rules: signing and deciphering under the use condition A[2].
void KeyCommandRules(const AccessConditions& a, std::uint8_t usage, std::uint8_t* out, std::uint32_t* n)
{
    std::uint8_t head = 0, cond = 0;
    bool hasCond = false;
    // A use condition of 0 writes no command rule at all, whereas Always writes rules without a
    // trailing condition byte.
    switch (a[AccessConditions::Compute]) {
    case 0: return;
    case AccessConditions::ExternalAuth: head = 0xA5; cond = 0x21; hasCond = true; break;
    case AccessConditions::FirstPin: head = 0x85; cond = 0x01; hasCond = true; break;
    case AccessConditions::SecondPin: head = 0x85; cond = 0x81; hasCond = true; break;
    case AccessConditions::Always: head = 0x85; break;
    default: head = 0x00; break;
    }
    // Appends five bytes, or six with a condition. The 2A is the PERFORM SECURITY OPERATION
    // instruction, and p1 and p2 are the same values that ComputeRSAByPath sends, so the two
    // places must stay in step. Signing under the first PIN gives 85 31 2A 9E 9A 01.
    auto rule = [&](std::uint8_t p1, std::uint8_t p2) {
        const std::uint8_t bytes[] = {head, 0x31, 0x2A, p1, p2};
        std::memcpy(out + *n, bytes, sizeof bytes);
        *n += sizeof bytes;
        if (hasCond) out[(*n)++] = cond;
    };
    // Usage bits C0 allow signing and bits 30 allow deciphering; a usage of 0 allows both. So 0x80
    // writes the 9E 9A rule alone, and 0x20 the 80 86 rule alone.
    if (usage == 0 || (usage & 0xC0)) rule(0x9E, 0x9A);
    if (usage == 0 || (usage & 0x30)) rule(0x80, 0x86);
}

// 6F L, then the parts; 0x02 when the room is short.
CK_RV Finish(const std::uint8_t* body, std::uint32_t n, std::uint8_t* out, std::uint32_t* length)
{
    // *length comes in as the room in out and leaves as the size written, but stays unchanged on
    // failure. The 0x7F limit keeps the length in its one-byte form.
    if (n + 2 > *length || n > 0x7F) return CKR_HOST_MEMORY;
    out[0] = 0x6F;
    out[1] = static_cast<std::uint8_t>(n);
    std::memcpy(out + 2, body, n);
    *length = n + 2;
    return CKR_OK;
}

// Appends without a bounds check, so each caller's body array must be large enough for its longest
// template.
void Put(std::uint8_t* body, std::uint32_t* n, std::initializer_list<std::uint8_t> bytes)
{
    for (std::uint8_t b : bytes) body[(*n)++] = b;
}

// Rounds the quotient up: 17 over 16 gives 2. The divisor must not be zero.
std::uint32_t CeilDiv(std::uint32_t a, std::uint32_t b) { return (a + b - 1) / b; }

} // namespace

CCardSetCos44::CCardSetCos44(CReader* reader, std::uint32_t cardType) : CCardISO(reader, cardType, 0xA0)
{
    m_manufacturer = "Setec";
    m_model = "Setcos";
    m_usesAid = 1;
    ExtendStatusRules(kSetCosStatusRules);
}

CCardSetCos441::CCardSetCos441(CReader* reader) : CCardSetCos44(reader, CardTypeSetCos441)
{
    m_osVersion[0] = 4;
    m_osVersion[1] = 41;
    // The PIN commands take their class from m_class, so on this card they go out with 00, the
    // value that the other commands here state outright.
    m_class = 0x00;
}

std::uint8_t CCardSetCos44::GetPinTries(std::uint8_t ref)
{
    // The tries come from the answers to earlier PIN commands, not from a query to the card. An
    // entry with both bytes zero is free, and a reference without an entry is reported as 3 tries.
    for (const auto& e : m_tries)
        if ((e[0] || e[1]) && e[0] == ref) return e[1];
    return 3;
}

void CCardSetCos44::SetPinTries(std::uint8_t ref, std::uint8_t tries)
{
    // An existing entry is looked for first, so that a reference never takes up two. A blocked
    // PIN, such as reference 2 with 0 tries, still counts as used because its reference is not
    // zero. When the table is full a new reference is not recorded.
    for (auto& e : m_tries)
        if ((e[0] || e[1]) && e[0] == ref) {
            e[1] = tries;
            return;
        }
    for (auto& e : m_tries)
        if (!e[0] && !e[1]) {
            e[0] = ref;
            e[1] = tries;
            return;
        }
}

CK_RV CCardSetCos44::TranslateStatus(std::uint16_t sw) { return CCardISO::TranslateStatus(sw); }

CK_RV CCardSetCos44::PinStatus(std::uint8_t ref, std::uint16_t sw)
{
    // Records the count before the status is translated, so a wrong PIN updates it even though the
    // caller gets an error: 63C2 stores 2. Other words, 6983 among them, leave the stored count as
    // it was.
    if (sw == 0x9000)
        SetPinTries(ref, 3);
    else if ((sw & 0xFFF0) == 0x63C0)
        SetPinTries(ref, static_cast<std::uint8_t>(sw & 0x0F));
    return TranslateStatus(sw);
}

CK_RV CCardSetCos44::VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n)
{
    // Reference 0x80 is not a PIN: its bytes are used for an external authentication, and the
    // tries table is not touched.
    if (ref == 0x80) return ExternalAuthenticate(0x01, pin, n);
    if (n > 255 || (n && !pin)) return CKR_DEVICE_ERROR;
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(m_class, kInsVerify, 0x00, ref, pin, n, nullptr, 0, nullptr, &sw, kShortTimeout);
    // Without an answer from the card sw says nothing about the PIN, so the tries must not be
    // updated from it.
    if (rv != CKR_OK) return rv;
    return PinStatus(ref, sw);
}

CK_RV CCardSetCos44::ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen,
                               const std::uint8_t* newPin, std::uint32_t newLen)
{
    if (ReaderHasPinPad()) ReaderSetPinPadFormat(6, static_cast<std::uint8_t>(oldLen + 6));
    std::uint16_t sw = 0;
    CK_RV rv = SendJoined(m_class, kInsChange, 0x00, ref, oldPin, oldLen, newPin, newLen, &sw, kShortTimeout);
    if (rv != CKR_OK) return rv;
    return PinStatus(ref, sw);
}

CK_RV CCardSetCos44::UnblockPin(std::uint8_t ref, const std::uint8_t* newPin, std::uint32_t newLen,
                                const std::uint8_t* puk, std::uint32_t pukLen)
{
    if (ReaderHasPinPad()) ReaderSetPinPadFormat(6, static_cast<std::uint8_t>(pukLen + 6));
    std::uint16_t sw = 0;
    CK_RV rv = SendJoined(m_class, kInsUnblock, 0x00, ref, puk, pukLen, newPin, newLen, &sw, kShortTimeout);
    rv = Result(rv, sw);
    // Success restores the count to 3. Unlike VerifyPin and ChangePin, this method does not go
    // through PinStatus, so a 63Cx answer to an unblocking attempt does not change the PIN's
    // stored count.
    if (rv == CKR_OK) SetPinTries(ref, 3);
    return rv;
}

CK_RV CCardSetCos44::ParseFcp(const std::uint8_t* fcp, std::uint32_t length)
{
    // Cleared first, so a description without tag 81 reports size 0 instead of the previous
    // file's. For 6F 07 81 02 01 00 82 01 01 the walk skips the outer header, reads 256 from tag
    // 81 and steps over tag 82.
    m_selectedFileSize = 0;
    if (!fcp) return length ? CKR_DEVICE_ERROR : CKR_OK;
    std::uint32_t pos = 0;
    if (length >= 2 && fcp[0] == 0x6F) pos = 2;
    while (pos < length) {
        if (length - pos < 2) return CKR_DEVICE_ERROR;
        const std::uint8_t tag = fcp[pos];
        const std::uint32_t len = fcp[pos + 1];
        pos += 2;
        // A tag missing from these cases has just its two header bytes skipped, and its value is
        // then read as further tags. A new tag that holds plain data must therefore join the
        // skipped ones.
        switch (tag) {
        case 0x81:
            if (len < 2 || len > length - pos) return CKR_DEVICE_ERROR;
            m_selectedFileSize = (static_cast<std::uint32_t>(fcp[pos]) << 8) | fcp[pos + 1];
            pos += len;
            break;
        case 0x82: case 0x83: case 0x84: case 0x86: case 0x8A: case 0xA5:
            // Skipped: a value cut short by the end of the data ends the FCP.
            if (len > length - pos) return CKR_OK;
            pos += len;
            break;
        default:
            // A container: its value is read on as TLVs.
            break;
        }
    }
    return CKR_OK;
}

CK_RV CCardSetCos44::SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen)
{
    // An empty path succeeds without sending anything, and leaves both *fciLen and the cached path
    // as they were. Any other path needs a buffer for the reply, because ParseFcp reads the file
    // size from it.
    if (n == 0) return CKR_OK;
    if (!path || !fci || !fciLen) return CKR_DEVICE_ERROR;
    // Every direct selection moves the card away from what SelectRelative cached.
    m_selectedPath.Clear();
    // *fciLen is overwritten after each id, so the full room is saved for the replies that follow.
    const std::uint32_t room = *fciLen;
    for (std::uint32_t i = 0; i + 1 < n; i += 2) {
        std::uint32_t got = room;
        std::uint16_t sw = 0;
        CK_RV rv = Transmit(0x00, kInsSelect, 0x00, 0x00, path + i, 2, fci, room, &got, &sw, kShortTimeout);
        if (rv != CKR_OK) return rv;
        rv = TranslateStatus(sw);
        if (rv != CKR_OK) return rv;
        const std::uint8_t sw1 = static_cast<std::uint8_t>(sw >> 8);
        // These status words carry a length in their low byte. The extra fetch is made just when
        // the selection itself brought no data; 611C then asks for 28 bytes, or fewer if the
        // buffer is smaller.
        if (got == 0 && (sw1 == 0x9F || sw1 == 0x61 || sw1 == 0x6C)) {
            got = std::min<std::uint32_t>(sw & 0xFF, room);
            rv = GetResponse(fci, room, &got);
            if (rv != CKR_OK) return rv;
        }
        rv = ParseFcp(fci, got);
        if (rv != CKR_OK) return rv;
        *fciLen = got;
    }
    return CKR_OK;
}

CK_RV CCardSetCos44::ComputeRSAByPath(std::uint8_t* data, std::uint32_t n, const std::uint8_t* keyPath,
                                      std::uint32_t keyPathLen, std::uint32_t, std::uint8_t ref,
                                      const std::uint8_t* pin, std::uint32_t pinLen)
{
    // At least two bytes of data are needed to tell signing from deciphering, and two bytes of
    // path to name the key file. The key's path is selected before the PIN is verified, and the
    // security environment is set last before the operation.
    if (!data || n < 2 || !keyPath || keyPathLen < 2) return CKR_DEVICE_ERROR;
    CK_RV rv = SelectRelative(keyPath, keyPathLen);
    if (rv != CKR_OK) return rv;
    if (pin) {
        rv = VerifyPin(ref, pin, pinLen);
        if (rv != CKR_OK) return rv;
    }
    // A PKCS #1 type 1 block is signed, anything else deciphered.
    const bool sign = data[0] == 0x00 && data[1] == 0x01;
    // Lc is one byte: a block that does not fit is refused, never cut.
    if (n > (sign ? 255u : 254u)) return CKR_DEVICE_ERROR;
    // Tag 81 names the key file by the last two bytes of its path, so a path that ends in 4B01
    // gives 81 02 4B 01. P2 below selects the signature template (B6) or the confidentiality
    // template (B8).
    const std::uint8_t env[] = {0x80, 0x01, 0x00, 0x81, 0x02, keyPath[keyPathLen - 2], keyPath[keyPathLen - 1]};
    std::uint16_t sw = 0;
    rv = Transmit(0x00, kInsMse, 0x41, sign ? 0xB6 : 0xB8, env, sizeof env, nullptr, 0, nullptr, &sw, kLongTimeout);
    rv = Result(rv, sw);
    if (rv != CKR_OK) return rv;
    std::uint32_t got = n;
    if (sign) {
        rv = Transmit(0x00, kInsPso, 0x9E, 0x9A, data, n, data, n, &got, &sw, kLongTimeout);
    } else {
        // The card expects a padding indicator byte of 00 before the cryptogram. That extra byte
        // is why deciphering accepts at most 254 bytes where signing accepts 255.
        SecureBytes block;
        if (!platform::SecureResize(block, n + 1)) return CKR_HOST_MEMORY;
        block[0] = 0x00;
        std::memcpy(block.data() + 1, data, n);
        rv = Transmit(0x00, kInsPso, 0x80, 0x86, block.data(), n + 1, data, n, &got, &sw, kLongTimeout);
    }
    if (rv != CKR_OK) return rv;
    const std::uint8_t sw1 = static_cast<std::uint8_t>(sw >> 8);
    if (sw1 == 0x9F || sw1 == 0x61 || sw1 == 0x6C) {
        // A low byte of 0 stands for 256, so 6100 with n = 128 fetches 128 bytes. The result
        // replaces the input in data, and its length is not passed back to the caller.
        got = std::min<std::uint32_t>(sw & 0xFF ? sw & 0xFF : 256, n);
        return GetResponse(data, n, &got);
    }
    return TranslateStatus(sw);
}

std::uint32_t CCardSetCos44::KeyFileSize(std::uint32_t bits, std::uint32_t exponentLength)
{
    const std::uint32_t b = bits / 8;
    // For 1024 bits and a 3-byte exponent, b is 128 and the sum is 48*4 + 32*4 + 3 + 128 + 58 =
    // 509 bytes.
    return 48 * CeilDiv(CeilDiv(b, 2), 16) + 32 * CeilDiv(b / 2, 16) + exponentLength + b + 58;
}

CK_RV CCardSetCos44::DfTemplate(std::uint16_t fid, std::uint32_t size, const std::uint8_t* name,
                                std::uint32_t nameLen, const AccessConditions& access, std::uint8_t* out,
                                std::uint32_t* length)
{
    if (nameLen > 16) return CKR_ARGUMENTS_BAD;
    std::uint8_t body[128];
    std::uint32_t n = 0;
    // A directory's size is doubled and raised by 2 before it is stored: 1000 becomes 2002, sent
    // as 07 D2. The field has 16 bits, so sizes up to 32766 fit.
    const std::uint32_t value = 2 * size + 2;
    Put(body, &n, {0x81, 0x02, static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
    Put(body, &n, {0x82, 0x01, 0x38, 0x83, 0x02, static_cast<std::uint8_t>(fid >> 8), static_cast<std::uint8_t>(fid)});
    if (name && nameLen) {
        Put(body, &n, {0x84, static_cast<std::uint8_t>(nameLen)});
        std::memcpy(body + n, name, nameLen);
        n += nameLen;
    }
    // The rules are built apart from the body because their length must be written before them.
    std::uint8_t rules[32];
    std::uint32_t r = 0;
    SecurityRules(access, Template::Df, rules, &r);
    Put(body, &n, {0x86, static_cast<std::uint8_t>(r)});
    std::memcpy(body + n, rules, r);
    n += r;
    Put(body, &n, {0x8A, 0x01, 0x01});
    std::memcpy(body + n, kProprietary, sizeof kProprietary);
    n += sizeof kProprietary;
    return Finish(body, n, out, length);
}

CK_RV CCardSetCos44::EfTemplate(std::uint16_t fid, std::uint32_t size, const AccessConditions& access,
                                std::uint8_t* out, std::uint32_t* length)
{
    std::uint8_t body[96];
    std::uint32_t n = 0;
    // Here the size is stored as given, 300 as 01 2C, unlike in DfTemplate. The descriptor byte
    // after 82 01 is 01 for a plain file, 11 in KeyFileTemplate and 38 for a directory.
    Put(body, &n, {0x81, 0x02, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size), 0x82, 0x01,
                   0x01, 0x83, 0x02, static_cast<std::uint8_t>(fid >> 8), static_cast<std::uint8_t>(fid)});
    std::uint8_t rules[32];
    std::uint32_t r = 0;
    SecurityRules(access, Template::Ef, rules, &r);
    Put(body, &n, {0x86, static_cast<std::uint8_t>(r)});
    std::memcpy(body + n, rules, r);
    n += r;
    Put(body, &n, {0x8A, 0x01, 0x01});
    return Finish(body, n, out, length);
}

CK_RV CCardSetCos44::KeyFileTemplate(std::uint16_t fid, std::uint32_t size, const AccessConditions& access,
                                     std::uint8_t usage, std::uint8_t* out, std::uint32_t* length)
{
    std::uint8_t body[96];
    std::uint32_t n = 0;
    Put(body, &n, {0x81, 0x02, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size), 0x82, 0x01,
                   0x11, 0x83, 0x02, static_cast<std::uint8_t>(fid >> 8), static_cast<std::uint8_t>(fid)});
    std::uint8_t rules[48];
    std::uint32_t r = 0;
    SecurityRules(access, Template::KeyFile, rules, &r);
    // Continues at the same r, so access rules and command rules share one tag 86. Together they
    // take at most 11 + 12 = 23 bytes.
    KeyCommandRules(access, usage, rules, &r);
    Put(body, &n, {0x86, static_cast<std::uint8_t>(r)});
    std::memcpy(body + n, rules, r);
    n += r;
    Put(body, &n, {0x8A, 0x01, 0x01});
    return Finish(body, n, out, length);
}

CK_RV CCardSetCos44::CreatePinFile()
{
    std::uint16_t sw = 0;
    // The command names no parent, so the file is made in whatever directory is current.
    // CreateFile relies on this by calling it straight after the new DF is created.
    CK_RV rv = Transmit(0x00, kInsCreate, 0x00, 0x00, kPinFile, sizeof kPinFile, nullptr, 0, nullptr, &sw,
                        kPinFileTimeout);
    return Result(rv, sw);
}

CK_RV CCardSetCos44::GenerateKey(std::uint16_t fid, CardKeySpec* key)
{
    if (!key) return CKR_ARGUMENTS_BAD;
    // The descriptor ties the key to its file: for fid 4B01, byte 0 is 01 and bytes 19 and 20 are
    // 4B 01. It must reach the card before GENERATE, whose own data names no file.
    std::uint8_t descriptor[24] = {};
    descriptor[0] = static_cast<std::uint8_t>(fid);
    descriptor[1] = 0xC2;
    descriptor[19] = static_cast<std::uint8_t>(fid >> 8);
    descriptor[20] = static_cast<std::uint8_t>(fid);
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(0x00, kInsPutData, 0x01, 0x03, descriptor, sizeof descriptor, nullptr, 0, nullptr, &sw,
                        kLongTimeout);
    rv = Result(rv, sw);
    if (rv != CKR_OK) return rv;
    const std::uint32_t e = key->publicExponent.length;
    if (e > 64 || e > sizeof key->publicExponent.bytes) return CKR_DEVICE_ERROR;
    std::uint8_t gen[6 + 64];
    // Both lengths go out in bits, high byte first: a 1024-bit modulus as 04 00 and a 3-byte
    // exponent as 00 18. The exponent itself follows from byte 6.
    const std::uint32_t bits = key->modulusBits, ebits = e * 8;
    gen[0] = 0x92;
    gen[1] = 0x00;
    gen[2] = static_cast<std::uint8_t>(bits >> 8);
    gen[3] = static_cast<std::uint8_t>(bits);
    gen[4] = static_cast<std::uint8_t>(ebits >> 8);
    gen[5] = static_cast<std::uint8_t>(ebits);
    if (e) std::memcpy(gen + 6, key->publicExponent.bytes, e);
    rv = Transmit(0x00, kInsGenerate, 0x00, 0x00, gen, 6 + e, nullptr, 0, nullptr, &sw, kLongTimeout);
    rv = Result(rv, sw);
    if (rv != CKR_OK) return rv;
    std::uint8_t answer[255];
    std::uint32_t got = 0xFF;
    rv = Transmit(0x00, kInsGetData, 0x01, 0x01, nullptr, 0, answer, sizeof answer, &got, &sw, kLongTimeout);
    // 6Cxx states the exact length to ask for, and the same command is repeated with it. For a
    // 1024-bit key that is 6C82: 130 bytes, two before the 128-byte modulus.
    if (rv == CKR_OK && (sw >> 8) == 0x6C) {
        got = sw & 0xFF;
        rv = Transmit(0x00, kInsGetData, 0x01, 0x01, nullptr, 0, answer, sizeof answer, &got, &sw, kLongTimeout);
    }
    rv = Result(rv, sw);
    if (rv != CKR_OK) return rv;
    // Two bytes, then the modulus: an answer shorter than that, or a modulus
    // longer than the record holds, is refused.
    if (got < 3 || got - 2 > sizeof key->modulus.bytes) return CKR_DEVICE_ERROR;
    key->modulus.length = got - 2;
    std::memcpy(key->modulus.bytes, answer + 2, got - 2);
    return CKR_OK;
}

CK_RV CCardSetCos44::CreateFile(std::uint32_t kind, std::uint16_t fid, std::uint32_t size, const std::uint8_t* dfName,
                                std::uint32_t dfNameLen, AccessConditions* access, std::uint8_t* data,
                                std::uint32_t dataLen, std::uint8_t* header, std::uint32_t headerLen)
{
    std::uint8_t built[kHeaderRoom] = {};
    std::uint32_t length = sizeof built;
    const std::uint8_t* use = built;
    AccessConditions none;
    const AccessConditions& a = access ? *access : none;
    CardKeySpec* key = nullptr;
    // A header from the caller replaces the built one and also skips the work that depends on
    // kind: writing data, generating a key and making the PIN file. CREATE and ACTIVATE are still
    // sent.
    if (header && headerLen) {
        if (headerLen > kHeaderRoom) return CKR_HOST_MEMORY;
        use = header;
        length = headerLen;
    } else {
        CK_RV rv = CKR_OK;
        switch (kind) {
        case 2:
            rv = DfTemplate(fid, size, dfName, dfNameLen, a, built, &length);
            break;
        case 1:
            rv = EfTemplate(fid, size, a, built, &length);
            break;
        case 4: {
            if (!data || dataLen != sizeof(CardKeySpec)) return CKR_ARGUMENTS_BAD;
            // The record is used in place, so the modulus that GenerateKey stores ends up in the
            // caller's data buffer. The exact size check above guards this cast.
            key = reinterpret_cast<CardKeySpec*>(data);
            if (key->modulusBits < 512 || key->modulusBits > 1024) return CKR_FUNCTION_NOT_SUPPORTED;
            // For a key generated on the card the caller's size is ignored and worked out from the
            // key lengths.
            if (key->generateOnCard) size = KeyFileSize(key->modulusBits, key->publicExponent.length);
            rv = KeyFileTemplate(fid, size, a, key->usageBits, built, &length);
            break;
        }
        case 3: {
            // Kind 3 creates no file: the caller's data goes out in a single PUT DATA, and the
            // method returns before CREATE and ACTIVATE.
            std::uint16_t sw = 0;
            rv = Transmit(0x00, kInsPutData, 0x01, a[0] == AccessConditions::ExternalAuth ? 0x02 : 0x01, data,
                          dataLen, nullptr, 0, nullptr, &sw, kLongTimeout);
            return Result(rv, sw);
        }
        default:
            length = sizeof built;  // 64 zero bytes
            break;
        }
        if (rv != CKR_OK) return rv;
    }
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(0x00, kInsCreate, 0x00, 0x00, use, length, nullptr, 0, nullptr, &sw, kLongTimeout);
    rv = Result(rv, sw);
    if (rv != CKR_OK) return rv;
    // The same condition as above, which guarantees that key is set whenever kind 4 reaches its
    // branch here.
    if (!(header && headerLen)) {
        if (kind == 1 && dataLen) {
            rv = UpdateBinary(0, data, dataLen);
            if (rv != CKR_OK) return rv;
        } else if (kind == 4) {
            if (!key->generateOnCard) return CKR_FUNCTION_NOT_SUPPORTED;  // no key import: the file stays empty
            rv = GenerateKey(fid, key);
            if (rv != CKR_OK) return rv;
        } else if (kind == 2) {
            rv = CreatePinFile();
            if (rv != CKR_OK) return rv;
            // Making the PIN file moves the card's selection, so the new directory is selected
            // again before ACTIVATE.
            const std::uint8_t id[2] = {static_cast<std::uint8_t>(fid >> 8), static_cast<std::uint8_t>(fid)};
            rv = SelectRelative(id, 2);
            if (rv != CKR_OK) return rv;
        }
    }
    // Comes last because it carries no file id and acts on the current file, once the contents are
    // in place. If an earlier step fails, the method has already returned and the file is left
    // created but not activated.
    rv = Transmit(0x00, kInsActivate, 0x00, 0x00, nullptr, 0, nullptr, 0, nullptr, &sw, kLongTimeout);
    return Result(rv, sw);
}
