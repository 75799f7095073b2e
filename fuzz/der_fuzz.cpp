// Fuzzes the DER decoder over every template of the directory and the OID
// parameter templates: the first input byte picks the template, the rest is the
// encoding.  A structure that decodes is encoded again and decoded once more.
#include <cstdint>
#include <cstring>
#include <vector>

#include "CryptoLib/der.h"
#include "CryptoLib/objectid.h"
#include "CryptoLib/pkcs7.h"

namespace {

std::vector<DerTemplateRef> Templates()
{
    std::vector<DerTemplateRef> all;
    std::size_t count = 0;
    const DerDirectoryGroup* groups = pkcs7Directory(&count);
    for (std::size_t g = 0; g < count; ++g)
        for (std::size_t k = 0; k < groups[g].count && k < 4; ++k)
            if (k == 0 || (groups[g].items[k - 1].flags & DER_END) ||
                (k == 1 && (groups[g].items[0].flags & DER_HEADER)))
                all.emplace_back(static_cast<int>(groups[g].id + 16 * k));
    for (const DerTemplateItem* t : {oidTemplatePbeParameters, oidTemplateDsaParameters, oidTemplateDirectoryString,
                                     oidTemplateBmpText})
        all.emplace_back(t);
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::vector<DerTemplateRef> templates = Templates();
    if (size < 1)
        return 0;
    DerTemplateRef t = templates[data[0] % templates.size()];
    // The input in a buffer of its exact size, so any over-read is caught.
    std::vector<std::uint8_t> input(data + 1, data + size);
    static std::vector<std::uint64_t> out(8192), again(8192);
    int n = derDecodeStruct(out.data(), out.size() * 8, t, input.data(), input.size());
    derDecodePrefix(again.data(), again.size() * 8, t, input.data(), input.size());
    if (n <= 0)
        return 0;
    std::size_t structSize = derStructSize(t);
    int length = derEncodeStruct(nullptr, 0, out.data(), structSize, t);
    if (length <= 0)
        return 0;
    std::vector<std::uint8_t> encoded(static_cast<std::size_t>(length));
    if (derEncodeStruct(encoded.data(), encoded.size(), out.data(), structSize, t) != length)
        __builtin_trap();
    derDecodeStruct(again.data(), again.size() * 8, t, encoded.data(), encoded.size());
    return 0;
}
