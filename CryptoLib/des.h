// DES (FIPS 46-3) on single 8-byte blocks, and triple DES in the
// encrypt-decrypt-encrypt form (ANSI X9.52 keying options 1 and 2). Modes of
// operation (ECB over many blocks, CBC, MACs) belong to the callers.
#pragma once

#include <cstddef>
#include <cstdint>

// Flags of desCrypt and des3Crypt.
inline constexpr std::uint32_t kDesDecrypt = 0x1000;
inline constexpr std::size_t kDesBlockLength = 8;

// One key schedule: 16 round keys of two 32-bit words.
struct DesKeySchedule {
    std::uint32_t keys[32];
};

struct DesContext {
    DesKeySchedule k1, k2, k3;
};

// Sets the context from one, two or three keys, chosen by the length:
// 8, 16, 24 (8-byte keys, parity bits ignored) or 7, 14, 21 (56-bit keys of
// 7 bytes each). K1 from the first key; K2 from the second when there is
// one; K3 from the third, otherwise K3 = K1. A single key also sets K2 = K1,
// so des3Crypt on such a context is single DES. 0 on success, -1 (context
// zeroed) for any other length.
int des3SetKey(DesContext* context, const std::uint8_t* key, std::size_t length);

// One DES key schedule from an 8-byte key.
void desSetKey(DesKeySchedule* schedule, const std::uint8_t* key);

// One block with K1; flags kDesDecrypt decrypts. Output may equal input.
void desCrypt(std::uint32_t flags, const DesContext* context, std::uint8_t* output,
              const std::uint8_t* input);

// One triple-DES block: encrypt E(K1) D(K2) E(K3), decrypt D(K3) E(K2) D(K1).
void des3Crypt(std::uint32_t flags, const DesContext* context, std::uint8_t* output,
               const std::uint8_t* input);
