/*
 * Frames, sends and receives messages on a socket, and checks frames taken from a datagram or from
 * bytes already passed in. A frame is a header of two words (the length XOR-ed with a fixed value,
 * then the length), the payload, and a trailer word that marks the payload plain or coded and
 * names the code. FinishFrame builds the header and trailer around the buffer's payload; SendFrame
 * and SendDatagram send it. ReceiveFrame, AcceptFrameBytes and AcceptFrameInPlace check the header
 * and trailer, undo any coding and leave the payload ready to read. The receive functions reset
 * the buffer before returning a failure code.
 */
#include "transport/frame_io.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "frame/exceptions.h"
#include "platform/diag.h"
#include "transport/socket.h"
#include "transport/socket_errors.h"
#include "transport/socket_settings.h"
#include "transport/wire_words.h"

namespace kdm {

namespace {
void WriteHeader(uint8_t* frame, uint32_t length) {
    // Example: a length of 40 is sent as 40 XOR kFrameBeginXor, then 40. A receiver accepts the
    // header only when the two words XOR back to that constant.
    StoreWord(frame, length ^ kFrameBeginXor);
    StoreWord(frame + 4, length);
}

// The whole block, in pieces the registry allows.
int SendAll(CSocket& socket, const uint8_t* data, size_t length) {
    // Each piece is at most the configured piece size; the last argument tells the socket whether
    // more pieces follow.
    const size_t piece = static_cast<size_t>(Settings().SendPieceSize());
    while (length > 0) {
        const size_t part = std::min(length, piece);
        const int n = socket.SendPiece(data, static_cast<int>(part), length > part);
        // A failed send returns -1 rather than an error code. Only a timeout is logged; any other
        // error lets the socket update its disconnect state.
        if (n < 0) {
            if (SocketLastError() == kSockETIMEDOUT)
                diag::Error("TIMEOUT IN SOCKET SEND: %s\n", socket.PeerAddressText().c_str());
            else
                socket.CheckForDisconnectState();
            return -1;
        }
        // Zero bytes sent counts as the peer having closed.
        if (n == 0) {
            diag::Error("CONNECTION CLOSED DURING SEND...\n");
            return kSockECONNRESET;
        }
        data += n;
        length -= static_cast<size_t>(n);
        socket.AddBytesSent(static_cast<uint64_t>(n));
    }
    return 0;
}

// Fills `length` bytes. 1: read; 0: timed out; otherwise a result code.
enum ReadOutcome { kReadDone = 1, kReadTimedOut = 0 };
// Each receive gets the full timeout again, so the limit applies per piece, not to the whole read.
// A timeout after part of the data arrived drops those bytes, because the caller resets the
// buffer.
int ReadExactly(CSocket& socket, uint8_t* dest, size_t length, int timeoutSeconds, bool second,
                int* code) {
    while (length > 0) {
        int n;
        if (timeoutSeconds < 0) {
            // A negative timeout blocks without limit. Each request is capped at 2^30 bytes so it
            // fits the int the socket takes.
            n = socket.ReceivePiece(dest, static_cast<int>(std::min<size_t>(length, 1u << 30)));
        } else {
            bool timedOut = false;
            n = socket.ReceivePieceTimed(dest, static_cast<int>(std::min<size_t>(length, 1u << 30)),
                                         static_cast<int64_t>(timeoutSeconds) * 1000, &timedOut);
            if (timedOut)
                return kReadTimedOut;
        }
        if (n == 0) {
            diag::Error(second && timeoutSeconds >= 0 ? "CONNECTION CLOSED DURING RECV #2...\n"
                                                      : "CONNECTION CLOSED DURING RECEIVE...\n");
            *code = kSockECONNRESET;
            return -1;
        }
        if (n < 0) {
            socket.CheckForDisconnectState();
            *code = second && timeoutSeconds >= 0 ? SocketLastError() : -1;
            return -1;
        }
        dest += n;
        length -= static_cast<size_t>(n);
        socket.AddBytesReceived(static_cast<uint64_t>(n));
    }
    return kReadDone;
}

bool CheckTrailer(CTCPBuffer& buffer, uint32_t length) {
    uint8_t* frame = buffer.Block();
    // The trailer is the frame's last word; both callers have already checked that length covers
    // at least the frame overhead.
    const uint32_t trailer = LoadWord(frame + length - 4);
    if (trailer == kFrameTrailerPlain)
        return true;
    // The top three bytes mark a coded payload and the low byte names the code. CodePayload raises
    // for an unknown code, so such a trailer raises here instead of returning false.
    if ((trailer & 0xFFFFFF00u) == kFrameTrailerCoded) {
        CodePayload(frame + kPayloadOffset, length - kFrameOverhead,
                    static_cast<uint8_t>(trailer & 0xFF));
        return true;
    }
    return false;
}

void ReportWrongFrame(uint32_t length) {
    diag::Error("SEVERE TCP ERROR !!! WRONG FRAME !!!\n");
    diag::Error("DATA SIZE : %d", static_cast<int32_t>(length));
}
} // namespace

void CodePayload(uint8_t* payload, size_t length, uint8_t code) {
    // Only code 1 exists; any other value raises a string literal, not an exception object.
    if (code != 1)
        throw "UNKNOWN CODE";
    // Every byte of the whole words is inverted, and of the tail only its first byte, when the
    // tail has one or three bytes. Example: length 7 inverts bytes 0 to 4 and leaves 5 and 6,
    // while length 6 inverts bytes 0 to 3 only. Applying it twice restores the payload, which
    // SendFrame relies on.
    const size_t words = length / 4;
    for (size_t i = 0; i < words * 4; ++i)
        payload[i] = static_cast<uint8_t>(~payload[i]);
    const size_t tail = length - words * 4;
    if (tail % 2 == 1)
        payload[words * 4] = static_cast<uint8_t>(~payload[words * 4]);
}

void FinishFrame(CTCPBuffer& buffer) {
    const uint32_t payload = buffer.PayloadLength();
    const uint32_t length = payload + kFrameOverhead;
    // FrameArea is asked for the full frame so the header and trailer fit around the payload.
    uint8_t* frame = buffer.FrameArea(length);
    WriteHeader(frame, length);
    if (buffer.PayloadCodingOn()) {
        CodePayload(frame + kPayloadOffset, payload, buffer.PayloadCode());
        StoreWord(frame + length - 4, kFrameTrailerCoded | buffer.PayloadCode());
    } else {
        StoreWord(frame + length - 4, kFrameTrailerPlain);
    }
}

int SendFrame(CTCPBuffer& buffer, CSocket& socket, bool keep) {
    FinishFrame(buffer);
    const uint32_t payload = buffer.PayloadLength();
    // The mark is set before sending, so a kept buffer can be read again from its first value
    // afterwards.
    if (keep) {
        buffer.RewindToRead();
        buffer.SetMark();
    }
    // Only a frame with a payload is refused up front on an unconnected socket; an empty one still
    // goes to SendAll.
    if (!socket.Connected() && payload > 0)
        return kSockENOTCONN;
    const int rc = SendAll(socket, buffer.Block(), payload + kFrameOverhead);
    // On a failed send the buffer is left as it is, neither reset nor returned to the mark.
    if (rc == 0) {
        if (keep) {
            // The coded form went out; the kept message is read as built.
            if (buffer.PayloadCodingOn())
                CodePayload(buffer.Block() + kPayloadOffset, payload, buffer.PayloadCode());
            buffer.ReturnToMark();
        } else {
            buffer.Reset();
        }
    }
    return rc;
}

int SendRawFrame(CSocket& socket, uint8_t* bytes, uint32_t length) {
    // The caller's bytes must leave room for the header and trailer, which are written into them
    // in place; no coding is applied.
    if (length < kFrameOverhead)
        return kSockECONNRESET;
    WriteHeader(bytes, length);
    StoreWord(bytes + length - 4, kFrameTrailerPlain);
    if (!socket.Connected() && length > kFrameOverhead)
        return kSockENOTCONN;
    return SendAll(socket, bytes, length);
}

int ReceiveFrame(CTCPBuffer& buffer, CSocket& socket, int timeoutSeconds, bool* timedOut) {
    *timedOut = false;
    buffer.Reset();
    if (!socket.Connected())
        return kSockENOTCONN;
    uint8_t* frame = buffer.FrameArea(kFrameHeaderSize);
    int code = 0;
    int outcome = ReadExactly(socket, frame, kFrameHeaderSize, timeoutSeconds, false, &code);
    // A timeout returns 0, the same as success; callers tell the two apart only by *timedOut.
    if (outcome == kReadTimedOut) {
        *timedOut = true;
        buffer.Reset();
        return 0;
    }
    if (outcome != kReadDone) {
        buffer.Reset();
        return code;
    }
    const uint32_t word0 = LoadWord(frame);
    const uint32_t length = LoadWord(frame + 4);
    if ((word0 ^ length) != kFrameBeginXor) {
        diag::Error("WRONG BUFFER BEGIN SIGNATURE\n");
        buffer.Reset();
        return kSockECONNRESET;
    }
    // The length must cover the header and trailer and stay within the buffer's ceiling before the
    // buffer is grown to hold it.
    if (length < kFrameOverhead || length > buffer.BlockCeiling()) {
        ReportWrongFrame(length);
        buffer.Reset();
        return kSockECONNRESET;
    }
    frame = buffer.FrameArea(length);
    outcome = ReadExactly(socket, frame + kFrameHeaderSize, length - kFrameHeaderSize,
                          timeoutSeconds, true, &code);
    if (outcome == kReadTimedOut) {
        *timedOut = true;
        buffer.Reset();
        return 0;
    }
    if (outcome != kReadDone) {
        buffer.Reset();
        return code;
    }
    // CheckTrailer also decodes a coded payload, so SetReceivedPayload marks the plain bytes.
    if (!CheckTrailer(buffer, length)) {
        ReportWrongFrame(length);
        buffer.Reset();
        return kSockECONNRESET;
    }
    buffer.SetReceivedPayload(length - kFrameOverhead);
    return 0;
}

uint32_t WaitingFrameLength(const CSocket& socket) {
    // Peeks at bytes the socket has already buffered, without taking them. The result is 0 while
    // the header is incomplete, the header size for a header that fails its check, and otherwise
    // the whole frame's length. Example: a valid header announcing 64 gives 64 even when fewer
    // bytes are buffered.
    if (socket.BufferedBytes() < kFrameHeaderSize)
        return 0;
    const uint8_t* header = socket.Buffered();
    const uint32_t length = LoadWord(header + 4);
    if ((LoadWord(header) ^ length) != kFrameBeginXor || length < kFrameOverhead)
        return kFrameHeaderSize;
    return length;
}

int AcceptFrameBytes(CTCPBuffer& buffer, const uint8_t* bytes, size_t size) {
    buffer.Reset();
    if (size < kFrameOverhead)
        return kSockECONNRESET;
    const uint32_t word0 = LoadWord(bytes);
    const uint32_t length = LoadWord(bytes + 4);
    // Bytes after the announced length are ignored; the frame must fit both the given bytes and
    // the buffer's ceiling.
    if ((word0 ^ length) != kFrameBeginXor || length < kFrameOverhead || length > size ||
        length > buffer.BlockCeiling())
        return kSockECONNRESET;
    uint8_t* frame = buffer.FrameArea(length);
    std::memcpy(frame, bytes, length);
    return AcceptFrameInPlace(buffer, length);
}

int AcceptFrameInPlace(CTCPBuffer& buffer, uint32_t length) {
    if (!CheckTrailer(buffer, length)) {
        buffer.Reset();
        return kSockECONNRESET;
    }
    buffer.SetReceivedPayload(length - kFrameOverhead);
    return 0;
}

int ReceiveDatagram(CTCPBuffer& buffer, CSocket& socket, uint16_t port, int64_t timeoutMs,
                    bool* timedOut) {
    buffer.Reset();
    // The datagram lands in a stack array of kUdpDatagramMax bytes and is then copied into the
    // frame buffer.
    uint8_t datagram[kUdpDatagramMax];
    const int n = socket.UdpReceive(datagram, kUdpDatagramMax, port, timeoutMs, timedOut);
    // A timeout returns 0 with *timedOut set, as ReceiveFrame does.
    if (*timedOut)
        return 0;
    if (n < 0)
        return -1;
    // An unknown trailer code raises; from a datagram, which anyone on the
    // network can send, it is one bad frame and must not end a scan.
    try {
        return AcceptFrameBytes(buffer, datagram, static_cast<size_t>(n));
    } catch (...) {
        buffer.Reset();
        return kSockECONNRESET;
    }
}

void ThrowUdpError(const char* operation, int32_t code, int32_t direction, uint16_t port,
                   const CSocket& socket) {
    std::string text = operation;
    text += " : ";
    text += WinsockErrorName(code);
    // The text is the operation, then " : " and the socket error's name; the exception also
    // carries the code, direction, port and descriptor.
    throw CUDPException(text, code, direction, port, socket.Descriptor());
}

int SendDatagram(CTCPBuffer& buffer, CSocket& socket, uint32_t address, uint16_t port) {
    FinishFrame(buffer);
    const uint32_t length = buffer.PayloadLength() + kFrameOverhead;
    // A socket without a descriptor is first bound to any port; if that fails, -1 is returned with
    // the frame finished but not sent.
    if (socket.Descriptor() < 0 && socket.UdpBindAny(nullptr) != 0)
        return -1;
    // A failed broadcast switch is only logged, and the send still goes ahead.
    if (!socket.EnableBroadcast())
        diag::Error("ACTIVATE BROADCASTING FAILED\n");
    const int n = socket.UdpSendTo(buffer.Block(), static_cast<int>(length), address, port);
    // The buffer is reset whether or not the send succeeded, and only a datagram sent in full
    // counts as success.
    buffer.Reset();
    return n == static_cast<int>(length) ? 0 : -1;
}

} // namespace kdm
