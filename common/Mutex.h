// Locks and unnamed events.
//
// A MutexHandle is one word naming a re-entrant lock.  Its kind is fixed when
// MutexCreate makes it: the application's mutex functions (when the PKCS#11
// library stored the four of C_Initialize's arguments), or an internal
// recursive lock otherwise.  A handle keeps that kind, and the functions it was
// made with, for its whole life, whatever is stored later.  A null handle is a
// lock that does nothing: every operation on it succeeds.
#pragma once

#include "pkcs11.h"

struct MutexObject;
using MutexHandle = MutexObject*;

// Stores the application's four mutex functions (all four or none: when any
// is null nothing is stored and false is returned).
bool MutexSetApplicationFunctions(CK_CREATEMUTEX create, CK_DESTROYMUTEX destroy,
                                  CK_LOCKMUTEX lock, CK_UNLOCKMUTEX unlock);
// Forgets the stored functions (the library's last C_Finalize), so a later
// initialisation without them never calls into an unloaded application.
void MutexClearApplicationFunctions();
bool MutexHasApplicationFunctions();

// All four accept a null address and do nothing then.
// Creates the lock; when that fails the word stays null (a lock that does nothing).
void MutexCreate(MutexHandle* handle);
// Destroys the lock and sets the word to null; the application's result, else 0.
CK_RV MutexDestroy(MutexHandle* handle);
// Re-entrant for the holding thread, also over an application's mutex that is
// not: nested locks are counted and only the outermost reaches the application.
CK_RV MutexLock(MutexHandle* handle);
CK_RV MutexUnlock(MutexHandle* handle);

// Holds a MutexHandle's lock for a scope.
class MutexGuard {
public:
    explicit MutexGuard(MutexHandle* handle) : m_handle(handle), m_rv(MutexLock(handle)) {}
    ~MutexGuard()
    {
        if (m_rv == CKR_OK)
            MutexUnlock(m_handle);
    }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;
    CK_RV Result() const { return m_rv; }

private:
    MutexHandle* m_handle;
    CK_RV m_rv;
};

// Unnamed manual-reset events, created not signalled.
struct EventObject;
using EventHandle = EventObject*;

// Creates the event, stores it in the word and returns it (null on failure).
EventHandle EventCreate(EventHandle* event);
// Waits with no time-out; 0 when signalled, -1 for a missing event.
int EventWait(EventHandle* event);
// Sets the event when `set` is true, resets it otherwise.
void EventSignal(EventHandle* event, bool set);
// Frees the event and sets the word to null; true when there was one.
bool EventClose(EventHandle* event);
