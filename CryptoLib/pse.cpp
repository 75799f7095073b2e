// PSE token file: see pse.h.
#include "CryptoLib/pse.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CryptoLib/derwalk.h"
#include "CryptoLib/md5.h"
#include "CryptoLib/objectid.h"
#include "CryptoLib/pkcs12.h"
#include "CryptoLib/tokencipher.h"
#include "platform/Files.h"

using namespace derwalk;

namespace {

// The format's fixed first byte of the key derivation.  Changing it makes every
// existing PSE file unreadable.
constexpr std::uint8_t kPseDerivationSeed = 0x5A;
// Files that name this algorithm (OID id 106) keep it when rewritten but cannot be unlocked.
constexpr std::uint32_t kPseSealedAlgorithm = 106;

// The entry at index i belongs with keys[i] of PseContext: pseAdd appends to both lists and
// pseDestroy erases the same index from both. Reordering one list alone would pair certificates
// with the wrong keys.
struct Entry {
    std::vector<std::uint8_t> id;
    SecureBytes certificate;  // whole element, empty when absent
};

}  // namespace

// State of one token. DecodeImage fills the clear part and sets locked; pseCheckPIN then turns
// encrypted into reserved and keys. A context for a new token starts unlocked with no entries.
struct PseContext {
    bool locked = false;
    // An empty buffer means that no PIN has been taken yet. The PIN "" is stored as its single
    // zero byte, so the two cases stay distinct.
    SecureBytes pin;                  // zero-terminated text
    SecureBytes version;              // INTEGER contents, written back as read
    std::uint32_t algorithm = OID_zq3DES_CBC;
    // Filled from the file by DecodeImage, but pseWrite replaces it with the triple-DES OID unless
    // the algorithm is kPseSealedAlgorithm.
    SecureBytes algorithmOid;         // an unknown algorithm's OID contents, written back
    std::vector<Entry> entries;
    SecureBytes encrypted;            // ciphertext of the secret part while locked
    SecureBytes reserved;
    std::vector<SecureBytes> keys;    // privateKey bytes of each PrivateKeyInfo
};

namespace {

PseContext* FreshContext()
{
    auto* c = new PseContext;
    c->version.push_back(2);
    return c;
}

// Splits the 32 derived bytes into a 24-byte key and the 8-byte initial vector behind it, and
// transforms data in place. Callers that still need the input must pass a copy.
bool CryptDes3(bool decrypt, const std::uint8_t derived[32], SecureBytes& data)
{
    return tokenCipherRun(TokenCipher::Des3, decrypt, derived, 24, derived + 24, data);
}

bool IsWholeSequence(const std::uint8_t* data, std::size_t length)
{
    Reader r(data, length);
    Element e;
    return r.Next(e, DER_SEQUENCE) && r.AtEnd();
}

// Parses the clear outer structure: version, algorithm, entries and the encrypted octets, with
// nothing allowed behind them. A failure can leave c partly filled, so the caller has to discard
// it, as pseReadImage does.
CK_RV DecodeImage(PseContext* c, const std::uint8_t* data, std::size_t length)
{
    Reader top(data, length);
    Element file, version, algorithm, oid, entries, encrypted;
    if (!top.Next(file, DER_SEQUENCE) || !top.AtEnd())
        return CKR_DEVICE_ERROR;
    Reader r(file);
    if (!r.Next(version, DER_INTEGER) || !r.Next(algorithm, DER_SEQUENCE) ||
        !r.Next(entries, DER_SEQUENCE) || !r.Next(encrypted, DER_OCTET_STRING) || !r.AtEnd())
        return CKR_DEVICE_ERROR;
    Reader a(algorithm);
    Element null;
    if (!a.Next(oid, DER_OID) || version.length == 0)
        return CKR_DEVICE_ERROR;
    // The NULL parameters may be absent on reading; pseWrite puts them in.
    a.NextIf(null, DER_NULL);
    if (!a.AtEnd())
        return CKR_DEVICE_ERROR;
    const ObjectIdEntry* row = oidByEncoding(oid.contents, oid.length);
    // An OID missing from the table gives 0, which does not fail the read.
    c->algorithm = row ? row->id : 0;
    c->algorithmOid.assign(oid.contents, oid.contents + oid.length);
    c->version.assign(version.contents, version.contents + version.length);
    Reader list(entries);
    while (!list.AtEnd()) {
        Element entry, id, certificate;
        // The limit is tested before the entry is stored, so a list of exactly kPseMaxEntries is
        // accepted and one more element fails the whole file.
        if (!list.Next(entry, DER_SEQUENCE) || c->entries.size() == kPseMaxEntries)
            return CKR_DEVICE_ERROR;
        Reader e(entry);
        if (!e.Next(id, DER_OCTET_STRING))
            return CKR_DEVICE_ERROR;
        Entry out;
        out.id.assign(id.contents, id.contents + id.length);
        // The certificate is optional and is kept with its tag and length, because pseWrite copies
        // these bytes back without wrapping them.
        if (e.NextIf(certificate, DER_SEQUENCE))
            out.certificate.assign(certificate.start, certificate.start + certificate.size);
        if (!e.AtEnd())
            return CKR_DEVICE_ERROR;
        c->entries.push_back(std::move(out));
    }
    c->encrypted.assign(encrypted.contents, encrypted.contents + encrypted.length);
    c->locked = true;
    return CKR_OK;
}

// Decodes PseSecret; false when it is not exactly that structure.
bool DecodeSecret(PseContext* c, const SecureBytes& plain)
{
    Reader top(plain.data(), plain.size());
    Element secret, reserved, keys;
    if (!top.Next(secret, DER_SEQUENCE) || !top.AtEnd())
        return false;
    Reader r(secret);
    if (!r.Next(reserved, DER_OCTET_STRING) || !r.Next(keys, DER_SEQUENCE) || !r.AtEnd())
        return false;
    // Keys are collected locally and handed to the context only after the whole structure has
    // parsed, so a failed PIN attempt changes nothing in c.
    std::vector<SecureBytes> out;
    Reader list(keys);
    while (!list.AtEnd()) {
        Element pki, version, algorithm, key;
        if (!list.Next(pki, DER_SEQUENCE) || out.size() == kPseMaxEntries)
            return false;
        Reader p(pki);
        if (!p.Next(version, DER_INTEGER) || !p.Next(algorithm, DER_SEQUENCE) ||
            !p.Next(key, DER_OCTET_STRING))
            return false;
        Element attributes;
        p.NextIf(attributes, DerContext(0, true));
        if (!p.AtEnd())
            return false;
        // Only the privateKey octets are kept. pseWrite builds a new PrivateKeyInfo around them
        // with version 0 and rsaEncryption.
        out.emplace_back(key.contents, key.contents + key.length);
    }
    c->reserved.assign(reserved.contents, reserved.contents + reserved.length);
    c->keys = std::move(out);
    return true;
}

// Searches from the end, so the last of several equal ids wins. An empty id matches an entry whose
// id is empty, without calling memcmp. SIZE_MAX means not found.
std::size_t FindEntry(const PseContext* c, const std::uint8_t* id, std::size_t length)
{
    for (std::size_t i = c->entries.size(); i-- > 0;) {
        const auto& e = c->entries[i].id;
        if (e.size() == length && (length == 0 || std::memcmp(e.data(), id, length) == 0))
            return i;
    }
    return SIZE_MAX;
}

// The SubjectPublicKeyInfo element of a certificate, or false.
bool SpkiOf(const SecureBytes& certificate, SecureBytes& out)
{
    Reader top(certificate.data(), certificate.size());
    Element cert, tbs, e;
    if (!top.Next(cert, DER_SEQUENCE))
        return false;
    Reader c(cert);
    if (!c.Next(tbs, DER_SEQUENCE))
        return false;
    Reader t(tbs);
    // The version is optional in a certificate, so its absence is no error and the walk goes on at
    // the serial number.
    t.NextIf(e, DerContext(0, true));  // version
    // serialNumber, signature, issuer, validity, subject, then the key.
    if (!t.Next(e, DER_INTEGER))
        return false;
    for (int i = 0; i < 4; ++i)
        if (!t.Next(e, DER_SEQUENCE))
            return false;
    if (!t.Next(e, DER_SEQUENCE))
        return false;
    out.assign(e.start, e.start + e.size);
    return true;
}

}  // namespace

// Spreads the PIN over 32 bytes, then hashes them twice with MD5. Any change to the arithmetic,
// the order or the 8-bit truncation gives another key and makes existing files unreadable. A null
// PIN derives the same bytes as "".
void pseDeriveKey(const char* pin, std::uint8_t out[32])
{
    std::uint8_t b[32] = {};
    const auto* p = reinterpret_cast<const std::uint8_t*>(pin ? pin : "");
    b[0] = kPseDerivationSeed;
    std::size_t i = 0;
    // Each step reads bytes of b that earlier steps may have changed, so the loop must run in
    // ascending order. For PIN "1" (0x31), j = 0 gives x = 0x5A, y = 0x31, a product of 0x3A after
    // truncation and b[0] = 0x5A ^ 0x3A = 0x60. Then i = 1 reaches the terminator: x = 0x61, y = 1
    // and b[1] = 0x60 ^ 0x61 = 0x01.
    for (std::size_t j = 0; j < 32; ++j) {
        std::uint8_t x = static_cast<std::uint8_t>(b[j / 2] + i);
        std::uint8_t y = static_cast<std::uint8_t>(p[i] + j);
        b[j] = static_cast<std::uint8_t>(b[(i + j) / 4] ^ static_cast<std::uint8_t>(x * y));
        // The index moves on only past a nonzero character, so p is not read beyond its
        // terminator. The terminator takes part in one step before i restarts at 0; i is at most
        // 16, which keeps (i + j) / 4 at 11 or below.
        if (i < 16 && p[i] != 0)
            ++i;
        else
            i = 0;
    }
    Md5Context md5;
    md5Init(&md5);
    md5Update(&md5, b, 32);
    // The first digest replaces the upper half, and the second hash covers the old lower half plus
    // that digest. The result is the second digest followed by the first, so the initial vector is
    // the last 8 bytes of the first digest.
    md5Final(b + 16, &md5);
    md5Init(&md5);
    md5Update(&md5, b, 32);
    md5Final(b, &md5);
    std::memcpy(out, b, 32);
    platform::SecureFill(b, sizeof b);
}

bool pseIsLocked(const PseContext* context) { return context && context->locked; }

void pseFree(PseContext* context) { delete context; }  // every buffer wipes itself

// Releases the old context first, so *context must be null or a valid context on entry, and it is
// null after a failure. Zero length means a new token and gives an unlocked, empty context.
CK_RV pseReadImage(PseContext** context, const std::uint8_t* data, std::size_t length)
{
    pseFree(*context);
    *context = nullptr;
    PseContext* c = FreshContext();
    if (length) {
        c->version.clear();
        if (DecodeImage(c, data, length) != CKR_OK) {
            pseFree(c);
            return CKR_DEVICE_ERROR;
        }
    }
    *context = c;
    return CKR_OK;
}

// An unreadable file also drops the context held before. A missing file arrives here as an empty
// image and so becomes a new token.
CK_RV pseRead(PseContext** context, const char* path)
{
    SecureBytes image;
    if (ReadTokenFile("pseRead()", path, image) != CKR_OK) {
        pseFree(*context);
        *context = nullptr;
        return CKR_DEVICE_ERROR;
    }
    return pseReadImage(context, image.data(), image.size());
}

// On a locked context this is the unlock step: it tries the PIN on the ciphertext. On an unlocked
// one it compares with the stored PIN, or adopts the given PIN when none is stored yet, as for a
// new token. A null PIN counts as "".
CK_RV pseCheckPIN(PseContext* c, const char* pin)
{
    if (!c || c->algorithm == kPseSealedAlgorithm)
        return CKR_DEVICE_ERROR;
    if (!pin)
        pin = "";
    std::size_t length = std::strlen(pin);
    if (length > kPseMaxPin)
        return CKR_PIN_LEN_RANGE;
    if (!c->locked) {
        if (c->pin.empty()) {
            c->pin.assign(pin, pin + length + 1);
            return CKR_OK;
        }
        // Both sizes include the terminator: "1234" is stored as 5 bytes. A different length sets
        // diff at once, and the loop stays within the shorter buffer and runs on after a mismatch.
        std::uint8_t diff = c->pin.size() == length + 1 ? 0 : 1;
        for (std::size_t k = 0; k < std::min(length + 1, c->pin.size()); ++k)
            diff |= static_cast<std::uint8_t>(c->pin[k] ^ static_cast<std::uint8_t>(pin[k]));
        return diff ? CKR_PIN_INCORRECT : CKR_OK;
    }
    std::uint8_t derived[32];
    pseDeriveKey(pin, derived);
    SecureBytes plain = c->encrypted;  // a copy: a wrong PIN leaves the ciphertext intact
    bool ok = CryptDes3(true, derived, plain);
    platform::SecureFill(derived, sizeof derived);
    // Padding that happens to look right under a wrong PIN still gives no PseSecret.
    if (!ok || !DecodeSecret(c, plain))
        return CKR_PIN_INCORRECT;
    // The PIN is kept because pseWrite derives the key from it again at each rewrite.
    c->pin.assign(pin, pin + length + 1);
    c->locked = false;
    c->encrypted.clear();
    return CKR_OK;
}

// Rebuilds the complete file from the context and encrypts the secret part under the stored PIN.
// It needs an unlocked context, since the keys are otherwise present only as ciphertext.
CK_RV pseWrite(PseContext* c, const char* path)
{
    if (!c)
        return CKR_DEVICE_ERROR;
    if (c->locked)
        return CKR_PIN_INCORRECT;
    // The secret part is written with triple DES, so the file has to name that algorithm whatever
    // it named before. A new context has no OID bytes until this point.
    if (c->algorithm != kPseSealedAlgorithm) {
        c->algorithm = OID_zq3DES_CBC;
        const ObjectIdEntry* row = oidById(OID_zq3DES_CBC);
        c->algorithmOid.assign(row->encoding, row->encoding + row->length);
    }
    // PseSecret.
    SecureBytes keys, secret, body;
    const ObjectIdEntry* rsa = oidById(OID_rsaEncryption);
    for (const SecureBytes& key : c->keys) {
        SecureBytes pki, alg;
        static const std::uint8_t zero[] = {0};
        Put(pki, DER_INTEGER, zero, 1);
        Put(alg, DER_OID, rsa->encoding, rsa->length);
        Put(alg, DER_NULL, nullptr, 0);
        Put(pki, 0x30, alg);
        Put(pki, DER_OCTET_STRING, key);
        Put(keys, 0x30, pki);
    }
    Put(body, DER_OCTET_STRING, c->reserved);
    Put(body, 0x30, keys);
    Put(secret, 0x30, body);
    std::uint8_t derived[32];
    // Without a stored PIN the key comes from the empty PIN, so the file can later be unlocked
    // with "".
    pseDeriveKey(reinterpret_cast<const char*>(c->pin.empty() ? nullptr : c->pin.data()), derived);
    // From here on secret holds ciphertext, which goes into the file as an OCTET STRING.
    bool ok = CryptDes3(false, derived, secret);
    platform::SecureFill(derived, sizeof derived);
    if (!ok)
        return CKR_DEVICE_ERROR;
    // PseFile.
    SecureBytes entries, file, fileBody, alg;
    for (const Entry& e : c->entries) {
        SecureBytes entry;
        Put(entry, DER_OCTET_STRING, e.id.data(), e.id.size());
        // Appended as it stands because it is already a full SEQUENCE; an empty certificate adds
        // nothing, which DecodeImage reads as absent.
        entry.insert(entry.end(), e.certificate.begin(), e.certificate.end());
        Put(entries, 0x30, entry);
    }
    Put(fileBody, DER_INTEGER, c->version);
    Put(alg, DER_OID, c->algorithmOid);
    Put(alg, DER_NULL, nullptr, 0);
    Put(fileBody, 0x30, alg);
    Put(fileBody, 0x30, entries);
    Put(fileBody, DER_OCTET_STRING, secret);
    Put(file, 0x30, fileBody);
    if (!platform::WriteFileAtomically(path, file.data(), file.size()))
        return CKR_DEVICE_ERROR;
    return CKR_OK;
}

// Does not ask for the old PIN; the context only has to be unlocked. Unlike in pseCheckPIN, a null
// PIN is an error here.
CK_RV pseSetPIN(PseContext* c, const char* pin, const char* path)
{
    if (!c || !pin || std::strlen(pin) > kPseMaxPin)
        return CKR_DEVICE_ERROR;
    if (c->locked)
        return CKR_PIN_INCORRECT;
    SecureBytes old = c->pin;
    // The new PIN must be in place before pseWrite, which takes it from the context. If writing
    // fails the old one is put back, so memory still matches the PIN used before.
    c->pin.assign(pin, pin + std::strlen(pin) + 1);
    CK_RV rv = pseWrite(c, path);
    if (rv != CKR_OK)
        c->pin = old;
    return rv;
}

// A key always creates a new entry, so its id must be unused. A certificate goes to the entry with
// that id, which may be the one just created. With neither, a known id only causes a rewrite.
CK_RV pseAdd(PseContext** context, const std::uint8_t* certificate, std::size_t certificateLength,
             const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* id,
             std::size_t idLength, const char* path)
{
    if (!*context)
        *context = FreshContext();
    PseContext* c = *context;
    std::size_t index = FindEntry(c, id, idLength);
    if (key) {
        if (index != SIZE_MAX)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        if (c->locked)
            return CKR_USER_NOT_LOGGED_IN;
        if (c->entries.size() >= kPseMaxEntries)
            return CKR_DEVICE_ERROR;
        Entry e;
        e.id.assign(id, id + idLength);
        c->entries.push_back(std::move(e));
        // Pushed together with the entry so that both get the same index.
        c->keys.emplace_back(key, key + keyLength);
        index = c->entries.size() - 1;
    }
    if (certificate) {
        if (index == SIZE_MAX)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        // Stored whole as the entry's SEQUENCE: anything else would spoil the file.
        if (!IsWholeSequence(certificate, certificateLength))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        c->entries[index].certificate.assign(certificate, certificate + certificateLength);
    }
    if (index == SIZE_MAX)
        return CKR_DEVICE_ERROR;
    return pseWrite(c, path);
}

// The new id comes before the old one in the parameters. A new id already in use is refused, also
// when it equals the old one; an unknown old id returns CKR_OK without writing.
CK_RV pseChangeId(PseContext* c, const std::uint8_t* newId, std::size_t newLength,
                  const std::uint8_t* oldId, std::size_t oldLength, const char* path)
{
    if (!c)
        return CKR_DEVICE_ERROR;
    if (FindEntry(c, newId, newLength) != SIZE_MAX)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    std::size_t index = FindEntry(c, oldId, oldLength);
    if (index == SIZE_MAX)
        return CKR_OK;
    c->entries[index].id.assign(newId, newId + newLength);
    return pseWrite(c, path);
}

// Mode 1 reduces the certificate to its public key, mode 2 only rewrites the file and mode 3
// removes the entry with its key. Any other mode returns before the file is written.
CK_RV pseDestroy(PseContext* c, const std::uint8_t* id, std::size_t idLength, const char* path,
                 int mode)
{
    if (!c)
        return CKR_DEVICE_ERROR;
    if (c->locked)
        return CKR_USER_NOT_LOGGED_IN;
    std::size_t index = FindEntry(c, id, idLength);
    if (index == SIZE_MAX)
        return CKR_DEVICE_ERROR;
    switch (mode) {
    case 1: {
        SecureBytes spki;
        // The SubjectPublicKeyInfo is a SEQUENCE too, so it fits the certificate's place in the
        // file. On a second call SpkiOf finds an OID where the serial number should be and the
        // stored bytes stay.
        if (!c->entries[index].certificate.empty() && SpkiOf(c->entries[index].certificate, spki))
            c->entries[index].certificate = std::move(spki);
        break;
    }
    case 2:
        break;
    case 3:
        c->entries.erase(c->entries.begin() + static_cast<std::ptrdiff_t>(index));
        // The key list can be shorter than the entry list, so the index is checked again.
        if (index < c->keys.size())
            c->keys.erase(c->keys.begin() + static_cast<std::ptrdiff_t>(index));
        break;
    default:
        return CKR_GENERAL_ERROR;
    }
    return pseWrite(c, path);
}

// An entry without a certificate gives CKR_OK with a null pointer and length 0. After pseDestroy
// in mode 1 the bytes are a SubjectPublicKeyInfo. The pointer refers to the context's own buffer
// and ends with it.
CK_RV pseGetCertificate(const PseContext* c, const std::uint8_t** out, std::size_t* length,
                        std::size_t index)
{
    if (!c)
        return CKR_DEVICE_ERROR;
    if (index >= c->entries.size())
        return CKR_OBJECT_HANDLE_INVALID;
    const SecureBytes& cert = c->entries[index].certificate;
    if (out)
        *out = cert.empty() ? nullptr : cert.data();
    *length = cert.size();
    return CKR_OK;
}

// Returns the bare privateKey octets, not a PrivateKeyInfo. The buffer belongs to the context, so
// the caller must not free it.
CK_RV pseGetPrivateKey(const PseContext* c, const std::uint8_t** out, std::size_t* length,
                       std::size_t index)
{
    if (!c)
        return CKR_DEVICE_ERROR;
    if (c->locked || index >= c->keys.size())
        return CKR_OBJECT_HANDLE_INVALID;
    if (out)
        *out = c->keys[index].data();
    *length = c->keys[index].size();
    return CKR_OK;
}

// Works while locked, since ids are in the clear part. An index out of range is CKR_DEVICE_ERROR
// here, not CKR_OBJECT_HANDLE_INVALID.
CK_RV pseGetEntryId(const PseContext* c, const std::uint8_t** out, std::size_t* length,
                    std::size_t index)
{
    if (!c || index >= c->entries.size())
        return CKR_DEVICE_ERROR;
    if (out)
        *out = c->entries[index].id.data();
    *length = c->entries[index].id.size();
    return CKR_OK;
}

// A one-byte id is read as a usage bit: 0x80 is bit 7, "Digital Signature", and 0x02 is bit 1,
// "CRL Sign". Other ids are returned as their raw bytes without a terminator, so callers must use
// the length.
CK_RV pseGetEntryLabel(const PseContext* c, const char** out, std::size_t* length,
                       std::size_t index)
{
    if (!c || index >= c->entries.size())
        return CKR_DEVICE_ERROR;
    const auto& id = c->entries[index].id;
    const char* label = reinterpret_cast<const char*>(id.data());
    std::size_t n = id.size();
    if (id.size() == 1) {
        static const char* const kUsage[] = {"",
                                             "CRL Sign",
                                             "Key Cert Sign",
                                             "Key Agreement",
                                             "Data Encipherment",
                                             "Key Encipherment",
                                             "Non Repudiation",
                                             "Digital Signature"};
        label = "";
        // Only an exact single bit matches: 0xC0 or 0x01 leaves the label empty with length 0.
        for (int bit = 1; bit < 8; ++bit)
            if (id[0] == (1u << bit))
                label = kUsage[bit];
        n = std::strlen(label);
    }
    if (out)
        *out = label;
    *length = n;
    return CKR_OK;
}
