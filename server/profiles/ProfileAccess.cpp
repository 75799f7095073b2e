// The base profile's PIN handling, signing and file access: the operations
// that send PINs to the card, the raw RSA operation, and the file reads and
// writes that go through the card-data cache.  Derived profiles mostly change
// only the PIN information, paths and references these operations ask for.
#include <algorithm>
#include <cstring>
#include <new>

#include "CryptoLib/loadstor.h"
#include "server/cards/Card.h"
#include "platform/SecureMemory.h"
#include "server/profiles/Profile.h"
#include "server/readers/Reader.h"

// A formatted PIN: the card's reference and the block, which is wiped when it
// goes.  Length 0: no PIN.
struct CProfile::FormattedPin {
    std::uint8_t block[kPinBlockSize] = {};
    std::uint32_t length = 0;
    std::uint8_t reference = 0;

    FormattedPin() = default;
    FormattedPin(const FormattedPin&) = delete;
    FormattedPin& operator=(const FormattedPin&) = delete;
    ~FormattedPin() { platform::SecureFill(block, sizeof(block)); }
    const std::uint8_t* Block() const { return length ? block : nullptr; }
};

namespace {

bool IsSerialNumberPath(const std::uint8_t* path, std::uint32_t n)
{
    return path != nullptr && n == sizeof(kSerialNumberPath) &&
           std::memcmp(path, kSerialNumberPath, sizeof(kSerialNumberPath)) == 0;
}

} // namespace

CK_RV CProfile::FormatPin(std::uint32_t kind, const std::uint8_t* pin, std::uint32_t pinLength, std::uint8_t* block,
                          std::uint32_t* blockLength, std::uint8_t index)
{
    if (blockLength == nullptr || (pinLength > 0 && pin == nullptr))
        return CKR_ARGUMENTS_BAD;

    // The unblocking PIN has its own information when the profile knows it.
    PinInfo info;
    std::uint8_t infoIndex = index;
    CK_RV rv = CKR_GENERAL_ERROR;
    if (kind == kUnblockingPin) {
        infoIndex = static_cast<std::uint8_t>(index | pin_index::kUnblocking);
        rv = GetPinInfo(infoIndex, &info);
    }
    if (rv != CKR_OK) {
        infoIndex = index;
        rv = GetPinInfo(index, &info);
    }
    if (rv != CKR_OK)
        return rv;

    const bool padded = (info.flags & pin_flags::kNeedsPadding) != 0;
    const bool bcd = (info.flags & pin_flags::kBcd) != 0;
    std::uint32_t target = padded ? info.storedLength : std::max<std::uint32_t>(info.minLength, pinLength);
    std::uint32_t minimum = info.minLength;
    if (kind == kCurrentPin && IsPinToBeChanged(index))
        minimum = 0;
    if (padded) {
        while (pinLength > 0 && pin[pinLength - 1] == info.padChar)
            --pinLength;
    }

    CReader* reader = m_card != nullptr ? m_card->Reader() : nullptr;
    const bool pinPad = reader != nullptr && reader->HasPinPad();
    std::uint32_t room = *blockLength;
    // A PIN that cannot fit the block (a card may allow long ones) is refused
    // as a PIN of a wrong length, never cut.
    std::uint32_t needed = bcd ? (pinLength + 1) / 2 : pinLength;
    if (!pinPad && needed > room)
        return CKR_PIN_LEN_RANGE;
    *blockLength = target;
    if (block == nullptr || room < target)
        return CKR_BUFFER_TOO_SMALL;

    if (pinPad) {
        // The PIN is typed on the reader: the block only carries pad characters.
        if (pinLength != 0)
            return CKR_PIN_LEN_RANGE;
        static constexpr std::uint8_t kOperation[] = {1, 2, 3};
        std::uint8_t reference = 0;
        (void)GetPinReference(infoIndex, &reference);
        m_card->SetPinPadParams(kOperation[kind <= kUnblockingPin ? kind : 0], info.minLength,
                                info.maxLength, reference);
        std::memset(block, info.padChar, target);
        return CKR_OK;
    }

    if (pinLength < minimum || pinLength > info.maxLength)
        return CKR_PIN_LEN_RANGE;
    // What the card's information allows must still fit the stored length.
    if (needed > target)
        return CKR_PIN_LEN_RANGE;
    if (info.flags & (pin_flags::kDigits | pin_flags::kBcd)) {
        for (std::uint32_t i = 0; i < pinLength; ++i) {
            if (pin[i] < '0' || pin[i] > '9')
                return CKR_PIN_INVALID;
        }
    }

    std::memset(block, info.padChar, target);
    if (bcd) {
        for (std::uint32_t i = 0; i < pinLength; ++i) {
            std::uint8_t digit = static_cast<std::uint8_t>(pin[i] - '0');
            std::uint8_t& byte = block[i / 2];
            if (i % 2 == 0)
                byte = static_cast<std::uint8_t>((digit << 4) | (info.padChar & 0x0F));
            else
                byte = static_cast<std::uint8_t>((byte & 0xF0) | digit);
        }
    } else {
        const bool caseSensitive = (info.flags & pin_flags::kCaseSensitive) != 0;
        for (std::uint32_t i = 0; i < pinLength; ++i) {
            std::uint8_t c = pin[i];
            if (!caseSensitive && c >= 'a' && c <= 'z')
                c = static_cast<std::uint8_t>(c - 'a' + 'A');
            block[i] = c;
        }
    }
    return CKR_OK;
}

CK_RV CProfile::m_FormatInto(std::uint32_t kind, const std::uint8_t* pin, std::uint32_t pinLength, std::uint8_t index,
                             FormattedPin& out)
{
    std::uint32_t length = sizeof(out.block);
    CK_RV rv = FormatPin(kind, pin, pinLength, out.block, &length, index);
    out.length = rv == CKR_OK ? length : 0;
    return rv;
}

bool CProfile::m_SelectPinDirectory(std::uint8_t index)
{
    std::uint8_t path[kPinPathSize];
    std::uint32_t pathLength = sizeof(path);
    if (GetPinPath(index, path, &pathLength) != CKR_OK || pathLength > sizeof(path))
        return false;
    // A failed selection is not an error: the card then answers the command as it can.
    (void)m_card->SelectRelative(path, pathLength);
    return true;
}

CK_RV CProfile::m_LockedWhenNoTries(CK_RV rv, std::uint8_t reference)
{
    return rv == CKR_PIN_INCORRECT && m_card->GetPinTries(reference) == 0 ? CKR_PIN_LOCKED : rv;
}

CK_RV CProfile::Login(std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength, bool selectDf)
{
    if (m_card == nullptr)
        return CKR_GENERAL_ERROR;
    if (selectDf)
        (void)m_SelectPinDirectory(index);
    FormattedPin given;
    CK_RV rv = m_FormatInto(kCurrentPin, pin, pinLength, index, given);
    if (rv == CKR_OK)
        rv = GetPinReference(index, &given.reference);
    if (rv != CKR_OK)
        return rv;
    return m_LockedWhenNoTries(m_card->VerifyPin(given.reference, given.block, given.length), given.reference);
}

CK_RV CProfile::SetPin(std::uint8_t index, const std::uint8_t* oldPin, std::uint32_t oldLength,
                       const std::uint8_t* newPin, std::uint32_t newLength)
{
    if (m_card == nullptr)
        return CKR_GENERAL_ERROR;
    // A PIN without tries left cannot be presented any more: the old value is
    // then the unblocking PIN, as PKCS #11 clients unlock a PIN with C_SetPIN
    // (pkcs11-tool --unlock-pin).  A CHANGE with it would only be refused.
    if (GetPinTriesLeft(index) == 0 && CanUnblockPin(index))
        return UnblockPin(index, newPin, newLength, oldPin, oldLength);
    if (!CanChangePin(index))
        return CKR_FUNCTION_FAILED;
    (void)m_SelectPinDirectory(index);

    FormattedPin oldBlock, newBlock;
    CK_RV rv = m_FormatInto(kCurrentPin, oldPin, oldLength, index, oldBlock);
    if (rv == CKR_OK)
        rv = m_FormatInto(kNewPin, newPin, newLength, index, newBlock);
    std::uint8_t reference = 0;
    if (rv == CKR_OK)
        rv = GetPinReference(index, &reference);
    if (rv != CKR_OK)
        return rv;
    rv = m_card->ChangePin(reference, oldBlock.block, oldBlock.length, newBlock.block, newBlock.length);
    rv = m_LockedWhenNoTries(rv, reference);
    if (rv != CKR_OK)
        return rv;
    (void)RecordPinChange(index, 0, 0);
    return CKR_OK;
}

CK_RV CProfile::UnblockPin(std::uint8_t index, const std::uint8_t* newPin, std::uint32_t newLength,
                           const std::uint8_t* puk, std::uint32_t pukLength)
{
    if (m_card == nullptr)
        return CKR_GENERAL_ERROR;
    if (!CanUnblockPin(index))
        return CKR_FUNCTION_FAILED;
    // The unblocking PIN's directory, else the PIN's.
    const std::uint8_t pukIndex = static_cast<std::uint8_t>(index | pin_index::kUnblocking);
    if (!m_SelectPinDirectory(pukIndex))
        (void)m_SelectPinDirectory(index);

    FormattedPin newBlock, pukBlock;
    CK_RV rv = m_FormatInto(kCurrentPin, newPin, newLength, index, newBlock);
    if (rv == CKR_OK)
        rv = m_FormatInto(kUnblockingPin, puk, pukLength, index, pukBlock);
    std::uint8_t reference = 0;
    if (rv == CKR_OK)
        rv = GetPinReference(pukIndex, &reference);
    if (rv != CKR_OK)
        return rv;
    rv = m_card->UnblockPin(reference, newBlock.block, newBlock.length, pukBlock.block, pukBlock.length);
    if (rv != CKR_OK)
        return rv;
    (void)RecordPinChange(index, 0, 0);
    return CKR_OK;
}

CK_RV CProfile::Sign(CK_MECHANISM_TYPE, std::uint8_t* data, std::uint32_t* length, std::uint32_t modulusLength,
                     std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength, const std::uint8_t* keyPath,
                     std::uint32_t keyPathLength, std::uint32_t keyReference)
{
    if (m_card == nullptr || data == nullptr || length == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The block is the caller's 512-byte buffer: a larger modulus cannot be served.
    if (modulusLength == 0 || modulusLength > kMaxModulusBytes)
        return CKR_KEY_SIZE_RANGE;
    if (*length > modulusLength)
        return CKR_DATA_LEN_RANGE;
    if (*length != modulusLength) {
        std::uint32_t front = modulusLength - *length;
        std::memmove(data + front, data, *length);
        std::memset(data, 0, front);
        *length = modulusLength;
    }

    // The PIN goes along only when the profile asks for a login.
    FormattedPin given;
    if (IsLoginRequired(index) && pinLength != 0) {
        CK_RV rv = m_FormatInto(kCurrentPin, pin, pinLength, index, given);
        if (rv != CKR_OK)
            return rv;
    }
    CK_RV rv = GetPinReference(index, &given.reference);
    if (rv != CKR_OK)
        return rv;
    return m_card->ComputeRSAByPath(data, modulusLength, keyPath, keyPathLength, keyReference, given.reference,
                                    given.Block(), given.length);
}

CK_RV CProfile::m_FormatGivenPin(std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength,
                                 FormattedPin& out)
{
    if (pin == nullptr || pinLength == 0)
        return CKR_OK;
    CK_RV rv = m_FormatInto(kCurrentPin, pin, pinLength, index, out);
    if (rv == CKR_OK)
        rv = GetPinReference(index, &out.reference);
    return rv;
}

CK_RV CProfile::ReadFileById(std::uint16_t fileId, std::uint32_t offset, std::uint8_t* buffer, std::uint32_t* length,
                             std::uint32_t objectCount, std::uint8_t index, const std::uint8_t* pin,
                             std::uint32_t pinLength)
{
    std::uint8_t path[2];
    cryptolib::storeBe16(path, fileId);
    return ReadFile(path, sizeof(path), offset, buffer, length, objectCount, index, pin, pinLength);
}

CK_RV CProfile::ReadFile(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset, std::uint8_t* buffer,
                         std::uint32_t* length, std::uint32_t objectCount, std::uint8_t index, const std::uint8_t* pin,
                         std::uint32_t pinLength)
{
    if (m_card == nullptr || length == nullptr || (*length > 0 && buffer == nullptr))
        return CKR_ARGUMENTS_BAD;
    SecureBytes file;
    if (!platform::SecureResize(file, kFileBufferSize))
        return CKR_HOST_MEMORY;
    FormattedPin given;
    CK_RV rv = m_FormatGivenPin(index, pin, pinLength, given);
    if (rv != CKR_OK)
        return rv;
    if (IsSerialNumberPath(path, pathLength))
        return GetSerialNumber(buffer, length);

    // What is read with a PIN is marked so: the cache drops it when the card goes.
    const bool withPin = given.length != 0;
    const std::uint32_t room = *length;

    if (offset & kObjectModeOffset) {
        // Object mode: the card driver reads whole objects (without the PIN);
        // the offset is the cache tag.  A cached value is copied out cut to the
        // caller's room, so that a short read never replaces the whole one.
        std::uint32_t cachedLength = kFileBufferSize;
        if (CacheGet(path, pathLength, offset, file.data(), &cachedLength) == CKR_OK) {
            *length = std::min(cachedLength, room);
            if (*length > 0)
                std::memcpy(buffer, file.data(), *length);
            m_RememberEntry(path, pathLength, offset, false);
            return CKR_OK;
        }
        rv = m_card->ReadFileByPath(path, pathLength, offset, buffer, length, objectCount, 0, nullptr, 0);
        if (rv != CKR_OK)
            return rv;
        if (*length > room)
            return CKR_DEVICE_ERROR;
        CachePut(path, pathLength, offset, buffer, *length, false);
        m_RememberEntry(path, pathLength, offset, false);
        return CKR_OK;
    }

    // Byte mode: the whole-file image from offset 0, tag 0.  Offsets come from
    // card data: one beyond the file buffer is refused, never wrapped.
    if (offset >= kFileBufferSize)
        return CKR_DEVICE_ERROR;
    std::uint32_t image = kFileBufferSize;
    if (CacheGet(path, pathLength, 0, file.data(), &image) != CKR_OK)
        image = 0;
    if (image > kFileBufferSize)
        return CKR_DEVICE_ERROR;
    const bool cached = image > 0;

    if (image == 0 || offset >= image) {
        bool grew = false;
        if (offset > image) {
            // The bytes between what is known and the offset come first.
            std::uint32_t want = offset - image;
            std::uint32_t got = want;
            rv = m_card->ReadFileByPath(path, pathLength, image, file.data() + image, &got, 0, given.reference,
                                        given.Block(), given.length);
            if (rv != CKR_OK)
                return rv;
            if (got != want)
                return CKR_DEVICE_ERROR;
            image = offset;
            grew = true;
        }
        std::uint32_t want = std::min(room, kFileBufferSize - offset);
        if (want > 0) {
            std::uint32_t got = want;
            rv = m_card->ReadFileByPath(path, pathLength, offset, file.data() + offset, &got, objectCount,
                                        given.reference, given.Block(), given.length);
            if (rv != CKR_OK)
                return rv;
            if (got > want)
                return CKR_DEVICE_ERROR;
            image = offset + got;
            grew = true;
        }
        if (grew) {
            // A longer image keeps the mark of bytes read with a PIN; one that an
            // earlier profile of the card stored may hold such bytes.
            bool pinImage = withPin;
            if (cached) {
                const KnownEntry* known = m_FindKnown(path, pathLength, 0);
                pinImage = pinImage || known == nullptr || known->withPin;
            }
            CachePut(path, pathLength, 0, file.data(), image, pinImage);
            m_RememberEntry(path, pathLength, 0, pinImage);
        }
    }

    if (offset >= image) {
        *length = 0;
        return CKR_OK;
    }
    std::uint32_t end = image;
    if (objectCount > 0) {
        // Whole BER-TLV objects from the offset; one running past the image is cut there.
        std::uint32_t p = offset;
        for (std::uint32_t i = 0; i < objectCount && p < image; ++i) {
            std::uint32_t size = GetTlvSize(file.data() + p, image - p);
            if (size == 0)
                break;
            p += std::min(size, image - p);
        }
        end = p;
    }
    std::uint32_t n = std::min(end - offset, room);
    if (n > 0)
        std::memcpy(buffer, file.data() + offset, n);
    *length = n;
    return CKR_OK;
}

CK_RV CProfile::WriteFileById(std::uint16_t fileId, std::uint32_t offset, const std::uint8_t* data,
                              std::uint32_t length, std::uint8_t index, const std::uint8_t* pin,
                              std::uint32_t pinLength)
{
    std::uint8_t path[2];
    cryptolib::storeBe16(path, fileId);
    return WriteFile(path, sizeof(path), offset, data, length, index, pin, pinLength);
}

CK_RV CProfile::WriteFile(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                          const std::uint8_t* data, std::uint32_t length, std::uint8_t index, const std::uint8_t* pin,
                          std::uint32_t pinLength)
{
    if (length == 0)
        return CKR_OK;
    FormattedPin given;
    CK_RV rv = m_FormatGivenPin(index, pin, pinLength, given);
    if (rv != CKR_OK)
        return rv;
    return WriteFileFormatted(path, pathLength, offset, data, length, given.reference, given.Block(),
                              given.length);
}

CK_RV CProfile::SetSerialNumber(const std::uint8_t* digits, std::uint32_t count, std::uint8_t index,
                                const std::uint8_t* pin, std::uint32_t pinLength)
{
    FormattedPin given;
    CK_RV rv = m_FormatGivenPin(index, pin, pinLength, given);
    if (rv != CKR_OK)
        return rv;
    return SetSerialNumberFormatted(digits, count, given.reference, given.Block(), given.length);
}

CK_RV CProfile::WriteFileFormatted(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                                   const std::uint8_t* data, std::uint32_t length, std::uint8_t reference,
                                   const std::uint8_t* block, std::uint32_t blockLength)
{
    if (m_card == nullptr || (length > 0 && data == nullptr))
        return CKR_ARGUMENTS_BAD;
    if (length == 0)
        return CKR_OK;
    if (IsSerialNumberPath(path, pathLength))
        return SetSerialNumberFormatted(data, length, reference, block, blockLength);
    CK_RV rv = m_card->WriteFileByPath(path, pathLength, offset, data, length, reference, block, blockLength);
    if (rv != CKR_OK)
        return rv;
    // Every image of the file is stale now, the object-mode ones too.
    CacheDropPath(path, pathLength);
    return CKR_OK;
}

CK_RV CProfile::WriteDataObject(std::uint8_t* path, std::uint32_t* pathLength, std::uint32_t, std::uint32_t* offset,
                                const std::uint8_t* value, std::uint32_t length, std::uint8_t index,
                                const std::uint8_t* pin, std::uint32_t pinLength)
{
    if (path == nullptr || pathLength == nullptr || offset == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (*pathLength == 3 && path[0] == 0xFF)
        return WriteFile(path, 3, *offset, value, length, index, pin, pinLength);
    return CKR_ATTRIBUTE_READ_ONLY;
}

// ---- The card-data cache ----

CProfile::KnownEntry* CProfile::m_FindKnown(const std::uint8_t* item, std::uint32_t itemLength, std::uint32_t tag)
{
    for (KnownEntry& known : m_known) {
        if (known.tag == tag && known.path.size() == itemLength &&
            std::equal(known.path.begin(), known.path.end(), item))
            return &known;
    }
    return nullptr;
}

void CProfile::m_RememberEntry(const std::uint8_t* item, std::uint32_t itemLength, std::uint32_t tag, bool withPin)
{
    if (m_cache == nullptr)
        return;
    if (KnownEntry* known = m_FindKnown(item, itemLength, tag)) {
        known->withPin = withPin;
        return;
    }
    try {
        m_known.push_back(KnownEntry{std::vector<std::uint8_t>(item, item + itemLength), tag, withPin});
    } catch (const std::bad_alloc&) {
        // Not remembered: a later write of the file cannot drop this entry, and
        // a longer image counts as read with a PIN.
    }
}

void CProfile::CacheDropPath(const std::uint8_t* item, std::uint32_t itemLength)
{
    if (m_cache == nullptr)
        return;
    m_CacheRemove(item, itemLength, 0);
    for (auto it = m_known.begin(); it != m_known.end();) {
        if (it->path.size() == itemLength && std::equal(it->path.begin(), it->path.end(), item)) {
            if (it->tag != 0)
                m_CacheRemove(item, itemLength, it->tag);
            it = m_known.erase(it);
        } else {
            ++it;
        }
    }
}
