// Fuzzes the PSE reader: the input is a PSE file image; its public part is
// listed, then the encrypted part is opened with a fixed PIN.
#include <cstdint>

#include "CryptoLib/pse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    PseContext* c = nullptr;
    if (pseReadImage(&c, data, size) != CKR_OK)
        return 0;
    const std::uint8_t* p = nullptr;
    const char* label = nullptr;
    std::size_t n = 0;
    for (std::size_t i = 0; pseGetEntryId(c, &p, &n, i) == CKR_OK; ++i) {
        pseGetEntryLabel(c, &label, &n, i);
        pseGetCertificate(c, &p, &n, i);
    }
    if (pseCheckPIN(c, "1234") == CKR_OK)
        for (std::size_t i = 0; pseGetPrivateKey(c, &p, &n, i) == CKR_OK; ++i) {
        }
    pseFree(c);
    return 0;
}
