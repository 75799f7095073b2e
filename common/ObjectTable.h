// CObjectTable: hands out PKCS#11 object handles from a fixed range and maps them
// back to objects.  Removing an object that another thread uses only marks it; it
// is deleted at its last release, and is invisible to lookups at once.
#pragma once

#include <cstdint>
#include <memory>

#include "common/Mutex.h"
#include "common/PkcsObject.h"
#include "pkcs11.h"

// Handle ranges: the library's session objects, and the objects of a token.
constexpr CK_OBJECT_HANDLE OBJECT_HANDLES_LIBRARY_FIRST = 1;
constexpr CK_OBJECT_HANDLE OBJECT_HANDLES_LIBRARY_LAST = 0xFFFF;
constexpr CK_OBJECT_HANDLE OBJECT_HANDLES_TOKEN_FIRST = 0x10001;
constexpr CK_OBJECT_HANDLE OBJECT_HANDLES_TOKEN_LAST = 0x100FF;

class CObjectTable {
public:
    CObjectTable();
    ~CObjectTable();  // deletes every object still held, whatever its use count
    CObjectTable(const CObjectTable&) = delete;
    CObjectTable& operator=(const CObjectTable&) = delete;

    CK_RV Init(CK_OBJECT_HANDLE first, CK_OBJECT_HANDLE last);
    // Takes ownership of the object when it returns 0; 2 when no handle is free.
    CK_RV Add(CPkcsObject* object, CK_OBJECT_HANDLE* handle);
    CK_RV Remove(CK_OBJECT_HANDLE handle);
    CK_RV RemoveByValue(CK_ATTRIBUTE_TYPE type, const void* bytes, CK_ULONG length);
    CK_RV RemoveByBool(CK_ATTRIBUTE_TYPE type, CK_BBOOL value);
    CK_RV RemoveAll();
    // The usable object of a handle with its use count raised, or null.
    CPkcsObject* Acquire(CK_OBJECT_HANDLE handle);
    void Release(CK_OBJECT_HANDLE handle);
    CK_OBJECT_HANDLE NextHandle(CK_OBJECT_HANDLE* cursor);
    bool IsValidHandle(CK_OBJECT_HANDLE handle);
    CK_OBJECT_HANDLE AllocateHandle();
    CK_RV FindHandles(CAttributeList& templ, CK_OBJECT_HANDLE* handles, CK_ULONG* count, std::uint8_t mask,
                      std::uint8_t loggedIn);
    CK_RV Find(CAttributeList& templ, CK_OBJECT_HANDLE* handles, CK_ULONG count, std::uint8_t mask,
               std::uint8_t loggedIn);
    bool ContainsMatch(CAttributeList& templ);

    // Slots holding an object (usable, or marked and still in use).
    CK_ULONG ObjectCount();

private:
    CPkcsObject* m_Slot(CK_OBJECT_HANDLE handle) const;
    void m_Free(CK_OBJECT_HANDLE handle);

    CK_OBJECT_HANDLE m_first = 0;
    CK_OBJECT_HANDLE m_last = 0;
    CK_OBJECT_HANDLE m_next = 0;
    CK_ULONG m_size = 0;
    MutexHandle m_lock = nullptr;
    std::unique_ptr<CPkcsObject*[]> m_slots;
    CK_ULONG m_count = 0;
};
