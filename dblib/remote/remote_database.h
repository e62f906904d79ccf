// A recorder's live database over one two-channel session: the recorder
// commands, the padding and bandwidth settings, and the notification
// blocks of the back channel turned into calls of the client's callback.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame/database.h"
#include "platform/sync.h"
#include "protocol/command_catalogue.h"
#include "transport/async_connection.h"

namespace kdm {

inline constexpr uint16_t kDatabaseMainPort = 7501;
inline constexpr uint16_t kDatabaseBackPort = 7601;
inline constexpr int32_t kDatabaseClientKind = 17;
inline constexpr size_t kAliasNameMaxLength = 255;

inline constexpr char kRegKeyKdmDbi[] = "SOFTWARE\\Halvorsken\\KDMII\\KdmDBI";
inline constexpr char kRegKeyDummyPackets[] =
    "SOFTWARE\\Halvorsken\\KDMII\\KdmDBI\\EnableDummyPackets";
// Padding interval when only DateTimeCiscoMode is set.
inline constexpr int32_t kCiscoPaddingSeconds = 50;
// A limiter mark older than this starts a new count.
inline constexpr int64_t kBandwidthWindowMs = 30000;

// Padding interval in seconds for a host from the configuration store:
// the host's own value, else the default of all hosts, else 50 with
// DateTimeCiscoMode, else -1. Nothing is created.
int32_t PaddingIntervalFor(const std::string& host);

// Bytes per millisecond of K units of 1024 bytes per second.
int32_t BandwidthLimitFor(int32_t k);

// The byte pacing of fetches and grabs. The clock is injectable so that
// the arithmetic can be checked without waiting.
class CBandwidthLimiter {
public:
    using Clock = int64_t (*)();
    explicit CBandwidthLimiter(Clock clock = nullptr);

    void SetLimit(int32_t k);
    int32_t Limit() const;
    bool Limited() const { return Limit() != 0; }
    // How long the next request must wait now (0: at once); resets the
    // count when the window passed.
    int64_t DelayMs();
    // Waits the delay on `abort`; an abort raises the abort error.
    void Wait(const platform::Event* abort);
    void AddReceived(uint64_t bytes);

private:
    int64_t Now() const;

    mutable std::mutex m_lock;
    Clock m_clock;
    int32_t m_limit = 0;
    uint64_t m_received = 0;
    int64_t m_mark = 0;
};

class TKdmRemoteDatabase : public TKdmDatabase {
public:
    TKdmRemoteDatabase(const char* alias, const char* host, const char* user, const char* password,
                       const char* user2, const char* password2, const KdmGuid* aliasGuid);
    ~TKdmRemoteDatabase() override;

    void DoDisconnect() override;
    int32_t DoConnect(int32_t a, int32_t b) override;
    bool IsConnected() override;
    const char* GetAliasName() override { return m_alias.c_str(); }
    const char* GetAddress() override { return m_params.host.c_str(); }
    const char* GetUserName() override { return m_params.user.c_str(); }
    const char* GetUserName2() override { return m_params.secondUser.c_str(); }
    const char* GetPassword() override { return m_params.password.c_str(); }
    const char* GetPassword2() override { return m_params.secondPassword.c_str(); }
    void SetConnectParams(const char* address, const char* user, const char* password,
                          const char* user2, const char* password2) override;

    void FillDatabaseInfo(TKdmDatabaseInfoStruct* info) override;
    TKdmDataSet* NewDataSet() override;
    TKdmPictureGrabber* NewPictureGrabber() override;
    bool IsSequential() override { return false; }
    void LimitBandwidth(int32_t k) override { m_limiter.SetLimit(k); }
    void SetOptions(int32_t options) override { m_options = options; }
    int32_t AggregateFunctionCapabilities(int32_t function) override;
    void RecorderSetXSwitch(int64_t a, int64_t b, bool c) override;
    void RecorderSetRelay(uint32_t a, int64_t b, int64_t c) override;
    void RecorderStartCamCycle(int64_t a, bool b, int64_t c) override;
    void RecorderADSetupMode(int64_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                             int32_t g) override;
    bool RecorderAvailable(int64_t value) override;
    void SendTelemetryCmd(int64_t value, const void* data, int32_t length) override;
    void ReleaseLockEvent(int64_t value) override;
    int32_t PingPong(const void* data, int32_t length, void* answer, int32_t capacity) override;
    void EnableDummyPackets(int32_t seconds, int32_t count) override;
    void GetDateTime(KdmNativeDateTime* first, KdmNativeDateTime* second) override;
    void GetDateTimeInfo(TKdmGetDateTimeInfo* info, bool flag) override;
    void GetRingInfo(TKdmRingbufferInfoStruct* info) override;
    void GetServerInfo(TKdmServerInfoStruct* info) override;
    int32_t StartKdmEvent(const TCmdStartKdmEvent* request,
                          TNFServer_EventStartStop* answer) override;
    int32_t StopKdmEvent(const TCmdStopKdmEvent* request,
                         TNFServer_EventStartStop* answer) override;
    int32_t PeekKdmEvent(const TCmdPeekKdmEvent* request,
                         TNFServer_EventStartStop* answer) override;
    void EnableNotifications(int32_t mask) override;
    void SetEventNotificationList(const TKdmEventNotificationDesc* first, bool flag) override;

    // For datasets and grabbers: a command under the database lock, raising
    // "Must be connected for this operation!" without a session.
    void Run(CCatalogueParams& params, CCMD_Custom_Result& result,
             platform::Event* abort = nullptr);
    CBandwidthLimiter& Limiter() { return m_limiter; }
    int32_t Options() const { return m_options; }

private:
    class TSession;
    int32_t RunEvent(CCMD_KdmEventBase_Params& params, TNFServer_EventStartStop* answer);

    std::string m_alias;
    TConnectParams m_params;
    std::unique_ptr<TSession> m_session;
    int32_t m_options = 0;
    CBandwidthLimiter m_limiter;
    std::vector<uint8_t> m_eventItems; // the last event answer's items
};

} // namespace kdm
