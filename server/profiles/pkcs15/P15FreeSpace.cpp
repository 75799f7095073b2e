// EF(UnusedSpace) in memory (see P15FreeSpace.h).
#include "server/profiles/pkcs15/P15FreeSpace.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace p15 {
namespace {

// The largest index or length accepted from the file, so that a start offset fits the 32-bit field
// of a Place.
constexpr std::int64_t kMaxValue = 0xFFFFFFFFll;

// The test of n keeps memcmp from getting a null pointer, which data() of an empty vector may
// return.
bool SameBytes(const Bytes& a, const std::uint8_t* p, std::size_t n)
{
    return a.size() == n && (n == 0 || std::memcmp(a.data(), p, n) == 0);
}

bool ReadBoundedInteger(const Tlv1& t, std::int64_t* v)
{
    return ReadInteger(t.contents, t.length, v) && *v >= 0 && *v <= kMaxValue;
}

// One UnusedSpace element: SEQUENCE { Path, authId OPTIONAL, rules OPTIONAL, ... }.
bool DecodeArea(const std::uint8_t* p, std::size_t n, FreeArea* a)
{
    // Known fields are taken in a fixed order, and what follows them is kept byte for byte in
    // pathExtra or extra for EncodeArea to write back. A false return can leave the area half
    // filled, so the caller must drop it.
    TlvReader outer(p, n);
    Tlv1 seq;
    if (!outer.Next(&seq) || seq.tag != 0x30 || !outer.AtEnd())
        return false;
    TlvReader body(seq.contents, seq.length);
    Tlv1 t;
    if (!body.Next(&t) || t.tag != 0x30)
        return false;
    {
        TlvReader path(t.contents, t.length);
        Tlv1 f;
        if (!path.Next(&f) || f.tag != 0x04 || f.length > kMaxPath)
            return false;
        a->path.assign(f.contents, f.contents + f.length);
        if (path.PeekTag() == 0x02) {
            // The result of Next can be ignored here: on failure the reader does not move, so the
            // loop over the remaining elements meets the same element again and returns false. The
            // optional fields of body work the same way.
            path.Next(&f);
            if (!ReadBoundedInteger(f, &a->index))
                return false;
            a->hasIndex = true;
        }
        if (path.PeekTag() == 0x80) {
            path.Next(&f);
            if (!ReadBoundedInteger(f, &a->length))
                return false;
            a->hasLength = true;
        }
        while (!path.AtEnd()) {
            if (!path.Next(&f))
                return false;
            a->pathExtra.insert(a->pathExtra.end(), f.element, f.element + f.elementLength);
        }
    }
    if (body.PeekTag() == 0x04) {
        body.Next(&t);
        a->hasAuthId = true;
        a->authId.assign(t.contents, t.contents + t.length);
    }
    if (body.PeekTag() == 0x30) {
        body.Next(&t);
        a->hasRules = true;
        TlvReader rules(t.contents, t.length);
        while (!rules.AtEnd()) {
            Tlv1 r;
            if (!rules.Next(&r) || r.tag != 0x30 || a->rules.size() == kMaxEntries)
                return false;
            TlvReader rule(r.contents, r.length);
            Tlv1 mode, cond;
            // The first octet of a BIT STRING counts its unused bits, so it may be 0 to 7. The
            // condition may have any tag and is kept as a whole element, to be matched later and
            // written back as read.
            if (!rule.Next(&mode) || mode.tag != 0x03 || mode.length == 0 || mode.contents[0] > 7 ||
                !rule.Next(&cond) || !rule.AtEnd())
                return false;
            AccessRule ar;
            ar.mode.assign(mode.contents, mode.contents + mode.length);
            ar.condition.assign(cond.element, cond.element + cond.elementLength);
            a->rules.push_back(std::move(ar));
        }
    }
    while (!body.AtEnd()) {
        if (!body.Next(&t))
            return false;
        a->extra.insert(a->extra.end(), t.element, t.element + t.elementLength);
    }
    return true;
}

// The fields go out in the order DecodeArea reads them. hasRules alone decides whether the rules
// SEQUENCE is written, so an empty one survives a round trip.
void EncodeArea(const FreeArea& a, Bytes& out)
{
    Bytes path;
    PutTlv(path, 0x04, a.path);
    if (a.hasIndex)
        PutUnsigned(path, 0x02, static_cast<std::uint64_t>(a.index));
    if (a.hasLength)
        PutUnsigned(path, 0x80, static_cast<std::uint64_t>(a.length));
    path.insert(path.end(), a.pathExtra.begin(), a.pathExtra.end());
    Bytes body;
    PutTlv(body, 0x30, path);
    if (a.hasAuthId)
        PutTlv(body, 0x04, a.authId);
    if (a.hasRules) {
        Bytes rules;
        for (const AccessRule& r : a.rules) {
            Bytes rule;
            PutTlv(rule, 0x03, r.mode);
            rule.insert(rule.end(), r.condition.begin(), r.condition.end());
            PutTlv(rules, 0x30, rule);
        }
        PutTlv(body, 0x30, rules);
    }
    body.insert(body.end(), a.extra.begin(), a.extra.end());
    PutTlv(out, 0x30, body);
}

// [start, end) of a free area for overlap tests: an area without a length
// (a key slot, or an area taken whole) stands for its first byte.
void FreeRange(const FreeArea& a, std::int64_t* start, std::int64_t* end)
{
    *start = a.Start();
    *end = a.hasLength ? *start + a.length : *start + 1;
}

// The ranges are half open, so [0, 100) and [100, 200) do not meet. An empty range inside another
// still counts as a hit (5, 5 against 0, 10), which is why CheckFreeSpace skips areas of length 0
// and Release widens a key slot to one position.
bool Intersect(std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1)
{
    return a0 < b1 && b0 < a1;
}

// A place listed without a length is taken to reach the end of the file, so it conflicts with any
// area that ends past its offset.
void ListedRange(const ListedPlace& l, std::int64_t* start, std::int64_t* end)
{
    *start = l.offset;
    *end = l.length ? static_cast<std::int64_t>(l.offset) + l.length : std::numeric_limits<std::int64_t>::max();
}

std::string Hex(const Bytes& b)
{
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

} // namespace

// The first octet of mode is the count of unused bits, so the access bits need a second one. The
// flag tells a missing octet from one that is zero.
std::uint8_t AccessRule::ModeBits(bool* has) const
{
    *has = mode.size() >= 2;
    return *has ? mode[1] : 0;
}

bool AccessRule::ConditionIsAuthId(const std::uint8_t* authId, std::size_t length) const
{
    TlvReader r(condition.data(), condition.size());
    Tlv1 t;
    return r.Next(&t) && t.tag == 0x04 && t.length == length && (length == 0 || std::memcmp(t.contents, authId, length) == 0);
}

// Matches an ENUMERATED of one octet, the form Release writes when it gets no authId. The value
// octet is not compared.
bool AccessRule::ConditionNamesNoPin() const
{
    return condition.size() == 3 && condition[0] == 0x0A && condition[1] == 0x01;
}

// The rule matches the area mode:
//   0x20            the mode bits have execute (any condition);
//   0, no authId    read or update, with a condition that names no PIN;
//   0x40            read without update and no PIN, or update without read under the authId;
//   0xC0            read or update under the authId;
//   anything else   never.
bool MatchAccessRule(const AccessRule& rule, std::uint8_t mode, const std::uint8_t* authId, std::size_t length)
{
    bool has = false;
    std::uint8_t m = rule.ModeBits(&has);
    if (!has)
        return false;
    const bool read = (m & kModeRead) != 0;
    const bool update = (m & kModeUpdate) != 0;
    switch (mode) {
    case kModeExecute:
        return (m & kModeExecute) != 0;
    case 0:
        return length == 0 && (read || update) && rule.ConditionNamesNoPin();
    case kModeUpdate:
        // An area under this mode can carry two rules, one for reading without a PIN and one for
        // updating under the authId, and each matches a different half of the test. A single rule
        // granting both read and update matches neither.
        return (read && !update && rule.ConditionNamesNoPin()) ||
               (update && !read && rule.ConditionIsAuthId(authId, length));
    case kModePrivate:
        return (read || update) && rule.ConditionIsAuthId(authId, length);
    default:
        return false;
    }
}

bool CP15FreeSpace::Qualifies(const FreeArea& a, std::uint32_t n, std::uint8_t mode, const std::uint8_t* authId,
                              std::size_t authIdLength)
{
    bool granted;
    // All the rules must match, so one foreign rule rules the area out. Without rules, only
    // kModeUpdate with exactly the area's authId is granted. An area of unknown length passes the
    // size test for any n.
    if (a.hasRules && !a.rules.empty()) {
        granted = std::all_of(a.rules.begin(), a.rules.end(),
                              [&](const AccessRule& r) { return MatchAccessRule(r, mode, authId, authIdLength); });
    } else {
        granted = mode == kModeUpdate && SameBytes(a.authId, authId, authIdLength);
    }
    return granted && (!a.hasLength || a.length >= n);
}

Rv CP15FreeSpace::Decode(const std::uint8_t* data, std::size_t length)
{
    // The old list goes first, so a failed decode leaves no areas. The new one is built aside and
    // moved in only after its last element has decoded.
    m_areas.clear();
    if (length > kMaxFreeSpaceFile)
        return kDeviceError;
    std::vector<std::pair<std::size_t, std::size_t>> elements;
    if (!SplitElements(data, length, &elements))
        return kDeviceError;
    std::vector<FreeArea> areas;
    for (const auto& el : elements) {
        FreeArea a;
        if (!DecodeArea(data + el.first, el.second, &a))
            return kDeviceError;
        areas.push_back(std::move(a));
    }
    m_areas = std::move(areas);
    return kOk;
}

Rv CP15FreeSpace::Encode(Bytes& out) const
{
    out.clear();
    for (const FreeArea& a : m_areas)
        EncodeArea(a, out);
    // Two zero octets close the list and count toward the size limit; with no areas they are the
    // whole output.
    out.push_back(0);
    out.push_back(0);
    return out.size() <= kMaxFreeSpaceFile ? kOk : kDeviceMemory;
}

bool CP15FreeSpace::Overlaps(const FreeArea& a, std::uint32_t n, const ListedPlaces& listed) const
{
    const std::int64_t s = a.Start();
    for (const ListedPlace& l : listed) {
        if (l.path != a.path)
            continue;
        if (n == 0) {
            // A key slot: the slot must be unused, and the file must hold no
            // object values (slot 0 deletes and re-creates the key file).
            if (!l.keySlot || l.offset == s)
                return true;
            continue;
        }
        if (l.keySlot)
            return true;  // no values are written into a key file in use
        // The whole area, not only the bytes taken now: an area over a listed
        // object is stale or forged, and its other bytes would be handed out later.
        std::int64_t l0, l1;
        ListedRange(l, &l0, &l1);
        // With an area at 1000 of length 500, n = 100 and an object at 1400, the area is refused
        // although bytes 1000 to 1099 are clear.
        if (Intersect(s, s + (a.hasLength ? std::max<std::int64_t>(a.length, n) : n), l0, l1))
            return true;
    }
    return false;
}

Rv CP15FreeSpace::Take(std::size_t i, std::uint32_t n, Place* place)
{
    FreeArea& a = m_areas[i];
    const std::int64_t offset = a.Start();
    // Tested before anything changes, so a refused take leaves the list as it was.
    if (offset + n > kMaxValue)
        return kDeviceError;
    // A key slot or an area without a length is consumed whole; otherwise the bytes come off the
    // front. Taking 100 from index 1000 and length 300 returns offset 1000 and leaves index 1100
    // and length 200.
    bool usedUp = n == 0 || !a.hasLength;
    if (!usedUp) {
        a.index = offset + n;
        a.hasIndex = true;
        a.length -= n;
        usedUp = a.length == 0;
    }
    // The reference a points into m_areas, so the place must be filled before the erase.
    place->path = a.path;
    place->offset = static_cast<std::uint32_t>(offset);
    if (usedUp)
        m_areas.erase(m_areas.begin() + static_cast<std::ptrdiff_t>(i));
    return kOk;
}

Rv CP15FreeSpace::Allocate(std::uint32_t n, const std::uint8_t* authId, std::size_t authIdLength, std::uint8_t mode,
                           const ListedPlaces& listed, Place* place)
{
    // The search runs from the end, so areas that Release appended are tried before older ones. An
    // error from Take ends it; no earlier area is tried.
    for (std::size_t i = m_areas.size(); i-- > 0;) {
        if (Qualifies(m_areas[i], n, mode, authId, authIdLength) && !Overlaps(m_areas[i], n, listed))
            return Take(i, n, place);
    }
    return kDeviceMemory;
}

Rv CP15FreeSpace::AllocateCertificate(std::uint32_t n, const std::uint8_t* authId, std::size_t authIdLength,
                                      std::uint8_t mode, const ListedPlaces& listed, const Bytes& modulus,
                                      const AreaReader& read, Place* place)
{
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t empty = kNone, other = kNone;
    for (std::size_t i = m_areas.size(); i-- > 0;) {
        const FreeArea& a = m_areas[i];
        if (!Qualifies(a, n, mode, authId, authIdLength) || Overlaps(a, n, listed))
            continue;
        // Reads at most 4096 bytes, or the area's length if that is less, to see what the area
        // still holds. An area that cannot be read is passed over.
        std::uint32_t room = 4096;
        if (a.hasLength && a.length < room)
            room = static_cast<std::uint32_t>(a.length);
        Bytes object;
        if (read(a.path, static_cast<std::uint32_t>(a.Start()), room, &object) != kOk)
            continue;
        // Leftover data containing the modulus wins at once. Otherwise the whole list is scanned,
        // and an area that read back empty is preferred to one holding something else; among
        // equals the one nearest the end of the list is used.
        if (!modulus.empty() &&
            std::search(object.begin(), object.end(), modulus.begin(), modulus.end()) != object.end())
            return Take(i, n, place);
        if (object.empty()) {
            if (empty == kNone)
                empty = i;
        } else if (other == kNone) {
            other = i;
        }
    }
    if (empty != kNone)
        return Take(empty, n, place);
    if (other != kNone)
        return Take(other, n, place);
    return kDeviceMemory;
}

Rv CP15FreeSpace::Release(const std::uint8_t* path, std::size_t pathLength, std::uint32_t offset, std::uint32_t n,
                          const std::uint8_t* authId, std::size_t authIdLength, std::uint8_t mode)
{
    if (pathLength > kMaxPath)
        return kDeviceError;
    const std::int64_t o = offset, e = static_cast<std::int64_t>(offset) + n;
    for (const FreeArea& a : m_areas) {
        if (!SameBytes(a.path, path, pathLength))
            continue;
        std::int64_t s0, s1;
        FreeRange(a, &s0, &s1);
        // A key slot (n 0) stands for its one position, as the free areas without length do.
        if (Intersect(o, n == 0 ? o + 1 : e, s0, s1))
            return kDeviceError;  // already free: a second release would hand the bytes out twice
    }
    // A neighbour takes the released bytes only when an allocation under the
    // release's own mode and authId could take it (mode 0xFF: any neighbour).
    auto joins = [&](const FreeArea& a) {
        // Only an area with a length can grow, and size 0 makes Qualifies test the protection
        // alone.
        return a.hasLength && (mode == kModeNone || Qualifies(a, 0, mode, authId, authIdLength));
    };
    std::size_t merged = static_cast<std::size_t>(-1);
    std::size_t last = static_cast<std::size_t>(-1);
    // A key slot has no bytes to join, so n = 0 skips the loop. The first neighbour that joins
    // absorbs the released range; one on the other side is then folded in if its protection is the
    // same.
    for (std::size_t i = 0; n != 0 && i < m_areas.size(); ++i) {
        FreeArea& a = m_areas[i];
        if (!SameBytes(a.path, path, pathLength))
            continue;
        last = i;
        if (!joins(a))
            continue;
        const bool none = merged == static_cast<std::size_t>(-1);
        if (a.Start() == e) {
            if (none) {
                a.index = o;
                a.hasIndex = true;
                a.length += n;
                merged = i;
            } else if (m_areas[merged].SameProtection(a)) {
                // The merged area already ends at e here. With [0, 100) and [150, 200) free,
                // releasing 100 to 149 first makes the length 150, then this adds 50 and drops the
                // second area. The loop must stop after the erase, which shifts the indices.
                m_areas[merged].length += a.length;
                m_areas.erase(m_areas.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        } else if (a.Start() + a.length == o) {
            if (none) {
                a.length += n;
                merged = i;
            } else if (m_areas[merged].SameProtection(a)) {
                // The mirror case: the merged area starts at o, so its index moves back to the
                // start of the left neighbour as its length grows.
                m_areas[merged].index -= a.length;
                m_areas[merged].length += a.length;
                m_areas.erase(m_areas.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
    }
    if (merged != static_cast<std::size_t>(-1))
        return kOk;
    if (n == 0) {
        // Which entry last named this path, for the copy below.
        for (std::size_t i = 0; i < m_areas.size(); ++i)
            if (SameBytes(m_areas[i].path, path, pathLength))
                last = i;
    }
    FreeArea fresh;
    if (last != static_cast<std::size_t>(-1)) {
        // The last area of the same file in the list lends its protection to the new one. The mode
        // and authId passed in shape a new rule only when the file has no area.
        const FreeArea& model = m_areas[last];
        fresh.hasAuthId = model.hasAuthId;
        fresh.authId = model.authId;
        fresh.hasRules = model.hasRules;
        fresh.rules = model.rules;
    } else if (mode != kModeNone) {
        AccessRule rule;
        rule.mode = {0x00, mode};
        if (mode != 0) {
            // The count of unused bits is the number of low zero bits: 0x40 gives 06 40 and 0x20
            // gives 05 20. Zero has no set bit to stop the loop, so it becomes a BIT STRING
            // without bits.
            std::uint8_t unused = 0;
            while (!((mode >> unused) & 1))
                ++unused;
            rule.mode[0] = unused;
        } else {
            rule.mode = {0x00};
        }
        if (authIdLength)
            PutTlv(rule.condition, 0x04, authId, authIdLength);
        else
            rule.condition = {0x0A, 0x01, 0x00};
        fresh.hasRules = true;
        fresh.rules.push_back(std::move(rule));
    } else {
        return kOk;  // a place without a rule and no area of its file: nothing to add
    }
    fresh.path.assign(path, path + pathLength);
    fresh.hasIndex = true;
    fresh.index = o;
    // A key slot goes back as an entry without a length, as key slots are listed.
    fresh.hasLength = n != 0;
    fresh.length = n;
    // Merging adds no entry, so a full list still accepts a release next to an area it can join.
    if (m_areas.size() == kMaxEntries)
        return kDeviceMemory;
    m_areas.push_back(std::move(fresh));
    return kOk;
}

Rv CP15FreeSpace::Claim(const std::uint8_t* path, std::size_t pathLength, std::uint32_t offset, std::uint32_t n)
{
    const std::int64_t o = offset, e = static_cast<std::int64_t>(offset) + n;
    for (std::size_t i = 0; i < m_areas.size(); ++i) {
        FreeArea& a = m_areas[i];
        // The area must start inside the claim or right at its end, and the claim is cut off its
        // front. Claiming 100 to 149 from an area at 120 of length 80 cuts 30 and leaves index 150
        // and length 50.
        if (!SameBytes(a.path, path, pathLength) || a.Start() < o || a.Start() > e)
            continue;
        const std::int64_t cut = e - a.Start();
        // An area without a length cannot be shortened, and one smaller than the cut does not
        // cover the claim; both fail before anything is changed.
        if (!a.hasLength || a.length < cut)
            return kDeviceError;
        a.length -= cut;
        a.index = e;
        a.hasIndex = true;
        if (a.length == 0)
            m_areas.erase(m_areas.begin() + static_cast<std::ptrdiff_t>(i));
        return kOk;
    }
    return kDeviceError;
}

std::string CheckFreeSpace(const CP15FreeSpace& list, const ListedPlaces& listed)
{
    const auto& areas = list.Areas();
    for (std::size_t i = 0; i < areas.size(); ++i) {
        std::int64_t a0, a1;
        FreeRange(areas[i], &a0, &a1);
        if (areas[i].hasLength && areas[i].length == 0)
            continue;
        // Starting at i + 1 compares each pair once and keeps an area from being tested against
        // itself.
        for (std::size_t j = i + 1; j < areas.size(); ++j) {
            std::int64_t b0, b1;
            FreeRange(areas[j], &b0, &b1);
            if (areas[j].hasLength && areas[j].length == 0)
                continue;
            if (areas[i].path == areas[j].path && Intersect(a0, a1, b0, b1))
                return "free areas " + std::to_string(i) + " and " + std::to_string(j) + " of " +
                       Hex(areas[i].path) + " overlap";
        }
        for (const ListedPlace& l : listed) {
            if (l.path != areas[i].path)
                continue;
            bool hit;
            if (l.keySlot) {
                // A key slot is a position and not a byte range, so only an area without a length
                // at the same number collides with it.
                hit = !areas[i].hasLength && areas[i].Start() == l.offset;
            } else {
                std::int64_t l0, l1;
                ListedRange(l, &l0, &l1);
                hit = Intersect(a0, a1, l0, l1);
            }
            if (hit)
                return "free area " + std::to_string(i) + " lies over the object at " + Hex(l.path) + " @" +
                       std::to_string(l.offset);
        }
    }
    // Empty text means no conflict was found; otherwise the first one met is reported and the
    // check stops there.
    return {};
}

} // namespace p15
