// Fuzzes the PKCS #12 reader: the input is a PFX image, decoded without a PIN
// (open safes only), then checked with a PIN, listed, and re-encoded.
#include <cstdint>
#include <vector>

#include "CryptoLib/pkcs12.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::uint8_t pin[] = {'1', '2', '3', '4', 0};
    CPkcs12Context p12;
    p12.SetImage(data, size);
    std::vector<std::uint8_t> buffer(4 * size + 4096);
    CK_ULONG count = 0;
    if (p12.GetObjects(&count, buffer.data(), buffer.size()) == CKR_OK && count)
        p12.Encode(pin, sizeof pin);
    p12.SetImage(data, size);
    if (p12.CheckPIN(pin, sizeof pin) == CKR_OK)
        p12.GetObjects(&count, buffer.data(), buffer.size());
    return 0;
}
