#include "pkcs11/Slot.h"

#include "common/Trace.h"
#include "pkcs11/Token.h"

CSlot::~CSlot() = default;

CK_RV CSlot::Init(CK_SLOT_ID slotId, CToken* token, const CK_SLOT_INFO& info)
{
    if (m_initialized) {
        TraceLog("CSlot::Init() Attempt to reinitialize\n");
        return CKR_GENERAL_ERROR;
    }
    if (token == nullptr) {
        TraceLog("CSlot::Init() Invalid token pointer\n");
        return CKR_GENERAL_ERROR;
    }
    m_slotId = slotId;
    m_token.reset(token);
    m_info = info;
    m_initialized = true;
    return CKR_OK;
}

CK_RV CSlot::GetInfo(CK_SLOT_INFO* info)
{
    const bool present = IsTokenPresent();
    *info = m_info;
    if (present)
        info->flags |= CKF_TOKEN_PRESENT;
    else
        info->flags &= ~CKF_TOKEN_PRESENT;
    return CKR_OK;
}

// The presence bit is not stored: several threads ask at once, and the token
// answers under its own lock.
bool CSlot::IsTokenPresent() { return m_token && m_token->IsPresent(); }

CToken* CSlot::GetToken() { return IsTokenPresent() ? m_token.get() : nullptr; }
