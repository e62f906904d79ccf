// Backup files through the exports: what a connect loads from intact and
// damaged files, the result codes, progress and cancelling, picture data on
// demand, and two source databases merged with translated keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sys/resource.h>
#include <tuple>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "backupgen.h"
#include "media/kdm2_medium.h"
#include "media/medium_format.h"
#include "media_test_support.h"
#include "platform/diag.h"
#include "support/diag_capture.h"

namespace kdm::media {
namespace {

using kdmgen::TBackupContents;
using kdmgen::TBackupLayout;
using test::CountRows;
using test::MediumHandle;

// Small enough to write in milliseconds, several clusters of a few entries.
TBackupContents SmallContents() {
    // ClusterDamageTest asserts that these settings give six clusters and a padded last directory.
    // Its table names clusters 0 to 6 by index, so changing any count here can shift every
    // expected cluster.
    TBackupContents s;
    s.seed = 7;
    s.channelsPerRecorder = 4;
    s.events = 40;
    s.pictures = 200;
    s.scenes = 2;
    s.directoryRecordBytes = 6000;
    return s;
}

// Row counts of EVENTS and PICTURES, either counted in the database or summed from the generator's
// layout.
struct Loaded {
    int64_t events = 0;
    int64_t pictures = 0;
};

Loaded FirstClusters(const TBackupLayout& l, size_t n) {
    Loaded x;
    // An n beyond the number of clusters stops at the last cluster.
    for (size_t i = 0; i < n && i < l.clusters.size(); ++i) {
        x.events += l.clusters[i].events;
        x.pictures += l.clusters[i].pictures;
    }
    return x;
}

Loaded AllBut(const TBackupLayout& l, size_t skipped) {
    // The total of all clusters minus the cluster at skipped, which must be a valid index.
    Loaded x = FirstClusters(l, l.clusters.size());
    x.events -= l.clusters[skipped].events;
    x.pictures -= l.clusters[skipped].pictures;
    return x;
}

Loaded Count(KdmHandle db) {
    // CountRows over the key column of each table gives that table's row count.
    return {CountRows(db, "SELECT EventID FROM EVENTS"),
            CountRows(db, "SELECT PicID FROM PICTURES")};
}

void Overwrite(const std::string& path, uint64_t at, const void* bytes, size_t n) {
    // Opening for input and output keeps the file's length and its other bytes; an output-only
    // stream would truncate the file first.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(at));
    f.write(static_cast<const char*>(bytes), std::streamsize(n));
}

// A resealed block: the damage only an identity or content check catches.
template <class Change>
void RewriteHeader(const std::string& path, uint64_t at, Change change,
                   EBlock kind = EBlock::MediumHeader) {
    // The header is read from at, passed to change, sealed again as kind and written back in
    // place. The default kind fits the header at the start of the file.
    THeaderBytes b{};
    std::ifstream(path, std::ios::binary)
        .seekg(std::streamoff(at))
        .read(reinterpret_cast<char*>(b.data()), kHeaderSize);
    change(b.data());
    SealBlock(kind, b.data());
    Overwrite(path, at, b.data(), b.size());
}

void RewriteTableDescription(const std::string& path, uint64_t at,
                             const std::function<void(uint8_t*)>& change) {
    // The same round trip as RewriteHeader, for one table description of kTableDescSize bytes
    // sealed as a table description.
    std::vector<uint8_t> b(kTableDescSize);
    std::ifstream(path, std::ios::binary)
        .seekg(std::streamoff(at))
        .read(reinterpret_cast<char*>(b.data()), kTableDescSize);
    change(b.data());
    SealBlock(EBlock::TableDesc, b.data());
    Overwrite(path, at, b.data(), b.size());
}

class BackupFile : public testing::Test {
protected:
    std::string Write(const TBackupContents& contents, TBackupLayout* layout = nullptr,
                      const std::string& name = "b.kdm") {
        // Each name gives its own file in the scratch directory. The layout, when asked for, tells
        // where the generator put every block, so the damage can aim at it.
        const std::string path = m_dir.File(name);
        const TBackupLayout l = kdmgen::WriteBackup(contents, path);
        if (layout)
            *layout = l;
        return path;
    }
    test::ScratchDir m_dir;
};

// --- Damage of the clusters: every intact cluster loads -------------------

struct ClusterDamage {
    const char* name;
    // Adjusts the generator settings before the file is written.
    std::function<void(TBackupContents&)> contents;
    // Changes the written file before the handle is created, so the opening probe already meets
    // the damage.
    std::function<void(const std::string&, const TBackupLayout&)> damage;
    // The expected connect result; rows are counted only when it is 0.
    int32_t result;
    std::vector<int> lost; // cluster indices that do not load
    int lostFrom;          // with every cluster from this index on; -1: none
    // The cluster number the damage warning names; -1: the medium reads as
    // intact (no warning, no damaged place in the database information).
    int named;
    const char* line; // another debug line that must appear, or nullptr
};

// No-op hooks for cases that change only the settings or only the file.
void AsDescribed(TBackupContents&) {}
void NoDamage(const std::string&, const TBackupLayout&) {}
auto Flip(const char* block, int cluster, uint64_t offset) {
    // block picks the base from this cluster's layout: "clu" the cluster header, "dir" the
    // directory header, any other text the directory bytes. The byte at base + offset is flipped;
    // the arguments are captured by value so the lambda outlives the call.
    return [=](const std::string& path, const TBackupLayout& l) {
        const kdmgen::TClusterLayout& c = l.clusters[size_t(cluster)];
        const uint64_t base = std::strcmp(block, "clu") == 0   ? c.cluster
                              : std::strcmp(block, "dir") == 0 ? c.directory
                                                               : c.directoryBytes;
        kdmgen::FlipByte(path, base + offset);
    };
}
auto TruncateAt(int cluster, const char* where, int64_t delta) {
    // A negative cluster means the last one, and where adds "data" and "end" to Flip's bases.
    // delta may be negative, e.g. "end" with -1 cuts the file one byte before the last cluster's
    // end.
    return [=](const std::string& path, const TBackupLayout& l) {
        const size_t i = cluster < 0 ? l.clusters.size() - 1 : size_t(cluster);
        const kdmgen::TClusterLayout& c = l.clusters[i];
        const uint64_t base = std::strcmp(where, "clu") == 0    ? c.cluster
                              : std::strcmp(where, "dir") == 0  ? c.directory
                              : std::strcmp(where, "data") == 0 ? c.data
                              : std::strcmp(where, "end") == 0  ? c.end
                                                                : c.directoryBytes;
        kdmgen::TruncateFile(path, uint64_t(int64_t(base) + delta));
    };
}

const ClusterDamage kClusterDamage[] = {
    {"intact", AsDescribed, NoDamage, 0, {}, -1, -1, nullptr},
    {"second_cluster_tag", AsDescribed, Flip("clu", 1, 0), 0, {1}, -1, 1, nullptr},
    {"second_cluster_check_value", AsDescribed, Flip("clu", 1, 5), 0, {1}, -1, 1, nullptr},
    {"second_cluster_number_byte", AsDescribed, Flip("clu", 1, 32), 0, {1}, -1, 1, nullptr},
    {"second_cluster_directory_position", AsDescribed, Flip("clu", 1, 26), 0, {1}, -1, 1, nullptr},
    {"second_cluster_reserved_byte", AsDescribed, Flip("clu", 1, 100), 0, {1}, -1, 1, nullptr},
    {"second_directory_tag", AsDescribed, Flip("dir", 1, 1), 0, {1}, -1, 1, nullptr},
    {"second_directory_length", AsDescribed, Flip("dir", 1, 25), 0, {1}, -1, 1, nullptr},
    {"second_directory_stored_length", AsDescribed, Flip("dir", 1, 31), 0, {1}, -1, 1, nullptr},
    {"third_directory_source", AsDescribed, Flip("dir", 2, 60), 0, {2}, -1, 2, nullptr},
    {"last_cluster_header",
     AsDescribed,
     [](const std::string& p, const TBackupLayout& l) {
         // Flips byte 40 of the last cluster's header. The case expects the clusters from 5 on to
         // be lost, which with six clusters is the last one only, and expects cluster 5 to be
         // named.
         kdmgen::FlipByte(p, l.clusters.back().cluster + 40);
     },
     0,
     {},
     5,
     5,
     nullptr},
    // Resealed: only the length checks see these.
    {"second_directory_stored_shorter_than_length",
     AsDescribed,
     [](const std::string& p, const TBackupLayout& l) {
         // Byte 28 of the second directory header becomes byte 24 minus one and the header is
         // resealed. Only a comparison of the two values can show this, and cluster 1 must be the
         // only loss.
         RewriteHeader(
             p, l.clusters[1].directory, [](uint8_t* b) { b[28] = uint8_t(b[24] - 1); },
             EBlock::Directory);
     },
     0,
     {1},
     -1,
     1,
     nullptr},
    {"second_directory_stored_beyond_file",
     AsDescribed,
     [](const std::string& p, const TBackupLayout& l) {
         // Byte 30 of the second directory header becomes 0x40, resealed. Cluster 1 is lost and
         // named, and the clusters after it still load.
         RewriteHeader(
             p, l.clusters[1].directory, [](uint8_t* b) { b[30] = 0x40; }, EBlock::Directory);
     },
     0,
     {1},
     -1,
     1,
     nullptr},
    {"second_cluster_directory_before_it",
     AsDescribed,
     [](const std::string& p, const TBackupLayout& l) {
         // Cluster 1's header gets cluster 0's directory position in bytes 24 to 31, resealed.
         // Only cluster 1 may be lost.
         const uint64_t first = l.clusters[0].directory;
         RewriteHeader(
             p, l.clusters[1].cluster, [&](uint8_t* b) { std::memcpy(b + 24, &first, 8); },
             EBlock::Cluster);
     },
     0,
     {1},
     -1,
     1,
     nullptr},
    {"first_cluster_header", AsDescribed, Flip("clu", 0, 12), 0, {0}, -1, 0, nullptr},
    {"first_directory_header", AsDescribed, Flip("dir", 0, 44), 0, {0}, -1, 0, nullptr},
    {"two_damaged_clusters",
     AsDescribed,
     [](const std::string& p, const TBackupLayout& l) {
         // Two independent flips. The first warning must name cluster 1, the extra line must name
         // cluster 3, and DamagedPlaces must equal the two warnings.
         Flip("clu", 1, 40)(p, l);
         Flip("dir", 3, 30)(p, l);
     },
     0,
     {1, 3},
     -1,
     1,
     "Cluster 3 at "},
    // A cluster that carries another number than its place is not trusted.
    {"cluster_1_numbered_2",
     [](TBackupContents& s) {
         // clusterNumbers pairs a cluster index with the number the generator writes into it;
         // index 1 carries number 2 here.
         s.clusterNumbers = {{1, 2}};
     },
     NoDamage,
     0,
     {1},
     -1,
     1,
     "(cluster number 2)"},
    {"cluster_0_numbered_1",
     [](TBackupContents& s) {
         // Cluster 0 carrying number 1 is lost like any other cluster; no extra line is required.
         s.clusterNumbers = {{0, 1}};
     },
     NoDamage,
     0,
     {0},
     -1,
     0,
     nullptr},
    {"foreign_medium_in_second_cluster",
     [](TBackupContents& s) { s.foreignMediumCluster = 1; },
     NoDamage,
     0,
     {1},
     -1,
     1,
     "(cluster header of another medium)"},
    {"foreign_medium_in_third_directory",
     [](TBackupContents& s) { s.foreignMediumDirectory = 2; },
     NoDamage,
     0,
     {2},
     -1,
     2,
     "(directory header of another medium)"},
    {"truncated_in_third_cluster_header",
     AsDescribed,
     TruncateAt(2, "clu", 100),
     0,
     {},
     2,
     2,
     "no intact cluster follows in the last 100 bytes"},
    {"truncated_in_third_picture_data",
     AsDescribed,
     TruncateAt(2, "data", 0),
     0,
     {},
     2,
     2,
     nullptr},
    {"truncated_in_third_directory_header",
     AsDescribed,
     TruncateAt(2, "dir", 127),
     0,
     {},
     2,
     2,
     nullptr},
    {"truncated_in_third_directory",
     AsDescribed,
     TruncateAt(2, "dirbytes", 10),
     0,
     {},
     2,
     2,
     nullptr},
    // A file cut where a cluster begins cannot be told from a shorter one.
    {"truncated_at_fourth_cluster", AsDescribed, TruncateAt(3, "clu", 0), 0, {}, 3, -1, nullptr},
    // The records are all there; only the zeros after them are missing.
    {"truncated_in_last_directory_padding",
     AsDescribed,
     TruncateAt(-1, "end", -1),
     0,
     {},
     -1,
     5,
     "Cluster 5: the file ends inside its directory padding"},
    {"truncated_in_first_directory",
     AsDescribed,
     TruncateAt(0, "dirbytes", 1),
     200,
     {},
     0,
     0,
     nullptr},
    {"truncated_in_pool", AsDescribed, TruncateAt(0, "data", 5000), 200, {}, 0, 0, nullptr},
    {"junk_after_last_cluster",
     AsDescribed,
     [](const std::string& path, const TBackupLayout&) {
         // The appended text is 27 bytes, the count the expected line gives. The warning names
         // cluster 6, the place after the last of clusters 0 to 5, and nothing is lost.
         std::ofstream(path, std::ios::binary | std::ios::app) << "CLU0 and some trailing junk";
     },
     0,
     {},
     -1,
     6,
     "no intact cluster follows in the last 27 bytes"},
    // Older writers left the directory check value unset: it only warns.
    {"directory_check_value_mismatch",
     [](TBackupContents& s) { s.badDirectoryCheck = 1; },
     NoDamage,
     0,
     {},
     -1,
     -1,
     "### WARNING: TKdm2BackupFile::ScanNextDirectory(): Directory check value mismatch in "
     "cluster 1.\n"},
};

// gtest prints a failing parameter through PrintTo, so a failure shows the case name instead of
// the struct's raw bytes.
void PrintTo(const ClusterDamage& c, std::ostream* os) {
    *os << c.name;
}

// The first four bytes of identifier2 count the damaged places.
uint32_t DamagedPlaces(KdmHandle db) {
    // info.size is set before the call. A failed call returns UINT32_MAX, which no expected count
    // matches.
    TKdmDatabaseInfoStruct info{};
    info.size = sizeof info;
    if (!Database_GetDatabaseInfo(db, &info))
        return UINT32_MAX;
    uint32_t n;
    // memcpy reads the four bytes in host byte order with no alignment demand.
    std::memcpy(&n, info.identifier2, sizeof n);
    return n;
}

// The damage warnings of the reader: each names the cluster it met.
std::vector<std::string> DamageWarnings(const std::string& text) {
    std::vector<std::string> lines;
    const std::string prefix = "### WARNING: TKdm2BackupFile::ScanNextDirectory(): Cluster ";
    // Each hit is cut at the next newline; a last line without one runs to the end of the text.
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1))
        lines.push_back(text.substr(at, text.find('\n', at) - at));
    return lines;
}

class ClusterDamageTest : public BackupFile, public testing::WithParamInterface<ClusterDamage> {};

TEST_P(ClusterDamageTest, LoadsEveryIntactCluster) {
    const ClusterDamage& c = GetParam();
    TBackupContents contents = SmallContents();
    c.contents(contents);
    TBackupLayout layout;
    const std::string path = Write(contents, &layout);
    // The table's indices need exactly six clusters, and the padding case needs a last directory
    // stored longer than its records.
    ASSERT_EQ(layout.clusters.size(), 6u);
    ASSERT_GT(layout.clusters.back().storedLength, layout.clusters.back().directoryLength);
    c.damage(path, layout);
    // The capture starts after writing and damaging, so only the open and connect messages are
    // searched.
    test::DiagCapture diag;
    MediumHandle db(path);
    // Every case must still open to a non-zero handle; its damage is judged at connect.
    ASSERT_TRUE(db.Created()) << test::LastErrorText();
    ASSERT_NE(db.Get(), 0u);
    EXPECT_EQ(db.Connect(), c.result);
    const std::string text = diag.Text();
    const std::vector<std::string> warnings = DamageWarnings(text);
    // Only the first damage warning is checked for its cluster number; further warnings count
    // through DamagedPlaces below.
    if (c.named >= 0) {
        ASSERT_FALSE(warnings.empty()) << text;
        const std::string named = "Cluster " + std::to_string(c.named);
        const size_t at = warnings[0].find("Cluster ");
        EXPECT_EQ(warnings[0].compare(at, named.size(), named), 0) << warnings[0];
        // The character after the number must not be a digit, so "Cluster 1" cannot pass for
        // "Cluster 12".
        EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(warnings[0][at + named.size()])))
            << warnings[0];
    } else {
        EXPECT_TRUE(warnings.empty()) << text;
    }
    if (c.line) {
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
    // A failed connect has no rows to count.
    if (c.result != 0)
        return;
    Loaded want;
    for (size_t i = 0; i < layout.clusters.size(); ++i) {
        // A cluster is expected to be lost when it is listed or lies at or after lostFrom; e.g.
        // lostFrom 2 drops clusters 2 to 5.
        const bool lost = std::count(c.lost.begin(), c.lost.end(), int(i)) > 0 ||
                          (c.lostFrom >= 0 && int(i) >= c.lostFrom);
        if (!lost) {
            want.events += layout.clusters[i].events;
            want.pictures += layout.clusters[i].pictures;
        }
    }
    const Loaded got = Count(db.Get());
    EXPECT_EQ(got.events, want.events);
    EXPECT_EQ(got.pictures, want.pictures);
    const uint32_t places = DamagedPlaces(db.Get());
    // A medium that reads as intact reports no damaged place; otherwise it reports one place per
    // damage warning.
    if (c.named < 0)
        EXPECT_EQ(places, 0u);
    else
        EXPECT_EQ(places, std::max<size_t>(warnings.size(), 1));
}

// Each instance is named after its case, e.g.
// Files/ClusterDamageTest.LoadsEveryIntactCluster/intact.
INSTANTIATE_TEST_SUITE_P(Files, ClusterDamageTest, testing::ValuesIn(kClusterDamage),
                         [](const auto& info) { return std::string(info.param.name); });

// Everything a load shows: its result, its messages, its damage count and
// the rows with their keys.
std::string LoadImage(const std::string& path) {
    // The capture starts before the handle, so the opening messages belong to the image too.
    test::DiagCapture diag;
    MediumHandle db(path);
    const int32_t result = db.Connect();
    std::string image = "result " + std::to_string(result) + "\n";
    // Only a successful connect adds the damage count and the rows of PICTURES and then EVENTS,
    // one line per row. A failed connect shows its result and messages only.
    if (result == 0) {
        image += "places " + std::to_string(DamagedPlaces(db.Get())) + "\n";
        test::ForEachRow(db.Get(), "SELECT PicID, EventID, VideoChID FROM PICTURES",
                         [&](KdmHandle ds) {
                             image += std::to_string(test::Int64Of(ds, "PicID")) + " " +
                                      std::to_string(test::Int64Of(ds, "EventID")) + " " +
                                      std::to_string(test::Int64Of(ds, "VideoChID")) + "\n";
                         });
        test::ForEachRow(db.Get(), "SELECT EventID, EventTypeID FROM EVENTS", [&](KdmHandle ds) {
            image += std::to_string(test::Int64Of(ds, "EventID")) + " " +
                     std::to_string(test::Int64Of(ds, "EventTypeID")) + "\n";
        });
    }
    // The messages come last, so two images differ when either the rows or any message differ.
    return image + diag.Text();
}

// With the reading-ahead and block-writing threads running from the first
// cluster, every damaged file loads as it does on one thread. In a child:
// the threads' memory arenas stay out of the other tests' process.
TEST_F(BackupFile, ThreadedLoadShowsWhatTheOneThreadLoadShows) {
    std::vector<std::string> paths;
    // Every damage case is written with two sources under its own file name before the child
    // starts.
    for (const ClusterDamage& c : kClusterDamage) {
        TBackupContents contents = SmallContents();
        contents.sources = 2;
        c.contents(contents);
        TBackupLayout layout;
        paths.push_back(Write(contents, &layout, std::string(c.name) + ".kdm"));
        c.damage(paths.back(), layout);
    }
    EXPECT_EXIT(
        {
            int differing = 0;
            for (const std::string& path : paths) {
                // The threshold set before each load applies to every later load in the process.
                // UINT64_MAX is used for the one-thread image and 0 for the threaded image.
                TKdm2BackupFile::SetPipelineThreshold(UINT64_MAX);
                const std::string alone = LoadImage(path);
                TKdm2BackupFile::SetPipelineThreshold(0);
                const std::string threaded = LoadImage(path);
                // A loaded file shows its rows: the images hold more than messages.
                const bool rows =
                    alone.rfind("result 0", 0) != 0 || alone.find("\n0 ") != std::string::npos;
                // Each mismatch is printed with both images before the exit code is chosen, so one
                // run lists every differing file.
                if (alone != threaded || !rows) {
                    std::fprintf(stderr, "%s\n--- one thread:\n%s--- threads:\n%s", path.c_str(),
                                 alone.c_str(), threaded.c_str());
                    ++differing;
                }
            }
            std::exit(differing == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Two sources whose clusters alternate: a damaged cluster costs its own
// records only, whichever source the clusters after it come from.
TEST_F(BackupFile, DamageInATwoSourceFileCostsOnlyTheDamagedCluster) {
    // With 300 events, 600 pictures and two sources, the file gets more than six clusters, which
    // the loop asserts, so index 5 exists.
    TBackupContents contents;
    contents.seed = 7;
    contents.events = 300;
    contents.pictures = 600;
    contents.sources = 2;
    contents.directoryRecordBytes = 20000;
    struct Case {
        const char* name;
        std::function<void(TBackupContents&)> contents;
        std::function<void(const std::string&, const TBackupLayout&)> damage;
        int lost;      // the damaged cluster
        bool lostRest; // with every cluster after it
    };
    // lost names the cluster that is hit; lostRest adds every cluster after it and is used for the
    // file cut inside cluster 5.
    const Case cases[] = {
        {"flip_clu_4_40", AsDescribed, Flip("clu", 4, 40), 4, false},
        {"flip_dir_1_30", AsDescribed, Flip("dir", 1, 30), 1, false},
        {"cluster_number_2_5",
         [](TBackupContents& s) {
             s.clusterNumbers = {{2, 5}};
         },
         NoDamage, 2, false},
        {"foreign_cluster_2", [](TBackupContents& s) { s.foreignMediumCluster = 2; }, NoDamage, 2,
         false},
        {"foreign_directory_3", [](TBackupContents& s) { s.foreignMediumDirectory = 3; }, NoDamage,
         3, false},
        {"truncate_inside_cluster_5", AsDescribed, TruncateAt(5, "data", 1000), 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a copy, so one case's settings never reach the next.
        TBackupContents s = contents;
        c.contents(s);
        TBackupLayout layout;
        const std::string path = Write(s, &layout);
        ASSERT_GT(layout.clusters.size(), 6u);
        c.damage(path, layout);
        test::DiagCapture diag;
        MediumHandle db(path);
        ASSERT_EQ(db.Connect(), 0);
        Loaded want;
        for (size_t i = 0; i < layout.clusters.size(); ++i)
            if (int(i) != c.lost && !(c.lostRest && int(i) > c.lost)) {
                want.events += layout.clusters[i].events;
                want.pictures += layout.clusters[i].pictures;
            }
        const Loaded got = Count(db.Get());
        EXPECT_EQ(got.events, want.events);
        EXPECT_EQ(got.pictures, want.pictures);
        const std::vector<std::string> warnings = DamageWarnings(diag.Text());
        // There must be exactly one warning: the clusters after the damaged one, from either
        // source, must raise none.
        ASSERT_EQ(warnings.size(), 1u) << diag.Text();
        EXPECT_NE(warnings[0].find("Cluster " + std::to_string(c.lost) + " at "), std::string::npos)
            << warnings[0];
        EXPECT_EQ(DamagedPlaces(db.Get()), 1u);
    }
}

// A directory whose first entry lost its length loses that directory's
// records only; the next clusters still load.
TEST_F(BackupFile, DamagedEntryLengthCostsOnlyItsDirectory) {
    TBackupLayout layout;
    const std::string path = Write(SmallContents(), &layout);
    // Flips byte 3 of the second cluster's directory bytes; the first cluster's directory is
    // untouched.
    kdmgen::FlipByte(path, layout.clusters[1].directoryBytes + 3);
    test::DiagCapture diag;
    MediumHandle db(path);
    ASSERT_EQ(db.Connect(), 0);
    const Loaded want = AllBut(layout, 1);
    const Loaded got = Count(db.Get());
    EXPECT_EQ(got.events, want.events);
    EXPECT_EQ(got.pictures, want.pictures);
    const std::string text = diag.Text();
    // The length fault is reported as kMsgBadRecordSize. The changed bytes also fail the directory
    // check value, which on its own only warns.
    EXPECT_NE(text.find(std::string("### ERROR: ") + kMsgBadRecordSize), std::string::npos);
    EXPECT_NE(text.find("Directory check value mismatch in cluster 1."), std::string::npos);
}

// --- Headers in front of the clusters ---------------------------------------

struct HeaderDamage {
    const char* name;
    std::function<void(TBackupContents&)> contents;
    // Applied after the handle exists: the probe saw an intact header.
    std::function<void(const std::string&, const TBackupLayout&)> damage;
    // The expected connect result; the events are counted only for 0.
    int32_t result;
    // A debug line that must appear, or nullptr.
    const char* line;
};

const HeaderDamage kHeaderDamage[] = {
    {"medium_header_check_value", AsDescribed,
     [](const std::string& p, const TBackupLayout&) { kdmgen::FlipByte(p, 20); }, 202, nullptr},
    {"medium_header_tag", AsDescribed,
     [](const std::string& p, const TBackupLayout&) { kdmgen::FlipByte(p, 3); }, 202, nullptr},
    {"version_2", AsDescribed,
     [](const std::string& p, const TBackupLayout&) {
         // Byte 8 becomes 2 and the header is resealed. The same change before opening gives
         // handle 0 in FilesThatAreNoMediumGiveHandleZero; here, after opening, it fails the
         // connect with 203.
         RewriteHeader(p, 0, [](uint8_t* b) { b[8] = 2; });
     },
     203, nullptr},
    {"table_count_beyond_file", AsDescribed,
     [](const std::string& p, const TBackupLayout&) {
         // Byte 14 of the medium header becomes 0xFF, resealed.
         RewriteHeader(p, 0, [](uint8_t* b) { b[14] = 0xFF; });
     },
     202, nullptr},
    {"table_description_byte", AsDescribed,
     [](const std::string& p, const TBackupLayout& l) {
         // Flips the byte 2000 bytes after the start of the fourth table description, without
         // resealing.
         kdmgen::FlipByte(p, l.tableDescriptions[3] + 2000);
     },
     202, nullptr},
    {"table_description_tag", AsDescribed,
     [](const std::string& p, const TBackupLayout& l) {
         kdmgen::FlipByte(p, l.tableDescriptions[0]);
     },
     202, nullptr},
    {"table_description_101_fields", AsDescribed,
     [](const std::string& p, const TBackupLayout& l) {
         // Byte 95 holds the field count that the loop further down reads as its bound; here it
         // becomes 101 and the description is resealed.
         RewriteTableDescription(p, l.tableDescriptions[1], [](uint8_t* b) { b[95] = 101; });
     },
     202, nullptr},
    {"table_description_invalid_field_type", AsDescribed,
     [](const std::string& p, const TBackupLayout& l) {
         // Field descriptors start at byte 96 and lie 40 bytes apart, as that loop walks them;
         // this sets the first byte of the second descriptor to 8.
         RewriteTableDescription(p, l.tableDescriptions[1], [](uint8_t* b) { b[96 + 40] = 8; });
     },
     204,
     "### ERROR: TKdm2BackupFile::InternalLocalConnect(): Internal error: Invalid field type.\n"},
    // Resealed descriptions whose content does not fit the records: the
    // fields outside a record read as NULL, nothing is read outside it.
    {"table_description_field_beyond_record", AsDescribed,
     [](const std::string& p, const TBackupLayout& l) {
         RewriteTableDescription(p, l.tableDescriptions[1], [](uint8_t* b) {
             // f starts at 1, so descriptor 0 keeps its values and every other descriptor gets
             // bytes 4 and 5 overwritten.
             for (int f = 1; f < b[95]; ++f) { // all but the key
                 b[96 + 40 * f + 4] = 0x60;
                 b[96 + 40 * f + 5] = 0xEA;
             }
         });
     },
     0, nullptr},
    {"table_description_record_of_4_bytes", AsDescribed,
     [](const std::string& p, const TBackupLayout& l) {
         // Bytes 42 and 43 of the first table description are rewritten and resealed; the connect
         // must still load every event.
         RewriteTableDescription(p, l.tableDescriptions[0], [](uint8_t* b) {
             b[42] = 4;
             b[43] = 0;
         });
     },
     0, nullptr},
    {"truncated_in_table_descriptions", AsDescribed,
     [](const std::string& p, const TBackupLayout& l) {
         // The file ends 100 bytes into the sixth table description.
         kdmgen::TruncateFile(p, l.tableDescriptions[5] + 100);
     },
     202, nullptr},
    {"reserved_region_intact", [](TBackupContents& s) { s.reservedRegionBytes = 777; }, NoDamage, 0,
     nullptr},
    {"reserved_region_damaged", [](TBackupContents& s) { s.reservedRegionBytes = 777; },
     [](const std::string& p, const TBackupLayout& l) {
         // A 777-byte reserved region: a flip 12 bytes into it fails with 202, while cutting the
         // file 300 bytes into it gives 200.
         kdmgen::FlipByte(p, uint64_t(l.reservedRegion) + 12);
     },
     202, nullptr},
    {"reserved_region_beyond_file", [](TBackupContents& s) { s.reservedRegionBytes = 777; },
     [](const std::string& p, const TBackupLayout& l) {
         kdmgen::TruncateFile(p, uint64_t(l.reservedRegion) + 300);
     },
     200, nullptr},
    {"only_header_and_descriptions", [](TBackupContents& s) { s.withClusters = false; }, NoDamage,
     200, nullptr},
    {"file_gone_before_connect", AsDescribed,
     [](const std::string& p, const TBackupLayout&) { std::remove(p.c_str()); }, 204,
     "### ERROR: TKdm2BackupFile::InternalLocalConnect(): "},
};

void PrintTo(const HeaderDamage& c, std::ostream* os) {
    *os << c.name;
}

class HeaderDamageTest : public BackupFile, public testing::WithParamInterface<HeaderDamage> {};

TEST_P(HeaderDamageTest, ConnectResult) {
    const HeaderDamage& c = GetParam();
    TBackupContents contents = SmallContents();
    c.contents(contents);
    TBackupLayout layout;
    const std::string path = Write(contents, &layout);
    MediumHandle db(path);
    ASSERT_NE(db.Get(), 0u);
    c.damage(path, layout);
    // The capture begins after the damage, so only connect messages are searched.
    test::DiagCapture diag;
    EXPECT_EQ(db.Connect(), c.result);
    // connected starts at 1, so a failed connect must actively report that it is not connected.
    KdmBool connected = 1;
    Database_Connected(db.Get(), &connected);
    EXPECT_EQ(connected != 0, c.result == 0);
    if (c.result == 0) {
        // A successful connect, even with a resealed description that leaves fields NULL, must
        // load every event.
        EXPECT_EQ(CountRows(db.Get(), "SELECT EventID FROM EVENTS"), contents.events);
    }
    if (c.line) {
        EXPECT_NE(diag.Text().find(c.line), std::string::npos) << diag.Text();
    }
}

INSTANTIATE_TEST_SUITE_P(Files, HeaderDamageTest, testing::ValuesIn(kHeaderDamage),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Opening ----------------------------------------------------------------

TEST_F(BackupFile, FilesThatAreNoMediumGiveHandleZero) {
    TBackupLayout layout;
    const std::string good = Write(SmallContents(), &layout);
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The first 128 bytes of a good file with byte 50 flipped; the short_header case drops the
    // last of them.
    std::string flipped(128, '\0');
    std::ifstream(good, std::ios::binary).read(flipped.data(), 128);
    flipped[50] ^= 1;
    std::string version2 = flipped;
    // Flipping byte 50 back restores the good header. Byte 8 then becomes 2 and the block is
    // resealed, so only the content is wrong.
    version2[50] ^= 1;
    version2[8] = 2;
    SealBlock(EBlock::MediumHeader, reinterpret_cast<uint8_t*>(version2.data()));
    const Case cases[] = {
        {"empty", ""},
        {"text", "This is a plain text file, not a backup of any recorder.\n"},
        {"short_header", flipped.substr(0, 127)},
        {"header_check_value", flipped},
        {"header_version_2", version2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_dir.File(c.name);
        std::ofstream(path, std::ios::binary) << c.bytes;
        // h starts at 12345 so the check proves that the call wrote 0.
        KdmHandle h = 12345;
        // Such a file is no error: the call succeeds and gives handle 0.
        ASSERT_TRUE(DBI_CreateFilebasedMedium(&h, path.c_str(), nullptr)) << test::LastErrorText();
        EXPECT_EQ(h, 0u);
    }
}

TEST_F(BackupFile, UnopenableFileFailsWithTheStreamError) {
    KdmHandle h = 77;
    EXPECT_FALSE(DBI_CreateFilebasedMedium(&h, m_dir.File("missing.kdm").c_str(), nullptr));
    EXPECT_EQ(h, 0u);
    // The failed open's text reaches the last error, e.g. the system's "No such file or
    // directory".
    EXPECT_NE(test::LastErrorText().find("No such file"), std::string::npos)
        << test::LastErrorText();
    // A null path fails as well.
    EXPECT_FALSE(DBI_CreateFilebasedMedium(&h, nullptr, nullptr));
}

// Objects still registered when the process ends are left alone, and the
// registries themselves must survive until the library's unload handler.
TEST_F(BackupFile, ProcessEndingWithAConnectedMediumExitsCleanly) {
    const std::string path = Write(SmallContents());
    // The child exits while the medium is still connected and registered. LeakSanitizer is off
    // there because those objects stay allocated at exit; a failed connect exits with 3.
    EXPECT_EXIT(
        {
#if defined(__SANITIZE_ADDRESS__)
            __lsan_disable();
#endif
            KdmHandle h = 0;
            int32_t result = -1;
            DBI_CreateFilebasedMedium(&h, path.c_str(), nullptr);
            Database_Connect(h, &result, nullptr, 0, 0, 0, nullptr);
            std::exit(result == 0 ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

// --- Progress and cancelling --------------------------------------------------

struct Progress {
    // Every (done, total) pair in call order. cancelAt is the index of the report answered with 0,
    // or SIZE_MAX for none.
    std::vector<std::pair<int32_t, int32_t>> reports;
    size_t cancelAt = SIZE_MAX;
};

int32_t KDM_API Record(KdmUserData user, int32_t done, int32_t total) {
    auto* p = reinterpret_cast<Progress*>(user);
    p->reports.emplace_back(done, total);
    // The new report's index is the size minus one, so cancelAt 0 cancels at the very first
    // report.
    return p->reports.size() - 1 == p->cancelAt ? 0 : 1;
}

TEST_F(BackupFile, ProgressRisesToTheFileSize) {
    TBackupLayout layout;
    const std::string path = Write(SmallContents(), &layout);
    MediumHandle db(path);
    Progress p;
    ASSERT_EQ(db.Connect(Record, reinterpret_cast<KdmUserData>(&p)), 0);
    // One report before the first cluster and one after each cluster: seven reports for six
    // clusters.
    ASSERT_EQ(p.reports.size(), layout.clusters.size() + 1);
    // The first done value is where cluster 0 starts; each later one is where the previous cluster
    // ends, out of the whole file size.
    EXPECT_EQ(p.reports[0].first, int32_t(layout.clusters[0].cluster));
    for (size_t i = 1; i < p.reports.size(); ++i) {
        EXPECT_EQ(p.reports[i].first, int32_t(layout.clusters[i - 1].end)) << i;
        EXPECT_EQ(p.reports[i].second, int32_t(layout.fileSize));
    }
}

TEST_F(BackupFile, CancelledConnectLeavesTheFileForALaterOne) {
    TBackupLayout layout;
    const std::string path = Write(SmallContents(), &layout);
    MediumHandle db(path);
    // Cancels at the first report and at the fourth, on the same handle.
    for (size_t cancelAt : {size_t(0), size_t(3)}) {
        SCOPED_TRACE(cancelAt);
        Progress p;
        p.cancelAt = cancelAt;
        // A cancelled connect returns 100, and the callback is not called again after it answered
        // 0.
        EXPECT_EQ(db.Connect(Record, reinterpret_cast<KdmUserData>(&p)), 100);
        EXPECT_EQ(p.reports.size(), cancelAt + 1);
        KdmBool connected = 1;
        Database_Connected(db.Get(), &connected);
        EXPECT_FALSE(connected);
    }
    // The same handle then connects in full and loads every row, so the cancels left nothing
    // half-loaded.
    ASSERT_EQ(db.Connect(), 0);
    const Loaded got = Count(db.Get());
    EXPECT_EQ(got.events, SmallContents().events);
    EXPECT_EQ(got.pictures, SmallContents().pictures);
}

// --- What the reader hands out --------------------------------------------------

TEST_F(BackupFile, PictureAndFreeTextBytesComeFromTheFile) {
    const TBackupContents contents = SmallContents();
    TBackupLayout layout;
    const std::string path = Write(contents, &layout);
    MediumHandle db(path);
    ASSERT_EQ(db.Connect(), 0);
    std::vector<std::vector<uint8_t>> scenes;
    // The expected picture bytes of each scene come from the generator.
    for (int i = 0; i < contents.scenes; ++i)
        scenes.push_back(kdmgen::MakeScene(contents, i).picture);
    int checked = 0;
    // One source, records in file order: PicID j and EventID i are the
    // translated keys of picture j and event i.
    test::ForEachRow(db.Get(), "SELECT PicID, PicCompAlg, PicData FROM PICTURES WHERE PicID < 12",
                     [&](KdmHandle ds) {
                         // Only PicID 0 to 11 are queried; each row is checked against the
                         // generator's picture of source 0 with that index, and checked must reach
                         // 12.
                         const int j = int(test::Int64Of(ds, "PicID"));
                         const kdmgen::TPictureDesc want = kdmgen::PictureOf(contents, 0, j);
                         KdmBlobDesc blob{};
                         ASSERT_TRUE(Field_AsBlob(test::FieldOf(ds, "PicData"), &blob))
                             << test::LastErrorText();
                         // want.scene indexes scenes, so pictures of the same scene share their
                         // expected bytes.
                         const auto& scene = scenes[size_t(want.scene)];
                         ASSERT_EQ(blob.length, scene.size());
                         EXPECT_EQ(std::memcmp(blob.data, scene.data(), scene.size()), 0) << j;
                         int32_t alg = 0;
                         Field_AsInt(test::FieldOf(ds, "PicCompAlg"), &alg);
                         EXPECT_EQ(uint32_t(alg), want.compAlg);
                         ++checked;
                     });
    EXPECT_EQ(checked, 12);
    int texts = 0;
    test::ForEachRow(db.Get(), "SELECT EventID, EventText1, EventParam2, EventData FROM EVENTS",
                     [&](KdmHandle ds) {
                         const kdmgen::TEventDesc want =
                             kdmgen::EventOf(contents, 0, int(test::Int64Of(ds, "EventID")));
                         // EventText1 must be NULL exactly when the generated name is empty, and
                         // EventParam2 exactly when docNo is 0.
                         EXPECT_EQ(test::IsNullField(ds, "EventText1"), want.name.empty());
                         if (!want.name.empty()) {
                             EXPECT_EQ(test::StringOf(ds, "EventText1"), want.name);
                         }
                         EXPECT_EQ(test::IsNullField(ds, "EventParam2"), want.docNo == 0);
                         // A negative freeText means the event has no free text, so EventData is
                         // not checked.
                         if (want.freeText < 0)
                             return;
                         KdmBlobDesc blob{};
                         ASSERT_TRUE(Field_AsBlob(test::FieldOf(ds, "EventData"), &blob));
                         EXPECT_EQ(std::string(static_cast<const char*>(blob.data), blob.length),
                                   kdmgen::FreeText(want.freeText));
                         ++texts;
                     });
    // At least one event must carry free text, or the blob path would go untested.
    EXPECT_GT(texts, 0);
}

TEST_F(BackupFile, MediumNameSizeAndIdentifier) {
    TBackupLayout layout;
    const std::string path = Write(SmallContents(), &layout);
    // Used without a handle: the name is the path, and the medium counts as open only after
    // Connect.
    auto* file = new TKdm2BackupFile(path.c_str(), nullptr);
    EXPECT_STREQ(file->GetMediumName(), path.c_str());
    EXPECT_FALSE(file->IsMediumOpen());
    ASSERT_EQ(file->Connect(nullptr, 0, 0, 0, nullptr), 0);
    EXPECT_TRUE(file->IsMediumOpen());
    EXPECT_EQ(file->GetMediumSize(), int64_t(layout.fileSize));
    KdmGuid id{};
    file->GetMediumId(&id);
    EXPECT_EQ(std::memcmp(&id, &layout.mediumId, 16), 0);
    EXPECT_EQ(file->SourceCount(), 1);
    // Outside the file, or past its end: a failed fetch, never a crash.
    uint8_t buffer[64];
    test::DiagCapture diag;
    // 64 bytes from 10 before the end overrun the file, and a negative position lies before its
    // start; both fetches fail.
    EXPECT_FALSE(file->FetchBlob(nullptr, int64_t(layout.fileSize) - 10, 64, buffer));
    EXPECT_FALSE(file->FetchBlob(nullptr, -5, 4, buffer));
    EXPECT_TRUE(file->FetchBlob(nullptr, 0, 4, buffer));
    // The file's own first four bytes are "MHD0".
    EXPECT_EQ(std::memcmp(buffer, "MHD0", 4), 0);
    // A failed fetch must log the stream's read error.
    EXPECT_NE(
        diag.Text().find("### ERROR: TKdm2BackupFile::FetchBlob(): THugeStream: read error.\n"),
        std::string::npos)
        << diag.Text();
    // Disconnect comes before Release, as in the next test.
    file->Disconnect();
    file->Release();
}

// Blob reads in any order, across window boundaries and up to the end of
// the file, give the file's own bytes.
TEST_F(BackupFile, BlobsReadInAnyOrderGiveTheFilesBytes) {
    TBackupContents contents = SmallContents();
    // Sets 2000 pictures; the file must then pass 200000 bytes, which is asserted below.
    contents.pictures = 2000; // a file of several windows
    TBackupLayout layout;
    const std::string path = Write(contents, &layout);
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), layout.fileSize);
    ASSERT_GT(bytes.size(), 200000u);
    auto* file = new TKdm2BackupFile(path.c_str(), nullptr);
    ASSERT_EQ(file->Connect(nullptr, 0, 0, 0, nullptr), 0);
    const int64_t size = int64_t(bytes.size());
    // The reads straddle multiples of 65536 (65533 + 8, 65527 + 4097, 131071 + 4096), end exactly
    // at the file end (size - 7 for 7), and come back to 70050 after reads elsewhere.
    struct Read {
        int64_t position;
        uint32_t length;
    } reads[] = {{70000, 100},      {65536 - 3, 8}, {65530, 40},   {131072 - 1, 4096},
                 {5000, 40000},     {200, 1},       {size - 7, 7}, {size - 4096, 4096},
                 {65536 - 9, 4097}, {131071, 2},    {0, 4},        {70050, 10}};
    for (const Read& r : reads) {
        std::vector<uint8_t> buffer(r.length);
        ASSERT_TRUE(file->FetchBlob(nullptr, r.position, r.length, buffer.data()))
            << r.position << "+" << r.length;
        // Compared with the bytes read straight from the file.
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), bytes.begin() + r.position))
            << r.position << "+" << r.length;
    }
    file->Disconnect();
    file->Release();
}

// Picture lengths no writer can have written, in a file large enough to
// hold them: refused by the cluster they lie in before a buffer is taken.
TEST_F(BackupFile, HostilePictureLengthsReadAsNull) {
    TBackupContents contents = SmallContents();
    // 500002: an empty blob, whose buffer is null.
    contents.pictureLengths = {{500002, 0}, {500003, 0xFFFFFFFFu}, {500005, 0x7FFFFFFFu}};
    TBackupLayout layout;
    const std::string path = Write(contents, &layout);
    // 5 << 30 is 5368709120 bytes, large enough that lengths of 0x7FFFFFFF or 0xFFFFFFFF could lie
    // inside the file, so only the cluster bounds refuse them.
    kdmgen::TruncateFile(path, 5ull << 30); // a sparse tail: no bytes on the disk
    test::DiagCapture diag;
    MediumHandle db(path);
    ASSERT_EQ(db.Connect(), 0);
    // Every picture row still loads.
    EXPECT_EQ(Count(db.Get()).pictures, contents.pictures);
    // PicID, NULL, blob length.
    using Row = std::tuple<int64_t, bool, uint32_t>;
    std::vector<Row> rows, want;
    test::ForEachRow(db.Get(), "SELECT PicID, PicData FROM PICTURES WHERE PicID < 7",
                     [&](KdmHandle ds) {
                         KdmBlobDesc blob{};
                         const bool null = test::IsNullField(ds, "PicData");
                         // Field_AsBlob is asked only for non-NULL data, so NULL rows keep length
                         // 0.
                         if (!null)
                             Field_AsBlob(test::FieldOf(ds, "PicData"), &blob);
                         rows.emplace_back(test::Int64Of(ds, "PicID"), null, blob.length);
                     });
    for (int id = 0; id < 7; ++id) {
        const kdmgen::TPoolEntry& data =
            layout.scenes[size_t(kdmgen::PictureOf(contents, 0, id).scene)];
        // Ids 3 and 5 are expected NULL with length 0, id 2 present with length 0, and every other
        // id with its scene's length.
        want.emplace_back(id, id == 3 || id == 5, id == 3 || id == 5 || id == 2 ? 0 : data.length);
    }
    EXPECT_EQ(rows, want);
    const std::string text = diag.Text();
    // The message gives the position of picture 3's scene and the full 32-bit length.
    EXPECT_NE(
        text.find("### ERROR: TKdm2BackupFile::FetchBlob(): Picture data at " +
                  std::to_string(
                      layout.scenes[size_t(kdmgen::PictureOf(contents, 0, 3).scene)].position) +
                  " (4294967295 bytes) lies outside the picture data of a cluster.\n"),
        std::string::npos)
        << text;
    // The 0x7FFFFFFF length gets the same message.
    EXPECT_NE(text.find("(2147483647 bytes) lies outside"), std::string::npos) << text;
    // The sparse tail is no cluster: the medium reads as damaged.
    EXPECT_EQ(DamagedPlaces(db.Get()), 1u);
}

TEST_F(BackupFile, ReconnectLoadsTheSameRowsWithTheSameKeys) {
    const TBackupContents contents = SmallContents();
    const std::string path = Write(contents);
    KdmGuid alias{};
    // An alias of all 0x5A bytes, given at creation, must come back unchanged, and the alias name
    // is the path.
    std::memset(&alias, 0x5A, sizeof alias);
    KdmHandle h = 0;
    ASSERT_TRUE(DBI_CreateFilebasedMedium(&h, path.c_str(), &alias));
    KdmGuid got{};
    ASSERT_TRUE(Database_GetAliasGuid(h, &got));
    EXPECT_EQ(std::memcmp(&got, &alias, sizeof alias), 0);
    const char* name = nullptr;
    ASSERT_TRUE(Database_GetAliasname(h, &name));
    EXPECT_STREQ(name, path.c_str());
    // Two connect and disconnect rounds on one handle must give the same rows, with keys running
    // from 0 to events - 1 both times.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        int32_t result = -1;
        ASSERT_TRUE(Database_Connect(h, &result, nullptr, 0, 0, 0, nullptr));
        ASSERT_EQ(result, 0);
        std::vector<int64_t> keys;
        test::ForEachRow(h, "SELECT EventID FROM EVENTS",
                         [&](KdmHandle ds) { keys.push_back(test::Int64Of(ds, "EventID")); });
        ASSERT_EQ(keys.size(), size_t(contents.events));
        EXPECT_EQ(keys.front(), 0);
        EXPECT_EQ(keys.back(), contents.events - 1);
        EXPECT_EQ(CountRows(h, "SELECT PicID FROM PICTURES"), contents.pictures);
        ASSERT_TRUE(Database_Disconnect(h));
    }
    // The handle is destroyed only after its last disconnect.
    Database_Destroy(h);
}

// --- Many sources under a memory limit ----------------------------------------

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
int64_t AddressSpaceBytes() {
    // VmSize in /proc/self/status is the virtual size in kB; 0 is returned when no such line is
    // found.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0)
            return std::stoll(line.substr(7)) * 1024;
    return 0;
}

// In a child whose address space is limited to what it has plus `extra`:
// exits with 0 when the connect gives `result`, the rows are `events` and
// the debug output has `line`.
void ConnectUnderLimit(const std::string& path, int64_t extra, int32_t result, int64_t events,
                       const char* line) {
    test::DiagCapture diag;
    MediumHandle db(path);
    diag::Warning("address space limited\n"); // opens the output while it can
    // The soft limit is the current size plus extra. The hard limit stays unlimited, which lets
    // the soft limit be lifted again after the connect.
    const rlimit limit{rlim_t(AddressSpaceBytes() + extra), RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &limit);
    const int32_t got = db.Connect();
    const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    // The limit is lifted before the rows are counted and the messages read, so these checks
    // cannot fail for lack of memory.
    setrlimit(RLIMIT_AS, &none);
    // Rows are compared only after a successful connect.
    const bool rowsOk = got != 0 || CountRows(db.Get(), "SELECT EventID FROM EVENTS") == events;
    const bool lineOk = line == nullptr || diag.Text().find(line) != std::string::npos;
    if (!(got == result && rowsOk && lineOk))
        std::fprintf(stderr, "result %d\n%s", got, diag.Text().c_str());
    std::exit(got == result && rowsOk && lineOk ? 0 : 1);
}
#endif

// Every source used to reserve its key lists' full growth step at once: a
// file of many small sources ran out of address space and loaded a part of
// itself with result 0.
TEST_F(BackupFile, ManySourcesLoadInLittleMemoryAndRunningOutFailsTheConnect) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve address space of their own";
#else
    // One event, picture, channel and type per source across 3000 sources, so the loaded event
    // count equals the source count.
    TBackupContents contents;
    contents.seed = 3;
    contents.channelsPerRecorder = 1;
    contents.eventTypes = 1;
    contents.events = 1;
    contents.pictures = 1;
    contents.scenes = 1;
    contents.sources = 3000;
    contents.directoryRecordBytes = 512;
    const std::string path = Write(contents);
    // 3 000 sources of 1.8 MiB of reserved lists each needed 5.4 GiB.
    EXPECT_EXIT(ConnectUnderLimit(path, 512ll << 20, 0, contents.sources, nullptr),
                testing::ExitedWithCode(0), "");
    // With 1 MiB of headroom the connect must fail with 204 and the overflow message, rather than
    // report 0 with part of the file.
    EXPECT_EXIT(ConnectUnderLimit(path, 1ll << 20, 204, 0,
                                  "### ERROR: TKdm2BackupFile::InternalLocalConnect(): "
                                  "Collection overflow - cannot grow!\n"),
                testing::ExitedWithCode(0), "");
#endif
}

// --- Two source databases with the same serial numbers ------------------------

TEST_F(BackupFile, TwoSourcesMergeWithTranslatedKeys) {
    TBackupContents contents = SmallContents();
    contents.sources = 2;
    TBackupLayout layout;
    const std::string path = Write(contents, &layout);
    // The first and last clusters come from different sources, so both sources are in the file.
    ASSERT_NE(layout.clusters.front().source, layout.clusters.back().source);
    MediumHandle db(path);
    ASSERT_EQ(db.Connect(), 0);

    std::set<int64_t> eventKeys;
    EXPECT_EQ(
        test::ForEachRow(db.Get(), "SELECT EventID FROM EVENTS",
                         [&](KdmHandle ds) { eventKeys.insert(test::Int64Of(ds, "EventID")); }),
        2 * contents.events);
    // Each source has contents.events events; 80 rows with 80 distinct keys show that translation
    // kept the sources' equal keys apart.
    EXPECT_EQ(eventKeys.size(), size_t(2 * contents.events)) << "every event its own key";
    // Channels per source times two: 2 × 4 = 8 rows.
    EXPECT_EQ(CountRows(db.Get(), "SELECT VideoChID FROM VIDEOCHANNELS"),
              2 * contents.channelsPerRecorder);

    // Each picture joins the event of its own source: the sources are 13 s
    // apart, a picture lies within its event's first seconds.
    int64_t joined = 0, misjoined = 0;
    test::ForEachRow(db.Get(),
                     "SELECT PicID, PicTime, EVENTS.EventID, EventStartTime FROM PICTURES JOIN "
                     "EVENTS ON PICTURES.EventID = EVENTS.EventID",
                     [&](KdmHandle ds) {
                         const int64_t d =
                             test::TimeOf(ds, "PicTime") - test::TimeOf(ds, "EventStartTime");
                         ++joined;
                         // An offset below 0, or of 5000 or more, counts as a picture joined to
                         // the wrong event.
                         misjoined += (d < 0 || d >= 5000) ? 1 : 0;
                     });
    // Every picture must join some event.
    EXPECT_EQ(joined, 2 * contents.pictures);
    EXPECT_EQ(misjoined, 0);

    // The document events of the second source, through its own event type
    // row: the translated EventTypeID of "Document check" of that source.
    int64_t docs = 0;
    // Events of source index 1 with type index 0 are the ones expected under the second "Document
    // check" row.
    for (int i = 0; i < contents.events; ++i)
        docs += kdmgen::EventOf(contents, 1, i).typeIndex == 0 ? 1 : 0;
    std::vector<int64_t> typeKeys;
    test::ForEachRow(db.Get(),
                     "SELECT EventTypeID FROM EVENTTYPES WHERE EventName = \"Document check\"",
                     [&](KdmHandle ds) { typeKeys.push_back(test::Int64Of(ds, "EventTypeID")); });
    // One "Document check" row per source; the second row found is taken as the second source's.
    ASSERT_EQ(typeKeys.size(), 2u);
    EXPECT_EQ(CountRows(db.Get(), "SELECT EventID FROM EVENTS WHERE EventTypeID=" +
                                      std::to_string(typeKeys[1])),
              docs);
    // The pictures under that type: the sum of pictureCount over the events counted for it.
    EXPECT_EQ(CountRows(db.Get(), "SELECT PicID FROM PICTURES JOIN EVENTS ON PICTURES.EventID = "
                                  "EVENTS.EventID WHERE EventTypeID=" +
                                      std::to_string(typeKeys[1])),
              [&] {
                  int64_t n = 0;
                  for (int i = 0; i < contents.events; ++i) {
                      const kdmgen::TEventDesc e = kdmgen::EventOf(contents, 1, i);
                      n += e.typeIndex == 0 ? e.pictureCount : 0;
                  }
                  return n;
              }());
}

} // namespace
} // namespace kdm::media
