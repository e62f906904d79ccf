// Record layouts, key checks, serial-number translation, bit arrays, the
// record lists' blocks and searches, and the block summaries.
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "frame/exceptions.h"
#include "local/bit_array.h"
#include "local/block_writer.h"
#include "local/records.h"
#include "local/summaries.h"
#include "local/test_medium.h"
#include "schema/schema.h"
#include "sql/row_filter.h"
#include "support/diag_capture.h"

using namespace kdm;
using namespace kdm::local;
using kdm::local::test::TTestMedium;
using kdm::sql::test::CRecord;

namespace {

constexpr uint32_t kPictures = 0, kEvents = 1, kVideoChannels = 2, kRingBuffers = 7,
                   kLockEvents = 9, kRelays = 10, kDbeTables = 14;

// --- Record layouts ----------------------------------------------------------

struct LayoutCase {
    uint32_t tableNo;
    const TKdmRecordMember* members;
    size_t count;
    size_t size;
};

template <class R> LayoutCase Layout(uint32_t tableNo) {
    return {tableNo, TKdmRecordLayout<R>::kMembers, std::size(TKdmRecordLayout<R>::kMembers),
            sizeof(R)};
}

// Each catalogue table from 0 to 14 is paired with the record struct that holds its rows, and
// table 9 reuses the event record. The struct's size, member count and each member's name, offset
// and byte size must equal the schema definition.
TEST(RecordLayoutTest, EveryRecordTypeMatchesTheSchema) {
    const LayoutCase cases[] = {
        Layout<TKdmPictureRecord>(0),
        Layout<TKdmEventRecord>(1),
        Layout<TKdmVideoChRecord>(2),
        Layout<TKdmEventTypeRecord>(3),
        Layout<TKdmVideoGroupRecord>(4),
        Layout<TKdmMonitorRecord>(5),
        Layout<TKdmRecorderRecord>(6),
        Layout<TKdmRingbufferRecord>(7),
        Layout<TKdmISEventTypesVidChRecord>(8),
        Layout<TKdmEventRecord>(9),
        Layout<TKdmRelayRecord>(10),
        Layout<TKdmCamCycleRecord>(11),
        Layout<TKdmTimeRangesRecord>(12),
        Layout<TKdmDbeFieldsRecord>(13),
        Layout<TKdmDbeTablesRecord>(14),
    };
    // For each pair, the schema side comes from CatalogueTable and the struct side comes from the
    // compile-time member table.
    for (const LayoutCase& c : cases) {
        const sql::TKdmStructTableDef& t = sql::CatalogueTable(c.tableNo);
        SCOPED_TRACE(t.name);
        EXPECT_EQ(c.size, t.recordSize);
        // This is ASSERT rather than EXPECT because the loop below indexes both arrays up to
        // `count`, so a mismatch must end this case first.
        ASSERT_EQ(c.count, t.fieldCount);
        for (size_t i = 0; i < c.count; ++i) {
            EXPECT_STREQ(c.members[i].name, t.fields[i].name);
            EXPECT_EQ(c.members[i].offset, t.fields[i].offset) << t.fields[i].name;
            // The schema gives a type and a string size, not a byte count, so StorageSize converts
            // them before comparing.
            EXPECT_EQ(c.members[i].size, sql::StorageSize(t.fields[i].type, t.fields[i].strSize))
                << t.fields[i].name;
        }
    }
}

// --- Bit array ---------------------------------------------------------------

TEST(StaticBitArrayTest, FirstSetBitInRanges) {
    // The set bits sit on both sides of the 31/32 word boundary and at both ends of the 1024-bit
    // range.
    TStaticBitArray<1024> bits;
    for (int32_t i : {0, 31, 32, 100, 1023})
        bits.Set(i);
    // FirstSet(a, b) searches the closed range a..b and returns the lowest set index or -1. The
    // case {101, 1022} gives -1 while {101, 1023} gives 1023, which shows b is inclusive. A
    // reversed range such as {10, 9} also gives -1.
    struct Case {
        int32_t a, b, expected;
    } cases[] = {{0, 1023, 0},    {1, 1023, 31},     {32, 32, 32}, {33, 99, -1},  {33, 1023, 100},
                 {101, 1022, -1}, {101, 1023, 1023}, {10, 9, -1},  {500, 500, -1}};
    for (const Case& c : cases)
        EXPECT_EQ(bits.FirstSet(c.a, c.b), c.expected) << c.a << ".." << c.b;
    EXPECT_TRUE(bits.Test(100));
    EXPECT_FALSE(bits.Test(99));
}

// Indices -1 and 1024 fall just outside 0..1023. Test raises TBitArrayException with this exact
// message and the numbers 0 and 230. Set, and FirstSet with an end of 1024, raise the same
// exception type.
TEST(StaticBitArrayTest, IndexOutsideRaisesTheRangeError) {
    TStaticBitArray<1024> bits;
    for (int32_t index : {-1, 1024}) {
        try {
            bits.Test(index);
            // This line runs only when Test did not throw, and the index is streamed so the report
            // shows which one.
            FAIL() << index;
        } catch (const TBitArrayException& e) {
            EXPECT_STREQ(e.Message(), "TStaticBitArray: Bit-Index out of range\n");
            EXPECT_EQ(e.Number1(), 0);
            EXPECT_EQ(e.Number2(), 230);
        }
    }
    EXPECT_THROW(bits.Set(1024), TBitArrayException);
    EXPECT_THROW(bits.FirstSet(0, 1024), TBitArrayException);
}

// --- Fixture: a medium's lists without a connect -------------------------------

class ListTest : public ::testing::Test {
protected:
    // Each test gets a new medium whose table setup is finished but which is never connected.
    // PrepareMedium must run before FinishTableSetup, and both must run before any list is used.
    ListTest() : medium(new TTestMedium) {
        medium->PrepareMedium();
        medium->FinishTableSetup();
    }
    // The medium is given up through Release, not delete.
    ~ListTest() override { medium->Release(); }

    // The pointer is dereferenced without a check, so only table numbers the medium has a list for
    // may be passed.
    TKdmLocalRecordList& List(uint32_t tableNo) { return *medium->ListByTableNo(tableNo); }

    // Each link is a fresh table link over `db`'s definition of the table, with its own criteria
    // and row buffer.
    std::unique_ptr<sql::CTableLink> Link(uint32_t tableNo) {
        return std::make_unique<sql::CTableLink>(*db.Table(tableNo), db.Engine());
    }
    // Crit appends one criterion to the link and returns it, so callers can still set `lower`,
    // `upper` or in-lists. The field is looked up by name, so the name must exist in the table.
    // The value is stored as both an integer and a double, so one call serves integer and floating
    // fields alike.
    static sql::CWithCrit& Crit(sql::CTableLink& link, const char* field, int32_t op,
                                int64_t value = 0) {
        sql::CWithCrit& c = link.Criteria().emplace_back();
        c.op = op;
        c.table = &link.Table();
        c.link = &link;
        c.field = link.Table().FindField(field);
        c.type = c.field->type;
        c.current.intValue = value;
        c.current.floatValue = double(value);
        return c;
    }
    // Key reads the key of whatever record the link's row buffer holds, which is the record
    // fetched last.
    static int64_t Key(const sql::CTableLink& link) { return RecordKey(link.RowBuffer()); }
    static void Add(TKdmLocalRecordList& list, const CRecord& r) {
        ASSERT_TRUE(list.AddRecord(r.Bytes().data(), uint32_t(r.Bytes().size())));
    }
    // Every key the list yields for the link, first to last.
    std::vector<int64_t> Scan(TKdmLocalRecordList& list, sql::CTableLink& link) {
        std::vector<int64_t> keys;
        int64_t position;
        for (bool f = list.FetchFirst(nullptr, &link, &position); f;
             f = list.FetchNext(nullptr, &link, position, &position))
            keys.push_back(position);
        return keys;
    }

    TTestMedium* medium;
    // The link's table definitions come from `db`, which is built from the recorder schema engine
    // and is separate from the medium's own lists.
    sql::CDatabaseStructure db{sql::RecorderSchemaEngine()};
};

// --- Key check ---------------------------------------------------------------

struct KeyNameCase {
    uint32_t tableNo;
    // `text` is the qualified name of the key member that the refusal message is expected to end
    // with.
    const char* text;
};

class KeyCheckTest : public ListTest, public ::testing::WithParamInterface<KeyNameCase> {};

// A zeroed record is one whose key the list reports as NULL. Both AddRecord and
// AddTranslatedRecord must refuse it with the same EException text and the numbers 0 and 0.
TEST_P(KeyCheckTest, NullKeyIsRefusedByBothWaysOfAdding) {
    const KeyNameCase& c = GetParam();
    TKdmLocalRecordList& list = List(c.tableNo);
    // The record buffer is sized with the list's own record size, so one test body serves every
    // table in the instantiation.
    std::vector<uint8_t> record(list.RecordSize(), 0);
    const int64_t before = list.RecordCount();
    for (bool translated : {false, true}) {
        try {
            if (translated) {
                // The translated path looks the source up in the translator, so source 0 is
                // registered before the record is offered.
                list.Translator().AddSource(0);
                list.AddTranslatedRecord(record.data(), uint32_t(record.size()), 0);
            } else {
                list.AddRecord(record.data(), uint32_t(record.size()));
            }
            // This line runs only when the add returned without raising.
            FAIL() << "no exception";
        } catch (const EException& e) {
            EXPECT_EQ(std::string(e.Message()),
                      std::string("Primary key must not be NULL: ") + c.text);
            EXPECT_EQ(e.Number1(), 0);
            EXPECT_EQ(e.Number2(), 0);
        }
    }
    // Neither refused attempt may have changed the record count.
    EXPECT_EQ(list.RecordCount(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, KeyCheckTest,
    ::testing::Values(KeyNameCase{kVideoChannels, "TKdmVideoChRecord.VideoChID"},
                      KeyNameCase{kRelays, "TKdmRelayRecord.TableID"},
                      KeyNameCase{kPictures, "TKdmPictureRecord.PicID"},
                      KeyNameCase{kLockEvents, "TKdmEventRecord.EventID"},
                      KeyNameCase{kDbeTables, "TKdmDbeTablesRecord.DbeTableID"}));

// --- Adding and blocks ---------------------------------------------------------

TEST_F(ListTest, KeysMustAscendForAddRecord) {
    // AddRecord requires each key to be greater than the last one added. Key 3 after 5 is rejected
    // by returning false, not by throwing, and 7 is then accepted, giving 2 records.
    TKdmLocalRecordList& list = List(kRingBuffers);
    bool added[3];
    int i = 0;
    for (int64_t key : {5, 3, 7}) {
        CRecord r(kRingBuffers);
        r.Int("RingID", key);
        added[i++] = list.AddRecord(r.Bytes().data(), uint32_t(r.Bytes().size()));
    }
    EXPECT_TRUE(added[0]);
    EXPECT_FALSE(added[1]);
    EXPECT_TRUE(added[2]);
    EXPECT_EQ(list.RecordCount(), 2);
    // Fetching needs FinishLoading first, and the scan shows that only the accepted keys 5 and 7
    // were stored.
    list.FinishLoading();
    auto link = Link(kRingBuffers);
    EXPECT_EQ(Scan(list, *link), (std::vector<int64_t>{5, 7}));

    // A negative key is also refused, shown here on a separate list that has no earlier records.
    TKdmLocalRecordList& other = List(kVideoChannels);
    CRecord negative(kVideoChannels);
    negative.Int("VideoChID", -1);
    EXPECT_FALSE(other.AddRecord(negative.Bytes().data(), uint32_t(negative.Bytes().size())));
}

// Lock events have a list by table number but none by table id, and their blocks hold 8 records.
TEST_F(ListTest, LockEventsStoresABlockOfEightAtOnceAndIsNotIndexed) {
    EXPECT_EQ(medium->ListByTableId(sql::kIdLockEvents), nullptr);
    TKdmLocalRecordList& list = List(kLockEvents);
    EXPECT_EQ(list.BlockRecords(), 8);
    // Adding the eighth record stores the full block at once, so the block count is already 1
    // before FinishLoading.
    for (int64_t key = 0; key < 8; ++key)
        Add(list, CRecord(kLockEvents).Int("EventID", key));
    EXPECT_EQ(list.BlockCount(), 1);
    // The ninth record opens a second block that is not counted until FinishLoading stores it. The
    // scan then sees all 9 records.
    Add(list, CRecord(kLockEvents).Int("EventID", 8));
    EXPECT_EQ(list.BlockCount(), 1);
    list.FinishLoading();
    EXPECT_EQ(list.BlockCount(), 2);
    auto link = Link(kLockEvents);
    EXPECT_EQ(Scan(list, *link).size(), 9u);
}

// Everything a list keeps of its blocks, and the block store's bytes.
struct StoredLists {
    // `entries` holds one byte image per block entry of each listed table in turn, and `store`
    // holds the whole block store. The defaulted == compares both.
    std::vector<std::vector<uint8_t>> entries;
    std::vector<uint8_t> store;
    bool operator==(const StoredLists&) const = default;
};

// Stored copies each entry's fields one by one into bytes, so the comparison covers those fields
// and no struct padding. encodedLength and recordCount are packed into one 64-bit value, followed
// by the code table.
StoredLists Stored(TTestMedium& m, std::initializer_list<uint32_t> tables) {
    StoredLists out;
    for (uint32_t t : tables) {
        const TKdmLocalRecordList& list = *m.ListByTableNo(t);
        for (int32_t b = 0; b < list.BlockCount(); ++b) {
            const TKdmBlockEntry& e = list.Block(b);
            std::vector<uint8_t> bytes(sizeof e.firstKey + 3 * sizeof(uint64_t) +
                                       sizeof e.codeTable);
            uint8_t* p = bytes.data();
            for (uint64_t v : {uint64_t(e.firstKey), e.summaryPosition, e.blockPosition,
                               uint64_t(e.encodedLength) << 32 | e.recordCount}) {
                std::memcpy(p, &v, sizeof v);
                p += sizeof v;
            }
            std::memcpy(p, e.codeTable, sizeof e.codeTable);
            out.entries.push_back(bytes);
        }
    }
    THugeStream& store = *m.LocalStore().blockStore;
    out.store.resize(size_t(store.Size()));
    // The store's position may be anywhere after writing, so it is set to the start before the
    // whole store is read back.
    store.Seek(THugeStream::kFromStart, 0);
    ReadBuffer(store, out.store.data(), int64_t(out.store.size()));
    return out;
}

// The same records are filled into two media. One stores its blocks directly. The other sends
// block writes through a TKdmBlockWriter while three lists interleave their blocks. The block
// entries, the store's bytes and a filtered scan must all come out identical.
TEST_F(ListTest, WriterThreadStoresWhatTheDirectPathStores) {
    // Two indexed lists and an unindexed one, their blocks interleaved in
    // the store as a load interleaves them; the last blocks stay open.
    auto fill = [](TTestMedium& m) {
        // The generator is seeded inside the lambda, so each call produces the same record
        // sequence for both media.
        std::mt19937 random(7);
        for (int64_t key = 0; key < 5000; ++key) {
            CRecord p(kPictures);
            // VideoChID takes values 0..15 and EventID changes every 9 keys. The date's day rises
            // every 3000 keys and its time is key*40 ms wrapped at one day. Blob offsets are 7000
            // apart, with sizes from 5000 to 7999.
            p.Int("PicID", key).Int("VideoChID", random() % 16).Int("EventID", key / 9);
            p.Date("PicTime", 9000 + uint32_t(key / 3000), uint32_t(key * 40 % 86400000));
            p.Blob("PicData", uint64_t(key) * 7000, 5000 + random() % 3000);
            m.ListByTableNo(kPictures)->AddRecord(p.Bytes().data(), uint32_t(p.Bytes().size()));
            // Events are added on every third key and lock events on every fiftieth, so blocks
            // from the three lists alternate in the store.
            if (key % 3 == 0) {
                CRecord e(kEvents);
                e.Int("EventID", key).Int("EventParam1", random() % 40);
                e.Text("EventText1", "name " + std::to_string(random() % 100));
                m.ListByTableNo(kEvents)->AddRecord(e.Bytes().data(), uint32_t(e.Bytes().size()));
            }
            if (key % 50 == 0) {
                CRecord l(kLockEvents);
                l.Int("EventID", key);
                m.ListByTableNo(kLockEvents)
                    ->AddRecord(l.Bytes().data(), uint32_t(l.Bytes().size()));
            }
        }
    };
    // The custom deleter releases the direct medium the same way the fixture releases its own.
    std::unique_ptr<TTestMedium, void (*)(TTestMedium*)> direct(
        new TTestMedium, [](TTestMedium* m) { m->Release(); });
    direct->PrepareMedium();
    direct->FinishTableSetup();
    fill(*direct);
    {
        // The writer is attached to the store only while filling. It is detached and finished
        // before FinishLoading, so the last open blocks are stored with no writer set on either
        // medium.
        TKdmBlockWriter writer(*medium->LocalStore().blockStore);
        medium->LocalStore().writer = &writer;
        fill(*medium);
        medium->LocalStore().writer = nullptr;
        writer.Finish();
    }
    for (TTestMedium* m : {direct.get(), medium})
        for (uint32_t t : {kPictures, kEvents, kLockEvents})
            m->ListByTableNo(t)->FinishLoading();
    // More than four picture blocks are required, so the comparison covers several interleaved
    // blocks, not only the final ones.
    ASSERT_GT(medium->ListByTableNo(kPictures)->BlockCount(), 4);
    EXPECT_TRUE(Stored(*medium, {kPictures, kEvents, kLockEvents}) ==
                Stored(*direct, {kPictures, kEvents, kLockEvents}));
    auto link = Link(kPictures);
    // VideoChID = 3 matches about one record in 16, roughly 300 of 5000. That is enough to clear
    // the check for more than 100 keys and to span several blocks.
    Crit(*link, "VideoChID", sql::coEqual, 3);
    auto directLink = Link(kPictures);
    Crit(*directLink, "VideoChID", sql::coEqual, 3);
    const std::vector<int64_t> keys = Scan(List(kPictures), *link);
    EXPECT_GT(keys.size(), 100u);
    EXPECT_EQ(keys, Scan(*direct->ListByTableNo(kPictures), *directLink));
}

// A store whose writes fail as a full disk makes them fail.
class FailingStore : public THugeStream {
public:
    // FailingStore only counts bytes. Seek ignores its arguments and Read yields nothing. A write
    // that would take the total past 4096 bytes raises the disk-full EException with numbers 28
    // and 100.
    int64_t Size() override { return size; }
    int64_t Seek(int32_t, int64_t) override { return size; }
    int32_t Read(void*, int32_t) override { return 0; }
    int32_t Write(const void*, int32_t count) override {
        if (size + count > 4096)
            throw EException("THugeStream: write error.\nNo space left on device", 28, 100);
        size += count;
        return count;
    }
    int64_t size = 0;
};

// The writer must raise the store's exception with its message and numbers unchanged, whether the
// exception comes out of Submit or out of Finish. The store is shared by both rounds, so in the
// second round it is already almost full and the first block write fails.
TEST(BlockWriterTest, AFailedWriteIsRaisedAsItWasRaised) {
    FailingStore store;
    auto submitAll = [&](TKdmBlockWriter& writer) {
        std::mt19937 random(3);
        for (int i = 0; i < 40; ++i) {
            // Each job carries 64 records of 40 bytes, and Submit takes ownership of the job.
            auto job = writer.NewJob();
            job->recordCount = 64;
            job->recordSize = 40;
            job->records.resize(64 * 40);
            for (uint8_t& b : job->records)
                b = uint8_t(random()); // incompressible: a few blocks fill the store
            writer.Submit(std::move(job));
        }
        writer.Finish();
    };
    // With `finish` true, a second Finish after the failure must raise again. With `finish` false,
    // the writer is destroyed straight after the failure.
    for (bool finish : {true, false}) {
        TKdmBlockWriter writer(store);
        try {
            submitAll(writer);
            FAIL() << "no exception";
        } catch (const EException& e) {
            EXPECT_STREQ(e.Message(), "THugeStream: write error.\nNo space left on device");
            EXPECT_EQ(e.Number1(), 28);
            EXPECT_EQ(e.Number2(), 100);
        }
        if (finish) {
            EXPECT_THROW(writer.Finish(), EException);
        }
        // Destroyed after the failure: joins without raising.
    }
}

// After FinishLoading on an empty list, every kind of fetch returns false and leaves `position` at
// 99.
TEST_F(ListTest, EmptyListFindsNothing) {
    TKdmLocalRecordList& list = List(kPictures);
    list.FinishLoading();
    auto link = Link(kPictures);
    int64_t position = 99;
    EXPECT_FALSE(list.FetchFirst(nullptr, link.get(), &position));
    EXPECT_FALSE(list.FetchLast(nullptr, link.get(), &position));
    EXPECT_FALSE(list.FetchNext(nullptr, link.get(), 5, &position));
    EXPECT_FALSE(list.FetchPrior(nullptr, link.get(), 5, &position));
    // The key argument is a presence flag byte followed by the key's bytes.
    uint8_t key[9] = {kPresent, 5};
    EXPECT_FALSE(list.FetchByKey(nullptr, link.get(), key, false, &position));
    EXPECT_EQ(position, 99);
}

// --- Searches across blocks with filters -----------------------------------------

class NavigationTest : public ListTest {
protected:
    // The list holds 3000 even keys, 0 to 5998, which make three blocks of 1024. Every seventh
    // record is archived.
    void SetUp() override {
        TKdmLocalRecordList& list = List(kPictures);
        for (int64_t key = 0; key < 6000; key += 2)
            Add(list, CRecord(kPictures).Int("PicID", key).Int("PicArchived", Archived(key)));
        list.FinishLoading();
        ASSERT_EQ(list.BlockCount(), 3);
    }
    // For example, key 14 gives 7 % 7 = 0 and is archived, while key 16 gives 8 % 7 = 1 and is
    // not.
    static int Archived(int64_t key) { return (key / 2) % 7 == 0 ? 1 : 0; }
    // The oracle: the nearest stored key beyond k that passes.
    static int64_t Expected(int64_t k, bool forward, bool filtered) {
        if (forward) {
            for (int64_t key = std::max<int64_t>(0, k + 1); key < 6000; ++key)
                if (key % 2 == 0 && (!filtered || Archived(key) == 1))
                    return key;
        } else {
            for (int64_t key = std::min<int64_t>(5998, k - 1); key >= 0; --key)
                if (key % 2 == 0 && (!filtered || Archived(key) == 1))
                    return key;
        }
        return -100;
    }
};

// Starting points include odd, negative and out-of-range keys and both sides of each block
// boundary. They are tried with and without an archived filter, so the search must skip failing
// records and move on into neighbouring blocks.
TEST_F(NavigationTest, NextAndPriorSkipFailingRecordsAcrossBlocks) {
    TKdmLocalRecordList& list = List(kPictures);
    for (bool filtered : {false, true}) {
        auto link = Link(kPictures);
        if (filtered)
            Crit(*link, "PicArchived", sql::coEqual, 1);
        // Block boundaries lie at keys 2048 and 4096.
        for (int64_t k : {-5, 0, 1, 13, 2045, 2046, 2047, 2048, 4095, 4096, 5997, 5998, 99999}) {
            for (bool forward : {true, false}) {
                int64_t position = -100;
                bool found = forward ? list.FetchNext(nullptr, link.get(), k, &position)
                                     : list.FetchPrior(nullptr, link.get(), k, &position);
                int64_t expected = Expected(k, forward, filtered);
                EXPECT_EQ(found ? position : -100, expected)
                    << "k=" << k << " forward=" << forward << " filtered=" << filtered;
                // A successful fetch must also leave that same record in the link's row buffer.
                if (found) {
                    EXPECT_EQ(Key(*link), position);
                }
            }
        }
    }
}

// FetchByKey finds a key only when it is stored and its record passes the criteria. 14 and 4172
// (2086 % 7 = 0) pass. 16 is stored but not archived. 15, 6000 and -3 are not stored.
TEST_F(NavigationTest, KeyLookupHonoursTheCriteria) {
    TKdmLocalRecordList& list = List(kPictures);
    auto link = Link(kPictures);
    Crit(*link, "PicArchived", sql::coEqual, 1);
    struct Case {
        int64_t key;
        bool found;
    } cases[] = {{14, true}, {16, false}, {15, false}, {4172, true}, {6000, false}, {-3, false}};
    for (const Case& c : cases) {
        // The lookup key is a presence flag byte followed by the 8 key bytes.
        uint8_t storage[9] = {kPresent};
        std::memcpy(storage + 1, &c.key, 8);
        int64_t position = -100;
        EXPECT_EQ(list.FetchByKey(nullptr, link.get(), storage, false, &position), c.found)
            << c.key;
        if (c.found) {
            EXPECT_EQ(position, c.key);
        }
    }
}

// Each case describes one criterion on PicID: its operator and values, the number of rows the scan
// must return, and how many blocks that scan may decode.
struct KeyRangeCase {
    const char* name;
    int32_t op;
    int64_t value, lower, upper;
    size_t rows;
    uint64_t decoded;
};

class KeyRangeTest : public ListTest, public ::testing::WithParamInterface<KeyRangeCase> {};

// Criteria on the key decide from the block directory which blocks to open.
TEST_P(KeyRangeTest, OnlyBlocksThatMayHoldTheKeysAreDecoded) {
    const KeyRangeCase& c = GetParam();
    TKdmLocalRecordList& list = List(kPictures);
    // Keys 0..3071 fill exactly three blocks: 0..1023, 1024..2047 and 2048..3071.
    for (int64_t key = 0; key < 3 * 1024; ++key)
        Add(list, CRecord(kPictures).Int("PicID", key));
    list.FinishLoading();
    auto link = Link(kPictures);
    sql::CWithCrit& crit = Crit(*link, "PicID", c.op, c.value);
    crit.lower.intValue = c.lower;
    crit.upper.intValue = c.upper;
    // Taking the difference of the counter counts only the blocks decoded by this one scan.
    uint64_t before = list.DecodedBlocks();
    EXPECT_EQ(Scan(list, *link).size(), c.rows);
    EXPECT_EQ(list.DecodedBlocks() - before, c.decoded);
}

// The block directory alone must rule blocks out. Nothing lies above 3071 or below 0, and a key is
// never NULL, so no block is decoded. Between 1000 and 1100 covers 101 keys in two blocks. With
// the upper bound open, 1000..1023 gives 24 keys, all in the first block.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyRangeTest,
    ::testing::Values(KeyRangeCase{"LastOfFirstBlock", sql::coEqual, 1023, 0, 0, 1, 1},
                      KeyRangeCase{"FirstOfSecondBlock", sql::coEqual, 1024, 0, 0, 1, 1},
                      KeyRangeCase{"BeyondTheEnd", sql::coGreater, 3071, 0, 0, 0, 0},
                      KeyRangeCase{"BelowTheStart", sql::coLess, 0, 0, 0, 0, 0},
                      KeyRangeCase{"AcrossABoundary", sql::coBetween, 0, 1000, 1100, 101, 2},
                      KeyRangeCase{"UpperOpenAtABoundary", sql::coBetween + 1, 0, 1000, 1024, 24,
                                   1},
                      KeyRangeCase{"KeyIsNeverNull", sql::coIsNull, 0, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<KeyRangeCase>& info) { return info.param.name; });

// The loads run 0,1,0,1,2,0 under cache limits from 0 to 3. With limit 0 or 1, every load differs
// from the one before, so all 6 decode. With limit 2, blocks 0 and 1 are decoded and then reused,
// 2 displaces 0, and 0 is decoded again, 4 in all. With limit 3, each block decodes once.
TEST_F(ListTest, DecodedBlocksAreKeptWithinTheirLimit) {
    TKdmLocalRecordList& list = List(kPictures);
    for (int64_t key = 0; key < 3 * 1024; ++key)
        Add(list, CRecord(kPictures).Int("PicID", key).Int("PicCompAlg", int32_t(key)));
    list.FinishLoading();
    struct Case {
        int32_t limit;
        uint64_t decoded;
    } cases[] = {{0, 6}, {1, 6}, {2, 4}, {3, 3}};
    for (const Case& c : cases) {
        list.SetBlockCache(c.limit);
        uint64_t before = list.DecodedBlocks();
        for (int32_t block : {0, 1, 0, 1, 2, 0}) {
            // LoadRecordBlock returns the number of records in the loaded block, 1024 for each
            // block here.
            int32_t count = list.LoadRecordBlock(block);
            ASSERT_EQ(count, 1024);
            // The block's records, whichever buffer holds them.
            EXPECT_EQ(RecordKey(list.CachedRecord(5)), block * 1024 + 5);
        }
        EXPECT_EQ(list.DecodedBlocks() - before, c.decoded) << "limit " << c.limit;
    }
}

// A walk through more blocks than the cache keeps stops cycling the cache
// after its first blocks: they are still there afterwards, where plain
// least-recently-used would hold the walk's last blocks.
TEST_F(ListTest, AWalkDoesNotCycleTheDecodedBlocks) {
    TKdmLocalRecordList& list = List(kPictures);
    // Eight full blocks are loaded, which is far more than the cache of 2 can hold during a walk.
    for (int64_t key = 0; key < 8 * 1024; ++key)
        Add(list, CRecord(kPictures).Int("PicID", key));
    list.FinishLoading();
    struct Case {
        std::vector<int32_t> walk, again;
        uint64_t decoded; // for loading `again`
    } cases[] = {
        {{0, 1, 2, 3, 4, 5, 6, 7}, {1, 2}, 0},
        {{7, 6, 5, 4, 3, 2, 1, 0}, {6, 5}, 0},
        {{0, 1, 5, 3}, {0, 1}, 2}, // no walk: 0 and 1 made room for 5 and 3
    };
    // Each case sets the cache to 2, walks its blocks, then counts the decodes needed to load
    // `again`. Zero decodes means both blocks were still cached.
    for (const Case& c : cases) {
        list.SetBlockCache(2);
        for (int32_t block : c.walk) {
            ASSERT_EQ(list.LoadRecordBlock(block), 1024);
            EXPECT_EQ(RecordKey(list.CachedRecord(7)), block * 1024 + 7);
        }
        uint64_t before = list.DecodedBlocks();
        for (int32_t block : c.again) {
            ASSERT_EQ(list.LoadRecordBlock(block), 1024);
            EXPECT_EQ(RecordKey(list.CachedRecord(7)), block * 1024 + 7);
        }
        EXPECT_EQ(list.DecodedBlocks() - before, c.decoded) << c.walk.front();
    }
}

// --- Outer key lookup ----------------------------------------------------------

struct OuterCase {
    // Each case gives a lookup key that is NULL when `keyPresent` is false, an optional criterion
    // on EventKind, whether the outer lookup must succeed, and whether the row it leaves must be
    // the null row.
    const char* name;
    bool keyPresent;
    int64_t key;
    int32_t op; // -1: no criterion
    int64_t value;
    bool found;
    bool nullRow;
};

class OuterLookupTest : public ListTest, public ::testing::WithParamInterface<OuterCase> {};

// The list holds a single event, key 4 with kind 5. In an outer lookup, a NULL or missing key
// yields a null row, which is returned only if it passes the criteria: IsNull passes and Equal 5
// fails. The last case shows that a present key whose record fails IsNull also yields the null
// row.
TEST_P(OuterLookupTest, MissingOrNullKeyGivesTheNullRowWhenItPasses) {
    const OuterCase& c = GetParam();
    TKdmLocalRecordList& list = List(kEvents);
    Add(list, CRecord(kEvents).Int("EventID", 4).Int("EventKind", 5));
    list.FinishLoading();
    auto link = Link(kEvents);
    if (c.op >= 0)
        Crit(*link, "EventKind", c.op, c.value);
    // The first byte is the key's presence flag, and 0 makes the lookup key NULL.
    uint8_t storage[9] = {uint8_t(c.keyPresent ? kPresent : 0)};
    std::memcpy(storage + 1, &c.key, 8);
    int64_t position = -100;
    EXPECT_EQ(list.FetchByKey(nullptr, link.get(), storage, true, &position), c.found);
    if (c.found) {
        // A row without a key in the link's buffer is how the null row shows.
        EXPECT_EQ(RecordKeyPresent(link->RowBuffer()), !c.nullRow);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OuterLookupTest,
    ::testing::Values(OuterCase{"NullKeyIsNullPasses", false, 0, sql::coIsNull, 0, true, true},
                      OuterCase{"NullKeyEqualFails", false, 0, sql::coEqual, 5, false, false},
                      OuterCase{"MissingKeyNoCriteria", true, 9, -1, 0, true, true},
                      OuterCase{"MissingKeyIsNull", true, 9, sql::coIsNull, 0, true, true},
                      OuterCase{"MissingKeyEqualFails", true, 9, sql::coEqual, 5, false, false},
                      OuterCase{"PresentKeyEqualPasses", true, 4, sql::coEqual, 5, true, false},
                      OuterCase{"PresentKeyIsNullGivesNullRow", true, 4, sql::coIsNull, 0, true,
                                true}),
    [](const ::testing::TestParamInfo<OuterCase>& info) { return info.param.name; });

// --- Summaries -------------------------------------------------------------------

TEST_F(ListTest, ByteSummarySkipsBlocksWhereNoValueCanPass) {
    // Only record 1500, in block 1, is archived. The summaries of blocks 0 and 2 hold only 0, so
    // NotEqual 0 cannot pass there, and exactly one block is decoded.
    TKdmLocalRecordList& list = List(kPictures);
    // Block 0 all 0, block 1 holds 0 and 1, block 2 all 0.
    for (int64_t key = 0; key < 3 * 1024; ++key)
        Add(list, CRecord(kPictures).Int("PicID", key).Int("PicArchived", key == 1500 ? 1 : 0));
    list.FinishLoading();
    auto link = Link(kPictures);
    Crit(*link, "PicArchived", sql::coNotEqual, 0);
    uint64_t before = list.DecodedBlocks();
    EXPECT_EQ(Scan(list, *link), (std::vector<int64_t>{1500}));
    EXPECT_EQ(list.DecodedBlocks() - before, 1u);
}

// Each case gives an operator and value on PicTopField and the number of rows the scan must
// return.
struct ByteEdgeCase {
    int32_t op;
    int64_t value;
    size_t expected;
};

class ByteEdgeTest : public ListTest, public ::testing::WithParamInterface<ByteEdgeCase> {};

// PicTopField is 0 for the first 1024 records and 255 for the other 1024. Comparing at or past a
// byte's limits must filter correctly: < 0 and > 255 match nothing, while NotEqual 255 keeps the
// 1024 zeros.
TEST_P(ByteEdgeTest, EdgeValuesOfAByteFieldFilterWithoutError) {
    const ByteEdgeCase& c = GetParam();
    TKdmLocalRecordList& list = List(kPictures);
    for (int64_t key = 0; key < 2048; ++key)
        Add(list, CRecord(kPictures).Int("PicID", key).Int("PicTopField", key < 1024 ? 0 : 255));
    list.FinishLoading();
    auto link = Link(kPictures);
    Crit(*link, "PicTopField", c.op, c.value);
    EXPECT_EQ(Scan(list, *link).size(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ByteEdgeTest,
                         ::testing::Values(ByteEdgeCase{sql::coLess, 0, 0},
                                           ByteEdgeCase{sql::coGreater, 255, 0},
                                           ByteEdgeCase{sql::coGreaterEqual, 255, 1024},
                                           ByteEdgeCase{sql::coLessEqual, 0, 1024},
                                           ByteEdgeCase{sql::coEqual, 255, 1024},
                                           ByteEdgeCase{sql::coNotEqual, 255, 1024},
                                           ByteEdgeCase{sql::coIsNull, 0, 0},
                                           ByteEdgeCase{sql::coIsNotNull, 0, 2048}));

// `possible` is what MayMatch must answer for a summary whose values run from 1 to 3.
struct RangeCase {
    const char* name;
    int32_t op;
    double value, lower, upper;
    bool possible;
};

class HashedSummaryTest : public ::testing::TestWithParam<RangeCase> {};

// Once more distinct values arrive than the 17 the summary lists, it switches to hashed mode. As
// the test name states, its answers then follow the minimum 1 and maximum 3. Adding 3.0 a second
// time must not change that.
TEST_P(HashedSummaryTest, MinimumOneMaximumThree) {
    const RangeCase& c = GetParam();
    // 21 distinct values from 1 to 3: beyond the 17 a list holds.
    THugeHashField<TKdmDoubleField, 17> summary;
    for (int i = 0; i <= 20; ++i) {
        TKdmDoubleField f{};
        f.Set(1.0 + i * 0.1);
        summary.Add(f);
    }
    TKdmDoubleField three{};
    three.Set(3.0);
    summary.Add(three);
    ASSERT_TRUE(summary.hashed);
    sql::CWithCrit crit;
    crit.op = c.op;
    crit.type = sql::kTypeDouble;
    crit.current.floatValue = c.value;
    crit.lower.floatValue = c.lower;
    crit.upper.floatValue = c.upper;
    // An In criterion is given both a single value and a range, so a match can come from either
    // one.
    if (c.op == sql::coIn) {
        crit.inValues.push_back({sql::TCritValue{0, c.value, {}}});
        crit.inRanges.push_back({sql::TCritValue{0, c.lower, {}}, sql::TCritValue{0, c.upper, {}}});
    }
    EXPECT_EQ(summary.MayMatch(crit), c.possible);
}

// For example, NotBetween 0..4 cannot match because every value lies inside that range. Between
// with an open upper bound at 1 excludes 1 itself and cannot match. IsNull cannot match because no
// NULL value was added.
INSTANTIATE_TEST_SUITE_P(
    Cases, HashedSummaryTest,
    ::testing::Values(RangeCase{"NotEqualTwo", sql::coNotEqual, 2, 0, 0, true},
                      RangeCase{"NotBetweenTwoAndTwo", sql::coBetween + 4, 0, 2, 2, true},
                      RangeCase{"EqualFive", sql::coEqual, 5, 0, 0, false},
                      RangeCase{"AboveThree", sql::coGreater, 3, 0, 0, false},
                      RangeCase{"AtLeastThree", sql::coGreaterEqual, 3, 0, 0, true},
                      RangeCase{"BelowOne", sql::coLess, 1, 0, 0, false},
                      RangeCase{"AtMostOne", sql::coLessEqual, 1, 0, 0, true},
                      RangeCase{"BetweenAbove", sql::coBetween, 0, 3.5, 4, false},
                      RangeCase{"BetweenUpperOpenAtOne", sql::coBetween + 1, 0, 0, 1, false},
                      RangeCase{"BetweenOverlapping", sql::coBetween, 0, 2.5, 9, true},
                      RangeCase{"NotBetweenAround", sql::coBetween + 4, 0, 0, 4, false},
                      RangeCase{"InOutside", sql::coIn, 5, 4, 6, false},
                      RangeCase{"InRangeMeets", sql::coIn, 5, 2.5, 9, true},
                      RangeCase{"IsNull", sql::coIsNull, 0, 0, 0, false},
                      RangeCase{"IsNotNull", sql::coIsNotNull, 0, 0, 0, true},
                      RangeCase{"NotIn", sql::coNotIn, 2, 1, 3, true}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return info.param.name; });

// Whatever the criteria, skipping by summaries never loses a record that
// the row filter accepts.
TEST_F(ListTest, SummariesNeverHideAPassingRecord) {
    // The test fills 4000 events with random values. Then 300 rounds each apply one random
    // criterion, and the scan, which uses summaries to skip blocks, must return exactly the keys
    // whose records PassesCriteria accepts.
    TKdmLocalRecordList& list = List(kEvents);
    std::mt19937 rng(7);
    std::vector<std::vector<uint8_t>> records;
    for (int64_t key = 0; key < 4000; ++key) {
        CRecord r(kEvents);
        r.Int("EventID", key);
        // Runs of similar values, so that blocks differ.
        int64_t zone = key / 700;
        if (rng() % 10 != 0)
            r.Int("EventTypeID", zone * 3 + rng() % 3);
        r.Int("EventKind", int32_t(rng() % (zone + 2)) - 1);
        r.Date("EventStartTime", uint32_t(730000 + zone), uint32_t(rng() % 86400000));
        r.Int("EventLogicalRing", int64_t(rng() % (zone * 40 + 2)));
        if (zone % 2 == 0)
            r.Text("EventText1", std::string(1 + rng() % 5, char('a' + zone + rng() % 3)));
        r.Real("EventDouble1", zone * 10 + (rng() % 1000) / 100.0);
        r.Int("EventParam1", int64_t(rng() % 40) * (zone + 1));
        records.push_back(r.Bytes());
        Add(list, r);
    }
    list.FinishLoading();
    const char* fields[] = {"EventTypeID", "EventKind",    "EventStartTime", "EventLogicalRing",
                            "EventText1",  "EventDouble1", "EventParam1"};
    const int32_t ops[] = {
        sql::coIsNull,      sql::coIsNotNull, sql::coEqual, sql::coNotEqual, sql::coGreaterEqual,
        sql::coLessEqual,   sql::coGreater,   sql::coLess,  sql::coBetween,  sql::coBetween + 3,
        sql::coBetween + 4, sql::coIn,        sql::coNotIn};
    for (int round = 0; round < 300; ++round) {
        auto link = Link(kEvents);
        const char* field = fields[rng() % std::size(fields)];
        sql::CWithCrit& c = Crit(*link, field, ops[rng() % std::size(ops)]);
        auto value = [&](sql::TCritValue& v) {
            switch (c.type) {
            case sql::kTypeDateTime:
                // The date value holds the day in the high 32 bits and the milliseconds in the low
                // 32 bits. Days 730000..730006 overlap the stored days 730000..730005.
                v.intValue = int64_t((uint64_t(730000 + rng() % 7) << 32) | (rng() % 86400000));
                break;
            case sql::kTypeDouble:
                v.floatValue = (rng() % 8000) / 100.0;
                break;
            case sql::kTypeVarChar:
                v.text = std::string(1 + rng() % 4, char('a' + rng() % 8));
                break;
            default:
                // Integer values run from -2 to 297, which covers the stored ranges and goes a
                // little past them at both ends.
                v.intValue = int64_t(rng() % 300) - 2;
                break;
            }
        };
        value(c.current);
        value(c.lower);
        value(c.upper);
        // Each criterion gets two single values and two ranges, so the In and NotIn operators have
        // lists to work on.
        for (int i = 0; i < 2; ++i) {
            sql::CInListVal single;
            value(single.value);
            c.inValues.push_back(single);
            sql::CInListBound range;
            value(range.lower);
            value(range.upper);
            c.inRanges.push_back(range);
        }
        std::vector<int64_t> expected;
        // Keys were 0..3999 in order, so a record's index in `records` is also its key.
        for (size_t i = 0; i < records.size(); ++i)
            if (sql::PassesCriteria(link->Criteria(), records[i].data(), list.RecordSize()))
                expected.push_back(int64_t(i));
        EXPECT_EQ(Scan(list, *link), expected) << field << " op " << c.op;
    }
}

// --- Physical layouts ----------------------------------------------------------

TEST_F(ListTest, PhysicalLayoutIsMappedByNameAndShortRecordsReadAsNull) {
    TKdmLocalRecordList& list = List(kRingBuffers);
    // Another order, other offsets, a field the schema lacks, RingActive missing,
    // RingSize stored as a signed integer.
    list.SetPhysicalLayout(60);
    // "ringsize" and "RINGID" still bind to RingSize and RingID, so matching by name ignores case.
    list.AddPhysicalField(sql::kTypeInteger, 0, 0, "ringsize");
    list.AddPhysicalField(sql::kTypeByte, 5, 0, "Unknown");
    list.AddPhysicalField(sql::kTypeHugeInt, 7, 0, "RINGID");
    list.AddPhysicalField(sql::kTypeVarChar, 16, 32, "RingName");
    const sql::TKdmStructTableDef& t = sql::CatalogueTable(kRingBuffers);
    for (uint32_t f = 0; f < t.fieldCount; ++f)
        list.BindPhysicalField(t.fields[f]);

    // Each field starts with a flag byte. RingSize's value -1 sits at 1..4 and the Unknown flag at
    // 5. The key's flag is at 7 with the key at 8..15. RingName's flag is at 16, its length 3 at
    // 18 and its text from 19.
    auto physical = [](int64_t key, bool active) {
        std::vector<uint8_t> p(60, 0);
        p[0] = kPresent;
        int32_t size = -1;
        std::memcpy(&p[1], &size, 4);
        p[5] = active ? kPresent : 0;
        p[7] = kPresent;
        std::memcpy(&p[8], &key, 8);
        p[16] = kPresent;
        p[18] = 3;
        std::memcpy(&p[19], "abc", 3);
        return p;
    };
    std::vector<uint8_t> full = physical(1, true), shortOne = physical(2, true);
    // The 30-byte record ends inside RingName, which starts at 16 and spans 32 bytes.
    ASSERT_TRUE(list.AddRecord(full.data(), 60));
    // Cut inside RingName: that field reads as NULL, the rest is there.
    ASSERT_TRUE(list.AddRecord(shortOne.data(), 30));
    list.FinishLoading();
    auto link = Link(kRingBuffers);
    int64_t position;
    ASSERT_TRUE(list.FetchFirst(nullptr, link.get(), &position));
    // `r` points into the link's row buffer, so after each fetch it shows the row just fetched.
    const auto* r = reinterpret_cast<const TKdmRingbufferRecord*>(link->RowBuffer());
    EXPECT_EQ(r->RingID.Get(), 1);
    // The signed -1 is read through the schema's unsigned RingSize as 0xFFFFFFFF.
    EXPECT_EQ(r->RingSize.Get(), 0xFFFFFFFFu);
    EXPECT_FALSE(r->RingActive.Present());
    EXPECT_EQ(std::string(r->RingName.text, r->RingName.length), "abc");
    ASSERT_TRUE(list.FetchNext(nullptr, link.get(), position, &position));
    EXPECT_EQ(r->RingID.Get(), 2);
    EXPECT_FALSE(r->RingName.Present());
    EXPECT_TRUE(r->RingSize.Present());
}

// A HugeInt stored value cannot be bound to RingSize, and binding raises with this message.
// AddPhysicalField also raises when given the QWord type.
TEST_F(ListTest, IncompatiblePhysicalTypeIsRefused) {
    TKdmLocalRecordList& list = List(kRingBuffers);
    list.SetPhysicalLayout(20);
    list.AddPhysicalField(sql::kTypeHugeInt, 0, 0, "RingSize");
    const sql::TKdmStructTableDef& t = sql::CatalogueTable(kRingBuffers);
    try {
        for (uint32_t f = 0; f < t.fieldCount; ++f)
            list.BindPhysicalField(t.fields[f]);
        FAIL() << "no exception";
    } catch (const EException& e) {
        EXPECT_STREQ(
            e.Message(),
            "TKdmLocalRecordList::BindPhysicalField: FieldType of RingSize does not match.");
    }
    EXPECT_THROW(list.AddPhysicalField(sql::kTypeQWord, 0, 0, "X"), EException);
}

TEST_F(ListTest, DamagedBlockIsReportedAndUsedAsDecoded) {
    kdm::test::DiagCapture capture;
    TKdmLocalRecordList& list = List(kRingBuffers);
    // Ten records fit in a single block.
    for (int64_t key = 0; key < 10; ++key)
        Add(list, CRecord(kRingBuffers).Int("RingID", key));
    list.FinishLoading();
    THugeStream& store = *list.Store().blockStore;
    // The first two bytes of block 0 are overwritten in the store, after FinishLoading has placed
    // the block there.
    store.Seek(THugeStream::kFromStart, int64_t(list.Block(0).blockPosition));
    uint8_t garbage[2] = {0xEE, 0xEE};
    WriteBuffer(store, garbage, 2);
    auto link = Link(kRingBuffers);
    int64_t position;
    // Only the report matters here: the damage must be written to the diagnostic output as this
    // line. The result of the fetch is not checked.
    list.FetchFirst(nullptr, link.get(), &position);
    EXPECT_NE(capture.Text().find("TKdmLocalRecordList::LoadRecordBlock: Damaged compressed "
                                  "record block detected.\n"),
              std::string::npos);
}

// --- Serial-number translation -------------------------------------------------

class TranslationTest : public ListTest {
protected:
    // Every translation test registers sources 0 and 1 with the medium before adding records.
    void SetUp() override {
        medium->AddSource(0);
        medium->AddSource(1);
    }
    void AddT(uint32_t tableNo, const CRecord& r, int32_t source) {
        medium->ListByTableNo(tableNo)->AddTranslatedRecord(r.Bytes().data(),
                                                            uint32_t(r.Bytes().size()), source);
    }
    // The stored records of a table, by new key.
    std::vector<std::vector<uint8_t>> Rows(uint32_t tableNo) {
        TKdmLocalRecordList& list = List(tableNo);
        list.FinishLoading();
        auto link = Link(tableNo);
        std::vector<std::vector<uint8_t>> rows;
        int64_t position;
        for (bool f = list.FetchFirst(nullptr, link.get(), &position); f;
             f = list.FetchNext(nullptr, link.get(), position, &position))
            rows.emplace_back(link->RowBuffer(), link->RowBuffer() + list.RecordSize());
        return rows;
    }
    static const TKdmPictureRecord& Pic(const std::vector<uint8_t>& row) {
        return *reinterpret_cast<const TKdmPictureRecord*>(row.data());
    }
};

// Events receive new keys 0, 1 and 2 in the order they are added. Source 1's picture 17 becomes 0,
// its EventID 5 becomes 1, and its RefPicID to itself becomes 0. Source 0's picture 17 becomes 1
// with EventID 0. Picture 20 refers to event 30 before it exists, so EventID is NULL and a line is
// reported. Picture 22's RefPicID 20 becomes 2. RefPicID 99 has no match and is reported.
TEST_F(TranslationTest, OverlappingSourcesGetDistinctKeysAndForeignKeysFollowTheirSource) {
    kdm::test::DiagCapture capture;
    AddT(kEvents, CRecord(kEvents).Int("EventID", 5), 0);
    AddT(kEvents, CRecord(kEvents).Int("EventID", 5), 1);
    AddT(kEvents, CRecord(kEvents).Int("EventID", 9), 1);
    // Source 1's picture 17 before source 0's; each points to its own event 5.
    AddT(kPictures, CRecord(kPictures).Int("PicID", 17).Int("EventID", 5).Int("RefPicID", 17), 1);
    AddT(kPictures, CRecord(kPictures).Int("PicID", 17).Int("EventID", 5), 0);
    // Before its event (same source): NULL and one line.
    AddT(kPictures, CRecord(kPictures).Int("PicID", 20).Int("EventID", 30), 0);
    AddT(kEvents, CRecord(kEvents).Int("EventID", 30), 0);
    // A NULL foreign key stays NULL and writes nothing.
    AddT(kPictures, CRecord(kPictures).Int("PicID", 21).Null("EventID"), 0);
    // Earlier picture of the same source: translated; a later one: NULL.
    AddT(kPictures, CRecord(kPictures).Int("PicID", 22).Int("RefPicID", 20), 0);
    AddT(kPictures, CRecord(kPictures).Int("PicID", 23).Int("RefPicID", 99), 0);

    auto pics = Rows(kPictures);
    ASSERT_EQ(pics.size(), 6u);
    // New keys 0, 1, ... in the order of adding, whatever the source.
    for (size_t i = 0; i < pics.size(); ++i)
        EXPECT_EQ(Pic(pics[i]).PicID.Get(), int64_t(i));
    EXPECT_EQ(Pic(pics[0]).EventID.Get(), 1);  // source 1's event 5
    EXPECT_EQ(Pic(pics[0]).RefPicID.Get(), 0); // itself
    EXPECT_EQ(Pic(pics[1]).EventID.Get(), 0);  // source 0's event 5
    EXPECT_FALSE(Pic(pics[2]).EventID.Present());
    EXPECT_FALSE(Pic(pics[3]).EventID.Present());
    EXPECT_EQ(Pic(pics[4]).RefPicID.Get(), 2);
    EXPECT_FALSE(Pic(pics[5]).RefPicID.Present());
    EXPECT_EQ(Rows(kEvents).size(), 4u); // the late event 30 still got its key (3)

    // The count of "Untranslatable foreign key." lines in the captured output must match the two
    // failures traced above.
    std::string text = capture.Text();
    size_t lines = 0;
    for (size_t at = text.find("Untranslatable foreign key."); at != std::string::npos;
         at = text.find("Untranslatable foreign key.", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u); // EventID 30 early and RefPicID 99
}

// The 257 rings from source 1 receive new keys 0..256, and source 0's ring 7 receives 257. The
// picture's byte-sized PicLogicalRing from source 0 therefore holds 257 & 0xFF, which is 1.
TEST_F(TranslationTest, TheTwoHundredFiftyEighthRingIsReferredToAsOne) {
    // Ring buffers with source keys 0..255 fit a byte; the new key of the
    // ring with source key 1 is 257 when 257 others came first from source 1.
    for (int64_t ring = 0; ring < 257; ++ring)
        AddT(kRingBuffers, CRecord(kRingBuffers).Int("RingID", ring), 1);
    AddT(kRingBuffers, CRecord(kRingBuffers).Int("RingID", 7), 0);
    AddT(kPictures, CRecord(kPictures).Int("PicID", 1).Int("PicLogicalRing", 7), 0);
    auto pics = Rows(kPictures);
    ASSERT_EQ(pics.size(), 1u);
    ASSERT_TRUE(Pic(pics[0]).PicLogicalRing.Present());
    EXPECT_EQ(Pic(pics[0]).PicLogicalRing.Get(), 1); // 257 & 0xFF
}

// Source 5 was never registered, so the key 77 is kept and a diagnostic is written, while source
// 0's key 40 becomes 0. After loading, the translator has no sources. A Reset followed by adding
// source 0 again numbers from 0.
TEST_F(TranslationTest, UnknownSourceKeepsTheKeyAndNumberingRestartsAfterLoading) {
    kdm::test::DiagCapture capture;
    AddT(kVideoChannels, CRecord(kVideoChannels).Int("VideoChID", 40), 0);
    AddT(kVideoChannels, CRecord(kVideoChannels).Int("VideoChID", 77), 5);
    EXPECT_NE(capture.Text().find(
                  "TKdmDBSerNoTranslator::TranslatePrimaryKey: DBSerNoIdx 5 not found.\n"),
              std::string::npos);
    auto rows = Rows(kVideoChannels);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(RecordKey(rows[0].data()), 0);
    EXPECT_EQ(RecordKey(rows[1].data()), 77);
    // FinishLoading forgot the mappings: a new load numbers from 0 again.
    TKdmLocalRecordList& list = List(kVideoChannels);
    EXPECT_EQ(list.Translator().SourceCount(), 0);
    list.Reset();
    list.Translator().AddSource(0);
    AddT(kVideoChannels, CRecord(kVideoChannels).Int("VideoChID", 500), 0);
    auto fresh = Rows(kVideoChannels);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(RecordKey(fresh[0].data()), 0);
}

// Keys in any order, referred to in any order: every lookup finds the key
// its record got, whether it comes after the last one looked up or not.
TEST_F(TranslationTest, KeysInAnyOrderTranslateToTheirOwnNewKeys) {
    // New event keys are 0..6 in this order, so each event's new key is its index in this array.
    const int64_t events[] = {50, 10, 30, 20, 40, 60, 11};
    for (int64_t id : events)
        AddT(kEvents, CRecord(kEvents).Int("EventID", id), 0);
    // The references arrive out of order and include repeats and the unknown keys 21 and 99, which
    // must come out NULL.
    const int64_t refs[] = {30, 10, 11, 60, 20, 20, 21, 50, 40, 10, 99, 11, 60};
    int64_t picId = 0;
    for (int64_t ref : refs)
        AddT(kPictures, CRecord(kPictures).Int("PicID", ++picId).Int("EventID", ref), 0);
    auto pics = Rows(kPictures);
    ASSERT_EQ(pics.size(), std::size(refs));
    for (size_t i = 0; i < pics.size(); ++i) {
        const int64_t* at = std::find(std::begin(events), std::end(events), refs[i]);
        if (at == std::end(events)) {
            EXPECT_FALSE(Pic(pics[i]).EventID.Present()) << refs[i];
        } else {
            ASSERT_TRUE(Pic(pics[i]).EventID.Present()) << refs[i];
            EXPECT_EQ(Pic(pics[i]).EventID.Get(), at - std::begin(events)) << refs[i];
        }
    }
}

// The second record with source key 5 from the same source is dropped. Event 6 gets new key 1, so
// the dropped record did not use up a key.
TEST_F(TranslationTest, ARecordMetTwiceIsKeptOnce) {
    AddT(kEvents, CRecord(kEvents).Int("EventID", 5).Int("EventKind", 1), 0);
    AddT(kEvents, CRecord(kEvents).Int("EventID", 5).Int("EventKind", 2), 0);
    AddT(kEvents, CRecord(kEvents).Int("EventID", 6), 0);
    auto rows = Rows(kEvents);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(RecordKey(rows[1].data()), 1);
}

} // namespace
