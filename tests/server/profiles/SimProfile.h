// Profiles against the simulated card in process: a card image from
// tests/fixtures/cards/profiles, the card identified by its ATR (or a given
// driver), the profile the factory chooses for it, initialised.  The factory
// reads a configuration of the test's own.
//
// The generic ISO driver has no RSA command; the card images of applications
// that sign on such cards are driven by IsoSigningCard, which adds the ISO
// commands MANAGE SECURITY ENVIRONMENT and PERFORM SECURITY OPERATION with the
// key whose reference is the last byte of the selected key path (or the key
// reference the profile names).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "platform/Environment.h"
#include "server/cards/CardISO.h"
#include "server/profiles/Profile.h"
#include "tests/support/TestSupport.h"
#include "tools/cardsim/SimReader.h"

namespace simprofile {

using Bytes = std::vector<std::uint8_t>;

inline Bytes FromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (hex[i] == ' ') {
            --i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string ToHex(const std::uint8_t* p, size_t n)
{
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0x0F];
    }
    return s;
}

inline Bytes LoadFixture(const std::string& name)
{
    std::ifstream in(suite::test::FixturePath("cards/profiles/" + name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class IsoSigningCard : public CCardISO {
public:
    explicit IsoSigningCard(CReader* reader) : CCardISO(reader, CardTypeISO) {}
    // Key references by key file (the selected path in hex) where the last byte does not tell.
    std::map<std::string, std::uint8_t> keyRefs;
    CK_RV ComputeRSA(std::uint8_t* data, std::uint32_t n, std::uint32_t keyRef) override
    {
        std::uint8_t ref = static_cast<std::uint8_t>(keyRef & 0xFF);
        if ((keyRef & 0x8000) == 0) {
            if (SelectedPath().Length() == 0)
                return CKR_DEVICE_ERROR;
            ref = SelectedPath().Data()[SelectedPath().Length() - 1];
            auto it = keyRefs.find(ToHex(SelectedPath().Data(), SelectedPath().Length()));
            if (it != keyRefs.end())
                ref = it->second;
        }
        const std::uint8_t mse[] = {0x84, 0x01, ref};
        std::uint16_t sw = 0;
        CK_RV rv = Transmit(0x00, 0x22, 0x41, 0xB6, mse, sizeof(mse), nullptr, 0, nullptr, &sw, kShortTimeout);
        rv = Result(rv, sw);
        if (rv != CKR_OK)
            return rv;
        std::uint32_t le = n;
        rv = Transmit(0x00, 0x2A, 0x9E, 0x9A, data, n, data, n, &le, &sw, kLongTimeout);
        rv = Result(rv, sw);
        if (rv == CKR_OK && le != n)
            return CKR_DEVICE_ERROR;
        return rv;
    }
};

struct SimProfile : ::testing::Test {
    std::string dir = suite::test::ScratchDir("sim-profile");
    std::shared_ptr<cardsim::SimCard> sim;
    std::unique_ptr<cardsim::CReaderSim> reader;
    std::unique_ptr<CCard> card;
    std::unique_ptr<CProfile> profile;

    // The command APDUs sent (the driver's trace: header, and a SELECT's path), without blanks.
    std::vector<std::string> apdus;
    std::mutex apduLock;
    void Record()
    {
        CCard::SetConsoleWriter([this](const char* line) {
            std::string s;
            for (const char* c = line; *c; ++c)
                if (*c != ' ' && *c != '\n')
                    s += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
            if (s.rfind("->", 0) == 0 || s.empty())
                return;
            std::lock_guard<std::mutex> g(apduLock);
            apdus.push_back(s);
        });
        apdus.clear();
    }
    size_t CountApdus(const std::string& prefix)
    {
        size_t n = 0;
        for (const auto& a : apdus)
            if (a.rfind(prefix, 0) == 0)
                ++n;
        return n;
    }

    void SetUp() override { Config(""); }
    void TearDown() override
    {
        CCard::SetConsoleWriter(nullptr);
        profile.reset();
        card.reset();
        CCard::SetCardDefinitionFile(nullptr);
        platform::SetEnvironment("VELQUISTONDRELCONFIG", nullptr);
    }
    void Config(const std::string& text)
    {
        std::string ini = dir + "/velquist.ini";
        std::ofstream f(ini, std::ios::binary | std::ios::trunc);
        f << "[Smart Card Server]\r\nPoll=100\r\n" << text;
        f.close();
        platform::SetEnvironment("VELQUISTONDRELCONFIG", ini.c_str());
        CCard::SetCardDefinitionFile((dir + "/smartcard.def").c_str());
    }
    // Loads the image; `signing` drives it with IsoSigningCard instead of the
    // driver its ATR chooses.
    void Open(const std::string& image, bool signing = false)
    {
        profile.reset();
        card.reset();
        sim = std::make_shared<cardsim::SimCard>();
        std::string error;
        ASSERT_TRUE(sim->LoadFile(suite::test::FixturePath("cards/profiles/" + image), error)) << error;
        reader = std::make_unique<cardsim::CReaderSim>(sim);
        if (signing) {
            std::uint8_t atr[64];
            size_t n = sizeof(atr);
            ASSERT_EQ(reader->LockedOpen(atr, n), CKR_OK);
            card = std::make_unique<IsoSigningCard>(reader.get());
            card->SetATR(atr, static_cast<std::uint32_t>(n));
        } else {
            card.reset(CCard::IdentifyNewCard(reader.get()));
        }
        ASSERT_NE(card, nullptr);
        Reopen();
    }
    // A fresh profile on the same card (as after the card came back).
    void Reopen()
    {
        profile.reset();
        CProfile* made[1] = {nullptr};
        std::uint32_t count = 1;
        ASSERT_EQ(CProfile::CreateProfiles(made, &count, card.get()), CKR_OK);
        profile.reset(made[0]);
        ASSERT_NE(profile, nullptr);
        ASSERT_EQ(profile->Initialize(), CKR_OK);
    }

    // One enumerated object.
    struct Object {
        std::string path, id, label;
        std::uint32_t offset = 0, length = 0, flags = 0;
    };
    template <class Find>
    std::vector<Object> Enumerate(Find find)
    {
        std::vector<Object> out;
        std::uint8_t cursor = 0;
        for (int guard = 0; guard < 300; ++guard) {
            std::uint8_t path[4096], id[4096], label[4096];
            ProfileObjectRecord r;
            r.path = path;
            r.pathLength = sizeof(path);
            r.id = id;
            r.idLength = sizeof(id);
            r.label = label;
            r.labelLength = sizeof(label);
            if (find(&r, &cursor) != CKR_OK)
                break;
            out.push_back(Object{ToHex(path, r.pathLength), ToHex(id, r.idLength),
                                 std::string(reinterpret_cast<char*>(label), r.labelLength), r.offset, r.length,
                                 r.flags});
        }
        return out;
    }
    std::vector<Object> PrivateKeys()
    {
        return Enumerate([this](ProfileObjectRecord* r, std::uint8_t* c) { return profile->FindNextPrivateKey(r, c); });
    }
    std::vector<Object> PublicKeys()
    {
        return Enumerate([this](ProfileObjectRecord* r, std::uint8_t* c) { return profile->FindNextPublicKey(r, c); });
    }
    std::vector<Object> Certificates()
    {
        return Enumerate(
            [this](ProfileObjectRecord* r, std::uint8_t* c) { return profile->FindNextCertificate(r, c); });
    }
    std::vector<Object> DataObjects()
    {
        return Enumerate([this](ProfileObjectRecord* r, std::uint8_t* c) { return profile->FindNextDataObject(r, c); });
    }
    std::string Label(std::uint8_t index)
    {
        std::uint8_t text[64];
        std::uint32_t n = sizeof(text);
        if (profile->GetTokenLabel(index, text, &n) != CKR_OK)
            return "<error>";
        return std::string(reinterpret_cast<char*>(text), n);
    }
    CK_RV Read(const Object& o, Bytes& out, std::uint8_t index = 1)
    {
        Bytes path = FromHex(o.path);
        out.assign(4096, 0);
        std::uint32_t n = static_cast<std::uint32_t>(out.size());
        CK_RV rv = profile->ReadFile(path.data(), static_cast<std::uint32_t>(path.size()), o.offset, out.data(), &n,
                                     1, index, nullptr, 0);
        out.resize(rv == CKR_OK ? n : 0);
        return rv;
    }
    CK_RV Login(std::uint8_t index, const std::string& pin)
    {
        return profile->Login(index, reinterpret_cast<const std::uint8_t*>(pin.data()),
                              static_cast<std::uint32_t>(pin.size()), true);
    }
    // The raw private-key operation of the key at o with a block of the modulus length.
    CK_RV Sign(const Object& key, std::uint8_t index, const std::string& pin, Bytes& block, std::uint32_t modulus = 128)
    {
        Bytes path = FromHex(key.path);
        Bytes data(512, 0);
        std::copy(block.begin(), block.end(), data.begin());
        std::uint32_t n = static_cast<std::uint32_t>(block.size());
        CK_RV rv = profile->Sign(CKM_RSA_PKCS, data.data(), &n, modulus, index,
                                 reinterpret_cast<const std::uint8_t*>(pin.data()),
                                 static_cast<std::uint32_t>(pin.size()), path.data(),
                                 static_cast<std::uint32_t>(path.size()), key.offset);
        block.assign(data.begin(), data.begin() + (rv == CKR_OK ? n : 0));
        return rv;
    }
};

} // namespace simprofile

#include "CryptoLib/mpiarith.h"
#include "CryptoLib/mpicore.h"

namespace simprofile {

// Whether sig^65537 mod n is the block (the card's raw RSA private-key operation undone).
inline bool VerifiesRaw(const Bytes& n, const Bytes& sig, const Bytes& block)
{
    if (n.empty() || sig.size() != n.size() || block.size() != n.size())
        return false;
    MpiOwned mod = mpiNewOwned(n.size()), s = mpiNewOwned(n.size()), e = mpiNewOwned(4), y = mpiNewOwned(n.size());
    const std::uint8_t exponent[] = {0x01, 0x00, 0x01};
    Bytes out(n.size());
    if (!mod || !s || !e || !y || mpiInput(mod.get(), n.data(), n.size()) < 0 ||
        mpiInput(s.get(), sig.data(), sig.size()) < 0 || mpiInput(e.get(), exponent, 3) < 0 ||
        mpiPowmod(s.get(), e.get(), mod.get(), y.get()) < 0 || mpiOutput(out.data(), out.size(), y.get()) < 0)
        return false;
    return out == block;
}

// A PKCS #1 type 1 block of the length around the data.
inline Bytes Type1Block(const Bytes& data, size_t length = 128)
{
    Bytes b(length, 0xFF);
    b[0] = 0x00;
    b[1] = 0x01;
    b[length - data.size() - 1] = 0x00;
    std::copy(data.begin(), data.end(), b.end() - static_cast<long>(data.size()));
    return b;
}

} // namespace simprofile
