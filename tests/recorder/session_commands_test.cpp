// The fetch-type commands of a session (FETCH, LOCATEWHERE, LOCATEBOOKMARK)
// against the built-in base: refusals of unknown cursors and values out of
// range, and rows that follow each other across answers.
#include "recorder/session_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <unistd.h>

#include "frame/rows.h"
#include "protocol/command_catalogue.h"
#include "support/temp_dir.h"
#include "transport/kdmii_buf.h"

namespace kdm::recorder {
namespace {

struct SessionCommandsTest : ::testing::Test {
    test::TempDir dir{"kdm-session"};
    std::unique_ptr<CRecorderDatabase> db;
    std::unique_ptr<CSessionCommands> session;

    void SetUp() override {
        db = std::make_unique<CRecorderDatabase>(MakeBuiltInBase());
        std::string warning, error;
        ASSERT_TRUE(db->Open(dir.File("journal.kdm"), &warning, &error)) << error;
        session = std::make_unique<CSessionCommands>(*db, 4);
    }
    void TearDown() override {
        // The session goes first, the reverse of how they were made, since it was built from *db.
        session.reset();
        db.reset();
    }

    // The answer to `params`, read by `result`; the transfer status.
    int Exchange(CCatalogueParams& params, CCMD_Custom_Result& result) {
        CKDMIIBuf request, answer;
        // Each buffer is rewound between being written and being read; the returned value is
        // Read's status, not Answer's.
        EXPECT_EQ(params.Write(request), kStatusOk);
        request.RewindToRead();
        EXPECT_TRUE(session->Answer(params.Identity(), request, answer));
        answer.RewindToRead();
        return result.Read(answer);
    }
    // A cursor on the three event types of the built-in base, in key order.
    uint32_t OpenEventTypes(TDBIFieldDefs* defs) {
        CCMD_Select_Params select(uint32_t{1}, std::string("SELECT EventTypeID FROM EVENTTYPES"));
        CCMD_Select_Result opened;
        EXPECT_EQ(Exchange(select, opened), kStatusOk) << opened.ErrorMessage();
        // The answer's field definitions are what a row list needs to decode the rows fetched
        // later.
        BuildFieldDefs(opened.fields, *defs);
        return opened.cursor;
    }
};

// What the header of a fetch-type request carries.
void SetHeader(CCMD_Base_Fetch_Params& p, uint32_t cursor, int32_t rows) {
    p.header.cursor = cursor;
    p.header.rowCount = rows;
    p.header.step = 1;
    // Zeroing first leaves every bookmark byte defined; only the position slot is then set, to
    // kPositionNoRow.
    std::memset(p.header.bookmark, 0, sizeof p.header.bookmark);
    const int64_t noRow = kPositionNoRow;
    std::memcpy(p.header.bookmark + kBookmarkPositionOffset, &noRow, sizeof noRow);
}

struct RefusalCase {
    const char* name;
    std::function<std::unique_ptr<CCMD_Base_Fetch_Params>(uint32_t cursor)> make;
    const char* text;
};
// Lets Google Test print a case by its name instead of its raw bytes in failure messages.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

template <class P>
std::function<std::unique_ptr<CCMD_Base_Fetch_Params>(uint32_t)>
Request(int32_t rows, int cursorOffset, std::function<void(P&)> set) {
    // The lambda captures rows, the offset and `set` by value, since it runs long after Request
    // returns, once the test has opened its cursor.
    return [=](uint32_t cursor) {
        auto p = std::make_unique<P>();
        // An offset of 1 names the cursor just above the opened one, which no test opens, so that
        // cursor is unknown.
        SetHeader(*p, cursor + static_cast<uint32_t>(cursorOffset), rows);
        set(*p);
        return std::unique_ptr<CCMD_Base_Fetch_Params>(std::move(p));
    };
}

// Each case builds its request around the cursor the test opens on the event types; the offset-0
// cases reach that cursor and are refused for their values. The NUL case passes 27 bytes, the 15
// of the condition, the NUL and the 11 after it, so the junk travels in the request instead of
// being cut by the string constructor.
const RefusalCase kRefusals[] = {
    {"FetchOnUnknownCursor", Request<CCMD_Fetch_Params>(4, 1, [](auto&) {}),
     "FETCH: Unknown cursor."},
    {"FetchOfNoRows", Request<CCMD_Fetch_Params>(0, 0, [](auto&) {}),
     "FETCH: Invalid row count or fetch type."},
    {"FetchOfType4", Request<CCMD_Fetch_Params>(4, 0, [](auto& p) { p.fetchType = 4; }),
     "FETCH: Invalid row count or fetch type."},
    {"LocateWhereOnUnknownCursor",
     Request<CCMD_LocateWhere_Params>(1, 1, [](auto& p) { p.condition = "EventTypeID = 2"; }),
     "LOCATEWHERE: Unknown cursor."},
    {"LocateWhereOfType4",
     Request<CCMD_LocateWhere_Params>(1, 0,
                                      [](auto& p) {
                                          p.locateType = 4;
                                          p.condition = "EventTypeID = 2";
                                      }),
     "LOCATEWHERE: Invalid row count or locate type."},
    {"LocateWhereWithANul",
     Request<CCMD_LocateWhere_Params>(
         1, 0, [](auto& p) { p.condition = std::string("EventTypeID = 2\0 OR junk ((", 27); }),
     "LOCATEWHERE: The condition holds a NUL character."},
    {"LocateBookmarkOnUnknownCursor", Request<CCMD_LocateBookmark_Params>(1, 1, [](auto&) {}),
     "LOCATEBOOKMARK: Unknown cursor."},
    {"LocateBookmarkOfNoRows", Request<CCMD_LocateBookmark_Params>(-1, 0, [](auto&) {}),
     "LOCATEBOOKMARK: Invalid row count or mode."},
    {"LocateBookmarkOfMode5",
     Request<CCMD_LocateBookmark_Params>(1, 0, [](auto& p) { p.locateMode = 5; }),
     "LOCATEBOOKMARK: Invalid row count or mode."},
};

class FetchRefusal : public SessionCommandsTest,
                     public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(FetchRefusal, NamesTheCommandAndTheReason) {
    TDBIFieldDefs defs;
    const uint32_t cursor = OpenEventTypes(&defs);
    auto params = GetParam().make(cursor);
    CCMD_Fetch_Result result; // a refusal reads the same whatever the command
    EXPECT_EQ(Exchange(*params, result), kStatusRefused);
    EXPECT_EQ(result.ErrorMessage(), GetParam().text);
    // Every refusal in the table is a parameter refusal, whatever the command.
    EXPECT_EQ(static_cast<uint32_t>(result.ErrorType()), kRefusalParameter);
}

// The case name becomes the test name, so each case runs and reports on its own.
INSTANTIATE_TEST_SUITE_P(Commands, FetchRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Row slots of one answer are filled again by the next: a shorter answer
// must carry only its own rows and its end mark.
TEST_F(SessionCommandsTest, AStatementWithANulIsRefusedNotCut) {
    const char statement[] = "SELECT * FROM EVENTTYPES\0 WHERE junk ((((";
    // sizeof counts the final NUL as well, so minus one keeps the embedded NUL and the text after
    // it but no terminator.
    CCMD_Select_Params select(uint32_t{1}, std::string(statement, sizeof statement - 1));
    CCMD_Select_Result opened;
    EXPECT_EQ(Exchange(select, opened), kStatusRefused);
    EXPECT_EQ(opened.ErrorMessage(), "SELECT: The statement holds a NUL character.");
    EXPECT_EQ(static_cast<uint32_t>(opened.ErrorType()), kRefusalParameter);
    EXPECT_EQ(session->OpenCursors(), 0);
}

// EventData beyond what a row can carry back is refused before it is
// recorded, not stored and read back cut.
TEST_F(SessionCommandsTest, EventDataBeyondWhatARowCarriesIsRefused) {
    // The sizes straddle kMaxBlobBytes: the first sits exactly at the bound and must pass, the
    // second is one byte over.
    for (const size_t size : {size_t{kMaxBlobBytes}, size_t{kMaxBlobBytes} + 1}) {
        SCOPED_TRACE(size);
        CCMD_StartKdmEvent_Params start;
        start.record.eventTypeId = 2; // built-in, active
        start.fields.Set(kEventFieldCount - 1) = {true, 0, "", std::vector<uint8_t>(size, 7)};
        CCMD_KdmEventBase_Result started;
        const bool fits = size <= kMaxBlobBytes;
        EXPECT_EQ(Exchange(start, started), fits ? kStatusOk : kStatusRefused)
            << started.ErrorMessage();
        if (!fits) {
            EXPECT_EQ(started.ErrorMessage(),
                      "The event could not be recorded: EventData is larger than 524288 bytes.");
        }
    }
    // Only the event that fits was recorded.
    CCMD_Select_Params select(uint32_t{1}, std::string("SELECT EventID FROM EVENTS"));
    CCMD_Select_Result opened;
    ASSERT_EQ(Exchange(select, opened), kStatusOk);
    TDBIFieldDefs defs;
    BuildFieldDefs(opened.fields, defs);
    TKdmDBIRowList rows(4, &defs);
    rows.Rebuild();
    CCMD_Fetch_Params fetch;
    SetHeader(fetch, opened.cursor, 4);
    CCMD_Fetch_Result fetched;
    fetched.rows = &rows;
    ASSERT_EQ(Exchange(fetch, fetched), kStatusOk);
    EXPECT_EQ(rows.WindowEnd() - rows.WindowStart(), 2); // one row and the end mark
}

// Rows whose blobs do not fit one frame together: each answer carries as
// many as fit, and asking on from the last row gets the rest.
TEST_F(SessionCommandsTest, RowsThatDoNotFitOneFrameComeInSeveralAnswers) {
    // Five rows of 300000 bytes each; the checks below need the first answer to stop short of four
    // of them.
    for (int i = 0; i < 5; ++i) {
        CCMD_StartKdmEvent_Params start;
        start.record.eventTypeId = 2;
        start.fields.Set(kEventFieldCount - 1) = {true, 0, "", std::vector<uint8_t>(300000, 7)};
        CCMD_KdmEventBase_Result started;
        ASSERT_EQ(Exchange(start, started), kStatusOk) << started.ErrorMessage();
    }
    CCMD_Select_Params select(uint32_t{1}, std::string("SELECT EventID, EventData FROM EVENTS"));
    CCMD_Select_Result opened;
    ASSERT_EQ(Exchange(select, opened), kStatusOk) << opened.ErrorMessage();
    TDBIFieldDefs defs;
    BuildFieldDefs(opened.fields, defs);
    TKdmDBIRowList rows(4, &defs);
    rows.Rebuild();
    std::vector<int64_t> keys;
    std::vector<size_t> perAnswer;
    uint8_t bookmark[kBookmarkSize];
    // At most five answers; the loop ends early once the last key read is the end mark.
    for (int answer = 0; answer < 5 && (keys.empty() || keys.back() != kPositionNoRow); ++answer) {
        CCMD_Fetch_Params fetch;
        SetHeader(fetch, opened.cursor, 4);
        // From the second answer on, the request carries the bookmark of the last real row seen
        // and fetch type 2, so the rest must follow from there.
        if (answer > 0) {
            std::memcpy(fetch.header.bookmark, bookmark, kBookmarkSize);
            fetch.fetchType = 2;
        }
        CCMD_Fetch_Result fetched;
        fetched.rows = &rows;
        ASSERT_EQ(Exchange(fetch, fetched), kStatusOk) << fetched.ErrorMessage();
        perAnswer.push_back(static_cast<size_t>(rows.WindowEnd() - rows.WindowStart()));
        for (int32_t i = rows.WindowStart(); i < rows.WindowEnd(); ++i) {
            // A negative position stays as the key, as for the end mark; for any other row the key
            // is read from the first column, eight bytes after its first byte.
            int64_t key = rows[i]->Position();
            if (key >= 0)
                std::memcpy(&key, (*rows[i])[0]->Buffer() + 1, sizeof key);
            keys.push_back(key);
            // The end mark's bookmark is never kept, so the next request starts from a real row.
            if (key != kPositionNoRow)
                std::memcpy(bookmark, rows[i]->Bookmark(), kBookmarkSize);
        }
    }
    // At least two answers and one to three rows in the first: the rows did not all fit one frame,
    // yet one of them did.
    ASSERT_GE(perAnswer.size(), 2u);
    EXPECT_GE(perAnswer[0], 1u);
    EXPECT_LT(perAnswer[0], 4u);
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.back(), kPositionNoRow);
    keys.pop_back();
    std::vector<int64_t> expected(5);
    // Five consecutive keys from the first one read, for a first key of 1 that is {1, 2, 3, 4, 5},
    // so no row was skipped or repeated across answers.
    std::iota(expected.begin(), expected.end(), keys.empty() ? 0 : keys.front());
    EXPECT_EQ(keys, expected);
}

TEST_F(SessionCommandsTest, EachAnswerCarriesItsOwnRowsAndEndMark) {
    TDBIFieldDefs defs;
    const uint32_t cursor = OpenEventTypes(&defs);
    TKdmDBIRowList rows(4, &defs);
    rows.Rebuild();
    // Every call fetches into the same `rows`, so a later answer lands on slots an earlier one
    // filled.
    auto fetch = [&](uint8_t type, const uint8_t* bookmark, std::vector<int64_t>* keys) {
        CCMD_Fetch_Params p;
        SetHeader(p, cursor, 4);
        if (bookmark != nullptr)
            std::memcpy(p.header.bookmark, bookmark, kBookmarkSize);
        p.fetchType = type;
        CCMD_Fetch_Result r;
        r.rows = &rows;
        ASSERT_EQ(Exchange(p, r), kStatusOk) << r.ErrorMessage();
        keys->clear();
        for (int32_t i = rows.WindowStart(); i < rows.WindowEnd(); ++i) {
            TKdmDBIRow& row = *rows[i];
            int64_t key = row.Position();
            if (key >= 0)
                std::memcpy(&key, row[0]->Buffer() + 1, sizeof key);
            keys->push_back(key);
        }
    };
    std::vector<int64_t> first, next;
    fetch(0, nullptr, &first);
    // The three built-in event types, keys 1 to 3, then the end mark, filling all four slots.
    ASSERT_EQ(first, (std::vector<int64_t>{1, 2, 3, kPositionNoRow}));
    uint8_t bookmark[kBookmarkSize];
    // The bookmark of the row in slot 1 is copied out before the next fetch refills the slots.
    std::memcpy(bookmark, rows[1]->Bookmark(), kBookmarkSize);
    fetch(2, bookmark, &next);
    // Fetch type 2 from that bookmark gives only 3 and the end mark; slots left over from the
    // first answer must not show in the window.
    EXPECT_EQ(next, (std::vector<int64_t>{3, kPositionNoRow}));
}

// What one statement may cost is bounded: its text, and the engine time of
// each command on its cursor. Both refusals name their bound and come with
// the database-engine type; the cursor outlives a command that ran over.
TEST_F(SessionCommandsTest, StatementsBeyondTheirBoundsAreRefused) {
    constexpr int64_t kBytes = 300000, kMs = 2;
    // Replaces the fixture's session with one that enforces these bounds; db stays as it was.
    session = std::make_unique<CSessionCommands>(*db, 4, StatementLimits{kBytes, kMs});
    // Each term matches 250 characters against a pattern that fails late at
    // every start: tens of milliseconds for the three rows.
    std::string costly = "SELECT EventTypeID FROM EVENTTYPES WHERE ";
    // Each term is 1 + 250 + 9 + 120 + 2 + 4 = 386 bytes.
    const std::string term =
        "\"" + std::string(250, 'a') + "\" LIKE \"*" + std::string(120, 'a') + "b\" OR ";
    // Terms are added only while two more would still fit, so the statement ends more than a term
    // below the bound and the 15-byte closing condition fits too.
    while (costly.size() + 2 * term.size() < size_t{kBytes})
        costly += term;
    // No LIKE term can be true, as the text holds no b, so only event type 1 matches; every row
    // still costs every term.
    costly += "EventTypeID = 1";

    // Padded with spaces to kBytes + 1, 300001 bytes, one past the bound.
    CCMD_Select_Params longer(uint32_t{1}, costly + std::string(kBytes + 1 - costly.size(), ' '));
    CCMD_Select_Result refused;
    EXPECT_EQ(Exchange(longer, refused), kStatusRefused);
    EXPECT_EQ(refused.ErrorMessage(),
              "SELECT: The statement is longer than the 300000 bytes allowed.");
    EXPECT_EQ(static_cast<uint32_t>(refused.ErrorType()), kRefusalDatabaseEngine);
    EXPECT_EQ(session->OpenCursors(), 0);

    CCMD_Select_Params select(uint32_t{1}, costly);
    CCMD_Select_Result opened;
    // Without the padding the same statement is within the length bound and opens.
    ASSERT_EQ(Exchange(select, opened), kStatusOk) << opened.ErrorMessage();
    CCMD_Fetch_Params fetch;
    SetHeader(fetch, opened.cursor, 4);
    CCMD_Fetch_Result rows;
    // The time bound is hit when rows are fetched, not at SELECT.
    EXPECT_EQ(Exchange(fetch, rows), kStatusRefused);
    EXPECT_EQ(rows.ErrorMessage(), "FETCH: The statement ran longer than the 2 ms allowed.");
    EXPECT_EQ(static_cast<uint32_t>(rows.ErrorType()), kRefusalDatabaseEngine);
    EXPECT_EQ(session->OpenCursors(), 1);
}

} // namespace
} // namespace kdm::recorder
