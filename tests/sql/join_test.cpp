// Joins executed: evaluation order, key lookups, outer joins, cross
// products, pruning, and statements over all tables on hostile contents.
#include "sql/join_walk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "sql/support/query.h"

namespace kdm::sql::test {
namespace {

// Table numbers in the form that CRecord and CatalogueTable take; the provider below compares
// kEvents against link->Table().tableNo to pick out event rows.
constexpr uint32_t kPictures = 0, kEvents = 1, kRings = 7;

// Events 1 and 3; pictures 1 and 2 of event 1, 3 without event, 4 of a
// missing event 99, 5 of event 3; two ring buffers.
void Fill(CMemDatabase& db) {
    // Events 1 and 3 have kinds 1 and 5; the WHERE and WITH cases below rely on exactly these two
    // kinds.
    db.Insert(CRecord(kEvents).Int("EventID", 1).Int("EventKind", 1));
    db.Insert(CRecord(kEvents).Int("EventID", 3).Int("EventKind", 5));
    // One entry per picture. -1 gives picture 3 a NULL EventID, and 99 makes picture 4 reference
    // an event that does not exist. Inner joins drop both pictures, while outer joins keep them
    // with a NULL event.
    const int64_t events[] = {1, 1, -1, 99, 3};
    for (int64_t i = 0; i < 5; ++i) {
        CRecord pic(kPictures);
        // PicArchived is i % 2, so pictures 1, 3 and 5 get 0 and pictures 2 and 4 get 1. WITH
        // PicArchived = 0 on the inner join therefore leaves pictures 1 and 5, since picture 3 has
        // no event.
        pic.Int("PicID", i + 1).Int("PicArchived", i % 2);
        if (events[i] < 0)
            pic.Null("EventID");
        else
            pic.Int("EventID", events[i]);
        db.Insert(pic);
    }
    // Two ring buffers with no link to the other tables, so they can only enter a statement as a
    // cross product.
    db.Insert(CRecord(kRings).Int("RingID", 7).Text("RingName", "a"));
    db.Insert(CRecord(kRings).Int("RingID", 8).Text("RingName", "b"));
}

// sql is appended to kPicEvent. rows is the exact RunAll text: rows are joined by " | " and the
// columns of a row by ",".
struct Case {
    const char* sql;
    const char* rows;
};

// Shared select list. Each case only supplies the FROM clause and any conditions after it.
const char* const kPicEvent = "SELECT PicID, EVENTS.EventID FROM ";

TEST(JoinWalk, StatementsToRows) {
    CMemDatabase db;
    Fill(db);
    CSQLSessionManager m(db.Engine());
    // Pictures 3 (NULL reference) and 4 (event 99) have no partner, so three rows remain.
    const std::string inner = "PICID=1,EVENTID=1 | PICID=2,EVENTID=1 | PICID=5,EVENTID=3";
    // All five pictures in PicID order. Where no event matched, EVENTID reads NULL.
    const std::string outer = "PICID=1,EVENTID=1 | PICID=2,EVENTID=1 | PICID=3,EVENTID=NULL | "
                              "PICID=4,EVENTID=NULL | PICID=5,EVENTID=3";
    const Case cases[] = {
        // The referencing table comes first whichever way the join is written.
        {"PICTURES JOIN EVENTS ON PICTURES.EventID = EVENTS.EventID", inner.c_str()},
        {"EVENTS JOIN PICTURES ON EVENTS.EventID = PICTURES.EventID", inner.c_str()},
        {"PICTURES LEFT OUTER JOIN EVENTS ON PICTURES.EventID = EVENTS.EventID", outer.c_str()},
        {"PICTURES LEFT JOIN EVENTS ON PICTURES.EventID = EVENTS.EventID", outer.c_str()},
        {"EVENTS RIGHT OUTER JOIN PICTURES ON EVENTS.EventID = PICTURES.EventID", outer.c_str()},
        // A condition on the missing side counts as satisfied; an event that
        // fails the condition leaves its picture with the missing side.
        {"PICTURES LEFT OUTER JOIN EVENTS ON PICTURES.EventID = EVENTS.EventID "
         "WHERE EVENTS.EventKind = 1",
         "PICID=1,EVENTID=1 | PICID=2,EVENTID=1 | PICID=3,EVENTID=NULL | PICID=4,EVENTID=NULL | "
         "PICID=5,EVENTID=NULL"},
        {"PICTURES JOIN EVENTS ON PICTURES.EventID = EVENTS.EventID WHERE EventKind = 5",
         "PICID=5,EVENTID=3"},
        {"PICTURES JOIN EVENTS ON PICTURES.EventID = EVENTS.EventID WITH PICTURES.PicArchived = 0",
         "PICID=1,EVENTID=1 | PICID=5,EVENTID=3"},
        {"PICTURES LEFT OUTER JOIN EVENTS ON PICTURES.EventID = EVENTS.EventID "
         "WITH EVENTS.EventKind = 5",
         "PICID=5,EVENTID=3"},
        {"PICTURES LEFT OUTER JOIN EVENTS ON PICTURES.EventID = EVENTS.EventID "
         "WITH EVENTS.EventKind IS NULL",
         "PICID=1,EVENTID=NULL | PICID=2,EVENTID=NULL | PICID=3,EVENTID=NULL | "
         "PICID=4,EVENTID=NULL | PICID=5,EVENTID=NULL"},
        {"PICTURES JOIN EVENTS ON PICTURES.EventID = EVENTS.EventID WHERE PicID > 4",
         "PICID=5,EVENTID=3"},
    };
    // The failing statement is printed next to the mismatch.
    for (const Case& c : cases)
        EXPECT_EQ(RunAll(m, std::string(kPicEvent) + c.sql), c.rows) << c.sql;

    // Cross products come after the joined tables, in FROM order.
    EXPECT_EQ(RunAll(m, "SELECT PicID, RingID FROM RINGBUFFERS, PICTURES JOIN EVENTS ON "
                        "PICTURES.EventID = EVENTS.EventID WHERE PicID < 3"),
              "PICID=1,RINGID=7 | PICID=1,RINGID=8 | PICID=2,RINGID=7 | PICID=2,RINGID=8");
    // Two rings times two events gives four rows. RINGBUFFERS is named first and varies slowest,
    // and the events repeat in the same order under each ring.
    EXPECT_EQ(RunAll(m, "SELECT RingID, EventID FROM RINGBUFFERS, EVENTS"),
              "RINGID=7,EVENTID=1 | RINGID=7,EVENTID=3 | RINGID=8,EVENTID=1 | RINGID=8,EVENTID=3");
    // Each condition names one table's field. Only ring 8 paired with event 3 passes.
    EXPECT_EQ(RunAll(m, "SELECT RingID, EventID FROM RINGBUFFERS, EVENTS WHERE RingID = 8 AND "
                        "EventKind = 5"),
              "RINGID=8,EVENTID=3");

    // Backward the same combinations come in reverse.
    CCursor c(m, std::string(kPicEvent) +
                     "PICTURES LEFT OUTER JOIN EVENTS ON PICTURES.EventID = EVENTS.EventID");
    // Fetching backward from the end must give the forward outer-join rows exactly reversed,
    // missing sides included.
    EXPECT_EQ(c.AllBackward(), "PICID=5,EVENTID=3 | PICID=4,EVENTID=NULL | PICID=3,EVENTID=NULL | "
                               "PICID=2,EVENTID=1 | PICID=1,EVENTID=1");
}

// On the missing side of an outer join a single test is absent and stays
// so through NOT, while AND, OR and BETWEEN turn absent operands into a
// plain result: the fused and the stepwise forms must agree on both.
TEST(JoinWalk, FusedTestsOnTheMissingSide) {
    // Each test builds its own database and session, so no counters or rows carry over between
    // tests.
    CMemDatabase db;
    Fill(db);
    CSQLSessionManager m(db.Engine());
    const std::string head =
        std::string(kPicEvent) +
        "PICTURES LEFT JOIN EVENTS ON PICTURES.EventID = EVENTS.EventID WHERE ";
    // Every picture listed with its event side missing, including pictures whose event exists but
    // failed the condition.
    const std::string allNull = "PICID=1,EVENTID=NULL | PICID=2,EVENTID=NULL | "
                                "PICID=3,EVENTID=NULL | PICID=4,EVENTID=NULL | "
                                "PICID=5,EVENTID=NULL";
    // Each case gives one condition twice. In the stepwise form the field is wrapped in "+ 0" or
    // the like, so the fused path is not taken; both forms must yield rows.
    const struct {
        const char* fused;
        const char* stepwise;
        std::string rows;
    } cases[] = {
        {"NOT (EVENTS.EventKind = 1)", "NOT ((EVENTS.EventKind + 0) = 1)",
         "PICID=1,EVENTID=NULL | PICID=2,EVENTID=NULL | PICID=3,EVENTID=NULL | "
         "PICID=4,EVENTID=NULL | PICID=5,EVENTID=3"},
        {"NOT (EVENTS.EventKind >= 1 AND EVENTS.EventKind < 9)",
         "NOT ((EVENTS.EventKind + 0) >= 1 AND (EVENTS.EventKind + 0) < 9)", ""},
        {"NOT (EVENTS.EventKind BETWEEN [1, 9])", "NOT ((EVENTS.EventKind + 0) BETWEEN [1, 9])",
         allNull},
        {"EVENTS.EventKind = 5 OR PicID = 1", "(EVENTS.EventKind + 0) = 5 OR (PicID + 0) = 1",
         "PICID=1,EVENTID=1 | PICID=2,EVENTID=NULL | PICID=3,EVENTID=NULL | "
         "PICID=4,EVENTID=NULL | PICID=5,EVENTID=3"},
        {"PicID = 1 OR EVENTS.EventKind = 5", "(PicID + 0) = 1 OR (EVENTS.EventKind + 0) = 5",
         "PICID=1,EVENTID=1 | PICID=2,EVENTID=NULL | PICID=3,EVENTID=NULL | "
         "PICID=4,EVENTID=NULL | PICID=5,EVENTID=3"},
    };
    // A mismatch is reported for each form separately, so it shows which path disagrees.
    for (const auto& c : cases) {
        EXPECT_EQ(RunAll(m, head + c.fused), c.rows) << c.fused;
        EXPECT_EQ(RunAll(m, head + c.stepwise), c.rows) << c.stepwise;
    }
}

// Row providers that do not keep to the usual filtering: one that tests
// nothing (the cursor is not handed on), one that delivers rows other than
// those its test accepted. The walk must still deliver exactly the rows
// that pass, testing again whatever the provider's test does not vouch for.
struct CUnreliableProvider {
    // The wrapped engine. Every call is forwarded with inner.user, not with this object's address.
    TCBDatabaseEngine inner;
    // When false, the cursor is withheld (nullptr is passed), so the inner provider cannot apply
    // the statement's test and hands over every row.
    bool test = true;   // hand the cursor to the inner provider
    // When true, event rows are rewritten after the fetch, so the delivered row differs from the
    // one the inner provider tested.
    bool alter = false; // deliver EventKind 7 whatever the record said

    // Recovers the wrapper from the user pointer. The test sets engine.user to &p before any call
    // can arrive.
    static CUnreliableProvider& Of(void* user) { return *static_cast<CUnreliableProvider*>(user); }
    // Only found event rows are rewritten; rows of other tables and misses pass through untouched.
    void Deliver(CTableLink* link, bool found) {
        if (!alter || !found || link->Table().tableNo != kEvents)
            return;
        // A throwaway record whose byte image supplies the bytes copied into the row buffer.
        const CRecord seven = CRecord(kEvents).Int("EventKind", 7);
        const TKdmStructTableDef& t = CatalogueTable(kEvents);
        // Looks up EventKind by name, ignoring case, and copies five bytes from the throwaway
        // record's image at that field's offset.
        for (uint32_t i = 0; i < t.fieldCount; ++i)
            if (EqualNoCase(t.fields[i].name, "EventKind"))
                std::memcpy(link->RowBuffer() + t.fields[i].offset,
                            seven.Bytes().data() + t.fields[i].offset, 5);
    }
    // Forwards the fetch unchanged except for the cursor, rewrites the row if asked, and returns
    // the inner result code unchanged.
    static int32_t FetchRow(void* user, CTableLink* link, int32_t mode, int64_t* position,
                            bool* found, void* cursor) {
        CUnreliableProvider& p = Of(user);
        int32_t r =
            p.inner.FetchRow(p.inner.user, link, mode, position, found, p.test ? cursor : nullptr);
        p.Deliver(link, *found);
        return r;
    }
    // Like FetchRow. The rewrite happens only when the key was found and the row buffer's first
    // byte has its top bit set.
    static int32_t FetchPrimKey(void* user, const uint8_t* key, bool* found, bool outer,
                                void* cursor, CTableLink* link) {
        CUnreliableProvider& p = Of(user);
        int32_t r =
            p.inner.FetchPrimKey(p.inner.user, key, found, outer, p.test ? cursor : nullptr, link);
        p.Deliver(link, *found && (link->RowBuffer()[0] & 0x80) != 0);
        return r;
    }
};

// Cases with test true and alter true yield nothing: the inner provider accepted EventKind 1, but
// the delivered row now says 7, so the walk's own test must reject it. With test false and alter
// true, every event reads 7.
TEST(JoinWalk, RowsAreTestedUnlessTheProviderVouchesForThem) {
    CMemDatabase db;
    Fill(db);
    const struct {
        bool test, alter;
        const char* sql;
        const char* rows;
    } cases[] = {
        {true, false, "SELECT EventID FROM EVENTS WHERE EventKind = 1", "EVENTID=1"},
        {false, false, "SELECT EventID FROM EVENTS WHERE EventKind = 1", "EVENTID=1"},
        {true, true, "SELECT EventID FROM EVENTS WHERE EventKind = 1", ""},
        {true, false, "SELECT EventID FROM EVENTS WHERE EventKind + 0 = 1", "EVENTID=1"},
        {true, true, "SELECT EventID FROM EVENTS WHERE EventKind + 0 = 1", ""},
        {true, true, "SELECT EventID FROM EVENTS WHERE EventKind + 0 = 7 OR EventID = 3",
         "EVENTID=3"},
        {false, true, "SELECT EventID FROM EVENTS WHERE EventKind = 7", "EVENTID=1 | EVENTID=3"},
        {false, false, "SELECT PicID FROM PICTURES WHERE PicID > 3", "PICID=4 | PICID=5"},
        {false, false,
         "SELECT PicID FROM PICTURES JOIN EVENTS ON PICTURES.EventID = EVENTS.EventID "
         "WHERE EventKind = 5",
         "PICID=5"},
        {true, true,
         "SELECT PicID FROM PICTURES JOIN EVENTS ON PICTURES.EventID = EVENTS.EventID "
         "WHERE EventKind = 5",
         ""},
        {false, true,
         "SELECT PicID FROM PICTURES JOIN EVENTS ON PICTURES.EventID = EVENTS.EventID "
         "WHERE EventKind = 7 AND PicID > 1",
         "PICID=2 | PICID=5"},
    };
    // A fresh wrapper and session for every case. The wrapper must outlive m, since engine.user
    // points at it.
    for (const auto& c : cases) {
        CUnreliableProvider p{db.Engine(), c.test, c.alter};
        // Copies all of the real engine's callbacks and then replaces only the user pointer and
        // the two fetch callbacks; catalogue calls still reach the inner engine directly.
        TCBDatabaseEngine engine = p.inner;
        engine.user = &p;
        engine.FetchRow = CUnreliableProvider::FetchRow;
        engine.FetchPrimKey = CUnreliableProvider::FetchPrimKey;
        CSQLSessionManager m(engine);
        EXPECT_EQ(RunAll(m, c.sql), c.rows) << c.sql << " test " << c.test << " alter " << c.alter;
    }
}

// RECORDERS is the key table of two joins. Only channel and monitor pairs that reference the same
// recorder appear: two rows rather than four, and monitor 3's NULL reference drops out.
TEST(JoinWalk, KeyTableOfSeveralJoinsNeedsOneReferencingValue) {
    CMemDatabase db;
    constexpr uint32_t kVideoChannels = 2, kMonitors = 5, kRecorders = 6;
    for (int i = 1; i <= 2; ++i) {
        db.Insert(CRecord(kVideoChannels).Int("VideoChID", i).Int("RecorderID", i));
        db.Insert(CRecord(kMonitors).Int("MonitorID", i).Int("RecorderID", i));
        db.Insert(CRecord(kRecorders).Int("RecorderID", i));
    }
    db.Insert(CRecord(kMonitors).Int("MonitorID", 3).Null("RecorderID"));
    CSQLSessionManager m(db.Engine());
    EXPECT_EQ(RunAll(m, "SELECT VideoChID, MonitorID, RECORDERS.RecorderID FROM VIDEOCHANNELS "
                        "JOIN RECORDERS ON VIDEOCHANNELS.RecorderID = RECORDERS.RecorderID, "
                        "MONITORS JOIN RECORDERS ON MONITORS.RecorderID = RECORDERS.RecorderID"),
              "VIDEOCHID=1,MONITORID=1,RECORDERID=1 | VIDEOCHID=2,MONITORID=2,RECORDERID=2");
}

TEST(JoinWalk, WherePrunesEveryDepth) {
    CMemDatabase db;
    Fill(db);
    CSQLSessionManager m(db.Engine());
    // The counter is reset after the session is built, so only this statement's key lookups are
    // counted.
    db.primKeyCalls = 0;
    EXPECT_EQ(RunAll(m, std::string(kPicEvent) +
                            "PICTURES JOIN EVENTS ON PICTURES.EventID = EVENTS.EventID "
                            "WHERE PicID = 2"),
              "PICID=2,EVENTID=1");
    // Only the one picture that passes reaches the key lookup.
    EXPECT_EQ(db.primKeyCalls.load(), 1u);
}

TEST(JoinWalk, FailingProviderEndsTheLevel) {
    CMemDatabase db;
    Fill(db);
    CSQLSessionManager m(db.Engine());
    // From here on the provider's calls fail. The statement delivers no rows.
    db.failCalls = true;
    EXPECT_EQ(RunAll(m, std::string(kPicEvent) +
                            "PICTURES JOIN EVENTS ON PICTURES.EventID = EVENTS.EventID"),
              "");
    // A cross product with an empty table has no rows.
    CMemDatabase empty;
    CSQLSessionManager e(empty.Engine());
    EXPECT_EQ(RunAll(e, "SELECT * FROM PICTURES, EVENTS"), "");
    // No row access at all: the catalogue alone.
    CSQLSessionManager bare(RecorderSchemaEngine());
    EXPECT_EQ(RunAll(bare, std::string(kPicEvent) +
                               "PICTURES LEFT JOIN EVENTS ON PICTURES.EventID = EVENTS.EventID"),
              "");
}

// Every table of the schema with random rows: NULLs, extreme values and
// keys that reference nothing. Every join chain and cross product ends.
TEST(JoinWalk, AllTablesOnHostileContents) {
    CMemDatabase db;
    std::mt19937_64 rng(7);
    const int64_t extremes[] = {0, 1, -1, INT64_MAX, INT64_MIN, 2, 3};
    for (uint32_t t = 0; t < kCatalogueTableCount; ++t) {
        const TKdmStructTableDef& def = CatalogueTable(t);
        for (int64_t key = 1; key <= 2; ++key) {
            CRecord r(t);
            for (uint32_t f = 0; f < def.fieldCount; ++f) {
                const TKdmStructFieldDef& fd = def.fields[f];
                // The first field gets key 1 or 2, so each table holds exactly two rows. About a
                // third of the other fields are NULL. Texts run 0 to 299 bytes.
                if (f == 0) {
                    r.Int(fd.name, key);
                } else if (rng() % 3 == 0) {
                    r.Null(fd.name);
                } else if (fd.type == kTypeVarChar) {
                    r.Text(fd.name, std::string(rng() % 300, 'x'));
                } else if (fd.type == kTypeDateTime) {
                    r.Date(fd.name, uint32_t(rng()), uint32_t(rng()));
                } else if (fd.type == kTypeBlobRef) {
                    r.Blob(fd.name, rng(), uint32_t(rng()));
                } else if (fd.type == kTypeDouble || fd.type == kTypeFloat) {
                    r.Real(fd.name, rng() % 2 ? 1e308 : -0.0);
                } else {
                    r.Int(fd.name, extremes[rng() % std::size(extremes)]);
                }
            }
            db.Insert(r);
        }
    }
    CSQLSessionManager m(db.Engine());
    std::string all;
    for (uint32_t t = 0; t < kCatalogueTableCount; ++t)
        all += std::string(t ? ", " : "") + CatalogueTable(t).name;
    CCursor wide(m, "SELECT * FROM " + all);
    ASSERT_EQ(wide.report.code, peNoErr);
    int64_t count = 0, row = 0;
    bool aborted = false;
    ASSERT_TRUE(
        m.CountRecords(wide.handle, &count, &row, nullptr, &aborted, &wide.mark, &wide.report));
    // Two rows per table make the full cross product 2 to the power of the table count; three
    // tables, for example, would give 8.
    EXPECT_EQ(count, int64_t(1) << kCatalogueTableCount);

    // Every foreign key of the schema as a join, inner and outer.
    std::string joins;
    const char* chain[] = {
        "PICTURES LEFT JOIN EVENTS ON PICTURES.EventID = EVENTS.EventID",
        ", PICTURES JOIN VIDEOCHANNELS ON PICTURES.VideoChID = VIDEOCHANNELS.VideoChID",
        ", EVENTS LEFT JOIN EVENTTYPES ON EVENTS.EventTypeID = EVENTTYPES.EventTypeID",
        ", VIDEOCHANNELS LEFT JOIN VIDEOGROUPS ON VIDEOCHANNELS.VideoGroupID = "
        "VIDEOGROUPS.VideoGroupID",
        ", VIDEOCHANNELS LEFT JOIN RECORDERS ON VIDEOCHANNELS.RecorderID = RECORDERS.RecorderID",
        ", MONITORS LEFT JOIN RECORDERS ON MONITORS.RecorderID = RECORDERS.RecorderID",
        ", PICTURES LEFT JOIN RINGBUFFERS ON PICTURES.RefPicID = RINGBUFFERS.RingID",
    };
    // Each pass adds one more foreign-key join to the FROM list and always cross-joins TIMERANGES
    // and LOCKEVENTS. In the WHERE clause, PicID + 1 wraps for INT64_MAX and EventKind / 0 rejects
    // without error, so the statement must still run.
    for (const char* j : chain) {
        joins += j;
        std::string sql = "SELECT * FROM " + joins +
                          ", TIMERANGES, LOCKEVENTS WHERE "
                          "PicID + 1 > 0 OR EventKind / 0 = 1";
        CCursor c(m);
        if (!c.Open(sql)) {
            ADD_FAILURE() << sql << ": " << c.report.message;
            continue;
        }
        int n = 0;
        // As used here, Fetch(0, 1) starts forward and Fetch(2, 1) continues. The 100000 cap turns
        // an endless walk into a failed expectation instead of a hang.
        for (bool ok = c.Fetch(0, 1); ok && c.found && n < 100000; ok = c.Fetch(2, 1))
            ++n;
        EXPECT_LT(n, 100000) << sql;
        EXPECT_EQ(c.report.code, peNoErr);
        int back = 0;
        for (bool ok = c.Fetch(1, -1); ok && c.found && back < 100000; ok = c.Fetch(2, -1))
            ++back;
        // Fetch(1, -1) starts from the end. The backward walk must count the same rows as the
        // forward one.
        EXPECT_EQ(back, n) << sql;
    }
}

// More tables than a bookmark can describe.
bool ManyTables(void*, uint32_t no, TTableInfo* info) {
    // Reports 25 tables, T0 to T24, each with a 12-byte record; any higher number ends the list.
    if (no >= 25)
        return false;
    *info = {};
    std::snprintf(info->name, sizeof info->name, "T%u", no);
    info->recordSize = 12;
    return true;
}
bool ManyFields(void*, uint32_t id, TFieldInfo* info) {
    // Each table gets one field, K, a HugeInt primary key. The field id doubles as the table
    // number.
    if (id >= 25)
        return false;
    *info = {};
    std::snprintf(info->tableName, sizeof info->tableName, "T%u", id);
    std::snprintf(info->fieldName, sizeof info->fieldName, "K");
    info->type = kTypeHugeInt;
    info->keyFlags = kKeyPrimary;
    return true;
}

TEST(JoinWalk, MoreThanTwentyTablesAreRefused) {
    // Zero-initialised, so only the two catalogue callbacks are set and no row is ever supplied.
    TCBDatabaseEngine engine{};
    engine.size = sizeof engine;
    engine.GetTableInfo = ManyTables;
    engine.GetFieldInfo = ManyFields;
    CSQLSessionManager m(engine);
    std::string from;
    for (int i = 0; i < 21; ++i)
        from += std::string(i ? ", T" : "T") + std::to_string(i);
    CCursor c(m);
    // Twenty-one tables are refused with peBookm2Big, and the failed open leaves no cursor behind.
    EXPECT_FALSE(c.Open("SELECT * FROM " + from));
    EXPECT_EQ(c.report.code, peBookm2Big);
    EXPECT_EQ(m.CursorCount(), 0);
    // Cutting at the last comma removes ", T20". The twenty tables left open, and the first fetch
    // succeeds but finds no row.
    from.resize(from.rfind(','));
    EXPECT_TRUE(c.Open("SELECT * FROM " + from));
    EXPECT_TRUE(c.Fetch(0, 1));
    EXPECT_FALSE(c.found);
}

} // namespace
} // namespace kdm::sql::test
