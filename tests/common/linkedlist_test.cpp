/*
 * Exercises the linked list and the typed lists for slots, mechanisms and session objects, plus
 * the session counter. Two pieces of global state steer the tests: a countdown that makes nothrow
 * allocations fail, and a log of the slot ids destroyed through the slot callbacks. A test arms
 * the countdown just before the call that should run out of memory, then checks both the return
 * code and that the list is unchanged. The slot callbacks have to be installed before a slot list
 * is used.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "common/LinkedList.h"
#include "common/Trace.h"
#include "tests/support/TestSupport.h"

// The next N nothrow allocations fail.
namespace {
std::atomic<int> g_failNothrow{0};
}
// Replaces the nothrow form of operator new for the whole test program. Plain new does not pass
// through here, so a test can still create its own objects while the countdown is armed. The
// normal path forwards to the throwing form and turns an exception into null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (g_failNothrow.load() > 0) {
        --g_failNothrow;
        return nullptr;
    }
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

// The PKCS#11 library's slot, as far as the list needs it.
class CSlot {
public:
    explicit CSlot(CK_SLOT_ID id) : id(id) {}
    CK_SLOT_ID id;
    // Filled by the destroy callback, not by a destructor, so a slot deleted directly by a test
    // leaves no entry here.
    static inline std::vector<CK_SLOT_ID> destroyed;
};

namespace {

struct SlotOperations {
    // Clears the log and hands the list its two callbacks, one to read a slot's id and one to
    // destroy it. Construct it before the list, since the callbacks are stored statically and the
    // log outlives each test.
    SlotOperations()
    {
        CSlot::destroyed.clear();
        CSlotList::SetSlotOperations([](const CSlot* s) { return s->id; },
                                     [](CSlot* s) {
                                         CSlot::destroyed.push_back(s->id);
                                         delete s;
                                     });
    }
};

std::string Walk(CLinkedList& list, const char* removeOnSight = nullptr)
{
    std::string seen;
    bool removed = false;
    list.Reset();
    while (auto* e = static_cast<const char*>(list.Next())) {
        seen += e;
        // The flag limits the walk to one removal. The text collected before the restart is kept,
        // so the result shows both passes.
        if (!removed && removeOnSight && std::string(e) == removeOnSight) {
            EXPECT_EQ(list.Remove(const_cast<char*>(e)), CKR_OK);
            removed = true;
        }
    }
    return seen;
}

} // namespace

TEST(LinkedList, RemovalDuringAWalkRestartsFromTheHead)
{
    char a[] = "A", b[] = "B", c[] = "C", x[] = "X";
    CLinkedList list;
    EXPECT_EQ(list.Remove(a), CKR_GENERAL_ERROR); // empty
    ASSERT_EQ(list.Append(a), CKR_OK);
    ASSERT_EQ(list.Append(b), CKR_OK);
    ASSERT_EQ(list.Append(c), CKR_OK);
    // The walk sees A and B, removes B, starts again at the head and sees A and C: \"AB\" followed
    // by \"AC\".
    EXPECT_EQ(Walk(list, "B"), "ABAC");
    EXPECT_EQ(Walk(list), "AC");

    // An element not in the list: 5, and the walk goes on where it was.
    list.Reset();
    EXPECT_EQ(static_cast<char*>(list.Next()), a);
    EXPECT_EQ(list.Remove(x), CKR_GENERAL_ERROR);
    EXPECT_EQ(list.Remove(nullptr), CKR_GENERAL_ERROR);
    // B is already gone, so C follows A. Getting A here would mean that a failed Remove had moved
    // the cursor back to the head.
    EXPECT_EQ(static_cast<char*>(list.Next()), c);
    EXPECT_EQ(list.Next(), nullptr);

    g_failNothrow = 1;
    EXPECT_EQ(list.Append(x), CKR_HOST_MEMORY);
    EXPECT_EQ(Walk(list), "AC");
}

TEST(LinkedList, TheDestructorFreesWhatTheListOwns)
{
    static int deleted = 0;
    // The counter is static so that the lambda can reach it without a capture. Setting it to zero
    // again keeps the count right when the test is repeated in one process.
    deleted = 0;
    {
        CLinkedList owning([](void* e) {
            ++deleted;
            delete static_cast<int*>(e);
        });
        for (int i = 0; i < 3; ++i)
            owning.Append(new int(i));
        CTypedList<int> borrowing;
        int local = 5;
        borrowing.Add(&local);
        EXPECT_EQ(borrowing.Next(), nullptr); // the cursor starts at the end until Reset
        borrowing.Reset();
        EXPECT_EQ(borrowing.Next(), &local);
    }
    EXPECT_EQ(deleted, 3);

    // A session's object list never deletes the objects.
    int objects[2];
    {
        // The pointers are really addresses of stack integers, which works only because the list
        // neither dereferences nor deletes them. The second one is still in the list when it is
        // destroyed.
        CSessionObjectList list;
        list.Add(reinterpret_cast<CPkcsObject*>(&objects[0]));
        list.Add(reinterpret_cast<CPkcsObject*>(&objects[1]));
        EXPECT_EQ(list.Remove(reinterpret_cast<CPkcsObject*>(&objects[0])), CKR_OK);
    }
}

TEST(SlotList, FindRemoveAndDestroy)
{
    SlotOperations ops;
    {
        CSlotList slots;
        for (CK_SLOT_ID id : {1000ul, 1ul, 2ul})
            ASSERT_EQ(slots.AddSlot(new CSlot(id)), CKR_OK);
        ASSERT_NE(slots.FindSlot(1), nullptr);
        EXPECT_EQ(slots.FindSlot(1)->slot->id, 1u);
        EXPECT_EQ(slots.FindSlot(1)->eventPending, 0u);
        EXPECT_TRUE(slots.HasSlot(1000));
        EXPECT_FALSE(slots.HasSlot(7));
        EXPECT_EQ(slots.RemoveSlot(7), CKR_OK); // unknown: nothing happens
        EXPECT_TRUE(CSlot::destroyed.empty());
        EXPECT_EQ(slots.RemoveSlot(1), CKR_OK);
        EXPECT_EQ(CSlot::destroyed, std::vector<CK_SLOT_ID>{1});
        EXPECT_FALSE(slots.HasSlot(1));
        std::vector<CK_SLOT_ID> left;
        slots.Reset();
        while (SlotRecord* r = slots.Next())
            left.push_back(r->slot->id);
        EXPECT_EQ(left, (std::vector<CK_SLOT_ID>{1000, 2}));

        // A failed AddSlot leaves the slot with the caller, which has to delete it. The direct
        // delete bypasses the callback, so 9 is not logged.
        CSlot* spare = new CSlot(9);
        g_failNothrow = 1;
        EXPECT_EQ(slots.AddSlot(spare), CKR_HOST_MEMORY);
        delete spare;
    }
    // RemoveSlot logged 1 earlier. The list's destructor then destroyed what was left in list
    // order, 1000 before 2.
    EXPECT_EQ(CSlot::destroyed, (std::vector<CK_SLOT_ID>{1, 1000, 2}));
}

TEST(MechanismList, RecordsAndOutOfMemory)
{
    CMechanismList mechanisms;
    ASSERT_EQ(mechanisms.AddMechanism(0x1, 512, 4096, 0x67B01), CKR_OK);
    mechanisms.Reset();
    MechanismRecord* r = mechanisms.Next();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, 0x1u);
    EXPECT_EQ(r->info.ulMinKeySize, 512u);
    EXPECT_EQ(r->info.ulMaxKeySize, 4096u);
    EXPECT_EQ(r->info.flags, 0x67B01u);

    std::string path = suite::test::ScratchDir("mech") + "/trace.log";
    TraceSetPath(path.c_str());
    g_failNothrow = 1; // the record
    EXPECT_EQ(mechanisms.AddMechanism(0x2, 0, 0, 0), CKR_HOST_MEMORY);
    g_failNothrow = 0;
    TraceSetPath("");
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // The search text begins at the closing bracket, so whatever the trace writes before it on the
    // line is not checked.
    EXPECT_NE(text.str().find("] *** OUT OF MEMORY\n"), std::string::npos) << text.str();

    // The record is had but not the node: nothing added, the record freed.
    g_failNothrow = 0;
    int count = 0;
    mechanisms.Reset();
    while (mechanisms.Next())
        ++count;
    // Only the record for 0x1 is left; the failed call for 0x2 must not leave a partial entry.
    EXPECT_EQ(count, 1);
}

TEST(SessionCounter, CountsNeverGoBelowZero)
{
    CSessionCounter c;
    EXPECT_EQ(c.Init(3), CKR_OK);
    // Removing at zero still succeeds and must not wrap the unsigned counts.
    EXPECT_EQ(c.Remove(true), CKR_OK);
    EXPECT_EQ(c.Sessions(), 0u);
    EXPECT_EQ(c.ReadWriteSessions(), 0u);
    c.Add(true);
    c.Add(false);
    c.Add(true);
    EXPECT_EQ(c.Sessions(), 3u);
    EXPECT_EQ(c.ReadWriteSessions(), 2u);
    // The argument tells whether the session is read-write. Three sessions with two read-write
    // become 2 and 2 here; the three removals below then give 1 and 1, 0 and 0, and again 0 and 0.
    c.Remove(false);
    EXPECT_EQ(c.Sessions(), 2u);
    EXPECT_EQ(c.ReadWriteSessions(), 2u);
    c.Remove(true);
    c.Remove(true);
    c.Remove(true);
    EXPECT_EQ(c.Sessions(), 0u);
    EXPECT_EQ(c.ReadWriteSessions(), 0u);
    c.Add(true);
    EXPECT_EQ(c.Reset(), CKR_OK);
    EXPECT_EQ(c.Sessions(), 0u);
}
