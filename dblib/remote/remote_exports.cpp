// Creating remote objects. The setup client comes with its own issue.
#include "frame/export_frame.h"
#include "remote/remote_database.h"

using namespace kdm;

extern "C" {

KDMDBI_FUNC DBI_CreateRemoteDatabase(KdmHandle* handle, const char* aliasName, const char* address,
                                     const char* user, const char* password, const char* user2,
                                     const char* password2, const KdmGuid* aliasGuid) {
    ClearOut(handle);
    return RunExport([&] {
        RequireArg(handle, "DBI_CreateRemoteDatabase", "handle");
        *handle = RegisterDatabase(new TKdmRemoteDatabase(aliasName, address, user, password, user2,
                                                          password2, aliasGuid));
    });
}

KDMDBI_FUNC DBI_CreateSetupClient(KdmHandle*, const char*, const char*, const char*, const char*,
                                  const char*, const char*, const KdmGuid*) {
    return PendingCreateExport();
}

} // extern "C"
