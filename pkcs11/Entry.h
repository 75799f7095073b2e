// The entry layer shared by every export: the API lock with the count of
// threads inside the library, the library object's lifetime and the frame
// each export runs in (entry trace, initialisation check, return-code filter,
// "Return %X" trace).
#pragma once

#include "pkcs11.h"

#include <memory>
#include <new>
#include <stdexcept>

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

// The first failure of the application's mutex functions (CreateMutex,
// LockMutex, UnlockMutex, DestroyMutex) in the calling thread since the last
// TakeLockFailure, CKR_OK without one.  A failed lock fails the call: the
// library never goes on without the lock as if it held it.
CK_RV PeekLockFailure();
CK_RV TakeLockFailure();
// The answer of an export whose lock failed with `failure`: CKR_HOST_MEMORY
// when the application said so, CKR_GENERAL_ERROR otherwise.
CK_RV LockFailureAnswer(const char* name, CK_RV failure);

// Runs `call` and turns a C++ exception into a code, so that none leaves the
// C interface: a failed allocation (also a size beyond what a container
// holds) is CKR_HOST_MEMORY, anything else CKR_GENERAL_ERROR.
template <class Call>
CK_RV CatchExceptions(const char* name, Call&& call)
{
    try {
        return call();
    } catch (const std::bad_alloc&) {
        TraceLog("%s() Out of memory\n", name);
        return CKR_HOST_MEMORY;
    } catch (const std::length_error&) {
        TraceLog("%s() Out of memory, size too large\n", name);
        return CKR_HOST_MEMORY;
    } catch (...) {
        TraceLog("%s() Unexpected exception\n", name);
        return CKR_GENERAL_ERROR;
    }
}

// The frame of an export: trace "<name> ...", enter, refuse calls before
// C_Initialize, run the body with the library object, filter its code, trace
// "Return %X" and leave.
template <class Body>
CK_RV RunExport(const char* name, const CodeSet& list, Body&& body)
{
    TraceLog("%s ...\n", name);
    ApiEnter();
    std::shared_ptr<CCryptoBox> box = LibraryObject();
    if (!box) {
        TraceLog("*** Initialization of CryptoKi not done\n");
        ApiLeave();
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    TakeLockFailure();
    CK_RV rv = CatchExceptions(name, [&] { return body(*box); });
    const CK_RV deferred = CatchExceptions(name, [&] {
        RunDeferredSlotChanges(*box);
        return CK_RV{CKR_OK};
    });
    if (rv == CKR_OK)
        rv = deferred;
    if (const CK_RV failure = TakeLockFailure(); failure != CKR_OK)
        rv = LockFailureAnswer(name, failure);
    rv = FilterReturnCode(rv, list);
    TraceLog("Return %X\n", rv);
    box.reset();
    ApiLeave();
    return rv;
}
