// The record lists of a local database: one per table. While a medium
// loads, a list converts each record from the medium's layout into the
// compiled-in one, translates its keys, packs records into blocks of N and
// writes each full block compressed to the medium's block store. Afterwards
// it answers the engine's searches in key order, one decoded block at a
// time, skipping PICTURES and EVENTS blocks whose summary rules out the
// link's WITH criteria.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "frame/lists.h"
#include "local/huge_stream.h"
#include "local/records.h"
#include "schema/schema.h"
#include "sql/link_lists.h"
#include "sql/row_filter.h"

namespace kdm::local {

class TKdmLocalRecordList;
class TKdmBlockWriter;
struct TKdmStoredBlock;

inline constexpr uint32_t kTableIndexSize = 128;

// What the lists of one medium share: the block store (set while the
// medium is prepared) and the table-identifier index.
struct TKdmLocalStore {
    THugeStream* blockStore = nullptr;
    // Set while a medium reader loads through a writer thread; full blocks
    // then go to it instead of being written here.
    TKdmBlockWriter* writer = nullptr;
    TKdmLocalRecordList* index[kTableIndexSize] = {};
};

// --- Serial-number translation --------------------------------------------

struct TKdmDBTranslatedRecord {
    int64_t sourceKey;
    int32_t newKey;
};
struct TKdmDBTranslatedKeyOf {
    using Key = int64_t;
    static int64_t Get(const TKdmDBTranslatedRecord& r) { return r.sourceKey; }
};
using TKdmDBMappingList = CSortedList<TKdmDBTranslatedRecord, TKdmDBTranslatedKeyOf>;

struct TKdmDBSerNoRecords {
    TKdmDBSerNoRecords(int32_t index, int32_t step) : sourceIndex(index), mappings(step) {}
    int32_t sourceIndex;
    TKdmDBMappingList mappings;
};
struct TKdmDBSerNoRecordsKeyOf {
    using Key = int32_t;
    static int32_t Get(const TKdmDBSerNoRecords* r) { return r->sourceIndex; }
};

// Gives every record of a source database a fresh key (0, 1, 2, ... in the
// order of adding, across sources) and rewrites foreign keys to the fresh
// keys of the referenced records.
class TKdmDBSerNoTranslator {
public:
    TKdmDBSerNoTranslator(const TKdmLocalStore& store, int32_t growthStep)
        : m_store(store), m_growthStep(growthStep) {}

    void AddSource(int32_t sourceIndex);
    int64_t TranslatePrimaryKey(int64_t sourceKey, int32_t sourceIndex);
    // Nine bytes in, nine bytes out (may alias); an untranslatable key
    // becomes NULL.
    void TranslateForeignKey(int32_t sourceIndex, const uint8_t* key, uint8_t* out);
    void ClearMappings();
    int32_t SourceCount() const { return m_sources.Count(); }

private:
    // The source's mapping list (the last one asked for is kept), or null.
    TKdmDBMappingList* Mappings(int32_t sourceIndex);
    // Find with a shortcut for ascending keys; *position as Find gives it.
    bool FindMapping(TKdmDBMappingList& mappings, int64_t sourceKey, int32_t* position);

    const TKdmLocalStore& m_store;
    int32_t m_growthStep;
    CSortedPtrOwningList<TKdmDBSerNoRecords, TKdmDBSerNoRecordsKeyOf> m_sources;
    int32_t m_counter = -1;
    TKdmDBSerNoRecords* m_lastSource = nullptr;
    int32_t m_hint = 0;
};

// --- Lists ------------------------------------------------------------------

struct TKdmPhysicalField {
    int32_t sourceOffset;
    int32_t boundOffset; // -1 while unbound
    uint32_t storageSize;
    uint32_t strSize;
    uint32_t type;
    char name[33];
};

inline constexpr int32_t kCodeTableSize = 22;

struct TKdmBlockEntry {
    int64_t firstKey;
    uint64_t summaryPosition; // 0 for unindexed lists
    uint64_t blockPosition;
    uint32_t encodedLength;
    uint32_t recordCount;
    uint8_t codeTable[kCodeTableSize];
};
struct TKdmBlockEntryKeyOf {
    using Key = int64_t;
    static int64_t Get(const TKdmBlockEntry& e) { return e.firstKey; }
};

class TKdmLocalRecordList {
public:
    TKdmLocalRecordList(TKdmLocalStore& store, const sql::TKdmStructTableDef& table,
                        uint8_t tableId, const char* keyName, int32_t growthStep,
                        uint32_t recordSize, int32_t blockRecords);
    virtual ~TKdmLocalRecordList();
    TKdmLocalRecordList(const TKdmLocalRecordList&) = delete;
    TKdmLocalRecordList& operator=(const TKdmLocalRecordList&) = delete;

    uint8_t TableId() const { return m_tableId; }
    uint32_t RecordSize() const { return m_recordSize; }
    uint32_t PhysicalRecordSize() const { return m_physicalSize; }
    int64_t RecordCount() const { return m_totalCount; }
    int32_t BlockRecords() const { return m_blockRecords; }
    int32_t BlockCount() const { return m_directory.Count(); }
    const TKdmBlockEntry& Block(int32_t i) const { return m_directory[i]; }
    const sql::TKdmStructTableDef& TableDef() const { return m_table; }
    const char* KeyName() const { return m_keyName; }
    TKdmDBSerNoTranslator& Translator() { return m_translator; }
    TKdmLocalStore& Store() { return m_store; }

    // Layout as the medium stores it; the constructor sets the compiled-in
    // one, a medium with table descriptions replaces it.
    void SetPhysicalLayout(uint32_t size);
    void AddPhysicalField(uint32_t type, int32_t sourceOffset, uint32_t strSize, const char* name);
    // Finds the physical field of the same name (case ignored) and binds it
    // to the compiled-in field; none leaves the field NULL. Incompatible
    // types raise "TKdmLocalRecordList::BindPhysicalField: FieldType of %s
    // does not match.".
    void BindPhysicalField(const sql::TKdmStructFieldDef& field);
    int32_t PhysicalFieldCount() const { return m_physical.Count(); }
    // Changes whenever the physical layout does.
    uint64_t LayoutVersion() const { return m_layoutVersion; }
    const TKdmPhysicalField& PhysicalField(int32_t i) const { return m_physical[i]; }

    // Adds a record whose key must ascend; false drops it. `length` is the
    // number of bytes at `physical`: a field reaching past it reads as NULL.
    virtual bool AddRecord(const uint8_t* physical, uint32_t length);
    // Adds a record of a source database with its keys translated.
    virtual void AddTranslatedRecord(const uint8_t* physical, uint32_t length, int32_t sourceIndex);
    // Writes the open block (if any) to the block store.
    void StoreBlock();
    // Where the writer put a block this list handed to it.
    void PlaceBlock(const TKdmStoredBlock& stored);
    // Empty again with the compiled-in layout, for a new load.
    void Reset();
    // Ends loading: the open block is stored, the mappings are forgotten.
    void FinishLoading();

    // Searches: true with the record in the link's row buffer and its key
    // in *position. The cursor may be null (no p-code test, no abort).
    bool FetchFirst(void* cursor, sql::CTableLink* link, int64_t* position);
    bool FetchLast(void* cursor, sql::CTableLink* link, int64_t* position);
    bool FetchNext(void* cursor, sql::CTableLink* link, int64_t key, int64_t* position);
    bool FetchPrior(void* cursor, sql::CTableLink* link, int64_t key, int64_t* position);
    // With `outer`, a missing or NULL key yields an all-NULL row when that
    // row passes the link's filters.
    bool FetchByKey(void* cursor, sql::CTableLink* link, const uint8_t* keyStorage, bool outer,
                    int64_t* position);

    // Slots.
    virtual void LoadSummary(int32_t) {}
    int32_t LoadRecordBlock(int32_t block);
    virtual bool BlockMayMatch(const std::vector<sql::CWithCrit>&) { return true; }
    bool RecordMatches(void* cursor, sql::CTableLink* link, const uint8_t* record);
    bool MatchAt(void* cursor, sql::CTableLink* link, int64_t* position, int32_t index);
    bool FindInBlock(int32_t* index, int64_t key);
    virtual uint64_t StoreSummary() { return 0; }
    // Bytes of a block's summary image; 0 for unindexed lists.
    virtual size_t SummarySize() const { return 0; }
    // The summary image of `count` records into `image` (within the room
    // SummarySize gives it); false for unindexed lists. Reads nothing of
    // the list's state: the block writer calls it on its own thread.
    virtual bool SummaryOf(const uint8_t*, uint32_t, std::vector<uint8_t>&) const { return false; }

    // Record i of the cached block.
    const uint8_t* CachedRecord(int32_t i) const { return m_current + size_t(i) * m_recordSize; }
    // Decoded blocks kept beyond the current one (0: only the current one).
    void SetBlockCache(int32_t blocks);
    // Blocks decoded since creation, for tests of the skipping.
    uint64_t DecodedBlocks() const { return m_decodedBlocks; }

protected:
    // Summary images are written and read by the indexed lists.
    THugeStream& BlockStore();
    // The block being filled and its records so far.
    const uint8_t* OpenBlock() const { return m_block.get(); }
    int32_t OpenCount() const { return m_bufferCount; }
    // The directory entry i, for the indexed lists.
    const TKdmBlockEntry& Entry(int32_t i) const { return m_directory[i]; }
    // Back to no cached block or summary (after loading).
    virtual void ForgetCache() {
        m_cachedBlock = -1;
        m_lastBlock = -1;
    }
    virtual void ResetSummary() {}

private:
    void SetCompiledLayout();
    uint8_t* ConvertIntoSlot(const uint8_t* physical, uint32_t length);
    void TranslateRecord(uint8_t* record, int32_t sourceIndex);
    void Commit(uint8_t* record);
    // False when the block's key range or its summary rules out the link's
    // criteria or what the cursor's condition requires.
    bool BlockAdmits(int32_t block, void* cursor, sql::CTableLink* link);
    // Index of the block that may hold key; -1 when none.
    int32_t BlockFor(int64_t key) const;
    void DecodeBlock(const TKdmBlockEntry& entry, uint8_t* target);
    // Decoded blocks kept in the cache are far larger than the processor's
    // caches: a scan asks for the records it will test a few ahead of them.
    static constexpr int32_t kPrefetchRecords = 8;
    void Prefetch(const uint8_t* record) const;
    // What the cursor's condition requires of every row it accepts, as a
    // test of the record bytes: a scan rejects a record that fails it
    // without running the condition, as BlockAdmits rejects whole blocks.
    // Integer and date/time comparisons with a constant (all that the
    // condition hands out) are tested inline, anything else as a criterion.
    class TRequiredTest {
    public:
        TRequiredTest(const std::vector<sql::CWithCrit>* required, uint32_t recordSize);
        bool Passes(const uint8_t* record) const {
            if (m_generic != nullptr)
                return sql::PassesCriteria(*m_generic, record, m_recordSize);
            for (uint32_t t = 0; t < m_count; ++t) {
                const TTest& test = m_tests[t];
                const uint8_t* s = record + test.offset;
                if ((s[0] & 0x80) == 0)
                    return false;
                const unsigned order = Order(test, s + 1);
                if (((test.accept >> order) & 1) == 0)
                    return false;
            }
            return true;
        }

    private:
        enum : uint8_t { kU8, kU16, kU32, kI16, kI32, kI64, kDate };
        struct TTest {
            uint32_t offset;
            uint8_t kind;
            uint8_t accept; // bit 0 less, 1 equal, 2 greater
            int64_t value;
        };
        template <class T> static T Load(const uint8_t* p) {
            T v;
            std::memcpy(&v, p, sizeof v);
            return v;
        }
        template <class T> static unsigned Compare(T a, T b) {
            return unsigned((a > b) - (a < b) + 1);
        }
        static unsigned Order(const TTest& t, const uint8_t* v) {
            switch (t.kind) {
            case kU8:
                return Compare<int64_t>(v[0], t.value);
            case kU16:
                return Compare<int64_t>(Load<uint16_t>(v), t.value);
            case kU32:
                return Compare<int64_t>(Load<uint32_t>(v), t.value);
            case kI16:
                return Compare<int64_t>(Load<int16_t>(v), t.value);
            case kI32:
                return Compare<int64_t>(Load<int32_t>(v), t.value);
            case kI64:
                return Compare<int64_t>(Load<int64_t>(v), t.value);
            default:
                return Compare<uint64_t>(Load<uint64_t>(v), uint64_t(t.value));
            }
        }
        static constexpr uint32_t kMaxTests = 4;
        TTest m_tests[kMaxTests];
        uint32_t m_count = 0;
        const std::vector<sql::CWithCrit>* m_generic = nullptr;
        uint32_t m_recordSize;
    };
    bool ScanForward(void* cursor, sql::CTableLink* link, int32_t block, int32_t after,
                     int64_t* position);
    bool ScanBackward(void* cursor, sql::CTableLink* link, int32_t block, int32_t before,
                      int64_t* position);

    TKdmLocalStore& m_store;
    const sql::TKdmStructTableDef& m_table;
    uint8_t m_tableId;
    const char* m_keyName;
    uint32_t m_recordSize;
    uint32_t m_physicalSize;
    CUnsortedList<TKdmPhysicalField> m_physical;
    uint64_t m_layoutVersion = 0;
    CSortedList<TKdmBlockEntry, TKdmBlockEntryKeyOf> m_directory;
    TKdmDBSerNoTranslator m_translator;
    std::unique_ptr<uint8_t[]> m_block; // N records and decoder slack
    const uint8_t* m_current;           // the cached block: m_block or a cache entry
    int32_t m_blockRecords;
    struct TDecodedBlock {
        int32_t block = -1;
        int32_t count = 0;
        uint64_t lastUse = 0;
        std::unique_ptr<uint8_t[]> data;
    };
    std::vector<TDecodedBlock> m_decoded;
    int32_t m_decodedLimit = 0;
    uint64_t m_useClock = 0;
    int32_t m_cachedBlock = -1;
    int32_t m_cachedCount = 0;
    // The last block loaded and how many loads in a row went one block on
    // in the same direction.
    int32_t m_previousLoad = -2;
    int32_t m_runStep = 0;
    int32_t m_run = 0;
    // Where the last record a search returned lies (block -1: none).
    int32_t m_lastBlock = -1;
    int32_t m_lastIndex = 0;
    int32_t m_bufferCount = 0; // records of the open block
    int64_t m_totalCount = 0;
    int64_t m_lastKey = -1;
    std::vector<uint8_t> m_work;
    uint64_t m_decodedBlocks = 0;
};

// Records of type T, N to a block.
template <class T, int32_t N> class TKdmLocalCustomRecordList : public TKdmLocalRecordList {
public:
    TKdmLocalCustomRecordList(TKdmLocalStore& store, const sql::TKdmStructTableDef& table,
                              uint8_t tableId, int32_t growthStep = list_policy::kAutomatic)
        : TKdmLocalRecordList(store, table, tableId, T::kKeyName, growthStep, sizeof(T), N) {}
};

template <class T, int32_t N> using TKdmUnindexedRecordList = TKdmLocalCustomRecordList<T, N>;

// A summary record H per block: H() empty; Add(record); MayMatch(criteria).
template <class H, class T, int32_t N>
class TKdmIndexedRecordList : public TKdmLocalCustomRecordList<T, N> {
    using Base = TKdmLocalCustomRecordList<T, N>;
    static_assert(std::is_trivially_copyable_v<H>, "summaries are stored as byte images");

public:
    using Base::Base;

    void LoadSummary(int32_t block) override {
        if (block == m_cachedSummary)
            return;
        m_cachedSummary = -1;
        const TKdmBlockEntry& entry = this->Entry(block);
        THugeStream& store = this->BlockStore();
        store.Seek(THugeStream::kFromStart, int64_t(entry.summaryPosition));
        ReadBuffer(store, &m_summary, sizeof m_summary);
        m_cachedSummary = block;
    }
    bool BlockMayMatch(const std::vector<sql::CWithCrit>& criteria) override {
        return m_summary.MayMatch(criteria);
    }
    // Each block's summary describes that block alone: narrower summaries
    // skip more blocks, and nothing outside the process reads them. It is
    // built from the block when the block is stored, not record by record.
    uint64_t StoreSummary() override {
        THugeStream& store = this->BlockStore();
        const H summary = Build(this->OpenBlock(), uint32_t(this->OpenCount()));
        int64_t position = store.Seek(THugeStream::kFromEnd, 0);
        WriteBuffer(store, &summary, sizeof summary);
        return uint64_t(position);
    }
    size_t SummarySize() const override { return sizeof(H); }
    bool SummaryOf(const uint8_t* records, uint32_t count,
                   std::vector<uint8_t>& image) const override {
        const H summary = Build(records, count);
        image.resize(sizeof summary);
        std::memcpy(image.data(), &summary, sizeof summary);
        return true;
    }
    const H& Summary() const { return m_summary; }

protected:
    void ForgetCache() override {
        Base::ForgetCache();
        m_cachedSummary = -1;
    }
    void ResetSummary() override { m_summary = H{}; }

private:
    static H Build(const uint8_t* records, uint32_t count) {
        H summary{};
        for (uint32_t i = 0; i < count; ++i) {
            T typed;
            std::memcpy(&typed, records + size_t(i) * sizeof(T), sizeof typed);
            summary.Add(typed);
        }
        return summary;
    }

    H m_summary{}; // of the block LoadSummary read last
    int32_t m_cachedSummary = -1;
};

} // namespace kdm::local
