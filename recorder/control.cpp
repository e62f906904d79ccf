/*
 * Runs one text line of the control channel against the running recorder and answers it with "OK
 * …" or "ERR …". The line is split on blanks, and the command is chosen by its exact first word
 * together with the number of words. Small parsers turn words into a channel, a non-negative
 * number or a catalogue table number before CRecorderServer is called. QUIT only sets *quit;
 * stopping is left to the caller.
 */
#include "recorder/control.h"

#include <charconv>
#include <sstream>
#include <strings.h>
#include <vector>

#include "schema/schema.h"

namespace kdm::recorder {

namespace {
// Only the exact lower-case words "main" and "back" are accepted.
bool ParseChannel(const std::string& text, Channel* channel) {
    if (text == "main")
        *channel = Channel::kMain;
    else if (text == "back")
        *channel = Channel::kBack;
    else
        return false;
    return true;
}

// The whole word must be a decimal number that is not negative: "12x" and "-1" both fail. Counts,
// notification types and garbage lengths are read with this parser too.
bool ParseMs(const std::string& text, int64_t* ms) {
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, *ms);
    return ec == std::errc() && p == end && *ms >= 0;
}

// Table names are matched as the SQL engine matches them, in any case.
bool ParseTable(const std::string& text, uint32_t* tableNo) {
    // The first catalogue table whose name matches is taken, and its index becomes the table
    // number.
    for (uint32_t no = 0; no < sql::kCatalogueTableCount; ++no)
        if (::strcasecmp(sql::CatalogueTable(no).name, text.c_str()) == 0) {
            *tableNo = no;
            return true;
        }
    return false;
}

// The key is read as a signed 64-bit number, so a negative key is allowed here, unlike ParseMs. It
// is checked before the table name, so a bad key gets the usage error even when the table is
// unknown. A missing database and a missing row give the same error.
std::string Forget(CRecorderServer& server, const std::string& table, const std::string& text) {
    uint32_t tableNo = 0;
    int64_t key = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, key);
    if (ec != std::errc() || p != end)
        return "ERR usage: FORGET TABLE KEY";
    if (!ParseTable(table, &tableNo))
        return "ERR unknown table: " + table;
    CRecorderDatabase* database = server.Database();
    if (database == nullptr || !database->Forget(tableNo, key))
        return "ERR no row of key " + text + " in " + sql::CatalogueTable(tableNo).name;
    return "OK";
}
} // namespace

// Commands are case-sensitive. A known command given the wrong number of words falls through to
// the unknown-command reply, which quotes the whole line.
std::string ExecuteControl(CRecorderServer& server, const std::string& line, bool* quit) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    if (words.empty())
        return "ERR empty command";
    const std::string& command = words[0];
    std::string error;
    int32_t session = 0;
    Channel channel = Channel::kBack;
    int64_t ms = 0;

    if (command == "PING" && words.size() == 1)
        return "OK";
    if (command == "QUIT" && words.size() == 1) {
        *quit = true;
        return "OK";
    }
    if (command == "SET" && words.size() >= 2) {
        // The value may hold blanks (a password).
        const std::string setting = line.substr(line.find_first_not_of(" \t", 3));
        return server.Set(setting, &error) ? "OK" : "ERR " + error;
    }
    if (command == "STATS" && words.size() == 1)
        return "OK " + server.Stats();
    if (command == "SESSIONS" && words.size() == 1) {
        const std::vector<std::string> list = server.SessionList();
        std::string reply = "OK " + std::to_string(list.size());
        for (const std::string& s : list)
            reply += " " + s;
        return reply;
    }
    if (command == "WAIT-SESSIONS" && words.size() == 3) {
        int64_t count = 0;
        if (!ParseMs(words[1], &count) || !ParseMs(words[2], &ms))
            return "ERR usage: WAIT-SESSIONS COUNT MS";
        // The count is read with ParseMs, so it cannot be negative.
        return server.WaitSessions(static_cast<size_t>(count), ms) ? "OK" : "ERR timeout";
    }
    if (command == "TRACE" && words.size() == 2) {
        std::string text;
        if (!server.ResolveSession(words[1], &session) || !server.Trace(session, &text))
            return "ERR no such session";
        return "OK " + text;
    }
    if (command == "SEND" && words.size() == 4) {
        HousekeepingRequest request;
        if (!server.ResolveSession(words[1], &session) || !ParseChannel(words[2], &channel) ||
            !ParseHousekeeping(words[3], &request))
            return "ERR usage: SEND SESSION main|back inquiry|ping|disconnect|synctime:N";
        return server.Send(session, channel, request, &error) ? "OK" : "ERR " + error;
    }
    if (command == "RESULT" && words.size() == 4) {
        if (!server.ResolveSession(words[1], &session) || !ParseChannel(words[2], &channel) ||
            !ParseMs(words[3], &ms))
            return "ERR usage: RESULT SESSION main|back MS";
        std::string result;
        return server.TakeResult(session, channel, ms, &result) ? "OK " + result : "ERR no result";
    }
    if (command == "NOTIFY" && (words.size() == 3 || words.size() == 4)) {
        int64_t type = 0, garbage = 0;
        // TYPE must fit in 32 bits. GARBAGE is optional, defaults to 0 and may be at most 64.
        if (!server.ResolveSession(words[1], &session) || !ParseMs(words[2], &type) ||
            (words.size() == 4 && !ParseMs(words[3], &garbage)) || type > 0xFFFFFFFFll ||
            garbage > 64)
            return "ERR usage: NOTIFY SESSION TYPE [GARBAGE]";
        return server.Notify(session, static_cast<uint32_t>(type), static_cast<int32_t>(garbage),
                             &error)
                   ? "OK"
                   : "ERR " + error;
    }
    if (command == "FORGET" && words.size() == 3)
        return Forget(server, words[1], words[2]);
    return "ERR unknown command: " + line;
}

} // namespace kdm::recorder
