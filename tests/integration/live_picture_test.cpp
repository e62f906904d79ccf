// The picture grabber against kdmrecorder's synthetic cameras: the record
// layout, pictures that decode as a recorded picture does and show the
// time they were taken, refusals, aborts and the bandwidth limit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "backupgen.h"
#include "kdmdbi.h"
#include "kdmdci.h"
#include "recorder/live_scene.h"
#include "recorder_fixture.h"

namespace kdm::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct LastError {
    int32_t code = 0;
    std::string message;
};

// Reads the client's last error and keeps its code and message; the two sub-codes are dropped. A
// null message becomes an empty string, so comparisons with the expected text never touch a null
// pointer.
LastError Error() {
    LastError e;
    int32_t sub1 = 0, sub2 = 0;
    const char* message = nullptr;
    DBI_GetLastError(&e.code, &sub1, &sub2, &message);
    e.message = message != nullptr ? message : "";
    return e;
}

// Whole milliseconds on the steady clock, which wall-clock changes cannot move; the cast
// truncates, so 249.9 ms counts as 249.
int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// One row of the grabber. The blob's bytes are copied into data, so a picture can still be
// compared with pictures from later grabs.
struct Picture {
    int64_t channel = 0;
    int64_t frame = 0;
    KdmNativeDateTime time{};
    uint32_t compAlg = 0;
    int32_t topField = 0;
    std::vector<uint8_t> data;
};

class LivePictures : public RecorderTest {
protected:
    // Each test gets a fresh temporary directory holding a backup of 2 events and 4 pictures for
    // the server to serve. The decompression library is initialised here and shut down at the end
    // of TearDown.
    void SetUp() override {
        char pattern[] = "/tmp/kdm-live-XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so pattern holds the created directory's path
        // afterwards.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        kdmgen::TBackupContents contents;
        contents.events = 2;
        contents.pictures = 4;
        file = (dir / "backup.kdm").string();
        kdmgen::WriteBackup(contents, file);
        DCI_Init();
    }
    // The database handle is destroyed before the fixture's own teardown runs. The directory with
    // the served backup is removed after that, and the decompression library is closed last.
    void TearDown() override {
        // database is still 0 when Start never ran or failed before creating it.
        if (database != 0)
            Database_Destroy(database);
        RecorderTest::TearDown();
        fs::remove_all(dir);
        DCI_Done();
    }
    // Start connects to a server that serves the backup under one account, then creates the
    // grabber and collects the served channel ids. Tests call it through ASSERT_NO_FATAL_FAILURE,
    // because its ASSERTs return only from Start itself.
    void Start() {
        StartServer({"--account", "alice:secret", "--database", file});
        ASSERT_TRUE(DBI_CreateRemoteDatabase(&database, "recorder", server->Address().c_str(),
                                             "alice", "secret", nullptr, nullptr, nullptr));
        int32_t result = -1, info = 0;
        ASSERT_TRUE(Database_Connect(database, &result, nullptr, 0, 7, 8, &info));
        ASSERT_EQ(result, 0);
        ASSERT_TRUE(Database_CreatePictureGrabber(database, &grabber)) << Error().message;
        // The numbers the served database gives its channels.
        KdmHandle ds = 0;
        ASSERT_TRUE(Database_CreateDataSet(database, &ds));
        ASSERT_TRUE(DataSet_SetSQLStatement(ds, "SELECT VideoChID FROM VIDEOCHANNELS"));
        ASSERT_TRUE(DataSet_Open(ds)) << Error().message;
        KdmBool got = 0;
        // The loop fetches the first row, then further rows, until a call fails or got reports no
        // row. An empty table leaves channels empty, and the size check below then fails.
        for (bool ok = DataSet_FetchFirst(ds, &got); ok && got; ok = DataSet_FetchNext(ds, &got)) {
            KdmField f{};
            int64_t id = 0;
            ASSERT_TRUE(DataSet_GetField(ds, 0, &f));
            ASSERT_TRUE(Field_AsInt64(f, &id));
            channels.push_back(id);
        }
        DataSet_Destroy(ds);
        // At least four channels are needed, because one test grabs channels[3].
        ASSERT_GE(channels.size(), 4u);
        channel = channels[0];
    }
    // Splits the 64-bit channel id into its low and high 32-bit halves; for example, -1 becomes
    // 0xFFFFFFFF and 0xFFFFFFFF. a is passed as the first further selector and w goes last.
    // Returns true when the call returns nonzero.
    static bool Grab(KdmHandle g, int64_t channel, uint32_t a = 0, uint32_t w = 1000) {
        const auto v = static_cast<uint64_t>(channel);
        return PictureGrabber_Grab(g, static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32), a,
                                   0, 0, w) != 0;
    }
    // A failed lookup records a non-fatal failure that names the column, and returns an empty
    // field.
    KdmField Field(const char* name) {
        KdmField f{};
        EXPECT_TRUE(PictureGrabber_FieldByName(grabber, name, &f)) << name;
        return f;
    }
    // Every column is read with EXPECT rather than ASSERT, so one bad field does not hide failures
    // in the others.
    Picture Current() {
        Picture p;
        EXPECT_TRUE(Field_AsInt64(Field("VideoChID"), &p.channel));
        EXPECT_TRUE(Field_AsInt64(Field("PicFrameNo"), &p.frame));
        EXPECT_TRUE(Field_AsNativeDateTime(Field("PicTime"), &p.time));
        EXPECT_TRUE(Field_AsDWord(Field("PicCompAlg"), &p.compAlg));
        EXPECT_TRUE(Field_AsInt(Field("PicTopField"), &p.topField));
        KdmBlobDesc blob{};
        EXPECT_TRUE(Field_AsBlob(Field("PicData"), &blob));
        // Copies blob.length bytes starting at blob.data; a zero length gives empty data.
        const auto* bytes = static_cast<const uint8_t*>(blob.data);
        p.data.assign(bytes, bytes + blob.length);
        return p;
    }

    fs::path dir;
    std::string file;
    KdmHandle database = 0;
    KdmHandle grabber = 0;
    std::vector<int64_t> channels;
    int64_t channel = 0; // the first of them
};

// Decodes as Dokvira decodes a recorded two-field picture and reads the
// clock and the channel number from the pixels.
struct Drawn {
    // result stays -1 until decompression runs. width and height stay 0, and the texts stay empty,
    // when decoding fails or the output is not 24-bit.
    int32_t result = -1;
    int32_t width = 0, height = 0;
    std::string clock, channel;
};

Drawn Decode(const Picture& p) {
    Drawn d;
    EXPECT_EQ(p.topField, 2);
    DecompressParams params{};
    params.Size = DCI_PARAMS_EXTENDED_SIZE;
    params.CompAlg = p.compAlg;
    params.Flags = DCI_FLAG_TWO_FIELDS | DCI_FLAG_FIELD_TO_FRAME | DCI_FLAG_FILL_FROM_NEXT;
    // 3 MiB is room for 1024 by 1024 pixels at three bytes each.
    std::vector<uint8_t> out(1024 * 1024 * 3);
    KdmBitmapInfoHeader header{};
    d.result = DCI_DecompressImage(p.data.data(), static_cast<int32_t>(p.data.size()), out.data(),
                                   static_cast<int32_t>(out.size()), &params, &header);
    // Returning early leaves width at 0, so the callers' size checks fail.
    if (d.result != DCI_OK || header.biBitCount != 24)
        return d;
    d.width = header.biWidth;
    d.height = header.biHeight < 0 ? -header.biHeight : header.biHeight;
    // Each row is padded to a multiple of 4 bytes; for example, a width of 350 gives 1050 bytes,
    // rounded up to 1052.
    const int stride = (d.width * 3 + 3) & ~3;
    std::vector<uint8_t> topDown(static_cast<size_t>(stride) * d.height);
    for (int y = 0; y < d.height; ++y) {
        // A positive biHeight means the rows are stored bottom-up, so the first top-down row is
        // the last stored row.
        const int src = header.biHeight > 0 ? d.height - 1 - y : y;
        std::copy_n(&out[static_cast<size_t>(src) * stride], stride,
                    &topDown[static_cast<size_t>(y) * stride]);
    }
    using namespace kdm::recorder;
    d.clock =
        ReadSegmentText(topDown.data(), d.width, d.height, stride, kClockX, kClockY, kClockCells);
    d.channel = ReadSegmentText(topDown.data(), d.width, d.height, stride, kChannelX, kChannelY,
                                kChannelDigits);
    return d;
}

std::string ClockText(const KdmNativeDateTime& t) {
    // Only the time of day is formatted, truncated to hundredths; day is ignored. For example,
    // 45296789 ms gives cs 4529678, which formats as 12:34:56.78.
    const uint32_t cs = t.milliseconds / 10;
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u.%02u", cs / 360000, cs / 6000 % 60,
                  cs / 100 % 60, cs % 100);
    return text;
}

// The channel number as drawn: right-aligned in its cells.
std::string Padded(int64_t channel) {
    std::string text = std::to_string(channel);
    return std::string(recorder::kChannelDigits - text.size(), ' ') + text;
}

// Before Open, every field access and every grab fails with the same message. After Open the
// layout has six columns in a fixed order. Close restores the refusal, and reopening allows grabs
// again.
TEST_F(LivePictures, FieldAccessNeedsAnOpenGrabberAndOpenGivesTheRecordLayout) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string notOpen = "PictureGrabber must be opened for this operation!";
    int32_t count = -1;
    KdmField f{};
    EXPECT_FALSE(PictureGrabber_FieldCount(grabber, &count));
    EXPECT_EQ(Error().message, notOpen);
    EXPECT_FALSE(PictureGrabber_FieldByName(grabber, "PicData", &f));
    EXPECT_EQ(Error().message, notOpen);
    EXPECT_FALSE(Grab(grabber, channel));
    EXPECT_EQ(Error().message, notOpen);

    ASSERT_TRUE(PictureGrabber_Open(grabber)) << Error().message;
    ASSERT_TRUE(PictureGrabber_FieldCount(grabber, &count));
    struct Column {
        const char* name;
        int32_t type;
    } const expected[] = {{"VIDEOCHID", KDM_FIELD_INT64},   {"PICTIME", KDM_FIELD_DATETIME},
                          {"PICCOMPALG", KDM_FIELD_UINT32}, {"PICTOPFIELD", KDM_FIELD_UINT8},
                          {"PICDATA", KDM_FIELD_BLOB},      {"PICFRAMENO", KDM_FIELD_INT64}};
    ASSERT_EQ(count, static_cast<int32_t>(std::size(expected)));
    for (int32_t i = 0; i < count; ++i) {
        ASSERT_TRUE(PictureGrabber_GetField(grabber, i, &f));
        const char* name = nullptr;
        int32_t type = 0;
        Field_FieldName(f, &name);
        Field_FieldType(f, &type);
        EXPECT_STREQ(name, expected[i].name);
        EXPECT_EQ(type, expected[i].type) << expected[i].name;
    }
    // Unlike FieldByName, FindField succeeds for an unknown name and returns a null field.
    ASSERT_TRUE(PictureGrabber_FindField(grabber, "NoSuchField", &f));
    EXPECT_EQ(f, nullptr);

    ASSERT_TRUE(PictureGrabber_Close(grabber));
    EXPECT_FALSE(PictureGrabber_FieldCount(grabber, &count));
    EXPECT_EQ(Error().message, notOpen);
    ASSERT_TRUE(PictureGrabber_Open(grabber)) << Error().message;
    ASSERT_TRUE(Grab(grabber, channel)) << Error().message;
    EXPECT_EQ(Current().channel, channel);
}

// One hundred grabs, 45 ms apart: each picture must decode at the scene's size and show its own
// PicTime and channel. Frame numbers and times must rise from grab to grab.
TEST_F(LivePictures, HundredGrabsDecodeAndShowTheTimeTheyWereTaken) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(PictureGrabber_Open(grabber)) << Error().message;
    Picture previous;
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(Grab(grabber, channel)) << i << ": " << Error().message;
        const Picture p = Current();
        ASSERT_EQ(p.channel, channel);
        const Drawn d = Decode(p);
        ASSERT_EQ(d.result, DCI_OK) << i;
        ASSERT_EQ(d.width, recorder::kSceneWidth);
        ASSERT_EQ(d.height, recorder::kSceneHeight);
        // The pixels show the stamp of the row, to the hundredth.
        ASSERT_EQ(d.clock, ClockText(p.time)) << i;
        ASSERT_EQ(d.channel, Padded(channel)) << i;
        if (i > 0) {
            // A frame later, the camera has a newer picture.
            ASSERT_GT(p.frame, previous.frame) << i;
            // day times 86400000 plus milliseconds gives one millisecond count, so a picture taken
            // just after midnight still compares as later. The int64_t cast keeps the product from
            // overflowing 32 bits.
            const int64_t before =
                int64_t(previous.time.day) * 86400000 + previous.time.milliseconds;
            const int64_t after = int64_t(p.time.day) * 86400000 + p.time.milliseconds;
            ASSERT_GT(after, before) << i;
            ASSERT_NE(p.data, previous.data) << i;
        }
        previous = p;
        std::this_thread::sleep_for(std::chrono::milliseconds(45));
    }
}

// A grab on a second channel must return that channel's own picture. After a one-second pause, a
// new grab on the first channel must give different bytes and a different drawn clock.
TEST_F(LivePictures, GrabsInQuickSuccessionShareTheNewestPicture) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(PictureGrabber_Open(grabber)) << Error().message;
    ASSERT_TRUE(Grab(grabber, channel)) << Error().message;
    const Picture first = Current();
    // Another channel has a camera of its own with its number in the picture.
    const int64_t other = channels[3];
    ASSERT_TRUE(Grab(grabber, other)) << Error().message;
    const Picture second = Current();
    EXPECT_EQ(second.channel, other);
    EXPECT_EQ(Decode(second).channel, Padded(other));
    // The second-long pause makes sure the drawn clock, which shows hundredths, can no longer
    // match.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(Grab(grabber, channel)) << Error().message;
    const Picture later = Current();
    EXPECT_NE(later.data, first.data);
    EXPECT_NE(Decode(later).clock, Decode(first).clock);
}

// Each refused grab must leave its message and a nonzero code, leave the row unchanged, and keep
// the grabber open for a following grab.
TEST_F(LivePictures, RefusedGrabsLeaveTheGrabberOpen) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(PictureGrabber_Open(grabber)) << Error().message;
    ASSERT_TRUE(Grab(grabber, channel)) << Error().message;
    const Picture before = Current();
    struct Case {
        int64_t channel;
        uint32_t a;
        const char* message;
    } const cases[] = {
        {99999, 0, "RecorderGrabPicture: No video channel 99999."},
        {-1, 0, "RecorderGrabPicture: No video channel -1."},
        {channel, 1,
         "RecorderGrabPicture: A grab names its video channel only; the other selectors must "
         "be 0."},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(Grab(grabber, c.channel, c.a)) << c.channel;
        const LastError e = Error();
        EXPECT_EQ(e.message, c.message);
        // A refusal of the parameter kind, classified by the client.
        EXPECT_NE(e.code, 0);
        // The row keeps the last picture.
        EXPECT_EQ(Current().frame, before.frame);
    }
    EXPECT_TRUE(Grab(grabber, channel)) << Error().message;
}

// With the answers delayed for 20 s, the grab runs on its own thread so that this thread can abort
// it.
TEST_F(LivePictures, AbortEndsAWaitingGrab) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(PictureGrabber_Open(grabber)) << Error().message;
    // The service holds its answers back: the grab waits until aborted.
    Ok("SET answer-delay=20000");
    const Clock::time_point start = Clock::now();
    auto grab = std::async(std::launch::async, [this] {
        const bool ok = Grab(grabber, channel, 0, 5000);
        // The error is read right after the grab, on the thread that made the call.
        return std::make_pair(ok, Error());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // After 300 ms the grab must still be waiting, which shows that the delay holds it and the
    // abort is what ends it.
    ASSERT_EQ(grab.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    ASSERT_TRUE(PictureGrabber_Abort(grabber));
    const auto [ok, error] = grab.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error.code, -1);
    EXPECT_EQ(error.message, "Command aborted.");
    // Well under the 20 s delay, so the abort ended the grab rather than the answer arriving.
    EXPECT_LT(MsSince(start), 10000);

    // The abort is used up: the next grab gets its picture.
    Ok("SET answer-delay=0");
    EXPECT_TRUE(Grab(grabber, channel)) << Error().message;
}

TEST_F(LivePictures, BandwidthLimitPacesGrabs) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(PictureGrabber_Open(grabber)) << Error().message;
    ASSERT_TRUE(Grab(grabber, channel)) << Error().message;
    const size_t bytes = Current().data.size();
    // Four pictures a second.
    const auto k = static_cast<int32_t>(bytes * 4 / 1024);
    ASSERT_GT(k, 0);
    ASSERT_TRUE(Database_LimitBandwidth(database, k));
    const int grabs = 5;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < grabs; ++i)
        ASSERT_TRUE(Grab(grabber, channel)) << Error().message;
    // The first goes at once; each further one waits for the last one's bytes.
    const int64_t paced = MsSince(start);
    // Four waits of 250 ms make 1000 ms, and with a 20% tolerance the check needs at least 800 ms.
    EXPECT_GE(paced, (grabs - 1) * 250 * 8 / 10);

    // An abort given while no grab runs ends the next grab that has to wait
    // for bandwidth at once, and only that one.
    ASSERT_TRUE(PictureGrabber_Abort(grabber));
    start = Clock::now();
    EXPECT_FALSE(Grab(grabber, channel));
    EXPECT_EQ(Error().code, -1);
    // Less than the 250 ms one paced grab would wait.
    EXPECT_LT(MsSince(start), 200);
    EXPECT_TRUE(Grab(grabber, channel)) << Error().message;

    // A zero allowance removes the limit.
    ASSERT_TRUE(Database_LimitBandwidth(database, 0));
    start = Clock::now();
    for (int i = 0; i < grabs; ++i)
        ASSERT_TRUE(Grab(grabber, channel)) << Error().message;
    // Without the limit, the same five grabs must take under half the paced time.
    EXPECT_LT(MsSince(start), paced / 2);
}

} // namespace
} // namespace kdm::test
