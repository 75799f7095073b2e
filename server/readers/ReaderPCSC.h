// The PC/SC reader: a reader of the system's smart-card resource manager
// (winscard on Windows, pcsc-lite on Linux), loaded at run time so that a
// machine without PC/SC still runs the server with its other readers.
//
// Connection policy by the process-wide share mode:
//   0  exclusive connection per request (default)
//   1  shared connection with a transaction per request
//   2  shared connection that stays open between requests
// Each reader's calls run on its own contexts and card handle, so readers
// never wait for each other; only the calls that list readers or make and
// release contexts share the process-wide PC/SC lock.  A card exchange has a
// time limit: a card that does not answer within it is given up (reset as
// soon as PC/SC lets go of it) and the command fails with CKR_DEVICE_ERROR.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Pcsc.h"
#include "server/readers/Reader.h"

// --- process-wide settings (discovery reads them from the [PCSC] section) ---

// The PC/SC library: the target's default ("winscard", "libpcsclite.so.1")
// unless a full path is configured (the default name restores the default).
// Any other name that is not a full path is refused (false) and the library
// stays as it was.
bool PcscSetLibraryName(std::string_view path);
std::string PcscLibraryName();
void PcscSetShareMode(std::int32_t mode);
std::int32_t PcscShareMode();
// Connection attempts while another program holds the card exclusively; 0
// or less retries for as long as the sharing violation lasts.
void PcscSetLockTimeout(std::int32_t attempts);
std::int32_t PcscLockTimeout();
// When set, a connection in which a PIN was verified is closed with a card
// reset, so the verified state does not outlive the request (off by default).
void PcscSetResetAfterPin(bool reset);
// How long one card exchange may take (default kPcscExchangeLimit).  On-card
// RSA key generation takes up to about a minute on the cards served here, so
// the limit is twice that; a card that hangs holds up its own reader only.
inline constexpr std::chrono::milliseconds kPcscExchangeLimit{120000};
void PcscSetExchangeLimit(std::chrono::milliseconds limit);

// --- the loader: one library, counted, and the wrappers of its calls ---

// Loads the library (count + 1); 0, or -1 when it or one of its entry points
// is missing.
int wscard_init();
// count - 1; unloads the library when the count reaches 0.
void wscard_close();

platform::pcsc::Result wscard_EstablishContext(platform::pcsc::Context& context);
platform::pcsc::Result wscard_ReleaseContext(platform::pcsc::Context context);
platform::pcsc::Result wscard_ListReaders(platform::pcsc::Context context, std::string& names);
platform::pcsc::Result wscard_GetStatusChange(platform::pcsc::Context context, std::uint32_t timeoutMs,
                                              const char* reader, std::uint32_t currentState,
                                              std::uint32_t& eventState);
platform::pcsc::Result wscard_Connect(platform::pcsc::Context context, const char* reader, std::uint32_t shareMode,
                                      std::uint32_t protocols, platform::pcsc::Handle& card,
                                      std::uint32_t& activeProtocol);
platform::pcsc::Result wscard_Disconnect(platform::pcsc::Handle card, std::uint32_t disposition);
platform::pcsc::Result wscard_BeginTransaction(platform::pcsc::Handle card);
platform::pcsc::Result wscard_EndTransaction(platform::pcsc::Handle card, std::uint32_t disposition);
platform::pcsc::Result wscard_Status(platform::pcsc::Handle card, std::size_t nameRoom, std::uint32_t& state,
                                     std::uint32_t& protocol, std::uint8_t* atr, std::size_t& atrLength);
platform::pcsc::Result wscard_Transmit(platform::pcsc::Handle card, std::uint32_t protocol,
                                       const std::uint8_t* command, std::size_t length, std::uint8_t* response,
                                       std::size_t& receiveLength);

// A PC/SC result as CK_RV: 0 -> 0, a card removed -> 0xE0, else 0x30.
CK_RV PcscResult(platform::pcsc::Result result);
// "0x%.8x (<message>)" for a trace line.
std::string PcscErrorText(platform::pcsc::Result result);

// The names of the readers PC/SC knows now, in its order.  0 (also for none),
// or 5 when the library cannot be loaded, 0x30 when PC/SC fails.
CK_RV PcscListReaders(std::vector<std::string>& names);

class CReaderPCSC : public CReader {
public:
    // rc: 0, 0x30 without a usable library, or the mapped context result.
    CReaderPCSC(CK_RV& rc, std::string_view name, ReaderAddress address);
    ~CReaderPCSC() override;

protected:
    bool EnableLock() override;
    bool DisableLock() override;
    bool IsCardPresent() override;
    CK_RV Open(std::uint8_t* atr, std::size_t& length) override;
    CK_RV CloseCard() override;
    CK_RV SendCommand(const std::uint8_t* command, std::size_t length, std::uint8_t* response,
                      std::size_t& responseLength, std::uint16_t& statusWord, std::uint32_t timeoutMs) override;

private:
    struct Exchange;
    void m_Disconnect(std::uint32_t shareMode);
    // True while an exchange given up at its time limit still holds the card.
    bool m_Abandoned();

    std::uint32_t m_activeProtocol = 0;
    std::uint32_t m_cardState = 0;
    platform::pcsc::Context m_connectContext = 0;
    platform::pcsc::Context m_statusContext = 0;
    platform::pcsc::Handle m_card = 0;
    bool m_loaded = false;
    bool m_hasConnectContext = false;
    bool m_hasStatusContext = false;
    std::int32_t m_shareMode = 0;
    bool m_pinVerified = false;
    std::shared_ptr<Exchange> m_abandoned;
};
