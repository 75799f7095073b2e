/*
 * Appends call records to a text file named in the configuration and turns CryptoAPI numbers into
 * names for them. A writer gets its file from OpenTrace, which asks TracePath; with an empty path
 * it gets null and returns without output. The file is opened and closed again for each record, so
 * no handle is shared between calls. The writers put the thread's last error back, because the
 * file calls in between may change it. The Format functions leave the file alone: they fill the
 * caller's buffer and return it, so a call can stand directly among TraceEntry's arguments.
 */
#include "csp/Trace.h"

#include "desktop/Config.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Empty until TracePath has run, and it stays empty when the setting is absent or too long; an
// empty path means that tracing is off.
char g_tracePath[260];
std::once_flag g_traceOnce;

// Read once per process; a later change of the setting has no effect.
const char* TracePath()
{
    std::call_once(g_traceOnce, [] {
        char value[261] = {};
        size_t n = ConfigGetString("CSP", "Trace", value, sizeof value);
        // The path and its terminator must fit into 260 bytes, so 259 characters are the most that
        // is accepted. A longer value is dropped whole, since a cut path would name a different
        // file.
        if (n > 0 && n < sizeof g_tracePath)
            std::memcpy(g_tracePath, value, n + 1);
    });
    return g_tracePath;
}

// Opens the file for one record with the last error kept as it was.
FILE* OpenTrace()
{
    // Saved before TracePath, because the first call also reads the configuration. Callers rely on
    // this: most of them read the last error only after OpenTrace has returned.
    DWORD saved = GetLastError();
    FILE* f = nullptr;
    if (TracePath()[0])
        f = std::fopen(g_tracePath, "a+t");
    SetLastError(saved);
    return f;
}

void WriteHeader(FILE* f)
{
    SYSTEMTIME t;
    GetLocalTime(&t);
    std::fprintf(f, "--- %04d%02d%02d %02d:%02d:%02d ---\n", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
}

struct NamedValue {
    DWORD value;
    const char* name;
};

const char* FindName(const NamedValue* table, size_t count, DWORD value)
{
    for (size_t i = 0; i < count; ++i)
        if (table[i].value == value)
            return table[i].name;
    return nullptr;
}

// Copies the name, or formats the number when name is null. The buffer's size is not passed in:
// the longest result of the tables and formats used here is an unknown parameter or blob type with
// 30 characters, so callers need at least 31 bytes.
const char* NameOr(char* buffer, const char* name, const char* unknownFormat, DWORD value)
{
    if (name)
        std::strcpy(buffer, name);
    else
        std::sprintf(buffer, unknownFormat, static_cast<unsigned>(value));
    return buffer;
}

const NamedValue kProvParams[] = {
    {1, "PP_ENUMALGS or PP_CLIENT_HWND"},
    {2, "PP_ENUMCONTAINERS"},
    {3, "PP_IMPTYPE"},
    {4, "PP_NAME"},
    {5, "PP_VERSION"},
    {6, "PP_CONTAINER"},
    {8, "PP_KEYSET_SEC_DESCR"},
    {16, "PP_PROVTYPE"},
    {22, "PP_ENUMALGS_EX"},
    {32, "PP_KEYEXCHANGE_PIN"},
    {33, "PP_SIGNATURE_PIN"},
    {34, "PP_SIG_KEYSIZE_INC"},
    {35, "PP_KEYX_KEYSIZE_INC"},
    {36, "PP_UNIQUE_CONTAINER"},
};

// Indexed by the parameter's value minus one, so the order is part of the data: KP_ALGID has value
// 7 and stands at index 6. A new entry in the middle would rename those after it.
const char* const kKeyParams[] = {
    "KP_IV",
    "KP_SALT",
    "KP_PADDING",
    "KP_MODE",
    "KP_MODE_BITS",
    "KP_PERMISSIONS",
    "KP_ALGID",
    "KP_BLOCKLEN",
    "KP_KEYLEN",
    "KP_SALT_EX",
    "KP_P",
    "KP_G",
    "KP_Q",
    "KP_X",
    "KP_Y",
    "KP_RA",
    "KP_RB",
    "KP_INFO",
    "KP_EFFECTIVE_KEYLEN",
    "KP_SCHANNEL_ALG",
    "KP_CLIENT_RANDOM",
    "KP_SERVER_RANDOM",
    "KP_RP",
    "KP_PRECOMP_MD5",
    "KP_PRECOMP_SHA",
    "KP_CERTIFICATE",
    "KP_CLEAR_KEY",
    "KP_PUB_EX_LEN",
    "KP_PUB_EX_VAL",
};

const NamedValue kHashParams[] = {
    {1, "HP_ALGID"},
    {2, "HP_HASHVAL"},
    {4, "HP_HASHSIZE"},
    {5, "HP_HMAC_INFO"},
};

// Holds the two key specifications as well as algorithm identifiers, because CryptoAPI accepts
// either in an ALG_ID argument. The values cannot clash, as the smallest identifier listed is
// 0x2200.
const NamedValue kAlgIds[] = {
    {1, "AT_KEYEXCHANGE"},
    {2, "AT_SIGNATURE"},
    {0x2200, "CALG_DSS_SIGN"},
    {0x2400, "CALG_RSA_SIGN"},
    {0x4C01, "CALG_SSL3_MASTER"},
    {0x4C02, "CALG_SCHANNEL_MASTER_HASH"},
    {0x4C03, "CALG_SCHANNEL_MAC_KEY"},
    {0x4C04, "CALG_PCT1_MASTER"},
    {0x4C05, "CALG_SSL2_MASTER"},
    {0x4C06, "CALG_TLS1_MASTER"},
    {0x4C07, "CALG_SCHANNEL_ENC_KEY"},
    {0x6601, "CALG_DES"},
    {0x6602, "CALG_RC2"},
    {0x6603, "CALG_3DES"},
    {0x6609, "CALG_3DES_112"},
    {0x660A, "CALG_SKIPJACK"},
    {0x660B, "CALG_TEK"},
    {0x660C, "CALG_CYLINK_MEK"},
    {0x660D, "CALG_RC5"},
    {0x6801, "CALG_RC4"},
    {0x6802, "CALG_SEAL"},
    {0x8001, "CALG_MD2"},
    {0x8002, "CALG_MD4"},
    {0x8003, "CALG_MD5"},
    {0x8004, "CALG_SHA/CALG_SHA1"},
    {0x8005, "CALG_MAC"},
    {0x8008, "CALG_SSL3_SHAMD5"},
    {0x8009, "CALG_HMAC"},
    {0xA003, "CALG_HUGHES_MD5"},
    {0xA400, "CALG_RSA_KEYX"},
    {0xAA01, "CALG_DH_SF"},
    {0xAA02, "CALG_DH_EPHEM"},
    {0xAA03, "CALG_AGREEDKEY_ANY"},
    {0xAA04, "CALG_KEA_KEYX"},
};

const NamedValue kBlobTypes[] = {
    {1, "SIMPLEBLOB"},
    {6, "PUBLICKEYBLOB"},
    {7, "PRIVATEKEYBLOB"},
    {8, "PLAINTEXTKEYBLOB"},
};

} // namespace

bool IsTraceEnabled() { return TracePath()[0] != '\0'; }

void TraceEntry(const char* format, ...)
{
    FILE* f = OpenTrace();
    if (!f)
        return;
    DWORD saved = GetLastError();
    WriteHeader(f);
    va_list args;
    va_start(args, format);
    // Nothing is added after the formatted text, so the format has to bring its own line breaks.
    std::vfprintf(f, format, args);
    va_end(args);
    std::fclose(f);
    SetLastError(saved);
}

void TraceReturn(BOOL ok)
{
    // Must stay the first step, since this value is the result being reported when ok is false.
    DWORD saved = GetLastError();
    DWORD code = ok ? 0 : saved;
    FILE* f = OpenTrace();
    if (!f)
        return;
    char text[513] = {};
    // Inserts are ignored because no arguments are passed for placeholders in the system's text.
    // When there is no text for the code, n is 0 and the record ends after the number and comma.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0x400, text,
                             512, nullptr);
    // The system's texts end with a line break of their own; the record has one.
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n'))
        text[--n] = '\0';
    WriteHeader(f);
    std::fprintf(f, "Return 0x%08x, %s\n", static_cast<unsigned>(code), text);
    std::fclose(f);
    SetLastError(saved);
}

// Writes no header, so the value reads as a continuation of the record above it. A null text shows
// as NULL without quotes, which tells it apart from an empty one, shown as ''.
void TraceText(const char* name, const char* text)
{
    FILE* f = OpenTrace();
    if (!f)
        return;
    DWORD saved = GetLastError();
    std::fprintf(f, "   %s = ", name);
    if (text)
        std::fprintf(f, "'%s'\n\n", text);
    else
        std::fprintf(f, "NULL\n\n");
    std::fclose(f);
    SetLastError(saved);
}

void TraceNumber(const char* name, uint64_t value)
{
    FILE* f = OpenTrace();
    if (!f)
        return;
    DWORD saved = GetLastError();
    std::fprintf(f, "   %s = 0x%llx\n\n", name, static_cast<unsigned long long>(value));
    std::fclose(f);
    SetLastError(saved);
}

// Some bits have two meanings depending on the call they are passed to, and both names are
// written: 0x18 gives NEWKEYSET, DELETEKEYSET, NO_SALT and UPDATE_KEY. With all names present the
// text takes 189 bytes including the terminator, which is the least the buffer must hold.
const char* FormatFlags(char* buffer, DWORD flags)
{
    buffer[0] = '\0';
    // True as soon as one of the top four bits is set, whatever the lower bits are.
    if (flags > 0x0FFFFFFF)
        std::strcat(buffer, "CRYPT_VERIFYCONTEXT ");
    if (flags & 8)
        std::strcat(buffer, "CRYPT_NEWKEYSET ");
    if (flags & 0x10)
        std::strcat(buffer, "CRYPT_DELETEKEYSET ");
    if (flags & 0x20)
        std::strcat(buffer, "CRYPT_MACHINE_KEYSET ");
    if (flags & 1)
        std::strcat(buffer, "CRYPT_FIRST CRYPT_EXPORTABLE ");
    if (flags & 4)
        std::strcat(buffer, "CRYPT_CREATE_SALT ");
    if (flags & 0x10)
        std::strcat(buffer, "CRYPT_NO_SALT ");
    if (flags & 2)
        std::strcat(buffer, "CRYPT_USER_PROTECTED ");
    if (flags & 8)
        std::strcat(buffer, "CRYPT_UPDATE_KEY ");
    if (flags & 0x40)
        std::strcat(buffer, "CRYPT_SILENT ");
    return buffer;
}

const char* FormatProvParam(char* buffer, DWORD param)
{
    return NameOr(buffer, FindName(kProvParams, sizeof kProvParams / sizeof *kProvParams, param),
                  "Unknown Parameter (0x%08x)", param);
}

const char* FormatKeyParam(char* buffer, DWORD param)
{
    // The range check comes before the subtraction: 0 would wrap to a huge index, and 29 is the
    // table's last entry.
    const char* name = (param >= 1 && param <= 29) ? kKeyParams[param - 1] : nullptr;
    return NameOr(buffer, name, "Unknown Parameter (0x%08x)", param);
}

const char* FormatHashParam(char* buffer, DWORD param)
{
    return NameOr(buffer, FindName(kHashParams, sizeof kHashParams / sizeof *kHashParams, param),
                  "Unknown Parameter (0x%08x)", param);
}

const char* FormatAlgId(char* buffer, DWORD algId)
{
    return NameOr(buffer, FindName(kAlgIds, sizeof kAlgIds / sizeof *kAlgIds, algId), "Unknown ALG_ID (0x%08x)", algId);
}

const char* FormatBlobType(char* buffer, DWORD type)
{
    return NameOr(buffer, FindName(kBlobTypes, sizeof kBlobTypes / sizeof *kBlobTypes, type),
                  "Unknown blob type (0x%08x)", type);
}
