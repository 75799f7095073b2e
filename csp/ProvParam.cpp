// Provider parameters: the provider's identity, its container names, the algorithm
// list of a Microsoft provider, and the dialog parent and PINs an application supplies.
#include "csp/Csp.h"

#include "csp/Trace.h"
#include "desktop/Config.h"
#include "desktop/Pkcs11Library.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// The Microsoft provider that answers the algorithm list, one per process.
std::mutex g_msLock;
// Read and replaced only under g_msLock. It stays 0 until the first enumeration with CRYPT_FIRST
// opens a context.
HCRYPTPROV g_msProvider;

// CryptoAPI keeps the position of an algorithm enumeration inside the provider context, so
// releasing the context and acquiring a new one restarts the list from its first entry. The lock
// spans release and acquire, so MicrosoftProvider never returns the handle halfway through the
// change.
void RenewMicrosoftProvider()
{
    std::lock_guard<std::mutex> lock(g_msLock);
    if (g_msProvider)
        CryptReleaseContext(g_msProvider, 0);
    g_msProvider = 0;
    // The enhanced provider is tried first and the base one second. CRYPT_VERIFYCONTEXT suffices
    // because no key container is needed to list algorithms.
    if (!CryptAcquireContextA(&g_msProvider, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) &&
        !CryptAcquireContextA(&g_msProvider, nullptr, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        g_msProvider = 0;
}

HCRYPTPROV MicrosoftProvider()
{
    std::lock_guard<std::mutex> lock(g_msLock);
    return g_msProvider;
}

// Follows the CryptoAPI size convention: with a null pbData only the length 4 is reported,
// otherwise the value is copied as well. A buffer under 4 bytes gives ERROR_MORE_DATA and nothing
// is copied.
BOOL FixedDword(DWORD value, BYTE* pbData, DWORD* pdwDataLen)
{
    if (pbData) {
        if (*pdwDataLen < 4)
            return Fail(ERROR_MORE_DATA);
        std::memcpy(pbData, &value, 4);
    }
    *pdwDataLen = 4;
    return TRUE;
}

// The reported length counts the terminating zero, so "ABC" needs 4 bytes. A null pbData is a
// plain size query and succeeds.
BOOL CopyName(const char* name, BYTE* pbData, DWORD* pdwDataLen)
{
    DWORD need = static_cast<DWORD>(std::strlen(name) + 1);
    // The capacity must be read before *pdwDataLen is overwritten with the needed size; otherwise
    // the check below would compare the need with itself. A caller with too small a buffer thus
    // gets both ERROR_MORE_DATA and the size to retry with.
    DWORD room = *pdwDataLen;
    *pdwDataLen = need;
    if (!pbData)
        return TRUE;
    if (room < need)
        return Fail(ERROR_MORE_DATA);
    std::memcpy(pbData, name, need);
    return TRUE;
}

// The next card slot (slots 1000 and above left out) after the current one.
BOOL NextCardSlot(CK_SLOT_ID* slot)
{
    CK_SLOT_ID slots[64];
    CK_ULONG count = ListSlots(true, slots, 64);
    std::vector<CK_SLOT_ID> cards;
    for (CK_ULONG i = 0; i < count; ++i)
        if (slots[i] < CRYPTO_TOKEN_SLOT)
            cards.push_back(slots[i]);
    // The value -1 marks an enumeration that has not started; CPGetProvParam sets it on
    // CRYPT_FIRST.
    if (*slot == static_cast<CK_SLOT_ID>(-1)) {
        if (cards.empty())
            return FALSE;
        *slot = cards[0];
        return TRUE;
    }
    // The slots are listed afresh on each call, so the position is found by slot ID and not by
    // index. With cards in slots 1, 2 and 5, a current slot of 2 gives 5, and 5 gives FALSE. A
    // current slot that is no longer listed also ends the walk. Writing i + 1 < size() avoids the
    // unsigned wrap that size() - 1 would have on an empty list.
    for (size_t i = 0; i + 1 < cards.size(); ++i) {
        if (cards[i] == *slot) {
            *slot = cards[i + 1];
            return TRUE;
        }
    }
    return FALSE;
}

// Yields one name per call and resumes where the last call stopped. The state is the pair of
// enumSession, whose running search remembers the next certificate, and enumSlot, the slot being
// searched. A zero enumSession means that no search is open and the next slot has to be entered.
BOOL NextContainerName(char* out, size_t size, CK_SESSION_HANDLE* enumSession, CK_SLOT_ID* enumSlot)
{
    for (;;) {
        if (*enumSession == 0) {
            if (!NextCardSlot(enumSlot))
                return FALSE;
            // The session is opened read-only and without a login.
            if (thePkcs11Library.OpenSession(*enumSlot, CKF_SERIAL_SESSION, nullptr, nullptr, enumSession) != CKR_OK) {
                *enumSession = 0;
                return FALSE;
            }
            CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
            CK_ATTRIBUTE tmpl = {CKA_CLASS, &cls, sizeof cls};
            if (thePkcs11Library.FindObjectsInit(*enumSession, &tmpl, 1) != CKR_OK)
                return FALSE;
        }
        CK_OBJECT_HANDLE cert;
        CK_ULONG n = 0;
        if (thePkcs11Library.FindObjects(*enumSession, &cert, 1, &n) != CKR_OK)
            return FALSE;
        // This slot has no more certificates. The search is ended, the session closed and zeroed,
        // and the loop enters the next slot, so a card without certificates is passed over without
        // ending the enumeration.
        if (n == 0) {
            thePkcs11Library.FindObjectsFinal(*enumSession);
            thePkcs11Library.CloseSession(*enumSession);
            *enumSession = 0;
            continue;
        }
        // Another session reads the value: the search of enumSession is still running.
        CK_SESSION_HANDLE reader;
        if (thePkcs11Library.OpenSession(*enumSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &reader) != CKR_OK)
            return FALSE;
        // The first call, with a null pValue, only returns the length; the second fills the buffer
        // sized from it.
        CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
        std::vector<uint8_t> der;
        CK_RV rv = thePkcs11Library.GetAttributeValue(reader, cert, &value, 1);
        if (rv == CKR_OK) {
            der.resize(value.ulValueLen);
            value.pValue = der.data();
            rv = thePkcs11Library.GetAttributeValue(reader, cert, &value, 1);
        }
        // Closed before rv is tested, so that a failed read releases the reader session too.
        thePkcs11Library.CloseSession(reader);
        if (rv != CKR_OK)
            return FALSE;
        return CertContainerName(out, size, *enumSlot, der.data(), der.size());
    }
}

} // namespace

extern "C" BOOL WINAPI CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags)
{
    char param[64], flags[300];
    TraceEntry("CPGetProvParam\n   hProv:      %016llx\n   dwParam:    %s\n   pbData:     %016llx\n   pdwDataLen: "
               "%016llx\n   dwFlags:    %s\n\n",
               TracePtr(hProv), FormatProvParam(param, dwParam), TracePtr(pbData), TracePtr(pdwDataLen),
               FormatFlags(flags, dwFlags));
    return Traced([&]() -> BOOL {
        CspContext* ctx = CspLiveContext(hProv);
        if (!ctx)
            return FALSE;
        // CRYPT_FIRST has a meaning only for the enumerations; with other parameters it is refused
        // before anything is read.
        if ((dwFlags & CRYPT_FIRST) && dwParam != PP_ENUMALGS && dwParam != PP_ENUMCONTAINERS &&
            dwParam != PP_ENUMALGS_EX)
            return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
        if (!pdwDataLen)
            return Fail(ERROR_INVALID_PARAMETER);
        switch (dwParam) {
        case PP_ENUMALGS:
        case PP_ENUMALGS_EX: {
            // Later calls come without CRYPT_FIRST and continue on the context opened here.
            if (dwFlags & CRYPT_FIRST)
                RenewMicrosoftProvider();
            if (!CryptGetProvParam(MicrosoftProvider(), dwParam, pbData, pdwDataLen, dwFlags))
                return FALSE;
            // After a size query there is no structure in pbData to trace.
            if (pbData && IsTraceEnabled()) {
                char text[128];
                if (dwParam == PP_ENUMALGS) {
                    const PROV_ENUMALGS* a = reinterpret_cast<const PROV_ENUMALGS*>(pbData);
                    std::snprintf(text, sizeof text, "%s (%lu)", a->szName, static_cast<unsigned long>(a->dwBitLen));
                } else {
                    const PROV_ENUMALGS_EX* a = reinterpret_cast<const PROV_ENUMALGS_EX*>(pbData);
                    std::snprintf(text, sizeof text, "%s (%lu-%lu)", a->szName, static_cast<unsigned long>(a->dwMinLen),
                                  static_cast<unsigned long>(a->dwMaxLen));
                }
                TraceText("algorithm", text);
            }
            break;
        }
        case PP_ENUMCONTAINERS: {
            // A size query gets a fixed 64 and leaves the enumeration untouched, even when
            // CRYPT_FIRST is set. A longer name is met by ERROR_MORE_DATA on the real call.
            if (!pbData) {
                *pdwDataLen = 64;
                break;
            }
            // A restart drops the search left over from an earlier enumeration, and also a name
            // still waiting for a retry, which would otherwise come out first.
            if (dwFlags & CRYPT_FIRST) {
                if (ctx->enumSession)
                    thePkcs11Library.CloseSession(ctx->enumSession);
                ctx->enumSession = 0;
                ctx->enumSlot = static_cast<CK_SLOT_ID>(-1);
                ctx->pendingName[0] = '\0';
            }
            char name[128];
            // The search has already moved past the certificate of a pending name, so the name is
            // served from the context; asking for the next one would skip it.
            if (ctx->pendingName[0]) {
                std::strcpy(name, ctx->pendingName);
            } else if (!NextContainerName(name, sizeof name, &ctx->enumSession, &ctx->enumSlot)) {
                return Fail(ERROR_NO_MORE_ITEMS);
            }
            size_t len = std::strlen(name);
            // Zero is tested first because 0 - 1 wraps to the largest DWORD and would let any name
            // through. A name of 20 characters needs a buffer of at least 21.
            if (*pdwDataLen == 0 || len > *pdwDataLen - 1) {
                // Kept for the retry with a larger buffer.
                std::strcpy(ctx->pendingName, name);
                return Fail(ERROR_MORE_DATA);
            }
            ctx->pendingName[0] = '\0';
            // Clearing the whole buffer supplies the terminating zero, which the copy below leaves
            // out. *pdwDataLen keeps the size of the caller's buffer.
            std::memset(pbData, 0, *pdwDataLen);
            std::memcpy(pbData, name, len);
            break;
        }
        case PP_IMPTYPE:
            if (!FixedDword(CRYPT_IMPL_REMOVABLE, pbData, pdwDataLen))
                return FALSE;
            break;
        case PP_PROVTYPE:
            if (!FixedDword(PROV_RSA_FULL, pbData, pdwDataLen))
                return FALSE;
            break;
        case PP_NAME:
            if (!CopyName(PROVIDER_NAME, pbData, pdwDataLen))
                return FALSE;
            break;
        case PP_VERSION: {
            // Answered without asking the PKCS#11 library, which is needed only for the value
            // itself.
            if (!pbData) {
                *pdwDataLen = 4;
                break;
            }
            if (*pdwDataLen < 4)
                return Fail(ERROR_MORE_DATA);
            CK_INFO info;
            if (!CkrToLastError(thePkcs11Library.GetInfo(&info)))
                return FALSE;
            // The major number goes in the second byte and the minor in the lowest: interface
            // version 2.20 gives 2 * 256 + 20 = 532.
            DWORD version = info.cryptokiVersion.major * 256u + info.cryptokiVersion.minor;
            std::memcpy(pbData, &version, 4);
            *pdwDataLen = 4;
            break;
        }
        case PP_CONTAINER:
        case PP_UNIQUE_CONTAINER: {
            char name[128];
            // The context's own container name wins if it fits in the local buffer with its
            // terminator; otherwise a name is derived from the slot.
            if (ctx->container && std::strlen(ctx->container) < 128)
                std::strcpy(name, ctx->container);
            else if (!SlotContainerName(name, sizeof name, ctx->slotID))
                return Fail(static_cast<DWORD>(NTE_FAIL));
            if (!CopyName(name, pbData, pdwDataLen))
                return FALSE;
            break;
        }
        case PP_SIG_KEYSIZE_INC:
        case PP_KEYX_KEYSIZE_INC:
            if (!CryptGetProvParam(MicrosoftProvider(), dwParam, pbData, pdwDataLen, dwFlags))
                return FALSE;
            if (pbData && IsTraceEnabled()) {
                char text[32];
                std::snprintf(text, sizeof text, "KEYSIZE_INC: %d", pbData[0]);
                TraceText("Keysize increment", text);
            }
            break;
        default:
            return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
        }
        // Reached only by the cases that succeeded, since each failure returns from inside the
        // switch.
        TraceNumber("dwDataLen", *pdwDataLen);
        return TRUE;
    });
}

extern "C" BOOL WINAPI CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags)
{
    // The PINs appear only as the pointer.
    char param[64], flags[300];
    TraceEntry(
        "CPSetProvParam\n   hProv:      %016llx\n   dwParam:    %s\n   pbData:     %016llx\n   dwFlags:    %s\n\n",
        TracePtr(hProv), FormatProvParam(param, dwParam), TracePtr(pbData), FormatFlags(flags, dwFlags));
    return Traced([&]() -> BOOL {
        CspContext* ctx = nullptr;
        // A zero handle is accepted: ctx stays null and the setting is made without a context. A
        // nonzero handle must belong to a live one.
        if (hProv != 0) {
            ctx = CspLiveContext(hProv);
            if (!ctx)
                return FALSE;
        }
        switch (dwParam) {
        case PP_CLIENT_HWND: {
            // CryptoAPI passes a pointer to the window handle.
            if (!pbData)
                return Fail(ERROR_INVALID_PARAMETER);
            HWND window;
            std::memcpy(&window, pbData, sizeof window);
            // With a context the window is stored there and also becomes the default; without one
            // only the default changes.
            if (ctx)
                ctx->window = window;
            SetDefaultWindow(window);
            return TRUE;
        }
        case PP_KEYEXCHANGE_PIN:
        case PP_SIGNATURE_PIN: {
            // The UTF-8 buffer below holds 256 characters of three bytes each and the terminator,
            // 769 bytes.
            bool signature = dwParam == PP_SIGNATURE_PIN;
            // PINs cross the PKCS#11 interface in UTF-8; the application gives ANSI text.
            char utf8[3 * 256 + 1];
            const char* pin = nullptr;
            if (pbData) {
                // Three inputs are kept apart: a null pbData passes a null PIN, an empty string
                // passes "", and other text passes its UTF-8 form. The empty string bypasses
                // ToUtf8 because a result of 0 is taken as failure here.
                const char* ansi = reinterpret_cast<const char*>(pbData);
                if (ansi[0] && ToUtf8(ansi, utf8, sizeof utf8) == 0)
                    return Fail(ERROR_INVALID_PARAMETER);
                pin = ansi[0] ? utf8 : "";
            }
            SetLoginPin(ctx, signature, pin);
            // Wiped once SetLoginPin has returned, so that the converted PIN does not linger on
            // the stack. SecureZeroMemory is used because a plain memset of a dying buffer may be
            // optimised away.
            SecureZeroMemory(utf8, sizeof utf8);
            return TRUE;
        }
        default:
            return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
        }
    });
}
