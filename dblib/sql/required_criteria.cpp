// The tests every accepted row passes: found in the compiled condition
// below its ANDs, and handed to the join walk as WITH criteria so that a
// provider can skip rows before the condition runs.

#include "sql/evaluator.h"

#include <vector>

#include "schema/schema.h"
#include "sql/link_lists.h"

namespace kdm::sql {

void CEvaluator::CollectRequired(const CPCodeMem& code) {
    // The result is the last instruction's. Below an AND both operands are
    // required: the right one ends just before it, the left one is the
    // instruction whose short circuit names it.
    const int32_t n = code.Count();
    if (n == 0)
        return;
    std::vector<int32_t> leftOf(static_cast<size_t>(n), -1);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t target = code.Cmd(i).shortCircuit;
        if (target > i && target < n)
            leftOf[static_cast<size_t>(target)] = i;
    }
    std::vector<char> required(static_cast<size_t>(n), 0);
    std::vector<int32_t> todo = {n - 1};
    while (!todo.empty()) {
        const int32_t k = todo.back();
        todo.pop_back();
        required[static_cast<size_t>(k)] = 1;
        if (code.Cmd(k).opcode == opAnd && k > 0 && leftOf[static_cast<size_t>(k)] >= 0) {
            todo.push_back(k - 1);
            todo.push_back(leftOf[static_cast<size_t>(k)]);
        }
    }
    for (const Op& op : m_ops) {
        if (op.cmd == nullptr || !required[static_cast<size_t>(op.cmd->index)])
            continue;
        // A fused AND or BETWEEN passes only when both its tests pass.
        if (op.code == kOpTest) {
            m_required.push_back(op.test[0]);
        } else if (op.code == kOpTestAnd || (op.code == kOpTestBetween && !op.negate)) {
            m_required.push_back(op.test[0]);
            m_required.push_back(op.test[1]);
        }
    }
}

std::vector<CWithCrit> CEvaluator::RequiredCriteria(const CTableLink* link) const {
    std::vector<CWithCrit> criteria;
    for (const FieldTest& t : m_required) {
        if (t.link != link)
            continue;
        // Only where the test reads the field as the criterion does.
        uint32_t type;
        switch (t.kind) {
        case kTestU8:
            type = kTypeByte;
            break;
        case kTestU16:
            type = kTypeWord;
            break;
        case kTestU32:
            type = kTypeDWord;
            break;
        case kTestI16:
            type = kTypeSmallInt;
            break;
        case kTestI32:
            type = kTypeInteger;
            break;
        case kTestI64:
            type = t.fieldType == kTypeQWord ? kTypeQWord : kTypeHugeInt;
            break;
        case kTestDate:
            type = kTypeDateTime;
            break;
        default:
            continue;
        }
        if (t.fieldType != type)
            continue;
        int32_t op;
        switch (t.accept & 0b0111) { // integers and date/times are never unordered
        case 0b0010:
            op = coEqual;
            break;
        case 0b0101:
            op = coNotEqual;
            break;
        case 0b0001:
            op = coLess;
            break;
        case 0b0011:
            op = coLessEqual;
            break;
        case 0b0100:
            op = coGreater;
            break;
        case 0b0110:
            op = coGreaterEqual;
            break;
        default:
            continue;
        }
        const CTableDef& table = link->Table();
        const CFieldDef* field = nullptr;
        for (const auto& f : table.fields)
            if (f->offset == t.offset && f->type == t.fieldType)
                field = f.get();
        if (field == nullptr)
            continue;
        CWithCrit c;
        c.op = op;
        c.type = field->type;
        c.current.intValue = t.kind == kTestDate ? static_cast<int64_t>(t.dateValue) : t.intValue;
        c.table = &table;
        c.link = const_cast<CTableLink*>(link);
        c.field = field;
        criteria.push_back(std::move(c));
    }
    return criteria;
}

} // namespace kdm::sql
