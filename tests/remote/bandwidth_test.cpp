// The byte pacing of remote fetches: the limit from the caller's unit, and
// the wait the count of received bytes imposes, on a clock the test moves.
#include <gtest/gtest.h>

#include "remote/remote_database.h"

namespace kdm {
namespace {

int64_t g_now = 0;
int64_t TestClock() {
    return g_now;
}

TEST(BandwidthLimit, UnitsOf1024BytesPerSecondBecomeBytesPerMillisecond) {
    const struct {
        int32_t k;
        int32_t bytesPerMs;
    } cases[] = {{1, 1}, {1000, 1024}, {10, 10}, {500, 512}, {0, 0}};
    for (const auto& c : cases) {
        CBandwidthLimiter limiter(TestClock);
        limiter.SetLimit(c.k);
        EXPECT_EQ(limiter.Limit(), c.bytesPerMs) << c.k;
    }
}

TEST(BandwidthLimit, ReceivedBytesDelayTheNextRequest) {
    g_now = 1000;
    CBandwidthLimiter limiter(TestClock);
    limiter.SetLimit(10); // 10 bytes per millisecond
    limiter.AddReceived(50000);
    const struct {
        int64_t at;
        int64_t delay;
    } cases[] = {{1000, 5000}, {3000, 3000}, {5999, 1}, {6000, 0}};
    for (const auto& c : cases) {
        g_now = c.at;
        EXPECT_EQ(limiter.DelayMs(), c.delay) << "at " << c.at;
    }
}

TEST(BandwidthLimit, NoLimitNeverWaitsAndClearsTheCount) {
    g_now = 0;
    CBandwidthLimiter limiter(TestClock);
    limiter.SetLimit(1);
    limiter.AddReceived(100000);
    EXPECT_GT(limiter.DelayMs(), 0);
    limiter.SetLimit(0);
    EXPECT_EQ(limiter.DelayMs(), 0);
    limiter.SetLimit(1);
    EXPECT_EQ(limiter.DelayMs(), 0); // the count went with the limit
}

TEST(BandwidthLimit, AWindowOf30SecondsStartsAFreshCount) {
    g_now = 0;
    CBandwidthLimiter limiter(TestClock);
    limiter.SetLimit(1);
    limiter.AddReceived(10);
    g_now = 30000;
    EXPECT_EQ(limiter.DelayMs(), 0);
    limiter.AddReceived(20000);
    g_now = 30010;
    // Had the old mark stayed, 30010 bytes would long have been allowed.
    EXPECT_EQ(limiter.DelayMs(), 19990);
}

TEST(BandwidthLimit, AnAbortEndsTheWait) {
    g_now = 0;
    CBandwidthLimiter limiter(TestClock);
    limiter.SetLimit(1);
    limiter.AddReceived(10000000); // hours at one byte a millisecond
    platform::Event abort(true);
    EXPECT_THROW(limiter.Wait(&abort), ECmdAborted);
}

} // namespace
} // namespace kdm
