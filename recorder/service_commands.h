// The recorder commands the service answers from state of its own, on the
// connection's thread: they are quick and touch no database.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kdm {
class CKDMIIBuf;
}

namespace kdm::recorder {

class CRecorderDatabase;

// What the recorder's outputs were last told; the service keeps it so that
// a later command and the trace can show it.
struct TRecorderState {
    std::mutex lock;
    std::map<int64_t, int64_t> relays;   // output -> state
    std::map<int64_t, int64_t> switches; // switch -> position
    std::map<int64_t, bool> camCycles;   // cycle -> running
    int64_t adChannel = -1;              // in A/D setup mode, or -1
    std::vector<uint8_t> lastTelemetry;
};

inline constexpr char kTextNoLockEvent[] = "No such lock event.";

struct TServiceContext {
    CRecorderDatabase* database = nullptr;
    std::string address;
    TRecorderState* state = nullptr;
};

// Writes the answer payload when `identity` is one of these commands and
// returns true; *note names what a test may look for in the trace.
bool AnswerServiceCommand(uint32_t identity, CKDMIIBuf& request, CKDMIIBuf& answer,
                          const TServiceContext& context, std::string* note);

} // namespace kdm::recorder
