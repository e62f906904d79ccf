// A CI-sized soak of kdmrecorder: good clients query and start events
// while other clients are killed in the middle of a waiting FETCH, logins
// stall after their challenge, and hostile statements arrive. The good
// clients must be served throughout, the service's memory must stay
// bounded, and every event it answered must still be there after a kill.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "integration/recorder_fixture.h"
#include "integration/remote_client.h"
#include "kdmdbi.h"
#include "support/temp_dir.h"
#include "transport/frame_io.h"
#include "transport/kdmii_buf.h"
#include "transport/kdmii_komm.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

extern char** environ;

namespace kdm::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kGoodClients = 10;
constexpr auto kSoakTime = std::chrono::seconds(40);
// The service holds the built-in base, its journal and up to ~30 sessions;
// statements are bounded to 256 KiB of text. Under AddressSanitizer freed
// memory waits in its quarantine (256 MiB) before it is reused.
#if defined(__SANITIZE_ADDRESS__)
constexpr int64_t kMemoryBoundKiB = 1024 * 1024;
#else
constexpr int64_t kMemoryBoundKiB = 384 * 1024;
#endif
constexpr char kChildAddress[] = "KDM_SOAK_ADDRESS";

// A connected database of the service, or 0 with *why.
KdmHandle ConnectTo(const std::string& address, const char* alias, std::string* why) {
    KdmHandle db = 0;
    int32_t result = -1, info = 0;
    if (!DBI_CreateRemoteDatabase(&db, alias, address.c_str(), "alice", "secret", nullptr, nullptr,
                                  nullptr)) {
        *why = TakeLastError().message;
        return 0;
    }
    if (!Database_Connect(db, &result, nullptr, 0, 7, 8, &info) || result != 0) {
        *why = "result " + std::to_string(result) + " " + TakeLastError().message;
        Database_Destroy(db);
        return 0;
    }
    return db;
}

// The whole statement's rows, or -1 with *error.
int64_t CountRows(KdmHandle db, const std::string& sql, std::string* error) {
    KdmHandle ds = 0;
    int64_t rows = -1;
    if (Database_CreateDataSet(db, &ds) && DataSet_SetSQLStatement(ds, sql.c_str()) &&
        DataSet_Open(ds)) {
        rows = 0;
        KdmBool end = 0, got = 0;
        while (DataSet_Eod(ds, &end) && !end) {
            ++rows;
            if (!DataSet_FetchNext(ds, &got)) {
                rows = -1;
                break;
            }
        }
    }
    if (rows < 0)
        *error = TakeLastError().message;
    if (ds != 0)
        DataSet_Destroy(ds);
    return rows;
}

// Runs in a process of its own, started by the soak: logs in, stands on
// the last event and waits for a newer one until the soak kills it.
TEST(SoakChild, DISABLED_WaitsInAFetchUntilKilled) {
    const char* address = std::getenv(kChildAddress);
    if (address == nullptr)
        GTEST_SKIP();
    std::string why;
    KdmHandle db = ConnectTo(address, "killed", &why);
    KdmHandle ds = 0;
    KdmBool got = 0;
    if (db == 0 || !Database_CreateDataSet(db, &ds) || !DataSet_SetSQLStatement(ds, kEventList) ||
        !DataSet_Open(ds) || !DataSet_FetchLast(ds, &got))
        ::_exit(1);
    DataSet_FetchNewest(ds, &got);
    ::_exit(2);
}

pid_t SpawnWaitingChild(const std::string& address) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    env.push_back(std::string(kChildAddress) + "=" + address);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=SoakChild.DISABLED_WaitsInAFetchUntilKilled";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    // Its test report would only interleave with this one's.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, self.c_str(), &quiet, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&quiet);
    return rc == 0 ? pid : -1;
}

// A raw connection that sends a valid ConnectReq, reads the challenge and
// never answers it.
class StalledLogin {
public:
    explicit StalledLogin(const std::string& address) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(kMainPort);
        inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            return;
        CKDMIIBuf request;
        request.BeginCommand(kCmdConnectReq, true);
        request.PutString("alice");
        request.PutInt32(kDatabaseClient);
        request.PutInt32(0);
        FinishFrame(request);
        const uint32_t length = request.PayloadLength() + kFrameOverhead;
        if (::send(m_fd, request.Block(), length, MSG_NOSIGNAL) != static_cast<ssize_t>(length))
            return;
        uint8_t challenge[256];
        ::recv(m_fd, challenge, sizeof challenge, 0);
    }
    ~StalledLogin() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    StalledLogin(const StalledLogin&) = delete;
    StalledLogin& operator=(const StalledLogin&) = delete;

private:
    int m_fd = -1;
};

// Statements that must each end with a clear refusal, never with the
// service's end or a client left waiting. (A NUL inside a statement cannot
// pass the C interface; the service's own tests send one.)
std::vector<std::string> HostileStatements() {
    std::string chain = "SELECT EventID FROM EVENTS WHERE EventText1";
    for (int i = 0; i < 15000; ++i) // about 230 KB: within the text bound
        chain += " || EventText1";
    chain += " = \"x\"";
    std::string longer = "SELECT EventID FROM EVENTS WHERE EventID IN (0";
    while (longer.size() < 300 * 1024)
        longer += ",1234567";
    longer += ")";
    std::string costly = "SELECT a.EventID FROM EVENTS a, EVENTS b, EVENTS c, EVENTS d WHERE ";
    const std::string term =
        "\"" + std::string(250, 'a') + "\" LIKE \"*" + std::string(120, 'a') + "b\" OR ";
    while (costly.size() + term.size() < 200 * 1024)
        costly += term;
    costly += "a.EventID = -1";
    return {chain, longer, costly, "SELECT * FROM EVENTTYPES WHERE junk (((("};
}

TEST(Soak, GoodClientsAreServedAndNoAnsweredEventIsLost) {
    TempDir data("kdm-soak");
    const std::vector<std::string> args = {
        "--account", "alice:secret", "--connect-timeout", "2000",       "--max-statement-ms",
        "1500",      "--data-dir",   data.Path(),         "--database", "built-in"};
    auto server = std::make_unique<RecorderProcess>(args);
    ASSERT_TRUE(server->Started()) << server->StartError();
    const std::string address = server->Address();
    const auto end = Clock::now() + kSoakTime;

    std::mutex lock;
    std::vector<std::string> failures; // the first ones
    int failureCount = 0;
    std::set<int64_t> answered; // event ids the service answered for
    std::atomic<int> goodLogins{0}, starts{0}, queries{0}, hostileRefused{0};
    auto fail = [&](const std::string& what) {
        std::lock_guard guard(lock);
        if (failures.size() < 20)
            failures.push_back(what);
        ++failureCount;
    };

    std::vector<std::thread> threads;
    for (int c = 0; c < kGoodClients; ++c) {
        threads.emplace_back([&, c] {
            int round = 0;
            while (Clock::now() < end) {
                // A fresh login now and then: logins must go through too.
                std::string why;
                KdmHandle db = ConnectTo(address, "good", &why);
                if (db == 0) {
                    fail("client " + std::to_string(c) + ": login: " + why);
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    continue;
                }
                ++goodLogins;
                for (int i = 0; i < 10 && Clock::now() < end; ++i, ++round) {
                    const std::string name = "c" + std::to_string(c) + "r" + std::to_string(round);
                    int64_t id = -1;
                    const int32_t result = StartDocumentOn(db, {name, c, ""}, &id);
                    if (result != 0) {
                        fail("start " + name + ": " + std::to_string(result) + " " +
                             TakeLastError().message);
                    } else {
                        ++starts;
                        std::lock_guard guard(lock);
                        answered.insert(id);
                    }
                    std::string error;
                    if (CountRows(db,
                                  "SELECT EventID, EventText1 FROM EVENTS WHERE EventParam1 = " +
                                      std::to_string(c),
                                  &error) < 0)
                        fail("query of client " + std::to_string(c) + ": " + error);
                    else
                        ++queries;
                }
                Database_Destroy(db);
            }
        });
    }
    // Hostile statements, each answered with an error.
    threads.emplace_back([&] {
        const std::vector<std::string> statements = HostileStatements();
        KdmHandle db = 0;
        while (Clock::now() < end) {
            std::string why;
            if (db == 0)
                db = ConnectTo(address, "hostile", &why);
            if (db == 0) {
                fail("hostile client: login: " + why);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                continue;
            }
            for (const std::string& sql : statements) {
                std::string error;
                if (CountRows(db, sql, &error) >= 0)
                    fail("a hostile statement ran: " + sql.substr(0, 60));
                else
                    ++hostileRefused;
            }
        }
        if (db != 0)
            Database_Destroy(db);
    });
    // Logins that stall after the challenge, renewed before the service
    // would end them, eight at a time.
    threads.emplace_back([&] {
        while (Clock::now() < end) {
            std::vector<std::unique_ptr<StalledLogin>> stalled;
            for (int i = 0; i < 8; ++i)
                stalled.push_back(std::make_unique<StalledLogin>(address));
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
    });
    // Clients killed while their FETCH waits in the service.
    int killed = 0;
    int64_t peakKiB = 0;
    while (Clock::now() < end) {
        std::vector<pid_t> children;
        for (int i = 0; i < 3; ++i)
            children.push_back(SpawnWaitingChild(address));
        for (int i = 0; i < 10; ++i) {
            peakKiB = std::max(peakKiB, server->ResidentKiB());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (const pid_t child : children) {
            if (child <= 0)
                continue;
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            ++killed;
        }
    }
    for (std::thread& t : threads)
        t.join();

    for (const std::string& f : failures)
        ADD_FAILURE() << f;
    EXPECT_EQ(failureCount, 0);
    EXPECT_GT(goodLogins.load(), kGoodClients);
    EXPECT_GT(starts.load(), 100);
    EXPECT_GT(hostileRefused.load(), 0);
    EXPECT_GE(killed, 30);
    EXPECT_GT(peakKiB, 0);
    EXPECT_LT(peakKiB, kMemoryBoundKiB) << "peak resident memory of the service";
    // Every session of a killed client is gone again.
    EXPECT_EQ(server->Command("WAIT-SESSIONS 0 5000"), "OK");
    std::printf("soak: %d logins, %d events, %d queries, %d hostile statements refused, "
                "%d clients killed, peak %lld KiB\n",
                goodLogins.load(), starts.load(), queries.load(), hostileRefused.load(), killed,
                static_cast<long long>(peakKiB));

    // A crash now must lose nothing that was answered.
    server->Kill();
    server = std::make_unique<RecorderProcess>(args);
    ASSERT_TRUE(server->Started()) << server->StartError();
    std::string why;
    KdmHandle db = ConnectTo(server->Address(), "after", &why);
    ASSERT_NE(db, 0) << why;
    std::set<int64_t> found;
    KdmHandle ds = 0;
    ASSERT_TRUE(Database_CreateDataSet(db, &ds));
    ASSERT_TRUE(DataSet_SetSQLStatement(ds, "SELECT EventID FROM EVENTS"));
    ASSERT_TRUE(DataSet_Open(ds)) << TakeLastError().message;
    KdmField idField = 0;
    ASSERT_TRUE(DataSet_FieldByName(ds, "EventID", &idField));
    KdmBool endOfData = 0, got = 0;
    while (DataSet_Eod(ds, &endOfData) && !endOfData) {
        int64_t id = 0;
        Field_AsInt64(idField, &id);
        found.insert(id);
        ASSERT_TRUE(DataSet_FetchNext(ds, &got)) << TakeLastError().message;
    }
    DataSet_Destroy(ds);
    Database_Destroy(db);
    std::vector<int64_t> lost;
    std::set_difference(answered.begin(), answered.end(), found.begin(), found.end(),
                        std::back_inserter(lost));
    EXPECT_TRUE(lost.empty()) << lost.size() << " answered events lost, the first "
                              << (lost.empty() ? 0 : lost.front());
    EXPECT_EQ(server->Stop(), 0);
}

} // namespace
} // namespace kdm::test
