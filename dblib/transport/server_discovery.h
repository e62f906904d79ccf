// Finding recorders: one scan datagram to a target or the broadcast
// address, answers collected by a thread for a few seconds.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "frame/smart_class.h"

namespace kdm {

inline constexpr uint16_t kDiscoveryPort = 7505;
inline constexpr uint32_t kDiscoveryAnswerName = 0xF0000001;
inline constexpr uint32_t kDiscoveryAnswerTwoNames = 0xF0000002;
inline constexpr char kDiscoveryScanText[] = "KdmDBI-Server-Scan-UPD-packet.";

struct ServerEntry {
    std::string host;
    std::string name;
};

class CServerIPAddressList : public TSmartClass {
public:
    // Host text is the key: one entry per answering host.
    void Add(const std::string& host, const std::string& name);
    // Reverse lookup of dotted hosts, then removal of the doubles it made.
    void ResolveNames();
    int32_t Count();
    bool Host(int32_t index, std::string* host);
    std::vector<ServerEntry> Entries();

private:
    std::mutex m_lock;
    std::vector<ServerEntry> m_entries;
};

class CKDMIIBuf;

// The server name of an answer payload; false for a datagram to drop.
bool ReadServerAnswer(CKDMIIBuf& buffer, std::string* name);

// The list with the caller's reference, or null when the scan could not
// start (unknown target, no free port). Raises CUDPException when the scan
// cannot be sent.
CServerIPAddressList* ScanForServers(const char* target);

} // namespace kdm
