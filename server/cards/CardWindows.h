// The Windows Card driver: a card whose operating system keeps a file system of
// text path names ("/s/k/pin1") and is driven by function calls (class 00, INS
// 00, the function in P1 P2, typed arguments as data) instead of ISO 7816-4 file
// commands.  It derives from CCard directly.  The constructor asks the card in
// which byte order it stores 16-bit characters and numbers.
#pragma once

#include <cstdint>

#include "server/cards/Card.h"

class CCardWindows : public CCard {
public:
    explicit CCardWindows(CReader* reader);

    std::uint8_t GetPinTries(std::uint8_t ref) override;
    // Verifies the PIN object named by the current path below "/s/k/".
    CK_RV VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n) override;
    // Writes the new PIN into "/s/k/pin1" or "/s/k/pin2" after verifying the old one.
    CK_RV ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen,
                    const std::uint8_t* newPin, std::uint32_t newLen) override;
    CK_RV UnblockPin(std::uint8_t ref, const std::uint8_t* newPin, std::uint32_t newLen,
                     const std::uint8_t* puk, std::uint32_t pukLen) override;
    CK_RV DeleteFileByPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t ref,
                           const std::uint8_t* pin, std::uint32_t pinLen) override;
    // Builds the current path (nothing is sent).
    CK_RV SelectRelative(const std::uint8_t* path, std::uint32_t n) override;
    CK_RV ReadFileByPath(const std::uint8_t* path, std::uint32_t n, std::uint32_t offset,
                         std::uint8_t* buffer, std::uint32_t* len, std::uint32_t flags,
                         std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen) override;
    CK_RV WriteFileByPath(const std::uint8_t* path, std::uint32_t n, std::uint32_t offset,
                          const std::uint8_t* data, std::uint32_t len,
                          std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen) override;
    CK_RV ComputeRSAByPath(std::uint8_t* data, std::uint32_t n, const std::uint8_t* keyPath,
                           std::uint32_t keyPathLen, std::uint32_t keyRef,
                           std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen) override;

    // The card functions.
    CK_RV VerifyName(const std::uint8_t* name, std::uint32_t n, const std::uint8_t* secret, std::uint32_t m);
    CK_RV OpenFile(const std::uint8_t* path, std::uint32_t n, const std::uint8_t* second, std::uint32_t m,
                   std::uint8_t* handle);
    CK_RV DeleteFile(const std::uint8_t* path, std::uint32_t n);
    CK_RV CloseFile(std::uint8_t handle);
    CK_RV ReadFile(std::uint8_t handle, std::uint32_t offset, std::uint8_t* buffer, std::uint32_t* len);
    CK_RV WriteFile(std::uint8_t handle, std::uint32_t offset, const std::uint8_t* data, std::uint32_t n);
    CK_RV Seek(std::uint8_t handle, std::uint32_t offset, std::uint8_t mode);
    CK_RV SetCryptKey(std::uint8_t keyByte, const std::uint8_t* block, std::uint32_t n);
    CK_RV GetRandom(std::uint8_t* buffer, std::uint32_t n);
    CK_RV Crypt(const std::uint8_t* input, std::uint32_t n, std::uint8_t* output, std::uint32_t* len);
    // The card's status word as a result: only SW2 counts.
    CK_RV TranslateStatus(std::uint16_t sw);

    // True when the card stores 16-bit values least significant byte first.
    bool LeastSignificantFirst() const { return m_lsbFirst; }
    const CByteBuffer& CurrentPath() const { return m_currentPath; }

private:
    class Arguments;
    // One card function: 00 00 P1 P2 with the argument list; *answerLen in: the
    // room of the answer (no answer when 0), out: the bytes kept.
    CK_RV Call(std::uint8_t p1, std::uint8_t p2, const Arguments& args, std::uint8_t* answer,
               std::uint32_t* answerLen, std::uint16_t* sw);
    CK_RV Call(std::uint8_t p1, std::uint8_t p2, const Arguments& args);

    bool m_lsbFirst = true;
    CByteBuffer m_currentPath;
};
