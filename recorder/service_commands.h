// The recorder commands the service answers from state of its own, on the
// connection's thread: they are quick and touch no database.
#pragma once

#include <cstdint>
#include <string>

namespace kdm {
class CKDMIIBuf;
}

namespace kdm::recorder {

class CRecorderDatabase;

struct TServiceContext {
    CRecorderDatabase* database = nullptr;
    std::string address;
};

// Writes the answer payload when `identity` is one of these commands and
// returns true; *note names what a test may look for in the trace.
bool AnswerServiceCommand(uint32_t identity, CKDMIIBuf& request, CKDMIIBuf& answer,
                          const TServiceContext& context, std::string* note);

} // namespace kdm::recorder
