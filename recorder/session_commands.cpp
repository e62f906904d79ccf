/*
 * Answers one session's database commands. Answer routes each request to a handler that reads its
 * values with the catalogue's parameter class and writes either a result or a refusal. Select
 * opens an engine cursor and files it in m_cursors under an id that rises from 1; Execute, Close
 * and the fetch-type commands look it up by that id. Fetch, LocateWhere and LocateBookmark share
 * AnswerRows: their Plan closure sets the step and the first move, and Collect makes that move and
 * then steps, refilling the cursor's rows. The notification mask and event list are guarded by
 * m_notifyLock, because WantsEntry and WantsEvent read them under the same lock.
 */
#include "recorder/session_commands.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "frame/exceptions.h"
#include "protocol/command_catalogue.h"
#include "protocol/notifications.h"
#include "schema/schema.h"
#include "transport/commands.h"
#include "transport/kdmii_buf.h"

namespace kdm::recorder {

namespace {

// The first value that every refusal written by Refuse carries.
constexpr uint32_t kRefused = 1;

// The answer is reset first, so anything a handler had already written is dropped and only the
// refusal goes out.
void Refuse(CKDMIIBuf& answer, int32_t code, uint32_t type, const std::string& message) {
    answer.Reset();
    CCMD_Async_Result::WriteRefusal(answer, kRefused, code, static_cast<int32_t>(type),
                                    message.c_str());
}

// A request whose values do not read is refused as a parameter error.
bool ReadParams(CCMD_Base_Params& params, CKDMIIBuf& request, CKDMIIBuf& answer) {
    // Any status other than kStatusOk refuses the request, and the message shows the number, e.g.
    // "<name>: malformed parameters (status 3).".
    const int rc = params.Read(request);
    if (rc == kStatusOk)
        return true;
    Refuse(answer, rc, kRefusalParameter,
           std::string(params.Name()) + ": malformed parameters (status " + std::to_string(rc) +
               ").");
    return false;
}

// A report flagged overLimit is refused as a database-engine error and any other as an SQL error;
// an empty engine message falls back to "SQL error.".
void RefuseSql(CKDMIIBuf& answer, const char* name, const sql::TSQLErrorReport& report) {
    Refuse(answer, report.code, report.overLimit ? kRefusalDatabaseEngine : kRefusalSql,
           std::string(name) + ": " + (report.message[0] != '\0' ? report.message : "SQL error."));
}

// When the result does not write, the partial answer is replaced by a refusal with
// kStatusBeyondEnd, so no half-written result is sent.
void WriteResult(CCMD_Custom_Result& result, CKDMIIBuf& answer) {
    answer.Reset();
    if (result.Write(answer) != kStatusOk)
        Refuse(answer, kStatusBeyondEnd, kRefusalDatabaseEngine, "The answer cannot be sent.");
}

// -1 stands before the first row and kPositionNoRow after the last; NoRow writes these values and
// Fetch reads them back from the client's bookmark.
int64_t Position(const uint8_t* bookmark) {
    return BookmarkPosition(bookmark);
}

} // namespace

// One open SELECT: the engine's handle, the column list OpenCursor set, field defs built once in
// Select, and the rows of the last fetch-type answer, which Collect refills.
struct CSessionCommands::Cursor {
    sql::CursorHandle handle = 0;
    const std::vector<sql::TResultColumn>* columns = nullptr;
    TDBIFieldDefs defs;
    std::vector<std::unique_ptr<TKdmDBIRow>> rows; // the last answer's
};

CSessionCommands::CSessionCommands(CRecorderDatabase& database, int32_t maxCursors,
                                   StatementLimits limits)
    : m_db(database), m_maxCursors(maxCursors), m_limits(limits) {}

// Each engine cursor the session still holds is closed, and any close error is ignored.
CSessionCommands::~CSessionCommands() {
    for (auto& [id, cursor] : m_cursors) {
        sql::TSQLErrorReport report;
        m_db.Sql().CloseCursor(cursor->handle, &report);
    }
}

int32_t CSessionCommands::OpenCursors() const {
    return static_cast<int32_t>(m_cursors.size());
}

// NotificationBit gives 0 for types 32 and up, so those types are never wanted.
bool CSessionCommands::WantsEntry(uint32_t type) const {
    std::lock_guard guard(m_notifyLock);
    return (m_mask & NotificationBit(type)) != 0;
}

// An event reaches the session only when the event entry bit is in the mask and some list entry's
// value3 equals its type; with an empty list no event passes.
bool CSessionCommands::WantsEvent(int64_t typeId) const {
    std::lock_guard guard(m_notifyLock);
    if ((m_mask & NotificationBit(kEntryEvent)) == 0)
        return false;
    return std::any_of(m_eventTypes.begin(), m_eventTypes.end(),
                       [typeId](const TEventNotificationEntry& e) { return e.value3 == typeId; });
}

CSessionCommands::Cursor* CSessionCommands::Find(uint32_t id) {
    auto it = m_cursors.find(id);
    return it == m_cursors.end() ? nullptr : it->second.get();
}

// Every branch returns true except the fetch-type commands, which return false only when the
// command was aborted. An unknown identity gets a not-implemented refusal.
bool CSessionCommands::Answer(uint32_t identity, CKDMIIBuf& request, CKDMIIBuf& answer) {
    answer.Reset();
    switch (identity) {
    case kCmdSelect:
        return Select(request, answer);
    case kCmdExecute:
        return Execute(request, answer);
    case kCmdCloseCursor:
        return Close(request, answer);
    case kCmdFetch:
        return Fetch(request, answer);
    case kCmdLocateWhere:
        return LocateWhere(request, answer);
    case kCmdLocateBookmark:
        return LocateBookmark(request, answer);
    case kCmdStartKdmEvent:
    case kCmdStopKdmEvent:
    case kCmdPeekKdmEvent:
        return Event(identity, request, answer);
    case kCmdEnableNotifications:
    case kCmdSetEventNotificationList:
        return Notifications(identity, request, answer);
    case kCmdQueryLivePicStructure:
        return LivePicStructure(request, answer);
    case kCmdRecorderGrabPicture:
        return GrabPicture(request, answer);
    default:
        Refuse(answer, kErrNotImplemented, 0, kTextNotImplemented);
        return true;
    }
}

// The checks run in a fixed order: values, NUL, cursor count, length. A refused SELECT therefore
// never opens an engine cursor.
bool CSessionCommands::Select(CKDMIIBuf& request, CKDMIIBuf& answer) {
    CCMD_Select_Params params;
    if (!ReadParams(params, request, answer))
        return true;
    // The engine reads the statement up to a NUL: what follows would be
    // silently ignored.
    if (params.Get<1>().find('\0') != std::string::npos) {
        Refuse(answer, 0, kRefusalParameter, "SELECT: The statement holds a NUL character.");
        return true;
    }
    // The count is checked before opening, so with m_maxCursors 8 the ninth SELECT is refused
    // while 8 cursors are open.
    if (OpenCursors() >= m_maxCursors) {
        Refuse(answer, 0, kRefusalDatabaseEngine, std::string("SELECT: ") + kTextTooManyCursors);
        return true;
    }
    if (TooLong(params.Get<1>().size())) {
        Refuse(answer, 0, kRefusalDatabaseEngine,
               "SELECT: The statement is longer than the " + std::to_string(m_limits.maxBytes) +
                   " bytes allowed.");
        return true;
    }
    auto cursor = std::make_unique<Cursor>();
    sql::TSQLErrorReport report;
    if (!m_db.Sql().OpenCursor(params.Get<1>().c_str(), true, &cursor->handle, &cursor->columns,
                               &report)) {
        RefuseSql(answer, "SELECT", report);
        return true;
    }
    // The report from setting the time allowance is not checked; the cursor stays open either way.
    m_db.Sql().SetTimeAllowance(cursor->handle, m_limits.maxMs, &report);
    CCMD_Select_Result result;
    for (const sql::TResultColumn& c : *cursor->columns) {
        TFieldDescription d;
        d.tableName = c.tableName;
        d.fieldName = c.fieldName;
        d.type = static_cast<uint8_t>(c.type);
        d.attribute = c.keyFlags;
        // Only VARCHAR columns carry a declared size; every other type sends 0.
        d.declaredSize = static_cast<uint8_t>(c.type == sql::kTypeVarChar ? c.strSize : 0);
        result.fields.push_back(d);
    }
    // BuildFieldDefs can throw; the cursor is then closed here, because no id was ever given for
    // it and nothing else could close it.
    try {
        BuildFieldDefs(result.fields, cursor->defs);
    } catch (const EException& e) {
        m_db.Sql().CloseCursor(cursor->handle, &report);
        Refuse(answer, 0, kRefusalDatabaseEngine, std::string("SELECT: ") + e.Message());
        return true;
    }
    // The id is taken only after every step has succeeded, so a refused SELECT uses no id.
    const uint32_t id = m_nextCursor++;
    result.cursor = id;
    m_cursors[id] = std::move(cursor);
    WriteResult(result, answer);
    return true;
}

// The request's values are read only to check them; the layout does not depend on them.
bool CSessionCommands::LivePicStructure(CKDMIIBuf& request, CKDMIIBuf& answer) {
    CCMD_QueryLivePicStructure_Params params;
    if (!ReadParams(params, request, answer))
        return true;
    CCMD_QueryLivePicStructure_Result result;
    result.fields = CLiveCameras::Layout();
    WriteResult(result, answer);
    return true;
}

bool CSessionCommands::GrabPicture(CKDMIIBuf& request, CKDMIIBuf& answer) {
    CCMD_RecorderGrabPicture_Params params;
    if (!ReadParams(params, request, answer))
        return true;
    const int64_t channel = params.Get<0>();
    // Only the first selector, the channel, may be set; any nonzero other selector is refused
    // before the camera is asked.
    if (params.Get<1>() != 0 || params.Get<2>() != 0 || params.Get<3>() != 0) {
        Refuse(answer, 0, kRefusalParameter,
               "RecorderGrabPicture: A grab names its video channel only; the other selectors "
               "must be 0.");
        return true;
    }
    std::shared_ptr<const TLivePicture> picture;
    try {
        // A camera exception becomes a recorder refusal. A null picture means the channel is
        // unknown and is refused as a parameter error.
        picture = m_db.Cameras().Newest(channel);
    } catch (const std::exception& e) {
        Refuse(answer, 0, kRefusalRecorder,
               std::string("RecorderGrabPicture: The camera failed: ") + e.what());
        return true;
    }
    if (!picture) {
        Refuse(answer, 0, kRefusalParameter,
               "RecorderGrabPicture: No video channel " + std::to_string(channel) + ".");
        return true;
    }
    // The live row is built on the first grab and refilled on later ones; result.outRow points
    // into it, and that is valid because the row is a member.
    if (!m_liveRow) {
        BuildFieldDefs(CLiveCameras::Layout(), m_liveDefs);
        m_liveRow = std::make_unique<TKdmDBIRow>();
        m_liveRow->BuildFields(m_liveDefs);
    }
    FillLiveRow(*picture, *m_liveRow);
    CCMD_RecorderGrabPicture_Result result;
    result.outRow = m_liveRow.get();
    WriteResult(result, answer);
    return true;
}

bool CSessionCommands::Execute(CKDMIIBuf& request, CKDMIIBuf& answer) {
    CCMD_Execute_Params params;
    if (!ReadParams(params, request, answer))
        return true;
    Cursor* c = Find(params.Get<0>());
    if (c == nullptr) {
        Refuse(answer, 0, kRefusalParameter, std::string("EXECUTE: ") + kTextUnknownCursor);
        return true;
    }
    sql::TSQLErrorReport report;
    if (!m_db.Sql().ExecuteCursor(c->handle, &report)) {
        RefuseSql(answer, "EXECUTE", report);
        return true;
    }
    CCMD_Execute_Result result;
    WriteResult(result, answer);
    return true;
}

bool CSessionCommands::Close(CKDMIIBuf& request, CKDMIIBuf& answer) {
    CCMD_CloseCursor_Params params;
    if (!ReadParams(params, request, answer))
        return true;
    // The engine's close error is ignored; erasing the entry frees the Cursor together with its
    // cached rows and defs.
    auto it = m_cursors.find(params.Get<0>());
    if (it == m_cursors.end()) {
        Refuse(answer, 0, kRefusalParameter, std::string("CLOSECURSOR: ") + kTextUnknownCursor);
        return true;
    }
    sql::TSQLErrorReport report;
    m_db.Sql().CloseCursor(it->second->handle, &report);
    m_cursors.erase(it);
    CCMD_CloseCursor_Result result;
    WriteResult(result, answer);
    return true;
}

namespace {

// The cursor's current row into `row`: the engine's bookmark, then the
// values, whose storage has the value buffer's layout.
void Capture(sql::CSQLSessionManager& sql, const std::vector<sql::TResultColumn>& columns,
             const sql::TSQLBookmark& bookmark, TKdmDBIRow& row) {
    // The bookmark is copied before the values, so a row whose values are all absent still knows
    // its position.
    std::memcpy(row.Bookmark(), bookmark.bytes, kBookmarkSize);
    // The loop is bounded by both the column count and the row's field count, whichever is
    // smaller.
    for (size_t i = 0; i < columns.size() && i < static_cast<size_t>(row.Count()); ++i) {
        const sql::TResultColumn& c = columns[i];
        TKdmDBIField& f = *row[static_cast<int32_t>(i)];
        // Each field is cleared first, so a column with no storage or without the present flag is
        // read back as empty.
        f.Clear();
        if (c.storage == nullptr || (c.storage[0] & kValuePresent) == 0)
            continue;
        if (c.type == sql::kTypeBlobRef) {
            // For a blob, the header bytes up to the reserved offset are copied as they are. The
            // length is clamped: an engine length of 600 KiB is written as 512 KiB
            // (kMaxBlobBytes), and only that many bytes are fetched.
            std::memcpy(f.Buffer(), c.storage, kBlobReservedOffset);
            uint32_t length = 0;
            std::memcpy(&length, c.storage + kBlobLengthOffset, sizeof length);
            length = std::min(length, kMaxBlobBytes);
            std::memcpy(f.Buffer() + kBlobLengthOffset, &length, sizeof length);
            if (length > 0 && f.BlobBlock() != nullptr) {
                f.BlobBlock()->Resize(length);
                bool done = false;
                sql::TSQLErrorReport report;
                sql.FetchCursorBlob(c, f.BlobBlock()->Data(), length, &done, &report);
                // A blob fetch that did not complete leaves an empty block and a zero length
                // rather than partial data.
                if (!done)
                    f.BlobBlock()->Resize(0), std::memset(f.Buffer() + kBlobLengthOffset, 0, 4);
            }
            continue;
        }
        // The copy is bounded by the field's buffer size, so a larger engine storage cannot
        // overrun the field.
        const uint32_t n = std::min(f.BufferSize(), sql::StorageSizeOrZero(c.type, c.strSize));
        std::memcpy(f.Buffer(), c.storage, n);
    }
}

// A row that marks running off the data.
void NoRow(TKdmDBIRow& row, bool backward) {
    row.ClearRow();
    // Moving backward ran off before the first row (-1); moving forward ran off after the last
    // (kPositionNoRow).
    const int64_t position = backward ? -1 : kPositionNoRow;
    std::memcpy(row.Bookmark() + kBookmarkPositionOffset, &position, sizeof position);
}

enum class Outcome { kRows, kAborted, kFailed };

// `first` positions the cursor, then every further row is `step` rows on.
// Stops after a move that found nothing (its row marks the end). The rows
// of the cursor's last answer are filled again: building a row's fields
// costs more than filling them, and a blob keeps its block.
Outcome Collect(sql::CSQLSessionManager& sql, sql::CursorHandle handle,
                const std::vector<sql::TResultColumn>& columns, TDBIFieldDefs& defs,
                std::vector<std::unique_ptr<TKdmDBIRow>>& rows, int32_t count, int64_t step,
                const CursorMove& first, const platform::Event* abort,
                sql::TSQLErrorReport* report) {
    // The direction only decides which end marker NoRow writes.
    const bool backward = step < 0;
    size_t used = 0;
    for (int32_t i = 0; i < count; ++i) {
        int64_t rowNumber = 0;
        bool found = false, aborted = false;
        sql::TSQLBookmark bookmark;
        // Only the first row uses the plan's move; every later row is a relative FetchCursor by
        // `step` on the same cursor.
        const bool ok = i == 0 ? first(&rowNumber, &found, &aborted, &bookmark, report)
                               : sql.FetchCursor(handle, 2, step, &rowNumber, &found, abort,
                                                 &aborted, &bookmark, report);
        if (aborted || !ok) {
            // On abort or failure the cached rows are trimmed to those filled so far; AnswerRows
            // sends none of them.
            rows.resize(used);
            return aborted ? Outcome::kAborted : Outcome::kFailed;
        }
        // A new row is built only when the cache runs out. If the last answer had 10 rows and this
        // one needs 12, two are built.
        if (used == rows.size()) {
            rows.push_back(std::make_unique<TKdmDBIRow>());
            rows.back()->BuildFields(defs);
        }
        TKdmDBIRow& row = *rows[used++];
        if (found)
            Capture(sql, columns, bookmark, row);
        else
            NoRow(row, backward);
        // A not-found row is kept as the answer's end marker before the loop stops. With count 5
        // and only 3 rows left, 4 rows are returned.
        if (!found)
            break;
    }
    // Rows left over from a longer earlier answer are dropped here.
    rows.resize(used);
    return Outcome::kRows;
}

} // namespace

bool CSessionCommands::AnswerRows(CCMD_Base_Fetch_Params& params, CCMD_Base_Fetch_Result& result,
                                  const char* invalid, CKDMIIBuf& request, CKDMIIBuf& answer,
                                  const Plan& plan) {
    if (!ReadParams(params, request, answer))
        return true;
    const std::string name = params.Name();
    const TFetchHeader& h = params.header;
    Cursor* c = Find(h.cursor);
    if (c == nullptr) {
        Refuse(answer, 0, kRefusalParameter, name + ": " + kTextUnknownCursor);
        return true;
    }
    int64_t step = 1;
    CursorMove first;
    std::string refusal;
    // A row count below 1 is refused before the plan runs. The plan's own reason wins over the
    // generic text, e.g. "<name>: Invalid row count or fetch type.".
    if (h.rowCount < 1 || !plan(*c, &step, &first, &refusal)) {
        Refuse(
            answer, 0, kRefusalParameter,
            name + ": " +
                (refusal.empty() ? "Invalid row count or " + std::string(invalid) + "." : refusal));
        return true;
    }
    sql::TSQLErrorReport report;
    // The count is capped at kMaxRowsPerAnswer: a request for 1000 rows collects 64.
    const Outcome outcome =
        Collect(m_db.Sql(), c->handle, *c->columns, c->defs, c->rows,
                std::min(h.rowCount, kMaxRowsPerAnswer), step, first, &m_abort, &report);
    // On abort nothing is written here and false goes back through Answer.
    if (outcome == Outcome::kAborted)
        return false;
    if (outcome == Outcome::kFailed) {
        RefuseSql(answer, name.c_str(), report);
        return true;
    }
    // The result holds raw pointers into the cursor's cached rows, which stay valid until the next
    // fetch-type command on this cursor.
    result.outRows.clear();
    for (const auto& row : c->rows)
        result.outRows.push_back(row.get());
    // Rows with large blobs may not fit one frame together: the answer
    // carries as many as fit, and the client asks for the rest from the
    // last row it got.
    for (;;) {
        answer.Reset();
        if (result.Write(answer) == kStatusOk)
            return true;
        // At least one row is always tried; when even a single row does not fit, the answer
        // becomes a refusal.
        if (result.outRows.size() <= 1)
            break;
        result.outRows.pop_back();
    }
    Refuse(answer, kStatusBeyondEnd, kRefusalDatabaseEngine, "The answer cannot be sent.");
    return true;
}

bool CSessionCommands::Fetch(CKDMIIBuf& request, CKDMIIBuf& answer) {
    CCMD_Fetch_Params params;
    CCMD_Fetch_Result result;
    sql::CSQLSessionManager& sql = m_db.Sql();
    const platform::Event* abort = &m_abort;
    sql::TSQLBookmark target;
    // The plan and the first-move closure capture params, target, sql and abort by reference. That
    // is valid because AnswerRows calls them before this method returns.
    return AnswerRows(
        params, result, "fetch type", request, answer,
        [&](Cursor& c, int64_t* rowStep, CursorMove* first, std::string*) {
            // Types above 3 are refused. Type 2 has no case of its own and takes the
            // bookmark-relative path after the switch.
            if (params.fetchType > 3)
                return false;
            const TFetchHeader& h = params.header;
            // A step of 0 is read as 1.
            const int64_t step = h.step != 0 ? h.step : 1;
            *rowStep = step;
            std::memcpy(target.bytes, h.bookmark, kBookmarkSize);
            const sql::CursorHandle handle = c.handle;
            const int64_t from = Position(h.bookmark);
            *first = [&, handle, step, from](int64_t* rowNumber, bool* found, bool* aborted,
                                             sql::TSQLBookmark* bookmark,
                                             sql::TSQLErrorReport* report) {
                switch (params.fetchType) {
                // Types 0 and 1 ignore the client's bookmark and the requested step for the first
                // move; later rows still use `step`.
                case 0:
                    return sql.FetchCursor(handle, 0, 1, rowNumber, found, abort, aborted, bookmark,
                                           report);
                case 1:
                    return sql.FetchCursor(handle, 1, -1, rowNumber, found, abort, aborted,
                                           bookmark, report);
                case 3:
                    // "Newer than the client's row": the cursor has to stand on
                    // it, whatever the last answer's further rows moved it to.
                    if (from >= 0 && !sql.LocateBookmark(handle, 2, target, 0, rowNumber, found,
                                                         abort, aborted, bookmark, report))
                        return false;
                    // When the locate was aborted, true is returned with *aborted set, so Collect
                    // reports kAborted rather than a failure.
                    if (*aborted)
                        return true;
                    return sql.FetchCursor(handle, 3, -1, rowNumber, found, abort, aborted,
                                           bookmark, report);
                default:
                    break;
                }
                // From a row, the locate mode follows the step's sign and the width is its size:
                // step -3 gives mode 4 with width 3.
                if (from >= 0)
                    return sql.LocateBookmark(handle, step > 0 ? 3 : 4, target,
                                              step > 0 ? step : -step, rowNumber, found, abort,
                                              aborted, bookmark, report);
                // Before the first row only a forward step finds one, after the
                // last only a backward step.
                if (from == -1 && step > 0)
                    return sql.FetchCursor(handle, 0, step, rowNumber, found, abort, aborted,
                                           bookmark, report);
                if (from == kPositionNoRow && step < 0)
                    return sql.FetchCursor(handle, 1, step, rowNumber, found, abort, aborted,
                                           bookmark, report);
                *found = false;
                *aborted = false;
                return true;
            };
            return true;
        });
}

bool CSessionCommands::LocateWhere(CKDMIIBuf& request, CKDMIIBuf& answer) {
    CCMD_LocateWhere_Params params;
    CCMD_LocateWhere_Result result;
    sql::CSQLSessionManager& sql = m_db.Sql();
    const platform::Event* abort = &m_abort;
    sql::TSQLBookmark target;
    return AnswerRows(
        params, result, "locate type", request, answer,
        [&](Cursor& c, int64_t* rowStep, CursorMove* first, std::string* refusal) {
            // Types above 3 get the generic refusal, while the NUL and length checks below give
            // their own reasons through *refusal.
            if (params.locateType > 3)
                return false;
            // As for SELECT: the engine would read the condition only up
            // to a NUL and ignore the rest.
            if (params.condition.find('\0') != std::string::npos) {
                *refusal = "The condition holds a NUL character.";
                return false;
            }
            if (TooLong(params.condition.size())) {
                *refusal = "The condition is longer than the " + std::to_string(m_limits.maxBytes) +
                           " bytes allowed.";
                return false;
            }
            const TFetchHeader& h = params.header;
            *rowStep = h.step != 0 ? h.step : 1;
            std::memcpy(target.bytes, h.bookmark, kBookmarkSize);
            const sql::CursorHandle handle = c.handle;
            *first = [&, handle](int64_t* rowNumber, bool* found, bool* aborted,
                                 sql::TSQLBookmark* bookmark, sql::TSQLErrorReport* report) {
                // The next and previous match count from the client's row.
                if (params.locateType >= 2 && Position(params.header.bookmark) >= 0 &&
                    !sql.LocateBookmark(handle, 2, target, 0, rowNumber, found, abort, aborted,
                                        bookmark, report))
                    return false;
                if (*aborted)
                    return true;
                const bool ok = sql.LocateWhere(handle, params.locateType, params.condition.c_str(),
                                                rowNumber, found, abort, aborted, bookmark, report);
                // found reflects only the first move, not the further rows.
                result.found = ok && *found;
                return ok;
            };
            return true;
        });
}

bool CSessionCommands::LocateBookmark(CKDMIIBuf& request, CKDMIIBuf& answer) {
    CCMD_LocateBookmark_Params params;
    CCMD_LocateBookmark_Result result;
    sql::CSQLSessionManager& sql = m_db.Sql();
    const platform::Event* abort = &m_abort;
    sql::TSQLBookmark target;
    return AnswerRows(params, result, "mode", request, answer,
                      [&](Cursor& c, int64_t* rowStep, CursorMove* first, std::string*) {
                          // Mode 130 positions on the row of the given keys: the key items
                          // are the engine's table positions, so it is mode 2 ("only that
                          // row").
                          const int32_t mode = params.locateMode == 130 ? 2 : params.locateMode;
                          if (mode > 4)
                              return false;
                          const TFetchHeader& h = params.header;
                          // The step's direction comes from the mode alone and its size from
                          // h.step: mode 4 with step 2 or -2 gives a row step of -2 and a width of
                          // 2.
                          const bool backward = mode == 1 || mode == 4;
                          const int64_t width = h.step < 0 ? -static_cast<int64_t>(h.step) : h.step;
                          *rowStep = (width != 0 ? width : 1) * (backward ? -1 : 1);
                          // Modes 3 and 4 tell the client that rows come back even when the
                          // located row is not found.
                          result.rowsWhenNotFound = mode == 3 || mode == 4;
                          std::memcpy(target.bytes, h.bookmark, kBookmarkSize);
                          const sql::CursorHandle handle = c.handle;
                          *first = [&, handle, mode, width](
                                       int64_t* rowNumber, bool* found, bool* aborted,
                                       sql::TSQLBookmark* bookmark, sql::TSQLErrorReport* report) {
                              const bool ok =
                                  sql.LocateBookmark(handle, mode, target, width, rowNumber, found,
                                                     abort, aborted, bookmark, report);
                              result.found = ok && *found;
                              return ok;
                          };
                          return true;
                      });
}

namespace {

// A row's blob travels with at most kMaxBlobBytes: a larger EventData would
// be stored in full yet read back cut, so it is refused before anything is
// recorded.
bool DataTooLarge(const TKdmEventFields& fields, CKDMIIBuf& answer) {
    // EventData is the last event field; a request without it, or with it at most kMaxBlobBytes,
    // passes.
    constexpr int kData = kEventFieldCount - 1;
    if (!fields.Has(kData) || fields.values[kData].data.size() <= kMaxBlobBytes)
        return false;
    Refuse(answer, 0, kRefusalParameter,
           "The event could not be recorded: EventData is larger than " +
               std::to_string(kMaxBlobBytes) + " bytes.");
    return true;
}

} // namespace

// Start and stop check the data size before the database is touched; peek carries no fields and
// skips that check.
bool CSessionCommands::Event(uint32_t identity, CKDMIIBuf& request, CKDMIIBuf& answer) {
    CCMD_KdmEventBase_Result result;
    std::string error;
    bool ok = true;
    if (identity == kCmdStartKdmEvent) {
        CCMD_StartKdmEvent_Params params;
        if (!ReadParams(params, request, answer))
            return true;
        if (DataTooLarge(params.fields, answer))
            return true;
        ok = m_db.StartEvent(params.record, params.fields, &result.result, &result.answer, &error);
    } else if (identity == kCmdStopKdmEvent) {
        CCMD_StopKdmEvent_Params params;
        if (!ReadParams(params, request, answer))
            return true;
        if (DataTooLarge(params.fields, answer))
            return true;
        ok = m_db.StopEvent(params.record, params.fields, &result.result, &result.answer, &error);
    } else {
        CCMD_PeekKdmEvent_Params params;
        if (!ReadParams(params, request, answer))
            return true;
        ok = m_db.PeekEvent(params.record, &result.result, &result.answer);
    }
    // Any database failure is refused as a database-engine error with the database's text
    // appended.
    if (!ok) {
        Refuse(answer, 0, kRefusalDatabaseEngine, "The event could not be recorded: " + error);
        return true;
    }
    WriteResult(result, answer);
    return true;
}

// Each command replaces the whole mask or list rather than adding to it, under the lock that
// WantsEntry and WantsEvent take.
bool CSessionCommands::Notifications(uint32_t identity, CKDMIIBuf& request, CKDMIIBuf& answer) {
    if (identity == kCmdEnableNotifications) {
        CCMD_EnableNotifications_Params params;
        if (!ReadParams(params, request, answer))
            return true;
        std::lock_guard guard(m_notifyLock);
        m_mask = params.Get<0>();
    } else {
        CCMD_SetEventNotificationList_Params params;
        if (!ReadParams(params, request, answer))
            return true;
        std::lock_guard guard(m_notifyLock);
        m_eventTypes = std::move(params.entries);
    }
    // The answer carries only the status word.
    CCmdResult<> result;
    WriteResult(result, answer);
    return true;
}

} // namespace kdm::recorder
