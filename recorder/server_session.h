// The service's sessions and links as its parts share them: the server's
// own files include this, nothing else does.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/frame_wire.h"
#include "recorder/recorder_server.h"
#include "recorder/session_worker.h"
#include "transport/kdmii_buf.h"
#include "transport/socket.h"
#include "transport/wire_words.h"

namespace kdm::recorder {

namespace detail {
inline constexpr int32_t kSendTimeoutMs = 10000;
inline constexpr int64_t kLingerMs = 2000;
inline constexpr int64_t kTickMs = 10;
// A command the reading thread has carried out for this long gives the
// reading to the session's other thread, so that a cancel is read.
inline constexpr int64_t kHandOverMs = 10;
inline constexpr size_t kTraceKeep = 2000;
inline constexpr size_t kEndedTracesKeep = 64;
inline constexpr size_t kResultsKeep = 256;
inline constexpr size_t kLoginTextCeiling = 256;
inline constexpr size_t kChallengeLength = 32;
inline constexpr uint32_t kRefusedStatus = 1;

std::string Hex(uint32_t v);
// Takes one step of a countdown fault; true when it fires.
bool CountDown(std::atomic<int32_t>& counter);
int ChannelIndex(Channel channel);
} // namespace detail

struct CRecorderServer::Link {
    std::shared_ptr<CSocket> socket; // guarded by sendMutex
    std::mutex sendMutex;
    std::mutex exMutex;
    std::condition_variable exCv;
    bool exchangeActive = false; // guarded by exMutex
    bool ended = false;          // guarded by exMutex
    std::deque<std::vector<uint8_t>> answers;

    bool Send(CKDMIIBuf& buffer) {
        std::lock_guard guard(sendMutex);
        if (!socket) {
            buffer.Reset();
            return false;
        }
        return SendPayload(*socket, buffer);
    }
    bool SendBytes(const uint8_t* data, size_t length) {
        std::lock_guard guard(sendMutex);
        while (socket && length > 0) {
            const int n = socket->SendPiece(data, static_cast<int>(length));
            if (n <= 0)
                return false;
            data += n;
            length -= static_cast<size_t>(n);
        }
        return length == 0;
    }
    void Kill() {
        std::shared_ptr<CSocket> s;
        {
            std::lock_guard guard(sendMutex);
            s = socket;
        }
        if (s)
            s->KillSocket();
    }
    void MarkEnded() {
        std::lock_guard guard(exMutex);
        ended = true;
        exCv.notify_all();
    }
};

struct CRecorderServer::Session {
    int32_t id = 0;
    std::string user;
    std::string secondUser;
    std::string key;
    Link main;
    Link back;
    std::atomic<bool> attached{false};
    std::atomic<bool> ended{false};
    // A session of the setup service: no database commands, no worker.
    bool setup = false;

    struct Pending {
        std::vector<uint8_t> body;
        int64_t dueMs = -1; // -1: held until cancelled or released
    };
    std::mutex asyncMutex;
    std::map<int64_t, Pending> pending;
    bool holding = false;
    int64_t held = 0;

    mutable std::mutex traceMutex;
    std::vector<std::string> trace;
    std::map<size_t, int64_t> scheduleDue; // ticker thread only

    // The database commands; stopped by EndSession before the session can
    // go, so its replies never outlive it.
    std::unique_ptr<CSessionWorker> worker;
};

} // namespace kdm::recorder
