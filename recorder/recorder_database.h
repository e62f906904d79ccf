// The service's recorder database: a read-only base, the rows clients
// added laid over it, and the journal that keeps those rows across
// restarts. Events are started, stopped and peeked here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kdmdbi.h"
#include "protocol/kdm_event.h"
#include "recorder/journal.h"
#include "recorder/live_cameras.h"
#include "recorder/overlay_engine.h"
#include "schema/record_builder.h"
#include "sql/sql_session.h"

namespace kdm::recorder {

// The loaded database under the overlay. A backup-file medium is meant to
// sit here; until then the service uses CMemoryBase.
class IRecorderBase {
public:
    virtual ~IRecorderBase() = default;
    // Row access in the engine's terms; the base's blob references are its
    // own (the service's own blobs carry kServiceBlobTag).
    virtual sql::TCBDatabaseEngine Engine() = 0;
    // The greatest key of a table's rows; false when it has none.
    virtual bool LastKey(uint32_t tableNo, int64_t* key) = 0;
    // The row of a key in the table's record layout.
    virtual bool GetRow(uint32_t tableNo, int64_t key, std::vector<uint8_t>* record) = 0;
    // For the database information: a name of at most 259 characters.
    virtual std::string Name() const = 0;
};

// Rows held in memory over the compiled-in schema, in key order.
class CMemoryBase : public IRecorderBase {
public:
    CMemoryBase();
    sql::TCBDatabaseEngine Engine() override;
    bool LastKey(uint32_t tableNo, int64_t* key) override;
    bool GetRow(uint32_t tableNo, int64_t key, std::vector<uint8_t>* record) override;
    std::string Name() const override { return "built-in"; }
    // False for a record that is not one of the table (size, key).
    bool Put(uint32_t tableNo, std::vector<uint8_t> record);

private:
    static int32_t FetchRow(void* user, sql::CTableLink* link, int32_t mode, int64_t* position,
                            bool* found, void* cursor);
    static int32_t FetchPrimKey(void* user, const uint8_t* keyStorage, bool* found, bool outer,
                                void* cursor, sql::CTableLink* link);
    static int32_t FetchRowBlob(void*, uint32_t, const uint8_t*, const uint8_t*, uint32_t, void*) {
        return 0;
    }

    std::mutex m_lock;
    std::vector<std::map<int64_t, std::vector<uint8_t>>> m_tables;
};

// The few event types a service without a loaded database offers: 1
// "Alarm", 2 "Document" (active), 3 "Retired" (inactive).
std::unique_ptr<CMemoryBase> MakeBuiltInBase();

using sql::CRecordBuilder;

inline constexpr uint64_t kServiceBlobTag = uint64_t{1} << 62;

// Start results of the event commands.
enum EventResult : uint32_t {
    kEventOk = 0,
    kEventUnknown = 1,
    kEventInactive = 2,
    kEventInvalidParameters = 5,
};

class CRecorderDatabase {
public:
    // Event start and stop, for the notification blocks.
    using EventSink = std::function<void(const TNFServer_EventStartStop& record, int64_t typeId)>;

    explicit CRecorderDatabase(std::unique_ptr<IRecorderBase> base);
    ~CRecorderDatabase();

    // Replays the journal at `path` (created when missing). A torn last
    // entry is dropped with *warning set.
    bool Open(const std::string& path, std::string* warning, std::string* error);
    sql::CSQLSessionManager& Sql() { return *m_sql; }
    void SetEventSink(EventSink sink);
    std::string Name() const { return m_base->Name(); }
    int64_t RowCount(uint32_t tableNo) const;
    // A camera for each row of VIDEOCHANNELS, named by its VideoChID.
    CLiveCameras& Cameras() { return *m_cameras; }
    bool HasVideoChannel(int64_t channel);

    // The result code, with the answer filled on success. False with
    // *error when the change could not be made durable (nothing changed).
    bool StartEvent(const TCmdStartKdmEvent& request, const TKdmEventFields& fields,
                    uint32_t* result, TNFServer_EventStartStop* answer, std::string* error);
    bool StopEvent(const TCmdStopKdmEvent& request, const TKdmEventFields& fields, uint32_t* result,
                   TNFServer_EventStartStop* answer, std::string* error);
    bool PeekEvent(const TCmdPeekKdmEvent& request, uint32_t* result,
                   TNFServer_EventStartStop* answer);

    // Makes a row vanish as a recorder's ring overwrites an old event: every
    // read and event command finds it absent, and its key is not given out
    // again. Kept in memory only. False when the table has no such row.
    bool Forget(uint32_t tableNo, int64_t key);

private:
    bool Row(uint32_t tableNo, int64_t key, std::vector<uint8_t>* record);
    int64_t NextKey(uint32_t tableNo);
    // Journal first, then the overlay: nothing is visible that is not durable.
    bool Commit(uint32_t tableNo, const std::vector<uint8_t>& record, uint64_t blobRef,
                const std::vector<uint8_t>& blob, std::string* error);
    bool Apply(const uint8_t* payload, size_t size);
    void Answer(const std::vector<uint8_t>& event, bool stopped, TNFServer_EventStartStop* answer);

    static bool LayerTableInfo(void* user, uint32_t no, sql::TTableInfo* info);
    static bool LayerFieldInfo(void* user, uint32_t id, sql::TFieldInfo* info);
    static int32_t LayerFetchRow(void* user, sql::CTableLink* link, int32_t mode, int64_t* position,
                                 bool* found, void* cursor);
    static int32_t LayerPrimKey(void* user, const uint8_t* keyStorage, bool* found, bool outer,
                                void* cursor, sql::CTableLink* link);
    static int32_t LayerBlob(void* user, uint32_t tableNo, const uint8_t* row,
                             const uint8_t* fieldStorage, uint32_t length, void* buffer);

    std::unique_ptr<IRecorderBase> m_base;
    sql::TCBDatabaseEngine m_baseEngine;
    sql::TCBDatabaseEngine m_layer{};
    std::unique_ptr<COverlayDatabase> m_overlay;
    std::unique_ptr<sql::CSQLSessionManager> m_sql;
    CJournal m_journal;
    std::mutex m_writeLock; // one change at a time: keys, journal, overlay
    mutable std::mutex m_blobLock;
    std::map<uint64_t, std::vector<uint8_t>> m_blobs;
    uint64_t m_nextBlob = 1;
    EventSink m_sink;
    std::unique_ptr<CLiveCameras> m_cameras;
};

} // namespace kdm::recorder
