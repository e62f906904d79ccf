/*
 * Tests the frame layer against frames built by hand. Frame and Word write the expected wire form
 * in little-endian order: the length XOR kFrameBeginXor, the length, the payload, then a trailer
 * word whose low bits carry the coding. Pair gives each test a real loopback TCP connection with a
 * CSocket client and a raw server descriptor. Tests feed bytes from the raw server end, or read
 * from it, and check return codes, the payload left in the buffer, and diagnostics captured by
 * DiagCapture. Further tests check CodePayload, sending in pieces, SendRawFrame, UDP datagrams and
 * CUDPException.
 */
#include "transport/frame_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame/exceptions.h"
#include "support/diag_capture.h"
#include "transport/loopback.h"
#include "transport/socket.h"
#include "transport/socket_errors.h"
#include "transport/socket_settings.h"

namespace kdm {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds the low byte first. For example, Word(0x11223344) gives {0x44, 0x33, 0x22, 0x11}.
Bytes Word(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// The length counts the 12 bytes of header and trailer plus the payload. lengthDelta lets a test
// falsify it: Frame({}, kFrameTrailerPlain, -7) states a length of 5.
Bytes Frame(const Bytes& payload, uint32_t trailer = kFrameTrailerPlain, int lengthDelta = 0) {
    const uint32_t length = static_cast<uint32_t>(payload.size() + 12 + lengthDelta);
    Bytes out = Word(length ^ kFrameBeginXor);
    Bytes w1 = Word(length);
    out.insert(out.end(), w1.begin(), w1.end());
    out.insert(out.end(), payload.begin(), payload.end());
    Bytes t = Word(trailer);
    out.insert(out.end(), t.begin(), t.end());
    return out;
}

// Returns the bytes a buffer holds after its header: PayloadLength bytes from offset
// kPayloadOffset.
Bytes Payload(const CTCPBuffer& b) {
    const uint8_t* p = b.Block() + kPayloadOffset;
    return Bytes(p, p + b.PayloadLength());
}

// A client socket and the server end of its connection.
struct Pair {
    test::Listener listener;
    CSocket client;
    int server = -1;
    Pair() {
        EXPECT_EQ(client.ConnectByAddress(0x7F000001, listener.Port()), 0);
        server = listener.Accept();
    }
    ~Pair() {
        if (server >= 0)
            ::close(server);
    }
    // Setting server to -1 keeps the destructor from closing the descriptor a second time.
    void CloseServer() {
        ::close(server);
        server = -1;
    }
};

// The second word is 17, that is 5 payload bytes plus 12.
TEST(Frame, FinishFrameWritesHeaderAndTrailerAroundThePayload) {
    CKDMIIBuf b;
    b.PutRawBytes("abcde", 5);
    FinishFrame(b);
    const Bytes expected = {0x53, 0x46, 0x4F, 0x53, 17,  0,   0,   0,  'a',
                            'b',  'c',  'd',  'e',  'B', 'F', 'O', 'E'};
    EXPECT_EQ(Bytes(b.Block(), b.Block() + 17), expected);
}

// With code 1, each whole word is inverted, and the first byte after the last whole word is
// inverted once per tail byte. For length 7, bytes 0 to 3 are inverted and byte 4 is inverted
// three times, which leaves it inverted, so the prefix is 5. For length 6, byte 4 is inverted
// twice and ends unchanged, so the prefix is 4.
TEST(Frame, CodeOneInvertsWholeWordsAndTheFirstTailByteOncePerTailByte) {
    struct Case {
        size_t length;
        size_t invertedPrefix; // bytes 0..n-1 inverted, the rest unchanged
    } cases[] = {{0, 0}, {1, 1}, {2, 0}, {3, 1}, {4, 4}, {5, 5}, {6, 4}, {7, 5}, {8, 8}, {9, 9}};
    for (const Case& c : cases) {
        Bytes data(c.length);
        for (size_t i = 0; i < c.length; ++i)
            data[i] = static_cast<uint8_t>(0x10 + i);
        Bytes coded = data;
        CodePayload(coded.data(), coded.size(), 1);
        for (size_t i = 0; i < c.length; ++i)
            EXPECT_EQ(coded[i], i < c.invertedPrefix ? static_cast<uint8_t>(~data[i]) : data[i])
                << "length " << c.length << " byte " << i;
        CodePayload(coded.data(), coded.size(), 1);
        EXPECT_EQ(coded, data) << "coding twice restores, length " << c.length;
    }
}

// The text is thrown as a const char*, and AcceptFrameBytes passes the same exception on for a
// frame whose trailer names code 2.
TEST(Frame, UnknownCodeIsRaisedAsText) {
    uint8_t data[4] = {1, 2, 3, 4};
    try {
        CodePayload(data, 4, 2);
        FAIL() << "no exception";
    } catch (const char* text) {
        EXPECT_STREQ(text, "UNKNOWN CODE");
    }
    CKDMIIBuf b;
    const Bytes frame = Frame({1, 2, 3}, kFrameTrailerCoded | 2);
    EXPECT_THROW(AcceptFrameBytes(b, frame.data(), frame.size()), const char*);
}

// The third argument of SendFrame keeps the message: after sending it still reads from its first
// value. On the wire the trailer carries the coded flag and code 1, the payload bytes differ from
// the plain ones, and AcceptFrameBytes decodes them back.
TEST(Frame, CodedSendingRoundTripsAndKeepsTheMessageReadable) {
    Pair p;
    CKDMIIBuf out;
    out.SetPayloadCoding(true, 1);
    out.PutInt32(0x01020304);
    out.PutString("coded");
    const Bytes plain = Payload(out);
    ASSERT_EQ(SendFrame(out, p.client, true), 0);
    int32_t first = 0;
    EXPECT_EQ(out.GetInt32(&first), 0) << "kept message is read from its start";
    EXPECT_EQ(first, 0x01020304);

    Bytes wire(plain.size() + 12);
    ASSERT_EQ(::recv(p.server, wire.data(), wire.size(), MSG_WAITALL),
              static_cast<ssize_t>(wire.size()));
    EXPECT_EQ(Bytes(wire.end() - 4, wire.end()), Word(kFrameTrailerCoded | 1));
    EXPECT_NE(Bytes(wire.begin() + 8, wire.end() - 4), plain);
    CKDMIIBuf in;
    ASSERT_EQ(AcceptFrameBytes(in, wire.data(), wire.size()), 0);
    EXPECT_EQ(Payload(in), plain);
}

// closeAfter closes the server end once the wire bytes are written. result is the expected return
// of ReceiveFrame, and payload is the expected buffer content after the call.
struct ReceiveCase {
    const char* name;
    Bytes wire;
    bool closeAfter;
    int timeoutSeconds;
    int result;
    bool timedOut;
    const char* diagnostic; // null: none expected
    Bytes payload;
};

// In this table, "trailer" reports DATA SIZE : 13, which is 1 payload byte plus 12. "beyond
// ceiling" states a length of (1 << 20) + 1. The two untimed "closed" cases expect the RECEIVE
// text, while the timed one (2 s) expects RECV #2. "idle" and "stops mid-frame" leave the socket
// open, so they end by timeout with result 0.
TEST(Frame, ReceiveFrameCases) {
    const Bytes good = Frame({9, 8, 7, 6, 5});
    Bytes coded = {1, 2, 3, 4, 5, 6};
    CodePayload(coded.data(), coded.size(), 1);
    Bytes badSignature = good;
    badSignature[0] ^= 1;
    // 10 bytes: the 8-byte header and 2 of the 5 payload bytes.
    const Bytes truncated(good.begin(), good.begin() + 10);
    const std::vector<ReceiveCase> cases = {
        {"plain", good, false, -1, 0, false, nullptr, {9, 8, 7, 6, 5}},
        {"plain timed", good, false, 2, 0, false, nullptr, {9, 8, 7, 6, 5}},
        {"coded",
         Frame(coded, kFrameTrailerCoded | 1),
         false,
         -1,
         0,
         false,
         nullptr,
         {1, 2, 3, 4, 5, 6}},
        {"empty payload", Frame({}), false, -1, 0, false, nullptr, {}},
        {"signature", badSignature, false, -1, 10054, false, "WRONG BUFFER BEGIN SIGNATURE\n", {}},
        {"length 5",
         Frame({}, kFrameTrailerPlain, -7),
         false,
         -1,
         10054,
         false,
         "DATA SIZE : 5",
         {}},
        {"beyond ceiling",
         Frame({}, kFrameTrailerPlain, (1 << 20) + 1 - 12),
         false,
         -1,
         10054,
         false,
         "SEVERE TCP ERROR !!! WRONG FRAME !!!\n",
         {}},
        {"trailer", Frame({1}, 0x11223344), false, -1, 10054, false, "DATA SIZE : 13", {}},
        {"closed in header",
         Bytes(good.begin(), good.begin() + 3),
         true,
         -1,
         10054,
         false,
         "CONNECTION CLOSED DURING RECEIVE...\n",
         {}},
        {"closed in payload",
         truncated,
         true,
         -1,
         10054,
         false,
         "CONNECTION CLOSED DURING RECEIVE...\n",
         {}},
        {"closed in payload timed",
         truncated,
         true,
         2,
         10054,
         false,
         "CONNECTION CLOSED DURING RECV #2...\n",
         {}},
        {"idle", {}, false, 1, 0, true, nullptr, {}},
        {"stops mid-frame", truncated, false, 1, 0, true, nullptr, {}},
    };
    for (const ReceiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::DiagCapture diag;
        Pair p;
        ASSERT_TRUE(test::WriteAll(p.server, c.wire.data(), c.wire.size()));
        if (c.closeAfter)
            p.CloseServer();
        CKDMIIBuf b;
        // Each expected payload is exact (empty on every failure), so the 77 written here must be
        // gone after the call.
        b.PutInt32(77); // a stale message must not survive the receive
        bool timedOut = false;
        EXPECT_EQ(ReceiveFrame(b, p.client, c.timeoutSeconds, &timedOut), c.result);
        EXPECT_EQ(timedOut, c.timedOut);
        EXPECT_EQ(Payload(b), c.payload);
        if (c.diagnostic != nullptr) {
            EXPECT_NE(diag.Text().find(c.diagnostic), std::string::npos) << diag.Text();
        }
    }
}

// Both directions return 10057 on a socket that never connected, and timedOut is reset to false.
TEST(Frame, ReceiveOnASocketThatIsNotConnectedIs10057) {
    CSocket s;
    CKDMIIBuf b;
    bool timedOut = true;
    EXPECT_EQ(ReceiveFrame(b, s, -1, &timedOut), 10057);
    EXPECT_FALSE(timedOut);
    b.PutInt32(1);
    EXPECT_EQ(SendFrame(b, s, false), 10057);
}

// Records the size of every send call.
class RecordingSocket : public CSocket {
public:
    std::vector<int> pieces;
    // Only records the length and then passes the piece on, so the bytes sent stay the same.
    int SendPiece(const void* data, int length, bool more) override {
        pieces.push_back(length);
        return CSocket::SendPiece(data, length, more);
    }
};

// The payload is 40000 - 12 bytes, so the frame is exactly 40000 bytes, sent as 16000 + 16000 +
// 8000. The reader thread drains the socket so the sends cannot block. TcpDisconnect makes the
// reader's recv return 0, which ends its loop.
TEST(Frame, LargeFramesGoOutInPiecesOf16000Bytes) {
    test::Listener listener;
    RecordingSocket client;
    ASSERT_EQ(client.ConnectByAddress(0x7F000001, listener.Port()), 0);
    const int server = listener.Accept();
    std::vector<uint8_t> received;
    std::thread reader([&] {
        uint8_t chunk[65536];
        ssize_t n;
        while ((n = ::recv(server, chunk, sizeof chunk, 0)) > 0)
            received.insert(received.end(), chunk, chunk + n);
    });
    CKDMIIBuf b;
    std::vector<uint8_t> payload(40000 - 12, 0x5A);
    b.PutRawBytes(payload.data(), static_cast<int32_t>(payload.size()));
    EXPECT_EQ(SendFrame(b, client, false), 0);
    EXPECT_EQ(client.pieces, (std::vector<int>{16000, 16000, 8000}));
    EXPECT_EQ(client.BytesSent(), 40000u);
    client.TcpDisconnect();
    reader.join();
    ::close(server);
    EXPECT_EQ(received.size(), 40000u);
    EXPECT_EQ(b.PayloadLength(), 0u) << "reset after sending";
}

// The block reserves 8 bytes for the header and 4 for the trailer around the 3 payload bytes.
// SendRawFrame fills them in place, so the wire equals Frame({'x','y','z'}).
TEST(Frame, RawFrameGetsHeaderAndPlainTrailer) {
    Pair p;
    uint8_t block[8 + 3 + 4] = {};
    block[8] = 'x';
    block[9] = 'y';
    block[10] = 'z';
    ASSERT_EQ(SendRawFrame(p.client, block, sizeof block), 0);
    Bytes wire(sizeof block);
    ASSERT_EQ(::recv(p.server, wire.data(), wire.size(), MSG_WAITALL), 15);
    EXPECT_EQ(wire, Frame({'x', 'y', 'z'}));
}

// The sender socket is never bound. A datagram that is too short to be a frame and one with an
// unknown code both return 10054. The last receive, with nothing queued, times out with 0, which
// shows that both bad datagrams were consumed.
TEST(Frame, DatagramsCarryOneFrameAndBadOnesAre10054) {
    CSocket receiver;
    uint16_t port = 0;
    ASSERT_EQ(receiver.UdpBindAny(&port), 0);
    CSocket sender;
    CKDMIIBuf out;
    out.PutInt32(42);
    ASSERT_EQ(SendDatagram(out, sender, 0x7F000001, port), 0);
    CKDMIIBuf in;
    bool timedOut = true;
    ASSERT_EQ(ReceiveDatagram(in, receiver, port, 2000, &timedOut), 0);
    EXPECT_FALSE(timedOut);
    int32_t v = 0;
    EXPECT_EQ(in.GetInt32(&v), 0);
    EXPECT_EQ(v, 42);
    EXPECT_STREQ(receiver.SenderAddressText(), "127.0.0.1");

    const uint8_t junk[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(sender.UdpSendTo(junk, 5, 0x7F000001, port), 5);
    EXPECT_EQ(ReceiveDatagram(in, receiver, port, 2000, &timedOut), 10054);
    // A well-formed frame with an unknown trailer code is just as bad, not
    // an exception that ends the receiver's loop.
    const Bytes unknownCode = Frame({1, 2, 3}, kFrameTrailerCoded | 2);
    ASSERT_EQ(sender.UdpSendTo(unknownCode.data(), int(unknownCode.size()), 0x7F000001, port),
              int(unknownCode.size()));
    EXPECT_EQ(ReceiveDatagram(in, receiver, port, 2000, &timedOut), 10054);
    EXPECT_EQ(ReceiveDatagram(in, receiver, port, 100, &timedOut), 0);
    EXPECT_TRUE(timedOut);

    try {
        // The message joins the failure text and the name of the code, and the exception keeps the
        // code, direction and port.
        ThrowUdpError(kTextUdpReceiveFailure, 10054, 1, port, receiver);
        FAIL() << "no exception";
    } catch (const CUDPException& e) {
        EXPECT_STREQ(e.Message(), "UDP RECV FAILURE : WSAECONNRESET");
        EXPECT_EQ(e.Code(), 10054);
        EXPECT_EQ(e.Direction(), 1);
        EXPECT_EQ(e.Port(), port);
    }
}

} // namespace
} // namespace kdm
