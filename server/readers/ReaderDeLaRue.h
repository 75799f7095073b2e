// The De La Rue DE112, DE122 and DE132 serial readers.  Every request is a
// frame 15 00 n followed by n bytes (a reader command or a card APDU, padded
// with zero bytes to 5); every answer is a 3-byte header whose third byte L
// counts the answer bytes that follow, the last two of them the status word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/SecureMemory.h"
#include "platform/SerialPort.h"
#include "server/readers/Reader.h"

// A reader exchange's status word as CK_RV: 6081 -> 0xE0; 60C3, 60F0..60F4,
// 60F8, 60FC..60FE and 90FF -> 0x30; every other -> 0 (the card driver reads it).
CK_RV DeLaRueStatusResult(std::uint16_t statusWord);

// What the get-state answer says of the reader.
enum class DeLaRueState { Invalid, NoCard, Card };
DeLaRueState DeLaRueStateFromStatus(std::uint16_t statusWord);

// The request frame of a command; false (nothing built) when the command is
// longer than the frame's one-byte length can say.
bool DeLaRueFrame(const std::uint8_t* command, std::size_t length, SecureBytes& frame);

class CReaderDeLaRue : public CReader {
public:
    // The reader on COM port `port`.  `type` is the name table's when the
    // reader was named (DE112 is known only from there), Unknown otherwise;
    // the reader's own answer tells DE122 from DE132.  rc 0; 0x30 when the
    // port cannot be opened; 5 when no De La Rue reader answers on it.
    CReaderDeLaRue(CK_RV& rc, ReaderAddress port, std::uint32_t baud, ReaderType type = ReaderType::Unknown,
                   std::unique_ptr<CSerialPort> serialPort = nullptr);
    ~CReaderDeLaRue() override;

    // Reader commands (5 bytes each) and their time-out.
    static constexpr std::uint8_t kGetState[5] = {0x00, 0x60, 0x10, 0x00, 0x00};
    static constexpr std::uint8_t kInformation[5] = {0x00, 0x60, 0x20, 0x00, 0x00};
    static constexpr std::uint8_t kSetting[5] = {0x00, 0x60, 0x80, 0x01, 0x00};
    static constexpr std::uint8_t kCardOn[5] = {0x00, 0x60, 0x00, 0x01, 0x00};
    static constexpr std::uint8_t kCardOff[5] = {0x00, 0x90, 0x10, 0x00, 0x00};
    static constexpr std::uint32_t kReaderTimeoutMs = 500;

protected:
    bool IsCardPresent() override;
    CK_RV Open(std::uint8_t* atr, std::size_t& length) override;
    CK_RV CloseCard() override;
    CK_RV SendCommand(const std::uint8_t* command, std::size_t length, std::uint8_t* response,
                      std::size_t& responseLength, std::uint16_t& statusWord, std::uint32_t timeoutMs) override;

private:
    // One frame out and its whole answer in: `answer` receives the L answer
    // bytes (status word included).  0, or 0x30 for a failed write or read, a
    // short header or short answer, or a frame that cannot be built.  Frames
    // and answers may hold PINs and keys: their buffers are wiped.
    CK_RV m_Exchange(const std::uint8_t* command, std::size_t length, SecureBytes& answer,
                     std::uint32_t timeoutMs);
    DeLaRueState m_State();

    std::unique_ptr<CSerialPort> m_port;
};
