// Asynchronous commands per second between the client and kdmrecorder on
// loopback, against a raw request/answer exchange of the same frame bytes
// between two plain sockets, measured in the same run.
//
// Usage: remote_command_bench [rounds] [path to kdmrecorder]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "raw_socket.h"
#include "support/recorder_process.h"
#include "transport/async_channel.h"
#include "transport/async_connection.h"
#include "transport/commands.h"
#include "transport/frame_io.h"

namespace {

using Clock = std::chrono::steady_clock;

using kdmbench::ReadExactly;
using kdmbench::WriteAll;

// Copies out the finished frame: the payload length plus the fixed frame overhead, taken from the
// start of the buffer's block.
std::vector<uint8_t> FrameOf(kdm::CKDMIIBuf& b) {
    kdm::FinishFrame(b);
    const size_t n = b.PayloadLength() + kdm::kFrameOverhead;
    return std::vector<uint8_t>(b.Block(), b.Block() + n);
}

// The frames a NegotiateInterface command puts on the wire each way.
void CommandFrames(std::vector<uint8_t>* request, std::vector<uint8_t>* answer) {
    // One buffer builds both frames; FrameOf copies each out before the next BeginCommand starts
    // the answer.
    kdm::CKDMIIBuf b;
    b.BeginCommand(kdm::kCmdAsync, false);
    b.PutRawU64(1);
    b.PutRawU32(kdm::kQualRequest);
    b.PutRawU32(kdm::kCmdNegotiateInterface);
    kdm::CCMD_NegotiateInterface_Params(1, 2).Write(b);
    *request = FrameOf(b);
    // The answer carries kQualAnswer and, unlike the request, no command number before its result.
    b.BeginCommand(kdm::kCmdAsync, false);
    b.PutRawU64(1);
    b.PutRawU32(kdm::kQualAnswer);
    kdm::CCMD_NegotiateInterface_Result result;
    result.accepted = true;
    result.Write(b);
    *answer = FrameOf(b);
}

// Returns round trips per second over `count` sequential exchanges, each a full write of the
// request followed by a full read of the answer.
double RawRoundTripsPerSecond(const std::vector<uint8_t>& request,
                              const std::vector<uint8_t>& answer, int count) {
    // The port is left 0, so bind takes a free one; getsockname reads it back for the client's
    // connect.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener, 1);
    socklen_t len = sizeof sa;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // Connecting before accepting works on one thread because the listen backlog of 1 queues the
    // connection.
    const int server = ::accept(listener, nullptr, nullptr);
    // TCP_NODELAY on both ends keeps small frames from being held back and delaying each round
    // trip.
    int on = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The peer answers each request with the same answer frame exactly `count` times and stops
    // early if a transfer fails.
    std::thread peer([&] {
        std::vector<uint8_t> in(request.size());
        for (int i = 0; i < count; ++i)
            if (!ReadExactly(server, in.data(), in.size()) ||
                !WriteAll(server, answer.data(), answer.size()))
                return;
    });
    std::vector<uint8_t> in(answer.size());
    // Only the client's loop is timed; socket setup and the thread start lie before t0.
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        WriteAll(client, request.data(), request.size());
        ReadExactly(client, in.data(), in.size());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    peer.join();
    ::close(client);
    ::close(server);
    ::close(listener);
    // For example, 5000 round trips in 0.25 s give 20000 per second.
    return count / seconds;
}

// Commands run one after the other, each ExecuteCommand returning before the next starts, so the
// count matches the raw loop's sequential round trips.
double CommandsPerSecond(kdm::TAsyncConnection& session, int count) {
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        kdm::CCMD_NegotiateInterface_Params request(1, 2);
        kdm::CCMD_NegotiateInterface_Result answer;
        if (session.ExecuteCommand(request, answer, nullptr, 60000) != kdm::kStatusOk) {
            // Any failed command ends the process with exit code 1 instead of reporting a figure.
            std::fprintf(stderr, "command %d failed\n", i);
            std::exit(1);
        }
    }
    return count / std::chrono::duration<double>(Clock::now() - t0).count();
}

} // namespace

int main(int argc, char** argv) {
    // A non-numeric or negative argument is raised to 1 round; without one, 5.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string recorder = argc > 2 ? argv[2] : "";
    const int perRound = 5000;

    // The account matches the user and password the session connects with below.
    kdm::test::RecorderProcess service({"--account", "bench:secret"}, recorder);
    if (!service.Started()) {
        std::fprintf(stderr, "kdmrecorder: %s\n", service.StartError().c_str());
        return 1;
    }

    kdm::TAsyncConnection session(7501, 7601, 17);
    kdm::TConnectParams params;
    params.host = service.Address();
    params.user = "bench";
    params.password = "secret";
    // A nonzero result ends the run before any measurement.
    const int32_t connected = session.ConnectAndNegotiate(params, nullptr, 1, 2);
    if (connected != 0) {
        std::fprintf(stderr, "connect failed: %d\n", connected);
        return 1;
    }

    std::vector<uint8_t> request, answer;
    CommandFrames(&request, &answer);
    std::printf("frames: request %zu bytes, answer %zu bytes; %d per round\n", request.size(),
                answer.size(), perRound);
    double bestRaw = 0, bestCmd = 0;
    // Each round times the raw exchange and then the commands; the best of each across rounds is
    // kept, and a ratio below 1 means commands ran slower than the raw exchange.
    for (int r = 0; r < rounds; ++r) {
        const double raw = RawRoundTripsPerSecond(request, answer, perRound);
        const double cmd = CommandsPerSecond(session, perRound);
        bestRaw = std::max(bestRaw, raw);
        bestCmd = std::max(bestCmd, cmd);
        std::printf("round %d: raw %.0f/s, commands %.0f/s, ratio %.3f\n", r + 1, raw, cmd,
                    cmd / raw);
    }
    std::printf("best: raw %.0f round trips/s, asynchronous commands %.0f/s, ratio %.3f\n", bestRaw,
                bestCmd, bestCmd / bestRaw);
    // The exit code is 1 when stopping the service does not return 0.
    session.Disconnect();
    return service.Stop() == 0 ? 0 : 1;
}
