// Any bytes behind a valid medium header and its table descriptions, read
// as a backup file: connect, then walk PICTURES and EVENTS and fetch every
// picture and event blob the records point at. The header takes its medium
// identifier from bytes 8..23 of the input, so inputs that start with a
// cluster header of a generated file reach its directories.
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "frame/exceptions.h"
#include "fuzz_support.h"
#include "media/kdm2_medium.h"
#include "media/medium_format.h"
#include "schema/schema.h"

using namespace kdm;

namespace {

std::vector<uint8_t> HeaderAndDescriptions(const uint8_t* data, size_t size) {
    std::vector<uint8_t> file;
    std::vector<uint8_t> types;
    for (uint8_t t : media::BackupRecordTypes())
        if (t < sql::kIdDbeFields)
            types.push_back(t);
    media::TMediumHeader h;
    h.tableCount = static_cast<uint32_t>(types.size());
    if (size >= 24)
        std::memcpy(&h.mediumId, data + 8, 16);
    const media::THeaderBytes mhd = media::Encode(h);
    file.insert(file.end(), mhd.begin(), mhd.end());
    for (uint8_t t : types) {
        const auto block =
            media::EncodeTableDescription(media::DescribeTable(*sql::FindSchemaTableById(t)));
        file.insert(file.end(), block.begin(), block.end());
    }
    return file;
}

struct Walk {
    KdmHandle db;
    void Table(const char* sql, const char* blobField) {
        KdmHandle ds = 0;
        if (!Database_CreateDataSet(db, &ds))
            return;
        if (DataSet_SetSQLStatement(ds, sql) && DataSet_Open(ds)) {
            KdmField f = nullptr;
            DataSet_FieldByName(ds, blobField, &f);
            KdmBool eod = 1, got = 0;
            for (int rows = 0; rows < 5000 && DataSet_Eod(ds, &eod) && !eod; ++rows) {
                KdmBlobDesc blob{};
                if (f && Field_AsBlob(f, &blob) && blob.length > 0)
                    fuzz::Check(blob.data != nullptr);
                if (!DataSet_FetchNext(ds, &got))
                    break;
            }
            DataSet_Close(ds);
        }
        DataSet_Destroy(ds);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::PrepareOnce();
    if (size > (4u << 20))
        return 0;
    const int fd = memfd_create("kdm-backup-fuzz", 0);
    if (fd < 0)
        return 0;
    std::vector<uint8_t> file = HeaderAndDescriptions(data, size);
    if (size)
        file.insert(file.end(), data, data + size);
    bool written = write(fd, file.data(), file.size()) == ssize_t(file.size());
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // Inputs of odd length load with the read-ahead and block-writer
    // threads from the first cluster on, the others on one thread.
    media::TKdm2BackupFile::SetPipelineThreshold(size % 2 ? 0 : UINT64_MAX);
    KdmHandle db = 0;
    if (written && DBI_CreateFilebasedMedium(&db, path.c_str(), nullptr) && db != 0) {
        int32_t result = -1;
        if (Database_Connect(db, &result, nullptr, 0, 0, 0, nullptr)) {
            fuzz::Check(result == 0 || result == 200 || result == 204);
            if (result == 0) {
                Walk w{db};
                w.Table("SELECT * FROM PICTURES", "PicData");
                w.Table("SELECT * FROM EVENTS", "EventData");
                w.Table("SELECT PicID, EventStartTime FROM PICTURES JOIN EVENTS ON "
                        "PICTURES.EventID = EVENTS.EventID",
                        "PicID");
            }
        }
        Database_Destroy(db);
    }
    close(fd);
    return 0;
}
