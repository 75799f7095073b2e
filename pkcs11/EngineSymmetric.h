// CEngineSymmetric: the common base of the block and stream cipher engines.
// It reads (or, for the PKCS#12 and PSE codecs, receives) the secret key, lets
// the cipher take its mechanism parameter and build its key schedule, and runs
// ECB, CBC, CBC with PKCS padding or the stream path, single-part and
// multi-part.  In CBC with padding it gathers partial blocks across update
// calls and holds back the last ciphertext block while decrypting, so that the
// padding can be stripped by the final call.  The ciphers (EngineCiphers.h)
// only transform one block or a byte run.
#pragma once

#include "pkcs11.h"

#include <cstdint>

#include "CryptoLib/des.h"
#include "CryptoLib/rc2.h"
#include "CryptoLib/rc4.h"
#include "common/ByteBuffer.h"
#include "pkcs11/Engine.h"

// Mode word bits.
inline constexpr CK_ULONG kModeEcb = 0x20;
inline constexpr CK_ULONG kModeCbc = 0x40;
inline constexpr CK_ULONG kModePad = 0x400;
inline constexpr CK_ULONG kModeEncrypt = 0x800;
inline constexpr CK_ULONG kModeDecrypt = 0x1000;
inline constexpr CK_ULONG kModeFinal = 0x2000;
inline constexpr CK_ULONG kModeSelect = 0x3E0;

// Cipher kinds.
inline constexpr CK_ULONG kCipherRC4 = 0;
inline constexpr CK_ULONG kCipherDES = 1;
inline constexpr CK_ULONG kCipherDES3 = 2;
inline constexpr CK_ULONG kCipherRC2 = 4;
inline constexpr CK_ULONG kCipherAES = 16;

inline constexpr std::uint32_t kMaxCipherBlock = 16;

// The engine's chaining area followed by the key schedule of the DES, triple
// DES, RC2 or RC4 cipher (AES keeps its own schedule).
struct CipherState {
    alignas(16) unsigned char encryptChain[kMaxCipherBlock];
    alignas(16) unsigned char decryptChain[kMaxCipherBlock];
    alignas(16) unsigned char carry[kMaxCipherBlock];
    std::uint32_t carryCount;
    union {
        DesContext des;
        Rc2Context rc2;
        Rc4Context rc4;
    } cipher;
};

class CEngineSymmetric : public CEngine {
public:
    CEngineSymmetric(CSession* session, CK_MECHANISM_TYPE mechanism);
    ~CEngineSymmetric() override;

    // Session path: the key is a secret-key object of the session.
    CK_RV InitOperation(CK_ULONG operation, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) override;
    // Session-less path of the PKCS#12 and PSE codecs: the key comes as bytes.
    virtual CK_RV InitOperation(CK_ULONG operation, CK_MECHANISM_PTR mechanism, CByteBuffer& key);

    CK_RV Encrypt(CByteBuffer& input, CByteBuffer& output) override;
    CK_RV EncryptUpdate(CByteBuffer& input, CByteBuffer& output) override;
    CK_RV EncryptFinal(CByteBuffer& output) override;
    CK_RV Decrypt(CByteBuffer& input, CByteBuffer& output) override;
    CK_RV DecryptUpdate(CByteBuffer& input, CByteBuffer& output) override;
    CK_RV DecryptFinal(CByteBuffer& output) override;
    CK_RV EncryptDirect(bool single, const unsigned char* input, CK_ULONG inputLength, unsigned char* output,
                        CK_ULONG* outputLength) override;

    virtual CK_RV SetParameter(const void* parameter, CK_ULONG length);
    virtual CK_RV SetKey(const unsigned char* key, CK_ULONG length);
    virtual CK_RV CryptBlock(const unsigned char* input, unsigned char* output);
    virtual CK_RV CryptStream(unsigned char* output, const unsigned char* input, CK_ULONG length);

    // ORs `flags` into the mode word and runs the ECB, CBC or stream path.
    // *outputLength holds the capacity on entry and the produced (or needed)
    // length on return.
    CK_RV CryptSecretKey(CK_ULONG flags, const unsigned char* input, CK_ULONG inputLength, unsigned char* output,
                         CK_ULONG* outputLength);

protected:
    // Whether a key of `length` bytes fits the engine; the session-less path
    // may admit more (two-key triple DES).
    virtual bool KeyLengthAllowed(CK_ULONG length, bool sessionLess) const;
    // Copies an IV of the block size into both chaining blocks.
    void SetIV(const unsigned char* iv);
    // CBC over whole blocks with the chaining blocks of the state, one
    // CryptBlock a block; a cipher with a whole-buffer CBC may replace them.
    virtual void EncryptBlocks(const unsigned char* input, CK_ULONG blocks, unsigned char* output);
    virtual void DecryptBlocks(const unsigned char* input, CK_ULONG blocks, unsigned char* output);

    CipherState m_state{};
    CK_ULONG m_mode = 0;
    CK_ULONG m_cipherKind = 0;
    CK_KEY_TYPE m_keyType = 0;
    std::uint32_t m_blockSize = 8;
    CByteBuffer m_keyBytes;

private:
    CK_RV Single(CK_ULONG required, CK_ULONG flags, CByteBuffer* input, CByteBuffer& output, const char* failure);
    CK_RV Update(CK_ULONG required, CK_ULONG flags, CByteBuffer& input, CByteBuffer& output, const char* failure);
    // The two on memory: without input for a final step; *outputLength the
    // capacity on entry, the produced or needed length on return.
    CK_RV SingleOn(CK_ULONG required, CK_ULONG flags, bool hasInput, const unsigned char* input, CK_ULONG inputLength,
                   unsigned char* output, CK_ULONG* outputLength, const char* failure);
    CK_RV UpdateOn(CK_ULONG flags, const unsigned char* input, CK_ULONG inputLength, unsigned char* output,
                   CK_ULONG* outputLength, const char* failure);
    CK_RV StartWithKey(CK_MECHANISM_PTR mechanism, const unsigned char* key, CK_ULONG length);
    CK_RV Ecb(const unsigned char* input, CK_ULONG length, unsigned char* output, CK_ULONG* outputLength);
    CK_RV Cbc(const unsigned char* input, CK_ULONG length, unsigned char* output, CK_ULONG* outputLength);
};
