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

#include "platform/PcscCalls.inc"

bool CardStatePresent(std::uint32_t state)
{
    // Present, swallowed, powered, negotiable and specific all have a card.
    return state >= kStatePresentValue;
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
