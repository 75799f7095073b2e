// The token classes behind the slots the library object makes: the file
// tokens (PSE, PKCS#12, WPKI) and the smart-card token of the card-server
// client plug in here.  A class that is not part of the library yields no
// token: AddToken refuses the file, and the card server's slots are left out.
#include "pkcs11/CryptoBox.h"

#include "pkcs11/CardServerClient.h"
#include "pkcs11/Token.h"
#include "pkcs11/TokenP12.h"
#include "pkcs11/TokenPSC.h"
#include "pkcs11/TokenVSC.h"
#include "pkcs11/TokenWPKI.h"

std::unique_ptr<CToken> CreateFileToken(FileTokenKind kind)
{
    if (kind == FileTokenKind::Pse)
        return std::make_unique<CTokenVSC>();
    if (kind == FileTokenKind::Pkcs12)
        return std::make_unique<CTokenP12>();
    if (kind == FileTokenKind::Wpki)
        return std::make_unique<CTokenWPKI>();
    return nullptr;
}

CK_RV InitFileToken(CToken& token, const char* path, const char* label, CK_SLOT_ID slotId)
{
    if (auto* file = dynamic_cast<CTokenFile*>(&token))
        return file->Init(path, label, slotId);
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV GetCardSlotList(std::vector<CK_SLOT_ID>& serverSlots)
{
    // The connection, and with it the event thread, stays also when the
    // server is not there yet: its readers are attached once it appears.
    kesto::SetEventSink(TokenPSC::KestoCallback);
    std::vector<std::uint32_t> ids;
    if (kesto::kestoGetSlotList(ids) != CKR_OK)
        return CKR_DEVICE_ERROR;
    serverSlots.assign(ids.begin(), ids.end());
    return CKR_OK;
}

CK_RV GetCardSlotInfo(CK_SLOT_ID serverSlot, CK_SLOT_INFO& info)
{
    return kesto::kestoGetSlotInfo(static_cast<std::uint32_t>(serverSlot), info) == CKR_OK ? CKR_OK : CKR_GENERAL_ERROR;
}

std::unique_ptr<CToken> CreateCardToken() { return std::make_unique<CTokenPSC>(); }

CK_RV InitCardToken(CToken& token, CK_SLOT_ID slotId, CK_SLOT_ID serverSlot)
{
    if (auto* card = dynamic_cast<CTokenPSC*>(&token))
        return card->Init(slotId, serverSlot);
    return CKR_FUNCTION_NOT_SUPPORTED;
}

void CloseCardServer() { kesto::Disconnect(); }
