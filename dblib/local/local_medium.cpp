/*
 * Turns a recorder medium into a database answered by the library's SQL engine. Connecting
 * prepares a temporary block store, lets the derived reader fill one record list per catalogue
 * table, and then builds a session manager over an engine whose row callbacks are the static
 * functions at the end of this file. Lists whose table identifier is below the index size register
 * themselves in the shared store's index; ListByTableNo and ListByTableId look them up. Each
 * callback takes the medium lock, maps the table number to its list, and turns any exception into
 * a diagnostic line and the answer 0.
 */
#include "local/local_medium.h"

#include <algorithm>
#include <cstring>

#include "frame/registry.h"
#include "local/local_dataset.h"
#include "local/summaries.h"
#include "platform/diag.h"
#include "schema/schema.h"

namespace kdm::local {

using sql::CTableLink;
using sql::kAfterLast;
using sql::kBeforeFirst;

// --- TKdmLocalDatabase -------------------------------------------------------

TKdmLocalDatabase::TKdmLocalDatabase(const KdmGuid* aliasGuid) : TKdmDatabase(aliasGuid) {}

TKdmLocalDatabase::~TKdmLocalDatabase() = default;

void TKdmLocalDatabase::Shutdown() {
    TKdmDatabase::Shutdown();
}

// Dropping the sessions first makes IsConnected false while the medium loads and after any
// failure. A nonzero code from the reader closes the medium and is returned as it is, with no
// session manager created.
int32_t TKdmLocalDatabase::DoConnect(int32_t, int32_t b) {
    m_sessions.reset();
    PrepareMedium();
    try {
        int32_t result = InternalLocalConnect();
        if (result != 0) {
            CloseMedium();
            return result;
        }
        // GetEngine finishes the loading of every list, so it has to follow InternalLocalConnect.
        sql::TCBDatabaseEngine engine{};
        GetEngine(&engine);
        SetNegotiated(b);
        // Created last: a session manager exists only after a complete load, and IsConnected
        // reports exactly that.
        m_sessions = std::make_unique<sql::CSQLSessionManager>(engine);
    } catch (...) {
        // An exception from CloseMedium is swallowed so that the original exception is the one
        // rethrown.
        m_sessions.reset();
        try {
            CloseMedium();
        } catch (...) {
        }
        throw;
    }
    return 0;
}

// The session manager goes before the medium it reads from. ReleaseMedium runs whether or not
// CloseMedium throws.
void TKdmLocalDatabase::DoDisconnect() {
    m_sessions.reset();
    try {
        CloseMedium();
    } catch (...) {
        ReleaseMedium();
        throw;
    }
    ReleaseMedium();
}

bool TKdmLocalDatabase::IsConnected() {
    return m_sessions != nullptr;
}

// The struct is zeroed first, so the name copied by strncpy (at most size-1 bytes) always ends in
// a zero byte.
void TKdmLocalDatabase::FillDatabaseInfo(TKdmDatabaseInfoStruct* info) {
    std::memset(info, 0, sizeof *info);
    info->size = kInfoSize;
    const char* name = GetMediumName();
    if (name != nullptr)
        std::strncpy(info->name, name, sizeof info->name - 1);
    int64_t size = GetMediumSize();
    constexpr int64_t kMiB = 1048576;
    // Rounded up to whole MiB, for example 1 byte gives 1 and 1048577 bytes give 2. A size of zero
    // or less gives 0.
    info->sizeMiB = size > 0 ? uint32_t((size + kMiB - 1) / kMiB) : 0;
    KdmGuid id;
    std::memset(&id, 0, sizeof id);
    GetMediumId(&id);
    static_assert(sizeof id == sizeof info->identifier);
    std::memcpy(info->identifier, &id, sizeof info->identifier);
    // The damaged count fills the first four bytes of identifier2; the remaining bytes stay zero
    // from the memset.
    const uint32_t damaged = DamagedPlaces();
    std::memcpy(info->identifier2, &damaged, sizeof damaged);
    info->value1 = -1;
    info->value2 = -1;
    info->kind = 4;
}

// The dataset keeps this database and reaches the session manager through it on each operation.
TKdmDataSet* TKdmLocalDatabase::NewDataSet() {
    return new TKdmLocalDataSet(this);
}

// --- TKdmLocalMedium ---------------------------------------------------------

namespace {

// Registry key from which the block cache size is read below.
constexpr char kKdmDbiKey[] = "SOFTWARE\\Halvorsken\\KDMII\\KdmDBI";
// MiB of decoded record blocks a local medium may keep.
constexpr char kBlockCacheValue[] = "LocalBlockCacheMiB";
constexpr int32_t kDefaultBlockCacheMiB = 32;

// Mapping lists of the two large tables grow in fixed steps.
constexpr int32_t kPictureMappingStep = 98304;
constexpr int32_t kEventMappingStep = 16384;

// PICTURES and EVENTS get indexed lists that have hash records and a mapping growth step; every
// other known table gets an unindexed list. An unknown identifier gives nullptr, so that table
// number has no list and RequireList raises for it.
std::unique_ptr<TKdmLocalRecordList> MakeList(TKdmLocalStore& store,
                                              const sql::TKdmStructTableDef& t) {
    using namespace sql;
    switch (t.tableId) {
    case kIdPictures:
        return std::make_unique<
            TKdmIndexedRecordList<TKdmPictureHashRecord, TKdmPictureRecord, 1024>>(
            store, t, t.tableId, kPictureMappingStep);
    case kIdEvents:
        return std::make_unique<TKdmIndexedRecordList<TKdmEventHashRecord, TKdmEventRecord, 512>>(
            store, t, t.tableId, kEventMappingStep);
    case kIdLockEvents:
        return std::make_unique<TKdmUnindexedRecordList<TKdmEventRecord, 8>>(store, t, t.tableId);
    case kIdVideoChannels:
        return std::make_unique<TKdmUnindexedRecordList<TKdmVideoChRecord, 128>>(store, t,
                                                                                 t.tableId);
    case kIdEventTypes:
        return std::make_unique<TKdmUnindexedRecordList<TKdmEventTypeRecord, 128>>(store, t,
                                                                                   t.tableId);
    case kIdVideoGroups:
        return std::make_unique<TKdmUnindexedRecordList<TKdmVideoGroupRecord, 128>>(store, t,
                                                                                    t.tableId);
    case kIdMonitors:
        return std::make_unique<TKdmUnindexedRecordList<TKdmMonitorRecord, 128>>(store, t,
                                                                                 t.tableId);
    case kIdRecorders:
        return std::make_unique<TKdmUnindexedRecordList<TKdmRecorderRecord, 128>>(store, t,
                                                                                  t.tableId);
    case kIdRingBuffers:
        return std::make_unique<TKdmUnindexedRecordList<TKdmRingbufferRecord, 128>>(store, t,
                                                                                    t.tableId);
    case kIdIsEventTypesVidCh:
        return std::make_unique<TKdmUnindexedRecordList<TKdmISEventTypesVidChRecord, 128>>(
            store, t, t.tableId);
    case kIdRelays:
        return std::make_unique<TKdmUnindexedRecordList<TKdmRelayRecord, 128>>(store, t, t.tableId);
    case kIdCamCycles:
        return std::make_unique<TKdmUnindexedRecordList<TKdmCamCycleRecord, 128>>(store, t,
                                                                                  t.tableId);
    case kIdTimeRanges:
        return std::make_unique<TKdmUnindexedRecordList<TKdmTimeRangesRecord, 128>>(store, t,
                                                                                    t.tableId);
    case kIdDbeFields:
        return std::make_unique<TKdmUnindexedRecordList<TKdmDbeFieldsRecord, 128>>(store, t,
                                                                                   t.tableId);
    case kIdDbeTables:
        return std::make_unique<TKdmUnindexedRecordList<TKdmDbeTablesRecord, 128>>(store, t,
                                                                                   t.tableId);
    default:
        return nullptr;
    }
}

} // namespace

// One entry is pushed per catalogue table number, so the index into m_lists is the table number,
// nullptr entries included.
TKdmLocalMedium::TKdmLocalMedium(const KdmGuid* aliasGuid) : TKdmLocalDatabase(aliasGuid) {
    for (uint32_t no = 0; no < sql::kCatalogueTableCount; ++no)
        m_lists.push_back(MakeList(m_store, sql::CatalogueTable(no)));
    // The value is clamped to 0..4096 MiB and shifted into bytes: the default 32 gives 33554432.
    // While the lists are still empty, SplitBlockCache gives each list half.
    m_blockCacheBytes =
        int64_t(std::clamp(RegReadInteger(kKdmDbiKey, kBlockCacheValue, kDefaultBlockCacheMiB), 0,
                           4096))
        << 20;
    SplitBlockCache();
}

void TKdmLocalMedium::SplitBlockCache() {
    // Decoded blocks kept for PICTURES and EVENTS: joins and key lookups
    // return to the same blocks again and again. The list that needs less
    // is kept whole when the budget allows and the other list gets the
    // rest: a list kept whole never decodes a block twice, while a share of
    // a list too large to keep saves little (a scan passes every block once).
    TKdmLocalRecordList* lists[] = {m_store.index[sql::kIdPictures], m_store.index[sql::kIdEvents]};
    auto blockBytes = [](const TKdmLocalRecordList* list) {
        return int64_t(list->RecordSize()) * list->BlockRecords();
    };
    auto need = [&](const TKdmLocalRecordList* list) {
        return int64_t(list->BlockCount()) * blockBytes(list);
    };
    // Example: a 32 MiB budget, PICTURES needing 100 MiB and EVENTS 10 MiB. After the swap
    // lists[0] is EVENTS, which gets min(10, 32) = 10 MiB. PICTURES gets the other 22 MiB. Each
    // share is divided by one block's bytes and rounded down to whole blocks.
    if (need(lists[1]) < need(lists[0]))
        std::swap(lists[0], lists[1]);
    // If the larger need is zero, both needs are zero, and the budget is split evenly.
    int64_t first = need(lists[1]) > 0 ? std::min(need(lists[0]), m_blockCacheBytes)
                                       : m_blockCacheBytes / 2; // nothing loaded yet
    lists[0]->SetBlockCache(int32_t(first / blockBytes(lists[0])));
    lists[1]->SetBlockCache(int32_t((m_blockCacheBytes - first) / blockBytes(lists[1])));
}

// List destructors also clear their own entries in m_store.index, so m_store has to outlive them.
TKdmLocalMedium::~TKdmLocalMedium() {
    // The lists go before the block store they read.
    m_lists.clear();
}

TKdmLocalRecordList* TKdmLocalMedium::ListByTableNo(uint32_t tableNo) {
    return tableNo < m_lists.size() ? m_lists[tableNo].get() : nullptr;
}

TKdmLocalRecordList* TKdmLocalMedium::ListByTableId(uint32_t tableId) {
    return tableId < kTableIndexSize ? m_store.index[tableId] : nullptr;
}

// A source already known to a translator is ignored there, so repeated calls are harmless.
void TKdmLocalMedium::AddSource(int32_t sourceIndex) {
    ForEachIndexedList(
        [&](TKdmLocalRecordList& list) { list.Translator().AddSource(sourceIndex); });
}

// Runs under the medium lock so that no callback sees lists or the store halfway through being
// replaced.
void TKdmLocalMedium::PrepareMedium() {
    TEnterCriticalSection guard(m_mediumLock);
    // A new load starts from empty lists: what an earlier connect left
    // points into a block store that is gone.
    for (auto& list : m_lists)
        if (list != nullptr)
            list->Reset();
    // The shared pointer is cleared before the old stream is destroyed, so it never points at a
    // freed stream.
    m_store.blockStore = nullptr;
    m_blockStore.reset();
    m_blockStore = std::make_unique<THugeTempFileStream>("KDM");
    m_store.blockStore = m_blockStore.get();
}

void TKdmLocalMedium::ReleaseMedium() {
    TEnterCriticalSection guard(m_mediumLock);
    m_store.blockStore = nullptr;
    m_blockStore.reset();
}

// Each compiled-in field is bound by name to the physical field the reader declared. A field with
// no matching name stays unbound and reads as zero, while a type mismatch raises. Lists outside
// the identifier index keep the compiled layout set at construction.
void TKdmLocalMedium::FinishTableSetup() {
    for (uint32_t no = 0; no < sql::kCatalogueTableCount; ++no) {
        const sql::TKdmStructTableDef& t = sql::CatalogueTable(no);
        TKdmLocalRecordList* list = ListByTableNo(no);
        if (t.tableId >= kTableIndexSize || list == nullptr)
            continue;
        for (uint32_t f = 0; f < t.fieldCount; ++f)
            list->BindPhysicalField(t.fields[f]);
    }
    sql::TDataDictionary dictionary = sql::BuildDataDictionary();
    // Both lists always exist because MakeList creates them. AddRecord skips, without raising, any
    // dictionary row whose key is not above the last one added.
    TKdmLocalRecordList* tables = ListByTableId(sql::kIdDbeTables);
    TKdmLocalRecordList* fields = ListByTableId(sql::kIdDbeFields);
    for (const std::vector<uint8_t>& row : dictionary.tables)
        tables->AddRecord(row.data(), uint32_t(row.size()));
    for (const std::vector<uint8_t>& row : dictionary.fields)
        fields->AddRecord(row.data(), uint32_t(row.size()));
}

// Under the lock, every list flushes its last partial block and drops its key mappings. The cache
// is then split by the real block counts.
void TKdmLocalMedium::GetEngine(sql::TCBDatabaseEngine* engine) {
    TEnterCriticalSection guard(m_mediumLock);
    for (auto& list : m_lists)
        if (list != nullptr)
            list->FinishLoading();
    SplitBlockCache();
    // Tables and fields are those of the compiled-in schema in catalogue order.
    *engine = sql::RecorderSchemaEngine();
    // The static callbacks cast this user pointer back to the medium.
    engine->user = this;
    engine->FetchRow = LocalFetch;
    engine->FetchRowBlob = LocalFetchBlob;
    engine->FetchPrimKey = LocalFetchPrimKey;
}

namespace {

// Runs a callback body; exceptions become a debug line and the answer 0.
template <class Body> int32_t Guarded(const char* name, Body&& body) {
    try {
        return body();
    } catch (const EException& e) {
        diag::Error("%s: %s\n", name, e.Message());
    } catch (...) {
        diag::Error("Unknown error in %s.\n", name);
    }
    // Reached only after an exception was caught and logged.
    return 0;
}

// Raises inside Guarded, so a missing list becomes the answer 0.
TKdmLocalRecordList* RequireList(TKdmLocalMedium* medium, uint32_t tableNo) {
    TKdmLocalRecordList* list = medium->ListByTableNo(tableNo);
    if (list == nullptr)
        throw EException(Format("No record list for table number %u.", tableNo));
    return list;
}

} // namespace

// Positions are record keys, since MatchAt stores the key of the matching record. Mode 0 reads the
// row with that exact key, mode 1 steps forward and mode 2 steps back. The sentinels mark the
// ends. *found is cleared before the guard so that an exception leaves it false.
int32_t TKdmLocalMedium::LocalFetch(void* user, CTableLink* link, int32_t mode, int64_t* position,
                                    bool* found, void* cursor) {
    auto* medium = static_cast<TKdmLocalMedium*>(user);
    *found = false;
    return Guarded("LocalFetch", [&]() -> int32_t {
        TEnterCriticalSection guard(medium->m_mediumLock);
        TKdmLocalRecordList* list = RequireList(medium, link->Table().tableNo);
        const int64_t start = *position;
        int64_t at = start;
        bool hit = false;
        switch (mode) {
        case 0: {
            if (start == kBeforeFirst || start == kAfterLast)
                return 1;
            // Key storage is nine bytes: a flag byte with kPresent set, then the eight bytes of
            // the key.
            uint8_t key[9] = {kPresent};
            std::memcpy(key + 1, &start, sizeof start);
            *found = list->FetchByKey(cursor, link, key, false, position);
            return 1;
        }
        case 1:
            if (start == kAfterLast)
                return 1;
            hit = start == kBeforeFirst ? list->FetchFirst(cursor, link, &at)
                                        : list->FetchNext(cursor, link, start, &at);
            break;
        case 2:
            if (start == kBeforeFirst)
                return 1;
            hit = start == kAfterLast ? list->FetchLast(cursor, link, &at)
                                      : list->FetchPrior(cursor, link, start, &at);
            break;
        default:
            throw EException(Format("Invalid fetch mode %d.", mode));
        }
        // A miss moves the position past the end in the scan direction: after the last row for
        // mode 1, before the first for mode 2. Mode 0 has already returned by this point.
        if (hit) {
            *position = at;
            *found = true;
        } else if (!sql::SqlCursorAborted(cursor)) {
            // An aborted scan leaves the position where it was.
            *position = mode == 1 ? kAfterLast : kBeforeFirst;
        }
        return 1;
    });
}

// The eight bytes at offset 9 of the field storage hold the medium position of the blob. The
// answer is 1 only when FetchBlob succeeds.
int32_t TKdmLocalMedium::LocalFetchBlob(void* user, uint32_t tableNo, const uint8_t*,
                                        const uint8_t* fieldStorage, uint32_t length,
                                        void* buffer) {
    auto* medium = static_cast<TKdmLocalMedium*>(user);
    return Guarded("LocalFetchBlob", [&]() -> int32_t {
        TEnterCriticalSection guard(medium->m_mediumLock);
        TKdmLocalRecordList* list = RequireList(medium, tableNo);
        int64_t position;
        std::memcpy(&position, fieldStorage + 9, sizeof position);
        return medium->FetchBlob(list, position, length, buffer) ? 1 : 0;
    });
}

// outer is passed on so that a missing key can still produce an all-zero row. The key of the
// matched record is not reported back.
int32_t TKdmLocalMedium::LocalFetchPrimKey(void* user, const uint8_t* keyStorage, bool* found,
                                           bool outer, void* cursor, CTableLink* link) {
    auto* medium = static_cast<TKdmLocalMedium*>(user);
    *found = false;
    return Guarded("LocalFetchPrimKey", [&]() -> int32_t {
        TEnterCriticalSection guard(medium->m_mediumLock);
        TKdmLocalRecordList* list = RequireList(medium, link->Table().tableNo);
        int64_t position;
        *found = list->FetchByKey(cursor, link, keyStorage, outer, &position);
        return 1;
    });
}

} // namespace kdm::local
