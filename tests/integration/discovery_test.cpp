// Discovery against kdmrecorder and against a scripted responder that
// answers with hostile datagrams as well.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "kdmdbi.h"
#include "support/recorder_process.h"
#include "transport/frame_io.h"
#include "transport/kdmii_buf.h"
#include "transport/server_discovery.h"

namespace kdm::test {
namespace {

// Returns the entries of one scan of target; the list is released after copying, and a scan that
// does not start counts as a failure with no entries.
std::vector<ServerEntry> Scan(const std::string& target) {
    CServerIPAddressList* list = ScanForServers(target.c_str());
    if (list == nullptr) {
        ADD_FAILURE() << "scan did not start";
        return {};
    }
    std::vector<ServerEntry> entries = list->Entries();
    list->Release();
    return entries;
}

// The host text a scan gives for an address: its name when one is known.
std::string HostText(const std::string& address) {
    // Reverse lookup of an IPv4 address; NI_NAMEREQD makes getnameinfo fail when no name is found,
    // so the address itself is returned.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    char name[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, name, sizeof name, nullptr, 0,
                    NI_NAMEREQD) == 0)
        return name;
    return address;
}

std::string HostName() {
    // Zero-filled and written one byte short, so the name stays terminated even if gethostname
    // cuts it.
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// A UDP socket bound to address and port; -1 when socket or bind fails, and port 0 lets the system
// choose.
int BoundUdp(const char* address, uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void SendTo(int fd, const void* data, size_t size, const sockaddr_in& to) {
    // The result is not checked; lost datagrams show up only in the assertions.
    sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void SendFrame(int fd, CKDMIIBuf& buffer, const sockaddr_in& to) {
    // FinishFrame completes the frame around the payload, so the send covers the payload plus
    // kFrameOverhead bytes.
    FinishFrame(buffer);
    SendTo(fd, buffer.Block(), buffer.PayloadLength() + kFrameOverhead, to);
    // Empties the buffer so the next frame is built from scratch.
    buffer.Reset();
}

TEST(DiscoveryTest, EachRecorderAnswersWithItsNameInEitherForm) {
    // A recorder without a name setting answers with the host name; an empty name is answered as
    // empty.
    const struct {
        std::vector<std::string> args;
        std::string name;
    } cases[] = {
        {{"--name", "Alpha"}, "Alpha"},
        {{"--name", "Beta Two", "--discovery-form", "2"}, "Beta Two"},
        {{"--name", ""}, ""},
        {{}, HostName()},
    };
    for (const auto& c : cases) {
        RecorderProcess server(c.args);
        ASSERT_TRUE(server.Started()) << server.StartError();
        const std::vector<ServerEntry> entries = Scan(server.Address());
        // Scanning the recorder's own address must give exactly one entry.
        ASSERT_EQ(entries.size(), 1u) << c.name;
        EXPECT_EQ(entries[0].name, c.name);
        // The host field is what reverse lookup makes of the recorder's address.
        EXPECT_EQ(entries[0].host, HostText(server.Address()));
        EXPECT_EQ(server.Stop(), 0);
    }
}

TEST(DiscoveryTest, ExportsListTheRecorder) {
    RecorderProcess server({"--name", "Gamma"});
    ASSERT_TRUE(server.Started()) << server.StartError();
    KdmHandle list = 0;
    // The same scan through the exported C functions, which hand out a numeric handle.
    ASSERT_TRUE(DBI_CreateKdmServerList(server.Address().c_str(), &list));
    ASSERT_NE(list, 0u);
    int32_t count = -1;
    ASSERT_TRUE(KdmServerList_Count(list, &count));
    EXPECT_EQ(count, 1);
    const std::string host = HostText(server.Address());
    char entry[64];
    ASSERT_TRUE(KdmServerList_GetEntry(list, 0, entry, sizeof entry));
    EXPECT_EQ(std::string(entry), host);
    char cut[4];
    // A four-byte buffer takes the first three characters and the terminating NUL.
    ASSERT_TRUE(KdmServerList_GetEntry(list, 0, cut, sizeof cut));
    EXPECT_EQ(std::string(cut), host.substr(0, 3));
    // Filled beforehand, so the check proves the call wrote an empty string for index 1, past the
    // only entry.
    std::strcpy(entry, "stale");
    ASSERT_TRUE(KdmServerList_GetEntry(list, 1, entry, sizeof entry));
    EXPECT_EQ(entry[0], '\0');
    EXPECT_TRUE(KdmServerList_Destroy(list));
    // The destroyed handle is no longer accepted.
    EXPECT_FALSE(KdmServerList_Count(list, &count));
    EXPECT_EQ(server.Stop(), 0);
}

TEST(DiscoveryTest, NoServerGivesAnEmptyListAfterTheWait) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Scan("127.0.0.251").empty());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    // The wait must last at least 3.4 s and end before 6 s.
    EXPECT_GE(ms, 3400);
    EXPECT_LT(ms, 6000);
}

// A responder that checks the scan and then sends garbage, wrong words,
// answers without their strings and the same valid answer twice.
TEST(DiscoveryTest, HostileAndRepeatedAnswersLeaveOneEntry) {
    const char* address = "127.0.0.250";
    // Binds the discovery port on a loopback address of its own, so the scan of that address
    // reaches this responder.
    const int fd = BoundUdp(address, kDiscoveryPort);
    ASSERT_GE(fd, 0) << "127.0.0.250:7505 in use";
    std::string scanText;
    std::thread responder([&] {
        uint8_t bytes[2048];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        // Only the first datagram, the scan, is read; everything after that is sent.
        const ssize_t n =
            recvfrom(fd, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        CKDMIIBuf in;
        uint32_t word = 0;
        int32_t port = 0;
        char text[64] = {};
        // Anything but one frame with word 1, a text and a port gets no answer, and scanText stays
        // empty.
        if (n <= 0 || AcceptFrameBytes(in, bytes, static_cast<size_t>(n)) != 0 ||
            in.GetRawU32(&word) != 0 || word != 1 || in.GetString(text, 63, nullptr) != 0 ||
            in.GetInt32(&port) != 0)
            return;
        scanText = text;
        // Answers go to the port the scan names, not to the port it came from.
        from.sin_port = htons(static_cast<uint16_t>(port));
        CKDMIIBuf out;
        SendTo(fd, "junk", 4, from);
        // 4000 bytes of filler that form no frame.
        std::vector<uint8_t> big(4000, 0xAB);
        SendTo(fd, big.data(), big.size(), from);
        // A whole frame whose coded trailer names an unknown code.
        const uint32_t unknownCode[4] = {kFrameBeginXor ^ 16u, 16u, 0x44434241u,
                                         kFrameTrailerCoded | 2u};
        SendTo(fd, unknownCode, sizeof unknownCode, from);
        // A frame whose first word is none of the answers the scan knows.
        out.PutRawU32(0xF0000003);
        out.PutString("wrong word");
        SendFrame(fd, out, from);
        out.PutRawU32(kDiscoveryAnswerName); // no string
        SendFrame(fd, out, from);
        out.PutRawU32(kDiscoveryAnswerTwoNames);
        out.PutString("only one");
        SendFrame(fd, out, from);
        // Two thousand copies of one valid answer from the same host must still make a single
        // entry.
        for (int i = 0; i < 2000; ++i) { // a flood of the same answer
            out.PutRawU32(kDiscoveryAnswerTwoNames);
            out.PutString("Delta");
            out.PutString("Four");
            SendFrame(fd, out, from);
        }
    });
    const std::vector<ServerEntry> entries = Scan(address);
    responder.join();
    close(fd);
    EXPECT_EQ(scanText, kDiscoveryScanText);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].host, HostText(address));
    // The two names of the answer are joined with a space.
    EXPECT_EQ(entries[0].name, "Delta Four");
}

// Garbage at the service's discovery port is dropped and counted; the
// service goes on answering scans.
TEST(DiscoveryTest, ServiceDropsHostileDatagrams) {
    RecorderProcess server({"--name", "Epsilon"});
    ASSERT_TRUE(server.Started()) << server.StartError();
    // The system picks the sending port; nothing is read back.
    const int fd = BoundUdp("127.0.0.1", 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kDiscoveryPort);
    inet_pton(AF_INET, server.Address().c_str(), &to.sin_addr);
    std::vector<uint8_t> big(1500, 0x42);
    CKDMIIBuf out;
    // 3000 datagrams cycling through four kinds of bad input, sent back to back.
    for (int i = 0; i < 3000; ++i) {
        switch (i % 4) {
        case 0:
            SendTo(fd, big.data(), big.size(), to);
            break;
        case 1:
            SendTo(fd, "BFOS", 4, to);
            break;
        case 2: // the scan word with a wrong text
            out.PutRawU32(1);
            out.PutString("hello");
            out.PutInt32(4000);
            SendFrame(fd, out, to);
            break;
        default: // the scan without its port
            out.PutRawU32(1);
            out.PutString(kDiscoveryScanText);
            SendFrame(fd, out, to);
            break;
        }
    }
    close(fd);
    const std::vector<ServerEntry> entries = Scan(server.Address());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "Epsilon");
    // The bad input was counted and dropped, and the scan above was still answered.
    EXPECT_GT(server.Stat("bad-frames"), 0);
    EXPECT_EQ(server.Stop(), 0);
}

// An empty target broadcasts to 255.255.255.255. That runs only inside a
// network namespace of the test's own (loopback with a broadcast route), so
// no scan ever reaches a real network; the test re-runs itself in it.
TEST(DiscoveryTest, BroadcastScanInOwnNetworkNamespace) {
    // Set only in the inner run inside the namespace, which does the real broadcast scan.
    if (std::getenv("KDM_DISCOVERY_NETNS") != nullptr) {
        RecorderProcess server({"--name", "Zeta"});
        ASSERT_TRUE(server.Started()) << server.StartError();
        const std::vector<ServerEntry> entries = Scan("");
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].name, "Zeta");
        EXPECT_EQ(entries[0].host, HostText(server.Address()));
        EXPECT_EQ(server.Stop(), 0);
        return;
    }
    // Both unshare without root and the ip tool must work, or the test is skipped.
    if (std::system("unshare -rn true >/dev/null 2>&1") != 0 ||
        std::system("command -v ip >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no network namespace on this machine";
    char self[4096] = {};
    // The path of this test binary, run again inside the namespace.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // Inside a new user and network namespace: bring loopback up, route broadcasts to it, then
    // exec this binary filtered to this one test.
    const std::string command =
        "unshare -rn sh -c 'ip link set lo up && "
        "ip route add broadcast 255.255.255.255 dev lo && KDM_DISCOVERY_NETNS=1 exec \"" +
        std::string(self) +
        "\" --gtest_filter=DiscoveryTest.BroadcastScanInOwnNetworkNamespace' >/dev/null 2>&1";
    // The inner run exits with zero only when its test passed.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

} // namespace
} // namespace kdm::test
