// Cursors of one manager used from several threads; run under
// ThreadSanitizer in the sanitizer build.
#include "sql/sql_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sql/support/query.h"

namespace kdm::sql::test {
namespace {

constexpr uint32_t kPictures = 0, kEvents = 1;

// 50 events with kinds 0 to 2, and 200 pictures with EventID i % 60. Pictures pointing at 0 or at
// 51 to 59 have no event, so the join drops them.
void Fill(CMemDatabase& db) {
    for (int i = 1; i <= 50; ++i)
        db.Insert(CRecord(kEvents).Int("EventID", i).Int("EventKind", i % 3));
    for (int i = 1; i <= 200; ++i)
        db.Insert(CRecord(kPictures).Int("PicID", i).Int("EventID", i % 60));
}

TEST(CursorThreads, TwoCursorsFetchedConcurrently) {
    CMemDatabase db;
    Fill(db);
    CSQLSessionManager m(db.Engine());
    const char* sql[2] = {
        "SELECT PicID FROM PICTURES JOIN EVENTS ON PICTURES.EventID = EVENTS.EventID "
        "WHERE EventKind = 1",
        "SELECT EventID FROM EVENTS WHERE EventKind <> 1"};
    // The expected results are taken on one thread before both threads start.
    std::string expected[2], got[2];
    for (int i = 0; i < 2; ++i)
        expected[i] = RunAll(m, sql[i]);
    ASSERT_FALSE(expected[0].empty());
    // Each thread alternates full reads and counts on its own cursor, 20 rounds. Round 19 is odd,
    // so the last value kept is a full read.
    auto work = [&](int i) {
        CCursor c(m, sql[i]);
        for (int round = 0; round < 20; ++round) {
            got[i] = round % 2 ? c.All() : "";
            int64_t count = 0, row;
            bool aborted;
            // The count's outcome is ignored; it only interleaves counting with the other thread's
            // fetches.
            m.CountRecords(c.handle, &count, &row, nullptr, &aborted, &c.mark, &c.report);
        }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    EXPECT_EQ(got[0], expected[0]);
    EXPECT_EQ(got[1], expected[1]);
}

TEST(CursorThreads, CloseWhileAnotherThreadFetches) {
    CMemDatabase db;
    Fill(db);
    CSQLSessionManager m(db.Engine());
    CursorHandle handle;
    TSQLErrorReport report;
    // A cross product of 200 pictures and 50 events gives the reader 10000 rows to move through.
    ASSERT_TRUE(m.OpenCursor("SELECT * FROM PICTURES, EVENTS", true, &handle, nullptr, &report));
    std::atomic<int> fetched{0};
    std::atomic<bool> closed{false};
    uint8_t lastError = peNoErr;
    std::thread reader([&] {
        TSQLErrorReport r;
        int64_t row;
        bool found, aborted;
        TSQLBookmark mark;
        for (;;) {
            // Moves 7 rows forward. Past the end found is false and the cursor goes back to the
            // first row, so the loop only ends when a fetch fails.
            if (!m.FetchCursor(handle, 2, 7, &row, &found, nullptr, &aborted, &mark, &r)) {
                lastError = r.code;
                return;
            }
            ++fetched;
            if (!found)
                m.FetchCursor(handle, 0, 1, &row, &found, nullptr, &aborted, &mark, &r);
        }
    });
    // Closes only after 50 fetches, so the close falls inside the reader's loop.
    while (fetched < 50)
        std::this_thread::yield();
    EXPECT_TRUE(m.CloseCursor(handle, &report));
    closed = true;
    reader.join();
    // The reader's first failure must be the closed handle, not any other error.
    EXPECT_EQ(lastError, peInvalCurHan);
    EXPECT_EQ(m.CursorCount(), 0);
}

// The in-memory provider behind a gate: while `hold` is set, a row read
// waits in the provider, with its cursor locked, until `open` is set.
struct CGatedEngine {
    // inner is the provider the gate forwards to. The returned table's user points at the gate, so
    // the lambdas, which capture nothing, can reach it.
    TCBDatabaseEngine inner;
    // hold arms the gate, entered tells the test a read waits in it, and open releases it. They
    // are atomic because test threads and the reading thread share them.
    std::atomic<bool> hold{false}, entered{false}, open{false};

    // Copies the inner table, points user at the gate and replaces the callbacks that take user,
    // so each one forwards with inner's own user.
    TCBDatabaseEngine Engine() {
        TCBDatabaseEngine e = inner;
        e.user = this;
        e.GetTableInfo = [](void* u, uint32_t no, TTableInfo* info) {
            const TCBDatabaseEngine& in = static_cast<CGatedEngine*>(u)->inner;
            return in.GetTableInfo(in.user, no, info);
        };
        e.GetFieldInfo = [](void* u, uint32_t id, TFieldInfo* info) {
            const TCBDatabaseEngine& in = static_cast<CGatedEngine*>(u)->inner;
            return in.GetFieldInfo(in.user, id, info);
        };
        e.FetchRow = [](void* u, CTableLink* link, int32_t mode, int64_t* position, bool* found,
                        void* cursor) {
            auto* gate = static_cast<CGatedEngine*>(u);
            // While hold is set, a read raises entered and spins until open; with hold clear it
            // passes straight through.
            if (gate->hold) {
                gate->entered = true;
                while (!gate->open)
                    std::this_thread::yield();
            }
            return gate->inner.FetchRow(gate->inner.user, link, mode, position, found, cursor);
        };
        // The gated provider offers no blob or primary-key reads.
        e.FetchRowBlob = nullptr;
        e.FetchPrimKey = nullptr;
        return e;
    }
};

// A cursor closed while one thread moves it (and, with the parameter, a
// second one waits for it): the close returns at once, as the move may
// be a wait for new rows; the operations still find the cursor and the
// last one to leave frees it.
class CloseDuringMove : public testing::TestWithParam<bool> {};

TEST_P(CloseDuringMove, ClosesAtOnceAndFreesAfterTheLastOperation) {
    const bool withWaiter = GetParam();
    CMemDatabase db;
    Fill(db);
    CGatedEngine gate{db.Engine()};
    CSQLSessionManager m(gate.Engine());
    CursorHandle handle;
    TSQLErrorReport report;
    ASSERT_TRUE(m.OpenCursor("SELECT EventID FROM EVENTS", true, &handle, nullptr, &report));
    // Armed after the open, so the open itself does not stop at the gate.
    gate.hold = true;
    bool moved = false, marked = false;
    TSQLBookmark mark;
    std::thread mover([&] {
        TSQLErrorReport r;
        int64_t row;
        bool found = false, aborted;
        TSQLBookmark b;
        // moved needs both success and a found row: the fetch must finish normally once the gate
        // opens, although the cursor was closed meanwhile.
        moved = m.FetchCursor(handle, 0, 1, &row, &found, nullptr, &aborted, &b, &r) && found;
    });
    // Waits until the mover is inside the provider, holding the cursor.
    while (!gate.entered)
        std::this_thread::yield();
    std::thread waiter;
    if (withWaiter) {
        waiter = std::thread([&] {
            TSQLErrorReport r;
            marked = m.GetBookmark(handle, &mark, &r);
        });
        // Time for the waiter to reach the cursor lock; it cannot be observed.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        TSQLErrorReport r;
        m.CloseCursor(handle, &r);
        closed = true;
    });
    // Gives the close up to 500 × 10 ms = 5 s while the mover is still held. closed must turn true
    // before the gate opens.
    for (int i = 0; i < 500 && !closed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(closed) << "the close waited for the cursor";
    gate.open = true;
    closer.join();
    mover.join();
    EXPECT_TRUE(moved);
    if (withWaiter) {
        waiter.join();
        EXPECT_TRUE(marked);
        // The waiter still finds the cursor after the close and reads its bookmark, with row
        // number 0.
        EXPECT_EQ(mark.RowNumber(), 0);
    }
    // Once the mover and the waiter have left, the cursor is freed and its handle is unknown.
    EXPECT_EQ(m.CursorCount(), 0);
    int64_t row;
    bool found, aborted;
    EXPECT_FALSE(m.FetchCursor(handle, 0, 1, &row, &found, nullptr, &aborted, &mark, &report));
    EXPECT_EQ(report.code, peInvalCurHan);
}

// Runs the test once without the waiter and once with it.
INSTANTIATE_TEST_SUITE_P(CursorThreads, CloseDuringMove, testing::Bool());

} // namespace
} // namespace kdm::sql::test
