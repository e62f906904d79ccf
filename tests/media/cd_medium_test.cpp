// First-generation CD images through the exports: the probe, the blocks a
// connect loads, the rows derived from the index entries and information
// blocks, the made-up records, damaged images and picture data.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cdgen.h"
#include "frame/datetime.h"
#include "media/kdm1_medium.h"
#include "media/media_test_support.h"
#include "support/diag_capture.h"

namespace kdm::test {
namespace {

using kdmgen::TCdContents;
using kdmgen::TCdLayout;

// Formats a date-time field to whole seconds; milliseconds are dropped.
std::string StringOfTime(KdmHandle ds, const char* name) {
    KdmNativeDateTime t{};
    Field_AsNativeDateTime(FieldOf(ds, name), &t);
    // The native value is passed as milliseconds and then day, and converted to calendar fields.
    const TGenericDateTime g = NativeToGeneric({t.milliseconds, t.day});
    char b[40];
    std::snprintf(b, sizeof b, "%04u/%02u/%02u %02u:%02u:%02u", g.year, g.month, g.day, g.hour,
                  g.minute, g.second);
    return b;
}

class CdMedium : public ::testing::Test {
protected:
    // The counter gives each image its own name (cd0.img, cd1.img, …), so several images in one
    // test do not overwrite each other. The layout is handed back only when the caller asks for
    // it.
    std::string Write(const TCdContents& c, TCdLayout* layout = nullptr) {
        const std::string path = scratch.File("cd" + std::to_string(n++) + ".img");
        TCdLayout l = kdmgen::WriteCdImage(c, path);
        if (layout)
            *layout = std::move(l);
        return path;
    }
    ScratchDir scratch;
    int n = 0;
};

TEST_F(CdMedium, HeaderClaimingMoreBlocksThanTheFileHoldsLoadsWhatIsThere) {
    TCdContents c;
    c.pictures = 9;
    c.picturesPerBlock = 3;
    // The header claims five blocks but only three are written. Connect must still succeed and
    // load the nine pictures that exist.
    c.claimedBlocks = 5;
    TCdLayout layout;
    const std::string path = Write(c, &layout);
    ASSERT_EQ(layout.blocks, 3);
    // The image is a 2048-byte header followed by three blocks of 8388608 bytes.
    ASSERT_EQ(layout.size, 2048u + 3u * 8388608u);
    MediumHandle db(path);
    ASSERT_NE(db.Get(), 0u);
    ASSERT_EQ(db.Connect(), 0);
    EXPECT_EQ(CountRows(db.Get(), "SELECT PicID FROM PICTURES"), 9);
}

TEST_F(CdMedium, PicturesOfOneSecondAreSpreadOverIt) {
    TCdContents c;
    c.cameras = 1;
    c.pictures = 7;
    c.picturesPerSecond = 3;
    c.picturesPerEvent = 0;
    MediumHandle db(Write(c));
    ASSERT_EQ(db.Connect(), 0);
    std::vector<int64_t> stamps, times;
    ForEachRow(db.Get(), "SELECT PicID, PicTimeStamp, PicTime FROM PICTURES", [&](KdmHandle ds) {
        stamps.push_back(Int64Of(ds, "PicTimeStamp"));
        times.push_back(TimeOf(ds, "PicTime"));
    });
    ASSERT_EQ(stamps.size(), 7u);
    const int64_t t = stamps[0];
    // Three pictures a second are spread in microseconds: 1000000/3 truncates to 333333 and
    // 2000000/3 to 666666, and the pattern repeats each second.
    EXPECT_EQ(stamps, (std::vector<int64_t>{t, t + 333333, t + 666666, t + 1000000, t + 1333333,
                                            t + 1666666, t + 2000000}));
    // 2003/05/17 10:20:00 local; PicTime follows the spread in milliseconds.
    kdm::TNativeDateTime start{};
    kdm::GenericToNative({2003, 5, 17, 0, 10, 20, 0, 0}, &start);
    // The stamp counts microseconds from a day numbered 1: ((day − 1) · 86400000 + ms) · 1000.
    EXPECT_EQ(t, ((int64_t(start.day) - 1) * 86400000 + start.ms) * 1000);
    EXPECT_EQ(times[1] - times[0], 333);
    EXPECT_EQ(times[2] - times[0], 666);
}

TEST_F(CdMedium, RowsDerivedFromTheIndex) {
    TCdContents c;
    c.cameras = 2;
    c.pictures = 12;
    c.picturesPerEvent = 6; // event 1 normal (flags 0x01), event 2 TORVENA (flags 0x26)
    c.ring = 2;
    TCdLayout layout;
    MediumHandle db(Write(c, &layout));
    ASSERT_EQ(db.Connect(), 0);

    int rows = 0;
    ForEachRow(db.Get(),
               "SELECT PicID, EventID, VideoChID, PicCompAlg, PicSignalType, PicVideoType, "
               "PicTopField, PicLogicalRing, PicArchived, RefPicID FROM PICTURES",
               [&](KdmHandle ds) {
                   const int64_t id = Int64Of(ds, "PicID");
                   // With six pictures per event, identifiers 6 to 11 belong to the second event.
                   const bool torvena = id >= 6;
                   EXPECT_EQ(Int64Of(ds, "EventID"), torvena ? 2 : 1);
                   // With two cameras, the pictures alternate between channels 0 and 1.
                   EXPECT_EQ(Int64Of(ds, "VideoChID"), id % 2);
                   EXPECT_EQ(Int64Of(ds, "PicCompAlg"), 0x01010100);
                   EXPECT_EQ(Int64Of(ds, "PicSignalType"), 1);
                   EXPECT_EQ(Int64Of(ds, "PicVideoType"), 1);
                   EXPECT_EQ(Int64Of(ds, "PicTopField"), torvena ? 0 : 1);
                   EXPECT_EQ(Int64Of(ds, "PicLogicalRing"), 2);
                   EXPECT_EQ(Int64Of(ds, "PicArchived"), 1);
                   // No picture refers to another picture.
                   EXPECT_TRUE(IsNullField(ds, "RefPicID"));
                   ++rows;
               });
    EXPECT_EQ(rows, 12);

    std::vector<std::string> events;
    ForEachRow(db.Get(),
               "SELECT EventID, EventTypeID, EventKind, EventParam1, EventParam2, EventParam3, "
               "EventParam4, EventTime1, EventStartTime, EventStopTime, EventLogicalRing "
               "FROM EVENTS",
               [&](KdmHandle ds) {
                   std::string row =
                       std::to_string(Int64Of(ds, "EventID")) + " " +
                       std::to_string(Int64Of(ds, "EventTypeID")) + " " +
                       std::to_string(Int64Of(ds, "EventKind")) + " " +
                       std::to_string(Int64Of(ds, "EventLogicalRing")) + " " +
                       std::to_string(TimeOf(ds, "EventStopTime") - TimeOf(ds, "EventStartTime"));
                   // Only events of type 32769 carry parameters and EventTime1. Their first
                   // parameter is null.
                   if (Int64Of(ds, "EventTypeID") == 32769) {
                       EXPECT_TRUE(IsNullField(ds, "EventParam1"));
                       row += " " + std::to_string(Int64Of(ds, "EventParam2")) + " " +
                              std::to_string(Int64Of(ds, "EventParam3")) + " " +
                              std::to_string(Int64Of(ds, "EventParam4")) + " " +
                              StringOfTime(ds, "EventTime1");
                   }
                   events.push_back(row);
               });
    // Six pictures at three a second: the stop time is the last packed time, a second later.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "1 32768 0 2 1000",
                          "2 32769 1 2 1000 300001 20000001 1000000001 0003/05/17 10:20:00",
                      }));

    // Rows from all four tables are collected into one list, in query order, so a single
    // comparison checks every record the reader makes up.
    std::vector<std::string> made;
    ForEachRow(db.Get(), "SELECT EventTypeID, EventActive, EventName FROM EVENTTYPES",
               [&](KdmHandle ds) {
                   made.push_back(std::to_string(Int64Of(ds, "EventTypeID")) + " " +
                                  std::to_string(Int64Of(ds, "EventActive")) + " " +
                                  StringOf(ds, "EventName"));
               });
    ForEachRow(db.Get(), "SELECT RecorderID, RecorderName, RecorderIntName FROM RECORDERS",
               [&](KdmHandle ds) {
                   made.push_back(std::to_string(Int64Of(ds, "RecorderID")) + " " +
                                  StringOf(ds, "RecorderName") + " " +
                                  StringOf(ds, "RecorderIntName"));
               });
    ForEachRow(db.Get(), "SELECT RingID, RingName, RingActive, RingSize FROM RINGBUFFERS",
               [&](KdmHandle ds) {
                   made.push_back(std::to_string(Int64Of(ds, "RingID")) + " " +
                                  StringOf(ds, "RingName") + " " +
                                  std::to_string(Int64Of(ds, "RingActive")) + " " +
                                  std::to_string(Int64Of(ds, "RingSize")));
               });
    ForEachRow(db.Get(),
               "SELECT VideoChID, RecorderID, VideoChLocal, VideoChActive, VideoChGlobal, "
               "VideoChText FROM VIDEOCHANNELS",
               [&](KdmHandle ds) {
                   made.push_back(std::to_string(Int64Of(ds, "VideoChID")) + " " +
                                  std::to_string(Int64Of(ds, "RecorderID")) + " " +
                                  std::to_string(Int64Of(ds, "VideoChLocal")) + " " +
                                  std::to_string(Int64Of(ds, "VideoChActive")) + " " +
                                  std::to_string(Int64Of(ds, "VideoChGlobal")) + " " +
                                  StringOf(ds, "VideoChText"));
               });
    // Ring 2 matches c.ring, and each channel's global number is its local number plus one.
    EXPECT_EQ(made, (std::vector<std::string>{
                        "32768 1 KALDOMERIS I - Event",
                        "32769 1 KALDOMERIS I - TORVENA event",
                        "0 KALDOMERIS I KDM1",
                        "2 RING3 1 1000",
                        "0 0 0 1 1 CAM 1",
                        "1 0 1 1 2 CAM 2",
                    }));
}

TEST_F(CdMedium, CameraNames) {
    TCdContents c;
    c.cameras = 4;
    c.pictures = 16;
    c.varyNames = true; // later pictures of a camera say "Other <n>"
    c.cameraNames = {"Gate", "", "CAM 3",
                     "\x81"
                     "ber \x9F \xC4\xB3"};
    MediumHandle db(Write(c));
    ASSERT_EQ(db.Connect(), 0);
    std::vector<std::string> names;
    ForEachRow(db.Get(), "SELECT VideoChID, VideoChText FROM VIDEOCHANNELS", [&](KdmHandle ds) {
        // A null name is shown as "<null>" so it cannot pass as an empty string.
        names.push_back(IsNullField(ds, "VideoChText") ? "<null>" : StringOf(ds, "VideoChText"));
    });
    // Gate keeps its name; an empty name and the default form take the
    // next one read; code page 437 becomes 1252.
    EXPECT_EQ(names, (std::vector<std::string>{"Gate", "Other 1", "Other 1",
                                               "\xFC"
                                               "ber \x83 -|"}));
}

TEST_F(CdMedium, ProbeRejectsForeignHeaders) {
    struct {
        const char* label;
        int badHeader;
        int64_t truncate;
    } cases[] = {
        {"check value", 1, -1}, {"magic", 2, -1}, {"version 2", 3, -1}, {"short header", 0, 1000}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        TCdContents c;
        c.pictures = 3;
        c.badHeader = k.badHeader;
        c.truncateTo = k.truncate;
        MediumHandle db(Write(c));
        // Creation returns, but no medium handle is given for a header that fails the probe.
        EXPECT_TRUE(db.Created());
        EXPECT_EQ(db.Get(), 0u);
    }
    const std::string path = Write(TCdContents{});
    // An intact image probes as 0. The version-2 header is rejected with kCdBadHeader.
    EXPECT_EQ(media::ProbeCdMedium(path.c_str()), 0);
    kdmgen::TCdContents v2;
    v2.badHeader = 3;
    EXPECT_EQ(media::ProbeCdMedium(Write(v2).c_str()), media::kCdBadHeader);
}

TEST_F(CdMedium, DamagedBlocksAndEntriesAreSkipped) {
    TCdContents c;
    c.pictures = 30;
    c.picturesPerBlock = 10;
    c.badTrailers = {1};
    c.badTimes = {3};
    c.badPositions = {25};
    DiagCapture diag;
    MediumHandle db(Write(c));
    ASSERT_EQ(db.Connect(), 0);
    // The damaged trailer drops the 10 pictures of block 1. One bad time in block 0 and one bad
    // position in block 2 (picture 2·10 + 5 = 25) drop one entry each, leaving 18.
    EXPECT_EQ(CountRows(db.Get(), "SELECT PicID FROM PICTURES"), 30 - 10 - 2);
    const std::string text = diag.Text();
    EXPECT_NE(text.find("TKdmCDMedium: block 1 skipped: damaged trailer."), std::string::npos)
        << text;
    EXPECT_NE(text.find("TKdmCDMedium: block 0 entry 3 skipped: impossible time."),
              std::string::npos);
    EXPECT_NE(text.find("TKdmCDMedium: block 2 entry 5 skipped: impossible position or length."),
              std::string::npos);

    // Every block damaged: nothing loaded, result 1.
    TCdContents all;
    all.pictures = 4;
    all.badTrailers = {0};
    MediumHandle none(Write(all));
    // When no block is usable, connect reports kCdBadBlock. A header with no blocks reports
    // kCdNoBlock instead.
    EXPECT_EQ(none.Connect(), media::kCdBadBlock);
    // A header without blocks.
    TCdContents empty;
    empty.pictures = 0;
    MediumHandle nothing(Write(empty));
    EXPECT_EQ(nothing.Connect(), media::kCdNoBlock);
}

TEST_F(CdMedium, PictureDataAndCancel) {
    TCdContents c;
    c.pictures = 6;
    c.picturesPerBlock = 2;
    TCdLayout layout;
    MediumHandle db(Write(c, &layout));
    auto cancelFirst = [](KdmUserData, int32_t, int32_t) -> KdmBool32 { return 0; };
    // Cancelling in the first progress call gives 100. The same handle then connects normally.
    EXPECT_EQ(db.Connect(cancelFirst, 0), 100);
    ASSERT_EQ(db.Connect(), 0);
    int checked = 0;
    ForEachRow(db.Get(), "SELECT PicID, PicData FROM PICTURES", [&](KdmHandle ds) {
        // The expected bytes are those of the scene that the layout assigns to this picture.
        const auto& want =
            layout.scenes[size_t(layout.pictures[size_t(Int64Of(ds, "PicID"))].scene)];
        KdmBlobDesc blob{};
        // An ASSERT inside the lambda leaves only the current row. The count checked below catches
        // any row that stopped early.
        ASSERT_TRUE(Field_AsBlob(FieldOf(ds, "PicData"), &blob)) << LastErrorText();
        ASSERT_EQ(blob.length, want.size());
        EXPECT_EQ(std::memcmp(blob.data, want.data(), want.size()), 0);
        ++checked;
    });
    EXPECT_EQ(checked, 6);
}

} // namespace
} // namespace kdm::test
