// The tape device over virtual tapes, and the Linux drive path as far as a
// machine without a drive can go.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "media/tape_device.h"
#include "media/tape_test_support.h"
#include "platform/tape.h"

namespace kdm::test {
namespace {

using media::TTapeDevice;
using media::TTapeSettings;

// Gives the byte that MakeTape writes at offset k of data file number `file`, cut to eight bits,
// so a test can check any byte it reads without keeping the file. For example, k = 997 in file 0
// gives 6979, which is 67 after the cut.
uint8_t Pattern(size_t k, int file) {
    return uint8_t(k * 7 + file);
}

class TapeDeviceTest : public TapeFixture {
protected:
    // Sets the ring to ringMiB << 20 bytes, so 1 gives 1048576. It then runs IsSuitable, LoadMedia
    // and Initialize(0) in that order. These are EXPECT checks, so a failed step is recorded but
    // the device is still returned to the test.
    std::unique_ptr<TTapeDevice> OpenReady(const std::string& dir, uint32_t ringMiB = 1) {
        TTapeSettings s;
        s.device = "vtape:" + dir;
        s.ringSize = ringMiB << 20;
        auto dev = std::make_unique<TTapeDevice>(s);
        EXPECT_TRUE(dev->IsSuitable());
        EXPECT_TRUE(dev->LoadMedia());
        EXPECT_TRUE(dev->Initialize(0));
        return dev;
    }
};

// Raises the ETapeException of `code`.
template <class F> void ExpectTapeCode(F f, int32_t code) {
    // Passes only when f throws ETapeException with first number 0, second number `code`, and the
    // message of TapeCodeText(code). A normal return is recorded as a failure. An exception of any
    // other type leaves this function and reaches the test.
    try {
        f();
        ADD_FAILURE() << "no exception, expected code " << code;
    } catch (const ETapeException& e) {
        EXPECT_EQ(e.Number1(), 0);
        EXPECT_EQ(e.Number2(), code);
        EXPECT_STREQ(e.Message(), media::TapeCodeText(code));
    }
}

// Each case writes ReadWriteCacheSizeMB for drive 3 and builds a device from the store. A value
// from 1 to 128 becomes that many MiB. Any other value (0, 200, -5, 129) gives the 6 MiB ring. In
// every case the low water mark is half the ring, so 1 MiB gives 512 KiB.
TEST_F(TapeDeviceTest, RingSizeFromTheStore) {
    struct {
        int32_t megabytes;
        uint32_t ring, lowWater;
    } cases[] = {{0, 6u << 20, 3u << 20},   {200, 6u << 20, 3u << 20}, {-5, 6u << 20, 3u << 20},
                 {10, 10u << 20, 5u << 20}, {1, 1u << 20, 512u << 10}, {128, 128u << 20, 64u << 20},
                 {129, 6u << 20, 3u << 20}};
    // Building the device opens the named tape, as VirtualTapeIsOpenedOnce shows, so the store
    // must name a tape that exists even though it holds no items.
    const std::string dir = MakeTape("t", {});
    SetDevice(3, "vtape:" + dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.megabytes);
        SetDword(3, "ReadWriteCacheSizeMB", c.megabytes);
        TTapeDevice dev(3);
        EXPECT_EQ(dev.RingSize(), c.ring);
        EXPECT_EQ(dev.LowWater(), c.lowWater);
    }
}

// Gigabytes become decimal bytes, so 1 gives 10^9. 20000 is the largest value kept; 20001 and 0
// give no capacity, and then forceCapacity is false even though ForceUseTapeCapacity is 1. Drive 4
// has no Device value, so the name falls back to /dev/nst plus the drive number.
TEST_F(TapeDeviceTest, ConfiguredCapacityBounds) {
    struct {
        int32_t gigabytes;
        int64_t capacity;
        bool force;
    } cases[] = {
        {20000, 20000000000000LL, true}, {20001, 0, false}, {1, 1000000000LL, true}, {0, 0, false}};
    SetDword(4, "ForceUseTapeCapacity", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gigabytes);
        SetDword(4, "TapeCapacityGB", c.gigabytes);
        const TTapeSettings s = media::ReadTapeSettings(4);
        EXPECT_EQ(s.configuredCapacity, c.capacity);
        EXPECT_EQ(s.forceCapacity, c.force);
        EXPECT_EQ(s.device, "/dev/nst4");
    }
}

// The drive cannot change its block size, so Initialize works with the media's own size: 1024 and
// 65536 initialise, while 3000 and 256 do not. BlockSize reports the media size whether or not
// Initialize succeeded.
TEST_F(TapeDeviceTest, MediaBlockSizeMustDivideTheTransfer) {
    struct {
        uint32_t blockSize;
        bool initialises;
    } cases[] = {{1024, true}, {65536, true}, {3000, false}, {256, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blockSize);
        platform::VirtualTapeConfig config;
        config.canSetBlockSize = false;
        config.blockSize = c.blockSize;
        config.minimumBlockSize = 128;
        const std::string dir = MakeTape("b" + std::to_string(c.blockSize), {}, config);
        TTapeSettings s;
        s.device = "vtape:" + dir;
        TTapeDevice dev(s);
        ASSERT_TRUE(dev.IsSuitable());
        ASSERT_TRUE(dev.LoadMedia());
        EXPECT_EQ(dev.Initialize(0), c.initialises);
        EXPECT_EQ(dev.BlockSize(), c.blockSize);
    }
}

// A drive that reports no capacity passes only when the settings supply one. The case that lists
// only the fixed-block, write-protect and capacity features is refused.
TEST_F(TapeDeviceTest, SuitabilityNeedsFeaturesAndACapacity) {
    struct {
        const char* label;
        uint32_t featuresLow;
        bool reportsCapacity;
        int64_t configured;
        bool suitable;
    } cases[] = {
        {"complete drive", 0, true, 0, true},
        {"no logical positions",
         platform::kFeatureFixedBlock | platform::kFeatureWriteProtect |
             platform::kFeatureTapeCapacity,
         true, 0, false},
        {"no capacity, none configured", 0, false, 0, false},
        {"no capacity, one configured", 0, false, 5000000000LL, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        platform::VirtualTapeConfig config;
        config.featuresLow = c.featuresLow;
        config.reportsCapacity = c.reportsCapacity;
        TTapeSettings s;
        // The counter gives each case a directory of its own, so no case picks up files from an
        // earlier tape.
        s.device = "vtape:" + MakeTape("s" + std::to_string(n++), {}, config);
        s.configuredCapacity = c.configured;
        TTapeDevice dev(s);
        EXPECT_EQ(dev.IsSuitable(), c.suitable);
    }
}

TEST_F(TapeDeviceTest, ReadingStopsAtTheFilemarkAfterTheData) {
    platform::VirtualTapeConfig config;
    config.blockSize = 1024;
    config.canSetBlockSize = false;
    // The file is 200000 bytes with fixed 1024-byte blocks. Reading exactly that many bytes ends
    // at position 200000, just before the filemark, so the next one-byte read raises
    // kTapeFilemarkDetected.
    auto dev = OpenReady(MakeTape("t", {"data:200000", "filemark", "data:70000"}, config));
    std::vector<uint8_t> got(200000);
    dev->ReadData(got.data(), uint32_t(got.size()));
    // Samples every 997th byte, which covers offsets in all of the roughly 196 blocks of the file.
    for (size_t k = 0; k < got.size(); k += 997)
        ASSERT_EQ(got[k], Pattern(k, 0)) << k;
    EXPECT_EQ(dev->BytePosition(), 200000);
    uint8_t one = 0;
    ExpectTapeCode([&] { dev->ReadData(&one, 1); }, media::kTapeFilemarkDetected);
    // The mark was passed: the next file reads after a flush.
    EXPECT_TRUE(dev->FlushAndTestFilemark());
    // After FlushAndTestFilemark reports the mark, SyncPosition is called before reading on. The
    // second file then reads from its first byte, and one byte past its 70000 gives end of data.
    dev->SyncPosition();
    std::vector<uint8_t> next(70000);
    dev->ReadData(next.data(), uint32_t(next.size()));
    EXPECT_EQ(next[69999], Pattern(69999, 1));
    ExpectTapeCode([&] { dev->ReadData(&one, 1); }, media::kTapeEndOfData);
}

TEST_F(TapeDeviceTest, SetmarkAndEmptyTapeConditions) {
    auto dev = OpenReady(MakeTape("t", {"data:65536", "setmark"}));
    // A null buffer is accepted here, and the position still moves over the 65536 bytes. A setmark
    // after the data raises a code of its own, and a tape with no items raises end of data on its
    // first byte.
    dev->ReadData(nullptr, 65536);
    uint8_t one = 0;
    ExpectTapeCode([&] { dev->ReadData(&one, 1); }, media::kTapeSetmarkDetected);
    auto blank = OpenReady(MakeTape("blank", {}));
    ExpectTapeCode([&] { blank->ReadData(&one, 1); }, media::kTapeEndOfData);
}

TEST_F(TapeDeviceTest, FlushPadsTheLastTransfer) {
    const std::string dir = MakeTape("t", {});
    {
        auto dev = OpenReady(dir);
        // Mode 1 is writing. Flush pads the 100000 bytes up to whole 65536-byte transfers: two of
        // them, 131072 bytes, which SyncPosition reports as block 2.
        dev->SetMode(1);
        std::vector<uint8_t> bytes(100000, 0x5A);
        dev->WriteData(bytes.data(), uint32_t(bytes.size()));
        dev->Flush();
        EXPECT_EQ(dev->BytePosition(), 131072);
        EXPECT_EQ(dev->SyncPosition(), 2);
        dev->WriteFilemarks(1);
    }
    // The scope has closed the device before this line. The device names the data files it writes
    // with six digits, unlike MakeTape's f<n>.dat, and the pad after byte 99999 is zeros.
    EXPECT_EQ(std::filesystem::file_size(dir + "/000000.dat"), 131072u);
    std::ifstream in(dir + "/000000.dat", std::ios::binary);
    std::vector<char> all(131072);
    in.read(all.data(), std::streamsize(all.size()));
    EXPECT_EQ(all[99999], 0x5A);
    EXPECT_EQ(all[100000], 0);
    EXPECT_EQ(all[131071], 0);
    std::ifstream layout(dir + "/layout");
    std::string text((std::istreambuf_iterator<char>(layout)), {});
    EXPECT_NE(text.find("data 000000.dat\nfilemark\n"), std::string::npos) << text;
}

TEST_F(TapeDeviceTest, SeeksAreServedFromTheRing) {
    // The tape holds one 3 MiB file. After reading 1000 bytes, the seek back to 500 is served from
    // bytes the ring still holds, so the reread matches the first read.
    auto dev = OpenReady(MakeTape("t", {"data:3145728"}));
    std::vector<uint8_t> first(1000), again(500);
    dev->ReadData(first.data(), 1000);
    dev->SeekTo(500);
    EXPECT_EQ(dev->BytePosition(), 500);
    dev->ReadData(again.data(), 500);
    EXPECT_TRUE(std::equal(again.begin(), again.end(), first.begin() + 500));
    // Forward within reach reads on; far forward and far back position the drive.
    for (int64_t to : {300000, 2600000, 70000, 5}) {
        dev->SeekTo(to);
        uint8_t b = 0;
        dev->ReadData(&b, 1);
        // However each seek is carried out, the byte found there must be Pattern of that offset in
        // file 0.
        EXPECT_EQ(b, Pattern(size_t(to), 0)) << to;
    }
}

// A seek back over the bytes the ring still holds must not reach the
// transfer the I/O thread is reading into: those bytes are being replaced
// by later ones, and taking them back makes the ring count more bytes than
// it has. Slow reads keep the transfer in flight while the seek is made.
TEST_F(TapeDeviceTest, ASeekBackLeavesTheTransferInFlightAlone) {
    constexpr uint32_t kSize = 4u << 20;
    constexpr uint32_t kDelayMs = 40;
    platform::VirtualTapeConfig config;
    config.readDelayMs = kDelayMs;
    // MakeTape makes a one-byte f0.dat. Below, that file is replaced with 4 MiB of byteAt values,
    // and the layout still names it.
    const std::string dir = MakeTape("t", {"data:1"}, config);
    // Bytes one ring apart must differ, unlike the pattern of MakeTape.
    auto byteAt = [](uint64_t k) { return uint8_t(k * 7 + (k >> 16) * 13); };
    {
        // byteAt differs between k and k + 1048576: 7 × 1048576 is 0 mod 256 and the k >> 16 term
        // grows by 16 × 13 = 208. So a byte taken from the wrong ring lap shows up.
        std::vector<char> data(kSize);
        for (uint64_t k = 0; k < kSize; ++k)
            data[k] = char(byteAt(k));
        std::ofstream(dir + "/f0.dat", std::ios::binary).write(data.data(), kSize);
    }
    auto dev = OpenReady(dir);
    // Waits 800 ms, the time of 20 delayed reads, so that the I/O thread has finished every
    // transfer it started.
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(kDelayMs * 20)); };
    std::vector<uint8_t> got(1 << 20);
    // The ring fills to its last byte: one free, the next transfer at its start.
    dev->ReadData(got.data(), 1);
    settle();
    // Drained below the low water mark by one read, then a pass is asked for.
    constexpr uint32_t kBack = 700001;
    dev->ReadData(got.data(), kBack - 1);
    dev->ReadData(got.data(), 1);
    // Waits a quarter of a read delay, 10 ms, so that the transfer just asked for is still reading
    // when SeekTo(1) runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(kDelayMs / 4));
    dev->SeekTo(1);
    settle();
    ASSERT_EQ(dev->BytePosition(), 1);
    dev->ReadData(got.data(), kBack);
    size_t k = 0;
    // Finds the first offset that does not match, so a failure names the byte instead of only the
    // count.
    while (k < kBack && got[k] == byteAt(1 + k))
        ++k;
    EXPECT_EQ(k, kBack) << "wrong byte at " << 1 + k;
    // Byte 700002 lies beyond the reread span, so the ring must still give the right data after
    // the seek.
    dev->ReadData(got.data(), 1);
    EXPECT_EQ(got[0], byteAt(1 + kBack));
}

TEST_F(TapeDeviceTest, ModeIsChecked) {
    // Initialize(0) leaves the device reading, so WriteData is refused. After SetMode(1), both
    // ReadData and SeekTo are refused as needing read mode.
    auto dev = OpenReady(MakeTape("t", {}));
    uint8_t b = 0;
    ExpectTapeCode([&] { dev->WriteData(&b, 1); }, media::kTapeWriteModeExpected);
    dev->SetMode(1);
    ExpectTapeCode([&] { dev->ReadData(&b, 1); }, media::kTapeReadModeExpected);
    ExpectTapeCode([&] { dev->SeekTo(0); }, media::kTapeReadModeExpected);
}

TEST_F(TapeDeviceTest, RemainingEstimateWithoutDriveReport) {
    platform::VirtualTapeConfig config;
    config.reportsCapacity = false;
    config.reportsRemaining = false;
    config.capacity = 2000000000;
    TTapeSettings s;
    // The drive reports neither capacity nor remaining space, so the configured 2000000 bytes are
    // used. The data item is 1966080 bytes, that is 30 blocks of 65536, so the filemark is block
    // 30.
    s.device = "vtape:" + MakeTape("t", {"data:1966080", "filemark"}, config);
    s.configuredCapacity = 2000000; // bytes, as the tests want a small tape
    auto dev = std::make_unique<TTapeDevice>(s);
    ASSERT_TRUE(dev->IsSuitable());
    ASSERT_TRUE(dev->LoadMedia());
    ASSERT_TRUE(dev->Initialize(0));
    int64_t remaining = 0, capacity = 0;
    dev->GetRemaining(&remaining, &capacity);
    EXPECT_EQ(capacity, 2000000);
    EXPECT_EQ(remaining, 1920000); // 96 % of the capacity at block 0
    dev->SpaceFilemarks(1);        // block 31: 31 * 65536 > 1920000
    EXPECT_EQ(dev->SyncPosition(), 31);
    dev->GetRemaining(&remaining, &capacity);
    // The remaining space has no negative value: past the estimate it is 0, end of media is
    // flagged, and HasRoom(1) is false.
    EXPECT_EQ(remaining, 0);
    EXPECT_TRUE(dev->Flags().endOfMedia);
    EXPECT_FALSE(dev->HasRoom(1));
}

TEST_F(TapeDeviceTest, WritingPastTheCapacityRaisesEndOfMedia) {
    platform::VirtualTapeConfig config;
    // The capacity is ten 65536-byte blocks, and the early warning falls two blocks before the
    // end.
    config.capacity = 10 * 65536;
    config.earlyWarning = 2 * 65536;
    auto dev = OpenReady(MakeTape("t", {}, config));
    dev->SetMode(1);
    std::vector<uint8_t> block(65536, 1);
    for (int i = 0; i < 9; ++i)
        dev->WriteData(block.data(), 65536);
    dev->Flush(); // nine blocks on the media, the last ones past early warning
    EXPECT_EQ(dev->SyncPosition(), 9);
    // Both of these writes are accepted. The error comes only when Flush would put the eleventh
    // block past the ten-block capacity.
    dev->WriteData(block.data(), 65536);
    dev->WriteData(block.data(), 65536);
    ExpectTapeCode([&] { dev->Flush(); }, media::kTapeEndOfMedia);
}

TEST_F(TapeDeviceTest, WriteProtectedTape) {
    platform::VirtualTapeConfig config;
    config.writeProtected = true;
    auto dev = OpenReady(MakeTape("t", {"data:65536"}, config));
    EXPECT_TRUE(dev->WriteProtected());
    dev->SetMode(1);
    // A write with a null buffer is accepted while the device holds it. The protection error comes
    // from Flush as a plain EException that carries the platform's code, 100 as the second number,
    // and a newline before error text 19.
    dev->WriteData(nullptr, 65536);
    try {
        dev->Flush();
        ADD_FAILURE() << "flush wrote to a protected tape";
    } catch (const EException& e) {
        EXPECT_EQ(e.Number1(), int32_t(platform::kTapeWriteProtect));
        EXPECT_EQ(e.Number2(), 100);
        EXPECT_EQ(std::string(e.Message()), "\n" + platform::TapeErrorText(19));
    }
}

TEST_F(TapeDeviceTest, DamagedVirtualTapeDirectory) {
    // A missing data file is an I/O error where it is read; a layout line
    // that is no item ends the recorded data there.
    const std::string dir = MakeTape("t", {"data:65536", "filemark", "data:65536"});
    // Removing f1.dat leaves the second data item naming a missing file. stray.dat exists but is
    // not in the layout, and the device does not read it.
    std::filesystem::remove(dir + "/f1.dat");
    {
        std::ofstream extra(dir + "/stray.dat");
        extra << "not listed";
    }
    auto dev = OpenReady(dir);
    dev->ReadData(nullptr, 65536);
    uint8_t b = 0;
    ExpectTapeCode([&] { dev->ReadData(&b, 1); }, media::kTapeFilemarkDetected);
    // Flush and then SyncPosition move past the filemark, so the next read reaches the missing
    // file and raises an I/O error.
    dev->Flush();
    dev->SyncPosition();
    try {
        dev->ReadData(&b, 1);
        ADD_FAILURE() << "read a missing file";
    } catch (const EException& e) {
        EXPECT_EQ(e.Number1(), int32_t(platform::kTapeIoDevice)) << e.Message();
    }
    // The first device is destroyed before reopening, since a virtual tape can be open only once.
    dev.reset();
    {
        std::ofstream layout(dir + "/layout", std::ios::app);
        // Appends a line that is no item, then a filemark that follows it.
        layout << "garbage line\nfilemark\n";
    }
    auto again = OpenReady(dir);
    again->SpaceEndOfData();
    // Data and filemark; the missing file holds no block; nothing after the garbage.
    EXPECT_EQ(again->SyncPosition(), 2);
}

TEST_F(TapeDeviceTest, ErrorInsideABlockIsRaisedAfterTheBytesBeforeIt) {
    // The second block ends early: its file is 34464 bytes long and the
    // next file is missing. Every later read raises the error again.
    const std::string dir = MakeTape("t", {"data:100000", "data:10"});
    std::filesystem::remove(dir + "/f1.dat");
    // 100000 bytes is 65536 plus 34464, so the first read returns every byte before the point
    // where the data breaks off.
    auto dev = OpenReady(dir);
    std::vector<uint8_t> got(100000);
    dev->ReadData(got.data(), uint32_t(got.size()));
    EXPECT_EQ(got[99999], Pattern(99999, 0));
    // Two attempts in turn show that the error stays in place after it is first raised.
    for (int i = 0; i < 2; ++i) {
        try {
            dev->ReadData(got.data(), 1);
            ADD_FAILURE() << "read past an I/O error";
        } catch (const EException& e) {
            EXPECT_EQ(e.Number1(), int32_t(platform::kTapeIoDevice));
        }
    }
}

TEST_F(TapeDeviceTest, VirtualTapeIsOpenedOnce) {
    const std::string dir = MakeTape("t", {});
    TTapeSettings s;
    s.device = "vtape:" + dir;
    // While `first` exists, building a second device on the same directory throws kTapeBusy.
    TTapeDevice first(s);
    try {
        TTapeDevice second(s);
        ADD_FAILURE() << "opened twice";
    } catch (const EException& e) {
        EXPECT_EQ(e.Number1(), int32_t(platform::kTapeBusy));
    }
}

// Without a drive: the names tried, and the errors of a missing or foreign
// device node. Loading, positioning and transfers need a real drive.
TEST_F(TapeDeviceTest, LinuxDriveNames) {
    struct {
        const char* device; // empty: the default name
        uint32_t error;
    } cases[] = {
        {"", platform::kTapeFileNotFound},
        {"/dev/nst-kdm-missing", platform::kTapeFileNotFound},
        {"/dev/null", platform::kTapeInvalidFunction},
        {"vtape:/nonexistent/kdm/tape", platform::kTapeFileNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        // An empty name writes no Device value, so drive 97 uses the default name. That case is
        // skipped where such a node exists. /dev/null exists but is no tape, so it gets the
        // invalid-function code.
        if (*c.device)
            SetDevice(97, c.device);
        if (!*c.device && std::filesystem::exists("/dev/nst97"))
            continue;
        try {
            TTapeDevice dev(97);
            ADD_FAILURE() << "opened";
        } catch (const EException& e) {
            EXPECT_EQ(e.Number1(), int32_t(c.error));
            EXPECT_EQ(e.Number2(), 100);
            EXPECT_EQ(std::string(e.Message()), "\n" + platform::TapeErrorText(c.error));
        }
    }
}

} // namespace
} // namespace kdm::test
