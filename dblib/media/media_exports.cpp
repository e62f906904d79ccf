// Opening backup media as local databases.
#include <memory>

#include "frame/database.h"
#include "frame/export_call.h"
#include "local/huge_stream.h"
#include "media/kdm1_medium.h"
#include "media/kdm2_medium.h"
#include "media/kdm2_tape.h"
#include "media/medium_format.h"

using namespace kdm;

namespace {

// A backup file starts with an intact version-1 medium header. The stream's
// error (a file that cannot be opened) raises.
bool IsBackupFile(const char* path) {
    THugeFileStream stream(path, THugeFileStream::kReadShared);
    media::THeaderBytes block{};
    if (stream.Size() < int64_t(block.size()))
        return false;
    ReadBuffer(stream, block.data(), int64_t(block.size()));
    media::TMediumHeader header;
    return media::Decode(block.data(), header) == media::EBlockCheck::Ok &&
           header.version == media::kFormatVersion;
}

} // namespace

extern "C" {

KDMDBI_FUNC DBI_CreateFilebasedMedium(KdmHandle* handle, const char* path, const KdmGuid* alias) {
    return RunExport([&] {
        RequireArg(handle, "DBI_CreateFilebasedMedium", "handle");
        RequireArg(path, "DBI_CreateFilebasedMedium", "path");
        *handle = 0;
        if (IsBackupFile(path)) {
            *handle = RegisterDatabase(new media::TKdm2BackupFile(path, alias));
            return;
        }
        // Neither a backup file nor a legacy CD image: success without an object.
        if (media::ProbeCdMedium(path) == media::kCdOk)
            *handle = RegisterDatabase(new media::TKdmCDMedium(path, alias));
    });
}

KDMDBI_FUNC DBI_CreateTapebasedMedium(KdmHandle* handle, int32_t drive, const KdmGuid* alias) {
    return RunExport([&] {
        RequireArg(handle, "DBI_CreateTapebasedMedium", "handle");
        *handle = 0;
        // The drive is not touched until connect.
        *handle = RegisterDatabase(new media::TKdm2BackupTape(drive, alias));
    });
}

} // extern "C"
