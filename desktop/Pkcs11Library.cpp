/*
 * Every PKCS#11 call of the program goes through one object that owns the library handle and the
 * function list obtained from it. A caller loads the library explicitly or lets Initialize load it
 * by default; the forwarding methods then reach the library through the list, and answer
 * CKR_GENERAL_ERROR while there is none. Two counters decide when the real C_Initialize,
 * C_Finalize and close happen, so the order is load, initialise, use, finalise, unload. Return
 * values of the library pass through unchanged, and a separate function turns them into text for
 * messages and logs.
 */
#include "desktop/Pkcs11Library.h"

#include "desktop/DynamicLibrary.h"

#include <cstring>

// The members have constant initialisers, so the object is in its empty state before dynamic
// initialisation starts. Code running in another static constructor therefore finds null pointers
// and zero counts here, not garbage.
CPkcs11Library thePkcs11Library;

// Goes through Unload and not straight to CloseLibrary, because Unload finalises an initialised
// library before it closes it. With no module there is nothing to release.
CPkcs11Library::~CPkcs11Library() {
  // At process exit (a DLL detach under the loader lock) the PKCS#11 library may
  // already have been detached: it is then neither finalised nor freed, the system
  // takes it down with the process.
  if (m_module && !desktop::ProcessTerminating()) Unload();
  m_functions = nullptr;
  m_module = nullptr;
}

bool CPkcs11Library::Load(const char* fileName) {
  ++m_loadCount;
  if (m_loadCount > 1) return true;
  // strncpy writes no terminator when the source has 260 characters or more, so the last byte is
  // set by hand. A name of 300 characters is cut to its first 260, with the zero at index 260. A
  // null name becomes an empty one.
  std::strncpy(m_path, fileName ? fileName : "", 260);
  m_path[260] = '\0';
  // m_path keeps the name as it was passed in; the resolved path lives only in this local and is
  // used just for the open.
  std::string full = desktop::ResolveInstalledPath(m_path);
  m_module = desktop::OpenLibrary(full.c_str());
  bool ok = false;
  if (m_module) {
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(
        desktop::LibrarySymbol(m_module, "C_GetFunctionList"));
    // The three tests run in this order: the entry point must exist before it is called, its
    // result must be CKR_OK before the list is looked at, and the list must not be null.
    // C_GetFunctionList is the one export needed here, as the other standard functions are reached
    // through the list it returns.
    ok = getList && getList(&m_functions) == CKR_OK && m_functions;
    // A file that opens but yields no list is closed again at once. This keeps the rule that
    // m_functions is non-null only while m_module is, on which UnblockPIN relies.
    if (!ok) {
      desktop::CloseLibrary(m_module);
      m_module = nullptr;
      m_functions = nullptr;
    }
  }
  return ok;
}

// Gives back one Load. True means that this call closed the library; false means that other loads
// still hold it, or that nothing was loaded. With two loads outstanding the first call returns
// false and the second true.
bool CPkcs11Library::Unload() {
  // The count is unsigned, so decrementing it at 0 would wrap round to a huge value and the
  // library would count as loaded.
  if (m_loadCount == 0) return false;
  if (--m_loadCount != 0) return false;
  // This must come before the pointers are cleared, as Finalize calls C_Finalize through
  // m_functions. If the library was loaded by Initialize, Finalize calls Unload in turn;
  // m_loadCount is already 0 by then, so that inner call returns false at the first test and the
  // close is done once, below.
  if (m_initCount > 0) Finalize(nullptr);
  m_functions = nullptr;
  if (m_module) {
    desktop::CloseLibrary(m_module);
    m_module = nullptr;
    return true;
  }
  return false;
}

// Loads the default library when none is bound, then starts it. From the empty state one call
// leaves m_loadCount at 1 and m_initCount at 1, and the matching Finalize takes both back to 0 and
// closes the library.
CK_RV CPkcs11Library::Initialize(CK_VOID_PTR initArgs) {
  if (!m_module) {
    if (!Load(PKCS11_LIBRARY_FILE_NAME)) return CKR_GENERAL_ERROR;
    // Remembers that the load was made here and not by a caller, so that Finalize knows it has to
    // give it back.
    m_autoLoaded = 1;
  }
  // Only the outermost call reaches the library, since a second C_Initialize would be answered
  // with CKR_CRYPTOKI_ALREADY_INITIALIZED. A nested call just adds a level, and its initArgs are
  // not used.
  if (m_initCount == 0) {
    if (!m_functions || !m_functions->C_Initialize) return CKR_GENERAL_ERROR;
    // A library that did not start holds no level: the next Initialize tries
    // again, and no Finalize is owed for this one.
    CK_RV rv = m_functions->C_Initialize(initArgs);
    if (rv != CKR_OK) return rv;
  }
  ++m_initCount;
  return CKR_OK;
}

// Removes one level and calls C_Finalize when none is left. With m_initCount at 2 and a library
// loaded by the caller, the first call only lowers it to 1 and returns CKR_OK; the second one ends
// the library and returns its result.
CK_RV CPkcs11Library::Finalize(CK_VOID_PTR reserved) {
  // The test keeps the signed count from going below 0, which would make a later Initialize skip
  // C_Initialize.
  if (m_initCount > 0) --m_initCount;
  CK_RV rv = CKR_OK;
  if (m_initCount == 0) {
    if (!m_functions || !m_functions->C_Finalize) return CKR_GENERAL_ERROR;
    rv = m_functions->C_Finalize(reserved);
  }
  // Comes after C_Finalize because Unload may unmap the library's code. The result is kept in rv
  // so that the unload does not hide it.
  if (m_autoLoaded) Unload();
  return rv;
}

// Restarts the library underneath the object without changing m_initCount or m_loadCount. By the
// PKCS#11 rules C_Finalize ends all sessions of the application, so session and object handles
// obtained earlier must not be used afterwards.
CK_RV CPkcs11Library::Reset() {
  if (!m_functions || !m_functions->C_Initialize || !m_functions->C_Finalize)
    return CKR_GENERAL_ERROR;
  // Counts how many times C_Finalize succeeds, so that as many C_Initialize calls follow. A
  // library that keeps a single state succeeds once and then reports that it is not initialised:
  // done is 1 and it is started once. One that was not running gives 0 and is not started.
  unsigned done = 0;
  while (m_functions->C_Finalize(nullptr) == CKR_OK) ++done;
  for (unsigned i = 0; i < done; ++i) m_functions->C_Initialize(nullptr);
  return CKR_OK;
}

// Expands to a complete function body, with both the check and the return, so nothing placed after
// it would run. The args parameter carries its own parentheses, which lets one macro serve every
// argument count. A null entry in the list is treated like a missing library. The initialise count
// is not consulted: a call made too early goes to the library, which has to refuse it.
#define P11_FORWARD(fn, args)                                  \
  if (!m_functions || !m_functions->fn) return CKR_GENERAL_ERROR; \
  return m_functions->fn args;

CK_RV CPkcs11Library::GetInfo(CK_INFO_PTR p) { P11_FORWARD(C_GetInfo, (p)) }
// The list and count pointers go through untouched, so the usual two-step use works: a null list
// asks for the number of slots, a second call fills the array.
CK_RV CPkcs11Library::GetSlotList(CK_BBOOL t, CK_SLOT_ID_PTR l, CK_ULONG_PTR c) {
  P11_FORWARD(C_GetSlotList, (t, l, c))
}
CK_RV CPkcs11Library::GetSlotInfo(CK_SLOT_ID s, CK_SLOT_INFO_PTR p) { P11_FORWARD(C_GetSlotInfo, (s, p)) }
CK_RV CPkcs11Library::GetTokenInfo(CK_SLOT_ID s, CK_TOKEN_INFO_PTR p) { P11_FORWARD(C_GetTokenInfo, (s, p)) }
CK_RV CPkcs11Library::SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR o, CK_ULONG ol, CK_UTF8CHAR_PTR n,
                             CK_ULONG nl) {
  P11_FORWARD(C_SetPIN, (h, o, ol, n, nl))
}

// The standard headers have no type for this function, so the signature is spelled out here. The
// cast from the looked-up symbol is not checked by the compiler; the parameter order has to match
// the export exactly.
typedef CK_RV (*CK_C_UnblockPIN_)(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR,
                                  CK_ULONG);

// The new PIN comes first and the PUK second, the other way round from SetPIN, which takes the old
// PIN before the new one. Both are pointers of the same type, so swapped arguments still compile.
CK_RV CPkcs11Library::UnblockPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR n, CK_ULONG nl,
                                 CK_UTF8CHAR_PTR puk, CK_ULONG pl) {
  // Stands in for a check of m_module as well, since the list is only set while a module is open.
  if (!m_functions) return CKR_GENERAL_ERROR;
  // Not part of the standard list: looked up by name on every call.
  auto fn = reinterpret_cast<CK_C_UnblockPIN_>(desktop::LibrarySymbol(m_module, "C_UnblockPIN"));
  if (!fn) return CKR_GENERAL_ERROR;
  return fn(h, n, nl, puk, pl);
}
CK_RV CPkcs11Library::OpenSession(CK_SLOT_ID s, CK_FLAGS f, CK_VOID_PTR a, CK_NOTIFY n,
                                  CK_SESSION_HANDLE_PTR ph) {
  P11_FORWARD(C_OpenSession, (s, f, a, n, ph))
}
CK_RV CPkcs11Library::CloseSession(CK_SESSION_HANDLE h) { P11_FORWARD(C_CloseSession, (h)) }
CK_RV CPkcs11Library::GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR p) {
  P11_FORWARD(C_GetSessionInfo, (h, p))
}
CK_RV CPkcs11Library::Login(CK_SESSION_HANDLE h, CK_USER_TYPE u, CK_UTF8CHAR_PTR p, CK_ULONG l) {
  P11_FORWARD(C_Login, (h, u, p, l))
}
CK_RV CPkcs11Library::Logout(CK_SESSION_HANDLE h) { P11_FORWARD(C_Logout, (h)) }
CK_RV CPkcs11Library::CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR t, CK_ULONG c,
                                   CK_OBJECT_HANDLE_PTR o) {
  P11_FORWARD(C_CreateObject, (h, t, c, o))
}
CK_RV CPkcs11Library::DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o) {
  P11_FORWARD(C_DestroyObject, (h, o))
}
CK_RV CPkcs11Library::GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t,
                                        CK_ULONG c) {
  P11_FORWARD(C_GetAttributeValue, (h, o, t, c))
}
CK_RV CPkcs11Library::SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t,
                                        CK_ULONG c) {
  P11_FORWARD(C_SetAttributeValue, (h, o, t, c))
}
CK_RV CPkcs11Library::FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR t, CK_ULONG c) {
  P11_FORWARD(C_FindObjectsInit, (h, t, c))
}
// Used in a loop between FindObjectsInit and FindObjectsFinal: m is the room in o, and c receives
// how many handles were written. A count of 0 marks the end of the search. The search state is
// held by the library for the session, not by this object.
CK_RV CPkcs11Library::FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR o, CK_ULONG m,
                                  CK_ULONG_PTR c) {
  P11_FORWARD(C_FindObjects, (h, o, m, c))
}
CK_RV CPkcs11Library::FindObjectsFinal(CK_SESSION_HANDLE h) { P11_FORWARD(C_FindObjectsFinal, (h)) }
CK_RV CPkcs11Library::DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m) { P11_FORWARD(C_DigestInit, (h, m)) }
CK_RV CPkcs11Library::Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG dl, CK_BYTE_PTR o,
                             CK_ULONG_PTR ol) {
  P11_FORWARD(C_Digest, (h, d, dl, o, ol))
}
CK_RV CPkcs11Library::DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR p, CK_ULONG l) {
  P11_FORWARD(C_DigestUpdate, (h, p, l))
}
CK_RV CPkcs11Library::DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR o, CK_ULONG_PTR ol) {
  P11_FORWARD(C_DigestFinal, (h, o, ol))
}
// Selects the key and mechanism for the Sign call that follows on the same session; nothing of it
// is remembered in this class.
CK_RV CPkcs11Library::SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  P11_FORWARD(C_SignInit, (h, m, k))
}
CK_RV CPkcs11Library::Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG dl, CK_BYTE_PTR s,
                           CK_ULONG_PTR sl) {
  P11_FORWARD(C_Sign, (h, d, dl, s, sl))
}
CK_RV CPkcs11Library::VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  P11_FORWARD(C_VerifyInit, (h, m, k))
}
// The signature length is passed by value because the signature is input here. Sign takes a
// pointer, as it reports the length it produced.
CK_RV CPkcs11Library::Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG dl, CK_BYTE_PTR s,
                             CK_ULONG sl) {
  P11_FORWARD(C_Verify, (h, d, dl, s, sl))
}
// Public key template and count come before the private ones, and the two result handles follow
// the same order. The pairs have identical types, so a mix-up is not caught at compile time.
CK_RV CPkcs11Library::GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pt,
                                      CK_ULONG pc, CK_ATTRIBUTE_PTR kt, CK_ULONG kc,
                                      CK_OBJECT_HANDLE_PTR pub, CK_OBJECT_HANDLE_PTR priv) {
  P11_FORWARD(C_GenerateKeyPair, (h, m, pt, pc, kt, kc, pub, priv))
}
CK_RV CPkcs11Library::UnwrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE uk,
                                CK_BYTE_PTR w, CK_ULONG wl, CK_ATTRIBUTE_PTR t, CK_ULONG c,
                                CK_OBJECT_HANDLE_PTR k) {
  P11_FORWARD(C_UnwrapKey, (h, m, uk, w, wl, t, c, k))
}
CK_RV CPkcs11Library::GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG l) {
  P11_FORWARD(C_GenerateRandom, (h, d, l))
}
// Unless f holds CKF_DONT_BLOCK, the library may keep the calling thread here until a slot
// changes, so this does not belong on a thread that serves windows.
CK_RV CPkcs11Library::WaitForSlotEvent(CK_FLAGS f, CK_SLOT_ID_PTR s, CK_VOID_PTR r) {
  P11_FORWARD(C_WaitForSlotEvent, (f, s, r))
}

// The results are string literals: they stay valid for the whole run and must not be freed. A new
// code needs a case of its own, and two cases with the same value do not compile.
const char* GetCkrName(CK_RV rv) {
  switch (rv) {
    case CKR_OK: return "CKR_OK";
    case CKR_CANCEL: return "CKR_CANCEL";
    case CKR_HOST_MEMORY: return "CKR_HOST_MEMORY";
    case CKR_SLOT_ID_INVALID: return "CKR_SLOT_ID_INVALID";
    case CKR_GENERAL_ERROR: return "CKR_GENERAL_ERROR";
    case CKR_FUNCTION_FAILED: return "CKR_FUNCTION_FAILED";
    case CKR_ARGUMENTS_BAD: return "CKR_ARGUMENTS_BAD";
    case CKR_NO_EVENT: return "CKR_NO_EVENT";
    case CKR_NEED_TO_CREATE_THREADS: return "CKR_NEED_TO_CREATE_THREADS";
    case CKR_CANT_LOCK: return "CKR_CANT_LOCK";
    case CKR_ATTRIBUTE_READ_ONLY: return "CKR_ATTRIBUTE_READ_ONLY";
    case CKR_ATTRIBUTE_SENSITIVE: return "CKR_ATTRIBUTE_SENSITIVE";
    case CKR_ATTRIBUTE_TYPE_INVALID: return "CKR_ATTRIBUTE_TYPE_INVALID";
    case CKR_ATTRIBUTE_VALUE_INVALID: return "CKR_ATTRIBUTE_VALUE_INVALID";
    case CKR_DATA_INVALID: return "CKR_DATA_INVALID";
    case CKR_DATA_LEN_RANGE: return "CKR_DATA_LEN_RANGE";
    case CKR_DEVICE_ERROR: return "CKR_DEVICE_ERROR";
    case CKR_DEVICE_MEMORY: return "CKR_DEVICE_MEMORY";
    case CKR_DEVICE_REMOVED: return "CKR_DEVICE_REMOVED";
    case CKR_ENCRYPTED_DATA_INVALID: return "CKR_ENCRYPTED_DATA_INVALID";
    case CKR_ENCRYPTED_DATA_LEN_RANGE: return "CKR_ENCRYPTED_DATA_LEN_RANGE";
    case CKR_FUNCTION_CANCELED: return "CKR_FUNCTION_CANCELED";
    case CKR_FUNCTION_NOT_PARALLEL: return "CKR_FUNCTION_NOT_PARALLEL";
    case CKR_FUNCTION_NOT_SUPPORTED: return "CKR_FUNCTION_NOT_SUPPORTED";
    case CKR_KEY_HANDLE_INVALID: return "CKR_KEY_HANDLE_INVALID";
    case CKR_KEY_SIZE_RANGE: return "CKR_KEY_SIZE_RANGE";
    case CKR_KEY_TYPE_INCONSISTENT: return "CKR_KEY_TYPE_INCONSISTENT";
    case CKR_KEY_NOT_NEEDED: return "CKR_KEY_NOT_NEEDED";
    case CKR_KEY_CHANGED: return "CKR_KEY_CHANGED";
    case CKR_KEY_NEEDED: return "CKR_KEY_NEEDED";
    case CKR_KEY_INDIGESTIBLE: return "CKR_KEY_INDIGESTIBLE";
    case CKR_KEY_FUNCTION_NOT_PERMITTED: return "CKR_KEY_FUNCTION_NOT_PERMITTED";
    case CKR_KEY_NOT_WRAPPABLE: return "CKR_KEY_NOT_WRAPPABLE";
    case CKR_KEY_UNEXTRACTABLE: return "CKR_KEY_UNEXTRACTABLE";
    case CKR_MECHANISM_INVALID: return "CKR_MECHANISM_INVALID";
    case CKR_MECHANISM_PARAM_INVALID: return "CKR_MECHANISM_PARAM_INVALID";
    case CKR_OBJECT_HANDLE_INVALID: return "CKR_OBJECT_HANDLE_INVALID";
    case CKR_OPERATION_ACTIVE: return "CKR_OPERATION_ACTIVE";
    case CKR_OPERATION_NOT_INITIALIZED: return "CKR_OPERATION_NOT_INITIALIZED";
    case CKR_PIN_INCORRECT: return "CKR_PIN_INCORRECT";
    case CKR_PIN_INVALID: return "CKR_PIN_INVALID";
    case CKR_PIN_LEN_RANGE: return "CKR_PIN_LEN_RANGE";
    case CKR_PIN_EXPIRED: return "CKR_PIN_EXPIRED";
    case CKR_PIN_LOCKED: return "CKR_PIN_LOCKED";
    case CKR_SESSION_CLOSED: return "CKR_SESSION_CLOSED";
    case CKR_SESSION_COUNT: return "CKR_SESSION_COUNT";
    case CKR_SESSION_HANDLE_INVALID: return "CKR_SESSION_HANDLE_INVALID";
    case CKR_SESSION_PARALLEL_NOT_SUPPORTED: return "CKR_SESSION_PARALLEL_NOT_SUPPORTED";
    case CKR_SESSION_READ_ONLY: return "CKR_SESSION_READ_ONLY";
    case CKR_SESSION_EXISTS: return "CKR_SESSION_EXISTS";
    case CKR_SESSION_READ_ONLY_EXISTS: return "CKR_SESSION_READ_ONLY_EXISTS";
    case CKR_SESSION_READ_WRITE_SO_EXISTS: return "CKR_SESSION_READ_WRITE_SO_EXISTS";
    case CKR_SIGNATURE_INVALID: return "CKR_SIGNATURE_INVALID";
    case CKR_SIGNATURE_LEN_RANGE: return "CKR_SIGNATURE_LEN_RANGE";
    case CKR_TEMPLATE_INCOMPLETE: return "CKR_TEMPLATE_INCOMPLETE";
    case CKR_TEMPLATE_INCONSISTENT: return "CKR_TEMPLATE_INCONSISTENT";
    case CKR_TOKEN_NOT_PRESENT: return "CKR_TOKEN_NOT_PRESENT";
    case CKR_TOKEN_NOT_RECOGNIZED: return "CKR_TOKEN_NOT_RECOGNIZED";
    case CKR_TOKEN_WRITE_PROTECTED: return "CKR_TOKEN_WRITE_PROTECTED";
    case CKR_UNWRAPPING_KEY_HANDLE_INVALID: return "CKR_UNWRAPPING_KEY_HANDLE_INVALID";
    case CKR_UNWRAPPING_KEY_SIZE_RANGE: return "CKR_UNWRAPPING_KEY_SIZE_RANGE";
    case CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT: return "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT";
    case CKR_USER_ALREADY_LOGGED_IN: return "CKR_USER_ALREADY_LOGGED_IN";
    case CKR_USER_NOT_LOGGED_IN: return "CKR_USER_NOT_LOGGED_IN";
    case CKR_USER_PIN_NOT_INITIALIZED: return "CKR_USER_PIN_NOT_INITIALIZED";
    case CKR_USER_TYPE_INVALID: return "CKR_USER_TYPE_INVALID";
    case CKR_USER_ANOTHER_ALREADY_LOGGED_IN: return "CKR_USER_ANOTHER_ALREADY_LOGGED_IN";
    case CKR_WRAPPED_KEY_INVALID: return "CKR_WRAPPED_KEY_INVALID";
    case CKR_WRAPPED_KEY_LEN_RANGE: return "CKR_WRAPPED_KEY_LEN_RANGE";
    case CKR_WRAPPING_KEY_HANDLE_INVALID: return "CKR_WRAPPING_KEY_HANDLE_INVALID";
    case CKR_WRAPPING_KEY_SIZE_RANGE: return "CKR_WRAPPING_KEY_SIZE_RANGE";
    case CKR_WRAPPING_KEY_TYPE_INCONSISTENT: return "CKR_WRAPPING_KEY_TYPE_INCONSISTENT";
    case CKR_RANDOM_SEED_NOT_SUPPORTED: return "CKR_RANDOM_SEED_NOT_SUPPORTED";
    case CKR_RANDOM_NO_RNG: return "CKR_RANDOM_NO_RNG";
    case CKR_BUFFER_TOO_SMALL: return "CKR_BUFFER_TOO_SMALL";
    case CKR_SAVED_STATE_INVALID: return "CKR_SAVED_STATE_INVALID";
    case CKR_INFORMATION_SENSITIVE: return "CKR_INFORMATION_SENSITIVE";
    case CKR_STATE_UNSAVEABLE: return "CKR_STATE_UNSAVEABLE";
    case CKR_CRYPTOKI_NOT_INITIALIZED: return "CKR_CRYPTOKI_NOT_INITIALIZED";
    case CKR_CRYPTOKI_ALREADY_INITIALIZED: return "CKR_CRYPTOKI_ALREADY_INITIALIZED";
    case CKR_MUTEX_BAD: return "CKR_MUTEX_BAD";
    case CKR_MUTEX_NOT_LOCKED: return "CKR_MUTEX_NOT_LOCKED";
    // Vendor-defined codes end up here too. The text does not contain the number, so a caller that
    // needs it has to print rv itself.
    default: return "UNKNOWN";
  }
}
