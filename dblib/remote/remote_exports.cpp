// Creating remote objects, and the setup client's transfers.
#include "frame/export_call.h"
#include "frame/object_lookup.h"
#include "remote/remote_database.h"
#include "remote/setup_client.h"

using namespace kdm;

namespace {

// The setup-client registry holds setup clients only.
template <class F> KdmBool32 OnSetupTransfer(KdmHandle h, F&& f) {
    // Looks the handle up in the setup-client registry and runs the transfer inside RunExport,
    // whose result is returned to the caller.
    return RunExport([&] { f(*static_cast<TKdmSetupClient*>(SetupClientHandles().Lookup(h))); });
}

} // namespace

extern "C" {

KDMDBI_FUNC DBI_CreateRemoteDatabase(KdmHandle* handle, const char* aliasName, const char* address,
                                     const char* user, const char* password, const char* user2,
                                     const char* password2, const KdmGuid* aliasGuid) {
    // Runs before RunExport and before the null check on handle.
    ClearOut(handle);
    return RunExport([&] {
        RequireArg(handle, "DBI_CreateRemoteDatabase", "handle");
        *handle = RegisterDatabase(new TKdmRemoteDatabase(aliasName, address, user, password, user2,
                                                          password2, aliasGuid));
    });
}

KDMDBI_FUNC DBI_CreateSetupClient(KdmHandle* handle, const char* aliasName, const char* address,
                                  const char* user, const char* password, const char* user2,
                                  const char* password2, const KdmGuid* aliasGuid) {
    ClearOut(handle);
    return RunExport([&] {
        RequireArg(handle, "DBI_CreateSetupClient", "handle");
        auto* client =
            new TKdmSetupClient(aliasName, address, user, password, user2, password2, aliasGuid);
        uint32_t h;
        try {
            // If registration throws, no handle owns the client yet, so it is released here and
            // the error is passed on.
            h = SetupClientHandles().Register(client);
        } catch (...) {
            client->Release();
            throw;
        }
        // The client gets its own handle only once registration has succeeded, and the caller
        // receives the same value.
        client->SetHandle(h);
        *handle = h;
    });
}

KDMDBI_FUNC SetupClient_ReadSetup(KdmHandle client, int fd) {
    return OnSetupTransfer(client, [&](TKdmSetupClient& c) { c.ReadSetup(fd); });
}

KDMDBI_FUNC SetupClient_WriteSetup(KdmHandle client, int fd) {
    return OnSetupTransfer(client, [&](TKdmSetupClient& c) { c.WriteSetup(fd); });
}

} // extern "C"
