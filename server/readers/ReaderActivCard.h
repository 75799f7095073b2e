// The ActivCard ACTR-01 serial reader, driven through the ActivCard reader
// library that [ActivCard] "Library" names by its full path.  The library has
// nine ASC entry points; the reader calls the context, connection, state and
// T=0 transfer ones, each under the reader's own lock, and maps their results.
// One library handle exists per process, so one ActivCard reader at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "server/readers/Reader.h"

// --- process-wide settings ---

struct ActivCardSettings {
    std::string library;   // full path; empty: no ActivCard reader
    // The first open of the process succeeds without asking the reader (so a
    // probed port without a De La Rue reader counts as an ActivCard reader);
    // false: every open asks the reader.
    bool firstOpenSucceeds = true;
};

ActivCardSettings ActivCardGetSettings();
// Replaces the settings; a library that is not a full path is refused (false).
bool ActivCardSetSettings(const ActivCardSettings& settings);
// Sets the flag that lets the first open succeed, as at the start of the process (for tests).
void ActivCardRearmFirstOpen();

// A library result as CK_RV: 0 and -14 -> 0; -4, -7, -8, -11 -> 0x30; -9, -10
// -> 0xE0; -3 -> 0x31; every other -> 5.
CK_RV ActivCardResult(std::int32_t result);

// The entry points as the library exports them.
namespace activcard {
using ContextAllocate = std::int32_t (*)(std::uint32_t* context, std::int32_t, std::int32_t);
using ContextRelease = std::int32_t (*)(std::uint32_t context);
using Connect = std::int32_t (*)(std::uint32_t context, const char* model, const char* port, std::int32_t mode,
                         std::uint32_t* card, std::int32_t, std::int32_t);
using Disconnect = std::int32_t (*)(std::uint32_t card, std::int32_t disposition, std::int32_t);
// (card or 0, port or null, out1, out2, out3, out4): with a card, out1/out2 are
// the ATR buffer and its length (in: room) or the two state words.
using State = std::int32_t (*)(std::uint32_t card, const char* port, void* out1, void* out2, void* out3, void* out4);
using Reset = std::int32_t (*)(std::uint32_t card, std::int32_t, std::int32_t);
// (card, header[4], null, 0, response, length in/out (in: room), SW1, SW2, 0)
using T0Read = std::int32_t (*)(std::uint32_t card, const std::uint8_t* header, const std::uint8_t* unused, std::uint32_t,
                        std::uint8_t* response, std::uint32_t* length, std::uint8_t* sw1, std::uint8_t* sw2, std::int32_t);
// (card, header[4], data, data length, SW1, SW2, 0)
using T0Write = std::int32_t (*)(std::uint32_t card, const std::uint8_t* header, const std::uint8_t* data,
                         std::uint32_t length, std::uint8_t* sw1, std::uint8_t* sw2, std::int32_t);
using GetVersion = std::int32_t (*)(char* text, std::uint32_t room);
} // namespace activcard

class CReaderActivCard : public CReader {
public:
    // The reader on COM port `port`.  rc 0; 0x30 without a library, while
    // another ActivCard reader holds it, or when it does not load or lacks an
    // entry point.  The name is data: it never names a library.
    CReaderActivCard(CK_RV& rc, ReaderAddress port, std::uint32_t baud, std::string_view name);
    ~CReaderActivCard() override;

    bool Connected() const { return m_connected; }

protected:
    bool IsCardPresent() override;
    CK_RV Open(std::uint8_t* atr, std::size_t& length) override;
    CK_RV CloseCard() override;
    CK_RV SendCommand(const std::uint8_t* command, std::size_t length, std::uint8_t* response,
                      std::size_t& responseLength, std::uint16_t& statusWord, std::uint32_t timeoutMs) override;

private:
    // One library call under the reader's lock with its trace lines; -1 when
    // the library or the entry point is missing or the call throws.
    template <typename Call>
    std::int32_t m_Call(const char* name, Call&& call);
    std::int32_t m_ContextAllocate();
    std::int32_t m_ContextRelease();
    std::int32_t m_Connect();
    std::int32_t m_Disconnect();
    std::int32_t m_State(std::uint32_t card, const char* port, void* out1, void* out2);
    bool m_EnsureContext(std::int32_t& result);
    void m_Unload();

    std::uint32_t m_context = 0;
    std::uint32_t m_card = 0;
    std::uint32_t m_state1 = 0;
    std::uint32_t m_state2 = 0;
    std::string m_portName;
    bool m_connected = false;
    bool m_ownsLibrary = false;
    std::string m_libraryName;
    std::mutex m_lock;

    activcard::ContextAllocate m_contextAllocate = nullptr;
    activcard::ContextRelease m_contextRelease = nullptr;
    activcard::Connect m_connect = nullptr;
    activcard::Disconnect m_disconnect = nullptr;
    activcard::State m_state = nullptr;
    activcard::Reset m_reset = nullptr;
    activcard::T0Read m_t0Read = nullptr;
    activcard::T0Write m_t0Write = nullptr;
    activcard::GetVersion m_getVersion = nullptr;
};
