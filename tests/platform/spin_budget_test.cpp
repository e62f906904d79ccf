#include <gtest/gtest.h>

#include "platform/spin_budget.h"

using namespace kdm::platform;

namespace {

// How many of the next `waits` waits may poll, each reported as taking
// `waitedUs` when it polled.
int PollingWaits(SpinBudget& budget, int waits, int64_t waitedUs) {
    int polled = 0;
    for (int i = 0; i < waits; ++i) {
        const int64_t spin = budget.Take();
        if (spin > 0)
            ++polled;
        // A wait that did not poll blocked for long; that says nothing
        // about polling.
        budget.Report(spin, spin > 0 ? waitedUs : 5000);
    }
    return polled;
}

TEST(SpinBudget, PollsWhileItPaysAndBacksOffWhenItDoesNot) {
    struct Case {
        const char* what;
        int64_t waitedUs;
        int expectedPolls; // of 1 + 2 * kBackOff waits
    };
    constexpr int kWaits = 1 + 2 * SpinBudget::kBackOff;
    const Case cases[] = {
        {"answers within the poll", 30, kWaits},
        {"answers just within twice the poll", 100, kWaits},
        // One poll, then a back-off, a probe, a back-off again.
        {"answers later: a missed poll or a lost processor", 101, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SpinBudget budget(50);
        EXPECT_EQ(PollingWaits(budget, kWaits, c.waitedUs), c.expectedPolls);
    }
}

TEST(SpinBudget, PollsAgainOnceTheBackOffIsOver) {
    SpinBudget budget(50);
    budget.Report(budget.Take(), 10000);
    EXPECT_EQ(PollingWaits(budget, SpinBudget::kBackOff, 30), 0);
    EXPECT_EQ(budget.Take(), 50);
}

} // namespace
