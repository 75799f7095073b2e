// The SEIS S1 v2.0 profile against its card images in both directory forms
// (seis2.card, seis2-t61.card, made by make-cards.py): the factory's choice by
// the AID, PINs from the PIN list with the PIN-bit mapping, keys with their
// numbers, certificates from the keys' references (a file of their own or
// inside the entry) and from the certificate list up to its free entry, key
// usages and signing.
#include "SimProfile.h"

#include "CryptoLib/der.h"
#include "server/profiles/ProfileSEIS2.h"
#include "server/profiles/ProfileTlv.h"

using namespace simprofile;

namespace {

// The parameter is the card image. Both directory forms go through the same expectations, so what
// the profile reports must not depend on how the card encodes its directory.
struct Seis2 : SimProfile, ::testing::WithParamInterface<const char*> {};

TEST_P(Seis2, PinsKeysAndCertificates)
{
    Open(GetParam(), true);
    // The other checks use the base pointer; this one shows that the factory picked the SEIS 2
    // class for the card.
    ASSERT_NE(dynamic_cast<CProfileSEIS2*>(profile.get()), nullptr);
    EXPECT_EQ(profile->GetPinCount(), 2u);
    EXPECT_EQ(Label(2), "Velquist Smart Card (PIN2)");
    struct {
        std::uint8_t index, min, max, stored;
        std::uint32_t flags;
        std::uint8_t pad, reference;
    } pins[] = {{1, 4, 8, 8, 0x31, 0x00, 1}, {2, 6, 8, 8, 0x3030, 0xFF, 2}, {0x80, 0, 24, 24, 0x31, 0x00, 0}};
    for (const auto& p : pins) {
        PinInfo info;
        ASSERT_EQ(profile->GetPinInfo(p.index, &info), CKR_OK);
        EXPECT_EQ(info.minLength, p.min) << int(p.index);
        EXPECT_EQ(info.maxLength, p.max) << int(p.index);
        EXPECT_EQ(info.storedLength, p.stored) << int(p.index);
        EXPECT_EQ(info.flags, p.flags) << int(p.index);
        EXPECT_EQ(info.padChar, p.pad) << int(p.index);
        // Index 0x80 has values for its format but is not asked for a reference or path, so the
        // zero in its row's last column is never compared.
        if (p.index != 0x80) {
            std::uint8_t ref = 0;
            ASSERT_EQ(profile->GetPinReference(p.index, &ref), CKR_OK);
            EXPECT_EQ(ref, p.reference);
            std::uint8_t path[16];
            std::uint32_t n = sizeof(path);
            ASSERT_EQ(profile->GetPinPath(p.index, path, &n), CKR_OK);
            EXPECT_EQ(ToHex(path, n), "3F000305");
            // One byte short of the four-byte path: the call refuses and reports the length it
            // needs.
            n = 3;
            EXPECT_EQ(profile->GetPinPath(p.index, path, &n), CKR_BUFFER_TOO_SMALL);
            EXPECT_EQ(n, 4u);
        }
    }
    // PIN bit 4 names the fourth entry, which this card lacks.
    PinInfo info;
    // MapPinIndex turns 4 into position 3, past the two entries of this card's PIN list.
    EXPECT_EQ(profile->GetPinInfo(4, &info), CKR_DEVICE_ERROR);
    EXPECT_EQ(Login(1, "1234"), CKR_OK);
    // Six digits become 12 34 56 and five FF bytes, up to the stored length of 8. Sent with
    // another pad or as text, the block would differ from the one the card holds.
    EXPECT_EQ(Login(2, "123456"), CKR_OK) << "BCD padded with FF";

    auto keys = PrivateKeys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].label, "Authentication key");
    EXPECT_EQ(keys[0].path, "4B01");
    EXPECT_EQ(keys[0].id, "01");
    EXPECT_EQ(keys[0].offset, 0u);
    EXPECT_EQ(keys[0].flags, 0x00B08001u);
    EXPECT_EQ(keys[1].label, "Signature key");
    // 0x8002 is 0x8000 with the key number in the low bits, while the first key has the plain
    // offset 0. The offset must go along with the path when a key is used.
    EXPECT_EQ(keys[1].offset, 0x8002u) << "key number 2";
    EXPECT_EQ(keys[1].flags, 0x00B08002u);

    auto certs = Certificates();
    // The order is fixed: first the certificates from the keys' references, key by key, then the
    // list. The checks below, and the file names compared later, go by that position.
    ASSERT_EQ(certs.size(), 4u) << "three references and the used list entry";
    EXPECT_EQ(certs[0].label, "Authentication certificate");
    EXPECT_EQ(certs[0].path, "C001");
    EXPECT_EQ(certs[0].id, "01");
    EXPECT_EQ(certs[0].flags, 0x4001u);
    EXPECT_EQ(certs[1].label, "Signature certificate");
    EXPECT_EQ(certs[1].id, "02");
    EXPECT_EQ(certs[1].flags, 0x4002u);
    EXPECT_EQ(certs[2].label, "CA certificate");
    // Two certificates may share an id: both come from the second key's references and take that
    // key's id.
    EXPECT_EQ(certs[2].id, "02");
    EXPECT_EQ(certs[3].label, "Extra certificate");
    EXPECT_EQ(certs[3].path, "C004");
    // A list entry belongs to no key, so its path serves as the id.
    EXPECT_EQ(certs[3].id, "C004");
    EXPECT_EQ(certs[3].flags, 0xFFu);
    auto pub = PublicKeys();
    ASSERT_EQ(pub.size(), 4u);
    EXPECT_EQ(pub[1].flags, 0x00400002u);
    auto data = DataObjects();
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].label, "Card Serial Number");

    const char* files[] = {"auth.der", "sign.der", "ca.der", "tmpl.der"};
    // Reading the values proves more than the listing: one certificate lies inside its reference
    // entry and the others in files of their own, and each must come back as the plain DER.
    for (size_t i = 0; i < 4; ++i) {
        Bytes value;
        ASSERT_EQ(Read(certs[i], value), CKR_OK);
        EXPECT_EQ(value, LoadFixture(files[i])) << certs[i].label;
    }

    std::uint32_t usage = 0;
    const Bytes k1 = FromHex("4B01"), k2 = FromHex("4B02"), none = FromHex("4B09");
    ASSERT_EQ(profile->GetKeyUsage(k1.data(), 2, 0, &usage), CKR_OK);
    EXPECT_EQ(usage, 0x3F00u);
    ASSERT_EQ(profile->GetKeyUsage(k2.data(), 2, 0, &usage), CKR_OK);
    EXPECT_EQ(usage, 0x0040u);
    // An unknown key is an error here, but the usage is still written, as 0xFFFF. The SEIS 1
    // profile answers CKR_OK and 0 in the same case.
    EXPECT_EQ(profile->GetKeyUsage(none.data(), 2, 0, &usage), CKR_GENERAL_ERROR);
    EXPECT_EQ(usage, 0xFFFFu);

    const struct {
        size_t key;
        std::uint8_t index, ref;
        const char* pin;
    } uses[] = {{0, 1, 1, "1234"}, {1, 2, 2, "123456"}};
    // Signing works in place: sig goes in as the padded block and comes back as the signature, so
    // block keeps the input for the check. Using the modulus of the simulated key named by ref
    // shows that the right key signed.
    for (const auto& u : uses) {
        SCOPED_TRACE(keys[u.key].label);
        Bytes block = Type1Block(Bytes(35, 0x77));
        Bytes sig = block;
        ASSERT_EQ(Sign(keys[u.key], u.index, u.pin, sig), CKR_OK);
        EXPECT_TRUE(VerifiesRaw(sim->Key(u.ref)->n, sig, block));
    }
}

// EF 1003 as the simulated card holds it, decoded.
CProfileSEIS2::Directory CardDirectory(cardsim::SimCard& sim, Bytes* raw = nullptr)
{
    // Takes the bytes from the simulated file and not through the profile, so a test sees what was
    // really written and not the profile's own copy.
    const Bytes& data = sim.Root().Child(0x0305)->Child(0x1003)->data;
    CProfileSEIS2::Directory d;
    // EXPECT and not ASSERT, because a fatal assertion returns nothing and cannot stand in a
    // function with a result. The whole file is decoded, including the bytes after the directory's
    // outer element.
    EXPECT_TRUE(CProfileSEIS2::DecodeDirectory(data.data(), static_cast<std::uint32_t>(data.size()), d));
    if (raw != nullptr)
        *raw = data;
    return d;
}

// Passes no id and no PIN, and hands the chosen file back as hex, or an empty string on failure.
// The offset starts at 7 so that the expected 0 has to come from the call.
CK_RV Create(CProfile& p, const std::string& label, const Bytes& der, std::string& path, std::uint8_t flags = 0)
{
    std::uint8_t out[16];
    std::uint32_t n = sizeof(out), offset = 7;
    CK_RV rv = p.CreateCertificate(nullptr, 0, reinterpret_cast<const std::uint8_t*>(label.data()),
                                   static_cast<std::uint32_t>(label.size()), der.data(),
                                   static_cast<std::uint32_t>(der.size()), flags, 0, nullptr, 0, out, &n, &offset);
    path = rv == CKR_OK ? ToHex(out, n) : "";
    if (rv == CKR_OK) {
        EXPECT_EQ(offset, 0u);
    }
    return rv;
}

// Names the certificate by its path alone, with offset 0 and no PIN.
CK_RV Delete(CProfile& p, const std::string& hexPath)
{
    Bytes path = FromHex(hexPath);
    return p.DeleteCertificate(path.data(), static_cast<std::uint32_t>(path.size()), 0, 0, nullptr, 0);
}

// Follows one list entry through its life: filled, listed by a fresh profile, cleared and filled
// again. The steps depend on each other, since each starts from the directory the last one wrote.
TEST_P(Seis2, CertificatesCreatedAndDeletedInTheFirstForm)
{
    Open(GetParam(), true);
    // A decoded copy taken before the first write; the PINs and keys are compared with it
    // afterwards.
    const CProfileSEIS2::Directory before = CardDirectory(*sim);
    const Bytes sign = LoadFixture("sign.der");

    std::string path;
    ASSERT_EQ(Create(*profile, "New certificate", sign, path), CKR_OK);
    EXPECT_EQ(path, "C005") << "the free entry";
    Bytes raw;
    CProfileSEIS2::Directory after = CardDirectory(*sim, &raw);
    // The first form whatever was read: version 1, BMPString labels, the list under [0].
    {
        using namespace profile_tlv;
        Tlv top, version, pins, keys, list;
        ASSERT_TRUE(First(raw.data(), static_cast<std::uint32_t>(raw.size()), DER_SEQUENCE, top));
        Walk w(top);
        // Each Next moves the walk on by one element, so the order of these calls is the order of
        // the fields in the file.
        ASSERT_TRUE(w.Next(version) && w.Next(pins) && w.Next(keys) && w.Next(list));
        EXPECT_EQ(ToHex(version.element, version.elementLength), "020101");
        EXPECT_EQ(list.tag, ContextC(0)) << "the certificate list under [0]";
        EXPECT_TRUE(w.AtEnd());
    }
    // 1E 10 is a BMPString of 16 bytes: "User PIN" with two bytes for each of its eight
    // characters.
    EXPECT_NE(ToHex(raw.data(), raw.size()).find("1E100055007300650072002000500049004E"), std::string::npos)
        << "the PIN label as BMPString";
    const long whole = derElementSize(raw.data(), raw.size());
    ASSERT_GT(whole, 0);
    // Two zero bytes follow the outer element and mark where the directory ends in a file that may
    // be larger.
    EXPECT_EQ(ToHex(raw.data() + whole, 2), "0000");
    // The search for the T61String form stays inside the element, as bytes behind it are no part
    // of the directory.
    const std::string hex = ToHex(raw.data(), static_cast<size_t>(whole));
    EXPECT_EQ(hex.find("14"
                       "08557365722050494E"),
              std::string::npos)
        << "no T61String label";
    // The free entry was filled in its place; the list did not grow. "Extra certificate" therefore
    // stays first.
    ASSERT_EQ(after.certificates.size(), 2u);
    const auto& entry = after.certificates[1];
    EXPECT_FALSE(entry.free);
    EXPECT_EQ(entry.label, "New certificate");
    EXPECT_EQ(ToHex(entry.path.data(), entry.path.size()), "C005");
    EXPECT_EQ(ToHex(entry.keyIdentifier.data(), entry.keyIdentifier.size()),
              "37614C666BCC51806A75EC20F61418EFDA649B09");
    // The first octet counts the unused bits, six; 40 then sets the second bit, which X.509 calls
    // non-repudiation.
    EXPECT_EQ(ToHex(entry.usageBits.data(), entry.usageBits.size()), "0640") << "non-repudiation";
    EXPECT_EQ(after.certificates[0].label, "Extra certificate");
    EXPECT_EQ(after.certificates[0].subject, before.certificates[0].subject);
    // PINs and keys come back as they were read.
    ASSERT_EQ(after.pins.size(), before.pins.size());
    // The fields are compared one by one because the bytes need not match: an image that had
    // T61String labels now holds BMPStrings with the same text.
    for (size_t i = 0; i < after.pins.size(); ++i) {
        EXPECT_EQ(after.pins[i].label, before.pins[i].label);
        EXPECT_EQ(after.pins[i].flags, before.pins[i].flags);
        EXPECT_EQ(after.pins[i].minimum, before.pins[i].minimum);
        EXPECT_EQ(after.pins[i].hasPad, before.pins[i].hasPad);
        EXPECT_EQ(after.pins[i].path, before.pins[i].path);
        EXPECT_EQ(after.pins[i].reference, before.pins[i].reference);
    }
    ASSERT_EQ(after.keys.size(), before.keys.size());
    for (size_t i = 0; i < after.keys.size(); ++i) {
        EXPECT_EQ(after.keys[i].label, before.keys[i].label);
        EXPECT_EQ(after.keys[i].usage, before.keys[i].usage);
        EXPECT_EQ(after.keys[i].keyPath, before.keys[i].keyPath);
        EXPECT_EQ(after.keys[i].id, before.keys[i].id);
        EXPECT_EQ(after.keys[i].certificateReference, before.keys[i].certificateReference);
        EXPECT_EQ(after.keys[i].pinNumber, before.keys[i].pinNumber);
        EXPECT_EQ(after.keys[i].hasKeyNumber, before.keys[i].hasKeyNumber);
        EXPECT_EQ(after.keys[i].keyNumber, before.keys[i].keyNumber);
    }

    // The list is full now; nothing on the card changes.
    EXPECT_EQ(Create(*profile, "One more", sign, path), CKR_DEVICE_MEMORY);
    EXPECT_EQ(CardDirectory(*sim).certificates[1].label, "New certificate");

    Reopen();
    auto certs = Certificates();
    // Four from before and the new one. Reopen makes the count come from the card and not from the
    // profile that wrote it.
    ASSERT_EQ(certs.size(), 5u);
    EXPECT_EQ(certs[4].label, "New certificate");
    EXPECT_EQ(certs[4].path, "C005");
    EXPECT_EQ(certs[4].id, "C005");
    EXPECT_EQ(certs[4].flags, 0xFFu);
    Bytes value;
    ASSERT_EQ(Read(certs[4], value), CKR_OK);
    EXPECT_EQ(value, sign);
    EXPECT_EQ(PrivateKeys().size(), 2u);
    EXPECT_EQ(profile->GetPinCount(), 2u);

    // A key's certificate is not in the list; the list entry is cleared, its file kept.
    EXPECT_EQ(Delete(*profile, "C001"), CKR_GENERAL_ERROR);
    EXPECT_EQ(Delete(*profile, "C005"), CKR_OK);
    Reopen();
    EXPECT_EQ(Certificates().size(), 4u);
    EXPECT_TRUE(CardDirectory(*sim).certificates[1].free);
    // The path stays in a cleared entry because it is what a later certificate is stored under;
    // without it the entry could not be filled again.
    EXPECT_EQ(CardDirectory(*sim).certificates[1].path, FromHex("C005"));

    // Clearing the first entry hides the second until it is filled again.
    ASSERT_EQ(Create(*profile, "Again", sign, path), CKR_OK);
    EXPECT_EQ(path, "C005");
    ASSERT_EQ(Delete(*profile, "C004"), CKR_OK);
    Reopen();
    // Listing stops at the first free entry. With C004 cleared only the three referenced
    // certificates are seen, although C005 is still in use behind it.
    EXPECT_EQ(Certificates().size(), 3u);
    // The first free entry is taken, so this closes the gap and the entry after it shows up again.
    ASSERT_EQ(Create(*profile, "Into C004", LoadFixture("ca.der"), path), CKR_OK);
    EXPECT_EQ(path, "C004");
    Reopen();
    certs = Certificates();
    ASSERT_EQ(certs.size(), 5u);
    EXPECT_EQ(certs[3].label, "Into C004");
    EXPECT_EQ(certs[4].label, "Again");
    ASSERT_EQ(Read(certs[3], value), CKR_OK);
    EXPECT_EQ(value, LoadFixture("ca.der"));
}

TEST_P(Seis2, RefusedAndFailedWritesLeaveTheCardsDirectory)
{
    Open(GetParam(), true);
    Bytes original;
    // Keeps the raw bytes, since equal decoded values would not show that the file was rewritten.
    CardDirectory(*sim, &original);
    const Bytes sign = LoadFixture("sign.der");
    std::string path;
    // A certificate marked private and an empty one are refused before EF 1003 is touched.
    EXPECT_EQ(Create(*profile, "Private", sign, path, object_flags::kObjectBytePrivate), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(Create(*profile, "Nothing", Bytes{}, path), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(sim->Root().Child(0x0305)->Child(0x1003)->data, original);

    // EF 1003 too small for the new directory: the certificate's entry is
    // taken back and the profile follows the card's directory.
    cardsim::SimFile& dir = *sim->Root().Child(0x0305)->Child(0x1003);
    const long used = derElementSize(dir.data.data(), dir.data.size());
    ASSERT_GT(used, 0);
    // Leaves the present directory its own length and the two closing zeros, so one with a filled
    // entry cannot fit. The data is cut to the same size to keep the simulated file consistent.
    dir.size = static_cast<std::size_t>(used) + 2;
    dir.data.resize(dir.size);
    const Bytes kept = dir.data;
    EXPECT_EQ(Create(*profile, "Too big", sign, path), CKR_DEVICE_MEMORY);
    EXPECT_EQ(dir.data, kept);
    // Asked without Reopen, so it is the profile's own directory that must have dropped the new
    // entry. Had the entry stayed, a fifth certificate would be listed that the card's directory
    // does not have.
    EXPECT_EQ(Certificates().size(), 4u) << "the entry is free again";
    EXPECT_EQ(Create(*profile, "Too big", sign, path), CKR_DEVICE_MEMORY) << "the same free entry is tried";
}

INSTANTIATE_TEST_SUITE_P(BothForms, Seis2, ::testing::Values("seis2.card", "seis2-t61.card"));

TEST(Seis2Directory, EncodedAndFilledFromHostileBytes)
{
    // A directory without a certificate list takes no certificate; one whose
    // free entry has no path neither.
    CProfileSEIS2::Directory d;
    // The smallest directory: version 1, then a PIN list and a key list, each an INTEGER and an
    // empty SEQUENCE. The lengths add up to 3 + 7 + 7 = 17, or 11 in hex.
    Bytes noList = FromHex("30 11 02 01 01 30 05 02 01 00 30 00 30 05 02 01 00 30 00");
    ASSERT_TRUE(CProfileSEIS2::DecodeDirectory(noList.data(), static_cast<std::uint32_t>(noList.size()), d));
    const Bytes sign = LoadFixture("sign.der");
    std::size_t entry = 0;
    EXPECT_EQ(CProfileSEIS2::FillCertificateEntry(d, nullptr, 0, sign.data(), static_cast<std::uint32_t>(sign.size()),
                                                  &entry),
              CKR_DEVICE_ERROR);
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(CProfileSEIS2::EncodeDirectory(d, 4096, out));
    // The encoder gives back exactly the bytes that were decoded, so an absent certificate list is
    // not written as an empty one.
    EXPECT_EQ(ToHex(out.data(), out.size()), "30110201013005020100300030050201003000");
    // The entry has an empty label, an empty subject, a bit string without bits and an empty path
    // (51 00). It is free, but nothing says where its certificate would go.
    Bytes noPath = FromHex("30 23 02 01 01 30 05 02 01 00 30 00 30 05 02 01 00 30 00"
                           " A0 10 02 01 00 30 0B 30 09 1E 00 30 00 03 01 00 51 00");
    ASSERT_TRUE(CProfileSEIS2::DecodeDirectory(noPath.data(), static_cast<std::uint32_t>(noPath.size()), d));
    EXPECT_EQ(CProfileSEIS2::FillCertificateEntry(d, nullptr, 0, sign.data(), static_cast<std::uint32_t>(sign.size()),
                                                  &entry),
              CKR_DEVICE_ERROR);

    // A free entry with a path: hostile certificates are refused, the entry stays free.
    Bytes free = FromHex("30 25 02 01 01 30 05 02 01 00 30 00 30 05 02 01 00 30 00"
                         " A0 12 02 01 00 30 0D 30 0B 1E 00 30 00 03 01 00 51 02 C0 05");
    ASSERT_TRUE(CProfileSEIS2::DecodeDirectory(free.data(), static_cast<std::uint32_t>(free.size()), d));
    Bytes keyUsageBadUnused = sign;
    {
        // The key usage's unused-bits octet (03 02 07 80 -> 03 02 09 80) made impossible.
        Bytes ku = FromHex("0603551D0F0101FF040403020640");
        auto at = std::search(keyUsageBadUnused.begin(), keyUsageBadUnused.end(), ku.begin(), ku.end());
        // Must stop the test here if the pattern is not found, because the next step writes
        // through the iterator.
        ASSERT_NE(at, keyUsageBadUnused.end());
        // Position 12 is the first content octet of the BIT STRING, after the OID (5 bytes), the
        // critical flag (3), the OCTET STRING header (2) and the BIT STRING header (2). It may
        // only be 0 to 7, so 9 must be refused.
        at[12] = 0x09;
    }
    const Bytes hostile[] = {
        Bytes{},
        FromHex("30 03 02 01 00"),                       // no TBS
        FromHex("30 05 30 03 02 01 00"),                 // a TBS of a serial only
        Bytes(sign.begin(), sign.begin() + 40),          // cut off
        FromHex("30 82 FF FF 30 00"),                    // a length past the end
        keyUsageBadUnused,
    };
    // All rows use the same directory, so a refusal that filled even part of the entry would
    // disturb the next row. That is why the free mark is checked each time.
    for (const Bytes& h : hostile) {
        EXPECT_EQ(CProfileSEIS2::FillCertificateEntry(d, nullptr, 0, h.data(), static_cast<std::uint32_t>(h.size()),
                                                      &entry),
                  CKR_ATTRIBUTE_VALUE_INVALID)
            << ToHex(h.data(), std::min<size_t>(h.size(), 16));
        EXPECT_TRUE(d.certificates[0].free);
    }
    const std::string label = "L";
    ASSERT_EQ(CProfileSEIS2::FillCertificateEntry(d, reinterpret_cast<const std::uint8_t*>(label.data()), 1,
                                                  sign.data(), static_cast<std::uint32_t>(sign.size()), &entry),
              CKR_OK);
    EXPECT_EQ(entry, 0u);
    // A full list gives CKR_DEVICE_MEMORY, while a directory with no list, or no path in its free
    // entry, gives CKR_DEVICE_ERROR.
    EXPECT_EQ(CProfileSEIS2::FillCertificateEntry(d, nullptr, 0, sign.data(), static_cast<std::uint32_t>(sign.size()),
                                                  &entry),
              CKR_DEVICE_MEMORY)
        << "no free entry left";
    // The encoding decodes to the same entry; a room too small is refused.
    ASSERT_TRUE(CProfileSEIS2::EncodeDirectory(d, 4096, out));
    CProfileSEIS2::Directory back;
    ASSERT_TRUE(CProfileSEIS2::DecodeDirectory(out.data(), static_cast<std::uint32_t>(out.size()), back));
    ASSERT_EQ(back.certificates.size(), 1u);
    EXPECT_EQ(back.certificates[0].label, "L");
    EXPECT_EQ(back.certificates[0].subject, d.certificates[0].subject);
    EXPECT_EQ(back.certificates[0].keyIdentifier, d.certificates[0].keyIdentifier);
    // One byte less than the encoding needs: the encoder refuses and does not cut the directory
    // short.
    EXPECT_FALSE(CProfileSEIS2::EncodeDirectory(d, static_cast<std::uint32_t>(out.size() - 1), out));
    // A directory whose lists together pass the work area is not written.
    d.certificates[0].label.assign(2100, 'x');
    EXPECT_FALSE(CProfileSEIS2::EncodeDirectory(d, 0xFFFFFF, out));
}

TEST(Seis2Directory, PinBitsAndHostileDirectories)
{
    // Turns a PIN's slot bit into its position in the PIN list, counted from 0. GetPinInfo depends
    // on this table: 1 and 2 reach the first two entries, and 4 reaches position 3.
    EXPECT_EQ(CProfileSEIS2::MapPinIndex(1), 0u);
    EXPECT_EQ(CProfileSEIS2::MapPinIndex(2), 1u);
    EXPECT_EQ(CProfileSEIS2::MapPinIndex(4), 3u);
    EXPECT_EQ(CProfileSEIS2::MapPinIndex(8), 4u);
    EXPECT_EQ(CProfileSEIS2::MapPinIndex(3), 3u);
    EXPECT_EQ(CProfileSEIS2::MapPinIndex(0x80), 0x80u);
    CProfileSEIS2::KeyEntry key;
    // A key without a PIN number gives 0xFF. Number n otherwise gives the bit n - 1, so 3 becomes
    // 0x04.
    EXPECT_EQ(key.PinBit(), 0xFF);
    key.pinNumber = 3;
    EXPECT_EQ(key.PinBit(), 0x04);

    // One directory serves for all the inputs below, so the valid decode after the loop also shows
    // that nothing from a failed attempt is left in it.
    CProfileSEIS2::Directory d;
    const char* bad[] = {
        "",
        "31 00",                                          // no SEQUENCE
        "30 03 02 01 01",                                 // no lists
        "30 0B 02 01 01 30 03 02 01 00 30 02 02 01",      // an INTEGER past its list
        "30 0D 02 01 01 30 04 02 01 00 31 00 30 02 02 00 ",  // entries not a SEQUENCE
        // a PIN entry with a 17-byte path
        "30 2E 02 01 01 30 26 02 01 00 30 21 30 1F 14 00 30 00 03 01 00 51 11 00 01 02 03 04 05 06 07 08 09 0A 0B "
        "0C 0D 0E 0F 10 02 01 01 30 05 02 01 00 30 00",
        "30 80 02 01 01 00 00",                           // an indefinite length
    };
    for (const char* hex : bad) {
        Bytes b = FromHex(hex);
        EXPECT_FALSE(CProfileSEIS2::DecodeDirectory(b.data(), static_cast<std::uint32_t>(b.size()), d)) << hex;
    }
    // Two zeros after the outer SEQUENCE are accepted, as a card file is usually longer than its
    // directory.
    Bytes empty = FromHex("30 11 02 01 01 30 05 02 01 00 30 00 30 05 02 01 00 30 00 00 00");
    ASSERT_TRUE(CProfileSEIS2::DecodeDirectory(empty.data(), static_cast<std::uint32_t>(empty.size()), d));
    EXPECT_TRUE(d.pins.empty());
    EXPECT_FALSE(d.hasCertificateList);

    std::vector<CProfileSEIS2::Reference> refs;
    // A reference may stand alone, without a list around it. Here the label is the T61String "AB",
    // and the IA5String (16) after it makes the reference a URL.
    Bytes single = FromHex("30 0A 14 02 41 42 16 04 68 74 74 70");
    ASSERT_TRUE(CProfileSEIS2::DecodeReferences(single.data(), static_cast<std::uint32_t>(single.size()), refs));
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_TRUE(refs[0].url);
    EXPECT_EQ(refs[0].label, "AB");
    // After the label comes an OCTET STRING, which is neither a path nor a URL, so the reference
    // is refused.
    Bytes neither = FromHex("30 06 1E 02 00 41 04 00");
    EXPECT_FALSE(CProfileSEIS2::DecodeReferences(neither.data(), static_cast<std::uint32_t>(neither.size()), refs));
}

struct Seis2Url : SimProfile {};

TEST_F(Seis2Url, AUrlReferenceEndsTheCertificates)
{
    Open("seis2.card");
    // C010 now names its certificate by a URL.
    cardsim::SimFile& refs = *sim->Root().Child(0x0305)->Child(0xC010);
    refs.data = FromHex("30 16 02 01 00 30 11 30 0F 1E 04 00 55 00 52 16 07 68 74 74 70 3A 2F 2F");
    // The size has to follow the new data, since the simulated file keeps the two apart.
    refs.size = refs.data.size();
    // The file was changed behind the open profile, so a fresh one has to read it.
    Reopen();
    EXPECT_EQ(PrivateKeys().size(), 2u);
    // A URL ends the listing and is not skipped: the second key's certificates and the list's
    // entry are no longer reached, while both keys are still found.
    EXPECT_TRUE(Certificates().empty()) << "the first reference is the URL";
}

} // namespace
