// The setup client against a kdmrecorder of its own: transfers both ways,
// the descriptors the client refuses, refusals of the service, and the
// stored setup surviving every transfer that did not complete.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "integration/recorder_fixture.h"
#include "kdmdbi.h"
#include "protocol/setup_transfer.h"
#include "remote/setup_client.h"
#include "support/temp_dir.h"
#include "transport/ip_connection.h"
#include "transport/kdmii_komm.h"

namespace kdm::test {
namespace {

using Bytes = std::string;

struct LastError {
    int32_t code = 0, sub1 = 0, sub2 = 0;
    std::string message;
};

LastError TakeLastError() {
    LastError e;
    const char* m = nullptr;
    DBI_GetLastError(&e.code, &e.sub1, &e.sub2, &m);
    e.message = m != nullptr ? m : "";
    return e;
}

Bytes Pattern(size_t size, char seed) {
    Bytes b(size, '\0');
    for (size_t i = 0; i < size; ++i)
        b[i] = static_cast<char>(seed + i * 7 + i / 251);
    return b;
}

Bytes ReadWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A setup session driven request by request, for what the library's client
// never sends: empty or oversized blocks, a missing last block, a pause.
class ManualSession {
public:
    bool Login(const std::string& host) {
        return m_client.Login(host.c_str(), kSetupMainPort, "alice", "secret", kSetupClientKind, 0);
    }
    // The answer's status word; -1 without an answer.
    int64_t Request(uint32_t identity, const std::function<void(CKDMIIBuf&)>& values,
                    std::string* message = nullptr) {
        CKDMIIBuf& b = m_client.SendBufferRef();
        b.BeginCommand(identity, true);
        values(b);
        if (!m_client.SendReceiveTimed(10))
            return -1;
        uint32_t status = 0;
        if (m_client.ReceiveBuffer().GetRawU32(&status) != 0)
            return -1;
        int32_t code = 0, type = 0;
        CBasicString text;
        if (status != 0 && message != nullptr && m_client.ReceiveBuffer().GetInt32(&code) == 0 &&
            m_client.ReceiveBuffer().GetInt32(&type) == 0 &&
            m_client.ReceiveBuffer().GetString(text) == 0)
            *message = text.c_str();
        m_client.ReceiveBuffer().Reset();
        return status;
    }
    int64_t OpenForWriting() {
        return Request(kCmdOpenFile, [](CKDMIIBuf& b) {
            b.PutBool(false);
            b.PutString("");
        });
    }
    int64_t Block(const Bytes& data, bool last, std::string* message = nullptr) {
        return Request(
            kCmdWriteFile,
            [&](CKDMIIBuf& b) {
                b.PutBool(true);
                b.PutBool(last);
                b.PutBytes(data.data(), static_cast<uint32_t>(data.size()));
            },
            message);
    }
    int64_t Close(std::string* message = nullptr) {
        return Request(
            kCmdCloseFile, [](CKDMIIBuf&) {}, message);
    }
    // Appends a read's block; false on a refusal or without an answer.
    bool ReadBlock(Bytes* data, bool* last) {
        CKDMIIBuf& b = m_client.SendBufferRef();
        b.BeginCommand(kCmdReadFile, true);
        b.PutBool(true);
        if (!m_client.SendReceiveTimed(10))
            return false;
        CKDMIIBuf& a = m_client.ReceiveBuffer();
        uint32_t status = 1, length = 0;
        const uint8_t* p = nullptr;
        const bool ok = a.GetRawU32(&status) == 0 && status == 0 && a.GetBool(last) == 0 &&
                        a.GetBytesInPlace(&length, &p) == 0;
        if (ok)
            data->append(reinterpret_cast<const char*>(p), length);
        a.Reset();
        return ok;
    }
    void Drop() { m_client.ResetAndDisconnect(); }

private:
    CInternetClient m_client;
};

class SetupTest : public RecorderTest {
protected:
    void SetUp() override { ASSERT_FALSE(temp.Path().empty()); }
    void TearDown() override {
        if (client != 0)
            SetupClient_Destroy(client);
        client = 0;
        RecorderTest::TearDown();
    }
    void Start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--account", "alice:secret", "--data-dir",
                                         (dir / "data").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        StartServer(args);
    }
    KdmHandle Create() {
        KdmHandle h = 0;
        EXPECT_TRUE(DBI_CreateSetupClient(&h, "setup", server->Address().c_str(), "alice", "secret",
                                          nullptr, nullptr, nullptr));
        return h;
    }
    void Connect() {
        if (client == 0)
            client = Create();
        int32_t result = -1, info = -1;
        ASSERT_TRUE(SetupClient_Connect(client, &result, nullptr, 0, 7, 8, &info))
            << TakeLastError().message;
        ASSERT_EQ(result, 0);
        // No negotiation: accepted with value 0 whatever was asked.
        EXPECT_EQ(info, 0);
    }
    // A file holding `content`, open for reading at its start.
    int Source(const Bytes& content) {
        const std::filesystem::path path = dir / ("source" + std::to_string(++files));
        std::ofstream(path, std::ios::binary) << content;
        return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    bool Store(const Bytes& content) {
        const int fd = Source(content);
        const bool ok = SetupClient_WriteSetup(client, fd);
        ::close(fd);
        return ok;
    }
    // The recorder's setup as a read brings it; false when the read failed.
    bool Load(Bytes* content) {
        const std::filesystem::path path = dir / ("target" + std::to_string(++files));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const bool ok = SetupClient_ReadSetup(client, fd);
        ::close(fd);
        *content = ReadWhole(path);
        return ok;
    }
    std::filesystem::path StoredPath() const { return dir / "data" / "setup.dat"; }
    // Files in the data directory besides the setup and the journal.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir / "data")) {
            const std::string name = e.path().filename().string();
            if (name != "setup.dat" && name != "journal.kdm")
                names.push_back(name);
        }
        return names;
    }
    // The setup tokens of the trace of the session that attached last.
    std::vector<std::string> SetupTrace() {
        std::vector<std::string> tokens;
        for (const std::string& t : Trace())
            if (t.rfind("SETUP-", 0) == 0 || t.rfind("REQ:", 0) == 0)
                tokens.push_back(t);
        return tokens;
    }

    TempDir temp{"kdm-setup-test"};
    std::filesystem::path dir{temp.Path()};
    KdmHandle client = 0;
    int files = 0;
};

TEST_F(SetupTest, TransfersEverySizeBothWays) {
    Start();
    Connect();
    Bytes loaded = "x";
    // A recorder without a setup yet serves an empty one in one last block.
    ASSERT_TRUE(Load(&loaded)) << TakeLastError().message;
    EXPECT_EQ(loaded, "");
    EXPECT_EQ(SetupTrace(),
              (std::vector<std::string>{"SETUP-OPEN:read", "SETUP-READ:0", "SETUP-CLOSE"}));
    const struct {
        size_t size;
        std::vector<std::string> writes; // the blocks as the service saw them
    } cases[] = {
        {0, {}},
        {1, {"SETUP-WRITE:1:last"}},
        {16384, {"SETUP-WRITE:16384:last"}},
        {16385, {"SETUP-WRITE:16384", "SETUP-WRITE:1:last"}},
        {40000, {"SETUP-WRITE:16384", "SETUP-WRITE:16384", "SETUP-WRITE:7232:last"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes content = Pattern(c.size, static_cast<char>(c.size));
        Connect(); // a session of its own, so that its trace is the last one
        ASSERT_TRUE(Store(content)) << TakeLastError().message;
        EXPECT_EQ(ReadWhole(StoredPath()), content);
        ASSERT_TRUE(Load(&loaded)) << TakeLastError().message;
        EXPECT_EQ(loaded, content);
        SetupClient_Disconnect(client);
        std::vector<std::string> expected = {"SETUP-OPEN:write"};
        expected.insert(expected.end(), c.writes.begin(), c.writes.end());
        expected.push_back("SETUP-STORED:" + std::to_string(c.size));
        expected.push_back("SETUP-OPEN:read");
        // A read serves blocks of up to 16384 bytes; the last flag ends it.
        for (size_t at = 0; at < c.size || at == 0; at += kSetupBlockSize) {
            expected.push_back("SETUP-READ:" +
                               std::to_string(std::min<size_t>(kSetupBlockSize, c.size - at)));
            if (c.size == 0)
                break;
        }
        expected.push_back("SETUP-CLOSE");
        EXPECT_EQ(SetupTrace(), expected);
    }
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(SetupTest, ReadWritesFromTheDescriptorsPosition) {
    Start();
    Connect();
    ASSERT_TRUE(Store("new setup"));
    const std::filesystem::path path = dir / "appended";
    std::ofstream(path, std::ios::binary) << "kept:";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_TRUE(SetupClient_ReadSetup(client, fd)) << TakeLastError().message;
    ::close(fd);
    EXPECT_EQ(ReadWhole(path), "kept:new setup");
}

TEST_F(SetupTest, NotConnectedFailsWith800) {
    Start();
    client = Create();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const int fd = Source("abc");
        EXPECT_FALSE(SetupClient_WriteSetup(client, fd));
        ::close(fd);
        LastError e = TakeLastError();
        EXPECT_EQ(e.sub1, 800);
        EXPECT_EQ(e.message, "Must be connected for this operation!");
        Bytes loaded;
        EXPECT_FALSE(Load(&loaded));
        e = TakeLastError();
        EXPECT_EQ(e.sub1, 800);
        Connect();
        SetupClient_Disconnect(client);
    }
    EXPECT_FALSE(std::filesystem::exists(StoredPath()));
}

// A descriptor the client cannot use ends with status 3 before anything
// goes out, and the session stays usable.
TEST_F(SetupTest, InvalidDescriptorSendsNothing) {
    Start();
    Connect();
    ASSERT_TRUE(Store("old"));
    Connect();
    Bytes loaded;
    EXPECT_FALSE(SetupClient_ReadSetup(client, -1));
    LastError e = TakeLastError();
    EXPECT_EQ(e.sub1, 3);
    EXPECT_EQ(e.message, "LoadFile: Command transfer error (read beyond end of buffer).");
    EXPECT_FALSE(SetupClient_WriteSetup(client, -1));
    e = TakeLastError();
    EXPECT_EQ(e.sub1, 3);
    EXPECT_EQ(e.message, "StoreFile: Command transfer error (read beyond end of buffer).");
    KdmBool connected = 0;
    ASSERT_TRUE(SetupClient_Connected(client, &connected));
    EXPECT_TRUE(connected);
    ASSERT_TRUE(Load(&loaded));
    EXPECT_EQ(loaded, "old");
    SetupClient_Disconnect(client);
    EXPECT_EQ(SetupTrace(),
              (std::vector<std::string>{"SETUP-OPEN:read", "SETUP-READ:3", "SETUP-CLOSE"}));
}

// Write setup counts the file's size down while reading from the current
// position: a descriptor that is not at the start runs dry early. That ends
// with status 3, never with empty blocks, and the stored setup stays.
TEST_F(SetupTest, DescriptorNotAtTheStartEndsWithStatus3) {
    Start();
    Connect();
    ASSERT_TRUE(Store("old"));
    const struct {
        size_t size;
        off_t offset;
        const char* blocks; // what reached the service
    } cases[] = {{16385, 1, "SETUP-WRITE:16384"}, {10, 10, ""}, {10, 4, "SETUP-WRITE:6"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        Connect();
        const int fd = Source(Pattern(c.size, 'a'));
        ASSERT_EQ(::lseek(fd, c.offset, SEEK_SET), c.offset);
        EXPECT_FALSE(SetupClient_WriteSetup(client, fd));
        ::close(fd);
        const LastError e = TakeLastError();
        EXPECT_EQ(e.sub1, 3);
        EXPECT_NE(e.message.find("StoreFile"), std::string::npos);
        SetupClient_Disconnect(client);
        std::vector<std::string> expected = {"SETUP-OPEN:write"};
        if (*c.blocks != '\0')
            expected.push_back(c.blocks);
        EXPECT_EQ(SetupTrace(), expected);
        EXPECT_EQ(ReadWhole(StoredPath()), "old");
    }
    EXPECT_EQ(server->Command("WAIT-SESSIONS 0 2000"), "OK");
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(SetupTest, RefusalCarriesTheServiceError) {
    Start({"--setup-max-bytes", "20000"});
    Connect();
    ASSERT_TRUE(Store("old"));
    EXPECT_FALSE(Store(Pattern(30000, 'r')));
    const LastError e = TakeLastError();
    EXPECT_EQ(e.code, 9); // the parameter category of the refusal's type
    EXPECT_EQ(e.message, "Setup too large. The stored setup is kept.");
    EXPECT_EQ(ReadWhole(StoredPath()), "old");
    // The session goes on.
    ASSERT_TRUE(Store("next")) << TakeLastError().message;
    EXPECT_EQ(ReadWhole(StoredPath()), "next");
}

// Every way a write can end early leaves the stored setup as it was and no
// temporary file behind.
TEST_F(SetupTest, CutOffWriteKeepsTheOldSetup) {
    Start({"--setup-timeout", "400"});
    Connect();
    ASSERT_TRUE(Store("old setup"));
    SetupClient_Disconnect(client);
    const Bytes block = Pattern(100, 'c');
    enum Way { kDropped, kEmptyBlock, kOversizedBlock, kNoLastBlock, kPause, kKilled };
    const struct {
        Way way;
        const char* name;
        const char* refusal; // the answer's message, if one is expected
    } cases[] = {
        {kDropped, "connection dropped", nullptr},
        {kEmptyBlock, "block of 0 bytes", "Setup block of 0 bytes; 1 to 16384 expected."},
        {kOversizedBlock, "block of 16385 bytes",
         "Setup block of 16385 bytes; 1 to 16384 expected."},
        {kNoLastBlock, "close without the last block", "Setup transfer incomplete."},
        {kPause, "time-out", "No setup transfer open."},
        {kKilled, "client killed", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message;
        int64_t status = 0;
        if (c.way == kKilled) {
            // Manual sessions start no threads, so the child may fork here.
            int ready[2];
            ASSERT_EQ(::pipe(ready), 0);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ManualSession s;
                if (!s.Login(server->Address()) || s.OpenForWriting() != 0 ||
                    s.Block(block, false) != 0)
                    ::_exit(1);
                const char go = 'g';
                if (::write(ready[1], &go, 1) != 1)
                    ::_exit(1);
                ::pause();
                ::_exit(2);
            }
            ::close(ready[1]);
            char go = 0;
            pollfd wait{ready[0], POLLIN, 0};
            const bool started = ::poll(&wait, 1, 10000) == 1 && ::read(ready[0], &go, 1) == 1;
            ::close(ready[0]);
            ::kill(child, SIGKILL);
            int ignored = 0;
            ::waitpid(child, &ignored, 0);
            ASSERT_TRUE(started);
        } else {
            ManualSession s;
            ASSERT_TRUE(s.Login(server->Address()));
            ASSERT_EQ(s.OpenForWriting(), 0);
            ASSERT_EQ(s.Block(block, false), 0);
            switch (c.way) {
            case kDropped:
                break;
            case kEmptyBlock:
                status = s.Block("", true, &message);
                break;
            case kOversizedBlock:
                status = s.Block(Pattern(kSetupBlockSize + 1, 'o'), true, &message);
                break;
            case kNoLastBlock:
                status = s.Close(&message);
                break;
            case kPause:
                std::this_thread::sleep_for(std::chrono::milliseconds(900));
                status = s.Close(&message);
                break;
            case kKilled:
                break;
            }
            if (c.refusal != nullptr) {
                EXPECT_NE(status, 0);
                EXPECT_EQ(message.rfind(c.refusal, 0), 0u) << message;
                // Nothing of the cut-off transfer can be finished afterwards.
                EXPECT_NE(s.Block("late", true), 0);
                EXPECT_NE(s.Close(), 0);
            }
            s.Drop();
        }
        EXPECT_EQ(server->Command("WAIT-SESSIONS 0 2000"), "OK");
        EXPECT_EQ(ReadWhole(StoredPath()), "old setup");
        EXPECT_TRUE(Leftovers().empty());
    }
    // A client reads the old setup, and the service takes a new one.
    Connect();
    Bytes loaded;
    ASSERT_TRUE(Load(&loaded));
    EXPECT_EQ(loaded, "old setup");
    ASSERT_TRUE(Store("new setup"));
    EXPECT_EQ(ReadWhole(StoredPath()), "new setup");
}

// A service that dies mid-transfer: the client reports the lost connection
// and is disconnected; the stored setup is the old one, and the half-written
// file goes when the service starts again.
TEST_F(SetupTest, ServiceKilledMidTransfer) {
    Start();
    Connect();
    ASSERT_TRUE(Store("old setup"));
    ManualSession writer;
    ASSERT_TRUE(writer.Login(server->Address()));
    ASSERT_EQ(writer.OpenForWriting(), 0);
    ASSERT_EQ(writer.Block(Pattern(1000, 'k'), false), 0);
    server->Kill();
    server.reset();
    EXPECT_EQ(Leftovers().size(), 1u);
    EXPECT_FALSE(Store("never stored"));
    EXPECT_EQ(TakeLastError().code, 2); // the connection category
    KdmBool connected = 1;
    ASSERT_TRUE(SetupClient_Connected(client, &connected));
    EXPECT_FALSE(connected);
    EXPECT_EQ(ReadWhole(StoredPath()), "old setup");
    Start();
    EXPECT_TRUE(Leftovers().empty());
    SetupClient_Destroy(client);
    client = 0;
    Connect();
    Bytes loaded;
    ASSERT_TRUE(Load(&loaded));
    EXPECT_EQ(loaded, "old setup");
}

// The setup service takes clients of kind 9 only, the database service
// does not take them, and a back channel attaches only to a session of the
// service whose back port it reached.
TEST_F(SetupTest, EachServiceTakesItsOwnClients) {
    Start();
    const struct {
        uint16_t port;
        int32_t kind;
        bool admitted;
    } logins[] = {{kSetupMainPort, kSetupClientKind, true},
                  {kSetupMainPort, 17, false},
                  {7501, kSetupClientKind, false},
                  {7501, 17, true}};
    for (const auto& l : logins) {
        SCOPED_TRACE(std::to_string(l.port) + ":" + std::to_string(l.kind));
        CInternetClient main;
        EXPECT_EQ(main.Login(server->Address().c_str(), l.port, "alice", "secret", l.kind, 0),
                  l.admitted);
        if (!l.admitted) {
            EXPECT_EQ(main.FailureKind(), kFailClientMismatch);
            continue;
        }
        // The other service's back port does not know this session.
        CInternetClient wrongBack;
        EXPECT_FALSE(wrongBack.AttachBackChannel(server->Address().c_str(),
                                                 l.port == 7501 ? kSetupBackPort : 7601, main));
        CInternetClient back;
        EXPECT_TRUE(back.AttachBackChannel(server->Address().c_str(),
                                           l.port == 7501 ? 7601 : kSetupBackPort, main));
        main.Disconnect(2);
        back.Disconnect(2);
    }
}

// A setup written while another client reads gets to the reader only with
// its next read: the reader sees one whole setup, never a mix.
TEST_F(SetupTest, ReaderSeesOneWholeSetup) {
    Start();
    Connect();
    const Bytes first = Pattern(50000, 'f');
    const Bytes second = Pattern(70000, 's');
    ASSERT_TRUE(Store(first));
    ManualSession reader;
    ASSERT_TRUE(reader.Login(server->Address()));
    ASSERT_EQ(reader.Request(kCmdOpenFile,
                             [](CKDMIIBuf& b) {
                                 b.PutBool(true);
                                 b.PutString("");
                             }),
              0);
    ASSERT_TRUE(Store(second));
    EXPECT_EQ(ReadWhole(StoredPath()), second);
    // The open read still serves the first setup to its end.
    Bytes served;
    bool last = false;
    for (int i = 0; i < 10 && !last; ++i)
        ASSERT_TRUE(reader.ReadBlock(&served, &last));
    EXPECT_TRUE(last);
    EXPECT_EQ(served, first);
    EXPECT_EQ(reader.Close(), 0);
    Bytes loaded;
    ASSERT_TRUE(Load(&loaded));
    EXPECT_EQ(loaded, second);
}

// A stand-in setup service (on 127.0.0.251 unless told; tests that may run
// at the same time take addresses of their own) whose read answers are scripted:
// it takes any login, then answers the open and close with status 0 and
// each read with the next scripted answer; an empty entry leaves that read
// unanswered.
class ScriptedService {
public:
    using Script = std::vector<std::function<void(CKDMIIBuf&)>>;
    static constexpr const char* kAddress = "127.0.0.251";

    explicit ScriptedService(Script reads, const char* address = kAddress)
        : m_reads(std::move(reads)), m_address(address) {
        m_main = Listen(kSetupMainPort);
        m_back = Listen(kSetupBackPort);
        if (m_main >= 0 && m_back >= 0)
            m_thread = std::thread([this] { Serve(); });
    }
    ~ScriptedService() {
        if (m_thread.joinable())
            m_thread.join();
        for (int fd : {m_main, m_back})
            if (fd >= 0)
                ::close(fd);
    }
    bool Listening() const { return m_thread.joinable(); }
    // The command words the client sent on its main channel after the login.
    std::vector<uint32_t> Requests() {
        if (m_thread.joinable())
            m_thread.join();
        return m_requests;
    }

private:
    int Listen(uint16_t port) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, m_address, &sa.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 2) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    // A client that never comes must not hold the test.
    static int Accept(int listener) {
        pollfd p{listener, POLLIN, 0};
        return ::poll(&p, 1, 10000) == 1 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    }
    static bool Receive(CIPConnection& peer, uint32_t* word) {
        if (!peer.ReceiveIntoTimed(peer.ReceiveBuffer(), 10))
            return false;
        return peer.ReceiveBuffer().GetRawU32(word) == 0;
    }
    static void Answer(CIPConnection& peer, const std::function<void(CKDMIIBuf&)>& values) {
        CKDMIIBuf& b = peer.SendBufferRef();
        b.Reset();
        b.PutRawU32(0);
        values(b);
        peer.Send();
    }
    void Serve() {
        try {
            CIPConnection main, back;
            uint32_t word = 0;
            const int mainFd = Accept(m_main);
            if (mainFd < 0)
                return;
            main.AdoptConnected(mainFd);
            if (!Receive(main, &word))
                return;
            Answer(main, [](CKDMIIBuf& b) { b.PutString("0123456789abcdef0123456789abcdef"); });
            if (!Receive(main, &word))
                return;
            Answer(main, [](CKDMIIBuf& b) { b.PutInt32(77); });
            const int backFd = Accept(m_back);
            if (backFd < 0)
                return;
            back.AdoptConnected(backFd);
            if (!Receive(back, &word))
                return;
            Answer(back, [](CKDMIIBuf&) {});
            size_t read = 0;
            while (Receive(main, &word)) {
                m_requests.push_back(word & ~kCommandReplyFlag);
                if (word == (kCmdReadFile | kCommandReplyFlag) && read < m_reads.size()) {
                    if (const auto& answer = m_reads[read++])
                        Answer(main, answer);
                } else
                    Answer(main, [](CKDMIIBuf&) {});
                if (word == (kCmdDisconnect | kCommandReplyFlag))
                    break;
            }
        } catch (...) {
        }
    }

    Script m_reads;
    const char* m_address;
    int m_main = -1;
    int m_back = -1;
    std::thread m_thread;
    std::vector<uint32_t> m_requests;
};

// Read answers whose values are not what a read answer holds end the read
// with status 1; the file keeps the blocks written before.
TEST(SetupClientTest, MalformedReadAnswersEndWithStatus1) {
    const auto block = [](CKDMIIBuf& b) {
        b.PutBool(false);
        b.PutBytes("abc", 3);
    };
    const struct {
        const char* name;
        ScriptedService::Script reads;
        const char* kept;
    } cases[] = {
        {"a number for the last flag", {[](CKDMIIBuf& b) { b.PutInt32(1); }}, ""},
        {"no block data", {[](CKDMIIBuf& b) { b.PutBool(true); }}, ""},
        {"after a good block", {block, [](CKDMIIBuf& b) { b.PutString("x"); }}, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedService service(c.reads);
        ASSERT_TRUE(service.Listening()) << "127.0.0.251 is taken";
        KdmHandle client = 0;
        ASSERT_TRUE(DBI_CreateSetupClient(&client, "s", ScriptedService::kAddress, "u", "p",
                                          nullptr, nullptr, nullptr));
        int32_t result = -1;
        ASSERT_TRUE(SetupClient_Connect(client, &result, nullptr, 0, 0, 0, nullptr));
        ASSERT_EQ(result, 0);
        char path[] = "/tmp/kdm-setup-read-XXXXXX";
        const int fd = ::mkstemp(path);
        EXPECT_FALSE(SetupClient_ReadSetup(client, fd));
        const LastError e = TakeLastError();
        EXPECT_EQ(e.sub1, 1);
        EXPECT_EQ(e.message, "LoadFile: Unexpected data type.");
        ::close(fd);
        EXPECT_EQ(ReadWhole(path), c.kept);
        ::unlink(path);
        SetupClient_Disconnect(client);
        SetupClient_Destroy(client);
        // No close after the failed read.
        const std::vector<uint32_t> requests = service.Requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.front(), kCmdOpenFile);
        EXPECT_EQ(std::count(requests.begin(), requests.end(), kCmdCloseFile), 0);
    }
}

// A read whose answer does not come within the client's wait ends with
// status 4 and the session closed, since a late answer would be taken for
// the next request's; the file keeps the block written before.
TEST(SetupClientTest, UnansweredReadEndsWithStatus4) {
    const char* address = "127.0.0.249";
    ScriptedService service({[](CKDMIIBuf& b) {
                                 b.PutBool(false);
                                 b.PutBytes("abc", 3);
                             },
                             nullptr},
                            address);
    ASSERT_TRUE(service.Listening()) << address << " is taken";
    TKdmSetupClient::SetAnswerSecondsForTesting(1);
    KdmHandle client = 0;
    ASSERT_TRUE(DBI_CreateSetupClient(&client, "s", address, "u", "p", nullptr, nullptr, nullptr));
    int32_t result = -1;
    ASSERT_TRUE(SetupClient_Connect(client, &result, nullptr, 0, 0, 0, nullptr));
    ASSERT_EQ(result, 0);
    char path[] = "/tmp/kdm-setup-stall-XXXXXX";
    const int fd = ::mkstemp(path);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(SetupClient_ReadSetup(client, fd));
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    TKdmSetupClient::SetAnswerSecondsForTesting(0);
    const LastError e = TakeLastError();
    EXPECT_EQ(e.message, "LoadFile: Timeout in command execution.");
    EXPECT_GE(waited, 0.9);
    KdmBool connected = 1;
    ASSERT_TRUE(SetupClient_Connected(client, &connected));
    EXPECT_FALSE(connected);
    ::close(fd);
    EXPECT_EQ(ReadWhole(path), "abc");
    ::unlink(path);
    SetupClient_Destroy(client);
    const std::vector<uint32_t> requests = service.Requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), kCmdReadFile), 2);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), kCmdCloseFile), 0);
}

} // namespace
} // namespace kdm::test
