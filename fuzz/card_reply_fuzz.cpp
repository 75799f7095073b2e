// Fuzzes the card-server client's reading of replies: the first byte picks
// the request whose reply is read, the next two bytes give the count or
// length the request asked for, the rest is the data area as the server sent
// it (zero-filled to 4200 bytes).  Every count and length must be checked
// against its field; attribute blocks are imported as the token imports them.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "common/AttributeList.h"
#include "common/IpcProtocol.h"
#include "pkcs11/CardServerClient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const std::uint8_t which = data[0];
    const std::uint32_t asked = static_cast<std::uint32_t>(data[1]) | (static_cast<std::uint32_t>(data[2]) << 8);
    std::array<std::uint8_t, kIpcDataSize> bytes{};
    std::copy(data + 3, data + std::min(size, kIpcDataSize + 3), bytes.begin());
    CDataArea area(bytes);
    switch (which % 9) {
    case 0: {
        std::vector<std::uint32_t> ids;
        if (kesto::reply::SlotList(area, ids) && ids.size() > ipc::SlotList::kMaxIds)
            __builtin_trap();
        break;
    }
    case 1: {
        std::vector<CK_MECHANISM_TYPE> types;
        if (kesto::reply::MechanismList(area, types) && types.size() > ipc::MechanismList::kMaxTypes)
            __builtin_trap();
        break;
    }
    case 2: {
        std::vector<std::uint32_t> handles;
        if (kesto::reply::FoundHandles(area, asked, handles) && handles.size() > asked)
            __builtin_trap();
        break;
    }
    case 3: {
        std::vector<std::uint8_t> signature;
        if (kesto::reply::Signature(area, asked, signature) && signature.size() > asked)
            __builtin_trap();
        break;
    }
    case 4: {
        std::vector<std::uint8_t> out(std::min<std::size_t>(asked, ipc::Random::kRoom + 16));
        kesto::reply::Random(area, out);
        break;
    }
    case 5:
    case 6: {
        // An attribute read: the reply's block, exactly as long as it claims,
        // imported into the list of the types that were asked for.
        std::vector<std::uint8_t> block;
        if (!kesto::reply::AttributeBlock(area, block))
            break;
        if (block.size() > ipc::Attributes::kTemplateRoom)
            __builtin_trap();
        CAttributeList asked;
        asked.SetAttribute(CKA_LABEL, nullptr, 0);
        asked.SetAttribute(CKA_MODULUS, nullptr, 0);
        asked.SetULong(CKA_KEY_TYPE, 0);
        std::vector<std::uint8_t> exact(block.begin(), block.end());
        asked.Import(exact.data(), static_cast<CK_ULONG>(exact.size()), which % 9 == 5);
        break;
    }
    case 7: {
        CK_TOKEN_INFO token{};
        ipc::DecodeTokenInfo(area, token);
        CK_SLOT_INFO slot{};
        ipc::DecodeSlotInfo(area, slot);
        break;
    }
    case 8: {
        ipc::CommandReply reply;
        if (reply.Decode(area) && reply.response.size() > ipc::SendCommand::kResponseRoom)
            __builtin_trap();
        break;
    }
    }
    return 0;
}
