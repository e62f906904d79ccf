// The SQL engine's diagnostic switch and its file. One process-wide flag,
// off unless a developer turns it on, governs every dump of the engine;
// each dump appends to "debug.kdm" in the current directory.
#pragma once

#include <atomic>
#include <string>

namespace kdm::sql {

namespace detail {
extern std::atomic<bool> g_engineDiagnostics;
}

void SetEngineDiagnostics(bool on);
// Inline: the evaluator asks once per row.
inline bool EngineDiagnostics() {
    return detail::g_engineDiagnostics.load();
}

// Tests point the dumps elsewhere; an empty name restores "debug.kdm".
void SetEngineDiagnosticsFile(const std::string& path);

// Appends `text` when the switch is on. A file that cannot be opened loses
// the dump, never the statement.
void WriteEngineDiagnostics(const std::string& text);

// 80 '-' and a line feed.
const std::string& DiagRule();

} // namespace kdm::sql
