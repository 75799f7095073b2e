// rsaUnpad on arbitrary blocks (a decrypted block is whatever the sender
// made it): no read or write outside the block and the output room, and a
// result that is the block's tail. Also the byte conversions of numbers.
#include "CryptoLib/mpicore.h"
#include "CryptoLib/rsa.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 1024)
        return 0;
    const int length = static_cast<int>(size);
    std::vector<std::uint8_t> block(data, data + size), out(size ? size : 1);
    for (int flag : {0, 1}) {
        int rc = rsaUnpad(out.data(), flag, block.data(), length);
        if (rc >= 0) {
            if (rc > length - 11 && flag == 1)
                std::abort();
            if (rc > length || std::memcmp(out.data(), data + size - static_cast<std::size_t>(rc),
                                           static_cast<std::size_t>(rc)) != 0)
                std::abort();
        } else if (rc != kRsaErrBlockFormat && rc != kRsaErrBlockType) {
            std::abort();
        } else if (flag == 1 && rc != kRsaErrBlockFormat) {
            std::abort();  // decryption answers one code for every fault
        }
    }
    // Bytes to a number and back.
    MpiNumber n = mpiNew(size);
    if (n) {
        int sig = mpiInput(n, data, size);
        std::vector<std::uint8_t> back(size ? size : 1);
        if (sig < 0 || mpiOutput(back.data(), size, n) != sig ||
            (size && std::memcmp(back.data(), data, size) != 0))
            std::abort();
        mpiFree(n);
    }
    return 0;
}
