// CProfile::CreateProfiles: chooses the card profile of a freshly identified
// card.  The search list (keys "0" to "16" of section "Profile", else the
// built-in list) is tried first by looking for each entry's AID in EF.DIR,
// then by selecting the AIDs on the card, then by the card type and the
// presence of file 0006; the generic profile ends the search.  A hit of the
// first two searches is remembered in key "0", so that the next card of the
// same kind is found at once.
#include "server/profiles/ProfileFactory.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string>

#include "common/IniFile.h"
#include "server/cards/Card.h"
#include "platform/SecureMemory.h"
#include "server/cards/CardType.h"

namespace profile_factory {
namespace {

constexpr std::uint8_t kEfDirPath[4] = {0x3F, 0x00, 0x2F, 0x00};

struct TypeInfo {
    ProfileType type;
    const char* name;       // the configuration name, or null
    std::uint8_t aid[12];        // the default AID
    std::uint8_t aidLength;
    std::uint8_t df[4];          // the application DF that LocateApplication sets
    std::uint8_t dfLength;
};
// The names in the order in which a value is matched against them.
constexpr TypeInfo kTypes[] = {
    {ProfileType::Seis1, "SEIS1", {0xA0, 0x00, 0x00, 0x00, 0x37, 0x45, 0x49, 0x44, 0x2D, 0x30, 0x31}, 11,
     {0x3F, 0x00, 0x03, 0x04}, 4},
    {ProfileType::Seis2, "SEIS2", {0xA0, 0x00, 0x00, 0x00, 0x37, 0x45, 0x49, 0x44, 0x2D, 0x30, 0x32}, 11,
     {0x3F, 0x00, 0x03, 0x05}, 4},
    {ProfileType::Pkcs15, "PKCS15", {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35}, 12,
     {0x3F, 0x00, 0x50, 0x15}, 4},
    {ProfileType::Signtrust, "Signtrust", {0xD2, 0x76, 0x00, 0x00, 0x66, 0x01}, 6, {}, 0},
    {ProfileType::GalactIC, "GalactIC", {0xA0, 0x00, 0x00, 0x00, 0x45, 0x22, 0x22}, 7, {}, 0},
    {ProfileType::Utimaco, "Utimaco", {}, 0, {}, 0},
    {ProfileType::Zka, "ZKA", {0xD2, 0x76, 0x00, 0x00, 0x66, 0x01}, 6, {}, 0},
    {ProfileType::Sim, "SIM", {}, 0, {}, 0},
};

const TypeInfo* Info(ProfileType type)
{
    for (const TypeInfo& t : kTypes) {
        if (t.type == type)
            return &t;
    }
    return nullptr;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

// The AID an entry searches for: its own, else its type's default.
const std::uint8_t* SearchAid(const ProfileEntry& e, std::uint32_t* length)
{
    if (e.aidLength > 0) {
        *length = e.aidLength;
        return e.aid;
    }
    return DefaultAid(e.type, length);
}

// The first place of `needle` in `data`, or -1.
long Find(const std::uint8_t* data, std::uint32_t n, const std::uint8_t* needle, std::uint32_t m)
{
    if (m == 0 || m > n)
        return -1;
    const std::uint8_t* end = data + n;
    const std::uint8_t* at = std::search(data, end, needle, needle + m);
    return at == end ? -1 : static_cast<long>(at - data);
}

// The application template (tag 61) in front of an AID found at `at`: the
// short form 61 L 4F ..., 61 81 L ... or 61 82 H L ...  A template that does
// not lie wholly within the data read is not passed on.
bool FindTemplate(const std::uint8_t* data, std::uint32_t n, std::uint32_t at, std::uint32_t* start,
                  std::uint32_t* length)
{
    std::uint32_t s = 0, len = 0;
    if (at >= 4 && data[at - 4] == 0x61) {
        s = at - 4;
        len = std::uint32_t(data[at - 3]) + 2;
    } else if (at >= 5 && data[at - 5] == 0x61) {
        s = at - 5;
        len = std::uint32_t(data[at - 3]) + 3;
    } else if (at >= 6 && data[at - 6] == 0x61) {
        s = at - 6;
        len = 256u * data[at - 4] + data[at - 3] + 4;
    } else {
        return false;
    }
    if (len > n - s)
        return false;
    *start = s;
    *length = len;
    return true;
}

std::unique_ptr<CProfile> Make(const ProfileClassTable& classes, ProfileType type, CCard* card,
                               const std::uint8_t* aid, std::uint32_t aidLength)
{
    ProfileMaker maker = classes.For(type);
    if (maker == nullptr)
        return nullptr;
    try {
        return maker(card, aid, aidLength);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace

ProfileEntry ParseEntry(const char* value)
{
    ProfileEntry e;
    if (value == nullptr)
        return e;
    for (const TypeInfo& t : kTypes) {
        size_t n = std::strlen(t.name);
        bool match = true;
        for (size_t i = 0; i < n && match; ++i) {
            if (value[i] == '\0' || std::toupper(static_cast<unsigned char>(value[i])) !=
                                        std::toupper(static_cast<unsigned char>(t.name[i])))
                match = false;
        }
        if (match) {
            e.type = t.type;
            break;
        }
    }
    const char* colon = std::strchr(value, ':');
    if (colon != nullptr) {
        const char* hex = colon + 1;
        size_t bytes = std::min<size_t>(std::strlen(hex) / 2, ProfileEntry::kMaxAid);
        for (size_t i = 0; i < bytes; ++i)
            e.aid[i] = static_cast<std::uint8_t>((HexValue(hex[2 * i]) << 4) | HexValue(hex[2 * i + 1]));
        e.aidLength = static_cast<std::uint32_t>(bytes);
    }
    return e;
}

ProfileEntry BuiltInEntry(std::uint32_t n)
{
    static constexpr ProfileType kBuiltIn[] = {
        ProfileType::None,    ProfileType::Pkcs15,   ProfileType::Seis2,     ProfileType::Seis1,
        ProfileType::GalactIC, ProfileType::Utimaco, ProfileType::Signtrust, ProfileType::Zka,
    };
    ProfileEntry e;
    if (n < sizeof(kBuiltIn) / sizeof(kBuiltIn[0]))
        e.type = kBuiltIn[n];
    return e;
}

const char* ConfigName(ProfileType type)
{
    switch (type) {
    case ProfileType::Seis1:
    case ProfileType::Seis2:
    case ProfileType::Pkcs15:
    case ProfileType::GalactIC:
    case ProfileType::Signtrust:
    case ProfileType::Zka:
        return Info(type)->name;
    default:
        return nullptr;
    }
}

const std::uint8_t* DefaultAid(ProfileType type, std::uint32_t* length)
{
    const TypeInfo* t = Info(type);
    if (t == nullptr || t->aidLength == 0) {
        *length = 0;
        return nullptr;
    }
    *length = t->aidLength;
    return t->aid;
}

const std::uint8_t* ApplicationDf(ProfileType type, std::uint32_t* length)
{
    const TypeInfo* t = Info(type);
    if (t == nullptr || t->dfLength == 0) {
        *length = 0;
        return nullptr;
    }
    *length = t->dfLength;
    return t->df;
}

std::string RememberedValue(const ProfileEntry& entry)
{
    const char* name = ConfigName(entry.type);
    if (name == nullptr)
        return std::string();
    std::string value = name;
    if (entry.aidLength > 0) {
        static constexpr char kDigits[] = "0123456789abcdef";
        value += ':';
        for (std::uint32_t i = 0; i < entry.aidLength; ++i) {
            value += kDigits[entry.aid[i] >> 4];
            value += kDigits[entry.aid[i] & 0x0F];
        }
    }
    return value;
}

CK_RV CreateProfiles(const ProfileClassTable& classes, CProfile** profiles, std::uint32_t* count, CCard* card)
{
    if (profiles == nullptr || count == nullptr || *count == 0)
        return CKR_GENERAL_ERROR;
    std::fill(profiles, profiles + *count, nullptr);
    if (card == nullptr)
        return CKR_GENERAL_ERROR;

    // The search list: the configured entries, the built-in ones where the file has none.
    CConfigFile config;
    const bool configOpen = config.Open("r+b") == ini::kOk;
    ProfileEntry entries[kEntryCount];
    for (std::uint32_t i = 0; i < kEntryCount; ++i) {
        entries[i] = BuiltInEntry(i);
        if (!configOpen)
            continue;
        char value[kValueSize];
        std::string key = std::to_string(i);
        if (config.GetString(kSection, key.c_str(), value, sizeof(value)) == ini::kOk)
            entries[i] = ParseEntry(value);
    }

    SecureBytes directory;
    if (!platform::SecureResize(directory, CProfile::kDirectorySize))
        return CKR_HOST_MEMORY;

    std::unique_ptr<CProfile> profile;
    const ProfileEntry* hit = nullptr;

    // 1. The AIDs in EF.DIR.  A hit of a type without a class goes on searching.
    std::uint32_t n = CProfile::kDirectorySize;
    if (card->ReadFileByPath(kEfDirPath, sizeof(kEfDirPath), 0, directory.data(), &n, 0, 0, nullptr, 0) ==
        CKR_OK) {
        n = std::min(n, CProfile::kDirectorySize);
        for (const ProfileEntry& e : entries) {
            std::uint32_t aidLength = 0;
            const std::uint8_t* aid = SearchAid(e, &aidLength);
            if (aid == nullptr)
                continue;
            long at = Find(directory.data(), n, aid, aidLength);
            if (at < 0)
                continue;
            profile = Make(classes, e.type, card, e.aidLength ? e.aid : nullptr, e.aidLength);
            if (!profile)
                continue;
            std::uint32_t start = 0, length = 0;
            if (FindTemplate(directory.data(), n, static_cast<std::uint32_t>(at), &start, &length))
                (void)profile->SetApplicationTemplate(directory.data() + start, length);
            (void)profile->SetApplicationId(aid, aidLength);
            hit = &e;
            break;
        }
    }

    // 2. Selecting the AIDs on the card.
    if (!profile && card->UsesAID()) {
        for (const ProfileEntry& e : entries) {
            std::uint32_t aidLength = 0;
            const std::uint8_t* aid = SearchAid(e, &aidLength);
            if (aid == nullptr)
                continue;
            if (card->SelectApplication(aid, aidLength) != CKR_OK)
                continue;
            profile = Make(classes, e.type, card, e.aidLength ? e.aid : nullptr, e.aidLength);
            if (!profile)
                continue;
            if (e.aidLength > 0)
                (void)profile->SetApplicationId(e.aid, e.aidLength);
            hit = &e;
            break;
        }
    }

    if (profile && hit != nullptr && configOpen) {
        // Remembered for the next card; a failing write only costs a longer search then.
        std::string value = RememberedValue(*hit);
        char current[kValueSize];
        if (!value.empty() && (config.GetString(kSection, "0", current, sizeof(current)) != ini::kOk ||
                               value != current))
            (void)config.SetString(kSection, "0", value.c_str());
    }

    // 3. The card type, and the fixed layout's file 0006.
    if (!profile) {
        std::uint32_t type = card->GetCardType();
        if (type == CardTypeDeLaRue) {
            profile = Make(classes, ProfileType::GalactIC, card, nullptr, 0);
        } else if (type == CardTypeGSM) {
            profile = Make(classes, ProfileType::Sim, card, nullptr, 0);
        } else {
            std::uint32_t len = CProfile::kDirectorySize;
            if (card->ReadFileById(0x0006, 0, directory.data(), &len, 0, 0, nullptr, 0) == CKR_OK)
                profile = Make(classes, ProfileType::Fixed, card, nullptr, 0);
        }
    }

    // 4. The generic profile.
    if (!profile) {
        profile.reset(new (std::nothrow) CProfile(card));
        if (!profile) {
            config.Close();
            return CKR_HOST_MEMORY;
        }
    }
    profiles[0] = profile.release();
    *count = 1;
    config.Close();
    return CKR_OK;
}

} // namespace profile_factory

CK_RV CProfile::CreateProfiles(CProfile** profiles, std::uint32_t* count, CCard* card)
{
    return profile_factory::CreateProfiles(BuiltInProfileClasses(), profiles, count, card);
}
