// X.509 certificate and RSA public-key views over the template decoder.
#include "CryptoLib/x509.h"

#include <cstring>

#include "CryptoLib/objectid.h"

namespace {

// Tells slots that view bytes from empty slots and from those holding a decoded value. The
// functions here check it before reading ptr and len as a byte range.
bool IsView(const DerSlot& slot)
{
    return slot.ptr != nullptr && !derIsValue(slot);
}

// The length of the minimal DER header of `contents` bytes (one-byte tag).
std::size_t MinimalHeader(std::size_t contents)
{
    // One tag byte plus the length field: a single byte up to 127, otherwise a count byte and one
    // to four length bytes. So 127 gives 2, 128 gives 3 and 256 gives 4.
    return contents <= 0x7F ? 2 : contents <= 0xFF ? 3 : contents <= 0xFFFF ? 4 : contents <= 0xFFFFFF ? 5 : 6;
}

} // namespace

int x509DecodeCertificate(DerTbsCertificate* tbs, DerArea* area, const std::uint8_t* data, std::size_t length,
                          int mode)
{
    // Any mode other than kX509First is handled as the whole-input form.
    return mode == kX509First ? derDecodeFirst(*tbs, *area, DER_T_CERT_TBS, data, length)
                              : derDecode(*tbs, *area, DER_T_CERT_TBS, data, length);
}

int x509ElementInPlace(DerSlot* element, const DerSlot& contents, const std::uint8_t* base, std::size_t size)
{
    *element = DerSlot{nullptr, 0};
    if (!IsView(contents) || base == nullptr)
        return -1;
    const std::uint32_t n = contents.len;
    const std::size_t header = MinimalHeader(n);
    // The order of the tests below matters: the first ensures at - start cannot wrap, and the
    // second does the same for size - (at - start).
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(base);
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(contents.ptr);
    // Compared as numbers: the contents may lie in the decoder's area, outside the bytes.
    if (at < start + header || at - start > size || n > size - (at - start))
        return -1;
    // Stepping back is valid only now that the header is known to start at or after base.
    const std::uint8_t* front = contents.ptr - header;
    std::uint32_t tag = 0, len = 0;
    const std::uint8_t* c = nullptr;
    // Reads the supposed header back and requires it to agree in size, end and length. For 200
    // bytes of contents it must take exactly 3 bytes and announce 200.
    if (derReadHeader(front, header + n, &tag, &len, &c) != static_cast<int>(header) || c != contents.ptr ||
        len != n)
        return -1;
    *element = DerSlot{front, static_cast<std::uint32_t>(header + n)};
    return 0;
}

std::vector<std::uint8_t> x509Element(std::uint32_t tag, const DerSlot& contents)
{
    std::vector<std::uint8_t> out;
    if (!IsView(contents))
        return out;
    // With no buffer this call only measures the header; the same call below writes it once the
    // vector has its full size.
    const int header = derWriteHeader(nullptr, 0, tag, contents.len);
    if (header <= 0)
        return out;
    out.resize(static_cast<std::size_t>(header) + contents.len);
    derWriteHeader(out.data(), out.size(), tag, contents.len);
    if (contents.len != 0)
        std::memcpy(out.data() + header, contents.ptr, contents.len);
    return out;
}

int x509KeyUsage(std::uint8_t* usage, const std::uint8_t* extensions, std::size_t length)
{
    *usage = 0;
    // Looked up once for the whole walk. If the table has no entry, no extension can match and the
    // answer is absent.
    const ObjectIdEntry* keyUsage = oidById(OID_keyUsage);
    const std::uint8_t* p = extensions;
    // A null list is treated as empty, whatever length was passed.
    std::size_t left = extensions != nullptr ? length : 0;
    while (left > 0) {
        const long size = derElementSize(p, left);
        if (size <= 0)
            break;
        DerExtension extension;
        DerArea area;
        if (derDecode(extension, area, DER_T_EXTENSION, p, static_cast<std::size_t>(size)) < 0)
            return kX509ErrExtension;
        // A known OID's slot points at its table text and holds its id; an
        // unknown one is a view of its bytes, whose length may be any number.
        if (keyUsage != nullptr && extension.extnId.len == OID_keyUsage &&
            extension.extnId.ptr == reinterpret_cast<const std::uint8_t*>(keyUsage->text)) {
            const DerSlot& value = extension.extnValue;
            std::uint32_t tag = 0, bitsLength = 0;
            const std::uint8_t* bits = nullptr;
            // A value that is no view gets an error code here, so the test below rejects it
            // together with unreadable headers.
            const int header =
                IsView(value) ? derReadHeader(value.ptr, value.len, &tag, &bitsLength, &bits) : DER_ERR_LENGTH;
            // A negative header must be caught before the cast in the last comparison. At least
            // two content bytes are needed: the unused-bit count and one byte of bits.
            if (header < 0 || tag != DER_BIT_STRING || bitsLength == 0xFFFFFFFF || bitsLength < 2 ||
                bitsLength > value.len - static_cast<std::uint32_t>(header))
                return kX509ErrKeyUsage;
            const unsigned unused = bits[0];
            if (unused > 7)
                return kX509ErrKeyUsage;
            std::uint8_t first = bits[1];
            // The unused bits belong to the last byte, so they are cleared only if this is it.
            // With 5 unused, 0xA7 becomes 0xA0.
            if (bitsLength == 2)
                first = static_cast<std::uint8_t>((first >> unused) << unused);
            *usage = first;
            return kX509KeyUsageFound;
        }
        p += size;
        left -= static_cast<std::size_t>(size);
    }
    return kX509KeyUsageAbsent;
}

int x509RsaPublicKey(DerRsaPublicKey* key, X509KeyAreas* areas, const DerSlot& view, int forms)
{
    *key = DerRsaPublicKey{};
    if (!IsView(view))
        return DER_ERR_LENGTH;
    const std::uint8_t* data = view.ptr;
    const std::size_t length = view.len;
    DerSpki spki{};
    // Starts as a failure, so when no SubjectPublicKeyInfo form is allowed, control still reaches
    // the bare-key branch.
    int rc = DER_ERR_STRUCT;
    if (forms & kX509SpkiContents)
        rc = derDecode(spki, areas->spki, DER_T_SPKI_CONTENTS, data, length);
    if (rc < 0 && (forms & kX509Spki))
        rc = derDecode(spki, areas->spki, DER_T_SPKI, data, length);
    DerSlot bits = spki.publicKey;
    if (rc < 0) {
        if (!(forms & kX509BareKey))
            return rc;
        // The input itself is taken as the RSAPublicKey; whether it is one shows in the decoding
        // below.
        bits = view;
    }
    if (!IsView(bits))
        return DER_ERR_LENGTH;
    // Both routes meet here. A successful decode may return a positive length, which is reduced to
    // 0 for the caller.
    rc = derDecode(*key, areas->key, DER_T_RSA_PUBLIC_KEY, bits.ptr, bits.len);
    return rc < 0 ? rc : 0;
}

DerSlot x509Unsigned(DerSlot value)
{
    if (!IsView(value))
        return value;
    // Moves only this copy of the slot, never the bytes: 00 00 8F becomes a view of 8F. Stopping
    // at one byte keeps zero as 00, and an empty slot is not read.
    while (value.len > 1 && value.ptr[0] == 0) {
        ++value.ptr;
        --value.len;
    }
    return value;
}
