/*
 * Drives Philips DX cards through the ISO base class, replacing the steps in which these cards
 * differ. A selection sends one file id and then fetches the file header, from which the file size
 * and the PIN's remaining tries are taken. PIN commands only mark that count as old, and the next
 * query selects a file again before answering. Batch verification involves two cards: the
 * identities are compared, the batch card derives a key from the target's identity, and the target
 * is unlocked with it. Each step there depends on the one before, so the first failure ends the
 * sequence.
 */
#include "server/cards/CardPhilips.h"

#include <algorithm>
#include <cstring>

#include "common/Trace.h"
#include "platform/SecureMemory.h"

namespace {

constexpr std::uint8_t kClassVerify = 0x00;
constexpr std::uint8_t kInsVerify = 0x20;
constexpr std::uint8_t kInsUnblock = 0x22;
constexpr std::uint8_t kInsRsa = 0xF6;
constexpr std::uint8_t kInsDeriveKey = 0xF4;
constexpr std::uint8_t kInsUnlock = 0x52;
constexpr std::uint32_t kPinBlockSize = 8;
constexpr std::uint32_t kRsaTimeout = 3000;
constexpr std::uint32_t kBatchTimeout = 2000;
// The file header that GET RESPONSE gives after a selection.
constexpr std::uint32_t kHeaderSize = 18;
// A two-byte field, high byte first: 01 at offset 6 and 00 at offset 7 make a size of 256.
constexpr std::uint32_t kHeaderSizeField = 6;
constexpr std::uint32_t kHeaderTries = 16;
// The batch-card files: the target's identity file, the batch card's copy of it
// and the batch card's key file.
constexpr std::uint16_t kTargetIdentity = 0x0007;
constexpr std::uint16_t kBatchIdentity = 0xBF21;
constexpr std::uint16_t kBatchKeyFile = 0xBF20;
constexpr std::uint32_t kIdentityCompared = 8;


// Gives every failed step the same return code, so only the trace tells which one it was. The text
// goes through "%s" so that a percent sign in it would not be read as a format.
CK_RV BatchFailure(const char* text)
{
    TraceLog("%s", text);
    return CKR_DEVICE_ERROR;
}

} // namespace

CCardPhilips::CCardPhilips(CReader* reader, std::uint32_t cardType, const std::uint8_t* atr, std::uint32_t atrLen)
    : CCardISO(reader, cardType)
{
    // Index 9 exists only from ten bytes on; a null or shorter ATR gives version 0.
    m_osVersion[0] = (atr && atrLen > 9) ? atr[9] : 0;
    m_osVersion[1] = 0;
    m_usesAid = 0;
}

std::uint8_t CCardPhilips::GetPinTries(std::uint8_t)
{
    // Asking the card is put off until somebody wants the count, so several queries after one PIN
    // command cost a single selection.
    if (m_triesStale) {
        (void)SelectFileId(0x3F00);
        m_triesStale = false;
    }
    return m_pinTries[0];
}

CK_RV CCardPhilips::VerifyPin(std::uint8_t, const std::uint8_t* pin, std::uint32_t n)
{
    // Set before the command goes out, because a refused PIN changes the card's counter just as an
    // accepted one may.
    m_triesStale = true;
    // The command always carries 8 bytes for reference 1: a shorter PIN is
    // filled with FF in a block of its own.
    std::uint8_t block[kPinBlockSize];
    // The PIN 1234 in ASCII becomes 31 32 33 34 FF FF FF FF.
    FillField(block, sizeof(block), pin, n, 0xFF);
    std::uint8_t answer[64];
    std::uint32_t le = sizeof(answer);
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(kClassVerify, kInsVerify, 0x00, 0x01, block, sizeof(block), answer, sizeof(answer), &le,
                        &sw, kShortTimeout);
    // Wiped before the status is evaluated, so that success and failure both pass through here.
    platform::SecureFill(block, sizeof(block));
    return Result(rv, sw);
}

CK_RV CCardPhilips::ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen,
                              const std::uint8_t* newPin, std::uint32_t newLen)
{
    m_triesStale = true;
    // The base class does the exchange; this override exists to mark the count as old.
    return CCardISO::ChangePin(ref, oldPin, oldLen, newPin, newLen);
}

CK_RV CCardPhilips::UnblockPin(std::uint8_t ref, const std::uint8_t* newPin, std::uint32_t newLen,
                               const std::uint8_t* puk, std::uint32_t pukLen)
{
    // The card takes the two values in the order of the call: the first string, then the second.
    m_triesStale = true;
    std::uint16_t sw = 0;
    CK_RV rv = SendJoined(m_class, kInsUnblock, 0x00, ref, newPin, newLen, puk, pukLen, &sw, kShortTimeout);
    return Result(rv, sw);
}

CK_RV CCardPhilips::SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen)
{
    if (!path || n < 2) return CKR_GENERAL_ERROR;
    // Only the last id is sent: 3F 00 2F 01 selects 2F 01. No buffer is passed, since the header
    // is fetched separately below.
    CK_RV rv = CCardISO::SelectPath(path + n - 2, 2, nullptr, nullptr);
    if (rv != CKR_OK) return rv;

    std::uint8_t local[kHeaderSize];
    // Without a complete caller buffer the header goes into a local one, so the size and the tries
    // are still picked up.
    std::uint8_t* header = (fci && fciLen) ? fci : local;
    std::uint32_t room = (fci && fciLen) ? *fciLen : sizeof(local);
    // Never asks for more than the 18 header bytes nor more than fits. A caller with room for 10
    // gets the size field (bytes 6 and 7) but leaves the tries (byte 16) as they were.
    std::uint32_t got = std::min(room, kHeaderSize);
    rv = GetResponse(header, room, &got);
    if (fciLen) *fciLen = got;
    // A header cut short tells nothing of the fields it does not hold.
    if (got >= kHeaderSizeField + 2) m_selectedFileSize = std::uint32_t(header[kHeaderSizeField]) << 8 | header[kHeaderSizeField + 1];
    if (got > kHeaderTries) m_pinTries[0] = header[kHeaderTries];
    return rv;
}

CK_RV CCardPhilips::CreateFile(std::uint32_t, std::uint16_t, std::uint32_t, const std::uint8_t*, std::uint32_t,
                               AccessConditions*, std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t)
{
    TraceLog("CCardPhilips::CreateFile() Create file not implemented\n");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CCardPhilips::FormatKey(const CardKeySpec*, std::uint8_t*, std::uint32_t*)
{
    TraceLog("CCardPhilips::FormatKey() Format key not implemented\n");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CCardPhilips::ComputeRSA(std::uint8_t* data, std::uint32_t n, std::uint32_t)
{
    if (n && !data) return CKR_ARGUMENTS_BAD;
    // Lives until the function returns, so it covers both the command and the result read back.
    SensitiveScope quiet(this);
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(m_class, kInsRsa, 0x00, 0x00, data, n, nullptr, 0, nullptr, &sw, kRsaTimeout);
    if (rv != CKR_OK) return rv;
    const std::uint8_t sw1 = Sw1(sw);
    if (sw1 == 0x90 || sw1 == 0x9F || sw1 == 0x61) {
        // The result overwrites the input in the same buffer, so at most n bytes are requested.
        std::uint32_t want = n;
        rv = GetResponse(data, n, &want);
        if (rv != CKR_OK) return rv;
    }
    return TranslateStatus(sw);
}

CK_RV CCardPhilips::VerifyBatchCard(CCard* batchCard)
{
    // The batch card is a card of the same kind in another reader.
    auto* batch = dynamic_cast<CCardPhilips*>(batchCard);
    std::uint8_t batchId[kIdentityCompared] = {};
    std::uint32_t len = sizeof(batchId);
    // The cast gives null for a null pointer or another kind of card, and that is tested before
    // batch is used.
    if (!batch || batch->ReadFileById(kBatchIdentity, 0, batchId, &len, 0, 0, nullptr, 0) != CKR_OK ||
        len < kIdentityCompared)
        return BatchFailure("CCardPhilips::VerifyBatchCard() Cant read batch card file EFIP, probably bad batch card");

    std::uint8_t targetId[16] = {};
    len = sizeof(targetId);
    if (ReadFileById(kTargetIdentity, 0, targetId, &len, 0, 0, nullptr, 0) != CKR_OK || len < kIdentityCompared)
        return BatchFailure("CCardPhilips::VerifyBatchCard() Cant read target file EFIP");
    // Compared before any key is derived, so a batch card for other cards is turned away early.
    if (std::memcmp(batchId, targetId, kIdentityCompared) != 0)
        return BatchFailure("CCardPhilips::VerifyBatchCard() Target card and batch card doesn't match");
    if (batch->SelectFileId(kBatchKeyFile) != CKR_OK)
        return BatchFailure("CCardPhilips::VerifyBatchCard() Failed to select EFKPR, probably bad batch card");

    std::uint16_t sw = 0;
    // The command's parameters are both 0 and name no key file, so the selection just above has to
    // come first. The input is the target's identity, cut to the 8 bytes that were compared.
    CK_RV rv = batch->Transmit(batch->m_class, kInsDeriveKey, 0x00, 0x00, targetId, kIdentityCompared, nullptr, 0,
                               nullptr, &sw, kBatchTimeout);
    if (rv != CKR_OK || sw != 0x9000)
        return BatchFailure("CCardPhilips::VerifyBatchCard() Failed to generate key on batch card");

    // The derived key unlocks the target: it stays out of both cards' traces.
    std::uint8_t key[8] = {};
    std::uint32_t keyLen = sizeof(key);
    {
        SensitiveScope quiet(batch);
        rv = batch->GetResponse(key, sizeof(key), &keyLen);
    }
    // A key shorter than 8 bytes counts as a failure, and whatever did arrive is wiped first.
    if (rv != CKR_OK || keyLen != sizeof(key)) {
        platform::SecureFill(key, sizeof(key));
        return BatchFailure("CCardPhilips::VerifyBatchCard() Failed to get generated key from batch card");
    }
    rv = Transmit(m_class, kInsUnlock, 0x00, 0x00, key, sizeof(key), nullptr, 0, nullptr, &sw, kBatchTimeout);
    // The key is not needed after sending, so it is wiped before the status can cause a return.
    platform::SecureFill(key, sizeof(key));
    if (rv != CKR_OK || sw != 0x9000)
        return BatchFailure("CCardPhilips::VerifyBatchCard() Failed to send key to target card");

    std::uint8_t answer[4];
    std::uint32_t answerLen = sizeof(answer);
    // The answer's bytes are not examined; only whether they can be fetched matters.
    if (GetResponse(answer, sizeof(answer), &answerLen) != CKR_OK)
        return BatchFailure("CCardPhilips::VerifyBatchCard() Failed to get response from target card");
    return CKR_OK;
}
