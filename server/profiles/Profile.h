// CProfile: the card-profile interface of the card server, and at the same time
// the generic profile used for a card whose application is not known (a token
// without objects whose serial number comes from the file 3F00/1000).
//
// A card profile knows the file layout of one card application and presents it
// to the request handler as token information, PINs and objects.  One profile
// exists per identified card in a reader: the factory CreateProfiles makes it,
// the request handler owns it, hands it the reader's card-data cache
// (SetCache), calls Initialize, and then drives every token request through the
// virtual operations below, one request at a time under its per-reader lock
// (a profile has no lock of its own).  A profile reaches the card only through
// the card driver it was made with and keeps file images in the handler's
// cache under the card's identity.
//
// Results are CK_RV values unless a bool or a number is named.  By convention
// CKR_DEVICE_ERROR stands for an absent value (no PIN path, no usage
// limit, no PIN-change date, the end of an enumeration in derived profiles).
//
// Card paths are byte strings: a two-byte file id is relative to the
// application DF, a path beginning 3F 00 is absolute, and the pseudo path
// FF FF FF names the card's serial number as a data object.
//
// No operation traces a PIN; every buffer that held a PIN block is wiped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/ByteBuffer.h"
#include "pkcs11.h"

class CCard;
class CCardCache;
struct CardKeySpec;

// Which card application a profile serves.  The names in the comments are those
// of the "Profile" configuration section.
enum class ProfileType : std::uint32_t {
    None = 0,       // the generic profile
    Seis1 = 1,      // "SEIS1"
    Seis2 = 2,      // "SEIS2"
    Pkcs15 = 3,     // "PKCS15"
    GalactIC = 4,   // "GalactIC"
    Utimaco = 5,    // "Utimaco": recognised, nothing is created for it
    Fixed = 6,      // the fixed layout (found by its file 0006)
    Sim = 7,        // "SIM"
    Signtrust = 8,  // "Signtrust"
    Zka = 9,        // "ZKA" (HypoVereinsbank)
};
inline constexpr std::uint32_t kProfileTypeCount = 10;

// The PIN index of profile operations: 1 << sub-slot for the application PINs
// (the request handler's slot bit: 1, 2, 4, ...), 0x80 for the security
// officer, and 0x40 added for the unblocking PIN (PUK) of a PIN.
namespace pin_index {
inline constexpr std::uint8_t kFirstUser = 0x01;
inline constexpr std::uint8_t kUnblocking = 0x40;
inline constexpr std::uint8_t kSecurityOfficer = 0x80;
} // namespace pin_index

// PinFlags (from GetPinInfo).  Bits 0 to 11 mean what the PKCS #15 PinFlags bit
// of the same number means; 0x1000 and 0x2000 are the suite's own.
namespace pin_flags {
inline constexpr std::uint32_t kCaseSensitive = 0x01;
inline constexpr std::uint32_t kLocal = 0x02;
inline constexpr std::uint32_t kChangeDisabled = 0x04;
inline constexpr std::uint32_t kUnblockDisabled = 0x08;
inline constexpr std::uint32_t kInitialized = 0x10;
inline constexpr std::uint32_t kNeedsPadding = 0x20;
inline constexpr std::uint32_t kUnblockingPin = 0x40;
inline constexpr std::uint32_t kSoPin = 0x80;
inline constexpr std::uint32_t kDisableAllowed = 0x100;
inline constexpr std::uint32_t kIntegrityProtected = 0x200;
inline constexpr std::uint32_t kConfidentialityProtected = 0x400;
inline constexpr std::uint32_t kExchangeRefData = 0x800;
inline constexpr std::uint32_t kDigits = 0x1000;   // ASCII '0' to '9' only
inline constexpr std::uint32_t kBcd = 0x2000;      // sent as packed BCD (digits only)
} // namespace pin_flags

// ProfileObjectFlags of an enumerated object (vendor attribute 0x80000003).
namespace object_flags {
inline constexpr std::uint32_t kPinMask = 0x000000FF;         // PIN index protecting the object; 0xFF all slots
inline constexpr std::uint32_t kReread = 0x00002000;          // value read again at every attribute read
inline constexpr std::uint32_t kModifiable = 0x00004000;
inline constexpr std::uint32_t kPrivate = 0x00008000;         // listed only after a login with its PIN
inline constexpr std::uint32_t kLocal = 0x00080000;
inline constexpr std::uint32_t kNeverExtractable = 0x00100000;
inline constexpr std::uint32_t kAlwaysSensitive = 0x00200000;
inline constexpr std::uint32_t kExtractable = 0x00400000;     // private key: components readable at path/offset
inline constexpr std::uint32_t kSensitive = 0x00800000;
// The creating operations take bits 8..15 as the object flag byte and bits
// 16..23 as the key attribute byte.
inline constexpr std::uint8_t kObjectBytePrivate = 0x80;
inline constexpr std::uint8_t kObjectByteModifiable = 0x40;
inline constexpr std::uint8_t kKeyByteSensitive = 0x80;
inline constexpr std::uint8_t kKeyByteExtractable = 0x40;
inline constexpr std::uint8_t kKeyByteAlwaysSensitive = 0x20;
inline constexpr std::uint8_t kKeyByteNeverExtractable = 0x10;
inline constexpr std::uint8_t kKeyByteLocal = 0x08;
} // namespace object_flags

// Key usage in PKCS #15 KeyUsageFlags order, the first named bit highest.
namespace key_usage {
inline constexpr std::uint32_t kEncrypt = 0x8000;
inline constexpr std::uint32_t kDecrypt = 0x4000;
inline constexpr std::uint32_t kSign = 0x2000;
inline constexpr std::uint32_t kSignRecover = 0x1000;
inline constexpr std::uint32_t kWrap = 0x0800;
inline constexpr std::uint32_t kUnwrap = 0x0400;
inline constexpr std::uint32_t kVerify = 0x0200;
inline constexpr std::uint32_t kVerifyRecover = 0x0100;
inline constexpr std::uint32_t kDerive = 0x0080;
inline constexpr std::uint32_t kNonRepudiation = 0x0040;
// What the request handler assumes when GetKeyUsage fails.
inline constexpr std::uint32_t kAssumed = 0x7400;
} // namespace key_usage

// The SecretKeyKind codes of secret keys on the card and the PKCS#11 key
// types they stand for, one row each way.
namespace secret_key_kind {
struct Row {
    uint32_t kind;
    CK_KEY_TYPE keyType;
};
inline constexpr Row kRows[] = {
    {2, CKK_GENERIC_SECRET}, {3, CKK_DES}, {4, CKK_DES2}, {5, CKK_DES3}, {6, CKK_RC2}, {7, CKK_RC4},
};
// The key type of a kind; a value that is no kind is taken as a key type itself.
constexpr CK_KEY_TYPE ToKeyType(CK_KEY_TYPE kind)
{
    for (const Row& row : kRows)
        if (row.kind == kind)
            return row.keyType;
    return kind;
}
// The kind of a key type; 0 for a key type the card cannot hold.
constexpr uint32_t FromKeyType(CK_KEY_TYPE keyType)
{
    for (const Row& row : kRows)
        if (row.keyType == keyType)
            return row.kind;
    return 0;
}
} // namespace secret_key_kind

// An enumeration offset of 0xFFFF means that the path bytes are the value.
inline constexpr std::uint32_t kValueInPath = 0xFFFF;
// Offset bit of ReadFile's object mode: the card driver reads whole BER-TLV objects.
inline constexpr std::uint32_t kObjectModeOffset = 0x8000;
// The pseudo path that names the card's serial number.
inline constexpr std::uint8_t kSerialNumberPath[3] = {0xFF, 0xFF, 0xFF};

// The enumeration record: what one FindNext call fills in for one object.  The
// caller sets the three buffers and their room (the handler passes 4096 bytes
// each); the profile writes the bytes and sets the lengths.
struct ProfileObjectRecord {
    std::uint8_t* path = nullptr;     // value file, or for keys the key file for the RSA command
    std::uint32_t pathLength = 0;     // in: room; out: bytes (vendor attribute 0x80000001)
    std::uint32_t offset = 0;         // value offset, key number for keys, or kValueInPath (0x80000002)
    std::uint32_t length = 0;         // value length; 0 lets the handler use its buffer size
    std::uint8_t* id = nullptr;       // CKA_ID; CKA_APPLICATION for data objects
    std::uint32_t idLength = 0;
    std::uint8_t* label = nullptr;    // CKA_LABEL
    std::uint32_t labelLength = 0;
    std::uint32_t flags = 0;          // object_flags (0x80000003)
};

// What GetPinInfo reports of one PIN.
struct PinInfo {
    std::uint8_t minLength = 0;
    std::uint8_t maxLength = 0;
    std::uint8_t storedLength = 0;    // the length of the padded block (with kNeedsPadding)
    std::uint32_t flags = 0;          // pin_flags
    std::uint8_t padChar = 0;
};

class CProfile {
public:
    // Sizes of the profile's work buffers.
    static constexpr std::uint32_t kPinBlockSize = 24;
    static constexpr std::uint32_t kPinPathSize = 16;
    static constexpr std::uint32_t kFileBufferSize = 16384;
    static constexpr std::uint32_t kDirectorySize = 4096;
    static constexpr std::uint32_t kSerialFileSize = 32;
    // The largest modulus whose block Sign handles (the 512-byte block of FN_SIGN).
    static constexpr std::uint32_t kMaxModulusBytes = 512;

    // The kinds of FormatPin.
    enum PinKind : std::uint32_t { kCurrentPin = 0, kNewPin = 1, kUnblockingPin = 2 };

    // Keeps the card driver without owning it.
    explicit CProfile(CCard* card);
    CProfile(const CProfile&) = delete;
    CProfile& operator=(const CProfile&) = delete;

    // The factory.  `profiles` has room for *count pointers; on entry the first
    // *count are cleared.  On success exactly one profile is in element 0 (the
    // caller owns it) and *count is 1.  Count 0: CKR_GENERAL_ERROR.
    static CK_RV CreateProfiles(CProfile** profiles, std::uint32_t* count, CCard* card);

    // Frees the profile's own buffers; the card and the cache are not owned.
    virtual ~CProfile();
    // Reads what the profile needs; the base reads the serial number.
    virtual CK_RV Initialize();
    // Keeps the request handler's card-data cache (not owned).
    virtual CK_RV SetCache(CCardCache* cache);
    // Hands the AID to the card driver (CCard::SetAID).
    virtual CK_RV SetApplicationId(const std::uint8_t* aid, std::uint32_t length);
    // Keeps the EF.DIR application template, then answers LocateApplication.
    virtual CK_RV SetApplicationTemplate(const std::uint8_t* bytes, std::uint32_t length);
    // The profile's own version, and the card's operating-system version.
    virtual CK_RV GetFirmwareVersion(CK_VERSION* version);
    virtual CK_RV GetHardwareVersion(CK_VERSION* version);
    // Zero-terminated text; *length in: room, out: characters without the zero.
    virtual CK_RV GetTokenLabel(std::uint8_t index, std::uint8_t* buffer, std::uint32_t* length);
    // The text blank-padded to the field, without terminating zero.
    virtual CK_RV GetTokenLabelPadded(std::uint8_t index, std::uint8_t* field, std::uint32_t fieldLength);
    // The card driver's manufacturer text.
    virtual CK_RV GetManufacturer(std::uint8_t* buffer, std::uint32_t* length);
    // The same, blank-padded to the field.
    virtual CK_RV GetManufacturerPadded(std::uint8_t* field, std::uint32_t fieldLength);
    // The card driver's model text.
    virtual CK_RV GetModel(std::uint8_t* buffer, std::uint32_t* length);
    // The same, blank-padded to the field.
    virtual CK_RV GetModelPadded(std::uint8_t* field, std::uint32_t fieldLength);
    // Sets the card's application DF from the template or EF.DIR.
    virtual CK_RV LocateApplication();
    // The serial number as ASCII digits.
    virtual CK_RV GetSerialNumber(std::uint8_t* buffer, std::uint32_t* length);
    // A longer number keeps its last fieldLength digits.
    virtual CK_RV GetSerialNumberPadded(std::uint8_t* field, std::uint32_t fieldLength);
    // Writes a new serial number (ASCII digits) to the card.
    virtual CK_RV SetSerialNumber(const std::uint8_t* digits, std::uint32_t count, std::uint8_t index,
                                  const std::uint8_t* pin, std::uint32_t pinLength);
    // The token-information flags of the card and of a PIN.
    virtual bool IsTokenInitialized();
    virtual bool IsUserPinInitialized(std::uint8_t index);
    virtual bool IsLoginRequired(std::uint8_t index);
    virtual bool IsPinToBeChanged(std::uint8_t index);
    virtual bool HasRandomGenerator();
    // Initialises the token under the security officer's PIN.
    virtual CK_RV InitToken(const std::uint8_t* soPin, std::uint32_t soPinLength, const std::uint8_t* label);
    // *count in: room; out: the number of mechanisms (also when the room is short).
    virtual CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, std::uint32_t* count);
    // Key sizes in bits; flags are CKF_* values.
    virtual CK_RV GetMechanismInfo(CK_MECHANISM_TYPE mechanism, std::uint32_t* maxKeySize,
                                   std::uint32_t* minKeySize, std::uint32_t* flags);
    // Remaining tries as the card driver last learned them; 0 means locked.
    virtual std::uint8_t GetPinTriesLeft(std::uint8_t index);
    // Private-key operations a cached PIN may serve; CKR_DEVICE_ERROR: no limit.
    virtual CK_RV GetPinUsageLimit(std::uint8_t index, std::uint8_t* limit);
    // The PIN's lengths, flags and pad character.
    virtual CK_RV GetPinInfo(std::uint8_t index, PinInfo* info);
    // The DF to select before the PIN is presented; *length in: room (16).
    virtual CK_RV GetPinPath(std::uint8_t index, std::uint8_t* path, std::uint32_t* length);
    // How many user PINs the card has.
    virtual std::uint32_t GetPinCount();
    // The card's reference of the PIN.
    virtual CK_RV GetPinReference(std::uint8_t index, std::uint8_t* reference);
    // When the PIN was changed last, and recording a change (CKR_DEVICE_ERROR: not kept).
    virtual CK_RV GetPinLastChange(std::uint8_t index, std::uint8_t* buffer, std::uint32_t* length);
    virtual CK_RV RecordPinChange(std::uint8_t index, std::uint32_t a, std::uint32_t b);
    // Whether the application slot has a PIN on this card.
    virtual bool IsPinIndexValid(std::uint8_t index);
    // Whether the PIN may be changed, and unblocked, by its holder.
    virtual bool CanChangePin(std::uint8_t index);
    virtual bool CanUnblockPin(std::uint8_t index);
    // One object per call from the cursor `index` (the handler starts
    // each kind with 0); any non-zero result ends the kind.
    virtual CK_RV FindNextPrivateKey(ProfileObjectRecord* record, std::uint8_t* index);
    virtual CK_RV FindNextPublicKey(ProfileObjectRecord* record, std::uint8_t* index);
    virtual CK_RV FindNextSecretKey(CK_KEY_TYPE* keyType, ProfileObjectRecord* record, std::uint8_t* index);
    virtual CK_RV FindNextCertificate(ProfileObjectRecord* record, std::uint8_t* index);
    virtual CK_RV FindNextDataObject(ProfileObjectRecord* record, std::uint8_t* index);
    // Key_usage bits of the key at the path and offset.
    virtual CK_RV GetKeyUsage(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                              std::uint32_t* usage);
    // Formats a PIN into the block sent to the card.  *blockLength in: room;
    // out: the block's length.
    virtual CK_RV FormatPin(std::uint32_t kind, const std::uint8_t* pin, std::uint32_t pinLength, std::uint8_t* block,
                            std::uint32_t* blockLength, std::uint8_t index);
    // Sets the user PIN of an application slot (the security officer's operation).
    virtual CK_RV InitPin(std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength);
    // Verifies the PIN; selectDf selects the PIN's directory first.
    virtual CK_RV Login(std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength, bool selectDf);
    // Changes the PIN, presenting the old one.
    virtual CK_RV SetPin(std::uint8_t index, const std::uint8_t* oldPin, std::uint32_t oldLength,
                         const std::uint8_t* newPin, std::uint32_t newLength);
    // Sets a new PIN with the unblocking PIN.
    virtual CK_RV UnblockPin(std::uint8_t index, const std::uint8_t* newPin, std::uint32_t newLength,
                             const std::uint8_t* puk, std::uint32_t pukLength);
    // The raw private-key operation.  `data` has room for kMaxModulusBytes;
    // *length in: data bytes, out: the result's bytes (the modulus length).
    virtual CK_RV Sign(CK_MECHANISM_TYPE mechanism, std::uint8_t* data, std::uint32_t* length,
                       std::uint32_t modulusLength, std::uint8_t index, const std::uint8_t* pin,
                       std::uint32_t pinLength, const std::uint8_t* keyPath, std::uint32_t keyPathLength,
                       std::uint32_t keyReference);
    // Reads through the card-data cache.  *length in: room; out: bytes.
    // objectCount 0 copies bytes; n copies up to n BER-TLV objects.
    virtual CK_RV ReadFileById(std::uint16_t fileId, std::uint32_t offset, std::uint8_t* buffer, std::uint32_t* length,
                               std::uint32_t objectCount, std::uint8_t index, const std::uint8_t* pin,
                               std::uint32_t pinLength);
    virtual CK_RV ReadFile(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                           std::uint8_t* buffer, std::uint32_t* length, std::uint32_t objectCount, std::uint8_t index,
                           const std::uint8_t* pin, std::uint32_t pinLength);
    // Writes through the card driver with the PIN formatted; the file's cached image is dropped.
    virtual CK_RV WriteFileById(std::uint16_t fileId, std::uint32_t offset, const std::uint8_t* data,
                                std::uint32_t length, std::uint8_t index, const std::uint8_t* pin,
                                std::uint32_t pinLength);
    virtual CK_RV WriteFile(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                            const std::uint8_t* data, std::uint32_t length, std::uint8_t index, const std::uint8_t* pin,
                            std::uint32_t pinLength);
    // Writes a data object's new value; the path (room pathSize) and offset
    // come back as where the object now lies.
    virtual CK_RV WriteDataObject(std::uint8_t* path, std::uint32_t* pathLength, std::uint32_t pathSize,
                                  std::uint32_t* offset, const std::uint8_t* value, std::uint32_t length,
                                  std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength);
    // Changes an object's id or label where it lies (the base: CKR_ATTRIBUTE_READ_ONLY).
    virtual CK_RV SetObjectId(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                              const std::uint8_t* id, std::uint32_t idLength, std::uint8_t index,
                              const std::uint8_t* pin, std::uint32_t pinLength);
    virtual CK_RV SetObjectLabel(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                                 const std::uint8_t* label, std::uint32_t labelLength, std::uint8_t index,
                                 const std::uint8_t* pin, std::uint32_t pinLength);
    // The key record holds the RSA components (for a secret key its
    // class and value); the new key's path (room *pathLength) and key reference
    // come back.
    virtual CK_RV CreatePrivateKey(const std::uint8_t* id, std::uint32_t idLength, const std::uint8_t* label,
                                   std::uint32_t labelLength, CardKeySpec* key, std::uint8_t objectFlags,
                                   std::uint8_t keyAttributes, std::uint32_t keyUsage, std::uint8_t index,
                                   const std::uint8_t* pin, std::uint32_t pinLength, std::uint8_t* path,
                                   std::uint32_t* pathLength, std::uint32_t* keyReference);
    virtual CK_RV CreatePublicKey(const std::uint8_t* id, std::uint32_t idLength, const std::uint8_t* label,
                                  std::uint32_t labelLength, CardKeySpec* key, std::uint8_t objectFlags,
                                  std::uint8_t keyAttributes, std::uint32_t keyUsage, std::uint8_t index,
                                  const std::uint8_t* pin, std::uint32_t pinLength, std::uint8_t* path,
                                  std::uint32_t* pathLength, std::uint32_t* keyReference);
    virtual CK_RV CreateSecretKey(const std::uint8_t* id, std::uint32_t idLength, const std::uint8_t* label,
                                  std::uint32_t labelLength, CardKeySpec* key, std::uint8_t objectFlags,
                                  std::uint8_t keyAttributes, std::uint32_t keyUsage, std::uint8_t index,
                                  const std::uint8_t* pin, std::uint32_t pinLength, std::uint8_t* path,
                                  std::uint32_t* pathLength, std::uint32_t* keyReference);
    // Stores a DER certificate; its path and offset come back.
    virtual CK_RV CreateCertificate(const std::uint8_t* id, std::uint32_t idLength, const std::uint8_t* label,
                                    std::uint32_t labelLength, const std::uint8_t* der, std::uint32_t derLength,
                                    std::uint8_t objectFlags, std::uint8_t index, const std::uint8_t* pin,
                                    std::uint32_t pinLength, std::uint8_t* path, std::uint32_t* pathLength,
                                    std::uint32_t* offset);
    // Stores a data object; its path and offset come back.
    virtual CK_RV CreateDataObject(const std::uint8_t* application, std::uint32_t applicationLength,
                                   const std::uint8_t* label, std::uint32_t labelLength, const std::uint8_t* value,
                                   std::uint32_t valueLength, std::uint8_t objectFlags, std::uint8_t index,
                                   const std::uint8_t* pin, std::uint32_t pinLength, std::uint8_t* path,
                                   std::uint32_t* pathLength, std::uint32_t* offset);
    // Remove the object at the path and offset, one operation per kind.
    virtual CK_RV DeletePrivateKey(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                                   std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength);
    virtual CK_RV DeletePublicKey(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                                  std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength);
    virtual CK_RV DeleteSecretKey(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                                  std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength);
    virtual CK_RV DeleteCertificate(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                                    std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength);
    virtual CK_RV DeleteDataObject(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                                   std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength);
    // Generates an RSA key pair on the card (the record holds the modulus
    // length in bits and the public exponent).
    virtual CK_RV GenerateKeyPair(const std::uint8_t* id, std::uint32_t idLength, const std::uint8_t* label,
                                  std::uint32_t labelLength, CardKeySpec* parameters, std::uint8_t objectFlags,
                                  std::uint8_t keyAttributes, std::uint32_t keyUsage, std::uint8_t index,
                                  const std::uint8_t* pin, std::uint32_t pinLength, std::uint8_t* privatePath,
                                  std::uint32_t* privatePathLength, std::uint32_t* privateReference,
                                  std::uint8_t* publicPath, std::uint32_t* publicPathLength,
                                  std::uint32_t* publicOffset);

    ProfileType Type() const { return m_profileType; }
    CCard* Card() const { return m_card; }
    CCardCache* Cache() const { return m_cache; }
    const CByteBuffer& ApplicationTemplate() const { return m_applicationTemplate; }
    const CByteBuffer& SerialNumber() const { return m_serialNumber; }

protected:
    // The serial-number write with the PIN already formatted (reference and
    // block, or no block), so that a PIN is never formatted twice on its way
    // through WriteFile.  Derived profiles that keep the serial elsewhere
    // replace this step.
    virtual CK_RV SetSerialNumberFormatted(const std::uint8_t* digits, std::uint32_t count, std::uint8_t reference,
                                           const std::uint8_t* block, std::uint32_t blockLength);
    // WriteFile with the PIN already formatted.
    CK_RV WriteFileFormatted(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                             const std::uint8_t* data, std::uint32_t length, std::uint8_t reference,
                             const std::uint8_t* block, std::uint32_t blockLength);

    // Copies `n` bytes out: CKR_BUFFER_TOO_SMALL with the needed length when
    // the room (*length on entry) is short.
    static CK_RV CopyOut(const std::uint8_t* bytes, std::uint32_t n, std::uint8_t* buffer, std::uint32_t* length);
    // Turns up to `nibbles` packed decimal digits (high nibble first) into ASCII
    // digits at `out`, stopping at the first nibble above 9 (F-padding or
    // anything else ends the number).  Returns how many digits it wrote.
    static std::uint32_t UnpackDigits(const std::uint8_t* packed, std::uint32_t nibbles, std::uint8_t* out);
    // Copies the text into the field and fills the rest with blanks.
    static void PadField(const std::uint8_t* text, std::uint32_t n, std::uint8_t* field, std::uint32_t fieldLength);

    // The card-data cache under the card's serial number (the cache itself binds
    // its entries to the card's ATR).  A missing or switched-off cache simply
    // misses.  `readWithPin` marks contents the card gave only after a PIN: the
    // cache drops them when the card leaves the reader.
    CK_RV CacheGet(const std::uint8_t* item, std::uint32_t itemLength, std::uint32_t tag, std::uint8_t* out,
                   std::uint32_t* length);
    void CachePut(const std::uint8_t* item, std::uint32_t itemLength, std::uint32_t tag, const std::uint8_t* value,
                  std::uint32_t length, bool readWithPin);
    // Drops every entry of the path this profile knows of: the whole-file image
    // and the object-mode entries it stored or served.
    void CacheDropPath(const std::uint8_t* item, std::uint32_t itemLength);
    void CacheChangeCardId(const CByteBuffer& oldId, const CByteBuffer& newId);

    CK_VERSION m_version = {0, 0};
    ProfileType m_profileType = ProfileType::None;
    CCard* m_card;
    CCardCache* m_cache = nullptr;
    CByteBuffer m_applicationTemplate;
    CByteBuffer m_serialNumber;
    bool m_initialized = false;
    bool m_hasRandomGenerator = false;

private:
    // A formatted PIN: the 24-byte block (wiped when it goes), its length and
    // the card's reference.
    struct FormattedPin;
    // FormatPin into the block.
    CK_RV m_FormatInto(std::uint32_t kind, const std::uint8_t* pin, std::uint32_t pinLength, std::uint8_t index,
                       FormattedPin& out);
    // The PIN given to a file or serial-number operation, formatted once with
    // its reference; no PIN leaves the block empty.
    CK_RV m_FormatGivenPin(std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength, FormattedPin& out);
    // Selects the directory of the PIN when the profile names one; false when it names none.
    bool m_SelectPinDirectory(std::uint8_t index);
    // A wrong PIN that leaves no tries is a locked PIN.
    CK_RV m_LockedWhenNoTries(CK_RV rv, std::uint8_t reference);
    CK_RV m_ParseSerialNumber(const std::uint8_t* data, std::uint32_t n, CByteBuffer& digits) const;
    void m_CacheRemove(const std::uint8_t* item, std::uint32_t itemLength, std::uint32_t tag);

    // The cache entries this profile stored or served: a write of the path
    // drops them all, and a whole-file image (tag 0) that holds bytes read with
    // a PIN stays marked so when it grows by a read without one.
    struct KnownEntry {
        std::vector<std::uint8_t> path;
        std::uint32_t tag;
        bool withPin;
    };
    KnownEntry* m_FindKnown(const std::uint8_t* item, std::uint32_t itemLength, std::uint32_t tag);
    void m_RememberEntry(const std::uint8_t* item, std::uint32_t itemLength, std::uint32_t tag, bool withPin);
    std::vector<KnownEntry> m_known;
};
