// A generated `bench` backup file (100 000 events, 1 000 000 pictures)
// opened through DBI_CreateFilebasedMedium and queried through the dataset
// exports, against SQLite on the same rows in a database file with a warm
// page cache. Also the load time against reading the file with cat, and
// the peak resident memory of loading and of a full scan.
//
// Usage: media_bench [--only TEXT] [--keep] [DIR]  (the files are written
// there, default /tmp). --only runs just the comparisons whose name holds
// TEXT, without the full scan; --keep leaves both files in place and reuses
// them when they exist, for repeated runs while tuning one comparison.
//
// media_bench --scale [DIR]: the load against cat for backups of 1, 4 and
// 16 times the bench file (generated into a fresh directory under DIR and
// removed afterwards), with the peak memory of loading and of a full scan.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "backupgen.h"
#include "kdmdbi.h"

namespace {

constexpr int kRuns = 3;
constexpr int kLookups = 10000;

// Milliseconds elapsed on the steady clock since t0, as a fraction, so short runs keep their
// sub-millisecond part.
double Ms(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Runs the measured work kRuns times and returns the shortest wall time. *result is overwritten
// each run, so it holds the row count of the last run. Report compares that count with the other
// engine's.
double BestMs(const std::function<int64_t()>& run, int64_t* result) {
    double best = 1e300;
    for (int i = 0; i < kRuns; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        *result = run();
        best = std::min(best, Ms(t0));
    }
    return best;
}

// Peak resident set since the last reset, in MiB.
double PeakRssMiB() {
    // VmHWM is the kernel's high-water mark of resident memory in kB. The text after the
    // six-character tag is parsed by atof and divided by 1024, so 204800 kB reads as 200.0 MiB. If
    // no such line is found, the result is -1.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atof(line.c_str() + 6) / 1024.0;
    return -1;
}
void ResetPeakRss() {
    // On Linux, writing 5 to clear_refs resets VmHWM to the current resident size. A following
    // PeakRssMiB then covers only what happens after this call.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Any SQL error prints SQLite's message and ends the process at once, with no cleanup of open
// handles or files.
void Exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s\n", error);
        std::exit(1);
    }
}

// Counts result rows by stepping the statement until it stops returning SQLITE_ROW. The column
// values are never read, matching KdmRows, which only walks the rows. A statement that fails to
// prepare ends the process.
int64_t SqliteRows(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s\n  %s\n", sqlite3_errmsg(db), sql.c_str());
        std::exit(1);
    }
    int64_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW)
        ++n;
    sqlite3_finalize(st);
    return n;
}

// Prints the message from the library's last error and exits. The three numeric codes are fetched
// but not shown. m starts as an empty string so the print has text even if no message is set.
void Fail(const std::string& what) {
    int32_t c, a, b;
    const char* m = "";
    DBI_GetLastError(&c, &a, &b, &m);
    std::fprintf(stderr, "%s: %s\n", what.c_str(), m);
    std::exit(1);
}

// Opens, walks forward (or from the last row backwards), counts, closes.
int64_t KdmRows(KdmHandle ds, const std::string& sql, bool backwards = false) {
    // Options 1 asks the dataset for backward walking and 0 for forward. A failure in setting the
    // statement, setting the options or opening goes to Fail with the SQL as context.
    if (!DataSet_SetSQLStatement(ds, sql.c_str()) || !DataSet_SetOptions(ds, backwards ? 1 : 0) ||
        !DataSet_Open(ds))
        Fail(sql);
    int64_t n = 0;
    // at starts true, so a failing Eod or Bod call leaves the loop before any row is counted.
    KdmBool at = 1, got = 0;
    if (backwards) {
        // Backwards, the walk starts at the last row and counts until Bod reports the beginning.
        // Forward, it counts until Eod. A failing fetch also stops the count.
        DataSet_FetchLast(ds, &got);
        while (DataSet_Bod(ds, &at) && !at) {
            ++n;
            if (!DataSet_FetchPrev(ds, &got))
                break;
        }
    } else {
        while (DataSet_Eod(ds, &at) && !at) {
            ++n;
            if (!DataSet_FetchNext(ds, &got))
                break;
        }
    }
    // Closing leaves ds reusable, so the same dataset handle serves every query in the run.
    DataSet_Close(ds);
    return n;
}

// Flattens a day and a millisecond-of-day into one integer, so SQLite can compare times as plain
// numbers. For example, day 2 with ms 500 gives 2*86400000+500 = 172800500.
int64_t Ticks(kdm::TNativeDateTime t) {
    return int64_t(t.day) * 86400000 + t.ms;
}

// Formats a time as year/month/day hour:minute:second,millisecond. The KDM queries below quote
// this text as their time literal.
std::string TimeText(kdm::TNativeDateTime t) {
    const kdm::TGenericDateTime g = kdm::NativeToGeneric(t);
    char b[40];
    std::snprintf(b, sizeof b, "%04u/%02u/%02u %02u:%02u:%02u,%03u", g.year, g.month, g.day, g.hour,
                  g.minute, g.second, g.millisecond);
    return b;
}

// Set by --only: comparisons whose name does not hold it are skipped.
const char* g_only = nullptr;

// A plain substring test on the comparison's name. Without --only, every comparison runs.
bool Wanted(const char* name) {
    return g_only == nullptr || std::strstr(name, g_only) != nullptr;
}

bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// ratio is kdm over sqlite, so a value above 1 means the KDM side took longer. MISMATCH flags
// differing row counts, meaning the two queries did not select the same rows.
void Report(const char* name, double kdmMs, int64_t kdmRows, double liteMs, int64_t liteRows) {
    std::printf("%-40s kdm %9.1f ms  sqlite %9.1f ms  ratio %6.2f  rows %lld/%lld%s\n", name, kdmMs,
                liteMs, kdmMs / liteMs, static_cast<long long>(kdmRows),
                static_cast<long long>(liteRows), kdmRows == liteRows ? "" : "  MISMATCH");
}

// Journal and sync are off and all inserts run in one transaction, which keeps the fill time down.
// The database file is a throwaway copy.
void FillSqlite(sqlite3* lite, const kdmgen::TBackupContents& contents) {
    Exec(lite, "PRAGMA journal_mode=OFF");
    Exec(lite, "PRAGMA synchronous=OFF");
    Exec(lite, "CREATE TABLE events (EventID INTEGER PRIMARY KEY, EventTypeID INTEGER, "
               "EventStartTime INTEGER, EventKind INTEGER, EventParam1 INTEGER, "
               "EventParam2 INTEGER, EventParam3 INTEGER, EventParam4 INTEGER, "
               "EventDouble1 REAL, EventDouble2 REAL, EventText1 TEXT, EventText2 TEXT, "
               "EventData INTEGER)");
    Exec(lite, "CREATE TABLE pictures (PicID INTEGER PRIMARY KEY, EventID INTEGER, "
               "VideoChID INTEGER, PicTime INTEGER, PicCompAlg INTEGER, PicTopField INTEGER)");
    Exec(lite, "BEGIN");
    sqlite3_stmt* ins;
    sqlite3_prepare_v2(lite, "INSERT INTO events VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)", -1, &ins,
                       nullptr);
    // A zero from the generator is stored as NULL, so the SQLite rows show the same absent values
    // as the backup.
    auto bindOrNull = [&](int col, int64_t v) {
        if (v)
            sqlite3_bind_int64(ins, col, v);
        else
            sqlite3_bind_null(ins, col);
    };
    // One source: the translated key of record i of a table is i, and the
    // translated type key is the type's index.
    for (int i = 0; i < contents.events; ++i) {
        const kdmgen::TEventDesc e = kdmgen::EventOf(contents, 0, i);
        sqlite3_bind_int64(ins, 1, i);
        sqlite3_bind_int64(ins, 2, e.typeIndex);
        sqlite3_bind_int64(ins, 3, Ticks(e.start));
        // EventKind is 2 for events of type index 0 and 1 for every other type.
        sqlite3_bind_int64(ins, 4, e.typeIndex == 0 ? 2 : 1);
        bindOrNull(5, e.nationality);
        bindOrNull(6, e.docNo);
        bindOrNull(7, e.nameLanguage);
        bindOrNull(8, e.companyLanguage);
        if (e.freeLanguage)
            sqlite3_bind_double(ins, 9, e.freeLanguage);
        else
            sqlite3_bind_null(ins, 9);
        // EventDouble2 is always NULL on this side.
        sqlite3_bind_null(ins, 10);
        if (e.name.empty())
            sqlite3_bind_null(ins, 11);
        else
            sqlite3_bind_text(ins, 11, e.name.c_str(), -1, SQLITE_TRANSIENT);
        if (e.company.empty())
            sqlite3_bind_null(ins, 12);
        else
            sqlite3_bind_text(ins, 12, e.company.c_str(), -1, SQLITE_TRANSIENT);
        // Shifted by one before the zero test, so a freeText of -1 becomes NULL and 0 is stored as
        // 1.
        bindOrNull(13, e.freeText + 1);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_prepare_v2(lite, "INSERT INTO pictures VALUES (?,?,?,?,?,?)", -1, &ins, nullptr);
    for (int j = 0; j < contents.pictures; ++j) {
        const kdmgen::TPictureDesc p = kdmgen::PictureOf(contents, 0, j);
        sqlite3_bind_int64(ins, 1, j);
        sqlite3_bind_int64(ins, 2, p.event);
        sqlite3_bind_int64(ins, 3, p.channel);
        sqlite3_bind_int64(ins, 4, Ticks(p.time));
        sqlite3_bind_int64(ins, 5, p.compAlg);
        sqlite3_bind_int64(ins, 6, p.topField);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    Exec(lite, "COMMIT");
}

// CPU time consumed so far on the given clock, in milliseconds. The difference of two readings
// gives the CPU spent between them.
double CpuMs(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The anchor for load times: the best of kRuns sequential reads of the whole file through cat into
// /dev/null. After the first run, the bytes are likely in the page cache.
double BestCatMs(const std::string& file) {
    double best = 1e300;
    for (int i = 0; i < kRuns; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (std::system(("cat '" + file + "' > /dev/null").c_str()) != 0)
            Fail("cat " + file);
        best = std::min(best, Ms(t0));
    }
    return best;
}

// wallMs starts huge so the first run always becomes the fastest. Both CPU figures belong to
// whichever run set wallMs.
struct LoadFigures {
    double wallMs = 1e300;
    double mainCpuMs = 0; // of the fastest run: the thread that connects
    double cpuMs = 0;     // of the fastest run: all threads
    double peakMiB = 0;
};

// Connects (best of kRuns); *db keeps the last connected database.
LoadFigures MeasureLoad(const std::string& file, KdmHandle* db) {
    LoadFigures f;
    for (int i = 0; i < kRuns; ++i) {
        if (*db != 0) {
            Database_Disconnect(*db);
            Database_Destroy(*db);
            *db = 0;
        }
        // The reset before creating the medium makes peakMiB cover this run's creation and
        // connection. The peak is read after connecting and kept as the maximum over all runs.
        ResetPeakRss();
        const double main0 = CpuMs(CLOCK_THREAD_CPUTIME_ID);
        const double all0 = CpuMs(CLOCK_PROCESS_CPUTIME_ID);
        const auto t0 = std::chrono::steady_clock::now();
        int32_t result = -1;
        // Creation must succeed and yield a non-zero handle, and Connect must report result 0.
        // Anything else ends the process.
        if (!DBI_CreateFilebasedMedium(db, file.c_str(), nullptr) || *db == 0)
            Fail("create");
        if (!Database_Connect(*db, &result, nullptr, 0, 0, 0, nullptr) || result != 0)
            Fail("connect " + std::to_string(result));
        const double wall = Ms(t0);
        if (wall < f.wallMs) {
            f.wallMs = wall;
            f.mainCpuMs = CpuMs(CLOCK_THREAD_CPUTIME_ID) - main0;
            f.cpuMs = CpuMs(CLOCK_PROCESS_CPUTIME_ID) - all0;
        }
        f.peakMiB = std::max(f.peakMiB, PeakRssMiB());
    }
    return f;
}

// Load time against cat as the backup grows.
int ScaleRun(const std::string& dir) {
    // mkdtemp replaces the six X characters in place, which needs the writable buffer that
    // std::string::data gives since C++17.
    std::string pattern = dir + "/kdm-media-scale-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string temp = pattern;
    std::printf("%6s %10s %10s %9s %7s %12s %10s %10s %12s %10s\n", "size", "MiB", "load ms",
                "cat ms", "ratio", "main cpu ms", "cpu ms", "load MiB", "scan ms", "scan MiB");
    for (int factor : {1, 4, 16}) {
        kdmgen::TBackupContents contents;
        kdmgen::ApplyPreset("bench", contents);
        // Both counts scale together, so the 4x and 16x files keep the bench file's ratio of
        // pictures to events.
        contents.events *= factor;
        contents.pictures *= factor;
        const std::string file = temp + "/scale-" + std::to_string(factor) + ".kdm";
        const kdmgen::TBackupLayout layout = kdmgen::WriteBackup(contents, file);
        const double catMs = BestCatMs(file);
        KdmHandle db = 0;
        const LoadFigures load = MeasureLoad(file, &db);
        KdmHandle ds = 0;
        if (!Database_CreateDataSet(db, &ds))
            Fail("dataset");
        // Reset after loading, so the scan's peak starts from the resident size that already
        // includes the loaded database. It is therefore not the scan's memory alone.
        ResetPeakRss();
        const auto t0 = std::chrono::steady_clock::now();
        const int64_t rows = KdmRows(ds, "SELECT * FROM PICTURES");
        const double scanMs = Ms(t0);
        const double scanMiB = PeakRssMiB();
        if (rows != contents.pictures)
            std::printf("  MISMATCH: %lld pictures scanned\n", static_cast<long long>(rows));
        DataSet_Destroy(ds);
        Database_Disconnect(db);
        Database_Destroy(db);
        // Each scaled file is removed before the next one is generated, so at most one occupies
        // the disk. rmdir at the end then finds the directory empty.
        std::remove(file.c_str());
        std::printf("%5dx %10.1f %10.1f %9.1f %7.2f %12.1f %10.1f %10.1f %12.1f %10.1f\n", factor,
                    layout.fileSize / 1048576.0, load.wallMs, catMs, load.wallMs / catMs,
                    load.mainCpuMs, load.cpuMs, load.peakMiB, scanMs, scanMiB);
    }
    rmdir(temp.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Line buffering makes each result line appear when printed, even when output goes to a pipe
    // or file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string dir = "/tmp";
    bool keep = false;
    bool scale = false;
    // Any argument that is not an option becomes DIR, and the last one wins. A trailing --only
    // with no text after it is taken as DIR.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--keep") == 0)
            keep = true;
        else if (std::strcmp(argv[i], "--scale") == 0)
            scale = true;
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            g_only = argv[++i];
        else
            dir = argv[i];
    }
    if (scale)
        return ScaleRun(dir);
    const std::string backup = dir + "/kdm-media-bench.kdm";
    const std::string liteFile = dir + "/kdm-media-bench.sqlite";
    kdmgen::TBackupContents contents;
    kdmgen::ApplyPreset("bench", contents);

    auto t0 = std::chrono::steady_clock::now();
    // The backup is regenerated unless --keep is given and the file already exists.
    if (!keep || !Exists(backup)) {
        const kdmgen::TBackupLayout layout = kdmgen::WriteBackup(contents, backup);
        std::printf("generated %s: %.1f MiB, %zu clusters in %.0f ms\n", backup.c_str(),
                    layout.fileSize / 1048576.0, layout.clusters.size(), Ms(t0));
    }

    // The anchor of loading: reading the same bytes sequentially.
    const double catMs = BestCatMs(backup);

    // rssBefore is the resident baseline before any database is loaded, for comparison with the
    // loading peak.
    ResetPeakRss();
    const double rssBefore = PeakRssMiB();
    KdmHandle db = 0;
    const LoadFigures load = MeasureLoad(backup, &db);
    std::printf("%-40s kdm %9.1f ms  cat    %9.1f ms  ratio %6.2f  (cpu: connecting thread "
                "%.1f ms, all threads %.1f ms)\n",
                "load the file", load.wallMs, catMs, load.wallMs / catMs, load.mainCpuMs,
                load.cpuMs);
    std::printf("peak resident memory: before %.1f MiB, loading %.1f MiB\n", rssBefore,
                load.peakMiB);

    KdmHandle ds = 0;
    if (!Database_CreateDataSet(db, &ds))
        Fail("dataset");
    // The full scan runs only without --only, keeping focused runs short.
    if (g_only == nullptr) {
        ResetPeakRss();
        t0 = std::chrono::steady_clock::now();
        const int64_t all = KdmRows(ds, "SELECT * FROM PICTURES");
        std::printf("full scan of PICTURES: %lld rows in %.0f ms, peak resident memory %.1f MiB\n",
                    static_cast<long long>(all), Ms(t0), PeakRssMiB());
    }

    // Without reuse, the old SQLite file is deleted first, so FillSqlite never inserts into an
    // existing table.
    const bool reuseLite = keep && Exists(liteFile);
    if (!reuseLite)
        std::remove(liteFile.c_str());
    sqlite3* lite = nullptr;
    sqlite3_open(liteFile.c_str(), &lite);
    if (!reuseLite) {
        t0 = std::chrono::steady_clock::now();
        FillSqlite(lite, contents);
        std::printf("SQLite file %s written in %.0f ms\n\n", liteFile.c_str(), Ms(t0));
    }
    // Warm the page cache.
    SqliteRows(lite, "SELECT * FROM pictures");
    SqliteRows(lite, "SELECT * FROM events");

    int64_t a = 0, b = 0;
    double tk, ts;

    if (Wanted("filtered scan, 1M PICTURES")) {
        tk = BestMs([&] { return KdmRows(ds, "SELECT PicID FROM PICTURES WHERE VideoChID = 3"); },
                    &a);
        ts = BestMs(
            [&] { return SqliteRows(lite, "SELECT PicID FROM pictures WHERE VideoChID = 3"); }, &b);
        Report("filtered scan, 1M PICTURES", tk, a, ts, b);
    }

    if (Wanted("10 000 key lookups, EVENTS")) {
        // One compiled statement on both sides: a bookmark locate on an open
        // dataset, a bound parameter of a prepared select.
        if (!DataSet_SetSQLStatement(ds, "SELECT * FROM EVENTS") || !DataSet_SetOptions(ds, 0) ||
            !DataSet_Open(ds))
            Fail("events");
        // The bookmark of the first row serves as a template: each lookup overwrites the 8 bytes
        // at offset 28 with the wanted key and locates that.
        KdmBookmark mark;
        if (!DataSet_GetBookmark(ds, &mark))
            Fail("bookmark");
        tk = BestMs(
            [&] {
                int64_t n = 0;
                KdmBookmark target = mark;
                for (int i = 0; i < kLookups; ++i) {
                    // Keys step by 7919 modulo the event count, spreading lookups over the table.
                    // With 100000 events, i = 13 gives 102947 % 100000 = 2947. SQLite binds the
                    // same sequence.
                    const int64_t key = (int64_t(i) * 7919) % contents.events;
                    std::memcpy(target.bytes + 28, &key, sizeof key);
                    KdmBool found = 0;
                    if (!DataSet_LocateBookmark(ds, 2, target.bytes, &found))
                        Fail("locate");
                    n += found ? 1 : 0;
                }
                return n;
            },
            &a);
        // The dataset is closed before the SQLite side runs, so it can be reopened by the
        // following comparisons.
        DataSet_Close(ds);
        sqlite3_stmt* q;
        sqlite3_prepare_v2(lite, "SELECT * FROM events WHERE EventID = ?", -1, &q, nullptr);
        ts = BestMs(
            [&] {
                int64_t n = 0;
                for (int i = 0; i < kLookups; ++i) {
                    sqlite3_bind_int64(q, 1, (int64_t(i) * 7919) % contents.events);
                    while (sqlite3_step(q) == SQLITE_ROW)
                        ++n;
                    sqlite3_reset(q);
                }
                return n;
            },
            &b);
        sqlite3_finalize(q);
        Report("10 000 key lookups, EVENTS", tk, a, ts, b);
    }

    // One hour of pictures in the middle of the recording, with their events.
    const kdmgen::TEventDesc mid = kdmgen::EventOf(contents, 0, contents.events / 2);
    kdm::TNativeDateTime from = mid.start, to = mid.start;
    // from is truncated to a whole second and to is exactly one hour later, carrying into the next
    // day when needed. For example, from.ms 84600500 becomes 84600000; adding 3600000 gives
    // 88200000, so to becomes day+1 with ms 1800000.
    from.ms -= from.ms % 1000;
    to.ms = from.ms;
    to.day += (to.ms + 3600000u) / 86400000u;
    to.ms = (to.ms + 3600000u) % 86400000u;
    // The same window is written as quoted time text for KDM and as Ticks integers for SQLite, so
    // both bounds are equal.
    const std::string kdmJoin = "SELECT PicID, EVENTS.EventKind FROM PICTURES JOIN EVENTS ON "
                                "PICTURES.EventID = EVENTS.EventID WHERE PicTime >= \"" +
                                TimeText(from) + "\" AND PicTime < \"" + TimeText(to) + "\"";
    const std::string liteJoin = "SELECT p.PicID, e.EventKind FROM pictures p JOIN events e ON "
                                 "p.EventID = e.EventID WHERE p.PicTime >= " +
                                 std::to_string(Ticks(from)) + " AND p.PicTime < " +
                                 std::to_string(Ticks(to));
    if (Wanted("join PICTURES-EVENTS, one hour")) {
        tk = BestMs([&] { return KdmRows(ds, kdmJoin); }, &a);
        ts = BestMs([&] { return SqliteRows(lite, liteJoin); }, &b);
        Report("join PICTURES-EVENTS, one hour", tk, a, ts, b);
    }

    // The station's event query, newest first, with each search filter.
    const kdmgen::TEventDesc probe = [&] {
        // The scan starts a third of the way in and returns the first type-0 event with a name,
        // company, nationality and document number. It has no upper bound, so the generated data
        // must contain such an event.
        for (int i = contents.events / 3;; ++i) {
            kdmgen::TEventDesc e = kdmgen::EventOf(contents, 0, i);
            if (e.typeIndex == 0 && !e.name.empty() && !e.company.empty() && e.nationality &&
                e.docNo)
                return e;
        }
    }();
    const std::string kdmBase =
        "SELECT EventID, EventStartTime,  EventParam1, EventParam2, EventParam3, EventParam4, "
        "EventDouble1, EventDouble2, EventText1, EventText2, EventData FROM Events WHERE "
        "EventTypeID=0";
    const std::string liteBase =
        "SELECT EventID, EventStartTime, EventParam1, EventParam2, EventParam3, EventParam4, "
        "EventDouble1, EventDouble2, EventText1, EventText2, EventData FROM events WHERE "
        "EventTypeID=0";
    struct Filter {
        const char* name;
        std::string kdm, lite;
    };
    // The day filter spans 00:00:00,000 to 23:59:59,000 of the probe's day, since 86399000 ms is
    // 23:59:59. Both sides use the same inclusive bounds.
    kdm::TNativeDateTime dayFrom = probe.start, dayTo = probe.start;
    dayFrom.ms = 0;
    dayTo.ms = 86399000;
    // Text values are put in double quotes for KDM and single quotes for SQLite. Each pair selects
    // the same rows if the probe's strings hold no quote characters.
    const Filter filters[] = {
        {"event query, no filter", "", ""},
        {"event query, name", " AND EventText1=\"" + probe.name + "\"",
         " AND EventText1='" + probe.name + "'"},
        {"event query, company", " AND EventText2=\"" + probe.company + "\"",
         " AND EventText2='" + probe.company + "'"},
        {"event query, nationality", " AND EventParam1=" + std::to_string(probe.nationality),
         " AND EventParam1=" + std::to_string(probe.nationality)},
        {"event query, nationality not specified", " AND EventParam1 IS NULL",
         " AND EventParam1 IS NULL"},
        {"event query, document id", " AND EventParam2=" + std::to_string(probe.docNo),
         " AND EventParam2=" + std::to_string(probe.docNo)},
        {"event query, one day",
         " AND EventStartTime BETWEEN [\"" + TimeText(dayFrom) + "\",\"" + TimeText(dayTo) + "\"]",
         " AND EventStartTime BETWEEN " + std::to_string(Ticks(dayFrom)) + " AND " +
             std::to_string(Ticks(dayTo))},
    };
    for (const Filter& f : filters) {
        if (!Wanted(f.name))
            continue;
        // KDM gets newest first by walking backwards from the last row. SQLite gets it by ORDER BY
        // EventID DESC; only the counts are compared.
        tk = BestMs([&] { return KdmRows(ds, kdmBase + f.kdm, true); }, &a);
        ts = BestMs([&] { return SqliteRows(lite, liteBase + f.lite + " ORDER BY EventID DESC"); },
                    &b);
        Report(f.name, tk, a, ts, b);
    }

    // The dataset is destroyed before its database is disconnected and destroyed.
    sqlite3_close(lite);
    DataSet_Destroy(ds);
    Database_Disconnect(db);
    Database_Destroy(db);
    // With --keep, both files stay for the next run to reuse.
    if (!keep) {
        std::remove(liteFile.c_str());
        std::remove(backup.c_str());
    }
    return 0;
}
