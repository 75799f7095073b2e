/*
 * Drives a STARCOS card through short APDUs: PIN commands, selection, record reading, raw RSA, and
 * creation of directories, files, PIN objects and RSA keys. Creation runs from CreateFileByPath,
 * which verifies the PIN and selects the parent, to CreateFile, which takes or builds a header and
 * sends it. For a key, the header goes first, then the private parts or an on-card generation,
 * then a public record appended to a file shared by several keys. SelectPath leaves the record
 * length that ReadRecord depends on, and creating a local PIN object changes the access bytes of
 * files and keys created afterwards.
 */
#include "server/cards/CardStarcos.h"

#include <algorithm>
#include <cstring>

#include "CryptoLib/loadstor.h"
#include "common/Trace.h"
#include "platform/SecureMemory.h"

namespace {

// Class byte of the card's own commands here: F4 (key data), 52 (register DF) and E0 (create,
// lock). The other commands go out with m_class.
constexpr std::uint8_t kProprietary = 0x80;
// Used for the commands that make the card compute with the private key; the MSE and hash commands
// around them use kLongTimeout.
constexpr std::uint32_t kRsaTimeout = 3000;
constexpr std::uint32_t kGenerateTimeout = 60000;

// Every PIN the card takes fills an 8-byte field.
constexpr std::uint32_t kPinField = 8;
// A four-digit PIN 1234 thus travels as 31 32 33 34 FF FF FF FF. The same fill must be used for
// verify, change and unblock, or the card would compare different blocks.
constexpr std::uint8_t kPinFill = 0xFF;
// The room of a header that the driver builds or takes from a caller.
constexpr std::uint32_t kHeaderRoom = 64;
// This is both the size of the public-key file that AppendPublicKey creates and the limit it
// checks offsets against. The file header there spells it as the bytes 02 00, so the two must
// change together.
constexpr std::uint32_t kPublicRecordRoom = 512;

// These are added to the base driver's rules in the constructor. The mask FFFF means that the
// whole status word must match.
const StatusRule kStarcosStatusRules[] = {
    {0xFFFF, 0x6983, CKR_PIN_LOCKED},
    {0xFFFF, 0x6A88, CKR_DEVICE_ERROR},
};

// The DigestInfo prefixes for which the card hashes and signs in two steps.
const std::uint8_t kSha1Prefix[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                      0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
// Only the first 15 of the 18 bytes that precede an MD5 hash are compared; 00 04 10 would follow.
// The SHA-1 prefix above is complete, so its DigestInfo is 15 + 20 = 35 bytes long, against 18 +
// 16 = 34 for MD5.
const std::uint8_t kMd5Prefix[15] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86,
                                     0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05};


// The upper limit equals kPinField, so an accepted PIN fits its field whole.
bool ValidPinLength(std::uint32_t n) { return n >= 4 && n <= 8; }

} // namespace

// Writes one fixed-size field: 01, the count of the bytes after the count, a 00, then the value
// right-aligned behind zeros. A three-byte value in an eight-byte field becomes 01 06 00 00 00 v v
// v. It returns the address just past the field, so that calls can be chained, or null when the
// field is null or the value does not fit.
std::uint8_t* CodeKeyComponent(const std::uint8_t* value, std::uint32_t valueLen, std::uint8_t* field,
                               std::uint32_t fieldLen)
{
    if (!field) return nullptr;
    // The test fieldLen < 3 must come first, because the unsigned subtractions after it would
    // wrap. The last test keeps the count within one byte, which allows a field of at most 257
    // bytes.
    if (fieldLen < 3 || fieldLen - 3 < valueLen || fieldLen - 2 > 0xFF) {
        TraceLog("CodeKeyComponent() Too big\n");
        return nullptr;
    }
    std::memset(field, 0, fieldLen);
    field[0] = 0x01;
    field[1] = static_cast<std::uint8_t>(fieldLen - 2);
    field[2] = 0x00;
    if (valueLen) std::memcpy(field + fieldLen - valueLen, value, valueLen);
    return field + fieldLen;
}

CCardStarcos::CCardStarcos(CReader* reader, std::uint32_t cardType) : CCardISO(reader, cardType)
{
    ExtendStatusRules(kStarcosStatusRules);
}

// Maps a PIN reference to the slot for StoreTries, where 0 means that no count is kept. 0x90 and
// 0x97 are matched whole, since their low digits would give 0; 0x81 and 0x01 both give slot 1.
std::uint8_t CCardStarcos::TriesSlot(std::uint8_t ref)
{
    if (ref == 0x90) return 1;
    if (ref == 0x97) return 2;
    std::uint8_t low = ref & 0x0F;
    return (low == 1 || low == 2) ? low : 0;
}

// Mirrors TriesSlot for the two whole references; any other reference is reduced to its low four
// bits before the base class looks it up.
std::uint8_t CCardStarcos::GetPinTries(std::uint8_t ref)
{
    if (ref == 0x90) return m_pinTries[0];
    if (ref == 0x97) return m_pinTries[1];
    return CCard::GetPinTries(ref & 0x0F);
}

// ---------------------------------------------------------------- PINs

CK_RV CCardStarcos::VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n)
{
    // References 0x80 and 0x04 name the external-authentication key, whose
    // number on the card is 4.
    if (ref == 0x80 || ref == 0x04) return ExternalAuthenticate(0x04, pin, n);

    // The block is wiped right after the command, before the first return, so that the PIN does
    // not stay on the stack when the transmission fails.
    std::uint8_t block[kPinField];
    FillField(block, sizeof(block), pin, n, kPinFill);
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(m_class, 0x20, 0x00, ref, block, sizeof(block), nullptr, 0, nullptr, &sw, kShortTimeout);
    platform::SecureFill(block, sizeof(block));
    if (rv != CKR_OK) return rv;
    // The count is taken from the status word before it becomes a return code, so a refused PIN
    // updates it as well as an accepted one. A slot of 0 leaves the counts alone.
    if (std::uint8_t slot = TriesSlot(ref)) StoreTries(slot, sw);
    return TranslateStatus(sw);
}

CK_RV CCardStarcos::ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen,
                              const std::uint8_t* newPin, std::uint32_t newLen)
{
    // Bad lengths are refused before anything is sent, so they cannot cost a try on the card.
    if (!ValidPinLength(oldLen) || !ValidPinLength(newLen)) return CKR_DEVICE_ERROR;
    // Both PINs fill their own 8-byte field, so a shorter PIN is padded rather
    // than followed by the first bytes of the next one.
    std::uint8_t block[2 * kPinField];
    FillField(block, kPinField, oldPin, oldLen, kPinFill);
    FillField(block + kPinField, kPinField, newPin, newLen, kPinFill);
    if (ReaderHasPinPad()) ReaderSetPinPadFormat(6, static_cast<std::uint8_t>(oldLen + 6));
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(m_class, 0x24, 0x00, ref, block, sizeof(block), nullptr, 0, nullptr, &sw, kShortTimeout);
    platform::SecureFill(block, sizeof(block));
    if (rv != CKR_OK) return rv;
    if (std::uint8_t slot = TriesSlot(ref)) StoreTries(slot, sw);
    return TranslateStatus(sw);
}

// Sends the PUK field first and the new PIN second, in one 16-byte block. Only the new PIN's
// length is checked here, and that check applies to the ELU 1.1 card too, although the new PIN is
// not sent to it.
CK_RV CCardStarcos::UnblockPin(std::uint8_t ref, const std::uint8_t* newPin, std::uint32_t newLen,
                               const std::uint8_t* puk, std::uint32_t pukLen)
{
    if (!ValidPinLength(newLen)) return CKR_DEVICE_ERROR;
    if (ReaderHasPinPad()) ReaderSetPinPadFormat(6, static_cast<std::uint8_t>(pukLen + 6));
    std::uint8_t block[2 * kPinField];
    FillField(block, kPinField, puk, pukLen, kPinFill);
    FillField(block + kPinField, kPinField, newPin, newLen, kPinFill);
    std::uint16_t sw = 0;
    CK_RV rv;
    if (m_cardType == CardTypeStarcosELU11) {
        // The ELU 1.1 card resets the counter only; it takes no new PIN.
        rv = Transmit(m_class, 0x2C, 0x01, ref, block, kPinField, nullptr, 0, nullptr, &sw, kShortTimeout);
    } else {
        rv = Transmit(m_class, 0x2C, 0x00, ref, block, sizeof(block), nullptr, 0, nullptr, &sw, kShortTimeout);
    }
    platform::SecureFill(block, sizeof(block));
    if (rv != CKR_OK) return rv;
    // Only a plain 9000 restores a count. The references tested here differ from those in
    // GetPinTries: 0x91 and 0x98 restore the counts that GetPinTries returns for 0x90 and 0x97.
    if (sw == 0x9000) {
        if (ref == 0x91 || ref == 1) m_pinTries[0] = 3;
        else if (ref == 0x98 || ref == 2) m_pinTries[1] = 3;
    }
    return TranslateStatus(sw);
}

// ---------------------------------------------------------------- selection

CK_RV CCardStarcos::SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen)
{
    // An empty path is a success that sends nothing and leaves the current selection and the
    // driver's state as they are.
    if (n == 0) {
        if (fciLen) *fciLen = 0;
        return CKR_OK;
    }
    // The card selects two-byte file ids only.
    if (!path || n % 2 != 0) return CKR_DEVICE_ERROR;

    // Without a caller's buffer the FCI still tells the file's size and kind.
    std::uint8_t own[64];
    // A caller's buffer with a length of zero counts as no buffer: the answer then goes to the
    // local one, and the caller's length stays 0.
    std::uint32_t capacity = (fci && fciLen) ? *fciLen : 0;
    std::uint8_t* answer = fci;
    if (capacity == 0) {
        answer = own;
        capacity = sizeof(own);
    }

    std::uint32_t got = 0;
    // Each two-byte id is selected by its own command, and the state is renewed at every step. If
    // a later step fails, the driver path keeps the directories that were reached before it.
    for (std::uint32_t i = 0; i < n; i += 2) {
        const std::uint8_t id[2] = {path[i], path[i + 1]};
        const bool mf = id[0] == 0x3F && id[1] == 0x00;
        std::uint16_t sw = 0;
        std::uint32_t le = capacity;
        CK_RV rv;
        got = 0;
        if (mf) {
            // P2 0C: the card answers no FCI.
            rv = Transmit(m_class, 0xA4, 0x00, 0x0C, id, 2, nullptr, 0, nullptr, &sw, kShortTimeout);
        } else {
            rv = Transmit(m_class, 0xA4, 0x00, 0x00, id, 2, answer, capacity, &le, &sw, kShortTimeout);
            got = le;
        }
        // ISO 7816-4 gives 6284 for control information that is not in the standard format. The
        // file is selected once more without asking for an answer, and got stays 0 so that the
        // parser below does not read the odd bytes.
        if (rv == CKR_OK && sw == 0x6284) {
            got = 0;
            rv = Transmit(m_class, 0xA4, 0x00, 0x0C, id, 2, nullptr, 0, nullptr, &sw, kShortTimeout);
        }
        if (rv != CKR_OK) return rv;
        if (Sw1(sw) == 0x61) {
            // The card's announced length is capped at the room available: with 64 bytes of room,
            // 6120 fetches 32 bytes and 6150 fetches 64 instead of 80.
            std::uint32_t want = std::min<std::uint32_t>(capacity, Sw2(sw));
            rv = GetResponse(answer, capacity, &want);
            if (rv != CKR_OK) return rv;
            got = want;
        } else {
            rv = TranslateStatus(sw);
            if (rv != CKR_OK) return rv;
        }

        // Kind 2 (directory) and no records are assumed until the FCI says otherwise. Resetting
        // both here keeps the values of the previously selected file from surviving a step that
        // brings no FCI, such as the master file's.
        m_selectedKind = 2;
        m_recordLength = 0;
        // An FCI may come wrapped in a 6F template; its two header bytes are skipped so that the
        // loop sees the inner tags.
        std::uint32_t pos = (got >= 2 && answer[0] == 0x6F) ? 2 : 0;
        while (pos + 2 <= got) {
            std::uint8_t tag = answer[pos];
            std::uint8_t len = answer[pos + 1];
            const std::uint8_t* v = answer + pos + 2;
            // Stops at an object that claims more bytes than were received, which happens when the
            // answer was cut to the buffer. The loop condition guarantees that the subtraction
            // does not wrap.
            if (std::uint32_t(len) > got - pos - 2) break;
            // A two-byte 80 is the file size, big-endian: 80 02 02 00 gives 512. A one-byte 82 of
            // 01 marks an elementary file, and the third byte of a three-byte 82 is the record
            // length used by ReadRecord.
            if (tag == 0x80 && len == 2) m_selectedFileSize = cryptolib::loadBe16(v);
            else if (tag == 0x82 && len == 1 && v[0] == 0x01) m_selectedKind = 1;
            else if (tag == 0x82 && len == 3) m_recordLength = v[2];
            pos += 2 + len;
        }
        // The driver path follows directories only: after 3F00 5015 4401 with 82 01 01 in the last
        // answer, it holds 3F00 5015. The master file starts the path afresh, so absolute and
        // relative selections both leave it right.
        if (m_selectedKind == 2) {
            if (mf) m_driverPath.Clear();
            CByteBuffer step;
            step.Assign(id, 2);
            m_driverPath.Append(step);
        }
    }
    // The caller receives the FCI of the last component only, since each step overwrote the
    // buffer. The length is 0 when that component answered none.
    if (fci && fciLen && *fciLen) *fciLen = got;
    return CKR_OK;
}

// ---------------------------------------------------------------- records

CK_RV CCardStarcos::ReadRecord(std::uint32_t first, std::uint8_t* buffer, std::uint32_t* len)
{
    // Reads consecutive records from number `first` and joins them until *len bytes are filled.
    // With 40-byte records and 100 bytes wanted, it takes two whole records and 20 bytes of a
    // third. The file must have been selected by SelectPath, which supplies the record length.
    if (!len) return CKR_DEVICE_ERROR;
    const std::uint32_t want = *len;
    if (want == 0) return CKR_OK;
    // Without a record length there is nothing to ask the card for.
    if (!buffer || m_recordLength == 0) return CKR_DEVICE_ERROR;
    // Each record is read into a buffer of its own, because the space left in the caller's may be
    // shorter than a whole record.
    SecureBytes record;
    if (!platform::SecureResize(record, m_recordLength)) return CKR_HOST_MEMORY;

    // The number is kept in 32 bits so that stepping past 255 gives 256 and is caught below,
    // instead of wrapping to record 0.
    std::uint32_t number = first & 0xFF;
    std::uint32_t total = 0;
    while (total < want) {
        CK_RV rv = CKR_OK;
        std::uint32_t got = 0;
        if (number > 0xFF) {
            rv = CKR_DEVICE_ERROR; // past the last record number a short APDU can name
        } else {
            std::uint32_t le = m_recordLength;
            std::uint16_t sw = 0;
            rv = Transmit(m_class, 0xB2, static_cast<std::uint8_t>(number), 0x04, nullptr, 0, record.data(),
                          m_recordLength, &le, &sw, kLongTimeout);
            ++number;
            got = le;
            if (rv == CKR_OK) {
                // Only under T=0 does 61xx mean that the record still has to be fetched; with T=1
                // the data came with the command's own answer.
                if (Sw1(sw) == 0x61 && !ReaderIsT1()) {
                    got = Sw2(sw);
                    rv = GetResponse(record.data(), m_recordLength, &got);
                } else {
                    rv = TranslateStatus(sw);
                }
            }
            // A record that brings no byte would never end the loop.
            if (rv == CKR_OK && got == 0) rv = CKR_DEVICE_ERROR;
        }
        if (rv != CKR_OK) {
            // An error after at least one record ends the read as a success with a shortened
            // length; this is how reading past the last record finishes. An error on the very
            // first record is returned as it is.
            if (total > 0) {
                *len = total;
                return CKR_OK;
            }
            return rv;
        }
        std::uint32_t copy = std::min(got, want - total);
        std::memcpy(buffer + total, record.data(), copy);
        total += copy;
    }
    return CKR_OK;
}

// ---------------------------------------------------------------- RSA

CK_RV CCardStarcos::ComputeRSA(std::uint8_t* data, std::uint32_t n, std::uint32_t keyRef)
{
    // Works in place: data holds the n-byte padded block on entry and the result on return. A
    // block starting 00 01 is a signature and follows the DigestInfo path, and anything else is
    // deciphered as a raw block.
    if (!data || n == 0) return CKR_DEVICE_ERROR;
    SensitiveScope secret(this);
    // The template names the key (84) with bit 7 set, so key 3 goes as 83, and the algorithm (80)
    // in the last byte. That byte is replaced below when the card needs to know the hash.
    std::uint8_t mse[6] = {0x84, 0x01, static_cast<std::uint8_t>((keyRef & 0xFF) | 0x80), 0x80, 0x01, 0x02};
    std::uint16_t sw = 0;
    std::uint32_t answered = 0;
    CK_RV rv;

    if (n >= 2 && data[0] == 0x00 && data[1] == 0x01) {
        // Finds the 00 that ends the padding; start then points at the DigestInfo. In a 128-byte
        // block with SHA-1, the separator is at 92 and start is 93, which leaves the 35 bytes of
        // the DigestInfo.
        std::uint32_t start = 2;
        while (start < n && data[start] != 0x00) ++start;
        ++start;
        // A block without its separator carries no DigestInfo, and a DigestInfo
        // longer than one length byte cannot be sent.
        if (start >= n || n - start > 255) return CKR_DEVICE_ERROR;
        std::uint32_t d = n - start;
        rv = Transmit(m_class, 0x22, 0x41, 0xA4, mse, sizeof(mse), nullptr, 0, nullptr, &sw, kLongTimeout);
        if (rv != CKR_OK) return rv;
        // The card accepts the key for internal authentication, so it signs the DigestInfo as
        // given and adds the padding itself. The input is copied out first because the answer is
        // written over data.
        if (sw == 0x9000) {
            std::uint8_t digestInfo[255];
            std::memcpy(digestInfo, data + start, d);
            std::uint32_t le = 0;
            rv = Transmit(m_class, 0x88, 0x10, 0x00, digestInfo, d, data, n, &le, &sw, kRsaTimeout);
            if (rv != CKR_OK) return rv;
            answered = le;
        } else if (sw == 0x6985) {
            // With 6985 the card refuses this key for authentication, and the signature template
            // is tried instead. There the card builds the DigestInfo itself from a bare hash, so
            // only the two hash types recognised by prefix can be signed.
            std::uint32_t hashLen;
            if (d >= 15 && std::memcmp(data + start, kSha1Prefix, 15) == 0) {
                hashLen = 20;
                mse[5] = 0x12;
            } else if (d >= 15 && std::memcmp(data + start, kMd5Prefix, 15) == 0) {
                hashLen = 16;
                mse[5] = 0x32;
            } else {
                return CKR_FUNCTION_FAILED;
            }
            if (hashLen > n) return CKR_DEVICE_ERROR;
            rv = Transmit(m_class, 0x22, 0x41, 0xB6, mse, sizeof(mse), nullptr, 0, nullptr, &sw, kLongTimeout);
            rv = Result(rv, sw);
            if (rv != CKR_OK) return rv;
            std::uint8_t hash[20];
            // A DigestInfo ends with its hash, so the last 20 or 16 bytes of the block are what
            // the card needs. The hash is set by one command and signed by the next, so nothing
            // may be sent between them.
            std::memcpy(hash, data + n - hashLen, hashLen);
            rv = Transmit(m_class, 0x2A, 0x90, 0x81, hash, hashLen, nullptr, 0, nullptr, &sw, kLongTimeout);
            rv = Result(rv, sw);
            if (rv != CKR_OK) return rv;
            // A 128-byte modulus asks for 128 bytes; 256 would become 0, which is how a short APDU
            // writes that length.
            std::uint32_t le = n & 0xFF;
            rv = Transmit(m_class, 0x2A, 0x9E, 0x9A, nullptr, 0, data, n, &le, &sw, kRsaTimeout);
            if (rv != CKR_OK) return rv;
            answered = le;
        } else {
            rv = TranslateStatus(sw);
            if (rv != CKR_OK) return rv;
        }
    } else {
        // Lc is one byte: the zero byte and the block must fit it.
        if (n > 254) return CKR_DEVICE_ERROR;
        rv = Transmit(m_class, 0x22, 0x41, 0xB8, mse, sizeof(mse), nullptr, 0, nullptr, &sw, kLongTimeout);
        rv = Result(rv, sw);
        if (rv != CKR_OK) return rv;
        SecureBytes block;
        if (!platform::SecureResize(block, n + 1)) return CKR_HOST_MEMORY;
        // The leading 00 is the padding indicator that PSO DECIPHER expects before the cryptogram.
        block[0] = 0x00;
        std::memcpy(block.data() + 1, data, n);
        std::uint32_t le = 0;
        rv = Transmit(m_class, 0x2A, 0x80, 0x86, block.data(), n + 1, data, n, &le, &sw, kRsaTimeout);
        if (rv != CKR_OK) return rv;
        answered = le;
    }

    // All three ways of computing meet here with the status of their last command: 61xx means that
    // the result is still on the card.
    if (Sw1(sw) == 0x61) {
        answered = Sw2(sw);
        rv = GetResponse(data, n, &answered);
        if (rv != CKR_OK) return rv;
    } else {
        rv = TranslateStatus(sw);
        if (rv != CKR_OK) return rv;
    }
    // The card gives a deciphered message without its padding: the caller reads
    // a raw RSA result, so the message goes back into a type 2 block of the
    // modulus length.
    return PadDecipheredMessage(data, n, answered, 0x17);
}

// Refused without any command to the card.
CK_RV CCardStarcos::DeleteFile(std::uint16_t) { return CKR_FUNCTION_NOT_SUPPORTED; }

// ---------------------------------------------------------------- access bytes and headers

std::uint8_t CCardStarcos::TranslateAccess(std::uint32_t accessType)
{
    switch (accessType) {
    case 0: return 0x5F;
    case 1: return 0x08;
    case 2: return 0x06;
    case 3: return 0x04;
    case 4: return 0x02;
    case 5: return 0x05;
    case 6: return 0x9F;
    default: return 0x5F;
    }
}

// Adds 0x10 to the access byte of conditions 3 and 4 once the matching flag is set, giving 14
// instead of 04 and 12 instead of 02. The flags are set when a PIN object with bit 7 in its number
// is prepared, so the PIN objects must come before the files and keys they protect.
std::uint8_t CCardStarcos::LocalAccess(std::uint32_t accessType)
{
    std::uint8_t byte = TranslateAccess(accessType);
    if ((accessType == 3 && m_cardParams[0] == 1) || (accessType == 4 && m_cardParams[1] == 1))
        byte = static_cast<std::uint8_t>(byte + 0x10);
    return byte;
}

// Builds the creation header for a directory (2), an elementary file (1) or a PIN object (3) and
// returns its length: 25, 16 or 14 bytes. Other kinds give length 0 with CKR_OK, and CreateFile
// refuses them itself.
CK_RV CCardStarcos::FormatHeader(std::uint32_t kind, std::uint16_t fid, std::uint32_t size,
                                 const std::uint8_t* dfName, std::uint32_t dfNameLen,
                                 const AccessConditions* access, std::uint8_t* header, std::uint32_t* headerLen)
{
    if (!header || !headerLen || *headerLen < 32) {
        TraceLog("CCardStarcos::FormatHeader() Header require 32 bytes\n");
        return CKR_DEVICE_ERROR;
    }
    const AccessConditions none{};
    const AccessConditions& a = access ? *access : none;
    std::uint8_t* h = header;
    cryptolib::storeBe16(h, fid);
    switch (kind) {
    case 2: {
        if (dfNameLen > 16) return CKR_GENERAL_ERROR;
        // Clears the length byte and all 16 name bytes, so that a short name is followed by zeros.
        std::memset(h + 2, 0, 17);
        h[2] = static_cast<std::uint8_t>(dfNameLen);
        if (dfNameLen && dfName) std::memcpy(h + 3, dfName, dfNameLen);
        // The directory's field is a fifth of the requested size, capped at 1800: a size of 5000
        // gives 1000, and sizes from 9000 up all give 1800.
        cryptolib::storeBe16(h + 19, static_cast<std::uint16_t>(std::min<std::uint32_t>(size / 5, 1800)));
        h[21] = TranslateAccess(a[AccessConditions::WriteOrCreate]);
        h[22] = TranslateAccess(a[AccessConditions::WriteOrCreate]);
        h[23] = 0x00;
        h[24] = 0x00;
        *headerLen = 25;
        return CKR_OK;
    }
    case 1: {
        // The size field has two bytes.
        if (size > 0xFFFF) return CKR_DEVICE_ERROR;
        h[2] = LocalAccess(a[AccessConditions::Read]);
        h[3] = LocalAccess(a[AccessConditions::Update]);
        // The last of these bytes lands at h[13], the file type byte that CreateFile examines in a
        // header supplied by a caller.
        const std::uint8_t fixed[10] = {0x5F, 0x9F, 0x9F, 0x5F, 0x5F, 0x00, 0x00, 0x00, 0x00, 0x81};
        std::memcpy(h + 4, fixed, sizeof(fixed));
        cryptolib::storeBe16(h + 14, static_cast<std::uint16_t>(size));
        *headerLen = 16;
        return CKR_OK;
    }
    case 3: {
        // The defaults hold for update conditions not listed in the switch. Condition 2 replaces
        // all five bytes, while the others change only some of them.
        std::uint8_t t = 0x00, u = 0x33, v = 0x0B, w1 = 0x80, w2 = 0x81;
        const std::uint8_t low = static_cast<std::uint8_t>(fid);
        switch (a[AccessConditions::Update]) {
        case 2: t = 0x06; u = 0xFF; v = 0x02; w1 = 0x90; w2 = 0x88; break;
        case 1: t = 0x08; break;
        case 3:
            t = 0x04;
            // Bit 7 of the number marks a local PIN. The flag outlasts this call and changes what
            // LocalAccess returns for later files and keys.
            if (low & 0x80) m_cardParams[0] = 1;
            break;
        case 4:
            t = 0x02;
            if (low & 0x80) m_cardParams[1] = 1;
            break;
        case 5:
            // The high byte of the id takes part here: fid 0302 gives 3 * 8 + 5 = 29, or 1D.
            t = static_cast<std::uint8_t>(((fid >> 8) & 0x1F) * 8 + 5);
            w1 = 0x90;
            w2 = 0x82;
            break;
        default: break;
        }
        // C1 0C announces the 12 bytes that follow. The fifth byte is the size less 5, so a size
        // of 13 is written as 08.
        const std::uint8_t object[14] = {0xC1, 0x0C, low, 0x00, static_cast<std::uint8_t>(size - 5), 0x9F, t,
                                         0x5F, u, 0x00, 0x08, v, w1, w2};
        std::memcpy(h, object, sizeof(object));
        *headerLen = 14;
        return CKR_OK;
    }
    default:
        *headerLen = 0;
        return CKR_OK;
    }
}

// Builds the 14-byte header that reserves room for an RSA key before its parts are written. It
// uses the lengths in the spec, so these must be set even for a key that the card has yet to
// generate.
CK_RV CCardStarcos::FormatKeyHeader(const CardKeySpec* spec, const AccessConditions* access, std::uint8_t* header,
                                    std::uint32_t* len)
{
    if (!spec || !header || !len || *len < 14) return CKR_DEVICE_ERROR;
    if (spec->keyClass != 0) {
        TraceLog("Unsupported key type\n");
        return CKR_FUNCTION_FAILED;
    }
    const std::uint32_t bits = spec->modulusBits;
    if (bits < 512 || bits > 1024 || bits % 8 != 0) {
        TraceLog("CCardStarcos::FormatKeyHeader() Invalid key length (%d specified).\n", static_cast<int>(bits));
        return CKR_FUNCTION_FAILED;
    }
    std::uint32_t l;
    if (spec->keyType == 1) {
        // This must equal the space WritePrivateKey fills. For 1024 bits with modulus and
        // exponent, that is 128 + 128 + 21 = 277: a 5-byte directory, the modulus, and 16 zeros
        // with the exponent.
        l = spec->modulus.length + spec->privateExponent.length + 21;
    } else {
        // The prime form of a 1024-bit key needs 320 + 43 = 363 bytes: an 11-byte directory, three
        // parts of 64 bytes and two of 64 + 16. Generation on the card takes one byte more.
        l = (spec->modulus.length * 5) / 2 + 43 + (spec->generateOnCard ? 1 : 0);
    }
    if (l > 0xFFFF) return CKR_DEVICE_ERROR;
    // The usage bits are combined, so a key with 0x80 and 0x20 gets 11 | 22 = 33.
    std::uint8_t u = 0;
    if (spec->usageBits & 0x80) u |= 0x11;
    if (spec->usageBits & 0x40) u |= 0x10;
    if (spec->usageBits & 0x20) u |= 0x22;
    if (spec->usageBits & 0x10) u |= 0x22;
    const AccessConditions none{};
    const AccessConditions& a = access ? *access : none;
    const std::uint8_t h[14] = {0xC1, 0x0C, spec->keyNumber, static_cast<std::uint8_t>(l >> 8),
                                static_cast<std::uint8_t>(l), LocalAccess(a[AccessConditions::Compute]),
                                static_cast<std::uint8_t>(spec->keyUsageCode == 10 ? 0x8F : 0x0F), 0x5F, 0xEE,
                                0x00, 0x01, u, 0x83,
                                static_cast<std::uint8_t>(spec->accessVariant != 0 ? 0xB0 : 0xA0)};
    std::memcpy(header, h, sizeof(h));
    *len = sizeof(h);
    return CKR_OK;
}

// ---------------------------------------------------------------- creation

CK_RV CCardStarcos::CreateFileByPath(std::uint32_t kind, const std::uint8_t* path, std::uint32_t* pathLen,
                                     std::uint32_t size, const std::uint8_t* dfName, std::uint32_t dfNameLen,
                                     AccessConditions* access, std::uint8_t* data, std::uint32_t dataLen,
                                     std::uint8_t* header, std::uint32_t headerLen, std::uint32_t* keyNumber,
                                     std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen)
{
    // The PIN is verified before the parent is selected, and a refusal ends the call before any
    // selection or creation.
    if (pin && pinLen) {
        CK_RV rv = VerifyPin(ref, pin, pinLen);
        if (rv != CKR_OK) return rv;
    }
    if (!path || !pathLen || *pathLen == 0) return CKR_GENERAL_ERROR;
    const std::uint32_t n = *pathLen;
    // Everything but the last id is the parent directory. A path of one or two bytes selects
    // nothing, so the object is created in the current directory.
    if (n > 2) {
        CK_RV rv = SelectRelative(path, n - 2);
        if (rv != CKR_OK) return rv;
    }
    const std::uint16_t fid = n == 1 ? path[0] : cryptolib::loadBe16(path + n - 2);
    // A key is not a file of its own, so the caller gets back its directory and its number. For
    // 3F00 5015 0103, the length becomes 4 and the key number 3. Both are set before the key is
    // created and stay set if that fails.
    if (kind == 4) {
        if (n > 2) *pathLen = n - 2;
        if (keyNumber) *keyNumber = fid & 0xFF;
    }
    return CreateFile(kind, fid, size, dfName, dfNameLen, access, data, dataLen, header, headerLen);
}

// Sends one record to the card's key storage; key headers, PIN objects and every private key part
// go through here.
CK_RV CCardStarcos::WriteKey(const std::uint8_t* data, std::uint32_t len)
{
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(kProprietary, 0xF4, 0x00, 0x00, data, len, nullptr, 0, nullptr, &sw, kLongTimeout);
    return Result(rv, sw);
}

// Creates the object in the current directory. A header given by the caller is sent as it stands,
// otherwise one is built from the arguments; then each kind goes through its own sequence of
// commands.
CK_RV CCardStarcos::CreateFile(std::uint32_t kind, std::uint16_t fid, std::uint32_t size,
                               const std::uint8_t* dfName, std::uint32_t dfNameLen,
                               AccessConditions* access, std::uint8_t* data, std::uint32_t dataLen,
                               std::uint8_t* header, std::uint32_t headerLen)
{
    CardKeySpec* spec = nullptr;
    if (kind == 4) {
        if (!data) return CKR_DEVICE_ERROR;
        // For kind 4 the data pointer must address a CardKeySpec, not bytes for a file. The spec
        // is changed in place: it receives the key number here and, for a generated key, the
        // public values later.
        spec = reinterpret_cast<CardKeySpec*>(data);
        spec->keyNumber = static_cast<std::uint8_t>(fid);
    }
    const AccessConditions none{};
    const AccessConditions& a = access ? *access : none;

    std::uint8_t h[kHeaderRoom] = {};
    std::uint32_t hLen = sizeof(h);
    bool writeData = true;
    if (header && headerLen) {
        if (headerLen > kHeaderRoom) return CKR_DEVICE_ERROR;
        std::memcpy(h, header, headerLen);
        hLen = headerLen;
        if (kind == 3) {
            // FormatHeader is not called for a supplied header, so the local PIN flags it would
            // have set are set here.
            if (hLen >= 3 && (h[2] & 0x80)) {
                if (a[AccessConditions::Update] == 3) m_cardParams[0] = 1;
                else if (a[AccessConditions::Update] == 4) m_cardParams[1] = 1;
            }
        } else if (kind == 1) {
            // The type byte at 13 must exist before it is read. Types 2 and 4 are refused, and 2C
            // is created but its contents are not written.
            if (hLen < 14) return CKR_DEVICE_ERROR;
            std::uint8_t type = h[13] & 0x3F;
            if (type == 2 || type == 4) return CKR_FUNCTION_NOT_SUPPORTED;
            if (type == 0x2C) writeData = false;
        } else if (kind != 2 && kind != 4) {
            return CKR_FUNCTION_NOT_SUPPORTED;
        }
    } else if (kind == 4) {
        // An unset key type becomes 1, the modulus and private exponent form; other values select
        // the prime form in FormatKeyHeader and WritePrivateKey.
        if (spec->keyType == 0) spec->keyType = 1;
        if (spec->generateOnCard) {
            // The key does not exist yet, but FormatKeyHeader computes the reserved space from
            // these lengths. For 1024 bits they are 128 for the modulus and exponent and 64 for
            // each prime part.
            const std::uint32_t bytes = spec->modulusBits / 8;
            const std::uint32_t half = spec->modulusBits / 16;
            if (bytes > spec->modulus.kRoom || half > spec->prime1.kRoom) return CKR_DEVICE_ERROR;
            spec->modulus.length = bytes;
            spec->privateExponent.length = bytes;
            spec->prime1.length = spec->prime2.length = half;
            spec->exponent1.length = spec->exponent2.length = spec->coefficient.length = half;
            // The card generates with the public exponent 65537 whatever was asked.
            const std::uint8_t e[4] = {0x00, 0x01, 0x00, 0x01};
            std::memcpy(spec->publicExponent.bytes, e, sizeof(e));
            spec->publicExponent.length = sizeof(e);
        }
        CK_RV rv = FormatKeyHeader(spec, access, h, &hLen);
        if (rv != CKR_OK) return rv;
    } else {
        // Rounds up to a multiple of four, so 10 becomes 12. This happens only when the header is
        // built here, since a supplied header already fixes its own size.
        if (kind == 1) size = (size + 3) & ~3u;
        CK_RV rv = FormatHeader(kind, fid, size, dfName, dfNameLen, access, h, &hLen);
        if (rv != CKR_OK) return rv;
        if (kind != 1 && kind != 2 && kind != 3) return CKR_FUNCTION_NOT_SUPPORTED;
    }

    std::uint16_t sw = 0;
    CK_RV rv = CKR_OK;
    switch (kind) {
    case 2: {
        // REGISTER DF with the id, the name length and the name.
        if (hLen < 3 || std::uint32_t(h[2]) + 3 > hLen) return CKR_DEVICE_ERROR;
        // The size travels in P1 and P2. The data is cut after the name, because the rest of the
        // header belongs only to the create command that follows; the check above keeps a supplied
        // name length inside the header.
        rv = Transmit(kProprietary, 0x52, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size), h,
                      h[2] + 3u, nullptr, 0, nullptr, &sw, kLongTimeout);
        rv = Result(rv, sw);
        if (rv != CKR_OK) return rv;
        rv = Transmit(kProprietary, 0xE0, 0x01, 0x00, h, hLen, nullptr, 0, nullptr, &sw, kLongTimeout);
        return Result(rv, sw);
    }
    case 1: {
        // The size check and the allocation come before the create command, so that neither
        // failure leaves an empty file on the card.
        if (size < dataLen) {
            TraceLog("CCardStarcos::CreateFile() Data too big for file\n");
            return CKR_DEVICE_MEMORY;
        }
        SecureBytes contents;
        if (!platform::SecureResize(contents, size)) return CKR_HOST_MEMORY;
        if (data && dataLen) std::memcpy(contents.data(), data, dataLen);
        rv = Transmit(kProprietary, 0xE0, 0x03, 0x00, h, hLen, nullptr, 0, nullptr, &sw, kLongTimeout);
        rv = Result(rv, sw);
        if (rv != CKR_OK || !writeData || size == 0) return rv;
        // The new transparent file is the current one.
        m_recordLength = 0;
        return UpdateBinary(0, contents.data(), size);
    }
    case 3: {
        // The sum is taken in 64 bits so that a huge dataLen cannot wrap past the check. A built
        // 14-byte header leaves 50 bytes for the caller's record.
        if (hLen + std::uint64_t(dataLen) > kHeaderRoom) return CKR_DEVICE_ERROR;
        if (data && dataLen) std::memcpy(h + hLen, data, dataLen);
        const std::uint32_t total = hLen + (data ? dataLen : 0);
        // Both records must lie inside the bytes given before either is written.
        std::uint32_t first = 0, second = 0;
        // The second byte of each record counts what follows it, so a record is that count plus 2.
        // The built header with 0C gives 14, and the caller's data must begin with the second
        // record there.
        bool fits = total >= 2 && std::uint32_t(h[1]) + 2 <= total;
        if (fits) {
            first = h[1] + 2u;
            fits = total - first >= 2 && std::uint32_t(h[first + 1]) + 2 <= total - first;
            if (fits) second = h[first + 1] + 2u;
        }
        if (!fits) rv = CKR_DEVICE_ERROR;
        if (rv == CKR_OK) rv = WriteKey(h, first);
        if (rv == CKR_OK) rv = WriteKey(h + first, second);
        // h holds the PIN value by now, so it is wiped whether or not the writes succeeded.
        platform::SecureFill(h, sizeof(h));
        return rv;
    }
    case 4: {
        // The header must be on the card before parts are written or a key is generated under its
        // number. The public record comes last because a generated modulus is known only after
        // GenerateKey has put it in the spec.
        rv = WriteKey(h, hLen);
        if (rv != CKR_OK) return rv;
        if (!spec->generateOnCard) {
            rv = WritePrivateKey(spec);
            if (rv != CKR_OK) {
                TraceLog("Failed to write Private Key to ISF.\n");
                return rv;
            }
        } else {
            rv = GenerateKey(spec);
            if (rv != CKR_OK) return rv;
        }
        std::uint8_t record[kPublicRecordRoom];
        std::uint32_t recordLen = 0;
        rv = BuildPublicKeyRecord(spec, record, sizeof(record), &recordLen);
        if (rv != CKR_OK) return rv;
        return AppendPublicKey(fid, record, recordLen);
    }
    default:
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
}

// Writes a directory of tags and lengths, then each key part as a record at its own offset behind
// it. Type 1 sends the modulus and private exponent, and the other form sends five prime parts.
CK_RV CCardStarcos::WritePrivateKey(const CardKeySpec* spec)
{
    struct Part {
        std::uint8_t tag;
        const std::uint8_t* value;
        std::uint32_t length;
        bool zeroPrefix; // sixteen 00 bytes before the value
    };
    Part parts[5];
    std::uint32_t count;
    std::uint32_t offset;
    std::uint8_t directory[16];
    std::uint32_t dirLen;
    const std::uint8_t kn = spec->keyNumber;
    if (spec->keyType == 1) {
        parts[0] = {0x90, spec->modulus.bytes, spec->modulus.length, false};
        parts[1] = {0x93, spec->privateExponent.bytes, spec->privateExponent.length, true};
        count = 2;
        // The directory itself occupies the start of the key's space: one count byte and two bytes
        // per part, which is 5 for two parts and 11 for five.
        offset = 5;
    } else {
        parts[0] = {0x91, spec->prime2.bytes, spec->prime2.length, false};
        parts[1] = {0x92, spec->prime1.bytes, spec->prime1.length, false};
        parts[2] = {0x94, spec->exponent2.bytes, spec->exponent2.length, true};
        parts[3] = {0x95, spec->exponent1.bytes, spec->exponent1.length, true};
        parts[4] = {0x97, spec->coefficient.bytes, spec->coefficient.length, false};
        count = 5;
        offset = 11;
    }
    // Every length goes to the card as one byte and every record in one
    // command: a component that does not fit is refused before anything is sent.
    for (std::uint32_t i = 0; i < count; ++i)
        if (parts[i].length + (parts[i].zeroPrefix ? 16u : 0u) + 5 > 255) return CKR_DEVICE_ERROR;

    if (spec->keyType == 1) {
        const std::uint8_t d[10] = {0xC2, 0x08, kn, 0x00, 0x00, 0x04, 0x90,
                                    static_cast<std::uint8_t>(spec->modulus.length), 0x93,
                                    static_cast<std::uint8_t>(spec->privateExponent.length + 16)};
        std::memcpy(directory, d, sizeof(d));
        dirLen = sizeof(d);
    } else {
        // 0E counts the 14 bytes after it, and 0A the ten bytes of five tag and length pairs.
        // Lengths include the 16 zero bytes where a part has them, as the offsets below do.
        const std::uint8_t d[16] = {0xC2, 0x0E, kn, 0x00, 0x00, 0x0A,
                                    0x91, static_cast<std::uint8_t>(spec->prime1.length),
                                    0x92, static_cast<std::uint8_t>(spec->prime2.length),
                                    0x94, static_cast<std::uint8_t>(spec->exponent1.length + 16),
                                    0x95, static_cast<std::uint8_t>(spec->exponent2.length + 16),
                                    0x97, static_cast<std::uint8_t>(spec->coefficient.length)};
        std::memcpy(directory, d, sizeof(d));
        dirLen = sizeof(d);
    }
    CK_RV rv = WriteKey(directory, dirLen);
    if (rv != CKR_OK) return rv;

    std::uint8_t record[255];
    for (std::uint32_t i = 0; i < count && rv == CKR_OK; ++i) {
        const Part& p = parts[i];
        const std::uint32_t valueLen = p.length + (p.zeroPrefix ? 16 : 0);
        // Clearing the buffer for every part supplies the 16 zeros; otherwise they would be bytes
        // of the part written before.
        std::memset(record, 0, sizeof(record));
        record[0] = 0xC2;
        // The count covers the key number, the two offset bytes and the value.
        record[1] = static_cast<std::uint8_t>(valueLen + 3);
        record[2] = kn;
        record[3] = static_cast<std::uint8_t>(offset >> 8);
        record[4] = static_cast<std::uint8_t>(offset);
        if (p.length) std::memcpy(record + 5 + (p.zeroPrefix ? 16 : 0), p.value, p.length);
        rv = WriteKey(record, valueLen + 5);
        // Moves by the value with its zeros, not by the record head. A 1024-bit type 1 key puts
        // the modulus at 5 and the exponent part at 133, and ends at 277, the size given in its
        // header.
        offset += valueLen;
    }
    // Reached after a failed write too, since the loop ends on an error instead of returning.
    platform::SecureFill(record, sizeof(record));
    return rv;
}

// Has the card make the key pair under a number whose header is already installed, and takes the
// modulus from its answer. The private key is not read back.
CK_RV CCardStarcos::GenerateKey(CardKeySpec* spec)
{
    if (spec->keyClass != 0) {
        TraceLog("CCardStarcos::GenerateKey() Only RSA keys supported\n");
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // The length goes as two big-endian bytes, 04 00 for 1024 bits.
    const std::uint8_t bits[2] = {static_cast<std::uint8_t>(spec->modulusBits >> 8),
                                  static_cast<std::uint8_t>(spec->modulusBits)};
    std::uint8_t answer[256];
    std::uint32_t le = 0;
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(m_class, 0x46, 0x00, spec->keyNumber, bits, sizeof(bits), answer, sizeof(answer), &le, &sw,
                        kGenerateTimeout);
    if (rv != CKR_OK) return rv;
    if (Sw1(sw) == 0x61) {
        le = Sw2(sw);
        rv = GetResponse(answer, sizeof(answer), &le);
    } else {
        rv = TranslateStatus(sw);
    }
    if (rv != CKR_OK) return rv;
    // A generation that names no modulus has made no usable key.
    if (le == 0) return CKR_DEVICE_ERROR;
    // The planned modulus length is replaced by the length the card returned, and
    // BuildPublicKeyRecord uses that.
    std::memcpy(spec->modulus.bytes, answer, le);
    spec->modulus.length = le;
    return CKR_OK;
}

// Lays out the public key as the shared file stores it: 18 bytes of head, the modulus, the
// exponent and two closing bytes, n + m + 20 in all.
CK_RV CCardStarcos::BuildPublicKeyRecord(const CardKeySpec* spec, std::uint8_t* buffer, std::uint32_t room,
                                         std::uint32_t* len)
{
    if (!spec || !buffer || !len) return CKR_DEVICE_ERROR;
    const std::uint32_t n = spec->modulus.length;
    const std::uint32_t m = spec->publicExponent.length;
    // n and m are written as single bytes, and the record goes in one UPDATE BINARY.
    if (n > 255 || m > 255 || n + m + 20 > 255 || n + m + 20 > room) return CKR_DEVICE_ERROR;
    // The stored length leaves out 12 bytes of the record, and AppendPublicKey adds them back when
    // it steps over it. For n = 128 and m = 4, it is 140 in a record of 152.
    const std::uint32_t l = n + m + 8;
    std::uint8_t* p = buffer;
    *p++ = spec->keyNumber;
    *p++ = static_cast<std::uint8_t>(l >> 8);
    *p++ = static_cast<std::uint8_t>(l);
    const std::uint8_t variant[5] = {0x8F, 0x0F, 0x80, 0x01, 0x01};
    const std::uint8_t plain[5] = {0x9F, 0x9F, 0x00, 0x01, 0x32};
    std::memcpy(p, spec->accessVariant != 0 ? variant : plain, 5);
    p += 5;
    *p++ = 0x80;
    *p++ = static_cast<std::uint8_t>(l);
    const std::uint8_t fixed[4] = {0x06, 0x01, 0x01, 0x10};
    std::memcpy(p, fixed, 4);
    p += 4;
    *p++ = static_cast<std::uint8_t>(n);
    *p++ = 0x13;
    *p++ = static_cast<std::uint8_t>(m);
    *p++ = 0x01;
    std::memcpy(p, spec->modulus.bytes, n);
    p += n;
    std::memcpy(p, spec->publicExponent.bytes, m);
    p += m;
    *p++ = 0x03;
    *p++ = 0x00;
    *len = static_cast<std::uint32_t>(p - buffer);
    return CKR_OK;
}

// Adds a record to the file named by the high byte of the fid, so keys 0103 and 0104 share file
// 0100. Byte 0 of that file counts the records, which follow from offset 1.
CK_RV CCardStarcos::AppendPublicKey(std::uint16_t fid, const std::uint8_t* record, std::uint32_t len)
{
    const std::uint16_t file = fid & 0xFF00;
    std::uint16_t sw = 0;
    CK_RV rv = SelectFileId(file);
    if (rv != CKR_OK) {
        // A file that cannot be selected is created with 512 bytes, the final 02 00. Its count is
        // then written as zero, because the code below reads it at once.
        const std::uint8_t h[16] = {static_cast<std::uint8_t>(file >> 8), 0x00, 0x9F, 0x9F, 0x9F, 0x9F, 0x9F, 0x9F,
                                    0x9F, 0x9F, 0x9F, 0x00, 0x00, 0xA1, 0x02, 0x00};
        rv = Transmit(kProprietary, 0xE0, 0x03, 0x00, h, sizeof(h), nullptr, 0, nullptr, &sw, kLongTimeout);
        rv = Result(rv, sw);
        if (rv != CKR_OK) return rv;
        const std::uint8_t zero = 0x00;
        rv = Transmit(m_class, 0xD6, 0x00, 0x00, &zero, 1, nullptr, 0, nullptr, &sw, kLongTimeout);
        rv = Result(rv, sw);
        if (rv != CKR_OK) return rv;
    }
    std::uint8_t count = 0;
    std::uint32_t le = 1;
    rv = Transmit(m_class, 0xB0, 0x00, 0x00, nullptr, 0, &count, 1, &le, &sw, kLongTimeout);
    rv = Result(rv, sw);
    if (rv != CKR_OK) return rv;
    // A count of FF is refused because adding one would wrap it to zero and lose every record.
    if (le != 1 || count == 0xFF) return CKR_DEVICE_ERROR;

    // The file is 512 bytes; a record chain that leaves it is not the card's.
    std::uint32_t offset = 1;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t l[2] = {};
        std::uint32_t two = 2;
        // The length stands behind the record's key number byte, hence the + 1.
        rv = ReadB(offset + 1, l, &two);
        if (rv != CKR_OK) return rv;
        // The records are walked by their stored lengths. With 152-byte records, the offsets are
        // 1, 153 and 305, and a fourth at 457 would end at 609 and is refused.
        offset += cryptolib::loadBe16(l) + 12u;
        if (offset + len > kPublicRecordRoom) return CKR_DEVICE_MEMORY;
    }
    if (offset + len > kPublicRecordRoom) return CKR_DEVICE_MEMORY;
    // The record first, then the count that makes it part of the file: a failed
    // record write leaves the file as it was.
    rv = WriteB(offset, record, len);
    if (rv != CKR_OK) return rv;
    const std::uint8_t next = static_cast<std::uint8_t>(count + 1);
    rv = Transmit(m_class, 0xD6, 0x00, 0x00, &next, 1, nullptr, 0, nullptr, &sw, kLongTimeout);
    return Result(rv, sw);
}

// Shares instruction E0 with the create commands and differs by P1: 01 for a directory, 03 for a
// file, 02 here. The data is only the two-byte id.
CK_RV CCardStarcos::LockFile(std::uint16_t fid)
{
    std::uint8_t id[2];
    cryptolib::storeBe16(id, fid);
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(kProprietary, 0xE0, 0x02, 0x00, id, 2, nullptr, 0, nullptr, &sw, kLongTimeout);
    return Result(rv, sw);
}
