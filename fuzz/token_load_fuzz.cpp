// The token's DER loaders on arbitrary bytes: certificates (and the public key
// from their record), private keys with and without a certificate, the first
// byte choosing how the rest is split between certificate and key.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/PkcsObject.h"
#include "pkcs11/Token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    static CToken token;
    const std::size_t split = size > 1 ? (data[0] * (size - 1)) / 255 : 0;
    const std::uint8_t* first = data + 1;
    const std::size_t firstLength = split;
    const std::uint8_t* second = first + split;
    const std::size_t secondLength = size - 1 - split;

    CertificateInfo record;  // zeroed; empty data leaves it as it was
    auto cert = token.LoadCertificate(record, first, firstLength);
    auto pub = token.LoadPublicKey(record, nullptr, 0);
    auto fromKey = token.LoadPublicKey(record, second, secondLength);
    auto priv = token.LoadPrivateKey(first, firstLength, second, secondLength);
    auto bare = token.LoadPrivateKey(first, firstLength, nullptr, 0);
    return 0;
}
