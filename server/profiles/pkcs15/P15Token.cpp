// CProfilePKCS15: the writes to EF(TokenInfo) and the AODF, the serial number
// and the time of a PIN change.  Both change one field in the DER as read and
// keep every other byte, so fields this profile does not know (lastUpdate,
// profile indications, ...) survive.
#include <cstdio>
#include <ctime>

#include "platform/CalendarTime.h"
#include "server/profiles/pkcs15/P15Entries.h"
#include "server/profiles/pkcs15/ProfilePKCS15.h"

using p15::Bytes;

// Reads EF(TokenInfo), exchanges its second field for the new serial in BCD and writes the whole
// SEQUENCE back. m_serialNumber and the card id of the cache follow only after the card has taken
// the write, so a failed read, encoding or write leaves both as they were. A null digits passes
// the first check only with a count of 0.
CK_RV CProfilePKCS15::SetSerialNumberFormatted(const std::uint8_t* digits, std::uint32_t count,
                                               std::uint8_t reference, const std::uint8_t* block,
                                               std::uint32_t blockLength)
{
    if (count > 0 && digits == nullptr)
        return CKR_ARGUMENTS_BAD;
    Bytes data(kDirectorySize);
    std::uint32_t n = kDirectorySize;
    CK_RV rv = ReadFile(m_tokenInfoPath.Data(), m_tokenInfoPath.Length(), 0, data.data(), &n, 1, 0, nullptr, 0);
    if (rv != CKR_OK)
        return rv;
    data.resize(n < data.size() ? n : data.size());
    // The decoded form serves as a check and is not used further; the edit below works on the raw
    // bytes.
    p15::DecodedTokenInfo check;
    if (check.Decode(data.data(), data.size()) != p15::kOk)
        return CKR_DEVICE_ERROR;
    std::uint8_t packed[32];
    std::size_t written = 0;
    const int bcd = p15::EncodeBcdSerial(reinterpret_cast<const char*>(digits), count, packed, sizeof packed, &written);
    if (bcd != 0)
        return static_cast<CK_RV>(bcd);
    // TokenInfo ::= SEQUENCE { version, serialNumber OCTET STRING, ... }
    std::uint8_t tag = 0;
    std::vector<Bytes> fields;
    {
        p15::TlvReader r(data.data(), data.size());
        p15::Tlv1 t;
        if (!r.Next(&t))
            return CKR_DEVICE_ERROR;
        // Fields are found by position: 0 is the version, 1 the serial number, which must be an
        // OCTET STRING (0x04). The size test has to come before fields[1] is touched.
        if (!p15::Split(Bytes(t.element, t.element + t.elementLength), &tag, &fields) || tag != 0x30 ||
            fields.size() < 2 || fields[1][0] != 0x04)
            return CKR_DEVICE_ERROR;
    }
    fields[1] = p15::Tlv(0x04, Bytes(packed, packed + written));
    const Bytes out = p15::Join(tag, fields);
    // GetSerialNumber reads at most kDirectorySize bytes of this file, so a longer SEQUENCE could
    // not be read back whole.
    if (out.size() > kDirectorySize)
        return CKR_DEVICE_ERROR;
    rv = WriteFileFormatted(m_tokenInfoPath.Data(), m_tokenInfoPath.Length(), 0, out.data(),
                            static_cast<std::uint32_t>(out.size()), reference, block, blockLength);
    if (rv != CKR_OK)
        return rv;
    // Copied first because Assign overwrites the id, and CacheChangeCardId needs both the old and
    // the new one.
    CByteBuffer oldSerial(m_serialNumber);
    rv = m_serialNumber.Assign(digits, count);
    if (rv != CKR_OK)
        return rv;
    if (m_cache != nullptr && !(oldSerial == m_serialNumber))
        CacheChangeCardId(oldSerial, m_serialNumber);
    return CKR_OK;
}

// Opens the PIN's AODF element level by level, replaces the GeneralizedTime (0x18) and joins the
// levels again from the inside out, so that each outer DER length is computed from its new
// content.
CK_RV CProfilePKCS15::RecordPinChange(std::uint8_t index, std::uint32_t, std::uint32_t)
{
    std::uint8_t f = 0, e = 0;
    CK_RV rv = FindPinObject(index, &f, &e);
    if (rv != CKR_OK)
        return rv;
    Dir& dir = m_aodf[f]->dir;
    Bytes element;
    if (dir.GetElement(e, element) != p15::kOk)
        return CKR_DEVICE_ERROR;
    // pin SEQUENCE { common, class SEQUENCE { authId }, [1] { PinAttributes SEQUENCE { ... lastPinChange ... } } }
    std::uint8_t tag = 0, t1 = 0, t2 = 0;
    std::vector<Bytes> body, typeAttrs, pinAttrs;
    if (!p15::Split(element, &tag, &body))
        return CKR_DEVICE_ERROR;
    // body.size() stands for "not found"; it is tested before body[at] is read.
    std::size_t at = body.size();
    for (std::size_t i = 0; i < body.size(); ++i)
        if (body[i][0] == 0xA1)
            at = i;
    if (at == body.size() || !p15::Split(body[at], &t1, &typeAttrs) || typeAttrs.empty() ||
        !p15::Split(typeAttrs[0], &t2, &pinAttrs))
        return CKR_DEVICE_ERROR;
    std::size_t when = pinAttrs.size();
    for (std::size_t i = 0; i < pinAttrs.size(); ++i)
        if (pinAttrs[i][0] == 0x18)
            when = i;
    if (when == pinAttrs.size())
        return CKR_DEVICE_ERROR;  // a PIN without lastPinChange keeps none
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    if (!platform::UniversalCalendarTime(static_cast<std::int64_t>(now), utc))
        return CKR_DEVICE_ERROR;
    char text[32];
    // tm_year counts from 1900 and tm_mon from 0. The text has 4 + 5 * 2 + 1 = 15 characters,
    // which is why 15 bytes go into the field.
    std::snprintf(text, sizeof text, "%.4d%.2d%.2d%.2d%.2d%.2dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    pinAttrs[when] = p15::Tlv(0x18, Bytes(text, text + 15));
    typeAttrs[0] = p15::Join(t2, pinAttrs);
    body[at] = p15::Join(t1, typeAttrs);
    element = p15::Join(tag, body);
    // Must come before SetElement: RestoreEncoding brings this state back when the element or the
    // card write is refused.
    dir.SaveEncoding();
    rv = dir.SetElement(e, element.data(), element.size());
    if (rv == CKR_OK)
        rv = RewriteDirectory(8, f, 0, nullptr, 0);
    if (rv != CKR_OK)
        (void)dir.RestoreEncoding();
    return rv;
}
