// Whether polling before a blocking wait pays, learnt from the waits of one
// call site.
#pragma once

#include <atomic>
#include <cstdint>

namespace kdm::platform {

// A poll pays when the event comes within it. A wait that outlasts twice
// the poll either missed it or lost the processor while polling (a yield on
// a busy machine can hand the core to another process for a whole time
// slice, where a sleeping thread would have been woken at once); either way
// the next kBackOff waits of the site block at once, and then one polls
// again to find out whether the machine has quietened.
class SpinBudget {
public:
    static constexpr int kBackOff = 256;

    explicit SpinBudget(int64_t maxUs) : m_maxUs(maxUs) {}

    // Microseconds this wait may poll: 0 while backing off.
    int64_t Take() {
        const int skip = m_skip.load(std::memory_order_relaxed);
        if (skip <= 0)
            return m_maxUs;
        // Concurrent waiters may count one skip twice; a count is all it is.
        m_skip.store(skip - 1, std::memory_order_relaxed);
        return 0;
    }

    // How long the whole wait took that was allowed spinUs of polling.
    void Report(int64_t spinUs, int64_t waitedUs) {
        if (spinUs > 0 && waitedUs > 2 * spinUs)
            m_skip.store(kBackOff, std::memory_order_relaxed);
    }

private:
    const int64_t m_maxUs;
    std::atomic<int> m_skip{0};
};

} // namespace kdm::platform
