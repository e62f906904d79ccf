// Setup transfer through the public exports against kdmrecorder on loopback,
// each direction against a raw TCP copy of the same bytes in the same run.
//
// Both sides of the copy do the work a setup transfer must do: the raw
// write reads the source file, streams it over one socket, and the
// receiver writes it into a temporary file, flushes it and renames it over
// the stored file before it acknowledges; the raw read streams the stored
// file and the client writes it into its target file. What the setup
// transfer adds is its block-by-block request and answer.
//
// Usage: setup_transfer_bench [rounds] [megabytes] [path to kdmrecorder]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kdmdbi.h"
#include "raw_socket.h"
#include "support/recorder_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kRawAddress = "127.0.0.85";
constexpr uint16_t kRawPort = 7503;

fs::path gWorkDir;

// Reads the library's last error code and message, prints them with the failing step, and ends the
// process with status 1. A null message prints as nothing.
[[noreturn]] void Fail(const std::string& what) {
    const char* message = "";
    int32_t code = 0, sub1 = 0, sub2 = 0;
    DBI_GetLastError(&code, &sub1, &sub2, &message);
    std::fprintf(stderr, "%s failed: %d %s\n", what.c_str(), code, message ? message : "");
    std::exit(1);
}

// Seconds elapsed since t0 on the steady clock, so a wall-clock adjustment during a round does not
// distort the timing.
double Seconds(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Takes its own copy, sorts it and returns the element at index size/2. With an even count this is
// the upper of the two middle values: for 4 values it returns the third smallest. An empty vector
// gives 0.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Reads the whole file in binary mode into one string, for the byte-for-byte comparison against
// the generated content at the end of main.
std::string ReadWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Opens the listening socket for the raw peer. SO_REUSEADDR lets a run bind the fixed port again
// while sockets from an earlier run are still closing. Any bind or listen failure ends the
// process.
int Listen() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kRawPort);
    ::inet_pton(AF_INET, kRawAddress, &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) {
        std::fprintf(stderr, "cannot listen on %s:%u\n", kRawAddress, kRawPort);
        std::exit(1);
    }
    return fd;
}

// Connects to the raw peer and exits on failure. TCP_NODELAY keeps the one-byte operation and the
// eight-byte size from being held back while they wait for more data to send.
int Connect() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kRawPort);
    ::inet_pton(AF_INET, kRawAddress, &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Writes all n bytes to a file descriptor, looping over short writes. Any error or zero-length
// write returns false.
bool WriteFile(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::write(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Copies n bytes from a socket to a file, or from a file to a socket.
bool Pump(int from, int to, uint64_t n, bool fromSocket) {
    // A 64 KiB buffer; each read asks for the smaller of the bytes still due and the buffer size,
    // so no more than n bytes are ever consumed from the socket.
    std::vector<uint8_t> buffer(1 << 16);
    while (n > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(n, buffer.size()));
        const ssize_t got =
            fromSocket ? ::recv(from, buffer.data(), want, 0) : ::read(from, buffer.data(), want);
        // Zero or negative means the peer closed early or the read failed, so the copy stops
        // before n bytes arrive.
        if (got <= 0)
            return false;
        const size_t length = static_cast<size_t>(got);
        // File targets go through WriteFile and socket targets through kdmbench::WriteAll.
        if (!(fromSocket ? WriteFile(to, buffer.data(), length)
                         : kdmbench::WriteAll(to, buffer.data(), length)))
            return false;
        n -= static_cast<uint64_t>(got);
    }
    return true;
}

// The raw peer: 'W' + size + bytes stores durably and answers one byte;
// 'R' answers the stored file's size and bytes.
void RawPeer(int listener, const fs::path& dir) {
    // The raw copy's stored file, beside which the temporary file is written.
    const fs::path stored = dir / "setup.dat";
    for (;;) {
        // Each accepted connection carries exactly one request. An accept failure ends the peer
        // thread.
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        uint8_t op = 0;
        uint64_t size = 0;
        // A connection that closes before sending an operation byte ends the loop. main connects
        // and closes at once to stop the thread this way.
        if (!kdmbench::ReadExactly(fd, &op, 1)) {
            ::close(fd);
            return; // the end
        }
        // The size travels as eight bytes in host byte order. Both ends run on this host, so no
        // conversion is needed.
        if (op == 'W' && kdmbench::ReadExactly(fd, reinterpret_cast<uint8_t*>(&size), 8)) {
            const fs::path temp = dir / "setup.dat.part";
            const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            // Success requires the file to open, all size bytes to arrive and the data to be
            // flushed to disk. Each later step runs only while ok is still true.
            bool ok = out >= 0 && Pump(fd, out, size, true) && ::fsync(out) == 0;
            if (out >= 0)
                ::close(out);
            // The rename happens only after fsync, so the stored file is replaced only by
            // complete, flushed data.
            ok = ok && ::rename(temp.c_str(), stored.c_str()) == 0;
            // Flushing the directory makes the rename itself durable before the answer goes out,
            // matching what a stored setup must do.
            const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ok = ok && d >= 0 && ::fsync(d) == 0;
            if (d >= 0)
                ::close(d);
            // One answer byte: 0 when every step succeeded, 1 otherwise. RawWrite treats anything
            // other than 0 as failure.
            const uint8_t answer = ok ? 0 : 1;
            kdmbench::WriteAll(fd, &answer, 1);
        } else if (op == 'R') {
            const int in = ::open(stored.c_str(), O_RDONLY | O_CLOEXEC);
            // The file size comes from seeking to the end. The offset is then rewound so Pump
            // streams from the start.
            size = static_cast<uint64_t>(::lseek(in, 0, SEEK_END));
            ::lseek(in, 0, SEEK_SET);
            kdmbench::WriteAll(fd, reinterpret_cast<const uint8_t*>(&size), 8);
            Pump(in, fd, size, false);
            ::close(in);
        }
        ::close(fd);
    }
}

// The timing covers opening the source, connecting, streaming and waiting for the peer's
// acknowledgement, so the durable store on the peer's side is inside the measured time. Any
// failure ends the process.
double RawWrite(const fs::path& source) {
    const auto t0 = Clock::now();
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const uint64_t size = static_cast<uint64_t>(::lseek(in, 0, SEEK_END));
    ::lseek(in, 0, SEEK_SET);
    const int fd = Connect();
    const uint8_t op = 'W';
    uint8_t answer = 1;
    if (!kdmbench::WriteAll(fd, &op, 1) ||
        !kdmbench::WriteAll(fd, reinterpret_cast<const uint8_t*>(&size), 8) ||
        !Pump(in, fd, size, false) || !kdmbench::ReadExactly(fd, &answer, 1) || answer != 0) {
        std::fprintf(stderr, "raw write failed\n");
        std::exit(1);
    }
    ::close(fd);
    ::close(in);
    return Seconds(t0);
}

// The timing covers truncating the target, the request, the size prefix and streaming exactly that
// many bytes into the file.
double RawRead(const fs::path& target) {
    const auto t0 = Clock::now();
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int fd = Connect();
    const uint8_t op = 'R';
    uint64_t size = 0;
    if (!kdmbench::WriteAll(fd, &op, 1) ||
        !kdmbench::ReadExactly(fd, reinterpret_cast<uint8_t*>(&size), 8) ||
        !Pump(fd, out, size, true)) {
        std::fprintf(stderr, "raw read failed\n");
        std::exit(1);
    }
    ::close(fd);
    ::close(out);
    return Seconds(t0);
}

// The library reads the source through the given descriptor. The open is inside the timed span, as
// in RawWrite.
double SetupWrite(KdmHandle client, const fs::path& source) {
    const auto t0 = Clock::now();
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (!SetupClient_WriteSetup(client, fd))
        Fail("SetupClient_WriteSetup");
    ::close(fd);
    return Seconds(t0);
}

// The target is truncated first, so each round's read starts from an empty file.
double SetupRead(KdmHandle client, const fs::path& target) {
    const auto t0 = Clock::now();
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (!SetupClient_ReadSetup(client, fd))
        Fail("SetupClient_ReadSetup");
    ::close(fd);
    return Seconds(t0);
}

} // namespace

int main(int argc, char** argv) {
    // Rounds default to 7 and megabytes to 10. A non-numeric or non-positive argument parses to at
    // most 0 and is raised to 1.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const int megabytes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    const std::string program = argc > 3 ? argv[3] : "";
    // With SIGPIPE ignored, writing to a closed socket returns an error that the write helpers
    // report, instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);

    // mkdtemp replaces the X characters in place, so pattern then holds the created directory's
    // name.
    char pattern[] = "/var/tmp/kdm-setupbench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    gWorkDir = pattern;
    // Registered with atexit, so the work directory is removed both on a normal return and on
    // every std::exit path, including Fail.
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(gWorkDir, ignored);
    });
    const fs::path dir = gWorkDir;
    ::setenv("KDM_REGISTRY_FILE", (dir / "registry.reg").c_str(), 1);
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "raw");

    // Megabytes are binary: 10 gives 10 << 20 = 10485760 bytes.
    const size_t size = static_cast<size_t>(megabytes) << 20;
    std::string content(size, '\0');
    // A fixed seed drives a linear congruential sequence. Each byte is the top eight bits of the
    // state, so every run uses the same content.
    uint32_t x = 12345;
    for (char& c : content) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    const fs::path source = dir / "source";
    std::ofstream(source, std::ios::binary) << content;

    kdm::test::RecorderProcess service(
        {"--account", "bench:secret", "--data-dir", (dir / "data").string()}, program);
    if (!service.Started()) {
        std::fprintf(stderr, "kdmrecorder: %s\n", service.StartError().c_str());
        return 1;
    }
    KdmHandle client = 0;
    // Uses the same account that the recorder was started with.
    if (!DBI_CreateSetupClient(&client, "bench", service.Address().c_str(), "bench", "secret",
                               nullptr, nullptr, nullptr))
        Fail("DBI_CreateSetupClient");
    int32_t result = -1;
    // The call must succeed and also report result 0.
    if (!SetupClient_Connect(client, &result, nullptr, 0, 0, 0, nullptr) || result != 0)
        Fail("SetupClient_Connect");
    const int listener = Listen();
    // The peer thread serves the raw copies out of its own directory, apart from the recorder's
    // data directory.
    std::thread peer(RawPeer, listener, dir / "raw");

    std::vector<double> setupWrite, rawWrite, setupRead, rawRead;
    for (int round = 0; round < rounds; ++round) {
        // Alternating, so that neither side always meets a warm cache.
        setupWrite.push_back(SetupWrite(client, source));
        // Each round runs setup write, raw write, setup read and raw read in this order, so both
        // methods read the same stored size in the same round.
        rawWrite.push_back(RawWrite(source));
        setupRead.push_back(SetupRead(client, dir / "setup-read"));
        rawRead.push_back(RawRead(dir / "raw-read"));
    }
    // Checks the recorder's stored setup file and the last round's two read copies against the
    // generated content. Any mismatch fails the run before results are printed.
    if (ReadWhole(dir / "data" / "setup.dat") != content ||
        ReadWhole(dir / "setup-read") != content || ReadWhole(dir / "raw-read") != content) {
        std::fprintf(stderr, "the copies differ from the source\n");
        return 1;
    }

    // The setup client is disconnected and destroyed before the recorder is stopped.
    SetupClient_Disconnect(client);
    SetupClient_Destroy(client);
    {
        // An empty request ends the raw peer.
        const int fd = Connect();
        ::close(fd);
    }
    // The join returns once the empty connection above has ended RawPeer's loop.
    peer.join();
    ::close(listener);
    // A non-zero status from stopping the recorder fails the run.
    if (service.Stop() != 0)
        return 1;

    // Throughput is megabytes divided by the median seconds. The ratio is raw time over setup
    // time: with 10 MiB, setup at 0.5 s and raw at 0.25 s, the line shows 20.0 and 40.0 MiB/s and
    // a ratio of 0.50.
    const double mb = static_cast<double>(size) / (1 << 20);
    auto line = [&](const char* what, const std::vector<double>& setup,
                    const std::vector<double>& raw) {
        const double s = Median(setup), r = Median(raw);
        std::printf("%-36s setup %7.1f MiB/s  raw %7.1f MiB/s  ratio %.2f\n", what, mb / s, mb / r,
                    r / s);
    };
    std::printf("%d MiB, %d rounds, medians\n", megabytes, rounds);
    line("write (client file -> stored setup)", setupWrite, rawWrite);
    line("read (stored setup -> client file)", setupRead, rawRead);
    return 0;
}
