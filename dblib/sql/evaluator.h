// The p-code evaluator: a stack machine that runs a compiled WHERE
// condition on the current rows of the query's tables. A NULL operand ends
// the run with a false result; a column of a table without a current row
// (the missing side of an outer join, or a table the walk has not reached)
// is absent and makes the condition it takes part in count as satisfied.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sql/link_lists.h"
#include "sql/pcode.h"
#include "sql/schema.h"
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
    bool Evaluate(uint8_t* state);
    const CStackItem& LastResult() const { return m_last; }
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

    std::string ResultText() const;

private:
    // A value on the run-time stack: plain data. Texts are referenced, in a
    // row, in a constant, or in the scratch text of the instruction that
    // built them; each instruction runs at most once per evaluation.
    struct Item {
        uint64_t value;
        const char* text;
        uint32_t length;
        uint8_t type;
        uint8_t flags; // kNull, kAbsent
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

    void Compile(CSQLParser& parser);
    bool MakeTest(const std::vector<Op>& plain, size_t push, uint8_t compare,
                  FieldTest* test) const;
    static int RunTest(const FieldTest& test);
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
    CStackItem m_last;
    bool m_single = false; // the code is one field test
    bool m_costly = false;
};

} // namespace kdm::sql
