/*
 * Speaks the ISO 7816-4 command set to a smart card. Commands are built as short APDUs in
 * Transmit, which hands back the transport result and the card's status word separately; callers
 * then turn both into one CK_RV through TranslateStatus or Result. Selection drives the rest:
 * SelectRelative caches the path in m_selectedPath, and SelectPath takes the file size and record
 * length from the card's answer. ReadBinary and UpdateBinary use that record length to choose
 * between byte and record access, so a file has to be selected before it is read or written. The
 * remaining helpers build PIN commands, file headers and DER private keys.
 */
#include "server/cards/CardISO.h"

#include <algorithm>
#include <cstring>

#include "CryptoLib/der.h"
#include "CryptoLib/loadstor.h"
#include "CryptoLib/objectid.h"
#include "CryptoLib/pkcs7.h"
#include "common/Trace.h"
#include "platform/SecureMemory.h"

namespace {

constexpr std::uint8_t kInsVerify = 0x20;
constexpr std::uint8_t kInsChangeReferenceData = 0x24;
constexpr std::uint8_t kInsExternalAuthenticate = 0x82;
constexpr std::uint8_t kInsResetRetryCounter = 0x2C;
constexpr std::uint8_t kInsGetChallenge = 0x84;
constexpr std::uint8_t kInsSelect = 0xA4;
constexpr std::uint8_t kInsReadBinary = 0xB0;
constexpr std::uint8_t kInsReadRecord = 0xB2;
constexpr std::uint8_t kInsGetResponse = 0xC0;
constexpr std::uint8_t kInsUpdateBinary = 0xD6;
constexpr std::uint8_t kInsUpdateRecord = 0xDC;
constexpr std::uint8_t kInsDeleteFile = 0xE4;

// Short APDUs address at most 15 bits of offset: P1 bit 7 would name a short
// file identifier, that is another file.
constexpr std::uint32_t kMaxOffset = 0x7FFF;

// The ISO status words, in the order in which they are tried.
constexpr std::uint16_t kWord = 0xFFFF;   // the whole status word
// With this mask 0x63C2 becomes 0x6300, so one rule covers a whole SW1 family.
constexpr std::uint16_t kSw1 = 0xFF00;    // SW1 with any SW2
// The first match wins, so an exact word has to stand above the SW1 rule that would also cover it:
// 0x6A84 gives CKR_DEVICE_MEMORY only because it comes before the 0x6A00 rule, which turns 0x6A82
// into CKR_PIN_INCORRECT.
constexpr StatusRule kIsoStatusRules[] = {
    {kWord, 0x9000, CKR_OK},
    {kSw1, 0x6100, CKR_OK},               // more bytes to fetch with GET RESPONSE
    {kSw1, 0x9F00, CKR_OK},
    {kSw1, 0x6300, CKR_PIN_INCORRECT},    // 63Cx: x tries left
    {kWord, 0x6981, CCardISO::kFileExists},
    {kWord, 0x6A84, CKR_DEVICE_MEMORY},
    {kSw1, 0x6900, CKR_PIN_INCORRECT},
    {kSw1, 0x6A00, CKR_PIN_INCORRECT},
    {kWord, 0x9210, CKR_DEVICE_MEMORY},
    {kWord, 0x9240, CKR_DEVICE_MEMORY},
    {kWord, 0x9850, CKR_DEVICE_MEMORY},
    {kWord, 0x9220, CCardISO::kFileExists},
    {kWord, 0x9400, CKR_DEVICE_ERROR},
    {kWord, 0x9402, CKR_DEVICE_ERROR},
    {kWord, 0x9404, CKR_DEVICE_ERROR},
    {kWord, 0x9408, CKR_DEVICE_ERROR},
    {kWord, 0x9802, CKR_DEVICE_ERROR},
    {kWord, 0x9808, CKR_DEVICE_ERROR},
    {kWord, 0x9810, CKR_DEVICE_ERROR},
    {kWord, 0x9804, CKR_PIN_INCORRECT},
    {kWord, 0x9840, CKR_PIN_LOCKED},
    {kWord, 0x9880, CKR_PIN_LOCKED},
};


} // namespace

CCardISO::CCardISO(CReader* reader, std::uint32_t cardType)
    : CCard(reader, GetCardTypeInfo(cardType)), m_class(GetCardTypeInfo(cardType).classByte)
{
    m_cardType = cardType;
}

// The delegated constructor has already set m_class from the card type, so the override has to
// happen in the body, after it.
CCardISO::CCardISO(CReader* reader, std::uint32_t cardType, std::uint8_t classByte)
    : CCardISO(reader, cardType)
{
    m_class = classByte;
}

CCardISO::~CCardISO()
{
    m_driverPath.Clear();
    m_selectedPath.Clear();
}

// Forgets only the path. The next SelectRelative then finds no prefix to skip and sends its full
// path to the card.
bool CCardISO::ClearSelectCache()
{
    m_selectedPath.Clear();
    return true;
}

bool CCardISO::ReleaseCard()
{
    // While the reader keeps the connection the cached paths stay valid for the next user;
    // otherwise they would describe a card session that no longer exists.
    if (!ReaderKeepsConnection()) {
        m_driverPath.Clear();
        m_selectedPath.Clear();
    }
    return true;
}

// ---------------------------------------------------------------- transport

CK_RV CCardISO::Transmit(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                         const std::uint8_t* data, std::uint32_t lc,
                         std::uint8_t* response, std::uint32_t capacity, std::uint32_t* le,
                         std::uint16_t* sw, std::uint32_t timeoutMs)
{
    // The return value tells only whether the exchange worked; the card's own verdict is in *sw,
    // so CKR_OK can come together with an error status. *le is the expected length on entry and
    // the number of bytes copied on return, or 0 if the exchange failed.
    std::uint16_t status = 0;
    // Cleared before the first early return, so that a caller never evaluates an old status word.
    if (sw) *sw = 0;
    if (!data) lc = 0;
    // Lc is one byte: a longer command is refused, never cut.
    if (lc > 255) return CKR_DEVICE_ERROR;

    SecureBytes command;
    // Four header bytes, Lc, the data and one possible trailing Le make lc + 6. Command and answer
    // live in SecureBytes because PINs and key material pass through here.
    if (!platform::SecureResize(command, lc + 6)) return CKR_HOST_MEMORY;
    command[0] = cla;
    command[1] = ins;
    command[2] = p1;
    command[3] = p2;
    command[4] = static_cast<std::uint8_t>(lc);
    if (lc) std::memcpy(command.data() + 5, data, lc);
    std::uint32_t length = lc + 5;
    // Without command data the fifth byte is Le instead of Lc. The cast turns 256 into 0, which is
    // how a short APDU asks for 256 bytes.
    if (lc == 0 && response) {
        command[4] = static_cast<std::uint8_t>(le ? *le : 0);
    } else {
        // Command data together with an expected answer needs an Le after the data, and it is
        // added only under T=1. Its value 0 asks for as much as the card has, so *le then merely
        // limits what is copied below.
        if (ReaderIsT1() && response) command[length++] = 0x00;
        // With neither data nor answer the bare four-byte header is sent, unless m_alwaysSendP3
        // asks for the fifth byte, which is 0 here.
        if (!m_alwaysSendP3 && lc == 0 && !response) length = 4;
    }

    SecureBytes answer;
    if (!platform::SecureResize(answer, 256)) return CKR_HOST_MEMORY;
    std::uint32_t received = 256;
    SetDriverCommand(true);
    CK_RV rv = Exchange(command.data(), length, answer.data(), &received, &status, timeoutMs);
    SetDriverCommand(false);
    if (sw) *sw = status;

    if (response && le) {
        std::uint32_t n = 0;
        if (rv == CKR_OK) {
            // An expected length of 0 means "take everything received". The capacity is applied
            // last in both cases: with *le 256, 100 bytes received and a capacity of 64, 64 bytes
            // are copied.
            n = *le == 0 ? received : std::min(*le, received);
            n = std::min(n, capacity);
            std::memcpy(response, answer.data(), n);
        }
        *le = n;
    }
    return rv;
}

CK_RV CCardISO::GetResponse(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* len)
{
    // *len follows the rules of Transmit's le: 0 on entry asks for up to 256 bytes, and on return
    // it holds the number delivered, never more than capacity.
    if (!buffer || !len) return CKR_DEVICE_ERROR;
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(m_class, kInsGetResponse, 0, 0, nullptr, 0, buffer, capacity, len, &sw,
                        kLongTimeout);
    return Result(rv, sw);
}

// ---------------------------------------------------------------- selection

CK_RV CCardISO::SelectApplication(const std::uint8_t* aid, std::uint32_t n)
{
    if (!UsesAID()) return CKR_DEVICE_ERROR;
    // The AID is remembered, so a later call with no AID selects the same application again;
    // SelectRelative relies on this.
    if (n != 0 && aid) m_aid.Assign(aid, n);

    SecureBytes answer;
    if (!platform::SecureResize(answer, 256)) return CKR_HOST_MEMORY;
    std::uint32_t le = 256;
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(m_class, kInsSelect, 0x04, 0x00, m_aid.Data(), m_aid.Length(),
                        answer.data(), 256, &le, &sw, kShortTimeout);
    if (rv != CKR_OK) return rv;
    std::uint8_t sw1 = Sw1(sw);
    if (sw1 == 0x9F || sw1 == 0x61 || sw1 == 0x6C) {
        // SW2 goes out as Le of the GET RESPONSE, where 0 stands for 256. The bytes fetched are
        // dropped; only the outcome matters here.
        std::uint32_t want = Sw2(sw);
        rv = GetResponse(answer.data(), 256, &want);
    } else {
        rv = TranslateStatus(sw);
    }
    // The card now stands in the application, so the path cached before no longer tells where it
    // is.
    if (rv == CKR_OK) m_selectedPath.Clear();
    return rv;
}

CK_RV CCardISO::SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen)
{
    // A selection outside SelectRelative leaves the card somewhere the cache does
    // not know; SelectRelative sets the cache again after its own selection.
    ClearSelectCache();
    if (!path) n = 0;

    // P1 0x08 selects by path from the MF, and such a path must not name the MF itself, hence 3F00
    // is cut off: 3F00 5015 4401 is sent as 5015 4401. Fewer than three bytes are a single file id
    // or nothing and go out unchanged with P1 0x00.
    std::uint8_t p1 = 0x08;
    const std::uint8_t* data = path;
    std::uint32_t length = n;
    if (n < 3) {
        p1 = 0x00;
    } else if (path[0] == 0x3F && path[1] == 0x00) {
        data += 2;
        length -= 2;
    }

    // Without a buffer or its length room is 0, and Transmit is then called without a response
    // pointer, so no file information is asked for.
    std::uint32_t room = (fci && fciLen) ? *fciLen : 0;
    std::uint32_t le = room;
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(m_class, kInsSelect, p1, 0x00, data, length, room ? fci : nullptr, room,
                        &le, &sw, kShortTimeout);
    if (fciLen) *fciLen = room ? le : 0;
    if (rv != CKR_OK) return rv;
    rv = TranslateStatus(sw);
    if (rv != CKR_OK) return rv;

    std::uint32_t got = room ? le : 0;
    // The file information may be announced instead of delivered, so it is fetched only if no
    // bytes came with the SELECT. An SW2 of 0 leaves want at 0, which makes GetResponse take
    // whatever comes, still limited to room.
    if (got == 0 && room && (Sw1(sw) == 0x9F || Sw1(sw) == 0x61)) {
        std::uint32_t want = std::min<std::uint32_t>(Sw2(sw), room);
        rv = GetResponse(fci, room, &want);
        got = want;
        *fciLen = got;
        if (rv != CKR_OK) return rv;
    }

    // The fields are read at fixed offsets, and 11 bytes are enough to cover them. With the 0x6F
    // wrapper the size is at 4 and the descriptor at 8, the same layout FormatHeader writes;
    // without it both lie two bytes lower. Descriptor 2 marks a file with records, whose length is
    // the last byte received. A record length of 0 sends ReadBinary and UpdateBinary down the
    // byte-wise path.
    if (got >= 11) {
        m_recordLength = 0;
        if (fci[0] == 0x6F) {
            m_selectedFileSize = cryptolib::loadBe16(fci + 4);
            if (fci[8] == 2) m_recordLength = fci[got - 1];
        } else {
            m_selectedFileSize = cryptolib::loadBe16(fci + 2);
            if (fci[6] == 2) m_recordLength = fci[got - 1];
        }
    }
    return CKR_OK;
}

CK_RV CCardISO::SelectRelative(const std::uint8_t* path, std::uint32_t n)
{
    // Sixteen bytes hold eight file ids; longer paths are refused below.
    std::uint8_t full[16];
    std::uint32_t fullLen = 0;
    if (n && !path) return CKR_DEVICE_ERROR;

    if (n == 2 && path[0] == 0x3F && path[1] == 0x00) {
        full[0] = 0x3F;
        full[1] = 0x00;
        fullLen = 2;
    } else if (n == 2) {
        // A lone file id is relative to the current DF, so the DF is put in front to get a path
        // comparable with the cache: DF 3F00 5015 and id 4401 give 3F00 5015 4401. The length
        // limit keeps the two appended bytes inside the array.
        std::uint32_t dfLen = m_currentDF.Length();
        if (dfLen != 0) {
            if (dfLen >= 14) return CKR_DEVICE_ERROR;
            std::memcpy(full, m_currentDF.Data(), dfLen);
            fullLen = dfLen;
        } else {
            // The application is selected again: whatever was cached is gone.
            m_selectedPath.Clear();
            SelectApplication(nullptr, 0);
        }
        full[fullLen++] = path[0];
        full[fullLen++] = path[1];
    } else {
        if (n > sizeof(full)) return CKR_DEVICE_ERROR;
        if (n) std::memcpy(full, path, n);
        fullLen = n;
    }

    // Skip what is selected already, but only when the selected path is a whole
    // prefix of the wanted one and a single file id remains: a longer remainder
    // would be read by the card from the MF, and a partial match says nothing
    // about where the card stands.
    std::uint32_t selLen = m_selectedPath.Length();
    std::uint32_t skip = 0;
    // With 3F00 5015 cached and 3F00 5015 4401 wanted, skip is 4 and only 4401 is sent. With just
    // 3F00 cached, four bytes would remain, so skip falls back to 0 and the whole path goes out.
    // The parity test keeps the cut on a file id boundary.
    if (selLen != 0 && selLen <= fullLen && selLen % 2 == 0 &&
        std::memcmp(full, m_selectedPath.Data(), selLen) == 0) {
        skip = selLen;
    }
    // The wanted file is selected already. Its size and record length still stand from the earlier
    // selection, so nothing needs to be sent.
    if (fullLen - skip == 0 && selLen == fullLen) return CKR_OK;
    if (fullLen - skip > 2) skip = 0;

    std::uint8_t fci[64];
    std::uint32_t fciLen = sizeof(fci);
    CK_RV rv = SelectPath(full + skip, fullLen - skip, fci, &fciLen);
    // The shortened form can fail where the full path works, so the full path gets one try. fciLen
    // must be set again because SelectPath has overwritten it with the length of the first answer.
    if (rv != CKR_OK && skip != 0) {
        fciLen = sizeof(fci);
        rv = SelectPath(full, fullLen, fci, &fciLen);
    }
    if (rv != CKR_OK) {
        m_selectedPath.Clear();
        return rv;
    }
    // SelectPath has emptied the cache, so it is filled only after success, and with the full path
    // rather than the part that was sent, since the next prefix test compares full paths.
    m_selectedPath.Assign(full, fullLen);
    return CKR_OK;
}

// ---------------------------------------------------------------- PINs

void CCardISO::StoreTries(std::uint8_t ref, std::uint16_t sw)
{
    // References 1 to 3 map to entries 0 to 2; others are not tracked. 0x9000 restores the count
    // to 3 and 0x63C2 stores 2, while any other status leaves the count as it was.
    if (ref < 1 || ref > 3) return;
    if (sw == 0x9000) m_pinTries[ref - 1] = 3;
    else if ((sw & 0xFFF0) == 0x63C0) m_pinTries[ref - 1] = static_cast<std::uint8_t>(sw & 0x0F);
}

CK_RV CCardISO::VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n)
{
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(m_class, kInsVerify, 0x00, ref, pin, n, nullptr, 0, nullptr, &sw,
                        kShortTimeout);
    if (rv != CKR_OK) return rv;
    // The raw status word has to be evaluated here: TranslateStatus reduces 63Cx to
    // CKR_PIN_INCORRECT, and the number of tries left is lost.
    StoreTries(ref, sw);
    return TranslateStatus(sw);
}

CK_RV CCardISO::SendJoined(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                           const std::uint8_t* first, std::uint32_t firstLen,
                           const std::uint8_t* second, std::uint32_t secondLen, std::uint16_t* sw,
                           std::uint32_t timeoutMs)
{
    if ((firstLen && !first) || (secondLen && !second)) return CKR_ARGUMENTS_BAD;
    // The sum is formed in 64 bits so that two large lengths cannot wrap round to a small one and
    // pass the check before the copies.
    if (std::uint64_t(firstLen) + secondLen > 255) return CKR_DEVICE_ERROR;
    SecureBytes block;
    if (!platform::SecureResize(block, firstLen + secondLen)) return CKR_HOST_MEMORY;
    if (firstLen) std::memcpy(block.data(), first, firstLen);
    if (secondLen) std::memcpy(block.data() + firstLen, second, secondLen);
    return Transmit(cla, ins, p1, p2, block.data(), firstLen + secondLen, nullptr, 0, nullptr, sw, timeoutMs);
}

CK_RV CCardISO::SendPinPair(std::uint8_t ins, std::uint8_t ref, const std::uint8_t* first, std::uint32_t firstLen,
                            const std::uint8_t* second, std::uint32_t secondLen, std::uint16_t* sw)
{
    // SendJoined makes the same checks, but they have to come first here so that a refused pair
    // does not change the reader's PIN pad format.
    if ((firstLen && !first) || (secondLen && !second)) return CKR_ARGUMENTS_BAD;
    if (std::uint64_t(firstLen) + secondLen > 255) return CKR_DEVICE_ERROR;
    // The two numbers equal the one-based positions of both blocks in the command: five bytes of
    // header and Lc come first, so the first block starts at 6 and, if it is 8 bytes long, the
    // second at 14.
    if (ReaderHasPinPad()) ReaderSetPinPadFormat(6, static_cast<std::uint8_t>(firstLen + 6));
    return SendJoined(m_class, ins, 0x00, ref, first, firstLen, second, secondLen, sw, kShortTimeout);
}

CK_RV CCardISO::SendReversed(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, std::uint8_t* data,
                             std::uint32_t n, bool answerInline, std::uint32_t timeoutMs)
{
    if (n && !data) return CKR_ARGUMENTS_BAD;
    SensitiveScope quiet(this);
    // The card side works in the opposite byte order, so data is turned round in place before
    // sending, and the answer, which lands in the same buffer, is turned back at the end.
    std::reverse(data, data + n);
    std::uint32_t got = answerInline ? n : 0;
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(cla, ins, p1, p2, data, n, answerInline ? data : nullptr, n, answerInline ? &got : nullptr,
                        &sw, timeoutMs);
    if (rv == CKR_OK) {
        const std::uint8_t sw1 = Sw1(sw);
        // The answer was not delivered inline but is waiting, so it is fetched into data, limited
        // to n bytes.
        if (sw1 == 0x9F || sw1 == 0x61) {
            got = Sw2(sw);
            rv = GetResponse(data, n, &got);
        } else {
            rv = TranslateStatus(sw);
        }
    }
    // If no answer bytes arrived, after an error or a command without output, the buffer still
    // holds the reversed input, and reversing all n bytes restores it for the caller. Otherwise
    // only the answer is reversed: with n 128 and 64 bytes received, the first 64.
    const std::uint32_t delivered = got ? std::min(got, n) : n;
    std::reverse(data, data + delivered);
    return rv;
}

CK_RV CCardISO::FileContents(SecureBytes& work, std::uint32_t size, std::uint8_t fill, std::uint8_t*& data,
                             std::uint32_t& dataLen)
{
    // Extends the initial contents to the full file size: 3 bytes of data with size 8 become those
    // 3 followed by 5 fill bytes. On success data points into work, so work must outlive any use
    // of it; on failure data and dataLen keep their values.
    if (size < dataLen) return CKR_DEVICE_MEMORY;
    if (dataLen && !data) return CKR_DEVICE_ERROR;
    if (!platform::SecureResize(work, size)) return CKR_HOST_MEMORY;
    std::fill(work.begin(), work.end(), fill);
    if (dataLen) std::memcpy(work.data(), data, dataLen);
    data = work.data();
    dataLen = size;
    return CKR_OK;
}

CK_RV CCardISO::AnswerChallenge(const std::uint8_t* key, std::uint32_t keyLen, int encrypt, std::uint8_t answer[8])
{
    if (keyLen && !key) return CKR_ARGUMENTS_BAD;
    // The challenge is read into the caller's block and encrypted or decrypted in place. Eight
    // bytes are exactly one DES block, so no padding arises.
    CK_RV rv = GetChallenge(answer, 8);
    if (rv != CKR_OK) return rv;
    return DesEcbCrypt(answer, 8, key, keyLen, encrypt);
}

CK_RV CCardISO::ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen,
                          const std::uint8_t* newPin, std::uint32_t newLen)
{
    std::uint16_t sw = 0;
    CK_RV rv = SendPinPair(kInsChangeReferenceData, ref, oldPin, oldLen, newPin, newLen, &sw);
    if (rv != CKR_OK) return rv;
    // As in VerifyPin, the tries are taken from the raw word before it is translated.
    StoreTries(ref, sw);
    return TranslateStatus(sw);
}

CK_RV CCardISO::UnblockPin(std::uint8_t ref, const std::uint8_t* newPin, std::uint32_t newLen,
                           const std::uint8_t* puk, std::uint32_t pukLen)
{
    std::uint16_t sw = 0;
    // The PUK goes first in the command, the new PIN second, the reverse of the parameter order.
    CK_RV rv = SendPinPair(kInsResetRetryCounter, ref, puk, pukLen, newPin, newLen, &sw);
    rv = Result(rv, sw);
    // Only success touches the counter. A 63Cx answer here is not stored, because the secret
    // presented was the PUK, while m_pinTries counts tries of the PIN.
    if (rv == CKR_OK && ref >= 1 && ref <= 3) m_pinTries[ref - 1] = 3;
    return rv;
}

// ---------------------------------------------------------------- challenges

CK_RV CCardISO::GenerateRandom(std::uint8_t* buffer, std::uint32_t n)
{
    return GetChallenge(buffer, n);
}

CK_RV CCardISO::GetChallenge(std::uint8_t* buffer, std::uint32_t n)
{
    if (n == 0) return CKR_OK;
    if (!buffer) return CKR_ARGUMENTS_BAD;
    std::uint32_t pos = 0;
    while (pos < n) {
        // The card is asked for at most 8 bytes at a time: 20 bytes take rounds of 8, 8 and 4. A
        // shorter answer just leads to another round, and pos cannot pass n because Transmit
        // copies no more than want.
        std::uint32_t want = std::min<std::uint32_t>(n - pos, 8);
        std::uint32_t le = want;
        std::uint16_t sw = 0;
        CK_RV rv = Transmit(m_class, kInsGetChallenge, 0x00, 0x00, nullptr, 0, buffer + pos, want,
                            &le, &sw, kShortTimeout);
        rv = Result(rv, sw);
        if (rv != CKR_OK) return rv;
        // A card that answers success without bytes would keep us here for ever.
        if (le == 0) return CKR_DEVICE_ERROR;
        pos += le;
    }
    return CKR_OK;
}

// ---------------------------------------------------------------- shared command shapes

CK_RV CCardISO::ExternalAuthenticate(std::uint8_t keyNumber, const std::uint8_t* key, std::uint32_t keyLen)
{
    std::uint8_t block[8] = {};
    // The card checks the cryptogram against the challenge it issued last, so no other command may
    // come between this step and the EXTERNAL AUTHENTICATE below.
    CK_RV rv = AnswerChallenge(key, keyLen, 1, block);
    if (rv == CKR_OK) {
        std::uint16_t sw = 0;
        rv = Transmit(m_class, kInsExternalAuthenticate, 0x00, keyNumber, block, sizeof(block), nullptr, 0,
                      nullptr, &sw, kShortTimeout);
        rv = Result(rv, sw);
    }
    // Reached on failure as well, so the cryptogram never stays on the stack.
    platform::SecureFill(block, sizeof(block));
    return rv;
}

CK_RV CCardISO::PadDecipheredMessage(std::uint8_t* data, std::uint32_t n, std::uint32_t got, std::uint8_t filler)
{
    // Rebuilds the PKCS #1 type 2 block 00 02 filler 00 message for callers that expect it
    // although the card has already removed the padding. An answer of n bytes or more counts as
    // complete and is left alone.
    if (got >= n) return CKR_OK;
    // Eleven bytes are the two leading bytes, at least eight fillers and the separator. The filler
    // must not be 0, or a parser would find the separator too early.
    if (!data || n < 11 || got > n - 11) return CKR_DEVICE_ERROR;
    // The message moves first, since the header and filler would overwrite it; the ranges may
    // overlap, hence memmove. With n 128 and got 16 it lands at 112, the filler takes 2 to 110 and
    // the zero stands at 111.
    std::memmove(data + (n - got), data, got);
    data[0] = 0x00;
    data[1] = 0x02;
    std::memset(data + 2, filler, n - 3 - got);
    data[n - got - 1] = 0x00;
    return CKR_OK;
}

CK_RV CCardISO::AppendRecords(const std::uint8_t* data, std::uint32_t len)
{
    if (len && !data) return CKR_ARGUMENTS_BAD;
    // The record length comes from selecting the file; with 0 the loop would never advance.
    if (len && m_recordLength == 0) return CKR_DEVICE_ERROR;
    std::uint32_t pos = 0;
    while (pos < len) {
        // Each command appends one record: 70 bytes with a record length of 32 go out as 32, 32
        // and 6. If one fails, those before it stay on the card.
        const std::uint32_t piece = std::min(len - pos, m_recordLength);
        std::uint16_t sw = 0;
        CK_RV rv = Transmit(m_class, 0xE2, 0x00, 0x00, data + pos, piece, nullptr, 0, nullptr, &sw, kLongTimeout);
        rv = Result(rv, sw);
        if (rv != CKR_OK) return rv;
        pos += piece;
    }
    return CKR_OK;
}

void CCardISO::FillField(std::uint8_t* field, std::uint32_t size, const std::uint8_t* value, std::uint32_t n,
                         std::uint8_t fill)
{
    std::memset(field, fill, size);
    // A longer value is cut to the field and a shorter one leaves fill bytes behind it; with no
    // value the field is fill alone.
    if (value && n) std::memcpy(field, value, std::min(n, size));
}

// ---------------------------------------------------------------- files

CK_RV CCardISO::CreateFile(std::uint32_t, std::uint16_t, std::uint32_t, const std::uint8_t*, std::uint32_t,
                           AccessConditions*, std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CCardISO::CreateFileById(std::uint32_t kind, std::uint16_t fid, std::uint32_t size,
                               const std::uint8_t* dfName, std::uint32_t dfNameLen,
                               AccessConditions* access, std::uint8_t* data, std::uint32_t dataLen,
                               std::uint8_t* header, std::uint32_t headerLen,
                               std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen)
{
    // An empty PIN skips the verification, and the command then runs with whatever rights the card
    // has already granted.
    if (pin && pinLen) {
        CK_RV rv = VerifyPin(ref, pin, pinLen);
        if (rv != CKR_OK) return rv;
    }
    return CreateFile(kind, fid, size, dfName, dfNameLen, access, data, dataLen, header, headerLen);
}

CK_RV CCardISO::DeleteFile(std::uint16_t fid)
{
    std::uint8_t data[2];
    cryptolib::storeBe16(data, fid);
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(m_class, kInsDeleteFile, 0x00, 0x00, data, 2, nullptr, 0, nullptr, &sw,
                        kLongTimeout);
    return Result(rv, sw);
}

CK_RV CCardISO::DeleteFileById(std::uint16_t fid, std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen)
{
    if (pin && pinLen) {
        CK_RV rv = VerifyPin(ref, pin, pinLen);
        if (rv != CKR_OK) return rv;
    }
    return DeleteFile(fid);
}

CK_RV CCardISO::DeleteFileByPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t ref,
                                 const std::uint8_t* pin, std::uint32_t pinLen)
{
    if (n == 0 || !path) return CKR_GENERAL_ERROR;
    if (n == 1) return CKR_DEVICE_ERROR;
    // For 3F00 5015 4401 the parent 3F00 5015 is selected and 4401 deleted in it. With two bytes
    // there is no parent, and the id is used where the card stands. A two-byte parent other than
    // 3F00 is resolved by SelectRelative against the current DF.
    if (n > 2) {
        CK_RV rv = SelectRelative(path, n - 2);
        if (rv != CKR_OK) return rv;
    }
    std::uint16_t fid = cryptolib::loadBe16(path + n - 2);
    // The PIN is presented after the selection, since a PIN reference can be local to a directory.
    return DeleteFileById(fid, ref, pin, pinLen);
}

CK_RV CCardISO::LockFile(std::uint16_t) { return CKR_FUNCTION_FAILED; }

CK_RV CCardISO::LockFileByPath(const std::uint8_t* path, std::uint32_t n)
{
    if (n < 2 || !path) return CKR_DEVICE_ERROR;
    // The parent is selected in the same way as in DeleteFileByPath, and the last two bytes name
    // the file.
    if (n > 2) {
        CK_RV rv = SelectRelative(path, n - 2);
        if (rv != CKR_OK) return rv;
    }
    return LockFile(cryptolib::loadBe16(path + n - 2));
}

CK_RV CCardISO::ComputeRSA(std::uint8_t*, std::uint32_t, std::uint32_t) { return CKR_FUNCTION_FAILED; }

CK_RV CCardISO::ComputeRSAByPath(std::uint8_t* data, std::uint32_t n, const std::uint8_t* keyPath,
                                 std::uint32_t keyPathLen, std::uint32_t keyRef,
                                 std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen)
{
    CK_RV rv = SelectRelative(keyPath, keyPathLen);
    if (rv != CKR_OK) return rv;
    if (pin && pinLen) {
        rv = VerifyPin(ref, pin, pinLen);
        if (rv != CKR_OK) return rv;
    }
    // A key reference counts only if bit 0x8000 is set, and it is passed on with that bit: 0x8003
    // stays 0x8003, while 0x0003 becomes 0.
    return ComputeRSA(data, n, (keyRef & 0x8000) ? keyRef : 0);
}

// ---------------------------------------------------------------- transparent files

CK_RV CCardISO::ReadB(std::uint32_t offset, std::uint8_t* buffer, std::uint32_t* len)
{
    if (!len) return CKR_DEVICE_ERROR;
    std::uint32_t total = *len;
    if (total == 0) return CKR_OK;
    if (!buffer || m_readChunk == 0) return CKR_DEVICE_ERROR;
    // Checks the last byte to be read without forming a sum that could wrap: from 0x7FF0, 16 bytes
    // end exactly at 0x7FFF and pass, 17 are refused. The check for 0 above keeps total - 1 from
    // underflowing.
    if (offset > kMaxOffset || total - 1 > kMaxOffset - offset) return CKR_DEVICE_ERROR;

    std::uint32_t pos = 0;
    while (pos < total) {
        std::uint32_t chunk = std::min<std::uint32_t>(total - pos, m_readChunk);
        std::uint32_t at = offset + pos;
        std::uint32_t le = chunk;
        std::uint16_t sw = 0;
        // P1 and P2 carry the high and low byte of the offset: 0x0123 is sent as 01 23.
        CK_RV rv = Transmit(m_class, kInsReadBinary, static_cast<std::uint8_t>(at >> 8),
                            static_cast<std::uint8_t>(at), nullptr, 0, buffer + pos, chunk, &le, &sw,
                            kLongTimeout);
        rv = Result(rv, sw);
        if (rv != CKR_OK) return rv;
        pos += le;
        // *len is not lowered, so a caller sees the full length it asked for. An answer of no
        // bytes ends here too, so the loop cannot stall.
        if (le < chunk) {
            // The file ended early: the rest of the range reads as zeros rather
            // than as whatever the caller's buffer held.
            std::memset(buffer + pos, 0, total - pos);
            return CKR_OK;
        }
    }
    return CKR_OK;
}

CK_RV CCardISO::WriteB(std::uint32_t offset, const std::uint8_t* data, std::uint32_t len)
{
    // This is a single command: splitting is left to UpdateBinary, and Transmit refuses more than
    // 255 bytes.
    if (offset > kMaxOffset || (len && len - 1 > kMaxOffset - offset)) return CKR_DEVICE_ERROR;
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(m_class, kInsUpdateBinary, static_cast<std::uint8_t>(offset >> 8),
                        static_cast<std::uint8_t>(offset), data, len, nullptr, 0, nullptr, &sw,
                        kLongTimeout);
    return Result(rv, sw);
}

CK_RV CCardISO::ReadObjects(std::uint32_t offset, std::uint8_t* buffer, std::uint32_t* len, std::uint32_t count)
{
    if (!len) return CKR_DEVICE_ERROR;
    if (count == 0) count = 1;
    std::uint32_t want = *len;
    if (want && !buffer) return CKR_DEVICE_ERROR;
    std::uint32_t read = 0;
    while (read < want) {
        if (m_readChunk == 0) return CKR_DEVICE_ERROR;
        std::uint32_t chunk = std::min<std::uint32_t>(want - read, m_readChunk);
        std::uint32_t got = chunk;
        CK_RV rv = ReadB(offset, buffer + read, &got);
        if (rv != CKR_OK) return rv;
        // Advancing by chunk rather than by the bytes the card delivered is correct because ReadB
        // fills a short answer with zeros up to the requested length.
        offset += chunk;
        read += chunk;

        // Measure the complete objects read so far; stop once the wanted ones are
        // complete or an empty object (the end of the data) is met.
        std::uint32_t total = 0;
        // The scan starts again from the first byte after every chunk, so an object cut by a chunk
        // boundary is measured afresh once more of it has arrived.
        std::uint32_t objects = 0;
        bool end = false;
        while (objects < count && total < read) {
            std::uint32_t size = GetTlvSize(buffer + total, read - total);
            if (size == 0) {
                // Either an empty object, or a header cut by the chunk boundary.
                std::uint32_t avail = read - total;
                // A length byte of 0x81 is followed by one more length byte and 0x82 by two, so
                // with the tag the header takes 3 or 4 bytes. If fewer are there, the size is
                // merely unknown yet and another chunk is read.
                bool headerCut = avail < 2 || (buffer[total + 1] == 0x81 && avail < 3) ||
                                 (buffer[total + 1] == 0x82 && avail < 4);
                if (!headerCut) end = true;
                break;
            }
            if (size > read - total) {
                // Incomplete: read no further than its end.
                if (size - (read - total) < want - read) want = total + size;
                break;
            }
            total += size;
            ++objects;
        }
        // The length is cut to the measured objects, so bytes of a following object that came with
        // the last chunk are not reported.
        if (end || objects == count) {
            *len = total;
            return CKR_OK;
        }
    }
    *len = want;
    return CKR_OK;
}

CK_RV CCardISO::SkipObjects(std::uint32_t count, std::uint32_t end, std::uint8_t* buffer, std::uint32_t room,
                            std::uint32_t* position)
{
    std::uint32_t pos = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (pos >= end) break;
        // The caller's buffer serves as scratch space: each object is read into it only to be
        // measured, and the next one overwrites it.
        std::uint32_t l = std::min(room, end - pos);
        CK_RV rv = ReadObjects(pos, buffer, &l, 1);
        if (rv != CKR_OK) return rv;
        std::uint32_t size = GetTlvSize(buffer, l);
        // An object without size marks the end of the data, so the position goes to the end and
        // the caller finds nothing left to read.
        if (size == 0) {
            pos = end;
            break;
        }
        pos += size;
    }
    *position = std::min(pos, end);
    return CKR_OK;
}

CK_RV CCardISO::ReadBinary(std::uint32_t offset, std::uint8_t* buffer, std::uint32_t* len, std::uint32_t flags)
{
    if (!len) return CKR_DEVICE_ERROR;
    // Record files are read from their first record; ReadRecord ignores the offset.
    if (m_recordLength != 0) return ReadRecord(offset, buffer, len);

    const std::uint32_t room = *len;
    const std::uint32_t size = GetFileSize();
    std::uint32_t count = flags & 0xFF;

    if ((offset & 0x8000) == 0) {
        // The end is limited by the file size, and the sum is formed in 64 bits so it cannot wrap:
        // offset 100 with room for 256 in a file of 200 bytes gives end 200 and a length of 100.
        std::uint32_t end = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t(offset) + room, size));
        if (offset >= end) {
            *len = 0;
            return CKR_OK;
        }
        *len = end - offset;
        if (count != 0) return ReadObjects(offset, buffer, len, count);
        return ReadB(offset, buffer, len);
    }

    // Offset bit 0x8000: skip that many TLV objects from the start of the file,
    // then read `count` objects (at least one).
    std::uint32_t position = 0;
    // The low 15 bits are the number of objects to skip, so 0x8002 starts at the third object.
    CK_RV rv = SkipObjects(offset & 0x7FFF, size, buffer, room, &position);
    if (rv != CKR_OK) return rv;
    if (count == 0) count = 1;
    *len = std::min(room, size - position);
    if (*len == 0) return CKR_OK;
    return ReadObjects(position, buffer, len, count);
}

CK_RV CCardISO::UpdateBinary(std::uint32_t offset, const std::uint8_t* data, std::uint32_t len)
{
    // As when reading, a record length other than 0 means record access, and WriteRecord ignores
    // the offset.
    if (m_recordLength != 0) return WriteRecord(offset, data, len);
    if (len && !data) return CKR_ARGUMENTS_BAD;
    if (len && m_writeChunk == 0) return CKR_DEVICE_ERROR;
    std::uint32_t pos = 0;
    while (pos < len) {
        std::uint32_t piece = std::min<std::uint32_t>(len - pos, m_writeChunk);
        // WriteB checks the offset range for each piece separately. An error ends the loop, and
        // pieces written before it stay in the file.
        CK_RV rv = WriteB(offset + pos, data + pos, piece);
        if (rv != CKR_OK) return rv;
        pos += piece;
    }
    return CKR_OK;
}

// ---------------------------------------------------------------- record files

CK_RV CCardISO::ReadRecord(std::uint32_t, std::uint8_t* buffer, std::uint32_t* len)
{
    if (!len) return CKR_DEVICE_ERROR;
    // "Next record" moves the card's record pointer: the next use of this file
    // must select it afresh so that it starts from the first record again.
    ClearSelectCache();
    const std::uint32_t room = *len;
    if (room && !buffer) return CKR_DEVICE_ERROR;
    std::uint32_t read = 0;
    bool corrected = false;
    while (read < room) {
        CK_RV rv = CKR_OK;
        if (m_recordLength == 0) {
            rv = CKR_DEVICE_ERROR;
        } else {
            std::uint32_t le = m_recordLength;
            // Le asks for a whole record, while the capacity keeps the last one within the
            // remaining room of the buffer.
            std::uint32_t capacity = std::min(m_recordLength, room - read);
            std::uint16_t sw = 0;
            rv = Transmit(m_class, kInsReadRecord, 0x00, 0x02, nullptr, 0, buffer + read, capacity,
                          &le, &sw, kLongTimeout);
            if (rv == CKR_OK && Sw1(sw) == 0x6C) {
                // The card names the record's length; a second correction in a row
                // or a length of 0 would never make progress.
                if (Sw2(sw) != 0 && !corrected) {
                    // The length named by the card replaces the selected one for the records that
                    // follow as well, and the same read is sent again.
                    m_recordLength = Sw2(sw);
                    corrected = true;
                    continue;
                }
                rv = CKR_DEVICE_ERROR;
            } else {
                rv = Result(rv, sw);
                if (rv == CKR_OK && le == 0) rv = CKR_DEVICE_ERROR;
            }
            if (rv == CKR_OK) {
                // A record was read, so a later one may correct the length again.
                corrected = false;
                read += le;
                continue;
            }
        }
        // The number of records is not known beforehand, so reading goes on until the card refuses
        // one. After at least one record that counts as the normal end; an error on the very first
        // is returned.
        if (read > 0) {
            *len = read;
            return CKR_OK;
        }
        return rv;
    }
    *len = read;
    return CKR_OK;
}

CK_RV CCardISO::WriteRecord(std::uint32_t, const std::uint8_t* data, std::uint32_t len)
{
    if (len && !data) return CKR_ARGUMENTS_BAD;
    if (len && m_recordLength == 0) return CKR_DEVICE_ERROR;
    ClearSelectCache(); // the record pointer moves, as in ReadRecord
    std::uint32_t pos = 0;
    while (pos < len) {
        // One command updates one record, starting from the first after a fresh selection. The
        // last piece may be shorter than a record and is sent without padding.
        std::uint32_t piece = std::min(len - pos, m_recordLength);
        std::uint16_t sw = 0;
        CK_RV rv = Transmit(m_class, kInsUpdateRecord, 0x00, 0x02, data + pos, piece, nullptr, 0,
                            nullptr, &sw, kLongTimeout);
        rv = Result(rv, sw);
        if (rv != CKR_OK) return rv;
        pos += piece;
    }
    return CKR_OK;
}

// ---------------------------------------------------------------- formats

CK_RV CCardISO::FormatHeader(std::uint32_t kind, std::uint16_t fid, std::uint32_t size,
                             const std::uint8_t* dfName, std::uint32_t dfNameLen,
                             const AccessConditions* access,
                             std::uint8_t* header, std::uint32_t* headerLen)
{
    // The largest header takes 44 bytes, 28 and a name of 16, so 64 leave room to spare.
    if (!header || !headerLen || *headerLen < 64) {
        TraceLog("CCardISO::FormatHeader() Header require 64 bytes\n");
        return CKR_DEVICE_ERROR;
    }
    if (kind < 1 || kind > 4 || !access) return CKR_DEVICE_ERROR;
    // The size field has two bytes: a larger file cannot be described.
    if (size > 0xFFFF) return CKR_DEVICE_ERROR;
    const AccessConditions& a = *access;

    // Indexed by kind; entry 0 is only a placeholder, since kinds below 1 are refused above.
    static const std::uint8_t kDescriptor[5] = {0, 0x01, 0x38, 0x09, 0x08};
    // The six slots have a fixed order in the header, but which access conditions fill them
    // depends on the kind of file.
    std::uint32_t rules[6];
    if (kind == 4) {
        std::uint32_t r[6] = {a[2], 6, 6, a[4], a[6], a[7]};
        std::copy(r, r + 6, rules);
    } else if (kind == 2) {
        std::uint32_t r[6] = {a[0], 6, a[4], a[3], a[6], a[7]};
        std::copy(r, r + 6, rules);
    } else {
        std::uint32_t r[6] = {a[0], 6, a[1], a[4], a[6], a[7]};
        std::copy(r, r + 6, rules);
    }

    std::uint8_t* h = header;
    // Tag, length and value follow one another at fixed positions: size, descriptor, file id, the
    // 0x85 field and the six access bytes, 26 bytes with the outer tag and length. Numbers are
    // stored high byte first, so size 0x0200 becomes 02 00.
    h[2] = 0x81; h[3] = 0x02; h[4] = static_cast<std::uint8_t>(size >> 8); h[5] = static_cast<std::uint8_t>(size);
    h[6] = 0x82; h[7] = 0x01; h[8] = kDescriptor[kind];
    h[9] = 0x83; h[10] = 0x02; h[11] = static_cast<std::uint8_t>(fid >> 8); h[12] = static_cast<std::uint8_t>(fid);
    h[13] = 0x85; h[14] = 0x03; h[15] = kind == 2 ? 0x03 : 0x01; h[16] = 0x00; h[17] = 0x00;
    h[18] = 0x86; h[19] = 0x06;
    for (int i = 0; i < 6; ++i) h[20 + i] = TranslateAccess(rules[i]);
    std::uint32_t total = 26;
    if (kind == 2) {
        // Kind 2 alone carries a name, cut to 16 bytes. Without one the field is still written,
        // with length 0.
        std::uint32_t nameLen = dfName ? std::min<std::uint32_t>(dfNameLen, 16) : 0;
        h[26] = 0x84;
        h[27] = static_cast<std::uint8_t>(nameLen);
        if (nameLen) std::memcpy(h + 28, dfName, nameLen);
        total = 28 + nameLen;
    }
    h[0] = 0x6F;
    // Written last because the name changes the total: 26 bytes give 24, the longest header 42.
    // Both are below 0x80, so one length byte is enough.
    h[1] = static_cast<std::uint8_t>(total - 2);
    *headerLen = total;
    return CKR_OK;
}

std::uint8_t CCardISO::TranslateAccess(std::uint32_t accessType)
{
    switch (accessType) {
    case AccessConditions::Never: return 0xF0;
    case AccessConditions::ExternalAuth: return 0x40;
    case AccessConditions::FirstPin: return 0x10;
    case AccessConditions::SecondPin: return 0x20;
    case AccessConditions::Always: return 0x00;
    default: return 0x00;
    }
}

CK_RV CCardISO::TranslateStatus(std::uint16_t sw)
{
    // The card's own rules are tried first and can therefore override the ISO table. Bits of
    // rule.sw outside its mask must be 0, or the rule can never match. A word found in neither
    // table becomes CKR_DEVICE_ERROR.
    for (const StatusRule& rule : m_statusRules)
        if ((sw & rule.mask) == rule.sw) return rule.result;
    for (const StatusRule& rule : kIsoStatusRules)
        if ((sw & rule.mask) == rule.sw) return rule.result;
    return CKR_DEVICE_ERROR;
}

CK_RV CCardISO::FormatKey(const CardKeySpec* key, std::uint8_t* buffer, std::uint32_t* length)
{
    if (!key || !buffer || !length) return CKR_DEVICE_ERROR;
    SecureBytes work;
    // The key is encoded in two steps: the RSA structure into work, then the PrivateKeyInfo around
    // it into buffer. The inner encoding is smaller than the outer one, so the caller's capacity
    // is enough for work.
    if (!platform::SecureResize(work, *length)) {
        TraceLog("CCardISO::FormatKey() Out of memory\n");
        return CKR_HOST_MEMORY;
    }
    if (key->keyClass != 0) {
        TraceLog("CCardISO::FormatKey() Unsupported key type\n");
        return CKR_DEVICE_ERROR;
    }

    // A component given as empty, or longer than its room in the record, cannot
    // be encoded: the codec reports it like a missing mandatory item.
    auto component = [](const auto& c, bool* ok) {
        // ok is only ever cleared, so one bad component is remembered whatever follows. The slot
        // points at the component's bytes, so key must stay valid until the encoding is done.
        if (c.length == 0 || c.length > c.kRoom) *ok = false;
        return DerSlot{c.bytes, c.length};
    };
    bool ok = true;
    DerRsaPrivateKey rsa{};
    rsa.version = derValueSlot(0);
    rsa.modulus = component(key->modulus, &ok);
    rsa.publicExponent = component(key->publicExponent, &ok);
    // The private exponent is left out of the card format; it is written as 0.
    rsa.privateExponent = DerSlot{reinterpret_cast<const std::uint8_t*>("0"), 0};
    rsa.prime1 = component(key->prime1, &ok);
    rsa.prime2 = component(key->prime2, &ok);
    rsa.exponent1 = component(key->exponent1, &ok);
    rsa.exponent2 = component(key->exponent2, &ok);
    rsa.coefficient = component(key->coefficient, &ok);
    // A bad component skips the encoder and yields a negative rc, so both kinds of failure leave
    // through the same branch below.
    int rc = ok ? derEncodeStruct(work.data(), work.size(), &rsa, sizeof(rsa), DER_T_RSA_PRIVATE_KEY)
                : DER_ERR_LENGTH;
    // Wiped before rc is tested, so the early return cannot leave the structure behind.
    platform::SecureFill(&rsa, sizeof(rsa));
    if (rc < 0) {
        TraceLog("CCardISO::FormatKey() derEncodeStruct failed, rc = %d\n", rc);
        return CKR_DEVICE_ERROR;
    }

    static const std::uint8_t kPresent = 0;
    DerPrivateKeyInfo info{};
    info.version = derValueSlot(0);
    info.algorithm.algorithm = DerSlot{nullptr, static_cast<std::uint32_t>(OID_rsaEncryption)};
    // The rsaEncryption identifier takes NULL parameters; they are given as a valid pointer with
    // length 0.
    info.algorithm.parameters = DerSlot{&kPresent, 0};
    // The slot refers to the encoding inside work, which therefore has to live until the second
    // derEncodeStruct has copied it into buffer.
    info.privateKey = DerSlot{work.data(), static_cast<std::uint32_t>(rc)};
    rc = derEncodeStruct(buffer, *length, &info, sizeof(info), DER_T_PRIVATE_KEY_INFO);
    if (rc < 0) {
        TraceLog("CCardISO::FormatKey() derEncodeStruct failed, rc = %d\n", rc);
        return CKR_DEVICE_ERROR;
    }
    *length = static_cast<std::uint32_t>(rc);
    return CKR_OK;
}
