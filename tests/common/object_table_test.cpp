// CObjectTable: handle allocation and reuse in both ranges, deferred deletion of
// objects in use, searches; the concurrency cases also run under ThreadSanitizer.
#include "common/ObjectTable.h"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Stores the label as the raw bytes of a CK_ULONG, not as text, so lookups by label have to pass a
// CK_ULONG and its size. The caller owns the object until a table's Add succeeds.
CPkcsObject* NewObject(CK_ULONG label = 0)
{
    auto* o = new CPkcsObject;
    o->SetULong(CKA_CLASS, CKO_DATA);
    o->SetAttribute(CKA_LABEL, &label, sizeof(label));
    return o;
}

TEST(ObjectTable, HandlesAreGivenInRisingOrderAndReusedAfterTheCursorWraps)
{
    CObjectTable t;
    ASSERT_EQ(t.Init(1, 3), CKR_OK);
    CK_OBJECT_HANDLE h[4] = {};
    for (int k = 0; k < 3; ++k)
        ASSERT_EQ(t.Add(NewObject(), &h[k]), CKR_OK);
    EXPECT_EQ(h[0], 1u);
    EXPECT_EQ(h[1], 2u);
    EXPECT_EQ(h[2], 3u);
    // Kept in a variable because a failed Add does not take ownership; the same object is added
    // again once handle 2 is free.
    CPkcsObject* extra = NewObject();
    EXPECT_EQ(t.Add(extra, &h[3]), CKR_HOST_MEMORY);  // full
    EXPECT_EQ(t.AllocateHandle(), 0u);
    EXPECT_EQ(t.Remove(2), CKR_OK);
    EXPECT_EQ(t.Add(extra, &h[3]), CKR_OK);
    // Handle 2 is the only free one, so the search has to find it wherever the cursor stands.
    EXPECT_EQ(h[3], 2u);

    CObjectTable u;
    ASSERT_EQ(u.Init(1, 3), CKR_OK);
    // The handle output is optional, so null is accepted.
    for (int k = 0; k < 3; ++k)
        u.Add(NewObject(), nullptr);
    u.Remove(1);
    u.Remove(3);
    CK_OBJECT_HANDLE again = 0;
    // Both 1 and 3 are free. After handing out 3 the cursor wrapped to 1, so 1 is chosen; a search
    // starting at the last handle given would have returned 3.
    EXPECT_EQ(u.Add(NewObject(), &again), CKR_OK);  // the cursor stood at 1
    EXPECT_EQ(again, 1u);

    // Removing outside the range or a free slot.
    EXPECT_EQ(u.Remove(0), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(u.Remove(4), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(u.Remove(3), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(u.ObjectCount(), 2u);
}

TEST(ObjectTable, TokenRangeAndLibraryRange)
{
    CObjectTable token, library;
    ASSERT_EQ(token.Init(OBJECT_HANDLES_TOKEN_FIRST, OBJECT_HANDLES_TOKEN_LAST), CKR_OK);
    ASSERT_EQ(library.Init(OBJECT_HANDLES_LIBRARY_FIRST, OBJECT_HANDLES_LIBRARY_LAST), CKR_OK);
    std::set<CK_OBJECT_HANDLE> seen;
    // The range 0x10001 to 0x100FF holds exactly 255 handles, so this loop fills the table. The
    // set then proves that no handle was given twice.
    for (int k = 0; k < 255; ++k) {
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(token.Add(NewObject(), &h), CKR_OK);
        EXPECT_GE(h, 0x10001u);
        EXPECT_LE(h, 0x100FFu);
        seen.insert(h);
    }
    EXPECT_EQ(seen.size(), 255u);
    EXPECT_EQ(token.AllocateHandle(), 0u);
    // The first two are the neighbours just outside the range. The third belongs to the library
    // range, so a handle from one table is not accepted by the other.
    EXPECT_FALSE(token.IsValidHandle(0x10000));
    EXPECT_FALSE(token.IsValidHandle(0x10100));
    EXPECT_FALSE(token.IsValidHandle(0x1));
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(library.Add(NewObject(), &h), CKR_OK);
    EXPECT_EQ(h, 1u);
    EXPECT_FALSE(library.IsValidHandle(0x10001));
}

TEST(ObjectTable, RemoveWhileInUseDefersTheDeletion)
{
    CObjectTable t;
    ASSERT_EQ(t.Init(1, 16), CKR_OK);
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(t.Add(NewObject(7), &h), CKR_OK);
    // Acquire marks the object as in use and has to be paired with a Release of the same handle,
    // which is what finally lets a removed object go.
    CPkcsObject* held = t.Acquire(h);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(t.Remove(h), CKR_OK);
    EXPECT_EQ(t.Acquire(h), nullptr);   // invisible at once
    EXPECT_TRUE(t.IsValidHandle(h));    // but the handle is not reused
    CK_ULONG label = 7;
    EXPECT_TRUE(held->HasValue(CKA_LABEL, &label, sizeof(label)));  // still alive for its user
    CK_OBJECT_HANDLE next = 0;
    ASSERT_EQ(t.Add(NewObject(), &next), CKR_OK);
    EXPECT_NE(next, h);
    // Last user gone: the pending deletion happens now and the handle becomes free. Only the
    // object added as next still counts.
    t.Release(h);
    EXPECT_FALSE(t.IsValidHandle(h));
    EXPECT_EQ(t.ObjectCount(), 1u);

    // RemoveAll with one object held: it stays until released; the count never wraps.
    CK_OBJECT_HANDLE a = 0, b = 0;
    t.Add(NewObject(), &a);
    t.Add(NewObject(), &b);
    ASSERT_NE(t.Acquire(a), nullptr);
    // Three objects are present: next, a and b. The unheld two go at once, while a stays counted
    // until its release, which takes the count from 1 to 0.
    EXPECT_EQ(t.RemoveAll(), CKR_OK);
    EXPECT_EQ(t.Acquire(a), nullptr);
    EXPECT_TRUE(t.IsValidHandle(a));
    EXPECT_FALSE(t.IsValidHandle(b));
    EXPECT_EQ(t.ObjectCount(), 1u);
    t.Release(a);
    EXPECT_EQ(t.ObjectCount(), 0u);
    t.Release(a);  // a stray release changes nothing
    EXPECT_EQ(t.ObjectCount(), 0u);
}

TEST(ObjectTable, FindAndRemoveByValue)
{
    CObjectTable t;
    ASSERT_EQ(t.Init(1, 32), CKR_OK);
    CK_OBJECT_HANDLE priv = 0, pub = 0, login = 0;
    // Three objects for the searches: priv and login are private, pub is not. Apart from its
    // label, login differs from priv only in the value 0x8001 where priv has 0x0001, and that sets
    // it apart when the last search argument is 0.
    CPkcsObject* p = NewObject(1);
    p->SetBool(CKA_PRIVATE, CK_TRUE);
    p->SetULong(0x80000003UL, 0x0001);
    t.Add(p, &priv);
    CPkcsObject* q = NewObject(2);
    q->SetBool(CKA_PRIVATE, CK_FALSE);
    q->SetULong(0x80000003UL, 0x0001);
    t.Add(q, &pub);
    CPkcsObject* r = NewObject(3);
    r->SetBool(CKA_PRIVATE, CK_TRUE);
    r->SetULong(0x80000003UL, 0x8001);
    t.Add(r, &login);

    CAttributeList privates;
    privates.SetBool(CKA_PRIVATE, CK_TRUE);
    CK_OBJECT_HANDLE found[4] = {};
    EXPECT_EQ(t.Find(privates, found, 2, 0x01, 1), CKR_OK);
    EXPECT_EQ(found[0], priv);
    EXPECT_EQ(found[1], login);
    // Two handles are asked for but only priv qualifies, so the call reports an error although one
    // match exists.
    EXPECT_EQ(t.Find(privates, found, 2, 0x01, 0), CKR_DEVICE_ERROR);  // the login-only object is left out
    EXPECT_EQ(found[0], priv);
    // Goes in as the capacity of the array and comes back as the number of handles found, here 4
    // and then 2.
    CK_ULONG n = 4;
    EXPECT_EQ(t.FindHandles(privates, found, &n, 0x80, 1), CKR_OK);
    EXPECT_EQ(n, 2u);
    EXPECT_TRUE(t.ContainsMatch(privates));

    // Compares the attribute's value and not just its presence: pub also carries CKA_PRIVATE, but
    // as false, and has to survive.
    EXPECT_EQ(t.RemoveByBool(CKA_PRIVATE, CK_TRUE), CKR_OK);  // logout
    EXPECT_FALSE(t.IsValidHandle(priv));
    EXPECT_FALSE(t.IsValidHandle(login));
    EXPECT_TRUE(t.IsValidHandle(pub));
    EXPECT_FALSE(t.ContainsMatch(privates));
    // Label 2 was given to pub, the one object left, so the table ends up empty.
    CK_ULONG two = 2;
    EXPECT_EQ(t.RemoveByValue(CKA_LABEL, &two, sizeof(two)), CKR_OK);
    EXPECT_EQ(t.ObjectCount(), 0u);
}

TEST(ObjectTable, ConcurrentAddAcquireRemoveInBothRanges)
{
    for (auto [first, last] : {std::pair{OBJECT_HANDLES_LIBRARY_FIRST, OBJECT_HANDLES_LIBRARY_LAST},
                               std::pair{OBJECT_HANDLES_TOKEN_FIRST, OBJECT_HANDLES_TOKEN_LAST}}) {
        CObjectTable t;
        ASSERT_EQ(t.Init(first, last), CKR_OK);
        std::atomic<int> failures{0};
        // Each worker removes only handles it added itself, so a Remove that fails is an error and
        // not a lost race. Failures are counted in an atomic and checked after the join.
        auto worker = [&](int seed) {
            std::vector<CK_OBJECT_HANDLE> mine;
            for (int round = 0; round < 400; ++round) {
                CK_OBJECT_HANDLE h = 0;
                CPkcsObject* o = NewObject(static_cast<CK_ULONG>(seed));
                if (t.Add(o, &h) == CKR_OK) {
                    if (h < first || h > last)
                        ++failures;
                    mine.push_back(h);
                } else {
                    // This path is reached in the token range: a worker removes one object every
                    // three rounds and would keep up to 267 of its 400, while the whole range
                    // holds 255 handles.
                    delete o;  // full: still owned here
                }
                // Another thread's object may vanish meanwhile; an acquired one never does.
                CK_OBJECT_HANDLE probe = first + static_cast<CK_OBJECT_HANDLE>((round * 7 + seed) % 64);
                if (CPkcsObject* x = t.Acquire(probe)) {
                    if (!x->Contains(CKA_LABEL))
                        ++failures;
                    // Without this release a removed object would stay in the table, and the final
                    // count could not reach 0.
                    t.Release(probe);
                }
                if (round % 3 == 2 && !mine.empty()) {
                    // Another worker may hold this object just now. Remove still returns CKR_OK,
                    // and the deletion waits for that worker's Release.
                    if (t.Remove(mine.front()) != CKR_OK)
                        ++failures;
                    mine.erase(mine.begin());
                }
                CAttributeList any;
                CK_OBJECT_HANDLE found[8];
                CK_ULONG n = 8;
                // An empty template searches the table while others change it. The result is not
                // checked, since it depends on timing.
                t.FindHandles(any, found, &n, 0x80, 1);
            }
            // Hands back whatever the rounds left over, so that the count below must be exactly 0
            // once all workers have joined.
            for (CK_OBJECT_HANDLE h : mine)
                if (t.Remove(h) != CKR_OK)
                    ++failures;
        };
        std::vector<std::thread> threads;
        for (int k = 0; k < 4; ++k)
            threads.emplace_back(worker, k);
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(t.ObjectCount(), 0u);
    }
}

}  // namespace
