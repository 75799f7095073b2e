// Session keys through a Microsoft provider: a SIMPLEBLOB is unwrapped with the private
// exchange key on the token and the key value handed to the Microsoft provider, which
// does the symmetric work.  A map held as PKCS#11 session objects remembers which
// Microsoft provider context owns each such key.
//
// By design the unwrapped value leaves the token in clear, and the Microsoft provider's
// key container "Our Fake ImportKey" (an exchange key whose exponents are one, so that
// its RSA operations leave numbers unchanged) stays in the user's key store.
#include "csp/Csp.h"

#include "csp/Trace.h"
#include "desktop/Pkcs11Library.h"

#include <cstring>
#include <vector>

namespace {

const char kImportContainer[] = "Our Fake ImportKey";

// The attribute holds a pointer to the value and no copy, so the value must outlive the PKCS#11
// call. The const is cast away because CK_ATTRIBUTE serves both for templates that are read and
// for buffers that are filled.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* value, size_t length)
{
    return CK_ATTRIBUTE{type, const_cast<void*>(value), static_cast<CK_ULONG>(length)};
}

// The choice is made once per process and then kept, so that Acquire creates, opens and deletes
// the import container under one and the same provider. The context acquired here is only a probe
// and is released at once.
const char* MicrosoftProviderName()
{
    static const char* name = [] {
        HCRYPTPROV p = 0;
        if (CryptAcquireContextA(&p, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
            CryptReleaseContext(p, 0);
            return MS_ENHANCED_PROV_A;
        }
        return MS_DEF_PROV_A;
    }();
    return name;
}

// The flags select the action: 0 opens the container, CRYPT_NEWKEYSET creates it and
// CRYPT_DELETEKEYSET removes it. After a deletion *prov holds no usable context.
BOOL Acquire(HCRYPTPROV* prov, DWORD flags)
{
    return CryptAcquireContextA(prov, kImportContainer, MicrosoftProviderName(), PROV_RSA_FULL, flags);
}

// Generates an ordinary exchange key, exports it, sets its exponents to one and imports the result
// into a fresh container. Since m^1 mod n is m, the Microsoft provider then "decrypts" a block to
// itself, which lets ImportPlainSessionKey write a key blob without encrypting it.
BOOL PrepareImportKeyContainer()
{
    HCRYPTPROV prov = 0;
    if (Acquire(&prov, 0)) {
        HCRYPTKEY key = 0;
        // A container that already has an exchange key is used as it stands, so the slow key
        // generation is normally needed only once per user. One without such a key is rebuilt
        // below.
        BOOL have = CryptGetUserKey(prov, AT_KEYEXCHANGE, &key);
        if (have)
            CryptDestroyKey(key);
        CryptReleaseContext(prov, 0);
        if (have)
            return TRUE;
    }
    // The result is ignored because there may be nothing to delete; what counts is that the
    // creation succeeds.
    Acquire(&prov, CRYPT_DELETEKEYSET);
    if (!Acquire(&prov, CRYPT_NEWKEYSET))
        return FALSE;
    HCRYPTKEY key = 0;
    std::vector<BYTE> blob(1024);
    DWORD len = static_cast<DWORD>(blob.size());
    BOOL ok = CryptGenKey(prov, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, &key) &&
              CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, blob.data(), &len);
    if (key)
        CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    if (!ok || len < 20)
        return FALSE;
    DWORD bits;
    // The bit length is at offset 12 of a PRIVATEKEYBLOB, after the 8-byte header and the magic,
    // the public exponent at 16 and the modulus at 20. Five half-length numbers follow (both
    // primes, both CRT exponents, the coefficient), then the private exponent. For 1024 bits n is
    // 128 and h is 64, so the blob needs 20 + 128 + 320 + 128 = 596 bytes.
    std::memcpy(&bits, blob.data() + 12, 4);
    size_t n = bits / 8, h = bits / 16;
    if (20 + n + 5 * h + n > len)
        return FALSE;
    DWORD one = 1;
    std::memcpy(blob.data() + 16, &one, 4);
    // For 1024 bits the two CRT exponents start at 276 and 340. The private exponent starts at
    // 468, past the second CRT exponent and the coefficient.
    BYTE* exponent1 = blob.data() + 20 + n + 2 * h;
    BYTE* exponent2 = exponent1 + h;
    BYTE* privateExponent = exponent2 + 2 * h;
    // The numbers are stored least significant byte first, so one is a 1 in the first byte with
    // zeros after it. The CRT exponents are changed along with the private exponent because a
    // private operation may use either form.
    for (BYTE* part : {exponent1, exponent2}) {
        std::memset(part, 0, h);
        part[0] = 1;
    }
    std::memset(privateExponent, 0, n);
    privateExponent[0] = 1;
    // The container with the generated key must go before the changed key can have a new one.
    // NTE_BAD_KEYSET means it is already gone and is accepted.
    if (!Acquire(&prov, CRYPT_DELETEKEYSET) && GetLastError() != static_cast<DWORD>(NTE_BAD_KEYSET))
        return FALSE;
    if (!Acquire(&prov, CRYPT_NEWKEYSET))
        return FALSE;
    // Destroying the handle afterwards frees only the handle; the imported key pair stays in the
    // container.
    ok = CryptImportKey(prov, blob.data(), len, 0, 0, &key);
    if (ok)
        CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    SecureZeroMemory(blob.data(), blob.size());
    return ok;
}

// Builds a SIMPLEBLOB around the plain key value and lets the Microsoft provider import it with
// the exponent-one key. On success the caller owns both *hKey and *prov, and the context must stay
// open as long as the key is used. On failure *prov is 0 and the last error is that of the failed
// step.
BOOL ImportPlainSessionKey(HCRYPTPROV* prov, const BYTE* value, size_t n, ALG_ID alg, HCRYPTKEY* hKey)
{
    *prov = 0;
    if (!Acquire(prov, 0))
        return FALSE;
    HCRYPTKEY exchange = 0;
    DWORD bits = 0, len = sizeof bits;
    BOOL ok = CryptGetUserKey(*prov, AT_KEYEXCHANGE, &exchange) &&
              CryptGetKeyParam(exchange, KP_BLOCKLEN, reinterpret_cast<BYTE*>(&bits), &len, 0);
    size_t block = bits / 8;
    // The padding takes 11 bytes: the leading 0 and 2, at least eight filler bytes and the 0
    // before the key. A 16-byte key therefore needs a block of at least 27 bytes.
    if (ok && block < n + 11) {
        SetLastError(static_cast<DWORD>(NTE_BAD_KEY));
        ok = FALSE;
    }
    if (ok) {
        // PKCS #1 block type 2 with a fixed filler, least significant byte first.
        std::vector<BYTE> blob(block + 12, 0);
        blob[0] = SIMPLEBLOB;
        blob[1] = 2;
        std::memcpy(blob.data() + 4, &alg, 4);
        ALG_ID keyx = CALG_RSA_KEYX;
        std::memcpy(blob.data() + 8, &keyx, 4);
        // The block is written back to front. With a 128-byte block and a 16-byte key, the
        // reversed key fills 0 to 15, the separator is at 16, 109 filler bytes run from 17 to 125,
        // and the 2 and 0 end it at 126 and 127. The filler must not contain a zero, which would
        // be taken as the separator.
        BYTE* p = blob.data() + 12;
        for (size_t i = 0; i < n; ++i)
            p[i] = value[n - 1 - i];
        p[n] = 0;
        std::memset(p + n + 1, 0xAA, block - n - 3);
        p[block - 2] = 2;
        p[block - 1] = 0;
        // CRYPT_NO_SALT keeps the provider from adding salt to a 40-bit key, which would make it
        // differ from the sender's.
        ok = CryptImportKey(*prov, blob.data(), static_cast<DWORD>(blob.size()), exchange, CRYPT_NO_SALT, hKey);
        SecureZeroMemory(blob.data(), blob.size());
    }
    // Saved before the cleanup calls, which may overwrite it.
    DWORD error = GetLastError();
    if (exchange)
        CryptDestroyKey(exchange);
    if (!ok) {
        CryptReleaseContext(*prov, 0);
        *prov = 0;
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

// The result -1 stands for an algorithm that cannot be imported; ImportSimpleBlob turns it into
// NTE_BAD_TYPE.
CK_KEY_TYPE SessionKeyType(ALG_ID alg)
{
    switch (alg) {
    case CALG_DES:
        return CKK_DES;
    case CALG_RC2:
        return CKK_RC2;
    case CALG_3DES:
        return CKK_DES3;
    case CALG_RC4:
        return CKK_RC4;
    default:
        return static_cast<CK_KEY_TYPE>(-1);
    }
}

// The map object of a session key, or 0.  The map lives with the hash objects in the
// session that does not take part in swaps.
CK_OBJECT_HANDLE FindMapEntry(CspContext* ctx, HCRYPTKEY key)
{
    // The label holds the raw bytes of the key handle, not text, so the search matches the handle
    // exactly.
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE tmpl[] = {Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_LABEL, &key, sizeof key)};
    // Room for two results makes an ambiguous match visible: only a single hit counts, and two are
    // treated like none.
    CK_OBJECT_HANDLE found[2];
    CK_ULONG n = 0;
    if (thePkcs11Library.FindObjectsInit(ctx->hashSession, tmpl, 2) != CKR_OK)
        return 0;
    if (thePkcs11Library.FindObjects(ctx->hashSession, found, 2, &n) != CKR_OK)
        n = 0;
    // Ends the search even when FindObjects failed, since a session can run only one search at a
    // time.
    thePkcs11Library.FindObjectsFinal(ctx->hashSession);
    return n == 1 ? found[0] : 0;
}

// An entry already stored under this handle value is overwritten, not doubled; a second one would
// make FindMapEntry find two and return 0.
BOOL StoreSessionKeyProvider(CspContext* ctx, HCRYPTKEY key, HCRYPTPROV provider)
{
    CK_OBJECT_HANDLE entry = FindMapEntry(ctx, key);
    if (entry) {
        CK_ATTRIBUTE value = Attr(CKA_VALUE, &provider, sizeof provider);
        return CkrToLastError(thePkcs11Library.SetAttributeValue(ctx->hashSession, entry, &value, 1));
    }
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE tmpl[] = {Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_LABEL, &key, sizeof key),
                           Attr(CKA_VALUE, &provider, sizeof provider)};
    return CkrToLastError(thePkcs11Library.CreateObject(ctx->hashSession, tmpl, 3, &entry));
}

} // namespace

// FALSE also tells the caller that the key is not an imported session key; CPDecrypt relies on
// this. No last error is set here for that case.
BOOL LookupSessionKeyProvider(CspContext* ctx, HCRYPTKEY key, HCRYPTPROV* provider)
{
    if (key == 0)
        return FALSE;
    CK_OBJECT_HANDLE entry = FindMapEntry(ctx, key);
    if (!entry)
        return FALSE;
    CK_ATTRIBUTE value = Attr(CKA_VALUE, provider, sizeof *provider);
    // The length is compared too, so that a shorter value is not taken for a complete handle.
    return thePkcs11Library.GetAttributeValue(ctx->hashSession, entry, &value, 1) == CKR_OK &&
           value.ulValueLen == sizeof *provider;
}

// The key is destroyed before the context it lives in. If that fails, the context and the map
// entry are left as they were and the key can still be looked up.
BOOL DestroySessionKey(CspContext* ctx, HCRYPTKEY key, HCRYPTPROV provider)
{
    if (!CryptDestroyKey(key))
        return FALSE;
    CryptReleaseContext(provider, 0);
    // The entry goes with the key, so that the freed handle is never used again.
    CK_OBJECT_HANDLE entry = FindMapEntry(ctx, key);
    if (entry)
        thePkcs11Library.DestroyObject(ctx->hashSession, entry);
    return TRUE;
}

// hPubKey is the PKCS#11 handle of the exchange public key, and its CKA_ID leads to the private
// key that unwraps the blob. The clear value then moves from the token through a local buffer into
// the Microsoft provider, and the map records the new key's context.
BOOL ImportSimpleBlob(CspContext* ctx, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                      HCRYPTKEY* phKey)
{
    // The fixed part takes 12 bytes (8 of header, 4 for the wrapping algorithm) and PKCS #1
    // padding at least 11, so fewer than 23 bytes cannot hold a wrapped key. The check also covers
    // the reads at offsets 4 and 8.
    if (dwDataLen < 12 + 11)
        return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
    ALG_ID alg, wrapping;
    std::memcpy(&alg, pbData + 4, 4);
    std::memcpy(&wrapping, pbData + 8, 4);
    if (wrapping != CALG_RSA_KEYX)
        return Fail(static_cast<DWORD>(NTE_BAD_ALGID));
    CK_KEY_TYPE keyType = SessionKeyType(alg);
    if (keyType == static_cast<CK_KEY_TYPE>(-1))
        return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
    CK_OBJECT_HANDLE pub = static_cast<CK_OBJECT_HANDLE>(hPubKey);
    CK_ATTRIBUTE idAttr = Attr(CKA_ID, nullptr, 0);
    if (!CkrToLastError(thePkcs11Library.GetAttributeValue(ctx->hSession, pub, &idAttr, 1)))
        return FALSE;
    std::vector<uint8_t> id(idAttr.ulValueLen);
    idAttr.pValue = id.data();
    if (!CkrToLastError(thePkcs11Library.GetAttributeValue(ctx->hSession, pub, &idAttr, 1)))
        return FALSE;
    CK_OBJECT_HANDLE priv = 0;
    // The first pass searches without a login, so the user is not asked for a PIN when the key is
    // already visible. Only if that finds no single key does the second pass log in and search
    // again.
    for (int pass = 0; pass < 2 && !priv; ++pass) {
        // Private keys show only on a logged-in token.
        if (pass == 1 && !EnsureLogin(ctx, kOpDecrypt, AT_KEYEXCHANGE))
            return FALSE;
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_KEY_TYPE rsa = CKK_RSA;
        CK_ATTRIBUTE tmpl[] = {Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_KEY_TYPE, &rsa, sizeof rsa),
                               Attr(CKA_ID, id.data(), id.size())};
        CK_OBJECT_HANDLE found[2];
        CK_ULONG n = 0;
        if (thePkcs11Library.FindObjectsInit(ctx->hSession, tmpl, 3) == CKR_OK) {
            if (thePkcs11Library.FindObjects(ctx->hSession, found, 2, &n) != CKR_OK)
                n = 0;
            thePkcs11Library.FindObjectsFinal(ctx->hSession);
        }
        // Two private keys with the same ID are refused like a missing one, because the right one
        // cannot be told.
        if (n == 1)
            priv = found[0];
        else
            SetLastError(static_cast<DWORD>(NTE_BAD_KEY));
    }
    if (!priv)
        return FALSE;
    // A session of the crypto token gives the unwrapped object a label of its own; it is
    // closed again when the import ends.
    CK_SESSION_HANDLE labelSession = 0;
    if (!CkrToLastError(
            thePkcs11Library.OpenSession(CRYPTO_TOKEN_SLOT, CKF_SERIAL_SESSION, nullptr, nullptr, &labelSession)))
        return FALSE;
    // Copied because the bytes are reversed in place and the caller's blob is const. CryptoAPI
    // stores the RSA block least significant byte first, PKCS#11 expects the most significant
    // first.
    std::vector<uint8_t> wrapped(pbData + 12, pbData + dwDataLen);
    ReverseBytes(wrapped.data(), wrapped.size());
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // CKA_TOKEN is left out and defaults to false, so the unwrapped key is a session object and is
    // not stored permanently.
    CK_ATTRIBUTE tmpl[] = {Attr(CKA_CLASS, &secret, sizeof secret), Attr(CKA_KEY_TYPE, &keyType, sizeof keyType),
                           Attr(CKA_DECRYPT, &yes, 1), Attr(CKA_ENCRYPT, &no, 1),
                           Attr(CKA_LABEL, &labelSession, sizeof labelSession)};
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    CK_OBJECT_HANDLE unwrapped = 0;
    CK_RV rv = thePkcs11Library.UnwrapKey(ctx->hSession, &mech, priv, wrapped.data(),
                                          static_cast<CK_ULONG>(wrapped.size()), tmpl, 5, &unwrapped);
    BOOL ok = CkrToLastError(rv);
    // Large enough for a three-key DES3 value of 24 bytes. A longer value makes GetAttributeValue
    // fail, and the import with it.
    uint8_t value[24];
    CK_ATTRIBUTE valueAttr = Attr(CKA_VALUE, value, sizeof value);
    if (ok)
        ok = CkrToLastError(thePkcs11Library.GetAttributeValue(ctx->hSession, unwrapped, &valueAttr, 1));
    HCRYPTPROV provider = 0;
    // The container must be ready before the import opens it. ulValueLen now holds the real length
    // of the value, no longer the size of the buffer.
    if (ok)
        ok = PrepareImportKeyContainer() && ImportPlainSessionKey(&provider, value, valueAttr.ulValueLen, alg, phKey);
    // Success and failure share this cleanup. The error is kept across it, as the calls below
    // could change it.
    DWORD error = GetLastError();
    SecureZeroMemory(value, sizeof value);
    if (unwrapped)
        thePkcs11Library.DestroyObject(ctx->hSession, unwrapped);
    thePkcs11Library.CloseSession(labelSession);
    SetLastError(error);
    if (!ok)
        return FALSE;
    // Without a map entry CPDecrypt could not recognise the key, so a failed store undoes the
    // import: the key is destroyed first, then its context, and the caller gets a zero handle.
    if (!StoreSessionKeyProvider(ctx, *phKey, provider)) {
        error = GetLastError();
        CryptDestroyKey(*phKey);
        CryptReleaseContext(provider, 0);
        *phKey = 0;
        return Fail(error);
    }
    TraceNumber("hKey", *phKey);
    return TRUE;
}

extern "C" BOOL WINAPI CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags,
                                 BYTE* pbData, DWORD* pdwDataLen)
{
    char flags[300];
    TraceEntry("CPDecrypt\n   hProv:      %016llx\n   hKey:       %016llx\n   hHash:      %016llx\n   Final:      "
               "%01x\n   dwFlags:    %s\n   pbData:     %016llx\n   dwDataLen:  %016llx\n\n",
               TracePtr(hProv), TracePtr(hKey), TracePtr(hHash), static_cast<unsigned>(Final),
               FormatFlags(flags, dwFlags), TracePtr(pbData), TracePtr(pdwDataLen));
    return Traced([&]() -> BOOL {
        CspContext* ctx = CspContextFromHandle(hProv);
        if (!ctx)
            return FALSE;
        HCRYPTPROV provider = 0;
        if (!LookupSessionKeyProvider(ctx, hKey, &provider))
            return Fail(ERROR_CALL_NOT_IMPLEMENTED);
        // The provider's hash handles mean nothing to the Microsoft provider.
        if (hHash != 0)
            return Fail(static_cast<DWORD>(NTE_BAD_HASH));
        // hKey is the Microsoft provider's own handle and is passed on unchanged. The context
        // found above only proves that the key came from ImportSimpleBlob.
        return CryptDecrypt(hKey, 0, Final, dwFlags, pbData, pdwDataLen);
    });
}
