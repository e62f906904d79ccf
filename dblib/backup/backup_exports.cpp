// Backup writer family: file and tape writers behind one handle list.
#include <cstring>

#include "backup/backup_writer.h"
#include "backup/file_writer.h"
#include "backup/tape_writer.h"
#include "frame/database.h"
#include "frame/dataset.h"
#include "frame/export_call.h"

using namespace kdm;
using backup::TKdmBackupWriter;

namespace {

// The shared handle list that holds file and tape writers alike, so every BackupWriter_ export
// takes either kind.
CDBIHandleList& Bw() {
    return BackupWriterHandles();
}

// Casts whatever the list holds for h to the common writer base. The virtual calls then reach the
// file or tape variant.
TKdmBackupWriter& Writer(KdmHandle h) {
    return *static_cast<TKdmBackupWriter*>(Bw().Lookup(h));
}

// Performs the handle lookup inside RunExport as well, so a failed lookup takes the same path as a
// failure inside the writer call.
template <class F> KdmBool32 OnWriter(KdmHandle h, F&& f) {
    return RunExport([&] { f(Writer(h)); });
}

} // namespace

extern "C" {

KDMDBI_FUNC DBI_CanUseKdmTapeWriter(KdmBool* canUse) {
    return RunExport([&] {
        // The output is set to 0 before CanUse runs, so a call that fails part-way leaves 0 rather
        // than an undefined value.
        RequireArg(canUse, "DBI_CanUseKdmTapeWriter", "canUse");
        *canUse = 0;
        *canUse = backup::TKdmTapeWriter::CanUse() ? 1 : 0;
    });
}
KDMDBI_FUNC DBI_CreateKdmFileWriter(KdmHandle* handle, const char* fileName) {
    return RunExport([&] {
        // The handle is zeroed before fileName is checked, so every failing call leaves 0 in the
        // caller's handle.
        RequireArg(handle, "DBI_CreateKdmFileWriter", "handle");
        *handle = 0;
        RequireArg(fileName, "DBI_CreateKdmFileWriter", "fileName");
        auto* writer = new backup::TKdmFileWriter(fileName);
        // The handle is registered first and then handed to the writer, so the writer knows its
        // own handle.
        const uint32_t h = Bw().Register(writer);
        writer->SetHandle(h);
        *handle = h;
    });
}
KDMDBI_FUNC DBI_CreateKdmTapeWriter(KdmHandle* handle, int32_t driveNumber) {
    return RunExport([&] {
        RequireArg(handle, "DBI_CreateKdmTapeWriter", "handle");
        *handle = 0;
        // driveNumber is passed through unchecked to the tape writer.
        auto* writer = new backup::TKdmTapeWriter(driveNumber);
        const uint32_t h = Bw().Register(writer);
        writer->SetHandle(h);
        *handle = h;
    });
}

// Destruction goes through the handle list, which owns the writers created above.
KDMDBI_FUNC BackupWriter_Destroy(KdmHandle writer) {
    return RunExport([&] { Bw().Destroy(writer); });
}
KDMDBI_FUNC BackupWriter_LimitFileSize(KdmHandle writer, uint32_t low, uint32_t high) {
    // The two halves form one 64-bit limit: high 1 and low 0 give 4294967296. The writer turns any
    // limit under 1048576 into 0.
    return OnWriter(writer,
                    [&](TKdmBackupWriter& w) { w.LimitFileSize(uint64_t(high) << 32 | low); });
}
KDMDBI_FUNC BackupWriter_SetFileName(KdmHandle writer, const char* fileName) {
    return OnWriter(writer, [&](TKdmBackupWriter& w) {
        RequireArg(fileName, "BackupWriter_SetFileName", "fileName");
        w.SetFileName(fileName);
    });
}
KDMDBI_FUNC BackupWriter_InitializeBackup(KdmHandle writer, KdmBackupCallback callback,
                                          KdmUserData userData, int32_t flags, int32_t* result) {
    return OnWriter(writer, [&](TKdmBackupWriter& w) {
        // result is preset to kInitFailed, so a failure inside InitializeBackup leaves a failure
        // code.
        RequireArg(result, "BackupWriter_InitializeBackup", "result");
        *result = backup::kInitFailed;
        *result = w.InitializeBackup(callback, userData, flags);
    });
}
KDMDBI_FUNC BackupWriter_FinalizeBackup(KdmHandle writer, int32_t flag) {
    return OnWriter(writer, [&](TKdmBackupWriter& w) { w.FinalizeBackup(flag); });
}
KDMDBI_FUNC BackupWriter_NearEndOfMedium(KdmHandle writer, KdmBool* nearEnd) {
    return OnWriter(writer, [&](TKdmBackupWriter& w) {
        RequireArg(nearEnd, "BackupWriter_NearEndOfMedium", "nearEnd");
        *nearEnd = w.NearEndOfMedium() ? 1 : 0;
    });
}
KDMDBI_FUNC BackupWriter_PrepareStoreSingle(KdmHandle writer, KdmHandle database) {
    return RunExport([&] {
        TKdmBackupWriter& w = Writer(writer);
        // The second handle is looked up in the database list, not the writer list.
        auto* db = static_cast<TKdmDatabase*>(DatabaseHandles().Lookup(database));
        w.PrepareStoreSingle(db);
    });
}
KDMDBI_FUNC BackupWriter_StoreSinglePicture(KdmHandle writer, int32_t argument, int32_t* result) {
    return RunExport([&] {
        RequireArg(result, "BackupWriter_StoreSinglePicture", "result");
        TKdmBackupWriter& w = Writer(writer);
        // argument is taken as a dataset handle and reinterpreted as unsigned.
        auto* ds = static_cast<TKdmDataSet*>(DataSetHandles().Lookup(uint32_t(argument)));
        *result = w.StoreSinglePicture(ds);
    });
}
KDMDBI_FUNC BackupWriter_UnprepareStoreSingle(KdmHandle writer) {
    return OnWriter(writer, [&](TKdmBackupWriter& w) { w.UnprepareStoreSingle(); });
}
KDMDBI_FUNC BackupWriter_StorePictureDataSet(KdmHandle writer, KdmHandle dataset,
                                             int32_t continueFlag, int32_t countFlag,
                                             int32_t* result) {
    return RunExport([&] {
        RequireArg(result, "BackupWriter_StorePictureDataSet", "result");
        TKdmBackupWriter& w = Writer(writer);
        auto* ds = static_cast<TKdmDataSet*>(DataSetHandles().Lookup(dataset));
        *result = w.StorePictureDataSet(ds, continueFlag != 0, countFlag != 0);
    });
}
KDMDBI_FUNC BackupWriter_FindMediaDBInfo(KdmHandle writer, const KdmGuid* database, KdmBool* found,
                                         int64_t* lastPicId) {
    return OnWriter(writer, [&](TKdmBackupWriter& w) {
        RequireArg(database, "BackupWriter_FindMediaDBInfo", "database");
        RequireArg(found, "BackupWriter_FindMediaDBInfo", "found");
        RequireArg(lastPicId, "BackupWriter_FindMediaDBInfo", "lastPicId");
        *found = w.FindMediaDBInfo(*database, lastPicId) ? 1 : 0;
    });
}
KDMDBI_FUNC BackupWriter_GetMediaDBInfo(KdmHandle writer, int32_t index, KdmBool* found,
                                        KdmGuid* database, int64_t* lastPicId) {
    return OnWriter(writer, [&](TKdmBackupWriter& w) {
        RequireArg(found, "BackupWriter_GetMediaDBInfo", "found");
        RequireArg(database, "BackupWriter_GetMediaDBInfo", "database");
        RequireArg(lastPicId, "BackupWriter_GetMediaDBInfo", "lastPicId");
        *found = w.GetMediaDBInfo(index, database, lastPicId) ? 1 : 0;
    });
}
KDMDBI_FUNC BackupWriter_CheckMediumRemoved(KdmHandle writer, KdmBool* removed) {
    return OnWriter(writer, [&](TKdmBackupWriter& w) {
        // Forwards the writer's answer as 1 or 0.
        RequireArg(removed, "BackupWriter_CheckMediumRemoved", "removed");
        *removed = w.CheckMediumRemoved() ? 1 : 0;
    });
}
KDMDBI_FUNC BackupWriter_AbortBackup(KdmHandle writer) {
    // AbortBackup takes no writer lock, so it can run from another thread or from the callback
    // while a store holds that lock.
    return OnWriter(writer, [&](TKdmBackupWriter& w) { w.AbortBackup(); });
}

} // extern "C"
