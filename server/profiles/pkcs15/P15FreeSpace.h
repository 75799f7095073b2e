// EF(UnusedSpace) in memory: the list of free areas of a PKCS #15 card and the
// operations that take an area for a new object value, give one back after a
// deletion, and take back a returned area when a change is undone.  The list
// never touches the card; CProfilePKCS15 reads the file, runs one operation
// and writes the file again (see its AllocateSpace, ReleaseSpace, ...).
//
// The file comes from the card and is hostile: an element past the data, more
// than 255 entries, a path over 16 bytes or an index or length that is negative
// or above 32 bits fails the whole file with CKR_DEVICE_ERROR.
//
// Nothing the list hands out may destroy an object in use: every allocation is
// checked against the places the directories list (a stale or crafted free
// entry over a listed object is passed over), a release that overlaps a free
// area is refused, and a released area joins a neighbour only when an
// allocation under the release's own mode and authId could take that neighbour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/profiles/pkcs15/P15Der.h"
#include "server/profiles/pkcs15/P15Objects.h"

namespace p15 {

// Area modes (the PKCS #15 AccessMode bits of the allocation).
constexpr std::uint8_t kModeRead = 0x80;
constexpr std::uint8_t kModeUpdate = 0x40;
constexpr std::uint8_t kModeExecute = 0x20;
constexpr std::uint8_t kModePrivate = 0xC0;
constexpr std::uint8_t kModeNone = 0xFF;  // a place returned without a rule

// The largest EF(UnusedSpace) read or written, its trailing 00 00 included.
constexpr std::size_t kMaxFreeSpaceFile = 4096;

struct AccessRule {
    Bytes mode;       // contents of the accessMode BIT STRING (unused-bit count first)
    Bytes condition;  // the whole securityCondition element
    // First octet of the mode bits; `has` false for an empty accessMode.
    std::uint8_t ModeBits(bool* has) const;
    bool ConditionIsAuthId(const std::uint8_t* authId, std::size_t length) const;
    bool ConditionNamesNoPin() const;  // a one-octet ENUMERATED
    bool operator==(const AccessRule& o) const { return mode == o.mode && condition == o.condition; }
};

struct FreeArea {
    Bytes path;
    bool hasIndex = false;
    std::int64_t index = 0;
    bool hasLength = false;
    std::int64_t length = 0;
    bool hasAuthId = false;
    Bytes authId;
    bool hasRules = false;
    std::vector<AccessRule> rules;
    Bytes pathExtra;   // elements of the Path after its length, kept as read
    Bytes extra;       // elements of the entry after its rules, kept as read

    std::int64_t Start() const { return hasIndex ? index : 0; }
    bool SameProtection(const FreeArea& o) const
    {
        return hasAuthId == o.hasAuthId && authId == o.authId && hasRules == o.hasRules && rules == o.rules;
    }
};

// The PKCS #15 rule test of the allocating operations (see the .cpp).
bool MatchAccessRule(const AccessRule& rule, std::uint8_t mode, const std::uint8_t* authId, std::size_t length);

// A place the directories list: a byte range of a file, or a key slot (the
// key number in a key file).  A byte range of length 0 has no recorded length
// and is taken to reach the end of the file.
struct ListedPlace {
    Bytes path;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    bool keySlot = false;
};
using ListedPlaces = std::vector<ListedPlace>;

// What an allocation took.
struct Place {
    Bytes path;
    std::uint32_t offset = 0;
};

// Reads the first DER object of an area (at most `room` bytes) for the
// certificate allocation; a failure passes the area over.
using AreaReader = std::function<Rv(const Bytes& path, std::uint32_t offset, std::uint32_t room, Bytes* object)>;

class CP15FreeSpace {
public:
    Rv Decode(const std::uint8_t* data, std::size_t length);
    // The list followed by 00 00; CKR_DEVICE_MEMORY when it would not fit the file.
    Rv Encode(Bytes& out) const;

    // Takes an area of n bytes (n 0: a whole entry, a key slot) from the
    // qualifying entry nearest the end of the list.  0x31 when none qualifies,
    // 0x30 for a negative index or length.
    Rv Allocate(std::uint32_t n, const std::uint8_t* authId, std::size_t authIdLength, std::uint8_t mode,
                const ListedPlaces& listed, Place* place);
    // As Allocate, preferring an area that still holds this modulus, then an
    // empty area, then any.
    Rv AllocateCertificate(std::uint32_t n, const std::uint8_t* authId, std::size_t authIdLength, std::uint8_t mode,
                           const ListedPlaces& listed, const Bytes& modulus, const AreaReader& read, Place* place);
    // Returns n bytes at `offset` of `path` (n 0: the key slot `offset`).
    // 0x30 when they overlap a free area.
    Rv Release(const std::uint8_t* path, std::size_t pathLength, std::uint32_t offset, std::uint32_t n,
               const std::uint8_t* authId, std::size_t authIdLength, std::uint8_t mode);
    // Undoes a Release whose area joined the following free area.
    Rv Claim(const std::uint8_t* path, std::size_t pathLength, std::uint32_t offset, std::uint32_t n);

    std::vector<FreeArea>& Areas() { return m_areas; }
    const std::vector<FreeArea>& Areas() const { return m_areas; }

    // Whether an entry qualifies for an allocation of n bytes in the mode.
    static bool Qualifies(const FreeArea& a, std::uint32_t n, std::uint8_t mode, const std::uint8_t* authId,
                          std::size_t authIdLength);

private:
    bool Overlaps(const FreeArea& a, std::uint32_t n, const ListedPlaces& listed) const;
    Rv Take(std::size_t i, std::uint32_t n, Place* place);
    std::vector<FreeArea> m_areas;
};

// The invariant of a free list against the places the directories list:
// no two free areas of one file overlap and no free area lies over a listed
// place.  Empty when it holds, else what breaks it.
std::string CheckFreeSpace(const CP15FreeSpace& list, const ListedPlaces& listed);

} // namespace p15
