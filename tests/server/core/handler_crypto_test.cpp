// The request handler's key and generator requests: the private-key operation
// (FN_SIGN), random bytes from the card (FN_GENERATE_RANDOM) and key-pair
// generation (FN_GENERATE_KEYPAIR).  A recording profile stands for the card
// application; a scripted reader plays the card where the ISO driver reaches it.
// The data areas are checked byte by byte, hostile lengths must be refused
// before anything is read or written, and a private-key operation needs the
// calling connection's own user login.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "common/PkcsObject.h"
#include "common/Trace.h"
#include "server/cards/Card.h"
#include "server/core/HandlerSC.h"
#include "server/core/ReaderDiscovery.h"
#include "server/profiles/Profile.h"
#include "tests/support/ScriptedReader.h"
#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using cardtest::ScriptedReader;
using cardtest::Step;

constexpr std::uint64_t kMe = 7;
constexpr std::uint64_t kOther = 9;
const Bytes kPin = {'1', '2', '3', '4'};

// One reader whose card plays a transcript.
class ScriptDiscovery final : public CReaderDiscovery {
public:
    CK_RV Search(ReaderSearch, const std::vector<KnownReader>&, std::size_t, std::uint32_t,
                 std::vector<FoundReader>&) override
    {
        return CKR_OK;
    }
    std::unique_ptr<CReader> Create(CK_RV& rc, const std::string&, std::uint32_t, std::uint32_t) override
    {
        rc = CKR_OK;
        auto reader = std::make_unique<ScriptedReader>();
        last = reader.get();
        return reader;
    }
    ScriptedReader* last = nullptr;
};

// What the profile was asked and what it answers.
struct SignCall {
    CK_MECHANISM_TYPE mechanism = 0;
    Bytes data;
    std::uint32_t modulusLength = 0;
    std::uint8_t index = 0;
    Bytes pin;
    bool pinGiven = false;
    Bytes keyPath;
    std::uint32_t keyReference = 0;
};
struct ProfileScript {
    bool useBaseSign = false;     // the generic profile's own Sign (reaches the card)
    CK_RV signResult = CKR_OK;
    Bytes signOutput;             // replaces the data on success
    std::uint32_t signOutputLength = 0xFFFFFFFF; // the length reported; default the output's size
    std::vector<SignCall> signs;
};
ProfileScript g_profile;

class RecordingProfile final : public CProfile {
public:
    using CProfile::CProfile;
    CK_RV Initialize() override { return CKR_OK; }
    CK_RV Sign(CK_MECHANISM_TYPE mechanism, std::uint8_t* data, std::uint32_t* length, std::uint32_t modulusLength,
               std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength, const std::uint8_t* keyPath,
               std::uint32_t keyPathLength, std::uint32_t keyReference) override
    {
        SignCall c;
        c.mechanism = mechanism;
        c.data.assign(data, data + *length);
        c.modulusLength = modulusLength;
        c.index = index;
        c.pinGiven = pin != nullptr;
        if (pin)
            c.pin.assign(pin, pin + pinLength);
        c.keyPath.assign(keyPath, keyPath + keyPathLength);
        c.keyReference = keyReference;
        g_profile.signs.push_back(c);
        if (g_profile.useBaseSign)
            return CProfile::Sign(mechanism, data, length, modulusLength, index, pin, pinLength, keyPath,
                                  keyPathLength, keyReference);
        if (g_profile.signResult != CKR_OK)
            return g_profile.signResult;
        std::copy(g_profile.signOutput.begin(), g_profile.signOutput.end(), data);
        *length = g_profile.signOutputLength != 0xFFFFFFFF ? g_profile.signOutputLength
                                                           : static_cast<std::uint32_t>(g_profile.signOutput.size());
        return CKR_OK;
    }
};

CK_RV RecordingFactory(CProfile** profiles, std::uint32_t* count, CCard* card)
{
    profiles[0] = new RecordingProfile(card);
    *count = 1;
    return CKR_OK;
}

// A request's data area.
struct Area {
    std::array<std::uint8_t, kIpcDataSize> bytes{};
    CDataArea area{std::span<std::uint8_t, kIpcDataSize>(bytes.data(), kIpcDataSize)};

    void Put(std::size_t offset, std::uint32_t word) { IpcStoreLe32(bytes.data() + offset, word); }
    void Put(std::size_t offset, const Bytes& b) { std::copy(b.begin(), b.end(), bytes.begin() + offset); }
    std::uint32_t Word(std::size_t offset) const { return IpcLoadLe32(bytes.data() + offset); }
    Bytes At(std::size_t offset, std::size_t n) const
    {
        return Bytes(bytes.begin() + offset, bytes.begin() + offset + n);
    }
};

// FN_SIGN's area: +0 session, +4 key, +8 length, +12 block, +524 mechanism.
Area SignArea(std::uint32_t session, std::uint32_t key, const Bytes& block, std::uint32_t mechanism = CKM_RSA_PKCS)
{
    Area a;
    a.Put(0, session);
    a.Put(4, key);
    a.Put(8, static_cast<std::uint32_t>(block.size()));
    a.Put(12, block);
    a.Put(524, mechanism);
    return a;
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Bytes Pattern(std::size_t n, std::uint8_t start)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(start + i);
    return b;
}

class HandlerCryptoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = suite::test::ScratchDir("handler_crypto");
        CCard::SetCardDefinitionFile((dir + "/smartcard.def").c_str());
        g_profile = ProfileScript();
        handler = std::make_unique<CHandlerSC>(discovery);
        handler->SetProfileFactory(RecordingFactory);
        ASSERT_TRUE(handler->Lock(true));
        ASSERT_EQ(handler->Initialize("Scripted", 16, 0, 2, 9600), CKR_OK);
        handler->Unlock();
        reader = discovery.last;
        ASSERT_NE(reader, nullptr);
        handler->SetCaller(kMe);
    }
    void TearDown() override
    {
        handler.reset();
        TraceSetPath(nullptr);
        CCard::SetCardDefinitionFile(nullptr);
    }

    // A card private key as the object loader builds it.
    CK_OBJECT_HANDLE AddKey(std::uint32_t flags, std::size_t modulusBytes = 128,
                            const Bytes& path = {0x3F, 0x00, 0x50, 0x15, 0x44, 0x01}, CK_ULONG reference = 0x8002,
                            CK_OBJECT_CLASS objectClass = CKO_PRIVATE_KEY)
    {
        auto* object = new CPkcsObject();
        EXPECT_EQ(object->SetULong(CKA_CLASS, objectClass), CKR_OK);
        EXPECT_EQ(object->SetULong(CKA_KEY_TYPE, CKK_RSA), CKR_OK);
        Bytes modulus(modulusBytes, 0xC5);
        if (modulusBytes) {
            EXPECT_EQ(object->SetAttribute(CKA_MODULUS, modulus.data(), modulus.size()), CKR_OK);
        }
        EXPECT_EQ(object->SetAttribute(0x80000001UL, path.data(), path.size()), CKR_OK);
        EXPECT_EQ(object->SetULong(0x80000002UL, reference), CKR_OK);
        EXPECT_EQ(object->SetULong(0x80000003UL, flags), CKR_OK);
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(handler->Objects().Add(object, &h), CKR_OK);
        return h;
    }
    // A session of `owner`, with the user logged in and the PIN cached for slot bit 1.
    std::uint32_t LoggedInSession(std::uint64_t owner = kMe, std::uint8_t limit = 255, CK_USER_TYPE user = CKU_USER)
    {
        std::uint32_t s = 0;
        EXPECT_EQ(handler->Sessions().OpenSession(&s, CKF_SERIAL_SESSION | CKF_RW_SESSION, owner), CKR_OK);
        EXPECT_EQ(handler->Sessions().Login(s, user), CKR_OK);
        EXPECT_EQ(handler->Sessions().SetCachedPin(1, kPin.data(), static_cast<std::uint32_t>(kPin.size()), limit,
                                                   owner),
                  CKR_OK);
        return s;
    }
    // One request the way the dispatcher makes it.
    template <typename Method>
    CK_RV Call(Method method, Area& a, std::uint8_t slotBit = 1)
    {
        handler->Lock(true);
        CK_RV rv = (handler.get()->*method)(slotBit, a.area);
        handler->Unlock();
        return rv;
    }
    // Identifies the card (the recording profile needs nothing from it).
    void Identify()
    {
        handler->Lock(true);
        ASSERT_EQ(handler->IdentifyCard(), CKR_OK);
        handler->Unlock();
    }

    std::string dir;
    ScriptDiscovery discovery;
    std::unique_ptr<CHandlerSC> handler;
    ScriptedReader* reader = nullptr;
};

// ---------------------------------------------------------------- FN_SIGN

TEST_F(HandlerCryptoTest, SignHandsTheKeyAndPinToTheProfileAndWritesTheResult)
{
    Identify();
    CK_OBJECT_HANDLE key = AddKey(0x8001);
    std::uint32_t s = LoggedInSession();
    const Bytes block = Pattern(35, 0x10);
    g_profile.signOutput = Pattern(128, 0x80);
    Area a = SignArea(s, static_cast<std::uint32_t>(key), block, CKM_RSA_X_509);
    Area before = a;

    ASSERT_EQ(Call(&CHandlerSC::Sign, a), CKR_OK);
    ASSERT_EQ(g_profile.signs.size(), 1u);
    const SignCall& c = g_profile.signs[0];
    EXPECT_EQ(c.mechanism, static_cast<CK_MECHANISM_TYPE>(CKM_RSA_X_509));
    EXPECT_EQ(c.data, block);
    EXPECT_EQ(c.modulusLength, 128u);
    EXPECT_EQ(c.index, 1);
    EXPECT_EQ(c.pin, kPin);
    EXPECT_EQ(c.keyPath, (Bytes{0x3F, 0x00, 0x50, 0x15, 0x44, 0x01}));
    EXPECT_EQ(c.keyReference, 0x8002u);

    // +8 the result's length, +12 the result; everything else as sent.
    EXPECT_EQ(a.Word(8), 128u);
    EXPECT_EQ(a.At(12, 128), g_profile.signOutput);
    for (std::size_t i = 0; i < kIpcDataSize; ++i) {
        if (i < 8 || i >= 12 + 128) {
            ASSERT_EQ(a.bytes[i], before.bytes[i]) << "byte " << i;
        }
    }
    // An unlimited PIN keeps the session logged in.
    EXPECT_TRUE(handler->Sessions().IsLoggedIn(s, CSessionTable::kUser));
}

TEST_F(HandlerCryptoTest, SignRefusesWhatItMustNotServe)
{
    Identify();
    CK_OBJECT_HANDLE key = AddKey(0x8001);
    CK_OBJECT_HANDLE otherSlotsKey = AddKey(0x8002);
    CK_OBJECT_HANDLE sharedKey = AddKey(0x80FF);
    CK_OBJECT_HANDLE certificate = AddKey(0x0001, 128, {0x3F, 0x00}, 0, CKO_CERTIFICATE);
    std::uint32_t mine = LoggedInSession();
    std::uint32_t theirs = LoggedInSession(kOther);
    std::uint32_t notLoggedIn = 0, officer = 0;
    ASSERT_EQ(handler->Sessions().OpenSession(&notLoggedIn, CKF_SERIAL_SESSION, kMe), CKR_OK);
    ASSERT_EQ(handler->Sessions().OpenSession(&officer, CKF_SERIAL_SESSION | CKF_RW_SESSION, kMe), CKR_OK);
    ASSERT_EQ(handler->Sessions().Login(officer, CKU_SO), CKR_OK);
    g_profile.signOutput = Pattern(128, 1);

    struct Case {
        const char* what;
        std::uint32_t session;
        CK_OBJECT_HANDLE key;
        std::uint32_t length;
        CK_RV expected;
    };
    const Case cases[] = {
        {"block longer than its field", mine, key, 513, CKR_ARGUMENTS_BAD},
        {"length word at its largest", mine, key, 0xFFFFFFFF, CKR_ARGUMENTS_BAD},
        {"session never opened", 100, key, 20, CKR_SESSION_HANDLE_INVALID},
        {"session beyond the table", 128, key, 20, CKR_SESSION_HANDLE_INVALID},
        {"another connection's session", theirs, key, 20, CKR_SESSION_HANDLE_INVALID},
        {"unknown key handle", mine, 0x100FE, 20, CKR_KEY_HANDLE_INVALID},
        {"key of another application slot", mine, otherSlotsKey, 20, CKR_KEY_HANDLE_INVALID},
        {"a certificate is no key", mine, certificate, 20, CKR_KEY_HANDLE_INVALID},
        {"no login on the session", notLoggedIn, key, 20, CKR_USER_NOT_LOGGED_IN},
        {"only the security officer logged in", officer, key, 20, CKR_USER_NOT_LOGGED_IN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Area a = SignArea(c.session, static_cast<std::uint32_t>(c.key), Pattern(20, 0x40));
        a.Put(8, c.length);
        Area before = a;
        EXPECT_EQ(Call(&CHandlerSC::Sign, a), c.expected);
        EXPECT_EQ(a.bytes, before.bytes);
    }
    EXPECT_TRUE(g_profile.signs.empty());

    // A key that every application slot shares signs from slot 1 and slot 2.
    Area shared = SignArea(mine, static_cast<std::uint32_t>(sharedKey), Pattern(20, 0x40));
    EXPECT_EQ(Call(&CHandlerSC::Sign, shared), CKR_OK);
    Area fromSecond = SignArea(mine, static_cast<std::uint32_t>(sharedKey), Pattern(20, 0x40));
    EXPECT_EQ(Call(&CHandlerSC::Sign, fromSecond, 2), CKR_OK);
    ASSERT_EQ(g_profile.signs.size(), 2u);
    EXPECT_EQ(g_profile.signs[1].index, 2);
    // Slot 2 has no cached PIN: the profile gets none, and the login stays.
    EXPECT_FALSE(g_profile.signs[1].pinGiven);
    EXPECT_TRUE(handler->Sessions().IsLoggedIn(mine, CSessionTable::kUser));

    // The profile's failure comes back with the area as sent.
    g_profile.signResult = CKR_PIN_INCORRECT;
    Area failing = SignArea(mine, static_cast<std::uint32_t>(key), Pattern(20, 0x40));
    Area before = failing;
    EXPECT_EQ(Call(&CHandlerSC::Sign, failing), CKR_PIN_INCORRECT);
    EXPECT_EQ(failing.bytes, before.bytes);
}

TEST_F(HandlerCryptoTest, SignBlockOfExactlyTheFieldAndHostileProfileAnswers)
{
    Identify();
    CK_OBJECT_HANDLE key = AddKey(0x8001, 512);
    std::uint32_t s = LoggedInSession();
    // A whole 512-byte block is the largest the field holds.
    g_profile.signOutput = Pattern(512, 3);
    Area full = SignArea(s, static_cast<std::uint32_t>(key), Pattern(512, 9));
    ASSERT_EQ(Call(&CHandlerSC::Sign, full), CKR_OK);
    EXPECT_EQ(g_profile.signs.back().data, Pattern(512, 9));
    EXPECT_EQ(full.Word(8), 512u);
    EXPECT_EQ(full.At(12, 512), Pattern(512, 3));
    EXPECT_EQ(full.Word(524), static_cast<std::uint32_t>(CKM_RSA_PKCS));

    // A profile that claims more than the field: nothing is written.
    g_profile.signOutputLength = 513;
    Area over = SignArea(s, static_cast<std::uint32_t>(key), Pattern(16, 9));
    Area before = over;
    EXPECT_EQ(Call(&CHandlerSC::Sign, over), CKR_GENERAL_ERROR);
    EXPECT_EQ(over.bytes, before.bytes);

    // A key path that does not fit its 16 bytes goes to the profile empty; a key
    // without modulus goes with length 0 (the profile decides).
    g_profile.signOutputLength = 0xFFFFFFFF;
    g_profile.signOutput = Pattern(4, 1);
    CK_OBJECT_HANDLE odd = AddKey(0x8001, 0, Bytes(17, 0x3F));
    Area a = SignArea(s, static_cast<std::uint32_t>(odd), Pattern(4, 9));
    ASSERT_EQ(Call(&CHandlerSC::Sign, a), CKR_OK);
    EXPECT_TRUE(g_profile.signs.back().keyPath.empty());
    EXPECT_EQ(g_profile.signs.back().modulusLength, 0u);
}

TEST_F(HandlerCryptoTest, SignCountsPinUsesAndLogsOutAtTheLimit)
{
    Identify();
    CK_OBJECT_HANDLE key = AddKey(0x8001);
    g_profile.signOutput = Pattern(128, 1);
    CSessionTable& sessions = handler->Sessions();

    // Use limit 1: the first operation serves and logs the session out.
    std::uint32_t s = LoggedInSession(kMe, 1);
    Area first = SignArea(s, static_cast<std::uint32_t>(key), Pattern(20, 1));
    ASSERT_EQ(Call(&CHandlerSC::Sign, first), CKR_OK);
    EXPECT_EQ(g_profile.signs.back().pin, kPin);
    EXPECT_FALSE(sessions.IsLoggedIn(s, CSessionTable::kAnyone));
    EXPECT_EQ(sessions.GetSessionState(s), static_cast<std::uint32_t>(CKS_RW_PUBLIC_SESSION));
    EXPECT_EQ(sessions.GetCachedPinData(1), nullptr);
    EXPECT_EQ(sessions.GetCachedPinLength(1), 0u);
    Area second = SignArea(s, static_cast<std::uint32_t>(key), Pattern(20, 1));
    EXPECT_EQ(Call(&CHandlerSC::Sign, second), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(g_profile.signs.size(), 1u);
    ASSERT_EQ(sessions.CloseSession(s), CKR_OK);

    // Use limit 0: no PIN goes to the card; with no PIN spent, the login stays
    // (the card decides whether it serves without one).
    s = LoggedInSession(kMe, 0);
    Area none = SignArea(s, static_cast<std::uint32_t>(key), Pattern(20, 1));
    ASSERT_EQ(Call(&CHandlerSC::Sign, none), CKR_OK);
    EXPECT_FALSE(g_profile.signs.back().pinGiven);
    EXPECT_TRUE(sessions.IsLoggedIn(s, CSessionTable::kUser));
    ASSERT_EQ(sessions.CloseSession(s), CKR_OK);

    // Use limit 3: three operations, then out.
    s = LoggedInSession(kMe, 3);
    for (int i = 0; i < 3; ++i) {
        Area a = SignArea(s, static_cast<std::uint32_t>(key), Pattern(20, 1));
        ASSERT_EQ(Call(&CHandlerSC::Sign, a), CKR_OK);
        EXPECT_EQ(g_profile.signs.back().pin, kPin);
        EXPECT_EQ(sessions.IsLoggedIn(s, CSessionTable::kUser), i < 2) << i;
    }

    // Unlimited: the session stays in.
    s = LoggedInSession(kMe, 255);
    for (int i = 0; i < 300; ++i) {
        Area a = SignArea(s, static_cast<std::uint32_t>(key), Pattern(20, 1));
        ASSERT_EQ(Call(&CHandlerSC::Sign, a), CKR_OK);
    }
    EXPECT_TRUE(sessions.IsLoggedIn(s, CSessionTable::kUser));
}

TEST_F(HandlerCryptoTest, SignThroughTheGenericProfileReachesTheCard)
{
    Identify();
    g_profile.useBaseSign = true;
    // A key of 16 bytes at 3F00/5015/4401.
    CK_OBJECT_HANDLE key = AddKey(0x8001, 16, {0x3F, 0x00, 0x50, 0x15, 0x44, 0x01}, 0x8002);
    std::uint32_t s = LoggedInSession();
    // The card refuses the key file: the driver's code, and the area stays as sent.
    reader->SetScript({{"A0 A4 08 00 04 50 15 44 01", "69 82"}});
    Area a = SignArea(s, static_cast<std::uint32_t>(key), Pattern(10, 0x21));
    Area before = a;
    EXPECT_EQ(Call(&CHandlerSC::Sign, a), CKR_PIN_INCORRECT);
    EXPECT_TRUE(reader->Done()) << reader->Report();
    EXPECT_EQ(a.bytes, before.bytes);
    // The key file is there, but the plain ISO card computes nothing.
    reader->SetScript({{"A0 A4 08 00 04 50 15 44 01", "90 00"}});
    EXPECT_EQ(Call(&CHandlerSC::Sign, a), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(reader->Done()) << reader->Report();
    EXPECT_EQ(a.bytes, before.bytes);
    // The right-aligned block went to the driver, not into the area.
    EXPECT_EQ(g_profile.signs.back().data, Pattern(10, 0x21));
    // A failed operation spends no PIN use and logs nobody out.
    EXPECT_TRUE(handler->Sessions().IsLoggedIn(s, CSessionTable::kUser));
    EXPECT_EQ(handler->Sessions().GetCachedPinLength(1), kPin.size());
}

TEST_F(HandlerCryptoTest, SignTracesNeitherBlockNorPin)
{
    const std::string trace = dir + "/trace.txt";
    TraceSetPath(trace.c_str());
    Identify();
    CK_OBJECT_HANDLE key = AddKey(0x8001);
    std::uint32_t s = LoggedInSession();
    g_profile.signOutput = Bytes(128, 'R');
    Area ok = SignArea(s, static_cast<std::uint32_t>(key), Bytes(20, 'Q'));
    ASSERT_EQ(Call(&CHandlerSC::Sign, ok), CKR_OK);
    g_profile.signResult = CKR_FUNCTION_FAILED;
    Area failing = SignArea(s, static_cast<std::uint32_t>(key), Bytes(20, 'Q'));
    ASSERT_EQ(Call(&CHandlerSC::Sign, failing), CKR_FUNCTION_FAILED);
    TraceSetPath(nullptr);
    std::string text = ReadText(trace);
    EXPECT_NE(text.find("CHandlerSC::Sign() Key operation failed"), std::string::npos) << text;
    EXPECT_EQ(text.find("QQQQ"), std::string::npos);
    EXPECT_EQ(text.find("RRRR"), std::string::npos);
    EXPECT_EQ(text.find("1234"), std::string::npos);
}

// ---------------------------------------------------------------- FN_GENERATE_RANDOM

TEST_F(HandlerCryptoTest, RandomComesFromTheCardInChallengeChunks)
{
    Identify();
    reader->SetScript({{"A0 84 00 00 08", "01 02 03 04 05 06 07 08 90 00"},
                       {"A0 84 00 00 08", "11 12 13 14 15 16 17 18 90 00"},
                       {"A0 84 00 00 04", "21 22 23 24 90 00"}});
    Area a;
    a.Put(0, 0xDEADBEEF); // not read
    a.Put(4, 20);
    ASSERT_EQ(Call(&CHandlerSC::GenerateRandom, a), CKR_OK);
    EXPECT_TRUE(reader->Done()) << reader->Report();
    EXPECT_EQ(a.Word(0), 0xDEADBEEFu);
    EXPECT_EQ(a.Word(4), 20u); // the length stays as sent
    EXPECT_EQ(a.At(8, 20), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x21, 0x22,
                                   0x23, 0x24}));
    for (std::size_t i = 28; i < kIpcDataSize; ++i)
        ASSERT_EQ(a.bytes[i], 0) << "byte " << i;

    // The whole field: 512 challenges of 8 bytes, up to the area's last byte.
    reader->SetScript({{"A0 84 00 00 08", "A5 A5 A5 A5 A5 A5 A5 A5 90 00", 0, true}});
    Area full;
    full.Put(4, 4096);
    ASSERT_EQ(Call(&CHandlerSC::GenerateRandom, full), CKR_OK);
    EXPECT_EQ(reader->CommandsSeen(), 512u);
    EXPECT_EQ(full.At(8, 4096), Bytes(4096, 0xA5));
    EXPECT_EQ(full.Word(4), 4096u);

    // Nothing wanted: nothing asked of the card.
    reader->SetScript({});
    Area zero;
    EXPECT_EQ(Call(&CHandlerSC::GenerateRandom, zero), CKR_OK);
    EXPECT_EQ(reader->CommandsSeen(), 0u);
}

TEST_F(HandlerCryptoTest, RandomRefusesHostileLengthsAndPassesCardErrorsOn)
{
    Identify();
    reader->SetScript({});
    for (std::uint32_t wanted : {4097u, 0x10000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(wanted);
        Area a;
        a.Put(4, wanted);
        Area before = a;
        EXPECT_EQ(Call(&CHandlerSC::GenerateRandom, a), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(a.bytes, before.bytes);
    }
    EXPECT_EQ(reader->CommandsSeen(), 0u);

    // A card without a generator: the driver's code for its status word.
    reader->SetScript({{"A0 84 00 00 08", "6D 00"}});
    Area a;
    a.Put(4, 8);
    EXPECT_EQ(Call(&CHandlerSC::GenerateRandom, a), CKR_DEVICE_ERROR);
    EXPECT_TRUE(reader->Done()) << reader->Report();
    // A card pulled mid-way: the reader's code.
    reader->SetScript({{"A0 84 00 00 08", "01 02 03 04 05 06 07 08 90 00"},
                       {"A0 84 00 00 08", "", 0, false, CKR_TOKEN_NOT_PRESENT}});
    a.Put(4, 16);
    EXPECT_EQ(Call(&CHandlerSC::GenerateRandom, a), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(a.Word(4), 16u);
}

TEST_F(HandlerCryptoTest, RequestsIdentifyTheCardFirst)
{
    // No card driver yet: the request binds one.
    ASSERT_EQ(handler->Card(), nullptr);
    reader->SetScript({{"A0 84 00 00 02", "AB CD 90 00"}});
    Area a;
    a.Put(4, 2);
    ASSERT_EQ(Call(&CHandlerSC::GenerateRandom, a), CKR_OK);
    EXPECT_NE(handler->Card(), nullptr);
    EXPECT_NE(handler->Profile(), nullptr);
    EXPECT_EQ(a.At(8, 2), (Bytes{0xAB, 0xCD}));

    // Without a reader every request answers what the identification answers.
    CHandlerSC bare(discovery);
    std::uint32_t s = 0;
    ASSERT_EQ(bare.Sessions().OpenSession(&s, CKF_SERIAL_SESSION, 0), CKR_OK);
    Area sign = SignArea(s, 0x10001, Pattern(8, 0));
    Area random;
    bare.Lock(true);
    EXPECT_EQ(bare.Sign(1, sign.area), CKR_GENERAL_ERROR);
    EXPECT_EQ(bare.GenerateRandom(1, random.area), CKR_GENERAL_ERROR);
    bare.Unlock();
}

} // namespace
