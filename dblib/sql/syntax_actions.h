// The actions the syntax graph attaches to its nodes: what the scanner or
// the parser does when a node matches. One list for the graph and both
// readers, so a statement can be followed from a node to its action by
// name. The numbers are fixed: the expression actions are the p-code
// opcodes they emit, and the ranges below are read as ranges.
#pragma once

#include <cstdint>

#include "sql/pcode.h"

namespace kdm::sql {

enum SyntaxAction : uint8_t {
    kActNone = 0,

    // Expressions (the parser's condition actions).
    kActPushField = 1,   // field operand; qualified when the node matched
    kActPushLiteral = 2, // number or string, negated after kActNegateNext
    kActEmitNeg = opNeg,
    kActEmitNot = opNot,
    kActEmitExtractYear = opExYear,
    kActEmitExtractMonth = opExMonth,
    kActEmitExtractDay = opExDay,
    kActEmitExtractHour = opExHour,
    kActEmitExtractMin = opExMin,
    kActEmitExtractSec = opExSec,
    kActEmitExtractMsec = opExMsec,
    kActEmitUpper = opUpper,
    kActEmitNotNull = opNotNull,
    kActEmitIsNull = opIsNull,
    kActEmitOr = opOr,
    kActEmitAnd = opAnd,
    kActEmitEqual = opEqual,
    kActEmitLower = opLower,
    kActEmitGreater = opGreater,
    kActEmitLowEqu = opLowEqu,
    kActEmitGrtEqu = opGrtEqu,
    kActEmitNotEqu = opNotEqu,
    kActEmitAdd = opAdd,
    kActEmitSub = opSub,
    kActEmitMul = opMul,
    kActEmitDiv = opDiv,
    kActEmitConcat = opConcat,
    kActEmitNotLike = opNotLike,
    kActEmitLike = opLike,
    kActEmitBetween = opBetween,
    kActEmitIn = opIn,

    // Number literals (the scanner), over character classes.
    kActDigit = 32, // also a date/time literal's digit
    kActHexDigit = 33,
    kActDecimalPoint = 34,
    kActExponent = 35,
    kActExponentMinus = 36,
    kActEndFloat = 37,
    kActEndDecimal = 38,
    kActHexPrefix = 39,
    kActEndHex = 40,

    // Date/time literals: each ends one part, in this order.
    kActYear = 41,
    kActMonth = 42,
    kActDay = 43,
    kActHour = 44,
    kActMinute = 45,
    kActSecond = 46,
    kActMillisecond = 47,
    kActEndDateTime = 48,

    // The statement: select list, FROM list and joins, ORDER BY.
    kActFirstName = 49,  // starts a name: table, or a lone field
    kActSecondName = 50, // the field after the dot
    kActAscending = 51,
    kActDescending = 52,
    kActOrderField = 53,
    kActFromTable = 54,
    kActJoinTable = 55,
    kActOnLeftTable = 56,
    kActOnLeftField = 57,
    kActOnRightTable = 58,
    kActOnRightField = 59,
    kActLeft = 60,
    kActRight = 61,
    kActJoin = 62,
    kActNoJoin = 63, // LEFT or RIGHT without JOIN fails here
    kActOuter = 64,
    kActSelectAll = 65,
    kActEndFromList = 66,
    kActSelectField = 67,
    kActSelectTableField = 68,
    kActSelectTableAll = 69,
    kActEndWhere = 70,

    // More expression actions.
    kActPushTrue = 71,
    kActPushFalse = 72,
    kActEmitDate = opDate,
    kActEmitTime = opTime,
    kActBeginInList = 75,
    kActInListValue = 76,
    kActInListRange = 77,
    kActEndInList = 78,
    kActNegateNext = 79,
    kActLowerOpen = 80,
    kActUpperOpen = 81,
    kActEndNotBetween = 82,
    kActEndBetween = 83,

    // WITH criteria.
    kActWith = 84,
    kActWithTable = 85,
    kActWithField = 86,
    kActWithAnd = 87,
    kActWithEqual = 88, // to kActWithGreater: in the order of the comparisons
    kActWithNotEqual = 89,
    kActWithLessEqual = 90,
    kActWithGreaterEqual = 91,
    kActWithLess = 92,
    kActWithGreater = 93,
    kActWithIs = 94,
    kActWithIsNot = 95,
    kActWithNot = 96,
    kActWithIn = 97,
    kActWithBetween = 98,
    kActWithRangeOpen = 99, // "(" rather than "["
    kActWithEndOpenRange = 100,
    kActWithValue = 101,
    kActWithRangeLower = 102,
    kActWithEndClosedRange = 103,
    kActEndWith = 104,
    kActWithNegateNext = 105,
    kActWithInValue = 106,
    kActWithInRange = 107,
    kActWithInRangeLower = 108,
    kActNotOpt = 109,
};

} // namespace kdm::sql
