/*
 * Drives a smart card whose files are addressed by two-byte ids and 4-byte words, on top of the
 * ISO driver. Selecting a path records the depth below the MF and the last file id, and later
 * steps rely on both: FormatHeader derives the permitted id bytes from the depth, and ComputeRSA
 * derives the key number from the id. CreateFile turns its input into padded contents or a key
 * block, builds a header, creates the file, then selects it and writes. Commands go through
 * Transmit, and their status words become CK_RV values through Result, TranslateStatus or, for
 * PINs, PinResult.
 */
#include "server/cards/CardBull.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "CryptoLib/loadstor.h"
#include "common/Trace.h"
#include "platform/SecureMemory.h"

namespace {

constexpr std::uint8_t kClassRsa = 0xBA;
constexpr std::uint8_t kClassIssuer = 0xCC;
constexpr std::uint8_t kInsAuthenticate = 0x10;
constexpr std::uint8_t kInsVerify = 0x20;
constexpr std::uint8_t kInsChange = 0x24;
constexpr std::uint8_t kInsLock = 0x50;
constexpr std::uint8_t kInsSelect = 0xA4;
constexpr std::uint8_t kInsReadBinary = 0xB0;
constexpr std::uint8_t kInsChallenge = 0xC4;
constexpr std::uint8_t kInsWrite = 0xD0;
constexpr std::uint8_t kInsUpdate = 0xD6;
constexpr std::uint8_t kInsCreatePrepare = 0xA0;
constexpr std::uint8_t kInsCreate = 0xD4;
constexpr std::uint8_t kInsRsaKey = 0xA8;
constexpr std::uint8_t kInsRsaData = 0xAC;
constexpr std::uint8_t kInsRsaResult = 0xC0;
// These issuer codes go out under kClassIssuer. Two of them, 0xA0 and 0xD0, equal
// kInsCreatePrepare and kInsWrite, which are sent under m_class, so the class byte is what tells
// the commands apart.
constexpr std::uint8_t kInsIssuerLoad = 0xA0;
constexpr std::uint8_t kInsIssuerChallenge = 0xD0;
constexpr std::uint8_t kInsIssuerAnswer = 0x70;
constexpr std::uint8_t kRefIssuerKey = 0x80;
constexpr std::uint32_t kRsaKeyTimeout = 2000;
// The least room FormatKey accepts. Its largest block is far smaller: 8 head bytes, two primes of
// 4 + 255 bytes and an exponent of 4 + 4 bytes make 534.
constexpr std::uint32_t kKeyRoom = 4096;
constexpr std::uint32_t kHeaderSize = 7;
constexpr std::uint32_t kPinHeaderSize = 3;
// Bytes taken from the answer to a select; SelectPath reads the file type from byte 4 and the size
// from bytes 6 and 7.
constexpr std::uint32_t kFileInfo = 12;
constexpr std::uint16_t kIssuerFile = 0x17FF;

// The card's own status words: any 9x00 is success, 9x04 a wrong PIN with x
// tries left, and no ISO rule applies.
constexpr StatusRule kBullStatusRules[] = {
    {0xFFFF, 0x6700, CKR_DEVICE_ERROR},
    {0xFFFF, 0x9F00, CKR_PIN_LOCKED},
    {0xF0FF, 0x9000, CKR_OK},
    {0xF0FF, 0x9004, CKR_PIN_INCORRECT},
    {0x0000, 0x0000, CKR_DEVICE_ERROR},
};

// File offsets go to the card in 4-byte words.
bool WordAddress(std::uint32_t offset, std::uint8_t* p1, std::uint8_t* p2)
{
    // The word number is offset / 4, split over two bytes: offset 1028 is word 257 and gives p1 =
    // 1, p2 = 1. The highest word number is 0xFFFF, so offsets end at 262140.
    if (offset % 4 != 0 || offset / 1024 > 0xFF) return false;
    *p1 = static_cast<std::uint8_t>(offset / 1024);
    *p2 = static_cast<std::uint8_t>(offset / 4);
    return true;
}

// Adding 3 and clearing the two low bits gives the next multiple of 4: 5 becomes 8, while 8 stays
// 8.
std::uint32_t RoundUp4(std::uint32_t n) { return (n + 3) & ~3u; }

// Turns an AccessConditions::Type into the upper half of an access byte; LowNibble gives the same
// code for the lower half, so two conditions can be joined with OR. Types other than ExternalAuth,
// FirstPin and Always give 0.
std::uint8_t HighNibble(std::uint32_t type)
{
    return type == 2 ? 0xE0 : type == 3 ? 0xB0 : type == 6 ? 0xF0 : 0x00;
}

std::uint8_t LowNibble(std::uint32_t type)
{
    return type == 2 ? 0x0E : type == 3 ? 0x0B : type == 6 ? 0x0F : 0x00;
}

} // namespace

CCardBull::CCardBull(CReader* reader) : CCardISO(reader, CardTypeBull)
{
    m_usesAid = 0;
    m_alwaysSendP3 = 1;
    // In this table the 0x9F00 row stands ahead of the 9x00 row because 0x9F00 masked with 0xF0FF
    // is also 0x9000; in the other order a locked PIN could pass for success. The last row, with
    // mask 0, fits any status word.
    ExtendStatusRules(kBullStatusRules);
}

// Translates the answer to a verify or change command and keeps the tries left in the slot of
// reference 1, whichever reference the caller named. Callers handle transport errors first, so the
// count changes only when the card has answered.
CK_RV CCardBull::PinResult(std::uint16_t sw)
{
    if (sw == 0x9000) {
        m_pinTries[0] = 3;
        return CKR_OK;
    }
    if (sw == 0x9F00) {
        m_pinTries[0] = 0;
        return CKR_PIN_LOCKED;
    }
    // The count sits in the low bits of the first status byte: 0x9204 gives 0x92 & 0x07 = 2 tries
    // left.
    m_pinTries[0] = static_cast<std::uint8_t>((sw >> 8) & 0x07);
    return CKR_PIN_INCORRECT;
}

CK_RV CCardBull::VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n)
{
    std::uint16_t sw = 0;
    // With this reference, pin holds key bytes and not a PIN. The key is never sent: only the
    // answer computed from the card's challenge is, and the PIN try counter is left alone.
    if (ref == kRefIssuerKey) {
        // The challenge deciphered with single DES under the key's first 8 bytes.
        std::uint8_t answer[8];
        CK_RV rv = AnswerChallenge(pin, std::min<std::uint32_t>(n, 8), 0, answer);
        if (rv == CKR_OK) {
            rv = Transmit(m_class, kInsAuthenticate, 0x00, 0x00, answer, sizeof(answer), nullptr, 0, nullptr, &sw,
                          kLongTimeout);
            rv = Result(rv, sw);
        }
        // Reached on success and on failure alike, so the computed answer does not stay on the
        // stack.
        platform::SecureFill(answer, sizeof(answer));
        return rv;
    }
    CK_RV rv = Transmit(m_class, kInsVerify, 0x00, 0x00, pin, n, nullptr, 0, nullptr, &sw, kShortTimeout);
    if (rv != CKR_OK) return rv;
    return PinResult(sw);
}

CK_RV CCardBull::ChangePin(std::uint8_t, const std::uint8_t* oldPin, std::uint32_t oldLen,
                           const std::uint8_t* newPin, std::uint32_t newLen)
{
    std::uint16_t sw = 0;
    // Old and new PIN travel in one command, so a single status word covers both the check and the
    // change, and it is read just as for VerifyPin.
    CK_RV rv = SendJoined(m_class, kInsChange, 0x00, 0x00, oldPin, oldLen, newPin, newLen, &sw, kShortTimeout);
    if (rv != CKR_OK) return rv;
    return PinResult(sw);
}

CK_RV CCardBull::UnblockPin(std::uint8_t, const std::uint8_t*, std::uint32_t, const std::uint8_t*, std::uint32_t)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CCardBull::VerifyBatchCard(CCard* batchCard)
{
    // The batch card holds the issuer key: it answers this card's challenge.
    auto* batch = dynamic_cast<CCardBull*>(batchCard);
    // A null pointer and a card of another driver both end here, before either card has been sent
    // a command.
    if (!batch) return CKR_DEVICE_ERROR;
    std::uint8_t challenge[8], issuer[8], answer[8];
    CK_RV rv = GetChallenge(challenge, sizeof(challenge));
    if (rv != CKR_OK) return rv;
    // The 8 bytes in this card's issuer file are handed to the batch card before the challenge; a
    // shorter or longer read is refused below.
    std::uint32_t len = sizeof(issuer);
    rv = ReadFileById(kIssuerFile, 0, issuer, &len, 0, 0, nullptr, 0);
    if (rv != CKR_OK) return rv;
    if (len != sizeof(issuer)) return CKR_DEVICE_ERROR;

    // From here the batch card does the work in a fixed order: select the MF, load the issuer
    // bytes, take the challenge, give the answer. Each step must succeed before the next is sent.
    rv = batch->SelectFileId(0x3F00);
    if (rv != CKR_OK) return rv;
    std::uint16_t sw = 0;
    rv = batch->Transmit(kClassIssuer, kInsIssuerLoad, 0x00, 0x00, issuer, sizeof(issuer), nullptr, 0, nullptr, &sw,
                         kLongTimeout);
    if ((rv = Result(rv, sw)) != CKR_OK) return rv;
    rv = batch->Transmit(kClassIssuer, kInsIssuerChallenge, 0x00, 0x00, challenge, sizeof(challenge), nullptr, 0,
                         nullptr, &sw, kLongTimeout);
    if ((rv = Result(rv, sw)) != CKR_OK) return rv;
    std::uint32_t got = sizeof(answer);
    {
        // The exchange runs on the batch card, so the scope must be opened on that object: the
        // count that quiets the trace is kept per card.
        SensitiveScope quiet(batch);
        rv = batch->Transmit(kClassIssuer, kInsIssuerAnswer, 0x00, 0x00, nullptr, 0, answer, sizeof(answer), &got,
                             &sw, kLongTimeout);
    }
    if ((rv = Result(rv, sw)) != CKR_OK) return rv;
    if (got != sizeof(answer)) return CKR_DEVICE_ERROR;
    // Back on this card: the answer goes out through the same command that VerifyPin uses for the
    // issuer key, and this card's status word decides the result.
    rv = Transmit(m_class, kInsAuthenticate, 0x00, 0x00, answer, sizeof(answer), nullptr, 0, nullptr, &sw,
                  kLongTimeout);
    platform::SecureFill(answer, sizeof(answer));
    return Result(rv, sw);
}

CK_RV CCardBull::SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen)
{
    // An absent path or one shorter than a file id counts as nothing to select: no command is sent
    // and the depth and last file id stay as they were.
    if (!path || n < 2) return CKR_OK;
    std::uint8_t local[kFileInfo];
    // The file information is needed here for the size even when the caller does not want it, so a
    // local buffer takes its place.
    if (!fci || !fciLen) {
        fci = local;
        fciLen = nullptr;
    }
    const std::uint32_t capacity = fciLen ? *fciLen : sizeof(local);
    const bool fromMf = path[0] == 0x3F && path[1] == 0x00;
    const std::uint8_t* ids = path;
    std::uint32_t count = n;
    if (fromMf && n > 2) {
        // The MF itself is not selected; the levels are counted from it.
        m_depth = static_cast<std::uint8_t>(n / 2);
        ids += 2;
        count -= 2;
    } else if (fromMf) {
        m_depth = 1;
    } else {
        // A path that does not start at the MF continues from the current depth: one file id at
        // depth 1 gives depth 2.
        m_depth = static_cast<std::uint8_t>(m_depth + n / 2);
    }

    std::uint32_t got = 0;
    // One select per file id, each followed by fetching its answer into the same buffer, so after
    // the loop the buffer describes the last file only.
    for (std::uint32_t i = 0; i + 1 < count; i += 2) {
        std::uint16_t sw = 0;
        CK_RV rv = Transmit(m_class, kInsSelect, 0x00, 0x00, ids + i, 2, nullptr, 0, nullptr, &sw, kShortTimeout);
        if ((rv = Result(rv, sw)) != CKR_OK) return rv;
        got = std::min(capacity, kFileInfo);
        rv = GetResponse(fci, capacity, &got);
        if (fciLen) *fciLen = got;
        if (rv != CKR_OK) return rv;
    }
    // ComputeRSA takes its key number from this id, so the key file has to be the last one
    // selected.
    m_lastFid = cryptolib::loadBe16(path + n - 2);
    // A shorter answer is not interpreted, since bytes 4 to 7 might be absent. The type is the low
    // half of byte 4, and the upper half is cleared in the caller's buffer too. For the four
    // listed types the size is in words: bytes 0x00 0x42 mean 66 words, or 264 bytes.
    if (got >= kFileInfo) {
        fci[4] &= 0x0F;
        if (fci[4] == 0x0F || fci[4] == 0x05 || fci[4] == 0x0B || fci[4] == 0x07)
            m_selectedFileSize = (std::uint32_t(fci[6]) << 8 | fci[7]) * 4;
    }
    return CKR_OK;
}

// Reads in chunks until *len bytes are filled. Each chunk must start on a word, so a read longer
// than one chunk needs m_readChunk to be a multiple of 4: 300 bytes with chunks of 252 are read at
// offsets 0 and 252.
CK_RV CCardBull::ReadB(std::uint32_t offset, std::uint8_t* buffer, std::uint32_t* len)
{
    if (!len) return CKR_DEVICE_ERROR;
    const std::uint32_t total = *len;
    if (total && (!buffer || m_readChunk == 0)) return CKR_DEVICE_ERROR;
    std::uint32_t pos = 0;
    while (pos < total) {
        std::uint8_t p1, p2;
        // Only whole words can be addressed: an offset between them would read
        // the bytes of the word it falls in.
        if (!WordAddress(offset + pos, &p1, &p2)) return CKR_DEVICE_ERROR;
        std::uint32_t chunk = std::min<std::uint32_t>(total - pos, m_readChunk);
        std::uint32_t got = chunk;
        std::uint16_t sw = 0;
        CK_RV rv = Transmit(m_class, kInsReadBinary, p1, p2, nullptr, 0, buffer + pos, chunk, &got, &sw, kLongTimeout);
        if ((rv = Result(rv, sw)) != CKR_OK) return rv;
        // Without this check an empty answer would count as the end of the file and be returned as
        // a successful read of zeros.
        if (got == 0) return CKR_DEVICE_ERROR;
        pos += got;
        // *len is left unchanged, so the caller sees the full requested length, zeros included.
        if (got < chunk) {
            // The file ended: the rest reads as zeros.
            std::memset(buffer + pos, 0, total - pos);
            break;
        }
    }
    return CKR_OK;
}

// Sends one command and does not split the data. Padding reaches the card: writing 5 bytes stores
// 8, and the three bytes after the data become zero in the file.
CK_RV CCardBull::WriteB(std::uint32_t offset, const std::uint8_t* data, std::uint32_t len)
{
    if (len && !data) return CKR_ARGUMENTS_BAD;
    std::uint8_t p1, p2;
    if (!WordAddress(offset, &p1, &p2)) return CKR_DEVICE_ERROR;
    const std::uint32_t padded = RoundUp4(len);
    // The length must fit one byte after padding, which makes 252 the longest write: 253 would
    // round up to 256.
    if (padded > 255) return CKR_DEVICE_ERROR;
    // The card writes whole words: the data are padded with zeros in a copy.
    std::uint8_t block[256];
    FillField(block, padded, data, len, 0x00);
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(m_class, kInsUpdate, p1, p2, block, padded, nullptr, 0, nullptr, &sw, kLongTimeout);
    platform::SecureFill(block, padded);
    return Result(rv, sw);
}

CK_RV CCardBull::GetChallenge(std::uint8_t* buffer, std::uint32_t n)
{
    if (n == 0) return CKR_OK;
    if (!buffer || n > 255) return CKR_DEVICE_ERROR;
    std::uint32_t got = n;
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(m_class, kInsChallenge, 0x00, 0x00, nullptr, 0, buffer, n, &got, &sw, kLongTimeout);
    if ((rv = Result(rv, sw)) != CKR_OK) return rv;
    // A short answer is an error because callers use the whole buffer and would otherwise take
    // unfilled bytes for part of the challenge.
    return got == n ? CKR_OK : CKR_DEVICE_ERROR;
}

// Works in three commands whose order matters: choose the key, send the input, fetch the result,
// which replaces the input in data. The key reference argument is ignored; the key is the file
// selected last.
CK_RV CCardBull::ComputeRSA(std::uint8_t* data, std::uint32_t n, std::uint32_t)
{
    if (n && !data) return CKR_ARGUMENTS_BAD;
    // Must stay the same formula as in FormatKey, which stores this number in the key block. For
    // id 0x0723 the odd high byte gives 16 and 0x23 / 16 gives 2, so the number is 18.
    const std::uint8_t kb = static_cast<std::uint8_t>(((m_lastFid >> 8) & 1) * 16 + (m_lastFid & 0xFF) / 16);
    std::uint8_t info[4];
    std::uint32_t got = sizeof(info);
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(kClassRsa, kInsRsaKey, kb, 0x01, nullptr, 0, info, sizeof(info), &got, &sw, kRsaKeyTimeout);
    if ((rv = Result(rv, sw)) != CKR_OK) return rv;
    rv = Transmit(kClassRsa, kInsRsaData, 0x00, 0x00, data, n, nullptr, 0, nullptr, &sw, kLongTimeout);
    if ((rv = Result(rv, sw)) != CKR_OK) return rv;
    // The result of a private-key operation may be decrypted data, so its exchange is traced
    // without contents; the scope lasts until the method returns.
    SensitiveScope quiet(this);
    got = n;
    rv = Transmit(kClassRsa, kInsRsaResult, 0x00, 0x00, nullptr, 0, data, n, &got, &sw, kLongTimeout);
    return Result(rv, sw);
}

CK_RV CCardBull::LockFile(std::uint16_t fid)
{
    // The lock command carries no file id and acts on the current file, hence the select first.
    CK_RV rv = SelectFileId(fid);
    if (rv != CKR_OK) return rv;
    std::uint16_t sw = 0;
    rv = Transmit(m_class, kInsLock, 0x00, 0x01, nullptr, 0, nullptr, 0, nullptr, &sw, kLongTimeout);
    return Result(rv, sw);
}

CK_RV CCardBull::DeleteFile(std::uint16_t) { return CKR_FUNCTION_NOT_SUPPORTED; }

// Builds the header that the create command sends: 3 bytes for kind 3, else 7. The id's high byte
// has to match the current depth, so the parent directory must have been selected before.
CK_RV CCardBull::FormatHeader(std::uint32_t kind, std::uint16_t fid, std::uint32_t size, const std::uint8_t*,
                              std::uint32_t, const AccessConditions* access, std::uint8_t* header,
                              std::uint32_t* headerLen)
{
    const std::uint32_t needed = kind == 3 ? kPinHeaderSize : kHeaderSize;
    if (!header || !headerLen || *headerLen < needed) {
        TraceLog("CCardBull::FormatHeader() Header require 7 (or 3) bytes\n");
        return CKR_DEVICE_ERROR;
    }
    *headerLen = needed;
    // Level 0 is the MF. A depth of 0 would wrap to a huge number here, and the check below
    // refuses it together with levels above 2.
    const std::uint32_t level = m_depth - 1u;
    if (m_depth == 0 || level > 2) {
        TraceLog("CCardBull::FormatHeader() Only three hierarchial levels supported\n");
        return CKR_DEVICE_ERROR;
    }
    if (kind < 1 || kind > 4 || !access) return CKR_DEVICE_ERROR;
    const AccessConditions& a = *access;
    const std::uint8_t hi = static_cast<std::uint8_t>(fid >> 8), lo = static_cast<std::uint8_t>(fid);
    // The size is given in words with 2 added: 100 bytes become 27.
    const std::uint32_t words = size / 4 + 2;
    if (words > 0xFFFF) return CKR_DEVICE_ERROR;
    std::uint8_t* h = header;
    switch (kind) {
    case 1: {
        // The level fills the top two bits of the id's high byte, so this kind needs 0x2F in the
        // MF, 0x6F one level down and 0xAF two levels down.
        const std::uint8_t want = static_cast<std::uint8_t>(level * 64 + 0x2F);
        if (hi != want) {
            TraceLog("CCardBull::FormatHeader() High byte for file id must be: 0x%x\n", want);
            return CKR_DEVICE_ERROR;
        }
        // The first access byte holds the update condition alone, the second joins update and
        // read: update with FirstPin and read Always give 0xB0 and 0xBF.
        const std::uint8_t update = HighNibble(a[AccessConditions::Update]);
        const std::uint8_t bytes[] = {want, lo, static_cast<std::uint8_t>(words >> 8), static_cast<std::uint8_t>(words),
                                      update, static_cast<std::uint8_t>(update | LowNibble(a[AccessConditions::Read])),
                                      0xBF};
        std::memcpy(h, bytes, sizeof(bytes));
        break;
    }
    case 2: {
        const std::uint8_t want = static_cast<std::uint8_t>(level * 64 + 0x7F);
        if (hi != want) {
            TraceLog("CCardBull::FormatHeader() High byte for id must be: 0x%x\n", want);
            return CKR_DEVICE_ERROR;
        }
        const std::uint32_t create = a[AccessConditions::WriteOrCreate];
        const std::uint8_t rule = create == 2 ? 0xEE : create == 3 ? 0xBB : create == 6 ? 0xFF : 0x00;
        // The first byte equals the id's high byte checked above, since (level + 1) * 64 + 0x3F is
        // level * 64 + 0x7F: 0x7F, 0xBF or 0xFF.
        const std::uint8_t bytes[] = {static_cast<std::uint8_t>((level + 1) * 64 + 0x3F), lo,
                                      static_cast<std::uint8_t>(words >> 8), static_cast<std::uint8_t>(words), 0xF0,
                                      rule, 0xDF};
        std::memcpy(h, bytes, sizeof(bytes));
        break;
    }
    case 3:
        if (level != 0) {
            TraceLog("CCardBull::FormatHeader() Pin file must be located in MF\n");
            return CKR_DEVICE_ERROR;
        }
        if (hi != 0x0E) {
            TraceLog("CCardBull::FormatHeader() High byte for file id must be: 0x0e\n");
            return CKR_DEVICE_ERROR;
        }
        if ((lo & 0x70) == 0) {
            TraceLog("CCardBull::FormatHeader() Low byte for file id: OP=0x1f, PIN=0x2f, PUK=0x4f\n");
            return CKR_DEVICE_ERROR;
        }
        h[0] = 0x0E;
        h[1] = lo;
        // This kind adds 1 word, not 2, and keeps only four bits: 8 bytes give 3.
        h[2] = static_cast<std::uint8_t>((size / 4 + 1) & 0x0F);
        break;
    case 4: {
        const std::uint8_t want = static_cast<std::uint8_t>(level * 64 + 6);
        // The lowest bit of the high byte is free because it belongs to the key number: in the MF
        // both 0x06 and 0x07 are accepted, and the bit is put back into the header.
        if ((hi & 0xFE) != want) {
            TraceLog("CCardBull::FormatHeader() High byte for file id must be: 0x%x\n", want);
            return CKR_DEVICE_ERROR;
        }
        // This header has a single byte for the word count.
        if (words > 0xFF) return CKR_DEVICE_ERROR;
        const bool open = a[AccessConditions::Compute] == AccessConditions::Always;
        const std::uint8_t bytes[] = {static_cast<std::uint8_t>(want + (hi & 1)), lo, 0x1F,
                                      static_cast<std::uint8_t>(words), 0xFF, static_cast<std::uint8_t>(open ? 0xFF : 0xBF),
                                      0xFF};
        std::memcpy(h, bytes, sizeof(bytes));
        break;
    }
    }
    return CKR_OK;
}

// Lays out an RSA key as an 8-byte head and three records, each with a tag, two bytes derived from
// the file id, a length and the value. Only the primes and the public exponent are used. With
// 64-byte primes the block is 8 + 68 + 68 + 8 = 152 bytes.
CK_RV CCardBull::FormatKey(std::uint16_t fid, const CardKeySpec* key, std::uint8_t* buffer, std::uint32_t* length)
{
    if (!key || !buffer || !length || *length < kKeyRoom) {
        TraceLog("CCardBull::FormatKey() Key buffer must be at least %d bytes\n", static_cast<int>(kKeyRoom));
        return CKR_DEVICE_ERROR;
    }
    if (key->keyClass != 0) {
        TraceLog("CCardBull::FormatKey() Only RSA keys supported\n");
        return CKR_DEVICE_ERROR;
    }
    const std::uint32_t pLen = key->prime1.length, qLen = key->prime2.length, eLen = key->publicExponent.length;
    // Lengths are single bytes: a prime that does not fit one is refused.
    if (pLen > 255 || qLen > 255) return CKR_DEVICE_ERROR;
    const std::uint8_t kb = static_cast<std::uint8_t>(((fid >> 8) & 1) * 16 + (fid & 0xFF) / 16);
    // Only the low half of the id's low byte survives the cast: 0x23 gives 0x31.
    const std::uint8_t b2 = static_cast<std::uint8_t>(((fid & 0xFF) * 16) + 1);
    std::memset(buffer, 0, kKeyRoom);
    std::uint8_t* p = buffer;
    const std::uint8_t head[] = {0xEF, kb, b2, 0x04, 0x00, 0x00, 0x00, 0x00};
    std::memcpy(p, head, sizeof(head));
    p += sizeof(head);
    auto put = [&p, kb, b2](std::uint8_t tag, const std::uint8_t* bytes, std::uint32_t n) {
        *p++ = tag;
        *p++ = kb;
        *p++ = b2;
        *p++ = static_cast<std::uint8_t>(n);
        if (n) std::memcpy(p, bytes, n);
        p += n;
    };
    put(0x3F, key->prime1.bytes, pLen);
    put(0x5F, key->prime2.bytes, qLen);
    // Has to come before the copy, whose start e + 4 - eLen would otherwise lie ahead of the
    // array.
    if (eLen > 4) {
        TraceLog("CCardBull::FormatKey() Exponent must have 4 or less bytes\n");
        return CKR_DEVICE_ERROR;
    }
    std::uint8_t e[4] = {};
    // The exponent is right-aligned in its four bytes: 01 00 01 is stored as 00 01 00 01.
    std::memcpy(e + 4 - eLen, key->publicExponent.bytes, eLen);
    put(0x2F, e, 4);
    *length = RoundUp4(static_cast<std::uint32_t>(p - buffer));
    return CKR_OK;
}

// Fills the current file from offset 0. Nothing is padded here, and data longer than one chunk
// need m_writeChunk to be a multiple of 4, or WordAddress refuses the second piece.
CK_RV CCardBull::WriteData(const std::uint8_t* data, std::uint32_t len)
{
    if (len && m_writeChunk == 0) return CKR_DEVICE_ERROR;
    for (std::uint32_t pos = 0; pos < len;) {
        std::uint32_t piece = std::min<std::uint32_t>(len - pos, m_writeChunk);
        std::uint8_t p1, p2;
        if (!WordAddress(pos, &p1, &p2)) return CKR_DEVICE_ERROR;
        std::uint16_t sw = 0;
        CK_RV rv = Transmit(m_class, kInsWrite, p1, p2, data + pos, piece, nullptr, 0, nullptr, &sw, kLongTimeout);
        if ((rv = Result(rv, sw)) != CKR_OK) return rv;
        pos += piece;
    }
    return CKR_OK;
}

CK_RV CCardBull::CreateFile(std::uint32_t kind, std::uint16_t fid, std::uint32_t size, const std::uint8_t* dfName,
                            std::uint32_t dfNameLen, AccessConditions* access, std::uint8_t* data,
                            std::uint32_t dataLen, std::uint8_t* header, std::uint32_t headerLen)
{
    size = RoundUp4(size);
    SecureBytes work;
    if (kind == 4) {
        // For this kind data points to a CardKeySpec, not to file contents, and the caller's
        // dataLen is not used.
        const auto* key = reinterpret_cast<const CardKeySpec*>(data);
        if (!key) return CKR_DEVICE_ERROR;
        if (key->generateOnCard) {
            TraceLog("CCardBull::CreateFile() Onboard key generation not supported\n");
            return CKR_FUNCTION_NOT_SUPPORTED;
        }
        if (!platform::SecureResize(work, kKeyRoom)) return CKR_HOST_MEMORY;
        std::uint32_t len = kKeyRoom;
        CK_RV rv = FormatKey(fid, key, work.data(), &len);
        if (rv != CKR_OK) {
            TraceLog("CCardBull::CreateFile() Format key failed\n");
            return rv;
        }
        // The formatted block replaces the caller's data and size, so the header is built for the
        // block's real length. The block lives in work, which must therefore last until WriteData
        // is done.
        data = work.data();
        dataLen = size = len;
    } else if (kind == 1) {
        // Compared after rounding: a size of 10 has become 12, so 12 bytes of data still fit.
        if (size < dataLen) {
            TraceLog("CCardBull::CreateFile() Data too big for file\n");
            return CKR_DEVICE_MEMORY;
        }
        if (CK_RV rv = FileContents(work, size, 0x00, data, dataLen); rv != CKR_OK) return rv;
    }

    std::uint8_t built[kHeaderSize];
    // A header supplied by the caller is sent as it stands, with only its length checked;
    // otherwise one is built from kind, id, size and access conditions.
    if (header && headerLen) {
        if (headerLen > kHeaderSize) {
            TraceLog("CCardBull::CreateFile() Illegal header value\n");
            return CKR_DEVICE_MEMORY;
        }
    } else {
        std::uint32_t len = sizeof(built);
        CK_RV rv = FormatHeader(kind, fid, size, dfName, dfNameLen, access, built, &len);
        if (rv != CKR_OK) {
            TraceLog("CCardBull::CreateFile() Format header failed\n");
            return rv;
        }
        header = built;
        headerLen = len;
    }

    std::uint16_t sw = 0;
    // Creation takes two commands: the answer to this one supplies the two bytes that the create
    // command must carry as P1 and P2.
    CK_RV rv = Transmit(m_class, kInsCreatePrepare, 0x00, 0x00, nullptr, 0, nullptr, 0, nullptr, &sw, kShortTimeout);
    if ((rv = Result(rv, sw)) != CKR_OK) return rv;
    std::uint8_t place[8];
    std::uint32_t got = sizeof(place);
    rv = GetResponse(place, sizeof(place), &got);
    if (rv != CKR_OK) return rv;
    if (got < 2) return CKR_DEVICE_ERROR;
    rv = Transmit(m_class, kInsCreate, place[0], place[1], header, headerLen, nullptr, 0, nullptr, &sw, kLongTimeout);
    if (rv == CKR_OK) rv = TranslateStatus(sw);
    if (rv != CKR_OK) {
        TraceLog("CCardBull::CreateFile() Create file 0x%x failed\n", fid);
        // Status words 6Bxx get a result of their own, so that callers can tell an existing file
        // from other failures.
        return (sw >> 8) == 0x6B ? kFileExists : rv;
    }
    if (kind == 2 || dataLen == 0) return CKR_OK;
    // WriteData names no file and writes to the current one, so the new file must be selected
    // first.
    rv = SelectFileId(fid);
    if (rv != CKR_OK) return rv;
    return WriteData(data, dataLen);
}
