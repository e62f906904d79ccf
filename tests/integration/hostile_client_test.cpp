// A hostile client against kdmrecorder: broken frames, wrong lengths,
// truncated and stalled frames, wrong requests and floods. The service
// must close or refuse, stay up, keep its memory, and then serve a normal
// login.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "integration/recorder_fixture.h"
#include "transport/frame_io.h"
#include "transport/kdmii_buf.h"
#include "transport/kdmii_komm.h"

namespace kdm::test {
namespace {

using Bytes = std::vector<uint8_t>;

void PutWord(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A frame around `payload` with the given length word, signature and trailer.
Bytes Frame(const Bytes& payload, uint32_t trailer = kFrameTrailerPlain) {
    Bytes b;
    const uint32_t length = static_cast<uint32_t>(payload.size()) + kFrameOverhead;
    PutWord(b, length ^ kFrameBeginXor);
    PutWord(b, length);
    b.insert(b.end(), payload.begin(), payload.end());
    PutWord(b, trailer);
    return b;
}

Bytes Header(uint32_t length) {
    Bytes b;
    PutWord(b, length ^ kFrameBeginXor);
    PutWord(b, length);
    return b;
}

// The payload of a message built with the project's buffer.
template <class Build> Bytes Payload(Build build) {
    CKDMIIBuf buffer;
    build(buffer);
    const uint8_t* p = buffer.Block() + kPayloadOffset;
    return Bytes(p, p + buffer.PayloadLength());
}

class RawClient {
public:
    RawClient(const std::string& address, uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RawClient() { Close(); }
    bool Connected() const { return m_fd >= 0; }
    bool Send(const Bytes& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until the service closes; true when it did within timeoutMs.
    // *received gets what came before.
    bool WaitClosed(int64_t timeoutMs, Bytes* received = nullptr) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0)
                return false;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            uint8_t chunk[4096];
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return true;
            if (received != nullptr)
                received->insert(received->end(), chunk, chunk + n);
        }
    }
    // True when some bytes came within timeoutMs.
    bool ReadSome(int64_t timeoutMs) {
        pollfd p{m_fd, POLLIN, 0};
        uint8_t chunk[4096];
        return ::poll(&p, 1, static_cast<int>(timeoutMs)) > 0 &&
               ::recv(m_fd, chunk, sizeof chunk, 0) > 0;
    }
    void Close() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

class HostileClient : public RecorderTest {
protected:
    void ExpectNormalLogin() {
        TAsyncConnection conn(kMainPort, kBackPort, kDatabaseClient);
        EXPECT_EQ(Negotiated(conn, Params("alice", "secret"), {}, 5, 0), 0);
        EXPECT_EQ(conn.NegotiationState(), 5);
    }
};

// The first word of a refusal, and its message.
void ExpectRefusal(const Bytes& received, const std::string& message) {
    CKDMIIBuf buffer;
    ASSERT_EQ(AcceptFrameBytes(buffer, received.data(), received.size()), 0);
    uint32_t status = 0;
    int32_t code = 0;
    int32_t type = 0;
    CBasicString text;
    ASSERT_EQ(buffer.GetRawU32(&status), 0);
    EXPECT_NE(status, 0u);
    ASSERT_EQ(buffer.GetInt32(&code), 0);
    ASSERT_EQ(buffer.GetInt32(&type), 0);
    ASSERT_EQ(buffer.GetString(text), 0);
    EXPECT_EQ(text.c_str(), message);
}

TEST_F(HostileClient, BrokenInputIsClosedOrRefusedAndTheServiceGoesOn) {
    StartServer({"--account", "alice:secret", "--frame-timeout", "500", "--login-timeout", "1000"});
    const Bytes connectReqWithNumber = Payload([](CKDMIIBuf& b) {
        b.BeginCommand(kCmdConnectReq, true);
        b.PutInt32(5); // the user name belongs here
        b.PutInt32(17);
        b.PutInt32(0);
    });
    const Bytes userWithNul = Payload([](CKDMIIBuf& b) {
        b.BeginCommand(kCmdConnectReq, true);
        b.PutString("alice\0evil", 10);
        b.PutInt32(17);
        b.PutInt32(0);
    });
    const Bytes keyWithNul = Payload([](CKDMIIBuf& b) {
        b.BeginCommand(kCmdConnect2, true);
        b.PutString("0123456789abcdef0123456789abcdef\0junk", 37);
        b.PutInt32(12345);
    });
    const Bytes ping = Payload([](CKDMIIBuf& b) { b.BeginCommand(0x00FF0020, true); });
    const Bytes connect2 = Payload([](CKDMIIBuf& b) {
        b.BeginCommand(kCmdConnect2, true);
        b.PutString("0123456789abcdef0123456789abcdef");
        b.PutInt32(12345);
    });
    Bytes wrongSignature = Frame(ping);
    wrongSignature[0] ^= 0x40;
    Bytes truncated = Header(100);
    truncated.resize(30, 0x41);
    struct {
        const char* name;
        uint16_t port;
        Bytes bytes;
        bool closeAfterSending; // the client goes first
        const char* refusal;    // the answer before the close, if any
        bool badFrame;          // counted as a broken frame
    } cases[] = {
        {"wrong begin signature", kMainPort, wrongSignature, false, nullptr, true},
        {"length 5", kMainPort, Header(5), false, nullptr, true},
        {"length 11", kMainPort, Header(11), false, nullptr, true},
        {"length above 1 MiB", kMainPort, Header(1048577), false, nullptr, true},
        {"length 4 GiB - 1", kMainPort, Header(0xFFFFFFFF), false, nullptr, true},
        {"wrong trailer", kMainPort, Frame(ping, 0x58585858), false, nullptr, true},
        {"unknown payload code", kMainPort, Frame(ping, kFrameTrailerCoded | 2), false, nullptr,
         true},
        {"stalled mid-frame", kMainPort, truncated, false, nullptr, true},
        {"truncated, then closed", kMainPort, truncated, true, nullptr, false},
        {"silent after connecting", kMainPort, {}, false, nullptr, false},
        {"not a login request", kMainPort, Frame(ping), false, "Login request expected.", true},
        {"login request of wrong types", kMainPort, Frame(connectReqWithNumber), false,
         "Malformed login request.", true},
        {"back channel: wrong signature", kBackPort, wrongSignature, false, nullptr, true},
        {"user name with a NUL inside", kMainPort, Frame(userWithNul), false,
         "Malformed login request.", true},
        {"back channel: unknown session", kBackPort, Frame(connect2), false,
         "Unknown main channel.", false},
        {"back channel: key with a NUL inside", kBackPort, Frame(keyWithNul), false,
         "Back channel attach expected.", true},
    };
    int64_t badFrames = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server->Address(), c.port);
        ASSERT_TRUE(client.Connected());
        if (!c.bytes.empty()) {
            ASSERT_TRUE(client.Send(c.bytes));
        }
        if (c.closeAfterSending) {
            client.Close();
            EXPECT_TRUE(server->WaitStat("open", 0, 3000));
        } else {
            Bytes received;
            EXPECT_TRUE(client.WaitClosed(3000, &received));
            if (c.refusal != nullptr)
                ExpectRefusal(received, c.refusal);
            else
                EXPECT_TRUE(received.empty());
        }
        badFrames += c.badFrame ? 1 : 0;
        EXPECT_EQ(server->Stat("bad-frames"), badFrames);
    }
    EXPECT_TRUE(server->WaitStat("open", 0, 3000));
    ExpectNormalLogin();
}

TEST_F(HostileClient, BrokenFrameAfterLoginEndsOnlyThatSession) {
    StartServer({"--account", "alice:secret"});
    TAsyncConnection victim(kMainPort, kBackPort, kDatabaseClient);
    ASSERT_EQ(Negotiated(victim, Params("alice", "secret"), {}, 1, 0), 0);
    TAsyncConnection bystander(kMainPort, kBackPort, kDatabaseClient);
    ASSERT_EQ(Negotiated(bystander, Params("alice", "secret"), {}, 2, 0), 0);

    const Bytes garbage = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(
        ::send(victim.MainClient()->Descriptor(), garbage.data(), garbage.size(), MSG_NOSIGNAL),
        static_cast<ssize_t>(garbage.size()));
    ASSERT_TRUE(server->WaitStat("sessions", 1, 5000));
    EXPECT_EQ(server->Stat("bad-frames"), 1);

    // The victim learns it from its back channel, which the service closed.
    CCMD_NegotiateInterface_Params params(1, 0);
    CCMD_NegotiateInterface_Result result;
    int status = -1;
    try {
        status = victim.ExecuteCommand(params, result, nullptr, 10000);
    } catch (const CIPConnectionException&) {
        status = kStatusConnectionLost; // the send itself failed
    }
    EXPECT_TRUE(status == kStatusChannelLost || status == kStatusConnectionLost) << status;

    CCMD_NegotiateInterface_Params other(33, 0);
    EXPECT_EQ(bystander.ExecuteCommand(other, result, nullptr, 10000), kStatusOk);
    EXPECT_EQ(result.agreed, 33);
}

// A request envelope without its identity or qualifier is refused on its
// sequence number; one cut inside the sequence number ends the session.
TEST_F(HostileClient, BrokenEnvelopesAreAnsweredOrEndTheSession) {
    StartServer({"--account", "alice:secret"});
    TAsyncConnection victim(kMainPort, kBackPort, kDatabaseClient);
    ASSERT_EQ(Negotiated(victim, Params("alice", "secret"), {}, 1, 0), 0);
    auto send = [&](const Bytes& payload) {
        const Bytes frame = Frame(payload);
        return ::send(victim.MainClient()->Descriptor(), frame.data(), frame.size(),
                      MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    };
    ASSERT_TRUE(send(Payload([](CKDMIIBuf& b) {
        b.BeginCommand(kCmdAsync, true);
        b.PutRawU64(77);
        b.PutRawU32(kQualRequest); // no identity
    })));
    ASSERT_TRUE(send(Payload([](CKDMIIBuf& b) {
        b.BeginCommand(kCmdAsync, true);
        b.PutRawU64(78); // no qualifier
    })));
    ASSERT_TRUE(send(Payload([](CKDMIIBuf& b) {
        b.BeginCommand(kCmdAsync, true);
        b.PutRawU32(79); // half a sequence number
    })));
    ASSERT_TRUE(server->WaitStat("sessions", 0, 5000));
    const std::string trace = Ok("TRACE last");
    for (const char* token :
         {"ASYNC-BAD:77", "ANSWER:77", "ASYNC-BAD:78", "ANSWER:78", "ASYNC-CUT"})
        EXPECT_NE(trace.find(token), std::string::npos) << token << " in " << trace;
}

TEST_F(HostileClient, IdleFloodCannotLockOutAClientThatLogsIn) {
    // A quarter of the 16 connections is the idle share.
    StartServer({"--account", "alice:secret", "--max-connections", "16"});
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 100; ++i) {
        flood.push_back(std::make_unique<RawClient>(server->Address(), kMainPort));
        ASSERT_TRUE(flood.back()->Connected());
    }
    ASSERT_TRUE(server->WaitStat("accepted", 100, 15000));
    EXPECT_EQ(server->Stat("turned-away"), 0);
    // The connection limit makes room at once; the idle share is restored
    // once the fresh ones are stale. Evicted connections end on their own
    // threads; while they do, the connection limit may make a newcomer evict
    // one more idle socket.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server->Stat("open") > 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(server->Stat("open"), 4);
    EXPECT_GE(server->Stat("evicted"), 96);
    // The flood is still connected; the login goes through at once.
    ExpectNormalLogin();
    flood.clear();
    ASSERT_TRUE(server->WaitStat("open", 0, 5000));
}

// A storm of logins that read their challenge and never answer it: 64 at a
// time, renewed before the service would end them, while a good client logs
// in every second. Stalled logins count as idle for admission, so every good
// login goes through at once; the last round ends after the connect-timeout.
// CI runs 10 s with the renewal scaled down; KDM_STORM_SECONDS=60 runs the
// attack's own figure (renewal every 25 s, stallers held up to 30 s).
TEST_F(HostileClient, StalledLoginStormCannotLockOutGoodLogins) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    const char* env = std::getenv("KDM_STORM_SECONDS");
    const int seconds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 10;
    const bool full = seconds >= 60;
    const milliseconds renewal(full ? 25000 : std::max(2000, seconds * 25000 / 60));
    // Longer than the renewal: every round is still there when the next comes.
    const milliseconds connectTimeout(full ? 30000 : renewal.count() + 1000);
    constexpr int kStallers = 64;
    StartServer(
        {"--account", "alice:secret", "--connect-timeout", std::to_string(connectTimeout.count())});
    const Bytes connectReq = Frame(Payload([](CKDMIIBuf& b) {
        b.BeginCommand(kCmdConnectReq, true);
        b.PutString("alice");
        b.PutInt32(kDatabaseClient);
        b.PutInt32(0);
    }));

    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::atomic<int> rounds{0}, challenged{0}, unsent{0};
    std::vector<std::unique_ptr<RawClient>> last;
    Clock::time_point lastStart;
    std::thread storm([&] {
        std::vector<std::unique_ptr<RawClient>> round;
        while (Clock::now() < end) {
            round.clear();
            lastStart = Clock::now();
            for (int i = 0; i < kStallers; ++i) {
                round.push_back(std::make_unique<RawClient>(server->Address(), kMainPort));
                // The idle share may close a staller before it is read.
                if (!round.back()->Send(connectReq))
                    ++unsent;
                else if (round.back()->ReadSome(1000))
                    ++challenged;
            }
            ++rounds;
            const auto next = lastStart + renewal;
            while (Clock::now() < std::min(next, end))
                std::this_thread::sleep_for(milliseconds(50));
        }
        last = std::move(round);
    });

    int attempts = 0, successes = 0;
    double slowest = 0;
    auto nextAttempt = Clock::now() + milliseconds(500);
    while (nextAttempt < end) {
        std::this_thread::sleep_until(nextAttempt);
        nextAttempt += std::chrono::seconds(1);
        ++attempts;
        const auto start = Clock::now();
        TAsyncConnection conn(kMainPort, kBackPort, kDatabaseClient);
        int32_t kind = -1;
        int32_t result = kConnectFailed;
        try {
            result = conn.Connect(Params("alice", "secret"), {}, &kind);
        } catch (const EException& e) {
            ADD_FAILURE() << "login " << attempts << " raised: " << e.Message();
        }
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        slowest = std::max(slowest, took);
        if (result == kConnectOk && took < 2.0)
            ++successes;
        else
            ADD_FAILURE() << "login " << attempts << ": result " << result << ", failure kind "
                          << kind << ", " << took << " s";
    }
    storm.join();
    std::printf("stalled-login storm: %d s, %d rounds of %d stallers (%d got their challenge, "
                "%d closed before their request), %d of %d good logins, slowest %.3f s, "
                "evicted %lld\n",
                seconds, rounds.load(), kStallers, challenged.load(), unsent.load(), successes,
                attempts, slowest, static_cast<long long>(server->Stat("evicted")));
    EXPECT_EQ(successes, attempts);
    EXPECT_GE(attempts, seconds - 1);
    EXPECT_GE(rounds.load(), seconds * 1000 / static_cast<int>(renewal.count()));

    // The service ends every stalled login of the last round on its own.
    const auto closedBy = lastStart + connectTimeout + std::chrono::seconds(2);
    for (auto& client : last) {
        const auto left = std::chrono::duration_cast<milliseconds>(closedBy - Clock::now());
        EXPECT_TRUE(client->WaitClosed(std::max<int64_t>(left.count(), 0)));
    }
    EXPECT_TRUE(server->WaitStat("open", 0, 3000));
}

TEST_F(HostileClient, FullServiceTurnsAwayWhenNoIdleSocketCanMakeRoom) {
    StartServer({"--account", "alice:secret", "--max-connections", "2"});
    TAsyncConnection conn(kMainPort, kBackPort, kDatabaseClient);
    ASSERT_EQ(Negotiated(conn, Params("alice", "secret"), {}, 1, 0), 0);
    RawClient late(server->Address(), kMainPort);
    ASSERT_TRUE(late.Connected());
    EXPECT_TRUE(late.WaitClosed(3000));
    // The service closes the socket before it counts it.
    EXPECT_TRUE(server->WaitStat("turned-away", 1, 3000));
    EXPECT_EQ(server->Stat("open"), 2);
}

TEST_F(HostileClient, LargeAnnouncedFramesDoNotGrowTheService) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's quarantine holds freed memory";
#endif
    StartServer({"--account", "alice:secret", "--max-connections", "8"});
    // Each client announces a frame of the largest length and sends half of
    // it; eight at a time.
    Bytes half = Header(1048576);
    half.resize(524288, 0x20);
    int64_t accepted = 0;
    auto round = [&] {
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < 8; ++i) {
            clients.push_back(std::make_unique<RawClient>(server->Address(), kMainPort));
            ASSERT_TRUE(clients.back()->Send(half));
        }
        clients.clear();
        // A connection may still wait in the backlog when its client is done.
        accepted += 8;
        ASSERT_TRUE(server->WaitStat("accepted", accepted, 5000));
        ASSERT_TRUE(server->WaitStat("open", 0, 5000));
    };
    round();
    const int64_t before = server->ResidentKiB();
    ASSERT_GT(before, 0);
    for (int i = 0; i < 20; ++i)
        round();
    EXPECT_LT(server->ResidentKiB() - before, 32 * 1024) << "KiB grown";
    ExpectNormalLogin();
}

TEST_F(HostileClient, RequestFloodIsAnsweredInStep) {
    StartServer({"--account", "alice:secret"});
    TAsyncConnection conn(kMainPort, kBackPort, kDatabaseClient);
    ASSERT_EQ(Negotiated(conn, Params("alice", "secret"), {}, 1, 0), 0);
    // Many requests queued before any answer is taken.
    std::vector<std::unique_ptr<CCMD_NegotiateInterface_Params>> params;
    std::vector<std::shared_ptr<CAsyncCommandListEntry>> entries;
    for (int32_t i = 0; i < 500; ++i) {
        params.push_back(std::make_unique<CCMD_NegotiateInterface_Params>(i, 0));
        int status = -1;
        entries.push_back(conn.QueueCommand(*params.back(), &status));
        ASSERT_TRUE(entries.back());
    }
    for (int32_t i = 0; i < 500; ++i) {
        CCMD_NegotiateInterface_Result result;
        ASSERT_EQ(conn.WaitForAnswer(*entries[static_cast<size_t>(i)], result, nullptr, 10000),
                  kStatusOk);
        EXPECT_EQ(result.agreed, i);
    }
}

TEST(RecorderSettings, BadSettingsAreRefusedWithTheirReason) {
    struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--answer-delay", "-5"}, "ERROR bad value for answer-delay: -5"},
        {{"--account", "nopassword"}, "ERROR account needs user:password"},
        {{"--account", "a:b,refuse=login:10"}, "ERROR refuse step is connectreq or connect"},
        {{"--schedule", "side:ping:100"}, "ERROR bad value for schedule: side:ping:100"},
        {{"--no-such-switch", "1"}, "ERROR unknown setting: no-such-switch"},
        {{"--frame-timeout"}, "ERROR --frame-timeout needs a value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        RecorderProcess server(c.args);
        EXPECT_FALSE(server.Started());
        EXPECT_EQ(server.StartError(), c.error);
    }
    RecorderProcess server;
    ASSERT_TRUE(server.Started()) << server.StartError();
    EXPECT_EQ(server.Command("SET address=127.0.0.9"), "ERR address is set at start only");
    EXPECT_EQ(server.Command("SET async-answers=sometimes"),
              "ERR bad value for async-answers: sometimes");
    EXPECT_EQ(server.Command("SEND 1 side ping"),
              "ERR usage: SEND SESSION main|back inquiry|ping|disconnect|synctime:N");
    EXPECT_EQ(server.Command("SEND 1 back ping"), "ERR no such session");
    EXPECT_EQ(server.Stop(), 0);
}

} // namespace
} // namespace kdm::test
