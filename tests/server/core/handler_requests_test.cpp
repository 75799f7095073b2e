// The request handler's token, session, login and PIN requests: their data
// areas byte by byte, their answers, the login states and the PIN cache, and
// hostile lengths and handles from a client.  The card is the simulated ISO
// card in an in-process reader; the card application is a test profile whose
// PINs, tries and answers each test sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/Trace.h"
#include "server/cards/Card.h"
#include "server/core/ApplicationHandler.h"
#include "server/core/HandlerSC.h"
#include "server/core/ReaderDiscovery.h"
#include "server/profiles/Profile.h"
#include "tests/support/SimDiscovery.h"
#include "tests/support/TestSupport.h"
#include "tools/cardsim/SimReader.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The simulated reader; a test may give it a PIN pad.
class PadReader final : public cardsim::CReaderSim {
public:
    using cardsim::CReaderSim::CReaderSim;
    // Sets the base reader's own flag, which is read again for each request, so a test can add the
    // pad after the handler has been initialised.
    void SetPinPad(bool on) { m_hasPinPad = on; }
};

using SimDiscovery = suite::test::SimDiscovery<PadReader>;

std::shared_ptr<cardsim::SimCard> IsoCard() { return suite::test::SimCardFromFixture(); }

// The card application of the test profile.
struct TestApplication {
    // Application slots beyond this count hold no token: with 1, a token information request for
    // slot bit 2 gets CKR_TOKEN_NOT_PRESENT.
    std::uint32_t pinCount = 1;
    bool loginRequired = true, userPinInitialized = true, toBeChanged = false, rng = true, initialized = true;
    CK_RV pinInfo = CKR_OK;
    PinInfo info{4, 8, 8, pin_flags::kLocal, 0};
    // Keyed by PIN index: 0x01 is the user PIN of the first application slot and 0x80 the
    // officer's. A test of the second slot must add index 2 here and in the tries, because a
    // missing entry reads as an empty PIN with no tries left.
    std::map<std::uint8_t, std::string> pins{{0x01, "739146"}, {0x80, "55218873"}};
    std::string puk = "96314852";
    std::map<std::uint8_t, std::uint8_t> tries{{0x01, 3}, {0x80, 3}};
    // The answer code of the limit query, not the limit itself. While it is an error the handler
    // caches a PIN without a use limit; once it is CKR_OK the limit below applies.
    CK_RV usageLimit = CKR_DEVICE_ERROR;
    std::uint8_t limit = 0;
    CK_RV initPin = CKR_OK;
    std::uint32_t mechanisms = 0; // 0: the generic list
    // What the profile was asked: "Login 1 739146", ...
    std::vector<std::string> calls;
    std::string initTokenLabel;
    bool privateData = false; // one private data object of slot 1
    std::vector<std::string> reads; // "1 739146": PIN index and PIN of each read
};
// Global because the handler creates the profiles through a plain function that carries no test
// context. Both the fixture and the dispatcher test assign a fresh value first, so no PIN or try
// count leaks from one test to the next.
TestApplication g_app;

std::string Text(const std::uint8_t* p, std::uint32_t n)
{
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Writes a fixed-width field without a terminator: blanks first, then the text, cut to the room.
// "Token 1" in 32 bytes leaves 25 trailing blanks.
void Pad(std::uint8_t* field, std::uint32_t room, const std::string& text)
{
    std::memset(field, ' ', room);
    std::memcpy(field, text.data(), std::min<std::size_t>(room, text.size()));
}

// Stands in for the card application. It keeps no state of its own and reads g_app on each call,
// so a test can change an answer between two requests without making the handler identify the card
// again.
class TestProfile final : public CProfile {
public:
    using CProfile::CProfile;
    CK_RV Initialize() override { return CKR_OK; }
    std::uint32_t GetPinCount() override { return g_app.pinCount; }
    // Firmware 1.3 and hardware 2.1 differ, so the token information test would notice if the two
    // version pairs were swapped on the wire.
    CK_RV GetFirmwareVersion(CK_VERSION* v) override
    {
        *v = {1, 3};
        return CKR_OK;
    }
    CK_RV GetHardwareVersion(CK_VERSION* v) override
    {
        *v = {2, 1};
        return CKR_OK;
    }
    CK_RV GetTokenLabelPadded(std::uint8_t index, std::uint8_t* f, std::uint32_t n) override
    {
        Pad(f, n, "Token " + std::to_string(index));
        return CKR_OK;
    }
    CK_RV GetManufacturerPadded(std::uint8_t* f, std::uint32_t n) override
    {
        Pad(f, n, "Card Maker");
        return CKR_OK;
    }
    CK_RV GetModelPadded(std::uint8_t* f, std::uint32_t n) override
    {
        Pad(f, n, "Model 7");
        return CKR_OK;
    }
    CK_RV GetSerialNumberPadded(std::uint8_t* f, std::uint32_t n) override
    {
        Pad(f, n, "0012345678");
        return CKR_OK;
    }
    bool IsTokenInitialized() override { return g_app.initialized; }
    bool IsUserPinInitialized(std::uint8_t) override { return g_app.userPinInitialized; }
    bool IsLoginRequired(std::uint8_t) override { return g_app.loginRequired; }
    bool IsPinToBeChanged(std::uint8_t) override { return g_app.toBeChanged; }
    bool HasRandomGenerator() override { return g_app.rng; }
    // On a failure code the caller's structure is left as it was, so the handler has to go by the
    // return value.
    CK_RV GetPinInfo(std::uint8_t, PinInfo* info) override
    {
        if (g_app.pinInfo == CKR_OK)
            *info = g_app.info;
        return g_app.pinInfo;
    }
    std::uint8_t GetPinTriesLeft(std::uint8_t index) override { return g_app.tries[index]; }
    CK_RV GetPinUsageLimit(std::uint8_t, std::uint8_t* limit) override
    {
        *limit = g_app.limit;
        return g_app.usageLimit;
    }
    // Reads the label as a null-terminated string, which relies on the handler having refused a
    // label with no end in its field. The answer itself is the base class's, and it depends on
    // whether the token is initialised.
    CK_RV InitToken(const std::uint8_t* pin, std::uint32_t length, const std::uint8_t* label) override
    {
        g_app.calls.push_back("InitToken " + Text(pin, length));
        g_app.initTokenLabel = reinterpret_cast<const char*>(label);
        return CProfile::InitToken(pin, length, label);
    }
    // Reports only a count and writes no list entries. The room offered is compared before the
    // count is overwritten: 16 places against 20 mechanisms gives CKR_BUFFER_TOO_SMALL with 20 as
    // the needed count.
    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, std::uint32_t* count) override
    {
        if (g_app.mechanisms == 0)
            return CProfile::GetMechanismList(list, count);
        bool fits = *count >= g_app.mechanisms;
        *count = g_app.mechanisms;
        return fits ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    // Appends " nosel" when the PIN's directory is not to be selected, so a test comparing with
    // "Login 1 739146" also checks that the selection was asked for.
    CK_RV Login(std::uint8_t index, const std::uint8_t* pin, std::uint32_t length, bool selectDf) override
    {
        g_app.calls.push_back("Login " + std::to_string(index) + " " + Text(pin, length) + (selectDf ? "" : " nosel"));
        return m_Check(index, g_app.pins[index], pin, length);
    }
    CK_RV InitPin(std::uint8_t index, const std::uint8_t* pin, std::uint32_t length) override
    {
        g_app.calls.push_back("InitPin " + std::to_string(index) + " " + Text(pin, length));
        if (g_app.initPin == CKR_OK)
            g_app.pins[index] = Text(pin, length);
        return g_app.initPin;
    }
    // The old PIN goes through the same check as a login, so a wrong one spends a try and a locked
    // PIN cannot be changed. The stored PIN is replaced only after that check succeeds.
    CK_RV SetPin(std::uint8_t index, const std::uint8_t* oldPin, std::uint32_t oldLength, const std::uint8_t* newPin,
                 std::uint32_t newLength) override
    {
        g_app.calls.push_back("SetPin " + std::to_string(index) + " " + Text(oldPin, oldLength) + " " +
                              Text(newPin, newLength));
        CK_RV rv = m_Check(index, g_app.pins[index], oldPin, oldLength);
        if (rv == CKR_OK)
            g_app.pins[index] = Text(newPin, newLength);
        return rv;
    }
    // Works on a locked PIN because it bypasses the try check. A wrong PUK changes neither the PIN
    // nor its tries; the right one sets the new PIN and restores three tries.
    CK_RV UnblockPin(std::uint8_t index, const std::uint8_t* newPin, std::uint32_t newLength,
                     const std::uint8_t* puk, std::uint32_t pukLength) override
    {
        g_app.calls.push_back("UnblockPin " + std::to_string(index) + " " + Text(newPin, newLength) + " " +
                              Text(puk, pukLength));
        if (Text(puk, pukLength) != g_app.puk)
            return CKR_PIN_INCORRECT;
        g_app.pins[index] = Text(newPin, newLength);
        g_app.tries[index] = 3;
        return CKR_OK;
    }

    // The index is the caller's cursor. At 0 it is raised to 1 and the single record is filled in;
    // at 1 the answer is CKR_FUNCTION_NOT_SUPPORTED, which ends the enumeration.
    CK_RV FindNextDataObject(ProfileObjectRecord* r, std::uint8_t* index) override
    {
        if (!g_app.privateData || *index > 0)
            return CKR_FUNCTION_NOT_SUPPORTED;
        ++*index;
        r->path[0] = 0x50;
        r->path[1] = 0x33;
        r->pathLength = 2;
        r->offset = 0;
        r->length = 4;
        r->idLength = 0;
        r->labelLength = 0;
        r->flags = object_flags::kPrivate | 0x01;
        return CKR_OK;
    }
    // Records each attempt before checking it, with "-" for a read without a PIN. A missing or
    // wrong PIN is refused but spends no try, unlike a login. At most four bytes are copied, fewer
    // if the caller's buffer is shorter, and the length is set to what was written.
    CK_RV ReadFile(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint8_t* buffer, std::uint32_t* length,
                   std::uint32_t, std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength) override
    {
        g_app.reads.push_back(std::to_string(index) + " " + (pin ? Text(pin, pinLength) : "-"));
        if (pin == nullptr || Text(pin, pinLength) != g_app.pins[index])
            return CKR_PIN_INCORRECT;
        std::uint32_t n = std::min<std::uint32_t>(*length, 4);
        std::memcpy(buffer, "data", n);
        *length = n;
        return CKR_OK;
    }

private:
    // A card's PIN check: a wrong PIN spends a try, the right one restores them.
    static CK_RV m_Check(std::uint8_t index, const std::string& right, const std::uint8_t* pin, std::uint32_t length)
    {
        // A reference into g_app, so the count survives this call. From 3 tries, two wrong PINs
        // return CKR_PIN_INCORRECT and leave 1; the third takes it to 0 and returns
        // CKR_PIN_LOCKED. From then on even the right PIN is refused without being compared.
        std::uint8_t& left = g_app.tries[index];
        if (left == 0)
            return CKR_PIN_LOCKED;
        if (Text(pin, length) != right) {
            --left;
            return left == 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
        }
        left = 3;
        return CKR_OK;
    }
};

// The handler calls this when it identifies a card. One profile serves the whole card, whatever
// its number of application slots; the slot's PIN index is passed to the profile's methods
// instead.
CK_RV TestFactory(CProfile** profiles, std::uint32_t* count, CCard* card)
{
    profiles[0] = new TestProfile(card);
    *count = 1;
    return CKR_OK;
}

// A request's data area with words and bytes placed by offset.
struct Area {
    // Starts as zeros, so a word a test does not place is 0 and a check for zeros can show that a
    // refused request wrote nothing. The handler works on these same bytes through the view below,
    // which is how answers are read back by offset.
    std::array<std::uint8_t, kIpcDataSize> bytes{};
    CDataArea area{std::span<std::uint8_t, kIpcDataSize>(bytes.data(), kIpcDataSize)};

    Area& Word(std::size_t offset, std::uint32_t value)
    {
        IpcStoreLe32(bytes.data() + offset, value);
        return *this;
    }
    // Copies just the text, with no terminator and no length word. Bytes after it keep what they
    // held, and the caller must place the matching length and stay inside the field.
    Area& Put(std::size_t offset, const std::string& text)
    {
        std::memcpy(bytes.data() + offset, text.data(), text.size());
        return *this;
    }
    std::uint32_t Get(std::size_t offset) const { return IpcLoadLe32(bytes.data() + offset); }
    std::string Str(std::size_t offset, std::size_t n) const { return Text(bytes.data() + offset, n); }
    bool Zero(std::size_t offset, std::size_t n) const
    {
        return std::all_of(bytes.begin() + offset, bytes.begin() + offset + n, [](std::uint8_t b) { return b == 0; });
    }
};

using Request = CK_RV (CHandlerSC::*)(std::uint8_t, CDataArea&);

// A file that cannot be opened gives an empty string, so a test that looks for the absence of a
// text should first find something that must be there.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class HandlerRequests : public ::testing::Test {
protected:
    // Connection numbers are non-zero because 0 is what the fixture sets between requests, when no
    // caller is being served.
    static constexpr std::uint64_t kMe = 1, kOther = 2;

    void SetUp() override
    {
        dir = suite::test::ScratchDir("handler_requests");
        // Points the card definition file into the scratch directory before a handler exists, so
        // the test works on a file of its own; TearDown clears the setting.
        CCard::SetCardDefinitionFile((dir + "/smartcard.def").c_str());
        g_app = TestApplication();
        // The handler gets its reader through the discovery object, so the card is put there
        // before the handler is built.
        discovery.card = IsoCard();
        handler = std::make_unique<CHandlerSC>(discovery);
        // Set before any request, because the factory is used when a request first identifies the
        // card.
        handler->SetProfileFactory(TestFactory);
        ASSERT_TRUE(handler->Lock(true));
        ASSERT_EQ(handler->Initialize("Sim Reader", 16, 0, 2, 9600), CKR_OK);
        handler->Unlock();
    }
    void TearDown() override
    {
        // The handler goes first, while the trace and the definition file are still set up. The
        // trace path is cleared here for the tests that turn it on, which do not turn it off
        // themselves.
        handler.reset();
        TraceSetPath(nullptr);
        CCard::SetCardDefinitionFile(nullptr);
    }

    // One request as the dispatcher runs it, for connection `caller`.
    CK_RV Call(Request request, Area& a, std::uint8_t slotBit = 1, std::uint64_t caller = kMe)
    {
        // The caller is set only while the lock is held and cleared before it is released, so the
        // ownership checks in the request see this connection and no later one inherits it. The
        // slot bit selects the application slot: 1 for the first, 2 for the second.
        handler->Lock(true);
        handler->SetCaller(caller);
        CK_RV rv = (handler.get()->*request)(slotBit, a.area);
        handler->SetCaller(0);
        handler->Unlock();
        return rv;
    }
    // Flags 6 open a read-write session and 4 a read-only one. The request takes them at offset 8
    // and returns the new handle at offset 0.
    std::uint32_t Open(std::uint8_t slotBit = 1, std::uint64_t caller = kMe, std::uint32_t flags = 6)
    {
        Area a;
        a.Word(8, flags);
        EXPECT_EQ(Call(&CHandlerSC::OpenSession, a, slotBit, caller), CKR_OK);
        return a.Get(0);
    }
    CK_RV Login(std::uint32_t session, std::uint32_t userType, const std::string& pin, std::uint8_t slotBit = 1,
                std::uint64_t caller = kMe)
    {
        // Layout of a login: session at 0, user type at 4, PIN length at 8 and the PIN itself from
        // 12.
        Area a;
        a.Word(0, session).Word(4, userType).Word(8, static_cast<std::uint32_t>(pin.size())).Put(12, pin);
        return Call(&CHandlerSC::Login, a, slotBit, caller);
    }
    CK_RV Session(Request request, std::uint32_t session, std::uint8_t slotBit = 1, std::uint64_t caller = kMe)
    {
        Area a;
        a.Word(0, session);
        return Call(request, a, slotBit, caller);
    }
    // FN_GETSESSIONINFO: state, flags and device error.
    std::array<std::uint32_t, 4> Info(std::uint32_t session, std::uint8_t slotBit = 1)
    {
        Area a;
        a.Word(0, session);
        EXPECT_EQ(Call(&CHandlerSC::GetSessionInfo, a, slotBit), CKR_OK);
        // The four words are the slot number, the state, the session flags and the device error.
        // The tests read the state as element 1 and the tries left as element 3, since the handler
        // reports the tries in the device error word.
        return {a.Get(4), a.Get(8), a.Get(12), a.Get(16)};
    }
    // FN_SETPIN and FN_UNBLOCKPIN share their layout.
    CK_RV TwoPins(Request request, std::uint32_t session, const std::string& first, const std::string& second)
    {
        // The first PIN has its length at 4 and its text from 8, with 24 bytes of room before the
        // second length at 32; the second text starts at 36. For a change these are the old and
        // the new PIN, for an unblock the new PIN and the PUK.
        Area a;
        a.Word(0, session).Word(4, static_cast<std::uint32_t>(first.size())).Put(8, first);
        a.Word(32, static_cast<std::uint32_t>(second.size())).Put(36, second);
        return Call(request, a);
    }
    std::string Cached(std::uint8_t slotBit)
    {
        // Looks straight into the session table rather than sending a request, so the look itself
        // does not count as a use of the PIN. The marker text keeps "no entry" apart from an empty
        // PIN.
        CSessionTable& t = handler->Sessions();
        const std::uint8_t* p = t.GetCachedPinData(slotBit);
        return p ? Text(p, t.GetCachedPinLength(slotBit)) : std::string("<none>");
    }
    std::uint32_t TokenFlags(std::uint8_t slotBit = 1)
    {
        Area a;
        EXPECT_EQ(Call(&CHandlerSC::GetTokenInfo, a, slotBit), CKR_OK);
        return a.Get(96);
    }

    std::string dir;
    // Declared before the handler so that it is destroyed after it, since the handler is built on
    // this object.
    SimDiscovery discovery;
    std::unique_ptr<CHandlerSC> handler;
};

TEST_F(HandlerRequests, TokenInfoFillsTheWireLayoutAndNothingElse)
{
    // Two connections on two slots, one read-write and one read-only. The answer for slot 1 still
    // has to count both, which gives 2 sessions and 1 read-write session below.
    Open(1, kMe, 6);
    Open(2, kOther, 4);
    Area a;
    std::fill(a.bytes.begin() + 144, a.bytes.end(), 0xEE); // utcTime and beyond: the client's
    ASSERT_EQ(Call(&CHandlerSC::GetTokenInfo, a), CKR_OK);
    EXPECT_EQ(a.Str(0, 32), "Token 1" + std::string(25, ' '));
    EXPECT_EQ(a.Str(32, 32), "Card Maker" + std::string(22, ' '));
    EXPECT_EQ(a.Str(64, 16), "Model 7" + std::string(9, ' '));
    EXPECT_EQ(a.Str(80, 16), "0012345678      ");
    EXPECT_EQ(a.Get(96), CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_RNG | CKF_TOKEN_INITIALIZED);
    // Sessions of the whole reader: two open, one of them read-write.
    EXPECT_EQ(a.Get(100), 128u);
    EXPECT_EQ(a.Get(104), 2u);
    EXPECT_EQ(a.Get(108), 128u);
    EXPECT_EQ(a.Get(112), 1u);
    EXPECT_EQ(a.Get(116), 8u);
    EXPECT_EQ(a.Get(120), 4u);
    // The four memory words at 124, 128, 132 and 136 hold all ones, the 32-bit form of PKCS#11's
    // "information unavailable".
    for (std::size_t o = 124; o < 140; o += 4)
        EXPECT_EQ(a.Get(o), 0xFFFFFFFFu) << o;
    // Hardware version 2.1 comes first, then firmware version 1.3, each as a major and a minor
    // byte.
    EXPECT_EQ(a.bytes[140], 2);
    EXPECT_EQ(a.bytes[141], 1);
    EXPECT_EQ(a.bytes[142], 1);
    EXPECT_EQ(a.bytes[143], 3);
    EXPECT_TRUE(std::all_of(a.bytes.begin() + 144, a.bytes.end(), [](std::uint8_t b) { return b == 0xEE; }));
}

TEST_F(HandlerRequests, TokenFlagsFollowTheProfileAndTheTries)
{
    const std::uint32_t base = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_RNG | CKF_TOKEN_INITIALIZED;
    struct Case {
        std::uint8_t tries;
        std::uint32_t flags;
    } cases[] = {{3, base},
                 {2, base | CKF_USER_PIN_COUNT_LOW},
                 {1, base | CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
                 {0, base | CKF_USER_PIN_LOCKED}};
    // The flags do not simply add up as the tries fall: 2 sets the low-count flag, 1 adds the
    // final-try flag, and 0 drops both and leaves only the locked flag.
    for (const Case& c : cases) {
        g_app.tries[1] = c.tries;
        EXPECT_EQ(TokenFlags(), c.flags) << int(c.tries);
    }
    g_app.tries[1] = 3;
    // The cast holds because this fixture's discovery is instantiated with PadReader.
    static_cast<PadReader*>(handler->Reader())->SetPinPad(true);
    g_app.toBeChanged = true;
    EXPECT_EQ(TokenFlags(), base | CKF_PROTECTED_AUTHENTICATION_PATH | CKF_USER_PIN_TO_BE_CHANGED);
    // Without a login none of the PIN flags, even on a PIN-pad reader.
    g_app.loginRequired = false;
    g_app.tries[1] = 0;
    g_app.rng = false;
    // The pad, the pending PIN change and the spent tries are all still set here, so their missing
    // flags come from the login requirement alone.
    EXPECT_EQ(TokenFlags(), CKF_TOKEN_INITIALIZED);
    g_app.initialized = false;
    EXPECT_EQ(TokenFlags(), 0u);
}

TEST_F(HandlerRequests, TokenInfoWithoutTokenOrPinInfo)
{
    // The second application slot of a one-PIN card holds no token.
    Area a;
    // Slot bit 2 needs PIN index 2, which is beyond the profile's count of 1. The area must come
    // back without a partly filled answer.
    EXPECT_EQ(Call(&CHandlerSC::GetTokenInfo, a, 2), CKR_TOKEN_NOT_PRESENT);
    EXPECT_TRUE(a.Zero(0, 160));
    g_app.pinCount = 2;
    // The same handler now accepts the slot, so the PIN count is not fixed when the card is first
    // identified.
    EXPECT_EQ(Call(&CHandlerSC::GetTokenInfo, a, 2), CKR_OK);
    EXPECT_EQ(a.Str(0, 8), "Token 2 ");
    g_app.pinInfo = CKR_FUNCTION_FAILED;
    // The profile's own code is passed on to the client rather than replaced by a general one.
    EXPECT_EQ(Call(&CHandlerSC::GetTokenInfo, a, 1), CKR_FUNCTION_FAILED);
    // No card: every token request answers 0xE0 and identifies nothing.
    discovery.card = nullptr;
    // A new handler is needed because the first one already has a card. The test factory is not
    // set again, which does not matter as no card is there to be identified.
    handler = std::make_unique<CHandlerSC>(discovery);
    handler->Initialize("Sim Reader", 16, 0, 2, 9600);
    for (Request r : {&CHandlerSC::GetTokenInfo, &CHandlerSC::InitToken, &CHandlerSC::GetMechanismList,
                      &CHandlerSC::GetMechanismInfo}) {
        Area e;
        EXPECT_EQ(Call(r, e), CKR_TOKEN_NOT_PRESENT);
    }
    EXPECT_EQ(handler->Profile(), nullptr);
}

TEST_F(HandlerRequests, MechanismsOfTheGenericProfile)
{
    Area list;
    std::fill(list.bytes.begin(), list.bytes.end(), 0xEE);
    ASSERT_EQ(Call(&CHandlerSC::GetMechanismList, list), CKR_OK);
    EXPECT_EQ(list.Get(0), 6u);
    const std::uint32_t types[] = {0x0, 0x1, 0x4, 0x5, 0x6, 0x3};
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(list.Get(4 + 4 * i), types[i]) << i;
    // The count and six types take 4 + 6 * 4 = 28 bytes. The fill pattern at 28 shows that the
    // list is not padded or cleared beyond its last entry.
    EXPECT_EQ(list.Get(28), 0xEEEEEEEEu);

    struct Case {
        std::uint32_t type;
        CK_RV rv;
        std::uint32_t flags;
    } cases[] = {{CKM_RSA_PKCS_KEY_PAIR_GEN, CKR_OK, 0x10000}, {CKM_RSA_PKCS, CKR_OK, 0x67B01},
                 {CKM_RSA_X_509, CKR_OK, 0x67B01},           {CKM_MD2_RSA_PKCS, CKR_OK, 0x2801},
                 {CKM_MD5_RSA_PKCS, CKR_OK, 0x2801},         {CKM_SHA1_RSA_PKCS, CKR_OK, 0x2801},
                 {CKM_DES_ECB, CKR_MECHANISM_INVALID, 0},    {0xFFFFFFFF, CKR_MECHANISM_INVALID, 0}};
    for (const Case& c : cases) {
        Area info;
        info.Word(0, c.type);
        EXPECT_EQ(Call(&CHandlerSC::GetMechanismInfo, info), c.rv) << c.type;
        // Only the return code matters for a refused type; the words after it are not checked.
        if (c.rv != CKR_OK)
            continue;
        EXPECT_EQ(info.Get(4), 0u);
        EXPECT_EQ(info.Get(8), 4096u);
        EXPECT_EQ(info.Get(12), c.flags) << c.type;
    }
    // A profile with more mechanisms than the 16 places: the needed count.
    g_app.mechanisms = 20;
    Area big;
    EXPECT_EQ(Call(&CHandlerSC::GetMechanismList, big), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(big.Get(0), 20u);
    // The 16 places of 4 bytes each stay empty, so the client gets the needed count without a
    // cut-off list.
    EXPECT_TRUE(big.Zero(4, 64));
}

TEST_F(HandlerRequests, InitTokenBoundsItsFieldsAndWipesTheSoPin)
{
    Area a;
    // The SO PIN has bytes 0 to 23, its length is at 24 and the label has the 40 bytes from 28 to
    // 67.
    a.Put(0, "55218873").Word(24, 8).Put(28, "My Token");
    // The generic answer for a token that is initialised already.
    EXPECT_EQ(Call(&CHandlerSC::InitToken, a), CKR_FUNCTION_FAILED);
    ASSERT_EQ(g_app.calls, std::vector<std::string>{"InitToken 55218873"});
    EXPECT_EQ(g_app.initTokenLabel, "My Token");
    EXPECT_TRUE(a.Zero(0, 24));
    g_app.initialized = false;
    // The first request cleared the PIN bytes, so they are placed again before the area is reused.
    // With the token now uninitialised the base class gives a different refusal.
    a.Put(0, "55218873");
    EXPECT_EQ(Call(&CHandlerSC::InitToken, a), CKR_FUNCTION_NOT_SUPPORTED);

    // A PIN beyond its 24 bytes, or a label without its end in 40: refused
    // before the profile sees them.
    g_app.calls.clear();
    Area longPin;
    longPin.Word(24, 25);
    EXPECT_EQ(Call(&CHandlerSC::InitToken, longPin), CKR_PIN_LEN_RANGE);
    // The largest 32-bit value would turn small or negative in careless arithmetic, so it is tried
    // beside the plain off-by-one value 25.
    longPin.Word(24, 0xFFFFFFFF);
    EXPECT_EQ(Call(&CHandlerSC::InitToken, longPin), CKR_PIN_LEN_RANGE);
    Area label;
    label.Word(24, 4);
    // Forty characters fill the label field completely and leave no room for its terminating zero.
    std::fill(label.bytes.begin() + 28, label.bytes.begin() + 68, 'x');
    EXPECT_EQ(Call(&CHandlerSC::InitToken, label), CKR_ARGUMENTS_BAD);
    // Byte 67 is the label's last, so 39 characters and a zero just fit and the request reaches
    // the profile.
    label.bytes[67] = 0;
    EXPECT_EQ(Call(&CHandlerSC::InitToken, label), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(g_app.initTokenLabel, std::string(39, 'x'));
    // The record was cleared before the three refusals, so this one entry belongs to the label
    // that fitted.
    EXPECT_EQ(g_app.calls.size(), 1u);
}

TEST_F(HandlerRequests, RefusedInitTokenStillClearsTheSoPin)
{
    // A refused request goes back to the client like any other: the SO PIN it
    // carried is cleared whether the length, the label or the card refused it.
    Area longPin;
    longPin.Put(0, "55218873").Word(24, 25).Put(28, "My Token");
    EXPECT_EQ(Call(&CHandlerSC::InitToken, longPin), CKR_PIN_LEN_RANGE);
    EXPECT_TRUE(longPin.Zero(0, 24));
    Area label;
    label.Put(0, "55218873").Word(24, 8);
    std::fill(label.bytes.begin() + 28, label.bytes.begin() + 68, 'x');
    EXPECT_EQ(Call(&CHandlerSC::InitToken, label), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(label.Zero(0, 24));
    // Both refusals happened in the handler, so the clearing cannot depend on the profile having
    // been called.
    EXPECT_TRUE(g_app.calls.empty());
}

TEST_F(HandlerRequests, SessionsOpenCloseAndReport)
{
    const std::string trace = dir + "/trace.txt";
    TraceSetPath(trace.c_str());
    // A session needs no card.
    discovery.card = nullptr;
    handler = std::make_unique<CHandlerSC>(discovery);
    handler->SetProfileFactory(TestFactory);
    handler->Initialize("Sim Reader", 16, 0, 2, 9600);
    // Handles are numbered from 0 through one table for the whole reader: the session on the
    // second slot gets 2, not a fresh 0.
    EXPECT_EQ(Open(1, kMe, 6), 0u);
    EXPECT_EQ(Open(1, kMe, 4), 1u);
    EXPECT_EQ(Open(2, kMe, 6), 2u);
    // Opening three sessions has not made the handler look for a card.
    EXPECT_EQ(handler->Card(), nullptr);
    // Session information needs the card.
    Area none;
    EXPECT_EQ(Call(&CHandlerSC::GetSessionInfo, none), CKR_TOKEN_NOT_PRESENT);
    // The card goes into the reader the handler already holds, so the next request can find it
    // without a new handler.
    static_cast<cardsim::CReaderSim*>(handler->Reader())->Insert(IsoCard());

    // Right after the open the tries word is 3, whatever the card said.
    handler->Sessions().SetPinTries(1, 1);
    Open(1, kMe, 6);
    // The first word is 16, the slot number the handler was initialised with. The session flags
    // come back as they were given at the open: 6 and 4.
    EXPECT_EQ(Info(0), (std::array<std::uint32_t, 4>{16, CKS_RW_PUBLIC_SESSION, 6, 3}));
    EXPECT_EQ(Info(1), (std::array<std::uint32_t, 4>{16, CKS_RO_PUBLIC_SESSION, 4, 3}));
    // A handle that is not open, or out of range, reports state 0xFFFFFFFF.
    EXPECT_EQ(Info(99)[1], 0xFFFFFFFFu);
    // These requests still return CKR_OK, which Info() checks. That differs from a handle that is
    // open but belongs to another connection or slot, which is refused with
    // CKR_SESSION_HANDLE_INVALID.
    EXPECT_EQ(Info(0xFFFFFFFF)[1], 0xFFFFFFFFu);

    // Closing frees the handle for the next open; a handle never opened
    // closes too, one of 128 or more does not.
    EXPECT_EQ(Session(&CHandlerSC::CloseSession, 1), CKR_OK);
    EXPECT_EQ(Session(&CHandlerSC::CloseSession, 77), CKR_OK);
    EXPECT_EQ(Session(&CHandlerSC::CloseSession, 128), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(Session(&CHandlerSC::CloseSession, 0xFFFFFFFF), CKR_SESSION_HANDLE_INVALID);
    // Handle 1 was freed while 0, 2 and 3 stayed open, so the lowest free handle is given out
    // again.
    EXPECT_EQ(Open(1), 1u);
    // The table fills with the sessions of several connections (each holds
    // at most its share).
    for (std::uint32_t i = 4; i < 128; ++i)
        Open(1, 100 + i / CSessionTable::kSessionsPerConnection);
    // Handles 0 to 3 were open and the loop added 124 more, which makes 128. The loop moves to a
    // new connection number at each multiple of the per-connection share, so this refusal comes
    // from the full table and not from one connection's limit.
    Area full;
    EXPECT_EQ(Call(&CHandlerSC::OpenSession, full), CKR_SESSION_COUNT);

    // (open sessions + slots per reader - 1) / slots per reader.
    std::string text = ReadText(trace);
    // With two slots per reader, 1 open session gives (1 + 1) / 2 = 1, 3 give 4 / 2 = 2 and 128
    // give 129 / 2 = 64, rounded down.
    EXPECT_NE(text.find("Reader has 1 applications connected"), std::string::npos);
    EXPECT_NE(text.find("Reader has 2 applications connected"), std::string::npos);
    EXPECT_NE(text.find("Reader has 64 applications connected"), std::string::npos);
}

TEST_F(HandlerRequests, SessionsBelongToTheirConnectionAndSlot)
{
    std::uint32_t mine = Open(1, kMe);
    std::uint32_t theirs = Open(1, kOther);
    std::uint32_t otherSlot = Open(2, kMe);
    ASSERT_EQ(Login(theirs, CKU_USER, "739146", 1, kOther), CKR_OK);
    // Cleared after the other connection's real login, so that an empty record at the end shows
    // that no refused request reached the card.
    g_app.calls.clear();
    // One handle fails on its connection and the other on its slot, since all requests here come
    // from kMe for slot bit 1.
    for (std::uint32_t s : {theirs, otherSlot}) {
        EXPECT_EQ(Login(s, CKU_USER, "739146"), CKR_SESSION_HANDLE_INVALID) << s;
        EXPECT_EQ(Session(&CHandlerSC::Logout, s), CKR_SESSION_HANDLE_INVALID) << s;
        EXPECT_EQ(Session(&CHandlerSC::CloseSession, s), CKR_SESSION_HANDLE_INVALID) << s;
        EXPECT_EQ(Session(&CHandlerSC::GetSessionInfo, s), CKR_SESSION_HANDLE_INVALID) << s;
        EXPECT_EQ(TwoPins(&CHandlerSC::SetPIN, s, "739146", "1111"), CKR_SESSION_HANDLE_INVALID) << s;
        EXPECT_EQ(TwoPins(&CHandlerSC::UnblockPIN, s, "1111", "96314852"), CKR_SESSION_HANDLE_INVALID) << s;
    }
    // A session that is not open cannot log in either.
    EXPECT_EQ(Login(50, CKU_USER, "739146"), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(Login(0xFFFFFFFF, CKU_USER, "739146"), CKR_SESSION_HANDLE_INVALID);
    EXPECT_TRUE(g_app.calls.empty());
    // The other connection's login and PIN are untouched.
    EXPECT_TRUE(handler->Sessions().IsLoggedIn(theirs, CSessionTable::kUser));
    // This session shares the slot with the logged-in one, yet login is kept per session and not
    // per slot.
    EXPECT_FALSE(handler->Sessions().IsLoggedIn(mine, CSessionTable::kAnyone));
    // The refused logout and close above must not have wiped the PIN the other connection relies
    // on.
    EXPECT_EQ(Cached(1), "739146");
}

TEST_F(HandlerRequests, LoginVerifiesCachesAndCountsTries)
{
    std::uint32_t s = Open();
    // A wrong PIN: the card's code, the tries word follows, nothing is cached.
    EXPECT_EQ(Login(s, CKU_USER, "000000"), CKR_PIN_INCORRECT);
    EXPECT_EQ(Info(s)[3], 2u);
    EXPECT_EQ(Info(s)[1], CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(Cached(1), "<none>");
    // The right PIN: verified with the PIN's directory selected, cached with
    // no use limit when the profile has none, the session logged in.
    EXPECT_EQ(Login(s, CKU_USER, "739146"), CKR_OK);
    EXPECT_EQ(g_app.calls.back(), "Login 1 739146");
    EXPECT_EQ(Info(s)[1], CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(Info(s)[3], 3u);
    EXPECT_EQ(Cached(1), "739146");
    // 300 uses go past what a one-byte counter can hold, so a missing limit must not turn into one
    // when a count wraps.
    for (int i = 0; i < 300; ++i)
        handler->Sessions().CountPinUse(1);
    EXPECT_EQ(Cached(1), "739146");
    // Logging in again with the right PIN is no error; the officer cannot
    // log in on the user's session.
    EXPECT_EQ(Login(s, CKU_USER, "739146"), CKR_OK);
    EXPECT_EQ(Login(s, CKU_SO, "55218873"), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    // The last recorded call is still the user's, so the officer's attempt was refused before a
    // PIN went to the card and spent no try.
    EXPECT_EQ(g_app.calls.back(), "Login 1 739146");
    // Logging out ends the session's login and wipes the PIN.
    EXPECT_EQ(Session(&CHandlerSC::Logout, s), CKR_OK);
    EXPECT_EQ(Info(s)[1], CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(Cached(1), "<none>");
    // A second logout on the same session succeeds as well, so a client may repeat it.
    EXPECT_EQ(Session(&CHandlerSC::Logout, s), CKR_OK);

    // The profile's use limit goes with the cached PIN.
    g_app.usageLimit = CKR_OK;
    g_app.limit = 1;
    EXPECT_EQ(Login(s, CKU_USER, "739146"), CKR_OK);
    // With a limit of 1 the first counted use succeeds and also wipes the PIN, while the session
    // itself was never logged out.
    EXPECT_EQ(handler->Sessions().CountPinUse(1), CKR_OK);
    EXPECT_EQ(Cached(1), "<none>");

    // Three wrong PINs lock it.
    Session(&CHandlerSC::Logout, s);
    // The successful login above restored three tries, so these three wrong PINs count 2, 1 and 0,
    // and the last one already answers CKR_PIN_LOCKED.
    EXPECT_EQ(Login(s, CKU_USER, "1"), CKR_PIN_INCORRECT);
    EXPECT_EQ(Login(s, CKU_USER, "2"), CKR_PIN_INCORRECT);
    EXPECT_EQ(Login(s, CKU_USER, "3"), CKR_PIN_LOCKED);
    EXPECT_EQ(Login(s, CKU_USER, "739146"), CKR_PIN_LOCKED);
    EXPECT_EQ(Info(s)[3], 0u);
    EXPECT_EQ(TokenFlags() & CKF_USER_PIN_LOCKED, CKF_USER_PIN_LOCKED);
}

TEST_F(HandlerRequests, OfficerLoginKeepsItsPinApart)
{
    std::uint32_t s = Open();
    // Any user type but the user's presents the officer's PIN and logs the
    // officer in; the PIN is cached in the officer's entry, never the user's.
    for (std::uint32_t type : {0u, 5u}) {
        EXPECT_EQ(Login(s, type, "55218873"), CKR_OK) << type;
        EXPECT_EQ(g_app.calls.back(), "Login 128 55218873");
        EXPECT_EQ(Info(s)[1], CKS_RW_SO_FUNCTIONS);
        EXPECT_EQ(Cached(0x80), "55218873");
        EXPECT_EQ(Cached(1), "<none>");
        // The exclusion holds in both directions: a user cannot log in on a session the officer
        // holds.
        EXPECT_EQ(Login(s, CKU_USER, "739146"), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
        EXPECT_EQ(Session(&CHandlerSC::Logout, s), CKR_OK);
        EXPECT_EQ(Cached(0x80), "<none>");
    }
    // A read-only session reports the public state with the officer in.
    std::uint32_t ro = Open(1, kMe, 4);
    EXPECT_EQ(Login(ro, CKU_SO, "55218873"), CKR_OK);
    EXPECT_EQ(Info(ro)[1], CKS_RO_PUBLIC_SESSION);
}

TEST_F(HandlerRequests, OnlyTheUsersLoginLoadsPrivateObjects)
{
    g_app.privateData = true;
    std::uint32_t s = Open();
    // The officer's PIN never reads the user's private objects.
    ASSERT_EQ(Login(s, CKU_SO, "55218873"), CKR_OK);
    // The profile does offer a private object here, so the empty record comes from the user type
    // and not from a lack of objects.
    EXPECT_TRUE(g_app.reads.empty());
    EXPECT_EQ(handler->PrivateLoaded(), 0u);
    EXPECT_EQ(handler->Objects().ObjectCount(), 0u);
    ASSERT_EQ(Session(&CHandlerSC::Logout, s), CKR_OK);
    ASSERT_EQ(Login(s, CKU_USER, "739146"), CKR_OK);
    // Exactly one read, made during the login itself with the PIN just verified, under the user's
    // index 1.
    EXPECT_EQ(g_app.reads, std::vector<std::string>{"1 739146"});
    EXPECT_EQ(handler->PrivateLoaded(), 1u);
    EXPECT_EQ(handler->Objects().ObjectCount(), 1u);
}

TEST_F(HandlerRequests, CachedPinLivesWhileASessionIsLoggedIn)
{
    // Two connections logged in on the same slot share its PIN entry: one
    // logging out or closing leaves the other's PIN; the last one wipes it.
    std::uint32_t a = Open(1, kMe);
    std::uint32_t b = Open(1, kOther);
    std::uint32_t c = Open(2, kMe);
    ASSERT_EQ(Login(a, CKU_USER, "739146"), CKR_OK);
    ASSERT_EQ(Login(b, CKU_USER, "739146", 1, kOther), CKR_OK);
    // The second slot's login needs three settings together: the count to make the slot exist, the
    // PIN for index 2, and its tries, which would otherwise read as 0 and lock it.
    g_app.pinCount = 2;
    g_app.pins[2] = "2468";
    g_app.tries[2] = 3;
    ASSERT_EQ(Login(c, CKU_USER, "2468", 2), CKR_OK);
    EXPECT_EQ(Session(&CHandlerSC::Logout, a), CKR_OK);
    EXPECT_EQ(Cached(1), "739146");
    EXPECT_EQ(Session(&CHandlerSC::CloseSession, b, 1, kOther), CKR_OK);
    EXPECT_EQ(Cached(1), "<none>");
    // The entries are separate per slot, so wiping the first slot's PIN leaves the second's alone.
    EXPECT_EQ(Cached(2), "2468");
    // A session closed while logged in takes its login with it.
    EXPECT_EQ(Session(&CHandlerSC::CloseSession, c, 2), CKR_OK);
    EXPECT_EQ(Cached(2), "<none>");
}

TEST_F(HandlerRequests, ConnectionEndLeavesAPinAnotherConnectionStillUses)
{
    // The later login cached the PIN; its connection ending must not take the
    // PIN from the connection that is still logged in.
    std::uint32_t a = Open(1, kMe);
    std::uint32_t b = Open(1, kOther);
    ASSERT_EQ(Login(a, CKU_USER, "739146"), CKR_OK);
    ASSERT_EQ(Login(b, CKU_USER, "739146", 1, kOther), CKR_OK);
    handler->ConnectionClosed(kOther);
    // The ending connection loses its own session although the shared PIN stays cached.
    EXPECT_FALSE(handler->Sessions().IsOpen(b));
    EXPECT_EQ(Cached(1), "739146");
    handler->ConnectionClosed(kMe);
    EXPECT_EQ(Cached(1), "<none>");
}

TEST_F(HandlerRequests, InitPinNeedsTheOfficer)
{
    std::uint32_t s = Open();
    Area a;
    a.Word(0, s).Word(4, 4).Put(8, "8642");
    EXPECT_EQ(Call(&CHandlerSC::InitPIN, a), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Login(s, CKU_USER, "739146"), CKR_OK);
    // The PIN is placed again before each further attempt, because a handled request clears its
    // 28-byte field.
    a.Put(8, "8642");
    EXPECT_EQ(Call(&CHandlerSC::InitPIN, a), CKR_USER_NOT_LOGGED_IN);
    Session(&CHandlerSC::Logout, s);
    ASSERT_EQ(Login(s, CKU_SO, "55218873"), CKR_OK);
    // Set to 2 so that the tries word can be seen to follow the profile even when setting the PIN
    // fails: it opened at 3 and is expected at 2 below.
    g_app.tries[1] = 2;
    a.Put(8, "8642");
    g_app.initPin = CKR_FUNCTION_FAILED;
    EXPECT_EQ(Call(&CHandlerSC::InitPIN, a), CKR_FUNCTION_FAILED);
    EXPECT_EQ(Cached(1), "<none>");
    EXPECT_EQ(Info(s)[3], 2u);
    g_app.initPin = CKR_OK;
    // The test profile's InitPin does not touch the tries, so the restored count is set by hand.
    g_app.tries[1] = 3;
    a.Put(8, "8642");
    EXPECT_EQ(Call(&CHandlerSC::InitPIN, a), CKR_OK);
    EXPECT_EQ(g_app.calls.back(), "InitPin 1 8642");
    // The new PIN goes into the user's entry for the slot, although it is the officer who is
    // logged in.
    EXPECT_EQ(Cached(1), "8642");
    EXPECT_EQ(Info(s)[3], 3u);
    EXPECT_TRUE(a.Zero(8, 28));
}

TEST_F(HandlerRequests, SetPinAndUnblockPin)
{
    std::uint32_t s = Open();
    // A wrong old PIN: the card's code, nothing cached, the tries word follows.
    EXPECT_EQ(TwoPins(&CHandlerSC::SetPIN, s, "000000", "112233"), CKR_PIN_INCORRECT);
    EXPECT_EQ(Cached(1), "<none>");
    EXPECT_EQ(Info(s)[3], 2u);
    // The new PIN has 32 digits, exactly the room of the second field, so it also shows that
    // nothing is cut off on the way to the profile or the cache.
    EXPECT_EQ(TwoPins(&CHandlerSC::SetPIN, s, "739146", "11223344556677889900112233445566"), CKR_OK);
    EXPECT_EQ(g_app.calls.back(), "SetPin 1 739146 11223344556677889900112233445566");
    EXPECT_EQ(Cached(1), "11223344556677889900112233445566");
    EXPECT_EQ(Info(s)[3], 3u);

    g_app.tries[1] = 0;
    EXPECT_EQ(TwoPins(&CHandlerSC::UnblockPIN, s, "4321", "00000000"), CKR_PIN_INCORRECT);
    // A wrong PUK leaves the tries at 0, so the PIN stays locked until the right PUK brings them
    // back to 3.
    EXPECT_EQ(Info(s)[3], 0u);
    EXPECT_EQ(TwoPins(&CHandlerSC::UnblockPIN, s, "4321", "96314852"), CKR_OK);
    EXPECT_EQ(g_app.calls.back(), "UnblockPin 1 4321 96314852");
    EXPECT_EQ(Cached(1), "4321");
    EXPECT_EQ(Info(s)[3], 3u);
    EXPECT_EQ(Login(s, CKU_USER, "4321"), CKR_OK);
}

TEST_F(HandlerRequests, HostileLengthsAreRefusedBeforeTheCard)
{
    std::uint32_t s = Open();
    // The officer is logged in because InitPIN refuses anyone else before it could report a
    // length. For the Login cases a user would be refused here too, so CKR_PIN_LEN_RANGE shows
    // that the length is checked first.
    ASSERT_EQ(Login(s, CKU_SO, "55218873"), CKR_OK);
    g_app.calls.clear();
    // One request, the offset of the length word under test and its bad value. The rooms are 28
    // bytes for Login and InitPIN, and 24 and 32 bytes for the two PINs of SetPIN and UnblockPIN,
    // so 29, 25 and 33 are each one too many.
    struct Case {
        Request request;
        std::size_t lengthOffset;
        std::uint32_t length;
    } cases[] = {
        {&CHandlerSC::Login, 8, 29},          {&CHandlerSC::Login, 8, 0xFFFFFFFF},
        {&CHandlerSC::Login, 8, 4189},        {&CHandlerSC::InitPIN, 4, 29},
        {&CHandlerSC::InitPIN, 4, 0x80000000}, {&CHandlerSC::SetPIN, 4, 25},
        {&CHandlerSC::SetPIN, 32, 33},        {&CHandlerSC::SetPIN, 32, 0xFFFFFFFF},
        {&CHandlerSC::UnblockPIN, 4, 25},     {&CHandlerSC::UnblockPIN, 32, 33},
        {&CHandlerSC::UnblockPIN, 4, 4200},
    };
    for (const Case& c : cases) {
        Area a;
        std::fill(a.bytes.begin(), a.bytes.end(), 0x41);
        // Gives each length word an acceptable value first. Word 4 is the user type for a login
        // but the first PIN's length for the others.
        a.Word(0, s).Word(4, c.request == &CHandlerSC::Login ? CKU_USER : 4).Word(8, 4).Word(32, 4);
        if (c.request == &CHandlerSC::Login)
            a.Word(8, 4);
        // Placed last, so it overrides the acceptable value and is the only bad length in the
        // request.
        a.Word(c.lengthOffset, c.length);
        EXPECT_EQ(Call(c.request, a), CKR_PIN_LEN_RANGE) << c.lengthOffset << " " << c.length;
    }
    EXPECT_TRUE(g_app.calls.empty());
    // The lengths at their rooms' ends pass.
    Area full;
    // 28 bytes from offset 8 to 35 fill the field exactly, and the whole PIN must arrive in the
    // cache.
    full.Word(0, s).Word(4, 28);
    std::fill(full.bytes.begin() + 8, full.bytes.begin() + 36, '7');
    EXPECT_EQ(Call(&CHandlerSC::InitPIN, full), CKR_OK);
    EXPECT_EQ(Cached(1), std::string(28, '7'));
}

TEST_F(HandlerRequests, NoPinReachesTheTrace)
{
    const std::string trace = dir + "/trace.txt";
    TraceSetPath(trace.c_str());
    std::uint32_t s = Open();
    // The requests cover a wrong login, a right one, a change and an unblock, each with its own
    // PIN value, so a leak can be tied to the request that caused it.
    Login(s, CKU_USER, "000000");
    Login(s, CKU_USER, "739146");
    TwoPins(&CHandlerSC::SetPIN, s, "739146", "482915");
    TwoPins(&CHandlerSC::UnblockPIN, s, "593028", "96314852");
    Area tooLong;
    // The declared length is 29, one beyond the field, while the field itself is filled with 28
    // digits that repeat a real PIN. The refusal must neither trace them nor leave them in the
    // area.
    tooLong.Word(0, s).Word(4, 1).Word(8, 29).Put(12, "7391467391467391467391467391");
    EXPECT_EQ(Call(&CHandlerSC::Login, tooLong), CKR_PIN_LEN_RANGE);
    EXPECT_TRUE(tooLong.Zero(12, 28));
    std::string text = ReadText(trace);
    // Finding this line first shows that the trace was really written; an empty file would pass
    // the search below.
    EXPECT_NE(text.find("Login() PIN length beyond its field"), std::string::npos);
    for (const char* secret : {"739146", "482915", "593028", "96314852"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(HandlerRequests, RequestsWithoutACard)
{
    std::uint32_t s = Open();
    discovery.card = nullptr;
    // Takes the card out of the live reader, while the session opened before stays in the table.
    static_cast<cardsim::CReaderSim*>(handler->Reader())->Remove();
    handler->Lock(false);
    // Run under the lock after the removal, so that the requests below meet a handler that has
    // already checked for its card.
    handler->CheckCard();
    handler->Unlock();
    EXPECT_EQ(Login(s, CKU_USER, "739146"), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(Session(&CHandlerSC::Logout, s), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(TwoPins(&CHandlerSC::SetPIN, s, "739146", "1234"), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(TwoPins(&CHandlerSC::UnblockPIN, s, "1234", "96314852"), CKR_TOKEN_NOT_PRESENT);
    EXPECT_TRUE(g_app.calls.empty());
    // Closing needs no card, so a client can still release its handle after the card is gone.
    EXPECT_EQ(Session(&CHandlerSC::CloseSession, s), CKR_OK);
}

// Through the dispatcher: the record's slot picks the application slot and the
// caller's connection owns what it opens; a connection that ends takes its
// sessions and its cached PIN with it.
TEST(HandlerRequestsDispatch, ConnectionsOwnTheirSessionsAndPins)
{
    const std::string dir = suite::test::ScratchDir("handler_requests_dispatch");
    // This test has no fixture, so it sets the definition file and g_app itself and clears the
    // file setting at the end.
    CCard::SetCardDefinitionFile((dir + "/smartcard.def").c_str());
    g_app = TestApplication();
    g_app.pinCount = 2;
    g_app.pins[2] = "2468";
    g_app.tries[2] = 3;
    SimDiscovery discovery;
    discovery.card = IsoCard();
    {
        // Lives in an inner scope so that it is destroyed before the definition file setting is
        // cleared.
        CApplicationHandler app(2, 0, discovery);
        ASSERT_EQ(app.SearchPCSCReaders(), CKR_OK);
        ASSERT_EQ(app.Initialize(1), CKR_OK);
        ASSERT_EQ(app.Initialize(2), CKR_OK);
        CHandlerSC* handler = app.Handler(0);
        ASSERT_NE(handler, nullptr);
        // The handler comes from the reader search here, so the factory is set before the first
        // request that needs the card.
        handler->SetProfileFactory(TestFactory);
        // Sends a request as the given connection. Unlike the fixture's Call() it leaves locking,
        // the caller and the slot bit to the dispatcher.
        auto call = [&app](std::uint64_t connection, std::uint32_t function, std::uint32_t slot, Area& a) {
            RequestCaller caller;
            caller.connection = connection;
            return app.Dispatch(caller, function, slot, a.area, 0);
        };
        Area open;
        open.Word(8, 6);
        ASSERT_EQ(call(1, FN_OPENSESSION, 1, open), CKR_OK);
        const std::uint32_t session = open.Get(0);
        Area login;
        login.Word(0, session).Word(4, CKU_USER).Word(8, 4).Put(12, "2468");
        EXPECT_EQ(call(1, FN_LOGIN, 1, login), CKR_OK);
        // Slot 1 of the reader is its second application slot: PIN index 2.
        EXPECT_EQ(g_app.calls.back(), "Login 2 2468");
        EXPECT_EQ(handler->Sessions().GetCachedPinLength(2), 4u);
        // Another connection, or the same session named for another slot, is refused.
        Area info;
        info.Word(0, session);
        EXPECT_EQ(call(2, FN_GETSESSIONINFO, 1, info), CKR_SESSION_HANDLE_INVALID);
        // The same area serves all three requests, so a refused one must leave the session handle
        // at offset 0 in place for the next.
        EXPECT_EQ(call(1, FN_GETSESSIONINFO, 0, info), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(call(1, FN_GETSESSIONINFO, 1, info), CKR_OK);
        EXPECT_EQ(info.Get(8), CKS_RW_USER_FUNCTIONS);
        Area close;
        close.Word(0, session);
        EXPECT_EQ(call(2, FN_CLOSESESSION, 1, close), CKR_SESSION_HANDLE_INVALID);
        // The owner's connection ends: its session and its PIN go.
        app.ConnectionClosed(1);
        EXPECT_FALSE(handler->Sessions().IsOpen(session));
        // Connection 1 held the only login on this slot, so nothing keeps the PIN cached once it
        // ends.
        EXPECT_EQ(handler->Sessions().GetCachedPinData(2), nullptr);
        app.Finalize(2);
    }
    CCard::SetCardDefinitionFile(nullptr);
}

} // namespace
