// Login policy: before a private-key operation the context's session is logged in as
// the user, with a PIN the application supplied or through the PIN dialog.
#include "csp/Csp.h"

#include "csp/PinDialog.h"
#include "csp/Trace.h"
#include "desktop/Config.h"
#include "desktop/Pkcs11Library.h"

#include <cstring>

// Decides whether the session still needs a login and, if so, which way the PIN is obtained. The
// order matters: session state first, then the token's flags, the reader's PIN pad, a PIN supplied
// by the application, and last the typed PIN dialog. The first step that settles the matter
// returns, so each later step relies on the earlier ones not having applied.
BOOL EnsureLogin(CspContext* ctx, int operation, DWORD keySpec)
{
    int relogin = 0;
    if (keySpec == AT_SIGNATURE && operation == kOpSign) {
        // Signing with the signature key starts from 1 and the setting may change it; every other
        // combination keeps 0 and reuses an existing login.
        relogin = 1;
        ConfigGetInt("CSP", "AlwaysLogonNonRep", &relogin);
    }
    CK_SESSION_INFO session;
    if (!CkrToLastError(thePkcs11Library.GetSessionInfo(ctx->hSession, &session)))
        return FALSE;
    bool loggedIn = session.state == CKS_RO_USER_FUNCTIONS || session.state == CKS_RW_USER_FUNCTIONS;
    if (relogin && (ctx->flags & CRYPT_NEWKEYSET) == 0 && loggedIn) {
        // Every signature with the signature key asks for the PIN anew.
        thePkcs11Library.Logout(ctx->hSession);
        // The logout changed the session state, so it is read again and the decision below rests
        // on the fresh value.
        if (!CkrToLastError(thePkcs11Library.GetSessionInfo(ctx->hSession, &session)))
            return FALSE;
        loggedIn = session.state == CKS_RO_USER_FUNCTIONS || session.state == CKS_RW_USER_FUNCTIONS;
    }
    if (loggedIn)
        return TRUE;
    CK_SLOT_INFO slot;
    CK_TOKEN_INFO token;
    if (!CkrToLastError(thePkcs11Library.GetSlotInfo(ctx->slotID, &slot)) ||
        !CkrToLastError(thePkcs11Library.GetTokenInfo(ctx->slotID, &token)))
        return FALSE;
    if ((token.flags & CKF_LOGIN_REQUIRED) == 0)
        return TRUE;
    char labelUtf8[33], label[3 * 32 + 1];
    // Token labels are 32 bytes, blank padded and without a terminator, hence the 33-byte buffer.
    TrimmedText(labelUtf8, token.label, 32);
    if (ToAnsi(labelUtf8, label, sizeof label) == 0)
        std::strcpy(label, labelUtf8);
    // Here the PIN is entered at the reader, so passing a reader name selects the PIN-pad form of
    // the dialog.
    if (token.flags & CKF_PROTECTED_AUTHENTICATION_PATH) {
        char descUtf8[65], desc[3 * 64 + 1];
        TrimmedText(descUtf8, slot.slotDescription, 64);
        if (ToAnsi(descUtf8, desc, sizeof desc) == 0)
            std::strcpy(desc, descUtf8);
        return CkrToLastError(ShowPinDialog(GetDialogParent(ctx), ctx->hSession, label, desc, operation));
    }
    if (keySpec == AT_SIGNATURE || keySpec == AT_KEYEXCHANGE) {
        char pin[3 * 256 + 1];
        if (CopyLoginPin(ctx, keySpec == AT_SIGNATURE, pin, sizeof pin)) {
            CK_RV rv = thePkcs11Library.Login(ctx->hSession, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin),
                                              static_cast<CK_ULONG>(std::strlen(pin)));
            SecureZeroMemory(pin, sizeof pin);
            // A session that is already logged in meets the goal, so that code counts as success.
            // Other errors go back to the caller without falling through to the dialog.
            return CkrToLastError(rv == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : rv);
        }
    }
    if (ctx->flags & CRYPT_SILENT)
        return Fail(static_cast<DWORD>(NTE_SILENT_CONTEXT));
    return CkrToLastError(ShowPinDialog(GetDialogParent(ctx), ctx->hSession, label, nullptr, operation));
}
