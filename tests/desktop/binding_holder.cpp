// A DLL that holds its own PKCS#11 binding, as the CryptoAPI provider does: the binding
// is destroyed at the DLL's detach, at FreeLibrary or at process exit.
#include "desktop/Pkcs11Library.h"

#include <windows.h>

extern "C" __declspec(dllexport) int HolderStart(const char* modulePath) {
  if (!thePkcs11Library.Load(modulePath)) return 1;
  return thePkcs11Library.Initialize(nullptr) == CKR_OK ? 0 : 2;
}
