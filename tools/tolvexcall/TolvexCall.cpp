// tolvex-call: sends one request record to the card server and prints the
// answer, for tests and diagnosis.
//
//   tolvex-call FN_GETSLOTLIST
//   tolvex-call FN_GETSLOTINFO 0
//   tolvex-call 0x192 0 05000000 00a4000c02 ...   (data bytes in hex, from offset 0)
//
// The function is a name or a number, the slot a number (default 0), and the
// data area is zero-filled behind the given bytes.  The answer: the result,
// the slot list or slot information where the function has them, and the data
// area up to its last non-zero byte.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/CardServerCall.h"
#include "server/core/IpcRequest.h"

namespace {

bool ParseFunction(const char* text, std::uint32_t& code)
{
    for (std::uint32_t c = 0x100; c <= 0x192; ++c)
        if (std::strcmp(GetFunctionName(c), text) == 0) {
            code = c;
            return true;
        }
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 0);
    if (!end || *end || v > 0xFFFFFFFFul)
        return false;
    code = static_cast<std::uint32_t>(v);
    return true;
}

bool AppendHex(const char* text, IpcRequest& request, std::size_t& at)
{
    for (const char* p = text; *p; p += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(p[0])) || !std::isxdigit(static_cast<unsigned char>(p[1])))
            return false;
        if (at >= kIpcDataSize)
            return false;
        char byte[3] = {p[0], p[1], 0};
        request.data[at++] = static_cast<std::uint8_t>(std::strtoul(byte, nullptr, 16));
    }
    return true;
}

void PrintText(const char* label, const std::uint8_t* p, std::size_t n)
{
    std::printf("%s\"", label);
    for (std::size_t i = 0; i < n; ++i)
        std::putchar(std::isprint(p[i]) ? p[i] : '.');
    std::printf("\"\n");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: tolvex-call <function> [slot] [hex data ...]\n");
        return 2;
    }
    IpcRequest request;
    if (!ParseFunction(argv[1], request.function)) {
        std::fprintf(stderr, "tolvex-call: unknown function %s\n", argv[1]);
        return 2;
    }
    if (argc > 2)
        request.slot = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 0));
    std::size_t at = 0;
    for (int i = 3; i < argc; ++i)
        if (!AppendHex(argv[i], request, at)) {
            std::fprintf(stderr, "tolvex-call: bad data %s\n", argv[i]);
            return 2;
        }
    request.length = static_cast<std::uint32_t>(at);

    std::array<std::uint8_t, kIpcRecordSize> wire{};
    request.Encode(wire);
    platform::CardServerConnection connection;
    if (!connection.Call(wire)) {
        std::fprintf(stderr, "tolvex-call: the card server cannot be reached\n");
        return 1;
    }
    IpcRequest answer;
    answer.Decode(wire);
    std::printf("%s slot %u: result 0x%X\n", GetFunctionName(answer.function), answer.slot, answer.result);
    if (answer.result == 0 && answer.function == FN_GETSLOTLIST) {
        std::uint32_t n = IpcLoadLe32(answer.data.data());
        std::printf("slots (%u):", n);
        for (std::uint32_t i = 0; i < n && i < 16; ++i)
            std::printf(" %u", IpcLoadLe32(answer.data.data() + 4 + 4 * i));
        std::printf("\n");
    } else if (answer.result == 0 && answer.function == FN_GETSLOTINFO) {
        PrintText("description: ", answer.data.data(), 64);
        PrintText("manufacturer: ", answer.data.data() + 64, 32);
        std::printf("flags 0x%X, hardware %u.%u, firmware %u.%u\n", IpcLoadLe32(answer.data.data() + 96),
                    answer.data[100], answer.data[101], answer.data[102], answer.data[103]);
    }
    std::size_t last = kIpcDataSize;
    while (last > 0 && answer.data[last - 1] == 0)
        --last;
    for (std::size_t i = 0; i < last; i += 16) {
        std::printf("%04zx:", i);
        for (std::size_t k = i; k < i + 16 && k < last; ++k)
            std::printf(" %02x", answer.data[k]);
        std::printf("\n");
    }
    return 0;
}
