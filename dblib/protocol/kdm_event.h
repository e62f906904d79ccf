// Recorder events on the wire: the named field list of the start and stop
// requests, the event answer record, and the event notification list.
// Each list is written from the caller's linked records on the client and
// decoded into owned values on the service.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/datetime.h"
#include "kdmdbi.h"
#include "protocol/cmd_stream.h"

namespace kdm {

inline constexpr int kEventFieldCount = 12;
inline constexpr uint32_t kEventFieldNameMaxLength = 32;
inline constexpr uint32_t kEventTextMaxLength = 32;
inline constexpr uint32_t kEventAnswerTextMaxLength = 127;
// Bytes of one item of the event answer's item list.
inline constexpr uint32_t kEventItemSize = 8;

struct TEventFieldInfo {
    const char* name;
    int32_t type; // field type code
};

// Index i is bit (1 << i) of a field mask.
inline constexpr TEventFieldInfo kEventFields[kEventFieldCount] = {
    {"EVENTPREVID", 5}, {"EVENTPARAM1", 5},   {"EVENTPARAM2", 5},   {"EVENTPARAM3", 5},
    {"EVENTPARAM4", 5}, {"EVENTDOUBLE1", 10}, {"EVENTDOUBLE2", 10}, {"EVENTTIME1", 12},
    {"EVENTTIME2", 12}, {"EVENTTEXT1", 11},   {"EVENTTEXT2", 11},   {"EVENTDATA", 13},
};

// Index of a known field name (case ignored), or -1.
int FindEventField(std::string_view name);

// One decoded field value.
struct TKdmEventValue {
    bool present = false;      // false: NULL
    int64_t bits = 0;          // Int64, the Double's bits or the DateTime's 8 bytes
    std::string text;          // String, at most 32 characters
    std::vector<uint8_t> data; // Blob

    int64_t AsInt64() const { return bits; }
    double AsDouble() const;
    TNativeDateTime AsDateTime() const;
    void SetDouble(double value);
    void SetDateTime(TNativeDateTime value);
};

// A decoded field list.
struct TKdmEventFields {
    uint32_t mask = 0; // bit i: kEventFields[i] was given
    TKdmEventValue values[kEventFieldCount];
    // The first name that is not known, or known with another type; later
    // ones are dropped.
    bool hasUnknownField = false;
    std::string unknownField;

    bool Has(int index) const { return (mask >> index & 1u) != 0; }
    // Marks the field given and returns its value to fill.
    TKdmEventValue& Set(int index) {
        mask |= 1u << index;
        return values[index];
    }
};

// Field list: per element Bool true, String name, Bool present, UInt8 type,
// then String (type 11), Bytes (13) or Int64 of the 8 value bytes (all
// other types); Bool false ends it. Reading decodes into `fields`; writing
// sends the fields whose mask bit is set, in index order.
void TransferEventFieldList(CCmdStream& stream, TKdmEventFields& fields);

// Sends the caller's linked list. A Blob with a negative length, or with
// a length and no data, cannot be sent: status 3.
void WriteEventFieldDescList(CCmdStream& stream, const TKdmEventFieldDesc* first);

// The size check of every element of a caller's list, `function` naming
// the caller in the message. A list too long for one request (a cycle,
// say) is left to the request's own size limit.
void CheckEventFieldDescs(const TKdmEventFieldDesc* first, const char* function);

// The event answer record after the result word: the values from offset
// 4 to 208 in record order, then the items as one Bytes value. Reading
// fills `record` (size word sizeof) and `items`, and points record.items
// at items (count = length / 8); writing sends `items`, whatever the
// record's item fields say.
void TransferEventStartStop(CCmdStream& stream, TNFServer_EventStartStop& record,
                            std::vector<uint8_t>& items);

// One element of the event notification list.
struct TEventNotificationEntry {
    uint32_t value1 = 0;
    uint32_t value2 = 0;
    int64_t value3 = 0;
    std::string text;

    bool operator==(const TEventNotificationEntry&) const = default;
};

// Per element Bool true, UInt32, UInt32, Int64, String; Bool false ends.
void TransferEventNotificationList(CCmdStream& stream, std::vector<TEventNotificationEntry>& list);
void WriteEventNotificationDescList(CCmdStream& stream, const TKdmEventNotificationDesc* first);
void CheckEventNotificationDescs(const TKdmEventNotificationDesc* first);

} // namespace kdm
