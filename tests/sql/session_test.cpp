// Cursor operations: fetch modes and step counts, row numbering before and
// after counting, bookmarks, locating by condition, blobs, abort, errors.
#include "sql/sql_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <tuple>

#include "sql/support/query.h"

namespace kdm::sql::test {
namespace {

// Table numbers given to CRecord and checked in bookmarks: an EVENTS bookmark must report kEvents
// as TableNo(0).
constexpr uint32_t kPictures = 0, kEvents = 1;

// Events 10, 20, ... with kinds 1, 2, 1, 2, 1.
void FillEvents(CMemDatabase& db, int count) {
    // For i = 1..count the id is 10 * i and the kind 2 - i % 2, so i = 1 gives 10/1 and i = 2
    // gives 20/2. The ids are the keys that bookmarks later report as positions.
    for (int i = 1; i <= count; ++i)
        db.Insert(CRecord(kEvents).Int("EventID", 10 * i).Int("EventKind", 2 - i % 2));
}

// Rows go into db before Make builds the manager. The helpers pass the cursor's own row, found,
// aborted, bookmark and report slots, so each call updates the state the assertions read.
struct Fixture : ::testing::Test {
    CMemDatabase db;
    std::unique_ptr<CSQLSessionManager> m;
    void Make(int events) {
        FillEvents(db, events);
        m = std::make_unique<CSQLSessionManager>(db.Engine());
    }
    int64_t Count(CCursor& c) {
        // Starts at -1 so a call that never writes the count shows -1 instead of a plausible 0.
        // The call also writes the cursor's row number into c.row.
        int64_t count = -1;
        EXPECT_TRUE(
            m->CountRecords(c.handle, &count, &c.row, nullptr, &c.aborted, &c.mark, &c.report));
        return count;
    }
    // steps only matters for the relative kinds 3 and 4; the default 0 leaves kinds 0 to 2 plain.
    bool Locate(CCursor& c, int32_t kind, const TSQLBookmark& b, int64_t steps = 0) {
        return m->LocateBookmark(c.handle, kind, b, steps, &c.row, &c.found, nullptr, &c.aborted,
                                 &c.mark, &c.report);
    }
    bool Where(CCursor& c, int32_t mode, const char* condition) {
        return m->LocateWhere(c.handle, mode, condition, &c.row, &c.found, nullptr, &c.aborted,
                              &c.mark, &c.report);
    }
};

using Cursors = Fixture;

// (mode, steps) from a fresh cursor -> row, row number.
TEST_F(Cursors, FetchModesAndStepCounts) {
    Make(3);
    CCursor c(*m, "SELECT EventID FROM EVENTS");
    struct {
        int32_t mode;
        int64_t steps;
        const char* row;
        int64_t number;
    } seq[] = {
        {0, 3, "EVENTID=30", 0},  {0, 5, "-", -2},         {1, -1, "EVENTID=30", 0},
        {2, -1, "EVENTID=20", 0}, {2, 0, "EVENTID=20", 0}, {2, -5, "-", -1},
        {2, 1, "EVENTID=10", 0},  {0, 0, "-", -1},         {1, 0, "-", -2},
        {1, -3, "EVENTID=10", 0}, {0, INT64_MAX, "-", -2}, {0, INT64_MIN, "-", -1},
    };
    for (const auto& s : seq) {
        ASSERT_TRUE(c.Fetch(s.mode, s.steps)) << s.mode << "/" << s.steps;
        EXPECT_EQ(c.Row(), s.row) << s.mode << "/" << s.steps;
        EXPECT_EQ(c.row, s.number) << s.mode << "/" << s.steps;
    }
    // Only modes 0 to 2 appear above; mode 4 fails with a critical report.
    EXPECT_FALSE(c.Fetch(4, 1));
    EXPECT_EQ(c.report.code, peCritical);
}

TEST_F(Cursors, RowNumbersBeforeAndAfterCounting) {
    Make(3);
    CCursor c(*m, "SELECT EventID FROM EVENTS");
    // Lands on EVENTID=20, the second row, which is still numbered 0.
    c.Fetch(0, 2);
    EXPECT_EQ(c.row, 0) << "not counted yet";
    EXPECT_EQ(Count(c), 3);
    // Numbers are zero-based, so the second row is 1.
    EXPECT_EQ(c.row, 1) << "counting finds the current row";
    EXPECT_EQ(c.Row(), "EVENTID=20") << "counting keeps the position";
    std::vector<int64_t> forward, backward;
    // The first step is absolute and the rest relative. The loop ends when a step runs past the
    // end and found turns false, which leaves the marker -2.
    for (bool ok = c.Fetch(0, 1); ok && c.found; ok = c.Fetch(2, 1))
        forward.push_back(c.row);
    EXPECT_EQ(c.row, -2);
    for (bool ok = c.Fetch(1, -1); ok && c.found; ok = c.Fetch(2, -1))
        backward.push_back(c.row);
    EXPECT_EQ(c.row, -1);
    EXPECT_EQ(forward, (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(backward, (std::vector<int64_t>{2, 1, 0}));
    // Once the cursor is counted, an absolute move numbers the row too: the second row is 1.
    c.Fetch(0, 2);
    EXPECT_EQ(c.row, 1);
    EXPECT_EQ(Count(c), 3) << "stored";

    // No event id exceeds 99, so the count is 0 and the cursor sits before the first row (-1).
    CCursor empty(*m, "SELECT EventID FROM EVENTS WHERE EventID > 99");
    EXPECT_EQ(Count(empty), 0);
    EXPECT_EQ(empty.row, -1);
}

TEST_F(Cursors, OrderByDoesNotReorder) {
    Make(3);
    // Both whole rows and a single column come back in key order 10, 20, 30, although DESC is
    // asked for.
    EXPECT_EQ(RunAll(*m, "SELECT * FROM EVENTS ORDER BY EventID DESC"),
              RunAll(*m, "SELECT * FROM EVENTS"));
    EXPECT_EQ(RunAll(*m, "SELECT EventID FROM EVENTS ORDER BY EventID DESC"),
              "EVENTID=10 | EVENTID=20 | EVENTID=30");
}

TEST_F(Cursors, BookmarksPositionCursorsOfTheSameStatement) {
    Make(5);
    const std::string sql = "SELECT EventID FROM EVENTS";
    CCursor a(*m, sql), b(*m, sql);
    a.Fetch(0, 2);
    // The bookmark of the second row holds one table, EVENTS, and that row's key 20 as its
    // position.
    TSQLBookmark at20 = a.mark;
    EXPECT_EQ(at20.TableCount(), 1u);
    EXPECT_EQ(at20.TableNo(0), kEvents);
    EXPECT_EQ(at20.Position(0), 20);

    // Foreign bookmark on a counted cursor: the row number is recounted.
    EXPECT_EQ(Count(b), 5);
    ASSERT_TRUE(Locate(b, 2, at20));
    EXPECT_EQ(b.Row(), "EVENTID=20");
    EXPECT_EQ(b.row, 1);
    // Its own bookmark after counting carries the number.
    b.Fetch(0, 4);
    TSQLBookmark at40 = b.mark;
    // 3 is the zero-based number of EVENTID=40 in the counted cursor.
    EXPECT_EQ(at40.RowNumber(), 3);
    b.Fetch(0, 1);
    // Kind 3 moves steps rows forward from the bookmarked row: one past 40 is 50, number 4. The
    // cursor was moved to 10 first, so the result cannot come from its own position.
    ASSERT_TRUE(Locate(b, 3, at40, 1));
    EXPECT_EQ(b.Row(), "EVENTID=50");
    EXPECT_EQ(b.row, 4);
    // Kind 4 moves backward: two rows before 40 is 20, number 1.
    ASSERT_TRUE(Locate(b, 4, at40, 2));
    EXPECT_EQ(b.Row(), "EVENTID=20");
    EXPECT_EQ(b.row, 1);
    // Five rows past 40 lies beyond the last row. The call still succeeds, found is false and the
    // cursor ends after the last row.
    ASSERT_TRUE(Locate(b, 3, at40, 5));
    EXPECT_FALSE(b.found);
    EXPECT_EQ(b.row, -2);

    // The bookmarked row is gone: kinds 0 and 1 take a neighbour, kind 2
    // misses and leaves the cursor where it was.
    db.Clear(kEvents);
    // The rebuilt table lacks key 20 and has no kinds.
    for (int id : {10, 30, 40, 50})
        db.Insert(CRecord(kEvents).Int("EventID", id));
    a.Fetch(0, 1);
    // Kind 0 takes the row after the missing key (30); kind 1 below takes the row before it (10).
    ASSERT_TRUE(Locate(a, 0, at20));
    EXPECT_EQ(a.Row(), "EVENTID=30");
    ASSERT_TRUE(Locate(a, 1, at20));
    EXPECT_EQ(a.Row(), "EVENTID=10");
    // Puts a on 40 so the miss can be seen to leave it there.
    a.Fetch(0, 3);
    ASSERT_TRUE(Locate(a, 2, at20));
    EXPECT_FALSE(a.found);
    // A zero-step relative fetch re-reads the current row without moving.
    a.Fetch(2, 0);
    EXPECT_EQ(a.Row(), "EVENTID=40");
    // Nothing after the bookmark: kind 0 falls back to the row before it.
    TSQLBookmark beyond = at20;
    std::memcpy(beyond.bytes + 28, "\x3c\0\0\0\0\0\0\0", 8); // position 60
    ASSERT_TRUE(Locate(a, 0, beyond));
    EXPECT_EQ(a.Row(), "EVENTID=50");

    // Markers: before the first row and after the last.
    CCursor fresh(*m, sql);
    TSQLBookmark before = fresh.mark;
    fresh.Fetch(0, 0);
    // Fetch(0, 0) leaves fresh before its first row, so its bookmark is the before-first marker.
    // Kind 0 on that marker goes to the first row of a.
    before = fresh.mark;
    ASSERT_TRUE(Locate(a, 0, before));
    EXPECT_EQ(a.Row(), "EVENTID=10");

    // A bookmark of other tables is refused.
    CCursor pics(*m, "SELECT * FROM PICTURES");
    EXPECT_FALSE(Locate(pics, 0, at20));
    EXPECT_EQ(pics.report.code, peInvalBookmark);
    TSQLBookmark broken = at20;
    // Altering the bookmark's first byte gets it refused with the same code.
    broken.bytes[0] = 21;
    EXPECT_FALSE(Locate(a, 0, broken));
    EXPECT_EQ(a.report.code, peInvalBookmark);
}

TEST_F(Cursors, BookmarksOfJoinedRows) {
    Make(2);
    // Pictures 1 and 2 join event 10; pictures 3 and 4 join event 20.
    for (int i = 1; i <= 4; ++i)
        db.Insert(CRecord(kPictures).Int("PicID", i).Int("EventID", i <= 2 ? 10 : 20));
    CCursor c(*m, "SELECT PicID FROM PICTURES JOIN EVENTS ON PICTURES.EventID = EVENTS.EventID");
    c.Fetch(0, 3);
    EXPECT_EQ(c.Row(), "PICID=3");
    // The third joined row is picture 3. Its bookmark holds one position per table: the picture
    // key 3, then the event key 20.
    TSQLBookmark mark = c.mark;
    EXPECT_EQ(mark.TableCount(), 2u);
    EXPECT_EQ(mark.Position(0), 3);
    EXPECT_EQ(mark.Position(1), 20);
    c.Fetch(0, 1);
    // After moving to picture 1, kind 2 returns to picture 3 and kind 3 with one step goes on to
    // picture 4.
    ASSERT_TRUE(Locate(c, 2, mark));
    EXPECT_EQ(c.Row(), "PICID=3");
    ASSERT_TRUE(Locate(c, 3, mark, 1));
    EXPECT_EQ(c.Row(), "PICID=4");
}

TEST_F(Cursors, LocateWhere) {
    Make(5);
    CCursor c(*m, "SELECT EventID, EventKind FROM EVENTS");
    // The searches start from EVENTID=10, kind 1.
    c.Fetch(0, 1);
    struct {
        int32_t mode;
        const char* condition;
        const char* row;
    } seq[] = {
        {2, "EventKind = 1", "EVENTID=30,EVENTKIND=1"},
        {2, "EventKind = 1", "EVENTID=50,EVENTKIND=1"},
        {2, "EventKind = 1", "EVENTID=10,EVENTKIND=1"}, // wraps around
        {3, "EventKind = 1", "EVENTID=50,EVENTKIND=1"}, // and backward
        {3, "EventKind = 1", "EVENTID=30,EVENTKIND=1"},
        {0, "EventKind = 2", "EVENTID=20,EVENTKIND=2"},
        {1, "WHERE EventKind = 2", "EVENTID=40,EVENTKIND=2"},
        {0, "WITH EVENTS.EventKind = 1", "EVENTID=10,EVENTKIND=1"},
        {2, "EventKind = 2", "EVENTID=20,EVENTKIND=2"},
        {2, "EventKind = 2 AND EventID > 20", "EVENTID=40,EVENTKIND=2"},
    };
    for (const auto& s : seq) {
        ASSERT_TRUE(Where(c, s.mode, s.condition)) << s.condition << ": " << c.report.message;
        EXPECT_TRUE(c.found);
        // The row the search reached is read back with a zero-step relative fetch.
        c.Fetch(2, 0);
        EXPECT_EQ(c.Row(), s.row) << s.mode << " " << s.condition;
    }
    // No match: the cursor stays.
    ASSERT_TRUE(Where(c, 0, "EventKind = 7"));
    EXPECT_FALSE(c.found);
    c.Fetch(2, 0);
    EXPECT_EQ(c.Row(), "EVENTID=40,EVENTKIND=2");
    // Blank, incomplete and unknown-field conditions each fail with their own code, and none of
    // them moves the cursor off EVENTID=40.
    EXPECT_FALSE(Where(c, 0, "   "));
    EXPECT_EQ(c.report.code, peMissWhere);
    EXPECT_FALSE(Where(c, 0, "EventKind = "));
    EXPECT_EQ(c.report.code, peSyntax);
    EXPECT_FALSE(Where(c, 0, "Nonsense = 1"));
    EXPECT_EQ(c.report.code, peInvalidField);
    c.Fetch(2, 0);
    EXPECT_EQ(c.Row(), "EVENTID=40,EVENTKIND=2");

    // The cursor's own WHERE and WITH stay part of the search; row numbers
    // of a counted cursor follow.
    CCursor w(*m, "NOTOPT SELECT EventID FROM EVENTS WHERE EventID > 10 WITH EVENTS.EventID < 50");
    // The cursor's own filters leave 20, 30 and 40. Of these only 30 has kind 1, so mode 1 (last
    // match) lands on it, numbered 1 in the counted cursor.
    EXPECT_EQ(Count(w), 3);
    ASSERT_TRUE(Where(w, 1, "EventKind = 1"));
    w.Fetch(2, 0);
    EXPECT_EQ(w.Row(), "EVENTID=30");
    EXPECT_EQ(w.row, 1);
    EXPECT_EQ(m->CursorCount(), 2) << "search cursors are gone";
}

TEST_F(Cursors, AbortLeavesTheCursorWhereItWas) {
    Make(5);
    CCursor c(*m, "SELECT EventID FROM EVENTS");
    c.Fetch(0, 2);
    platform::Event stop(true);
    // Every call given stop is expected to abort at once. An abort is not an error: the call
    // returns false, aborted is set and the report stays at peNoErr.
    EXPECT_FALSE(c.Fetch(2, 2, &stop));
    EXPECT_TRUE(c.aborted);
    EXPECT_EQ(c.report.code, peNoErr);
    // count starts at 7 to show that an aborted count writes 0.
    int64_t count = 7, row;
    bool aborted = false;
    EXPECT_FALSE(m->CountRecords(c.handle, &count, &row, &stop, &aborted, &c.mark, &c.report));
    EXPECT_TRUE(aborted);
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(m->LocateWhere(c.handle, 0, "EventID = 50", &row, &c.found, &stop, &aborted,
                                &c.mark, &c.report));
    EXPECT_TRUE(aborted);
    // Without stop the cursor works again, still on EVENTID=20 where the aborted calls left it,
    // and it counts all five rows.
    ASSERT_TRUE(c.Fetch(2, 0));
    EXPECT_FALSE(c.aborted) << "the next operation starts without abort";
    EXPECT_EQ(c.Row(), "EVENTID=20");
    EXPECT_EQ(Count(c), 5);
}

// A condition that costs much for one row still gives way to an abort
// soon: the evaluation polls the abort state, not only the walk between
// rows. Measured against the same row's full evaluation, so the figure
// holds on a slow or loaded machine.
// One event, and a statement that costs most of a second for it: each
// term builds 224 characters and matches them against a pattern that fails
// late at every start; only the last term is true.
std::string CostlyStatement(CMemDatabase& db) {
    db.Insert(CRecord(kEvents)
                  .Int("EventID", 1)
                  .Text("EventText1", std::string(32, 'a'))
                  .Text("EventText2", "*" + std::string(30, 'a') + "b"));
    std::string sql = "SELECT EventID FROM EVENTS WHERE ";
    for (int i = 0; i < 20000; ++i)
        sql += "EventText1||EventText1||EventText1||EventText1||EventText1||EventText1||"
               "EventText1 LIKE EventText2 OR ";
    return sql + "EventID = 1";
}

TEST_F(Cursors, AbortEndsACostlyRowWithoutWaitingForIt) {
    const std::string sql = CostlyStatement(db);
    m = std::make_unique<CSQLSessionManager>(db.Engine());
    using Clock = std::chrono::steady_clock;
    // Runs one fetch on a new cursor, optionally with a thread that sets stop after abortAfterMs.
    // Returns success, found, aborted and the milliseconds the fetch alone took.
    auto fetch = [&](platform::Event* stop, int64_t abortAfterMs) {
        CCursor c(*m);
        EXPECT_TRUE(c.Open(sql)) << c.report.message;
        std::thread aborter;
        if (stop != nullptr)
            aborter = std::thread([stop, abortAfterMs] {
                std::this_thread::sleep_for(std::chrono::milliseconds(abortAfterMs));
                stop->Set();
            });
        const auto start = Clock::now();
        const bool ok = c.Fetch(0, 1, stop);
        const int64_t ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (aborter.joinable())
            aborter.join();
        return std::make_tuple(ok, c.found, c.aborted, ms);
    };
    // The unaborted run gives the reference time fullMs.
    const auto [fullOk, fullFound, fullAborted, fullMs] = fetch(nullptr, 0);
    ASSERT_TRUE(fullOk);
    EXPECT_TRUE(fullFound);
    EXPECT_FALSE(fullAborted);
    platform::Event stop(false);
    // The abort is asked for at a tenth of the reference time. The aborted fetch must end before
    // half of it, so the evaluation cannot have run to its end.
    const auto [ok, found, aborted, ms] = fetch(&stop, fullMs / 10);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(found);
    EXPECT_TRUE(aborted);
    EXPECT_LT(ms, fullMs / 2) << "a full evaluation takes " << fullMs << " ms, the aborted one "
                              << ms << " ms";
}

// A cursor's time allowance ends a costly operation as a failure that
// says so, with the cursor where it was; a wait for newer rows is no work
// and never runs out of it.
TEST_F(Cursors, TimeAllowanceEndsWorkButNotAWaitForNewerRows) {
    const std::string sql = CostlyStatement(db);
    m = std::make_unique<CSQLSessionManager>(db.Engine());
    CCursor c(*m);
    ASSERT_TRUE(c.Open(sql)) << c.report.message;
    // 20 ms is far below the cost of the one row, so the first fetch must run out.
    ASSERT_TRUE(m->SetTimeAllowance(c.handle, 20, &c.report));
    EXPECT_FALSE(c.Fetch(0, 1));
    // Running out is not an abort: aborted stays false, while the report sets overLimit and its
    // message names the allowance.
    EXPECT_FALSE(c.aborted);
    EXPECT_TRUE(c.report.overLimit);
    EXPECT_STREQ(c.report.message, "The statement ran longer than the 20 ms allowed.");
    EXPECT_EQ(c.row, -1) << "the cursor stays before the first row";
    // An allowance of 0 lets the same fetch finish and clears overLimit.
    ASSERT_TRUE(m->SetTimeAllowance(c.handle, 0, &c.report));
    ASSERT_TRUE(c.Fetch(0, 1)) << c.report.message;
    EXPECT_EQ(c.Row(), "EVENTID=1");
    EXPECT_FALSE(c.report.overLimit);

    CCursor w(*m, "SELECT EventID FROM EVENTS");
    // w stands on its last row. Mode 3 with -1 then waits for a row newer than the last, and none
    // is ever inserted.
    ASSERT_TRUE(w.Fetch(1, -1));
    ASSERT_TRUE(m->SetTimeAllowance(w.handle, 20, &w.report));
    platform::Event stop(false);
    // Only the stop after 400 ms, twenty times the allowance, ends the wait, as an abort without
    // overLimit.
    std::thread aborter([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        stop.Set();
    });
    EXPECT_FALSE(w.Fetch(3, -1, &stop)) << "no newer row comes";
    aborter.join();
    EXPECT_TRUE(w.aborted) << w.report.message;
    EXPECT_FALSE(w.report.overLimit);
}

// Concatenation stays within the engine's string length: a longer result
// is an evaluation error, and a long chain ends at once instead of growing.
TEST_F(Cursors, ConcatenationBeyondTheStringLengthIsAnError) {
    db.Insert(CRecord(kEvents).Int("EventID", 1).Text("EventText1", std::string(32, 'a')));
    m = std::make_unique<CSQLSessionManager>(db.Engine());
    // Joins EventText1 with itself links times: 7 links make 224 characters and 8 make 256.
    auto chain = [](int links) {
        std::string sql = "SELECT EventID FROM EVENTS WHERE EventText1";
        for (int i = 1; i < links; ++i)
            sql += " || EventText1";
        return sql + " <> \"x\"";
    };
    const struct {
        int links;
        bool fails;
    } cases[] = {{7, false}, {8, true}, {70000, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.links);
        CCursor c(*m);
        ASSERT_TRUE(c.Open(chain(k.links))) << c.report.message;
        EXPECT_EQ(c.Fetch(0, 1), !k.fails);
        EXPECT_EQ(c.report.code, k.fails ? peStr : peNoErr) << c.report.message;
        if (k.fails)
            EXPECT_NE(std::string(c.report.message), "");
        else
            EXPECT_EQ(c.Row(), "EVENTID=1");
    }
}

TEST_F(Cursors, WaitingFetchReturnsANewLastRow) {
    Make(3);
    CCursor c(*m, "SELECT EventID FROM EVENTS");
    // The cursor stands on the last row, 30.
    c.Fetch(1, -1);
    // Key 35 sorts after 30, so the insert becomes the new last row.
    std::thread writer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        db.Insert(CRecord(kEvents).Int("EventID", 35));
    });
    // Mode 3 with 0 steps waits until a row newer than the current last exists, then returns it.
    ASSERT_TRUE(c.Fetch(3, 0));
    writer.join();
    EXPECT_EQ(c.Row(), "EVENTID=35");

    // No further row comes, so only the stop after 150 ms ends the second wait, as an abort that
    // leaves the cursor on 35.
    platform::Event stop;
    std::thread aborter([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        stop.Set();
    });
    EXPECT_FALSE(c.Fetch(3, 0, &stop));
    aborter.join();
    EXPECT_TRUE(c.aborted);
    c.Fetch(2, 0);
    EXPECT_EQ(c.Row(), "EVENTID=35");
}

TEST_F(Cursors, HandlesAndExecutability) {
    Make(2);
    CCursor c(*m);
    // A failed open reports the syntax error, its position and a message, and keeps no cursor.
    EXPECT_FALSE(c.Open("SELECT EventID FROM EVENTS WHERE EventID = ", true));
    EXPECT_EQ(c.report.code, peSyntax);
    // The text up to and including WHERE and its trailing space is 33 characters.
    EXPECT_GT(c.report.position, 33u) << "after WHERE";
    EXPECT_NE(c.report.message[0], '\0');
    EXPECT_EQ(m->CursorCount(), 0);
    // Opened with false, the cursor exists but refuses fetches with peNotExecAble until
    // ExecuteCursor runs.
    ASSERT_TRUE(c.Open("SELECT EventID FROM EVENTS", false));
    EXPECT_FALSE(c.Fetch(0, 1));
    EXPECT_EQ(c.report.code, peNotExecAble);
    ASSERT_TRUE(m->ExecuteCursor(c.handle, &c.report));
    ASSERT_TRUE(c.Fetch(0, 1));
    EXPECT_EQ(c.Row(), "EVENTID=10");
    TSQLBookmark b;
    // The bookmark carries the current row's key 10 and the cursor's handle.
    ASSERT_TRUE(m->GetBookmark(c.handle, &b, &c.report));
    EXPECT_EQ(b.Position(0), 10);
    EXPECT_EQ(b.Handle(), static_cast<uint32_t>(c.handle));
    EXPECT_TRUE(m->CloseCursor(c.handle, &c.report));
    EXPECT_TRUE(m->CloseCursor(c.handle, &c.report)) << "unknown handles close quietly";
    // After the close the handle is unknown to the manager, just as an arbitrary number like 12345
    // is.
    EXPECT_FALSE(c.Fetch(0, 1));
    EXPECT_EQ(c.report.code, peInvalCurHan);
    EXPECT_FALSE(m->ExecuteCursor(12345, &c.report));
    EXPECT_EQ(c.report.code, peInvalCurHan);
    c.handle = 0;
}

TEST_F(Cursors, BlobsAreReadFromTheirStart) {
    Make(0);
    // The returned index is the reference stored in the record.
    uint64_t ref = db.AddBlob({1, 2, 3, 4, 5});
    db.Insert(CRecord(kPictures).Int("PicID", 1).Blob("PicData", ref, 5));
    db.Insert(CRecord(kPictures).Int("PicID", 2).Null("PicData"));
    // 999 is past every added blob, so the provider finds no data for picture 3.
    db.Insert(CRecord(kPictures).Int("PicID", 3).Blob("PicData", 999, 5));
    CCursor c(*m, "SELECT PicID, PicData FROM PICTURES");
    ASSERT_TRUE(c.Fetch(0, 1));
    const TResultColumn& data = (*c.columns)[1];
    uint8_t buf[8] = {};
    bool done = false;
    // A 5-byte blob read into an 8-byte buffer: bytes 1 to 5 land at the start, the sixth byte
    // stays 0, and done reports the read complete.
    ASSERT_TRUE(m->FetchCursorBlob(data, buf, sizeof buf, &done, &c.report));
    EXPECT_TRUE(done);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0}));
    uint8_t small[3] = {};
    // A 3-byte buffer receives the first three bytes, so a read starts at the blob's start again.
    ASSERT_TRUE(m->FetchCursorBlob(data, small, sizeof small, &done, &c.report));
    EXPECT_EQ(std::vector<uint8_t>(small, small + 3), (std::vector<uint8_t>{1, 2, 3}));
    // Column 0 is not a blob column and is refused with peWrongBlobRef.
    EXPECT_FALSE(m->FetchCursorBlob((*c.columns)[0], buf, sizeof buf, &done, &c.report));
    EXPECT_EQ(c.report.code, peWrongBlobRef);
    c.Fetch(2, 1);
    // Filling buf with 9 shows that the NULL blob of picture 2 writes nothing.
    std::memset(buf, 9, sizeof buf);
    ASSERT_TRUE(m->FetchCursorBlob(data, buf, sizeof buf, &done, &c.report));
    EXPECT_TRUE(done) << "a NULL blob reads nothing";
    EXPECT_EQ(buf[0], 9);
    c.Fetch(2, 1);
    // The call itself succeeds; only done turns false.
    ASSERT_TRUE(m->FetchCursorBlob(data, buf, sizeof buf, &done, &c.report));
    EXPECT_FALSE(done) << "the provider cannot find the data";
}

} // namespace
} // namespace kdm::sql::test
