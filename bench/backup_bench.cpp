// Writing the pictures of the first N PICTURES rows of a generated `bench`
// backup (1 000 000 pictures) into a new backup file, from the file opened
// locally and, with --remote, from kdmrecorder serving it over loopback,
// against a plain sequential write of the same number of bytes in 1 MiB
// blocks followed by fdatasync. With --tape the same pictures also go onto
// a virtual tape (drive 0 of a configuration store of the run's own), timed
// up to its data files being synced, against the same anchor.
//
// The disk is shared and its speed drifts by a factor of several within
// seconds, so each figure is taken --runs times (default 4), backup and
// anchor back to back with their order alternating, everything written
// before synced first; each run's ratio is printed and the median is the
// figure.
//
// Usage: backup_bench [--rows N] [--runs R] [--small] [--remote] [--tape]
//                     [--full] [--keep] [DIR]
// (default N = 100000, DIR /tmp). 100 000 pictures stay below 2^30 bytes,
// so the first cluster never closes at its limit; --full adds a local run
// of 200 000 rows (about 1.5 GiB) in which it closes at the real 2^30-byte
// limit (the clusters count shows it). --small generates a source of
// 20 000 pictures instead of the bench preset, for a quick smoke run;
// --keep leaves the source in place and reuses it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "backupgen.h"
#include "kdmdbi.h"
#include "platform/config_store.h"
#include "platform/vtape.h"
#include "support/recorder_process.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

[[noreturn]] void Fail(const std::string& what) {
    int32_t code = 0, a = 0, b = 0;
    const char* message = nullptr;
    DBI_GetLastError(&code, &a, &b, &message);
    std::fprintf(stderr, "%s failed: %d %s\n", what.c_str(), code, message ? message : "");
    std::exit(1);
}

int64_t FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

struct Counts {
    int64_t pictures = 0;
    int64_t clusters = 0;
    double userS = 0; // this process's CPU time inside the timing
    double systemS = 0;
};

double CpuSeconds(const timeval& t) {
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

void KDM_API OnReport(KdmUserData user, int32_t code, int64_t, int64_t, const TKdmMediumState*,
                      void* extra) {
    auto* c = reinterpret_cast<Counts*>(user);
    c->pictures += code == 0 && extra != nullptr ? 1 : 0;
    c->clusters += code == 9 ? 1 : 0;
}

// Seconds to back up the first `rows` pictures of db with a writer that
// `create` makes; `settle` runs inside the timing after the backup ends.
double Backup(KdmHandle db, int64_t rows, const std::function<bool(KdmHandle*)>& create,
              Counts* counts, const std::function<void()>& settle = {}) {
    KdmHandle ds = 0;
    const std::string sql = "select * from PICTURES where PicID < " + std::to_string(rows);
    if (!Database_CreateDataSet(db, &ds) || !DataSet_SetSQLStatement(ds, sql.c_str()) ||
        !DataSet_Open(ds))
        Fail("select");
    KdmHandle writer = 0;
    if (!create(&writer))
        Fail("creating the writer");
    rusage r0{}, r1{};
    ::getrusage(RUSAGE_SELF, &r0);
    const auto t0 = std::chrono::steady_clock::now();
    int32_t result = -1;
    if (!BackupWriter_InitializeBackup(writer, OnReport, reinterpret_cast<KdmUserData>(counts), 0,
                                       &result) ||
        result != 0)
        Fail("InitializeBackup (" + std::to_string(result) + ")");
    if (!BackupWriter_StorePictureDataSet(writer, ds, 0, 0, &result) || result != 0)
        Fail("StorePictureDataSet");
    if (!BackupWriter_FinalizeBackup(writer, 0))
        Fail("FinalizeBackup");
    if (settle)
        settle();
    const double s = Seconds(t0);
    ::getrusage(RUSAGE_SELF, &r1);
    counts->userS = CpuSeconds(r1.ru_utime) - CpuSeconds(r0.ru_utime);
    counts->systemS = CpuSeconds(r1.ru_stime) - CpuSeconds(r0.ru_stime);
    BackupWriter_Destroy(writer);
    DataSet_Destroy(ds);
    return s;
}

double BackupToFile(KdmHandle db, int64_t rows, const std::string& out, Counts* counts) {
    std::remove(out.c_str());
    return Backup(
        db, rows, [&](KdmHandle* w) { return DBI_CreateKdmFileWriter(w, out.c_str()) != 0; },
        counts);
}

// The data files of a virtual tape, in layout order.
std::vector<std::string> TapeFiles(const std::string& tape) {
    std::vector<std::string> out;
    std::ifstream layout(tape + "/layout");
    for (std::string line; std::getline(layout, line);)
        if (line.rfind("data ", 0) == 0)
            out.push_back(tape + "/" + line.substr(5));
    return out;
}

// Seconds to write `bytes` in 1 MiB blocks and fdatasync them.
double PlainWrite(const std::string& path, int64_t bytes) {
    std::vector<char> block(1 << 20, 'x');
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        Fail("open " + path);
    for (int64_t left = bytes; left > 0;) {
        const size_t n = size_t(std::min<int64_t>(left, int64_t(block.size())));
        if (::write(fd, block.data(), n) != ssize_t(n))
            Fail("write " + path);
        left -= int64_t(n);
    }
    if (::fdatasync(fd) != 0)
        Fail("fdatasync");
    ::close(fd);
    const double s = Seconds(t0);
    std::remove(path.c_str());
    return s;
}

void Print(const char* what, double s, int64_t bytes, const char* extra = "") {
    std::printf("  %-26s %9.3f s  %7.1f MiB/s%s\n", what, s, double(bytes) / 1048576.0 / s, extra);
}

// Runs `backup` and the anchor `runs` times, back to back with alternating
// order after syncing what earlier steps left dirty; prints every run and
// the median ratio. `backup` returns its seconds and sets the bytes it wrote
// (the same in every run: the anchor of an anchor-first run uses the last).
void Measure(const char* what, int runs, const std::string& plain,
             const std::function<double(int64_t* bytes, Counts*)>& backup, bool target = true) {
    std::printf("%s\n", what);
    std::vector<double> ratios;
    int64_t bytes = 0;
    for (int i = 0; i < runs; ++i) {
        Counts c;
        double backupS = 0, plainS = 0;
        ::sync();
        if (i % 2 == 0 || bytes == 0) {
            backupS = backup(&bytes, &c);
            ::sync();
            plainS = PlainWrite(plain, bytes);
        } else {
            plainS = PlainWrite(plain, bytes);
            ::sync();
            backupS = backup(&bytes, &c);
        }
        char extra[128];
        std::snprintf(extra, sizeof extra, "  (%lld pictures, %lld clusters, cpu %.2f+%.2f s)",
                      static_cast<long long>(c.pictures), static_cast<long long>(c.clusters),
                      c.userS, c.systemS);
        Print("backup", backupS, bytes, extra);
        Print("plain write + fdatasync", plainS, bytes);
        ratios.push_back(plainS / backupS);
        std::printf("  %-26s %9.2f\n", "ratio", ratios.back());
    }
    std::sort(ratios.begin(), ratios.end());
    const size_t m = ratios.size() / 2;
    const double median = ratios.size() % 2 != 0 ? ratios[m] : (ratios[m - 1] + ratios[m]) / 2;
    std::printf("  %-26s %9.2f%s\n\n", "median throughput ratio", median,
                target ? "  (target >= 0.70)" : "");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    int64_t rows = 100000;
    int runs = 4;
    bool small = false, remote = false, tape = false, full = false, keep = false;
    std::string dir = "/tmp";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rows" && i + 1 < argc)
            rows = std::atoll(argv[++i]);
        else if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--full")
            full = true;
        else if (a == "--small")
            small = true;
        else if (a == "--remote")
            remote = true;
        else if (a == "--tape")
            tape = true;
        else if (a == "--keep")
            keep = true;
        else
            dir = a;
    }
    kdmgen::TBackupContents contents;
    kdmgen::ApplyPreset("bench", contents);
    if (small) {
        contents.events = 2000;
        contents.pictures = 20000;
        rows = std::min<int64_t>(rows, contents.pictures);
    }
    // The shared library reads its store as it loads: the run's own store
    // is written first, then the program starts again with it.
    const std::string store = dir + "/kdm-backup-bench.reg";
    const std::string vtape = dir + "/kdm-backup-bench.vtape";
    const char* current = std::getenv("KDM_REGISTRY_FILE");
    if (tape && (current == nullptr || store != current)) {
        ::setenv("KDM_REGISTRY_FILE", store.c_str(), 1);
        kdm::platform::ConfigStore::ResetDefaultForTesting();
        kdm::platform::ConfigStore::Default().Write(
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvorsken\\KDMII\\KdmDBI\\TapeDevices\\TAPE0", "Device",
            kdm::platform::MakeString("vtape:" + vtape));
        ::execv("/proc/self/exe", argv);
        Fail("restarting with the store " + store);
    }
    const std::string source =
        dir + (small ? "/kdm-backup-bench-small.kdm" : "/kdm-backup-bench-source.kdm");
    const std::string out = dir + "/kdm-backup-bench-out.kdm";
    const std::string plain = dir + "/kdm-backup-bench-plain.bin";
    if (!keep || FileSize(source) <= 0)
        kdmgen::WriteBackup(contents, source);

    // The generated source is on the disk before anything is timed.
    ::sync();

    KdmHandle db = 0;
    int32_t result = -1, info = 0;
    if (!DBI_CreateFilebasedMedium(&db, source.c_str(), nullptr) || db == 0 ||
        !Database_Connect(db, &result, nullptr, 0, 0, 0, &info) || result != 0)
        Fail("open source");
    auto toFile = [&](KdmHandle from, int64_t n) {
        return [&, from, n](int64_t* bytes, Counts* c) {
            const double s = BackupToFile(from, n, out, c);
            *bytes = FileSize(out);
            std::remove(out.c_str());
            return s;
        };
    };
    Measure("backup from a local database", runs, plain, toFile(db, rows));

    if (tape) {
        kdm::platform::VirtualTapeConfig config;
        // Room for every run's pictures at about 8 KiB each, and then some.
        config.capacity = std::max<int64_t>(config.capacity, rows * 8192 * 4);
        // A tape drive has the bytes once it took them: the data files are
        // synced inside the timing, as the anchor is.
        Measure(
            "backup to the virtual tape", runs, plain,
            [&](int64_t* bytes, Counts* c) {
                std::error_code ec;
                std::filesystem::remove_all(vtape, ec);
                if (!kdm::platform::CreateVirtualTape(vtape, config))
                    Fail("creating the virtual tape " + vtape);
                ::sync();
                const double s = Backup(
                    db, rows, [](KdmHandle* w) { return DBI_CreateKdmTapeWriter(w, 0) != 0; }, c,
                    [&] {
                        for (const std::string& f : TapeFiles(vtape)) {
                            const int fd = ::open(f.c_str(), O_RDONLY);
                            if (fd < 0 || ::fdatasync(fd) != 0)
                                Fail("fdatasync " + f);
                            ::close(fd);
                        }
                    });
                // The anchor writes what the tape's data files hold.
                *bytes = 0;
                for (const std::string& f : TapeFiles(vtape))
                    *bytes += FileSize(f);
                std::filesystem::remove_all(vtape, ec);
                return s;
            },
            false);
        std::remove(store.c_str());
    }

    if (full) {
        // 200 000 pictures are about 1.5 GiB: the first cluster closes at
        // the real 2^30-byte limit and a second one follows.
        const int64_t fullRows = std::max<int64_t>(rows, 200000);
        const std::string what = "backup from a local database, " + std::to_string(fullRows) +
                                 " rows (real 2^30-byte cluster limit)";
        Measure(what.c_str(), runs, plain, toFile(db, fullRows));
    }
    Database_Destroy(db);

    if (remote) {
        kdm::test::RecorderProcess server({"--account", "bench:bench", "--database", source});
        if (!server.Started())
            Fail("kdmrecorder: " + server.StartError());
        KdmHandle rdb = 0;
        if (!DBI_CreateRemoteDatabase(&rdb, "bench", server.Address().c_str(), "bench", "bench",
                                      nullptr, nullptr, nullptr) ||
            !Database_Connect(rdb, &result, nullptr, 0, 0, 0, &info) || result != 0)
            Fail("connect kdmrecorder");
        Measure("backup from kdmrecorder", runs, plain, toFile(rdb, rows));
        Database_Destroy(rdb);
        server.Stop();
    }
    if (!keep)
        std::remove(source.c_str());
    return 0;
}
