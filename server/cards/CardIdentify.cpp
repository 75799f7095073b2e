// Card identification: the ATR of an inserted card is looked up in the
// card-identification file "smartcard.def" and then in the built-in ATR rules,
// and the driver of the card type found is created.
#include "server/cards/CardIdentify.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <mutex>
#include <new>
#include <string>

#include "common/IniFile.h"
#include "common/Trace.h"
#include "server/readers/Reader.h"

namespace {

// The order in which the key of a "smartcard.def" entry is compared with the
// key texts; the first agreement decides.
const std::uint32_t kKeyOrder[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 12, 14, 15, 16, 17, 18,
                              23, 21, 22, 20, 19, 24, 25, 26};
static_assert(std::size(kKeyOrder) <= CardTypeLast);

const char kSection[] = "ATR";
const char kLastKey[] = "Last";

std::mutex g_pathLock;
std::string g_cardDefinitionFile = "smartcard.def";
std::mutex g_fileLock;               // reading the file and writing "Last" back

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

bool EqualNoCase(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (Upper(a[i]) != Upper(b[i])) return false;
    return true;
}

// The type whose key text agrees with the key over the shorter of the two lengths.
// Types after those in kKeyOrder (which names codes 1 to its length) are
// compared after them, in code order.
std::uint32_t TypeOfKey(const char* key)
{
    size_t keyLen = std::strlen(key);
    auto agrees = [&](std::uint32_t code) {
        const char* text = GetCardTypeInfo(code).key;
        return EqualNoCase(key, text, std::min(keyLen, std::strlen(text)));
    };
    for (std::uint32_t code : kKeyOrder)
        if (agrees(code)) return code;
    for (std::uint32_t code = static_cast<std::uint32_t>(std::size(kKeyOrder)) + 1; code <= CardTypeLast; ++code)
        if (agrees(code)) return code;
    return CardTypeISO;
}

bool Contains(const std::uint8_t* a, size_t n, const void* what, size_t m)
{
    if (m == 0 || m > n) return false;
    for (size_t i = 0; i + m <= n; ++i)
        if (std::memcmp(a + i, what, m) == 0) return true;
    return false;
}

std::uint32_t AnyLengthRules(const std::uint8_t* a, size_t n)
{
    static const std::uint8_t kMicardo[] = {0xD2, 0x76, 0x00, 0x00, 0x28, 0xFF, 0x05};
    if (Contains(a, n, kMicardo, sizeof(kMicardo))) return CardTypeOrga;
    if (Contains(a, n, "MioCOS", 6)) return CardTypeMiotec;
    if (Contains(a, n, "Eec", 3)) return CardTypeSecCos;
    return CardTypeISO;
}

// The driver of the card type, made by its row.
CCard* CreateDriver(std::uint32_t type, CReader* reader, const std::uint8_t* atr, std::uint32_t atrLen)
{
    return GetCardTypeInfo(type).make(reader, atr, atrLen);
}

void StripTrailingBlanks(char* s)
{
    size_t n = std::strlen(s);
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r' || s[n - 1] == '\n'))
        s[--n] = '\0';
}

// Looks the ATR text up in section "ATR" of the open file.
std::uint32_t MatchDefinitionFile(CIniFile& ini, const std::string& atrText, bool* decided)
{
    *decided = false;
    char key[129];
    char value[129];
    for (int i = 0;; ++i) {
        if (ini.GetEntry(i, kSection, key, sizeof(key), value, sizeof(value)) != 0) break;
        if (EqualNoCase(key, kLastKey, sizeof(kLastKey)) ) continue;
        StripTrailingBlanks(value);
        if (std::strlen(value) != atrText.size()) continue;
        if (!MatchAtr(value, atrText.c_str(), atrText.size())) continue;
        std::uint32_t type = TypeOfKey(key);
        if (type != CardTypeISO) {
            *decided = true;
            return type;
        }
    }
    return CardTypeISO;
}

// Records the ATR of the card just seen as "Last", unless it is there already.
// The caller holds g_fileLock.
void WriteLastAtr(const std::string& path, const std::string& atrText)
{
    CIniFile ini;
    if (ini.Open(path.c_str(), "r+b") != 0) return;
    char current[129];
    if (ini.GetString(kSection, kLastKey, current, sizeof(current)) == 0 && atrText == current) {
        ini.Close();
        return;
    }
    ini.SetString(kSection, kLastKey, atrText.c_str());
    ini.Close();
}

} // namespace

bool MatchAtr(const char* pattern, const char* atrText, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        char p = pattern[i];
        char a = atrText[i];
        if (IsHex(p) && IsHex(a) && Upper(p) != Upper(a)) return false;
    }
    return true;
}

std::uint32_t BuiltInCardType(const std::uint8_t* a, size_t n)
{
    if (n >= 6 && n <= 9) return CardTypeSchlumberger;
    if (n >= 10 && n <= 13) {
        if (a[3] == 0x80) return CardTypeGPK4000;
        if (a[4] == 0x18 && a[8] == 0x08) return CardTypeGPK8000;
        if (a[4] == 0x18 && a[8] == 0x09) return CardTypeGPK16000;
        if (a[8] == 0x55) return CardTypeSiemens;
        if (a[9] == 0x55) return CardTypeSiemensM401;
        if (a[4] == 0xFF) return CardTypeSchlumberger;
        if (a[3] == 0x00) return CardTypeBull;
        if (a[4] == 'M' && a[5] == 'I') return CardTypeOrga;
        return AnyLengthRules(a, n);
    }
    if (n == 17) {
        if (a[1] == 0xFA && a[8] == 0xC0) return CardTypePhilipsDX;
        if (a[1] == 0xFA && a[8] == 0xC6) return CardTypePhilipsDXPlus;
        if (a[1] == 0x6D) return CardTypeDeLaRue;
        if (a[3] == 0x80) return CardTypeSetCos31;
        if (a[5] == 0x34) return CardTypeSetCos34;
        if (a[12] == '2') return CardTypeStarcos;
        return AnyLengthRules(a, n);
    }
    if (n == 16 || n == 18 || n == 20 || n == 21) {
        if (a[n - 12] == 'C' || a[n - 11] == 'C') return CardTypeSetCos43;
        if (a[n - 12] == '6') return CardTypeSetCos36;
        if (a[n - 12] == '4') return CardTypeSetCos34;
        if ((a[4] & 0xF0) == 0x60) return CardTypeGSM;
        if (a[11] == 'M' && a[12] == 'I') return CardTypeOrga;
        if (a[12] == '2') return CardTypeStarcos;
        if (a[9] == 'M' && a[10] == 'i') return CardTypeMiotec;
        return CardTypeDeLaRue;
    }
    if (n == 19) {
        if (a[7] == 0x5B || a[7] == 0x6B) return CardTypeSDS;
        if (a[7] == 0x5D) return CardTypeTCOS;
        if (a[7] == 0x11) return CardTypeWindows;
        if ((a[6] & 0xF0) == 0x20 && a[7] == 'C') return CardTypeSetCos43;
        return AnyLengthRules(a, n);
    }
    if (n == 22) {
        if (a[8] == 0x10 && a[9] == 0x44) return CardTypeSetCos441;
        return AnyLengthRules(a, n);
    }
    if (n == 24) {
        if (a[10] == 'S') return CardTypeSicrypt;
        if (a[10] == 'P') return CardTypeTCOS;
        if (a[7] == 0x65) return a[22] == '2' ? CardTypeStarcosELU12 : CardTypeStarcosELU11;
        if (a[7] == 0x45) return CardTypeSecCos;
        return AnyLengthRules(a, n);
    }
    return AnyLengthRules(a, n);
}

void CCard::SetCardDefinitionFile(const char* path)
{
    std::lock_guard<std::mutex> lock(g_pathLock);
    g_cardDefinitionFile = (path && *path) ? path : "smartcard.def";
}

std::string CCard::CardDefinitionFile()
{
    std::lock_guard<std::mutex> lock(g_pathLock);
    return g_cardDefinitionFile;
}

CCard* CCard::IdentifyNewCard(CReader* reader)
{
    if (!reader) return nullptr;
    std::uint8_t atr[64] = {};
    size_t atrSize = sizeof(atr);
    CK_RV rv = reader->LockedOpen(atr, atrSize);
    if (rv != CKR_OK) {
        TraceLog("CCard::IdentifyNewCard() Failed to open target card, rv=%d\n", static_cast<int>(rv));
        return nullptr;
    }
    std::uint32_t atrLen = static_cast<std::uint32_t>(atrSize < sizeof(atr) ? atrSize : sizeof(atr));

    static const char kHex[] = "0123456789ABCDEF";
    std::string atrText;
    for (std::uint32_t i = 0; i < atrLen; ++i) {
        atrText += kHex[atr[i] >> 4];
        atrText += kHex[atr[i] & 0x0F];
    }
    if (TraceEnabled()) {
        char line[200];
        std::snprintf(line, sizeof(line), "ATR: %s (%d)\n", atrText.c_str(), static_cast<int>(atrLen));
        Announce(line);
    }

    const std::string path = CardDefinitionFile();
    bool decided = false;
    std::uint32_t type = CardTypeISO;
    {
        // One identification at a time reads and rewrites the file, so that a
        // reader never meets another's half-done write.
        std::lock_guard<std::mutex> lock(g_fileLock);
        // The entries are looked through in one reading of the file, which
        // the "Last" check reads too.
        CIniReadScope readOnce;
        CIniFile ini;
        if (ini.Open(path.c_str(), "rb") != 0) {
            TraceLog("ATR file not present: '%s'\n", path.c_str());
        } else {
            TraceLog("ATR file: '%s'\n", path.c_str());
            type = MatchDefinitionFile(ini, atrText, &decided);
            ini.Close();
            WriteLastAtr(path, atrText);
        }
    }
    if (!decided) type = BuiltInCardType(atr, atrLen);

    Announce(IdentificationLine(GetCardTypeInfo(type)).c_str());
    CCard* card = CreateDriver(type, reader, atr, atrLen);
    if (card) card->SetATR(atr, atrLen);
    return card;
}
