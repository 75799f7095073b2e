/*
 * Drives a TCOS smart card by turning each operation into card commands and translating the status
 * word through Outcome. Selection leads the rest: the parsed file description sets the file size,
 * the record length and a key usage flag, and that flag decides which signing command ComputeRSA
 * sends, so the key file must be selected first. File creation builds a header of tagged fields
 * with access rules, sends it, writes the contents and finishes with a closing command. PIN try
 * counts are cached and asked for again after a PIN change or unblock.
 */
#include "server/cards/CardTCOS.h"

#include <algorithm>
#include <cstring>

#include "CryptoLib/random.h"
#include "common/Trace.h"
#include "platform/SecureMemory.h"
#include "server/cards/CardStarcos.h"

namespace {

// Class byte for the commands that create, finish and delete files; the other commands here go out
// with m_class.
constexpr std::uint8_t kProprietary = 0x80;
constexpr std::uint32_t kRsaTimeout = 3000;
// Also the largest ready-made header a caller may hand to CreateFile.
constexpr std::uint32_t kTemplateRoom = 256;
// Ample for any key the header can describe: its record length is one byte, so six fields take at
// most 6 * 255 = 1530 bytes.
constexpr std::uint32_t kKeyRoom = 4096;

// Card-specific statuses added to the base class rules by the constructor. 6983 and 6984 both mean
// a locked PIN, in step with TriesOf, which reads both as zero tries. 6A89 and 6A8A get a code of
// their own so that a caller can tell an existing file from a device error.
const StatusRule kTcosStatusRules[] = {
    {0xFFFF, 0x6381, CKR_OK},
    {0xFFFF, 0x6581, CKR_DEVICE_ERROR},
    {0xFFFF, 0x6600, CKR_DEVICE_ERROR},
    {0xFFFF, 0x66F0, CKR_DEVICE_ERROR},
    {0xFFFF, 0x6700, CKR_DEVICE_ERROR},
    {0xFFFF, 0x6981, CKR_DEVICE_ERROR},
    {0xFFFF, 0x6983, CKR_PIN_LOCKED},
    {0xFFFF, 0x6984, CKR_PIN_LOCKED},
    {0xFFFF, 0x6985, CKR_DEVICE_ERROR},
    {0xFFFF, 0x6986, CKR_DEVICE_ERROR},
    {0xFFFF, 0x6987, CKR_DEVICE_ERROR},
    {0xFFFF, 0x6988, CKR_DEVICE_ERROR},
    {0xFFFF, 0x6A80, CKR_DEVICE_ERROR},
    {0xFFFF, 0x6A82, CKR_DEVICE_ERROR},
    {0xFFFF, 0x6A83, CKR_DEVICE_ERROR},
    {0xFFFF, 0x6A84, CKR_DEVICE_MEMORY},
    {0xFFFF, 0x6A85, CKR_DEVICE_ERROR},
    {0xFFFF, 0x6A86, CKR_DEVICE_ERROR},
    {0xFFFF, 0x6A87, CKR_DEVICE_ERROR},
    {0xFFFF, 0x6A88, CKR_DEVICE_ERROR},
    {0xFFFF, 0x6A89, CCardISO::kFileExists},
    {0xFFFF, 0x6A8A, CCardISO::kFileExists},
    {0xFFFF, 0x6B00, CKR_DEVICE_ERROR},
};

// Tries that a VERIFY without data tells, or -1 when it tells none.
int TriesOf(std::uint16_t sw)
{
    // The low nibble is the count: 63C2 gives 2. A success status such as 9000 falls through to
    // -1, because it says nothing about the tries left.
    if ((sw & 0xFF00) == 0x6300) return sw & 0x0F;
    if (sw == 0x6983 || sw == 0x6984) return 0;
    return -1;
}

} // namespace

CCardTCOS::CCardTCOS(CReader* reader) : CCardISO(reader, CardTypeTCOS)
{
    ExtendStatusRules(kTcosStatusRules);
}

CCardTCOS::~CCardTCOS()
{
    m_serial.Clear();
}

CK_RV CCardTCOS::Outcome(std::uint16_t sw)
{
    // 61xx announces answer bytes still waiting on the card. Over T=0 GetResponse cannot fetch
    // them, so the command counts as failed; over T=1 the status goes through the normal rules.
    if (Sw1(sw) == 0x61 && !ReaderIsT1()) return CKR_DEVICE_ERROR;
    return TranslateStatus(sw);
}

CK_RV CCardTCOS::HostRandom(std::uint8_t* buffer, std::uint32_t n)
{
    return randomBytes(buffer, n) == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

// ---------------------------------------------------------------- PINs

std::uint8_t CCardTCOS::GetPinTries(std::uint8_t ref)
{
    // References 1 and 2 are served from m_pinTries, which is refreshed only when ChangePin or
    // UnblockPin has raised the flag. Both slots start at 3, so a reference whose query fails or
    // tells no count keeps that value.
    if (m_rereadTries) {
        m_pinTries[0] = m_pinTries[1] = 3;
        for (std::uint8_t r = 1; r <= 2; ++r) {
            std::uint16_t sw = 0;
            // A VERIFY without data asks for the state of the PIN and presents no value, so it
            // costs no try.
            if (Transmit(m_class, 0x20, 0x00, r, nullptr, 0, nullptr, 0, nullptr, &sw, kShortTimeout) != CKR_OK)
                continue;
            int tries = TriesOf(sw);
            if (tries >= 0) m_pinTries[r - 1] = static_cast<std::uint8_t>(tries);
        }
        m_rereadTries = 0;
    }
    // Bit 0x80 is dropped to find the slot, so 0x81 and 0x01 share one count. The query for other
    // references below sends the full value.
    const std::uint8_t low = ref & 0x7F;
    if (low == 1 || low == 2) return m_pinTries[low - 1];
    std::uint16_t sw = 0;
    if (Transmit(m_class, 0x20, 0x00, ref, nullptr, 0, nullptr, 0, nullptr, &sw, kShortTimeout) == CKR_OK) {
        int tries = TriesOf(sw);
        if (tries >= 0) return static_cast<std::uint8_t>(tries);
    }
    // The card told nothing: what the driver knows of the reference (3: unknown).
    return CCard::GetPinTries(low);
}

CK_RV CCardTCOS::VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n)
{
    if (ref != 0x80) {
        std::uint16_t sw = 0;
        CK_RV rv = Transmit(m_class, 0x20, 0x00, ref, pin, n, nullptr, 0, nullptr, &sw, kShortTimeout);
        if (rv != CKR_OK) return rv;
        // The raw status is passed on before translation, since the count sits in its low nibble
        // and a translated error code no longer holds it.
        StoreTries(ref & 0x7F, sw);
        // The card answers 6985 to a PIN that needs no verification now.
        if (sw == 0x6985) return CKR_OK;
        return Outcome(sw);
    }

    // Reference 0x80: authentication with the caller's triple-DES key.
    std::uint32_t keyLen = pin ? n : 0;
    while (keyLen > 0 && pin[keyLen - 1] == 0) --keyLen;
    // After trailing zeros are cut, fewer than 16 bytes cannot be a two-key triple-DES key, so the
    // value is treated as a PIN. AccessTypeIndex(2) is 0, so the nested call takes the plain
    // VERIFY branch and cannot recurse again. A null pin ends up here with length 0.
    if (keyLen < 16) return VerifyPin(AccessTypeIndex(2), pin, keyLen);

    // Final layout before encryption: random bytes 0-6, card challenge 7-14, card serial 15-22,
    // last random byte 23, which makes 7 + 8 + 8 + 1 = 24 bytes, or three DES blocks.
    std::uint8_t block[24] = {};
    CK_RV rv = HostRandom(block, 8);
    if (rv == CKR_OK) {
        // Saves the eighth random byte before the challenge is written over position 7; moving
        // this below GetChallenge would put a challenge byte at the end instead.
        block[23] = block[7];
        // The serial is read once and kept for later authentications. The read comes before
        // GetChallenge because it sends commands of its own, and a card need only honour a
        // challenge for the command right after it.
        if (m_serial.Length() == 0) {
            static const std::uint8_t kSerialPath[4] = {0x3F, 0x00, 0x2F, 0x02};
            std::uint8_t serial[8] = {};
            std::uint32_t len = sizeof(serial);
            rv = ReadFileByPath(kSerialPath, sizeof(kSerialPath), 3, serial, &len, 0, 0, nullptr, 0);
            if (rv == CKR_OK && len != sizeof(serial)) rv = CKR_DEVICE_ERROR;
            if (rv == CKR_OK) m_serial.Assign(serial, sizeof(serial));
        }
    }
    if (rv == CKR_OK) {
        std::memcpy(block + 15, m_serial.Data(), 8);
        rv = GetChallenge(block + 7, 8);
    }
    if (rv == CKR_OK) rv = DesEcbCrypt(block, sizeof(block), pin, keyLen, 1);
    if (rv == CKR_OK) {
        std::uint16_t sw = 0;
        rv = Transmit(m_class, 0x82, 0x0C, 0x01, block, sizeof(block), nullptr, 0, nullptr, &sw, kShortTimeout);
        if (rv == CKR_OK) rv = Outcome(sw);
    }
    // Reached on success and on every failure after the block was set up, so neither the plain nor
    // the encrypted block stays on the stack.
    platform::SecureFill(block, sizeof(block));
    return rv;
}

CK_RV CCardTCOS::ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen,
                           const std::uint8_t* newPin, std::uint32_t newLen)
{
    // Raised before the command, so a refused change, which may have used up a try, also makes the
    // next GetPinTries ask the card.
    m_rereadTries = 1;
    return CCardISO::ChangePin(ref, oldPin, oldLen, newPin, newLen);
}

CK_RV CCardTCOS::UnblockPin(std::uint8_t ref, const std::uint8_t* newPin, std::uint32_t newLen,
                            const std::uint8_t* puk, std::uint32_t pukLen)
{
    m_rereadTries = 1;
    return CCardISO::UnblockPin(ref, newPin, newLen, puk, pukLen);
}

// ---------------------------------------------------------------- selection

CK_RV CCardTCOS::SelectApplication(const std::uint8_t* aid, std::uint32_t n)
{
    // The identifier is remembered: a call with null or length 0 selects the last application
    // again.
    if (n > 0 && aid) m_aid.Assign(aid, n);
    std::uint8_t answer[32];
    std::uint32_t le = sizeof(answer);
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(m_class, 0xA4, 0x04, 0x00, m_aid.Data(), m_aid.Length(), answer, sizeof(answer), &le, &sw,
                        kShortTimeout);
    if (rv != CKR_OK) return rv;
    ParseFCP(answer, le);
    // The path recorded earlier no longer describes the card's position once an application is
    // selected by name.
    m_selectedPath.Clear();
    return Outcome(sw);
}

// Picks the addressing mode from the path. A path starting with 3F00 is sent relative to the
// master file (P1 08) without that prefix, so 3F 00 2F 02 becomes P1 08 with data 2F 02. Any other
// path is relative to the current DF (P1 09). A null path counts as empty.
CK_RV CCardTCOS::SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen)
{
    if (!path) n = 0;
    std::uint8_t p1 = 0x09;
    const std::uint8_t* data = path;
    std::uint32_t length = n;
    if (n >= 2 && path[0] == 0x3F && path[1] == 0x00) {
        p1 = 0x08;
        data += 2;
        length -= 2;
    }
    std::uint32_t room = (fci && fciLen) ? *fciLen : 0;
    std::uint32_t le = room;
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(m_class, 0xA4, p1, 0x00, data, length, room ? fci : nullptr, room, &le, &sw, kShortTimeout);
    if (fciLen) *fciLen = room ? le : 0;
    if (rv != CKR_OK) return rv;
    // Without room for the answer nothing is parsed, so file size, record length and key usage
    // still describe the file parsed before. Ask for the answer when ComputeRSA is to follow.
    if (room) ParseFCP(fci, le);
    return Outcome(sw);
}

// Walks tag, length, value fields with one-byte lengths and stops at the first field that would
// run past the end. An outer 6F tag and its length are skipped. Size and record length restart at
// zero on each call, while m_keyUsage changes only when an 85 field is present. For example, 81 02
// 01 00 gives a file size of 256. CreateFile also feeds it the header it has just sent.
void CCardTCOS::ParseFCP(const std::uint8_t* fcp, std::uint32_t n)
{
    if (!fcp) n = 0;
    std::uint32_t pos = (n >= 2 && fcp[0] == 0x6F) ? 2 : 0;
    m_selectedFileSize = 0;
    m_recordLength = 0;
    while (pos + 2 <= n) {
        const std::uint8_t tag = fcp[pos];
        const std::uint8_t len = fcp[pos + 1];
        const std::uint8_t* v = fcp + pos + 2;
        if (std::uint32_t(len) > n - pos - 2) break;
        if (tag == 0x81 && len >= 2) m_selectedFileSize = v[0] * 256u + v[1];
        else if (tag == 0x82 && len == 3) m_recordLength = v[2];
        else if (tag == 0x85) m_keyUsage = (len == 6 && v[1] == 0xC8) ? 1 : 0;
        pos += 2 + len;
    }
}

CK_RV CCardTCOS::GetResponse(std::uint8_t*, std::uint32_t, std::uint32_t* len)
{
    if (len) *len = 0;
    // T=1 cards answer in full; on T=0 the answer would be lost.
    return ReaderIsT1() ? CKR_OK : CKR_DEVICE_ERROR;
}

// ---------------------------------------------------------------- files

std::uint8_t CCardTCOS::AccessTypeIndex(std::uint32_t accessType)
{
    // Serves both as the PIN reference in VerifyPin and as a byte of the PIN file's 85 value.
    // Unlisted types share index 0 with type 2.
    switch (accessType) {
    case 2: return 0;
    case 3: return 1;
    case 4: return 2;
    case 5: return 3;
    default: return 0;
    }
}

// Writes one 6-byte rule and returns its length. Types 2 to 5 each set a single bit, 0x10 shifted
// left by AccessTypeIndex, so type 4 gives 0x40. Type 6 sets no bit. Any other type writes nothing
// and returns 0, so that command gets no rule.
std::uint32_t CCardTCOS::FormatAccessRule(std::uint8_t* out, std::uint8_t command, std::uint32_t accessType)
{
    std::uint8_t condition;
    switch (accessType) {
    case 2: condition = 0x10; break;
    case 3: condition = 0x20; break;
    case 4: condition = 0x40; break;
    case 5: condition = 0x80; break;
    case 6: condition = 0x00; break;
    default: return 0;
    }
    const std::uint8_t rule[6] = {command, condition, 0x00, 0x00, 0xFF, 0xFF};
    std::memcpy(out, rule, sizeof(rule));
    return sizeof(rule);
}

// Collects command and access type pairs for the kind of file, then encodes them in that order.
// The longest list is that of a PIN file (kind 3) with nine rules, 54 bytes, which fits both
// rules[10] and the room FormatHeader keeps; a new rule must respect both limits. An unknown kind
// yields no rules.
std::uint32_t CCardTCOS::FormatAccessRules(std::uint8_t* out, std::uint32_t kind, const AccessConditions& a)
{
    struct Rule {
        std::uint8_t command;
        std::uint32_t type;
    };
    Rule rules[10];
    std::uint32_t count = 0;
    auto add = [&](std::uint8_t command, std::uint32_t type) { rules[count++] = Rule{command, type}; };
    const std::uint32_t update = a[AccessConditions::Update];
    switch (kind) {
    case 1:
        add(0xB0, a[0]); add(0xD6, update); add(0xE4, a[4]); add(0x44, a[6]); add(0x04, a[7]); add(0xEE, 6);
        break;
    case 2:
        add(0xE0, a[3]); add(0xE4, a[4]); add(0xA4, 6); add(0x44, a[6]); add(0x04, a[7]); add(0xEE, 6);
        break;
    case 3: {
        // Only update types 3 and 4 give the PIN file rules for writing, resetting (2C) and
        // changing (24); with other types these three are left out. VERIFY (20) is tied to type 6,
        // since it must work before any PIN has been presented.
        const bool pinUpdate = update == 3 || update == 4;
        add(0xB0, a[0]);
        if (pinUpdate) add(0xD6, update);
        add(0xE4, a[4]); add(0x44, a[6]); add(0x04, a[7]); add(0x20, 6);
        if (pinUpdate) {
            add(0x2C, 5);
            add(0x24, update);
        }
        add(0xEE, 6);
        break;
    }
    case 4:
        add(0xB0, a[0]); add(0xD6, update); add(0xE4, a[4]); add(0x2A, a[2]); add(0x44, a[6]); add(0x04, a[7]);
        add(0xEE, 6);
        break;
    default:
        return 0;
    }
    std::uint32_t length = 0;
    for (std::uint32_t i = 0; i < count; ++i) length += FormatAccessRule(out + length, rules[i].command, rules[i].type);
    return length;
}

CK_RV CCardTCOS::FormatHeader(std::uint32_t kind, std::uint16_t fid, std::uint32_t size,
                              const std::uint8_t* dfName, std::uint32_t dfNameLen,
                              const AccessConditions* access, std::uint8_t* header, std::uint32_t* headerLen)
{
    if (!header || !headerLen) return CKR_DEVICE_ERROR;
    const AccessConditions none{};
    const AccessConditions& a = access ? *access : none;
    // The longest template: size, descriptor, id, a 16-byte name, the 85 value
    // and ten rules of 6 bytes.
    std::uint8_t t[4 + 5 + 4 + 18 + 8 + 2 + 60];
    std::uint32_t n = 0;
    if (kind != 2) {
        if (size > 0xFFFF) return CKR_DEVICE_ERROR;
        const std::uint8_t e[4] = {0x81, 0x02, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
        std::memcpy(t + n, e, 4);
        n += 4;
    }
    t[n++] = 0x82;
    if (kind == 2) {
        t[n++] = 0x01;
        t[n++] = 0x38;
    } else if (kind == 3) {
        const std::uint8_t e[4] = {0x03, 0x05, 0x41, static_cast<std::uint8_t>(size)};
        std::memcpy(t + n, e, 4);
        n += 4;
    } else if (kind == 4) {
        // The record length of a key file is one byte.
        if (size / 6 > 0xFF) return CKR_DEVICE_ERROR;
        // The size covers six equal fields, so the record length is one sixth: a 1024-bit key has
        // 6 * 67 = 402 bytes and record length 67. A 4096-bit key would need 259 and is refused
        // above.
        const std::uint8_t e[4] = {0x03, 0x03, 0x41, static_cast<std::uint8_t>(size / 6)};
        std::memcpy(t + n, e, 4);
        n += 4;
    } else {
        t[n++] = 0x01;
        t[n++] = 0x01;
    }
    const std::uint8_t id[4] = {0x83, 0x02, static_cast<std::uint8_t>(fid >> 8), static_cast<std::uint8_t>(fid)};
    std::memcpy(t + n, id, 4);
    n += 4;
    if (kind == 2 && dfName && dfNameLen) {
        // Names longer than 16 bytes are cut, which keeps the field within the 18 bytes reserved
        // in t.
        const std::uint32_t nameLen = std::min<std::uint32_t>(dfNameLen, 16);
        t[n++] = 0x84;
        t[n++] = static_cast<std::uint8_t>(nameLen);
        std::memcpy(t + n, dfName, nameLen);
        n += nameLen;
    }
    if (kind == 1) {
        const std::uint8_t e[4] = {0x85, 0x02, 0x05, 0x00};
        std::memcpy(t + n, e, 4);
        n += 4;
    } else if (kind == 2) {
        const std::uint8_t e[3] = {0x85, 0x01, 0x01};
        std::memcpy(t + n, e, 3);
        n += 3;
    } else if (kind == 3) {
        const std::uint8_t e[7] = {0x85, 0x05, 0x05, 0x80, AccessTypeIndex(a[AccessConditions::Update]), 0x03, 0x03};
        std::memcpy(t + n, e, 7);
        n += 7;
    } else if (kind == 4) {
        // Second value byte CD differs from the C8 that ParseFCP looks for, so keys created with
        // this header leave m_keyUsage at 0 and ComputeRSA sends them the whole padded block.
        const std::uint8_t e[8] = {0x85, 0x06, 0x05, 0xCD, static_cast<std::uint8_t>(fid & 0x0F), 0x90, 0x00, 0x00};
        std::memcpy(t + n, e, 8);
        n += 8;
    }
    t[n] = 0x86;
    // The rules are written two bytes ahead, leaving room for tag and length, because their total
    // is known only afterwards. It stays below 128, so a single length byte is enough.
    const std::uint32_t rules = FormatAccessRules(t + n + 2, kind, a);
    t[n + 1] = static_cast<std::uint8_t>(rules);
    n += 2 + rules;
    if (*headerLen < n) return CKR_BUFFER_TOO_SMALL;
    // *headerLen is the caller's room on entry and the bytes used on return; the unused rest of
    // the room is cleared. The size check above comes first, so a short buffer is left untouched.
    std::memset(header, 0, *headerLen);
    std::memcpy(header, t, n);
    *headerLen = n;
    return CKR_OK;
}

// Lays out the private key as six equal fields in the order of the parts table: second prime,
// first prime, coefficient, second exponent, first exponent, public exponent. The order is part of
// the file's format. *length is room on entry, bytes used on return.
CK_RV CCardTCOS::FormatKey(const CardKeySpec* key, std::uint8_t* buffer, std::uint32_t* length)
{
    if (!key || !buffer || !length) return CKR_DEVICE_ERROR;
    // Half the modulus in bytes plus the three lead bytes CodeKeyComponent writes: 2048 bits give
    // 128 + 3 = 131 per field, 786 in all.
    const std::uint32_t l = key->modulusBits / 16 + 3;
    if (*length < 6 * l) {
        TraceLog("CCardISO::FormatKey() Buffer too small\n");
        return CKR_BUFFER_TOO_SMALL;
    }
    const struct {
        const std::uint8_t* bytes;
        std::uint32_t length;
    } parts[6] = {{key->prime2.bytes, key->prime2.length},         {key->prime1.bytes, key->prime1.length},
                  {key->coefficient.bytes, key->coefficient.length}, {key->exponent2.bytes, key->exponent2.length},
                  {key->exponent1.bytes, key->exponent1.length},   {key->publicExponent.bytes, key->publicExponent.length}};
    for (const auto& p : parts) {
        if (p.length == 0) {
            TraceLog("CCardISO::FormatKey() Key components missing (p, q, u, exp1, exp2, and e needed)\n");
            return CKR_DEVICE_ERROR;
        }
    }
    std::memset(buffer, 0, *length);
    std::uint8_t* at = buffer;
    for (const auto& p : parts) {
        at = CodeKeyComponent(p.bytes, p.length, at, l);
        if (!at) {
            TraceLog("CCardSetec::FormatKey() Failed to format key\n");
            // Fields already written may hold primes, so the whole buffer is wiped when a later
            // component does not fit.
            platform::SecureFill(buffer, *length);
            return CKR_DEVICE_ERROR;
        }
    }
    *length = 6 * l;
    return CKR_OK;
}

CK_RV CCardTCOS::CreateFile(std::uint32_t kind, std::uint16_t fid, std::uint32_t size,
                            const std::uint8_t* dfName, std::uint32_t dfNameLen,
                            AccessConditions* access, std::uint8_t* data, std::uint32_t dataLen,
                            std::uint8_t* header, std::uint32_t headerLen)
{
    // A transparent EF larger than its data is written whole: the data, then zeros.
    const bool grow = kind == 1 && size > (data ? dataLen : 0);
    SecureBytes key;
    SecureBytes contents;
    const std::uint8_t* payload = data;
    std::uint32_t payloadLen = data ? dataLen : 0;

    if (kind == 4) {
        if (!data) return CKR_DEVICE_ERROR;
        // For a key file, data is a CardKeySpec rather than file bytes, and dataLen is not
        // consulted. A key type of 0 is replaced by 2 in the caller's own structure.
        auto* spec = reinterpret_cast<CardKeySpec*>(data);
        if (spec->keyType == 0) spec->keyType = 2;
        if (spec->keyType != 2) {
            TraceLog("CCardTCOS::CreateFile() Only RSA CRT is supported\n");
            return CKR_FUNCTION_NOT_SUPPORTED;
        }
        if (spec->generateOnCard) {
            TraceLog("CCardTCOS::CreateFile() Onboard key generation not supported\n");
            return CKR_FUNCTION_NOT_SUPPORTED;
        }
        if (!platform::SecureResize(key, kKeyRoom)) return CKR_HOST_MEMORY;
        std::uint32_t len = kKeyRoom;
        CK_RV rv = FormatKey(spec, key.data(), &len);
        if (rv != CKR_OK) {
            TraceLog("CCardTCOS::CreateFile() Format key failed\n");
            return rv;
        }
        // The header must describe the formatted key, so the caller's size is replaced by the real
        // length.
        size = len;
        payload = key.data();
        payloadLen = len;
    } else if (grow) {
        if (!platform::SecureResize(contents, size)) return CKR_HOST_MEMORY;
        if (data && dataLen) std::memcpy(contents.data(), data, dataLen);
        payload = contents.data();
        payloadLen = size;
    } else if (kind == 1) {
        // Data at least as long as the requested size sets the file size: 20 bytes with size 10
        // create a 20-byte file.
        size = payloadLen;
    }

    std::uint8_t t[kTemplateRoom] = {};
    std::uint32_t tLen = sizeof(t);
    // A ready-made header is sent as it is; file id, size, name and access conditions then have no
    // effect on it.
    if (header && headerLen) {
        if (headerLen > kTemplateRoom) {
            TraceLog("CCardTCOS::CreateFile() Illegal header value\n");
            return CKR_DEVICE_ERROR;
        }
        std::memcpy(t, header, headerLen);
        tLen = headerLen;
    } else {
        CK_RV rv = FormatHeader(kind, fid, size, dfName, dfNameLen, access, t, &tLen);
        if (rv != CKR_OK) {
            TraceLog("CCardTCOS::CreateFile() Format header failed\n");
            return rv;
        }
    }

    std::uint16_t sw = 0;
    CK_RV rv = Transmit(kProprietary, 0xE0, 0x00, 0x00, t, tLen, nullptr, 0, nullptr, &sw, kLongTimeout);
    if (rv == CKR_OK) rv = Outcome(sw);
    if (rv != CKR_OK) return rv;
    if (payload && payloadLen) {
        // No SELECT follows the creation, so the header just sent supplies the size, record length
        // and key usage of the new file before its contents are written.
        ParseFCP(t, tLen);
        rv = UpdateBinary(0, payload, payloadLen);
        if (rv != CKR_OK) return rv;
    }
    // Sent last, after the contents; if creation or writing fails, the function returns before
    // this command.
    rv = Transmit(kProprietary, 0xEE, 0x00, 0x00, nullptr, 0, nullptr, 0, nullptr, &sw, kLongTimeout);
    if (rv == CKR_OK) rv = Outcome(sw);
    return rv;
}

CK_RV CCardTCOS::WriteRecord(std::uint32_t, const std::uint8_t* data, std::uint32_t len)
{
    // The record number is ignored: records end up in the order of the calls.
    return AppendRecords(data, len);
}

CK_RV CCardTCOS::DeleteFile(std::uint16_t fid)
{
    const std::uint8_t id[2] = {static_cast<std::uint8_t>(fid >> 8), static_cast<std::uint8_t>(fid)};
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(kProprietary, 0xE4, 0x00, 0x00, id, 2, nullptr, 0, nullptr, &sw, kLongTimeout);
    return rv == CKR_OK ? Outcome(sw) : rv;
}

// ---------------------------------------------------------------- RSA

CK_RV CCardTCOS::ComputeRSA(std::uint8_t* data, std::uint32_t n, std::uint32_t keyRef)
{
    // Input travels in one short command, whose data field holds at most 255 bytes; the same limit
    // sizes info below.
    if (!data || n == 0 || n > 255) return CKR_DEVICE_ERROR;
    SensitiveScope secret(this);
    std::uint16_t sw = 0;
    std::uint32_t le = 0;
    CK_RV rv;
    // Signature padding (00 01 FF...) is stripped only when the selected key file had the matching
    // 85 value. No key reference is sent on this branch, so keyRef has no effect here.
    if (m_keyUsage && n >= 3 && data[0] == 0x00 && data[1] == 0x01 && data[2] == 0xFF) {
        // The card pads for itself: it takes the DigestInfo after the padding.
        std::uint32_t sep = 5;
        while (sep < n && data[sep] == 0xFF) ++sep;
        if (sep >= n) return CKR_DEVICE_ERROR;
        // With a 128-byte block and a 35-byte DigestInfo, the FF bytes fill positions 2 to 91, sep
        // is 92 and d = 128 - 92 - 1 = 35.
        const std::uint32_t d = n - sep - 1;
        std::uint8_t info[255];
        // Copied out because the answer is received into data, which must not also be the
        // command's source.
        if (d) std::memcpy(info, data + sep + 1, d);
        rv = Transmit(m_class, 0x2A, 0x9E, 0x9A, info, d, data, n, &le, &sw, kRsaTimeout);
    } else {
        // Names the key for the next command, with bit 0x80 set in its reference: keyRef 3 goes
        // out as 83. The command below carries no reference itself, so this one has to succeed
        // first.
        const std::uint8_t mse[6] = {0x80, 0x01, 0x10, 0x84, 0x01, static_cast<std::uint8_t>(keyRef | 0x80)};
        rv = Transmit(m_class, 0x22, 0xC1, 0xB8, mse, sizeof(mse), nullptr, 0, nullptr, &sw, kShortTimeout);
        if (rv == CKR_OK) rv = Outcome(sw);
        if (rv != CKR_OK) return rv;
        // A separate copy of the input, since the answer overwrites data; it holds the block to be
        // processed, hence the secure buffer.
        SecureBytes input;
        if (!platform::SecureResize(input, n)) return CKR_HOST_MEMORY;
        std::memcpy(input.data(), data, n);
        rv = Transmit(m_class, 0x2A, 0x84, 0x80, input.data(), n, data, n, &le, &sw, kRsaTimeout);
    }
    if (rv != CKR_OK) return rv;
    rv = Outcome(sw);
    // The result has the key's length: a shorter answer would leave input
    // bytes where the caller reads the result.
    if (rv == CKR_OK && le != n) rv = CKR_DEVICE_ERROR;
    return rv;
}
