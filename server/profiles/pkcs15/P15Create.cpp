// CProfilePKCS15: creating keys, certificates and data objects, and generating
// key pairs.  Each creation takes its place from EF(UnusedSpace), writes the
// value, then the directory file; a failure undoes what was written (the value
// zeroed, the directory put back, the place returned).
//
// Beyond the card's own rules:
//   - key material (an extractable private key, a secret key) is stored only in
//     an area that needs the key's PIN (mode 0xC0), never in a fallback place;
//   - a non-extractable key is bound to its PIN on the card even when the
//     object is not marked private;
//   - a key file is deleted before a key is created in slot 0 only when no
//     PrKDF entry uses that file;
//   - a non-extractable key answers its real key slot (0x8000 + slot, as the
//     enumeration lists it), so a later deletion returns that slot.
#include <cstring>
#include <memory>

#include "platform/SecureMemory.h"
#include "server/cards/Card.h"
#include "server/profiles/pkcs15/P15Certificate.h"
#include "server/profiles/pkcs15/P15Entries.h"
#include "server/profiles/pkcs15/ProfilePKCS15.h"

using p15::Bytes;

namespace {

constexpr std::uint8_t kPrivate = 0x80;      // object flag
constexpr std::uint8_t kExtractable = 0x40;  // key attribute (access flag)
// GenerateKeyPair sets this bit on both halves of a pair. CreatePrivateKey tests it to decide
// which access flags go into the PrKDF entry.
constexpr std::uint8_t kLocal = 0x08;

// A null pointer or a zero length gives an empty vector, so optional ids, labels and names can be
// passed straight through.
Bytes Copy(const std::uint8_t* p, std::uint32_t n) { return p && n ? Bytes(p, p + n) : Bytes(); }

// Callers are told that the user is not logged in when the card rejects the PIN; other results
// pass through unchanged.
CK_RV UserResult(CK_RV rv) { return rv == CKR_PIN_INCORRECT ? CKR_USER_NOT_LOGGED_IN : rv; }

// Key values are wiped before their vectors are released.
void Wipe(Bytes& b)
{
    // The bytes are overwritten in place and the vector keeps its size. An empty vector is skipped
    // because its data pointer may be null.
    if (!b.empty())
        platform::SecureFill(b.data(), b.size());
}

// Picks the access mode under which a value's area is requested and later released. A private
// object gets 0xC0 whatever the PIN length; otherwise a supplied PIN gives 0x40 and no PIN gives
// 0. Flags 0x80 with pinLength 0 therefore still give 0xC0, while flags 0 with a four-byte PIN
// give 0x40.
std::uint8_t ValueMode(std::uint8_t objectFlags, std::uint32_t pinLength)
{
    if (objectFlags & kPrivate)
        return 0xC0;
    return pinLength ? 0x40 : 0;
}

// Appends one key component as a TLV. A component that is empty or claims more than its N-byte
// buffer is left out entirely, so no read goes past the buffer and no empty element is written.
template <std::size_t N>
void PutComponent(Bytes& out, std::uint8_t tag, const KeyComponent<N>& c)
{
    if (c.length && c.length <= N)
        p15::PutTlv(out, tag, c.bytes, c.length);
}

// Tells whether the caller's output buffer also carries a path to use as a fallback place. A
// length of zero or above kMaxPath counts as no path, and a single nonzero byte within the length
// is enough to count as one.
bool GivenPath(const std::uint8_t* path, const std::uint32_t* pathLength)
{
    if (path == nullptr || pathLength == nullptr || *pathLength == 0 || *pathLength > p15::kMaxPath)
        return false;
    for (std::uint32_t i = 0; i < *pathLength; ++i)
        if (path[i])
            return true;
    return false;  // the handler's zeroed buffer: no path given
}

// The fields every new key entry carries.
p15::NewEntryFields KeyFields(const std::uint8_t* id, std::uint32_t idLength, const Bytes& authId,
                              const std::uint8_t* label, std::uint32_t labelLength, std::uint32_t keyUsage,
                              std::uint8_t accessFlags, std::uint8_t objectFlags)
{
    p15::NewEntryFields f;
    f.id = Copy(id, idLength);
    f.authId = authId;
    f.hasLabel = labelLength != 0;
    f.label = Copy(label, labelLength);
    // Only the low 16 bits of the usage reach the entry, which covers the bits GenerateKeyPair
    // maps, the highest being 0x8000.
    f.usage = static_cast<std::uint16_t>(keyUsage);
    f.hasAccessFlags = true;
    f.accessFlags = accessFlags;
    f.objectFlags = objectFlags;
    return f;
}

// The entry's fields with the place its value was stored at.
p15::NewEntryFields Placed(const p15::NewEntryFields& f, const Bytes& path, std::uint32_t offset,
                           std::uint32_t length)
{
    // Works on a copy, so the base fields stay free of any place and the entry can be built once
    // the real path and offset are known.
    p15::NewEntryFields e = f;
    e.path = path;
    e.index = offset;
    e.length = length;
    return e;
}

} // namespace

// Common start of the key creators: loads the directories, refuses an id already used by a key of
// the same kind, then finds the PIN's authId and the directory file to extend. The duplicate check
// is per kind, which is what lets GenerateKeyPair give both halves one id. An invalid key and a
// duplicate id return the same code, and nothing has been allocated at that point.
CK_RV CProfilePKCS15::KeyFile(const std::uint8_t* id, std::uint32_t idLength, std::uint8_t kind, bool keyValid,
                              std::uint8_t code, std::uint8_t index, Bytes* authId, std::uint8_t* file)
{
    CK_RV rv = LoadDirectories();
    if (rv != CKR_OK)
        return rv;
    if (FindObjectById(id, idLength, kind) != 0 || !keyValid)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    *authId = PinAuthIdOf(index);
    return ChooseFile(code, *authId, file);
}

// Second half of a creation, once the directory has been changed in memory. It writes the value
// before the directory file, so an entry on the card does not point at an area still to be filled.
// An error passed in as rv skips both writes and goes straight to the undo, so callers can hand
// over a failed append without cleaning up themselves. SaveEncoding must have been called on dir
// beforehand.
CK_RV CProfilePKCS15::FinishValue(CK_RV rv, const ValueCreation& c, Dir& dir, const std::uint8_t* placePath,
                                  std::uint32_t placePathLength, std::uint32_t placeOffset, bool fromFreeList,
                                  bool rewrite, std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength,
                                  std::uint8_t* path, std::uint32_t* pathLength, std::uint32_t* offset)
{
    const auto size = static_cast<std::uint32_t>(c.value.size());
    bool written = false;
    if (rv == CKR_OK) {
        rv = WriteFile(placePath, placePathLength, placeOffset, c.value.data(), size, index, pin, pinLength);
        // Set even when the write failed, because part of the value may have reached the card and
        // must be zeroed as well.
        written = true;
    }
    if (rv == CKR_OK && rewrite)
        rv = RewriteDirectory(c.code, c.file, index, pin, pinLength);
    if (rv == CKR_OK) {
        // The output arguments are filled only on success; after a failure the caller's path,
        // length and offset are as they were.
        std::memcpy(path, placePath, placePathLength);
        *pathLength = placePathLength;
        *offset = placeOffset;
        return CKR_OK;
    }
    if (written) {
        const Bytes zeros(size, 0);
        (void)WriteFile(placePath, placePathLength, placeOffset, zeros.data(), size, index, pin, pinLength);
    }
    (void)dir.RestoreEncoding();
    // Only a place taken through the allocator is given back. A fallback place was worked out from
    // the listed areas and was never removed from the free list by this creation.
    if (fromFreeList)
        (void)ReleaseSpace(placePath, placePathLength, placeOffset, size, c.authId.data(),
                           static_cast<std::uint32_t>(c.authId.size()), c.mode);
    return UserResult(rv);
}

// Any failure gives an empty authId, which the callers treat as an object without a PIN reference:
// ChooseFile then looks for entries that have no authId either.
Bytes CProfilePKCS15::PinAuthIdOf(std::uint8_t index)
{
    std::uint8_t buf[64];
    std::uint32_t n = sizeof buf;
    if (GetPinAuthId(index, buf, &n) != CKR_OK)
        return {};
    return Bytes(buf, buf + n);
}

// A directory file can be extended only if it was loaded, was reached through a path and has a
// nonzero ODF ordinal. The kind must match too, which keeps a file listed for another kind of
// object from being chosen.
bool CProfilePKCS15::IsRewritable(const File& f, std::uint8_t kind) const
{
    return f.dir.IsLoaded() && f.viaPath && f.odfKind == kind && f.odfOrdinal != 0;
}

// Chooses the directory file for a new entry in three passes over the rewritable files: one with a
// live entry under the same authId, then one with no live entries, then file 0. With file 0
// holding authId 01 and file 1 empty, a new object under 02 goes to file 1; were file 1 also in
// use under 01, it would go to file 0. CKR_DEVICE_MEMORY means that no pass found a file.
CK_RV CProfilePKCS15::ChooseFile(std::uint8_t code, const Bytes& authId, std::uint8_t* file)
{
    std::uint8_t kind = 0;
    Array* array = ArrayOf(code, &kind);
    if (array == nullptr)
        return CKR_DEVICE_ERROR;
    // Deleted entries still count in GetCount, so a file is empty for this purpose when each of
    // its entries is marked deleted.
    auto live = [](const Dir& d) {
        for (std::uint8_t i = 0; i < d.GetCount(); ++i)
            if (!d.IsDeleted(i))
                return true;
        return false;
    };
    for (std::uint8_t f = 0; f < array->size(); ++f) {
        const File& file_ = *(*array)[f];
        if (!IsRewritable(file_, kind))
            continue;
        for (std::uint8_t i = 0; i < file_.dir.GetCount(); ++i) {
            if (file_.dir.IsDeleted(i))
                continue;
            std::uint8_t a[64];
            std::uint32_t n = sizeof a;
            // An entry whose authId cannot be read is treated as having none. The zero-length test
            // below also keeps memcmp from being called with the null data pointer an empty vector
            // may have.
            if (file_.dir.GetAuthId(i, a, &n) != p15::kOk)
                n = 0;
            if (n == authId.size() && (n == 0 || std::memcmp(a, authId.data(), n) == 0)) {
                *file = f;
                return CKR_OK;
            }
        }
    }
    for (std::uint8_t f = 0; f < array->size(); ++f)
        if (IsRewritable(*(*array)[f], kind) && !live((*array)[f]->dir)) {
            *file = f;
            return CKR_OK;
        }
    if (!array->empty() && IsRewritable(*(*array)[0], kind)) {
        *file = 0;
        return CKR_OK;
    }
    return CKR_DEVICE_MEMORY;
}

// Finds a place for the value, builds the directory entry for that place, appends it in memory and
// lets FinishValue do the card writes. The caller fills in c, whose entry callback is called here
// once the place is known. c is taken by reference, so callbacks that refer to the caller's own
// ValueCreation see the same value, and the caller can wipe that value afterwards.
CK_RV CProfilePKCS15::StoreValue(ValueCreation& c, std::uint8_t index, const std::uint8_t* pin,
                                 std::uint32_t pinLength, std::uint8_t* path, std::uint32_t* pathLength,
                                 std::uint32_t* offset)
{
    std::uint8_t kind = 0;
    Array* array = ArrayOf(c.code, &kind);
    if (array == nullptr)
        return CKR_DEVICE_ERROR;
    Dir& dir = (*array)[c.file]->dir;
    const auto size = static_cast<std::uint32_t>(c.value.size());
    std::uint8_t placePath[p15::kMaxPath];
    std::uint32_t placePathLength = 0, placeOffset = 0;
    bool fromFreeList = true;
    CK_RV rv = AllocateSpace(placePath, &placePathLength, &placeOffset, size, c.authId.data(),
                             static_cast<std::uint32_t>(c.authId.size()), c.mode, index, pin, pinLength);
    if (rv != CKR_OK) {
        // Key material stops here: its creators set fallback to false, so a full free list is an
        // error instead of a reason to store the key somewhere else.
        if (!c.fallback)
            return UserResult(rv);
        Bytes where = c.givenPath;
        if (c.fallbackFromDirectory) {
            // The file of the entry under the same authId, else of the first entry.
            std::uint8_t use = 0xFF;
            for (std::uint8_t i = 0; i < dir.GetCount() && use == 0xFF; ++i) {
                std::uint8_t a[64];
                std::uint32_t n = sizeof a;
                if (!dir.IsDeleted(i) && dir.GetAuthId(i, a, &n) == p15::kOk && n == c.authId.size() &&
                    (n == 0 || std::memcmp(a, c.authId.data(), n) == 0))
                    use = i;
            }
            // No entry shares the authId, so entry 0 supplies the file. If its path cannot be read
            // either, the creation ends with that error.
            if (use == 0xFF)
                use = 0;
            std::uint8_t p[p15::kMaxPath];
            std::uint32_t n = sizeof p;
            CK_RV r = dir.GetPath(use, p, &n, nullptr, nullptr);
            if (r != p15::kOk)
                return r;
            where.assign(p, p + n);
        }
        // With neither a given path nor one from the directory, the allocator's original error is
        // the one reported.
        if (where.empty())
            return UserResult(rv);
        p15::CP15FreeSpace list;
        Bytes old;
        // An unreadable free list does not stop the fallback. The search then gets a null list and
        // has only the listed places to go by.
        const bool haveList = ReadFreeSpace(list, old) == CKR_OK;
        rv = p15::FindFreeArea(ListedPlaces(), haveList ? &list : nullptr, where, size, &placeOffset);
        if (rv != CKR_OK)
            return rv;
        std::memcpy(placePath, where.data(), where.size());
        placePathLength = static_cast<std::uint32_t>(where.size());
        fromFreeList = false;
    }
    const Bytes place(placePath, placePath + placePathLength);
    // The encoding is saved before the append, because FinishValue restores it on any later
    // failure.
    dir.SaveEncoding();
    std::uint8_t entry = 0;
    const Bytes element = c.entry(place, placeOffset);
    // An empty element means the entry could not be built. The error still goes through
    // FinishValue, so that the place taken above is returned.
    rv = element.empty() ? CKR_DEVICE_ERROR : dir.AppendElement(element.data(), element.size(), &entry);
    return FinishValue(rv, c, dir, placePath, placePathLength, placeOffset, fromFreeList, true, index, pin, pinLength,
                       path, pathLength, offset);
}

// Splits on the extractable attribute. An extractable RSA key is encoded as a TLV sequence and
// stored as a file value through StoreValue, and keyReference is then its offset. Any other key
// goes to CreateKeyFile, where keyReference names a key slot instead. On input *pathLength is the
// buffer's capacity and must be at least kMaxPath.
CK_RV CProfilePKCS15::CreatePrivateKey(const std::uint8_t* id, std::uint32_t idLength, const std::uint8_t* label,
                                       std::uint32_t labelLength, CardKeySpec* key, std::uint8_t objectFlags,
                                       std::uint8_t keyAttributes, std::uint32_t keyUsage, std::uint8_t index,
                                       const std::uint8_t* pin, std::uint32_t pinLength, std::uint8_t* path,
                                       std::uint32_t* pathLength, std::uint32_t* keyReference)
{
    if (key == nullptr || path == nullptr || pathLength == nullptr || keyReference == nullptr ||
        *pathLength < p15::kMaxPath)
        return CKR_ARGUMENTS_BAD;
    Bytes authId;
    std::uint8_t file = 0;
    CK_RV rv = KeyFile(id, idLength, 0, true, 1, index, &authId, &file);
    if (rv != CKR_OK)
        return rv;
    // For a local key the upper four bits are replaced by 0xB0 and the lower four are kept, so
    // 0x08 is recorded as 0xB8. The branch below tests keyAttributes, not this derived value.
    const std::uint8_t accessFlags =
        (keyAttributes & kLocal) ? static_cast<std::uint8_t>((keyAttributes & 0x0F) | 0xB0) : keyAttributes;
    p15::NewEntryFields f = KeyFields(id, idLength, authId, label, labelLength, keyUsage, accessFlags, objectFlags);
    f.modulusBits = key->modulusBits;

    if (keyAttributes & kExtractable) {
        // Key class 0 is RSA (the record's key type tells its component form).
        if (key->keyClass != 0)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        Bytes c;
        PutComponent(c, 0x80, key->modulus);
        PutComponent(c, 0x81, key->publicExponent);
        PutComponent(c, 0x82, key->privateExponent);
        PutComponent(c, 0x83, key->prime1);
        PutComponent(c, 0x84, key->prime2);
        PutComponent(c, 0x85, key->exponent1);
        PutComponent(c, 0x86, key->exponent2);
        PutComponent(c, 0x87, key->coefficient);
        Bytes value = p15::Tlv(0x30, c);
        // The components, the encoded value and the copy held in vc are separate buffers with the
        // same key bytes, so each is wiped on its own, including on the early return for an
        // oversized value.
        Wipe(c);
        if (value.size() > kDirectorySize) {
            Wipe(value);
            return CKR_DEVICE_ERROR;
        }
        ValueCreation vc;
        vc.code = 1;
        vc.file = file;
        vc.value = value;
        // The entry callback runs after value has been wiped, so the length it records is taken
        // here.
        const auto storedLength = static_cast<std::uint32_t>(value.size());
        Wipe(value);
        vc.mode = 0xC0;  // key material needs its PIN
        vc.authId = authId;
        vc.fallback = false;
        // The real offset goes into the entry: the value is read back from there.
        vc.entry = [&](const Bytes& p, std::uint32_t o) {
            return p15::PrivateRsaKeyEntry(Placed(f, p, o, storedLength));
        };
        std::uint32_t offset = 0;
        rv = StoreValue(vc, index, pin, pinLength, path, pathLength, &offset);
        Wipe(vc.value);
        if (rv == CKR_OK)
            *keyReference = offset;
        return rv;
    }
    return CreateKeyFile(f, file, authId, key, objectFlags, index, pin, pinLength, path, pathLength, keyReference);
}

// Creates a key the card holds in a slot. The order is: take a slot, log in, clear an unused slot
// 0 file, create the key, then add the PrKDF entry. The slot is allocated with size 0 and mode
// 0x20, and the release must use the same figures. Index 0 is accepted only for a key not marked
// private, and an index above 2 is refused.
CK_RV CProfilePKCS15::CreateKeyFile(p15::NewEntryFields& f, std::uint8_t file, const Bytes& authId,
                                    CardKeySpec* key, std::uint8_t objectFlags, std::uint8_t index,
                                    const std::uint8_t* pin, std::uint32_t pinLength, std::uint8_t* path,
                                    std::uint32_t* pathLength, std::uint32_t* keyReference)
{
    // The key is bound to its PIN on the card (PIN index 1: condition 3, 2: 4);
    // only a key without a PIN is usable freely.
    std::uint32_t use = 6;
    if (index == 1)
        use = AccessConditions::FirstPin;
    else if (index == 2)
        use = AccessConditions::SecondPin;
    else if (index != 0 || (objectFlags & kPrivate))
        return CKR_DEVICE_ERROR;
    if (m_card == nullptr)
        return CKR_DEVICE_ERROR;
    std::uint8_t slotPath[p15::kMaxPath];
    std::uint32_t slotPathLength = 0, slot = 0;
    CK_RV rv = AllocateSpace(slotPath, &slotPathLength, &slot, 0, authId.data(),
                             static_cast<std::uint32_t>(authId.size()), 0x20, index, pin, pinLength);
    if (rv != CKR_OK)
        return CKR_FUNCTION_NOT_SUPPORTED;
    Dir& dir = m_prkdf[file]->dir;
    dir.SaveEncoding();
    // From here on each failure must leave through undo, which puts the directory back in memory
    // and returns the slot.
    auto undo = [&](CK_RV result) {
        (void)dir.RestoreEncoding();
        (void)ReleaseSpace(slotPath, slotPathLength, slot, 0, authId.data(), static_cast<std::uint32_t>(authId.size()),
                           0x20);
        return UserResult(result);
    };
    rv = index ? Login(index, pin, pinLength, false) : CKR_OK;
    if (rv != CKR_OK)
        return undo(rv);
    if (slot == 0) {
        // Slot 0 is the whole key file: it is made again, unless a listed key uses it.
        bool inUse = false;
        const Bytes keyFile(slotPath, slotPath + slotPathLength);
        // A listed place counts as soon as its path equals the key file's path, whatever its
        // offset, because deleting the file would take all keys in it.
        for (const p15::ListedPlace& l : ListedPlaces())
            inUse = inUse || l.path == keyFile;
        if (!inUse)
            (void)m_card->DeleteFileByPath(slotPath, slotPathLength, 0, nullptr, 0);
    }
    AccessConditions access;
    access[AccessConditions::Compute] = use;
    access[AccessConditions::Delete] = AccessConditions::Always;
    key->keyNumber = static_cast<std::uint8_t>(slot);
    // The length is passed by pointer, so a copy is used; slotPathLength is still needed by undo,
    // the entry and the caller's output.
    std::uint32_t n = slotPathLength;
    rv = m_card->CreateFileByPath(4, slotPath, &n, 0, nullptr, 0, &access, reinterpret_cast<std::uint8_t*>(key),
                                  sizeof *key, nullptr, 0, nullptr, 0, nullptr, 0);
    if (rv != CKR_OK)
        return undo(rv);
    // Read after the card call, which receives the record through a writable pointer. Without a
    // stated size the bit count comes from the modulus length: 256 bytes give 2048.
    if (key->modulusBits == 0 && key->modulus.length)
        f.modulusBits = key->modulus.length * 8;
    f.path.assign(slotPath, slotPath + slotPathLength);
    // The entry describes a slot, not a byte range, so it has no index or length. Slot 0 is
    // identified by the path alone and gets no key reference.
    f.hasIndex = false;
    f.hasLength = false;
    f.hasKeyReference = slot != 0;
    f.keyReference = slot;
    const Bytes element = p15::PrivateRsaKeyEntry(f);
    std::uint8_t entry = 0;
    rv = dir.AppendElement(element.data(), element.size(), &entry);
    if (rv == CKR_OK)
        rv = RewriteDirectory(1, file, index, pin, pinLength);
    if (rv != CKR_OK)
        return undo(rv);
    std::memcpy(path, slotPath, slotPathLength);
    *pathLength = slotPathLength;
    *keyReference = slot ? 0x8000u + (slot & 0xFF) : 0;
    return CKR_OK;
}

// Stores an RSA public key as a file value. Unlike private keys it may use a fallback place: the
// path the caller put into the output buffer, tried when the allocator finds nothing.
CK_RV CProfilePKCS15::CreatePublicKey(const std::uint8_t* id, std::uint32_t idLength, const std::uint8_t* label,
                                      std::uint32_t labelLength, CardKeySpec* key, std::uint8_t objectFlags,
                                      std::uint8_t keyAttributes, std::uint32_t keyUsage, std::uint8_t index,
                                      const std::uint8_t* pin, std::uint32_t pinLength, std::uint8_t* path,
                                      std::uint32_t* pathLength, std::uint32_t* keyReference)
{
    if (key == nullptr || path == nullptr || pathLength == nullptr || keyReference == nullptr ||
        *pathLength < p15::kMaxPath)
        return CKR_ARGUMENTS_BAD;
    // The lengths are checked against the record's buffers because the encoder below is given
    // those lengths to read by.
    const bool keyValid = key->keyClass == 0 && key->modulus.length != 0 &&
                          key->modulus.length <= sizeof key->modulus.bytes &&
                          key->publicExponent.length <= sizeof key->publicExponent.bytes;
    Bytes authId;
    std::uint8_t file = 0;
    CK_RV rv = KeyFile(id, idLength, 1, keyValid, 2, index, &authId, &file);
    if (rv != CKR_OK)
        return rv;
    p15::NewEntryFields f = KeyFields(id, idLength, authId, label, labelLength, keyUsage, keyAttributes, objectFlags);
    std::uint32_t bits = key->modulusBits;
    if (bits == 0) {
        // Leading zero bytes are not counted, since a DER integer may carry one for the sign. A
        // 257-byte modulus starting with 00 gives (257 - 1) * 8 = 2048. Whole bytes are counted,
        // not the leading zero bits of the first nonzero byte.
        std::uint32_t n = key->modulus.length, skip = 0;
        while (skip < n && key->modulus.bytes[skip] == 0)
            ++skip;
        bits = (n - skip) * 8;
    }
    f.modulusBits = bits;
    ValueCreation vc;
    vc.code = 2;
    vc.file = file;
    vc.value = p15::RsaPublicKey(key->modulus.bytes, key->modulus.length, key->publicExponent.bytes,
                                 key->publicExponent.length);
    vc.mode = ValueMode(objectFlags, pinLength);
    vc.authId = authId;
    vc.fallback = true;
    // The capacity check above needs at least kMaxPath and GivenPath refuses more, so a path
    // accepted here is exactly kMaxPath bytes long. It is copied because StoreValue writes its
    // result to the same buffer.
    if (GivenPath(path, pathLength))
        vc.givenPath.assign(path, path + *pathLength);
    // The callback refers to the local vc and f, so it must not outlive this call; StoreValue runs
    // it before returning.
    vc.entry = [&](const Bytes& p, std::uint32_t o) {
        return p15::PublicRsaKeyEntry(Placed(f, p, o, static_cast<std::uint32_t>(vc.value.size())));
    };
    return StoreValue(vc, index, pin, pinLength, path, pathLength, keyReference);
}

// Secret keys are stored as readable values, so a key without the extractable attribute is
// refused. The value goes through StoreValue with no fallback, and the local copy is wiped whether
// or not that succeeds.
CK_RV CProfilePKCS15::CreateSecretKey(const std::uint8_t* id, std::uint32_t idLength, const std::uint8_t* label,
                                      std::uint32_t labelLength, CardKeySpec* key, std::uint8_t objectFlags,
                                      std::uint8_t keyAttributes, std::uint32_t keyUsage, std::uint8_t index,
                                      const std::uint8_t* pin, std::uint32_t pinLength, std::uint8_t* path,
                                      std::uint32_t* pathLength, std::uint32_t* keyReference)
{
    if (!(keyAttributes & kExtractable))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (key == nullptr || path == nullptr || pathLength == nullptr || keyReference == nullptr ||
        *pathLength < p15::kMaxPath || key->secretLength > sizeof key->secretValue)
        return CKR_ARGUMENTS_BAD;
    Bytes authId;
    std::uint8_t file = 0;
    CK_RV rv = KeyFile(id, idLength, 2, true, 3, index, &authId, &file);
    if (rv != CKR_OK)
        return rv;
    const p15::NewEntryFields f =
        KeyFields(id, idLength, authId, label, labelLength, keyUsage, keyAttributes, objectFlags);
    // A trial entry without a place shows whether this key class can be described at all. Doing it
    // here refuses an unsupported class before any space is taken or key bytes are copied.
    if (p15::SecretKeyEntry(key->keyClass, f).empty())
        return CKR_ATTRIBUTE_VALUE_INVALID;
    ValueCreation vc;
    vc.code = 3;
    vc.file = file;
    vc.value.assign(key->secretValue, key->secretValue + key->secretLength);
    vc.mode = 0xC0;  // key material needs its PIN
    vc.authId = authId;
    vc.fallback = false;
    vc.entry = [&](const Bytes& p, std::uint32_t o) {
        return p15::SecretKeyEntry(key->keyClass, Placed(f, p, o, key->secretLength));
    };
    rv = StoreValue(vc, index, pin, pinLength, path, pathLength, keyReference);
    Wipe(vc.value);
    return rv;
}

// Data objects carry no id, so there is no duplicate check, and two objects with the same label
// can be stored. A null value is accepted when its length is zero.
CK_RV CProfilePKCS15::CreateDataObject(const std::uint8_t* application, std::uint32_t applicationLength,
                                       const std::uint8_t* label, std::uint32_t labelLength,
                                       const std::uint8_t* value, std::uint32_t valueLength,
                                       std::uint8_t objectFlags, std::uint8_t index, const std::uint8_t* pin,
                                       std::uint32_t pinLength, std::uint8_t* path, std::uint32_t* pathLength,
                                       std::uint32_t* offset)
{
    if (path == nullptr || pathLength == nullptr || offset == nullptr || *pathLength < p15::kMaxPath ||
        (value == nullptr && valueLength != 0) || valueLength > kDirectorySize)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = LoadDirectories();
    if (rv != CKR_OK)
        return rv;
    const Bytes authId = PinAuthIdOf(index);
    std::uint8_t file = 0;
    rv = ChooseFile(7, authId, &file);
    if (rv != CKR_OK)
        return rv;
    p15::NewEntryFields f;
    f.authId = authId;
    f.hasLabel = labelLength != 0;
    f.label = Copy(label, labelLength);
    f.objectFlags = objectFlags;
    f.hasApplicationName = applicationLength != 0;
    f.applicationName = Copy(application, applicationLength);
    ValueCreation vc;
    vc.code = 7;
    vc.file = file;
    vc.value = Copy(value, valueLength);
    vc.mode = ValueMode(objectFlags, pinLength);
    vc.authId = authId;
    vc.fallback = true;
    // The fallback place comes from the existing entries of the chosen directory file, as the
    // caller has no way to name one in this path.
    vc.fallbackFromDirectory = true;
    vc.entry = [&](const Bytes& p, std::uint32_t o) { return p15::DataObjectEntry(Placed(f, p, o, valueLength)); };
    return StoreValue(vc, index, pin, pinLength, path, pathLength, offset);
}

// Checks that a certificate belongs to the key already stored under its id, by looking for the
// certificate's modulus in the stored public key or certificate. The first entry with that id that
// can be read decides; public keys are searched before certificates. With nothing to compare
// against the answer is true, so a first certificate under a new id is accepted. A certificate
// that yields no modulus is refused.
bool CProfilePKCS15::CheckCertificateKey(const std::uint8_t* id, std::uint32_t idLength,
                                         const std::uint8_t* certificate, std::uint32_t length)
{
    Bytes modulus;
    if (!p15::CertificateModulus(certificate, length, &modulus))
        return false;
    if (LoadDirectories() != CKR_OK)
        return true;
    for (const Array* array : {&m_pukdf, &m_cdf})
        for (const auto& file : *array)
            for (std::uint8_t i = 0; i < file->dir.GetCount(); ++i) {
                if (file->dir.IsDeleted(i) || !file->dir.IdEquals(i, id, idLength))
                    continue;
                std::uint8_t p[p15::kMaxPath];
                std::uint32_t n = sizeof p, offset = 0, len = 0;
                if (file->dir.GetPath(i, p, &n, &offset, &len) != p15::kOk)
                    continue;
                // An entry with no length, or one of kDirectorySize or more, is read with the full
                // limit, and the result is then cut to what the card returned.
                Bytes data(len && len < kDirectorySize ? len : kDirectorySize);
                std::uint32_t got = static_cast<std::uint32_t>(data.size());
                // No PIN is passed, so an object that cannot be read this way is skipped and the
                // next match is tried.
                if (ReadFile(p, n, offset, data.data(), &got, 1, 0, nullptr, 0) != CKR_OK)
                    continue;
                data.resize(got < data.size() ? got : data.size());
                // A plain byte search is enough, because the modulus appears unchanged within both
                // encodings and neither has to be parsed.
                return std::search(data.begin(), data.end(), modulus.begin(), modulus.end()) != data.end();
            }
    return true;
}

// Stores a certificate and either adds a directory entry or updates the one that already describes
// the allocated area. It does not use StoreValue, because the allocator may hand back the area of
// a listed certificate, but it shares FinishValue for the writes and the undo.
CK_RV CProfilePKCS15::CreateCertificate(const std::uint8_t* id, std::uint32_t idLength, const std::uint8_t* label,
                                        std::uint32_t labelLength, const std::uint8_t* der, std::uint32_t derLength,
                                        std::uint8_t objectFlags, std::uint8_t index, const std::uint8_t* pin,
                                        std::uint32_t pinLength, std::uint8_t* path, std::uint32_t* pathLength,
                                        std::uint32_t* offset)
{
    if (path == nullptr || pathLength == nullptr || offset == nullptr || *pathLength < p15::kMaxPath ||
        der == nullptr || derLength == 0 || derLength > kDirectorySize)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = LoadDirectories();
    if (rv != CKR_OK)
        return rv;
    if (!CheckCertificateKey(id, idLength, der, derLength))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // The CA test comes first, so a CA certificate gets code 5 even when a private key has the
    // same id. Otherwise a matching private key gives 4 and no match leaves 6.
    std::uint8_t code = 6;
    if (p15::IsCACertificate(der, derLength))
        code = 5;
    else if (FindObjectById(id, idLength, 0) != 0)
        code = 4;
    // The authId is recorded only when a PIN was supplied, whereas keys and data objects look it
    // up from the index alone.
    const Bytes authId = pin && pinLength ? PinAuthIdOf(index) : Bytes();
    std::uint8_t file = 0;
    rv = ChooseFile(code, authId, &file);
    if (rv != CKR_OK)
        return rv;
    std::uint8_t kind = 0;
    Dir& dir = (*ArrayOf(code, &kind))[file]->dir;
    const std::uint8_t mode = ValueMode(objectFlags, pinLength);
    dir.SaveEncoding();
    std::uint8_t placePath[p15::kMaxPath];
    std::uint32_t placePathLength = 0, placeOffset = 0;
    bool fromFreeList = true;
    std::uint8_t reuse = 0xFF;
    rv = AllocateCertificateSpace(placePath, &placePathLength, &placeOffset, derLength, authId.data(),
                                  static_cast<std::uint32_t>(authId.size()), mode, index, pin, pinLength, der,
                                  derLength);
    if (rv == CKR_OK) {
        // A live entry with the same path and offset shows that the allocator returned an area
        // already listed, so appending would list the area twice.
        for (std::uint8_t i = 0; i < dir.GetCount() && reuse == 0xFF; ++i)
            if (!dir.IsDeleted(i) && dir.PathEquals(i, placePath, placePathLength, placeOffset))
                reuse = i;
    } else {
        // No free area: after what the file's listed certificates use.
        fromFreeList = false;
        std::uint8_t first = 0xFF;
        // Here the fallback file is picked by id, not by authId as in StoreValue; entry 0 is used
        // when no live entry has the id.
        for (std::uint8_t i = 0; i < dir.GetCount() && first == 0xFF; ++i)
            if (!dir.IsDeleted(i) && dir.IdEquals(i, id, idLength))
                first = i;
        if (first == 0xFF)
            first = 0;
        std::uint32_t n = sizeof placePath;
        rv = dir.GetPath(first, placePath, &n, nullptr, nullptr);
        if (rv != p15::kOk)
            return rv;
        placePathLength = n;
        p15::CP15FreeSpace list;
        Bytes old;
        const bool haveList = ReadFreeSpace(list, old) == CKR_OK;
        rv = p15::FindFreeArea(ListedPlaces(), haveList ? &list : nullptr, Bytes(placePath, placePath + n),
                               derLength, &placeOffset);
        if (rv != CKR_OK)
            return rv;
    }
    const Bytes place(placePath, placePath + placePathLength);
    p15::NewEntryFields f;
    f.path = place;
    f.index = placeOffset;
    f.length = derLength;
    f.id = Copy(id, idLength);
    f.authId = authId;
    f.objectFlags = objectFlags;
    f.hasLabel = labelLength != 0;
    f.label = Copy(label, labelLength);
    bool rewrite = true;
    std::uint8_t entry = 0;
    const Bytes made = p15::CertificateEntry(f);
    if (reuse != 0xFF && code != 5) {
        // The area still held this key's certificate: the entry is reused, with
        // the new certificate's id, authId and flags; its label changes only
        // when one is given.
        Bytes element;
        rv = dir.GetElement(reuse, element);
        std::uint32_t recorded = 0;
        std::uint8_t p[p15::kMaxPath];
        std::uint32_t n = sizeof p, o = 0;
        // The new certificate must have exactly the recorded length for the entry to be reused. If
        // 900 bytes are recorded and 950 are offered, the creation fails before anything is
        // written; an entry that records no length passes.
        if (rv == p15::kOk && dir.GetPath(reuse, p, &n, &o, &recorded) == p15::kOk && recorded != 0 &&
            recorded != derLength)
            rv = CKR_DEVICE_MEMORY;
        if (rv == p15::kOk) {
            // The edits are made on a copy of the element, and the original is kept to see whether
            // they changed anything.
            Bytes before = element;
            Bytes flags;
            p15::PutNamedBits(flags, &objectFlags, 1);
            bool ok = p15::EditId(element, f.id) && p15::EditCommon(element, p15::CommonField::Flags, &flags);
            Bytes authIdTlv = p15::Tlv(0x04, authId);
            // An empty authId is passed as null, not as an empty octet string, so the entry does
            // not end up with a zero-length PIN reference.
            ok = ok && p15::EditCommon(element, p15::CommonField::AuthId, authId.empty() ? nullptr : &authIdTlv);
            if (labelLength) {
                Bytes labelTlv = p15::Tlv(0x0C, f.label);
                ok = ok && p15::EditCommon(element, p15::CommonField::Label, &labelTlv);
            }
            ok = ok && p15::EditPath(element, false, place, placeOffset, true, derLength);
            rv = ok ? dir.SetElement(reuse, element.data(), element.size()) : CKR_DEVICE_ERROR;
            // When the edits leave the element byte for byte the same, the directory file on the
            // card is already right and its rewrite is skipped; only the value is written.
            rewrite = element != before;
            entry = reuse;
        }
    } else {
        rv = dir.AppendElement(made.data(), made.size(), &entry);
    }
    // The entry callback stays unset, because FinishValue does not call it and the directory
    // element has been dealt with above.
    ValueCreation vc;
    vc.code = code;
    vc.file = file;
    vc.value.assign(der, der + derLength);
    vc.mode = mode;
    vc.authId = authId;
    return FinishValue(rv, vc, dir, placePath, placePathLength, placeOffset, fromFreeList, rewrite, index, pin,
                       pinLength, path, pathLength, offset);
}

// Creates the private half first, then the public half from the same record. CreatePublicKey
// refuses an empty modulus, so the record must hold one once the private key has been created. If
// the public half fails, the private key is deleted again and the public key's error is returned.
CK_RV CProfilePKCS15::GenerateKeyPair(const std::uint8_t* id, std::uint32_t idLength, const std::uint8_t* label,
                                      std::uint32_t labelLength, CardKeySpec* parameters, std::uint8_t objectFlags,
                                      std::uint8_t keyAttributes, std::uint32_t keyUsage, std::uint8_t index,
                                      const std::uint8_t* pin, std::uint32_t pinLength, std::uint8_t* privatePath,
                                      std::uint32_t* privatePathLength, std::uint32_t* privateReference,
                                      std::uint8_t* publicPath, std::uint32_t* publicPathLength,
                                      std::uint32_t* publicOffset)
{
    if (parameters == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = CreatePrivateKey(id, idLength, label, labelLength, parameters, objectFlags,
                                static_cast<std::uint8_t>(keyAttributes | kLocal), keyUsage, index, pin, pinLength,
                                privatePath, privatePathLength, privateReference);
    if (rv != CKR_OK)
        return rv;
    // The public key's usage: decrypt -> encrypt, sign -> verify,
    // signRecover -> verifyRecover, unwrap -> wrap.
    std::uint32_t usage = keyUsage & ~(0x4000u | 0x2000u | 0x1000u | 0x0400u);
    if (keyUsage & 0x4000)
        usage |= 0x8000;
    if (keyUsage & 0x2000)
        usage |= 0x0200;
    if (keyUsage & 0x1000)
        usage |= 0x0100;
    if (keyUsage & 0x0400)
        usage |= 0x0800;
    // The private flag is dropped, so the public value is stored under mode 0x40 or 0 and not
    // 0xC0.
    rv = CreatePublicKey(id, idLength, label, labelLength, parameters, static_cast<std::uint8_t>(objectFlags & ~kPrivate),
                         static_cast<std::uint8_t>(keyAttributes | kLocal), usage, index, pin, pinLength, publicPath,
                         publicPathLength, publicOffset);
    if (rv != CKR_OK)
        (void)DeletePrivateKey(privatePath, *privatePathLength, *privateReference, index, pin, pinLength);
    return rv;
}
