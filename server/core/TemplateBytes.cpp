// The template -> card-byte helpers of object creation and key-pair generation.
#include "server/core/TemplateBytes.h"

#include "server/profiles/Profile.h"

namespace template_bytes {

// Presence is kept apart from length, so a caller can tell an attribute that is missing from one
// that is there but empty.
Value Get(CAttributeList& templ, CK_ATTRIBUTE_TYPE type)
{
    Value v;
    v.present = templ.GetBuffer(type, &v.bytes) == CKR_OK;
    return v;
}

bool IsTrue(CAttributeList& templ, CK_ATTRIBUTE_TYPE type)
{
    return templ.IsBool(type, CK_TRUE);
}

std::uint8_t ObjectByte(CAttributeList& templ)
{
    std::uint8_t b = 0;
    if (IsTrue(templ, CKA_PRIVATE))
        b |= object_flags::kObjectBytePrivate;
    // Tests for an explicit CK_FALSE, unlike the private bit, which needs an explicit CK_TRUE. A
    // private object that is not modifiable gets 0x80, one that is gets 0xC0.
    if (!templ.IsBool(CKA_MODIFIABLE, CK_FALSE))
        b |= object_flags::kObjectByteModifiable;
    return b;
}

// Exactly one of the two extractable bits is set in each result. Sensitive and not extractable
// gives three bits; not sensitive but extractable gives the extractable bit alone.
std::uint8_t ProtectionByte(bool sensitive, bool extractable)
{
    std::uint8_t b = 0;
    if (sensitive)
        b |= object_flags::kKeyByteSensitive | object_flags::kKeyByteAlwaysSensitive;
    if (extractable)
        b |= object_flags::kKeyByteExtractable;
    else
        b |= object_flags::kKeyByteNeverExtractable;
    return b;
}

std::uint32_t Usage(CAttributeList& templ, std::initializer_list<std::pair<CK_ATTRIBUTE_TYPE, std::uint32_t>> bits)
{
    std::uint32_t usage = 0;
    for (const auto& [type, bit] : bits)
        if (IsTrue(templ, type))
            usage |= bit;
    return usage;
}

std::uint32_t PrivateKeyUsage(CAttributeList& templ)
{
    return Usage(templ, {{CKA_DECRYPT, key_usage::kDecrypt},
                         {CKA_SIGN, key_usage::kSign},
                         {CKA_SIGN_RECOVER, key_usage::kSignRecover},
                         {CKA_UNWRAP, key_usage::kUnwrap}});
}

CK_RV PutRsaParts(CardKeySpec& key, CAttributeList& templ)
{
    // The chain stops at the first component too long for its field, and the parts before it are
    // already in the record, so a caller must drop the key on failure. Missing attributes leave
    // their fields as they were and do not fail.
    bool ok = PutComponent(key.modulus, templ, CKA_MODULUS) &&
              PutComponent(key.publicExponent, templ, CKA_PUBLIC_EXPONENT) &&
              PutComponent(key.privateExponent, templ, CKA_PRIVATE_EXPONENT) &&
              PutComponent(key.prime1, templ, CKA_PRIME_1) && PutComponent(key.prime2, templ, CKA_PRIME_2) &&
              PutComponent(key.exponent1, templ, CKA_EXPONENT_1) &&
              PutComponent(key.exponent2, templ, CKA_EXPONENT_2) &&
              PutComponent(key.coefficient, templ, CKA_COEFFICIENT);
    if (!ok)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // Derived from the stored byte length: a modulus of 128 bytes gives 1024 bits.
    key.modulusBits = key.modulus.length * 8;
    return CKR_OK;
}

} // namespace template_bytes
