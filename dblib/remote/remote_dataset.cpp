/*
 * Runs a statement on the remote database as a server cursor and moves through its answer with a
 * small row cache. Execute sends the SELECT, keeps the cursor word, builds the field definitions
 * and rebuilds the cache. Fetch, LocateWhere and Locate then send fetch-kind commands through
 * RunFetch, which first waits on the bandwidth limiter, and afterwards add the answer size they
 * read to the limiter. The m_abort event is shared by Execute and every fetch: Abort sets it, and
 * a command that ends with the abort error resets it before passing the error on. LocateKeys
 * builds a bookmark block from the current bookmark and the key items and hands it to Locate.
 */
#include "remote/remote_dataset.h"

#include <cstring>

#include "frame/exceptions.h"
#include "protocol/command_catalogue.h"
#include "remote/remote_database.h"

namespace kdm {

namespace {

// A result that remembers the size of the answer it read, for the
// bandwidth count.
template <class R> class TCounted : public R {
public:
    // Payload length of the answer just read; it stays 0 if Read is never called, so the limiter
    // then gets 0 added.
    uint32_t bytes = 0;
    int Read(CKDMIIBuf& buffer) override {
        bytes = buffer.PayloadLength();
        return R::Read(buffer);
    }
};

// Locate kinds 1 and 4 move backward: Locate negates the step width and reads the rows backward
// for them.
bool BackwardLocate(int32_t mode) {
    return mode == 1 || mode == 4;
}

} // namespace

TKdmRemoteDataSet::TKdmRemoteDataSet(TKdmRemoteDatabase* database)
    : TKdmDataSet(database), m_remote(database), m_rows(kRemoteCacheRows, &Fields()) {}

TKdmRemoteDataSet::~TKdmRemoteDataSet() {
    m_rows.Reset();
}

void TKdmRemoteDataSet::StepWidthChanged() {
    m_rows.KeepCurrent();
}

void TKdmRemoteDataSet::GetBookmark(KdmBookmark* bookmark) {
    m_rows.CurrentBookmark(bookmark->bytes);
}

void TKdmRemoteDataSet::ClearRow() {
    m_rows.ClearAll();
}

bool TKdmRemoteDataSet::CurrentHasRecord() const {
    if (!m_rows.CurrentInWindow())
        return false;
    // A cached row with a negative position stands for no record.
    return m_rows[m_rows.CurrentIndex()]->Position() >= 0;
}

void TKdmRemoteDataSet::Execute() {
    // Clears an Abort made while no command was running, which would otherwise end this statement
    // at once.
    m_abort.Reset();
    const uint32_t mode = (GetOptions() & kOptionOpenMode3) != 0 ? 3 : 1;
    CCMD_Select_Params params(mode, Statement());
    CCMD_Select_Result result;
    // A statement the server is slow to run can be given up like a fetch.
    try {
        m_remote->Run(params, result, &m_abort);
    } catch (const ECmdAborted&) {
        // Resetting keeps the used-up abort from cancelling the next command that waits on
        // m_abort.
        m_abort.Reset();
        throw;
    }
    CursorWord() = result.cursor;
    BuildFieldDefs(result.fields, Fields());
    // The cache is rebuilt only after the field definitions, because its rows are laid out by
    // Fields().
    m_rows.Rebuild();
}

void TKdmRemoteDataSet::Reexecute() {
    CCMD_Execute_Params params(CursorWord());
    CCMD_Execute_Result result;
    m_remote->Run(params, result);
    // Running the cursor again makes the cached rows stale, so all of them are dropped.
    m_rows.ClearAll();
}

void TKdmRemoteDataSet::CloseCursor() {
    CCMD_CloseCursor_Params params(CursorWord());
    CCMD_CloseCursor_Result result;
    m_remote->Run(params, result);
}

void TKdmRemoteDataSet::GetPosition(int64_t* recNo, int64_t* count) {
    *recNo = m_rows.CurrentInWindow() ? m_rows[m_rows.CurrentIndex()]->Position() : kPositionNoRow;
    // The server does not tell how many records the statement gives.
    *count = -1;
}

void TKdmRemoteDataSet::RunFetch(CCMD_Base_Fetch_Params& params, CCMD_Base_Fetch_Result& result) {
    CBandwidthLimiter& limiter = m_remote->Limiter();
    try {
        limiter.Wait(&m_abort);
        m_remote->Run(params, result, &m_abort);
    } catch (const ECmdAborted&) {
        m_abort.Reset();
        throw;
    }
}

bool TKdmRemoteDataSet::Fetch(int32_t mode, bool forward) {
    // One row per request when the option asks for it or the limiter is limiting; otherwise a
    // whole cache of kRemoteCacheRows (4) rows.
    const bool oneRow = (GetOptions() & kOptionSingleRow) != 0 || m_remote->Limiter().Limited();
    CCMD_Fetch_Params params;
    if (mode == kFetchStep) {
        // A step that stays inside the cached rows is served without a request; otherwise the
        // request starts from the bookmark Move leaves in params.
        if (m_rows.Move(forward, params.header.bookmark))
            return true;
    } else {
        m_rows.CurrentBookmark(params.header.bookmark);
    }
    params.header.cursor = CursorWord();
    params.header.rowCount = oneRow ? 1 : kRemoteCacheRows;
    // Backward fetches send a negative step; for example, a step width of 2 gives -2.
    params.header.step = forward ? GetStepWidth() : -GetStepWidth();
    params.fetchType = static_cast<uint8_t>(mode);
    TCounted<CCMD_Fetch_Result> result;
    result.rows = &m_rows;
    result.forward = forward;
    RunFetch(params, result);
    m_remote->Limiter().AddReceived(result.bytes);
    // The result says whether the current cached row holds a record once the answer has filled the
    // cache.
    return CurrentHasRecord();
}

bool TKdmRemoteDataSet::LocateWhere(int32_t mode, const char* condition) {
    CCMD_LocateWhere_Params params;
    m_rows.CurrentBookmark(params.header.bookmark);
    params.header.cursor = CursorWord();
    params.header.rowCount = 1;
    params.header.step = GetStepWidth();
    params.locateType = static_cast<uint8_t>(mode);
    // A null condition is sent as an empty one.
    params.condition = condition != nullptr ? condition : "";
    TCounted<CCMD_LocateWhere_Result> result;
    result.rows = &m_rows;
    result.forward = true;
    RunFetch(params, result);
    m_remote->Limiter().AddReceived(result.bytes);
    // Only a found row clears the begin and end flags; a miss leaves them as they were.
    if (result.found)
        SetBodEod(false, false);
    return result.found;
}

bool TKdmRemoteDataSet::Locate(int32_t kind, const void* data, int32_t rowCount) {
    const bool backward = BackwardLocate(kind);
    CCMD_LocateBookmark_Params params;
    if (data != nullptr)
        std::memcpy(params.header.bookmark, data, kBookmarkSize);
    else
        std::memset(params.header.bookmark, 0, kBookmarkSize);
    params.header.cursor = CursorWord();
    params.header.rowCount = rowCount;
    params.header.step = backward ? -GetStepWidth() : GetStepWidth();
    params.locateMode = static_cast<uint8_t>(kind);
    // Kinds 3 and 4 fill the cache even when nothing is found, so the flags are set for them
    // either way; both go true when the current row holds no record.
    const bool alwaysRows = kind == 3 || kind == 4;
    TCounted<CCMD_LocateBookmark_Result> result;
    result.rows = &m_rows;
    result.forward = !backward;
    result.rowsWhenNotFound = alwaysRows;
    RunFetch(params, result);
    m_remote->Limiter().AddReceived(result.bytes);
    if (result.found || alwaysRows) {
        const bool none = !CurrentHasRecord();
        SetBodEod(none, none);
    }
    return result.found;
}

bool TKdmRemoteDataSet::LocateKeys(const void* items, int32_t count) {
    uint8_t block[kBookmarkSize];
    {
        TEnterCriticalSection guard(Lock());
        RequireActive();
        m_rows.CurrentBookmark(block);
    }
    uint32_t n = 0;
    // The first four bytes of the current bookmark hold its item count, which must equal count and
    // not exceed kBookmarkMaxItems.
    std::memcpy(&n, block, sizeof n);
    if (count < 0 || static_cast<uint32_t>(count) != n || n > kBookmarkMaxItems)
        throw EException("Table '?' not found in this DataSet!", 303, 100);
    if (n > 0 && items == nullptr)
        throw EException("LocateKeys: Invalid buffer.", 1, 0);
    const uint32_t cursor = CursorWord();
    // Bytes 4 to 7 take the cursor word, and the rest of the head is zeroed.
    std::memcpy(block + 4, &cursor, sizeof cursor);
    std::memset(block + 8, 0, kBookmarkHeadSize - 8);
    const auto* source = static_cast<const uint8_t*>(items);
    for (uint32_t i = 0; i < n; ++i)
        std::memcpy(block + kBookmarkHeadSize + kBookmarkItemSize * i + 4, source + 16 * i + 8, 8);
    // The lock is taken again for Locate; it was released at the end of the block above, so it is
    // not held while the checks run and the block is built.
    TEnterCriticalSection guard(Lock());
    return Locate(kLocateKeysMode, block, 1);
}

} // namespace kdm
