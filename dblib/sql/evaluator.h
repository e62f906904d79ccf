// The p-code evaluator: a stack machine that runs a compiled WHERE
// condition on the current rows of the query's tables. A NULL operand ends
// the run with a false result; a column of a table without a current row
// (the missing side of an outer join, or a table the walk has not reached)
// is absent and makes the condition it takes part in count as satisfied.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "schema/schema.h"
#include "sql/abort_state.h"
#include "sql/link_lists.h"
#include "sql/pcode.h"
#include "sql/sql_diag.h"
#include "sql/sql_tokens.h"

namespace kdm::sql {

class CSQLParser;

// Glob match of the whole text: * ? [set] [!set] with ranges; case-sensitive.
bool LikeMatch(const char* text, size_t textLength, const char* pattern, size_t patternLength);

class CEvaluator {
public:
    // The parser must have compiled its statement and outlive the evaluator.
    explicit CEvaluator(CSQLParser& parser);
    CEvaluator(const CEvaluator&) = delete;
    CEvaluator& operator=(const CEvaluator&) = delete;

    // The truth value for the current rows; *state is 33 on success (also
    // when a NULL operand or a zero divisor rejected the row), else the error.
    [[gnu::always_inline]] bool Evaluate(uint8_t* state) {
        if (m_single) {
            // The whole condition is one fused operation: no stack, no loop.
            Item last;
            if (!Fused(m_ops[0], &last))
                last = Bool(false);
            return Finish(last, state);
        }
        if (m_ops.empty()) { // no condition: every row passes, as in EvaluateOther
            *state = peNoErr;
            return true;
        }
        return EvaluateOther(state);
    }
    const CStackItem& LastResult() const { return m_last; }
    // A long statement can cost much per row: a run polls this state after
    // a share of work and, once aborted, rejects the row at once.
    void WatchAbort(CAbortState* abort) { m_abort = abort; }
    bool HasCode() const { return !m_ops.empty(); }
    // Some operation is not a fused field test: a run costs more than
    // comparing the few bytes the condition reads.
    bool Costly() const { return m_costly; }
    // Whether the condition reads a field of the link's table: when it
    // does not, the link's row cannot change the outcome.
    bool Reads(const CTableLink* link) const { return ReadRanges(link) != nullptr; }
    // The bytes of the link's row the condition reads (the key's flag and
    // the storage of each field), merged and in order; null when none.
    struct Range {
        uint32_t offset;
        uint32_t length;
    };
    const std::vector<Range>* ReadRanges(const CTableLink* link) const;
    // Tests of the link's integer and date/time fields against constants
    // that every accepted row passes (the condition only ANDs them to its
    // result), as WITH criteria, which order those types exactly as the
    // tests do. A provider may skip rows that cannot pass one of them
    // without running the condition.
    std::vector<CWithCrit> RequiredCriteria(const CTableLink* link) const;

    std::string ResultText() const;

private:
    // A value on the run-time stack: plain data. Texts are referenced, in a
    // row, in a constant, or in the scratch text of the instruction that
    // built them; each instruction runs at most once per evaluation.
    struct Item {
        uint64_t value;
        const char* text;
        uint32_t length;
        uint32_t type;
        uint8_t flags; // kNull, kAbsent: one byte, written and read as one
    };
    static constexpr uint8_t kNull = 1;
    static constexpr uint8_t kAbsent = 2;
    static Item Bool(bool value, uint8_t flags = 0) {
        return Item{value ? 1u : 0u, nullptr, 0, kTypeBool, flags};
    }

    // A field tested against a constant that was converted for the test
    // when the evaluator was built.
    struct FieldTest {
        const CTableLink* link = nullptr;
        uint32_t offset = 0;
        uint32_t strSize = 0;
        uint8_t kind = 0;   // how the field is read and ordered
        uint8_t accept = 0; // accepted outcomes: bit 0 less, 1 equal, 2 greater, 3 unordered
        uint32_t fieldType = 0;
        int64_t intValue = 0;
        uint64_t dateValue = 0;
        double doubleValue = 0;
        const char* text = nullptr;
        uint32_t length = 0;
    };

    // One step of the compiled form derived from the p-code listing.
    struct Op {
        uint8_t code = 0;
        uint8_t opcode = 0;      // the p-code operation it stands for (the last one when fused)
        bool shortCheck = false; // the result is the left operand of an AND or OR
        bool shortOr = false;    // ... and that is an OR
        int32_t jump = -1;       // where a decided short circuit continues
        const CPCodeCmd* cmd = nullptr;
        CTableLink* link = nullptr; // PUSH: the table that holds the field
        uint32_t offset = 0;
        uint32_t fieldType = 0;
        uint32_t strSize = 0;
        uint32_t scratch = 0; // UPPER and CONCT: their scratch text
        bool negate = false;  // a fused BETWEEN with NOT
        FieldTest test[2];
    };

    // Compiled operations: the generic ones mirror the p-code, the fused
    // ones test a field against constants without going through the stack.
    enum : uint8_t {
        kOpInvalid,
        kOpPush,
        kOpPushC,
        kOpUnary,
        kOpLogic,
        kOpBinary,
        kOpBetween,
        kOpIn,
        kOpTest, // the fused ones from here on
        kOpTestAnd,
        kOpTestOr,
        kOpTestBetween,
    };
    // How a fused test reads its field and orders it against the constant.
    enum : uint8_t {
        kTestU8 = 1,
        kTestU16,
        kTestU32,
        kTestI16,
        kTestI32,
        kTestI64,
        kTestDate,
        kTestBool,
        kTestText,
        kTestDouble,
    };
    // Outcomes of a fused test.
    enum { kFalse = 0, kTrue = 1, kAbsentRow = 2, kNullField = 3 };

    template <class T> static T LoadAt(const uint8_t* p) {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    template <class T> static unsigned Order(T a, T b) {
        return static_cast<unsigned>((a > b) - (a < b) + 1);
    }
    [[gnu::always_inline]] static int RunTest(const FieldTest& t) {
        const CTableLink* link = t.link;
        const uint8_t* row = link->CurrentRow();
        if (!link->found || (row[0] & 0x80) == 0)
            return kAbsentRow;
        const uint8_t* s = row + t.offset;
        if ((s[0] & 0x80) == 0)
            return kNullField;
        const uint8_t* v = s + 1;
        unsigned outcome; // the bit of t.accept: less, equal, greater
        switch (t.kind) {
        case kTestU8:
            outcome = Order<int64_t>(v[0], t.intValue);
            break;
        case kTestU16:
            outcome = Order<int64_t>(LoadAt<uint16_t>(v), t.intValue);
            break;
        case kTestU32:
            outcome = Order<int64_t>(LoadAt<uint32_t>(v), t.intValue);
            break;
        case kTestI16:
            outcome = Order<int64_t>(LoadAt<int16_t>(v), t.intValue);
            break;
        case kTestI32:
            outcome = Order<int64_t>(LoadAt<int32_t>(v), t.intValue);
            break;
        case kTestI64:
            outcome = Order<int64_t>(LoadAt<int64_t>(v), t.intValue);
            break;
        case kTestDate:
            // Day number in the high word: unsigned order is date order.
            outcome = Order<uint64_t>(LoadAt<uint64_t>(v), t.dateValue);
            break;
        default:
            return RunTestOther(t, s);
        }
        return (t.accept >> outcome) & 1;
    }
    static int RunTestOther(const FieldTest& t, const uint8_t* s);
    // A fused operation's result; false when a NULL field rejects the row.
    [[gnu::always_inline]] static bool Fused(const Op& op, Item* out) {
        switch (op.code) {
        case kOpTest: {
            const int r = RunTest(op.test[0]);
            *out = r == kAbsentRow ? Bool(true, kAbsent) : Bool(r == kTrue);
            return r != kNullField;
        }
        case kOpTestBetween: {
            const int lower = RunTest(op.test[0]);
            if (lower == kAbsentRow || lower == kNullField) {
                *out = Bool(true, kAbsent);
                return lower != kNullField;
            }
            // The same field: neither absent nor NULL for the upper test.
            const bool inside = lower == kTrue && RunTest(op.test[1]) == kTrue;
            *out = Bool(op.negate ? !inside : inside);
            return true;
        }
        default: {
            // AND/OR: the second test runs unless the first decides; an
            // absent side counts as true and the result is a plain value.
            const bool isOr = op.code == kOpTestOr;
            const int r1 = RunTest(op.test[0]);
            if (r1 == kNullField)
                return false;
            bool result = isOr;
            if (r1 != (isOr ? kTrue : kFalse)) {
                const int r2 = RunTest(op.test[1]);
                if (r2 == kNullField)
                    return false;
                result = (isOr && r1 == kAbsentRow) || r2 != kFalse;
            }
            *out = Bool(result);
            return true;
        }
        }
    }

    bool EvaluateOther(uint8_t* state);
    bool Run(uint8_t* state);
    bool AbortDue(uint64_t work) {
        m_work += work;
        if (m_work < kWorkPerPoll)
            return false;
        m_work = 0;
        return m_abort != nullptr && m_abort->PollWithClock();
    }
    // About a millisecond of text work between polls.
    static constexpr uint64_t kWorkPerPoll = uint64_t(1) << 20;
    // The end of a run without stack: `last` is a truth value, absent or not.
    bool Finish(const Item& last, uint8_t* state) {
        SetLast(last);
        *state = peNoErr;
        if (EngineDiagnostics())
            WriteEngineDiagnostics(ResultText());
        return last.value != 0; // true, or absent (which is true)
    }
    void Compile(CSQLParser& parser);
    void CollectRequired(const CPCodeMem& code);
    bool MakeTest(const std::vector<Op>& plain, size_t push, uint8_t compare,
                  FieldTest* test) const;
    Item LoadField(const Op& op) const;
    bool Compare(uint8_t opcode, const Item& a, const Item& b, bool* result) const;
    bool Arithmetic(uint8_t opcode, const Item& a, const Item& b, Item* out, bool* stop) const;
    void SetLast(const Item& item) {
        m_last.type = item.type;
        m_last.value = item.value;
        m_last.isNull = (item.flags & kNull) != 0;
        m_last.absent = (item.flags & kAbsent) != 0;
        if (item.type == kTypeVarChar && item.length != 0)
            m_last.text.assign(item.text, item.length);
        else if (!m_last.text.empty())
            m_last.text.clear();
    }

    std::vector<Op> m_ops;
    std::vector<Item> m_stack;
    std::vector<std::string> m_scratch;
    struct LinkReads {
        const CTableLink* link;
        std::vector<Range> ranges;
    };
    void AddRead(const CTableLink* link, uint32_t offset, uint32_t length);
    std::vector<LinkReads> m_reads;
    // The fused tests every accepted row passes.
    std::vector<FieldTest> m_required;
    CStackItem m_last;
    bool m_single = false; // the code is one fused operation
    bool m_costly = false;
    CAbortState* m_abort = nullptr;
    uint64_t m_work = 0; // since the last poll, in rough character steps
};

} // namespace kdm::sql
