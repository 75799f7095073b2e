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

#include "common/AttributeList.h"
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

// Two caller identities that differ, so that ownership checks have something to refuse. The
// fixture speaks as kMe; kOther opens the sessions that kMe must not be able to use.
constexpr std::uint64_t kMe = 7;
constexpr std::uint64_t kOther = 9;
// The same bytes as ProfileScript::userPin, so a PIN put straight into the session table and one
// sent through a real log-in look alike to the profile.
const Bytes kPin = {'1', '2', '3', '4'};

// One reader whose card plays a transcript.
class ScriptDiscovery final : public CReaderDiscovery {
public:
    // Reports success with an empty result. The tests don't depend on a search, because SetUp
    // names the reader in its call to Initialize.
    CK_RV Search(ReaderSearch, const std::vector<KnownReader>&, std::size_t, std::uint32_t,
                 std::vector<FoundReader>&) override
    {
        return CKR_OK;
    }
    // Hands the new reader to the caller and keeps a raw pointer in `last`. That pointer is good
    // as long as the owner keeps the reader, and a later Create replaces it.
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
    // Copied before the profile writes its answer, because the result goes back through the same
    // buffer and would overwrite the block.
    Bytes data;
    std::uint32_t modulusLength = 0;
    std::uint8_t index = 0;
    Bytes pin;
    // Tells a null PIN pointer from a PIN of length zero; `pin` is empty in both cases.
    bool pinGiven = false;
    Bytes keyPath;
    std::uint32_t keyReference = 0;
};
struct ProfileScript {
    // Sign is recorded in either mode. When this is set, the recorded call is then passed on to
    // CProfile::Sign.
    bool useBaseSign = false;     // the generic profile's own Sign (reaches the card)
    CK_RV signResult = CKR_OK;
    Bytes signOutput;             // replaces the data on success
    // Kept apart from signOutput so that a test can claim a length without writing that many
    // bytes. With 512 bytes of output and 513 here, the copy stays at 512 and just the claim is
    // too long.
    std::uint32_t signOutputLength = 0xFFFFFFFF; // the length reported; default the output's size
    std::vector<SignCall> signs;

    // Key-pair generation: what came in, and the keys it reports.
    bool useBaseKeyPair = false;
    CK_RV pairResult = CKR_OK;
    int pairCalls = 0;
    Bytes pairId, pairLabel, pairPin;
    bool pairPinGiven = false;
    std::uint8_t pairIndex = 0, pairObjectByte = 0, pairProtection = 0;
    std::uint32_t pairUsage = 0;
    CardKeySpec pairSpec;
    Bytes privatePath = {0x3F, 0x00, 0x50, 0x15, 0x44, 0x10};
    // Like signOutputLength, a claimed length: 200 here still copies just the six bytes of
    // privatePath.
    std::uint32_t privatePathLength = 0xFFFFFFFF; // default: the path's size
    std::uint32_t privateReference = 0x8010;
    Bytes publicPath = {0x3F, 0x00, 0x50, 0x15, 0x45, 0x10};
    std::uint32_t publicReference = 0x10;
    // While this is empty, ReadFile fails with CKR_DEVICE_ERROR, which plays a card that does not
    // give the new public key back.
    Bytes publicValue;            // what ReadFile gives for the public path

    // Log-in: the PINs the card takes, and the use limit it gives a cached PIN.
    Bytes userPin = {'1', '2', '3', '4'};
    Bytes officerPin = {'8', '7', '6', '5', '4', '3', '2', '1'};
    // A result other than CKR_OK plays a profile that knows no limit. GetPinUsageLimit fills in
    // useLimit even then, so the handler has to go by the result.
    CK_RV limitResult = CKR_OK;
    // 255 stands for unlimited in these tests; 1 lets a single operation use the PIN.
    std::uint8_t useLimit = 255;
};
// Global because RecordingFactory is a plain function with no room for a context argument. SetUp
// assigns a fresh script, so settings and recorded calls do not leak from one test into the next.
ProfileScript g_profile;

class RecordingProfile final : public CProfile {
public:
    using CProfile::CProfile;
    // Sends nothing to the card, so the transcripts in the tests hold just the commands of the
    // request under test.
    CK_RV Initialize() override { return CKR_OK; }
    // Records the call first and then takes one of three ways: the generic profile, a scripted
    // failure that leaves data and length alone, or a scripted result written over the input.
    // Refused and failed operations can therefore be told apart by the size of `signs`.
    CK_RV Sign(CK_MECHANISM_TYPE mechanism, std::uint8_t* data, std::uint32_t* length, std::uint32_t modulusLength,
               std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength, const std::uint8_t* keyPath,
               std::uint32_t keyPathLength, std::uint32_t keyReference) override
    {
        SignCall c;
        c.mechanism = mechanism;
        // Here *length is still the input length; further down it becomes the reported output
        // length.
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
        // There is no room check, so signOutput must fit the handler's buffer. The longest output
        // used is 512 bytes.
        std::copy(g_profile.signOutput.begin(), g_profile.signOutput.end(), data);
        *length = g_profile.signOutputLength != 0xFFFFFFFF ? g_profile.signOutputLength
                                                           : static_cast<std::uint32_t>(g_profile.signOutput.size());
        return CKR_OK;
    }
    // Records every argument before it answers, so a test can check the request even when the
    // profile or a later step fails. The paths and references it then reports are those set in
    // g_profile.
    CK_RV GenerateKeyPair(const std::uint8_t* id, std::uint32_t idLength, const std::uint8_t* label,
                          std::uint32_t labelLength, CardKeySpec* parameters, std::uint8_t objectFlags,
                          std::uint8_t keyAttributes, std::uint32_t keyUsage, std::uint8_t index,
                          const std::uint8_t* pin, std::uint32_t pinLength, std::uint8_t* privatePath,
                          std::uint32_t* privatePathLength, std::uint32_t* privateReference, std::uint8_t* publicPath,
                          std::uint32_t* publicPathLength, std::uint32_t* publicOffset) override
    {
        ProfileScript& p = g_profile;
        ++p.pairCalls;
        p.pairId.assign(id, id + idLength);
        p.pairLabel.assign(label, label + labelLength);
        p.pairSpec = *parameters;
        p.pairObjectByte = objectFlags;
        p.pairProtection = keyAttributes;
        p.pairUsage = keyUsage;
        p.pairIndex = index;
        p.pairPinGiven = pin != nullptr;
        // A null PIN gives an empty range whatever pinLength says, so a missing PIN reads as empty
        // here and pairPinGiven keeps the difference.
        p.pairPin.assign(pin, pin + (pin ? pinLength : 0));
        if (p.useBaseKeyPair)
            return CProfile::GenerateKeyPair(id, idLength, label, labelLength, parameters, objectFlags, keyAttributes,
                                             keyUsage, index, pin, pinLength, privatePath, privatePathLength,
                                             privateReference, publicPath, publicPathLength, publicOffset);
        if (p.pairResult != CKR_OK)
            return p.pairResult;
        // Both rooms are 16 bytes.
        EXPECT_EQ(*privatePathLength, 16u);
        EXPECT_EQ(*publicPathLength, 16u);
        // Copies the path's real bytes; the length set next may claim more. This is how the test
        // with a length of 200 checks that the handler bounds what it keeps.
        std::copy(p.privatePath.begin(), p.privatePath.end(), privatePath);
        *privatePathLength = p.privatePathLength != 0xFFFFFFFF ? p.privatePathLength
                                                               : static_cast<std::uint32_t>(p.privatePath.size());
        *privateReference = p.privateReference;
        std::copy(p.publicPath.begin(), p.publicPath.end(), publicPath);
        *publicPathLength = static_cast<std::uint32_t>(p.publicPath.size());
        *publicOffset = p.publicReference;
        return CKR_OK;
    }
    // Chooses the expected PIN by index: the security officer's index takes officerPin, any other
    // index takes userPin. The card is not involved.
    CK_RV Login(std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength, bool) override
    {
        const Bytes& expected = index == pin_index::kSecurityOfficer ? g_profile.officerPin : g_profile.userPin;
        // Compares length and content together, so a PIN that merely begins with the right digits
        // is refused.
        return Bytes(pin, pin + pinLength) == expected ? CKR_OK : CKR_PIN_INCORRECT;
    }
    CK_RV GetPinUsageLimit(std::uint8_t, std::uint8_t* limit) override
    {
        *limit = g_profile.useLimit;
        // The limit is written whatever this result is. With useLimit at 1 and a failure here, a
        // handler that ignored the result would log out after one operation.
        return g_profile.limitResult;
    }
    // Serves one file, the public key, and fails for any other path. That is why generating an
    // extractable key, whose private parts are read back as well, ends in CKR_DEVICE_ERROR.
    CK_RV ReadFile(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t, std::uint8_t* buffer,
                   std::uint32_t* length, std::uint32_t, std::uint8_t, const std::uint8_t*, std::uint32_t) override
    {
        if (Bytes(path, path + pathLength) != g_profile.publicPath || g_profile.publicValue.empty())
            return CKR_DEVICE_ERROR;
        return CopyOut(g_profile.publicValue.data(), static_cast<std::uint32_t>(g_profile.publicValue.size()), buffer,
                       length);
    }
};

// A DER length header.
void PutLength(Bytes& out, std::size_t n)
{
    // Below 0x80 the length is its own header; otherwise the first byte tells how many length
    // bytes follow. 127 gives 7F, 129 gives 81 81 and 256 gives 82 01 00. Two bytes are the
    // longest form written, so n must stay below 0x10000.
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }
}

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }.
Bytes RsaPublicKey(const Bytes& modulus, const Bytes& exponent)
{
    // The body is built first because its size goes into the outer header. For the 128-byte
    // modulus 90 91 ... and exponent 01 00 01, the integers take 132 and 5 bytes, so the body is
    // 137 bytes and the whole starts with 30 81 89.
    Bytes body;
    for (const Bytes* v : {&modulus, &exponent}) {
        Bytes integer = *v;
        // A DER INTEGER is signed, so a value with its top bit set needs a leading zero to stay
        // positive. The first byte is read without a check, so neither number may be empty.
        if (integer[0] & 0x80)
            integer.insert(integer.begin(), 0);
        body.push_back(0x02);
        PutLength(body, integer.size());
        body.insert(body.end(), integer.begin(), integer.end());
    }
    Bytes out = {0x30};
    PutLength(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

CK_RV RecordingFactory(CProfile** profiles, std::uint32_t* count, CCard* card)
{
    // The raw pointer is left to the caller. Passing the card to the base class is what lets
    // useBaseSign reach the scripted reader.
    profiles[0] = new RecordingProfile(card);
    *count = 1;
    return CKR_OK;
}

// A request's data area.
struct Area {
    // Starts as zeros, so a field that a test does not set reads as 0 and bytes a request must
    // leave alone can be compared with 0.
    std::array<std::uint8_t, kIpcDataSize> bytes{};
    CDataArea area{std::span<std::uint8_t, kIpcDataSize>(bytes.data(), kIpcDataSize)};

    // Words are stored least significant byte first. IpcStoreLe32 and IpcLoadLe32 fix the order,
    // so the layout does not depend on the machine.
    void Put(std::size_t offset, std::uint32_t word) { IpcStoreLe32(bytes.data() + offset, word); }
    // Copies without a bounds check: offset plus size must stay within kIpcDataSize, and a long
    // value runs into the fields behind it.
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
    // The block may be at most 512 bytes, since 12 + 512 = 524 is where the mechanism starts.
    // Tests of wrong lengths build a valid area here and then overwrite the word at +8, so the
    // bytes themselves stay harmless.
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
    // A file that cannot be opened gives an empty string and no error, so a caller that looks for
    // missing text should also look for text that must be there.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Bytes Pattern(std::size_t n, std::uint8_t start)
{
    // Bytes count up from `start` and wrap at 256, so Pattern(512, 9) runs through the byte values
    // twice. Shifted, shortened or swapped data shows up in a comparison, which a constant fill
    // would hide.
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(start + i);
    return b;
}

// Sets up a handler with one scripted reader and the recording profile, with kMe as caller. The
// card is not identified yet; a test calls Identify() itself or lets its first request do it.
class HandlerCryptoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = suite::test::ScratchDir("handler_crypto");
        // Points into the scratch directory, so the tests do not depend on a card definition file
        // installed on the machine. TearDown takes the setting back, as it is static and would
        // outlive the fixture.
        CCard::SetCardDefinitionFile((dir + "/smartcard.def").c_str());
        // Must come before anything that can reach the profile, since the script is shared by all
        // tests in the process.
        g_profile = ProfileScript();
        handler = std::make_unique<CHandlerSC>(discovery);
        // Set before the card is identified, because identification is what creates the profile
        // through this factory.
        handler->SetProfileFactory(RecordingFactory);
        ASSERT_TRUE(handler->Lock(true));
        ASSERT_EQ(handler->Initialize("Scripted", 16, 0, 2, 9600), CKR_OK);
        handler->Unlock();
        // Initialize has called Create by now, so `last` is the reader inside the handler. The
        // fixture borrows it and must not delete it.
        reader = discovery.last;
        ASSERT_NE(reader, nullptr);
        handler->SetCaller(kMe);
    }
    void TearDown() override
    {
        // The handler goes first, while the discovery it was built with still exists. From here on
        // `reader` dangles.
        handler.reset();
        // A test that stops at a failed ASSERT skips its own call, so the trace is turned off here
        // as well.
        TraceSetPath(nullptr);
        CCard::SetCardDefinitionFile(nullptr);
    }

    // A card private key as the object loader builds it.
    CK_OBJECT_HANDLE AddKey(std::uint32_t flags, std::size_t modulusBytes = 128,
                            const Bytes& path = {0x3F, 0x00, 0x50, 0x15, 0x44, 0x01}, CK_ULONG reference = 0x8002,
                            CK_OBJECT_CLASS objectClass = CKO_PRIVATE_KEY)
    {
        // Builds the object with the three vendor attributes the handler uses: 0x80000001 the card
        // path, 0x80000002 the key reference and 0x80000003 the flags. The low byte of the flags
        // holds the application slot bits: 0x8001 belongs to slot 1, 0x8002 to slot 2, and 0x80FF
        // to every slot.
        auto* object = new CPkcsObject();
        EXPECT_EQ(object->SetULong(CKA_CLASS, objectClass), CKR_OK);
        EXPECT_EQ(object->SetULong(CKA_KEY_TYPE, CKK_RSA), CKR_OK);
        // The content is arbitrary; the signing tests look at the length, which reaches the
        // profile as modulusLength.
        Bytes modulus(modulusBytes, 0xC5);
        // With zero bytes the attribute is left out altogether instead of being stored empty,
        // which gives a key without a modulus.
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
    // A read-write session that `owner` opens on the application slot (FN_OPENSESSION).
    std::uint32_t Open(std::uint64_t owner = kMe, std::uint8_t slotBit = 1)
    {
        // The session belongs to whoever is the caller at that moment, so the caller is switched
        // for the request and then set back to kMe. A test that wants to go on as another owner
        // must call SetCaller again afterwards.
        Area a;
        a.Put(8, CKF_SERIAL_SESSION | CKF_RW_SESSION);
        handler->SetCaller(owner);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot
        // stand in a function that returns one.
        EXPECT_EQ(Call(&CHandlerSC::OpenSession, a, slotBit), CKR_OK);
        handler->SetCaller(kMe);
        return a.Word(0);
    }
    // A session of `owner` on slot 1, with the user logged in and the PIN cached.
    std::uint32_t LoggedInSession(std::uint64_t owner = kMe, std::uint8_t limit = 255)
    {
        // Writes the log-in and the PIN straight into the session table, past FN_LOGIN and the
        // profile. This lets a test pick the use limit freely; SignAfterRealLogins takes the full
        // way instead.
        std::uint32_t s = Open(owner);
        EXPECT_EQ(handler->Sessions().Login(s, CKU_USER), CKR_OK);
        EXPECT_EQ(handler->Sessions().SetCachedPin(1, kPin.data(), static_cast<std::uint32_t>(kPin.size()), limit,
                                                   owner),
                  CKR_OK);
        return s;
    }
    // One request the way the dispatcher makes it.
    template <typename Method>
    CK_RV Call(Method method, Area& a, std::uint8_t slotBit = 1)
    {
        // The handler's lock is held for the whole request and released before the result is
        // checked, so the tests may inspect sessions and objects afterwards.
        handler->Lock(true);
        CK_RV rv = (handler.get()->*method)(slotBit, a.area);
        handler->Unlock();
        return rv;
    }
    // Identifies the card (the recording profile needs nothing from it).
    void Identify()
    {
        // IdentifyCard is called directly and not through Call, so the lock is taken here.
        handler->Lock(true);
        ASSERT_EQ(handler->IdentifyCard(), CKR_OK);
        handler->Unlock();
    }

    std::string dir;
    // Declared before the handler: members are destroyed in reverse order, so the discovery
    // outlives the handler that refers to it.
    ScriptDiscovery discovery;
    std::unique_ptr<CHandlerSC> handler;
    // Owned by the handler; used to set transcripts and to read what was sent.
    ScriptedReader* reader = nullptr;
};

// ---------------------------------------------------------------- FN_SIGN

TEST_F(HandlerCryptoTest, SignHandsTheKeyAndPinToTheProfileAndWritesTheResult)
{
    Identify();
    CK_OBJECT_HANDLE key = AddKey(0x8001);
    std::uint32_t s = LoggedInSession();
    // The block runs from 0x10 to 0x32 and the result from 0x80 to 0xFF. They share no value, so
    // input left behind in the result would show.
    const Bytes block = Pattern(35, 0x10);
    g_profile.signOutput = Pattern(128, 0x80);
    // A mechanism other than SignArea's default, so a value fixed in the handler would not pass.
    Area a = SignArea(s, static_cast<std::uint32_t>(key), block, CKM_RSA_X_509);
    Area before = a;

    ASSERT_EQ(Call(&CHandlerSC::Sign, a), CKR_OK);
    ASSERT_EQ(g_profile.signs.size(), 1u);
    const SignCall& c = g_profile.signs[0];
    EXPECT_EQ(c.mechanism, static_cast<CK_MECHANISM_TYPE>(CKM_RSA_X_509));
    EXPECT_EQ(c.data, block);
    EXPECT_EQ(c.modulusLength, 128u);
    // The PIN index is the request's slot bit, here 1; the call from slot 2 in the next test gives
    // 2.
    EXPECT_EQ(c.index, 1);
    EXPECT_EQ(c.pin, kPin);
    EXPECT_EQ(c.keyPath, (Bytes{0x3F, 0x00, 0x50, 0x15, 0x44, 0x01}));
    EXPECT_EQ(c.keyReference, 0x8002u);

    // +8 the result's length, +12 the result; everything else as sent.
    EXPECT_EQ(a.Word(8), 128u);
    EXPECT_EQ(a.At(12, 128), g_profile.signOutput);
    for (std::size_t i = 0; i < kIpcDataSize; ++i) {
        // Bytes 8 to 139 are the length word and the 128 result bytes. The rest, including the
        // mechanism at +524 and the session and key words in front, must be as the client sent it.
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
    // The low byte 0x02 leaves out slot 1, so requests on slot 1 must not find this key although
    // the handle is valid.
    CK_OBJECT_HANDLE otherSlotsKey = AddKey(0x8002);
    CK_OBJECT_HANDLE sharedKey = AddKey(0x80FF);
    // Flagged for slot 1, so it is refused for its class and not for its slot.
    CK_OBJECT_HANDLE certificate = AddKey(0x0001, 128, {0x3F, 0x00}, 0, CKO_CERTIFICATE);
    std::uint32_t mine = LoggedInSession();
    std::uint32_t theirs = LoggedInSession(kOther);
    std::uint32_t notLoggedIn = Open(), officer = Open();
    ASSERT_EQ(handler->Sessions().Login(officer, CKU_SO), CKR_OK);
    // Logged in, but no PIN is cached for slot 2. The shared-key part below relies on that.
    std::uint32_t onSecondSlot = Open(kMe, 2);
    ASSERT_EQ(handler->Sessions().Login(onSecondSlot, CKU_USER), CKR_OK);
    g_profile.signOutput = Pattern(128, 1);

    // `length` is what the area claims at +8; the block behind it is 20 bytes in every case.
    struct Case {
        const char* what;
        std::uint32_t session;
        CK_OBJECT_HANDLE key;
        std::uint32_t length;
        CK_RV expected;
    };
    // Each row departs from a valid request in one point, so the expected code names the check
    // that caught it. 513 is one more than the field holds, and 0xFFFFFFFF would wrap if an offset
    // were added to it before the comparison.
    const Case cases[] = {
        {"block longer than its field", mine, key, 513, CKR_ARGUMENTS_BAD},
        {"length word at its largest", mine, key, 0xFFFFFFFF, CKR_ARGUMENTS_BAD},
        {"session never opened", 100, key, 20, CKR_SESSION_HANDLE_INVALID},
        {"session beyond the table", 128, key, 20, CKR_SESSION_HANDLE_INVALID},
        {"another connection's session", theirs, key, 20, CKR_SESSION_HANDLE_INVALID},
        {"a session of another application slot", onSecondSlot, key, 20, CKR_SESSION_HANDLE_INVALID},
        {"unknown key handle", mine, 0x100FE, 20, CKR_KEY_HANDLE_INVALID},
        {"key of another application slot", mine, otherSlotsKey, 20, CKR_KEY_HANDLE_INVALID},
        {"a certificate is no key", mine, certificate, 20, CKR_KEY_HANDLE_INVALID},
        {"no login on the session", notLoggedIn, key, 20, CKR_USER_NOT_LOGGED_IN},
        {"only the security officer logged in", officer, key, 20, CKR_USER_NOT_LOGGED_IN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Area a = SignArea(c.session, static_cast<std::uint32_t>(c.key), Pattern(20, 0x40));
        // Replaces the true length that SignArea wrote.
        a.Put(8, c.length);
        Area before = a;
        EXPECT_EQ(Call(&CHandlerSC::Sign, a), c.expected);
        EXPECT_EQ(a.bytes, before.bytes);
    }
    // The codes alone would not show that the checks come before the operation; an empty record
    // does.
    EXPECT_TRUE(g_profile.signs.empty());

    // A key that every application slot shares signs from slot 1 and slot 2.
    Area shared = SignArea(mine, static_cast<std::uint32_t>(sharedKey), Pattern(20, 0x40));
    // The flags 0x80FF have both bit 1 and bit 2 set, so the same handle passes the slot check
    // from either slot.
    EXPECT_EQ(Call(&CHandlerSC::Sign, shared), CKR_OK);
    Area fromSecond = SignArea(onSecondSlot, static_cast<std::uint32_t>(sharedKey), Pattern(20, 0x40));
    EXPECT_EQ(Call(&CHandlerSC::Sign, fromSecond, 2), CKR_OK);
    ASSERT_EQ(g_profile.signs.size(), 2u);
    EXPECT_EQ(g_profile.signs[1].index, 2);
    // Slot 2 has no cached PIN (slot 1's is not lent): the profile gets none,
    // and the login stays.
    EXPECT_FALSE(g_profile.signs[1].pinGiven);
    EXPECT_TRUE(handler->Sessions().IsLoggedIn(onSecondSlot, CSessionTable::kUser));

    // The profile's failure comes back with the area as sent.
    g_profile.signResult = CKR_PIN_INCORRECT;
    // The same key and session are otherwise in order, so the code can only come from the profile.
    Area failing = SignArea(mine, static_cast<std::uint32_t>(key), Pattern(20, 0x40));
    Area before = failing;
    EXPECT_EQ(Call(&CHandlerSC::Sign, failing), CKR_PIN_INCORRECT);
    EXPECT_EQ(failing.bytes, before.bytes);
}

TEST_F(HandlerCryptoTest, SignBlockOfExactlyTheFieldAndHostileProfileAnswers)
{
    Identify();
    // A 512-byte modulus matches the largest block, so block, key and result all have the full
    // size.
    CK_OBJECT_HANDLE key = AddKey(0x8001, 512);
    std::uint32_t s = LoggedInSession();
    // A whole 512-byte block is the largest the field holds.
    g_profile.signOutput = Pattern(512, 3);
    Area full = SignArea(s, static_cast<std::uint32_t>(key), Pattern(512, 9));
    // Block and result each fill +12 to +523. The mechanism word follows directly, and the check
    // on +524 below would notice a write one byte too long.
    ASSERT_EQ(Call(&CHandlerSC::Sign, full), CKR_OK);
    EXPECT_EQ(g_profile.signs.back().data, Pattern(512, 9));
    EXPECT_EQ(full.Word(8), 512u);
    EXPECT_EQ(full.At(12, 512), Pattern(512, 3));
    EXPECT_EQ(full.Word(524), static_cast<std::uint32_t>(CKM_RSA_PKCS));

    // A profile that claims more than the field: nothing is written.
    g_profile.signOutputLength = 513;
    // The profile still writes 512 bytes and reports 513, so it is the reported length that the
    // handler must reject before it copies anything into the area.
    Area over = SignArea(s, static_cast<std::uint32_t>(key), Pattern(16, 9));
    Area before = over;
    EXPECT_EQ(Call(&CHandlerSC::Sign, over), CKR_GENERAL_ERROR);
    EXPECT_EQ(over.bytes, before.bytes);

    // A key path that does not fit its 16 bytes goes to the profile empty; a key
    // without modulus goes with length 0 (the profile decides).
    g_profile.signOutputLength = 0xFFFFFFFF;
    g_profile.signOutput = Pattern(4, 1);
    // A path of 17 bytes is one more than the room. The key is used all the same, with an empty
    // path instead of a cut one that could name a different file.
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
    // The PIN is still handed over for the use that exhausts it; it is dropped after the operation
    // succeeds.
    EXPECT_EQ(g_profile.signs.back().pin, kPin);
    EXPECT_FALSE(sessions.IsLoggedIn(s, CSessionTable::kAnyone));
    // The session stays open and turns into a public one, so the client can log in again on the
    // same handle.
    EXPECT_EQ(sessions.GetSessionState(s), static_cast<std::uint32_t>(CKS_RW_PUBLIC_SESSION));
    EXPECT_EQ(sessions.GetCachedPinData(1), nullptr);
    // Both the pointer and the length are cleared. A stale length beside a null pointer would
    // mislead a caller that looks at the length alone.
    EXPECT_EQ(sessions.GetCachedPinLength(1), 0u);
    Area second = SignArea(s, static_cast<std::uint32_t>(key), Pattern(20, 1));
    EXPECT_EQ(Call(&CHandlerSC::Sign, second), CKR_USER_NOT_LOGGED_IN);
    // The count is unchanged: the second request was refused before the profile was asked.
    EXPECT_EQ(g_profile.signs.size(), 1u);
    ASSERT_EQ(sessions.CloseSession(s), CKR_OK);

    // Use limit 0: no PIN goes to the card; with no PIN spent, the login stays
    // (the card decides whether it serves without one).
    s = LoggedInSession(kMe, 0);
    Area none = SignArea(s, static_cast<std::uint32_t>(key), Pattern(20, 1));
    ASSERT_EQ(Call(&CHandlerSC::Sign, none), CKR_OK);
    // The null pointer matters here; an empty PIN would be an attempt to present one.
    EXPECT_FALSE(g_profile.signs.back().pinGiven);
    EXPECT_TRUE(sessions.IsLoggedIn(s, CSessionTable::kUser));
    ASSERT_EQ(sessions.CloseSession(s), CKR_OK);

    // Use limit 3: three operations, then out.
    s = LoggedInSession(kMe, 3);
    for (int i = 0; i < 3; ++i) {
        Area a = SignArea(s, static_cast<std::uint32_t>(key), Pattern(20, 1));
        ASSERT_EQ(Call(&CHandlerSC::Sign, a), CKR_OK);
        EXPECT_EQ(g_profile.signs.back().pin, kPin);
        // After the first and second operation (i = 0 and 1) the user is still logged in; the
        // third (i = 2) spends the last use.
        EXPECT_EQ(sessions.IsLoggedIn(s, CSessionTable::kUser), i < 2) << i;
    }

    // Unlimited: the session stays in.
    s = LoggedInSession(kMe, 255);
    // 300 is more than 255, so a limit of 255 that was counted down like the others would run out
    // inside the loop.
    for (int i = 0; i < 300; ++i) {
        Area a = SignArea(s, static_cast<std::uint32_t>(key), Pattern(20, 1));
        ASSERT_EQ(Call(&CHandlerSC::Sign, a), CKR_OK);
    }
    EXPECT_TRUE(sessions.IsLoggedIn(s, CSessionTable::kUser));
}

TEST_F(HandlerCryptoTest, SignThroughTheGenericProfileReachesTheCard)
{
    Identify();
    // The call is still recorded, but CProfile::Sign now runs and sends its commands to the
    // scripted reader.
    g_profile.useBaseSign = true;
    // A key of 16 bytes at 3F00/5015/4401.
    CK_OBJECT_HANDLE key = AddKey(0x8001, 16, {0x3F, 0x00, 0x50, 0x15, 0x44, 0x01}, 0x8002);
    std::uint32_t s = LoggedInSession();
    // The card refuses the key file: the driver's code, and the area stays as sent.
    reader->SetScript({{"A0 A4 08 00 04 50 15 44 01", "69 82"}});
    // Ten bytes for a 16-byte key: shorter than the modulus, so the generic profile has to place
    // the block in a longer buffer before it uses it.
    Area a = SignArea(s, static_cast<std::uint32_t>(key), Pattern(10, 0x21));
    Area before = a;
    // The scripted command selects by path from the master file: it carries 50 15 44 01, without
    // the leading 3F 00 of the key's path. The status 69 82, security status not satisfied, comes
    // back as CKR_PIN_INCORRECT.
    EXPECT_EQ(Call(&CHandlerSC::Sign, a), CKR_PIN_INCORRECT);
    // Done() asks whether the whole transcript was played, so a result reached without the
    // expected command fails here.
    EXPECT_TRUE(reader->Done()) << reader->Report();
    EXPECT_EQ(a.bytes, before.bytes);
    // The key file is there, but the plain ISO card computes nothing.
    reader->SetScript({{"A0 A4 08 00 04 50 15 44 01", "90 00"}});
    // The same area is sent again, which works because the failure before left it untouched.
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
    // Turned on before identification, so that everything from there on is covered and not just
    // the two operations.
    TraceSetPath(trace.c_str());
    Identify();
    CK_OBJECT_HANDLE key = AddKey(0x8001);
    std::uint32_t s = LoggedInSession();
    // Result, block and PIN are printable and differ from each other, so a leak can be found by a
    // plain text search and the run found tells which of the three leaked.
    g_profile.signOutput = Bytes(128, 'R');
    Area ok = SignArea(s, static_cast<std::uint32_t>(key), Bytes(20, 'Q'));
    ASSERT_EQ(Call(&CHandlerSC::Sign, ok), CKR_OK);
    // The failing path is run too, since it is the one that writes a trace line of its own.
    g_profile.signResult = CKR_FUNCTION_FAILED;
    Area failing = SignArea(s, static_cast<std::uint32_t>(key), Bytes(20, 'Q'));
    ASSERT_EQ(Call(&CHandlerSC::Sign, failing), CKR_FUNCTION_FAILED);
    TraceSetPath(nullptr);
    std::string text = ReadText(trace);
    // Shows that tracing really worked. With an empty or missing file the three searches below
    // would pass without proving anything.
    EXPECT_NE(text.find("CHandlerSC::Sign() Key operation failed"), std::string::npos) << text;
    EXPECT_EQ(text.find("QQQQ"), std::string::npos);
    EXPECT_EQ(text.find("RRRR"), std::string::npos);
    EXPECT_EQ(text.find("1234"), std::string::npos);
}

// FN_LOGIN's area: +0 session, +4 user type, +8 PIN length, +12 PIN (28).
CK_RV LoginRequest(CHandlerSC& handler, std::uint32_t session, CK_USER_TYPE user, const Bytes& pin,
                   std::uint8_t slotBit = 1)
{
    // Goes through the handler's own Login, and so through the profile's Login and its use limit.
    // The caller is whoever was set last; this helper does not change it. The PIN must fit 28
    // bytes.
    Area a;
    a.Put(0, session);
    a.Put(4, static_cast<std::uint32_t>(user));
    a.Put(8, static_cast<std::uint32_t>(pin.size()));
    a.Put(12, pin);
    handler.Lock(true);
    CK_RV rv = handler.Login(slotBit, a.area);
    handler.Unlock();
    return rv;
}

TEST_F(HandlerCryptoTest, SignAfterRealLogins)
{
    Identify();
    CK_OBJECT_HANDLE key = AddKey(0x8001);
    g_profile.signOutput = Pattern(128, 1);
    // Asks for the session's state as a client would, through FN_GETSESSIONINFO, whose answer has
    // the state at +8. It must be used as the session's owner.
    auto state = [&](std::uint32_t session) {
        Area a;
        a.Put(0, session);
        EXPECT_EQ(Call(&CHandlerSC::GetSessionInfo, a), CKR_OK);
        return a.Word(8);
    };

    // Another connection logged in on the same slot lends this one nothing.
    std::uint32_t theirs = Open(kOther);
    // Open() has set the caller back to kMe, so the other connection must be made current again
    // before its log-in.
    handler->SetCaller(kOther);
    ASSERT_EQ(LoginRequest(*handler, theirs, CKU_USER, g_profile.userPin), CKR_OK);
    handler->SetCaller(kMe);
    std::uint32_t mine = Open();
    Area lent = SignArea(mine, static_cast<std::uint32_t>(key), Pattern(20, 1));
    // Both sessions are on slot 1, so a check that looked at the slot's cached PIN and not at the
    // session's own log-in would sign here.
    EXPECT_EQ(Call(&CHandlerSC::Sign, lent), CKR_USER_NOT_LOGGED_IN);
    EXPECT_TRUE(g_profile.signs.empty());

    // The security officer's login is no user's: its PIN never goes out as the user PIN.
    ASSERT_EQ(LoginRequest(*handler, mine, CKU_SO, g_profile.officerPin), CKR_OK);
    Area officer = SignArea(mine, static_cast<std::uint32_t>(key), Pattern(20, 1));
    // A log-in exists on this very session, so it is the kind of user that must be checked and not
    // just whether somebody is logged in.
    EXPECT_EQ(Call(&CHandlerSC::Sign, officer), CKR_USER_NOT_LOGGED_IN);
    EXPECT_TRUE(g_profile.signs.empty());
    // The officer has to leave before the user can log in on the same session.
    Area logout;
    logout.Put(0, mine);
    ASSERT_EQ(Call(&CHandlerSC::Logout, logout), CKR_OK);

    // A use limit of 1: the first operation after the login serves, and the
    // session then reads as a public one.
    g_profile.useLimit = 1;
    // useLimit is set before this call because the limit is attached to the PIN when it is cached
    // at log-in.
    ASSERT_EQ(LoginRequest(*handler, mine, CKU_USER, g_profile.userPin), CKR_OK);
    EXPECT_EQ(state(mine), static_cast<std::uint32_t>(CKS_RW_USER_FUNCTIONS));
    Area first = SignArea(mine, static_cast<std::uint32_t>(key), Pattern(20, 1));
    ASSERT_EQ(Call(&CHandlerSC::Sign, first), CKR_OK);
    ASSERT_EQ(g_profile.signs.size(), 1u);
    EXPECT_EQ(g_profile.signs[0].pin, g_profile.userPin);
    EXPECT_EQ(state(mine), static_cast<std::uint32_t>(CKS_RW_PUBLIC_SESSION));
    Area second = SignArea(mine, static_cast<std::uint32_t>(key), Pattern(20, 1));
    EXPECT_EQ(Call(&CHandlerSC::Sign, second), CKR_USER_NOT_LOGGED_IN);

    // A profile without a limit: the PIN serves for ever.
    g_profile.limitResult = CKR_DEVICE_ERROR;
    // useLimit is still 1 and the fake profile still writes it; the failing result must make the
    // handler disregard it. If the 1 were taken, the second pass of the loop would be refused.
    ASSERT_EQ(LoginRequest(*handler, mine, CKU_USER, g_profile.userPin), CKR_OK);
    for (int i = 0; i < 3; ++i) {
        Area a = SignArea(mine, static_cast<std::uint32_t>(key), Pattern(20, 1));
        ASSERT_EQ(Call(&CHandlerSC::Sign, a), CKR_OK);
        EXPECT_EQ(g_profile.signs.back().pin, g_profile.userPin);
    }
    EXPECT_EQ(state(mine), static_cast<std::uint32_t>(CKS_RW_USER_FUNCTIONS));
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
    // Twenty bytes are fetched as 8 + 8 + 4. The last command asks for exactly the four that
    // remain, so no surplus has to be cut off.
    ASSERT_EQ(Call(&CHandlerSC::GenerateRandom, a), CKR_OK);
    EXPECT_TRUE(reader->Done()) << reader->Report();
    EXPECT_EQ(a.Word(0), 0xDEADBEEFu);
    EXPECT_EQ(a.Word(4), 20u); // the length stays as sent
    EXPECT_EQ(a.At(8, 20), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x21, 0x22,
                                   0x23, 0x24}));
    // The answer ends at 8 + 20 = 28, and the bytes behind it must still be zero.
    for (std::size_t i = 28; i < kIpcDataSize; ++i)
        ASSERT_EQ(a.bytes[i], 0) << "byte " << i;

    // The whole field: 512 challenges of 8 bytes, up to the area's last byte.
    reader->SetScript({{"A0 84 00 00 08", "A5 A5 A5 A5 A5 A5 A5 A5 90 00", 0, true}});
    Area full;
    full.Put(4, 4096);
    ASSERT_EQ(Call(&CHandlerSC::GenerateRandom, full), CKR_OK);
    // 4096 / 8 = 512 commands, all answered by the single step of the script.
    EXPECT_EQ(reader->CommandsSeen(), 512u);
    EXPECT_EQ(full.At(8, 4096), Bytes(4096, 0xA5));
    EXPECT_EQ(full.Word(4), 4096u);

    // Nothing wanted: nothing asked of the card.
    reader->SetScript({});
    // The zeroed area has length 0 at +4. With an empty transcript, a command sent anyway would
    // have no answer.
    Area zero;
    EXPECT_EQ(Call(&CHandlerSC::GenerateRandom, zero), CKR_OK);
    EXPECT_EQ(reader->CommandsSeen(), 0u);
}

TEST_F(HandlerCryptoTest, RandomRefusesHostileLengthsAndPassesCardErrorsOn)
{
    Identify();
    reader->SetScript({});
    // 4097 is one too many. 0x10000 becomes 0 if cut to 16 bits, 0x7FFFFFFF is the largest signed
    // value, and 0xFFFFFFFF is -1 when read as signed and wraps to 7 when the offset 8 is added.
    // Each would slip past a different careless comparison.
    for (std::uint32_t wanted : {4097u, 0x10000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(wanted);
        Area a;
        a.Put(4, wanted);
        Area before = a;
        EXPECT_EQ(Call(&CHandlerSC::GenerateRandom, a), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(a.bytes, before.bytes);
    }
    // Shows that the lengths were refused before the first command.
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
    // Two chunks are needed. The first succeeds and the second fails, and the failure of the later
    // one must decide the result although eight bytes had already arrived.
    a.Put(4, 16);
    EXPECT_EQ(Call(&CHandlerSC::GenerateRandom, a), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(a.Word(4), 16u);
}

TEST_F(HandlerCryptoTest, RequestsIdentifyTheCardFirst)
{
    // No card driver yet: the request binds one.
    ASSERT_EQ(handler->Card(), nullptr);
    // The one step is the request's own command; binding the card needs no further entry in this
    // transcript.
    reader->SetScript({{"A0 84 00 00 02", "AB CD 90 00"}});
    Area a;
    a.Put(4, 2);
    ASSERT_EQ(Call(&CHandlerSC::GenerateRandom, a), CKR_OK);
    EXPECT_NE(handler->Card(), nullptr);
    EXPECT_NE(handler->Profile(), nullptr);
    EXPECT_EQ(a.At(8, 2), (Bytes{0xAB, 0xCD}));

    // Without a reader every request answers what the identification answers.
    CHandlerSC bare(discovery);
    // This second handler was never given a reader through Initialize. Opening a session works
    // even so, which is needed to get past the session itself in the Sign request below.
    Area open;
    // Call() is tied to the fixture's handler, so the lock is taken by hand and held across the
    // three requests.
    bare.Lock(true);
    ASSERT_EQ(bare.OpenSession(1, open.area), CKR_OK);
    // No object has this handle. The answer is still CKR_GENERAL_ERROR and not an invalid key, so
    // identification comes before the key is looked up.
    Area sign = SignArea(open.Word(0), 0x10001, Pattern(8, 0));
    Area random;
    EXPECT_EQ(bare.Sign(1, sign.area), CKR_GENERAL_ERROR);
    EXPECT_EQ(bare.GenerateRandom(1, random.area), CKR_GENERAL_ERROR);
    bare.Unlock();
}

// ---------------------------------------------------------------- FN_GENERATE_KEYPAIR

// An AttributeBlock in the full form, built from the attributes given.
class Template {
public:
    // The setters just note the attribute and return the object for chaining. The real list is
    // made in Block(), so a template can be copied, kept in a table of cases and extended after it
    // has been exported once.
    Template& Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
    {
        m_entries.push_back({type, Kind::Ulong, value, {}});
        return *this;
    }
    Template& Bool(CK_ATTRIBUTE_TYPE type, bool value)
    {
        m_entries.push_back({type, Kind::Bool, value ? CK_ULONG{1} : CK_ULONG{0}, {}});
        return *this;
    }
    Template& Value(CK_ATTRIBUTE_TYPE type, const Bytes& value)
    {
        m_entries.push_back({type, Kind::Bytes, 0, value});
        return *this;
    }
    Bytes Block() const
    {
        // Uses the same CAttributeList that clients and server share, so the tests send the real
        // encoding and not a second version of it.
        CAttributeList list;
        for (const Entry& e : m_entries) {
            CK_RV rv = e.kind == Kind::Ulong  ? list.SetULong(e.type, e.number)
                       : e.kind == Kind::Bool ? list.SetBool(e.type, e.number)
                                              : list.SetAttribute(e.type, e.bytes.data(), e.bytes.size());
            EXPECT_EQ(rv, CKR_OK);
        }
        // Two passes: with a null buffer Export gives the size needed, then it fills a buffer of
        // that size. The final resize follows the length the second pass reports.
        CK_ULONG length = 0;
        list.Export(nullptr, &length, true);
        Bytes out(length);
        EXPECT_EQ(list.Export(out.data(), &length, true), CKR_OK);
        out.resize(length);
        return out;
    }

private:
    enum class Kind { Ulong, Bool, Bytes };
    struct Entry {
        CK_ATTRIBUTE_TYPE type;
        Kind kind;
        // Carries both numbers and booleans, the latter as 1 or 0; `bytes` is used for Kind::Bytes
        // alone.
        CK_ULONG number;
        Bytes bytes;
    };
    std::vector<Entry> m_entries;
};

const Bytes kKeyId = {0x4B, 0x31};
const Bytes kKeyLabel = {'M', 'y', ' ', 'k', 'e', 'y'};
// 65537 with the most significant byte first, the order both the template and the DER encoding
// use.
const Bytes kExponent = {0x01, 0x00, 0x01};

Template PrivateTemplate()
{
    // CKA_MODIFIABLE is left out on purpose of the checks below: an absent attribute counts as
    // modifiable, which gives the 0x40 in the expected object byte.
    Template t;
    t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY)
        .Ulong(CKA_KEY_TYPE, CKK_RSA)
        .Value(CKA_ID, kKeyId)
        .Value(CKA_LABEL, kKeyLabel)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, true)
        .Bool(CKA_SENSITIVE, true)
        .Bool(CKA_EXTRACTABLE, false)
        .Bool(CKA_SIGN, true)
        .Bool(CKA_DECRYPT, true);
    return t;
}

Template PublicTemplate(CK_ULONG bits = 1024)
{
    // Carries neither an ID nor a label, so the ones found later on the public key must come from
    // the private template. The default of 1024 bits matches the 128-byte modulus of the fixture.
    Template t;
    t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_MODULUS_BITS, bits).Value(CKA_PUBLIC_EXPONENT, kExponent);
    return t;
}

// FN_GENERATE_KEYPAIR's area.
Area PairArea(std::uint32_t session, const Bytes& privateBlock, const Bytes& publicBlock)
{
    // Each template field holds 2048 bytes: the private one runs from +8 to +2055 and the public
    // one from +2060 to +4107. The two result handles follow at +4108 and +4112. A longer block
    // would run into the next field.
    Area a;
    a.Put(0, session);
    a.Put(4, static_cast<std::uint32_t>(privateBlock.size()));
    a.Put(8, privateBlock);
    a.Put(2056, static_cast<std::uint32_t>(publicBlock.size()));
    a.Put(2060, publicBlock);
    return a;
}

// Adds a readable public key and an identified card, so that GenerateKeyPair can succeed without
// further set-up.
class HandlerKeyPairTest : public HandlerCryptoTest {
protected:
    void SetUp() override
    {
        HandlerCryptoTest::SetUp();
        // Set after the base SetUp, which replaces g_profile and would wipe publicValue. The
        // modulus starts with 0x90, so its encoding gets a leading zero that the handler has to
        // strip again.
        modulus = Pattern(128, 0x90);
        g_profile.publicValue = RsaPublicKey(modulus, kExponent);
        Identify();
    }
    Bytes Value(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type)
    {
        // Acquire and Release go in pairs; the early return has nothing to release. A missing
        // attribute gives an empty result, as an empty value does.
        CPkcsObject* o = handler->Objects().Acquire(handle);
        EXPECT_NE(o, nullptr);
        if (!o)
            return {};
        CByteBuffer b;
        Bytes out;
        if (o->GetBuffer(type, &b) == CKR_OK)
            out.assign(b.Data(), b.Data() + b.Length());
        handler->Objects().Release(handle);
        return out;
    }
    CK_ULONG Ulong(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type)
    {
        CPkcsObject* o = handler->Objects().Acquire(handle);
        // Stays in place when the object cannot be acquired, so the comparison in the test fails
        // instead of a null pointer being used.
        CK_ULONG v = 0xFFFFFFFF;
        if (o) {
            o->GetULong(type, &v);
            handler->Objects().Release(handle);
        }
        return v;
    }
    bool IsTrue(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type)
    {
        // A missing object reads as false too, so an EXPECT_FALSE on this needs a separate check
        // that the handle is valid.
        CPkcsObject* o = handler->Objects().Acquire(handle);
        bool v = o && o->IsBool(type, CK_TRUE);
        if (o)
            handler->Objects().Release(handle);
        return v;
    }

    Bytes modulus;
};

TEST_F(HandlerKeyPairTest, GeneratesOnTheCardAndBuildsBothObjects)
{
    std::uint32_t s = LoggedInSession();
    const Bytes privateBlock = PrivateTemplate().Block(), publicBlock = PublicTemplate(1024).Block();
    Area a = PairArea(s, privateBlock, publicBlock);
    Area before = a;
    ASSERT_EQ(Call(&CHandlerSC::GenerateKeyPair, a), CKR_OK);

    // What the profile was asked.
    ASSERT_EQ(g_profile.pairCalls, 1);
    EXPECT_EQ(g_profile.pairId, kKeyId);
    EXPECT_EQ(g_profile.pairLabel, kKeyLabel);
    EXPECT_EQ(g_profile.pairSpec.keyClass, 0u);
    EXPECT_EQ(g_profile.pairSpec.keyType, 2u);
    EXPECT_EQ(g_profile.pairSpec.generateOnCard, 1);
    EXPECT_EQ(g_profile.pairSpec.usageBits, 0x80 | 0x10); // digitalSignature, dataEncipherment
    EXPECT_EQ(g_profile.pairSpec.modulusBits, 1024u);
    EXPECT_EQ(g_profile.pairSpec.publicExponent.length, 3u);
    EXPECT_EQ(Bytes(g_profile.pairSpec.publicExponent.bytes, g_profile.pairSpec.publicExponent.bytes + 3), kExponent);
    // Both stay empty because the key is made on the card: the size and the public exponent are
    // all the request supplies.
    EXPECT_EQ(g_profile.pairSpec.modulus.length, 0u);
    EXPECT_EQ(g_profile.pairSpec.privateExponent.length, 0u);
    EXPECT_EQ(g_profile.pairObjectByte, 0xC0);  // private, modifiable
    EXPECT_EQ(g_profile.pairProtection, 0x88);  // sensitive, local
    EXPECT_EQ(g_profile.pairUsage, 0x6000u);    // decrypt, sign
    EXPECT_EQ(g_profile.pairIndex, 1);
    EXPECT_EQ(g_profile.pairPin, kPin);

    // +4108 the private key, +4112 the public key; the templates stay as sent.
    CK_OBJECT_HANDLE privateKey = a.Word(4108), publicKey = a.Word(4112);
    ASSERT_TRUE(handler->Objects().IsValidHandle(privateKey));
    ASSERT_TRUE(handler->Objects().IsValidHandle(publicKey));
    EXPECT_NE(privateKey, publicKey);
    for (std::size_t i = 0; i < kIpcDataSize; ++i) {
        // The eight bytes from 4108 to 4115 are the two handles, the one part of the area that may
        // change.
        if (i < 4108 || i >= 4116) {
            ASSERT_EQ(a.bytes[i], before.bytes[i]) << "byte " << i;
        }
    }

    EXPECT_EQ(Ulong(privateKey, CKA_CLASS), static_cast<CK_ULONG>(CKO_PRIVATE_KEY));
    EXPECT_EQ(Ulong(publicKey, CKA_CLASS), static_cast<CK_ULONG>(CKO_PUBLIC_KEY));
    for (CK_OBJECT_HANDLE h : {privateKey, publicKey}) {
        EXPECT_EQ(Value(h, CKA_ID), kKeyId);
        EXPECT_EQ(Value(h, CKA_LABEL), kKeyLabel);
        EXPECT_TRUE(IsTrue(h, CKA_LOCAL));
        // The modulus is read from the public key file and given to both objects. It has its 128
        // bytes again, without the zero that the encoding added.
        EXPECT_EQ(Value(h, CKA_MODULUS), modulus);
    }
    // The flags are put together as protection, object byte and slot: 0x88, 0xC0 and 0x01 make
    // 0x88C001. The public key loses the private bit 0x80 of the object byte, which makes
    // 0x884001.
    EXPECT_EQ(Ulong(privateKey, 0x80000003UL), 0x88C001u);
    EXPECT_EQ(Ulong(publicKey, 0x80000003UL), 0x884001u);
    EXPECT_TRUE(IsTrue(privateKey, CKA_PRIVATE));
    EXPECT_FALSE(IsTrue(publicKey, CKA_PRIVATE));
    EXPECT_EQ(Value(privateKey, 0x80000001UL), g_profile.privatePath);
    EXPECT_EQ(Ulong(privateKey, 0x80000002UL), 0x8010u);
    EXPECT_EQ(Value(publicKey, 0x80000001UL), g_profile.publicPath);
    EXPECT_EQ(Ulong(publicKey, 0x80000002UL), 0x10u);

    // The new key signs at once, with the modulus length it took from the public key.
    g_profile.signOutput = Pattern(128, 5);
    // Nothing is reloaded in between: the object made by the generation must itself carry path,
    // reference and modulus for the signing request.
    Area sign = SignArea(s, static_cast<std::uint32_t>(privateKey), Pattern(20, 1));
    ASSERT_EQ(Call(&CHandlerSC::Sign, sign), CKR_OK);
    EXPECT_EQ(g_profile.signs.back().modulusLength, 128u);
    EXPECT_EQ(g_profile.signs.back().keyPath, g_profile.privatePath);
    EXPECT_EQ(g_profile.signs.back().keyReference, 0x8010u);
}

TEST_F(HandlerKeyPairTest, TemplateBytesBecomeFlagsAsGiven)
{
    std::uint32_t s = LoggedInSession();
    // The key usage reaches the profile in two encodings: recordUsage is the byte inside
    // CardKeySpec, and usage is the separate argument. Both come from the same template attributes
    // and are checked side by side.
    struct Case {
        const char* what;
        Template privateTemplate;
        std::uint8_t objectByte, protection, recordUsage;
        std::uint32_t usage;
        CK_RV expected = CKR_OK;
    };
    Template bare;
    bare.Ulong(CKA_KEY_TYPE, CKK_RSA);
    // The usage adds up from 0x6000 for decrypt and sign, 0x1000 for sign-recover and 0x0400 for
    // unwrap, which makes 0x7400. In the byte form sign and sign-recover share 0x80, so 0x80, 0x20
    // and 0x10 make 0xB0.
    Template everything;
    everything.Ulong(CKA_KEY_TYPE, CKK_RSA)
        .Bool(CKA_PRIVATE, true)
        .Bool(CKA_MODIFIABLE, true)
        .Bool(CKA_SENSITIVE, true)
        .Bool(CKA_EXTRACTABLE, true)
        .Bool(CKA_ALWAYS_SENSITIVE, true)
        .Bool(CKA_NEVER_EXTRACTABLE, true)
        .Bool(CKA_DECRYPT, true)
        .Bool(CKA_SIGN, true)
        .Bool(CKA_SIGN_RECOVER, true)
        .Bool(CKA_UNWRAP, true);
    Template fixed;
    fixed.Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_MODIFIABLE, false).Bool(CKA_PRIVATE, false).Bool(CKA_SIGN_RECOVER, true);
    // CKA_SIGN is present but false and must count like an absent one; a test for mere presence
    // would add the sign bits.
    Template unwrapOnly;
    unwrapOnly.Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_UNWRAP, true).Bool(CKA_SIGN, false);
    Case cases[] = {
        {"nothing but the key type", bare, 0x40, 0x08, 0x00, 0x0000},
        // An extractable key's parts are read from the card, which does not give them here.
        {"every flag", everything, 0xC0, 0xF8, 0xB0, 0x7400, CKR_DEVICE_ERROR},
        {"not modifiable, sign-recover", fixed, 0x00, 0x08, 0x80, 0x1000},
        {"unwrap only", unwrapOnly, 0x40, 0x08, 0x20, 0x0400},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Area a = PairArea(s, c.privateTemplate.Block(), PublicTemplate().Block());
        ASSERT_EQ(Call(&CHandlerSC::GenerateKeyPair, a), c.expected);
        // These hold for the failing case too, since the profile records the call before the
        // handler reads any key parts back.
        EXPECT_EQ(g_profile.pairObjectByte, c.objectByte);
        EXPECT_EQ(g_profile.pairProtection, c.protection);
        EXPECT_EQ(g_profile.pairSpec.usageBits, c.recordUsage);
        EXPECT_EQ(g_profile.pairUsage, c.usage);
        EXPECT_TRUE(g_profile.pairId.empty());
        EXPECT_TRUE(g_profile.pairLabel.empty());
        // For the bare template: 0x08 shifted by 16, 0x40 shifted by 8 and slot 1 give 0x084001.
        const std::uint32_t flags = std::uint32_t{c.protection} << 16 | std::uint32_t{c.objectByte} << 8 | 1;
        if (c.expected == CKR_OK) {
            EXPECT_EQ(Ulong(a.Word(4108), 0x80000003UL), flags);
        } else {
            // When the private parts cannot be read, the private handle is 0. The public key is
            // still built and reported, which is why the check below runs in either case.
            EXPECT_EQ(a.Word(4108), 0u);
        }
        // Clearing 0x8000 takes the private bit out of the object byte and leaves the rest alone.
        EXPECT_EQ(Ulong(a.Word(4112), 0x80000003UL), flags & ~0x8000u);
        // Each generation makes a new pair (the card paths are the same here).
        handler->Objects().RemoveAll();
    }
}

TEST_F(HandlerKeyPairTest, RefusesBadRequestsBeforeTheCard)
{
    std::uint32_t mine = LoggedInSession();
    std::uint32_t theirs = LoggedInSession(kOther);
    // Not logged in, but that is not why it is refused: key generation accepts a session without
    // log-in, as the next test shows. The slot is what is wrong.
    std::uint32_t onSecondSlot = Open(kMe, 2);
    Template noType;
    noType.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Bool(CKA_SIGN, true);
    Template dsa;
    dsa.Ulong(CKA_KEY_TYPE, CKK_DSA);
    Template noExponent;
    noExponent.Ulong(CKA_MODULUS_BITS, 1024);
    Template noBits;
    noBits.Value(CKA_PUBLIC_EXPONENT, kExponent);
    Template hugeExponent;
    // 513 bytes is one more than the 512 that the handler accepts for the exponent.
    hugeExponent.Ulong(CKA_MODULUS_BITS, 1024).Value(CKA_PUBLIC_EXPONENT, Bytes(513, 0x01));
    // One record whose value would lie far beyond the block.
    const Bytes beyond = {0x03, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0x00, 0x10, 0, 0};

    const Bytes good = PrivateTemplate().Block(), goodPublic = PublicTemplate().Block();
    struct Case {
        const char* what;
        std::uint32_t session;
        Bytes privateBlock, publicBlock;
        // The marker cannot be sent as a length itself, so the row with the largest lengths uses
        // 0xFFFFFFFE.
        std::uint32_t privateLength, publicLength; // 0xFFFFFFFF: the block's size
        CK_RV expected;
    };
    // One fault per row again, apart from the row that makes both lengths huge. 2049 is one byte
    // beyond a field, and the last row cuts a sound template by one byte so that its final record
    // no longer fits.
    const Case cases[] = {
        {"private template longer than its field", mine, good, goodPublic, 2049, 0xFFFFFFFF, CKR_ARGUMENTS_BAD},
        {"public template longer than its field", mine, good, goodPublic, 0xFFFFFFFF, 2049, CKR_ARGUMENTS_BAD},
        {"lengths at their largest", mine, good, goodPublic, 0xFFFFFFFF - 1, 0xFFFFFFFE, CKR_ARGUMENTS_BAD},
        {"another connection's session", theirs, good, goodPublic, 0xFFFFFFFF, 0xFFFFFFFF,
         CKR_SESSION_HANDLE_INVALID},
        {"session never opened", 127, good, goodPublic, 0xFFFFFFFF, 0xFFFFFFFF, CKR_SESSION_HANDLE_INVALID},
        {"a session of another application slot", onSecondSlot, good, goodPublic, 0xFFFFFFFF, 0xFFFFFFFF,
         CKR_SESSION_HANDLE_INVALID},
        {"no key type", mine, noType.Block(), goodPublic, 0xFFFFFFFF, 0xFFFFFFFF, CKR_TEMPLATE_INCOMPLETE},
        {"not RSA", mine, dsa.Block(), goodPublic, 0xFFFFFFFF, 0xFFFFFFFF, CKR_ATTRIBUTE_VALUE_INVALID},
        {"no public exponent", mine, good, noExponent.Block(), 0xFFFFFFFF, 0xFFFFFFFF, CKR_TEMPLATE_INCOMPLETE},
        {"no modulus bits", mine, good, noBits.Block(), 0xFFFFFFFF, 0xFFFFFFFF, CKR_TEMPLATE_INCOMPLETE},
        {"exponent beyond its room", mine, good, hugeExponent.Block(), 0xFFFFFFFF, 0xFFFFFFFF,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"a value beyond the block", mine, beyond, goodPublic, 0xFFFFFFFF, 0xFFFFFFFF, CKR_ARGUMENTS_BAD},
        {"a template cut short", mine, good, goodPublic, static_cast<std::uint32_t>(good.size() - 1), 0xFFFFFFFF,
         CKR_ARGUMENTS_BAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Area a = PairArea(c.session, c.privateBlock, c.publicBlock);
        // Only the length word is replaced; the block in the area stays whole, so a parser that
        // trusted the content over the length would accept it.
        if (c.privateLength != 0xFFFFFFFF)
            a.Put(4, c.privateLength);
        if (c.publicLength != 0xFFFFFFFF)
            a.Put(2056, c.publicLength);
        Area before = a;
        EXPECT_EQ(Call(&CHandlerSC::GenerateKeyPair, a), c.expected);
        EXPECT_EQ(a.bytes, before.bytes);
    }
    // No refused request reached the profile and none left a half-built object behind.
    EXPECT_EQ(g_profile.pairCalls, 0);
    EXPECT_EQ(handler->Objects().ObjectCount(), 0u);

    // A template of exactly 2048 bytes fits its field.
    Template big = PrivateTemplate();
    Bytes block = big.Block();
    // A record costs 16 bytes besides its value, so a value of 2048 - size - 16 brings the block
    // to exactly 2048. The assertion below checks this sum, so a change of the record format fails
    // there and not in the request.
    big.Value(CKA_SUBJECT, Bytes(2048 - block.size() - 16, 0x31));
    block = big.Block();
    ASSERT_EQ(block.size(), 2048u);
    Area full = PairArea(mine, block, goodPublic);
    EXPECT_EQ(Call(&CHandlerSC::GenerateKeyPair, full), CKR_OK);
    EXPECT_EQ(g_profile.pairCalls, 1);
}

TEST_F(HandlerKeyPairTest, ThePinOfTheSessionsOwnLogin)
{
    const Bytes soPin = {'8', '7', '6', '5', '4', '3', '2', '1'};
    // Cached without any officer being logged in, so that a PIN is lying ready which the plain
    // session must not be given.
    ASSERT_EQ(handler->Sessions().SetCachedPin(0x80, soPin.data(), 8, 255, kMe), CKR_OK);
    // Another session's login leaves a session without one PIN-less.
    LoggedInSession(kOther);
    // This session has no log-in. Unlike FN_SIGN, the request goes ahead, and the profile is left
    // to decide without a PIN.
    std::uint32_t plain = Open();
    Area a = PairArea(plain, PrivateTemplate().Block(), PublicTemplate().Block());
    ASSERT_EQ(Call(&CHandlerSC::GenerateKeyPair, a), CKR_OK);
    EXPECT_FALSE(g_profile.pairPinGiven);
    EXPECT_EQ(g_profile.pairIndex, 1);

    // The security officer's session gives the officer's PIN and PIN index 0x80;
    // the objects still belong to the request's application slot.
    std::uint32_t officer = Open(kMe, 2);
    ASSERT_EQ(handler->Sessions().Login(officer, CKU_SO), CKR_OK);
    // The fake profile reports the same card paths for each pair, so the first pair is removed
    // before the second is made.
    handler->Objects().RemoveAll();
    Area so = PairArea(officer, PrivateTemplate().Block(), PublicTemplate().Block());
    ASSERT_EQ(Call(&CHandlerSC::GenerateKeyPair, so, 2), CKR_OK);
    EXPECT_EQ(g_profile.pairIndex, 0x80);
    EXPECT_EQ(g_profile.pairPin, soPin);
    // The low byte is the slot bit of the request, 2. The PIN index 0x80 must not end up there, or
    // the objects would belong to the wrong slot.
    EXPECT_EQ(Ulong(so.Word(4108), 0x80000003UL) & 0xFF, 2u);
}

TEST_F(HandlerKeyPairTest, ProfileAnswersComeBack)
{
    std::uint32_t s = LoggedInSession();
    // The generic profile generates nothing.
    g_profile.useBaseKeyPair = true;
    Area a = PairArea(s, PrivateTemplate().Block(), PublicTemplate().Block());
    Area before = a;
    // The base class is reached with the same arguments, and its refusal must leave both handle
    // fields as they were sent.
    EXPECT_EQ(Call(&CHandlerSC::GenerateKeyPair, a), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(a.bytes, before.bytes);
    g_profile.useBaseKeyPair = false;
    g_profile.pairResult = CKR_DEVICE_MEMORY;
    EXPECT_EQ(Call(&CHandlerSC::GenerateKeyPair, a), CKR_DEVICE_MEMORY);
    EXPECT_EQ(a.bytes, before.bytes);
    // Objects must not be added until the profile has succeeded; after two failures the store is
    // still empty.
    EXPECT_EQ(handler->Objects().ObjectCount(), 0u);

    // A profile that reports a path beyond its 16-byte room: only the room is kept.
    g_profile.pairResult = CKR_OK;
    g_profile.privatePathLength = 200;
    // The profile writes six bytes and claims 200. Copying by the claim would read far past the
    // 16-byte buffer.
    Area longPath = PairArea(s, PrivateTemplate().Block(), PublicTemplate().Block());
    ASSERT_EQ(Call(&CHandlerSC::GenerateKeyPair, longPath), CKR_OK);
    EXPECT_EQ(Value(longPath.Word(4108), 0x80000001UL).size(), 16u);

    // A public key the card does not give back: the pair is not reported as usable.
    handler->Objects().RemoveAll();
    g_profile.privatePathLength = 0xFFFFFFFF;
    // Generation itself still succeeds; the failure comes afterwards, when the handler reads the
    // public key file.
    g_profile.publicValue.clear();
    Area unreadable = PairArea(s, PrivateTemplate().Block(), PublicTemplate().Block());
    EXPECT_EQ(Call(&CHandlerSC::GenerateKeyPair, unreadable), CKR_DEVICE_ERROR);
    EXPECT_EQ(unreadable.Word(4112), 0u);
}

} // namespace
