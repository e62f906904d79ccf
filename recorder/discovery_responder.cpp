// The discovery responder: answers a client's scan datagram on UDP 7505 of
// the service's address with the recorder's name.
#include "recorder/recorder_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "transport/frame_io.h"
#include "transport/kdmii_buf.h"

namespace kdm::recorder {

namespace {

constexpr uint16_t kDiscoveryPort = 7505;
constexpr uint32_t kScanCommand = 1;
constexpr char kScanText[] = "KdmDBI-Server-Scan-UPD-packet.";
// Answers per second at most: a flood of forged scans must not turn the
// service into an amplifier or keep it busy.
constexpr int kAnswersPerSecond = 200;

std::string HostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return "kdmrecorder";
    return name;
}

} // namespace

uint16_t ScanAnswerPort(const uint8_t* bytes, size_t size, std::string* why) {
    CKDMIIBuf buffer;
    // A coded trailer with an unknown code raises; from a datagram that is
    // just a bad frame, never the end of the service.
    int accepted = -1;
    try {
        accepted = AcceptFrameBytes(buffer, bytes, size);
    } catch (...) {
        accepted = -1;
    }
    if (accepted != 0) {
        *why = "frame";
        return 0;
    }
    uint32_t word = 0;
    char text[sizeof kScanText + 1];
    uint32_t length = 0;
    int32_t port = 0;
    if (buffer.GetRawU32(&word) != 0 || word != kScanCommand) {
        *why = "word";
        return 0;
    }
    if (buffer.GetString(text, sizeof kScanText, &length) != 0 ||
        std::strcmp(text, kScanText) != 0) {
        *why = "text";
        return 0;
    }
    if (buffer.GetInt32(&port) != 0 || port <= 0 || port > 65535 || !buffer.IsFullyRead()) {
        *why = "port";
        return 0;
    }
    return static_cast<uint16_t>(port);
}

namespace {

int BoundDatagramSocket(const sockaddr_in& sa) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

} // namespace

bool CRecorderServer::OpenDiscovery(const std::string& address, std::string* error) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kDiscoveryPort);
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        *error = "bad address " + address;
        return false;
    }
    m_discoveryFd = BoundDatagramSocket(sa);
    if (m_discoveryFd < 0) {
        *error = "bind " + address + ":7505/udp: " + std::strerror(errno);
        return false;
    }
    // Without it the service still answers scans sent to its address.
    sa.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    m_broadcastFd = BoundDatagramSocket(sa);
    return true;
}

void CRecorderServer::DiscoveryLoop() {
    uint8_t datagram[kUdpDatagramMax + 1];
    auto windowStart = std::chrono::steady_clock::now();
    int answered = 0;
    while (!m_stopping.load()) {
        pollfd p[2] = {{m_discoveryFd, POLLIN, 0}, {m_broadcastFd, POLLIN, 0}};
        if (::poll(p, m_broadcastFd >= 0 ? 2 : 1, 200) <= 0)
            continue;
        const int fd = (p[0].revents & POLLIN) != 0 ? m_discoveryFd : m_broadcastFd;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        // One byte more than a datagram may hold tells an oversized one.
        const ssize_t n = ::recvfrom(fd, datagram, sizeof datagram, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0)
            continue;
        std::string why;
        uint16_t port = 0;
        if (n > kUdpDatagramMax)
            why = "size";
        else
            port = ScanAnswerPort(datagram, static_cast<size_t>(n), &why);
        if (port == 0) {
            CountBadFrame("discovery-" + why, "udp");
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - windowStart >= std::chrono::seconds(1)) {
            windowStart = now;
            answered = 0;
        }
        if (answered >= kAnswersPerSecond)
            continue;
        ++answered;
        const RecorderConfig cfg = Config();
        const std::string name = cfg.nameSet ? cfg.name : HostName();
        CKDMIIBuf answer;
        answer.Reset();
        if (cfg.discoveryForm == 2) {
            const size_t space = name.find(' ');
            answer.PutRawU32(0xF0000002);
            answer.PutString(name.substr(0, space).c_str());
            answer.PutString(space == std::string::npos ? "" : name.substr(space + 1).c_str());
        } else {
            answer.PutRawU32(0xF0000001);
            answer.PutString(name.c_str());
        }
        FinishFrame(answer);
        const uint32_t length = answer.PayloadLength() + kFrameOverhead;
        if (length > kUdpDatagramMax)
            continue; // a name too long for one answer is not sent cut
        from.sin_port = htons(port);
        ::sendto(m_discoveryFd, answer.Block(), length, MSG_DONTWAIT,
                 reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
}

} // namespace kdm::recorder
