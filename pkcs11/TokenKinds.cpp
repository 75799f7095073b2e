// The token classes behind the slots the library object makes: the file
// tokens (PSE, PKCS#12, WPKI) and the smart-card token of the card-server
// client plug in here.  A class that is not part of the library yields no
// token: AddToken refuses the file, and the card server's slots are left out.
#include "pkcs11/CryptoBox.h"

#include "pkcs11/Token.h"
#include "pkcs11/TokenP12.h"
#include "pkcs11/TokenVSC.h"

std::unique_ptr<CToken> CreateFileToken(FileTokenKind kind) {
    if (kind == FileTokenKind::Pse) return std::make_unique<CTokenVSC>();
    if (kind == FileTokenKind::Pkcs12) return std::make_unique<CTokenP12>();
    return nullptr;
}

CK_RV InitFileToken(CToken& token, const char* path, const char* label, CK_SLOT_ID slotId) {
    if (auto* file = dynamic_cast<CTokenFile*>(&token)) return file->Init(path, label, slotId);
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV GetCardSlotList(std::vector<CK_SLOT_ID>&) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV GetCardSlotInfo(CK_SLOT_ID, CK_SLOT_INFO&) { return CKR_FUNCTION_NOT_SUPPORTED; }

std::unique_ptr<CToken> CreateCardToken() { return nullptr; }

CK_RV InitCardToken(CToken&, CK_SLOT_ID, CK_SLOT_ID) { return CKR_FUNCTION_NOT_SUPPORTED; }
