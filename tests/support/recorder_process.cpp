/*
 * Starts a kdmrecorder as a child process and talks to it over two pipes, one line per command and
 * one line per reply. The constructor tries loopback addresses in turn, and Launch waits for the
 * child's READY line on each one. ReadLine keeps unread bytes in m_pending between calls, so a
 * second line that arrived in the same read is still there for the next reply. Stop sends QUIT,
 * closes both pipes, and waits a grace time before it kills the child. Kill sends SIGKILL at once.
 * The destructor calls Stop and then removes the temporary data directory that the constructor
 * made.
 */
#include "support/recorder_process.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef KDM_RECORDER_PATH
#error "KDM_RECORDER_PATH names the kdmrecorder program"
#endif

namespace kdm::test {

namespace {
// kReadyWaitMs bounds Launch's wait for the READY line. kStopGraceMs is how long Stop waits for
// the child to exit after QUIT before it sends SIGKILL.
constexpr int64_t kReadyWaitMs = 15000;
constexpr int64_t kStopGraceMs = 10000;
// The range covers 248 hosts, which is kHosts in the constructor.
constexpr int kFirstHost = 2;
constexpr int kLastHost = 249; // 127.0.0.250 stays free for "nobody listens"

// A steady clock keeps the deadlines of ReadLine, WaitStat and Stop unaffected by changes to the
// wall clock.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Spreads parallel test processes over the addresses.
std::atomic<int> g_next{-1};
} // namespace

std::string RecorderProcess::BuiltProgram() {
    return KDM_RECORDER_PATH;
}

RecorderProcess::RecorderProcess(std::vector<std::string> args, std::string program)
    : m_program(program.empty() ? KDM_RECORDER_PATH : std::move(program)) {
    // The service may vanish while we write to it.
    std::signal(SIGPIPE, SIG_IGN);
    // A service of its own keeps its journal in a directory of its own.
    if (std::find(args.begin(), args.end(), "--data-dir") == args.end()) {
        // TMPDIR is used when set, otherwise /tmp. mkdtemp fills in the XXXXXX part of the pattern
        // in place. If mkdtemp fails, no --data-dir is added and nothing is removed later.
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/kdmrec-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            m_ownDataDir = pattern;
            // First: the caller's arguments may end in a dangling option.
            args.insert(args.begin(), {"--data-dir", pattern});
        }
    }
    // Tests name their database; the rest run on the small built-in one.
    if (std::find(args.begin(), args.end(), "--database") == args.end())
        args.insert(args.begin(), {"--database", "built-in"});
    // Only the first constructor in a process seeds the counter, and it seeds it from the pid, so
    // parallel test processes start on different hosts. For example, pid 1000 gives 1000 % 248 =
    // 8, so the first host is 2 + 8 = 10, that is 127.0.0.10.
    constexpr int kHosts = kLastHost - kFirstHost + 1;
    int expected = -1;
    g_next.compare_exchange_strong(expected, static_cast<int>(getpid() % kHosts));
    // Only a failure that reports "Address already in use" moves on to the next address. Any other
    // failure returns at once, keeping the m_startError that Launch set. After 40 busy addresses
    // the constructor gives up.
    for (int attempt = 0; attempt < 40; ++attempt) {
        const int host = kFirstHost + (g_next.fetch_add(1) % kHosts);
        const std::string address = "127.0.0." + std::to_string(host);
        bool inUse = false;
        if (Launch(args, address, &inUse)) {
            m_address = address;
            return;
        }
        if (!inUse)
            return;
    }
    m_startError = "no free loopback address";
}

RecorderProcess::~RecorderProcess() {
    Stop();
    if (!m_ownDataDir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_ownDataDir, ec);
    }
}

// The blocking waitpid reaps the child, so no zombie is left. After a kill the status is always
// -1. When no child runs, the last status is returned unchanged.
int RecorderProcess::Kill() {
    if (m_pid <= 0)
        return m_exitStatus;
    kill(m_pid, SIGKILL);
    int status = 0;
    waitpid(m_pid, &status, 0);
    CloseFds();
    m_pid = -1;
    m_exitStatus = -1;
    return m_exitStatus;
}

// --address comes before the caller's arguments. cargs points into the strings of argv, which stay
// alive through execv. The pipes are made with O_CLOEXEC, and dup2 does not copy that flag, so the
// child keeps only its stdin and stdout across exec.
bool RecorderProcess::Launch(const std::vector<std::string>& args, const std::string& address,
                             bool* addressInUse) {
    std::vector<std::string> argv = {m_program, "--address", address};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (std::string& a : argv)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);

    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0)
        return false;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return false;
    }
    const pid_t pid = fork();
    // PR_SET_PDEATHSIG makes the service die with the test process. _exit(127) after a failed
    // execv gives the parent EOF, so Launch reports "no READY line".
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(toChild[0], STDIN_FILENO);
        dup2(fromChild[1], STDOUT_FILENO);
        execv(cargs[0], cargs.data());
        _exit(127);
    }
    // The parent closes the child's ends so that a read on m_out sees EOF once the child exits.
    close(toChild[0]);
    close(fromChild[1]);
    if (pid < 0) {
        close(toChild[1]);
        close(fromChild[0]);
        m_startError = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    m_pid = pid;
    m_in = toChild[1];
    m_out = fromChild[0];
    // m_pending is cleared so that output left over from an earlier failed attempt cannot be taken
    // as this child's READY line.
    m_pending.clear();
    std::string line;
    // rfind with position 0 tests for the prefix "READY". On failure, the line that did arrive,
    // often the service's error message, becomes m_startError, and Stop reaps the child.
    if (ReadLine(&line, kReadyWaitMs) && line.rfind("READY", 0) == 0)
        return true;
    m_startError = line.empty() ? "no READY line" : line;
    *addressInUse = line.find("Address already in use") != std::string::npos;
    Stop();
    return false;
}

// A complete line already in the buffer is returned first. Otherwise poll waits for the time left,
// and an EINTR retries. A timeout, a poll error or EOF returns false with *line emptied, while any
// partial line stays buffered.
bool RecorderProcess::ReadLine(std::string* line, int64_t timeoutMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        const size_t eol = m_pending.find('\n');
        if (eol != std::string::npos) {
            *line = m_pending.substr(0, eol);
            m_pending.erase(0, eol + 1);
            return true;
        }
        const int64_t left = deadline - NowMs();
        if (m_out < 0 || left <= 0)
            break;
        pollfd p{m_out, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char chunk[4096];
        const ssize_t n = read(m_out, chunk, sizeof chunk);
        if (n <= 0)
            break;
        m_pending.append(chunk, static_cast<size_t>(n));
    }
    line->clear();
    return false;
}

// The command goes out in one write, and a short write returns "". The reply is "" when ReadLine
// times out.
std::string RecorderProcess::Command(const std::string& line, int64_t timeoutMs) {
    if (m_in < 0)
        return "";
    const std::string text = line + "\n";
    if (write(m_in, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return "";
    std::string reply;
    ReadLine(&reply, timeoutMs);
    return reply;
}

// The first word of the reply is skipped, and every later word of the form key=value is added.
// Words without '=' are ignored. An empty reply (timeout) gives an empty map.
std::map<std::string, std::string> RecorderProcess::Stats() {
    std::map<std::string, std::string> stats;
    std::istringstream in(Command("STATS"));
    std::string word;
    in >> word; // OK
    while (in >> word) {
        const size_t eq = word.find('=');
        if (eq != std::string::npos)
            stats[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return stats;
}

// Returns -1 when the counter is missing. std::stoll throws if the value is not a number.
int64_t RecorderProcess::Stat(const std::string& name) {
    const auto stats = Stats();
    auto it = stats.find(name);
    return it == stats.end() ? -1 : std::stoll(it->second);
}

// STATS is checked at least once, even with a zero timeout, and then every 20 ms until the
// deadline passes.
bool RecorderProcess::WaitStat(const std::string& name, int64_t value, int64_t timeoutMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        if (Stat(name) == value)
            return true;
        if (NowMs() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

namespace {
// std::stoll skips the spaces after the key and stops at the " kB" unit. The result is -1 when the
// status file cannot be read, for example when the pid is -1 after Stop, or when the key is
// absent.
int64_t StatusKiB(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::stoll(line.substr(key.size()));
    return -1;
}
} // namespace

int64_t RecorderProcess::ResidentKiB() const {
    return StatusKiB(m_pid, "VmRSS:");
}

int64_t RecorderProcess::PeakResidentKiB() const {
    return StatusKiB(m_pid, "VmHWM:");
}

void RecorderProcess::CloseFds() {
    if (m_in >= 0)
        close(m_in);
    if (m_out >= 0)
        close(m_out);
    m_in = m_out = -1;
}

// QUIT is written on a best-effort basis. Closing stdin then gives the service EOF as well.
// waitpid with WNOHANG is polled every 10 ms until the grace time ends. A child that died of a
// signal also yields -1.
int RecorderProcess::Stop() {
    if (m_pid <= 0)
        return m_exitStatus;
    if (m_in >= 0) {
        const char quit[] = "QUIT\n";
        [[maybe_unused]] const ssize_t n = write(m_in, quit, sizeof quit - 1);
    }
    CloseFds();
    int status = 0;
    const int64_t deadline = NowMs() + kStopGraceMs;
    pid_t done = 0;
    while ((done = waitpid(m_pid, &status, WNOHANG)) == 0 && NowMs() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
        m_exitStatus = -1;
    } else {
        m_exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    m_pid = -1;
    return m_exitStatus;
}

} // namespace kdm::test
