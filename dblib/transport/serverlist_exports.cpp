// Server list family and the socket layer check. A server list of handle 0
// is an empty list.
#include <algorithm>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "frame/export_call.h"
#include "transport/server_discovery.h"

using namespace kdm;

namespace {

CDBIHandleList& Sl() {
    return ServerListHandles();
}

// Opens and at once closes an IPv4 socket of the given type. It only shows that the system can
// create such a socket.
bool CanOpen(int type) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

} // namespace

extern "C" {

// The BSD socket layer stands in for version 2 of the Windows one.
KDMDBI_FUNC DBI_CheckSocketVersion(KdmBool* ok, int32_t* wantedVersion, int32_t* foundVersion,
                                   KdmBool* protocolsMissing) {
    // Both version outputs are always 2. ok, and protocolsMissing inverted, depend only on whether
    // both a stream socket and a datagram socket can be opened.
    return RunExport([&] {
        RequireArg(ok, "DBI_CheckSocketVersion", "ok");
        bool present = CanOpen(SOCK_STREAM) && CanOpen(SOCK_DGRAM);
        if (wantedVersion != nullptr)
            *wantedVersion = 2;
        if (foundVersion != nullptr)
            *foundVersion = 2;
        if (protocolsMissing != nullptr)
            *protocolsMissing = present ? 0 : 1;
        *ok = present ? 1 : 0;
    });
}

// The handle is cleared first, so it stays 0 when no list is made. A CUDPException from a failed
// send leaves the call through RunExport.
KDMDBI_FUNC DBI_CreateKdmServerList(const char* target, KdmHandle* handle) {
    return RunExport([&] {
        RequireArg(handle, "DBI_CreateKdmServerList", "handle");
        *handle = 0;
        CServerIPAddressList* list = ScanForServers(target);
        if (list != nullptr)
            *handle = Sl().Register(list);
    });
}

KDMDBI_FUNC KdmServerList_Destroy(KdmHandle list) {
    return RunExport([&] { Sl().Destroy(list); });
}

// Handle 0 counts as an empty list rather than going through a handle lookup.
KDMDBI_FUNC KdmServerList_Count(KdmHandle list, int32_t* count) {
    return RunExport([&] {
        RequireArg(count, "KdmServerList_Count", "count");
        if (list == 0) {
            *count = 0;
            return;
        }
        *count = static_cast<CServerIPAddressList*>(Sl().Lookup(list))->Count();
    });
}

KDMDBI_FUNC KdmServerList_GetEntry(KdmHandle list, int32_t index, char* buffer, int32_t size) {
    return RunExport([&] {
        if (size > 0) {
            RequireArg(buffer, "KdmServerList_GetEntry", "buffer");
            buffer[0] = '\0';
        }
        if (list == 0)
            return;
        std::string host;
        if (static_cast<CServerIPAddressList*>(Sl().Lookup(list))->Host(index, &host) && size > 0) {
            const size_t n = std::min(host.size(), static_cast<size_t>(size - 1));
            std::memcpy(buffer, host.data(), n);
            buffer[n] = '\0';
        }
    });
}

} // extern "C"
