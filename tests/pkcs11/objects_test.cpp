// Session objects through the exports: creation rules, attribute reads with
// the applications' CK_ULONG width, search, copy, change and destruction.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestToken.h"
#include "pkcs11.h"

namespace {

// Covers the life of session objects, from C_CreateObject to the calls that remove them. For each
// test SetUp initialises the library, plants the test slot and opens the read-only session ro, and
// TearDown finalises it all again, so no object is carried from one test to the next. CreateData
// builds the template for new objects, and FindAll drains a whole search. Most tests work in ro on
// kCryptoTokenSlotId; the logout test needs a user login and opens its own read-write session on
// kTestSlot.
constexpr CK_SLOT_ID kTestSlot = 9;

class ObjectsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT here skips the test body, while TearDown still runs.
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        PlantTestSlot(kTestSlot, behaviour);
        // Without CKF_RW_SESSION the session is read-only, which CreationRules relies on for its
        // refusal of a token object.
        ASSERT_EQ(C_OpenSession(kCryptoTokenSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
    }
    void TearDown() override { C_Finalize(nullptr); }

    // A data object template with an application-width CKA_CLASS.
    CK_RV CreateData(CK_SESSION_HANDLE session, const std::string& label, CK_OBJECT_HANDLE* h,
                     std::vector<CK_ATTRIBUTE> extra = {})
    {
        // Attributes hold non-const pointers, so the fixed values are modifiable variables and not
        // constants.
        static CK_OBJECT_CLASS dataClass = CKO_DATA;
        static CK_BYTE value[] = {0xDE, 0xAD, 0xBE, 0xEF};
        // The template points into this stored copy. A later push_back may move the strings, so
        // the pointer is taken after the push and used for this one call only.
        labels.push_back(label);
        std::vector<CK_ATTRIBUTE> t = {
            {CKA_CLASS, &dataClass, sizeof(dataClass)},
            {CKA_LABEL, labels.back().data(), labels.back().size()},
            {CKA_VALUE, value, sizeof(value)},
        };
        // The extras go behind the three standard entries. A type given twice would stand in the
        // template twice; it does not replace the first.
        t.insert(t.end(), extra.begin(), extra.end());
        return C_CreateObject(session, t.data(), t.size(), h);
    }
    // Reads a complete search in chunks of up to step handles. It needs a session with no search
    // active, since it starts and ends its own.
    std::vector<CK_OBJECT_HANDLE> FindAll(CK_SESSION_HANDLE session, CK_ATTRIBUTE* t, CK_ULONG n, CK_ULONG step = 1000)
    {
        std::vector<CK_OBJECT_HANDLE> all;
        EXPECT_EQ(C_FindObjectsInit(session, t, n), CKR_OK);
        std::vector<CK_OBJECT_HANDLE> chunk(step);
        for (;;) {
            // Starts at zero so that a failing call that leaves count alone ends the loop; EXPECT
            // alone would let it run on.
            CK_ULONG count = 0;
            EXPECT_EQ(C_FindObjects(session, chunk.data(), step, &count), CKR_OK);
            if (count == 0)
                break;
            // Stays inside chunk as long as count is at most step, the limit given to
            // C_FindObjects.
            all.insert(all.end(), chunk.begin(), chunk.begin() + count);
        }
        EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
        return all;
    }

    TestBehaviour behaviour;
    CK_SESSION_HANDLE ro = 0;
    std::vector<std::string> labels;
};

} // namespace

TEST_F(ObjectsTest, CreationRules)
{
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(CreateData(ro, "first", &h), CKR_OK);
    // Handles lie between 1 and 0xFFFF; 0 is PKCS#11's invalid handle.
    EXPECT_GE(h, 1u);
    EXPECT_LT(h, 0x10000u);

    CK_BBOOL yes = CK_TRUE;
    EXPECT_EQ(CreateData(ro, "token", &h, {{CKA_TOKEN, &yes, 1}}), CKR_SESSION_READ_ONLY);
    // Even a session object needs the login when it is private; the logout test creates the same
    // kind after C_Login and succeeds.
    EXPECT_EQ(CreateData(ro, "private", &h, {{CKA_PRIVATE, &yes, 1}}), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(CreateData(ro, "local", &h, {{CKA_LOCAL, &yes, 1}}), CKR_ATTRIBUTE_TYPE_INVALID);
    CK_ULONG flags = 0xFF;
    EXPECT_EQ(CreateData(ro, "vendor", &h, {{CKA_VENDOR_ACCESS_FLAGS, &flags, sizeof(flags)}}),
              CKR_ATTRIBUTE_TYPE_INVALID)
        << "access flags are the library's to set";
    CK_BYTE label[] = "no class";
    // The length leaves out the terminating zero, so CKA_CLASS is the only thing wrong with this
    // template.
    CK_ATTRIBUTE noClass{CKA_LABEL, label, sizeof(label) - 1};
    EXPECT_EQ(C_CreateObject(ro, &noClass, 1, &h), CKR_TEMPLATE_INCOMPLETE);
    // A null template with a count of 1 is an argument error here, whereas C_FindObjectsInit
    // answers CKR_TEMPLATE_INCONSISTENT to the same pair.
    EXPECT_EQ(C_CreateObject(ro, nullptr, 1, &h), CKR_ARGUMENTS_BAD);
}

TEST_F(ObjectsTest, AttributesAtTheApplicationsWidth)
{
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(CreateData(ro, "reader", &h), CKR_OK);

    // Any value other than CKO_DATA, which is 0, would do: the check below must see that the call
    // wrote it.
    CK_OBJECT_CLASS cls = 0xFFFF;
    CK_BYTE label[32];
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_LABEL, label, sizeof(label)}};
    ASSERT_EQ(C_GetAttributeValue(ro, h, t, 2), CKR_OK);
    EXPECT_EQ(cls, CKO_DATA);
    EXPECT_EQ(t[0].ulValueLen, sizeof(CK_ULONG));
    // The length went in as the buffer's 32 and comes back as the 6 bytes of "reader"; no
    // terminator is stored.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(label), t[1].ulValueLen), "reader");

    // Length queries.
    CK_ATTRIBUTE lengths[] = {{CKA_CLASS, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
    // A null pValue asks for the size alone, so the call succeeds although no buffer is given.
    ASSERT_EQ(C_GetAttributeValue(ro, h, lengths, 2), CKR_OK);
    EXPECT_EQ(lengths[0].ulValueLen, sizeof(CK_ULONG));
    EXPECT_EQ(lengths[1].ulValueLen, 4u);

    // A buffer one byte short.
    CK_BYTE value[3];
    CK_ATTRIBUTE shortValue{CKA_VALUE, value, sizeof(value)};
    EXPECT_EQ(C_GetAttributeValue(ro, h, &shortValue, 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortValue.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    // A CK_ULONG into less room than a CK_ULONG: refused, nothing written past it.
    std::uint32_t narrow[2] = {0x11111111, 0x22222222};
    CK_ATTRIBUTE narrowClass{CKA_CLASS, narrow, sizeof(narrow[0])};
    // Where CK_ULONG has 4 bytes the buffer would be large enough, so the check applies only to
    // wider ones.
    if (sizeof(CK_ULONG) > sizeof(narrow[0])) {
        EXPECT_EQ(C_GetAttributeValue(ro, h, &narrowClass, 1), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(narrowClass.ulValueLen, CK_UNAVAILABLE_INFORMATION);
        EXPECT_EQ(narrow[1], 0x22222222u);
    }
    // The library's vendor attributes are not the applications' to read.
    CK_ULONG access = 0;
    CK_ATTRIBUTE vendor[] = {{CKA_LABEL, label, sizeof(label)}, {CKA_VENDOR_ACCESS_FLAGS, &access, sizeof(access)}};
    // The error covers the call as a whole, yet the label entry is still filled; each entry's
    // length tells whether it was served.
    EXPECT_EQ(C_GetAttributeValue(ro, h, vendor, 2), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(vendor[0].ulValueLen, 6u);
    EXPECT_EQ(vendor[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);

    // A type of a later PKCS#11 version: the others are filled all the same.
    CK_BBOOL always = 0x55;
    CK_ATTRIBUTE mixed[] = {{CKA_LABEL, label, sizeof(label)}, {0x202, &always, 1}};
    EXPECT_EQ(C_GetAttributeValue(ro, h, mixed, 2), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(mixed[0].ulValueLen, 6u);
    EXPECT_EQ(mixed[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);

    EXPECT_EQ(C_GetAttributeValue(ro, 0x7777, t, 2), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(ObjectsTest, SearchReturnsEachMatchOnce)
{
    CK_OBJECT_HANDLE a, b, c, other;
    ASSERT_EQ(CreateData(ro, "match", &a), CKR_OK);
    ASSERT_EQ(CreateData(ro, "match", &b), CKR_OK);
    ASSERT_EQ(CreateData(ro, "other", &other), CKR_OK);
    ASSERT_EQ(CreateData(ro, "match", &c), CKR_OK);

    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BYTE match[] = {'m', 'a', 't', 'c', 'h'};
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_LABEL, match, sizeof(match)}};
    // Three of the four objects match, with "other" created between them, so the search has to
    // skip one and go on.
    ASSERT_EQ(C_FindObjectsInit(ro, t, 2), CKR_OK);
    // The refused second start leaves the first search intact, as the loop below goes on reading
    // it.
    EXPECT_EQ(C_FindObjectsInit(ro, t, 2), CKR_OPERATION_ACTIVE);
    std::vector<CK_OBJECT_HANDLE> seen;
    // Three calls fetch one match each and the fourth finds nothing more. count starts at 9, so
    // the final 0 must have been written by the call.
    for (int call = 0; call < 4; ++call) {
        CK_OBJECT_HANDLE found = 0;
        CK_ULONG count = 9;
        ASSERT_EQ(C_FindObjects(ro, &found, 1, &count), CKR_OK);
        if (call < 3) {
            ASSERT_EQ(count, 1u);
            seen.push_back(found);
        } else {
            EXPECT_EQ(count, 0u);
        }
    }
    // Also fixes the order: matches come back as they were created.
    EXPECT_EQ(seen, (std::vector<CK_OBJECT_HANDLE>{a, b, c}));
    ASSERT_EQ(C_FindObjectsFinal(ro), CKR_OK);
    CK_ULONG count;
    CK_OBJECT_HANDLE found;
    EXPECT_EQ(C_FindObjects(ro, &found, 1, &count), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(C_FindObjectsFinal(ro), CKR_OPERATION_NOT_INITIALIZED);
    // The refusal must not leave a search active, or the C_FindObjectsInit within FindAll would
    // fail next.
    EXPECT_EQ(C_FindObjectsInit(ro, nullptr, 1), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(FindAll(ro, nullptr, 0).size(), 4u) << "an empty template matches every object";
}

TEST_F(ObjectsTest, SearchStopsAtTheHandleLimit)
{
    for (int i = 0; i < 250; ++i) {
        CK_OBJECT_HANDLE h;
        ASSERT_EQ(CreateData(ro, "many", &h), CKR_OK);
    }
    // All 250 creations succeed; only the search is cut off. With full chunks of 7, 28 calls give
    // 196 handles, the next gives 3 and the last 0.
    EXPECT_EQ(FindAll(ro, nullptr, 0, 7).size(), 199u);
}

TEST_F(ObjectsTest, CopyChangeAndDestroy)
{
    CK_OBJECT_HANDLE original;
    ASSERT_EQ(CreateData(ro, "original", &original), CKR_OK);
    CK_BYTE newLabel[] = {'c', 'o', 'p', 'y'};
    CK_ATTRIBUTE change{CKA_LABEL, newLabel, sizeof(newLabel)};
    CK_OBJECT_HANDLE copy = 0;
    // The template overrides the label only; the value comes over from the original, as the read
    // below shows.
    ASSERT_EQ(C_CopyObject(ro, original, &change, 1, &copy), CKR_OK);
    EXPECT_NE(copy, original);
    CK_BYTE value[8], label[16];
    CK_ATTRIBUTE read[] = {{CKA_VALUE, value, sizeof(value)}, {CKA_LABEL, label, sizeof(label)}};
    ASSERT_EQ(C_GetAttributeValue(ro, copy, read, 2), CKR_OK);
    EXPECT_EQ(read[0].ulValueLen, 4u);
    EXPECT_EQ(value[0], 0xDE);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(label), read[1].ulValueLen), "copy");

    // Session objects may change in a read-only session; a fixed one may not.
    CK_BYTE renamed[] = {'r', 'e', 'n'};
    CK_ATTRIBUTE rename{CKA_LABEL, renamed, sizeof(renamed)};
    EXPECT_EQ(C_SetAttributeValue(ro, copy, &rename, 1), CKR_OK);
    CK_BBOOL no = CK_FALSE;
    CK_OBJECT_HANDLE fixed;
    ASSERT_EQ(CreateData(ro, "fixed", &fixed, {{CKA_MODIFIABLE, &no, 1}}), CKR_OK);
    // The same rename has just worked on the copy, so CKA_MODIFIABLE set to false at creation is
    // what stops it.
    EXPECT_EQ(C_SetAttributeValue(ro, fixed, &rename, 1), CKR_ATTRIBUTE_READ_ONLY);

    // Only the creating session destroys a session object.
    CK_SESSION_HANDLE second;
    ASSERT_EQ(C_OpenSession(kCryptoTokenSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &second), CKR_OK);
    // The answer is an invalid handle, not a missing right, and the object survives: ro can still
    // destroy it on the next line.
    EXPECT_EQ(C_DestroyObject(second, copy), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(C_DestroyObject(ro, copy), CKR_OK);
    EXPECT_EQ(C_GetAttributeValue(ro, copy, read, 2), CKR_OBJECT_HANDLE_INVALID);

    // Closing a session takes its objects along.
    CK_OBJECT_HANDLE mine;
    ASSERT_EQ(CreateData(second, "second's", &mine), CKR_OK);
    ASSERT_EQ(C_CloseSession(second), CKR_OK);
    // Read through ro, because the handle of second is itself gone after the close.
    EXPECT_EQ(C_GetAttributeValue(ro, mine, read, 2), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(ObjectsTest, PrivateObjectsGoWithTheLogout)
{
    CK_SESSION_HANDLE rw;
    ASSERT_EQ(C_OpenSession(kTestSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw), CKR_OK);
    CK_UTF8CHAR pin[] = "1234";
    ASSERT_EQ(C_Login(rw, CKU_USER, pin, 4), CKR_OK);
    CK_BBOOL yes = CK_TRUE;
    CK_OBJECT_HANDLE secret, plain;
    ASSERT_EQ(CreateData(rw, "secret", &secret, {{CKA_PRIVATE, &yes, 1}}), CKR_OK);
    ASSERT_EQ(CreateData(rw, "plain", &plain), CKR_OK);
    EXPECT_EQ(FindAll(rw, nullptr, 0).size(), 2u);
    ASSERT_EQ(C_Logout(rw), CKR_OK);
    // The logout removes the private object and keeps the public one, though both belong to the
    // same open session.
    EXPECT_EQ(FindAll(rw, nullptr, 0), (std::vector<CK_OBJECT_HANDLE>{plain}));
    // Logging in again tells removed from hidden: a hidden object would show up once more.
    ASSERT_EQ(C_Login(rw, CKU_USER, pin, 4), CKR_OK);
    EXPECT_EQ(FindAll(rw, nullptr, 0), (std::vector<CK_OBJECT_HANDLE>{plain}))
        << "private session objects are gone for good";
}
