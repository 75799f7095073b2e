/*
 * Drives SDS cards, on which PINs and their unblocking codes are kept in files and a key is chosen
 * by selecting its file. Each selection leaves two pieces of state behind: the id last named,
 * which the PIN functions take as the PIN file, and whether it was the directory file, which makes
 * reading go by record instead of by offset. A caller therefore selects the PIN file before
 * changing or unblocking a PIN, and the file to be read before reading. Clearing the selection
 * cache forgets the id, after which PIN changes and unblocking are refused.
 */
#include "server/cards/CardSDS.h"

#include <algorithm>

#include "CryptoLib/loadstor.h"
#include "platform/SecureMemory.h"
#include "server/readers/Reader.h"

namespace {

constexpr std::uint8_t kInsVerify = 0x20;
constexpr std::uint8_t kInsSelect = 0xA4;
constexpr std::uint8_t kInsReadBinary = 0xB0;
constexpr std::uint8_t kInsReadRecord = 0xB2;
constexpr std::uint8_t kInsWriteBinary = 0xD0;
constexpr std::uint8_t kClassSign = 0xB0;
constexpr std::uint8_t kInsSign = 0xF6;
constexpr std::uint32_t kRsaTimeout = 3000;
constexpr std::uint16_t kEfDir = 0x2F00;
// The unblocking code of a PIN lives in the file whose id is the PIN file's plus this.
constexpr std::uint16_t kUnblockFileDistance = 0x10;


} // namespace

CCardSDS::CCardSDS(CReader* reader) : CCardISO(reader, CardTypeSDS)
{
    // Selections here read no size from the card, so the size starts at the largest 16-bit value.
    m_selectedFileSize = 0xFFFF;
}

bool CCardSDS::ClearSelectCache()
{
    // Any command that may have moved the card's current file leaves the driver
    // without a PIN file it can name.
    m_lastFid = 0;
    return CCardISO::ClearSelectCache();
}

CK_RV CCardSDS::SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen)
{
    if (!path || n < 2) return CKR_DEVICE_ERROR;
    const std::uint8_t* fid = path + n - 2;
    const std::uint16_t id = cryptolib::loadBe16(fid);
    // Decides how ReadB addresses the file from now on.
    m_efDir = id == kEfDir;
    std::uint32_t room = (fci && fciLen) ? *fciLen : 0;
    std::uint32_t le = room;
    std::uint16_t sw = 0;
    // Only the last two bytes go to the card whatever the path's length; a four-byte path changes
    // just the first parameter, from 02 to 00.
    CK_RV rv = Transmit(m_class, kInsSelect, n == 4 ? 0x00 : 0x02, 0x00, fid, 2, room ? fci : nullptr, room, &le,
                        &sw, kShortTimeout);
    if (fciLen) *fciLen = room ? le : 0;
    m_lastFid = id;
    return Result(rv, sw);
}

CK_RV CCardSDS::SelectId(std::uint16_t fid)
{
    std::uint8_t path[2];
    cryptolib::storeBe16(path, fid);
    return SelectPath(path, 2, nullptr, nullptr);
}

CK_RV CCardSDS::SelectRelative(const std::uint8_t* path, std::uint32_t n)
{
    // A lone file id is looked up from the application, so that is selected first; a longer path
    // goes straight to SelectPath.
    if (n == 2) {
        CK_RV rv = SelectApplication(nullptr, 0);
        if (rv != CKR_OK) return rv;
    }
    CK_RV rv = SelectPath(path, n, nullptr, nullptr);
    if (rv != CKR_OK) return rv;
    m_lastFid = cryptolib::loadBe16(path + n - 2);
    return CKR_OK;
}

CK_RV CCardSDS::VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n)
{
    std::uint16_t sw = 0;
    // The top bit is set in the reference: PIN 1 is sent as 81.
    CK_RV rv = Transmit(m_class, kInsVerify, 0x00, static_cast<std::uint8_t>(ref | 0x80), pin, n, nullptr, 0,
                        nullptr, &sw, kLongTimeout);
    // Without a completed exchange the status says nothing about the tries, so the counts stay as
    // they are.
    if (rv != CKR_OK) return rv;
    if (ref >= 1 && ref <= 3) {
        // The low digit is the number of tries left: 63C2 stores 2. A blocked PIN (6983) stores 0
        // and success restores 3; other statuses change nothing.
        if ((sw & 0xFFF0) == 0x63C0) m_pinTries[ref - 1] = sw & 0x0F;
        else if (sw == 0x6983) m_pinTries[ref - 1] = 0;
        else if (sw == 0x9000) m_pinTries[ref - 1] = 3;
    }
    return TranslateStatus(sw);
}

CK_RV CCardSDS::ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen,
                          const std::uint8_t* newPin, std::uint32_t newLen)
{
    // Also protects the loop below, which reads the new PIN from its end to drop FF filling.
    if (newLen && !newPin) return CKR_ARGUMENTS_BAD;
    // The new PIN is written into the PIN file: the one the caller selected,
    // selected again here so that no other file can be current at the write.
    const std::uint16_t pinFile = m_lastFid;
    // 0 means that no file id is known; without one there is nothing to write to.
    if (pinFile == 0) return CKR_DEVICE_ERROR;
    // The old PIN has to be accepted before the file is written; a refusal ends the change with
    // the file untouched.
    CK_RV rv = VerifyPin(ref, oldPin, oldLen);
    if (rv != CKR_OK) return rv;
    rv = SelectId(pinFile);
    if (rv != CKR_OK) return rv;
    while (newLen && newPin[newLen - 1] == 0xFF) --newLen;
    std::uint16_t sw = 0;
    rv = Transmit(m_class, kInsWriteBinary, 0x00, 0x00, newPin, newLen, nullptr, 0, nullptr, &sw, kLongTimeout);
    return Result(rv, sw);
}

CK_RV CCardSDS::UnblockPin(std::uint8_t ref, const std::uint8_t* newPin, std::uint32_t newLen,
                           const std::uint8_t* puk, std::uint32_t pukLen)
{
    if (ReaderHasPinPad()) {
        m_reader->SetPinPadMode(0);
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // Kept in a local, because selecting the unblocking file overwrites m_lastFid.
    const std::uint16_t pinFile = m_lastFid;
    if (pinFile == 0) return CKR_DEVICE_ERROR;
    // A PIN file 5001 has its unblocking code in 5011.
    CK_RV rv = SelectId(static_cast<std::uint16_t>(pinFile + kUnblockFileDistance));
    if (rv != CKR_OK) return rv;
    std::uint16_t sw = 0;
    rv = Transmit(m_class, kInsVerify, 0x00, 0x00, puk, pukLen, nullptr, 0, nullptr, &sw, kLongTimeout);
    rv = Result(rv, sw);
    if (rv != CKR_OK) return rv;
    // Also makes m_lastFid name the PIN file again, so that a later change does not take the
    // code's file for it.
    rv = SelectId(pinFile);
    if (rv != CKR_OK) return rv;
    return VerifyPin(ref, newPin, newLen);
}

CK_RV CCardSDS::ComputeRSAByPath(std::uint8_t* data, std::uint32_t n, const std::uint8_t* keyPath,
                                 std::uint32_t keyPathLen, std::uint32_t, std::uint8_t ref,
                                 const std::uint8_t* pin, std::uint32_t pinLen)
{
    // The order is application, PIN, key file, signature: the key file must be the last selection,
    // since the signing command names no key. A null PIN skips the verification.
    CK_RV rv = SelectApplication(nullptr, 0);
    if (rv != CKR_OK) return rv;
    if (pin) {
        rv = VerifyPin(ref, pin, pinLen);
        if (rv != CKR_OK) return rv;
    }
    rv = SelectPath(keyPath, keyPathLen, nullptr, nullptr);
    if (rv != CKR_OK) return rv;
    return ComputeRSA(data, n, 0);
}

CK_RV CCardSDS::ComputeRSA(std::uint8_t* data, std::uint32_t n, std::uint32_t)
{
    if (n && !data) return CKR_ARGUMENTS_BAD;
    SensitiveScope quiet(this);
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(kClassSign, kInsSign, 0x00, 0x00, data, n, nullptr, 0, nullptr, &sw, kRsaTimeout);
    if (rv != CKR_OK) return rv;
    const std::uint8_t sw1 = Sw1(sw);
    if (sw1 == 0x90 || sw1 == 0x9F || sw1 == 0x61) {
        std::uint32_t sw2 = sw & 0xFF;
        // The low status byte is used as the result's length when it is plausible. With n = 128,
        // 6180 asks for 128 bytes; 9000 gives no length and 61FF exceeds the buffer, so both fall
        // back to n.
        std::uint32_t want = (sw2 != 0 && sw2 <= n) ? sw2 : n;
        return GetResponse(data, n, &want);
    }
    return TranslateStatus(sw);
}

CK_RV CCardSDS::ReadB(std::uint32_t offset, std::uint8_t* buffer, std::uint32_t* len)
{
    if (!len) return CKR_DEVICE_ERROR;
    const std::uint32_t room = *len;
    if (room && !buffer) return CKR_DEVICE_ERROR;
    const bool records = m_efDir;
    std::uint32_t record = 1;
    std::uint32_t total = 0;
    while (total < room) {
        // A record number must fit one byte and an offset 15 bits, as READ BINARY gives the top
        // bit of its first parameter another meaning. Reaching the limit ends the read with what
        // was collected.
        if (records ? record > 0xFF : offset > 0x7FFF) break;
        std::uint32_t got = 0;
        std::uint16_t sw = 0;
        // An offset of 0x0123 is split into the parameters 01 and 23; a record is addressed by its
        // number, from 1 up.
        CK_RV rv = records
            ? Transmit(m_class, kInsReadRecord, static_cast<std::uint8_t>(record), 0x04, nullptr, 0,
                       buffer + total, room - total, &got, &sw, kLongTimeout)
            : Transmit(m_class, kInsReadBinary, static_cast<std::uint8_t>(offset >> 8),
                       static_cast<std::uint8_t>(offset), nullptr, 0, buffer + total, room - total, &got, &sw,
                       kLongTimeout);
        if (rv == CKR_OK && Sw1(sw) == 0x61) {
            std::uint32_t want = sw & 0xFF;
            rv = GetResponse(buffer + total, room - total, &want);
            if (rv != CKR_OK) return rv;
            // `got` becomes the number of bytes actually fetched, which moves the positions below.
            got = want;
        } else {
            rv = Result(rv, sw);
            if (rv != CKR_OK) {
                // The card refused the next piece: the end of the data.  A binary
                // read refused with data in the answer is a real failure.
                if (!records && got != 0) return rv;
                break;
            }
            // An accepted answer that carries its data (a T=1 card) counts them;
            // one without data ends the read.
        }
        // Without this an accepted but empty answer would repeat the same binary read endlessly.
        if (got == 0) break;
        // Offset and record number both advance, but only the one that fits the read mode is used.
        total += got;
        offset += got;
        ++record;
    }
    *len = total;
    return CKR_OK;
}
