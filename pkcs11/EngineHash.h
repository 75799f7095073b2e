// CEngineHash: the MD2, MD5 and SHA-1 digests (single-part, multi-part,
// digesting a key, saving and restoring the running state) and their HMACs
// (single-part signature and verification), with the plain dispatch functions
// beneath it.  HashData and HmacData are also the one-shot digest and HMAC of
// the PKCS#12 and PSE codecs.
#pragma once

#include "pkcs11.h"

#include <cstdint>

#include "CryptoLib/md2.h"
#include "CryptoLib/md5.h"
#include "CryptoLib/sha.h"
#include "common/ByteBuffer.h"
#include "pkcs11/Engine.h"

// The running state of one digest and the digest it runs (an HMAC mechanism
// is kept as its digest: the odd value with the lowest bit cleared).
struct HashContext {
    union {
        ShaContext sha;
        Md5Context md5;
        Md2Context md2;
    } algorithm;
    std::uint32_t mechanism;
};

// Bytes of a saved digest state: the 88-byte algorithm context image and the
// 32-bit digest mechanism, all little-endian.
inline constexpr std::uint32_t kHashStateLength = 92;

CK_RV HashInit(HashContext* context, CK_MECHANISM_TYPE mechanism);
CK_RV HashUpdate(HashContext* context, const void* data, CK_ULONG length);
// Sets *length to the digest length; a smaller capacity on entry answers
// CKR_BUFFER_TOO_SMALL and writes nothing.
CK_RV GetHashValue(HashContext* context, unsigned char* output, CK_ULONG* length);
// 16 for MD2 and MD5, 20 for SHA-1 (either of their mechanisms), else 0.
CK_ULONG HashLength(CK_MECHANISM_TYPE mechanism);
// RFC 2104 with a 64-byte block for all three digests; the context must have
// been started with HashInit.
CK_RV HmacCompute(HashContext* context, unsigned char* output, CK_ULONG* length, const void* data, CK_ULONG dataLength,
                  const void* key, CK_ULONG keyLength);
CK_RV HashData(CK_MECHANISM_TYPE mechanism, unsigned char* output, CK_ULONG* length, const void* data,
               CK_ULONG dataLength);
CK_RV HmacData(CK_MECHANISM_TYPE mechanism, unsigned char* output, CK_ULONG* length, const void* data,
               CK_ULONG dataLength, const void* key, CK_ULONG keyLength);

// The 92-byte saved-state image of a context, and back.  Restoring refuses an
// image whose mechanism names no digest or whose counters are out of range.
CK_RV HashSaveState(const HashContext& context, unsigned char* image);
CK_RV HashRestoreState(HashContext* context, const unsigned char* image);

class CEngineHash : public CEngine {
public:
    CEngineHash(CSession* session, CK_MECHANISM_TYPE mechanism);
    ~CEngineHash() override;

    static constexpr CK_MECHANISM_INFO GetMechanismInfo() { return CK_MECHANISM_INFO{0, 2048, CKF_DIGEST}; }

    CK_RV InitOperation(CK_ULONG operation, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) override;
    CK_RV GetOperationState(CByteBuffer& output) override;
    CK_RV SetOperationState(CByteBuffer& state, CK_OBJECT_HANDLE encryptionKey,
                            CK_OBJECT_HANDLE authenticationKey) override;
    CK_RV Digest(CByteBuffer& input, CByteBuffer& output) override;
    CK_RV DigestUpdate(CByteBuffer& input) override;
    CK_RV DigestKey(CK_OBJECT_HANDLE key) override;
    CK_RV DigestFinal(CByteBuffer& output) override;
    CK_RV DigestDirect(const unsigned char* input, CK_ULONG inputLength, unsigned char* output,
                       CK_ULONG* outputLength) override;
    CK_RV DigestUpdateDirect(const unsigned char* input, CK_ULONG inputLength) override;
    CK_RV Sign(CByteBuffer& data, CByteBuffer& signature) override;
    CK_RV Verify(CByteBuffer& signature, CByteBuffer& data) override;

private:
    HashContext m_context{};
    bool m_hmac = false;
    CByteBuffer m_hmacKey;
};
