// CSlot: one PKCS#11 slot of the library, with its id, the CK_SLOT_INFO that
// C_GetSlotInfo reports and the token that sits in it (owned).  Presence is
// never cached for long: every query asks the token.
#pragma once

#include "pkcs11.h"

#include <memory>

class CToken;

class CSlot {
public:
    CSlot() = default;
    ~CSlot();
    CSlot(const CSlot&) = delete;
    CSlot& operator=(const CSlot&) = delete;

    // Takes ownership of the token on success only.
    CK_RV Init(CK_SLOT_ID slotId, CToken* token, const CK_SLOT_INFO& info);
    CK_SLOT_ID SlotId() const { return m_slotId; }
    CK_RV GetInfo(CK_SLOT_INFO* info);
    bool IsTokenPresent();
    // The token while it is present, else null.
    CToken* GetToken();

private:
    bool m_initialized = false;
    CK_SLOT_ID m_slotId = 0;
    CK_SLOT_INFO m_info{};
    std::unique_ptr<CToken> m_token;
};
