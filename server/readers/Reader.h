// The card reader interface of the card server.
//
// A CReader is one card reader of whatever kind (PC/SC reader, CT-API card
// terminal, serial reader).  CReader::Create picks the kind from the reader's
// address and name.  Card identification and the card drivers reach the card
// only through the Locked* wrappers, which "take" the reader (connect,
// initialise, begin a transaction) around each command, or, while a request
// has set keepLocked, from its first card command to CReader::Unlock at the
// end of the request.
//
// Results: a missing card is 0xE0 (CKR_TOKEN_NOT_PRESENT), a transport fault
// 0x30 (CKR_DEVICE_ERROR), a reader gone 0x32 (CKR_DEVICE_REMOVED).  The
// card's status word comes back apart from the data (SW1 in the high byte).
//
// A reader has no lock of its own: it is used by one request handler under
// that handler's lock, or by a discovery probe alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkcs11.h"

// The key that selects the reader kind:
//   1 .. 9 without a name  serial reader on COM port n, kind found by probing
//   0 .. 15 with a name    serial reader by its name, COM port = the address
//   16 .. 31               PC/SC reader, 16 + its row in the reader table
//   32 and above           CT-API terminal, 32 + port + (ICC - 1) x 0x10000
using ReaderAddress = std::uint32_t;

namespace reader_address {
inline constexpr ReaderAddress kFirstPcsc = 16;
inline constexpr ReaderAddress kFirstCtApi = 32;
inline constexpr ReaderAddress kIccStep = 0x10000;
} // namespace reader_address

enum class ReaderType : std::int32_t {
    DeLaRueDE112 = 0,
    DeLaRueDE122 = 1,
    DeLaRueDE132 = 2,
    ActivCardACTR01 = 3,
    PCSC = 4,
    CTAPI = 5,
    Unknown = 6,
};

// The PIN-pad parameters that a PIN-pad terminal uses for the next verification.
struct PinPadParameters {
    std::uint8_t operation = 0; // 1 verify, 2 change, 3 unblock; 0 none (consumed by the next command)
    std::uint8_t minimum = 0;
    std::uint8_t maximum = 0;
    std::uint8_t reference = 0;
    std::uint8_t format1 = 0;
    std::uint8_t format2 = 0;
};

class CReader {
public:
    virtual ~CReader();
    CReader(const CReader&) = delete;
    CReader& operator=(const CReader&) = delete;

    // The reader for `address` and `name` (an empty name counts as none), or
    // null.  rc receives the constructor's or the probe's code: 0, or 0xE0 for a
    // reader without a card; a PC/SC or CT-API reader whose constructor fails
    // is dropped and rc keeps its code.  The name is data: it selects a reader
    // and is shown, it is never a library name or a format.
    static std::unique_ptr<CReader> Create(CK_RV& rc, std::string_view name, ReaderAddress address,
                                           std::uint32_t baud);

    // Fill `out` (size bytes) with blanks, then copy the text without its
    // terminating zero, cut to the size; 0.
    CK_RV GetName(char* out, std::size_t size) const;
    CK_RV GetManufacturer(char* out, std::size_t size) const;
    void GetVersion(std::uint8_t& major, std::uint8_t& minor) const;

    // keep set: the reader stays taken across commands until Unlock; true.
    bool SetKeepLocked(bool keep);
    // Releases the reader when taken; clears keepLocked and locked; true.
    bool Unlock();
    bool CardPresent();

    // The taken-reader wrappers: when the reader cannot be taken they answer
    // 0xE0 without calling the operation.
    //   atr: capacity in `length`, bytes written back into it.
    CK_RV LockedOpen(std::uint8_t* atr, std::size_t& length);
    CK_RV LockedCloseCard();
    //   response: capacity in `responseLength`, data bytes (status word split
    //   off) written back into it.  A card answer larger than the capacity is a
    //   transport fault, never a write past the buffer.
    CK_RV LockedSendCommand(const std::uint8_t* command, std::size_t length, std::uint8_t* response,
                            std::size_t& responseLength, std::uint16_t& statusWord, std::uint32_t timeoutMs);

    bool HasPinPad() const { return m_hasPinPad; }
    // Sets operation, minimum, maximum and reference, and the format bytes to 6 and 14; true.
    bool SetPinPadVerify(std::uint8_t operation, std::uint8_t minimum, std::uint8_t maximum,
                         std::uint8_t reference);
    void SetPinPadMode(std::uint8_t operation);
    // false when the reference already had that value, else stores it; true.
    bool SetPinPadReference(std::uint8_t reference);
    void SetPinPadFormat(std::uint8_t format1, std::uint8_t format2);
    const PinPadParameters& PinPad() const { return m_pinPad; }

    ReaderAddress Address() const { return m_address; }
    std::uint32_t Baud() const { return m_baud; }
    // The largest number of bytes a card driver may ask for in one read.
    std::uint32_t MaxRead() const { return m_maxRead; }
    ReaderType Type() const { return m_type; }
    // 0 for T=0, 1 for T=1; set when the card is opened.
    std::uint32_t Protocol() const { return m_protocol; }
    bool KeepLocked() const { return m_keepLocked; }
    bool IsLocked() const { return m_locked; }
    // The reader stays taken between requests; card drivers that see it clear
    // forget their file selection at the end of each request.
    bool KeepsConnection() const { return m_keepsConnection; }
    // True once after a card exchange ran past its time limit: the reader
    // reset the card, so whatever was known of the card's state is gone.
    bool TakeExchangeTimedOut()
    {
        bool timedOut = m_exchangeTimedOut;
        m_exchangeTimedOut = false;
        return timedOut;
    }
    const std::string& Name() const { return m_name; }
    const std::string& Manufacturer() const { return m_manufacturer; }

protected:
    CReader(ReaderAddress address, std::uint32_t baud) : m_address(address), m_baud(baud) {}

    // The operations of the actual reader; the base answers as a reader that
    // has nothing to take and no card.
    virtual bool EnableLock() { return true; }
    virtual bool DisableLock() { return true; }
    virtual bool IsCardPresent() { return false; }
    virtual CK_RV Open(std::uint8_t* atr, std::size_t& length);
    virtual CK_RV CloseCard();
    virtual CK_RV SendCommand(const std::uint8_t* command, std::size_t length, std::uint8_t* response,
                              std::size_t& responseLength, std::uint16_t& statusWord, std::uint32_t timeoutMs);

    ReaderAddress m_address = 0;
    std::uint32_t m_baud = 0;
    std::uint32_t m_maxRead = 255;
    std::uint8_t m_versionMajor = 0;
    std::uint8_t m_versionMinor = 0;
    std::string m_name = "<Unknown>";
    std::string m_manufacturer = "<Unknown>";
    ReaderType m_type = ReaderType::Unknown;
    std::uint32_t m_protocol = 0;
    bool m_keepLocked = false;
    bool m_locked = false;
    bool m_hasPinPad = false;
    PinPadParameters m_pinPad;
    bool m_keepsConnection = false;
    bool m_exchangeTimedOut = false;

private:
    template <typename Operation>
    CK_RV m_Taken(Operation&& operation);
};

// The serial name table: the reader type of a configured serial reader name,
// or Unknown when no entry matches.  A name whose second-to-last character is
// a blank loses its last two characters first (a trailing position digit).
ReaderType SerialReaderTypeFromName(std::string_view name);
