// The ciphers of the token-file codecs: see tokencipher.h.
#include "CryptoLib/tokencipher.h"

#include <algorithm>
#include <cstring>

#include "CryptoLib/des.h"
#include "CryptoLib/rc2.h"
#include "CryptoLib/rc4.h"

namespace {

// One 8-byte block cipher (triple DES or RC2) in CBC mode with PKCS #5 padding.
// The block function is chosen by the kind.
struct BlockCipher {
    // Must be set before SetKey or Block runs, as both branch on it. Only the matching context is
    // ever keyed; the other stays zeroed.
    TokenCipher kind;
    DesContext des{};
    Rc2Context rc2{};
    // Runs on every return after the cipher is built, a rejected key included, so no exit path
    // needs its own wipe.
    ~BlockCipher()
    {
        platform::SecureFill(&des, sizeof des);
        platform::SecureFill(&rc2, sizeof rc2);
    }
    bool SetKey(const std::uint8_t* key, std::size_t length)
    {
        if (kind == TokenCipher::Des3)
            return (length == 16 || length == 24) && des3SetKey(&des, key, length) == 0;
        // Set before the key is expanded; a 5-byte key gives 40 effective bits.
        rc2.effectiveBits = static_cast<std::uint32_t>(8 * length);
        return rc2SetKey(&rc2, key, length) == 0;
    }
    void Block(bool decrypt, std::uint8_t* out, const std::uint8_t* in) const
    {
        if (kind == TokenCipher::Des3)
            des3Crypt(decrypt ? kDesDecrypt : 0, &des, out, in);
        else
            rc2Crypt(decrypt ? kRc2Decrypt : 0, &rc2, out, in);
    }
};

}  // namespace

bool tokenCipherRun(TokenCipher kind, bool decrypt, const std::uint8_t* key, std::size_t keyLength,
                    const std::uint8_t* iv, SecureBytes& data)
{
    if (kind == TokenCipher::Rc4) {
        Rc4Context rc4;
        if (rc4SetKey(&rc4, key, keyLength) != 0)
            return false;
        // RC4 XORs a keystream, so encrypting and decrypting are the same call and `decrypt` plays
        // no part.
        rc4Crypt(0, &rc4, data.data(), data.data(), data.size());
        platform::SecureFill(&rc4, sizeof rc4);
        return true;
    }
    BlockCipher cipher{kind};
    if (!cipher.SetKey(key, keyLength))
        return false;
    std::uint8_t chain[8];
    std::memcpy(chain, iv, 8);
    if (decrypt) {
        if (data.empty() || data.size() % 8 != 0)
            return false;
        std::uint8_t saved[8];
        for (std::size_t off = 0; off < data.size(); off += 8) {
            // Decryption is in place, so the ciphertext must be copied first: it is the chain
            // value for the next block.
            std::memcpy(saved, &data[off], 8);
            cipher.Block(true, &data[off], &data[off]);
            for (int i = 0; i < 8; ++i)
                data[off + i] ^= chain[i];
            std::memcpy(chain, saved, 8);
        }
        std::uint8_t n = data.back();
        if (n < 1 || n > 8)
            return false;
        // Collects differences over all n padding bytes: an ending of 03 03 03 leaves 0, while 03
        // 02 03 leaves 1.
        std::uint8_t diff = 0;
        for (std::size_t i = data.size() - n; i < data.size(); ++i)
            diff |= static_cast<std::uint8_t>(data[i] ^ n);
        if (diff)
            return false;
        // Shrinking alone would leave the padding bytes in the vector's storage.
        std::fill(data.end() - n, data.end(), 0);
        data.resize(data.size() - n);
        return true;
    }
    // Always 1 to 8: 13 bytes get 3 more, and 16 bytes get a full block of 8, so decryption always
    // finds padding to remove.
    std::uint8_t n = static_cast<std::uint8_t>(8 - data.size() % 8);
    data.insert(data.end(), n, n);
    for (std::size_t off = 0; off < data.size(); off += 8) {
        for (int i = 0; i < 8; ++i)
            data[off + i] ^= chain[i];
        cipher.Block(false, &data[off], &data[off]);
        std::memcpy(chain, &data[off], 8);
    }
    return true;
}

