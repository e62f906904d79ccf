/*
 * Walks the query's tables depth-first as nested loops to find the next or previous combination of
 * rows on which the WHERE condition holds. The constructor records, per depth, which row bytes the
 * evaluator reads and which joins turn that depth into a key lookup. Step starts Visit at depth 0,
 * and Visit goes one table deeper only after the evaluator accepts the partial combination.
 * Advance fetches rows through the provider's FetchRow or, for key sides, through FetchPrimKey
 * using the referencing row's bytes. While m_advancing is set, KnownToPass and NoteAccepted let
 * the provider's own test spare the walk a second evaluation of the same bytes.
 */
#include "sql/join_walk.h"

#include <cstring>

#include "schema/schema.h"
#include "sql/sql_diag.h"
#include "sql/sql_parser.h"

namespace kdm::sql {

namespace {

// Positions that stand before the first or after the last row; a fetch that lands on either counts
// as not found.
bool IsMarker(int64_t position) {
    return position == kBeforeFirst || position == kAfterLast;
}

} // namespace

CJoinWalk::CJoinWalk(CSQLParser& parser, CEvaluator& evaluator, CAbortState& abort, void* cursor)
    : m_evaluator(evaluator), m_abort(abort), m_cursor(cursor) {
    evaluator.WatchAbort(&abort);
    CLinkLists& links = parser.Links();
    for (int32_t i = 0; i < links.TableCount(); ++i)
        m_links.push_back(&links.Link(i));
    // m_keyJoins is indexed by depth in step with m_links, so it is sized before the joins are
    // distributed to their key sides.
    m_keyJoins.resize(m_links.size());
    for (const CTableLink* link : m_links) {
        const std::vector<CEvaluator::Range>* ranges = evaluator.ReadRanges(link);
        uint32_t size = 0;
        if (ranges != nullptr)
            for (const CEvaluator::Range& r : *ranges)
                size += r.length;
        // m_reads, m_ranges and m_printSizes are pushed in link order, so entry i of each belongs
        // to depth i; a null range list means the condition reads nothing of that table.
        m_reads.push_back(ranges != nullptr);
        m_ranges.push_back(ranges);
        // Comparing the bytes pays only where the condition is costly.
        m_printSizes.push_back(evaluator.Costly() && size <= m_print.size() ? size : 0);
    }
    // Linear search for a link's depth, giving -1 when a join names a table that is not in the
    // walk.
    auto depthOf = [this](const CTableLink* link) {
        for (size_t i = 0; i < m_links.size(); ++i)
            if (m_links[i] == link)
                return static_cast<int64_t>(i);
        return int64_t(-1);
    };
    // The referencing row must be read before its key table; both fields
    // must lie inside their row buffers. Anything else is not executable.
    for (int32_t i = 0; i < links.JoinCount(); ++i) {
        const CJoin& join = links.Join(i);
        int64_t key = depthOf(join.keyLink), ref = depthOf(join.refLink);
        // AdvanceByKey reads nine bytes of the referencing field (a flag byte and an eight-byte
        // value), so all nine must lie inside the referencing row buffer.
        bool fits = join.keyField != nullptr && join.refField != nullptr &&
                    uint64_t(join.refField->offset) + 9 <= join.refLink->BufferSize();
        // ref >= key rejects a referencing table walked at or after its key table, because the key
        // is copied from the referencing row's current contents. A rejected join only clears
        // m_valid, and Step then reports peInvalJoin.
        if (key < 0 || ref < 0 || ref >= key || !fits) {
            m_valid = false;
            continue;
        }
        m_keyJoins[static_cast<size_t>(key)].push_back(&join);
    }
}

// With no tables the walk never stands on a combination.
bool CJoinWalk::OnRow() const {
    if (m_links.empty())
        return false;
    for (const CTableLink* link : m_links)
        if (!link->found)
            return false;
    return true;
}

void CJoinWalk::ResetAll(bool atEnd) {
    for (CTableLink* link : m_links)
        link->Reset(atEnd);
}

void CJoinWalk::SaveAll() {
    for (CTableLink* link : m_links)
        link->Save();
}

void CJoinWalk::RestoreAll() {
    for (CTableLink* link : m_links)
        link->Restore();
}

void CJoinWalk::ClearStarts() {
    for (CTableLink* link : m_links)
        link->ClearStart();
}

// flags packs found into bit 0 and fetchedByKey into bit 1, which Put unpacks the same way; each
// row buffer is copied whole.
CJoinWalk::Snapshot CJoinWalk::Take() const {
    Snapshot s;
    for (const CTableLink* link : m_links) {
        s.positions.push_back(link->position);
        s.flags.push_back(uint8_t((link->found ? 1 : 0) | (link->fetchedByKey ? 2 : 0)));
        s.rows.emplace_back(link->RowBuffer(), link->RowBuffer() + link->BufferSize());
    }
    return s;
}

void CJoinWalk::Put(const Snapshot& s) {
    for (size_t i = 0; i < m_links.size() && i < s.positions.size(); ++i) {
        CTableLink& link = *m_links[i];
        link.position = s.positions[i];
        link.found = (s.flags[i] & 1) != 0;
        link.fetchedByKey = (s.flags[i] & 2) != 0;
        // Clearing the pending start makes the next Advance step on from the restored position
        // instead of seeking it as a start row.
        link.startPending = false;
        std::memcpy(link.RowBuffer(), s.rows[i].data(), s.rows[i].size());
    }
}

// The result fields are cleared first, so an invalid walk, or an abort before the first Visit,
// reports nothing found.
void CJoinWalk::Step(bool backward, bool singleStep, bool* found, uint8_t* state) {
    m_found = false;
    m_state = peNoErr;
    m_backward = backward;
    m_single = singleStep;
    if (!m_valid) {
        *found = false;
        *state = peInvalJoin;
        return;
    }
    // m_quiet is recomputed on every step, so diagnostics switched on between steps stop tests
    // from being skipped.
    m_quiet = !EngineDiagnostics();
    if (!m_links.empty() && !m_abort.Poll())
        Visit(0, false);
    *found = m_found && !m_abort.Aborted();
    *state = m_state;
}

// Concatenates the read ranges in range order, which is the order SamePrint compares them in. With
// ranges {0,1} and {8,4}, byte 0 and bytes 8 to 11 fill five bytes of m_print. The caller only
// gets here when the total fits.
void CJoinWalk::KeepPrint(const uint8_t* record) {
    uint8_t* out = m_print.data();
    for (const CEvaluator::Range& r : *m_ranges[m_depth]) {
        std::memcpy(out, record + r.offset, r.length);
        out += r.length;
    }
    m_printed = true;
}

// The row the provider delivered reads as the one its test accepted:
// the condition would come to the same result on it.
bool CJoinWalk::SamePrint(size_t depth) const {
    // Compares the delivered row's read ranges with the kept print; any differing range means the
    // row must be evaluated again.
    const uint8_t* row = m_links[depth]->CurrentRow();
    const uint8_t* print = m_print.data();
    for (const CEvaluator::Range& r : *m_ranges[depth]) {
        if (std::memcmp(row + r.offset, print, r.length) != 0)
            return false;
        print += r.length;
    }
    return true;
}

// When this table already has a row, as when a step continues from the last combination, the
// deeper tables advance first, and this table moves only once they are exhausted.
void CJoinWalk::Visit(size_t depth, bool upperPassed) {
    CTableLink& link = *m_links[depth];
    const bool last = depth + 1 == m_links.size();
    if (link.found && !last) {
        Visit(depth + 1, false);
        if (m_found || m_state != peNoErr || m_abort.Aborted())
            return;
    }
    for (;;) {
        // Tables after this one have no current row while it moves.
        for (size_t k = depth + 1; k < m_links.size(); ++k)
            m_links[k]->found = false;
        bool exact = false;
        m_advancing = &link;
        m_depth = depth;
        m_upperPassed = upperPassed;
        m_printed = false;
        const bool advanced = Advance(depth, &exact);
        m_advancing = nullptr;
        if (!advanced)
            return;
        // Positions below a table that did not land on its start row no
        // longer mean anything.
        if (!exact)
            for (size_t k = depth + 1; k < m_links.size(); ++k)
                m_links[k]->ClearStart();
        if (m_abort.Poll())
            return;
        // A row is tested once: not again when the provider's test passed
        // it, nor when the condition cannot see it.
        uint8_t state = peNoErr;
        // The evaluator runs only when neither shortcut holds: the rows above passed and the
        // condition reads nothing here, or the provider already accepted identical read bytes.
        // Because the evaluator is not called in those cases, state stays peNoErr.
        bool ok = (upperPassed && !m_reads[depth] && m_quiet) || AcceptedByProvider(depth) ||
                  m_evaluator.Evaluate(&state);
        if (state != peNoErr) {
            m_state = state;
            return;
        }
        if (ok) {
            if (last) {
                m_found = true;
            } else {
                // The next table restarts from its beginning, or its end when walking backward,
                // for each new row at this depth, unless Reset installs a pending start position.
                m_links[depth + 1]->Reset(m_backward);
                Visit(depth + 1, true);
            }
        }
        // A single step stops after one move at this depth even when that move found no match.
        if (m_found || m_state != peNoErr || m_abort.Aborted() || m_single)
            return;
    }
}

// A key side yields at most one row per referencing row, so a link already fetched by key is reset
// and reported exhausted.
bool CJoinWalk::AdvanceByKey(size_t depth) {
    CTableLink& link = *m_links[depth];
    const std::vector<const CJoin*>& joins = m_keyJoins[depth];
    if (link.fetchedByKey) {
        link.Reset(m_backward);
        return false;
    }
    auto refStorage = [](const CJoin& j) -> const uint8_t* {
        if (!j.refLink->found)
            return nullptr;
        return j.refLink->CurrentRow() + j.refField->offset;
    };
    const CJoin& first = *joins[0];
    const uint8_t* ref = refStorage(first);
    // Presence is the high bit of the referencing field's first byte; an absent reference under
    // mode 0 has no matching row.
    bool present = ref != nullptr && (ref[0] & 0x80) != 0;
    if (!present && first.mode == 0) {
        link.Reset(m_backward);
        return false;
    }
    // When several joins share this key side, every referencing field must be present and carry
    // the same eight value bytes, or no row matches.
    for (size_t i = 1; i < joins.size(); ++i) {
        const uint8_t* other = refStorage(*joins[i]);
        if (!present || other == nullptr || (other[0] & 0x80) == 0 ||
            std::memcmp(ref + 1, other + 1, 8) != 0) {
            link.Reset(m_backward);
            return false;
        }
    }
    uint8_t key[9] = {};
    if (present)
        std::memcpy(key, ref, sizeof key);
    const TCBDatabaseEngine& engine = link.Engine();
    bool found = false;
    int32_t result = 0;
    // A missing FetchPrimKey, or an abort, leaves result at 0, which resets the link as not found.
    if (engine.FetchPrimKey != nullptr && !m_abort.Poll())
        result = engine.FetchPrimKey(engine.user, key, &found, first.mode != 0, m_cursor, &link);
    if (result == 0 || !found) {
        link.Reset(m_backward);
        return false;
    }
    int64_t value = 0;
    if (present)
        std::memcpy(&value, key + 1, sizeof value);
    // The position is the reference's eight value bytes read as an integer in host byte order.
    link.fetchedByKey = true;
    link.found = true;
    link.position = value;
    return true;
}

// Key sides are handed to AdvanceByKey. Other tables move with FetchRow: mode 0 for a pending
// start position, 1 forward and 2 backward.
bool CJoinWalk::Advance(size_t depth, bool* exactStart) {
    *exactStart = false;
    if (m_abort.Poll())
        return false;
    if (!m_keyJoins[depth].empty())
        return AdvanceByKey(depth);
    CTableLink& link = *m_links[depth];
    const TCBDatabaseEngine& engine = link.Engine();
    if (engine.FetchRow == nullptr) {
        link.found = false;
        return false;
    }
    bool found = false;
    // A pending start is tried once and cleared first; exactStart tells Visit that the deeper
    // tables' pending starts still apply.
    if (link.startPending) {
        int64_t start = link.position;
        link.ClearStart();
        int32_t result = engine.FetchRow(engine.user, &link, 0, &link.position, &found, m_cursor);
        link.found = result != 0 && found && !IsMarker(link.position);
        if (link.found) {
            *exactStart = true;
            return true;
        }
        // A single step does not fall back to a neighbour; it parks after the last row and reports
        // nothing.
        if (m_single) {
            link.position = kAfterLast;
            return false;
        }
        // Not there (any more): the neighbour in the walking direction.
        link.position = start;
        if (m_abort.Poll())
            return false;
        found = false;
    }
    int32_t result =
        engine.FetchRow(engine.user, &link, m_backward ? 2 : 1, &link.position, &found, m_cursor);
    link.found = result != 0 && found && !IsMarker(link.position);
    return link.found;
}

} // namespace kdm::sql
