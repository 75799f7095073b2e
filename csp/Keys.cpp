// Keys, certificates and signatures: CryptoAPI's AT_KEYEXCHANGE and AT_SIGNATURE key
// pairs of a container mapped onto RSA key objects and X.509 certificate objects of
// the token, public-key blobs, and signatures made and checked by the token.
#include "csp/Csp.h"

#include "csp/Trace.h"
#include "desktop/Config.h"
#include "desktop/Pkcs11Library.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Attributes point at their values, so these two constants give the templates an address to use.
const CK_BBOOL kTrue = CK_TRUE;
const CK_BBOOL kFalse = CK_FALSE;

// SignatureBlock puts these 18 bytes in front of the 16-byte MD5 value, which makes a block of 34
// bytes.
const uint8_t kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                              0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
// The same for SHA-1: 15 bytes and a 20-byte value make 35.
const uint8_t kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                               0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

// Stores the pointer without copying what it points to, so the value must outlive the attribute.
// The const_cast is there because CK_ATTRIBUTE has one non-const pointer for both reading and
// writing.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* value, size_t length)
{
    return CK_ATTRIBUTE{type, const_cast<void*>(value), static_cast<CK_ULONG>(length)};
}

// A certificate context made from DER bytes for crypt32's extension readers.
struct CertContext {
    // Stays null for empty input or bytes that do not parse as a certificate. Extension
    // dereferences it unchecked, so callers test cert first.
    PCCERT_CONTEXT cert = nullptr;
    CertContext(const uint8_t* der, size_t length)
    {
        if (der && length)
            cert =
                CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der, static_cast<DWORD>(length));
    }
    ~CertContext()
    {
        if (cert)
            CertFreeCertificateContext(cert);
    }
    PCERT_EXTENSION Extension(const char* oid) const
    {
        return CertFindExtension(oid, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
    }
};

// basicConstraints present with the cA BOOLEAN TRUE directly after its SEQUENCE header.
bool IsCaCertificateContext(const CertContext& c)
{
    PCERT_EXTENSION ext = c.Extension(szOID_BASIC_CONSTRAINTS2);
    // For the value 30 03 01 01 FF, byte 2 is the BOOLEAN tag, byte 3 its length and byte 4 is
    // nonzero, so it is a CA. An empty SEQUENCE, 30 00, is too short and counts as no CA.
    return ext && ext->Value.cbData > 4 && ext->Value.pbData[2] == 1 && ext->Value.pbData[3] == 1 &&
           ext->Value.pbData[4] != 0;
}

// Bytes that do not parse count as no CA certificate, so callers deal with unreadable data
// themselves.
bool IsCaCertificate(const uint8_t* der, size_t length)
{
    CertContext c(der, length);
    return c.cert && IsCaCertificateContext(c);
}

// Tests the certificate's key usage bits against mask, where one matching bit is enough. A
// certificate without the extension passes, since nothing restricts its key.
bool HasKeyUsage(uint8_t mask, const uint8_t* der, size_t length)
{
    CertContext c(der, length);
    if (!c.cert)
        return false;
    PCERT_EXTENSION ext = c.Extension(szOID_KEY_USAGE);
    if (!ext)
        return true;
    // The extension is a BIT STRING: tag, length, count of unused bits, then the bits. For 03 02
    // 05 A0 the byte tested is A0, so mask 0x80 or 0x20 passes and 0x40 does not.
    return ext->Value.cbData > 3 && (ext->Value.pbData[3] & mask) != 0;
}

// Unlike HasKeyUsage, this needs the usage to be listed: a certificate that names none gives
// false.
bool HasEnhancedKeyUsage(const char* oid, const uint8_t* der, size_t length)
{
    CertContext c(der, length);
    if (!c.cert)
        return false;
    DWORD size = 0;
    if (!CertGetEnhancedKeyUsage(c.cert, 0, nullptr, &size) || size == 0)
        return false;
    // The buffer holds the structure and the OID strings it points to, so it has to live until the
    // loop is done.
    std::vector<uint8_t> buffer(size);
    PCERT_ENHKEY_USAGE usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(buffer.data());
    if (!CertGetEnhancedKeyUsage(c.cert, 0, usage, &size))
        return false;
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i)
        if (std::strcmp(usage->rgpszUsageIdentifier[i], oid) == 0)
            return true;
    return false;
}

bool HasSmartCardLogonEku(const uint8_t* der, size_t length)
{
    return HasEnhancedKeyUsage("1.3.6.1.4.1.311.20.2.2", der, length);
}

// Works out the name that this slot and certificate would have as a container and compares it
// exactly, case included.
bool MatchesContainerName(const char* name, CK_SLOT_ID slot, const uint8_t* der, size_t length)
{
    char expected[64];
    return CertContainerName(expected, sizeof expected, slot, der, length) && std::strcmp(name, expected) == 0;
}

// Reads a byte attribute of any length.
bool ReadBytes(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, std::vector<uint8_t>& out)
{
    // The first call has no buffer and yields the length, the second fetches the bytes. An
    // attribute the token will not reveal reports CK_UNAVAILABLE_INFORMATION, which must not be
    // used as a size. An empty attribute succeeds with an empty vector.
    CK_ATTRIBUTE a = {type, nullptr, 0};
    if (thePkcs11Library.GetAttributeValue(s, o, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return false;
    out.resize(a.ulValueLen);
    a.pValue = out.data();
    return thePkcs11Library.GetAttributeValue(s, o, &a, 1) == CKR_OK;
}

// Runs a search for at most max objects; the number found.
CK_ULONG Search(CK_SESSION_HANDLE s, CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* found, CK_ULONG max)
{
    CK_ULONG hits = 0;
    if (thePkcs11Library.FindObjectsInit(s, tmpl, count) != CKR_OK)
        return 0;
    // A failed search counts as no hits, but FindObjectsFinal must still run: a session holds one
    // search at a time, and one left open would make the next FindObjectsInit fail.
    if (thePkcs11Library.FindObjects(s, found, max, &hits) != CKR_OK)
        hits = 0;
    thePkcs11Library.FindObjectsFinal(s);
    return hits;
}

// The key name of the generation templates: the container name, or for "\label\name"
// the text after the second backslash.
std::string KeyName(const char* container)
{
    // "\card\mykey" gives "mykey"; "\card" has no second backslash and is used whole.
    if (container[0] == '\\') {
        const char* second = std::strchr(container + 1, '\\');
        if (second)
            return second + 1;
    }
    return container;
}

// A certificate and its key pair share their CKA_ID, and this follows that link from the
// certificate to one half of the pair.
bool FindKeyByCertificateId(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE cert, bool wantPrivate, CK_OBJECT_HANDLE* key)
{
    std::vector<uint8_t> id;
    if (!ReadBytes(s, cert, CKA_ID, id))
        return false;
    CK_OBJECT_CLASS cls = wantPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
    CK_ATTRIBUTE tmpl[] = {Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_ID, id.data(), id.size())};
    CK_OBJECT_HANDLE found[2];
    // Two results are asked for so that a doubled id shows up as 2 and is refused, where a limit
    // of 1 would pick one of them unnoticed.
    if (Search(s, tmpl, 2, found, 2) != 1)
        return false;
    *key = found[0];
    return true;
}

// The last resort of the key search: picks a key by what it may do, with no regard to the
// container name. The first candidate whose certificate is not a CA certificate wins.
bool FindKeyByUsage(CspContext* ctx, DWORD spec, bool wantPrivate, CK_OBJECT_HANDLE* key)
{
    CK_OBJECT_CLASS cls = wantPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
    // A private key is described by sign, unwrap and decrypt, its public half by the matching
    // verify, wrap and encrypt.
    std::vector<CK_ATTRIBUTE> tmpl = {Attr(CKA_CLASS, &cls, sizeof cls),
                                      Attr(wantPrivate ? CKA_SIGN : CKA_VERIFY, &kTrue, 1)};
    // A signature key must be barred from both wrapping and encryption, an exchange key must be
    // able to wrap. Any other spec accepts whatever key signs or verifies.
    if (spec == AT_SIGNATURE) {
        tmpl.push_back(Attr(wantPrivate ? CKA_UNWRAP : CKA_WRAP, &kFalse, 1));
        tmpl.push_back(Attr(wantPrivate ? CKA_DECRYPT : CKA_ENCRYPT, &kFalse, 1));
    } else if (spec == AT_KEYEXCHANGE) {
        tmpl.push_back(Attr(wantPrivate ? CKA_UNWRAP : CKA_WRAP, &kTrue, 1));
    }
    CK_OBJECT_HANDLE candidates[64];
    CK_ULONG count = Search(ctx->hSession, tmpl.data(), static_cast<CK_ULONG>(tmpl.size()), candidates, 64);
    for (CK_ULONG i = 0; i < count; ++i) {
        std::vector<uint8_t> id;
        if (!ReadBytes(ctx->hSession, candidates[i], CKA_ID, id))
            continue;
        CK_SESSION_HANDLE s;
        // Opened anew for each candidate, so nothing between here and CloseSession may leave the
        // loop early.
        if (thePkcs11Library.OpenSession(ctx->slotID, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK)
            continue;
        CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
        CK_ATTRIBUTE certTmpl[] = {Attr(CKA_CLASS, &certClass, sizeof certClass), Attr(CKA_ID, id.data(), id.size())};
        CK_OBJECT_HANDLE cert;
        // A key without a certificate is acceptable, as is one whose certificate cannot be read; a
        // CA certificate is what rules a key out.
        bool acceptable = true;
        if (Search(s, certTmpl, 2, &cert, 1) == 1) {
            std::vector<uint8_t> der;
            acceptable = !(ReadBytes(s, cert, CKA_VALUE, der) && IsCaCertificate(der.data(), der.size()));
        }
        thePkcs11Library.CloseSession(s);
        if (acceptable) {
            *key = candidates[i];
            return true;
        }
    }
    return false;
}

// One pass of the key search in the active session: steps 2 to 4.
bool FindUserKeyPass(CspContext* ctx, DWORD spec, int variant, bool wantPrivate, CK_OBJECT_HANDLE* key)
{
    const char* container = ctx->container;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_ATTRIBUTE tmpl[] = {Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_CERTIFICATE_TYPE, &type, sizeof type)};
    // The container name decides how a certificate is judged: a reader container goes by the
    // certificate's usages, any other by the name derived from the certificate.
    bool reader = IsReaderContainer(container);
    bool logon = reader && IsWinLogonProcess();
    CK_OBJECT_HANDLE chosen = 0;
    bool haveCert = false;
    if (thePkcs11Library.FindObjectsInit(ctx->hSession, tmpl, 2) == CKR_OK) {
        std::vector<CK_OBJECT_HANDLE> certs;
        CK_OBJECT_HANDLE o;
        CK_ULONG n = 0;
        // The handles are collected, up to 256, and the search is closed before a certificate is
        // examined, because FindKeyByCertificateId searches in the same session later.
        while (certs.size() < 256 && thePkcs11Library.FindObjects(ctx->hSession, &o, 1, &n) == CKR_OK && n == 1)
            certs.push_back(o);
        thePkcs11Library.FindObjectsFinal(ctx->hSession);
        for (CK_OBJECT_HANDLE c : certs) {
            std::vector<uint8_t> der;
            if (!ReadBytes(ctx->hSession, c, CKA_VALUE, der) || der.empty())
                continue;
            if (IsCaCertificate(der.data(), der.size()))
                continue;
            bool pass;
            if (reader) {
                if (logon) {
                    if (spec == AT_SIGNATURE)
                        break; // logon processes find signature keys by id and usage only
                    pass = HasSmartCardLogonEku(der.data(), der.size());
                } else {
                    // These are X.509 key usage bits: 0x40 non-repudiation for signature keys,
                    // 0x80 digital signature for exchange keys in variant 1, and 0x20 key
                    // encipherment otherwise. CPGetUserKey tries variant 2 before variant 1 for
                    // exchange keys, so it prefers an encipherment certificate.
                    uint8_t mask = spec == AT_SIGNATURE ? 0x40 : (spec == AT_KEYEXCHANGE && variant == 1) ? 0x80 : 0x20;
                    pass = HasKeyUsage(mask, der.data(), der.size());
                }
            } else {
                pass = MatchesContainerName(container, ctx->slotID, der.data(), der.size());
            }
            // The first certificate to pass is final: if its key is not found below, no further
            // certificate is tried.
            if (pass) {
                chosen = c;
                haveCert = true;
                break;
            }
        }
    }
    // A certificate is the strongest lead, but it may lack a single matching key in this session.
    // The search then falls back to the id taken from the container name, and after that to usage
    // alone.
    if (haveCert && FindKeyByCertificateId(ctx->hSession, chosen, wantPrivate, key))
        return true;
    return FindKeyByContainerId(ctx, spec, wantPrivate, key) || FindKeyByUsage(ctx, spec, wantPrivate, key);
}

// What CPExportKey needs for a blob. The modulus may have more bytes than bits / 8, because a
// token may put a zero byte in front, so sizes are worked out from bits.
struct KeyInfo {
    CK_ULONG bits = 0;
    std::vector<uint8_t> modulus, exponent;
    CK_BBOOL verify = 0, wrap = 0, encrypt = 0;
};

// Reads the attributes twice: the null pointers make the first call report the lengths of modulus
// and exponent, and the second fills the vectors sized from them.
BOOL ReadPublicKey(CspContext* ctx, CK_OBJECT_HANDLE key, KeyInfo* info)
{
    CK_ATTRIBUTE tmpl[] = {Attr(CKA_MODULUS_BITS, &info->bits, sizeof info->bits),
                           Attr(CKA_MODULUS, nullptr, 0),
                           Attr(CKA_PUBLIC_EXPONENT, nullptr, 0),
                           Attr(CKA_VERIFY, &info->verify, 1),
                           Attr(CKA_WRAP, &info->wrap, 1),
                           Attr(CKA_ENCRYPT, &info->encrypt, 1)};
    if (!CkrToLastError(thePkcs11Library.GetAttributeValue(ctx->hSession, key, tmpl, 6)))
        return FALSE;
    info->modulus.resize(tmpl[1].ulValueLen);
    info->exponent.resize(tmpl[2].ulValueLen);
    // The data pointers are taken after both resizes, since a resize can move a vector's storage.
    tmpl[1].pValue = info->modulus.data();
    tmpl[2].pValue = info->exponent.data();
    return CkrToLastError(thePkcs11Library.GetAttributeValue(ctx->hSession, key, tmpl, 6));
}

// Builds the PKCS #1 DigestInfo block (or the 36 SSL 3 bytes) for a hash.
BOOL SignatureBlock(CspContext* ctx, HCRYPTHASH hHash, uint8_t* block, CK_ULONG* length)
{
    ALG_ID alg;
    uint8_t value[36];
    size_t valueLen = 0;
    // This finishes the digest, so the hash takes no more data once a signature has been made or
    // checked with it.
    if (!FinishedHashValue(ctx, hHash, &alg, value, &valueLen))
        return FALSE;
    // Stays 0 for an SSL 3 hash, which is signed without a prefix. The block then has 36 bytes,
    // the longest case, against 34 for MD5 and 35 for SHA-1; the caller's buffer must hold that.
    size_t n = 0;
    if (alg == CALG_MD5) {
        std::memcpy(block, kMd5Prefix, sizeof kMd5Prefix);
        n = sizeof kMd5Prefix;
    } else if (alg == CALG_SHA1) {
        std::memcpy(block, kSha1Prefix, sizeof kSha1Prefix);
        n = sizeof kSha1Prefix;
    }
    std::memcpy(block + n, value, valueLen);
    *length = static_cast<CK_ULONG>(n + valueLen);
    return TRUE;
}

// Parameters of symmetric keys, which token keys do not have.
bool IsSymmetricKeyParam(DWORD param)
{
    // The key parameter entries test this before their own parameter checks, so these get
    // ERROR_CALL_NOT_IMPLEMENTED and not NTE_BAD_TYPE.
    return param == KP_IV || param == KP_PADDING || param == KP_MODE || param == KP_MODE_BITS ||
           param == KP_PERMISSIONS || param == KP_EFFECTIVE_KEYLEN;
}

// TRUE means that the handle belongs to the session-key module. The entries ask this before they
// treat the handle as a token object, since the two kinds are handled by different code.
BOOL SessionKeyHandled(CspContext* ctx, HCRYPTKEY key, HCRYPTPROV* provider)
{
    return ctx && LookupSessionKeyProvider(ctx, key, provider);
}

} // namespace

// Session-key branches of the key entries (the session-key module).
BOOL ImportSimpleBlob(CspContext* ctx, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                      HCRYPTKEY* phKey);
BOOL DestroySessionKey(CspContext* ctx, HCRYPTKEY key, HCRYPTPROV provider);

bool IsWinLogonProcess()
{
    char list[256] = "winlogon.exe;lsass.exe";
    char value[256];
    // A configured list replaces the built-in one, it does not add to it. Both buffers have 256
    // bytes and the read is cut to fit, so the copy fits as well.
    if (ConfigGetString("CSP", "WinLogon", value, sizeof value) > 0)
        std::strcpy(list, value);
    const char* app = CallingAppName();
    // An empty name has to be ruled out first, because strstr finds an empty string in any list.
    // The comparison heeds case, so a configured name must be spelled as CallingAppName returns
    // it.
    return app[0] && std::strstr(list, app) != nullptr;
}

// Finds the key whose CKA_ID equals the name CPGenKey gives to new objects. Just one match is
// accepted: two keys under the same id in this session give FALSE.
BOOL FindKeyByContainerId(CspContext* ctx, DWORD spec, bool wantPrivate, CK_OBJECT_HANDLE* key)
{
    if (!ctx->container)
        return FALSE;
    std::string name = KeyName(ctx->container);
    CK_OBJECT_CLASS cls = wantPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
    CK_ATTRIBUTE tmpl[] = {Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_ID, name.data(), name.size())};
    CK_OBJECT_HANDLE found[2];
    if (Search(ctx->hSession, tmpl, 2, found, 2) != 1)
        return FALSE;
    *key = found[0];
    return TRUE;
}

// Searches the active session, then the second one if there is one. On success the session that
// holds the key is left active, and callers depend on that: they use the handle with ctx->hSession
// straight away.
BOOL FindUserKey(CspContext* ctx, DWORD spec, int variant, bool wantPrivate, DWORD* outPrivate,
                 CK_OBJECT_HANDLE* outKey)
{
    if (!ctx->container || !ctx->container[0])
        return FALSE;
    CK_OBJECT_HANDLE key = 0;
    bool found = FindUserKeyPass(ctx, spec, variant, wantPrivate, &key);
    if (!found && ctx->hSession2) {
        SwapSessions(ctx);
        found = FindUserKeyPass(ctx, spec, variant, wantPrivate, &key);
        // Nothing was found in either session, so the context goes back to the order it had.
        if (!found)
            SwapSessions(ctx);
    }
    if (!found)
        return FALSE;
    if (outPrivate) {
        // The token writes a single CK_BBOOL into the low byte, and the zeroed rest makes the
        // DWORD read as 0 or 1. If the attribute cannot be read, a private key is taken to be
        // private and a public one not.
        DWORD word = 0;
        CK_ATTRIBUTE a = Attr(CKA_PRIVATE, &word, 1);
        if (thePkcs11Library.GetAttributeValue(ctx->hSession, key, &a, 1) != CKR_OK)
            word = wantPrivate ? 1 : 0;
        *outPrivate = word;
    }
    *outKey = key;
    TraceNumber("Key handle", key);
    return TRUE;
}

// The way back from a key to its certificate, through the shared CKA_ID. Several certificates may
// carry the same id, so the container name decides which of them is accepted.
BOOL FindKeyCertificate(CspContext* ctx, CK_OBJECT_HANDLE key, CK_OBJECT_HANDLE* certificate)
{
    const char* container = ctx->container;
    if (!container || std::strlen(container) < 4)
        return FALSE;
    std::vector<uint8_t> id;
    if (!ReadBytes(ctx->hSession, key, CKA_ID, id))
        return FALSE;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE tmpl[] = {Attr(CKA_ID, id.data(), id.size()), Attr(CKA_CLASS, &cls, sizeof cls)};
    CK_OBJECT_HANDLE certs[64];
    CK_ULONG count = Search(ctx->hSession, tmpl, 2, certs, 64);
    bool reader = IsReaderContainer(container);
    bool logon = reader && IsWinLogonProcess();
    for (CK_ULONG i = 0; i < count; ++i) {
        bool accept;
        // For a label container, or a reader container outside a logon process, the shared id is
        // proof enough and the first certificate is taken. A logon process needs the smart card
        // logon usage, and other containers need the matching name.
        if ((reader && !logon) || IsLabelContainer(container)) {
            accept = true;
        } else {
            std::vector<uint8_t> der;
            if (!ReadBytes(ctx->hSession, certs[i], CKA_VALUE, der))
                continue;
            accept = reader ? HasSmartCardLogonEku(der.data(), der.size())
                            : MatchesContainerName(container, ctx->slotID, der.data(), der.size());
        }
        if (accept) {
            *certificate = certs[i];
            return TRUE;
        }
    }
    return FALSE;
}

// Destroys the certificate linked to the container's key for both key specs; the key objects stay
// on the token. A spec without a key or certificate is skipped, as is one whose login fails, and
// the result is TRUE in these cases too.
BOOL DeleteKeySet(CspContext* ctx)
{
    for (DWORD spec : {static_cast<DWORD>(AT_SIGNATURE), static_cast<DWORD>(AT_KEYEXCHANGE)}) {
        CK_OBJECT_HANDLE key = 0, cert = 0;
        // The public key is enough to lead to the certificate, so the login is asked for after
        // something to delete has been found.
        bool found = IsLabelContainer(ctx->container) ? FindKeyByContainerId(ctx, spec, false, &key)
                                                      : FindUserKey(ctx, spec, 0, false, nullptr, &key);
        if (!found || !FindKeyCertificate(ctx, key, &cert))
            continue;
        if (EnsureLogin(ctx, kOpDelete, spec))
            thePkcs11Library.DestroyObject(ctx->hSession, cert);
    }
    return TRUE;
}

extern "C" BOOL WINAPI CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey)
{
    char spec[64];
    TraceEntry("CPGetUserKey\n   hProv:      %016llx\n   dwKeySpec:  %s\n   phUserKey:  %016llx\n\n", TracePtr(hProv),
               FormatAlgId(spec, dwKeySpec), TracePtr(phUserKey));
    return Traced([&]() -> BOOL {
        CspContext* ctx = CspContextFromHandle(hProv);
        if (!ctx)
            return FALSE;
        if (!phUserKey)
            return Fail(ERROR_INVALID_HANDLE);
        CK_OBJECT_HANDLE key = 0;
        bool found;
        // An exchange key is looked for with variant 2, then with variant 1: in a reader container
        // outside logon this means a key encipherment certificate first and a digital signature
        // one second.
        if (dwKeySpec == AT_SIGNATURE)
            found = FindUserKey(ctx, AT_SIGNATURE, 1, false, nullptr, &key);
        else if (dwKeySpec == AT_KEYEXCHANGE)
            found = FindUserKey(ctx, AT_KEYEXCHANGE, 2, false, nullptr, &key) ||
                    FindUserKey(ctx, AT_KEYEXCHANGE, 1, false, nullptr, &key);
        else
            return Fail(static_cast<DWORD>(NTE_BAD_KEY));
        if (!found)
            return Fail(static_cast<DWORD>(NTE_NO_KEY));
        *phUserKey = key;
        TraceNumber("hUserKey", key);
        return TRUE;
    });
}

extern "C" BOOL WINAPI CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey)
{
    char alg[64], flags[300];
    TraceEntry("CPGenKey\n   hProv:      %016llx\n   Algid:      %s\n   dwFlags:    %s\n   phKey:      %016llx\n\n",
               TracePtr(hProv), FormatAlgId(alg, Algid), FormatFlags(flags, dwFlags), TracePtr(phKey));
    return Traced([&]() -> BOOL {
        // The upper 16 bits of the flags carry the key length: 0x02000000 gives 0x0200 = 512. With
        // 0 there the default is 1024.
        CK_ULONG keySize = dwFlags >> 16;
        if (keySize == 0)
            keySize = 1024;
        TraceNumber("KeySize", keySize);
        CspContext* ctx = CspContextFromHandle(hProv);
        if (!ctx)
            return FALSE;
        if ((dwFlags & 0xFFFF) != 0 && (dwFlags & CRYPT_USER_PROTECTED) == 0)
            return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
        if (Algid != AT_KEYEXCHANGE && Algid != AT_SIGNATURE)
            return Fail(static_cast<DWORD>(NTE_BAD_ALGID));
        if (keySize != 512 && keySize != 768 && keySize != 1024)
            return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
        // Without a container there is no key name for the new objects.
        if (!ctx->container || !ctx->container[0])
            return Fail(static_cast<DWORD>(NTE_BAD_KEYSET));
        if (!phKey)
            return Fail(ERROR_INVALID_PARAMETER);
        // With two sessions open, a signature pair is first tried in the session that was second,
        // unless the container name begins with a backslash.
        if (Algid == AT_SIGNATURE && ctx->hSession2 && ctx->container[0] != '\\')
            SwapSessions(ctx);
        std::string name = KeyName(ctx->container);
        bool exchange = Algid == AT_KEYEXCHANGE;
        // Big-endian exponents: 1, 0, 1 is 65537 for exchange keys, and signature keys get 3.
        const uint8_t kF4[] = {1, 0, 1}, k3[] = {3};
        CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, privClass = CKO_PRIVATE_KEY;
        CK_KEY_TYPE rsa = CKK_RSA;
        // The wrap and unwrap attributes are what later tells the two kinds of key apart:
        // FindKeyByUsage searches by them, and CPExportKey and CPGetKeyParam name the algorithm
        // from CKA_WRAP.
        const CK_BBOOL* wrap = exchange ? &kTrue : &kFalse;
        CK_ATTRIBUTE pub[] = {Attr(CKA_CLASS, &pubClass, sizeof pubClass),
                              Attr(CKA_ID, name.data(), name.size()),
                              Attr(CKA_KEY_TYPE, &rsa, sizeof rsa),
                              Attr(CKA_TOKEN, &kTrue, 1),
                              Attr(CKA_VERIFY, &kTrue, 1),
                              Attr(CKA_WRAP, wrap, 1),
                              Attr(CKA_MODULUS_BITS, &keySize, sizeof keySize),
                              exchange ? Attr(CKA_PUBLIC_EXPONENT, kF4, 3) : Attr(CKA_PUBLIC_EXPONENT, k3, 1)};
        CK_ATTRIBUTE priv[] = {Attr(CKA_CLASS, &privClass, sizeof privClass),
                               Attr(CKA_ID, name.data(), name.size()),
                               Attr(CKA_KEY_TYPE, &rsa, sizeof rsa),
                               Attr(CKA_SENSITIVE, &kTrue, 1),
                               Attr(CKA_EXTRACTABLE, &kFalse, 1),
                               Attr(CKA_PRIVATE, &kTrue, 1),
                               Attr(CKA_TOKEN, &kTrue, 1),
                               Attr(CKA_SIGN, &kTrue, 1),
                               Attr(CKA_UNWRAP, wrap, 1)};
        // Login or generation may fail in the active session; the second pass then repeats both in
        // the other one.
        for (int pass = 0; pass < 2; ++pass) {
            bool done = false;
            if (EnsureLogin(ctx, kOpGenerate, Algid)) {
                CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
                CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
                // The 8 and 9 are the lengths of the two templates and must change with them.
                CK_RV rv = thePkcs11Library.GenerateKeyPair(ctx->hSession, &mech, pub, 8, priv, 9, &hPub, &hPriv);
                if (rv == CKR_ATTRIBUTE_VALUE_INVALID) {
                    // The token already holds a key pair of that name.
                    CK_OBJECT_HANDLE p = 0, q = 0;
                    // Both halves must be found before the existing pair is handed out in place of
                    // a new one; otherwise the token's error stands.
                    if (FindUserKey(ctx, Algid, 0, false, nullptr, &p) &&
                        FindUserKey(ctx, Algid, 0, true, nullptr, &q)) {
                        hPub = p;
                        rv = CKR_OK;
                    }
                }
                if (CkrToLastError(rv)) {
                    *phKey = hPub;
                    done = true;
                }
            }
            if (done) {
                TraceNumber("hKey", *phKey);
                return TRUE;
            }
            // A cancelled login does not bring the sessions into a new order, so the second pass
            // asks again for the same slot. With one session the second pass is a plain repeat.
            if (pass == 0 && ctx->hSession2 && GetLastError() != ERROR_CANCELLED)
                SwapSessions(ctx);
        }
        return FALSE;
    });
}

extern "C" BOOL WINAPI CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags,
                                   BYTE* pbData, DWORD* pdwDataLen)
{
    char blob[64], flags[300];
    TraceEntry("CPExportKey\n   hProv:      %016llx\n   hKey:       %016llx\n   hExpKey:    %016llx\n   dwBlobType: "
               "%s\n   dwFlags:    %s\n   pbData:     %016llx\n   pdwDataLen: %016llx\n\n",
               TracePtr(hProv), TracePtr(hKey), TracePtr(hPubKey), FormatBlobType(blob, dwBlobType),
               FormatFlags(flags, dwFlags), TracePtr(pbData), TracePtr(pdwDataLen));
    return Traced([&]() -> BOOL {
        if (dwFlags != 0)
            return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
        if (dwBlobType != PUBLICKEYBLOB)
            return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
        // A public key blob is not encrypted, so a key to encrypt it with makes no sense here.
        if (hPubKey != 0)
            return Fail(static_cast<DWORD>(NTE_BAD_KEY_STATE));
        CspContext* ctx = CspContextFromHandle(hProv);
        if (!ctx)
            return FALSE;
        if (!pdwDataLen)
            return Fail(ERROR_INVALID_PARAMETER);
        KeyInfo info;
        if (!ReadPublicKey(ctx, static_cast<CK_OBJECT_HANDLE>(hKey), &info))
            return FALSE;
        // The blob has four bytes for the exponent, and the copy below takes bits / 8 bytes from
        // the end of the modulus, so a shorter modulus would make it start before the data.
        if (info.bits > 1024 || info.exponent.size() > 4 || info.modulus.size() * 8 < info.bits)
            return Fail(static_cast<DWORD>(NTE_BAD_KEY));
        // The 20 bytes are the 8-byte blob header and the 12 bytes of magic, bit length and
        // exponent. A 1024-bit key takes 128 + 20 = 148.
        DWORD size = static_cast<DWORD>(info.bits / 8 + 20);
        if (!pbData) {
            *pdwDataLen = size;
            return TRUE;
        }
        if (*pdwDataLen < size)
            return Fail(ERROR_MORE_DATA);
        ALG_ID alg;
        // Wrapping settles it as an exchange key; a signature key must verify and must not
        // encrypt. A key that fits neither is refused.
        if (info.wrap)
            alg = CALG_RSA_KEYX;
        else if (info.verify && !info.encrypt)
            alg = CALG_RSA_SIGN;
        else
            return Fail(static_cast<DWORD>(NTE_BAD_KEY));
        // Clears the reserved header bytes and the exponent bytes that a short exponent leaves
        // unwritten.
        std::memset(pbData, 0, size);
        // The modulus's last bits/8 bytes (a leading zero byte of the value dropped).
        size_t modLen = info.bits / 8;
        std::memcpy(pbData + 20, info.modulus.data() + info.modulus.size() - modLen, modLen);
        // The exponent is set against the end of its field at 16 to 19, so that reversing all four
        // bytes gives the right number: 01 00 01 is stored as 00 01 00 01 and becomes 01 00 01 00,
        // little-endian 65537.
        std::memcpy(pbData + 20 - info.exponent.size(), info.exponent.data(), info.exponent.size());
        pbData[0] = PUBLICKEYBLOB;
        pbData[1] = 2;
        std::memcpy(pbData + 4, &alg, 4);
        std::memcpy(pbData + 8, "RSA1", 4);
        DWORD bits = static_cast<DWORD>(info.bits);
        std::memcpy(pbData + 12, &bits, 4);
        // PKCS#11 keeps big numbers big-endian, CryptoAPI blobs little-endian.
        ReverseBytes(pbData + 20, modLen);
        ReverseBytes(pbData + 16, 4);
        *pdwDataLen = size;
        return TRUE;
    });
}

extern "C" BOOL WINAPI CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                                   DWORD dwFlags, HCRYPTKEY* phKey)
{
    char flags[300];
    TraceEntry("CPImportKey\n   hProv:      %016llx\n   pbData:     %016llx\n   dwDataLen:  %08x\n   hImpKey:    "
               "%016llx\n   dwFlags:    %s\n   phKey:      %016llx\n\n",
               TracePtr(hProv), TracePtr(pbData), static_cast<unsigned>(dwDataLen), TracePtr(hPubKey),
               FormatFlags(flags, dwFlags), TracePtr(phKey));
    return Traced([&]() -> BOOL {
        // The header checks below read bytes up to offset 7, so a blob shorter than 8 bytes is
        // turned away first.
        if (dwDataLen < 8 || !pbData)
            return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
        CspContext* ctx = CspContextFromHandle(hProv);
        if (!ctx)
            return FALSE;
        if (!phKey)
            return Fail(ERROR_INVALID_PARAMETER);
        BYTE type = pbData[0];
        // CRYPT_NO_SALT is accepted for a simple blob, which holds a symmetric key; other blob
        // types must come without flags.
        if (type == SIMPLEBLOB ? (dwFlags != 0 && dwFlags != CRYPT_NO_SALT) : dwFlags != 0)
            return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
        // A public key blob is plain and takes no second key, while a simple blob is encrypted and
        // cannot be read without one.
        if ((type == PUBLICKEYBLOB && hPubKey != 0) || (type == SIMPLEBLOB && hPubKey == 0))
            return Fail(static_cast<DWORD>(NTE_BAD_KEY));
        if (pbData[1] != 2)
            return Fail(static_cast<DWORD>(NTE_BAD_VER));
        if (pbData[2] != 0 || pbData[3] != 0)
            return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
        if (type == SIMPLEBLOB)
            return ImportSimpleBlob(ctx, pbData, dwDataLen, hPubKey, dwFlags, phKey);
        if (type != PUBLICKEYBLOB)
            return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
        ALG_ID alg;
        std::memcpy(&alg, pbData + 4, 4);
        // The wrap attribute follows the blob's algorithm, so CPExportKey and CPGetKeyParam name
        // the imported key the same way again.
        CK_BBOOL verify = CK_TRUE, wrap = CK_FALSE;
        if (alg == CALG_RSA_KEYX)
            wrap = CK_TRUE;
        else if (alg != CALG_RSA_SIGN)
            return Fail(static_cast<DWORD>(NTE_BAD_DATA));
        // Stays 0 when the blob is too short to hold the field, and the test below refuses it.
        DWORD bits = 0;
        if (dwDataLen >= 20)
            std::memcpy(&bits, pbData + 12, 4);
        // The length test covers the modulus copy that follows: a 1024-bit key needs at least 148
        // bytes. Extra bytes at the end are ignored.
        if (dwDataLen < 20 || std::memcmp(pbData + 8, "RSA1", 4) != 0 || bits == 0 || bits % 8 != 0 ||
            dwDataLen < bits / 8 + 20)
            return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
        // The caller's blob stays as it is: the numbers are turned round in a copy.
        std::vector<uint8_t> exponent(pbData + 16, pbData + 20), modulus(pbData + 20, pbData + 20 + bits / 8);
        ReverseBytes(exponent.data(), 4);
        ReverseBytes(modulus.data(), modulus.size());
        CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
        CK_KEY_TYPE rsa = CKK_RSA;
        // There is no CKA_TOKEN here, so the key is a session object by PKCS#11's default and
        // CPDestroyKey can remove it. CKA_ENCRYPT is false because CPExportKey names a signature
        // key only when it cannot encrypt.
        CK_ATTRIBUTE tmpl[] = {Attr(CKA_CLASS, &cls, sizeof cls),
                               Attr(CKA_KEY_TYPE, &rsa, sizeof rsa),
                               Attr(CKA_VERIFY, &verify, 1),
                               Attr(CKA_VERIFY_RECOVER, &verify, 1),
                               Attr(CKA_WRAP, &wrap, 1),
                               Attr(CKA_ENCRYPT, &kFalse, 1),
                               Attr(CKA_PUBLIC_EXPONENT, exponent.data(), 4),
                               Attr(CKA_MODULUS, modulus.data(), modulus.size())};
        CK_OBJECT_HANDLE key = 0;
        if (!CkrToLastError(thePkcs11Library.CreateObject(ctx->hSession, tmpl, 8, &key)))
            return FALSE;
        *phKey = key;
        TraceNumber("hKey", key);
        return TRUE;
    });
}

extern "C" BOOL WINAPI CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey)
{
    TraceEntry("CPDestroyKey\n   hProv:      %016llx\n   hKey:       %016llx\n\n", TracePtr(hProv), TracePtr(hKey));
    return Traced([&]() -> BOOL {
        CspContext* ctx = CspContextFromHandle(hProv);
        if (!ctx)
            return FALSE;
        HCRYPTPROV provider = 0;
        if (SessionKeyHandled(ctx, hKey, &provider))
            return DestroySessionKey(ctx, hKey, provider);
        CK_OBJECT_CLASS cls = 0;
        CK_BBOOL token = 0;
        CK_ATTRIBUTE tmpl[] = {Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_TOKEN, &token, 1)};
        if (!CkrToLastError(
                thePkcs11Library.GetAttributeValue(ctx->hSession, static_cast<CK_OBJECT_HANDLE>(hKey), tmpl, 2)))
            return FALSE;
        // A key stored on the token outlasts its handle: giving up the handle succeeds and the
        // object stays. Keys are not deleted through this entry.
        if (token)
            return TRUE;
        // Public session objects, such as those CPImportKey creates, are the ones destroyed here.
        if (cls == CKO_PUBLIC_KEY)
            return CkrToLastError(thePkcs11Library.DestroyObject(ctx->hSession, static_cast<CK_OBJECT_HANDLE>(hKey)));
        return Fail(static_cast<DWORD>(NTE_BAD_KEY));
    });
}

extern "C" BOOL WINAPI CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                     DWORD dwFlags)
{
    char param[64], flags[300];
    TraceEntry("CPGetKeyParam\n   hProv:      %016llx\n   hKey:       %016llx\n   dwParam:    %s\n   pbData:     "
               "%016llx\n   pdwDataLen: %016llx\n   dwFlags:    %s\n\n",
               TracePtr(hProv), TracePtr(hKey), FormatKeyParam(param, dwParam), TracePtr(pbData), TracePtr(pdwDataLen),
               FormatFlags(flags, dwFlags));
    return Traced([&]() -> BOOL {
        CspContext* ctx = CspContextFromHandle(hProv);
        if (!ctx)
            return FALSE;
        HCRYPTPROV provider = 0;
        // A session key goes back to CryptoAPI under its own handle, with flags and length pointer
        // unchecked, since the checks below are meant for token keys.
        if (SessionKeyHandled(ctx, hKey, &provider))
            return CryptGetKeyParam(hKey, dwParam, pbData, pdwDataLen, dwFlags);
        if (dwFlags != 0)
            return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
        if (!pdwDataLen)
            return Fail(ERROR_INVALID_PARAMETER);
        CK_OBJECT_HANDLE key = static_cast<CK_OBJECT_HANDLE>(hKey);
        CK_KEY_TYPE type = 0;
        CK_ATTRIBUTE typeAttr = Attr(CKA_KEY_TYPE, &type, sizeof type);
        // Reading the type also shows that the handle names a key object, before any parameter is
        // looked at.
        if (!CkrToLastError(thePkcs11Library.GetAttributeValue(ctx->hSession, key, &typeAttr, 1)))
            return FALSE;
        if (IsSymmetricKeyParam(dwParam))
            return Fail(ERROR_CALL_NOT_IMPLEMENTED);
        switch (dwParam) {
        case KP_ALGID: {
            if (!pbData) {
                *pdwDataLen = 4;
                break;
            }
            if (*pdwDataLen < 4)
                return Fail(ERROR_MORE_DATA);
            ALG_ID alg;
            if (type == CKK_RC2)
                alg = CALG_RC2;
            else if (type == CKK_RC4)
                alg = CALG_RC4;
            else if (type == CKK_DES)
                alg = CALG_DES;
            else if (type == CKK_DES3)
                alg = CALG_3DES;
            else if (type == CKK_RSA) {
                // As the public-key blob names it: exchange keys are those that wrap.
                CK_BBOOL wrap = 0;
                CK_ATTRIBUTE a = Attr(CKA_WRAP, &wrap, 1);
                if (thePkcs11Library.GetAttributeValue(ctx->hSession, key, &a, 1) != CKR_OK)
                    return Fail(static_cast<DWORD>(NTE_BAD_KEY));
                alg = wrap ? CALG_RSA_KEYX : CALG_RSA_SIGN;
            } else
                return Fail(static_cast<DWORD>(NTE_BAD_KEY));
            std::memcpy(pbData, &alg, 4);
            *pdwDataLen = 4;
            break;
        }
        case KP_BLOCKLEN:
            if (!pbData) {
                *pdwDataLen = 4;
                break;
            }
            if (*pdwDataLen < 4)
                return Fail(ERROR_MORE_DATA);
            return Fail(static_cast<DWORD>(NTE_BAD_KEY));
        case KP_CERTIFICATE: {
            CK_OBJECT_HANDLE cert = 0;
            // The search uses the container name as well as the key, so the same key may yield a
            // certificate in one context and none in another.
            if (!FindKeyCertificate(ctx, key, &cert))
                return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
            TraceNumber("Certificate", cert);
            // The null pointer makes the token report the certificate's length, which serves both
            // the size query and the check of the caller's buffer.
            CK_ATTRIBUTE value = Attr(CKA_VALUE, nullptr, 0);
            if (!CkrToLastError(thePkcs11Library.GetAttributeValue(ctx->hSession, cert, &value, 1)))
                return FALSE;
            if (pbData) {
                // The needed size is written back with the error, so the caller can allocate and
                // ask again.
                if (*pdwDataLen < value.ulValueLen) {
                    *pdwDataLen = static_cast<DWORD>(value.ulValueLen);
                    return Fail(ERROR_MORE_DATA);
                }
                value.pValue = pbData;
                if (!CkrToLastError(thePkcs11Library.GetAttributeValue(ctx->hSession, cert, &value, 1)))
                    return FALSE;
            }
            *pdwDataLen = static_cast<DWORD>(value.ulValueLen);
            break;
        }
        default:
            return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
        }
        TraceNumber("dwDataLen", *pdwDataLen);
        return TRUE;
    });
}

extern "C" BOOL WINAPI CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags)
{
    char param[64], flags[300];
    TraceEntry("CPSetKeyParam\n   hProv:      %016llx\n   hKey:       %016llx\n   dwParam:    %s\n   pbData:     "
               "%016llx\n   dwFlags:    %s\n\n",
               TracePtr(hProv), TracePtr(hKey), FormatKeyParam(param, dwParam), TracePtr(pbData),
               FormatFlags(flags, dwFlags));
    return Traced([&]() -> BOOL {
        CspContext* ctx = CspContextFromHandle(hProv);
        if (!ctx)
            return FALSE;
        HCRYPTPROV provider = 0;
        if (SessionKeyHandled(ctx, hKey, &provider))
            return CryptSetKeyParam(hKey, dwParam, pbData, dwFlags);
        if (dwFlags != 0)
            return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
        CK_OBJECT_HANDLE key = static_cast<CK_OBJECT_HANDLE>(hKey);
        CK_KEY_TYPE type = 0;
        uint8_t id[64];
        CK_ATTRIBUTE tmpl[] = {Attr(CKA_KEY_TYPE, &type, sizeof type), Attr(CKA_ID, id, sizeof id)};
        // The id is read before the sessions may be swapped below, as the key handle was given for
        // the session that is active now. An id longer than 64 bytes makes the call fail.
        if (!CkrToLastError(thePkcs11Library.GetAttributeValue(ctx->hSession, key, tmpl, 2)))
            return FALSE;
        if (IsSymmetricKeyParam(dwParam))
            return Fail(ERROR_CALL_NOT_IMPLEMENTED);
        if (dwParam != KP_CERTIFICATE)
            return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
        if (!pbData)
            return Fail(ERROR_INVALID_PARAMETER);
        size_t length;
        // No length is passed in, so it is taken from the DER header. For 30 82 03 10 it is 3 *
        // 256 + 16 + 4 = 788, and for 30 81 C8 it is 200 + 3 = 203. The short form, under 128
        // bytes, is refused.
        if (pbData[0] == 0x30 && pbData[1] == 0x81)
            length = pbData[2] + 3;
        else if (pbData[0] == 0x30 && pbData[1] == 0x82)
            length = pbData[2] * 256 + pbData[3] + 4;
        else
            return Fail(ERROR_INVALID_PARAMETER);
        // The 1 is the default: ConfigGetInt leaves it alone when the setting is missing.
        int usePin1 = 1;
        ConfigGetInt("CSP", "UsePIN1ForWrite", &usePin1);
        // Brings the slot with the lower number to the front, so that the login and the new
        // certificate go there. Setting the value to 0 keeps the sessions as they are.
        if (usePin1 != 0 && ctx->hSession2 && ctx->slotID2 < ctx->slotID)
            SwapSessions(ctx);
        CK_ULONG idLen = tmpl[1].ulValueLen;
        DWORD spec = 0;
        // The id is compared over the shorter of the two lengths, so "AT_SIG" and "AT_SIGNATURE2"
        // both count as a signature key. An empty id does too, and an id that fits neither name
        // leaves spec at 0.
        if (idLen == 0 || std::memcmp(id, "AT_SIGNATURE", idLen < 12 ? idLen : 12) == 0)
            spec = AT_SIGNATURE;
        else if (std::memcmp(id, "AT_KEYEXCHANGE", idLen < 14 ? idLen : 14) == 0)
            spec = AT_KEYEXCHANGE;
        if (!EnsureLogin(ctx, kOpWrite, spec))
            return FALSE;
        CK_SESSION_HANDLE s;
        // Creating a token object needs a read-write session. The login made above covers this one
        // as well, because PKCS#11 shares the login state among an application's sessions with a
        // token.
        if (!CkrToLastError(
                thePkcs11Library.OpenSession(ctx->slotID, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s)))
            return FALSE;
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE certType = CKC_X_509;
        // The certificate gets the key's own CKA_ID, the link that FindKeyCertificate and
        // FindKeyByCertificateId follow.
        CK_ATTRIBUTE cert[] = {Attr(CKA_CLASS, &cls, sizeof cls),
                               Attr(CKA_CERTIFICATE_TYPE, &certType, sizeof certType), Attr(CKA_TOKEN, &kTrue, 1),
                               Attr(CKA_ID, id, idLen), Attr(CKA_VALUE, pbData, length)};
        CK_OBJECT_HANDLE created = 0;
        CK_RV rv = thePkcs11Library.CreateObject(s, cert, 5, &created);
        // The certificate is a token object, so it stays after its session is closed.
        thePkcs11Library.CloseSession(s);
        return CkrToLastError(rv);
    });
}

extern "C" BOOL WINAPI CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR sDescription,
                                  DWORD dwFlags, BYTE* pbSignature, DWORD* pdwSigLen)
{
    char flags[300], spec[32];
    if (dwKeySpec == AT_SIGNATURE)
        std::strcpy(spec, "AT_SIGNATURE");
    else if (dwKeySpec == AT_KEYEXCHANGE)
        std::strcpy(spec, "AT_KEYEXCHANGE");
    else
        std::sprintf(spec, "%08x", static_cast<unsigned>(dwKeySpec));
    TraceEntry("CPSignHash\n   hProv:       %016llx\n   hHash:       %016llx\n   dwKeySpec:   %s\n   dwFlags:     "
               "%s\n   pbSignature: %016llx\n   dwSigLen:    %08x\n\n",
               TracePtr(hProv), TracePtr(hHash), spec, FormatFlags(flags, dwFlags), TracePtr(pbSignature),
               pdwSigLen ? static_cast<unsigned>(*pdwSigLen) : 0u);
    return Traced([&]() -> BOOL {
        if (dwFlags != 0)
            return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
        CspContext* ctx = CspContextFromHandle(hProv);
        if (!ctx)
            return FALSE;
        if (!pdwSigLen)
            return Fail(ERROR_INVALID_PARAMETER);
        ALG_ID alg;
        // Reads the algorithm and leaves the digest running. An unusable hash handle fails here,
        // before the user is asked for a PIN.
        if (!HashAlgorithm(ctx, hHash, &alg))
            return FALSE;
        CK_OBJECT_HANDLE key = 0;
        // A null pbSignature asks for the length alone, which needs neither a login nor the
        // private key.
        if (pbSignature) {
            DWORD isPrivate = 1;
            bool found = FindUserKey(ctx, dwKeySpec, 1, true, &isPrivate, &key);
            // A private key shows only after the login: its public key puts the
            // session of the slot that holds the pair in front, so that the login
            // goes to that slot (the other slot of a card has a PIN of its own).
            if (!found)
                FindUserKey(ctx, dwKeySpec, 1, false, nullptr, &key);
            // A login is needed when the private key does not show yet or is marked private. The
            // mask keeps the low byte, the one the token's CK_BBOOL fills.
            if (!found || (isPrivate & 0xFF)) {
                if (!EnsureLogin(ctx, alg == CALG_SSL3_SHAMD5 ? kOpAuthenticate : kOpSign, dwKeySpec))
                    return FALSE;
            }
        }
        // Searched again because the login may have made the private key visible. A size query
        // looks for the public key, whose modulus has the same length.
        if (!FindUserKey(ctx, dwKeySpec, 1, pbSignature != nullptr, nullptr, &key))
            return Fail(static_cast<DWORD>(NTE_BAD_KEY));
        // An RSA signature is as long as the modulus, so the attribute's length answers the size
        // query: 128 bytes for 1024 bits.
        CK_ATTRIBUTE modulus = Attr(CKA_MODULUS, nullptr, 0);
        if (!CkrToLastError(thePkcs11Library.GetAttributeValue(ctx->hSession, key, &modulus, 1)))
            return FALSE;
        if (!pbSignature) {
            *pdwSigLen = static_cast<DWORD>(modulus.ulValueLen);
            return TRUE;
        }
        // Checked before SignatureBlock, so a buffer that is too small does not finish the hash.
        if (*pdwSigLen < modulus.ulValueLen) {
            *pdwSigLen = static_cast<DWORD>(modulus.ulValueLen);
            return Fail(ERROR_MORE_DATA);
        }
        uint8_t block[64];
        CK_ULONG blockLen = 0;
        if (!SignatureBlock(ctx, hHash, block, &blockLen))
            return FALSE;
        // CKM_RSA_PKCS adds the padding but neither hashes nor adds a DigestInfo, which is why
        // SignatureBlock builds the prefix itself.
        CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
        if (!CkrToLastError(thePkcs11Library.SignInit(ctx->hSession, &mech, key)))
            return FALSE;
        CK_ULONG sigLen = *pdwSigLen;
        CK_RV rv = thePkcs11Library.Sign(ctx->hSession, block, blockLen, pbSignature, &sigLen);
        if (rv == CKR_OK) {
            *pdwSigLen = static_cast<DWORD>(sigLen);
            // The token returns the signature big-endian and CryptoAPI expects it little-endian;
            // CPVerifySignature turns it back.
            ReverseBytes(pbSignature, sigLen);
        }
        return CkrToLastError(rv);
    });
}

extern "C" BOOL WINAPI CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                                         HCRYPTKEY hPubKey, LPCWSTR sDescription, DWORD dwFlags)
{
    char flags[300];
    TraceEntry("CPVerifySignature\n   hProv:       %016llx\n   hHash:       %016llx\n   pbSignature: %016llx\n   "
               "dwSigLen:    %08x\n   hPubKey:     %016llx\n   dwFlags:     %s\n\n",
               TracePtr(hProv), TracePtr(hHash), TracePtr(pbSignature), static_cast<unsigned>(dwSigLen),
               TracePtr(hPubKey), FormatFlags(flags, dwFlags));
    return Traced([&]() -> BOOL {
        if (dwFlags != 0)
            return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
        CspContext* ctx = CspContextFromHandle(hProv);
        if (!ctx)
            return FALSE;
        if (!pbSignature)
            return Fail(ERROR_INVALID_PARAMETER);
        uint8_t block[64];
        CK_ULONG blockLen = 0;
        // Builds the same block as CPSignHash, so both sides agree on the prefix, and finishes the
        // hash in doing so.
        if (!SignatureBlock(ctx, hHash, block, &blockLen))
            return FALSE;
        CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
        // The handle is used in the active session as it is, without a key search or a login: a
        // public key is all that checking needs.
        if (!CkrToLastError(thePkcs11Library.VerifyInit(ctx->hSession, &mech, static_cast<CK_OBJECT_HANDLE>(hPubKey))))
            return FALSE;
        // The caller's signature stays as it is: it is turned round in a copy.
        std::vector<uint8_t> signature(pbSignature, pbSignature + dwSigLen);
        ReverseBytes(signature.data(), signature.size());
        // A signature that does not match comes back as a token error, so it leaves as FALSE with
        // the last error set from it.
        return CkrToLastError(thePkcs11Library.Verify(ctx->hSession, block, blockLen, signature.data(),
                                                      static_cast<CK_ULONG>(signature.size())));
    });
}
