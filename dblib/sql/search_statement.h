// The statements LocateWhere compiles: the caller's condition checked
// against the cursor's own select list and tables, then joined to the
// cursor's WHERE and WITH into one search over the same rows and order.
#pragma once

#include <string>

#include "sql/sql_scanner.h"

namespace kdm::sql {

// Only blanks and control characters.
bool IsBlankText(const std::string& text);
// SELECT with the cursor's select list and FROM, and the condition as its
// WHERE, or as given when it starts with the word WHERE or WITH.
std::string ValidationStatement(const CSQLScanner& own, const std::string& condition);
// The cursor's statement with the condition's WHERE and WITH joined to its
// own by AND; NOTOPT where the cursor's own statement has it.
std::string SearchStatement(const CSQLScanner& own, const CSQLScanner& condition, bool optimise);

} // namespace kdm::sql
