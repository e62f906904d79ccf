// In-memory records of the local database: one plain structure per table,
// its members the table's field storages at the schema's offsets. Every
// storage starts with the presence byte (bit 7: a value is present); the
// values are little-endian and unaligned, so the members are byte arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kdm::local {

inline constexpr uint8_t kPresent = 0x80;

template <class V, size_t Size = sizeof(V)> struct TKdmScalarField {
    using Value = V;
    uint8_t flags;
    uint8_t value[Size];

    bool Present() const { return (flags & kPresent) != 0; }
    V Get() const {
        V v;
        std::memcpy(&v, value, sizeof v);
        return v;
    }
    void Set(V v) {
        flags = kPresent;
        std::memcpy(value, &v, sizeof v);
    }
};

using TKdmBoolField = TKdmScalarField<uint8_t>;
using TKdmByteField = TKdmScalarField<uint8_t>;
using TKdmInt16Field = TKdmScalarField<int16_t>;
using TKdmWordField = TKdmScalarField<uint16_t>;
using TKdmInt32Field = TKdmScalarField<int32_t>;
using TKdmDWordField = TKdmScalarField<uint32_t>;
using TKdmInt64Field = TKdmScalarField<int64_t>;
using TKdmDoubleField = TKdmScalarField<double>;
// Milliseconds since midnight, then the day number: read as one unsigned
// 64-bit word it orders by day, then time.
using TKdmDateTimeField = TKdmScalarField<uint64_t>;

// Byte 1 is 0, byte 2 the length, the text NUL-padded to the end.
template <size_t N> struct TKdmStringField {
    uint8_t flags;
    uint8_t zero;
    uint8_t length;
    char text[N + 1];
    bool Present() const { return (flags & kPresent) != 0; }
};

// Attribute word, data length, 64-bit medium position; the data stay on
// the medium.
struct TKdmBlobRefField {
    uint8_t flags;
    uint8_t attribute[4];
    uint8_t length[4];
    uint8_t position[8];
    bool Present() const { return (flags & kPresent) != 0; }
};

static_assert(sizeof(TKdmInt64Field) == 9 && sizeof(TKdmDateTimeField) == 9 &&
              sizeof(TKdmInt32Field) == 5 && sizeof(TKdmByteField) == 2 &&
              sizeof(TKdmStringField<32>) == 36 && sizeof(TKdmBlobRefField) == 17);

#define KDM_PICTURE_FIELDS(X)                                                                      \
    X(TKdmInt64Field, PicID)                                                                       \
    X(TKdmInt64Field, RefPicID)                                                                    \
    X(TKdmInt64Field, EventID)                                                                     \
    X(TKdmInt64Field, VideoChID)                                                                   \
    X(TKdmDateTimeField, PicTime)                                                                  \
    X(TKdmDateTimeField, PicGMT)                                                                   \
    X(TKdmInt64Field, PicTimeStamp)                                                                \
    X(TKdmInt32Field, PicCompAlg)                                                                  \
    X(TKdmByteField, PicSignalType)                                                                \
    X(TKdmByteField, PicVideoType)                                                                 \
    X(TKdmByteField, PicTopField)                                                                  \
    X(TKdmByteField, PicLogicalRing)                                                               \
    X(TKdmByteField, PicArchived)                                                                  \
    X(TKdmBlobRefField, PicData)

#define KDM_EVENT_FIELDS(X)                                                                        \
    X(TKdmInt64Field, EventID)                                                                     \
    X(TKdmInt64Field, EventPrevID)                                                                 \
    X(TKdmInt64Field, EventTypeID)                                                                 \
    X(TKdmDateTimeField, EventStartTime)                                                           \
    X(TKdmDateTimeField, EventStopTime)                                                            \
    X(TKdmDateTimeField, EventPrehistTime)                                                         \
    X(TKdmDateTimeField, EventStartGMT)                                                            \
    X(TKdmDateTimeField, EventStopGMT)                                                             \
    X(TKdmDateTimeField, EventPrehistGMT)                                                          \
    X(TKdmByteField, EventLogicalRing)                                                             \
    X(TKdmInt32Field, EventKind)                                                                   \
    X(TKdmInt64Field, EventParam1)                                                                 \
    X(TKdmInt64Field, EventParam2)                                                                 \
    X(TKdmInt64Field, EventParam3)                                                                 \
    X(TKdmInt64Field, EventParam4)                                                                 \
    X(TKdmDoubleField, EventDouble1)                                                               \
    X(TKdmDoubleField, EventDouble2)                                                               \
    X(TKdmDateTimeField, EventTime1)                                                               \
    X(TKdmDateTimeField, EventTime2)                                                               \
    X(TKdmStringField<32>, EventText1)                                                             \
    X(TKdmStringField<32>, EventText2)                                                             \
    X(TKdmBlobRefField, EventData)

#define KDM_VIDEOCH_FIELDS(X)                                                                      \
    X(TKdmInt64Field, VideoChID)                                                                   \
    X(TKdmInt64Field, VideoGroupID)                                                                \
    X(TKdmInt64Field, RecorderID)                                                                  \
    X(TKdmByteField, VideoChLocal)                                                                 \
    X(TKdmByteField, VideoChActive)                                                                \
    X(TKdmDWordField, VideoChGlobal)                                                               \
    X(TKdmStringField<64>, VideoChText)                                                            \
    X(TKdmDWordField, VideoChCaps)                                                                 \
    X(TKdmDWordField, VideoChTelemetrySystem)

#define KDM_EVENTTYPE_FIELDS(X)                                                                    \
    X(TKdmInt64Field, EventTypeID)                                                                 \
    X(TKdmByteField, EventActive)                                                                  \
    X(TKdmStringField<32>, EventName)                                                              \
    X(TKdmStringField<100>, EventText)                                                             \
    X(TKdmDWordField, EventSystem)                                                                 \
    X(TKdmDWordField, ViewerCoord)

#define KDM_VIDEOGROUP_FIELDS(X)                                                                   \
    X(TKdmInt64Field, VideoGroupID)                                                                \
    X(TKdmStringField<32>, VideoGroupName)                                                         \
    X(TKdmStringField<100>, VideoGroupDesc)

#define KDM_MONITOR_FIELDS(X)                                                                      \
    X(TKdmInt64Field, MonitorID)                                                                   \
    X(TKdmInt64Field, RecorderID)                                                                  \
    X(TKdmInt64Field, DefaultCycleID)                                                              \
    X(TKdmByteField, MonitorLocal)                                                                 \
    X(TKdmByteField, MonitorActive)                                                                \
    X(TKdmDWordField, MonitorGlobal)                                                               \
    X(TKdmStringField<64>, MonitorText)

#define KDM_RECORDER_FIELDS(X)                                                                     \
    X(TKdmInt64Field, RecorderID)                                                                  \
    X(TKdmStringField<64>, RecorderName)                                                           \
    X(TKdmStringField<32>, RecorderIntName)

#define KDM_RINGBUFFER_FIELDS(X)                                                                   \
    X(TKdmInt64Field, RingID)                                                                      \
    X(TKdmStringField<32>, RingName)                                                               \
    X(TKdmByteField, RingActive)                                                                   \
    X(TKdmDWordField, RingSize)

#define KDM_ISEVENTTYPESVIDCH_FIELDS(X)                                                            \
    X(TKdmInt64Field, PrimaryKey)                                                                  \
    X(TKdmInt64Field, EventTypeID)                                                                 \
    X(TKdmInt64Field, VideoChID)                                                                   \
    X(TKdmDWordField, ViewerCoord)                                                                 \
    X(TKdmDWordField, ViewerMode)

#define KDM_RELAY_FIELDS(X)                                                                        \
    X(TKdmInt64Field, RelayID)                                                                     \
    X(TKdmByteField, RelayActive)                                                                  \
    X(TKdmByteField, RelayLocal)                                                                   \
    X(TKdmDWordField, RelayGlobal)                                                                 \
    X(TKdmInt64Field, RecorderID)                                                                  \
    X(TKdmStringField<64>, RelayText)

#define KDM_CAMCYCLE_FIELDS(X)                                                                     \
    X(TKdmInt64Field, CycleID)                                                                     \
    X(TKdmByteField, CycleActive)                                                                  \
    X(TKdmDWordField, CycleGlobal)                                                                 \
    X(TKdmDWordField, CycleDwellTime)                                                              \
    X(TKdmInt64Field, RecorderID)                                                                  \
    X(TKdmStringField<64>, CycleText)

#define KDM_TIMERANGES_FIELDS(X)                                                                   \
    X(TKdmInt64Field, TimeRangeID)                                                                 \
    X(TKdmDWordField, TimeRangeOrder)                                                              \
    X(TKdmStringField<255>, TimeRangeName)

#define KDM_DBEFIELDS_FIELDS(X)                                                                    \
    X(TKdmInt64Field, DbeFieldID)                                                                  \
    X(TKdmInt64Field, DbeTableID)                                                                  \
    X(TKdmInt64Field, DbeReferenceFieldID)                                                         \
    X(TKdmDWordField, DbeFieldIndex)                                                               \
    X(TKdmDWordField, DbeFieldSize)                                                                \
    X(TKdmByteField, DbeFieldStrSize)                                                              \
    X(TKdmDWordField, DbeFieldType)                                                                \
    X(TKdmStringField<32>, DbeFieldName)

#define KDM_DBETABLES_FIELDS(X)                                                                    \
    X(TKdmInt64Field, DbeTableID)                                                                  \
    X(TKdmDWordField, DbeRecordSize)                                                               \
    X(TKdmStringField<32>, DbeTableName)

#define KDM_RECORD_MEMBER(type, name) type name;

// Bytes between the last field and the record size are 0.
#define KDM_DEFINE_RECORD(Record, FIELDS, padding, size, keyText)                                  \
    struct Record {                                                                                \
        static constexpr const char* kKeyName = keyText;                                           \
        FIELDS(KDM_RECORD_MEMBER)                                                                  \
        uint8_t reserved[padding];                                                                 \
    };                                                                                             \
    static_assert(sizeof(Record) == (size))

#define KDM_DEFINE_RECORD_UNPADDED(Record, FIELDS, size, keyText)                                  \
    struct Record {                                                                                \
        static constexpr const char* kKeyName = keyText;                                           \
        FIELDS(KDM_RECORD_MEMBER)                                                                  \
    };                                                                                             \
    static_assert(sizeof(Record) == (size))

KDM_DEFINE_RECORD(TKdmPictureRecord, KDM_PICTURE_FIELDS, 1, 96, "TKdmPictureRecord.PicID");
KDM_DEFINE_RECORD(TKdmEventRecord, KDM_EVENT_FIELDS, 3, 252, "TKdmEventRecord.EventID");
KDM_DEFINE_RECORD(TKdmVideoChRecord, KDM_VIDEOCH_FIELDS, 2, 116, "TKdmVideoChRecord.VideoChID");
KDM_DEFINE_RECORD(TKdmEventTypeRecord, KDM_EVENTTYPE_FIELDS, 3, 164,
                  "TKdmEventTypeRecord.EventTypeID");
KDM_DEFINE_RECORD(TKdmVideoGroupRecord, KDM_VIDEOGROUP_FIELDS, 3, 152,
                  "TKdmVideoGroupRecord.VideoGroupID");
KDM_DEFINE_RECORD_UNPADDED(TKdmMonitorRecord, KDM_MONITOR_FIELDS, 104,
                           "TKdmMonitorRecord.MonitorID");
KDM_DEFINE_RECORD(TKdmRecorderRecord, KDM_RECORDER_FIELDS, 3, 116, "TKdmRecorderRecord.RecorderID");
KDM_DEFINE_RECORD_UNPADDED(TKdmRingbufferRecord, KDM_RINGBUFFER_FIELDS, 52,
                           "TKdmRingbufferRecord.RingID");
KDM_DEFINE_RECORD(TKdmISEventTypesVidChRecord, KDM_ISEVENTTYPESVIDCH_FIELDS, 3, 40,
                  "TKdmISEventTypesVidChRecord.PrimaryKey");
// The key name is not the key field's name: it is what the check reports.
KDM_DEFINE_RECORD(TKdmRelayRecord, KDM_RELAY_FIELDS, 1, 96, "TKdmRelayRecord.TableID");
KDM_DEFINE_RECORD(TKdmCamCycleRecord, KDM_CAMCYCLE_FIELDS, 2, 100, "TKdmCamCycleRecord.CycleID");
KDM_DEFINE_RECORD(TKdmTimeRangesRecord, KDM_TIMERANGES_FIELDS, 3, 276,
                  "TKdmTimeRangesRecord.TimeRangeID");
KDM_DEFINE_RECORD_UNPADDED(TKdmDbeFieldsRecord, KDM_DBEFIELDS_FIELDS, 80,
                           "TKdmDbeFieldsRecord.DbeFieldID");
KDM_DEFINE_RECORD(TKdmDbeTablesRecord, KDM_DBETABLES_FIELDS, 2, 52,
                  "TKdmDbeTablesRecord.DbeTableID");

// Where each member lies, for checking the structures against the schema.
struct TKdmRecordMember {
    const char* name;
    uint32_t offset;
    uint32_t size;
};

template <class Record> struct TKdmRecordLayout;

#define KDM_LAYOUT_ENTRY(type, name) {#name, offsetof(RecordT, name), sizeof(type)},
#define KDM_DEFINE_LAYOUT(Record, FIELDS)                                                          \
    template <> struct TKdmRecordLayout<Record> {                                                  \
        using RecordT = Record;                                                                    \
        static constexpr TKdmRecordMember kMembers[] = {FIELDS(KDM_LAYOUT_ENTRY)};                 \
    }

KDM_DEFINE_LAYOUT(TKdmPictureRecord, KDM_PICTURE_FIELDS);
KDM_DEFINE_LAYOUT(TKdmEventRecord, KDM_EVENT_FIELDS);
KDM_DEFINE_LAYOUT(TKdmVideoChRecord, KDM_VIDEOCH_FIELDS);
KDM_DEFINE_LAYOUT(TKdmEventTypeRecord, KDM_EVENTTYPE_FIELDS);
KDM_DEFINE_LAYOUT(TKdmVideoGroupRecord, KDM_VIDEOGROUP_FIELDS);
KDM_DEFINE_LAYOUT(TKdmMonitorRecord, KDM_MONITOR_FIELDS);
KDM_DEFINE_LAYOUT(TKdmRecorderRecord, KDM_RECORDER_FIELDS);
KDM_DEFINE_LAYOUT(TKdmRingbufferRecord, KDM_RINGBUFFER_FIELDS);
KDM_DEFINE_LAYOUT(TKdmISEventTypesVidChRecord, KDM_ISEVENTTYPESVIDCH_FIELDS);
KDM_DEFINE_LAYOUT(TKdmRelayRecord, KDM_RELAY_FIELDS);
KDM_DEFINE_LAYOUT(TKdmCamCycleRecord, KDM_CAMCYCLE_FIELDS);
KDM_DEFINE_LAYOUT(TKdmTimeRangesRecord, KDM_TIMERANGES_FIELDS);
KDM_DEFINE_LAYOUT(TKdmDbeFieldsRecord, KDM_DBEFIELDS_FIELDS);
KDM_DEFINE_LAYOUT(TKdmDbeTablesRecord, KDM_DBETABLES_FIELDS);

// The key of a record (field 0 at offset 0): present flag and value.
inline bool RecordKeyPresent(const uint8_t* record) {
    return (record[0] & kPresent) != 0;
}
inline int64_t RecordKey(const uint8_t* record) {
    int64_t key;
    std::memcpy(&key, record + 1, sizeof key);
    return key;
}

// EException (0, 0) "Primary key must not be NULL: %s", the text cut to
// 127 characters.
[[noreturn]] void ThrowNullKey(const char* keyName);

} // namespace kdm::local
