// A run of requests of one session of the recorder service, as its
// connection hands them to the command dispatch: each request is a byte
// choosing the command from the catalogue, a 16-bit length and the
// request's values. The session's cursors, events and notification wishes
// carry over from request to request, so a select followed by fetches on
// its cursor is reachable. The database has one video channel (1) for the
// live-picture commands.
//
// Beyond "no crash, no access outside the buffers": every request gets an
// answer that begins with a status word, a refusal carries its three
// values, and a session never holds more cursors than its cap.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "fuzz_support.h"
#include "protocol/command_catalogue.h"
#include "recorder/recorder_database.h"
#include "recorder/service_commands.h"
#include "recorder/session_commands.h"
#include "schema/schema.h"
#include "transport/kdmii_buf.h"

using namespace kdm;
using namespace kdm::recorder;
using kdm::fuzz::Check;

namespace {

constexpr int32_t kCursorCap = 4;

CRecorderDatabase& Database() {
    static CRecorderDatabase* database = [] {
        fuzz::PrepareOnce();
        char dir[] = "/tmp/kdm-fuzz-journal-XXXXXX";
        Check(mkdtemp(dir) != nullptr);
        auto base = MakeBuiltInBase();
        // A video channel, so that a grab of channel 1 reaches its camera.
        const auto channels = static_cast<uint32_t>(sql::CatalogueTableNo(sql::kIdVideoChannels));
        CRecordBuilder channel(channels);
        channel.Int("VideoChID", 1).Int("VideoChActive", 1);
        Check(base->Put(channels, std::move(channel.Bytes())));
        auto* db = new CRecorderDatabase(std::move(base));
        std::string warning, error;
        Check(db->Open(std::string(dir) + "/journal.kdm", &warning, &error));
        // The journal is the run's own: gone when the run ends.
        static const std::string path = dir;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        });
        return db;
    }();
    return *database;
}

// A fetch of the newest row waits in the service until a newer row comes or
// the client cancels; here the cancel comes after 100 ms, as a client's
// would, so that such a request cannot stall the run.
class CancelTimer {
public:
    static CancelTimer& Instance() {
        // Never destroyed: its thread runs until the process ends.
        static CancelTimer* timer = new CancelTimer;
        return *timer;
    }
    void Begin(CSessionCommands& session) {
        std::lock_guard guard(m_lock);
        m_session = &session;
        m_fired = false;
        m_due = Clock::now() + std::chrono::milliseconds(100);
        m_changed.notify_all();
    }
    // True when the request was cancelled.
    bool End() {
        std::lock_guard guard(m_lock);
        m_session = nullptr;
        return m_fired;
    }

private:
    using Clock = std::chrono::steady_clock;
    CancelTimer() {
        std::thread([this] { Run(); }).detach();
    }
    void Run() {
        std::unique_lock lock(m_lock);
        for (;;) {
            if (m_session == nullptr || m_fired) {
                m_changed.wait(lock);
            } else if (Clock::now() >= m_due) {
                m_session->Abort();
                m_fired = true;
            } else {
                m_changed.wait_until(lock, m_due);
            }
        }
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    CSessionCommands* m_session = nullptr;
    bool m_fired = false;
    Clock::time_point m_due;
};

void CheckAnswer(CKDMIIBuf& answer) {
    const uint32_t length = answer.PayloadLength();
    Check(length >= 4);
    CKDMIIBuf copy;
    uint8_t* block = copy.FrameArea(kPayloadOffset + length + kFrameTrailerSize);
    std::memcpy(block + kPayloadOffset, answer.Block() + kPayloadOffset, length);
    copy.SetReceivedPayload(length);
    uint32_t status = 0;
    Check(copy.GetRawU32(&status) == kStatusOk);
    if (status != 0) {
        int32_t code = 0, type = 0;
        CBasicString message;
        Check(copy.GetInt32(&code) == kStatusOk);
        Check(copy.GetInt32(&type) == kStatusOk);
        Check(copy.GetString(message) == kStatusOk);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CRecorderDatabase& db = Database();
    CSessionCommands session(db, kCursorCap);
    constexpr size_t kCommands = std::size(kCommandCatalogue);
    CKDMIIBuf request, answer;
    size_t at = 0;
    while (size - at >= 3) {
        const uint32_t identity = kCommandCatalogue[data[at] % kCommands].identity;
        size_t length = static_cast<size_t>(data[at + 1]) | static_cast<size_t>(data[at + 2]) << 8;
        at += 3;
        if (length > size - at)
            length = size - at;
        request.Reset();
        if (length > 0)
            request.PutRawBytes(data + at, static_cast<int32_t>(length));
        request.RewindToRead();
        at += length;
        std::string note;
        static TRecorderState state;
        TServiceContext context{&db, "127.0.0.1", &state};
        if (!AnswerServiceCommand(identity, request, answer, context, &note)) {
            session.ResetAbort();
            CancelTimer::Instance().Begin(session);
            const bool answered = session.Answer(identity, request, answer);
            // Only a cancelled request goes without an answer.
            if (CancelTimer::Instance().End() && !answered)
                continue;
            Check(answered);
        }
        CheckAnswer(answer);
        Check(session.OpenCursors() <= kCursorCap);
    }
    return 0;
}
