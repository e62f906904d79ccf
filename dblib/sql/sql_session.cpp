/*
 * Implements SQL cursors that step a join walk, and the manager that owns them. CSQLSessionManager
 * keeps heap-allocated CSQLSession objects in a list and addresses each one by a handle equal to
 * its address. Each public operation runs through WithCursor. WithCursor looks up and references
 * the cursor, holds its mutex, and for moves installs the caller's abort event and time allowance.
 * Fetch, Locate, CountRecords and LocateWhere step the CJoinWalk and keep a row number, which is
 * exact only once the rows have been counted. On an abort or error they restore the walk's saved
 * positions. Bookmarks are fixed byte blocks that Locate turns back into per-table start
 * positions, and a cursor is deleted only at its last Release.
 */
#include "sql/sql_session.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "schema/schema.h"
#include "sql/search_statement.h"

namespace kdm::sql {

namespace {

// memcpy reads and writes a T at any byte offset, so bookmark fields at offsets such as 4 or 28
// need no alignment.
template <class T> T Get(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T> void Put(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// Unique within the process: a start time plus a counter.
uint64_t NewIdentity() {
    // base is taken once, at the first call, and every later identity counts up from it, so the
    // first call returns base + 1.
    static const uint64_t base =
        static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    static std::atomic<uint64_t> counter{0};
    // Relaxed order is enough: only the distinctness of each returned value matters, not its
    // ordering with other memory.
    return base + counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

void Succeed(TSQLErrorReport* report) {
    SetErrorReport(report, peNoErr, 0, 0);
}
// Returns false so that callers can report and leave in one statement, as in `return Fail(report,
// code);`.
bool Fail(TSQLErrorReport* report, uint8_t code) {
    SetErrorReport(report, code, 0, 0);
    return false;
}

// A move that could not finish puts the cursor back where it was; an abort
// (state 0 here) is reported as success with *aborted.
bool GiveUp(CJoinWalk& walk, int64_t* sessionRow, int64_t savedRow, int64_t* rowNumber, bool* found,
            bool* aborted, TSQLErrorReport* report, uint8_t state) {
    // Undoes the SaveAll that Fetch and Locate take before moving, so the walk's positions are
    // back where the call found them.
    walk.RestoreAll();
    *sessionRow = savedRow;
    *rowNumber = savedRow;
    *found = false;
    // peNoErr here means the caller stopped for an abort rather than for an error state from the
    // walk.
    if (state == peNoErr) {
        *aborted = true;
        Succeed(report);
    } else {
        Fail(report, state);
    }
    return false;
}

} // namespace

// The offsets match those MakeBookmark writes: count 0, handle 4, identity 8, row number 16,
// entries from 24.
uint32_t TSQLBookmark::TableCount() const {
    return Get<uint32_t>(bytes);
}
uint32_t TSQLBookmark::Handle() const {
    return Get<uint32_t>(bytes + 4);
}
uint64_t TSQLBookmark::Identity() const {
    return Get<uint64_t>(bytes + 8);
}
int64_t TSQLBookmark::RowNumber() const {
    return Get<int64_t>(bytes + 16);
}
uint32_t TSQLBookmark::TableNo(uint32_t i) const {
    // Entry i starts at 24 + 12 * i; for example, i = 2 gives the table number at 48 and its
    // position at 52. An index at or past kMaxBookmarkTables yields 0 instead of reading outside
    // the block.
    return i < kMaxBookmarkTables ? Get<uint32_t>(bytes + 24 + 12 * i) : 0;
}
int64_t TSQLBookmark::Position(uint32_t i) const {
    return i < kMaxBookmarkTables ? Get<int64_t>(bytes + 28 + 12 * i) : 0;
}

// ---- the cursor ------------------------------------------------------------------------

CSQLSession::CSQLSession(const CDatabaseStructure& db, const CSQLSyntax& syntax)
    : m_parser(db, syntax, this), m_identity(NewIdentity()) {}

// The walk is built after the evaluator because it takes the evaluator. The walk must exist before
// the required criteria are gathered, since they are collected per link of the walk.
bool CSQLSession::Prepare() {
    m_evaluator = std::make_unique<CEvaluator>(m_parser);
    m_walk = std::make_unique<CJoinWalk>(m_parser, *m_evaluator, m_abort, this);
    m_required.clear();
    for (int32_t i = 0; i < m_walk->Count(); ++i) {
        const CTableLink* link = &m_walk->Link(i);
        std::vector<CWithCrit> criteria = m_evaluator->RequiredCriteria(link);
        // Only links that have criteria are kept, so RequiredCriteria returns null for the others.
        if (!criteria.empty())
            m_required.emplace_back(link, std::move(criteria));
    }
    // A freshly prepared cursor stands before the first row, which matches row number -1.
    m_walk->ResetAll(false);
    m_rowNumber = -1;
    return true;
}

// The entry point for row providers, which get the session as an untyped cursor. A null cursor
// never reports an abort.
bool SqlCursorAborted(void* cursor) {
    return cursor != nullptr && static_cast<CSQLSession*>(cursor)->PollAbort();
}

void CSQLSession::MakeBookmark(TSQLBookmark* bookmark) const {
    if (bookmark == nullptr)
        return;
    // TableCount records the walk's full link count. OpenCursor refuses statements with more than
    // kMaxBookmarkTables tables, so every link gets an entry.
    uint32_t n = static_cast<uint32_t>(m_walk->Count());
    Put<uint32_t>(bookmark->bytes, n);
    // Only the low 32 bits of the handle fit. Locate also checks the identity before it trusts the
    // stored row number.
    Put<uint32_t>(bookmark->bytes + 4, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)));
    Put<uint64_t>(bookmark->bytes + 8, m_identity);
    Put<int64_t>(bookmark->bytes + 16, m_rowNumber);
    // The entries fill the block; unused ones are zero. A clear of fixed
    // size is a few vector stores, cheaper than clearing entry by entry.
    static_assert(24 + 12 * kMaxBookmarkTables == kBookmarkSize);
    std::memset(bookmark->bytes + 24, 0, 12 * kMaxBookmarkTables);
    // With n = 3, entries 0 to 2 are written and entries 3 to 19 stay zero from the memset.
    const uint32_t used = std::min(n, kMaxBookmarkTables);
    for (uint32_t i = 0; i < used; ++i) {
        const CTableLink& link = m_walk->Link(static_cast<int32_t>(i));
        Put<uint32_t>(bookmark->bytes + 24 + 12 * i, link.Table().tableNo);
        Put<int64_t>(bookmark->bytes + 28 + 12 * i, link.position);
    }
}

// The links' positions in walk order, which serve as a row's identity for SamePositions.
std::vector<int64_t> CSQLSession::Positions() const {
    std::vector<int64_t> out;
    for (int32_t i = 0; i < m_walk->Count(); ++i)
        out.push_back(m_walk->Link(i).position);
    return out;
}

// A vector of a different length never matches, for example one taken before the walk was rebuilt.
bool CSQLSession::SamePositions(const std::vector<int64_t>& positions) const {
    if (positions.size() != static_cast<size_t>(m_walk->Count()))
        return false;
    for (int32_t i = 0; i < m_walk->Count(); ++i)
        if (m_walk->Link(i).position != positions[static_cast<size_t>(i)])
            return false;
    return true;
}

// Each link must find its table number among the bookmark entries with an equal position. A link
// whose table is missing fails the match, and when a table number repeats, the last entry wins.
bool CSQLSession::AtBookmarkRow(const TSQLBookmark& bookmark) const {
    // A walk standing before the first row or after the last never matches, even if its positions
    // happen to equal the bookmark's.
    if (!m_walk->OnRow())
        return false;
    uint32_t n = bookmark.TableCount();
    for (int32_t i = 0; i < m_walk->Count(); ++i) {
        const CTableLink& link = m_walk->Link(i);
        bool matched = false;
        for (uint32_t k = 0; k < n && k < kMaxBookmarkTables; ++k)
            if (bookmark.TableNo(k) == link.Table().tableNo)
                matched = bookmark.Position(k) == link.position;
        if (!matched)
            return false;
    }
    return true;
}

// The row number is kept in step only after a count. -1 means before the first row and -2 means
// after the last.
void CSQLSession::StepRowNumber(bool backward) {
    if (!m_counted)
        return;
    if (!backward) {
        // Forward from -1 gives 0. Forward never passes rowCount - 1: with 5 rows, stepping from 4
        // stays at 4.
        if (m_rowNumber == -1)
            m_rowNumber = 0;
        else if (m_rowNumber >= 0 && m_rowNumber + 1 < m_rowCount)
            ++m_rowNumber;
    } else {
        // Backward from after the last row lands on the last one; with rowCount 5, -2 becomes 4.
        if (m_rowNumber == -2)
            m_rowNumber = m_rowCount - 1;
        else if (m_rowNumber > 0)
            --m_rowNumber;
    }
}

bool CSQLSession::Move(int64_t steps, bool* found, uint8_t* state) {
    bool backward = steps < 0;
    // The magnitude is taken in unsigned arithmetic so that INT64_MIN does not overflow. For
    // example, steps = -3 gives n = 3 backward.
    uint64_t n = backward ? 0 - static_cast<uint64_t>(steps) : static_cast<uint64_t>(steps);
    bool f = false;
    uint8_t st = peNoErr;
    for (uint64_t i = 0; i < n; ++i) {
        m_walk->Step(backward, false, &f, &st);
        // The abort is checked after every step so that a long move stops promptly. found is
        // forced false so callers never treat the row as reached.
        if (m_abort.Aborted()) {
            f = false;
            break;
        }
        if (!f || st != peNoErr)
            break;
        StepRowNumber(backward);
    }
    *found = f;
    *state = st;
    if (st != peNoErr)
        return false;
    // An aborted move still returns true. Callers test Aborted themselves and give up, which
    // restores the walk.
    if (m_abort.Aborted())
        return true;
    if (f) {
        // Without a count, 0 only marks that the cursor stands on some row, not which one.
        if (!m_counted)
            m_rowNumber = 0;
    } else {
        // Running off the end going backward leaves the cursor before the first row (-1); going
        // forward leaves it after the last (-2).
        m_rowNumber = backward ? -1 : -2;
    }
    return true;
}

// Counts the rows up to the current one; the position is kept.
int64_t CSQLSession::RecountTo(bool* ok) {
    // The target is the current row's positions. The snapshot lets the walk return here whatever
    // the scan does.
    std::vector<int64_t> target = Positions();
    CJoinWalk::Snapshot here = m_walk->Take();
    m_walk->ResetAll(false);
    int64_t number = 0, result = 0;
    *ok = true;
    for (;;) {
        bool f;
        uint8_t st;
        m_walk->Step(false, false, &f, &st);
        // An abort sets *ok false. The result is then meaningless, and Locate gives up on it.
        if (m_abort.Aborted()) {
            *ok = false;
            break;
        }
        if (!f || st != peNoErr)
            break;
        // The result is 0-based: if the current row is the third one, number is 2 when the
        // positions match. If the rows run out first, the result stays 0.
        if (SamePositions(target)) {
            result = number;
            break;
        }
        ++number;
    }
    // The snapshot is restored on every path out of the loop, so the caller's position is kept.
    m_walk->Put(here);
    return result;
}

// ---- the manager -----------------------------------------------------------------------

// Releases one reference of a looked-up cursor at the end of an operation.
class CSQLCursorRef {
public:
    // Takes over the reference that Lookup added and drops it on scope exit, including early
    // returns.
    CSQLCursorRef(CSQLSessionManager& manager, CSQLSession* session)
        : m_manager(manager), m_session(session) {}
    // This release can be the last one, for instance after CloseCursor removed the cursor during
    // the operation, and it then deletes the session.
    ~CSQLCursorRef() {
        if (m_session != nullptr)
            m_manager.Release(m_session);
    }
    CSQLCursorRef(const CSQLCursorRef&) = delete;
    CSQLCursorRef& operator=(const CSQLCursorRef&) = delete;

private:
    CSQLSessionManager& m_manager;
    CSQLSession* m_session;
};

namespace {

// Hands the caller's abort event to the cursor for one operation.
class CSQLAbortHandler {
public:
    // Begin and End bracket exactly one operation, so an event or allowance never outlives the
    // call that supplied it.
    CSQLAbortHandler(CAbortState& state, const platform::Event* event, int64_t allowanceMs)
        : m_state(state) {
        m_state.Begin(event, allowanceMs);
    }
    ~CSQLAbortHandler() { m_state.End(); }
    CSQLAbortHandler(const CSQLAbortHandler&) = delete;
    CSQLAbortHandler& operator=(const CSQLAbortHandler&) = delete;

private:
    CAbortState& m_state;
};

} // namespace

template <class Op>
bool CSQLSessionManager::WithCursor(CursorHandle handle, bool executable,
                                    const platform::Event* abortEvent, bool* aborted,
                                    TSQLErrorReport* report, Op op) {
    // Lookup has already raised the reference count, so a concurrent CloseCursor cannot delete s
    // while this runs.
    CSQLSession* s = Lookup(handle, executable, report);
    if (s == nullptr)
        return false;
    // ref is declared before the lock guard, so the guard unlocks s->m_lock before ref's release
    // may delete the session that owns that mutex.
    CSQLCursorRef ref(*this, s);
    std::lock_guard<std::mutex> lock(s->m_lock);
    // Operations that take no aborted flag run without an abort event and without the time
    // allowance.
    if (aborted == nullptr)
        return op(*s);
    CSQLAbortHandler abort(s->m_abort, abortEvent, s->m_allowanceMs);
    const bool ok = op(*s);
    // A timeout shows up as an abort whose cursor was already put back. It is turned into a
    // peCritical failure whose message gives the allowance and whose overLimit is set.
    if (*aborted && s->m_abort.TimedOut()) {
        // Put back where it was like any abort, but a failure to report.
        *aborted = false;
        Fail(report, peCritical);
        std::snprintf(report->message, sizeof report->message,
                      "The statement ran longer than the %lld ms allowed.",
                      static_cast<long long>(s->m_allowanceMs));
        report->overLimit = true;
        return false;
    }
    return ok;
}

CSQLSessionManager::CSQLSessionManager(const TCBDatabaseEngine& engine)
    : m_engine(engine), m_db(engine) {
    m_cursors.reserve(25);
}

CSQLSessionManager::~CSQLSessionManager() {
    for (CSQLSession* s : m_cursors)
        delete s;
}

// Takes the list lock because other threads may add or remove cursors concurrently.
int32_t CSQLSessionManager::CursorCount() {
    std::lock_guard<CSQLListLock> guard(m_lock);
    return static_cast<int32_t>(m_cursors.size());
}

// The handle is compared against listed addresses and is never dereferenced first, so a closed or
// unknown handle yields peInvalCurHan.
CSQLSession* CSQLSessionManager::Lookup(CursorHandle handle, bool executable,
                                        TSQLErrorReport* report) {
    std::lock_guard<CSQLListLock> guard(m_lock);
    for (CSQLSession* s : m_cursors)
        if (reinterpret_cast<CursorHandle>(s) == handle) {
            // A cursor opened as not executable must go through ExecuteCursor before fetches and
            // bookmarks can use it.
            if (executable && !s->m_executable) {
                Fail(report, peNotExecAble);
                return nullptr;
            }
            ++s->m_refs;
            return s;
        }
    Fail(report, peInvalCurHan);
    return nullptr;
}

// The count is decremented under the list lock, which Lookup also holds when incrementing. The
// delete itself happens outside the lock.
void CSQLSessionManager::Release(CSQLSession* session) {
    bool last;
    {
        std::lock_guard<CSQLListLock> guard(m_lock);
        last = --session->m_refs == 0;
    }
    if (last)
        delete session;
}

// A new cursor starts with one reference, owned by the list and dropped by CloseCursor.
bool CSQLSessionManager::OpenCursor(const char* statement, bool executable, CursorHandle* handle,
                                    const std::vector<TResultColumn>** columns,
                                    TSQLErrorReport* report) {
    if (handle != nullptr)
        *handle = 0;
    auto session = std::make_unique<CSQLSession>(m_db, m_syntax);
    // A null statement is compiled as empty text, and the parser's own report is passed back on
    // failure.
    if (!session->m_parser.Compile(statement != nullptr ? statement : "")) {
        *report = session->m_parser.ErrorReport();
        return false;
    }
    // Bookmarks hold at most kMaxBookmarkTables entries, so wider joins are refused here. The
    // unique_ptr frees the session on this and the earlier return.
    if (session->m_parser.Links().TableCount() > static_cast<int32_t>(kMaxBookmarkTables))
        return Fail(report, peBookm2Big);
    session->Prepare();
    session->m_executable = executable;
    // Ownership passes to the list only once the session is compiled and prepared.
    CSQLSession* s = session.release();
    {
        std::lock_guard<CSQLListLock> guard(m_lock);
        m_cursors.push_back(s);
    }
    if (handle != nullptr)
        *handle = reinterpret_cast<CursorHandle>(s);
    // The column vector belongs to the session's parser and stays valid until the cursor is
    // deleted.
    if (columns != nullptr)
        *columns = &s->m_parser.Links().ResultColumns();
    Succeed(report);
    return true;
}

// Removal from the list makes later lookups fail at once. An operation already running keeps its
// own reference, so the delete waits until it ends. An unknown handle still reports success.
bool CSQLSessionManager::CloseCursor(CursorHandle handle, TSQLErrorReport* report) {
    CSQLSession* found = nullptr;
    {
        std::lock_guard<CSQLListLock> guard(m_lock);
        for (size_t i = 0; i < m_cursors.size(); ++i)
            if (reinterpret_cast<CursorHandle>(m_cursors[i]) == handle) {
                found = m_cursors[i];
                m_cursors.erase(m_cursors.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
    }
    if (found != nullptr)
        Release(found);
    Succeed(report);
    return true;
}

bool CSQLSessionManager::ExecuteCursor(CursorHandle handle, TSQLErrorReport* report) {
    // Does not require the executable flag, because this is the call that sets it. The walk is
    // rewound to before the first row.
    return WithCursor(handle, false, nullptr, nullptr, report, [&](CSQLSession& s) {
        s.m_walk->ResetAll(false);
        s.m_executable = true;
        s.m_rowNumber = -1;
        Succeed(report);
        return true;
    });
}

bool CSQLSessionManager::SetTimeAllowance(CursorHandle handle, int64_t ms,
                                          TSQLErrorReport* report) {
    return WithCursor(handle, false, nullptr, nullptr, report, [&](CSQLSession& s) {
        // A negative allowance is stored as 0, meaning no limit.
        s.m_allowanceMs = ms > 0 ? ms : 0;
        Succeed(report);
        return true;
    });
}

bool CSQLSessionManager::GetBookmark(CursorHandle handle, TSQLBookmark* bookmark,
                                     TSQLErrorReport* report) {
    return WithCursor(handle, true, nullptr, nullptr, report, [&](CSQLSession& s) {
        s.MakeBookmark(bookmark);
        Succeed(report);
        return true;
    });
}

// Sleeps between the tries of a waiting fetch; false once aborted.
bool CSQLSessionManager::WaitRetry(CSQLSession& s, int64_t ms) {
    // Waiting is no work: the time allowance starts afresh at every poll.
    while (ms > 0) {
        // Waits in slices of at most 100 ms so that the abort event is noticed; 250 ms runs as
        // 100, 100 and 50.
        int64_t slice = std::min<int64_t>(ms, 100);
        s.m_abort.Restart();
        if (s.m_abort.Poll())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        ms -= slice;
    }
    s.m_abort.Restart();
    return !s.m_abort.Poll();
}

// Shared by FetchCursor and LocateWhere. Errors and aborts leave the walk and the row number as
// they were on entry.
bool CSQLSessionManager::Fetch(CSQLSession& s, int32_t mode, int64_t steps, int64_t* rowNumber,
                               bool* found, bool* aborted, TSQLBookmark* bookmark,
                               TSQLErrorReport* report) {
    *found = false;
    *aborted = false;
    if (mode < 0 || mode > 3)
        return Fail(report, peCritical);
    CJoinWalk& walk = *s.m_walk;
    // The saved positions and the saved row are what giveUp restores.
    walk.SaveAll();
    const int64_t savedRow = s.m_rowNumber;
    auto giveUp = [&](uint8_t state) {
        return GiveUp(walk, &s.m_rowNumber, savedRow, rowNumber, found, aborted, report, state);
    };
    bool f = false;
    uint8_t state = peNoErr;
    // Mode 3 repeatedly finds the last row by standing after the end and stepping back once. It
    // stops when there is a last row and either the cursor was not on a row or that last row
    // differs from where it stood.
    if (mode == 3) {
        const bool wasOnRow = walk.OnRow();
        const std::vector<int64_t> before = s.Positions();
        int64_t pause = 10;
        bool waited = false;
        for (;;) {
            walk.ResetAll(true);
            // Stands after the last row, so that with a count StepRowNumber turns -2 into rowCount
            // - 1.
            s.m_rowNumber = -2;
            if (!s.Move(-1, &f, &state))
                return giveUp(state);
            if (s.m_abort.Aborted())
                return giveUp(peNoErr);
            if (f && (!wasOnRow || !s.SamePositions(before)))
                break;
            if (!WaitRetry(s, pause))
                return giveUp(peNoErr);
            waited = true;
            // The pause grows 10, 110, 210, 310 and so on by 100 ms, capped at 5000.
            pause = pause == 10 ? 110 : std::min<int64_t>(pause + 100, 5000);
        }
        // The table grew while the call waited: the count no longer holds.
        if (s.m_counted && waited) {
            s.m_counted = false;
            s.m_rowNumber = 0;
        }
    } else {
        // Mode 0 rewinds, mode 1 goes to the end, and mode 2 moves relative to the current row.
        if (mode == 0) {
            walk.ResetAll(false);
            s.m_rowNumber = -1;
        } else if (mode == 1) {
            walk.ResetAll(true);
            s.m_rowNumber = -2;
        }
        if (steps != 0) {
            if (!s.Move(steps, &f, &state))
                return giveUp(state);
            if (s.m_abort.Aborted())
                return giveUp(peNoErr);
        } else {
            // With steps 0 the call only reports the current row. Off a row, link 0's position
            // tells before-first (-1) apart from after-last (-2); an empty walk counts as before.
            f = walk.OnRow();
            if (!f)
                s.m_rowNumber =
                    walk.Count() == 0 || walk.Link(0).position == kBeforeFirst ? -1 : -2;
        }
    }
    *found = f;
    *rowNumber = s.m_rowNumber;
    // The bookmark is filled only on success, from the position just reached.
    s.MakeBookmark(bookmark);
    Succeed(report);
    return true;
}

bool CSQLSessionManager::FetchCursor(CursorHandle handle, int32_t mode, int64_t steps,
                                     int64_t* rowNumber, bool* found,
                                     const platform::Event* abortEvent, bool* aborted,
                                     TSQLBookmark* bookmark, TSQLErrorReport* report) {
    *found = false;
    *aborted = false;
    return WithCursor(handle, true, abortEvent, aborted, report, [&](CSQLSession& s) {
        return Fetch(s, mode, steps, rowNumber, found, aborted, bookmark, report);
    });
}

bool CSQLSessionManager::CountRecords(CursorHandle handle, int64_t* count, int64_t* rowNumber,
                                      const platform::Event* abortEvent, bool* aborted,
                                      TSQLBookmark* bookmark, TSQLErrorReport* report) {
    *aborted = false;
    *count = 0;
    return WithCursor(handle, true, abortEvent, aborted, report, [&](CSQLSession& s) {
        CJoinWalk& walk = *s.m_walk;
        // Once counted, the cached count and row number are returned without walking again.
        if (!s.m_counted) {
            walk.SaveAll();
            const bool wasOnRow = walk.OnRow();
            const std::vector<int64_t> saved = s.Positions();
            // Off a row, the old number (-1 or -2) is kept, because SamePositions is consulted
            // only when the walk stood on a row.
            int64_t number = s.m_rowNumber;
            int64_t n = 0;
            walk.ResetAll(false);
            for (;;) {
                bool f;
                uint8_t state;
                walk.Step(false, false, &f, &state);
                if (s.m_abort.Aborted()) {
                    walk.RestoreAll();
                    *aborted = true;
                    *rowNumber = s.m_rowNumber;
                    Succeed(report);
                    return false;
                }
                if (state != peNoErr) {
                    walk.RestoreAll();
                    *rowNumber = s.m_rowNumber;
                    return Fail(report, state);
                }
                if (!f)
                    break;
                ++n;
                // Each row the walk passes is compared with the saved positions. If the saved row
                // is the third one, n is 3 there and number becomes 2.
                if (wasOnRow && s.SamePositions(saved))
                    number = n - 1;
            }
            // The count walk ends past the last row, so the saved position is restored before the
            // cursor is marked counted.
            walk.RestoreAll();
            s.m_counted = true;
            s.m_rowCount = n;
            s.m_rowNumber = number;
        }
        *count = s.m_rowCount;
        *rowNumber = s.m_rowNumber;
        s.MakeBookmark(bookmark);
        Succeed(report);
        return true;
    });
}

bool CSQLSessionManager::Locate(CSQLSession& s, int32_t kind, const TSQLBookmark& target,
                                int64_t steps, int64_t* rowNumber, bool* found, bool* aborted,
                                TSQLBookmark* bookmark, TSQLErrorReport* report) {
    *found = false;
    *aborted = false;
    *rowNumber = s.m_rowNumber;
    // Kinds outside 0 to 4 fail as critical before anything moves.
    if (kind < 0 || kind > 4)
        return Fail(report, peCritical);
    CJoinWalk& walk = *s.m_walk;
    const uint32_t n = target.TableCount();
    // The bookmark must cover exactly the walk's tables. A zero count is invalid, which also keeps
    // starts and Position(0) meaningful.
    if (n != static_cast<uint32_t>(walk.Count()) || n > kMaxBookmarkTables || n == 0)
        return Fail(report, peInvalBookmark);
    std::array<int64_t, kMaxBookmarkTables> starts; // n, the walk's count, is at most that
    // Entries are matched by table number, so the bookmark's order need not follow the link order.
    for (int32_t i = 0; i < walk.Count(); ++i) {
        uint32_t k = 0;
        while (k < n && target.TableNo(k) != walk.Link(i).Table().tableNo)
            ++k;
        if (k == n)
            return Fail(report, peInvalBookmark);
        starts[static_cast<size_t>(i)] = target.Position(k);
    }
    walk.SaveAll();
    const int64_t savedRow = s.m_rowNumber;
    auto giveUp = [&](uint8_t state) {
        walk.ClearStarts();
        return GiveUp(walk, &s.m_rowNumber, savedRow, rowNumber, found, aborted, report, state);
    };
    auto setStarts = [&] {
        for (int32_t i = 0; i < walk.Count(); ++i)
            walk.Link(i).startPosition = starts[static_cast<size_t>(i)];
    };

    bool f = false, backward = false, reached = false;
    uint8_t state = peNoErr;
    const int64_t first = target.Position(0);
    // A bookmark taken off a row lands on the first row (before-first) or the last row
    // (after-last). It never counts as reached.
    if (first == kBeforeFirst || first == kAfterLast) {
        backward = first == kAfterLast;
        walk.ResetAll(backward);
        walk.Step(backward, false, &f, &state);
    } else {
        // Kinds 1 and 4 search backward from the start positions and the others search forward.
        backward = kind == 1 || kind == 4;
        setStarts();
        walk.ResetAll(backward);
        walk.Step(backward, kind == 2, &f, &state);
        // A search that finds nothing in its direction is retried the opposite way from the same
        // starts. Kind 2 is never retried.
        if (!s.m_abort.Aborted() && state == peNoErr && !f && kind != 2) {
            backward = !backward;
            setStarts();
            walk.ResetAll(backward);
            walk.Step(backward, false, &f, &state);
        }
        walk.ClearStarts();
        // reached holds only when the walk stands exactly on the bookmarked row, not on a
        // neighbour.
        reached = f && s.AtBookmarkRow(target);
    }
    if (s.m_abort.Aborted())
        return giveUp(peNoErr);
    if (state != peNoErr)
        return giveUp(state);

    int64_t taken = 0;
    // Kinds 3 and 4 take their steps only from the exact row. taken counts the steps that found a
    // row, and the loop stops at the first miss.
    if ((kind == 3 || kind == 4) && reached) {
        backward = kind == 4;
        uint64_t count =
            steps < 0 ? 0 - static_cast<uint64_t>(steps) : static_cast<uint64_t>(steps);
        for (uint64_t i = 0; i < count && f; ++i) {
            walk.Step(backward, false, &f, &state);
            if (s.m_abort.Aborted())
                return giveUp(peNoErr);
            if (state != peNoErr)
                return giveUp(state);
            if (f)
                ++taken;
        }
    }

    if (f) {
        if (!s.m_counted) {
            s.m_rowNumber = 0;
        } else {
            // The stored row number is trusted only if the bookmark came from this same cursor
            // object, with matching handle bits and identity.
            bool own = target.Handle() == static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&s)) &&
                       target.Identity() == s.m_identity;
            if (own && reached && target.RowNumber() >= 0) {
                // For example, target row 7, kind 3 and taken 2 give 9. With rowCount 9 this is
                // clamped to 8.
                int64_t r = target.RowNumber() + (kind == 3 ? taken : kind == 4 ? -taken : 0);
                s.m_rowNumber = std::clamp<int64_t>(r, 0, std::max<int64_t>(s.m_rowCount - 1, 0));
            } else {
                bool ok;
                // Any other bookmark's row number is recomputed by scanning from the start, and an
                // abort during the scan gives up.
                int64_t r = s.RecountTo(&ok);
                if (!ok)
                    return giveUp(peNoErr);
                s.m_rowNumber = r;
            }
        }
    } else if (kind <= 2) {
        walk.RestoreAll();
        s.m_rowNumber = savedRow;
    } else {
        s.m_rowNumber = backward ? -1 : -2;
    }
    *found = f;
    *rowNumber = s.m_rowNumber;
    s.MakeBookmark(bookmark);
    Succeed(report);
    return true;
}

bool CSQLSessionManager::LocateBookmark(CursorHandle handle, int32_t kind,
                                        const TSQLBookmark& target, int64_t steps,
                                        int64_t* rowNumber, bool* found,
                                        const platform::Event* abortEvent, bool* aborted,
                                        TSQLBookmark* bookmark, TSQLErrorReport* report) {
    *found = false;
    *aborted = false;
    return WithCursor(handle, true, abortEvent, aborted, report, [&](CSQLSession& s) {
        return Locate(s, kind, target, steps, rowNumber, found, aborted, bookmark, report);
    });
}

bool CSQLSessionManager::LocateWhere(CursorHandle handle, int32_t mode, const char* condition,
                                     int64_t* rowNumber, bool* found,
                                     const platform::Event* abortEvent, bool* aborted,
                                     TSQLBookmark* bookmark, TSQLErrorReport* report) {
    *found = false;
    *aborted = false;
    // The condition is checked by compiling a validation statement in a throwaway session. A
    // search statement is then compiled into session q, the match is found in q, and s is moved to
    // q's bookmark.
    return WithCursor(handle, true, abortEvent, aborted, report, [&](CSQLSession& s) {
        *rowNumber = s.m_rowNumber;
        std::string text = condition != nullptr ? condition : "";
        // Blank text fails with peMissWhere, and this check comes before the mode check.
        if (IsBlankText(text))
            return Fail(report, peMissWhere);
        if (mode < 0 || mode > 3)
            return Fail(report, peCritical);

        const CSQLScanner& own = s.m_parser.Scanner();
        CSQLSession check(m_db, m_syntax);
        if (!check.m_parser.Compile(ValidationStatement(own, text).c_str())) {
            *report = check.m_parser.ErrorReport();
            return false;
        }
        const std::string search =
            SearchStatement(own, check.m_parser.Scanner(), s.m_parser.Links().optimise);

        CSQLSession q(m_db, m_syntax);
        if (!q.m_parser.Compile(search.c_str())) {
            *report = q.m_parser.ErrorReport();
            return false;
        }
        q.Prepare();
        q.m_executable = true;
        // q runs under the caller's abort event and s's allowance, so the search counts against
        // this operation's time.
        CSQLAbortHandler searchAbort(q.m_abort, abortEvent, s.m_allowanceMs);

        // here is s's current position as a bookmark. Locate on q requires q's walk to have the
        // same tables.
        TSQLBookmark here;
        s.MakeBookmark(&here);
        int64_t qRow;
        bool qFound = false, qAborted = false;
        TSQLBookmark qMark;
        TSQLErrorReport qReport;
        auto first = [&] { return Fetch(q, 0, 1, &qRow, &qFound, &qAborted, &qMark, &qReport); };
        auto last = [&] { return Fetch(q, 1, -1, &qRow, &qFound, &qAborted, &qMark, &qReport); };
        if (mode == 0) {
            first();
        } else if (mode == 1) {
            last();
        } else {
            bool forward = mode == 2;
            // When q lands exactly on the current row it steps once more. When q finds nothing, or
            // that step finds nothing, it wraps to the first or last match. A neighbouring row
            // that Locate found is used as it is.
            Locate(q, forward ? 0 : 1, here, 0, &qRow, &qFound, &qAborted, &qMark, &qReport);
            if (!qAborted) {
                if (qFound && q.AtBookmarkRow(here)) {
                    Fetch(q, 2, forward ? 1 : -1, &qRow, &qFound, &qAborted, &qMark, &qReport);
                    if (!qFound && !qAborted)
                        forward ? first() : last();
                } else if (!qFound) {
                    forward ? first() : last();
                }
            }
        }
        if (qAborted || s.m_abort.Poll()) {
            // q's timeout is copied to s so that WithCursor reports overLimit for this call.
            if (q.m_abort.TimedOut())
                s.m_abort.MarkTimedOut();
            *aborted = true;
            Succeed(report);
            return false;
        }
        if (qReport.code != peNoErr) {
            *report = qReport;
            return false;
        }
        // No match leaves s unmoved with found false, and the call still succeeds.
        if (!qFound || !q.m_walk->OnRow()) {
            s.MakeBookmark(bookmark);
            Succeed(report);
            return true;
        }
        // qMark carries q's handle and identity, so Locate's own-bookmark test fails and a counted
        // s gets its row number by a recount.
        return Locate(s, 2, qMark, 0, rowNumber, found, aborted, bookmark, report);
    });
}

// Works on the column's stored field of the current row without looking up a cursor, so it takes
// no cursor reference or lock.
bool CSQLSessionManager::FetchCursorBlob(const TResultColumn& column, void* buffer,
                                         uint32_t bufferSize, bool* done, TSQLErrorReport* report) {
    *done = false;
    if (column.type != kTypeBlobRef || column.storage == nullptr)
        return Fail(report, peWrongBlobRef);
    const uint8_t* field = column.storage;
    // With the top bit of the field's first byte clear there is nothing to read: done is set and
    // the call succeeds.
    if ((field[0] & 0x80) == 0) {
        *done = true;
        Succeed(report);
        return true;
    }
    // The requested length is capped at bufferSize, and it is 0 when no buffer is given.
    uint32_t length = std::min(Get<uint32_t>(field + 5), buffer != nullptr ? bufferSize : 0u);
    // Without a FetchRowBlob callback, done stays false while the report is still success.
    if (m_engine.FetchRowBlob != nullptr)
        *done = m_engine.FetchRowBlob(m_engine.user, column.tableNo, column.rowBuffer, field,
                                      length, buffer) != 0;
    Succeed(report);
    return true;
}

} // namespace kdm::sql
