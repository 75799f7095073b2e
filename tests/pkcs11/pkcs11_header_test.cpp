// The PKCS#11 header's layout on this target: Windows byte-packs every structure
// and has a 32-bit CK_ULONG; Linux uses natural alignment and a 64-bit CK_ULONG.
#include "pkcs11.h"

#include <cstddef>

#include <gtest/gtest.h>

namespace {

// The width of CK_ULONG alone picks the column of expected values; packing is not tested here, so
// a build with a 4-byte CK_ULONG but natural alignment fails the assertions below.
constexpr bool kWindowsAbi = sizeof(CK_ULONG) == 4;

constexpr std::size_t Pick(std::size_t windows, std::size_t unix) { return kWindowsAbi ? windows : unix; }

// The figures below count every pointer as 8 bytes.
static_assert(sizeof(void*) == 8, "both targets are 64-bit");
static_assert(sizeof(CK_BYTE) == 1 && sizeof(CK_BBOOL) == 1 && sizeof(CK_VERSION) == 2);
static_assert(sizeof(CK_ULONG) == Pick(4, 8));
static_assert(sizeof(CK_ATTRIBUTE) == Pick(16, 24));
// Packed, the pointer follows the 4-byte type directly; the length then sits at 4 + 8 = 12,
// against 8 + 8 = 16 on Linux.
static_assert(offsetof(CK_ATTRIBUTE, pValue) == Pick(4, 8));
static_assert(offsetof(CK_ATTRIBUTE, ulValueLen) == Pick(12, 16));
static_assert(sizeof(CK_MECHANISM) == Pick(16, 24));
static_assert(sizeof(CK_MECHANISM_INFO) == Pick(12, 24));
static_assert(sizeof(CK_INFO) == Pick(72, 88));
// The version and a 32-byte text end at 34, which natural alignment rounds up to 40 for an 8-byte
// CK_ULONG.
static_assert(offsetof(CK_INFO, flags) == Pick(34, 40));
static_assert(offsetof(CK_INFO, libraryVersion) == Pick(70, 80));
static_assert(sizeof(CK_SLOT_INFO) == Pick(104, 112));
static_assert(offsetof(CK_SLOT_INFO, hardwareVersion) == Pick(100, 104));
static_assert(sizeof(CK_TOKEN_INFO) == Pick(160, 208));
static_assert(offsetof(CK_TOKEN_INFO, flags) == 96);
// Four texts fill the first 96 bytes on both targets, then eleven CK_ULONG fields follow: 96 + 44
// = 140 or 96 + 88 = 184.
static_assert(offsetof(CK_TOKEN_INFO, hardwareVersion) == Pick(140, 184));
static_assert(offsetof(CK_TOKEN_INFO, utcTime) == Pick(144, 188));
static_assert(sizeof(CK_SESSION_INFO) == Pick(16, 32));
static_assert(sizeof(CK_DATE) == 8);
static_assert(sizeof(CK_C_INITIALIZE_ARGS) == Pick(44, 48));
static_assert(offsetof(CK_C_INITIALIZE_ARGS, pReserved) == Pick(36, 40));
static_assert(sizeof(CK_RC2_CBC_PARAMS) == Pick(12, 16));
static_assert(sizeof(CK_RC2_PARAMS) == sizeof(CK_ULONG));
static_assert(sizeof(CK_RC2_MAC_GENERAL_PARAMS) == Pick(8, 16));
static_assert(sizeof(CK_RSA_PKCS_OAEP_PARAMS) == Pick(24, 40));
static_assert(sizeof(CK_PBE_PARAMS) == Pick(36, 48));
// The function list: the version, then 68 pointers with no padding on Windows.
static_assert(offsetof(CK_FUNCTION_LIST, C_Initialize) == Pick(2, 8));
// 2 + 544 = 546 bytes packed, 8 + 544 = 552 aligned.
static_assert(sizeof(CK_FUNCTION_LIST) == Pick(2, 8) + 68 * sizeof(void*));

// The positions in the list of a few functions, in the order of the standard.
#define COUNT_ONE(name, params, args) +1
// Each entry of the list macro expands to +1, so the sum, started by the 0, is the number of
// entries.
constexpr int kFunctionCount = 0 CK_PKCS11_FUNCTIONS(COUNT_ONE);
#undef COUNT_ONE
static_assert(kFunctionCount == 68);

// Subtracting the first pointer's offset cancels the version and its padding, so one index holds
// for both targets: C_OpenSession at 98 or 104 gives 12.
std::size_t Slot(std::size_t offset) { return (offset - offsetof(CK_FUNCTION_LIST, C_Initialize)) / sizeof(void*); }

} // namespace

// The size check can't notice two pointers swapped, as all are equally wide; a caller would then
// reach the wrong function.
TEST(Pkcs11Header, FunctionListOrder)
{
    EXPECT_EQ(Slot(offsetof(CK_FUNCTION_LIST, C_Initialize)), 0u);
    EXPECT_EQ(Slot(offsetof(CK_FUNCTION_LIST, C_GetFunctionList)), 3u);
    EXPECT_EQ(Slot(offsetof(CK_FUNCTION_LIST, C_OpenSession)), 12u);
    EXPECT_EQ(Slot(offsetof(CK_FUNCTION_LIST, C_Login)), 18u);
    EXPECT_EQ(Slot(offsetof(CK_FUNCTION_LIST, C_FindObjectsFinal)), 28u);
    EXPECT_EQ(Slot(offsetof(CK_FUNCTION_LIST, C_EncryptInit)), 29u);
    EXPECT_EQ(Slot(offsetof(CK_FUNCTION_LIST, C_DigestKey)), 40u);
    EXPECT_EQ(Slot(offsetof(CK_FUNCTION_LIST, C_SignInit)), 42u);
    EXPECT_EQ(Slot(offsetof(CK_FUNCTION_LIST, C_VerifyRecover)), 53u);
    EXPECT_EQ(Slot(offsetof(CK_FUNCTION_LIST, C_GenerateKey)), 58u);
    EXPECT_EQ(Slot(offsetof(CK_FUNCTION_LIST, C_GenerateRandom)), 64u);
    // Index 67 is the last of the 68 pointers.
    EXPECT_EQ(Slot(offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent)), 67u);
}

TEST(Pkcs11Header, ConstantsFromTheStandard)
{
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, 0x190u);
    EXPECT_EQ(CKR_MUTEX_NOT_LOCKED, 0x1A1u);
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, 0x150u);
    EXPECT_EQ(CKA_MODIFIABLE, 0x170u);
    // The top bit is set, so the value fits a 32-bit CK_ULONG only because that type is unsigned.
    EXPECT_EQ(CKA_VENDOR_ACCESS_FLAGS, 0x80000003u);
    EXPECT_EQ(CKM_RC2_CBC_PAD, 0x105u);
    EXPECT_EQ(CKM_SHA_1, 0x220u);
    EXPECT_EQ(CKM_AES_CBC_PAD, 0x1085u);
    EXPECT_EQ(CKF_TOKEN_INITIALIZED, 0x400u);
    EXPECT_EQ(CKS_RW_SO_FUNCTIONS, 4u);
    EXPECT_EQ(CKK_DES3, 0x15u);
}
