#include "platform/sync.h"

#include "platform/clock.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kdm::platform {

namespace {
thread_local int32_t t_threadId = 0;
// A forked child's thread inherits the parent's cached id.
const int g_forkReset = pthread_atfork(nullptr, nullptr, [] { t_threadId = 0; });

constexpr uint32_t kSetBit = 1;
constexpr uint32_t kWaiterStep = 2;

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

// The kernel's layouts of the vectored wait, the same on 32 and 64 bits.
struct WaitvEntry {
    uint64_t value;
    uint64_t address;
    uint32_t flags;
    uint32_t reserved;
};
struct KernelTime {
    int64_t seconds;
    int64_t nanoseconds;
};
constexpr uint32_t kFutex32Private = 0x02 | 128; // FUTEX2_SIZE_U32 | FUTEX2_PRIVATE

std::atomic<bool> g_noWaitv{false};

// Sleeps until one of the words differs from its value, a wake-up, or the
// deadline (monotonic nanoseconds, negative for none). The caller checks
// the words again whatever the outcome.
void WaitWords(std::atomic<uint32_t>* const* words, const uint32_t* values, int count,
               int64_t deadlineNs) {
    if (!g_noWaitv.load(std::memory_order_relaxed)) {
        WaitvEntry entries[2] = {};
        for (int i = 0; i < count; ++i) {
            entries[i].value = values[i];
            entries[i].address = reinterpret_cast<uintptr_t>(words[i]);
            entries[i].flags = kFutex32Private;
        }
        KernelTime limit{};
        KernelTime* timeout = nullptr;
        if (deadlineNs >= 0) {
            limit.seconds = deadlineNs / 1000000000;
            limit.nanoseconds = deadlineNs % 1000000000;
            timeout = &limit;
        }
        const long rc = syscall(SYS_futex_waitv, entries, count, 0, timeout, CLOCK_MONOTONIC);
        if (rc >= 0 || errno != ENOSYS)
            return;
        g_noWaitv.store(true, std::memory_order_relaxed);
    }
    // Kernels before 5.16: look again every millisecond.
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
}
} // namespace

int32_t CurrentThreadId() {
    (void)g_forkReset;
    if (t_threadId == 0)
        t_threadId = static_cast<int32_t>(syscall(SYS_gettid));
    return t_threadId;
}

// The word holds the set bit and, above it, the number of sleepers, so that
// Set touches nothing after the one change that may release a waiter to
// destroy the event: the wake-up only names the word's address.
void Event::Set() {
    const uint32_t before = m_word.fetch_or(kSetBit, std::memory_order_acq_rel);
    if ((before & kSetBit) == 0 && before >= kWaiterStep)
        syscall(SYS_futex, &m_word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void Event::Reset() {
    m_word.fetch_and(~kSetBit, std::memory_order_acq_rel);
}

bool Event::IsSet() const {
    return (m_word.load(std::memory_order_acquire) & kSetBit) != 0;
}

bool SpinningPays() {
    static const bool pays = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
    }();
    return pays;
}

bool Event::Wait(int64_t timeoutMs) const {
    return WaitAny(*this, *this, timeoutMs) == 0;
}

int Event::WaitAny(const Event& first, const Event& second, int64_t timeoutMs) {
    // Beyond a century counts as no limit, so the nanoseconds cannot overflow.
    constexpr int64_t kNoLimitMs = int64_t{100} * 365 * 86400 * 1000;
    const int64_t deadline =
        timeoutMs < 0 || timeoutMs > kNoLimitMs ? -1 : MonotonicNs() + timeoutMs * 1000000;
    const bool same = &first == &second;
    std::atomic<uint32_t>* words[2] = {&first.m_word, &second.m_word};
    const int count = same ? 1 : 2;
    // One event waited on twice is looked at once: a Set between two looks
    // would otherwise answer 1, which Wait takes for a time-out.
    auto check = [&] {
        if (first.IsSet())
            return 0;
        if (!same && second.IsSet())
            return 1;
        return -1;
    };
    int result = check();
    if (result >= 0 || timeoutMs == 0)
        return result;
    for (int i = 0; i < count; ++i)
        words[i]->fetch_add(kWaiterStep, std::memory_order_acq_rel);
    for (;;) {
        uint32_t values[2];
        for (int i = 0; i < count; ++i)
            values[i] = words[i]->load(std::memory_order_acquire);
        result = check();
        if (result >= 0)
            break;
        if (deadline >= 0 && MonotonicNs() >= deadline)
            break;
        WaitWords(words, values, count, deadline);
    }
    for (int i = 0; i < count; ++i)
        words[i]->fetch_sub(kWaiterStep, std::memory_order_acq_rel);
    return result;
}

void WaitWhileEqual(std::atomic<uint32_t>* word, uint32_t value) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, value, nullptr,
            nullptr, 0);
}

void WakeOneWaiter(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}

} // namespace kdm::platform
