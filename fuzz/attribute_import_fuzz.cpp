// Fuzzes CAttributeList::Import with blocks as they arrive in card-server requests:
// the first byte picks the form (full or types-only), the rest is the block.  A block
// that imports is read, exported, imported again and answered through CopyTo.
#include <cstdint>
#include <vector>

#include "common/AttributeList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    bool withValues = (data[0] & 1) != 0;
    std::vector<std::uint8_t> block(data + 1, data + size);  // exact size: over-reads are caught
    CAttributeList list;
    if (list.Import(block.data(), static_cast<CK_ULONG>(block.size()), withValues) != CKR_OK)
        return 0;
    std::uint8_t buf[64];
    CK_ULONG cursor = ATTR_CURSOR_START, type = 0, flags = 0, kind = 0, len = sizeof(buf);
    while (list.NextEntry(&type, &flags, buf, &len, &kind, &cursor) == CKR_OK) {
        CK_ULONG l = sizeof(buf);
        list.GetValue(type, buf, &l);
        len = sizeof(buf);
    }
    for (bool values : {true, false}) {
        CK_ULONG n = 0;
        list.Export(nullptr, &n, values);
        std::vector<std::uint8_t> out(n);
        if (list.Export(out.data(), &n, values) != CKR_OK)
            __builtin_trap();
        CAttributeList again;
        if (again.Import(out.data(), n, values) != CKR_OK && n != 0)
            __builtin_trap();
    }
    CAttributeList source;
    source.SetAttribute(CKA_LABEL, "label", 5);
    source.SetBool(CKA_SENSITIVE, CK_TRUE);
    source.SetAttribute(CKA_VALUE, "secret", 6);
    source.SetFlags(CKA_VALUE, ATTR_FLAG_SENSITIVE);
    source.CopyTo(list, false);
    list.Matches(source);
    source.Update(list, false);
    list.IsComplete();
    return 0;
}
