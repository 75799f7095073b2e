// PKCS #12 v1.0 (PFX) file codec: see pkcs12.h.
#include "CryptoLib/pkcs12.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "CryptoLib/der.h"
#include "CryptoLib/derwalk.h"
#include "CryptoLib/tokencipher.h"
#include "CryptoLib/objectid.h"
#include "CryptoLib/random.h"
#include "CryptoLib/sha.h"
#include "common/Trace.h"
#include "platform/Files.h"

using namespace derwalk;

namespace {

// Holds a PFX file whole in memory as an image and turns it into a list of bags and back. Read or
// SetImage sets the image; Decode checks the MAC, then walks the safes and their bags, and runs
// when a method first needs the objects. SetId, SetLabel, Add and Remove copy the bag list, alter
// the copy and have EncodeBags build a new image under the stored PIN, which drops the decoded
// list until the next use. A non-empty image needs CheckPIN before such a change, and Write
// afterwards to bring the result to the file.
constexpr std::size_t kHashLength = 20;   // u
constexpr std::size_t kBlockLength = 64;  // v

// cmSecretKey, 1.2.752.36.2.2.3: the secret type of the bags this codec writes.
constexpr std::uint8_t kCmSecretKey[] = {0x2A, 0x85, 0x70, 0x24, 0x02, 0x02, 0x03};

// The PIN as BMPString with a closing zero pair (empty for a null PIN).
SecureBytes BmpPassword(const std::uint8_t* pin, std::size_t pinLength)
{
    SecureBytes out;
    // A null PIN and an empty one differ: null gives no bytes at all, an empty PIN gives the
    // closing zero pair, and the two derive different keys.
    if (!pin)
        return out;
    std::size_t n = 0;
    // The PIN ends at its first zero byte even when pinLength is larger, so a zero-padded PIN
    // derives the same key as the bare one. "1234" becomes 00 31 00 32 00 33 00 34 00 00, 10
    // bytes.
    while (n < pinLength && pin[n] != 0)
        ++n;
    out.reserve(2 * n + 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(0);
        out.push_back(pin[i]);
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Repeats `data` to fill a multiple of 64 bytes (nothing for empty data).
void AppendRepeated(SecureBytes& out, const std::uint8_t* data, std::size_t length)
{
    if (length == 0)
        return;
    // Rounds up to whole blocks: 8 bytes give 64, 65 give 128. The last copy may be cut short: a
    // 10-byte password fills 64 bytes with six copies and 4 bytes more.
    std::size_t total = kBlockLength * ((length + kBlockLength - 1) / kBlockLength);
    for (std::size_t i = 0; i < total; ++i)
        out.push_back(data[i % length]);
}

// Hashes a, then b when it is not empty, as one message. The digest is written after all input has
// been taken in, which p12DeriveKey relies on when it hashes A into A.
void Sha1(std::uint8_t* digest, const void* a, std::size_t aLength, const void* b = nullptr,
          std::size_t bLength = 0)
{
    ShaContext sha;
    shaInit(&sha);
    shaUpdate(&sha, a, aLength);
    if (bLength)
        shaUpdate(&sha, b, bLength);
    shaFinal(digest, &sha);
}

// HMAC-SHA1 (RFC 2104).
void HmacSha1(std::uint8_t* mac, const std::uint8_t* key, std::size_t keyLength,
              const std::uint8_t* data, std::size_t length)
{
    std::uint8_t block[kBlockLength] = {};
    if (keyLength > kBlockLength)
        Sha1(block, key, keyLength);
    else if (keyLength)
        std::memcpy(block, key, keyLength);
    std::uint8_t pad[kBlockLength];
    std::uint8_t inner[kHashLength];
    for (std::size_t i = 0; i < kBlockLength; ++i)
        pad[i] = block[i] ^ 0x36;
    Sha1(inner, pad, kBlockLength, data, length);
    for (std::size_t i = 0; i < kBlockLength; ++i)
        pad[i] = block[i] ^ 0x5C;
    Sha1(mac, pad, kBlockLength, inner, kHashLength);
    platform::SecureFill(block, sizeof block);
    platform::SecureFill(pad, sizeof pad);
    platform::SecureFill(inner, sizeof inner);
}

// ---- the PBE ciphers ------------------------------------------------------------

using Cipher = TokenCipher;
struct PbeRow {
    std::uint32_t oid;
    std::size_t keyLength;
    Cipher cipher;
};
// Algorithms outside this table are refused, for reading and writing alike. keyLength is in bytes
// and must not exceed 24, the size of the key buffer in PbeCrypt.
constexpr PbeRow kPbeRows[] = {
    {OID_pbeWithSHA1And128BitRC4, 16, Cipher::Rc4},
    {OID_pbeWithSHA1And40BitRC4, 5, Cipher::Rc4},
    {OID_pbeWithSHA1And3KeyTripleDESCBC, 24, Cipher::Des3},
    {OID_pbeWithSHA1And2KeyTripleDESCBC, 16, Cipher::Des3},
    {OID_pbeWithSHA1And128BitRC2CBC, 16, Cipher::Rc2},
    {OID_pbeWithSHA1And40BitRC2CBC, 5, Cipher::Rc2},
};

const PbeRow* PbeRowById(std::uint32_t id)
{
    for (const PbeRow& row : kPbeRows)
        if (row.oid == id)
            return &row;
    return nullptr;
}

// Decrypts or encrypts with a PBE algorithm of the table: key (diversifier 1)
// and initial vector (diversifier 2) from the salt and iterations.
CK_RV PbeCrypt(std::uint32_t oid, bool decrypt, const std::uint8_t* pin, std::size_t pinLength,
               const std::uint8_t* salt, std::size_t saltLength, std::uint32_t iterations,
               SecureBytes& data)
{
    const PbeRow* row = PbeRowById(oid);
    if (!row)
        return CKR_DEVICE_ERROR;
    std::uint8_t key[24];
    std::uint8_t iv[8] = {};
    if (p12DeriveKey(pin, pinLength, salt, saltLength, iterations, 1, key, row->keyLength) != 0)
        return CKR_DEVICE_ERROR;
    // RC4 is a stream cipher without an initial vector, so iv stays zero for it. The result needs
    // no check: p12DeriveKey fails on the iteration count alone, and the same count has just
    // passed.
    if (row->cipher != Cipher::Rc4)
        p12DeriveKey(pin, pinLength, salt, saltLength, iterations, 2, iv, sizeof iv);
    bool ok = tokenCipherRun(row->cipher, decrypt, key, row->keyLength, iv, data);
    platform::SecureFill(key, sizeof key);
    platform::SecureFill(iv, sizeof iv);
    if (!ok)
        return decrypt ? CKR_PIN_INCORRECT : CKR_DEVICE_ERROR;
    return CKR_OK;
}

// ---- reading DER ---------------------------------------------------------------

std::uint32_t OidId(const Element& e)
{
    // 0 stands for a wrong tag as well as for an unknown OID. No built-in row that oidByEncoding
    // can return has this id, so a comparison with an OID_ constant simply fails.
    if (e.tag != DER_OID)
        return 0;
    const ObjectIdEntry* row = oidByEncoding(e.contents, e.length);
    return row ? row->id : 0;
}

std::string OidText(const Element& e)
{
    char text[128];
    int n = derOidToText(e.contents, e.length, text, sizeof text);
    return n > 0 ? std::string(text, n) : std::string("?");
}

// A non-negative INTEGER of at most 4 bytes; false otherwise.
bool SmallInteger(const Element& e, std::uint32_t& value)
{
    if (e.tag != DER_INTEGER || e.length == 0 || e.length > 5 || (e.contents[0] & 0x80))
        return false;
    // A value from 80000000 hex up needs a leading zero byte to stay positive: 4294967295 is 00 FF
    // FF FF FF, five bytes. Any other first byte of five would mean a number beyond 32 bits.
    if (e.length == 5 && e.contents[0] != 0)
        return false;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < e.length; ++i)
        v = (v << 8) | e.contents[i];
    if (v > 0xFFFFFFFFu)
        return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

// A PBE AlgorithmIdentifier: SEQUENCE {OID, SEQUENCE {salt OCTET STRING, iterations INTEGER}}.
struct PbeParams {
    std::uint32_t oid = 0;
    std::string text;
    // Points into the bytes being parsed and is not a copy, so it holds while that buffer, the
    // image or a decrypted safe, is left alone.
    const std::uint8_t* salt = nullptr;
    std::size_t saltLength = 0;
    std::uint32_t iterations = 0;
};

// True means well formed, not usable: an unknown algorithm leaves the salt null and the count 0.
// Callers must test PbeRowById and the iteration range before they decrypt.
bool ReadPbeAlgorithm(const Element& algorithm, PbeParams& out)
{
    Reader r(algorithm);
    Element oid, params;
    if (!r.Next(oid, DER_OID))
        return false;
    out.oid = OidId(oid);
    out.text = OidText(oid);
    if (!PbeRowById(out.oid))
        return true;  // the caller refuses the unknown algorithm with its own trace
    Element salt, iterations;
    if (!r.Next(params, DER_SEQUENCE) || !r.AtEnd())
        return false;
    Reader p(params);
    if (!p.Next(salt, DER_OCTET_STRING) || !p.Next(iterations) || !p.AtEnd() ||
        !SmallInteger(iterations, out.iterations))
        return false;
    out.salt = salt.contents;
    out.saltLength = salt.length;
    return true;
}

// ---- writing DER ---------------------------------------------------------------

void PutOid(SecureBytes& out, std::uint32_t id)
{
    // oidById encodes the table on first use, so the encoding is ready even if no lookup came
    // before. The id must be a known one: row 0 would give an OID of no bytes.
    const ObjectIdEntry* row = oidById(id);
    Put(out, 0x06, row->encoding, row->length);
}

constexpr std::uint8_t kSeq = 0x30, kSet = 0x31, kOctets = 0x04, kCtx0 = 0xA0;

// SEQUENCE {OID pbe, SEQUENCE {salt, iterations 1}} with a fresh 8-byte salt.
bool PutPbeAlgorithm(SecureBytes& out, std::uint8_t salt[8])
{
    // The salt goes back through the parameter because the caller must derive the key from the
    // very bytes written here. This call therefore comes before PbeCrypt.
    if (randomBytes(salt, 8) != 0)
        return false;
    SecureBytes params, alg;
    Put(params, kOctets, salt, 8);
    // The count written must equal the 1 that EncodeBags passes to PbeCrypt, and the OID below
    // must name the cipher it encrypts with, or the output could not be decrypted.
    static const std::uint8_t one[] = {1};
    Put(params, DER_INTEGER, one, 1);
    PutOid(alg, OID_pbeWithSHA1And3KeyTripleDESCBC);
    Put(alg, kSeq, params);
    Put(out, kSeq, alg);
    return true;
}

// SafeBag: SEQUENCE {bagId, [0] value, attributes: localKeyID, then friendlyName}.
bool PutBag(SecureBytes& out, const SecureBytes& bagId, const SecureBytes& value,
            const CPkcs12Context::Bag& bag)
{
    SecureBytes body = bagId;
    Put(body, kCtx0, value);
    SecureBytes attributes;
    // hasId decides, not the length, so an object with an empty id keeps the attribute and stays
    // different from one without an id.
    if (bag.hasId) {
        SecureBytes a, v;
        PutOid(a, OID_localKeyID);
        Put(v, kOctets, bag.id.data(), bag.id.size());
        Put(a, kSet, v);
        Put(attributes, kSeq, a);
    }
    if (bag.hasLabel) {
        SecureBytes a, v, bmp;
        // Each 8-bit character becomes a big-endian 16-bit one: "Key" gives 00 4B 00 65 00 79.
        // DecodeBag undoes this by taking the low bytes.
        for (char c : bag.label) {
            bmp.push_back(0);
            bmp.push_back(static_cast<std::uint8_t>(c));
        }
        PutOid(a, OID_friendlyName);
        Put(v, DER_BMP_STRING, bmp);
        Put(a, kSet, v);
        Put(attributes, kSeq, a);
    }
    if (!attributes.empty())
        Put(body, kSet, attributes);
    Put(out, kSeq, body);
    return true;
}

SecureBytes OidBytes(std::uint32_t id)
{
    SecureBytes b;
    PutOid(b, id);
    return b;
}

}  // namespace

// ---- key derivation and MAC -------------------------------------------------------

int p12DeriveKey(const std::uint8_t* pin, std::size_t pinLength, const std::uint8_t* salt,
                 std::size_t saltLength, std::uint32_t iterations, std::uint8_t id,
                 std::uint8_t* out, std::size_t outLength)
{
    // The upper bound keeps a file from demanding a hash loop of billions of rounds. On failure
    // nothing is written to out.
    if (iterations == 0 || iterations > kP12MaxIterations)
        return -1;
    SecureBytes password = BmpPassword(pin, pinLength);
    SecureBytes I;
    AppendRepeated(I, salt, saltLength);
    AppendRepeated(I, password.data(), password.size());
    std::uint8_t D[kBlockLength];
    // The id fills a whole block and separates the outputs: 1 for a cipher key, 2 for the initial
    // vector, 3 for the MAC key. The same PIN and salt thus give different bytes for each purpose.
    std::memset(D, id, sizeof D);
    std::uint8_t A[kHashLength];
    std::uint8_t B[kBlockLength];
    for (std::size_t done = 0; done < outLength;) {
        Sha1(A, D, sizeof D, I.data(), I.size());
        // The hash above counts as the first iteration, so r starts at 1 and a count of 1 skips
        // this loop.
        for (std::uint32_t r = 1; r < iterations; ++r)
            Sha1(A, A, sizeof A);
        // A round yields up to 20 bytes. A 24-byte triple-DES key takes 20 from the first round
        // and 4 from the second; an 8-byte vector needs one round.
        std::size_t n = std::min(outLength - done, kHashLength);
        std::memcpy(out + done, A, n);
        done += n;
        if (done >= outLength)
            break;
        for (std::size_t i = 0; i < kBlockLength; ++i)
            B[i] = A[i % kHashLength];
        // I_j = (I_j + B + 1) mod 2^512 for every 64-byte block of I.
        for (std::size_t j = 0; j < I.size(); j += kBlockLength) {
            // Starting the carry at 1 supplies the + 1. The bytes are taken from last to first
            // because the block is a big-endian number: FF + 01 + 1 = 101 hex leaves 01 and
            // carries 1. The carry out of the first byte is dropped, which is the mod 2^512.
            unsigned carry = 1;
            for (std::size_t k = kBlockLength; k-- > 0;) {
                carry += I[j + k] + B[k];
                I[j + k] = static_cast<std::uint8_t>(carry);
                carry >>= 8;
            }
        }
    }
    platform::SecureFill(A, sizeof A);
    platform::SecureFill(B, sizeof B);
    return 0;
}

CK_RV p12PbeVerifyMac(const std::uint8_t* data, std::size_t length, const std::uint8_t* digest,
                      std::size_t digestLength, const std::uint8_t* pin, std::size_t pinLength,
                      const std::uint8_t* salt, std::size_t saltLength, std::uint32_t iterations)
{
    std::uint8_t key[kHashLength];
    if (digestLength != kHashLength ||
        p12DeriveKey(pin, pinLength, salt, saltLength, iterations, 3, key, sizeof key) != 0)
        return CKR_SIGNATURE_INVALID;
    std::uint8_t mac[kHashLength];
    HmacSha1(mac, key, sizeof key, data, length);
    // Differences are gathered over all 20 bytes with no early exit, so the time taken does not
    // show how many leading bytes matched.
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < kHashLength; ++i)
        diff |= static_cast<std::uint8_t>(mac[i] ^ digest[i]);
    platform::SecureFill(key, sizeof key);
    platform::SecureFill(mac, sizeof mac);
    return diff ? CKR_SIGNATURE_INVALID : CKR_OK;
}

// ---- the context ------------------------------------------------------------------

void CPkcs12Context::ResetDecoded()
{
    m_bags.clear();
    m_safeCount = m_keyCount = m_certificateCount = m_otherCount = 0;
    m_decoded = false;
}

void CPkcs12Context::StorePin(const std::uint8_t* pin, std::size_t length)
{
    m_pin.assign(pin, pin + length);
    // m_hasPin keeps a null PIN apart from an empty one, which the bytes in m_pin cannot do.
    m_hasPin = pin != nullptr;
}

void CPkcs12Context::SetImage(const std::uint8_t* data, std::size_t length)
{
    ResetDecoded();
    m_image.assign(data, data + length);
}

// Success covers two cases: the file was read, or there is none, which leaves the image empty. A
// path that is no regular file, is too large or cannot be read is an error, so that a broken token
// is not mistaken for a new one and overwritten. A null path is read as the empty name.
CK_RV ReadTokenFile(const char* caller, const char* path, SecureBytes& image)
{
    image.clear();
    const char* name = path != nullptr ? path : "";
    const platform::FileReadStatus status =
        platform::ReadRegularFile(name, kTokenFileMaxSize, [&image](std::size_t n) {
            image.resize(n);
            return image.data();
        });
    switch (status) {
    case platform::FileReadStatus::Read:
        return CKR_OK;
    case platform::FileReadStatus::Missing:
        // Only a file that is not there is a new, empty token.
        image.clear();
        return CKR_OK;
    case platform::FileReadStatus::NotRegular:
        TraceLog("%s %s is not a regular file\n", caller, name);
        break;
    case platform::FileReadStatus::TooLarge:
        TraceLog("%s %s is larger than %d bytes\n", caller, name, static_cast<int>(kTokenFileMaxSize));
        break;
    case platform::FileReadStatus::Failed:
        TraceLog("%s Failed to read %s\n", caller, name);
        break;
    }
    image.clear();
    return CKR_DEVICE_ERROR;
}

CK_RV CPkcs12Context::Read(const char* path)
{
    ResetDecoded();
    return ReadTokenFile("CPkcs12Context::Read()", path, m_image);
}

CK_RV CPkcs12Context::Write(const char* path)
{
    // With m_noWrite set, changes live in memory alone and the caller still sees success.
    if (m_noWrite)
        return CKR_OK;
    if (!platform::WriteFileAtomically(path, m_image.data(), m_image.size())) {
        TraceLog("CPkcs12Context::Write() Failed to open %s\n", path);
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

CK_RV CPkcs12Context::CheckPIN(const std::uint8_t* pin, std::size_t length)
{
    // Decoding doubles as the PIN test, through the MAC. An empty image decodes without any check,
    // so for a new token any PIN passes and becomes the one its first encoding uses. On failure
    // the PIN stored earlier stays.
    CK_RV rv = Decode(pin, length);
    if (rv != CKR_OK) {
        TraceLog("CPkcs12Context::CheckPIN() Failed to decode\n");
        // Only a failed MAC or key decryption means a wrong PIN; a damaged file or
        // an algorithm this codec does not know keeps its own error.
        return rv == CKR_PIN_INCORRECT ? CKR_PIN_INCORRECT : rv;
    }
    StorePin(pin, length);
    return CKR_OK;
}

CK_RV CPkcs12Context::SetPIN(const std::uint8_t* pin, std::size_t length)
{
    // Encode first decodes with the PIN stored earlier, so for a non-empty image CheckPIN must
    // have come before. A failure of any cause is reported as CKR_PIN_INVALID. The file itself
    // changes at the next Write.
    if (Encode(pin, length) != CKR_OK) {
        TraceLog("CPkcs12Context::SetPIN() Failed to encode\n");
        return CKR_PIN_INVALID;
    }
    StorePin(pin, length);
    return CKR_OK;
}

CK_RV CPkcs12Context::Decode(const std::uint8_t* pin, std::size_t pinLength)
{
    if (m_image.empty())
        return CKR_OK;
    ResetDecoded();
    m_decoded = true;
    // With a null PIN the MAC is not checked, encrypted safes are skipped and shrouded keys stay
    // encrypted, so certificates in a plain safe can be listed before the PIN is known. The walk
    // is a lambda so that its many early returns meet in one place that clears partial results.
    CK_RV rv = [&]() -> CK_RV {
        Reader top(m_image.data(), m_image.size());
        Element pfx, version, authSafe, macData;
        bool ok = top.Next(pfx, DER_SEQUENCE);
        Reader r(pfx);
        ok = ok && r.Next(version) && r.Next(authSafe, DER_SEQUENCE);
        bool hasMac = ok && r.NextIf(macData, DER_SEQUENCE);
        ok = ok && r.AtEnd();
        std::uint32_t v = 0;
        if (!ok) {
            TraceLog("CPkcs12Context::Decode() derDecodeStruct failed, rc = %d\n", DER_ERR_TAG);
            return CKR_DEVICE_ERROR;
        }
        if (!SmallInteger(version, v) || v != 3) {
            TraceLog("CPkcs12Context::Decode() Unsupported version %d\n", static_cast<int>(v));
            return CKR_DEVICE_ERROR;
        }
        Reader ci(authSafe);
        Element type, explicit0, octets;
        if (!ci.Next(type, DER_OID)) {
            TraceLog("CPkcs12Context::Decode() derDecodeStruct failed, rc = %d\n", DER_ERR_TAG);
            return CKR_DEVICE_ERROR;
        }
        std::uint32_t typeId = OidId(type);
        if (typeId != OID_pkcs_7_data) {
            if (typeId == OID_signedData)
                TraceLog("CPkcs12Context::Decode() Unsupported type %d\n", static_cast<int>(typeId));
            else
                TraceLog("CPkcs12Context::Decode() Bad type %d\n", static_cast<int>(typeId));
            return CKR_DEVICE_ERROR;
        }
        if (!ci.Next(explicit0, DerContext(0, true)) || !ci.AtEnd()) {
            TraceLog("CPkcs12Context::Decode() derDecodeStruct failed, rc = %d\n", DER_ERR_LENGTH);
            return CKR_DEVICE_ERROR;
        }
        Reader inner(explicit0);
        if (!inner.Next(octets, DER_OCTET_STRING) || !inner.AtEnd()) {
            TraceLog("CPkcs12Context::Decode() derDecodeStruct failed, rc = %d\n", DER_ERR_TAG);
            return CKR_DEVICE_ERROR;
        }
        if (pin) {
            // Starts as a failure, so that a file without MacData is refused when a PIN is given,
            // with the same error as a wrong PIN.
            CK_RV mac = CKR_SIGNATURE_INVALID;
            if (hasMac) {
                Reader m(macData);
                Element digestInfo, algorithm, digestOid, digest, salt, iterations;
                std::uint32_t count = 1;
                if (!m.Next(digestInfo, DER_SEQUENCE) || !m.Next(salt, DER_OCTET_STRING)) {
                    TraceLog("CPkcs12Context::Decode() derDecodeStruct failed, rc = %d\n", DER_ERR_TAG);
                    return CKR_DEVICE_ERROR;
                }
                if (m.NextIf(iterations, DER_INTEGER) && !SmallInteger(iterations, count)) {
                    TraceLog("CPkcs12Context::Decode() derDecodeStruct failed, rc = %d\n", DER_ERR_TAG);
                    return CKR_DEVICE_ERROR;
                }
                Reader di(digestInfo);
                if (!m.AtEnd() || !di.Next(algorithm, DER_SEQUENCE) ||
                    !di.Next(digest, DER_OCTET_STRING) || !di.AtEnd()) {
                    TraceLog("CPkcs12Context::Decode() derDecodeStruct failed, rc = %d\n", DER_ERR_TAG);
                    return CKR_DEVICE_ERROR;
                }
                Reader alg(algorithm);
                if (!alg.Next(digestOid, DER_OID) || OidId(digestOid) != OID_sha1) {
                    TraceLog("CPkcs12Context::Decode() Unsupported MAC algorithm %s\n",
                             digestOid.contents ? OidText(digestOid) : std::string("?"));
                    return CKR_DEVICE_ERROR;
                }
                // Tested here so that a bad count is a device error; p12PbeVerifyMac would report
                // it as a failed signature, which turns into a wrong PIN below.
                if (count == 0 || count > kP12MaxIterations) {
                    TraceLog("CPkcs12Context::Decode() MAC iteration count %d out of range\n",
                             static_cast<int>(count > 0x7FFFFFFF ? 0x7FFFFFFF : count));
                    return CKR_DEVICE_ERROR;
                }
                // The MAC covers the contents of the OCTET STRING without its tag and length, the
                // same bytes over which EncodeBags runs HmacSha1.
                mac = p12PbeVerifyMac(octets.contents, octets.length, digest.contents,
                                      digest.length, pin, pinLength, salt.contents, salt.length,
                                      count);
            }
            if (mac != CKR_OK) {
                TraceLog("CPkcs12Context::Decode() p12PbeVerifyMac failed, rv = %d\n",
                         static_cast<int>(mac));
                return CKR_PIN_INCORRECT;
            }
        }
        Reader safes(octets.contents, octets.length);
        Element seq;
        if (!safes.Next(seq, DER_SEQUENCE) || !safes.AtEnd()) {
            TraceLog("CPkcs12Context::Decode() derDecodeStruct failed, rc = %d\n", DER_ERR_TAG);
            return CKR_DEVICE_ERROR;
        }
        std::vector<Element> infos;
        Reader list(seq);
        while (!list.AtEnd()) {
            Element info;
            // At most four safes are accepted; a fifth ends the decoding with DER_ERR_SPACE.
            // EncodeBags writes up to three.
            if (!list.Next(info, DER_SEQUENCE) || infos.size() == 4) {
                TraceLog("CPkcs12Context::Decode() derDecodeStruct failed, rc = %d\n",
                         infos.size() == 4 ? DER_ERR_SPACE : DER_ERR_TAG);
                return CKR_DEVICE_ERROR;
            }
            infos.push_back(info);
        }
        m_safeCount = static_cast<std::uint32_t>(infos.size());
        for (const Element& info : infos) {
            CK_RV safe = DecodeSafe(info.contents, info.length, pin, pinLength);
            if (safe != CKR_OK)
                return safe;
        }
        return CKR_OK;
    }();
    // Clearing m_decoded as well makes the next call try again instead of serving the bags of
    // those safes that did decode.
    if (rv != CKR_OK)
        ResetDecoded();
    return rv;
}

CK_RV CPkcs12Context::DecodeSafe(const std::uint8_t* info, std::size_t length,
                                 const std::uint8_t* pin, std::size_t pinLength)
{
    Reader r(info, length);
    Element type, explicit0;
    if (!r.Next(type, DER_OID)) {
        TraceLog("CPkcs12Context::DecodeSafe() DecodeSafe invalid %d\n", DER_ERR_TAG);
        return CKR_DEVICE_ERROR;
    }
    bool hasContent = r.NextIf(explicit0, DerContext(0, true));
    if (!r.AtEnd()) {
        TraceLog("CPkcs12Context::DecodeSafe() DecodeSafe invalid %d\n", DER_ERR_LENGTH);
        return CKR_DEVICE_ERROR;
    }
    std::uint32_t typeId = OidId(type);
    SecureBytes plain;  // decrypted SafeContents of an encryptedData safe
    const std::uint8_t* contents = nullptr;
    std::size_t contentsLength = 0;
    if (typeId == OID_pkcs_7_data) {
        Element octets;
        Reader c(explicit0);
        if (!hasContent || !c.Next(octets, DER_OCTET_STRING) || !c.AtEnd()) {
            TraceLog("CPkcs12Context::DecodeSafe() DecodeSafe invalid %d\n", DER_ERR_TAG);
            return CKR_DEVICE_ERROR;
        }
        contents = octets.contents;
        contentsLength = octets.length;
    } else if (typeId == OID_encryptedData) {
        if (!pin)
            return CKR_OK;  // skipped until the PIN is known
        Element data, version, eci, ctype, algorithm, encrypted;
        Reader c(explicit0);
        bool ok = hasContent && c.Next(data, DER_SEQUENCE) && c.AtEnd();
        Reader d(data);
        ok = ok && d.Next(version, DER_INTEGER) && d.Next(eci, DER_SEQUENCE) && d.AtEnd();
        Reader e(eci);
        ok = ok && e.Next(ctype, DER_OID) && e.Next(algorithm, DER_SEQUENCE);
        // The encrypted content is an implicit [0] in primitive form: the ciphertext follows the
        // tag and length directly, with no OCTET STRING inside. EncodeBags writes it with tag
        // 0x80.
        bool hasData = ok && e.NextIf(encrypted, DerContext(0, false));
        PbeParams pbe;
        ok = ok && e.AtEnd() && ReadPbeAlgorithm(algorithm, pbe);
        if (!ok) {
            TraceLog("CPkcs12Context::DecodeSafe() DecodeSafe invalid %d\n", DER_ERR_TAG);
            return CKR_DEVICE_ERROR;
        }
        if (!PbeRowById(pbe.oid)) {
            TraceLog("CPkcs12Context::DecodeSafe() Unsupported encryption algorithm %s\n", pbe.text);
            return CKR_DEVICE_ERROR;
        }
        if (pbe.iterations == 0 || pbe.iterations > kP12MaxIterations) {
            TraceLog("CPkcs12Context::DecodeSafe() Iteration count out of range\n");
            return CKR_DEVICE_ERROR;
        }
        if (!hasData)
            return CKR_OK;
        // The ciphertext is copied because PbeCrypt works in place. The image stays intact, and
        // with it the salt that pbe points to.
        plain.assign(encrypted.contents, encrypted.contents + encrypted.length);
        // By now the MAC has accepted the PIN, so a failure here points to the file and becomes a
        // device error, not a wrong PIN.
        if (PbeCrypt(pbe.oid, true, pin, pinLength, pbe.salt, pbe.saltLength, pbe.iterations,
                     plain) != CKR_OK) {
            TraceLog("CPkcs12Context::DecodeSafe() Failed to decrypt safe\n");
            return CKR_DEVICE_ERROR;
        }
        contents = plain.data();
        contentsLength = plain.size();
    } else {
        if (typeId == OID_envelopedData)
            TraceLog("CPkcs12Context::DecodeSafe() Unsupported type %d\n", static_cast<int>(typeId));
        else
            TraceLog("CPkcs12Context::DecodeSafe() Bad type %d\n", static_cast<int>(typeId));
        return CKR_DEVICE_ERROR;
    }
    Reader outer(contents, contentsLength);
    Element safeContents;
    if (!outer.Next(safeContents, DER_SEQUENCE) || !outer.AtEnd()) {
        TraceLog("CPkcs12Context::DecodeSafe() DecodeSafe invalid %d\n", DER_ERR_TAG);
        return CKR_DEVICE_ERROR;
    }
    Reader bags(safeContents);
    while (!bags.AtEnd()) {
        Element bag;
        if (!bags.Next(bag, DER_SEQUENCE)) {
            TraceLog("CPkcs12Context::DecodeSafe() DecodeSafe invalid %d\n", DER_ERR_TAG);
            return CKR_DEVICE_ERROR;
        }
        CK_RV rv = DecodeBag(bag.contents, bag.length, pin, pinLength);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

CK_RV CPkcs12Context::DecodeBag(const std::uint8_t* data, std::size_t length,
                                const std::uint8_t* pin, std::size_t pinLength)
{
    Reader r(data, length);
    Element bagId, explicit0, value, attributes;
    Bag bag;
    bool ok = r.Next(bagId, DER_OID) && r.Next(explicit0, DerContext(0, true));
    Reader v(explicit0);
    ok = ok && v.Next(value) && v.AtEnd();
    bool hasAttributes = ok && r.NextIf(attributes, DER_SET);
    ok = ok && r.AtEnd();
    if (!ok) {
        TraceLog("CPkcs12Context::DecodeSafe() DecodeSafe invalid %d\n", DER_ERR_TAG);
        return CKR_DEVICE_ERROR;
    }
    if (hasAttributes) {
        Reader list(attributes);
        // Attributes of other types are skipped. Of a repeated friendlyName or localKeyID the
        // first one with the expected string type counts, and of its SET the first value.
        while (!list.AtEnd()) {
            Element attribute, type, values, first;
            bool good = list.Next(attribute, DER_SEQUENCE);
            Reader a(attribute);
            if (!good || !a.Next(type, DER_OID) || !a.Next(values, DER_SET) || !a.AtEnd()) {
                TraceLog("CPkcs12Context::DecodeSafe() DecodeSafe invalid %d\n", DER_ERR_TAG);
                return CKR_DEVICE_ERROR;
            }
            Reader vals(values);
            std::uint32_t typeId = OidId(type);
            if (typeId == OID_friendlyName && !bag.hasLabel && vals.Next(first, DER_BMP_STRING)) {
                // 8-bit text: the low byte of each 16-bit character.
                bag.hasLabel = true;
                // Starting at 1 in steps of 2 picks the low bytes: 00 4B 00 65 gives "Ke". A
                // character above 00FF loses its high byte.
                for (std::size_t i = 1; i < first.length; i += 2)
                    bag.label.push_back(static_cast<char>(first.contents[i]));
            } else if (typeId == OID_localKeyID && !bag.hasId &&
                       vals.Next(first, DER_OCTET_STRING)) {
                bag.hasId = true;
                bag.id.assign(first.contents, first.contents + first.length);
            }
        }
    }
    std::uint32_t id = OidId(bagId);
    if (id == OID_pkcs8ShroudedKeyBag) {
        Element algorithm, encrypted;
        Reader k(value);
        PbeParams pbe;
        if (value.tag != DER_SEQUENCE || !k.Next(algorithm, DER_SEQUENCE) ||
            !k.Next(encrypted, DER_OCTET_STRING) || !k.AtEnd() ||
            !ReadPbeAlgorithm(algorithm, pbe)) {
            TraceLog("CPkcs12Context::DecodeBag() Failed to decode keybag struct, rc = %d\n",
                     DER_ERR_TAG);
            return CKR_DEVICE_ERROR;
        }
        // The order matters: for an unknown algorithm ReadPbeAlgorithm left the salt and count
        // unread, so it must be refused before they are looked at.
        if (!PbeRowById(pbe.oid)) {
            TraceLog("CPkcs12Context::DecodeBag() Unsupported key encryption algorithm %s\n",
                     pbe.text);
            return CKR_DEVICE_ERROR;
        }
        if (pbe.iterations == 0 || pbe.iterations > kP12MaxIterations) {
            TraceLog("CPkcs12Context::DecodeBag() Iteration count out of range\n");
            return CKR_DEVICE_ERROR;
        }
        bag.objectClass = CKO_PRIVATE_KEY;
        if (pin) {
            bag.value.assign(encrypted.contents, encrypted.contents + encrypted.length);
            CK_RV rv = PbeCrypt(pbe.oid, true, pin, pinLength, pbe.salt, pbe.saltLength,
                                pbe.iterations, bag.value);
            // The plaintext must be one whole PrivateKeyInfo SEQUENCE.
            Element pki;
            Reader p(bag.value.data(), bag.value.size());
            // A wrong key may still get some output from the cipher, so the shape of the result is
            // tested too; either failure counts as a wrong PIN.
            if (rv != CKR_OK || !p.Next(pki, DER_SEQUENCE) || !p.AtEnd()) {
                TraceLog("CPkcs12Context::DecodeBag() Failed to decrypt keybag struct\n");
                return CKR_PIN_INCORRECT;
            }
        } else {
            // Without a PIN the whole encrypted structure, tag and length included, stands in for
            // the key. EnsureDecodedForChange asks for the PIN so that such bytes are not
            // encrypted a second time.
            bag.value.assign(value.start, value.start + value.size);
        }
        ++m_keyCount;
    } else if (id == OID_keyBag) {
        bag.objectClass = CKO_PRIVATE_KEY;
        // A keyBag holds its key unencrypted. It is kept with tag and length, the same form a
        // decrypted shrouded key has, and EncodeBags writes both as shrouded keys.
        bag.value.assign(value.start, value.start + value.size);
        ++m_keyCount;
    } else if (id == OID_certBag || id == OID_secretBag) {
        Element type, wrapped, octets;
        Reader c(value);
        // Both bag types wrap their value as SEQUENCE {OID, [0] {OCTET STRING}}. typed and parsed
        // are kept apart so that a certificate of another kind gets its own message even when the
        // rest does not parse.
        bool typed = value.tag == DER_SEQUENCE && c.Next(type, DER_OID);
        bool parsed = typed && c.Next(wrapped, DerContext(0, true)) && c.AtEnd();
        Reader w(wrapped);
        parsed = parsed && w.Next(octets, DER_OCTET_STRING) && w.AtEnd();
        if (id == OID_certBag) {
            // The certificate kind decides first: an SDSI certificate is an IA5String.
            if (typed && OidId(type) != OID_x509Certificate) {
                TraceLog("CPkcs12Context::DecodeBag() Only X.509 certificate is supported\n");
                return CKR_DEVICE_ERROR;
            }
            if (!parsed) {
                TraceLog("CPkcs12Context::DecodeBag() Failed to decode certbag struct, rc = %d\n",
                         DER_ERR_TAG);
                return CKR_DEVICE_ERROR;
            }
            bag.objectClass = CKO_CERTIFICATE;
            ++m_certificateCount;
        } else {
            if (!parsed) {
                TraceLog("CPkcs12Context::DecodeBag() Failed to decode secretbag struct, rc = %d\n",
                         DER_ERR_TAG);
                return CKR_DEVICE_ERROR;
            }
            if (type.length != sizeof kCmSecretKey ||
                std::memcmp(type.contents, kCmSecretKey, sizeof kCmSecretKey) != 0)
                TraceLog("CPkcs12Context::DecodeBag() unknown secretbag type\n");
            bag.objectClass = CKO_SECRET_KEY;
            ++m_keyCount;
        }
        bag.value.assign(octets.contents, octets.contents + octets.length);
    } else {
        // Other bags become data objects that keep their whole value element. Except for a crlBag,
        // the dotted text of the bag type goes into application, from which EncodeBags restores
        // the OID.
        bag.objectClass = CKO_DATA;
        bag.value.assign(value.start, value.start + value.size);
        if (id != OID_crlBag)
            bag.application = OidText(bagId);
        ++m_otherCount;
    }
    m_bags.push_back(std::move(bag));
    return CKR_OK;
}

CK_RV CPkcs12Context::EnsureDecoded()
{
    if (m_decoded || m_image.empty())
        return CKR_OK;
    return Decode(m_hasPin ? m_pin.data() : nullptr, m_pin.size());
}

// Changes re-encode every object, so they need the whole file: without the PIN
// the encrypted safes would be skipped and the keys kept encrypted, and the new
// image would lose or spoil them.
CK_RV CPkcs12Context::EnsureDecodedForChange()
{
    // An empty image has nothing to lose, so a new token may be filled before any PIN is set.
    if (!m_image.empty() && !m_hasPin)
        return CKR_DEVICE_ERROR;
    return EnsureDecoded();
}

CK_RV CPkcs12Context::GetObjects(CK_ULONG* count, void* array, std::size_t arraySize)
{
    if (EnsureDecoded() != CKR_OK)
        return CKR_DEVICE_ERROR;
    // The caller's buffer takes the P12Object records at the front and the bytes they point to
    // packed from the back. The pointers lead into that same buffer, so it must not be moved while
    // the records are in use.
    std::size_t records = m_bags.size() * sizeof(P12Object);
    if (arraySize < records)
        return CKR_BUFFER_TOO_SMALL;
    std::size_t need = records;
    // Texts count one byte more for their closing zero: a 100-byte value with a 1-byte id and the
    // label "Key" needs 100 + 1 + 4 = 105 bytes besides its record.
    for (const Bag& b : m_bags)
        need += b.value.size() + b.id.size() + (b.hasLabel ? b.label.size() + 1 : 0) +
                (b.application.empty() ? 0 : b.application.size() + 1);
    if (arraySize < need)
        return CKR_BUFFER_TOO_SMALL;
    auto* base = static_cast<std::uint8_t*>(array);
    auto* out = static_cast<P12Object*>(array);
    std::size_t end = arraySize;
    // Takes n bytes, plus one for a closing zero, from the end of the free space and returns their
    // address. The size check above keeps end from running into the records.
    auto place = [&](const void* data, std::size_t n, bool zero) -> std::uint8_t* {
        end -= n + (zero ? 1 : 0);
        if (n != 0)  // an empty value's data() may be null
            std::memcpy(base + end, data, n);
        if (zero)
            base[end + n] = 0;
        return base + end;
    };
    for (std::size_t i = 0; i < m_bags.size(); ++i) {
        const Bag& b = m_bags[i];
        // Zeroed first, so a missing label, id or application shows as a null pointer; an empty
        // label gives a pointer to a zero byte instead.
        P12Object o{};
        o.objectClass = b.objectClass;
        o.valueLength = b.value.size();
        o.value = place(b.value.data(), b.value.size(), false);
        if (b.hasLabel)
            o.label = reinterpret_cast<const char*>(place(b.label.data(), b.label.size(), true));
        if (b.hasId) {
            o.id = place(b.id.data(), b.id.size(), false);
            o.idLength = b.id.size();
        }
        if (!b.application.empty()) {
            o.application = reinterpret_cast<const char*>(
                place(b.application.data(), b.application.size(), true));
            o.applicationLength = b.application.size();
        }
        std::memcpy(&out[i], &o, sizeof o);
    }
    *count = m_bags.size();
    return CKR_OK;
}

CK_RV CPkcs12Context::Encode(const std::uint8_t* pin, std::size_t length)
{
    // The old PIN must still be in place here, since decoding the current image needs it; the new
    // one is stored afterwards.
    if (EnsureDecodedForChange() != CKR_OK) {
        TraceLog("CPkcs12Context::Encode() Failed to get objects\n");
        return CKR_DEVICE_ERROR;
    }
    std::vector<Bag> bags = m_bags;
    // EncodeBags reads the PIN from the context, so the new one goes in first and the old one is
    // put back if encoding fails.
    SecureBytes saved = m_pin;
    bool savedHas = m_hasPin;
    StorePin(pin, length);
    CK_RV rv = EncodeBags(bags);
    if (rv != CKR_OK) {
        m_pin = saved;
        m_hasPin = savedHas;
    }
    return rv;
}

CK_RV CPkcs12Context::EncodeObjects(const P12Object* objects, std::size_t count,
                                    const std::uint8_t* pin, std::size_t pinLength)
{
    // The given list replaces all current objects. The old image is not decoded, so its PIN is not
    // needed.
    std::vector<Bag> bags(count);
    for (std::size_t i = 0; i < count; ++i) {
        const P12Object& o = objects[i];
        Bag& b = bags[i];
        b.objectClass = o.objectClass;
        if (o.value)
            b.value.assign(o.value, o.value + o.valueLength);
        // The label is read up to its zero byte, while value, id and application go by their
        // lengths. A null pointer leaves the attribute out.
        if (o.label) {
            b.hasLabel = true;
            b.label = o.label;
        }
        if (o.id) {
            b.hasId = true;
            b.id.assign(o.id, o.id + o.idLength);
        }
        if (o.application)
            b.application.assign(o.application, o.applicationLength);
    }
    SecureBytes saved = m_pin;
    bool savedHas = m_hasPin;
    StorePin(pin, pinLength);
    CK_RV rv = EncodeBags(bags);
    if (rv != CKR_OK) {
        m_pin = saved;
        m_hasPin = savedHas;
    }
    return rv;
}

// Encodes the bags under the context's PIN into a new image; the old image stays
// on failure.  Decoded state is dropped on success.
CK_RV CPkcs12Context::EncodeBags(const std::vector<Bag>& bags)
{
    const std::uint8_t* pin = m_hasPin ? m_pin.data() : nullptr;
    std::size_t pinLength = m_pin.size();
    auto fail = []() {
        TraceLog("CPkcs12Context::Encode() Failed to encode object\n");
        return CKR_DEVICE_ERROR;
    };
    // ContentInfo 1: certificates, then shrouded keys.
    SecureBytes safe1, safe2, safe3;
    // Objects are written grouped by class, so their order can change when the file is encoded
    // again. Those with an empty value are left out.
    for (const Bag& b : bags) {
        if (b.objectClass != CKO_CERTIFICATE || b.value.empty())
            continue;
        SecureBytes certBag, inner, wrapped;
        PutOid(inner, OID_x509Certificate);
        Put(wrapped, kOctets, b.value);
        Put(inner, kCtx0, wrapped);
        Put(certBag, kSeq, inner);
        // This safe stays unencrypted, so certificates can be read without the PIN. The private
        // keys that follow go into it too, each encrypted by itself.
        PutBag(safe1, OidBytes(OID_certBag), certBag, b);
    }
    for (const Bag& b : bags) {
        if (b.objectClass != CKO_PRIVATE_KEY || b.value.empty())
            continue;
        SecureBytes epki, body, data = b.value;
        std::uint8_t salt[8];
        // PutPbeAlgorithm comes first because it creates the salt for the key, a new one for each
        // bag. data is a copy that PbeCrypt turns into ciphertext, which leaves the bag as it was.
        if (!PutPbeAlgorithm(body, salt) ||
            PbeCrypt(OID_pbeWithSHA1And3KeyTripleDESCBC, false, pin, pinLength, salt, 8, 1,
                     data) != CKR_OK)
            return fail();
        Put(body, kOctets, data);
        Put(epki, kSeq, body);
        PutBag(safe1, OidBytes(OID_pkcs8ShroudedKeyBag), epki, b);
    }
    for (const Bag& b : bags) {
        if (b.objectClass != CKO_SECRET_KEY || b.value.empty())
            continue;
        // The secret is wrapped in clear here; safe2 is encrypted as a whole further down, so even
        // the ids and labels in it are hidden.
        SecureBytes secretBag, inner, wrapped;
        Put(inner, 0x06, kCmSecretKey, sizeof kCmSecretKey);
        Put(wrapped, kOctets, b.value);
        Put(inner, kCtx0, wrapped);
        Put(secretBag, kSeq, inner);
        PutBag(safe2, OidBytes(OID_secretBag), secretBag, b);
    }
    for (const Bag& b : bags) {
        if (b.objectClass != CKO_DATA || b.value.empty())
            continue;
        std::uint8_t oid[64];
        // The application text supplies the bag type. A text over 63 characters gives n = 0, and
        // one such object makes the whole encoding fail.
        int n = b.application.size() <= 63 ? derTextToOid(b.application.c_str(), oid, sizeof oid)
                                            : 0;
        // The value goes into [0] as it is, so it must be one complete DER element: its coded size
        // has to equal the number of bytes.
        if (n <= 0 || derElementSize(b.value.data(), b.value.size()) !=
                          static_cast<long>(b.value.size()))
            return fail();
        SecureBytes bagId;
        Put(bagId, 0x06, oid, static_cast<std::size_t>(n));
        PutBag(safe3, bagId, b.value, b);
    }
    SecureBytes infos;
    {
        SecureBytes ci, explicit0, octets, sc;
        Put(sc, kSeq, safe1);
        Put(octets, kOctets, sc);
        PutOid(ci, OID_pkcs_7_data);
        Put(ci, kCtx0, octets);
        Put(infos, kSeq, ci);
    }
    if (!safe2.empty()) {
        SecureBytes sc, ed, eci, alg, ci, wrapped;
        Put(sc, kSeq, safe2);
        std::uint8_t salt[8];
        PutOid(eci, OID_pkcs_7_data);
        // eci is filled in order: content type, algorithm, ciphertext. PutPbeAlgorithm appends the
        // algorithm and delivers the salt, PbeCrypt turns sc into ciphertext in place, and the
        // tagged content follows.
        if (!PutPbeAlgorithm(eci, salt) ||
            PbeCrypt(OID_pbeWithSHA1And3KeyTripleDESCBC, false, pin, pinLength, salt, 8, 1, sc) !=
                CKR_OK)
            return fail();
        Put(eci, 0x80, sc);
        static const std::uint8_t zero[] = {0};
        Put(ed, DER_INTEGER, zero, 1);
        Put(ed, kSeq, eci);
        Put(wrapped, kSeq, ed);
        PutOid(ci, OID_encryptedData);
        Put(ci, kCtx0, wrapped);
        Put(infos, kSeq, ci);
    }
    if (!safe3.empty()) {
        SecureBytes ci, octets, sc;
        Put(sc, kSeq, safe3);
        Put(octets, kOctets, sc);
        PutOid(ci, OID_pkcs_7_data);
        Put(ci, kCtx0, octets);
        Put(infos, kSeq, ci);
    }
    SecureBytes authSafe;
    Put(authSafe, kSeq, infos);
    // MacData: HMAC-SHA1, 16-byte salt, iterations left out (1).
    std::uint8_t macSalt[16], macKey[kHashLength], mac[kHashLength];
    // The diversifier 3 and the count 1 must match the reading side: p12PbeVerifyMac derives with
    // 3, and Decode takes 1 when no count is present.
    if (randomBytes(macSalt, sizeof macSalt) != 0 ||
        p12DeriveKey(pin, pinLength, macSalt, sizeof macSalt, 1, 3, macKey, sizeof macKey) != 0)
        return fail();
    // The MAC is taken over exactly these bytes, so authSafe must not change before it goes into
    // the OCTET STRING below.
    HmacSha1(mac, macKey, sizeof macKey, authSafe.data(), authSafe.size());
    platform::SecureFill(macKey, sizeof macKey);
    SecureBytes macData, digestInfo, alg, macBody;
    PutOid(alg, OID_sha1);
    Put(alg, DER_NULL, nullptr, 0);
    Put(digestInfo, kSeq, alg);
    Put(digestInfo, kOctets, mac, sizeof mac);
    Put(macBody, kSeq, digestInfo);
    Put(macBody, kOctets, macSalt, sizeof macSalt);
    Put(macData, kSeq, macBody);

    SecureBytes pfx, body, ci, explicit0, octets;
    static const std::uint8_t three[] = {3};
    Put(body, DER_INTEGER, three, 1);
    Put(octets, kOctets, authSafe);
    PutOid(ci, OID_pkcs_7_data);
    Put(ci, kCtx0, octets);
    Put(body, kSeq, ci);
    // macData already is a complete SEQUENCE, so its bytes are appended without another header.
    body.insert(body.end(), macData.begin(), macData.end());
    Put(pfx, kSeq, body);
    // The first change to the context, made after everything that can fail. The bag list is
    // dropped, and the next access decodes the new image with the stored PIN.
    m_image = std::move(pfx);
    ResetDecoded();
    return CKR_OK;
}

namespace {
// A bag without an id matches nothing, not even an empty id; an empty id matches a bag whose id is
// present and empty. memcmp is skipped for length 0, where the pointers may be null.
bool SameId(const CPkcs12Context::Bag& b, const std::uint8_t* id, std::size_t length)
{
    return b.hasId && b.id.size() == length && (length == 0 || std::memcmp(b.id.data(), id, length) == 0);
}
}  // namespace

CK_RV CPkcs12Context::SetId(const std::uint8_t* oldId, std::size_t oldLength,
                            const std::uint8_t* newId, std::size_t newLength)
{
    if (EnsureDecodedForChange() != CKR_OK) {
        TraceLog("CPkcs12Context::SetId() Failed to get objects\n");
        return CKR_DEVICE_ERROR;
    }
    std::vector<Bag> bags = m_bags;
    bool found = false;
    // The new id may already belong to a bag that also has the old id, which lets a call with two
    // equal ids pass. Any other holder blocks the change before anything is altered.
    for (const Bag& b : bags)
        if (SameId(b, newId, newLength) && !SameId(b, oldId, oldLength)) {
            TraceLog("CPkcs12Context::SetId() CKA_ID already used\n");
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
    // Every bag with the old id is changed, so a certificate and a private key that share it stay
    // linked.
    for (Bag& b : bags)
        if (SameId(b, oldId, oldLength)) {
            b.id.assign(newId, newId + newLength);
            found = true;
        }
    if (!found) {
        TraceLog("CPkcs12Context::SetId() Failed to find object\n");
        return CKR_DEVICE_ERROR;
    }
    if (EncodeBags(bags) != CKR_OK) {
        TraceLog("CPkcs12Context::SetId() Failed to encode\n");
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

CK_RV CPkcs12Context::SetLabel(const std::uint8_t* id, std::size_t idLength, const char* label,
                               std::size_t labelLength)
{
    if (EnsureDecodedForChange() != CKR_OK) {
        TraceLog("CPkcs12Context::SetLabel() Failed to get objects\n");
        return CKR_DEVICE_ERROR;
    }
    std::vector<Bag> bags = m_bags;
    // Only the first bag with the id gets the label. EncodeBags writes certificates before keys,
    // so for a pair written by this codec that is the certificate.
    auto it = std::find_if(bags.begin(), bags.end(),
                           [&](const Bag& b) { return SameId(b, id, idLength); });
    if (it == bags.end()) {
        TraceLog("CPkcs12Context::SetLabel() Failed to find object\n");
        return CKR_DEVICE_ERROR;
    }
    // A null label removes the attribute; an empty one keeps it with no characters. The text ends
    // at a zero byte or at labelLength, whichever comes first.
    it->hasLabel = label != nullptr;
    it->label = label ? std::string(label, strnlen(label, labelLength)) : std::string();
    if (EncodeBags(bags) != CKR_OK) {
        TraceLog("CPkcs12Context::SetLabel() Failed to encode\n");
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

CK_RV CPkcs12Context::Add(CK_OBJECT_CLASS objectClass, const std::uint8_t* value,
                          std::size_t valueLength, const std::uint8_t* id, std::size_t idLength,
                          const char* label, std::size_t labelLength, const char* application,
                          std::size_t applicationLength)
{
    if (EnsureDecodedForChange() != CKR_OK) {
        TraceLog("CPkcs12Context::Add() Failed to get objects\n");
        return CKR_DEVICE_ERROR;
    }
    std::vector<Bag> bags = m_bags;
    // The id must be new within its class, not across classes, so a private key can share the id
    // of its certificate. Certificates are not tested: several may carry one id.
    if (objectClass != CKO_CERTIFICATE && id)
        for (const Bag& b : bags)
            if (b.objectClass == objectClass && SameId(b, id, idLength)) {
                TraceLog("CTokenP12::Add() Failed to add, CKA_ID already occupied\n");
                return CKR_ATTRIBUTE_VALUE_INVALID;
            }
    Bag b;
    b.objectClass = objectClass;
    if (value)
        b.value.assign(value, value + valueLength);
    if (id) {
        b.hasId = true;
        b.id.assign(id, id + idLength);
    }
    if (label) {
        b.hasLabel = true;
        b.label.assign(label, strnlen(label, labelLength));
    }
    if (application)
        b.application.assign(application, strnlen(application, applicationLength));
    if (objectClass == CKO_DATA && !b.value.empty()) {
        // A data bag's type is its application text: it must be a dotted OID, or
        // every later encoding of the file would fail.
        std::uint8_t oid[64];
        if (b.application.size() > 63 || derTextToOid(b.application.c_str(), oid, sizeof oid) <= 0 ||
            derElementSize(b.value.data(), b.value.size()) != static_cast<long>(b.value.size()))
            return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    bags.push_back(std::move(b));
    if (EncodeBags(bags) != CKR_OK) {
        TraceLog("CTokenP12::Add() Failed to encode, bad PIN\n");
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

CK_RV CPkcs12Context::Remove(const std::uint8_t* id, std::size_t idLength, int mode)
{
    if (EnsureDecodedForChange() != CKR_OK) {
        TraceLog("CPkcs12Context::Remove() Failed to get objects\n");
        return CKR_DEVICE_ERROR;
    }
    std::vector<Bag> bags = m_bags;
    auto it = std::find_if(bags.begin(), bags.end(),
                           [&](const Bag& b) { return SameId(b, id, idLength); });
    // For mode 2 a missing object counts as already removed; other modes report an error.
    if (it == bags.end())
        return mode == 2 ? CKR_OK : CKR_DEVICE_ERROR;
    // One object goes per call, the first with the id. A certificate and a key that share it take
    // two calls.
    bags.erase(it);
    if (EncodeBags(bags) != CKR_OK) {
        TraceLog("CPkcs12Context::Remove() Failed to encode\n");
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}
