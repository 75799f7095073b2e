// winscard's calls, with its types written here: DWORD and LONG are 32-bit,
// contexts and handles pointer-sized, a reader state has 36 bytes of ATR
// room, SCARD_IO_REQUEST is two DWORDs, and the card state from SCardStatus is
// a value (1 absent, 2 present, 3 swallowed, 4 powered, 5 negotiable, 6 specific).
#include "platform/Pcsc.h"

#include <windows.h>

#include <vector>

namespace platform::pcsc {
namespace {

using SCARDCONTEXT = ULONG_PTR;
using SCARDHANDLE = ULONG_PTR;

struct IoRequest {
    DWORD dwProtocol;
    DWORD cbPciLength;
};

struct ReaderState {
    const char* szReader;
    void* pvUserData;
    DWORD dwCurrentState;
    DWORD dwEventState;
    DWORD cbAtr;
    BYTE rgbAtr[36];
};

using EstablishContextFn = LONG(WINAPI*)(DWORD, const void*, const void*, SCARDCONTEXT*);
using ReleaseContextFn = LONG(WINAPI*)(SCARDCONTEXT);
using ListReadersFn = LONG(WINAPI*)(SCARDCONTEXT, const char*, char*, DWORD*);
using GetStatusChangeFn = LONG(WINAPI*)(SCARDCONTEXT, DWORD, ReaderState*, DWORD);
using ConnectFn = LONG(WINAPI*)(SCARDCONTEXT, const char*, DWORD, DWORD, SCARDHANDLE*, DWORD*);
using DisconnectFn = LONG(WINAPI*)(SCARDHANDLE, DWORD);
using BeginTransactionFn = LONG(WINAPI*)(SCARDHANDLE);
using EndTransactionFn = LONG(WINAPI*)(SCARDHANDLE, DWORD);
using StatusFn = LONG(WINAPI*)(SCARDHANDLE, char*, DWORD*, DWORD*, DWORD*, BYTE*, DWORD*);
using TransmitFn = LONG(WINAPI*)(SCARDHANDLE, const IoRequest*, const BYTE*, DWORD, IoRequest*, BYTE*, DWORD*);

constexpr DWORD kStatePresentValue = 2;

template <typename Fn>
Fn As(void* address)
{
    return reinterpret_cast<Fn>(address);
}

Result Code(LONG rv)
{
    return static_cast<Result>(rv);
}

DWORD Length(std::size_t n)
{
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(n);
}

} // namespace

const char* DefaultLibraryName()
{
    return "winscard";
}

std::string DefaultLibraryPath()
{
    char folder[MAX_PATH] = {};
    UINT n = GetSystemDirectoryA(folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return {};
    return std::string(folder, n) + "\\winscard.dll";
}

const char* ErrorTextEntryName()
{
    return nullptr;
}

Result EstablishContext(const Entries& e, Context& context)
{
    SCARDCONTEXT c = 0;
    LONG rv = As<EstablishContextFn>(e.establishContext)(0, nullptr, nullptr, &c);
    context = rv == 0 ? static_cast<Context>(c) : 0;
    return Code(rv);
}

Result ReleaseContext(const Entries& e, Context context)
{
    return Code(As<ReleaseContextFn>(e.releaseContext)(static_cast<SCARDCONTEXT>(context)));
}

Result ListReaders(const Entries& e, Context context, std::string& names)
{
    names.clear();
    auto list = As<ListReadersFn>(e.listReaders);
    DWORD size = 0;
    LONG rv = list(static_cast<SCARDCONTEXT>(context), nullptr, nullptr, &size);
    if (rv != 0)
        return Code(rv);
    std::vector<char> buffer(size + 1, '\0');
    rv = list(static_cast<SCARDCONTEXT>(context), nullptr, buffer.data(), &size);
    if (rv != 0)
        return Code(rv);
    if (size > buffer.size())
        size = static_cast<DWORD>(buffer.size());
    names.assign(buffer.data(), size);
    return kSuccess;
}

Result GetStatusChange(const Entries& e, Context context, std::uint32_t timeoutMs, const char* reader,
                       std::uint32_t currentState, std::uint32_t& eventState)
{
    ReaderState state{};
    state.szReader = reader;
    state.dwCurrentState = currentState;
    LONG rv = As<GetStatusChangeFn>(e.getStatusChange)(static_cast<SCARDCONTEXT>(context), timeoutMs, &state, 1);
    eventState = state.dwEventState;
    return Code(rv);
}

Result Connect(const Entries& e, Context context, const char* reader, std::uint32_t shareMode,
               std::uint32_t protocols, Handle& card, std::uint32_t& activeProtocol)
{
    SCARDHANDLE h = 0;
    DWORD active = 0;
    LONG rv = As<ConnectFn>(e.connect)(static_cast<SCARDCONTEXT>(context), reader, shareMode, protocols, &h, &active);
    card = rv == 0 ? static_cast<Handle>(h) : 0;
    activeProtocol = active;
    return Code(rv);
}

Result Disconnect(const Entries& e, Handle card, std::uint32_t disposition)
{
    return Code(As<DisconnectFn>(e.disconnect)(static_cast<SCARDHANDLE>(card), disposition));
}

Result BeginTransaction(const Entries& e, Handle card)
{
    return Code(As<BeginTransactionFn>(e.beginTransaction)(static_cast<SCARDHANDLE>(card)));
}

Result EndTransaction(const Entries& e, Handle card, std::uint32_t disposition)
{
    return Code(As<EndTransactionFn>(e.endTransaction)(static_cast<SCARDHANDLE>(card), disposition));
}

Result Status(const Entries& e, Handle card, std::size_t nameRoom, std::uint32_t& state, std::uint32_t& protocol,
              std::uint8_t* atr, std::size_t& atrLength)
{
    std::vector<char> name(nameRoom + 1, '\0');
    DWORD nameLength = Length(nameRoom);
    DWORD cardState = 0;
    DWORD active = 0;
    DWORD length = Length(atrLength);
    LONG rv = As<StatusFn>(e.status)(static_cast<SCARDHANDLE>(card), name.data(), &nameLength, &cardState, &active,
                                     atr, &length);
    state = cardState;
    protocol = active;
    atrLength = rv == 0 && length <= atrLength ? length : 0;
    return Code(rv);
}

bool CardStatePresent(std::uint32_t state)
{
    // Present, swallowed, powered, negotiable and specific all have a card.
    return state >= kStatePresentValue;
}

Result Transmit(const Entries& e, Handle card, std::uint32_t protocol, const std::uint8_t* command, std::size_t length,
                std::uint8_t* response, std::size_t& receiveLength)
{
    IoRequest send{protocol, sizeof(IoRequest)};
    DWORD received = Length(receiveLength);
    LONG rv = As<TransmitFn>(e.transmit)(static_cast<SCARDHANDLE>(card), &send, command, Length(length), nullptr,
                                         response, &received);
    receiveLength = rv == 0 && received <= receiveLength ? received : 0;
    return Code(rv);
}

std::string MessageText(const Entries&, Result code)
{
    char text[256] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                             MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), text, sizeof(text), nullptr);
    std::string result(text, n);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r'))
        result.pop_back();
    return result;
}

} // namespace platform::pcsc
