/*
 * Drives a smart card with ISO 7816 commands: walking file ids, reading records, checking and
 * changing PINs, RSA operations and tightening the access rules of a DF. Selection comes first,
 * because the FCP answered to it sets the record length, file kind and current DF that record
 * reads and PIN references depend on. A private key operation selects the key's DF, scans the
 * description records in file 0013, sets the card's security environment, optionally verifies the
 * PIN and then sends the command the description calls for. Status words become PKCS#11 codes
 * through the base class rules, extended here.
 */
#include "server/cards/CardOrga.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "CryptoLib/loadstor.h"
#include "common/Trace.h"
#include "platform/SecureMemory.h"

namespace {

constexpr std::uint32_t kRsaTimeout = 3000;
constexpr std::uint16_t kKeyDescriptions = 0x0013;
constexpr std::uint16_t kAccessRules = 0x0030;
constexpr std::uint32_t kRecordRoom = 255;

constexpr std::uint16_t kAlgInternalAuth = 0x2113;
constexpr std::uint16_t kAlgSignature = 0x1310;
constexpr std::uint16_t kAlgDecipher = 0x1130;

// Status words this card needs treated its own way. 6984 counts as success here, so a command for
// which it means failure has to test the raw status word before translating, as VerifyPin does.
const StatusRule kOrgaStatusRules[] = {
    {0xFFFF, 0x6282, CKR_OK},
    {0xFFFF, 0x6983, CKR_PIN_LOCKED},
    {0xFFFF, 0x6984, CKR_OK},
};


// Maps an algorithm id from a key description to the control reference template tag that MANAGE
// SECURITY ENVIRONMENT expects in P2. For example 0x1310 gives B6, the signature template. An
// unlisted id gives 0, which ComputeRSAByPath takes as a refusal.
std::uint8_t CrtTagOf(std::uint16_t algorithm)
{
    switch (algorithm) {
    case kAlgSignature: return 0xB6;
    case kAlgInternalAuth: return 0xA4;
    case kAlgDecipher: return 0xB8;
    default: return 0x00;
    }
}

} // namespace

CCardOrga::CCardOrga(CReader* reader) : CCardISO(reader, CardTypeOrga)
{
    ExtendStatusRules(kOrgaStatusRules);
}

// ---------------------------------------------------------------- selection

void CCardOrga::ReadFcp(const std::uint8_t* fcp, std::uint32_t n)
{
    // Size and record length are cleared first, so a file whose FCP lacks them can't inherit the
    // previous file's values. The selected kind, file id and DF id do keep their old values until
    // a tag replaces them.
    m_selectedFileSize = 0;
    m_recordLength = 0;
    if (!fcp) return;
    // A 62 template is read as one element this driver does not know.
    std::uint32_t pos = (n >= 2 && fcp[0] == 0x6F) ? 2 : 0;
    while (pos + 2 <= n) {
        const std::uint8_t tag = fcp[pos];
        const std::uint8_t len = fcp[pos + 1];
        const std::uint8_t* v = fcp + pos + 2;
        // The loop condition guarantees n - pos is at least 2, so the subtraction can't wrap. An
        // element that claims more bytes than remain ends the parse, keeping what was read before
        // it.
        if (std::uint32_t(len) > n - pos - 2) break;
        // A five-byte descriptor marks a record file, with the record length big-endian in its
        // third and fourth bytes: 82 05 xx xx 00 20 xx gives records of 32 bytes. Shorter
        // descriptors fall to the next branch, where 38 means a DF.
        if (tag == 0x82 && len == 5) {
            m_recordLength = cryptolib::loadBe16(v + 2);
            m_selectedKind = 0;
        } else if (tag == 0x82 && len >= 1) {
            m_selectedKind = v[0] == 0x38 ? 2 : 1;
        } else if (tag == 0x83 && len >= 2) {
            m_selectedFid = cryptolib::loadBe16(v);
            // This works only when tag 82 came before 83, since the kind is taken from 82.
            // Selecting an EF leaves m_currentDfId alone, so it goes on naming the DF around that
            // EF.
            if (m_selectedKind == 2) m_currentDfId = m_selectedFid;
        } else if (tag == 0x85 && len >= 2) {
            m_selectedFileSize = cryptolib::loadBe16(v);
        }
        pos += 2 + len;
    }
}

// Walks the path two bytes at a time and parses the FCP after each step, so the members describe
// the last id reached. A path shorter than one id selects nothing and succeeds; an odd trailing
// byte is ignored. On failure the card stays wherever the last successful step left it.
CK_RV CCardOrga::SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen)
{
    if (!path || n < 2) {
        if (fciLen) *fciLen = 0;
        return CKR_OK;
    }
    std::uint8_t own[64];
    std::uint32_t capacity = (fci && fciLen) ? *fciLen : 0;
    std::uint8_t* answer = fci;
    // The FCP is needed for the driver's own state even when the caller wants none, so a local
    // buffer stands in for a missing or zero-sized one.
    if (capacity == 0) {
        answer = own;
        capacity = sizeof(own);
    }
    std::uint32_t got = 0;
    for (std::uint32_t i = 0; i + 1 < n; i += 2) {
        const std::uint8_t id[2] = {path[i], path[i + 1]};
        const bool mf = id[0] == 0x3F && id[1] == 0x00;
        std::uint16_t sw = 0;
        std::uint32_t le = capacity;
        // P1 is 00 for the MF and 02 for an EF under the current DF. An id alone doesn't say
        // whether it names an EF or a DF, so 6A82 (not found) leads to a second try with P1 01, a
        // child DF.
        CK_RV rv = Transmit(m_class, 0xA4, mf ? 0x00 : 0x02, 0x00, id, 2, answer, capacity, &le, &sw, kShortTimeout);
        if (rv == CKR_OK && !mf && sw == 0x6A82) {
            le = capacity;
            rv = Transmit(m_class, 0xA4, 0x01, 0x00, id, 2, answer, capacity, &le, &sw, kShortTimeout);
        }
        got = le;
        // 61xx means the answer is still waiting on the card. It is fetched before parsing, and
        // the request is cut to the room available.
        if (rv == CKR_OK && Sw1(sw) == 0x61) {
            got = std::min<std::uint32_t>(Sw2(sw), capacity);
            rv = GetResponse(answer, capacity, &got);
        }
        if (rv == CKR_OK) rv = TranslateStatus(sw);
        // A failed id ends the walk: the next id would be looked for in a DF
        // that is not the one the path names.
        if (rv != CKR_OK) {
            if (fciLen) *fciLen = 0;
            return rv;
        }
        ReadFcp(answer, got);
    }
    if (fci && fciLen && *fciLen) *fciLen = got;
    return CKR_OK;
}

// Fetches waiting answer bytes; *len goes in as the wanted count. A 6Cxx status names the exact
// length the card will accept, so the command is repeated once with it: 6C20 asks again for 32
// bytes.
CK_RV CCardOrga::GetResponse(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* len)
{
    if (!buffer || !len) return CKR_DEVICE_ERROR;
    std::uint32_t want = *len;
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(m_class, 0xC0, 0x00, 0x00, nullptr, 0, buffer, capacity, len, &sw, kLongTimeout);
    if (rv == CKR_OK && Sw1(sw) == 0x6C) {
        want = Sw2(sw);
        *len = want;
        rv = Transmit(m_class, 0xC0, 0x00, 0x00, nullptr, 0, buffer, capacity, len, &sw, kLongTimeout);
    }
    return Result(rv, sw);
}

// Deletes by id in the current DF, with the same order as selection: first as an EF, then as a
// child DF if the card answers 6A82.
CK_RV CCardOrga::DeleteFile(std::uint16_t fid)
{
    std::uint8_t id[2];
    cryptolib::storeBe16(id, fid);
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(m_class, 0xE4, 0x02, 0x00, id, 2, nullptr, 0, nullptr, &sw, kLongTimeout);
    if (rv == CKR_OK && sw == 0x6A82)
        rv = Transmit(m_class, 0xE4, 0x01, 0x00, id, 2, nullptr, 0, nullptr, &sw, kLongTimeout);
    return Result(rv, sw);
}

// ---------------------------------------------------------------- records

CK_RV CCardOrga::ReadOneRecord(std::uint8_t number, std::uint8_t* buffer, std::uint32_t* len)
{
    // The record length comes from the last FCP parsed, so a record file must have been selected
    // before this call. Zero means the current selection is not a record file.
    if (!len || m_recordLength == 0) return CKR_DEVICE_ERROR;
    const std::uint32_t rl = std::min<std::uint32_t>(m_recordLength, 256);
    // The record goes through a buffer of its own, so the caller's buffer and length stay
    // untouched if the read fails or the record doesn't fit.
    SecureBytes work;
    if (!platform::SecureResize(work, rl)) return CKR_HOST_MEMORY;
    std::uint32_t le = rl;
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(m_class, 0xB2, number, 0x04, nullptr, 0, work.data(), rl, &le, &sw, kLongTimeout);
    if (rv != CKR_OK) return rv;
    // Without T=1 the record bytes wait on the card and need a GET RESPONSE. With T=1 they have
    // already arrived in the work buffer, and neither branch runs.
    if ((sw == 0x6282 || Sw1(sw) == 0x61) && !ReaderIsT1()) {
        le = Sw2(sw);
        rv = GetResponse(work.data(), rl, &le);
    } else if (sw != 0x6282 && Sw1(sw) != 0x61) {
        rv = TranslateStatus(sw);
    }
    if (rv != CKR_OK) return rv;
    if (*len < le) return CKR_DEVICE_ERROR;
    if (buffer) std::memcpy(buffer, work.data(), le);
    *len = le;
    return CKR_OK;
}

// Joins consecutive records, from record number `first`, until the caller's room is full. With
// room for 100 bytes and 40-byte records it copies 40, 40 and 20. Running out of records after at
// least one was read is a success with the shorter length in *len; a failure on the first record
// is returned as it is.
CK_RV CCardOrga::ReadRecord(std::uint32_t first, std::uint8_t* buffer, std::uint32_t* len)
{
    if (!len) return CKR_DEVICE_ERROR;
    const std::uint32_t room = *len;
    if (room && !buffer) return CKR_DEVICE_ERROR;
    std::uint8_t record[256];
    std::uint32_t number = first & 0xFF;
    std::uint32_t read = 0;
    while (read < room) {
        std::uint32_t got = sizeof(record);
        // The counter is wider than a byte so that it can pass 255 and stop here, instead of
        // wrapping round to record 0.
        CK_RV rv = number > 0xFF ? CKR_DEVICE_ERROR : ReadOneRecord(static_cast<std::uint8_t>(number), record, &got);
        ++number;
        // A record without bytes would never fill the buffer.
        if (rv == CKR_OK && got == 0) rv = CKR_DEVICE_ERROR;
        if (rv != CKR_OK) {
            if (read == 0) return rv;
            *len = read;
            return CKR_OK;
        }
        const std::uint32_t copy = std::min(got, room - read);
        std::memcpy(buffer + read, record, copy);
        read += copy;
    }
    return CKR_OK;
}

// The record number is ignored: data is always added at the end, so this can't overwrite an
// existing record.
CK_RV CCardOrga::WriteRecord(std::uint32_t, const std::uint8_t* data, std::uint32_t len)
{
    return AppendRecords(data, len);
}

// ---------------------------------------------------------------- PINs

std::uint8_t CCardOrga::GetPinTries(std::uint8_t ref) { return CCard::GetPinTries(ref & 0x0F); }

// Outside the MF, PIN 2 becomes 0x82, the reference local to the DF. Its low four bits are still
// 2, so callers that mask with 0x0F reach the same tries slot for both forms. The result depends
// on m_currentDfId, so the right DF must be selected first.
std::uint8_t CCardOrga::LocalReference(std::uint8_t ref) const
{
    return (ref == 2 && m_currentDfId != 0x3F00) ? 0x82 : ref;
}

CK_RV CCardOrga::VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n)
{
    // Reference 0x80 is not a PIN: the bytes passed are handed to external authentication with key
    // 3, and no tries slot is changed here.
    if (ref == 0x80) return ExternalAuthenticate(0x03, pin, n);
    ref = LocalReference(ref);
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(m_class, 0x20, 0x00, ref, pin, n, nullptr, 0, nullptr, &sw, kShortTimeout);
    if (rv != CKR_OK) return rv;
    const std::uint8_t slot = ref & 0x0F;
    if (slot == 1 || slot == 2) {
        StoreTries(slot, sw);
        // 6983 reports a blocked PIN without a counter in its low digit, so the cached tries are
        // set to zero explicitly.
        if (sw == 0x6983) m_pinTries[slot - 1] = 0;
    }
    // "Reference data not usable" is no verified PIN, whatever other commands
    // may take 6984 for.
    if (sw == 0x6984) return CKR_PIN_LOCKED;
    return TranslateStatus(sw);
}

CK_RV CCardOrga::ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen,
                           const std::uint8_t* newPin, std::uint32_t newLen)
{
    ref = LocalReference(ref);
    std::uint16_t sw = 0;
    CK_RV rv = SendPinPair(0x24, ref, oldPin, oldLen, newPin, newLen, &sw);
    // A transport failure returns before the cache is touched, since sw then says nothing about
    // the PIN.
    if (rv != CKR_OK) return rv;
    StoreTries(ref & 0x0F, sw);
    return TranslateStatus(sw);
}

CK_RV CCardOrga::UnblockPin(std::uint8_t ref, const std::uint8_t* newPin, std::uint32_t newLen,
                            const std::uint8_t* puk, std::uint32_t pukLen)
{
    ref = LocalReference(ref);
    std::uint16_t sw = 0;
    CK_RV rv = SendPinPair(0x2C, ref, puk, pukLen, newPin, newLen, &sw);
    if (rv != CKR_OK) return rv;
    // Only a plain 9000 refills the cached tries to 3. Any other status is about the unblocking
    // code that was sent, so the PIN's own count is left alone.
    if (sw == 0x9000) {
        const std::uint8_t slot = ref & 0x0F;
        if (slot == 1 || slot == 2) m_pinTries[slot - 1] = 3;
        return CKR_OK;
    }
    return TranslateStatus(sw);
}

// ---------------------------------------------------------------- keys

void CCardOrga::ScanKeyRecord(const std::uint8_t* b, std::uint32_t end, OrgaKeyInfo* info)
{
    // Walks tag-length-value elements and fills in whatever fields it recognises; a later element
    // overwrites an earlier one. It doesn't clear `info` itself, which lets the nested call add to
    // the same result, so a caller reading several records must reset it between them.
    std::uint32_t pos = 0;
    while (b && pos + 2 <= end) {
        const std::uint8_t tag = b[pos];
        const std::uint32_t len = b[pos + 1];
        const std::uint32_t val = pos + 2;
        if (val + len > end) return;
        switch (tag) {
        case 0x83:
            if (len) info->keyNumber = b[val];
            pos = val + len;
            break;
        case 0x80:
            if (len) info->seNumber = b[val];
            pos = val + len;
            break;
        case 0x7B:
            // 7B is a template holding further elements. The recursion gets only its value bytes,
            // so each level is strictly shorter and must end.
            ScanKeyRecord(b + val, len, info);
            pos = val + len;
            break;
        case 0xA4: case 0xB6: case 0xB8: case 0xE4: case 0xF6: case 0xF8: {
            // The tags E4, F6 and F8 are parsed for their algorithm too, but they leave crtTag
            // unchanged, so such a template alone never makes a key look like an authentication
            // key.
            if (tag == 0xA4 || tag == 0xB6 || tag == 0xB8) info->crtTag = tag;
            // The card's cursor walk over 95, 89 and 80, each byte read only
            // inside the record.
            std::uint32_t p = val;
            bool hit = p < end && b[p] == 0x95;
            ++p;
            if (hit) {
                if (p >= end) return;
                p += b[p] + 1u;
            }
            hit = p < end && b[p] == 0x89;
            ++p;
            if (hit) {
                if (p + 2 >= end) return;
                // Here p stands on the length byte and the id follows big-endian: 89 02 13 10
                // gives 0x1310, the signature algorithm.
                info->algorithm = static_cast<std::uint16_t>(b[p + 1] << 8 | b[p + 2]);
                p += b[p] + 1u;
            }
            hit = p < end && b[p] == 0x80;
            ++p;
            if (hit) {
                if (p + 1 >= end) return;
                info->algorithmReference = b[p + 1];
                p += b[p];
            }
            pos = p + len;
            break;
        }
        default:
            pos = val + len;
            break;
        }
    }
}

// Selects file 0013 in the current DF and scans its records from 1 until `found` accepts one,
// leaving that key in `info`. There is no separate end test: reading past the last record fails,
// and that error is the caller's "not found". `info` then holds the last record scanned, so it is
// meaningful only on CKR_OK.
CK_RV CCardOrga::m_WalkKeys(const std::function<bool(const OrgaKeyInfo&)>& found, OrgaKeyInfo* info)
{
    CK_RV rv = SelectFileId(kKeyDescriptions);
    if (rv != CKR_OK) return rv;
    std::uint8_t record[kRecordRoom];
    for (std::uint32_t number = 1; number <= 0xFF; ++number) {
        std::uint32_t len = sizeof(record);
        rv = ReadOneRecord(static_cast<std::uint8_t>(number), record, &len);
        if (rv != CKR_OK) return rv;
        // Each record is read on its own: nothing of an earlier key carries over.
        *info = OrgaKeyInfo{};
        ScanKeyRecord(record, len, info);
        if (found(*info)) return CKR_OK;
    }
    return CKR_DEVICE_ERROR;
}

CK_RV CCardOrga::FindKey(std::uint8_t keyNumber, OrgaKeyInfo* info)
{
    return m_WalkKeys([keyNumber](const OrgaKeyInfo& k) { return k.keyNumber == keyNumber; }, info);
}

// Takes the first key whose template is A4. *keyNumber is written only on success.
CK_RV CCardOrga::FindAuthenticationKey(std::uint8_t* keyNumber)
{
    OrgaKeyInfo info;
    CK_RV rv = m_WalkKeys([](const OrgaKeyInfo& k) { return k.crtTag == 0xA4; }, &info);
    if (rv == CKR_OK) *keyNumber = info.keyNumber;
    return rv;
}

// Runs a private key operation in place, choosing it by the shape of the input. A block starting
// 00 01 is signature padding, and the key's description decides between signing and internal
// authentication; anything else is deciphered. The key's DF must be selected before FindKey,
// because file 0013 is looked up there.
CK_RV CCardOrga::ComputeRSAByPath(std::uint8_t* data, std::uint32_t n, const std::uint8_t* keyPath,
                                  std::uint32_t keyPathLen, std::uint32_t keyRef,
                                  std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen)
{
    if (!data || n == 0) return CKR_DEVICE_ERROR;
    SensitiveScope secret(this);
    // The card numbers keys with one byte, so only the low eight bits of keyRef count.
    const std::uint8_t kr = static_cast<std::uint8_t>(keyRef);
    CK_RV rv = SelectRelative(keyPath, keyPathLen);
    if (rv != CKR_OK) return rv;
    OrgaKeyInfo key;
    rv = FindKey(kr, &key);
    if (rv != CKR_OK) return rv;

    std::uint16_t algorithm = kAlgDecipher;
    std::uint32_t start = n;
    if (n >= 2 && data[0] == 0x00 && data[1] == 0x01) {
        start = 2;
        while (start < n && data[start] != 0x00) ++start;
        // Steps over the zero separator to the payload, because the padding is not sent to the
        // card. In a 128-byte block with 90 bytes of FF, the separator is at index 92, start
        // becomes 93 and 35 bytes remain.
        ++start;
        // A block without its separator has no payload; one byte gives its length.
        if (start >= n || n - start > 255) return CKR_DEVICE_ERROR;
        algorithm = key.algorithm;
    }
    const std::uint8_t crt = CrtTagOf(algorithm);
    // A key the driver has no command for would give back its input as the result.
    if (crt == 0x00) return CKR_DEVICE_ERROR;
    // Lc is one byte: the padding byte and the block must fit it.
    if (algorithm == kAlgDecipher && n > 254) return CKR_DEVICE_ERROR;

    std::uint16_t sw = 0;
    // A nonzero number restores that stored environment first (P1 F3). It has to come before the
    // key is set below, since a restore replaces the current environment.
    if (key.seNumber) {
        rv = Transmit(m_class, 0x22, 0xF3, key.seNumber, nullptr, 0, nullptr, 0, nullptr, &sw, kShortTimeout);
        rv = Result(rv, sw);
        if (rv != CKR_OK) return rv;
    }
    const std::uint8_t mse[5] = {0x83, 0x03, 0x80, kr, 0x00};
    rv = Transmit(m_class, 0x22, 0x41, crt, mse, sizeof(mse), nullptr, 0, nullptr, &sw, kShortTimeout);
    rv = Result(rv, sw);
    if (rv != CKR_OK) return rv;
    // The PIN is checked after the environment is set and directly before the key is used. A null
    // pin skips the check and relies on the security state the card already has.
    if (pin) {
        rv = VerifyPin(ref, pin, pinLen);
        if (rv != CKR_OK) return rv;
    }

    std::uint32_t le = 0;
    if (algorithm == kAlgDecipher) {
        SecureBytes block;
        if (!platform::SecureResize(block, n + 1)) return CKR_HOST_MEMORY;
        // PSO DECIPHER expects a padding indicator byte ahead of the cryptogram. That makes the
        // command n + 1 bytes, which is why n was limited to 254 above.
        block[0] = 0x00;
        std::memcpy(block.data() + 1, data, n);
        rv = Transmit(m_class, 0x2A, 0x80, 0x86, block.data(), n + 1, data, n, &le, &sw, kRsaTimeout);
    } else {
        // The input is copied out because `data` also receives the answer. The length check made
        // while looking for the separator keeps the payload within these 255 bytes.
        std::uint8_t payload[255];
        const std::uint32_t d = n - start;
        std::memcpy(payload, data + start, d);
        if (algorithm == kAlgInternalAuth)
            rv = Transmit(m_class, 0x88, 0x00, 0x00, payload, d, data, n, &le, &sw, kRsaTimeout);
        else
            rv = Transmit(m_class, 0x2A, 0x9E, 0x9A, payload, d, data, n, &le, &sw, kRsaTimeout);
    }
    if (rv != CKR_OK) return rv;
    if (Sw1(sw) == 0x61) {
        // The answer overwrites the caller's n bytes, so a longer announced length is cut to n.
        le = std::min<std::uint32_t>(Sw2(sw), n);
        rv = GetResponse(data, n, &le);
        if (rv != CKR_OK) return rv;
    }
    rv = TranslateStatus(sw);
    if (rv != CKR_OK || algorithm != kAlgDecipher) return rv;
    // The card answers the message without its padding; the caller removes the
    // padding of a raw RSA result, so it gets a type 2 block again.
    return PadDecipheredMessage(data, n, le, 0x11);
}

// ---------------------------------------------------------------- access rules

CK_RV CCardOrga::LockFileByPath(const std::uint8_t* path, std::uint32_t n)
{
    // Here `path` is no file path but a single byte, the number of the rule record (1 to 4) to
    // tighten in file 0030 of the current DF.
    if (!path || n != 1) return CKR_DEVICE_ERROR;
    const std::uint8_t r = path[0];
    CK_RV rv = SelectFileId(kAccessRules);
    if (rv != CKR_OK) return rv;
    std::uint8_t rule[kRecordRoom];
    std::uint32_t len = sizeof(rule);
    // Record 1 doubles as the finished marker. Once it holds the locked rule, every later call
    // stops with CKR_CANCEL, whatever record it asks for, so records 2 to 4 have to be done before
    // record 1.
    rv = ReadOneRecord(1, rule, &len);
    if (rv != CKR_OK) return rv;
    static const std::uint8_t kLocked[5] = {0x80, 0x01, 0x01, 0x90, 0x00};
    // The DF is finished already.
    if (len == sizeof(kLocked) && std::memcmp(rule, kLocked, sizeof(kLocked)) == 0) return CKR_CANCEL;
    if (r < 1 || r > 4) return CKR_DEVICE_ERROR;
    if (r == 1) {
        std::memcpy(rule, kLocked, sizeof(kLocked));
        len = sizeof(kLocked);
    } else if (r == 2) {
        rv = SelectFileId(kAccessRules);
        if (rv != CKR_OK) return rv;
        // Record 2 is read, changed and written back whole, so the rules in it that don't match
        // the pattern below are kept. The other records are replaced outright.
        len = sizeof(rule);
        rv = ReadOneRecord(2, rule, &len);
        if (rv != CKR_OK) return rv;
        // Creating EFs and DFs becomes "never".
        for (std::uint32_t i = 0; i + 5 <= len; i += 2)
            if (rule[i] == 0x80 && rule[i + 2] == 0x06 && rule[i + 3] == 0x90 && rule[i + 4] == 0x00)
                rule[i + 3] = 0x97;
    } else {
        const std::uint8_t never[5] = {0x80, 0x01, 0x00, 0x97, 0x00};
        std::memcpy(rule, never, sizeof(never));
        len = sizeof(never);
    }
    std::uint16_t sw = 0;
    // UPDATE RECORD with P2 04 addresses the record by the number in P1. It acts on the selected
    // file, so 0030 must still be the current one here.
    rv = Transmit(m_class, 0xDC, r, 0x04, rule, len, nullptr, 0, nullptr, &sw, kShortTimeout);
    return Result(rv, sw);
}
