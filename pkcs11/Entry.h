// The entry layer shared by every export: the API lock with the count of
// threads inside the library, the library object's lifetime and the frame
// each export runs in (entry trace, initialisation check, return-code filter,
// "Return %X" trace).
#pragma once

#include "pkcs11.h"

#include <memory>

#include "common/Trace.h"
#include "pkcs11/ReturnCodes.h"

class CCryptoBox;

// Takes and releases the API lock (an internal re-entrant lock).
void ApiLock();
void ApiUnlock();
// Takes the API lock when it is free (the card-event threads, which must not
// wait on a C_Finalize that waits for them).
bool ApiTryLock();
// Counts the calling thread in (and, with [PKCS11] "SingleThread", holds the
// API lock until ApiLeave).
void ApiEnter();
void ApiLeave();
// Threads between ApiEnter and ApiLeave.
int ApiThreadCount();

// The library object while the library is initialised, else null.  The
// reference keeps it alive: C_Finalize never frees it under a running call.
std::shared_ptr<CCryptoBox> LibraryObject();

// [PKCS11] "LogoutAfterSign" (software slots) or "SCLogoutAfterSign" (slots
// with CKF_HW_SLOT).
bool LogoutAfterSign(bool hardwareSlot);

// Marks an SSL client authentication on the slot in the configuration file:
// [SSL Authentication] "Slot<id>" = 1.  Failures are not reported.
void WriteSslAuthenticationMark(CK_SLOT_ID slotId);

// The slot changes that tokens found during the call (CCryptoBox::DeferSlotChange).
void RunDeferredSlotChanges(CCryptoBox& box);

// The frame of an export: trace "<name> ...", enter, refuse calls before
// C_Initialize, run the body with the library object, filter its code, trace
// "Return %X" and leave.
template <class Body>
CK_RV RunExport(const char* name, const CodeSet& list, Body&& body) {
    TraceLog("%s ...\n", name);
    ApiEnter();
    std::shared_ptr<CCryptoBox> box = LibraryObject();
    if (!box) {
        TraceLog("*** Initialization of CryptoKi not done\n");
        ApiLeave();
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    CK_RV rv = body(*box);
    RunDeferredSlotChanges(*box);
    rv = FilterReturnCode(rv, list);
    TraceLog("Return %X\n", rv);
    box.reset();
    ApiLeave();
    return rv;
}
