/*
 * Writes pictures from a source database to a backup medium in clusters. Each cluster gathers a
 * directory of record entries while picture and event data go straight to the medium, and it is
 * closed with a header naming the medium, the cluster number and the source database. Before each
 * picture, the rows it refers to are loaded through TFieldBuffers, one open dataset per table, and
 * are written first unless the medium already holds their keys. Those keys are tracked per source
 * database in TDBInfo. InitializeBackup must succeed before StorePictureDataSet or
 * StoreSinglePicture (the latter after PrepareStoreSingle). A full medium goes through HandleFull,
 * and FinalizeBackup closes the open cluster and ends the medium.
 */
#include "backup/backup_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <strings.h>
#include <sys/random.h>

#include "frame/database.h"
#include "frame/dataset.h"
#include "frame/exceptions.h"
#include "frame/field_types.h"
#include "frame/fields.h"
#include "frame/handles.h"
#include "frame/registry.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "schema/schema.h"

namespace kdm::backup {

namespace {

// One entry per ETable value, in ETable order: Schema and BlobOf index kTableInfo by the ETable
// value, and TableOfRecordType maps a stored record type back to that index.
struct TTableInfo {
    uint8_t tableId;
    const char* keyName;   // the text raised for a record without its key
    const char* blobField; // data written with the record, or none
};

// EventData travels with its event: the free text of a document event
// would otherwise point into the source medium.
constexpr TTableInfo kTableInfo[kTableCount] = {
    {sql::kIdPictures, "TKdmPictureRecord.PicID", "PicData"},
    {sql::kIdEvents, "TKdmEventRecord.EventID", "EventData"},
    {sql::kIdVideoChannels, "TKdmVideoChRecord.VideoChID", nullptr},
    {sql::kIdEventTypes, "TKdmEventTypeRecord.EventTypeID", nullptr},
    {sql::kIdVideoGroups, "TKdmVideoGroupRecord.VideoGroupID", nullptr},
    {sql::kIdRecorders, "TKdmRecorderRecord.RecorderID", nullptr},
    {sql::kIdRingBuffers, "TKdmRingbufferRecord.RingID", nullptr},
};

// A foreign key field of table from whose target row in table to must be on the medium before the
// from row is written.
struct TDependency {
    ETable from;
    const char* field;
    ETable to;
};

// In the order they are written before the record that refers to them.
constexpr TDependency kDependencies[] = {
    {kPictures, "RefPicID", kPictures},
    {kPictures, "EventID", kEvents},
    {kPictures, "VideoChID", kVideoChannels},
    {kPictures, "PicLogicalRing", kRingBuffers},
    {kEvents, "EventTypeID", kEventTypes},
    {kEvents, "EventLogicalRing", kRingBuffers},
    {kVideoChannels, "VideoGroupID", kVideoGroups},
    {kVideoChannels, "RecorderID", kRecorders},
};

// Dereferences the lookup result directly, so every tableId in kTableInfo must exist in the
// schema.
const sql::TKdmStructTableDef& Schema(ETable t) {
    return *sql::FindSchemaTableById(kTableInfo[t].tableId);
}

// Exact-name linear search that returns nullptr when the name is absent. StoreWithDependencies
// dereferences the result, so every field named in kDependencies must exist.
const sql::TKdmStructFieldDef* SchemaField(ETable t, const char* name) {
    const sql::TKdmStructTableDef& def = Schema(t);
    for (uint32_t i = 0; i < def.fieldCount; ++i)
        if (std::strcmp(def.fields[i].name, name) == 0)
            return &def.fields[i];
    return nullptr;
}

// Gives -1 for a record type no table uses, and ScanPrimaryKeys skips such entries.
int TableOfRecordType(uint8_t type) {
    for (int t = 0; t < kTableCount; ++t)
        if (kTableInfo[t].tableId == type)
            return t;
    return -1;
}

uint32_t FieldStorage(const sql::TKdmStructFieldDef& f) {
    return sql::StorageSize(f.type, f.strSize);
}

// A foreign or primary key value; false when the field is NULL.
bool KeyOf(const uint8_t* record, const sql::TKdmStructFieldDef& f, int64_t* key) {
    // The field's first byte carries the presence flag and the value follows it.
    const uint8_t* p = record + f.offset;
    if ((p[0] & kValuePresent) == 0)
        return false;
    // A byte key is the single byte after the flag. Every other key type is read as eight bytes
    // through memcpy, which needs no alignment.
    if (f.type == sql::kTypeByte) {
        *key = p[1];
    } else {
        int64_t v;
        std::memcpy(&v, p + 1, sizeof v);
        *key = v;
    }
    return true;
}

// Rows stepped over looking for a dependent record before searching by key.
constexpr int kStepsBeforeSearch = 4;

// A record with its picture exceeds an empty cluster: the row is passed over.
struct ETooBig {};

// Compares all bytes of the two identifiers.
bool SameGuid(const KdmGuid& a, const KdmGuid& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Binds each physical field of the table to the dataset column of its name.
std::vector<TDBIFieldDef*> Bind(TKdmDataSet& ds, ETable t) {
    const sql::TKdmStructTableDef& def = Schema(t);
    std::vector<TDBIFieldDef*> bind(def.fieldCount, nullptr);
    for (uint32_t i = 0; i < def.fieldCount; ++i) {
        // A missing column or a column whose type differs from the schema throws. bind[i]
        // therefore always matches schema field i, which CopyFields and BlobOf rely on.
        TDBIFieldDef* f = ds.FindField(def.fields[i].name);
        if (f == nullptr)
            throw EBackupException(Format(kMsgFieldNotFound, def.fields[i].name));
        if (uint32_t(f->type) != def.fields[i].type)
            throw EBackupException(Format(kMsgFieldType, def.fields[i].name));
        bind[i] = f;
    }
    return bind;
}

// The current row's values in the table's physical layout; positions of
// picture data are filled when the data is written.
void CopyFields(ETable t, const std::vector<TDBIFieldDef*>& bind, std::vector<uint8_t>& record) {
    const sql::TKdmStructTableDef& def = Schema(t);
    // The record starts zeroed, so a field that is absent keeps a clear presence flag and zero
    // bytes.
    record.assign(def.recordSize, 0);
    for (uint32_t i = 0; i < def.fieldCount; ++i) {
        const TKdmDBIField* v = bind[i]->bound;
        if (v == nullptr || !v->IsPresent())
            continue;
        // Copies no more than the smaller of the schema's storage size and the bound buffer's
        // size.
        const uint32_t size = std::min(FieldStorage(def.fields[i]), v->BufferSize());
        std::memcpy(&record[def.fields[i].offset], v->Buffer(), size);
        // The position inside a blob reference points into the source's storage. It is cleared
        // here and set by WriteRecord when the data goes onto this medium.
        if (def.fields[i].type == sql::kTypeBlobRef)
            std::memset(&record[def.fields[i].offset + media::kPicDataPositionOffset], 0, 8);
    }
}

// The blob of the bound row that travels with the record.
void BlobOf(ETable t, const std::vector<TDBIFieldDef*>& bind, const uint8_t** data,
            uint32_t* length) {
    *data = nullptr;
    *length = 0;
    // Tables without a blob field never carry data.
    if (kTableInfo[t].blobField == nullptr)
        return;
    const sql::TKdmStructTableDef& def = Schema(t);
    for (uint32_t i = 0; i < def.fieldCount; ++i) {
        if (std::strcmp(def.fields[i].name, kTableInfo[t].blobField) != 0)
            continue;
        const TKdmDBIField* v = bind[i]->bound;
        // An absent field, or one without a loaded blob block, leaves data null and length 0.
        if (v == nullptr || !v->IsPresent() || v->BlobBlock() == nullptr)
            return;
        uint32_t n;
        // The length read from the field is capped by the block's real size: a stated 5000 bytes
        // over a 4096-byte block gives 4096.
        std::memcpy(&n, v->Buffer() + kBlobLengthOffset, sizeof n);
        n = uint32_t(std::min<uint64_t>(n, v->BlobBlock()->Size()));
        *data = static_cast<const uint8_t*>(v->BlobBlock()->Data());
        *length = n;
    }
}

} // namespace

// Fills sixteen bytes from getrandom, retrying on EINTR and after short reads, and throws if no
// random bytes can be had.
KdmGuid NewMediumId() {
    KdmGuid g;
    auto* b = reinterpret_cast<uint8_t*>(&g);
    size_t got = 0;
    while (got < sizeof g) {
        const ssize_t n = getrandom(b + got, sizeof g - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw EBackupException("BackupWriter: no random source for a medium identifier.");
        }
        got += size_t(n);
    }
    b[7] = uint8_t((b[7] & 0x0F) | 0x40); // version 4 in the third group's top bits
    // Sets the top two bits of byte 8 to binary 10, the UUID variant that goes with the version
    // set above.
    b[8] = uint8_t((b[8] & 0x3F) | 0x80);
    return g;
}

// --- TFieldBuffers ----------------------------------------------------------

TFieldBuffers::TFieldBuffers(TKdmDatabase* database, const KdmGuid& id)
    : m_database(database), m_id(id) {
    // Held while the buffers live: a client destroying the database (from
    // the callback, say) must not pull the datasets away under a store.
    database->AddRef();
    // On a failure part-way through the loop the destructor does not run, so the datasets created
    // so far are destroyed here and the database reference is given back before rethrowing.
    try {
        for (int t = 0; t < kTableCount; ++t) {
            TFieldBuffer& fb = m_tables[t];
            fb.table = ETable(t);
            fb.handle = database->CreateDataSet();
            fb.dataSet = static_cast<TKdmDataSet*>(DataSetHandles().Lookup(fb.handle));
            // Each table's dataset selects every row of that table by its schema name. LoadRow
            // later positions it by key.
            fb.dataSet->SetSQLStatement(Format("select * from %s", Schema(ETable(t)).name).c_str());
            fb.dataSet->Open();
            fb.bind = Bind(*fb.dataSet, ETable(t));
        }
    } catch (...) {
        for (TFieldBuffer& fb : m_tables)
            if (fb.handle != 0)
                DataSetHandles().Destroy(fb.handle);
        database->Release();
        throw;
    }
}

// Errors while destroying a dataset are swallowed, so the database reference taken in the
// constructor is always released.
TFieldBuffers::~TFieldBuffers() {
    for (TFieldBuffer& fb : m_tables) {
        if (fb.handle == 0)
            continue;
        try {
            DataSetHandles().Destroy(fb.handle);
        } catch (...) {
        }
    }
    m_database->Release();
}

// Called by AbortBackup under m_abortLock. It interrupts whatever operation each table's dataset
// is running.
void TFieldBuffers::AbortAll() {
    for (TFieldBuffer& fb : m_tables)
        if (fb.dataSet != nullptr)
            fb.dataSet->AbortOperation();
}

// --- TKdmBackupWriter -------------------------------------------------------

TKdmBackupWriter::TKdmBackupWriter(ECarrier carrier) : m_carrier(carrier) {
    // Fast search is read from the registry, which is created with 1 when absent. Any non-zero
    // value enables the LocateKeys path in LoadRow.
    m_fastSearch = RegReadOrCreate(kBackupRegistryKey, kFastSearchValue, 1) != 0;
    m_directory.reserve(media::kMaxDirectoryRecords + 4096);
    // Table descriptions in ETable order. VerifyStructure compares them against the medium, and a
    // fresh medium is written with them.
    for (int t = 0; t < kTableCount; ++t)
        m_tables.push_back(media::DescribeTable(Schema(ETable(t))));
    ResetState();
}

TKdmBackupWriter::~TKdmBackupWriter() = default;

// Lowers the cluster limits so tests can reach cluster changes with little data.
void TKdmBackupWriter::SetClusterLimitsForTesting(uint64_t pictureBytes, uint32_t directoryBytes) {
    TEnterCriticalSection guard(m_lock);
    m_maxClusterPictureBytes = pictureBytes;
    m_maxDirectoryBytes = directoryBytes;
}

void TKdmBackupWriter::ResetState() {
    m_state = TKdmMediumState{};
    // The size field lets the callback tell which layout of the state structure it receives.
    m_state.size = sizeof m_state;
}

void TKdmBackupWriter::LimitFileSize(uint64_t limit) {
    TEnterCriticalSection guard(m_lock);
    // Limits below 1048576 bytes become 0: 524288 is stored as 0, and 1048576 is kept.
    m_fileSizeLimit = limit < 1048576 ? 0 : limit;
}

// Without a callback, nothing is reported and only the abort flag is returned.
bool TKdmBackupWriter::Report(int32_t code, int64_t x, int64_t y, void* extra) {
    if (m_callback != nullptr) {
        const int64_t now = platform::MonotonicMs();
        m_state.msSinceMediumStart = now - m_mediumStartMs;
        // The store time stays 0 until a store has started.
        m_state.msSinceStoreStart = m_storeStartMs != 0 ? now - m_storeStartMs : 0;
        std::memcpy(m_state.mediumId, &m_mediumId, 16);
        m_state.clusterNumber = m_clusterNo;
        // The callback gets a copy, so nothing it writes can change m_state.
        const TKdmMediumState copy = m_state;
        m_callback(m_userData, code, x, y, &copy, extra);
    }
    // Returns the abort flag, which AbortBackup may set from the callback or another thread. A
    // true result makes callers end their step.
    return m_abort.load();
}

// Finds or appends the entry for a source database. Entries are held through unique_ptr, so a
// reference returned here stays valid when later calls append more.
TDBInfo& TKdmBackupWriter::DatabaseInfo(const KdmGuid& id) {
    for (auto& d : m_databases)
        if (SameGuid(d->id, id))
            return *d;
    m_databases.push_back(std::make_unique<TDBInfo>());
    m_databases.back()->id = id;
    return *m_databases.back();
}

KdmGuid TKdmBackupWriter::DatabaseIdOf(TKdmDatabase* database) {
    // The database's identifier is taken from its information structure and copied as a GUID.
    TKdmDatabaseInfoStruct info{};
    info.size = sizeof info;
    database->GetDatabaseInfo(&info);
    KdmGuid id;
    std::memcpy(&id, info.identifier, sizeof id);
    return id;
}

int32_t TKdmBackupWriter::InitializeBackup(KdmBackupCallback callback, KdmUserData userData,
                                           int32_t flags) {
    TEnterCriticalSection guard(m_lock);
    m_callback = callback;
    m_userData = userData;
    ResetState();
    m_abort.store(false);
    m_nearEnd.store(false);
    // Flag bit 0 asks to overwrite whatever the medium holds.
    m_overwrite = (flags & 1) != 0;
    m_initialized = false;
    m_storeStartMs = 0;
    m_mediumStartMs = platform::MonotonicMs();
    int32_t result = kInitFailed;
    try {
        // A non-zero drive result is returned unchanged, and PrepareMedium never runs.
        const int32_t drive = OnInitializeDrive();
        if (drive != 0) {
            result = drive;
        } else {
            int32_t p;
            for (;;) {
                p = PrepareMedium();
                // Retries happen only for a removable medium with a callback and only after
                // cannot-open, protected or failed. Each retry first reports the outcome so the
                // client can insert another medium, and a true answer from the callback aborts.
                if (p == kPrepareOk || !IsRemovable() || callback == nullptr ||
                    (p != kPrepareCannotOpen && p != kPrepareProtected && p != kPrepareFailed))
                    break;
                if (Report(kCodePrepareMedium, m_state.mediumChanges, p)) {
                    p = kPrepareAborted;
                    break;
                }
            }
            if (p == kPrepareOk) {
                m_initialized = true;
                // The medium start time is reset after preparation, so the time spent waiting for
                // a medium is excluded from the elapsed times.
                m_mediumStartMs = platform::MonotonicMs();
                Report(kCodeMediumPrepared, m_state.mediumChanges, 0);
            }
            // Maps each prepare outcome to its initialization result. An outcome without a match
            // here becomes kInitFailed.
            switch (p) {
            case kPrepareOk:
                result = kInitOk;
                break;
            case kPrepareCannotOpen:
                result = kInitCannotOpen;
                break;
            case kPrepareProtected:
                result = kInitProtected;
                break;
            case kPrepareAborted:
                result = kInitAborted;
                break;
            case kPrepareNoCapacity:
                result = kInitUnsuitable;
                break;
            default:
                result = kInitFailed;
                break;
            }
        }
    } catch (...) {
        diag::Error(kMsgOperation, "TKdmBackupWriter::InitializeBackup", __LINE__,
                    CurrentExceptionText());
        result = kInitFailed;
    }
    // Any result other than success undoes the medium setup and releases the drive through
    // EndBackup(false, 0).
    if (result != kInitOk)
        EndBackup(false, 0);
    return result;
}

int32_t TKdmBackupWriter::PrepareMedium() {
    // Critical-error boxes have no counterpart here: failures come back as errors.
    return InternalInitializeMedia();
}

bool TKdmBackupWriter::VerifyStructure(bool* validHeader) {
    *validHeader = false;
    try {
        if (!ReadCheckTapeHeader())
            return false;
        media::THeaderBytes b;
        ReadBytes(b.data(), b.size());
        media::TMediumHeader mhd;
        if (media::Decode(b.data(), mhd) != media::EBlockCheck::Ok ||
            mhd.version != media::kFormatVersion)
            return false;
        *validHeader = true;
        // The medium's own identifier is adopted as soon as its header is valid.
        m_mediumId = mhd.mediumId;
        if (mhd.tableCount != kTableCount)
            return false;
        std::vector<uint8_t> block(media::kTableDescSize);
        bool matched[kTableCount] = {};
        for (uint32_t i = 0; i < mhd.tableCount; ++i) {
            ReadBytes(block.data(), block.size());
            media::TTableDescription d;
            if (media::DecodeTableDescription(block.data(), d) != media::EBlockCheck::Ok)
                return false;
            // Matches the description to a table not yet matched, ignoring case in the name.
            // Tables may lie on the medium in any order, but each may appear once, and its fields
            // must then agree in order, type, offset, length and exact name.
            int t = 0;
            while (t < kTableCount &&
                   (matched[t] || strcasecmp(m_tables[t].name.c_str(), d.name.c_str()) != 0))
                ++t;
            if (t == kTableCount || d.fields.size() != m_tables[t].fields.size())
                return false;
            for (size_t f = 0; f < d.fields.size(); ++f) {
                const media::TFieldEntry& a = d.fields[f];
                const media::TFieldEntry& w = m_tables[t].fields[f];
                if (a.type != w.type || a.offset != w.offset || a.lengthParam != w.lengthParam ||
                    a.name != w.name)
                    return false;
            }
            matched[t] = true;
        }
        // A reserved region after the descriptions is read and skipped, leaving the read position
        // after it.
        if (mhd.hasReservedRegion) {
            ReadBytes(b.data(), b.size());
            media::TReservedRegionHeader reg;
            if (media::Decode(b.data(), reg) != media::EBlockCheck::Ok)
                return false;
            SkipBytes(reg.skipBytes);
        }
        return true;
    } catch (...) {
        diag::Error(kMsgOperation, "TKdmBackupWriter::VerifyStructure", __LINE__,
                    CurrentExceptionText());
        return false;
    }
}

int32_t TKdmBackupWriter::InternalInitializeMedia() {
    m_state.picturesOnMedium = 0;
    m_state.clusterNumber = 0;
    std::memset(m_state.mediumId, 0, sizeof m_state.mediumId);
    m_nearEnd.store(false);
    m_directory.clear();
    m_clusterPictureBytes = 0;
    m_clusterClosed = true;
    const int32_t opened = OnInitializeMedia();
    if (opened != kPrepareOk)
        return opened;
    try {
        ResetDatabaseList();
        bool validHeader = false;
        // With overwrite set, the medium is not checked, so neither compatibility nor validHeader
        // can hold.
        const bool compatible = !m_overwrite && VerifyStructure(&validHeader);
        bool continued = false;
        if (compatible) {
            // The callback sees {1, 0}. Clearing both words declines continuing the existing
            // backup, and any non-zero word accepts.
            uint32_t words[2] = {1, 0};
            if (Report(kCodeCompatibleBackup, m_state.mediumChanges, 0, words)) {
                OnUndoInitializeMedia();
                return kPrepareAborted;
            }
            if (words[0] != 0 || words[1] != 0) {
                int64_t position = 0;
                uint32_t clusters = 0;
                // The scan yields the position after the last cluster and the number of clusters.
                // Writing resumes there with the next cluster number.
                if (ScanExisting(&position, &clusters) == kPrepareAborted) {
                    OnUndoInitializeMedia();
                    return kPrepareAborted;
                }
                m_clusterNo = clusters;
                ContinueAt(position);
                continued = true;
            } else {
                ResetDatabaseList();
            }
        }
        if (!continued) {
            // Without overwrite, a medium without a valid header that still holds other data is
            // refused and left untouched.
            if (!m_overwrite && !validHeader && HoldsForeignData()) {
                diag::Error(kMsgForeignData, MediumName().c_str());
                OnUndoInitializeMedia();
                return kPrepareCannotOpen;
            }
            // Before a valid backup is overwritten, the callback can abort.
            if (validHeader && Report(kCodeOverwrite, m_state.mediumChanges, 0)) {
                OnUndoInitializeMedia();
                return kPrepareAborted;
            }
            m_mediumId = NewMediumId();
            m_clusterNo = 0;
            ResetDatabaseList();
            media::TMediumHeader mhd;
            mhd.tableCount = kTableCount;
            mhd.mediumId = m_mediumId;
            mhd.mediumChanges = m_state.mediumChanges;
            std::vector<std::vector<uint8_t>> tables;
            for (const media::TTableDescription& d : m_tables)
                tables.push_back(media::EncodeTableDescription(d));
            // A fresh medium receives the header followed by one description per table.
            StartFreshMedium(media::Encode(mhd), tables);
        }
        m_clusterClosed = true;
        m_state.clusterNumber = m_clusterNo;
        std::memcpy(m_state.mediumId, &m_mediumId, 16);
        FlushMedium();
        return kPrepareOk;
    } catch (const EException& e) {
        diag::Error(kMsgOperation, "TKdmBackupWriter::InternalInitializeMedia", __LINE__,
                    e.Message());
        // The operating-system error carried by the exception picks the result: EACCES, EROFS or
        // EPERM mean protected, and every other error means failed. The setup is undone in both
        // cases.
        const int32_t os = e.Number1();
        try {
            OnUndoInitializeMedia();
        } catch (...) {
        }
        return os == EACCES || os == EROFS || os == EPERM ? kPrepareProtected : kPrepareFailed;
    } catch (...) {
        diag::Error(kMsgOperation, "TKdmBackupWriter::InternalInitializeMedia", __LINE__,
                    CurrentExceptionText());
        try {
            OnUndoInitializeMedia();
        } catch (...) {
        }
        return kPrepareFailed;
    }
}

void TKdmBackupWriter::ScanPrimaryKeys(const uint8_t* directory, uint32_t length,
                                       const KdmGuid& sourceId) {
    std::vector<std::pair<int, int64_t>> found;
    uint8_t work[media::kRecordWorkBuffer];
    uint32_t at = 0;
    // Each entry is a method byte, a type byte, a two-byte little-endian size and the payload:
    // size bytes 0x10, 0x02 give 0x0210 = 528. The loop runs while more than one entry header's
    // worth remains.
    while (length - at > media::kEntryHeaderSize) {
        const uint8_t method = directory[at];
        const uint8_t type = directory[at + 1];
        const uint32_t size = directory[at + 2] | uint32_t(directory[at + 3]) << 8;
        // An entry reaching past the directory's end stops the scan. Keys gathered up to that
        // point are still recorded below.
        if (media::kEntryHeaderSize + size > length - at) {
            diag::Error(kMsgScanBadSize);
            break;
        }
        const uint8_t* payload = directory + at + media::kEntryHeaderSize;
        at += media::kEntryHeaderSize + size;
        const int t = TableOfRecordType(type);
        if (t < 0)
            continue;
        const uint8_t* record = payload;
        size_t recordLength = size;
        // Zero-run entries are expanded into the work buffer, and the length is capped at that
        // buffer's size.
        if (method == media::kMethodZeroRun) {
            recordLength =
                std::min(media::DecodeZeroRun(payload, size, work, sizeof work), sizeof work);
            record = work;
        } else if (method != media::kMethodNone) {
            diag::Error(kMsgScanBadMethod);
            continue;
        }
        // The primary key is the first field: a flag byte and eight key bytes, so a record shorter
        // than 9 bytes or one without its key throws with the table's key name.
        if (recordLength < 9 || (record[0] & kValuePresent) == 0)
            throw EBackupException(kTableInfo[t].keyName);
        int64_t key;
        std::memcpy(&key, record + 1, sizeof key);
        found.push_back({t, key});
    }
    TDBInfo& db = DatabaseInfo(sourceId);
    // Only a directory read in full counts: a failed one is written over.
    for (const auto& [t, key] : found) {
        db.keys[t].Add(key);
        // lastPicId ends as the key of the last picture entry in directory order.
        if (t == kPictures)
            db.lastPicId = key;
    }
}

void TKdmBackupWriter::CloseOpenCluster() {
    // Writes the cluster header and directory through CloseCluster and counts the bytes. The
    // cluster number advances, and the number of the cluster just written is reported.
    if (!m_clusterClosed) {
        media::TClusterHeader clu;
        clu.mediumId = m_mediumId;
        clu.clusterNo = m_clusterNo;
        clu.sourceId = m_sourceId;
        m_totalWritten += CloseCluster(clu, m_directory);
        const uint32_t written = m_clusterNo++;
        m_state.clusterNumber = m_clusterNo;
        m_directory.clear();
        m_clusterPictureBytes = 0;
        m_clusterClosed = true;
        Report(kCodeClusterWritten, m_state.mediumChanges, written);
    }
    // The reset also runs when no cluster was open, so callers can rely on an empty directory
    // afterwards.
    m_directory.clear();
    m_clusterPictureBytes = 0;
    m_clusterClosed = true;
}

void TKdmBackupWriter::EndBackup(bool writeEnd, int32_t flag) {
    // The drive is let go even when the medium's end cannot be written (a
    // tape at its physical end): held, it would stay locked to this writer.
    std::exception_ptr failure;
    // A failure to close the cluster or end the medium is held back until the drive has been
    // released, then rethrown.
    if (writeEnd && m_initialized) {
        try {
            CloseOpenCluster();
            EndMedium();
        } catch (...) {
            failure = std::current_exception();
        }
    } else if (m_initialized || !writeEnd) {
        try {
            OnUndoInitializeMedia();
        } catch (...) {
        }
    }
    m_initialized = false;
    try {
        ReleaseDrive(flag != 0);
    } catch (...) {
    }
    if (failure)
        std::rethrow_exception(failure);
}

// State, callback and source id are cleared on success and on failure alike. A failure is logged
// and rethrown so the export call reports it.
void TKdmBackupWriter::FinalizeBackup(int32_t flag) {
    TEnterCriticalSection guard(m_lock);
    try {
        EndBackup(true, flag);
    } catch (...) {
        diag::Error(kMsgOperation, "TKdmBackupWriter::FinalizeBackup", __LINE__,
                    CurrentExceptionText());
        m_initialized = false;
        ResetState();
        m_callback = nullptr;
        m_sourceId = KdmGuid{};
        throw;
    }
    ResetState();
    m_callback = nullptr;
    m_sourceId = KdmGuid{};
}

// Guarded by its own mutex rather than m_lock, so AbortBackup can reach the running datasets while
// a store holds m_lock.
void TKdmBackupWriter::SetAbortTarget(TKdmDataSet* dataSet, TFieldBuffers* buffers) {
    std::lock_guard<std::mutex> guard(m_abortLock);
    m_abortDataSet = dataSet;
    m_abortBuffers = buffers;
}

void TKdmBackupWriter::AbortBackup() {
    // The flag is set first, so loops that check it stop even when no dataset is registered yet.
    m_abort.store(true);
    std::lock_guard<std::mutex> guard(m_abortLock);
    if (m_abortDataSet != nullptr)
        m_abortDataSet->AbortOperation();
    if (m_abortBuffers != nullptr)
        m_abortBuffers->AbortAll();
}

bool TKdmBackupWriter::LoadRow(TFieldBuffer& fb, int64_t key) {
    // The row already loaded is reused when its key is the one wanted.
    if (fb.loaded && fb.key == key)
        return true;
    TKdmDataSet& ds = *fb.dataSet;
    const sql::TKdmStructTableDef& def = Schema(fb.table);
    const sql::TKdmStructFieldDef& keyField = def.fields[0];
    // Copies the dataset's current row and records its key. It returns true only on an exact key
    // match.
    auto take = [&]() {
        CopyFields(fb.table, fb.bind, fb.record);
        int64_t got = 0;
        fb.loaded = KeyOf(fb.record.data(), keyField, &got);
        fb.key = got;
        return fb.loaded && got == key;
    };
    // Pictures mostly refer to the row after the one loaded last: a step
    // forward is served from the dataset's rows at hand, where a search by
    // key costs a query (a round trip from a recorder).
    if (fb.loaded && key > fb.key) {
        try {
            TEnterCriticalSection guard(ds.Lock());
            // Steps forward at most four rows, stopping early at the end of data or once a row
            // passes the key. With 100 loaded and 102 wanted, row 101 misses and row 102 matches.
            // With 110 wanted and only rows 101 to 104 ahead, four steps fail and the search below
            // runs.
            for (int step = 0; step < kStepsBeforeSearch && !ds.Eod(); ++step) {
                if (!ds.FetchNext())
                    break;
                if (take())
                    return true;
                if (!fb.loaded || fb.key > key)
                    break;
            }
        } catch (const ECmdAborted&) {
            throw;
        } catch (const EException&) {
            fb.loaded = false;
        }
        if (ds.Eod())
            fb.loaded = false;
    }
    // The fast search asks the dataset to position on the table name and key at once.
    if (m_fastSearch) {
        struct {
            const char* table;
            int64_t key;
        } item{def.name, key};
        bool found = false;
        try {
            TEnterCriticalSection guard(ds.Lock());
            found = ds.LocateKeys(&item, 1);
        } catch (const ECmdAborted&) {
            throw;
        } catch (const EException&) {
            // The kind cannot position by key: the filter below does.
            found = false;
        }
        if (found && take())
            return true;
        fb.loaded = false;
    }
    bool found;
    // With a valid row, an equality condition is searched with mode 2 when the key lies beyond the
    // loaded row and mode 3 otherwise.
    if (fb.loaded) {
        const std::string cond =
            Format("%s.%s = %lld", def.name, keyField.name, static_cast<long long>(key));
        found = ds.LocateWhereChecked(fb.key < key ? 2 : 3, cond.c_str());
    } else {
        // Without a valid row, the search takes the first row at or above the key from mode 0.
        // take() still demands an exact match, so a gap in the keys returns false.
        const std::string cond =
            Format("with %s.%s >= %lld", def.name, keyField.name, static_cast<long long>(key));
        found = ds.LocateWhereChecked(0, cond.c_str());
    }
    if (found && take())
        return true;
    fb.loaded = false;
    return false;
}

bool TKdmBackupWriter::StoreWithDependencies(TRow& row, TFieldBuffers& buffers, TDBInfo& info,
                                             bool follow) {
    // Self-references such as RefPicID are followed only when follow is true. Rows loaded as
    // dependencies are stored with follow false, so the recursion stops one level down.
    for (const TDependency& d : kDependencies) {
        if (d.from != row.table || (d.to == row.table && !follow))
            continue;
        const sql::TKdmStructFieldDef& f = *SchemaField(row.table, d.field);
        int64_t key;
        // A null reference, or one whose target key is already on the medium for this database,
        // needs nothing written.
        if (!KeyOf(row.record.data(), f, &key) || info.keys[d.to].Contains(key))
            continue;
        TFieldBuffer& fb = buffers.Table(d.to);
        // An unloadable target is logged and the reference is nulled in the row, so the row is
        // still stored.
        if (!LoadRow(fb, key)) {
            const sql::TKdmStructTableDef& ref = Schema(d.to);
            diag::Error(kMsgForeignKey, ref.name, ref.fields[0].name, static_cast<long long>(key));
            std::memset(&row.record[f.offset], 0, FieldStorage(f));
            continue;
        }
        TRow dep{d.to, fb.record, nullptr, 0};
        BlobOf(d.to, fb.bind, &dep.blob, &dep.blobLength);
        // The dependency's own references go first, then the dependency itself, and only then is
        // its key recorded. A false result means no room and passes straight up to StoreRow.
        if (!StoreWithDependencies(dep, buffers, info, false))
            return false;
        if (!WriteRecord(dep, nullptr))
            return false;
        info.keys[d.to].Add(key);
        if (d.to == kPictures)
            info.lastPicId = key;
    }
    DropDanglingReferences(row, info);
    return true;
}

// A medium must load on its own, but some references are never followed (a
// repeated picture's RefPicID, EventPrevID): one whose target is not on this
// medium is written as null rather than left for the reader to reject.
void TKdmBackupWriter::DropDanglingReferences(TRow& row, const TDBInfo& info) {
    // The row's own key lets a self-reference survive when it points to the row itself.
    const sql::TKdmStructTableDef& def = Schema(row.table);
    int64_t own = 0;
    const bool hasOwn = KeyOf(row.record.data(), def.fields[0], &own);
    for (uint32_t i = 0; i < def.foreignKeyCount; ++i) {
        const sql::TKdmStructFieldDef& f = *def.foreignKeys[i];
        // The referenced table is found by the schema's table id. A reference to a table this
        // writer does not carry is left as it is.
        int target = -1;
        for (int t = 0; t < int(kTableCount); ++t)
            if (kTableInfo[t].tableId == f.refTable)
                target = t;
        int64_t key;
        if (target < 0 || !KeyOf(row.record.data(), f, &key) || info.keys[target].Contains(key) ||
            (target == row.table && hasOwn && key == own))
            continue;
        // Zeroing the whole field also clears the presence flag, making the reference null.
        std::memset(&row.record[f.offset], 0, FieldStorage(f));
    }
}

bool TKdmBackupWriter::WriteRecord(TRow& row, TStoredPicture* stored) {
    const uint32_t r = uint32_t(row.record.size());
    const uint64_t padded = media::PaddedSize(row.blobLength);
    // No room on the medium returns false, which callers turn into NoRoom and HandleFull.
    if (!CheckRoom(r, row.blobLength))
        return false;
    // Clusters open lazily, on the first record after one closes.
    if (m_clusterClosed) {
        OpenCluster();
        m_clusterClosed = false;
    }
    // A record fits when the cluster's padded data stays within the picture limit and the
    // directory within its byte limit.
    auto fits = [&] {
        return m_clusterPictureBytes + padded <= m_maxClusterPictureBytes &&
               m_directory.size() + r <= m_maxDirectoryBytes;
    };
    // A record that does not fit closes a non-empty cluster and tries a fresh one. If it does not
    // fit even an empty cluster, ETooBig skips the row.
    if (!fits()) {
        const bool empty = m_directory.empty() && m_clusterPictureBytes == 0;
        if (!empty) {
            CloseOpenCluster();
            if (!CheckRoom(r, row.blobLength))
                return false;
            OpenCluster();
            m_clusterClosed = false;
        }
        if (!fits()) {
            diag::Error(kMsgNoRoom, int(r), int(row.blobLength));
            throw ETooBig();
        }
    }
    int64_t position = 0;
    // The data position is the medium position before the data is written, stored into the
    // record's blob reference before the entry joins the directory.
    if (row.blob != nullptr || row.blobLength > 0) {
        const char* blobField = kTableInfo[row.table].blobField;
        const sql::TKdmStructFieldDef* f = blobField ? SchemaField(row.table, blobField) : nullptr;
        if (f != nullptr && (row.record[f->offset] & kValuePresent) != 0) {
            position = CurrentPosition();
            std::memcpy(&row.record[f->offset + media::kPicDataPositionOffset], &position, 8);
        }
    }
    media::AppendRecordEntry(m_directory, kTableInfo[row.table].tableId, row.record.data(),
                             uint16_t(r));
    if (row.blobLength > 0) {
        WriteBytes(row.blob, row.blobLength);
        static const uint8_t zeros[16] = {};
        // Data is padded with zeros up to the size PaddedSize gives, and the padded size is what
        // counts against the cluster.
        if (padded > row.blobLength)
            WriteBytes(zeros, padded - row.blobLength);
        m_clusterPictureBytes += padded;
        m_totalWritten += padded;
    }
    if (stored != nullptr) {
        *stored = TStoredPicture{};
        stored->size = sizeof *stored;
        stored->clusterNumber = m_clusterNo;
        // The picture key is the eight bytes after the key field's flag byte.
        std::memcpy(&stored->picId, row.record.data() + 1, 8);
        stored->position = position;
        stored->length = row.blobLength;
    }
    return true;
}

TKdmBackupWriter::ERow TKdmBackupWriter::StoreRow(TKdmDataSet*, TFieldBuffers& buffers,
                                                  TStoredPicture* stored) {
    TRow row{kPictures, {}, nullptr, 0};
    CopyFields(kPictures, m_userBind, row.record);
    const sql::TKdmStructTableDef& def = Schema(kPictures);
    int64_t key;
    // A picture without a key is logged and skipped.
    if (!KeyOf(row.record.data(), def.fields[0], &key)) {
        diag::Error(kMsgNullKey, def.name, def.fields[0].name);
        return ERow::Skipped;
    }
    TDBInfo& info = DatabaseInfo(buffers.Id());
    // A picture already on the medium for this source database is reported as present and not
    // written again.
    if (info.keys[kPictures].Contains(key))
        return ERow::Present;
    BlobOf(kPictures, m_userBind, &row.blob, &row.blobLength);
    try {
        if (!StoreWithDependencies(row, buffers, info, true))
            return ERow::NoRoom;
        if (!WriteRecord(row, stored))
            return ERow::NoRoom;
    } catch (const ETooBig&) {
        return ERow::Skipped;
    }
    // The key is recorded only after the picture is written, so a NoRoom retry stores it again.
    info.keys[kPictures].Add(key);
    info.lastPicId = key;
    return ERow::Stored;
}

int32_t TKdmBackupWriter::HandleFull(bool* retry) {
    *retry = false;
    // Without a callback, nothing can change the medium, so full is final.
    if (m_callback == nullptr)
        return kStoreMediumFull;
    const int64_t changes = m_state.mediumChanges;
    // A removable medium is closed, ended and ejected. Preparation then repeats, each attempt
    // reporting the previous outcome, until it succeeds or the client aborts.
    if (IsRemovable()) {
        CloseOpenCluster();
        EndMedium();
        m_initialized = false;
        Eject();
        if (Report(kCodeChangeMedium, changes, 0))
            return kStoreAborted;
        ++m_state.mediumChanges;
        int32_t previous = 0;
        for (;;) {
            if (Report(kCodePrepareMedium, m_state.mediumChanges, previous))
                return kStoreAborted;
            const int32_t p = PrepareMedium();
            if (p == kPrepareOk)
                break;
            if (p == kPrepareAborted)
                return kStoreAborted;
            previous = p;
        }
    } else if (SizeLimitReached() && !m_nearEnd.load()) {
        CloseOpenCluster();
        EndMedium();
        m_initialized = false;
        if (Report(kCodeChangeMedium, changes, 0))
            return kStoreAborted;
        ++m_state.mediumChanges;
        const int32_t p = PrepareMedium();
        if (p == kPrepareAborted)
            return kStoreAborted;
        if (p != kPrepareOk)
            return kStoreNoNewMedium;
    } else {
        // Otherwise the callback is told the medium is full. True ends with kStoreMediumFull, and
        // false retries the row on the same medium.
        if (Report(kCodeMediumFull, changes, 0))
            return kStoreMediumFull;
        *retry = true;
        return kStoreOk;
    }
    // Both change paths mark the medium initialized, report it and restart its clock before the
    // row is retried.
    m_initialized = true;
    if (Report(kCodeMediumPrepared, m_state.mediumChanges, 0))
        return kStoreAborted;
    m_mediumStartMs = platform::MonotonicMs();
    *retry = true;
    return kStoreOk;
}

int32_t TKdmBackupWriter::StoreRows(TKdmDataSet* ds, TFieldBuffers& buffers, bool single) {
    // Counts medium changes made for the current row and is reset once a row gets any other
    // outcome.
    int changesForRow = 0;
    while (!ds->Eod()) {
        if (m_abort.load())
            return kStoreAborted;
        TStoredPicture stored{};
        const ERow r = StoreRow(ds, buffers, &stored);
        if (r == ERow::NoRoom) {
            // A row that did not fit even on the medium prepared for it never will.
            if (changesForRow > 0 && SizeLimitReached() && !IsRemovable())
                return kStoreNoNewMedium;
            const int64_t before = m_state.mediumChanges;
            bool retry = false;
            const int32_t result = HandleFull(&retry);
            if (!retry)
                return result;
            // Only a real medium change counts. A retry on the same medium leaves the count alone.
            if (m_state.mediumChanges != before)
                ++changesForRow;
            if (m_abort.load())
                return kStoreAborted;
            // The same row is tried again, without FetchNext.
            continue;
        }
        changesForRow = 0;
        // Only stored pictures count and pass their placement to the callback. Present and skipped
        // rows report with no data.
        if (r == ERow::Stored) {
            ++m_state.picturesOnMedium;
            ++m_state.picturesSinceInitialize;
            Report(kCodeRowHandled, m_state.mediumChanges, 0, &stored);
        } else {
            Report(kCodeRowHandled, m_state.mediumChanges, 0, nullptr);
        }
        if (m_abort.load())
            return kStoreAborted;
        // Single mode handles the current row only and leaves the dataset's position where it is.
        if (single)
            break;
        ds->FetchNext();
    }
    return kStoreOk;
}

int32_t TKdmBackupWriter::StorePictureDataSet(TKdmDataSet* ds, bool continueAtRow, bool count) {
    TEnterCriticalSection guard(m_lock);
    if (!m_initialized)
        throw EBackupException(kMsgNotInitialized);
    // The dataset is held for the call. The guard clears the abort target and releases the dataset
    // on every exit, including exceptions.
    ds->AddRef();
    struct TRelease {
        TKdmBackupWriter* w;
        TKdmDataSet* ds;
        ~TRelease() {
            w->SetAbortTarget(nullptr, nullptr);
            ds->Release();
        }
    } release{this, ds};
    try {
        // An inactive dataset is opened. An active one restarts at its first row unless
        // continueAtRow asks to resume at the current row.
        if (!ds->Active())
            ds->Open();
        else if (!continueAtRow && !ds->Eod())
            ds->FetchFirst();
        const KdmGuid id = DatabaseIdOf(ds->Database());
        m_userBind = Bind(*ds, kPictures);
        // A cluster names one source database, so rows from a different database close the open
        // cluster first.
        if (!m_clusterClosed && !SameGuid(id, m_sourceId))
            CloseOpenCluster();
        m_sourceId = id;
        DatabaseInfo(id);
        // The dependency buffers live for this call only and are destroyed before it returns.
        TFieldBuffers buffers(ds->Database(), id);
        SetAbortTarget(ds, &buffers);
        // The record count is requested only for static datasets, and its value is discarded.
        if (count && ds->IsStatic())
            (void)ds->RecordCount();
        m_storeStartMs = platform::MonotonicMs();
        const int32_t result = StoreRows(ds, buffers, false);
        SetAbortTarget(nullptr, nullptr);
        return result;
    } catch (const ECmdAborted&) {
        return kStoreAborted;
    }
}

void TKdmBackupWriter::PrepareStoreSingle(TKdmDatabase* database) {
    TEnterCriticalSection guard(m_lock);
    // The old buffers are released before the new ones are built, so the previous database's
    // datasets go first.
    m_single.reset();
    m_single = std::make_unique<TFieldBuffers>(database, DatabaseIdOf(database));
}

int32_t TKdmBackupWriter::StoreSinglePicture(TKdmDataSet* ds) {
    TEnterCriticalSection guard(m_lock);
    // The checks run in a fixed order: prepared, then initialized, then the same database as
    // PrepareStoreSingle.
    if (!m_single)
        throw EBackupException(kMsgNotPrepared);
    if (!m_initialized)
        throw EBackupException(kMsgNotInitialized);
    if (ds->Database() != m_single->Database())
        throw EBackupException("BackupWriter: The dataset belongs to another database than "
                               "PrepareStoreSingle() was given.");
    ds->AddRef();
    struct TRelease {
        TKdmBackupWriter* w;
        TKdmDataSet* ds;
        ~TRelease() {
            w->SetAbortTarget(nullptr, nullptr);
            ds->Release();
        }
    } release{this, ds};
    try {
        if (!ds->Active())
            throw EException("DataSet must be opened for this operation!", 300, 100);
        m_userBind = Bind(*ds, kPictures);
        const KdmGuid id = m_single->Id();
        if (!m_clusterClosed && !SameGuid(id, m_sourceId))
            CloseOpenCluster();
        m_sourceId = id;
        DatabaseInfo(id);
        SetAbortTarget(ds, m_single.get());
        m_storeStartMs = platform::MonotonicMs();
        // Stores the dataset's current row only, using the buffers kept since PrepareStoreSingle.
        return StoreRows(ds, *m_single, true);
    } catch (const ECmdAborted&) {
        return kStoreAborted;
    }
}

void TKdmBackupWriter::UnprepareStoreSingle() {
    TEnterCriticalSection guard(m_lock);
    m_single.reset();
}

bool TKdmBackupWriter::FindMediaDBInfo(const KdmGuid& id, int64_t* lastPicId) {
    TEnterCriticalSection guard(m_lock);
    // An entry whose lastPicId is -1 has no picture on the medium and counts as not found.
    for (auto& d : m_databases)
        if (SameGuid(d->id, id) && d->lastPicId != -1) {
            *lastPicId = d->lastPicId;
            return true;
        }
    *lastPicId = -1;
    return false;
}

bool TKdmBackupWriter::GetMediaDBInfo(int32_t index, KdmGuid* id, int64_t* lastPicId) {
    TEnterCriticalSection guard(m_lock);
    // An index out of range sets lastPicId to -1 and leaves id untouched.
    if (index < 0 || size_t(index) >= m_databases.size()) {
        *lastPicId = -1;
        return false;
    }
    *id = m_databases[size_t(index)]->id;
    *lastPicId = m_databases[size_t(index)]->lastPicId;
    return true;
}

} // namespace kdm::backup
