/*
 * Defines the SQL grammar as one constant table of nodes and loads it into CSQLSyntax. Each row
 * either matches one token or character class, or calls the subgraph that starts at another row.
 * When a row matches, the walk goes to next; when it does not, the walk goes to alt; kNoNode in
 * those fields means return to the caller or give up. Actions from syntax_actions.h sit on the
 * rows that match, so the order in which rows match is the order in which the scanner or parser
 * receives actions. Rows refer to each other by their position in kGraph, so every number in a row
 * depends on the rows before it.
 */
#include "sql/sql_syntax.h"

#include "sql/sql_tokens.h"
#include "sql/syntax_actions.h"

namespace kdm::sql {

namespace {

// One grammar node as written in the table: either a terminal that matches one token, or a
// nonterminal that runs the subgraph starting at row sub and, once that subgraph returns,
// continues at next.
struct Row {
    // Says which of token and sub counts; T rows set it true and R rows set it false.
    bool terminal;
    // From row 240 on, this holds a character class of a number or date/time literal rather than a
    // scanned token. tkEmpty rows stand where a step only has to run its action or return without
    // needing a further token, as row 26 fires kActNoJoin when no JOIN follows.
    uint8_t token; // terminals
    int32_t sub;   // nonterminals
    // Row to go to after this row matches. kNoNode (RET) ends the current subgraph and resumes at
    // the calling R row's next. Loops are back edges: row 17 goes back to 14 after a comma, so
    // select items repeat.
    int32_t next;
    // Row to try at the same input when this row does not match. Chains of alts form choices, and
    // an alt equal to next makes a token optional, as with tkOuter at row 24 (both 25). In the
    // date/time rows, one or two digits followed by a non-digit fall through to row 273, which
    // expects ':' and so reads a time with no date; a third digit commits to a four-digit year,
    // since row 261 has no alt.
    int32_t alt;
    // Runs when the row matches, in walk order. For example, 12.5E-3 through the number rows gives
    // Digit, Digit, DecimalPoint, Digit, Exponent, ExponentMinus, Digit and then EndFloat (rows
    // 240, 246, 247, 248, 250, 254, 252, 255).
    uint8_t action;
};

// RET and FAIL share one value and differ only by the field they sit in: in next it means return,
// in alt it means no choice is left.
constexpr int32_t RET = kNoNode;
constexpr int32_t FAIL = kNoNode;

// The default kActNone gives a row that only steers the walk, such as row 2's FROM.
constexpr Row T(uint8_t token, int32_t next, int32_t alt, SyntaxAction action = kActNone) {
    return {true, token, kNoNode, next, alt, action};
}
// Nonterminal rows carry no token and never an action, so an action that belongs after a call sits
// in a following tkEmpty row. For example, row 92 emits kActEmitOr once the right-hand AND-term
// called at row 91 has returned.
constexpr Row R(int32_t sub, int32_t next, int32_t alt) {
    return {false, 0, sub, next, alt, kActNone};
}

// An EXTRACT... function at node b: keyword, "(", condition, ")".
#define KDM_EXTRACT(kw, b, alt, action)                                                            \
    T(kw, b + 1, alt), T(tkLParen, b + 2, FAIL), R(89, b + 3, FAIL), T(tkRParen, RET, FAIL, action)

constexpr Row kGraph[] = {
    // statement
    /*0*/ R(87, 1, FAIL),
    R(13, 2, FAIL),
    T(tkFrom, 3, FAIL),
    R(21, 4, FAIL),
    /*4*/ T(tkWhere, 5, 7),
    R(89, 6, FAIL),
    T(tkEmpty, 7, FAIL, kActEndWhere),
    T(tkOrder, 8, 10),
    /*8*/ T(tkBy, 9, FAIL),
    R(39, 10, FAIL),
    T(tkWith, 11, 12, kActWith),
    R(47, RET, FAIL),
    /*12*/ T(tkEmpty, RET, FAIL),
    // select list
    /*13*/ T(tkStar, RET, 14, kActSelectAll),
    T(tkIdent, 15, FAIL, kActFirstName),
    T(tkDot, 16, 18),
    /*16*/ T(tkStar, 17, 19, kActSelectTableAll),
    T(tkComma, 14, 20),
    T(tkEmpty, 17, FAIL, kActSelectField),
    /*19*/ T(tkIdent, 17, FAIL, kActSelectTableField),
    T(tkEmpty, RET, FAIL),
    // from list
    /*21*/ T(tkIdent, 22, FAIL, kActFromTable),
    T(tkLeft, 24, 23, kActLeft),
    T(tkRight, 24, 24, kActRight),
    /*24*/ T(tkOuter, 25, 25, kActOuter),
    T(tkJoin, 27, 26, kActJoin),
    T(tkEmpty, 28, FAIL, kActNoJoin),
    /*27*/ R(30, 28, FAIL),
    T(tkComma, 21, 29),
    T(tkEmpty, RET, FAIL, kActEndFromList),
    // join condition
    /*30*/ T(tkIdent, 31, FAIL, kActJoinTable),
    T(tkOn, 32, FAIL),
    T(tkIdent, 33, FAIL, kActOnLeftTable),
    /*33*/ T(tkDot, 34, FAIL),
    T(tkIdent, 35, FAIL, kActOnLeftField),
    T(tkEqual, 36, FAIL),
    /*36*/ T(tkIdent, 37, FAIL, kActOnRightTable),
    T(tkDot, 38, FAIL),
    T(tkIdent, RET, FAIL, kActOnRightField),
    // order list
    /*39*/ T(tkIdent, 40, FAIL, kActFirstName),
    T(tkDot, 41, 42),
    T(tkIdent, 42, FAIL, kActSecondName),
    /*42*/ T(tkAsc, 43, 45, kActAscending),
    T(tkEmpty, 44, FAIL, kActOrderField),
    T(tkComma, 39, 46),
    /*45*/ T(tkDesc, 43, 43, kActDescending),
    T(tkEmpty, RET, FAIL),
    // with list
    /*47*/ T(tkIdent, 48, FAIL, kActWithTable),
    T(tkDot, 49, FAIL),
    T(tkIdent, 50, FAIL, kActWithField),
    /*50*/ R(62, 51, 52),
    R(68, 60, FAIL),
    T(tkIs, 53, 55, kActWithIs),
    /*53*/ T(tkNot, 54, 54, kActWithIsNot),
    T(tkNull, 60, FAIL),
    T(tkNot, 56, 56, kActWithNot),
    /*56*/ T(tkIn, 57, 58, kActWithIn),
    R(79, 60, FAIL),
    T(tkBetween, 59, FAIL, kActWithBetween),
    /*59*/ R(72, 60, FAIL),
    T(tkAnd, 47, 61, kActWithAnd),
    T(tkEmpty, RET, FAIL, kActEndWith),
    // with operator
    /*62*/ T(tkEqual, RET, 63, kActWithEqual),
    T(tkNotEqual, RET, 64, kActWithNotEqual),
    T(tkLessEqual, RET, 65, kActWithLessEqual),
    /*65*/ T(tkGreaterEqual, RET, 66, kActWithGreaterEqual),
    T(tkLess, RET, 67, kActWithLess),
    T(tkGreater, RET, FAIL, kActWithGreater),
    // with value
    /*68*/ T(tkString, RET, 69, kActWithValue),
    T(tkMinus, 70, 70, kActWithNegateNext),
    T(tkIntNumber, RET, 71, kActWithValue),
    /*71*/ T(tkFloatNumber, RET, FAIL, kActWithValue),
    // with range
    /*72*/ T(tkLParen, 73, 77, kActWithRangeOpen),
    R(68, 74, FAIL),
    T(tkComma, 75, FAIL, kActWithRangeLower),
    /*75*/ R(68, 76, FAIL),
    T(tkRParen, RET, 78, kActWithEndOpenRange),
    T(tkLBracket, 73, FAIL),
    /*78*/ T(tkRBracket, RET, FAIL, kActWithEndClosedRange),
    // with IN list
    /*79*/ T(tkLParen, 80, FAIL),
    R(68, 81, FAIL),
    T(tkTo, 82, 85, kActWithInRangeLower),
    /*82*/ R(68, 83, FAIL),
    T(tkEmpty, 84, FAIL, kActWithInRange),
    T(tkComma, 80, 86),
    /*85*/ T(tkEmpty, 84, FAIL, kActWithInValue),
    T(tkRParen, RET, FAIL),
    // NOTOPT SELECT
    /*87*/ T(tkNotOpt, 88, 88, kActNotOpt),
    T(tkSelect, RET, FAIL),
    // condition
    /*89*/ R(94, 90, FAIL),
    T(tkOr, 91, 93),
    R(94, 92, FAIL),
    /*92*/ T(tkEmpty, 90, FAIL, kActEmitOr),
    T(tkEmpty, RET, FAIL),
    // and-term
    /*94*/ R(99, 95, FAIL),
    T(tkAnd, 96, 98),
    R(99, 97, FAIL),
    /*97*/ T(tkEmpty, 95, FAIL, kActEmitAnd),
    T(tkEmpty, RET, FAIL),
    // comparison
    /*99*/ R(130, 100, FAIL),
    T(tkEqual, 101, 103),
    R(130, 102, FAIL),
    /*102*/ T(tkEmpty, RET, FAIL, kActEmitEqual),
    T(tkLess, 104, 106),
    R(130, 105, FAIL),
    /*105*/ T(tkEmpty, RET, FAIL, kActEmitLower),
    T(tkGreater, 107, 109),
    R(130, 108, FAIL),
    /*108*/ T(tkEmpty, RET, FAIL, kActEmitGreater),
    T(tkLessEqual, 110, 112),
    R(130, 111, FAIL),
    /*111*/ T(tkEmpty, RET, FAIL, kActEmitLowEqu),
    T(tkGreaterEqual, 113, 115),
    R(130, 114, FAIL),
    /*114*/ T(tkEmpty, RET, FAIL, kActEmitGrtEqu),
    T(tkNotEqual, 116, 118),
    R(130, 117, FAIL),
    /*117*/ T(tkEmpty, RET, FAIL, kActEmitNotEqu),
    T(tkIs, 119, 122),
    T(tkNot, 120, 121),
    /*120*/ T(tkNull, RET, FAIL, kActEmitNotNull),
    T(tkNull, RET, FAIL, kActEmitIsNull),
    T(tkNot, 123, 126),
    /*123*/ T(tkLike, 124, 225),
    R(130, 125, FAIL),
    T(tkEmpty, RET, FAIL, kActEmitNotLike),
    /*126*/ T(tkLike, 127, 228),
    R(130, 128, FAIL),
    T(tkEmpty, RET, FAIL, kActEmitLike),
    /*129*/ T(tkEmpty, RET, FAIL),
    // simple
    /*130*/ R(138, 131, FAIL),
    T(tkPlus, 132, 134),
    R(138, 133, FAIL),
    /*133*/ T(tkEmpty, 131, FAIL, kActEmitAdd),
    T(tkMinus, 135, 137),
    R(138, 136, FAIL),
    /*136*/ T(tkEmpty, 131, FAIL, kActEmitSub),
    T(tkEmpty, RET, FAIL),
    // term
    /*138*/ R(146, 139, FAIL),
    T(tkStar, 140, 142),
    R(146, 141, FAIL),
    /*141*/ T(tkEmpty, 139, FAIL, kActEmitMul),
    T(tkSlash, 143, 145),
    R(146, 144, FAIL),
    /*144*/ T(tkEmpty, 139, FAIL, kActEmitDiv),
    T(tkEmpty, RET, FAIL),
    // factor
    /*146*/ R(151, 147, FAIL),
    T(tkConcat, 148, 150),
    R(151, 149, FAIL),
    /*149*/ T(tkEmpty, 147, FAIL, kActEmitConcat),
    T(tkEmpty, RET, FAIL),
    // primary
    /*151*/ T(tkIdent, 205, 152, kActFirstName),
    T(tkIntNumber, RET, 153, kActPushLiteral),
    T(tkFloatNumber, RET, 154, kActPushLiteral),
    /*154*/ T(tkString, RET, 155, kActPushLiteral),
    T(tkTrue, RET, 156, kActPushTrue),
    T(tkFalse, RET, 157, kActPushFalse),
    /*157*/ T(tkMinus, 161, 158),
    T(tkNot, 163, 159),
    T(tkLParen, 165, 160),
    /*160*/ R(167, RET, FAIL),
    R(151, 162, FAIL),
    T(tkEmpty, RET, FAIL, kActEmitNeg),
    /*163*/ R(151, 164, FAIL),
    T(tkEmpty, RET, FAIL, kActEmitNot),
    R(89, 166, FAIL),
    /*166*/ T(tkRParen, RET, FAIL),
    // functions
    /*167*/ T(tkDate, 168, 170),
    T(tkLParen, 169, FAIL),
    T(tkRParen, RET, FAIL, kActEmitDate),
    /*170*/ T(tkTime, 171, 173),
    T(tkLParen, 172, FAIL),
    T(tkRParen, RET, FAIL, kActEmitTime),
    /*173*/ KDM_EXTRACT(tkExtractYear, 173, 177, kActEmitExtractYear),
    /*177*/ KDM_EXTRACT(tkExtractMonth, 177, 181, kActEmitExtractMonth),
    /*181*/ KDM_EXTRACT(tkExtractDay, 181, 185, kActEmitExtractDay),
    /*185*/ KDM_EXTRACT(tkExtractHour, 185, 189, kActEmitExtractHour),
    /*189*/ KDM_EXTRACT(tkExtractMin, 189, 193, kActEmitExtractMin),
    /*193*/ KDM_EXTRACT(tkExtractSec, 193, 197, kActEmitExtractSec),
    /*197*/ KDM_EXTRACT(tkExtractMsec, 197, 201, kActEmitExtractMsec),
    /*201*/ T(tkUpper, 202, FAIL),
    T(tkLParen, 203, FAIL),
    R(89, 204, FAIL),
    /*204*/ T(tkRParen, RET, FAIL, kActEmitUpper),
    // field operand
    /*205*/ T(tkDot, 206, 207),
    T(tkIdent, RET, FAIL, kActPushField),
    T(tkEmpty, RET, FAIL, kActPushField),
    // IN list
    /*208*/ T(tkIn, 209, 129),
    R(210, 222, FAIL),
    T(tkLParen, 223, FAIL, kActBeginInList),
    /*211*/ T(tkIntNumber, 214, 212, kActPushLiteral),
    T(tkFloatNumber, 214, 213, kActPushLiteral),
    T(tkString, 214, FAIL, kActPushLiteral),
    /*214*/ T(tkTo, 224, 221),
    T(tkIntNumber, 220, 216, kActPushLiteral),
    T(tkFloatNumber, 220, 217, kActPushLiteral),
    /*217*/ T(tkString, 220, FAIL, kActPushLiteral),
    T(tkComma, 223, 219),
    T(tkRParen, RET, FAIL, kActEndInList),
    /*220*/ T(tkEmpty, 218, FAIL, kActInListRange),
    T(tkEmpty, 218, FAIL, kActInListValue),
    T(tkEmpty, RET, FAIL, kActEmitIn),
    /*223*/ T(tkMinus, 211, 211, kActNegateNext),
    T(tkMinus, 215, 215, kActNegateNext),
    // BETWEEN
    /*225*/ T(tkBetween, 226, FAIL),
    R(231, 227, FAIL),
    T(tkEmpty, 238, FAIL, kActEndNotBetween),
    /*228*/ T(tkBetween, 229, 208),
    R(231, 230, FAIL),
    T(tkEmpty, 239, FAIL, kActEndBetween),
    /*231*/ T(tkLParen, 233, 232, kActLowerOpen),
    T(tkLBracket, 233, FAIL),
    R(130, 234, FAIL),
    /*234*/ T(tkComma, 235, FAIL),
    R(130, 236, FAIL),
    T(tkRParen, RET, 237, kActUpperOpen),
    /*237*/ T(tkRBracket, RET, FAIL),
    T(tkEmpty, RET, FAIL, kActEmitBetween),
    T(tkEmpty, RET, FAIL, kActEmitBetween),
    // number, over character classes
    /*240*/ T(tkDigit, 241, FAIL, kActDigit),
    T(tkHex, 242, 246, kActHexPrefix),
    T(tkHexDigit, 242, 243, kActHexDigit),
    /*243*/ T(tkDigit, 242, 244, kActHexDigit),
    T(tkExponent, 242, 245, kActHexDigit),
    T(tkEmpty, RET, FAIL, kActEndHex),
    /*246*/ T(tkDigit, 246, 247, kActDigit),
    T(tkDot, 248, 256, kActDecimalPoint),
    T(tkDigit, 249, FAIL, kActDigit),
    /*249*/ T(tkDigit, 249, 250, kActDigit),
    T(tkExponent, 251, 255, kActExponent),
    T(tkPlus, 252, 254),
    /*252*/ T(tkDigit, 253, FAIL, kActDigit),
    T(tkDigit, 253, 255, kActDigit),
    T(tkMinus, 252, 252, kActExponentMinus),
    /*255*/ T(tkEmpty, RET, FAIL, kActEndFloat),
    T(tkExponent, 251, 257, kActExponent),
    T(tkEmpty, RET, FAIL, kActEndDecimal),
    // date/time literal, over character classes
    /*258*/ T(tkDigit, 259, FAIL, kActDigit),
    T(tkDigit, 260, 273, kActDigit),
    T(tkDigit, 261, 273, kActDigit),
    /*261*/ T(tkDigit, 262, FAIL, kActDigit),
    T(tkSlash, 263, FAIL, kActYear),
    T(tkDigit, 264, FAIL, kActDigit),
    /*264*/ T(tkDigit, 265, 265, kActDigit),
    T(tkSlash, 266, FAIL, kActMonth),
    T(tkDigit, 267, FAIL, kActDigit),
    /*267*/ T(tkDigit, 268, 268, kActDigit),
    T(tkEmpty, 269, FAIL, kActDay),
    T(tkSpace, 270, 285),
    /*270*/ T(tkSpace, 270, 271),
    T(tkDigit, 272, 285, kActDigit),
    T(tkDigit, 273, 273, kActDigit),
    /*273*/ T(tkColon, 274, FAIL, kActHour),
    T(tkDigit, 275, FAIL, kActDigit),
    T(tkDigit, 276, 276, kActDigit),
    /*276*/ T(tkColon, 277, FAIL, kActMinute),
    T(tkDigit, 278, FAIL, kActDigit),
    T(tkDigit, 279, 279, kActDigit),
    /*279*/ T(tkEmpty, 280, FAIL, kActSecond),
    T(tkComma, 281, 285),
    T(tkDigit, 282, FAIL, kActDigit),
    /*282*/ T(tkDigit, 283, 284, kActDigit),
    T(tkDigit, 284, 284, kActDigit),
    T(tkEmpty, 285, FAIL, kActMillisecond),
    /*285*/ T(tkSpace, 285, 286),
    T(tkStringEnd, RET, FAIL, kActEndDateTime),
};

#undef KDM_EXTRACT

// Indexes are written out by hand throughout, so inserting or removing a row shifts every later
// index and every reference to it, as well as kNodeCount. This assert checks only the count.
static_assert(sizeof kGraph / sizeof kGraph[0] == CSQLSyntax::kNodeCount);

} // namespace

// Copies the table row for row into m_nodes and gives each node its own index, so node i is
// kGraph[i] and every next, alt and sub still names the same row.
CSQLSyntax::CSQLSyntax() {
    for (int32_t i = 0; i < kNodeCount; ++i) {
        const Row& r = kGraph[i];
        // The field order here differs from Row's: index, next, alt, sub, then terminal, token and
        // action.
        m_nodes[i] = {i, r.next, r.alt, r.sub, r.terminal, r.token, r.action};
    }
}

} // namespace kdm::sql
