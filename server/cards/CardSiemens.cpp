/*
 * Speaks ISO 7816 commands to the card and creates its files, PINs and keys. Files and DFs come
 * from a CREATE command with a fixed template, while PINs, secret keys and the halves of RSA keys
 * are objects sent through PutData, with SecurityEnvironment as the closing step for an RSA key.
 * CreateFileByPath selects the parent and passes on to CreateFile, which branches by kind.
 * Commands act on what the card has selected, so the order of select, verify and use matters
 * throughout. Methods that select or create clear the select cache before their command.
 */
#include "server/cards/CardSiemens.h"

#include <algorithm>
#include <cstring>

#include "CryptoLib/loadstor.h"
#include "common/Trace.h"
#include "platform/SecureMemory.h"

namespace {

constexpr std::uint8_t kCla = 0x00;
// Bit 0x10 of the class byte tells the card that more commands of the same chain follow.
constexpr std::uint8_t kChainCla = 0x10;
constexpr std::uint32_t kAuthTimeout = 2000;
constexpr std::uint32_t kRsaTimeout = 3000;
constexpr std::uint32_t kMaxChallenge = 248;
// What stands before the value of a PIN object: 4 bytes for the 0x83 part, 10 for 0x85 and 5 for
// 0x86.
constexpr std::uint32_t kPinHeader = 19;
// Tag and length byte plus the 0x1C = 28 bytes they announce.
constexpr std::uint32_t kDfTemplate = 30;

// The status words of the card; what none of these names goes to the ISO table.
constexpr StatusRule kSiemensStatusRules[] = {
    {0xFFFF, 0x9000, CKR_OK},
    {0xFFFF, 0x6300, CKR_PIN_INCORRECT},
    {0xFFFF, 0x6983, CKR_PIN_LOCKED},
    {0xFFFF, 0x6985, CKR_RANDOM_NO_RNG},
    {0xFFFF, 0x6A80, CKR_DATA_INVALID},
    {0xFFFF, 0x6A85, CKR_DATA_INVALID},
    {0xFFFF, 0x6A86, CKR_DATA_INVALID},
    {0xFFFF, 0x6A87, CKR_DATA_INVALID},
    {0xFFFF, 0x6A81, CKR_FUNCTION_NOT_SUPPORTED},
    {0xFFFF, 0x6A84, CKR_DEVICE_MEMORY},
    {0xFFFF, 0x6F82, CKR_DEVICE_MEMORY},
    {0xFFFF, 0x9850, CKR_DEVICE_MEMORY},
    {0xFF00, 0x6100, CKR_OK},
    {0xFF00, 0x6200, CKR_DEVICE_ERROR},
    {0xFF00, 0x6500, CKR_DEVICE_ERROR},
    {0xFF00, 0x6700, CKR_DEVICE_ERROR},
    {0xFF00, 0x6800, CKR_DEVICE_ERROR},
    {0xFF00, 0x6900, CKR_DEVICE_ERROR},
    {0xFF00, 0x6A00, CKR_DEVICE_ERROR},
    {0xFF00, 0x6C00, CKR_DEVICE_ERROR},
    {0xFF00, 0x6D00, CKR_DEVICE_ERROR},
    {0xFF00, 0x6E00, CKR_DEVICE_ERROR},
    {0xFF00, 0x6F00, CKR_DEVICE_ERROR},
};

std::uint8_t Hi(std::uint32_t v) { return static_cast<std::uint8_t>(v >> 8); }
std::uint8_t Lo(std::uint32_t v) { return static_cast<std::uint8_t>(v); }

} // namespace

CCardSiemens::CCardSiemens(CReader* reader, std::uint32_t cardType) : CCardISO(reader, cardType, kCla)
{
    // Starting values, set without asking the card.
    m_pinTries[0] = 3;
    m_pinTries[1] = 3;
    // In the table, rules for a whole status word stand before the rule for their first byte:
    // 0x6A84 means CKR_DEVICE_MEMORY, while 0x6A88 has no rule of its own and falls under 0x6A00.
    // Keep that order when adding rules.
    ExtendStatusRules(kSiemensStatusRules);
}

// ---------------------------------------------------------------- selection

CK_RV CCardSiemens::SelectApplication(const std::uint8_t* aid, std::uint32_t n)
{
    // The id is remembered, so a later call without one selects the same application again.
    if (n > 0 && aid) m_aid.Assign(aid, n);
    // Cleared before the command goes out, so that no outcome, not even a failure, leaves an
    // outdated selection in the cache.
    ClearSelectCache();
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(kCla, 0xA4, 0x04, 0x0C, m_aid.Data(), m_aid.Length(), nullptr, 0, nullptr, &sw,
                        kShortTimeout);
    return Result(rv, sw);
}

CK_RV CCardSiemens::SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen)
{
    ClearSelectCache();
    if (!path) n = 0;
    std::uint32_t room = (fci && fciLen) ? *fciLen : 0;
    // P1 tells where the path starts. 50 15 is relative to the current DF and goes out whole with
    // 0x09; 3F 00 50 15 starts at the MF and goes out as 50 15 with 0x08; 3F 00 alone, or no path
    // at all, selects the MF with 0x00.
    std::uint8_t p1 = 0x09;
    const std::uint8_t* data = path;
    std::uint32_t length = n;
    if (n == 0) {
        p1 = 0x00;
    } else if (n >= 2 && path[0] == 0x3F && path[1] == 0x00) {
        if (n == 2) {
            p1 = 0x00;
        } else {
            p1 = 0x08;
            data += 2;
            length -= 2;
        }
    }
    std::uint32_t le = room;
    std::uint16_t sw = 0;
    // P2 0x0C asks for no answer data; 0x00 asks for the file's description, which needs room from
    // the caller.
    CK_RV rv = Transmit(kCla, 0xA4, p1, room ? 0x00 : 0x0C, data, length, room ? fci : nullptr, room, &le, &sw,
                        kLongTimeout);
    if (fciLen) *fciLen = room ? le : 0;
    rv = Result(rv, sw);
    if (rv != CKR_OK) return rv;
    // The file size is learned only here, so a caller who needs m_selectedFileSize must pass a
    // buffer and get more than 10 bytes back.
    if (room && le > 10) {
        m_recordLength = 0;
        if (fci[0] != 0x6F) return CKR_GENERAL_ERROR;
        // The description starts 6F, length, 81 02, so the size sits in bytes 4 and 5, as in the
        // template CreateEfTemplate sends.
        m_selectedFileSize = cryptolib::loadBe16(fci + 4);
    }
    return CKR_OK;
}

CK_RV CCardSiemens::SelectChild(std::uint16_t fid)
{
    ClearSelectCache();
    std::uint8_t id[2] = {Hi(fid), Lo(fid)};
    std::uint16_t sw = 0;
    // P1 0x02 looks for an EF directly under the current DF, so the parent must be selected
    // already.
    CK_RV rv = Transmit(kCla, 0xA4, 0x02, 0x0C, id, 2, nullptr, 0, nullptr, &sw, kShortTimeout);
    return Result(rv, sw);
}

// ---------------------------------------------------------------- PINs and authentication

CK_RV CCardSiemens::GetChallenge(std::uint8_t* buffer, std::uint32_t n)
{
    // A larger request is refused whole, not split over several commands; a request for 0 bytes
    // succeeds without a command.
    if (n > kMaxChallenge) return CKR_DEVICE_ERROR;
    if (n == 0) return CKR_OK;
    if (!buffer) return CKR_ARGUMENTS_BAD;
    std::uint32_t le = n;
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(kCla, 0x84, 0x00, 0x00, nullptr, 0, buffer, n, &le, &sw, kShortTimeout);
    return Result(rv, sw);
}

// Proves possession of a DES key: the card issues 8 random bytes, the host encrypts them in place,
// and EXTERNAL AUTHENTICATE sends them back for the card to compare.
CK_RV CCardSiemens::ChallengeResponse(std::uint8_t ref, const std::uint8_t* key, std::uint32_t keyLen)
{
    SecureBytes challenge;
    if (!platform::SecureResize(challenge, 8)) return CKR_HOST_MEMORY;
    std::memset(challenge.data(), 0, 8);
    CK_RV rv = GetChallenge(challenge.data(), 8);
    if (rv != CKR_OK) {
        TraceLog("CCardSiemens::ChallengeResponse() Failed to get random challenge\n");
        return rv;
    }
    rv = DesEcbCrypt(challenge.data(), 8, key, keyLen, 1);
    if (rv != CKR_OK) {
        TraceLog("CCardSiemens::ChallengeResponse() Failed to encrypt the challenge\n");
        return rv;
    }
    std::uint16_t sw = 0;
    // VerifyPin's marker 0x80 becomes key reference 0x11; any other reference passes unchanged.
    // The card need only keep its challenge for the next command, so nothing may be sent between
    // GetChallenge and this point.
    rv = Transmit(kCla, 0x82, 0x00, ref == 0x80 ? 0x11 : ref, challenge.data(), 8, nullptr, 0, nullptr, &sw,
                  kAuthTimeout);
    rv = Result(rv, sw);
    if (rv != CKR_OK) TraceLog("CCardSiemens::ChallengeResponse() verify failed\n");
    return rv;
}

CK_RV CCardSiemens::VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n)
{
    // For this reference pin holds a DES key, used to answer a challenge and not sent as a PIN.
    if (ref == 0x80) return ChallengeResponse(0x80, pin, n);
    SensitiveScope quiet(this);
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(kCla, 0x20, 0x00, ref, pin, n, nullptr, 0, nullptr, &sw, kShortTimeout);
    return Result(rv, sw);
}

CK_RV CCardSiemens::ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen,
                              const std::uint8_t* newPin, std::uint32_t newLen)
{
    SensitiveScope quiet(this);
    std::uint16_t sw = 0;
    CK_RV rv = SendPinPair(0x24, ref, oldPin, oldLen, newPin, newLen, &sw);
    rv = Result(rv, sw);
    if (rv != CKR_OK) TraceLog("CCardSiemens::ChangePin() failed\n");
    return rv;
}

CK_RV CCardSiemens::UnblockPin(std::uint8_t ref, const std::uint8_t* newPin, std::uint32_t newLen,
                               const std::uint8_t* puk, std::uint32_t pukLen)
{
    if ((pukLen && !puk) || (newLen && !newPin)) return CKR_ARGUMENTS_BAD;
    // Added in 64 bits, because two large 32-bit lengths could wrap to a small sum and pass the
    // test.
    if (std::uint64_t(pukLen) + newLen > 255) return CKR_DEVICE_ERROR;
    SensitiveScope quiet(this);
    SecureBytes block;
    if (!platform::SecureResize(block, pukLen + newLen)) return CKR_HOST_MEMORY;
    // The card takes the unblocking code and the new PIN back to back, with nothing between them.
    if (pukLen) std::memcpy(block.data(), puk, pukLen);
    if (newLen) std::memcpy(block.data() + pukLen, newPin, newLen);
    // For an 8-byte code the two values are 6 and 14: they lie pukLen apart, as do the code and
    // the new PIN in the block.
    if (ReaderHasPinPad()) ReaderSetPinPadFormat(6, static_cast<std::uint8_t>(pukLen + 6));
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(kCla, 0x2C, 0x00, ref, block.data(), pukLen + newLen, nullptr, 0, nullptr, &sw,
                        kLongTimeout);
    return Result(rv, sw);
}

// ---------------------------------------------------------------- signing and deciphering

CK_RV CCardSiemens::ComputeRSAByPath(std::uint8_t* data, std::uint32_t n, const std::uint8_t* keyPath,
                                     std::uint32_t keyPathLen, std::uint32_t keyRef, std::uint8_t ref,
                                     const std::uint8_t* pin, std::uint32_t pinLen)
{
    if (!data || n == 0) return CKR_ARGUMENTS_BAD;
    // The block with its padding-indicator byte; a short command chain carries
    // at most 255 bytes per command.
    if (n > 512) return CKR_DEVICE_ERROR;
    // Selection comes first because a change of DF can drop the rights a PIN has gained; verifying
    // before it could be in vain.
    CK_RV rv = SelectPath(keyPath, keyPathLen, nullptr, nullptr);
    if (rv != CKR_OK) return rv;
    if (pin) {
        rv = VerifyPin(ref, pin, pinLen);
        if (rv != CKR_OK) return rv;
    }
    // Names the key for the decipher command below, by the low byte of keyRef. Tag 0x83 carries a
    // key reference, and P2 0xB8 addresses the template used for deciphering.
    const std::uint8_t se[3] = {0x83, 0x01, Lo(keyRef)};
    std::uint16_t sw = 0;
    rv = Transmit(kCla, 0x22, 0x01, 0xB8, se, sizeof(se), nullptr, 0, nullptr, &sw, kShortTimeout);
    rv = Result(rv, sw);
    if (rv != CKR_OK) return rv;

    SensitiveScope quiet(this);
    SecureBytes block;
    if (!platform::SecureResize(block, n + 1)) return CKR_GENERAL_ERROR;
    block[0] = 0x00;
    std::memcpy(block.data() + 1, data, n);
    std::uint32_t pos = 0;
    const std::uint32_t total = n + 1;
    // Sends full pieces while more than one command's worth is left. For n = 256 the block has 257
    // bytes: 255 go out here and 2 in the last command. For n = 254 the loop is skipped. The last
    // piece is never empty.
    while (total - pos > 255) {
        rv = Transmit(kChainCla, 0x2A, 0x80, 0x86, block.data() + pos, 255, nullptr, 0, nullptr, &sw, kRsaTimeout);
        rv = Result(rv, sw);
        if (rv != CKR_OK) return rv;
        pos += 255;
    }
    std::uint32_t le = n;
    // The final command uses the plain class byte, which closes the chain and starts the
    // computation. The result overwrites data; the input is still held in block.
    rv = Transmit(kCla, 0x2A, 0x80, 0x86, block.data() + pos, total - pos, data, n, &le, &sw, kRsaTimeout);
    // Just the transport is checked here, since a status of 61xx or 9Fxx still needs handling
    // before it is translated.
    if (rv != CKR_OK) return rv;
    // Both words say that SW2 bytes are waiting. They are fetched with GetResponse, never more
    // than the n bytes data can hold.
    if (Sw1(sw) == 0x61 || Sw1(sw) == 0x9F) {
        std::uint32_t want = std::min<std::uint32_t>(Sw2(sw), n);
        rv = GetResponse(data, n, &want);
        if (rv != CKR_OK) return rv;
    }
    // sw still belongs to the decipher command; 61xx counts as success through the status rules.
    return TranslateStatus(sw);
}

// ---------------------------------------------------------------- creation

CK_RV CCardSiemens::CreateFileByPath(std::uint32_t kind, const std::uint8_t* path, std::uint32_t* pathLen,
                                     std::uint32_t size, const std::uint8_t* dfName, std::uint32_t dfNameLen,
                                     AccessConditions* access, std::uint8_t* data, std::uint32_t dataLen,
                                     std::uint8_t* header, std::uint32_t headerLen, std::uint32_t* fileId,
                                     std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen)
{
    CK_RV rv = CKR_OK;
    if (pin && pinLen) {
        rv = VerifyPin(ref, pin, pinLen);
        if (rv != CKR_OK) return rv;
    }
    if (!path || !pathLen || *pathLen == 0) return CKR_GENERAL_ERROR;
    std::uint32_t n = *pathLen;
    // A nonzero *fileId names the new file, and path is then its parent: id 0x5031 with 3F 00 50
    // 15 creates 5031 inside 5015. With *fileId at 0 the path ends in the new id, so 3F 00 50 15
    // 50 31 selects 5015 and creates 5031 there.
    const bool ownId = fileId && (*fileId & 0xFFFF) != 0;
    // A path of one or two bytes selects nothing: the file is created in the current DF.
    if (n > 2) {
        rv = SelectRelative(path, (!fileId || *fileId != 0) ? n : n - 2);
        if (rv != CKR_OK) return rv;
    }
    std::uint16_t fid = ownId ? static_cast<std::uint16_t>(*fileId) : n >= 2 ? cryptolib::loadBe16(path + n - 2) : path[0];
    // A key is an object inside its DF, not a file with a path, so the caller gets back the DF's
    // path: 6 bytes become 4.
    if (kind == 4 && fileId && *fileId == 0 && *pathLen > 2) *pathLen -= 2;
    return CreateFile(kind, fid, size, dfName, dfNameLen, access, data, dataLen, header, headerLen);
}

// p2 tells the card what the data are: here 0x6F is used for attributes of the current file or DF
// and 0x6E for PIN and key objects.
CK_RV CCardSiemens::PutData(std::uint8_t p2, const std::uint8_t* data, std::uint32_t len, std::uint32_t timeoutMs)
{
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(kCla, 0xDA, 0x01, p2, data, len, nullptr, 0, nullptr, &sw, timeoutMs);
    return Result(rv, sw);
}

CK_RV CCardSiemens::CreateEfTemplate(std::uint8_t descriptor, std::uint16_t fid, std::uint32_t size)
{
    // 31 bytes: tag and length, then the 0x1D = 29 bytes announced. The nine access bytes after 86
    // 09 are left at zero; for a data file CreateFile replaces them once the contents are written.
    std::uint8_t t[31] = {0x6F, 0x1D, 0x81, 0x02, Hi(size), Lo(size), 0x82, 0x03, descriptor, 0x21, 0x00,
                          0x83, 0x02, Hi(fid),  Lo(fid),  0x85, 0x03, 0x00,       0x00, 0x00, 0x86, 0x09};
    ClearSelectCache();
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(kCla, 0xE0, 0x00, 0x00, t, sizeof(t), nullptr, 0, nullptr, &sw, kLongTimeout);
    return Result(rv, sw);
}

CK_RV CCardSiemens::CreateFile(std::uint32_t kind, std::uint16_t fid, std::uint32_t size,
                               const std::uint8_t* dfName, std::uint32_t dfNameLen, AccessConditions* access,
                               std::uint8_t* data, std::uint32_t dataLen, std::uint8_t* header,
                               std::uint32_t headerLen)
{
    switch (kind) {
    case 1: {
        if (size < dataLen) {
            TraceLog("CCardSiemens::CreateFile() Data too big for file\n");
            return CKR_DEVICE_MEMORY;
        }
        if (!access) {
            TraceLog("CCardSiemens::CreateFile() No Access Conditions specified!\n");
            return CKR_GENERAL_ERROR;
        }
        // The size field has two bytes.
        if (size > 0xFFFF || (dataLen && !data)) return CKR_DEVICE_ERROR;
        // The order is create, write, then restrict: the template's open rules let the contents
        // in, and the caller's conditions follow at the end.
        CK_RV rv = CreateEfTemplate(0x01, fid, size);
        if (rv != CKR_OK) return rv;
        if (dataLen > 0) {
            rv = SelectChild(fid);
            if (rv != CKR_OK) return rv;
            // A chunk of 0 would keep the loop below from advancing, so at least one byte goes out
            // per command.
            const std::uint32_t chunk = m_writeChunk ? m_writeChunk : 1;
            for (std::uint32_t pos = 0; pos < dataLen;) {
                std::uint32_t piece = std::min(dataLen - pos, chunk);
                std::uint16_t sw = 0;
                // P1 and P2 carry the offset. With 300 bytes and a chunk of 128 the pieces are
                // 128, 128 and 44 at offsets 0, 128 and 256, the last sent as 01 00.
                rv = Transmit(kCla, 0xD6, Hi(pos), Lo(pos), data + pos, piece, nullptr, 0, nullptr, &sw,
                              kShortTimeout);
                rv = Result(rv, sw);
                if (rv != CKR_OK) return rv;
                pos += piece;
            }
        }
        // Selected again because PutData names no file, and because the branch above is skipped
        // for a file without data.
        rv = SelectChild(fid);
        if (rv != CKR_OK) return rv;
        const AccessConditions& a = *access;
        // Entry 1 governs two of the nine positions. The last three do not depend on the caller:
        // types 6, 0 and 0 translate to 00 FF FF.
        const std::uint8_t rules[11] = {0x86, 0x09, TranslateAccess(a[0]), TranslateAccess(a[1]),
                                        TranslateAccess(a[1]), TranslateAccess(a[7]), TranslateAccess(a[6]),
                                        TranslateAccess(a[4]), TranslateAccess(6), TranslateAccess(0),
                                        TranslateAccess(0)};
        return PutData(0x6F, rules, sizeof(rules), kShortTimeout);
    }
    case 2:
        return CreateDF(fid, size, dfName, dfNameLen, header, headerLen);
    case 3:
        // The high byte of fid decides what kind 3 creates: 0x0101 makes PIN 0x01, while 0x0011
        // makes a secret key with id 0x11.
        if (fid > 0xFF) return CreatePin(Lo(fid), access, data, dataLen, header, headerLen);
        {
            // The value has one length byte in the key object, and the object must fit one command.
            if (dataLen > 255 - 21 || (dataLen && !data)) return CKR_DEVICE_ERROR;
            CardKeySpec spec;
            spec.keyClass = 3;
            if (dataLen) std::memcpy(spec.secretValue, data, dataLen);
            spec.secretLength = dataLen;
            return CreateKeyObject(fid, access, &spec, 0);
        }
    case 4:
        // For kind 4 data is a CardKeySpec record. A generated public key is written back into it,
        // so it must stay writable.
        return CreateKeyObject(fid, access, reinterpret_cast<CardKeySpec*>(data), size);
    default:
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
}

CK_RV CCardSiemens::CreateDF(std::uint16_t fid, std::uint32_t size, const std::uint8_t* name, std::uint32_t nameLen,
                             const std::uint8_t* header, std::uint32_t headerLen)
{
    if (size > 0xFFFF) return CKR_GENERAL_ERROR;
    std::uint8_t t[kDfTemplate] = {0x6F, 0x1C, 0x81, 0x02, 0xF0, 0x00, 0x82, 0x03, 0x38, 0x21,
                                   0x00, 0x83, 0x02, Hi(fid), Lo(fid), 0x85, 0x03, 0x00, Hi(size), Lo(size),
                                   0x86, 0x08};
    // A caller's header of exactly 30 bytes replaces the whole template, with its id and size; a
    // header of any other length is ignored.
    if (header && headerLen == kDfTemplate) std::memcpy(t, header, kDfTemplate);
    ClearSelectCache();
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(kCla, 0xE0, 0x00, 0x00, t, sizeof(t), nullptr, 0, nullptr, &sw, kLongTimeout);
    rv = Result(rv, sw);
    if (rv != CKR_OK || !name || nameLen == 0) return rv;
    if (nameLen > 16) return CKR_DEVICE_ERROR;
    // No selection comes between CREATE and this object: the name goes to the new DF because
    // creating a file makes it the current one.
    std::uint8_t object[18] = {0x84, Lo(nameLen)};
    std::memcpy(object + 2, name, nameLen);
    return PutData(0x6F, object, nameLen + 2, kShortTimeout);
}

CK_RV CCardSiemens::CreatePin(std::uint8_t pinId, const AccessConditions* access, const std::uint8_t* pin,
                              std::uint32_t pinLen, const std::uint8_t* header, std::uint32_t headerLen)
{
    if (header && headerLen != kPinHeader) {
        TraceLog("CCardSiemens::CreatePin() Header should be 19 bytes\n");
        return CKR_GENERAL_ERROR;
    }
    if (!header && !access) return CKR_GENERAL_ERROR;
    // One length byte for the PIN, and the whole object in one command.
    if (pinLen > 255 - kPinHeader - 2 || (pinLen && !pin)) return CKR_DEVICE_ERROR;
    SensitiveScope quiet(this);
    SecureBytes object;
    if (!platform::SecureResize(object, kPinHeader + 2 + pinLen)) return CKR_HOST_MEMORY;
    // A caller's header already holds the PIN's id and access conditions, so pinId and access are
    // not looked at.
    if (header) {
        std::memcpy(object.data(), header, kPinHeader);
    } else {
        const AccessConditions& a = *access;
        const std::uint8_t built[kPinHeader] = {0x83, 0x02, 0x00, pinId, 0x85, 0x08, 0x0B, 0x03, 0x87, 0x03,
                                                0xFF, 0xFF, 0x00, 0x08, 0x86, 0x03, TranslateAccess(a[2]),
                                                TranslateAccess(a[1]), TranslateAccess(a[8])};
        std::memcpy(object.data(), built, kPinHeader);
    }
    // The value follows under tag 0x8F; with an 8-byte PIN the object has 19 + 2 + 8 = 29 bytes.
    object[kPinHeader] = 0x8F;
    object[kPinHeader + 1] = Lo(pinLen);
    if (pinLen) std::memcpy(object.data() + kPinHeader + 2, pin, pinLen);
    return PutData(0x6E, object.data(), kPinHeader + 2 + pinLen, kLongTimeout);
}

// Stores a security environment with the key's id entered twice. It is the last step for imported
// and generated keys alike, run once both halves are on the card.
CK_RV CCardSiemens::SecurityEnvironment(std::uint8_t keyId)
{
    const std::uint8_t se[15] = {0x83, 0x01, 0x01, 0x86, 0x02, 0x00, 0x00, 0x8F,
                                 0x06, 0xFF, keyId, 0xFF, keyId, 0x00, 0xFF};
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(kCla, 0xDA, 0x01, 0x6D, se, sizeof(se), nullptr, 0, nullptr, &sw, kLongTimeout);
    if (rv != CKR_OK) {
        TraceLog("CCardSiemens::CreateKeyObject() unable to create security environment\n");
        return rv;
    }
    return TranslateStatus(sw);
}

// Takes one of three routes: a secret key as a single object (class 3), an RSA pair imported from
// the record, or an RSA pair generated on the card. size matters just for the file that receives a
// generated public key.
CK_RV CCardSiemens::CreateKeyObject(std::uint16_t fid, const AccessConditions* access, CardKeySpec* spec,
                                    std::uint32_t size)
{
    if (!spec) return CKR_GENERAL_ERROR;
    // Objects are numbered by one byte, so ids 0x4501 and 0x0101 both mean key 0x01.
    const std::uint8_t keyId = Lo(fid);
    if (spec->keyClass == 3) {
        if (!access) return CKR_GENERAL_ERROR;
        const std::uint32_t len = spec->secretLength;
        if (len > 255 - 21) return CKR_DEVICE_ERROR;
        SensitiveScope quiet(this);
        SecureBytes object;
        if (!platform::SecureResize(object, 21 + len)) return CKR_HOST_MEMORY;
        const AccessConditions& a = *access;
        // Built like a PIN object, with other values in the 0x85 part: 19 bytes of header, then
        // 0x8F and the length, 21 in all.
        const std::uint8_t head[21] = {0x83, 0x02, 0x00, keyId, 0x85, 0x08, 0x03, 0x03, 0x80, 0x03, 0xFF,
                                       0xFF, 0x00, 0x08, 0x86, 0x03, TranslateAccess(a[2]), TranslateAccess(a[1]),
                                       TranslateAccess(a[8]), 0x8F, Lo(len)};
        std::memcpy(object.data(), head, sizeof(head));
        if (len) std::memcpy(object.data() + 21, spec->secretValue, len);
        return PutData(0x6E, object.data(), 21 + len, kLongTimeout);
    }
    if (spec->keyClass != 0) return CKR_FUNCTION_NOT_SUPPORTED;
    if (spec->keyType == 2) {
        TraceLog("CCardSiemens::CreateKeyObject() Key type %d not supported\n", static_cast<int>(spec->keyType));
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    if (!access) return CKR_GENERAL_ERROR;
    // Entry 2 fills the first of the seven access bytes in both RSA heads.
    const std::uint8_t use = TranslateAccess((*access)[2]);

    if (!spec->generateOnCard) {
        // Import: the modulus and the private exponent as two objects.  Each
        // length has one byte and each object must fit one command.
        const std::uint32_t nLen = spec->modulus.length, dLen = spec->privateExponent.length;
        if (nLen > 255 - 27 || dLen > 255 - 27) return CKR_DEVICE_ERROR;
        SensitiveScope quiet(this);
        SecureBytes object;
        // One buffer serves both parts in turn; 228 = 255 - 27 is the longest part the test above
        // lets through.
        if (!platform::SecureResize(object, 27 + 228)) return CKR_HOST_MEMORY;
        struct Part {
            std::uint8_t id, kind;
            const std::uint8_t* bytes;
            std::uint32_t len;
        } parts[2] = {{0x20, 0x2A, spec->modulus.bytes, nLen}, {0x21, 0x0A, spec->privateExponent.bytes, dLen}};
        for (const Part& p : parts) {
            // The value has its own length byte and a leading zero before the number, so the outer
            // length is len + 2 and the inner one len + 1: 128 bytes give 8F 82 81 00.
            const std::uint8_t head[27] = {0x83, 0x02, p.id, keyId, 0x85, 0x08, p.kind, 0x00, 0x0C, 0x23,
                                           0xFF, 0xFF, 0x00, 0x00, 0x86, 0x07, use,  0xFF, 0xFF, 0xFF,
                                           0xFF, 0xFF, 0xFF, 0x8F, Lo(p.len + 2), Lo(p.len + 1), 0x00};
            std::memcpy(object.data(), head, sizeof(head));
            if (p.len) std::memcpy(object.data() + 27, p.bytes, p.len);
            CK_RV rv = PutData(0x6E, object.data(), 27 + p.len, kLongTimeout);
            if (rv != CKR_OK) return rv;
        }
        return SecurityEnvironment(keyId);
    }

    // Generation takes two calls. The one whose fid equals publicKeyFid just creates the file for
    // the public key; the call with the private key's fid then generates the pair, so the file
    // must be created first.
    if (spec->publicKeyFid == fid) {
        if (size > 0xFFFF) return CKR_DEVICE_ERROR;
        return CreateEfTemplate(0x05, fid, size);
    }

    TraceLog("CCardSiemens::CreateKeyObject() Onboard key generation starting\n");
    const std::uint32_t L = spec->modulusBits / 8;
    // Allows up to 228 bytes, as for an import: 1024 bits give L = 128 and pass, 2048 bits give
    // 256 and are refused.
    if (L > 255 - 27) return CKR_DEVICE_ERROR;
    SecureBytes object;
    if (!platform::SecureResize(object, 27 + L)) return CKR_HOST_MEMORY;
    // Reserves both key objects, filled with 0xFF, for the card to fill in. Their kind bytes 0x6A
    // and 0x4A are the import's 0x2A and 0x0A with bit 0x40 set.
    for (std::uint8_t id : {std::uint8_t(0x20), std::uint8_t(0x21)}) {
        const std::uint8_t head[27] = {0x83, 0x02, id, keyId, 0x85, 0x08, id == 0x20 ? std::uint8_t(0x6A) : std::uint8_t(0x4A),
                                       0x20, 0x0C, 0x23, 0xFF, 0xFF, 0x00, 0x00, 0x86, 0x07, use, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0x00, 0x8F, Lo(L + 2), 0xFF, 0xFF};
        std::memcpy(object.data(), head, sizeof(head));
        std::memset(object.data() + 27, 0xFF, L);
        CK_RV rv = PutData(0x6E, object.data(), 27 + L, kLongTimeout);
        if (rv != CKR_OK) return rv;
    }
    // publicKeyFid tells the card which file receives the public key, so that file must exist by
    // now.
    const std::uint8_t generate[8] = {0x20, Lo(spec->keyReference), Hi(spec->publicKeyFid), Lo(spec->publicKeyFid),
                                      0x05, 0x10, 0x00, 0x18};
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(kCla, 0x46, 0x00, 0x00, generate, sizeof(generate), nullptr, 0, nullptr, &sw,
                               kLongTimeout);
    rv = Result(rv, sw);
    if (rv != CKR_OK) {
        TraceLog("CCardSiemens::CreateKeyObject() Onboard key generation failed, status=%d\n", static_cast<int>(rv));
        return rv;
    }
    // The file is looked up as 0x01 followed by the key id, relative to the current DF.
    // publicKeyFid has to match: key 0x03 needs 0x0103.
    const std::uint8_t pubPath[2] = {0x01, keyId};
    rv = SelectPath(pubPath, 2, nullptr, nullptr);
    if (rv != CKR_OK) {
        TraceLog("CCardSiemens::CreateKeyObject() unable to select public key file, status=%d\n", static_cast<int>(rv));
        return rv;
    }
    SecureBytes answer;
    if (!platform::SecureResize(answer, L + 4)) {
        TraceLog("CCardSiemens:: JFHJNFLJFN");
        return CKR_HOST_MEMORY;
    }
    std::uint32_t first = L + 4;
    // Reads record 1 of the file just selected: 4 head bytes, then the modulus.
    rv = Transmit(kCla, 0xB2, 0x01, 0x04, nullptr, 0, answer.data(), L + 4, &first, &sw, kShortTimeout);
    rv = Result(rv, sw);
    // A record shorter than its 4-byte head holds no modulus.
    if (rv == CKR_OK && first < 4) rv = CKR_DEVICE_ERROR;
    if (rv == CKR_OK) {
        // The check above keeps first - 4 from wrapping below zero. A record of 132 bytes gives a
        // modulus of 128; a longer one is cut to the record's buffer.
        spec->modulus.length = std::min<std::uint32_t>(first - 4, sizeof(spec->modulus.bytes));
        std::memcpy(spec->modulus.bytes, answer.data() + 4, spec->modulus.length);
        std::uint32_t second = first;
        // Record 2 holds the public exponent behind the same 4-byte head, and is read into the
        // same buffer now that the modulus has been copied out.
        rv = Transmit(kCla, 0xB2, 0x02, 0x04, nullptr, 0, answer.data(), L + 4, &second, &sw, kShortTimeout);
        rv = Result(rv, sw);
        if (rv == CKR_OK && second < 4) rv = CKR_DEVICE_ERROR;
        if (rv == CKR_OK) {
            spec->publicExponent.length = std::min<std::uint32_t>(second - 4, sizeof(spec->publicExponent.bytes));
            std::memcpy(spec->publicExponent.bytes, answer.data() + 4, spec->publicExponent.length);
        }
    }
    if (rv != CKR_OK) {
        TraceLog("CCardSiemens::CreateKeyObject() failed to load public modulus N, status=%d\n", static_cast<int>(rv));
        return rv;
    }
    return SecurityEnvironment(keyId);
}

// ---------------------------------------------------------------- tables

std::uint8_t CCardSiemens::TranslateAccess(std::uint32_t accessType)
{
    switch (accessType) {
    case 1:
    case 2: return 0x11;
    case 3: return 0x01;
    case 4: return 0x02;
    case 5: return 0x12;
    case 6: return 0x00;
    // Type 0 ends up here together with unknown types. CreateFile counts on 0 giving 0xFF and 6
    // giving 0x00 for the fixed part of its rules.
    default: return 0xFF;
    }
}
