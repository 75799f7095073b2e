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
#include <memory>
#include <string>
#include <vector>

#include "server/profiles/Profile.h"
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

    // Where certificates are bound when "UseFirstForSO" is set.
    void SetSoSelection(bool useFirstForSO, std::uint32_t selectPinForSO)
    {
        m_useFirstForSO = useFirstForSO;
        m_selectPinForSO = selectPinForSO;
    }

private:
    using Dir = p15::CP15Directory;
    // One directory file: its decoded entries and its ordinal among the ODF
    // entries of its kind (kept so a rewrite goes to the file it came from).
    struct File {
        explicit File(Dir::Kind kind) : dir(kind) {}
        Dir dir;
        std::uint8_t odfOrdinal = 0;
    };
    using Array = std::vector<std::unique_ptr<File>>;

    CK_RV ReadDirectoryFile(std::uint8_t kind, std::uint8_t* cursor, std::vector<std::uint8_t>& data);
    void LoadKind(std::uint8_t kind, Array& array);
    // Locates cursor c in the array: file and entry; false past the last entry.
    static bool Locate(const Array& array, std::uint32_t c, std::uint8_t* file, std::uint8_t* entry);
    static std::uint32_t Total(const Array& array);
    // Path/offset/length of an entry into the record; false when neither a path nor a direct value.
    static bool Location(const Dir& dir, std::uint8_t entry, ProfileObjectRecord* record);
    CK_RV CertificateStep(const Array* arrays[3], ProfileObjectRecord* record, std::uint8_t* index);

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
