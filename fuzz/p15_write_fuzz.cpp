// Feeds hostile EF(UnusedSpace) and directory files to what the PKCS #15
// profile writes: the free list's allocations, releases and claims, and the
// profile's free-space steps, directory rewrites, object creation, changes and
// deletions on a card whose files come from the input.  The input is read as:
//   byte 0     flags (unused bits are ignored)
//   then up to five files, each a two-byte big-endian length and its bytes:
//   EF(UnusedSpace), PrKDF, PuKDF, CDF and DODF;
//   the rest are operations of six bytes each (operation, then five arguments).
// Properties checked (a violation traps):
//   - a list that decodes encodes to at most the file's room;
//   - an allocation never hands out bytes of a place the directories list;
//   - no operation makes two free areas overlap when none did before.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FileCard.h"
#include "server/cards/Card.h"
#include "server/profiles/pkcs15/P15FreeSpace.h"
#include "server/profiles/pkcs15/ProfilePKCS15.h"

namespace {

using FuzzReader = fuzzing::FileCardReader;

// Takes the length explicitly, so zero bytes inside a path such as 3F 00 stay part of the key
// instead of ending it.
std::string Key(const uint8_t* p, uint32_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Files by path; reads and writes bounded by a file size limit; key files
// created and deleted by path.
class FuzzCard : public CCard {
public:
    explicit FuzzCard(CReader* reader) : CCard(reader, 0) {}
    static constexpr uint32_t kLimit = 8192;
    std::map<std::string, std::vector<uint8_t>> files;

    CK_RV ReadFileByPath(const uint8_t* path, uint32_t n, uint32_t offset, uint8_t* buffer, uint32_t* len,
                         uint32_t, uint8_t, const uint8_t*, uint32_t) override
    {
        auto it = files.find(Key(path, n));
        if (it == files.end())
            return CKR_DEVICE_ERROR;
        return fuzzing::ServeFile(it->second, offset, buffer, len);
    }
    CK_RV WriteFileByPath(const uint8_t* path, uint32_t n, uint32_t offset, const uint8_t* data, uint32_t len,
                          uint8_t, const uint8_t*, uint32_t) override
    {
        // The subtraction avoids 32-bit wrap: offset 0xFFFFFFF0 with len 0x20 would add up to 0x10
        // and pass a plain sum test. Past this point offset + len is at most 8192.
        if (offset > kLimit || len > kLimit - offset)
            return CKR_DEVICE_ERROR;
        // A write to an unknown path creates the file, and a gap before offset is filled with
        // zeros: 4 bytes written at 100 into a new file leave it 104 bytes long.
        std::vector<uint8_t>& f = files[Key(path, n)];
        if (f.size() < offset + len)
            f.resize(offset + len);
        // data may be null when len is 0, and memcpy must not be given a null pointer even for
        // zero bytes.
        if (len)
            std::memcpy(f.data() + offset, data, len);
        return CKR_OK;
    }
    CK_RV CreateFileByPath(std::uint32_t kind, const std::uint8_t* path, std::uint32_t* pathLen, std::uint32_t,
                           const std::uint8_t*, std::uint32_t, AccessConditions*, std::uint8_t* data,
                           std::uint32_t dataLen, std::uint8_t*, std::uint32_t, std::uint32_t*, std::uint8_t,
                           const std::uint8_t*, std::uint32_t) override
    {
        if (pathLen == nullptr)
            return CKR_ARGUMENTS_BAD;
        files[Key(path, *pathLen)].assign(16, 0);
        // The size test comes before the cast, so a block of another length is not read as a
        // CardKeySpec. The caller's own block is filled in, which is how the modulus gets back to
        // it.
        if (kind == 4 && data != nullptr && dataLen == sizeof(CardKeySpec)) {
            auto* key = reinterpret_cast<CardKeySpec*>(data);
            if (key->generateOnCard) {
                // 512 bits give 64 bytes. A modulus too large for the array gets length 0, which
                // also keeps the memset below inside the array.
                const std::uint32_t bytes = key->modulusBits / 8;
                key->modulus.length = bytes <= sizeof key->modulus.bytes ? bytes : 0;
                std::memset(key->modulus.bytes, 0xA5, key->modulus.length);
            }
        }
        return CKR_OK;
    }
    CK_RV DeleteFileByPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t, const std::uint8_t*,
                           std::uint32_t) override
    {
        return files.erase(Key(path, n)) ? CKR_OK : CKR_DEVICE_ERROR;
    }
    CK_RV SelectApplication(const uint8_t*, uint32_t) override { return CKR_DEVICE_ERROR; }
    CK_RV VerifyPin(uint8_t, const uint8_t*, uint32_t) override { return CKR_OK; }
};

// Reads two digits at a time, in either letter case, without checking that they are hex digits:
// "4d" gives 4 * 16 + 13 = 77. A single digit left at the end is dropped.
std::vector<uint8_t> Hex(const char* text)
{
    std::vector<uint8_t> out;
    for (const char* p = text; p[0] && p[1]; p += 2) {
        auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
        out.push_back(static_cast<uint8_t>(nib(p[0]) * 16 + nib(p[1])));
    }
    return out;
}

bool FreeAreasOverlap(const p15::CP15FreeSpace& list)
{
    // Only the free areas among themselves: no listed places.
    std::string broken = p15::CheckFreeSpace(list, {});
    return !broken.empty();
}

void Trap() { __builtin_trap(); }

// The list on its own, driven by the operations.
void RunList(const std::vector<uint8_t>& file, const uint8_t* ops, size_t n)
{
    p15::CP15FreeSpace list;
    if (list.Decode(file.data(), file.size()) != p15::kOk)
        return;
    std::vector<uint8_t> out;
    if (list.Encode(out) == p15::kOk && out.size() > p15::kMaxFreeSpaceFile)
        Trap();
    // Listed places made from the list's own paths, so they meet its areas.
    p15::ListedPlaces listed;
    // Makes up to four entries, with the numbers 0 and 0, 37 and 11, 74 and 22, 111 and 33; the
    // second and fourth set the flag.
    for (size_t i = 0; i < list.Areas().size() && i < 4; ++i)
        listed.push_back({list.Areas()[i].path, static_cast<uint32_t>(i * 37), static_cast<uint32_t>(i * 11),
                          (i & 1) != 0});
    // The input may decode to a list that already overlaps, which is no violation. Asking once is
    // enough: if this is false, the first overlap traps; if it is true, the overlap check stays
    // off for the whole run.
    const bool overlapped = FreeAreasOverlap(list);
    for (size_t k = 0; k + 6 <= n; k += 6) {
        const uint8_t* o = ops + k;
        const uint32_t size = static_cast<uint32_t>(o[1]) * 4;
        const uint32_t offset = static_cast<uint32_t>(o[2]) * 4;
        const uint8_t modes[] = {0x00, 0x20, 0x40, 0xC0, 0xFF, 0x80};
        const uint8_t mode = modes[o[3] % sizeof modes];
        const uint8_t authId = o[4] & 3;
        const uint32_t authIdLength = authId ? 1 : 0;
        // Taken from the areas as they stand now, since earlier operations change them, so Release
        // and Claim meet paths the list knows. An empty list needs the fixed path, as the index
        // would otherwise be taken modulo 0.
        p15::Bytes path = list.Areas().empty() ? p15::Bytes{0x44, 0x01}
                                               : list.Areas()[o[5] % list.Areas().size()].path;
        switch (o[0] % 4) {
        case 0: {
            p15::Place place;
            if (list.Allocate(size, &authId, authIdLength, mode, listed, &place) == p15::kOk && size != 0) {
                // Two ranges meet when each starts before the other ends: a place listed at 74
                // with length 22 ends at 96, so 8 bytes handed out at 92 trap, because 92 < 96 and
                // 74 < 100. The sums are 64-bit so they cannot wrap, and a listed length of 0
                // counts as 0xFFFFFFFF. Key slots are exempt.
                for (const p15::ListedPlace& l : listed)
                    if (l.path == place.path && !l.keySlot &&
                        place.offset < static_cast<uint64_t>(l.offset) + (l.length ? l.length : 0xFFFFFFFFull) &&
                        l.offset < static_cast<uint64_t>(place.offset) + size)
                        Trap();
            }
            break;
        }
        case 1:
            (void)list.Release(path.data(), path.size(), offset, size, &authId, authIdLength, mode);
            break;
        case 2:
            (void)list.Claim(path.data(), path.size(), offset, size);
            break;
        default: {
            p15::Place place;
            const p15::Bytes modulus = {o[5], o[4]};
            // Answers from the offset alone, so a run can be repeated. It yields 0 to 2 bytes, cut
            // to room, and fails when at % 5 is 4: at 8 it gives 08 08 with success, at 14 it
            // fills in 0E 0E and still returns an error.
            auto read = [&](const p15::Bytes&, uint32_t at, uint32_t room, p15::Bytes* object) -> p15::Rv {
                object->assign(at % 3, static_cast<uint8_t>(at));
                if (object->size() > room)
                    object->resize(room);
                return at % 5 == 4 ? p15::kDeviceError : p15::kOk;
            };
            (void)list.AllocateCertificate(size, &authId, authIdLength, mode, listed, modulus, read, &place);
            break;
        }
        }
        if (!overlapped && FreeAreasOverlap(list))
            Trap();
        if (list.Encode(out) == p15::kOk && out.size() > p15::kMaxFreeSpaceFile)
            Trap();
    }
}

// The profile on a card with these files.
void RunProfile(const std::vector<std::vector<uint8_t>>& parts, const uint8_t* ops, size_t n)
{
    FuzzReader reader;
    FuzzCard card(&reader);
    // The order must match that of the files in the input, since parts[i] is stored under dir[i].
    const std::string dir[] = {Key(Hex("5033").data(), 2), Key(Hex("4402").data(), 2), Key(Hex("4403").data(), 2),
                               Key(Hex("4404").data(), 2), Key(Hex("4405").data(), 2)};
    card.files[Key(Hex("5032").data(), 2)] = Hex("301d020100040303123f0c0441434d45800954657374204361726403020520");
    // The literals join into one string before Hex reads it, and the cuts fall inside a byte: the
    // first holds 15 digits, the last 1, and all 80 together give 40 bytes. Changing the length of
    // one shifts the bytes after it.
    card.files[Key(Hex("5031").data(), 2)] =
        Hex("a80630040402440" "1a00630040402440" "2a10630040402440" "3a40630040402440" "4a70630040402440" "5");
    card.files[Key(Hex("4401").data(), 2)] =
        Hex("303730110c08557365722050494e030206400401023003040101a11d301b0302020c0a010102010402010880010104010030"
            "0604043f005015");
    // A file the input does not supply stays out of the map, so reading it fails; one supplied
    // with length 0 exists.
    for (size_t i = 0; i < parts.size() && i < 5; ++i)
        card.files[dir[i]] = parts[i];
    // The results below are ignored, so the operations also run on a profile that failed to
    // initialise or load.
    CProfilePKCS15 profile(&card);
    (void)profile.Initialize();
    (void)profile.LoadDirectories();
    const uint8_t pin[8] = {'1', '2', '3', '4', 0, 0, 0, 0};
    for (size_t k = 0; k + 6 <= n; k += 6) {
        const uint8_t* o = ops + k;
        uint8_t path[16] = {0x44, 0x05};
        uint32_t pathLength = 2, offset = static_cast<uint32_t>(o[2]) * 4;
        const uint32_t size = static_cast<uint32_t>(o[1]) * 4;
        const uint8_t authId = o[4] & 3;
        const uint8_t id[2] = {o[1], o[2]};
        CardKeySpec key;
        key.modulusBits = 512;
        key.generateOnCard = o[3] & 1;
        key.publicExponent.length = 1;
        key.publicExponent.bytes[0] = 3;
        uint32_t ref = 0;
        switch (o[0] % 12) {
        case 0:
            (void)profile.AllocateSpace(path, &pathLength, &offset, size, &authId, authId ? 1 : 0, o[3], 1, pin, 4);
            break;
        case 1:
            (void)profile.ReleaseSpace(path, pathLength, offset, size, &authId, authId ? 1 : 0, o[3]);
            break;
        case 2:
            (void)profile.ClaimSpace(path, pathLength, offset, size);
            break;
        case 3:
            (void)profile.RewriteDirectory(static_cast<uint8_t>(o[1] % 10), static_cast<uint8_t>(o[2] % 6), 1, pin,
                                           4);
            break;
        case 4: {
            const std::vector<uint8_t> value(size % 300, o[5]);
            (void)profile.CreateDataObject(nullptr, 0, id, 2, value.data(), static_cast<uint32_t>(value.size()),
                                           o[3], o[4] & 1, pin, (o[4] & 1) ? 4 : 0, path, &pathLength, &offset);
            break;
        }
        case 5:
            // Here pathLength goes in as the full room of path; the cases above leave it at 2, the
            // length of the path already there.
            pathLength = 16;
            (void)profile.CreatePrivateKey(id, 1, id, 2, &key, o[3], o[4], 0x2000, o[5] & 3, pin, 4, path, &pathLength,
                                           &ref);
            break;
        case 6: {
            uint8_t pub[16];
            uint32_t pubLength = 16, pubOffset = 0;
            pathLength = 16;
            (void)profile.GenerateKeyPair(id, 1, nullptr, 0, &key, o[3], o[4], 0x6000, 1, pin, 4, path, &pathLength,
                                          &ref, pub, &pubLength, &pubOffset);
            break;
        }
        case 7:
            // The value passed is the operation stream itself, at most 120 bytes, so each such
            // operation in a run offers the same bytes.
            pathLength = 16;
            (void)profile.CreateCertificate(id, 1, nullptr, 0, ops, static_cast<uint32_t>(n), o[3], 1, pin, 4, path,
                                            &pathLength, &offset);
            break;
        case 8:
        case 9: {
            // Delete or relabel what the profile lists, by its listed place.
            uint8_t c = 0;
            uint8_t lp[32], lid[32], llabel[32];
            ProfileObjectRecord r;
            r.path = lp;
            r.pathLength = sizeof lp;
            r.id = lid;
            r.idLength = sizeof lid;
            r.label = llabel;
            r.labelLength = sizeof llabel;
            CK_RV found = CKR_DEVICE_ERROR;
            // The cursor starts at 0 each time, so this asks for the first object of the kind. The
            // deletion below switches on o[1] % 4 again, so lookup and deletion agree on the kind.
            switch (o[1] % 4) {
            case 0: found = profile.FindNextPrivateKey(&r, &c); break;
            case 1: found = profile.FindNextPublicKey(&r, &c); break;
            case 2: found = profile.FindNextCertificate(&r, &c); break;
            default: found = profile.FindNextDataObject(&r, &c); break;
            }
            // lp is passed on with this length, so a value above its 32 bytes would let the next
            // call read past the buffer.
            if (found != CKR_OK || r.pathLength > sizeof lp)
                break;
            if (o[0] % 12 == 9) {
                (void)profile.SetObjectLabel(lp, r.pathLength, r.offset, id, 2, 1, pin, 4);
                (void)profile.SetObjectId(lp, r.pathLength, r.offset, id, 1, 1, pin, 4);
                break;
            }
            switch (o[1] % 4) {
            case 0: (void)profile.DeletePrivateKey(lp, r.pathLength, r.offset, 1, pin, 4); break;
            case 1: (void)profile.DeletePublicKey(lp, r.pathLength, r.offset, 1, pin, 4); break;
            case 2: (void)profile.DeleteCertificate(lp, r.pathLength, r.offset, 1, pin, 4); break;
            default: (void)profile.DeleteDataObject(lp, r.pathLength, r.offset, 1, pin, 4); break;
            }
            break;
        }
        case 10: {
            const std::vector<uint8_t> value(size % 200, o[5]);
            // This call takes the room of path as a separate argument, so pathLength stays the
            // length of the path itself.
            pathLength = 2;
            (void)profile.WriteDataObject(path, &pathLength, sizeof path, &offset, value.data(),
                                          static_cast<uint32_t>(value.size()), 1, pin, 4);
            break;
        }
        default:
            (void)profile.DeleteDataObject(path, pathLength, offset, 1, pin, 4);
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    std::vector<std::vector<uint8_t>> parts;
    size_t pos = 1;
    // Stops at five files so that the rest can be operations. With fewer than five, at most one
    // byte is left and no operation runs.
    while (pos + 2 <= size && parts.size() < 5) {
        size_t n = (static_cast<size_t>(data[pos]) << 8) | data[pos + 1];
        pos += 2;
        // A length beyond the input is cut to what is left instead of rejecting it: 01 02 asks for
        // 258 bytes and gets 10 if only 10 remain.
        if (n > size - pos)
            n = size - pos;
        parts.emplace_back(data + pos, data + pos + n);
        pos += n;
    }
    if (parts.empty())
        return 0;
    const uint8_t* ops = data + pos;
    const size_t opsLength = size - pos;
    // Both runs read the same operation bytes, each in its own way, capped at 100 operations for
    // the list and 20 for the profile.
    RunList(parts[0], ops, opsLength > 600 ? 600 : opsLength);
    RunProfile(parts, ops, opsLength > 120 ? 120 : opsLength);
    return 0;
}
