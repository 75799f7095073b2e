// The profile factory's parts: the entries of the "Profile" configuration
// section, the table of profile classes by ProfileType, and the search that
// CProfile::CreateProfiles runs with the built-in table.
//
// A profile class plugs in with one line in ProfileClasses.cpp: a maker for its
// ProfileType.  Types without a maker are recognised but create nothing, so a
// card of such an application ends with the generic profile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/profiles/Profile.h"

// Makes the profile of one class for the card; `aid` is the configured AID of
// the entry (GalactIC keeps it; the other classes take only the card) or null.
// May throw std::bad_alloc.
using ProfileMaker = std::unique_ptr<CProfile> (*)(CCard* card, const std::uint8_t* aid, std::uint32_t aidLength);

struct ProfileClassTable {
    ProfileMaker makers[kProfileTypeCount] = {};

    ProfileMaker For(ProfileType type) const
    {
        std::uint32_t i = static_cast<std::uint32_t>(type);
        return i < kProfileTypeCount ? makers[i] : nullptr;
    }
};

// The classes of this build.
const ProfileClassTable& BuiltInProfileClasses();

// One entry of the search list.
struct ProfileEntry {
    static constexpr std::uint32_t kMaxAid = 32;
    ProfileType type = ProfileType::None;
    std::uint8_t aid[kMaxAid] = {};   // the entry's own AID
    std::uint32_t aidLength = 0;      // 0: the type's default AID, if it has one
};

namespace profile_factory {

inline constexpr const char* kSection = "Profile";
inline constexpr std::uint32_t kEntryCount = 17;   // keys "0" to "16"
inline constexpr std::uint32_t kValueSize = 64;    // values of at most 63 characters

// NAME or NAME:HEX.  NAME is matched without regard to case as a prefix with
// SEIS1, SEIS2, PKCS15, Signtrust, GalactIC, Utimaco, ZKA and SIM, in this
// order; HEX gives one byte per two characters (any non-hex character counts
// as 0; an odd last character is dropped).
ProfileEntry ParseEntry(const char* value);
// The built-in entry of key `n` (used for every key the file lacks).
ProfileEntry BuiltInEntry(std::uint32_t n);
// The configuration name of a type ("SEIS1", ..., "ZKA"), or null for a type
// that is never written back.
const char* ConfigName(ProfileType type);
// The type's default AID (null with length 0 when it has none).
const std::uint8_t* DefaultAid(ProfileType type, std::uint32_t* length);
// The type's application DF (SEIS1, SEIS2 and PKCS15 have one; null with
// length 0 for the others).
const std::uint8_t* ApplicationDf(ProfileType type, std::uint32_t* length);
// The value remembered in key "0" for a hit: the name, and ":" and the entry's
// own AID in lower-case hex when it had one.  Empty for a type without a name.
std::string RememberedValue(const ProfileEntry& entry);

// The search of CProfile::CreateProfiles with a given class table.
CK_RV CreateProfiles(const ProfileClassTable& classes, CProfile** profiles, std::uint32_t* count, CCard* card);

} // namespace profile_factory
