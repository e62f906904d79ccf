// A client that pipelines large statements behind a FETCH waiting for a
// newer row and reads none of its answers meanwhile: the service must hold
// its memory to the session's request bounds, refuse the excess with one
// answer each, and go on serving that session and other clients.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "integration/recorder_fixture.h"
#include "protocol/command_catalogue.h"
#include "transport/channel_commands.h"
#include "transport/kdmii_komm.h"

namespace kdm::test {
namespace {

using Clock = std::chrono::steady_clock;

// A logged-in session that writes its own request envelopes and reads its
// back channel only when asked, as a client that never looks at its answers
// until it has sent everything.
class PipelinedSession {
public:
    bool Login(const std::string& address) {
        return m_main.Login(address.c_str(), kMainPort, "alice", "secret", kDatabaseClient, 0) &&
               m_back.AttachBackChannel(address.c_str(), kBackPort, m_main);
    }
    // The request's sequence number, -1 when it could not be sent.
    int64_t Send(CCMD_Base_Params& params) {
        const int64_t sequence = ++m_sequence;
        m_request.BeginCommand(kCmdAsync, false);
        m_request.PutRawU64(static_cast<uint64_t>(sequence));
        m_request.PutRawU32(kQualRequest);
        m_request.PutRawU32(params.Identity());
        if (params.Write(m_request) != kStatusOk)
            return -1;
        return Transmit() ? sequence : -1;
    }
    bool Cancel(int64_t sequence) {
        m_request.BeginCommand(kCmdAsync, false);
        m_request.PutRawU64(static_cast<uint64_t>(sequence));
        m_request.PutRawU32(kQualCancel);
        return Transmit();
    }
    // The next message of the back channel; its body is then in Answer().
    // False when none came within timeoutSeconds or the channel failed.
    bool Receive(int timeoutSeconds, int64_t* sequence, uint32_t* qualifier) {
        try {
            uint32_t command = 0;
            bool reply = false;
            uint64_t seq = 0;
            if (m_back.WaitForCommandInto(m_answer, &command, &reply, timeoutSeconds) !=
                    kWaitCommand ||
                command != kCmdAsync || m_answer.GetRawU64(&seq) != 0 ||
                m_answer.GetRawU32(qualifier) != 0)
                return false;
            *sequence = static_cast<int64_t>(seq);
            return true;
        } catch (const CIPConnectionException&) {
            return false;
        }
    }
    CKDMIIBuf& Answer() { return m_answer; }

private:
    bool Transmit() {
        try {
            m_main.SendBuffer(m_request, true);
            return true;
        } catch (const CIPConnectionException&) {
            return false;
        }
    }

    CInternetClient m_main;
    CInternetClient m_back;
    CKDMIIBuf m_request;
    CKDMIIBuf m_answer;
    int64_t m_sequence = 0;
};

constexpr int kStatements = 2000;
constexpr size_t kStatementBytes = 1000000;
// The session's default bounds: 32 MiB of waiting requests, and what the
// built-in database and the read buffers take besides. Under
// AddressSanitizer every freed megabyte waits in its quarantine (256 MiB)
// before it is reused. Without the bounds the flood took 1.9 GB.
#if defined(__SANITIZE_ADDRESS__)
constexpr int64_t kSanitizerKiB = 768 * 1024;
#else
constexpr int64_t kSanitizerKiB = 0;
#endif
constexpr int64_t kFloodBoundKiB = 96 * 1024 + kSanitizerKiB;

// A valid statement of kStatementBytes: comparisons with long literals (the
// scanner takes up to 255 characters). Its cursor takes about six times its
// text, far from the cost of chained operators, so that the cursors of the
// run without a text bound stay within a test's means.
std::string LargeStatement() {
    std::string sql = "SELECT EventID FROM EVENTS WHERE EventID = -1";
    const std::string term = " OR EventText1 = \"" + std::string(240, 'x') + "\"";
    while (sql.size() + term.size() <= kStatementBytes)
        sql += term;
    sql.append(kStatementBytes - sql.size(), ' ');
    return sql;
}

struct PipelineCase {
    const char* name;
    std::vector<std::string> args;
    // What a statement that was queued gets once it runs: a cursor, or this
    // refusal.
    const char* queuedRefusal;
    // The service's peak after the queued statements ran, their cursors
    // open; 0: the bound of the flood.
    int64_t finalBoundKiB;
    friend void PrintTo(const PipelineCase& c, std::ostream* os) { *os << c.name; }
};

class PipelinedRequests : public RecorderTest,
                          public ::testing::WithParamInterface<PipelineCase> {};

TEST_P(PipelinedRequests, BehindAWaitingFetchStayBoundedAndAreAllAnswered) {
    const PipelineCase& param = GetParam();
    std::vector<std::string> args = {"--account", "alice:secret", "--database", "built-in"};
    args.insert(args.end(), param.args.begin(), param.args.end());
    StartServer(args);
    const int64_t startKiB = server->PeakResidentKiB();

    PipelinedSession session;
    ASSERT_TRUE(session.Login(server->Address()));
    // A cursor on the empty EVENTS table: fetching its newest row waits for
    // one to appear.
    CCMD_Select_Params open(uint32_t{1}, std::string("SELECT EventID FROM EVENTS"));
    const int64_t openSeq = session.Send(open);
    ASSERT_GT(openSeq, 0);
    int64_t seq = 0;
    uint32_t qualifier = 0;
    ASSERT_TRUE(session.Receive(10, &seq, &qualifier));
    ASSERT_EQ(seq, openSeq);
    CCMD_Select_Result opened;
    ASSERT_EQ(opened.Read(session.Answer()), kStatusOk) << opened.ErrorMessage();
    CCMD_Fetch_Params fetch;
    fetch.header.cursor = opened.cursor;
    fetch.header.rowCount = 1;
    fetch.header.step = 1;
    fetch.fetchType = 3;
    const int64_t fetchSeq = session.Send(fetch);
    ASSERT_GT(fetchSeq, 0);

    // The flood goes out on a thread of its own: a service that stopped
    // reading would otherwise hang the test instead of failing it.
    const auto floodStart = Clock::now();
    std::promise<int> sentPromise;
    std::future<int> sent = sentPromise.get_future();
    std::thread flood([&session, &sentPromise] {
        CCMD_Select_Params select(uint32_t{1}, LargeStatement());
        int count = 0;
        while (count < kStatements && session.Send(select) > 0)
            ++count;
        sentPromise.set_value(count);
    });
    // Another client is served while the flood runs (no fatal assertion
    // while the flood thread runs).
    TAsyncConnection good(kMainPort, kBackPort, kDatabaseClient);
    const bool goodIn = Negotiated(good, Params("alice", "secret"), {}, 1, 0) == 0;
    EXPECT_TRUE(goodIn);
    CCMD_Select_Params types(uint32_t{1}, std::string("SELECT EventTypeID FROM EVENTTYPES"));
    CCMD_Select_Result typesOpened;
    if (goodIn) {
        EXPECT_EQ(good.ExecuteCommand(types, typesOpened, nullptr, 10000), kStatusOk)
            << typesOpened.ErrorMessage();
    }
    const bool done = sent.wait_for(std::chrono::seconds(25)) == std::future_status::ready;
    if (!done) {
        // Unblocks the sender: the service's end breaks its connection.
        server->Kill();
        flood.join();
        FAIL() << "the service stopped reading the pipelined requests";
    }
    flood.join();
    const double floodSeconds = std::chrono::duration<double>(Clock::now() - floodStart).count();
    ASSERT_EQ(sent.get(), kStatements);
    // Everything the service took of the flood waits behind the FETCH now.
    const int64_t floodKiB = server->PeakResidentKiB();

    // Only now the client turns to its answers.
    ASSERT_TRUE(session.Cancel(fetchSeq));
    std::map<int64_t, int> messages;
    int tooMany = 0, cursors = 0, queuedRefusals = 0, unexpected = 0;
    bool fetchAborted = false;
    std::string firstUnexpected;
    const int64_t lastSeq = fetchSeq + kStatements;
    while (messages.size() < static_cast<size_t>(kStatements + 1)) {
        if (!session.Receive(20, &seq, &qualifier))
            break;
        ++messages[seq];
        if (seq == fetchSeq) {
            fetchAborted = qualifier == kQualAborted;
            continue;
        }
        CCMD_Select_Result result;
        const int rc = qualifier == kQualAnswer ? result.Read(session.Answer()) : -1;
        if (rc == kStatusOk && param.queuedRefusal == nullptr) {
            ++cursors;
        } else if (rc == kStatusRefused &&
                   result.ErrorMessage() == "Too many outstanding commands.") {
            ++tooMany;
        } else if (rc == kStatusRefused && param.queuedRefusal != nullptr &&
                   result.ErrorMessage() == param.queuedRefusal) {
            ++queuedRefusals;
        } else {
            if (unexpected++ == 0)
                firstUnexpected =
                    std::to_string(seq) + ": " + std::to_string(rc) + " " + result.ErrorMessage();
        }
    }
    const int64_t peakKiB = server->PeakResidentKiB();
    std::printf("pipelined %d x %zu bytes behind a waiting FETCH (%s): sent in %.2f s; "
                "%d refused as too many, %d queued (%d cursors, %d refused when run); service "
                "peak %lld KiB at start, %lld KiB after the flood, %lld KiB after the queued "
                "ones ran\n",
                kStatements, kStatementBytes, param.name, floodSeconds, tooMany,
                cursors + queuedRefusals, cursors, queuedRefusals, static_cast<long long>(startKiB),
                static_cast<long long>(floodKiB), static_cast<long long>(peakKiB));

    EXPECT_EQ(messages.size(), static_cast<size_t>(kStatements + 1));
    EXPECT_TRUE(messages.count(fetchSeq) == 1 && messages.count(lastSeq) == 1);
    for (const auto& [s, count] : messages)
        EXPECT_EQ(count, 1) << "messages for request " << s;
    EXPECT_TRUE(fetchAborted);
    EXPECT_EQ(unexpected, 0) << firstUnexpected;
    EXPECT_GE(tooMany, kStatements - 64);
    // 32 MiB of waiting statements is the default byte bound.
    EXPECT_GE(cursors + queuedRefusals, 16);
    EXPECT_LE(cursors + queuedRefusals, 34);
    EXPECT_GT(floodKiB, 0);
    EXPECT_LT(floodKiB, kFloodBoundKiB) << "peak resident memory of the service in the flood";
    EXPECT_LT(peakKiB,
              param.finalBoundKiB > 0 ? param.finalBoundKiB + kSanitizerKiB : kFloodBoundKiB)
        << "peak resident memory of the service";

    // The session goes on.
    CCMD_Select_Params again(uint32_t{1}, std::string("SELECT EventTypeID FROM EVENTTYPES"));
    const int64_t againSeq = session.Send(again);
    ASSERT_GT(againSeq, 0);
    ASSERT_TRUE(session.Receive(10, &seq, &qualifier));
    EXPECT_EQ(seq, againSeq);
    CCMD_Select_Result againOpened;
    EXPECT_EQ(againOpened.Read(session.Answer()), kStatusOk) << againOpened.ErrorMessage();
    // And so does the other client.
    ASSERT_TRUE(goodIn);
    CCMD_Select_Result typesAgain;
    EXPECT_EQ(good.ExecuteCommand(types, typesAgain, nullptr, 10000), kStatusOk)
        << typesAgain.ErrorMessage();
}

INSTANTIATE_TEST_SUITE_P(
    , PipelinedRequests,
    ::testing::Values(
        // Statements beyond the default text bound still queue while the
        // FETCH waits; each is refused once it runs.
        PipelineCase{"default settings",
                     {},
                     "SELECT: The statement is longer than the 262144 bytes allowed.",
                     0},
        // Without the text bound the queue is held by the request bounds
        // alone; then the queued statements run and open cursors of about
        // 6 MiB each (the cursor limit bounds those).
        PipelineCase{"max-statement-bytes 0", {"--max-statement-bytes", "0"}, nullptr, 512 * 1024}),
    [](const ::testing::TestParamInfo<PipelineCase>& info) {
        return info.param.queuedRefusal != nullptr ? std::string("DefaultSettings")
                                                   : std::string("NoStatementBound");
    });

} // namespace
} // namespace kdm::test
