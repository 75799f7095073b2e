// The request handler's lock: re-entrant for the thread that holds it, and
// able to turn a hold into a reservation that outlives the call which took it
// (FN_SUSPEND), to be ended later from any thread by the same connection
// (FN_CONTINUE, or the connection closing).  While reserved, every other
// locker waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class CRequestLock {
public:
    void Lock()
    {
        std::unique_lock<std::mutex> g(m_lock);
        if (m_depth > 0 && m_owner == std::this_thread::get_id()) {
            ++m_depth;
            return;
        }
        m_free.wait(g, [this] { return m_depth == 0 && !m_reserved; });
        m_owner = std::this_thread::get_id();
        m_depth = 1;
    }

    // As Lock, waiting at most `wait`; false (nothing taken) when the lock
    // did not come free in that time.
    bool LockFor(std::chrono::milliseconds wait)
    {
        std::unique_lock<std::mutex> g(m_lock);
        if (m_depth > 0 && m_owner == std::this_thread::get_id()) {
            ++m_depth;
            return true;
        }
        if (!m_free.wait_for(g, wait, [this] { return m_depth == 0 && !m_reserved; }))
            return false;
        m_owner = std::this_thread::get_id();
        m_depth = 1;
        return true;
    }

    void Unlock()
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_depth == 0 || m_owner != std::this_thread::get_id())
            return;
        if (--m_depth == 0) {
            m_owner = std::thread::id();
            m_free.notify_all();
        }
    }

    // The calling thread holds the lock once: the hold becomes a reservation
    // of `holder`.  False (nothing changed) otherwise.
    bool Reserve(std::uint64_t holder)
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_depth != 1 || m_owner != std::this_thread::get_id() || m_reserved)
            return false;
        m_depth = 0;
        m_owner = std::thread::id();
        m_reserved = true;
        m_holder = holder;
        return true;
    }

    // Ends the reservation of `holder`; false when it holds none.
    bool Release(std::uint64_t holder)
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_reserved || m_holder != holder)
            return false;
        m_reserved = false;
        m_holder = 0;
        m_free.notify_all();
        return true;
    }

    bool ReservedBy(std::uint64_t holder) const
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_reserved && m_holder == holder;
    }

    // The connection that holds the reservation; 0 when none does.
    std::uint64_t Holder() const
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_reserved ? m_holder : 0;
    }

    bool Reserved() const
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_reserved;
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_free;
    std::thread::id m_owner;
    unsigned m_depth = 0;
    bool m_reserved = false;
    std::uint64_t m_holder = 0;
};
