/*
 * Creates a reader on a detached thread and waits for it up to a time limit, with one shared
 * record carrying the result across.
 */
#include "server/readers/ReaderProbe.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

struct Probe {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    CK_RV rc = CKR_OK;
    std::unique_ptr<CReader> reader;
};

} // namespace

std::unique_ptr<CReader> ProbeReader(ReaderAddress address, std::uint32_t baud, std::chrono::milliseconds limit,
                                     CK_RV& rc, bool& abandoned)
{
    auto probe = std::make_shared<Probe>();
    // The thread holds its own copy of the shared pointer, so a reader that arrives after the
    // limit lands in a live record and is destroyed with it.
    std::thread([probe, address, baud] {
        CK_RV created = CKR_OK;
        std::unique_ptr<CReader> reader = CReader::Create(created, "", address, baud);
        std::lock_guard<std::mutex> guard(probe->lock);
        probe->rc = created;
        probe->reader = std::move(reader);
        probe->finished = true;
        probe->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> guard(probe->lock);
    // The predicate covers a probe that finished before the wait began, and spurious wake-ups.
    abandoned = !probe->done.wait_for(guard, limit, [&] { return probe->finished; });
    if (abandoned) {
        rc = CKR_DEVICE_ERROR;
        return nullptr;
    }
    rc = probe->rc;
    return std::move(probe->reader);
}
