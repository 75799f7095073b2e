#include "pkcs11/TokenCRP.h"

#include <cstring>
#include <new>

#include "CryptoLib/random.h"
#include "common/Trace.h"
#include "pkcs11/EngineCiphers.h"
#include "pkcs11/EngineDSA.h"
#include "pkcs11/EngineHash.h"
#include "pkcs11/EngineRSA.h"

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

CK_RV CTokenCRP::Init(CK_SLOT_ID slotId) {
    if (m_initialized) {
        TraceLog("CTokenCRP::Init:Attempt to reinitialize!\n");
        return CKR_GENERAL_ERROR;
    }
    const CK_RV rv = CToken::Init(slotId);
    if (rv != CKR_OK) {
        TraceLog("CTokenCRP::Init() Generic initialization failed!\n");
        return rv;
    }
    // The HMAC mechanisms admit keys up to 65535 bytes in the list; the
    // engine itself reads at most 2048.
    AddMechanism(CKM_RSA_PKCS_KEY_PAIR_GEN, CEngineRSAKeyGen::GetMechanismInfo());
    AddMechanism(CKM_RSA_PKCS, CEngineRSA::GetMechanismInfo());
    AddMechanism(CKM_RSA_X_509, CEngineRSA::GetMechanismInfo());
    // The hashing signatures sign and verify only.
    const CK_MECHANISM_INFO hashingRsa{0, 4096, CKF_SIGN | CKF_VERIFY};
    AddMechanism(CKM_MD2_RSA_PKCS, hashingRsa);
    AddMechanism(CKM_MD5_RSA_PKCS, hashingRsa);
    AddMechanism(CKM_SHA1_RSA_PKCS, hashingRsa);
    AddMechanism(CKM_DSA_KEY_PAIR_GEN, CEngineDSAKeyGen::GetMechanismInfo());
    AddMechanism(CKM_DSA, CEngineDSA::GetMechanismInfo());
    AddMechanism(CKM_RC2_KEY_GEN, CEngineRC2KeyGen::GetMechanismInfo());
    AddMechanism(CKM_RC2_ECB, CEngineRC2::GetMechanismInfo());
    AddMechanism(CKM_RC2_CBC, CEngineRC2::GetMechanismInfo());
    AddMechanism(CKM_RC2_CBC_PAD, CEngineRC2::GetMechanismInfo());
    AddMechanism(CKM_RC4_KEY_GEN, CEngineRC4KeyGen::GetMechanismInfo());
    AddMechanism(CKM_RC4, CEngineRC4::GetMechanismInfo());
    AddMechanism(CKM_DES_KEY_GEN, CEngineDESKeyGen::GetMechanismInfo());
    AddMechanism(CKM_DES_ECB, CEngineDES::GetMechanismInfo());
    AddMechanism(CKM_DES_CBC, CEngineDES::GetMechanismInfo());
    AddMechanism(CKM_DES_CBC_PAD, CEngineDES::GetMechanismInfo());
    AddMechanism(CKM_DES3_KEY_GEN, CEngineDES3KeyGen::GetMechanismInfo());
    AddMechanism(CKM_DES3_ECB, CEngineDES3::GetMechanismInfo());
    AddMechanism(CKM_DES3_CBC, CEngineDES3::GetMechanismInfo());
    AddMechanism(CKM_DES3_CBC_PAD, CEngineDES3::GetMechanismInfo());
    AddMechanism(CKM_AES_KEY_GEN, CEngineAESKeyGen::GetMechanismInfo());
    AddMechanism(CKM_AES_ECB, CEngineAES::GetMechanismInfo());
    AddMechanism(CKM_AES_CBC, CEngineAES::GetMechanismInfo());
    AddMechanism(CKM_AES_CBC_PAD, CEngineAES::GetMechanismInfo());
    const CK_MECHANISM_INFO hash = CEngineHash::GetMechanismInfo();
    const CK_MECHANISM_INFO hmac{0, 65535, CKF_SIGN | CKF_VERIFY};
    AddMechanism(CKM_MD2, hash);
    AddMechanism(CKM_MD2_HMAC, hmac);
    AddMechanism(CKM_MD5, hash);
    AddMechanism(CKM_MD5_HMAC, hmac);
    AddMechanism(CKM_SHA_1, hash);
    AddMechanism(CKM_SHA_1_HMAC, hmac);
    return CKR_OK;
}

std::unique_ptr<CEngine> CTokenCRP::NewEngine(CK_MECHANISM_TYPE mechanism, CSession* session) {
    std::unique_ptr<CEngine> engine;
    CEngine* made = nullptr;
    switch (mechanism) {
    case CKM_RSA_PKCS_KEY_PAIR_GEN: made = new (std::nothrow) CEngineRSAKeyGen(session, mechanism); break;
    case CKM_RSA_PKCS:
    case CKM_MD2_RSA_PKCS:
    case CKM_MD5_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS: made = new (std::nothrow) CEngineRSA(session, mechanism, kRsaPaddingPkcs1); break;
    case CKM_RSA_X_509: made = new (std::nothrow) CEngineRSA(session, mechanism, kRsaPaddingNone); break;
    case CKM_DSA_KEY_PAIR_GEN: made = new (std::nothrow) CEngineDSAKeyGen(session, mechanism); break;
    case CKM_DSA: made = new (std::nothrow) CEngineDSA(session, mechanism); break;
    case CKM_RC2_KEY_GEN: made = new (std::nothrow) CEngineRC2KeyGen(session, mechanism); break;
    case CKM_RC2_ECB: made = new (std::nothrow) CEngineRC2(session, mechanism, kModeEcb); break;
    case CKM_RC2_CBC: made = new (std::nothrow) CEngineRC2(session, mechanism, kModeCbc); break;
    case CKM_RC2_CBC_PAD: made = new (std::nothrow) CEngineRC2(session, mechanism, kModeCbc | kModePad); break;
    case CKM_RC4_KEY_GEN: made = new (std::nothrow) CEngineRC4KeyGen(session, mechanism); break;
    case CKM_RC4: made = new (std::nothrow) CEngineRC4(session, mechanism); break;
    case CKM_DES_KEY_GEN: made = new (std::nothrow) CEngineDESKeyGen(session, mechanism); break;
    case CKM_DES_ECB: made = new (std::nothrow) CEngineDES(session, mechanism, kModeEcb); break;
    case CKM_DES_CBC: made = new (std::nothrow) CEngineDES(session, mechanism, kModeCbc); break;
    case CKM_DES_CBC_PAD: made = new (std::nothrow) CEngineDES(session, mechanism, kModeCbc | kModePad); break;
    case CKM_DES3_KEY_GEN: made = new (std::nothrow) CEngineDES3KeyGen(session, mechanism); break;
    case CKM_DES3_ECB: made = new (std::nothrow) CEngineDES3(session, mechanism, kModeEcb); break;
    case CKM_DES3_CBC: made = new (std::nothrow) CEngineDES3(session, mechanism, kModeCbc); break;
    case CKM_DES3_CBC_PAD: made = new (std::nothrow) CEngineDES3(session, mechanism, kModeCbc | kModePad); break;
    case CKM_AES_KEY_GEN: made = new (std::nothrow) CEngineAESKeyGen(session, mechanism); break;
    case CKM_AES_ECB: made = new (std::nothrow) CEngineAES(session, mechanism, kModeEcb); break;
    case CKM_AES_CBC: made = new (std::nothrow) CEngineAES(session, mechanism, kModeCbc); break;
    case CKM_AES_CBC_PAD: made = new (std::nothrow) CEngineAES(session, mechanism, kModeCbc | kModePad); break;
    case CKM_MD2:
    case CKM_MD2_HMAC:
    case CKM_MD5:
    case CKM_MD5_HMAC:
    case CKM_SHA_1:
    case CKM_SHA_1_HMAC:
        made = new (std::nothrow) CEngineHash(session, mechanism);
        break;
    default:
        TraceLog("CTokenCRP::NewEngine() Mechanism %d not supported\n", static_cast<int>(mechanism));
        break;
    }
    engine.reset(made);
    return engine;
}

// The crypto token has no users.
CK_RV CTokenCRP::Login(CK_USER_TYPE, const CByteBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CTokenCRP::Logout() { return CToken::Logout(); }

CK_RV CTokenCRP::TokenSeedRandom(const CByteBuffer& seed) {
    randomAddSeed(seed.Data(), seed.Length());
    return CKR_OK;
}

CK_RV CTokenCRP::TokenGenerateRandom(CByteBuffer& output) {
    if (output.Length() > 0) randomBytes(output.Data(), output.Length());
    return CKR_OK;
}
