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

#include "platform/PcscCalls.inc"

bool CardStatePresent(std::uint32_t state)
{
    return (state & kStateBitPresent) != 0;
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
