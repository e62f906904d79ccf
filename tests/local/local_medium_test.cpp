// The local database end to end: a medium fed by records from two source
// databases, statements run through the dataset and field exports.
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "frame/database.h"
#include "kdmdbi.h"
#include "local/test_medium.h"
#include "support/diag_capture.h"

using namespace kdm;
using kdm::local::test::TTestMedium;
using kdm::sql::test::CRecord;

namespace {

// Table numbers given to CRecord and ListByTableNo. The statements name the same tables as
// PICTURES, EVENTS, VIDEOCHANNELS, EVENTTYPES, RECORDERS and RELAYS.
constexpr uint32_t kPictures = 0, kEvents = 1, kVideoChannels = 2, kEventTypes = 3, kRecorders = 6,
                   kRelays = 10, kDbeFields = 13;

// The two sub-codes are dropped. A null message becomes an empty string so that it can be streamed
// into an assertion.
std::string LastError(int32_t* code = nullptr) {
    int32_t c = 0, s1 = 0, s2 = 0;
    const char* message = nullptr;
    DBI_GetLastError(&c, &s1, &s2, &message);
    if (code != nullptr)
        *code = c;
    return message != nullptr ? message : "";
}

class LocalMediumTest : public ::testing::Test {
protected:
    LocalMediumTest() : medium(new TTestMedium) {}
    // Teardown order is dataset first, then the database. The medium is released directly only
    // when no database was ever registered.
    ~LocalMediumTest() override {
        if (dataset != 0)
            DataSet_Destroy(dataset);
        if (handle != 0)
            Database_Destroy(handle);
        else
            medium->Release();
    }

    // Source 0 and source 1 number their records alike.
    void AddTwoSources() {
        // The medium must know about both sources before records are added to source 1.
        medium->sources = 2;
        for (int32_t s : {0, 1}) {
            // Both sources get recorder 1, event type 1 and video channel 1 with the same keys.
            // Only the recorder names differ, so a join shows which source a picture came from.
            medium->Add(CRecord(kRecorders)
                            .Int("RecorderID", 1)
                            .Text("RecorderName", s ? "second" : "first"),
                        s);
            medium->Add(CRecord(kEventTypes).Int("EventTypeID", 1).Text("EventName", "door"), s);
            medium->Add(CRecord(kVideoChannels).Int("VideoChID", 1).Int("RecorderID", 1), s);
        }
        // Events: source 0 keys 5, 6; source 1 key 5. Kinds tell them apart.
        medium->Add(CRecord(kEvents).Int("EventID", 5).Int("EventTypeID", 1).Int("EventKind", 100),
                    0);
        medium->Add(CRecord(kEvents).Int("EventID", 6).Int("EventTypeID", 1).Int("EventKind", 101),
                    0);
        medium->Add(CRecord(kEvents).Int("EventID", 5).Int("EventTypeID", 1).Int("EventKind", 200),
                    1);
        // Pictures: source 0 keys 17, 18; source 1 keys 17, 19.
        auto pic = [&](int64_t id, int64_t event, int32_t alg, int32_t s) {
            // PicData refers to blob 1000 * alg with length 4. The blobs map supplies its bytes,
            // starting with alg, so Row prints them as "blob4:<alg>".
            medium->Add(CRecord(kPictures)
                            .Int("PicID", id)
                            .Int("EventID", event)
                            .Int("VideoChID", 1)
                            .Int("PicCompAlg", alg)
                            .Blob("PicData", uint64_t(1000 * alg), 4),
                        s);
            medium->blobs[1000 * alg] = {uint8_t(alg), 'p', 'i', 'c'};
        };
        pic(17, 5, 1, 0);
        pic(18, 6, 2, 0);
        // Source 1's picture 17 refers to its own event 5 (kind 200), not to source 0's event 5.
        // After key translation, pictures 2 and 3 both point to event 2.
        pic(17, 5, 3, 1);
        pic(19, 5, 4, 1);
    }

    void Connect(int32_t expected = 0) {
        // Registers the medium and connects with Progress and this as user data. result receives
        // the connect result, which is compared with expected.
        handle = RegisterDatabase(medium);
        int32_t result = -99;
        ASSERT_TRUE(Database_Connect(handle, &result, &Progress,
                                     reinterpret_cast<KdmUserData>(this), 0, 7, nullptr))
            << LastError();
        ASSERT_EQ(result, expected);
    }
    // Returning nonzero lets the load go on. With cancelAt below 0 it never stops; otherwise it
    // stops once position reaches cancelAt. The last position and total are kept for checks.
    static int32_t Progress(KdmUserData user, int32_t position, int32_t total) {
        auto* self = reinterpret_cast<LocalMediumTest*>(user);
        self->lastProgress = position;
        self->progressTotal = total;
        return self->cancelAt < 0 || position < self->cancelAt;
    }

    // One dataset is created lazily and reused, so each new statement replaces the previous one on
    // the same handle.
    KdmHandle Open(const std::string& sql) {
        if (dataset == 0) {
            EXPECT_TRUE(Database_CreateDataSet(handle, &dataset)) << LastError();
        }
        EXPECT_TRUE(DataSet_SetSQLStatement(dataset, sql.c_str()));
        EXPECT_TRUE(DataSet_Open(dataset)) << sql << ": " << LastError();
        return dataset;
    }
    // The current row as "v1,v2,..." (integers, texts, NULL).
    std::string Row() {
        int32_t count = 0;
        DataSet_FieldCount(dataset, &count);
        std::string out;
        for (int32_t i = 0; i < count; ++i) {
            KdmField field = nullptr;
            DataSet_GetField(dataset, i, &field);
            KdmBool isNull = 0;
            Field_IsNull(field, &isNull);
            int32_t type = 0;
            Field_FieldType(field, &type);
            if (i > 0)
                out += ',';
            if (isNull) {
                out += "NULL";
            } else if (type == 11) {
                char text[256];
                // length is the buffer's capacity on entry. With 255 bytes of text, the 256-byte
                // array still leaves room for a terminator.
                uint8_t length = 255;
                Field_AsString(field, text, &length);
                out += text;
            } else if (type == 13) {
                KdmBlobDesc blob{};
                Field_AsBlob(field, &blob);
                out += "blob" + std::to_string(blob.length) + ":" +
                       std::to_string(static_cast<const uint8_t*>(blob.data)[0]);
            } else {
                int64_t v = 0;
                Field_AsInt64(field, &v);
                out += std::to_string(v);
            }
        }
        return out;
    }
    // Rows are joined by " | ". A statement with no rows gives an empty string, as the LOCKEVENTS
    // case expects.
    std::string All(const std::string& sql) {
        Open(sql);
        std::string out;
        KdmBool got = 0;
        EXPECT_TRUE(DataSet_FetchFirst(dataset, &got));
        while (got) {
            out += (out.empty() ? "" : " | ") + Row();
            EXPECT_TRUE(DataSet_FetchNext(dataset, &got));
        }
        return out;
    }

    TTestMedium* medium;
    KdmHandle handle = 0;
    KdmHandle dataset = 0;
    int32_t lastProgress = -1, progressTotal = -1, cancelAt = -1;
};

TEST_F(LocalMediumTest, StatementsReturnTheRowsOfBothSourcesWithTranslatedKeys) {
    AddTwoSources();
    Connect();
    // After a complete load the last reported position equals the total.
    EXPECT_EQ(lastProgress, progressTotal);
    struct Case {
        const char* sql;
        const char* rows;
    } cases[] = {
        {"SELECT EventID, EventKind FROM EVENTS", "0,100 | 1,101 | 2,200"},
        {"SELECT PicID, EventID, PicCompAlg FROM PICTURES", "0,0,1 | 1,1,2 | 2,2,3 | 3,2,4"},
        {"SELECT PICTURES.PicCompAlg, EVENTS.EventKind FROM PICTURES JOIN EVENTS ON "
         "PICTURES.EventID = EVENTS.EventID",
         "1,100 | 2,101 | 3,200 | 4,200"},
        {"SELECT PICTURES.PicCompAlg, EVENTS.EventKind FROM PICTURES JOIN EVENTS ON "
         "PICTURES.EventID = EVENTS.EventID WITH EVENTS.EventKind = 200",
         "3,200 | 4,200"},
        {"SELECT PICTURES.PicCompAlg, RECORDERS.RecorderName FROM PICTURES JOIN VIDEOCHANNELS "
         "ON PICTURES.VideoChID = VIDEOCHANNELS.VideoChID, VIDEOCHANNELS JOIN RECORDERS ON "
         "VIDEOCHANNELS.RecorderID = RECORDERS.RecorderID",
         "1,first | 2,first | 3,second | 4,second"},
        {"SELECT PicID, PicData FROM PICTURES WHERE PicCompAlg > 2", "2,blob4:3 | 3,blob4:4"},
        {"SELECT DbeTableID, DbeTableName FROM _DBETABLES WHERE DbeTableID = 9", "9,LOCKEVENTS"},
        {"SELECT DbeFieldIndex, DbeReferenceFieldID FROM _DBEFIELDS WHERE DbeFieldID = 2", "2,14"},
        {"SELECT EventID FROM LOCKEVENTS", ""},
        {"SELECT PicID FROM PICTURES WITH PICTURES.PicID BETWEEN [1, 2]", "1 | 2"},
    };
    // << c.sql names the failing statement in the output.
    for (const Case& c : cases)
        EXPECT_EQ(All(c.sql), c.rows) << c.sql;
}

TEST_F(LocalMediumTest, WalksBackwardAndCountsOncePerExecute) {
    // Only every fifth record (index % 5 == 4) has PicCompAlg 4. That gives 3000 / 5 = 600 rows,
    // the first at renumbered key 4 and the last at 2999.
    for (int64_t key = 0; key < 3000; ++key)
        medium->Add(CRecord(kPictures).Int("PicID", key * 3).Int("PicCompAlg", key % 5));
    Connect();
    Open("SELECT PicID FROM PICTURES WHERE PicCompAlg = 4");
    KdmBool got = 0;
    ASSERT_TRUE(DataSet_FetchLast(dataset, &got));
    EXPECT_TRUE(got);
    // Keys are renumbered 0, 1, 2, ... in the order of adding.
    EXPECT_EQ(Row(), "2999");
    int64_t rows = 0;
    while (got) {
        ++rows;
        ASSERT_TRUE(DataSet_FetchPrev(dataset, &got));
    }
    EXPECT_EQ(rows, 600);
    // Stepping back past the first row leaves it current, so RecNo is 0.
    EXPECT_EQ(Row(), "4");
    int64_t count = 0, recNo = -5;
    ASSERT_TRUE(DataSet_RecordCount(dataset, &count));
    EXPECT_EQ(count, 600);
    ASSERT_TRUE(DataSet_RecNo(dataset, &recNo));
    EXPECT_EQ(recNo, 0);
    ASSERT_TRUE(DataSet_FetchNext(dataset, &got));
    ASSERT_TRUE(DataSet_FetchNext(dataset, &got));
    ASSERT_TRUE(DataSet_RecNo(dataset, &recNo));
    // Two steps forward from the first match (4) pass 9 and land on 14.
    EXPECT_EQ(recNo, 2);
    EXPECT_EQ(Row(), "14");
}

// Field tests that the WHERE condition ANDs to its result rule out blocks
// like WITH criteria do; under OR or NOT they must not.
TEST_F(LocalMediumTest, RequiredWhereTestsSkipBlocksAndKeepEveryRow) {
    // Three blocks of 1024: PicCompAlg is key / 1000, PicTimeStamp key % 7,
    // the byte PicArchived key % 3 and NULL for every fifth key.
    for (int64_t key = 0; key < 3000; ++key) {
        CRecord record(kPictures);
        record.Int("PicID", key)
            .Int("PicCompAlg", int32_t(key / 1000))
            .Int("PicTimeStamp", key % 7);
        if (key % 5 == 0)
            record.Null("PicArchived");
        else
            record.Int("PicArchived", key % 3);
        medium->Add(record);
    }
    Connect();
    // The list exists only after Connect has loaded the medium.
    local::TKdmLocalRecordList* list = medium->ListByTableNo(kPictures);
    struct Case {
        const char* where;
        bool (*passes)(int64_t key);
        uint64_t decoded;
    } cases[] = {
        {"PicCompAlg = 0", [](int64_t k) { return k < 1000; }, 1},
        {"PicCompAlg > 1", [](int64_t k) { return k >= 2000; }, 2},
        {"1 > PicCompAlg", [](int64_t k) { return k < 1000; }, 1},
        {"PicCompAlg BETWEEN [2, 5]", [](int64_t k) { return k >= 2000; }, 2},
        {"PicTimeStamp = 3 AND PicCompAlg = 2 AND PicID >= 2500",
         [](int64_t k) { return k >= 2500 && k % 7 == 3; }, 1},
        {"PicCompAlg = 7", [](int64_t) { return false; }, 0},
        {"PicCompAlg = 0 OR PicTimeStamp = 3", [](int64_t k) { return k < 1000 || k % 7 == 3; }, 3},
        {"NOT (PicCompAlg <> 0)", [](int64_t k) { return k < 1000; }, 3},
        {"PicCompAlg <> 1 AND (PicCompAlg = 0 OR PicID > 2990)",
         [](int64_t k) { return k < 1000 || k > 2990; }, 3},
        {"PicArchived = 2 AND PicCompAlg = 1",
         [](int64_t k) { return k / 1000 == 1 && k % 5 != 0 && k % 3 == 2; }, 2},
        {"PicArchived <> 1 AND PicCompAlg = 2",
         [](int64_t k) { return k >= 2000 && k % 5 != 0 && k % 3 != 1; }, 2},
    };
    for (const Case& c : cases) {
        std::string expected;
        for (int64_t key = 0; key < 3000; ++key)
            if (c.passes(key))
                expected += (expected.empty() ? "" : " | ") + std::to_string(key);
        // Room for every block: each one visited is decoded once.
        list->SetBlockCache(3);
        uint64_t before = list->DecodedBlocks();
        EXPECT_EQ(All(std::string("SELECT PicID FROM PICTURES WHERE ") + c.where), expected)
            << c.where;
        // Counts only the blocks decoded by this statement.
        EXPECT_EQ(list->DecodedBlocks() - before, c.decoded) << c.where;
    }
}

TEST_F(LocalMediumTest, CompileErrorRaisesCodeElevenWithTheCommandName) {
    Connect();
    ASSERT_TRUE(Database_CreateDataSet(handle, &dataset));
    ASSERT_TRUE(DataSet_SetSQLStatement(dataset, "SELECT * FROM NOSUCHTABLE"));
    // The unknown table makes the open fail, and the reason is read through LastError.
    EXPECT_FALSE(DataSet_Open(dataset));
    int32_t code = 0;
    std::string message = LastError(&code);
    EXPECT_EQ(code, 11);
    EXPECT_EQ(message.rfind("CmdSELECT failed: Error: class=ParserErrors", 0), 0u) << message;
}

TEST_F(LocalMediumTest, DatabaseInformationBlock) {
    // 1048577 is 1 MiB plus one byte, and it is reported as sizeMiB 2, so the figure is rounded
    // up.
    medium->mediumSize = 1048577;
    medium->mediumId.data1 = 0x11223344;
    Connect();
    TKdmDatabaseInfoStruct info{};
    // The caller states the record size before the call, and the call leaves it at 320.
    info.size = sizeof info;
    ASSERT_TRUE(Database_GetDatabaseInfo(handle, &info)) << LastError();
    EXPECT_EQ(info.size, 320u);
    EXPECT_STREQ(info.name, "test medium");
    EXPECT_EQ(info.sizeMiB, 2u);
    uint32_t data1;
    // The first four bytes of identifier carry the medium id's data1.
    std::memcpy(&data1, info.identifier, 4);
    EXPECT_EQ(data1, 0x11223344u);
    int32_t words[5];
    // Per the layout, words 0..1 are value1, words 2..3 are value2 and word 4 is kind.
    std::memcpy(words, reinterpret_cast<const uint8_t*>(&info) + 300, sizeof words);
    EXPECT_EQ(words[0], -1);
    EXPECT_EQ(words[1], -1);
    EXPECT_EQ(words[2], -1);
    EXPECT_EQ(words[3], -1);
    EXPECT_EQ(words[4], 4);
    int32_t caps = -1;
    ASSERT_TRUE(Database_AggregateFunctionCapabilities(handle, 1, &caps));
    EXPECT_EQ(caps, 0);
}

TEST_F(LocalMediumTest, ConnectResultAndCancelledLoadLeaveItDisconnected) {
    // The connect call itself succeeds but reports 5. The database must then be neither connected
    // nor holding the medium open.
    medium->connectResult = 5;
    Connect(5);
    KdmBool connected = 1;
    ASSERT_TRUE(Database_Connected(handle, &connected));
    EXPECT_FALSE(connected);
    EXPECT_FALSE(medium->open);
}

TEST_F(LocalMediumTest, ReconnectLoadsTheMediumAfresh) {
    AddTwoSources();
    Connect();
    EXPECT_EQ(All("SELECT PicID FROM PICTURES"), "0 | 1 | 2 | 3");
    // The dataset is destroyed and cleared before disconnecting, so the fixture's destructor does
    // not destroy it a second time.
    DataSet_Destroy(dataset);
    dataset = 0;
    ASSERT_TRUE(Database_Disconnect(handle));
    int32_t result = -1;
    // This reconnect passes no progress callback.
    ASSERT_TRUE(Database_Connect(handle, &result, nullptr, 0, 0, 0, nullptr)) << LastError();
    ASSERT_EQ(result, 0);
    EXPECT_EQ(All("SELECT PicID FROM PICTURES"), "0 | 1 | 2 | 3");
    // After the reload the internal tables still list 13 and 14 once each, with no duplicates.
    EXPECT_EQ(All("SELECT DbeTableID FROM _DBETABLES WHERE DbeTableID > 12"), "13 | 14");
}

TEST_F(LocalMediumTest, BlobLongerThanTheMediumReadsAsNull) {
    // The stored blob length 0x7FFFFFF0 exceeds the medium, so the field reads as NULL. PicID 1 is
    // renumbered to 0.
    medium->Add(CRecord(kPictures).Int("PicID", 1).Blob("PicData", 1000, 0x7FFFFFF0));
    medium->blobs[1000] = {1, 2, 3};
    Connect();
    EXPECT_EQ(All("SELECT PicID, PicData FROM PICTURES"), "0,NULL");
}

TEST_F(LocalMediumTest, FailingRowCallbackWritesItsLineAndReportsNoRow) {
    // Captures the diagnostic lines written while the fetch fails.
    kdm::test::DiagCapture capture;
    for (int64_t key = 0; key < 200; ++key)
        medium->Add(CRecord(kRelays).Int("RelayID", key));
    Connect();
    Open("SELECT RelayID FROM RELAYS");
    // Pull the block store away under the list: reading the second block fails.
    medium->ListByTableNo(kRelays)->Store().blockStore = nullptr;
    KdmBool got = 1;
    // Only got and the captured line are checked, not the call's return.
    DataSet_FetchLast(dataset, &got);
    EXPECT_FALSE(got);
    EXPECT_NE(
        capture.Text().find("LocalFetch: TKdmLocalRecordList: the medium has no block store."),
        std::string::npos)
        << capture.Text();
    medium->PrepareMedium(); // a store again, so that teardown is ordinary
}

TEST_F(LocalMediumTest, AbortDuringAFetchRaisesAndKeepsTheRow) {
    // One match at the start, a long run of misses, one match at the end;
    // the condition is p-code only, so no summary skips the run.
    for (int64_t key = 0; key < 400000; ++key)
        medium->Add(CRecord(kPictures)
                        .Int("PicID", key)
                        .Int("PicCompAlg", key == 0 || key == 399999 ? 7 : 1));
    Connect();
    Open("SELECT PicID FROM PICTURES WHERE PicCompAlg + 0 = 7");
    // Open leaves the dataset on the first match.
    EXPECT_EQ(Row(), "0");
    std::atomic<bool> done{false};
    // Calls abort repeatedly until the fetch returns, so that one call lands while the scan is
    // running.
    std::thread aborter([&] {
        while (!done.load()) {
            DataSet_AbortOperation(dataset);
            std::this_thread::yield();
        }
    });
    KdmBool got = 0;
    bool ok = DataSet_FetchNext(dataset, &got);
    int32_t code = 0;
    // The error is read right after the failing call, before the aborter stops.
    std::string message = ok ? "" : LastError(&code);
    done = true;
    aborter.join();
    ASSERT_FALSE(ok);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(message, "Command aborted.");
    // A failed fetch leaves the previous row current.
    EXPECT_EQ(Row(), "0");
}

} // namespace
