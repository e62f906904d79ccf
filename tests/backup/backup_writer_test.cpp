// The backup writer through the exports: what it stores, a reader loads
// again picture for picture and record for record.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sys/stat.h>

#include "backup/backup_writer.h"
#include "backup/file_writer.h"
#include "backup/huge_set.h"
#include "backup_support.h"
#include "frame/handles.h"
#include "media/medium_format.h"
#include "platform/config_store.h"
#include "schema/schema.h"
#include "support/diag_capture.h"
#include "support/recorder_process.h"

namespace kdm::test {
namespace {

using backup::TKdmBackupWriter;

int64_t FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// End of the last cluster of a backup file written by the writer: the
// headers in a row, cluster after cluster.
struct Chain {
    KdmGuid mediumId{};
    uint32_t clusters = 0;
    uint64_t end = 0;
};
Chain ClusterChain(const std::string& path) {
    const std::string bytes = Slurp(path);
    Chain c;
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    media::TMediumHeader mhd;
    if (bytes.size() < 128 || media::Decode(b, mhd) != media::EBlockCheck::Ok)
        return c;
    c.mediumId = mhd.mediumId;
    uint64_t at = 128 + uint64_t(mhd.tableCount) * media::kTableDescSize;
    c.end = at;
    for (;;) {
        media::TClusterHeader clu;
        media::TDirectoryHeader dir;
        if (at + 128 > bytes.size() || media::Decode(b + at, clu) != media::EBlockCheck::Ok ||
            clu.directoryPosition + 128 > bytes.size() ||
            media::Decode(b + clu.directoryPosition, dir) != media::EBlockCheck::Ok)
            break;
        at = clu.directoryPosition + 128 + dir.storedLength;
        c.end = at;
        ++c.clusters;
    }
    return c;
}

TKdmBackupWriter& Internal(KdmHandle writer) {
    return *static_cast<TKdmBackupWriter*>(BackupWriterHandles().Lookup(writer));
}

class BackupWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        source = dir.File("source.kdm");
        kdmgen::WriteBackup(SmallSource(7, 2), source);
        db = OpenLocal(source);
        ASSERT_NE(db, 0u) << ErrorText();
        expected = Contents(db).Pictures();
        ASSERT_EQ(expected.size(), 480u);
    }
    void TearDown() override {
        if (db)
            Database_Destroy(db);
    }
    // A file writer; without fast search it finds dependent rows with
    // generated filters (FastSearchDependendRecord 0), read at its creation.
    std::unique_ptr<Writer> NewWriter(const std::string& out, bool fastSearch) {
        if (fastSearch)
            return std::make_unique<Writer>(out);
        const std::string registry = dir.File("registry.reg");
        std::ofstream(registry)
            << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvorsken\\KDMII\\KdmDBI"
               "\\Backup]\n\"FastSearchDependendRecord\"=dword:00000000\n";
        const char* old = std::getenv("KDM_REGISTRY_FILE");
        const std::string saved = old ? old : "";
        ::setenv("KDM_REGISTRY_FILE", registry.c_str(), 1);
        platform::ConfigStore::ResetDefaultForTesting();
        auto w = std::make_unique<Writer>(out);
        if (old)
            ::setenv("KDM_REGISTRY_FILE", saved.c_str(), 1);
        else
            ::unsetenv("KDM_REGISTRY_FILE");
        platform::ConfigStore::ResetDefaultForTesting();
        return w;
    }
    KdmGuid SourceId() {
        TKdmDatabaseInfoStruct info{};
        info.size = sizeof info;
        EXPECT_TRUE(Database_GetDatabaseInfo(db, &info));
        KdmGuid id;
        std::memcpy(&id, info.identifier, 16);
        return id;
    }

    Scratch dir;
    std::string source;
    KdmHandle db = 0;
    std::vector<std::string> expected;
};

TEST_F(BackupWriterTest, StoresEveryPictureWithItsRecordsOnce) {
    const std::string out = dir.File("out.kdm");
    Writer w(out);
    ASSERT_TRUE(w.created) << ErrorText();
    ASSERT_EQ(w.Initialize(), 0);
    EXPECT_EQ(w.reports.codes, (std::vector<int32_t>{10, 2}));
    KdmHandle ds = OpenDataSet(db, "select * from PICTURES");
    ASSERT_EQ(w.Store(ds), 0) << ErrorText();
    EXPECT_EQ(w.reports.stored.size(), 480u);
    EXPECT_EQ(w.reports.states.back().picturesSinceInitialize, 480);

    // The dataset stands at its end: a second run has no row to handle.
    size_t before = w.reports.codes.size();
    ASSERT_EQ(w.Store(ds), 0);
    EXPECT_EQ(w.reports.codes.size(), before);
    // From the first row again: every row is already on the medium.
    KdmBool got = 0;
    ASSERT_TRUE(DataSet_FetchFirst(ds, &got));
    ASSERT_EQ(w.Store(ds), 0);
    EXPECT_EQ(w.reports.stored.size(), 480u);
    EXPECT_EQ(w.reports.codes.size() - before, 480u);

    KdmBool found = 0;
    int64_t last = 0;
    const KdmGuid id = SourceId();
    ASSERT_TRUE(BackupWriter_FindMediaDBInfo(w.handle, &id, &found, &last));
    EXPECT_TRUE(found);
    EXPECT_EQ(last, w.reports.stored.back().picId);
    KdmGuid other{};
    ASSERT_TRUE(BackupWriter_FindMediaDBInfo(w.handle, &other, &found, &last));
    EXPECT_FALSE(found);
    KdmGuid listed{};
    ASSERT_TRUE(BackupWriter_GetMediaDBInfo(w.handle, 0, &found, &listed, &last));
    EXPECT_TRUE(found);
    EXPECT_EQ(std::memcmp(&listed, &id, 16), 0);
    ASSERT_TRUE(BackupWriter_GetMediaDBInfo(w.handle, 1, &found, &listed, &last));
    EXPECT_FALSE(found);
    DataSet_Destroy(ds);
    ASSERT_TRUE(w.Finalize());
    EXPECT_EQ(w.reports.Count(9), 1);

    KdmHandle back = OpenLocal(out);
    ASSERT_NE(back, 0u);
    Contents c(back);
    EXPECT_TRUE(SamePictures(c.Pictures(), expected));
    // Records are not repeated: one event per source event, one channel per channel.
    Contents src(db);
    for (const char* t : {"EVENTS", "VIDEOCHANNELS", "EVENTTYPES", "RECORDERS", "RINGBUFFERS"})
        EXPECT_EQ(c.Rows(t), src.Rows(t)) << t;
    Database_Destroy(back);
    // The file ends with its last cluster.
    const Chain chain = ClusterChain(out);
    EXPECT_EQ(chain.clusters, 1u);
    EXPECT_EQ(uint64_t(FileSize(out)), chain.end);
}

// Dependent records are looked for a few rows ahead of the last one loaded
// first: selections whose events jump ahead, go back or were stored before
// still find each picture's own records, every one once.
TEST_F(BackupWriterTest, DependentRecordsFoundInAnyOrder) {
    const std::string out = dir.File("order.kdm");
    Writer w(out);
    ASSERT_TRUE(w.created) << ErrorText();
    ASSERT_EQ(w.Initialize(), 0);
    for (const char* sql :
         {"select * from PICTURES where VideoChID = 101",
          "select * from PICTURES where PicID >= 300", "select * from PICTURES"}) {
        KdmHandle ds = OpenDataSet(db, sql);
        ASSERT_EQ(w.Store(ds), 0) << sql << ": " << ErrorText();
        DataSet_Destroy(ds);
    }
    ASSERT_TRUE(w.Finalize());
    EXPECT_EQ(w.reports.stored.size(), 480u);
    KdmHandle back = OpenLocal(out);
    ASSERT_NE(back, 0u);
    // An event stored before the one it follows loses its EventPrevID.
    Contents c(back, false);
    Contents src(db, false);
    EXPECT_TRUE(SamePictures(c.Pictures(), src.Pictures()));
    EXPECT_EQ(c.Rows("EVENTS"), src.Rows("EVENTS"));
    Database_Destroy(back);
}

TEST_F(BackupWriterTest, SingleStoresGiveTheSameBackup) {
    const std::string out = dir.File("single.kdm");
    Writer w(out);
    ASSERT_EQ(w.Initialize(), 0);
    KdmHandle ds = OpenDataSet(db, "select * from PICTURES");
    int32_t result = -1;
    EXPECT_FALSE(BackupWriter_StoreSinglePicture(w.handle, int32_t(ds), &result));
    EXPECT_EQ(ErrorText(),
              "Error: Not initialized for StoreSinglePicture(). Call PrepareStoreSingle() first !");
    ASSERT_TRUE(BackupWriter_PrepareStoreSingle(w.handle, db)) << ErrorText();
    KdmBool eod = 1, got = 0;
    while (DataSet_Eod(ds, &eod) && !eod) {
        ASSERT_TRUE(BackupWriter_StoreSinglePicture(w.handle, int32_t(ds), &result)) << ErrorText();
        ASSERT_EQ(result, 0);
        DataSet_FetchNext(ds, &got);
    }
    ASSERT_TRUE(BackupWriter_UnprepareStoreSingle(w.handle));
    DataSet_Destroy(ds);
    ASSERT_TRUE(w.Finalize());
    EXPECT_TRUE(SamePictures(PicturesOf(out), expected));
}

TEST_F(BackupWriterTest, ContinuesOrOverwritesAnExistingBackup) {
    const std::string out = dir.File("continued.kdm");
    KdmGuid firstId{};
    {
        Writer w(out);
        ASSERT_EQ(w.Initialize(), 0);
        KdmHandle ds = OpenDataSet(db, "select * from PICTURES where PicID < 200");
        ASSERT_NE(ds, 0u) << ErrorText();
        ASSERT_EQ(w.Store(ds), 0);
        ASSERT_GT(w.reports.stored.size(), 0u);
        ASSERT_LT(w.reports.stored.size(), 480u);
        DataSet_Destroy(ds);
        ASSERT_TRUE(w.Finalize());
        firstId = ClusterChain(out).mediumId;
    }
    {
        Writer w(out);
        ASSERT_EQ(w.Initialize(), 0);
        EXPECT_EQ(w.reports.codes.front(), 10);
        EXPECT_EQ(w.reports.Count(5), 1);
        EXPECT_EQ(w.reports.Count(6), 0);
        EXPECT_EQ(w.reports.states.back().clusterNumber, 1u);
        EXPECT_EQ(std::memcmp(w.reports.states.back().mediumId, &firstId, 16), 0);
        KdmHandle ds = OpenDataSet(db, "select * from PICTURES");
        ASSERT_EQ(w.Store(ds), 0);
        EXPECT_LT(w.reports.stored.size(), 480u); // the first part was already there
        DataSet_Destroy(ds);
        ASSERT_TRUE(w.Finalize());
        EXPECT_EQ(w.reports.clusters, (std::vector<int64_t>{1}));
    }
    EXPECT_EQ(ClusterChain(out).clusters, 2u);
    EXPECT_TRUE(SamePictures(PicturesOf(out), expected));
    {
        // Clearing both words of code 5 overwrites: a new medium from cluster 0.
        Writer w(out);
        w.reports.code5Answer = 0;
        ASSERT_EQ(w.Initialize(), 0);
        EXPECT_EQ(w.reports.Count(6), 1);
        KdmHandle ds = OpenDataSet(db, "select * from PICTURES");
        ASSERT_EQ(w.Store(ds), 0);
        EXPECT_EQ(w.reports.stored.size(), 480u);
        DataSet_Destroy(ds);
        ASSERT_TRUE(w.Finalize());
        EXPECT_EQ(w.reports.clusters, (std::vector<int64_t>{0}));
    }
    const Chain chain = ClusterChain(out);
    EXPECT_NE(std::memcmp(&chain.mediumId, &firstId, 16), 0);
    EXPECT_EQ(chain.clusters, 1u);
    EXPECT_TRUE(SamePictures(PicturesOf(out), expected));
}

TEST_F(BackupWriterTest, BackupOfBackupsKeepsTheSourcesApart) {
    // A second backup with the same serial numbers and another medium.
    const std::string other = dir.File("other.kdm");
    kdmgen::WriteBackup(SmallSource(8), other);
    KdmHandle db2 = OpenLocal(other);
    ASSERT_NE(db2, 0u);
    std::vector<std::string> all = expected;
    for (const std::string& p : Contents(db2).Pictures())
        all.push_back(p);
    std::sort(all.begin(), all.end());

    const std::string out = dir.File("both.kdm");
    Writer w(out);
    ASSERT_EQ(w.Initialize(), 0);
    KdmHandle a = OpenDataSet(db, "select * from PICTURES");
    KdmHandle b = OpenDataSet(db2, "select * from PICTURES");
    ASSERT_EQ(w.Store(a), 0);
    ASSERT_EQ(w.Store(b), 0);
    EXPECT_EQ(w.reports.stored.size(), all.size());
    KdmBool found = 0;
    KdmGuid id{};
    int64_t last = 0;
    ASSERT_TRUE(BackupWriter_GetMediaDBInfo(w.handle, 1, &found, &id, &last));
    EXPECT_TRUE(found);
    DataSet_Destroy(a);
    DataSet_Destroy(b);
    ASSERT_TRUE(w.Finalize());
    Database_Destroy(db2);
    EXPECT_EQ(w.reports.clusters, (std::vector<int64_t>{0, 1})); // one cluster per source
    EXPECT_TRUE(SamePictures(PicturesOf(out), all));
}

TEST_F(BackupWriterTest, ClustersCloseAtTheirPictureLimit) {
    const std::string out = dir.File("clusters.kdm");
    Writer w(out);
    const uint64_t limit = 64 * 1024;
    Internal(w.handle).SetClusterLimitsForTesting(limit, media::kMaxDirectoryRecords);
    ASSERT_EQ(w.Initialize(), 0);
    std::map<uint32_t, uint64_t> bytes;
    w.reports.hook = [&](int32_t code, const TKdmStoredPicture* p) {
        if (code == 0 && p != nullptr)
            bytes[p->clusterNumber] += media::PaddedSize(p->length);
    };
    KdmHandle ds = OpenDataSet(db, "select * from PICTURES");
    ASSERT_EQ(w.Store(ds), 0);
    DataSet_Destroy(ds);
    ASSERT_TRUE(w.Finalize());
    ASSERT_GT(bytes.size(), 3u);
    // Code 9 reports cluster n before the first picture of n + 1 is stored.
    for (size_t i = 0; i < w.reports.clusters.size(); ++i)
        EXPECT_EQ(w.reports.clusters[i], int64_t(i));
    for (const auto& [cluster, n] : bytes)
        EXPECT_LE(n, limit) << cluster;
    EXPECT_EQ(ClusterChain(out).clusters, w.reports.clusters.size());
    EXPECT_TRUE(SamePictures(PicturesOf(out), expected));
}

TEST_F(BackupWriterTest, FileGrowsInStepsAndIsCutAtTheEnd) {
    kdmgen::TBackupContents more = SmallSource(9);
    more.pictures = 3000;
    more.events = 60;
    const std::string bigger = dir.File("bigger.kdm");
    kdmgen::WriteBackup(more, bigger);
    Database_Destroy(db);
    db = OpenLocal(bigger);
    ASSERT_NE(db, 0u);
    const std::string out = dir.File("grow.kdm");
    Writer w(out);
    ASSERT_EQ(w.Initialize(), 0);
    std::set<int64_t> sizes;
    w.reports.hook = [&](int32_t code, const TKdmStoredPicture* p) {
        if (code == 0 && p != nullptr) {
            const int64_t size = FileSize(out);
            sizes.insert(size);
            // Reserved ahead: 8 MiB from where the step was taken.
            EXPECT_GE(size, p->position + p->length);
            EXPECT_LE(size, p->position + p->length + int64_t(backup::kGrowthStep) + 4096);
        }
    };
    KdmHandle ds = OpenDataSet(db, "select * from PICTURES");
    ASSERT_EQ(w.Store(ds), 0);
    DataSet_Destroy(ds);
    ASSERT_TRUE(w.Finalize());
    EXPECT_GE(sizes.size(), 2u) << FileSize(out); // the pictures take more than one step
    for (int64_t s : sizes)
        EXPECT_GE(s, int64_t(backup::kGrowthStep));
    EXPECT_EQ(uint64_t(FileSize(out)), ClusterChain(out).end);
}

TEST_F(BackupWriterTest, SizeLimitStartsTheNextFile) {
    // 1048575 means no limit: one file takes everything.
    {
        const std::string out = dir.File("nolimit.kdm");
        Writer w(out);
        ASSERT_TRUE(BackupWriter_LimitFileSize(w.handle, 1048575, 0));
        ASSERT_EQ(w.Initialize(), 0);
        KdmHandle ds = OpenDataSet(db, "select * from PICTURES");
        ASSERT_EQ(w.Store(ds), 0);
        DataSet_Destroy(ds);
        ASSERT_TRUE(w.Finalize());
        ASSERT_GT(FileSize(out), 1048576);
    }
    // Without a callback a full file ends the store with 1.
    {
        const std::string out = dir.File("full.kdm");
        Writer w(out);
        ASSERT_TRUE(BackupWriter_LimitFileSize(w.handle, 1048576, 0));
        ASSERT_EQ(w.Initialize(0, false), 0);
        KdmHandle ds = OpenDataSet(db, "select * from PICTURES");
        ASSERT_EQ(w.Store(ds), 1);
        DataSet_Destroy(ds);
        ASSERT_TRUE(w.Finalize());
        EXPECT_LE(FileSize(out), 1048576);
        EXPECT_FALSE(PicturesOf(out).empty());
    }
    // With one: code 3, the client names the next file, cluster 0 of a new medium.
    const uint32_t limit = 1048576;
    Writer w(dir.File("part0.kdm"));
    for (int i = 1; i < 40; ++i)
        w.reports.nextFiles.push_back(dir.File("part" + std::to_string(i) + ".kdm"));
    ASSERT_TRUE(BackupWriter_LimitFileSize(w.handle, limit, 0));
    ASSERT_EQ(w.Initialize(), 0);
    KdmHandle ds = OpenDataSet(db, "select * from PICTURES");
    ASSERT_EQ(w.Store(ds), 0) << ErrorText();
    DataSet_Destroy(ds);
    ASSERT_TRUE(w.Finalize());
    const int files = w.reports.Count(3) + 1;
    ASSERT_GE(files, 2);
    EXPECT_EQ(w.reports.states.back().mediumChanges, uint32_t(files - 1));
    std::vector<std::string> all;
    std::set<std::string> ids;
    for (int i = 0; i < files; ++i) {
        const std::string f = dir.File("part" + std::to_string(i) + ".kdm");
        EXPECT_LE(FileSize(f), int64_t(limit)) << f;
        const Chain chain = ClusterChain(f);
        EXPECT_EQ(chain.clusters, 1u) << f;
        ids.insert(std::string(reinterpret_cast<const char*>(&chain.mediumId), 16));
        // Each file loads on its own: every key it holds names a record in it.
        DiagCapture diag;
        KdmHandle back = OpenLocal(f);
        ASSERT_NE(back, 0u) << f;
        for (const std::string& p : Contents(back, false).Pictures()) {
            EXPECT_EQ(p.find("?missing"), std::string::npos);
            all.push_back(p);
        }
        Database_Destroy(back);
        EXPECT_EQ(diag.Text().find("Untranslatable"), std::string::npos) << f << diag.Text();
    }
    EXPECT_EQ(ids.size(), size_t(files));
    // Every row is stored once, on one file only.
    std::set<int64_t> rows;
    for (const TKdmStoredPicture& p : w.reports.stored)
        rows.insert(p.picId);
    EXPECT_EQ(w.reports.stored.size(), expected.size());
    EXPECT_EQ(rows.size(), expected.size());
    // Every picture is in some file; a file may repeat the picture that its
    // first picture refers to.
    const std::set<std::string> stored(all.begin(), all.end());
    for (const std::string& p : Contents(db, false).Pictures())
        EXPECT_EQ(stored.count(p), 1u) << p.substr(0, 300);
    EXPECT_LE(all.size(), expected.size() + size_t(files - 1));
}

TEST_F(BackupWriterTest, ReferencesNotFollowedAreNotLeftDangling) {
    // The first picture selected refers to one left out, which is stored for
    // it; that one's own reference and the first event's predecessor are not
    // followed, so the medium must not name them.
    const std::string out = dir.File("tail.kdm");
    Writer w(out);
    ASSERT_EQ(w.Initialize(), 0);
    KdmHandle ds = OpenDataSet(db, "select * from PICTURES where PicID > 252");
    ASSERT_EQ(w.Store(ds), 0) << ErrorText();
    DataSet_Destroy(ds);
    ASSERT_TRUE(w.Finalize());
    DiagCapture diag;
    const std::vector<std::string> got = PicturesOf(out, false);
    EXPECT_EQ(diag.Text().find("Untranslatable"), std::string::npos) << diag.Text();
    EXPECT_EQ(got.size(), w.reports.stored.size() + 1);
    const std::vector<std::string> source = Contents(db, false).Pictures();
    size_t same = 0;
    for (const std::string& p : got)
        same += std::binary_search(source.begin(), source.end(), p) ? 1 : 0;
    // Only the picture stored as a reference lost its own reference.
    EXPECT_EQ(same, got.size() - 1);
}

TEST_F(BackupWriterTest, BadInputEndsWithCodeAndMessage) {
    // The dataset lacks PicData.
    {
        Writer w(dir.File("nopicdata.kdm"));
        ASSERT_EQ(w.Initialize(), 0);
        std::string columns;
        const sql::TKdmStructTableDef& pictures = *sql::FindSchemaTableById(sql::kIdPictures);
        for (uint32_t i = 0; i < pictures.fieldCount; ++i)
            if (std::string(pictures.fields[i].name) != "PicData")
                columns += std::string(columns.empty() ? "" : ", ") + pictures.fields[i].name;
        KdmHandle ds = OpenDataSet(db, "select " + columns + " from PICTURES");
        ASSERT_NE(ds, 0u) << ErrorText();
        int32_t result = -1;
        EXPECT_FALSE(BackupWriter_StorePictureDataSet(w.handle, ds, 0, 0, &result));
        EXPECT_EQ(ErrorText(), "BackupWriter: Expected field (PicData) not found.");
        // A database handle where a dataset belongs.
        EXPECT_FALSE(BackupWriter_StorePictureDataSet(w.handle, db, 0, 0, &result));
        EXPECT_EQ(ErrorCode(), 4);
        EXPECT_FALSE(BackupWriter_PrepareStoreSingle(w.handle, ds));
        EXPECT_EQ(ErrorCode(), 4);
        EXPECT_FALSE(BackupWriter_InitializeBackup(ds, nullptr, 0, 0, &result));
        EXPECT_EQ(ErrorCode(), 4);
        // A dataset that was never opened is opened; one without a statement fails.
        KdmHandle closed = 0;
        ASSERT_TRUE(Database_CreateDataSet(db, &closed));
        EXPECT_FALSE(BackupWriter_StorePictureDataSet(w.handle, closed, 0, 0, &result));
        ASSERT_TRUE(DataSet_SetSQLStatement(closed, "select * from PICTURES"));
        EXPECT_TRUE(BackupWriter_StorePictureDataSet(w.handle, closed, 0, 0, &result));
        EXPECT_EQ(result, 0);
        EXPECT_EQ(w.reports.stored.size(), 480u);
        DataSet_Destroy(closed);
        DataSet_Destroy(ds);
        ASSERT_TRUE(w.Finalize());
    }
    // Storing before InitializeBackup.
    {
        Writer w(dir.File("uninitialised.kdm"));
        KdmHandle ds = OpenDataSet(db, "select * from PICTURES");
        int32_t result = -1;
        EXPECT_FALSE(BackupWriter_StorePictureDataSet(w.handle, ds, 0, 0, &result));
        DataSet_Destroy(ds);
    }
    // A directory that cannot be made (a file stands in its place).
    {
        const std::string blocker = dir.File("blocker");
        std::ofstream(blocker) << "x";
        Writer w(blocker + "/sub/out.kdm");
        EXPECT_EQ(w.Initialize(), 2);
    }
    // A missing directory is made.
    {
        const std::string out = dir.File("new/deeper/out.kdm");
        Writer w(out);
        ASSERT_EQ(w.Initialize(), 0);
        ASSERT_TRUE(w.Finalize());
        EXPECT_GT(FileSize(out), 0);
    }
    // A file that is no backup is never overwritten without the overwrite flag.
    {
        const std::string text = dir.File("notes.txt");
        std::ofstream(text) << "not a backup, keep me";
        Writer w(text);
        EXPECT_EQ(w.Initialize(), 2);
        EXPECT_EQ(Slurp(text), "not a backup, keep me");
    }
    // A backup of another layout: code 6, and the client's abort keeps it.
    {
        const std::string before = Slurp(source);
        Writer w(source);
        w.reports.abortAtCode = 6;
        EXPECT_EQ(w.Initialize(), 1);
        EXPECT_EQ(w.reports.Count(5), 0);
        EXPECT_EQ(w.reports.Count(6), 1);
        EXPECT_EQ(Slurp(source), before);
    }
    // A new file that could not be prepared leaves nothing behind.
    {
        const std::string out = dir.File("aborted.kdm");
        Writer w(out);
        w.reports.abortAtCode = 2;
        EXPECT_EQ(w.Initialize(), 0); // aborting after success changes nothing yet
        KdmHandle ds = OpenDataSet(db, "select * from PICTURES");
        EXPECT_EQ(w.Store(ds), 2);
        DataSet_Destroy(ds);
    }
}

TEST(HugeSet, AgreesWithAnOrderedSet) {
    // Sparse keys, clusters that become pages, a page beyond 4096 keys
    // (bitmap), negative keys and repeats.
    std::vector<int64_t> keys;
    for (int64_t i = 0; i < 50; ++i)
        keys.push_back(i * 1000003);
    for (int64_t i = 0; i < 6; ++i)
        keys.push_back((int64_t(7) << 16) + i * 3);
    for (int64_t i = 0; i < 9000; ++i)
        keys.push_back((int64_t(9) << 16) + (i * 7919) % 65536);
    for (int64_t i = 0; i < 10; ++i)
        keys.push_back(-i * 65537 - 1);
    keys.push_back(5);
    keys.push_back((int64_t(7) << 16) + 3);
    backup::THugeSet set;
    std::set<int64_t> ref;
    for (int64_t k : keys)
        EXPECT_EQ(set.Add(k), ref.insert(k).second) << k;
    EXPECT_EQ(set.Count(), ref.size());
    for (int64_t probe = -700000; probe < 700000; probe += 997)
        EXPECT_EQ(set.Contains(probe), ref.count(probe) > 0) << probe;
    for (int64_t k : ref)
        EXPECT_TRUE(set.Contains(k)) << k;
}

} // namespace
} // namespace kdm::test

namespace kdm::test {
namespace {

TEST_F(BackupWriterTest, FromARecorderAsFromTheSameFileOpenedLocally) {
    RecorderProcess server({"--account", "alice:secret", "--database", source});
    ASSERT_TRUE(server.Started()) << server.StartError();
    const KdmHandle remote = OpenRemote(server.Address());
    ASSERT_NE(remote, 0u) << ErrorText();

    const std::string fromRemote = dir.File("remote.kdm");
    const std::string fromLocal = dir.File("local.kdm");
    for (const auto& [database, out] : {std::pair{remote, fromRemote}, std::pair{db, fromLocal}}) {
        Writer w(out);
        ASSERT_EQ(w.Initialize(), 0);
        KdmHandle ds = OpenDataSet(database, "select * from PICTURES");
        ASSERT_NE(ds, 0u) << ErrorText();
        ASSERT_EQ(w.Store(ds), 0) << ErrorText();
        EXPECT_EQ(w.reports.stored.size(), 480u);
        DataSet_Destroy(ds);
        ASSERT_TRUE(w.Finalize());
    }
    Database_Destroy(remote);
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_TRUE(SamePictures(PicturesOf(fromRemote), expected));
    EXPECT_TRUE(SamePictures(PicturesOf(fromRemote), PicturesOf(fromLocal)));
}

} // namespace
} // namespace kdm::test

namespace kdm::test {
namespace {

// FastSearchDependendRecord 0: dependent rows are found with generated
// filters instead of a locate by key; the backup is the same.
TEST_F(BackupWriterTest, FiltersFindTheSameDependentRecords) {
    const std::string out = dir.File("filtered.kdm");
    {
        std::unique_ptr<Writer> w = NewWriter(out, false);
        ASSERT_FALSE(Internal(w->handle).FastSearch());
        ASSERT_EQ(w->Initialize(), 0);
        KdmHandle ds = OpenDataSet(db, "select * from PICTURES");
        ASSERT_EQ(w->Store(ds), 0) << ErrorText();
        DataSet_Destroy(ds);
        ASSERT_TRUE(w->Finalize());
    }
    EXPECT_TRUE(SamePictures(PicturesOf(out), expected));
}

// The Int64 of the first column in row `row` (0-based) of a statement.
int64_t IntAt(KdmHandle db, const std::string& sql, int row) {
    KdmHandle ds = OpenDataSet(db, sql);
    EXPECT_NE(ds, 0u) << sql << ": " << ErrorText();
    int64_t value = -1;
    KdmBool got = 1, isNull = 1;
    for (int i = 0; ds != 0 && i < row && got; ++i)
        DataSet_FetchNext(ds, &got);
    KdmField f{};
    if (ds != 0 && got && DataSet_GetField(ds, 0, &f) && Field_IsNull(f, &isNull) && !isNull)
        Field_AsInt64(f, &value);
    if (ds != 0)
        DataSet_Destroy(ds);
    return value;
}

// A real recorder's event ring overwrites old events while their pictures
// remain. Such a picture is stored all the same, byte for byte, with a
// NULL EventID and the message naming the key, whichever way dependent
// rows are searched.
TEST_F(BackupWriterTest, PictureWhoseEventIsGoneIsStoredWithoutIt) {
    RecorderProcess server({"--account", "alice:secret", "--database", source});
    ASSERT_TRUE(server.Started()) << server.StartError();
    const KdmHandle remote = OpenRemote(server.Address());
    ASSERT_NE(remote, 0u) << ErrorText();

    // What the recorder serves before the ring takes an event in the middle.
    Contents served(remote, false);
    ASSERT_TRUE(SamePictures(served.Pictures(), Contents(db, false).Pictures()));
    const int64_t gone = IntAt(remote, "select EventID from PICTURES where EventID > 0", 200);
    ASSERT_GT(gone, 0);
    const std::string key = std::to_string(gone);
    const struct {
        std::string command, reply;
    } control[] = {
        {"FORGET NOSUCHTABLE 1", "ERR unknown table: NOSUCHTABLE"},
        {"FORGET EVENTS 99999999", "ERR no row of key 99999999 in EVENTS"},
        {"FORGET EVENTS twelve", "ERR usage: FORGET TABLE KEY"},
        {"FORGET events " + key, "OK"},
        {"FORGET EVENTS " + key, "ERR no row of key " + key + " in EVENTS"},
    };
    for (const auto& c : control)
        EXPECT_EQ(server.Command(c.command), c.reply) << c.command;

    served.Drop("EVENTS", gone);
    std::vector<std::string> want = served.Pictures();
    size_t orphans = 0;
    for (std::string& p : want) {
        const std::string missing = "EVENTID=?missing;";
        const size_t at = p.find(missing);
        if (at != std::string::npos) {
            p.replace(at, missing.size(), "EVENTID=~;");
            ++orphans;
        }
    }
    std::sort(want.begin(), want.end());
    ASSERT_GT(orphans, 0u);
    ASSERT_LT(orphans, want.size());

    const std::string message = "Foreign key EVENTS.EventID = " + key + " not found.\n";
    for (bool fastSearch : {true, false}) {
        SCOPED_TRACE(fastSearch ? "fast search" : "filters");
        const std::string out = dir.File(fastSearch ? "gone-fast.kdm" : "gone-filtered.kdm");
        DiagCapture diag;
        {
            std::unique_ptr<Writer> w = NewWriter(out, fastSearch);
            ASSERT_EQ(Internal(w->handle).FastSearch(), fastSearch);
            ASSERT_EQ(w->Initialize(), 0);
            KdmHandle ds = OpenDataSet(remote, "select * from PICTURES");
            ASSERT_NE(ds, 0u) << ErrorText();
            ASSERT_EQ(w->Store(ds), 0) << ErrorText();
            EXPECT_EQ(w->reports.stored.size(), 480u);
            DataSet_Destroy(ds);
            ASSERT_TRUE(w->Finalize());
        }
        EXPECT_NE(diag.Text().find(message), std::string::npos) << diag.Text().substr(0, 2000);
        KdmHandle back = OpenLocal(out);
        ASSERT_NE(back, 0u) << ErrorText();
        Contents stored(back, false);
        Database_Destroy(back);
        EXPECT_TRUE(SamePictures(stored.Pictures(), want));
        // Every other event is there, the forgotten one not.
        EXPECT_EQ(stored.Rows("EVENTS"), served.Rows("EVENTS"));
    }
    Database_Destroy(remote);
    EXPECT_EQ(server.Stop(), 0);
}

} // namespace
} // namespace kdm::test

namespace kdm::test {
namespace {

// A picture larger than an empty cluster can hold is passed over with the
// message; the rows around it are stored.
TEST_F(BackupWriterTest, PictureBeyondAnEmptyClusterIsPassedOver) {
    const std::string out = dir.File("toobig.kdm");
    Writer w(out);
    Internal(w.handle).SetClusterLimitsForTesting(1024, media::kMaxDirectoryRecords);
    ASSERT_EQ(w.Initialize(), 0);
    KdmHandle ds = OpenDataSet(db, "select * from PICTURES where PicID < 3");
    DiagCapture diag;
    ASSERT_EQ(w.Store(ds), 0);
    DataSet_Destroy(ds);
    EXPECT_EQ(w.reports.Count(0), 3);
    EXPECT_TRUE(w.reports.stored.empty());
    EXPECT_NE(diag.Text().find("TKdmBackupWriter::WriteRecord: Could not add record to empty "
                               "cluster. Recordsize: 96, Blobsize: "),
              std::string::npos)
        << diag.Text();
    ASSERT_TRUE(w.Finalize());
}

} // namespace
} // namespace kdm::test
