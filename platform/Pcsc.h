// The PC/SC resource manager's calls with one set of types on every target.
//
// The library is loaded at run time by the card server's PC/SC loader, which
// resolves the entry points by name and hands their addresses in here.  These
// functions call them with the target's own calling convention and data
// layout: on Windows winscard's 32-bit DWORD, SCARD_IO_REQUEST of 8 bytes and
// card-state values; on Linux pcsc-lite's unsigned long DWORD, 16-byte
// SCARD_IO_REQUEST, 33-byte ATR room in the reader state, card-state bits, and
// no "A"-suffixed names.  Results are the 32-bit PC/SC codes on both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::pcsc {

using Result = std::uint32_t;
using Context = std::uintptr_t;
using Handle = std::uintptr_t;

inline constexpr Result kSuccess = 0;
inline constexpr Result kInsufficientBuffer = 0x80100008;
inline constexpr Result kSharingViolation = 0x8010000B;
inline constexpr Result kTimeout = 0x8010000A;
inline constexpr Result kNoReadersAvailable = 0x8010002E;
inline constexpr Result kRemovedCard = 0x80100069;

inline constexpr std::uint32_t kShareExclusive = 1;
inline constexpr std::uint32_t kShareShared = 2;
inline constexpr std::uint32_t kProtocolT0 = 1;
inline constexpr std::uint32_t kProtocolT1 = 2;
inline constexpr std::uint32_t kLeaveCard = 0;
inline constexpr std::uint32_t kResetCard = 1;
inline constexpr std::uint32_t kStateUnaware = 0;
inline constexpr std::uint32_t kStatePresent = 0x20;

// The library the loader opens unless configured otherwise, and the full
// path of that library in the system's own library folder (empty when it is
// not installed there).
const char* DefaultLibraryName();
std::string DefaultLibraryPath();

// The entry points of one loaded library.
struct Entries {
    void* establishContext = nullptr;
    void* releaseContext = nullptr;
    void* listReaders = nullptr;
    void* getStatusChange = nullptr;
    void* connect = nullptr;
    void* reconnect = nullptr;
    void* disconnect = nullptr;
    void* beginTransaction = nullptr;
    void* endTransaction = nullptr;
    void* status = nullptr;
    void* transmit = nullptr;
    void* errorText = nullptr; // the library's own message texts, where it has them (optional)
};

// The name under which the library may export its message texts, or null.
const char* ErrorTextEntryName();

Result EstablishContext(const Entries& e, Context& context); // user scope
Result ReleaseContext(const Entries& e, Context context);
// All groups; the reader names as one multi-string (names, each ending in a
// zero, and a final zero), sized by a first query.
Result ListReaders(const Entries& e, Context context, std::string& names);
// One reader state; `eventState` receives the reader's event state.
Result GetStatusChange(const Entries& e, Context context, std::uint32_t timeoutMs, const char* reader,
                       std::uint32_t currentState, std::uint32_t& eventState);
Result Connect(const Entries& e, Context context, const char* reader, std::uint32_t shareMode,
               std::uint32_t protocols, Handle& card, std::uint32_t& activeProtocol);
Result Disconnect(const Entries& e, Handle card, std::uint32_t disposition);
Result BeginTransaction(const Entries& e, Handle card);
Result EndTransaction(const Entries& e, Handle card, std::uint32_t disposition);
// `nameRoom`: room offered for the reader's name.  `atrLength`: capacity in, bytes out.
Result Status(const Entries& e, Handle card, std::size_t nameRoom, std::uint32_t& state,
              std::uint32_t& protocol, std::uint8_t* atr, std::size_t& atrLength);
// True when a card-state value from Status says a card is in the reader.
bool CardStatePresent(std::uint32_t state);
// Sends with the send header of `protocol` (PC/SC protocol value), no receive
// header.  `receiveLength`: capacity in, bytes out.
Result Transmit(const Entries& e, Handle card, std::uint32_t protocol, const std::uint8_t* command,
                std::size_t length, std::uint8_t* response, std::size_t& receiveLength);

// The system's or the library's message text for a code, without a line end;
// empty when there is none.
std::string MessageText(const Entries& e, Result code);

} // namespace platform::pcsc
