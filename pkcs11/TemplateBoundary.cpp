#include "pkcs11/TemplateBoundary.h"

#include <algorithm>
#include <cstring>

#include "common/AttributeList.h"

namespace {

constexpr bool kWideULong = sizeof(CK_ULONG) != sizeof(std::uint32_t);
constexpr std::uint32_t kUnavailableWord = 0xFFFFFFFFu;

bool IsUnavailable(CK_ULONG length)
{
    return length == CK_UNAVAILABLE_INFORMATION || static_cast<std::uint32_t>(length) == kUnavailableWord;
}

} // namespace

bool IsULongAttribute(CK_ATTRIBUTE_TYPE type)
{
    switch (type) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
    case CKA_KEY_TYPE:
    case CKA_MODULUS_BITS:
    case CKA_VALUE_BITS:
    case CKA_VALUE_LEN:
    case CKA_KEY_GEN_MECHANISM:
    case CKA_VENDOR_KEY_NUMBER:
    case CKA_VENDOR_ACCESS_FLAGS:
        return true;
    default:
        return false;
    }
}

bool IsVendorAttribute(CK_ATTRIBUTE_TYPE type)
{
    return type >= CKA_VENDOR_NON_REPUDIATION && type <= CKA_VENDOR_ACCESS_FLAGS;
}

CK_RV CInputTemplate::Convert(const CK_ATTRIBUTE* attributes, CK_ULONG count, bool refuseVendor)
{
    // Sized before the caller's entries are read: a count beyond what a
    // container holds throws here instead of reading past the template.
    m_words.assign(count, 0); // sized once: the pointers into it stay valid
    m_attributes.clear();
    m_attributes.reserve(count);
    if (count != 0)
        m_attributes.assign(attributes, attributes + count);
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& attribute = m_attributes[i];
        // A value that is announced but not there: the library would read an
        // empty value where the application meant one.
        if (attribute.pValue == nullptr && attribute.ulValueLen != 0)
            return CKR_ARGUMENTS_BAD;
        if (refuseVendor && IsVendorAttribute(attribute.type))
            return CKR_ATTRIBUTE_TYPE_INVALID;
        if constexpr (kWideULong) {
            if (IsULongAttribute(attribute.type) && attribute.pValue != nullptr &&
                attribute.ulValueLen == sizeof(CK_ULONG)) {
                CK_ULONG value;
                std::memcpy(&value, attribute.pValue, sizeof(value));
                // A search for keys of unknown origin names the library's word for it.
                if (attribute.type == CKA_KEY_GEN_MECHANISM && value == CK_UNAVAILABLE_INFORMATION)
                    value = kUnavailableWord;
                if (value > kUnavailableWord)
                    return CKR_ATTRIBUTE_VALUE_INVALID;
                m_words[i] = static_cast<std::uint32_t>(value);
                attribute.pValue = &m_words[i];
                attribute.ulValueLen = sizeof(std::uint32_t);
            }
        }
    }
    return CKR_OK;
}

void COutputTemplate::Prepare(CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    m_outer = attributes;
    m_inner.clear();
    m_index.clear();
    m_words.assign(count, 0);
    m_rooms.assign(count, 0);
    m_unknown = false;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE attribute = attributes[i];
        m_rooms[i] = attribute.ulValueLen;
        // The vendor attributes are the library's own: applications do not read them.
        if (!CAttributeList::IsKnownType(attribute.type) || IsVendorAttribute(attribute.type)) {
            attributes[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            m_unknown = true;
            continue;
        }
        if constexpr (kWideULong) {
            if (IsULongAttribute(attribute.type) && attribute.pValue != nullptr) {
                // Room for a CK_ULONG becomes room for the list's word; less
                // room stays too small.
                attribute.ulValueLen = attribute.ulValueLen >= sizeof(CK_ULONG)
                                           ? sizeof(std::uint32_t)
                                           : std::min<CK_ULONG>(attribute.ulValueLen, 3);
                attribute.pValue = &m_words[i];
            }
        }
        m_inner.push_back(attribute);
        m_index.push_back(i);
    }
}

void COutputTemplate::Finish()
{
    for (std::size_t k = 0; k < m_inner.size(); ++k) {
        CK_ATTRIBUTE& outer = m_outer[m_index[k]];
        const CK_ATTRIBUTE& inner = m_inner[k];
        // Unavailable, or longer than the caller's buffer: -1, as v2.11 wants.
        if (IsUnavailable(inner.ulValueLen) ||
            (outer.pValue != nullptr && !IsULongAttribute(inner.type) && inner.ulValueLen > m_rooms[m_index[k]])) {
            outer.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            continue;
        }
        if constexpr (kWideULong) {
            if (IsULongAttribute(inner.type) && inner.ulValueLen == sizeof(std::uint32_t)) {
                if (outer.pValue != nullptr && m_rooms[m_index[k]] < sizeof(CK_ULONG)) {
                    outer.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                    continue;
                }
                if (outer.pValue != nullptr) {
                    CK_ULONG value = m_words[m_index[k]];
                    // The mechanism of a key of unknown origin.
                    if (inner.type == CKA_KEY_GEN_MECHANISM && value == kUnavailableWord)
                        value = CK_UNAVAILABLE_INFORMATION;
                    std::memcpy(outer.pValue, &value, sizeof(value));
                }
                outer.ulValueLen = sizeof(CK_ULONG);
                continue;
            }
        }
        outer.ulValueLen = inner.ulValueLen;
    }
}
