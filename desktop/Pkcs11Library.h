// The desktop programs' run-time binding of the PKCS#11 library: loads it by full path,
// binds its function list, counts nested initialisations and forwards each call.
#ifndef DESKTOP_PKCS11LIBRARY_H
#define DESKTOP_PKCS11LIBRARY_H

#include "pkcs11.h"

#include <cstdint>

// Default library file, taken from the installation folder.
#define PKCS11_LIBRARY_FILE_NAME "Harnic.dll"

// Owner of the module handle and of both counters. The counters are plain integers without a lock,
// so calls that load, unload, initialise or finalise must not overlap between threads.
class CPkcs11Library {
 public:
  CPkcs11Library() = default;
  ~CPkcs11Library();
  // A copy would hold the same module handle with counters of its own, and the two would close the
  // library independently.
  CPkcs11Library(const CPkcs11Library&) = delete;
  CPkcs11Library& operator=(const CPkcs11Library&) = delete;

  // False when the file cannot be opened or gives no function list. The name is resolved against
  // the installation before it is opened.
  bool Load(const char* fileName);
  // True only when this call really closed the library, not for each level given back.
  bool Unload();
  // May load the default library by itself, so an explicit Load is needed only for another file.
  CK_RV Initialize(CK_VOID_PTR initArgs);
  CK_RV Finalize(CK_VOID_PTR reserved);
  // Ends the open sessions but leaves both counters as they are.
  CK_RV Reset();

  // Null while nothing is bound. The pointer belongs to the library and dangles once it is closed,
  // so fetch it again instead of storing it.
  CK_FUNCTION_LIST_PTR FunctionList() const { return m_functions; }
  bool IsLoaded() const { return m_module != nullptr; }
  int InitializeCount() const { return m_initCount; }
  // The name given to the Load that bound the library, cut to 260 characters, and not the resolved
  // full path. Empty before the first Load.
  const char* LibraryPath() const { return m_path; }

  CK_RV GetInfo(CK_INFO_PTR pInfo);
  CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount);
  CK_RV GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo);
  CK_RV GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo);
  CK_RV SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
               CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen);
  // An extension of the library, not a standard function: CKR_GENERAL_ERROR also means that the
  // library does not export it.
  CK_RV UnblockPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen,
                   CK_UTF8CHAR_PTR pPuk, CK_ULONG ulPukLen);
  CK_RV OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                    CK_NOTIFY notify, CK_SESSION_HANDLE_PTR phSession);
  CK_RV CloseSession(CK_SESSION_HANDLE h);
  CK_RV GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR pInfo);
  CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
  CK_RV Logout(CK_SESSION_HANDLE h);
  CK_RV CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject);
  CK_RV DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject);
  CK_RV GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
  CK_RV SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
  CK_RV FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
  CK_RV FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMax,
                    CK_ULONG_PTR pulCount);
  CK_RV FindObjectsFinal(CK_SESSION_HANDLE h);
  CK_RV DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism);
  CK_RV Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
               CK_ULONG_PTR pulDigestLen);
  CK_RV DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
  CK_RV DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen);
  CK_RV SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
  CK_RV Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
             CK_ULONG_PTR pulSignatureLen);
  CK_RV VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
  CK_RV Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG ulSignatureLen);
  CK_RV GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism,
                        CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                        CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                        CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey);
  CK_RV UnwrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                  CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                  CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey);
  CK_RV GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen);
  CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved);

 private:
  // Memory of the library, never freed here. Set only while m_module is set.
  CK_FUNCTION_LIST_PTR m_functions = nullptr;
  void* m_module = nullptr;
  // 1 once Initialize has made the load itself; Finalize then calls Unload as well.
  uint8_t m_autoLoaded = 0;
  // 260 characters and the terminator.
  char m_path[261] = {};
  // Loads not yet given back; the module is closed when this falls to 0.
  uint32_t m_loadCount = 0;
  // Nested initialisations. C_Initialize is called when leaving 0, and C_Finalize when 0 is
  // reached again.
  int32_t m_initCount = 0;
};

// Shared by all users of the library in the program, so their loads and initialisations add up in
// the same counters.
extern CPkcs11Library thePkcs11Library;

// The standard name of a PKCS#11 v2.11 return value, or "UNKNOWN".
const char* GetCkrName(CK_RV rv);

#endif
