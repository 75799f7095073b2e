// The PKCS #15 profile's writes on a card double with our layout: empty
// directory files, EF(UnusedSpace) with data areas under the user PIN's authId,
// a public area and key slots 4B01/1..3.  Every case checks the order of the
// card writes against the card's log, then opens a fresh profile on the
// resulting card (a re-insert) and checks what it lists and that the free list
// still lies over no listed object.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "FakeCard.h"
#include "server/profiles/pkcs15/P15FreeSpace.h"
#include "server/profiles/pkcs15/ProfilePKCS15.h"

using profiletest::FakeCard;
using profiletest::All;
using profiletest::HexOf;
using profiletest::Listed;
using cardtest::ScriptedReader;

namespace {

// The hex texts below put spaces even between the two digits of an octet ("03020 6C0"), so they
// must be dropped before the digits are paired.
std::vector<uint8_t> H(const std::string& hex) { return cardtest::Hex(hex); }

// The name includes the extension here. A missing file gives an empty vector, which then ends up
// on the card or in the profile as empty content.
std::vector<uint8_t> Fixture(const std::string& name)
{
    std::ifstream f(std::string(SUITE_FIXTURES_DIR) + "/p15/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A card double that also creates and deletes files and records both.
class WritableCard : public FakeCard {
public:
    using FakeCard::FakeCard;
    // Copied from the last creation that succeeded, so a test can check the rights a new key file
    // was given.
    AccessConditions lastAccess;
    uint32_t lastKind = 0;
    // Any value other than CKR_OK makes the card refuse to create files; the attempt is logged all
    // the same.
    CK_RV createResult = CKR_OK;
    CK_RV CreateFileByPath(uint32_t kind, const uint8_t* path, uint32_t* pathLen, uint32_t, const uint8_t*, uint32_t,
                           AccessConditions* access, uint8_t* data, uint32_t dataLen, uint8_t*, uint32_t, uint32_t*,
                           uint8_t, const uint8_t*, uint32_t) override
    {
        // Logged before the result is decided, so a test that expects zero creations also rules
        // out failed attempts.
        log.push_back("create " + HexOf(path, *pathLen) + " kind " + std::to_string(kind));
        if (createResult != CKR_OK)
            return createResult;
        lastKind = kind;
        if (access)
            lastAccess = *access;
        // A new file starts as four zero octets, and creating an existing path replaces what was
        // there.
        files[HexOf(path, *pathLen)].assign(4, 0);
        // Kind 4 with data the size of a CardKeySpec is a key. The size is compared before the
        // cast so that other data is not read as one.
        if (kind == 4 && dataLen == sizeof(CardKeySpec)) {
            auto* key = reinterpret_cast<CardKeySpec*>(data);
            if (key->generateOnCard) {
                // Plays the card's key generation and writes the modulus into the caller's
                // specification: 1024 bits give 128 octets, C1, C2, C3 and so on. The values are
                // fixed, so a test can recognise them in the stored public key.
                key->modulus.length = key->modulusBits / 8;
                for (uint32_t i = 0; i < key->modulus.length; ++i)
                    key->modulus.bytes[i] = static_cast<uint8_t>(0xC1 + i);
            }
        }
        return CKR_OK;
    }
    CK_RV DeleteFileByPath(const uint8_t* path, uint32_t n, uint8_t, const uint8_t*, uint32_t) override
    {
        log.push_back("delete " + HexOf(path, n));
        // erase returns how many files it removed, so deleting a path that does not exist is a
        // device error.
        return files.erase(HexOf(path, n)) ? CKR_OK : CKR_DEVICE_ERROR;
    }
    // The kinds of writes, in order: "write <path>" and the other operations.
    std::vector<std::string> Writes() const
    {
        // Keeps the order but shortens each entry to operation and path, and leaves out log lines
        // with other prefixes. The search starts after the prefix, 6 characters for "write " and 7
        // for the others: "create 4B01 kind 4" becomes "create 4B01". Without a second space find
        // returns npos and the whole entry is kept.
        std::vector<std::string> w;
        for (const std::string& l : log)
            if (l.rfind("write ", 0) == 0)
                w.push_back(l.substr(0, l.find(' ', 6)));
            else if (l.rfind("create", 0) == 0 || l.rfind("delete", 0) == 0 || l.rfind("verify", 0) == 0)
                w.push_back(l.substr(0, l.find(' ', 7)));
        return w;
    }
};

const std::vector<uint8_t> kPin = {'1', '2', '3', '4'};
// The PIN 1234 in ASCII (31 32 33 34), filled with 00 to the stored length of 8 that the user
// PIN's entry gives.
const char* kPinBlock = "3132333400000000";

// Free list: private/PIN data area 4501 (update under authId 01), public area
// 4502 (read and update without PIN), key slots 4B01/1..3 (execute).
const char* kFreeList =
    "301C300F04063F0050154501020100800207D030093007030206400401 01"
    "301C300F04063F00501545020201008002 03E83009300703020 6C00A0100"
    "3014300704024B01020101 3009300703020520 0A0100"
    "3014300704024B01020102 3009300703020520 0A0100"
    "3014300704024B01020103 3009300703020520 0A0100"
    "0000";

// Gives each test a card with empty directories and a profile opened on it. The card outlives the
// profile: Open replaces the profile while the card keeps its files, which is how a re-insert is
// played. Members are destroyed in reverse order, so the profile goes before the card it points
// to, and the card before the reader.
class P15Write : public ::testing::Test {
protected:
    ScriptedReader reader;
    WritableCard card{&reader};
    std::unique_ptr<CProfilePKCS15> profile;

    void SetUp() override
    {
        card.SetFile("5032", Fixture("tokeninfo.der"));
        // ODF: AODF 4401, PrKDF 4402, PuKDF 4403, CDF 4404, DODF 4405,
        // trusted CDF 4406, useful CDF 4407, SKDF 4408.
        card.SetFile("5031", H("A80A300804063F0050154401 A00A300804063F0050154402 A10A300804063F0050154403"
                               "A40A300804063F0050154404 A70A300804063F0050154405 A50A300804063F0050154406"
                               "A60A300804063F0050154407 A30A300804063F0050154408"));
        card.SetFile("3F0050154401", Fixture("aodf-user-pin.der"));
        // 0000 is an empty directory: the zero octet ends the list at once. The files must exist,
        // as a missing one makes creations fail.
        for (const char* f : {"3F0050154402", "3F0050154403", "3F0050154404", "3F0050154405", "3F0050154406",
                              "3F0050154407", "3F0050154408"})
            card.SetFile(f, H("0000"));
        card.SetFile("5033", H(kFreeList));
        // The sizes match the free list, where 07D0 is 2000 and 03E8 is 1000; a change to one
        // needs the same change to the other.
        card.SetFile("3F0050154501", std::vector<uint8_t>(2000, 0));
        card.SetFile("3F0050154502", std::vector<uint8_t>(1000, 0));
        card.SetFile("4B01", std::vector<uint8_t>(4, 0));
        // PIN reference 1 is the one the helpers below pass to the profile.
        card.pins[1] = H(kPinBlock);
        Open();
    }
    void Open()
    {
        profile = std::make_unique<CProfilePKCS15>(&card);
        std::vector<uint8_t> dir = Fixture("efdir.der");
        profile->SetApplicationTemplate(dir.data(), static_cast<uint32_t>(dir.size()));
        ASSERT_EQ(profile->Initialize(), CKR_OK);
        // Cleared after Initialize, so that a test sees just the accesses it causes itself.
        card.log.clear();
    }
    // A re-insert: a fresh profile on the card as it is now, and the invariant.
    void Reopen()
    {
        // The new profile has nothing cached, so what it lists must come from the card's files.
        Open();
        p15::CP15FreeSpace list;
        const std::vector<uint8_t>& f = card.files["5033"];
        ASSERT_EQ(list.Decode(f.data(), f.size()), 0u);
        // An empty text means no conflict; otherwise the text appears in the failure. An area that
        // is free and listed at once would be given away again and overwrite an object.
        EXPECT_EQ(p15::CheckFreeSpace(list, profile->ListedPlaces()), "");
        card.log.clear();
    }
    // Writes the list as path@start+length, with * where an entry has no length, as for key slots:
    // "4B01@1+*". It reads the card's file and not the profile's memory, so it shows what has
    // really been stored.
    std::string FreeList()
    {
        p15::CP15FreeSpace list;
        const std::vector<uint8_t>& f = card.files["5033"];
        if (list.Decode(f.data(), f.size()) != 0)
            return "undecodable";
        std::string s;
        for (const p15::FreeArea& a : list.Areas())
            s += (s.empty() ? "" : " ") + HexOf(a.path) + "@" + std::to_string(a.Start()) + "+" +
                 (a.hasLength ? std::to_string(a.length) : "*");
        return s;
    }

    // What a creation returned. The path is empty unless the call succeeded, so a leftover buffer
    // is not taken for a result.
    struct Made {
        CK_RV rv;
        std::string path;
        uint32_t offset;
    };
    // Creates a key under PIN 1 for signing (0x2000). By default it is a 1024-bit key marked
    // private and modifiable (0xC0). The reference comes back in offset, in the form the listing
    // uses. A caller's spec is passed on itself and not as a copy, so the profile can write to it.
    Made PrivateKey(const std::string& id, uint8_t attributes, uint8_t objectFlags = 0xC0, CardKeySpec* spec = nullptr)
    {
        CardKeySpec key;
        key.modulusBits = 1024;
        CardKeySpec& k = spec ? *spec : key;
        std::vector<uint8_t> i = H(id);
        uint8_t path[16] = {};
        uint32_t pathLength = sizeof path, ref = 0;
        CK_RV rv = profile->CreatePrivateKey(i.data(), static_cast<uint32_t>(i.size()), profiletest::U("k1"), 2, &k,
                                             objectFlags, attributes, 0x2000, 1, kPin.data(), 4, path, &pathLength,
                                             &ref);
        return {rv, rv == CKR_OK ? HexOf(path, pathLength) : "", ref};
    }
    Made Data(const std::string& label, const std::vector<uint8_t>& value, uint8_t objectFlags = 0xC0)
    {
        uint8_t path[16] = {};
        uint32_t pathLength = sizeof path, offset = 0;
        CK_RV rv = profile->CreateDataObject(profiletest::U("app"), 3, reinterpret_cast<const uint8_t*>(label.data()),
                                             static_cast<uint32_t>(label.size()), value.data(),
                                             static_cast<uint32_t>(value.size()), objectFlags, 1, kPin.data(), 4,
                                             path, &pathLength, &offset);
        return {rv, rv == CKR_OK ? HexOf(path, pathLength) : "", offset};
    }
    // The flags 0x40 make the certificate modifiable but not private; the PIN is still passed,
    // because the writes need it.
    Made Certificate(const std::string& id, const std::vector<uint8_t>& der)
    {
        std::vector<uint8_t> i = H(id);
        uint8_t path[16] = {};
        uint32_t pathLength = sizeof path, offset = 0;
        CK_RV rv = profile->CreateCertificate(i.data(), static_cast<uint32_t>(i.size()), profiletest::U("c"), 1,
                                              der.data(), static_cast<uint32_t>(der.size()), 0x40, 1, kPin.data(), 4,
                                              path, &pathLength, &offset);
        return {rv, rv == CKR_OK ? HexOf(path, pathLength) : "", offset};
    }
    std::vector<Listed> PrivateKeys()
    {
        // All repeats the call with the same cursor and collects the records, so the order is that
        // of the profile's listing.
        return All([&](ProfileObjectRecord* r, uint8_t* c) { return profile->FindNextPrivateKey(r, c); });
    }
    std::vector<Listed> DataObjects()
    {
        return All([&](ProfileObjectRecord* r, uint8_t* c) { return profile->FindNextDataObject(r, c); });
    }
    std::vector<Listed> Certificates()
    {
        return All([&](ProfileObjectRecord* r, uint8_t* c) { return profile->FindNextCertificate(r, c); });
    }
};

TEST_F(P15Write, ADataObjectTakesItsAreaWritesItsValueThenTheDirectory)
{
    const std::vector<uint8_t> value(20, 0x5A);
    Made m = Data("Notes", value);
    ASSERT_EQ(m.rv, CKR_OK);
    EXPECT_EQ(m.path, "3F0050154501");
    EXPECT_EQ(m.offset, 0u);
    // The free list is written first. If the card is pulled out afterwards, some space is lost,
    // but no place is both free and in use. The directory comes last, so it does not list a value
    // that is not there yet.
    EXPECT_EQ(card.Writes(), (std::vector<std::string>{"write 5033", "write 3F0050154501", "write 3F0050154405",
                                                        "write 3F0050154405"}));
    // 20 octets leave the front of the first area: 0+2000 becomes 20+1980.
    EXPECT_EQ(FreeList(), "3F0050154501@20+1980 3F0050154502@0+1000 4B01@1+* 4B01@2+* 4B01@3+*");
    Reopen();
    auto data = DataObjects();
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].label, "Notes");
    EXPECT_EQ(data[0].path, "3F0050154501");
    EXPECT_EQ(data[0].length, 20u);
    // A public object without PIN goes to the public area.
    uint8_t path[16];
    uint32_t pathLength = sizeof path, offset = 0;
    // PIN reference 0 and flags without the private bit: the area under the PIN cannot be written,
    // so the public one at 4502 is chosen.
    ASSERT_EQ(profile->CreateDataObject(nullptr, 0, profiletest::U("Open"), 4, value.data(), 20, 0x40, 0, nullptr, 0,
                                        path, &pathLength, &offset),
              CKR_OK);
    EXPECT_EQ(HexOf(path, pathLength), "3F0050154502");
}

TEST_F(P15Write, ANonExtractableKeyTakesTheLastKeySlotAndAnswersIt)
{
    Made m = PrivateKey("45", 0x80);
    ASSERT_EQ(m.rv, CKR_OK);
    EXPECT_EQ(m.path, "4B01");
    EXPECT_EQ(m.offset, 0x8003u);  // slot 3, as the enumeration lists it
    // The slot leaves the free list before the PIN is verified and the key created, so a failure
    // after that has to give it back.
    EXPECT_EQ(card.Writes(), (std::vector<std::string>{"write 5033", "verify 01", "create 4B01", "write 3F0050154402",
                                                        "write 3F0050154402"}));
    EXPECT_EQ(card.lastKind, 4u);
    // Using the key needs the PIN, while the file itself may be deleted without one.
    EXPECT_EQ(card.lastAccess[AccessConditions::Compute], static_cast<uint32_t>(AccessConditions::FirstPin));
    EXPECT_EQ(card.lastAccess[AccessConditions::Delete], static_cast<uint32_t>(AccessConditions::Always));
    EXPECT_EQ(FreeList(), "3F0050154501@0+2000 3F0050154502@0+1000 4B01@1+* 4B01@2+*");
    Reopen();
    auto keys = PrivateKeys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].id, "45");
    EXPECT_EQ(keys[0].path, "4B01");
    EXPECT_EQ(keys[0].offset, 0x8003u);
    // The same id again: refused before anything is written.
    card.log.clear();
    // An iD ties a private key to its public key and certificate, so a second private key under
    // the same one would be ambiguous.
    EXPECT_EQ(PrivateKey("45", 0x80).rv, CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_TRUE(card.Writes().empty());
}

TEST_F(P15Write, CreateDeleteCreateOfAKeyAcrossReinsertsReleasesTheRightSlot)
{
    ASSERT_EQ(PrivateKey("45", 0x80).rv, CKR_OK);
    Made second = PrivateKey("46", 0x80);
    // Slots are handed out from the last one down: the first key took 3, this one takes 2.
    ASSERT_EQ(second.offset, 0x8002u);
    Reopen();
    auto keys = PrivateKeys();
    ASSERT_EQ(keys.size(), 2u);
    // Deleted by what the listing says (path, 0x8000 + key reference).
    const std::vector<uint8_t> path = H(keys[1].path);
    // Both keys share the path 4B01, so the reference 0x8002 alone tells which of them is meant.
    ASSERT_EQ(profile->DeletePrivateKey(path.data(), 2, keys[1].offset, 1, kPin.data(), 4), CKR_OK);
    // The file also holds the key in slot 3; deleting it would destroy that key too. The slot is
    // freed in the list and nothing more.
    EXPECT_EQ(card.Count("delete"), 0u);  // the key file stays
    EXPECT_EQ(FreeList(), "3F0050154501@0+2000 3F0050154502@0+1000 4B01@1+* 4B01@2+*");
    Reopen();
    ASSERT_EQ(PrivateKeys().size(), 1u);
    EXPECT_EQ(PrivateKeys()[0].id, "45");
    Made again = PrivateKey("47", 0x80);
    ASSERT_EQ(again.rv, CKR_OK);
    // Slot 2 is again the highest free one, so the returned slot is used before slot 1.
    EXPECT_EQ(again.offset, 0x8002u);
    EXPECT_EQ(card.Count("delete"), 0u);
    Reopen();
    EXPECT_EQ(PrivateKeys().size(), 2u);
}

TEST_F(P15Write, SlotZeroRemakesTheKeyFileOnlyWhenNoKeyUsesIt)
{
    // The list offers slot 0 alone. Unlike slots 1 to 3, it stands for the file as a whole, which
    // is deleted and created anew for the key.
    card.SetFile("5033", H("3014300704024B01020100 3009300703020520 0A0100 0000"));
    Open();
    ASSERT_EQ(PrivateKey("45", 0x80).rv, CKR_OK);
    EXPECT_EQ(card.Count("delete 4B01"), 1u);
    // Slot 0 of the same file offered again (stale): the key in it is not destroyed.
    card.SetFile("5033", H("3014300704024B01020100 3009300703020520 0A0100 0000"));
    // Open and not Reopen: the list put back offers the place of a stored key on purpose, and
    // Reopen would report just that.
    Open();
    EXPECT_EQ(PrivateKey("46", 0x80).rv, CKR_FUNCTION_NOT_SUPPORTED);
    // The refusal comes before the card is touched; deleting first and checking later would
    // already have lost the key.
    EXPECT_EQ(card.Count("delete"), 0u);
    EXPECT_EQ(card.Count("create"), 0u);
}

TEST_F(P15Write, KeyAttributesAndTheLocalBit)
{
    // Generated on the card (local), not extractable: access flags 0xB8.
    CardKeySpec spec;
    spec.modulusBits = 1024;
    spec.keyType = 2;
    spec.generateOnCard = 1;
    // The exponent is 01 00 01, that is 65537. The middle octet is not set here and relies on the
    // specification starting out as zeros.
    spec.publicExponent.length = 3;
    spec.publicExponent.bytes[0] = 1;
    spec.publicExponent.bytes[2] = 1;
    const std::vector<uint8_t> id = H("45");
    uint8_t prPath[16] = {}, puPath[16] = {};
    uint32_t prLength = 16, prRef = 0, puLength = 16, puOffset = 0;
    // The private key may sign (0x2000) and decrypt (0x4000). The public key gets the matching
    // uses, verify (0x0200) and encrypt (0x8000), as checked at the end.
    ASSERT_EQ(profile->GenerateKeyPair(id.data(), 1, profiletest::U("k1"), 2, &spec, 0xC0, 0x80, 0x2000 | 0x4000, 1,
                                       kPin.data(), 4, prPath, &prLength, &prRef, puPath, &puLength, &puOffset),
              CKR_OK);
    EXPECT_EQ(HexOf(prPath, prLength), "4B01");
    EXPECT_EQ(prRef, 0x8003u);
    EXPECT_EQ(HexOf(puPath, puLength), "3F0050154501");  // the public key under the PIN's area
    Reopen();
    const std::vector<uint8_t>& prkdf = card.files["3F0050154402"];
    // accessFlags 03 02 03 B8 (sensitive, extractable cleared, alwaysSensitive, neverExtractable, local)
    EXPECT_NE(HexOf(prkdf).find("030203B8"), std::string::npos);
    auto keys = PrivateKeys();
    ASSERT_EQ(keys.size(), 1u);
    auto publicKeys =
        All([&](ProfileObjectRecord* r, uint8_t* c) { return profile->FindNextPublicKey(r, c); });
    ASSERT_EQ(publicKeys.size(), 1u);
    EXPECT_EQ(publicKeys[0].id, "45");
    // The stored RSAPublicKey holds the modulus the card made.
    const std::vector<uint8_t>& area = card.files["3F0050154501"];
    // The modulus has 128 octets and begins with C1, whose top bit is set, so DER puts 00 in
    // front: 129 octets (81 81). With its 3-octet header that is 132, and the exponent adds 5,
    // which gives the outer length 137 (81 89).
    EXPECT_EQ(HexOf(area.data(), 8), "30818902818100C1");
    uint32_t usage = 0;
    ASSERT_EQ(profile->GetKeyUsage(puPath, puLength, puOffset, &usage), CKR_OK);
    EXPECT_EQ(usage, 0x8000u | 0x0200u);  // encrypt and verify
}

TEST_F(P15Write, AFailedPublicKeyLeavesNoPrivateKey)
{
    card.SetFile("3F0050154403", {});  // no PuKDF file: its array is not loaded
    // SetFile would leave an empty file behind; erasing the entry makes the file missing
    // altogether.
    card.files.erase("3F0050154403");
    Open();
    CardKeySpec spec;
    spec.modulusBits = 1024;
    spec.generateOnCard = 1;
    spec.publicExponent.length = 1;
    spec.publicExponent.bytes[0] = 3;
    const std::vector<uint8_t> id = H("45");
    uint8_t prPath[16] = {}, puPath[16] = {};
    uint32_t prLength = 16, prRef = 0, puLength = 16, puOffset = 0;
    // The private key is made first and the public key then has no directory to go to. The failure
    // must undo the first half, or a key would stay on the card that the caller was told does not
    // exist.
    EXPECT_EQ(profile->GenerateKeyPair(id.data(), 1, nullptr, 0, &spec, 0xC0, 0x80, 0x2000, 1, kPin.data(), 4, prPath,
                                       &prLength, &prRef, puPath, &puLength, &puOffset),
              CKR_DEVICE_MEMORY);
    Reopen();
    EXPECT_TRUE(PrivateKeys().empty());
    // All three slots are back, so the failed attempt cost no space.
    EXPECT_EQ(FreeList(), "3F0050154501@0+2000 3F0050154502@0+1000 4B01@1+* 4B01@2+* 4B01@3+*");
}

TEST_F(P15Write, AnExtractableKeyIsStoredUnderItsPinOnly)
{
    CardKeySpec spec;
    spec.modulusBits = 512;
    spec.modulus.length = 64;
    spec.modulus.bytes[0] = 0xC0;
    spec.privateExponent.length = 64;
    spec.privateExponent.bytes[0] = 0x11;
    // 0x40 marks the key extractable, so its numbers are stored as data instead of in a key slot.
    // The object flags 0x40 lack the private bit, yet key material must not land in the area that
    // can be read without a PIN.
    Made m = PrivateKey("45", 0x40 | 0x80, 0x40, &spec);  // not marked private
    ASSERT_EQ(m.rv, CKR_OK);
    EXPECT_EQ(m.path, "3F0050154501");  // the PIN's area, not the public one
    EXPECT_EQ(m.offset, 0u);
    Reopen();
    auto keys = PrivateKeys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].offset, 0u);
    // Each number takes a 2-octet header and 64 octets, 132 together. That is above 127, so the
    // outer header needs 3 octets: 135 in all.
    EXPECT_EQ(keys[0].length, 3u + 2 + 64 + 2 + 64);
    // Without a PIN there is no area for key material.
    profile->LoadDirectories();
    std::vector<uint8_t> id = H("46");
    uint8_t path[16] = {};
    uint32_t pathLength = 16, ref = 0;
    // The public area has 1000 octets free, more than enough, and is still not used: the call
    // fails for want of a protected place.
    EXPECT_EQ(profile->CreatePrivateKey(id.data(), 1, nullptr, 0, &spec, 0, 0xC0, 0x2000, 0, nullptr, 0, path,
                                        &pathLength, &ref),
              CKR_DEVICE_MEMORY);
}

TEST_F(P15Write, CertificatesGoToTheirDirectory)
{
    const std::vector<uint8_t> ee = Fixture("cert-ee.der"), ca = Fixture("cert-ca.der"),
                               other = Fixture("cert-other.der");
    // The file is chosen by the certificate and by what is on the card: a CA certificate goes to
    // 4406, one without a private key under its iD to 4407, one that belongs to a key to 4404.
    ASSERT_EQ(Certificate("50", ca).rv, CKR_OK);
    EXPECT_EQ(card.Count("write 3F0050154406"), 2u);  // trusted
    ASSERT_EQ(Certificate("51", other).rv, CKR_OK);
    EXPECT_EQ(card.Count("write 3F0050154407"), 2u);  // useful: no key with its id
    // The key has to exist before the certificate under 45 is stored, or that one would count as
    // merely useful.
    ASSERT_EQ(PrivateKey("45", 0x80).rv, CKR_OK);
    card.log.clear();
    Made m = Certificate("45", ee);
    ASSERT_EQ(m.rv, CKR_OK);
    EXPECT_EQ(card.Writes(), (std::vector<std::string>{"write 5033", "write 3F0050154501", "write 3F0050154404",
                                                        "write 3F0050154404"}));
    Reopen();
    auto certs = Certificates();
    ASSERT_EQ(certs.size(), 3u);
    // Certificates read back byte for byte.
    uint8_t back[2048];
    uint32_t n = sizeof back;
    const std::vector<uint8_t> p = H(m.path);
    // n is the capacity before the call and the number of octets read after it, so it is set right
    // before.
    ASSERT_EQ(profile->ReadFile(p.data(), 6, m.offset, back, &n, 1, 0, nullptr, 0), CKR_OK);
    EXPECT_EQ(std::vector<uint8_t>(back, back + n), ee);
    // A certificate whose key differs from the public key under its id is refused.
    EXPECT_EQ(Certificate("45", other).rv, CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST_F(P15Write, DeletingObjectsZeroesThemAndReturnsTheirPlace)
{
    const std::vector<uint8_t> value(20, 0x5A);
    Made d = Data("Notes", value);
    ASSERT_EQ(d.rv, CKR_OK);
    Reopen();
    const std::vector<uint8_t> p = H(d.path);
    // Nothing at another offset.
    EXPECT_EQ(profile->DeleteDataObject(p.data(), 6, 7, 1, kPin.data(), 4), CKR_DEVICE_ERROR);
    EXPECT_TRUE(card.Writes().empty());
    ASSERT_EQ(profile->DeleteDataObject(p.data(), 6, d.offset, 1, kPin.data(), 4), CKR_OK);
    // The order is the reverse of a creation: the directory entry goes first, then the value is
    // overwritten, and the place becomes free last. Stopping halfway loses space, but does not
    // offer a place that is still listed.
    EXPECT_EQ(card.Writes(), (std::vector<std::string>{"write 3F0050154405", "write 3F0050154405",
                                                        "write 3F0050154501", "write 5033"}));
    // The returned 20 octets at 0 and the free 1980 at 20 are joined into one area of 2000 again;
    // without joining, the space would break into ever smaller pieces.
    EXPECT_EQ(FreeList(), "3F0050154501@0+2000 3F0050154502@0+1000 4B01@1+* 4B01@2+* 4B01@3+*");
    const std::vector<uint8_t>& area = card.files["3F0050154501"];
    EXPECT_EQ(std::vector<uint8_t>(area.begin(), area.begin() + 20), std::vector<uint8_t>(20, 0));
    EXPECT_EQ(HexOf(card.files["3F0050154405"].data(), 2), "0000");  // the only entry gone
    Reopen();
    EXPECT_TRUE(DataObjects().empty());
}

TEST_F(P15Write, ACertificateThatIsItsKeysOnlyPublicKeyLeavesItsKeyInfo)
{
    const std::vector<uint8_t> ee = Fixture("cert-ee.der");
    ASSERT_EQ(PrivateKey("45", 0x80).rv, CKR_OK);
    Made m = Certificate("45", ee);
    ASSERT_EQ(m.rv, CKR_OK);
    Reopen();
    const std::vector<uint8_t> p = H(m.path);
    // Without the certificate nothing would tell the public key that belongs to the private key,
    // so the key information is cut out of it and kept under the same iD.
    ASSERT_EQ(profile->DeleteCertificate(p.data(), 6, m.offset, 1, kPin.data(), 4), CKR_OK);
    Reopen();
    auto certs = Certificates();
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(certs[0].length, 0u);
    // The SubjectPublicKeyInfo is at the start of the old place, and its bytes are not free.
    const std::vector<uint8_t>& area = card.files["3F0050154501"];
    // 30 is the SEQUENCE tag with which the key information begins.
    EXPECT_EQ(area[m.offset], 0x30);
    // Reopen has already made the same check; here it covers the list the card holds after the
    // kept octets were left out of the returned place.
    EXPECT_EQ(p15::CheckFreeSpace([&] {
                  p15::CP15FreeSpace l;
                  l.Decode(card.files["5033"].data(), card.files["5033"].size());
                  return l;
              }(),
                                  profile->ListedPlaces()),
              "");
    // Unknown place: 0x13 for certificates.
    EXPECT_EQ(profile->DeleteCertificate(p.data(), 6, m.offset + 1, 1, kPin.data(), 4), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST_F(P15Write, ValueLabelAndIdChanges)
{
    Made d = Data("Notes", std::vector<uint8_t>(20, 0x5A));
    ASSERT_EQ(d.rv, CKR_OK);
    Reopen();
    uint8_t path[16];
    std::vector<uint8_t> p = H(d.path);
    // The path is copied into a buffer of 16 octets because WriteDataObject may return another one
    // when the object moves; 16 is passed as its capacity.
    std::copy(p.begin(), p.end(), path);
    uint32_t pathLength = 6, offset = d.offset;
    // Same size: in place, no directory write.
    const std::vector<uint8_t> same(20, 0x33);
    // 20 octets over 20: the place and the length in the directory stay right, so the value alone
    // is written.
    ASSERT_EQ(profile->WriteDataObject(path, &pathLength, 16, &offset, same.data(), 20, 1, kPin.data(), 4), CKR_OK);
    EXPECT_EQ(offset, d.offset);
    EXPECT_EQ(card.Count("write 3F0050154405"), 0u);
    // Longer: moves; the old place is free again.
    card.log.clear();
    const std::vector<uint8_t> longer(30, 0x44);
    // 30 octets do not fit into 20, so path, length and offset are updated to the new place and
    // the directory has to follow.
    ASSERT_EQ(profile->WriteDataObject(path, &pathLength, 16, &offset, longer.data(), 30, 1, kPin.data(), 4), CKR_OK);
    EXPECT_EQ(card.Count("write 3F0050154405"), 2u);
    Reopen();
    auto data = DataObjects();
    ASSERT_EQ(data.size(), 1u);
    // Compared with the offset the call returned, not with the first one, which no longer names an
    // object.
    EXPECT_EQ(data[0].offset, offset);
    EXPECT_EQ(data[0].length, 30u);
    // Label.
    ASSERT_EQ(profile->SetObjectLabel(path, pathLength, offset, profiletest::U("Renamed"), 7, 1, kPin.data(), 4),
              CKR_OK);
    Reopen();
    EXPECT_EQ(DataObjects()[0].label, "Renamed");
    // The serial number pseudo object and values outside the DODF.
    uint8_t serial[3] = {0xFF, 0xFF, 0xFF};
    uint32_t serialLength = 3, serialOffset = 0;
    // FF FF FF is not a place in a file but stands for the serial number, so no PIN and no
    // directory entry is needed.
    EXPECT_EQ(profile->WriteDataObject(serial, &serialLength, 16, &serialOffset, longer.data(), 0, 0, nullptr, 0),
              CKR_OK);
    uint32_t otherOffset = 999;
    EXPECT_EQ(profile->WriteDataObject(path, &pathLength, 16, &otherOffset, longer.data(), 30, 1, kPin.data(), 4),
              CKR_ATTRIBUTE_READ_ONLY);

    // Id: the key pair and its certificate are renamed together; a clash changes nothing.
    ASSERT_EQ(PrivateKey("45", 0x80).rv, CKR_OK);
    ASSERT_EQ(Certificate("45", Fixture("cert-ee.der")).rv, CKR_OK);
    ASSERT_EQ(PrivateKey("46", 0x80).rv, CKR_OK);
    Reopen();
    auto keys = PrivateKeys();
    ASSERT_EQ(keys.size(), 2u);
    const std::vector<uint8_t> kp = H(keys[0].path), newId = H("77"), clash = H("46");
    // The new iD belongs to the second key. The check has to come before the first write, since
    // the iD is kept in several directories and a late refusal would leave them different.
    EXPECT_EQ(profile->SetObjectId(kp.data(), 2, keys[0].offset, clash.data(), 1, 1, kPin.data(), 4),
              CKR_ATTRIBUTE_VALUE_INVALID);
    ASSERT_EQ(profile->SetObjectId(kp.data(), 2, keys[0].offset, newId.data(), 1, 1, kPin.data(), 4), CKR_OK);
    Reopen();
    EXPECT_EQ(PrivateKeys()[0].id, "77");
    // The certificate is found through the iD; had it kept 45, it would no longer belong to the
    // key.
    EXPECT_EQ(Certificates()[0].id, "77");
}

TEST_F(P15Write, ObjectsTheCardMarksNotModifiableStayAsTheyAre)
{
    // 0x80 without 0x40: creating such an object is allowed, changing it afterwards is not.
    Made d = Data("Fixed", std::vector<uint8_t>(8, 1), 0x80);  // private, not modifiable
    ASSERT_EQ(d.rv, CKR_OK);
    Reopen();
    const std::vector<uint8_t> p = H(d.path);
    EXPECT_EQ(profile->DeleteDataObject(p.data(), 6, d.offset, 1, kPin.data(), 4), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(profile->SetObjectLabel(p.data(), 6, d.offset, profiletest::U("x"), 1, 1, kPin.data(), 4),
              CKR_ATTRIBUTE_READ_ONLY);
    // Reopen cleared the log, so an empty list shows that both refusals came before any write.
    EXPECT_TRUE(card.Writes().empty());
}

TEST_F(P15Write, AWrongPinUndoesTheCreation)
{
    card.pins[1] = H("3939393900000000");  // the card's PIN is another one
    CardKeySpec spec;
    spec.modulusBits = 1024;
    uint8_t path[16] = {};
    uint32_t pathLength = 16, ref = 0;
    // No specification is given, so the call fails on its arguments and not on the PIN.
    EXPECT_EQ(profile->CreatePrivateKey(H("45").data(), 1, nullptr, 0, nullptr, 0xC0, 0x80, 0, 1, kPin.data(), 4,
                                        path, &pathLength, &ref),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(profile->CreatePrivateKey(H("45").data(), 1, nullptr, 0, &spec, 0xC0, 0x80, 0, 1, kPin.data(), 4, path,
                                        &pathLength, &ref),
              CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(card.Count("create"), 0u);
    Reopen();
    EXPECT_TRUE(PrivateKeys().empty());
    // The slot had been taken from the list before the PIN was tried, so the list being complete
    // shows that it was given back.
    EXPECT_EQ(FreeList(), "3F0050154501@0+2000 3F0050154502@0+1000 4B01@1+* 4B01@2+* 4B01@3+*");
}

} // namespace

namespace {

TEST_F(P15Write, TheSerialNumberGoesIntoTokenInfoWithTheOtherFieldsKept)
{
    // TokenInfo with a lastUpdate ([2] GeneralizedTime in OpenSC's layout) after the flags.
    std::vector<uint8_t> ti = Fixture("tokeninfo.der");
    const std::vector<uint8_t> tail = H("18 0F 3230323630313031303030303030 5A");
    ti.insert(ti.end(), tail.begin(), tail.end());
    // The appended field makes the outer SEQUENCE longer, so its length octet is set again; one
    // octet is enough below 128.
    ti[1] = static_cast<uint8_t>(ti.size() - 2);
    card.SetFile("5032", ti);
    Open();
    EXPECT_EQ(profile->SetSerialNumber(profiletest::U("12345"), 5, 0, nullptr, 0), CKR_OK);
    const std::string written = HexOf(card.files["5032"]);
    // 04 04 is an octet string of four octets, followed by the packed serial 05 12 34 5F.
    EXPECT_NE(written.find("04040512345F"), std::string::npos);
    // The added field must come through unchanged, since a rewrite that kept just the fields it
    // knows would drop it.
    EXPECT_NE(written.find(HexOf(tail)), std::string::npos);
    Reopen();
    uint8_t buf[32];
    uint32_t n = sizeof buf;
    ASSERT_EQ(profile->GetSerialNumber(buf, &n), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "12345");
    EXPECT_EQ(profile->SetSerialNumber(profiletest::U("12a45"), 5, 0, nullptr, 0), CKR_ATTRIBUTE_VALUE_INVALID);
    const std::string long59(59, '1');
    // 59 digits are one more than the encoder takes; the code is the one for a full card, not for
    // a bad value.
    EXPECT_EQ(profile->SetSerialNumber(profiletest::U(long59.c_str()), 59, 0, nullptr, 0), CKR_DEVICE_MEMORY);
    // The serial number pseudo object writes it too.
    uint8_t serial[3] = {0xFF, 0xFF, 0xFF};
    uint32_t serialLength = 3, offset = 0;
    ASSERT_EQ(profile->WriteDataObject(serial, &serialLength, 16, &offset, profiletest::U("777"), 3, 0, nullptr, 0),
              CKR_OK);
    Reopen();
    n = sizeof buf;
    ASSERT_EQ(profile->GetSerialNumber(buf, &n), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "777");
}

TEST_F(P15Write, APinChangeIsRecordedInTheAodf)
{
    // The entry has no field for the date, and none is added: the call fails without a write.
    EXPECT_EQ(profile->RecordPinChange(1, 0, 0), CKR_DEVICE_ERROR);  // no lastPinChange: nothing written
    EXPECT_TRUE(card.Writes().empty());
    // The user PIN with lastPinChange "00000000000000Z" before its path.
    card.SetFile("3F0050154401",
                 H("3048 30110C08557365722050494E0302064004010230030401 01 A12E 302C 0302020C 0A0101 020104 020108"
                   "800101 040100 180F 3030303030303030303030303030 5A 3006 04043F005015"));
    Open();
    // The date of zeros stands for a PIN that has not been changed since it was issued.
    EXPECT_TRUE(profile->IsPinToBeChanged(1));
    ASSERT_EQ(profile->RecordPinChange(1, 0, 0), CKR_OK);
    // The new date is as long as the zeros it replaces, 15 characters, so the entry keeps its
    // size.
    EXPECT_EQ(card.Count("write 3F0050154401"), 2u);
    Reopen();
    EXPECT_FALSE(profile->IsPinToBeChanged(1));
    uint8_t when[32];
    uint32_t n = sizeof when;
    ASSERT_EQ(profile->GetPinLastChange(1, when, &n), CKR_OK);
    // Fourteen digits and the closing Z. The first digit tells a real year from the zeros that
    // were there before.
    EXPECT_EQ(n, 15u);
    EXPECT_EQ(when[14], 'Z');
    EXPECT_EQ(when[0], '2');
}

} // namespace
