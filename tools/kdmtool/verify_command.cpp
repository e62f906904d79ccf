// kdmtool verify: loads a medium, reads every record of every table, decodes
// every picture and reports what the library found damaged. The library
// tells skipped clusters and bad check values only on its diagnostic output;
// main() starts the command with that output switched on into a file.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unistd.h>

#include "kdmdci.h"
#include "kdmtool.h"
#include "progress.h"

namespace kdmtool {

namespace {

// The exit codes listed here match the return paths of VerifyCommand: kExitOk for clean, kExitData
// for damage, UsageError for wrong arguments and kExitCannotOpen for an unopenable medium.
const char kVerifyHelp[] =
    "usage: kdmtool verify MEDIUM\n"
    "\n"
    "Reads the backup file, CD image or tape:DEVICE MEDIUM end to end: its headers\n"
    "and cluster directories as the library loads them, every record of every\n"
    "table, and every picture decoded. Prints each problem found (cluster, table\n"
    "and row, or picture, and the kind of damage) and a summary.\n"
    "Exit: 0 clean, 1 damaged, 2 wrong usage, 3 MEDIUM cannot be opened.\n";

// Every problem is printed at once on stdout with a DAMAGE: prefix; VerifyCommand chooses between
// clean and damaged only from the count.
class Report {
public:
    void Problem(const std::string& text) {
        std::printf("DAMAGE: %s\n", text.c_str());
        ++m_problems;
    }
    int Problems() const { return m_problems; }

private:
    int m_problems = 0;
};

// New lines of the library's diagnostic output, as problems.
class Diagnostics {
public:
    explicit Diagnostics(std::string path) : m_path(std::move(path)) {}
    // Reopens the file on each call and seeks past what earlier calls consumed, so each line is
    // reported once, however often Collect runs. Binary mode keeps byte counts equal to stream
    // offsets. When the file cannot be opened, nothing is reported and the offset stays where it
    // was.
    void Collect(Report* report) {
        std::ifstream in(m_path, std::ios::binary);
        if (!in)
            return;
        in.seekg(static_cast<std::streamoff>(m_read));
        std::string line;
        while (std::getline(in, line)) {
            // The + 1 counts the newline that getline removed.
            m_read += line.size() + 1;
            // Errors and warnings; the fault handler's notes are errors too.
            for (const char* prefix : {"### WARNING: ", "### ERROR: "})
                if (line.rfind(prefix, 0) == 0)
                    report->Problem(line.substr(std::strlen(prefix)));
        }
    }

private:
    std::string m_path;
    // Byte offset of the first line not yet read.
    size_t m_read = 0;
};

// Lists table names from the _DBETABLES system table. Any failure while creating, preparing or
// opening the data set gives an empty list, which VerifyCommand reports as a problem.
std::vector<std::string> Tables(KdmHandle db) {
    std::vector<std::string> names;
    KdmHandle ds = 0;
    if (!Database_CreateDataSet(db, &ds))
        return names;
    KdmBool got = 0;
    KdmField f = nullptr;
    if (DataSet_SetSQLStatement(ds, "SELECT DbeTableName FROM _DBETABLES") && DataSet_Open(ds) &&
        DataSet_GetField(ds, 0, &f) && DataSet_FetchFirst(ds, &got)) {
        while (got) {
            char b[256];
            // length goes in as 255, and the name is built from the count it holds after the call.
            uint8_t length = 255;
            if (Field_AsString(f, b, &length))
                names.emplace_back(b, length);
            if (!DataSet_FetchNext(ds, &got))
                break;
        }
    }
    DataSet_Close(ds);
    DataSet_Destroy(ds);
    return names;
}

// Reads every row and value of a table; decodes the pictures of PICTURES.
int64_t ReadTable(KdmHandle db, const std::string& table, Report* report, int64_t* pictures) {
    KdmHandle ds = 0;
    if (!Database_CreateDataSet(db, &ds)) {
        report->Problem("table " + table + ": " + LastError().message);
        return 0;
    }
    // Only a table named exactly PICTURES gets its pictures decoded.
    const bool isPictures = table == "PICTURES";
    const std::string sql = "SELECT * FROM " + table;
    std::vector<Column> columns;
    int64_t rows = 0;
    if (!DataSet_SetSQLStatement(ds, sql.c_str()) || !DataSet_Open(ds) ||
        !ReadColumns(ds, &columns)) {
        report->Problem("table " + table + ": " + LastError().message);
    } else {
        // These stay -1 when the table lacks the column; decoding needs both PICDATA and
        // PICCOMPALG, and PICTOPFIELD is optional.
        int key = -1, data = -1, alg = -1, top = -1;
        for (size_t i = 0; i < columns.size(); ++i) {
            const std::string& n = columns[i].name;
            if (n == "PICID")
                key = int(i);
            else if (n == "PICDATA")
                data = int(i);
            else if (n == "PICCOMPALG")
                alg = int(i);
            else if (n == "PICTOPFIELD")
                top = int(i);
        }
        int64_t total = 0;
        // total only sizes the progress display, so when the count fails it is 0 and rows are
        // still read.
        if (!DataSet_RecordCount(ds, &total))
            total = 0;
        Progress progress("verify " + table, total);
        // A 4 MiB (4,194,304-byte) output buffer is reused for every picture; the decoded pixels
        // are discarded.
        std::vector<uint8_t> bitmap(size_t(4) << 20);
        std::string scratch;
        KdmBool got = 0;
        bool ok = DataSet_FetchFirst(ds, &got);
        while (ok && got) {
            ++rows;
            for (const Column& c : columns) {
                bool isNull = false;
                scratch.clear();
                // Formatting a non-blob value as CSV makes the library read it; only the read
                // matters, so scratch is cleared for every value.
                if (c.type != KDM_FIELD_BLOB) {
                    AppendValue(c, Format::kCsv, &scratch, &isNull);
                    continue;
                }
                KdmBlobDesc blob{};
                KdmBool null = 0;
                // A blob is read only when it is known to be non-null; if the null check itself
                // fails, the value is skipped without a report.
                if (Field_IsNull(c.field, &null) && !null && !Field_AsBlob(c.field, &blob))
                    report->Problem("table " + table + " row " + std::to_string(rows) + ", " +
                                    c.name + ": " + LastError().message);
            }
            if (isPictures && data >= 0 && alg >= 0) {
                int64_t picId = 0, compAlg = 0, topField = 0;
                Field_AsInt64(columns[size_t(key)].field, &picId);
                Field_AsInt64(columns[size_t(alg)].field, &compAlg);
                if (top >= 0)
                    Field_AsInt64(columns[size_t(top)].field, &topField);
                KdmBlobDesc blob{};
                KdmBool null = 0;
                if (Field_IsNull(columns[size_t(data)].field, &null) && !null &&
                    Field_AsBlob(columns[size_t(data)].field, &blob)) {
                    DecompressParams p{};
                    p.Size = DCI_PARAMS_BASIC_SIZE;
                    p.CompAlg = uint32_t(compAlg);
                    p.Flags =
                        DCI_FLAG_FIELD_TO_FRAME | DCI_FLAG_FILL_FROM_NEXT | DCI_FLAG_VERIFY_CRC;
                    // PICTOPFIELD 8..15 asks for a half-size picture and 16..23 for a quarter-size
                    // one, e.g. 12 gives half size; other values decode at full size.
                    if (topField >= 8 && topField <= 15)
                        p.Flags |= DCI_FLAG_HALF_SIZE;
                    else if (topField >= 16 && topField <= 23)
                        p.Flags |= DCI_FLAG_QUARTER_SIZE;
                    const int32_t r =
                        DCI_DecompressImage(blob.data, int32_t(blob.length), bitmap.data(),
                                            int32_t(bitmap.size()), &p, nullptr);
                    if (r != DCI_OK) {
                        char b[160];
                        std::snprintf(b, sizeof b,
                                      "picture %lld (PICTURES row %lld): decode result 0x%x, "
                                      "algorithm 0x%08x, %u bytes",
                                      static_cast<long long>(picId), static_cast<long long>(rows),
                                      unsigned(r), unsigned(uint32_t(compAlg)), blob.length);
                        report->Problem(b);
                    }
                    // Counts every decode attempt, including failed ones.
                    ++*pictures;
                }
            }
            progress.Update(rows);
            ok = DataSet_FetchNext(ds, &got);
        }
        // A failed fetch ends the table early; rows tells how far reading got.
        if (!ok)
            report->Problem("table " + table + " after row " + std::to_string(rows) + ": " +
                            LastError().message);
        progress.Update(rows, true);
    }
    DataSet_Close(ds);
    DataSet_Destroy(ds);
    // Returns the rows read even when reading stopped on an error, so the summary totals what was
    // actually visited.
    return rows;
}

} // namespace

int VerifyCommand(int argc, char** argv) {
    const Args a = ParseArgs(argc, argv, 2, {});
    if (a.help) {
        std::fputs(kVerifyHelp, stdout);
        return kExitOk;
    }
    if (!a.error.empty())
        return UsageError("verify", a.error);
    if (a.positional.size() != 1)
        return UsageError("verify", "one MEDIUM expected");
    const std::string& medium = a.positional[0];
    if (medium.rfind("kdm://", 0) == 0)
        return UsageError("verify", "a recorder is not a medium: " + medium);
    // main() started this run with the library's diagnostics in this file.
    const char* log = std::getenv("KDM_DEBUG_OUTPUT");
    // Without this file the library's skipped-cluster and check-value findings would be invisible,
    // so the command stops with kExitData instead of reporting a possibly false clean result.
    if (log == nullptr || *log == '\0') {
        std::fprintf(stderr, "kdmtool: verify: the library's diagnostics are not available\n");
        return kExitData;
    }
    Diagnostics diagnostics(log);

    Report report;
    KdmHandle db = 0;
    if (medium.rfind("tape:", 0) == 0) {
        // substr(5) drops the tape: prefix; TapeNumber returns a negative value for a name it
        // cannot use.
        const int n = TapeNumber(medium.substr(5));
        if (n < 0)
            return UsageError("verify", "not a tape drive: " + medium);
        if (!DBI_CreateTapebasedMedium(&db, n, nullptr))
            return ReportLibError("verify: cannot open " + medium, kExitCannotOpen);
    } else {
        // Checking readability first gives a system error message for missing or unreadable files
        // before the library is involved.
        if (::access(medium.c_str(), R_OK) != 0) {
            std::fprintf(stderr, "kdmtool: verify: %s: %s\n", medium.c_str(), std::strerror(errno));
            return kExitCannotOpen;
        }
        if (!DBI_CreateFilebasedMedium(&db, medium.c_str(), nullptr))
            return ReportLibError("verify: cannot open " + medium, kExitCannotOpen);
        // A successful call that still leaves db at 0 is reported as a header matching neither
        // format. Diagnostics are collected first, so the library's own notes come before this
        // problem.
        if (db == 0) {
            diagnostics.Collect(&report);
            report.Problem("medium header: neither a backup file nor a CD image header");
            std::printf("%s: damaged, %d problem%s\n", medium.c_str(), report.Problems(),
                        report.Problems() == 1 ? "" : "s");
            return kExitData;
        }
    }
    // From here on, every return disconnects and destroys db and ends DCI, including the early
    // returns after a failed connect.
    struct Guard {
        KdmHandle h;
        ~Guard() {
            Database_Disconnect(h);
            Database_Destroy(h);
            DCI_Done();
        }
    } guard{db};
    DCI_Init();
    int32_t result = 0;
    const bool connected = Database_Connect(db, &result, nullptr, 0, 0, 0, nullptr) != 0;
    // The error is captured right after connect, so the message belongs to that call.
    const LibError connectError = LastError();
    diagnostics.Collect(&report);
    if (!connected || result != 0) {
        // A not-implemented result is reported as a library error, not as damage to the medium.
        if (connectError.code == KDM_ERR_NOT_IMPLEMENTED)
            return ReportError(connectError, "verify", kExitData);
        report.Problem(connected
                           ? "medium cannot be loaded: connect result " + std::to_string(result)
                           : "medium cannot be loaded: " + connectError.message);
        std::printf("%s: damaged, %d problem%s\n", medium.c_str(), report.Problems(),
                    report.Problems() == 1 ? "" : "s");
        return kExitData;
    }
    int64_t records = 0, pictures = 0;
    const std::vector<std::string> tables = Tables(db);
    if (tables.empty())
        report.Problem("no tables: " + LastError().message);
    for (const std::string& table : tables) {
        records += ReadTable(db, table, &report, &pictures);
        // Collecting after each table keeps the library's findings next to that table's own
        // problems in the output.
        diagnostics.Collect(&report);
    }
    // The summary line is printed before the verdict; the exit code depends only on whether any
    // problem was reported.
    std::printf("%s: %lld records in %zu tables, %lld pictures decoded: ", medium.c_str(),
                static_cast<long long>(records), tables.size(), static_cast<long long>(pictures));
    if (report.Problems() == 0) {
        std::printf("clean\n");
        return kExitOk;
    }
    std::printf("damaged, %d problem%s\n", report.Problems(), report.Problems() == 1 ? "" : "s");
    return kExitData;
}

} // namespace kdmtool
