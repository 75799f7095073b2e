/*
 * Keeps element pointers in a singly linked chain with one cursor, and builds the slot, mechanism
 * and session bookkeeping around it. Adding a slot or mechanism allocates a record and hands it to
 * the chain; a record the chain refuses is freed at once. Removal from the chain only unlinks, so
 * the remover still has to free the element, while destruction passes what is left to a deleter.
 * Slots are identified and destroyed through two process-wide function pointers, which must be
 * stored before slots can be found or freed.
 */
#include "common/LinkedList.h"

#include <atomic>
#include <new>

#include "common/Trace.h"

CLinkedList::~CLinkedList()
{
    m_Drain(m_deleter);
}

void CLinkedList::m_Drain(ElementDeleter release)
{
    while (m_head != nullptr) {
        Node* node = m_head;
        m_head = node->next;
        if (release != nullptr && node->element != nullptr)
            release(node->element);
        delete node;
    }
    m_cursor = nullptr;
    m_modified = false;
}

CK_RV CLinkedList::Append(void* element)
{
    Node* node = new (std::nothrow) Node{element, nullptr};
    if (node == nullptr)
        return CKR_HOST_MEMORY;
    if (m_head == nullptr) {
        m_head = node;
    } else {
        // No tail pointer is kept, so an append walks the whole chain.
        Node* last = m_head;
        while (last->next != nullptr)
            last = last->next;
        last->next = node;
    }
    return CKR_OK;
}

CK_RV CLinkedList::Remove(void* element)
{
    if (m_head == nullptr || element == nullptr)
        return CKR_GENERAL_ERROR;
    // link addresses the pointer leading to the current node, m_head or some node's next, so
    // unlinking the first node needs no separate case.
    Node** link = &m_head;
    while (*link != nullptr && (*link)->element != element)
        link = &(*link)->next;
    if (*link == nullptr)
        return CKR_GENERAL_ERROR;
    Node* node = *link;
    *link = node->next;
    delete node;
    // The cursor may point at the node just freed. m_modified makes the next Next() restart
    // instead of taking the null for the end.
    m_cursor = nullptr;
    m_modified = true;
    return CKR_OK;
}

void CLinkedList::Reset()
{
    m_cursor = m_head;
    m_modified = false;
}

void* CLinkedList::Next()
{
    if (m_modified)
        Reset();
    if (m_cursor == nullptr)
        return nullptr;
    void* element = m_cursor->element;
    m_cursor = m_cursor->next;
    return element;
}

// ---- slots

namespace {
std::atomic<CSlotList::SlotIdFunction> g_slotId{nullptr};
std::atomic<CSlotList::SlotDestroyFunction> g_slotDestroy{nullptr};

void DestroyRecord(void* element)
{
    auto* record = static_cast<SlotRecord*>(element);
    if (auto destroy = g_slotDestroy.load(); destroy != nullptr && record->slot != nullptr)
        destroy(record->slot);
    delete record;
}
} // namespace

void CSlotList::SetSlotOperations(SlotIdFunction idOf, SlotDestroyFunction destroy)
{
    g_slotId.store(idOf);
    g_slotDestroy.store(destroy);
}

// Drains here because the base destructor has only a null deleter for this list; it then finds the
// chain empty.
CSlotList::~CSlotList()
{
    m_Drain(DestroyRecord);
}

// On failure only the record is deleted and the slot stays with the caller.
CK_RV CSlotList::AddSlot(CSlot* slot)
{
    auto* record = new (std::nothrow) SlotRecord{slot, 0};
    if (record == nullptr)
        return CKR_HOST_MEMORY;
    CK_RV rv = Add(record);
    if (rv != CKR_OK)
        delete record;
    return rv;
}

// Walks the nodes directly, since Next() would disturb a walk in progress.
SlotRecord* CSlotList::FindSlot(CK_SLOT_ID slotId) const
{
    SlotIdFunction idOf = g_slotId.load();
    if (idOf == nullptr)
        return nullptr;
    for (const Node* node = m_First(); node != nullptr; node = node->next) {
        auto* record = static_cast<SlotRecord*>(node->element);
        if (record->slot != nullptr && idOf(record->slot) == slotId)
            return record;
    }
    return nullptr;
}

CK_RV CSlotList::RemoveSlot(CK_SLOT_ID slotId)
{
    SlotRecord* record = FindSlot(slotId);
    if (record == nullptr)
        return CKR_OK;
    Remove(record);
    DestroyRecord(record);
    Reset();
    return CKR_OK;
}

// ---- mechanisms

namespace {
void DeleteMechanism(void* element)
{
    delete static_cast<MechanismRecord*>(element);
}
} // namespace

CMechanismList::CMechanismList() : CTypedList<MechanismRecord>(DeleteMechanism) {}

CK_RV CMechanismList::AddMechanism(CK_MECHANISM_TYPE type, CK_ULONG minKeySize, CK_ULONG maxKeySize,
                                   CK_FLAGS flags)
{
    auto* record = new (std::nothrow) MechanismRecord{type, {minKeySize, maxKeySize, flags}};
    if (record == nullptr) {
        TraceLog("*** OUT OF MEMORY\n");
        return CKR_HOST_MEMORY;
    }
    if (Add(record) != CKR_OK) {
        delete record;
        return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}

// ---- session counter

CK_RV CSessionCounter::Init(CK_SLOT_ID)
{
    return CKR_OK;
}

CK_RV CSessionCounter::Add(bool readWrite)
{
    ++m_sessions;
    if (readWrite)
        ++m_readWriteSessions;
    return CKR_OK;
}

// The flag must match the one given to Add: Add(true) followed by Remove(false) leaves 0 sessions
// but 1 read-write session.
CK_RV CSessionCounter::Remove(bool readWrite)
{
    if (m_sessions > 0)
        --m_sessions;
    if (readWrite && m_readWriteSessions > 0)
        --m_readWriteSessions;
    return CKR_OK;
}

CK_RV CSessionCounter::Reset()
{
    m_sessions = 0;
    m_readWriteSessions = 0;
    return CKR_OK;
}
