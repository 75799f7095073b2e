// The CryptoAPI provider's internal interface: the provider context behind an
// HCRYPTPROV, the table of live contexts, the mapping of PKCS#11 results to Win32 last
// errors and the helpers the entry points share.
#ifndef CSP_CSP_H
#define CSP_CSP_H

#include <windows.h>

#include <wincrypt.h>

#include "pkcs11.h"

#include <cstddef>
#include <cstdint>

#define PROVIDER_NAME "Velquist Cryptographic Service Provider"
#define PROVIDER_REGISTRY_KEY "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\" PROVIDER_NAME
#define CRYPTO_TOKEN_SLOT 1000

// The table advapi32 passes to CPAcquireContext (version 3); the provider uses only
// FuncReturnhWnd.
struct ProviderVTable {
    DWORD Version;
    FARPROC FuncVerifyImage;
    FARPROC FuncReturnhWnd;
    DWORD dwProvType;
    BYTE* pbContextInfo;
    DWORD cbContextInfo;
    LPSTR pszProvName;
};

struct CspContext {
    CK_SESSION_HANDLE hSession;
    CK_SESSION_HANDLE hSession2;
    CK_SLOT_ID slotID;
    CK_SLOT_ID slotID2;
    char* container;
    uint32_t flags;
    HWND window;
    char* keyExchangePin;
    char* signaturePin;
    CK_SESSION_HANDLE enumSession;
    CK_SLOT_ID enumSlot;
    // The session that holds the context's hash objects: the one opened at acquire,
    // kept when the sessions are swapped, so that hashes stay found.
    CK_SESSION_HANDLE hashSession;
    // A container name that did not fit the caller's buffer: answered again next time.
    char pendingName[128];
};

// The context behind a handle, or NULL (last error NTE_BAD_UID) when the provider did
// not hand the handle out or has already released it.
CspContext* CspContextFromHandle(HCRYPTPROV hProv);
// A context whose hSession still answers C_GetSessionInfo; NULL with NTE_BAD_UID else.
CspContext* CspLiveContext(HCRYPTPROV hProv);

// TRUE for CKR_OK; otherwise traces the name, sets the mapped last error and gives FALSE.
BOOL CkrToLastError(CK_RV rv);
// The Win32 code CkrToLastError sets for a value other than CKR_OK.
DWORD CkrToWin32(CK_RV rv);
BOOL Fail(DWORD error); // sets the last error, FALSE

// Exchanges hSession/slotID with hSession2/slotID2 and traces the new active session.
void SwapSessions(CspContext* ctx);

// Container names.
BOOL ContainerToSlot(const char* name, size_t length, CK_SLOT_ID* slot);
BOOL CertContainerName(char* out, size_t size, CK_SLOT_ID slot, const uint8_t* der, size_t length);
BOOL SlotContainerName(char* out, size_t size, CK_SLOT_ID slot);
bool IsReaderContainer(const char* name);
bool IsLabelContainer(const char* name);

// The slot list (present tokens or all slots), up to 64 entries; the count read.
CK_ULONG ListSlots(bool tokenPresent, CK_SLOT_ID* slots, CK_ULONG room);
// Copies a blank-padded PKCS#11 text and removes its trailing blanks.
void TrimmedText(char* out, const CK_UTF8CHAR* text, size_t length);

// Process-wide defaults and per-context values (Part of the parameters).
HWND GetDialogParent(const CspContext* ctx);
void SetDefaultWindow(HWND window);
// Replaces the context's (when given) and the process-wide PIN for signature or
// exchange-key logins with a copy of pin (UTF-8); the old copies are wiped.  NULL clears.
void SetLoginPin(CspContext* ctx, bool signature, const char* pin);
// Copies the PIN that serves a login with the signature or the exchange key (the
// context's, else the process-wide one); false when there is none or it does not fit.
bool CopyLoginPin(const CspContext* ctx, bool signature, char* out, size_t size);

// The calling program's lower-case file name (empty when unknown).
const char* CallingAppName();
// The provider DLL's own module handle.
HMODULE ProviderModule();

// Code-page conversions into a caller's buffer (the desktop converters' output copied
// and wiped): the length, 0 on failure, for an empty text or when it does not fit.
size_t ToAnsi(const char* utf8, char* out, size_t size);
size_t ToUtf8(const char* ansi, char* out, size_t size);

// Reverses n bytes in place.
void ReverseBytes(uint8_t* p, size_t n);

// Login before a private-key operation: operation codes of the PIN dialog's caption.
enum LoginOperation { kOpAuthenticate = 0, kOpSign = 1, kOpDecrypt = 2, kOpGenerate = 3, kOpWrite = 4, kOpDelete = 5 };
BOOL EnsureLogin(CspContext* ctx, int operation, DWORD keySpec);
// The token-selection dialog; FALSE when nothing was chosen.
BOOL SelectToken(CK_SLOT_ID* slot, HWND parent);

// Keys (certificates and tokens).
BOOL FindUserKey(CspContext* ctx, DWORD spec, int variant, bool wantPrivate, DWORD* outPrivate,
                 CK_OBJECT_HANDLE* outKey);
BOOL FindKeyCertificate(CspContext* ctx, CK_OBJECT_HANDLE key, CK_OBJECT_HANDLE* cert);
BOOL FindKeyByContainerId(CspContext* ctx, DWORD spec, bool wantPrivate, CK_OBJECT_HANDLE* key);
BOOL DeleteKeySet(CspContext* ctx);
bool IsWinLogonProcess();

// Hash objects: the ALG_ID and the finished value (produced by C_DigestFinal and
// stored on first need).  CKR_OBJECT_HANDLE_INVALID and foreign objects give NTE_BAD_HASH.
BOOL HashAlgorithm(CspContext* ctx, HCRYPTHASH hHash, ALG_ID* alg);
BOOL FinishedHashValue(CspContext* ctx, HCRYPTHASH hHash, ALG_ID* alg, uint8_t* value, size_t* length);

// Session keys held by a Microsoft provider.
BOOL LookupSessionKeyProvider(CspContext* ctx, HCRYPTKEY key, HCRYPTPROV* provider);

#endif
