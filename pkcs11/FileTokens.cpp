// The software-token kinds of the configured and found token files.  The PSE,
// PKCS#12 and WPKI token classes plug in here; a kind whose class is not part
// of the library yields no token, and AddToken refuses the file.
#include "pkcs11/CryptoBox.h"

#include "pkcs11/Token.h"

std::unique_ptr<CToken> CreateFileToken(FileTokenKind) { return nullptr; }

CK_RV InitFileToken(CToken&, const char*, const char*, CK_SLOT_ID) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
