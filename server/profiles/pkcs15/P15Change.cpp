// CProfilePKCS15: changing a data object's value, an object's id or label, and
// deleting objects.  An object is named by the path and offset under which it
// was listed or created; a key in a key file by its path and 0x8000 + its key
// reference.  An entry the card marks not modifiable is neither changed nor
// deleted (CKR_ATTRIBUTE_READ_ONLY).
#include <cstring>

#include "platform/SecureMemory.h"
#include "server/profiles/pkcs15/P15Certificate.h"
#include "server/profiles/pkcs15/P15Entries.h"
#include "server/profiles/pkcs15/ProfilePKCS15.h"

using p15::Bytes;

namespace {

// A PIN the card refused during a write is reported as a missing login; other results pass through
// unchanged.
CK_RV UserResult(CK_RV rv) { return rv == CKR_PIN_INCORRECT ? CKR_USER_NOT_LOGGED_IN : rv; }


} // namespace

// Decides whether entry i is the object the caller names. The path must agree byte for byte, and
// then either the key reference or the index in the path must agree with the offset. keys is set
// for directory code 1 only, so other kinds are compared by index alone.
bool CProfilePKCS15::EntryAt(const Dir& dir, std::uint8_t i, bool keys, const std::uint8_t* path,
                             std::uint32_t pathLength, std::uint32_t offset) const
{
    // Deleted entries still count in GetCount, so they have to be skipped here or an old name
    // would match again.
    if (dir.IsDeleted(i))
        return false;
    std::uint8_t p[p15::kMaxPath];
    std::uint32_t n = sizeof p, index = 0, length = 0;
    if (dir.GetPath(i, p, &n, &index, &length) != p15::kOk || n != pathLength ||
        (n && std::memcmp(p, path, n) != 0))
        return false;
    const std::uint8_t ref = keys ? dir.GetKeyReference(i) : 0;
    // A reference of 0x83 is matched by offset 0x8083 and no longer by its index. A reference of 0
    // means there is none, and the index decides.
    if (ref != 0)
        return offset == 0x8000u + ref;  // as the enumeration lists it
    return index == offset;
}

// Searches the directories in the order of codes and stops at the first match. LoadDirectories
// must have run before. The result points into the loaded directory, so changes made through
// found->dir act on the profile's own copy and not on a duplicate.
bool CProfilePKCS15::FindEntry(std::initializer_list<std::uint8_t> codes, const std::uint8_t* path,
                               std::uint32_t pathLength, std::uint32_t offset, Found* found)
{
    if (path == nullptr || pathLength > p15::kMaxPath)
        return false;
    for (std::uint8_t code : codes) {
        std::uint8_t kind = 0;
        Array* array = ArrayOf(code, &kind);
        for (std::uint8_t f = 0; f < array->size(); ++f) {
            const Dir& dir = (*array)[f]->dir;
            for (std::uint8_t i = 0; i < dir.GetCount(); ++i)
                if (EntryAt(dir, i, code == 1, path, pathLength, offset)) {
                    *found = {code, f, i, &(*array)[f]->dir};
                    return true;
                }
        }
    }
    return false;
}

// An entry without a readable authId gives empty Bytes, which callers pass on as a length of 0.
Bytes CProfilePKCS15::EntryAuthId(const Dir& dir, std::uint8_t i) const
{
    std::uint8_t a[32];
    std::uint32_t n = sizeof a;
    return dir.GetAuthId(i, a, &n) == p15::kOk ? Bytes(a, a + n) : Bytes();
}

// The common path of the four Delete functions for keys and data objects. The directory is
// rewritten first, and only when that succeeded is the value overwritten and its space returned. A
// failed rewrite therefore leaves both the entry and its value in place.
CK_RV CProfilePKCS15::DeleteValueObject(std::initializer_list<std::uint8_t> codes, const std::uint8_t* path,
                                        std::uint32_t pathLength, std::uint32_t offset, std::uint8_t index,
                                        const std::uint8_t* pin, std::uint32_t pinLength)
{
    CK_RV rv = LoadDirectories();
    if (rv != CKR_OK)
        return rv;
    Found at;
    if (!FindEntry(codes, path, pathLength, offset, &at))
        return CKR_DEVICE_ERROR;
    Dir& dir = *at.dir;
    if (!dir.IsModifiable(at.entry))
        return CKR_ATTRIBUTE_READ_ONLY;
    std::uint8_t p[p15::kMaxPath];
    std::uint32_t n = sizeof p, place = 0, length = 0;
    if (dir.GetPath(at.entry, p, &n, &place, &length) != p15::kOk)
        return CKR_DEVICE_ERROR;
    // The authId, the mode and the slot are taken now because they come from the entry, which
    // DeleteEntry removes below.
    const Bytes authId = EntryAuthId(dir, at.entry);
    // A private key that is not extractable lies in a key file; an extractable one is stored as a
    // value like other objects and is wiped further down.
    const bool keyFile = at.code == 1 && !dir.IsExtractable(at.entry);
    std::uint8_t mode = dir.IsPrivate(at.entry) ? 0xC0 : 0x40;
    if (keyFile)
        mode = 0x20;
    else if (at.code == 1 || at.code == 3)
        mode = 0xC0;  // key material was stored under its PIN
    // In a key file the slot is the key reference, or the index from the path when the reference
    // is 0: reference 0x81 gives slot 0x81, reference 0 with index 2 gives slot 2. Other objects
    // are released by place and length instead.
    const std::uint32_t slot = keyFile ? (dir.GetKeyReference(at.entry) ? dir.GetKeyReference(at.entry) : place) : 0;
    // The copy must be saved before the entry is changed; RestoreEncoding goes back to this state
    // if the card refuses the rewrite, so memory and card keep agreeing.
    dir.SaveEncoding();
    rv = dir.DeleteEntry(at.entry);
    if (rv == CKR_OK)
        rv = RewriteDirectory(at.code, at.file, index, pin, pinLength);
    if (rv != CKR_OK) {
        (void)dir.RestoreEncoding();
        return UserResult(rv);
    }
    if (keyFile) {
        // The key file stays on the card (the card has no way to wipe one
        // key of several); its slot is free again.
        (void)ReleaseSpace(p, n, slot, 0, authId.data(), static_cast<std::uint32_t>(authId.size()), mode);
        return CKR_OK;
    }
    // An entry that states no length gives no range to overwrite or return, so only the entry
    // goes.
    if (length) {
        // The zeros are written while the range is still claimed; after the release it may be
        // given to another object. The directory no longer lists the object, so the results here
        // don't change the answer.
        const Bytes zeros(length, 0);
        (void)WriteFile(p, n, place, zeros.data(), length, index, pin, pinLength);
        (void)ReleaseSpace(p, n, place, length, authId.data(), static_cast<std::uint32_t>(authId.size()), mode);
    }
    return CKR_OK;
}

// Code 1 makes EntryAt accept a key reference in offset, so this also finds keys that share one
// key file.
CK_RV CProfilePKCS15::DeletePrivateKey(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                                       std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength)
{
    return DeleteValueObject({1}, path, pathLength, offset, index, pin, pinLength);
}

CK_RV CProfilePKCS15::DeletePublicKey(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                                      std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength)
{
    return DeleteValueObject({2}, path, pathLength, offset, index, pin, pinLength);
}

CK_RV CProfilePKCS15::DeleteSecretKey(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                                      std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength)
{
    return DeleteValueObject({3}, path, pathLength, offset, index, pin, pinLength);
}

CK_RV CProfilePKCS15::DeleteDataObject(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                                       std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength)
{
    return DeleteValueObject({7}, path, pathLength, offset, index, pin, pinLength);
}

// Unlike DeleteValueObject, this writes over the contents before it touches the directory, because
// the certificate may have to be replaced by its public key. In that case the entry stays and its
// place on the card holds the SubjectPublicKeyInfo alone.
CK_RV CProfilePKCS15::DeleteCertificate(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                                        std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength)
{
    CK_RV rv = LoadDirectories();
    if (rv != CKR_OK)
        return rv;
    Found at;
    if (!FindEntry({4, 5, 6}, path, pathLength, offset, &at))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    Dir& dir = *at.dir;
    if (!dir.IsModifiable(at.entry))
        return CKR_ATTRIBUTE_READ_ONLY;
    std::uint8_t id[32];
    std::uint32_t idLength = sizeof id;
    // An id that can't be read counts as empty.
    if (dir.GetId(at.entry, id, &idLength) != p15::kOk)
        idLength = 0;
    std::uint8_t p[p15::kMaxPath];
    std::uint32_t n = sizeof p, place = 0, length = 0;
    if (dir.GetPath(at.entry, p, &n, &place, &length) != p15::kOk)
        return CKR_DEVICE_ERROR;
    // The certificate is the only public key of its pair: its SubjectPublicKeyInfo stays.
    const bool keep = at.code == 4 && FindObjectById(id, idLength, 1) == 0 && FindObjectById(id, idLength, 3) == 1;
    // Starts as zeros over the whole stated length, which is what a plain deletion writes. When
    // the key is kept, the content is built anew from what the card holds.
    Bytes data(length, 0);
    std::uint32_t spkiLength = 0;
    if (keep) {
        // The stated length is used if it is between 1 and kDirectorySize; otherwise the buffer
        // takes kDirectorySize bytes and is cut below to what was read.
        Bytes stored(length && length <= kDirectorySize ? length : kDirectorySize);
        std::uint32_t got = static_cast<std::uint32_t>(stored.size());
        rv = ReadFile(p, n, place, stored.data(), &got, 1, 0, nullptr, 0);
        if (rv != CKR_OK)
            return rv;
        stored.resize(got < stored.size() ? got : stored.size());
        data.assign(stored.size(), 0);
        Bytes spki;
        // The key's element is a part of the certificate, so it fits into data. With a 900-byte
        // certificate and a 294-byte key, data becomes the key followed by 606 zeros, and only
        // those 606 bytes are returned to the free space at the end. If no key can be taken out,
        // spkiLength stays 0 and the entry is deleted as usual.
        if (p15::CertificateSpki(stored.data(), stored.size(), &spki)) {
            std::copy(spki.begin(), spki.end(), data.begin());
            spkiLength = static_cast<std::uint32_t>(spki.size());
        }
    }
    // Zero if the entry states no length and nothing is kept; then neither a write nor a release
    // follows.
    const auto wipe = static_cast<std::uint32_t>(data.size());
    if (wipe) {
        rv = WriteFile(p, n, place, data.data(), wipe, index, pin, pinLength);
        if (rv != CKR_OK)
            return UserResult(rv);
    }
    // Both are read before DeleteEntry can take the entry away.
    const Bytes authId = EntryAuthId(dir, at.entry);
    const std::uint8_t mode = dir.IsPrivate(at.entry) ? 0xC0 : 0x40;
    dir.SaveEncoding();
    bool write = true;
    if (keep && spkiLength) {
        // Only an entry that states a length has to be edited, since the stored element is now
        // shorter. Without one the entry is still right as it is, and the directory file is not
        // written.
        if (length) {
            Bytes element;
            rv = dir.GetElement(at.entry, element);
            if (rv == CKR_OK)
                rv = p15::EditPath(element, false, Bytes(p, p + n), place, false, 0) ? CKR_OK : CKR_DEVICE_ERROR;
            if (rv == CKR_OK)
                rv = dir.SetElement(at.entry, element.data(), element.size());
        } else {
            write = false;
        }
    } else {
        rv = dir.DeleteEntry(at.entry);
    }
    if (rv == CKR_OK && write)
        rv = RewriteDirectory(at.code, at.file, index, pin, pinLength);
    if (rv != CKR_OK) {
        (void)dir.RestoreEncoding();
        return UserResult(rv);
    }
    // The kept public key's bytes stay out of the free list: only what follows
    // it is returned, so no later object is written over it.
    if (wipe > spkiLength)
        (void)ReleaseSpace(p, n, place + spkiLength, wipe - spkiLength, authId.data(),
                           static_cast<std::uint32_t>(authId.size()), mode);
    return CKR_OK;
}

// Changes the label in the loaded entry and then rewrites that entry's directory file. The
// object's value, path and id are not touched, so the caller's path and offset stay valid.
CK_RV CProfilePKCS15::SetObjectLabel(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                                     const std::uint8_t* label, std::uint32_t labelLength, std::uint8_t index,
                                     const std::uint8_t* pin, std::uint32_t pinLength)
{
    // A null label is accepted only with length 0, which stands for an empty label.
    if (label == nullptr && labelLength != 0)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = LoadDirectories();
    if (rv != CKR_OK)
        return rv;
    Found at;
    // Certificates of the trusted and useful directories too: their labels
    // are shown like the others' and can be changed the same way.
    if (!FindEntry({1, 2, 3, 4, 5, 6, 7}, path, pathLength, offset, &at))
        return CKR_DEVICE_ERROR;
    Dir& dir = *at.dir;
    if (!dir.IsModifiable(at.entry))
        return CKR_ATTRIBUTE_READ_ONLY;
    Bytes element;
    rv = dir.GetElement(at.entry, element);
    if (rv != CKR_OK)
        return rv;
    // The label becomes a UTF8String with its bytes taken as given: five bytes of text are stored
    // behind 0C 05. For an empty label EditCommon gets a null pointer instead of an element of
    // length 0.
    const Bytes tlv = p15::Tlv(0x0C, Bytes(label, label + labelLength));
    if (!p15::EditCommon(element, p15::CommonField::Label, labelLength ? &tlv : nullptr))
        return CKR_DEVICE_ERROR;
    // Has to come before SetElement, or there would be no earlier state to return to when the
    // rewrite fails.
    dir.SaveEncoding();
    rv = dir.SetElement(at.entry, element.data(), element.size());
    if (rv == CKR_OK)
        rv = RewriteDirectory(at.code, at.file, index, pin, pinLength);
    if (rv != CKR_OK)
        (void)dir.RestoreEncoding();
    return UserResult(rv);
}

// An id ties keys and certificates together, so the change is not limited to the named object: the
// directories with codes 1 to 4 are searched for the old id and the entries found there get the
// new one. Changing a single entry would part a key from its certificate.
CK_RV CProfilePKCS15::SetObjectId(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                                  const std::uint8_t* id, std::uint32_t idLength, std::uint8_t index,
                                  const std::uint8_t* pin, std::uint32_t pinLength)
{
    // 32 bytes is also the size of the buffers into which this class reads ids back, here and in
    // DeleteCertificate.
    if ((id == nullptr && idLength != 0) || idLength > 32)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    CK_RV rv = LoadDirectories();
    if (rv != CKR_OK)
        return rv;
    Found at;
    // Only codes 1 to 4 can be named here; a data object or a certificate of the other two
    // directories is not found.
    if (!FindEntry({1, 2, 3, 4}, path, pathLength, offset, &at))
        return CKR_DEVICE_ERROR;
    if (!at.dir->IsModifiable(at.entry))
        return CKR_ATTRIBUTE_READ_ONLY;
    std::uint8_t old[32];
    std::uint32_t oldLength = sizeof old;
    if (at.dir->GetId(at.entry, old, &oldLength) != p15::kOk)
        return CKR_DEVICE_ERROR;
    // Must stand before the search for the new id: an unchanged id would be found on the object
    // itself and be refused. It also spares the card a write.
    if (oldLength == idLength && (idLength == 0 || std::memcmp(old, id, idLength) == 0))
        return CKR_OK;
    // An id already in use is refused, because two unrelated groups of objects would otherwise
    // share it and could no longer be told apart.
    if (FindObjectById(id, idLength, 0xFF) != 0)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    const Bytes newId(id, id + idLength);
    for (std::uint8_t code : {1, 2, 3, 4}) {
        std::uint8_t kind = 0;
        Array* array = ArrayOf(code, &kind);
        for (std::uint8_t f = 0; f < array->size(); ++f) {
            Dir& dir = (*array)[f]->dir;
            for (std::uint8_t i = 0; i < dir.GetCount(); ++i) {
                // old is a copy, so the comparison still works after the named entry itself has
                // been changed.
                if (dir.IsDeleted(i) || !dir.IdEquals(i, old, oldLength))
                    continue;
                Bytes element;
                rv = dir.GetElement(i, element);
                if (rv == CKR_OK && !p15::EditId(element, newId))
                    rv = CKR_DEVICE_ERROR;
                // Saved once for each directory about to change, since each is written to the card
                // by itself.
                dir.SaveEncoding();
                if (rv == CKR_OK)
                    rv = dir.SetElement(i, element.data(), element.size());
                if (rv == CKR_OK)
                    rv = RewriteDirectory(code, f, index, pin, pinLength);
                if (rv != CKR_OK) {
                    (void)dir.RestoreEncoding();
                    return UserResult(rv);
                }
                break;  // the first entry of each file
            }
        }
    }
    return CKR_OK;
}

// Replaces the value of a data object. A value of the same length is written in place; for another
// length the old space is released, new space is allocated and the entry gets the new path. The
// value is written before the directory, so the card's directory does not point to a place that is
// still unwritten. path, pathLength and offset are updated on success only.
CK_RV CProfilePKCS15::WriteDataObject(std::uint8_t* path, std::uint32_t* pathLength, std::uint32_t pathSize,
                                      std::uint32_t* offset, const std::uint8_t* value, std::uint32_t length,
                                      std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength)
{
    if (path == nullptr || pathLength == nullptr || offset == nullptr || (value == nullptr && length != 0) ||
        *pathLength > pathSize || length > kDirectorySize)
        return CKR_ARGUMENTS_BAD;
    // A three-byte path that begins with FF is written directly at the offset. No directory entry
    // is looked up, and no space is released or allocated.
    if (*pathLength == 3 && path[0] == 0xFF)
        return WriteFile(path, 3, *offset, value, length, index, pin, pinLength);
    CK_RV rv = LoadDirectories();
    if (rv != CKR_OK)
        return rv;
    Found at;
    if (!FindEntry({7}, path, *pathLength, *offset, &at))
        return CKR_ATTRIBUTE_READ_ONLY;
    Dir& dir = *at.dir;
    if (!dir.IsModifiable(at.entry))
        return CKR_ATTRIBUTE_READ_ONLY;
    std::uint8_t p[p15::kMaxPath];
    std::uint32_t n = sizeof p, o = 0, l = 0;
    if (dir.GetPath(at.entry, p, &n, &o, &l) != p15::kOk)
        return CKR_DEVICE_ERROR;
    const Bytes authId = EntryAuthId(dir, at.entry);
    // The old value, kept to be put back when the change fails; wiped when released.
    SecureBytes old;
    if (!platform::SecureResize(old, l))
        return CKR_HOST_MEMORY;
    // Exactly l bytes must come back. With fewer, the old value could not be put back later, so
    // the call ends before anything is overwritten.
    std::uint32_t got = l;
    if (l && (ReadFile(p, n, o, old.data(), &got, 0, index, pin, pinLength) != CKR_OK || got != l))
        return CKR_DEVICE_ERROR;
    // Writes to the old place in p, n and o, which are therefore left unchanged from here on; the
    // new place is kept in np, npLength and no. Its result is dropped because the caller gets the
    // error that led here.
    auto restoreOld = [&] {
        if (l)
            (void)WriteFile(p, n, o, old.data(), l, index, pin, pinLength);
    };
    // The old value is blanked before its space is released, so it does not remain readable in a
    // range that no longer belongs to the object.
    const Bytes zeros(l, 0);
    if (l)
        (void)WriteFile(p, n, o, zeros.data(), l, index, pin, pinLength);
    std::uint8_t np[p15::kMaxPath];
    // The new place starts as the old one. If the length is unchanged it stays so, and the write
    // below lands in the old range.
    std::uint32_t npLength = n, no = o;
    std::memcpy(np, p, n);
    // Going from 40 to 40 bytes stays in place; going from 40 to 60, or to 0, takes the path
    // through release and allocation.
    const bool moves = length != l;
    const std::uint8_t mode = dir.IsPrivate(at.entry) ? 0xC0 : (pinLength ? 0x40 : 0);
    if (moves) {
        // Released before the allocation so that the new value may use the old range again. A
        // failure matters only if there was a range: with l equal to 0 there is nothing to give
        // back.
        rv = ReleaseSpace(p, n, o, l, nullptr, 0, 0xFF);
        if (rv != CKR_OK && l) {
            restoreOld();
            return rv;
        }
        // Set only around AllocateSpace and cleared straight after it, whatever its result, so
        // that no later allocation sees this range.
        m_leaving = {Bytes(p, p + n), o, l, false};
        m_hasLeaving = true;
        rv = AllocateSpace(np, &npLength, &no, length, authId.data(), static_cast<std::uint32_t>(authId.size()), mode,
                           index, pin, pinLength);
        m_hasLeaving = false;
        // Nothing points to a new place yet, so undoing takes two steps: claim the old range
        // again, which the entry still names, and write the old value into it.
        if (rv != CKR_OK) {
            (void)ClaimSpace(p, n, o, l);
            restoreOld();
            return UserResult(rv);
        }
        // Saved only when the value moves, which is also the condition for RestoreEncoding below.
        // In the other case the entry is not edited.
        dir.SaveEncoding();
        Bytes element;
        rv = dir.GetElement(at.entry, element);
        if (rv == CKR_OK)
            rv = p15::EditPath(element, true, Bytes(np, np + npLength), no, true, length) ? CKR_OK : CKR_DEVICE_ERROR;
        if (rv == CKR_OK)
            rv = dir.SetElement(at.entry, element.data(), element.size());
    }
    // A length of 0 needs no write; the entry alone then records the empty value.
    if (rv == CKR_OK && length)
        rv = WriteFile(np, npLength, no, value, length, index, pin, pinLength);
    // For an unchanged length the entry still holds the right path and length, so the directory
    // file is left alone.
    if (rv == CKR_OK && moves)
        rv = RewriteDirectory(7, at.file, index, pin, pinLength);
    if (rv == CKR_OK) {
        if (npLength > pathSize)
            return CKR_BUFFER_TOO_SMALL;
        // An object is named by its path and offset, so after a move the caller must use these new
        // values in later calls.
        std::memcpy(path, np, npLength);
        *pathLength = npLength;
        *offset = no;
        return CKR_OK;
    }
    // From here on everything is undone. The new place is blanked first because it may be, or
    // overlap, the old one; blanking it after restoreOld would erase the value just put back.
    if (length) {
        const Bytes blank(length, 0);
        (void)WriteFile(np, npLength, no, blank.data(), length, index, pin, pinLength);
    }
    // The new range is released before the old one is claimed, since the two may overlap and a
    // release afterwards would free part of the old range again.
    if (moves) {
        (void)dir.RestoreEncoding();
        (void)ReleaseSpace(np, npLength, no, length, nullptr, 0, 0xFF);
        (void)ClaimSpace(p, n, o, l);
    }
    // Comes last, when the old range belongs to the object again and no further write touches it.
    restoreOld();
    return UserResult(rv);
}
