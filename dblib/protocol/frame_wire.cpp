#include "protocol/frame_wire.h"

#include <cstring>

#include "platform/clock.h"
#include "transport/frame_io.h"
#include "transport/socket.h"
#include "transport/wire_words.h"

namespace kdm {

// Client requests carry 0x00FF in their upper half (bit 24 the reply flag);
// answers start with a status word, the error word 0xFFFFFFFF or a tag.
bool IsClientRequest(uint32_t word) {
    return (word & 0x00FF0000u) == 0x00FF0000u && (word >> 24) <= 1;
}

// The payload received into `buffer`, or built in it so far.
std::vector<uint8_t> PayloadBytes(const CKDMIIBuf& buffer) {
    const uint8_t* p = buffer.Block() + kPayloadOffset;
    return std::vector<uint8_t>(p, p + buffer.PayloadLength());
}

// Puts a payload into the buffer as if it had just been received.
void LoadPayload(CKDMIIBuf& buffer, const std::vector<uint8_t>& payload) {
    buffer.Reset();
    uint8_t* block = buffer.FrameArea(kPayloadOffset + payload.size() + kFrameTrailerSize);
    if (!payload.empty())
        std::memcpy(block + kPayloadOffset, payload.data(), payload.size());
    buffer.SetReceivedPayload(static_cast<uint32_t>(payload.size()));
}

namespace {

// Fills [dest, dest + length). The first piece may wait idleMs (-1 without
// limit); the others only until *deadline, which the first piece sets.
ReadOutcome ReadBytes(CSocket& socket, uint8_t* dest, size_t length, bool frameStart,
                      int64_t idleMs, int64_t frameMs, int64_t* deadline) {
    while (length > 0) {
        bool timedOut = false;
        int n;
        if (frameStart && idleMs < 0) {
            n = socket.ReceivePiece(dest, static_cast<int>(length));
        } else {
            const int64_t limit = frameStart ? idleMs : *deadline - platform::MonotonicMs();
            if (limit <= 0)
                return frameStart ? ReadOutcome::kIdle : ReadOutcome::kStalled;
            n = socket.ReceivePieceTimed(dest, static_cast<int>(length), limit, &timedOut);
        }
        if (timedOut)
            return frameStart ? ReadOutcome::kIdle : ReadOutcome::kStalled;
        if (n <= 0)
            return ReadOutcome::kClosed;
        if (frameStart)
            *deadline = platform::MonotonicMs() + frameMs;
        frameStart = false;
        dest += n;
        length -= static_cast<size_t>(n);
    }
    return ReadOutcome::kFrame;
}

} // namespace

// One frame within the time limits: idleMs for its first byte (-1 without
// limit), frameMs from the first byte to the last. The length is checked
// before anything is allocated for it.
ReadOutcome ReadFrame(CSocket& socket, CKDMIIBuf& buffer, std::vector<uint8_t>& scratch,
                      int64_t idleMs, int64_t frameMs, std::string* why) {
    buffer.Reset();
    uint8_t header[kFrameHeaderSize];
    int64_t deadline = 0;
    ReadOutcome r = ReadBytes(socket, header, kFrameHeaderSize, true, idleMs, frameMs, &deadline);
    if (r == ReadOutcome::kFrame) {
        const uint32_t word0 = LoadWord(header);
        const uint32_t length = LoadWord(header + 4);
        if ((word0 ^ length) != kFrameBeginXor) {
            *why = "wrong-begin-signature";
            return ReadOutcome::kBad;
        }
        if (length < kFrameOverhead || length > kBufCeiling) {
            *why = "length-out-of-range";
            return ReadOutcome::kBad;
        }
        // Straight into the buffer where it holds the frame: a copy less
        // for every large request.
        const bool inPlace = length <= buffer.BlockCeiling();
        uint8_t* frame = nullptr;
        if (inPlace) {
            frame = buffer.FrameArea(length);
        } else {
            scratch.resize(length);
            frame = scratch.data();
        }
        std::memcpy(frame, header, kFrameHeaderSize);
        r = ReadBytes(socket, frame + kFrameHeaderSize, length - kFrameHeaderSize, false, idleMs,
                      frameMs, &deadline);
        if (r == ReadOutcome::kFrame) {
            try {
                if ((inPlace ? AcceptFrameInPlace(buffer, length)
                             : AcceptFrameBytes(buffer, frame, length)) == 0)
                    return ReadOutcome::kFrame;
                *why = "wrong-trailer";
            } catch (const char*) {
                *why = "unknown-payload-code";
            }
            buffer.Reset();
            return ReadOutcome::kBad;
        }
        buffer.Reset();
    }
    if (r == ReadOutcome::kStalled)
        *why = "stalled-mid-frame";
    return r;
}

bool SendPayload(CSocket& socket, CKDMIIBuf& buffer) {
    const bool ok = SendFrame(buffer, socket, false) == 0;
    buffer.Reset();
    return ok;
}

} // namespace kdm
