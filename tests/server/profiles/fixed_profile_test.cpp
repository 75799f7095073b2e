// The fixed-layout profile against its card image (fixed.card, made by
// make-cards.py): the factory's choice by file 0006, token information, the
// PIN, the objects with their flags, the joined certificates and signing.
#include "SimProfile.h"

#include "CryptoLib/x509.h"
#include "server/profiles/ProfileFixed.h"

using namespace simprofile;

namespace {

// Adds nothing to SimProfile; the type gives these tests a suite name of their own.
struct FixedProfile : SimProfile {};

TEST_F(FixedProfile, TokenInformationAndPin)
{
    Open("fixed.card");
    ASSERT_NE(dynamic_cast<CProfileFixed*>(profile.get()), nullptr) << "chosen by its file 0006";
    EXPECT_EQ(profile->Type(), ProfileType::Fixed);
    EXPECT_EQ(Label(1), "Velquist Smart Card");
    std::uint8_t serial[32];
    std::uint32_t n = sizeof(serial);
    // The call fails and also sets the length, which went in as 32, to zero, so a caller that
    // looks only at the length finds no serial number.
    EXPECT_EQ(profile->GetSerialNumber(serial, &n), CKR_DEVICE_ERROR);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(profile->GetPinCount(), 1u);
    PinInfo info;
    ASSERT_EQ(profile->GetPinInfo(1, &info), CKR_OK);
    EXPECT_EQ(info.minLength, 4);
    EXPECT_EQ(info.maxLength, 8);
    EXPECT_EQ(info.storedLength, 8);
    EXPECT_EQ(info.flags, 0x30u);
    EXPECT_EQ(info.padChar, 0x00);
    // Three different outcomes: 9999 has a permitted length but is wrong, 123 is below the minimum
    // of 4 and gets a length error, and 1234 is still accepted after the wrong try.
    EXPECT_EQ(Login(1, "9999"), CKR_PIN_INCORRECT);
    EXPECT_EQ(Login(1, "123"), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(Login(1, "1234"), CKR_OK);
}

TEST_F(FixedProfile, Objects)
{
    Open("fixed.card");
    auto keys = PrivateKeys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].path, "5331");
    EXPECT_EQ(keys[0].id, "01");
    EXPECT_EQ(keys[0].label, "Local Authentication Key");
    EXPECT_EQ(keys[0].flags, 0x00B08001u);
    EXPECT_EQ(keys[1].path, "5334");
    EXPECT_EQ(keys[1].id, "02");
    EXPECT_EQ(keys[1].label, "Digital Signature Key");
    auto certs = Certificates();
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_EQ(certs[0].path, "4221");
    EXPECT_EQ(certs[0].label, "Local Authentication Certificate");
    EXPECT_EQ(certs[1].path, "4224");
    EXPECT_EQ(certs[1].flags, 0x00000001u);
    auto pub = PublicKeys();
    ASSERT_EQ(pub.size(), 2u);
    // A public key is listed under the path of its certificate, 4224, not under that of the
    // private key, 5334. Its flags are the certificate's with 0x00400000 added.
    EXPECT_EQ(pub[1].path, "4224");
    EXPECT_EQ(pub[1].flags, 0x00400001u);
    auto data = DataObjects();
    ASSERT_EQ(data.size(), 4u);
    const char* paths[] = {"0007", "2002", "2001", "2000"};
    const char* labels[] = {"Personalisation data file", "Open parameter file", "Protected parameter file",
                            "Parameter directory"};
    // The order of the list is part of the check. Only 2001, at index 2, carries the extra 0x8000
    // (0x4001 becomes 0xC001); it is also the object the next test can read only after a login.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(data[i].path, paths[i]);
        EXPECT_EQ(data[i].label, labels[i]);
        EXPECT_EQ(data[i].id, "");
        EXPECT_EQ(data[i].flags, i == 2 ? 0x0000C001u : 0x00004001u);
    }

    std::uint32_t usage = 0;
    const std::uint8_t auth[] = {0x53, 0x31}, authCert[] = {0x42, 0x21}, sign[] = {0x53, 0x34};
    // Usage is looked up by path, and a private key and its certificate give the same answer: 5331
    // and 4221 both yield 0x3F00. The serial-number pseudo path belongs to no key, so it gets an
    // error instead of a usage of zero.
    EXPECT_EQ(profile->GetKeyUsage(auth, 2, 0, &usage), CKR_OK);
    EXPECT_EQ(usage, 0x3F00u);
    EXPECT_EQ(profile->GetKeyUsage(authCert, 2, 0, &usage), CKR_OK);
    EXPECT_EQ(usage, 0x3F00u);
    EXPECT_EQ(profile->GetKeyUsage(sign, 2, 0, &usage), CKR_OK);
    EXPECT_EQ(usage, 0x0040u);
    EXPECT_EQ(profile->GetKeyUsage(kSerialNumberPath, 3, 0, &usage), CKR_DEVICE_ERROR);
}

// Compares both joined values with fixtures, decodes the second one, then reads plain and
// protected data. The protected object has to be tried before the login, as the login lasts for
// the rest of the test.
TEST_F(FixedProfile, CertificatesAreJoinedFromTheirParts)
{
    Open("fixed.card");
    auto certs = Certificates();
    ASSERT_EQ(certs.size(), 2u);
    Bytes value;
    // 4221 holds only [1] and [6]: the rest comes from 4220.
    ASSERT_EQ(Read(certs[0], value), CKR_OK);
    EXPECT_EQ(value, LoadFixture("fixed-auth-joined.der"));
    ASSERT_EQ(Read(certs[1], value), CKR_OK);
    EXPECT_EQ(value, LoadFixture("fixed-sign-joined.der"));
    // The join is no X.509 certificate (it has no signature), but its
    // TBSCertificate and key are what the card server loads.
    DerTbsCertificate tbs;
    DerArea area;
    // The two decoders report success differently: this one with a positive result,
    // x509RsaPublicKey below with zero.
    ASSERT_GT(x509DecodeCertificate(&tbs, &area, value.data(), value.size(), kX509First), 0);
    DerRsaPublicKey key;
    X509KeyAreas keyAreas;
    ASSERT_EQ(x509RsaPublicKey(&key, &keyAreas, tbs.subjectPublicKeyInfo, kX509SpkiContents | kX509Spki), 0);
    // The last value read was that of certs[1], so its key must be the signing key 0x34.
    // x509Unsigned is used because a DER INTEGER can begin with a zero byte for the sign, which
    // the card's raw modulus does not have.
    EXPECT_EQ(Bytes(x509Unsigned(key.modulus).ptr, x509Unsigned(key.modulus).ptr + x509Unsigned(key.modulus).len),
              sim->Key(0x34)->n);
    // A short buffer: the join's answer.
    Bytes path = FromHex("4224");
    Bytes small(200);
    std::uint32_t n = static_cast<std::uint32_t>(small.size());
    // 200 bytes cannot hold the join. Reads of an ordinary file cut the copy to the caller's room
    // and succeed, but here the call has to fail.
    EXPECT_NE(profile->ReadFile(path.data(), 2, 0, small.data(), &n, 1, 1, nullptr, 0), CKR_OK);

    // The data objects are plain bytes; the protected one needs the PIN in this card session.
    auto data = DataObjects();
    ASSERT_EQ(Read(data[1], value), CKR_OK);
    EXPECT_EQ(std::string(value.begin(), value.end()), "open parameters");
    EXPECT_NE(Read(data[2], value), CKR_OK);
    ASSERT_EQ(Login(1, "1234"), CKR_OK);
    // The same read that failed before the login now succeeds, so the earlier failure was not
    // remembered as the object's content.
    ASSERT_EQ(Read(data[2], value), CKR_OK);
    EXPECT_EQ(std::string(value.begin(), value.end()), "protected parameters");
}

TEST_F(FixedProfile, SignsWithEachKey)
{
    Open("fixed.card", true);
    auto keys = PrivateKeys();
    ASSERT_EQ(keys.size(), 2u);
    // The simulated card's key numbers, in the order of the key list: the low bytes of paths 5331
    // and 5334.
    const std::uint8_t refs[] = {0x31, 0x34};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(keys[i].label);
        // Each key gets its own digest, filled with A0 or A1, so the two signatures are made over
        // different blocks.
        Bytes block = Type1Block(Bytes(20, static_cast<std::uint8_t>(0xA0 + i)));
        // Sign takes the block and returns the signature in the same buffer, so it is filled again
        // before another attempt.
        Bytes sig = block;
        // No login is asked for, so no PIN goes along: the card's state after a login decides.
        EXPECT_FALSE(profile->IsLoginRequired(1));
        // Only the first pass starts without a login. The correct PIN handed to Sign does not help
        // there; the login does, and the second key signs under that same login.
        if (i == 0) {
            EXPECT_NE(Sign(keys[i], 1, "1234", sig), CKR_OK);
            ASSERT_EQ(Login(1, "1234"), CKR_OK);
            sig = block;
        }
        ASSERT_EQ(Sign(keys[i], 1, "1234", sig), CKR_OK);
        ASSERT_EQ(sig.size(), 128u);
        EXPECT_TRUE(VerifiesRaw(sim->Key(refs[i])->n, sig, block));
    }
}

} // namespace
