#include "frame/critical_section.h"

#include "platform/diag.h"
#include "platform/sync.h"

namespace kdm {

void TCriticalSection::Enter() {
    const int32_t me = platform::CurrentThreadId();
    // Only this thread ever stores its own id here, so a match is current.
    if (m_owner.load(std::memory_order_relaxed) == me) {
        m_count.store(m_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return;
    }
    m_section.lock();
    m_owner.store(me, std::memory_order_relaxed);
    m_count.store(1, std::memory_order_relaxed);
}

bool TCriticalSection::TryEnter() {
    const int32_t me = platform::CurrentThreadId();
    if (m_owner.load(std::memory_order_relaxed) == me) {
        m_count.store(m_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return true;
    }
    if (!m_section.try_lock())
        return false;
    m_owner.store(me, std::memory_order_relaxed);
    m_count.store(1, std::memory_order_relaxed);
    return true;
}

bool TCriticalSection::OwnedByCaller() const {
    return m_count.load(std::memory_order_relaxed) > 0 &&
           m_owner.load(std::memory_order_relaxed) == platform::CurrentThreadId();
}

void TCriticalSection::Leave() {
    if (!OwnedByCaller()) {
        diag::Error("Tried to leave invalid critical section.\n");
        return;
    }
    const int32_t count = m_count.load(std::memory_order_relaxed) - 1;
    m_count.store(count, std::memory_order_relaxed);
    if (count == 0) {
        m_owner.store(-1, std::memory_order_relaxed);
        m_section.unlock();
    }
}

} // namespace kdm
