// A virtual tape made from the input: its first file starts with an intact
// tape header, medium header (medium identifier: the first 16 input bytes)
// and table descriptions; then the input is a list of items, each a kind byte (0 data
// with a 16-bit length and that many bytes, 1 filemark, 2 setmark, 3 a data
// file listed but missing, 4 a layout line of the following 16-bit length)
// until the input ends. Connect as drive 0 (footer or filemark scan), then
// fetch every picture the directories name.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kdmdbi.h"
#include "media/medium_format.h"
#include "platform/config_store.h"
#include "schema/schema.h"

using namespace kdm;

namespace {

// Removed again when the process ends.
struct TTapeDir {
    // Directory that the destructor deletes with everything in it.
    std::string path;
    // The error_code overload of remove_all reports failures through ec instead of throwing, so a
    // failed removal cannot throw during static destruction.
    ~TTapeDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// The function-local static makes the temporary directory and the two TAPE0 settings happen once
// per process, on the first call. Every later call returns the same path. Device is set to
// "vtape:" followed by that directory.
const std::string& TapeDir() {
    static const TTapeDir dir{[] {
        char name[] = "/tmp/kdm-vtape-fuzz-XXXXXX";
        const char* made = mkdtemp(name);
        // When mkdtemp fails, a fixed directory name is used instead.
        const std::string d = made ? made : "/tmp/kdm-vtape-fuzz";
        platform::ConfigStore::Default().Write(
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvorsken\\KDMII\\KdmDBI\\TapeDevices\\TAPE0", "Device",
            platform::MakeString("vtape:" + d));
        platform::ConfigStore::Default().Write(
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvorsken\\KDMII\\KdmDBI\\TapeDevices\\TAPE0",
            "ReadWriteCacheSizeMB", platform::MakeDword(1));
        return d;
    }()};
    return dir.path;
}

// Output order is the tape header (block size 65536), then the medium header, then one table
// description per kept record type. The medium header's tableCount and the descriptions both come
// from the same filtered vector, so the count always equals the number of descriptions.
std::vector<uint8_t> Headers(const KdmGuid& id) {
    std::vector<uint8_t> out;
    media::TTapeHeader mta;
    mta.mediumId = id;
    mta.blockSize = 65536;
    const media::THeaderBytes a = media::Encode(mta);
    out.insert(out.end(), a.begin(), a.end());
    std::vector<uint8_t> types;
    for (uint8_t t : media::BackupRecordTypes())
        if (t < sql::kIdDbeFields)
            types.push_back(t);
    media::TMediumHeader mhd;
    mhd.tableCount = uint32_t(types.size());
    mhd.mediumId = id;
    const media::THeaderBytes h = media::Encode(mhd);
    out.insert(out.end(), h.begin(), h.end());
    for (uint8_t t : types) {
        const auto block =
            media::EncodeTableDescription(media::DescribeTable(*sql::FindSchemaTableById(t)));
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

// Reads at most 500 rows of PICTURES. For each row, a PicData blob with a nonzero length must have
// a non-null data pointer. The dataset is closed only if it opened, and destroyed whenever it was
// created.
void Walk(KdmHandle db) {
    KdmHandle ds = 0;
    if (!Database_CreateDataSet(db, &ds))
        return;
    if (DataSet_SetSQLStatement(ds, "SELECT * FROM PICTURES") && DataSet_Open(ds)) {
        KdmField f = nullptr;
        DataSet_FieldByName(ds, "PicData", &f);
        KdmBool eod = 1, got = 0;
        for (int rows = 0; rows < 500 && DataSet_Eod(ds, &eod) && !eod; ++rows) {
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
    // Inputs shorter than 16 bytes cannot supply the medium identifier. Inputs above 1 MiB are
    // skipped.
    if (size < 16 || size > (1u << 20))
        return 0;
    KdmGuid id;
    std::memcpy(&id, data, sizeof id);
    const std::vector<uint8_t> headers = Headers(id);
    const std::string& dir = TapeDir();
    std::error_code ec;
    // The directory outlives each input, so the previous input's files and layout are removed
    // before new ones are written.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        std::filesystem::remove(e.path(), ec);
    std::string layout = "data first.dat\n";
    std::vector<uint8_t> current = headers; // the first file takes data up to the first mark
    std::string currentName = "first.dat";
    int files = 0;
    // Writes the open file only when it has a name, then clears the name and the bytes. After a
    // mark the name is empty, so the next data item starts a new file.
    auto flush = [&] {
        if (!currentName.empty())
            std::ofstream(dir + "/" + currentName, std::ios::binary)
                .write(reinterpret_cast<const char*>(current.data()),
                       std::streamsize(current.size()));
        currentName.clear();
        current.clear();
    };
    size_t at = 16;
    while (at < size) {
        const uint8_t kind = data[at++];
        // The length is little-endian: the bytes 0x10 0x01 give 272. It is 0 when fewer than two
        // bytes follow the kind.
        const uint16_t length = at + 2 <= size ? uint16_t(data[at] | data[at + 1] << 8) : 0;
        if (kind == 0 || kind == 4) {
            at = std::min(size, at + 2);
            // The length is clamped to what remains. A length of 300 with 100 bytes left copies
            // 100 bytes.
            const size_t n = std::min<size_t>(length, size - at);
            if (kind == 4) {
                layout.append(reinterpret_cast<const char*>(data + at), n);
                layout += "\n";
            } else {
                if (currentName.empty()) {
                    // Data files and missing files share one counter. For example, the items data,
                    // filemark, missing, data lay out first.dat, filemark, missing0.dat, f1.dat.
                    currentName = "f" + std::to_string(files++) + ".dat";
                    layout += "data " + currentName + "\n";
                }
                current.insert(current.end(), data + at, data + at + n);
            }
            at += n;
        } else if (kind == 1 || kind == 2) {
            flush();
            layout += kind == 1 ? "filemark\n" : "setmark\n";
        } else if (kind == 3) {
            flush();
            // The missing file appears only in the layout and is never written.
            layout += "data missing" + std::to_string(files++) + ".dat\n";
        } else {
            // A kind above 4 ends parsing, and the remaining bytes are ignored.
            break;
        }
    }
    flush();
    std::ofstream(dir + "/layout", std::ios::binary) << layout;

    KdmHandle db = 0;
    if (DBI_CreateTapebasedMedium(&db, 0, nullptr) && db != 0) {
        int32_t result = -1;
        if (Database_Connect(db, &result, nullptr, 0, 0, 0, nullptr)) {
            // A result of 0 or 250 to 255 passes the check; any other value fails it. Pictures are
            // walked only on 0.
            fuzz::Check(result == 0 || (result >= 250 && result <= 255));
            if (result == 0)
                Walk(db);
        }
        Database_Destroy(db);
    }
    return 0;
}
