#include "platform/sync.h"

#include <chrono>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace kdm::platform {

namespace {
thread_local int32_t t_threadId = 0;
// A forked child's thread inherits the parent's cached id.
const int g_forkReset = pthread_atfork(nullptr, nullptr, [] { t_threadId = 0; });
} // namespace

int32_t CurrentThreadId() {
    (void)g_forkReset;
    if (t_threadId == 0)
        t_threadId = static_cast<int32_t>(syscall(SYS_gettid));
    return t_threadId;
}

namespace detail {

int64_t SpinClockUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SpinPause() {
    // A yield rather than a busy pause: on a loaded or single core the
    // thread that will set the event needs this processor.
    std::this_thread::yield();
}

} // namespace detail

struct Event::Waiter {
    std::mutex lock;
    std::condition_variable woken;
    bool signalled = false;
};

void Event::Set() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_set.store(true, std::memory_order_release);
    m_changed.notify_all();
    for (Waiter* waiter : m_waiters) {
        std::lock_guard<std::mutex> inner(waiter->lock);
        waiter->signalled = true;
        waiter->woken.notify_all();
    }
}

void Event::AddWaiter(Waiter* waiter) const {
    std::lock_guard<std::mutex> guard(m_lock);
    m_waiters.push_back(waiter);
}

void Event::RemoveWaiter(Waiter* waiter) const {
    std::lock_guard<std::mutex> guard(m_lock);
    for (size_t i = 0; i < m_waiters.size(); ++i) {
        if (m_waiters[i] == waiter) {
            m_waiters.erase(m_waiters.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

int Event::WaitAny(const Event& first, const Event& second, int64_t timeoutMs, int64_t spinUs) {
    if (spinUs > 0 && SpinUntil([&] { return first.IsSet() || second.IsSet(); }, spinUs))
        return first.IsSet() ? 0 : 1;
    Waiter waiter;
    first.AddWaiter(&waiter);
    second.AddWaiter(&waiter);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int result = -1;
    for (;;) {
        // Checked after registering, so a Set in between is not missed.
        if (first.IsSet()) {
            result = 0;
            break;
        }
        if (second.IsSet()) {
            result = 1;
            break;
        }
        std::unique_lock<std::mutex> guard(waiter.lock);
        if (!waiter.signalled) {
            if (timeoutMs < 0) {
                waiter.woken.wait(guard, [&] { return waiter.signalled; });
            } else if (!waiter.woken.wait_until(guard, deadline,
                                                [&] { return waiter.signalled; })) {
                break;
            }
        }
        waiter.signalled = false;
    }
    first.RemoveWaiter(&waiter);
    second.RemoveWaiter(&waiter);
    return result;
}

void Event::Reset() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_set.store(false, std::memory_order_release);
}

bool Event::Wait(int64_t timeoutMs, int64_t spinUs) const {
    if (spinUs > 0 && SpinUntil([this] { return IsSet(); }, spinUs))
        return true;
    std::unique_lock<std::mutex> guard(m_lock);
    if (timeoutMs < 0) {
        m_changed.wait(guard, [this] { return IsSet(); });
        return true;
    }
    return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                              [this] { return IsSet(); });
}

} // namespace kdm::platform
