// CObjectTable: handle allocation, deferred deletion of objects in use, searches.
#include "common/ObjectTable.h"

#include <new>

// The lock's kind is settled here, so application mutex functions must be stored before the table
// is constructed if it is to use them.
CObjectTable::CObjectTable() { MutexCreate(&m_lock); }

CObjectTable::~CObjectTable()
{
    for (CK_ULONG i = 0; m_slots && i < m_size; ++i)
        delete m_slots[i];
    m_slots.reset();
    MutexDestroy(&m_lock);
}

// Maps a handle to its array entry: with m_first 100, handle 102 is index 2, and handle 99 wraps
// to the largest value and fails the range test. An object marked deleted but still in use is
// returned too, so callers that must skip those test m_deleted themselves.
CPkcsObject* CObjectTable::m_Slot(CK_OBJECT_HANDLE handle) const
{
    CK_ULONG index = handle - m_first;  // unsigned: handles below first wrap to large values
    if (!m_slots || index >= m_size)
        return nullptr;
    return m_slots[index];
}

// Expects the table's lock to be held and a handle whose entry is occupied, as it checks neither.
void CObjectTable::m_Free(CK_OBJECT_HANDLE handle)
{
    CK_ULONG index = handle - m_first;
    delete m_slots[index];
    m_slots[index] = nullptr;
    if (m_count > 0)
        --m_count;
}

CK_RV CObjectTable::Init(CK_OBJECT_HANDLE first, CK_OBJECT_HANDLE last)
{
    MutexGuard guard(&m_lock);
    // Handle 0 is refused because AllocateHandle and NextHandle return 0 for "none".
    if (last < first || first == 0)
        return CKR_ARGUMENTS_BAD;
    CK_ULONG size = last - first + 1;
    // Allocated before the old entries are touched, so a failure leaves the existing table as it
    // was.
    std::unique_ptr<CPkcsObject*[]> slots(new (std::nothrow) CPkcsObject*[size]());
    if (!slots)
        return CKR_HOST_MEMORY;
    for (CK_ULONG i = 0; m_slots && i < m_size; ++i)
        delete m_slots[i];
    m_slots = std::move(slots);
    m_first = first;
    m_last = last;
    m_next = first;
    m_size = size;
    m_count = 0;
    return CKR_OK;
}

bool CObjectTable::IsValidHandle(CK_OBJECT_HANDLE handle)
{
    MutexGuard guard(&m_lock);
    return m_Slot(handle) != nullptr;
}

// Picks a free handle without reserving it: the entry stays empty until Add fills it. The search
// starts after the handle given out last, which delays the reuse of freed ones. In a range 1 to 3
// with m_next 3 and entry 3 free, it returns 3 and m_next wraps to 1.
CK_OBJECT_HANDLE CObjectTable::AllocateHandle()
{
    MutexGuard guard(&m_lock);
    if (!m_slots)
        return 0;
    CK_OBJECT_HANDLE h = m_next;
    while (m_Slot(h) != nullptr) {
        h = h == m_last ? m_first : h + 1;
        if (h == m_next)
            return 0;  // the range is full
    }
    m_next = h == m_last ? m_first : h + 1;
    return h;
}

CK_RV CObjectTable::Add(CPkcsObject* object, CK_OBJECT_HANDLE* handle)
{
    MutexGuard guard(&m_lock);
    if (object == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Relies on the lock being re-entrant; holding it across both steps keeps another thread from
    // getting the same handle.
    CK_OBJECT_HANDLE h = AllocateHandle();
    if (h == 0)
        return CKR_HOST_MEMORY;
    m_slots[h - m_first] = object;
    ++m_count;
    if (handle != nullptr)
        *handle = h;
    return CKR_OK;
}

CK_RV CObjectTable::Remove(CK_OBJECT_HANDLE handle)
{
    MutexGuard guard(&m_lock);
    CPkcsObject* object = m_Slot(handle);
    if (object == nullptr)
        return CKR_OBJECT_HANDLE_INVALID;
    // An object in use is only marked: Acquire and searches no longer yield it, its handle stays
    // occupied, and the last Release frees it.
    object->m_deleted = 1;
    if (object->m_useCount == 0)
        m_Free(handle);
    return CKR_OK;
}

CK_RV CObjectTable::RemoveByValue(CK_ATTRIBUTE_TYPE type, const void* bytes, CK_ULONG length)
{
    MutexGuard guard(&m_lock);
    for (CK_ULONG i = 0; m_slots && i < m_size; ++i) {
        CPkcsObject* object = m_slots[i];
        if (object != nullptr && !object->m_deleted && object->HasValue(type, bytes, length))
            Remove(m_first + i);
    }
    return CKR_OK;
}

CK_RV CObjectTable::RemoveByBool(CK_ATTRIBUTE_TYPE type, CK_BBOOL value)
{
    return RemoveByValue(type, &value, 1);
}

CK_RV CObjectTable::RemoveAll()
{
    MutexGuard guard(&m_lock);
    for (CK_ULONG i = 0; m_slots && i < m_size; ++i) {
        CPkcsObject* object = m_slots[i];
        if (object == nullptr)
            continue;
        object->m_deleted = 1;
        if (object->m_useCount == 0)
            m_Free(m_first + i);
    }
    return CKR_OK;
}

// Raises the use count, so a successful call must be paired with Release on the same handle; until
// then Remove cannot free the object.
CPkcsObject* CObjectTable::Acquire(CK_OBJECT_HANDLE handle)
{
    MutexGuard guard(&m_lock);
    CPkcsObject* object = m_Slot(handle);
    if (object == nullptr || object->m_deleted)
        return nullptr;
    ++object->m_useCount;
    return object;
}

void CObjectTable::Release(CK_OBJECT_HANDLE handle)
{
    MutexGuard guard(&m_lock);
    CPkcsObject* object = m_Slot(handle);
    if (object == nullptr)
        return;
    if (object->m_useCount > 0)
        --object->m_useCount;
    if (object->m_deleted && object->m_useCount == 0)
        m_Free(handle);
}

CK_OBJECT_HANDLE CObjectTable::NextHandle(CK_OBJECT_HANDLE* cursor)
{
    MutexGuard guard(&m_lock);
    if (cursor == nullptr)
        return 0;
    // A cursor of 0 starts at m_first, and any other continues after the handle returned last. If
    // m_last is the largest CK_ULONG, stepping past it gives 0, which the h >= m_first test
    // catches.
    CK_OBJECT_HANDLE h = *cursor < m_first ? m_first : *cursor + 1;
    for (; m_slots && h >= m_first && h <= m_last; ++h) {
        CPkcsObject* object = m_slots[h - m_first];
        if (object != nullptr && !object->m_deleted) {
            *cursor = h;
            return h;
        }
    }
    *cursor = 0;
    return 0;
}

CK_RV CObjectTable::FindHandles(CAttributeList& templ, CK_OBJECT_HANDLE* handles, CK_ULONG* count,
                                std::uint8_t mask, std::uint8_t loggedIn)
{
    MutexGuard guard(&m_lock);
    if (count == nullptr || (handles == nullptr && *count != 0))
        return CKR_ARGUMENTS_BAD;
    CK_ULONG found = 0;
    CK_OBJECT_HANDLE cursor = 0;
    while (found < *count) {
        CK_OBJECT_HANDLE h = NextHandle(&cursor);
        if (h == 0)
            break;
        // The use count keeps the object alive while it is examined, and Release is due whether or
        // not it matched.
        CPkcsObject* object = Acquire(h);
        if (object != nullptr && object->Matches(templ) && object->CheckAccess(mask, loggedIn))
            handles[found++] = h;
        Release(h);
    }
    *count = found;
    return CKR_OK;
}

// Demands the full number: with count 3 and two matches, both handles are written but the result
// is CKR_DEVICE_ERROR.
CK_RV CObjectTable::Find(CAttributeList& templ, CK_OBJECT_HANDLE* handles, CK_ULONG count, std::uint8_t mask,
                         std::uint8_t loggedIn)
{
    CK_ULONG found = count;
    FindHandles(templ, handles, &found, mask, loggedIn);
    return found < count ? CKR_DEVICE_ERROR : CKR_OK;
}

bool CObjectTable::ContainsMatch(CAttributeList& templ)
{
    CK_OBJECT_HANDLE h = 0;
    // With a count of 1 the search stops at the first match; without one, 0 < 1 makes Find fail.
    return Find(templ, &h, 1, 0xFF, CK_TRUE) == CKR_OK;
}

CK_ULONG CObjectTable::ObjectCount()
{
    MutexGuard guard(&m_lock);
    return m_count;
}
