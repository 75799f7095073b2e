// Certificate and compact-record rebuilding on the DER template codec.
#include "server/cards/CardRebuild.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/SecureMemory.h"

namespace {

// Shortens the tables below: flags and sub-template may be left out, and the last member is 0 for
// every item.
constexpr DerTemplateItem I(std::uint32_t tag, std::uint32_t flags = 0, DerTemplateRef sub = {})
{
    return DerTemplateItem{tag, flags, sub, 0};
}
// Closes each template; the tables carry no item count of their own.
constexpr DerTemplateItem kEnd{0, DER_END, {}, 0};
constexpr std::uint32_t Ctx(std::uint32_t n) { return DER_CLASS_CONTEXT | n; }
constexpr std::uint32_t CtxC(std::uint32_t n) { return DER_CLASS_CONTEXT | DER_CONSTRUCTED | n; }
// The context tag stands in place of the OCTET STRING tag, and a missing element is no decoding
// error.
constexpr std::uint32_t kOctets = DER_IMPLICIT | DER_OCTET_STRING | DER_OPTIONAL;

// Extension: the extension id is kept as its whole element (tag, length and
// contents), so that two ids compare byte for byte whether or not the OID
// table knows them; the rest is as in the directory's Extension.
const DerTemplateItem kExtension[] = {I(DER_SEQUENCE, DER_HEADER), I(DER_OID, DER_RAW),
                                      I(DER_BOOLEAN, DER_OPTIONAL), I(DER_OCTET_STRING), kEnd};

// The update record.
struct UpdateSignature {
    DerAlgorithmId algorithm;
    DerSlot value;
};
// The templates name no members, so the order here has to follow the items of kUpdateContents. A
// member moved or added on one side alone would put values into the wrong slots.
struct UpdateRecord {
    DerSlot serialNumber;
    DerSlot subjectPublicKeyInfo;   // contents of the SEQUENCE
    DerSlot extensions;             // contents of the SEQUENCE inside [3]
    UpdateSignature signature;
};
const DerTemplateItem kUpdateSignature[] = {I(DER_SEQUENCE, DER_SUB, DER_T_ALGORITHM_ID), I(DER_BIT_STRING), kEnd};
// The [3] wrapper and the SEQUENCE after it share the one slot `extensions`; the wrapper takes
// none itself. Both are optional, so an update without extensions decodes too.
const DerTemplateItem kUpdateContents[] = {I(DER_INTEGER),
                                           I(DER_SEQUENCE),
                                           I(CtxC(3), DER_EXPLICIT | DER_OPTIONAL),
                                           I(DER_SEQUENCE, DER_OPTIONAL),
                                           I(DER_SEQUENCE, DER_SUB, kUpdateSignature),
                                           kEnd};
const DerTemplateItem kUpdate[] = {I(DER_SEQUENCE, DER_HEADER), I(DER_SEQUENCE, DER_SUB, kUpdateContents), kEnd};

// The compact record: [0] IMPLICIT SEQUENCE of optional primitive elements.
struct CompactRecord {
    DerSlot element[9];   // [0] .. [6], [16], [17]
};
constexpr std::size_t k17 = 8;   // [16] sits at 7 and takes no part
// The outer [0] is a header without a slot, so the second item fills element[0]. Tags 0 to 6 equal
// their index; 16 and 17 follow at 7 and 8.
const DerTemplateItem kCompact[] = {I(CtxC(0), DER_HEADER), I(Ctx(0), kOctets),  I(Ctx(1), kOctets),
                                    I(Ctx(2), kOctets),     I(Ctx(3), kOctets),  I(Ctx(4), kOctets),
                                    I(Ctx(5), kOctets),     I(Ctx(6), kOctets),  I(Ctx(16), kOctets),
                                    I(Ctx(17), kOctets),    kEnd};

// An element that is there but empty counts as missing, so it is filled from the other record or
// left out.
bool Present(const DerSlot& s) { return s.ptr != nullptr && s.len != 0; }

} // namespace

namespace card_rebuild {

int DecodeExtensionList(DerExtension* records, std::uint32_t* capacity, const std::uint8_t* data,
                        std::uint32_t length)
{
    if (capacity == nullptr)
        return DER_ERR_STRUCT;
    // The capacity is saved before the count is cleared. The count then grows with each decoded
    // record, so after an error it tells how many records are valid.
    const std::uint32_t room = *capacity;
    *capacity = 0;
    if (room < 1 || records == nullptr)
        return 0;
    std::uint32_t count = 0, pos = 0;
    DerArea area;
    while (pos < length) {
        // Tested only while bytes remain: 32 extensions fill a room of 32 and succeed, while a
        // 33rd gives the space error.
        if (count == room)
            return DER_ERR_SPACE;
        int rc = derDecodeFirst(records[count], area, kExtension, data + pos, length - pos);
        // A result of 0 would leave pos where it is and repeat the loop forever, so it is turned
        // into an error.
        if (rc <= 0)
            return rc < 0 ? rc : DER_ERR_LENGTH;
        pos += static_cast<std::uint32_t>(rc);
        ++count;
        *capacity = count;
    }
    return static_cast<int>(count);
}

int EncodeExtensionList(std::uint8_t* out, std::uint32_t* length, const DerExtension* records, std::uint32_t count)
{
    if (length == nullptr)
        return DER_ERR_STRUCT;
    // Stays 0 on every error path; the real length is stored only once all records are written.
    const std::uint32_t room = *length;
    *length = 0;
    // An empty list is a valid result of 0 bytes, which UpdateCertificate takes to mean that there
    // is nothing to put in place.
    if (count < 1)
        return 0;
    std::uint32_t pos = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        // A null `out` is handed on as null at each step, never as null plus an offset.
        int rc = derEncodeStruct(out ? out + pos : nullptr, room - pos, &records[i], sizeof(records[i]), kExtension);
        if (rc < 0)
            return rc;
        pos += static_cast<std::uint32_t>(rc);
        // Keeps `room - pos` from wrapping in the next round: with room 128 and pos 130 it would
        // become 4294967294.
        if (pos > room)
            return DER_ERR_SPACE;
    }
    *length = pos;
    return static_cast<int>(pos);
}

int SameExtensionId(const DerExtension& a, const DerExtension& b)
{
    // OID contents may hold zero bytes (an arc of 128 encodes as 81 00): every
    // byte counts.
    if (a.extnId.len != b.extnId.len)
        return 1;
    // Two empty ids are equal whatever their pointers; testing this first keeps null pointers away
    // from memcmp.
    if (a.extnId.len == 0)
        return 0;
    if (a.extnId.ptr == nullptr || b.extnId.ptr == nullptr)
        return 1;
    return std::memcmp(a.extnId.ptr, b.extnId.ptr, a.extnId.len) == 0 ? 0 : 1;
}

} // namespace card_rebuild

CK_RV UpdateCertificate(const std::uint8_t* certificate, std::uint32_t certificateLength, const std::uint8_t* update,
                        std::uint32_t updateLength, std::uint8_t* out, std::uint32_t* outLength)
{
    using namespace card_rebuild;
    if (outLength == nullptr)
        return CKR_DEVICE_ERROR;
    const std::uint32_t room = *outLength;
    *outLength = 0;
    if (certificate == nullptr || update == nullptr || out == nullptr)
        return CKR_DEVICE_ERROR;

    DerArea signedArea, tbsArea, updateArea;
    DerSignedObject signedObject{};
    DerTbsCertificate tbs{};
    UpdateRecord record{};
    // The order matters: the second decoding reads the signed part that the first one found.
    if (derDecode(signedObject, signedArea, DER_T_SIGNED, certificate, certificateLength) < 0 ||
        derDecode(tbs, tbsArea, DER_T_TBS, signedObject.signedPart.ptr, signedObject.signedPart.len) < 0 ||
        derDecode(record, updateArea, kUpdate, update, updateLength) < 0)
        return CKR_DEVICE_ERROR;

    DerExtension own[kMaxExtensions] = {};
    DerExtension replacing[kMaxExtensions] = {};
    // Capacities on the way in, counts on the way out.
    std::uint32_t ownCount = kMaxExtensions, replacingCount = kMaxExtensions;
    if (Present(tbs.extensions) &&
        DecodeExtensionList(own, &ownCount, tbs.extensions.ptr, tbs.extensions.len) < 0)
        return CKR_DEVICE_ERROR;
    // Without a decoding call the count would still be the capacity 32, and the loops below would
    // work on empty records.
    if (!Present(tbs.extensions))
        ownCount = 0;
    if (Present(record.extensions) &&
        DecodeExtensionList(replacing, &replacingCount, record.extensions.ptr, record.extensions.len) < 0)
        return CKR_DEVICE_ERROR;
    if (!Present(record.extensions))
        replacingCount = 0;

    // Each extension of the certificate is replaced by the first of the update
    // with its id; the update's others are not added.
    for (std::uint32_t i = 0; i < ownCount; ++i) {
        // The certificate's order is kept. With extensions A, B in the certificate and B, C in the
        // update, the result is A and the update's B. One update entry may replace several with
        // the same id.
        for (std::uint32_t k = 0; k < replacingCount; ++k) {
            if (SameExtensionId(own[i], replacing[k]) == 0) {
                own[i] = replacing[k];
                break;
            }
        }
    }

    // When no id repeats, each source extension is used at most once, so the sum of both lists is
    // enough. Repeated ids can outgrow it, which ends in the encoder's space error. The extra 16
    // keep the buffer non-empty when both lists are missing.
    std::vector<std::uint8_t> extensions(std::size_t(tbs.extensions.len) + record.extensions.len + 16);
    std::uint32_t extensionsLength = static_cast<std::uint32_t>(extensions.size());
    if (EncodeExtensionList(extensions.data(), &extensionsLength, own, ownCount) < 0)
        return CKR_DEVICE_ERROR;

    // Starts as a copy, so every field not replaced below still refers to the certificate's own
    // bytes. `extensions` must outlive the encoding, because the new slot only points into it.
    DerTbsCertificate rebuilt = tbs;
    if (extensionsLength > 0)
        rebuilt.extensions = DerSlot{extensions.data(), extensionsLength};
    rebuilt.serialNumber = record.serialNumber;
    rebuilt.subjectPublicKeyInfo = record.subjectPublicKeyInfo;

    std::vector<std::uint8_t> tbsBytes(kTbsRoom);
    int rc = derEncodeStruct(tbsBytes.data(), tbsBytes.size(), &rebuilt, sizeof(rebuilt), DER_T_TBS);
    if (rc <= 0)
        return CKR_DEVICE_ERROR;

    DerSignedObject result{};
    result.signedPart = DerSlot{tbsBytes.data(), static_cast<std::uint32_t>(rc)};
    // Nothing is signed or checked here: algorithm and signature come from the update as they
    // stand, so they match only if the rebuilt part equals the bytes that were signed.
    result.algorithm = record.signature.algorithm;
    result.signature = record.signature.value;
    rc = derEncodeStruct(out, room, &result, sizeof(result), DER_T_SIGNED);
    if (rc <= 0 || static_cast<std::uint32_t>(rc) > room)
        return CKR_DEVICE_ERROR;
    *outLength = static_cast<std::uint32_t>(rc);
    return CKR_OK;
}

CK_RV ExpandCompactRecord(std::uint8_t* out, std::uint32_t* outLength, const std::uint8_t* supplying,
                          std::uint32_t supplyingLength, const std::uint8_t* main, std::uint32_t mainLength)
{
    // A null `out` is not refused here, because it serves below to ask for the size.
    if (outLength == nullptr || supplying == nullptr || main == nullptr)
        return CKR_DEVICE_ERROR;
    DerArea supplyArea, mainArea;
    CompactRecord a{}, b{};
    // Only the element at the front is decoded; bytes behind it are left alone, as in the
    // extension list.
    if (derDecodeFirst(a, supplyArea, kCompact, supplying, supplyingLength) < 0 ||
        derDecodeFirst(b, mainArea, kCompact, main, mainLength) < 0)
        return CKR_DEVICE_ERROR;
    // Element [0] takes no part; the others come from the main record where it has them.
    for (std::size_t i = 1; i < 9; ++i) {
        if (!Present(b.element[i]))
            b.element[i] = a.element[i];
    }

    // Summed in 64 bits, so six 32-bit lengths cannot wrap past the limit check below.
    std::uint64_t parts = 0;
    for (std::size_t i = 1; i <= 6; ++i)
        parts += Present(b.element[i]) ? b.element[i].len : 0;
    const std::uint32_t last = Present(b.element[k17]) ? b.element[k17].len : 0;
    // The last element's length takes one byte, or 81 nn from 128 on; a
    // longer one does not fit the card format.
    if (last > 255)
        return CKR_DEVICE_ERROR;
    const std::uint32_t lastHeader = last < 128 ? 2 : 3;
    // Covers the parts and the complete last SEQUENCE. With parts of 600 and a last element of
    // 128, this is 600 + 128 + 3 = 731. The first inner header adds 4 for the outer length, 735,
    // and the outer header 4 more for the whole, 739.
    const std::uint64_t total = parts + last + lastHeader;
    // Both SEQUENCE lengths have two bytes.
    if (total + 4 > 0xFFFF)
        return CKR_DEVICE_ERROR;
    if (*outLength < total + 8 || out == nullptr) {
        *outLength = static_cast<std::uint32_t>(total + 8);
        return CKR_BUFFER_TOO_SMALL;
    }
    // From here on the outer length is at least 259, which needs the two-byte form written below.
    if (total < 255)
        return CKR_DEVICE_ERROR;

    std::uint8_t* p = out;
    // High byte first: 735 is written as 02 DF.
    auto put16 = [&p](std::uint64_t v) {
        *p++ = static_cast<std::uint8_t>(v >> 8);
        *p++ = static_cast<std::uint8_t>(v);
    };
    *p++ = 0x30;
    *p++ = 0x82;
    put16(total + 4);
    *p++ = 0x30;
    *p++ = 0x82;
    put16(parts);
    for (std::size_t i = 1; i <= 6; ++i) {
        if (Present(b.element[i])) {
            // Only the contents are copied, without context tag or length, so each must already
            // hold finished DER.
            std::memcpy(p, b.element[i].ptr, b.element[i].len);
            p += b.element[i].len;
        }
    }
    *p++ = 0x30;
    // A length of 127 is written as 7F, one of 200 as 81 C8; this has to agree with lastHeader
    // above.
    if (last >= 128)
        *p++ = 0x81;
    *p++ = static_cast<std::uint8_t>(last);
    // A missing element leaves an empty SEQUENCE, 30 00, and its null pointer never reaches
    // memcpy.
    if (last > 0) {
        std::memcpy(p, b.element[k17].ptr, last);
        p += last;
    }
    *outLength = static_cast<std::uint32_t>(p - out);
    return CKR_OK;
}
