/*
 * Builds and type-checks the postfix P-code of a condition. Each Emit first runs Check, which
 * replays the instruction on a compile-time stack of CStackItem values: it pops the operands'
 * types and works out the result type. Only then is the instruction appended and an item naming
 * its index pushed. Because each stack item keeps that index, later checks can reach back into the
 * code: a text literal compared with a date/time is rewritten into a date/time constant, the count
 * and marker constants of IN are read back, and the left operand of AND or OR gets the index its
 * short circuit lands on. ListingText and FormatDumpValue print the finished code for diagnostics.
 */
#include "sql/pcode.h"

#include <cinttypes>

#include "frame/datetime.h"
#include "frame/exceptions.h"
#include "schema/schema.h"
#include "sql/database_structure.h"
#include "sql/sql_diag.h"
#include "sql/sql_scanner.h"
#include "sql/sql_tokens.h"

namespace kdm::sql {

namespace {

// Indexed directly by opcode value, so its order must follow the opcode numbering; slot 0 stands
// for no opcode, and DATE and TIME are named apart in OpcodeName.
constexpr const char* kOpcodeNames[] = {
    nullptr,  "PUSH",  "PUSHC", "NEG",     "NOT",     "EXYEAR",  "EXMONTH", "EXDAY",
    "EXHOUR", "EXMIN", "EXSEC", "EXMSEC",  "UPPER",   "NOTNULL", "ISNULL",  "OR",
    "AND",    "EQUAL", "LOWER", "GREATER", "LOWEQU",  "GRTEQU",  "NOTEQU",  "ADD",
    "SUB",    "MUL",   "DIV",   "CONCT",   "NOTLIKE", "LIKE",    "BETWEEN", "IN",
};

bool IsBool(const CStackItem& i) {
    return i.type == kTypeBool;
}
bool IsText(const CStackItem& i) {
    return i.type == kTypeVarChar;
}
bool IsDate(const CStackItem& i) {
    return i.type == kTypeDateTime;
}
bool IsNumber(const CStackItem& i) {
    return IsNumericType(i.type);
}
bool IsInteger(const CStackItem& i) {
    return IsIntegerType(i.type);
}

} // namespace

const char* OpcodeName(uint8_t opcode) {
    if (opcode == opDate)
        return "DATE";
    if (opcode == opTime)
        return "TIME";
    // Any other value, 0 included, gets the invalid text rather than the null in slot 0.
    if (opcode >= 1 && opcode <= opIn)
        return kOpcodeNames[opcode];
    return "*** Invalid OpCode ***";
}

void CStackMem::Push(CStackItem item) {
    m_items.push_back(std::move(item));
}

// On an empty stack nothing is written to *item and false is returned; Check turns that into
// peStackUnderflow.
bool CStackMem::Pop(CStackItem* item) {
    if (m_items.empty())
        return false;
    *item = std::move(m_items.back());
    m_items.pop_back();
    return true;
}

// A text constant becomes a date/time constant where a date/time is
// needed; its instruction is rewritten in place.
uint8_t CPCodeMem::ToDateTime(CStackItem& item) {
    if (IsDate(item))
        return peNoErr;
    // A text item converts only when it was pushed by a PUSHC of a VarChar literal. A text field
    // from PUSH, or a computed text such as UPPER's result, fails as incompatible; the index check
    // guards items that name no instruction.
    if (!IsText(item) || item.instruction < 0 || item.instruction >= m_code.Count())
        return peIncompTypes;
    CPCodeCmd& cmd = m_code[item.instruction];
    if (cmd.opcode != opPushC || cmd.type != kTypeVarChar)
        return peIncompTypes;
    uint64_t value;
    // A literal that does not parse returns the parser's error and leaves the command unchanged.
    uint8_t result = ParseDateTimeLiteral(m_syntax, cmd.text.c_str(), &value);
    if (result != peNoErr)
        return result;
    // The command becomes a date/time constant holding the parsed value, so evaluation and the
    // listing see a date; the caller's item is retyped as well.
    cmd.type = kTypeDateTime;
    cmd.value = value;
    cmd.text.clear();
    item.type = kTypeDateTime;
    return peNoErr;
}

// Decides whether two items can be compared, converting a text literal that faces a date/time.
// Booleans compare with each other only when allowBool is set, which Check grants for =, <> and IN
// lists. Other mixed pairs fail: a QWord against a VarChar literal gives peIncompTypes.
uint8_t CPCodeMem::Comparable(CStackItem& a, CStackItem& b, bool allowBool) {
    if (IsBool(a) && IsBool(b))
        return allowBool ? peNoErr : peIncompTypes;
    if ((IsText(a) && IsText(b)) || (IsDate(a) && IsDate(b)) || (IsNumber(a) && IsNumber(b)))
        return peNoErr;
    if (IsDate(a) && IsText(b))
        return ToDateTime(b);
    if (IsText(a) && IsDate(b))
        return ToDateTime(a);
    return peIncompTypes;
}

// The value of a constant that the compiler itself pushed (markers, counts, modes).
bool CPCodeMem::ConstantValue(const CStackItem& item, uint64_t* value) const {
    // Only a QWord produced by PUSHC qualifies; a QWord field or an arithmetic result returns
    // false, so IN rejects a count or marker that is not a compile-time constant.
    if (item.type != kTypeQWord || item.instruction < 0 || item.instruction >= m_code.Count())
        return false;
    const CPCodeCmd& cmd = m_code[item.instruction];
    if (cmd.opcode != opPushC)
        return false;
    *value = cmd.value;
    return true;
}

// Checks one instruction against the compile-time stack: pops the operands it consumes, stores its
// result type in *result, and returns peNoErr or the first error found.
uint8_t CPCodeMem::Check(uint8_t opcode, uint32_t type, uint32_t* result) {
    CStackItem a, b;
    switch (opcode) {
    case opPush:
    case opPushC:
        *result = type;
        return peNoErr;

    case opNeg:
    case opNot:
    case opUpper:
    case opNotNull:
    case opIsNull:
    case opExYear:
    case opExMonth:
    case opExDay:
    case opExHour:
    case opExMin:
    case opExSec:
    case opExMsec:
        // Every unary operator consumes exactly one item.
        if (!m_stack.Pop(&a))
            return peStackUnderflow;
        switch (opcode) {
        case opNeg:
            *result = a.type;
            return IsNumber(a) ? peNoErr : peIncompTypes;
        case opNot:
            *result = kTypeBool;
            return IsBool(a) ? peNoErr : peIncompTypes;
        case opUpper:
            *result = kTypeVarChar;
            return IsText(a) ? peNoErr : peIncompTypes;
        case opNotNull:
        case opIsNull:
            *result = kTypeBool;
            return peNoErr;
        // The EX* extractors yield a QWord part of a date/time; their operand must be a date/time
        // or a text literal that parses as one.
        default:
            *result = kTypeQWord;
            return ToDateTime(a);
        }

    case opDate:
    case opTime:
        // No type rule: the two pops of the check always fail.
        if (!m_stack.Pop(&a) || !m_stack.Pop(&b))
            return peStackUnderflow;
        return peCritical;

    // BETWEEN expects, from the top, a QWord mode constant, then high, low and the operand, which
    // was pushed first. The mode's bits are not looked at here.
    case opBetween: {
        CStackItem mode, high, low, operand;
        if (!m_stack.Pop(&mode))
            return peStackUnderflow;
        // Fewer than three items below the mode is reported as peCritical, not as
        // peStackUnderflow.
        if (mode.type != kTypeQWord || m_stack.Depth() < 3)
            return peCritical;
        m_stack.Pop(&high);
        m_stack.Pop(&low);
        m_stack.Pop(&operand);
        // Both bounds must be comparable with the operand, booleans excluded; a text literal bound
        // facing a date/time operand is converted here.
        uint8_t r = Comparable(operand, high, false);
        if (r == peNoErr)
            r = Comparable(operand, low, false);
        *result = kTypeBool;
        return r;
    }

    // IN expects a count constant on top giving how many stack items belong to the list; each list
    // entry is a marker constant 1 or 2 on top of that many values. For a list of the value 3 and
    // the range 5 to 8 the stack reads operand, 3, 1, 5, 8, 2, 5: the count 5 covers two markers
    // and three values.
    case opIn: {
        CStackItem count;
        uint64_t entries;
        if (!m_stack.Pop(&count))
            return peStackUnderflow;
        // The count must leave at least the operand below the list, so it has to be smaller than
        // the remaining depth.
        if (!ConstantValue(count, &entries) || entries >= uint64_t(m_stack.Depth()))
            return peCritical;
        // The operand is read in place, FromTop(entries) being the item just below the list, and
        // it is popped only after the whole list has been checked.
        CStackItem operand = m_stack.FromTop(static_cast<int32_t>(entries));
        uint64_t used = 0;
        while (used < entries) {
            CStackItem marker;
            uint64_t kind;
            m_stack.Pop(&marker);
            ++used;
            // used already counts the marker, so used + kind > entries catches a marker whose
            // values would reach past the list into the operand. In the example, the marker 2
            // makes used 1, and 1 + 2 stays within 5.
            if (!ConstantValue(marker, &kind) || (kind != 1 && kind != 2) || used + kind > entries)
                return peCritical;
            for (uint64_t v = 0; v < kind; ++v) {
                CStackItem item;
                m_stack.Pop(&item);
                ++used;
                // Each list value is compared with the operand, booleans allowed.
                uint8_t r = Comparable(operand, item, true);
                if (r != peNoErr)
                    return r;
            }
        }
        m_stack.Pop(&operand);
        *result = kTypeBool;
        return peNoErr;
    }

    default:
        break;
    }

    // Binary operators: b is the right operand, a the left one.
    if (!m_stack.Pop(&b) || !m_stack.Pop(&a))
        return peStackUnderflow;
    switch (opcode) {
    case opOr:
    case opAnd:
        *result = kTypeBool;
        if (!IsBool(a) || !IsBool(b))
            return peIncompTypes;
        if (a.instruction < 0 || a.instruction >= m_code.Count())
            return peCritical;
        // Records, on the instruction that produced the left operand, the index this AND or OR
        // will take; Check runs before Emit appends, so m_code.Count() is that index. For PUSH a
        // (0), PUSH b (1), AND (2), instruction 0 gets short circuit 2.
        m_code[a.instruction].shortCircuit = m_code.Count();
        return peNoErr;
    case opEqual:
    case opNotEqu:
    case opLower:
    case opGreater:
    case opLowEqu:
    case opGrtEqu:
        *result = kTypeBool;
        // Ordering comparisons reject booleans; only = and <> accept them.
        return Comparable(a, b, opcode == opEqual || opcode == opNotEqu);
    case opAdd:
    case opSub:
    case opMul:
    case opDiv:
        // Two numbers give a QWord when both are integers and a Double otherwise, so QWord + Float
        // gives Double.
        if (IsNumber(a) && IsNumber(b)) {
            *result = IsInteger(a) && IsInteger(b) ? kTypeQWord : kTypeDouble;
            return peNoErr;
        }
        *result = kTypeDateTime;
        // Date/time arithmetic: a date/time or date literal plus or minus an integer, or an
        // integer plus a date/time, gives a DateTime. An integer minus a date/time is
        // incompatible.
        if ((opcode == opAdd || opcode == opSub) && (IsDate(a) || IsText(a)) && IsInteger(b))
            return ToDateTime(a);
        if (opcode == opAdd && IsInteger(a) && (IsDate(b) || IsText(b)))
            return ToDateTime(b);
        return peIncompTypes;
    case opConcat:
        *result = kTypeVarChar;
        return IsText(a) && IsText(b) ? peNoErr : peIncompTypes;
    case opLike:
    case opNotLike:
        *result = kTypeBool;
        return IsText(a) && IsText(b) ? peNoErr : peIncompTypes;
    default:
        return peCritical;
    }
}

// Appends one instruction once Check accepts it; on an error nothing is appended and the error is
// returned. The stack item pushed for the result carries the new index, which ToDateTime,
// ConstantValue and the AND/OR short circuit later use to reach this instruction.
uint8_t CPCodeMem::Emit(uint8_t opcode, uint32_t type, uint64_t value, const char* text) {
    uint32_t result = 0;
    uint8_t error = Check(opcode, type, &result);
    if (error != peNoErr)
        return error;
    CPCodeCmd& cmd = m_code.Emplace();
    cmd.opcode = opcode;
    // Pushes keep the type they were given; every other instruction records the result type that
    // Check derived.
    cmd.type = opcode == opPush || opcode == opPushC ? type : result;
    cmd.index = m_code.Count() - 1;
    cmd.value = value;
    if (text != nullptr)
        cmd.text = text;
    CStackItem item;
    item.type = result;
    item.instruction = cmd.index;
    m_stack.Push(std::move(item));
    return peNoErr;
}

// Prints one line per instruction: its index, the short-circuit target when set, then the opcode
// and, for pushes, the type and value. A PUSH's value is a field ID, resolved to table and field
// names through the database structure.
std::string CPCodeMem::ListingText(const CDatabaseStructure& db) const {
    const std::string& rule = DiagRule();
    std::string out = rule + "Listing\n" + rule;
    out += "PC     Short  OpCode  Type        Value/ID  TableName        FieldName\n";
    out += "==     =====  ======  ====        ========  =========        =========\n\n";
    for (int32_t i = 0; i < m_code.Count(); ++i) {
        const CPCodeCmd& c = m_code[i];
        out += Format("%06u ", static_cast<unsigned>(c.index));
        // A negative shortCircuit means no target and prints as blanks of the same width.
        if (c.shortCircuit >= 0)
            out += Format("%06lu ", static_cast<unsigned long>(c.shortCircuit));
        else
            out += "       ";
        const char* typeName = EngineTypeName(c.type);
        if (c.opcode == opPush) {
            std::string table, field;
            db.FindFieldById(static_cast<uint32_t>(c.value), &table, &field);
            out += Format("PUSH    %-12s[%06u]  ", typeName, static_cast<unsigned>(c.value));
            out += Format("%-17s%-17s\n", table.c_str(), field.c_str());
        } else if (c.opcode == opPushC) {
            out += Format("PUSHC   %-12s", typeName);
            // Integer types have no dump form, so their raw value is printed in decimal.
            if (!FormatDumpValue(c.type, c.value, c.text, &out))
                out += Format("%" PRIu64 "\n", c.value);
        } else {
            out += Format("%s\n", OpcodeName(c.opcode));
        }
    }
    out += rule + "End Listing\n" + rule;
    return out;
}

// Appends a PUSHC constant's printable form and a line feed; returns false for types it does not
// handle, leaving out untouched.
bool FormatDumpValue(uint8_t type, uint64_t value, const std::string& text, std::string* out) {
    switch (type) {
    case kTypeBool:
        *out += value != 0 ? "TRUE\n" : "FALSE\n";
        return true;
    // A Double constant keeps its IEEE bits in value, so they are reinterpreted rather than
    // converted.
    case kTypeDouble:
        *out += Format("%E\n", std::bit_cast<double>(value));
        return true;
    case kTypeVarChar:
        *out += text + "\n";
        return true;
    // A date/time value packs the day field in its low 32 bits and the ms field in its high 32
    // bits; both are printed raw and then as formatted text.
    case kTypeDateTime: {
        const TNativeDateTime native{static_cast<uint32_t>(value),
                                     static_cast<uint32_t>(value >> 32)};
        char when[32];
        FormatDateTimeText(when, sizeof when, NativeToGeneric(native));
        *out += Format("%u:%u(%s)\n", native.day, native.ms, when);
        return true;
    }
    default:
        return false;
    }
}

} // namespace kdm::sql
