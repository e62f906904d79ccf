// Thread identity, a manual-reset event and the wait on a lock word: the
// primitives the rest of the library builds its locks and waits on.
#pragma once

#include <atomic>
#include <cstdint>

namespace kdm::platform {

// Kernel thread id of the caller; never -1.
int32_t CurrentThreadId();

// A thread that expects to be answered within a few dozen microseconds
// looks for the answer this long before it sleeps: falling asleep and being
// woken costs more than that on a virtual processor. Only when SpinningPays:
// the process may run on a second processor, where the peer runs meanwhile.
inline constexpr int64_t kSpinBeforeSleepNs = 50000;
bool SpinningPays();

// Sleeps while *word holds value (returns at once otherwise, or spuriously);
// WakeOneWaiter wakes one thread sleeping on word.
void WaitWhileEqual(std::atomic<uint32_t>* word, uint32_t value);
void WakeOneWaiter(std::atomic<uint32_t>* word);

// Stays set until Reset, releasing every waiter. Lock-free: a waiter woken
// by Set finds nothing held that it would have to wait for again.
class Event {
public:
    explicit Event(bool initiallySet = false) : m_word(initiallySet ? 1u : 0u) {}
    void Set();
    void Reset();
    bool IsSet() const;
    // Milliseconds; negative waits without limit. True when the event was set.
    bool Wait(int64_t timeoutMs = -1) const;

    // Waits until either event is set: 0 for first, 1 for second, -1 when
    // the time ran out. Negative timeoutMs waits without limit.
    static int WaitAny(const Event& first, const Event& second, int64_t timeoutMs);

    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

private:
    mutable std::atomic<uint32_t> m_word;
};

} // namespace kdm::platform
