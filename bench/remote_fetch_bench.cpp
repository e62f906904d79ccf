// Remote fetches through the public exports against kdmrecorder on loopback,
// each against a raw request/answer exchange of the same frame sizes over
// two plain sockets, measured in the same run; live-picture grabs of the
// service's synthetic cameras against the same exchange; and StartKdmEvent
// with the journal flush against the same exchange plus an fdatasync'd
// append.
//
// The frame sizes come from the real traffic: one untimed pass of every
// measurement goes through a relay that records the length of each request
// frame on the main channel and each answer frame on the back channel.
//
// Usage: remote_fetch_bench [rounds] [backup file] [path to kdmrecorder]
// Without a backup file one with 100 000 events and 1 000 pictures is
// generated into a temporary directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backupgen.h"
#include "kdmdbi.h"
#include "platform/sync.h"
#include "raw_socket.h"
#include "support/recorder_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Beyond the addresses the service's launcher takes.
constexpr const char* kRelayAddress = "127.0.0.252";
constexpr uint16_t kMainPort = 7501;
constexpr uint16_t kBackPort = 7601;
constexpr int kEvents = 100000;
constexpr int kPictures = 1000;
constexpr int kStartedEvents = 300;
constexpr int kGrabs = 1000;
constexpr uint32_t kFrameBeginXor = 0x534F4642;

// Removed at exit, on the failure paths too.
fs::path gWorkDir;

[[noreturn]] void Fail(const std::string& what) {
    const char* message = "";
    int32_t code = 0, sub1 = 0, sub2 = 0;
    DBI_GetLastError(&code, &sub1, &sub2, &message);
    std::fprintf(stderr, "%s failed: %d %s\n", what.c_str(), code, message ? message : "");
    std::exit(1);
}

double Seconds(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

using kdmbench::ReadExactly;
using kdmbench::WriteAll;

int Listen(const char* address, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int Connect(const sockaddr_in& sa) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// One round trip: the lengths of the request and of its answer frame.
struct RoundTrip {
    uint32_t request = 0;
    uint32_t answer = 0;
};

// Splits a byte stream into frame lengths (header word 1 is the whole
// frame's length, word 0 the same XOR a signature); padding between
// frames is skipped.
class FrameCounter {
public:
    void Feed(const uint8_t* p, size_t n, std::vector<uint32_t>* lengths) {
        while (n > 0) {
            if (m_remaining > 0) {
                const size_t take = std::min<size_t>(n, m_remaining);
                m_remaining -= static_cast<uint32_t>(take);
                p += take, n -= take;
                if (m_remaining == 0 && lengths != nullptr)
                    lengths->push_back(m_length);
                continue;
            }
            m_header[m_have++] = *p++, --n;
            if (m_have < 8)
                continue;
            uint32_t word = 0;
            std::memcpy(&word, m_header, 4);
            std::memcpy(&m_length, m_header + 4, 4);
            if ((word ^ kFrameBeginXor) != m_length) {
                // Not a frame's start (a padding byte): move on by one.
                std::memmove(m_header, m_header + 1, 7);
                m_have = 7;
                continue;
            }
            m_have = 0;
            m_remaining = m_length > 8 ? m_length - 8 : 0;
        }
    }

private:
    uint8_t m_header[8] = {};
    int m_have = 0;
    uint32_t m_length = 0;
    uint32_t m_remaining = 0;
};

// Relays the client's two channels to the service and records, while
// switched on, the request frames on the main channel and the answer frames
// on the back channel.
class FrameRelay {
public:
    explicit FrameRelay(const char* target) {
        m_target.sin_family = AF_INET;
        ::inet_pton(AF_INET, target, &m_target.sin_addr);
        for (uint16_t port : {kMainPort, kBackPort}) {
            const int fd = Listen(kRelayAddress, port);
            if (fd < 0) {
                std::fprintf(stderr, "cannot listen on %s:%u\n", kRelayAddress, port);
                std::exit(1);
            }
            m_listeners.push_back(fd);
            m_acceptors.emplace_back([this, fd, port] { AcceptLoop(fd, port); });
        }
    }
    ~FrameRelay() {
        m_stop = true;
        for (int fd : m_listeners)
            ::shutdown(fd, SHUT_RDWR);
        for (auto& t : m_acceptors)
            t.join();
        // No pump starts any more.
        for (int fd : m_open)
            ::shutdown(fd, SHUT_RDWR);
        for (auto& t : m_pumps)
            t.join();
        for (int fd : m_listeners)
            ::close(fd);
        for (int fd : m_open)
            ::close(fd);
    }
    void Record(bool on) {
        std::lock_guard guard(m_lock);
        if (on)
            m_requests.clear(), m_answers.clear();
        m_recording = on;
    }
    // The recorded round trips; empty when requests and answers do not pair.
    std::vector<RoundTrip> RoundTrips() {
        std::lock_guard guard(m_lock);
        std::vector<RoundTrip> trips;
        if (m_requests.size() != m_answers.size()) {
            std::fprintf(stderr, "relay: %zu requests, %zu answers\n", m_requests.size(),
                         m_answers.size());
            return trips;
        }
        for (size_t i = 0; i < m_requests.size(); ++i)
            trips.push_back({m_requests[i], m_answers[i]});
        return trips;
    }

private:
    void AcceptLoop(int listener, uint16_t port) {
        while (!m_stop) {
            const int client = ::accept(listener, nullptr, nullptr);
            if (client < 0)
                return;
            sockaddr_in to = m_target;
            to.sin_port = htons(port);
            const int service = Connect(to);
            if (service < 0) {
                ::close(client);
                continue;
            }
            int on = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::lock_guard guard(m_lock);
            m_open.push_back(client);
            m_open.push_back(service);
            const bool main = port == kMainPort;
            m_pumps.emplace_back([this, client, service, main] {
                Pump(client, service, main ? &m_requests : nullptr);
            });
            m_pumps.emplace_back([this, client, service, main] {
                Pump(service, client, main ? nullptr : &m_answers);
            });
        }
    }
    void Pump(int from, int to, std::vector<uint32_t>* record) {
        FrameCounter counter;
        std::vector<uint8_t> buffer(1 << 16);
        for (;;) {
            const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            {
                std::lock_guard guard(m_lock);
                counter.Feed(buffer.data(), static_cast<size_t>(n), m_recording ? record : nullptr);
            }
            if (!WriteAll(to, buffer.data(), static_cast<size_t>(n)))
                break;
        }
        ::shutdown(to, SHUT_WR);
    }

    sockaddr_in m_target{};
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    bool m_recording = false;
    std::vector<uint32_t> m_requests, m_answers;
    std::vector<int> m_listeners, m_open;
    std::vector<std::thread> m_acceptors, m_pumps; // pumps under m_lock
};

// The anchor: the same round trips between two plain sockets on loopback.
// `sync` (optional) is appended and fdatasync'd by the peer before each
// answer, as the service's journal is. With `spin` both ends look for data
// a moment before they sleep, as the library does: a second figure, to show
// how much of a lead over the plain exchange that alone gives.
double RawExchange(const std::vector<RoundTrip>& trips, int syncFd = -1, size_t syncBytes = 0,
                   bool spin = false) {
    const int64_t spinNs = spin ? kdm::platform::kSpinBeforeSleepNs : 0;
    const int listener = Listen("127.0.0.1", 0);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    const int client = Connect(sa);
    const int peer = ::accept(listener, nullptr, nullptr);
    int on = 1;
    ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    uint32_t largest = 0;
    for (const RoundTrip& t : trips)
        largest = std::max({largest, t.request, t.answer});
    std::thread server([&] {
        std::vector<uint8_t> in(largest), out(largest, 0x5A), entry(syncBytes, 0x33);
        for (const RoundTrip& t : trips) {
            if (!ReadExactly(peer, in.data(), t.request, spinNs))
                return;
            if (syncFd >= 0 &&
                (::write(syncFd, entry.data(), entry.size()) < 0 || ::fdatasync(syncFd) != 0))
                return;
            if (!WriteAll(peer, out.data(), t.answer))
                return;
        }
    });
    std::vector<uint8_t> out(largest, 0xA5), in(largest);
    const auto t0 = Clock::now();
    for (const RoundTrip& t : trips) {
        if (!WriteAll(client, out.data(), t.request) ||
            !ReadExactly(client, in.data(), t.answer, spinNs)) {
            std::fprintf(stderr, "raw exchange broke off\n");
            std::exit(1);
        }
    }
    const double seconds = Seconds(t0);
    server.join();
    ::close(client);
    ::close(peer);
    ::close(listener);
    return seconds;
}

struct Workload {
    const char* name;
    const char* sql;
    const char* field; // read on every row
    bool blob;
    int32_t options;   // dataset options (8: one row per FETCH)
    int32_t stepWidth; // rows between two fetched rows
    int rows;          // read at most this many
};

// Reads the workload's rows; the fetch loop's time. `onStart` and `onEnd`
// run just around the loop.
template <class F, class G>
double FetchRows(KdmHandle db, const Workload& w, int* rows, uint64_t* sum, F onStart, G onEnd) {
    KdmHandle ds = 0;
    KdmField field = 0;
    if (!Database_CreateDataSet(db, &ds) || !DataSet_SetSQLStatement(ds, w.sql) ||
        !DataSet_SetOptions(ds, w.options) || !DataSet_SetStepWidth(ds, w.stepWidth) ||
        !DataSet_Open(ds) || !DataSet_FieldByName(ds, w.field, &field))
        Fail(std::string("opening ") + w.name);
    *rows = 0;
    *sum = 0;
    onStart();
    const auto t0 = Clock::now();
    KdmBool got = 0;
    if (!DataSet_FetchFirst(ds, &got))
        Fail(std::string("first fetch of ") + w.name);
    while (got) {
        if (w.blob) {
            KdmBlobDesc blob{};
            if (!Field_AsBlob(field, &blob))
                Fail("Field_AsBlob");
            *sum += blob.length + (blob.length > 0 ? static_cast<const uint8_t*>(blob.data)[0] : 0);
        } else {
            int64_t value = 0;
            if (!Field_AsInt64(field, &value))
                Fail("Field_AsInt64");
            *sum += static_cast<uint64_t>(value);
        }
        if (++*rows >= w.rows)
            break;
        if (!DataSet_FetchNext(ds, &got))
            Fail(std::string("fetch of ") + w.name);
    }
    const double seconds = Seconds(t0);
    onEnd();
    DataSet_Close(ds);
    DataSet_Destroy(ds);
    return seconds;
}

// The key of the document-check event type as the service serves it (keys
// are translated when the backup is loaded).
int64_t DocumentType(KdmHandle db) {
    KdmHandle ds = 0;
    KdmField field = 0;
    KdmBool got = 0;
    int64_t key = 0;
    if (!Database_CreateDataSet(db, &ds) ||
        !DataSet_SetSQLStatement(ds, ("SELECT EventTypeID FROM EVENTTYPES WHERE EventName = \"" +
                                      kdmgen::EventTypeName(0) + "\"")
                                         .c_str()) ||
        !DataSet_Open(ds) || !DataSet_FieldByName(ds, "EventTypeID", &field) ||
        !DataSet_FetchFirst(ds, &got) || !got || !Field_AsInt64(field, &key))
        Fail("looking up the document event type");
    DataSet_Destroy(ds);
    return key;
}

// Document events, each with its journal entry flushed before the answer.
template <class F, class G> double StartEvents(KdmHandle db, int count, F onStart, G onEnd) {
    const int64_t type = DocumentType(db);
    const std::string name = "Bench Traveller";
    const std::vector<uint8_t> data(200, 'd');
    TKdmEventFieldDesc fields[3] = {};
    for (auto& f : fields)
        f.size = sizeof f;
    std::snprintf(fields[0].name, sizeof fields[0].name, "EVENTTEXT1");
    fields[0].type = KDM_FIELD_STRING;
    fields[0].present = 1;
    fields[0].value.asString = name.c_str();
    fields[0].next = &fields[1];
    std::snprintf(fields[1].name, sizeof fields[1].name, "EVENTPARAM1");
    fields[1].type = KDM_FIELD_INT64;
    fields[1].present = 1;
    fields[1].next = &fields[2];
    std::snprintf(fields[2].name, sizeof fields[2].name, "EVENTDATA");
    fields[2].type = KDM_FIELD_BLOB;
    fields[2].present = 1;
    fields[2].value.asBlob.length = static_cast<int32_t>(data.size());
    fields[2].value.asBlob.data = data.data();
    onStart();
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        fields[1].value.asInt64 = 4000 + i;
        TCmdStartKdmEvent request{};
        request.size = sizeof request;
        request.eventTypeId = type;
        request.fields = &fields[0];
        TNFServer_EventStartStop answer{};
        answer.size = sizeof answer;
        int32_t result = -1;
        if (!Database_StartKdmEvent(db, &request, &result, &answer) || result != 0)
            Fail("StartKdmEvent (result " + std::to_string(result) + ")");
    }
    const double seconds = Seconds(t0);
    onEnd();
    return seconds;
}

// The first video channel as the service numbers it.
int64_t FirstChannel(KdmHandle db) {
    KdmHandle ds = 0;
    KdmField field = 0;
    KdmBool got = 0;
    int64_t key = 0;
    if (!Database_CreateDataSet(db, &ds) ||
        !DataSet_SetSQLStatement(ds, "SELECT VideoChID FROM VIDEOCHANNELS") || !DataSet_Open(ds) ||
        !DataSet_FieldByName(ds, "VideoChID", &field) || !DataSet_FetchFirst(ds, &got) || !got ||
        !Field_AsInt64(field, &key))
        Fail("looking up a video channel");
    DataSet_Destroy(ds);
    return key;
}

// Live pictures of one channel, one grab after the other; the picture
// bytes are summed so that they are read.
template <class F, class G>
double GrabPictures(KdmHandle db, int64_t channel, int count, uint64_t* bytes, F onStart, G onEnd) {
    KdmHandle grabber = 0;
    KdmField data = 0;
    if (!Database_CreatePictureGrabber(db, &grabber) || !PictureGrabber_Open(grabber) ||
        !PictureGrabber_FieldByName(grabber, "PicData", &data))
        Fail("opening the picture grabber");
    const auto v = static_cast<uint64_t>(channel);
    *bytes = 0;
    onStart();
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        KdmBlobDesc blob{};
        if (!PictureGrabber_Grab(grabber, static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32),
                                 0, 0, 0, 1000) ||
            !Field_AsBlob(data, &blob) || blob.length == 0)
            Fail("grab");
        *bytes += blob.length + static_cast<const uint8_t*>(blob.data)[blob.length - 1];
    }
    const double seconds = Seconds(t0);
    onEnd();
    PictureGrabber_Destroy(grabber);
    return seconds;
}

KdmHandle ConnectTo(const char* address) {
    KdmHandle db = 0;
    int32_t result = -1, info = 0;
    if (!DBI_CreateRemoteDatabase(&db, "bench", address, "bench", "secret", nullptr, nullptr,
                                  nullptr) ||
        !Database_Connect(db, &result, nullptr, 0, 1, 2, &info) || result != 0)
        Fail(std::string("connect to ") + address + " (result " + std::to_string(result) + ")");
    return db;
}

// The first three fields of /proc/loadavg: the machine's load shapes every
// figure here.
std::string LoadAverage() {
    char text[64] = {};
    FILE* f = std::fopen("/proc/loadavg", "r");
    if (f == nullptr)
        return "unknown";
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    std::string load(text, n);
    size_t cut = 0;
    for (int fields = 0; fields < 3 && cut != std::string::npos; ++fields)
        cut = load.find(' ', cut + (fields > 0 ? 1 : 0));
    return load.substr(0, cut);
}

void Line(const char* name, size_t trips, double ours, double raw, double rawSpinning = 0) {
    std::printf("%-44s %6zu round trips  ours %8.1f ms  raw %8.1f ms  ratio %.3f", name, trips,
                ours * 1000, raw * 1000, raw / ours);
    if (rawSpinning > 0)
        std::printf("  (raw spinning %.1f ms, ratio %.3f)", rawSpinning * 1000, rawSpinning / ours);
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::string backup = argc > 2 ? argv[2] : "";
    const std::string program = argc > 3 ? argv[3] : "";
    std::signal(SIGPIPE, SIG_IGN);

    char pattern[] = "/var/tmp/kdm-fetchbench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    gWorkDir = dir;
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(gWorkDir, ignored);
    });
    // Neither padding nor pacing from the user's configuration store.
    ::setenv("KDM_REGISTRY_FILE", (dir / "registry.reg").c_str(), 1);
    if (backup.empty()) {
        kdmgen::TBackupContents contents;
        contents.events = kEvents;
        contents.pictures = kPictures;
        backup = (dir / "bench.kdm").string();
        const auto t0 = Clock::now();
        kdmgen::WriteBackup(contents, backup);
        std::printf("generated %s (%d events, %d pictures) in %.1f s\n", backup.c_str(), kEvents,
                    kPictures, Seconds(t0));
    }
    fs::create_directories(dir / "data");
    kdm::test::RecorderProcess service(
        {"--account", "bench:secret", "--database", backup, "--data-dir", (dir / "data").string()},
        program);
    if (!service.Started()) {
        std::fprintf(stderr, "kdmrecorder: %s\n", service.StartError().c_str());
        return 1;
    }
    const char* const serviceAddress = service.Address().c_str();

    // A FETCH asks for as many rows as the client's row cache holds, 4: the
    // widest request there is; option 8 narrows it to one row. The step
    // width is the distance between the rows of one answer.
    const Workload workloads[] = {
        {"events, 4 rows per FETCH", "SELECT * FROM EVENTS", "EventID", false, 0, 1, kEvents},
        // Every fourth row; the events started later lie beyond these.
        {"events, step width 4, 4 rows per FETCH", "SELECT * FROM EVENTS", "EventID", false, 0, 4,
         kEvents / 4},
        {"events, 1 row per FETCH (option 8)", "SELECT * FROM EVENTS", "EventID", false, 8, 1,
         kEvents},
        {"pictures, 4 rows per FETCH", "SELECT PicID, PicData FROM PICTURES", "PicData", true, 0, 1,
         kPictures},
        {"pictures, 1 row per FETCH (option 8)", "SELECT PicID, PicData FROM PICTURES", "PicData",
         true, 8, 1, kPictures},
    };
    constexpr size_t kWorkloads = sizeof workloads / sizeof workloads[0];

    // The frames of every workload, through the relay (untimed).
    std::vector<std::vector<RoundTrip>> trips(kWorkloads);
    std::vector<int> expectedRows(kWorkloads);
    std::vector<uint64_t> expectedSums(kWorkloads);
    std::vector<RoundTrip> eventTrips, grabTrips;
    int64_t channel = 0;
    {
        FrameRelay relay(serviceAddress);
        const KdmHandle db = ConnectTo(kRelayAddress);
        for (size_t i = 0; i < kWorkloads; ++i) {
            FetchRows(
                db, workloads[i], &expectedRows[i], &expectedSums[i], [&] { relay.Record(true); },
                [&] { relay.Record(false); });
            trips[i] = relay.RoundTrips();
            if (trips[i].empty())
                return 1;
        }
        StartEvents(
            db, 10, [&] { relay.Record(true); }, [&] { relay.Record(false); });
        eventTrips = relay.RoundTrips();
        channel = FirstChannel(db);
        uint64_t ignored = 0;
        GrabPictures(
            db, channel, kGrabs, &ignored, [&] { relay.Record(true); },
            [&] { relay.Record(false); });
        grabTrips = relay.RoundTrips();
        Database_Disconnect(db);
        Database_Destroy(db);
    }
    for (size_t i = 0; i < kWorkloads; ++i) {
        uint64_t bytes = 0;
        for (const RoundTrip& t : trips[i])
            bytes += t.request + t.answer;
        std::printf("%-44s %d rows, %zu round trips, %.1f MB on the wire\n", workloads[i].name,
                    expectedRows[i], trips[i].size(), bytes / 1e6);
    }
    if (grabTrips.size() != kGrabs) {
        std::fprintf(stderr, "grabs: %zu round trips recorded\n", grabTrips.size());
        return 1;
    }
    {
        uint64_t bytes = 0;
        for (const RoundTrip& t : grabTrips)
            bytes += t.request + t.answer;
        std::printf("%-44s %d pictures, %.1f MB on the wire\n", "live pictures, one a grab", kGrabs,
                    bytes / 1e6);
    }
    if (eventTrips.size() != 10) {
        std::fprintf(stderr, "StartKdmEvent: %zu round trips recorded\n", eventTrips.size());
        return 1;
    }

    const std::string loadBefore = LoadAverage();
    const KdmHandle db = ConnectTo(serviceAddress);
    std::vector<std::vector<double>> ours(kWorkloads), raw(kWorkloads), rawSpin(kWorkloads);
    for (int r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < kWorkloads; ++i) {
            // Alternate which of the two goes first.
            for (int k = 0; k < 2; ++k) {
                if ((k == 0) == (r % 2 == 0)) {
                    int rows = 0;
                    uint64_t sum = 0;
                    ours[i].push_back(FetchRows(
                        db, workloads[i], &rows, &sum, [] {}, [] {}));
                    if (rows != expectedRows[i] || sum != expectedSums[i]) {
                        std::fprintf(stderr, "%s: %d rows, sum %llu; expected %d, %llu\n",
                                     workloads[i].name, rows, static_cast<unsigned long long>(sum),
                                     expectedRows[i],
                                     static_cast<unsigned long long>(expectedSums[i]));
                        return 1;
                    }
                } else {
                    raw[i].push_back(RawExchange(trips[i]));
                    if (kdm::platform::SpinningPays())
                        rawSpin[i].push_back(RawExchange(trips[i], -1, 0, true));
                }
            }
        }
    }

    std::vector<double> ourGrabs, rawGrabs, rawSpinGrabs;
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
            if ((k == 0) == (r % 2 == 0)) {
                uint64_t bytes = 0;
                ourGrabs.push_back(GrabPictures(
                    db, channel, kGrabs, &bytes, [] {}, [] {}));
            } else {
                rawGrabs.push_back(RawExchange(grabTrips));
                if (kdm::platform::SpinningPays())
                    rawSpinGrabs.push_back(RawExchange(grabTrips, -1, 0, true));
            }
        }
    }

    // StartKdmEvent: the journal grows by one entry per event.
    const fs::path journal = dir / "data" / "journal.kdm";
    std::vector<double> ourEvents, rawEvents;
    const fs::path anchorFile = dir / "data" / "anchor.kdm";
    const int anchorFd = ::open(anchorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    size_t entryBytes = 0;
    std::vector<RoundTrip> startTrips;
    for (int i = 0; i < kStartedEvents; ++i)
        startTrips.push_back(eventTrips[static_cast<size_t>(i) % eventTrips.size()]);
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
            if ((k == 0) == (r % 2 == 0)) {
                const uintmax_t before = fs::file_size(journal);
                ourEvents.push_back(StartEvents(
                    db, kStartedEvents, [] {}, [] {}));
                entryBytes = (fs::file_size(journal) - before) / kStartedEvents;
            } else {
                rawEvents.push_back(
                    RawExchange(startTrips, anchorFd, entryBytes > 0 ? entryBytes : 256));
            }
        }
    }
    ::close(anchorFd);
    Database_Disconnect(db);
    Database_Destroy(db);

    std::printf("median of %d alternating rounds; ratio = raw time / our time; load average "
                "%s before, %s after\n",
                rounds, loadBefore.c_str(), LoadAverage().c_str());
    for (size_t i = 0; i < kWorkloads; ++i)
        Line(workloads[i].name, trips[i].size(), Median(ours[i]), Median(raw[i]),
             Median(rawSpin[i]));
    Line("live pictures, one a grab", grabTrips.size(), Median(ourGrabs), Median(rawGrabs),
         Median(rawSpinGrabs));
    std::printf("live-picture grabs: %.0f per second; raw exchange of the same frames: %.0f per "
                "second\n",
                kGrabs / Median(ourGrabs), kGrabs / Median(rawGrabs));
    Line("StartKdmEvent, journal flushed (anchor: +fdatasync)", startTrips.size(),
         Median(ourEvents), Median(rawEvents));
    std::printf("StartKdmEvent with the journal flush: %.0f per second (%zu journal bytes each); "
                "raw exchange with fdatasync: %.0f per second\n",
                kStartedEvents / Median(ourEvents), entryBytes, kStartedEvents / Median(rawEvents));

    return service.Stop() == 0 ? 0 : 1;
}
