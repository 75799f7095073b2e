// CProfileSigntrust and CProfileHVB: the signature cards found by the AID
// D2 76 00 00 66 01.  Neither reads a directory: three private keys ("CH.DS",
// "CH.KE", "CH.AUT"), their certificates and the CA certificates, and two
// PINs lie at the places of each card's layout.  Both read the serial number
// from 3F00/2F02 and offer it as a data object.
//
// The PIN tries the token information shows are kept by the profile: 3 on a
// Signtrust card, and on a HypoVereinsbank card what its counters said at the
// first question.  They are not read again after failed logins.
#pragma once

#include "server/profiles/Profile.h"
#include "server/profiles/ProfileRecord.h"

// What the two profiles share; each gives its layout.
class CProfileSignatureCard : public CProfile {
public:
    struct Layout {
        const char* name;                      // label, and the data object's application
        const char* pinNames[2];               // label suffixes of PIN index 1 and 2
        profile_record::Row keys[3];
        profile_record::Row certificates[5];
        std::uint32_t certificateCount;
        std::uint32_t pathRoom;                // the key and certificate paths' length
    };

    CProfileSignatureCard(CCard* card, const Layout& layout) : CProfile(card), m_layout(layout) {}

    CK_RV GetSerialNumber(std::uint8_t* buffer, std::uint32_t* length) override;
    bool IsLoginRequired(std::uint8_t index) override;
    std::uint32_t GetPinCount() override;
    CK_RV FindNextPrivateKey(ProfileObjectRecord* record, std::uint8_t* index) override;
    CK_RV FindNextPublicKey(ProfileObjectRecord* record, std::uint8_t* index) override;
    CK_RV FindNextCertificate(ProfileObjectRecord* record, std::uint8_t* index) override;
    CK_RV FindNextDataObject(ProfileObjectRecord* record, std::uint8_t* index) override;

protected:
    // "<name> (<PIN name>)"; *length in: room (with the terminating zero).
    CK_RV PutLabel(const char* pinName, std::uint8_t* buffer, std::uint32_t* length) const;
    CK_RV m_NextKeyOrCertificate(ProfileObjectRecord* record, std::uint8_t* index, const profile_record::Row* rows,
                                 std::uint32_t count, std::uint32_t extraFlags);
    const Layout& m_layout;
};

class CProfileSigntrust : public CProfileSignatureCard {
public:
    explicit CProfileSigntrust(CCard* card);

    CK_RV Initialize() override;
    CK_RV GetTokenLabel(std::uint8_t index, std::uint8_t* buffer, std::uint32_t* length) override;
    std::uint8_t GetPinTriesLeft(std::uint8_t index) override;
    CK_RV GetPinInfo(std::uint8_t index, PinInfo* info) override;
    CK_RV GetPinPath(std::uint8_t index, std::uint8_t* path, std::uint32_t* length) override;
    CK_RV GetPinReference(std::uint8_t index, std::uint8_t* reference) override;
    // The basic PIN (index 1) lives in two DFs: it is changed in 3F00 8000 8300
    // first and then in 3F00 8000 8200.
    CK_RV SetPin(std::uint8_t index, const std::uint8_t* oldPin, std::uint32_t oldLength, const std::uint8_t* newPin,
                 std::uint32_t newLength) override;

private:
    std::uint8_t m_tries[2] = {3, 3};
    bool m_firstStep = false;
};

class CProfileHVB : public CProfileSignatureCard {
public:
    explicit CProfileHVB(CCard* card);

    CK_RV Initialize() override;
    CK_RV GetTokenLabel(std::uint8_t index, std::uint8_t* buffer, std::uint32_t* length) override;
    // Read from the card's counters at the first call only.
    std::uint8_t GetPinTriesLeft(std::uint8_t index) override;
    CK_RV GetPinInfo(std::uint8_t index, PinInfo* info) override;
    CK_RV GetPinPath(std::uint8_t index, std::uint8_t* path, std::uint32_t* length) override;
    CK_RV GetPinReference(std::uint8_t index, std::uint8_t* reference) override;

private:
    std::uint8_t m_tries[2] = {3, 3};
    bool m_triesRead = false;
};
