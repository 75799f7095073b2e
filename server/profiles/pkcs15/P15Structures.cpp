// The PKCS #15 structures as DER templates (see P15Structures.h).
#include "server/profiles/pkcs15/P15Structures.h"

#include <cstring>

#include "CryptoLib/dertables.h"

namespace p15 {
namespace {

using namespace dertables;

// Path, contents only.
const DerTemplateItem kPath[] = {I(DER_OCTET_STRING), I(DER_INTEGER, CNV | OPT),
                                 I(Ctx(0), IMP | DER_INTEGER | CNV | OPT), END};
// ObjectValue.
const DerTemplateItem kObjectValue[] = {I(SEQ, CHO | SUB, kPath), I(DER_PRINTABLE_STRING, CHO), I(CtxC(0), CHO),
                                        END};
// AccessControlRule.
const DerTemplateItem kAccessControlRule[] = {
    I(SEQ, HDR), I(DER_BIT_STRING, BITS),
    I(DER_OCTET_STRING, CHO), I(CtxC(0), CHO), I(CtxC(1), CHO), I(CtxC(2), CHO), I(DER_ENUMERATED, CHO), END};
// CommonObjectAttributes, contents only.
const DerTemplateItem kCommonObject[] = {I(DER_UTF8_STRING, OPT), I(DER_BIT_STRING, BITS | OPT),
                                         I(DER_OCTET_STRING, OPT), I(DER_INTEGER, CNV | OPT),
                                         I(SEQ, ARR | OPT, kAccessControlRule), END};
// CommonKeyAttributes, contents only.
const DerTemplateItem kCommonKey[] = {I(DER_OCTET_STRING),
                                      I(DER_BIT_STRING, BITS),
                                      I(DER_BOOLEAN, OPT),
                                      I(DER_BIT_STRING, BITS | OPT),
                                      I(DER_INTEGER, CNV | OPT),
                                      I(DER_GENERALIZED_TIME, OPT),
                                      I(Ctx(0), IMP | DER_GENERALIZED_TIME | OPT),
                                      END};
// KeyInfo.
const DerTemplateItem kKeyInfo[] = {I(DER_INTEGER, CHO | CNV), I(SEQ, CHO), END};
// One keyIdentifiers element.
const DerTemplateItem kKeyIdentifier[] = {I(SEQ, HDR), I(DER_INTEGER, CNV), I(0, RAW), END};
// CommonPrivateKeyAttributes, contents only.
const DerTemplateItem kCommonPrivateKey[] = {I(SEQ, OPT), I(CtxC(0), IMP | 0x10 | ARR | OPT, kKeyIdentifier), END};
// CommonPublicKeyAttributes, contents only.
const DerTemplateItem kCommonPublicKey[] = {I(SEQ, OPT), END};
// The type attributes of RSA keys and of the other key kinds, contents only.
const DerTemplateItem kRsaTypeAttributes[] = {I(0, SUB, kObjectValue), I(DER_INTEGER, CNV),
                                              I(0, SUB | OPT, kKeyInfo), END};
// Lacks the modulus length of the RSA list, so keyInfo lies at another offset: what is decoded
// here must be read as OtherKeyTypeAttributes, not as RsaKeyTypeAttributes.
const DerTemplateItem kOtherTypeAttributes[] = {I(0, SUB, kObjectValue), I(0, SUB | OPT, kKeyInfo), END};

// Six items fill the four members of PrivateRsaKey: each EXP item is the explicit tag round the
// item after it and has no slot. The [0] tag and its content are both OPT because they are present
// or absent together.
const DerTemplateItem kPrivateRsaBody[] = {I(SEQ, SUB, kCommonObject), I(SEQ, SUB, kCommonKey),
                                           I(CtxC(0), EXP | OPT), I(SEQ, SUB | OPT, kCommonPrivateKey),
                                           I(CtxC(1), EXP), I(SEQ, SUB, kRsaTypeAttributes), END};
const DerTemplateItem kPrivateOtherBody[] = {I(SEQ, SUB, kCommonObject), I(SEQ, SUB, kCommonKey),
                                             I(CtxC(0), EXP | OPT), I(SEQ, SUB | OPT, kCommonPrivateKey),
                                             I(CtxC(1), EXP), I(SEQ, SUB, kOtherTypeAttributes), END};
// Its [0] part holds a subject name but no key identifiers, so `type` starts at a different offset
// than in the private key structures.
const DerTemplateItem kPublicRsaBody[] = {I(SEQ, SUB, kCommonObject), I(SEQ, SUB, kCommonKey),
                                          I(CtxC(0), EXP | OPT), I(SEQ, SUB | OPT, kCommonPublicKey),
                                          I(CtxC(1), EXP), I(SEQ, SUB, kRsaTypeAttributes), END};
const DerTemplateItem kPublicOtherBody[] = {I(SEQ, SUB, kCommonObject), I(SEQ, SUB, kCommonKey),
                                            I(CtxC(0), EXP | OPT), I(SEQ, SUB | OPT, kCommonPublicKey),
                                            I(CtxC(1), EXP), I(SEQ, SUB, kOtherTypeAttributes), END};

// Secret keys: CommonObjectAttributes, CommonKeyAttributes, [0] { keyLen OPTIONAL } OPTIONAL,
// [1] { value }.
const DerTemplateItem kCommonSecretKey[] = {I(DER_INTEGER, CNV | OPT), END};
// The value alone, without keyInfo; the kOtherCertBody template uses it as well.
const DerTemplateItem kSecretValue[] = {I(0, SUB, kObjectValue), END};
// keyLen is nested two levels deep in the encoding but is a plain slot of SecretKey: the slots of
// a SUB list are laid out in line with those around it.
const DerTemplateItem kSecretBody[] = {I(SEQ, SUB, kCommonObject), I(SEQ, SUB, kCommonKey),
                                       I(CtxC(0), EXP | OPT), I(SEQ, SUB | OPT, kCommonSecretKey),
                                       I(CtxC(1), EXP), I(SEQ, SUB, kSecretValue), END};
const DerTemplateItem kOtherSecretBody[] = {I(DER_OID), I(SEQ, SUB, kSecretBody), END};

// Certificates.
const DerTemplateItem kCommonCertificate[] = {I(DER_OCTET_STRING), I(DER_BOOLEAN, OPT),
                                              I(SEQ, SUB | OPT, kKeyIdentifier + 1), I(CtxC(0), OPT), END};
// Subject and issuer are both a plain SEQUENCE, so only the explicit [0] and [1] tell which one is
// present when the other is missing.
const DerTemplateItem kX509Attributes[] = {I(0, SUB, kObjectValue), I(CtxC(0), EXP | OPT), I(SEQ, OPT),
                                           I(CtxC(1), EXP | OPT), I(SEQ, OPT), I(DER_INTEGER, OPT), END};
// Unlike in the X.509 list, the issuer is an untagged SEQUENCE and [0] means the trailing
// attrTypes.
const DerTemplateItem kAttributeCertAttributes[] = {I(0, SUB, kObjectValue), I(SEQ, OPT), I(DER_INTEGER, OPT),
                                                    I(CtxC(0), OPT), END};
// Certificates have no [0] part between the common and the type attributes, yet the latter keep
// the tag [1] they have in the key bodies.
const DerTemplateItem kX509Body[] = {I(SEQ, SUB, kCommonObject), I(SEQ, SUB, kCommonCertificate),
                                     I(CtxC(1), EXP), I(SEQ, SUB, kX509Attributes), END};
const DerTemplateItem kAttributeCertBody[] = {I(SEQ, SUB, kCommonObject), I(SEQ, SUB, kCommonCertificate),
                                              I(CtxC(1), EXP), I(SEQ, SUB, kAttributeCertAttributes), END};
const DerTemplateItem kOtherCertBody[] = {I(SEQ, SUB, kCommonObject), I(SEQ, SUB, kCommonCertificate),
                                          I(CtxC(1), EXP), I(SEQ, SUB, kSecretValue), END};

// Data objects.
const DerTemplateItem kCommonData[] = {I(DER_UTF8_STRING, OPT), I(DER_OID, OPT), END};
// Inside [1] the ObjectValue stands directly, without a SEQUENCE round it; kOidBody needs one
// because it holds an OID and a value together.
const DerTemplateItem kOpaqueBody[] = {I(SEQ, SUB, kCommonObject), I(SEQ, SUB, kCommonData), I(CtxC(1), EXP),
                                       I(0, SUB, kObjectValue), END};
const DerTemplateItem kOidValue[] = {I(DER_OID), I(0, SUB, kObjectValue), END};
const DerTemplateItem kOidBody[] = {I(SEQ, SUB, kCommonObject), I(SEQ, SUB, kCommonData), I(CtxC(1), EXP),
                                    I(SEQ, SUB, kOidValue), END};

// PIN objects.
const DerTemplateItem kCommonAuth[] = {I(DER_OCTET_STRING), END};
// The stored length comes before the optional maximum length, while GetPinInfo lists the maximum
// first; mixing up the two orders swaps the values without any type error.
const DerTemplateItem kPinAttributes[] = {I(DER_BIT_STRING, BITS),
                                          I(DER_ENUMERATED),
                                          I(DER_INTEGER, CNV),
                                          I(DER_INTEGER, CNV),
                                          I(DER_INTEGER, CNV | OPT),
                                          I(Ctx(0), IMP | DER_INTEGER | CNV | OPT),
                                          I(DER_OCTET_STRING, OPT),
                                          I(DER_GENERALIZED_TIME, OPT),
                                          I(SEQ, SUB | OPT, kPath),
                                          END};
const DerTemplateItem kPinBody[] = {I(SEQ, SUB, kCommonObject), I(SEQ, SUB, kCommonAuth), I(CtxC(1), EXP),
                                    I(SEQ, SUB, kPinAttributes), END};

// ODF.
const DerTemplateItem kPathOrObjects[] = {I(SEQ, CHO | SUB, kPath), I(CtxC(0), CHO), END};

// TokenInfo parts.
const DerTemplateItem kSeInfo[] = {I(SEQ, HDR), I(DER_INTEGER, CNV), I(DER_OID), END};
// The tag number is the index into RecordInfo::lengths. The list starts with the ODF itself, so it
// is not the ODF's numbering of object kinds: private keys are [1] here but kind 0 there.
const DerTemplateItem kRecordInfo[] = {
    I(Ctx(0), IMP | DER_INTEGER | CNV | OPT), I(Ctx(1), IMP | DER_INTEGER | CNV | OPT),
    I(Ctx(2), IMP | DER_INTEGER | CNV | OPT), I(Ctx(3), IMP | DER_INTEGER | CNV | OPT),
    I(Ctx(4), IMP | DER_INTEGER | CNV | OPT), I(Ctx(5), IMP | DER_INTEGER | CNV | OPT),
    I(Ctx(6), IMP | DER_INTEGER | CNV | OPT), END};
const DerTemplateItem kAlgorithmInfo[] = {I(SEQ, HDR), I(DER_INTEGER, CNV), I(DER_INTEGER, CNV), I(0, RAW),
                                          I(DER_BIT_STRING, BITS), END};
// 0x10 is the tag number of SEQUENCE, which [0] and [1] replace. The untagged path is the ODF's,
// [0] the TokenInfo's and [1] that of the unused space.
const DerTemplateItem kDdo[] = {I(DER_OID), I(SEQ, SUB | OPT, kPath), I(CtxC(0), IMP | 0x10 | SUB | OPT, kPath),
                                I(CtxC(1), IMP | 0x10 | SUB | OPT, kPath), END};

} // namespace

// The four tagged kinds share one body and so one union member, `other`; only `choice` tells them
// apart. The closing I(0, CHO) takes an element of another tag, which is stored whole with
// selector -1.
const DerTemplateItem kPrivateKeyEntry[] = {
    I(SEQ, CHO | SUB, kPrivateRsaBody),        I(CtxC(0), CHO | SUB, kPrivateOtherBody),
    I(CtxC(1), CHO | SUB, kPrivateOtherBody), I(CtxC(2), CHO | SUB, kPrivateOtherBody),
    I(CtxC(3), CHO | SUB, kPrivateOtherBody), I(0, CHO), END};
const DerTemplateItem kPublicKeyEntry[] = {
    I(SEQ, CHO | SUB, kPublicRsaBody),        I(CtxC(0), CHO | SUB, kPublicOtherBody),
    I(CtxC(1), CHO | SUB, kPublicOtherBody), I(CtxC(2), CHO | SUB, kPublicOtherBody),
    I(CtxC(3), CHO | SUB, kPublicOtherBody), I(0, CHO), END};
// Alternative 14 has a key type OID in front of the common layout, so `choice` must be checked
// before `key` is read: for 14 the attributes are in `otherKey.attributes`.
const DerTemplateItem kSecretKeyEntry[] = {
    I(SEQ, CHO | SUB, kSecretBody),       I(CtxC(0), CHO | SUB, kSecretBody),  I(CtxC(1), CHO | SUB, kSecretBody),
    I(CtxC(2), CHO | SUB, kSecretBody),   I(CtxC(3), CHO | SUB, kSecretBody),  I(CtxC(4), CHO | SUB, kSecretBody),
    I(CtxC(5), CHO | SUB, kSecretBody),   I(CtxC(6), CHO | SUB, kSecretBody),  I(CtxC(7), CHO | SUB, kSecretBody),
    I(CtxC(8), CHO | SUB, kSecretBody),   I(CtxC(9), CHO | SUB, kSecretBody),  I(CtxC(10), CHO | SUB, kSecretBody),
    I(CtxC(11), CHO | SUB, kSecretBody),  I(CtxC(12), CHO | SUB, kSecretBody), I(CtxC(13), CHO | SUB, kSecretBody),
    I(CtxC(14), CHO | SUB, kOtherSecretBody), I(0, CHO), END};
const DerTemplateItem kCertificateEntry[] = {
    I(SEQ, CHO | SUB, kX509Body),           I(CtxC(0), CHO | SUB, kAttributeCertBody),
    I(CtxC(1), CHO | SUB, kOtherCertBody), I(CtxC(2), CHO | SUB, kOtherCertBody),
    I(CtxC(3), CHO | SUB, kOtherCertBody), I(CtxC(4), CHO | SUB, kOtherCertBody), I(0, CHO), END};
// The untagged and the [0] alternative share the OpaqueData layout; [1] has an OID before its
// value and is read through `oid`.
const DerTemplateItem kDataEntry[] = {I(SEQ, CHO | SUB, kOpaqueBody), I(CtxC(0), CHO | SUB, kOpaqueBody),
                                      I(CtxC(1), CHO | SUB, kOidBody), I(0, CHO), END};
const DerTemplateItem kAuthEntry[] = {I(SEQ, CHO | SUB, kPinBody), I(0, CHO), END};
// Two selectors are nested here: the outer one is the object kind, the inner one tells a path (16)
// from entries held in place (0). An inner 0 is therefore not the kind 0.
const DerTemplateItem kOdfEntry[] = {
    I(CtxC(0), CHO | SUB, kPathOrObjects), I(CtxC(1), CHO | SUB, kPathOrObjects),
    I(CtxC(2), CHO | SUB, kPathOrObjects), I(CtxC(3), CHO | SUB, kPathOrObjects),
    I(CtxC(4), CHO | SUB, kPathOrObjects), I(CtxC(5), CHO | SUB, kPathOrObjects),
    I(CtxC(6), CHO | SUB, kPathOrObjects), I(CtxC(7), CHO | SUB, kPathOrObjects),
    I(CtxC(8), CHO | SUB, kPathOrObjects), I(0, CHO), END};
// Manufacturer and label are both optional UTF-8 strings; the implicit [0] on the label keeps a
// lone label from being taken for the manufacturer.
const DerTemplateItem kTokenInfo[] = {I(SEQ, HDR),
                                      I(DER_INTEGER, CNV),
                                      I(DER_OCTET_STRING),
                                      I(DER_UTF8_STRING, OPT),
                                      I(Ctx(0), IMP | DER_UTF8_STRING | OPT),
                                      I(DER_BIT_STRING, BITS),
                                      I(SEQ, ARR | OPT, kSeInfo),
                                      I(CtxC(1), IMP | 0x10 | SUB | OPT, kRecordInfo),
                                      I(CtxC(2), IMP | 0x10 | ARR | OPT, kAlgorithmInfo),
                                      END};
// In application class octets the record is 61, with 4F for the AID, 50 for the label, 51 for the
// path and 73 for the discretionary objects.
const DerTemplateItem kApplicationTemplate[] = {I(AppC(1), HDR),
                                                I(App(15), IMP | DER_OCTET_STRING),
                                                I(App(16), IMP | DER_UTF8_STRING | OPT),
                                                I(App(17), IMP | DER_OCTET_STRING),
                                                I(AppC(19), IMP | 0x10 | SUB | OPT, kDdo),
                                                END};
// The path has a SEQUENCE of its own, which keeps its octet string apart from the optional authId
// after it.
const DerTemplateItem kUnusedSpace[] = {I(SEQ, HDR), I(SEQ, SUB, kPath), I(DER_OCTET_STRING, OPT),
                                        I(SEQ, ARR | OPT, kAccessControlRule), END};

// For example 05 12 34 5F gives "12345" and 5 digits: the first octet is the count, and the last
// nibble lies beyond it and is not read.
bool DecodeBcdSerial(const std::uint8_t* bytes, std::size_t length, char* out, std::size_t outSize,
                     std::size_t* digits)
{
    *digits = 0;
    // On this failure `out` is left unwritten, without even a terminator. The check also keeps
    // length - 1 and outSize - 1 below from wrapping.
    if (bytes == nullptr || length == 0 || outSize == 0)
        return false;
    // The count is BCD too: 0x16 means 16 digits, not 22. Nibbles above 9 are not refused, so FF
    // gives 165, which the next step limits to the octets present.
    std::size_t count = (bytes[0] >> 4) * 10u + (bytes[0] & 0x0F);
    if (count > 2 * (length - 1))
        count = 2 * (length - 1);
    // One place is kept for the terminator. A serial too long for the buffer is cut and still
    // returns true: 20 digits into 17 bytes give the first 16.
    if (count + 1 > outSize)
        count = outSize - 1;
    // Digit k is in octet 1 + k / 2, the high nibble first.
    for (std::size_t k = 0; k < count; ++k) {
        std::uint8_t octet = bytes[1 + k / 2];
        std::uint8_t nibble = (k % 2 == 0) ? octet >> 4 : octet & 0x0F;
        out[k] = static_cast<char>('0' + nibble);
    }
    out[count] = 0;
    *digits = count;
    return true;
}

// The inverse of DecodeBcdSerial: "12345" becomes 05 12 34 5F with 4 octets written. All checks
// come before the first write, so on an error `out` is untouched and `written` is 0.
int EncodeBcdSerial(const char* digits, std::size_t count, std::uint8_t* out, std::size_t outSize,
                    std::size_t* written)
{
    *written = 0;
    if (count > 58)
        return 0x31;  // CKR_DEVICE_MEMORY
    for (std::size_t k = 0; k < count; ++k)
        if (digits[k] < '0' || digits[k] > '9')
            return 0x13;  // CKR_ATTRIBUTE_VALUE_INVALID
    // One count octet plus one octet for each pair of digits, rounded up: 5 digits need 4 octets,
    // 58 need 30, and none need just the count octet 00.
    std::size_t n = 1 + (count + 1) / 2;
    if (n > outSize)
        return 0x150;  // CKR_BUFFER_TOO_SMALL
    // The limit of 58 keeps the tens within one nibble; 58 is written as 0x58.
    out[0] = static_cast<std::uint8_t>(((count / 10) << 4) | (count % 10));
    for (std::size_t k = 0; k < (count + 1) / 2; ++k) {
        std::uint8_t hi = static_cast<std::uint8_t>(digits[2 * k] - '0');
        // An odd count leaves the last low nibble free; it is filled with F, which the decoder
        // passes over because it stops at the count.
        std::uint8_t lo = 2 * k + 1 < count ? static_cast<std::uint8_t>(digits[2 * k + 1] - '0') : 0x0F;
        out[1 + k] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    *written = n;
    return 0;
}

namespace {
// Absence shows in the pointer alone. A small INTEGER keeps its value in `len`, so a present 0 and
// a missing field can have the same `len`.
bool Present(const DerSlot& s) { return s.ptr != nullptr; }
// A small INTEGER's value when it lies in 0 to 0x7FFF (offsets and lengths of files).
bool SmallValue(const DerSlot& s, std::uint32_t* v)
{
    // `len` is the number itself here, not a byte count; the signed cast makes a negative INTEGER
    // visible so that it is refused.
    std::int32_t value = static_cast<std::int32_t>(s.len);
    if (value < 0 || value > 0x7FFF)
        return false;
    *v = static_cast<std::uint32_t>(value);
    return true;
}
} // namespace

// With index 0x20 and length 0x100 the result is (0x20, 0x100), with index 0x20 alone (0x8020, 0),
// with length 0x100 alone (0, 0x100). The outputs are set only on success.
bool OdfPathLocation(const Path& path, std::uint32_t* offset, std::uint32_t* length)
{
    std::uint32_t index = 0, len = 0;
    if (Present(path.index) && !SmallValue(path.index, &index))
        return false;
    if (Present(path.length) && !SmallValue(path.length, &len))
        return false;
    // SmallValue limits the index to 0x7FFF, so the sum stays within 0x8000 to 0xFFFF and cannot
    // be confused with a plain offset.
    if (Present(path.index) && !Present(path.length)) {
        *offset = index + 0x8000;
        *length = 0;
    } else {
        *offset = index;
        *length = len;
    }
    return true;
}

// Checks the same ranges as OdfPathLocation but sets no 0x8000 mark: index 0x20 alone gives (0x20,
// 0). The caller therefore cannot tell a missing length from a length of 0.
bool ValuePathLocation(const Path& path, std::uint32_t* offset, std::uint32_t* length)
{
    std::uint32_t index = 0, len = 0;
    if (Present(path.index) && !SmallValue(path.index, &index))
        return false;
    if (Present(path.length) && !SmallValue(path.length, &len))
        return false;
    *offset = index;
    *length = len;
    return true;
}

} // namespace p15
