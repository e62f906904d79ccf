// The compiler from p-code to the evaluator's operations: field and
// constant pushes resolved to row offsets, and comparisons of a field with
// a constant fused into one test, two such tests fused under AND, OR and
// BETWEEN.

#include "sql/evaluator.h"

#include <algorithm>
#include <cstring>

#include "frame/exceptions.h"
#include "schema/schema.h"
#include "sql/eval_values.h"
#include "sql/sql_diag.h"
#include "sql/sql_parser.h"

namespace kdm::sql {

using namespace eval;

CEvaluator::CEvaluator(CSQLParser& parser) {
    Compile(parser);
}

void CEvaluator::AddRead(const CTableLink* link, uint32_t offset, uint32_t length) {
    auto it = std::find_if(m_reads.begin(), m_reads.end(),
                           [link](const LinkReads& r) { return r.link == link; });
    if (it == m_reads.end()) {
        m_reads.push_back({link, {{0, 1}}}); // the key's flag: a row without one is absent
        it = m_reads.end() - 1;
    }
    std::vector<Range>& ranges = it->ranges;
    ranges.push_back({offset, length});
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return a.offset < b.offset; });
    std::vector<Range> merged;
    for (const Range& r : ranges) {
        if (!merged.empty() && r.offset <= merged.back().offset + merged.back().length) {
            Range& m = merged.back();
            m.length = std::max(m.length, r.offset + r.length - m.offset);
        } else {
            merged.push_back(r);
        }
    }
    ranges = std::move(merged);
}

// The test of one field against one constant, when the comparison's types
// are known here; false leaves the instructions to the generic operations.
bool CEvaluator::MakeTest(const std::vector<Op>& plain, size_t first, uint8_t compare,
                          FieldTest* test) const {
    // The field and the constant in either order; swapped, the test mirrors.
    bool mirrored = plain[first].code == kOpPushC;
    const Op& field = plain[mirrored ? first + 1 : first];
    const Op& constant = plain[mirrored ? first : first + 1];
    if (field.code != kOpPush || constant.code != kOpPushC || field.link == nullptr)
        return false;
    const CPCodeCmd& c = *constant.cmd;
    const uint32_t ft = RuntimeType(field.fieldType), ct = c.type;
    uint8_t accept = AcceptMask(compare);
    if (accept == 0)
        return false;
    FieldTest t;
    t.link = field.link;
    t.offset = field.offset;
    t.strSize = field.strSize;
    t.fieldType = field.fieldType;
    t.accept = mirrored ? Mirror(accept) : accept;
    if (ft == kTypeBool && ct == kTypeBool) {
        if (compare != opEqual && compare != opNotEqu)
            return false;
        t.kind = kTestBool;
        t.intValue = c.value != 0;
    } else if (ft == kTypeVarChar && ct == kTypeVarChar) {
        t.kind = kTestText;
        t.text = c.text.data();
        t.length = static_cast<uint32_t>(c.text.size());
        if (t.length != c.text.size())
            return false;
    } else if (ft == kTypeDateTime && ct == kTypeDateTime) {
        t.kind = kTestDate;
        t.dateValue = c.value;
    } else if (IsIntType(ft) && IsIntType(ct)) {
        switch (field.fieldType) {
        case kTypeByte:
            t.kind = kTestU8;
            break;
        case kTypeWord:
            t.kind = kTestU16;
            break;
        case kTypeDWord:
            t.kind = kTestU32;
            break;
        case kTypeSmallInt:
            t.kind = kTestI16;
            break;
        case kTypeInteger:
            t.kind = kTestI32;
            break;
        default:
            t.kind = kTestI64;
            break;
        }
        t.intValue = static_cast<int64_t>(c.value);
    } else if ((IsIntType(ft) || ft == kTypeDouble) && (IsIntType(ct) || ct == kTypeDouble)) {
        t.kind = kTestDouble;
        t.doubleValue = ct == kTypeDouble ? std::bit_cast<double>(c.value)
                                          : static_cast<double>(static_cast<int64_t>(c.value));
    } else {
        return false;
    }
    *test = t;
    return true;
}

void CEvaluator::Compile(CSQLParser& parser) {
    CPCodeMem& code = parser.PCode();
    CLinkLists& links = parser.Links();
    const CDatabaseStructure& db = parser.Database();
    const int32_t n = code.Count();
    std::vector<Op> plain(static_cast<size_t>(n));
    std::vector<int32_t> targeted(static_cast<size_t>(n), 0);
    uint32_t scratch = 0;
    for (int32_t i = 0; i < n; ++i) {
        Op& op = plain[static_cast<size_t>(i)];
        const CPCodeCmd& cmd = code.Cmd(i);
        op.cmd = &cmd;
        op.opcode = cmd.opcode;
        int32_t target = cmd.shortCircuit;
        if (target >= 0) {
            op.shortCheck = true;
            if (target < n) {
                op.shortOr = code.Cmd(target).opcode == opOr;
                ++targeted[static_cast<size_t>(target)];
            }
            if (target > i && target < n)
                op.jump = target; // a p-code index until the ops are laid out
        }
        switch (cmd.opcode) {
        case opPush:
            op.code = kOpPush;
            break;
        case opPushC:
            op.code = kOpPushC;
            break;
        case opNeg:
        case opNot:
        case opExYear:
        case opExMonth:
        case opExDay:
        case opExHour:
        case opExMin:
        case opExSec:
        case opExMsec:
        case opNotNull:
        case opIsNull:
            op.code = kOpUnary;
            break;
        case opUpper:
            op.code = kOpUnary;
            op.scratch = scratch++;
            break;
        case opOr:
        case opAnd:
            op.code = kOpLogic;
            break;
        case opConcat:
            op.code = kOpBinary;
            op.scratch = scratch++;
            break;
        case opEqual:
        case opLower:
        case opGreater:
        case opLowEqu:
        case opGrtEqu:
        case opNotEqu:
        case opAdd:
        case opSub:
        case opMul:
        case opDiv:
        case opNotLike:
        case opLike:
            op.code = kOpBinary;
            break;
        case opBetween:
            op.code = kOpBetween;
            break;
        case opIn:
            op.code = kOpIn;
            break;
        default:
            op.code = kOpInvalid;
            break;
        }
        if (cmd.opcode != opPush)
            continue;
        const CFieldDef* field = db.FieldById(static_cast<uint32_t>(cmd.value));
        const CTableDef* table = db.FindTableOfField(static_cast<uint32_t>(cmd.value));
        CTableLink* link = links.FindLinkOf(table);
        if (field == nullptr || link == nullptr)
            continue; // never compiled; the instruction then fails at run time
        // Every field's flag byte is read, whatever its type.
        const uint64_t size = std::max(StorageSizeOrZero(field->type, field->strSize), 1u);
        if (field->offset + size > link->BufferSize())
            continue;
        op.link = link;
        op.offset = field->offset;
        op.fieldType = field->type;
        op.strSize = field->strSize;
        AddRead(link, field->offset, static_cast<uint32_t>(size));
    }
    m_scratch.resize(scratch);

    // Fuses the common shapes: field against constant, two of those under
    // AND or OR, and a field BETWEEN constants. A group is fused only when
    // no short circuit lands inside it and only its last instruction (or,
    // in an AND/OR pair, the first test) starts one.
    auto at = [&](int32_t i) -> const Op& { return plain[static_cast<size_t>(i)]; };
    auto quiet = [&](int32_t from, int32_t to) { // [from, to): no short circuit in or out
        for (int32_t k = from; k < to; ++k)
            if (at(k).cmd->shortCircuit >= 0 || targeted[static_cast<size_t>(k)] != 0)
                return false;
        return true;
    };
    auto test = [&](int32_t i, FieldTest* t) {
        return i + 2 < n && quiet(i, i + 2) && targeted[static_cast<size_t>(i + 2)] == 0 &&
               IsComparison(at(i + 2).opcode) &&
               MakeTest(plain, static_cast<size_t>(i), at(i + 2).opcode, t);
    };
    std::vector<Op> ops;
    std::vector<int32_t> placed(static_cast<size_t>(n) + 1, -1);
    for (int32_t i = 0; i < n;) {
        Op fused;
        int32_t used = 0;
        if (i + 6 < n && (at(i + 6).opcode == opAnd || at(i + 6).opcode == opOr) &&
            at(i + 2).cmd->shortCircuit == i + 6 && targeted[static_cast<size_t>(i + 6)] == 1 &&
            quiet(i + 3, i + 6) && test(i, &fused.test[0]) && test(i + 3, &fused.test[1])) {
            fused.code = at(i + 6).opcode == opOr ? kOpTestOr : kOpTestAnd;
            used = 7;
        } else if (i + 4 < n && at(i).code == kOpPush && at(i + 4).opcode == opBetween &&
                   quiet(i, i + 4) && targeted[static_cast<size_t>(i + 4)] == 0 &&
                   at(i + 3).code == kOpPushC && at(i + 3).cmd->type == kTypeQWord) {
            const uint64_t mode = at(i + 3).cmd->value;
            // MakeTest reads the field at i and the constant after it.
            std::vector<Op> pair = {at(i), at(i + 2)};
            if (MakeTest(plain, static_cast<size_t>(i), (mode & 2) ? opGreater : opGrtEqu,
                         &fused.test[0]) &&
                MakeTest(pair, 0, (mode & 4) ? opLower : opLowEqu, &fused.test[1])) {
                fused.code = kOpTestBetween;
                fused.negate = (mode & 1) != 0;
                used = 5;
            }
        }
        if (used == 0 && test(i, &fused.test[0])) {
            fused.code = kOpTest;
            used = 3;
        }
        placed[static_cast<size_t>(i)] = static_cast<int32_t>(ops.size());
        if (used == 0) {
            ops.push_back(plain[static_cast<size_t>(i)]);
            ++i;
            continue;
        }
        // The group's result is the last instruction's.
        const Op& last = at(i + used - 1);
        fused.opcode = last.opcode;
        fused.cmd = last.cmd;
        fused.shortCheck = last.shortCheck;
        fused.shortOr = last.shortOr;
        fused.jump = last.jump;
        ops.push_back(fused);
        i += used;
    }
    bool laidOut = true;
    for (Op& op : ops)
        if (op.jump >= 0) {
            op.jump = placed[static_cast<size_t>(op.jump)];
            laidOut = laidOut && op.jump >= 0;
        }
    if (!laidOut) { // cannot happen for p-code the compiler emitted; run it unfused
        ops = plain;
    }
    m_ops = std::move(ops);
    CollectRequired(code);
    m_single = m_ops.size() == 1 && m_ops[0].code >= kOpTest && !m_ops[0].shortCheck;
    for (const Op& op : m_ops)
        m_costly = m_costly || op.code < kOpTest;
    // Each operation pushes at most one item, a decided short circuit one more.
    m_stack.resize(2 * m_ops.size() + 4);
}

} // namespace kdm::sql
