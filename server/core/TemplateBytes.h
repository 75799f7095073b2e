// What a creation or key-pair template says, in the bytes a card profile takes:
// the object flag byte, a key's protection byte, the key_usage word and the
// RSA parts of the card's key record.  Shared by the object requests
// (HandlerObjectRequests.cpp) and key-pair generation (HandlerCryptoRequests.cpp).
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "common/AttributeList.h"
#include "common/ByteBuffer.h"
#include "pkcs11.h"
#include "server/cards/Card.h"

namespace template_bytes {

// A template's byte value, or none.
struct Value {
    CByteBuffer bytes;
    bool present = false;
    const std::uint8_t* Data() const { return bytes.Data(); }
    std::uint8_t* Data() { return bytes.Data(); }
    std::uint32_t Length() const { return present ? bytes.Length() : 0; }
};

Value Get(CAttributeList& templ, CK_ATTRIBUTE_TYPE type);

bool IsTrue(CAttributeList& templ, CK_ATTRIBUTE_TYPE type);

// The object flag byte of a creation: 0x80 private, 0x40 unless not modifiable.
std::uint8_t ObjectByte(CAttributeList& templ);

// The protection byte of a key: sensitive, extractable, and always-sensitive
// and never-extractable following those two.
std::uint8_t ProtectionByte(bool sensitive, bool extractable);

// The ProfileObjectFlags word of an object made on the card: protection byte,
// object flag byte and PIN index.
constexpr std::uint32_t FlagsWord(std::uint8_t protection, std::uint8_t objectByte, std::uint8_t pinIndex)
{
    return static_cast<std::uint32_t>(protection) << 16 | static_cast<std::uint32_t>(objectByte) << 8 | pinIndex;
}

// The bits of the attributes the template sets to CK_TRUE.
std::uint32_t Usage(CAttributeList& templ, std::initializer_list<std::pair<CK_ATTRIBUTE_TYPE, std::uint32_t>> bits);

// The key_usage word of a private key's template (decrypt, sign, sign with
// recovery, unwrap).
std::uint32_t PrivateKeyUsage(CAttributeList& templ);

// A key component into its length-prefixed field; false when it does not fit.
template <std::size_t N>
bool PutComponent(KeyComponent<N>& field, CAttributeList& templ, CK_ATTRIBUTE_TYPE type)
{
    Value v = Get(templ, type);
    if (!v.present)
        return true;
    if (v.Length() > N)
        return false;
    if (v.Length() != 0)
        std::memcpy(field.bytes, v.Data(), v.Length());
    field.length = v.Length();
    return true;
}

// The RSA parts of a template into the key record.
CK_RV PutRsaParts(CardKeySpec& key, CAttributeList& templ);

} // namespace template_bytes
