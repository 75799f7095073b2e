// CProfilePKCS15: the card profile of a PKCS #15 card application.  It reads
// EF(TokenInfo) for the serial number, label and manufacturer, EF(ODF) for the
// directory files, the AODF files for the PINs, and lists the card's keys,
// certificates and data objects from the other directory files.
//
// PIN indexes: 1, 2, 4, ... the user PINs in AODF order (PIN objects that are
// neither SO nor unblocking PINs), 0x40 added for the unblocking PIN that a user
// PIN names in its authId, 0x80 the security officer (fixed answers).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "server/profiles/Profile.h"
#include "server/profiles/pkcs15/P15Entries.h"
#include "server/profiles/pkcs15/P15FreeSpace.h"
#include "server/profiles/pkcs15/P15Objects.h"

class CProfilePKCS15 : public CProfile {
public:
    static constexpr std::uint32_t kFiles = 5;  // directory files per kind

    explicit CProfilePKCS15(CCard* card);
    ~CProfilePKCS15() override;

    CK_RV Initialize() override;
    CK_RV GetTokenLabel(std::uint8_t index, std::uint8_t* buffer, std::uint32_t* length) override;
    CK_RV GetManufacturer(std::uint8_t* buffer, std::uint32_t* length) override;
    CK_RV GetSerialNumber(std::uint8_t* buffer, std::uint32_t* length) override;
    bool IsLoginRequired(std::uint8_t index) override;
    bool IsPinToBeChanged(std::uint8_t index) override;
    CK_RV GetPinUsageLimit(std::uint8_t index, std::uint8_t* limit) override;
    CK_RV GetPinInfo(std::uint8_t index, PinInfo* info) override;
    CK_RV GetPinPath(std::uint8_t index, std::uint8_t* path, std::uint32_t* length) override;
    std::uint32_t GetPinCount() override;
    CK_RV GetPinReference(std::uint8_t index, std::uint8_t* reference) override;
    CK_RV GetPinLastChange(std::uint8_t index, std::uint8_t* buffer, std::uint32_t* length) override;
    CK_RV FindNextPrivateKey(ProfileObjectRecord* record, std::uint8_t* index) override;
    CK_RV FindNextPublicKey(ProfileObjectRecord* record, std::uint8_t* index) override;
    CK_RV FindNextSecretKey(CK_KEY_TYPE* keyType, ProfileObjectRecord* record, std::uint8_t* index) override;
    CK_RV FindNextCertificate(ProfileObjectRecord* record, std::uint8_t* index) override;
    CK_RV FindNextDataObject(ProfileObjectRecord* record, std::uint8_t* index) override;
    CK_RV GetKeyUsage(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                      std::uint32_t* usage) override;

    // Writing (P15Create.cpp, P15Change.cpp).
    CK_RV WriteDataObject(std::uint8_t* path, std::uint32_t* pathLength, std::uint32_t pathSize, std::uint32_t* offset,
                          const std::uint8_t* value, std::uint32_t length, std::uint8_t index, const std::uint8_t* pin,
                          std::uint32_t pinLength) override;
    CK_RV SetObjectId(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset, const std::uint8_t* id,
                      std::uint32_t idLength, std::uint8_t index, const std::uint8_t* pin,
                      std::uint32_t pinLength) override;
    CK_RV SetObjectLabel(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                         const std::uint8_t* label, std::uint32_t labelLength, std::uint8_t index,
                         const std::uint8_t* pin, std::uint32_t pinLength) override;
    CK_RV CreatePrivateKey(const std::uint8_t* id, std::uint32_t idLength, const std::uint8_t* label,
                           std::uint32_t labelLength, CardKeySpec* key, std::uint8_t objectFlags,
                           std::uint8_t keyAttributes, std::uint32_t keyUsage, std::uint8_t index,
                           const std::uint8_t* pin, std::uint32_t pinLength, std::uint8_t* path,
                           std::uint32_t* pathLength, std::uint32_t* keyReference) override;
    CK_RV CreatePublicKey(const std::uint8_t* id, std::uint32_t idLength, const std::uint8_t* label,
                          std::uint32_t labelLength, CardKeySpec* key, std::uint8_t objectFlags,
                          std::uint8_t keyAttributes, std::uint32_t keyUsage, std::uint8_t index,
                          const std::uint8_t* pin, std::uint32_t pinLength, std::uint8_t* path,
                          std::uint32_t* pathLength, std::uint32_t* keyReference) override;
    CK_RV CreateSecretKey(const std::uint8_t* id, std::uint32_t idLength, const std::uint8_t* label,
                          std::uint32_t labelLength, CardKeySpec* key, std::uint8_t objectFlags,
                          std::uint8_t keyAttributes, std::uint32_t keyUsage, std::uint8_t index,
                          const std::uint8_t* pin, std::uint32_t pinLength, std::uint8_t* path,
                          std::uint32_t* pathLength, std::uint32_t* keyReference) override;
    CK_RV CreateCertificate(const std::uint8_t* id, std::uint32_t idLength, const std::uint8_t* label,
                            std::uint32_t labelLength, const std::uint8_t* der, std::uint32_t derLength,
                            std::uint8_t objectFlags, std::uint8_t index, const std::uint8_t* pin,
                            std::uint32_t pinLength, std::uint8_t* path, std::uint32_t* pathLength,
                            std::uint32_t* offset) override;
    CK_RV CreateDataObject(const std::uint8_t* application, std::uint32_t applicationLength, const std::uint8_t* label,
                           std::uint32_t labelLength, const std::uint8_t* value, std::uint32_t valueLength,
                           std::uint8_t objectFlags, std::uint8_t index, const std::uint8_t* pin,
                           std::uint32_t pinLength, std::uint8_t* path, std::uint32_t* pathLength,
                           std::uint32_t* offset) override;
    CK_RV DeletePrivateKey(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                           std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength) override;
    CK_RV DeletePublicKey(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset, std::uint8_t index,
                          const std::uint8_t* pin, std::uint32_t pinLength) override;
    CK_RV DeleteSecretKey(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset, std::uint8_t index,
                          const std::uint8_t* pin, std::uint32_t pinLength) override;
    CK_RV DeleteCertificate(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                            std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength) override;
    CK_RV DeleteDataObject(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                           std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength) override;
    CK_RV GenerateKeyPair(const std::uint8_t* id, std::uint32_t idLength, const std::uint8_t* label,
                          std::uint32_t labelLength, CardKeySpec* parameters, std::uint8_t objectFlags,
                          std::uint8_t keyAttributes, std::uint32_t keyUsage, std::uint8_t index,
                          const std::uint8_t* pin, std::uint32_t pinLength, std::uint8_t* privatePath,
                          std::uint32_t* privatePathLength, std::uint32_t* privateReference, std::uint8_t* publicPath,
                          std::uint32_t* publicPathLength, std::uint32_t* publicOffset) override;
    // The lastPinChange of the PIN object becomes the current UTC time (P15Token.cpp).
    CK_RV RecordPinChange(std::uint8_t index, std::uint32_t a, std::uint32_t b) override;
    // Whether a new certificate's key agrees with what the card holds under the id.
    bool CheckCertificateKey(const std::uint8_t* id, std::uint32_t idLength, const std::uint8_t* certificate,
                             std::uint32_t length);

    CK_RV FindPinObjectByAuthId(const std::uint8_t* authId, std::uint32_t length, std::uint8_t* file,
                                std::uint8_t* entry);
    CK_RV FindPinObject(std::uint8_t index, std::uint8_t* file, std::uint8_t* entry);
    CK_RV GetPinLabel(std::uint8_t index, std::uint8_t* buffer, std::uint32_t* length);
    CK_RV GetPinAuthId(std::uint8_t index, std::uint8_t* buffer, std::uint32_t* length);
    CK_RV GetPinIndexByAuthId(const std::uint8_t* authId, std::uint32_t length, std::uint8_t* index);
    // Reads the directory files of kinds 0 to 7 once.
    CK_RV LoadDirectories();
    // Number of entries with this id: kind 0 prkdf, 1 pukdf, 2 skdf, 3 cdf, 0xFF all four.
    std::uint8_t FindObjectById(const std::uint8_t* id, std::uint32_t idLength, std::uint8_t kind) const;

    // Where certificates are bound when "UseFirstForSO" is set.  Initialize
    // reads both from the configuration's "PKCS15" section ("UseFirstForSO",
    // "<reader>.UseFirstForSO", "<reader>.SelectPinForSO").
    void SetSoSelection(bool useFirstForSO, std::uint32_t selectPinForSO)
    {
        m_useFirstForSO = useFirstForSO;
        m_selectPinForSO = selectPinForSO;
    }

    // EF(UnusedSpace), read, changed and written again at every call
    // (P15FreeSpace.cpp holds the list, P15Write.cpp these steps).
    CK_RV AllocateSpace(std::uint8_t* path, std::uint32_t* pathLength, std::uint32_t* offset, std::uint32_t size,
                        const std::uint8_t* authId, std::uint32_t authIdLength, std::uint8_t mode, std::uint8_t index,
                        const std::uint8_t* pin, std::uint32_t pinLength);
    CK_RV AllocateCertificateSpace(std::uint8_t* path, std::uint32_t* pathLength, std::uint32_t* offset,
                                   std::uint32_t size, const std::uint8_t* authId, std::uint32_t authIdLength,
                                   std::uint8_t mode, std::uint8_t index, const std::uint8_t* pin,
                                   std::uint32_t pinLength, const std::uint8_t* certificate,
                                   std::uint32_t certificateLength);
    CK_RV ReleaseSpace(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset, std::uint32_t size,
                       const std::uint8_t* authId, std::uint32_t authIdLength, std::uint8_t mode);
    CK_RV ClaimSpace(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset, std::uint32_t size);
    // The places the loaded directories list (values and key slots), but the
    // one of a value being moved.
    p15::ListedPlaces ListedPlaces();
    // Writes directory file `file` of the array of `code` (1 prkdf ... 8 aodf)
    // back to the file it was read from.
    CK_RV RewriteDirectory(std::uint8_t code, std::uint8_t file, std::uint8_t index, const std::uint8_t* pin,
                           std::uint32_t pinLength);

protected:
    // The serial number goes into EF(TokenInfo), every other field kept as read.
    CK_RV SetSerialNumberFormatted(const std::uint8_t* digits, std::uint32_t count, std::uint8_t reference,
                                   const std::uint8_t* block, std::uint32_t blockLength) override;

private:
    static constexpr const char* kConfigSection = "PKCS15";
    void ReadSoSelection();
    using Dir = p15::CP15Directory;
    // One directory file: its decoded entries and its ordinal among the ODF
    // entries of its kind (kept so a rewrite goes to the file it came from).
    struct File {
        explicit File(Dir::Kind kind) : dir(kind) {}
        Dir dir;
        std::uint8_t odfOrdinal = 0;
        std::uint8_t odfKind = 0;  // the ODF kind it was listed under
        bool viaPath = false;      // read from a file (not held inside the ODF)
    };
    using Array = std::vector<std::unique_ptr<File>>;

    CK_RV ReadDirectoryFile(std::uint8_t kind, std::uint8_t* cursor, std::vector<std::uint8_t>& data,
                            bool* viaPath = nullptr);
    // The free list read from the card (P15Write.cpp).
    CK_RV ReadFreeSpace(p15::CP15FreeSpace& list, p15::Bytes& old);
    CK_RV WriteFreeSpace(const p15::CP15FreeSpace& list, const p15::Bytes& old, std::uint8_t index,
                         const std::uint8_t* pin, std::uint32_t pinLength);
    // Reads the free list, changes it and writes it back; nothing is written when the change fails.
    CK_RV ChangeFreeSpace(const std::function<CK_RV(p15::CP15FreeSpace&)>& change, std::uint8_t index,
                          const std::uint8_t* pin, std::uint32_t pinLength);
    Array* ArrayOf(std::uint8_t code, std::uint8_t* kind);
    bool IsRewritable(const File& f, std::uint8_t kind) const;
    CK_RV ChooseFile(std::uint8_t code, const p15::Bytes& authId, std::uint8_t* file);
    p15::Bytes PinAuthIdOf(std::uint8_t index);
    // One object value stored in a place of its own, with its new directory entry.
    struct ValueCreation {
        std::uint8_t code = 0;
        std::uint8_t file = 0;
        p15::Bytes value;
        std::uint8_t mode = 0;
        p15::Bytes authId;
        bool fallback = false;               // a place past the listed objects when no free area fits
        bool fallbackFromDirectory = false;  // ... in the file of the directory's entries
        p15::Bytes givenPath;                // ... in the caller's file
        std::function<p15::Bytes(const p15::Bytes& path, std::uint32_t offset)> entry;
    };
    // Loads the directories, refuses an id already used by an object of the kind
    // (and a key that is not valid), and chooses the directory file of the PIN's authId.
    CK_RV KeyFile(const std::uint8_t* id, std::uint32_t idLength, std::uint8_t kind, bool keyValid, std::uint8_t code,
                  std::uint8_t index, p15::Bytes* authId, std::uint8_t* file);
    // Writes the value to its place and the directory (when `rewrite`); on failure
    // the value is zeroed, the directory put back and a place from the free list returned.
    CK_RV FinishValue(CK_RV rv, const ValueCreation& c, Dir& dir, const std::uint8_t* placePath,
                      std::uint32_t placePathLength, std::uint32_t placeOffset, bool fromFreeList, bool rewrite,
                      std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength, std::uint8_t* path,
                      std::uint32_t* pathLength, std::uint32_t* offset);
    CK_RV StoreValue(ValueCreation& c, std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength,
                     std::uint8_t* path, std::uint32_t* pathLength, std::uint32_t* offset);
    CK_RV CreateKeyFile(p15::NewEntryFields& f, std::uint8_t file, const p15::Bytes& authId, CardKeySpec* key,
                        std::uint8_t objectFlags, std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength,
                        std::uint8_t* path, std::uint32_t* pathLength, std::uint32_t* keyReference);
    struct Found {
        std::uint8_t code = 0, file = 0, entry = 0;
        Dir* dir = nullptr;
    };
    bool EntryAt(const Dir& dir, std::uint8_t i, bool keys, const std::uint8_t* path, std::uint32_t pathLength,
                 std::uint32_t offset) const;
    bool FindEntry(std::initializer_list<std::uint8_t> codes, const std::uint8_t* path, std::uint32_t pathLength,
                   std::uint32_t offset, Found* found);
    p15::Bytes EntryAuthId(const Dir& dir, std::uint8_t i) const;
    CK_RV DeleteValueObject(std::initializer_list<std::uint8_t> codes, const std::uint8_t* path,
                            std::uint32_t pathLength, std::uint32_t offset, std::uint8_t index,
                            const std::uint8_t* pin, std::uint32_t pinLength);
    void LoadKind(std::uint8_t kind, Array& array);
    // Locates cursor c in the array: file and entry; false past the last entry.
    static bool Locate(const Array& array, std::uint32_t c, std::uint8_t* file, std::uint8_t* entry);
    static std::uint32_t Total(const Array& array);
    // Path/offset/length of an entry into the record; false when neither a path nor a direct value.
    static bool Location(const Dir& dir, std::uint8_t entry, ProfileObjectRecord* record);
    // Location, and for a key the card holds (a key reference) the offset 0x8000 + reference.
    static bool KeyLocation(const Dir& dir, std::uint8_t entry, ProfileObjectRecord* record);
    // The entry's label into the record and its flags: the PIN index, 0x8000
    // private, 0x4000 modifiable and, `withAccess`, the access flags from bit
    // 16; false when the label or the access flags cannot be read.
    static bool Describe(const Dir& dir, std::uint8_t entry, std::uint8_t pin, bool withAccess,
                         ProfileObjectRecord* record);
    // The PIN index of the first entry of `array` with the record's id whose
    // authId names a user PIN; false (and `pin` unchanged) when there is none.
    bool PinOfId(const Array& array, const ProfileObjectRecord* record, std::uint8_t* pin);
    CK_RV CertificateStep(const Array* arrays[3], ProfileObjectRecord* record, std::uint8_t* index);

    p15::ListedPlace m_leaving;  // a data object's old place while its value moves
    bool m_hasLeaving = false;
    CByteBuffer m_odfPath;
    CByteBuffer m_tokenInfoPath;
    CByteBuffer m_unusedSpacePath;
    p15::CP15ODF m_odf;
    Array m_prkdf, m_pukdf, m_skdf, m_cdf, m_trustedCdf, m_usefulCdf, m_dodf, m_aodf;
    bool m_directoriesLoaded = false;
    std::string m_manufacturerId;
    std::string m_tokenLabel;
    bool m_useFirstForSO = false;
    std::uint32_t m_selectPinForSO = 1;
};
