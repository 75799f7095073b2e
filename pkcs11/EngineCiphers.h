// The cipher engines (AES, DES, triple DES, RC2, RC4) on top of
// CEngineSymmetric, and the secret-key generators of the crypto token.
#pragma once

#include "CryptoLib/aes.h"
#include "pkcs11/EngineSymmetric.h"

class CAttributeList;

// Keeps its key schedule in a member of its own instead of the shared m_state, and so has a
// destructor to clear it. It also replaces the block-run calls, which the other ciphers here leave
// to the base.
class CEngineAES : public CEngineSymmetric {
public:
    CEngineAES(CSession* session, CK_MECHANISM_TYPE mechanism, CK_ULONG mode);
    ~CEngineAES() override;
    // Static and constexpr, so the limits can be read without creating an engine. They are in
    // bits: 16 to 32 bytes.
    static constexpr CK_MECHANISM_INFO GetMechanismInfo()
    {
        return CK_MECHANISM_INFO{128, 256, CKF_ENCRYPT | CKF_DECRYPT};
    }
    CK_RV SetParameter(const void* parameter, CK_ULONG length) override;
    CK_RV SetKey(const unsigned char* key, CK_ULONG length) override;
    CK_RV CryptBlock(const unsigned char* input, unsigned char* output) override;

protected:
    // The crypto library's whole-buffer AES-CBC.
    void EncryptBlocks(const unsigned char* input, CK_ULONG blocks, unsigned char* output) override;
    void DecryptBlocks(const unsigned char* input, CK_ULONG blocks, unsigned char* output) override;

private:
    // Zeroed until SetKey succeeds, which must happen before any block is processed.
    AesContext m_aes{};
};

// Also the base of triple DES: parameter check, key setup and block call are shared, and the
// cipher kind decides which algorithm runs.
class CEngineDES : public CEngineSymmetric {
public:
    CEngineDES(CSession* session, CK_MECHANISM_TYPE mechanism, CK_ULONG mode);
    static constexpr CK_MECHANISM_INFO GetMechanismInfo()
    {
        // Counts all 8 key bytes, including the parity bits; DES uses 56 of the 64.
        return CK_MECHANISM_INFO{64, 64, CKF_ENCRYPT | CKF_DECRYPT};
    }
    CK_RV SetParameter(const void* parameter, CK_ULONG length) override;
    CK_RV SetKey(const unsigned char* key, CK_ULONG length) override;
    CK_RV CryptBlock(const unsigned char* input, unsigned char* output) override;
};

class CEngineDES3 : public CEngineDES {
public:
    CEngineDES3(CSession* session, CK_MECHANISM_TYPE mechanism, CK_ULONG mode);
    // Hides the function of CEngineDES and is not virtual, so the class named in the call decides
    // which limits are returned.
    static constexpr CK_MECHANISM_INFO GetMechanismInfo()
    {
        return CK_MECHANISM_INFO{192, 192, CKF_ENCRYPT | CKF_DECRYPT};
    }

protected:
    // Session keys are three-key (24 bytes); the PKCS#12 and PSE codecs may
    // also hand two-key (16-byte) keys to the session-less path.
    bool KeyLengthAllowed(CK_ULONG length, bool sessionLess) const override;
};

// Key length and effective bits are separate settings: a 16-byte key with 40 effective bits is
// only as strong as a 40-bit key.
class CEngineRC2 : public CEngineSymmetric {
public:
    CEngineRC2(CSession* session, CK_MECHANISM_TYPE mechanism, CK_ULONG mode);
    static constexpr CK_MECHANISM_INFO GetMechanismInfo()
    {
        return CK_MECHANISM_INFO{0, 1024, CKF_ENCRYPT | CKF_DECRYPT};
    }
    CK_RV SetParameter(const void* parameter, CK_ULONG length) override;
    CK_RV SetKey(const unsigned char* key, CK_ULONG length) override;
    CK_RV CryptBlock(const unsigned char* input, unsigned char* output) override;
};

// A stream cipher, so it overrides CryptStream where the block ciphers override CryptBlock. It
// leaves SetParameter to the base.
class CEngineRC4 : public CEngineSymmetric {
public:
    CEngineRC4(CSession* session, CK_MECHANISM_TYPE mechanism);
    static constexpr CK_MECHANISM_INFO GetMechanismInfo()
    {
        return CK_MECHANISM_INFO{0, 2048, CKF_ENCRYPT | CKF_DECRYPT};
    }
    CK_RV SetKey(const unsigned char* key, CK_ULONG length) override;
    CK_RV CryptStream(unsigned char* output, const unsigned char* input, CK_ULONG length) override;
};

// Derived constructors must set both the limits and m_keyType, because CreateKey and Generate rely
// on them.
class CEngineSymmetricKeyGen : public CEngine {
public:
    CEngineSymmetricKeyGen(CSession* session, CK_MECHANISM_TYPE mechanism);
    CK_RV InitOperation(CK_ULONG operation, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) override;
    CK_RV CreateKey(CAttributeList& keyTemplate, CK_OBJECT_HANDLE_PTR key) override;

protected:
    // Sets class, key type, CKA_LOCAL and `length` random bytes of CKA_VALUE,
    // then creates the object in the session.
    CK_RV Generate(CAttributeList& keyTemplate, CK_OBJECT_HANDLE_PTR key, CK_ULONG length, const char* createFailure);
    void SetInfo(const CK_MECHANISM_INFO& info);

    // In PKCS#11 the value 0 is CKK_RSA, so a derived constructor has to replace it.
    CK_KEY_TYPE m_keyType = 0;
};

// Has its own CreateKey because the range check of the base would let through lengths such as 17
// bytes.
class CEngineAESKeyGen : public CEngineSymmetricKeyGen {
public:
    CEngineAESKeyGen(CSession* session, CK_MECHANISM_TYPE mechanism);
    static constexpr CK_MECHANISM_INFO GetMechanismInfo() { return CK_MECHANISM_INFO{128, 256, CKF_GENERATE}; }
    CK_RV CreateKey(CAttributeList& keyTemplate, CK_OBJECT_HANDLE_PTR key) override;
};

// Takes the key length from the limits, since DES leaves the caller no choice.
class CEngineDESKeyGen : public CEngineSymmetricKeyGen {
public:
    CEngineDESKeyGen(CSession* session, CK_MECHANISM_TYPE mechanism);
    static constexpr CK_MECHANISM_INFO GetMechanismInfo() { return CK_MECHANISM_INFO{64, 64, CKF_GENERATE}; }
    CK_RV CreateKey(CAttributeList& keyTemplate, CK_OBJECT_HANDLE_PTR key) override;
};

// Only the limits and the key type differ; the inherited CreateKey turns them into 24-byte keys.
class CEngineDES3KeyGen : public CEngineDESKeyGen {
public:
    CEngineDES3KeyGen(CSession* session, CK_MECHANISM_TYPE mechanism);
    static constexpr CK_MECHANISM_INFO GetMechanismInfo() { return CK_MECHANISM_INFO{192, 192, CKF_GENERATE}; }
};

// Uses the CreateKey of the base, which allows up to 1024 / 8 = 128 bytes.
class CEngineRC2KeyGen : public CEngineSymmetricKeyGen {
public:
    CEngineRC2KeyGen(CSession* session, CK_MECHANISM_TYPE mechanism);
    static constexpr CK_MECHANISM_INFO GetMechanismInfo() { return CK_MECHANISM_INFO{0, 1024, CKF_GENERATE}; }
};

// Uses the CreateKey of the base, which allows up to 2048 / 8 = 256 bytes, as many as RC4's state
// table has entries.
class CEngineRC4KeyGen : public CEngineSymmetricKeyGen {
public:
    CEngineRC4KeyGen(CSession* session, CK_MECHANISM_TYPE mechanism);
    static constexpr CK_MECHANISM_INFO GetMechanismInfo() { return CK_MECHANISM_INFO{0, 2048, CKF_GENERATE}; }
};
