/*
 * Holds the engine's diagnostic switch and the dump file's name, and appends each dump to that
 * file.
 */
#include "sql/sql_diag.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace kdm::sql {

namespace detail {
std::atomic<bool> g_engineDiagnostics{false};
}

namespace {
// Guards g_fileName and serialises appends, so dumps from several threads do not interleave.
std::mutex g_fileLock;
std::string g_fileName = "debug.kdm";
} // namespace

void SetEngineDiagnostics(bool on) {
    detail::g_engineDiagnostics.store(on);
}

void SetEngineDiagnosticsFile(const std::string& path) {
    std::lock_guard<std::mutex> guard(g_fileLock);
    g_fileName = path.empty() ? "debug.kdm" : path;
}

void WriteEngineDiagnostics(const std::string& text) {
    if (!EngineDiagnostics())
        return;
    std::lock_guard<std::mutex> guard(g_fileLock);
    // The file is opened for appending and closed again on each dump.
    FILE* file = std::fopen(g_fileName.c_str(), "a");
    if (file == nullptr)
        return;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

const std::string& DiagRule() {
    static const std::string rule = std::string(80, '-') + "\n";
    return rule;
}

} // namespace kdm::sql
