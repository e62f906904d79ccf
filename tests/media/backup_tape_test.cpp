// Backup tapes through the exports: the footer and the filemark scan load
// the same records as the backup file they were made from, the result codes
// of a tape connect, progress and cancelling, picture data from the tape.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "backupgen.h"
#include "media/kdm2_tape.h"
#include "media/medium_format.h"
#include "media/tape_device.h"
#include "media/tape_test_support.h"
#include "support/diag_capture.h"
#include "tapegen.h"

namespace kdm::test {
namespace {

using kdmgen::TBackupContents;
using kdmgen::TTapeLayout;
using kdmgen::TTapeOptions;

// Seed 11 fixes the generated bytes, so every test that calls this builds the same backup. The
// first test relies on 200 pictures and 40 events reaching the reader. The 6000 directory record
// bytes limit each directory, which gives the tape more than three of them.
TBackupContents SmallContents() {
    TBackupContents s;
    s.seed = 11;
    s.channelsPerRecorder = 4;
    s.events = 40;
    s.pictures = 200;
    s.scenes = 2;
    s.directoryRecordBytes = 6000;
    return s;
}

// What a client sees: every picture and event with the columns that the
// tape could get wrong.
using Rows = std::map<int64_t, std::string>;
// Rows are keyed by identifier, so two reads compare equal whatever order the medium returns them
// in; a repeated identifier keeps only the last row.
struct Contents {
    Rows pictures, events;
};

// Each picture becomes "time/algorithm/bytes" and each event becomes its start time followed by
// its data. Comparing two Contents therefore catches a wrong column as well as a missing row.
Contents Read(KdmHandle db) {
    Contents c;
    ForEachRow(db, "SELECT PicID, PicTime, PicCompAlg, PicData FROM PICTURES", [&](KdmHandle ds) {
        KdmBlobDesc blob{};
        // "<no blob>" marks a picture whose blob could not be fetched or had no data, so it cannot
        // equal a picture with an empty blob.
        std::string data = "<no blob>";
        if (Field_AsBlob(FieldOf(ds, "PicData"), &blob) && blob.data)
            data.assign(static_cast<const char*>(blob.data), blob.length);
        c.pictures[Int64Of(ds, "PicID")] = std::to_string(TimeOf(ds, "PicTime")) + "/" +
                                           std::to_string(Int64Of(ds, "PicCompAlg")) + "/" + data;
    });
    ForEachRow(db, "SELECT EventID, EventStartTime, EventData FROM EVENTS", [&](KdmHandle ds) {
        KdmBlobDesc blob{};
        std::string data;
        // A null EventData is checked first and leaves only the start time as the value.
        if (!IsNullField(ds, "EventData") && Field_AsBlob(FieldOf(ds, "EventData"), &blob))
            data.assign(static_cast<const char*>(blob.data), blob.length);
        c.events[Int64Of(ds, "EventID")] = std::to_string(TimeOf(ds, "EventStartTime")) + data;
    });
    return c;
}

// The data files of a virtual tape, first to last.
std::vector<std::string> DataFiles(const std::string& dir) {
    std::vector<std::string> files;
    // The tape directory holds a "layout" text file; each line beginning with "data " names a data
    // file relative to the directory. If the layout file is missing, getline fails at once and the
    // list is empty.
    std::ifstream layout(dir + "/layout");
    for (std::string line; std::getline(layout, line);)
        if (line.rfind("data ", 0) == 0)
            files.push_back(dir + "/" + line.substr(5));
    return files;
}

// Owns a tape-based medium for one drive number and destroys it on scope exit, but only if
// creation produced a handle.
class TapeHandle {
public:
    explicit TapeHandle(int drive) {
        // A failed creation is recorded as a test failure without ending the test.
        EXPECT_TRUE(DBI_CreateTapebasedMedium(&m_db, drive, nullptr));
    }
    ~TapeHandle() {
        if (m_db)
            Database_Destroy(m_db);
    }
    KdmHandle Get() const { return m_db; }
    // -1000 separates "the export itself returned false" from any result code the medium writes,
    // so callers can compare the return against media constants or 0.
    int32_t Connect(KdmProgressCallback progress = nullptr, KdmUserData user = 0) {
        int32_t result = -1000;
        if (!Database_Connect(m_db, &result, progress, user, 0, 0, nullptr))
            return -1000;
        return result;
    }

private:
    KdmHandle m_db = 0;
};

// Builds virtual tapes for numbered drives through the fixture's scratch directory and device
// settings. It also writes the matching plain backup file that tape reads are checked against.
class BackupTape : public TapeFixture {
protected:
    // A tape for drive `drive` from the contents; the file it was made from
    // is written beside it.
    TTapeLayout MakeBackupTape(int drive, const TBackupContents& contents,
                               const TTapeOptions& options, const std::string& name) {
        // A tape is a directory of files named after the case, so each drive gets its own
        // directory.
        const std::string dir = scratch.File(name);
        TTapeLayout layout = kdmgen::WriteBackupTape(contents, dir, options);
        // The "vtape:" prefix binds the drive to the virtual tape directory. This must happen
        // before a TapeHandle for that drive connects.
        SetDevice(drive, "vtape:" + dir);
        SetDword(drive, "ReadWriteCacheSizeMB", 1);
        return layout;
    }
    // The reference read: the same contents written as an ordinary backup file and loaded through
    // a file medium. Every call reuses "backup.kdm" and overwrites it.
    Contents FromFile(const TBackupContents& contents) {
        const std::string path = scratch.File("backup.kdm");
        kdmgen::WriteBackup(contents, path);
        MediumHandle db(path);
        EXPECT_EQ(db.Connect(), 0);
        return Read(db.Get());
    }
};

TEST_F(BackupTape, FooterAndFilemarkScanLoadWhatTheFileHolds) {
    const TBackupContents contents = SmallContents();
    const Contents want = FromFile(contents);
    // These confirm that the reference holds every generated row before any tape is compared
    // against it.
    ASSERT_EQ(want.pictures.size(), 200u);
    ASSERT_EQ(want.events.size(), 40u);
    // Covers a finished tape, a tape whose last session has no footer, several sessions, and a
    // footer that claims five more entries than exist. Every case must load exactly the reference
    // rows.
    struct {
        const char* label;
        TTapeOptions options;
        bool footer;
    } cases[] = {
        {"finished session", {}, true},
        {"no footer", {.footer = false}, false},
        {"three sessions", {.sessions = 3}, true},
        {"three sessions, last unfinished", {.footer = false, .sessions = 3}, false},
        {"footer counts too many", {.footerExtraCount = 5}, true},
    };
    // The drive number rises per case, so each case has its own device and directory ("tape10",
    // "tape11", …).
    int drive = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const TTapeLayout layout =
            MakeBackupTape(drive, contents, c.options, "tape" + std::to_string(drive));
        // More than three directories means the records are spread over several clusters and
        // files.
        ASSERT_GT(layout.directories.size(), 3u);
        TapeHandle db(drive++);
        // LastErrorText appends the library's last error to the failure message.
        ASSERT_EQ(db.Connect(), 0) << LastErrorText();
        const Contents got = Read(db.Get());
        EXPECT_TRUE(got.pictures == want.pictures);
        EXPECT_TRUE(got.events == want.events);
    }
}

TEST_F(BackupTape, FinishedSessionLoadsFromTheFooterCopies) {
    // Without the files between the headers and the footer (every cluster's
    // pictures and directory) the footer still gives every record: loading
    // never reads the picture data.
    const TTapeLayout layout = MakeBackupTape(20, SmallContents(), {}, "tape");
    // Every data file except the first and the last is deleted. With six files, indices 1 to 4 go.
    // What remains is the headers with the first cluster's pool and the footer file.
    const std::string dir = scratch.File("tape");
    const std::vector<std::string> files = DataFiles(dir);
    ASSERT_GT(files.size(), 3u);
    for (size_t i = 1; i + 1 < files.size(); ++i)
        std::filesystem::remove(files[i]);
    // The class is used directly here and freed with Release after Disconnect, not with delete.
    auto* tape = new media::TKdm2BackupTape(20, nullptr);
    // The medium name is "TAPE" followed by the drive number.
    EXPECT_STREQ(tape->GetMediumName(), "TAPE20");
    EXPECT_FALSE(tape->IsMediumOpen());
    ASSERT_EQ(tape->Connect(nullptr, 0, 0, 0, nullptr), 0);
    EXPECT_TRUE(tape->FoundFooter());
    EXPECT_EQ(tape->SourceCount(), 1);
    KdmGuid id{};
    tape->GetMediumId(&id);
    // The medium identifier read from the tape must equal the one in the backup file it was made
    // from.
    EXPECT_EQ(std::memcmp(&id, &layout.file.mediumId, sizeof id), 0);
    // A picture position on a missing file fails with the reader's message.
    DiagCapture diag;
    uint8_t buffer[16];
    // layout.data[1] is the pool position of the second cluster, which lived in a deleted file, so
    // the fetch fails and logs through the reader.
    EXPECT_FALSE(tape->FetchBlob(nullptr, int64_t(layout.data[1]), 16, buffer));
    EXPECT_NE(diag.Text().find("### ERROR: TKdm2BackupTape::FetchBlob(): "), std::string::npos)
        << diag.Text();
    // The pool of the first cluster is still on the first file.
    EXPECT_TRUE(tape->FetchBlob(nullptr, int64_t(layout.data[0]), 16, buffer));
    tape->Disconnect();
    tape->Release();
    // A fresh export-level connect on the same drive still counts every row, so the footer alone
    // is enough to load the records.
    TapeHandle db(20);
    ASSERT_EQ(db.Connect(), 0);
    EXPECT_EQ(CountRows(db.Get(), "SELECT PicID FROM PICTURES"), 200);
    EXPECT_EQ(CountRows(db.Get(), "SELECT EventID FROM EVENTS"), 40);
}

TEST_F(BackupTape, MissingFilemarkEndsTheScan) {
    const TBackupContents contents = SmallContents();
    const TTapeLayout layout =
        MakeBackupTape(21, contents, {.footer = false, .dropFilemark = 2}, "tape");
    TapeHandle db(21);
    ASSERT_EQ(db.Connect(), 0);
    int64_t pictures = 0;
    // Only the first two clusters, indices 0 and 1, are expected to load.
    for (size_t i = 0; i < 2; ++i)
        pictures += layout.file.clusters[i].pictures;
    EXPECT_EQ(CountRows(db.Get(), "SELECT PicID FROM PICTURES"), pictures);
}

// Each drive from 30 to 35 is given one defect, and Connect must map that defect to its own result
// constant.
TEST_F(BackupTape, ConnectResults) {
    DiagCapture capture;
    TBackupContents headersOnly = SmallContents();
    // Headers without clusters leave the scan nothing to read, which gives
    // kTapeConnectNoDirectory.
    headersOnly.withClusters = false;
    MakeBackupTape(30, headersOnly, {.footer = false}, "headers");
    EXPECT_EQ(TapeHandle(30).Connect(), media::kTapeConnectNoDirectory);

    // A tape made without any backup content has no valid header.
    SetDevice(31, "vtape:" + MakeTape("blank", {}));
    EXPECT_EQ(TapeHandle(31).Connect(), media::kTapeConnectBadHeader);

    // A 3000-byte block that the device cannot change makes the load fail.
    platform::VirtualTapeConfig odd;
    odd.blockSize = 3000;
    odd.canSetBlockSize = false;
    SetDevice(32, "vtape:" + MakeTape("odd", {}, odd));
    EXPECT_EQ(TapeHandle(32).Connect(), media::kTapeConnectLoadFailed);

    // A device whose high feature bits report only filemarks is rejected as unsuitable.
    platform::VirtualTapeConfig unfit;
    unfit.featuresHigh = platform::kFeatureFilemarks;
    SetDevice(33, "vtape:" + MakeTape("unfit", {}, unfit));
    EXPECT_EQ(TapeHandle(33).Connect(), media::kTapeConnectNotSuitable);

    // The device path was never created, so connect raises an exception. The logged line has
    // nothing after the function name.
    SetDevice(34, "vtape:" + scratch.File("nowhere"));
    EXPECT_EQ(TapeHandle(34).Connect(), media::kTapeConnectException);
    EXPECT_NE(capture.Text().find("TKdm2BackupTape::InternalLocalConnect(): \n"), std::string::npos)
        << capture.Text();

    // A medium header of version 2 behind an intact tape header.
    MakeBackupTape(35, SmallContents(), {}, "v2");
    // The medium header sits right after the tape header in the first data file. Only the medium
    // header is rewritten, so the tape header stays valid.
    const std::string first = scratch.File("v2") + "/000000.dat";
    std::vector<uint8_t> bytes(media::kHeaderSize);
    {
        FILE* f = std::fopen(first.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        // The header is read, decoded, set to version 2, re-encoded and written back at the same
        // offset, so only the version changes.
        std::fseek(f, media::kHeaderSize, SEEK_SET);
        ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
        media::TMediumHeader h;
        media::Decode(bytes.data(), h);
        h.version = 2;
        const media::THeaderBytes again = media::Encode(h);
        std::fseek(f, media::kHeaderSize, SEEK_SET);
        std::fwrite(again.data(), 1, again.size(), f);
        std::fclose(f);
    }
    EXPECT_EQ(TapeHandle(35).Connect(), media::kTapeConnectBadVersion);
}

TEST_F(BackupTape, ProgressAndCancel) {
    MakeBackupTape(40, SmallContents(), {}, "tape");
    struct Seen {
        int calls = 0;
        int cancelAt = 0;
        int32_t lastDone = -1, lastTotal = -1;
    };
    // Returning 0 cancels the connect. A cancelAt of 0 never matches, because calls is at least 1
    // after the increment, so that run always continues.
    auto callback = [](KdmUserData user, int32_t done, int32_t total) -> KdmBool32 {
        auto* s = reinterpret_cast<Seen*>(user);
        ++s->calls;
        s->lastDone = done;
        s->lastTotal = total;
        return s->calls == s->cancelAt ? 0 : 1;
    };
    TapeHandle db(40);
    Seen cancel{.cancelAt = 1};
    // Cancelling in the first callback yields 100 and stops any further callbacks.
    EXPECT_EQ(db.Connect(callback, KdmUserData(&cancel)), 100);
    EXPECT_EQ(cancel.calls, 1);
    Seen all;
    // The same handle can connect again after a cancelled connect.
    EXPECT_EQ(db.Connect(callback, KdmUserData(&all)), 0);
    EXPECT_GT(all.calls, 3);
    EXPECT_EQ(all.lastDone, all.lastTotal); // the last directory of the footer's count
}

TEST_F(BackupTape, TruncatedFooterCopiesLoadWhatPrecedesTheCut) {
    // The last file holds the footer and its copies; cut inside the second
    // copy, and leave an unlisted file beside the tape.
    const TTapeLayout layout = MakeBackupTape(41, SmallContents(), {}, "tape");
    const std::string dir = scratch.File("tape");
    const std::vector<std::string> files = DataFiles(dir);
    const auto& c0 = layout.file.clusters[0];
    // The last file is kept up to two header sizes plus the first cluster's stored length plus 64
    // bytes. That cuts 64 bytes into the second copy, so only the first cluster's records survive.
    std::filesystem::resize_file(files.back(), media::kHeaderSize * 2 + c0.storedLength + 64);
    // A file that the layout does not list must not be read as tape data.
    std::ofstream(dir + "/extra.dat") << "extra";
    DiagCapture diag;
    TapeHandle db(41);
    ASSERT_EQ(db.Connect(), 0);
    EXPECT_EQ(CountRows(db.Get(), "SELECT PicID FROM PICTURES"), int64_t(c0.pictures));
    // The cut shows up as end of data during the directory scan, and the connect still succeeds.
    EXPECT_NE(diag.Text().find("TKdm2BackupTape::ScanNextDirectory(): TTapeDevice: End of data "
                               "detected.\n"),
              std::string::npos)
        << diag.Text();
}

} // namespace
} // namespace kdm::test
