// CProfilePKCS15: state, initialisation, token information, PINs and object
// enumeration of a PKCS #15 card application (see ProfilePKCS15.h).
#include "server/profiles/pkcs15/ProfilePKCS15.h"

#include <cstdio>
#include <cstring>

#include "common/IniFile.h"
#include "server/cards/Card.h"
#include "server/core/Announce.h"
#include "server/readers/Reader.h"

namespace {

// The file identifiers used until Initialize finds other paths in the application template.
constexpr std::uint8_t kOdfDefault[] = {0x50, 0x31};
constexpr std::uint8_t kTokenInfoDefault[] = {0x50, 0x32};
constexpr std::uint8_t kUnusedSpaceDefault[] = {0x50, 0x33};
constexpr std::uint32_t kBuffer = CProfile::kDirectorySize;
constexpr std::uint32_t kMaxListed = 255;  // the 8-bit cursor of one kind

const char kDefaultLabel[] = "Velquist Smart Card";

// Copies a result out by the PKCS #11 length convention: too little room, or a null buffer for a
// result that is not empty, sets *length to the size needed and gives CKR_BUFFER_TOO_SMALL.
CK_RV Put(const std::uint8_t* bytes, std::uint32_t n, std::uint8_t* out, std::uint32_t* length)
{
    if (*length < n || (out == nullptr && n != 0)) {
        *length = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (n)
        std::memcpy(out, bytes, n);
    *length = n;
    return CKR_OK;
}

// The number of bytes of `text` (n bytes) that end on a UTF-8 character boundary at most `limit`.
std::uint32_t Utf8Cut(const std::uint8_t* text, std::uint32_t n, std::uint32_t limit)
{
    if (n <= limit)
        return n;
    // Since n > limit, text[limit] exists. It is the first byte cut off; while it is a
    // continuation byte (10xxxxxx) the cut moves back. For 61 C3 A9 and limit 2, text[2] is A9, so
    // the cut goes to 1 and the split character is dropped whole.
    std::uint32_t cut = limit;
    while (cut > 0 && (text[cut] & 0xC0) == 0x80)
        --cut;
    return cut;
}

} // namespace

// Sets the default paths and creates kFiles empty directories in every array. The slots exist from
// here on, so later code may index m_aodf[f] for f < kFiles, or m_cdf[0], whether or not a file
// was loaded into them.
CProfilePKCS15::CProfilePKCS15(CCard* card) : CProfile(card)
{
    m_version = {1, 0};
    m_profileType = ProfileType::Pkcs15;
    m_odfPath.Assign(kOdfDefault, sizeof kOdfDefault);
    m_tokenInfoPath.Assign(kTokenInfoDefault, sizeof kTokenInfoDefault);
    m_unusedSpacePath.Assign(kUnusedSpaceDefault, sizeof kUnusedSpaceDefault);
    auto fill = [](Array& a, Dir::Kind kind) {
        for (std::uint32_t i = 0; i < kFiles; ++i)
            a.push_back(std::make_unique<File>(kind));
    };
    fill(m_prkdf, Dir::Kind::PrivateKey);
    fill(m_pukdf, Dir::Kind::PublicKey);
    fill(m_skdf, Dir::Kind::SecretKey);
    fill(m_cdf, Dir::Kind::Certificate);
    fill(m_trustedCdf, Dir::Kind::Certificate);
    fill(m_usefulCdf, Dir::Kind::Certificate);
    fill(m_dodf, Dir::Kind::Data);
    fill(m_aodf, Dir::Kind::Auth);
}

CProfilePKCS15::~CProfilePKCS15() = default;

// Fetches the next directory of one kind: from the file an ODF entry points to or, if there is no
// further path, from objects held inside the ODF itself. *viaPath is only ever set to true, so the
// caller must start it at false. RewriteDirectory later relies on it to know that a file exists.
CK_RV CProfilePKCS15::ReadDirectoryFile(std::uint8_t kind, std::uint8_t* cursor, std::vector<std::uint8_t>& data,
                                        bool* viaPath)
{
    std::uint8_t path[p15::kMaxPath];
    std::uint32_t pathLength = sizeof path, offset = 0, length = 0;
    data.assign(kBuffer, 0);
    if (m_odf.NextPath(path, &pathLength, &offset, &length, kind, cursor) == p15::kOk) {
        // A recorded length limits the read, so that what follows the directory in a larger file
        // is not taken in. A length of 0, or one of kBuffer or more, reads up to kBuffer.
        std::uint32_t n = length != 0 && length < kBuffer ? length : kBuffer;
        CK_RV rv = ReadFile(path, pathLength, offset, data.data(), &n, 255, 0, nullptr, 0);
        if (rv != CKR_OK)
            return rv;
        data.resize(n < kBuffer ? n : kBuffer);
        if (viaPath)
            *viaPath = true;
        return CKR_OK;
    }
    std::uint32_t n = kBuffer;
    // The sum is a private code for "end of list". Initialize tells it from a real read error; it
    // must not reach the callers of the profile.
    if (m_odf.NextObjects(data.data(), &n, kind, cursor) != p15::kOk)
        return CKR_DEVICE_ERROR + 0x1000;  // nothing more of the kind
    data.resize(n);
    return CKR_OK;
}

// Reads which PIN the certificates are reported with. The defaults are set first, so a missing
// configuration file leaves "not in use" and PIN 1. Global values come before the reader's own,
// which override them; CertificateStep uses the result.
void CProfilePKCS15::ReadSoSelection()
{
    m_useFirstForSO = false;
    m_selectPinForSO = 1;
    CConfigFile config;
    if (config.Open("rb") != ini::kOk)
        return;
    int value = 0;
    // A missing or non-numeric global value is 0.
    (void)config.GetInt(kConfigSection, "UseFirstForSO", &value);
    m_useFirstForSO = value != 0;

    // The reader's own keys: its name without trailing blanks, " (COMx)" after
    // it for a serial reader (addresses 1 to 14).
    CReader* reader = m_card != nullptr ? m_card->Reader() : nullptr;
    if (reader == nullptr)
        return;
    std::string name = reader->Name();
    // For a name of blanks alone find_last_not_of gives npos, and npos + 1 is 0, so the whole name
    // is erased.
    name.erase(name.find_last_not_of(' ') + 1);
    if (reader->Address() >= 1 && reader->Address() <= 14)
        name += std::string(" (COM") + static_cast<char>('0' + reader->Address()) + ")";
    // A key that is there sets the value (a text that is no number gives 0);
    // a missing one leaves it.
    auto readerKey = [&](const char* key, int& out) {
        int rc = config.GetInt(kConfigSection, (name + key).c_str(), &out);
        return rc == ini::kOk || rc == ini::kNotANumber;
    };
    // `value` still holds the global setting here, but it is used only if the reader's key is
    // present.
    if (readerKey(".UseFirstForSO", value))
        m_useFirstForSO = value != 0;
    if (readerKey(".SelectPinForSO", value))
        m_selectPinForSO = static_cast<std::uint32_t>(value);
}

// Prepares the application in a fixed order: paths from the template, then TokenInfo, the ODF and
// the AODF. The other directories wait for LoadDirectories. ODF and AODF errors end the call,
// whereas a template that does not decode just leaves the default paths.
CK_RV CProfilePKCS15::Initialize()
{
    ReadSoSelection();
    if (m_applicationTemplate.Length() != 0) {
        p15::DecodedApplicationTemplate app;
        if (app.Decode(m_applicationTemplate.Data(), m_applicationTemplate.Length()) == p15::kOk) {
            const p15::Ddo& ddo = app.value.ddo;
            // Each path is replaced on its own; one that is absent or empty in the template keeps
            // its default.
            if (ddo.odfPath.efidOrPath.ptr && ddo.odfPath.efidOrPath.len)
                m_odfPath.Assign(ddo.odfPath.efidOrPath.ptr, ddo.odfPath.efidOrPath.len);
            if (ddo.tokenInfoPath.efidOrPath.ptr && ddo.tokenInfoPath.efidOrPath.len)
                m_tokenInfoPath.Assign(ddo.tokenInfoPath.efidOrPath.ptr, ddo.tokenInfoPath.efidOrPath.len);
            if (ddo.unusedPath.efidOrPath.ptr && ddo.unusedPath.efidOrPath.len)
                m_unusedSpacePath.Assign(ddo.unusedPath.efidOrPath.ptr, ddo.unusedPath.efidOrPath.len);
        }
    }
    (void)LocateApplication();

    std::vector<std::uint8_t> data(kBuffer);
    // With a pin pad the free-space file is tried once. If it cannot be read, the cleared path
    // makes ReadFreeSpace refuse later changes with CKR_DEVICE_MEMORY.
    if (m_card != nullptr && m_card->Reader() != nullptr && m_card->Reader()->HasPinPad()) {
        std::uint32_t n = kBuffer;
        if (ReadFile(m_unusedSpacePath.Data(), m_unusedSpacePath.Length(), 0, data.data(), &n, 255, 0, nullptr, 0) !=
            CKR_OK)
            m_unusedSpacePath.Clear();
    }
    {
        // Called for its side effects: it sets the label, the manufacturer, the serial used as
        // card id and the random generator flag. The digits themselves are dropped, and a failure
        // does not stop the initialisation.
        std::uint8_t serial[kBuffer];
        std::uint32_t n = sizeof serial;
        (void)GetSerialNumber(serial, &n);
    }
    std::uint32_t n = kBuffer;
    CK_RV rv = ReadFile(m_odfPath.Data(), m_odfPath.Length(), 0, data.data(), &n, 255, 0, nullptr, 0);
    if (rv != CKR_OK) {
        Announce("Initialize failed, unable to load ODF\n");
        return rv;
    }
    if (m_odf.Decode(data.data(), n < kBuffer ? n : kBuffer) != p15::kOk)
        return CKR_DEVICE_ERROR;

    std::uint8_t cursor = 0;
    for (std::uint32_t r = 0; r < kFiles; ++r) {
        bool viaPath = false;
        rv = ReadDirectoryFile(8, &cursor, data, &viaPath);
        // The normal end of the list. A card without any AODF entry also leaves here with CKR_OK
        // and has no PINs.
        if (rv == CKR_DEVICE_ERROR + 0x1000)
            return CKR_OK;
        if (rv != CKR_OK) {
            Announce("Initialize failed, can't read AODF\n");
            return rv;
        }
        if (m_aodf[r]->dir.Decode(data.data(), data.size()) != p15::kOk) {
            char line[64];
            std::snprintf(line, sizeof line, "Initialize failed, can't decode AODF (%d)\n", static_cast<int>(r));
            Announce(line);
            return CKR_DEVICE_ERROR;
        }
        // These three fields tie the slot to its ODF entry; RewriteDirectory refuses a directory
        // without them.
        m_aodf[r]->odfOrdinal = cursor;
        m_aodf[r]->odfKind = 8;
        m_aodf[r]->viaPath = viaPath;
    }
    return CKR_OK;
}

// Decodes all directories of one kind into consecutive slots of `array`. A directory that cannot
// be read or decoded takes no slot, so positions in the array can differ from those in the ODF;
// odfOrdinal keeps the link.
void CProfilePKCS15::LoadKind(std::uint8_t kind, Array& array)
{
    std::uint32_t next = 0;
    // Kind 2 shares m_pukdf with kind 1 and goes behind what is already loaded there. This needs
    // kind 1 to be loaded first, as LoadDirectories does.
    if (kind == 2)
        while (next < array.size() && array[next]->dir.IsLoaded())
            ++next;
    std::uint8_t cursor = 0;
    std::vector<std::uint8_t> data;
    for (std::uint32_t attempt = 0; attempt < kFiles && next < array.size(); ++attempt) {
        bool viaPath = false;
        if (ReadDirectoryFile(kind, &cursor, data, &viaPath) != CKR_OK) {
            // After a failure the loop goes on to the next attempt, as a later entry may still be
            // readable. `attempt` bounds it, and an empty ODF ends it at once.
            if (m_odf.Count() == 0)
                break;
            continue;
        }
        if (array[next]->dir.Decode(data.data(), data.size()) == p15::kOk) {
            array[next]->odfOrdinal = cursor;
            array[next]->odfKind = kind;
            array[next]->viaPath = viaPath;
            ++next;
        }
    }
}

// Loads kinds 0 to 7 at the first call and does nothing afterwards. Failures of single directories
// are not reported: the flag is set and CKR_OK returned in any case, so callers simply find fewer
// objects.
CK_RV CProfilePKCS15::LoadDirectories()
{
    if (m_directoriesLoaded)
        return CKR_OK;
    // The position is the ODF kind, which is why m_pukdf stands there twice, for kinds 1 and 2.
    Array* arrays[8] = {&m_prkdf, &m_pukdf, &m_pukdf, &m_skdf, &m_cdf, &m_trustedCdf, &m_usefulCdf, &m_dodf};
    for (std::uint8_t kind = 0; kind < 8; ++kind)
        LoadKind(kind, *arrays[kind]);
    m_directoriesLoaded = true;
    return CKR_OK;
}

// Reads TokenInfo and returns the serial as digits, and on the way fills in the manufacturer,
// label, card id and random generator flag. A null buffer is allowed. The length check comes
// before the card id is set, so a call that ends with CKR_BUFFER_TOO_SMALL leaves m_serialNumber
// as it was.
CK_RV CProfilePKCS15::GetSerialNumber(std::uint8_t* buffer, std::uint32_t* length)
{
    if (length == nullptr)
        return CKR_ARGUMENTS_BAD;
    std::vector<std::uint8_t> data(kBuffer);
    std::uint32_t n = kBuffer;
    CK_RV rv = ReadFile(m_tokenInfoPath.Data(), m_tokenInfoPath.Length(), 0, data.data(), &n, 1, 0, nullptr, 0);
    if (rv != CKR_OK)
        return rv;
    p15::DecodedTokenInfo ti;
    if (ti.Decode(data.data(), n < kBuffer ? n : kBuffer) != p15::kOk)
        return CKR_DEVICE_ERROR;
    const p15::TokenInfo& t = ti.value;
    if (t.manufacturerID.ptr && t.manufacturerID.len)
        m_manufacturerId.assign(reinterpret_cast<const char*>(t.manufacturerID.ptr), t.manufacturerID.len);
    if (t.label.ptr && t.label.len)
        m_tokenLabel.assign(reinterpret_cast<const char*>(t.label.ptr), t.label.len);
    if (t.serialNumber.len == 0) {
        *length = 0;
    } else {
        // Each packed byte gives at most two digits, hence twice the read size plus one.
        char digits[2 * kBuffer + 1];
        std::size_t count = 0;
        p15::DecodeBcdSerial(t.serialNumber.ptr, t.serialNumber.len, digits, sizeof digits, &count);
        if (*length < count) {
            *length = static_cast<std::uint32_t>(count);
            return CKR_BUFFER_TOO_SMALL;
        }
        if (buffer != nullptr && count)
            std::memcpy(buffer, digits, count);
        *length = static_cast<std::uint32_t>(count);
        bool allDigits = true;
        for (std::size_t k = 0; k < count; ++k)
            allDigits = allDigits && digits[k] >= '0' && digits[k] <= '9';
        // The serial is the card id of the card-data cache.  A serialNumber that
        // is not a well-formed BCD serial (another application writes the serial
        // as plain bytes) can reduce to a digit or two shared by many cards, so
        // its whole bytes become part of the id.
        std::size_t declared = (t.serialNumber.ptr[0] >> 4) * 10u + (t.serialNumber.ptr[0] & 0x0F);
        bool wellFormed = allDigits && (t.serialNumber.ptr[0] >> 4) <= 9 && (t.serialNumber.ptr[0] & 0x0F) <= 9 &&
                          (declared + 1) / 2 == t.serialNumber.len - 1u;
        std::string id(digits, count);
        if (!wellFormed) {
            static const char* hex = "0123456789ABCDEF";
            // The slash does not occur among decimal digits, so an extended id cannot equal the id
            // of a well-formed serial.
            id += '/';
            for (std::uint32_t k = 0; k < t.serialNumber.len; ++k) {
                id += hex[t.serialNumber.ptr[k] >> 4];
                id += hex[t.serialNumber.ptr[k] & 15];
            }
        }
        m_serialNumber.Assign(id.data(), static_cast<std::uint32_t>(id.size()));
        // Placed after Assign because the serial is the card id of the cache: the bytes just read
        // are to be filed under the new id.
        CachePut(m_tokenInfoPath.Data(), m_tokenInfoPath.Length(), 0, data.data(), n < kBuffer ? n : kBuffer, false);
        // A result with other characters than digits is reported as no serial, while
        // m_serialNumber keeps the id made from it.
        if (!allDigits)
            *length = 0;
    }
    // In the TokenFlags bit string of PKCS #15, bit 2 is prnGeneration; counted from the high end
    // of the first byte that is 0x80 >> 2 = 0x20. The flag is set here but not cleared.
    if (t.tokenflags.ptr && t.tokenflags.len && (t.tokenflags.ptr[0] & 0x20))
        m_hasRandomGenerator = true;
    return CKR_OK;
}

// Returns the token label, with the PIN's label in brackets if there is more than one user PIN.
// The text is cut to the caller's room at a character boundary instead of being refused.
CK_RV CProfilePKCS15::GetTokenLabel(std::uint8_t index, std::uint8_t* buffer, std::uint32_t* length)
{
    if (length == nullptr)
        return CKR_ARGUMENTS_BAD;
    const std::uint32_t L = *length;
    std::string text = m_tokenLabel.empty() ? std::string(kDefaultLabel) : m_tokenLabel;
    const auto* t = reinterpret_cast<const std::uint8_t*>(text.data());
    text.resize(Utf8Cut(t, static_cast<std::uint32_t>(text.size()), L));
    std::string result = text;
    std::uint8_t pinLabel[32];
    std::uint32_t pinLength = sizeof pinLabel;
    if (GetPinCount() > 1 && GetPinLabel(index, pinLabel, &pinLength) == CKR_OK && text.size() + 3 <= L) {
        // The 3 bytes are " (" and ")". With 32 bytes of room and the 19-byte default label, 32 -
        // 19 - 3 = 10 bytes remain for the PIN label. The test for size + 3 <= L above keeps this
        // subtraction from wrapping.
        std::uint32_t room = L - static_cast<std::uint32_t>(text.size()) - 3;
        pinLength = Utf8Cut(pinLabel, pinLength, room);
        result = text + " (" + std::string(reinterpret_cast<const char*>(pinLabel), pinLength) + ")";
    }
    return Put(reinterpret_cast<const std::uint8_t*>(result.data()), static_cast<std::uint32_t>(result.size()),
               buffer, length);
}

// Prefers the name from TokenInfo, which GetSerialNumber stores, and falls back to the base class
// while it is empty.
CK_RV CProfilePKCS15::GetManufacturer(std::uint8_t* buffer, std::uint32_t* length)
{
    if (length == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (m_manufacturerId.empty())
        return CProfile::GetManufacturer(buffer, length);
    const auto* t = reinterpret_cast<const std::uint8_t*>(m_manufacturerId.data());
    std::uint32_t n = Utf8Cut(t, static_cast<std::uint32_t>(m_manufacturerId.size()), *length);
    return Put(t, n, buffer, length);
}

// --- PINs ------------------------------------------------------------------

CK_RV CProfilePKCS15::FindPinObjectByAuthId(const std::uint8_t* authId, std::uint32_t length, std::uint8_t* file,
                                            std::uint8_t* entry)
{
    // Compares with the id a PIN has as its own, over all AODF entries and not just user PINs, so
    // that an unblocking PIN can be found as well. The outputs are set only on a match.
    for (std::uint8_t f = 0; f < kFiles; ++f)
        for (std::uint8_t e = 0; e < m_aodf[f]->dir.GetCount(); ++e)
            if (m_aodf[f]->dir.PinAuthIdEquals(e, authId, length)) {
                *file = f;
                *entry = e;
                return CKR_OK;
            }
    return CKR_DEVICE_ERROR;
}

// Turns a PIN index into a place in m_aodf. The highest of the low six bits counts: index 0x04 has
// k = 2 and so means the third user PIN over all files. With kUnblocking set, the result is the
// PIN that protects this one. The security officer's index is refused, so callers handle it
// beforehand.
CK_RV CProfilePKCS15::FindPinObject(std::uint8_t index, std::uint8_t* file, std::uint8_t* entry)
{
    if (index == pin_index::kSecurityOfficer || (index & 0x3F) == 0)
        return CKR_DEVICE_ERROR;
    int k = 5;
    while (k > 0 && !(index & (1u << k)))
        --k;
    std::uint32_t wanted = static_cast<std::uint32_t>(k) + 1, seen = 0;
    for (std::uint8_t f = 0; f < kFiles; ++f)
        for (std::uint8_t e = 0; e < m_aodf[f]->dir.GetCount(); ++e) {
            // The order of the two tests matters: `seen` goes up only for user PINs, which keeps
            // the numbering equal to that of GetPinIndexByAuthId.
            if (!m_aodf[f]->dir.IsUserPin(e) || ++seen != wanted)
                continue;
            if (!(index & pin_index::kUnblocking)) {
                *file = f;
                *entry = e;
                return CKR_OK;
            }
            // GetAuthId gives the id of the PIN guarding this object, as opposed to GetPinAuthId,
            // which gives the PIN's own id.
            std::uint8_t authId[64];
            std::uint32_t n = sizeof authId;
            if (m_aodf[f]->dir.GetAuthId(e, authId, &n) != p15::kOk)
                return CKR_DEVICE_ERROR;
            return FindPinObjectByAuthId(authId, n, file, entry);
        }
    return CKR_DEVICE_ERROR;
}

CK_RV CProfilePKCS15::GetPinLabel(std::uint8_t index, std::uint8_t* buffer, std::uint32_t* length)
{
    std::uint8_t f, e;
    CK_RV rv = FindPinObject(index, &f, &e);
    return rv != CKR_OK ? rv : m_aodf[f]->dir.GetLabel(e, buffer, length);
}

CK_RV CProfilePKCS15::GetPinAuthId(std::uint8_t index, std::uint8_t* buffer, std::uint32_t* length)
{
    std::uint8_t f, e;
    CK_RV rv = FindPinObject(index, &f, &e);
    return rv != CKR_OK ? rv : m_aodf[f]->dir.GetPinAuthId(e, buffer, length);
}

// The reverse of FindPinObject: counts user PINs in the same order and returns the bit of the
// match, so the third one gives 1 << 2 = 0x04. *index is written on success only, and callers such
// as PinOfId rely on that to keep their default.
CK_RV CProfilePKCS15::GetPinIndexByAuthId(const std::uint8_t* authId, std::uint32_t length, std::uint8_t* index)
{
    std::uint32_t n = 0;
    for (std::uint8_t f = 0; f < kFiles; ++f)
        for (std::uint8_t e = 0; e < m_aodf[f]->dir.GetCount(); ++e) {
            if (!m_aodf[f]->dir.IsUserPin(e))
                continue;
            ++n;
            if (m_aodf[f]->dir.PinAuthIdEquals(e, authId, length)) {
                // FindPinObject looks at six bits, so a seventh user PIN has no index that would
                // lead back to it.
                if (n > 6)
                    return CKR_DEVICE_ERROR;  // no PIN index bit for it
                *index = static_cast<std::uint8_t>(1u << (n - 1));
                return CKR_OK;
            }
        }
    return CKR_DEVICE_ERROR;
}

// Counts with the same IsUserPin test as the index functions, so the result is also the position
// of the last PIN they can count to.
std::uint32_t CProfilePKCS15::GetPinCount()
{
    std::uint32_t n = 0;
    for (std::uint8_t f = 0; f < kFiles; ++f)
        for (std::uint8_t e = 0; e < m_aodf[f]->dir.GetCount(); ++e)
            if (m_aodf[f]->dir.IsUserPin(e))
                ++n;
    return n;
}

// An index without a PIN object gives false, the same as a PIN that needs no login.
bool CProfilePKCS15::IsLoginRequired(std::uint8_t index)
{
    std::uint8_t f, e;
    return FindPinObject(index, &f, &e) == CKR_OK && m_aodf[f]->dir.IsLoginRequired(e);
}

// Fourteen zeros and a Z as the time of the last change mark a PIN not yet changed by its holder.
// RecordPinChange replaces them with the real time, after which this returns false.
bool CProfilePKCS15::IsPinToBeChanged(std::uint8_t index)
{
    std::uint8_t text[15];
    std::uint32_t n = sizeof text;
    return GetPinLastChange(index, text, &n) == CKR_OK && n == 15 && std::memcmp(text, "00000000000000Z", 15) == 0;
}

CK_RV CProfilePKCS15::GetPinInfo(std::uint8_t index, PinInfo* info)
{
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    // FindPinObject refuses the security officer's index, so fixed limits are given instead of
    // values from the AODF.
    if (index == pin_index::kSecurityOfficer) {
        *info = PinInfo{};
        info->minLength = 0;
        info->maxLength = 24;
        info->storedLength = 24;
        info->flags = 0x31;
        info->padChar = 0;
        return CKR_OK;
    }
    std::uint8_t f, e;
    CK_RV rv = FindPinObject(index, &f, &e);
    if (rv != CKR_OK)
        return rv;
    return m_aodf[f]->dir.GetPinInfo(e, &info->minLength, &info->maxLength, &info->storedLength, &info->flags,
                                     &info->padChar);
}

CK_RV CProfilePKCS15::GetPinPath(std::uint8_t index, std::uint8_t* path, std::uint32_t* length)
{
    std::uint8_t f, e;
    CK_RV rv = FindPinObject(index, &f, &e);
    return rv != CKR_OK ? rv : m_aodf[f]->dir.GetPinPath(e, path, length);
}

// Finds the reference in steps: for an unblocking index that of the unblocking PIN, else that of
// the PIN itself, and at last the index without the unblocking bit. Apart from a null pointer
// there is therefore no error, even for a PIN that does not exist.
CK_RV CProfilePKCS15::GetPinReference(std::uint8_t index, std::uint8_t* reference)
{
    if (reference == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (index == pin_index::kSecurityOfficer) {
        *reference = 0x80;
        return CKR_OK;
    }
    std::uint8_t f, e;
    if (index & pin_index::kUnblocking) {
        if (FindPinObject(index, &f, &e) == CKR_OK && m_aodf[f]->dir.GetPinReference(reference, e) == p15::kOk)
            return CKR_OK;
        index &= static_cast<std::uint8_t>(~pin_index::kUnblocking);
    }
    if (FindPinObject(index, &f, &e) == CKR_OK && m_aodf[f]->dir.GetPinReference(reference, e) == p15::kOk)
        return CKR_OK;
    *reference = index;
    return CKR_OK;
}

// Gives the stored text as it stands in the AODF; IsPinToBeChanged compares it byte for byte.
CK_RV CProfilePKCS15::GetPinLastChange(std::uint8_t index, std::uint8_t* buffer, std::uint32_t* length)
{
    std::uint8_t f, e;
    CK_RV rv = FindPinObject(index, &f, &e);
    return rv != CKR_OK ? rv : m_aodf[f]->dir.GetLastPinChange(e, buffer, length);
}

// Takes the limit from the user consent of private keys whose auth id equals the PIN's own id.
// Without such a key the call fails, and *limit holds 255.
CK_RV CProfilePKCS15::GetPinUsageLimit(std::uint8_t index, std::uint8_t* limit)
{
    if (limit == nullptr)
        return CKR_ARGUMENTS_BAD;
    std::uint8_t authId[32];
    std::uint32_t n = sizeof authId;
    if (GetPinAuthId(index, authId, &n) != CKR_OK)
        return CKR_DEVICE_ERROR;
    (void)LoadDirectories();
    *limit = 255;
    bool any = false;
    for (const auto& file : m_prkdf)
        for (std::uint8_t e = 0; e < file->dir.GetCount(); ++e) {
            std::uint8_t a[64];
            std::uint32_t an = sizeof a;
            // The length is compared first, so memcmp stays within both ids.
            if (file->dir.GetAuthId(e, a, &an) == p15::kOk && an == n && std::memcmp(a, authId, n) == 0) {
                *limit = file->dir.GetUserConsent(e);
                any = true;
                break;
            }
        }
    return any ? CKR_OK : CKR_DEVICE_ERROR;
}

// --- enumeration -----------------------------------------------------------

std::uint32_t CProfilePKCS15::Total(const Array& array)
{
    std::uint32_t total = 0;
    for (const auto& f : array)
        total += f->dir.GetCount();
    return total;
}

// Turns a running number over all files of an array into file and entry. With 3, 0 and 2 entries,
// c = 3 passes the first file, finds nothing in the empty one and gives file 2, entry 0. False
// means that c is past the end.
bool CProfilePKCS15::Locate(const Array& array, std::uint32_t c, std::uint8_t* file, std::uint8_t* entry)
{
    std::uint32_t sum = 0;
    for (std::uint8_t f = 0; f < array.size(); ++f) {
        std::uint32_t count = array[f]->dir.GetCount();
        if (c < sum + count) {
            *file = f;
            *entry = static_cast<std::uint8_t>(c - sum);
            return true;
        }
        sum += count;
    }
    return false;
}

// Fills in where an object's value is. A value held in the directory itself goes into the path
// buffer, and kValueInPath as offset tells the caller to read it there. record->pathLength is the
// room on entry and the used length on success.
bool CProfilePKCS15::Location(const Dir& dir, std::uint8_t entry, ProfileObjectRecord* record)
{
    std::uint32_t pathLength = record->pathLength, offset = 0, length = 0;
    if (dir.GetPath(entry, record->path, &pathLength, &offset, &length) == p15::kOk) {
        record->pathLength = pathLength;
        record->offset = offset;
        record->length = length;
        return true;
    }
    // The failed GetPath may have changed the local length, so the room is taken again from the
    // record.
    pathLength = record->pathLength;
    if (dir.GetDirectValue(entry, record->path, &pathLength) == p15::kOk) {
        record->pathLength = pathLength;
        record->offset = kValueInPath;
        return true;
    }
    return false;
}

namespace {
// The room the caller gave, restored before each attempt.
struct Room {
    // The record's length fields are the room on entry and the real size on return. If an entry
    // with a 10-byte label were skipped without Restore, the next one would have just 10 bytes of
    // room left.
    std::uint32_t path, id, label;
    explicit Room(const ProfileObjectRecord* r) : path(r->pathLength), id(r->idLength), label(r->labelLength) {}
    void Restore(ProfileObjectRecord* r) const
    {
        r->pathLength = path;
        r->idLength = id;
        r->labelLength = label;
    }
};
} // namespace

// As Location, but a key with a reference is addressed by it: reference 3 gives offset 0x8003.
// Without a reference the offset found by Location stays.
bool CProfilePKCS15::KeyLocation(const Dir& dir, std::uint8_t entry, ProfileObjectRecord* record)
{
    if (!Location(dir, entry, record))
        return false;
    if (std::uint8_t ref = dir.GetKeyReference(entry))
        record->offset = 0x8000u + ref;
    return true;
}

// Fills in label and flags. The low byte is the PIN index, 0x8000 means private, 0x4000
// modifiable, and the access flags sit from bit 16 up. PIN 0x01 on a private, modifiable key with
// access 0x1D gives 0x1DC001.
bool CProfilePKCS15::Describe(const Dir& dir, std::uint8_t entry, std::uint8_t pin, bool withAccess,
                              ProfileObjectRecord* record)
{
    std::uint8_t access = 0;
    if (dir.GetLabel(entry, record->label, &record->labelLength) != p15::kOk)
        return false;
    if (withAccess && dir.GetAccessFlags(entry, &access) != p15::kOk)
        return false;
    record->flags = pin | (dir.IsPrivate(entry) ? 0x8000u : 0) | (dir.IsModifiable(entry) ? 0x4000u : 0) |
                    (static_cast<std::uint32_t>(access) << 16);
    return true;
}

// Looks in `array` for an entry with the record's id whose auth id leads to a PIN index. The
// record's id must already be filled in. If nothing matches, *pin keeps the caller's default.
bool CProfilePKCS15::PinOfId(const Array& array, const ProfileObjectRecord* record, std::uint8_t* pin)
{
    for (const auto& file : array)
        for (std::uint8_t k = 0; k < file->dir.GetCount(); ++k) {
            if (!file->dir.IdEquals(k, record->id, record->idLength))
                continue;
            std::uint8_t a[64];
            std::uint32_t an = sizeof a;
            if (file->dir.GetAuthId(k, a, &an) == p15::kOk && GetPinIndexByAuthId(a, an, pin) == CKR_OK)
                return true;
        }
    return false;
}

// *index is a cursor: the caller starts at 0 and passes it back unchanged, and on success it
// stands behind the entry returned. Entries without a place, id, known PIN or label are skipped.
// The other enumerations step in the same way.
CK_RV CProfilePKCS15::FindNextPrivateKey(ProfileObjectRecord* record, std::uint8_t* index)
{
    if (record == nullptr || index == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = LoadDirectories();
    if (rv != CKR_OK)
        return rv;
    const Room room(record);
    for (;; ++*index) {
        std::uint8_t f, e;
        // The limit is tested before the cursor can go beyond 255, where its 8 bits would wrap to
        // 0 and the listing would start again.
        if (*index >= kMaxListed || !Locate(m_prkdf, *index, &f, &e))
            return CKR_DEVICE_ERROR;
        room.Restore(record);
        const Dir& dir = m_prkdf[f]->dir;
        std::uint8_t pin = 0, authId[64];
        std::uint32_t authLength = sizeof authId;
        if (!KeyLocation(dir, e, record))
            continue;
        if (dir.GetId(e, record->id, &record->idLength) != p15::kOk)
            continue;
        // GetId must have run before, since the auth id is looked up by the id in the record.
        if (dir.GetAuthIdById(record->id, record->idLength, authId, &authLength) != p15::kOk ||
            GetPinIndexByAuthId(authId, authLength, &pin) != CKR_OK)
            continue;
        if (!Describe(dir, e, pin, true, record))
            continue;
        ++*index;
        return CKR_OK;
    }
}

// Lists the entries of m_pukdf and then the certificates, as one sequence under one cursor. A key
// with no known PIN is listed too, with 0x80 in place of a PIN index.
CK_RV CProfilePKCS15::FindNextPublicKey(ProfileObjectRecord* record, std::uint8_t* index)
{
    if (record == nullptr || index == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = LoadDirectories();
    if (rv != CKR_OK)
        return rv;
    const Room room(record);
    const std::uint32_t keys = Total(m_pukdf);
    for (;; ++*index) {
        std::uint8_t f, e;
        if (*index >= kMaxListed)
            return CKR_DEVICE_ERROR;
        if (!Locate(m_pukdf, *index, &f, &e)) {
            // The certificates follow as public keys.
            std::uint8_t c = static_cast<std::uint8_t>(*index - keys);
            // The certificate cursor is the part of *index beyond the public keys. With 2 keys,
            // *index 2 starts at certificate 0, and a cursor of 1 afterwards becomes *index 3.
            room.Restore(record);
            rv = FindNextCertificate(record, &c);
            if (keys + c > kMaxListed)
                return CKR_DEVICE_ERROR;
            *index = static_cast<std::uint8_t>(c + keys);
            // Marks a public key that comes from a certificate. CertificateStep describes without
            // access flags, so the bits from 16 up are still free at this point.
            record->flags |= 0x400000;
            return rv;
        }
        room.Restore(record);
        const Dir& dir = m_pukdf[f]->dir;
        if (!KeyLocation(dir, e, record))
            continue;
        if (dir.GetId(e, record->id, &record->idLength) != p15::kOk)
            continue;
        std::uint8_t pin = 0x80;
        (void)PinOfId(m_pukdf, record, &pin);
        if (!Describe(dir, e, pin, true, record))
            continue;
        ++*index;
        return CKR_OK;
    }
}

// Like FindNextPrivateKey, but takes the auth id from the entry itself and also reports the key
// type. *keyType is written only when an entry is returned.
CK_RV CProfilePKCS15::FindNextSecretKey(CK_KEY_TYPE* keyType, ProfileObjectRecord* record, std::uint8_t* index)
{
    if (keyType == nullptr || record == nullptr || index == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = LoadDirectories();
    if (rv != CKR_OK)
        return rv;
    const Room room(record);
    for (;; ++*index) {
        std::uint8_t f, e;
        if (*index >= kMaxListed || !Locate(m_skdf, *index, &f, &e))
            return CKR_DEVICE_ERROR;
        room.Restore(record);
        const Dir& dir = m_skdf[f]->dir;
        std::uint8_t kind = 0, pin = 0, authId[64];
        std::uint32_t authLength = sizeof authId;
        if (dir.GetKeyKind(e, &kind) != p15::kOk)
            continue;
        if (!KeyLocation(dir, e, record))
            continue;
        if (dir.GetAuthId(e, authId, &authLength) != p15::kOk || GetPinIndexByAuthId(authId, authLength, &pin) != CKR_OK)
            continue;
        if (dir.GetId(e, record->id, &record->idLength) != p15::kOk)
            continue;
        if (!Describe(dir, e, pin, true, record))
            continue;
        *keyType = kind;
        ++*index;
        return CKR_OK;
    }
}

// Joins three directories into one list in this order; the cursor values follow from it, including
// those of FindNextPublicKey.
CK_RV CProfilePKCS15::FindNextCertificate(ProfileObjectRecord* record, std::uint8_t* index)
{
    if (record == nullptr || index == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = LoadDirectories();
    if (rv != CKR_OK)
        return rv;
    const Array* arrays[3] = {&m_cdf, &m_trustedCdf, &m_usefulCdf};
    return CertificateStep(arrays, record, index);
}

CK_RV CProfilePKCS15::CertificateStep(const Array* arrays[3], ProfileObjectRecord* record, std::uint8_t* index)
{
    const Room room(record);
    for (;; ++*index) {
        if (*index >= kMaxListed)
            return CKR_DEVICE_ERROR;
        // Reduces the running number array by array. With 2, 1 and 3 certificates, index 4 becomes
        // 4 - 2 = 2, then 2 - 1 = 1, and names entry 1 of the third array.
        std::uint32_t c = *index;
        const Array* array = nullptr;
        for (int a = 0; a < 3 && array == nullptr; ++a) {
            std::uint32_t total = Total(*arrays[a]);
            if (c < total)
                array = arrays[a];
            else
                c -= total;
        }
        std::uint8_t f, e;
        if (array == nullptr || !Locate(*array, c, &f, &e))
            return CKR_DEVICE_ERROR;
        room.Restore(record);
        const Dir& dir = (*array)[f]->dir;
        if (!Location(dir, e, record))
            continue;
        if (dir.GetId(e, record->id, &record->idLength) != p15::kOk)
            continue;
        // The PIN of the private key with the certificate's id.
        std::uint8_t pin = 0xFF;
        // With the setting from ReadSoSelection every certificate gets the configured PIN.
        // Otherwise it is the PIN of the private key with the same id, and 0xFF stays if there is
        // none.
        if (m_useFirstForSO)
            pin = static_cast<std::uint8_t>(m_selectPinForSO);
        else
            (void)PinOfId(m_prkdf, record, &pin);
        if (!Describe(dir, e, pin, false, record))
            continue;
        ++*index;
        return CKR_OK;
    }
}

// Lists one or two made-up objects first and the entries of m_dodf behind them. For data objects
// the id field of the record carries the application name.
CK_RV CProfilePKCS15::FindNextDataObject(ProfileObjectRecord* record, std::uint8_t* index)
{
    if (record == nullptr || index == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = LoadDirectories();
    if (rv != CKR_OK)
        return rv;
    const Room room(record);
    // The second made-up object is listed only while no serial is known. `pseudo` also shifts the
    // entries of m_dodf, so the serial should not change in the middle of a listing.
    const std::uint32_t pseudo = m_serialNumber.Length() == 0 ? 2 : 1;
    for (;; ++*index) {
        if (*index >= kMaxListed)
            return CKR_DEVICE_ERROR;
        room.Restore(record);
        if (*index == 0 || (*index == 1 && pseudo == 2)) {
            const char* app = *index == 0 ? "PKCS #15" : "PKCS15";
            const char* label = *index == 0 ? "Card Serial Number" : "Encrypted PINs";
            if (*index == 0) {
                if (record->pathLength < sizeof kSerialNumberPath)
                    continue;
                std::memcpy(record->path, kSerialNumberPath, sizeof kSerialNumberPath);
                record->pathLength = sizeof kSerialNumberPath;
            } else {
                std::uint32_t pathLength = record->pathLength;
                if (m_cdf[0]->dir.GetPath(0, record->path, &pathLength, nullptr, nullptr) != p15::kOk)
                    continue;
                record->pathLength = pathLength;
                record->offset = 0x8001;
                record->length = 0;
            }
            // The lengths include the closing zero, which is copied too, but the record reports
            // them without it: "PKCS #15" needs 9 bytes of room and gives idLength 8.
            std::uint32_t an = static_cast<std::uint32_t>(std::strlen(app)) + 1;
            std::uint32_t ln = static_cast<std::uint32_t>(std::strlen(label)) + 1;
            if (record->idLength < an || record->labelLength < ln)
                continue;
            std::memcpy(record->id, app, an);
            std::memcpy(record->label, label, ln);
            record->idLength = an - 1;
            record->labelLength = ln - 1;
            record->flags = 0xFF;
            ++*index;
            return CKR_OK;
        }
        std::uint8_t f, e;
        // Both made-up cases were dealt with above, so *index is at least `pseudo` here and the
        // subtraction cannot go below 0.
        if (!Locate(m_dodf, *index - pseudo, &f, &e))
            return CKR_DEVICE_ERROR;
        const Dir& dir = m_dodf[f]->dir;
        if (!Location(dir, e, record))
            continue;
        if (dir.GetApplicationName(e, record->id, &record->idLength) != p15::kOk)
            continue;
        if (dir.GetLabel(e, record->label, &record->labelLength) != p15::kOk)
            continue;
        std::uint8_t pin = 0x80, authId[64];
        std::uint32_t authLength = sizeof authId;
        if (dir.GetAuthId(e, authId, &authLength) != p15::kOk || GetPinIndexByAuthId(authId, authLength, &pin) != CKR_OK)
            pin = 0x80;
        record->flags = pin | (dir.IsPrivate(e) ? 0x8000u : 0) | (dir.IsModifiable(e) ? 0x4000u : 0);
        ++*index;
        return CKR_OK;
    }
}

// Counts the entries with this id. `kind` is the position in the array below (2 secret keys, 3
// certificates), not the ODF kind, and 0xFF means all four. Being const, it does not load the
// directories, so the caller must have done so.
std::uint8_t CProfilePKCS15::FindObjectById(const std::uint8_t* id, std::uint32_t idLength, std::uint8_t kind) const
{
    const Array* arrays[4] = {&m_prkdf, &m_pukdf, &m_skdf, &m_cdf};
    std::uint32_t count = 0;
    for (std::uint8_t a = 0; a < 4; ++a) {
        if (kind != 0xFF && kind != a)
            continue;
        for (const auto& file : *arrays[a])
            for (std::uint8_t e = 0; e < file->dir.GetCount(); ++e)
                if (file->dir.IdEquals(e, id, idLength))
                    ++count;
    }
    // Held at 255, since a plain cast would turn 256 matches into 0.
    return static_cast<std::uint8_t>(count > 255 ? 255 : count);
}

// Finds the usage flags for the object at a place. Keys are matched by path and offset. If no key
// fits, the place may be that of a certificate in m_cdf, and then the private key with the
// certificate's id supplies the flags.
CK_RV CProfilePKCS15::GetKeyUsage(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                                  std::uint32_t* usage)
{
    if (usage == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = LoadDirectories();
    if (rv != CKR_OK)
        return rv;
    for (const Array* array : {&m_prkdf, &m_pukdf, &m_skdf})
        for (const auto& file : *array)
            if (file->dir.GetUsageByPath(path, pathLength, offset, usage) == p15::kOk)
                return CKR_OK;
    std::uint8_t id[32];
    std::uint32_t idLength = 0;
    bool found = false;
    for (const auto& file : m_cdf) {
        // `found` in the loop condition stops the search at once, so that `id` and `idLength` keep
        // the match.
        for (std::uint8_t e = 0; e < file->dir.GetCount() && !found; ++e) {
            idLength = sizeof id;
            found = file->dir.PathEquals(e, path, pathLength, offset) && file->dir.GetId(e, id, &idLength) == p15::kOk;
        }
        if (found)
            break;
    }
    if (!found)
        return CKR_DEVICE_ERROR;
    for (const auto& file : m_prkdf)
        for (std::uint8_t e = 0; e < file->dir.GetCount(); ++e) {
            if (!file->dir.IdEquals(e, id, idLength))
                continue;
            std::uint8_t p[p15::kMaxPath];
            std::uint32_t pn = sizeof p;
            if (file->dir.GetPath(e, p, &pn, nullptr, nullptr) != p15::kOk)
                break;
            if (file->dir.GetUsage(e, usage) != p15::kOk)
                return CKR_DEVICE_ERROR;
            // If either of the two bits is set, both are reported: 0x1000 becomes 0x3000. This
            // holds only on the way through a certificate, not for a key matched by its path.
            if (*usage & 0x3000)
                *usage |= 0x3000;
            return CKR_OK;
        }
    return CKR_DEVICE_ERROR;
}
