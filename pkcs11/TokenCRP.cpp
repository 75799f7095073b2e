#include "pkcs11/TokenCRP.h"

#include <cstring>

CTokenCRP::CTokenCRP() {
    SetText(m_info.label, sizeof(m_info.label), "Crypto Token");
    SetText(m_info.manufacturerID, sizeof(m_info.manufacturerID), "Velquist");
    SetText(m_info.model, sizeof(m_info.model), "Internal");
    SetText(m_info.serialNumber, sizeof(m_info.serialNumber), "0");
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

CK_RV CTokenCRP::Init(CK_SLOT_ID slotId) { return CToken::Init(slotId); }

// The crypto token has no users.
CK_RV CTokenCRP::Login(CK_USER_TYPE, const CByteBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CTokenCRP::Logout() { return CToken::Logout(); }
