// Loading the other carriers against reading the same bytes with cat, in
// one run: a first-generation CD image of about 700 MB (its index is small,
// pictures are read on demand), and a virtual tape holding the `bench`
// backup next to the backup file itself (the tape's ratio is compared with
// the file's). Also the peak resident memory of each load.
//
// Usage: media_carrier_bench [--small] [--keep] [DIR]  (files go to DIR,
// default /tmp). --small: a two-block image and the `demo` backup, a smoke
// run of seconds; --keep reuses files that exist.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "backupgen.h"
#include "cdgen.h"
#include "kdmdbi.h"
#include "platform/config_store.h"
#include "tapegen.h"

namespace {

constexpr int kRuns = 3;

double Ms(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double PeakRssMiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atof(line.c_str() + 6) / 1024.0;
    return -1;
}
void ResetPeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double CatMs(const std::string& files) {
    double best = 1e300;
    for (int i = 0; i < kRuns; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (std::system(("cat " + files + " > /dev/null").c_str()) != 0)
            std::exit(1);
        best = std::min(best, Ms(t0));
    }
    return best;
}

// Best of kRuns connects; the peak memory of the last one.
double LoadMs(const std::function<KdmHandle()>& create, double* rss, int64_t* pictures) {
    double best = 1e300;
    for (int i = 0; i < kRuns; ++i) {
        ResetPeakRss();
        const auto t0 = std::chrono::steady_clock::now();
        KdmHandle db = create();
        int32_t result = -1;
        if (db == 0 || !Database_Connect(db, &result, nullptr, 0, 0, 0, nullptr) || result != 0) {
            std::fprintf(stderr, "connect failed (%d)\n", result);
            std::exit(1);
        }
        best = std::min(best, Ms(t0));
        *rss = PeakRssMiB();
        KdmHandle ds = 0;
        KdmBool eod = 1, got = 0;
        *pictures = 0;
        if (Database_CreateDataSet(db, &ds) &&
            DataSet_SetSQLStatement(ds, "SELECT PicID FROM PICTURES") && DataSet_Open(ds)) {
            while (DataSet_Eod(ds, &eod) && !eod) {
                ++*pictures;
                if (!DataSet_FetchNext(ds, &got))
                    break;
            }
        }
        DataSet_Destroy(ds);
        Database_Destroy(db);
    }
    return best;
}

void Row(const char* what, double ms, double catMs, double rss, int64_t pictures) {
    std::printf("%-32s kdm %9.1f ms  cat %9.1f ms  ratio %6.2f  peak RSS %7.1f MiB  %lld "
                "pictures\n",
                what, ms, catMs, ms / catMs, rss, static_cast<long long>(pictures));
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string dir = "/tmp";
    bool small = false, keep = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--small"))
            small = true;
        else if (!std::strcmp(argv[i], "--keep"))
            keep = true;
        else
            dir = argv[i];
    }
    // The tape is drive 0 of a configuration store of the run's own.
    const std::string store = dir + "/kdm-carrier-bench.reg";
    setenv("KDM_REGISTRY_FILE", store.c_str(), 1);
    kdm::platform::ConfigStore::ResetDefaultForTesting();

    // CD image: 83 blocks of 8 MiB are about 700 MB.
    const std::string image = dir + "/kdm-carrier-bench.img";
    kdmgen::TCdContents cd;
    cd.picturesPerBlock = 240; // fewer than fit, so the block count and size are fixed
    cd.pictures = small ? 600 : 83 * cd.picturesPerBlock;
    cd.cameras = 16;
    cd.scenes = 4;
    auto t0 = std::chrono::steady_clock::now();
    if (!keep || !std::filesystem::exists(image)) {
        const kdmgen::TCdLayout l = kdmgen::WriteCdImage(cd, image);
        std::printf("generated %s: %.1f MiB, %d blocks in %.0f ms\n", image.c_str(),
                    l.size / 1048576.0, l.blocks, Ms(t0));
    }
    double rss = 0;
    int64_t pictures = 0;
    const double cdCat = CatMs("'" + image + "'");
    const double cdMs = LoadMs(
        [&] {
            KdmHandle h = 0;
            DBI_CreateFilebasedMedium(&h, image.c_str(), nullptr);
            return h;
        },
        &rss, &pictures);
    Row("load the CD image", cdMs, cdCat, rss, pictures);

    // The backup file and the same backup on a virtual tape.
    kdmgen::TBackupContents contents;
    kdmgen::ApplyPreset(small ? "demo" : "bench", contents);
    const std::string file = dir + "/kdm-carrier-bench.kdm";
    const std::string tape = dir + "/kdm-carrier-bench.vtape";
    t0 = std::chrono::steady_clock::now();
    if (!keep || !std::filesystem::exists(file))
        kdmgen::WriteBackup(contents, file);
    if (!keep || !std::filesystem::exists(tape + "/layout")) {
        const kdmgen::TTapeLayout l = kdmgen::WriteBackupTape(contents, tape, {});
        std::printf("generated %s and %s: %zu clusters in %.0f ms\n", file.c_str(), tape.c_str(),
                    l.directories.size(), Ms(t0));
    }
    const double fileCat = CatMs("'" + file + "'");
    const double fileMs = LoadMs(
        [&] {
            KdmHandle h = 0;
            DBI_CreateFilebasedMedium(&h, file.c_str(), nullptr);
            return h;
        },
        &rss, &pictures);
    Row("load the backup file", fileMs, fileCat, rss, pictures);

    kdm::platform::ConfigStore::Default().Write(
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvorsken\\KDMII\\KdmDBI\\TapeDevices\\TAPE0", "Device",
        kdm::platform::MakeString("vtape:" + tape));
    std::string tapeFiles;
    std::ifstream layout(tape + "/layout");
    for (std::string line; std::getline(layout, line);)
        if (line.rfind("data ", 0) == 0)
            tapeFiles += " '" + tape + "/" + line.substr(5) + "'";
    const double tapeCat = CatMs(tapeFiles);
    const double tapeMs = LoadMs(
        [&] {
            KdmHandle h = 0;
            DBI_CreateTapebasedMedium(&h, 0, nullptr);
            return h;
        },
        &rss, &pictures);
    Row("load the virtual tape", tapeMs, tapeCat, rss, pictures);
    std::printf("tape ratio against the file's: %.2f\n", (tapeMs / tapeCat) / (fileMs / fileCat));
    if (!keep) {
        std::filesystem::remove(image);
        std::filesystem::remove(file);
        std::filesystem::remove_all(tape);
        std::filesystem::remove(store);
        std::filesystem::remove(store + ".lock");
    }
    return 0;
}
