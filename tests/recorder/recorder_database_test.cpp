// The service's database: events through the journal, keys above what the
// base holds, and what a restart finds.
#include "recorder/recorder_database.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "schema/schema.h"
#include "sql/support/query.h"
#include "support/temp_dir.h"

namespace kdm::recorder {
namespace {

using sql::test::RunAll;

const uint32_t kEvents = static_cast<uint32_t>(sql::CatalogueTableNo(sql::kIdEvents));

struct RecorderDatabaseTest : ::testing::Test {
    test::TempDir dir{"kdm-recdb"};
    // Every Open in one test uses this same path, so a reopened database finds the journal its
    // predecessor wrote.
    std::string Journal() const { return dir.File("journal.kdm"); }

    // The built-in base, with an event of key 100 on it when asked.
    std::unique_ptr<CRecorderDatabase> Open(bool withEvent = false) {
        // A fresh base is built on each call and event 100 goes into it before the database takes
        // ownership; it is never journaled, so each Open(true) puts it there again.
        auto base = MakeBuiltInBase();
        if (withEvent) {
            CRecordBuilder r(kEvents);
            r.Int("EventID", 100).Int("EventTypeID", 2).Text("EventText1", "on the medium");
            EXPECT_TRUE(base->Put(kEvents, r.Bytes()));
        }
        auto db = std::make_unique<CRecorderDatabase>(std::move(base));
        std::string warning, error;
        EXPECT_TRUE(db->Open(Journal(), &warning, &error)) << error;
        // Every open in these tests must succeed without a warning.
        EXPECT_EQ(warning, "");
        return db;
    }
    static uint32_t Start(CRecorderDatabase& db, int64_t type, const std::string& text,
                          bool unknownField = false) {
        TCmdStartKdmEvent request{};
        request.eventTypeId = type;
        TKdmEventFields fields;
        TKdmEventValue& v = fields.Set(9);
        v.present = true;
        v.text = text;
        fields.hasUnknownField = unknownField;
        // Preset to 99 so a result StartEvent never wrote shows as a mismatch; StartEvent returns
        // true even for refused types, the outcome being in `result`.
        uint32_t result = 99;
        TNFServer_EventStartStop answer{};
        std::string error;
        EXPECT_TRUE(db.StartEvent(request, fields, &result, &answer, &error)) << error;
        return result;
    }
};

TEST_F(RecorderDatabaseTest, StartResultsFollowTheEventType) {
    auto db = Open();
    const struct {
        int64_t type;
        bool unknownField;
        uint32_t result;
    } cases[] = {{2, false, kEventOk},
                 {1, false, kEventOk},
                 {42, false, kEventUnknown},
                 {3, false, kEventInactive},
                 {2, true, kEventInvalidParameters}};
    // Only types 2 and 1 produced rows, keyed 1 and 2 in that order, so refused starts used up no
    // key.
    for (const auto& c : cases)
        EXPECT_EQ(Start(*db, c.type, "x", c.unknownField), c.result) << c.type;
    EXPECT_EQ(RunAll(db->Sql(), "SELECT EventID, EventTypeID FROM EVENTS"),
              "EVENTID=1,EVENTTYPEID=2 | EVENTID=2,EVENTTYPEID=1");
}

TEST_F(RecorderDatabaseTest, NewKeysLieAboveTheBaseAndSurviveAReopen) {
    {
        // This database is destroyed at the end of the inner scope, before the second one opens
        // the same journal.
        auto db = Open(true);
        ASSERT_EQ(Start(*db, 2, "first"), kEventOk);
        ASSERT_EQ(Start(*db, 2, "second"), kEventOk);
    }
    auto db = Open(true);
    // Keys 101 and 102 lie above the base's 100 and were rebuilt from the journal on reopen.
    EXPECT_EQ(RunAll(db->Sql(), "SELECT EventID, EventText1 FROM EVENTS"),
              "EVENTID=100,EVENTTEXT1='on the medium' | EVENTID=101,EVENTTEXT1='first' | "
              "EVENTID=102,EVENTTEXT1='second'");
    // The next key continues after the replayed ones, not after the base alone.
    ASSERT_EQ(Start(*db, 2, "third"), kEventOk);
    EXPECT_EQ(RunAll(db->Sql(), "SELECT EventID FROM EVENTS WHERE EventID > 102"), "EVENTID=103");
}

TEST_F(RecorderDatabaseTest, AStopIsRecordedOverTheStartedRow) {
    auto db = Open(true);
    TCmdStopKdmEvent stop{};
    stop.eventId = 100;
    uint32_t result = 99;
    TNFServer_EventStartStop answer{};
    std::string error;
    ASSERT_TRUE(db->StopEvent(stop, TKdmEventFields{}, &result, &answer, &error));
    EXPECT_EQ(result, kEventOk);
    EXPECT_EQ(answer.flags[1], 1);
    EXPECT_NE(answer.times[2].day, 0u);
    // Key 7 is in neither the base nor the journal.
    stop.eventId = 7;
    ASSERT_TRUE(db->StopEvent(stop, TKdmEventFields{}, &result, &answer, &error));
    EXPECT_EQ(result, kEventUnknown);
    db.reset();
    db = Open(true);
    TCmdPeekKdmEvent peek{};
    peek.eventId = 100;
    ASSERT_TRUE(db->PeekEvent(peek, &result, &answer));
    EXPECT_EQ(result, kEventOk);
    EXPECT_EQ(answer.flags[1], 1) << "the stop was replayed";
    // The text still comes from the base row, while the flag shows the stop replayed over it.
    EXPECT_STREQ(answer.text, "on the medium");
}

TEST_F(RecorderDatabaseTest, AForgottenRowIsAbsentToEveryCommand) {
    auto db = Open(true);
    ASSERT_EQ(Start(*db, 2, "started"), kEventOk); // 101, in the overlay only
    ASSERT_EQ(Start(*db, 2, "kept"), kEventOk);    // 102
    const uint32_t types = static_cast<uint32_t>(sql::CatalogueTableNo(sql::kIdEventTypes));
    // RowCount counts only the added rows, 101 and 102, not the base's 100.
    EXPECT_EQ(db->RowCount(kEvents), 2);
    // The forgets reach a base row (100), an added row (102) and a row of another table (event
    // type 1).
    EXPECT_TRUE(db->Forget(kEvents, 100));
    EXPECT_TRUE(db->Forget(kEvents, 102));
    EXPECT_TRUE(db->Forget(types, 1));
    const struct {
        uint32_t table;
        int64_t key;
    } absent[] = {{kEvents, 100}, {kEvents, 102}, {kEvents, 7}, {types, 1}};
    // A second Forget of the same key, and one of a key never present, both report false.
    for (const auto& c : absent)
        EXPECT_FALSE(db->Forget(c.table, c.key)) << c.table << ":" << c.key;
    // Of the two added rows only 101 is left.
    EXPECT_EQ(db->RowCount(kEvents), 1);

    for (int64_t id : {100, 102}) {
        uint32_t result = 99;
        TNFServer_EventStartStop answer{};
        std::string error;
        TCmdStopKdmEvent stop{};
        stop.eventId = id;
        ASSERT_TRUE(db->StopEvent(stop, TKdmEventFields{}, &result, &answer, &error));
        EXPECT_EQ(result, kEventUnknown) << "stop " << id;
        TCmdPeekKdmEvent peek{};
        peek.eventId = id;
        result = 99;
        ASSERT_TRUE(db->PeekEvent(peek, &result, &answer));
        EXPECT_EQ(result, kEventUnknown) << "peek " << id;
    }
    // With type 1 forgotten, a start of that type is refused as unknown.
    EXPECT_EQ(Start(*db, 1, "of a forgotten type"), kEventUnknown);
    // The next key lies above the forgotten last one.
    ASSERT_EQ(Start(*db, 2, "new"), kEventOk);
    // The new event got 103 although 102 is forgotten; 100 and 102 are absent.
    EXPECT_EQ(RunAll(db->Sql(), "SELECT EventID, EventText1 FROM EVENTS"),
              "EVENTID=101,EVENTTEXT1='started' | EVENTID=103,EVENTTEXT1='new'");
    EXPECT_EQ(RunAll(db->Sql(), "SELECT EventTypeID FROM EVENTTYPES"),
              "EVENTTYPEID=2 | EVENTTYPEID=3");

    // Nothing of it was journaled: a restart has every row again.
    db.reset();
    // Forget wrote nothing to the journal, so the reopened database has all four events, 103
    // included since its start was journaled.
    db = Open(true);
    EXPECT_EQ(RunAll(db->Sql(), "SELECT EventID FROM EVENTS"),
              "EVENTID=100 | EVENTID=101 | EVENTID=102 | EVENTID=103");
}

TEST_F(RecorderDatabaseTest, AJournalEntryThatIsNoRecordStopsTheStart) {
    {
        auto db = Open();
        ASSERT_EQ(Start(*db, 2, "kept"), kEventOk);
    }
    // A well-formed journal entry whose payload names a table that is not.
    CJournal journal;
    std::string warning, error;
    // The journal is opened with a replay callback that ignores every entry, only to append one
    // more.
    ASSERT_TRUE(journal.Open(
        Journal(), [](const uint8_t*, size_t) {}, &warning, &error));
    const uint8_t bogus[] = {1, 99, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4};
    ASSERT_TRUE(journal.Append(bogus, sizeof bogus, &error));
    journal.Close();
    CRecorderDatabase db(MakeBuiltInBase());
    // Replaying that entry makes Open of the whole database fail, with an error text.
    EXPECT_FALSE(db.Open(Journal(), &warning, &error));
    EXPECT_NE(error, "");
}

} // namespace
} // namespace kdm::recorder
