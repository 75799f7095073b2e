// PKCS #15 directory files in memory: one object per file holds its decoded
// entries (by 8-bit entry index), gives typed access to their fields, marks
// entries deleted and encodes the file again.  The objects never touch the card.
//
// Everything decoded comes from the card and is treated as hostile: a file of
// more than 255 entries, an element running past the data, a path longer than
// 16 bytes or a negative index or length is refused with CKR_DEVICE_ERROR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "server/profiles/pkcs15/P15Structures.h"

namespace p15 {

using Rv = unsigned long;
constexpr Rv kOk = 0;
constexpr Rv kDeviceError = 0x30;
constexpr Rv kDeviceMemory = 0x31;
constexpr Rv kBufferTooSmall = 0x150;

// The elements of a directory file, one after the other: an element whose first
// octet is 00 (the end mark behind a rewritten directory, or a directory whose
// only entry was deleted) ends the list.  Each element's offset and length is
// appended; false for an element that runs past the data or more than 255 entries.
bool SplitElements(const std::uint8_t* data, std::size_t length,
                   std::vector<std::pair<std::size_t, std::size_t>>* elements);

// The fields an entry of any directory may have, as views into its decoded slots
// (null when the entry's alternative has no such field).
struct EntryFields {
    const ObjectValue* value = nullptr;
    const CommonObjectAttributes* common = nullptr;
    const DerSlot* id = nullptr;
    const DerSlot* usage = nullptr;
    const DerSlot* accessFlags = nullptr;
    const DerSlot* keyReference = nullptr;
    const DerSlot* modulusLength = nullptr;
    bool labelAndId = true;  // false for an entry of another kind read again
};

// One directory file of entries of type Entry (decoded with `tmpl`).
class CP15Directory {
public:
    enum class Kind { PrivateKey, PublicKey, SecretKey, Certificate, Data, Auth };
    explicit CP15Directory(Kind kind);
    ~CP15Directory();
    CP15Directory(const CP15Directory&) = delete;
    CP15Directory& operator=(const CP15Directory&) = delete;

    // Decodes a whole file (copied); on an error the list is empty and the result 0x30.
    Rv Decode(const std::uint8_t* data, std::size_t length);
    // Encodes the entries not deleted nor of another kind; an empty list as 00 00.
    Rv Encode(std::vector<std::uint8_t>& out) const;
    bool IsLoaded() const { return m_loaded; }
    std::uint8_t GetCount() const { return static_cast<std::uint8_t>(m_entries.size()); }

    bool IsDeleted(std::uint8_t i) const;
    Rv DeleteEntry(std::uint8_t i);
    // The CHOICE selector of the entry (16 the untagged alternative, n for [n], -1 another element).
    std::int32_t Selector(std::uint8_t i) const;

    Rv GetPath(std::uint8_t i, std::uint8_t* path, std::uint32_t* pathLength, std::uint32_t* offset,
               std::uint32_t* length) const;
    Rv GetDirectValue(std::uint8_t i, std::uint8_t* out, std::uint32_t* length) const;
    bool PathEquals(std::uint8_t i, const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset) const;
    Rv GetAuthIdById(const std::uint8_t* id, std::uint32_t idLength, std::uint8_t* out, std::uint32_t* length) const;
    Rv GetAuthId(std::uint8_t i, std::uint8_t* out, std::uint32_t* length) const;
    Rv GetId(std::uint8_t i, std::uint8_t* out, std::uint32_t* length) const;
    bool IdEquals(std::uint8_t i, const std::uint8_t* id, std::uint32_t idLength) const;
    Rv GetLabel(std::uint8_t i, std::uint8_t* out, std::uint32_t* length) const;
    Rv GetUsage(std::uint8_t i, std::uint32_t* usage) const;
    Rv GetUsageByPath(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                      std::uint32_t* usage) const;
    std::uint8_t TestObjectFlag(std::uint8_t i, std::uint8_t mask) const;
    bool IsPrivate(std::uint8_t i) const { return TestObjectFlag(i, 0x80) != 0; }
    bool IsModifiable(std::uint8_t i) const { return TestObjectFlag(i, 0x40) != 0; }
    std::uint8_t GetUserConsent(std::uint8_t i) const;
    std::uint8_t GetKeyReference(std::uint8_t i) const;
    Rv GetAccessFlags(std::uint8_t i, std::uint8_t* flags) const;
    bool IsExtractable(std::uint8_t i) const;
    // Secret keys: 2 generic, 3 DES, 4 DES2, 5 DES3, 6 RC2, 7 RC4.
    Rv GetKeyKind(std::uint8_t i, std::uint8_t* kind) const;
    // Data objects.
    Rv GetApplicationName(std::uint8_t i, std::uint8_t* out, std::uint32_t* length) const;

    // PIN objects (Kind::Auth).
    Rv GetPinInfo(std::uint8_t i, std::uint8_t* minLength, std::uint8_t* maxLength, std::uint8_t* storedLength,
                  std::uint32_t* flags, std::uint8_t* pad) const;
    Rv GetPinAuthId(std::uint8_t i, std::uint8_t* out, std::uint32_t* length) const;
    bool PinAuthIdEquals(std::uint8_t i, const std::uint8_t* id, std::uint32_t idLength) const;
    Rv GetPinPath(std::uint8_t i, std::uint8_t* out, std::uint32_t* length) const;
    Rv GetPinReference(std::uint8_t* reference, std::uint8_t i) const;
    Rv GetLastPinChange(std::uint8_t i, std::uint8_t* out, std::uint32_t* length) const;
    bool IsLoginRequired(std::uint8_t i) const;
    bool IsUserPin(std::uint8_t i) const;

    EntryFields Fields(std::uint8_t i) const;

    // Writing (used by the directory rewrites): the whole DER element of an
    // entry, an entry replaced by or appended as a new element (decoded with
    // the directory's template, its bytes copied), and the content last
    // decoded kept aside and decoded again.
    Rv GetElement(std::uint8_t i, std::vector<std::uint8_t>& out) const;
    Rv SetElement(std::uint8_t i, const std::uint8_t* der, std::size_t length);
    Rv AppendElement(const std::uint8_t* der, std::size_t length, std::uint8_t* index);
    void SaveEncoding() { m_saved = m_der; }
    Rv RestoreEncoding() { return Decode(m_saved.data(), m_saved.size()); }
    const std::vector<std::uint8_t>& Encoding() const { return m_der; }
    Kind GetKind() const { return m_kind; }

private:
    struct Entry;
    const PinObject* Pin(std::uint8_t i) const;
    Kind m_kind;
    bool m_loaded = false;
    std::vector<std::uint8_t> m_der;
    std::vector<std::uint8_t> m_saved;
    std::vector<std::unique_ptr<Entry>> m_entries;
};

// EF(ODF): the directory files of each object kind (0 privateKeys to 8 authObjects).
class CP15ODF {
public:
    Rv Decode(const std::uint8_t* data, std::size_t length);
    void Clear();
    std::size_t Count() const { return m_entries.size(); }
    // The next Path entry of `kind` past the cursor: path bytes, offset and length
    // by the ODF Path rule; the cursor becomes its count among the kind's Path entries.
    Rv NextPath(std::uint8_t* path, std::uint32_t* pathLength, std::uint32_t* offset, std::uint32_t* length,
                std::uint8_t kind, std::uint8_t* cursor) const;
    // The next objects entry of `kind`: the directory entries held inside the ODF.
    Rv NextObjects(std::uint8_t* out, std::uint32_t* length, std::uint8_t kind, std::uint8_t* cursor) const;
    Rv Encode(std::vector<std::uint8_t>& out) const;

private:
    struct Entry;
    std::vector<std::uint8_t> m_der;
    std::vector<std::shared_ptr<Entry>> m_entries;
};

// Decoded TokenInfo and EF(DIR) record, with their own copy of the bytes.
struct DecodedTokenInfo {
    std::vector<std::uint8_t> der;
    DerArea area;
    TokenInfo value{};
    Rv Decode(const std::uint8_t* data, std::size_t length);
    Rv Encode(std::vector<std::uint8_t>& out) const;
};
struct DecodedApplicationTemplate {
    std::vector<std::uint8_t> der;
    DerArea area;
    ApplicationTemplate value{};
    Rv Decode(const std::uint8_t* data, std::size_t length);
    Rv Encode(std::vector<std::uint8_t>& out) const;
};
// EF(UnusedSpace): its entries one after the other.
struct DecodedUnusedSpace {
    std::vector<std::uint8_t> der;
    std::vector<std::shared_ptr<DerArea>> areas;
    std::vector<UnusedSpace> entries;
    Rv Decode(const std::uint8_t* data, std::size_t length);
    Rv Encode(std::vector<std::uint8_t>& out) const;
};

} // namespace p15
