/*
 * Compiles one SQL statement by walking the CSQLSyntax graph over the scanner's tokens. Terminals
 * that match, and empty ones, fire actions. Condition actions emit type-checked P-code into
 * CPCodeMem; statement actions record tables, joins, select and order fields and WITH criteria in
 * CLinkLists, while m_names holds names until an action can check them. Once m_actionState holds
 * an error the walk stops, and Compile folds the outcome into one error code and position. At the
 * end of WITH, criteria on key fields may be handed to their table links while the rest are
 * compiled and ANDed to the WHERE result.
 */
#include "sql/sql_parser.h"
#include "sql/syntax_actions.h"

#include <vector>

#include "schema/schema.h"
#include "sql/sql_diag.h"

namespace kdm::sql {

namespace {

// The names a statement collects before an action can check them: a table
// and its field, or in a join the two tables and the two fields of ON.
enum NameSlot {
    kFirstName,  // table before a dot, lone field, or the table joined to
    kSecondName, // field after the dot, or the table joined
    kOnLeftTable,
    kOnLeftField,
    kOnRightTable,
    kOnRightField,
};

// Two's complement negation in unsigned arithmetic, which cannot overflow: 5 gives 2^64 - 5, which
// reads back as -5 through int64_t.
uint64_t Negated(uint64_t v) {
    return 0 - v;
}

} // namespace

CSQLParser::CSQLParser(const CDatabaseStructure& db, const CSQLSyntax& syntax, void* session)
    : m_db(db), m_syntax(syntax), m_session(session), m_scanner(syntax),
      m_pcode(std::make_unique<CPCodeMem>(syntax)),
      m_links(std::make_unique<CLinkLists>(db, db.Engine())) {}

// Replaces the P-code and link lists with fresh ones and clears all state, so each Compile starts
// from nothing and one parser can compile many statements.
void CSQLParser::Reset() {
    m_pcode = std::make_unique<CPCodeMem>(m_syntax);
    m_links = std::make_unique<CLinkLists>(m_db, m_db.Engine());
    m_error = peNoErr;
    m_expected = tkEnd;
    m_position = 0;
    m_actionState = peNoErr;
    m_match = false;
    m_token = TSQLToken{};
    m_haveWhere = false;
    m_whereResult = CStackItem{};
    ResetNames();
    SetErrorReport(&m_report, peNoErr, 0, 0);
}

void CSQLParser::ResetNames() {
    for (std::string& n : m_names)
        n.clear();
    m_ascending = true;
    m_outerMode = 0;
    m_negate = false;
    m_inCount = 0;
}

bool CSQLParser::Compile(const char* statement) {
    Reset();
    m_scanner.SetSource(statement);
    // The first token must be current before the walk, which compares it with each terminal.
    m_scanner.NextToken(&m_token);
    Walk(CSQLSyntax::kStatementRule);

    uint8_t state;
    m_scanner.GetState(&state, &m_position);
    // Without a match, the scanner's own error wins when it has one other than end of source; a
    // match that leaves text unread is an invalid end of command.
    if (!m_match)
        m_error = (state != peNoErr && state != peEofSource) ? state : uint8_t(peSyntax);
    else if (state != peEofSource)
        m_error = peInvalidCmdEnd;
    // A failed action leaves m_match set and the source unfinished, so its error replaces both
    // success and an invalid end. Syntax and scanner errors keep priority.
    if (m_actionState != peNoErr && (m_error == peNoErr || m_error == peInvalidCmdEnd))
        m_error = m_actionState;
    SetErrorReport(&m_report, m_error, m_expected, m_position);

    // With diagnostics on, the database structure, compile state, field lists and listing are
    // dumped after every compile, failed or not.
    if (EngineDiagnostics()) {
        m_db.Dump();
        WriteEngineDiagnostics(CompileStateText());
        WriteEngineDiagnostics(FieldListsText());
        WriteEngineDiagnostics(ListingText());
    }
    return m_error == peNoErr;
}

// Any of the out pointers may be null to skip that part of the report.
void CSQLParser::GetError(uint8_t* code, uint32_t* position, uint8_t* expected) const {
    if (code != nullptr)
        *code = m_report.code;
    if (position != nullptr)
        *position = m_report.position;
    if (expected != nullptr)
        *expected = m_report.expected;
}

std::string CSQLParser::CompileStateText() const {
    return sql::CompileStateText(m_scanner.Source(), m_error, m_position, m_expected);
}

// The graph is walked with an explicit stack of calling nodes, so that the
// nesting depth of a statement costs heap, never the thread's stack.
void CSQLParser::Walk(int32_t start) {
    // callers holds the non-terminal nodes whose sub-graphs are being walked.
    std::vector<int32_t> callers;
    int32_t node = start;
    while (m_actionState == peNoErr) {
        // kNoNode ends a sub-graph. The walk resumes at the caller's next node if the sub-graph's
        // last terminal matched, or at its alt otherwise; with no caller left, the statement is
        // done.
        if (node == kNoNode) {
            if (callers.empty())
                break;
            const CSQLNode& caller = m_syntax.Node(callers.back());
            callers.pop_back();
            node = m_match ? caller.next : caller.alt;
            continue;
        }
        const CSQLNode& n = m_syntax.Node(node);
        if (!n.terminal) {
            callers.push_back(node);
            node = n.sub;
            continue;
        }
        // m_expected keeps the last real token tried, which the error report shows.
        if (n.token != tkEmpty)
            m_expected = n.token;
        if (m_token.code == n.token) {
            m_match = true;
            // The action runs while the matched token is still current, so it can read its text.
            Action(n.action, true);
            // A failed action keeps its token current: the error points at it.
            if (m_actionState == peNoErr)
                m_scanner.NextToken(&m_token);
        } else {
            // An empty terminal matches without consuming a token and fires its action with
            // matched false; any other mismatch moves on to the alt.
            m_match = n.token == tkEmpty;
            if (m_match)
                Action(n.action, false);
        }
        node = m_match ? n.next : n.alt;
    }
}

void CSQLParser::Action(uint8_t action, bool matched) {
    if (action == kActNone)
        return;
    // Actions up to kActEmitIn and from kActPushTrue to kActEndBetween build the condition; every
    // other action is a statement action.
    if (action <= kActEmitIn || (action >= kActPushTrue && action <= kActEndBetween))
        ConditionAction(action, matched);
    else
        StatementAction(action);
}

// Turns a P-code error into a failed action through Fail.
void CSQLParser::Emit(uint8_t opcode, uint32_t type, uint64_t value, const char* text) {
    uint8_t error = m_pcode->Emit(opcode, type, value, text);
    if (error != peNoErr)
        Fail(error);
}

// The criterion being filled is the last one added; before the first WITH there is none and null
// is returned.
CWithCrit* CSQLParser::CurrentCriterion() {
    if (m_links->CriterionCount() == 0)
        return nullptr;
    return &m_links->Criterion(m_links->CriterionCount() - 1);
}

void CSQLParser::StatementAction(uint8_t action) {
    CLinkLists& links = *m_links;
    const char* token = m_token.text;
    switch (action) {
    // A new first name starts a new name sequence, so every slot and the order, outer-join,
    // negation and IN-count state is cleared first.
    case kActFirstName:
        ResetNames();
        m_names[kFirstName] = token;
        return;
    case kActSecondName:
        m_names[kSecondName] = token;
        return;
    case kActAscending:
    case kActDescending:
        m_ascending = action == kActAscending;
        return;
    // Accepts a lone field or table.field, applies the direction last set, and ResetNames then
    // restores ascending for the next field.
    case kActOrderField: {
        TFieldUse use;
        bool found = m_names[kSecondName].empty()
                         ? links.FindFromField(nullptr, m_names[kFirstName].c_str(), &use)
                         : links.FindFromField(m_names[kFirstName].c_str(),
                                               m_names[kSecondName].c_str(), &use);
        if (!found)
            return Fail(peInvalidField);
        use.ascending = m_ascending;
        links.AddOrderField(use);
        ResetNames();
        return;
    }
    // The FROM table's name stays in kFirstName, so a following join can check that its table
    // differs and that ON names one of the two.
    case kActFromTable:
        if (links.AddTable(token) == nullptr)
            return Fail(peUnknownTable);
        ResetNames();
        m_names[kFirstName] = token;
        return;
    case kActJoinTable:
        if (links.AddTable(token) == nullptr)
            return Fail(peUnknownTable);
        m_names[kSecondName] = token;
        if (m_names[kFirstName] == m_names[kSecondName])
            return Fail(peJoinErr1);
        return;
    case kActOnLeftTable:
        m_names[kOnLeftTable] = token;
        if (m_names[kOnLeftTable] != m_names[kFirstName] &&
            m_names[kOnLeftTable] != m_names[kSecondName])
            return Fail(peJoinErr2);
        return;
    case kActOnLeftField:
        m_names[kOnLeftField] = token;
        if (m_db.FindField(m_names[kOnLeftTable].c_str(), m_names[kOnLeftField].c_str()) == nullptr)
            return Fail(peInvalidField);
        return;
    case kActOnRightTable:
        m_names[kOnRightTable] = token;
        if (m_names[kOnRightTable] != m_names[kFirstName] &&
            m_names[kOnRightTable] != m_names[kSecondName])
            return Fail(peJoinErr2);
        if (m_names[kOnRightTable] == m_names[kOnLeftTable])
            return Fail(peJoinErr1);
        return;
    case kActOnRightField: {
        m_names[kOnRightField] = token;
        const CFieldDef* left =
            m_db.FindField(m_names[kOnLeftTable].c_str(), m_names[kOnLeftField].c_str());
        const CFieldDef* right =
            m_db.FindField(m_names[kOnRightTable].c_str(), m_names[kOnRightField].c_str());
        if (left == nullptr || right == nullptr)
            return Fail(peInvalidField);
        // Joined fields must share a type, and only HugeInt or QWord fields can be joined.
        if (left->type != right->type || (left->type != kTypeHugeInt && left->type != kTypeQWord))
            return Fail(peIncompTypes);
        // At least one side must be a primary key. AddJoin takes the key side first, the left one
        // when both are keys.
        if (left->keyFlags != kKeyPrimary && right->keyFlags != kKeyPrimary)
            return Fail(peMissPrimKey);
        bool leftIsKey = left->keyFlags == kKeyPrimary;
        uint8_t error = links.AddJoin(leftIsKey ? left : right, leftIsKey ? right : left,
                                      m_outerMode, m_names[kFirstName].c_str());
        if (error != peNoErr)
            return Fail(error);
        ResetNames();
        return;
    }
    case kActLeft:
    case kActRight:
        m_outerMode = action == kActLeft ? 1 : 2;
        return;
    case kActJoin:
        // A plain JOIN keeps LEFT (1) or RIGHT (2) and clears any other mode.
        if (m_outerMode != 1 && m_outerMode != 2)
            m_outerMode = 0;
        return;
    // Fails when LEFT or RIGHT has been recorded.
    case kActNoJoin:
        if (m_outerMode == 1 || m_outerMode == 2)
            return Fail(peOuterJoin);
        return;
    // OUTER is valid only after LEFT or RIGHT.
    case kActOuter:
        if (m_outerMode != 1 && m_outerMode != 2)
            return Fail(peWrongOuter);
        return;
    case kActSelectAll:
        links.SetSelectAll();
        return;
    case kActEndFromList: {
        // Select fields were recorded before the tables were known, so they are resolved against
        // the FROM list only now; OrderTables runs after that.
        if (!links.ResolveSelectList())
            return Fail(peInvalidSelField);
        uint8_t error = links.OrderTables();
        if (error != peNoErr)
            return Fail(error);
        ResetNames();
        return;
    }
    case kActSelectField:
        // A lone select field is only checked to exist as a field name in the database;
        // ResolveSelectList finds its table later.
        if (!m_db.IsFieldName(m_names[kFirstName].c_str()))
            return Fail(peInvalidField);
        links.RecordSelect({"", m_names[kFirstName], false});
        return;
    case kActSelectTableField:
        if (m_db.FindField(m_names[kFirstName].c_str(), token) == nullptr)
            return Fail(peInvalidField);
        links.RecordSelect({m_names[kFirstName], token, false});
        return;
    case kActSelectTableAll:
        if (m_db.FindTable(m_names[kFirstName].c_str()) == nullptr)
            return Fail(peUnknownTable);
        links.RecordSelect({m_names[kFirstName], "", true});
        return;
    case kActEndWhere: {
        CStackMem& stack = m_pcode->Stack();
        // The condition must leave exactly one Boolean item, which is popped and kept so that WITH
        // criteria can be ANDed to it later.
        if (stack.Depth() != 1)
            return Fail(peStackError);
        if (stack.FromTop(0).type != kTypeBool)
            return Fail(peInvalidResultType);
        stack.Pop(&m_whereResult);
        m_haveWhere = true;
        return;
    }
    case kActWith:
    case kActWithAnd:
        // Each WITH, and each AND within WITH, opens a new criterion that the following actions
        // fill.
        links.AddCriterion();
        return;
    default:
        break;
    }

    CWithCrit* crit = CurrentCriterion();
    if (crit == nullptr) {
        // Without a criterion yet, NOTOPT is the only action allowed.
        if (action != kActNotOpt)
            return Fail(peCritical);
        links.optimise = false;
        return;
    }
    switch (action) {
    case kActWithTable:
        crit->tableName = token;
        // The table must be one of the statement's FROM tables; its link gives the table
        // definition that kActWithField searches.
        crit->link = links.FindLink(token);
        if (crit->link == nullptr)
            return Fail(peUnknownTable);
        crit->table = &crit->link->Table();
        return;
    case kActWithField:
        crit->fieldName = token;
        crit->field = crit->table->FindField(token);
        if (crit->field == nullptr)
            return Fail(peInvalidField);
        crit->type = crit->field->type;
        return;
    case kActWithEqual:
    case kActWithNotEqual:
    case kActWithLessEqual:
    case kActWithGreaterEqual:
    case kActWithLess:
    case kActWithGreater: {
        static constexpr int32_t kOps[] = {coEqual,        coNotEqual, coLessEqual,
                                           coGreaterEqual, coLess,     coGreater};
        // The six action codes must be consecutive and in this order for the index to pick the
        // matching operator.
        crit->op = kOps[action - kActWithEqual];
        return;
    }
    case kActWithIs:
        crit->op = coIsNull;
        return;
    case kActWithIsNot:
        crit->op = coIsNotNull;
        return;
    case kActWithNot:
        // NOT is recorded as coNotIn for now: a following IN keeps it, and a following BETWEEN
        // turns it into the negated form coBetween + 4.
        crit->op = coNotIn;
        return;
    case kActWithIn:
        if (crit->op != coNotIn)
            crit->op = coIn;
        return;
    case kActWithBetween:
        // BETWEEN codes are coBetween plus bits: 4 for NOT, 2 for an open lower end, 1 for an open
        // upper end.
        crit->op = crit->op == coNotIn ? coBetween + 4 : coBetween;
        return;
    case kActWithRangeOpen:
        // Only a BETWEEN with no open bit yet, coBetween or coBetween + 4, takes the lower-open
        // bit 2.
        if (crit->op == coBetween || crit->op == coBetween + 4)
            crit->op += 2;
        return;
    case kActWithEndOpenRange:
        // The upper-open bit 1 is added once, and the value just read becomes the upper bound.
        if (crit->op >= coBetween && crit->op < coBetween + 8 && (crit->op & 1) == 0)
            crit->op += 1;
        crit->upper = crit->current;
        return;
    // Each WITH value is converted into crit->current first; the action that follows copies it to
    // a bound or into the IN lists.
    case kActWithValue:
        return ConvertCriterionValue();
    case kActWithRangeLower:
    case kActWithInRangeLower:
        crit->lower = crit->current;
        return;
    case kActWithEndClosedRange:
        crit->upper = crit->current;
        return;
    case kActEndWith:
        return CompileCriteria();
    case kActWithNegateNext:
        m_negate = true;
        return;
    case kActWithInValue:
        crit->inValues.push_back({crit->current});
        return;
    case kActWithInRange:
        crit->inRanges.push_back({crit->lower, crit->current});
        return;
    case kActNotOpt:
        links.optimise = false;
        return;
    default:
        return Fail(peCritical);
    }
}

void CSQLParser::ConditionAction(uint8_t action, bool matched) {
    switch (action) {
    case kActPushField: {
        TFieldUse use;
        // matched is true when this action sits on the terminal that consumed a field name after a
        // dot, with the table in kFirstName; otherwise kFirstName holds a lone field.
        bool found = matched
                         ? m_links->FindFromField(m_names[kFirstName].c_str(), m_token.text, &use)
                         : m_links->FindFromField(nullptr, m_names[kFirstName].c_str(), &use);
        if (!found)
            return Fail(peInvalidField);
        // PUSH carries the field ID as its value, and AddWhereField records that the condition
        // reads this field.
        Emit(opPush, use.field->type, use.field->fieldId);
        m_links->AddWhereField(use);
        ResetNames();
        return;
    }
    case kActPushLiteral: {
        // Every pushed literal counts towards the current IN list's entries.
        ++m_inCount;
        bool negate = m_negate;
        m_negate = false;
        switch (m_token.code) {
        case tkString:
            // A minus sign before a string literal is a type error.
            if (negate)
                return Fail(peIncompTypes);
            return Emit(opPushC, kTypeVarChar, 0, m_token.text);
        case tkIntNumber: {
            uint64_t v = static_cast<uint64_t>(m_token.intValue);
            return EmitConstant(negate ? Negated(v) : v);
        }
        case tkFloatNumber: {
            uint8_t error = m_pcode->EmitDouble(negate ? -m_token.floatValue : m_token.floatValue);
            if (error != peNoErr)
                Fail(error);
            return;
        }
        default:
            return Fail(peCritical);
        }
    }
    case kActPushTrue:
    case kActPushFalse:
        ++m_inCount;
        return Emit(opPushC, kTypeBool, action == kActPushTrue ? 1 : 0);
    case kActEmitDate:
    case kActEmitTime:
        return Emit(action);
    // Each literal adds one entry and each marker adds one: marker 1 follows a single value,
    // marker 2 a range's two bounds. A list of 3 and a range 5 to 8 ends with m_inCount 5, the
    // count the IN check expects.
    case kActBeginInList:
        m_inCount = 0;
        return;
    case kActInListValue:
    case kActInListRange:
        EmitConstant(action == kActInListValue ? 1 : 2);
        ++m_inCount;
        return;
    case kActEndInList:
        // ResetNames also zeroes m_inCount for the next list.
        EmitConstant(m_inCount);
        ResetNames();
        return;
    case kActNegateNext:
        m_negate = true;
        return;
    case kActLowerOpen:
        // Open ends stay on the stack object until the BETWEEN ends.
        m_pcode->Stack().lowerOpen = true;
        return;
    case kActUpperOpen:
        m_pcode->Stack().upperOpen = true;
        return;
    case kActEndNotBetween:
    case kActEndBetween: {
        CStackMem& stack = m_pcode->Stack();
        // Mode bits are 1 for NOT, 2 for an open lower end and 4 for an open upper end, a
        // different layout from the WITH criterion codes. The flags are cleared for the next
        // BETWEEN.
        uint64_t mode = (action == kActEndNotBetween ? 1 : 0) | (stack.lowerOpen ? 2 : 0) |
                        (stack.upperOpen ? 4 : 0);
        stack.lowerOpen = stack.upperOpen = false;
        EmitConstant(mode);
        return;
    }
    default:
        // These action codes equal their opcodes and are emitted as they stand.
        if (action >= kActEmitNeg && action <= kActEmitIn)
            return Emit(action);
        return Fail(peCritical);
    }
}

// A WITH value in the criterion's field type, range-checked for the
// narrower integer fields.
void CSQLParser::ConvertCriterionValue() {
    // StatementAction reaches this only after CurrentCriterion returned a criterion.
    CWithCrit& crit = *CurrentCriterion();
    bool negate = m_negate;
    m_negate = false;
    uint32_t literal;
    switch (m_token.code) {
    case tkString:
        literal = kTypeVarChar;
        break;
    case tkIntNumber:
        literal = kTypeQWord;
        break;
    case tkFloatNumber:
        literal = kTypeDouble;
        break;
    default:
        return Fail(peCritical);
    }
    uint32_t field = crit.type;
    // A literal fits a field of its own type, any numeric field if it is numeric, or a date/time
    // field if it is a string, which must then parse as one.
    bool fits = literal == field || (IsNumericType(literal) && IsNumericType(field)) ||
                (literal == kTypeVarChar && field == kTypeDateTime);
    if (!fits)
        return Fail(peIncompTypes);
    bool floatField = field == kTypeFloat || field == kTypeDouble;
    // A float literal needs a Float or Double field, so 2.5 against an Integer field is
    // incompatible.
    if (literal == kTypeDouble && !floatField)
        return Fail(peIncompTypes);

    TCritValue value;
    if (literal == kTypeVarChar) {
        if (field == kTypeDateTime) {
            uint64_t native;
            uint8_t error = ParseDateTimeLiteral(m_syntax, m_token.text, &native);
            if (error != peNoErr)
                return Fail(error);
            value.intValue = static_cast<int64_t>(native);
        } else {
            value.text = m_token.text;
        }
    } else if (literal == kTypeDouble) {
        value.floatValue = negate ? -m_token.floatValue : m_token.floatValue;
    } else {
        uint64_t bits = static_cast<uint64_t>(m_token.intValue);
        int64_t v = static_cast<int64_t>(negate ? Negated(bits) : bits);
        if (floatField) {
            value.floatValue = static_cast<double>(v);
        } else {
            value.intValue = v;
            // Integer fields narrower than 64 bits are range-checked, so 300 for a Byte field or
            // -1 for a Word field fails with peNumOverflow. Other integer types take the value
            // unchecked.
            int64_t low = 0, high = 0;
            bool checked = true;
            switch (field) {
            case kTypeByte:
                low = 0, high = 255;
                break;
            case kTypeSmallInt:
                low = -32767, high = 32767;
                break;
            case kTypeInteger:
                low = -2147483647, high = 2147483647;
                break;
            case kTypeWord:
                low = 0, high = 65535;
                break;
            case kTypeDWord:
                low = 0, high = 4294967295;
                break;
            default:
                checked = false;
                break;
            }
            if (checked && (v < low || v > high))
                return Fail(peNumOverflow);
        }
    }
    crit.current = std::move(value);
}

// Pushes the criterion's field as a PUSH and records it as a field the condition reads.
void CSQLParser::PushCriterionField(const CWithCrit& crit) {
    Emit(opPush, crit.field->type, crit.field->fieldId);
    m_links->AddWhereField({crit.table, crit.field, true});
}

// Pushes a criterion constant in the form its field type needs: integers as QWord constants, Float
// and Double through EmitDouble, text and date/times as PUSHC.
void CSQLParser::PushCriterionValue(const CWithCrit& crit, const TCritValue& value) {
    uint32_t type = crit.field->type;
    if (IsIntegerType(type))
        return EmitConstant(static_cast<uint64_t>(value.intValue));
    if (type == kTypeFloat || type == kTypeDouble) {
        uint8_t error = m_pcode->EmitDouble(value.floatValue);
        if (error != peNoErr)
            Fail(error);
        return;
    }
    if (type == kTypeVarChar)
        return Emit(opPushC, kTypeVarChar, 0, value.text.c_str());
    if (type == kTypeDateTime)
        return Emit(opPushC, kTypeDateTime, static_cast<uint64_t>(value.intValue));
    Fail(peCritical);
}

void CSQLParser::CompileCriterion(CWithCrit& crit) {
    PushCriterionField(crit);
    if (m_actionState != peNoErr)
        return;
    int32_t op = crit.op;
    if (op == coIsNull || op == coIsNotNull)
        return Emit(op == coIsNull ? opIsNull : opNotNull);
    // op - coEqual indexes kCompare, so the codes from coEqual to coLess must run in this table's
    // order.
    if (op >= coEqual && op <= coLess) {
        static constexpr uint8_t kCompare[] = {opEqual,  opNotEqu,  opGrtEqu,
                                               opLowEqu, opGreater, opLower};
        PushCriterionValue(crit, crit.current);
        return Emit(kCompare[op - coEqual]);
    }
    if (op >= coBetween && op < coBetween + 8) {
        // BETWEEN becomes two comparisons on the field, which is pushed twice: field >= lower AND
        // field <= upper, each made strict by its open bit. NOT BETWEEN uses the complements
        // joined by OR, so a closed NOT BETWEEN 1 AND 5 gives field < 1 OR field > 5.
        int32_t bits = op - coBetween;
        bool upperOut = bits & 1, lowerOut = bits & 2, negated = bits & 4;
        PushCriterionValue(crit, crit.lower);
        if (negated)
            Emit(lowerOut ? opLowEqu : opLower);
        else
            Emit(lowerOut ? opGreater : opGrtEqu);
        PushCriterionField(crit);
        PushCriterionValue(crit, crit.upper);
        if (negated)
            Emit(upperOut ? opGrtEqu : opGreater);
        else
            Emit(upperOut ? opLower : opLowEqu);
        return Emit(negated ? opOr : opAnd);
    }
    if (op == coIn || op == coNotIn) {
        for (const CInListVal& v : crit.inValues) {
            PushCriterionValue(crit, v.value);
            EmitConstant(1);
        }
        for (const CInListBound& b : crit.inRanges) {
            PushCriterionValue(crit, b.lower);
            PushCriterionValue(crit, b.upper);
            EmitConstant(2);
        }
        // The count covers two items per value (value and marker 1) and three per range (two
        // bounds and marker 2), the layout Check expects for IN.
        EmitConstant(2 * uint64_t(crit.inValues.size()) + 3 * uint64_t(crit.inRanges.size()));
        Emit(opIn);
        if (op == coNotIn)
            Emit(opNot);
        return;
    }
    Fail(peCritical);
}

void CSQLParser::CompileCriteria() {
    CLinkLists& links = *m_links;
    std::vector<CWithCrit*> compiled;
    for (int32_t i = 0; i < links.CriterionCount(); ++i) {
        CWithCrit& crit = links.Criterion(i);
        if (crit.field == nullptr || crit.link == nullptr)
            return Fail(peCritical);
        // When optimising, criteria on key fields go to their table link and are marked
        // handedToLink; the rest are compiled into the condition.
        if (links.optimise && crit.field->keyFlags != 0) {
            crit.handedToLink = true;
            crit.link->Criteria().push_back(crit);
        } else {
            compiled.push_back(&crit);
        }
    }
    if (compiled.empty())
        return;
    // The WHERE result goes back under the criteria so that one more AND
    // can join them to it.
    if (m_haveWhere)
        m_pcode->Stack().Push(m_whereResult);
    // Compiled criteria are ANDed left to right as they are built. The restored WHERE item still
    // names the WHERE's last instruction, so the final AND sets that instruction's short circuit.
    // WHERE w with criteria c1 and c2 gives w c1 c2 AND AND.
    for (size_t i = 0; i < compiled.size() && m_actionState == peNoErr; ++i) {
        CompileCriterion(*compiled[i]);
        if (i > 0)
            Emit(opAnd);
    }
    if (m_haveWhere)
        Emit(opAnd);
    // The combined Boolean replaces the WHERE result, so the condition holds the compiled criteria
    // even without a WHERE clause.
    if (m_actionState == peNoErr) {
        CStackItem result;
        m_pcode->Stack().Pop(&result);
        m_whereResult = result;
        m_haveWhere = true;
    }
}

} // namespace kdm::sql
