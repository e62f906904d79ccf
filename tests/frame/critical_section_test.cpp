/*
 * Tests a recursive lock that counts re-entries by its owning thread, refuses a release from any
 * thread but the owner with a diagnostic line, and must wake threads that sleep while it is held.
 * It also tests the scoped guards TEnterCriticalSection and CAutoCriticalSection. DiagCapture
 * collects the text written during a test so the error lines can be compared exactly.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "frame/critical_section.h"
#include "support/diag_capture.h"

using namespace kdm;

namespace {

using test::DiagCapture;

TEST(CriticalSection, OwnerMayRecurse) {
    TCriticalSection cs;
    cs.Enter();
    cs.Enter();
    EXPECT_EQ(cs.RecursionCount(), 2);
    EXPECT_TRUE(cs.OwnedByCaller());
    cs.Leave();
    cs.Leave();
    EXPECT_EQ(cs.RecursionCount(), 0);
    // Once the count is back to zero, Owner reads -1, the value for no owner.
    EXPECT_EQ(cs.Owner(), -1);
}

TEST(CriticalSection, LeaveByOtherThreadKeepsItHeldAndWritesErrorLine) {
    DiagCapture capture;
    TCriticalSection cs;
    cs.Enter();
    // A Leave from a thread that does not own the section is refused: the count stays 1 and the
    // main thread still owns it.
    std::thread([&] { cs.Leave(); }).join();
    EXPECT_EQ(cs.RecursionCount(), 1);
    EXPECT_TRUE(cs.OwnedByCaller());
    bool otherGotIt = true;
    // TryEnter from a second thread returns false while the section is held instead of blocking,
    // so the join cannot hang.
    std::thread([&] { otherGotIt = cs.TryEnter(); }).join();
    EXPECT_FALSE(otherGotIt);
    cs.Leave();
    cs.Leave(); // one leave too many
    // Two identical lines are expected: one from the other thread's Leave and one from the Leave
    // after the count already reached zero.
    EXPECT_EQ(capture.Text(), "### ERROR: Tried to leave invalid critical section.\n"
                              "### ERROR: Tried to leave invalid critical section.\n");
}

TEST(CriticalSection, GuardLeavesOnceAfterEarlyRelease) {
    DiagCapture capture;
    TCriticalSection cs;
    {
        TEnterCriticalSection guard(cs);
        EXPECT_TRUE(cs.OwnedByCaller());
        // Releasing early through the guard must stop its destructor from leaving again; the empty
        // capture below shows no second, invalid Leave was made.
        guard.Leave();
        EXPECT_FALSE(cs.OwnedByCaller());
    }
    EXPECT_EQ(capture.Text(), "");
}

TEST(CriticalSection, ContendedEntersExcludeEachOtherAndAllGetThrough) {
    // Threads that find it held sleep and must be woken; a lost wake-up
    // hangs the test, a broken exclusion loses increments.
    TCriticalSection cs;
    int64_t counter = 0;
    constexpr int kThreads = 4, kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                TEnterCriticalSection outer(cs);
                // The nested guard re-enters on every round, so recursion is counted under
                // contention too. Yielding between the read and the write of counter widens the
                // window in which a broken exclusion loses increments; the total must be 4 × 20000
                // = 80000.
                TEnterCriticalSection nested(cs);
                const int64_t seen = counter;
                if (i % 64 == 0)
                    std::this_thread::yield();
                counter = seen + 1;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(counter, int64_t(kThreads) * kRounds);
    EXPECT_EQ(cs.RecursionCount(), 0);
    EXPECT_EQ(cs.Owner(), -1);
}

TEST(AutoCriticalSection, InUseFlagFollowsTheGuard) {
    CXCriticalSection cs;
    { CAutoCriticalSection never; }
    EXPECT_FALSE(cs.InUse());
    {
        CAutoCriticalSection guard(cs);
        EXPECT_TRUE(cs.InUse());
    }
    EXPECT_FALSE(cs.InUse());
}

} // namespace
