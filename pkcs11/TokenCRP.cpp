/*
 * Sets up a token that offers the software mechanisms and the library's random generator and has
 * no user login. The constructor fills in the fixed token information, and Init runs the base
 * set-up before listing the mechanisms. NewEngine then looks a mechanism up and builds its engine
 * for a session.
 */
#include "pkcs11/TokenCRP.h"

#include <cstring>

#include "CryptoLib/random.h"
#include "common/Trace.h"
#include "pkcs11/Engine.h"
#include "pkcs11/Mechanisms.h"

CTokenCRP::CTokenCRP()
{
    SetText(m_info.label, sizeof(m_info.label), "Crypto Token");
    SetText(m_info.manufacturerID, sizeof(m_info.manufacturerID), "Velquist");
    SetText(m_info.model, sizeof(m_info.model), "Internal");
    SetText(m_info.serialNumber, sizeof(m_info.serialNumber), "0");
    // The write-protected flag has effects in the base class: Create refuses token objects and
    // AddSession refuses read/write sessions.
    m_info.flags = CKF_RNG | CKF_WRITE_PROTECTED | CKF_TOKEN_INITIALIZED;
    m_info.ulMaxSessionCount = kMaxTokenSessions;
    m_info.ulMaxRwSessionCount = kMaxTokenSessions;
    m_info.ulMaxPinLen = 0;
    m_info.ulMinPinLen = 0;
    m_info.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    m_info.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    m_info.ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    m_info.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    m_info.hardwareVersion = {3, 2};
    m_info.firmwareVersion = {3, 2};
    std::memset(m_info.utcTime, 0, sizeof(m_info.utcTime));
}

CK_RV CTokenCRP::Init(CK_SLOT_ID slotId)
{
    // Returning here keeps a second call from appending the mechanisms again; the base repeats the
    // test under the lock.
    if (m_initialized) {
        TraceLog("CTokenCRP::Init:Attempt to reinitialize!\n");
        return CKR_GENERAL_ERROR;
    }
    const CK_RV rv = CToken::Init(slotId);
    if (rv != CKR_OK) {
        TraceLog("CTokenCRP::Init() Generic initialization failed!\n");
        return rv;
    }
    for (const MechanismRow& row : SoftwareMechanisms())
        AddMechanism(row.type, row.info);
    return CKR_OK;
}

std::unique_ptr<CEngine> CTokenCRP::NewEngine(CK_MECHANISM_TYPE mechanism, CSession* session)
{
    // The lookup goes through FindMechanism, not the list that Init filled, so changing that list
    // alone does not change which engines can be made.
    const MechanismRow* row = FindMechanism(mechanism);
    if (row == nullptr) {
        TraceLog("CTokenCRP::NewEngine() Mechanism %d not supported\n", static_cast<int>(mechanism));
        return nullptr;
    }
    return MakeEngine(*row, session);
}

// The crypto token has no users.
CK_RV CTokenCRP::Login(CK_USER_TYPE, const CByteBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CTokenCRP::Logout() { return CToken::Logout(); }

CK_RV CTokenCRP::TokenSeedRandom(const CByteBuffer& seed)
{
    randomAddSeed(seed.Data(), seed.Length());
    return CKR_OK;
}

CK_RV CTokenCRP::TokenGenerateRandom(CByteBuffer& output)
{
    // The buffer's length on entry is the number of bytes wanted; an empty buffer succeeds and
    // stays empty.
    if (output.Length() > 0)
        randomBytes(output.Data(), output.Length());
    return CKR_OK;
}
