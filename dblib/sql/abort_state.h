// The abort state that a cursor operation and the evaluation of its
// condition share.
#pragma once

#include <atomic>

#include "platform/sync.h"

namespace kdm::sql {

// The abort state of one cursor: once set it stays set until the cursor's
// operation ends; the event, when there is one, is polled without waiting.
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
        return false;
    }
    bool Aborted() const { return m_aborted.load(std::memory_order_relaxed); }
    void Begin(const platform::Event* event) {
        m_aborted.store(false, std::memory_order_relaxed);
        m_event.store(event, std::memory_order_release);
    }
    void End() { Begin(nullptr); }

private:
    std::atomic<bool> m_aborted{false};
    std::atomic<const platform::Event*> m_event{nullptr};
};

} // namespace kdm::sql
