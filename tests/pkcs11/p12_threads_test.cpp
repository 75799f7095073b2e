// A PKCS#12 slot used by several threads while its file keeps changing from
// outside: sessions are closed under running calls, logins drop and come
// back, and no call deadlocks, crashes or answers a general error.
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkcs11.h"
#include "platform/Environment.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// Puts slot 5 under load while its file appears to change twenty times. Three workers repeat a
// full round of open, login, search, sign and close, a fourth thread polls slot events and token
// information, and the main thread moves the file's write time. Results are judged by check, which
// tolerates the codes a vanishing session can cause and counts all others. The threads share only
// atomics and a constant set, and they must be joined before the counters are read and the library
// is finalised.
TEST(P12Threads, SigningWhileTheFileChangesFromOutside)
{
    const std::string folder = suite::test::ScratchDir("p12_threads");
    const std::string path = folder + "/t.p12";
    std::filesystem::copy_file(suite::test::FixturePath("p12/plain_certs.p12"), path,
                               std::filesystem::copy_options::overwrite_existing);
    const std::string config = folder + "/velquist.ini";
    std::ofstream(config, std::ios::binary) << "[Slot5]\r\nSetting=" << path << "\r\nDescription=T\r\n";
    platform::SetEnvironment("VELQUISTONDRELCONFIG", config.c_str());
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);

    // What a call may answer while its session or login goes away under it.
    const std::set<CK_RV> allowed = {CKR_OK,
                                     CKR_SESSION_HANDLE_INVALID,
                                     CKR_SESSION_CLOSED,
                                     CKR_TOKEN_NOT_PRESENT,
                                     CKR_DEVICE_REMOVED,
                                     CKR_OBJECT_HANDLE_INVALID,
                                     CKR_KEY_HANDLE_INVALID,
                                     CKR_USER_NOT_LOGGED_IN,
                                     CKR_USER_ALREADY_LOGGED_IN,
                                     CKR_OPERATION_NOT_INITIALIZED,
                                     CKR_OPERATION_ACTIVE};
    std::atomic<bool> stop{false};
    std::atomic<int> signatures{0};
    std::atomic<int> bad{0};
    std::atomic<CK_RV> lastBad{CKR_OK};
    // Returns true for CKR_OK alone: a tolerated error is not counted, but the caller still skips
    // the steps that depend on the call.
    auto check = [&](CK_RV rv) {
        if (allowed.count(rv) == 0) {
            ++bad;
            lastBad = rv;
        }
        return rv == CKR_OK;
    };
    auto worker = [&] {
        while (!stop) {
            CK_SESSION_HANDLE session = 0;
            if (!check(C_OpenSession(5, CKF_SERIAL_SESSION, nullptr, nullptr, &session)))
                continue;
            CK_UTF8CHAR pin[] = "1234";
            // The result is not acted on, because a login by another worker serves this session
            // too.
            check(C_Login(session, CKU_USER, pin, 4));
            CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
            CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass}};
            CK_OBJECT_HANDLE key = 0;
            // Stays 0 when the search fails, which skips the signing below.
            CK_ULONG count = 0;
            if (check(C_FindObjectsInit(session, search, 1))) {
                check(C_FindObjects(session, &key, 1, &count));
                // Called even after a failed C_FindObjects, so that no search stays active in the
                // session.
                check(C_FindObjectsFinal(session));
            }
            if (count == 1) {
                CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
                CK_BYTE data[] = "data", signature[256];
                CK_ULONG length = sizeof signature;
                if (check(C_SignInit(session, &mechanism, key)) &&
                    check(C_Sign(session, data, sizeof data, signature, &length)))
                    ++signatures;
            }
            // The session may already have been closed by a file change, which check accepts.
            check(C_CloseSession(session));
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back(worker);
    threads.emplace_back([&] {
        CK_SLOT_ID slot;
        while (!stop) {
            // Does not block, so the loop gets to see stop.
            const CK_RV rv = C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
            // Leaves lastBad alone, so a failure reported with code 0 points here.
            if (rv != CKR_OK && rv != CKR_NO_EVENT)
                ++bad;
            CK_TOKEN_INFO info;
            check(C_GetTokenInfo(5, &info));
            std::this_thread::sleep_for(1ms);
        }
    });
    auto time = std::filesystem::last_write_time(path);
    for (int change = 1; change <= 20; ++change) {
        std::this_thread::sleep_for(40ms);
        // Counted from the time read once at the start, so each value is new: 2 hours ahead at
        // first, 40 at the end.
        std::filesystem::last_write_time(path, time + change * 2h);
    }
    std::this_thread::sleep_for(100ms);
    stop = true;
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0) << "last unexpected code 0x" << std::hex << lastBad.load();
    // Without this a run in which each call met a tolerated error would pass.
    EXPECT_GT(signatures.load(), 0);
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
}

} // namespace
