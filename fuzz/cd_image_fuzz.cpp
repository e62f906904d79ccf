// A first-generation CD image around the input: a valid header (flags in
// input byte 0 choose the block count, version and header units, byte 1
// the ring), then one 8 MiB block whose index and trailer are input bytes
// 2..15873 (trailer check value fixed up when flag bit 0 is set) and whose
// data area starts with the rest of the input. Connect, then walk the
// derived tables and fetch every picture.
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "frame/crc32.h"
#include "fuzz_support.h"
#include "kdmdbi.h"
#include "media/kdm1_medium.h"

using namespace kdm;

namespace {

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

void Walk(KdmHandle db, const char* sql, const char* blobField) {
    KdmHandle ds = 0;
    if (!Database_CreateDataSet(db, &ds))
        return;
    if (DataSet_SetSQLStatement(ds, sql) && DataSet_Open(ds)) {
        KdmField f = nullptr;
        if (blobField)
            DataSet_FieldByName(ds, blobField, &f);
        KdmBool eod = 1, got = 0;
        for (int rows = 0; rows < 2000 && DataSet_Eod(ds, &eod) && !eod; ++rows) {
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::PrepareOnce();
    if (size < 2 || size > (1u << 20))
        return 0;
    const uint8_t flags = data[0];
    const uint32_t units = (flags & 8) ? 1 : 0;
    std::vector<uint8_t> header(media::kCdHeaderSize, 0);
    Put32(&header[4], media::kCdMagic);
    Put32(&header[8], (flags & 4) ? media::kCdVersion2 : media::kCdVersion1);
    Put32(&header[16], units);
    header[32] = (flags & 2) ? 2 : 1;
    header[34] = data[1];
    Put32(&header[0], CheckValue(&header[4], header.size() - 4));

    const int fd = memfd_create("kdm-cd-fuzz", 0);
    if (fd < 0)
        return 0;
    const uint64_t dataStart = (units + 1) * uint64_t(media::kCdHeaderSize);
    bool ok = ftruncate(fd, off_t(dataStart + media::kCdBlockSize)) == 0 &&
              pwrite(fd, header.data(), header.size(), 0) == ssize_t(header.size());
    std::vector<uint8_t> tail(media::kCdIndexSize + media::kCdTrailerSize, 0);
    const size_t indexBytes = std::min(size - 2, tail.size());
    std::memcpy(tail.data(), data + 2, indexBytes);
    if (flags & 1) {
        uint8_t* trailer = &tail[media::kCdIndexSize];
        Put32(trailer + 4, media::kCdTrailerMagic);
        Put32(trailer, CheckValue(trailer + 4, media::kCdTrailerSize - 4));
    }
    ok = ok && pwrite(fd, tail.data(), tail.size(), off_t(dataStart + media::kCdIndexOffset)) ==
                   ssize_t(tail.size());
    if (size - 2 > indexBytes) {
        const size_t rest = size - 2 - indexBytes;
        ok = ok && pwrite(fd, data + 2 + indexBytes, rest, off_t(dataStart)) == ssize_t(rest);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    KdmHandle db = 0;
    if (ok && DBI_CreateFilebasedMedium(&db, path.c_str(), nullptr) && db != 0) {
        int32_t result = -1;
        if (Database_Connect(db, &result, nullptr, 0, 0, 0, nullptr)) {
            fuzz::Check(result == 0 || result == 1 || result == 200);
            if (result == 0) {
                Walk(db, "SELECT * FROM PICTURES", "PicData");
                Walk(db, "SELECT * FROM EVENTS", nullptr);
                Walk(db, "SELECT * FROM VIDEOCHANNELS", nullptr);
            }
        }
        Database_Destroy(db);
    }
    close(fd);
    return 0;
}
