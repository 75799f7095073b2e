// The card-server request protocol, shared by the card server's request
// handlers, the PKCS#11 library's card-server client and the tools.
//
// The record, `IpcRequest`: 4216 bytes, every number a 32-bit little-endian
// word, travelling whole in both directions:
//   +0 function, +4 slot, +8 result, +12 length, +16 data (4200 bytes).
// Each function code has a fixed data area whose fields are named below, one
// struct per request family, with its offsets, rooms and the size the client
// sends.  The area is reached only through CDataArea, whose accessors check
// every offset and length against the area; encoding and decoding go field by
// field, never through a host structure.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "pkcs11.h"
#include "platform/CardServerCall.h"
#include "platform/SecureMemory.h"

inline constexpr std::size_t kIpcRecordSize = 4216;
inline constexpr std::size_t kIpcDataOffset = 16;
inline constexpr std::size_t kIpcDataSize = 4200;
static_assert(kIpcDataOffset + kIpcDataSize == kIpcRecordSize);
static_assert(kIpcRecordSize == platform::kCardServerRecordSize);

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

// Checked access to the 4200-byte data area of a request.  Every request
// arrives from any local process, and every reply from a process the client
// does not control, so neither side touches the area directly: each word and
// each field is reached through these accessors, which refuse an offset or
// length that leaves the field's room or the area.
class CDataArea {
public:
    explicit CDataArea(std::span<std::uint8_t, kIpcDataSize> area) : m_area(area) {}

    std::size_t Size() const { return m_area.size(); }

    // A 32-bit little-endian word at `offset`; false when it leaves the area.
    bool GetWord(std::size_t offset, std::uint32_t& value) const
    {
        if (!Fits(offset, 4))
            return false;
        value = IpcLoadLe32(m_area.data() + offset);
        return true;
    }

    // The word at `offset`, 0 when it leaves the area.
    std::uint32_t Word(std::size_t offset) const
    {
        std::uint32_t value = 0;
        GetWord(offset, value);
        return value;
    }

    bool PutWord(std::size_t offset, std::uint32_t value)
    {
        if (!Fits(offset, 4))
            return false;
        IpcStoreLe32(m_area.data() + offset, value);
        return true;
    }

    // A field of `room` bytes at `offset` holding `length` bytes: the bytes, or
    // an empty span with ok = false when the length exceeds the room or the
    // field leaves the area.
    std::span<const std::uint8_t> GetBytes(std::size_t offset, std::size_t room, std::uint32_t length, bool& ok) const
    {
        ok = length <= room && Fits(offset, room);
        return ok ? std::span<const std::uint8_t>(m_area.data() + offset, length) : std::span<const std::uint8_t>();
    }

    // A length word at `lengthOffset` naming the bytes of a field at `offset`
    // with `room` bytes of space.
    std::span<const std::uint8_t> GetCounted(std::size_t lengthOffset, std::size_t offset, std::size_t room,
                                             bool& ok) const
    {
        std::uint32_t length = 0;
        if (!GetWord(lengthOffset, length)) {
            ok = false;
            return {};
        }
        return GetBytes(offset, room, length, ok);
    }

    // Writes `bytes` into a field of `room` bytes at `offset`; false, and
    // nothing written, when they do not fit.
    bool PutBytes(std::size_t offset, std::size_t room, std::span<const std::uint8_t> bytes)
    {
        if (bytes.size() > room || !Fits(offset, room))
            return false;
        if (!bytes.empty())
            std::memcpy(m_area.data() + offset, bytes.data(), bytes.size());
        return true;
    }

    // Writes `bytes` into a field of `room` bytes at `offset` and their count
    // at `lengthOffset`; false, and nothing written, when they do not fit.
    bool PutCounted(std::size_t lengthOffset, std::size_t offset, std::size_t room, std::span<const std::uint8_t> bytes)
    {
        if (bytes.size() > room || !Fits(offset, room) || !Fits(lengthOffset, 4))
            return false;
        PutBytes(offset, room, bytes);
        return PutWord(lengthOffset, static_cast<std::uint32_t>(bytes.size()));
    }

    // The whole field for writing in place; empty when it leaves the area.
    std::span<std::uint8_t> Field(std::size_t offset, std::size_t room)
    {
        return Fits(offset, room) ? m_area.subspan(offset, room) : std::span<std::uint8_t>();
    }
    std::span<const std::uint8_t> Field(std::size_t offset, std::size_t room) const
    {
        return Fits(offset, room) ? std::span<const std::uint8_t>(m_area.subspan(offset, room))
                                  : std::span<const std::uint8_t>();
    }

private:
    bool Fits(std::size_t offset, std::size_t size) const
    {
        return offset <= m_area.size() && size <= m_area.size() - offset;
    }

    std::span<std::uint8_t, kIpcDataSize> m_area;
};

// Clears a secret field of the data area (a PIN) when the request ends, on
// every path, before the area goes back to the client.
class CAreaSecret {
public:
    CAreaSecret(CDataArea& data, std::size_t offset, std::size_t room) : m_field(data.Field(offset, room)) {}
    ~CAreaSecret() { platform::SecureFill(m_field.data(), m_field.size()); }
    CAreaSecret(const CAreaSecret&) = delete;
    CAreaSecret& operator=(const CAreaSecret&) = delete;

private:
    std::span<std::uint8_t> m_field;
};

// ---- The data areas, one struct per request family.  `kSize` is the area
// the client sends (the record's length word); `kZeroed` marks the areas the
// client fills with zeros before it writes its fields.
namespace ipc {

// Every layout lies within the 4200-byte area.
template <std::size_t Offset, std::size_t Room>
inline constexpr bool kFits = Offset + Room <= kIpcDataSize;

// FN_GETSLOTLIST: +0 count, +4 the slot ids.
struct SlotList {
    static constexpr std::size_t kCount = 0;
    static constexpr std::size_t kIds = 4;
    static constexpr std::size_t kMaxIds = 16;
    static constexpr std::size_t kSize = 72;
    static_assert(kIds + 4 * kMaxIds <= kSize && kFits<0, kSize>);
};

// CK_SLOT_INFO as it travels (104 bytes), answered at +0 of FN_GETSLOTINFO's area.
struct SlotInfo {
    static constexpr std::size_t kDescription = 0;
    static constexpr std::size_t kDescriptionRoom = 64;
    static constexpr std::size_t kManufacturer = 64;
    static constexpr std::size_t kManufacturerRoom = 32;
    static constexpr std::size_t kFlags = 96;
    static constexpr std::size_t kHardwareVersion = 100;
    static constexpr std::size_t kFirmwareVersion = 102;
    static constexpr std::size_t kWireSize = 104;
    static constexpr std::size_t kSize = 112;
    static_assert(kFirmwareVersion + 2 == kWireSize && kWireSize <= kSize && kFits<0, kSize>);
};

// CK_TOKEN_INFO as it travels (160 bytes), answered at +0 of FN_GETTOKENINFO's area.
struct TokenInfo {
    static constexpr std::size_t kLabel = 0;
    static constexpr std::size_t kLabelRoom = 32;
    static constexpr std::size_t kManufacturer = 32;
    static constexpr std::size_t kManufacturerRoom = 32;
    static constexpr std::size_t kModel = 64;
    static constexpr std::size_t kModelRoom = 16;
    static constexpr std::size_t kSerial = 80;
    static constexpr std::size_t kSerialRoom = 16;
    static constexpr std::size_t kFlags = 96;
    static constexpr std::size_t kMaxSessions = 100;
    static constexpr std::size_t kSessions = 104;
    static constexpr std::size_t kMaxRwSessions = 108;
    static constexpr std::size_t kRwSessions = 112;
    static constexpr std::size_t kMaxPin = 116;
    static constexpr std::size_t kMinPin = 120;
    // Four words: total and free public memory, total and free private memory.
    static constexpr std::size_t kMemory = 124;
    static constexpr std::size_t kHardwareVersion = 140;
    static constexpr std::size_t kFirmwareVersion = 142;
    static constexpr std::size_t kUtcTime = 144;
    static constexpr std::size_t kUtcTimeRoom = 16;
    static constexpr std::size_t kWireSize = 160;
    static constexpr std::size_t kSize = 180;
    static constexpr bool kZeroed = true;
    static_assert(kMemory + 16 == kHardwareVersion && kUtcTime + kUtcTimeRoom == kWireSize && kWireSize <= kSize);
};

// FN_INITTOKEN: +0 SO PIN (24), +24 its length, +28 label (NUL-terminated
// within 40; the client sends the 32 label bytes and zero fill).
struct InitToken {
    static constexpr std::size_t kSoPin = 0;
    static constexpr std::size_t kSoPinRoom = 24;
    static constexpr std::size_t kSoPinLength = 24;
    static constexpr std::size_t kLabel = 28;
    static constexpr std::size_t kLabelRoom = 40;
    static constexpr std::size_t kLabelSent = 32;
    static constexpr std::size_t kSize = 68;
    static_assert(kLabel + kLabelRoom == kSize);
};

// FN_GETMECHANISMLIST: +0 count (the server presets the room), +4 the types.
struct MechanismList {
    static constexpr std::size_t kCount = 0;
    static constexpr std::size_t kTypes = 4;
    static constexpr std::uint32_t kMaxTypes = 16;
    static constexpr std::size_t kSize = 72;
    static_assert(kTypes + 4 * kMaxTypes <= kSize);
};

// FN_GETMECHANISMINFO: +0 type, +4 minimum, +8 maximum key size, +12 flags.
struct MechanismInfo {
    static constexpr std::size_t kType = 0;
    static constexpr std::size_t kMinKey = 4;
    static constexpr std::size_t kMaxKey = 8;
    static constexpr std::size_t kFlags = 12;
    static constexpr std::size_t kSize = 16;
};

// Requests that name a session carry its handle at +0.
inline constexpr std::size_t kSessionHandle = 0;

// FN_OPENSESSION: +0 handle (out), +4 the client's slot id, +8 session flags.
struct OpenSession {
    static constexpr std::size_t kHandle = kSessionHandle;
    static constexpr std::size_t kSlot = 4;
    static constexpr std::size_t kFlags = 8;
    static constexpr std::uint32_t kClientFlags = 6; // CKF_RW_SESSION | CKF_SERIAL_SESSION
    static constexpr std::size_t kSize = 20;
};

// FN_CLOSESESSION and FN_LOGOUT: +0 handle.
struct SessionOnly {
    static constexpr std::size_t kHandle = kSessionHandle;
    static constexpr std::size_t kSize = 4;
};

// FN_GETSESSIONINFO: +0 handle, +4 slot id, +8 state, +12 flags, +16 device error.
struct SessionInfo {
    static constexpr std::size_t kHandle = kSessionHandle;
    static constexpr std::size_t kSlot = 4;
    static constexpr std::size_t kState = 8;
    static constexpr std::size_t kFlags = 12;
    static constexpr std::size_t kDeviceError = 16;
    static constexpr std::size_t kSize = 20;
};

// FN_LOGIN: +0 handle, +4 user type, +8 PIN length, +12 PIN (28).
struct Login {
    static constexpr std::size_t kHandle = kSessionHandle;
    static constexpr std::size_t kUserType = 4;
    static constexpr std::size_t kPinLength = 8;
    static constexpr std::size_t kPin = 12;
    static constexpr std::size_t kPinRoom = 28;
    static constexpr std::size_t kSize = 40;
    static constexpr bool kZeroed = true;
    static_assert(kPin + kPinRoom == kSize);
};

// FN_INITPIN: +0 handle, +4 PIN length, +8 PIN (28).
struct InitPin {
    static constexpr std::size_t kHandle = kSessionHandle;
    static constexpr std::size_t kPinLength = 4;
    static constexpr std::size_t kPin = 8;
    static constexpr std::size_t kPinRoom = 28;
    static constexpr std::size_t kSize = 36;
    static constexpr bool kZeroed = true;
    static_assert(kPin + kPinRoom == kSize);
};

// FN_SETPIN and FN_UNBLOCKPIN: +0 handle, +4 first PIN length, +8 first PIN
// (24), +32 second PIN length, +36 second PIN (32).  SETPIN: old, new;
// UNBLOCKPIN: new, PUK.
struct PinPair {
    static constexpr std::size_t kHandle = kSessionHandle;
    static constexpr std::size_t kFirstLength = 4;
    static constexpr std::size_t kFirst = 8;
    static constexpr std::size_t kFirstRoom = 24;
    static constexpr std::size_t kSecondLength = 32;
    static constexpr std::size_t kSecond = 36;
    static constexpr std::size_t kSecondRoom = 32;
    static constexpr std::size_t kSize = 68;
    static constexpr bool kZeroed = true;
    static_assert(kFirst + kFirstRoom == kSecondLength && kSecond + kSecondRoom == kSize);
};

// Room of every object template (create, attribute reads and changes, find).
inline constexpr std::size_t kTemplateRoom = 4096;

// FN_CREATEOBJECT: +0 session, +4 template length, +8 template, +4104 new handle.
struct CreateObject {
    static constexpr std::size_t kHandle = kSessionHandle;
    static constexpr std::size_t kLength = 4;
    static constexpr std::size_t kTemplate = 8;
    static constexpr std::size_t kTemplateRoom = ipc::kTemplateRoom;
    static constexpr std::size_t kObject = 4104;
    static constexpr std::size_t kSize = 4112;
    static_assert(kTemplate + kTemplateRoom == kObject && kObject + 4 <= kSize && kFits<0, kSize>);
};

// FN_DESTROYOBJECT: +0 session, +4 object.
struct DestroyObject {
    static constexpr std::size_t kHandle = kSessionHandle;
    static constexpr std::size_t kObject = 4;
    static constexpr std::size_t kSize = 8;
};

// FN_GETATTRIBUTEVALUE / FN_SETATTRIBUTEVALUE: +0 session, +4 object,
// +8 template length, +12 template (the reply of a read: the same, with values).
struct Attributes {
    static constexpr std::size_t kHandle = kSessionHandle;
    static constexpr std::size_t kObject = 4;
    static constexpr std::size_t kLength = 8;
    static constexpr std::size_t kTemplate = 12;
    static constexpr std::size_t kTemplateRoom = ipc::kTemplateRoom;
    static constexpr std::size_t kSize = 4112;
    static_assert(kTemplate + kTemplateRoom <= kSize && kFits<0, kSize>);
};

// FN_FINDOBJECTS: +0 session, +4 wanted / found, +8 handles, +72 template
// length, +76 template.  The handles may run on over the template's field,
// which the server reads before it writes them: at most as many as fit the area.
struct FindObjects {
    static constexpr std::size_t kHandle = kSessionHandle;
    static constexpr std::size_t kCount = 4;
    static constexpr std::size_t kHandles = 8;
    static constexpr std::size_t kLength = 72;
    static constexpr std::size_t kTemplate = 76;
    static constexpr std::size_t kTemplateRoom = ipc::kTemplateRoom;
    static constexpr std::uint32_t kMaxHandles = (kIpcDataSize - kHandles) / 4;
    static constexpr std::size_t kSize = 4180;
    static_assert(kTemplate + kTemplateRoom <= kSize && kFits<0, kSize>);
    static_assert(kHandles + 4 * std::size_t{kMaxHandles} <= kIpcDataSize);
};

// FN_SIGN: +0 session, +4 key handle, +8 block length in / result length out,
// +12 block (512), +524 mechanism.
struct Sign {
    static constexpr std::size_t kHandle = kSessionHandle;
    static constexpr std::size_t kKey = 4;
    static constexpr std::size_t kLength = 8;
    static constexpr std::size_t kBlock = 12;
    static constexpr std::size_t kBlockRoom = 512;
    static constexpr std::size_t kMechanism = 524;
    static constexpr std::size_t kSize = 532;
    static_assert(kBlock + kBlockRoom == kMechanism && kMechanism + 4 <= kSize);
};

// FN_GENERATE_RANDOM: +4 bytes wanted, +8 the bytes (4096).
struct Random {
    static constexpr std::size_t kLength = 4;
    static constexpr std::size_t kBytes = 8;
    static constexpr std::size_t kRoom = 4096;
    static constexpr std::size_t kSize = 4108;
    static constexpr bool kZeroed = true;
    static_assert(kBytes + kRoom <= kSize && kFits<0, kSize>);
};

// FN_GENERATE_KEYPAIR: +0 session, +4 private template length, +8 private
// template (2048), +2056 public template length, +2060 public template (2048),
// +4108 the new private key's handle, +4112 the new public key's handle.
// Both templates are AttributeBlocks in the full form.
struct KeyPair {
    static constexpr std::size_t kHandle = kSessionHandle;
    static constexpr std::size_t kPrivateLength = 4;
    static constexpr std::size_t kPrivateTemplate = 8;
    static constexpr std::size_t kPublicLength = 2056;
    static constexpr std::size_t kPublicTemplate = 2060;
    static constexpr std::size_t kTemplateRoom = 2048;
    static constexpr std::size_t kPrivateObject = 4108;
    static constexpr std::size_t kPublicObject = 4112;
    static constexpr std::size_t kSize = 4124;
    static constexpr bool kZeroed = true;
    static_assert(kPrivateTemplate + kTemplateRoom == kPublicLength);
    static_assert(kPublicTemplate + kTemplateRoom == kPrivateObject && kPublicObject + 4 <= kSize);
    static_assert(kFits<0, kSize>);
};

// FN_SENDCOMMAND: +0 command length, +4 command (256), +260 time-out in ms,
// +264 response room / length, +268 response (256), +524 status word (SW2 at
// 524, SW1 at 525).
struct SendCommand {
    static constexpr std::size_t kCommandLength = 0;
    static constexpr std::size_t kCommand = 4;
    static constexpr std::size_t kCommandRoom = 256;
    static constexpr std::size_t kTimeout = 260;
    static constexpr std::size_t kResponseLength = 264;
    static constexpr std::size_t kResponse = 268;
    static constexpr std::size_t kResponseRoom = 256;
    static constexpr std::size_t kStatusWord = 524;
    static constexpr std::size_t kSize = 528;
    static_assert(kCommand + kCommandRoom == kTimeout && kResponse + kResponseRoom == kStatusWord);
    static_assert(kStatusWord + 2 <= kSize);
};

// The area a client sends for each function code, and whether it is zeroed
// first; 0 for the codes without an area.
inline constexpr std::size_t AreaSize(std::uint32_t code)
{
    switch (code) {
    case FN_GETSLOTLIST: return SlotList::kSize;
    case FN_GETSLOTINFO: return SlotInfo::kSize;
    case FN_GETTOKENINFO: return TokenInfo::kSize;
    case FN_INITTOKEN: return InitToken::kSize;
    case FN_GETMECHANISMLIST: return MechanismList::kSize;
    case FN_GETMECHANISMINFO: return MechanismInfo::kSize;
    case FN_OPENSESSION: return OpenSession::kSize;
    case FN_CLOSESESSION: return SessionOnly::kSize;
    case FN_GETSESSIONINFO: return SessionInfo::kSize;
    case FN_LOGIN: return Login::kSize;
    case FN_LOGOUT: return SessionOnly::kSize;
    case FN_INITPIN: return InitPin::kSize;
    case FN_SETPIN: return PinPair::kSize;
    case FN_UNBLOCKPIN: return PinPair::kSize;
    case FN_CREATEOBJECT: return CreateObject::kSize;
    case FN_DESTROYOBJECT: return DestroyObject::kSize;
    case FN_GETATTRIBUTEVALUE: return Attributes::kSize;
    case FN_SETATTRIBUTEVALUE: return Attributes::kSize;
    case FN_FINDOBJECTS: return FindObjects::kSize;
    case FN_SIGN: return Sign::kSize;
    case FN_GENERATE_RANDOM: return Random::kSize;
    case FN_GENERATE_KEYPAIR: return KeyPair::kSize;
    case FN_SENDCOMMAND: return SendCommand::kSize;
    default: return 0;
    }
}
static_assert(AreaSize(FN_GENERATE_KEYPAIR) <= kIpcDataSize && AreaSize(FN_FINDOBJECTS) <= kIpcDataSize);

// ---- Encoding and decoding of the compound fields.

// A 32-bit wire count as a CK_ULONG: the 32-bit "unavailable" marker stays the
// marker on a host whose CK_ULONG is wider.
inline CK_ULONG WireToUlong(std::uint32_t v)
{
    return v == 0xFFFFFFFFu ? CK_UNAVAILABLE_INFORMATION : static_cast<CK_ULONG>(v);
}

inline std::uint32_t UlongToWire(CK_ULONG v)
{
    return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

inline void EncodeSlotInfo(const CK_SLOT_INFO& info, CDataArea& data)
{
    data.PutBytes(SlotInfo::kDescription, SlotInfo::kDescriptionRoom,
                  std::span<const std::uint8_t>(info.slotDescription, sizeof info.slotDescription));
    data.PutBytes(SlotInfo::kManufacturer, SlotInfo::kManufacturerRoom,
                  std::span<const std::uint8_t>(info.manufacturerID, sizeof info.manufacturerID));
    data.PutWord(SlotInfo::kFlags, UlongToWire(info.flags));
    std::span<std::uint8_t> v = data.Field(SlotInfo::kHardwareVersion, 4);
    v[0] = info.hardwareVersion.major;
    v[1] = info.hardwareVersion.minor;
    v[2] = info.firmwareVersion.major;
    v[3] = info.firmwareVersion.minor;
}

inline void DecodeSlotInfo(const CDataArea& data, CK_SLOT_INFO& info)
{
    std::span<const std::uint8_t> d = data.Field(SlotInfo::kDescription, SlotInfo::kDescriptionRoom);
    std::copy(d.begin(), d.end(), info.slotDescription);
    std::span<const std::uint8_t> m = data.Field(SlotInfo::kManufacturer, SlotInfo::kManufacturerRoom);
    std::copy(m.begin(), m.end(), info.manufacturerID);
    info.flags = data.Word(SlotInfo::kFlags);
    std::span<const std::uint8_t> v = data.Field(SlotInfo::kHardwareVersion, 4);
    info.hardwareVersion = CK_VERSION{v[0], v[1]};
    info.firmwareVersion = CK_VERSION{v[2], v[3]};
}

inline void EncodeTokenInfo(const CK_TOKEN_INFO& info, CDataArea& data)
{
    auto bytes = [](const auto& field) { return std::span<const std::uint8_t>(field, sizeof field); };
    data.PutBytes(TokenInfo::kLabel, TokenInfo::kLabelRoom, bytes(info.label));
    data.PutBytes(TokenInfo::kManufacturer, TokenInfo::kManufacturerRoom, bytes(info.manufacturerID));
    data.PutBytes(TokenInfo::kModel, TokenInfo::kModelRoom, bytes(info.model));
    data.PutBytes(TokenInfo::kSerial, TokenInfo::kSerialRoom, bytes(info.serialNumber));
    const CK_ULONG words[] = {info.flags,         info.ulMaxSessionCount,   info.ulSessionCount,
                              info.ulMaxRwSessionCount, info.ulRwSessionCount, info.ulMaxPinLen,
                              info.ulMinPinLen,   info.ulTotalPublicMemory, info.ulFreePublicMemory,
                              info.ulTotalPrivateMemory, info.ulFreePrivateMemory};
    for (std::size_t i = 0; i < std::size(words); ++i)
        data.PutWord(TokenInfo::kFlags + 4 * i, UlongToWire(words[i]));
    std::span<std::uint8_t> v = data.Field(TokenInfo::kHardwareVersion, 4);
    v[0] = info.hardwareVersion.major;
    v[1] = info.hardwareVersion.minor;
    v[2] = info.firmwareVersion.major;
    v[3] = info.firmwareVersion.minor;
    data.PutBytes(TokenInfo::kUtcTime, TokenInfo::kUtcTimeRoom, bytes(info.utcTime));
}

inline void DecodeTokenInfo(const CDataArea& data, CK_TOKEN_INFO& info)
{
    auto copy = [&data](std::size_t offset, auto& field) {
        std::span<const std::uint8_t> f = data.Field(offset, sizeof field);
        std::copy(f.begin(), f.end(), field);
    };
    copy(TokenInfo::kLabel, info.label);
    copy(TokenInfo::kManufacturer, info.manufacturerID);
    copy(TokenInfo::kModel, info.model);
    copy(TokenInfo::kSerial, info.serialNumber);
    CK_ULONG* words[] = {&info.flags,         &info.ulMaxSessionCount,   &info.ulSessionCount,
                         &info.ulMaxRwSessionCount, &info.ulRwSessionCount, &info.ulMaxPinLen,
                         &info.ulMinPinLen,   &info.ulTotalPublicMemory, &info.ulFreePublicMemory,
                         &info.ulTotalPrivateMemory, &info.ulFreePrivateMemory};
    for (std::size_t i = 0; i < std::size(words); ++i)
        *words[i] = i == 0 ? data.Word(TokenInfo::kFlags) : WireToUlong(data.Word(TokenInfo::kFlags + 4 * i));
    std::span<const std::uint8_t> v = data.Field(TokenInfo::kHardwareVersion, 4);
    info.hardwareVersion = CK_VERSION{v[0], v[1]};
    info.firmwareVersion = CK_VERSION{v[2], v[3]};
    copy(TokenInfo::kUtcTime, info.utcTime);
}
static_assert(TokenInfo::kFlags + 4 * 11 == TokenInfo::kHardwareVersion);

// FN_SENDCOMMAND's request and its answer.
struct CommandRequest {
    std::span<const std::uint8_t> command;
    std::uint32_t timeoutMs = 0;
    std::uint32_t responseRoom = SendCommand::kResponseRoom;

    // False, and the area unchanged, when the command exceeds its room.
    bool Encode(CDataArea& data) const
    {
        if (!data.PutCounted(SendCommand::kCommandLength, SendCommand::kCommand, SendCommand::kCommandRoom, command))
            return false;
        data.PutWord(SendCommand::kTimeout, timeoutMs);
        data.PutWord(SendCommand::kResponseLength, responseRoom);
        return true;
    }
};

struct CommandReply {
    std::span<const std::uint8_t> response;
    std::uint8_t sw1 = 0;
    std::uint8_t sw2 = 0;

    // False when the reply's response length exceeds its field.
    bool Decode(const CDataArea& data)
    {
        bool ok = false;
        response = data.GetCounted(SendCommand::kResponseLength, SendCommand::kResponse, SendCommand::kResponseRoom, ok);
        std::span<const std::uint8_t> sw = data.Field(SendCommand::kStatusWord, 2);
        sw2 = sw[0];
        sw1 = sw[1];
        return ok;
    }
};

} // namespace ipc
