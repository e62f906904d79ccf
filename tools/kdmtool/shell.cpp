// The interactive SQL shell: readline for editing and history; Ctrl-C
// aborts the running fetch through DataSet_AbortOperation, or clears the
// line at the prompt.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/select.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <readline/history.h>
#include <readline/readline.h>

#include "kdmtool.h"

namespace kdmtool {

namespace {

std::atomic<KdmHandle> g_running{0};
std::atomic<bool> g_abortRequested{false};
int g_signalPipe[2] = {-1, -1}; // handler -> watcher thread
int g_promptPipe[2] = {-1, -1}; // watcher -> prompt loop (Ctrl-C at the prompt)

void OnInterrupt(int) {
    const int saved = errno;
    const char c = 'i';
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &c, 1);
    errno = saved;
}

// Library calls are not async-signal-safe: a thread of its own makes them.
void Watcher() {
    char c;
    while (true) {
        const ssize_t n = ::read(g_signalPipe[0], &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == 'q')
            return;
        if (const KdmHandle ds = g_running.load(); ds != 0) {
            // The flag ends the fetch loop; the call ends a fetch that waits.
            g_abortRequested.store(true);
            DataSet_AbortOperation(ds);
        } else [[maybe_unused]]
            ssize_t w = ::write(g_promptPipe[1], &c, 1);
    }
}

const char kShellHelp[] = ".help           this text\n"
                          ".tables         the tables of the database\n"
                          ".schema TABLE   the columns of TABLE and their types\n"
                          ".format [table|csv|json]  show or set the output format\n"
                          ".quit           leave the shell (also Ctrl-D)\n"
                          "Any other line is one SQL statement; Ctrl-C aborts a running fetch.\n";

const char* FormatName(Format f) {
    return f == Format::kCsv ? "csv" : f == Format::kJson ? "json" : "table";
}

std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    const size_t e = s.find_last_not_of(" \t\r\n;");
    return e == std::string::npos || e < b ? "" : s.substr(b, e - b + 1);
}

std::string HistoryPath() {
    std::string dir;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/')
        dir = state;
    else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        dir = std::string(home) + "/.local/state";
    else
        return "";
    dir += "/kaldomeris";
    std::string partial;
    for (size_t p = 1; p != std::string::npos;) {
        p = dir.find('/', p + 1);
        ::mkdir(dir.substr(0, p).c_str(), 0700);
    }
    return dir + "/kdmtool_history";
}

void Schema(KdmHandle db, const std::string& table) {
    if (table.empty() || table.find_first_not_of(
                             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") !=
                             std::string::npos) {
        std::fprintf(stderr, "usage: .schema TABLE\n");
        return;
    }
    KdmHandle ds = 0;
    if (!Database_CreateDataSet(db, &ds)) {
        ReportLibError(".schema", kExitData);
        return;
    }
    const std::string sql = "SELECT * FROM " + table;
    std::vector<Column> columns;
    if (!DataSet_SetSQLStatement(ds, sql.c_str()) || !DataSet_Open(ds) ||
        !ReadColumns(ds, &columns)) {
        ReportLibError(".schema " + table, kExitData);
    } else {
        for (const Column& c : columns)
            std::printf("%-24s %s\n", c.name.c_str(), TypeName(c.type));
    }
    DataSet_Close(ds);
    DataSet_Destroy(ds);
}

// Executes one line; false for .quit.
bool Execute(KdmHandle db, const std::string& line, Format* format) {
    const std::string text = Trim(line);
    if (text.empty())
        return true;
    if (text[0] != '.') {
        RunStatement(db, text, *format, stdout);
        std::fflush(stdout);
        return true;
    }
    const size_t space = text.find_first_of(" \t");
    const std::string command = text.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : Trim(text.substr(space));
    if (command == ".quit" || command == ".exit")
        return false;
    if (command == ".help") {
        std::fputs(kShellHelp, stdout);
    } else if (command == ".tables") {
        RunStatement(db, "SELECT DbeTableName FROM _DBETABLES", Format::kTable, stdout);
    } else if (command == ".schema") {
        Schema(db, argument);
    } else if (command == ".format") {
        if (argument.empty())
            std::printf("%s\n", FormatName(*format));
        else if (!ParseFormat(argument, format))
            std::fprintf(stderr, "unknown format %s (table, csv or json)\n", argument.c_str());
    } else {
        std::fprintf(stderr, "unknown command %s (.help lists them)\n", command.c_str());
    }
    std::fflush(stdout);
    return true;
}

// readline's callback interface, so that a Ctrl-C at the prompt clears the
// line without leaving the shell.
std::string g_line;
bool g_haveLine = false;
bool g_eof = false;

void OnLine(char* line) {
    // Removed here, readline would show the prompt before the result.
    rl_callback_handler_remove();
    if (line == nullptr) {
        g_eof = true;
    } else {
        g_line = line;
        g_haveLine = true;
        std::free(line);
    }
}

} // namespace

void SetRunningDataSet(KdmHandle dataset) {
    if (dataset != 0)
        g_abortRequested.store(false);
    g_running.store(dataset);
}

bool AbortRequested() {
    return g_abortRequested.load(std::memory_order_relaxed);
}

int Shell(KdmHandle db, Format format) {
    if (::pipe(g_signalPipe) != 0 || ::pipe(g_promptPipe) != 0) {
        std::fprintf(stderr, "kdmtool: %s\n", std::strerror(errno));
        return kExitData;
    }
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    std::thread watcher(Watcher);

    const bool interactive = ::isatty(STDIN_FILENO) != 0;
    if (!interactive) {
        // Statements from a pipe or file, one a line, no prompt.
        char* buffer = nullptr;
        size_t capacity = 0;
        ssize_t n;
        while ((n = ::getline(&buffer, &capacity, stdin)) >= 0)
            if (!Execute(db, std::string(buffer, static_cast<size_t>(n)), &format))
                break;
        std::free(buffer);
    } else {
        const std::string history = HistoryPath();
        using_history();
        if (!history.empty())
            read_history(history.c_str());
        rl_catch_signals = 0;
        // The terminal would discard its pending output on Ctrl-C, and may do
        // so only after the new prompt or the abort message was written: the
        // shell answers Ctrl-C itself, so nothing is discarded while it runs.
        termios entered{};
        const bool restore = ::tcgetattr(STDIN_FILENO, &entered) == 0;
        if (restore) {
            termios noFlush = entered;
            noFlush.c_lflag |= NOFLSH;
            ::tcsetattr(STDIN_FILENO, TCSANOW, &noFlush);
        }
        std::printf("kdmtool SQL shell; .help for help, .quit to leave\n");
        const char* prompt = "kdm> ";
        rl_callback_handler_install(prompt, OnLine);
        stifle_history(1000);
        while (!g_eof) {
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(STDIN_FILENO, &fds);
            FD_SET(g_promptPipe[0], &fds);
            const int maxFd = std::max(STDIN_FILENO, g_promptPipe[0]) + 1;
            if (::select(maxFd, &fds, nullptr, nullptr, nullptr) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (FD_ISSET(g_promptPipe[0], &fds)) {
                char c;
                [[maybe_unused]] ssize_t r = ::read(g_promptPipe[0], &c, 1);
                rl_free_line_state();
                rl_replace_line("", 0);
                std::printf("\n");
                rl_on_new_line();
                rl_redisplay();
                continue;
            }
            rl_callback_read_char();
            if (!g_haveLine)
                continue;
            g_haveLine = false;
            const std::string line = g_line;
            if (!Trim(line).empty()) {
                add_history(line.c_str());
                if (!history.empty())
                    write_history(history.c_str());
            }
            if (!Execute(db, line, &format))
                break;
            rl_callback_handler_install(prompt, OnLine);
        }
        rl_callback_handler_remove();
        if (g_eof)
            std::printf("\n");
        std::fflush(stdout);
        if (restore)
            ::tcsetattr(STDIN_FILENO, TCSADRAIN, &entered);
    }
    signal(SIGINT, SIG_DFL);
    const char quit = 'q';
    [[maybe_unused]] ssize_t w = ::write(g_signalPipe[1], &quit, 1);
    watcher.join();
    return kExitOk;
}

} // namespace kdmtool
