// The asynchronous command channel and the housekeeping requests against
// kdmrecorder: answer order, cancel, lost and broken back channels, late
// answers, refusals, SyncTime, Inquiry, Ping, Disconnect and the padding
// schedule.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "frame/exceptions.h"
#include "integration/recorder_fixture.h"
#include "platform/clock.h"
#include "transport/ip_connection.h"

namespace kdm::test {
namespace {

using namespace std::chrono_literals;

// Fixture around one asynchronous connection; the tests reuse conn and log it in again after each
// Disconnect.
class Channel : public RecorderTest {
protected:
    // Extra server settings come first and the account is appended, so every session can log in
    // with the credentials that Negotiated passes.
    void Open(std::vector<std::string> args = {}) {
        args.insert(args.end(), {"--account", "alice:secret"});
        StartServer(args);
        ASSERT_EQ(Negotiated(conn, Params("alice", "secret"), {}, 1, 0), 0);
    }
    // A NegotiateInterface whose answer echoes `value`.
    int Negotiate(int32_t value, CCMD_NegotiateInterface_Result* result,
                  int64_t timeoutMs = 10000) {
        // The service echoes the first value back in result.agreed, which the tests use to tell
        // answers apart.
        CCMD_NegotiateInterface_Params params(value, 0);
        return conn.ExecuteCommand(params, *result, nullptr, timeoutMs);
    }
    // Gives trace.size() when the token is missing, so a result below the size means present, and
    // comparing two results compares their order.
    size_t IndexOf(const std::vector<std::string>& trace, const std::string& token) {
        return static_cast<size_t>(std::find(trace.begin(), trace.end(), token) - trace.begin());
    }

    TAsyncConnection conn{kMainPort, kBackPort, kDatabaseClient};
};

TEST_F(Channel, AnswersInReverseOrderCompleteTheRightCallers) {
    Open();
    // Makes the service answer each pair of requests second one first, as the trace check at the
    // end confirms.
    Ok("SET async-answers=reverse-pairs");
    CCMD_NegotiateInterface_Params first(111, 0);
    CCMD_NegotiateInterface_Params second(222, 0);
    int status = -1;
    // QueueCommand only sends and lists the request; the answers are collected by WaitForAnswer
    // below.
    auto a = conn.QueueCommand(first, &status);
    ASSERT_TRUE(a);
    auto b = conn.QueueCommand(second, &status);
    ASSERT_TRUE(b);
    // Answers are matched to callers by these consecutive sequence numbers, e.g. 5 and 6.
    EXPECT_EQ(b->Sequence(), a->Sequence() + 1);

    CCMD_NegotiateInterface_Result ra;
    CCMD_NegotiateInterface_Result rb;
    int sb = -1;
    // Both waits run at once, so the answer for b, arriving first, must wake the thread waiting on
    // b and not the one waiting on a.
    std::thread waiter([&] { sb = conn.WaitForAnswer(*b, rb, nullptr, 10000); });
    const int sa = conn.WaitForAnswer(*a, ra, nullptr, 10000);
    waiter.join();
    EXPECT_EQ(sa, kStatusOk);
    EXPECT_EQ(sb, kStatusOk);
    EXPECT_EQ(ra.agreed, 111);
    EXPECT_EQ(rb.agreed, 222);
    // The service really answered the second one first.
    const auto trace = Trace();
    const std::string answerA = "ANSWER:" + std::to_string(a->Sequence());
    const std::string answerB = "ANSWER:" + std::to_string(b->Sequence());
    // Makes sure the answer for a is in the trace before comparing positions, since a missing
    // token would sort last.
    ASSERT_LT(IndexOf(trace, answerA), trace.size());
    EXPECT_LT(IndexOf(trace, answerB), IndexOf(trace, answerA));
}

TEST_F(Channel, AbortSendsCancelAndEndsWithTheAbortError) {
    Open();
    // No answer ever comes, so only the abort event can end the wait.
    Ok("SET async-answers=never");
    CCMD_NegotiateInterface_Params params(5, 0);
    CCMD_NegotiateInterface_Result result;
    int status = -1;
    auto entry = conn.QueueCommand(params, &status);
    ASSERT_TRUE(entry);
    platform::Event abort;
    // Sets the event after 300 ms, well inside the 10 s wait, so the wait ends by abort and not by
    // timeout.
    std::thread aborter([&] {
        std::this_thread::sleep_for(300ms);
        abort.Set();
    });
    status = conn.WaitForAnswer(*entry, result, &abort, 10000);
    aborter.join();
    ASSERT_EQ(status, kStatusAborted);
    try {
        // RaiseTransferError turns the status into its exception; an abort must give ECmdAborted
        // with the abort classification.
        RaiseTransferError(status, params.Name(), &result);
        FAIL() << "no exception";
    } catch (const ECmdAborted& e) {
        EXPECT_STREQ(e.Message(), "Command aborted.");
        EXPECT_EQ(e.Classification(), kErrAborted);
    }
    const auto trace = Trace();
    const std::string seq = std::to_string(entry->Sequence());
    EXPECT_LT(IndexOf(trace, "CANCEL:" + seq), trace.size());
    EXPECT_LT(IndexOf(trace, "ABORTED:" + seq), trace.size());
    // Exactly one message for the request: no answer after the abort.
    EXPECT_EQ(IndexOf(trace, "ANSWER:" + seq), trace.size());
}

// A caller that comes back to a command of a connection since replaced
// (another thread reconnected meanwhile) must leave alone the new
// connection's command that reuses its sequence number: its cancel would
// abort that one, its end would unlist it and drop its answer.
TEST_F(Channel, ACommandOfAReplacedConnectionLeavesTheNextOneAlone) {
    Open();
    Ok("SET async-answers=never");
    CCMD_NegotiateInterface_Params params(7, 0);
    int status = -1;
    auto stale = conn.QueueCommand(params, &status);
    ASSERT_TRUE(stale);
    // Drops the connection while stale is still listed, so stale now belongs to a connection that
    // no longer exists.
    conn.Disconnect();
    Ok("SET async-answers=normal");
    // Long enough for the stale caller to act before the answer comes.
    Ok("SET answer-delay=300");
    // The new connection numbers its commands afresh, so its first command gets stale's sequence
    // number, as the assert below checks.
    ASSERT_EQ(Negotiated(conn, Params("alice", "secret"), {}, 1, 0), 0);
    auto fresh = conn.QueueCommand(params, &status);
    ASSERT_TRUE(fresh);
    ASSERT_EQ(fresh->Sequence(), stale->Sequence());

    // Cancelling stale must not cancel fresh, even though both carry the same sequence number.
    conn.CancelCommand(*stale);
    CCMD_NegotiateInterface_Result staleResult;
    // Stale ends as a lost channel, and ending it must not unlist fresh.
    EXPECT_EQ(conn.WaitForAnswer(*stale, staleResult, nullptr, 10000), kStatusChannelLost);
    CCMD_NegotiateInterface_Result result;
    // Fresh still gets its own answer after the 300 ms delay; the 3 s limit leaves room for it.
    EXPECT_EQ(conn.WaitForAnswer(*fresh, result, nullptr, 3000), kStatusOk);
    EXPECT_EQ(result.agreed, 7);
}

TEST_F(Channel, AnswerWithoutItsBufferIsAnInternalError) {
    Open();
    Ok("SET async-answers=never");
    CCMD_NegotiateInterface_Params params(5, 0);
    CCMD_NegotiateInterface_Result result;
    int status = -1;
    auto entry = conn.QueueCommand(params, &status);
    ASSERT_TRUE(entry);
    // What the back channel would do with an answer that lost its buffer.
    ASSERT_TRUE(conn.CommandList().Complete(entry->Sequence(), kEntryAnswered, PoolBufferRef()));
    status = conn.WaitForAnswer(*entry, result, nullptr, 10000);
    // WaitForAnswer reports the missing buffer as its own status instead of reading a result.
    ASSERT_EQ(status, kStatusNoAnswerBuffer);
    try {
        RaiseTransferError(status, params.Name(), &result);
        FAIL() << "no exception";
    } catch (const EException& e) {
        EXPECT_STREQ(e.Message(), "Internal error: IOBuf not assigned.");
    }
}

// Each case breaks the link in a different way before the first answer; every one must end as a
// lost channel.
TEST_F(Channel, LostBackChannelEndsTheWaitingCommand) {
    struct {
        const char* name;
        std::vector<std::string> settings;
    } cases[] = {
        {"dropped", {"drop-back-after=0"}},
        {"broken signature", {"broken-frame=signature", "broken-frame-after=0"}},
        {"broken length", {"broken-frame=length", "broken-frame-after=0"}},
        {"broken trailer", {"broken-frame=trailer", "broken-frame-after=0"}},
        {"main dropped, the session with it", {"drop-main-after=0"}},
    };
    // One server for all cases; each case logs conn in again and disconnects at its end.
    StartServer({"--account", "alice:secret"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Negotiated(conn, Params("alice", "secret"), {}, 1, 0), 0);
        for (const std::string& s : c.settings)
            Ok("SET " + s);
        CCMD_NegotiateInterface_Params params(1, 0);
        CCMD_NegotiateInterface_Result result;
        const auto start = std::chrono::steady_clock::now();
        // The 20 s limit against the 5 s check below shows the loss is noticed at once, not found
        // by timeout.
        const int status = conn.ExecuteCommand(params, result, nullptr, 20000);
        EXPECT_EQ(status, kStatusChannelLost);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        try {
            RaiseTransferError(status, params.Name(), &result);
            FAIL() << "no exception";
        } catch (const CIPConnectionException& e) {
            EXPECT_STREQ(e.Message(), "NegotiateInterface: TCP/IP connection lost.");
        }
        // Nothing reads the back channel any more: later commands fail at once.
        EXPECT_EQ(conn.ExecuteCommand(params, result, nullptr, 20000), kStatusChannelLost);
        // Ends the broken session so the next case starts from a fresh login.
        conn.Disconnect();
    }
}

TEST_F(Channel, LateAnswerIsATimeoutAndIsDroppedWhenItComes) {
    // Every answer comes 1500 ms late, five times the 300 ms wait used below.
    Open({"--answer-delay", "1500"});
    CCMD_NegotiateInterface_Result result;
    const int status = Negotiate(77, &result, 300);
    ASSERT_EQ(status, kStatusTimeout);
    try {
        RaiseTransferError(status, "NegotiateInterface", &result);
        FAIL() << "no exception";
    } catch (const EClassifiedException& e) {
        EXPECT_STREQ(e.Message(), "NegotiateInterface: Timeout in command execution.");
        EXPECT_EQ(e.Classification(), kErrTimeout);
    }
    // Later answers come at once again.
    Ok("SET answer-delay=0");
    std::this_thread::sleep_for(1500ms); // the late answer arrives meanwhile
    CCMD_NegotiateInterface_Result next;
    // The late answer to 77 arrived before this request; getting 88 back shows it was dropped
    // instead of being taken as this answer.
    EXPECT_EQ(Negotiate(88, &next), kStatusOk);
    EXPECT_EQ(next.agreed, 88);
}

TEST_F(Channel, DelayedAnswerWithinTheLimitArrives) {
    Open({"--answer-delay", "300"});
    CCMD_NegotiateInterface_Result result;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Negotiate(9, &result), kStatusOk);
    // The bound sits 20 ms under the 300 ms delay, so only an answer that skipped the delay fails
    // it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 280ms);
    EXPECT_EQ(result.agreed, 9);
}

TEST_F(Channel, OtherCommandsAreRefusedAsNotImplemented) {
    Open();
    // A command number the service does not implement, sent under the name Select.
    ProbeParams probe(0x00030001, "Select");
    CCMD_Async_Result_NoArgs result;
    const int status = conn.ExecuteCommand(probe, result, nullptr, 10000);
    ASSERT_EQ(status, kStatusRefused);
    // A refusal carries its error code and message in the result; the status only says refused.
    EXPECT_EQ(result.ErrorCode(), kErrNotImplemented);
    EXPECT_EQ(result.ErrorMessage(), "Command not implemented.");
    try {
        RaiseTransferError(status, probe.Name(), &result);
        FAIL() << "no exception";
    } catch (const EException& e) {
        // RaiseTransferError puts the command name before the service's message.
        EXPECT_STREQ(e.Message(), "Select: Command not implemented.");
    }
    // The session goes on.
    CCMD_NegotiateInterface_Result negotiated;
    // A refused command leaves the session usable.
    EXPECT_EQ(Negotiate(4, &negotiated), kStatusOk);
}

// NegotiateInterface with a text where a number belongs.
class BadNegotiateParams : public CCMD_Base_Params {
public:
    // Uses the NegotiateInterface command number, so the service parses the payload as that
    // command.
    BadNegotiateParams() : CCMD_Base_Params(kCmdNegotiateInterface, "NegotiateInterface") {}
    int Read(CKDMIIBuf&) override { return kStatusOk; }
    // Puts a string where the service expects the first number, followed by one number.
    int Write(CKDMIIBuf& buffer) override {
        buffer.PutString("one");
        buffer.PutInt32(2);
        return kStatusOk;
    }
};

TEST_F(Channel, MalformedParametersAreRefusedAsAParameterError) {
    Open();
    BadNegotiateParams params;
    CCMD_NegotiateInterface_Result result;
    const int status = conn.ExecuteCommand(params, result, nullptr, 10000);
    // The service refuses rather than ending the session, and RaiseTransferError classifies the
    // refusal as a parameter error.
    ASSERT_EQ(status, kStatusRefused);
    try {
        RaiseTransferError(status, params.Name(), &result);
        FAIL() << "no exception";
    } catch (const EClassifiedException& e) {
        EXPECT_EQ(e.Classification(), kErrParameter);
        EXPECT_STREQ(e.Message(), "NegotiateInterface: malformed parameters.");
    }
}

TEST_F(Channel, HousekeepingOnTheBackChannel) {
    Open();
    // Taken once; SyncTime answers are compared only up to the day, so the clock time inside them
    // does not matter.
    const platform::ClockDateTime today = platform::NowLocal();
    // SyncTime is accepted for 1 and 50 and refused for 0, 51 and -1, so only 1 through 50 pass;
    // an accepted answer echoes the value and then today's day.
    struct {
        const char* request;
        std::string answer; // a prefix for SyncTime's time stamps
    } cases[] = {
        {"inquiry", "INQUIRY 0 Halvorsken GmbH & CoKG|Kaldomeris II|||0,4,0,570,3,0,0,0,0,0,0,0,0"},
        {"ping", "PING 0"},
        {"synctime:0", "SYNCTIME ERROR 0 0 SYNC PARAM ERROR"},
        {"synctime:51", "SYNCTIME ERROR 0 0 SYNC PARAM ERROR"},
        {"synctime:-1", "SYNCTIME ERROR 0 0 SYNC PARAM ERROR"},
        {"synctime:1", "SYNCTIME OK 1 " + std::to_string(today.day) + " "},
        {"synctime:50", "SYNCTIME OK 50 " + std::to_string(today.day) + " "},
    };
    // SEND makes the service put the request on the newest session's back channel; RESULT waits up
    // to 10 s for the client's reply.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        Ok(std::string("SEND last back ") + c.request);
        const std::string answer = Ok("RESULT last back 10000");
        // Only as many characters as the expected text has are compared, so the time stamps after
        // the day are ignored.
        EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << answer;
    }
    // The answers left the channel in step: commands still work.
    CCMD_NegotiateInterface_Result result;
    EXPECT_EQ(Negotiate(6, &result), kStatusOk);
    EXPECT_EQ(result.agreed, 6);
}

TEST_F(Channel, ServerDisconnectOnTheBackChannelEndsItsCommands) {
    Open();
    // The client acknowledges the service's disconnect with DISCONNECT 0 and afterwards treats its
    // channel as lost.
    Ok("SEND last back disconnect");
    EXPECT_EQ(Ok("RESULT last back 10000"), "DISCONNECT 0");
    CCMD_NegotiateInterface_Result result;
    EXPECT_EQ(Negotiate(1, &result), kStatusChannelLost);
}

TEST_F(Channel, HousekeepingOnTheMainChannelIsAnsweredWhileTheClientWaits) {
    StartServer({"--account", "alice:secret"});
    // The client reads its main channel only while it waits for an answer
    // there; its Disconnect does.
    struct {
        const char* request;
        const char* answer;
    } cases[] = {
        {"synctime:0", "SYNCTIME ERROR 0 0 SYNC PARAM ERROR"},
        {"synctime:51", "SYNCTIME ERROR 0 0 SYNC PARAM ERROR"},
        {"ping", "PING 0"},
        {"inquiry", "INQUIRY 0 Halvorsken GmbH & CoKG|Kaldomeris II|||0,4,0,570,3,0,0,0,0,0,0,0,0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        ASSERT_EQ(Negotiated(conn, Params("alice", "secret"), {}, 1, 0), 0);
        // Addresses this session in SEND and RESULT; it is read before Disconnect ends the
        // session.
        const std::string id = std::to_string(conn.MainClient()->MainChannelId());
        Ok("SEND " + id + " main " + c.request);
        // The pending request gets answered during this call, and RESULT below reads that reply.
        conn.Disconnect();
        EXPECT_EQ(Ok("RESULT " + id + " main 10000"), c.answer);
    }
}

TEST_F(Channel, ScheduledPingsReachTheClient) {
    // The schedule makes the service send pings on the back channel on its own; two replies in a
    // row must arrive.
    Open({"--schedule", "back:ping:200"});
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(Ok("RESULT last back 5000"), "PING 0");
}

// The padding schedule's clock, moved by the test.
std::atomic<int64_t> g_fakeTicks{0};
// Read by the padding schedule in place of a real clock once installed by PaddingClockScope.
int64_t FakeTicks() {
    return g_fakeTicks.load();
}
// A billion ticks per second, so the fake clock counts nanoseconds.
constexpr int64_t kTicksPerSecond = 1000000000;

// Installs FakeTicks for the scope and puts the previous clock back on destruction, also when an
// ASSERT leaves the test early.
class PaddingClockScope {
public:
    PaddingClockScope() : m_old(SetPaddingClockForTesting(&FakeTicks)) {}
    ~PaddingClockScope() { SetPaddingClockForTesting(m_old); }

private:
    // The clock SetPaddingClockForTesting returned, restored by the destructor.
    PaddingClock m_old;
};

TEST_F(Channel, PaddingScheduleSendsItsPacketsBeforeADueSend) {
    PaddingClockScope clock;
    // The clock reads zero when the schedule below is set, so the step times count from that
    // point.
    g_fakeTicks = 0;
    Open();
    CInternetClient& main = *conn.MainClient();
    // One padding packet per due time; the steps show due times counted from the last arming, e.g.
    // armed at 60 s, not due at 70 s but due by 111 s.
    main.SetPaddingSchedule(50000, 1);
    CCMD_NegotiateInterface_Result result;
    // Each step: seconds on the clock, then the padding packets the next
    // command must be preceded by.
    struct {
        int64_t atSeconds;
        int32_t count; // 0 keeps the schedule
        int pads;
    } steps[] = {
        {10, 0, 0},               // not due yet
        {60, 0, 1},               // 60 s after the schedule was set
        {70, 0, 0},               // re-armed at 60 s
        {111, 0, 1}, {120, 3, 0}, // a new schedule re-arms it
        {171, 0, 3},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE("at " + std::to_string(s.atSeconds) + " s");
        // The clock moves before the command, whose send checks the schedule.
        g_fakeTicks = s.atSeconds * kTicksPerSecond;
        // A non-zero count sets a new schedule at this time and re-arms it: after the one set at
        // 120 s, three packets come at 171 s.
        if (s.count > 0)
            main.SetPaddingSchedule(50000, s.count);
        // The trace length before the command, so only the entries it adds are checked.
        const size_t before = Trace().size();
        ASSERT_EQ(Negotiate(static_cast<int32_t>(s.atSeconds), &result), kStatusOk);
        EXPECT_EQ(result.agreed, s.atSeconds);
        const auto trace = Trace();
        std::vector<std::string> added(trace.begin() + static_cast<std::ptrdiff_t>(before),
                                       trace.end());
        // The padding packets of 1024 spaces, then the request.
        ASSERT_GE(added.size(), static_cast<size_t>(s.pads) + 1);
        for (int i = 0; i < s.pads; ++i)
            EXPECT_EQ(added[static_cast<size_t>(i)], "PAD:1024");
        // The request follows the padding packets directly, with nothing in between.
        EXPECT_EQ(added[static_cast<size_t>(s.pads)].substr(0, 13), "REQ:00020000:");
    }
}

TEST_F(Channel, WaitingResultOutlivesTheEvictionOfItsSession) {
    Open();
    // Read before Disconnect; the ended session keeps this id in the service's traces.
    const std::string id = std::to_string(conn.MainClient()->MainChannelId());
    conn.Disconnect();
    // The control reader waits on the ended session's queue while more
    // sessions end than the service keeps traces of.
    std::string reply;
    // RESULT waits up to 6 s on the ended session's queue, and the control command itself may take
    // up to 20 s.
    std::thread waiter([&] { reply = server->Command("RESULT " + id + " main 6000", 20000); });
    // Seventy more sessions start and end while that wait runs, pushing this session's trace out.
    for (int i = 0; i < 70; ++i) {
        TAsyncConnection other(kMainPort, kBackPort, kDatabaseClient);
        ASSERT_EQ(Negotiated(other, Params("alice", "secret"), {}, 1, 0), 0);
        other.Disconnect();
    }
    waiter.join();
    // The waiting RESULT still gets a plain no-result reply after its session's trace is gone.
    EXPECT_EQ(reply, "ERR no result");
    // The oldest ended sessions lost their traces, the newest kept theirs.
    EXPECT_EQ(server->Command("TRACE " + id), "ERR no such session");
    // The most recent session keeps its trace, beginning with its login.
    EXPECT_EQ(Ok("TRACE last").substr(0, 6), "LOGIN:");
}

} // namespace
} // namespace kdm::test
