// PSE token file: the suite's own soft-token format.
//
// A DER file: SEQUENCE {version INTEGER, algorithm SEQUENCE {OID, NULL},
// entries SEQUENCE OF SEQUENCE {id OCTET STRING, certificate SEQUENCE OPTIONAL},
// encrypted OCTET STRING}.  The encrypted part is triple DES CBC with PKCS #5
// padding, under a key and vector derived from the PIN, of SEQUENCE {reserved
// OCTET STRING, keys SEQUENCE OF PrivateKeyInfo}; key i belongs to entry i.
//
// All operations return CK_RV values.  A context read from a non-empty file is
// locked until pseCheckPIN opens its encrypted part.  Every change rewrites the
// whole file (through a temporary file renamed over the old one).
#pragma once

#include <cstddef>
#include <cstdint>

#include "pkcs11.h"

struct PseContext;

inline constexpr std::size_t kPseMaxEntries = 128;
inline constexpr std::size_t kPseMaxPin = 32;

// Frees *context, reads the file and decodes its public part.  A missing or empty
// file gives an empty, unlocked context.  CKR_DEVICE_ERROR for a damaged file,
// and, traced, for one that is there but cannot be read, is no regular file (a
// folder, FIFO or device) or is larger than kTokenFileMaxSize.
CK_RV pseRead(PseContext** context, const char* path);
// Decodes an image held in memory, as pseRead does for a file.
CK_RV pseReadImage(PseContext** context, const std::uint8_t* data, std::size_t length);
// Opens a locked context with the PIN (zero-terminated text), or compares it
// with the PIN of an unlocked one.  CKR_PIN_INCORRECT for a wrong PIN;
// CKR_PIN_LEN_RANGE for a PIN longer than 32 characters.
CK_RV pseCheckPIN(PseContext* context, const char* pin);
// Stores a new PIN and writes the file under it (CKR_DEVICE_ERROR beyond 32 characters).
CK_RV pseSetPIN(PseContext* context, const char* pin, const char* path);
CK_RV pseWrite(PseContext* context, const char* path);
// Adds an entry with its key (PKCS #1 RSAPrivateKey bytes) and/or sets the
// certificate of the entry with the id, then writes the file.  A null *context
// becomes a fresh context.
CK_RV pseAdd(PseContext** context, const std::uint8_t* certificate, std::size_t certificateLength,
             const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* id,
             std::size_t idLength, const char* path);
CK_RV pseChangeId(PseContext* context, const std::uint8_t* newId, std::size_t newLength,
                  const std::uint8_t* oldId, std::size_t oldLength, const char* path);
// mode 1: certificate replaced by its SubjectPublicKeyInfo; 2: nothing changes;
// 3: entry and key removed.  Then the file is written.
CK_RV pseDestroy(PseContext* context, const std::uint8_t* id, std::size_t idLength,
                 const char* path, int mode);

// Getters: pointers into the context, valid until it changes.  A null `out`
// only gives the length.
CK_RV pseGetCertificate(const PseContext* context, const std::uint8_t** out, std::size_t* length,
                        std::size_t index);
CK_RV pseGetPrivateKey(const PseContext* context, const std::uint8_t** out, std::size_t* length,
                       std::size_t index);
CK_RV pseGetEntryId(const PseContext* context, const std::uint8_t** out, std::size_t* length,
                    std::size_t index);
CK_RV pseGetEntryLabel(const PseContext* context, const char** out, std::size_t* length,
                       std::size_t index);
// Wipes and frees the context (null is allowed).
void pseFree(PseContext* context);

// The 32 derived bytes: triple-DES key B[0..23], CBC vector B[24..31].
void pseDeriveKey(const char* pin, std::uint8_t out[32]);
// True while the encrypted part is not open.
bool pseIsLocked(const PseContext* context);
