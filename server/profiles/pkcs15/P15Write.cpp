// CProfilePKCS15: what it writes to the card.  EF(UnusedSpace) is read, changed
// in memory (P15FreeSpace) and written again at every call; a directory file
// is written back to the very file it was read from (the ODF entry recorded
// when it was loaded), never to the n-th file of its kind.
#include <cstring>

#include "server/profiles/pkcs15/ProfilePKCS15.h"

#include "server/profiles/pkcs15/P15Certificate.h"

using p15::Bytes;

namespace {

// Two zero bytes, written directly behind the last object so that the rest of a longer earlier
// content does not follow it at once.
constexpr std::uint8_t kEnd[2] = {0, 0};

bool Fits16(std::uint32_t n) { return n <= p15::kMaxPath; }

// A place taken from the list must fit the caller's path buffer.
CK_RV PlaceFits(const p15::Place& place)
{
    return Fits16(static_cast<std::uint32_t>(place.path.size())) ? CKR_OK : CKR_DEVICE_ERROR;
}

// Hands the place to the caller. The path buffer must have room for kMaxPath bytes: *pathLength is
// only written here, and PlaceFits has already held the path to that limit.
void GivePlace(const p15::Place& place, std::uint8_t* path, std::uint32_t* pathLength, std::uint32_t* offset)
{
    std::memcpy(path, place.path.data(), place.path.size());
    *pathLength = static_cast<std::uint32_t>(place.path.size());
    *offset = place.offset;
}

} // namespace

// The frame of each free-space change: read the list, let `change` edit it in memory, write it
// back. When `change` returns an error the card is not written, so a callback can refuse at any
// point. The PIN arguments are used for the write alone.
CK_RV CProfilePKCS15::ChangeFreeSpace(const std::function<CK_RV(p15::CP15FreeSpace&)>& change, std::uint8_t index,
                                      const std::uint8_t* pin, std::uint32_t pinLength)
{
    p15::CP15FreeSpace list;
    Bytes old;
    CK_RV rv = ReadFreeSpace(list, old);
    if (rv != CKR_OK)
        return rv;
    // `change` may itself read the card: the two allocating callers call ListedPlaces from inside
    // it.
    rv = change(list);
    if (rv != CKR_OK)
        return rv;
    return WriteFreeSpace(list, old, index, pin, pinLength);
}

// Fills `list` with the decoded file and `old` with the bytes as read; WriteFreeSpace needs `old`
// to undo a failed write. An empty path, which Initialize sets for a pin-pad reader that cannot
// read the file, ends here.
CK_RV CProfilePKCS15::ReadFreeSpace(p15::CP15FreeSpace& list, Bytes& old)
{
    if (m_unusedSpacePath.Length() == 0)
        return CKR_DEVICE_MEMORY;  // the card has no free-space file
    old.assign(p15::kMaxFreeSpaceFile, 0);
    std::uint32_t n = static_cast<std::uint32_t>(old.size());
    CK_RV rv = ReadFile(m_unusedSpacePath.Data(), m_unusedSpacePath.Length(), 0, old.data(), &n, 255, 0, nullptr, 0);
    if (rv != CKR_OK)
        return rv;
    // Cut to what was read, so that putting `old` back writes no padding of zeros from the assign
    // above.
    old.resize(n < old.size() ? n : old.size());
    return list.Decode(old.data(), old.size()) == p15::kOk ? CKR_OK : CKR_DEVICE_ERROR;
}

// Writes the new list from offset 0. Whatever error the write gives, the caller gets
// CKR_DEVICE_MEMORY, after an attempt to put the old bytes back whose own result is ignored. If
// the old list had 40 bytes and the new one 52, kEnd lands on offsets 40 and 41 and so cuts off
// the new tail.
CK_RV CProfilePKCS15::WriteFreeSpace(const p15::CP15FreeSpace& list, const Bytes& old, std::uint8_t index,
                                     const std::uint8_t* pin, std::uint32_t pinLength)
{
    Bytes out;
    if (list.Encode(out) != p15::kOk)
        return CKR_DEVICE_MEMORY;
    const std::uint8_t* path = m_unusedSpacePath.Data();
    const std::uint32_t pathLength = m_unusedSpacePath.Length();
    if (WriteFile(path, pathLength, 0, out.data(), static_cast<std::uint32_t>(out.size()), index, pin, pinLength) ==
        CKR_OK)
        return CKR_OK;
    // Put back what was there, so the list stays as it was.
    (void)WriteFile(path, pathLength, 0, old.data(), static_cast<std::uint32_t>(old.size()), 0, nullptr, 0);
    (void)WriteFile(path, pathLength, static_cast<std::uint32_t>(old.size()), kEnd, sizeof kEnd, 0, nullptr, 0);
    return CKR_DEVICE_MEMORY;
}

// Collects the places on the card known to be in use, for Allocate and AllocateCertificate to
// compare with the free list. They are the application's own files, the files the ODF points to,
// and the objects listed in the loaded directories. A length of 0 means that no length is known.
p15::ListedPlaces CProfilePKCS15::ListedPlaces()
{
    p15::ListedPlaces listed;
    (void)LoadDirectories();
    auto whole = [&](const std::uint8_t* p, std::uint32_t n, std::uint32_t offset) {
        if (n)
            listed.push_back({Bytes(p, p + n), offset & 0x7FFF, 0, false});
    };
    // The application's own files.
    whole(m_odfPath.Data(), m_odfPath.Length(), 0);
    whole(m_tokenInfoPath.Data(), m_tokenInfoPath.Length(), 0);
    whole(m_unusedSpacePath.Data(), m_unusedSpacePath.Length(), 0);
    // Kinds 0 to 8 are the choices of an ODF entry, 8 being the AODF. The cursor starts at 0 for
    // each kind, and 16 entries per kind is the upper bound.
    for (std::uint8_t kind = 0; kind <= 8; ++kind) {
        std::uint8_t cursor = 0;
        for (std::uint32_t k = 0; k < 16; ++k) {
            std::uint8_t path[p15::kMaxPath];
            std::uint32_t pathLength = sizeof path, offset = 0, length = 0;
            if (m_odf.NextPath(path, &pathLength, &offset, &length, kind, &cursor) != p15::kOk)
                break;
            listed.push_back({Bytes(path, path + pathLength), offset & 0x7FFF, length, false});
        }
    }
    // m_aodf is not among them: its entries describe PINs, and its files were already listed
    // through the ODF above.
    const Array* arrays[] = {&m_prkdf, &m_pukdf, &m_skdf, &m_cdf, &m_trustedCdf, &m_usefulCdf, &m_dodf};
    for (const Array* array : arrays) {
        for (const auto& file : *array) {
            const Dir& dir = file->dir;
            if (!dir.IsLoaded())
                continue;
            for (std::uint8_t i = 0; i < dir.GetCount(); ++i) {
                if (dir.IsDeleted(i))
                    continue;
                std::uint8_t path[p15::kMaxPath];
                std::uint32_t pathLength = sizeof path, offset = 0, length = 0;
                if (dir.GetPath(i, path, &pathLength, &offset, &length) != p15::kOk)
                    continue;
                p15::ListedPlace place{Bytes(path, path + pathLength), offset, length, false};
                // A private key that is not extractable is left out because its content cannot be
                // read as an object. If the read fails, the length stays 0.
                if (length == 0 && (array != &m_prkdf || dir.IsExtractable(i))) {
                    // No recorded length: the one DER object stored there.
                    Bytes object(kDirectorySize);
                    std::uint32_t n = kDirectorySize;
                    if (ReadFile(path, pathLength, offset, object.data(), &n, 1, 0, nullptr, 0) == CKR_OK && n != 0)
                        place.length = n;
                }
                if (array == &m_prkdf && !dir.IsExtractable(i)) {
                    // A key in a key file: its slot is the key reference.
                    place.keySlot = true;
                    // For a key in a key file the offset field carries the key reference:
                    // reference 3 gives offset 3 with keySlot set. A reference of 0 leaves the
                    // offset from the path.
                    if (std::uint8_t ref = dir.GetKeyReference(i))
                        place.offset = ref;
                }
                // The object marked in m_leaving does not count as occupying its place, which is
                // matched by path and offset without the length. Key slots are exempt, as their
                // offset may be a key reference.
                if (m_hasLeaving && !place.keySlot && place.path == m_leaving.path &&
                    place.offset == m_leaving.offset)
                    continue;
                listed.push_back(std::move(place));
            }
        }
    }
    return listed;
}

// Takes `size` bytes from the free list and reports where they are. The outputs are written after
// the changed list is on the card, so on an error the caller's path, length and offset stay
// untouched.
CK_RV CProfilePKCS15::AllocateSpace(std::uint8_t* path, std::uint32_t* pathLength, std::uint32_t* offset,
                                    std::uint32_t size, const std::uint8_t* authId, std::uint32_t authIdLength,
                                    std::uint8_t mode, std::uint8_t index, const std::uint8_t* pin,
                                    std::uint32_t pinLength)
{
    if (path == nullptr || pathLength == nullptr || offset == nullptr)
        return CKR_ARGUMENTS_BAD;
    p15::Place place;
    CK_RV rv = ChangeFreeSpace(
        [&](p15::CP15FreeSpace& list) -> CK_RV {
            // PlaceFits runs inside the callback on purpose: a path too long for the caller ends
            // the change before the card is written, and the space is not lost from the list.
            CK_RV r = list.Allocate(size, authId, authIdLength, mode, ListedPlaces(), &place);
            return r != CKR_OK ? r : PlaceFits(place);
        },
        index, pin, pinLength);
    if (rv == CKR_OK)
        GivePlace(place, path, pathLength, offset);
    return rv;
}

// Like AllocateSpace, but the choice of place also gets the certificate's modulus and a function
// to read objects from the card. A certificate without a readable modulus is refused before the
// free-space file is read.
CK_RV CProfilePKCS15::AllocateCertificateSpace(std::uint8_t* path, std::uint32_t* pathLength, std::uint32_t* offset,
                                               std::uint32_t size, const std::uint8_t* authId,
                                               std::uint32_t authIdLength, std::uint8_t mode, std::uint8_t index,
                                               const std::uint8_t* pin, std::uint32_t pinLength,
                                               const std::uint8_t* certificate, std::uint32_t certificateLength)
{
    if (path == nullptr || pathLength == nullptr || offset == nullptr)
        return CKR_ARGUMENTS_BAD;
    Bytes modulus;
    if (!p15::CertificateModulus(certificate, certificateLength, &modulus))
        return CKR_DEVICE_ERROR;
    // Reads at most `room` bytes at a place and shrinks `object` to what came back. A card error
    // is passed on as the return code, with `object` still at its full size.
    auto read = [this](const Bytes& p, std::uint32_t at, std::uint32_t room, Bytes* object) -> p15::Rv {
        object->assign(room, 0);
        std::uint32_t n = room;
        CK_RV r = ReadFile(p.data(), static_cast<std::uint32_t>(p.size()), at, object->data(), &n, 1, 0, nullptr, 0);
        if (r != CKR_OK)
            return r;
        object->resize(n < room ? n : room);
        return p15::kOk;
    };
    p15::Place place;
    CK_RV rv = ChangeFreeSpace(
        [&](p15::CP15FreeSpace& list) -> CK_RV {
            CK_RV r = list.AllocateCertificate(size, authId, authIdLength, mode, ListedPlaces(), modulus, read, &place);
            return r != CKR_OK ? r : PlaceFits(place);
        },
        index, pin, pinLength);
    if (rv == CKR_OK)
        GivePlace(place, path, pathLength, offset);
    return rv;
}

// Gives a place back to the list. No PIN is passed on, so the write uses index 0. A null path is
// accepted only together with length 0.
CK_RV CProfilePKCS15::ReleaseSpace(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                                   std::uint32_t size, const std::uint8_t* authId, std::uint32_t authIdLength,
                                   std::uint8_t mode)
{
    if (path == nullptr && pathLength != 0)
        return CKR_ARGUMENTS_BAD;
    return ChangeFreeSpace([&](p15::CP15FreeSpace& list) -> CK_RV { return list.Release(path, pathLength, offset, size, authId, authIdLength, mode); }, 0, nullptr, 0);
}

// The counterpart of AllocateSpace for a place the caller already knows: it names path, offset and
// size itself instead of receiving them.
CK_RV CProfilePKCS15::ClaimSpace(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                                 std::uint32_t size)
{
    if (path == nullptr && pathLength != 0)
        return CKR_ARGUMENTS_BAD;
    return ChangeFreeSpace([&](p15::CP15FreeSpace& list) -> CK_RV { return list.Claim(path, pathLength, offset, size); }, 0, nullptr, 0);
}

// Maps a caller's directory code to its array and to the ODF kind. The two numberings differ at
// the start: code 2 is kind 1, while code 3 is kind 3, because kind 2 (trusted public keys) has no
// code. An unknown code gives null and leaves *kind alone.
CProfilePKCS15::Array* CProfilePKCS15::ArrayOf(std::uint8_t code, std::uint8_t* kind)
{
    switch (code) {
    case 1: *kind = 0; return &m_prkdf;
    case 2: *kind = 1; return &m_pukdf;
    case 3: *kind = 3; return &m_skdf;
    case 4: *kind = 4; return &m_cdf;
    case 5: *kind = 5; return &m_trustedCdf;
    case 6: *kind = 6; return &m_usefulCdf;
    case 7: *kind = 7; return &m_dodf;
    case 8: *kind = 8; return &m_aodf;
    default: return nullptr;
    }
}

// Encodes one loaded directory and writes it over the file it came from. Codes are those of
// ArrayOf, and `file` is the position in the array, not in the ODF. If the write fails, the old
// bytes are put back as far as the card allows.
CK_RV CProfilePKCS15::RewriteDirectory(std::uint8_t code, std::uint8_t file, std::uint8_t index,
                                       const std::uint8_t* pin, std::uint32_t pinLength)
{
    std::uint8_t kind = 0;
    Array* array = ArrayOf(code, &kind);
    if (array == nullptr || file >= array->size())
        return CKR_DEVICE_ERROR;
    File& f = *(*array)[file];
    // Only a directory read from a file of the code's own kind is written:
    // trusted public keys (kind 2) listed in pukdf and directories held
    // inside the ODF have no file of their own to take the new content.
    if (!f.dir.IsLoaded() || f.odfKind != kind || !f.viaPath || f.odfOrdinal == 0)
        return CKR_DEVICE_ERROR;
    // Copied before Encode and Decode run on the directory; this is what goes back to the card
    // when the write fails.
    const Bytes old = f.dir.Encoding();
    Bytes out;
    if (f.dir.Encode(out) != p15::kOk)
        return CKR_DEVICE_ERROR;
    // The new encoding must pass the same decoder that will read it from the card, before a byte
    // of it is written.
    if (f.dir.Decode(out.data(), out.size()) != p15::kOk)
        return CKR_DEVICE_ERROR;
    // The place of the file it was read from: its own ODF entry.
    std::uint8_t path[p15::kMaxPath];
    std::uint32_t pathLength = sizeof path, offset = 0, length = 0;
    // odfOrdinal is the cursor as it stood after the entry was read, so one less makes NextPath
    // start at that entry. For ordinal 3 the cursor goes in as 2 and must come out as 3; any other
    // value means that a different entry was found.
    std::uint8_t cursor = static_cast<std::uint8_t>(f.odfOrdinal - 1);
    CK_RV rv = m_odf.NextPath(path, &pathLength, &offset, &length, kind, &cursor);
    if (rv != p15::kOk)
        return rv;
    if (cursor != f.odfOrdinal)
        return CKR_DEVICE_ERROR;
    offset &= 0x7FFF;
    // A directory inside a larger file stops at its recorded length: a longer
    // encoding would run over whatever follows it.
    if (length != 0 && out.size() > length)
        return CKR_DEVICE_MEMORY;
    // The end mark is written only if it fits too. With a recorded length of 100, 98 bytes of
    // content leave room for it and 99 do not.
    const bool endRoom = length == 0 || out.size() + sizeof kEnd <= length;
    rv = WriteFile(path, pathLength, offset, out.data(), static_cast<std::uint32_t>(out.size()), index, pin,
                   pinLength);
    if (rv == CKR_OK) {
        if (endRoom)
            (void)WriteFile(path, pathLength, offset + static_cast<std::uint32_t>(out.size()), kEnd, sizeof kEnd,
                            index, pin, pinLength);
        return CKR_OK;
    }
    // Both codes are translated for the caller, other errors pass unchanged. The attempts to
    // restore the file below do not alter rv.
    if (rv == CKR_PIN_INCORRECT)
        rv = CKR_USER_NOT_LOGGED_IN;
    else if (rv == CKR_DEVICE_ERROR)
        rv = CKR_DEVICE_MEMORY;
    (void)WriteFile(path, pathLength, offset, old.data(), static_cast<std::uint32_t>(old.size()), index, pin,
                    pinLength);
    if (length == 0 || old.size() + sizeof kEnd <= length)
        (void)WriteFile(path, pathLength, offset + static_cast<std::uint32_t>(old.size()), kEnd, sizeof kEnd, index,
                        pin, pinLength);
    return rv;
}
