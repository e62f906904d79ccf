/*
 * Implements a recorder database over a TSession, a two-channel connection. Recorder commands go
 * through Run under the database lock, and a lost connection disconnects the session. The
 * session's back thread decodes notification blocks and forwards each entry to the database's
 * notify target, dropping entries once the database is gone. CBandwidthLimiter turns a byte count
 * per window into delays for fetches and grabs. The padding interval for a host is looked up in
 * the configuration store after each successful connect.
 */
#include "remote/remote_database.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "frame/processor_exception.h"
#include "frame/registry.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "protocol/notifications.h"
#include "protocol/records.h"
#include "remote/remote_dataset.h"
#include "remote/remote_picture_grabber.h"

namespace kdm {

namespace {

// Sends the command and waits as the catalogue says; raises the error of a
// non-zero transfer status. `abort` counts only for abortable commands.
void RunCatalogueCommand(TAsyncConnection& session, CCatalogueParams& params,
                         CCMD_Custom_Result& result, platform::Event* abort) {
    // The abort event is passed only when the catalogue marks the command abortable, and the
    // timeout also comes from the catalogue entry.
    session.RunCommand(params, result, params.Abortable() ? abort : nullptr, params.TimeoutMs());
}

// Before the negotiation and before the padding request: the recorder
// expects a pause after each step of a connect.
constexpr auto kConnectStepPause = std::chrono::milliseconds(100);

std::string Text(const char* s) {
    // Null arguments become empty strings, so no std::string is built from a null pointer.
    return s != nullptr ? s : "";
}

} // namespace

int32_t PaddingIntervalFor(const std::string& host) {
    bool read = false;
    const std::string hostKey = std::string(kRegKeyDummyPackets) + "\\" + host;
    // A host value that is present wins even when it is -1, so a host can turn padding off while a
    // default for all hosts exists.
    int32_t seconds = RegReadInteger(hostKey.c_str(), "EnableDummyPackets", -1, &read);
    if (read)
        return seconds;
    // A null value name reads the default value of the key that holds all hosts.
    seconds = RegReadInteger(kRegKeyDummyPackets, nullptr, -1, &read);
    if (read)
        return seconds;
    if (RegReadInteger(kRegKeyKdmDbi, "DateTimeCiscoMode", 0) != 0)
        return kCiscoPaddingSeconds;
    return -1;
}

int32_t BandwidthLimitFor(int32_t k) {
    // Computed in 64 bits so a large k cannot overflow, then truncated. For example, k = 100 gives
    // 102400 / 1000 = 102 bytes per ms.
    return static_cast<int32_t>(static_cast<int64_t>(k) * 1024 / 1000);
}

// ---- bandwidth ------------------------------------------------------------------

CBandwidthLimiter::CBandwidthLimiter(Clock clock) : m_clock(clock) {}

int64_t CBandwidthLimiter::Now() const {
    return m_clock != nullptr ? m_clock() : platform::MonotonicMs();
}

void CBandwidthLimiter::SetLimit(int32_t k) {
    std::lock_guard guard(m_lock);
    const int32_t before = m_limit;
    m_limit = k <= 0 ? 0 : BandwidthLimitFor(k);
    // Counting starts when a limit starts, and ends with it.
    if (m_limit == 0 || before == 0) {
        m_received = 0;
        m_mark = Now();
    }
}

int32_t CBandwidthLimiter::Limit() const {
    std::lock_guard guard(m_lock);
    return m_limit;
}

int64_t CBandwidthLimiter::DelayMs() {
    std::lock_guard guard(m_lock);
    if (m_limit == 0)
        return 0;
    const int64_t now = Now();
    const int64_t elapsed = now - m_mark;
    const uint64_t allowed =
        static_cast<uint64_t>(m_limit) * static_cast<uint64_t>(elapsed < 0 ? 0 : elapsed);
    if (m_received > 0 && allowed < m_received)
        return static_cast<int64_t>((m_received - allowed) / static_cast<uint64_t>(m_limit));
    // Within the allowance, a mark older than the window starts a fresh count, so old unused
    // allowance cannot be spent in one burst.
    if (elapsed >= kBandwidthWindowMs) {
        m_received = 0;
        m_mark = now;
    }
    return 0;
}

void CBandwidthLimiter::Wait(const platform::Event* abort) {
    const int64_t delay = DelayMs();
    if (delay <= 0)
        return;
    // DelayMs has already released the lock, so the wait holds no lock. Without an abort event,
    // the wait runs on a fresh event that nothing signals; it then only sleeps for the delay, and
    // the comma expression yields false.
    if (abort != nullptr ? abort->Wait(delay) : (platform::Event().Wait(delay), false))
        throw ECmdAborted();
    std::lock_guard guard(m_lock);
    // After waiting out the excess, counting restarts from now.
    m_received = 0;
    m_mark = Now();
}

void CBandwidthLimiter::AddReceived(uint64_t bytes) {
    std::lock_guard guard(m_lock);
    if (m_limit != 0)
        m_received += bytes;
}

// ---- session and back channel ---------------------------------------------------------

namespace {

// Runs on the session's back channel. It holds a pointer to the database that OwnerGone clears
// under m_databaseLock, and after that no notification reaches the database.
class TKdmRemoteDatabaseBackThread : public CAsyncClientMessageThread {
public:
    TKdmRemoteDatabaseBackThread(TKdmRemoteDatabase& database,
                                 std::shared_ptr<CAsyncCommandList> list,
                                 std::unique_ptr<CInternetClient> back, CThreadState state)
        : CAsyncClientMessageThread(std::move(list), std::move(back), std::move(state)),
          m_database(&database) {}
    const char* TypeName() const override { return "TKdmRemoteDatabaseBackThread"; }

    bool ProcessCommand(CKDMIIBuf& buffer, uint32_t command, bool) override {
        // Returning false leaves any other command word unhandled here.
        if (command != kCmdNotificationBlock)
            return false;
        try {
            DecodeNotificationBlock(
                buffer, [this](int32_t code, const void* record) { Deliver(code, record); });
        } catch (const EProcessorException&) {
            diag::Error("TKdmRemoteDatabaseBackThread::ProcessCommand: Structured exception "
                        "occurred.\n");
        } catch (...) {
            diag::Error("TKdmRemoteDatabaseBackThread::ProcessCommand: Exception occurred.\n");
        }
        // A block counts as handled even when decoding stopped early or threw.
        return true;
    }

    void ThreadEndHook() override {
        try {
            // Sends code 32 with no record when the back thread ends.
            Deliver(kNotifyBackChannelEnded, nullptr);
        } catch (const EProcessorException&) {
            diag::Error("TKdmRemoteDatabaseBackThread::Done: Structured exception occurred.\n");
        } catch (...) {
            diag::Error("TKdmRemoteDatabaseBackThread::Done: Exception occurred.\n");
        }
    }

    void OwnerGone() override {
        std::lock_guard guard(m_databaseLock);
        m_database = nullptr;
    }

private:
    // The callback itself runs outside the lock: only looking it up touches
    // the database, so a callback that outlasts the disconnect's wait does
    // not hold up the database's end.
    void Deliver(int32_t code, const void* record) {
        TCustomMedium::TNotifyTarget target;
        {
            std::lock_guard guard(m_databaseLock);
            if (m_database == nullptr)
                return;
            // The target is copied while the lock is held, so the call below works on this copy
            // after the lock is released.
            target = m_database->NotifyTarget();
        }
        target.Call(code, record);
    }

    std::mutex m_databaseLock;
    TKdmRemoteDatabase* m_database;
};

} // namespace

class TKdmRemoteDatabase::TSession : public TAsyncConnection {
public:
    explicit TSession(TKdmRemoteDatabase& database)
        : TAsyncConnection(kDatabaseMainPort, kDatabaseBackPort, kDatabaseClientKind),
          m_database(database) {}

protected:
    CAsyncClientMessageThread* CreateMessageThread(std::shared_ptr<CAsyncCommandList> list,
                                                   std::unique_ptr<CInternetClient> back,
                                                   CThreadState state) override {
        // The database reference lets the back thread find the current notify target on each
        // delivery.
        return new TKdmRemoteDatabaseBackThread(m_database, std::move(list), std::move(back),
                                                std::move(state));
    }

private:
    TKdmRemoteDatabase& m_database;
};

// ---- the database -------------------------------------------------------------------

TKdmRemoteDatabase::TKdmRemoteDatabase(const char* alias, const char* host, const char* user,
                                       const char* password, const char* user2,
                                       const char* password2, const KdmGuid* aliasGuid)
    : TKdmDatabase(aliasGuid), m_alias(Text(alias).substr(0, kAliasNameMaxLength)),
      m_session(std::make_unique<TSession>(*this)) {
    SetConnectParams(host, user, password, user2, password2);
}

TKdmRemoteDatabase::~TKdmRemoteDatabase() {
    try {
        // A destructor must not throw, so a failing disconnect is ignored here.
        m_session->Disconnect();
    } catch (...) {
    }
}

void TKdmRemoteDatabase::SetConnectParams(const char* address, const char* user,
                                          const char* password, const char* user2,
                                          const char* password2) {
    TEnterCriticalSection guard(Lock());
    m_params.host = Text(address);
    m_params.user = Text(user);
    m_params.password = Text(password);
    m_params.secondUser = Text(user2);
    m_params.secondPassword = Text(password2);
}

void TKdmRemoteDatabase::DoDisconnect() {
    m_session->Disconnect();
}

bool TKdmRemoteDatabase::IsConnected() {
    return m_session->Connected();
}

int32_t TKdmRemoteDatabase::DoConnect(int32_t a, int32_t b) {
    // The two arguments are passed through as given, and the progress callback reports each phase
    // of connecting and negotiating.
    const int32_t result = m_session->ConnectAndNegotiate(
        m_params,
        [this](int32_t phase, int32_t phases) { return CallProgressCallback(phase, phases); }, a,
        b);
    if (result != 0)
        return result;
    SetNegotiated(m_session->NegotiationState());
    const int32_t seconds = PaddingIntervalFor(m_params.host);
    if (seconds >= 0) {
        std::this_thread::sleep_for(kConnectStepPause);
        // Runs only for an interval of 0 or more, with a count of 1; the session is connected at
        // this point, so the connection check passes.
        EnableDummyPackets(seconds, 1);
    }
    return 0;
}

void TKdmRemoteDatabase::Run(CCatalogueParams& params, CCMD_Custom_Result& result,
                             platform::Event* abort) {
    // Holding the database lock for the whole command keeps commands from the database, its
    // datasets and its grabbers from interleaving on the session.
    TEnterCriticalSection guard(Lock());
    if (!m_session->Connected())
        ThrowNotConnected();
    try {
        RunCatalogueCommand(*m_session, params, result, abort);
    } catch (const CIPConnectionException&) {
        // A lost session ends here, so that the disconnect monitors learn
        // of it and a later command reports the missing connection.
        Disconnect();
        throw;
    }
}

TKdmDataSet* TKdmRemoteDatabase::NewDataSet() {
    return new TKdmRemoteDataSet(this);
}

TKdmPictureGrabber* TKdmRemoteDatabase::NewPictureGrabber() {
    return new TKdmRemotePictureGrabber(this);
}

void TKdmRemoteDatabase::FillDatabaseInfo(TKdmDatabaseInfoStruct* info) {
    CCMD_GetDatabaseInfo_SQL_Params params;
    CCMD_GetDatabaseInfo_SQL_Result result;
    Run(params, result);
    std::memcpy(info, &result.record, sizeof *info);
}

int32_t TKdmRemoteDatabase::AggregateFunctionCapabilities(int32_t function) {
    // The function travels by name; the exports pass its number as text.
    CCMD_AggregateFuncCaps_Params params(function != 0 ? std::to_string(function) : std::string());
    CCMD_AggregateFuncCaps_Result result;
    Run(params, result);
    return static_cast<int32_t>(result.Get<0>());
}

void TKdmRemoteDatabase::RecorderSetXSwitch(int64_t a, int64_t b, bool c) {
    CCMD_RecorderSetXSwitch_Params params(a, b, c);
    CCMD_RecorderSetXSwitch_Result result;
    Run(params, result);
}

void TKdmRemoteDatabase::RecorderSetRelay(uint32_t a, int64_t b, int64_t c) {
    CCMD_RecorderSetRelay_Params params(a, b, c);
    CCMD_RecorderSetRelay_Result result;
    Run(params, result);
}

void TKdmRemoteDatabase::RecorderStartCamCycle(int64_t a, bool b, int64_t c) {
    // The parameters take the second and third arguments in swapped order.
    CCMD_RecorderStartCamCycle_Params params(a, c, b);
    CCMD_RecorderStartCamCycle_Result result;
    Run(params, result);
}

void TKdmRemoteDatabase::RecorderADSetupMode(int64_t a, uint32_t b, uint32_t c, uint32_t d,
                                             uint32_t e, uint32_t f, int32_t g) {
    // c, d and e keep only their low 8 bits (300 becomes 44), and f becomes a flag.
    CCMD_RecorderADSetupMode_Params params(a, b, static_cast<uint8_t>(c), static_cast<uint8_t>(d),
                                           static_cast<uint8_t>(e), f != 0, g);
    CCMD_RecorderADSetupMode_Result result;
    Run(params, result);
}

bool TKdmRemoteDatabase::RecorderAvailable(int64_t value) {
    CCMD_RecorderAvailable_Params params(value);
    CCMD_RecorderAvailable_Result result;
    Run(params, result);
    return result.Get<0>();
}

void TKdmRemoteDatabase::SendTelemetryCmd(int64_t value, const void* data, int32_t length) {
    // A length of 0 is accepted with null data and sends an empty block.
    if (length < 0 || (length > 0 && data == nullptr))
        throw EException("SendTelemetryCmd: Invalid buffer.", 1, 0);
    const auto* bytes = static_cast<const uint8_t*>(data);
    CCMD_SendTelemetryCmd_Params params(value, std::vector<uint8_t>(bytes, bytes + length));
    CCMD_SendTelemetryCmd_Result result;
    Run(params, result);
}

void TKdmRemoteDatabase::ReleaseLockEvent(int64_t value) {
    CCMD_ReleaseLockEvent_Params params(value, false);
    CCMD_ReleaseLockEvent_Result result;
    Run(params, result);
}

int32_t TKdmRemoteDatabase::PingPong(const void* data, int32_t length, void* answer,
                                     int32_t capacity) {
    if (length < 0 || (length > 0 && data == nullptr) || capacity < 0 ||
        (capacity > 0 && answer == nullptr))
        throw EException("PingPong: Invalid buffer.", 1, 0);
    const auto* bytes = static_cast<const uint8_t*>(data);
    CCMD_PingPong_Params params(std::vector<uint8_t>(bytes, bytes + length));
    CCMD_PingPong_Result result;
    Run(params, result);
    const std::vector<uint8_t>& back = result.Get<0>();
    // The answer is cut to the caller's capacity. A 10-byte answer with capacity 4 copies 4 bytes
    // and returns 4; capacity 0 copies nothing.
    const size_t n = std::min(back.size(), static_cast<size_t>(capacity));
    if (n > 0)
        std::memcpy(answer, back.data(), n);
    return static_cast<int32_t>(n);
}

void TKdmRemoteDatabase::EnableDummyPackets(int32_t seconds, int32_t count) {
    TEnterCriticalSection guard(Lock());
    if (!m_session->Connected())
        ThrowNotConnected();
    if (CInternetClient* main = m_session->MainClient())
        main->SetPaddingSchedule(seconds < 0 ? -1 : static_cast<int64_t>(seconds) * 1000, count);
    CCMD_EnableDummyPackets_Params params(seconds, count);
    CCMD_EnableDummyPackets_Result result;
    Run(params, result);
}

void TKdmRemoteDatabase::GetDateTime(KdmNativeDateTime* first, KdmNativeDateTime* second) {
    CCMD_GetDateTime_Params params;
    CCMD_GetDateTime_Result result;
    Run(params, result);
    // Either output may be null, and only the non-null ones are filled.
    if (first != nullptr)
        *first = {result.Get<0>().ms, result.Get<0>().day};
    if (second != nullptr)
        *second = {result.Get<1>().ms, result.Get<1>().day};
}

void TKdmRemoteDatabase::GetDateTimeInfo(TKdmGetDateTimeInfo* info, bool flag) {
    // Checking before the command means a record that is too small fails without any exchange with
    // the recorder.
    CheckRecordSize(info, kRecDateTimeInfo);
    CCMD_GetDateTimeInfo_Params params(flag);
    CCMD_GetDateTimeInfo_Result result;
    Run(params, result);
    CopyRecordOut(info, &result.record, sizeof result.record);
}

void TKdmRemoteDatabase::GetRingInfo(TKdmRingbufferInfoStruct* info) {
    CheckRecordSize(info, kRecRingInfo);
    CCMD_GetRingInfo_SQL_Params params;
    CCMD_GetRingInfo_SQL_Result result;
    Run(params, result);
    CopyRecordOut(info, &result.record, sizeof result.record);
}

void TKdmRemoteDatabase::GetServerInfo(TKdmServerInfoStruct* info) {
    CheckRecordSize(info, kRecServerInfo);
    CCMD_GetServerInfo_SQL_Params params;
    CCMD_GetServerInfo_SQL_Result result;
    Run(params, result);
    CopyRecordOut(info, &result.record, sizeof result.record);
}

int32_t TKdmRemoteDatabase::RunEvent(CCMD_KdmEventBase_Params& params,
                                     TNFServer_EventStartStop* answer) {
    CCMD_KdmEventBase_Result result;
    Run(params, result);
    // The items stay with the database until its next event command.
    TEnterCriticalSection guard(Lock());
    m_eventItems = std::move(result.items);
    result.answer.items = m_eventItems.empty() ? nullptr : m_eventItems.data();
    // The count is whole items: the byte count divided by the item size. No items give a null
    // pointer and a count of 0.
    result.answer.itemCount = static_cast<uint32_t>(m_eventItems.size() / kEventItemSize);
    if (answer != nullptr)
        CopyRecordOut(answer, &result.answer, sizeof result.answer);
    return static_cast<int32_t>(result.result);
}

int32_t TKdmRemoteDatabase::StartKdmEvent(const TCmdStartKdmEvent* request,
                                          TNFServer_EventStartStop* answer) {
    CCMD_StartKdmEvent_Params params(request);
    // The size check comes before RunEvent, so a null or too-small answer record is rejected
    // before anything is sent.
    CheckRecordSize(answer, kRecEventStartStop, "StartKdmEvent");
    return RunEvent(params, answer);
}

int32_t TKdmRemoteDatabase::StopKdmEvent(const TCmdStopKdmEvent* request,
                                         TNFServer_EventStartStop* answer) {
    CCMD_StopKdmEvent_Params params(request);
    CheckRecordSize(answer, kRecEventStartStop, "StopKdmEvent");
    return RunEvent(params, answer);
}

int32_t TKdmRemoteDatabase::PeekKdmEvent(const TCmdPeekKdmEvent* request,
                                         TNFServer_EventStartStop* answer) {
    CCMD_PeekKdmEvent_Params params(request);
    CheckRecordSize(answer, kRecEventStartStop, "PeekKdmEvent");
    return RunEvent(params, answer);
}

void TKdmRemoteDatabase::EnableNotifications(int32_t mask) {
    CCMD_EnableNotifications_Params params(static_cast<uint32_t>(mask));
    CCMD_EnableNotifications_Result result;
    Run(params, result);
}

void TKdmRemoteDatabase::SetEventNotificationList(const TKdmEventNotificationDesc* first,
                                                  bool flag) {
    CCMD_SetEventNotificationList_Params params(first, flag);
    CCMD_SetEventNotificationList_Result result;
    Run(params, result);
}

} // namespace kdm
