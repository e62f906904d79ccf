// The generator the media suites rely on: its code page, its determinism
// and the layout it reports for the file it wrote.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "backupgen.h"
#include "media/medium_format.h"
#include "media_test_support.h"

namespace kdmgen {
namespace {

TEST(BackupGenCodePage, ArabicLatinAndTurkishWhereTheyFit) {
    struct Case {
        const char* utf8;
        const char* cp1256;
    };
    const Case cases[] = {
        {"ACME 42", "ACME 42"},
        {"محمد", "\xE3\xCD\xE3\xCF"},
        {"أحمد حسن", "\xC3\xCD\xE3\xCF \xCD\xD3\xE4"},
        {"شركة", "\xD4\xD1\xDF\xC9"},
        {"Lefèvre", "Lef\xE8vre"},
        {"Müller", "M\xFCller"},
        {"Koç", "Ko\xE7"},
        {"Güneş", "G\xFCne?"},  // s with cedilla is not in the code page
        {"İzmir ğ", "?zmir ?"}, // nor dotted capital I and soft g
        {"€", "?"},             // three-byte sequence outside the table
    };
    for (const Case& c : cases)
        EXPECT_EQ(ToCp1256(c.utf8), c.cp1256) << c.utf8;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TBackupContents Small(uint32_t seed) {
    TBackupContents s;
    s.seed = seed;
    s.events = 30;
    s.pictures = 100;
    s.scenes = 2;
    s.sources = 2;
    s.directoryRecordBytes = 3000;
    return s;
}

TEST(BackupGen, SameSeedSameBytesOtherSeedOtherBytes) {
    kdm::test::ScratchDir dir;
    WriteBackup(Small(3), dir.File("a"));
    WriteBackup(Small(3), dir.File("b"));
    WriteBackup(Small(4), dir.File("c"));
    EXPECT_EQ(Slurp(dir.File("a")), Slurp(dir.File("b")));
    EXPECT_NE(Slurp(dir.File("a")), Slurp(dir.File("c")));
}

// Clusters follow each other without gaps to the end of the file; each
// holds at most the record bytes it was given and one source.
TEST(BackupGen, LayoutDescribesTheFile) {
    kdm::test::ScratchDir dir;
    const TBackupContents contents = Small(5);
    const TBackupLayout l = WriteBackup(contents, dir.File("f"));
    const std::string bytes = Slurp(dir.File("f"));
    ASSERT_EQ(bytes.size(), l.fileSize);
    ASSERT_GE(l.clusters.size(), 3u);
    int64_t events = 0, pictures = 0;
    for (size_t i = 0; i < l.clusters.size(); ++i) {
        const TClusterLayout& c = l.clusters[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(bytes.compare(c.cluster, 4, "CLU0"), 0);
        EXPECT_EQ(bytes.compare(c.directory, 4, "DIR0"), 0);
        EXPECT_EQ(c.end, i + 1 < l.clusters.size() ? l.clusters[i + 1].cluster : l.fileSize);
        EXPECT_EQ(c.storedLength % 16, 0u);
        EXPECT_EQ((c.directory - c.data) % 16, 0u);
        events += c.events;
        pictures += c.pictures;
    }
    EXPECT_EQ(events, 2 * contents.events);
    EXPECT_EQ(pictures, 2 * contents.pictures);
    EXPECT_EQ(l.clusters.front().source, 0);
    EXPECT_EQ(l.clusters.back().source, 1);
    // Every picture record refers to pool data that is the scene's picture.
    for (int s = 0; s < contents.scenes; ++s) {
        const auto picture = MakeScene(contents, s).picture;
        EXPECT_EQ(bytes.compare(l.scenes[size_t(s)].position, picture.size(),
                                std::string(picture.begin(), picture.end())),
                  0);
    }
}

TEST(BackupGen, PicturesBelongToTheirEventsInTime) {
    const TBackupContents contents = Small(6);
    for (int j = 0; j < contents.pictures; ++j) {
        const TPictureDesc p = PictureOf(contents, 1, j);
        const TEventDesc e = EventOf(contents, 1, p.event);
        const int64_t t = int64_t(p.time.day) * 86400000 + p.time.ms;
        const int64_t start = int64_t(e.start.day) * 86400000 + e.start.ms;
        const int64_t stop = int64_t(e.stop.day) * 86400000 + e.stop.ms;
        ASSERT_GE(t, start) << j;
        ASSERT_LT(t, stop) << j;
        ASSERT_GE(j, FirstPictureOf(contents, p.event));
        ASSERT_LT(j, FirstPictureOf(contents, p.event + 1));
    }
}

// Recorded pictures carry their level's factor as the quantiser scale; an
// identifier with another scale converts to another picture than it decodes to.
TEST(BackupGen, PictureIdentifiersCarryTheLevelsFactor) {
    const uint32_t factor[13] = {1024, 640, 512, 409, 307, 256, 230, 204, 179, 153, 128, 107, 89};
    for (int level : {0, 2, 5, 7, 10, 12}) {
        SCOPED_TRACE(level);
        TBackupContents s = Small(5);
        s.level = level;
        for (int i = 0; i < 4; ++i) {
            const uint32_t alg = PictureOf(s, 0, i).compAlg;
            EXPECT_EQ(alg >> 16 & 0xFF, uint32_t(level));
            EXPECT_EQ(alg & 0xFFFF, factor[level]);
        }
        EXPECT_EQ(MakeScene(s, 1).compAlg & 0xFFFF, factor[level]);
    }
}

} // namespace
} // namespace kdmgen
