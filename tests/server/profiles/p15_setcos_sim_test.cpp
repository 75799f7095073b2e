// The PKCS #15 profile writing to the simulated SetCOS 4.4.1 card (personality
// setcos441, tests/fixtures/cards/setcos-p15.card) through the SetCos 4.4.1
// driver, in process.  The card keeps its state in a copy of the image and logs
// every write; each case checks the order of the writes in that log, then runs
// the card again from the image it wrote (a second run of the card, a fresh
// driver and profile) and checks what the profile lists there, that a key
// generated on the card signs for its public key, and that the free list lies
// over no listed object.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CryptoLib/mpiarith.h"
#include "CryptoLib/mpicore.h"
#include "server/cards/Card.h"
#include "server/cards/CardSetCos44.h"
#include "server/profiles/pkcs15/ProfilePKCS15.h"
#include "tests/server/profiles/Listing.h"
#include "tests/support/TestSupport.h"
#include "tools/cardsim/SimReader.h"

namespace {

using namespace profiletest;
using Bytes = std::vector<uint8_t>;

Bytes FileBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

const uint8_t kPin[] = {'1', '2', '3', '4'};
const Bytes kEfDir = {0x61, 0x1C, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31,
                      0x35, 0x50, 0x06, 0x50, 0x4B, 0x43, 0x53, 0x31, 0x35, 0x51, 0x04, 0x3F, 0x00, 0x50, 0x15};

// One run of the card: the simulated card from the image file, its reader,
// the driver the ATR gives and the PKCS #15 profile on it.
struct CardRun {
    std::shared_ptr<cardsim::SimCard> sim;
    std::unique_ptr<cardsim::CReaderSim> reader;
    std::unique_ptr<CCard> card;
    std::unique_ptr<CProfilePKCS15> profile;

    explicit CardRun(const std::string& image)
    {
        sim = std::make_shared<cardsim::SimCard>();
        std::string error;
        EXPECT_TRUE(sim->LoadFile(image, error)) << error;
        reader = std::make_unique<cardsim::CReaderSim>(sim);
        card.reset(CCard::IdentifyNewCard(reader.get()));
        EXPECT_NE(dynamic_cast<CCardSetCos441*>(card.get()), nullptr);
        profile = std::make_unique<CProfilePKCS15>(card.get());
        profile->SetApplicationTemplate(kEfDir.data(), static_cast<uint32_t>(kEfDir.size()));
        EXPECT_EQ(profile->Initialize(), CKR_OK);
    }
};

class P15SetCosSim : public ::testing::Test {
protected:
    std::string dir, image, log;

    void SetUp() override
    {
        dir = suite::test::ScratchDir("setcos-sim");
        CCard::SetCardDefinitionFile((dir + "/smartcard.def").c_str());
        image = dir + "/card.card";
        log = dir + "/writes.log";
        std::filesystem::remove(log);
        std::ifstream in(suite::test::FixturePath("cards/setcos-p15.card"));
        std::ofstream out(image, std::ios::trunc);
        out << in.rdbuf() << "keep\nwritelog " << log << "\n";
    }
    void TearDown() override { CCard::SetCardDefinitionFile(nullptr); }

    // The log lines written since the last call, without the paths' MF and application part.
    std::vector<std::string> Writes()
    {
        std::ifstream in(log);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) {
            for (std::string::size_type at; (at = l.find("3F00/5015/")) != std::string::npos;)
                l.erase(at, 10);
            if (l.rfind("update ", 0) == 0)
                l = l.substr(0, l.find(" @"));
            lines.push_back(l);
        }
        std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end());
        seen = lines.size();
        return fresh;
    }
    size_t seen = 0;

    static CK_RV Generate(CardRun& r, const std::string& idHex, const char* label, Bytes* privatePath,
                          uint32_t* privateRef, Bytes* publicPath, uint32_t* publicOffset)
    {
        CardKeySpec spec;
        spec.modulusBits = 1024;
        spec.keyType = 2;
        spec.generateOnCard = 1;
        spec.publicExponent.length = 3;
        spec.publicExponent.bytes[0] = 0x01;
        spec.publicExponent.bytes[2] = 0x01;
        Bytes id;
        for (size_t i = 0; i + 1 < idHex.size(); i += 2)
            id.push_back(static_cast<uint8_t>(std::stoi(idHex.substr(i, 2), nullptr, 16)));
        uint8_t pr[16], pu[16];
        uint32_t prLength = 16, puLength = 16;
        CK_RV rv = r.profile->GenerateKeyPair(id.data(), static_cast<uint32_t>(id.size()),
                                              reinterpret_cast<const uint8_t*>(label),
                                              static_cast<uint32_t>(std::strlen(label)), &spec, 0xC0, 0x80,
                                              0x2000 | 0x4000, 1, kPin, 4, pr, &prLength, privateRef, pu,
                                              &puLength, publicOffset);
        if (rv == CKR_OK) {
            privatePath->assign(pr, pr + prLength);
            publicPath->assign(pu, pu + puLength);
        }
        return rv;
    }

    // Signs a PKCS #1 type 1 block with the key and checks the result against
    // the public key stored at the place: sig^e mod n gives the block back.
    static void SignsFor(CardRun& r, const Bytes& keyPath, const Bytes& publicPath, uint32_t publicOffset)
    {
        uint8_t value[512];
        uint32_t n = sizeof value;
        ASSERT_EQ(r.profile->ReadFile(publicPath.data(), static_cast<uint32_t>(publicPath.size()), publicOffset,
                                      value, &n, 1, 0, nullptr, 0),
                  CKR_OK);
        // RSAPublicKey: 30 81 89 02 81 81 00 <128> 02 03 <e>
        ASSERT_GE(n, 140u);
        ASSERT_EQ(HexOf(value, 7), "30818902818100");
        const Bytes modulus(value + 7, value + 7 + 128), exponent(value + 137, value + 140);
        Bytes block(128, 0xFF);
        block[0] = 0x00;
        block[1] = 0x01;
        block[100] = 0x00;
        for (size_t i = 101; i < 128; ++i)
            block[i] = static_cast<uint8_t>(i);
        Bytes sig = block;
        const uint8_t block8[8] = {'1', '2', '3', '4', 0, 0, 0, 0};  // the PIN as the AODF stores it
        ASSERT_EQ(r.card->ComputeRSAByPath(sig.data(), 128, keyPath.data(), static_cast<uint32_t>(keyPath.size()), 0,
                                           1, block8, 8),
                  CKR_OK);
        MpiNumber m = mpiNew(128), e = mpiNew(8), s = mpiNew(128), y = mpiNew(128);
        ASSERT_GE(mpiInput(m, modulus.data(), 128), 0);
        ASSERT_GE(mpiInput(e, exponent.data(), 3), 0);
        ASSERT_GE(mpiInput(s, sig.data(), 128), 0);
        ASSERT_GE(mpiPowmod(s, e, m, y), 0);
        Bytes back(128);
        mpiOutput(back.data(), 128, y);
        mpiFree(m), mpiFree(e), mpiFree(s), mpiFree(y);
        EXPECT_EQ(back, block);
    }

    static void Invariant(CardRun& r)
    {
        p15::CP15FreeSpace list;
        uint8_t data[4096];
        uint32_t n = sizeof data;
        const uint8_t path[] = {0x50, 0x33};
        ASSERT_EQ(r.profile->ReadFile(path, 2, 0, data, &n, 255, 0, nullptr, 0), CKR_OK);
        ASSERT_EQ(list.Decode(data, n), 0u);
        EXPECT_EQ(p15::CheckFreeSpace(list, r.profile->ListedPlaces()), "");
    }
};

TEST_F(P15SetCosSim, AKeyPairGeneratedOnTheCardSignsAfterTheCardRunsAgain)
{
    Bytes prPath, puPath;
    uint32_t prRef = 0, puOffset = 0;
    {
        CardRun r(image);
        ASSERT_EQ(Generate(r, "45", "k1", &prPath, &prRef, &puPath, &puOffset), CKR_OK);
        EXPECT_EQ(HexOf(prPath.data(), prPath.size()), "3F0050154B04");
        EXPECT_EQ(prRef, 0u);
        EXPECT_EQ(HexOf(puPath.data(), puPath.size()), "3F0050154502");
        // The order of the card writes: the slot taken, the key file made and
        // its key generated, the PrKDF; then the public key's area, value and PuKDF.
        EXPECT_EQ(Writes(), (std::vector<std::string>{"update 5033", "create 4B04 key", "generate 4B04 1024",
                                                       "activate 4B04", "update 4402", "update 4402", "update 5033",
                                                       "update 4502", "update 4403", "update 4403"}));
    }
    CardRun again(image);
    auto keys = All([&](ProfileObjectRecord* rec, uint8_t* c) { return again.profile->FindNextPrivateKey(rec, c); });
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].id, "45");
    EXPECT_EQ(keys[0].label, "k1");
    auto pubs = All([&](ProfileObjectRecord* rec, uint8_t* c) { return again.profile->FindNextPublicKey(rec, c); });
    ASSERT_EQ(pubs.size(), 1u);
    EXPECT_EQ(pubs[0].id, "45");
    SignsFor(again, prPath, puPath, puOffset);
    Invariant(again);
}

TEST_F(P15SetCosSim, ObjectsAreChangedAndDeletedAcrossRunsOfTheCard)
{
    Bytes prPath, puPath, prPath2, puPath2;
    uint32_t prRef = 0, puOffset = 0, prRef2 = 0, puOffset2 = 0;
    const Bytes cert = FileBytes(suite::test::FixturePath("p15/cert-other.der"));
    ASSERT_FALSE(cert.empty());
    uint8_t certPath[16];
    uint32_t certPathLength = 16, certOffset = 0;
    {
        CardRun r(image);
        ASSERT_EQ(Generate(r, "45", "k1", &prPath, &prRef, &puPath, &puOffset), CKR_OK);
        ASSERT_EQ(Generate(r, "46", "k2", &prPath2, &prRef2, &puPath2, &puOffset2), CKR_OK);
        EXPECT_EQ(HexOf(prPath2.data(), prPath2.size()), "3F0050154B03");
        const uint8_t id[] = {0x51};
        ASSERT_EQ(r.profile->CreateCertificate(id, 1, reinterpret_cast<const uint8_t*>("c"), 1, cert.data(),
                                               static_cast<uint32_t>(cert.size()), 0x40, 1, kPin, 4, certPath,
                                               &certPathLength, &certOffset),
                  CKR_OK);
        // The key itself is never read out of its file.
        uint8_t buf[16];
        uint32_t n = sizeof buf;
        const CK_RV read = r.card->ReadFileByPath(prPath.data(), 6, 0, buf, &n, 0, 1, nullptr, 0);
        EXPECT_TRUE(read != CKR_OK || n == 0);
        const Bytes readBinary = r.sim->Process(Bytes{0x00, 0xB0, 0x00, 0x00, 0x10});
        EXPECT_EQ(HexOf(readBinary.data(), readBinary.size()), "6982");
    }
    {
        CardRun r(image);
        auto certs = All([&](ProfileObjectRecord* rec, uint8_t* c) { return r.profile->FindNextCertificate(rec, c); });
        ASSERT_EQ(certs.size(), 1u);
        uint8_t back[2048];
        uint32_t n = sizeof back;
        ASSERT_EQ(r.profile->ReadFile(certPath, certPathLength, certOffset, back, &n, 1, 0, nullptr, 0), CKR_OK);
        EXPECT_EQ(Bytes(back, back + n), cert);
        // A new label; the second key deleted by what the listing says.
        ASSERT_EQ(r.profile->SetObjectLabel(certPath, certPathLength, certOffset,
                                            reinterpret_cast<const uint8_t*>("renamed"), 7, 1, kPin, 4),
                  CKR_OK);
        auto keys = All([&](ProfileObjectRecord* rec, uint8_t* c) { return r.profile->FindNextPrivateKey(rec, c); });
        ASSERT_EQ(keys.size(), 2u);
        const Bytes p2 = prPath2;
        ASSERT_EQ(r.profile->DeletePrivateKey(p2.data(), 6, keys[1].offset, 1, kPin, 4), CKR_OK);
        Invariant(r);
    }
    {
        CardRun r(image);
        auto certs = All([&](ProfileObjectRecord* rec, uint8_t* c) { return r.profile->FindNextCertificate(rec, c); });
        ASSERT_EQ(certs.size(), 1u);
        EXPECT_EQ(certs[0].label, "renamed");
        auto keys = All([&](ProfileObjectRecord* rec, uint8_t* c) { return r.profile->FindNextPrivateKey(rec, c); });
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_EQ(keys[0].id, "45");
        // The freed slot is taken again; the first key's file is left alone and still signs.
        Writes();
        Bytes prPath3, puPath3;
        uint32_t prRef3 = 0, puOffset3 = 0;
        ASSERT_EQ(Generate(r, "47", "k3", &prPath3, &prRef3, &puPath3, &puOffset3), CKR_OK);
        EXPECT_EQ(HexOf(prPath3.data(), prPath3.size()), "3F0050154B03");
        for (const std::string& w : Writes())
            EXPECT_EQ(w.find("4B04"), std::string::npos) << w;
        SignsFor(r, prPath, puPath, puOffset);
        SignsFor(r, prPath3, puPath3, puOffset3);
        Invariant(r);
    }
}

} // namespace
