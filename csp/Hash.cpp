// Hash objects: each HCRYPTHASH is a PKCS#11 data object in the context's active
// session, and the running digest is a digest operation in a session of its own on the
// internal crypto token.
#include "csp/Csp.h"

#include "csp/Trace.h"
#include "desktop/Pkcs11Library.h"

#include <cstring>

namespace {

// A local snapshot of the PKCS#11 data object, which carries the hash's state from one call to the
// next. The label holds the ALG_ID and the application attribute holds the raw digest session
// handle. Changes made here are lost unless they are written back to the object, as FinishHash
// does.
struct HashObject {
    CK_OBJECT_CLASS cls = 0;
    uint32_t alg = 0;
    uint8_t value[36] = {};
    // Zero means that no value is stored yet, so the digest is still to be finished.
    CK_ULONG valueLen = 0;
    // Stays 0 for CALG_SSL3_SHAMD5, which has no running digest.
    CK_SESSION_HANDLE digestSession = 0;
};

// CPCreateHash calls this after HashSize has accepted the algorithm and the SSL 3 case has been
// set aside, so the final 0 does not reach DigestInit.
CK_MECHANISM_TYPE MechanismOf(ALG_ID alg) { return alg == CALG_MD5 ? CKM_MD5 : alg == CALG_SHA1 ? CKM_SHA_1 : 0; }

// Gives the value length in bytes, and 0 for an algorithm the provider does not hash with; callers
// turn that 0 into NTE_BAD_ALGID. The SSL 3 value is an MD5 and a SHA-1 side by side, 16 + 20 =
// 36.
size_t HashSize(ALG_ID alg)
{
    switch (alg) {
    case CALG_MD5:
        return 16;
    case CALG_SHA1:
        return 20;
    case CALG_SSL3_SHAMD5:
        return 36;
    default:
        return 0;
    }
}

// Reads the object; withValue also reads CKA_VALUE.  Objects that are no hash object
// of this provider (another class, or a label that is no ALG_ID) are refused.
CK_RV ReadHash(CspContext* ctx, HCRYPTHASH hHash, HashObject* h, bool withValue)
{
    // CKA_VALUE must stay last: without withValue the count passed below is 3, which cuts it off.
    CK_ATTRIBUTE full[] = {{CKA_CLASS, &h->cls, sizeof h->cls},
                           {CKA_LABEL, &h->alg, sizeof h->alg},
                           {CKA_APPLICATION, &h->digestSession, sizeof h->digestSession},
                           {CKA_VALUE, h->value, sizeof h->value}};
    CK_RV rv = thePkcs11Library.GetAttributeValue(ctx->hashSession, static_cast<CK_OBJECT_HANDLE>(hHash), full,
                                                  withValue ? 4 : 3);
    if (rv != CKR_OK)
        return rv;
    // The lengths are checked as well as the class, because a foreign data object may carry a
    // shorter label or application string that would fill these fields only in part.
    if (h->cls != CKO_DATA || full[1].ulValueLen != sizeof h->alg || full[2].ulValueLen != sizeof h->digestSession)
        return CKR_OBJECT_HANDLE_INVALID;
    // An object whose value is still empty gives 0 here, the mark FinishHash looks for.
    if (withValue)
        h->valueLen = full[3].ulValueLen;
    return CKR_OK;
}

// Turns a handle that is no hash object into CryptoAPI's NTE_BAD_HASH; other token errors take the
// general mapping.
BOOL HashReadFailed(CK_RV rv)
{
    if (rv == CKR_OBJECT_HANDLE_INVALID)
        return Fail(static_cast<DWORD>(NTE_BAD_HASH));
    return CkrToLastError(rv);
}

// The context and the hash object behind the two handles; FALSE with the last error set.
BOOL OpenHash(HCRYPTPROV hProv, HCRYPTHASH hHash, bool withValue, CspContext** ctx, HashObject* h)
{
    *ctx = CspContextFromHandle(hProv);
    if (!*ctx)
        return FALSE;
    CK_RV rv = ReadHash(*ctx, hHash, h, withValue);
    return rv == CKR_OK ? TRUE : HashReadFailed(rv);
}

// Finishes the digest once and stores the value in the object.
BOOL FinishHash(CspContext* ctx, HCRYPTHASH hHash, HashObject* h)
{
    // DigestFinal ends the token's operation and cannot be repeated, so a stored value is reused.
    // A value put in by CPSetHashParam also ends here, without touching the digest session.
    if (h->valueLen != 0)
        return TRUE;
    // There is no session to finish for an SSL 3 hash: its value has to arrive through
    // CPSetHashParam first.
    if (h->alg == CALG_SSL3_SHAMD5)
        return Fail(static_cast<DWORD>(NTE_BAD_HASH_STATE));
    // Goes in as the room available and comes back as the digest's length, 16 or 20.
    CK_ULONG len = sizeof h->value;
    if (!CkrToLastError(thePkcs11Library.DigestFinal(h->digestSession, h->value, &len)))
        return FALSE;
    // The value is stored in the object so that a later call, which starts from a fresh
    // HashObject, finds it and skips DigestFinal.
    CK_ATTRIBUTE value = {CKA_VALUE, h->value, len};
    if (!CkrToLastError(
            thePkcs11Library.SetAttributeValue(ctx->hashSession, static_cast<CK_OBJECT_HANDLE>(hHash), &value, 1)))
        return FALSE;
    h->valueLen = len;
    return TRUE;
}

// Answers a four-byte parameter in the CryptoAPI manner: a null pbData asks for the size alone,
// and a buffer that is too small fails with the caller's length left unchanged.
BOOL WriteDword(DWORD value, BYTE* pbData, DWORD* pdwDataLen)
{
    if (!pdwDataLen)
        return Fail(ERROR_INVALID_PARAMETER);
    if (pbData) {
        if (*pdwDataLen < 4)
            return Fail(ERROR_MORE_DATA);
        std::memcpy(pbData, &value, 4);
    }
    *pdwDataLen = 4;
    return TRUE;
}

} // namespace

// Reads the algorithm without finishing the digest, so CPSignHash can choose its login operation
// before the value is needed.
BOOL HashAlgorithm(CspContext* ctx, HCRYPTHASH hHash, ALG_ID* alg)
{
    HashObject h;
    CK_RV rv = ReadHash(ctx, hHash, &h, false);
    if (rv != CKR_OK)
        return HashReadFailed(rv);
    if (HashSize(h.alg) == 0)
        return Fail(static_cast<DWORD>(NTE_BAD_ALGID));
    *alg = h.alg;
    return TRUE;
}

// The caller's value buffer must hold 36 bytes, the longest case. Asking for the value finishes
// the digest, so no more data can be added to it afterwards.
BOOL FinishedHashValue(CspContext* ctx, HCRYPTHASH hHash, ALG_ID* alg, uint8_t* value, size_t* length)
{
    HashObject h;
    CK_RV rv = ReadHash(ctx, hHash, &h, true);
    if (rv != CKR_OK)
        return HashReadFailed(rv);
    if (HashSize(h.alg) == 0)
        return Fail(static_cast<DWORD>(NTE_BAD_ALGID));
    if (!FinishHash(ctx, hHash, &h))
        return FALSE;
    *alg = h.alg;
    std::memcpy(value, h.value, h.valueLen);
    *length = h.valueLen;
    return TRUE;
}

extern "C" BOOL WINAPI CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash)
{
    char alg[64], flags[300];
    // The trace is written before any check, so refused calls show up in it too.
    TraceEntry("CPCreateHash\n   hProv:      %016llx\n   Algid:      %s\n   dwFlags:    %s\n   phHash:     %016llx\n\n",
               TracePtr(hProv), FormatAlgId(alg, Algid), FormatFlags(flags, dwFlags), TracePtr(phHash));
    return Traced([&]() -> BOOL {
        if (dwFlags != 0)
            return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
        if (hKey != 0)
            return Fail(static_cast<DWORD>(NTE_BAD_KEY));
        CspContext* ctx = CspLiveContext(hProv);
        if (!ctx)
            return FALSE;
        if (HashSize(Algid) == 0)
            return Fail(static_cast<DWORD>(NTE_BAD_ALGID));
        if (!phHash)
            return Fail(ERROR_INVALID_PARAMETER);
        CK_SESSION_HANDLE digest = 0;
        // An SSL 3 hash is computed by the caller and set as a whole, so it gets no digest session
        // and the handle stays 0.
        if (Algid != CALG_SSL3_SHAMD5) {
            // A PKCS#11 session runs one digest at a time, so several hashes open at once need a
            // session each.
            if (!CkrToLastError(
                    thePkcs11Library.OpenSession(CRYPTO_TOKEN_SLOT, CKF_SERIAL_SESSION, nullptr, nullptr, &digest)))
                return FALSE;
            CK_MECHANISM mech = {MechanismOf(Algid), nullptr, 0};
            CK_RV rv = thePkcs11Library.DigestInit(digest, &mech);
            if (rv != CKR_OK) {
                thePkcs11Library.CloseSession(digest);
                return CkrToLastError(rv);
            }
        }
        CK_OBJECT_CLASS cls = CKO_DATA;
        uint32_t label = Algid;
        // The empty CKA_VALUE marks the digest as unfinished, and CKA_APPLICATION keeps the bytes
        // of the session handle, which is how later calls find the running digest again.
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                               {CKA_LABEL, &label, sizeof label},
                               {CKA_VALUE, nullptr, 0},
                               {CKA_APPLICATION, &digest, sizeof digest}};
        CK_OBJECT_HANDLE object = 0;
        CK_RV rv = thePkcs11Library.CreateObject(ctx->hashSession, tmpl, 4, &object);
        if (rv != CKR_OK) {
            // With no object to record it, the session handle would be lost and the session would
            // stay open.
            if (digest)
                thePkcs11Library.CloseSession(digest);
            return CkrToLastError(rv);
        }
        *phHash = object;
        TraceNumber("hHash", object);
        return TRUE;
    });
}

extern "C" BOOL WINAPI CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen,
                                  DWORD dwFlags)
{
    char flags[300];
    TraceEntry("CPHashData\n   hProv:      %016llx\n   hHash:      %016llx\n   pbData:     %016llx\n   dwDataLen:  "
               "%08x\n   dwFlags:    %s\n\n",
               TracePtr(hProv), TracePtr(hHash), TracePtr(pbData), static_cast<unsigned>(dwDataLen),
               FormatFlags(flags, dwFlags));
    return Traced([&]() -> BOOL {
        if (dwFlags != 0)
            return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
        CspContext* ctx = CspContextFromHandle(hProv);
        if (!ctx)
            return FALSE;
        HashObject h;
        if (!CkrToLastError(ReadHash(ctx, hHash, &h, false)))
            return FALSE;
        // An SSL 3 hash has no digest session that could take data.
        if (h.alg == CALG_SSL3_SHAMD5)
            return Fail(static_cast<DWORD>(NTE_BAD_HASH_STATE));
        if (h.alg != CALG_MD5 && h.alg != CALG_SHA1)
            return Fail(static_cast<DWORD>(NTE_BAD_HASH));
        return CkrToLastError(thePkcs11Library.DigestUpdate(h.digestSession, const_cast<BYTE*>(pbData),
                                                            static_cast<CK_ULONG>(dwDataLen)));
    });
}

extern "C" BOOL WINAPI CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData,
                                      DWORD* pdwDataLen, DWORD dwFlags)
{
    char param[64], flags[300];
    TraceEntry("CPGetHashParam\n   hProv:      %016llx\n   hHash:      %016llx\n   dwParam:    %s\n   pbData:     "
               "%016llx\n   pdwDataLen: %016llx\n   dwFlags:    %s\n\n",
               TracePtr(hProv), TracePtr(hHash), FormatHashParam(param, dwParam), TracePtr(pbData),
               TracePtr(pdwDataLen), FormatFlags(flags, dwFlags));
    return Traced([&]() -> BOOL {
        CspContext* ctx = nullptr;
        HashObject h;
        // The stored value is read too, so that FinishHash can see whether an earlier call has
        // already finished the digest.
        if (!OpenHash(hProv, hHash, true, &ctx, &h))
            return FALSE;
        if (dwParam != HP_ALGID && dwParam != HP_HASHVAL && dwParam != HP_HASHSIZE)
            return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
        if (dwFlags != 0)
            return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
        size_t size = HashSize(h.alg);
        if (size == 0)
            return Fail(static_cast<DWORD>(NTE_BAD_ALGID));
        if (!pdwDataLen)
            return Fail(ERROR_INVALID_PARAMETER);
        if (dwParam == HP_ALGID)
            return WriteDword(h.alg, pbData, pdwDataLen);
        if (dwParam == HP_HASHSIZE)
            return WriteDword(static_cast<DWORD>(size), pbData, pdwDataLen);
        // The size comes from the algorithm alone, so a size query leaves the digest running and
        // more data can still be hashed.
        if (!pbData) {
            *pdwDataLen = static_cast<DWORD>(size);
            return TRUE;
        }
        // Checked before FinishHash, so a buffer that is too small does not end the digest.
        if (*pdwDataLen < size)
            return Fail(ERROR_MORE_DATA);
        if (!FinishHash(ctx, hHash, &h))
            return FALSE;
        std::memcpy(pbData, h.value, h.valueLen);
        *pdwDataLen = static_cast<DWORD>(h.valueLen);
        return TRUE;
    });
}

extern "C" BOOL WINAPI CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData,
                                      DWORD dwFlags)
{
    char param[64], flags[300];
    TraceEntry("CPSetHashParam\n   hProv:      %016llx\n   hHash:      %016llx\n   dwParam:    %s\n   pbData:     "
               "%016llx\n   dwFlags:    %s\n\n",
               TracePtr(hProv), TracePtr(hHash), FormatHashParam(param, dwParam), TracePtr(pbData),
               FormatFlags(flags, dwFlags));
    return Traced([&]() -> BOOL {
        CspContext* ctx = nullptr;
        HashObject h;
        if (!OpenHash(hProv, hHash, false, &ctx, &h))
            return FALSE;
        if (dwParam != HP_HASHVAL)
            return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
        if (dwFlags != 0)
            return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
        size_t size = HashSize(h.alg);
        if (size == 0)
            return Fail(static_cast<DWORD>(NTE_BAD_ALGID));
        if (!pbData)
            return Fail(ERROR_INVALID_PARAMETER);
        // The caller passes no length: the algorithm decides how many bytes are read from pbData,
        // for example 20 for SHA-1 and 36 for SSL 3.
        CK_ATTRIBUTE value = {CKA_VALUE, const_cast<BYTE*>(pbData), static_cast<CK_ULONG>(size)};
        // Once the object holds a value, FinishHash returns it as it is.
        return CkrToLastError(
            thePkcs11Library.SetAttributeValue(ctx->hashSession, static_cast<CK_OBJECT_HANDLE>(hHash), &value, 1));
    });
}

extern "C" BOOL WINAPI CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash)
{
    TraceEntry("CPDestroyHash\n   hProv:      %016llx\n   hHash:      %016llx\n\n", TracePtr(hProv), TracePtr(hHash));
    return Traced([&]() -> BOOL {
        CspContext* ctx = nullptr;
        HashObject h;
        if (!OpenHash(hProv, hHash, false, &ctx, &h))
            return FALSE;
        // The session is closed before the object goes, because the object holds the record of its
        // handle. If the close fails, the object stays and the hash handle can still be used to
        // try again.
        if (h.alg == CALG_MD5 || h.alg == CALG_SHA1) {
            if (!CkrToLastError(thePkcs11Library.CloseSession(h.digestSession)))
                return FALSE;
        } else if (h.alg != CALG_SSL3_SHAMD5) {
            return Fail(static_cast<DWORD>(NTE_BAD_ALGID));
        }
        return CkrToLastError(thePkcs11Library.DestroyObject(ctx->hashSession, static_cast<CK_OBJECT_HANDLE>(hHash)));
    });
}
