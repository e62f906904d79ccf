// kdmtool sql: one statement, or the interactive shell.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "kdmtool.h"

namespace kdmtool {

namespace {

const char kSqlHelp[] =
    "usage: kdmtool sql SOURCE [STATEMENT] [--format table|csv|json]\n"
    "\n"
    "Runs STATEMENT against SOURCE and writes its rows to standard output;\n"
    "without STATEMENT starts an interactive shell (.help lists its commands).\n"
    "\n"
    "SOURCE  a backup file or CD image, tape:DEVICE (TAPEn, n, /dev/nstn or\n        vtape:DIR), "
    "or\n"
    "        kdm://USER[:PASSWORD]@HOST (the password is asked without echo when\n"
    "        missing, or taken from KDM_PASSWORD)\n"
    "--format  table (default), csv (RFC 4180: a header line, then one line a\n"
    "          row) or json (an array of objects)\n"
    "\n"
    "Exit: 0 done, 1 SQL or data error, 2 wrong usage, 3 source cannot be\n"
    "opened, 4 not available.\n";

// "...parameters=FROM(Expected Token), 12(Position)" inside the message.
void ParseSqlDetails(const std::string& m, std::string* expected, long* position) {
    const size_t p = m.find("parameters=");
    const size_t e = m.find("(Expected Token)");
    if (p != std::string::npos && e != std::string::npos && e > p)
        *expected = m.substr(p + 11, e - p - 11);
    const size_t q = m.find("(Position)");
    if (q != std::string::npos) {
        size_t s = q;
        while (s > 0 && std::isdigit(static_cast<unsigned char>(m[s - 1])))
            --s;
        if (s < q)
            *position = std::strtol(m.c_str() + s, nullptr, 10);
    }
}

int ReportStatementError(const LibError& e, const std::string& sql) {
    if (e.code == KDM_ERR_NOT_IMPLEMENTED || e.code == KDM_ERR_ABORTED)
        return ReportError(e, "sql", kExitData);
    std::string expected;
    long position = -1;
    ParseSqlDetails(e.message, &expected, &position);
    std::fprintf(stderr, "kdmtool: SQL error %d: %s\n", e.code == KDM_ERR_SQL ? e.sub1 : e.code,
                 e.message.c_str());
    if (position >= 0 && static_cast<size_t>(position) <= sql.size()) {
        std::fprintf(stderr, "  position %ld: %s\n", position, sql.c_str());
        std::fprintf(stderr, "  %*s^\n",
                     static_cast<int>(std::to_string(position).size()) + 11 +
                         static_cast<int>(position),
                     "");
    }
    if (!expected.empty())
        std::fprintf(stderr, "  expected: %s\n", expected.c_str());
    return kExitData;
}

class DataSetGuard {
public:
    explicit DataSetGuard(KdmHandle h) : m_h(h) {}
    ~DataSetGuard() {
        SetRunningDataSet(0);
        DataSet_Close(m_h);
        DataSet_Destroy(m_h);
    }
    DataSetGuard(const DataSetGuard&) = delete;
    DataSetGuard& operator=(const DataSetGuard&) = delete;

private:
    KdmHandle m_h;
};

bool IsQuotedInJson(int32_t type) {
    return type == KDM_FIELD_STRING || type == KDM_FIELD_DATETIME || type == KDM_FIELD_BLOB ||
           type == KDM_FIELD_UNKNOWN;
}

void Flush(std::string* buffer, FILE* out) {
    if (!buffer->empty())
        std::fwrite(buffer->data(), 1, buffer->size(), out);
    buffer->clear();
}

// Display width of UTF-8 text: one column per code point.
size_t Width(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

void WriteTable(const std::vector<Column>& columns,
                const std::vector<std::vector<std::string>>& rows,
                const std::vector<std::vector<bool>>& numeric, FILE* out) {
    std::vector<size_t> widths(columns.size());
    for (size_t i = 0; i < columns.size(); ++i)
        widths[i] = Width(columns[i].name);
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], Width(row[i]));
    std::string line;
    auto cell = [&](const std::string& text, size_t i, bool right) {
        const size_t pad = widths[i] - Width(text);
        if (i > 0)
            line += " | ";
        if (right)
            line.append(pad, ' ');
        line += text;
        if (!right && i + 1 < columns.size())
            line.append(pad, ' ');
    };
    for (size_t i = 0; i < columns.size(); ++i)
        cell(columns[i].name, i, false);
    line += '\n';
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i > 0)
            line += "-+-";
        line.append(widths[i], '-');
    }
    line += '\n';
    Flush(&line, out);
    for (size_t r = 0; r < rows.size(); ++r) {
        for (size_t i = 0; i < rows[r].size(); ++i)
            cell(rows[r][i], i, numeric[r][i]);
        line += '\n';
        if (line.size() > 65536)
            Flush(&line, out);
    }
    Flush(&line, out);
    std::fprintf(out, "(%zu row%s)\n", rows.size(), rows.size() == 1 ? "" : "s");
}

// Rows read but not yet written, in batches: one hand-over per batch.
struct RowBatch {
    static constexpr size_t kRows = 512;
    // Texts and blobs beyond this end a batch early: rows of pictures must
    // not queue up whole.
    static constexpr size_t kBytes = size_t(1) << 20;
    size_t rows = 0;
    size_t bytes = 0;
    std::vector<Cell> cells; // rows * columns, kept with their buffers

    Cell* Add(size_t columns) {
        if (cells.size() < (rows + 1) * columns)
            cells.resize((rows + 1) * columns);
        return &cells[rows++ * columns];
    }
};

// Turns batches of rows into CSV or JSON text and writes it, on a thread of
// its own; batches go back for reuse once written.
class TextWriter {
public:
    TextWriter(const std::vector<Column>& columns, Format format, std::string start, FILE* out)
        : m_columns(columns), m_format(format), m_text(std::move(start)), m_out(out),
          m_thread([this] { Run(); }) {}
    ~TextWriter() {
        if (m_thread.joinable())
            Finish();
    }

    // Waits while a few batches are already waiting.
    void Submit(std::unique_ptr<RowBatch> batch) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_room.wait(lock, [&] { return m_full.size() < kQueued; });
        m_full.push_back(std::move(batch));
        m_wake.notify_one();
    }
    std::unique_ptr<RowBatch> Empty() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_free.empty())
            return std::make_unique<RowBatch>();
        std::unique_ptr<RowBatch> batch = std::move(m_free.back());
        m_free.pop_back();
        return batch;
    }
    // Writes what was submitted; the text not yet written (at most a
    // buffer's worth) comes back for the caller to end.
    std::string Finish() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_one();
        m_thread.join();
        return std::move(m_text);
    }

private:
    static constexpr size_t kQueued = 4;

    void Run() {
        for (;;) {
            std::unique_ptr<RowBatch> batch;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [&] { return !m_full.empty() || m_done; });
                if (m_full.empty())
                    return;
                batch = std::move(m_full.front());
                m_full.pop_front();
            }
            m_room.notify_one();
            Write(*batch);
            batch->rows = 0;
            batch->bytes = 0;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_free.push_back(std::move(batch));
        }
    }

    void Write(const RowBatch& batch) {
        const size_t n = m_columns.size();
        for (size_t r = 0; r < batch.rows; ++r) {
            const Cell* row = &batch.cells[r * n];
            if (m_format == Format::kCsv) {
                for (size_t i = 0; i < n; ++i) {
                    if (i > 0)
                        m_text += ',';
                    if (m_columns[i].type == KDM_FIELD_STRING) {
                        m_scratch.clear();
                        AppendCell(m_columns[i], m_format, row[i], &m_scratch);
                        AppendCsvField(m_scratch, &m_text);
                    } else {
                        AppendCell(m_columns[i], m_format, row[i], &m_text);
                    }
                }
                m_text += "\r\n";
            } else {
                m_text += m_written == 0 ? "\n{" : ",\n{";
                for (size_t i = 0; i < n; ++i) {
                    if (i > 0)
                        m_text += ", ";
                    AppendJsonString(m_columns[i].name, &m_text);
                    m_text += ": ";
                    if (row[i].null) {
                        m_text += "null";
                    } else if (IsQuotedInJson(m_columns[i].type)) {
                        m_scratch.clear();
                        AppendCell(m_columns[i], m_format, row[i], &m_scratch);
                        AppendJsonString(m_scratch, &m_text);
                    } else {
                        AppendCell(m_columns[i], m_format, row[i], &m_text);
                    }
                }
                m_text += '}';
            }
            ++m_written;
            if (m_text.size() >= (1 << 16))
                Flush(&m_text, m_out);
        }
    }

    const std::vector<Column>& m_columns;
    const Format m_format;
    std::string m_text, m_scratch;
    FILE* const m_out;
    size_t m_written = 0;
    std::mutex m_mutex;
    std::condition_variable m_wake, m_room;
    std::deque<std::unique_ptr<RowBatch>> m_full;
    std::vector<std::unique_ptr<RowBatch>> m_free;
    bool m_done = false;
    std::thread m_thread; // last: starts once the rest is made
};

} // namespace

int RunStatement(KdmHandle db, const std::string& sql, Format format, FILE* out) {
    KdmHandle ds = 0;
    if (!Database_CreateDataSet(db, &ds))
        return ReportLibError("sql", kExitData);
    DataSetGuard guard(ds);
    SetRunningDataSet(ds);
    if (!DataSet_SetSQLStatement(ds, ToCodePage(sql).c_str()) || !DataSet_Open(ds))
        return ReportStatementError(LastError(), sql);
    std::vector<Column> columns;
    if (!ReadColumns(ds, &columns))
        return ReportLibError("sql", kExitData);

    std::string buffer;
    buffer.reserve(1 << 17);
    std::vector<std::vector<std::string>> rows;
    std::vector<std::vector<bool>> numeric;
    if (format == Format::kCsv) {
        for (size_t i = 0; i < columns.size(); ++i) {
            if (i > 0)
                buffer += ',';
            AppendCsvField(columns[i].name, &buffer);
        }
        buffer += "\r\n";
    } else if (format == Format::kJson) {
        buffer += '[';
    }
    // CSV and JSON rows are read here and turned into text on a thread of
    // its own, so that the fetching and the formatting overlap.
    std::unique_ptr<TextWriter> writer;
    if (format != Format::kTable)
        writer = std::make_unique<TextWriter>(columns, format, std::move(buffer), out);
    std::unique_ptr<RowBatch> batch = writer ? writer->Empty() : nullptr;
    KdmBool got = 0;
    bool ok = DataSet_FetchFirst(ds, &got);
    size_t count = 0;
    bool aborted = false;
    while (ok && got) {
        if (writer) {
            Cell* row = batch->Add(columns.size());
            for (size_t i = 0; i < columns.size(); ++i) {
                ReadCell(columns[i], format, &row[i]);
                batch->bytes += row[i].bytes.size();
            }
            if (batch->rows == RowBatch::kRows || batch->bytes >= RowBatch::kBytes) {
                writer->Submit(std::move(batch));
                batch = writer->Empty();
            }
        } else {
            bool isNull = false;
            std::vector<std::string> row(columns.size());
            std::vector<bool> right(columns.size());
            for (size_t i = 0; i < columns.size(); ++i) {
                AppendValue(columns[i], format, &row[i], &isNull);
                if (isNull)
                    row[i] = "NULL";
                right[i] = !isNull && columns[i].type >= KDM_FIELD_UINT8 &&
                           columns[i].type <= KDM_FIELD_DOUBLE;
            }
            rows.push_back(std::move(row));
            numeric.push_back(std::move(right));
        }
        ++count;
        if (AbortRequested()) {
            aborted = true;
            break;
        }
        ok = DataSet_FetchNext(ds, &got);
    }
    if (writer) {
        if (batch->rows > 0)
            writer->Submit(std::move(batch));
        buffer = writer->Finish();
    }
    if (aborted) {
        Flush(&buffer, out);
        std::fflush(out);
        std::fprintf(stderr, "kdmtool: fetch: Command aborted.\n");
        return kExitData;
    }
    if (!ok) {
        const LibError e = LastError();
        Flush(&buffer, out);
        std::fflush(out);
        return ReportError(e, "fetch", kExitData);
    }
    if (format == Format::kJson)
        buffer += count == 0 ? "]\n" : "\n]\n";
    Flush(&buffer, out);
    if (format == Format::kTable)
        WriteTable(columns, rows, numeric, out);
    if (std::fflush(out) != 0 || std::ferror(out)) {
        std::fprintf(stderr, "kdmtool: cannot write the output: %s\n", std::strerror(errno));
        return kExitData;
    }
    return kExitOk;
}

int SqlCommand(int argc, char** argv) {
    const Args a = ParseArgs(argc, argv, 2, {"format"});
    if (a.help) {
        std::fputs(kSqlHelp, stdout);
        return kExitOk;
    }
    if (!a.error.empty())
        return UsageError("sql", a.error);
    if (a.positional.empty() || a.positional.size() > 2)
        return UsageError("sql", a.positional.empty() ? "SOURCE missing" : "too many arguments");
    Format format = Format::kTable;
    if (const std::string* f = a.Option("format"); f != nullptr && !ParseFormat(*f, &format))
        return UsageError("sql", "unknown format " + *f + " (table, csv or json)");
    if (a.positional.size() == 2 &&
        a.positional[1].find_first_not_of(" \t\r\n") == std::string::npos)
        return UsageError("sql", "empty statement");
    Source source;
    if (const int rc = source.Open(a.positional[0]); rc != kExitOk)
        return rc;
    if (a.positional.size() == 2)
        return RunStatement(source.Handle(), a.positional[1], format, stdout);
    return Shell(source.Handle(), a.Option("format") != nullptr ? format : Format::kTable);
}

} // namespace kdmtool
