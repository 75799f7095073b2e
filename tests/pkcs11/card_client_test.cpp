// The card-server client's call layer against the test card server: every
// function's data area as the server receives it, byte for byte; the area
// limit; replies whose counts and lengths leave their fields; a server that is
// missing at first.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/IpcProtocol.h"
#include "pkcs11/CardServerClient.h"
#include "platform/Environment.h"
#include "tests/support/TestCardServer.h"
#include "tests/support/TestSupport.h"

namespace {

using suite::test::TestCardServer;

// No terminating zero is added: "1234" gives four bytes.
std::vector<std::uint8_t> Bytes(const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

// Each test gets its own running server, while the client's connection is shared by the whole
// process and so has to be dropped between tests.
class CardClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must be in place before the server starts and before the first client call, so that both
        // work with the same scratch directory.
        platform::SetEnvironment("TOLVEX_RUN_DIR", suite::test::ScratchDir("card_client").c_str());
        ASSERT_TRUE(server.Start());
    }
    void TearDown() override
    {
        // The client lets go first; otherwise the next test would begin with a connection to a
        // server that has stopped.
        kesto::Disconnect();
        server.Stop();
    }

    TestCardServer::Received Last(std::uint32_t function)
    {
        auto calls = server.Calls(function);
        EXPECT_FALSE(calls.empty()) << GetFunctionName(function);
        return calls.empty() ? TestCardServer::Received{} : calls.back();
    }

    TestCardServer server;
};

// An expected area: zeros with the given words and bytes.
struct Expected {
    // Covers the full area and not just the part a function uses, so a stray byte behind the last
    // field fails the comparison too.
    std::vector<std::uint8_t> area = std::vector<std::uint8_t>(kIpcDataSize, 0);
    Expected& Word(std::size_t offset, std::uint32_t v)
    {
        // Words are little-endian whatever the host, as on the wire.
        IpcStoreLe32(area.data() + offset, v);
        return *this;
    }
    // Copies the bytes only; a counted field needs its length set by a separate Word(). Offset
    // plus size must stay within kIpcDataSize.
    Expected& Put(std::size_t offset, const std::vector<std::uint8_t>& bytes)
    {
        std::copy(bytes.begin(), bytes.end(), area.begin() + static_cast<std::ptrdiff_t>(offset));
        return *this;
    }
};

// Runs a table of calls, each with the one request it must cause: function, slot, data length and
// full area. A change to a field's offset or size shows up as a mismatch in the row of that name.
TEST_F(CardClientTest, EachFunctionSendsItsAreaFieldByField)
{
    using namespace kesto;
    const auto pin = Bytes("1234");
    // Fifteen bytes, which is the 15 in the length words of the table below.
    const auto block = Bytes("attribute-block");
    std::vector<std::uint32_t> ids;
    CK_SLOT_INFO slotInfo{};
    CK_TOKEN_INFO tokenInfo{};
    std::vector<CK_MECHANISM_TYPE> types;
    CK_MECHANISM_INFO mechanismInfo{};
    std::uint32_t session = 0, object = 0, priv = 0, pub = 0;
    SessionState state;
    std::vector<std::uint8_t> values, signature;
    std::vector<std::uint32_t> handles;
    std::uint8_t random[16] = {};
    CK_UTF8CHAR label[32];
    // The label is a fixed field of 32 characters without terminator; the init token row expects
    // it blank-padded at offset 28.
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "Card", 4);

    // `size` is the data length the request announces, while `expected` always describes the whole
    // area.
    struct Case {
        const char* name;
        std::uint32_t function;
        std::uint32_t slot;
        std::size_t size;
        std::function<void()> call;
        Expected expected;
    };
    // Offsets follow from the field sizes. In set PIN the old PIN has its length at 4 and bytes at
    // 8, its field is 24 bytes, so the new length sits at 32 and the new PIN at 36; 36 + 32 gives
    // the size of 68. In sign, 12 + 512 puts the mechanism word at 524. In open session, 6 is
    // CKF_SERIAL_SESSION | CKF_RW_SESSION (4 + 2). Finalize stays last because the last user's
    // leaving closes the connection.
    const std::vector<Case> cases = {
        {"initialize", FN_INITIALIZE, 1, 0, [&] { kestoInitialize(1); }, {}},
        {"slot list", FN_GETSLOTLIST, 0, 72, [&] { kestoGetSlotList(ids); }, {}},
        {"slot info", FN_GETSLOTINFO, 1, 112, [&] { kestoGetSlotInfo(1, slotInfo); }, {}},
        {"token info", FN_GETTOKENINFO, 0, 180, [&] { kestoGetTokenInfo(0, tokenInfo); }, {}},
        {"init token", FN_INITTOKEN, 0, 68, [&] { kestoInitToken(0, pin, label); },
         Expected().Put(0, pin).Word(24, 4).Put(28, Bytes("Card                            "))},
        {"mechanism list", FN_GETMECHANISMLIST, 0, 72, [&] { kestoGetMechanismList(0, types); }, {}},
        {"mechanism info", FN_GETMECHANISMINFO, 0, 16, [&] { kestoGetMechanismInfo(0, 6, mechanismInfo); },
         Expected().Word(0, 6)},
        {"open session", FN_OPENSESSION, 1, 20, [&] { kestoOpenSession(1, session); },
         Expected().Word(4, 1).Word(8, 6)},
        {"close session", FN_CLOSESESSION, 0, 4, [&] { kestoCloseSession(0, 77); }, Expected().Word(0, 77)},
        {"session info", FN_GETSESSIONINFO, 0, 20, [&] { kestoGetSessionInfo(0, 5, state); }, Expected().Word(0, 5)},
        {"login", FN_LOGIN, 0, 40, [&] { kestoLogin(0, 5, CKU_USER, pin); },
         Expected().Word(0, 5).Word(4, 1).Word(8, 4).Put(12, pin)},
        {"logout", FN_LOGOUT, 0, 4, [&] { kestoLogout(0, 5); }, Expected().Word(0, 5)},
        {"init PIN", FN_INITPIN, 0, 36, [&] { kestoInitPIN(0, 5, pin); }, Expected().Word(0, 5).Word(4, 4).Put(8, pin)},
        {"set PIN", FN_SETPIN, 0, 68, [&] { kestoSetPIN(0, 5, pin, Bytes("87654321")); },
         Expected().Word(0, 5).Word(4, 4).Put(8, pin).Word(32, 8).Put(36, Bytes("87654321"))},
        {"unblock PIN", FN_UNBLOCKPIN, 0, 68, [&] { kestoUnblockPIN(0, 5, pin, Bytes("PUK")); },
         Expected().Word(0, 5).Word(4, 4).Put(8, pin).Word(32, 3).Put(36, Bytes("PUK"))},
        {"create", FN_CREATEOBJECT, 0, 4112, [&] { kestoCreateObject(0, 5, block, object); },
         Expected().Word(0, 5).Word(4, 15).Put(8, block)},
        {"destroy", FN_DESTROYOBJECT, 0, 8, [&] { kestoDestroyObject(0, 5, 9); }, Expected().Word(0, 5).Word(4, 9)},
        {"get attributes", FN_GETATTRIBUTEVALUE, 0, 4112, [&] { kestoGetAttributeValue(0, 5, 9, block, values); },
         Expected().Word(0, 5).Word(4, 9).Word(8, 15).Put(12, block)},
        {"set attributes", FN_SETATTRIBUTEVALUE, 0, 4112, [&] { kestoSetAttributeValue(0, 5, 9, block); },
         Expected().Word(0, 5).Word(4, 9).Word(8, 15).Put(12, block)},
        {"find", FN_FINDOBJECTS, 0, 4180, [&] { kestoFindObjects(0, 5, 200, block, handles); },
         Expected().Word(0, 5).Word(4, 200).Word(72, 15).Put(76, block)},
        {"sign", FN_SIGN, 0, 532, [&] { kestoSign(0, 5, 0x10002, block, 6, 128, signature); },
         Expected().Word(0, 5).Word(4, 0x10002).Word(8, 15).Put(12, block).Word(524, 6)},
        {"random", FN_GENERATE_RANDOM, 0, 4108, [&] { kestoGenerateRandom(0, random); }, Expected().Word(4, 16)},
        {"key pair", FN_GENERATE_KEYPAIR, 0, 4124,
         [&] { kestoGenerateKeyPair(0, 5, block, Bytes("public"), priv, pub); },
         Expected().Word(0, 5).Word(4, 15).Put(8, block).Word(2056, 6).Put(2060, Bytes("public"))},
        {"finalize", FN_FINALIZE, 1, 0, [&] { kestoFinalize(1); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the previous row's request would still be in the log and the count of one
        // would fail.
        server.ClearLog();
        // Return codes are not checked: session 5 and object 9 are made-up numbers, and only what
        // was sent matters here.
        c.call();
        auto log = server.Log();
        // Exactly one request per call, so an extra round trip fails as well. The assertion also
        // guards the log[0] reads below.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].function, c.function);
        EXPECT_EQ(log[0].slot, c.slot);
        EXPECT_EQ(log[0].length, c.size);
        // Nothing but the named fields: the rest of the area is zero.
        EXPECT_EQ(log[0].area, c.expected.area);
    }
}

TEST_F(CardClientTest, RepliesAreReadThroughTheirFields)
{
    std::vector<std::uint32_t> ids;
    ASSERT_EQ(kesto::kestoGetSlotList(ids), CKR_OK);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 1}));
    CK_TOKEN_INFO info{};
    ASSERT_EQ(kesto::kestoGetTokenInfo(0, info), CKR_OK);
    // Eleven characters are the length of "Test Card 0"; the padding behind it is not compared.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 11), "Test Card 0");
    // The constant is all ones in a CK_ULONG. Where that type has 64 bits, the 32-bit word of the
    // reply must be widened to it, not just copied.
    EXPECT_EQ(info.ulTotalPublicMemory, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(info.ulMaxPinLen, 8u);
    EXPECT_EQ(kesto::kestoGetTokenInfo(1, info), CKR_TOKEN_NOT_PRESENT);
    std::uint8_t random[4096];
    ASSERT_EQ(kesto::kestoGenerateRandom(0, random), CKR_OK);
    EXPECT_EQ(random[0], 1);
    // The server's byte i is i * 7 + 1, cut to eight bits: 4095 gives 28666, which is 250. A check
    // of the last byte shows that the whole 4096 arrived in order.
    EXPECT_EQ(random[4095], static_cast<std::uint8_t>(4095 * 7 + 1));
    std::uint8_t tooMany[4097];
    // One byte more than a reply can carry.
    EXPECT_EQ(kesto::kestoGenerateRandom(0, tooMany), CKR_DEVICE_ERROR);
}

TEST_F(CardClientTest, AnAreaOf4200BytesTravelsAndOneMoreIsRefusedUnsent)
{
    // One byte over the limit; the first call below passes a span without the last byte.
    std::vector<std::uint8_t> area(kIpcDataSize + 1, 0xA5);
    // The server does not know function 0x999, so this code can only be its answer and shows that
    // the request arrived. The client's own refusal is CKR_GENERAL_ERROR.
    EXPECT_EQ(kesto::Call(0x999, 0, std::span<std::uint8_t>(area.data(), kIpcDataSize)), CKR_FUNCTION_NOT_SUPPORTED);
    auto log = server.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].length, kIpcDataSize);
    EXPECT_EQ(log[0].area[kIpcDataSize - 1], 0xA5);
    // Needed so that the empty log at the end speaks for the oversized call alone.
    server.ClearLog();
    EXPECT_EQ(kesto::Call(0x999, 0, area), CKR_GENERAL_ERROR);
    EXPECT_TRUE(server.Log().empty());
}

TEST_F(CardClientTest, PinsLongerThanTheirFieldsAreNotSent)
{
    // One more than login's PIN field holds: it runs from offset 12 to the end of the 40-byte
    // area, 28 bytes.
    const auto pin = Bytes(std::string(29, '1'));
    EXPECT_EQ(kesto::kestoLogin(0, 1, CKU_SO, pin), CKR_PIN_LEN_RANGE);
    // The field here has 24 bytes. The length is refused before the label matters, so a null label
    // will do.
    EXPECT_EQ(kesto::kestoInitToken(0, Bytes(std::string(25, '1')), nullptr), CKR_PIN_LEN_RANGE);
    // The old PIN fits; it is the new one, with 33 characters for a field of 32, that must stop
    // the call.
    EXPECT_EQ(kesto::kestoSetPIN(0, 1, Bytes("1234"), Bytes(std::string(33, '2'))), CKR_PIN_LEN_RANGE);
    EXPECT_TRUE(server.Log().empty());
}

TEST_F(CardClientTest, HostileRepliesAreRefusedWithoutAnOverRead)
{
    auto reply = [](std::size_t offset, std::uint32_t value, CK_RV rv = CKR_OK) {
        // Captured by value because the script runs later, when the server handles a request and
        // the arguments of `reply` are gone. Only one word and the result are set; the rest of the
        // area stays as it was sent.
        return [=](IpcRequest& r) {
            CDataArea(r.data).PutWord(offset, value);
            r.result = static_cast<std::uint32_t>(rv);
        };
    };
    server.Script(FN_GETSLOTLIST, reply(ipc::SlotList::kCount, 17));
    std::vector<std::uint32_t> ids;
    EXPECT_EQ(kesto::kestoGetSlotList(ids), CKR_DEVICE_ERROR);
    // The count itself has to be checked, not a byte size worked out from it: in 32 bits,
    // 0xFFFFFFFF * 4 + 8 wraps round to 4 and would look small enough.
    server.Script(FN_GETSLOTLIST, reply(ipc::SlotList::kCount, 0xFFFFFFFF));
    EXPECT_EQ(kesto::kestoGetSlotList(ids), CKR_DEVICE_ERROR);

    server.Script(FN_GETMECHANISMLIST, reply(ipc::MechanismList::kCount, 17));
    std::vector<CK_MECHANISM_TYPE> types;
    EXPECT_EQ(kesto::kestoGetMechanismList(0, types), CKR_DEVICE_ERROR);

    // More handles than wanted: only the wanted ones are taken.
    server.Script(FN_FINDOBJECTS, reply(ipc::FindObjects::kCount, 300));
    std::vector<std::uint32_t> handles;
    EXPECT_EQ(kesto::kestoFindObjects(0, 1, 200, {}, handles), CKR_OK);
    // The reply claims 300, and the caller's limit of 200 wins without an error.
    EXPECT_EQ(handles.size(), 200u);
    // Too large a wish is the caller's mistake, so it gives CKR_ARGUMENTS_BAD and not
    // CKR_DEVICE_ERROR.
    EXPECT_EQ(kesto::kestoFindObjects(0, 1, 5000, {}, handles), CKR_ARGUMENTS_BAD);

    // A signature longer than the key, or than its field.
    std::vector<std::uint8_t> signature;
    // One byte above the key length of 128 passed to the call.
    server.Script(FN_SIGN, reply(ipc::Sign::kLength, 129));
    EXPECT_EQ(kesto::kestoSign(0, 1, 2, Bytes("x"), 1, 128, signature), CKR_DEVICE_ERROR);
    // The key length of 4096 lets 600 past the first rule, so here the 512 bytes of the field are
    // what refuses it.
    server.Script(FN_SIGN, reply(ipc::Sign::kLength, 600));
    EXPECT_EQ(kesto::kestoSign(0, 1, 2, Bytes("x"), 1, 4096, signature), CKR_DEVICE_ERROR);
    // The boundary itself, a signature exactly as long as the key, must pass.
    server.Script(FN_SIGN, reply(ipc::Sign::kLength, 128));
    EXPECT_EQ(kesto::kestoSign(0, 1, 2, Bytes("x"), 1, 128, signature), CKR_OK);
    EXPECT_EQ(signature.size(), 128u);

    std::vector<std::uint8_t> values;
    // The length is checked even though the reply carries an error code, because the client also
    // reads the values for CKR_BUFFER_TOO_SMALL.
    server.Script(FN_GETATTRIBUTEVALUE, reply(ipc::Attributes::kLength, 4097, CKR_BUFFER_TOO_SMALL));
    EXPECT_EQ(kesto::kestoGetAttributeValue(0, 1, 2, Bytes("t"), values), CKR_DEVICE_ERROR);
    server.Script(FN_GETATTRIBUTEVALUE, reply(ipc::Attributes::kLength, 4096, CKR_BUFFER_TOO_SMALL));
    EXPECT_EQ(kesto::kestoGetAttributeValue(0, 1, 2, Bytes("t"), values), CKR_BUFFER_TOO_SMALL);
    // The error is passed on together with the values; a caller may use both.
    EXPECT_EQ(values.size(), 4096u);
}

TEST_F(CardClientTest, AServerThatIsMissingAtFirstIsReachedOnceItListens)
{
    server.Stop();
    std::vector<std::uint32_t> ids;
    EXPECT_EQ(kesto::kestoGetSlotList(ids), CKR_GENERAL_ERROR);
    // This request never reaches a server, so it must not raise the user count. Compare the next
    // test, where a request that arrives and fails does count.
    EXPECT_EQ(kesto::kestoInitialize(0), CKR_GENERAL_ERROR);
    EXPECT_EQ(kesto::UserCount(), 0);
    ASSERT_TRUE(server.Start());
    // The earlier failure must not stick: an ordinary call connects by itself, with no reset in
    // between.
    EXPECT_EQ(kesto::kestoGetSlotList(ids), CKR_OK);
    EXPECT_EQ(ids.size(), 2u);
}

TEST_F(CardClientTest, TheUserCountFollowsInitializeAndFinalize)
{
    server.Script(FN_INITIALIZE, [](IpcRequest& r) { r.result = CKR_GENERAL_ERROR; });
    // A server error still counts: the request travelled.
    EXPECT_EQ(kesto::kestoInitialize(0), CKR_GENERAL_ERROR);
    EXPECT_EQ(kesto::UserCount(), 1);
    // The failed initialize has to be balanced by a finalize like a successful one; at zero users
    // the connection is closed.
    EXPECT_EQ(kesto::kestoFinalize(0), CKR_OK);
    EXPECT_EQ(kesto::UserCount(), 0);
    EXPECT_EQ(kesto::Connection(), nullptr);
}

} // namespace
