/*
 * Turns settings text into a RecorderConfig, and every source ends in ApplySetting.
 * ParseCommandLine splits `--key value` or `--key=value`. LoadConfigFile trims each line and
 * passes it through ApplySettingText, which splits at the first '='. The `config` key loads a file
 * from inside ApplySetting, so files can nest. The helper parsers for accounts, schedules,
 * housekeeping requests and countdowns report failure by returning false, and ApplySetting turns
 * most of those failures into a "bad value" error naming the key and value. Settings apply in the
 * order given, so a later scalar setting overrides an earlier one, while accounts merge by user
 * and schedules accumulate.
 */
#include "recorder/recorder_config.h"

#include <charconv>
#include <fstream>

namespace kdm::recorder {

namespace {
// Strips spaces, tabs, CR and LF from both ends, so "  a = b \r" becomes "a = b"; text made only
// of those characters gives an empty string.
std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Accepts only text that from_chars consumes completely, so "12" parses but "12x", " 12" and "+12"
// fail; empty text fails before any parse, and a value out of range for T fails too.
template <class T> bool ParseNumber(const std::string& text, T* value) {
    if (text.empty())
        return false;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, *value);
    return ec == std::errc() && p == end;
}

// Always returns at least one part and keeps empty parts: "a,,b" gives {"a","","b"} and "" gives
// {""}, which is why callers may read parts[0] without a size check.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        parts.push_back(
            text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

// user:password[,refuse=STEP:TYPE][,limit=N]; the password ends at the
// first comma.
bool ParseAccount(const std::string& text, Account* account, std::string* error) {
    const std::vector<std::string> parts = Split(text, ',');
    // A leading colon means an empty user and is refused; an empty password, as in "bob:", is
    // accepted.
    const size_t colon = parts[0].find(':');
    if (colon == std::string::npos || colon == 0) {
        *error = "account needs user:password";
        return false;
    }
    account->user = parts[0].substr(0, colon);
    account->password = parts[0].substr(colon + 1);
    // Options are checked left to right, and a later refuse or limit overwrites an earlier one;
    // the first bad option stops the parse with its message. Example:
    // "bob:pw,refuse=connect:3,limit=2" yields refuseAt kConnect, refuseType 3 and limit 2.
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string& option = parts[i];
        if (option.rfind("refuse=", 0) == 0) {
            // The text after "refuse=" must split into exactly two parts at ':', so a TYPE holding
            // another colon fails the size check.
            const std::vector<std::string> r = Split(option.substr(7), ':');
            if (r.size() != 2 || !ParseNumber(r[1], &account->refuseType)) {
                *error = "refuse needs STEP:TYPE";
                return false;
            }
            if (r[0] == "connectreq")
                account->refuseAt = RefuseStep::kConnectReq;
            else if (r[0] == "connect")
                account->refuseAt = RefuseStep::kConnect;
            else {
                *error = "refuse step is connectreq or connect";
                return false;
            }
        } else if (option.rfind("limit=", 0) == 0) {
            // A limit of 0 is accepted and, per the Account field, means no limit; negative values
            // are refused.
            if (!ParseNumber(option.substr(6), &account->limit) || account->limit < 0) {
                *error = "limit needs a number";
                return false;
            }
        } else {
            *error = "unknown account option: " + option;
            return false;
        }
    }
    return true;
}

bool ParseSchedule(const std::string& text, Schedule* schedule) {
    // The channel ends at the first colon and the interval starts after the last, so the
    // housekeeping text between them may itself hold colons: "back:synctime:5:1000" gives channel
    // back, request "synctime:5" and interval 1000. Text with fewer than two colons is refused.
    const size_t first = text.find(':');
    const size_t last = text.rfind(':');
    if (first == std::string::npos || last == first)
        return false;
    const std::string channel = text.substr(0, first);
    if (channel == "main")
        schedule->channel = Channel::kMain;
    else if (channel == "back")
        schedule->channel = Channel::kBack;
    else
        return false;
    // The middle text must satisfy ParseHousekeeping, and the interval must be a positive number.
    return ParseHousekeeping(text.substr(first + 1, last - first - 1), &schedule->request) &&
           ParseNumber(text.substr(last + 1), &schedule->intervalMs) && schedule->intervalMs > 0;
}

// "off" and "-1" both mean off; numbers below -1 are refused.
bool ParseCountdown(const std::string& value, int32_t* target) {
    if (value == "off") {
        *target = -1;
        return true;
    }
    return ParseNumber(value, target) && *target >= -1;
}
} // namespace

// count is reset first so that only synctime carries a count. The kinds without a count accept no
// further colon part, so "ping:3" fails while "synctime:3" sets count 3.
bool ParseHousekeeping(const std::string& text, HousekeepingRequest* request) {
    const std::vector<std::string> parts = Split(text, ':');
    const std::string& kind = parts[0];
    request->count = 0;
    if (kind == "inquiry" && parts.size() == 1)
        request->kind = HousekeepingRequest::kInquiry;
    else if (kind == "ping" && parts.size() == 1)
        request->kind = HousekeepingRequest::kPing;
    else if (kind == "disconnect" && parts.size() == 1)
        request->kind = HousekeepingRequest::kDisconnect;
    else if (kind == "synctime" && parts.size() == 2 && ParseNumber(parts[1], &request->count))
        request->kind = HousekeepingRequest::kSyncTime;
    else
        return false;
    return true;
}

// Gives "?" for a value outside the four kinds.
const char* HousekeepingName(HousekeepingRequest::Kind kind) {
    switch (kind) {
    case HousekeepingRequest::kInquiry:
        return "INQUIRY";
    case HousekeepingRequest::kSyncTime:
        return "SYNCTIME";
    case HousekeepingRequest::kPing:
        return "PING";
    case HousekeepingRequest::kDisconnect:
        return "DISCONNECT";
    }
    return "?";
}

// Returns the first account with that user as a pointer into config.accounts, so it stays valid
// only until that vector is changed.
const Account* FindAccount(const RecorderConfig& config, const std::string& user) {
    for (const Account& a : config.accounts)
        if (a.user == user)
            return &a;
    return nullptr;
}

bool ApplySetting(RecorderConfig& config, const std::string& key, const std::string& value,
                  bool atStart, std::string* error) {
    // bad() writes the standard error and returns false, so `... || bad()` yields false with that
    // message whenever parsing or the range check fails.
    auto bad = [&] {
        *error = "bad value for " + key + ": " + value;
        return false;
    };
    // Reads a non-negative millisecond count; allowZero decides whether 0 is accepted, as it is
    // for the delays but not for the timeouts.
    auto milliseconds = [&](int64_t* target, bool allowZero) {
        int64_t v = 0;
        if (!ParseNumber(value, &v) || v < 0 || (!allowZero && v == 0))
            return bad();
        *target = v;
        return true;
    };
    // data-dir, database, address and config are refused when atStart is false, that is, for a
    // change made while running; data-dir and database also refuse an empty value.
    if (key == "data-dir") {
        if (!atStart) {
            *error = key + " is set at start only";
            return false;
        }
        if (value.empty())
            return bad();
        config.dataDir = value;
        return true;
    }
    if (key == "database") {
        if (!atStart) {
            *error = key + " is set at start only";
            return false;
        }
        if (value.empty())
            return bad();
        config.database = value;
        return true;
    }
    if (key == "setup-timeout")
        return milliseconds(&config.setupTimeoutMs, false);
    if (key == "setup-max-bytes")
        return (ParseNumber(value, &config.setupMaxBytes) && config.setupMaxBytes > 0) || bad();
    if (key == "max-cursors")
        return (ParseNumber(value, &config.maxCursors) && config.maxCursors > 0) || bad();
    // config loads the named file through LoadConfigFile at this point in the order, so settings
    // given after it override the file's.
    if (key == "address" || key == "config") {
        if (!atStart) {
            *error = key + " is set at start only";
            return false;
        }
        if (key == "config")
            return LoadConfigFile(config, value, error);
        config.address = value;
        return true;
    }
    // nameSet records that a name was given, so an explicitly empty name can be told apart from
    // the default.
    if (key == "name") {
        config.name = value;
        config.nameSet = true;
        return true;
    }
    if (key == "discovery-form") {
        int32_t form = 0;
        if (!ParseNumber(value, &form) || (form != 1 && form != 2))
            return bad();
        config.discoveryForm = form;
        return true;
    }
    // The account is parsed into a fresh Account, so omitted options take their defaults. An
    // existing entry with the same user is replaced whole; otherwise the account is appended.
    if (key == "account") {
        Account account;
        if (!ParseAccount(value, &account, error))
            return false;
        for (Account& a : config.accounts)
            if (a.user == account.user) {
                a = account;
                return true;
            }
        config.accounts.push_back(account);
        return true;
    }
    if (key == "client-kind")
        return ParseNumber(value, &config.clientKind) || bad();
    // "accept" echoes the client's value, and "accept:N" fixes the agreed value and turns echo
    // off; "refuse" leaves negotiateEcho and negotiateValue as they were. Example: "accept:7" sets
    // negotiateAccept true, negotiateEcho false and negotiateValue 7.
    if (key == "negotiate") {
        if (value == "refuse") {
            config.negotiateAccept = false;
            return true;
        }
        if (value == "accept") {
            config.negotiateAccept = true;
            config.negotiateEcho = true;
            return true;
        }
        if (value.rfind("accept:", 0) == 0 &&
            ParseNumber(value.substr(7), &config.negotiateValue)) {
            config.negotiateAccept = true;
            config.negotiateEcho = false;
            return true;
        }
        return bad();
    }
    if (key == "login-delay")
        return milliseconds(&config.loginDelayMs, true);
    if (key == "connectreq-answer") {
        if (value != "normal" && value != "never")
            return bad();
        config.answerConnectReq = value == "normal";
        return true;
    }
    if (key == "answer-delay")
        return milliseconds(&config.answerDelayMs, true);
    if (key == "async-answers") {
        if (value == "normal")
            config.asyncAnswers = AsyncAnswers::kNormal;
        else if (value == "never")
            config.asyncAnswers = AsyncAnswers::kNever;
        else if (value == "reverse-pairs")
            config.asyncAnswers = AsyncAnswers::kReversePairs;
        else
            return bad();
        return true;
    }
    if (key == "drop-back-after")
        return ParseCountdown(value, &config.dropBackAfter) || bad();
    if (key == "drop-main-after")
        return ParseCountdown(value, &config.dropMainAfter) || bad();
    if (key == "broken-frame-after")
        return ParseCountdown(value, &config.brokenFrameAfter) || bad();
    if (key == "broken-frame") {
        if (value == "signature")
            config.brokenFrame = BrokenFrameKind::kSignature;
        else if (value == "length")
            config.brokenFrame = BrokenFrameKind::kLength;
        else if (value == "trailer")
            config.brokenFrame = BrokenFrameKind::kTrailer;
        else
            return bad();
        return true;
    }
    if (key == "frame-timeout")
        return milliseconds(&config.frameTimeoutMs, false);
    if (key == "login-timeout")
        return milliseconds(&config.loginTimeoutMs, false);
    if (key == "connect-timeout")
        return milliseconds(&config.connectTimeoutMs, false);
    if (key == "exchange-timeout")
        return milliseconds(&config.exchangeTimeoutMs, false);
    if (key == "max-connections")
        return (ParseNumber(value, &config.maxConnections) && config.maxConnections > 0) || bad();
    // "auto" stores 0, which the config field documents as a quarter of maxConnections; an
    // explicit number must be positive.
    if (key == "max-idle") {
        if (value == "auto") {
            config.maxIdle = 0;
            return true;
        }
        return (ParseNumber(value, &config.maxIdle) && config.maxIdle > 0) || bad();
    }
    if (key == "max-pending")
        return (ParseNumber(value, &config.maxPending) && config.maxPending > 0) || bad();
    // Unlike the other size and count limits, the two statement limits accept 0.
    if (key == "max-statement-bytes")
        return (ParseNumber(value, &config.maxStatementBytes) && config.maxStatementBytes >= 0) ||
               bad();
    if (key == "max-statement-ms")
        return (ParseNumber(value, &config.maxStatementMs) && config.maxStatementMs >= 0) || bad();
    if (key == "max-pending-bytes")
        return (ParseNumber(value, &config.maxPendingBytes) && config.maxPendingBytes > 0) || bad();
    // Each schedule value adds one entry, so schedules accumulate, and "none" clears all earlier
    // ones; for example, "none" followed by one schedule leaves exactly that one.
    if (key == "schedule") {
        if (value == "none") {
            config.schedules.clear();
            return true;
        }
        Schedule schedule;
        if (!ParseSchedule(value, &schedule))
            return bad();
        config.schedules.push_back(schedule);
        return true;
    }
    *error = "unknown setting: " + key;
    return false;
}

bool ApplySettingText(RecorderConfig& config, const std::string& text, bool atStart,
                      std::string* error) {
    // Only the first '=' splits, so the value may itself contain '='. Key and value are trimmed
    // separately, so "max-idle = 3" and "max-idle=3" are the same.
    const size_t eq = text.find('=');
    if (eq == std::string::npos) {
        *error = "expected key=value: " + text;
        return false;
    }
    return ApplySetting(config, Trim(text.substr(0, eq)), Trim(text.substr(eq + 1)), atStart,
                        error);
}

bool LoadConfigFile(RecorderConfig& config, const std::string& path, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // number counts every line read, blank and comment lines included, so it matches the
        // file's own line number in the error prefix.
        ++number;
        const std::string text = Trim(line);
        if (text.empty() || text[0] == '#')
            continue;
        // File lines apply as at start. The first failing line stops the load and gets path and
        // line number prefixed to its error, while lines before it stay applied; an error inside a
        // nested config file therefore carries both files' prefixes.
        if (!ApplySettingText(config, text, true, error)) {
            *error = path + ":" + std::to_string(number) + ": " + *error;
            return false;
        }
    }
    return true;
}

bool ParseCommandLine(RecorderConfig& config, int argc, char** argv, std::string* error) {
    // Every argument after argv[0] must start with "--".
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) {
            *error = "unexpected argument: " + arg;
            return false;
        }
        arg = arg.substr(2);
        std::string key = arg;
        std::string value;
        const size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            key = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            *error = "--" + key + " needs a value";
            return false;
        }
        // Command-line settings apply at start and in order, and the first failure stops the
        // parse.
        if (!ApplySetting(config, key, value, true, error))
            return false;
    }
    return true;
}

} // namespace kdm::recorder
