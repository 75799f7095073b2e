// The mechanisms the library runs in software, as one table: each row is a
// mechanism with its information and the engine that runs it.  The crypto
// token offers every row, the file tokens the RSA rows; a token's mechanism
// list and its engines both come from here.
#pragma once

#include <memory>
#include <span>

#include "pkcs11.h"

class CEngine;
class CSession;

struct MechanismRow {
    CK_MECHANISM_TYPE type;
    CK_MECHANISM_INFO info;
    // Makes the engine (null when memory is short); `mode` is the row's.
    CEngine* (*make)(CSession* session, CK_MECHANISM_TYPE type, CK_ULONG mode);
    CK_ULONG mode; // the cipher mode or the RSA padding, for engines that take one
};

// Every row, in the order the crypto token lists them.
std::span<const MechanismRow> SoftwareMechanisms();

// The file tokens' mechanisms, in the order they list them.
inline constexpr CK_MECHANISM_TYPE kFileTokenMechanisms[] = {
    CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_MD2_RSA_PKCS, CKM_MD5_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_RSA_X_509,
};

// The row of a mechanism, or null when the library does not run it.
const MechanismRow* FindMechanism(CK_MECHANISM_TYPE type);

// The row's engine for a session; null when memory is short.
std::unique_ptr<CEngine> MakeEngine(const MechanismRow& row, CSession* session);
