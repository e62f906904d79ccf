// Thread identity and a manual-reset event, the two primitives the rest of
// the library builds its locks and waits on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kdm::platform {

// Kernel thread id of the caller; never -1.
int32_t CurrentThreadId();

// Polls `ready` for up to spinUs microseconds, yielding the processor
// between polls so that the thread it waits for can run on the same core.
// True as soon as `ready` answers true; false when the time is up.
template <class Ready> bool SpinUntil(Ready&& ready, int64_t spinUs);

// Stays set until Reset, releasing every waiter.
class Event {
public:
    explicit Event(bool initiallySet = false) : m_set(initiallySet) {}
    void Set();
    void Reset();
    bool IsSet() const { return m_set.load(std::memory_order_acquire); }
    // Milliseconds; negative waits without limit. True when the event was set.
    // A non-zero spinUs first polls for up to that many microseconds, for
    // waits whose event is usually set within a round trip: a thread that
    // never sleeps costs its waker no wake-up. The time limit counts from
    // the end of the spin.
    bool Wait(int64_t timeoutMs = -1, int64_t spinUs = 0) const;

    // Waits until either event is set: 0 for first, 1 for second, -1 when
    // the time ran out. Negative timeoutMs waits without limit.
    static int WaitAny(const Event& first, const Event& second, int64_t timeoutMs,
                       int64_t spinUs = 0);

    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

private:
    struct Waiter;
    void AddWaiter(Waiter* waiter) const;
    void RemoveWaiter(Waiter* waiter) const;

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    mutable std::vector<Waiter*> m_waiters;
    // Written under m_lock; atomic so that spinning readers need no lock.
    std::atomic<bool> m_set;
};

namespace detail {
int64_t SpinClockUs();
void SpinPause();
} // namespace detail

template <class Ready> bool SpinUntil(Ready&& ready, int64_t spinUs) {
    if (spinUs <= 0)
        return ready();
    const int64_t end = detail::SpinClockUs() + spinUs;
    for (;;) {
        if (ready())
            return true;
        if (detail::SpinClockUs() >= end)
            return false;
        detail::SpinPause();
    }
}

} // namespace kdm::platform
