// kdmtool export: pictures as standard JPEG files with their event's data
// in a COM segment. A file is told complete by its mode (WriteComplete), so
// that a second run skips complete files and writes unfinished ones again.
// Fetching runs on the main thread, converting and writing on a worker per
// processor, reporting in fetch order on a thread of its own.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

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

bool WriteAll(int fd, const uint8_t* data, size_t length, int* error) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *error = errno;
            return false;
        }
        data += n;
        length -= size_t(n);
    }
    return true;
}

// Writes `data` as the file `final` in `dirFd` so that the name appears
// only when the file is complete: an unnamed file linked in when written
// (one directory change fewer than a rename), or where the file system has
// no unnamed files a temporary name renamed. Answers 0 or the errno of the
// failure; nothing is left behind.
int WriteRenamed(int dirFd, const std::string& temp, const std::string& final, const uint8_t* data,
                 size_t length) {
    int error = 0;
    int fd = ::openat(dirFd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0644);
    if (fd >= 0) {
        bool linked = false;
        if (WriteAll(fd, data, length, &error)) {
            // Linking the descriptor itself needs a privilege; its name under
            // /proc does not, at the price of a path lookup.
            if (::linkat(fd, "", dirFd, final.c_str(), AT_EMPTY_PATH) == 0) {
                linked = true;
            } else {
                char self[64];
                std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
                if (::linkat(AT_FDCWD, self, dirFd, final.c_str(), AT_SYMLINK_FOLLOW) == 0)
                    linked = true;
                else
                    error = errno;
            }
        }
        if (::close(fd) != 0 && error == 0)
            error = errno; // the file is complete only when close succeeded
        if (error != 0 && linked)
            ::unlinkat(dirFd, final.c_str(), 0);
        // Without /proc, or over an incomplete file of an earlier run, the
        // temporary name below does it.
        if (error != ENOENT && error != EEXIST)
            return error;
        error = 0;
    }
    fd = ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    WriteAll(fd, data, length, &error);
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::renameat(dirFd, temp.c_str(), dirFd, final.c_str()) != 0)
        error = errno;
    if (error != 0)
        ::unlinkat(dirFd, temp.c_str(), 0);
    return error;
}

// Where the file system keeps modes, a file is created under its own name
// with no permissions at all and given `mode` once whole: cheaper than
// naming it when complete (creating files costs as much as converting
// pictures), and a file that a killed run left unfinished still tells
// itself apart by its mode 0 (CompleteFiles). Elsewhere WriteRenamed.
// Answers 0 or the errno of the failure; nothing is left behind.
int WriteComplete(int dirFd, const std::string& temp, const std::string& final, const uint8_t* data,
                  size_t length, mode_t mode) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dirFd, final.c_str(), kFlags, 0);
    // The name is taken by an unfinished file (complete ones are skipped).
    if (fd < 0 && errno == EEXIST && ::unlinkat(dirFd, final.c_str(), 0) == 0)
        fd = ::openat(dirFd, final.c_str(), kFlags, 0);
    if (fd < 0)
        return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (st.st_mode & 07777) != 0) {
        ::close(fd); // modes are not kept here (FAT)
        ::unlinkat(dirFd, final.c_str(), 0);
        return WriteRenamed(dirFd, temp, final, data, length);
    }
    int error = 0;
    if (WriteAll(fd, data, length, &error) && ::fchmod(fd, mode) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0)
        ::unlinkat(dirFd, final.c_str(), 0);
    return error;
}

// Names of the files in `dir` that a run completed before: one listing
// instead of a stat per picture. A file with no permissions was left
// unfinished.
std::unordered_set<std::string> CompleteFiles(const std::string& dir) {
    std::unordered_set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::error_code ec2;
        const std::filesystem::file_status status = e.status(ec2);
        if (!ec2 && std::filesystem::is_regular_file(status) &&
            status.permissions() != std::filesystem::perms::none && e.file_size(ec2) > 4 && !ec2)
            names.insert(e.path().filename().string());
    }
    return names;
}

// Leaves the bytes a resize adds uninitialised: the output buffer is sized
// for the worst case before each conversion, and zeroing it would cost a
// pass over memory per picture.
template <typename T> struct UninitialisedAllocator : std::allocator<T> {
    template <typename U> struct rebind { using other = UninitialisedAllocator<U>; };
    UninitialisedAllocator() = default;
    template <typename U> UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <typename U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <typename U, typename... A> void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};
using Bytes = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;

// One picture on its way through the pipeline: fetched on the main thread,
// converted and written on a worker, reported in fetch order.
struct Job {
    enum Kind { kConvert, kComplete, kNoData } kind = kConvert;
    int64_t seq = 0;
    int64_t picId = 0;
    uint32_t compAlg = 0;
    int64_t topField = 0;
    std::string name;
    std::string comment;
    std::vector<uint8_t> picture;
    Bytes file; // the whole JPEG file; empty when not convertible
    bool written = false;
};

// Jobs travel in batches: one lock and one wake-up per batch, not per picture.
// A written batch comes back to the fetcher with its jobs' buffers, so that
// the steady state allocates nothing (and frees nothing another thread
// allocated).
struct Batch {
    int64_t seq = 0;
    size_t count = 0; // jobs[0, count) are this round's
    std::vector<Job> jobs;

    Job& Add() {
        if (count == jobs.size())
            jobs.emplace_back();
        Job& job = jobs[count++];
        job.kind = Job::kConvert;
        job.comment.clear();
        job.picture.clear();
        job.file.clear();
        job.written = false;
        return job;
    }
    // Buffers beyond a few pictures' worth are not kept for the next round.
    void Recycle() {
        constexpr size_t kKeep = size_t(1) << 20;
        for (Job& job : jobs) {
            if (job.picture.capacity() > kKeep)
                std::vector<uint8_t>().swap(job.picture);
            if (job.file.capacity() > kKeep)
                Bytes().swap(job.file);
        }
        count = 0;
    }
};

// Converts the picture and lays out the file: SOI, the COM segment, then
// the converted JPEG after its own SOI, in one buffer for one write.
void Convert(Job& job) {
    const size_t head = 4 + job.comment.size(); // SOI of the output lands here
    const uint32_t family = job.compAlg >> 24;
    const int32_t length = int32_t(job.picture.size());
    size_t jpegLength = 0;
    if (family == DCI_FAMILY_JPEGFILE) {
        job.file.resize(head + job.picture.size());
        std::memcpy(job.file.data() + head, job.picture.data(), job.picture.size());
        jpegLength = job.picture.size();
    } else {
        DecompressParams params{};
        params.Size = DCI_PARAMS_BASIC_SIZE;
        params.CompAlg = job.compAlg;
        if (job.topField >= 8 && job.topField <= 15)
            params.Flags |= DCI_FLAG_HALF_SIZE;
        else if (job.topField >= 16 && job.topField <= 23)
            params.Flags |= DCI_FLAG_QUARTER_SIZE;
        int32_t capacity = length + 2048;
        job.file.resize(head + size_t(capacity));
        int32_t n = DCI_ConvertToStdJPEG(job.picture.data(), length, job.file.data() + head,
                                         capacity, nullptr, 0, &params);
        if (n < 0) {
            capacity = -n;
            job.file.resize(head + size_t(capacity));
            n = DCI_ConvertToStdJPEG(job.picture.data(), length, job.file.data() + head, capacity,
                                     nullptr, 0, &params);
        }
        jpegLength = n > 0 ? size_t(n) : 0;
    }
    const uint8_t* jpeg = job.file.data() + head;
    if (jpegLength < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) {
        job.file.clear();
        return;
    }
    job.file.resize(head + jpegLength);
    const size_t segment = job.comment.size() + 2;
    const uint8_t start[6] = {
        0xFF, 0xD8, 0xFF, 0xFE, uint8_t(segment >> 8), uint8_t(segment & 0xFF)};
    std::memcpy(job.file.data(), start, sizeof start);
    std::memcpy(job.file.data() + sizeof start, job.comment.data(), job.comment.size());
}

// The jobs between fetching and reporting: a bounded number in flight, handed
// to the workers in order and to the reporter in order again.
class Pipeline {
public:
    explicit Pipeline(size_t limit) : m_limit(limit) {}

    // Blocks while `limit` jobs are in flight; false once stopped.
    bool Submit(std::unique_ptr<Batch> job) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_room.wait(lock, [&] { return m_inFlight < m_limit || m_stopped; });
        if (m_stopped)
            return false;
        ++m_inFlight;
        m_todo.push_back(std::move(job));
        m_work.notify_one();
        return true;
    }
    // The fetch ended: workers and writer finish what was submitted.
    void Close() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        m_work.notify_all();
        m_ready.notify_all();
    }
    // A write failed: no more jobs are taken and none is converted; the
    // reporter passes over those in flight.
    void Stop() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
        m_room.notify_all();
    }

    // `process` runs on each job of a batch unless the pipeline stopped.
    template <typename Process> void Worker(Process process) {
        for (;;) {
            std::unique_ptr<Batch> job;
            bool convert = false;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_work.wait(lock, [&] { return !m_todo.empty() || m_closed; });
                if (m_todo.empty())
                    return;
                job = std::move(m_todo.front());
                m_todo.pop_front();
                convert = !m_stopped;
            }
            if (convert)
                for (size_t i = 0; i < job->count; ++i)
                    if (job->jobs[i].kind == Job::kConvert)
                        process(job->jobs[i]);
            std::lock_guard<std::mutex> lock(m_mutex);
            const int64_t seq = job->seq;
            m_done.emplace(seq, std::move(job));
            if (seq == m_next)
                m_ready.notify_one();
        }
    }

    // The next job in fetch order; null when all were handed out.
    std::unique_ptr<Batch> Next() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait(lock, [&] {
            return m_done.count(m_next) != 0 ||
                   (m_closed && m_todo.empty() && m_inFlight == m_handed);
        });
        const auto it = m_done.find(m_next);
        if (it == m_done.end())
            return nullptr;
        std::unique_ptr<Batch> job = std::move(it->second);
        m_done.erase(it);
        ++m_next;
        ++m_handed;
        return job;
    }
    // The reporter finished a job: room for one more, and its buffers for it.
    void Release(std::unique_ptr<Batch> used) {
        used->Recycle();
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_inFlight;
        --m_handed;
        m_free.push_back(std::move(used));
        m_room.notify_one();
        m_ready.notify_one();
    }
    // A batch to fill: a written one when there is one.
    std::unique_ptr<Batch> Empty() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_free.empty()) {
                std::unique_ptr<Batch> batch = std::move(m_free.back());
                m_free.pop_back();
                return batch;
            }
        }
        return std::make_unique<Batch>();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_room, m_work, m_ready;
    std::deque<std::unique_ptr<Batch>> m_todo;
    std::map<int64_t, std::unique_ptr<Batch>> m_done;
    std::vector<std::unique_ptr<Batch>> m_free;
    size_t m_limit;
    size_t m_inFlight = 0;
    size_t m_handed = 0; // taken by the reporter, not yet released
    int64_t m_next = 0;
    bool m_closed = false;
    bool m_stopped = false;
};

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

    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        std::fprintf(stderr, "kdmtool: export: %s: %s\n", dir.c_str(), std::strerror(errno));
        return kExitCannotOpen;
    }
    struct FdGuard {
        int fd;
        ~FdGuard() { ::close(fd); }
    } dirGuard{dirFd};
    const std::unordered_set<std::string> complete = CompleteFiles(dir);
    // The mode a file gets when complete, as creating it with 0644 would
    // give it; never none, which marks an unfinished one.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode_t fileMode = 0644 & ~mask;
    if (fileMode == 0)
        fileMode = S_IRUSR;

    // Fetching (this thread, the only one that uses the database), converting
    // and writing (a worker per processor: creating a file costs as much as
    // converting its picture) and reporting (one thread, in fetch order, so
    // that the progress counts in order) overlap. A failed write stops the
    // workers and removes the file it failed on; what they wrote before is
    // complete.
    constexpr size_t kBatch = 16;
    Pipeline pipeline(16);
    Progress progress("export", total);
    const bool tty = ::isatty(STDERR_FILENO) != 0;
    int64_t skipped = 0, failed = 0;
    std::atomic<int64_t> written{0};
    std::atomic<bool> writeFailed{false};
    std::atomic<bool> interrupted{false};
    std::mutex failureMutex;
    int writeError = 0;
    std::string failedPath;
    auto convertAndWrite = [&](Job& job) {
        Convert(job);
        if (job.file.empty() || writeFailed.load(std::memory_order_relaxed))
            return;
        const int error = WriteComplete(dirFd, "." + job.name + ".part", job.name, job.file.data(),
                                        job.file.size(), fileMode);
        if (error == 0) {
            job.written = true;
            written.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        std::lock_guard<std::mutex> lock(failureMutex);
        if (!writeFailed.exchange(true)) {
            writeError = error;
            failedPath = dir + "/" + job.name;
            pipeline.Stop();
        }
    };
    std::thread reporter([&] {
        int64_t done = 0;
        bool reporting = true;
        while (std::unique_ptr<Batch> batch = pipeline.Next()) {
            for (size_t i = 0; i < batch->count && reporting; ++i) {
                const Job* job = &batch->jobs[i];
                if (job->kind == Job::kComplete) {
                    ++skipped;
                } else if (job->kind == Job::kNoData) {
                    std::fprintf(stderr, "%skdmtool: export: picture %lld has no data\n",
                                 tty ? "\n" : "", static_cast<long long>(job->picId));
                    ++failed;
                } else if (job->file.empty() && !writeFailed.load() && !interrupted.load()) {
                    std::fprintf(stderr,
                                 "%skdmtool: export: picture %lld cannot be converted "
                                 "(algorithm 0x%08llx)\n",
                                 tty ? "\n" : "", static_cast<long long>(job->picId),
                                 static_cast<unsigned long long>(job->compAlg));
                    ++failed;
                } else if (!job->written) {
                    // The first picture in order not written since a write failed.
                    progress.Update(done, true);
                    reporting = false;
                    break;
                }
                progress.Update(++done);
            }
            pipeline.Release(std::move(batch));
        }
    });
    unsigned workerCount = std::thread::hardware_concurrency();
    workerCount = workerCount == 0 ? 1 : std::min(workerCount, 8u);
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < workerCount; ++i)
        workers.emplace_back([&] { pipeline.Worker(convertAndWrite); });

    // Ctrl-C lets the workers finish the files they write and ends the
    // fetch, so that no unfinished file is left behind.
    InterruptWatch watch([&] {
        interrupted.store(true);
        pipeline.Stop();
        DataSet_AbortOperation(ds);
    });

    int64_t seq = 0, batches = 0;
    std::unique_ptr<Batch> batch = pipeline.Empty();
    int64_t lastEvent = -1;
    std::string eventLines;
    KdmBool got = 0;
    bool ok = DataSet_FetchFirst(ds, &got);
    while (ok && got && !interrupted.load(std::memory_order_relaxed)) {
        Job* job = &batch->Add();
        int64_t chId = 0, eventId = -1, compAlg = 0;
        KdmGenericDateTime time{};
        KdmBool null = 0;
        Field_AsInt64(c[0].field, &job->picId);
        Field_AsInt64(c[1].field, &chId);
        if (Field_IsNull(c[2].field, &null) && !null)
            Field_AsInt64(c[2].field, &eventId);
        Field_AsGenericDateTime(c[3].field, &time);
        Field_AsInt64(c[4].field, &compAlg);
        Field_AsInt64(c[5].field, &job->topField);
        job->seq = seq++;
        job->compAlg = uint32_t(compAlg);
        job->name = FileName(chId, time, job->picId);
        if (complete.count(job->name) != 0) {
            job->kind = Job::kComplete;
        } else {
            KdmBlobDesc blob{};
            if (!Field_AsBlob(c[6].field, &blob) || blob.data == nullptr || blob.length == 0) {
                job->kind = Job::kNoData;
            } else {
                if (eventId != lastEvent) {
                    eventLines = eventId >= 0 ? EventLines(db, eventId) : "";
                    lastEvent = eventId;
                }
                std::string& text = job->comment; // appended to keep its buffer
                text.append("PicID=").append(std::to_string(job->picId));
                text.append("\nVideoChID=").append(std::to_string(chId));
                text.append("\nPicTime=").append(FormatDateTime(time)).append("\n");
                if (eventId >= 0)
                    text.append("EventID=")
                        .append(std::to_string(eventId))
                        .append("\n")
                        .append(eventLines);
                if (job->comment.size() > 65000)
                    job->comment.resize(65000);
                const auto* p = static_cast<const uint8_t*>(blob.data);
                job->picture.assign(p, p + blob.length);
            }
        }
        if (batch->count == kBatch) {
            batch->seq = batches++;
            if (!pipeline.Submit(std::move(batch)))
                break; // a write failed
            batch = pipeline.Empty();
        }
        ok = DataSet_FetchNext(ds, &got);
    }
    if (batch != nullptr && batch->count > 0) {
        batch->seq = batches++;
        pipeline.Submit(std::move(batch));
    }
    const LibError fetchError = ok ? LibError{} : LastError();
    pipeline.Close();
    for (std::thread& t : workers)
        t.join();
    reporter.join();
    if (writeFailed.load()) {
        std::fprintf(stderr,
                     "kdmtool: export: cannot write %s: %s; stopped after %lld complete files\n",
                     failedPath.c_str(), std::strerror(writeError),
                     static_cast<long long>(written.load() + skipped));
        return kExitCannotOpen;
    }
    if (interrupted.load()) {
        std::fprintf(stderr,
                     "kdmtool: export: interrupted; stopped after %lld complete files (the same "
                     "command goes on)\n",
                     static_cast<long long>(written.load() + skipped));
        return kExitData;
    }
    if (!ok)
        return ReportError(fetchError, "export", kExitData);
    progress.Update(seq, true);
    std::fprintf(stderr, "export: %lld written, %lld already complete, %lld failed\n",
                 static_cast<long long>(written.load()), static_cast<long long>(skipped),
                 static_cast<long long>(failed));
    return failed == 0 ? kExitOk : kExitData;
}

} // namespace kdmtool
