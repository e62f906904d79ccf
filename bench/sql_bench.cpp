// The SQL engine over the in-memory provider against SQLite in memory, on
// the same 100 000 EVENTS and 1 000 000 PICTURES rows: a filtered full
// scan, key lookups, the PICTURES-to-EVENTS join over a time range and a
// count. Engine and SQLite runs alternate; each query prints the median of
// its runs (processor time of the thread), the ratio engine / SQLite and
// both statements. A name on the command line (scan, lookup, join, count)
// runs that query alone, for profiling; "engine" after it leaves SQLite
// out and repeats the engine.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "sql/sql_session.h"
#include "sql/support/mem_db.h"

using namespace kdm::sql;
using namespace kdm::sql::test;

namespace {

constexpr int kEvents = 100000;
constexpr int kPictures = 1000000;
constexpr int kLookups = 10000;
constexpr uint32_t kDay = 731312;
constexpr int kRuns = 7;
// With "engine" after the query name only the engine runs, this many
// times, so that a profile shows the engine rather than the loading.
constexpr int kProfileRuns = 60;
bool g_engineOnly = false;

// The thread's processor time: on a shared machine the time spent waiting
// for the processor would blur both sides alike.
double ThreadMs() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double Ms(const std::function<int64_t()>& run, int64_t* result) {
    double t0 = ThreadMs();
    *result = run();
    return ThreadMs() - t0;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Timing {
    double engine, lite;
    int64_t engineRows, liteRows;
};

// Alternating runs, so that both sides see the same machine state.
Timing Measure(const std::function<int64_t()>& engine, const std::function<int64_t()>& lite) {
    std::vector<double> e, s;
    Timing t{};
    if (g_engineOnly) {
        for (int i = 0; i < kProfileRuns; ++i)
            e.push_back(Ms(engine, &t.engineRows));
        t.engine = Median(e);
        t.lite = 1;
        return t;
    }
    for (int i = 0; i < kRuns; ++i) {
        e.push_back(Ms(engine, &t.engineRows));
        s.push_back(Ms(lite, &t.liteRows));
    }
    t.engine = Median(e);
    t.lite = Median(s);
    return t;
}

void Exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s\n", error);
        std::exit(1);
    }
}

// Milliseconds of the day of picture i: one picture every 80 ms.
uint32_t PicMs(int i) {
    return static_cast<uint32_t>(i) * 80u;
}

int64_t SqliteRows(sqlite3* db, const char* sql) {
    sqlite3_stmt* st;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    int64_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW)
        ++n;
    sqlite3_finalize(st);
    return n;
}

int64_t EngineRows(CSQLSessionManager& m, const char* sql) {
    CursorHandle h;
    TSQLErrorReport r;
    if (!m.OpenCursor(sql, true, &h, nullptr, &r)) {
        std::fprintf(stderr, "engine: %s\n", r.message);
        std::exit(1);
    }
    int64_t n = 0, row;
    bool found, aborted;
    TSQLBookmark mark;
    for (m.FetchCursor(h, 0, 1, &row, &found, nullptr, &aborted, &mark, &r); found;
         m.FetchCursor(h, 2, 1, &row, &found, nullptr, &aborted, &mark, &r))
        ++n;
    m.CloseCursor(h, &r);
    return n;
}

void Report(const char* name, const Timing& t, const char* engineSql, const char* liteSql) {
    std::printf("%-34s engine %9.2f ms  sqlite %8.2f ms  ratio %6.2f  rows %lld/%lld\n", name,
                t.engine, t.lite, t.engine / t.lite, static_cast<long long>(t.engineRows),
                static_cast<long long>(t.liteRows));
    std::printf("    engine: %s\n    sqlite: %s\n", engineSql, liteSql);
    std::fflush(stdout);
}

bool Wanted(int argc, char** argv, const char* name) {
    return argc < 2 || std::strcmp(argv[1], name) == 0;
}

} // namespace

int main(int argc, char** argv) {
    g_engineOnly = argc > 2 && std::strcmp(argv[2], "engine") == 0;
    CMemDatabase mem;
    sqlite3* lite;
    sqlite3_open(":memory:", &lite);
    Exec(lite, "CREATE TABLE events (EventID INTEGER PRIMARY KEY, EventKind INTEGER, "
               "EventStartTime INTEGER, EventText1 TEXT)");
    Exec(lite, "CREATE TABLE pictures (PicID INTEGER PRIMARY KEY, EventID INTEGER, "
               "VideoChID INTEGER, PicTime INTEGER, PicCompAlg INTEGER, PicArchived INTEGER)");
    Exec(lite, "BEGIN");
    sqlite3_stmt* ins;
    sqlite3_prepare_v2(lite, "INSERT INTO events VALUES (?, ?, ?, ?)", -1, &ins, nullptr);
    for (int i = 1; i <= kEvents; ++i) {
        uint64_t start = (uint64_t(kDay) << 32) | PicMs(i * 10);
        mem.Insert(CRecord(1)
                       .Int("EventID", i)
                       .Int("EventKind", i % 5)
                       .Date("EventStartTime", kDay, PicMs(i * 10))
                       .Text("EventText1", "event"));
        sqlite3_bind_int64(ins, 1, i);
        sqlite3_bind_int64(ins, 2, i % 5);
        sqlite3_bind_int64(ins, 3, static_cast<int64_t>(start));
        sqlite3_bind_text(ins, 4, "event", -1, SQLITE_STATIC);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_prepare_v2(lite, "INSERT INTO pictures VALUES (?, ?, ?, ?, ?, ?)", -1, &ins, nullptr);
    for (int i = 1; i <= kPictures; ++i) {
        int event = (i - 1) / 10 + 1;
        uint64_t time = (uint64_t(kDay) << 32) | PicMs(i);
        mem.Insert(CRecord(0)
                       .Int("PicID", i)
                       .Int("EventID", event)
                       .Int("VideoChID", i % 16)
                       .Date("PicTime", kDay, PicMs(i))
                       .Int("PicCompAlg", i % 7)
                       .Int("PicArchived", i % 2));
        sqlite3_bind_int64(ins, 1, i);
        sqlite3_bind_int64(ins, 2, event);
        sqlite3_bind_int64(ins, 3, i % 16);
        sqlite3_bind_int64(ins, 4, static_cast<int64_t>(time));
        sqlite3_bind_int64(ins, 5, i % 7);
        sqlite3_bind_int64(ins, 6, i % 2);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    Exec(lite, "COMMIT");
    CSQLSessionManager m(mem.Engine());

    // 1. Full scan of PICTURES with a filter that passes one row in seven.
    if (Wanted(argc, argv, "scan")) {
        const char* e = "SELECT PicID FROM PICTURES WHERE PicCompAlg = 3";
        const char* q = "SELECT PicID FROM pictures WHERE PicCompAlg = 3";
        Report("filtered scan, 1M PICTURES",
               Measure([&] { return EngineRows(m, e); }, [&] { return SqliteRows(lite, q); }), e,
               q);
    }

    // 2. 10 000 EVENTS rows by key: the engine positions a cursor on a
    // bookmark (the provider's read at a key), SQLite runs a keyed select.
    if (Wanted(argc, argv, "lookup")) {
        CursorHandle h;
        TSQLErrorReport r;
        const char* e = "SELECT * FROM EVENTS";
        const char* q = "SELECT * FROM events WHERE EventID = ?";
        m.OpenCursor(e, true, &h, nullptr, &r);
        TSQLBookmark mark;
        int64_t row;
        bool found, aborted;
        m.FetchCursor(h, 0, 1, &row, &found, nullptr, &aborted, &mark, &r);
        sqlite3_stmt* st;
        sqlite3_prepare_v2(lite, q, -1, &st, nullptr);
        Timing t = Measure(
            [&] {
                int64_t n = 0;
                TSQLBookmark target = mark, out;
                for (int i = 0; i < kLookups; ++i) {
                    int64_t key = 1 + (int64_t(i) * 7919) % kEvents;
                    std::memcpy(target.bytes + 28, &key, sizeof key);
                    m.LocateBookmark(h, 2, target, 0, &row, &found, nullptr, &aborted, &out, &r);
                    n += found;
                }
                return n;
            },
            [&] {
                int64_t n = 0;
                for (int i = 0; i < kLookups; ++i) {
                    sqlite3_bind_int64(st, 1, 1 + (int64_t(i) * 7919) % kEvents);
                    while (sqlite3_step(st) == SQLITE_ROW)
                        ++n;
                    sqlite3_reset(st);
                }
                return n;
            });
        sqlite3_finalize(st);
        m.CloseCursor(h, &r);
        Report("10 000 key lookups, EVENTS", t,
               "LocateBookmark on a cursor of SELECT * FROM EVENTS", q);
    }

    // 3. Pictures of a time range (a tenth of the day's pictures) with their events.
    if (Wanted(argc, argv, "join")) {
        char e[400], q[400];
        std::snprintf(e, sizeof e,
                      "SELECT PicID, EVENTS.EventKind FROM PICTURES JOIN EVENTS ON "
                      "PICTURES.EventID = EVENTS.EventID WHERE PicTime >= \"2003/04/07 "
                      "06:00:00,000\" AND PicTime < \"2003/04/07 08:00:00,000\"");
        std::snprintf(q, sizeof q,
                      "SELECT p.PicID, e.EventKind FROM pictures p JOIN events e ON "
                      "p.EventID = e.EventID WHERE p.PicTime >= %lld AND p.PicTime < %lld",
                      static_cast<long long>((uint64_t(kDay) << 32) | 6u * 3600000u),
                      static_cast<long long>((uint64_t(kDay) << 32) | 8u * 3600000u));
        Report("join PICTURES-EVENTS, time range",
               Measure([&] { return EngineRows(m, e); }, [&] { return SqliteRows(lite, q); }), e,
               q);
    }

    // 4. Counting the archived pictures.
    if (Wanted(argc, argv, "count")) {
        const char* e = "SELECT * FROM PICTURES WHERE PicArchived = 1";
        const char* q = "SELECT count(*) FROM pictures WHERE PicArchived = 1";
        Timing t = Measure(
            [&] {
                CursorHandle h;
                TSQLErrorReport r;
                TSQLBookmark mark;
                int64_t count = 0, row;
                bool aborted;
                m.OpenCursor(e, true, &h, nullptr, &r);
                m.CountRecords(h, &count, &row, nullptr, &aborted, &mark, &r);
                m.CloseCursor(h, &r);
                return count;
            },
            [&] {
                sqlite3_stmt* c;
                sqlite3_prepare_v2(lite, q, -1, &c, nullptr);
                sqlite3_step(c);
                int64_t n = sqlite3_column_int64(c, 0);
                sqlite3_finalize(c);
                return n;
            });
        Report("count, 1M PICTURES", t, (std::string("CountRecords on ") + e).c_str(), q);
    }
    sqlite3_close(lite);
    return 0;
}
