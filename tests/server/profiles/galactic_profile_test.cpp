// The GalactIC/Identrus profile against the simulated GalactIC card
// (galactic.card, made by make-cards.py): the factory's choice by the
// configured AID, the two tokens, the card states and what each shows, the
// state command with the state read again, the public key built from 4200 and
// 4201, certificate and data-object creation, and both signatures.
#include "SimProfile.h"

#include "CryptoLib/x509.h"
#include "server/cards/CardDeLaRue.h"
#include "server/profiles/ProfileGalactIC.h"

using namespace simprofile;

namespace {

// Opens the simulated card in a chosen state and keeps a typed view of the profile for
// CardState(). The pointer owns nothing; it refers to the object held by profile.
struct Galactic : SimProfile {
    // The order matters: the AID is configured before the factory runs, the card tree exists only
    // once the card is open, and Reopen lets the profile start from the state just written. A
    // failed ASSERT here leaves only this helper, not the calling test.
    void OpenCard(std::uint8_t state = 0x10)
    {
        Config("[Profile]\r\n0=GalactIC:A000000045222201\r\n");
        Open("galactic.card");
        SetState(state);
        Reopen();
        galactic = dynamic_cast<CProfileGalactIC*>(profile.get());
        ASSERT_NE(galactic, nullptr);
    }
    void SetState(std::uint8_t state) { StateFile().data[0] = state; }
    // Returns a reference into the card's own tree, so SetState changes the card itself and sends
    // no command the profile could notice.
    cardsim::SimFile& StateFile() { return *sim->Root().Child(0xA001)->Child(0x4400); }
    CProfileGalactIC* galactic = nullptr;
};

TEST_F(Galactic, TwoTokens)
{
    OpenCard();
    ASSERT_NE(dynamic_cast<CCardDeLaRue*>(card.get()), nullptr);
    CK_VERSION v;
    profile->GetFirmwareVersion(&v);
    EXPECT_EQ(v.major, 1);
    // The minor version tells the two card versions apart: 1 here, 0 for the card opened without
    // an AID in the last test.
    EXPECT_EQ(v.minor, 1) << "with its configured AID";
    EXPECT_EQ(galactic->CardState(), 0x10);
    EXPECT_EQ(Label(1), "Identrus Card (Public)");
    EXPECT_EQ(Label(2), "Identrus Card");
    std::uint8_t text[64];
    // "Identrus Card" takes 13 bytes and " (Public)" another 9, 22 in all. With room for 14 the
    // suffix is dropped whole rather than cut after one character.
    std::uint32_t n = 14;
    ASSERT_EQ(profile->GetTokenLabel(1, text, &n), CKR_OK) << "no room for the suffix: the name alone";
    EXPECT_EQ(n, 13u);
    n = sizeof(text);
    ASSERT_EQ(profile->GetManufacturer(text, &n), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), n), "Velquist Issuer");
    n = sizeof(text);
    ASSERT_EQ(profile->GetSerialNumber(text, &n), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), n), "1234567890123456");

    EXPECT_FALSE(profile->IsLoginRequired(1));
    EXPECT_TRUE(profile->IsLoginRequired(2));
    EXPECT_TRUE(profile->IsUserPinInitialized(2));
    EXPECT_FALSE(profile->IsPinToBeChanged(2));
    std::uint8_t limit = 0;
    // One use per PIN entry on token 2 fits the Signing test, where the identity key is given the
    // PIN for each signature.
    ASSERT_EQ(profile->GetPinUsageLimit(2, &limit), CKR_OK);
    EXPECT_EQ(limit, 1);
    ASSERT_EQ(profile->GetPinUsageLimit(1, &limit), CKR_OK);
    EXPECT_EQ(limit, 255);
    // The simulated PIN has 5 tries at this point, as the Signing test shows by counting down to
    // 4, so the 3 comes from the file and not from the PIN's own counter.
    EXPECT_EQ(profile->GetPinTriesLeft(2), 3) << "file 4430";
    EXPECT_EQ(profile->GetPinTriesLeft(1), 0);

    struct {
        std::uint8_t index, min, max, stored;
        std::uint32_t flags;
        std::uint8_t pad;
    } pins[] = {{1, 0, 0, 20, 0, 0}, {2, 4, 8, 20, 0x39, 0xFF}, {0x80, 16, 16, 20, 0x10, 0}};
    for (const auto& p : pins) {
        PinInfo info;
        ASSERT_EQ(profile->GetPinInfo(p.index, &info), CKR_OK);
        // The cast makes a failure print the index as a number; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(info.minLength, p.min) << int(p.index);
        EXPECT_EQ(info.maxLength, p.max) << int(p.index);
        EXPECT_EQ(info.storedLength, p.stored);
        EXPECT_EQ(info.flags, p.flags);
        EXPECT_EQ(info.padChar, p.pad);
    }

    CK_MECHANISM_TYPE list[8];
    // With room for 4 of the 5 mechanisms the call fails but reports the count needed, so a caller
    // can enlarge its list and ask again.
    std::uint32_t count = 4;
    EXPECT_EQ(profile->GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 5u);
    count = 8;
    ASSERT_EQ(profile->GetMechanismList(list, &count), CKR_OK);
    EXPECT_EQ(list[4], 0x80516172u);
    std::uint32_t maxSize = 0, minSize = 0, flags = 0;
    ASSERT_EQ(profile->GetMechanismInfo(CKM_RSA_PKCS, &maxSize, &minSize, &flags), CKR_OK);
    EXPECT_EQ(flags, 0x67801u);
    EXPECT_EQ(minSize, 1024u);
    EXPECT_EQ(maxSize, 1024u);
    ASSERT_EQ(profile->GetMechanismInfo(0x80516172, &maxSize, &minSize, &flags), CKR_OK);
    EXPECT_EQ(flags, 0x5801u);
    EXPECT_EQ(profile->GetMechanismInfo(CKM_RSA_X_509, &maxSize, &minSize, &flags), CKR_MECHANISM_INVALID);
}

TEST_F(Galactic, TheCardStateDecidesWhatExists)
{
    struct Case {
        std::uint8_t state;
        // Each row is a state with the objects it shows. Private keys appear at 04, four more
        // certificates at 08 and thirteen more data objects at 10; at 80 the data objects are back
        // to two while keys and certificates stay.
        size_t keys, certificates, data;
    } cases[] = {{0x02, 0, 2, 2}, {0x04, 2, 2, 2}, {0x08, 2, 6, 2}, {0x10, 2, 6, 15}, {0x80, 2, 6, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.state));
        OpenCard(c.state);
        EXPECT_EQ(PrivateKeys().size(), c.keys);
        EXPECT_EQ(Certificates().size(), c.certificates);
        // Public keys follow the certificates, not the private keys: state 02 shows two of them
        // although it has no private key.
        EXPECT_EQ(PublicKeys().size(), c.certificates);
        auto data = DataObjects();
        ASSERT_EQ(data.size(), c.data);
        // These two entries come first in every state tested, so indexes 0 and 1 are valid even
        // where the list has no others.
        EXPECT_EQ(data[0].label, "Card State");
        EXPECT_EQ(data[0].flags, 0x20FFu);
        EXPECT_EQ(data[1].label, "Card Serial Number");
        EXPECT_EQ(data[1].flags, 0xFFu);
        // Of the states tested, only 08 asks for a PIN change, while the PIN counts as set up from
        // 04 on.
        EXPECT_EQ(profile->IsPinToBeChanged(2), c.state == 0x08);
        EXPECT_EQ(profile->IsUserPinInitialized(2), c.state > 0x02);
    }
    // The loop ended in state 80, which shows only two data objects; the indexes up to 13 below
    // need the full list of state 10.
    OpenCard(0x10);
    auto data = DataObjects();
    EXPECT_EQ(data[13].label, "Card Production Life Cycle");
    EXPECT_EQ(data[13].length, 42u);
    EXPECT_EQ(data[6].label, "Remaining Attempts");
    EXPECT_EQ(data[6].flags, 0x20FFu);
    EXPECT_EQ(data[7].flags, 0xFFu);
    // The id is hex text. Decoded, this one is a readable application name rather than a key
    // number.
    const Bytes application = FromHex(data[3].id);
    EXPECT_EQ(std::string(application.begin(), application.end()), "Identrus");
    auto keys = PrivateKeys();
    EXPECT_EQ(keys[0].id, "10");
    // The low bytes of the two keys' flags, 1 and 2, match the token number the Signing test
    // passes with each key.
    EXPECT_EQ(keys[0].flags, 0x100001u);
    EXPECT_EQ(keys[1].id, "20");
    EXPECT_EQ(keys[1].flags, 0x00B08002u);
    auto certs = Certificates();
    EXPECT_EQ(certs[4].path, "4311");
    // The id and the file number are related: 21 belongs to 4311, and in the Creation test 22 is
    // stored in 4321. The id's second digit becomes the third digit of the path.
    EXPECT_EQ(certs[4].id, "21");
    EXPECT_EQ(certs[4].flags, 2u);
    std::uint32_t usage = 0;
    const std::uint8_t utility[] = {0x43, 0x00}, identity[] = {0x43, 0x01}, other[] = {0x43, 0x10};
    ASSERT_EQ(profile->GetKeyUsage(utility, 2, 0, &usage), CKR_OK);
    EXPECT_EQ(usage, 0x3F00u);
    ASSERT_EQ(profile->GetKeyUsage(identity, 2, 0, &usage), CKR_OK);
    EXPECT_EQ(usage, 0x0040u);
    // 4310 is not one of the keys' own certificates 4300 and 4301, so no usage is given for it.
    EXPECT_EQ(profile->GetKeyUsage(other, 2, 0, &usage), CKR_DEVICE_ERROR);
}

TEST_F(Galactic, ValuesAndTheUtilityPublicKey)
{
    OpenCard();
    auto certs = Certificates();
    Bytes value;
    ASSERT_EQ(Read(certs[1], value), CKR_OK);
    EXPECT_EQ(value, LoadFixture("sign.der")) << "cut to the certificate's own size";
    ASSERT_EQ(Read(certs[2], value), CKR_OK);
    EXPECT_EQ(value, LoadFixture("ca.der"));
    // 4300 cannot be read: a SubjectPublicKeyInfo from 4200 and 4201 takes its place.
    ASSERT_EQ(Read(certs[0], value), CKR_OK);
    DerRsaPublicKey key;
    X509KeyAreas areas;
    // The value is decoded as a bare SubjectPublicKeyInfo, hence kX509Spki alone; the flags for a
    // whole certificate would not suit it.
    ASSERT_EQ(x509RsaPublicKey(&key, &areas, DerSlot{value.data(), static_cast<std::uint32_t>(value.size())}, kX509Spki),
              0);
    const DerSlot modulus = x509Unsigned(key.modulus);
    EXPECT_EQ(Bytes(modulus.ptr, modulus.ptr + modulus.len), sim->Key(1)->n);
    const DerSlot exponent = x509Unsigned(key.publicExponent);
    // 01 00 01 is 65537, compared as big-endian bytes without a sign byte.
    EXPECT_EQ(Bytes(exponent.ptr, exponent.ptr + exponent.len), (Bytes{0x01, 0x00, 0x01}));

    auto data = DataObjects();
    ASSERT_EQ(Read(data[1], value), CKR_OK);
    EXPECT_EQ(std::string(value.begin(), value.end()), "1234567890123456");
    ASSERT_EQ(Read(data[2], value), CKR_OK);
    EXPECT_EQ(value, (Bytes{0, 0, 0, 5}));
    // A changing file is read again every time.
    sim->Root().Child(0xA001)->Child(0x4410)->data[3] = 6;
    // The byte was changed directly in the simulated card, so no write has told the cache to drop
    // anything. Getting 6 and not 5 shows that the value came from the card.
    ASSERT_EQ(Read(data[2], value), CKR_OK);
    EXPECT_EQ(value, (Bytes{0, 0, 0, 6}));
}

// Walks one card through a chain of states, so each step depends on the state the one before it
// left behind.
TEST_F(Galactic, StateCommands)
{
    std::uint8_t path[2] = {0x44, 0x00};
    std::uint32_t pathLength = 2, offset = 0;
    // Captures by reference, so changing path[1] at the end of the test redirects the same call to
    // another file.
    auto write = [&](std::uint8_t state, std::uint32_t length = 1) {
        return profile->WriteDataObject(path, &pathLength, 16, &offset, &state, length, 1, nullptr, 0);
    };
    // 02 -> 04 and 04 -> 08 by 80 EE, with the state read again.
    OpenCard(0x02);
    Record();
    ASSERT_EQ(write(0x04), CKR_OK);
    // The last byte pair before the length names the state being left, not the one wanted: 00 02
    // on the way to 04, and 00 04 on the way to 08.
    EXPECT_EQ(CountApdus("80EE000200"), 1u);
    EXPECT_EQ(galactic->CardState(), 0x04);
    ASSERT_EQ(write(0x08), CKR_OK);
    EXPECT_EQ(CountApdus("80EE000400"), 1u);
    // Back to 02 by 80 F0 02, then to 08 at once by 80 F0 08.
    ASSERT_EQ(write(0x02), CKR_OK);
    EXPECT_EQ(CountApdus("80F0020000"), 1u);
    // From 02 the profile does not pass through 04: the target 08 is sent in the command itself.
    // The starting state thus decides which command is used.
    ASSERT_EQ(write(0x08), CKR_OK);
    EXPECT_EQ(CountApdus("80F0080000"), 1u);
    // Any other state: 80 F0 00 00 00, and an error unless the card then reports it.
    EXPECT_EQ(write(0x40), CKR_DEVICE_ERROR);
    EXPECT_EQ(CountApdus("80F0000000"), 1u);
    // The state is read again even though the write failed, so CardState() gives the 00 the card
    // now reports, neither the requested 40 nor the earlier 08.
    EXPECT_EQ(galactic->CardState(), 0x00);
    // Only the state, one byte.
    EXPECT_EQ(write(0x04, 2), CKR_ATTRIBUTE_READ_ONLY);
    path[1] = 0x10;
    // The path is now 4410, a data object that cannot be written this way. The length is right
    // again, so the path alone causes the refusal.
    EXPECT_EQ(write(0x04), CKR_ATTRIBUTE_READ_ONLY);
}

TEST_F(Galactic, Signing)
{
    OpenCard();
    auto keys = PrivateKeys();
    ASSERT_EQ(keys.size(), 2u);
    Bytes digest(20, 0x3C);
    Bytes block = Type1Block(digest);
    // The utility key signs without a PIN.
    Bytes sig = block;
    // The buffer goes in as the padded block and comes back as the signature, so it is set to
    // block again before each new attempt.
    ASSERT_EQ(Sign(keys[0], 1, "", sig), CKR_OK);
    EXPECT_TRUE(VerifiesRaw(sim->Key(1)->n, sig, block));
    // The identity key takes the PIN with every signature.
    sig = block;
    EXPECT_EQ(Sign(keys[1], 2, "9999", sig), CKR_PIN_INCORRECT);
    // The count fell from 5 to 4, so the wrong PIN did reach the card. The correct PIN below puts
    // it back to 5.
    EXPECT_EQ(sim->Pin(2)->tries, 4);
    sig = block;
    ASSERT_EQ(Sign(keys[1], 2, "1234", sig), CKR_OK);
    EXPECT_TRUE(VerifiesRaw(sim->Key(2)->n, sig, block));
    EXPECT_EQ(sim->Pin(2)->tries, 5);
    sig = block;
    // Three digits are below the token's minimum of 4, so the error concerns the length and
    // differs from that for a wrong PIN.
    EXPECT_EQ(Sign(keys[1], 2, "123", sig), CKR_PIN_LEN_RANGE);
    // A block shorter than the modulus is no signature.
    sig = Bytes(64, 0x01);
    // The keys have 1024 bits, so a block must be 128 bytes long; 64 bytes are neither padded nor
    // signed.
    EXPECT_NE(Sign(keys[0], 1, "", sig), CKR_OK);

    // The login: a wrong PIN counts, and the card state is read again.
    EXPECT_EQ(Login(2, "4321"), CKR_PIN_INCORRECT);
    EXPECT_EQ(Login(2, "1234"), CKR_OK);
    EXPECT_EQ(Login(1, "1"), CKR_PIN_LEN_RANGE) << "the public token has no PIN";
}

TEST_F(Galactic, Creation)
{
    OpenCard();
    Bytes ca = LoadFixture("ca.der"), sign = LoadFixture("sign.der"), auth = LoadFixture("auth.der");
    std::uint8_t path[16];
    std::uint32_t pathLength = sizeof(path), offset = 0;
    // The one-byte id decides where a certificate goes and whether its key is checked. Label and
    // flags stay the same in all calls, so the results differ only by id and content.
    auto create = [&](std::uint8_t id, const Bytes& der) {
        return profile->CreateCertificate(&id, 1, reinterpret_cast<const std::uint8_t*>("x"), 1, der.data(),
                                          static_cast<std::uint32_t>(der.size()), 0, 2, nullptr, 0, path, &pathLength,
                                          &offset);
    };
    EXPECT_EQ(create(0x13, ca), CKR_DEVICE_ERROR);
    // The key's own certificate must carry the key of 4201 / 4203.
    EXPECT_EQ(create(0x10, sign), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(create(0x20, auth), CKR_ATTRIBUTE_VALUE_INVALID);
    // 30 00 is an empty SEQUENCE: well-formed DER, but with no key to compare.
    EXPECT_EQ(create(0x10, Bytes{0x30, 0x00}), CKR_ATTRIBUTE_VALUE_INVALID);
    // In the card image 4300 cannot be read, and a read would return the public key built from
    // 4200 and 4201. Opening it up lets the test read back the certificate it stores.
    sim->Root().Child(0xA001)->Child(0x4300)->read.kind = cardsim::Access::Kind::Always;
    ASSERT_EQ(create(0x10, auth), CKR_OK);
    ASSERT_EQ(create(0x22, auth), CKR_OK) << "CA certificates are not checked";
    // 2000 bytes of 30 are no certificate, but under a CA id nothing examines them, so the failure
    // is about room alone.
    EXPECT_EQ(create(0x21, Bytes(2000, 0x30)), CKR_DEVICE_MEMORY) << "the card's answer for a file too small";
    EXPECT_EQ(sim->Root().Child(0xA001)->Child(0x4321)->data, auth);

    // Opened again so that the certificate list and the value come from what the card now holds.
    Reopen();
    auto certs = Certificates();
    Bytes value;
    ASSERT_EQ(Read(certs[0], value), CKR_OK);
    EXPECT_EQ(value, auth);

    std::uint32_t n = sizeof(path);
    const std::string name = "New Product";
    const std::string label = "Product Name";
    // No id is given: the label picks the file, and "Product Name" leads to 4141. The length goes
    // in as the buffer's 16 and comes back as the 2 bytes of that path.
    ASSERT_EQ(profile->CreateDataObject(nullptr, 0, reinterpret_cast<const std::uint8_t*>(label.data()),
                                        static_cast<std::uint32_t>(label.size()),
                                        reinterpret_cast<const std::uint8_t*>(name.data()),
                                        static_cast<std::uint32_t>(name.size()), 0, 2, nullptr, 0, path, &n, &offset),
              CKR_OK);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(path[0], 0x41);
    EXPECT_EQ(path[1], 0x41);
    Bytes stored = sim->Root().Child(0xA001)->Child(0x4141)->data;
    // The file keeps 32 bytes although the name has only 11 characters, so the comparison below
    // takes just the first 11.
    EXPECT_EQ(stored.size(), 32u);
    EXPECT_EQ(std::string(stored.begin(), stored.begin() + 11), name);
    Reopen();
    // The token label is taken from the file just written: token 2 was "Identrus Card" before.
    EXPECT_EQ(Label(2), "New Product");
    const std::string tooLong(17, '7');
    const std::string number = "Card Number", other = "Card number";
    // The label is a known one, so the answer is about space: 17 characters are too many for this
    // object.
    EXPECT_EQ(profile->CreateDataObject(nullptr, 0, reinterpret_cast<const std::uint8_t*>(number.data()), 11,
                                        reinterpret_cast<const std::uint8_t*>(tooLong.data()), 17, 0, 2, nullptr, 0,
                                        path, &n, &offset),
              CKR_DEVICE_MEMORY);
    // Only the small n differs from the label above, and 4 characters are passed, so length is not
    // the reason. Labels are matched with regard to case, and an unknown one has no file.
    EXPECT_EQ(profile->CreateDataObject(nullptr, 0, reinterpret_cast<const std::uint8_t*>(other.data()), 11,
                                        reinterpret_cast<const std::uint8_t*>(tooLong.data()), 4, 0, 2, nullptr, 0,
                                        path, &n, &offset),
              CKR_DEVICE_ERROR);
}

TEST_F(Galactic, ByCardTypeWithoutAnAid)
{
    // No application to select: the card type decides, and the card is one
    // of version 1.0 (state codes 01 02 FF 04 ...).  In state 02 (the second
    // code) it shows no keys, two certificates and two data objects.
    Open("galactic-v10.card");
    // OpenCard is not used here because it would configure the AID, so the typed pointer has to be
    // set by hand.
    galactic = dynamic_cast<CProfileGalactIC*>(profile.get());
    ASSERT_NE(galactic, nullptr);
    CK_VERSION v;
    profile->GetFirmwareVersion(&v);
    EXPECT_EQ(v.minor, 0);
    // These counts equal the row for state 02 in the table of the other version, where the PIN is
    // not yet set up either.
    EXPECT_TRUE(PrivateKeys().empty());
    EXPECT_EQ(Certificates().size(), 2u);
    EXPECT_EQ(DataObjects().size(), 2u);
    EXPECT_FALSE(profile->IsUserPinInitialized(2));
    // 04 is the fourth code here: from 02 the card is asked for it with 80 F0 08.
    Record();
    std::uint8_t path[2] = {0x44, 0x00};
    std::uint32_t pathLength = 2, offset = 0;
    const std::uint8_t state = 0x04;
    EXPECT_EQ(profile->WriteDataObject(path, &pathLength, 16, &offset, &state, 1, 1, nullptr, 0), CKR_DEVICE_ERROR);
    // The command carries the position's code, 08, not the 04 the caller wrote; it is the one
    // StateCommands sees for going from 02 to 08.
    EXPECT_EQ(CountApdus("80F0080000"), 1u);
    // CardState() gives the card's byte untranslated. It is 08 where 04 was wanted, which is why
    // the write above returns an error although the command was sent.
    EXPECT_EQ(galactic->CardState(), 0x08) << "what the card reports";
}

} // namespace
