// The abort state that a cursor operation and the evaluation of its
// condition share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/sync.h"

namespace kdm::sql {

// The abort state of one cursor: once set it stays set until the cursor's
// operation ends; the event, when there is one, is polled without waiting.
// An operation may also have a time allowance: past it the state counts as
// aborted and remembers why.
class CAbortState {
public:
    bool Poll() {
        if (m_aborted.load(std::memory_order_relaxed))
            return true;
        const platform::Event* event = m_event.load(std::memory_order_acquire);
        if (event != nullptr && event->IsSet()) {
            m_aborted.store(true, std::memory_order_relaxed);
            return true;
        }
        // The clock is read on every 64th poll only: a poll per row must
        // stay cheap.
        if (m_deadline != 0 && --m_countdown == 0) {
            m_countdown = kPollsPerClock;
            if (Now() >= m_deadline) {
                m_timedOut = true;
                m_aborted.store(true, std::memory_order_relaxed);
                return true;
            }
        }
        return false;
    }
    // For a poller that already spaces its polls out by the work done.
    bool PollWithClock() {
        m_countdown = 1;
        return Poll();
    }
    bool Aborted() const { return m_aborted.load(std::memory_order_relaxed); }
    // Whether the abort came from the time allowance.
    bool TimedOut() const { return m_timedOut; }
    // For an operation that ran a helper cursor over its allowance.
    void MarkTimedOut() {
        m_timedOut = true;
        m_aborted.store(true, std::memory_order_relaxed);
    }
    void Begin(const platform::Event* event, int64_t allowanceMs = 0) {
        m_aborted.store(false, std::memory_order_relaxed);
        m_timedOut = false;
        m_allowanceMs = allowanceMs;
        Restart();
        m_event.store(event, std::memory_order_release);
    }
    void End() { Begin(nullptr); }
    // A fresh allowance: time spent waiting for rows to come is no work.
    void Restart() {
        m_deadline = m_allowanceMs > 0 ? Now() + m_allowanceMs * 1000000 : 0;
        m_countdown = kPollsPerClock;
    }

private:
    static constexpr uint32_t kPollsPerClock = 64;
    static int64_t Now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    std::atomic<bool> m_aborted{false};
    std::atomic<const platform::Event*> m_event{nullptr};
    // Touched only by the thread that runs the operation.
    bool m_timedOut = false;
    int64_t m_allowanceMs = 0;
    int64_t m_deadline = 0; // steady clock, ns; 0: none
    uint32_t m_countdown = kPollsPerClock;
};

} // namespace kdm::sql
