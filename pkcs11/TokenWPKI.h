// CTokenWPKI: the token of a mobile-PKI subscriber (the msisdn).  Its
// certificates and public keys lie in a local PKCS #12 token file, which the
// outside WPKI client library delivers on first use; every private-key
// operation is done by the WPKI server through that library.  For each public
// key of the file (at most four) the token makes a private key that cannot be
// extracted, whose engine CEngineWPKIRSA sends signing and decryption to the
// server.  Decryption is blinded before it leaves the library, and its results
// are cached per key.  Login, object creation, deletion and attribute changes
// are the PKCS #12 token's.
//
// The token string is "<server addr>:<server port>;<path>", the path's file
// name being "<msisdn>.wpki".  The client library is loaded by its full path,
// [WPKI] "ClientLibrary", or else from the installation's library folder; on
// Linux a file that group or others may write is refused.  The session id,
// eight decimal digits shared by every WPKI token of the configuration, lives
// in [WPKI] "SessionID".
//
// The private keys are usable without a login (the token does not require
// one and the keys are not private objects): the WPKI server authorises each
// operation with its subscriber, and any local process that can load the
// library can start such a request.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "pkcs11/EngineRSA.h"
#include "pkcs11/TokenP12.h"
#include "pkcs11/WpkiClient.h"
#include "platform/DynamicLibrary.h"
#include "platform/SecureMemory.h"

class CTokenWPKI : public CTokenP12 {
public:
    CTokenWPKI();
    ~CTokenWPKI() override;

    // Under the token lock; the token string, the label and the slot.
    CK_RV Init(const char* tokenString, const char* label, CK_SLOT_ID slotId) override;
    using CToken::Init;

    // CKM_RSA_PKCS, CKM_RSA_X_509 and the MD2/MD5/SHA-1 RSA signatures; no
    // key-pair generation.
    std::unique_ptr<CEngine> NewEngine(CK_MECHANISM_TYPE mechanism, CSession* session) override;
    // Always: the file is not watched.
    bool IsPresent() override;
    // The PKCS #12 token's objects, then once a private key for each of the
    // first four public keys.
    CK_RV LoadObjects() override;

    // The server's signature of the data (a DigestInfo or the raw data, to
    // which the server adds PKCS #1 type-1 padding).
    CK_RV Sign(std::uint8_t keyNumber, const CByteBuffer& data, CByteBuffer& signature);
    // The raw RSA result of the input (as long as the modulus) into `output`,
    // which may be the input itself.
    CK_RV Decrypt(std::uint8_t keyNumber, const CByteBuffer& input, CByteBuffer& output);
    CK_RV GetPublicKey(std::uint8_t keyNumber, CByteBuffer& modulus, CByteBuffer& exponent);
    // The key-usage letter of the key's certificate under the mask (0xC0
    // signing, 0x30 decryption); with no bit of the mask set, *code stays.
    CK_RV GetKeyUsageCode(std::uint8_t keyNumber, std::uint8_t mask, char* code);

    const char* SessionId() const { return m_sessionId.data(); }
    const char* Msisdn() const { return m_msisdn.data(); }

    // Most decryption results kept; the oldest goes first.
    static constexpr std::size_t kMaxCachedResults = 16;
    // Largest input the cache keeps (a 4096-bit key's block).
    static constexpr std::size_t kMaxCachedInput = 512;

private:
    // A decryption the server answered: the key, the input and its raw
    // result, wiped when the record goes.
    struct CachedResult {
        std::uint8_t keyNumber = 0;
        SecureBytes input;
        SecureBytes result;
    };

    CK_RV m_LoadClient();
    CK_RV m_ReadSessionId();
    // Under the token lock: wpkiInit, and a delivered token file written and
    // its objects loaded.
    CK_RV m_FetchFile(const std::string& server);
    // The object of the class whose CKA_ID is the one byte of the key number.
    CK_RV m_FindKeyObject(CK_OBJECT_CLASS objectClass, std::uint8_t keyNumber, CK_OBJECT_HANDLE& handle);
    const CachedResult* m_FindCached(std::uint8_t keyNumber, const CByteBuffer& input) const;

    bool m_keysMade = false;
    std::array<char, 9> m_sessionId{};
    std::array<char, 33> m_msisdn{};
    std::deque<CachedResult> m_cache;
    platform::DynamicLibrary m_client;
    WpkiInitFunction m_wpkiInit = nullptr;
    WpkiDecryptFunction m_wpkiDecrypt = nullptr;
    WpkiSignFunction m_wpkiSign = nullptr;
};

// The RSA engine of the WPKI token: signing and decryption with a key that
// cannot be extracted go to the token's server; everything else, and every
// operation with an extractable key, runs in software.
class CEngineWPKIRSA : public CEngineRSA {
public:
    CEngineWPKIRSA(CSession* session, CTokenWPKI* token, CK_MECHANISM_TYPE mechanism, CK_ULONG padding);
    ~CEngineWPKIRSA() override;

    CK_RV InitOperation(CK_ULONG operation, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) override;
    CK_RV Decrypt(CByteBuffer& input, CByteBuffer& output) override;
    CK_RV Sign(CByteBuffer& data, CByteBuffer& signature) override;

private:
    CK_OBJECT_HANDLE m_wpkiKey = 0;
    bool m_extractable = false;
    std::uint32_t m_keyLength = 0;
    std::uint8_t m_keyNumber = 0;
    CTokenWPKI* m_token;
};
