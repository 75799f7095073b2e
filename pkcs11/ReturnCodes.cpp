/*
 * Ties each export's name to the set of codes it may answer, and replaces a code that falls
 * outside a given set. The two functions are independent: ExportCodeList finds a set by name,
 * while FilterReturnCode works with whatever set it is handed, whether from the table or straight
 * from the codes namespace. The table is constant, so concurrent reads need no lock.
 */
#include "pkcs11/ReturnCodes.h"

#include "common/Trace.h"

using namespace codes;

// The size is fixed here and in the header's declaration. One row too many does not compile, but
// one too few does: the last entry then has an empty name and an empty set.
const std::array<ExportCodes, 69> kExportCodes = {{
    {"C_Initialize", kInitialize},
    {"C_Finalize", kFinalize},
    {"C_GetInfo", kGetInfo},
    {"C_GetFunctionList", kGetFunctionList},
    {"C_GetSlotList", kGetSlotList},
    {"C_GetSlotInfo", kGetSlotInfo},
    {"C_GetTokenInfo", kGetTokenInfo},
    {"C_GetMechanismList", kGetMechanismList},
    {"C_GetMechanismInfo", kGetMechanismInfo},
    {"C_InitToken", kInitToken},
    {"C_InitPIN", kInitPIN},
    {"C_SetPIN", kSetPIN},
    {"C_OpenSession", kOpenSession},
    {"C_CloseSession", kCloseSession},
    {"C_CloseAllSessions", kCloseAllSessions},
    {"C_GetSessionInfo", kGetSessionInfo},
    {"C_GetOperationState", kGetOperationState},
    {"C_SetOperationState", kSetOperationState},
    {"C_Login", kLogin},
    {"C_Logout", kLogout},
    {"C_CreateObject", kCreateObject},
    {"C_CopyObject", kCopyObject},
    {"C_DestroyObject", kDestroyObject},
    {"C_GetObjectSize", kNotSupported},
    {"C_GetAttributeValue", kGetAttributeValue},
    {"C_SetAttributeValue", kSetAttributeValue},
    {"C_FindObjectsInit", kFindObjectsInit},
    {"C_FindObjects", kFindObjects},
    {"C_FindObjectsFinal", kFindObjectsFinal},
    {"C_EncryptInit", INIT},
    {"C_Encrypt", kEncrypt},
    {"C_EncryptUpdate", kEncryptUpdate},
    {"C_EncryptFinal", kEncryptFinal},
    {"C_DecryptInit", INIT},
    {"C_Decrypt", kDecrypt},
    {"C_DecryptUpdate", kDecryptUpdate},
    {"C_DecryptFinal", kDecryptFinal},
    {"C_DigestInit", kDigestInit},
    {"C_Digest", kDigest},
    {"C_DigestUpdate", kDigestUpdate},
    {"C_DigestKey", kDigestKey},
    {"C_DigestFinal", kDigestFinal},
    {"C_SignInit", INIT},
    {"C_Sign", kSign},
    {"C_SignUpdate", kNotSupported},
    {"C_SignFinal", kNotSupported},
    {"C_SignRecoverInit", INIT},
    {"C_SignRecover", kSignRecover},
    {"C_VerifyInit", INIT},
    {"C_Verify", kVerify},
    {"C_VerifyUpdate", kNotSupported},
    {"C_VerifyFinal", kNotSupported},
    {"C_VerifyRecoverInit", INIT},
    {"C_VerifyRecover", kVerifyRecover},
    {"C_DigestEncryptUpdate", kNotSupported},
    {"C_DecryptDigestUpdate", kNotSupported},
    {"C_SignEncryptUpdate", kNotSupported},
    {"C_DecryptVerifyUpdate", kNotSupported},
    {"C_GenerateKey", GEN},
    {"C_GenerateKeyPair", GEN},
    {"C_WrapKey", kWrapKey},
    {"C_UnwrapKey", kUnwrapKey},
    {"C_DeriveKey", kNotSupported},
    {"C_SeedRandom", kSeedRandom},
    {"C_GenerateRandom", kGenerateRandom},
    {"C_GetFunctionStatus", kNotParallel},
    {"C_CancelFunction", kNotParallel},
    {"C_WaitForSlotEvent", kWaitForSlotEvent},
    {"C_UnblockPIN", kUnblockPIN},
}};

// Compares names exactly, including case. The pointer refers into kExportCodes, so it stays valid
// and must not be freed.
const CodeSet* ExportCodeList(std::string_view name)
{
    for (const ExportCodes& entry : kExportCodes) {
        if (entry.name == name)
            return &entry.list;
    }
    return nullptr;
}

// Example: kNotParallel holds only CKR_FUNCTION_NOT_PARALLEL, so even CKR_OK becomes
// CKR_GENERAL_ERROR under it. The replacement is returned whether or not the list contains it.
CK_RV FilterReturnCode(CK_RV rv, const CodeSet& list)
{
    if (list.Contains(rv))
        return rv;
    // The caller sees only the replacement, so this trace is where the rejected value is kept.
    TraceLog("*** Invalid return code 0x%X, CKR_GENERAL_ERROR returned instead\n", rv);
    return CKR_GENERAL_ERROR;
}
