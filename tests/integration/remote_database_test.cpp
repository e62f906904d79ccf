// The remote database and dataset through the public exports, against a
// kdmrecorder of their own: statements, the row cache, events, refusals,
// notifications, padding on connect, and events that outlive the service.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "frame/dataset.h"
#include "frame/handles.h"
#include "kdmdbi.h"
#include "platform/clock.h"
#include "platform/config_store.h"
#include "protocol/notifications.h"
#include "recorder_fixture.h"
#include "remote_client.h"
#include "support/temp_dir.h"

namespace kdm::test {
namespace {

// Notifications as the callback sees them: code and the record's bytes.
struct Received {
    // Guards `calls`, because the callback fills it on the library's notification thread while the
    // test thread reads and clears it.
    std::mutex lock;
    // One entry per callback call, in arrival order: the notification code and a copy of the
    // record's bytes, left empty when the record pointer was null.
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> calls;

    // The record's first four bytes are taken as its total size, the size word included, and that
    // many bytes are copied. A 16-byte record gives 16 bytes, which the notification test reads
    // back as three words after the size word. Always answers 1.
    static KdmBool KDM_API Callback(KdmUserData user, int32_t code, const void* record) {
        // `user` is the address of the Received that was registered with
        // Database_SetCBNotification.
        auto* self = reinterpret_cast<Received*>(user);
        std::vector<uint8_t> bytes;
        if (record != nullptr) {
            uint32_t size = 0;
            // memcpy reads the size word without assuming the record is aligned for a uint32_t.
            std::memcpy(&size, record, 4);
            const auto* p = static_cast<const uint8_t*>(record);
            bytes.assign(p, p + size);
        }
        // Only the append is locked; the copy is made before, so a slow copy does not block the
        // reader.
        std::lock_guard guard(self->lock);
        self->calls.emplace_back(code, std::move(bytes));
        return 1;
    }
    // Polls up to 200 times at 10 ms, about two seconds, until at least `count` calls are in;
    // false on timeout. Nothing is cleared, so `count` includes calls from earlier steps.
    bool WaitFor(size_t count) {
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard guard(lock);
                if (calls.size() >= count)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

// Each test runs against a recorder it starts itself, using one database handle `db` and a
// configuration store file of this process's own.
class RemoteDatabaseTest : public RecorderTest {
protected:
    void SetUp() override {
        // No store values of the machine's own: the padding cases set theirs.
        m_registry = std::filesystem::temp_directory_path() /
                     ("kdm-remote-" + std::to_string(::getpid()) + ".reg");
        // Removing any leftover file means every test starts with nothing in the store.
        std::filesystem::remove(m_registry);
        ::setenv("KDM_REGISTRY_FILE", m_registry.c_str(), 1);
        platform::ConfigStore::ResetDefaultForTesting();
    }
    // The database goes before the base teardown. The `received` member is destroyed only after
    // TearDown, so a code-32 callback that arrives during the destroy still finds it.
    void TearDown() override {
        // Tests that destroy the database themselves set `db` to 0, so it is not destroyed twice.
        if (db != 0)
            Database_Destroy(db);
        db = 0;
        RecorderTest::TearDown();
        std::filesystem::remove(m_registry);
        // Reset again so later suites do not keep a store bound to the removed file.
        platform::ConfigStore::ResetDefaultForTesting();
    }
    // Writes the REGEDIT4 header and then `text`; empty text leaves a header-only store.
    void WriteRegistry(const std::string& text) {
        // The temporary stream closes, and so flushes, at the end of this statement, before the
        // reset makes the store reread the file.
        std::ofstream(m_registry) << "REGEDIT4\n\n" << text;
        platform::ConfigStore::ResetDefaultForTesting();
    }

    // Every service gets the alice:secret account that Connect logs in with; `extra` is appended
    // after it.
    void Start(std::vector<std::string> extra = {}) {
        // Tests that call StartServer directly must pass this account themselves.
        std::vector<std::string> args = {"--account", "alice:secret"};
        args.insert(args.end(), extra.begin(), extra.end());
        StartServer(args);
    }
    // Creates and connects the database; the connect's result.
    int32_t Connect() {
        // The database is created only once; later calls, after a disconnect, connect the same
        // handle again.
        if (db == 0) {
            EXPECT_TRUE(DBI_CreateRemoteDatabase(&db, "recorder", server->Address().c_str(),
                                                 "alice", "secret", nullptr, nullptr, nullptr));
        }
        // `result` stays -1 if the call fails before setting it.
        int32_t result = -1, info = 0;
        // The 7 and 8 are passed as they stand; `info` is not checked.
        EXPECT_TRUE(Database_Connect(db, &result, nullptr, 0, 7, 8, &info));
        return result;
    }
    // ASSERT_EQ inside a helper ends only this helper on failure, not the calling test body.
    void Connected() { ASSERT_EQ(Connect(), 0); }

    // Uses the member `db`, so swapping `db` makes it start on another session.
    int32_t StartDocument(const Document& doc, int64_t type = kDocumentType,
                          const char* extraField = nullptr) {
        // Passes no event id pointer, so the answered event's id is not read.
        const int32_t result = StartDocumentOn(db, doc, nullptr, type, extraField);
        // Only -1, a failed call, is reported here. Refusals such as 1, 2 or 5 pass and are
        // returned for the caller to compare.
        EXPECT_GE(result, 0) << TakeLastError().message;
        return result;
    }

    // "ID:name:nationality:data" of every row, walking with `step`.
    std::vector<std::string> EventRows(int32_t options, bool backward, int maxRows = 100) {
        // Opens a fresh dataset each call, so each walk starts from the open's own position. The
        // first test opens with options 1 and walks backward, expecting the newest row first.
        KdmHandle ds = 0;
        EXPECT_TRUE(Database_CreateDataSet(db, &ds));
        EXPECT_TRUE(DataSet_SetSQLStatement(ds, kEventList));
        EXPECT_TRUE(DataSet_SetOptions(ds, options));
        EXPECT_TRUE(DataSet_Open(ds)) << TakeLastError().message;
        // Each round reads the current row and then moves one row. The loop ends at Bod/Eod, when
        // that call fails, or at `maxRows`.
        std::vector<std::string> rows;
        // Bod is checked when walking backward and Eod when walking forward.
        KdmBool end = 0;
        while ((backward ? DataSet_Bod(ds, &end) : DataSet_Eod(ds, &end)) && !end &&
               static_cast<int>(rows.size()) < maxRows) {
            rows.push_back(CurrentEvent(ds));
            KdmBool got = 0;
            EXPECT_TRUE(backward ? DataSet_FetchPrev(ds, &got) : DataSet_FetchNext(ds, &got));
        }
        // Closing before destroying frees the server-side cursor.
        DataSet_Close(ds);
        DataSet_Destroy(ds);
        return rows;
    }
    // An absent field reads as 0 or as empty. The document started with nationality 0 and no data
    // lists as "2:Omar:0:".
    static std::string CurrentEvent(KdmHandle ds) {
        KdmField id = 0, name = 0, nationality = 0, data = 0;
        EXPECT_TRUE(DataSet_FieldByName(ds, "EventID", &id));
        EXPECT_TRUE(DataSet_FieldByName(ds, "EventText1", &name));
        EXPECT_TRUE(DataSet_FieldByName(ds, "EventParam1", &nationality));
        EXPECT_TRUE(DataSet_FieldByName(ds, "EventData", &data));
        int64_t idValue = 0, nat = 0;
        Field_AsInt64(id, &idValue);
        Field_AsInt64(nationality, &nat);
        // The 64-byte buffer is larger than the 40 passed in `length`, so the text stays
        // terminated.
        char text[64] = {};
        uint8_t length = 40;
        // `length` is passed as 40, which stays under the 64-byte buffer.
        Field_AsString(name, text, &length);
        KdmBlobDesc blob{};
        // The blob's bytes are copied into the result string by length, so the data need not be
        // terminated.
        Field_AsBlob(data, &blob);
        return std::to_string(idValue) + ":" + text + ":" + std::to_string(nat) + ":" +
               std::string(static_cast<const char*>(blob.data), blob.length);
    }
    // FETCH requests the session carried so far.
    int FetchRequests() {
        // rfind(prefix, 0) == 0 tests for a prefix. The count covers the whole trace, so callers
        // compare a before and an after value.
        int n = 0;
        for (const std::string& t : Trace())
            n += t.rfind("REQ:00020003:", 0) == 0;
        return n;
    }

    // 0 means no database yet.
    KdmHandle db = 0;
    // A member, not a local of the test: the back channel's end (code 32)
    // reaches the callback while TearDown destroys the database.
    Received received;

private:
    // Per-process store file that KDM_REGISTRY_FILE points to.
    std::filesystem::path m_registry;
};

// Event ids follow start order, 1 to 3; the second document sends neither nationality nor data.
TEST_F(RemoteDatabaseTest, StartedEventsReadNewestFirstAsTheEventListDoes) {
    Start();
    Connected();
    // The second document's nationality 0 and empty data leave those fields absent, so its row
    // lists them as 0 and empty.
    const Document docs[] = {{"Ayla", 90, "first note"}, {"Omar", 0, ""}, {"Zeynep", 7, "x"}};
    for (const Document& d : docs)
        ASSERT_EQ(StartDocument(d), 0);
    const std::vector<std::string> newestFirst = {"3:Zeynep:7:x",
                                                  "2:Omar:0:", "1:Ayla:90:first note"};
    // Options 1 walked backward gives newest first; options 0 walked forward gives the reverse.
    EXPECT_EQ(EventRows(1, true), newestFirst);
    EXPECT_EQ(EventRows(0, false),
              std::vector<std::string>(newestFirst.rbegin(), newestFirst.rend()));
}

// Only types whose EventActive is nonzero are listed, in the service's order; the retired type 3
// is not among them.
TEST_F(RemoteDatabaseTest, EventTypesWithTheWithClause) {
    Start();
    Connected();
    KdmHandle ds = 0;
    ASSERT_TRUE(Database_CreateDataSet(db, &ds));
    ASSERT_TRUE(
        DataSet_SetSQLStatement(ds, "select * from EventTypes with EventTypes.EventActive <> 0"));
    ASSERT_TRUE(DataSet_Open(ds)) << TakeLastError().message;
    std::vector<std::string> names;
    // Eod is checked before each read; the loop also ends if Eod fails.
    for (KdmBool eod = 0; DataSet_Eod(ds, &eod) && !eod;) {
        KdmField f = 0;
        ASSERT_TRUE(DataSet_FieldByName(ds, "EventName", &f));
        char text[40] = {};
        // 32 is passed as the length, under the 40-byte buffer.
        uint8_t length = 32;
        Field_AsString(f, text, &length);
        names.push_back(text);
        KdmBool got = 0;
        DataSet_FetchNext(ds, &got);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Alarm", "Document"}));
    DataSet_Destroy(ds);
}

// The viewer's statement: the built-in database holds no pictures, so the
// event's picture list is empty, with the columns the viewer reads.
TEST_F(RemoteDatabaseTest, PictureOfAnEventStatementDescribesItsColumns) {
    // The started event makes EventID 1 exist, yet the picture set is still empty.
    Start();
    Connected();
    ASSERT_EQ(StartDocument({"pic", 1, ""}), 0);
    KdmHandle ds = 0;
    ASSERT_TRUE(Database_CreateDataSet(db, &ds));
    ASSERT_TRUE(DataSet_SetSQLStatement(ds, "select * from Pictures where EventID=1"));
    ASSERT_TRUE(DataSet_Open(ds)) << TakeLastError().message;
    KdmBool eod = 0;
    // Eod is already true right after the open: no picture rows.
    ASSERT_TRUE(DataSet_Eod(ds, &eod));
    EXPECT_TRUE(eod);
    const struct {
        const char* name;
        int32_t type;
    } columns[] = {{"PicTime", KDM_FIELD_DATETIME},
                   {"PicCompAlg", KDM_FIELD_INT32},
                   {"PicTopField", KDM_FIELD_UINT8},
                   {"PicData", KDM_FIELD_BLOB}};
    // Columns and their types are described even though no row came back.
    for (const auto& c : columns) {
        KdmField f = 0;
        ASSERT_TRUE(DataSet_FieldByName(ds, c.name, &f)) << c.name;
        int32_t type = 0;
        ASSERT_TRUE(Field_FieldType(f, &type));
        EXPECT_EQ(type, c.type) << c.name;
    }
    DataSet_Destroy(ds);
}

// Each case is one start on the same session; the result codes are compared as the service returns
// them.
TEST_F(RemoteDatabaseTest, StartResultsOfTheEventTypes) {
    Start();
    Connected();
    struct Case {
        const char* what;
        int64_t type;
        const char* extraField;
        int32_t result;
    } const cases[] = {
        {"active type", kDocumentType, nullptr, 0},
        {"unknown type", 99, nullptr, 1},
        {"inactive type", kRetiredType, nullptr, 2},
        {"unknown field name", kDocumentType, "EVENTCOLOUR", 5},
    };
    // Slot 3 gets the case's field name but is sent not present. An unknown name is still refused,
    // with 5.
    for (const Case& c : cases)
        EXPECT_EQ(StartDocument({"n", 1, ""}, c.type, c.extraField), c.result) << c.what;
    // Only the accepted start made a row.
    EXPECT_EQ(EventRows(0, false).size(), 1u);
}

// Six events with ids 1 to 6, name "d" + index and nationality index + 1.
TEST_F(RemoteDatabaseTest, RelativeMovesInsideAnAnswerSendNothing) {
    Start();
    Connected();
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(StartDocument({"d" + std::to_string(i), i + 1, ""}), 0);
    struct Case {
        const char* what;
        int32_t options;
        int32_t bandwidth;
        int requestsAfterFiveMoves;
    } const cases[] = {
        {"four rows an answer", 0, 0, 2},
        {"option bit 3: one row an answer", 8, 0, 5},
        {"bandwidth limit: one row an answer", 0, 100000, 5},
    };
    // Every case sets its own bandwidth, so 0 undoes an earlier limit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The third case limits bandwidth to 100000, which cuts each answer to one row.
        ASSERT_TRUE(Database_LimitBandwidth(db, c.bandwidth));
        KdmHandle ds = 0;
        ASSERT_TRUE(Database_CreateDataSet(db, &ds));
        ASSERT_TRUE(DataSet_SetSQLStatement(ds, kEventList));
        ASSERT_TRUE(DataSet_SetOptions(ds, c.options));
        // FETCH requests are counted from here, so earlier cases do not count.
        const int before = FetchRequests();
        ASSERT_TRUE(DataSet_Open(ds)); // the first row: one FETCH
        // Four moves after the open reach row 5. With four rows an answer, rows 1 to 4 come with
        // the open and row 5 needs a second FETCH, so 2. With one row an answer, each of the five
        // positions costs one, so 5.
        for (int i = 0; i < 4; ++i) {
            KdmBool got = 0;
            ASSERT_TRUE(DataSet_FetchNext(ds, &got));
            EXPECT_TRUE(got);
        }
        EXPECT_EQ(FetchRequests() - before, c.requestsAfterFiveMoves);
        // Row 5 is index 4: name d4, nationality 5, no data.
        EXPECT_EQ(CurrentEvent(ds), "5:d4:5:");
        int64_t count = 0, recNo = 0;
        ASSERT_TRUE(DataSet_RecordCount(ds, &count));
        // The remote dataset does not report a total and returns -1.
        EXPECT_EQ(count, -1);
        ASSERT_TRUE(DataSet_RecNo(ds, &recNo));
        EXPECT_GE(recNo, 0);
        DataSet_Destroy(ds);
    }
}

// A single event, so the open lands on the only row.
TEST_F(RemoteDatabaseTest, RunningOffTheEndKeepsTheEndBookmark) {
    Start();
    Connected();
    ASSERT_EQ(StartDocument({"only", 1, ""}), 0);
    KdmHandle ds = 0;
    ASSERT_TRUE(Database_CreateDataSet(db, &ds));
    ASSERT_TRUE(DataSet_SetSQLStatement(ds, kEventList));
    ASSERT_TRUE(DataSet_Open(ds));
    KdmBool got = 1, eod = 0;
    // FetchNext past the last row succeeds as a call but reports no row.
    ASSERT_TRUE(DataSet_FetchNext(ds, &got));
    EXPECT_FALSE(got);
    ASSERT_TRUE(DataSet_Eod(ds, &eod));
    EXPECT_TRUE(eod);
    EXPECT_EQ(CurrentEvent(ds), "1:only:1:"); // the dataset went back to the last row
    DataSet_Destroy(ds);
}

// Seven events: id i+1, name "p" + i, nationality 10 + i.
TEST_F(RemoteDatabaseTest, LocateWhereAndBookmarkFindTheirRow) {
    Start();
    Connected();
    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(StartDocument({"p" + std::to_string(i), 10 + i, ""}), 0);
    KdmHandle ds = 0;
    ASSERT_TRUE(Database_CreateDataSet(db, &ds));
    ASSERT_TRUE(DataSet_SetSQLStatement(ds, kEventList));
    ASSERT_TRUE(DataSet_Open(ds));
    KdmBool found = 0;
    // Nationality 15 is i = 5, the event with id 6.
    ASSERT_TRUE(DataSet_LocateWhere(ds, 0, "EventParam1 = 15", &found)) << TakeLastError().message;
    ASSERT_TRUE(found);
    EXPECT_EQ(CurrentEvent(ds), "6:p5:15:");
    KdmBookmark mark{};
    // The bookmark taken here is of row 6.
    ASSERT_TRUE(DataSet_GetBookmark(ds, &mark));
    // A search that finds nothing reports found = 0.
    ASSERT_TRUE(DataSet_LocateWhere(ds, 0, "EventParam1 = 99", &found));
    EXPECT_FALSE(found);
    KdmBool got = 0;
    // Moving to the first row before the bookmark locate shows the locate really moves.
    ASSERT_TRUE(DataSet_FetchFirst(ds, &got));
    // The 2 is passed as it stands.
    ASSERT_TRUE(DataSet_LocateBookmark(ds, 2, &mark, &found)) << TakeLastError().message;
    EXPECT_TRUE(found);
    EXPECT_EQ(CurrentEvent(ds), "6:p5:15:");
    // The next row after the bookmarked one is id 7.
    ASSERT_TRUE(DataSet_FetchNext(ds, &got));
    EXPECT_EQ(CurrentEvent(ds), "7:p6:16:");

    // Keys of the one table: the caller's items hold the key at offset 8.
    auto& dataSet = *static_cast<TKdmDataSet*>(DataSetHandles().Lookup(ds));
    // Two 16-byte items; only the first holds a key.
    uint8_t items[2][16] = {};
    // Key 3 should land on the event with id 3: "p2", nationality 12.
    const int64_t key = 3;
    std::memcpy(items[0] + 8, &key, sizeof key);
    dataSet.LockDataSet();
    EXPECT_TRUE(dataSet.LocateKeys(items, 1));
    EXPECT_EQ(CurrentEvent(ds), "3:p2:12:");
    // Only EXPECTs are used while the dataset is locked, so no assertion returns early and skips
    // the unlock.
    try {
        // A count of 2 for a dataset over one table must throw an EException.
        dataSet.LocateKeys(items, 2);
        ADD_FAILURE() << "a key count that is not the tables' was accepted";
    } catch (const EException& e) {
        EXPECT_STREQ(e.Message(), "Table '?' not found in this DataSet!");
        EXPECT_EQ(e.Number1(), 303);
    }
    dataSet.UnlockDataSet();
    DataSet_Destroy(ds);
}

// One event; FetchLast is the call left unanswered.
TEST_F(RemoteDatabaseTest, AbortEndsAFetchTheServiceDoesNotAnswer) {
    Start();
    Connected();
    ASSERT_EQ(StartDocument({"a", 1, ""}), 0);
    KdmHandle ds = 0;
    ASSERT_TRUE(Database_CreateDataSet(db, &ds));
    ASSERT_TRUE(DataSet_SetSQLStatement(ds, kEventList));
    ASSERT_TRUE(DataSet_Open(ds));
    // Set after the open, so only the fetch meets a service that answers no requests.
    Ok("SET async-answers=never");
    // The aborter waits 300 ms so the abort lands while FetchLast is already waiting.
    std::thread aborter([ds] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        DataSet_AbortOperation(ds);
    });
    KdmBool got = 0;
    // The aborted fetch fails as a call.
    EXPECT_FALSE(DataSet_FetchLast(ds, &got));
    // Joined before the error is read, so the abort has surely run.
    aborter.join();
    const LastError e = TakeLastError();
    // An abort reports code -1 with "Command aborted.".
    EXPECT_EQ(e.code, -1);
    EXPECT_EQ(e.message, "Command aborted.");
    // Normal answering is back before the next fetch, which must succeed.
    Ok("SET async-answers=normal");
    // The cache kept its row; the next fetch goes out again.
    EXPECT_EQ(CurrentEvent(ds), "1:a:1:");
    ASSERT_TRUE(DataSet_FetchLast(ds, &got)) << TakeLastError().message;
    EXPECT_TRUE(got);
    // The trace must show both the cancel the library sent and the service's ABORTED answer to it.
    const std::vector<std::string> trace = Trace();
    bool cancelled = false, abortedAnswer = false;
    for (const std::string& t : trace) {
        cancelled |= t.rfind("CANCEL:", 0) == 0;
        abortedAnswer |= t.rfind("ABORTED:", 0) == 0;
    }
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(abortedAnswer);
    DataSet_Destroy(ds);
}

// SIGSTOP / SIGCONT the service; returns once the process is in that state,
// which comes a little later than kill() returns.
void StopProcess(pid_t pid, bool stopped) {
    // The ASSERT and the FAIL below end only this helper.
    ASSERT_EQ(kill(pid, stopped ? SIGSTOP : SIGCONT), 0);
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    // Polls up to 400 times at 5 ms, about two seconds.
    for (int i = 0; i < 400; ++i) {
        std::ifstream stat(path);
        std::string line;
        std::getline(stat, line);
        // pid (comm) STATE ...: the state follows the last ')'.
        const size_t at = line.rfind(')');
        // A short or unreadable line gives '?'. That counts as not stopped, so waiting to resume a
        // process that is gone returns at once.
        const char state = at != std::string::npos && at + 2 < line.size() ? line[at + 2] : '?';
        // 'T' is the stopped state: a stop waits for it, a resume waits for any other state.
        if ((state == 'T') == stopped)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "the service did not reach the state asked for";
}

// The statement's own wait gives way to an abort too: against a service
// that answers only the cancel, and against one that answers nothing (a
// stopped process), whose late answer the session then drops.
TEST_F(RemoteDatabaseTest, AbortEndsAnOpenTheServiceDoesNotAnswer) {
    // `stall` makes the service not answer and `resume` undoes that; both capture the fixture.
    struct {
        const char* name;
        std::function<void()> stall, resume;
        bool abortedAnswer; // the service itself confirmed the cancel
    } cases[] = {
        {"answers only a cancel", [this] { Ok("SET async-answers=never"); },
         [this] { Ok("SET async-answers=normal"); }, true},
        {"stopped", [this] { StopProcess(server->Pid(), true); },
         [this] { StopProcess(server->Pid(), false); }, false},
    };
    // One event, so the reopen at the end reads row 1.
    Start();
    Connected();
    ASSERT_EQ(StartDocument({"a", 1, ""}), 0);
    // Both cases share one session, so the second runs after the first's abort.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KdmHandle ds = 0;
        ASSERT_TRUE(Database_CreateDataSet(db, &ds));
        ASSERT_TRUE(DataSet_SetSQLStatement(ds, kEventList));
        // The stall comes before the open, so the open's request is the one left waiting.
        c.stall();
        // Written by the aborter and read after the join.
        std::atomic<int64_t> abortedAt{0};
        std::thread aborter([ds, &abortedAt] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // Stamped just before the abort, so the measured span is how long the open took to
            // give way.
            abortedAt = platform::MonotonicMs();
            DataSet_AbortOperation(ds);
        });
        // Blocks until the abort ends it.
        const bool opened = DataSet_Open(ds) != 0;
        const int64_t returnedAt = platform::MonotonicMs();
        // Joined before `abortedAt` is read.
        aborter.join();
        // The error is taken right after the open returns, before the resume.
        const LastError e = TakeLastError();
        c.resume();
        EXPECT_FALSE(opened);
        EXPECT_EQ(e.code, -1);
        EXPECT_EQ(e.message, "Command aborted.");
        // Well before the statement's 60-second limit.
        EXPECT_LT(returnedAt - abortedAt, 5000);
        KdmBool active = 1;
        // A failed open leaves the dataset inactive.
        ASSERT_TRUE(DataSet_Active(ds, &active));
        EXPECT_FALSE(active);

        // A resumed service reads the cancel only now.
        auto seen = [](const std::vector<std::string>& trace, const char* token) {
            return std::any_of(trace.begin(), trace.end(),
                               [token](const std::string& t) { return t.rfind(token, 0) == 0; });
        };
        std::vector<std::string> trace = Trace();
        // Polls up to 200 times at 10 ms for the resumed service to log the cancel.
        for (int i = 0; i < 200 && !seen(trace, "CANCEL:"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            trace = Trace();
        }
        EXPECT_TRUE(seen(trace, "CANCEL:"));
        // A stopped process never answers the cancel itself, so ABORTED is checked only in the
        // first case.
        if (c.abortedAnswer) {
            EXPECT_TRUE(seen(trace, "ABORTED:"));
        }
        // The session goes on: the same dataset opens and reads.
        ASSERT_TRUE(DataSet_Open(ds)) << TakeLastError().message;
        // The reopen reads the one event, so the late answer was not taken for it.
        EXPECT_EQ(CurrentEvent(ds), "1:a:1:");
        DataSet_Destroy(ds);
    }
}

// FetchNewest waits in the service until a newer row comes: another
// client's event ends the wait, an abort cancels it while it runs.
TEST_F(RemoteDatabaseTest, NewestWaitsForAnotherClientsEventOrAnAbort) {
    Start();
    Connected();
    // The only row before the wait.
    ASSERT_EQ(StartDocument({"old", 1, ""}), 0);
    KdmHandle ds = 0;
    ASSERT_TRUE(Database_CreateDataSet(db, &ds));
    ASSERT_TRUE(DataSet_SetSQLStatement(ds, kEventList));
    ASSERT_TRUE(DataSet_Open(ds));
    KdmBool got = 0;
    // Standing on the newest row makes FetchNewest wait for a newer one.
    ASSERT_TRUE(DataSet_FetchLast(ds, &got));

    // Starts the newer event from a second session of the same account, 300 ms after the wait
    // began.
    std::thread other([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        KdmHandle second = 0;
        // The second session is named "second"; its return values are not checked.
        DBI_CreateRemoteDatabase(&second, "second", server->Address().c_str(), "alice", "secret",
                                 nullptr, nullptr, nullptr);
        int32_t result = -1;
        // Connects with 1, 1 and no info pointer.
        Database_Connect(second, &result, nullptr, 0, 1, 1, nullptr);
        // Swaps the second database into `db` so StartDocument runs on it, then swaps it back. The
        // main thread does not touch `db` meanwhile, since `ds` holds its own session.
        std::swap(db, second);
        // Becomes event 2, the row the waiting FetchNewest must return.
        StartDocument({"new", 2, ""});
        std::swap(db, second);
        Database_Destroy(second);
    });
    // Returns once the other session's start is recorded, about 300 ms later.
    ASSERT_TRUE(DataSet_FetchNewest(ds, &got)) << TakeLastError().message;
    other.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(CurrentEvent(ds), "2:new:2:");

    // No newer event follows, so only the abort can end this second wait.
    std::thread aborter([ds] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        DataSet_AbortOperation(ds);
    });
    // The aborted wait fails as a call.
    EXPECT_FALSE(DataSet_FetchNewest(ds, &got));
    aborter.join();
    EXPECT_EQ(TakeLastError().message, "Command aborted.");
    // The session's worker is free again.
    ASSERT_TRUE(DataSet_FetchFirst(ds, &got)) << TakeLastError().message;
    // Moving to the first row reads event 1.
    EXPECT_EQ(CurrentEvent(ds), "1:old:1:");
    DataSet_Destroy(ds);
}

// A client killed while its FETCH waits in the service: the end of the
// main channel ends the session, its worker and its cursor within a second.
TEST_F(RemoteDatabaseTest, ClientKilledDuringAWaitingFetchFreesItsSession) {
    // Each round forks a child that waits in FetchNewest and is killed during the wait.
    Start();
    Connected();
    // Event 1 gives the child's FetchLast a row to stand on.
    ASSERT_EQ(StartDocument({"old", 1, ""}), 0);
    // The child starts threads of its own: the fork must find this process
    // without any, or a lock held by one of them stays held in the child.
    Database_Destroy(db);
    // 0 lets Connected at the end create a new database.
    db = 0;
    // Three rounds check that each killed session is freed, not only the first.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The child writes one byte once its FetchLast succeeded, just before it starts waiting.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // In the child, any failed step exits with 1. _exit skips the test framework's teardown
        // and exit handlers, which belong to the parent.
        if (child == 0) {
            KdmHandle own = 0, ds = 0;
            int32_t result = -1;
            KdmBool got = 0;
            // The address is read from the parent's server object, copied into the child by the
            // fork.
            if (!DBI_CreateRemoteDatabase(&own, "killed", server->Address().c_str(), "alice",
                                          "secret", nullptr, nullptr, nullptr) ||
                !Database_Connect(own, &result, nullptr, 0, 7, 8, nullptr) || result != 0 ||
                !Database_CreateDataSet(own, &ds) || !DataSet_SetSQLStatement(ds, kEventList) ||
                !DataSet_Open(ds) || !DataSet_FetchLast(ds, &got))
                ::_exit(1);
            // The 'g' tells the parent the child is about to wait.
            const char go = 'g';
            // A failed write exits with 1.
            if (::write(ready[1], &go, 1) != 1)
                ::_exit(1);
            // `_exit(2)` after it is reached only if the wait returns before the kill.
            DataSet_FetchNewest(ds, &got); // waits until killed
            ::_exit(2);
        }
        ::close(ready[1]);
        char go = 0;
        // Waits for the child's byte on the read end.
        pollfd wait{ready[0], POLLIN, 0};
        // Waits up to 10 seconds for the byte.
        const bool started = ::poll(&wait, 1, 10000) == 1 && ::read(ready[0], &go, 1) == 1;
        ::close(ready[0]);
        // The FETCH reaches the service and starts waiting there.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // Checked only now, so the child is dead and reaped on every path.
        ASSERT_TRUE(started) << "the child did not reach its FETCH";
        // The session count must reach 0 within 1000 ms.
        EXPECT_EQ(server->Command("WAIT-SESSIONS 0 1000"), "OK");
        // The cursor closes as the ended session's worker goes.
        EXPECT_TRUE(server->WaitStat("cursors", 0, 1000));
    }
    // The service goes on serving.
    Connected();
    // Gets the next event id.
    EXPECT_EQ(StartDocument({"new", 2, ""}), 0);
}

// Five rows of 300 000-byte EventData do not fit one answer of four rows:
// the dataset still walks all of them.
TEST_F(RemoteDatabaseTest, RowsTooLargeForOneAnswerAreAllListed) {
    // Each EventData is 300000 bytes.
    Start();
    Connected();
    // 300000 bytes of 'd' per event.
    const std::string data(300000, 'd');
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(StartDocument({"n" + std::to_string(i), 1, data}), 0);
    // Walks forward from a fresh open.
    const std::vector<std::string> rows = EventRows(0, false);
    ASSERT_EQ(rows.size(), 5u);
    for (const std::string& row : rows)
        EXPECT_EQ(row.substr(row.size() - data.size()), data);
}

TEST_F(RemoteDatabaseTest, RefusalsRaiseTheirClassifiedErrors) {
    // A cap of two cursors for the session, so a third open is refused.
    Start({"--max-cursors", "2"});
    Connected();
    std::vector<KdmHandle> sets;
    // Every created dataset is kept in `sets`, even when its open fails, so all are destroyed at
    // the end.
    auto open = [&](const char* sql) {
        KdmHandle ds = 0;
        EXPECT_TRUE(Database_CreateDataSet(db, &ds));
        sets.push_back(ds);
        EXPECT_TRUE(DataSet_SetSQLStatement(ds, sql));
        // Returns whether the open succeeded; the error is read by the caller.
        return DataSet_Open(ds) != 0;
    };
    struct Case {
        const char* what;
        std::function<bool()> call;
        int32_t code; // the category a refusal type is raised as; 1 unclassified
        const char* messageStart;
    } const cases[] = {
        {"SQL that does not compile", [&] { return open("SELECT FROM WHERE"); }, 11, ""},
        {"unknown table", [&] { return open("SELECT * FROM NOTHERE"); }, 11, ""},
        {"cursor cap", [&] { return open(kEventList) && open(kEventList) && open(kEventList); }, 10,
         "SELECT: Too many open cursors."},
        {"lock event the recorder does not hold",
         [&] { return Database_ReleaseLockEvent(db, 5) != 0; }, 6, "No such lock event."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each call must be refused.
        EXPECT_FALSE(c.call());
        const LastError e = TakeLastError();
        EXPECT_EQ(e.code, c.code) << e.message;
        // The prefix test, rfind(prefix, 0) == 0.
        EXPECT_EQ(e.message.rfind(c.messageStart, 0), 0u) << e.message;
        EXPECT_FALSE(e.message.empty());
    }
    for (KdmHandle ds : sets)
        DataSet_Destroy(ds);
}

// The service's cursor count follows the datasets and the session.
TEST_F(RemoteDatabaseTest, CursorsCloseWithTheirDatasetOrTheirSession) {
    Start();
    Connected();
    KdmHandle a = 0, b = 0;
    // Two open datasets, two cursors.
    for (KdmHandle* ds : {&a, &b}) {
        ASSERT_TRUE(Database_CreateDataSet(db, ds));
        ASSERT_TRUE(DataSet_SetSQLStatement(*ds, kEventList));
        ASSERT_TRUE(DataSet_Open(*ds));
    }
    EXPECT_EQ(server->Stat("cursors"), 2);
    // Closing one dataset frees its cursor at once.
    ASSERT_TRUE(DataSet_Close(a));
    EXPECT_EQ(server->Stat("cursors"), 1);
    // A session that ends takes its cursors along.
    ASSERT_TRUE(Database_Disconnect(db));
    // The service ends the session on its own time, so the count is awaited for up to 5 seconds.
    EXPECT_TRUE(server->WaitStat("cursors", 0, 5000));
    // Destroying the datasets after the disconnect must still succeed.
    DataSet_Destroy(a);
    DataSet_Destroy(b);
}

// Each recorder command must leave exactly its token in the service's trace.
TEST_F(RemoteDatabaseTest, RecorderOutputsReachTheService) {
    Start();
    Connected();
    const uint8_t telemetry[3] = {1, 2, 3};
    struct Case {
        const char* token;
        std::function<bool()> call;
    } const cases[] = {
        {"RELAY:1:2:3", [&] { return Database_RecorderSetRelay(db, 1, 2, 3) != 0; }},
        {"XSWITCH:4:5:1", [&] { return Database_RecorderSetXSwitch(db, 4, 5, 1) != 0; }},
        {"CAMCYCLE:6:1:7", [&] { return Database_RecorderStartCamCycle(db, 6, 1, 7) != 0; }},
        {"ADMODE:8:1", [&] { return Database_RecorderADSetupMode(db, 8, 9, 1, 2, 3, 1, 4) != 0; }},
        {"TELEMETRY:9:3", [&] { return Database_SendTelemetryCmd(db, 9, telemetry, 3) != 0; }},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.call()) << c.token << ": " << TakeLastError().message;
        bool seen = false;
        for (const std::string& t : Trace())
            seen |= t == c.token;
        EXPECT_TRUE(seen) << c.token;
    }
    KdmBool available = 0;
    // Recorder 1 is available and recorder 5 is not.
    ASSERT_TRUE(Database_RecorderAvailable(db, 1, &available));
    EXPECT_TRUE(available);
    ASSERT_TRUE(Database_RecorderAvailable(db, 5, &available));
    EXPECT_FALSE(available);
    TKdmRingbufferInfoStruct ring{};
    ring.size = sizeof ring;
    // The service reports one ring, named "Ring 1".
    ASSERT_TRUE(Database_GetRingInfo(db, &ring));
    ASSERT_EQ(ring.count, 1u);
    EXPECT_STREQ(ring.entries[0].name, "Ring 1");
    KdmNativeDateTime local{}, utc{};
    // Only the UTC day count is checked.
    ASSERT_TRUE(Database_GetDateTime(db, &local, &utc));
    EXPECT_GT(utc.day, 738000u); // after 2021
    // Five bytes go out into a three-byte buffer.
    uint8_t ping[5] = {5, 4, 3, 2, 1}, pong[3] = {};
    int32_t copied = 0;
    // Three bytes are copied back; the third is 3, the third byte sent.
    ASSERT_TRUE(Database_PingPong(db, ping, 5, pong, 3, &copied));
    EXPECT_EQ(copied, 3);
    EXPECT_EQ(pong[2], 3);
}

// Relies on sizeof(TKdmServerInfoStruct) being above 500 and at most 600.
TEST_F(RemoteDatabaseTest, RecordSizesAreCheckedAndLargerRecordsZeroed) {
    Start();
    Connected();
    // 0xEE fill, so zeroing past the struct can be seen.
    std::vector<uint8_t> info(600, 0xEE);
    uint32_t size = 500;
    std::memcpy(info.data(), &size, 4);
    // A declared size of 500 is below the struct and is refused.
    EXPECT_FALSE(Database_GetServerInfo(db, reinterpret_cast<TKdmServerInfoStruct*>(info.data())));
    const LastError e = TakeLastError();
    // Sub-code 1000 marks the size refusal.
    EXPECT_EQ(e.sub1, 1000);
    EXPECT_EQ(e.message, "GetServerInfo: Size of TKdmServerInfoStruct argument too small! "
                         "Expected: " +
                             std::to_string(sizeof(TKdmServerInfoStruct)) +
                             " or greater; Found: 500");
    // 600 is at least the struct size and is accepted.
    size = 600;
    std::memcpy(info.data(), &size, 4);
    ASSERT_TRUE(Database_GetServerInfo(db, reinterpret_cast<TKdmServerInfoStruct*>(info.data())));
    // The name string starts right after the size word.
    EXPECT_STREQ(reinterpret_cast<const char*>(info.data() + 4), "kdmrecorder");
    // Every byte from the struct's size up to the declared 600 is zeroed.
    for (size_t i = sizeof(TKdmServerInfoStruct); i < info.size(); ++i)
        ASSERT_EQ(info[i], 0) << i;
}

// Created but not connected.
TEST_F(RemoteDatabaseTest, CommandsNeedAConnection) {
    Start();
    ASSERT_TRUE(DBI_CreateRemoteDatabase(&db, "r", server->Address().c_str(), "alice", "secret",
                                         nullptr, nullptr, nullptr));
    TKdmServerInfoStruct info{};
    info.size = sizeof info;
    // Refused with the connection message.
    EXPECT_FALSE(Database_GetServerInfo(db, &info));
    EXPECT_EQ(TakeLastError().message, "Must be connected for this operation!");
    KdmHandle ds = 0;
    // Creating a dataset is refused too.
    EXPECT_FALSE(Database_CreateDataSet(db, &ds));
}

// The padding interval the connect requests, read from the store per case.
TEST_F(RemoteDatabaseTest, PaddingIntervalFromTheStore) {
    struct Case {
        const char* what;
        std::string store;
        // The expected text is compared whole, "DUMMY:interval:1".
        std::string expected; // trace token, empty: no request
    } const cases[] = {
        {"nothing set", "", ""},
        {"cisco mode alone",
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvorsken\\KDMII\\KdmDBI]\n"
         "\"DateTimeCiscoMode\"=dword:00000001\n",
         "DUMMY:50:1"},
        {"default of all hosts",
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvorsken\\KDMII\\KdmDBI]\n"
         "\"DateTimeCiscoMode\"=dword:00000001\n\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvorsken\\KDMII\\KdmDBI\\"
         "EnableDummyPackets]\n@=dword:0000000c\n",
         "DUMMY:12:1"},
    };
    // One service for all cases; the same database reconnects each round.
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written before the connect so that connect reads it.
        WriteRegistry(c.store);
        Connected();
        // `found` keeps the last DUMMY line, so each round reads its own newest one even if
        // earlier rounds' lines remain in the trace. The empty case comes first so that no earlier
        // line can match.
        std::string found;
        for (const std::string& t : Trace())
            if (t.rfind("DUMMY:", 0) == 0)
                found = t;
        EXPECT_EQ(found, c.expected);
        // Disconnected so the next round's connect reads its store.
        ASSERT_TRUE(Database_Disconnect(db));
    }
    // The host's own value wins over the default.
    WriteRegistry("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvorsken\\KDMII\\KdmDBI\\EnableDummyPackets]\n"
                  "@=dword:0000000c\n\n"
                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvorsken\\KDMII\\KdmDBI\\EnableDummyPackets\\" +
                  server->Address() + "]\n\"EnableDummyPackets\"=dword:00000007\n");
    // The host key is named by the server's address, so only this host's connect reads 7.
    Connected();
    bool seven = false;
    for (const std::string& t : Trace())
        seven |= t == "DUMMY:7:1";
    EXPECT_TRUE(seven);
}

// Each case makes the service send one notification block of a given type, with junk before it.
TEST_F(RemoteDatabaseTest, NotificationEntriesReachTheCallback) {
    Start();
    Connected();
    // `received` is the fixture member, so it outlives TearDown's destroy.
    ASSERT_TRUE(Database_SetCBNotification(db, &Received::Callback,
                                           reinterpret_cast<KdmUserData>(&received)));
    struct Case {
        const char* what;
        uint32_t type;
        int garbage;
        int32_t code;                // -1: nothing reaches the callback
        std::vector<uint32_t> words; // the record after its size word
    } const cases[] = {
        {"no values", 0, 0, 0, {}},
        {"three values behind garbage", 1, 2, 1, {11, 12, 13}},
        {"times", 4, 3, 4, {41, 42, 0, 43, 44, 45, 46}},
        {"counts", 5, 0, 5, {51, 52, 0, 53, 54}},
        {"unknown type", 3, 1, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard guard(received.lock);
            received.calls.clear();
        }
        // A ping after the block: its answer shows the block was processed.
        Ok("NOTIFY last " + std::to_string(c.type) + " " + std::to_string(c.garbage));
        // A 4-byte ping used as a barrier.
        uint8_t data[4] = {1, 2, 3, 4}, back[4] = {};
        int32_t copied = 0;
        // Its answer comes after the block on the same channel.
        ASSERT_TRUE(Database_PingPong(db, data, 4, back, 4, &copied));
        std::lock_guard guard(received.lock);
        // The unknown type 3 must reach nobody.
        if (c.code < 0) {
            EXPECT_TRUE(received.calls.empty());
            continue;
        }
        // Exactly one call per known block.
        ASSERT_EQ(received.calls.size(), 1u);
        EXPECT_EQ(received.calls[0].first, c.code);
        std::vector<uint32_t> words;
        const std::vector<uint8_t>& r = received.calls[0].second;
        // Words are read from offset 4, after the size word; a trailing partial word is dropped.
        for (size_t i = 4; i + 4 <= r.size(); i += 4) {
            uint32_t w = 0;
            std::memcpy(&w, r.data() + i, 4);
            words.push_back(w);
        }
        EXPECT_EQ(words, c.words);
    }
}

// Callers waiting on one session read the back channel in turns: each
// answer must reach its own caller whoever read it, and notifications read
// by a caller must still reach the callback, in order with the answers.
TEST_F(RemoteDatabaseTest, SeveralCallersOnOneSessionGetTheirOwnAnswers) {
    // Four threads ping while the main thread alternates notifications with pings of its own.
    Start();
    Connected();
    ASSERT_TRUE(Database_SetCBNotification(db, &Received::Callback,
                                           reinterpret_cast<KdmUserData>(&received)));
    constexpr int kThreads = 4, kPings = 150, kNotifications = 20;
    // `failed` counts calls that failed and `wrong` counts answers that did not match their
    // request.
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    // Joined however the test ends: a failed assertion returns early.
    struct TJoinAll {
        // Refers to `threads`; declared after it, so destroyed before it.
        std::vector<std::thread>& threads;
        ~TJoinAll() {
            for (std::thread& t : threads)
                if (t.joinable())
                    t.join();
        }
    } joinAll{threads};
    // Threads capture locals by reference, so they must end before this frame does.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPings; ++i) {
                // The thread, the index split into two bytes, and 0x5A make each request unique,
                // so an answer meant for another caller fails the compare.
                const uint8_t data[4] = {uint8_t(t), uint8_t(i), uint8_t(i >> 8), 0x5A};
                uint8_t back[4] = {};
                int32_t copied = 0;
                if (!Database_PingPong(db, data, 4, back, 4, &copied))
                    ++failed;
                else if (copied != 4 || std::memcmp(data, back, 4) != 0)
                    ++wrong;
            }
        });
    // Twenty rounds, each one notification then one 2-byte ping.
    for (int n = 0; n < kNotifications; ++n) {
        Ok("NOTIFY last 1 0");
        // The notification came before this ping's answer: it has been delivered.
        const uint8_t data[2] = {0xEE, uint8_t(n)};
        uint8_t back[2] = {};
        int32_t copied = 0;
        ASSERT_TRUE(Database_PingPong(db, data, 2, back, 2, &copied));
        std::lock_guard guard(received.lock);
        // n+1 calls: each notification arrived once, before its ping's answer.
        ASSERT_EQ(received.calls.size(), size_t(n + 1));
    }
    // Joined here; the guard then finds none joinable.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    std::lock_guard guard(received.lock);
    // No notification was delivered twice.
    EXPECT_EQ(received.calls.size(), size_t(kNotifications));
}

// A notification callback that outlasts the disconnect's wait for the back
// channel's thread: the database goes while the callback runs, and what the
// thread does after it (the next notification, the channel's end) must not
// reach the database any more.
TEST_F(RemoteDatabaseTest, ACallbackOutlastingTheDisconnectDoesNotReachTheGoneDatabase) {
    // The callback blocks until released, so the back channel's thread is held inside it.
    Start();
    Connected();
    // Records each code, wakes the test, then waits for `release`.
    struct TSlow {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<int32_t> codes;
        bool release = false;
        static KdmBool KDM_API Callback(KdmUserData user, int32_t code, const void*) {
            auto* self = reinterpret_cast<TSlow*>(user);
            // The code is recorded and the test woken before waiting on `release`.
            std::unique_lock guard(self->lock);
            self->codes.push_back(code);
            self->changed.notify_all();
            self->changed.wait(guard, [&] { return self->release; });
            return 1;
        }
    } slow;
    // Let the callback go however the test ends.
    struct TRelease {
        // Declared after `slow`, so it is destroyed first and frees a waiting callback before
        // `slow` goes.
        TSlow& slow;
        ~TRelease() {
            std::lock_guard guard(slow.lock);
            slow.release = true;
            slow.changed.notify_all();
        }
    } release{slow};
    // The blocking callback is registered on the session.
    ASSERT_TRUE(
        Database_SetCBNotification(db, &TSlow::Callback, reinterpret_cast<KdmUserData>(&slow)));
    // First notification; the callback enters and blocks.
    Ok("NOTIFY last 1 0");
    {
        // Waits up to 10 seconds for the callback to be entered.
        std::unique_lock guard(slow.lock);
        ASSERT_TRUE(slow.changed.wait_for(guard, std::chrono::seconds(10),
                                          [&] { return !slow.codes.empty(); }));
    }
    // Second notification.
    Ok("NOTIFY last 4 0"); // waits behind the running callback
    // The disconnect gives up waiting on the blocked thread.
    Database_Disconnect(db);
    Database_Destroy(db);
    // 0 stops TearDown from destroying it again.
    db = 0;
    {
        std::lock_guard guard(slow.lock);
        // Frees the callback after the database is gone.
        slow.release = true;
        slow.changed.notify_all();
    }
    // The thread now ends on its own; nothing more may arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::lock_guard guard(slow.lock);
    // Only the first notification's code: neither the queued one nor the channel's end arrived.
    EXPECT_EQ(slow.codes, std::vector<int32_t>{kNotifyValues});
}

// The callback disconnects the session on the back channel's own thread:
// the disconnect cannot wait for that thread, which ends on its own after
// the callback, without a word to the database (which may be connected to
// a new session by then).
TEST_F(RemoteDatabaseTest, ACallbackMayDisconnectItsOwnSession) {
    // The callback disconnects its own session from the back channel's thread.
    Start();
    Connected();
    struct TSelf {
        KdmHandle db = 0;
        std::mutex lock;
        std::vector<int32_t> codes;
        std::atomic<bool> disconnected{false};
        // Only the first call disconnects; later calls only record their code.
        static KdmBool KDM_API Callback(KdmUserData user, int32_t code, const void*) {
            auto* self = reinterpret_cast<TSelf*>(user);
            bool first = false;
            {
                std::lock_guard guard(self->lock);
                first = self->codes.empty();
                self->codes.push_back(code);
            }
            // `first` was decided under the lock, so exactly one call disconnects.
            if (first)
                self->disconnected = Database_Disconnect(self->db) != 0;
            return 1;
        }
    } self;
    // Set before the callback is registered, so the callback always sees it.
    self.db = db;
    ASSERT_TRUE(
        Database_SetCBNotification(db, &TSelf::Callback, reinterpret_cast<KdmUserData>(&self)));
    // The notification that triggers the disconnect.
    Ok("NOTIFY last 1 0");
    // Polls up to 10 seconds.
    for (int i = 0; i < 1000 && !self.disconnected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(self.disconnected.load());
    // Lets the old thread finish after the callback returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A new session works as on any disconnected database; its end is told.
    EXPECT_EQ(Connect(), 0);
    // Disconnects the new session.
    Database_Disconnect(db);
    Database_Destroy(db);
    db = 0;
    std::lock_guard guard(self.lock);
    // The old session's end is not told; the new session's end is, through the same callback.
    EXPECT_EQ(self.codes, (std::vector<int32_t>{kNotifyValues, kNotifyBackChannelEnded}));
}

// Only starts of the listed type reach the callback, as notifications.
TEST_F(RemoteDatabaseTest, EventStartsAndStopsNotifyTheSessionsThatAskedForTheType) {
    Start();
    Connected();
    ASSERT_TRUE(Database_SetCBNotification(db, &Received::Callback,
                                           reinterpret_cast<KdmUserData>(&received)));
    // The 1 << 2 mask is passed as it stands.
    ASSERT_TRUE(Database_EnableNotifications(db, 1 << 2));
    TKdmEventNotificationDesc wish{};
    wish.size = sizeof wish;
    // Asks for the document type only.
    wish.value3 = kDocumentType;
    ASSERT_TRUE(Database_SetEventNotificationList(db, &wish, 1));
    // Type 1 is accepted and becomes event 1, so the document below is event 2.
    ASSERT_EQ(StartDocument({"seen", 1, ""}, 1), 0); // type 1: not asked for
    ASSERT_EQ(StartDocument({"seen", 1, ""}), 0);
    TCmdStopKdmEvent stop{};
    stop.size = sizeof stop;
    // Stops event 2, the document.
    stop.eventId = 2;
    TNFServer_EventStartStop answer{};
    answer.size = sizeof answer;
    int32_t result = -1;
    ASSERT_TRUE(Database_StopKdmEvent(db, &stop, &result, &answer)) << TakeLastError().message;
    EXPECT_EQ(result, 0);
    // The answer carries the stopped event's id.
    EXPECT_EQ(answer.value3, 2);
    // Waits about two seconds for both notifications.
    ASSERT_TRUE(received.WaitFor(2));
    std::lock_guard guard(received.lock);
    ASSERT_EQ(received.calls.size(), 2u);
    // Start code 2, then stop code 3.
    EXPECT_EQ(received.calls[0].first, 2);
    EXPECT_EQ(received.calls[1].first, 3);
    TNFServer_EventStartStop record{};
    // Copies no more than the record holds.
    std::memcpy(&record, received.calls[0].second.data(),
                std::min(sizeof record, received.calls[0].second.size()));
    EXPECT_EQ(record.value3, 2);
    // The record carries the event id, its type and the name.
    EXPECT_EQ(record.value4, kDocumentType);
    EXPECT_STREQ(record.text, "seen");
}

// The service drops the back channel; the library must end the session.
TEST_F(RemoteDatabaseTest, DroppedBackChannelEndsWithCode32AndADisconnect) {
    Start();
    Connected();
    ASSERT_TRUE(Database_SetCBNotification(db, &Received::Callback,
                                           reinterpret_cast<KdmUserData>(&received)));
    // Static because the monitor is a captureless lambda converted to a function pointer; reset
    // since it outlives one run.
    static std::atomic<int> monitorCalls{0};
    monitorCalls = 0;
    const KdmDisconnectMonitor monitor = [](KdmUserData, KdmHandle) { ++monitorCalls; };
    // The monitor is registered with 0 as its user data.
    ASSERT_TRUE(Database_RegisterDisconnectMonitor(db, monitor, 0));
    // The 0 is passed as it stands.
    Ok("SET drop-back-after=0");
    uint8_t data[1] = {1}, back[1] = {};
    int32_t copied = 0;
    // The next call fails.
    EXPECT_FALSE(Database_PingPong(db, data, 1, back, 1, &copied));
    // It reports the lost connection.
    EXPECT_EQ(TakeLastError().message, "PingPong: TCP/IP connection lost.");
    ASSERT_TRUE(received.WaitFor(1));
    {
        std::lock_guard guard(received.lock);
        // The callback's last code is 32.
        EXPECT_EQ(received.calls.back().first, 32);
    }
    // The lost session counts as a disconnect.
    EXPECT_EQ(monitorCalls.load(), 1);
    KdmBool connected = 1;
    ASSERT_TRUE(Database_Connected(db, &connected));
    EXPECT_FALSE(connected);
    // Later calls are refused as not connected.
    EXPECT_FALSE(Database_PingPong(db, data, 1, back, 1, &copied));
    EXPECT_EQ(TakeLastError().message, "Must be connected for this operation!");
}

// An answered start survives the end of the service, orderly or not.
TEST_F(RemoteDatabaseTest, AnsweredEventsSurviveRestartAndKill) {
    // One data directory for all rounds.
    const TempDir temp("kdm-journal");
    const std::filesystem::path dir = temp.Path();
    const std::vector<std::string> args = {"--data-dir", dir.string()};
    std::vector<std::string> expected;
    // Three rounds: an orderly stop, a kill, then a stop.
    for (const bool kill : {false, true, false}) {
        SCOPED_TRACE(kill ? "after kill -9" : "after a restart");
        // Start adds the account to these arguments.
        Start(args);
        Connected();
        // Each round first finds every earlier round's event.
        EXPECT_EQ(EventRows(0, false), expected);
        const std::string name = "e" + std::to_string(expected.size() + 1);
        ASSERT_EQ(StartDocument({name, 3, "kept"}), 0);
        // The new event's id is its count, 1, 2, 3.
        expected.push_back(std::to_string(expected.size() + 1) + ":" + name + ":3:kept");
        if (kill)
            server->Kill(); // right after the answer
        else
            EXPECT_EQ(server->Stop(), 0);
        // A new process each round; `db` is cleared so Connected creates a new database.
        server.reset();
        Database_Destroy(db);
        db = 0;
    }
    Start(args);
    Connected();
    // A last start checks that all three events survived.
    EXPECT_EQ(EventRows(0, false), expected);
}

// A damaged length word in the middle of the journal is no torn last
// write: the start stops with the file left as it is, and the salvage
// brings back every answered event on both sides of the damage.
TEST_F(RemoteDatabaseTest, ADamagedJournalLengthStopsTheStartAndIsSalvaged) {
    // Thirty events, then the journal is damaged between stops.
    const TempDir temp("kdm-salvage");
    const std::filesystem::path dir = temp.Path();
    // StartServer adds nothing, so the account is passed here.
    const std::vector<std::string> args = {"--account", "alice:secret", "--data-dir", dir.string()};
    constexpr int kEvents = 30;
    std::vector<std::string> expected;
    StartServer(args);
    Connected();
    for (int i = 1; i <= kEvents; ++i) {
        ASSERT_EQ(StartDocument({"e" + std::to_string(i), 3, "kept"}), 0);
        expected.push_back(std::to_string(i) + ":e" + std::to_string(i) + ":3:kept");
    }
    EXPECT_EQ(server->Stop(), 0);
    server.reset();
    Database_Destroy(db);
    db = 0;

    // The journal file in the data directory.
    const std::string journal = (dir / "journal.kdm").string();
    std::vector<uint8_t> bytes;
    {
        std::ifstream in(journal, std::ios::binary);
        // Reads the whole journal as bytes.
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<size_t> entries;
    // Entries start after an 8-byte header. Each has an 8-byte head whose first four bytes are a
    // little-endian payload length. An entry at 8 with length 40 puts the next at 56. The walk
    // stops when fewer than 8 bytes remain.
    for (size_t at = 8; at + 8 <= bytes.size();) {
        entries.push_back(at);
        at += 8 +
              (bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | size_t{bytes[at + 3]} << 24);
    }
    // At least one entry per event.
    ASSERT_GE(entries.size(), size_t{kEvents});
    // A third of the way in, so intact entries lie on both sides.
    const size_t damagedAt = entries[entries.size() / 3];
    // Flipping the top byte's lowest bit adds 16 777 216 to the length.
    bytes[damagedAt + 3] ^= 0x01; // the length now runs far past the end
    // Truncates and rewrites the file in place.
    std::ofstream(journal, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));

    {
        // Destroyed at the end of this scope, before the file is checked.
        RecorderProcess refused(args);
        EXPECT_FALSE(refused.Started());
        // The error names the damaged entry's offset.
        EXPECT_NE(refused.StartError().find("damaged at offset " + std::to_string(damagedAt)),
                  std::string::npos)
            << refused.StartError();
    }
    // The refused start left the file's size unchanged.
    EXPECT_EQ(std::filesystem::file_size(journal), bytes.size());

    // stderr is merged so the salvage's messages are read.
    const std::string command =
        RecorderProcess::BuiltProgram() + " --salvage-journal " + journal + " 2>&1";
    std::string output;
    // Reads every line of output.
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char line[1024];
        while (std::fgets(line, sizeof line, p))
            output += line;
        // The salvage exits with 0.
        EXPECT_EQ(::pclose(p), 0) << output;
    }
    // All entries but the damaged one.
    EXPECT_EQ(output.rfind("OK salvaged " + std::to_string(entries.size() - 1) + " entries", 0), 0u)
        << output;
    // The damaged file is kept beside the journal.
    EXPECT_TRUE(std::filesystem::exists(journal + ".damaged"));

    StartServer(args);
    Connected();
    // The salvaged journal serves again.
    const std::vector<std::string> rows = EventRows(0, false);
    // One entry is lost; every event before and after it is back.
    EXPECT_GE(rows.size(), expected.size() - 1);
    // Every row must be one of the started events.
    for (const std::string& row : rows)
        EXPECT_NE(std::find(expected.begin(), expected.end(), row), expected.end()) << row;
    ASSERT_FALSE(rows.empty());
    // The first and last events survive on either side of the damage.
    EXPECT_EQ(rows.front(), expected.front());
    EXPECT_EQ(rows.back(), expected.back());
}

} // namespace
} // namespace kdm::test
