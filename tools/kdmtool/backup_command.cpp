// kdmtool backup: a selection of pictures, with every record they depend
// on, through the library's backup writer into a backup file or onto a tape.
// The writer's questions go to the user when standard input is a terminal;
// otherwise each gets the fixed answer the help text lists.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "kdmtool.h"
#include "progress.h"

namespace kdmtool {

namespace {

const char kBackupHelp[] =
    "usage: kdmtool backup SOURCE TARGET [--where CONDITION] [--limit MIB]\n"
    "\n"
    "Copies the pictures of SOURCE, with their events, channels and recorders,\n"
    "to the backup file TARGET or onto tape:DEVICE. SOURCE is a backup file, a\n"
    "CD image, tape:DEVICE or kdm://USER[:PASSWORD]@HOST. An existing backup\n"
    "file is continued after its last complete cluster.\n"
    "\n"
    "--where CONDITION  an SQL condition over PICTURES\n"
    "--limit MIB        each backup file holds at most MIB MiB (1 or more); the\n"
    "                   backup goes on in the next file\n"
    "\n"
    "On a terminal the writer's questions are asked. When standard input is not\n"
    "a terminal they are answered without asking: an existing backup is\n"
    "continued, a medium that is not continued is never overwritten (the backup\n"
    "stops), a full disk stops the backup, the next file after a --limit is\n"
    "TARGET.2, TARGET.3, ..., and a tape that has to be changed stops it.\n"
    "\n"
    "Ctrl-C stops the backup after the picture being stored and closes the target\n"
    "properly; the same command continues it. A second Ctrl-C ends at once.\n";

// The codes the backup writer reports with.
enum : int32_t {
    kRowHandled = 0,
    kPrepareMedium = 1,
    kChangeMedium = 3,
    kMediumFull = 4,
    kCompatibleBackup = 5,
    kOverwrite = 6,
    kScanProgress = 7,
};

struct Session {
    KdmHandle writer = 0;
    std::string target;
    bool interactive = false;
    Progress* progress = nullptr;
    int64_t handled = 0;
    int64_t stored = 0;
    int files = 1;
    bool stoppedByAnswer = false;
    std::atomic<bool> interrupted{false};
};

// One line from the user; false at end of input.
bool AskLine(const std::string& question, std::string* answer) {
    std::fprintf(stderr, "%s%s", ::isatty(STDERR_FILENO) ? "\n" : "", question.c_str());
    std::fflush(stderr);
    char line[4096];
    if (std::fgets(line, sizeof line, stdin) == nullptr)
        return false;
    answer->assign(line);
    while (!answer->empty() && (answer->back() == '\n' || answer->back() == '\r'))
        answer->pop_back();
    return true;
}

// Yes/no on the terminal; `otherwise` when not interactive or no answer.
bool AskYes(Session& s, const std::string& question, bool otherwise) {
    if (!s.interactive)
        return otherwise;
    std::string answer;
    for (;;) {
        if (!AskLine(question + (otherwise ? " [Y/n] " : " [y/N] "), &answer))
            return otherwise;
        if (answer.empty())
            return otherwise;
        if (answer == "y" || answer == "Y" || answer == "yes")
            return true;
        if (answer == "n" || answer == "N" || answer == "no")
            return false;
    }
}

void Stop(Session& s) {
    s.stoppedByAnswer = true;
    BackupWriter_AbortBackup(s.writer);
}

void KDM_API OnReport(KdmUserData userData, int32_t code, int64_t x, int64_t y,
                      const TKdmMediumState* /*state*/, void* extra) {
    Session& s = *reinterpret_cast<Session*>(userData);
    switch (code) {
    case kRowHandled:
        ++s.handled;
        if (extra != nullptr)
            ++s.stored;
        s.progress->Update(s.handled);
        break;
    case kCompatibleBackup: {
        auto* words = static_cast<uint32_t*>(extra);
        if (!AskYes(s, s.target + " holds a backup; continue it?", true))
            words[0] = words[1] = 0;
        break;
    }
    case kOverwrite:
        if (!AskYes(s, s.target + " holds a backup that is not continued; overwrite it?", false)) {
            std::fprintf(stderr, "kdmtool: backup: %s not overwritten\n", s.target.c_str());
            Stop(s);
        }
        break;
    case kChangeMedium: {
        // The file writer goes on in the file named here; a tape is changed
        // by hand and prepared at the next code 1.
        if (s.target.rfind("tape:", 0) == 0)
            break;
        std::string next = s.target + "." + std::to_string(x + 2);
        if (s.interactive) {
            std::string answer;
            if (!AskLine("Backup file " + std::to_string(x + 1) + " is full. Next file [" + next +
                             "], or q to stop: ",
                         &answer) ||
                answer == "q") {
                Stop(s);
                break;
            }
            if (!answer.empty())
                next = answer;
        }
        ++s.files;
        std::fprintf(stderr, "%sbackup: continuing in %s\n", ::isatty(STDERR_FILENO) ? "\n" : "",
                     next.c_str());
        BackupWriter_SetFileName(s.writer, ToCodePage(next).c_str());
        break;
    }
    case kPrepareMedium: {
        std::string answer;
        const std::string why = y != 0 ? " (the last one could not be used)" : "";
        if (!s.interactive ||
            !AskLine("Insert medium " + std::to_string(x + 1) + why +
                         " and press Enter, or q to stop: ",
                     &answer) ||
            answer == "q")
            Stop(s);
        break;
    }
    case kMediumFull: {
        std::string answer;
        if (!s.interactive ||
            !AskLine("The disk holding " + s.target +
                         " is full. Free space and press Enter to retry, or q to stop: ",
                     &answer) ||
            answer == "q")
            Stop(s);
        break;
    }
    case kScanProgress:
        if (s.interactive && ::isatty(STDERR_FILENO))
            std::fprintf(stderr, "\rscanning %s: %lld of %lld bytes ", s.target.c_str(),
                         static_cast<long long>(x), static_cast<long long>(y));
        break;
    default:
        break;
    }
}

struct WriterGuard {
    KdmHandle h = 0;
    ~WriterGuard() {
        if (h != 0)
            BackupWriter_Destroy(h);
    }
};

struct DataSetGuard {
    KdmHandle h = 0;
    ~DataSetGuard() {
        if (h != 0) {
            DataSet_Close(h);
            DataSet_Destroy(h);
        }
    }
};

} // namespace

int BackupCommand(int argc, char** argv) {
    const Args a = ParseArgs(argc, argv, 2, {"where", "limit"});
    if (a.help) {
        std::fputs(kBackupHelp, stdout);
        return kExitOk;
    }
    if (!a.error.empty())
        return UsageError("backup", a.error);
    if (a.positional.size() != 2)
        return UsageError("backup", "SOURCE and TARGET expected");
    const std::string& target = a.positional[1];
    const bool tape = target.rfind("tape:", 0) == 0;
    int tapeNumber = -1;
    if (tape && (tapeNumber = TapeNumber(target.substr(5))) < 0)
        return UsageError("backup", "not a tape drive: " + target);
    if (!tape && target.rfind("kdm://", 0) == 0)
        return UsageError("backup", "a recorder is no backup target: " + target);
    std::string sql = "SELECT * FROM PICTURES";
    if (const std::string* where = a.Option("where")) {
        if (where->find_first_not_of(" \t") == std::string::npos)
            return UsageError("backup", "empty --where condition");
        sql += " WHERE " + ToCodePage(*where);
    }
    uint64_t limit = 0;
    if (const std::string* text = a.Option("limit")) {
        char* end = nullptr;
        const unsigned long long mib = std::strtoull(text->c_str(), &end, 10);
        if (text->empty() || *end != '\0' || (*text)[0] == '-' || mib < 1 || mib > (1ull << 40))
            return UsageError("backup", "not a size in MiB (1 or more): " + *text);
        if (tape)
            return UsageError("backup", "--limit is for backup files");
        limit = mib << 20;
    }

    Source source;
    if (const int rc = source.Open(a.positional[0]); rc != kExitOk)
        return rc;
    DataSetGuard ds;
    KdmBool any = 0;
    if (!Database_CreateDataSet(source.Handle(), &ds.h) ||
        !DataSet_SetSQLStatement(ds.h, sql.c_str()) || !DataSet_Open(ds.h) ||
        !DataSet_FetchFirst(ds.h, &any))
        return ReportLibError("backup", kExitData);
    // An empty selection would leave a file without a cluster, which no
    // reader loads; the target stays as it was.
    if (!any) {
        std::fprintf(stderr, "backup: no pictures selected; %s left as it was\n", target.c_str());
        return kExitOk;
    }
    int64_t total = 0;
    if (!DataSet_RecordCount(ds.h, &total))
        total = -1;

    WriterGuard writer;
    const bool made = tape ? DBI_CreateKdmTapeWriter(&writer.h, tapeNumber) != 0
                           : DBI_CreateKdmFileWriter(&writer.h, ToCodePage(target).c_str()) != 0;
    if (!made)
        return ReportLibError("backup: " + target, kExitCannotOpen);
    if (limit != 0 &&
        !BackupWriter_LimitFileSize(writer.h, uint32_t(limit & 0xFFFFFFFFu), uint32_t(limit >> 32)))
        return ReportLibError("backup", kExitData);

    Progress progress("backup", total);
    Session s;
    s.writer = writer.h;
    s.target = target;
    s.interactive = ::isatty(STDIN_FILENO) != 0;
    s.progress = &progress;
    // Ctrl-C (or SIGTERM) asks the writer to stop after the picture it
    // stores, so the medium is closed properly and the backup can be
    // continued.
    InterruptWatch watch([&s] {
        s.interrupted.store(true);
        BackupWriter_AbortBackup(s.writer);
    });
    int32_t result = -1;
    if (!BackupWriter_InitializeBackup(writer.h, OnReport, reinterpret_cast<KdmUserData>(&s), 0,
                                       &result))
        return ReportLibError("backup: " + target, kExitCannotOpen);
    static const char* const kInitTexts[] = {
        "", "stopped", "cannot be opened", "is write-protected", "is not suitable", "failed"};
    if (result != 0) {
        if (result >= 1 && result <= 5)
            std::fprintf(stderr, "kdmtool: backup: %s: %s\n", target.c_str(), kInitTexts[result]);
        else
            std::fprintf(stderr, "kdmtool: backup: %s: not prepared (%d)\n", target.c_str(),
                         result);
        return result == 1 ? kExitData : kExitCannotOpen;
    }
    int32_t stored = -1;
    const bool ran = BackupWriter_StorePictureDataSet(writer.h, ds.h, 0, 1, &stored) != 0;
    const LibError storeError = ran ? LibError{} : LastError();
    // What was written is closed properly whatever the store answered.
    const bool finalized = BackupWriter_FinalizeBackup(writer.h, 0) != 0;
    progress.Update(s.handled, true);
    if (!ran)
        return ReportError(storeError, "backup", kExitData);
    if (!finalized)
        return ReportLibError("backup: " + target, kExitData);
    const char* outcome = nullptr;
    int rc = kExitOk;
    switch (stored) {
    case 0:
        break;
    case 1:
        outcome = tape ? "the medium is full" : "the disk is full";
        rc = kExitData;
        break;
    case 2:
        outcome = s.interrupted.load()
                      ? "interrupted; run the same command again to continue the backup"
                  : s.stoppedByAnswer ? "stopped"
                                      : "aborted";
        rc = kExitData;
        break;
    case 3:
        outcome = "no further medium could be prepared";
        rc = kExitCannotOpen;
        break;
    default:
        outcome = "failed";
        rc = kExitData;
        break;
    }
    std::string more;
    if (s.files > 1)
        more = " and " + std::to_string(s.files - 1) + " further files";
    if (outcome != nullptr)
        more += std::string("; ") + outcome;
    std::string of;
    if (total >= 0)
        of = " of " + std::to_string(total);
    std::fprintf(stderr, "backup: %lld%s pictures written to %s%s\n",
                 static_cast<long long>(s.stored), of.c_str(), target.c_str(), more.c_str());
    return rc;
}

} // namespace kdmtool
