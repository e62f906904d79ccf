// Settings of the recorder service: accounts, the negotiation answer and
// the fault switches the tests turn on. The same `key=value` grammar serves
// the command line (`--key value`), the configuration file and the control
// command SET, so every switch can be set at start or while running.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kdm::recorder {

// Where a login is refused.
enum class RefuseStep { kNone, kConnectReq, kConnect };

struct Account {
    std::string user;
    std::string password;
    RefuseStep refuseAt = RefuseStep::kNone;
    int32_t refuseType = 0;
    // Sessions of this account at once; 0 for no limit.
    int32_t limit = 0;
};

enum class AsyncAnswers { kNormal, kNever, kReversePairs };
enum class BrokenFrameKind { kSignature, kLength, kTrailer };
enum class Channel { kMain, kBack };

// A housekeeping request the service sends to a client.
struct HousekeepingRequest {
    enum Kind { kInquiry, kSyncTime, kPing, kDisconnect } kind = kPing;
    int32_t count = 0; // SyncTime only
};

struct Schedule {
    Channel channel = Channel::kBack;
    HousekeepingRequest request;
    int64_t intervalMs = 0;
};

struct RecorderConfig {
    std::string address = "127.0.0.1";
    // Answered to a discovery scan; empty until set: the host name.
    std::string name;
    bool nameSet = false;
    // 1: the name as one string; 2: split at its first space into two.
    int32_t discoveryForm = 1;
    std::vector<Account> accounts;
    int32_t clientKind = 17;

    bool negotiateAccept = true;
    bool negotiateEcho = true; // agreed value = the client's first value
    int32_t negotiateValue = 0;

    int64_t loginDelayMs = 0;
    bool answerConnectReq = true;
    int64_t answerDelayMs = 0;
    AsyncAnswers asyncAnswers = AsyncAnswers::kNormal;
    // Countdowns in asynchronous requests; -1 is off. The fault hits the
    // request that arrives when the count has run down to 0.
    int32_t dropBackAfter = -1;
    int32_t dropMainAfter = -1;
    int32_t brokenFrameAfter = -1;
    BrokenFrameKind brokenFrame = BrokenFrameKind::kTrailer;

    // A started frame must be complete within this time.
    int64_t frameTimeoutMs = 10000;
    // From accepting a connection to its login request.
    int64_t loginTimeoutMs = 30000;
    // From the challenge to the client's answer to it.
    int64_t connectTimeoutMs = 5000;
    // For the client's answer to a housekeeping request.
    int64_t exchangeTimeoutMs = 10000;
    int32_t maxConnections = 64;
    // Connections that have not sent their first frame; 0: a quarter of
    // maxConnections, at least 1.
    int32_t maxIdle = 0;
    int32_t maxPending = 1024;
    // Bytes of the commands and answers one session may hold waiting.
    int64_t maxPendingBytes = 32 << 20;
    // Holds the journal; empty: $XDG_DATA_HOME/kaldomeris/recorder.
    std::string dataDir;
    // A backup file to serve; "demo": the demonstration database generated
    // into the data directory; "built-in": three event types and no rows.
    std::string database = "demo";
    // Open cursors of one session.
    int32_t maxCursors = 64;
    // A statement's compiled form takes about 120 bytes per byte of its
    // text: 256 KiB of text is about 30 MiB. 0: no bound.
    int64_t maxStatementBytes = 256 << 10;
    // Engine time of one command; a wait for newer rows does not count.
    int64_t maxStatementMs = 60000;
    // The setup service: a transfer with no request for this long is
    // abandoned; a written setup may not exceed setupMaxBytes.
    int64_t setupTimeoutMs = 300000;
    int64_t setupMaxBytes = 64 << 20;
    std::vector<Schedule> schedules;
};

// Applies one setting. False with *error for an unknown key or a bad value.
// `startOnly` keys (address, config) are refused when !atStart.
bool ApplySetting(RecorderConfig& config, const std::string& key, const std::string& value,
                  bool atStart, std::string* error);
// `key=value` in one text.
bool ApplySettingText(RecorderConfig& config, const std::string& text, bool atStart,
                      std::string* error);
// Lines `key = value`; blank lines and lines starting with '#' are skipped.
bool LoadConfigFile(RecorderConfig& config, const std::string& path, std::string* error);
// `--key value` or `--key=value`; `--config FILE` reads a file in place.
bool ParseCommandLine(RecorderConfig& config, int argc, char** argv, std::string* error);

const Account* FindAccount(const RecorderConfig& config, const std::string& user);
bool ParseHousekeeping(const std::string& text, HousekeepingRequest* request);
const char* HousekeepingName(HousekeepingRequest::Kind kind);

} // namespace kdm::recorder
