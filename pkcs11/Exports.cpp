// The exports other than C_Initialize, C_Finalize, C_GetInfo and
// C_GetFunctionList: each runs the entry frame (Entry.h), looks its session
// up where it has one, calls the library object, slot, token or session, maps
// codes and passes only the codes of its own list.
#include <cstdint>
#include <limits>
#include <type_traits>

#include "common/AttributeList.h"
#include "common/ByteBuffer.h"
#include "common/Trace.h"
#include "pkcs11/CryptoBox.h"
#include "pkcs11/Engine.h"
#include "pkcs11/Entry.h"
#include "pkcs11/Harnic.h"
#include "pkcs11/Session.h"
#include "pkcs11/Slot.h"
#include "pkcs11/TemplateBoundary.h"
#include "pkcs11/Token.h"

namespace {

using namespace codes;

// Swaps one code for another and passes any other value through, CKR_OK included. Calls are
// chained at several places below; in those chains no replacement code is the source of a later
// step, so a code is changed at most once. Keep that true when a mapping is added.
CK_RV Map(CK_RV rv, CK_RV from, CK_RV to) { return rv == from ? to : rv; }

// The "E" mapping: a token that has gone closes the session.
CK_RV MapTokenGone(CK_RV rv) { return Map(rv, CKR_TOKEN_NOT_PRESENT, CKR_SESSION_CLOSED); }

// The "D" mapping of the decrypting exports.
CK_RV MapDecrypt(CK_RV rv)
{
    // A session reports bad ciphertext with the plain data codes, while the decrypting exports
    // answer with the encrypted-data variants. For example, CKR_DATA_LEN_RANGE from a ciphertext
    // of a wrong length leaves here as CKR_ENCRYPTED_DATA_LEN_RANGE; CKR_BUFFER_TOO_SMALL passes
    // unchanged.
    rv = Map(rv, CKR_DATA_INVALID, CKR_ENCRYPTED_DATA_INVALID);
    return Map(rv, CKR_DATA_LEN_RANGE, CKR_ENCRYPTED_DATA_LEN_RANGE);
}

// Copies a byte string handed in; false for a NULL pointer with a length or a
// length beyond what a buffer holds.
bool CopyIn(CByteBuffer& buffer, const void* bytes, CK_ULONG length)
{
    // An empty string is accepted whatever the pointer is, and the buffer stays as the caller made
    // it, which in this file is a buffer of length 0. So a NULL pointer with length 0 means "no
    // bytes", not an error.
    if (length == 0)
        return true;
    // The limit has to be tested before the cast below. Where CK_ULONG has 64 bits, a length of
    // 4294967297 would otherwise be cut to 1 and the call would work on a single byte.
    if (bytes == nullptr || length > std::numeric_limits<std::uint32_t>::max())
        return false;
    // A failing Assign gives the same false as a refused pointer or length, so the callers answer
    // all of these cases with one code.
    return buffer.Assign(bytes, static_cast<std::uint32_t>(length)) == CKR_OK;
}

// The session frame: looks the session up ("<lookupName>() Session handle
// invalid") and runs the body with it.
template <class Body>
CK_RV SessionExport(const char* name, const char* lookupName, CK_SESSION_HANDLE hSession, const CodeSet& list,
                    Body&& body)
{
    // The body runs inside RunExport's frame, so its code still passes the deferred slot changes,
    // the lock-failure check and the filter for `list`. A handle that is not found therefore never
    // reaches `body`, and a body can rely on a live session.
    return RunExport(name, list, [&](CCryptoBox& box) -> CK_RV {
        // PeekLockFailure reads the thread's failure without clearing it. RunExport takes it
        // afterwards and builds the final answer from it, so the CKR_GENERAL_ERROR returned here
        // is replaced, for example by CKR_HOST_MEMORY when the application's mutex function
        // reported that.
        SessionRef session = box.GetSession(hSession);
        // Without the library's lock the session is not looked at.
        if (PeekLockFailure() != CKR_OK)
            return CKR_GENERAL_ERROR;
        if (!session) {
            TraceLog("%s() Session handle invalid\n", lookupName);
            return CKR_SESSION_HANDLE_INVALID;
        }
        // The reference goes with the frame also when the body throws.
        struct Release {
            // Both members are references to the frame's own objects. The destructor runs after
            // the return value of `body` has been computed and also during unwinding, before
            // CatchExceptions turns the exception into a code.
            CCryptoBox& box;
            SessionRef& session;
            ~Release() { box.ReleaseSession(session); }
        } release{box, session};
        return body(box, *session);
    });
}

// The usual form, where a bad handle is traced under the export's own name. The form with
// `lookupName` serves exports whose lookup failure is traced under another name, such as
// C_DigestKey, which logs it as C_DigestUpdate.
template <class Body>
CK_RV SessionExport(const char* name, CK_SESSION_HANDLE hSession, const CodeSet& list, Body&& body)
{
    return SessionExport(name, name, hSession, list, std::forward<Body>(body));
}

// A bad pointer handed to a data export ends the running operation of the
// export's kind like any other failure, so the next Init does not meet
// CKR_OPERATION_ACTIVE; an operation of another kind keeps running.
CK_RV BadArguments(CSession& session, CK_ULONG operation)
{
    // Compares kinds before clearing. With a digest running, a C_Encrypt call with a NULL length
    // pointer answers CKR_ARGUMENTS_BAD and the digest goes on; with an encryption running, the
    // same call ends that encryption.
    if (session.ActiveOperation() == operation)
        session.ClearActiveMechanism();
    return CKR_ARGUMENTS_BAD;
}

// The output protocol of the data exports: a NULL output asks for the length;
// CKR_BUFFER_TOO_SMALL keeps the operation; CKR_OK ends it when `endsOnOk`;
// every other failure but CKR_OPERATION_NOT_INITIALIZED ends it.
// The caller's capacity as the calls take it: none without an output, at most
// what a 32-bit length holds.
void PrepareOutputLength(CK_BYTE_PTR out, CK_ULONG_PTR outLength)
{
    // Setting the capacity to 0 makes a length query an ordinary call with no room: whatever the
    // caller's variable held before is ignored, and a call that needs bytes answers
    // CKR_BUFFER_TOO_SMALL with the needed length. Running this twice on the same variable changes
    // nothing more, which the direct and then buffered attempt relies on.
    if (out == nullptr)
        *outLength = 0;
    // A capacity above the 32-bit range is lowered, not refused, because it only says how much
    // room there is. A capacity of 5000000000 becomes 4294967295, so the later casts to 32 bits
    // lose nothing.
    if (*outLength > std::numeric_limits<std::uint32_t>::max())
        *outLength = std::numeric_limits<std::uint32_t>::max();
}

// The protocol's answer once the call ran: `length` is what it produced (or
// needs); `deliver` hands a produced output to the caller's buffer.
template <class Deliver>
CK_RV OutputAnswer(const char* name, const char* verb, CSession& session, CK_RV rv, CK_BYTE_PTR out,
                   CK_ULONG_PTR outLength, bool endsOnOk, CK_ULONG length, Deliver deliver)
{
    // This test comes before the code is translated, so a plain length query that the call
    // answered with CKR_BUFFER_TOO_SMALL is traced as failed although the caller receives CKR_OK.
    if (rv != CKR_OK)
        TraceLog("%s() %s failed\n", name, verb);
    // Decides two things from the call's code: whether the session's operation survives, and what
    // the caller finds in *outLength. Both output paths end here, so a change applies to the
    // direct and the buffered calls alike.
    switch (rv) {
    case CKR_OK:
        // The operation ends before the output is delivered, so a failing `deliver` does not leave
        // it running. The update exports pass endsOnOk as false and keep their operation for the
        // next part.
        if (endsOnOk)
            session.ClearActiveMechanism();
        if (out != nullptr)
            return deliver();
        *outLength = length;
        return CKR_OK;
    // The needed length is stored in both cases, and the operation is left alone so that the
    // caller can repeat the call with enough room. Example: a call that needs 24 bytes with a
    // capacity of 16 stores 24 and answers CKR_BUFFER_TOO_SMALL; with a NULL output it stores 24
    // and answers CKR_OK.
    case CKR_BUFFER_TOO_SMALL:
        *outLength = length;
        return out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    // There is no operation of the asked kind here. Clearing the mechanism would end an operation
    // of another kind that the session may be running.
    case CKR_OPERATION_NOT_INITIALIZED:
        return rv;
    default:
        // After any other failure the operation cannot be continued, and without this the next
        // Init on the session would meet CKR_OPERATION_ACTIVE.
        session.ClearActiveMechanism();
        return rv;
    }
}

// The buffered form: `call` writes into a buffer owned by this function, sized to the caller's
// capacity, and sets its length to what it produced or needs. The caller's memory is written by
// CopyOut, after the call has succeeded.
template <class Call>
CK_RV OutputCall(const char* name, const char* verb, CSession& session, CK_ULONG operation, CK_BYTE_PTR out,
                 CK_ULONG_PTR outLength, bool endsOnOk, Call call)
{
    if (outLength == nullptr)
        return BadArguments(session, operation);
    // Must come before the buffer is sized, since it may change *outLength; the cast to 32 bits
    // below depends on its upper limit.
    PrepareOutputLength(out, outLength);
    CByteBuffer output(0);
    if (output.SetLength(static_cast<std::uint32_t>(*outLength)) != CKR_OK)
        return CKR_HOST_MEMORY;
    // On entry the buffer's length is the capacity; on return OutputAnswer reads it as the
    // produced or needed length. `call` therefore has to set it also when it answers
    // CKR_BUFFER_TOO_SMALL.
    const CK_RV rv = call(output);
    return OutputAnswer(name, verb, session, rv, out, outLength, endsOnOk, output.Length(),
                        [&] { return output.CopyOut(out, outLength); });
}

// OutputCall straight into the caller's buffer: `call(target, &length)`
// writes at most *outLength bytes at `target` (nothing without an output).
// CKR_FUNCTION_NOT_SUPPORTED from the call, which then changed nothing, is
// handed back for the buffered OutputCall.
template <class Call>
CK_RV DirectOutputCall(const char* name, const char* verb, CSession& session, CK_ULONG operation, CK_BYTE_PTR out,
                       CK_ULONG_PTR outLength, bool endsOnOk, Call call)
{
    // The pointer is checked before `call` runs, so no engine state has advanced when the call is
    // refused. InOutExport counts on this check as well: it sends a NULL length pointer here
    // without testing it further.
    if (outLength == nullptr)
        return BadArguments(session, operation);
    PrepareOutputLength(out, outLength);
    // Without an output the call still gets a valid, non-null address, together with a capacity of
    // 0, so it must not write there.
    unsigned char none = 0;
    // A local copy, so that *outLength keeps the caller's capacity while the call runs. It is
    // overwritten later, and stays intact for the buffered attempt when the direct one is not
    // supported.
    CK_ULONG length = *outLength;
    const CK_RV rv = call(out != nullptr ? out : &none, &length);
    // Returned before OutputAnswer, whose default branch would end the operation. The operation
    // has to survive here because InOutExport runs the same step again through buffers.
    if (rv == CKR_FUNCTION_NOT_SUPPORTED)
        return rv;
    // The bytes are already in the caller's buffer, so delivering means no more than storing the
    // length.
    return OutputAnswer(name, verb, session, rv, out, outLength, endsOnOk, length, [&] {
        *outLength = length;
        return CKR_OK;
    });
}

// Whether two of the caller's areas share a byte.
bool Overlap(const void* a, CK_ULONG aLength, const void* b, CK_ULONG bLength)
{
    // An empty or NULL area shares no byte with anything, so a length query with a NULL output
    // counts as no overlap and may take the direct path.
    if (a == nullptr || b == nullptr || aLength == 0 || bLength == 0)
        return false;
    // The addresses are compared as integers, because ordering pointers into different arrays has
    // no defined result in C++. Taking the distance from the lower start avoids computing an end
    // address, which could wrap around.
    const auto x = reinterpret_cast<std::uintptr_t>(a), y = reinterpret_cast<std::uintptr_t>(b);
    // The areas overlap when the lower one reaches the start of the higher one. Input at 100 with
    // 16 bytes and output at 108: the distance 8 is below 16, so they overlap; output at 116 gives
    // 16, which is not, so they merely touch. Equal starts give distance 0 and count as
    // overlapping, so in-place calls get buffers.
    return x < y ? y - x < aLength : x - y < bLength;
}

// The seven operation starts.
CK_RV StartOperation(const char* name, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey,
                     CK_ULONG operation, const CodeSet& list)
{
    // Two steps: SetActiveMechanism claims the session for the mechanism, then OperationInit sets
    // the operation up with the key. Each failure is undone only as far as this call had come.
    return SessionExport(name, hSession, list, [&](CCryptoBox&, CSession& session) -> CK_RV {
        if (pMechanism == nullptr)
            return CKR_ARGUMENTS_BAD;
        // When this step fails nothing is cleared: the session may refuse because an operation is
        // already running, and that operation must not be ended by a second Init.
        CK_RV rv = session.SetActiveMechanism(pMechanism->mechanism);
        if (rv != CKR_OK) {
            TraceLog("%s() Set active mechanism failed\n", name);
        } else {
            // From here on the mechanism was set by this call, so a failure has to clear it again;
            // otherwise the session would look busy although no operation was set up.
            rv = session.OperationInit(operation, pMechanism, hKey);
            if (rv != CKR_OK) {
                session.ClearActiveMechanism();
                TraceLog("%s() Init operation failed\n", name);
            }
        }
        // The session reports an unknown handle as an object handle, but to the caller of these
        // exports it is the key argument. C_DigestInit takes no key and passes 0, so its codes are
        // left as they are.
        if (operation != kOperationDigest)
            rv = Map(rv, CKR_OBJECT_HANDLE_INVALID, CKR_KEY_HANDLE_INVALID);
        return MapTokenGone(rv);
    });
}

// A slot and its present token for the slot and token exports.
struct SlotToken {
    // The reference is stored beside the raw token pointer so that it lives as long as the caller
    // uses the pointer. Copying out `token` and dropping the struct would give up that hold on the
    // slot.
    SlotRef slot;
    CToken* token = nullptr;
};

// Fills `found` and separates an unknown slot from a slot without a token. The first case is
// traced here; the second is left to the callers, which trace it with their own wording.
CK_RV FindSlotToken(CCryptoBox& box, CK_SLOT_ID slotID, const char* name, SlotToken& found)
{
    found.slot = box.GetSlot(slotID);
    if (!found.slot) {
        TraceLog("%s() GetSlot failed\n", name);
        return CKR_SLOT_ID_INVALID;
    }
    // GetToken's null result is what marks an empty slot. `found.slot` is filled even then, but
    // `found.token` may be used only after CKR_OK.
    found.token = found.slot->GetToken();
    if (found.token == nullptr)
        return CKR_TOKEN_NOT_PRESENT;
    return CKR_OK;
}

// The constant answers that end a running sign or verify operation first, so
// that a client falling back from the multi-part functions can start again.
CK_RV EndOperationUnsupported(const char* name, CK_SESSION_HANDLE hSession, CK_ULONG operation)
{
    // Does by hand the small part of the export frame it needs. An uninitialised library or an
    // unknown session handle does not change the answer: nothing is ended and the caller still
    // gets CKR_FUNCTION_NOT_SUPPORTED.
    TraceLog("%s ...\n", name);
    ApiEnter();
    // The result is dropped on purpose, since the answer is fixed; the wrapper is there so that an
    // exception from the lookup neither leaves the C interface nor skips ApiLeave below.
    CatchExceptions(name, [&] {
        if (std::shared_ptr<CCryptoBox> box = LibraryObject()) {
            if (SessionRef session = box->GetSession(hSession)) {
                // The kind is compared first, so a C_SignUpdate call during a running decryption
                // leaves the decryption untouched.
                if (session->ActiveOperation() == operation)
                    session->ClearActiveMechanism();
            }
        }
        return CK_RV{CKR_OK};
    });
    ApiLeave();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Takes no lock and does not look at the library object, so these exports give the same answer
// before C_Initialize and for any session handle.
CK_RV TraceConstant(const char* name, CK_RV rv)
{
    TraceLog("%s ...\n", name);
    return rv;
}

// A key-making export's template in the list's form.
CK_RV BuildTemplate(CAttributeList& list, CInputTemplate& converted, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    // Convert turns the caller's attributes into the library's form and SetTemplate then loads
    // them into the list. Both objects belong to the caller, so the converted data is still there
    // after the return, while the list is being used.
    CK_RV rv = converted.Convert(pTemplate, ulCount, true);
    if (rv == CKR_OK)
        rv = list.SetTemplate(converted.Data(), converted.Count());
    return rv;
}

} // namespace

// ---- slots and tokens -------------------------------------------------------------------

extern "C" CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    return RunExport("C_GetSlotList", kGetSlotList, [&](CCryptoBox& box) -> CK_RV {
        if (pulCount == nullptr)
            return CKR_ARGUMENTS_BAD;
        const CK_RV rv = box.GetSlotList(tokenPresent, pSlotList, pulCount);
        if (rv != CKR_OK)
            TraceLog("C_GetSlotList() Get slot list failed\n");
        return rv;
    });
}

// Works on a slot with or without a token, so it uses GetSlot directly and not FindSlotToken. The
// local reference is held until GetInfo has filled the caller's structure.
extern "C" CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    return RunExport("C_GetSlotInfo", kGetSlotInfo, [&](CCryptoBox& box) -> CK_RV {
        if (pInfo == nullptr)
            return CKR_ARGUMENTS_BAD;
        SlotRef slot = box.GetSlot(slotID);
        if (!slot) {
            TraceLog("C_GetSlotInfo() GetSlot failed\n");
            return CKR_SLOT_ID_INVALID;
        }
        const CK_RV rv = slot->GetInfo(pInfo);
        if (rv != CKR_OK)
            TraceLog("C_GetSlotInfo() Get info failed\n");
        return rv;
    });
}

extern "C" CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    return RunExport("C_GetTokenInfo", kGetTokenInfo, [&](CCryptoBox& box) -> CK_RV {
        if (pInfo == nullptr)
            return CKR_ARGUMENTS_BAD;
        SlotToken found;
        CK_RV rv = FindSlotToken(box, slotID, "C_GetTokenInfo", found);
        // FindSlotToken has traced an unknown slot already, so only the missing token is traced
        // here; the other token exports follow the same pattern.
        if (rv == CKR_TOKEN_NOT_PRESENT)
            TraceLog("C_GetTokenInfo() Token not present\n");
        if (rv != CKR_OK)
            return rv;
        rv = found.token->GetInfo(pInfo);
        if (rv != CKR_OK)
            TraceLog("C_GetTokenInfo() Get info failed\n");
        return rv;
    });
}

extern "C" CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount)
{
    return RunExport("C_GetMechanismList", kGetMechanismList, [&](CCryptoBox& box) -> CK_RV {
        if (pulCount == nullptr)
            return CKR_ARGUMENTS_BAD;
        SlotToken found;
        CK_RV rv = FindSlotToken(box, slotID, "C_GetMechanismList", found);
        if (rv == CKR_TOKEN_NOT_PRESENT)
            TraceLog("C_GetMechanismList() GetToken failed\n");
        if (rv != CKR_OK)
            return rv;
        // `pulCount` was checked above, but a NULL `pMechanismList` is passed on: telling a count
        // query from a real one is left to the token.
        rv = found.token->MechanismList(pMechanismList, pulCount);
        if (rv != CKR_OK)
            TraceLog("C_GetMechanismList() GetMechanismList failed\n");
        return rv;
    });
}

extern "C" CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    return RunExport("C_GetMechanismInfo", kGetMechanismInfo, [&](CCryptoBox& box) -> CK_RV {
        if (pInfo == nullptr)
            return CKR_ARGUMENTS_BAD;
        SlotToken found;
        CK_RV rv = FindSlotToken(box, slotID, "C_GetMechanismInfo", found);
        if (rv == CKR_TOKEN_NOT_PRESENT)
            TraceLog("C_GetMechanismInfo() GetToken failed\n");
        if (rv != CKR_OK)
            return rv;
        rv = found.token->MechanismInfo(pInfo, type);
        if (rv != CKR_OK)
            TraceLog("C_GetMechanismInfo() GetMechanismInfo failed\n");
        return rv;
    });
}

extern "C" CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel)
{
    return RunExport("C_InitToken", kInitToken, [&](CCryptoBox& box) -> CK_RV {
        // A NULL PIN is accepted only with length 0; the label has no length argument and so must
        // be given. Both are checked before the slot is looked up, so bad pointers are answered
        // ahead of a bad slot ID.
        if ((pPin == nullptr && ulPinLen != 0) || pLabel == nullptr)
            return CKR_ARGUMENTS_BAD;
        SlotToken found;
        CK_RV rv = FindSlotToken(box, slotID, "C_InitToken", found);
        if (rv == CKR_TOKEN_NOT_PRESENT)
            TraceLog("C_InitToken() GetToken failed\n");
        if (rv != CKR_OK)
            return rv;
        rv = found.token->InitToken(pPin, ulPinLen, pLabel);
        if (rv != CKR_OK)
            TraceLog("C_InitToken() InitToken failed\n");
        return rv;
    });
}

extern "C" CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR)
{
    // The third parameter is unnamed and ignored. RunExport holds its own reference to the library
    // object through the whole wait, so the object stays valid even when C_Finalize shuts it down
    // meanwhile.
    return RunExport("C_WaitForSlotEvent", kWaitForSlotEvent, [&](CCryptoBox& box) -> CK_RV {
        if (pSlot == nullptr)
            return CKR_ARGUMENTS_BAD;
        // A blocked wait neither holds the API lock nor counts as a thread
        // inside the library.
        ApiLeave();
        // Makes up for the ApiLeave above when GetNewEvent returns or throws, so that RunExport's
        // own ApiLeave finds the thread counted in. For one thread the count runs 1, 0 while
        // waiting, 1, then 0. Without it the count would reach -1 and C_Finalize would misjudge
        // how many threads are inside.
        struct Reenter {
            ~Reenter() { ApiEnter(); }
        } reenter;
        // Because the waiting thread is not counted, C_Finalize does not spend its pauses on it
        // but goes on to Shutdown, which wakes it. ApiEnter runs after the result has been
        // computed.
        return box.GetNewEvent(pSlot, (flags & CKF_DONT_BLOCK) != 0);
    });
}

// ---- sessions -----------------------------------------------------------------------------

extern "C" CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                               CK_SESSION_HANDLE_PTR phSession)
{
    return RunExport("C_OpenSession", kOpenSession, [&](CCryptoBox& box) -> CK_RV {
        if (phSession == nullptr)
            return CKR_ARGUMENTS_BAD;
        const CK_RV rv = box.CreateSession(phSession, slotID, flags, pApplication, Notify);
        if (rv != CKR_OK)
            TraceLog("C_OpenSession() Create session failed\n");
        return rv;
    });
}

extern "C" CK_RV C_CloseSession(CK_SESSION_HANDLE hSession)
{
    // Uses RunExport and passes the bare handle on, so this frame holds no session reference of
    // its own while the library object closes the session. A bad handle is judged by CloseSession.
    return RunExport("C_CloseSession", kCloseSession, [&](CCryptoBox& box) -> CK_RV {
        const CK_RV rv = box.CloseSession(hSession);
        if (rv != CKR_OK)
            TraceLog("C_CloseSession() Close session failed\n");
        return rv;
    });
}

extern "C" CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
{
    return RunExport("C_CloseAllSessions", kCloseAllSessions, [&](CCryptoBox& box) -> CK_RV {
        const CK_RV rv = box.CloseAllSessions(slotID);
        if (rv != CKR_OK)
            TraceLog("C_CloseAllSessions() Close all sessions failed\n");
        return rv;
    });
}

extern "C" CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    return SessionExport("C_GetSessionInfo", hSession, kGetSessionInfo, [&](CCryptoBox&, CSession& session) -> CK_RV {
        if (pInfo == nullptr)
            return CKR_ARGUMENTS_BAD;
        // Any failure of GetInfo is reported as CKR_SESSION_CLOSED; the original code is not
        // passed on.
        if (session.GetInfo(pInfo) != CKR_OK) {
            TraceLog("C_GetSessionInfo() Get info failed\n");
            return CKR_SESSION_CLOSED;
        }
        return CKR_OK;
    });
}

extern "C" CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    return SessionExport("C_Login", hSession, kLogin, [&](CCryptoBox&, CSession& session) -> CK_RV {
        // The PIN travels in a buffer local to the body, so it is gone by the time the frame
        // returns. An empty PIN gives an empty buffer and is judged by the session, not here.
        CByteBuffer pin(0);
        if (!CopyIn(pin, pPin, ulPinLen)) {
            TraceLog("C_Login() Init PIN buffer failed\n");
            return CKR_ARGUMENTS_BAD;
        }
        CK_RV rv = session.Login(userType, pin);
        if (rv != CKR_OK)
            TraceLog("C_Login() Login failed\n");
        // A PIN with forbidden characters or of an impossible length is simply a wrong PIN at
        // login, so both codes become CKR_PIN_INCORRECT. C_InitPIN and C_SetPIN, where the caller
        // chooses a new PIN, do not map them.
        rv = Map(rv, CKR_PIN_INVALID, CKR_PIN_INCORRECT);
        return Map(rv, CKR_PIN_LEN_RANGE, CKR_PIN_INCORRECT);
    });
}

extern "C" CK_RV C_Logout(CK_SESSION_HANDLE hSession)
{
    return SessionExport("C_Logout", hSession, kLogout, [&](CCryptoBox&, CSession& session) {
        const CK_RV rv = session.Logout();
        if (rv != CKR_OK)
            TraceLog("C_Logout() Logout failed\n");
        return rv;
    });
}

extern "C" CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    return SessionExport("C_InitPIN", hSession, kInitPIN, [&](CCryptoBox&, CSession& session) -> CK_RV {
        CByteBuffer pin(0);
        if (!CopyIn(pin, pPin, ulPinLen)) {
            TraceLog("C_InitPIN() Init PIN buffer failed\n");
            return CKR_ARGUMENTS_BAD;
        }
        // Whether the session may set the PIN at all is decided by the session, and its code goes
        // back unmapped apart from RunExport's filter.
        const CK_RV rv = session.InitPIN(pin);
        if (rv != CKR_OK)
            TraceLog("C_InitPIN() Init PIN failed\n");
        return rv;
    });
}

extern "C" CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                          CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen)
{
    return SessionExport("C_SetPIN", hSession, kSetPIN, [&](CCryptoBox&, CSession& session) -> CK_RV {
        // Both PINs are copied before the session is asked, so a bad pointer for the new PIN is
        // refused before the old one has been used in any attempt.
        CByteBuffer oldPin(0), newPin(0);
        if (!CopyIn(oldPin, pOldPin, ulOldLen)) {
            TraceLog("C_SetPIN() Init old PIN buffer failed\n");
            return CKR_ARGUMENTS_BAD;
        }
        if (!CopyIn(newPin, pNewPin, ulNewLen)) {
            TraceLog("C_SetPIN() Init new PIN buffer failed\n");
            return CKR_ARGUMENTS_BAD;
        }
        const CK_RV rv = session.SetPIN(oldPin, newPin);
        if (rv != CKR_OK)
            TraceLog("C_SetPIN() Set PIN failed\n");
        return rv;
    });
}

extern "C" CK_RV C_UnblockPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pPuk,
                              CK_ULONG ulPukLen)
{
    return SessionExport("C_UnblockPIN", hSession, kUnblockPIN, [&](CCryptoBox&, CSession& session) -> CK_RV {
        CByteBuffer pin(0), puk(0);
        if (!CopyIn(pin, pPin, ulPinLen)) {
            TraceLog("C_UnblockPIN() Init PIN buffer failed\n");
            return CKR_ARGUMENTS_BAD;
        }
        if (!CopyIn(puk, pPuk, ulPukLen)) {
            TraceLog("C_UnblockPIN() Init PUK buffer failed\n");
            return CKR_ARGUMENTS_BAD;
        }
        // The unblocking goes to the token and not through the session's own PIN functions, so
        // slot and token are looked up step by step. A session without a slot is an internal
        // error, while a slot without a token means that the token has been removed.
        CSlot* slot = session.GetSlot();
        if (slot == nullptr) {
            TraceLog("C_UnblockPIN() Get slot failed\n");
            return CKR_GENERAL_ERROR;
        }
        CToken* token = slot->GetToken();
        if (token == nullptr) {
            TraceLog("C_UnblockPIN() Token not present\n");
            return CKR_TOKEN_NOT_PRESENT;
        }
        const CK_RV rv = token->UnblockPIN(pin, puk);
        if (rv != CKR_OK)
            TraceLog("C_UnblockPIN() Unblock PIN failed\n");
        return rv;
    });
}

extern "C" CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                     CK_ULONG_PTR pulOperationStateLen)
{
    return SessionExport("C_GetOperationState", hSession, kGetOperationState,
                         [&](CCryptoBox&, CSession& session) -> CK_RV {
                             if (pulOperationStateLen == nullptr)
                                 return CKR_ARGUMENTS_BAD;
                             // As in the data exports, a NULL output becomes a capacity of 0.
                             // These lines are separate from OutputCall because saving the state
                             // must not end the running operation, neither on success nor on
                             // failure.
                             if (pOperationState == nullptr)
                                 *pulOperationStateLen = 0;
                             CByteBuffer output(0);
                             // The capacity is limited before the cast, so a huge value becomes
                             // the largest 32-bit length and not its low 32 bits.
                             const auto capacity = static_cast<std::uint32_t>(
                                 std::min<CK_ULONG>(*pulOperationStateLen, std::numeric_limits<std::uint32_t>::max()));
                             if (output.SetLength(capacity) != CKR_OK)
                                 return CKR_HOST_MEMORY;
                             const CK_RV rv = session.GetOperationState(output);
                             if (rv != CKR_OK)
                                 TraceLog("C_GetOperationState() GetOperationState failed\n");
                             if (rv == CKR_OK)
                                 return output.CopyOut(pOperationState, pulOperationStateLen);
                             // The length is stored for the caller in both cases; a query without
                             // an output then counts as a success, a buffer that is too short does
                             // not.
                             if (rv == CKR_BUFFER_TOO_SMALL) {
                                 *pulOperationStateLen = output.Length();
                                 return pOperationState == nullptr ? CKR_OK : rv;
                             }
                             return rv;
                         });
}

extern "C" CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                     CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                                     CK_OBJECT_HANDLE hAuthenticationKey)
{
    return SessionExport("C_SetOperationState", hSession, kSetOperationState,
                         [&](CCryptoBox&, CSession& session) -> CK_RV {
                             CByteBuffer state(0);
                             // The state is copied before the session sees it, and a NULL pointer
                             // is accepted only with length 0. The two key handles are passed on
                             // unchecked, for the session to resolve.
                             if (!CopyIn(state, pOperationState, ulOperationStateLen))
                                 return CKR_ARGUMENTS_BAD;
                             const CK_RV rv = session.SetOperationState(state, hEncryptionKey, hAuthenticationKey);
                             if (rv != CKR_OK)
                                 TraceLog("C_SetOperationState() SetOperationState failed\n");
                             return rv;
                         });
}

// ---- objects ------------------------------------------------------------------------------

extern "C" CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                CK_OBJECT_HANDLE_PTR phObject)
{
    return SessionExport("C_CreateObject", hSession, kCreateObject, [&](CCryptoBox&, CSession& session) -> CK_RV {
        // A NULL template is accepted only with a count of 0. Here a count without a template is
        // CKR_ARGUMENTS_BAD, whereas the key-making exports and C_FindObjectsInit answer
        // CKR_TEMPLATE_INCONSISTENT.
        if ((pTemplate == nullptr && ulCount != 0) || phObject == nullptr)
            return CKR_ARGUMENTS_BAD;
        // The converted copy lives until the end of the body, which keeps the data behind Data()
        // valid while the session creates the object. Create is skipped when the conversion fails,
        // and the conversion's code is returned.
        CInputTemplate converted;
        CK_RV rv = converted.Convert(pTemplate, ulCount, true);
        if (rv == CKR_OK)
            rv = session.Create(phObject, converted.Data(), converted.Count());
        if (rv != CKR_OK)
            TraceLog("C_CreateObject() Create failed\n");
        return rv;
    });
}

extern "C" CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                              CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject)
{
    return SessionExport("C_CopyObject", hSession, kCopyObject, [&](CCryptoBox&, CSession& session) -> CK_RV {
        if ((pTemplate == nullptr && ulCount != 0) || phNewObject == nullptr)
            return CKR_ARGUMENTS_BAD;
        // Holds the attributes that the copy is to get in place of the source's. It follows the
        // pattern of C_CreateObject: convert first, and call the session only when that worked.
        CInputTemplate converted;
        CK_RV rv = converted.Convert(pTemplate, ulCount, true);
        if (rv == CKR_OK)
            rv = session.Copy(hObject, converted.Data(), converted.Count(), phNewObject);
        if (rv != CKR_OK)
            TraceLog("C_CopyObject() Can't copy object\n");
        return rv;
    });
}

extern "C" CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    return SessionExport("C_DestroyObject", hSession, kDestroyObject, [&](CCryptoBox&, CSession& session) {
        const CK_RV rv = session.Remove(hObject);
        if (rv != CKR_OK)
            TraceLog("C_DestroyObject() Can't destroy object\n");
        return rv;
    });
}

extern "C" CK_RV C_GetObjectSize(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR)
{
    return TraceConstant("C_GetObjectSize", CKR_FUNCTION_NOT_SUPPORTED);
}

extern "C" CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                     CK_ULONG ulCount)
{
    return SessionExport("C_GetAttributeValue", hSession, kGetAttributeValue,
                         [&](CCryptoBox&, CSession& session) -> CK_RV {
                             if (pTemplate == nullptr && ulCount != 0)
                                 return CKR_ARGUMENTS_BAD;
                             // The known types are filled; an unknown type gets the length
                             // CK_UNAVAILABLE_INFORMATION and the call CKR_ATTRIBUTE_TYPE_INVALID.
                             COutputTemplate work;
                             work.Prepare(pTemplate, ulCount);
                             // The session works on the prepared copy, not on the caller's
                             // template. The caller's entries are brought up to date by Finish
                             // below.
                             CK_RV rv = session.GetAttributeValue(hObject, work.Data(), work.Count(), false);
                             // With these four codes the call may have filled part of the
                             // template, so the results are written back even though three of them
                             // are failures. After any other code, such as a bad object handle,
                             // Finish is not called.
                             if (rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID ||
                                 rv == CKR_BUFFER_TOO_SMALL) {
                                 work.Finish();
                                 // An unknown type changes the answer only when everything else
                                 // went well; CKR_ATTRIBUTE_SENSITIVE and CKR_BUFFER_TOO_SMALL win
                                 // over it. For a template with one readable and one unknown type,
                                 // the first is filled and the call answers
                                 // CKR_ATTRIBUTE_TYPE_INVALID.
                                 if (rv == CKR_OK && work.HasUnknownTypes())
                                     rv = CKR_ATTRIBUTE_TYPE_INVALID;
                             }
                             if (rv != CKR_OK)
                                 TraceLog("C_GetAttributeValue() Session get attribute value failed\n");
                             return rv;
                         });
}

extern "C" CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                     CK_ULONG ulCount)
{
    return SessionExport("C_SetAttributeValue", hSession, kSetAttributeValue,
                         [&](CCryptoBox&, CSession& session) -> CK_RV {
                             if (pTemplate == nullptr && ulCount != 0)
                                 return CKR_ARGUMENTS_BAD;
                             CInputTemplate converted;
                             // Converts the whole template before the object is touched, so an
                             // attribute that cannot be converted leaves the object as it was.
                             CK_RV rv = converted.Convert(pTemplate, ulCount, true);
                             if (rv == CKR_OK)
                                 rv = session.SetAttributeValue(hObject, converted.Data(), converted.Count());
                             if (rv != CKR_OK)
                                 TraceLog("C_SetAttributeValue() Change failed\n");
                             return rv;
                         });
}

extern "C" CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    return SessionExport("C_FindObjectsInit", hSession, kFindObjectsInit, [&](CCryptoBox&, CSession& session) -> CK_RV {
        // A NULL template with count 0 passes and starts a search without conditions.
        if (ulCount > 0 && pTemplate == nullptr) {
            TraceLog("C_FindObjectsInit() Template inconsistent\n");
            return CKR_TEMPLATE_INCONSISTENT;
        }
        CInputTemplate converted;
        // The last argument is false here, while the exports that create or change objects pass
        // true; keep the difference when copying this code.
        CK_RV rv = converted.Convert(pTemplate, ulCount, false);
        if (rv == CKR_OK)
            rv = session.FindInit(converted.Data(), converted.Count());
        if (rv != CKR_OK)
            TraceLog("C_FindObjectsInit() Find init failed\n");
        return MapTokenGone(rv);
    });
}

extern "C" CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                               CK_ULONG_PTR pulObjectCount)
{
    return SessionExport("C_FindObjects", hSession, kFindObjects, [&](CCryptoBox&, CSession& session) -> CK_RV {
        // A NULL handle array is accepted when no handles are asked for. The count pointer is
        // needed in any case, since the number found is reported through it.
        if (pulObjectCount == nullptr || (phObject == nullptr && ulMaxObjectCount != 0))
            return CKR_ARGUMENTS_BAD;
        const CK_RV rv = session.Find(phObject, pulObjectCount, ulMaxObjectCount);
        // The count is read only after success, because after a failure Find may not have set it.
        // Finding nothing is a success with a count of 0, not an error.
        if (rv == CKR_OK)
            TraceLog("C_FindObjects() Found %d objects\n", static_cast<int>(*pulObjectCount));
        else
            TraceLog("C_FindObjects() Find objects failed\n");
        return MapTokenGone(rv);
    });
}

extern "C" CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    return SessionExport("C_FindObjectsFinal", hSession, kFindObjectsFinal, [&](CCryptoBox&, CSession& session) {
        const CK_RV rv = session.FindFinal();
        if (rv != CKR_OK)
            TraceLog("C_FindObjectsFinal() Find init failed\n");
        return MapTokenGone(rv);
    });
}

// ---- operation starts -----------------------------------------------------------------------

extern "C" CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    // The operation kind passed here is what BadArguments and EndOperationUnsupported later
    // compare with the session's active operation, so it has to match the kind given by C_Encrypt
    // and its update and final calls.
    return StartOperation("C_EncryptInit", hSession, pMechanism, hKey, kOperationEncrypt, INIT);
}
extern "C" CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return StartOperation("C_DecryptInit", hSession, pMechanism, hKey, kOperationDecrypt, INIT);
}
extern "C" CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    // Passes 0 as the key handle, since a digest has none, and uses a code list of its own instead
    // of INIT.
    return StartOperation("C_DigestInit", hSession, pMechanism, 0, kOperationDigest, kDigestInit);
}
extern "C" CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return StartOperation("C_SignInit", hSession, pMechanism, hKey, kOperationSign, INIT);
}
extern "C" CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return StartOperation("C_SignRecoverInit", hSession, pMechanism, hKey, kOperationSignRecover, INIT);
}
extern "C" CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return StartOperation("C_VerifyInit", hSession, pMechanism, hKey, kOperationVerify, INIT);
}
extern "C" CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return StartOperation("C_VerifyRecoverInit", hSession, pMechanism, hKey, kOperationVerifyRecover, INIT);
}

// ---- data ---------------------------------------------------------------------------------

namespace {

// The data exports with an input and an output.  With `direct`
// (CSession::EncryptDirect and the like), an engine that works on the
// caller's memory reads the input where it is and writes the output into the
// caller's buffer: no copy of the data to make and wipe, no buffer to
// allocate.  Other engines, and an output that shares bytes with the input (a
// cipher reads a block after it wrote the one before), get buffers.
template <class Direct, class Call>
CK_RV InOutExport(const char* name, const char* verb, CK_SESSION_HANDLE hSession, const CodeSet& list,
                  CK_ULONG operation, CK_BYTE_PTR in, CK_ULONG inLength, CK_BYTE_PTR out, CK_ULONG_PTR outLength,
                  bool endsOnOk, bool decrypting, Direct direct, Call call)
{
    // The session is looked up before the arguments are checked, so that a bad input pointer can
    // end the operation it belongs to. The check is needed here because the direct path reads the
    // caller's memory without going through CopyIn.
    return SessionExport(name, hSession, list, [&](CCryptoBox&, CSession& session) -> CK_RV {
        // What CopyIn refuses.
        if (inLength != 0 && (in == nullptr || inLength > std::numeric_limits<std::uint32_t>::max()))
            return BadArguments(session, operation);
        // Starts as "not supported", so that an export without a direct form and an overlapping
        // output both fall into the buffered branch without a further flag.
        CK_RV rv = CKR_FUNCTION_NOT_SUPPORTED;
        // When no direct form exists, nullptr is passed and `Direct` is a null pointer type that
        // cannot be called, so the branch must be dropped at compile time and not merely skipped
        // at run time.
        if constexpr (!std::is_null_pointer_v<Direct>) {
            // A NULL length pointer is let through because DirectOutputCall answers it before
            // using it; testing it first also keeps *outLength from being read through NULL. The
            // overlap is judged with the full capacity, before it is known how much will be
            // written.
            if (outLength == nullptr || !Overlap(in, inLength, out, *outLength))
                rv = DirectOutputCall(name, verb, session, operation, out, outLength, endsOnOk,
                                      [&](unsigned char* target, CK_ULONG* length) {
                                          return direct(session, in, inLength, target, length);
                                      });
        }
        // Reached with the operation still intact, since neither way into this branch has ended
        // it. The input is copied completely before any output is written, which is what makes
        // overlapping buffers work.
        if (rv == CKR_FUNCTION_NOT_SUPPORTED) {
            CByteBuffer input(0);
            if (!CopyIn(input, in, inLength))
                return BadArguments(session, operation);
            rv = OutputCall(name, verb, session, operation, out, outLength, endsOnOk,
                            [&](CByteBuffer& output) { return call(session, input, output); });
        }
        // The mappings come after the output protocol, which has to see the session's own codes to
        // decide whether the operation ends.
        if (decrypting)
            rv = MapDecrypt(rv);
        return MapTokenGone(rv);
    });
}

// For exports without a direct form: nullptr takes its place, so their data goes through buffers
// on every call.
template <class Call>
CK_RV InOutExport(const char* name, const char* verb, CK_SESSION_HANDLE hSession, const CodeSet& list,
                  CK_ULONG operation, CK_BYTE_PTR in, CK_ULONG inLength, CK_BYTE_PTR out, CK_ULONG_PTR outLength,
                  bool endsOnOk, bool decrypting, Call call)
{
    return InOutExport(name, verb, hSession, list, operation, in, inLength, out, outLength, endsOnOk, decrypting,
                       nullptr, call);
}

// The final steps, with an output only.
template <class Call>
CK_RV OutExport(const char* name, const char* verb, CK_SESSION_HANDLE hSession, const CodeSet& list, CK_ULONG operation,
                CK_BYTE_PTR out, CK_ULONG_PTR outLength, bool decrypting, Call call)
{
    return SessionExport(name, hSession, list, [&](CCryptoBox&, CSession& session) -> CK_RV {
        // endsOnOk is fixed to true, because success of a final step completes the operation. A
        // length query or a short buffer still keeps it, so the caller can fetch the last part
        // with a second call.
        CK_RV rv = OutputCall(name, verb, session, operation, out, outLength, true,
                              [&](CByteBuffer& output) { return call(session, output); });
        if (decrypting)
            rv = MapDecrypt(rv);
        return MapTokenGone(rv);
    });
}

// The exports without an output: CKR_OK keeps (or, with `endsAlways`, ends)
// the operation, any failure but CKR_OPERATION_NOT_INITIALIZED ends it.
template <class Call>
CK_RV NoOutputCall(const char* name, const char* verb, CSession& session, bool endsAlways, Call call)
{
    // `call` takes no arguments, so a caller can also hand in a result it already has, as
    // C_DigestUpdate does, and get the same trace and ending rules.
    const CK_RV rv = call();
    if (rv != CKR_OK)
        TraceLog("%s() %s failed\n", name, verb);
    // With endsAlways false, CKR_OK keeps the operation for the next part and a failure ends it.
    // With true, both end it. CKR_OPERATION_NOT_INITIALIZED clears nothing, so an operation of
    // another kind survives a misplaced call.
    if (rv != CKR_OPERATION_NOT_INITIALIZED && (rv != CKR_OK || endsAlways))
        session.ClearActiveMechanism();
    return MapTokenGone(rv);
}

} // namespace

extern "C" CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                           CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen)
{
    // Single-part: success ends the operation (the first bool) and the codes are not mapped as for
    // decryption (the second). The two lambdas must do the same work, since which of them runs
    // depends on the engine and on whether the buffers overlap.
    return InOutExport(
        "C_Encrypt", "Encrypt", hSession, kEncrypt, kOperationEncrypt, pData, ulDataLen, pEncryptedData,
        pulEncryptedDataLen, true, false,
        [](CSession& s, const unsigned char* in, CK_ULONG inLength, unsigned char* out, CK_ULONG* outLength) {
            // The first argument selects the single-part form; C_EncryptUpdate passes false
            // through the same function. Mixing them up would finish a multi-part encryption with
            // its first part.
            return s.EncryptDirect(true, in, inLength, out, outLength);
        },
        [](CSession& s, CByteBuffer& in, CByteBuffer& out) { return s.Encrypt(in, out); });
}

extern "C" CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                 CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    // endsOnOk is false, so the chaining state lives on between the parts until C_EncryptFinal
    // ends the operation.
    return InOutExport(
        "C_EncryptUpdate", "Encrypt", hSession, kEncryptUpdate, kOperationEncrypt, pPart, ulPartLen, pEncryptedPart,
        pulEncryptedPartLen, false, false,
        [](CSession& s, const unsigned char* in, CK_ULONG inLength, unsigned char* out, CK_ULONG* outLength) {
            return s.EncryptDirect(false, in, inLength, out, outLength);
        },
        [](CSession& s, CByteBuffer& in, CByteBuffer& out) { return s.EncryptUpdate(in, out); });
}

extern "C" CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                                CK_ULONG_PTR pulLastEncryptedPartLen)
{
    // Has an output but no input, so it is always buffered: the engine writes whatever it still
    // holds from the updates into the buffer.
    return OutExport("C_EncryptFinal", "Encrypt", hSession, kEncryptFinal, kOperationEncrypt, pLastEncryptedPart,
                     pulLastEncryptedPartLen, false, [](CSession& s, CByteBuffer& out) { return s.EncryptFinal(out); });
}

extern "C" CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                           CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    // No direct form is given, so ciphertext and plaintext go through buffers. The last bool turns
    // on the encrypted-data codes.
    return InOutExport("C_Decrypt", "Decrypt", hSession, kDecrypt, kOperationDecrypt, pEncryptedData,
                       ulEncryptedDataLen, pData, pulDataLen, true, true,
                       [](CSession& s, CByteBuffer& in, CByteBuffer& out) { return s.Decrypt(in, out); });
}

extern "C" CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                                 CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    // May succeed with fewer bytes than it was given: when decrypting CBC with padding, the engine
    // holds back the last block until the final call. *pulPartLen then tells how much was really
    // produced.
    return InOutExport("C_DecryptUpdate", "Decrypt", hSession, kDecryptUpdate, kOperationDecrypt, pEncryptedPart,
                       ulEncryptedPartLen, pPart, pulPartLen, false, true,
                       [](CSession& s, CByteBuffer& in, CByteBuffer& out) { return s.DecryptUpdate(in, out); });
}

extern "C" CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen)
{
    // The place where held-back data and its padding are resolved; a data error found here reaches
    // the caller as an encrypted-data code.
    return OutExport("C_DecryptFinal", "Decrypt", hSession, kDecryptFinal, kOperationDecrypt, pLastPart, pulLastPartLen,
                     true, [](CSession& s, CByteBuffer& out) { return s.DecryptFinal(out); });
}

extern "C" CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                          CK_ULONG_PTR pulDigestLen)
{
    // The same scheme as C_Encrypt: hash the caller's memory directly if the engine can, otherwise
    // copy it first. A length query keeps the operation, so the same data can be passed again with
    // a buffer.
    return InOutExport(
        "C_Digest", "Digest", hSession, kDigest, kOperationDigest, pData, ulDataLen, pDigest, pulDigestLen, true, false,
        [](CSession& s, const unsigned char* in, CK_ULONG inLength, unsigned char* out, CK_ULONG* outLength) {
            return s.DigestDirect(in, inLength, out, outLength);
        },
        [](CSession& s, CByteBuffer& in, CByteBuffer& out) { return s.Digest(in, out); });
}

extern "C" CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return SessionExport("C_DigestUpdate", hSession, kDigestUpdate, [&](CCryptoBox&, CSession& session) -> CK_RV {
        // Checked by hand because DigestUpdateDirect reads the caller's memory itself. A bad
        // pointer ends the running digest, as the hash could no longer be that of the whole
        // message.
        if (ulPartLen != 0 && (pPart == nullptr || ulPartLen > std::numeric_limits<std::uint32_t>::max()))
            return BadArguments(session, kOperationDigest);
        // The part is hashed where it is when the engine can.
        const CK_RV direct = session.DigestUpdateDirect(pPart, ulPartLen);
        // Any other code, success or failure, is the final result of this part. Hashing the part
        // again through the buffer would count its bytes twice.
        if (direct != CKR_FUNCTION_NOT_SUPPORTED)
            return NoOutputCall("C_DigestUpdate", "Digest", session, false, [&] { return direct; });
        CByteBuffer part(0);
        if (!CopyIn(part, pPart, ulPartLen))
            return BadArguments(session, kOperationDigest);
        // Passing false keeps the digest open after success, so further parts or C_DigestFinal can
        // follow.
        return NoOutputCall("C_DigestUpdate", "Digest", session, false, [&] { return session.DigestUpdate(part); });
    });
}

extern "C" CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey)
{
    return SessionExport("C_DigestKey", "C_DigestUpdate", hSession, kDigestKey, [&](CCryptoBox&, CSession& session) {
        // Feeds a key into the running digest as one more part, with the same rule as
        // C_DigestUpdate: success keeps the digest, failure ends it. Results are traced under
        // C_DigestUpdate, so look for that name in a trace.
        return NoOutputCall("C_DigestUpdate", "Digest", session, false, [&] { return session.DigestKey(hKey); });
    });
}

extern "C" CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    // Delivers the hash of all parts. A caller may ask for the length first with a NULL output;
    // the digest ends once the hash itself has been produced.
    return OutExport("C_DigestFinal", "Digest", hSession, kDigestFinal, kOperationDigest, pDigest, pulDigestLen, false,
                     [](CSession& s, CByteBuffer& out) { return s.DigestFinal(out); });
}

extern "C" CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                        CK_ULONG_PTR pulSignatureLen)
{
    // Does not use InOutExport because work follows the signature: the SSL mark and the automatic
    // logout. The data is therefore copied and the output buffered on every call.
    return SessionExport("C_Sign", hSession, kSign, [&](CCryptoBox&, CSession& session) -> CK_RV {
        CByteBuffer data(0);
        if (!CopyIn(data, pData, ulDataLen))
            return BadArguments(session, kOperationSign);
        CK_RV rv = OutputCall("C_Sign", "Sign", session, kOperationSign, pSignature, pulSignatureLen, true,
                              [&](CByteBuffer& output) {
                                  // The mark is written only after a signature was really made: a
                                  // length query answered with CKR_BUFFER_TOO_SMALL leaves the
                                  // configuration file alone. The test looks at the length alone,
                                  // so any 36-byte input counts.
                                  const CK_RV signed_ = session.Sign(data, output);
                                  // An SSL client authentication signs an MD5 and a
                                  // SHA-1 hash together: 36 bytes.
                                  if (signed_ == CKR_OK && ulDataLen == 36)
                                      WriteSslAuthenticationMark(session.SlotId());
                                  return signed_;
                              });
        // A length query also answers CKR_OK, but no signature was delivered; logging out then
        // would make the second call, which fetches the signature, fail.
        if (rv == CKR_OK && pSignature != nullptr) {
            // Zeroed first, so without a slot the flags read 0 and the software-slot setting
            // decides. With CKF_HW_SLOT set, the card's own setting is used.
            CK_SLOT_INFO info{};
            if (CSlot* slot = session.GetSlot())
                slot->GetInfo(&info);
            if (LogoutAfterSign((info.flags & CKF_HW_SLOT) != 0)) {
                TraceLog("C_Sign() Automatic logout\n");
                // OutputCall has already ended the sign operation, so the logout does not cut into
                // it. Its result is ignored: the signature has been delivered and stays valid even
                // if the logout fails.
                session.Logout();
            }
        }
        return MapTokenGone(rv);
    });
}

extern "C" CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG)
{
    // Ends only a running sign operation and then reports the function as unsupported, so the
    // caller can go back to C_SignInit and C_Sign.
    return EndOperationUnsupported("C_SignUpdate", hSession, kOperationSign);
}

extern "C" CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return EndOperationUnsupported("C_SignFinal", hSession, kOperationSign);
}

extern "C" CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                               CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    // Buffered, single-part signing for the recover form; its operation kind is separate, so a
    // C_Sign operation is not ended by a bad pointer given here.
    return InOutExport("C_SignRecover", "Sign", hSession, kSignRecover, kOperationSignRecover, pData, ulDataLen,
                       pSignature, pulSignatureLen, true, false,
                       [](CSession& s, CByteBuffer& in, CByteBuffer& out) { return s.SignRecover(in, out); });
}

extern "C" CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                          CK_ULONG ulSignatureLen)
{
    return SessionExport("C_Verify", hSession, kVerify, [&](CCryptoBox&, CSession& session) -> CK_RV {
        CByteBuffer data(0), signature(0);
        // Stops at the first string that is refused; either way the running verification ends.
        if (!CopyIn(data, pData, ulDataLen) || !CopyIn(signature, pSignature, ulSignatureLen))
            return BadArguments(session, kOperationVerify);
        // endsAlways is true: a verification is over after one answer, whether the signature
        // matched or not, so checking another signature needs a new C_VerifyInit. Note the order
        // of the arguments, signature before data.
        return NoOutputCall("C_Verify", "Verify", session, true, [&] { return session.Verify(signature, data); });
    });
}

extern "C" CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG)
{
    return EndOperationUnsupported("C_VerifyUpdate", hSession, kOperationVerify);
}

extern "C" CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG)
{
    return EndOperationUnsupported("C_VerifyFinal", hSession, kOperationVerify);
}

extern "C" CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                                 CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    // Here the signature is the input and the recovered data the output. `decrypting` is false, so
    // data errors keep their plain codes.
    return InOutExport("C_VerifyRecover", "Verify", hSession, kVerifyRecover, kOperationVerifyRecover, pSignature,
                       ulSignatureLen, pData, pulDataLen, true, false,
                       [](CSession& s, CByteBuffer& in, CByteBuffer& out) { return s.VerifyRecover(in, out); });
}

extern "C" CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    // The four combined functions do not touch the session, so an operation running there goes on,
    // unlike with C_SignUpdate and its kind.
    return TraceConstant("C_DigestEncryptUpdate", CKR_FUNCTION_NOT_SUPPORTED);
}
extern "C" CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return TraceConstant("C_DecryptDigestUpdate", CKR_FUNCTION_NOT_SUPPORTED);
}
extern "C" CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return TraceConstant("C_SignEncryptUpdate", CKR_FUNCTION_NOT_SUPPORTED);
}
extern "C" CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return TraceConstant("C_DecryptVerifyUpdate", CKR_FUNCTION_NOT_SUPPORTED);
}

// ---- keys ---------------------------------------------------------------------------------

extern "C" CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                               CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return SessionExport("C_GenerateKey", hSession, GEN, [&](CCryptoBox&, CSession& session) -> CK_RV {
        if (pMechanism == nullptr || phKey == nullptr)
            return CKR_ARGUMENTS_BAD;
        // On failure the export returns at once without clearing, because the session may be busy
        // with an operation that this call did not start.
        CK_RV rv = session.SetActiveMechanism(pMechanism->mechanism);
        if (rv != CKR_OK) {
            TraceLog("C_GenerateKey() Can't set active mechanism\n");
            return MapTokenGone(rv);
        }
        // Gathers the steps after the mechanism was set, so that each early return passes the one
        // clean-up below instead of repeating it.
        auto attempt = [&]() -> CK_RV {
            CK_RV r = session.OperationInit(kOperationGenerate, pMechanism, 0);
            if (r != CKR_OK) {
                TraceLog("C_GenerateKey() Init operation failed\n");
                return r;
            }
            // Checked after OperationInit, so a mechanism error is reported ahead of a missing
            // template. A NULL template with count 0 is accepted and gives a list without
            // attributes from the caller.
            if (ulCount > 0 && pTemplate == nullptr) {
                TraceLog("C_GenerateKey() Template inconsistent\n");
                return CKR_TEMPLATE_INCONSISTENT;
            }
            CAttributeList list;
            CInputTemplate converted;
            r = BuildTemplate(list, converted, pTemplate, ulCount);
            if (r != CKR_OK) {
                TraceLog("C_GenerateKey() Init attribute list failed\n");
                return r;
            }
            // Refuses attributes that a caller may not set when generating, before the session
            // makes any key.
            if (!list.IsGenerateTemplateValid()) {
                TraceLog("C_GenerateKey() All specified attributes may not be specified\n");
                return CKR_ATTRIBUTE_TYPE_INVALID;
            }
            r = session.GenerateKey(list, phKey);
            if (r != CKR_OK) {
                // For key generation there is no existing key whose use could be forbidden, so the
                // code is turned into a statement about the mechanism.
                r = Map(r, CKR_KEY_FUNCTION_NOT_PERMITTED, CKR_MECHANISM_INVALID);
                TraceLog("C_GenerateKey() Create symmetric key failed\n");
            }
            return r;
        };
        rv = attempt();
        // Generation is a single step, so success ends the operation as well. CKR_OPERATION_ACTIVE
        // is the exception: it speaks of an operation that was already running and has to stay.
        if (rv != CKR_OPERATION_ACTIVE)
            session.ClearActiveMechanism();
        return MapTokenGone(rv);
    });
}

extern "C" CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                   CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                                   CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    return SessionExport("C_GenerateKeyPair", hSession, GEN, [&](CCryptoBox&, CSession& session) -> CK_RV {
        if (pMechanism == nullptr || phPublicKey == nullptr || phPrivateKey == nullptr)
            return CKR_ARGUMENTS_BAD;
        CK_RV rv = session.SetActiveMechanism(pMechanism->mechanism);
        if (rv != CKR_OK) {
            TraceLog("C_GenerateKeyPair() Can't set active mechanism\n");
            return MapTokenGone(rv);
        }
        auto attempt = [&]() -> CK_RV {
            CK_RV r = session.OperationInit(kOperationGenerate, pMechanism, 0);
            if (r != CKR_OK) {
                TraceLog("C_GenerateKeyPair() Init operation failed\n");
                return r;
            }
            if (ulPublicKeyAttributeCount > 0 && pPublicKeyTemplate == nullptr) {
                TraceLog("C_GenerateKeyPair() Public template inconsistent\n");
                return CKR_TEMPLATE_INCONSISTENT;
            }
            CAttributeList publicList, privateList;
            CInputTemplate publicConverted, privateConverted;
            // The public template is built and checked completely before the private one is looked
            // at. When both are faulty, the caller gets the code for the public one, and in
            // neither case is a key made.
            r = BuildTemplate(publicList, publicConverted, pPublicKeyTemplate, ulPublicKeyAttributeCount);
            if (r != CKR_OK) {
                TraceLog("C_GenerateKeyPair() Init public attribute list failed\n");
                return r;
            }
            if (!publicList.IsGenerateTemplateValid()) {
                TraceLog("C_GenerateKeyPair() All specified public key attributes may not be specified\n");
                return CKR_ATTRIBUTE_TYPE_INVALID;
            }
            if (ulPrivateKeyAttributeCount > 0 && pPrivateKeyTemplate == nullptr) {
                TraceLog("C_GenerateKeyPair() Private template inconsistent\n");
                return CKR_TEMPLATE_INCONSISTENT;
            }
            r = BuildTemplate(privateList, privateConverted, pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
            if (r != CKR_OK) {
                TraceLog("C_GenerateKeyPair() Init private attribute list failed\n");
                return r;
            }
            if (!privateList.IsGenerateTemplateValid()) {
                TraceLog("C_GenerateKeyPair() All specified private key attributes may not be specified\n");
                return CKR_ATTRIBUTE_TYPE_INVALID;
            }
            // Both lists have passed their checks by now, and both handles go to the session in
            // one call, public before private.
            r = session.GenerateKeyPair(publicList, privateList, phPublicKey, phPrivateKey);
            if (r != CKR_OK) {
                r = Map(r, CKR_KEY_FUNCTION_NOT_PERMITTED, CKR_MECHANISM_INVALID);
                TraceLog("C_GenerateKeyPair() Create key pair failed\n");
            }
            return r;
        };
        rv = attempt();
        if (rv != CKR_OPERATION_ACTIVE)
            session.ClearActiveMechanism();
        return MapTokenGone(rv);
    });
}

extern "C" CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                           CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
{
    return SessionExport("C_WrapKey", hSession, kWrapKey, [&](CCryptoBox&, CSession& session) -> CK_RV {
        if (pMechanism == nullptr || pulWrappedKeyLen == nullptr)
            return CKR_ARGUMENTS_BAD;
        // The same query convention as in the data exports: capacity 0 makes the session report
        // the needed length. The value the caller left in the variable is lost.
        if (pWrappedKey == nullptr)
            *pulWrappedKeyLen = 0;
        CK_RV rv = session.SetActiveMechanism(pMechanism->mechanism);
        if (rv != CKR_OK) {
            TraceLog("C_WrapKey() Can't set active mechanism\n");
            return MapTokenGone(Map(rv, CKR_DATA_LEN_RANGE, CKR_KEY_SIZE_RANGE));
        }
        // Only mechanisms without a parameter are accepted, so a pointer or a length alone is
        // enough to refuse. The mechanism is set by now, so the code is stored, not returned, and
        // the clean-up below still runs.
        if (pMechanism->pParameter != nullptr || pMechanism->ulParameterLen != 0) {
            TraceLog("C_WrapKey() Mechanism parameter invalid\n");
            rv = CKR_MECHANISM_PARAM_INVALID;
        } else {
            CByteBuffer output(0);
            const auto capacity = static_cast<std::uint32_t>(
                std::min<CK_ULONG>(*pulWrappedKeyLen, std::numeric_limits<std::uint32_t>::max()));
            rv = output.SetLength(capacity);
            if (rv == CKR_OK)
                rv = session.WrapKey(hKey, hWrappingKey, output);
            if (rv != CKR_OK)
                TraceLog("C_WrapKey() Wrap key failed\n");
            // Turns a length query into a success after the trace, so a query also leaves a "Wrap
            // key failed" line in the log.
            if (rv == CKR_BUFFER_TOO_SMALL) {
                *pulWrappedKeyLen = output.Length();
                if (pWrappedKey == nullptr)
                    rv = CKR_OK;
            } else if (rv == CKR_OK) {
                if (pWrappedKey != nullptr)
                    rv = output.CopyOut(pWrappedKey, pulWrappedKeyLen);
                else
                    *pulWrappedKeyLen = output.Length();
            }
        }
        // Differs from the data exports: wrapping starts and ends within this call, so
        // CKR_BUFFER_TOO_SMALL clears the mechanism too, and the caller simply repeats the whole
        // call with a larger buffer.
        if (rv != CKR_OPERATION_ACTIVE)
            session.ClearActiveMechanism();
        // The data being wrapped is a key, so a wrong data length is reported as a wrong key size.
        // The early return above applies the same mapping.
        return MapTokenGone(Map(rv, CKR_DATA_LEN_RANGE, CKR_KEY_SIZE_RANGE));
    });
}

extern "C" CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                             CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                             CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return SessionExport("C_UnwrapKey", hSession, kUnwrapKey, [&](CCryptoBox&, CSession& session) -> CK_RV {
        CByteBuffer wrapped(0);
        // The wrapped key is copied before the mechanism is set, so a refused argument leaves the
        // session as it was and needs no clean-up.
        if (!CopyIn(wrapped, pWrappedKey, ulWrappedKeyLen) || pMechanism == nullptr || phKey == nullptr)
            return CKR_ARGUMENTS_BAD;
        CK_RV rv = session.SetActiveMechanism(pMechanism->mechanism);
        if (rv != CKR_OK) {
            TraceLog("C_UnwrapKey() Can't set active mechanism\n");
        } else {
            // Here no OperationInit is called: the template is built and checked, then UnwrapKey
            // does the work with the mechanism already set.
            auto attempt = [&]() -> CK_RV {
                if (pMechanism->pParameter != nullptr || pMechanism->ulParameterLen != 0) {
                    TraceLog("C_UnwrapKey() Mechanism parameter invalid\n");
                    return CKR_MECHANISM_PARAM_INVALID;
                }
                if (ulAttributeCount > 0 && pTemplate == nullptr) {
                    TraceLog("C_UnwrapKey() Template inconsistent\n");
                    return CKR_TEMPLATE_INCONSISTENT;
                }
                CAttributeList list;
                CInputTemplate converted;
                CK_RV r = BuildTemplate(list, converted, pTemplate, ulAttributeCount);
                if (r != CKR_OK) {
                    TraceLog("C_UnwrapKey() Init attribute list failed\n");
                    return r;
                }
                // A separate check from the one for generation, since an unwrapped key brings its
                // value with it and the set of allowed attributes differs.
                if (!list.IsUnwrapTemplateValid()) {
                    TraceLog("C_UnwrapKey() All specified attributes may not be specified\n");
                    return CKR_ATTRIBUTE_TYPE_INVALID;
                }
                r = session.UnwrapKey(list, phKey, hUnwrappingKey, wrapped);
                if (r != CKR_OK)
                    TraceLog("C_UnwrapKey() Unwrap key failed\n");
                return r;
            };
            rv = attempt();
            if (rv != CKR_OPERATION_ACTIVE)
                session.ClearActiveMechanism();
        }
        // The session uses general data and key codes; this export has its own for the wrapped
        // bytes and for the unwrapping key. For example, CKR_KEY_HANDLE_INVALID becomes
        // CKR_UNWRAPPING_KEY_HANDLE_INVALID. The mapping also applies to a failure of
        // SetActiveMechanism.
        rv = Map(rv, CKR_DATA_INVALID, CKR_WRAPPED_KEY_INVALID);
        rv = Map(rv, CKR_DATA_LEN_RANGE, CKR_WRAPPED_KEY_LEN_RANGE);
        rv = Map(rv, CKR_KEY_HANDLE_INVALID, CKR_UNWRAPPING_KEY_HANDLE_INVALID);
        rv = Map(rv, CKR_KEY_SIZE_RANGE, CKR_UNWRAPPING_KEY_SIZE_RANGE);
        rv = Map(rv, CKR_KEY_TYPE_INCONSISTENT, CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT);
        return MapTokenGone(rv);
    });
}

extern "C" CK_RV C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                             CK_OBJECT_HANDLE_PTR)
{
    return TraceConstant("C_DeriveKey", CKR_FUNCTION_NOT_SUPPORTED);
}

// ---- random numbers and parallel functions --------------------------------------------------

extern "C" CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen)
{
    return SessionExport("C_SeedRandom", hSession, kSeedRandom, [&](CCryptoBox&, CSession& session) -> CK_RV {
        CByteBuffer seed(0);
        // An empty seed passes with any pointer and reaches the session as an empty buffer.
        if (!CopyIn(seed, pSeed, ulSeedLen))
            return CKR_ARGUMENTS_BAD;
        const CK_RV rv = session.SessionSeedRandom(seed);
        if (rv != CKR_OK)
            TraceLog("C_SeedRandom() Seed failed\n");
        return rv;
    });
}

extern "C" CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen)
{
    return SessionExport(
        "C_GenerateRandom", "C_SeedRandom", hSession, kGenerateRandom, [&](CCryptoBox&, CSession& session) -> CK_RV {
            // The limit on the length is checked here because the cast below would otherwise cut
            // it and fill only part of the caller's buffer while reporting success.
            if ((RandomData == nullptr && ulRandomLen != 0) || ulRandomLen > std::numeric_limits<std::uint32_t>::max())
                return CKR_ARGUMENTS_BAD;
            CByteBuffer output(0);
            const auto length = static_cast<std::uint32_t>(ulRandomLen);
            if (output.SetLength(length) != CKR_OK)
                return CKR_HOST_MEMORY;
            CK_RV rv = session.SessionGenerateRandom(output);
            // The random bytes go to the caller only when the generator succeeded. For length 0
            // the copy is left out, since RandomData may be NULL then.
            if (rv == CKR_OK && length != 0)
                rv = output.CopyOutExact(RandomData, length);
            if (rv != CKR_OK)
                TraceLog("C_SeedRandom() Random failed\n");
            return rv;
        });
}

extern "C" CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE)
{
    // A constant answer for the old parallel-execution interface; the session handle is not
    // checked. C_CancelFunction behaves the same way.
    return TraceConstant("C_GetFunctionStatus", CKR_FUNCTION_NOT_PARALLEL);
}

extern "C" CK_RV C_CancelFunction(CK_SESSION_HANDLE)
{
    return TraceConstant("C_CancelFunction", CKR_FUNCTION_NOT_PARALLEL);
}
