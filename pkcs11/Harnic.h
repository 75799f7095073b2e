// Harnic's one export beyond the PKCS#11 v2.11 function list.  Callers that
// load the library look it up by name ("C_UnblockPIN").
#pragma once

#include "pkcs11.h"

#ifdef __cplusplus
extern "C" {
#endif

// Sets a new user PIN with the unblocking code (PUK); the token decides
// whether the unblock is allowed.
CK_RV C_UnblockPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pPuk,
                   CK_ULONG ulPukLen);
typedef CK_RV (*CK_C_UnblockPIN)(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                                 CK_UTF8CHAR_PTR pPuk, CK_ULONG ulPukLen);

#ifdef __cplusplus
}
#endif
