// kdmtool against its anchors, each measured in the same run (best of 3, the
// export comparison best of 5 rounds in which the three take turns):
//   sql --format csv of 1 000 000 PICTURES rows  vs  sqlite3 -csv on the
//     same rows in a SQLite file (imported from kdmtool's own CSV);
//   export of 10 000 pictures to JPEG files      vs  DCI_ConvertToStdJPEG
//     called in a loop on the same pictures in memory, and that loop
//     writing each result to a file of its own (the writes' own cost).
// Usage: kdmtool_bench KDMTOOL KDM-BACKUPGEN [DIR]  (files in DIR, default
// /tmp/kdmtool-bench, kept and reused by later runs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "kdmdbi.h"
#include "kdmdci.h"

namespace {

namespace fs = std::filesystem;
constexpr int kRuns = 3;
const char kColumns[] =
    "SELECT PicID, RefPicID, EventID, VideoChID, PicTime, PicCompAlg, PicTopField FROM PICTURES";

double Seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool Run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        return false;
    }
    return true;
}

// Processor seconds (user and system) of the finished child processes.
double ChildCpu() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double OwnCpu() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Best wall time and best processor time of kRuns runs; on a shared
// machine the processor time is the steadier of the two.
struct Times {
    double wall = 1e300;
    double cpu = 1e300;
};

// `cleanup` runs after each run, outside the time.
Times BestOf(const std::string& command, const std::string& cleanup = {}) {
    Times best;
    for (int i = 0; i < kRuns; ++i) {
        const double c0 = ChildCpu();
        const auto t0 = std::chrono::steady_clock::now();
        if (!Run(command))
            return {-1, -1};
        best.wall = std::min(best.wall, Seconds(t0));
        best.cpu = std::min(best.cpu, ChildCpu() - c0);
        if (!cleanup.empty() && !Run(cleanup))
            return {-1, -1};
    }
    return best;
}

std::string Quote(const std::string& s) {
    return "'" + s + "'";
}

struct Picture {
    std::vector<uint8_t> data;
    uint32_t alg;
    int64_t top;
};

std::vector<Picture> LoadPictures(const std::string& file, int count) {
    std::vector<Picture> out;
    KdmHandle db = 0, ds = 0;
    int32_t result = 0;
    if (!DBI_CreateFilebasedMedium(&db, file.c_str(), nullptr) || db == 0 ||
        !Database_Connect(db, &result, nullptr, 0, 0, 0, nullptr) ||
        !Database_CreateDataSet(db, &ds))
        return out;
    const std::string sql = "SELECT PicData, PicCompAlg, PicTopField FROM PICTURES WHERE PicID < " +
                            std::to_string(count);
    KdmField data = nullptr, alg = nullptr, top = nullptr;
    KdmBool got = 0;
    if (DataSet_SetSQLStatement(ds, sql.c_str()) && DataSet_Open(ds) &&
        DataSet_GetField(ds, 0, &data) && DataSet_GetField(ds, 1, &alg) &&
        DataSet_GetField(ds, 2, &top) && DataSet_FetchFirst(ds, &got)) {
        while (got) {
            KdmBlobDesc blob{};
            int64_t a = 0, t = 0;
            Field_AsBlob(data, &blob);
            Field_AsInt64(alg, &a);
            Field_AsInt64(top, &t);
            const auto* p = static_cast<const uint8_t*>(blob.data);
            out.push_back({std::vector<uint8_t>(p, p + blob.length), uint32_t(a), t});
            if (!DataSet_FetchNext(ds, &got))
                break;
        }
    }
    DataSet_Destroy(ds);
    Database_Destroy(db);
    return out;
}

// One picture into `output`, sized as the converter asks; its length, or
// 0 or less when it cannot be converted.
int32_t Convert(const Picture& p, std::vector<uint8_t>& output) {
    DecompressParams params{};
    params.Size = DCI_PARAMS_BASIC_SIZE;
    params.CompAlg = p.alg;
    if (p.top >= 8 && p.top <= 15)
        params.Flags |= DCI_FLAG_HALF_SIZE;
    else if (p.top >= 16 && p.top <= 23)
        params.Flags |= DCI_FLAG_QUARTER_SIZE;
    output.resize(p.data.size() + 2048);
    return DCI_ConvertToStdJPEG(p.data.data(), int32_t(p.data.size()), output.data(),
                                int32_t(output.size()), nullptr, 0, &params);
}

// One pass of the conversions in a loop, in memory; with `dir`, each result
// also written to a file of its own there with open, write and close: what
// the file writes alone cost on this machine, so the export's ratio can be
// read against the part it cannot avoid.
Times ConvertLoop(const std::vector<Picture>& pictures, const fs::path* dir = nullptr) {
    std::vector<uint8_t> output;
    if (dir != nullptr) {
        fs::remove_all(*dir);
        fs::create_directories(*dir);
    }
    size_t bytes = 0, files = 0;
    const double c0 = OwnCpu();
    const auto t0 = std::chrono::steady_clock::now();
    for (const Picture& p : pictures) {
        const int32_t n = Convert(p, output);
        if (n <= 0)
            continue;
        bytes += size_t(n);
        if (dir == nullptr)
            continue;
        const std::string name = (*dir / ("p" + std::to_string(files++) + ".jpg")).string();
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, output.data(), size_t(n)) != n || ::close(fd) != 0)
            return {-1, -1};
    }
    Times t{Seconds(t0), OwnCpu() - c0};
    if (dir != nullptr)
        fs::remove_all(*dir);
    return bytes == 0 ? Times{-1, -1} : t;
}

void KeepBest(Times& best, const Times& run) {
    best.wall = std::min(best.wall, run.wall);
    best.cpu = std::min(best.cpu, run.cpu);
}

} // namespace

int main(int argc, char** argv) {
    // --export: the export comparison only (a short run on a busy machine).
    const bool exportOnly = argc > 1 && std::string(argv[1]) == "--export";
    if (exportOnly) {
        --argc;
        ++argv;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: kdmtool_bench [--export] KDMTOOL KDM-BACKUPGEN [DIR]\n");
        return 2;
    }
    const std::string tool = argv[1], gen = argv[2];
    const fs::path dir = argc > 3 ? argv[3] : "/tmp/kdmtool-bench";
    fs::create_directories(dir);
    const std::string small = (dir / "export.kdm").string();
    if (!exportOnly) {
        const std::string big = (dir / "bench.kdm").string();
        const std::string csv = (dir / "rows.csv").string();
        const std::string lite = (dir / "rows.sqlite").string();
        if (!fs::exists(big) && !Run(Quote(gen) + " " + Quote(big) + " --preset bench >/dev/null"))
            return 1;
        if (!fs::exists(lite)) {
            if (!Run(Quote(tool) + " sql " + Quote(big) + " " + Quote(kColumns) +
                     " --format csv > " + Quote(csv)) ||
                !Run("sqlite3 " + Quote(lite) + " " + Quote(".import --csv " + csv + " PICTURES")))
                return 1;
        }
        const Times sqlite =
            BestOf("sqlite3 -csv -header " + Quote(lite) + " " + Quote(kColumns) + " >/dev/null");
        const Times kdm = BestOf(Quote(tool) + " sql " + Quote(big) + " " + Quote(kColumns) +
                                 " --format csv >/dev/null");
        std::printf("%-40s %7.3f s wall %7.3f s cpu\n", "sqlite3 -csv, 1 000 000 PICTURES rows",
                    sqlite.wall, sqlite.cpu);
        std::printf("%-40s %7.3f s wall %7.3f s cpu   ratio %.2f wall, %.2f cpu (target <= 1.5)\n",
                    "kdmtool sql --format csv", kdm.wall, kdm.cpu, kdm.wall / sqlite.wall,
                    kdm.cpu / sqlite.cpu);
    }

    if (!fs::exists(small) && !Run(Quote(gen) + " " + Quote(small) +
                                   " --events 1000 --pictures 10000 --sources 1 >/dev/null"))
        return 1;
    DCI_Init();
    const std::vector<Picture> pictures = LoadPictures(small, 10000);
    // The three take turns, so that a slower or faster spell of a shared
    // machine reaches each of them, not one alone; the best of each counts.
    constexpr int kExportRounds = 5;
    const fs::path plain = dir / "plain";
    const fs::path out = dir / "export";
    fs::remove_all(out);
    const std::string exportCommand =
        Quote(tool) + " export " + Quote(small) + " " + Quote(out.string()) + " 2>/dev/null";
    Times loop, loopWrite, exported;
    for (int round = 0; round < kExportRounds; ++round) {
        KeepBest(loop, ConvertLoop(pictures));
        KeepBest(loopWrite, ConvertLoop(pictures, &plain));
        const double c0 = ChildCpu();
        const auto t0 = std::chrono::steady_clock::now();
        if (!Run(exportCommand))
            return 1;
        KeepBest(exported, Times{Seconds(t0), ChildCpu() - c0});
        fs::remove_all(out);
        if (loop.wall < 0 || loopWrite.wall < 0)
            return 1;
    }
    DCI_Done();
    const double n = double(pictures.size());
    std::printf("%-40s %7.0f pictures/s wall %7.0f cpu (%zu pictures)\n",
                "DCI_ConvertToStdJPEG in a loop", n / loop.wall, n / loop.cpu, pictures.size());
    std::printf("%-40s %7.0f pictures/s wall %7.0f cpu   throughput ratio %.2f wall, %.2f cpu "
                "(target >= 0.8)\n",
                "kdmtool export (load, convert, write)", n / exported.wall, n / exported.cpu,
                loop.wall / exported.wall, loop.cpu / exported.cpu);
    std::printf("%-40s %7.0f pictures/s wall %7.0f cpu   export's throughput ratio %.2f wall, "
                "%.2f cpu\n",
                "the same, each written to a file", n / loopWrite.wall, n / loopWrite.cpu,
                loopWrite.wall / exported.wall, loopWrite.cpu / exported.cpu);
    return 0;
}
