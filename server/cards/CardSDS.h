// The SDS EID driver: a T=0 card that selects files by their two-byte id only,
// reads EF.DIR record by record, keeps each PIN's unblocking code in the file
// whose id is the PIN file's plus 0x10, changes a PIN by writing its file and
// signs with its own instruction.
#pragma once

#include "server/cards/CardISO.h"

class CCardSDS : public CCardISO {
public:
    explicit CCardSDS(CReader* reader);

    bool ClearSelectCache() override;
    CK_RV VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n) override;
    // Verifies the old PIN, then writes the new one into the PIN file selected last.
    CK_RV ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen,
                    const std::uint8_t* newPin, std::uint32_t newLen) override;
    CK_RV UnblockPin(std::uint8_t ref, const std::uint8_t* newPin, std::uint32_t newLen,
                     const std::uint8_t* puk, std::uint32_t pukLen) override;
    // Sends the path's last file id only.
    CK_RV SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen) override;
    CK_RV SelectRelative(const std::uint8_t* path, std::uint32_t n) override;
    CK_RV ComputeRSAByPath(std::uint8_t* data, std::uint32_t n, const std::uint8_t* keyPath,
                           std::uint32_t keyPathLen, std::uint32_t keyRef,
                           std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen) override;
    // Reads until the card stops answering 61xx (records of EF.DIR, else binary).
    CK_RV ReadB(std::uint32_t offset, std::uint8_t* buffer, std::uint32_t* len) override;
    CK_RV ComputeRSA(std::uint8_t* data, std::uint32_t n, std::uint32_t keyRef) override;

    bool EfDirSelected() const { return m_efDir; }
    std::uint16_t LastFileId() const { return m_lastFid; }

private:
    CK_RV SelectId(std::uint16_t fid);

    bool m_efDir = false;
    std::uint16_t m_lastFid = 0;
};
