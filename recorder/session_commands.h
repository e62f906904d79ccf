// The database commands of one session: its cursors on the service's SQL
// engine, its events and its notification wishes. A request's values are
// read with the catalogue's own parameter classes and its answer written
// with the result classes, so the service and the client cannot disagree
// on the wire order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "frame/fields.h"
#include "frame/rows.h"
#include "platform/sync.h"
#include "protocol/kdm_event.h"
#include "recorder/recorder_database.h"
#include "sql/sql_session.h"

namespace kdm {
class CKDMIIBuf;
class CCMD_Base_Fetch_Params;
class CCMD_Base_Fetch_Result;
} // namespace kdm

namespace kdm::recorder {

// Rows one FETCH answer may carry whatever the client asks.
inline constexpr int32_t kMaxRowsPerAnswer = 64;
// Blob bytes one row may carry.
inline constexpr uint32_t kMaxBlobBytes = 512 * 1024;

inline constexpr char kTextUnknownCursor[] = "Unknown cursor.";
inline constexpr char kTextTooManyCursors[] = "Too many open cursors.";

// Entry types a session receives: bit (1 << type) of its mask.
inline constexpr uint32_t NotificationBit(uint32_t type) {
    return type < 32 ? 1u << type : 0;
}

// One move of the engine's cursor for a fetch-type command: the row
// number, whether a row was found, whether the move was aborted, the row's
// bookmark and the error. False when the engine failed.
using CursorMove = std::function<bool(int64_t* rowNumber, bool* found, bool* aborted,
                                      sql::TSQLBookmark* bookmark, sql::TSQLErrorReport* report)>;

// What one statement may cost: the memory its compiled form takes grows
// with its text, so the text is bounded; engine time is bounded per
// command, not counting a wait for newer rows. 0: no bound.
struct StatementLimits {
    int64_t maxBytes = 0;
    int64_t maxMs = 0;
};

class CSessionCommands {
public:
    CSessionCommands(CRecorderDatabase& database, int32_t maxCursors, StatementLimits limits = {});
    // Closes the session's cursors.
    ~CSessionCommands();
    CSessionCommands(const CSessionCommands&) = delete;
    CSessionCommands& operator=(const CSessionCommands&) = delete;

    // Writes the answer payload (status word and values, or a refusal) of
    // the request whose values follow in `request`. False when the command
    // was aborted by Abort: the answer is then the aborted qualifier's.
    bool Answer(uint32_t identity, CKDMIIBuf& request, CKDMIIBuf& answer);
    // Ends the command that runs (a cancel of it arrived).
    void Abort() { m_abort.Set(); }
    void ResetAbort() { m_abort.Reset(); }

    int32_t OpenCursors() const;
    // Whether an event start or stop of this type reaches the session.
    bool WantsEvent(int64_t typeId) const;
    bool WantsEntry(uint32_t type) const;

private:
    struct Cursor;

    // Sets the step between rows and the first move of a fetch-type command
    // on its cursor; false when the request's values are out of range, with
    // the reason in *refusal when the generic one does not say it.
    using Plan =
        std::function<bool(Cursor& cursor, int64_t* step, CursorMove* first, std::string* refusal)>;

    Cursor* Find(uint32_t id);
    bool TooLong(size_t textBytes) const {
        return m_limits.maxBytes > 0 && textBytes > static_cast<uint64_t>(m_limits.maxBytes);
    }
    // FETCH, LOCATEWHERE and LOCATEBOOKMARK: reads the request, finds its
    // cursor, collects the rows that `plan` describes into `result` and
    // writes it, or a refusal ("... Invalid row count or <invalid>.").
    // False when aborted.
    bool AnswerRows(CCMD_Base_Fetch_Params& params, CCMD_Base_Fetch_Result& result,
                    const char* invalid, CKDMIIBuf& request, CKDMIIBuf& answer, const Plan& plan);
    bool Select(CKDMIIBuf& request, CKDMIIBuf& answer);
    bool Execute(CKDMIIBuf& request, CKDMIIBuf& answer);
    bool Close(CKDMIIBuf& request, CKDMIIBuf& answer);
    bool Fetch(CKDMIIBuf& request, CKDMIIBuf& answer);
    bool LocateWhere(CKDMIIBuf& request, CKDMIIBuf& answer);
    bool LocateBookmark(CKDMIIBuf& request, CKDMIIBuf& answer);
    bool Event(uint32_t identity, CKDMIIBuf& request, CKDMIIBuf& answer);
    bool Notifications(uint32_t identity, CKDMIIBuf& request, CKDMIIBuf& answer);
    bool LivePicStructure(CKDMIIBuf& request, CKDMIIBuf& answer);
    bool GrabPicture(CKDMIIBuf& request, CKDMIIBuf& answer);

    CRecorderDatabase& m_db;
    const int32_t m_maxCursors;
    const StatementLimits m_limits;
    std::map<uint32_t, std::unique_ptr<Cursor>> m_cursors;
    uint32_t m_nextCursor = 1;
    platform::Event m_abort;

    mutable std::mutex m_notifyLock;
    uint32_t m_mask = 0;
    std::vector<TEventNotificationEntry> m_eventTypes;

    // The row of the last live picture: built once, filled per grab.
    TDBIFieldDefs m_liveDefs;
    std::unique_ptr<TKdmDBIRow> m_liveRow;
};

} // namespace kdm::recorder
