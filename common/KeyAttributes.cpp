// The PKCS#11 object model's view of RSA and DSA keys: keys of the crypto
// library built from attribute lists, attribute lists filled from keys, and
// the DER private-key encodings built from a key object's attributes.
#include "common/KeyAttributes.h"
#include "CryptoLib/der.h"
#include "CryptoLib/mpiarith.h"
#include "CryptoLib/mpigcd.h"
#include "CryptoLib/objectid.h"
#include "CryptoLib/pkcs7.h"
#include "platform/SecureMemory.h"
#include "common/AttributeList.h"
#include "common/Trace.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

using Num = MpiOwned;
Num newNum(std::size_t bytes) { return mpiNewOwned(bytes); }

} // namespace

// --- RSA ---------------------------------------------------------------------------

namespace {

// The attribute's bytes, or empty with *present = false.
std::vector<std::uint8_t> attributeBytes(CAttributeList* list, CK_ATTRIBUTE_TYPE type, bool* present)
{
    *present = false;
    // The value is fetched in two calls: the first, with a null buffer, asks only for the length,
    // the second fills a buffer of that size. The caller gets a plain copy of what may be key
    // material and has to wipe it.
    CK_ULONG length = 0;
    // CK_UNAVAILABLE_INFORMATION is a marker and not a size, so it must be caught before a buffer
    // is sized from it. Such an attribute then counts as absent, even though Contains() said yes.
    if (!list->Contains(type) || list->GetValue(type, nullptr, &length) != CKR_OK ||
        length == CK_UNAVAILABLE_INFORMATION)
        return {};
    std::vector<std::uint8_t> bytes(length);
    if (list->GetValue(type, bytes.data(), &length) != CKR_OK) {
        // A failed read may still have left part of the value in the buffer.
        platform::SecureFill(bytes);
        return {};
    }
    // The second call may report a shorter length than the first, so the vector is cut to what was
    // delivered.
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
    // The number gets the larger of the value's own length and `room`, so a short value can still
    // take part in arithmetic with longer results.
    MpiNumber n = mpiNew(bytes.size() > room ? bytes.size() : room);
    if (n && mpiInput(n, bytes.data(), bytes.size()) < 0) {
        mpiFree(n);
        n = nullptr;
    }
    platform::SecureFill(bytes);
    return n;
}

// The order is shared with rsaField() and with the slots in encodeRsaPrivateKey(), so index i must
// mean the same number in all three. The two public numbers come first, which lets
// rsaKeyToObject() stop after two for a public key.
const CK_ATTRIBUTE_TYPE kRsaTypes[8] = {CKA_MODULUS,  CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                        CKA_PRIME_1,  CKA_PRIME_2,         CKA_EXPONENT_1,
                                        CKA_EXPONENT_2, CKA_COEFFICIENT};

// Gives the address of the field, so that callers can store into it as well as read it. The index
// isn't checked and must be 0 to 7, in the order of kRsaTypes.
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
    // Clearing comes before anything can fail, so that rsaKeyFree() finds only null fields or
    // numbers made here. Numbers the key held before are overwritten and not freed, so the caller
    // must pass a key that owns none.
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

// Accepts either e, p and q, or d and n, and works out the missing numbers when both primes are
// there. From d and n alone the key is still usable, but p, q, dP, dQ and qInv stay null unless
// the list supplies them.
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
    // Every exit after this point has to go through here, because the key may already own some of
    // its numbers.
    auto fail = [key](CK_RV rv) {
        rsaKeyFree(key);
        return rv;
    };
    bool present[8] = {};
    for (int i = 0; i < 8; ++i) {
        MpiNumber* field = rsaField(key, i);
        *field = attributeNumber(list, kRsaTypes[i], room, &present[i]);
        // An absent attribute is fine at this stage. Only one that was read but couldn't be made
        // into a number ends the conversion: a bad CKA_EXPONENT_1 (index 5) gives
        // CKR_DEVICE_ERROR, a bad CKA_PRIME_1 (index 3) CKR_ATTRIBUTE_VALUE_INVALID.
        if (present[i] && !*field)
            return fail(i == 0 || i == 5 || i == 6 ? CKR_DEVICE_ERROR : CKR_ATTRIBUTE_VALUE_INVALID);
    }
    // Worked example with p = 5, q = 11, e = 3: phi = 4 * 10 = 40, d = 27 since 3 * 27 = 81 = 2 *
    // 40 + 1, qInv = 1 since 11 mod 5 = 1, dP = 27 mod 4 = 3, dQ = 27 mod 10 = 7 and n = 55.
    // Numbers given in the list are kept and not checked against the primes.
    if (key->p && key->q) {
        // phi is a product, hence the double room. With two 128-byte primes and a 256-byte
        // modulus, `room` is 528 and phi gets 1056 bytes.
        Num p1 = newNum(room), q1 = newNum(room), phi = newNum(2 * room), g = newNum(2 * room),
            u = newNum(2 * room);
        if (!p1 || !q1 || !phi || !g || !u)
            return fail(CKR_HOST_MEMORY);
        if (mpiDecr(key->p, 1, p1.get()) < 0 || mpiDecr(key->q, 1, q1.get()) < 0 ||
            mpiMultiply(p1.get(), q1.get(), phi.get()) < 0)
            return fail(CKR_ATTRIBUTE_VALUE_INVALID);
        // d has to be settled before dP and dQ, which are reduced from it. It is the inverse of e
        // modulo phi, which exists only if the two have no common factor; any result but 1 is
        // refused.
        if (!key->d) {
            // Reached when an attribute passed the Contains() test above but its value was
            // unavailable, which leaves the field null.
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
    // Catches the d and n route when one of them was listed but had no available value.
    if (!key->n || !key->d)
        return fail(CKR_TEMPLATE_INCOMPLETE);
    key->isPrivate = 1;
    key->size = mpiByteLength(key->n);
    return CKR_OK;
}

// Needs e even for a private key, so a key converted from d and n alone is refused. Attributes set
// before a failure stay in the list.
CK_RV rsaKeyToObject(CAttributeList* list, const RsaKey* key)
{
    if (!list || !key || !key->n || !key->e)
        return CKR_ARGUMENTS_BAD;
    const int count = key->isPrivate ? 8 : 2;
    for (int i = 0; i < count; ++i) {
        // The cast is only there because rsaField() takes a non-const key; the field is read and
        // not changed.
        MpiConst n = *rsaField(const_cast<RsaKey*>(key), i);
        if (!n)
            continue;
        // One buffer size, the modulus length, serves for all the numbers.
        std::size_t size = key->size > 0 ? static_cast<std::size_t>(key->size) : 1;
        std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[size]);
        if (!buffer) {
            TraceLog("*** OUT OF MEMORY\n");
            return CKR_HOST_MEMORY;
        }
        int rc = mpiOutput(buffer.get(), size, n);
        if (rc < 0) {
            platform::SecureFill(buffer.get(), size);
            TraceLog("rsaKeyToObject() Can't convert public attribute %d, rc = %d\n", i, rc);
            return CKR_DEVICE_ERROR;
        }
        // mpiOutput() puts the number at the end of the buffer and returns its byte count. With a
        // 256-byte modulus and e = 65537, rc is 3 and the value starts at offset 253, so no
        // leading padding reaches the attribute.
        CK_RV rv = list->SetAttribute(kRsaTypes[i], buffer.get() + size - static_cast<std::size_t>(rc),
                                      static_cast<CK_ULONG>(rc));
        // Wiped before rv is looked at, so that both outcomes leave no copy of a private number on
        // the heap.
        platform::SecureFill(buffer.get(), size);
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
    // The slots hold pointers into `values` and own nothing, so `values` must stay unchanged until
    // the last encoder call.
    DerRsaPrivateKey s{};
    s.version = derValueSlot(0);
    DerSlot* slots[8] = {&s.modulus, &s.publicExponent, &s.privateExponent, &s.prime1,
                         &s.prime2, &s.exponent1, &s.exponent2, &s.coefficient};
    for (int i = 0; i < 8; ++i) {
        bool present = false;
        values[i] = attributeBytes(list, kRsaTypes[i], &present);
        // Leading zero bytes are dropped; an absent or empty value is 0.
        std::size_t skip = 0;
        // For example, 00 00 01 05 gives skip = 2 and a slot of the two bytes 01 05.
        while (skip < values[i].size() && values[i][skip] == 0)
            ++skip;
        if (skip == values[i].size())
            *slots[i] = DerSlot{reinterpret_cast<const std::uint8_t*>(kZero), 0};
        else
            *slots[i] = DerSlot{values[i].data() + skip, static_cast<std::uint32_t>(values[i].size() - skip)};
    }
    // The first pass, without a buffer, only measures; the second writes into a vector of exactly
    // that size.
    int rc = derEncodeStruct(nullptr, 0, &s, sizeof s, DER_T_RSA_PRIVATE_KEY);
    if (rc >= 0) {
        der.assign(static_cast<std::size_t>(rc), 0);
        rc = derEncodeStruct(der.data(), der.size(), &s, sizeof s, DER_T_RSA_PRIVATE_KEY);
    }
    for (auto& v : values)
        platform::SecureFill(v);
    return rc;
}

// Copies the encoding out (out null: only the length). Returns the encoder's
// result: the length, or -3 when the room is too small.
int deliver(const std::vector<std::uint8_t>& der, std::uint8_t* out, CK_ULONG* length)
{
    // With a buffer, *length comes in as its room and goes out as the size of the encoding.
    if (out && *length < der.size())
        return DER_ERR_SPACE;
    if (out)
        std::memcpy(out, der.data(), der.size());
    *length = static_cast<CK_ULONG>(der.size());
    return static_cast<int>(der.size());
}

} // namespace

// Callers can pass a null `out` first to learn the length, then call again with a buffer. Each
// call encodes afresh from the list, so the list must not change in between.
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
    platform::SecureFill(der);
    // A buffer that is too small ends here, with the same return code as a failed encoding.
    if (rc < 0) {
        TraceLog("rsaBuildPrivateKey() derEncodeStruct failed, rc = %d\n", rc);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}

// Wraps the encoding that rsaBuildPrivateKey() delivers in a PrivateKeyInfo, which adds a version
// and the algorithm identifier. The length protocol is the same.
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
    // Points into `inner`, which therefore can't be wiped until both encoder passes are done.
    s.privateKey = DerSlot{inner.data(), static_cast<std::uint32_t>(inner.size())};
    rc = derEncodeStruct(nullptr, 0, &s, sizeof s, DER_T_PRIVATE_KEY_INFO);
    if (rc >= 0) {
        der.assign(static_cast<std::size_t>(rc), 0);
        rc = derEncodeStruct(der.data(), der.size(), &s, sizeof s, DER_T_PRIVATE_KEY_INFO);
    }
    platform::SecureFill(inner);
    if (rc >= 0)
        rc = deliver(der, out, length);
    // Wiped whether or not deliver() succeeded, as `der` holds the whole private key.
    platform::SecureFill(der);
    if (rc < 0) {
        TraceLog("rsaBuildPrivateKeyInfo() derEncodeStruct failed, rc = %d\n", rc);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}

// --- DSA ---------------------------------------------------------------------------

namespace {

// A number from the attribute with room for at least `room` bytes; null when
// absent or when it cannot be made.
MpiNumber attributeNumber(CAttributeList* list, CK_ATTRIBUTE_TYPE type, std::size_t room)
{
    // Unlike the RSA overload with the `present` flag, this one can't tell its caller why the
    // result is null.
    CK_ULONG length = 0;
    if (list->GetValue(type, nullptr, &length) != CKR_OK || length == CK_UNAVAILABLE_INFORMATION)
        return nullptr;
    std::vector<std::uint8_t> bytes(length);
    MpiNumber n = nullptr;
    if (list->GetValue(type, bytes.data(), &length) == CKR_OK) {
        // Uses the length reported by the second GetValue(), which may be below the size of
        // `bytes`.
        n = mpiNew(length > room ? length : room);
        if (n && mpiInput(n, bytes.data(), length) < 0) {
            mpiFree(n);
            n = nullptr;
        }
    }
    platform::SecureFill(bytes);
    return n;
}

} // namespace

// Fills p, q and g, and the value too if `withValue` is set. As in the RSA conversions, the key
// must own no numbers on entry, and the caller owns them on success.
CK_RV dsaConvertKey(DsaKey* key, int withValue, CAttributeList* list)
{
    if (!key || !list)
        return CKR_ARGUMENTS_BAD;
    std::memset(key, 0, sizeof *key);
    if ((withValue && !list->Contains(CKA_VALUE)) || !list->Contains(CKA_BASE) ||
        !list->Contains(CKA_SUBPRIME) || !list->Contains(CKA_PRIME)) {
        TraceLog("dsaConvertKey() CKA_PRIME, CKA_SUBPRIME, CKA_BASE and CKA_VALUE must be specified\n");
        return CKR_TEMPLATE_INCOMPLETE;
    }
    // The value and g get at least the length of p, so either can hold any number below p.
    const std::size_t room = list->GetValueLength(CKA_PRIME);
    if (withValue)
        key->value = attributeNumber(list, CKA_VALUE, room);
    key->g = attributeNumber(list, CKA_BASE, room);
    key->q = attributeNumber(list, CKA_SUBPRIME, 0);
    key->p = attributeNumber(list, CKA_PRIME, 0);
    if ((withValue && !key->value) || !key->g || !key->q || !key->p) {
        dsaKeyFree(key);
        return CKR_DEVICE_ERROR;
    }
    // The kind also decides how wide a buffer dsaKeyToObject() gives the value.
    key->kind = withValue ? 1 : 0;
    key->size = mpiByteLength(key->p);
    return CKR_OK;
}

CK_RV dsaKeyToObject(CAttributeList* list, const DsaKey* key)
{
    if (!list || !key || !key->p || !key->q || !key->g)
        return CKR_ARGUMENTS_BAD;
    const std::size_t size = key->size > 0 ? static_cast<std::size_t>(key->size) : 1;
    // Each row pairs an attribute with its number and buffer size. Only the last may be null here,
    // since p, q and g were checked above; a key without a value is exported without CKA_VALUE.
    const struct {
        CK_ATTRIBUTE_TYPE type;
        MpiConst n;
        std::size_t room;
    } items[4] = {
        {CKA_PRIME, key->p, size},
        {CKA_SUBPRIME, key->q, static_cast<std::size_t>(kDsaHalfLength)},
        {CKA_BASE, key->g, size},
        {CKA_VALUE, key->value, key->kind == 1 ? size : static_cast<std::size_t>(kDsaHalfLength)},
    };
    for (int i = 0; i < 4; ++i) {
        if (!items[i].n)
            continue;
        std::vector<std::uint8_t> buffer(items[i].room);
        int rc = mpiOutput(buffer.data(), buffer.size(), items[i].n);
        if (rc < 0) {
            TraceLog("dsaKeyToObject() Can't convert attribute %d, rc = %d\n", i, rc);
            return CKR_DEVICE_ERROR;
        }
        // As in rsaKeyToObject(), the number sits at the end of the buffer: in a 128-byte buffer a
        // 127-byte g starts at offset 1.
        CK_RV rv = list->SetAttribute(items[i].type, buffer.data() + buffer.size() - static_cast<std::size_t>(rc),
                                      static_cast<CK_ULONG>(rc));
        platform::SecureFill(buffer);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}
