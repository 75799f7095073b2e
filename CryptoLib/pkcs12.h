// PKCS #12 v1.0 (PFX) file codec.
//
// CPkcs12Context keeps one PFX file image in memory, decodes it into a flat list
// of objects (private keys, certificates, secret keys, data) and encodes such a
// list back into a complete PFX.  It reads the usual PFX layouts, checks the
// HMAC-SHA1 integrity MAC with the PIN, decrypts the six PKCS #12 SHA-1
// password-based encryption algorithms and writes its own fixed choice of
// algorithms (certificates in the clear, keys and secrets under
// pbeWithSHA1And3KeyTripleDESCBC, an HMAC-SHA1 MAC).
//
// Everything read from a file is treated as hostile: every element is bounded by
// its parent and iteration counts are limited (kP12MaxIterations).  Decrypted key
// material lives only in buffers that are wiped when released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/SecureMemory.h"
#include "pkcs11.h"

// One object of GetObjects and of the encoder's input.  The pointers point into
// the buffer GetObjects filled (or the caller's own data for Encode/Add).
struct P12Object {
    CK_OBJECT_CLASS objectClass;     // CKO_PRIVATE_KEY, CKO_CERTIFICATE, CKO_SECRET_KEY, CKO_DATA
    const std::uint8_t* value;       // PKCS #8 PrivateKeyInfo, DER certificate, secret octets,
    CK_ULONG valueLength;            //   or the bag value element unchanged
    const char* label;               // zero-terminated friendlyName, or null
    const std::uint8_t* id;          // localKeyID bytes, or null
    CK_ULONG idLength;
    const char* application;         // CKO_DATA of an unlisted bag type: the bag type as
    CK_ULONG applicationLength;      //   dotted OID text, or null
};

// Largest token file the codecs read (PKCS #12 and PSE): far above any real
// token file, and a bound on what a file in a slot's place can make us hold.
inline constexpr std::size_t kTokenFileMaxSize = std::size_t{16} << 20;

// Reads a whole token file (PKCS #12 or PSE) into `image`.  CKR_OK with the
// contents, or with an empty image when nothing of that name is there (a new
// token); CKR_DEVICE_ERROR with an empty image, traced under `caller`, for a
// file that cannot be read, is no regular file or is larger than kTokenFileMaxSize.
CK_RV ReadTokenFile(const char* caller, const char* path, SecureBytes& image);

// Highest iteration count accepted from a file (PBE and MAC parameters).
inline constexpr std::uint32_t kP12MaxIterations = 10000000;

// PKCS #12 v1.0 appendix B key derivation with SHA-1.  The PIN (8-bit text, up to
// its first zero byte or pinLength) becomes a BMPString with a closing zero pair; a
// null PIN is the empty password.  id: 1 key, 2 initial vector, 3 MAC key.
// 0 on success, -1 for an iteration count of 0 or above kP12MaxIterations.
int p12DeriveKey(const std::uint8_t* pin, std::size_t pinLength, const std::uint8_t* salt,
                 std::size_t saltLength, std::uint32_t iterations, std::uint8_t id,
                 std::uint8_t* out, std::size_t outLength);

// HMAC-SHA1 over data with the MAC key derived from the PIN, compared with the
// expected digest in constant time: 0 when equal, CKR_SIGNATURE_INVALID otherwise
// (also for a digest that is not 20 bytes or an iteration count out of range).
CK_RV p12PbeVerifyMac(const std::uint8_t* data, std::size_t length, const std::uint8_t* digest,
                      std::size_t digestLength, const std::uint8_t* pin, std::size_t pinLength,
                      const std::uint8_t* salt, std::size_t saltLength, std::uint32_t iterations);

class CPkcs12Context {
public:
    CPkcs12Context() = default;
    CPkcs12Context(const CPkcs12Context&) = delete;
    CPkcs12Context& operator=(const CPkcs12Context&) = delete;

    // Drops image and decoded state and reads the whole file; a missing file leaves
    // an empty context (CKR_OK).  A file that is there but cannot be read, or
    // is no regular file (a folder, FIFO or device), or is larger than
    // kTokenFileMaxSize is CKR_DEVICE_ERROR, traced, with an empty image.
    CK_RV Read(const char* path);
    // Writes the image through a temporary file renamed over the old one; CKR_OK
    // without writing while the no-write flag is set.
    CK_RV Write(const char* path);
    // Takes the image from memory instead of a file (same state as after Read).
    void SetImage(const std::uint8_t* data, std::size_t length);
    const SecureBytes& Image() const { return m_image; }

    CK_RV CheckPIN(const std::uint8_t* pin, std::size_t length);
    CK_RV SetPIN(const std::uint8_t* pin, std::size_t length);
    // All bags as P12Object records at the front of `array`, their data packed from
    // its end.  The caller wipes the buffer (it holds decrypted keys).
    CK_RV GetObjects(CK_ULONG* count, void* array, std::size_t arraySize);
    CK_RV SetId(const std::uint8_t* oldId, std::size_t oldLength, const std::uint8_t* newId,
                std::size_t newLength);
    CK_RV SetLabel(const std::uint8_t* id, std::size_t idLength, const char* label,
                   std::size_t labelLength);
    CK_RV Add(CK_OBJECT_CLASS objectClass, const std::uint8_t* value, std::size_t valueLength,
              const std::uint8_t* id, std::size_t idLength, const char* label,
              std::size_t labelLength, const char* application, std::size_t applicationLength);
    CK_RV Remove(const std::uint8_t* id, std::size_t idLength, int mode);
    CK_RV Decode(const std::uint8_t* pin, std::size_t length);
    CK_RV Encode(const std::uint8_t* pin, std::size_t length);
    // Encodes the given objects into a new image under the PIN.
    CK_RV EncodeObjects(const P12Object* objects, std::size_t count, const std::uint8_t* pin,
                        std::size_t pinLength);

    void SetNoWrite(bool noWrite) { m_noWrite = noWrite; }
    bool IsDecoded() const { return m_decoded; }
    std::uint32_t SafeCount() const { return m_safeCount; }
    std::uint32_t KeyCount() const { return m_keyCount; }
    std::uint32_t CertificateCount() const { return m_certificateCount; }
    std::uint32_t OtherCount() const { return m_otherCount; }

    // One decoded bag (owned copies; values wiped when released).
    struct Bag {
        CK_OBJECT_CLASS objectClass = CKO_DATA;
        SecureBytes value;
        bool hasLabel = false;
        std::string label;
        bool hasId = false;
        std::vector<std::uint8_t> id;
        std::string application;
    };

private:
    struct Cursor;
    void ResetDecoded();
    CK_RV DecodeSafe(const std::uint8_t* info, std::size_t length, const std::uint8_t* pin,
                     std::size_t pinLength);
    CK_RV DecodeBag(const std::uint8_t* bag, std::size_t length, const std::uint8_t* pin,
                    std::size_t pinLength);
    CK_RV EnsureDecoded();
    CK_RV EnsureDecodedForChange();
    CK_RV EncodeBags(const std::vector<Bag>& bags);
    void StorePin(const std::uint8_t* pin, std::size_t length);

    SecureBytes m_image;
    SecureBytes m_pin;
    bool m_hasPin = false;
    std::vector<Bag> m_bags;
    bool m_decoded = false;
    bool m_noWrite = false;
    std::uint32_t m_safeCount = 0;
    std::uint32_t m_keyCount = 0;
    std::uint32_t m_certificateCount = 0;
    std::uint32_t m_otherCount = 0;
};
