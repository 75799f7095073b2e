// RSA keys, PKCS #1 v1.5 padding, raw operations, key generation and
// blinding over the multi-precision modules.
#include "CryptoLib/rsa.h"
#include "CryptoLib/mpiarith.h"
#include "CryptoLib/mpigcd.h"
#include "CryptoLib/mpiprime.h"
#include "CryptoLib/random.h"
#include "CryptoLib/wipe.h"
#include "CryptoLib/der.h"
#include "CryptoLib/objectid.h"
#include "CryptoLib/pkcs7.h"
#include "common/AttributeList.h"
#include "common/Trace.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Overwrites bytes that held secrets (an empty vector has nothing to wipe).
void wipe(std::vector<std::uint8_t>& v)
{
    if (!v.empty())
        cryptolib::secureWipe(v.data(), v.size());
}

// An owned number, freed (and overwritten) on scope exit.
struct NumDeleter {
    void operator()(MpiDigit* n) const { mpiFree(n); }
};
using Num = std::unique_ptr<MpiDigit, NumDeleter>;

Num newNum(std::size_t bytes) { return Num(mpiNew(bytes)); }

// Bytes that may hold secrets, overwritten on release.
class SecretBytes {
public:
    explicit SecretBytes(std::size_t n) : bytes_(n, 0) {}
    ~SecretBytes() { wipe(bytes_); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    std::uint8_t* data() { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }

private:
    std::vector<std::uint8_t> bytes_;
};

int mpiFailure(int rc) { return rc + kRsaMpiOffset; }

// out = a x b mod m (m positive); t1 and t2 have room for the product.
int mulMod(MpiConst a, MpiConst b, MpiConst m, MpiNumber t, MpiNumber out)
{
    int rc = mpiMultiply(a, b, t);
    if (rc == 0)
        rc = mpiDivide(t, m, nullptr, out);
    return rc;
}

// A random r in 1..n-1 with its inverse mod n. size: bytes of n.
int randomUnit(MpiConst n, std::size_t size, MpiNumber r, MpiNumber rInv)
{
    Num g = newNum(size), v = newNum(2 * size + 16);
    if (!g || !v)
        return -kMpiErrNoSpace;
    SecretBytes bytes(size);
    for (int attempt = 0; attempt < 64; ++attempt) {
        randomBytes(bytes.data(), bytes.size());
        bytes[0] = 0;  // below n, whose first byte is not zero
        bytes[size - 1] |= 1;
        int rc = mpiInput(r, bytes.data(), bytes.size());
        if (rc < 0)
            return rc;
        rc = mpiXGCD(r, n, rInv, rInv, g.get());
        if (rc < 0)
            return rc;
        if (rc == 1)
            return 0;
    }
    return -kMpiErrIllegalUse;
}

} // namespace

int rsaKeyAlloc(RsaKey* key, int bits)
{
    if (!key || bits <= 0)
        return kRsaErrAlloc;
    std::memset(key, 0, sizeof *key);
    const std::size_t bytes = (static_cast<std::size_t>(bits) + 7) / 8;
    const std::size_t half = (bytes + 1) / 2;
    key->n = mpiNew(bytes);
    key->d = mpiNew(bytes);
    key->e = mpiNew(4);
    key->p = mpiNew(half);
    key->q = mpiNew(half);
    key->dP = mpiNew(half);
    key->dQ = mpiNew(half);
    key->qInv = mpiNew(half);
    if (!key->n || !key->d || !key->e || !key->p || !key->q || !key->dP || !key->dQ || !key->qInv) {
        rsaKeyFree(key);
        return kRsaErrAlloc;
    }
    return 0;
}

void rsaKeyFree(RsaKey* key)
{
    if (!key)
        return;
    for (MpiNumber* n : {&key->n, &key->e, &key->d, &key->p, &key->q, &key->dP, &key->dQ, &key->qInv}) {
        mpiFree(*n);
        *n = nullptr;
    }
    key->isPrivate = 0;
    key->size = 0;
}

int rsaPad(std::uint8_t* out, int selector, int size, const std::uint8_t* data, int length)
{
    if (selector != 0 && selector != 1)
        return kRsaErrBlockType;
    if (length < 0 || size < 11 || length > size - 11)
        return kRsaErrDataTooLong;
    const int padding = size - length - 3;
    out[0] = 0;
    out[1] = selector == 1 ? 1 : 2;
    if (selector == 1) {
        std::memset(out + 2, 0xFF, static_cast<std::size_t>(padding));
    } else {
        // Random nonzero bytes; each zero byte is drawn again.
        std::uint8_t* pad = out + 2;
        randomBytes(pad, static_cast<std::size_t>(padding));
        for (int i = 0; i < padding; ++i) {
            while (pad[i] == 0)
                randomBytes(pad + i, 1);
        }
    }
    out[2 + padding] = 0;
    if (length)
        std::memmove(out + 3 + padding, data, static_cast<std::size_t>(length));
    return size;
}

namespace {

// Type-2 unpadding without data-dependent branches until the verdict.
int unpadType2(std::uint8_t* out, const std::uint8_t* block, int length)
{
    if (length < 11)
        return kRsaErrBlockFormat;
    unsigned bad = block[0] | (block[1] ^ 2u);
    // Index of the first zero byte after the type byte (0 when none).
    unsigned separator = 0, found = 0;
    for (int i = 2; i < length; ++i) {
        unsigned isZero = ((static_cast<unsigned>(block[i]) - 1u) >> 8) & 1u;  // 1 when zero
        unsigned take = isZero & ~found & 1u;
        separator |= (0u - take) & static_cast<unsigned>(i);
        found |= isZero;
    }
    bad |= (found ^ 1u);
    // At least 8 padding bytes: separator >= 10.
    bad |= ((separator - 10u) >> 31) & 1u;
    if (bad)
        return kRsaErrBlockFormat;
    int dataLength = length - static_cast<int>(separator) - 1;
    std::memmove(out, block + separator + 1, static_cast<std::size_t>(dataLength));
    return dataLength;
}

} // namespace

int rsaUnpad(std::uint8_t* out, int expectType2, const std::uint8_t* block, int length)
{
    if (!block || length < 3)
        return kRsaErrBlockFormat;
    if (expectType2)
        return unpadType2(out, block, length);
    if (block[0] != 0)
        return kRsaErrBlockFormat;
    const int type = block[1];
    if (type == 2)
        return kRsaErrBlockType;
    if (type > 2)
        return kRsaErrBlockFormat;
    int i = 2;
    int dataStart;
    if (type == 0) {
        // The padding is the run of zero bytes; its last zero is the separator.
        while (i < length && block[i] == 0)
            ++i;
        if (i - 3 < 8)
            return kRsaErrBlockFormat;
        dataStart = i;
    } else {
        while (i < length && block[i] == 0xFF)
            ++i;
        if (i == length || block[i] != 0 || i - 2 < 8)
            return kRsaErrBlockFormat;
        dataStart = i + 1;
    }
    int dataLength = length - dataStart;
    std::memmove(out, block + dataStart, static_cast<std::size_t>(dataLength));
    return dataLength;
}

int rsaPublicCrypt(std::uint8_t* buffer, int length, const RsaKey* key)
{
    if (!buffer || length < 0 || !key || !key->n || !key->e)
        return mpiFailure(-kMpiErrNoSpace);
    const std::size_t room = static_cast<std::size_t>(length) + static_cast<std::size_t>(mpiUsedBytes(key->n));
    Num x = newNum(room), y = newNum(room);
    if (!x || !y)
        return mpiFailure(-kMpiErrNoSpace);
    int rc = mpiInput(x.get(), buffer, static_cast<std::size_t>(length));
    if (rc >= 0)
        rc = mpiPowmod(x.get(), key->e, key->n, y.get());
    if (rc >= 0)
        rc = mpiOutput(buffer, static_cast<std::size_t>(length), y.get());
    return rc < 0 ? mpiFailure(rc) : rc;
}

int rsaPrivateCrypt(std::uint8_t* buffer, int length, const RsaKey* key)
{
    if (!buffer || length < 0 || !key || !key->n)
        return -kMpiErrNoSpace;
    const bool crt = key->p && key->q && key->dP && key->dQ && key->qInv && !mpiIsZero(key->p) &&
                     !mpiIsZero(key->q);
    if (!crt && !key->d)
        return -kMpiErrNoSpace;
    const std::size_t size = static_cast<std::size_t>(mpiByteLength(key->n));
    const std::size_t room = 2 * (static_cast<std::size_t>(length) + size) + 16;
    Num x = newNum(room), y = newNum(room), t = newNum(room), r = newNum(room), rInv = newNum(room);
    if (!x || !y || !t || !r || !rInv)
        return -kMpiErrNoSpace;
    int rc = mpiInput(x.get(), buffer, static_cast<std::size_t>(length));
    if (rc < 0)
        return rc;
    // Blinding: x r^e goes through the private exponentiation, r^-1 undoes it.
    const bool blind = key->e && !mpiIsZero(key->e) && size > 0;
    if (blind) {
        rc = randomUnit(key->n, size, r.get(), rInv.get());
        if (rc == 0)
            rc = mpiPowmod(r.get(), key->e, key->n, y.get());
        if (rc == 0)
            rc = mulMod(x.get(), y.get(), key->n, t.get(), x.get());
        if (rc < 0)
            return rc;
    }
    if (crt)
        rc = mpiPowmodCRT(x.get(), key->dP, key->dQ, key->p, key->q, key->qInv, y.get());
    else
        rc = mpiPowmod(x.get(), key->d, key->n, y.get());
    if (rc == 0 && blind)
        rc = mulMod(y.get(), rInv.get(), key->n, t.get(), y.get());
    if (rc < 0)
        return rc;
    rc = mpiOutput(buffer, static_cast<std::size_t>(length), y.get());
    return rc < 0 ? mpiFailure(rc) : rc;
}

namespace {

// Derives d, dP, dQ, n and qInv from p, q and e (ordering p < q first).
int deriveKey(RsaKey* key)
{
    if (mpiCompare(key->p, key->q) > 0)
        std::swap(key->p, key->q);
    const std::size_t room = 2 * static_cast<std::size_t>(mpiCapacity(key->n)) + 16;
    Num p1 = newNum(room), q1 = newNum(room), phi = newNum(room), g = newNum(room),
        u = newNum(room);
    if (!p1 || !q1 || !phi || !g || !u)
        return -kMpiErrNoSpace;
    int rc = mpiDecr(key->p, 1, p1.get());
    if (rc == 0)
        rc = mpiDecr(key->q, 1, q1.get());
    if (rc == 0)
        rc = mpiMultiply(p1.get(), q1.get(), phi.get());
    if (rc < 0)
        return rc;
    rc = mpiXGCD(key->e, phi.get(), u.get(), u.get(), g.get());
    if (rc < 0)
        return rc;
    if (rc != 1)
        return kRsaErrKey;
    if ((rc = mpiCopy(u.get(), key->d)) < 0 ||
        (rc = mpiDivide(key->d, p1.get(), nullptr, key->dP)) < 0 ||
        (rc = mpiDivide(key->d, q1.get(), nullptr, key->dQ)) < 0 ||
        (rc = mpiMultiply(key->p, key->q, key->n)) < 0)
        return rc;
    rc = mpiXGCD(key->q, key->p, u.get(), u.get(), g.get());
    if (rc < 0)
        return rc;
    if (rc != 1)
        return kRsaErrKey;
    return mpiCopy(u.get(), key->qInv);
}

int selfTest(const RsaKey* key)
{
    static const char kText[] = "TestRSAkeyWithThisString";
    const std::size_t size = static_cast<std::size_t>(mpiByteLength(key->n));
    std::vector<std::uint8_t> block(size, 0);
    std::memcpy(block.data() + size - 24, kText, 24);
    int rc = rsaPublicCrypt(block.data(), static_cast<int>(size), key);
    if (rc < 0)
        return rc;
    rc = rsaPrivateCrypt(block.data(), static_cast<int>(size), key);
    if (rc < 0)
        return rc;
    bool same = std::memcmp(block.data() + size - 24, kText, 24) == 0;
    for (std::size_t i = 0; i + 24 < size; ++i)
        same = same && block[i] == 0;
    return same ? 0 : kRsaErrKey;
}

std::uint32_t loadWord(const std::uint8_t* b)
{
    return (static_cast<std::uint32_t>(b[0]) << 24) | (static_cast<std::uint32_t>(b[1]) << 16) |
           (static_cast<std::uint32_t>(b[2]) << 8) | b[3];
}

void storeWord(std::uint8_t* b, std::uint32_t w)
{
    b[0] = static_cast<std::uint8_t>(w >> 24);
    b[1] = static_cast<std::uint8_t>(w >> 16);
    b[2] = static_cast<std::uint8_t>(w >> 8);
    b[3] = static_cast<std::uint8_t>(w);
}

// One prime pair. Each prime gets its own seed from the random generator.
int primePair(RsaKey* key, int bits)
{
    const int bits1 = bits / 2, bits2 = bits - bits / 2;
    const std::size_t seedLength = (static_cast<std::size_t>(bits2) + 7) / 8;
    SecretBytes seed(seedLength < 4 ? 4 : seedLength);
    randomBytes(seed.data(), seed.size());
    seed[0] |= 0xC0;
    const std::uint8_t first = seed[0];
    int rc = mpiGenPrimes(key->p, nullptr, seed.data(), bits1);
    if (rc < 0)
        return rc;
    randomBytes(seed.data(), seed.size());
    seed[0] |= 0x80;
    // Top bytes whose product keeps the modulus at full length.
    while (seed[0] == first || static_cast<unsigned>(seed[0]) * first < 0x8000u) {
        std::uint32_t w = loadWord(seed.data());
        randomLcgNext(&w);
        storeWord(seed.data(), w);
        seed[0] |= 0x80;
    }
    rc = mpiGenPrimes(key->q, key->p, seed.data(), bits2);
    return rc < 0 ? rc : 0;
}

} // namespace

int rsaGenerateKey(RsaKey* key, int bits, std::int32_t e, int selfTestFlag)
{
    if (!key)
        return kRsaErrAlloc;
    if (rsaKeyAlloc(key, bits) < 0)
        return kRsaErrAlloc;
    key->isPrivate = 1;
    int rc = mpiSetSigned(key->e, e);
    if (rc < 0)
        return mpiFailure(rc);
    for (int attempt = 0; attempt < 100; ++attempt) {
        rc = primePair(key, bits);
        if (rc == 0)
            rc = deriveKey(key);
        if (rc == 0 && selfTestFlag)
            rc = selfTest(key);
        if (rc == kRsaErrKey)
            continue;
        if (rc < 0)
            return rc <= kRsaErrKey ? rc : mpiFailure(rc);
        key->size = mpiByteLength(key->n);
        return 0;
    }
    return kRsaErrGaveUp;
}

struct RsaBlindContext {
    std::uint32_t size;  // modulus size in bytes
    MpiNumber n;
    MpiNumber rInv;
    MpiNumber work;
    std::uint8_t buffer[512];
};

namespace {

void freeBlind(RsaBlindContext* c)
{
    if (!c)
        return;
    mpiFree(c->n);
    mpiFree(c->rInv);
    mpiFree(c->work);
    cryptolib::secureWipe(c->buffer, sizeof c->buffer);
    delete c;
}

} // namespace

CK_RV rsaBlind(RsaBlindContext** context, const std::uint8_t* modulus, std::size_t modulusLength,
               const std::uint8_t* exponent, std::size_t exponentLength, const std::uint8_t* input,
               std::size_t inputLength, std::uint8_t* output)
{
    if (!context)
        return CKR_ARGUMENTS_BAD;
    *context = nullptr;
    auto* c = new (std::nothrow) RsaBlindContext{};
    if (!c)
        return CKR_HOST_MEMORY;
    const std::size_t room = 2 * modulusLength + 16;
    c->n = mpiNew(room);
    c->rInv = mpiNew(room);
    c->work = mpiNew(room);
    Num e = newNum(exponentLength + 8), r = newNum(room), x = newNum(room), t = newNum(room);
    if (!c->n || !c->rInv || !c->work || !e || !r || !x || !t) {
        freeBlind(c);
        return CKR_HOST_MEMORY;
    }
    if (mpiInput(c->n, modulus, modulusLength) < 0 || mpiInput(e.get(), exponent, exponentLength) < 0 ||
        mpiIsZero(c->n)) {
        freeBlind(c);
        return CKR_DEVICE_ERROR;
    }
    const std::size_t size = static_cast<std::size_t>(mpiByteLength(c->n));
    if (inputLength != size || size > sizeof c->buffer) {
        freeBlind(c);
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    }
    c->size = static_cast<std::uint32_t>(size);
    if (randomUnit(c->n, size, r.get(), c->rInv) < 0) {
        freeBlind(c);
        return CKR_FUNCTION_FAILED;
    }
    int rc = mpiPowmod(r.get(), e.get(), c->n, c->work);
    if (rc == 0)
        rc = mpiInput(x.get(), input, inputLength) < 0 ? -1 : 0;
    if (rc == 0)
        rc = mulMod(x.get(), c->work, c->n, t.get(), r.get());
    if (rc == 0)
        rc = mpiOutput(output, inputLength, r.get()) < 0 ? -1 : 0;
    if (rc < 0) {
        freeBlind(c);
        return CKR_DEVICE_ERROR;
    }
    *context = c;
    return CKR_OK;
}

CK_RV rsaUnblind(RsaBlindContext** context, const std::uint8_t* input, std::size_t length,
                 std::uint8_t* output)
{
    if (!context || !*context)
        return CKR_ARGUMENTS_BAD;
    RsaBlindContext* c = *context;
    *context = nullptr;
    CK_RV rv = CKR_OK;
    if (length != c->size) {
        rv = CKR_DATA_LEN_RANGE;
    } else {
        const std::size_t room = 2 * static_cast<std::size_t>(c->size) + 16;
        Num x = newNum(room), t = newNum(room);
        int rc = (!x || !t) ? -1 : 0;
        if (rc == 0)
            rc = mpiInput(x.get(), input, length) < 0 ? -1 : 0;
        if (rc == 0)
            rc = mulMod(x.get(), c->rInv, c->n, t.get(), c->work);
        if (rc == 0)
            rc = mpiOutput(output, length, c->work) < 0 ? -1 : 0;
        if (rc < 0)
            rv = CKR_DEVICE_ERROR;
    }
    freeBlind(c);
    return rv;
}

// --- PKCS#11 attributes and DER --------------------------------------------------

namespace {

// The attribute's bytes, or empty with *present = false.
std::vector<std::uint8_t> attributeBytes(CAttributeList* list, CK_ATTRIBUTE_TYPE type, bool* present)
{
    *present = false;
    CK_ULONG length = 0;
    if (!list->Contains(type) || list->GetValue(type, nullptr, &length) != CKR_OK ||
        length == CK_UNAVAILABLE_INFORMATION)
        return {};
    std::vector<std::uint8_t> bytes(length);
    if (list->GetValue(type, bytes.data(), &length) != CKR_OK) {
        wipe(bytes);
        return {};
    }
    bytes.resize(length);
    *present = true;
    return bytes;
}

// A number from the attribute, with room for at least `room` bytes. Null
// when absent (*present false) or when it cannot be made.
MpiNumber attributeNumber(CAttributeList* list, CK_ATTRIBUTE_TYPE type, std::size_t room, bool* present)
{
    std::vector<std::uint8_t> bytes = attributeBytes(list, type, present);
    if (!*present)
        return nullptr;
    MpiNumber n = mpiNew(bytes.size() > room ? bytes.size() : room);
    if (n && mpiInput(n, bytes.data(), bytes.size()) < 0) {
        mpiFree(n);
        n = nullptr;
    }
    wipe(bytes);
    return n;
}

const CK_ATTRIBUTE_TYPE kRsaTypes[8] = {CKA_MODULUS,  CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                        CKA_PRIME_1,  CKA_PRIME_2,         CKA_EXPONENT_1,
                                        CKA_EXPONENT_2, CKA_COEFFICIENT};

MpiNumber* rsaField(RsaKey* key, int i)
{
    MpiNumber* fields[8] = {&key->n, &key->e, &key->d, &key->p, &key->q, &key->dP, &key->dQ, &key->qInv};
    return fields[i];
}

} // namespace

CK_RV rsaConvertPublicKey(RsaKey* key, CAttributeList* list)
{
    if (!key || !list)
        return CKR_ARGUMENTS_BAD;
    std::memset(key, 0, sizeof *key);
    if (!list->Contains(CKA_MODULUS) || !list->Contains(CKA_PUBLIC_EXPONENT)) {
        TraceLog("rsaConvertPrivateKey() CKA_MODULUS, CKA_PUBLIC_EXPONENT must be specified\n");
        return CKR_TEMPLATE_INCOMPLETE;
    }
    bool present = false;
    key->n = attributeNumber(list, CKA_MODULUS, 0, &present);
    key->e = attributeNumber(list, CKA_PUBLIC_EXPONENT, 0, &present);
    if (!key->n || !key->e) {
        rsaKeyFree(key);
        return CKR_DEVICE_ERROR;
    }
    key->isPrivate = 0;
    key->size = mpiByteLength(key->n);
    return CKR_OK;
}

CK_RV rsaConvertPrivateKey(RsaKey* key, CAttributeList* list)
{
    if (!key || !list)
        return CKR_ARGUMENTS_BAD;
    std::memset(key, 0, sizeof *key);
    const bool fromPrimes =
        list->Contains(CKA_PUBLIC_EXPONENT) && list->Contains(CKA_PRIME_1) && list->Contains(CKA_PRIME_2);
    const bool fromExponent = list->Contains(CKA_PRIVATE_EXPONENT) && list->Contains(CKA_MODULUS);
    if (!fromPrimes && !fromExponent) {
        TraceLog("rsaConvertPrivateKey() At least is CKA_PUBLIC_EXPONENT and CKA_PRIME_1 and CKA_PRIME_2\n");
        TraceLog("                       or CKA_PRIVATE_EXPONENT and CKA_MODULUS required\n");
        return CKR_TEMPLATE_INCOMPLETE;
    }
    // Room for the derived numbers: the modulus is as long as both primes.
    const std::size_t room = list->GetValueLength(CKA_PRIME_1) + list->GetValueLength(CKA_PRIME_2) +
                             list->GetValueLength(CKA_MODULUS) + 16;
    auto fail = [key](CK_RV rv) {
        rsaKeyFree(key);
        return rv;
    };
    bool present[8] = {};
    for (int i = 0; i < 8; ++i) {
        MpiNumber* field = rsaField(key, i);
        *field = attributeNumber(list, kRsaTypes[i], room, &present[i]);
        if (present[i] && !*field)
            return fail(i == 0 || i == 5 || i == 6 ? CKR_DEVICE_ERROR : CKR_ATTRIBUTE_VALUE_INVALID);
    }
    if (key->p && key->q) {
        Num p1 = newNum(room), q1 = newNum(room), phi = newNum(2 * room), g = newNum(2 * room),
            u = newNum(2 * room);
        if (!p1 || !q1 || !phi || !g || !u)
            return fail(CKR_HOST_MEMORY);
        if (mpiDecr(key->p, 1, p1.get()) < 0 || mpiDecr(key->q, 1, q1.get()) < 0 ||
            mpiMultiply(p1.get(), q1.get(), phi.get()) < 0)
            return fail(CKR_ATTRIBUTE_VALUE_INVALID);
        if (!key->d) {
            if (!key->e)
                return fail(CKR_TEMPLATE_INCOMPLETE);
            key->d = mpiNew(2 * room);
            if (!key->d || mpiXGCD(key->e, phi.get(), key->d, key->d, g.get()) != 1)
                return fail(CKR_ATTRIBUTE_VALUE_INVALID);
        }
        if (!key->qInv) {
            key->qInv = mpiNew(room);
            if (!key->qInv || mpiXGCD(key->q, key->p, key->qInv, key->qInv, g.get()) != 1)
                return fail(CKR_ATTRIBUTE_VALUE_INVALID);
        }
        if (!key->dP) {
            key->dP = mpiNew(room);
            if (!key->dP || mpiDivide(key->d, p1.get(), nullptr, key->dP) < 0)
                return fail(CKR_DEVICE_ERROR);
        }
        if (!key->dQ) {
            key->dQ = mpiNew(room);
            if (!key->dQ || mpiDivide(key->d, q1.get(), nullptr, key->dQ) < 0)
                return fail(CKR_DEVICE_ERROR);
        }
        if (!key->n) {
            key->n = mpiNew(room);
            if (!key->n || mpiMultiply(key->p, key->q, key->n) < 0)
                return fail(CKR_ATTRIBUTE_VALUE_INVALID);
        }
    }
    if (!key->n || !key->d)
        return fail(CKR_TEMPLATE_INCOMPLETE);
    key->isPrivate = 1;
    key->size = mpiByteLength(key->n);
    return CKR_OK;
}

CK_RV rsaKeyToObject(CAttributeList* list, const RsaKey* key)
{
    if (!list || !key || !key->n || !key->e)
        return CKR_ARGUMENTS_BAD;
    const int count = key->isPrivate ? 8 : 2;
    for (int i = 0; i < count; ++i) {
        MpiConst n = *rsaField(const_cast<RsaKey*>(key), i);
        if (!n)
            continue;
        std::size_t size = key->size > 0 ? static_cast<std::size_t>(key->size) : 1;
        std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[size]);
        if (!buffer) {
            TraceLog("*** OUT OF MEMORY\n");
            return CKR_HOST_MEMORY;
        }
        int rc = mpiOutput(buffer.get(), size, n);
        if (rc < 0) {
            cryptolib::secureWipe(buffer.get(), size);
            TraceLog("rsaKeyToObject() Can't convert public attribute %d, rc = %d\n", i, rc);
            return CKR_DEVICE_ERROR;
        }
        CK_RV rv = list->SetAttribute(kRsaTypes[i], buffer.get() + size - static_cast<std::size_t>(rc),
                                      static_cast<CK_ULONG>(rc));
        cryptolib::secureWipe(buffer.get(), size);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

namespace {

// The RSAPrivateKey encoding into `der` (wiped by the caller).
int encodeRsaPrivateKey(CAttributeList* list, std::vector<std::uint8_t>& der)
{
    static const char kZero[] = "0";
    std::vector<std::uint8_t> values[8];
    DerRsaPrivateKey s{};
    s.version = derValueSlot(0);
    DerSlot* slots[8] = {&s.modulus, &s.publicExponent, &s.privateExponent, &s.prime1,
                         &s.prime2, &s.exponent1, &s.exponent2, &s.coefficient};
    for (int i = 0; i < 8; ++i) {
        bool present = false;
        values[i] = attributeBytes(list, kRsaTypes[i], &present);
        // Leading zero bytes are dropped; an absent or empty value is 0.
        std::size_t skip = 0;
        while (skip < values[i].size() && values[i][skip] == 0)
            ++skip;
        if (skip == values[i].size())
            *slots[i] = DerSlot{reinterpret_cast<const std::uint8_t*>(kZero), 0};
        else
            *slots[i] = DerSlot{values[i].data() + skip, static_cast<std::uint32_t>(values[i].size() - skip)};
    }
    int rc = derEncodeStruct(nullptr, 0, &s, sizeof s, DER_T_RSA_PRIVATE_KEY);
    if (rc >= 0) {
        der.assign(static_cast<std::size_t>(rc), 0);
        rc = derEncodeStruct(der.data(), der.size(), &s, sizeof s, DER_T_RSA_PRIVATE_KEY);
    }
    for (auto& v : values)
        wipe(v);
    return rc;
}

// Copies the encoding out (out null: only the length). Returns the encoder's
// result: the length, or -3 when the room is too small.
int deliver(const std::vector<std::uint8_t>& der, std::uint8_t* out, CK_ULONG* length)
{
    if (out && *length < der.size())
        return DER_ERR_SPACE;
    if (out)
        std::memcpy(out, der.data(), der.size());
    *length = static_cast<CK_ULONG>(der.size());
    return static_cast<int>(der.size());
}

} // namespace

CK_RV rsaBuildPrivateKey(std::uint8_t* out, CK_ULONG* length, CAttributeList* list)
{
    if (!length || !list)
        return CKR_ARGUMENTS_BAD;
    std::vector<std::uint8_t> der;
    int rc = encodeRsaPrivateKey(list, der);
    if (rc < 0) {
        TraceLog("rsaBuildPrivateKey() derEncodeStruct failed, rc = %d\n", rc);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    rc = deliver(der, out, length);
    wipe(der);
    if (rc < 0) {
        TraceLog("rsaBuildPrivateKey() derEncodeStruct failed, rc = %d\n", rc);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}

CK_RV rsaBuildPrivateKeyInfo(std::uint8_t* out, CK_ULONG* length, CAttributeList* list)
{
    if (!length || !list)
        return CKR_ARGUMENTS_BAD;
    std::vector<std::uint8_t> inner, der;
    int rc = encodeRsaPrivateKey(list, inner);
    if (rc < 0) {
        TraceLog("rsaBuildPrivateKey() derEncodeStruct failed, rc = %d\n", rc);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    DerPrivateKeyInfo s{};
    s.version = derValueSlot(0);
    s.algorithm.algorithm = DerSlot{nullptr, OID_rsaEncryption};
    s.algorithm.parameters = DerSlot{DerValueMarker(), 0};  // NULL
    s.privateKey = DerSlot{inner.data(), static_cast<std::uint32_t>(inner.size())};
    rc = derEncodeStruct(nullptr, 0, &s, sizeof s, DER_T_PRIVATE_KEY_INFO);
    if (rc >= 0) {
        der.assign(static_cast<std::size_t>(rc), 0);
        rc = derEncodeStruct(der.data(), der.size(), &s, sizeof s, DER_T_PRIVATE_KEY_INFO);
    }
    wipe(inner);
    if (rc >= 0)
        rc = deliver(der, out, length);
    wipe(der);
    if (rc < 0) {
        TraceLog("rsaBuildPrivateKeyInfo() derEncodeStruct failed, rc = %d\n", rc);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}
