// The provider's dialogs: the PIN dialog (typed at the keyboard or at a reader's PIN
// pad) and the token selection.
#ifndef CSP_PINDIALOG_H
#define CSP_PINDIALOG_H

#include <windows.h>

#include "pkcs11.h"

// Logs the session in; CKR_OK, CKR_CANCEL when the user cancelled, else the login's result.
// One PIN dialog at a time per process.
CK_RV ShowPinDialog(HWND parent, CK_SESSION_HANDLE session, const char* label, const char* reader, int operation);

#endif
