// The per-reader request handler with the simulated ISO card in an in-process
// reader: its states (no reader, no card, a card identified, the card gone,
// the last client gone), the raw card command with its bounds, and the quiet
// trace of client commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/PkcsObject.h"
#include "common/Trace.h"
#include "server/cards/Card.h"
#include "server/cards/CardISO.h"
#include "server/core/ApplicationHandler.h"
#include "server/core/HandlerSC.h"
#include "server/core/ReaderDiscovery.h"
#include "server/profiles/Profile.h"
#include "tests/support/SimDiscovery.h"
#include "tests/support/TestSupport.h"
#include "tools/cardsim/SimReader.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The simulated reader, with a card that can be made mute (it cannot be powered).
class TestReader final : public cardsim::CReaderSim {
public:
    using cardsim::CReaderSim::CReaderSim;
    std::atomic<bool> mute{false};

protected:
    CK_RV Open(std::uint8_t* atr, std::size_t& length) override
    {
        if (mute)
            return CKR_DEVICE_ERROR;
        return cardsim::CReaderSim::Open(atr, length);
    }
};

// One PC/SC reader named "Sim Reader", holding the test's card.
using SimDiscovery = suite::test::SimDiscovery<TestReader>;

std::shared_ptr<cardsim::SimCard> IsoCard() { return suite::test::SimCardFromFixture(); }

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A data area for FN_SENDCOMMAND.
struct Command {
    std::array<std::uint8_t, kIpcDataSize> bytes{};
    CDataArea area{std::span<std::uint8_t, kIpcDataSize>(bytes.data(), kIpcDataSize)};

    Command(const Bytes& apdu, std::uint32_t room = 256, std::uint32_t length = 0xFFFFFFFF)
    {
        area.PutWord(0, length == 0xFFFFFFFF ? static_cast<std::uint32_t>(apdu.size()) : length);
        std::copy(apdu.begin(), apdu.end(), bytes.begin() + 4);
        area.PutWord(260, 5000);
        area.PutWord(264, room);
    }
    std::uint32_t ResponseLength() const { return IpcLoadLe32(bytes.data() + 264); }
    Bytes Response() const { return Bytes(bytes.begin() + 268, bytes.begin() + 268 + std::min(ResponseLength(), 256u)); }
    std::uint16_t Status() const { return static_cast<std::uint16_t>(bytes[525] << 8 | bytes[524]); }
};

const Bytes kSelect5031 = {0x00, 0xA4, 0x08, 0x0C, 0x04, 0x50, 0x15, 0x50, 0x31};
const Bytes kRead5 = {0x00, 0xB0, 0x00, 0x00, 0x05};
const Bytes kContent5031 = {0x30, 0x03, 0x02, 0x01, 0x01};

// A card application's profile as the tests want it: its initialisation
// result, PIN count and objects, and a log of the reads it is asked for.
struct FakeObject {
    Bytes path;
    std::uint32_t length;
    std::uint32_t flags;
    std::uint32_t offset = 0;
};
struct FakeRead {
    Bytes path;
    std::uint32_t room;
    std::uint32_t objectCount;
    bool withPin;
};
struct FakeApplication {
    CK_RV factory = CKR_OK;
    CK_RV initialize = CKR_OK;
    std::uint32_t pinCount = 3;
    std::vector<FakeObject> certificates, dataObjects;
    std::vector<FakeRead> reads;
};
FakeApplication g_app;

class FakeProfile final : public CProfile {
public:
    using CProfile::CProfile;
    CK_RV Initialize() override { return g_app.initialize; }
    std::uint32_t GetPinCount() override { return g_app.pinCount; }
    CK_RV FindNextCertificate(ProfileObjectRecord* record, std::uint8_t* index) override
    {
        return m_Next(g_app.certificates, record, index);
    }
    CK_RV FindNextDataObject(ProfileObjectRecord* record, std::uint8_t* index) override
    {
        return m_Next(g_app.dataObjects, record, index);
    }
    CK_RV ReadFile(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t, std::uint8_t*,
                   std::uint32_t* length, std::uint32_t objectCount, std::uint8_t, const std::uint8_t* pin,
                   std::uint32_t pinLength) override
    {
        g_app.reads.push_back({Bytes(path, path + pathLength), *length, objectCount, pin != nullptr || pinLength});
        return CKR_OK;
    }

private:
    static CK_RV m_Next(const std::vector<FakeObject>& list, ProfileObjectRecord* r, std::uint8_t* index)
    {
        if (*index >= list.size())
            return CKR_FUNCTION_NOT_SUPPORTED;
        const FakeObject& o = list[(*index)++];
        if (r->pathLength < o.path.size())
            return CKR_BUFFER_TOO_SMALL;
        std::copy(o.path.begin(), o.path.end(), r->path);
        r->pathLength = static_cast<std::uint32_t>(o.path.size());
        r->length = o.length;
        r->flags = o.flags;
        r->offset = o.offset;
        r->idLength = 0;
        r->labelLength = 0;
        return CKR_OK;
    }
};

CK_RV FakeFactory(CProfile** profiles, std::uint32_t* count, CCard* card)
{
    if (g_app.factory != CKR_OK)
        return g_app.factory;
    profiles[0] = new FakeProfile(card);
    *count = 1;
    return CKR_OK;
}

class HandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = suite::test::ScratchDir("handler");
        CCard::SetCardDefinitionFile((dir + "/smartcard.def").c_str());
        discovery.card = IsoCard();
        handler = std::make_unique<CHandlerSC>(discovery);
        g_app = FakeApplication();
    }
    void TearDown() override
    {
        handler.reset();
        TraceSetPath(nullptr);
        CCard::SetCardDefinitionFile(nullptr);
    }
    void Start()
    {
        ASSERT_TRUE(handler->Lock(true));
        ASSERT_EQ(handler->Initialize("Sim Reader", 16, 0, 2, 9600), CKR_OK);
        handler->Unlock();
    }
    TestReader* Reader() { return static_cast<TestReader*>(handler->Reader()); }
    CK_RV Request()
    {
        std::array<std::uint8_t, kIpcDataSize> bytes{};
        CDataArea area(std::span<std::uint8_t, kIpcDataSize>(bytes.data(), kIpcDataSize));
        handler->Lock(true);
        CK_RV rv = handler->GetTokenInfo(1, area);
        handler->Unlock();
        return rv;
    }
    CK_RV Poll()
    {
        handler->Lock(false);
        CK_RV rv = handler->CheckCard();
        handler->Unlock();
        return rv;
    }
    CK_RV Send(Command& c)
    {
        handler->Lock(true);
        CK_RV rv = handler->SendCommand(1, c.area);
        handler->Unlock();
        return rv;
    }
    // An object in the card's object table.
    void AddObject()
    {
        auto* object = new CPkcsObject();
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(handler->Objects().Add(object, &h), CKR_OK);
        EXPECT_GE(h, 0x10001u);
        EXPECT_LE(h, 0x100FFu);
    }

    std::string dir;
    SimDiscovery discovery;
    std::unique_ptr<CHandlerSC> handler;
};

TEST_F(HandlerTest, WithoutReaderEverythingAnswersFive)
{
    // Lock and Unlock with no reader only take and release the lock.
    EXPECT_TRUE(handler->Lock(false));
    handler->Unlock();
    EXPECT_EQ(Poll(), CKR_GENERAL_ERROR);
    EXPECT_EQ(Request(), CKR_GENERAL_ERROR);
    EXPECT_EQ(handler->IdentifyCard(), CKR_GENERAL_ERROR);
    Command c(kSelect5031);
    EXPECT_EQ(Send(c), CKR_GENERAL_ERROR);
    EXPECT_EQ(handler->Address(), 0xFFFFu);
    EXPECT_EQ(handler->ReaderIndex(), 0xFFFFFFFFu);
    EXPECT_EQ(handler->SlotsPerReader(), 1u);
    // A reader that cannot be made leaves the handler without one.
    EXPECT_EQ(handler->Initialize("No Such Reader", 17, 1, 2, 9600), CKR_OK);
    EXPECT_EQ(handler->Reader(), nullptr);
    EXPECT_EQ(Poll(), CKR_GENERAL_ERROR);
}

TEST_F(HandlerTest, InitializeOnceThenTheHandleRange)
{
    Start();
    EXPECT_EQ(handler->Address(), 16u);
    EXPECT_EQ(handler->ReaderIndex(), 0u);
    EXPECT_EQ(handler->SlotsPerReader(), 2u);
    CReader* reader = handler->Reader();
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(handler->Initialize("Sim Reader", 20, 3, 4, 9600), CKR_DEVICE_ERROR);
    EXPECT_EQ(handler->Reader(), reader);
    EXPECT_EQ(handler->Address(), 16u);
    AddObject();
}

TEST_F(HandlerTest, NoCardLeavesNothingBehind)
{
    discovery.card = nullptr;
    Start();
    EXPECT_EQ(Poll(), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(Request(), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(handler->Card(), nullptr);
    EXPECT_EQ(handler->Profile(), nullptr);
    // A card that cannot be powered is not identified either, and the next
    // request tries again.
    Reader()->Insert(IsoCard());
    Reader()->mute = true;
    EXPECT_EQ(Poll(), CKR_OK);
    EXPECT_EQ(Request(), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(handler->Card(), nullptr);
    EXPECT_EQ(handler->Profile(), nullptr);
    Reader()->mute = false;
    EXPECT_EQ(Request(), CKR_OK);
    ASSERT_NE(handler->Card(), nullptr);
    EXPECT_NE(handler->Profile(), nullptr);
}

TEST_F(HandlerTest, IdentifiesTheIsoCardOnTheFirstRequest)
{
    const std::string trace = dir + "/trace.txt";
    TraceSetPath(trace.c_str());
    std::vector<std::string> console;
    CCard::SetConsoleWriter([&console](const char* text) { console.emplace_back(text); });
    Start();
    EXPECT_EQ(Poll(), CKR_OK);
    // The check does not identify; the first request that needs the card does.
    EXPECT_EQ(handler->Card(), nullptr);
    EXPECT_EQ(Request(), CKR_OK);
    CCard::SetConsoleWriter(nullptr);
    ASSERT_NE(handler->Card(), nullptr);
    EXPECT_NE(dynamic_cast<CCardISO*>(handler->Card()), nullptr);
    EXPECT_NE(handler->Profile(), nullptr);
    EXPECT_EQ(handler->ProfilePinCount(), 1u);
    // The trace ends its lines as the target does (CR LF on Windows).
    EXPECT_NE(ReadText(trace).find("Unknown card, assuming ISO 7816"), std::string::npos) << ReadText(trace);
    EXPECT_NE(std::find(console.begin(), console.end(), "Unknown card, assuming ISO 7816\n"), console.end());
    // A later request keeps the driver and the profile.
    CCard* card = handler->Card();
    EXPECT_EQ(Request(), CKR_OK);
    EXPECT_EQ(handler->Card(), card);
    // The reader is given back after every request.
    EXPECT_FALSE(Reader()->IsLocked());
}

TEST_F(HandlerTest, RemovalDropsTheCardAndWhatBelongsToIt)
{
    Start();
    EXPECT_EQ(Poll(), CKR_OK);
    EXPECT_EQ(Request(), CKR_OK);
    ASSERT_NE(handler->Card(), nullptr);
    AddObject();
    handler->SetLoaded(1, 3);
    CSessionTable& sessions = handler->Sessions();
    std::uint32_t s = 0;
    ASSERT_EQ(sessions.OpenSession(&s, CKF_SERIAL_SESSION | CKF_RW_SESSION, 7), CKR_OK);
    ASSERT_EQ(sessions.Login(s, CKU_USER), CKR_OK);
    const std::uint8_t pin[] = {'1', '2', '3', '4'};
    ASSERT_EQ(sessions.SetCachedPin(1, pin, 4, 255, 7), CKR_OK);
    CCardCache& cache = handler->Cache();
    const std::uint8_t path[] = {0x3F, 0x00, 0x50, 0x31};
    CByteBuffer serial, none;
    serial.Assign("4711", 4);
    ASSERT_EQ(cache.Put(serial, path, 4, 0, pin, 2), CKR_OK);
    ASSERT_EQ(cache.Put(serial, path, 4, 9, pin, 2, true), CKR_OK);
    ASSERT_EQ(cache.Put(none, path, 4, 0, pin, 2), CKR_OK);

    // Taken out and put back between two polls that both see a card: all stays.
    Reader()->Remove();
    Reader()->Insert(IsoCard());
    EXPECT_EQ(Poll(), CKR_OK);
    EXPECT_NE(handler->Card(), nullptr);
    EXPECT_EQ(handler->Objects().ObjectCount(), 1u);
    EXPECT_EQ(handler->PublicLoaded(), 1);

    // Gone at a poll.
    Reader()->Remove();
    EXPECT_EQ(Poll(), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(handler->Card(), nullptr);
    EXPECT_EQ(handler->Profile(), nullptr);
    EXPECT_EQ(handler->CardState(), 0);
    EXPECT_EQ(handler->Objects().ObjectCount(), 0u);
    EXPECT_EQ(handler->PublicLoaded(), 0);
    EXPECT_EQ(handler->PrivateLoaded(), 0);
    EXPECT_TRUE(sessions.IsOpen(s));
    EXPECT_FALSE(sessions.IsLoggedIn(s, CSessionTable::kAnyone));
    EXPECT_FALSE(sessions.IsCachedPinUsable(1));
    // Entries of the identified card stay for its return; the others go.
    EXPECT_EQ(cache.Count(), 1u);
    EXPECT_EQ(Poll(), CKR_TOKEN_NOT_PRESENT);

    // Back: the first request identifies it again.
    Reader()->Insert(IsoCard());
    EXPECT_EQ(Poll(), CKR_OK);
    EXPECT_EQ(handler->Card(), nullptr);
    EXPECT_EQ(Request(), CKR_OK);
    EXPECT_NE(handler->Card(), nullptr);
}

TEST_F(HandlerTest, FinalizeDropsEverything)
{
    Start();
    EXPECT_EQ(Request(), CKR_OK);
    AddObject();
    std::uint32_t s = 0;
    ASSERT_EQ(handler->Sessions().OpenSession(&s, CKF_SERIAL_SESSION, 3), CKR_OK);
    const std::uint8_t pin[] = {'1', '2', '3', '4'};
    ASSERT_EQ(handler->Sessions().SetCachedPin(2, pin, 4, 255, 3), CKR_OK);
    handler->Lock(true);
    EXPECT_EQ(handler->Finalize(), CKR_OK);
    handler->Unlock();
    EXPECT_EQ(handler->Reader(), nullptr);
    EXPECT_EQ(handler->Card(), nullptr);
    EXPECT_EQ(handler->Profile(), nullptr);
    EXPECT_EQ(handler->Objects().ObjectCount(), 0u);
    EXPECT_EQ(handler->Sessions().CountSessions(false), 0u);
    EXPECT_FALSE(handler->Sessions().IsCachedPinUsable(2));
    // And the next client starts afresh.
    Start();
    EXPECT_EQ(Request(), CKR_OK);
    EXPECT_NE(handler->Card(), nullptr);
}

TEST_F(HandlerTest, SendCommandSelectsAndReadsAFile)
{
    Start();
    // No card driver yet: the raw command does not identify the card.
    Command early(kSelect5031);
    EXPECT_EQ(Send(early), CKR_GENERAL_ERROR);
    EXPECT_EQ(early.ResponseLength(), 256u);
    EXPECT_EQ(Request(), CKR_OK);
    ASSERT_NE(handler->Card(), nullptr);
    AddObject();
    handler->SetLoaded(1, 1);
    CByteBuffer serial;
    serial.Assign("1", 1);
    const std::uint8_t path[] = {0x50, 0x31};
    ASSERT_EQ(handler->Cache().Put(serial, path, 2, 0, path, 2), CKR_OK);

    Command select(kSelect5031);
    ASSERT_EQ(Send(select), CKR_OK);
    EXPECT_EQ(select.Status(), 0x9000);
    EXPECT_EQ(select.ResponseLength(), 0u);
    // SW2 at 524, SW1 at 525, and the two bytes behind them untouched.
    EXPECT_EQ(select.bytes[524], 0x00);
    EXPECT_EQ(select.bytes[525], 0x90);
    EXPECT_EQ(select.bytes[526], 0x00);
    // The card may have changed: objects and cache are gone, the card stays.
    EXPECT_EQ(handler->Objects().ObjectCount(), 0u);
    EXPECT_EQ(handler->PublicLoaded(), 0);
    EXPECT_EQ(handler->PrivateLoaded(), 0);
    EXPECT_EQ(handler->Cache().Count(), 0u);
    EXPECT_NE(handler->Card(), nullptr);

    // The reader is released between requests, and the card keeps its current file.
    Command read(kRead5);
    ASSERT_EQ(Send(read), CKR_OK);
    EXPECT_EQ(read.Status(), 0x9000);
    EXPECT_EQ(read.Response(), kContent5031);
    // A response room below the answer keeps the room's bytes.
    Command shortRead(kRead5, 3);
    ASSERT_EQ(Send(shortRead), CKR_OK);
    EXPECT_EQ(shortRead.ResponseLength(), 3u);
    EXPECT_EQ(shortRead.Response(), Bytes(kContent5031.begin(), kContent5031.begin() + 3));
    EXPECT_EQ(shortRead.bytes[268 + 3], 0);
    // A card error is an answer, not a failure.
    Command missing({0x00, 0xA4, 0x08, 0x0C, 0x04, 0x50, 0x15, 0x77, 0x77});
    ASSERT_EQ(Send(missing), CKR_OK);
    EXPECT_EQ(missing.Status(), 0x6A82);

    // The card gone: the reader's code, nothing written.
    Reader()->Remove();
    Command gone(kRead5);
    EXPECT_EQ(Send(gone), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(gone.ResponseLength(), 256u);
    EXPECT_EQ(gone.Status(), 0);
}

TEST_F(HandlerTest, SendCommandLengthsAreBoundedByTheirFields)
{
    Start();
    EXPECT_EQ(Request(), CKR_OK);
    ASSERT_NE(handler->Card(), nullptr);
    struct Case {
        std::uint32_t commandLength;
        std::uint32_t room;
        CK_RV rv;
    };
    const Case cases[] = {
        {257, 256, CKR_ARGUMENTS_BAD},        {0xFFFFFFFF - 1, 256, CKR_ARGUMENTS_BAD},
        {0x80000000, 256, CKR_ARGUMENTS_BAD}, {9, 257, CKR_ARGUMENTS_BAD},
        {9, 0xFFFFFFFF, CKR_ARGUMENTS_BAD},   {256, 256, CKR_OK},
        {9, 0, CKR_OK},
        // Shorter than a command header: refused before the reader sees it.
        {0, 256, CKR_ARGUMENTS_BAD},          {1, 256, CKR_ARGUMENTS_BAD},
        {3, 256, CKR_ARGUMENTS_BAD},          {4, 256, CKR_OK},
    };
    for (const Case& c : cases) {
        Bytes apdu = kSelect5031;
        apdu.resize(256, 0);
        Command cmd(apdu, c.room, c.commandLength);
        Command before = cmd;
        EXPECT_EQ(Send(cmd), c.rv) << c.commandLength << " " << c.room;
        if (c.rv != CKR_OK)
            EXPECT_EQ(cmd.bytes, before.bytes) << "nothing is written for a refused command";
        else
            EXPECT_LE(cmd.ResponseLength(), c.room);
    }
}

TEST_F(HandlerTest, ClientCommandsReachTheTraceWithoutTheirData)
{
    const std::string trace = dir + "/trace.txt";
    TraceSetPath(trace.c_str());
    Start();
    EXPECT_EQ(Request(), CKR_OK);
    // VERIFY with the PIN "1234" (31 32 33 34), and a read of the file's contents.
    Command verify({0x00, 0x20, 0x00, 0x01, 0x04, 0x31, 0x32, 0x33, 0x34});
    ASSERT_EQ(Send(verify), CKR_OK);
    EXPECT_EQ(verify.Status(), 0x9000);
    Command select(kSelect5031);
    ASSERT_EQ(Send(select), CKR_OK);
    Command read(kRead5);
    ASSERT_EQ(Send(read), CKR_OK);
    TraceSetPath(nullptr);
    std::string text = ReadText(trace);
    EXPECT_NE(text.find("00 20 00 01 04"), std::string::npos) << text;
    EXPECT_EQ(text.find("31 32 33 34"), std::string::npos) << text;
    EXPECT_EQ(text.find("31323334"), std::string::npos) << text;
    EXPECT_EQ(text.find("30 03 02 01 01"), std::string::npos) << text;
    EXPECT_EQ(text.find("3003020101"), std::string::npos) << text;
}

TEST_F(HandlerTest, TheCardApplicationsProfileOrTheGenericOne)
{
    handler->SetProfileFactory(FakeFactory);
    Start();
    EXPECT_EQ(Request(), CKR_OK);
    EXPECT_NE(dynamic_cast<FakeProfile*>(handler->Profile()), nullptr);
    EXPECT_EQ(handler->ProfilePinCount(), 3u);

    // A profile that cannot read its card gives way to the generic profile.
    g_app.initialize = CKR_DEVICE_ERROR;
    EXPECT_EQ(handler->IdentifyCard(), CKR_OK);
    ASSERT_NE(handler->Profile(), nullptr);
    EXPECT_EQ(dynamic_cast<FakeProfile*>(handler->Profile()), nullptr);
    EXPECT_EQ(handler->ProfilePinCount(), 1u);

    // A factory that fails leaves neither driver nor profile.
    g_app.factory = CKR_HOST_MEMORY;
    EXPECT_EQ(handler->IdentifyCard(), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(handler->Card(), nullptr);
    EXPECT_EQ(handler->Profile(), nullptr);
}

TEST_F(HandlerTest, CacheFillReadsCertificatesAndPublicDataObjects)
{
    handler->SetProfileFactory(FakeFactory);
    // The third certificate is a value held in the record itself: nothing to read.
    g_app.certificates = {{{0x3F, 0x00, 0x43, 0x01}, 0, 0x01},
                          {{0x3F, 0x00, 0x43, 0x02}, 900, 0x8001},
                          {{0x30, 0x03, 0x02, 0x01, 0x05}, 5, 0x01, kValueInPath}};
    g_app.dataObjects = {{{0x3F, 0x00, 0x50, 0x01}, 20, 0x00},
                         {{0x3F, 0x00, 0x50, 0x02}, 20, 0x8000},
                         {{0x3F, 0x00, 0x50, 0x03}, 5000, 0x4000}};
    Start();
    EXPECT_EQ(Poll(), CKR_OK);
    handler->Lock(true);
    handler->ReadCardToCache();
    handler->Unlock();
    ASSERT_NE(handler->Card(), nullptr); // identified for the fill
    ASSERT_EQ(g_app.reads.size(), 4u);
    // Certificates whole, also private ones; the read is the object's length
    // when it is known and smaller than 4096.
    EXPECT_EQ(g_app.reads[0].path, (Bytes{0x3F, 0x00, 0x43, 0x01}));
    EXPECT_EQ(g_app.reads[0].room, 4096u);
    EXPECT_EQ(g_app.reads[0].objectCount, 1u);
    EXPECT_EQ(g_app.reads[1].room, 900u);
    EXPECT_EQ(g_app.reads[1].objectCount, 1u);
    // Data objects as bytes, the private one skipped.
    EXPECT_EQ(g_app.reads[2].path, (Bytes{0x3F, 0x00, 0x50, 0x01}));
    EXPECT_EQ(g_app.reads[2].room, 20u);
    EXPECT_EQ(g_app.reads[2].objectCount, 0u);
    EXPECT_EQ(g_app.reads[3].path, (Bytes{0x3F, 0x00, 0x50, 0x03}));
    EXPECT_EQ(g_app.reads[3].room, 4096u);
    for (const FakeRead& r : g_app.reads)
        EXPECT_FALSE(r.withPin);
    EXPECT_FALSE(Reader()->IsLocked());

    // Without a card there is nothing to fill.
    g_app.reads.clear();
    Reader()->Remove();
    EXPECT_EQ(Poll(), CKR_TOKEN_NOT_PRESENT);
    handler->Lock(true);
    handler->ReadCardToCache();
    handler->Unlock();
    EXPECT_TRUE(g_app.reads.empty());
}

} // namespace
