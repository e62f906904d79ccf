// The journal keeps every answered entry: a crash in the middle of the
// last write loses only that entry, and damage it cannot explain is never
// repaired by throwing entries away.
#include "recorder/journal.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace kdm::recorder {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.Path().empty());
        dir = tmp.Path();
        path = (dir / "journal").string();
    }

    static Bytes Payload(int i) {
        Bytes b(static_cast<size_t>(5 + i * 3));
        for (size_t k = 0; k < b.size(); ++k)
            b[k] = static_cast<uint8_t>(i * 31 + static_cast<int>(k));
        return b;
    }
    void Write(int count) {
        CJournal j;
        std::string warning, error;
        ASSERT_TRUE(j.Open(
            path, [](const uint8_t*, size_t) {}, &warning, &error))
            << error;
        for (int i = 0; i < count; ++i) {
            const Bytes p = Payload(i);
            ASSERT_TRUE(j.Append(p.data(), p.size(), &error)) << error;
        }
    }
    // The entries replayed by a fresh open.
    bool Replay(std::vector<Bytes>* entries, std::string* warning, std::string* error) {
        CJournal j;
        entries->clear();
        return j.Open(
            path, [&](const uint8_t* p, size_t n) { entries->emplace_back(p, p + n); }, warning,
            error);
    }
    Bytes File() {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    void SetFile(const Bytes& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }

    kdm::test::TempDir tmp{"kdm-journal"};
    fs::path dir;
    std::string path;
};

TEST_F(JournalTest, EntriesComeBackInOrder) {
    Write(5);
    std::vector<Bytes> entries;
    std::string warning, error;
    ASSERT_TRUE(Replay(&entries, &warning, &error)) << error;
    EXPECT_TRUE(warning.empty());
    ASSERT_EQ(entries.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(entries[static_cast<size_t>(i)], Payload(i));
}

TEST_F(JournalTest, ATornLastEntryIsDroppedAtEveryCut) {
    Write(3);
    const Bytes whole = File();
    const size_t lastEntry = 8 + Payload(2).size();
    for (size_t cut = 1; cut < lastEntry; ++cut) {
        SCOPED_TRACE(cut);
        SetFile(Bytes(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(cut)));
        std::vector<Bytes> entries;
        std::string warning, error;
        ASSERT_TRUE(Replay(&entries, &warning, &error)) << error;
        EXPECT_FALSE(warning.empty());
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[1], Payload(1));
        // Cut back to the last intact entry; the next entry follows it.
        EXPECT_EQ(File().size(), whole.size() - lastEntry);
    }
}

TEST_F(JournalTest, TailsThatACrashLeavesAreDroppedAndWritingGoesOn) {
    Write(2);
    const Bytes whole = File();
    struct {
        const char* name;
        Bytes tail;
    } cases[] = {
        {"zeros of a grown file", Bytes(300, 0)},
        {"a header whose length runs past the end", {0x10, 0, 0, 0, 1, 2, 3, 4, 9}},
        {"a header that claims more than an entry may hold", {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}},
        {"three bytes of a header", {1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = whole;
        damaged.insert(damaged.end(), c.tail.begin(), c.tail.end());
        SetFile(damaged);
        {
            CJournal j;
            std::string warning, error;
            ASSERT_TRUE(j.Open(
                path, [](const uint8_t*, size_t) {}, &warning, &error))
                << error;
            EXPECT_FALSE(warning.empty());
            const Bytes p = Payload(9);
            ASSERT_TRUE(j.Append(p.data(), p.size(), &error));
        }
        std::vector<Bytes> entries;
        std::string warning, error;
        ASSERT_TRUE(Replay(&entries, &warning, &error)) << error;
        EXPECT_TRUE(warning.empty());
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[2], Payload(9));
    }
}

TEST_F(JournalTest, DamageWithEntriesBehindItIsLeftAlone) {
    Write(4);
    Bytes damaged = File();
    damaged[8 + 8 + 2] ^= 0x20; // the first entry's payload
    SetFile(damaged);
    std::vector<Bytes> entries;
    std::string warning, error;
    EXPECT_FALSE(Replay(&entries, &warning, &error));
    EXPECT_NE(error.find("damaged at offset 8"), std::string::npos) << error;
    EXPECT_EQ(File(), damaged);
}

TEST_F(JournalTest, AFileThatIsNoJournalIsNotTouched) {
    const Bytes other = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
    SetFile(other);
    std::vector<Bytes> entries;
    std::string warning, error;
    EXPECT_FALSE(Replay(&entries, &warning, &error));
    EXPECT_NE(error.find("not a journal"), std::string::npos);
    EXPECT_EQ(File(), other);
}

TEST_F(JournalTest, AHeaderCutShortStartsAnEmptyJournal) {
    SetFile({'K', 'D', 'M'});
    std::vector<Bytes> entries;
    std::string warning, error;
    ASSERT_TRUE(Replay(&entries, &warning, &error)) << error;
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(File().size(), 8u);
}

TEST_F(JournalTest, AnEntryTooLongIsRefusedAndLeavesNoTrace) {
    CJournal j;
    std::string warning, error;
    ASSERT_TRUE(j.Open(
        path, [](const uint8_t*, size_t) {}, &warning, &error));
    const Bytes huge(kJournalMaxEntry + 1, 1);
    EXPECT_FALSE(j.Append(huge.data(), huge.size(), &error));
    EXPECT_EQ(j.Entries(), 0);
    EXPECT_EQ(File().size(), 8u);
}

} // namespace
} // namespace kdm::recorder
