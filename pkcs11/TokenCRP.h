// CTokenCRP: the internal crypto token of slot 1000.  It holds no objects and
// needs no login; applications run the library's software mechanisms with
// session-object keys through it.  The mechanisms and random numbers come from
// the engines and the crypto library.
#pragma once

#include "pkcs11/Token.h"

class CTokenCRP : public CToken {
public:
    CTokenCRP();
    CK_RV Init(CK_SLOT_ID slotId) override;
    std::unique_ptr<CEngine> NewEngine(CK_MECHANISM_TYPE mechanism, CSession* session) override;
    CK_RV Login(CK_USER_TYPE user, const CByteBuffer& pin) override;
    CK_RV Logout() override;
    CK_RV TokenSeedRandom(const CByteBuffer& seed) override;
    CK_RV TokenGenerateRandom(CByteBuffer& output) override;
};
