// The shared library as applications load it (libharnic.so / harnic.dll):
// exactly the 69 exports, a working function list, nothing internal visible.
#include <string>

#include <gtest/gtest.h>

#include "pkcs11.h"
#include "pkcs11/Harnic.h"
#include "pkcs11/ReturnCodes.h"
#include "platform/DynamicLibrary.h"

// Loads the library at run time and reaches it through looked-up symbols and its function list, as
// an application does.
TEST(SharedLibrary, ExportsAndFunctionList)
{
    platform::DynamicLibrary library;
    ASSERT_TRUE(library.Load(HARNIC_SHARED_LIBRARY)) << library.LastError();
    // The name is copied into a std::string because Symbol needs a terminated C string.
    for (const ExportCodes& entry : kExportCodes)
        EXPECT_NE(library.Symbol(std::string(entry.name).c_str()), nullptr) << entry.name;
    // The library's own classes and helpers stay inside.
    for (const char* hidden :
         {"ApiEnter", "_Z8ApiEnterv", "_Z8ApiLeavev", "TraceLog", "_Z12TraceSetPathPKc", "_ZN10CCryptoBox4InitEv"})
        EXPECT_EQ(library.Symbol(hidden), nullptr) << hidden;

    auto getList = library.Function<CK_C_GetFunctionList>("C_GetFunctionList");
    ASSERT_NE(getList, nullptr);
    CK_FUNCTION_LIST_PTR list = nullptr;
    ASSERT_EQ(getList(&list), CKR_OK);
    EXPECT_EQ(list->version.major, 2);
    EXPECT_EQ(list->version.minor, 11);
    // The list must hold the very addresses that are exported, so both ways of calling lead to the
    // same function.
    EXPECT_EQ(reinterpret_cast<void*>(list->C_WaitForSlotEvent), library.Symbol("C_WaitForSlotEvent"));
    EXPECT_EQ(reinterpret_cast<void*>(list->C_Initialize), library.Symbol("C_Initialize"));

    ASSERT_EQ(list->C_Initialize(nullptr), CKR_OK);
    CK_INFO info;
    ASSERT_EQ(list->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.libraryVersion.major, 3);
    CK_SLOT_ID slots[4];
    // On input this is the room in slots; the call replaces it with the number of slots found.
    CK_ULONG count = 4;
    ASSERT_EQ(list->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    ASSERT_GE(count, 1u);
    EXPECT_EQ(slots[0], 1000u);
    CK_SESSION_HANDLE session;
    ASSERT_EQ(list->C_OpenSession(1000, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    // C_UnblockPIN is not a member of the standard function list, so it is fetched by name.
    auto unblock = library.Function<CK_C_UnblockPIN>("C_UnblockPIN");
    ASSERT_NE(unblock, nullptr);
    CK_UTF8CHAR pin[] = "1234";
    EXPECT_EQ(unblock(session, pin, 4, pin, 4), CKR_FUNCTION_NOT_SUPPORTED) << "the crypto token has no PIN to unblock";
    // Shuts the library down while it is still loaded; the DynamicLibrary object goes at the end
    // of the test.
    EXPECT_EQ(list->C_Finalize(nullptr), CKR_OK);
}
