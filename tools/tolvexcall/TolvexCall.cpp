// tolvex-call: sends one request record to the card server and prints the
// answer, for tests and diagnosis.
//
//   tolvex-call FN_GETSLOTLIST
//   tolvex-call FN_GETSLOTINFO 0
//   tolvex-call 0x192 0 05000000 00a4000c02 ...   (data bytes in hex, from offset 0)
//   tolvex-call FN_SENDCOMMAND 0 [--timeout MS] [--room N] --apdu 00A4080C0450155031 --apdu 00B0000005
//
// With --apdu the data area is laid out for FN_SENDCOMMAND (command length and
// command, time-out, response room; default room 256, time-out 0), and each
// command is one request on the same connection, in the given order.  Each
// answer shows the result, the response bytes and the status word.
//
// The function is a name or a number, the slot a number (default 0), and the
// data area is zero-filled behind the given bytes.  The answer: the result,
// the slot list or slot information where the function has them, and the data
// area up to its last non-zero byte.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/CardServerCall.h"
#include "common/IpcProtocol.h"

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

// Reads hex text into `bytes`; false on a bad digit or more than `room` bytes.
bool ParseHex(const char* text, std::vector<std::uint8_t>& bytes, std::size_t room)
{
    IpcRequest scratch;
    std::size_t at = 0;
    if (!AppendHex(text, scratch, at) || at > room)
        return false;
    bytes.assign(scratch.data.begin(), scratch.data.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
}

// One FN_SENDCOMMAND with `apdu` (hex); false when the server cannot be reached.
bool SendApdu(platform::CardServerConnection& connection, std::uint32_t slot, const char* hex, std::uint32_t timeout,
              std::uint32_t room, int& status)
{
    IpcRequest request;
    request.function = FN_SENDCOMMAND;
    request.slot = slot;
    std::vector<std::uint8_t> command;
    if (!ParseHex(hex, command, ipc::SendCommand::kCommandRoom)) {
        std::fprintf(stderr, "tolvex-call: bad command %s (hex, at most %zu bytes)\n", hex,
                     ipc::SendCommand::kCommandRoom);
        status = 2;
        return true;
    }
    CDataArea area(request.data);
    ipc::CommandRequest{command, timeout, room}.Encode(area);
    request.length = ipc::SendCommand::kSize;
    std::array<std::uint8_t, kIpcRecordSize> wire{};
    request.Encode(wire);
    if (!connection.Call(wire))
        return false;
    IpcRequest answer;
    answer.Decode(wire);
    std::printf("%s slot %u: result 0x%X\n", GetFunctionName(answer.function), answer.slot, answer.result);
    if (answer.result == 0) {
        CDataArea reply(answer.data);
        ipc::CommandReply response;
        if (!response.Decode(reply)) {
            std::printf("response length %u beyond its field\n", reply.Word(ipc::SendCommand::kResponseLength));
            status = 1;
            return true;
        }
        std::printf("response (%zu):", response.response.size());
        for (std::uint8_t b : response.response)
            std::printf(" %02x", b);
        std::printf("\nstatus %02X%02X\n", response.sw1, response.sw2);
    } else {
        status = 1;
    }
    return true;
}

const char* Unreachable(const platform::CardServerConnection& connection)
{
    if (connection.LastFailure() == platform::CardServerConnection::Failure::UntrustedServer)
        return "tolvex-call: the endpoint is not the card server's (it belongs to another account); nothing was sent\n";
    return "tolvex-call: the card server cannot be reached\n";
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

    if (request.function == FN_SENDCOMMAND && argc > 3 && argv[3][0] == '-') {
        std::uint32_t timeout = 0, room = 256;
        std::vector<const char*> apdus;
        for (int i = 3; i < argc; ++i) {
            std::string option = argv[i];
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tolvex-call: %s needs a value\n", argv[i]);
                return 2;
            }
            const char* value = argv[++i];
            if (option == "--apdu")
                apdus.push_back(value);
            else if (option == "--timeout")
                timeout = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 0));
            else if (option == "--room")
                room = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 0));
            else {
                std::fprintf(stderr, "tolvex-call: unknown option %s\n", option.c_str());
                return 2;
            }
        }
        platform::CardServerConnection connection;
        int status = 0;
        for (const char* apdu : apdus) {
            if (!SendApdu(connection, request.slot, apdu, timeout, room, status)) {
                std::fputs(Unreachable(connection), stderr);
                return 1;
            }
            if (status != 0)
                return status;
        }
        return 0;
    }
    std::size_t at = 0;
    for (int i = 3; i < argc; ++i)
        if (!AppendHex(argv[i], request, at)) {
            std::fprintf(stderr, "tolvex-call: bad data %s\n", argv[i]);
            return 2;
        }
    request.length = static_cast<std::uint32_t>(std::max(at, ipc::AreaSize(request.function)));

    std::array<std::uint8_t, kIpcRecordSize> wire{};
    request.Encode(wire);
    platform::CardServerConnection connection;
    if (!connection.Call(wire)) {
        std::fputs(Unreachable(connection), stderr);
        return 1;
    }
    IpcRequest answer;
    answer.Decode(wire);
    std::printf("%s slot %u: result 0x%X\n", GetFunctionName(answer.function), answer.slot, answer.result);
    CDataArea reply(answer.data);
    if (answer.result == 0 && answer.function == FN_GETSLOTLIST) {
        std::uint32_t n = reply.Word(ipc::SlotList::kCount);
        std::printf("slots (%u):", n);
        for (std::uint32_t i = 0; i < n && i < ipc::SlotList::kMaxIds; ++i)
            std::printf(" %u", reply.Word(ipc::SlotList::kIds + 4 * i));
        std::printf("\n");
    } else if (answer.result == 0 && answer.function == FN_GETSLOTINFO) {
        CK_SLOT_INFO info{};
        ipc::DecodeSlotInfo(reply, info);
        PrintText("description: ", info.slotDescription, sizeof info.slotDescription);
        PrintText("manufacturer: ", info.manufacturerID, sizeof info.manufacturerID);
        std::printf("flags 0x%lX, hardware %u.%u, firmware %u.%u\n", static_cast<unsigned long>(info.flags),
                    info.hardwareVersion.major, info.hardwareVersion.minor, info.firmwareVersion.major,
                    info.firmwareVersion.minor);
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
