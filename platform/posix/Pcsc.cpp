// pcsc-lite's calls.  Its types, written here from its documented ABI: DWORD
// and LONG are the C long types, contexts and handles are LONG, a reader state
// has 33 bytes of ATR room, SCARD_IO_REQUEST is two unsigned longs, and the
// card state from SCardStatus is a bit mask (0x0004 a card present).
#include "platform/Pcsc.h"

#include <cstring>
#include <unistd.h>
#include <limits>
#include <vector>

namespace platform::pcsc {
namespace {

using LONG = long;
using DWORD = unsigned long;
using SCARDCONTEXT = long;
using SCARDHANDLE = long;

struct IoRequest {
    unsigned long dwProtocol;
    unsigned long cbPciLength;
};

struct ReaderState {
    const char* szReader;
    void* pvUserData;
    DWORD dwCurrentState;
    DWORD dwEventState;
    DWORD cbAtr;
    unsigned char rgbAtr[33];
};

using EstablishContextFn = LONG (*)(DWORD, const void*, const void*, SCARDCONTEXT*);
using ReleaseContextFn = LONG (*)(SCARDCONTEXT);
using ListReadersFn = LONG (*)(SCARDCONTEXT, const char*, char*, DWORD*);
using GetStatusChangeFn = LONG (*)(SCARDCONTEXT, DWORD, ReaderState*, DWORD);
using ConnectFn = LONG (*)(SCARDCONTEXT, const char*, DWORD, DWORD, SCARDHANDLE*, DWORD*);
using DisconnectFn = LONG (*)(SCARDHANDLE, DWORD);
using BeginTransactionFn = LONG (*)(SCARDHANDLE);
using EndTransactionFn = LONG (*)(SCARDHANDLE, DWORD);
using StatusFn = LONG (*)(SCARDHANDLE, char*, DWORD*, DWORD*, DWORD*, unsigned char*, DWORD*);
using TransmitFn = LONG (*)(SCARDHANDLE, const IoRequest*, const unsigned char*, DWORD, IoRequest*, unsigned char*,
                            DWORD*);
using ErrorTextFn = const char* (*)(LONG);

constexpr DWORD kStateBitPresent = 0x0004;

template <typename Fn>
Fn As(void* address)
{
    return reinterpret_cast<Fn>(address);
}

Result Code(LONG rv)
{
    return static_cast<Result>(static_cast<unsigned long>(rv) & 0xFFFFFFFFu);
}

DWORD Length(std::size_t n)
{
    return static_cast<DWORD>(n);
}

} // namespace

const char* DefaultLibraryName()
{
    return "libpcsclite.so.1";
}

std::string DefaultLibraryPath()
{
    static const char* const kFolders[] = {
        "/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu",
        "/usr/lib64", "/usr/lib", "/lib64", "/lib",
    };
    for (const char* folder : kFolders) {
        std::string path = std::string(folder) + "/" + DefaultLibraryName();
        if (access(path.c_str(), R_OK) == 0)
            return path;
    }
    return {};
}

const char* ErrorTextEntryName()
{
    return "pcsc_stringify_error";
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
        size = buffer.size();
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
    eventState = static_cast<std::uint32_t>(state.dwEventState);
    return Code(rv);
}

Result Connect(const Entries& e, Context context, const char* reader, std::uint32_t shareMode,
               std::uint32_t protocols, Handle& card, std::uint32_t& activeProtocol)
{
    SCARDHANDLE h = 0;
    DWORD active = 0;
    LONG rv = As<ConnectFn>(e.connect)(static_cast<SCARDCONTEXT>(context), reader, shareMode, protocols, &h, &active);
    card = rv == 0 ? static_cast<Handle>(h) : 0;
    activeProtocol = static_cast<std::uint32_t>(active);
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
    state = static_cast<std::uint32_t>(cardState);
    protocol = static_cast<std::uint32_t>(active);
    atrLength = rv == 0 && length <= atrLength ? length : 0;
    return Code(rv);
}

bool CardStatePresent(std::uint32_t state)
{
    return (state & kStateBitPresent) != 0;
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

std::string MessageText(const Entries& e, Result code)
{
    if (!e.errorText)
        return {};
    // pcsc-lite's codes are LONG values of the 32-bit pattern.
    const char* text = As<ErrorTextFn>(e.errorText)(static_cast<LONG>(code));
    return text ? std::string(text) : std::string();
}

} // namespace platform::pcsc
