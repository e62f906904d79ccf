// The join walk: a depth-first nested loop over the query's tables in
// evaluation order. A table on the key side of a join is read by key from
// the referencing row, every other table is scanned through the row
// provider, and the WHERE p-code prunes partial combinations at each depth.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "sql/abort_state.h"
#include "sql/evaluator.h"
#include "sql/link_lists.h"

namespace kdm::sql {

class CSQLParser;

class CJoinWalk {
public:
    // `cursor` is handed to the row provider's callbacks.
    CJoinWalk(CSQLParser& parser, CEvaluator& evaluator, CAbortState& abort, void* cursor);
    CJoinWalk(const CJoinWalk&) = delete;
    CJoinWalk& operator=(const CJoinWalk&) = delete;

    // The next (or previous) qualifying combination. *state is 33 unless
    // the p-code failed; an aborted walk finds nothing.
    void Step(bool backward, bool singleStep, bool* found, uint8_t* state);

    int32_t Count() const { return static_cast<int32_t>(m_links.size()); }
    CTableLink& Link(int32_t i) { return *m_links[static_cast<size_t>(i)]; }
    const CTableLink& Link(int32_t i) const { return *m_links[static_cast<size_t>(i)]; }
    // Every table has a current row: the cursor stands on a combination.
    bool OnRow() const;
    void ResetAll(bool atEnd);
    void SaveAll();
    void RestoreAll();
    void ClearStarts();

    // For the p-code test a row provider runs (through the cursor) on a
    // candidate record while the walk reads the link: true when the
    // outcome is known without running it, because the condition reads
    // nothing of that table and the rows before it passed already.
    bool KnownToPass(const CTableLink* link) const {
        return link == m_advancing && m_upperPassed && !m_reads[m_depth] && m_quiet;
    }
    // The provider's test accepted `record` for `link`: the bytes the
    // condition reads are kept, so that the walk need not test the row
    // again once the provider has delivered it.
    void NoteAccepted(const CTableLink* link, const uint8_t* record) {
        if (link == m_advancing && m_printSizes[m_depth] != 0)
            KeepPrint(record);
    }

    // A copy of every table's position, flags and row, for operations that
    // must come back to where they began while their callers saved already.
    struct Snapshot {
        std::vector<int64_t> positions;
        std::vector<uint8_t> flags;
        std::vector<std::vector<uint8_t>> rows;
    };
    Snapshot Take() const;
    void Put(const Snapshot& snapshot);

private:
    // upperPassed: the rows before depth passed the condition with this
    // and the later tables absent.
    void Visit(size_t depth, bool upperPassed);
    bool Advance(size_t depth, bool* exactStart);
    bool AcceptedByProvider(size_t depth) const {
        return m_printed && m_quiet && m_printSizes[depth] != 0 && SamePrint(depth);
    }
    bool SamePrint(size_t depth) const;
    void KeepPrint(const uint8_t* record);
    bool AdvanceByKey(size_t depth);

    std::vector<CTableLink*> m_links;
    std::vector<std::vector<const CJoin*>> m_keyJoins; // per depth: joins with that key side
    CEvaluator& m_evaluator;
    CAbortState& m_abort;
    void* m_cursor;
    std::vector<bool> m_reads; // per depth: the condition reads it
    std::vector<const std::vector<CEvaluator::Range>*> m_ranges; // ... and those bytes
    std::vector<uint32_t> m_printSizes;                          // their total, 0 when too many
    // While the provider reads a link for the walk: which, at what depth,
    // and whether the rows before it passed.
    const CTableLink* m_advancing = nullptr;
    size_t m_depth = 0;
    bool m_upperPassed = false;
    bool m_quiet = true; // no diagnostics: a test may be left out
    // The read bytes of the last record the provider's test accepted.
    bool m_printed = false;
    std::array<uint8_t, 96> m_print{};
    bool m_valid = true;
    bool m_found = false;
    bool m_backward = false;
    bool m_single = false;
    uint8_t m_state = 33;
};

} // namespace kdm::sql
