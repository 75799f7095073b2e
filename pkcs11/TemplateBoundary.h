// Attribute templates at the C_ boundary.  Inside the library a CK_ULONG
// attribute value (CKA_CLASS, CKA_KEY_TYPE, ...) is a 32-bit word, as in the
// attribute blocks that travel to the card server; applications on Linux pass
// 8-byte CK_ULONGs.  These classes convert between the two, both ways.
#pragma once

#include "pkcs11.h"

#include <cstdint>
#include <vector>

// True for the attribute types whose values are CK_ULONGs.
bool IsULongAttribute(CK_ATTRIBUTE_TYPE type);
// True for the suite's vendor attribute types (0x80000000..0x80000003).
bool IsVendorAttribute(CK_ATTRIBUTE_TYPE type);

// An application's input template in the library's form.
class CInputTemplate {
public:
    // Copies the template.  With `refuseVendor`, a vendor attribute type is
    // refused with CKR_ATTRIBUTE_TYPE_INVALID: the access flags and card
    // references of objects are the library's to set.
    CK_RV Convert(const CK_ATTRIBUTE* attributes, CK_ULONG count, bool refuseVendor);
    CK_ATTRIBUTE_PTR Data() { return m_attributes.empty() ? nullptr : m_attributes.data(); }
    CK_ULONG Count() const { return static_cast<CK_ULONG>(m_attributes.size()); }

private:
    std::vector<CK_ATTRIBUTE> m_attributes;
    std::vector<std::uint32_t> m_words;
};

// The working template of C_GetAttributeValue: the types the library knows,
// CK_ULONG values read as 32-bit words; Finish writes the results back.
class COutputTemplate {
public:
    // Types the library does not know, and its vendor types, get the length
    // CK_UNAVAILABLE_INFORMATION at once and are left out of the working template.
    void Prepare(CK_ATTRIBUTE* attributes, CK_ULONG count);
    CK_ATTRIBUTE_PTR Data() { return m_inner.empty() ? nullptr : m_inner.data(); }
    CK_ULONG Count() const { return static_cast<CK_ULONG>(m_inner.size()); }
    bool HasUnknownTypes() const { return m_unknown; }
    void Finish();

private:
    CK_ATTRIBUTE* m_outer = nullptr;
    std::vector<CK_ATTRIBUTE> m_inner;
    std::vector<CK_ULONG> m_index; // position of each working entry in the caller's template
    std::vector<std::uint32_t> m_words;
    std::vector<CK_ULONG> m_rooms; // the caller's buffer lengths
    bool m_unknown = false;
};
