// Shared pieces of kdmtool: exit codes, library errors, sources, rows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kdmdbi.h"

namespace kdmtool {

enum ExitCode : int {
    kExitOk = 0,
    kExitData = 1,        // an SQL or data error, a damaged medium
    kExitUsage = 2,       // wrong usage
    kExitCannotOpen = 3,  // a source or target that cannot be opened
    kExitUnavailable = 4, // not available ("Command not implemented.")
};

struct LibError {
    int32_t code = 0;
    int32_t sub1 = 0;
    int32_t sub2 = 0;
    std::string message;
};

// The calling thread's last library error (empty message when none).
LibError LastError();
// "kdmtool: WHAT: MESSAGE" on stderr; answers `fallback`, or 4 for a
// function the library does not offer yet.
int ReportLibError(const std::string& what, int fallback);
int ReportError(const LibError& e, const std::string& what, int fallback);

// Parsed command line: positional arguments and --name value options.
struct Args {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;
    bool help = false;
    std::string error; // set when the line does not parse

    const std::string* Option(const std::string& name) const;
};
// `valued`: options that take a value; `flags`: options without one.
Args ParseArgs(int argc, char** argv, int first, const std::vector<std::string>& valued,
               const std::vector<std::string>& flags = {});
int UsageError(const char* command, const std::string& message);

// An opened and connected database; destroyed with this object.
class Source {
public:
    Source() = default;
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // Opens SOURCE (backup file, CD image, tape:DEVICE, kdm://USER[:PW]@HOST);
    // prints the error and answers its exit code on failure, else 0.
    int Open(const std::string& spec);
    KdmHandle Handle() const { return m_db; }

private:
    KdmHandle m_db = 0;
};

// kdm://USER[:PASSWORD]@HOST split; false when `spec` is not of that form.
struct RemoteSpec {
    std::string user;
    std::string password;
    bool hasPassword = false;
    std::string host;
};
bool ParseRemote(const std::string& spec, RemoteSpec* out);
// Tape number of tape:DEVICE ("TAPE3", "3", "/dev/nst3", or "vtape:DIR"
// as PrepareSettings numbered it); -1 when none.
int TapeNumber(const std::string& device);

// The library reads its settings when it loads, before main(). A run that
// names a virtual tape (tape:vtape:DIR) or verifies a medium (which needs
// the library's diagnostics) starts itself again with a settings file of
// its own: the user's settings, then the tape drives and the diagnostic
// switch it adds. Answers -1 to go on, else the exit code of a failure.
inline constexpr char kSettingsVariable[] = "KDMTOOL_SETTINGS";
inline constexpr char kTapesVariable[] = "KDMTOOL_VTAPES";
int PrepareSettings(int argc, char** argv);
// Removes that run's settings files at the end.
struct SettingsCleanup {
    SettingsCleanup() = default;
    ~SettingsCleanup();
    SettingsCleanup(const SettingsCleanup&) = delete;
    SettingsCleanup& operator=(const SettingsCleanup&) = delete;
};

// While it lives, Ctrl-C or SIGTERM calls `onInterrupt` (on a thread of its
// own: library calls are not async-signal-safe) instead of ending the
// process; a second one finds the default and ends it at once.
class InterruptWatch {
public:
    explicit InterruptWatch(std::function<void()> onInterrupt);
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

private:
    std::function<void()> m_onInterrupt;
    std::thread m_thread;
};

// One result column, read once per dataset.
struct Column {
    KdmField field = nullptr;
    int32_t type = 0;
    std::string name;
};
bool ReadColumns(KdmHandle dataset, std::vector<Column>* columns);
const char* TypeName(int32_t type);

enum class Format { kTable, kCsv, kJson };
bool ParseFormat(const std::string& text, Format* out);

// Text of one value as `format` wants it; *isNull set for NULL. For the
// table the blob is summarised, for CSV and JSON written as hex.
// One value of a fetched row, kept past the next fetch.
struct Cell {
    bool null = true;
    int64_t i = 0; // also a blob's length
    double d = 0;
    KdmGenericDateTime t{};
    std::string bytes; // a text in the recorder's code page, or a blob
};
// Reads the column's value of the current row (library calls only).
void ReadCell(const Column& c, Format format, Cell* cell);
// Appends a value read before as text of the format (no library call).
void AppendCell(const Column& c, Format format, const Cell& cell, std::string* out);
void AppendValue(const Column& c, Format format, std::string* out, bool* isNull);
void AppendCsvField(std::string_view text, std::string* out);
void AppendJsonString(std::string_view text, std::string* out);
std::string FormatDateTime(const KdmGenericDateTime& t);
void AppendDateTime(const KdmGenericDateTime& t, std::string* out);
// "YYYY-MM-DD[ HH:MM[:SS[.mmm]]]" (or with '/') as a quoted SQL date-time
// literal; false when the text is not such a time.
bool TimeLiteral(const std::string& text, std::string* out);
// Recorders keep texts in code page 1256; the tool speaks UTF-8. A text
// that is not UTF-8 goes to the library unchanged.
void AppendFromCodePage(std::string_view text, std::string* out);
std::string ToCodePage(std::string_view utf8);

// Runs the dataset's statement and writes the rows to `out`; answers the
// exit code. `abortTarget` is set to the dataset while it runs so that a
// signal handler can abort the fetch.
int RunStatement(KdmHandle db, const std::string& sql, Format format, FILE* out);

// Sub-commands.
int SqlCommand(int argc, char** argv);
int ExportCommand(int argc, char** argv);
int VerifyCommand(int argc, char** argv);
int BackupCommand(int argc, char** argv);
int Shell(KdmHandle db, Format format);

// The dataset a Ctrl-C aborts (0 when none runs).
void SetRunningDataSet(KdmHandle dataset);
// Whether a Ctrl-C asked to abort the running statement.
bool AbortRequested();

} // namespace kdmtool
