/*
 * Runs a compiled WHERE condition against the current rows of the query's tables and yields one
 * truth value per evaluation. Run is a stack machine over m_ops: LoadField turns a row's bytes
 * into an Item, and Compare and Arithmetic carry out the typed binary steps. LIKE goes through
 * LikeMatch, which uses MatchSet for bracket sets. Each run must leave exactly one boolean Item on
 * m_stack. That Item is kept through SetLast, and ResultText uses it for the diagnostic dump.
 * Texts built during a run live in m_scratch, one string per instruction, and m_work counts the
 * work done since the last abort poll.
 */
#include "sql/evaluator.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstring>

#include "frame/datetime.h"
#include "frame/exceptions.h"
#include "schema/schema.h"
#include "sql/eval_values.h"
#include "sql/sql_diag.h"
#include "sql/sql_parser.h"
#include "sql/sql_scanner.h"

namespace kdm::sql {

using namespace eval;

namespace {

// One set of a pattern starting after its '['; returns whether c is in it
// and moves *p past the closing ']'. False in *ok for a set without end.
bool MatchSet(const char*& p, const char* end, unsigned char c, bool* ok) {
    const char* q = p;
    // A leading '!' inverts the set, so "[!0-9]" accepts any byte that is not a digit.
    bool negate = q < end && *q == '!';
    if (negate)
        ++q;
    // A ']' directly after the opening (or after the '!') is a member, not the end, so "[]a]"
    // contains ']' and 'a'.
    const char* first = q;
    bool in = false;
    while (q < end && (*q != ']' || q == first)) {
        unsigned char lo = static_cast<unsigned char>(*q);
        // A range needs a following byte that is not ']' and a low end below the high end. "[a-]"
        // therefore holds 'a' and '-', and "[z-a]" holds the three plain bytes 'z', '-' and 'a'.
        if (q + 2 < end && q[1] == '-' && q[2] != ']' && lo < static_cast<unsigned char>(q[2])) {
            if (c >= lo && c <= static_cast<unsigned char>(q[2]))
                in = true;
            q += 3;
        } else {
            if (c == lo)
                in = true;
            ++q;
        }
    }
    // No closing ']' before the pattern ends: p stays where it was and the caller decides what the
    // '[' means.
    if (q >= end) {
        *ok = false;
        return false;
    }
    *ok = true;
    p = q + 1;
    // The membership found above is inverted by '!': for "[!ab]" and c == 'a', in is true, so the
    // result is false.
    return in != negate;
}

} // namespace

// Greedy match with one backtrack point, the last star seen: a later star
// can absorb anything an earlier one could, so one point is enough.
bool LikeMatch(const char* text, size_t textLength, const char* pattern, size_t patternLength) {
    const char* t = text;
    const char* tEnd = text + textLength;
    const char* p = pattern;
    const char* pEnd = pattern + patternLength;
    const char* starP = nullptr;
    const char* starT = nullptr;
    while (t < tEnd) {
        // A run of stars collapses into one backtrack point, which records the pattern position
        // after the stars and the text position where the star began to absorb.
        if (p < pEnd && *p == '*') {
            while (p < pEnd && *p == '*')
                ++p;
            starP = p;
            starT = t;
            continue;
        }
        // When the pattern is used up but text remains, control falls through to the backtrack
        // below.
        if (p < pEnd) {
            bool matched = false;
            const char* next = p + 1;
            if (*p == '?') {
                matched = true;
            } else if (*p == '[') {
                const char* q = p + 1;
                bool ok;
                bool in = MatchSet(q, pEnd, static_cast<unsigned char>(*t), &ok);
                if (ok) {
                    matched = in;
                    next = q;
                } else {
                    // next stays p + 1, so the '[' is consumed as one literal byte and the rest of
                    // the unterminated set is matched as plain pattern.
                    matched = *t == '['; // a set without end is a plain '['
                }
            } else {
                matched = *p == *t;
            }
            if (matched) {
                p = next;
                ++t;
                continue;
            }
        }
        // With no star seen, a mismatch is final.
        if (starP == nullptr)
            return false;
        // The star takes one more text byte and the pattern after it is retried. For "abcbd"
        // against "*bd", the star absorbs "a", then "ab", then "abc"; the retry at "bd" then
        // matches to the end.
        p = starP;
        t = ++starT;
    }
    // Trailing stars match the empty rest, so "ab*" matches "ab", while "ab?" does not.
    while (p < pEnd && *p == '*')
        ++p;
    return p == pEnd;
}

const std::vector<CEvaluator::Range>* CEvaluator::ReadRanges(const CTableLink* link) const {
    // A linear search over the links the condition reads; there are usually only a few.
    for (const LinkReads& r : m_reads)
        if (r.link == link)
            return &r.ranges;
    return nullptr;
}

// The kinds that the inline test leaves here: flags, texts, doubles.
int CEvaluator::RunTestOther(const FieldTest& t, const uint8_t* s) {
    // v skips the field's NULL flag byte; the text case reads its length byte at s[2] and its
    // bytes from s + 3, the same layout LoadField uses.
    const uint8_t* v = s + 1;
    unsigned outcome;
    switch (t.kind) {
    case kTestBool:
        // Booleans only have equal (bit 1) or different (bit 2), so accept selects either = or <>.
        outcome = (v[0] != 0) == (t.intValue != 0) ? 1 : 2;
        break;
    case kTestText:
        outcome = TextOrder(s + 3, std::min<size_t>(s[2], t.strSize), t.text, t.length);
        break;
    default: {
        double x = FieldDouble(t.fieldType, v), y = t.doubleValue;
        // Any comparison with a NaN is false, which leaves outcome 3, the unordered bit of accept.
        outcome = x < y ? 0 : x > y ? 2 : x == y ? 1 : 3;
        break;
    }
    }
    // The outcome picks a bit of accept: with accept 0b0011 (less or equal) a greater value,
    // outcome 2, gives 0.
    return (t.accept >> outcome) & 1;
}

CEvaluator::Item CEvaluator::LoadField(const Op& op) const {
    // The item starts typed as the stored field and with no flags; the cases below widen the type
    // where needed.
    Item item{0, nullptr, 0, op.fieldType, 0};
    const uint8_t* row = op.link->CurrentRow();
    // A row without primary key is the all-NULL row of an outer join's
    // missing side: its columns are absent like those of an unread table.
    if (!op.link->found || (row[0] & 0x80) == 0)
        item.flags = kNull | kAbsent;
    // s is the field's storage; the high bit of its first byte marks a value as present.
    const uint8_t* s = row + op.offset;
    // An absent row already carries kNull, so the field's own flag is only read for a found row.
    if (item.flags == 0 && (s[0] & 0x80) == 0)
        item.flags = kNull;
    const uint8_t* v = s + 1;
    switch (op.fieldType) {
    case kTypeBool:
        item.value = v[0];
        break;
    // Unsigned integers widen to QWord and signed ones sign-extend to HugeInt, so Compare and
    // Arithmetic see only two integer kinds; an Int16 of -5 becomes HugeInt 0xFFFFFFFFFFFFFFFB.
    case kTypeByte:
        item.type = kTypeQWord;
        item.value = v[0];
        break;
    case kTypeWord:
        item.type = kTypeQWord;
        item.value = Load<uint16_t>(v);
        break;
    case kTypeDWord:
        item.type = kTypeQWord;
        item.value = Load<uint32_t>(v);
        break;
    case kTypeSmallInt:
        item.type = kTypeHugeInt;
        item.value = static_cast<uint64_t>(int64_t(Load<int16_t>(v)));
        break;
    case kTypeInteger:
        item.type = kTypeHugeInt;
        item.value = static_cast<uint64_t>(int64_t(Load<int32_t>(v)));
        break;
    case kTypeHugeInt:
    case kTypeQWord:
    case kTypeDateTime:
    case kTypeDouble:
        item.value = Load<uint64_t>(v);
        break;
    // A float widens to a double and is kept as its bit pattern, like the stored doubles.
    case kTypeFloat:
        item.type = kTypeDouble;
        item.value = std::bit_cast<uint64_t>(double(Load<float>(v)));
        break;
    case kTypeVarChar:
        // A NULL or absent text keeps nullptr and length 0; the length byte is capped at the
        // column's declared size.
        if (item.flags == 0) {
            item.text = reinterpret_cast<const char*>(s + 3);
            item.length = std::min<uint32_t>(s[2], op.strSize);
        }
        break;
    default:
        break; // blob references: only their NULL flag is used
    }
    // For every type except bool, a NULL item holds 0 in value.
    if ((item.flags & kNull) && item.type != kTypeBool)
        item.value = 0;
    return item;
}

// c ends as -1, 0 or 1, or as 2 for NaN. With 2, only opNotEqu is true, because every other case
// checks for -1, 0 or 1.
bool CEvaluator::Compare(uint8_t opcode, const Item& a, const Item& b, bool* result) const {
    int c;
    if (a.type == kTypeBool && b.type == kTypeBool) {
        // Booleans have no order: only = and <> are taken, and anything else becomes an error in
        // Run.
        if (opcode != opEqual && opcode != opNotEqu)
            return false;
        c = (a.value != 0) == (b.value != 0) ? 0 : 1;
    } else if (a.type == kTypeVarChar && b.type == kTypeVarChar) {
        // Texts compare bytewise over the common prefix, and then the shorter one comes first:
        // "ab" < "abc" < "abd".
        size_t n = std::min(a.length, b.length);
        c = n != 0 ? std::memcmp(a.text, b.text, n) : 0;
        c = c < 0 ? -1 : c > 0 ? 1 : 0;
        if (c == 0)
            c = a.length < b.length ? -1 : a.length > b.length ? 1 : 0;
    } else if (a.type == kTypeDateTime && b.type == kTypeDateTime) {
        // Day number in the high word: unsigned order is date order.
        c = a.value < b.value ? -1 : a.value > b.value ? 1 : 0;
    } else if (IsInt(a) && IsInt(b)) {
        // Two integers of either kind are ordered through their signed 64-bit reading.
        c = Signed(a) < Signed(b) ? -1 : Signed(a) > Signed(b) ? 1 : 0;
    } else if ((IsInt(a) || a.type == kTypeDouble) && (IsInt(b) || b.type == kTypeDouble)) {
        // A double against an integer or a double compares as doubles.
        double x = AsDouble(a), y = AsDouble(b);
        c = x < y ? -1 : x > y ? 1 : 0;
        if (x != x || y != y) // NaN is equal to nothing and ordered against nothing
            c = 2;
    } else {
        // Every other mix, such as text against a number or a date against an integer, is refused;
        // Run turns this into peCritical.
        return false;
    }
    switch (opcode) {
    case opEqual:
        *result = c == 0;
        break;
    case opNotEqu:
        *result = c != 0;
        break;
    case opLower:
        *result = c == -1;
        break;
    case opGreater:
        *result = c == 1;
        break;
    case opLowEqu:
        *result = c == -1 || c == 0;
        break;
    case opGrtEqu:
        *result = c == 1 || c == 0;
        break;
    default:
        return false;
    }
    return true;
}

// False for operands the operation does not take; *stop for a zero divisor.
bool CEvaluator::Arithmetic(uint8_t opcode, const Item& a, const Item& b, Item* out,
                            bool* stop) const {
    *out = Item{0, nullptr, 0, 0, 0};
    // Only date + n, n + date and date - n are taken. n - date, date - date and any other opcode
    // are refused.
    if (a.type == kTypeDateTime || b.type == kTypeDateTime) {
        bool dateLeft = a.type == kTypeDateTime;
        const Item& date = dateLeft ? a : b;
        const Item& n = dateLeft ? b : a;
        if (!IsInt(n) || (opcode != opAdd && !(opcode == opSub && dateLeft)))
            return false;
        // The day number is the high 32 bits; the low 32 bits (the time of day) pass through
        // unchanged.
        int64_t day = static_cast<int64_t>(date.value >> 32);
        int64_t delta = Signed(n);
        // Clamped both ways so that no count of days leaves the calendar.
        int64_t result;
        // The delta is limited before it is added, so the sum cannot overflow. Day 10 with delta
        // -20 gives -10, which the next line raises to day 1; a delta beyond kLastDay gives
        // kLastDay + 1, which is brought back to kLastDay.
        if (opcode == opAdd)
            result =
                delta > kLastDay ? kLastDay + 1 : day + (delta < -kLastDay ? -kLastDay : delta);
        else
            result = delta < -kLastDay ? kLastDay + 1 : day - (delta > kLastDay ? kLastDay : delta);
        result = result > kLastDay ? kLastDay : result < 1 ? 1 : result;
        out->type = kTypeDateTime;
        out->value = (static_cast<uint64_t>(result) << 32) | (date.value & 0xFFFFFFFFu);
        return true;
    }
    bool aNum = IsInt(a) || a.type == kTypeDouble;
    bool bNum = IsInt(b) || b.type == kTypeDouble;
    if (!aNum || !bNum)
        return false;
    // One double operand makes the whole operation double.
    if (a.type == kTypeDouble || b.type == kTypeDouble) {
        double x = AsDouble(a), y = AsDouble(b), r;
        switch (opcode) {
        case opAdd:
            r = x + y;
            break;
        case opSub:
            r = x - y;
            break;
        case opMul:
            r = x * y;
            break;
        default:
            // Only opDiv arrives here from Run. A zero divisor sets *stop and leaves *out zeroed;
            // a NaN or infinite dividend is still divided.
            if (y == 0.0) {
                *stop = true;
                return true;
            }
            r = x / y;
            break;
        }
        out->type = kTypeDouble;
        out->value = std::bit_cast<uint64_t>(r);
        return true;
    }
    // Two QWords stay QWord, and any signed operand makes the result HugeInt; addition and
    // multiplication wrap modulo 2^64.
    bool bothUnsigned = a.type == kTypeQWord && b.type == kTypeQWord;
    uint64_t x = a.value, y = b.value, r;
    out->type = bothUnsigned ? kTypeQWord : kTypeHugeInt;
    switch (opcode) {
    case opAdd:
        r = x + y;
        break;
    case opSub:
        r = x - y;
        // An unsigned difference below zero is read as signed: QWord 3 - 5 gives HugeInt -2 and
        // not a huge unsigned number.
        if (bothUnsigned && Signed(a) < Signed(b))
            out->type = kTypeHugeInt;
        break;
    case opMul:
        r = x * y;
        break;
    default:
        // The quotient truncates toward zero through the signed reading, so -7 / 2 gives -3.
        if (y == 0) {
            *stop = true;
            return true;
        }
        // The one quotient that does not fit wraps like the others.
        if (Signed(a) == INT64_MIN && Signed(b) == -1)
            r = x;
        else
            r = static_cast<uint64_t>(Signed(a) / Signed(b));
        break;
    }
    out->value = r;
    return true;
}

// One dispatch loop over the compiled operations. A NULL operand (or a zero
// divisor) rejects the row: the run ends with a single false on the stack,
// which counts as success.
bool CEvaluator::EvaluateOther(uint8_t* state) {
    // An empty code passes every row, as Evaluate does.
    if (m_ops.empty()) {
        *state = peNoErr;
        return true;
    }
    return Run(state);
}

bool CEvaluator::Run(uint8_t* state) {
    // sp points one past the top; pushes write through it into m_stack without growing the vector.
    Item* const base = m_stack.data();
    Item* sp = base;
    uint8_t st = peNoErr;
    const Op* const ops = m_ops.data();
    const size_t n = m_ops.size();
    size_t pc = 0;
    // Each run counts its operation count as work; a pending abort rejects the row before any
    // field is read.
    if (AbortDue(n))
        goto stop;
    while (pc < n) {
        const Op& op = ops[pc];
        switch (op.code) {
        case kOpTest:
        case kOpTestAnd:
        case kOpTestOr:
        case kOpTestBetween:
            // A fused test writes its Bool at *sp itself; false means a NULL field, which rejects
            // the row.
            if (!Fused(op, sp))
                goto stop;
            ++sp;
            break;
        case kOpPush:
            if (op.link == nullptr) {
                st = peCritical;
                goto done;
            }
            *sp++ = LoadField(op);
            break;
        case kOpPushC: {
            const CPCodeCmd& c = *op.cmd;
            // A constant's text refers to the p-code command's string, which outlives the run.
            Item item{c.value, nullptr, 0, c.type, 0};
            if (c.type == kTypeVarChar) {
                item.text = c.text.data();
                item.length = static_cast<uint32_t>(c.text.size());
            }
            *sp++ = item;
            break;
        }
        case kOpUnary: {
            if (sp == base) {
                st = peStackUnderflow;
                goto done;
            }
            const Item a = *--sp;
            // An absent operand yields absent-true for every unary operation, IS NULL included.
            if (a.flags & kAbsent) {
                *sp++ = Bool(true, kAbsent);
                break;
            }
            // IS NULL and IS NOT NULL turn the NULL flag into a value instead of rejecting the
            // row.
            if (op.opcode == opIsNull || op.opcode == opNotNull) {
                bool isNull = (a.flags & kNull) != 0;
                *sp++ = Bool(op.opcode == opIsNull ? isNull : !isNull);
                break;
            }
            if (a.flags & kNull)
                goto stop;
            Item r{0, nullptr, 0, 0, 0};
            switch (op.opcode) {
            case opNeg:
                if (IsInt(a)) {
                    r.type = kTypeHugeInt;
                    // Negation always yields HugeInt through two's complement, so QWord 5 becomes
                    // HugeInt -5.
                    r.value = 0 - a.value;
                } else if (a.type == kTypeDouble) {
                    r.type = kTypeDouble;
                    r.value = std::bit_cast<uint64_t>(-std::bit_cast<double>(a.value));
                } else {
                    st = peCritical;
                    goto done;
                }
                break;
            case opNot:
                if (a.type != kTypeBool) {
                    st = peCritical;
                    goto done;
                }
                r = Bool(a.value == 0);
                break;
            case opUpper: {
                if (a.type != kTypeVarChar) {
                    st = peCritical;
                    goto done;
                }
                // The result points into this instruction's scratch string, which stays unchanged
                // for the rest of the evaluation because each instruction runs at most once.
                std::string& text = m_scratch[op.scratch];
                text.assign(a.text, a.length);
                for (char& ch : text)
                    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                r.type = kTypeVarChar;
                r.text = text.data();
                r.length = a.length;
                break;
            }
            default: {
                if (a.type != kTypeDateTime) {
                    st = peCritical;
                    goto done;
                }
                // The low word holds the time and the high word the day, in the order
                // NativeToGeneric takes them.
                TGenericDateTime g = NativeToGeneric(
                    {static_cast<uint32_t>(a.value), static_cast<uint32_t>(a.value >> 32)});
                const uint32_t parts[] = {g.year,   g.month,  g.day,        g.hour,
                                          g.minute, g.second, g.millisecond};
                r.type = kTypeQWord;
                // The extract opcodes index parts from opExYear on, so opExYear + 1 yields the
                // month.
                r.value = parts[op.opcode - opExYear];
                break;
            }
            }
            *sp++ = r;
            break;
        }
        case kOpLogic: {
            if (sp - base < 2) {
                st = peStackUnderflow;
                goto done;
            }
            const Item b = *--sp;
            const Item a = *--sp;
            if (a.type != kTypeBool || b.type != kTypeBool) {
                st = peCritical;
                goto done;
            }
            // A NULL that is not absent rejects the row, while an absent side counts as true.
            if ((a.flags & (kNull | kAbsent)) == kNull || (b.flags & (kNull | kAbsent)) == kNull)
                goto stop;
            const bool x = a.value != 0, y = b.value != 0;
            const bool aAbsent = (a.flags & kAbsent) != 0, bAbsent = (b.flags & kAbsent) != 0;
            *sp++ = op.opcode == opOr ? Bool(aAbsent || bAbsent || x || y)
                                      : Bool((aAbsent || x) && (bAbsent || y));
            break;
        }
        case kOpBinary: {
            if (sp - base < 2) {
                st = peStackUnderflow;
                goto done;
            }
            const Item b = *--sp;
            const Item a = *--sp;
            // Either operand absent makes the comparison or arithmetic absent-true, before any
            // type check.
            if ((a.flags | b.flags) & kAbsent) {
                *sp++ = Bool(true, kAbsent);
                break;
            }
            if ((a.flags | b.flags) & kNull)
                goto stop;
            Item r{0, nullptr, 0, 0, 0};
            switch (op.opcode) {
            case opEqual:
            case opNotEqu:
            case opLower:
            case opGreater:
            case opLowEqu:
            case opGrtEqu: {
                bool result;
                if (!Compare(op.opcode, a, b, &result)) {
                    st = peCritical;
                    goto done;
                }
                r = Bool(result);
                break;
            }
            case opAdd:
            case opSub:
            case opMul:
            case opDiv: {
                bool stopped = false;
                if (!Arithmetic(op.opcode, a, b, &r, &stopped)) {
                    st = peCritical;
                    goto done;
                }
                if (stopped)
                    goto stop;
                break;
            }
            case opConcat: {
                if (a.type != kTypeVarChar || b.type != kTypeVarChar) {
                    st = peCritical;
                    goto done;
                }
                // A text value holds at most the engine's string length: a
                // chain of concatenations stays small in time and memory.
                if (static_cast<size_t>(a.length) + b.length > kMaxStringLength) {
                    st = peStr;
                    goto done;
                }
                // Concatenation counts the combined length as work.
                if (AbortDue(uint64_t(a.length) + b.length))
                    goto stop;
                std::string& text = m_scratch[op.scratch];
                text.assign(a.text, a.length);
                text.append(b.text, b.length);
                r.type = kTypeVarChar;
                r.text = text.data();
                r.length = static_cast<uint32_t>(text.size());
                break;
            }
            case opLike:
            case opNotLike: {
                if (a.type != kTypeVarChar || b.type != kTypeVarChar) {
                    st = peCritical;
                    goto done;
                }
                bool m = LikeMatch(a.text, a.length, b.text, b.length);
                r = Bool(op.opcode == opLike ? m : !m);
                // Matching costs at most about text length times (pattern length + 1) steps, and
                // that bound is counted as work.
                if (AbortDue(uint64_t(a.length) * (b.length + 1)))
                    goto stop;
                break;
            }
            default:
                st = peCritical;
                goto done;
            }
            *sp++ = r;
            break;
        }
        case kOpBetween: {
            if (sp - base < 4) {
                st = peCritical;
                goto done;
            }
            // The operands lie as x, low, high and then mode on top. Mode bit 1 negates, bit 2
            // makes the low bound exclusive, and bit 4 makes the high bound exclusive; mode 6
            // therefore tests low < x < high.
            const Item mode = *--sp;
            const Item high = *--sp;
            const Item low = *--sp;
            const Item x = *--sp;
            if ((mode.flags | high.flags | low.flags | x.flags) & kAbsent) {
                *sp++ = Bool(true, kAbsent);
                break;
            }
            if ((mode.flags | high.flags | low.flags | x.flags) & kNull)
                goto stop;
            bool lower, upper;
            if (mode.type != kTypeQWord ||
                !Compare((mode.value & 2) ? opGreater : opGrtEqu, x, low, &lower) ||
                !Compare((mode.value & 4) ? opLower : opLowEqu, x, high, &upper)) {
                st = peCritical;
                goto done;
            }
            bool inside = lower && upper;
            *sp++ = Bool((mode.value & 1) ? !inside : inside);
            break;
        }
        case kOpIn: {
            if (sp == base) {
                st = peStackUnderflow;
                goto done;
            }
            // count is the number of stack items in the list, not the number of entries. It must
            // leave at least one item below for the operand.
            const Item count = *--sp;
            const size_t size = static_cast<size_t>(sp - base);
            if (count.type != kTypeQWord || (count.flags & kNull) || count.value >= size) {
                st = peCritical;
                goto done;
            }
            // The list's items start at first; the operand is below them.
            const size_t first = size - static_cast<size_t>(count.value);
            const Item& x = base[first - 1];
            const bool absent = (x.flags & kAbsent) != 0;
            // An absent operand skips every entry and yields absent-true.
            if (!absent && (x.flags & kNull))
                goto stop;
            bool match = false;
            size_t top = size;
            // The walk stops at the first match, so later entries and their markers are not
            // examined.
            while (!absent && !match && top > first) {
                const Item& marker = base[top - 1];
                if (marker.type != kTypeQWord) {
                    st = peCritical;
                    goto done;
                }
                const bool single = marker.value == 1;
                const size_t need = single ? 1 : 2;
                if (top - 1 - first < need) {
                    st = peCritical;
                    goto done;
                }
                bool r1, r2 = true;
                const Item& v1 = base[top - 2];
                bool ok = single ? Compare(opEqual, x, v1, &r1)
                                 : Compare(opLowEqu, x, v1, &r1) &&
                                       Compare(opGrtEqu, x, base[top - 3], &r2);
                if (!ok) {
                    st = peCritical;
                    goto done;
                }
                match = r1 && r2;
                top -= need + 1;
            }
            // The list and the operand are popped together, and the result takes the operand's
            // place.
            sp = base + first - 1;
            *sp++ = Bool(absent || match, absent ? kAbsent : 0);
            break;
        }
        default:
            st = peCritical;
            goto done;
        }
        // Only the left operand of AND or OR carries shortCheck.
        if (!op.shortCheck) {
            ++pc;
            continue;
        }
        // A decided left operand of AND/OR skips to that operator, which
        // then takes the value twice.
        if (sp[-1].type != kTypeBool) {
            st = peCritical;
            goto done;
        }
        // Only a plain value short-circuits: true for OR, false for AND. The value is pushed a
        // second time and the run jumps to the operator, which then combines true OR true or false
        // AND false into the same value. NULL and absent values never skip.
        if (sp[-1].flags == 0 && (sp[-1].value != 0) == op.shortOr && op.jump >= 0) {
            sp[0] = sp[-1];
            ++sp;
            pc = static_cast<size_t>(op.jump);
        } else {
            ++pc;
        }
    }
    goto done;
stop:
    // A rejected row discards whatever is left on the stack and ends as a single false without
    // error.
    sp = base;
    *sp++ = Bool(false);
    st = peNoErr;
done:
    bool result = false;
    // Any other stack depth than one item after a normal end is reported as peStackError.
    if (st == peNoErr && sp - base != 1)
        st = peStackError;
    if (st == peNoErr) {
        SetLast(base[0]);
        if (base[0].type != kTypeBool)
            st = peCritical;
        else
            result = (base[0].flags & kAbsent) || (!(base[0].flags & kNull) && base[0].value != 0);
    }
    *state = st;
    // The dump is built only when engine diagnostics are on.
    if (EngineDiagnostics())
        WriteEngineDiagnostics(ResultText());
    return st == peNoErr && result;
}

std::string CEvaluator::ResultText() const {
    // The heading sits between two rule lines, and the type name is padded to 12 columns.
    const std::string& rule = DiagRule();
    std::string out = rule + "Result\n" + rule;
    out += Format("%-12s", EngineTypeName(m_last.type));
    // FormatDumpValue writes the types it knows and returns true; the integers it leaves are
    // printed here, and any other type gets an empty line.
    if (FormatDumpValue(m_last.type, m_last.value, m_last.text, &out))
        return out + rule;
    switch (m_last.type) {
    case kTypeHugeInt:
        out += Format("%s\n", std::to_string(static_cast<int64_t>(m_last.value)).c_str());
        break;
    case kTypeQWord:
        out += Format("%s\n", std::to_string(m_last.value).c_str());
        break;
    default:
        out += "\n";
        break;
    }
    return out + rule;
}

} // namespace kdm::sql
