// Picture grabber and setup client families. The grabber's own operations
// and the setup transfer come with the remote database; the connection
// operations a setup client shares with databases work now.
#include "frame/object_lookup.h"

using namespace kdm;

namespace {
// Pg and Sc give the exports below short access to the picture-grabber and setup-client
// registries, which are built on first use.
CDBIHandleList& Pg() {
    return PictureGrabberHandles();
}
CDBIHandleList& Sc() {
    return SetupClientHandles();
}
} // namespace

extern "C" {

// Destroy removes the handle from the registry and releases the object once. An unknown or zero
// handle removes nothing, so a second call on the same handle releases nothing.
KDMDBI_FUNC PictureGrabber_Destroy(KdmHandle grabber) {
    return RunExport([&] { Pg().Destroy(grabber); });
}
// OnPictureGrabber looks the handle up before the lambda runs. An invalid handle therefore raises
// "Invalid picture grabber handle." before any output argument is checked. The handle written back
// is the one held by the owning database.
KDMDBI_FUNC PictureGrabber_GetDatabase(KdmHandle grabber, KdmHandle* database) {
    return OnPictureGrabber(grabber, [&](TKdmPictureGrabber& g) {
        RequireArg(database, "PictureGrabber_GetDatabase", "database");
        *database = g.Database()->Handle();
    });
}
KDMDBI_FUNC PictureGrabber_FieldCount(KdmHandle grabber, int32_t* count) {
    return OnPictureGrabber(grabber, [&](TKdmPictureGrabber& g) {
        RequireArg(count, "PictureGrabber_FieldCount", "count");
        *count = g.FieldCount();
    });
}
// The index goes to GetField unchecked; what happens out of range is left to the grabber's field
// list.
KDMDBI_FUNC PictureGrabber_GetField(KdmHandle grabber, int32_t index, KdmField* field) {
    return OnPictureGrabber(grabber, [&](TKdmPictureGrabber& g) {
        RequireArg(field, "PictureGrabber_GetField", "field");
        *field = g.GetField(index);
    });
}
// The header marks FindField as giving null for an absent name; that null is passed back in *field
// and is not treated as an error here.
KDMDBI_FUNC PictureGrabber_FindField(KdmHandle grabber, const char* name, KdmField* field) {
    return OnPictureGrabber(grabber, [&](TKdmPictureGrabber& g) {
        RequireArg(name, "PictureGrabber_FindField", "name");
        RequireArg(field, "PictureGrabber_FindField", "field");
        *field = g.FindField(name);
    });
}
KDMDBI_FUNC PictureGrabber_FieldByName(KdmHandle grabber, const char* name, KdmField* field) {
    return OnPictureGrabber(grabber, [&](TKdmPictureGrabber& g) {
        RequireArg(name, "PictureGrabber_FieldByName", "name");
        RequireArg(field, "PictureGrabber_FieldByName", "field");
        *field = g.FieldByName(name);
    });
}
// On the base grabber, Open, Abort and Grab throw ECmdNotImplemented; only a grabber kind that
// overrides them does any work.
KDMDBI_FUNC PictureGrabber_Open(KdmHandle grabber) {
    return OnPictureGrabber(grabber, [&](TKdmPictureGrabber& g) { g.Open(); });
}
KDMDBI_FUNC PictureGrabber_Close(KdmHandle grabber) {
    return OnPictureGrabber(grabber, [&](TKdmPictureGrabber& g) { g.Close(); });
}
// The grabber's Abort takes no lock of its own, so this export can reach a Grab that is blocked
// under the grabber lock.
KDMDBI_FUNC PictureGrabber_Abort(KdmHandle grabber) {
    return OnPictureGrabber(grabber, [&](TKdmPictureGrabber& g) { g.Abort(); });
}
// The 64-bit first value arrives split into two 32-bit halves.
KDMDBI_FUNC PictureGrabber_Grab(KdmHandle grabber, uint32_t vLow, uint32_t vHigh, uint32_t a,
                                uint32_t b, uint32_t c, uint32_t w) {
    return OnPictureGrabber(grabber, [&](TKdmPictureGrabber& g) {
        // Rejoined and read as signed: vHigh 1, vLow 2 gives 4294967298; both halves 0xFFFFFFFF
        // give -1. For a and b only the low 8 bits are kept, so 0x1FF becomes 0xFF.
        const uint64_t v = uint64_t{vHigh} << 32 | vLow;
        g.Grab(static_cast<int64_t>(v), static_cast<uint8_t>(a), static_cast<uint8_t>(b), c, w);
    });
}

// Same removal rule as PictureGrabber_Destroy, applied to the setup-client registry.
KDMDBI_FUNC SetupClient_Destroy(KdmHandle client) {
    return RunExport([&] { Sc().Destroy(client); });
}
// The object behind the handle is a TCustomMedium, the type databases also use for connections. A
// null monitor is rejected here, whereas unregistering passes its arguments through unchecked.
KDMDBI_FUNC SetupClient_RegisterDisconnectMonitor(KdmHandle client, KdmDisconnectMonitor monitor,
                                                  KdmUserData userData) {
    return OnSetupClient(client, [&](TCustomMedium& m) {
        RequireArg(reinterpret_cast<const void*>(monitor), "SetupClient_RegisterDisconnectMonitor",
                   "monitor");
        m.RegisterDisconnectMonitor(monitor, userData);
    });
}
KDMDBI_FUNC SetupClient_UnregisterDisconnectMonitor(KdmHandle client, KdmDisconnectMonitor monitor,
                                                    KdmUserData userData) {
    return OnSetupClient(
        client, [&](TCustomMedium& m) { m.UnregisterDisconnectMonitor(monitor, userData); });
}
// The connection exports delegate to the medium:: helpers that the database exports also use, so
// both families check arguments and behave the same way.
KDMDBI_FUNC SetupClient_SetConnectParams(KdmHandle client, const char* address, const char* user,
                                         const char* password, const char* user2,
                                         const char* password2) {
    return OnSetupClient(client, [&](TCustomMedium& m) {
        medium::SetConnectParams(m, address, user, password, user2, password2);
    });
}
KDMDBI_FUNC SetupClient_Connect(KdmHandle client, int32_t* result, KdmProgressCallback progress,
                                KdmUserData progressUserData, int32_t a, int32_t b, int32_t* info) {
    return OnSetupClient(client, [&](TCustomMedium& m) {
        medium::Connect(m, result, progress, progressUserData, a, b, info);
    });
}
// ClearOut is called before the handle is looked up, so it acts on connected even when the handle
// proves invalid and the export fails.
KDMDBI_FUNC SetupClient_Connected(KdmHandle client, KdmBool* connected) {
    ClearOut(connected);
    return OnSetupClient(client, [&](TCustomMedium& m) { medium::Connected(m, connected); });
}
KDMDBI_FUNC SetupClient_Disconnect(KdmHandle client) {
    return OnSetupClient(client, [&](TCustomMedium& m) { m.Disconnect(); });
}
KDMDBI_FUNC SetupClient_SetCBNotification(KdmHandle client, KdmNotificationCallback callback,
                                          KdmUserData userData) {
    return OnSetupClient(client,
                         [&](TCustomMedium& m) { m.SetCBNotification(callback, userData); });
}
// The getters write through pointers the caller provides; what they point at is decided by the
// medium helpers.
KDMDBI_FUNC SetupClient_GetAliasname(KdmHandle client, const char** name) {
    return OnSetupClient(client, [&](TCustomMedium& m) { medium::GetAliasname(m, name); });
}
KDMDBI_FUNC SetupClient_GetAliasGuid(KdmHandle client, KdmGuid* guid) {
    return OnSetupClient(client, [&](TCustomMedium& m) { medium::GetAliasGuid(m, guid); });
}
KDMDBI_FUNC SetupClient_GetUsername(KdmHandle client, const char** user, const char** user2) {
    return OnSetupClient(client, [&](TCustomMedium& m) { medium::GetUsername(m, user, user2); });
}
KDMDBI_FUNC SetupClient_GetPassword(KdmHandle client, const char** password,
                                    const char** password2) {
    return OnSetupClient(client,
                         [&](TCustomMedium& m) { medium::GetPassword(m, password, password2); });
}
KDMDBI_FUNC SetupClient_GetAddress(KdmHandle client, const char** address) {
    return OnSetupClient(client, [&](TCustomMedium& m) { medium::GetAddress(m, address); });
}
// SetupClient_ReadSetup and SetupClient_WriteSetup live with the setup
// client in remote/.

} // extern "C"
