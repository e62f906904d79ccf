// kdmtool export: pictures as standard JPEG files with their event's data
// in a COM segment. Each file is written under a temporary name and renamed
// when complete, so that an interrupted run leaves complete files only and a
// second run skips them.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "kdmdci.h"
#include "kdmtool.h"
#include "progress.h"

namespace kdmtool {

namespace {

const char kExportHelp[] =
    "usage: kdmtool export SOURCE DIR [--where CONDITION | --from TIME --to TIME]\n"
    "                      [--channel N]\n"
    "\n"
    "Writes the selected pictures of SOURCE into DIR as standard JPEG files named\n"
    "chCHANNEL_DATE_TIME_pPICID.jpg; the picture's time, channel and its event's\n"
    "document data are in the file's comment (COM) segment. A second run skips\n"
    "the files already complete.\n"
    "\n"
    "--where CONDITION  an SQL condition over PICTURES\n"
    "--from, --to TIME  YYYY-MM-DD[ HH:MM[:SS]] bounds of PicTime (inclusive)\n"
    "--channel N        the pictures of VideoChID N only\n";

// The document data of an event, as COM lines.
std::string EventLines(KdmHandle db, int64_t eventId) {
    std::string lines;
    KdmHandle ds = 0;
    if (!Database_CreateDataSet(db, &ds))
        return lines;
    const std::string sql =
        "SELECT EventTypeID, EventStartTime, EventStopTime, EventParam1, EventParam2, "
        "EventParam3, EventParam4, EventDouble1, EventDouble2, EventTime1, EventTime2, "
        "EventText1, EventText2 FROM EVENTS WHERE EventID = " +
        std::to_string(eventId);
    std::vector<Column> columns;
    KdmBool got = 0;
    if (DataSet_SetSQLStatement(ds, sql.c_str()) && DataSet_Open(ds) && ReadColumns(ds, &columns) &&
        DataSet_FetchFirst(ds, &got) && got) {
        for (const Column& c : columns) {
            std::string value;
            bool isNull = false;
            AppendValue(c, Format::kCsv, &value, &isNull);
            if (isNull)
                continue;
            // A line break in a text must not start a line of its own.
            for (char& ch : value)
                if (ch == '\n' || ch == '\r')
                    ch = ' ';
            lines += c.name + "=" + value + "\n";
        }
    }
    DataSet_Close(ds);
    DataSet_Destroy(ds);
    return lines;
}

std::string FileName(int64_t channel, const KdmGenericDateTime& t, int64_t picId) {
    char b[96];
    std::snprintf(b, sizeof b, "ch%02lld_%04u%02u%02u_%02u%02u%02u_%03u_p%lld.jpg",
                  static_cast<long long>(channel), t.year, t.month, t.day, t.hour, t.minute,
                  t.second, t.millisecond, static_cast<long long>(picId));
    return b;
}

// Writes all of `iov` to a new file `temp`, then renames it to `final`.
// Answers 0 or the errno of the failure; the temporary file is removed.
int WriteComplete(const std::string& temp, const std::string& final, iovec* iov, int count) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    int error = 0;
    int i = 0;
    while (i < count && error == 0) {
        const ssize_t n = ::writev(fd, iov + i, count - i);
        if (n < 0) {
            if (errno != EINTR)
                error = errno;
            continue;
        }
        size_t left = size_t(n);
        while (i < count && left >= iov[i].iov_len)
            left -= iov[i++].iov_len;
        if (i < count) {
            iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + left;
            iov[i].iov_len -= left;
        }
    }
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temp.c_str(), final.c_str()) != 0)
        error = errno;
    if (error != 0)
        ::unlink(temp.c_str());
    return error;
}

bool IsComplete(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 4;
}

} // namespace

int ExportCommand(int argc, char** argv) {
    const Args a = ParseArgs(argc, argv, 2, {"where", "from", "to", "channel"});
    if (a.help) {
        std::fputs(kExportHelp, stdout);
        return kExitOk;
    }
    if (!a.error.empty())
        return UsageError("export", a.error);
    if (a.positional.size() != 2)
        return UsageError("export", "SOURCE and DIR expected");
    const std::string* where = a.Option("where");
    const std::string* from = a.Option("from");
    const std::string* to = a.Option("to");
    const std::string* channel = a.Option("channel");
    if (where != nullptr && (from != nullptr || to != nullptr))
        return UsageError("export", "--where and --from/--to exclude each other");
    std::vector<std::string> conditions;
    if (where != nullptr) {
        if (where->find_first_not_of(" \t") == std::string::npos)
            return UsageError("export", "empty --where condition");
        conditions.push_back("(" + ToCodePage(*where) + ")");
    }
    for (const auto& [option, op] : {std::pair{from, ">="}, std::pair{to, "<="}}) {
        if (option == nullptr)
            continue;
        std::string literal;
        if (!TimeLiteral(*option, &literal))
            return UsageError("export", "not a time (YYYY-MM-DD[ HH:MM[:SS]]): " + *option);
        conditions.push_back(std::string("PicTime ") + op + " " + literal);
    }
    if (channel != nullptr) {
        char* end = nullptr;
        const long long n = std::strtoll(channel->c_str(), &end, 10);
        if (channel->empty() || *end != '\0' || n < 0)
            return UsageError("export", "not a channel number: " + *channel);
        conditions.push_back("VideoChID = " + std::to_string(n));
    }
    const std::string& dir = a.positional[1];
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT || ::mkdir(dir.c_str(), 0755) != 0) {
            std::fprintf(stderr, "kdmtool: export: %s: %s\n", dir.c_str(), std::strerror(errno));
            return kExitCannotOpen;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "kdmtool: export: %s: not a directory\n", dir.c_str());
        return kExitCannotOpen;
    }
    if (::access(dir.c_str(), W_OK) != 0) {
        std::fprintf(stderr, "kdmtool: export: %s: %s\n", dir.c_str(), std::strerror(errno));
        return kExitCannotOpen;
    }

    Source source;
    if (const int rc = source.Open(a.positional[0]); rc != kExitOk)
        return rc;
    const KdmHandle db = source.Handle();
    std::string sql = "SELECT PicID, VideoChID, EventID, PicTime, PicCompAlg, PicTopField, "
                      "PicData FROM PICTURES";
    for (size_t i = 0; i < conditions.size(); ++i)
        sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];

    KdmHandle ds = 0;
    if (!Database_CreateDataSet(db, &ds))
        return ReportLibError("export", kExitData);
    struct Guard {
        KdmHandle h;
        ~Guard() {
            DataSet_Close(h);
            DataSet_Destroy(h);
            DCI_Done();
        }
    } guard{ds};
    DCI_Init();
    if (!DataSet_SetSQLStatement(ds, sql.c_str()) || !DataSet_Open(ds))
        return ReportLibError("export", kExitData);
    std::vector<Column> c;
    if (!ReadColumns(ds, &c) || c.size() != 7)
        return ReportLibError("export", kExitData);
    int64_t total = 0;
    if (!DataSet_RecordCount(ds, &total))
        total = 0;

    Progress progress("export", total);
    std::vector<uint8_t> output;
    int64_t done = 0, written = 0, skipped = 0, failed = 0;
    int64_t lastEvent = -1;
    std::string eventLines;
    KdmBool got = 0;
    bool ok = DataSet_FetchFirst(ds, &got);
    while (ok && got) {
        int64_t picId = 0, chId = 0, eventId = -1, compAlg = 0, topField = 0;
        KdmGenericDateTime time{};
        KdmBool null = 0;
        Field_AsInt64(c[0].field, &picId);
        Field_AsInt64(c[1].field, &chId);
        if (Field_IsNull(c[2].field, &null) && !null)
            Field_AsInt64(c[2].field, &eventId);
        Field_AsGenericDateTime(c[3].field, &time);
        Field_AsInt64(c[4].field, &compAlg);
        Field_AsInt64(c[5].field, &topField);
        const std::string name = FileName(chId, time, picId);
        const std::string path = dir + "/" + name;
        ++done;
        if (IsComplete(path)) {
            ++skipped;
        } else {
            KdmBlobDesc blob{};
            if (!Field_AsBlob(c[6].field, &blob) || blob.data == nullptr || blob.length == 0) {
                std::fprintf(stderr, "%skdmtool: export: picture %lld has no data\n",
                             ::isatty(STDERR_FILENO) ? "\n" : "", static_cast<long long>(picId));
                ++failed;
            } else {
                if (eventId != lastEvent) {
                    eventLines = eventId >= 0 ? EventLines(db, eventId) : "";
                    lastEvent = eventId;
                }
                std::string comment = "PicID=" + std::to_string(picId) +
                                      "\nVideoChID=" + std::to_string(chId) +
                                      "\nPicTime=" + FormatDateTime(time) + "\n";
                if (eventId >= 0)
                    comment += "EventID=" + std::to_string(eventId) + "\n" + eventLines;
                if (comment.size() > 65000)
                    comment.resize(65000);
                const uint32_t family = uint32_t(compAlg) >> 24;
                const auto* picture = static_cast<const uint8_t*>(blob.data);
                const uint8_t* jpeg = nullptr;
                size_t jpegLength = 0;
                if (family == DCI_FAMILY_JPEGFILE) {
                    jpeg = picture;
                    jpegLength = blob.length;
                } else {
                    DecompressParams params{};
                    params.Size = DCI_PARAMS_BASIC_SIZE;
                    params.CompAlg = uint32_t(compAlg);
                    if (topField >= 8 && topField <= 15)
                        params.Flags |= DCI_FLAG_HALF_SIZE;
                    else if (topField >= 16 && topField <= 23)
                        params.Flags |= DCI_FLAG_QUARTER_SIZE;
                    const int32_t capacity = int32_t(blob.length) + 2048;
                    if (output.size() < size_t(capacity))
                        output.resize(size_t(capacity));
                    int32_t n = DCI_ConvertToStdJPEG(picture, int32_t(blob.length), output.data(),
                                                     capacity, nullptr, 0, &params);
                    if (n < 0) {
                        output.resize(size_t(-n));
                        n = DCI_ConvertToStdJPEG(picture, int32_t(blob.length), output.data(), -n,
                                                 nullptr, 0, &params);
                    }
                    if (n > 0) {
                        jpeg = output.data();
                        jpegLength = size_t(n);
                    }
                }
                if (jpeg == nullptr || jpegLength < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) {
                    std::fprintf(stderr,
                                 "%skdmtool: export: picture %lld cannot be converted "
                                 "(algorithm 0x%08llx)\n",
                                 ::isatty(STDERR_FILENO) ? "\n" : "", static_cast<long long>(picId),
                                 static_cast<unsigned long long>(uint32_t(compAlg)));
                    ++failed;
                } else {
                    const size_t segment = comment.size() + 2;
                    uint8_t head[6] = {
                        0xFF, 0xD8, 0xFF, 0xFE, uint8_t(segment >> 8), uint8_t(segment & 0xFF)};
                    iovec iov[3] = {{head, sizeof head},
                                    {comment.data(), comment.size()},
                                    {const_cast<uint8_t*>(jpeg) + 2, jpegLength - 2}};
                    const std::string temp = dir + "/." + name + ".part";
                    if (const int error = WriteComplete(temp, path, iov, 3); error != 0) {
                        progress.Update(done, true);
                        std::fprintf(stderr,
                                     "kdmtool: export: cannot write %s: %s; stopped after %lld "
                                     "complete files\n",
                                     path.c_str(), std::strerror(error),
                                     static_cast<long long>(written + skipped));
                        return kExitCannotOpen;
                    }
                    ++written;
                }
            }
        }
        progress.Update(done);
        ok = DataSet_FetchNext(ds, &got);
    }
    if (!ok)
        return ReportLibError("export", kExitData);
    progress.Update(done, true);
    std::fprintf(stderr, "export: %lld written, %lld already complete, %lld failed\n",
                 static_cast<long long>(written), static_cast<long long>(skipped),
                 static_cast<long long>(failed));
    return failed == 0 ? kExitOk : kExitData;
}

} // namespace kdmtool
