// The smart-card RSA engines.  CEnginePSC is the software RSA engine with the
// private-key operations moved to the card: for a key that is not extractable
// (or whose components the card server does not hand out) signing and
// decryption send one FN_SIGN request and the card computes the raw RSA
// operation; hashing, DigestInfo and PKCS #1 padding stay here.  Public-key
// operations and extractable keys use the software engine.  CEnginePSCKeyGen
// generates key pairs for token objects on the card (FN_GENERATE_KEYPAIR) or,
// for an extractable private key, in software, stored on the card.
#pragma once

#include <cstdint>

#include "pkcs11/EngineRSA.h"

class CEnginePSC : public CEngineRSA {
public:
    // `pkcs1`: PKCS #1 padding, else raw.
    CEnginePSC(CSession* session, std::uint32_t serverSlot, std::uint32_t serverSession, CK_MECHANISM_TYPE mechanism,
               bool pkcs1);

    CK_RV InitOperation(CK_ULONG operation, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) override;
    CK_RV Decrypt(CByteBuffer& input, CByteBuffer& output) override;
    CK_RV Sign(CByteBuffer& data, CByteBuffer& signature) override;
    CK_RV SetKey(CK_OBJECT_HANDLE key) override;

    // The FN_SIGN data field holds the block of a 4096-bit key.
    static constexpr CK_ULONG kMaxKeyLength = 512;

private:
    std::uint32_t m_serverSlot;
    std::uint32_t m_serverSession;
    std::uint32_t m_keyHandle = 0;
    CK_ULONG m_keyLength = 0;
    bool m_extractable = true;
};

class CEnginePSCKeyGen : public CEngineRSAKeyGen {
public:
    CEnginePSCKeyGen(CSession* session, std::uint32_t serverSlot, std::uint32_t serverSession);

    CK_RV InitOperation(CK_ULONG operation, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) override;
    CK_RV CreateKeyPair(CAttributeList& publicTemplate, CAttributeList& privateTemplate, CK_OBJECT_HANDLE_PTR publicKey,
                        CK_OBJECT_HANDLE_PTR privateKey) override;

private:
    std::uint32_t m_serverSlot;
    std::uint32_t m_serverSession;
};
