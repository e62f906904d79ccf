// Loading one directory into the record lists: every fault inside it costs
// only the entries it touches and names itself on the debug output.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "media/kdm2_medium.h"
#include "media/medium_format.h"
#include "schema/schema.h"
#include "support/diag_capture.h"
#include "support/directory_only_medium.h"

namespace kdm::media {
namespace {

using Bytes = std::vector<uint8_t>;

using test::TDirectoryOnlyMedium;

// Holds one TDirectoryOnlyMedium per test. PrepareMedium and FinishTableSetup run before any
// AddRecords so the record lists exist, and the destructor calls ReleaseMedium before Release.
struct MediumRef {
    TDirectoryOnlyMedium* m = new TDirectoryOnlyMedium;
    MediumRef() {
        m->PrepareMedium();
        m->FinishTableSetup();
    }
    ~MediumRef() {
        m->ReleaseMedium();
        m->Release();
    }
    // There is no null check, so only table ids that have a list may be counted.
    int64_t Count(uint8_t type) { return m->ListByTableId(type)->RecordCount(); }
};

KdmGuid Source(uint8_t n) {
    // The identifiers differ in their first byte only: Source(1) and Source(2) are two sources,
    // while Source(1) used twice is one source.
    KdmGuid g{};
    reinterpret_cast<uint8_t*>(&g)[0] = n;
    return g;
}

// A record of the compiled-in layout with only its key.
Bytes KeyRecord(uint8_t type, int64_t key) {
    // The record is as long as the schema's record for that table, e.g. 252 bytes for table 1.
    // Byte 0 becomes 0x80, the 8-byte key fills bytes 1 to 8, and the rest stays zero.
    Bytes r(sql::FindSchemaTableById(type)->recordSize, 0);
    r[0] = 0x80;
    std::memcpy(&r[1], &key, 8);
    return r;
}

// Appends one entry: method byte, table id byte, payload length as two bytes low byte first, then
// the payload. A 252-byte payload gives 0xFC, 0x00; lengths above 65535 keep only their low 16
// bits.
void Entry(Bytes& dir, uint8_t method, uint8_t type, const Bytes& payload) {
    dir.push_back(method);
    dir.push_back(type);
    dir.push_back(static_cast<uint8_t>(payload.size()));
    dir.push_back(static_cast<uint8_t>(payload.size() >> 8));
    dir.insert(dir.end(), payload.begin(), payload.end());
}

Bytes Packed(const Bytes& record) {
    Bytes out;
    // Method 1 entries in the cases carry records in this form; method 0 entries carry them
    // unchanged.
    EncodeZeroRun(record.data(), record.size(), out);
    return out;
}

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping hits count: "aa" occurs
    // twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::string Line(const char* text) {
    return std::string("### ERROR: ") + text;
}

// One directory and what loading it must leave: the row counts of two tables and at most one
// expected debug line.
struct DirectoryCase {
    const char* name;
    Bytes directory;
    int64_t events;   // EVENTS records loaded
    int64_t rings;    // RINGBUFFERS records loaded
    std::string line; // expected once; empty: no line at all
};

std::vector<DirectoryCase> DirectoryCases() {
    // e1 and e2 are events with keys 11 and 12; r1 is a RINGBUFFERS record with key 5.
    const Bytes e1 = KeyRecord(1, 11), e2 = KeyRecord(1, 12), r1 = KeyRecord(37, 5);
    std::vector<DirectoryCase> cases;
    {
        Bytes d;
        Entry(d, 0, 1, e1);
        Entry(d, 1, 1, Packed(e2));
        Entry(d, 1, 37, Packed(r1));
        cases.push_back({"stored_and_packed_entries", d, 2, 1, ""});
    }
    {
        Bytes d;
        Entry(d, 1, 1, Packed(e1));
        Entry(d, 1, 1, Packed(e2));
        Bytes last;
        Entry(last, 0, 37, r1);
        // Only the low length byte is raised, so the entry claims one byte past the directory's
        // end; the two events before it still load.
        last[2] = static_cast<uint8_t>(r1.size() + 1); // one byte more than remains
        d.insert(d.end(), last.begin(), last.end());
        cases.push_back({"last_entry_claims_too_much", d, 2, 0, Line(kMsgBadRecordSize)});
    }
    {
        Bytes d;
        // An unknown type costs only its own entry: the event after it loads, and the message ends
        // with the type number.
        Entry(d, 1, 200, Packed(e1));
        Entry(d, 1, 1, Packed(e2));
        cases.push_back({"record_type_200", d, 1, 0,
                         "### ERROR: TKdm2Medium::AddRecords: Unknown record type in record "
                         "header. (200)\n"});
    }
    {
        Bytes d;
        Entry(d, 0, 5, e1); // below 128 but no table has it
        Entry(d, 0, 1, e2);
        cases.push_back({"record_type_without_list", d, 1, 0,
                         "### ERROR: TKdm2Medium::AddRecords: Unknown record type in record "
                         "header. (5)\n"});
    }
    {
        Bytes d;
        // Method 2 is neither stored nor packed: the entry is dropped with kMsgUnknownMethod and
        // the next entry loads.
        Entry(d, 2, 1, e1);
        Entry(d, 0, 1, e2);
        cases.push_back({"method_2", d, 1, 0, Line(kMsgUnknownMethod)});
    }
    {
        Bytes d;
        Bytes shortRecord(e1.begin(), e1.end() - 1); // 251 bytes for a 252-byte table
        // A packed entry that unpacks one byte short of the record is rejected as damaged, while a
        // short stored entry loads.
        Entry(d, 1, 1, Packed(shortRecord));
        Entry(d, 1, 1, Packed(e2));
        cases.push_back({"packed_entry_one_byte_short", d, 2, 0, Line(kMsgDamagedRecord)});
    }
    {
        Bytes d;
        Bytes huge(60, 0xE8); // 540 zeros: more than the work buffer
        Entry(d, 1, 1, huge);
        Entry(d, 0, 1, e2);
        cases.push_back({"packed_entry_beyond_work_buffer", d, 1, 0, Line(kMsgDamagedRecord)});
    }
    {
        Bytes d;
        Entry(d, 0, 1, Bytes(252, 0)); // no key
        Entry(d, 0, 1, e2);
        cases.push_back({"entry_without_key_skipped", d, 1, 0,
                         "### ERROR: TKdm2Medium::AddRecords: Primary key must not be NULL: "
                         "TKdmEventRecord.EventID\n"});
    }
    {
        Bytes d;
        Entry(d, 0, 1, e1);
        // These four bytes form an entry header claiming five bytes with none after it. Unlike a
        // longer entry that overruns, this tail is skipped without a message.
        d.insert(d.end(), {0x00, 0x01, 0x05, 0x00}); // four bytes left: no entry
        cases.push_back({"four_trailing_bytes_ignored", d, 1, 0, ""});
    }
    {
        Bytes d;
        // Nine bytes of a 252-byte record, the marker byte and the key, load without a message;
        // the missing rest is not reported.
        Entry(d, 0, 1, Bytes(e1.begin(), e1.begin() + 9)); // only the key stored
        cases.push_back({"short_stored_entry_keeps_its_key", d, 1, 0, ""});
    }
    return cases;
}

void PrintTo(const DirectoryCase& c, std::ostream* os) {
    *os << c.name;
}

class AddRecords : public testing::TestWithParam<DirectoryCase> {};

TEST_P(AddRecords, LosesOnlyTheDamagedEntries) {
    const DirectoryCase& c = GetParam();
    test::DiagCapture diag;
    MediumRef medium;
    // Every case loads as Source(1) into a fresh medium.
    medium.m->AddRecords(c.directory.data(), static_cast<uint32_t>(c.directory.size()), Source(1));
    EXPECT_EQ(medium.Count(sql::kIdEvents), c.events);
    EXPECT_EQ(medium.Count(sql::kIdRingBuffers), c.rings);
    const std::string text = diag.Text();
    // An empty line means the debug output must stay empty. Otherwise the line must occur exactly
    // once, so a repeated report fails too.
    if (c.line.empty())
        EXPECT_EQ(text, "");
    else
        EXPECT_EQ(Occurrences(text, c.line), 1u) << text;
}

// Each instance is named by its case, e.g.
// Directories/AddRecords.LosesOnlyTheDamagedEntries/method_2.
INSTANTIATE_TEST_SUITE_P(Directories, AddRecords, testing::ValuesIn(DirectoryCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AddRecordsSources, EachNewSourceIdentifierOnce) {
    MediumRef medium;
    Bytes first, second;
    Entry(first, 0, 1, KeyRecord(1, 7));
    Entry(second, 0, 1, KeyRecord(1, 8));
    medium.m->AddRecords(first.data(), uint32_t(first.size()), Source(1));
    medium.m->AddRecords(first.data(), uint32_t(first.size()), Source(2));
    medium.m->AddRecords(second.data(), uint32_t(second.size()), Source(1));
    // Source(1) used again adds no source, so there are two, numbered in the order they were first
    // seen.
    ASSERT_EQ(medium.m->SourceCount(), 2);
    const KdmGuid two = Source(2);
    EXPECT_EQ(std::memcmp(&medium.m->Source(1), &two, 16), 0) << "second source second";
    // Three events: key 7 in both sources and key 8 in source 1, since keys repeat only within a
    // source.
    EXPECT_EQ(medium.Count(sql::kIdEvents), 3);
}

TEST(AddRecordsSources, EmptyAndTinyDirectoriesLoadNothing) {
    test::DiagCapture diag;
    MediumRef medium;
    const uint8_t bytes[4] = {0, 1, 0, 0};
    // Lengths 0 to 4 cover the empty directory and every prefix of one four-byte entry header;
    // none of them loads a record or prints a message.
    for (uint32_t n = 0; n <= 4; ++n)
        medium.m->AddRecords(bytes, n, Source(1));
    EXPECT_EQ(medium.Count(sql::kIdEvents), 0);
    EXPECT_EQ(diag.Text(), "");
}

// Losses that used to pass without a word: picture data that cannot lie on
// the medium, and a key met twice in one source.
TEST(AddRecordsSources, PictureBeyondTheMediumAndRepeatedKeysAreNamed) {
    const sql::TKdmStructTableDef& pictures = *sql::FindSchemaTableById(sql::kIdPictures);
    uint32_t picData = 0;
    for (uint32_t f = 0; f < pictures.fieldCount; ++f)
        if (std::strcmp(pictures.fields[f].name, "PicData") == 0)
            picData = pictures.fields[f].offset;
    // 0 doubles as "not found", so a schema without a PicData field stops the test here.
    ASSERT_NE(picData, 0u);
    auto picture = [&](int64_t key, uint32_t length, int64_t position) {
        Bytes r = KeyRecord(sql::kIdPictures, key);
        // PicData gets the same 0x80 first byte as the key, its 4-byte length at offset 5 and its
        // 8-byte position at offset 9.
        r[picData] = 0x80;
        std::memcpy(&r[picData + 5], &length, 4);
        std::memcpy(&r[picData + 9], &position, 8);
        return r;
    };
    test::DiagCapture diag;
    MediumRef medium;
    // With a 1000-byte medium, picture 20 (50 bytes at 100, ending at 150) fits. Picture 21 (200
    // bytes at 900, ending at 1100) runs past the end, and picture 22's length of 4294967295
    // cannot fit anywhere.
    medium.m->size = 1000;
    Bytes d;
    Entry(d, 0, 0, picture(20, 50, 100));
    Entry(d, 0, 0, picture(21, 200, 900));
    Entry(d, 0, 0, picture(22, 0xFFFFFFFF, 10));
    Entry(d, 0, 1, KeyRecord(1, 11));
    Entry(d, 0, 1, KeyRecord(1, 12));
    // Key 11 again in the same source: the second copy is skipped with one warning, and the list
    // keeps keys 11 and 12.
    Entry(d, 0, 1, KeyRecord(1, 11));
    medium.m->AddRecords(d.data(), uint32_t(d.size()), Source(1));
    Bytes other;
    Entry(other, 0, 1, KeyRecord(1, 11));
    // Key 11 in Source(2) is no repeat and becomes the third event.
    medium.m->AddRecords(other.data(), uint32_t(other.size()), Source(2));
    // The pictures stay (their events may refer to them); their data reads as NULL.
    EXPECT_EQ(medium.Count(sql::kIdPictures), 3);
    EXPECT_EQ(medium.Count(sql::kIdEvents), 3) << "the same key in another source is no repeat";
    const std::string text = diag.Text();
    EXPECT_EQ(text.find("PICTURES record 20 "), std::string::npos) << text;
    EXPECT_EQ(Occurrences(text, "### WARNING: TKdm2Medium::AddRecords: Picture data of PICTURES "
                                "record 21 (200 bytes at 900) runs past the end of the medium.\n"),
              1u)
        << text;
    EXPECT_EQ(Occurrences(text, "PICTURES record 22 (4294967295 bytes at 10)"), 1u) << text;
    // Source(1) was the first source added here, so the warning calls it source 0.
    EXPECT_EQ(Occurrences(text, "### WARNING: TKdmLocalRecordList::AddTranslatedRecord: Repeated "
                                "key 11 in EVENTS of source 0; the later record is skipped.\n"),
              1u)
        << text;
    // There is only one repeat message in all: key 11 in the other source must not produce one.
    EXPECT_EQ(Occurrences(text, "Repeated key"), 1u) << text;
}

} // namespace
} // namespace kdm::media
