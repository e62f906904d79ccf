// Any bytes behind the medium header and table descriptions the backup
// writer writes, read by a file writer that continues the backup: the scan
// of the existing clusters must end at the last complete one, whatever
// follows, and the file must stay a backup the reader loads. The header
// takes its medium identifier from bytes 8..23 of the input, so inputs
// that start with a cluster header of a written backup reach its directories.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz_support.h"
#include "kdmdbi.h"
#include "media/medium_format.h"
#include "schema/schema.h"

using namespace kdm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::PrepareOnce();
    if (size > (4u << 20))
        return 0;
    static const uint8_t kTables[] = {
        sql::kIdPictures,    sql::kIdEvents,    sql::kIdVideoChannels, sql::kIdEventTypes,
        sql::kIdVideoGroups, sql::kIdRecorders, sql::kIdRingBuffers};
    std::vector<uint8_t> file;
    media::TMediumHeader h;
    h.tableCount = sizeof kTables;
    if (size >= 24)
        std::memcpy(&h.mediumId, data + 8, 16);
    const media::THeaderBytes mhd = media::Encode(h);
    file.insert(file.end(), mhd.begin(), mhd.end());
    for (uint8_t t : kTables) {
        const auto block =
            media::EncodeTableDescription(media::DescribeTable(*sql::FindSchemaTableById(t)));
        file.insert(file.end(), block.begin(), block.end());
    }
    file.insert(file.end(), data, data + size);

    char path[] = "/tmp/kdm-continue-fuzz-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return 0;
    const bool written = write(fd, file.data(), file.size()) == ssize_t(file.size());
    close(fd);
    KdmHandle writer = 0;
    if (written && DBI_CreateKdmFileWriter(&writer, path)) {
        int32_t result = -1;
        // No callback: a compatible backup is continued.
        fuzz::Check(BackupWriter_InitializeBackup(writer, nullptr, 0, 0, &result));
        fuzz::Check(result == 0);
        fuzz::Check(BackupWriter_FinalizeBackup(writer, 0));
        BackupWriter_Destroy(writer);
        // What is left is the header and the complete clusters: a backup.
        KdmHandle db = 0;
        fuzz::Check(DBI_CreateFilebasedMedium(&db, path, nullptr) && db != 0);
        int32_t connect = -1;
        fuzz::Check(Database_Connect(db, &connect, nullptr, 0, 0, 0, nullptr));
        fuzz::Check(connect == 0 || connect == 200);
        Database_Destroy(db);
    }
    std::remove(path);
    return 0;
}
