/*
 * Encodes and decodes recorder event data on a CCmdStream: the named field list, the event answer
 * record and the event notification list. Each list element is preceded by Bool true and the list
 * ends with Bool false. Readers loop on that Bool, stop at the first stream failure and rebuild
 * owned values. Caller-supplied linked lists are walked with a step cap, so a cycle fails the
 * stream instead of looping forever.
 */
#include "protocol/kdm_event.h"

#include <cstring>
#include <strings.h>

#include "frame/field_types.h"
#include "protocol/records.h"

namespace kdm {

namespace {

// Every list element takes at least two bytes of a request, so a walk
// longer than this cannot be sent anyway; it ends a cyclic list.
constexpr uint32_t kMaxListWalk = kMaxPayload / 2;

// The value of one element after its header, by the wire type its field
// type selects.
void TransferFieldValue(CCmdStream& stream, uint8_t type, TKdmEventValue& value,
                        uint32_t textLimit) {
    // Types other than string and blob travel as their 8 raw value bytes, so Double and DateTime
    // values take the Int64 path.
    if (type == kFieldString)
        stream.Text(value.text, textLimit);
    else if (type == kFieldBlob)
        stream.Data(value.data);
    else
        stream.Int64(value.bits);
}

} // namespace

// A name matches only when its length equals the table name's and the characters agree ignoring
// case. For example, "eventparam1" gives index 1, while the prefix "EVENTPARAM" gives -1.
int FindEventField(std::string_view name) {
    for (int i = 0; i < kEventFieldCount; ++i) {
        const char* known = kEventFields[i].name;
        if (name.size() == std::strlen(known) && strncasecmp(name.data(), known, name.size()) == 0)
            return i;
    }
    return -1;
}

// memcpy reinterprets the stored 8 bytes instead of converting the integer, which keeps the
// Double's exact bit pattern.
double TKdmEventValue::AsDouble() const {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

TNativeDateTime TKdmEventValue::AsDateTime() const {
    TNativeDateTime value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void TKdmEventValue::SetDouble(double value) {
    std::memcpy(&bits, &value, sizeof bits);
}

void TKdmEventValue::SetDateTime(TNativeDateTime value) {
    std::memcpy(&bits, &value, sizeof bits);
}

void TransferEventFieldList(CCmdStream& stream, TKdmEventFields& fields) {
    if (stream.Writing()) {
        for (int i = 0; i < kEventFieldCount && stream.Ok(); ++i) {
            if (!fields.Has(i))
                continue;
            bool more = true;
            std::string name = kEventFields[i].name;
            uint8_t type = static_cast<uint8_t>(kEventFields[i].type);
            TKdmEventValue& value = fields.values[i];
            stream.Bool(more).Text(name).Bool(value.present).UInt8(type);
            TransferFieldValue(stream, type, value, kEventTextMaxLength);
        }
        bool end = false;
        stream.Bool(end);
        return;
    }
    // Reading starts from an empty field set, so no mask bit or unknown name survives from a
    // previous decode.
    fields = TKdmEventFields();
    for (;;) {
        bool more = false;
        stream.Bool(more);
        if (!stream.Ok() || !more)
            return;
        std::string name;
        TKdmEventValue value;
        uint8_t type = 0;
        stream.Text(name, kEventFieldNameMaxLength).Bool(value.present).UInt8(type);
        TransferFieldValue(stream, type, value, kEventTextMaxLength);
        if (!stream.Ok())
            return;
        const int index = FindEventField(name);
        // A field is accepted only when its name is known and its wire type equals the table's
        // type. EVENTDOUBLE1 sent with type 5 is treated as unknown. A repeated known name
        // overwrites the earlier value.
        if (index >= 0 && kEventFields[index].type == type) {
            // A NULL value is cleared of any decoded bits, text or data, but its mask bit is still
            // set, marking the field as given as NULL.
            if (!value.present)
                value = TKdmEventValue();
            fields.Set(index) = std::move(value);
        } else if (!fields.hasUnknownField) {
            fields.hasUnknownField = true;
            fields.unknownField = name;
        }
    }
}

void WriteEventFieldDescList(CCmdStream& stream, const TKdmEventFieldDesc* first) {
    uint32_t walked = 0;
    for (const TKdmEventFieldDesc* d = first; d != nullptr && stream.Ok(); d = d->next) {
        // The cap fails the stream with status kStatusBeyondEnd once the walk passes kMaxListWalk
        // elements, for example on a cyclic list.
        if (++walked > kMaxListWalk) {
            stream.Fail(kStatusBeyondEnd);
            return;
        }
        bool more = true;
        // strnlen bounds the name at kEventFieldNameMaxLength bytes, so a name array without a
        // terminator is not read past that limit.
        std::string name(d->name, strnlen(d->name, kEventFieldNameMaxLength));
        bool present = d->present != 0;
        uint8_t type = static_cast<uint8_t>(d->type);
        stream.Bool(more).Text(name).Bool(present).UInt8(type);
        if (!stream.Ok())
            return;
        CKDMIIBuf& buffer = stream.Buffer();
        if (type == kFieldString) {
            buffer.PutString(d->value.asString);
        } else if (type == kFieldBlob) {
            const int32_t length = d->value.asBlob.length;
            // An empty blob with null data is allowed; a negative length or a positive length
            // without data fails the stream.
            if (length < 0 || (length > 0 && d->value.asBlob.data == nullptr)) {
                stream.Fail(kStatusBeyondEnd);
                return;
            }
            buffer.PutBytes(d->value.asBlob.data, static_cast<uint32_t>(length));
        } else {
            int64_t bits;
            // The first 8 bytes of the value union are sent as the Int64 value.
            std::memcpy(&bits, &d->value, sizeof bits);
            buffer.PutInt64(bits);
        }
    }
    bool end = false;
    stream.Bool(end);
}

void CheckEventFieldDescs(const TKdmEventFieldDesc* first, const char* function) {
    uint32_t walked = 0;
    // This walk just stops at the cap without failing; the request's size limit catches an
    // overlong list.
    for (const TKdmEventFieldDesc* d = first; d != nullptr && ++walked <= kMaxListWalk; d = d->next)
        CheckRecordSize(d, kRecEventFieldDesc, function);
}

void TransferEventStartStop(CCmdStream& stream, TNFServer_EventStartStop& record,
                            std::vector<uint8_t>& items) {
    if (stream.Reading()) {
        // Reading zeroes the record and sets its size word before any field is filled, and empties
        // the item bytes.
        std::memset(&record, 0, sizeof record);
        record.size = sizeof record;
        items.clear();
    }
    stream.UInt32(record.values1[0]).UInt32(record.values1[1]).UInt32(record.values1[2]);
    for (KdmBool& flag : record.flags)
        stream.Bool(flag);
    stream.UInt32(record.value2).Int64At(&record.value3).Int64At(&record.value4);
    stream.Text(record.text, kEventAnswerTextMaxLength);
    for (KdmNativeDateTime& time : record.times)
        stream.DateTime(time);
    stream.Int32(record.value5).UInt32(record.value6).UInt32(record.value7);
    stream.Data(items);
    if (stream.Reading() && stream.Ok()) {
        // The count rounds down: 20 item bytes give 2 items and the last 4 bytes are ignored.
        // record.items points into `items`, so the vector must not be resized or destroyed while
        // the record is in use.
        record.itemCount = static_cast<uint32_t>(items.size() / kEventItemSize);
        record.items = items.empty() ? nullptr : items.data();
    }
}

void TransferEventNotificationList(CCmdStream& stream, std::vector<TEventNotificationEntry>& list) {
    if (stream.Writing()) {
        for (TEventNotificationEntry& e : list) {
            bool more = true;
            stream.Bool(more).UInt32(e.value1).UInt32(e.value2).Int64(e.value3).Text(e.text);
        }
        bool end = false;
        stream.Bool(end);
        return;
    }
    // An entry is appended only after it decodes completely, so a failed stream leaves only the
    // whole entries read before the failure.
    list.clear();
    for (;;) {
        bool more = false;
        stream.Bool(more);
        if (!stream.Ok() || !more)
            return;
        TEventNotificationEntry e;
        stream.UInt32(e.value1).UInt32(e.value2).Int64(e.value3).Text(e.text);
        if (!stream.Ok())
            return;
        list.push_back(std::move(e));
    }
}

void WriteEventNotificationDescList(CCmdStream& stream, const TKdmEventNotificationDesc* first) {
    uint32_t walked = 0;
    for (const TKdmEventNotificationDesc* d = first; d != nullptr && stream.Ok(); d = d->next) {
        if (++walked > kMaxListWalk) {
            stream.Fail(kStatusBeyondEnd);
            return;
        }
        bool more = true;
        uint32_t value1 = d->value1;
        uint32_t value2 = d->value2;
        int64_t value3 = d->value3;
        stream.Bool(more).UInt32(value1).UInt32(value2).Int64(value3);
        // The text goes straight into the buffer from the caller's record.
        if (stream.Ok())
            stream.Buffer().PutString(d->text);
    }
    bool end = false;
    stream.Bool(end);
}

void CheckEventNotificationDescs(const TKdmEventNotificationDesc* first) {
    uint32_t walked = 0;
    for (const TKdmEventNotificationDesc* d = first; d != nullptr && ++walked <= kMaxListWalk;
         d = d->next)
        CheckRecordSize(d, kRecEventNotificationDesc);
}

} // namespace kdm
