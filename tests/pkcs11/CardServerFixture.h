// The library started against the test card server in a private run directory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "pkcs11.h"
#include "pkcs11/CardServerClient.h"
#include "platform/Environment.h"
#include "tests/support/TestCardServer.h"
#include "tests/support/TestSupport.h"

namespace card_test {

// How long a check waits for the library's event threads: they may be slow to
// run on a loaded machine (a full parallel test run), and a check that holds
// returns at once.
inline constexpr std::chrono::seconds kEventWait{60};

// Waits up to kEventWait for `done`.
inline bool Eventually(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + kEventWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Pulses the event of `code` for `slot` until `done` holds, up to kEventWait.  A pulse wakes only a thread that waits
// at that moment; one sent while the library's event thread is busy elsewhere is missed (on Windows it is lost; here it
// may only prompt a refresh, which adds readers and asks for cards but removes no reader), so it is sent again, as the
// card server would on the next change.
inline bool InjectUntil(suite::test::TestCardServer& server, std::uint32_t code, std::uint32_t slot,
                        const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + kEventWait;
    while (std::chrono::steady_clock::now() < deadline) {
        server.Inject(code, slot);
        const auto retry = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (std::chrono::steady_clock::now() < retry) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return done();
}

inline std::vector<CK_SLOT_ID> Slots(CK_BBOOL present)
{
    CK_ULONG n = 0;
    if (C_GetSlotList(present, nullptr, &n) != CKR_OK)
        return {};
    std::vector<CK_SLOT_ID> ids(n);
    if (C_GetSlotList(present, ids.data(), &n) != CKR_OK)
        return {};
    ids.resize(n);
    return ids;
}

class CardServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::SetEnvironment("TOLVEX_RUN_DIR", suite::test::ScratchDir("card_token").c_str());
        if (startServer)
            ASSERT_TRUE(server.Start());
    }
    void TearDown() override
    {
        C_Finalize(nullptr);
        server.Stop();
    }

    bool startServer = true;
    suite::test::TestCardServer server;
};

} // namespace card_test
