/*
 * Maps token codes to their keyword or printed text, maps parser error codes to names, and fills
 * the error report that callers of the engine receive. The three tables are indexed directly by
 * code, and static_asserts tie their lengths to the enums in sql_tokens.h, so their order must
 * follow those enums.
 */
#include "sql/sql_tokens.h"

#include <cstdio>
#include <cstring>

#include "frame/exceptions.h"

namespace kdm::sql {

namespace {

// Entry i is keyword code i+1, in Token's order from tkSelect to tkNotOpt. KeywordText,
// KeywordCode and TokenName all index it that way.
constexpr const char* kKeywords[kKeywordCount] = {
    "SELECT",     "FROM",       "WHERE",       "INNER",        "JOIN",       "AND",
    "OR",         "COUNT",      "MIN",         "MAX",          "AVG",        "ORDER",
    "BY",         "ASC",        "DESC",        "TRUE",         "FALSE",      "NOT",
    "DATE",       "TIME",       "EXTRACTYEAR", "EXTRACTMONTH", "EXTRACTDAY", "EXTRACTHOUR",
    "EXTRACTMIN", "EXTRACTSEC", "EXTRACTMSEC", "UPPER",        "IS",         "NULL",
    "LIKE",       "ON",         "LEFT",        "RIGHT",        "OUTER",      "WITH",
    "IN",         "TO",         "BETWEEN",     "NOTOPT",
};

// Printed names of the codes after the keywords, from 41 on.
constexpr const char* kOtherTokens[] = {
    "=",       "<",     ">",      "+",     "-",   "*",     "/",     "<=",     ">=",    "<>",
    "||",      "(",     ")",      ",",     ".",   "[",     "]",     "IDENT",  "STR",   "INTNUMB",
    "FLTNUMB", "DIGIT", "HEXDIG", "EXPON", "HEX", "SPACE", "COLON", "STREND", "EMPTY",
};

constexpr const char* kErrorNames[] = {
    "Critical",     "StackUndrflw", "StackError",  "Str",           "IdentLen",
    "UnknownChar",  "NumSyntax",    "NumOverflow", "InvalidCmdEnd", "InvalRsltType",
    "IncompTypes",  "DaTiSyntax",   "DaTiVal",     "InvalidField",  "InvalSelField",
    "UnknownTable", "JoinErr1",     "JoinErr2",    "MissPrimKey",   "DuplicJoin",
    "InvalJoin",    "WrongOuter",   "OuterJoin",   "InvalBookmark", "Bookm2Big",
    "Syntax",       "NoIndex",      "MissOperand", "InvalCurHan",   "NotExecAble",
    "WrongBlobRef", "MissWhere",    "StopExec",    "NoErr",         "EofSource",
};

// Ties the printed names to codes 41 to 69, which is 29 entries.
static_assert(sizeof kOtherTokens / sizeof kOtherTokens[0] == tkEmpty - tkEqual + 1);
static_assert(sizeof kErrorNames / sizeof kErrorNames[0] == peEofSource + 1);

} // namespace

const char* KeywordText(uint8_t code) {
    // Code 0 (tkEnd) and codes past the keywords get an empty string rather than an index outside
    // the table.
    if (code < 1 || code > kKeywordCount)
        return "";
    return kKeywords[code - 1];
}

// A linear, case-sensitive scan, so the word must already be upper case: "select" returns 0. The
// result is the position plus one, which leaves 0 (tkEnd) free to mean not a keyword.
uint8_t KeywordCode(const char* upperWord) {
    for (uint8_t i = 0; i < kKeywordCount; ++i)
        if (std::strcmp(kKeywords[i], upperWord) == 0)
            return static_cast<uint8_t>(i + 1);
    return 0;
}

const char* TokenName(uint8_t code) {
    // Code 0 must be caught here, because code - 1 below would index before the table.
    if (code == tkEnd)
        return "NULL";
    if (code <= kKeywordCount)
        return kKeywords[code - 1];
    // Codes 41 to 69 index kOtherTokens from 0; for example, tkComma (54) gives entry 13, ",".
    if (code <= tkEmpty)
        return kOtherTokens[code - tkEqual];
    return "???";
}

const char* ErrorName(uint8_t code) {
    // Codes past peEofSource get a fixed name, so every code yields a printable string.
    if (code > peEofSource)
        return "Unknown";
    return kErrorNames[code];
}

std::string ErrorMessage(uint8_t code, uint8_t expected, uint32_t position) {
    // For example, peSyntax with tkFrom expected at 17 gives "Error: class=ParserErrors,
    // type=Syntax, parameters=FROM(Expected Token), 17(Position)".
    return Format("Error: class=%s, type=%s, parameters=%s(Expected Token), %u(Position)",
                  kErrorClass, ErrorName(code), TokenName(expected), position);
}

// report is dereferenced, so it must point to a writable report. Every call first resets code,
// zero, message and overLimit, so nothing from an earlier error survives.
void SetErrorReport(TSQLErrorReport* report, uint8_t code, uint8_t expected, uint32_t position) {
    report->code = code;
    report->zero = 0;
    report->message[0] = '\0';
    report->overLimit = false;
    // Success also clears expected and position.
    if (code == peNoErr) {
        report->expected = 0;
        report->position = 0;
        return;
    }
    report->expected = expected;
    report->position = position;
    // End of source keeps expected and position but leaves the message empty.
    if (code == peEofSource)
        return;
    // snprintf cuts the text to kErrorMessageCapacity characters and always ends it with a NUL.
    std::snprintf(report->message, sizeof report->message, "%s",
                  ErrorMessage(code, expected, position).c_str());
}

} // namespace kdm::sql
