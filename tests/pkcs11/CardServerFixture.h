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

// Waits up to two seconds for `done`.
inline bool Eventually(const std::function<bool()>& done)
{
    for (int i = 0; i < 200; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
