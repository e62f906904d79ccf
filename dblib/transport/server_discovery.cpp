/*
 * Scans for servers over UDP. ScanForServers sends one scan datagram to a named host or to the
 * broadcast address, and a detached Collect thread gathers the answers into a
 * CServerIPAddressList. The two share a ScanState through a shared_ptr, and its mutex and
 * condition variable order their steps. The thread binds a free port and publishes it, and the
 * creator puts that port into the scan and reports whether it was sent. The thread then collects
 * until no answer comes in time and marks itself finished. The creator waits for that, resolves
 * names and hands the list back with its own reference.
 */
#include "transport/server_discovery.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

#include "frame/exceptions.h"
#include "platform/diag.h"
#include "transport/frame_io.h"
#include "transport/kdmii_buf.h"
#include "transport/socket.h"

namespace kdm {

// Duplicate hosts are ignored, so the first name that arrived for a host is kept and later answers
// from it change nothing.
void CServerIPAddressList::Add(const std::string& host, const std::string& name) {
    std::lock_guard guard(m_lock);
    for (const ServerEntry& e : m_entries)
        if (e.host == host)
            return;
    m_entries.push_back({host, name});
}

// Only entries whose host text parses as a dotted IPv4 address are looked up. NI_NAMEREQD makes a
// host without a name keep its dotted text instead of getting a numeric form back.
void CServerIPAddressList::ResolveNames() {
    std::lock_guard guard(m_lock);
    for (ServerEntry& e : m_entries) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        if (inet_pton(AF_INET, e.host.c_str(), &sa.sin_addr) != 1)
            continue;
        char name[NI_MAXHOST];
        if (getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, name, sizeof name, nullptr, 0,
                        NI_NAMEREQD) == 0)
            e.host = name;
    }
    // Two addresses can resolve to the same name. The first entry in list order survives and later
    // ones are dropped, keeping their relative order.
    std::vector<ServerEntry> kept;
    for (ServerEntry& e : m_entries) {
        const bool seen = std::any_of(kept.begin(), kept.end(),
                                      [&](const ServerEntry& k) { return k.host == e.host; });
        if (!seen)
            kept.push_back(std::move(e));
    }
    m_entries = std::move(kept);
}

int32_t CServerIPAddressList::Count() {
    std::lock_guard guard(m_lock);
    return static_cast<int32_t>(m_entries.size());
}

// An index outside 0..Count()-1 gives false and leaves *host untouched.
bool CServerIPAddressList::Host(int32_t index, std::string* host) {
    std::lock_guard guard(m_lock);
    if (index < 0 || static_cast<size_t>(index) >= m_entries.size())
        return false;
    *host = m_entries[static_cast<size_t>(index)].host;
    return true;
}

std::vector<ServerEntry> CServerIPAddressList::Entries() {
    std::lock_guard guard(m_lock);
    return m_entries;
}

// The first word chooses the layout: one string, or two strings that are joined with a space, so
// "A" and "B" give "A B". Any other first word, or a short read, rejects the datagram.
bool ReadServerAnswer(CKDMIIBuf& buffer, std::string* name) {
    uint32_t word = 0;
    if (buffer.GetRawU32(&word) != 0)
        return false;
    if (word != kDiscoveryAnswerName && word != kDiscoveryAnswerTwoNames)
        return false;
    char text[kUdpDatagramMax + 1];
    bool ok = buffer.GetString(text, kUdpDatagramMax, nullptr) == 0;
    *name = text;
    if (ok && word == kDiscoveryAnswerTwoNames) {
        ok = buffer.GetString(text, kUdpDatagramMax, nullptr) == 0;
        *name += " ";
        *name += text;
    }
    if (!ok)
        diag::Error("FALSCHES PAKET EMPFANGEN\n");
    return ok;
}

namespace {

// Shared by the creator and the collecting thread, so a thread the creator
// gave up on still owns what it touches.
struct ScanState {
    CSocket socket;
    std::mutex lock;
    std::condition_variable changed;
    // Set together with port under the lock, so the creator can tell a port of 0 (bind failed)
    // from a port not yet known.
    bool portKnown = false;
    bool finished = false;
    // The answer window opens when the scan has left, so a late sender
    // still gets the whole window; cleared without sending on a failure.
    bool sent = false;
    // Set when the send failed, so the collector leaves its wait without receiving and goes
    // straight to finished.
    bool abandoned = false;
    uint16_t port = 0;
    CServerIPAddressList* list = nullptr; // referenced by the state
    // The state may be the last holder of the list when the creator gave up early. Releasing here
    // pairs with the reference the list is created with.
    ~ScanState() {
        if (list != nullptr)
            list->Release();
    }
};

// Runs on its own thread. It must publish portKnown on every path, because the creator blocks
// until it does. It must also set finished on every path, including after an exception, or the
// creator waits its full limits.
void Collect(std::shared_ptr<ScanState> state) {
    uint16_t port = 0;
    const bool bound = state->socket.UdpBindAny(&port) == 0;
    {
        std::lock_guard guard(state->lock);
        state->port = bound ? port : 0;
        state->portKnown = true;
    }
    state->changed.notify_all();
    if (!bound) {
        diag::Error("NO FREE PORT AVAILABLE...\n");
    } else {
        diag::Error("WARTE AUF ANTWORT..................\n\n");
        std::unique_lock wait(state->lock);
        // The scan carries the port, so nothing is received until the creator has either sent it
        // or abandoned it.
        state->changed.wait(wait, [&] { return state->sent || state->abandoned; });
        const bool go = state->sent;
        wait.unlock();
        try {
            const auto start = std::chrono::steady_clock::now();
            CKDMIIBuf buffer;
            // A kill from the creator ends the loop through the flag or through ReceiveDatagram
            // failing.
            while (go && !state->socket.KilledFlag()) {
                const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count();
                bool timedOut = false;
                // During the first 3 s each wait may last 3 s. After that it lasts 1 s, so every
                // answer extends the window by up to a second. For example, with answers at 1 s
                // and 3.5 s and none after, the receives time out at about 4.5 s.
                const int rc = ReceiveDatagram(buffer, state->socket, port,
                                               elapsed <= 3000 ? 3000 : 1000, &timedOut);
                if (timedOut)
                    break;
                if (rc == -1)
                    break; // the socket failed or was killed
                std::string name;
                // SenderAddressText is the address of the datagram just received. The list takes
                // its own lock, so the creator can read it while this thread still adds.
                if (rc == 0 && ReadServerAnswer(buffer, &name)) // a bad frame is dropped
                    state->list->Add(state->socket.SenderAddressText(), name);
            }
        } catch (const EException&) {
            diag::Error("CSLT UDP EXCEPTION\n");
        } catch (...) {
            diag::Error("UKNOWN EXCEPTION\n");
        }
    }
    {
        std::lock_guard guard(state->lock);
        state->finished = true;
    }
    state->changed.notify_all();
}

// Gives the address in host byte order. A null or empty target selects the limited broadcast
// address. Other targets are tried as dotted text and then through the resolver, where the first
// IPv4 result is used.
bool TargetAddress(const char* target, uint32_t* address) {
    if (target == nullptr || target[0] == '\0') {
        *address = 0xFFFFFFFFu;
        return true;
    }
    in_addr a{};
    if (inet_pton(AF_INET, target, &a) == 1) {
        *address = ntohl(a.s_addr);
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(target, nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    *address = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(found);
    return true;
}

} // namespace

// Returns null without throwing when the target cannot be resolved or no port could be bound. In
// both cases nothing is sent.
CServerIPAddressList* ScanForServers(const char* target) {
    uint32_t address = 0;
    if (!TargetAddress(target, &address))
        return nullptr;
    auto state = std::make_shared<ScanState>();
    state->list = new CServerIPAddressList();
    std::thread(Collect, state).detach();
    std::unique_lock lock(state->lock);
    // The collector always publishes portKnown, so this wait ends.
    state->changed.wait(lock, [&] { return state->portKnown; });
    const uint16_t port = state->port;
    lock.unlock();
    if (port == 0)
        return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    CKDMIIBuf scan;
    // The scan is command 1 without a reply flag: the scan text followed by the port the collector
    // listens on.
    scan.BeginCommand(1, false);
    scan.PutString(kDiscoveryScanText);
    scan.PutInt32(port);
    CSocket sender;
    const bool sent = SendDatagram(scan, sender, address, kDiscoveryPort) == 0;
    {
        std::lock_guard guard(state->lock);
        state->sent = sent;
        // Exactly one of sent and abandoned becomes true, and either one releases the collector's
        // wait.
        state->abandoned = !sent;
    }
    state->changed.notify_all();
    if (!sent) {
        throw CUDPException(kTextBroadcastSendFailure, 0, 0, kDiscoveryPort, sender.Descriptor());
    }
    lock.lock();
    // The wait is at most 60 s. If the collector has not finished by then, its socket is killed
    // and it gets another 15 s. After that the list is returned as it stands, while the thread
    // still owns the state.
    if (!state->changed.wait_for(lock, std::chrono::milliseconds(60000),
                                 [&] { return state->finished; })) {
        state->socket.KillSocket();
        state->changed.wait_for(lock, std::chrono::milliseconds(15000),
                                [&] { return state->finished; });
    }
    lock.unlock();
    state->list->ResolveNames();
    // Gives the caller a reference of its own, independent of the one the state drops when both
    // the creator and the thread have let it go.
    state->list->AddRef();
    return state->list;
}

} // namespace kdm
