/*
 * Wraps a POSIX IPv4 descriptor for TCP client and UDP use, reporting failures as Winsock-style
 * codes through SetSocketLastError. The descriptor lives in the atomic m_fd; each replacement or
 * close happens under m_closeCs, so KillSocket on another thread can shut it down while a call
 * blocks. KillSocket sets m_killed, and blocking calls check it and fail with kSockESHUTDOWN.
 * BlockingScope records which kind of blocking call is running. Small TCP reads are served from
 * the read-ahead buffer m_ahead, between m_aheadPos and m_aheadEnd, which every new connection
 * empties.
 */
#include "transport/socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "frame/exceptions.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "transport/socket_errors.h"
#include "transport/socket_settings.h"

namespace kdm {

namespace {
// A blocking connect is cut into slices so a kill from another thread is
// seen while the peer does not answer.
constexpr int kConnectSliceMs = 50;

// Translates errno, records it as the socket last error, and returns it, so callers can do all
// three in one step.
int32_t LastErrno() {
    const int32_t code = WinsockFromErrno(errno);
    SetSocketLastError(code);
    return code;
}

// Expects address and port in host byte order and converts both.
sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    return sa;
}

// Dotted text is accepted without the resolver. When the resolver fails, *error holds its
// translated code, or kSockHOST_NOT_FOUND when it gives no entry at all.
bool ResolveIPv4(const char* name, uint32_t* address, int32_t* error) {
    in_addr dotted{};
    if (inet_pton(AF_INET, name, &dotted) == 1) {
        *address = ntohl(dotted.s_addr);
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(name, nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        *error = rc != 0 ? WinsockFromResolver(rc) : kSockHOST_NOT_FOUND;
        SetSocketLastError(*error);
        return false;
    }
    *address = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(found);
    return true;
}
} // namespace

// Leaves kNotBlocking on every exit from the scope, early returns included.
class CSocket::BlockingScope {
public:
    BlockingScope(CSocket& socket, int32_t state) : m_socket(socket) {
        m_socket.m_blocking.store(state);
    }
    ~BlockingScope() { m_socket.m_blocking.store(kNotBlocking); }

private:
    CSocket& m_socket;
};

// Keep-alive is used only when both the caller and the settings allow it. The socket starts
// disconnected, so the disconnected event is set from the beginning.
CSocket::CSocket(bool keepAlive)
    : m_keepAlive(keepAlive && Settings().deactivateKeepAlive == 0),
      m_sendTimeoutMs(Settings().InitialSendTimeoutMs()) {
    SetDisconnected(true);
    CSocketList::Instance().Add(this);
}

CSocket::~CSocket() {
    try {
        CSocketList::Instance().Remove(this);
        CloseDescriptor();
    } catch (...) {
        diag::Error("UNHANDLED EXCEPTION ~CSocket");
    }
}

void CSocket::SetDisconnected(bool disconnected) {
    // Only a real change touches the event.
    if (m_disconnected.exchange(disconnected) != disconnected) {
        if (disconnected)
            m_disconnectedEvent.Set();
        else
            m_disconnectedEvent.Reset();
    }
}

// Taking the descriptor with exchange(-1) under the lock lets Close, TcpDisconnect and the
// destructor run in any order without closing a number twice.
void CSocket::CloseDescriptor() {
    TEnterCriticalSection guard(m_closeCs);
    const int fd = m_fd.exchange(-1);
    m_connected.store(false);
    m_kind.store(kKindNotUsed);
    m_udpBound = false;
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}

int32_t CSocket::ConnectByName(const char* host, uint16_t port) {
    if (host == nullptr)
        host = "";
    uint32_t address = 0;
    int32_t error = kSockHOST_NOT_FOUND;
    bool resolved;
    if (strcasecmp(host, "localhost") == 0)
        resolved = ResolveIPv4("localhost", &address, &error) ||
                   ResolveIPv4("127.0.0.1", &address, &error);
    else
        resolved = ResolveIPv4(host, &address, &error);
    if (!resolved)
        return error;
    return ConnectByAddress(address, port);
}

// Connects in non-blocking mode and polls in 50 ms slices, checking the kill flag between slices:
// a silent peer for 2 s means about 40 polls. There is no time limit of its own. Blocking mode
// comes back only on success, and ConnectByAddress closes the descriptor on failure.
int32_t CSocket::ConnectWithKillCheck(int fd, uint32_t address, uint16_t port) {
    BlockingScope blocking(*this, kBlockConnect);
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const sockaddr_in sa = MakeAddress(address, port);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    // EINTR is treated like EINPROGRESS, because the connect carries on in the background.
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR)
        return LastErrno();
    while (rc != 0) {
        if (m_killed.load()) {
            SetSocketLastError(kSockESHUTDOWN);
            return kSockESHUTDOWN;
        }
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, kConnectSliceMs);
        if (ready < 0 && errno != EINTR)
            return LastErrno();
        // A timed-out slice or an interrupted poll goes back to the kill check.
        if (ready <= 0)
            continue;
        int soError = 0;
        socklen_t len = sizeof soError;
        // Once the socket is writable, SO_ERROR holds the outcome of the connect, and 0 means
        // connected.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
        if (soError != 0) {
            errno = soError;
            return LastErrno();
        }
        rc = 0;
    }
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return 0;
}

// A kill that arrived before this call is consumed and reported as kSockESHUTDOWN, so the next
// call may connect. A kill during the connect is cleared the same way.
int32_t CSocket::ConnectByAddress(uint32_t address, uint16_t port) {
    CloseDescriptor();
    m_aheadPos = m_aheadEnd = 0;
    if (m_killed.exchange(false)) {
        SetSocketLastError(kSockESHUTDOWN);
        return kSockESHUTDOWN;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return LastErrno();
    {
        // Stored before connecting, so KillSocket can shut down the descriptor of a pending
        // connect.
        TEnterCriticalSection guard(m_closeCs);
        m_fd.store(fd);
    }
    const int32_t rc = ConnectWithKillCheck(fd, address, port);
    if (rc != 0) {
        CloseDescriptor();
        if (rc == kSockESHUTDOWN)
            m_killed.store(false);
        return rc;
    }
    const SocketSettings& s = Settings();
    int on = 1;
    if (m_keepAlive && s.deactivateKeepAlive == 0 &&
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
        CloseDescriptor();
        throw EException("KEEP ALIVE FAILED");
    }
    m_connected.store(true);
    m_kind.store(kKindTcpClient);
    m_peerPort = port;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        m_localAddress = ntohl(local.sin_addr.s_addr);
        m_localPort = ntohs(local.sin_port);
    }
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        diag::Error("\n\n\n ####  DISABLE NAGLE FAILED ####\n\n");
    if (s.activateSingleKeepAlive != 0) {
        int keepOn = s.deactivateKeepAlive == 0 ? 1 : 0;
        // Keep-alive idle time in whole seconds, at least 1: 2500 ms gives 2 s and 400 ms gives 1
        // s.
        int idle = s.singleKeepAliveMs / 1000 > 0 ? s.singleKeepAliveMs / 1000 : 1;
        int interval = 1; // the finest the system offers; asked for 500 ms
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepOn, sizeof keepOn);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    }
    if (s.useRegistryBufferSizes != 0) {
        // A size of -1 in the settings leaves the system default.
        if (s.tcpBufRecv != -1) {
            diag::Error("SOCKET: Setting recv buf size to %d\n", s.tcpBufRecv);
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &s.tcpBufRecv, sizeof s.tcpBufRecv);
        }
        if (s.tcpBufSend != -1) {
            diag::Error("SOCKET: Setting send buf size to %d\n", s.tcpBufSend);
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &s.tcpBufSend, sizeof s.tcpBufSend);
        }
    }
    // Applies the stored limit to the new descriptor, since SetSendTimeout without a descriptor
    // only records it.
    SetSendTimeout(m_sendTimeoutMs);
    SetDisconnected(false);
    return 0;
}

// Takes over a descriptor that is already connected. Unlike ConnectByAddress, it sets no
// keep-alive, send timeout or local address.
void CSocket::AdoptConnected(int fd) {
    CloseDescriptor();
    m_aheadPos = m_aheadEnd = 0;
    {
        TEnterCriticalSection guard(m_closeCs);
        m_fd.store(fd);
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
        m_peerPort = ntohs(peer.sin_port);
    m_connected.store(true);
    m_kind.store(kKindTcpClient);
    SetDisconnected(false);
}

// Also clears the addresses and byte counters, unlike CloseDescriptor.
void CSocket::TcpDisconnect() {
    try {
        CloseDescriptor();
        m_localAddress = 0;
        m_localPort = 0;
        m_peerPort = 0;
        m_bytesSent.store(0);
        m_bytesReceived.store(0);
        SetDisconnected(true);
    } catch (...) {
        diag::Error("EXCEPTION CSocket::TcpDisconnect\n");
        diag::Error("m_hSocket = %d\n", m_fd.load());
    }
}

// Marks the socket disconnected before closing. It throws only when close reports EINPROGRESS.
void CSocket::Close() {
    TEnterCriticalSection guard(m_closeCs);
    SetDisconnected(true);
    const int fd = m_fd.exchange(-1);
    m_connected.store(false);
    m_kind.store(kKindNotUsed);
    m_udpBound = false;
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        if (::close(fd) != 0 && errno == EINPROGRESS)
            throw EException("Tried to Close a Blocking Socket ...");
    }
}

// Meant for another thread. The flag is set first, so a call that starts later fails. shutdown,
// not close, wakes a blocked call while the descriptor number stays owned. The list lock with
// Contains ensures a socket already removed by its destructor is not touched. KillHook runs in
// either case.
void CSocket::KillSocket() {
    try {
        m_killed.store(true);
        CSocketList& list = CSocketList::Instance();
        TEnterCriticalSection listGuard(list.Section());
        if (list.Contains(this)) {
            TEnterCriticalSection guard(m_closeCs);
            m_connected.store(false);
            SetDisconnected(true);
            const int fd = m_fd.load();
            if (fd >= 0)
                ::shutdown(fd, SHUT_RDWR);
        }
        KillHook();
    } catch (...) {
        diag::Error("EXCEPTION IN KILLSOCKET\n");
    }
}

// The value is stored even when the settings disable the limit or no descriptor exists yet. A
// value of 0 or below gives a zero timeval, which means no limit. 2500 ms becomes 2 s and 500000
// µs.
bool CSocket::SetSendTimeout(int32_t ms) {
    m_sendTimeoutMs = ms;
    if (Settings().disableSendTimeout != 0) {
        diag::Error("SetSendTimeout disabled due to registry settings\n");
        return true;
    }
    const int fd = m_fd.load();
    if (fd < 0)
        return true;
    timeval tv{};
    if (ms > 0) {
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        diag::Error("CSocket::SetSendTimeout(%d ms) failed [%s]\n", ms,
                    WinsockErrorName(LastErrno()));
        return false;
    }
    return true;
}

void CSocket::SetSendRecvBufSize(int32_t bytes) {
    const SocketSettings& s = Settings();
    int32_t sendSize = bytes;
    int32_t recvSize = bytes;
    // Forced settings replace the requested size, or skip both buffers when registry sizes are
    // off. Either size at -1 is left alone.
    if (s.forceRegistrySettings != 0) {
        if (s.useRegistryBufferSizes == 0)
            return;
        sendSize = s.tcpBufSend;
        recvSize = s.tcpBufRecv;
    }
    const int fd = m_fd.load();
    if (sendSize != -1 && setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendSize, sizeof sendSize) != 0)
        diag::Error("SET SEND BUF TO SIZE [%d] FAILED\n", sendSize);
    if (recvSize != -1 && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recvSize, sizeof recvSize) != 0)
        diag::Error("SET RECV BUF TO SIZE [%d] FAILED\n", recvSize);
}

bool CSocket::SetSocketToBlockingMode() {
    const int fd = m_fd.load();
    const int flags = fd >= 0 ? fcntl(fd, F_GETFL, 0) : -1;
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        diag::Error("CSocket::SetSocketToBlockingMode failed: %s\n",
                    WinsockErrorName(fd < 0 ? kSockENOTSOCK : LastErrno()));
        return false;
    }
    return true;
}

// May send fewer bytes than asked. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and
// MSG_MORE tells the kernel that more data follows, so it may hold back this piece to join the
// next.
int CSocket::SendPiece(const void* data, int length, bool more) {
    BlockingScope blocking(*this, kBlockTcpSend);
    const int fd = m_fd.load();
    if (fd < 0 || m_killed.load()) {
        SetSocketLastError(fd < 0 ? kSockENOTCONN : kSockESHUTDOWN);
        return -1;
    }
    ssize_t n;
    do {
        n = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // The system reports an elapsed send time limit as a full buffer.
        if (errno == EAGAIN)
            errno = ETIMEDOUT;
        LastErrno();
        return -1;
    }
    return static_cast<int>(n);
}

namespace {

// Whether data arrived within the spin time.
bool SpinForData(int fd) {
    // Busy-polls only where the platform says spinning pays, and for at most kSpinBeforeSleepNs.
    // Otherwise the caller blocks right away.
    if (!platform::SpinningPays())
        return false;
    const int64_t until = platform::MonotonicNs() + platform::kSpinBeforeSleepNs;
    do {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) != 0)
            return true; // data, an end or an error: the receive tells
    } while (platform::MonotonicNs() < until);
    return false;
}

} // namespace

// Buffered bytes are served first, without touching the socket. A request smaller than
// kReadAheadBytes reads a whole chunk into m_ahead and returns only its first length bytes: asking
// for 8 when 100 arrive returns 8 and keeps 92. Larger requests go straight to the caller. 0 means
// the peer closed.
int CSocket::ReceivePiece(void* data, int length) {
    BlockingScope blocking(*this, kBlockTcpReceive);
    const int fd = m_fd.load();
    if (fd < 0 || m_killed.load()) {
        SetSocketLastError(fd < 0 ? kSockENOTCONN : kSockESHUTDOWN);
        return -1;
    }
    if (m_aheadPos < m_aheadEnd) {
        const size_t n = std::min(m_aheadEnd - m_aheadPos, static_cast<size_t>(length));
        std::memcpy(data, m_ahead.data() + m_aheadPos, n);
        m_aheadPos += n;
        return static_cast<int>(n);
    }
    const bool readAhead = static_cast<size_t>(length) < kReadAheadBytes;
    if (readAhead && m_ahead.empty())
        m_ahead.resize(kReadAheadBytes);
    void* target = readAhead ? m_ahead.data() : data;
    const size_t room = readAhead ? kReadAheadBytes : static_cast<size_t>(length);
    // The spin result is not needed, since recv blocks anyway when nothing came.
    SpinForData(fd);
    ssize_t n;
    do {
        n = ::recv(fd, target, room, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        LastErrno();
        return -1;
    }
    // On an end of stream the buffer indices stay empty, so the next call reaches recv again.
    if (!readAhead || n == 0)
        return static_cast<int>(n);
    m_aheadEnd = static_cast<size_t>(n);
    m_aheadPos = std::min(m_aheadEnd, static_cast<size_t>(length));
    std::memcpy(data, m_ahead.data(), m_aheadPos);
    return static_cast<int>(m_aheadPos);
}

// Counts both the bytes in the read-ahead buffer and those the kernel has queued.
size_t CSocket::WaitingBytes() const {
    size_t n = BufferedBytes();
    int queued = 0;
    const int fd = m_fd.load();
    if (fd >= 0 && ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0)
        n += static_cast<size_t>(queued);
    return n;
}

// Tops up the read-ahead buffer without blocking and returns how many bytes it holds. Read errors
// are ignored, and the count stays as it was.
size_t CSocket::FillAhead() {
    const int fd = m_fd.load();
    if (fd < 0 || m_killed.load())
        return BufferedBytes();
    if (m_ahead.empty())
        m_ahead.resize(kReadAheadBytes);
    if (m_aheadPos > 0) {
        // What is left is the start of a message: it moves to the front.
        std::memmove(m_ahead.data(), m_ahead.data() + m_aheadPos, BufferedBytes());
        m_aheadEnd -= m_aheadPos;
        m_aheadPos = 0;
    }
    const size_t room = m_ahead.size() - m_aheadEnd;
    if (room > 0) {
        ssize_t n;
        do {
            n = ::recv(fd, m_ahead.data() + m_aheadEnd, room, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n > 0)
            m_aheadEnd += static_cast<size_t>(n);
    }
    return BufferedBytes();
}

// Returns a bit mask, 1 for the socket and 2 for wakeFd, so both ready gives 3. It returns 0 on
// timeout and a negative value on error. Hang-up and error events count as readable.
int CSocket::PollReadable(int timeoutMs, int wakeFd) const {
    pollfd p[2] = {{m_fd.load(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (p[0].fd < 0)
        return 1; // no connection: the read tells
    int ready;
    do {
        ready = ::poll(p, wakeFd >= 0 ? 2 : 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return ready;
    return (p[0].revents != 0 ? 1 : 0) | (wakeFd >= 0 && p[1].revents != 0 ? 2 : 0);
}

// Waits at most timeoutMs, spinning once and then polling for the time that remains, and
// recomputes the time after each interruption. A timeout of 0 or below only checks once. A timeout
// returns 0 with *timedOut set. The wait scope closes before ReceivePiece opens its own.
int CSocket::ReceivePieceTimed(void* data, int length, int64_t timeoutMs, bool* timedOut) {
    *timedOut = false;
    if (m_aheadPos < m_aheadEnd)
        return ReceivePiece(data, length);
    {
        BlockingScope blocking(*this, kBlockTcpReceive);
        const int fd = m_fd.load();
        if (fd < 0 || m_killed.load()) {
            SetSocketLastError(fd < 0 ? kSockENOTCONN : kSockESHUTDOWN);
            return -1;
        }
        const int64_t deadline = platform::MonotonicMs() + timeoutMs;
        for (bool spun = false;; spun = true) {
            if (!spun && timeoutMs > 0 && SpinForData(fd))
                break;
            pollfd p{fd, POLLIN, 0};
            const int64_t left = deadline - platform::MonotonicMs();
            const int ready = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0) {
                LastErrno();
                return -1;
            }
            if (ready == 0) {
                *timedOut = true;
                return 0;
            }
            break;
        }
    }
    return ReceivePiece(data, length);
}

// Any earlier descriptor is closed first. Port 0 lets the system choose, and getsockname reads
// back the port actually bound.
int32_t CSocket::UdpBind(uint16_t port) {
    CloseDescriptor();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return LastErrno();
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in sa = MakeAddress(INADDR_ANY, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        const int32_t code = LastErrno();
        ::close(fd);
        return code;
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    TEnterCriticalSection guard(m_closeCs);
    m_fd.store(fd);
    m_kind.store(kKindUdp);
    m_udpBound = true;
    m_localPort = ntohs(local.sin_port);
    return 0;
}

int32_t CSocket::UdpBindAny(uint16_t* port) {
    const int32_t rc = UdpBind(0);
    if (rc == 0 && port != nullptr)
        *port = m_localPort;
    return rc;
}

bool CSocket::EnableBroadcast() {
    int on = 1;
    return setsockopt(m_fd.load(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0;
}

// Without a descriptor it first binds a system-chosen port, so the answers can come back to it.
int CSocket::UdpSendTo(const void* data, int length, uint32_t address, uint16_t port) {
    BlockingScope blocking(*this, kBlockUdpSend);
    if (m_fd.load() < 0) {
        const int32_t rc = UdpBind(0);
        if (rc != 0)
            return -1;
    }
    const sockaddr_in sa = MakeAddress(address, port);
    const ssize_t n = ::sendto(m_fd.load(), data, static_cast<size_t>(length), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n < 0) {
        LastErrno();
        return -1;
    }
    return static_cast<int>(n);
}

// Binds to port only on the first call. Later calls keep the first binding whatever port they
// pass. A negative timeout waits without limit. A timeout returns -1 with *timedOut set, unlike
// the 0 of ReceivePieceTimed. The sender address and port are kept for the caller.
int CSocket::UdpReceive(void* data, int length, uint16_t port, int64_t timeoutMs, bool* timedOut) {
    *timedOut = false;
    if (!m_udpBound) {
        const int32_t rc = UdpBind(port);
        if (rc != 0)
            return -1;
    }
    BlockingScope blocking(*this, kBlockUdpWait);
    const int fd = m_fd.load();
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, timeoutMs < 0 ? -1 : static_cast<int>(timeoutMs));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        *timedOut = true;
        return -1;
    }
    if (ready < 0) {
        LastErrno();
        return -1;
    }
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, data, static_cast<size_t>(length), 0,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
        LastErrno();
        return -1;
    }
    inet_ntop(AF_INET, &from.sin_addr, m_senderAddress, sizeof m_senderAddress);
    m_senderPort = ntohs(from.sin_port);
    return static_cast<int>(n);
}

std::string CSocket::PeerAddressText() const {
    const int fd = m_fd.load();
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    char text[INET_ADDRSTRLEN] = {};
    // Returns "NOT CONNECTED" when the socket is not connected or any lookup fails.
    if (!m_connected.load() || fd < 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) == nullptr)
        return "NOT CONNECTED";
    return text;
}

void CSocket::CheckForDisconnectState() {
    // Only these last errors mark the socket disconnected. Any other error leaves the state as it
    // is.
    switch (SocketLastError()) {
    case kSockENETDOWN:
    case kSockENETRESET:
    case kSockECONNABORTED:
    case kSockECONNRESET:
    case kSockENOTCONN:
    case kSockETIMEDOUT:
        SetDisconnected(true);
        break;
    default:
        break;
    }
}

} // namespace kdm
