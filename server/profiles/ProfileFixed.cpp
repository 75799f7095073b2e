/*
 * Serves a card whose layout is known in advance, so the objects are listed from constant tables
 * and listing starts no file search here. The FindNext methods hand a table and the caller's index
 * to profile_record::Next. A path taken from such a row can then go to GetKeyUsage or ReadFile,
 * which recognise the files by their two-byte ids. Certificates need a second read and a join,
 * while other files pass straight through the base class.
 */
#include "server/profiles/ProfileFixed.h"

#include <vector>

#include "server/cards/CardRebuild.h"
#include "server/profiles/ProfileRecord.h"

namespace {

using profile_record::Row;

constexpr std::uint32_t kKeyFlags = 0x00B08001;    // sensitive, always sensitive, never extractable, private, PIN 1
constexpr std::uint32_t kPublicFlag = 0x00400000;
constexpr std::uint16_t kSharedParts = 0x4220;

// The one-byte ids tie a key to its certificate: 01 joins 5331 with 4221, and 02 joins 5334 with
// 4224. Keep both tables in step.
const Row kPrivateKeys[] = {
    {{0x53, 0x31}, 2, {0x01}, 1, "Local Authentication Key", kKeyFlags},
    {{0x53, 0x34}, 2, {0x02}, 1, "Digital Signature Key", kKeyFlags},
};
const Row kCertificates[] = {
    {{0x42, 0x21}, 2, {0x01}, 1, "Local Authentication Certificate", 0x00000001},
    {{0x42, 0x24}, 2, {0x02}, 1, "Digital Signature Certificate", 0x00000001},
};
const Row kDataObjects[] = {
    {{0x00, 0x07}, 2, {}, 0, "Personalisation data file", 0x00004001},
    {{0x20, 0x02}, 2, {}, 0, "Open parameter file", 0x00004001},
    {{0x20, 0x01}, 2, {}, 0, "Protected parameter file", 0x00008000 + 0x4000 + 1},
    {{0x20, 0x00}, 2, {}, 0, "Parameter directory", 0x00004001},
};

// Only the first two bytes are compared, so a longer path that starts with 42 21 also counts, but
// one that starts with 3F 00 does not.
bool IsCertificateFile(const std::uint8_t* path, std::uint32_t n)
{
    return path != nullptr && n >= 2 && path[0] == 0x42 && (path[1] == 0x21 || path[1] == 0x24);
}

} // namespace

CProfileFixed::CProfileFixed(CCard* card) : CProfile(card)
{
    m_version = {1, 0};
    m_profileType = ProfileType::Fixed;
}

CK_RV CProfileFixed::Initialize()
{
    m_initialized = true;
    return CKR_OK;
}

CK_RV CProfileFixed::GetSerialNumber(std::uint8_t*, std::uint32_t* length)
{
    if (length != nullptr)
        *length = 0;
    return CKR_DEVICE_ERROR;
}

CK_RV CProfileFixed::GetPinInfo(std::uint8_t, PinInfo* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    *info = PinInfo{4, 8, 8, pin_flags::kInitialized | pin_flags::kNeedsPadding, 0x00};
    return CKR_OK;
}

CK_RV CProfileFixed::FindNextPrivateKey(ProfileObjectRecord* record, std::uint8_t* index)
{
    return profile_record::Next(record, index, kPrivateKeys);
}

CK_RV CProfileFixed::FindNextPublicKey(ProfileObjectRecord* record, std::uint8_t* index)
{
    // Public keys have no files of their own in these tables: they are listed from the certificate
    // rows, with kPublicFlag passed along.
    return profile_record::Next(record, index, kCertificates, kPublicFlag);
}

CK_RV CProfileFixed::FindNextCertificate(ProfileObjectRecord* record, std::uint8_t* index)
{
    return profile_record::Next(record, index, kCertificates);
}

CK_RV CProfileFixed::FindNextDataObject(ProfileObjectRecord* record, std::uint8_t* index)
{
    return profile_record::Next(record, index, kDataObjects);
}

CK_RV CProfileFixed::GetKeyUsage(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t,
                                 std::uint32_t* usage)
{
    if (usage == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (path == nullptr || pathLength != 2)
        return CKR_DEVICE_ERROR;
    // The key and its certificate give the same answer: 53 31 and 42 21 yield 0x3F00. Every other
    // two-byte path, not just 53 34 and 42 24, yields non-repudiation.
    const bool authentication = (path[0] == 0x53 && path[1] == 0x31) || (path[0] == 0x42 && path[1] == 0x21);
    *usage = authentication ? 0x3F00 : key_usage::kNonRepudiation;
    return CKR_OK;
}

CK_RV CProfileFixed::ReadFile(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                              std::uint8_t* buffer, std::uint32_t* length, std::uint32_t, std::uint8_t index,
                              const std::uint8_t*, std::uint32_t)
{
    if (length == nullptr)
        return CKR_ARGUMENTS_BAD;
    const bool certificate = IsCertificateFile(path, pathLength);
    // The base read overwrites *length with the size of the part, so the caller's capacity is
    // saved first; it bounds the shared part and the joined result.
    const std::uint32_t room = *length;
    // The key's parts: one element.  Other files are read as plain bytes.
    CK_RV rv = CProfile::ReadFile(path, pathLength, offset, buffer, length, certificate ? 1 : 0, index, nullptr, 0);
    if (rv != CKR_OK || !certificate)
        return rv;

    std::vector<std::uint8_t> shared(room);
    std::uint32_t sharedLength = room;
    rv = ReadFileById(kSharedParts, 0, shared.data(), &sharedLength, 0, index, nullptr, 0);
    if (rv != CKR_OK)
        return rv;
    std::vector<std::uint8_t> joined(room);
    std::uint32_t joinedLength = room;
    // The join goes to a separate buffer because the caller's buffer is still one of its inputs.
    // Its output is limited to room, so the copy back fits.
    rv = BuildCertificateFromParts(joined.data(), &joinedLength, shared.data(), sharedLength, buffer, *length);
    if (rv != CKR_OK)
        return rv;
    std::memcpy(buffer, joined.data(), joinedLength);
    *length = joinedLength;
    return CKR_OK;
}
