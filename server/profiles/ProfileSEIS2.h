// CProfileSEIS2: the SEIS S1 v2.0 electronic-identity application (AID
// A0 00 00 00 37 45 49 44 2D 30 32, DF 3F00 0305).  One directory file, EF
// 1003, lists the application's PINs, its private keys and further
// certificates.  Each key names its certificate references, kept in a file of
// their own or inside the key's entry; every reference is a certificate (and
// again a public key) with the key's id, and every used entry of the
// certificate list one more certificate.
//
// Both forms of the directory are read: labels as BMPString with the
// certificate list under [0], or labels as T61String with the second form's
// field types.  A key's PIN is carried as the bit 1 << (PIN number - 1), which
// the request handler hands back as the PIN index; bits 1, 2, 4 and 8 name
// the PIN entries 1, 2, 4 and 5 (the application's numbering).
#pragma once

#include <string>
#include <vector>

#include "server/profiles/Profile.h"

class CProfileSEIS2 : public CProfile {
public:
    // Each entry keeps what a rewrite of EF 1003 needs: its label and the
    // elements the profile does not interpret, as read.
    struct PinEntry {
        std::string label;
        std::vector<std::uint8_t> encoding;     // the encoding SEQUENCE, whole
        std::vector<std::uint8_t> properties;   // the properties BIT STRING, whole
        std::vector<std::uint8_t> lengths;      // the [0] lengths element, whole; empty: absent
        std::uint32_t flags = 0;       // added to 0x30
        bool hasPad = false;
        std::uint8_t minimum = 0;
        bool hasMinimum = false;
        std::vector<std::uint8_t> path;
        std::uint8_t reference = 0;
    };
    struct Reference {
        std::string label;
        bool url = false;
        std::vector<std::uint8_t> location;
    };
    struct KeyEntry {
        std::string label;
        std::uint8_t usage = 0;        // the first octet of the usage bits
        std::vector<std::uint8_t> usageBits;    // the usage BIT STRING, whole
        std::vector<std::uint8_t> unnamedInteger, unnamedSequence;   // whole; empty: absent
        std::vector<std::uint8_t> keyPath;
        std::vector<std::uint8_t> id;
        std::vector<std::uint8_t> certificateReference;   // a path (up to 16 bytes) or the element
        std::uint32_t pinNumber = 0;   // 0: none
        bool hasKeyNumber = false;
        std::uint8_t keyNumber = 0;
        std::vector<Reference> references;
        std::uint8_t PinBit() const;
    };
    struct CertificateEntry {
        std::string label;
        bool free = true;              // an empty subject
        std::vector<std::uint8_t> subject;      // the subject name's content
        std::vector<std::uint8_t> usageBits;    // the key-usage BIT STRING's content (unused-bits octet first)
        std::vector<std::uint8_t> path;
        std::vector<std::uint8_t> keyIdentifier;   // the subject key identifier
    };
    struct Directory {
        // The INTEGER heading each list, whole (empty: written as 0).
        std::vector<std::uint8_t> pinCount, keyCount, certificateCount;
        std::vector<PinEntry> pins;
        std::vector<KeyEntry> keys;
        bool hasCertificateList = false;
        std::vector<CertificateEntry> certificates;
    };

    explicit CProfileSEIS2(CCard* card);

    CK_RV Initialize() override;
    bool IsLoginRequired(std::uint8_t index) override;
    CK_RV GetPinInfo(std::uint8_t index, PinInfo* info) override;
    CK_RV GetPinPath(std::uint8_t index, std::uint8_t* path, std::uint32_t* length) override;
    std::uint32_t GetPinCount() override;
    CK_RV GetPinReference(std::uint8_t index, std::uint8_t* reference) override;
    CK_RV FindNextPrivateKey(ProfileObjectRecord* record, std::uint8_t* index) override;
    CK_RV FindNextPublicKey(ProfileObjectRecord* record, std::uint8_t* index) override;
    CK_RV FindNextCertificate(ProfileObjectRecord* record, std::uint8_t* index) override;
    CK_RV FindNextDataObject(ProfileObjectRecord* record, std::uint8_t* index) override;
    CK_RV GetKeyUsage(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                      std::uint32_t* usage) override;
    // Puts the certificate into the first free entry of the certificate list
    // and rewrites EF 1003; the entry's path comes back with offset 0.
    CK_RV CreateCertificate(const std::uint8_t* id, std::uint32_t idLength, const std::uint8_t* label,
                            std::uint32_t labelLength, const std::uint8_t* der, std::uint32_t derLength,
                            std::uint8_t objectFlags, std::uint8_t index, const std::uint8_t* pin,
                            std::uint32_t pinLength, std::uint8_t* path, std::uint32_t* pathLength,
                            std::uint32_t* offset) override;
    // Clears the certificate-list entry of the path and rewrites EF 1003;
    // the certificate file stays as it is.
    CK_RV DeleteCertificate(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset,
                            std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength) override;

    // EF 1003 in either form; false for bytes that are no directory.
    static bool DecodeDirectory(const std::uint8_t* data, std::uint32_t length, Directory& out);
    // EF 1003 in the first form (BMPString labels, version 1, the certificate
    // list under [0]); false when a list or the whole exceeds `room` bytes.
    static bool EncodeDirectory(const Directory& directory, std::uint32_t room, std::vector<std::uint8_t>& out);
    // Fills the first free certificate entry from a DER certificate: the
    // label, subject, key-usage bits and subject key identifier.  CKR_DEVICE_MEMORY
    // when no entry is free, CKR_ATTRIBUTE_VALUE_INVALID for no certificate.
    static CK_RV FillCertificateEntry(Directory& directory, const std::uint8_t* label, std::uint32_t labelLength,
                                      const std::uint8_t* der, std::uint32_t derLength, std::size_t* entry);
    // A certificate-reference element in its list or single form.
    static bool DecodeReferences(const std::uint8_t* data, std::uint32_t length, std::vector<Reference>& out);
    // The PIN entry of a PIN index: 1, 2, 4, 8 give 0, 1, 3, 4; others stay.
    static std::uint32_t MapPinIndex(std::uint8_t index);

    const Directory& Contents() const { return m_directory; }

private:
    const PinEntry* m_Pin(std::uint8_t index) const;
    // Reads and decodes EF 1003 again (the keys' references kept); the
    // previous directory stays when that fails.
    void m_Reread(const Directory& previous);
    // Writes the encoded directory and 00 00 to EF 1003, the previous content
    // back when that fails.
    CK_RV m_WriteDirectory(const std::vector<std::uint8_t>& encoded, bool zeroBehindPrevious, std::uint8_t index,
                           const std::uint8_t* pin, std::uint32_t pinLength);

    Directory m_directory;
};
