/*
 * Builds SQL text from the clauses a CSQLScanner split out of a cursor's statement. It produces a
 * validation SELECT over the cursor's select list and tables, and a search that joins the caller's
 * WHERE and WITH to the cursor's own.
 */
#include "sql/search_statement.h"

#include <algorithm>
#include <cctype>

#include "sql/database_structure.h"

namespace kdm::sql {

namespace {

bool StartsWithClauseWord(const std::string& text) {
    size_t i = 0;
    // Leading blanks and control characters are skipped before the first word is read.
    while (i < text.size() && (text[i] == ' ' || (text[i] > 0 && text[i] < 32)))
        ++i;
    size_t j = i;
    while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_'))
        ++j;
    std::string word = UpperAscii(text.substr(i, j - i).c_str());
    return word == "WHERE" || word == "WITH";
}

std::string Head(const CSQLScanner& own) {
    return own.SelectClause() + " FROM " + own.FromClause();
}

std::string Joined(const std::string& a, const std::string& b, bool parens) {
    std::string out;
    for (const std::string* part : {&a, &b}) {
        if (IsBlankText(*part))
            continue;
        if (!out.empty())
            out += " AND ";
        // Parentheses keep an OR inside one part from binding across the AND.
        out += parens ? "(" + *part + ")" : *part;
    }
    return out;
}

} // namespace

bool IsBlankText(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || (c > 0 && c < 32); });
}

std::string ValidationStatement(const CSQLScanner& own, const std::string& condition) {
    return "SELECT " + Head(own) + " " + (StartsWithClauseWord(condition) ? "" : "WHERE ") +
           condition;
}

std::string SearchStatement(const CSQLScanner& own, const CSQLScanner& condition, bool optimise) {
    std::string search = (optimise ? "SELECT " : "NOTOPT SELECT ") + Head(own);
    std::string where = Joined(own.WhereClause(), condition.WhereClause(), true);
    if (!where.empty())
        search += " WHERE " + where;
    if (!IsBlankText(own.OrderClause()))
        search += " ORDER " + own.OrderClause();
    // WITH criteria are joined bare, without parentheses.
    std::string with = Joined(own.WithClause(), condition.WithClause(), false);
    if (!with.empty())
        search += " WITH " + with;
    return search;
}

} // namespace kdm::sql
