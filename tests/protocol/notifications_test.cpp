// Notification blocks: each entry kind reaches the callback as its code and
// record; garbage, unknown entries and broken values are passed over by the
// marker search, and only a length past the block ends it early.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/notifications.h"
#include "protocol/wire.h"
#include "support/diag_capture.h"

namespace kdm {
namespace {

using test::Bytes;
using test::PayloadOf;
using test::Receive;
using test::Wire;

// What the callback saw, one line per call.
struct Seen {
    std::vector<std::string> lines;
    NotificationSink Sink() {
        // The lambda captures this, so the Seen object must outlive every call made through the
        // returned sink.
        return [this](int32_t code, const void* record) {
            std::string line = std::to_string(code);
            switch (code) {
            // Writes code:size:first,third value; Entry(1, kValues) carries three 32-bit words and
            // is expected as "1:16:1,3", so the decoded record reports size 16.
            case kNotifyValues: {
                const auto* r = static_cast<const KdmNotifyRecord1*>(record);
                line += ":" + std::to_string(r->size) + ":" + std::to_string(r->values[0]) + "," +
                        std::to_string(r->values[2]);
                break;
            }
            // Both codes share one record type; in EveryEntryKind an entry of type 2 whose second
            // Bool is true is expected as code 3, and the unflagged one as code 2.
            case kNotifyEvent:
            case kNotifyEventFlagged: {
                const auto* r = static_cast<const TNFServer_EventStartStop*>(record);
                line += ":" + std::string(r->text) + ":" + std::to_string(r->itemCount);
                break;
            }
            // Shows the record's size, value2 and time2.day; the type 4 entry built from I64(-2)
            // and DT(5, 6) is expected as "4:32:-2,6".
            case kNotifyTimes: {
                const auto* r = static_cast<const KdmNotifyRecord4*>(record);
                line += ":" + std::to_string(r->size) + ":" + std::to_string(r->value2) + "," +
                        std::to_string(r->time2.day);
                break;
            }
            case kNotifyCounts: {
                const auto* r = static_cast<const KdmNotifyRecord5*>(record);
                line += ":" + std::to_string(r->size) + ":" + std::to_string(r->value2) + "," +
                        std::to_string(r->value4);
                break;
            }
            // Code 0 carries no values, and EveryEntryKind expects "0:none", so it must arrive
            // with a null record.
            default:
                line += record == nullptr ? ":none" : ":record";
            }
            lines.push_back(line);
        };
    }
};

// Marker, type, then the byte length of the values, so the decoder can step over an entry whose
// type it does not read by that length alone.
Wire Entry(uint32_t type, const Bytes& values) {
    return Wire().Raw32(kNotificationMarker).Raw32(type).Raw32(uint32_t(values.size())).Raw(values);
}

const Bytes kValues = Wire().U32(1).U32(2).U32(3);

// The second Bool is the flag that separates the two event codes, and text becomes the record's
// text field.
Bytes EventValues(bool flagged, const std::string& text) {
    return Wire()
        .U32(1)
        .U32(2)
        .U32(3)
        .Bool(false)
        .Bool(flagged)
        .Bool(false)
        .Bool(false)
        .U32(4)
        .I64(5)
        .I64(6)
        .Str(text)
        .DT(0, 1)
        .DT(0, 2)
        .DT(0, 3)
        .DT(0, 4)
        .I32(7)
        .U32(8)
        .U32(9)
        .Data(Bytes(24, 1));
}

// intact is both the decoder's expected return value and the expectation that no corruption text
// is reported.
struct BlockCase {
    const char* name;
    Bytes block; // after the command word
    std::vector<std::string> expected;
    bool intact;
};
// Lets gtest print a failing case by its name instead of dumping the byte vectors.
void PrintTo(const BlockCase& c, std::ostream* os) {
    *os << c.name;
}

// The hiding case skips all 24 bytes of the inner entry by the outer length, so the inner type 1
// never reaches the callback; the long case claims 100 bytes with only 8 left, ending the block
// after the first entry.
const BlockCase kBlockCases[] = {
    {"EveryEntryKind",
     Wire()
         .Raw(Entry(0, {}))
         .Raw(Entry(1, kValues))
         .Raw(Entry(2, EventValues(false, "started")))
         .Raw(Entry(2, EventValues(true, "stopped")))
         .Raw(Entry(4, Wire().U32(1).I64(-2).DT(3, 4).DT(5, 6)))
         .Raw(Entry(5, Wire().U32(1).I64(-3).U32(4).U32(5))),
     {"0:none", "1:16:1,3", "2:started:3", "3:stopped:3", "4:32:-2,6", "5:24:-3,5"},
     true},
    {"TwoBytesOfGarbageBeforeTheMarker",
     Wire({0xDE, 0xAD}).Raw(Entry(1, kValues)),
     {"1:16:1,3"},
     true},
    {"GarbageBetweenEntries",
     Wire().Raw(Entry(1, kValues)).Raw({0xF5, 0x3B, 0x49, 1, 2, 3}).Raw(Entry(1, kValues)),
     {"1:16:1,3", "1:16:1,3"},
     true},
    {"UnknownEntrySkippedByItsLength",
     Wire().Raw(Entry(3, Bytes(8, 0xA0))).Raw(Entry(0, {})),
     {"0:none"},
     true},
    {"UnknownEntryHidingAMarkerIsSkippedWhole",
     Wire().Raw(Entry(77, Entry(1, kValues))).Raw(Entry(0, {})),
     {"0:none"},
     true},
    {"EntryWithBrokenValuesIsPassedOver",
     Wire().Raw(Entry(1, Wire().U32(1).Str("x"))).Raw(Entry(5, Wire().U32(1).I64(2).U32(3).U32(4))),
     {"5:24:2,4"},
     true},
    {"UnknownEntryLongerThanTheBlock",
     Wire().Raw(Entry(1, kValues)).Raw32(kNotificationMarker).Raw32(9).Raw32(100).Raw(Bytes(8, 0)),
     {"1:16:1,3"},
     false},
    {"ShorterThanAnEntryHead", Wire().Raw32(kNotificationMarker).Raw32(0).Raw({0, 0, 0}), {}, true},
    {"NoMarkerAtAll", Bytes(300, 0xA5), {}, true},
    {"EmptyBlock", Bytes(), {}, true},
};

class BlockTest : public ::testing::TestWithParam<BlockCase> {};

// Each case checks the callback lines, the return value and the diagnostic, so a block that stops
// early must both return false and report corruption.
TEST_P(BlockTest, CallsBackForEachReadableEntry) {
    const BlockCase& c = GetParam();
    test::DiagCapture diag;
    CKDMIIBuf b;
    Receive(b, c.block);
    Seen seen;
    EXPECT_EQ(DecodeNotificationBlock(b, seen.Sink()), c.intact);
    EXPECT_EQ(seen.lines, c.expected);
    const bool reported = diag.Text().find(kTextNotificationCorrupted) != std::string::npos;
    EXPECT_EQ(reported, !c.intact);
}

// The suffix names each instance by its case name, which must stay a valid test identifier.
INSTANTIATE_TEST_SUITE_P(Notifications, BlockTest, ::testing::ValuesIn(kBlockCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An arbitrary type 9 written with two raw bytes must come out identical to the test's own Entry
// framing.
TEST(NotificationWriters, EntriesAreMarkedTypedAndMeasured) {
    CKDMIIBuf b;
    KdmNotifyRecord1 values{16, {1, 2, 3}};
    PutNotificationNoValues(b);
    PutNotificationValues(b, values);
    PutNotificationEntry(b, 9, "\x01\x02", 2);
    EXPECT_EQ(PayloadOf(b),
              Wire().Raw(Entry(0, {})).Raw(Entry(1, kValues)).Raw(Entry(9, {1, 2})).bytes());
}

TEST(NotificationWriters, WhatTheServiceWritesTheClientDecodes) {
    CKDMIIBuf b;
    TNFServer_EventStartStop event{};
    event.size = sizeof event;
    event.flags[1] = 1;
    std::strcpy(event.text, "door");
    // time2 is {0, 99}, so the decoded day 99 shows which time field the record carries.
    KdmNotifyRecord4 times{32, 1, -7, {0, 0}, {0, 99}};
    KdmNotifyRecord5 counts{24, 1, 8, 2, 3};
    PutNotificationEvent(b, event, Bytes(16, 0));
    PutNotificationTimes(b, times);
    PutNotificationCounts(b, counts);
    // Rewinding lets the decoder start at the first entry just written, in the order the Put calls
    // ran.
    b.RewindToRead();
    Seen seen;
    EXPECT_TRUE(DecodeNotificationBlock(b, seen.Sink()));
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"3:door:2", "4:32:-7,99", "5:24:8,3"}));
}

} // namespace
} // namespace kdm
