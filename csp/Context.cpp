// Provider contexts and key containers: acquiring and releasing a context, the forms
// of container names and the slots they resolve to, the software-token slot made for
// a new label, random bytes and the mapping of PKCS#11 results to last errors.
#include "csp/Csp.h"

#include "csp/Trace.h"
#include "desktop/CodePage.h"
#include "desktop/Config.h"
#include "desktop/Pkcs11Library.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace {

// DllMain fills both of these at process attach, before an entry point can run. FirstAcquire and
// the accessors near the end of the file only read them, so they need no lock.
HMODULE g_module;
char g_appName[MAX_PATH + 1];

// Every context the provider handed out and has not released yet.
std::mutex g_contextLock;
// Handles are the context addresses themselves, so membership in this set is the only proof that a
// handle from the host program may be dereferenced.
std::set<CspContext*> g_contexts;

// The PKCS#11 binding's counters are shared by every thread of the host program.
std::mutex g_bindingLock;
std::once_flag g_firstAcquire;

// Guards the process-wide window and PINs below, and also the replacement and freeing of the PIN
// copies held in the contexts.
std::mutex g_defaultsLock;
HWND g_defaultWindow;
char* g_defaultKeyExchangePin;
char* g_defaultSignaturePin;

// Takes ownership of text made by CopyText and accepts null. The length is measured before the
// wipe, and SecureZeroMemory is used because an ordinary memset just before delete[] could be
// optimised away.
void WipeFree(char* text)
{
    if (!text)
        return;
    SecureZeroMemory(text, std::strlen(text));
    delete[] text;
}

// Gives a heap copy that the caller owns and must release with delete[] or WipeFree. Null means
// either that there was nothing to copy or that memory ran out.
char* CopyText(const char* text)
{
    if (!text)
        return nullptr;
    size_t n = std::strlen(text);
    char* copy = new (std::nothrow) char[n + 1];
    if (copy)
        std::memcpy(copy, text, n + 1);
    return copy;
}

// Value-initialises the context, so handles, PINs and flags start as zero or null, then enters it
// in the live table and stores its address as the handle. On null, *phProv is left untouched.
CspContext* NewCspContext(HCRYPTPROV* phProv)
{
    CspContext* ctx = new (std::nothrow) CspContext();
    if (!ctx)
        return nullptr;
    // Zero is a valid slot number, so the zeroed field could not express "no slot yet"; the
    // largest value does.
    ctx->enumSlot = static_cast<CK_SLOT_ID>(-1);
    {
        std::lock_guard<std::mutex> lock(g_contextLock);
        g_contexts.insert(ctx);
    }
    *phProv = reinterpret_cast<HCRYPTPROV>(ctx);
    return ctx;
}

// Releases memory only. The PKCS#11 sessions must be closed beforehand, because their handles are
// lost with the structure. Erasing a context that CPReleaseContext has already taken out of the
// table does nothing.
void FreeCspContext(CspContext* ctx)
{
    {
        std::lock_guard<std::mutex> lock(g_contextLock);
        g_contexts.erase(ctx);
    }
    delete[] ctx->container;
    {
        // SetLoginPin replaces these copies under the same lock.
        std::lock_guard<std::mutex> lock(g_defaultsLock);
        WipeFree(ctx->keyExchangePin);
        WipeFree(ctx->signaturePin);
    }
    SecureZeroMemory(ctx, sizeof *ctx);
    delete ctx;
}

// Work done once per process at the first acquire, never under the loader lock.
void FirstAcquire()
{
    // The provider stays in memory for the life of the process.  advapi32 unloads it
    // when the last context goes (Wine also after a refused release), and the PKCS#11
    // library's C_Finalize must not run from the provider's detach under the loader
    // lock (a context acquired with CRYPT_NEWKEYSET keeps the library initialised).
    HMODULE self = nullptr;
    // The address of a function in this DLL identifies the module, so no file name is needed; the
    // PIN flag makes later FreeLibrary calls ineffective.
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(&FirstAcquire), &self);
    int loadMyself = 0;
    // Both tests are needed: a positive result says that the setting was found, and the value
    // itself must also be nonzero.
    if (ConfigGetInt("CSP", "LoadMyself", &loadMyself) > 0 && loadMyself != 0) {
        TraceText("Message", "Loading myself enabled");
        char self[MAX_PATH + 1] = {};
        if (GetModuleFileNameA(g_module, self, MAX_PATH) > 0)
            LoadLibraryA(self);
    }
    TraceText("Calling application", g_appName);
}

// Fills the buffer with the registry value, or with the default library name when the key is
// missing, the type is not text or the value is empty. It gives TRUE either way, so a wrong path
// shows up only when Load fails.
BOOL GetPkcs11LibraryPath(char* buffer, DWORD size)
{
    HKEY key;
    bool ok = false;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, PROVIDER_REGISTRY_KEY, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        // One byte is held back from the query, because registry text need not be stored with its
        // terminator; the terminator is then written at the returned length.
        DWORD type = 0, len = size - 1;
        ok = RegQueryValueExA(key, "Image Path Cryptographic Library", nullptr, &type, reinterpret_cast<BYTE*>(buffer),
                              &len) == ERROR_SUCCESS &&
             (type == REG_SZ || type == REG_EXPAND_SZ) && len > 0;
        if (ok)
            buffer[len < size ? len : size - 1] = '\0';
        RegCloseKey(key);
    }
    if (!ok || buffer[0] == '\0')
        std::strcpy(buffer, "harnic.dll");
    return TRUE;
}

// Looks for another slot with a token whose 64-byte description equals that of the given slot,
// which is how two slots of one reader are paired. Gives an open read/write session and sets
// *second, or gives 0 and leaves *second as it was.
CK_SESSION_HANDLE OpenSecondSlot(CK_SLOT_ID slot, CK_SLOT_ID* second)
{
    CK_SLOT_ID slots[64];
    CK_ULONG count = ListSlots(true, slots, 64);
    CK_SLOT_INFO info, other;
    if (count == 0 || thePkcs11Library.GetSlotInfo(slot, &info) != CKR_OK)
        return 0;
    // Runs from the end of the list, so with several matching slots the last one listed is taken.
    // A failed open ends the search instead of trying an earlier match.
    for (CK_ULONG i = count; i-- > 0;) {
        if (slots[i] == slot)
            continue;
        if (thePkcs11Library.GetSlotInfo(slots[i], &other) != CKR_OK)
            continue;
        if (std::memcmp(info.slotDescription, other.slotDescription, sizeof info.slotDescription) != 0)
            continue;
        CK_SESSION_HANDLE session = 0;
        if (thePkcs11Library.OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
            CKR_OK)
            return 0;
        *second = slots[i];
        return session;
    }
    return 0;
}

// Characters a label must not carry before it names a file and a section: path
// separators, drive and stream colons, parent references, section ends and line breaks.
bool IsSafeLabel(const char* label)
{
    if (!label[0])
        return false;
    for (const char* p = label; *p; ++p) {
        // Without the cast, UTF-8 bytes from 0x80 up could be negative and fail the
        // control-character test, which would refuse every accented label.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || c == '\\' || c == '/' || c == ':' || c == ']' || c == '[')
            return false;
    }
    return std::strstr(label, "..") == nullptr;
}

// Registers a new software token in the configuration: finds an unused section, derives the path
// of a .p12 file from the label and writes both settings. The slot number equals the section
// number, so "Slot100" becomes slot 100. The .p12 file itself is not created here.
BOOL CreateSoftTokenSlot(const char* label, CK_SLOT_ID* slot)
{
    if (!IsSafeLabel(label))
        return FALSE;
    int n = 100;
    char section[16], value[261];
    // A section without a "Setting" value counts as free. The range 100 to 999 keeps the number at
    // three digits, and when all are taken the function fails without writing anything.
    for (;; ++n) {
        if (n > 999)
            return FALSE;
        std::snprintf(section, sizeof section, "Slot%03d", n);
        if (ConfigGetString(section, "Setting", value, sizeof value) == 0)
            break;
    }
    char conf[261] = {};
    std::string file = desktop::ConfigFilePath();
    if (file.empty() || file.size() >= sizeof conf)
        return FALSE;
    // The path is shortened in place, one component per cut. With "C:\A\B\C\x.ini" the first cut
    // leaves "C:\A\B\C", the second "C:\A\B", and the third keeps its backslash and leaves
    // "C:\A\", so the token file goes under "C:\A\Certs\". A path with too few levels is refused.
    std::memcpy(conf, file.c_str(), file.size() + 1);
    // Two levels above the folder that holds the configuration file.
    char* cut = std::strrchr(conf, '\\');
    if (!cut)
        return FALSE;
    *cut = '\0';
    cut = std::strrchr(conf, '\\');
    if (!cut)
        return FALSE;
    *cut = '\0';
    cut = std::strrchr(conf, '\\');
    if (!cut)
        return FALSE;
    cut[1] = '\0';
    char ansi[3 * 32 + 1];
    // The file name needs the ANSI form of the label, while the description below keeps the label
    // as it was passed in.
    if (ToAnsi(label, ansi, sizeof ansi) == 0)
        return FALSE;
    std::string setting = std::string(conf) + "Certs\\" + ansi + ".p12";
    if (!ConfigSetString(section, "Setting", setting.c_str()) || !ConfigSetString(section, "Description", label))
        return FALSE;
    *slot = static_cast<CK_SLOT_ID>(n);
    return TRUE;
}

bool BeginsWith(const char* text, const char* start) { return std::strncmp(text, start, std::strlen(start)) == 0; }

// Treats the container name as the raw bytes of a CKA_ID and searches every slot with a token. The
// first slot holding exactly one such token object wins; *slot is written only on success.
BOOL FindSlotByKeyId(const char* name, size_t length, CK_SLOT_ID* slot)
{
    CK_SLOT_ID slots[64];
    CK_ULONG count = ListSlots(true, slots, 64);
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_SESSION_HANDLE s;
        if (thePkcs11Library.OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK)
            continue;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE tmpl[] = {{CKA_ID, const_cast<char*>(name), static_cast<CK_ULONG>(length)},
                               {CKA_TOKEN, &yes, sizeof yes}};
        // Room for two handles is enough to tell a unique match from an ambiguous one: two hits
        // make the slot unsuitable, and the search goes on with the next.
        CK_OBJECT_HANDLE found[2];
        CK_ULONG hits = 0;
        if (thePkcs11Library.FindObjectsInit(s, tmpl, 2) == CKR_OK) {
            thePkcs11Library.FindObjects(s, found, 2, &hits);
            thePkcs11Library.FindObjectsFinal(s);
        }
        thePkcs11Library.CloseSession(s);
        if (hits == 1) {
            *slot = slots[i];
            return TRUE;
        }
    }
    return FALSE;
}

} // namespace

// The pointer is only compared with the table before it is trusted, so a stale or invented handle
// is refused without touching the memory it points to.
CspContext* CspContextFromHandle(HCRYPTPROV hProv)
{
    CspContext* ctx = reinterpret_cast<CspContext*>(hProv);
    if (ctx) {
        std::lock_guard<std::mutex> lock(g_contextLock);
        if (g_contexts.count(ctx))
            return ctx;
    }
    SetLastError(static_cast<DWORD>(NTE_BAD_UID));
    return nullptr;
}

// Adds a question to the library to the table lookup, since a session can die while its context
// lives on, for example when the token is removed. Entry points that need a working session start
// here.
CspContext* CspLiveContext(HCRYPTPROV hProv)
{
    CspContext* ctx = CspContextFromHandle(hProv);
    if (!ctx)
        return nullptr;
    CK_SESSION_INFO info;
    if (thePkcs11Library.GetSessionInfo(ctx->hSession, &info) != CKR_OK) {
        SetLastError(static_cast<DWORD>(NTE_BAD_UID));
        return nullptr;
    }
    return ctx;
}

// Lets an error path set the last error and return in one statement.
BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// Several PKCS#11 results share one Win32 code, so callers cannot tell them apart afterwards: a
// wrong PIN and a locked PIN both give NTE_PERM. CKR_OK has no case and would come out as
// NTE_FAIL, which is why CkrToLastError filters it first.
DWORD CkrToWin32(CK_RV rv)
{
    switch (rv) {
    case CKR_CANCEL:
        return ERROR_CANCELLED;
    case CKR_HOST_MEMORY:
        return static_cast<DWORD>(NTE_NO_MEMORY);
    case CKR_SLOT_ID_INVALID:
    case CKR_DEVICE_ERROR:
    case CKR_DEVICE_MEMORY:
    case CKR_DEVICE_REMOVED:
    case CKR_SESSION_COUNT:
    case CKR_SESSION_PARALLEL_NOT_SUPPORTED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_TOKEN_WRITE_PROTECTED:
        return static_cast<DWORD>(NTE_BAD_KEYSET);
    case CKR_KEY_HANDLE_INVALID:
    case 0x62:
    case 0x63:
    case 0x64:
    case 0x65:
    case 0x67:
    case 0x68:
    case 0x69:
    case 0x6A:
    case CKR_OBJECT_HANDLE_INVALID:
    case CKR_TEMPLATE_INCOMPLETE:
    case CKR_TEMPLATE_INCONSISTENT:
    case 0xF0:
    case 0xF1:
    case 0xF2:
    case 0x113:
    case 0x114:
    case 0x115:
        return static_cast<DWORD>(NTE_BAD_KEY);
    case CKR_MECHANISM_INVALID:
    case CKR_MECHANISM_PARAM_INVALID:
        return static_cast<DWORD>(NTE_BAD_ALGID);
    case CKR_PIN_INCORRECT:
    case CKR_PIN_LOCKED:
        return static_cast<DWORD>(NTE_PERM);
    case CKR_SESSION_CLOSED:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_READ_ONLY:
        return static_cast<DWORD>(NTE_BAD_UID);
    case CKR_SIGNATURE_INVALID:
    case CKR_SIGNATURE_LEN_RANGE:
        return static_cast<DWORD>(NTE_BAD_SIGNATURE);
    case CKR_WRAPPED_KEY_INVALID:
    case CKR_WRAPPED_KEY_LEN_RANGE:
        return static_cast<DWORD>(NTE_BAD_TYPE);
    // ERROR_MORE_DATA is the CryptoAPI signal that the caller should retry with a larger buffer,
    // so this result must not fall into the general failure code.
    case CKR_BUFFER_TOO_SMALL:
        return ERROR_MORE_DATA;
    default:
        return static_cast<DWORD>(NTE_FAIL);
    }
}

BOOL CkrToLastError(CK_RV rv)
{
    if (rv == CKR_OK)
        return TRUE;
    TraceText("rv", GetCkrName(rv));
    return Fail(CkrToWin32(rv));
}

// Session and slot have to move together, or later calls would pair a session with the wrong slot.
// A second swap restores the first state. With no second session, hSession becomes 0.
void SwapSessions(CspContext* ctx)
{
    std::swap(ctx->hSession, ctx->hSession2);
    std::swap(ctx->slotID, ctx->slotID2);
    TraceNumber("Active session handle", ctx->hSession);
}

CK_ULONG ListSlots(bool tokenPresent, CK_SLOT_ID* slots, CK_ULONG room)
{
    // The count goes in as the capacity and comes back as the number of slots. Any result other
    // than CKR_OK is reported as 0, so callers see a failure as an empty list.
    CK_ULONG count = room;
    if (thePkcs11Library.GetSlotList(tokenPresent ? CK_TRUE : CK_FALSE, slots, &count) != CKR_OK)
        return 0;
    return count < room ? count : room;
}

// The output needs length + 1 bytes, hence the 65-byte buffers for 64-byte descriptions. Blanks
// inside the text stay, and a text of blanks alone becomes empty.
void TrimmedText(char* out, const CK_UTF8CHAR* text, size_t length)
{
    std::memcpy(out, text, length);
    out[length] = '\0';
    while (length > 0 && out[length - 1] == ' ')
        out[--length] = '\0';
}

bool IsReaderContainer(const char* name) { return name && std::strlen(name) > 4 && BeginsWith(name, "\\\\.\\"); }

bool IsLabelContainer(const char* name) { return name && name[0] == '\\' && name[1] != '\\'; }

// Tries the name forms in a fixed order: reader path, "Slot" with a number, a number in closing
// parentheses, token label and last a key identifier. The order matters, as a reader path may
// itself end in a parenthesis. The name must be zero-terminated although its length is passed too.
BOOL ContainerToSlot(const char* name, size_t n, CK_SLOT_ID* slot)
{
    *slot = 0;
    if (n > 4 && BeginsWith(name, "\\\\.\\")) {
        const char* reader = name + 4;
        CK_SLOT_ID slots[64];
        // All slots are listed here, with or without a token, so an empty reader can still be
        // addressed by its name.
        CK_ULONG count = ListSlots(false, slots, 64);
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_SLOT_INFO info;
            if (thePkcs11Library.GetSlotInfo(slots[i], &info) != CKR_OK)
                continue;
            char desc[65];
            TrimmedText(desc, info.slotDescription, 64);
            // Only the start has to match, because text may follow the reader name, such as the
            // closing backslash that CPAcquireContext adds to the configured default.
            if (std::strlen(reader) >= std::strlen(desc) && BeginsWith(reader, desc)) {
                *slot = slots[i];
                return TRUE;
            }
        }
        return FALSE;
    }
    // The number is taken as it stands and not checked against the slot list: "Slot12" gives slot
    // 12, and a slot that does not exist is noticed only when a session is opened.
    if (n > 4 && BeginsWith(name, "Slot")) {
        *slot = static_cast<CK_SLOT_ID>(std::atoi(name + 4));
        return TRUE;
    }
    if (n > 0 && name[n - 1] == ')') {
        // This reads back the names built by CertContainerName and SlotContainerName. Scanning
        // from the right finds the slot number even when the description has parentheses of its
        // own: "Reader (USB)::77 (5)" gives 5.
        for (size_t i = n - 1; i >= 2; --i) {
            if (name[i] == '(') {
                *slot = static_cast<CK_SLOT_ID>(std::atoi(name + i + 1));
                break;
            }
        }
        return TRUE;
    }
    if (n <= 4)
        return FALSE;
    if (name[0] == '\\' && name[1] != '\\') {
        // A PKCS#11 token label has 32 bytes, so longer text is cut there; the extra byte keeps
        // the terminator. The label ends at the next backslash, so "\Test\abc" looks for "Test".
        char label[33] = {};
        size_t len = 0;
        for (const char* p = name + 1; *p && *p != '\\' && len < 32; ++p)
            label[len++] = *p;
        CK_SLOT_ID slots[64];
        CK_ULONG count = ListSlots(true, slots, 64);
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_TOKEN_INFO info;
            if (thePkcs11Library.GetTokenInfo(slots[i], &info) != CKR_OK)
                continue;
            // Comparing only len bytes avoids having to trim the blanks that pad the token's
            // label.
            if (std::memcmp(info.label, label, len) == 0) {
                *slot = slots[i];
                return TRUE;
            }
        }
        // An unknown label is not an error: it makes a new software-token slot, so resolving a
        // name can write to the configuration.
        CK_SLOT_ID created = 0;
        if (!CreateSoftTokenSlot(label, &created))
            return FALSE;
        thePkcs11Library.Reset();
        *slot = created;
        return TRUE;
    }
    return FindSlotByKeyId(name, n, slot);
}

// Builds a name from the SHA-1 digest of the encoded certificate and the slot number, with the
// digest computed in a short-lived session on the crypto token slot. The name has 40 hex digits
// followed by, for slot 5, " (5)", 44 characters in all. Nothing is written to out unless the
// whole name and its terminator fit.
BOOL CertContainerName(char* out, size_t size, CK_SLOT_ID slot, const uint8_t* der, size_t length)
{
    CK_SESSION_HANDLE s;
    if (thePkcs11Library.OpenSession(CRYPTO_TOKEN_SLOT, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK)
        return FALSE;
    CK_MECHANISM mech = {CKM_SHA_1, nullptr, 0};
    CK_BYTE digest[20];
    CK_ULONG digestLen = sizeof digest;
    CK_RV rv = thePkcs11Library.DigestInit(s, &mech);
    if (rv == CKR_OK)
        rv = thePkcs11Library.Digest(s, const_cast<CK_BYTE*>(der), static_cast<CK_ULONG>(length), digest, &digestLen);
    // The session is closed before the result is examined, so a failed digest leaves none open.
    thePkcs11Library.CloseSession(s);
    if (rv != CKR_OK || digestLen != 20)
        return FALSE;
    char name[80];
    int pos = 0;
    for (CK_BYTE b : digest)
        pos += std::sprintf(name + pos, "%02X", b);
    std::snprintf(name + pos, sizeof name - pos, " (%lu)", static_cast<unsigned long>(slot));
    if (std::strlen(name) >= size)
        return FALSE;
    std::strcpy(out, name);
    return TRUE;
}

// Gives "description::serial (slot)", or "description (slot)" when no token information can be
// read. ContainerToSlot finds the slot again from the number at the end.
BOOL SlotContainerName(char* out, size_t size, CK_SLOT_ID slot)
{
    CK_SLOT_INFO info;
    if (thePkcs11Library.GetSlotInfo(slot, &info) != CKR_OK)
        return FALSE;
    char desc[65], serial[17] = {};
    TrimmedText(desc, info.slotDescription, 64);
    bool haveSerial = false;
    CK_TOKEN_INFO token;
    if (thePkcs11Library.GetTokenInfo(slot, &token) == CKR_OK) {
        size_t n = 0;
        // The serial number is padded with blanks and has no terminator; the copy stops at the
        // first blank or after 16 bytes, and the zeroed 17th byte ends it.
        while (n < 16 && token.serialNumber[n] != ' ') {
            serial[n] = static_cast<char>(token.serialNumber[n]);
            ++n;
        }
        haveSerial = true;
    }
    if (std::strlen(desc) >= size)
        return FALSE;
    // The longest name has 64 + 2 + 16 + 13 = 95 characters, with ten digits for the slot, so it
    // fits without being cut.
    char name[128];
    if (haveSerial)
        std::snprintf(name, sizeof name, "%s::%s (%lu)", desc, serial, static_cast<unsigned long>(slot));
    else
        std::snprintf(name, sizeof name, "%s (%lu)", desc, static_cast<unsigned long>(slot));
    if (std::strlen(name) >= size)
        return FALSE;
    std::strcpy(out, name);
    return TRUE;
}

// Takes ownership of the converted text. The copy is all or nothing: text that does not fit leaves
// an empty string and gives 0, never a shortened text. The temporary is wiped before it is freed,
// as it may hold confidential text.
static size_t CopyConverted(size_t n, char* converted, char* out, size_t size)
{
    size_t result = 0;
    if (n > 0 && n < size) {
        std::memcpy(out, converted, n + 1);
        result = n;
    } else if (size > 0) {
        out[0] = '\0';
    }
    if (converted) {
        SecureZeroMemory(converted, n);
        delete[] converted;
    }
    return result;
}

size_t ToAnsi(const char* utf8, char* out, size_t size)
{
    char* converted = nullptr;
    size_t n = Utf8ToAnsi(utf8, &converted);
    return CopyConverted(n, converted, out, size);
}

size_t ToUtf8(const char* ansi, char* out, size_t size)
{
    char* converted = nullptr;
    size_t n = AnsiToUtf8(ansi, &converted);
    return CopyConverted(n, converted, out, size);
}

// Swaps pairs from the ends inwards; with an odd count the middle byte stays, and lengths 0 and 1
// change nothing.
void ReverseBytes(uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n / 2; ++i)
        std::swap(p[i], p[n - 1 - i]);
}

// The process-wide PIN is replaced even when a context is given, so the latest PIN also serves
// contexts that have none of their own. The old copies are freed before pin is read, so pin must
// not point to one of them. If a copy cannot be allocated, that PIN ends up cleared.
void SetLoginPin(CspContext* ctx, bool signature, const char* pin)
{
    std::lock_guard<std::mutex> lock(g_defaultsLock);
    if (ctx) {
        char** own = signature ? &ctx->signaturePin : &ctx->keyExchangePin;
        WipeFree(*own);
        *own = CopyText(pin);
    }
    char** global = signature ? &g_defaultSignaturePin : &g_defaultKeyExchangePin;
    WipeFree(*global);
    *global = CopyText(pin);
}

void SetDefaultWindow(HWND window)
{
    std::lock_guard<std::mutex> lock(g_defaultsLock);
    g_defaultWindow = window;
}

// The window obtained when the context was acquired comes first, then the process-wide default;
// the result may be null.
HWND GetDialogParent(const CspContext* ctx)
{
    if (ctx && ctx->window)
        return ctx->window;
    std::lock_guard<std::mutex> lock(g_defaultsLock);
    return g_defaultWindow;
}

// The text is copied while the lock is held, because SetLoginPin may free the process-wide PIN at
// any time after that. A context PIN that is too long gives false and does not fall back to the
// process-wide one.
bool CopyLoginPin(const CspContext* ctx, bool signature, char* out, size_t size)
{
    const char* pin = ctx ? (signature ? ctx->signaturePin : ctx->keyExchangePin) : nullptr;
    std::lock_guard<std::mutex> lock(g_defaultsLock);
    if (!pin)
        pin = signature ? g_defaultSignaturePin : g_defaultKeyExchangePin;
    if (!pin || std::strlen(pin) >= size)
        return false;
    std::strcpy(out, pin);
    return true;
}

const char* CallingAppName() { return g_appName; }

HMODULE ProviderModule() { return g_module; }

extern "C" BOOL WINAPI CPAcquireContext(HCRYPTPROV* phProv, LPCSTR pszContainer, DWORD dwFlags, ProviderVTable* pVTable)
{
    char flagText[300];
    TraceEntry("CPAquireContext\n   phProv:       %016llx\n   pszContainer: %s\n   dwFlags:      %s\n   PVTable:      "
               "%s\n\n",
               TracePtr(phProv), pszContainer ? pszContainer : "NULL", FormatFlags(flagText, dwFlags),
               "To be implemented");
    // Runs before any lock is taken; other threads making their first acquire wait here until it
    // has finished.
    std::call_once(g_firstAcquire, FirstAcquire);
    return Traced([&]() -> BOOL {
        if (!phProv)
            return Fail(ERROR_INVALID_PARAMETER);
        *phProv = 0;
        {
            // Loading and initialising form one step under the lock, so two threads cannot both
            // load the library. Each context accounts for one Initialize, which CPReleaseContext
            // balances with Finalize.
            std::lock_guard<std::mutex> lock(g_bindingLock);
            if (!thePkcs11Library.IsLoaded()) {
                char path[260];
                GetPkcs11LibraryPath(path, sizeof path);
                if (!thePkcs11Library.Load(path)) {
                    thePkcs11Library.Unload();
                    return Fail(static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL));
                }
            }
            if (!CkrToLastError(thePkcs11Library.Initialize(nullptr)))
                return FALSE;
        }
        // Stays null when the caller supplies no callback; dialogs then fall back to the default
        // window through GetDialogParent.
        HWND window = nullptr;
        if (pVTable && pVTable->FuncReturnhWnd)
            reinterpret_cast<void(WINAPI*)(HWND*)>(reinterpret_cast<void*>(pVTable->FuncReturnhWnd))(&window);

        char* built = nullptr;
        // An empty container name is treated like a missing one.
        const char* name = (pszContainer && pszContainer[0]) ? pszContainer : nullptr;
        if (!name && (dwFlags & CRYPT_VERIFYCONTEXT) == 0) {
            char value[261] = {};
            if (ConfigGetString("CSP", "DefaultKeyContainer", value, sizeof value) > 0) {
                size_t n = std::strlen(value);
                // Six extra bytes hold the four-character prefix, the closing backslash and the
                // terminator: the value "Reader 0" has 8 characters and needs 14 bytes.
                built = new (std::nothrow) char[n + 6];
                if (!built)
                    return Fail(static_cast<DWORD>(NTE_BAD_KEYSET));
                std::snprintf(built, n + 6, "\\\\.\\%s\\", value);
                name = built;
            } else {
                // With neither a name nor a configured default, the request turns into a
                // verify-only context. The changed flags are stored in the context, so later code
                // sees it as one.
                dwFlags |= CRYPT_VERIFYCONTEXT;
            }
        }
        // Frees the built name on every return path below, which is why the context keeps its own
        // copy.
        struct Owned {
            char* p;
            ~Owned() { delete[] p; }
        } owned{built};

        // A verify-only context stays on the crypto token slot and skips token resolution, so it
        // needs neither a card nor a dialog.
        CK_SLOT_ID slot = CRYPTO_TOKEN_SLOT;
        CK_FLAGS sessionFlags = CKF_SERIAL_SESSION;
        if ((dwFlags & CRYPT_VERIFYCONTEXT) == 0) {
            if (dwFlags & CRYPT_NEWKEYSET)
                sessionFlags |= CKF_RW_SESSION;
            BOOL resolved = name ? ContainerToSlot(name, std::strlen(name), &slot) : FALSE;
            // The dialog is the last resort after a missing or unresolved name. CRYPT_SILENT
            // forbids it, and the error code then tells the caller that user interaction would
            // have been needed.
            if (!resolved && (dwFlags & CRYPT_SILENT) == 0)
                resolved = SelectToken(&slot, window);
            if (!resolved)
                return Fail(static_cast<DWORD>((dwFlags & CRYPT_SILENT) ? NTE_SILENT_CONTEXT : NTE_KEYSET_NOT_DEF));
        }
        CK_SESSION_HANDLE session = 0;
        if (!CkrToLastError(thePkcs11Library.OpenSession(slot, sessionFlags, nullptr, nullptr, &session)))
            return FALSE;
        CspContext* ctx = NewCspContext(phProv);
        if (!ctx) {
            thePkcs11Library.CloseSession(session);
            return Fail(static_cast<DWORD>(NTE_FAIL));
        }
        // Both fields start with the same session; SwapSessions later changes only hSession.
        ctx->hSession = session;
        ctx->hashSession = session;
        ctx->slotID = slot;
        if ((dwFlags & CRYPT_VERIFYCONTEXT) == 0)
            ctx->hSession2 = OpenSecondSlot(slot, &ctx->slotID2);
        ctx->window = window;
        ctx->container = CopyText(name);
        ctx->flags = dwFlags;
        TraceNumber("hSession", ctx->hSession);
        if (ctx->hSession2)
            TraceNumber("hSession2", ctx->hSession2);
        TraceNumber("slotID", ctx->slotID);
        if (ctx->slotID2)
            TraceNumber("slotID2", ctx->slotID2);
        if ((dwFlags & CRYPT_NEWKEYSET) && (dwFlags & CRYPT_VERIFYCONTEXT) == 0) {
            // A second binding level and session that stay until the process ends, so
            // that the token and a login made on it outlive the context.
            CK_SESSION_HANDLE extra = 0;
            std::lock_guard<std::mutex> lock(g_bindingLock);
            thePkcs11Library.Initialize(nullptr);
            thePkcs11Library.OpenSession(slot, sessionFlags, nullptr, nullptr, &extra);
        }
        if ((dwFlags & CRYPT_DELETEKEYSET) && (dwFlags & CRYPT_VERIFYCONTEXT) == 0) {
            // Deletion needs a complete context, so one is built first and taken down again at
            // once. The sessions are closed before the structure holding their handles is freed,
            // and Finalize comes last. The caller gets success with a zero handle and has nothing
            // to release.
            DeleteKeySet(ctx);
            thePkcs11Library.CloseSession(ctx->hSession);
            if (ctx->hSession2)
                thePkcs11Library.CloseSession(ctx->hSession2);
            FreeCspContext(ctx);
            *phProv = 0;
            std::lock_guard<std::mutex> lock(g_bindingLock);
            thePkcs11Library.Finalize(nullptr);
            return TRUE;
        }
        TraceNumber("hProv", *phProv);
        return TRUE;
    });
}

extern "C" BOOL WINAPI CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags)
{
    char flagText[300];
    TraceEntry("CPReleaseContext\n   hProv:      %016llx\n   dwFlags:    %s\n\n", TracePtr(hProv),
               FormatFlags(flagText, dwFlags));
    return Traced([&]() -> BOOL {
        // Checked before anything is touched, so a refused release leaves the context usable.
        if (dwFlags != 0)
            return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
        // Taken out of the table first, so that a second release of the handle fails.
        CspContext* ctx = reinterpret_cast<CspContext*>(hProv);
        {
            std::lock_guard<std::mutex> lock(g_contextLock);
            // The result of erase decides who owns the context: of two threads releasing the same
            // handle, only one gets past this point. The address is not dereferenced before that.
            if (!ctx || g_contexts.erase(ctx) == 0)
                return Fail(static_cast<DWORD>(NTE_BAD_UID));
        }
        thePkcs11Library.CloseSession(ctx->hSession);
        if (ctx->hSession2)
            thePkcs11Library.CloseSession(ctx->hSession2);
        // An unfinished container enumeration ends with its context.
        if (ctx->enumSession)
            thePkcs11Library.CloseSession(ctx->enumSession);
        FreeCspContext(ctx);
        // Finalize follows the closing of the sessions, since it may end the library's use and
        // make their handles invalid.
        std::lock_guard<std::mutex> lock(g_bindingLock);
        thePkcs11Library.Finalize(nullptr);
        return TRUE;
    });
}

extern "C" BOOL WINAPI CPGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer)
{
    TraceEntry("CPGenRandom\n   hProv:      %016llx\n   dwLen:      %08x\n   pbBuffer:   %016llx\n\n", TracePtr(hProv),
               static_cast<unsigned>(dwLen), TracePtr(pbBuffer));
    return Traced([&]() -> BOOL {
        // The context is only checked here. The random bytes come from a temporary session on the
        // crypto token slot, so the context's own session and card are not used.
        if (!CspLiveContext(hProv))
            return FALSE;
        CK_SESSION_HANDLE s;
        if (!CkrToLastError(thePkcs11Library.OpenSession(CRYPTO_TOKEN_SLOT, CKF_SERIAL_SESSION, nullptr, nullptr, &s)))
            return FALSE;
        // The result is kept across CloseSession, so the caller sees the error of the generation
        // itself.
        CK_RV rv = thePkcs11Library.GenerateRandom(s, pbBuffer, dwLen);
        thePkcs11Library.CloseSession(s);
        return CkrToLastError(rv);
    });
}

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = module;
        // Only what is safe under the loader lock: the configuration and any library
        // load wait for the first CPAcquireContext.
        char path[MAX_PATH + 1] = {};
        DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
        const char* base = path;
        // Leaves base behind the last backslash, so "C:\Tools\App.EXE" is stored as "app.exe". If
        // the path could not be read, n is 0 and the name stays empty.
        for (DWORD i = 0; i < n; ++i)
            if (path[i] == '\\')
                base = path + i + 1;
        size_t k = 0;
        // Only the letters A to Z are lowered, by arithmetic and without the locale, so the stored
        // name does not depend on the language settings of the host program.
        for (; base[k] && k < MAX_PATH; ++k)
            g_appName[k] = (base[k] >= 'A' && base[k] <= 'Z') ? static_cast<char>(base[k] - 'A' + 'a') : base[k];
        g_appName[k] = '\0';
    } else if (reason == DLL_PROCESS_DETACH) {
        g_module = nullptr;
    }
    return TRUE;
}
