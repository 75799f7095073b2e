// The return-code lists of the exports.  Every export passes only the codes
// of its own list; anything else becomes CKR_GENERAL_ERROR, with a trace line.
#pragma once

#include "pkcs11.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

// A set of standard CK_RV values (all below 0x200 in v2.11).
class CodeSet {
public:
    // Being constexpr, it lets the sets below be built at compile time. A code of 0x200 or above
    // is dropped without an error.
    constexpr CodeSet(std::initializer_list<CK_RV> codes) { Add(codes); }
    // Returns a widened copy and leaves this set unchanged, so C and S can serve as bases for many
    // lists. Codes can only be added this way; a list that needs fewer must start from a smaller
    // base.
    constexpr CodeSet With(std::initializer_list<CK_RV> codes) const
    {
        CodeSet copy = *this;
        copy.Add(codes);
        return copy;
    }
    // Forms the union by OR-ing the words pairwise; codes present in both sets are harmless.
    constexpr CodeSet With(const CodeSet& other) const
    {
        CodeSet copy = *this;
        for (std::size_t i = 0; i < m_bits.size(); ++i)
            copy.m_bits[i] |= other.m_bits[i];
        return copy;
    }
    // The range test must come first: it keeps a large value, such as a vendor-defined code, from
    // indexing past the array. Example: CKR_BUFFER_TOO_SMALL is 0x150, or 336, so it is bit 16 of
    // word 5 (336 = 5 * 64 + 16).
    constexpr bool Contains(CK_RV rv) const { return rv < kLimit && (m_bits[rv / 64] >> (rv % 64)) & 1u; }

private:
    // Must stay a multiple of 64, because the word count is kLimit / 64: 512 / 64 gives 8 words.
    // Add and Contains both rely on it as their bound.
    static constexpr CK_RV kLimit = 0x200;
    constexpr void Add(std::initializer_list<CK_RV> codes)
    {
        for (CK_RV rv : codes) {
            // An ignored code is later reported as absent by Contains, so FilterReturnCode would
            // replace it. The one being shifted has to be 64 bits wide, since the shift count goes
            // up to 63.
            if (rv < kLimit)
                m_bits[rv / 64] |= std::uint64_t{1} << (rv % 64);
        }
    }
    // One bit per code, indexed by its value. The braces clear every word, so a set starts out
    // empty.
    std::array<std::uint64_t, kLimit / 64> m_bits{};
};

namespace codes {

// The common set, with CKR_ARGUMENTS_BAD: the library refuses NULL pointers
// that a call cannot do without instead of following them.
inline constexpr CodeSet C{
    CKR_OK,           CKR_CANCEL, CKR_HOST_MEMORY, CKR_GENERAL_ERROR, CKR_FUNCTION_FAILED, CKR_FUNCTION_NOT_SUPPORTED,
    CKR_ARGUMENTS_BAD};
// The base for calls that work on an open session. It already holds CKR_CRYPTOKI_NOT_INITIALIZED,
// which lists built from C have to add themselves.
inline constexpr CodeSet S = C.With({CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, CKR_SESSION_CLOSED,
                                     CKR_SESSION_HANDLE_INVALID, CKR_CRYPTOKI_NOT_INITIALIZED});
// Shared by the encrypt, decrypt, sign, sign-recover, verify and verify-recover init calls, so a
// code added here is let through by all six.
inline constexpr CodeSet INIT =
    S.With({CKR_FUNCTION_CANCELED, CKR_KEY_HANDLE_INVALID, CKR_KEY_SIZE_RANGE, CKR_KEY_TYPE_INCONSISTENT,
            CKR_KEY_FUNCTION_NOT_PERMITTED, CKR_MECHANISM_INVALID, CKR_MECHANISM_PARAM_INVALID, CKR_OPERATION_ACTIVE,
            CKR_USER_NOT_LOGGED_IN});
// With CKR_KEY_SIZE_RANGE: a key size below the mechanism's minimum.
inline constexpr CodeSet GEN =
    S.With({CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID, CKR_FUNCTION_CANCELED,
            CKR_KEY_SIZE_RANGE, CKR_MECHANISM_INVALID, CKR_MECHANISM_PARAM_INVALID, CKR_OPERATION_ACTIVE,
            CKR_SESSION_READ_ONLY, CKR_TEMPLATE_INCOMPLETE, CKR_TEMPLATE_INCONSISTENT, CKR_TOKEN_WRITE_PROTECTED,
            CKR_USER_NOT_LOGGED_IN});

// The lists of the exports.
inline constexpr CodeSet kInitialize{CKR_OK,
                                     CKR_CANCEL,
                                     CKR_HOST_MEMORY,
                                     CKR_GENERAL_ERROR,
                                     CKR_FUNCTION_FAILED,
                                     CKR_ARGUMENTS_BAD,
                                     CKR_CANT_LOCK,
                                     CKR_FUNCTION_NOT_SUPPORTED,
                                     CKR_CRYPTOKI_ALREADY_INITIALIZED};
// C_Finalize is not filtered; these are the codes it answers.
inline constexpr CodeSet kFinalize{CKR_OK, CKR_ARGUMENTS_BAD, CKR_CRYPTOKI_NOT_INITIALIZED};
inline constexpr CodeSet kGetInfo = C.With({CKR_CRYPTOKI_NOT_INITIALIZED});
// Built from nothing rather than from C. The function list may be fetched before C_Initialize, so
// CKR_CRYPTOKI_NOT_INITIALIZED has no place here.
inline constexpr CodeSet kGetFunctionList{CKR_OK, CKR_ARGUMENTS_BAD};
inline constexpr CodeSet kGetSlotList = C.With({CKR_BUFFER_TOO_SMALL, CKR_CRYPTOKI_NOT_INITIALIZED});
// The call takes a slot ID and no session handle, hence C as the base and no session codes.
inline constexpr CodeSet kGetSlotInfo = C.With({CKR_SLOT_ID_INVALID, CKR_DEVICE_ERROR, CKR_CRYPTOKI_NOT_INITIALIZED});
// Also the base of the two mechanism lists and of kInitToken; a code added here widens those three
// too.
inline constexpr CodeSet kGetTokenInfo =
    C.With({CKR_SLOT_ID_INVALID, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, CKR_TOKEN_NOT_PRESENT,
            CKR_TOKEN_NOT_RECOGNIZED, CKR_CRYPTOKI_NOT_INITIALIZED});
inline constexpr CodeSet kGetMechanismList = kGetTokenInfo.With({CKR_BUFFER_TOO_SMALL});
inline constexpr CodeSet kGetMechanismInfo = kGetTokenInfo.With({CKR_MECHANISM_INVALID});
// CKR_SESSION_EXISTS is needed because a token cannot be initialized while a session is open on
// it.
inline constexpr CodeSet kInitToken =
    kGetTokenInfo.With({CKR_PIN_INCORRECT, CKR_SESSION_EXISTS, CKR_TOKEN_WRITE_PROTECTED});
// No old PIN is passed to this call, so CKR_PIN_INCORRECT is left out; kSetPIN, whose call does
// take one, has it.
inline constexpr CodeSet kInitPIN = S.With(
    {CKR_PIN_INVALID, CKR_PIN_LEN_RANGE, CKR_SESSION_READ_ONLY, CKR_TOKEN_WRITE_PROTECTED, CKR_USER_NOT_LOGGED_IN});
inline constexpr CodeSet kSetPIN = S.With({CKR_PIN_INCORRECT, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE, CKR_PIN_LOCKED,
                                           CKR_SESSION_READ_ONLY, CKR_TOKEN_WRITE_PROTECTED});
// No session handle exists before this call succeeds, so the list starts from C and names the
// device codes one by one, without CKR_SESSION_CLOSED or CKR_SESSION_HANDLE_INVALID.
inline constexpr CodeSet kOpenSession =
    C.With({CKR_SLOT_ID_INVALID, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, CKR_SESSION_COUNT,
            CKR_SESSION_PARALLEL_NOT_SUPPORTED, CKR_SESSION_EXISTS, CKR_SESSION_READ_WRITE_SO_EXISTS,
            CKR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_RECOGNIZED, CKR_TOKEN_WRITE_PROTECTED, CKR_CRYPTOKI_NOT_INITIALIZED});
inline constexpr CodeSet kCloseSession = S;
// Works on a slot ID, unlike C_CloseSession, so it cannot simply reuse S.
inline constexpr CodeSet kCloseAllSessions =
    C.With({CKR_SLOT_ID_INVALID, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, CKR_TOKEN_NOT_PRESENT,
            CKR_CRYPTOKI_NOT_INITIALIZED});
inline constexpr CodeSet kGetSessionInfo = S;
inline constexpr CodeSet kGetOperationState =
    S.With({CKR_OPERATION_NOT_INITIALIZED, CKR_BUFFER_TOO_SMALL, CKR_STATE_UNSAVEABLE});
// The three key codes concern the keys a caller supplies again along with the saved state:
// missing, superfluous or different from those in use at the save.
inline constexpr CodeSet kSetOperationState =
    S.With({CKR_KEY_NOT_NEEDED, CKR_KEY_CHANGED, CKR_KEY_NEEDED, CKR_SAVED_STATE_INVALID});
// CKR_SESSION_READ_ONLY_EXISTS answers a security officer login while a read-only session is open.
inline constexpr CodeSet kLogin = S.With(
    {CKR_PIN_INCORRECT, CKR_PIN_EXPIRED, CKR_PIN_LOCKED, CKR_SESSION_READ_ONLY_EXISTS, CKR_USER_ALREADY_LOGGED_IN,
     CKR_USER_PIN_NOT_INITIALIZED, CKR_USER_TYPE_INVALID, CKR_USER_ANOTHER_ALREADY_LOGGED_IN, CKR_USER_TOO_MANY_TYPES});
inline constexpr CodeSet kLogout = S.With({CKR_USER_NOT_LOGGED_IN});
inline constexpr CodeSet kCreateObject =
    S.With({CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID, CKR_SESSION_READ_ONLY,
            CKR_TEMPLATE_INCOMPLETE, CKR_TEMPLATE_INCONSISTENT, CKR_TOKEN_WRITE_PROTECTED, CKR_USER_NOT_LOGGED_IN});
// Unlike kCreateObject it has no CKR_TEMPLATE_INCOMPLETE, since the source object supplies the
// attributes the template omits. It adds the codes for a bad source handle and for sensitive
// attributes.
inline constexpr CodeSet kCopyObject =
    S.With({CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID,
            CKR_OBJECT_HANDLE_INVALID, CKR_SESSION_READ_ONLY, CKR_TEMPLATE_INCONSISTENT, CKR_TOKEN_WRITE_PROTECTED,
            CKR_USER_NOT_LOGGED_IN});
inline constexpr CodeSet kDestroyObject =
    S.With({CKR_OBJECT_HANDLE_INVALID, CKR_SESSION_READ_ONLY, CKR_TOKEN_WRITE_PROTECTED, CKR_USER_NOT_LOGGED_IN});
// Does not hold CKR_OK. An export that gains a real implementation needs another list in
// kExportCodes, or its success would be filtered into CKR_GENERAL_ERROR.
inline constexpr CodeSet kNotSupported{CKR_FUNCTION_NOT_SUPPORTED};
inline constexpr CodeSet kNotParallel{CKR_FUNCTION_NOT_PARALLEL};
inline constexpr CodeSet kGetAttributeValue =
    S.With({CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID, CKR_OBJECT_HANDLE_INVALID, CKR_BUFFER_TOO_SMALL});
inline constexpr CodeSet kSetAttributeValue =
    S.With({CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID, CKR_OBJECT_HANDLE_INVALID,
            CKR_SESSION_READ_ONLY, CKR_TEMPLATE_INCONSISTENT, CKR_TOKEN_WRITE_PROTECTED, CKR_BUFFER_TOO_SMALL});
// CKR_OPERATION_ACTIVE means a search is already running in the session. The two lists that follow
// carry the opposite code, CKR_OPERATION_NOT_INITIALIZED, for calls made without a started search.
inline constexpr CodeSet kFindObjectsInit =
    S.With({CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID, CKR_OPERATION_ACTIVE, CKR_TEMPLATE_INCONSISTENT});
inline constexpr CodeSet kFindObjects = S.With({CKR_OPERATION_NOT_INITIALIZED});
inline constexpr CodeSet kFindObjectsFinal = S.With({CKR_OPERATION_NOT_INITIALIZED});
inline constexpr CodeSet kEncrypt = S.With(
    {CKR_DATA_INVALID, CKR_DATA_LEN_RANGE, CKR_FUNCTION_CANCELED, CKR_OPERATION_NOT_INITIALIZED, CKR_BUFFER_TOO_SMALL});
inline constexpr CodeSet kEncryptUpdate = kEncrypt.With({CKR_KEY_FUNCTION_NOT_PERMITTED});
// Starts from S because With cannot remove CKR_DATA_INVALID from kEncrypt. The final call takes no
// data, but the total length may still turn out wrong, so CKR_DATA_LEN_RANGE remains.
inline constexpr CodeSet kEncryptFinal =
    S.With({CKR_DATA_LEN_RANGE, CKR_FUNCTION_CANCELED, CKR_OPERATION_NOT_INITIALIZED, CKR_BUFFER_TOO_SMALL});
// Bad input has its own codes here. An engine that answers CKR_DATA_LEN_RANGE while decrypting is
// filtered to CKR_GENERAL_ERROR; it has to use CKR_ENCRYPTED_DATA_LEN_RANGE.
inline constexpr CodeSet kDecrypt =
    S.With({CKR_ENCRYPTED_DATA_INVALID, CKR_ENCRYPTED_DATA_LEN_RANGE, CKR_FUNCTION_CANCELED,
            CKR_OPERATION_NOT_INITIALIZED, CKR_BUFFER_TOO_SMALL});
inline constexpr CodeSet kDecryptUpdate = kDecrypt.With({CKR_KEY_FUNCTION_NOT_PERMITTED});
inline constexpr CodeSet kDecryptFinal = kDecrypt;
// Separate from INIT because a digest starts without a key, so none of the key codes apply.
inline constexpr CodeSet kDigestInit =
    S.With({CKR_FUNCTION_CANCELED, CKR_MECHANISM_INVALID, CKR_MECHANISM_PARAM_INVALID, CKR_OPERATION_ACTIVE,
            CKR_USER_NOT_LOGGED_IN});
inline constexpr CodeSet kDigest =
    S.With({CKR_DATA_LEN_RANGE, CKR_FUNCTION_CANCELED, CKR_OPERATION_NOT_INITIALIZED, CKR_BUFFER_TOO_SMALL});
// The update returns no output, so CKR_BUFFER_TOO_SMALL is absent, unlike in kDigest.
inline constexpr CodeSet kDigestUpdate =
    S.With({CKR_DATA_LEN_RANGE, CKR_FUNCTION_CANCELED, CKR_OPERATION_NOT_INITIALIZED});
inline constexpr CodeSet kDigestKey = S.With({CKR_FUNCTION_CANCELED, CKR_KEY_HANDLE_INVALID, CKR_KEY_SIZE_RANGE,
                                              CKR_KEY_INDIGESTIBLE, CKR_OPERATION_NOT_INITIALIZED});
inline constexpr CodeSet kDigestFinal = kDigest;
// Lets CKR_PIN_INCORRECT through, which kSignRecover does not: the same failure during
// C_SignRecover reaches the caller as CKR_GENERAL_ERROR.
inline constexpr CodeSet kSign = S.With({CKR_DATA_INVALID, CKR_DATA_LEN_RANGE, CKR_FUNCTION_CANCELED,
                                         CKR_OPERATION_NOT_INITIALIZED, CKR_PIN_INCORRECT, CKR_BUFFER_TOO_SMALL});
inline constexpr CodeSet kSignRecover = S.With(
    {CKR_DATA_INVALID, CKR_DATA_LEN_RANGE, CKR_FUNCTION_CANCELED, CKR_OPERATION_NOT_INITIALIZED, CKR_BUFFER_TOO_SMALL});
// Verification writes nothing back, so there is no CKR_BUFFER_TOO_SMALL. Verify-recover returns
// the recovered data and gets that code through kSignRecover.
inline constexpr CodeSet kVerify =
    S.With({CKR_DATA_INVALID, CKR_DATA_LEN_RANGE, CKR_FUNCTION_CANCELED, CKR_OPERATION_NOT_INITIALIZED,
            CKR_SIGNATURE_INVALID, CKR_SIGNATURE_LEN_RANGE});
inline constexpr CodeSet kVerifyRecover = kSignRecover.With({CKR_SIGNATURE_INVALID, CKR_SIGNATURE_LEN_RANGE});
// Two keys take part: the CKR_KEY_ codes speak of the key being wrapped, the CKR_WRAPPING_KEY_
// codes of the key that wraps it.
inline constexpr CodeSet kWrapKey =
    S.With({CKR_FUNCTION_CANCELED, CKR_KEY_HANDLE_INVALID, CKR_KEY_SIZE_RANGE, CKR_KEY_FUNCTION_NOT_PERMITTED,
            CKR_KEY_NOT_WRAPPABLE, CKR_KEY_UNEXTRACTABLE, CKR_MECHANISM_INVALID, CKR_MECHANISM_PARAM_INVALID,
            CKR_OPERATION_ACTIVE, CKR_USER_NOT_LOGGED_IN, CKR_WRAPPING_KEY_HANDLE_INVALID, CKR_WRAPPING_KEY_SIZE_RANGE,
            CKR_WRAPPING_KEY_TYPE_INCONSISTENT, CKR_BUFFER_TOO_SMALL});
// Unwrapping creates a key object from a template, hence the attribute, template and
// write-protection codes next to those for the unwrapping key and the wrapped data.
inline constexpr CodeSet kUnwrapKey =
    S.With({CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID, CKR_FUNCTION_CANCELED,
            CKR_KEY_FUNCTION_NOT_PERMITTED, CKR_MECHANISM_INVALID, CKR_MECHANISM_PARAM_INVALID, CKR_OPERATION_ACTIVE,
            CKR_SESSION_READ_ONLY, CKR_TEMPLATE_INCOMPLETE, CKR_TEMPLATE_INCONSISTENT, CKR_TOKEN_WRITE_PROTECTED,
            CKR_UNWRAPPING_KEY_HANDLE_INVALID, CKR_UNWRAPPING_KEY_SIZE_RANGE, CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT,
            CKR_USER_NOT_LOGGED_IN, CKR_WRAPPED_KEY_INVALID, CKR_WRAPPED_KEY_LEN_RANGE, CKR_BUFFER_TOO_SMALL});
inline constexpr CodeSet kSeedRandom = S.With({CKR_FUNCTION_CANCELED, CKR_OPERATION_ACTIVE, CKR_USER_NOT_LOGGED_IN,
                                               CKR_RANDOM_SEED_NOT_SUPPORTED, CKR_RANDOM_NO_RNG});
inline constexpr CodeSet kGenerateRandom =
    S.With({CKR_FUNCTION_CANCELED, CKR_OPERATION_ACTIVE, CKR_USER_NOT_LOGGED_IN, CKR_RANDOM_NO_RNG});
// CKR_NO_EVENT is the normal answer of a non-blocking call when nothing has happened, so it must
// pass unchanged.
inline constexpr CodeSet kWaitForSlotEvent = C.With({CKR_NO_EVENT, CKR_CRYPTOKI_NOT_INITIALIZED});
// Starts from C although the call takes a session handle, so it names the handle and device codes
// itself. Codes found only in S, such as CKR_SESSION_CLOSED, are not let through.
inline constexpr CodeSet kUnblockPIN =
    C.With({CKR_DEVICE_ERROR, CKR_DEVICE_REMOVED, CKR_PIN_INCORRECT, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE,
            CKR_PIN_EXPIRED, CKR_PIN_LOCKED, CKR_SESSION_HANDLE_INVALID, CKR_TOKEN_NOT_PRESENT});

} // namespace codes

// One export and its list.
struct ExportCodes {
    // A view, not a copy: the characters must outlive the entry, as the string literals in
    // kExportCodes do.
    std::string_view name;
    CodeSet list;
};

// The 69 exports in function-list order, C_UnblockPIN last.
extern const std::array<ExportCodes, 69> kExportCodes;

// The list of an export by name; null for an unknown name.
const CodeSet* ExportCodeList(std::string_view name);

// Passes `rv` when the list holds it; otherwise traces
// "*** Invalid return code 0x%X, CKR_GENERAL_ERROR returned instead" and
// answers CKR_GENERAL_ERROR.
CK_RV FilterReturnCode(CK_RV rv, const CodeSet& list);
