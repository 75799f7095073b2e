// The card-server request record, `IpcRequest`: 4216 bytes, every number a
// 32-bit little-endian word, travelling whole in both directions:
//   +0 function, +4 slot, +8 result, +12 length, +16 data (4200 bytes).
// Encoded and decoded field by field; the data area is reached only through
// CDataArea, whose accessors check every offset and length against the area.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>



inline constexpr std::size_t kIpcRecordSize = 4216;
inline constexpr std::size_t kIpcDataOffset = 16;
inline constexpr std::size_t kIpcDataSize = 4200;
static_assert(kIpcDataOffset + kIpcDataSize == kIpcRecordSize);

enum FunctionCode : std::uint32_t {
    FN_INITIALIZE = 0x100,
    FN_FINALIZE = 0x101,
    FN_GETSLOTLIST = 0x110,
    FN_GETSLOTINFO = 0x111,
    FN_GETTOKENINFO = 0x112,
    FN_INITTOKEN = 0x113,
    FN_GETMECHANISMLIST = 0x114,
    FN_GETMECHANISMINFO = 0x115,
    FN_OPENSESSION = 0x120,
    FN_CLOSESESSION = 0x121,
    FN_GETSESSIONINFO = 0x122,
    FN_LOGIN = 0x131,
    FN_LOGOUT = 0x132,
    FN_INITPIN = 0x133,
    FN_SETPIN = 0x134,
    FN_UNBLOCKPIN = 0x135,
    FN_CREATEOBJECT = 0x140,
    FN_DESTROYOBJECT = 0x141,
    FN_GETATTRIBUTEVALUE = 0x150,
    FN_SETATTRIBUTEVALUE = 0x151,
    FN_FINDOBJECTSINIT = 0x160,
    FN_FINDOBJECTS = 0x161,
    FN_FINDOBJECTSFINAL = 0x162,
    FN_SIGNINIT = 0x170,
    FN_SIGN = 0x171,
    FN_GENERATE_RANDOM = 0x180,
    FN_GENERATE_KEYPAIR = 0x181,
    FN_SUSPEND = 0x190,
    FN_CONTINUE = 0x191,
    FN_SENDCOMMAND = 0x192,
};

// The server's trace name of a function code; "Unknown" for any other code.
inline const char* GetFunctionName(std::uint32_t code)
{
    switch (code) {
    case FN_INITIALIZE: return "FN_INITIALIZE";
    case FN_FINALIZE: return "FN_FINALIZE";
    case FN_GETSLOTLIST: return "FN_GETSLOTLIST";
    case FN_GETSLOTINFO: return "FN_GETSLOTINFO";
    case FN_GETTOKENINFO: return "FN_GETTOKENINFO";
    case FN_INITTOKEN: return "FN_INITTOKEN";
    case FN_GETMECHANISMLIST: return "FN_GETMECHANISMLIST";
    case FN_GETMECHANISMINFO: return "FN_GETMECHANISMINFO";
    case FN_OPENSESSION: return "FN_OPENSESSION";
    case FN_CLOSESESSION: return "FN_CLOSESESSION";
    case FN_GETSESSIONINFO: return "FN_GETSESSIONINFO";
    case FN_LOGIN: return "FN_LOGIN";
    case FN_LOGOUT: return "FN_LOGOUT";
    case FN_INITPIN: return "FN_INITPIN";
    case FN_SETPIN: return "FN_SETPIN";
    case FN_UNBLOCKPIN: return "FN_UNBLOCKPIN";
    case FN_CREATEOBJECT: return "FN_CREATEOBJECT";
    case FN_DESTROYOBJECT: return "FN_DESTROYOBJECT";
    case FN_GETATTRIBUTEVALUE: return "FN_GETATTRIBUTEVALUE";
    case FN_SETATTRIBUTEVALUE: return "FN_SETATTRIBUTEVALUE";
    case FN_FINDOBJECTSINIT: return "FN_FINDOBJECTSINIT";
    case FN_FINDOBJECTS: return "FN_FINDOBJECTS";
    case FN_FINDOBJECTSFINAL: return "FN_FINDOBJECTSFINAL";
    case FN_SIGNINIT: return "FN_SIGNINIT";
    case FN_SIGN: return "FN_SIGN";
    case FN_GENERATE_RANDOM: return "FN_GENERATE_RANDOM";
    case FN_GENERATE_KEYPAIR: return "FN_GENERATE_KEYPAIR";
    case FN_SUSPEND: return "FN_SUSPEND";
    case FN_CONTINUE: return "FN_CONTINUE";
    case FN_SENDCOMMAND: return "FN_SENDCOMMAND";
    default: return "Unknown";
    }
}

// The slot events that the server pulses, with the slot id in the callback area.
enum SlotEventCode : std::uint32_t {
    SLOT_EVENT_CARD_INSERTED = 10,
    SLOT_EVENT_CARD_REMOVED = 11,
    SLOT_EVENT_READER_INSERTED = 12,
    SLOT_EVENT_READER_REMOVED = 13,
};
inline constexpr const char* kCallbackAreaName = "QarnCallBackArea";
inline constexpr std::size_t kCallbackAreaSize = 4;

inline std::uint32_t IpcLoadLe32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void IpcStoreLe32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// The record in host form.
struct IpcRequest {
    std::uint32_t function = 0;
    std::uint32_t slot = 0;
    std::uint32_t result = 0;
    std::uint32_t length = 0;
    std::array<std::uint8_t, kIpcDataSize> data{};

    // Reads a record; false (and nothing read) unless `wire` is exactly 4216 bytes.
    bool Decode(std::span<const std::uint8_t> wire)
    {
        if (wire.size() != kIpcRecordSize)
            return false;
        function = IpcLoadLe32(wire.data());
        slot = IpcLoadLe32(wire.data() + 4);
        result = IpcLoadLe32(wire.data() + 8);
        length = IpcLoadLe32(wire.data() + 12);
        std::copy(wire.begin() + kIpcDataOffset, wire.end(), data.begin());
        return true;
    }

    void Encode(std::span<std::uint8_t, kIpcRecordSize> wire) const
    {
        IpcStoreLe32(wire.data(), function);
        IpcStoreLe32(wire.data() + 4, slot);
        IpcStoreLe32(wire.data() + 8, result);
        IpcStoreLe32(wire.data() + 12, length);
        std::copy(data.begin(), data.end(), wire.begin() + kIpcDataOffset);
    }
};


