// The directory entries the PKCS #15 profile writes, built as DER, and the
// changes it makes to entries already on the card (label, flags, authId, id,
// the value's Path), made on the entry's DER element so that every field the
// profile does not know is kept as it was read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/profiles/pkcs15/P15Der.h"
#include "server/profiles/pkcs15/P15FreeSpace.h"
#include "server/profiles/pkcs15/P15Objects.h"

namespace p15 {

// The fields of a new entry; absent ones stay out of the encoding.
struct NewEntryFields {
    Bytes label;
    bool hasLabel = false;
    std::uint8_t objectFlags = 0;  // first octet of CommonObjectFlags (0x80 private, 0x40 modifiable)
    Bytes authId;
    Bytes id;
    std::uint16_t usage = 0;  // KeyUsageFlags, first octet high
    bool hasAccessFlags = false;
    std::uint8_t accessFlags = 0;
    bool hasKeyReference = false;
    std::uint32_t keyReference = 0;
    std::uint32_t modulusBits = 0;
    Bytes applicationName;
    bool hasApplicationName = false;
    // The value's place: path, index and length (`hasIndex`/`hasLength` false leave them out).
    Bytes path;
    bool hasIndex = true;
    std::uint32_t index = 0;
    bool hasLength = true;
    std::uint32_t length = 0;
};

Bytes PrivateRsaKeyEntry(const NewEntryFields& f);
Bytes PublicRsaKeyEntry(const NewEntryFields& f);
// Secret keys by P15SecretKeyKind (2 generic, 3 DES, 4 DES2, 5 DES3, 6 RC2, 7 RC4); empty for another kind.
Bytes SecretKeyEntry(std::uint32_t kind, const NewEntryFields& f);
Bytes CertificateEntry(const NewEntryFields& f);
Bytes DataObjectEntry(const NewEntryFields& f);

// A constructed element as its tag and its child elements, and back.
bool Split(const Bytes& element, std::uint8_t* tag, std::vector<Bytes>* children);
Bytes Join(std::uint8_t tag, const std::vector<Bytes>& children);

// Changes of one entry element (false when the element has not the entry shape).
enum class CommonField { Label, Flags, AuthId };
bool EditCommon(Bytes& entry, CommonField field, const Bytes* value);  // null removes the field
bool EditId(Bytes& entry, const Bytes& id);
// The value's Path; `direct` for entries whose type attributes are the ObjectValue itself (data objects).
bool EditPath(Bytes& entry, bool direct, const Bytes& path, std::uint32_t index, bool hasLength,
              std::uint32_t length);
bool EditKeyReference(Bytes& entry, std::uint32_t reference);

// The first free run of `size` bytes in the first 16384 bytes of the file,
// past every listed place and free area of that file; 0x31 when none, or
// when a listed place of the file has no length (it may reach the end).
Rv FindFreeArea(const ListedPlaces& listed, const CP15FreeSpace* free, const Bytes& path, std::uint32_t size,
                std::uint32_t* offset);

// The PKCS #1 RSAPublicKey of a modulus and exponent, and the component record
// of a private key (the eight components as [0] to [7] IMPLICIT INTEGERs).
Bytes RsaPublicKey(const std::uint8_t* modulus, std::size_t modulusLength, const std::uint8_t* exponent,
                   std::size_t exponentLength);

} // namespace p15
