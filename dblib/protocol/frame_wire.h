// The frames of a service's connection as the recorder service reads and
// writes them: one frame within time limits, its payload as bytes, and the
// test that tells a client's request from an answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transport/kdmii_buf.h"

namespace kdm {

class CSocket;

// Client requests carry 0x00FF in their upper half (bit 24 the reply flag);
// answers start with a status word, the error word 0xFFFFFFFF or a tag.
bool IsClientRequest(uint32_t word);
// The payload received into `buffer`, or built in it so far.
std::vector<uint8_t> PayloadBytes(const CKDMIIBuf& buffer);
// Puts a payload into the buffer as if it had just been received.
void LoadPayload(CKDMIIBuf& buffer, const std::vector<uint8_t>& payload);

enum class ReadOutcome { kFrame, kClosed, kIdle, kStalled, kBad };
// One frame within the time limits: idleMs for its first byte (-1 without
// limit), frameMs from the first byte to the last. The length is checked
// before anything is allocated for it. *why names what was wrong with it.
ReadOutcome ReadFrame(CSocket& socket, CKDMIIBuf& buffer, std::vector<uint8_t>& scratch,
                      int64_t idleMs, int64_t frameMs, std::string* why);
// Sends the buffer's payload as one frame and empties the buffer.
bool SendPayload(CSocket& socket, CKDMIIBuf& buffer);

} // namespace kdm
