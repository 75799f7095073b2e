// CEngineDSA signs and verifies with CKM_DSA (a 20-byte digest computed by
// the application; the signature is r || s, 40 bytes); CEngineDSAKeyGen makes
// DSA key pairs from given or freshly generated domain parameters.
#pragma once

#include "pkcs11.h"

#include "common/AttributeList.h"
#include "pkcs11/Engine.h"

class CEngineDSA : public CEngine {
public:
    CEngineDSA(CSession* session, CK_MECHANISM_TYPE mechanism);
    ~CEngineDSA() override;
    static constexpr CK_MECHANISM_INFO GetMechanismInfo()
    {
        return CK_MECHANISM_INFO{512, 1024, CKF_SIGN | CKF_VERIFY};
    }

    CK_RV InitOperation(CK_ULONG operation, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) override;
    CK_RV Sign(CByteBuffer& data, CByteBuffer& signature) override;
    CK_RV Verify(CByteBuffer& signature, CByteBuffer& data) override;
    virtual CK_RV SetKey(CK_OBJECT_HANDLE key);

private:
    CAttributeList m_key;
};

class CEngineDSAKeyGen : public CEngine {
public:
    CEngineDSAKeyGen(CSession* session, CK_MECHANISM_TYPE mechanism);
    static constexpr CK_MECHANISM_INFO GetMechanismInfo()
    {
        return CK_MECHANISM_INFO{512, 1024, CKF_GENERATE_KEY_PAIR};
    }
    CK_RV InitOperation(CK_ULONG operation, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) override;
    CK_RV CreateKeyPair(CAttributeList& publicTemplate, CAttributeList& privateTemplate, CK_OBJECT_HANDLE_PTR publicKey,
                        CK_OBJECT_HANDLE_PTR privateKey) override;
};
