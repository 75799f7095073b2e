// Small containers of the PKCS#11 library and the card server: a singly linked
// list of element pointers with a cursor that tolerates removal during a walk,
// its typed forms (slot list, mechanism list, a session's object list) and the
// per-token session counter.
//
// Walking while removing: Reset(), then Next() until null; Remove() of the
// element just returned makes the next Next() start again from the head.  So
// a walk's body may see an element twice, and each list has one cursor: walks
// of one list must not overlap.  No list has a lock of its own; the owner's
// lock guards it.
#pragma once

#include <cstdint>

#include "pkcs11.h"

class CLinkedList {
public:
    // Frees an element the list still holds when it is destroyed.
    using ElementDeleter = void (*)(void* element);

    // Without a deleter the list owns only its nodes.
    explicit CLinkedList(ElementDeleter deleter = nullptr) : m_deleter(deleter) {}
    ~CLinkedList();
    CLinkedList(const CLinkedList&) = delete;
    CLinkedList& operator=(const CLinkedList&) = delete;

    // A node at the tail; CKR_HOST_MEMORY when no node can be had.
    CK_RV Append(void* element);
    // Unlinks the first node holding `element`; the next Next() starts from the
    // head.  CKR_GENERAL_ERROR (cursor untouched) for an empty list, a null
    // element or one not in the list.
    CK_RV Remove(void* element);
    void Reset();
    // The element at the cursor, moving on; null at the end.
    void* Next();
    bool IsEmpty() const { return m_head == nullptr; }

protected:
    struct Node {
        void* element;
        Node* next;
    };
    const Node* m_First() const { return m_head; }
    // Unlinks and frees every node, handing each element to `release` (may be null).
    void m_Drain(ElementDeleter release);

private:
    Node* m_head = nullptr;
    Node* m_cursor = nullptr;
    bool m_modified = false;
    ElementDeleter m_deleter = nullptr;
};

template <typename T>
class CTypedList : public CLinkedList {
public:
    explicit CTypedList(ElementDeleter deleter = nullptr) : CLinkedList(deleter) {}
    CK_RV Add(T* element) { return Append(element); }
    CK_RV Remove(T* element) { return CLinkedList::Remove(element); }
    T* Next() { return static_cast<T*>(CLinkedList::Next()); }
};

// ---- the library object's slots

class CSlot; // defined by the PKCS#11 library

struct SlotRecord {
    CSlot* slot;
    std::uint32_t eventPending; // 0 when added
};

// Owns its records and their slots (each slot owns its token).  The PKCS#11
// library tells it once how to read a slot's id and how to destroy a slot.
class CSlotList : public CTypedList<SlotRecord> {
public:
    using SlotIdFunction = CK_SLOT_ID (*)(const CSlot* slot);
    using SlotDestroyFunction = void (*)(CSlot* slot);
    static void SetSlotOperations(SlotIdFunction idOf, SlotDestroyFunction destroy);

    CSlotList() = default;
    ~CSlotList();
    // Appends a record {slot, 0}; CKR_HOST_MEMORY when it cannot.
    CK_RV AddSlot(CSlot* slot);
    // The first record whose slot has that id, or null (the cursor is not moved).
    SlotRecord* FindSlot(CK_SLOT_ID slotId) const;
    bool HasSlot(CK_SLOT_ID slotId) const { return FindSlot(slotId) != nullptr; }
    // Unlinks the record, destroys its slot, resets the cursor; 0 also for an unknown id.
    CK_RV RemoveSlot(CK_SLOT_ID slotId);
};

// ---- a token's mechanisms

struct MechanismRecord {
    CK_MECHANISM_TYPE type;
    CK_MECHANISM_INFO info;
};

class CMechanismList : public CTypedList<MechanismRecord> {
public:
    CMechanismList();
    // Appends a record; CKR_HOST_MEMORY (traced "*** OUT OF MEMORY") when it cannot.
    CK_RV AddMechanism(CK_MECHANISM_TYPE type, CK_ULONG minKeySize, CK_ULONG maxKeySize, CK_FLAGS flags);
};

// ---- the objects a session created (they belong to the object table)

class CPkcsObject;
using CSessionObjectList = CTypedList<CPkcsObject>;

// ---- sessions open on a token, as C_GetTokenInfo reports them

class CSessionCounter {
public:
    CSessionCounter() = default;
    ~CSessionCounter() { Reset(); }
    CK_RV Init(CK_SLOT_ID slotId);
    CK_RV Add(bool readWrite);
    // Never below 0.
    CK_RV Remove(bool readWrite);
    CK_RV Reset();
    std::uint32_t Sessions() const { return m_sessions; }
    std::uint32_t ReadWriteSessions() const { return m_readWriteSessions; }

private:
    std::uint32_t m_sessions = 0;
    std::uint32_t m_readWriteSessions = 0;
};
