// The tape writer on virtual tapes: what it stores, the tape reader loads
// again picture for picture; sessions append behind each other; full,
// protected and unsuitable tapes end with their codes.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "backup/tape_writer.h"
#include "backup_support.h"
#include "frame/handles.h"
#include "frame/registry.h"
#include "media/medium_format.h"
#include "platform/config_store.h"
#include "platform/vtape.h"
#include "support/recorder_process.h"

namespace kdm::test {
namespace {

using backup::TKdmBackupWriter;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, which
// ReadFooter then rejects as shorter than one 128-byte block.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns the layout entries of a virtual tape directory in tape order, skipping blank lines and
// lines starting with '#'. A missing layout file gives an empty vector, which the tests take to
// mean nothing was written.
std::vector<std::string> LayoutLines(const std::string& dir) {
    std::ifstream in(dir + "/layout");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            out.push_back(line);
    return out;
}

// The session footer as the tape holds it: its count, and every directory
// copy checked (footer flag set, check values valid, numbered in turn).
struct Footer {
    bool found = false;
    uint32_t count = 0;
    uint32_t copies = 0;
    KdmGuid mediumId{};
};
// Recognises a footer only when the tape ends with a filemark followed by one data item. That item
// holds a 128-byte footer block, then directoryCount copies, each a 128-byte header followed by
// storedLength bytes. The walk stops at the first copy that fails a check, so copies counts only
// the leading good ones. For example, a count of 5 with copy 2 damaged gives copies 2.
Footer ReadFooter(const std::string& dir) {
    Footer f;
    const std::vector<std::string> items = LayoutLines(dir);
    if (items.size() < 2 || items.back().rfind("data ", 0) != 0 ||
        items[items.size() - 2] != "filemark")
        return f;
    // substr(5) strips the "data " prefix, leaving the item's file name inside the tape directory.
    const std::string bytes = Slurp(dir + "/" + items.back().substr(5));
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    media::TSessionFooter meos;
    if (bytes.size() < 128 || media::Decode(b, meos) != media::EBlockCheck::Ok)
        return f;
    f.found = true;
    f.count = meos.directoryCount;
    f.mediumId = meos.mediumId;
    size_t at = 128;
    for (uint32_t i = 0; i < meos.directoryCount; ++i) {
        media::TDirectoryHeader dh;
        // Each copy must be flagged as a footer copy, numbered i in turn, and carry the footer's
        // medium id. It must also fit inside the bytes read, and its check value is computed over
        // length bytes, while the next copy starts storedLength bytes further on.
        if (at + 128 > bytes.size() || media::Decode(b + at, dh) != media::EBlockCheck::Ok ||
            !dh.footerCopy || dh.clusterNo != i ||
            std::memcmp(&dh.mediumId, &meos.mediumId, 16) != 0 ||
            at + 128 + dh.storedLength > bytes.size() ||
            media::CheckValue(b + at + 128, dh.length) != dh.directoryCheck)
            break;
        at += 128 + dh.storedLength;
        ++f.copies;
    }
    return f;
}

// Reaches the writer object behind a public handle, so a test can shrink its cluster limits before
// Initialize. The lookup result is dereferenced as it stands.
TKdmBackupWriter& Internal(KdmHandle writer) {
    return *static_cast<TKdmBackupWriter*>(BackupWriterHandles().Lookup(writer));
}

class TapeWriterTest : public ::testing::Test {
protected:
    // Points the registry at a file in the scratch directory, keeping any previous value for
    // TearDown. The config store is reset so it picks up that file. Every test then compares
    // against the 480 pictures of this generated source.
    void SetUp() override {
        if (const char* old = std::getenv("KDM_REGISTRY_FILE"))
            savedRegistry = old;
        ::setenv("KDM_REGISTRY_FILE", dir.File("registry.reg").c_str(), 1);
        platform::ConfigStore::ResetDefaultForTesting();
        source = dir.File("source.kdm");
        kdmgen::WriteBackup(SmallSource(7, 2), source);
        db = OpenLocal(source);
        ASSERT_NE(db, 0u) << ErrorText();
        expected = Contents(db).Pictures();
        ASSERT_EQ(expected.size(), 480u);
    }
    // Undoes SetUp in reverse: it restores or removes the variable, then resets the config store
    // so later tests do not keep reading this registry file.
    void TearDown() override {
        if (db)
            Database_Destroy(db);
        if (savedRegistry.empty())
            ::unsetenv("KDM_REGISTRY_FILE");
        else
            ::setenv("KDM_REGISTRY_FILE", savedRegistry.c_str(), 1);
        platform::ConfigStore::ResetDefaultForTesting();
    }

    // A blank virtual tape behind drive n.
    std::string MakeTape(int drive, const platform::VirtualTapeConfig& config = {}) {
        // The virtual tape is a directory in the scratch area, and the "vtape:" prefix in the
        // Device value routes drive n to it.
        const std::string tape = dir.File("tape" + std::to_string(drive));
        EXPECT_TRUE(platform::CreateVirtualTape(tape, config));
        SetDevice(drive, "vtape:" + tape);
        return tape;
    }
    static void SetDevice(int drive, const std::string& device) {
        // Each drive is configured under its own key ending in TAPE followed by the drive number.
        // The Device string is written with its terminating null, hence size + 1.
        const std::string key =
            "SOFTWARE\\Halvorsken\\KDMII\\KdmDBI\\TapeDevices\\TAPE" + std::to_string(drive);
        ASSERT_TRUE(RegRawWrite(key.c_str(), "Device", device.c_str(), uint32_t(device.size() + 1),
                                platform::kRegSz));
        ASSERT_TRUE(RegWriteDWord(key.c_str(), "ReadWriteCacheSizeMB", 1));
    }
    // Stores the pictures `where` selects; the result of the store.
    int32_t StoreWhere(Writer& w, const std::string& where) {
        // The where text is appended directly after PICTURES, so it must be empty or begin with a
        // space.
        KdmHandle ds = OpenDataSet(db, "select * from PICTURES" + where);
        EXPECT_NE(ds, 0u) << ErrorText();
        const int32_t r = w.Store(ds);
        DataSet_Destroy(ds);
        return r;
    }

    Scratch dir;
    std::string savedRegistry;
    std::string source;
    KdmHandle db = 0;
    std::vector<std::string> expected;
};

TEST_F(TapeWriterTest, WhatItStoresTheTapeReaderLoads) {
    const std::string tape = MakeTape(40);
    Writer w(NewTapeWriter(40));
    ASSERT_TRUE(w.created) << ErrorText();
    // Limiting clusters to 64 KiB splits the 480 pictures into several clusters, so the footer
    // must hold several directory copies; clusters > 2 checks this.
    Internal(w.handle).SetClusterLimitsForTesting(64 * 1024, media::kMaxDirectoryRecords);
    ASSERT_EQ(w.Initialize(), 0) << ErrorText();
    EXPECT_EQ(w.reports.codes, (std::vector<int32_t>{2})); // a blank tape asks nothing
    ASSERT_EQ(StoreWhere(w, ""), 0) << ErrorText();
    EXPECT_EQ(w.reports.stored.size(), 480u);
    ASSERT_TRUE(w.Finalize()) << ErrorText();
    // Report code 9 is counted once per finished cluster, and the footer count must equal that
    // number.
    const int clusters = w.reports.Count(9);
    ASSERT_GT(clusters, 2);

    const Footer footer = ReadFooter(tape);
    ASSERT_TRUE(footer.found);
    EXPECT_EQ(footer.count, uint32_t(clusters));
    EXPECT_EQ(footer.copies, footer.count);

    // Starting at -1 shows in the failure message whether OpenTape wrote a result at all.
    int32_t result = -1;
    KdmHandle back = OpenTape(40, &result);
    ASSERT_NE(back, 0u) << result << " " << ErrorText();
    Contents c(back);
    EXPECT_TRUE(SamePictures(c.Pictures(), expected));
    Contents src(db);
    for (const char* t : {"EVENTS", "VIDEOCHANNELS", "EVENTTYPES", "RECORDERS", "RINGBUFFERS"})
        EXPECT_EQ(c.Rows(t), src.Rows(t)) << t;
    Database_Destroy(back);

    // Without the footer the reader walks the filemarks to the same clusters.
    std::vector<std::string> items = LayoutLines(tape);
    // Dropping the last two entries removes the footer's filemark and data item, so the tape ends
    // right after the last cluster.
    items.resize(items.size() - 2);
    // Rewrites the layout with the shortened entry list, one entry per line.
    std::ofstream(tape + "/layout") << [&] {
        std::string text;
        for (const std::string& i : items)
            text += i + "\n";
        return text;
    }();
    EXPECT_FALSE(ReadFooter(tape).found);
    EXPECT_TRUE(SamePictures(PicturesOfTape(40), expected));
}

TEST_F(TapeWriterTest, SecondSessionStartsAtTheFooterAndItsFooterCoversBoth) {
    const std::string tape = MakeTape(41);
    int first = 0;
    size_t firstStored = 0;
    KdmGuid mediumId{};
    {
        Writer w(NewTapeWriter(41));
        Internal(w.handle).SetClusterLimitsForTesting(64 * 1024, media::kMaxDirectoryRecords);
        ASSERT_EQ(w.Initialize(), 0) << ErrorText();
        // PicID < 200 selects a strict subset, so the second session has pictures left to add.
        ASSERT_EQ(StoreWhere(w, " where PicID < 200"), 0);
        ASSERT_GT(w.reports.stored.size(), 0u);
        ASSERT_LT(w.reports.stored.size(), 480u);
        ASSERT_TRUE(w.Finalize());
        first = w.reports.Count(9);
        firstStored = w.reports.stored.size();
        const Footer f = ReadFooter(tape);
        ASSERT_TRUE(f.found);
        ASSERT_EQ(f.count, uint32_t(first));
        mediumId = f.mediumId;
    }
    // Layout size after the first session, used later to show that the second session grew the
    // tape.
    const size_t firstItems = LayoutLines(tape).size();
    Writer w(NewTapeWriter(41));
    Internal(w.handle).SetClusterLimitsForTesting(64 * 1024, media::kMaxDirectoryRecords);
    ASSERT_EQ(w.Initialize(), 0) << ErrorText();
    // Continued from the footer's copies, not by walking the filemarks.
    EXPECT_EQ(w.reports.Count(5), 1);
    EXPECT_EQ(w.reports.Count(7), first + 1);
    EXPECT_EQ(w.reports.Count(8), 0);
    EXPECT_EQ(w.reports.Count(6), 0);
    // Cluster numbering continues after the first session. For example, a first session with
    // clusters 0..2 makes the writer start at 3.
    EXPECT_EQ(w.reports.states.back().clusterNumber, uint32_t(first));
    ASSERT_EQ(StoreWhere(w, ""), 0);
    // Pictures already stored by the first session are skipped, so only the rest are written.
    EXPECT_EQ(w.reports.stored.size(), 480 - firstStored); // the first session's are known
    ASSERT_TRUE(w.Finalize());
    const int second = w.reports.Count(9);
    ASSERT_GT(second, 0);

    const Footer f = ReadFooter(tape);
    ASSERT_TRUE(f.found);
    // The new footer lists the clusters of both sessions and keeps the first session's medium id.
    EXPECT_EQ(f.count, uint32_t(first + second));
    EXPECT_EQ(f.copies, f.count);
    EXPECT_EQ(std::memcmp(&f.mediumId, &mediumId, 16), 0);
    // The old footer was written over: exactly one footer's filemark more
    // than one per cluster.
    const std::vector<std::string> items = LayoutLines(tape);
    // For example, 3 clusters plus 4 clusters give 8 filemarks: one per cluster and one for the
    // single remaining footer.
    EXPECT_EQ(std::count(items.begin(), items.end(), "filemark"), first + second + 1);
    EXPECT_GT(items.size(), firstItems);
    EXPECT_TRUE(SamePictures(PicturesOfTape(41), expected));

    // A third session with nothing new keeps the tape loadable as it was.
    Writer again(NewTapeWriter(41));
    ASSERT_EQ(again.Initialize(), 0);
    ASSERT_EQ(StoreWhere(again, ""), 0);
    EXPECT_EQ(again.reports.stored.size(), 0u);
    ASSERT_TRUE(again.Finalize());
    EXPECT_EQ(ReadFooter(tape).count, uint32_t(first + second));
    EXPECT_TRUE(SamePictures(PicturesOfTape(41), expected));
}

TEST_F(TapeWriterTest, DrivesAndTapesThatCannotTakeABackup) {
    platform::VirtualTapeConfig protectedTape;
    protectedTape.writeProtected = true;
    platform::VirtualTapeConfig small; // no capacity a drive would report
    small.capacity = 100000000;
    platform::VirtualTapeConfig unfit; // no filemarks
    unfit.featuresHigh = 0x80000010;
    struct Case {
        const char* label;
        int drive;
        const platform::VirtualTapeConfig* config; // null: no such device
        int32_t result;
    } cases[] = {
        {"write-protected", 50, &protectedTape, 3},
        {"no capacity", 51, &small, 4},
        {"unsuitable drive", 52, &unfit, 4},
        {"no drive", 53, nullptr, 5},
    };
    // Each case uses its own drive number so tapes do not mix. A null config points the device at
    // a path that is never created.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string tape;
        if (c.config != nullptr)
            tape = MakeTape(c.drive, *c.config);
        else
            SetDevice(c.drive, "vtape:" + dir.File("nowhere"));
        Writer w(NewTapeWriter(c.drive));
        ASSERT_TRUE(w.created);
        EXPECT_EQ(w.Initialize(0, false), c.result);
        if (!tape.empty()) {
            // A failed Initialize must leave the layout empty, meaning nothing reached the tape.
            EXPECT_TRUE(LayoutLines(tape).empty()); // nothing written
        }
    }
    // With a callback the client is asked for another tape (code 1, with
    // the reason) and may give up.
    Writer w(NewTapeWriter(50));
    w.reports.abortAtCode = 1;
    EXPECT_EQ(w.Initialize(), 1);
    EXPECT_EQ(w.reports.Count(1), 1);
}

TEST_F(TapeWriterTest, ForeignTapeIsOverwrittenOnlyWhenAsked) {
    const std::string tape = MakeTape(42);
    {
        // Puts 64 KiB of foreign data and a filemark on the tape, in the layout format the writer
        // itself uses.
        std::ofstream(tape + "/000000.dat", std::ios::binary) << std::string(65536, 'x');
        std::ofstream(tape + "/layout") << "data 000000.dat\nfilemark\n";
    }
    const std::string layout = Slurp(tape + "/layout");
    Writer w(NewTapeWriter(42));
    // With a first argument of 0 the foreign tape is refused with 2, and both the layout and the
    // data are left byte for byte.
    EXPECT_EQ(w.Initialize(0, false), 2);
    EXPECT_EQ(Slurp(tape + "/layout"), layout);
    EXPECT_EQ(Slurp(tape + "/000000.dat"), std::string(65536, 'x'));
    // A first argument of 1 allows the foreign contents to be overwritten, after which a normal
    // backup follows.
    ASSERT_EQ(w.Initialize(1, false), 0);
    ASSERT_EQ(StoreWhere(w, ""), 0);
    ASSERT_TRUE(w.Finalize());
    EXPECT_TRUE(SamePictures(PicturesOfTape(42), expected));
}

TEST_F(TapeWriterTest, CanUseTapeWriterTriesTheDriveNames) {
    KdmBool canUse = 1;
    ASSERT_TRUE(DBI_CanUseKdmTapeWriter(&canUse)) << ErrorText();
    EXPECT_FALSE(canUse); // no /dev/nst0../dev/nst99 on a test machine
    // Giving drive 99 a virtual tape makes the check succeed, so the probe reaches drive number
    // 99.
    MakeTape(99);
    ASSERT_TRUE(DBI_CanUseKdmTapeWriter(&canUse));
    EXPECT_TRUE(canUse);
    // A null output pointer is rejected with false.
    EXPECT_FALSE(DBI_CanUseKdmTapeWriter(nullptr));
}

// A tape whose room ends inside the backup: near end of medium, then the
// store ends with code 1 without a callback, and with code 3 asking for the
// next tape with one; what was written loads either way.
TEST_F(TapeWriterTest, FullTapeEndsTheStoreAndKeepsWhatWasWritten) {
    // The size of the source backup file serves as an estimate of the total picture bytes.
    const int64_t pictureBytes = int64_t(Slurp(source).size());
    for (const bool callback : {false, true}) {
        SCOPED_TRACE(callback ? "with callback" : "without callback");
        const int drive = callback ? 44 : 43;
        const std::string tape = MakeTape(drive);
        media::TTapeSettings settings;
        settings.device = "vtape:" + tape;
        settings.ringSize = 1 << 20;
        // Room for about half the pictures beyond the writer's reserve.
        settings.configuredCapacity =
            int64_t((double(pictureBytes) / 2 + backup::kTapeRoomReserve + (1 << 20)) / 0.96);
        settings.forceCapacity = true;
        // The writer is built directly from settings rather than through NewTapeWriter, so it is
        // registered by hand and told its handle before Writer wraps it.
        auto* writer = new backup::TKdmTapeWriter(drive, settings);
        const uint32_t h = BackupWriterHandles().Register(writer);
        writer->SetHandle(h);
        Writer w(h);
        writer->SetClusterLimitsForTesting(64 * 1024, media::kMaxDirectoryRecords);
        // When the writer asks for the next tape with code 3, the client answers by giving up.
        w.reports.abortAtCode = 3;
        ASSERT_EQ(w.Initialize(0, callback), 0) << ErrorText();
        // Without a callback the store ends with 1; with one it asks at code 3, the client gives
        // up, and the store returns 2.
        EXPECT_EQ(StoreWhere(w, ""), callback ? 2 : 1);
        KdmBool nearEnd = 0;
        ASSERT_TRUE(BackupWriter_NearEndOfMedium(w.handle, &nearEnd));
        EXPECT_TRUE(nearEnd);
        EXPECT_EQ(w.reports.Count(3), callback ? 1 : 0);
        ASSERT_TRUE(w.Finalize());
        const std::vector<std::string> loaded = PicturesOfTape(drive);
        ASSERT_FALSE(loaded.empty());
        EXPECT_LT(loaded.size(), expected.size());
        // With a callback, exactly the pictures reported stored load back; without one, only fewer
        // than all are required.
        if (callback) {
            EXPECT_EQ(loaded.size(), w.reports.stored.size());
        }
        // Every picture loaded must be one of the source's pictures.
        const std::set<std::string> all(expected.begin(), expected.end());
        for (const std::string& p : loaded)
            ASSERT_EQ(all.count(p), 1u);
        EXPECT_TRUE(ReadFooter(tape).found);
    }
}

// A drive whose media ends before its estimate says: the write that meets
// the physical end fails, finishing fails too, and the tape keeps every
// cluster completed before, free for the reader and a continuing writer.
TEST_F(TapeWriterTest, PhysicalEndBeforeTheEstimateKeepsCompleteClusters) {
    platform::VirtualTapeConfig config;
    // The tape physically holds 10 * 65536 bytes with no early warning, while the settings claim
    // 1e9 bytes, so the estimate never predicts the end.
    config.capacity = 10 * 65536; // the headers and a few clusters
    config.earlyWarning = 0;
    const std::string tape = MakeTape(45, config);
    media::TTapeSettings settings;
    settings.device = "vtape:" + tape;
    settings.ringSize = 1 << 20;
    settings.configuredCapacity = 1000000000;
    settings.forceCapacity = true;
    // Both writers in this test are built and registered the same way, with small cluster limits.
    auto make = [&] {
        auto* writer = new backup::TKdmTapeWriter(45, settings);
        const uint32_t h = BackupWriterHandles().Register(writer);
        writer->SetHandle(h);
        writer->SetClusterLimitsForTesting(64 * 1024, media::kMaxDirectoryRecords);
        return h;
    };
    Writer w(make());
    ASSERT_EQ(w.Initialize(), 0) << ErrorText();
    KdmHandle ds = OpenDataSet(db, "select * from PICTURES");
    int32_t result = -1;
    // Called through the C API directly, so both the false result and the error text can be
    // checked.
    EXPECT_FALSE(BackupWriter_StorePictureDataSet(w.handle, ds, 0, 1, &result));
    EXPECT_EQ(ErrorText(), "TTapeDevice: End of physical media.");
    DataSet_Destroy(ds);
    EXPECT_FALSE(w.Finalize());
    const int clusters = w.reports.Count(9);
    ASSERT_GT(clusters, 0);
    // Pictures whose cluster number is below the count of finished clusters lie in completed
    // clusters. For example, with 3 finished clusters, the pictures in clusters 0..2 count. The
    // rest were in the cluster cut off by the physical end.
    size_t complete = 0;
    for (const TKdmStoredPicture& p : w.reports.stored)
        complete += p.clusterNumber < uint32_t(clusters) ? 1 : 0;
    // At least one picture must have been in the cut-off cluster, or the test would not reach the
    // physical end.
    ASSERT_LT(complete, w.reports.stored.size());
    EXPECT_EQ(PicturesOfTape(45).size(), complete);

    // Continuing finds those clusters; whether its footer still fits or
    // not, they stay loadable.
    Writer again(make());
    ASSERT_EQ(again.Initialize(), 0) << ErrorText();
    EXPECT_EQ(again.reports.Count(5), 1);
    // The continuing writer numbers its next cluster right after the completed ones.
    EXPECT_EQ(again.reports.states.back().clusterNumber, uint32_t(clusters));
    // The result is ignored because the footer may or may not still fit on the full tape.
    again.Finalize();
    EXPECT_EQ(PicturesOfTape(45).size(), complete);
}

TEST_F(TapeWriterTest, FromARecorderOntoTapeAsFromTheFileOpenedLocally) {
    // A recorder process serves the same source file, so the pictures reach the writer over a
    // remote connection.
    RecorderProcess server({"--account", "alice:secret", "--database", source});
    ASSERT_TRUE(server.Started()) << server.StartError();
    const KdmHandle remote = OpenRemote(server.Address());
    ASSERT_NE(remote, 0u) << ErrorText();
    MakeTape(47);
    Writer w(NewTapeWriter(47));
    Internal(w.handle).SetClusterLimitsForTesting(64 * 1024, media::kMaxDirectoryRecords);
    ASSERT_EQ(w.Initialize(), 0) << ErrorText();
    KdmHandle ds = OpenDataSet(remote, "select * from PICTURES");
    ASSERT_NE(ds, 0u) << ErrorText();
    ASSERT_EQ(w.Store(ds), 0) << ErrorText();
    EXPECT_EQ(w.reports.stored.size(), 480u);
    DataSet_Destroy(ds);
    ASSERT_TRUE(w.Finalize());
    Database_Destroy(remote);
    // The recorder must shut down with status 0.
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_TRUE(SamePictures(PicturesOfTape(47), expected));
}

// A footer whose copies do not read (damage behind its header) does not
// hide the clusters: the filemarks still lead to every one of them.
TEST_F(TapeWriterTest, DamagedFooterCopyFallsBackToTheFilemarks) {
    const std::string tape = MakeTape(48);
    int clusters = 0;
    {
        Writer w(NewTapeWriter(48));
        Internal(w.handle).SetClusterLimitsForTesting(64 * 1024, media::kMaxDirectoryRecords);
        ASSERT_EQ(w.Initialize(), 0);
        ASSERT_EQ(StoreWhere(w, ""), 0);
        ASSERT_TRUE(w.Finalize());
        clusters = w.reports.Count(9);
        ASSERT_GT(clusters, 1);
    }
    // The last layout entry is the footer's data file.
    const std::string last = tape + "/" + LayoutLines(tape).back().substr(5);
    {
        std::fstream f(last, std::ios::in | std::ios::out | std::ios::binary);
        // Offset 128 + 128 + 5 skips the footer block and the first copy's header, landing 5 bytes
        // into its directory. The changed byte breaks its check value, so no copy counts.
        f.seekp(128 + 128 + 5); // into the first copy's directory bytes
        f.put('\x5a');
    }
    ASSERT_EQ(ReadFooter(tape).copies, 0u);
    Writer w(NewTapeWriter(48));
    ASSERT_EQ(w.Initialize(), 0);
    // With no readable copy, the writer walks the filemarks instead. Code 8 is reported clusters +
    // 1 times, and the walk still ends at cluster number clusters.
    EXPECT_GE(w.reports.Count(7), 1);
    EXPECT_EQ(w.reports.Count(8), clusters + 1);
    EXPECT_EQ(w.reports.states.back().clusterNumber, uint32_t(clusters));
    ASSERT_EQ(StoreWhere(w, ""), 0);
    EXPECT_EQ(w.reports.stored.size(), 0u);
    ASSERT_TRUE(w.Finalize());
    const Footer f = ReadFooter(tape);
    // The footer written over the damaged one again holds a valid copy for every cluster.
    EXPECT_EQ(f.count, uint32_t(clusters));
    EXPECT_EQ(f.copies, f.count);
    EXPECT_TRUE(SamePictures(PicturesOfTape(48), expected));
}

} // namespace
} // namespace kdm::test
