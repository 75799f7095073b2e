/*
 * Drives cards that protect administrative commands with a 3DES checksum. VerifyManKey stores the
 * administration key, and SessionKey derives from it the key behind the checksums of file
 * creation, protected writes and freezing, so the key must be set before any of these. SelectPath
 * keeps the last file description and status word, from which CreateFile learns whether the parent
 * directory demands a checksum. CreateFile then sends the header, selects the new file, writes its
 * content and, for secret code and key files, freezes the access conditions. PIN commands work
 * from the master file and record the tries left.
 */
#include "server/cards/CardGemplus.h"

#include <algorithm>
#include <cstring>

#include "CryptoLib/loadstor.h"
#include "CryptoLib/random.h"
#include "common/Trace.h"
#include "platform/SecureMemory.h"
#include "server/readers/Reader.h"

namespace {

constexpr std::uint8_t kClassIso = 0x00;
constexpr std::uint8_t kClassGpk = 0x80;
// Class 84 marks a creation or freeze that carries a checksum; a protected UPDATE BINARY uses
// class 04 instead. The class byte is part of the checksummed bytes, so it has to match the one
// sent.
constexpr std::uint8_t kClassProtected = 0x84;
constexpr std::uint8_t kClassSecureWrite = 0x04;
constexpr std::uint8_t kInsSelect = 0xA4;
constexpr std::uint8_t kInsVerify = 0x20;
constexpr std::uint8_t kInsChangeOrUnblock = 0x24;
constexpr std::uint8_t kInsSessionKey = 0x28;
constexpr std::uint8_t kInsFreeze = 0x16;
constexpr std::uint8_t kInsCardStatus = 0xD8;
constexpr std::uint8_t kInsCreate = 0xE0;
constexpr std::uint8_t kInsUpdateBinary = 0xD6;
constexpr std::uint8_t kInsAppendRecord = 0xE2;
constexpr std::uint8_t kInsKeyFile = 0x12;
constexpr std::uint8_t kInsGenerate = 0xD2;
constexpr std::uint8_t kInsSecretComponent = 0x18;
constexpr std::uint8_t kInsCryptoContext = 0xA6;
constexpr std::uint8_t kInsRsa = 0x1C;
constexpr std::uint32_t kRsaTimeout = 3000;
constexpr std::uint32_t kGenerateTimeout = 5000;
constexpr std::uint32_t kHeaderRoom = 64;
constexpr std::uint32_t kHeaderSize = 12;
// The header checksum works on 5 bytes of command header and at most 27 of file header.
constexpr std::uint32_t kChecksumHeader = 27;
constexpr std::uint32_t kPinCharacters = 8;
constexpr std::uint32_t kSecretEntryIn = 12;
constexpr std::uint32_t kSecretEntryOut = 8;


// 3DES (two keys) of one block under K1 K2 in place.
CK_RV Encipher(std::uint8_t block[8], const std::uint8_t key[16]) { return DesEcbCrypt(block, 8, key, 16, 1); }

// The access code of an access type (AccessConditions::Type) and its words.
struct AccessCode {
    std::uint32_t type;
    std::uint8_t code;
    std::uint16_t write;
    std::uint16_t read;
};
// In the rows for types 2, 3 and 4 the read word is the write word with bit 0x80 added. Type 1,
// word 0x0100, is the one that makes CreateFile add a checksum when the parent directory carries
// it.
constexpr AccessCode kAccessCodes[] = {
    {6, 0, 0x0000, 0x0000}, {3, 1, 0x4020, 0x40A0}, {4, 2, 0x4030, 0x40B0},
    {2, 3, 0x4000, 0x4080}, {1, 4, 0x0100, 0x0100}, {0, 15, 0xC000, 0xC000},
};

const AccessCode* CodeOf(std::uint32_t type)
{
    for (const AccessCode& c : kAccessCodes)
        if (c.type == type) return &c;
    // Null means a type the card has no word for; FormatHeader refuses it.
    return nullptr;
}

} // namespace

CCardGemplus::CCardGemplus(CReader* reader, std::uint32_t cardType) : CCardISO(reader, cardType) {}

CCardGemplus::~CCardGemplus()
{
    // The keys stay in the object between calls, so they are wiped with it.
    platform::SecureFill(m_sessionKey, sizeof(m_sessionKey));
    platform::SecureFill(m_adminKey, sizeof(m_adminKey));
    m_lastFci.Clear();
}

void CCardGemplus::SessionRandom(std::uint8_t random[8])
{
    if (randomBytes(random, 8) != 0) std::memset(random, 0, 8);
}

std::uint8_t CCardGemplus::PinReference(std::uint8_t ref) const
{
    // Reference 0x80 is secret code 0; the GPK4000 counts its codes from 1.
    if (ref == 0x80) ref = IsModel(CardTypeGPK4000) ? 0xFF : 0x00;
    // On the GPK4000, 0x80 first becomes 0xFF and the addition wraps it to 0, while reference 1
    // becomes 2. On other models 0x80 gives 0 and 1 stays 1.
    return IsModel(CardTypeGPK4000) ? static_cast<std::uint8_t>(ref + 1) : ref;
}

void CCardGemplus::PackSecretCode(const std::uint8_t* pin, std::uint32_t n, std::uint8_t packed[4])
{
    std::uint8_t chars[kPinCharacters];
    // Each character keeps its low four bits, two to a byte. "1234" is padded to 31 32 33 34 FF FF
    // FF FF and packs to 12 34 FF FF.
    FillField(chars, sizeof(chars), pin, n, 0xFF);
    for (std::uint32_t i = 0; i < 4; ++i)
        packed[i] = static_cast<std::uint8_t>((chars[2 * i] & 0x0F) << 4 | (chars[2 * i + 1] & 0x0F));
    platform::SecureFill(chars, sizeof(chars));
}

// ---------------------------------------------------------------- selection

CK_RV CCardGemplus::SelectApplication(const std::uint8_t* aid, std::uint32_t n)
{
    if (n && aid) m_aid.Assign(aid, n);
    std::uint8_t answer[64];
    std::uint32_t got = sizeof(answer);
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(kClassIso, kInsSelect, 0x04, 0x00, m_aid.Data(), m_aid.Length(), answer, sizeof(answer),
                        &got, &sw, kShortTimeout);
    if ((rv = Result(rv, sw)) != CKR_OK) return rv;
    if (Sw1(sw) == 0x61) {
        // The waiting answer is collected only to take it off the card: its content is unused and
        // a failed fetch does not undo the selection.
        std::uint32_t want = std::min<std::uint32_t>(sw & 0xFF, sizeof(answer));
        (void)GetResponse(answer, sizeof(answer), &want);
    }
    m_lastStatusWord = sw;
    m_selectedPath.Clear();
    return CKR_OK;
}

CK_RV CCardGemplus::SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen)
{
    if (!path || n < 2) {
        // Nothing is sent for an empty path. Status 0 makes ParentAccessCode treat the parent as
        // one without a checksum.
        m_lastStatusWord = 0;
        m_selectedPath.Assign(path, path ? n : 0);
        return CKR_OK;
    }
    std::uint8_t local[64];
    // A caller that wants no description still needs one fetched, because the file size and
    // m_lastFci are taken from it.
    if (!fci || !fciLen) {
        fci = local;
        fciLen = nullptr;
    }
    const std::uint32_t capacity = fciLen ? *fciLen : sizeof(local);
    CK_RV result = CKR_OK;
    std::uint16_t sw = 0;
    for (std::uint32_t i = 0; i + 1 < n; i += 2) {
        const std::uint8_t* id = path + i;
        const bool mf = id[0] == 0x3F && id[1] == 0x00;
        std::uint32_t got = capacity;
        // P1 02 selects a file below the current directory. An identifier not found that way
        // (6A82) is tried again with P1 01 as a child directory, so each directory on the path may
        // cost two commands. The master file is selected with P1 00.
        CK_RV rv = Transmit(kClassIso, kInsSelect, mf ? 0x00 : 0x02, 0x00, id, 2, fci, capacity, &got, &sw,
                            kShortTimeout);
        if (rv == CKR_OK && !mf && sw == 0x6A82) {
            got = capacity;
            rv = Transmit(kClassIso, kInsSelect, 0x01, 0x00, id, 2, fci, capacity, &got, &sw, kShortTimeout);
        }
        // A failing id does not stop the walk: the last one's result counts.
        result = Result(rv, sw);
        if (rv == CKR_OK && Sw1(sw) == 0x61) {
            got = std::min<std::uint32_t>(sw & 0xFF, capacity);
            CK_RV fetched = GetResponse(fci, capacity, &got);
            // The size is taken only from an answer that starts with tag 85 and reaches byte 9;
            // otherwise the earlier size stays.
            if (fetched == CKR_OK && got >= 10 && fci[0] == 0x85) m_selectedFileSize = std::uint32_t(fci[8]) << 8 | fci[9];
            m_lastFci.Assign(fci, got);
            if (fetched != CKR_OK) result = fetched;
        }
        if (fciLen) *fciLen = got;
    }
    m_lastStatusWord = sw;
    // The path is cached only if the last identifier was selected; after a failure the card's
    // position is uncertain, and an empty cache forces a full selection next time.
    if (result == CKR_OK) m_selectedPath.Assign(path, n);
    else m_selectedPath.Clear();
    return result;
}

// ---------------------------------------------------------------- PINs

CK_RV CCardGemplus::VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n)
{
    // The PIN is presented from the master file, and selecting that file replaces the current
    // path, so a copy is needed to go back.
    CByteBuffer saved;
    saved.Assign(m_selectedPath.Data(), m_selectedPath.Length());
    const bool pinPad = ReaderHasPinPad();
    // The reader's PIN pad mode is 0 while the SELECT goes out and 1 only for the VERIFY;
    // otherwise the SELECT would be sent in PIN entry mode.
    if (pinPad) m_reader->SetPinPadMode(0);
    CK_RV rv = SelectFileId(0x3F00);
    if (rv != CKR_OK) return rv;
    if (pinPad) m_reader->SetPinPadMode(1);

    // The card takes 8 PIN bytes whatever the length given.
    std::uint8_t block[kPinCharacters];
    FillField(block, sizeof(block), pin, n, 0xFF);
    const std::uint8_t cla = IsModel(CardTypeGPK16000) ? 0x00 : 0xA0;
    std::uint16_t sw = 0;
    rv = Transmit(cla, kInsVerify, 0x00, PinReference(ref), block, sizeof(block), nullptr, 0, nullptr, &sw,
                  kShortTimeout);
    platform::SecureFill(block, sizeof(block));
    if (rv == CKR_OK) {
        if (ref == 1 || ref == 2) {
            // Success restores 3 tries, 63C2 gives 2, and any other answer, such as 6983 for a
            // blocked PIN, counts as 0.
            m_pinTries[ref - 1] = sw == 0x9000 ? 3 : (sw & 0xFFF0) == 0x63C0 ? static_cast<std::uint8_t>(sw & 0x0F) : 0;
        }
        rv = TranslateStatus(sw);
    }
    (void)CCard::SelectRelative(saved.Data(), saved.Length());
    // Set after the return to the saved path, so the VERIFY's status is what remains.
    // ParentAccessCode looks for 61xx or 9Fxx here, so the parent has to be selected again before
    // a creation that depends on its access code.
    m_lastStatusWord = sw;
    return rv;
}

// Serves both commands, which differ in P1 and in the first code: mode 0 takes the old PIN, mode 1
// the unblocking code. The new PIN is second in both. Unlike VerifyPin, it does not return to the
// file selected before.
CK_RV CCardGemplus::ChangeOrUnblock(std::uint8_t mode, std::uint8_t ref, const std::uint8_t* first,
                                    std::uint32_t firstLen, const std::uint8_t* second, std::uint32_t secondLen)
{
    std::uint8_t data[8];
    // Two packed codes of 4 bytes each fill the 8 bytes of data. They are secret, so each way out
    // below wipes them.
    PackSecretCode(first, firstLen, data);
    PackSecretCode(second, secondLen, data + 4);
    const bool pinPad = ReaderHasPinPad();
    if (pinPad) m_reader->SetPinPadMode(0);
    CK_RV rv = SelectFileId(0x3F00);
    if (rv != CKR_OK) {
        platform::SecureFill(data, sizeof(data));
        return rv;
    }
    bool referenceChanged = false;
    if (pinPad) {
        m_reader->SetPinPadMode(2);
        // The answer tells whether the reader took the new reference; only then is it put back
        // after the command.
        referenceChanged = m_reader->SetPinPadReference(1);
        m_reader->SetPinPadFormat(6, 10);
    }
    const std::uint8_t p2 = IsModel(CardTypeGPK4000) ? static_cast<std::uint8_t>(ref + 1) : ref;
    std::uint16_t sw = 0;
    rv = Transmit(kClassGpk, kInsChangeOrUnblock, mode, p2, data, sizeof(data), nullptr, 0, nullptr, &sw,
                  kShortTimeout);
    platform::SecureFill(data, sizeof(data));
    if (rv == CKR_OK) {
        if (ref == 1 || ref == 2)
            m_pinTries[ref - 1] = sw == 0x9000 ? 3 : (sw & 0xFFF0) == 0x63C0 ? static_cast<std::uint8_t>(sw & 0x0F) : 0;
        rv = TranslateStatus(sw);
    }
    m_lastStatusWord = sw;
    if (pinPad && referenceChanged) m_reader->SetPinPadReference(0);
    return rv;
}

CK_RV CCardGemplus::ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen,
                              const std::uint8_t* newPin, std::uint32_t newLen)
{
    return ChangeOrUnblock(0, ref, oldPin, oldLen, newPin, newLen);
}

CK_RV CCardGemplus::UnblockPin(std::uint8_t ref, const std::uint8_t* newPin, std::uint32_t newLen,
                               const std::uint8_t* puk, std::uint32_t pukLen)
{
    return ChangeOrUnblock(1, ref, puk, pukLen, newPin, newLen);
}

// Sends nothing: it only stores the key for SessionKey. Success therefore says nothing about the
// key being right, and a wrong one shows up when the card refuses a later checksum.
CK_RV CCardGemplus::VerifyManKey(const std::uint8_t* key, std::uint32_t n)
{
    if (n != sizeof(m_adminKey) || !key) return CKR_FUNCTION_FAILED;
    std::memcpy(m_adminKey, key, sizeof(m_adminKey));
    m_hasAdminKey = true;
    return CKR_OK;
}

// ---------------------------------------------------------------- session key and checksums

CK_RV CCardGemplus::SessionKey(std::uint8_t key[16])
{
    if (!m_hasAdminKey) return CKR_FUNCTION_FAILED;
    std::uint8_t random[8];
    SessionRandom(random);
    std::uint8_t answer[64];
    std::uint32_t got = sizeof(answer);
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(kClassGpk, kInsSessionKey, 0x00, 0x01, random, sizeof(random), answer, sizeof(answer), &got,
                        &sw, kShortTimeout);
    // Exactly 12 waiting bytes are expected; any other status, even a good one, means there is no
    // session key.
    if (rv != CKR_OK || sw != 0x610C) return CKR_FUNCTION_FAILED;
    got = 12;
    {
        SensitiveScope quiet(this);
        rv = GetResponse(answer, sizeof(answer), &got);
    }
    if (rv != CKR_OK || got < 12) return CKR_FUNCTION_FAILED;
    // K = K1 K2; the session key is 3DES(K1, K2)(x) followed by 3DES(K2, K1)(x).
    std::uint8_t swapped[16];
    std::memcpy(swapped, m_adminKey + 8, 8);
    std::memcpy(swapped + 8, m_adminKey, 8);
    // Both halves start from the same 8 bytes, answer bytes 4 to 11. Enciphering one under K1 K2
    // and the other under K2 K1 is what makes them differ.
    std::memcpy(key, answer + 4, 8);
    std::memcpy(key + 8, answer + 4, 8);
    rv = Encipher(key, m_adminKey);
    if (rv == CKR_OK) rv = Encipher(key + 8, swapped);
    platform::SecureFill(swapped, sizeof(swapped));
    platform::SecureFill(answer, sizeof(answer));
    return rv == CKR_OK ? CKR_OK : CKR_FUNCTION_FAILED;
}

// A chained checksum under m_sessionKey from a zero start: each 8-byte block is XORed into the
// previous result and enciphered. A short last block counts as filled with zeros, so 13 bytes take
// two rounds, the second with 5 data bytes. Callers must have called SessionKey on m_sessionKey
// first; they use the last 3 bytes of the result.
CK_RV CCardGemplus::CalculateCRYCKS(std::uint8_t result[8], const std::uint8_t* data, std::uint32_t n)
{
    if (n && !data) return CKR_FUNCTION_FAILED;
    std::uint8_t chain[8] = {};
    // The test for 0 lets empty input through once, so that it still enciphers one zero block; the
    // break then ends the loop.
    for (std::uint32_t at = 0; at < n || at == 0; at += 8) {
        for (std::uint32_t i = 0; i < 8; ++i) chain[i] ^= at + i < n ? data[at + i] : 0;
        if (Encipher(chain, m_sessionKey) != CKR_OK) {
            TraceLog("CCardGemplus::CalculateCRYCKS() DES encryption failed\n");
            return CKR_FUNCTION_FAILED;
        }
        if (n == 0) break;
    }
    std::memcpy(result, chain, 8);
    return CKR_OK;
}

// Computes the checksum of a CREATE FILE command over the same five command bytes that CreateFile
// sends, then the file header. If the class, P1 or length here differed from the command's, the
// card would calculate another value.
CK_RV CCardGemplus::ComputeCKS(const std::uint8_t* header, std::uint32_t length, std::uint8_t cks[3])
{
    if (length > kChecksumHeader) return CKR_FUNCTION_FAILED;
    if (SessionKey(m_sessionKey) != CKR_OK) {
        TraceLog("CCardGemplus::ComputeCKS() Failed to get admin key\n");
        return CKR_FUNCTION_FAILED;
    }
    std::uint8_t input[5 + kChecksumHeader];
    input[0] = kClassProtected;
    input[1] = kInsCreate;
    // P1 is taken from the header's type byte, while CreateFile takes it from kind. The two agree
    // for headers from FormatHeader, which writes 0x38 for kind 2; a header supplied by the caller
    // must keep to the same pairing.
    input[2] = header[2] == 0x38 ? 0x01 : 0x02;
    input[3] = 0x00;
    // The length counts the 3 checksum bytes that will follow: a 12-byte header gives 15.
    input[4] = static_cast<std::uint8_t>(length + 3);
    std::memcpy(input + 5, header, length);
    std::uint8_t mac[8];
    if (CalculateCRYCKS(mac, input, 5 + length) != CKR_OK) {
        TraceLog("CCardGemplus::ComputeCKS() Checksum compution failed\n");
        return CKR_FUNCTION_FAILED;
    }
    std::memcpy(cks, mac + 5, 3);
    return CKR_OK;
}

// ---------------------------------------------------------------- writing

CK_RV CCardGemplus::WriteB(std::uint32_t offset, const std::uint8_t* data, std::uint32_t len)
{
    if (len && !data) return CKR_ARGUMENTS_BAD;
    // One session key serves all pieces of the write, so it is fetched before the loop.
    if (m_secureMessaging && SessionKey(m_sessionKey) != CKR_OK) {
        TraceLog("CCardGemplus::WriteB() Failed to get admin key\n");
        return CKR_FUNCTION_FAILED;
    }
    // A chunk of 3 or less would make the subtraction below wrap or give pieces of no length.
    if (m_writeChunk <= 3) return CKR_DEVICE_ERROR;
    std::uint32_t pos = 0;
    while (pos < len) {
        const std::uint32_t rest = len - pos;
        // Secure messaging leaves room for the 3 checksum bytes; a piece is
        // never more than what is left.
        const std::uint32_t piece =
            rest <= m_writeChunk - 3u ? rest : std::min<std::uint32_t>(rest, m_secureMessaging ? m_writeChunk - 3u : m_writeChunk);
        // With a chunk of 248, 500 plain bytes go as 248, 248 and 4; under secure messaging they
        // go as 245, 245 and 10.
        const std::uint32_t at = offset + pos;
        if (!m_secureMessaging) {
            if (CCardISO::WriteB(at, data + pos, piece) != CKR_OK) {
                TraceLog("CCardGemplus::WriteB() Failed to write data\n");
                return CKR_FUNCTION_FAILED;
            }
        } else {
            // The offset has 15 bits, since the top bit of P1 has another meaning in UPDATE
            // BINARY.
            if (at > 0x7FFF) return CKR_DEVICE_ERROR;
            std::uint8_t command[5 + 255 + 3];
            command[0] = kClassSecureWrite;
            command[1] = kInsUpdateBinary;
            command[2] = static_cast<std::uint8_t>(at >> 8);
            command[3] = static_cast<std::uint8_t>(at);
            // The checksummed length is that of the data alone, although the command itself is
            // sent with 3 bytes more.
            command[4] = static_cast<std::uint8_t>(piece);
            std::memcpy(command + 5, data + pos, piece);
            std::uint8_t mac[8];
            if (CalculateCRYCKS(mac, command, 5 + piece) != CKR_OK) {
                TraceLog("CCardGemplus::WriteB() Checksum calculation failed\n");
                return CKR_FUNCTION_FAILED;
            }
            std::memcpy(command + 5 + piece, mac + 5, 3);
            std::uint16_t sw = 0;
            CK_RV rv = Transmit(kClassSecureWrite, kInsUpdateBinary, command[2], command[3], command + 5, piece + 3,
                                nullptr, 0, nullptr, &sw, kLongTimeout);
            // The buffer held the data in the clear and is wiped whether or not the command went
            // through.
            platform::SecureFill(command, sizeof(command));
            if (rv != CKR_OK) {
                TraceLog("CCardGemplus::WriteB() Failed to write data using secure messaging\n");
                return CKR_FUNCTION_FAILED;
            }
            // A write the card refused is not reported as written.
            if ((rv = TranslateStatus(sw)) != CKR_OK) return rv;
        }
        pos += piece;
    }
    return CKR_OK;
}

// Closes the access conditions of a finished file. With secure messaging on, the checksum replaces
// the last 3 of the 8 data bytes, so the command keeps its length of 8 in both forms.
CK_RV CCardGemplus::FreezeAC(std::uint16_t fid)
{
    std::uint8_t data[8] = {static_cast<std::uint8_t>(fid >> 8), static_cast<std::uint8_t>(fid), 0x7F, 0x7F, 0, 0, 0, 0};
    std::uint8_t cla = kClassGpk;
    if (m_secureMessaging) {
        if (SessionKey(m_sessionKey) != CKR_OK) {
            TraceLog("CCardGemplus::FreezeAC() Failed to get admin key\n");
            return CKR_FUNCTION_FAILED;
        }
        std::uint8_t input[13] = {kClassProtected, kInsFreeze, 0x02, 0x00, 0x08};
        // The data goes into the checksum with its last 3 bytes still zero, so this copy has to
        // come before the checksum is stored there.
        std::memcpy(input + 5, data, sizeof(data));
        std::uint8_t mac[8];
        if (CalculateCRYCKS(mac, input, sizeof(input)) != CKR_OK) {
            TraceLog("CCardGemplus::FreezeAC() Checksum compution failed\n");
            return CKR_FUNCTION_FAILED;
        }
        std::memcpy(data + 5, mac + 5, 3);
        cla = kClassProtected;
    }
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(cla, kInsFreeze, 0x02, 0x00, data, sizeof(data), nullptr, 0, nullptr, &sw, kLongTimeout);
    if (rv != CKR_OK) {
        TraceLog("CCardGemplus::FreezeAC() Failed to freeze access condition\n");
        return CKR_FUNCTION_FAILED;
    }
    // A freeze the card refused leaves the file's conditions open: it is reported.
    return TranslateStatus(sw);
}

// Turns 12-byte secret code entries into the card's 8-byte ones in the caller's own buffer. Each
// has 3 bytes copied as they are, a check byte and the 8-character code packed to 4 bytes. Two
// entries shrink from 24 bytes to 16. The length is updated, so a second call on the same buffer
// would convert converted data.
CK_RV CCardGemplus::FormatSecFileData(std::uint8_t* data, std::uint32_t* length)
{
    if (!data || !length || *length % kSecretEntryIn != 0) {
        TraceLog("CCardGemplus::FormatSecFileData() Checksum for secretcode failed\n");
        return CKR_FUNCTION_FAILED;
    }
    const std::uint32_t entries = *length / kSecretEntryIn;
    for (std::uint32_t i = 0; i < entries; ++i) {
        // Built aside because an entry's output can overlap its own input: entry 1 reads from 12
        // and writes from 8 to 15. Later entries are not touched, as the output never runs ahead
        // of the input.
        std::uint8_t entry[kSecretEntryOut];
        const std::uint8_t* in = data + i * kSecretEntryIn;
        std::memcpy(entry, in, 3);
        PackSecretCode(in + 4, kPinCharacters, entry + 4);
        std::uint8_t x = 0;
        // The check byte makes the XOR of all 8 bytes FF. The input's byte 3 is not used.
        for (std::uint32_t k = 0; k < kSecretEntryOut; ++k)
            if (k != 3) x ^= entry[k];
        entry[3] = static_cast<std::uint8_t>(~x);
        std::memcpy(data + i * kSecretEntryOut, entry, sizeof(entry));
        platform::SecureFill(entry, sizeof(entry));
    }
    // The tail still holds codes from the longer input layout.
    platform::SecureFill(data + entries * kSecretEntryOut, *length - entries * kSecretEntryOut);
    *length = entries * kSecretEntryOut;
    return CKR_OK;
}

// ---------------------------------------------------------------- creation

CK_RV CCardGemplus::FormatHeader(std::uint32_t kind, std::uint16_t fid, std::uint32_t size,
                                 const std::uint8_t* dfName, std::uint32_t dfNameLen,
                                 const AccessConditions* access, std::uint8_t* header, std::uint32_t* headerLen)
{
    if (kind < 1 || kind > 4 || !access || !header || !headerLen) return CKR_FUNCTION_FAILED;
    const std::uint32_t nameLen = kind == 2 && dfName ? std::min<std::uint32_t>(dfNameLen, 16) : 0;
    if (*headerLen < kHeaderSize + nameLen) return CKR_FUNCTION_FAILED;
    AccessConditions a = *access;
    // A secret code file directly under the master file is created open for updating, so that
    // CreateFile can write its codes; the freeze that follows closes it.
    if (kind == 3 && m_selectedPath.Equals("\x3F\x00", 2)) a[AccessConditions::Update] = AccessConditions::Always;

    const AccessCode* update = CodeOf(a[AccessConditions::Update]);
    const AccessCode* read = CodeOf(a[AccessConditions::Read]);
    // Either pointer may be null until this loop has passed, so neither may be used before it.
    for (std::uint32_t entry : {AccessConditions::Update, AccessConditions::Read}) {
        if (!CodeOf(a[entry])) {
            TraceLog("Access %d\n", static_cast<int>(a[entry]));
            return CKR_FUNCTION_FAILED;
        }
    }
    static const std::uint8_t kType[5] = {0, 0x01, 0x38, 0x21, 0x2C};
    // The size field carries the name's length for kind 2 and a fixed value for kind 4; the
    // caller's size counts only for kinds 1 and 3.
    const std::uint32_t fileSize = kind == 2 ? nameLen : kind == 4 ? 0x0113 : size;
    if (fileSize > 0xFFFF) return CKR_FUNCTION_FAILED;
    // "Never" is code 15 for reading and for a DF's update, code 0 for the update of other files.
    const std::uint16_t updateWord = (update->type == 0 && kind != 2) ? 0x0000 : update->write;
    const std::uint16_t readWord = kind == 2 ? 0x0000 : read->read;
    // The header is the identifier, type, a zero byte, the size, the update word twice, the read
    // word, and then the name, if any. An update access of type 3 puts 40 20 at bytes 6 and 7 and
    // again at 8 and 9.
    std::uint8_t* h = header;
    cryptolib::storeBe16(h, fid);
    h[2] = kType[kind];
    h[3] = 0x00;
    cryptolib::storeBe16(h + 4, static_cast<std::uint16_t>(fileSize));
    cryptolib::storeBe16(h + 6, updateWord);
    cryptolib::storeBe16(h + 8, updateWord);
    cryptolib::storeBe16(h + 10, readWord);
    if (nameLen) std::memcpy(h + kHeaderSize, dfName, nameLen);
    *headerLen = kHeaderSize + nameLen;
    return CKR_OK;
}

// Derives the parent's access type from the last file description. CreateFile asks only whether it
// is 1.
std::uint32_t CCardGemplus::ParentAccessCode() const
{
    const std::uint8_t sw1 = static_cast<std::uint8_t>(m_lastStatusWord >> 8);
    // Without 61xx or 9Fxx the last command delivered no description, and m_lastFci may belong to
    // another file.
    if (sw1 != 0x61 && sw1 != 0x9F) return 6;
    const std::uint8_t* f = m_lastFci.Data();
    if (m_lastFci.Length() < 12 || f[0] != 0x85 || f[1] != 0x10) return 6;
    const std::uint16_t w = cryptolib::loadBe16(f + 10);
    // A word of 0x0100 gives 1 and a word of 0 gives 6, the type without a condition.
    if ((w & 0xC000) == 0) return f[10] != 0 ? 1 : 6;
    if ((w & 0xC000) == 0x4000) return (w & 0x7F) == 0 ? 3 : (w & 0x7F) == 0x10 ? 4 : 0;
    return 0;
}

CK_RV CCardGemplus::CreateFile(std::uint32_t kind, std::uint16_t fid, std::uint32_t size, const std::uint8_t* dfName,
                               std::uint32_t dfNameLen, AccessConditions* access, std::uint8_t* data,
                               std::uint32_t dataLen, std::uint8_t* header, std::uint32_t headerLen)
{
    CK_RV status = CKR_OK;
    if (!m_cardStatusSet) {
        // Once for the card, whatever its answer: the card's status byte is
        // written by the first creation.
        m_cardStatusSet = true;
        const std::uint8_t value = 0x46;
        std::uint16_t sw = 0;
        if (Transmit(kClassGpk, kInsCardStatus, 0xFF, 0xFF, &value, 1, nullptr, 0, nullptr, &sw, kLongTimeout) !=
            CKR_OK) {
            TraceLog("CCardGemplus::CreateFile() Failed to set card status\n");
            return CKR_FUNCTION_FAILED;
        }
    }
    // Taken now because selecting the new file below replaces the description it is read from.
    const std::uint32_t parentCode = ParentAccessCode();

    // Three bytes more than the largest header, for the checksum added behind it.
    std::uint8_t built[kHeaderRoom + 3];
    if (header && headerLen) {
        if (headerLen > kHeaderRoom) {
            TraceLog("CCardGemplus::CreateFile() Illegal header value\n");
            return status;
        }
        std::memcpy(built, header, headerLen);
    } else {
        std::uint32_t len = kHeaderRoom;
        CK_RV rv = FormatHeader(kind, fid, size, dfName, dfNameLen, access, built, &len);
        if (rv != CKR_OK) {
            TraceLog("CCardGemplus::CreateFile() Format header failed\n");
            return rv;
        }
        headerLen = len;
    }

    // Cleared because an earlier creation may have left it on; the new file's first content is
    // written without checksums.
    m_secureMessaging = false;
    std::uint8_t cla = kClassGpk;
    // A checksum is needed directly under the master file, or where the parent's access type is 1.
    // This is why the administration key has to be set before such a creation.
    if (m_selectedPath.Equals("\x3F\x00", 2) || parentCode == 1) {
        std::uint8_t cks[3];
        if (ComputeCKS(built, headerLen, cks) != CKR_OK) {
            TraceLog("CCardGemplus::CreateFile() Failed to compute checksum on header\n");
            return CKR_FUNCTION_FAILED;
        }
        std::memcpy(built + headerLen, cks, 3);
        headerLen += 3;
        cla = kClassProtected;
    }
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(cla, kInsCreate, kind == 2 ? 0x01 : 0x02, 0x00, built, headerLen, nullptr, 0, nullptr, &sw,
                        kLongTimeout);
    if (rv != CKR_OK) {
        TraceLog("CCardGemplus::CreateFile() Failed to create file\n");
        return rv;
    }
    // A creation the card refused is reported, not written into whatever
    // file of that id exists.
    if ((rv = TranslateStatus(sw)) != CKR_OK) return rv;

    rv = SelectFileId(fid);
    if (rv == CKR_OK) {
        if (kind == 3) {
            // The caller's entries are converted in place, and dataLen shrinks to what is written:
            // 24 bytes become 16.
            if (FormatSecFileData(data, &dataLen) != CKR_OK) {
                TraceLog("CCardGemplus::CreateFile() Failed to format sec file data\n");
                return CKR_FUNCTION_FAILED;
            }
            if ((rv = WriteB(0, data, dataLen)) != CKR_OK) {
                TraceLog("CCardGemplus::CreateFile() Failed to write data to the sec file\n");
                return rv;
            }
        } else if (kind == 4) {
            // For kind 4, data must point to a CardKeySpec and not to raw bytes; dataLen is not
            // used. WriteKeyFile also changes the record, reversing components and storing a
            // generated modulus.
            if ((rv = WriteKeyFile(fid, access, reinterpret_cast<CardKeySpec*>(data))) != CKR_OK) {
                TraceLog("CCardGemplus::CreateFile() Failed to write data to the key file\n");
                return rv;
            }
        } else {
            if (dataLen && (rv = WriteB(0, data, dataLen)) != CKR_OK) {
                TraceLog("CCardGemplus::CreateFile() Failed to write data to the file\n");
                return rv;
            }
            // Kinds 1 and 2 end here without a freeze.
            return CKR_OK;
        }
    } else if (kind == 1 || kind == 2) {
        return rv;
    }
    // Makes FreezeAC add its checksum. The flag stays on after the return, so later calls of
    // WriteB are protected too until the next creation clears it.
    m_secureMessaging = true;
    if (FreezeAC(fid) != CKR_OK) {
        TraceLog("CCardGemplus::FreezeAC() Checksum compution failed\n");
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

// Fills a selected key file in a fixed order: the record that states who may use the key, the
// public exponent, the modulus if known, the key file command, and then either the private parts
// or a generation on the card. Only 1024-bit keys are accepted. After a failure the records
// already appended stay in the file.
CK_RV CCardGemplus::WriteKeyFile(std::uint16_t fid, const AccessConditions* access, CardKeySpec* key)
{
    if (!key || !access) return CKR_FUNCTION_FAILED;
    if (key->modulusBits < 1024) {
        TraceLog("Bitlenght in key other then 1024 not supported\n");
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    if (key->modulusBits != 1024) return CKR_FUNCTION_FAILED;
    const std::uint8_t sfi = static_cast<std::uint8_t>(fid & 0x1F);
    // The short file identifier sits in the upper five bits of P2: identifier 7 gives 0x38.
    const std::uint8_t p2 = static_cast<std::uint8_t>(sfi * 8);

    std::uint16_t use;
    switch ((*access)[AccessConditions::Compute]) {
    case AccessConditions::FirstPin: use = 0x4020; break;
    case AccessConditions::SecondPin: use = 0x4030; break;
    case AccessConditions::Always: use = 0x0000; break;
    default: return CKR_FUNCTION_FAILED;
    }
    std::uint8_t record[7] = {0x00, 0x11, static_cast<std::uint8_t>(use >> 8), static_cast<std::uint8_t>(use), 0x00,
                              0x00, 0x00};
    // The last byte is the XOR of bytes 1 to 5 and of A5: for the first PIN, 11, 40 and 20 give
    // 71, and the final byte is D4.
    for (int i = 1; i <= 5; ++i) record[6] ^= record[i];
    record[6] ^= 0xA5;
    std::uint8_t answer[64];
    std::uint32_t got = sizeof(answer);
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(kClassIso, kInsAppendRecord, 0x00, p2, record, sizeof(record), answer, sizeof(answer), &got,
                        &sw, kLongTimeout);
    if ((rv = Result(rv, sw)) != CKR_OK) return rv;

    // The public exponent and the modulus, least significant byte first, in
    // the caller's record itself.
    auto appendPublic = [&](std::uint8_t tag, KeyComponent<512>& c) -> CK_RV {
        // The tag and 254 bytes make 255, the most a single length byte can express.
        if (c.length > 254 || c.length > c.kRoom) return CKR_DEVICE_ERROR;
        std::reverse(c.bytes, c.bytes + c.length);
        std::uint8_t body[255];
        body[0] = tag;
        std::memcpy(body + 1, c.bytes, c.length);
        std::uint16_t status = 0;
        CK_RV r = Transmit(kClassIso, kInsAppendRecord, 0x00, p2, body, c.length + 1, nullptr, 0, nullptr, &status,
                           kLongTimeout);
        return Result(r, status);
    };
    if ((rv = appendPublic(0x07, key->publicExponent)) != CKR_OK) return rv;
    // A key to be generated has no modulus yet, so length 0 is skipped.
    if (key->modulus.length != 0 && (rv = appendPublic(0x01, key->modulus)) != CKR_OK) return rv;

    rv = Transmit(kClassGpk, kInsKeyFile, sfi, 0x57, nullptr, 0, nullptr, 0, nullptr, &sw, kLongTimeout);
    if ((rv = Result(rv, sw)) != CKR_OK) return rv;

    if (!key->generateOnCard) return WritePrivateKeyPart(key, sfi);
    rv = Transmit(kClassGpk, kInsGenerate, static_cast<std::uint8_t>(sfi | 0x80), 0x11, nullptr, 0, nullptr, 0, nullptr,
                  &sw, kGenerateTimeout);
    if ((rv = Result(rv, sw)) != CKR_OK) return rv;
    std::uint8_t modulus[130];
    got = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        // Reset for each attempt, because GetResponse changes it. If all ten attempts fail, the
        // last error is returned.
        got = sizeof(modulus);
        if ((rv = GetResponse(modulus, sizeof(modulus), &got)) == CKR_OK) break;
    }
    if (rv != CKR_OK) return rv;
    // The first 2 bytes of the answer are not part of the modulus, and the rest is turned round
    // for the caller: a full answer of 130 bytes gives 128, with the last byte received stored
    // first.
    const std::uint32_t n = got > 2 ? got - 2 : 0;
    for (std::uint32_t i = 0; i < n; ++i) key->modulus.bytes[i] = modulus[got - 1 - i];
    key->modulus.length = n;
    return CKR_OK;
}

CK_RV CCardGemplus::WritePrivateKeyPart(CardKeySpec* key, std::uint8_t sfi)
{
    struct Part {
        std::uint8_t tag;
        KeyComponent<256>* component;
        const char* failure;
    };
    const Part parts[] = {
        {0x51, &key->prime1, "CCardGemplus::WritePrivateKeyPart() Failed to append sec comp.tag:0x51\n"},
        {0x52, &key->prime2, "CCardGemplus::WritePrivateKeyPart() Failed to append sec comp.tag:0x52\n"},
        {0x53, &key->coefficient, "CCardGemplus::WritePrivateKeyPart() Failed to append sec comp.tag:0x53\n"},
        {0x54, &key->exponent1, "CCardGemplus::WritePrivateKeyPart() Failed to append sec comp.tag:0x54\n"},
        {0x55, &key->exponent2, "CCardGemplus::WritePrivateKeyPart() Failed to append sec comp.tag:0x55\n"},
    };
    // Stops at the first component that fails; those sent before it remain on the card.
    for (const Part& p : parts) {
        CK_RV rv = AppendSecretComponent(sfi, p.tag, p.component->bytes, std::min<std::uint32_t>(p.component->length,
                                                                                              p.component->kRoom));
        if (rv != CKR_OK) {
            TraceLog("%s", p.failure);
            return rv;
        }
    }
    return CKR_OK;
}

// Sends one private component, enciphered under a session key of its own. The bytes are reversed
// in the caller's buffer and stay so.
CK_RV CCardGemplus::AppendSecretComponent(std::uint8_t sfi, std::uint8_t tag, std::uint8_t* bytes, std::uint32_t n)
{
    // Tag, value and checksum, padded to whole blocks: one command's data at most.
    const std::uint32_t padded = (n + 2 + 7) & ~7u;
    // This bound also protects the record below: n is at most 246. A 64-byte component takes 66
    // bytes with tag and check byte, and 72 when padded.
    if (padded > 248) return CKR_DEVICE_ERROR;
    std::reverse(bytes, bytes + n);
    std::uint8_t record[248] = {};
    record[0] = tag;
    std::memcpy(record + 1, bytes, n);
    std::uint8_t x = tag;
    for (std::uint32_t i = 0; i < n; ++i) x ^= bytes[i];
    // The complement makes the XOR of tag, value and check byte FF.
    record[n + 1] = static_cast<std::uint8_t>(~x);
    std::uint8_t session[16];
    // Kept in a local buffer, so m_sessionKey is not changed, and wiped after use.
    CK_RV rv = SessionKey(session);
    if (rv != CKR_OK) {
        TraceLog("CCardGemplus::AppendSecretComponent() Failed to get admin key\n");
        platform::SecureFill(record, sizeof(record));
        return CKR_FUNCTION_FAILED;
    }
    for (std::uint32_t at = 0; at < padded; at += 8) {
        if (Encipher(record + at, session) != CKR_OK) {
            TraceLog("CCardGemplus::AppendSecretComponent() DES encryption failed\n");
            rv = CKR_FUNCTION_FAILED;
            break;
        }
    }
    platform::SecureFill(session, sizeof(session));
    if (rv == CKR_OK) {
        std::uint16_t sw = 0;
        // P2 gives the component's real length, as the data length includes the zero padding.
        rv = Transmit(kClassGpk, kInsSecretComponent, sfi, static_cast<std::uint8_t>(n), record, padded, nullptr, 0,
                      nullptr, &sw, kLongTimeout);
        rv = Result(rv, sw);
    }
    // After a broken-off encryption the record still holds part of the component in the clear, so
    // it is wiped on that way out as well.
    platform::SecureFill(record, sizeof(record));
    return rv;
}

// ---------------------------------------------------------------- RSA

CK_RV CCardGemplus::ComputeRSAByPath(std::uint8_t* data, std::uint32_t n, const std::uint8_t* keyPath,
                                     std::uint32_t keyPathLen, std::uint32_t, std::uint8_t ref,
                                     const std::uint8_t* pin, std::uint32_t pinLen)
{
    if (!keyPath || keyPathLen == 0) return CKR_DEVICE_ERROR;
    CK_RV rv = CCardISO::SelectRelative(keyPath, keyPathLen);
    if (rv != CKR_OK) return rv;
    // With a null PIN no verification is sent, so the card must already have accepted one if the
    // key asks for it.
    if (pin) {
        rv = VerifyPin(ref, pin, pinLen);
        if (rv != CKR_OK) return rv;
    }
    std::uint16_t sw = 0;
    // The key is named by the low five bits of the path's last byte: a path ending in 00 07 gives
    // 7, the value WriteKeyFile derives from the file's identifier.
    rv = Transmit(kClassGpk, kInsCryptoContext, static_cast<std::uint8_t>(keyPath[keyPathLen - 1] & 0x1F), 0x77,
                  nullptr, 0, nullptr, 0, nullptr, &sw, kShortTimeout);
    if (rv != CKR_OK) return rv;
    return SendReversed(kClassGpk, kInsRsa, 0x00, 0xFF, data, n, false, kRsaTimeout);
}
