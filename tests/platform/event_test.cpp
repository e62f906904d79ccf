/*
 * Checks Event as a flag that stays set across waits until Reset. Wait and WaitAny take a limit in
 * milliseconds: 0 only polls, and -1 waits until an event is set. WaitAny returns the position of
 * the argument it found set. One Set must release every blocked waiter together. A waiter may also
 * destroy the event the moment it is released, and a Reset during a wait must not release it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/sync.h"

using namespace kdm::platform;

namespace {

using Clock = std::chrono::steady_clock;

TEST(Event, StaysSetUntilResetAndTimesOutWhenClear) {
    Event e(true);
    EXPECT_TRUE(e.IsSet());
    EXPECT_TRUE(e.Wait(0));
    EXPECT_TRUE(e.Wait(-1)) << "a set event never blocks";
    e.Reset();
    EXPECT_FALSE(e.IsSet());
    EXPECT_FALSE(e.Wait(0));
    const auto start = Clock::now();
    // On a clear event, Wait(30) must report false, and only after the full 30 ms have passed on
    // the steady clock.
    EXPECT_FALSE(e.Wait(30));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
    e.Set();
    e.Set();
    EXPECT_TRUE(e.Wait(0)) << "a second Set changes nothing";
    EXPECT_TRUE(e.Wait(INT64_MAX)) << "a huge limit must not overflow into the past";
}

// Every kind of waiter is released by one Set, whichever of the two it
// waits for.
TEST(Event, OneSetReleasesEveryWaiter) {
    Event target, other;
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        // Each pass starts one waiter of each kind, nine in all. Each one adds 1 only when its
        // wait reports target: 0 when target is the first argument, 1 when it is the second.
        waiters.emplace_back([&] { released += target.Wait(5000) ? 1 : 0; });
        waiters.emplace_back([&] { released += Event::WaitAny(target, other, 5000) == 0; });
        waiters.emplace_back([&] { released += Event::WaitAny(other, target, -1) == 1; });
    }
    // The pause lets all nine block first, so a nonzero count here means a waiter returned before
    // Set.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(released.load(), 0);
    target.Set();
    for (std::thread& t : waiters)
        t.join();
    EXPECT_EQ(released.load(), 9);
    // Releasing the WaitAny waiters must leave the second event clear.
    EXPECT_FALSE(other.IsSet());
}

// A waiter may free the event the moment it is released, while the setter
// is still returning from Set (the address sanitizer build checks this).
TEST(Event, AWaiterMayDestroyTheEventAsSoonAsItIsReleased) {
    for (int round = 0; round < 2000; ++round) {
        auto event = std::make_unique<Event>();
        Event* raw = event.get();
        std::thread setter([raw] { raw->Set(); });
        // The event is freed right after Wait returns, while the setter thread may still be inside
        // Set. The 2000 rounds make that window likely to be hit.
        EXPECT_TRUE(event->Wait(5000));
        event.reset();
        setter.join();
    }
}

TEST(Event, ResetWhileWaitingKeepsTheWaiterWaiting) {
    Event e, stop;
    std::atomic<int> result{-2};
    // result starts at -2, which WaitAny never returns, so an unchanged value shows the waiter is
    // still blocked.
    std::thread waiter([&] { result = Event::WaitAny(e, stop, 5000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    e.Reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(result.load(), -2);
    stop.Set();
    waiter.join();
    // 1 is the position of stop in the WaitAny call.
    EXPECT_EQ(result.load(), 1);
}

} // namespace
