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

    // Entry i has 5 + 3 * i bytes whose values depend on i, wrapping at 256, so entries returned
    // out of order would not compare equal. Payload(2), for example, is 11 bytes.
    static Bytes Payload(int i) {
        Bytes b(static_cast<size_t>(5 + i * 3));
        for (size_t k = 0; k < b.size(); ++k)
            b[k] = static_cast<uint8_t>(i * 31 + static_cast<int>(k));
        return b;
    }
    // Each call opens the journal again and discards what it replays; the CJournal closes when the
    // function returns.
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
    // Truncates first, so the file holds exactly the given bytes.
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
    // The file starts with an 8-byte header, and each entry is an 8-byte header plus its payload.
    // So the last entry here takes 8 + 11 = 19 bytes.
    const size_t lastEntry = 8 + Payload(2).size();
    // Cuts 1 through 18 bytes off the end, covering every partial state of the last entry, from a
    // missing final byte down to a lone first byte.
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
    // Each tail follows two whole entries. Opening must warn, drop the tail and let a new entry
    // follow the second, as the warning-free replay of three entries shows.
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
    // Offset 8 + 8 + 2 is the third payload byte of the first entry, which starts right after the
    // 8-byte file header.
    damaged[8 + 8 + 2] ^= 0x20; // the first entry's payload
    SetFile(damaged);
    std::vector<Bytes> entries;
    std::string warning, error;
    EXPECT_FALSE(Replay(&entries, &warning, &error));
    EXPECT_NE(error.find("damaged at offset 8"), std::string::npos) << error;
    EXPECT_EQ(File(), damaged);
}

// The offset of entry `index`, walking the length words of an intact file.
size_t EntryOffset(const Bytes& file, int index) {
    // Entries start after the 8-byte file header. Each step adds an entry's 8-byte header and its
    // length, read little-endian from the entry's first four bytes. Entry 0 at offset 8 with 5
    // bytes puts entry 1 at 21.
    size_t at = 8;
    for (int i = 0; i < index; ++i)
        at += 8 + (file[at] | file[at + 1] << 8 | file[at + 2] << 16 | size_t{file[at + 3]} << 24);
    return at;
}

// Damage in the middle of the file stops the start and leaves the file as
// it is, wherever it hits the entry; a salvage then keeps every entry but
// the damaged one, on both sides of it, and keeps the damaged file.
TEST_F(JournalTest, DamageInTheMiddleIsRefusedAndSalvagedAroundIt) {
    constexpr int kEntries = 30, kDamaged = 10;
    // Bytes 0 to 3 of an entry hold its length and bytes 4 to 7 its check value. Entry 10 has 35 =
    // 0x23 bytes, so flipping bit 0 of byte 0 gives 34, one short. Byte 9 is the payload's second
    // byte.
    struct {
        const char* name;
        size_t byte; // within the entry
        uint8_t flip;
    } cases[] = {
        {"a length that runs past the end", 3, 0x01},
        {"a length beyond any entry", 2, 0x80},
        {"a length one short", 0, 0x01},
        {"the check value", 5, 0x10},
        {"the payload", 9, 0x04},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case, so a .damaged file left by a previous salvage cannot
        // change the name this one keeps.
        fs::remove_all(dir);
        fs::create_directories(dir);
        Write(kEntries);
        Bytes damaged = File();
        damaged[EntryOffset(damaged, kDamaged) + c.byte] ^= c.flip;
        SetFile(damaged);

        std::vector<Bytes> entries;
        std::string warning, error;
        EXPECT_FALSE(Replay(&entries, &warning, &error));
        // EntryOffset reads only the lengths of entries before the damaged one, so it finds the
        // same offset in the damaged file.
        EXPECT_NE(error.find("damaged at offset " + std::to_string(EntryOffset(damaged, kDamaged))),
                  std::string::npos)
            << error;
        EXPECT_NE(error.find("--salvage-journal"), std::string::npos) << error;
        EXPECT_EQ(File(), damaged);

        std::string kept, report;
        ASSERT_TRUE(CJournal::Salvage(path, &kept, &report, &error)) << error;
        EXPECT_EQ(kept, path + ".damaged");
        // 29 is the 30 entries less the damaged one.
        EXPECT_NE(report.find("salvaged 29 entries"), std::string::npos) << report;
        {
            std::ifstream in(kept, std::ios::binary);
            EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), damaged);
        }
        ASSERT_TRUE(Replay(&entries, &warning, &error)) << error;
        EXPECT_TRUE(warning.empty()) << warning;
        ASSERT_EQ(entries.size(), size_t{kEntries - 1});
        for (int i = 0, k = 0; i < kEntries; ++i) {
            if (i == kDamaged)
                continue;
            EXPECT_EQ(entries[static_cast<size_t>(k++)], Payload(i)) << i;
        }
    }
}

TEST_F(JournalTest, SalvageLeavesAnIntactJournalAndEarlierSalvagesAlone) {
    Write(4);
    const Bytes whole = File();
    std::string kept, report, error;
    ASSERT_TRUE(CJournal::Salvage(path, &kept, &report, &error)) << error;
    EXPECT_TRUE(kept.empty());
    EXPECT_NE(report.find("intact: 4 entries"), std::string::npos) << report;
    EXPECT_EQ(File(), whole);
    // Salvaging an intact journal leaves no .salvage file behind.
    EXPECT_FALSE(fs::exists(path + ".salvage"));

    // Two damaged generations keep two files.
    for (const std::string& expected : {path + ".damaged", path + ".damaged.1"}) {
        Bytes damaged = File();
        damaged[EntryOffset(damaged, 1) + 9] ^= 1;
        SetFile(damaged);
        ASSERT_TRUE(CJournal::Salvage(path, &kept, &report, &error)) << error;
        EXPECT_EQ(kept, expected);
    }
    std::vector<Bytes> entries;
    std::string warning;
    ASSERT_TRUE(Replay(&entries, &warning, &error)) << error;
    EXPECT_EQ(entries.size(), 2u);
}

TEST_F(JournalTest, AFileThatIsNoJournalIsNotTouched) {
    // Longer than the 8-byte header, but its bytes are not a journal's. Both Replay and Salvage
    // fail and leave the file as it was.
    const Bytes other = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
    SetFile(other);
    std::vector<Bytes> entries;
    std::string warning, error;
    EXPECT_FALSE(Replay(&entries, &warning, &error));
    EXPECT_NE(error.find("not a journal"), std::string::npos);
    EXPECT_EQ(File(), other);
    std::string kept, report;
    EXPECT_FALSE(CJournal::Salvage(path, &kept, &report, &error));
    EXPECT_EQ(File(), other);
}

TEST_F(JournalTest, AHeaderCutShortStartsAnEmptyJournal) {
    // Three bytes, fewer than the 8-byte header, are taken as a header cut short and replaced by
    // the header of an empty journal.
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
    // One byte over the limit: Append fails and the file keeps only its 8-byte header.
    const Bytes huge(kJournalMaxEntry + 1, 1);
    EXPECT_FALSE(j.Append(huge.data(), huge.size(), &error));
    EXPECT_EQ(j.Entries(), 0);
    EXPECT_EQ(File().size(), 8u);
}

} // namespace
} // namespace kdm::recorder
