/*
 * Keeps one table's rows as fixed-size records in ascending key order and stores them in
 * compressed blocks. During loading, ConvertIntoSlot maps a medium record into the next slot of
 * the block buffer. AddRecord or AddTranslatedRecord check the key order, the latter after
 * remapping per-source keys through TKdmDBSerNoTranslator, and Commit stores each full block.
 * Blocks are delta- and nibble-encoded into the shared block store, either here or by a writer
 * thread. Each block has a directory entry keyed by its first record's key. Reads use BlockFor and
 * LoadRecordBlock (with an LRU cache of decoded blocks) and a binary search, then scan with
 * key-range and summary pruning. A match is copied into the link's row buffer.
 */
#include "local/record_list.h"

#include <algorithm>
#include <cstring>

#include "frame/exceptions.h"
#include "local/block_codec.h"
#include "local/block_writer.h"
#include "local/short_copy.h"
#include "local/summaries.h"
#include "platform/diag.h"
#include "sql/database_structure.h"
#include "sql/row_filter.h"
#include "sql/sql_session.h"

namespace kdm::local {

using sql::CTableLink;

// --- TKdmDBSerNoTranslator -------------------------------------------------

namespace {
constexpr int32_t kFirstMappingCapacity = 16;
} // namespace

// Sources are kept sorted by index, and a duplicate is ignored. A newly created source is freed
// here if Insert throws.
void TKdmDBSerNoTranslator::AddSource(int32_t sourceIndex) {
    int32_t position;
    if (m_sources.Find(sourceIndex, &position))
        return;
    auto* source = new TKdmDBSerNoRecords(sourceIndex, m_growthStep);
    try {
        m_sources.Insert(position, source);
    } catch (...) {
        delete source;
        throw;
    }
}

// A one-entry cache of the last source. Switching source resets the hint, because the hint indexes
// the previous source's mapping list.
TKdmDBMappingList* TKdmDBSerNoTranslator::Mappings(int32_t sourceIndex) {
    if (m_lastSource != nullptr && m_lastSource->sourceIndex == sourceIndex)
        return &m_lastSource->mappings;
    int32_t at;
    if (!m_sources.Find(sourceIndex, &at))
        return nullptr;
    m_lastSource = m_sources[at];
    m_hint = 0;
    return &m_lastSource->mappings;
}

bool TKdmDBSerNoTranslator::FindMapping(TKdmDBMappingList& mappings, int64_t sourceKey,
                                        int32_t* position) {
    // Keys mostly come in ascending order: a key beyond the last one, or
    // next to the one found or added before, needs no search.
    const int32_t count = mappings.Count();
    if (count == 0 || mappings[count - 1].sourceKey < sourceKey) {
        *position = m_hint = count; // where the caller adds it
        return false;
    }
    // Checks the window hint-1..hint+1. For example, with a hint of 5 a key at 6 is found without
    // a search.
    for (int32_t at = std::max(m_hint - 1, 0); at < count && at <= m_hint + 1; ++at)
        if (mappings[at].sourceKey == sourceKey) {
            *position = m_hint = at;
            return true;
        }
    bool found = mappings.Find(sourceKey, position);
    if (found)
        m_hint = *position;
    return found;
}

// An unknown source is logged and its key is returned unchanged. New keys are numbered in order of
// first arrival across all sources of the table, not in the order of the source keys.
int64_t TKdmDBSerNoTranslator::TranslatePrimaryKey(int64_t sourceKey, int32_t sourceIndex) {
    TKdmDBMappingList* list = Mappings(sourceIndex);
    if (list == nullptr) {
        diag::Error("TKdmDBSerNoTranslator::TranslatePrimaryKey: DBSerNoIdx %d not found.\n",
                    sourceIndex);
        return sourceKey;
    }
    TKdmDBMappingList& mappings = *list;
    int32_t position;
    if (FindMapping(mappings, sourceKey, &position))
        return mappings[position].newKey;
    // Capacity doubles from at least 16, capped by the list's growth policy: 0 becomes 16, then
    // 32, then 64, and so on.
    if (mappings.Count() == mappings.Capacity()) {
        // Grown as keys arrive: a source with a handful of records must not
        // take a whole step of the list's growth.
        const int32_t capacity = mappings.Capacity();
        const int32_t limit = list_policy::Grow(capacity, mappings.Step());
        mappings.SetCapacity(std::min(limit, std::max(2 * capacity, kFirstMappingCapacity)));
    }
    // The counter is -1 after ClearMappings, so the first key of a fresh load is 0.
    int32_t newKey = __atomic_add_fetch(&m_counter, 1, __ATOMIC_RELAXED);
    mappings.Insert(position, TKdmDBTranslatedRecord{sourceKey, newKey});
    return newKey;
}

// Key storage is a flag byte plus eight value bytes. The key and the output may be the same
// buffer, as in TranslateRecord, hence memmove. An absent key is copied as it is. A key with no
// mapping is logged and written back as nine zero bytes, which reads as absent.
void TKdmDBSerNoTranslator::TranslateForeignKey(int32_t sourceIndex, const uint8_t* key,
                                                uint8_t* out) {
    if ((key[0] & kPresent) == 0) {
        std::memmove(out, key, 9);
        return;
    }
    int64_t value;
    std::memcpy(&value, key + 1, sizeof value);
    int32_t position;
    TKdmDBMappingList* mappings = Mappings(sourceIndex);
    if (mappings != nullptr && FindMapping(*mappings, value, &position)) {
        int64_t newKey = (*mappings)[position].newKey;
        out[0] = kPresent;
        std::memcpy(out + 1, &newKey, sizeof newKey);
        return;
    }
    diag::Error("TKdmDBSerNoTranslator::TranslateForeignKey: Untranslatable foreign key.\n");
    std::memset(out, 0, 9);
}

// Once loading ends the loaded records already carry translated keys, so the mappings are no
// longer needed and a new load numbers from 0 again.
void TKdmDBSerNoTranslator::ClearMappings() {
    m_lastSource = nullptr;
    m_sources.Clear();
    m_counter = -1;
}

// --- TKdmLocalRecordList ----------------------------------------------------

namespace {

// Signed and unsigned types of the same width share a group. Every other type gets 100 plus its
// own code, so it matches only itself.
int32_t CompatibilityGroup(uint32_t type) {
    switch (type) {
    case sql::kTypeBool:
    case sql::kTypeByte:
        return 1;
    case sql::kTypeSmallInt:
    case sql::kTypeWord:
        return 2;
    case sql::kTypeInteger:
    case sql::kTypeDWord:
        return 3;
    case sql::kTypeHugeInt:
    case sql::kTypeQWord:
        return 4;
    default:
        return 100 + int32_t(type);
    }
}

// A physical field of type p can feed a compiled-in field of type l.
bool Compatible(uint32_t p, uint32_t pStr, uint32_t l, uint32_t lStr) {
    if (p == sql::kTypeQWord)
        return false; // no storage: never a physical type
    if (p == sql::kTypeVarChar)
        return l == sql::kTypeVarChar && pStr == lStr;
    return CompatibilityGroup(p) == CompatibilityGroup(l);
}

} // namespace

// The block buffer holds blockRecords records plus kDecodeSlack bytes, zero-initialised. The list
// registers itself in the store's index only when its identifier fits.
TKdmLocalRecordList::TKdmLocalRecordList(TKdmLocalStore& store,
                                         const sql::TKdmStructTableDef& table, uint8_t tableId,
                                         const char* keyName, int32_t growthStep,
                                         uint32_t recordSize, int32_t blockRecords)
    : m_store(store), m_table(table), m_tableId(tableId), m_keyName(keyName),
      m_recordSize(recordSize), m_physicalSize(recordSize), m_translator(store, growthStep),
      m_block(new uint8_t[size_t(recordSize) * size_t(blockRecords) + kDecodeSlack]()),
      m_current(m_block.get()), m_blockRecords(blockRecords) {
    if (tableId < kTableIndexSize)
        store.index[tableId] = this;
    SetCompiledLayout();
}

TKdmLocalRecordList::~TKdmLocalRecordList() {
    // Clears the entry only if it still points at this list.
    if (m_tableId < kTableIndexSize && m_store.index[m_tableId] == this)
        m_store.index[m_tableId] = nullptr;
}

// The physical layout becomes the compiled one, with size m_recordSize.
void TKdmLocalRecordList::SetCompiledLayout() {
    SetPhysicalLayout(m_recordSize);
    for (uint32_t i = 0; i < m_table.fieldCount; ++i) {
        const sql::TKdmStructFieldDef& f = m_table.fields[i];
        AddPhysicalField(f.type, int32_t(f.offset), f.strSize, f.name);
        // The compiled-in layout maps onto itself: bound from the start, so
        // that a list outside the table index (LOCKEVENTS) reads records too.
        m_physical[m_physical.Count() - 1].boundOffset = int32_t(f.offset);
    }
}

// m_lastKey = -1 means the first key accepted must be 0 or more. The decoded-block limit is kept,
// but the decoded blocks are dropped.
void TKdmLocalRecordList::Reset() {
    SetCompiledLayout();
    m_directory.Clear();
    m_translator.ClearMappings();
    m_bufferCount = 0;
    m_totalCount = 0;
    m_lastKey = -1;
    ResetSummary();
    ForgetCache();
    SetBlockCache(m_decodedLimit);
}

void TKdmLocalRecordList::SetPhysicalLayout(uint32_t size) {
    ++m_layoutVersion;
    m_physical.Clear();
    m_physicalSize = size;
}

void TKdmLocalRecordList::AddPhysicalField(uint32_t type, int32_t sourceOffset, uint32_t strSize,
                                           const char* name) {
    // boundOffset -1 marks the field as unbound until BindPhysicalField. The name is
    // zero-terminated because f is zero-initialised and at most size-1 bytes are copied.
    TKdmPhysicalField f{};
    f.sourceOffset = sourceOffset;
    f.boundOffset = -1;
    f.storageSize = sql::StorageSize(type, strSize);
    f.strSize = strSize;
    f.type = type;
    if (name != nullptr)
        std::strncpy(f.name, name, sizeof f.name - 1);
    m_physical.Add(f);
    ++m_layoutVersion;
}

void TKdmLocalRecordList::BindPhysicalField(const sql::TKdmStructFieldDef& field) {
    // The first physical field with the same name, ignoring case, is bound. No match leaves the
    // compiled field without a source.
    for (TKdmPhysicalField& f : m_physical) {
        if (!sql::EqualNoCase(f.name, field.name))
            continue;
        if (!Compatible(f.type, f.strSize, field.type, field.strSize))
            throw EException(
                Format("TKdmLocalRecordList::BindPhysicalField: FieldType of %s does not match.",
                       field.name));
        f.boundOffset = int32_t(field.offset);
        return;
    }
}

uint8_t* TKdmLocalRecordList::ConvertIntoSlot(const uint8_t* physical, uint32_t length) {
    // Writes into the next free slot, m_bufferCount. Zeroing the slot first makes unbound or
    // absent fields read as absent.
    uint8_t* slot = m_block.get() + size_t(m_bufferCount) * m_recordSize;
    std::memset(slot, 0, m_recordSize);
    for (const TKdmPhysicalField& f : m_physical) {
        // Fields are skipped when unbound, or when they would read past the medium record or write
        // past the slot. For example, with a length of 20, a field at offset 16 with 9 storage
        // bytes needs 25 and is skipped.
        if (f.boundOffset < 0 || f.sourceOffset < 0 ||
            uint64_t(f.sourceOffset) + f.storageSize > length ||
            uint64_t(f.boundOffset) + f.storageSize > m_recordSize)
            continue;
        const uint8_t* source = physical + f.sourceOffset;
        if ((source[0] & kPresent) != 0)
            CopyShort(slot + f.boundOffset, source, f.storageSize);
    }
    return slot;
}

bool TKdmLocalRecordList::AddRecord(const uint8_t* physical, uint32_t length) {
    uint8_t* record = ConvertIntoSlot(physical, length);
    if (!RecordKeyPresent(record))
        ThrowNullKey(m_keyName);
    int64_t key = RecordKey(record);
    // A key that is not above the last one is refused without committing, so the same slot takes
    // the next record. Keys 1, 2, 2 give true, true, false.
    if (key <= m_lastKey)
        return false;
    m_lastKey = key;
    Commit(record);
    return true;
}

void TKdmLocalRecordList::AddTranslatedRecord(const uint8_t* physical, uint32_t length,
                                              int32_t sourceIndex) {
    uint8_t* record = ConvertIntoSlot(physical, length);
    // The source key is kept only for the warning below.
    const int64_t sourceKey = RecordKeyPresent(record) ? RecordKey(record) : 0;
    TranslateRecord(record, sourceIndex);
    // A record met twice maps to the key it got the first time; a second
    // copy would break the ascending key order every search relies on.
    int64_t key = RecordKey(record);
    if (key <= m_lastKey) {
        diag::Warning("TKdmLocalRecordList::AddTranslatedRecord: Repeated key %lld in %s of source "
                      "%d; the later record is skipped.\n",
                      static_cast<long long>(sourceKey), m_table.name, sourceIndex);
        return;
    }
    m_lastKey = key;
    Commit(record);
}

void TKdmLocalRecordList::TranslateRecord(uint8_t* record, int32_t sourceIndex) {
    if (!RecordKeyPresent(record))
        ThrowNullKey(m_keyName);
    // The primary key is replaced by its translation and marked present.
    int64_t key = m_translator.TranslatePrimaryKey(RecordKey(record), sourceIndex);
    record[0] = kPresent;
    std::memcpy(record + 1, &key, sizeof key);
    for (uint32_t i = 0; i < m_table.foreignKeyCount; ++i) {
        const sql::TKdmStructFieldDef& f = *m_table.foreignKeys[i];
        // Foreign keys into tables outside the index, or without a list, stay unchanged.
        if (f.refTable >= kTableIndexSize || m_store.index[f.refTable] == nullptr)
            continue;
        TKdmDBSerNoTranslator& target = m_store.index[f.refTable]->Translator();
        uint8_t* storage = record + f.offset;
        if (f.type == sql::kTypeHugeInt) {
            target.TranslateForeignKey(sourceIndex, storage, storage);
        } else if (f.type == sql::kTypeByte) {
            // A byte key occupies two bytes (flag and value). It is widened to nine bytes with
            // zeros, and only the first two bytes are copied back.
            uint8_t wide[9] = {storage[0], storage[1]};
            target.TranslateForeignKey(sourceIndex, wide, wide);
            storage[0] = wide[0];
            storage[1] = wide[1];
        }
    }
}

void TKdmLocalRecordList::Commit(uint8_t*) {
    ++m_totalCount;
    // A full buffer is stored at once, which frees every slot for the next records.
    if (++m_bufferCount == m_blockRecords)
        StoreBlock();
}

THugeStream& TKdmLocalRecordList::BlockStore() {
    if (m_store.blockStore == nullptr)
        throw EException("TKdmLocalRecordList: the medium has no block store.");
    return *m_store.blockStore;
}

void TKdmLocalRecordList::StoreBlock() {
    // Nothing is stored for an empty buffer. The first record's key becomes the block's first key.
    if (m_bufferCount == 0)
        return;
    const uint8_t* block = m_block.get();
    if (!RecordKeyPresent(block))
        ThrowNullKey(m_keyName);
    const size_t raw = size_t(m_bufferCount) * m_recordSize;
    // With a writer thread, the raw records are copied into a job and encoded there. Here only the
    // directory entry with key and count is added.
    if (TKdmBlockWriter* writer = m_store.writer) {
        std::unique_ptr<TKdmBlockWriter::TJob> job = writer->NewJob();
        job->placed = TKdmStoredBlock{};
        job->placed.list = this;
        job->placed.firstKey = RecordKey(block);
        job->recordCount = uint32_t(m_bufferCount);
        job->recordSize = m_recordSize;
        job->records.assign(block, block + raw);
        job->delta.resize(raw);
        // The encoded buffer is reserved only when it is larger than the writer's batch size.
        if (EncodedRoom(raw) > TKdmBlockWriter::kBatchBytes)
            job->encoded.reserve(EncodedRoom(raw));
        job->summary.reserve(SummarySize());
        // Listed now with its key; the writer's places are filled in when
        // loading ends, before any search reads them.
        TKdmBlockEntry entry{};
        entry.firstKey = job->placed.firstKey;
        entry.recordCount = job->recordCount;
        int32_t position;
        // A block whose first key is already listed gets no new entry. inDirectory tells the
        // writer so.
        job->inDirectory = !m_directory.Find(entry.firstKey, &position);
        if (job->inDirectory)
            m_directory.Insert(position, entry);
        m_bufferCount = 0;
        writer->Submit(std::move(job));
        return;
    }
    // Without a writer, the block is encoded here: the summary is stored, the records are
    // delta-encoded, a code table is built from the histogram, and the nibbles are encoded. The
    // result is appended at the end of the store, whose position is taken by seeking to the end.
    THugeStream& store = BlockStore();
    TKdmBlockEntry entry{};
    entry.firstKey = RecordKey(block);
    entry.recordCount = uint32_t(m_bufferCount);
    entry.summaryPosition = StoreSummary();

    std::vector<uint8_t> delta(raw);
    uint32_t histogram[256];
    DeltaEncode(block, uint32_t(m_bufferCount), m_recordSize, delta.data(), histogram);
    BuildCodeTable(histogram, entry.codeTable);
    m_work.clear();
    EncodeNibbles(delta.data(), raw, entry.codeTable, m_work);
    entry.encodedLength = uint32_t(m_work.size());
    entry.blockPosition = uint64_t(store.Seek(THugeStream::kFromEnd, 0));
    WriteBuffer(store, m_work.data(), int64_t(m_work.size()));

    int32_t position;
    if (!m_directory.Find(entry.firstKey, &position))
        m_directory.Insert(position, entry);
    m_bufferCount = 0;
}

void TKdmLocalRecordList::PlaceBlock(const TKdmStoredBlock& stored) {
    int32_t position;
    if (!m_directory.Find(stored.firstKey, &position))
        return; // the list was reset meanwhile
    TKdmBlockEntry& entry = m_directory[position];
    // The directory entry is found by first key and receives the places the writer chose.
    entry.summaryPosition = stored.summaryPosition;
    entry.blockPosition = stored.blockPosition;
    entry.encodedLength = stored.encodedLength;
    std::memcpy(entry.codeTable, stored.codeTable, sizeof entry.codeTable);
}

void TKdmLocalRecordList::FinishLoading() {
    // Flushes the last partial block. The translated keys are final, so the mappings can go.
    StoreBlock();
    m_translator.ClearMappings();
    ForgetCache();
    SetBlockCache(m_decodedLimit);
}

void TKdmLocalRecordList::SetBlockCache(int32_t blocks) {
    // A limit of 0 or less turns the cache off, and every load then decodes into the list's own
    // buffer.
    m_decodedLimit = blocks > 0 ? blocks : 0;
    m_decoded.clear();
    // -2 makes sure the first load, even of block 0, does not count as a step to a neighbour.
    m_previousLoad = -2;
    m_run = 0;
    m_cachedBlock = -1;
    m_current = m_block.get();
}

// Returns the block's record count and makes m_current point at its records. The current block
// returns at once.
int32_t TKdmLocalRecordList::LoadRecordBlock(int32_t block) {
    if (block == m_cachedBlock)
        return m_cachedCount;
    // Cleared first so that a load that throws leaves no stale current block.
    m_cachedBlock = -1;
    const TKdmBlockEntry& entry = m_directory[block];
    if (entry.recordCount > uint32_t(m_blockRecords))
        throw EException("TKdmLocalRecordList::LoadRecordBlock: Invalid block entry.");
    uint8_t* target = m_block.get();
    // A walk through a list larger than its cache would only cycle the
    // cache: after a few neighbouring blocks in a row, a block the cache
    // does not hold goes to the list's own buffer, which stays in the
    // processor's cache, and the cache keeps its blocks for lookups.
    const int32_t step = block - m_previousLoad;
    const bool neighbour = step == 1 || step == -1;
    // Counts consecutive loads that step ±1 in the same direction. Loads of 4, 5, 6, 7 give runs
    // of 1, 2 and 3, so block 7 counts as walking when the directory holds more blocks than the
    // cache.
    m_run = neighbour && step == m_runStep ? m_run + 1 : neighbour ? 1 : 0;
    m_runStep = step;
    m_previousLoad = block;
    const bool walking = m_run >= 3 && m_directory.Count() > m_decodedLimit;
    if (m_decodedLimit > 0) {
        // A block decoded before is taken as it is; otherwise the least
        // recently used entry (or a new one while there is room) receives it.
        TDecodedBlock* victim = nullptr;
        // A cached block is used even during a walk, so it is looked for before the walking test.
        for (TDecodedBlock& d : m_decoded) {
            if (d.block == block) {
                d.lastUse = ++m_useClock;
                m_current = d.data.get();
                m_cachedBlock = block;
                m_cachedCount = d.count;
                return m_cachedCount;
            }
            if (victim == nullptr || d.lastUse < victim->lastUse)
                victim = &d;
        }
        if (walking) {
            m_current = target;
            DecodeBlock(entry, target);
            m_cachedBlock = block;
            m_cachedCount = int32_t(entry.recordCount);
            return m_cachedCount;
        }
        if (int32_t(m_decoded.size()) < m_decodedLimit) {
            m_decoded.emplace_back();
            m_decoded.back().data.reset(
                new uint8_t[size_t(m_recordSize) * size_t(m_blockRecords) + kDecodeSlack]);
            victim = &m_decoded.back();
        }
        // The entry is marked empty before decoding, so a decode that throws leaves it unused
        // rather than holding another block's number.
        victim->block = -1;
        victim->lastUse = ++m_useClock;
        target = victim->data.get();
        m_current = target;
        DecodeBlock(entry, target);
        victim->block = block;
        victim->count = int32_t(entry.recordCount);
    } else {
        m_current = target;
        DecodeBlock(entry, target);
    }
    m_cachedBlock = block;
    m_cachedCount = int32_t(entry.recordCount);
    return m_cachedCount;
}

// Reads encodedLength bytes at the block's position and decodes recordCount records into target.
// DeltaUndo then restores the records from their deltas.
void TKdmLocalRecordList::DecodeBlock(const TKdmBlockEntry& entry, uint8_t* target) {
    THugeStream& store = BlockStore();
    m_work.resize(entry.encodedLength);
    store.Seek(THugeStream::kFromStart, int64_t(entry.blockPosition));
    ReadBuffer(store, m_work.data(), entry.encodedLength);
    if (!DecodeNibbles(m_work.data(), m_work.size(), entry.codeTable, target,
                       size_t(entry.recordCount) * m_recordSize))
        diag::Error("TKdmLocalRecordList::LoadRecordBlock: Damaged compressed record block "
                    "detected.\n");
    DeltaUndo(target, entry.recordCount, m_recordSize);
    ++m_decodedBlocks;
}

bool TKdmLocalRecordList::FindInBlock(int32_t* index, int64_t key) {
    // A walk asks for the record it returned last: no search for that one.
    if (m_cachedBlock >= 0 && m_lastBlock == m_cachedBlock && m_lastIndex < m_cachedCount &&
        RecordKeyPresent(CachedRecord(m_lastIndex)) &&
        RecordKey(CachedRecord(m_lastIndex)) == key) {
        *index = m_lastIndex;
        return true;
    }
    // A lower-bound binary search. In keys 10, 20, 30, a search for 25 gives index 2 and false,
    // and a search for 35 gives index 3 (the count) and false. A record without a key raises.
    int32_t low = 0, high = m_cachedCount;
    while (low < high) {
        int32_t mid = low + (high - low) / 2;
        const uint8_t* record = CachedRecord(mid);
        if (!RecordKeyPresent(record))
            ThrowNullKey(m_keyName);
        if (RecordKey(record) < key)
            low = mid + 1;
        else
            high = mid;
    }
    *index = low;
    return low < m_cachedCount && RecordKey(CachedRecord(low)) == key;
}

bool TKdmLocalRecordList::RecordMatches(void* cursor, CTableLink* link, const uint8_t* record) {
    // The link's own criteria are tested first, then the cursor's full test.
    return sql::PassesCriteria(link->Criteria(), record, m_recordSize) &&
           sql::SqlCursorRecordMatches(cursor, link, record);
}

bool TKdmLocalRecordList::MatchAt(void* cursor, CTableLink* link, int64_t* position,
                                  int32_t index) {
    const uint8_t* record = CachedRecord(index);
    if (!RecordMatches(cursor, link, record))
        return false;
    // At most the link's buffer size is copied. The block and index are remembered for the fast
    // paths of FindInBlock and BlockFor.
    std::memcpy(link->RowBuffer(), record, std::min(m_recordSize, link->BufferSize()));
    *position = RecordKey(record);
    m_lastBlock = m_cachedBlock;
    m_lastIndex = index;
    return true;
}

bool TKdmLocalRecordList::BlockAdmits(int32_t block, void* cursor, CTableLink* link) {
    const std::vector<sql::CWithCrit>& criteria = link->Criteria();
    // What the query's condition demands of every row it accepts rules out
    // blocks as well: those rows would be read only to be rejected.
    const std::vector<sql::CWithCrit>* required = sql::SqlCursorRequiredCriteria(cursor, link);
    if (criteria.empty() && required == nullptr)
        return true;
    // Keys ascend: a block holds keys from its first key to below the next one's.
    int64_t low = m_directory[block].firstKey;
    int64_t high =
        block + 1 < m_directory.Count() ? m_directory[block + 1].firstKey - 1 : INT64_MAX;
    if (!KeyRangeMayMatch(criteria, low, high) ||
        (required != nullptr && !KeyRangeMayMatch(*required, low, high)))
        return false;
    // The block's summary is loaded only when the key range does not already rule the block out.
    LoadSummary(block);
    return BlockMayMatch(criteria) && (required == nullptr || BlockMayMatch(*required));
}

int32_t TKdmLocalRecordList::BlockFor(int64_t key) const {
    // The block of the last match is tried first, since walks stay inside it.
    if (m_lastBlock >= 0 && m_lastBlock < m_directory.Count() &&
        m_directory[m_lastBlock].firstKey <= key &&
        (m_lastBlock + 1 == m_directory.Count() || key < m_directory[m_lastBlock + 1].firstKey))
        return m_lastBlock;
    // An exact first key gives its own block; otherwise the block before the place Find reports.
    // With first keys 100, 200, 300, key 250 gives block 1 and key 50 gives -1.
    int32_t position;
    if (m_directory.Find(key, &position))
        return position;
    return position - 1;
}

TKdmLocalRecordList::TRequiredTest::TRequiredTest(const std::vector<sql::CWithCrit>* required,
                                                  uint32_t recordSize)
    : m_recordSize(recordSize) {
    if (required == nullptr)
        return;
    for (const sql::CWithCrit& c : *required) {
        const sql::CFieldDef* field = c.field;
        TTest t{};
        switch (c.op) {
        case sql::coEqual:
            // accept is a mask of comparison outcomes, read as less, equal and greater bits. Equal
            // accepts only equal, not-equal accepts less or greater.
            t.accept = 0b010;
            break;
        case sql::coNotEqual:
            t.accept = 0b101;
            break;
        case sql::coLess:
            t.accept = 0b001;
            break;
        case sql::coLessEqual:
            t.accept = 0b011;
            break;
        case sql::coGreater:
            t.accept = 0b100;
            break;
        case sql::coGreaterEqual:
            t.accept = 0b110;
            break;
        default:
            t.accept = 0;
            break;
        }
        bool known = t.accept != 0 && field != nullptr;
        if (known) {
            switch (field->type) {
            case sql::kTypeByte:
                t.kind = kU8;
                break;
            case sql::kTypeWord:
                t.kind = kU16;
                break;
            case sql::kTypeDWord:
                t.kind = kU32;
                break;
            case sql::kTypeSmallInt:
                t.kind = kI16;
                break;
            case sql::kTypeInteger:
                t.kind = kI32;
                break;
            case sql::kTypeHugeInt:
            case sql::kTypeQWord:
                t.kind = kI64;
                break;
            case sql::kTypeDateTime:
                t.kind = kDate;
                break;
            default:
                known = false;
                break;
            }
        }
        // The criterion test fails a field that does not fit the record.
        known = known && m_count < kMaxTests &&
                uint64_t(field->offset) + sql::StorageSizeOrZero(field->type, field->strSize) <=
                    recordSize;
        // An unknown operator or type, a field outside the record, or more than kMaxTests criteria
        // makes the whole set fall back to the generic criteria, with no fast tests.
        if (!known) {
            m_count = 0;
            m_generic = required;
            return;
        }
        t.offset = field->offset;
        t.value = c.current.intValue;
        m_tests[m_count++] = t;
    }
}

// One prefetch per 64 bytes: a 150-byte record prefetches offsets 0, 64 and 128.
void TKdmLocalRecordList::Prefetch(const uint8_t* record) const {
    for (uint32_t line = 0; line < m_recordSize; line += 64)
        __builtin_prefetch(record + line);
}

bool TKdmLocalRecordList::ScanForward(void* cursor, CTableLink* link, int32_t block, int32_t after,
                                      int64_t* position) {
    // Scanning starts at the record after `after` in the first block and from record 0 in later
    // blocks. Blocks that BlockAdmits rejects are never decoded.
    const TRequiredTest required(sql::SqlCursorRequiredCriteria(cursor, link), m_recordSize);
    for (; block < m_directory.Count(); ++block, after = -1) {
        if (BlockAdmits(block, cursor, link)) {
            int32_t count = LoadRecordBlock(block);
            for (int32_t i = after + 1; i < count; ++i) {
                if (i + kPrefetchRecords < count)
                    Prefetch(CachedRecord(i + kPrefetchRecords));
                if (required.Passes(CachedRecord(i)) && MatchAt(cursor, link, position, i))
                    return true;
            }
        }
        // Abort is checked only between blocks, so the current block is scanned to its end first.
        if (sql::SqlCursorAborted(cursor))
            return false;
    }
    return false;
}

bool TKdmLocalRecordList::ScanBackward(void* cursor, CTableLink* link, int32_t block,
                                       int32_t before, int64_t* position) {
    // before < 0 starts at the block's last record; otherwise at the record just below `before`.
    const TRequiredTest required(sql::SqlCursorRequiredCriteria(cursor, link), m_recordSize);
    for (; block >= 0; --block, before = -1) {
        if (BlockAdmits(block, cursor, link)) {
            int32_t count = LoadRecordBlock(block);
            for (int32_t i = (before < 0 ? count : before) - 1; i >= 0; --i) {
                if (i >= kPrefetchRecords)
                    Prefetch(CachedRecord(i - kPrefetchRecords));
                if (required.Passes(CachedRecord(i)) && MatchAt(cursor, link, position, i))
                    return true;
            }
        }
        if (sql::SqlCursorAborted(cursor))
            return false;
    }
    return false;
}

bool TKdmLocalRecordList::FetchFirst(void* cursor, CTableLink* link, int64_t* position) {
    return ScanForward(cursor, link, 0, -1, position);
}

bool TKdmLocalRecordList::FetchLast(void* cursor, CTableLink* link, int64_t* position) {
    // An empty directory gives block -1, so the loop does not run and the answer is false.
    return ScanBackward(cursor, link, m_directory.Count() - 1, -1, position);
}

bool TKdmLocalRecordList::FetchNext(void* cursor, CTableLink* link, int64_t key,
                                    int64_t* position) {
    if (m_directory.Count() == 0)
        return false;
    int32_t block = BlockFor(key);
    // Below the first key every record follows it.
    if (block < 0)
        return FetchFirst(cursor, link, position);
    LoadRecordBlock(block);
    int32_t index;
    bool found = FindInBlock(&index, key);
    // FindInBlock gives the first record not below the key. The scan starts after it when the key
    // was found, and at it otherwise. In keys 10, 20, 30, both 20 and 25 continue at 30.
    return ScanForward(cursor, link, block, found ? index : index - 1, position);
}

bool TKdmLocalRecordList::FetchPrior(void* cursor, CTableLink* link, int64_t key,
                                     int64_t* position) {
    // An empty directory or a key below the first block has nothing before it.
    int32_t block = BlockFor(key);
    if (block < 0)
        return false;
    LoadRecordBlock(block);
    int32_t index;
    FindInBlock(&index, key);
    // index is the first record not below the key, so the scan starts at index-1.
    if (index == 0) {
        // Nothing below the key in this block: the scan starts at the previous one.
        return ScanBackward(cursor, link, block - 1, -1, position);
    }
    return ScanBackward(cursor, link, block, index, position);
}

bool TKdmLocalRecordList::FetchByKey(void* cursor, CTableLink* link, const uint8_t* keyStorage,
                                     bool outer, int64_t* position) {
    if ((keyStorage[0] & kPresent) != 0) {
        int64_t key;
        std::memcpy(&key, keyStorage + 1, sizeof key);
        int32_t block = BlockFor(key);
        if (block >= 0) {
            int32_t index;
            if (BlockAdmits(block, cursor, link)) {
                LoadRecordBlock(block);
                if (FindInBlock(&index, key) && MatchAt(cursor, link, position, index))
                    return true;
            }
        }
    }
    // When the key is absent or unmatched, an outer fetch zeroes the row buffer and accepts it if
    // that null row passes the criteria. The position is left unchanged.
    if (!outer)
        return false;
    std::memset(link->RowBuffer(), 0, link->BufferSize());
    return RecordMatches(cursor, link, link->RowBuffer());
}

} // namespace kdm::local
