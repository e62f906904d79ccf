// The service's database: added and changed rows laid over a read-only
// base must read exactly as one table holding the final rows.
#include "recorder/overlay_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "sql/support/query.h"

namespace kdm::recorder {
namespace {

using sql::CSQLSessionManager;
using sql::test::CCursor;
using sql::test::CMemDatabase;
using sql::test::CRecord;
using sql::test::RunAll;

constexpr uint32_t kPictures = 0, kEvents = 1;

// Copies through memcpy so a value can be read at any byte offset of a record, aligned or not,
// without breaking C++ aliasing rules.
template <class T> T Load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

CRecord Event(int64_t id, int64_t kind) {
    return CRecord(kEvents).Int("EventID", id).Int("EventKind", kind);
}

CRecord Picture(int64_t id, int64_t event) {
    CRecord pic(kPictures);
    // PicArchived is id % 2, so odd pictures read 1 and even ones 0; a negative event makes
    // EventID NULL, as for picture 7, whose entry in pictureEvents is -1.
    pic.Int("PicID", id).Int("PicArchived", id % 2);
    if (event < 0)
        pic.Null("EventID");
    else
        pic.Int("EventID", event);
    return pic;
}

// `full` holds the final rows; `base` the original ones, and the overlay
// over it what changed: replaced rows, rows in the gaps, rows at the end,
// and the rows in `forgotten`, which `full` leaves out.
struct OverlayFixture : ::testing::Test {
    CMemDatabase full;
    CMemDatabase base;
    std::unique_ptr<COverlayDatabase> overlay;
    std::vector<std::pair<uint32_t, int64_t>> forgotten;

    bool Gone(uint32_t table, int64_t key) const {
        return std::find(forgotten.begin(), forgotten.end(), std::pair{table, key}) !=
               forgotten.end();
    }
    void InsertFull(const CRecord& r) {
        // Takes the eight bytes after the record's first byte as its key, so a forgotten row never
        // reaches `full` and the reference reads as if it had never been there.
        if (!Gone(r.TableNo(), Load<int64_t>(r.Bytes().data() + 1)))
            full.Insert(r);
    }

    void SetUp() override {
        for (int64_t id = 10; id <= 100; id += 10) {
            // Kind is 1 + id / 10 % 2: event 10 gives 1 + 1 = 2 and event 20 gives 1 + 0 = 1, so
            // odd tens are kind 2 on the medium and even tens kind 1.
            base.Insert(Event(id, 1 + id / 10 % 2));
            InsertFull(Event(id, 1 + id / 10 % 2));
        }
        // Some entries name no event: 99 is never inserted, so picture 6 joins nothing and reads
        // NULL in an outer join; 15, 55, 110 and 120 exist only through the overlay.
        const int64_t pictureEvents[] = {10, 20, 20, 15, 50, 99, -1, 110, 55, 100, 120, 30};
        for (int64_t i = 0; i < 12; ++i) {
            // Pictures 1 to 6 are on the medium; the rest came later.
            if (i < 6)
                base.Insert(Picture(i + 1, pictureEvents[i]));
            // `full` gets all twelve pictures, less any forgotten, while the base gets only the
            // first six.
            InsertFull(Picture(i + 1, pictureEvents[i]));
        }
        overlay = std::make_unique<COverlayDatabase>(base.Engine());
        const CRecord changes[] = {Event(20, 2), Event(30, 1),  Event(50, 5), Event(15, 2),
                                   Event(55, 1), Event(110, 1), Event(120, 2)};
        for (const CRecord& r : changes) {
            // A fatal failure in SetUp keeps the test body from running, so no test reads a
            // half-built overlay.
            ASSERT_TRUE(overlay->Put(kEvents, r.Bytes().data(), r.Bytes().size()));
            InsertFull(r);
        }
        for (int64_t i = 6; i < 12; ++i) {
            const CRecord r = Picture(i + 1, pictureEvents[i]);
            // Pictures 7 to 12 are put only here; `full` took them in the loop above.
            ASSERT_TRUE(overlay->Put(kPictures, r.Bytes().data(), r.Bytes().size()));
        }
        // Forget is called after every Put, so each tombstone lands on rows already in place, the
        // overlay's own included.
        for (const auto& [table, key] : forgotten)
            ASSERT_TRUE(overlay->Forget(table, key));
    }

    // Every statement, both ways, against the engine over `full`.
    void ExpectMergedReads(const std::vector<const char*>& statements) {
        CSQLSessionManager merged(overlay->Engine());
        CSQLSessionManager expected(full.Engine());
        for (const char* sql : statements) {
            SCOPED_TRACE(sql);
            const std::string want = RunAll(expected, sql);
            // A statement that fails on the reference could fail the same way on the overlay and
            // prove nothing, so its answer must not start with "error".
            ASSERT_NE(want.substr(0, 5), "error");
            EXPECT_EQ(RunAll(merged, sql), want);
            // Beside the forward read of RunAll, each cursor is walked backward too, so the merge
            // must keep its order when stepping back.
            CCursor a(merged, sql), b(expected, sql);
            EXPECT_EQ(a.AllBackward(), b.AllBackward());
        }
    }
};

// Forgotten: events on the medium only (10 first, 40), on both (20), in the
// overlay only (110, and 120 the last); pictures 1 (medium) and 12 (last).
struct ForgottenRowsFixture : OverlayFixture {
    // Google Test builds the fixture before calling SetUp, so `forgotten` is filled in time for
    // InsertFull and the Forget loop.
    ForgottenRowsFixture() {
        forgotten = {{kEvents, 10},  {kEvents, 20},  {kEvents, 40},  {kEvents, 110},
                     {kEvents, 120}, {kPictures, 1}, {kPictures, 12}};
    }
};

const std::vector<const char*> kStatements = {
    "SELECT EventID, EventKind FROM EVENTS",
    "SELECT EventID FROM EVENTS WHERE EventKind = 2",
    "SELECT EventID FROM EVENTS WITH EVENTS.EventKind = 1",
    "SELECT EventID FROM EVENTS WHERE EventKind = 1 AND EventID > 25",
    "SELECT EventID, EventKind FROM EVENTS WHERE EventID = 15",
    "SELECT EventID, EventKind FROM EVENTS WHERE EventID = 20",
    "SELECT EventID FROM EVENTS WITH EVENTS.EventID BETWEEN [45, 115]",
    "SELECT PicID, EVENTS.EventID, EventKind FROM PICTURES JOIN EVENTS ON "
    "PICTURES.EventID = EVENTS.EventID",
    "SELECT PicID, EVENTS.EventID FROM PICTURES LEFT OUTER JOIN EVENTS ON "
    "PICTURES.EventID = EVENTS.EventID WITH EVENTS.EventKind = 5",
    "SELECT PicID, EventKind FROM EVENTS JOIN PICTURES ON EVENTS.EventID = PICTURES.EventID "
    "WHERE EventKind = 1",
    "SELECT PicID FROM PICTURES WITH PICTURES.PicArchived = 0",
};

TEST_F(OverlayFixture, StatementsReadAsTheMergedTable) {
    ExpectMergedReads(kStatements);
}

TEST_F(ForgottenRowsFixture, ForgottenRowsReadAsNeverThere) {
    std::vector<const char*> statements = kStatements;
    for (const char* sql : {
             "SELECT EventID, EventKind FROM EVENTS WHERE EventID = 40",
             "SELECT EventID, EventKind FROM EVENTS WHERE EventID = 10 OR EventID = 110",
             "SELECT PicID FROM PICTURES WHERE PicID = 1 OR PicID = 12",
             "SELECT PicID, EVENTS.EventID, EventKind FROM PICTURES LEFT OUTER JOIN EVENTS ON "
             "PICTURES.EventID = EVENTS.EventID",
         })
        statements.push_back(sql);
    ExpectMergedReads(statements);

    // The same, spelled out where a rule of the reference could hide it.
    CSQLSessionManager merged(overlay->Engine());
    // The base holds 10, 20, 30 and 40 below 45 and the overlay adds 15; with 10, 20 and 40
    // forgotten, 15 and 30 remain.
    EXPECT_EQ(RunAll(merged, "SELECT EventID FROM EVENTS WHERE EventID < 45"),
              "EVENTID=15 | EVENTID=30");
    // Picture 1 is forgotten; pictures 2 and 3 both point at event 20, which is forgotten, so
    // their outer join gives NULL.
    EXPECT_EQ(RunAll(merged, "SELECT PicID, EVENTS.EventID FROM PICTURES LEFT OUTER JOIN EVENTS "
                             "ON PICTURES.EventID = EVENTS.EventID WHERE PicID < 4"),
              "PICID=2,EVENTID=NULL | PICID=3,EVENTID=NULL");
    // A bookmark on event 40 made while it was there: only the row is not
    // found; the row or the next is 50.
    CSQLSessionManager medium(base.Engine());
    const char* const events = "SELECT EventID FROM EVENTS";
    // The cursor is opened on the base alone, where event 40 still exists, so the bookmark is
    // taken on a row the overlay has since forgotten.
    CCursor before(medium, events);
    ASSERT_TRUE(medium.LocateWhere(before.handle, 0, "EventID = 40", &before.row, &before.found,
                                   nullptr, &before.aborted, &before.mark, &before.report));
    ASSERT_EQ(before.Row(), "EVENTID=40");
    CCursor after(merged, events);
    // After 40 the merged events go on with 50, replaced in the overlay but not forgotten, so kind
    // 0 lands there.
    for (const auto& [kind, want] : {std::pair{2, "-"}, std::pair{0, "EVENTID=50"}}) {
        merged.LocateBookmark(after.handle, kind, before.mark, 0, &after.row, &after.found, nullptr,
                              &after.aborted, &after.mark, &after.report);
        EXPECT_EQ(after.Row(), want) << "locate kind " << kind;
    }

    std::vector<uint8_t> record;
    // Event 20 is in base and overlay but forgotten, so Get finds nothing; 30 was replaced and is
    // found.
    EXPECT_FALSE(overlay->Get(kEvents, 20, &record));
    EXPECT_TRUE(overlay->Get(kEvents, 30, &record));
    EXPECT_TRUE(overlay->Forgotten(kEvents, 40));
    EXPECT_FALSE(overlay->Forgotten(kEvents, 30));
    int64_t last = 0;
    ASSERT_TRUE(overlay->LastKey(kEvents, &last));
    EXPECT_EQ(last, 120) << "a forgotten key is never given out again";
    // Seven events were put and 20, 110 and 120 of them forgotten: 7 - 3 = 4, so RowCount counts
    // the overlay's own live rows, not those of the base.
    EXPECT_EQ(overlay->RowCount(kEvents), 4u);
    EXPECT_FALSE(overlay->Forget(99, 1));

    // A row put again over its tombstone is back.
    const CRecord again = Event(110, 7);
    // Event 110 comes back with kind 7 while 120 stays forgotten, so only one row lies above 100.
    ASSERT_TRUE(overlay->Put(kEvents, again.Bytes().data(), again.Bytes().size()));
    EXPECT_EQ(overlay->RowCount(kEvents), 5u);
    EXPECT_EQ(RunAll(merged, "SELECT EventKind FROM EVENTS WHERE EventID > 100"), "EVENTKIND=7");
}

TEST_F(OverlayFixture, ShadowedRowsNeverAnswerForTheirKey) {
    // Below 45, kind 2 takes 10 from the base, 15 from the overlay and 20 through its replacement;
    // 30 and 40 are kind 1 by now, which gives 10, 15, 20.
    CSQLSessionManager merged(overlay->Engine());
    // Event 30 was kind 2 on the medium and is kind 1 now; 20 the other way.
    EXPECT_EQ(RunAll(merged, "SELECT EventID FROM EVENTS WHERE EventKind = 2 AND EventID < 45"),
              "EVENTID=10 | EVENTID=15 | EVENTID=20");
    // Only the overlay's row may answer for key 30, so the base's kind-2 copy must not satisfy the
    // condition.
    EXPECT_EQ(RunAll(merged, "SELECT EventID FROM EVENTS WHERE EventID = 30 AND EventKind = 2"),
              "");
}

TEST(Overlay, PutRefusesWhatIsNoRecordOfTheTable) {
    CMemDatabase base;
    COverlayDatabase overlay(base.Engine());
    const CRecord good = Event(7, 1);
    // A record of the events table without EventID.
    const CRecord keyless = CRecord(kEvents).Int("EventKind", 1);
    struct {
        const char* name;
        uint32_t table;
        const std::vector<uint8_t>& bytes;
        size_t size;
    } cases[] = {
        {"unknown table", 99, good.Bytes(), good.Bytes().size()},
        {"short record", kEvents, good.Bytes(), good.Bytes().size() - 1},
        {"no key", kEvents, keyless.Bytes(), keyless.Bytes().size()},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(overlay.Put(c.table, c.bytes.data(), c.size)) << c.name;
    EXPECT_EQ(overlay.RowCount(kEvents), 0u);
    EXPECT_TRUE(overlay.Put(kEvents, good.Bytes().data(), good.Bytes().size()));
    int64_t last = 0;
    ASSERT_TRUE(overlay.LastKey(kEvents, &last));
    // After refusals that counted no row, LastKey follows the one accepted key, 7.
    EXPECT_EQ(last, 7);
}

} // namespace
} // namespace kdm::recorder
