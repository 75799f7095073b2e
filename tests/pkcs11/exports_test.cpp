// Every export's return-code list and code mappings, in one table: for each
// export the test token or engine answers every code from 0 to 0x1A1 and a
// vendor code, and the export must pass exactly the (mapped) codes of its
// list and turn every other code into CKR_GENERAL_ERROR.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestToken.h"
#include "pkcs11.h"
#include "pkcs11/ReturnCodes.h"
#include "pkcs11/Session.h"

namespace {

// The slot the fixture plants its test token in; kept apart from slot 1000, which the library's
// own crypto token uses.
constexpr CK_SLOT_ID kSlot = 5;

// Names the field of TestBehaviour that Inject sets: token, engineInit or engine. Update and final
// exports need the engine's start to succeed first, so a code for their engine must not already
// fail the init call.
enum class Where { Token, EngineInit, Engine };

CK_RV Same(CK_RV rv) { return rv; }
// The translation shared by the exports that work on a running session: a token that has gone is
// reported as a closed session. The maps that end in E() inherit this rule.
CK_RV E(CK_RV rv) { return rv == CKR_TOKEN_NOT_PRESENT ? CKR_SESSION_CLOSED : rv; }
// Decryption's input is ciphertext, so the engine's complaints about data are renamed:
// CKR_DATA_LEN_RANGE becomes CKR_ENCRYPTED_DATA_LEN_RANGE. No result here is the input of a later
// step, so a code is changed at most once.
CK_RV DE(CK_RV rv)
{
    rv = rv == CKR_DATA_INVALID ? CKR_ENCRYPTED_DATA_INVALID : rv;
    rv = rv == CKR_DATA_LEN_RANGE ? CKR_ENCRYPTED_DATA_LEN_RANGE : rv;
    return E(rv);
}
// The init exports that take a key report a bad object handle as a bad key handle. C_DigestInit
// has no key and is therefore tested with plain E.
CK_RV KeyInit(CK_RV rv) { return E(rv == CKR_OBJECT_HANDLE_INVALID ? CKR_KEY_HANDLE_INVALID : rv); }
// Both complaints about the form of a PIN collapse into the wrong-PIN answer. E is not applied, so
// CKR_TOKEN_NOT_PRESENT is looked up in the list unchanged.
CK_RV LoginMap(CK_RV rv) { return rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE ? CKR_PIN_INCORRECT : rv; }
// In wrapping, the data is the key being wrapped, so a data length error turns into a key size
// error.
CK_RV WrapMap(CK_RV rv) { return E(rv == CKR_DATA_LEN_RANGE ? CKR_KEY_SIZE_RANGE : rv); }
// The engine speaks of data and a key; the caller of C_UnwrapKey gave a wrapped key and an
// unwrapping key. Data codes are therefore renamed to the first and key codes to the second, for
// example CKR_KEY_SIZE_RANGE to CKR_UNWRAPPING_KEY_SIZE_RANGE. Codes without a case go through E.
CK_RV UnwrapMap(CK_RV rv)
{
    switch (rv) {
    case CKR_DATA_INVALID:
        return CKR_WRAPPED_KEY_INVALID;
    case CKR_DATA_LEN_RANGE:
        return CKR_WRAPPED_KEY_LEN_RANGE;
    case CKR_KEY_HANDLE_INVALID:
        return CKR_UNWRAPPING_KEY_HANDLE_INVALID;
    case CKR_KEY_SIZE_RANGE:
        return CKR_UNWRAPPING_KEY_SIZE_RANGE;
    case CKR_KEY_TYPE_INCONSISTENT:
        return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
    default:
        return E(rv);
    }
}
// Generation has no input key whose use could be forbidden, so that answer is expected to come out
// as an invalid mechanism.
CK_RV GenMap(CK_RV rv) { return E(rv == CKR_KEY_FUNCTION_NOT_PERMITTED ? CKR_MECHANISM_INVALID : rv); }

// Gives each test a started library, a planted slot and one open read/write session. The tests
// steer the slot by writing to b and then look at what the exports answer through h.
class ExportsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The library has to run before a slot can be planted, and the slot has to exist before a
        // session opens on it. A failed assertion here keeps the test body from running.
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        PlantTestSlot(kSlot, b);
        ASSERT_EQ(C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    }
    // Runs before the fixture's members are destroyed, so b still exists while the library shuts
    // down. Closing the session is left to C_Finalize.
    void TearDown() override { C_Finalize(nullptr); }

    // Drops a running operation through the internal session object, because an init export called
    // with a null mechanism answers CKR_ARGUMENTS_BAD and cannot be used to cancel. The handle h
    // must still name an open session, as the result of GetSession is used at once.
    void EndOperation() { LibraryObject()->GetSession(h)->ClearActiveMechanism(); }
    // Puts the session into a fresh operation of the given kind. It must run while b answers
    // CKR_OK, or the init call itself would fail. Key handle 0 is accepted by the init exports
    // here, unlike a made-up handle such as 0x4444 in KeyChecksAtTheStart.
    void Start(CK_RV (*init)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
    {
        // The previous round may have left its operation running, and init would then answer
        // CKR_OPERATION_ACTIVE.
        EndOperation();
        ASSERT_EQ(init(h, &mechanism, 0), CKR_OK);
    }
    // The result is ignored on purpose: if nobody is logged in, the wanted state is already there.
    void LoggedOut() { C_Logout(h); }
    CK_RV LoginUser()
    {
        CK_UTF8CHAR pin[] = "1234";
        return C_Login(h, CKU_USER, pin, 4);
    }

    // One row of the table. The test calls prepare while everything answers CKR_OK, injects a code
    // at where, runs call, and compares the answer with map's result after the export's list was
    // applied.
    struct Case {
        // Also the key for ExportCodeList, so it must be spelled exactly like the export.
        std::string name;
        Where where;
        // The translation the export is expected to make before it consults its list.
        CK_RV (*map)(CK_RV);
        // Runs again before each code, since the call before it may have ended the operation, the
        // login or the search.
        std::function<void()> prepare;
        std::function<CK_RV()> call;
        // Codes a token reports inside the template, not as its answer.
        std::vector<CK_RV> skip = {};
    };

    // Builds the table. Many of the lambdas hold this, so the rows may not be used after the
    // fixture is gone.
    std::vector<Case> Cases()
    {
        // These buffers are static so that they outlive this method; the lambdas run after it has
        // returned and can use them without a capture.
        static CK_BYTE data[32] = {1, 2, 3};
        static CK_BYTE out[64];
        static CK_ULONG outLength;
        // Sets the length back to 64 for each call. An export overwrites it with the size of its
        // output, and without the reset a later call would be offered that smaller room.
        auto room = [] {
            outLength = sizeof(out);
            return &outLength;
        };
        auto none = [] {};
        // The exports take a non-const pointer, hence the cast. The literal lives as long as the
        // program, so the lambdas may copy the pointer, but nothing may write through it.
        CK_UTF8CHAR* pin = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>("1234"));
        std::vector<Case> cases = {
            {"C_GetTokenInfo", Where::Token, Same, none,
             [] {
                 CK_TOKEN_INFO i;
                 return C_GetTokenInfo(kSlot, &i);
             }},
            {"C_GetMechanismList", Where::Token, Same, none,
             [] {
                 // A null list asks for the count alone, which already needs the token's answer.
                 CK_ULONG n = 0;
                 return C_GetMechanismList(kSlot, nullptr, &n);
             }},
            {"C_GetMechanismInfo", Where::Token, Same, none,
             [] {
                 CK_MECHANISM_INFO i;
                 return C_GetMechanismInfo(kSlot, CKM_SHA_1, &i);
             }},
            {"C_InitToken", Where::Token, Same, none, [pin] { return C_InitToken(kSlot, pin, 4, pin); }},
            {"C_OpenSession", Where::Token, Same, none,
             [] {
                 CK_SESSION_HANDLE s;
                 const CK_RV rv = C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
                 // Closes the extra session when the injected code was CKR_OK, so that the session
                 // opened by SetUp stays the only one.
                 if (rv == CKR_OK)
                     C_CloseSession(s);
                 return rv;
             }},
            {"C_Login", Where::Token, LoginMap, [this] { LoggedOut(); },
             [this, pin] { return C_Login(h, CKU_USER, pin, 4); }},
            {"C_Logout", Where::Token, Same,
             [this] {
                 // Logging out first makes the login start from a known state. A successful
                 // C_Logout ends the login, so it has to be made anew for each code.
                 LoggedOut();
                 LoginUser();
             },
             [this] { return C_Logout(h); }},
            {"C_InitPIN", Where::Token, Same,
             [this] {
                 // Setting the user's PIN is the security officer's right, and that login cannot
                 // happen while the user is logged in.
                 LoggedOut();
                 CK_UTF8CHAR so[] = "87654321";
                 C_Login(h, CKU_SO, so, 8);
             },
             [this, pin] { return C_InitPIN(h, pin, 4); }},
            {"C_SetPIN", Where::Token, Same, [this] { LoggedOut(); },
             [this, pin] { return C_SetPIN(h, pin, 4, pin, 4); }},
            {"C_UnblockPIN", Where::Token, Same, none, [this, pin] { return C_UnblockPIN(h, pin, 4, pin, 4); }},
            {"C_SeedRandom", Where::Token, Same, none, [this] { return C_SeedRandom(h, data, 4); }},
            {"C_GenerateRandom", Where::Token, Same, none, [this] { return C_GenerateRandom(h, out, 8); }},
            {"C_GetOperationState", Where::Engine, Same, [this] { Start(C_DigestInit2); },
             [this, room] { return C_GetOperationState(h, out, room()); }},
            {"C_SetOperationState", Where::Engine, Same, none,
             [this] {
                 // The first four bytes are the mechanism, as in the states that
                 // SavedOperationState checks; the four after it are handed on as the engine's
                 // part. The round with CKR_OK leaves the restored digest running and nothing ends
                 // it, so later rounds also need the export to accept a state over a running
                 // operation.
                 CK_BYTE state[8] = {0x77, 0, 0, 0x80, 9, 9, 9, 9};
                 return C_SetOperationState(h, state, sizeof(state), 0, 0);
             }},
            {"C_EncryptInit", Where::EngineInit, KeyInit, [this] { EndOperation(); },
             [this] { return C_EncryptInit(h, &mechanism, 0); }},
            {"C_DecryptInit", Where::EngineInit, KeyInit, [this] { EndOperation(); },
             [this] { return C_DecryptInit(h, &mechanism, 0); }},
            {"C_DigestInit", Where::EngineInit, E, [this] { EndOperation(); },
             [this] { return C_DigestInit(h, &mechanism); }},
            {"C_SignInit", Where::EngineInit, KeyInit, [this] { EndOperation(); },
             [this] { return C_SignInit(h, &mechanism, 0); }},
            {"C_SignRecoverInit", Where::EngineInit, KeyInit, [this] { EndOperation(); },
             [this] { return C_SignRecoverInit(h, &mechanism, 0); }},
            {"C_VerifyInit", Where::EngineInit, KeyInit, [this] { EndOperation(); },
             [this] { return C_VerifyInit(h, &mechanism, 0); }},
            {"C_VerifyRecoverInit", Where::EngineInit, KeyInit, [this] { EndOperation(); },
             [this] { return C_VerifyRecoverInit(h, &mechanism, 0); }},
            {"C_Encrypt", Where::Engine, E, [this] { Start(C_EncryptInit); },
             [this, room] { return C_Encrypt(h, data, 8, out, room()); }},
            {"C_EncryptUpdate", Where::Engine, E, [this] { Start(C_EncryptInit); },
             [this, room] { return C_EncryptUpdate(h, data, 8, out, room()); }},
            {"C_EncryptFinal", Where::Engine, E, [this] { Start(C_EncryptInit); },
             [this, room] { return C_EncryptFinal(h, out, room()); }},
            {"C_Decrypt", Where::Engine, DE, [this] { Start(C_DecryptInit); },
             [this, room] { return C_Decrypt(h, data, 8, out, room()); }},
            {"C_DecryptUpdate", Where::Engine, DE, [this] { Start(C_DecryptInit); },
             [this, room] { return C_DecryptUpdate(h, data, 8, out, room()); }},
            {"C_DecryptFinal", Where::Engine, DE, [this] { Start(C_DecryptInit); },
             [this, room] { return C_DecryptFinal(h, out, room()); }},
            {"C_Digest", Where::Engine, E, [this] { Start(C_DigestInit2); },
             [this, room] { return C_Digest(h, data, 8, out, room()); }},
            {"C_DigestUpdate", Where::Engine, E, [this] { Start(C_DigestInit2); },
             [this] { return C_DigestUpdate(h, data, 8); }},
            {"C_DigestKey", Where::Engine, E, [this] { Start(C_DigestInit2); },
             [this] { return C_DigestKey(h, 0x10001); }},
            {"C_DigestFinal", Where::Engine, E, [this] { Start(C_DigestInit2); },
             [this, room] { return C_DigestFinal(h, out, room()); }},
            {"C_Sign", Where::Engine, E, [this] { Start(C_SignInit); },
             [this, room] { return C_Sign(h, data, 8, out, room()); }},
            {"C_SignRecover", Where::Engine, E, [this] { Start(C_SignRecoverInit); },
             [this, room] { return C_SignRecover(h, data, 8, out, room()); }},
            {"C_Verify", Where::Engine, E, [this] { Start(C_VerifyInit); },
             [this] { return C_Verify(h, data, 8, data, 8); }},
            {"C_VerifyRecover", Where::Engine, E, [this] { Start(C_VerifyRecoverInit); },
             [this, room] { return C_VerifyRecover(h, data, 8, out, room()); }},
            {"C_WrapKey", Where::Engine, WrapMap, [this] { EndOperation(); },
             [this, room] { return C_WrapKey(h, &mechanism, 0x10001, 0x10002, out, room()); }},
            {"C_GenerateKey", Where::Engine, GenMap, [this] { EndOperation(); },
             [this] {
                 CK_OBJECT_HANDLE key;
                 return C_GenerateKey(h, &mechanism, nullptr, 0, &key);
             }},
            {"C_GenerateKeyPair", Where::Engine, GenMap, [this] { EndOperation(); },
             [this] {
                 CK_OBJECT_HANDLE pub, priv;
                 return C_GenerateKeyPair(h, &mechanism, nullptr, 0, nullptr, 0, &pub, &priv);
             }},
            {"C_UnwrapKey", Where::Engine, UnwrapMap, [this] { EndOperation(); },
             [this] {
                 CK_OBJECT_HANDLE key;
                 return C_UnwrapKey(h, &mechanism, 0x10001, data, 8, nullptr, 0, &key);
             }},
            {"C_CreateObject", Where::Token, Same, none,
             [this] {
                 // CKA_TOKEN makes this a token object, so its creation has to go to the token and
                 // meets the injected code. The objects in KeyChecksAtTheStart leave it out and
                 // are session objects.
                 CK_OBJECT_CLASS cls = CKO_DATA;
                 CK_BBOOL yes = CK_TRUE;
                 CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_TOKEN, &yes, 1}};
                 CK_OBJECT_HANDLE object;
                 return C_CreateObject(h, t, 2, &object);
             }},
            {"C_GetAttributeValue",
             Where::Token,
             Same,
             none,
             [this] {
                 CK_BYTE label[8];
                 CK_ATTRIBUTE t{CKA_LABEL, label, sizeof(label)};
                 return C_GetAttributeValue(h, 0x10001, &t, 1);
             },
             {CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID, CKR_BUFFER_TOO_SMALL}},
            {"C_SetAttributeValue", Where::Token, Same, none,
             [this] {
                 CK_BYTE label[4] = {'a', 'b', 'c', 'd'};
                 CK_ATTRIBUTE t{CKA_LABEL, label, sizeof(label)};
                 return C_SetAttributeValue(h, 0x10001, &t, 1);
             }},
            {"C_FindObjects", Where::Token, E,
             [this] {
                 // Ends the search of the previous round, since a second C_FindObjectsInit is
                 // refused while one is active. In the first round there is no search to end, and
                 // the result is ignored.
                 C_FindObjectsFinal(h);
                 C_FindObjectsInit(h, nullptr, 0);
             },
             [this] {
                 CK_OBJECT_HANDLE found[4];
                 CK_ULONG count = 0;
                 return C_FindObjects(h, found, 4, &count);
             }},
        };
        return cases;
    }

    // Gives C_DigestInit the three-argument shape that Start expects; the key handle is dropped
    // because a digest has no key.
    static CK_RV C_DigestInit2(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE) { return C_DigestInit(s, m); }

    // Sets all three answers to CKR_OK first, so at most one place fails at a time.
    // Inject(Where::Engine, CKR_DATA_INVALID) leaves token and engineInit at CKR_OK, and the code
    // can only come from the running engine.
    void Inject(Where where, CK_RV rv)
    {
        b.token = b.engineInit = b.engine = CKR_OK;
        (where == Where::Token ? b.token : where == Where::EngineInit ? b.engineInit : b.engine) = rv;
    }

    // Shared with the planted slot: the tests write the answers they want here and read
    // engineCount back.
    TestBehaviour b;
    CK_SESSION_HANDLE h = 0;
    // Carries no parameter; wrapping and unwrapping refuse a mechanism that has one.
    CK_MECHANISM mechanism{kTestMechanism, nullptr, 0};
};

} // namespace

// Runs every row of Cases() against every injected code and works out the expected answer from the
// row's map and the export's own list.
TEST_F(ExportsTest, EveryCodeThroughEveryList)
{
    std::vector<CK_RV> injected;
    // Gives 418 codes, 0 to 0x1A1 inclusive, whether or not the standard defines them; with the
    // vendor code each row gets up to 419 rounds.
    for (CK_RV rv = 0; rv <= 0x1A1; ++rv)
        injected.push_back(rv);
    injected.push_back(CKR_VENDOR_DEFINED + 1);
    int mismatches = 0;
    for (const Case& c : Cases()) {
        const CodeSet* list = ExportCodeList(c.name);
        // Stops the test for a name without a list, as the pointer is used below.
        ASSERT_NE(list, nullptr) << c.name;
        for (CK_RV rv : injected) {
            if (std::find(c.skip.begin(), c.skip.end(), rv) != c.skip.end())
                continue;
            // The preparation must meet a working token and engine; otherwise the code would fail
            // a login or an init instead of the call under test.
            Inject(c.where, CKR_OK);
            c.prepare();
            Inject(c.where, rv);
            const CK_RV got = c.call();
            // Back to CKR_OK at once, so that no injected failure is left for TearDown after the
            // last round.
            Inject(c.where, CKR_OK);
            const CK_RV mapped = c.map(rv);
            // The map comes before the list. For a row with E, CKR_TOKEN_NOT_PRESENT becomes
            // CKR_SESSION_CLOSED, and it is this second code that the list must contain; if it
            // does not, CKR_GENERAL_ERROR is expected. CKR_OK is looked up in the same way.
            const CK_RV expected = list->Contains(mapped) ? mapped : CKR_GENERAL_ERROR;
            // The counter moves on mismatches alone. The first 19 are printed in full and the rest
            // are just counted, so one broken map does not flood the output.
            if (got != expected && ++mismatches < 20)
                ADD_FAILURE() << c.name << " with 0x" << std::hex << rv << " answered 0x" << got << ", expected 0x"
                              << expected;
        }
    }
    // Still fails the test with the total when some of the mismatches were not printed.
    EXPECT_EQ(mismatches, 0);
}

// Covers exports that answer the same whatever the token says, and the size and end of the code
// table.
TEST_F(ExportsTest, ConstantAnswersAndTheListTable)
{
    EXPECT_EQ(kExportCodes.size(), 69u);
    EXPECT_EQ(kExportCodes.back().name, "C_UnblockPIN");
    // The null pointer shows that the fixed answer comes without a look at the arguments; the
    // calls below do the same.
    EXPECT_EQ(C_GetObjectSize(h, 1, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_DigestEncryptUpdate(h, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_DecryptDigestUpdate(h, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_SignEncryptUpdate(h, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_DecryptVerifyUpdate(h, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_DeriveKey(h, nullptr, 0, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_GetFunctionStatus(h), CKR_FUNCTION_NOT_PARALLEL);
    EXPECT_EQ(C_CancelFunction(h), CKR_FUNCTION_NOT_PARALLEL);
    // Session exports with a handle that names no session.
    CK_SESSION_INFO info;
    // The fixture opens one session, so h + 1 names none.
    EXPECT_EQ(C_GetSessionInfo(h + 1, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_DigestInit(h + 1, &mechanism), CKR_SESSION_HANDLE_INVALID);
    // The null PINs do not matter here: the bad handle decides the answer.
    EXPECT_EQ(C_UnblockPIN(h + 1, nullptr, 0, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
}

// The output protocol of the data exports.
TEST_F(ExportsTest, LengthQueriesAndShortBuffers)
{
    CK_BYTE data[4] = {1, 2, 3, 4};
    CK_BYTE out[32];
    CK_ULONG length = 0;
    ASSERT_EQ(C_EncryptInit(h, &mechanism, 0), CKR_OK);
    // A null output buffer asks for the size and leaves the operation running. Four bytes of input
    // give 16 bytes of output from the test engine.
    EXPECT_EQ(C_Encrypt(h, data, 4, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 16u);
    // One byte less than needed, the largest buffer that must still be refused.
    length = 15;
    EXPECT_EQ(C_Encrypt(h, data, 4, out, &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 16u);
    length = sizeof(out);
    EXPECT_EQ(C_Encrypt(h, data, 4, out, &length), CKR_OK) << "the short buffer kept the operation";
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(out[0], 0xA5);
    // The successful call before this one ended the operation.
    EXPECT_EQ(C_Encrypt(h, data, 4, out, &length), CKR_OPERATION_NOT_INITIALIZED);

    // C_Sign keeps the operation after a short buffer too (v2.11 section 11.2).
    ASSERT_EQ(C_SignInit(h, &mechanism, 0), CKR_OK);
    length = 3;
    EXPECT_EQ(C_Sign(h, data, 4, out, &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 16u);
    length = sizeof(out);
    EXPECT_EQ(C_Sign(h, data, 4, out, &length), CKR_OK);
    EXPECT_EQ(C_Sign(h, data, 4, out, &length), CKR_OPERATION_NOT_INITIALIZED);

    // A running operation blocks a second start and goes on.
    ASSERT_EQ(C_EncryptInit(h, &mechanism, 0), CKR_OK);
    EXPECT_EQ(C_EncryptInit(h, &mechanism, 0), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(C_DigestInit(h, &mechanism), CKR_OPERATION_ACTIVE);
    length = sizeof(out);
    EXPECT_EQ(C_Encrypt(h, data, 4, out, &length), CKR_OK);

    // A mechanism the token lacks leaves no engine behind.
    CK_MECHANISM unknown{CKM_RC5_CBC, nullptr, 0};
    // The digest started next would answer CKR_OPERATION_ACTIVE if this failed start had left an
    // operation in the session.
    EXPECT_EQ(C_SignInit(h, &unknown, 0), CKR_MECHANISM_INVALID);
    EXPECT_EQ(C_DigestInit(h, &mechanism), CKR_OK);

    // Missing pointers are refused, not followed.
    EXPECT_EQ(C_Digest(h, data, 4, out, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_Digest(h, nullptr, 4, out, &length), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_EncryptInit(h, nullptr, 0), CKR_ARGUMENTS_BAD);
}

// Multi-part signing and verifying are not supported, yet the failed call must end the operation.
// Each following init proves it: it would answer CKR_OPERATION_ACTIVE if the old operation still
// ran.
TEST_F(ExportsTest, FailedMultiPartSignOrVerifyEndsTheOperation)
{
    CK_BYTE data[4] = {1, 2, 3, 4};
    ASSERT_EQ(C_SignInit(h, &mechanism, 0), CKR_OK);
    EXPECT_EQ(C_SignUpdate(h, data, 4), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_SignInit(h, &mechanism, 0), CKR_OK);
    CK_ULONG length = 0;
    EXPECT_EQ(C_SignFinal(h, nullptr, &length), CKR_FUNCTION_NOT_SUPPORTED);
    ASSERT_EQ(C_VerifyInit(h, &mechanism, 0), CKR_OK);
    EXPECT_EQ(C_VerifyUpdate(h, data, 4), CKR_FUNCTION_NOT_SUPPORTED);
    ASSERT_EQ(C_VerifyInit(h, &mechanism, 0), CKR_OK);
    EXPECT_EQ(C_VerifyFinal(h, data, 4), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_VerifyInit(h, &mechanism, 0), CKR_OK);
    // Another kind of operation is left alone.
    EndOperation();
    ASSERT_EQ(C_EncryptInit(h, &mechanism, 0), CKR_OK);
    EXPECT_EQ(C_SignUpdate(h, data, 4), CKR_FUNCTION_NOT_SUPPORTED);
    // Here the active answer is the wanted one: the failed C_SignUpdate did not touch the
    // encryption.
    EXPECT_EQ(C_EncryptInit(h, &mechanism, 0), CKR_OPERATION_ACTIVE);
}

// A one-shot verify ends its operation whether the signature is good or bad, so a second C_Verify
// needs a new init.
TEST_F(ExportsTest, VerifyEndsInEveryCase)
{
    CK_BYTE data[4] = {1, 2, 3, 4};
    ASSERT_EQ(C_VerifyInit(h, &mechanism, 0), CKR_OK);
    b.engine = CKR_SIGNATURE_INVALID;
    EXPECT_EQ(C_Verify(h, data, 4, data, 4), CKR_SIGNATURE_INVALID);
    // With the engine answering CKR_OK again, the next refusal can only come from the missing
    // operation.
    b.engine = CKR_OK;
    EXPECT_EQ(C_Verify(h, data, 4, data, 4), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(C_VerifyInit(h, &mechanism, 0), CKR_OK);
    EXPECT_EQ(C_Verify(h, data, 4, data, 4), CKR_OK);
    EXPECT_EQ(C_Verify(h, data, 4, data, 4), CKR_OPERATION_NOT_INITIALIZED);
}

// Saves a digest's state, refuses two malformed states and restores the good one.
TEST_F(ExportsTest, SavedOperationState)
{
    ASSERT_EQ(C_DigestInit(h, &mechanism), CKR_OK);
    CK_ULONG length = 0;
    // The size query must leave the digest running, because the state itself is fetched by a
    // second call.
    ASSERT_EQ(C_GetOperationState(h, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 20u) << "4 bytes of mechanism and the engine's 16";
    std::vector<CK_BYTE> state(length);
    ASSERT_EQ(C_GetOperationState(h, state.data(), &length), CKR_OK);
    EXPECT_EQ(state[0], 0x77);
    EXPECT_EQ(state[3], 0x80);
    EXPECT_EQ(state[4], 0xA5);
    // Three bytes are one too few to hold the mechanism in front of the state.
    CK_BYTE shortState[3] = {0x77, 0, 0};
    EXPECT_EQ(C_SetOperationState(h, shortState, 3, 0, 0), CKR_SAVED_STATE_INVALID);
    // Long enough for a mechanism, but not the one the digest was saved with.
    CK_BYTE otherMechanism[4] = {0x20, 0x02, 0, 0};
    EXPECT_EQ(C_SetOperationState(h, otherMechanism, 4, 0, 0), CKR_SAVED_STATE_INVALID);
    EXPECT_EQ(C_SetOperationState(h, state.data(), length, 0, 0), CKR_OK);
    EXPECT_EQ(C_DigestInit(h, &mechanism), CKR_OPERATION_ACTIVE) << "the restored digest runs";
}

TEST_F(ExportsTest, WrapAndUnwrapRefuseMechanismParameters)
{
    CK_BYTE parameter[8] = {};
    CK_MECHANISM withParameter{kTestMechanism, parameter, sizeof(parameter)};
    CK_ULONG length = 0;
    // The parameter is refused even when only the length is asked for.
    EXPECT_EQ(C_WrapKey(h, &withParameter, 1, 2, nullptr, &length), CKR_MECHANISM_PARAM_INVALID);
    CK_OBJECT_HANDLE key;
    CK_BYTE wrapped[8] = {};
    EXPECT_EQ(C_UnwrapKey(h, &withParameter, 1, wrapped, 8, nullptr, 0, &key), CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(C_WrapKey(h, &mechanism, 1, 2, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 16u);
    // Matches the three wrap and unwrap calls above, the two refused ones included.
    EXPECT_EQ(b.engineCount, 3);
    EXPECT_EQ(C_DigestInit(h, &mechanism), CKR_OK) << "wrapping left no engine running";
}

// Checks what init and generation refuse by themselves: b answers CKR_OK throughout, so none of
// the errors is injected.
TEST_F(ExportsTest, KeyChecksAtTheStart)
{
    // A data object has no CKA_SIGN; a secret key says whether it may sign.
    CK_OBJECT_CLASS dataClass = CKO_DATA, secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE keyType = CKK_GENERIC_SECRET;
    CK_BYTE value[16] = {1};
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    CK_ATTRIBUTE data[] = {{CKA_CLASS, &dataClass, sizeof(dataClass)}};
    CK_ATTRIBUTE key[] = {{CKA_CLASS, &secretClass, sizeof(secretClass)},
                          {CKA_KEY_TYPE, &keyType, sizeof(keyType)},
                          {CKA_VALUE, value, sizeof(value)},
                          {CKA_SIGN, &no, 1},
                          {CKA_VERIFY, &yes, 1}};
    CK_OBJECT_HANDLE dataObject, secret;
    ASSERT_EQ(C_CreateObject(h, data, 1, &dataObject), CKR_OK);
    ASSERT_EQ(C_CreateObject(h, key, 5, &secret), CKR_OK);
    // No object has this handle, which must be told apart from an object of the wrong kind in the
    // next line.
    EXPECT_EQ(C_SignInit(h, &mechanism, 0x4444), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(C_SignInit(h, &mechanism, dataObject), CKR_KEY_TYPE_INCONSISTENT);
    // The key exists and is a secret key, but its CKA_SIGN is false.
    EXPECT_EQ(C_SignInit(h, &mechanism, secret), CKR_KEY_FUNCTION_NOT_PERMITTED);
    // Verify with recovery asks for CKA_VERIFY, as verify does.
    EXPECT_EQ(C_VerifyRecoverInit(h, &mechanism, secret), CKR_OK);
    // Ends the recovery operation; otherwise the C_DigestInit at the end would find it active.
    EndOperation();
    // Generation refuses attributes that only the library sets.
    CK_ATTRIBUTE local{CKA_LOCAL, &yes, 1};
    CK_OBJECT_HANDLE generated;
    EXPECT_EQ(C_GenerateKey(h, &mechanism, &local, 1, &generated), CKR_ATTRIBUTE_TYPE_INVALID);
    // A count of 1 with no template contradicts itself and is refused without reading the pointer.
    EXPECT_EQ(C_GenerateKey(h, &mechanism, nullptr, 1, &generated), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(C_DigestInit(h, &mechanism), CKR_OK) << "no generator left behind";
}
