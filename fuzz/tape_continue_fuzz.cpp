// A virtual tape from the input, continued by the tape writer: whatever
// follows the intact headers (tape header, medium header with the medium
// identifier of the first 16 input bytes, the writer's table descriptions),
// the writer's scan (footer or filemark walk) must take the tape, finishing
// must leave a tape the reader loads or finds without a directory. After
// the identifier the input is a list of items: kind 0 data (a 16-bit length
// and that many bytes, appended to the current data file), 1 a filemark;
// anything else ends the list.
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

struct TTapeDir {
    std::string path;
    ~TTapeDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

const std::string& TapeDir() {
    static const TTapeDir dir{[] {
        char name[] = "/tmp/kdm-tape-continue-fuzz-XXXXXX";
        const char* made = mkdtemp(name);
        const std::string d = made ? made : "/tmp/kdm-tape-continue-fuzz";
        const char* key =
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvorsken\\KDMII\\KdmDBI\\TapeDevices\\TAPE0";
        platform::ConfigStore::Default().Write(key, "Device", platform::MakeString("vtape:" + d));
        platform::ConfigStore::Default().Write(key, "ReadWriteCacheSizeMB", platform::MakeDword(1));
        return d;
    }()};
    return dir.path;
}

// The headers as the tape writer writes them, padded to the first block.
std::vector<uint8_t> Headers(const KdmGuid& id) {
    static const uint8_t kTables[] = {
        sql::kIdPictures,    sql::kIdEvents,    sql::kIdVideoChannels, sql::kIdEventTypes,
        sql::kIdVideoGroups, sql::kIdRecorders, sql::kIdRingBuffers};
    std::vector<uint8_t> out;
    media::TTapeHeader mta;
    mta.mediumId = id;
    mta.blockSize = 65536;
    const media::THeaderBytes a = media::Encode(mta);
    out.insert(out.end(), a.begin(), a.end());
    media::TMediumHeader mhd;
    mhd.tableCount = sizeof kTables;
    mhd.mediumId = id;
    const media::THeaderBytes h = media::Encode(mhd);
    out.insert(out.end(), h.begin(), h.end());
    for (uint8_t t : kTables) {
        const auto block =
            media::EncodeTableDescription(media::DescribeTable(*sql::FindSchemaTableById(t)));
        out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(65536, 0);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::PrepareOnce();
    if (size < 16 || size > (1u << 20))
        return 0;
    KdmGuid id;
    std::memcpy(&id, data, sizeof id);
    const std::string& dir = TapeDir();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        std::filesystem::remove(e.path(), ec);
    std::string layout;
    std::vector<uint8_t> current = Headers(id);
    int files = 0;
    auto flush = [&] {
        if (current.empty())
            return;
        const std::string name = "f" + std::to_string(files++) + ".dat";
        std::ofstream(dir + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(current.data()), std::streamsize(current.size()));
        layout += "data " + name + "\n";
        current.clear();
    };
    for (size_t at = 16; at < size;) {
        const uint8_t kind = data[at++];
        if (kind == 0) {
            const uint16_t length = at + 2 <= size ? uint16_t(data[at] | data[at + 1] << 8) : 0;
            at = std::min(size, at + 2);
            const size_t n = std::min<size_t>(length, size - at);
            current.insert(current.end(), data + at, data + at + n);
            at += n;
        } else if (kind == 1) {
            flush();
            layout += "filemark\n";
        } else {
            break;
        }
    }
    flush();
    std::ofstream(dir + "/layout", std::ios::binary) << layout;

    KdmHandle writer = 0;
    fuzz::Check(DBI_CreateKdmTapeWriter(&writer, 0));
    int32_t result = -1;
    // No callback: a compatible backup is continued.
    fuzz::Check(BackupWriter_InitializeBackup(writer, nullptr, 0, 0, &result));
    fuzz::Check(result == 0);
    fuzz::Check(BackupWriter_FinalizeBackup(writer, 0));
    BackupWriter_Destroy(writer);

    KdmHandle db = 0;
    fuzz::Check(DBI_CreateTapebasedMedium(&db, 0, nullptr) && db != 0);
    int32_t connect = -1;
    fuzz::Check(Database_Connect(db, &connect, nullptr, 0, 0, 0, nullptr));
    fuzz::Check(connect == 0 || connect == 253);
    Database_Destroy(db);
    return 0;
}
