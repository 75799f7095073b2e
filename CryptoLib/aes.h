// AES (FIPS 197) for 128-, 192- and 256-bit keys, one 16-byte block per call.
// Modes of operation belong to the caller. The processor's AES instructions
// are used when present; the table-driven code is the fallback.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t kAesEncrypt = 1;  // directions of aesSetKey
inline constexpr std::uint32_t kAesDecrypt = 2;
inline constexpr std::size_t kAesBlockLength = 16;

struct AesContext {
    std::uint32_t keyWords;  // Nk = key length / 4: 4, 6 or 8
    std::uint32_t rounds;    // Nr = Nk + 6
    // Round keys, (Nr + 1) x 16 bytes each, in the standard's byte order.
    alignas(16) std::uint8_t encryptKeys[15 * 16];
    // Inverse-mix-column round keys in reverse order (the equivalent inverse cipher).
    alignas(16) std::uint8_t decryptKeys[15 * 16];
    std::uint8_t direction;  // bit 0: encryptKeys valid, bit 1: decryptKeys valid
};

// Key setup for `direction` (1 encrypt, 2 decrypt, 3 both). 1 on success; 0
// when the length is not 16, 24 or 32 or no direction bit is given (the
// context's direction bits are then cleared).
int aesSetKey(const std::uint8_t* key, std::size_t length, std::uint32_t direction,
              AesContext* context);

// One block; 1 on success, 0 (output untouched) without the schedule for that direction.
int aesEncrypt(const std::uint8_t* input, std::uint8_t* output, const AesContext* context);
int aesDecrypt(const std::uint8_t* input, std::uint8_t* output, const AesContext* context);

// CBC over `blocks` whole blocks. `chain` holds the IV (or the previous call's
// last ciphertext block) on entry and the last ciphertext block on return, so
// a message may be fed in several calls. Input and output may be the same
// buffer. 1 on success, 0 without the schedule for that direction.
int aesCbcEncrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                  std::uint8_t chain[kAesBlockLength], const AesContext* context);
int aesCbcDecrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                  std::uint8_t chain[kAesBlockLength], const AesContext* context);

// ECB over `blocks` whole blocks; input and output may be the same buffer.
// 1 on success, 0 without the schedule for that direction.
int aesEcbEncrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                  const AesContext* context);
int aesEcbDecrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                  const AesContext* context);
