// CPkcsObject: one PKCS#11 object, an attribute list with its own lock, a deleted
// mark and a use count (changed only under the handle table's lock).  Creation
// starts from the default template of the object's class and key or certificate
// type, lays the caller's template over it and derives the dependent attributes.
#pragma once

#include <cstdint>
#include <memory>

#include "common/AttributeList.h"
#include "common/Mutex.h"
#include "pkcs11.h"

// Bits of the access flags (vendor attribute 0x80000003).
constexpr CK_ULONG OBJECT_ACCESS_MASK = 0xFF;         // compared with a caller's mask
constexpr CK_ULONG OBJECT_ACCESS_CARD = 0x4000;       // the card server may return it
constexpr CK_ULONG OBJECT_ACCESS_LOGIN = 0x8000;      // needs a logged-in user

class CObjectTable;

// Key material a crypto engine prepared from an object's attributes (the RSA
// engine's parsed numbers with their Montgomery constants), kept with the
// object so that the next operation with the same key starts from it.
class CPreparedKey {
public:
    virtual ~CPreparedKey() = default;
};

class CPkcsObject {
public:
    CPkcsObject();
    ~CPkcsObject();
    CPkcsObject(const CPkcsObject&) = delete;
    CPkcsObject& operator=(const CPkcsObject&) = delete;

    // Builds the object from a template (class, type, values); CK_RV as C_CreateObject.
    CK_RV Create(CAttributeList& templ);
    // C_SetAttributeValue: modifiable, sensitivity and extractability rules, then all or nothing.
    CK_RV SetAttributeValues(CAttributeList& change);
    // The derived attributes: CKA_VALUE_LEN, CKA_MODULUS_BITS, a certificate's
    // CKA_SUBJECT and CKA_ISSUER.  Always 0.
    CK_RV Complete();

    // Locked forwards to the attribute list (created on first use by the setters).
    CK_RV SetAttribute(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length);
    CK_RV SetULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    CK_RV SetBool(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    CK_RV SetFlags(CK_ATTRIBUTE_TYPE type, CK_ULONG flags);
    CK_RV GetValue(CK_ATTRIBUTE_TYPE type, void* buffer, CK_ULONG* length);
    CK_RV GetULong(CK_ATTRIBUTE_TYPE type, CK_ULONG* value);
    CK_RV GetBool(CK_ATTRIBUTE_TYPE type, CK_BBOOL* value);
    CK_RV GetBuffer(CK_ATTRIBUTE_TYPE type, CByteBuffer* buffer);
    CK_RV CopyTo(CAttributeList& target, bool internal);
    CK_RV GetValues(CK_ATTRIBUTE* attributes, CK_ULONG count, bool internal);
    const void* FindValue(CK_ATTRIBUTE_TYPE type);
    CK_ULONG GetValueLength(CK_ATTRIBUTE_TYPE type);
    bool Contains(CK_ATTRIBUTE_TYPE type);
    bool HasValue(CK_ATTRIBUTE_TYPE type, const void* bytes, CK_ULONG length);
    bool IsBool(CK_ATTRIBUTE_TYPE type, CK_BBOOL value);
    bool IsULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    bool Matches(CAttributeList& templ);

    bool IsReadOnly(CK_ATTRIBUTE_TYPE type);
    // Library and card server: the caller's mask meets the access bits (or 0x80),
    // and a login-only object needs loggedIn.
    bool CheckAccess(std::uint8_t mask, std::uint8_t loggedIn);
    // Card server, for changes: the security officer's mask (0x80), or a shared
    // access bit on an object the card server may return.
    bool CheckCardAccess(std::uint8_t mask, std::uint8_t unused);

    // The attribute list itself (created when missing), for loaders that fill it
    // directly; null only when out of memory.
    CAttributeList* Attributes();

    bool IsDeleted() const { return m_deleted != 0; }

    // The engine's prepared key for this object, or null. It lives as long as
    // the object and its attributes: every change (and every direct access to
    // the attribute list) drops it. Shared, so an operation under way keeps
    // its copy.
    std::shared_ptr<CPreparedKey> PreparedKey();
    void SetPreparedKey(std::shared_ptr<CPreparedKey> prepared);

private:
    friend class CObjectTable;
    CK_ULONG m_AccessFlags();

    std::unique_ptr<CAttributeList> m_attributes;
    std::shared_ptr<CPreparedKey> m_prepared;
    MutexHandle m_lock = nullptr;
    std::uint8_t m_deleted = 0;
    std::uint32_t m_useCount = 0;
};

// The default template of a class and key or certificate type in its types-only
// AttributeBlock form; false for a combination without one.
bool PkcsDefaultTemplate(CK_OBJECT_CLASS objectClass, CK_ULONG type, const AttributeEntry** entries,
                         std::size_t* count);
