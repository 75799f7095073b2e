#include "csp/PinDialog.h"

#include "csp/Csp.h"

// The dialogs are not there yet: a login that needs one is cancelled.
CK_RV ShowPinDialog(HWND, CK_SESSION_HANDLE, const char*, const char*, int) { return CKR_CANCEL; }

BOOL SelectToken(CK_SLOT_ID*, HWND) { return FALSE; }
