/*
 * Implements a recursive lock on a three-state futex word. Lock, TryLock and Unlock manage the
 * word; Enter, TryEnter and Leave add the owner and the count on top of it. An outer Enter takes
 * the word and records the calling thread, and nested Enters by that thread only raise the count.
 * The Leave that brings the count to zero clears the owner and then releases the word.
 */
#include "frame/critical_section.h"

#include "platform/diag.h"
#include "platform/sync.h"

namespace kdm {

void TCriticalSection::Lock() {
    uint32_t expected = 0;
    // Fast path: 0 becomes 1 when the lock is free, without any sleeper mark.
    if (!m_word.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed))
        LockContended();
}

void TCriticalSection::LockContended() {
    // Marked as slept on before sleeping; whoever takes it this way keeps
    // the mark, so that its unlock wakes the next sleeper.
    while (m_word.exchange(2, std::memory_order_acquire) != 0)
        platform::WaitWhileEqual(&m_word, 2);
}

bool TCriticalSection::TryLock() {
    uint32_t expected = 0;
    return m_word.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                          std::memory_order_relaxed);
}

void TCriticalSection::Unlock() {
    // A wake is needed only when the word was 2, because a plain 1 means nobody went to sleep on
    // it.
    if (m_word.exchange(0, std::memory_order_release) == 2)
        platform::WakeOneWaiter(&m_word);
}

void TCriticalSection::Enter() {
    const int32_t me = platform::CurrentThreadId();
    // Only this thread ever stores its own id here, so a match is current.
    if (m_owner.load(std::memory_order_relaxed) == me) {
        // Enter twice and the count is 2; it takes two Leaves before Unlock runs.
        m_count.store(m_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return;
    }
    Lock();
    m_owner.store(me, std::memory_order_relaxed);
    m_count.store(1, std::memory_order_relaxed);
}

bool TCriticalSection::TryEnter() {
    const int32_t me = platform::CurrentThreadId();
    if (m_owner.load(std::memory_order_relaxed) == me) {
        m_count.store(m_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return true;
    }
    if (!TryLock())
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
        // The owner is cleared while the word is still held, so the next thread to lock never sees
        // this thread's id.
        m_owner.store(-1, std::memory_order_relaxed);
        Unlock();
    }
}

} // namespace kdm
