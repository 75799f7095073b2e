// The request handler's token objects: the card's certificates, public keys,
// private keys, data objects and secret keys as the profile enumerates them,
// built into PKCS#11 objects in the handler's object table.
//
// Everything read from the card is outside input: each value is read into a
// buffer of known room, every DER element is decoded by the bounded template
// decoder, and every length a profile hands back is checked against the room
// it was given.  Buffers that held key values are wiped when they go; no key
// value reaches a trace line.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "CryptoLib/der.h"
#include "CryptoLib/pkcs7.h"
#include "CryptoLib/x509.h"
#include "common/AttributeList.h"
#include "common/PkcsObject.h"
#include "common/Trace.h"
#include "platform/SecureMemory.h"
#include "server/core/HandlerSC.h"
#include "server/profiles/Profile.h"

namespace {

// The rooms LoadObjects gives the profile for path, identifier and label.
constexpr std::uint32_t kRecordRoom = 4096;
// An enumeration ends at the latest when its byte cursor has gone round once.
constexpr std::uint32_t kMaxObjectsPerKind = 256;

// Value buffer sizes of the builders.  Certificates and public keys take up to
// 4096 bytes, the largest value an attribute read can carry back: certificates
// of large keys with rich extensions exceed 2048 bytes.
constexpr std::uint32_t kCertificateRoom = 4096;
constexpr std::uint32_t kPublicKeyRoom = 4096;
constexpr std::uint32_t kPrivateKeyRoom = 4096;
constexpr std::uint32_t kDataRoom = 16384;
constexpr std::uint32_t kSecretKeyRoom = 4096;

// Key usage assumed when neither the profile nor a certificate tells it.
constexpr std::uint32_t kPublicKeyUsageDefault = 0x3300;
constexpr std::uint32_t kSecretKeyUsageDefault = 0xC000;

// The buffer size of a builder: the object's known length, or the builder's
// own size when the length is unknown or larger.
std::uint32_t ValueRoom(std::uint32_t length, std::uint32_t builderSize)
{
    return length == 0 || length > builderSize ? builderSize : length;
}

// The object's value: the path bytes themselves when the offset says so, else
// read from the card into `buffer` (`room` bytes) with the PIN in use.
CK_RV ReadValue(CProfile& profile, const ProfileObjectRecord& record, std::uint32_t readFlags, const PinUse& pin,
                std::uint32_t room, SecureBytes& buffer, const std::uint8_t*& value, std::uint32_t& valueLength)
{
    if (!platform::SecureResize(buffer, room))
        return CKR_HOST_MEMORY;
    if (record.offset == kValueInPath) {
        value = record.path;
        valueLength = record.pathLength;
        return CKR_OK;
    }
    std::uint32_t got = room;
    CK_RV rv = profile.ReadFile(record.path, record.pathLength, record.offset, buffer.data(), &got, readFlags,
                                pin.slotBit, pin.pin.data(), static_cast<std::uint32_t>(pin.pin.size()));
    if (rv != CKR_OK)
        return rv;
    if (got > room)
        return CKR_DEVICE_ERROR;
    value = buffer.data();
    valueLength = got;
    return CKR_OK;
}

bool HasView(const DerSlot& slot)
{
    return slot.ptr != nullptr && !derIsValue(slot);
}

// The whole TLV of a decoded element whose contents lie inside [base, base + size):
// its own header in front of the contents when that header is there, otherwise
// a fresh DER header of `tag` in front of a copy of the contents.
std::vector<std::uint8_t> Tlv(const DerSlot& contents, std::uint32_t tag, const std::uint8_t* base, std::size_t size)
{
    DerSlot whole;
    if (x509ElementInPlace(&whole, contents, base, size) == 0)
        return std::vector<std::uint8_t>(whole.ptr, whole.ptr + whole.len);
    return x509Element(tag, contents);
}

// The RSA public key of `view` in one of the `forms` (x509RsaPublicKey), with
// both numbers present.
bool DecodeRsaPublicKey(DerRsaPublicKey& key, X509KeyAreas& areas, const DerSlot& view, int forms)
{
    return x509RsaPublicKey(&key, &areas, view, forms) == 0 && HasView(key.modulus) &&
           HasView(key.publicExponent);
}

// The card server's own private-key form: a SEQUENCE of eight OPTIONAL
// context-tagged INTEGERs, [0] modulus to [7] coefficient.
constexpr std::uint32_t kComponentFlags = DER_IMPLICIT | DER_INTEGER | DER_OPTIONAL;
const DerTemplateItem kRsaComponentRecord[] = {
    {DER_SEQUENCE, DER_HEADER, {}, 0},
    {DER_CLASS_CONTEXT | 0, kComponentFlags, {}, 0},
    {DER_CLASS_CONTEXT | 1, kComponentFlags, {}, 0},
    {DER_CLASS_CONTEXT | 2, kComponentFlags, {}, 0},
    {DER_CLASS_CONTEXT | 3, kComponentFlags, {}, 0},
    {DER_CLASS_CONTEXT | 4, kComponentFlags, {}, 0},
    {DER_CLASS_CONTEXT | 5, kComponentFlags, {}, 0},
    {DER_CLASS_CONTEXT | 6, kComponentFlags, {}, 0},
    {DER_CLASS_CONTEXT | 7, kComponentFlags, {}, 0},
    {0, DER_END, {}, 0},
};
struct RsaComponents {
    DerSlot modulus, publicExponent, privateExponent, prime1, prime2, exponent1, exponent2, coefficient;
};

// The key's components from an RSAPrivateKey or the component record; they
// point into `data` or `area`.
bool DecodePrivateKey(RsaComponents& key, DerArea& area, const std::uint8_t* data, std::uint32_t length)
{
    DerRsaPrivateKey pkcs1;
    if (derDecode(pkcs1, area, DER_T_RSA_PRIVATE_KEY, data, length) >= 0) {
        key = RsaComponents{pkcs1.modulus,  pkcs1.publicExponent, pkcs1.privateExponent, pkcs1.prime1,
                            pkcs1.prime2,   pkcs1.exponent1,      pkcs1.exponent2,       pkcs1.coefficient};
        platform::SecureFill(&pkcs1, sizeof pkcs1);
        return true;
    }
    return derDecode(key, area, DerTemplateRef(kRsaComponentRecord), data, length) >= 0;
}

CK_RV SetBytes(CAttributeList& list, CK_ATTRIBUTE_TYPE type, const std::uint8_t* bytes, std::uint32_t length)
{
    static const std::uint8_t kNothing = 0;
    return list.SetAttribute(type, length != 0 && bytes != nullptr ? bytes : &kNothing, length);
}

CK_RV SetView(CAttributeList& list, CK_ATTRIBUTE_TYPE type, const DerSlot& view)
{
    return HasView(view) ? SetBytes(list, type, view.ptr, view.len) : SetBytes(list, type, nullptr, 0);
}

CK_RV SetVector(CAttributeList& list, CK_ATTRIBUTE_TYPE type, const std::vector<std::uint8_t>& bytes)
{
    return SetBytes(list, type, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

CK_BBOOL Flag(std::uint32_t word, std::uint32_t mask)
{
    return (word & mask) != 0 ? CK_TRUE : CK_FALSE;
}

// The attributes every built object starts with.
CK_RV SetCommon(CAttributeList& list, CK_OBJECT_CLASS objectClass, const ProfileObjectRecord& record)
{
    CK_RV rv = list.SetULong(CKA_CLASS, objectClass);
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_TOKEN, CK_TRUE);
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_PRIVATE, Flag(record.flags, object_flags::kPrivate));
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_MODIFIABLE, Flag(record.flags, object_flags::kModifiable));
    if (rv == CKR_OK)
        rv = SetBytes(list, CKA_LABEL, record.label, record.labelLength);
    return rv;
}

// The card location and flags, the last attributes of every built object.
CK_RV SetLocation(CAttributeList& list, const ProfileObjectRecord& record)
{
    CK_RV rv = SetBytes(list, kCardPath, record.path, record.pathLength);
    if (rv == CKR_OK)
        rv = list.SetULong(kCardOffset, record.offset);
    if (rv == CKR_OK)
        rv = list.SetULong(kObjectFlags, record.flags);
    return rv;
}

// The key-attribute flags of private and secret keys.
CK_RV SetKeyFlags(CAttributeList& list, std::uint32_t flags)
{
    CK_RV rv = list.SetBool(CKA_LOCAL, Flag(flags, object_flags::kLocal));
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_SENSITIVE, Flag(flags, object_flags::kSensitive));
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_EXTRACTABLE, Flag(flags, object_flags::kExtractable));
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_ALWAYS_SENSITIVE, Flag(flags, object_flags::kAlwaysSensitive));
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_NEVER_EXTRACTABLE, Flag(flags, object_flags::kNeverExtractable));
    return rv;
}

} // namespace

// Key usage from a certificate's extensions (the contents of its extension
// list): every usage without extensions; 5 when the keyUsage extension is
// missing or does not decode.
CK_RV KeyUsageFromCertificate(const std::uint8_t* extensions, std::uint32_t length, std::uint32_t* usage)
{
    *usage = 0xFFFF;
    if (extensions == nullptr || length == 0)
        return CKR_OK;
    std::uint8_t b = 0;
    if (x509KeyUsage(&b, extensions, length) != kX509KeyUsageFound)
        return CKR_GENERAL_ERROR;
    std::uint32_t u = 0;
    if (b & 0x86)
        u = 0x3300;
    if (b & 0x40)
        u |= 0x0040;
    if (b & 0x28)
        u |= 0x0C00;
    if (b & 0x10)
        u |= 0xC000;
    *usage = u;
    return CKR_OK;
}

CK_RV CHandlerSC::m_AddObject(CAttributeList& list, const CK_ATTRIBUTE_TYPE* identity, std::size_t identityCount,
                              CK_OBJECT_HANDLE* handle)
{
    // The same object again (a second enumeration after a later login, or a
    // public key that came with its certificate too): the one in the table stays.
    CAttributeList same;
    CK_RV rv = CKR_OK;
    for (std::size_t i = 0; i < identityCount && rv == CKR_OK; ++i) {
        CByteBuffer value;
        CK_ULONG number = 0;
        if (list.GetULong(identity[i], &number) == CKR_OK)
            rv = same.SetULong(identity[i], number);
        else if (list.GetBuffer(identity[i], &value) == CKR_OK)
            rv = SetBytes(same, identity[i], value.Data(), value.Length());
    }
    if (rv != CKR_OK)
        return CKR_HOST_MEMORY;
    CK_OBJECT_HANDLE found = 0;
    if (m_objects.Find(same, &found, 1, 0xFF, CK_TRUE) == CKR_OK) {
        if (handle)
            *handle = found;
        return CKR_OK;
    }

    std::unique_ptr<CPkcsObject> object(new (std::nothrow) CPkcsObject);
    if (!object)
        return CKR_HOST_MEMORY;
    rv = object->Create(list);
    if (rv != CKR_OK) {
        // A list the object rejects is dropped; loading goes on.
        TraceLog("CHandlerSC::m_AddObject() Object not created, rv = 0x%X\n", rv);
        return CKR_OK;
    }
    CK_OBJECT_HANDLE added = 0;
    if (m_objects.Add(object.get(), &added) == CKR_OK) {
        object.release();
        if (handle)
            *handle = added;
    }
    return CKR_OK;
}

CK_RV CHandlerSC::LoadObjects(std::uint8_t mask, const std::uint8_t* pin, std::uint32_t pinLength, bool force)
{
    SecureBytes path, id, label;
    if (!platform::SecureResize(path, kRecordRoom) || !platform::SecureResize(id, kRecordRoom) ||
        !platform::SecureResize(label, kRecordRoom))
        return CKR_HOST_MEMORY;
    if (!m_profile)
        return CKR_GENERAL_ERROR;

    const bool needPublic = m_publicLoaded != 1;
    const bool needPrivate = (m_privateLoaded & mask) == 0 && ((pin != nullptr && pinLength != 0) || force);
    if (!needPublic && !needPrivate)
        return CKR_OK;

    // The five kinds in the order they are enumerated: certificates first, so
    // that a key found again in its own file stays one object, and public keys
    // before private keys, which take modulus, exponent and usage from them.
    struct ObjectKind {
        CK_RV (*findNext)(CProfile& profile, ProfileObjectRecord* record, std::uint8_t* index, CK_KEY_TYPE* kind);
        CK_RV (*build)(CHandlerSC& handler, CK_KEY_TYPE kind, const ProfileObjectRecord& record, const PinUse& pin);
    };
    static constexpr ObjectKind kKinds[] = {
        {[](CProfile& p, ProfileObjectRecord* r, std::uint8_t* i, CK_KEY_TYPE*) { return p.FindNextCertificate(r, i); },
         [](CHandlerSC& h, CK_KEY_TYPE, const ProfileObjectRecord& r, const PinUse& u) {
             return h.LoadCertificate(r, u);
         }},
        {[](CProfile& p, ProfileObjectRecord* r, std::uint8_t* i, CK_KEY_TYPE*) { return p.FindNextPublicKey(r, i); },
         [](CHandlerSC& h, CK_KEY_TYPE, const ProfileObjectRecord& r, const PinUse& u) {
             return h.LoadPublicKey(r, u);
         }},
        {[](CProfile& p, ProfileObjectRecord* r, std::uint8_t* i, CK_KEY_TYPE*) { return p.FindNextPrivateKey(r, i); },
         [](CHandlerSC& h, CK_KEY_TYPE, const ProfileObjectRecord& r, const PinUse& u) {
             return h.LoadPrivateKey(r, u);
         }},
        {[](CProfile& p, ProfileObjectRecord* r, std::uint8_t* i, CK_KEY_TYPE*) { return p.FindNextDataObject(r, i); },
         [](CHandlerSC& h, CK_KEY_TYPE, const ProfileObjectRecord& r, const PinUse& u) { return h.LoadData(r, u); }},
        {[](CProfile& p, ProfileObjectRecord* r, std::uint8_t* i, CK_KEY_TYPE* k) {
             return p.FindNextSecretKey(k, r, i);
         },
         [](CHandlerSC& h, CK_KEY_TYPE k, const ProfileObjectRecord& r, const PinUse& u) {
             return h.LoadSecretKey(k, r, u);
         }},
    };

    for (const ObjectKind& kind : kKinds) {
        std::uint8_t index = 0;
        for (std::uint32_t n = 0; n < kMaxObjectsPerKind; ++n) {
            ProfileObjectRecord record;
            record.path = path.data();
            record.pathLength = kRecordRoom;
            record.id = id.data();
            record.idLength = kRecordRoom;
            record.label = label.data();
            record.labelLength = kRecordRoom;
            CK_KEY_TYPE secretKind = 0;
            if (kind.findNext(*m_profile, &record, &index, &secretKind) != CKR_OK)
                break;
            // A record that claims more bytes than its rooms is not believed.
            if (record.pathLength > kRecordRoom || record.idLength > kRecordRoom || record.labelLength > kRecordRoom) {
                TraceLog("CHandlerSC::LoadObjects() Object record beyond its rooms skipped\n");
                continue;
            }

            const bool isPrivate = (record.flags & object_flags::kPrivate) != 0;
            PinUse use;
            if (!isPrivate && needPublic) {
                // Public objects are read without a PIN.
            } else if (isPrivate && needPrivate && (record.flags & object_flags::kPinMask & mask) != 0) {
                use = PinUse::Of(mask, pin, pinLength);
            } else {
                continue;
            }
            kind.build(*this, secretKind, record, use);
        }
    }
    if (needPublic)
        m_publicLoaded = 1;
    if (needPrivate)
        m_privateLoaded |= mask;
    return CKR_OK;
}

CK_RV CHandlerSC::LoadCertificate(const ProfileObjectRecord& record, const PinUse& pin, CK_OBJECT_HANDLE* handle)
{
    if (!m_profile)
        return CKR_GENERAL_ERROR;
    SecureBytes buffer;
    const std::uint32_t room = ValueRoom(record.length, kCertificateRoom);
    const std::uint8_t* value = nullptr;
    std::uint32_t valueLength = 0;
    CK_RV rv = ReadValue(*m_profile, record, 1, pin, room, buffer, value, valueLength);
    if (rv != CKR_OK)
        return rv;

    // Only certificates with an RSA key are loaded.
    DerTbsCertificate tbs;
    DerRsaPublicKey key;
    DerArea tbsArea;
    X509KeyAreas keyAreas;
    int used = x509DecodeCertificate(&tbs, &tbsArea, value, valueLength, kX509First);
    if (used <= 0 ||
        !DecodeRsaPublicKey(key, keyAreas, tbs.subjectPublicKeyInfo, kX509SpkiContents | kX509Spki))
        return CKR_DEVICE_ERROR;
    valueLength = static_cast<std::uint32_t>(used);

    CAttributeList list;
    rv = SetCommon(list, CKO_CERTIFICATE, record);
    if (rv == CKR_OK)
        rv = list.SetULong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    if (rv == CKR_OK)
        rv = SetBytes(list, CKA_ID, record.id, record.idLength);
    if (rv == CKR_OK && HasView(tbs.serialNumber))
        rv = SetVector(list, CKA_SERIAL_NUMBER, Tlv(tbs.serialNumber, DER_INTEGER, value, valueLength));
    if (rv == CKR_OK)
        rv = SetVector(list, CKA_ISSUER, Tlv(tbs.issuer, DER_SEQUENCE, value, valueLength));
    if (rv == CKR_OK)
        rv = SetVector(list, CKA_SUBJECT, Tlv(tbs.subject, DER_SEQUENCE, value, valueLength));
    if (rv == CKR_OK)
        rv = SetBytes(list, CKA_VALUE, value, valueLength);
    if (rv == CKR_OK)
        rv = SetLocation(list, record);
    if (rv != CKR_OK)
        return CKR_HOST_MEMORY;
    static const CK_ATTRIBUTE_TYPE kIdentity[] = {CKA_CLASS, CKA_ID, kCardPath, kCardOffset};
    return m_AddObject(list, kIdentity, 4, handle);
}

CK_RV CHandlerSC::LoadPublicKey(const ProfileObjectRecord& record, const PinUse& pin, CK_OBJECT_HANDLE* handle)
{
    if (!m_profile)
        return CKR_GENERAL_ERROR;
    SecureBytes buffer;
    const std::uint32_t room = ValueRoom(record.length, kPublicKeyRoom);
    const std::uint8_t* value = nullptr;
    std::uint32_t valueLength = 0;
    CK_RV rv = ReadValue(*m_profile, record, 1, pin, room, buffer, value, valueLength);
    if (rv != CKR_OK)
        return rv;

    // A certificate, a SubjectPublicKeyInfo or a bare RSAPublicKey.
    DerTbsCertificate tbs;
    DerArea tbsArea;
    X509KeyAreas keyAreas;
    DerRsaPublicKey key;
    std::vector<std::uint8_t> subject;
    const bool certificate = x509DecodeCertificate(&tbs, &tbsArea, value, valueLength, kX509First) > 0;
    if (certificate) {
        if (!DecodeRsaPublicKey(key, keyAreas, tbs.subjectPublicKeyInfo, kX509SpkiContents | kX509Spki))
            return CKR_DEVICE_ERROR;
        subject = Tlv(tbs.subject, DER_SEQUENCE, value, valueLength);
    } else if (!DecodeRsaPublicKey(key, keyAreas, DerSlot{value, valueLength}, kX509Spki | kX509BareKey)) {
        return CKR_DEVICE_ERROR;
    }
    const DerSlot modulus = x509Unsigned(key.modulus);
    const DerSlot exponent = x509Unsigned(key.publicExponent);

    std::uint32_t usage = 0;
    if (m_profile->GetKeyUsage(record.path, record.pathLength, record.offset, &usage) != CKR_OK) {
        const bool hasExtensions = certificate && HasView(tbs.extensions);
        if (KeyUsageFromCertificate(hasExtensions ? tbs.extensions.ptr : nullptr,
                                    hasExtensions ? tbs.extensions.len : 0, &usage) != CKR_OK)
            usage = kPublicKeyUsageDefault;
    }

    CAttributeList list;
    rv = SetCommon(list, CKO_PUBLIC_KEY, record);
    if (rv == CKR_OK)
        rv = SetBytes(list, CKA_ID, record.id, record.idLength);
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_LOCAL, Flag(record.flags, object_flags::kLocal));
    if (rv == CKR_OK)
        rv = list.SetULong(CKA_KEY_TYPE, CKK_RSA);
    if (rv == CKR_OK)
        rv = SetVector(list, CKA_SUBJECT, subject);
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_ENCRYPT, Flag(usage, 0xC000));
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_WRAP, Flag(usage, 0x0C00));
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_VERIFY, Flag(usage, 0x2240));
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_VERIFY_RECOVER, Flag(usage, 0x1140));
    if (rv == CKR_OK)
        rv = list.SetBool(kNonRepudiation, Flag(usage, key_usage::kNonRepudiation));
    if (rv == CKR_OK)
        rv = SetView(list, CKA_PUBLIC_EXPONENT, exponent);
    if (rv == CKR_OK)
        rv = SetView(list, CKA_MODULUS, modulus);
    if (rv == CKR_OK)
        rv = list.SetULong(CKA_MODULUS_BITS, static_cast<CK_ULONG>(modulus.len) * 8);
    if (rv == CKR_OK)
        rv = SetLocation(list, record);
    if (rv != CKR_OK)
        return CKR_HOST_MEMORY;
    // One public key per CKA_ID: the key that came with its certificate and
    // the same key in its own file are one object.
    static const CK_ATTRIBUTE_TYPE kIdentity[] = {CKA_CLASS, CKA_ID};
    return m_AddObject(list, kIdentity, 2, handle);
}

CK_RV CHandlerSC::LoadPrivateKey(const ProfileObjectRecord& record, const PinUse& pin, CK_OBJECT_HANDLE* handle)
{
    if (!m_profile)
        return CKR_GENERAL_ERROR;
    // The key's parts only when the card lets them be read.
    SecureBytes buffer;
    const std::uint32_t room = ValueRoom(record.length, kPrivateKeyRoom);
    RsaComponents parts{};
    DerArea partsArea;  // behind the parts, with the buffer
    bool haveParts = false;
    if (record.flags & object_flags::kExtractable) {
        const std::uint8_t* value = nullptr;
        std::uint32_t valueLength = 0;
        CK_RV rv = ReadValue(*m_profile, record, 1, pin, room, buffer, value, valueLength);
        if (rv != CKR_OK)
            return rv;
        if (!DecodePrivateKey(parts, partsArea, value, valueLength))
            return CKR_DEVICE_ERROR;
        haveParts = true;
    }

    // The public key of the same CKA_ID gives modulus, exponent, subject and usage.
    CAttributeList pair;
    CK_RV rv = pair.SetULong(CKA_CLASS, CKO_PUBLIC_KEY);
    if (rv == CKR_OK)
        rv = SetBytes(pair, CKA_ID, record.id, record.idLength);
    if (rv != CKR_OK)
        return CKR_HOST_MEMORY;
    CK_OBJECT_HANDLE publicHandle = 0;
    CPkcsObject* publicKey = nullptr;
    if (m_objects.Find(pair, &publicHandle, 1, 0xFF, CK_FALSE) == CKR_OK) {
        publicKey = m_objects.Acquire(publicHandle);
        if (!publicKey)
            return CKR_DEVICE_ERROR;
    }

    CAttributeList list;
    rv = SetCommon(list, CKO_PRIVATE_KEY, record);
    if (rv == CKR_OK)
        rv = SetBytes(list, CKA_ID, record.id, record.idLength);
    if (rv == CKR_OK)
        rv = list.SetULong(CKA_KEY_TYPE, CKK_RSA);
    if (rv == CKR_OK)
        rv = SetKeyFlags(list, record.flags);
    if (haveParts) {
        const std::pair<CK_ATTRIBUTE_TYPE, const DerSlot*> secret[] = {
            {CKA_PRIVATE_EXPONENT, &parts.privateExponent}, {CKA_PRIME_1, &parts.prime1},
            {CKA_PRIME_2, &parts.prime2},                   {CKA_EXPONENT_1, &parts.exponent1},
            {CKA_EXPONENT_2, &parts.exponent2},             {CKA_COEFFICIENT, &parts.coefficient},
        };
        for (const auto& [type, slot] : secret)
            if (rv == CKR_OK && HasView(*slot) && slot->len > 1)
                rv = SetView(list, type, *slot);
    }
    if (publicKey) {
        for (CK_ATTRIBUTE_TYPE type : {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_SUBJECT}) {
            CByteBuffer bytes;
            if (rv == CKR_OK && publicKey->GetBuffer(type, &bytes) == CKR_OK)
                rv = SetBytes(list, type, bytes.Data(), bytes.Length());
        }
        const std::pair<CK_ATTRIBUTE_TYPE, CK_ATTRIBUTE_TYPE> usages[] = {
            {CKA_DECRYPT, CKA_ENCRYPT},
            {CKA_SIGN, CKA_VERIFY},
            {CKA_SIGN_RECOVER, CKA_VERIFY_RECOVER},
            {CKA_UNWRAP, CKA_WRAP},
            {kNonRepudiation, kNonRepudiation},
        };
        for (const auto& [mine, its] : usages)
            if (rv == CKR_OK)
                rv = list.SetBool(mine, publicKey->IsBool(its, CK_TRUE) ? CK_TRUE : CK_FALSE);
    } else {
        if (rv == CKR_OK && haveParts && HasView(parts.modulus) && parts.modulus.len > 1)
            rv = SetView(list, CKA_MODULUS, x509Unsigned(parts.modulus));
        if (rv == CKR_OK && haveParts && HasView(parts.publicExponent))
            rv = SetView(list, CKA_PUBLIC_EXPONENT, x509Unsigned(parts.publicExponent));
        std::uint32_t usage = 0;
        if (m_profile->GetKeyUsage(record.path, record.pathLength, record.offset, &usage) != CKR_OK)
            usage = key_usage::kAssumed;
        if (rv == CKR_OK)
            rv = list.SetBool(CKA_DECRYPT, Flag(usage, key_usage::kDecrypt));
        if (rv == CKR_OK)
            rv = list.SetBool(CKA_SIGN, Flag(usage, key_usage::kSign));
        if (rv == CKR_OK)
            rv = list.SetBool(CKA_SIGN_RECOVER, Flag(usage, key_usage::kSignRecover));
        if (rv == CKR_OK)
            rv = list.SetBool(CKA_UNWRAP, Flag(usage, key_usage::kUnwrap));
        if (rv == CKR_OK)
            rv = list.SetBool(kNonRepudiation, Flag(usage, key_usage::kNonRepudiation));
    }
    if (rv == CKR_OK)
        rv = SetLocation(list, record);
    if (publicKey)
        m_objects.Release(publicHandle);
    platform::SecureFill(&parts, sizeof parts);
    if (rv != CKR_OK)
        return CKR_HOST_MEMORY;
    static const CK_ATTRIBUTE_TYPE kIdentity[] = {CKA_CLASS, CKA_ID, kCardPath, kCardOffset};
    return m_AddObject(list, kIdentity, 4, handle);
}

CK_RV CHandlerSC::LoadData(const ProfileObjectRecord& record, const PinUse& pin, CK_OBJECT_HANDLE* handle)
{
    if (!m_profile)
        return CKR_GENERAL_ERROR;
    SecureBytes buffer;
    const std::uint32_t room = ValueRoom(record.length, kDataRoom);
    const std::uint8_t* value = nullptr;
    std::uint32_t valueLength = 0;
    CK_RV rv = ReadValue(*m_profile, record, 0, pin, room, buffer, value, valueLength);
    if (rv != CKR_OK)
        return rv;

    CAttributeList list;
    rv = SetCommon(list, CKO_DATA, record);
    if (rv == CKR_OK)
        rv = SetBytes(list, CKA_APPLICATION, record.id, record.idLength);
    if (rv == CKR_OK)
        rv = SetBytes(list, CKA_VALUE, value, valueLength);
    if (rv == CKR_OK)
        rv = SetLocation(list, record);
    if (rv != CKR_OK)
        return CKR_HOST_MEMORY;
    static const CK_ATTRIBUTE_TYPE kIdentity[] = {CKA_CLASS, CKA_APPLICATION, kCardPath, kCardOffset};
    return m_AddObject(list, kIdentity, 4, handle);
}

CK_RV CHandlerSC::LoadSecretKey(CK_KEY_TYPE keyKind, const ProfileObjectRecord& record, const PinUse& pin,
                                CK_OBJECT_HANDLE* handle)
{
    if (!m_profile)
        return CKR_GENERAL_ERROR;
    const CK_KEY_TYPE keyType = secret_key_kind::ToKeyType(keyKind);
    SecureBytes buffer;
    const std::uint32_t room = ValueRoom(record.length, kSecretKeyRoom);
    const std::uint8_t* value = nullptr;
    std::uint32_t valueLength = 0;
    CK_RV rv = ReadValue(*m_profile, record, 0, pin, room, buffer, value, valueLength);
    if (rv != CKR_OK)
        return rv;

    std::uint32_t usage = 0;
    if (m_profile->GetKeyUsage(record.path, record.pathLength, record.offset, &usage) != CKR_OK)
        usage = kSecretKeyUsageDefault;

    CAttributeList list;
    rv = SetCommon(list, CKO_SECRET_KEY, record);
    if (rv == CKR_OK)
        rv = SetKeyFlags(list, record.flags);
    if (rv == CKR_OK)
        rv = SetBytes(list, CKA_ID, record.id, record.idLength);
    if (rv == CKR_OK)
        rv = list.SetULong(CKA_KEY_TYPE, keyType);
    if (rv == CKR_OK)
        rv = SetBytes(list, CKA_VALUE, value, valueLength);
    if (rv == CKR_OK && keyType != CKK_DES && keyType != CKK_DES2 && keyType != CKK_DES3)
        rv = list.SetULong(CKA_VALUE_LEN, valueLength);
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_ENCRYPT, Flag(usage, key_usage::kEncrypt));
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_DECRYPT, Flag(usage, key_usage::kDecrypt));
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_SIGN, Flag(usage, key_usage::kSign));
    if (rv == CKR_OK)
        rv = list.SetBool(CKA_VERIFY, Flag(usage, key_usage::kVerify));
    if (rv == CKR_OK)
        rv = SetLocation(list, record);
    if (rv != CKR_OK)
        return CKR_HOST_MEMORY;
    static const CK_ATTRIBUTE_TYPE kIdentity[] = {CKA_CLASS, CKA_ID, kCardPath, kCardOffset};
    return m_AddObject(list, kIdentity, 4, handle);
}
