/*
 * This file holds the command-table lookup, the shared Read/Write bodies of catalogue parameters
 * and results, and the Transfer functions that list each command's values for CCmdStream. Reading
 * runs Transfer in read mode and then checks for bytes left in the payload. Writing runs it in
 * write mode and turns an EGrowableBuffer exception into kStatusBeyondEnd. Field descriptions,
 * bookmarks, rows and fixed records have helpers shared by several commands. The event parameter
 * classes copy the caller's request record and move its text and field pointers out of it before
 * anything travels.
 */
#include "protocol/command_catalogue.h"

#include <cstring>
#include <memory>

#include "frame/exceptions.h"
#include "frame/field_types.h"
#include "protocol/records.h"

namespace kdm {

// Linear scan of kCommandCatalogue. An identity not in the table, such as one received from a
// peer, yields null instead of the compile-time error kCatalogueEntry gives.
const TCommandInfo* FindCommand(uint32_t identity) {
    for (const TCommandInfo& info : kCommandCatalogue)
        if (info.identity == identity)
            return &info;
    return nullptr;
}

// ---- bases ------------------------------------------------------------------

int CCatalogueParams::Read(CKDMIIBuf& buffer) {
    // A failed value keeps its own status. Only after every value is read is the tail examined,
    // and CheckFullyRead is consulted just when bytes remain.
    CCmdStream stream(buffer, CCmdStream::kRead);
    Transfer(stream);
    if (!stream.Ok())
        return stream.Status();
    return buffer.IsFullyRead() ? kStatusOk : buffer.CheckFullyRead(kStatusOk);
}

int CCatalogueParams::Write(CKDMIIBuf& buffer) {
    CCmdStream stream(buffer, CCmdStream::kWrite);
    // Puts write straight into the buffer, which can throw EGrowableBuffer. That exception is
    // reported as kStatusBeyondEnd, the same status a step gives when it refuses its own value,
    // such as a bookmark with too many items.
    try {
        Transfer(stream);
    } catch (const EGrowableBuffer&) {
        return kStatusBeyondEnd;
    }
    return stream.Status();
}

int CCatalogueResult::ReadValues(CKDMIIBuf& buffer) {
    CCmdStream stream(buffer, CCmdStream::kRead);
    Transfer(stream);
    if (!stream.Ok())
        return stream.Status();
    // The fetch results override ExactLength to false, because their row list may leave rows
    // unread. Trailing bytes are not an error for them.
    if (ExactLength() && !buffer.IsFullyRead())
        return buffer.CheckFullyRead(kStatusOk);
    return kStatusOk;
}

int CCatalogueResult::WriteValues(CKDMIIBuf& buffer) {
    CCmdStream stream(buffer, CCmdStream::kWrite);
    try {
        Transfer(stream);
    } catch (const EGrowableBuffer&) {
        return kStatusBeyondEnd;
    }
    return stream.Status();
}

// ---- field descriptions -----------------------------------------------------

namespace {

// Two empty Strings and three UInt8: the least one description takes.
constexpr int32_t kDescriptionMinBytes = 2 * 6 + 3 * 2;

} // namespace

void TransferFieldDescriptions(CCmdStream& stream, std::vector<TFieldDescription>& fields) {
    // Writing sends the vector's size. Reading overwrites count with the received value, which
    // then sizes the vector.
    int32_t count = static_cast<int32_t>(fields.size());
    stream.Int32(count);
    if (!stream.Ok())
        return;
    if (stream.Reading()) {
        fields.clear();
        // Each description needs at least kDescriptionMinBytes (18) bytes, so with Remaining() at
        // 100 at most 5 are accepted (100 / 18 = 5). The check also keeps a huge count from
        // resizing the vector before any text is read.
        if (count < 0 || count > stream.Buffer().Remaining() / kDescriptionMinBytes) {
            stream.Fail(kStatusBeyondEnd);
            return;
        }
        fields.resize(static_cast<size_t>(count));
    }
    // The loop stops at the first failed description. When reading, the vector then keeps count
    // entries, with the later ones left default-constructed.
    for (TFieldDescription& f : fields) {
        stream.Text(f.tableName, kDescriptionNameMaxLength)
            .Text(f.fieldName, kDescriptionNameMaxLength)
            .UInt8(f.type)
            .UInt8(f.attribute)
            .UInt8(f.declaredSize);
        if (!stream.Ok())
            return;
    }
}

void BuildFieldDefs(const std::vector<TFieldDescription>& fields, TDBIFieldDefs& defs) {
    defs.Clear();
    for (const TFieldDescription& f : fields) {
        // The index passed is defs.Count() before the add, giving 0, 1, 2 and so on. The
        // unique_ptr frees the definition if Add throws; after Add, release leaves it to defs.
        auto def = std::make_unique<TDBIFieldDef>(f.fieldName.c_str(), f.tableName.c_str(), f.type,
                                                  f.attribute, f.declaredSize, defs.Count());
        defs.Add(def.get());
        def.release();
    }
}

// ---- rows ---------------------------------------------------------------------

void TransferBookmark(CCmdStream& stream, uint8_t* bookmark) {
    if (!stream.Ok())
        return;
    CKDMIIBuf& buffer = stream.Buffer();
    uint32_t items = 0;
    if (stream.Writing()) {
        // The item count is the block's first four bytes, copied out to avoid an unaligned read.
        // With n = 3 the write sends 24 + 12 * 3 = 60 bytes.
        std::memcpy(&items, bookmark, sizeof items);
        if (items > kBookmarkMaxItems) {
            stream.Fail(kStatusBeyondEnd);
            return;
        }
        buffer.PutBytes(bookmark, kBookmarkHeadSize + kBookmarkItemSize * items);
        return;
    }
    // Reading goes through a local block, so a refused bookmark never changes the caller's bytes.
    uint8_t block[kBookmarkSize];
    uint32_t length = 0;
    int rc = buffer.GetBytes(block, kBookmarkSize, &length);
    if (rc == kStatusOk) {
        if (length >= sizeof items)
            std::memcpy(&items, block, sizeof items);
        // The received length must match its own count exactly. A 36-byte block is accepted only
        // with n = 1 (24 + 12). Anything under 24 bytes, or with n above 20, is refused. When
        // fewer than 4 bytes arrive, items stays 0 and the length test fails anyway.
        if (length < kBookmarkHeadSize || items > kBookmarkMaxItems ||
            length != kBookmarkHeadSize + kBookmarkItemSize * items)
            rc = kStatusBeyondEnd;
    }
    if (rc != kStatusOk) {
        stream.Fail(rc);
        return;
    }
    // The unsent tail is zeroed so the stored block does not depend on leftovers: 60 received
    // bytes are followed by kBookmarkSize - 60 zeros.
    std::memset(block + length, 0, kBookmarkSize - length);
    std::memcpy(bookmark, block, kBookmarkSize);
}

void WriteFieldValue(CKDMIIBuf& buffer, const TKdmDBIField& field, int* status) {
    // Returning at once after an earlier failure lets a row loop call this for every field and
    // still report only the first error.
    if (*status != kStatusOk)
        return;
    const uint8_t* b = field.Buffer();
    // The flags byte is taken only from a non-empty buffer; an empty one sends flags 0.
    const uint8_t flags = field.BufferSize() > 0 ? b[kValueFlagsOffset] : 0;
    // fixed copies sizeof(T) bytes from the value offset into a T, because the buffer bytes may
    // not be aligned for T. The argument only selects the type.
    auto fixed = [&](auto value) {
        std::memcpy(&value, b + kValueOffset, sizeof value);
        return value;
    };
    switch (field.Type()) {
    case kFieldBool:
        buffer.PutBoolFlags(b[kValueOffset] != 0, flags);
        break;
    case kFieldUInt8:
        buffer.PutUInt8Flags(fixed(uint8_t{}), flags);
        break;
    case kFieldInt16:
        buffer.PutInt16Flags(fixed(int16_t{}), flags);
        break;
    case kFieldInt32:
        buffer.PutInt32Flags(fixed(int32_t{}), flags);
        break;
    case kFieldInt64:
        buffer.PutInt64Flags(fixed(int64_t{}), flags);
        break;
    case kFieldUInt16:
        buffer.PutUInt16Flags(fixed(uint16_t{}), flags);
        break;
    case kFieldUInt32:
        buffer.PutUInt32Flags(fixed(uint32_t{}), flags);
        break;
    case kFieldFloat:
        buffer.PutFloatFlags(fixed(float{}), flags);
        break;
    case kFieldDouble:
        buffer.PutDoubleFlags(fixed(double{}), flags);
        break;
    case kFieldDateTime: {
        const TNativeDateTime value = fixed(TNativeDateTime{});
        buffer.PutDateTimeFlags(&value, flags);
        break;
    }
    case kFieldString: {
        // A String's length is one byte and is capped by StringCapacity. A stored 200 with
        // capacity 40 sends 40 characters.
        uint32_t length = b[kStringLengthOffset];
        if (length > field.StringCapacity())
            length = field.StringCapacity();
        buffer.PutStringFlags(reinterpret_cast<const char*>(b + kStringTextOffset), length, flags);
        break;
    }
    case kFieldBlob: {
        uint32_t attribute = 0, length = 0;
        std::memcpy(&attribute, b + kBlobAttributeOffset, sizeof attribute);
        std::memcpy(&length, b + kBlobLengthOffset, sizeof length);
        const TVirtualBuffer* block = field.BlobBlock();
        // The blob's stored length word is capped to the block's Size() before sending.
        if (length > block->Size())
            length = static_cast<uint32_t>(block->Size());
        buffer.PutBlobFlags(block->Data(), attribute, length, flags);
        break;
    }
    default:
        *status = kStatusWrongType;
        break;
    }
}

void WriteRow(CKDMIIBuf& buffer, const TKdmDBIRow& row, int* status) {
    if (*status != kStatusOk)
        return;
    CCmdStream stream(buffer, CCmdStream::kWrite);
    // When writing, TransferBookmark only reads from the bookmark, so the const_cast does not
    // change the row.
    TransferBookmark(stream, const_cast<uint8_t*>(row.Bookmark()));
    if (!stream.Ok()) {
        *status = stream.Status();
        return;
    }
    // A negative position sends the bookmark alone, with no field values.
    if (row.Position() < 0)
        return;
    for (const TKdmDBIField* field : row)
        WriteFieldValue(buffer, *field, status);
}

// ---- SELECT and the fetch commands ---------------------------------------------

void CCMD_Select_Result::Transfer(CCmdStream& stream) {
    stream.UInt32(cursor);
    TransferFieldDescriptions(stream, fields);
}

void CCMD_Base_Fetch_Params::Transfer(CCmdStream& stream) {
    // Cursor, row count, step and format precede the bookmark for all three fetch-style commands.
    // The subclasses append their own values after it.
    stream.UInt32(header.cursor).Int32(header.rowCount).Int32(header.step).UInt8(header.format);
    TransferBookmark(stream, header.bookmark);
}

void CCMD_Fetch_Params::Transfer(CCmdStream& stream) {
    CCMD_Base_Fetch_Params::Transfer(stream);
    stream.UInt8(fetchType);
}

void CCMD_LocateWhere_Params::Transfer(CCmdStream& stream) {
    CCMD_Base_Fetch_Params::Transfer(stream);
    stream.UInt8(locateType).Text(condition);
}

void CCMD_LocateBookmark_Params::Transfer(CCmdStream& stream) {
    CCMD_Base_Fetch_Params::Transfer(stream);
    stream.UInt8(locateMode);
}

void CCMD_Base_Fetch_Result::TransferRows(CCmdStream& stream) {
    if (!stream.Ok())
        return;
    CKDMIIBuf& buffer = stream.Buffer();
    if (stream.Reading()) {
        // Reading hands the rest of the answer to rows->Fill, and its status becomes the stream's.
        // Without rows nothing is read, which ExactLength false allows.
        if (rows != nullptr)
            stream.Fail(rows->Fill(buffer, forward));
        return;
    }
    int status = kStatusOk;
    // For two rows the wire is true, row, true, row, false. When a row fails, the closing false is
    // never written and the stream carries that row's status.
    for (const TKdmDBIRow* row : outRows) {
        buffer.PutBool(true);
        WriteRow(buffer, *row, &status);
        if (status != kStatusOk) {
            stream.Fail(status);
            return;
        }
    }
    buffer.PutBool(false);
}

void CCMD_LocateWhere_Result::Transfer(CCmdStream& stream) {
    stream.Bool(found);
    // After a failed read of found, TransferRows returns at once on the stream's status.
    if (found)
        TransferRows(stream);
}

void CCMD_LocateBookmark_Result::Transfer(CCmdStream& stream) {
    stream.Bool(found);
    // rowsWhenNotFound is set by the caller, not read from the wire. Both sides must agree on it,
    // or the rows after a false found are read or skipped wrongly.
    if (found || rowsWhenNotFound)
        TransferRows(stream);
}

void CCMD_RecorderGrabPicture_Result::Transfer(CCmdStream& stream) {
    if (!stream.Ok())
        return;
    int status = kStatusOk;
    // Reading without a row reads nothing and leaves the status OK. Any row bytes then left are
    // judged by the exact-length check in ReadValues.
    if (stream.Reading()) {
        if (row != nullptr)
            ReadRow(stream.Buffer(), *row, &status);
    } else if (outRow != nullptr) {
        WriteRow(stream.Buffer(), *outRow, &status);
    } else {
        status = kStatusBeyondEnd;
    }
    stream.Fail(status);
}

// ---- records -------------------------------------------------------------------

void TransferRecord(CCmdStream& stream, TKdmGetDateTimeInfo& r) {
    // r.value goes through Int64At because the record is packed. The array elements follow in
    // index order, then two fixed-length byte strings, then two texts cut to their array size
    // minus the terminator.
    stream.DateTime(r.dateTime1).DateTime(r.dateTime2).Int64At(&r.value);
    for (int32_t& v : r.values)
        stream.Int32(v);
    stream.ExactData(r.bytes1, sizeof r.bytes1).ExactData(r.bytes2, sizeof r.bytes2);
    stream.Text(r.text1, sizeof r.text1 - 1).Text(r.text2, sizeof r.text2 - 1);
}

void TransferRecord(CCmdStream& stream, TKdmRingbufferInfoStruct& r) {
    stream.UInt32(r.values[0]).UInt32(r.values[1]).UInt32(r.values[2]).UInt32(r.count);
    if (!stream.Ok())
        return;
    // The count is checked before any entry is touched, so entries is never indexed past
    // KDM_RING_INFO_MAX_ENTRIES. A refused count read off the wire is reset to 0, so the record
    // claims no entries.
    if (r.count > KDM_RING_INFO_MAX_ENTRIES) {
        if (stream.Reading())
            r.count = 0;
        stream.Fail(kStatusBeyondEnd);
        return;
    }
    // Checking Ok here ends the loop at the first failed entry instead of spinning through no-op
    // steps for the rest.
    for (uint32_t i = 0; i < r.count && stream.Ok(); ++i) {
        TKdmRingbufferInfoEntry& e = r.entries[i];
        for (uint32_t& v : e.values)
            stream.UInt32(v);
        for (KdmBool& f : e.flags)
            stream.Bool(f);
        stream.Text(e.name, sizeof e.name - 1);
    }
}

void TransferRecord(CCmdStream& stream, TKdmServerInfoStruct& r) {
    stream.Text(r.text1, sizeof r.text1 - 1)
        .Text(r.text2, sizeof r.text2 - 1)
        .Text(r.text3, sizeof r.text3 - 1);
    for (uint32_t& v : r.values1)
        stream.UInt32(v);
    stream.Text(r.text4, sizeof r.text4 - 1);
    for (uint32_t& v : r.values2)
        stream.UInt32(v);
    stream.Text(r.text5, sizeof r.text5 - 1).ExactData(r.bytes, sizeof r.bytes);
    stream.UInt32(r.value3).UInt32(r.value4);
}

void TransferRecord(CCmdStream& stream, TKdmDatabaseInfoStruct& r) {
    // Two fixed byte strings sit between the size and the two packed Int64 values, which are
    // followed by kind.
    stream.Text(r.name, sizeof r.name - 1).UInt32(r.sizeMiB);
    stream.ExactData(r.identifier, sizeof r.identifier)
        .ExactData(r.identifier2, sizeof r.identifier2);
    stream.Int64At(&r.value1).Int64At(&r.value2).UInt32(r.kind);
}

// ---- events ---------------------------------------------------------------------

namespace {

template <class Record> Record TakeRequest(const Record* request, const TRecordKind& kind) {
    // The size check runs before anything is copied. The size word is then set to this build's
    // sizeof, whatever the caller's record said.
    CheckRecordSize(request, kind);
    Record record;
    std::memcpy(&record, request, sizeof record);
    record.size = sizeof record;
    return record;
}

} // namespace

void CCMD_KdmEventBase_Params::TransferFields(CCmdStream& stream) {
    // A caller's list is written when fieldList is set; otherwise fields serves both for writing
    // and as the target when the service reads.
    if (stream.Writing() && fieldList != nullptr)
        WriteEventFieldDescList(stream, fieldList);
    else
        TransferEventFieldList(stream, fields);
}

CCMD_StartKdmEvent_Params::CCMD_StartKdmEvent_Params()
    : CCMD_KdmEventBase_Params(kCatalogueEntry<kCmdStartKdmEvent>), record() {
    record.size = sizeof record;
}

CCMD_StartKdmEvent_Params::CCMD_StartKdmEvent_Params(const TCmdStartKdmEvent* request)
    : CCMD_KdmEventBase_Params(kCatalogueEntry<kCmdStartKdmEvent>),
      record(TakeRequest(request, kRecStartKdmEvent)) {
    // The text and field pointers are moved out of the record and nulled there, so only text and
    // fieldList carry them. fieldList still points into the caller's list, and a null text becomes
    // an empty string.
    CheckEventFieldDescs(record.fields, Name());
    text = record.text != nullptr ? record.text : "";
    fieldList = record.fields;
    record.text = nullptr;
    record.fields = nullptr;
}

void CCMD_StartKdmEvent_Params::Transfer(CCmdStream& stream) {
    TCmdStartKdmEvent& r = record;
    stream.UInt32(r.value1).Int64At(&r.eventTypeId).Text(text).UInt32(r.value2).Int32(r.value3);
    stream.UInt32(r.value4).Int64At(&r.value5).Int32(r.value6);
    for (KdmBool& flag : r.flags)
        stream.Bool(flag);
    TransferFields(stream);
}

CCMD_StopKdmEvent_Params::CCMD_StopKdmEvent_Params()
    : CCMD_KdmEventBase_Params(kCatalogueEntry<kCmdStopKdmEvent>), record() {
    record.size = sizeof record;
}

CCMD_StopKdmEvent_Params::CCMD_StopKdmEvent_Params(const TCmdStopKdmEvent* request)
    : CCMD_KdmEventBase_Params(kCatalogueEntry<kCmdStopKdmEvent>),
      record(TakeRequest(request, kRecStopKdmEvent)) {
    CheckEventFieldDescs(record.fields, Name());
    text = record.text != nullptr ? record.text : "";
    fieldList = record.fields;
    record.text = nullptr;
    record.fields = nullptr;
}

void CCMD_StopKdmEvent_Params::Transfer(CCmdStream& stream) {
    TCmdStopKdmEvent& r = record;
    stream.UInt32(r.value1).Int64At(&r.value2).Int64At(&r.eventId).Text(text).UInt32(r.value3);
    for (KdmBool& flag : r.flags)
        stream.Bool(flag);
    TransferFields(stream);
}

CCMD_PeekKdmEvent_Params::CCMD_PeekKdmEvent_Params()
    : CCMD_KdmEventBase_Params(kCatalogueEntry<kCmdPeekKdmEvent>), record() {
    record.size = sizeof record;
}

CCMD_PeekKdmEvent_Params::CCMD_PeekKdmEvent_Params(const TCmdPeekKdmEvent* request)
    : CCMD_KdmEventBase_Params(kCatalogueEntry<kCmdPeekKdmEvent>),
      record(TakeRequest(request, kRecPeekKdmEvent)) {
    // Peek has no field list: only its text is moved out of the record.
    text = record.text != nullptr ? record.text : "";
    record.text = nullptr;
}

void CCMD_PeekKdmEvent_Params::Transfer(CCmdStream& stream) {
    stream.UInt32(record.value1).Int64At(&record.eventId).Text(text).UInt32(record.value2);
}

CCMD_KdmEventBase_Result::CCMD_KdmEventBase_Result() : answer() {
    answer.size = sizeof answer;
}

void CCMD_KdmEventBase_Result::Transfer(CCmdStream& stream) {
    // result goes first; the answer record and its items follow it.
    stream.UInt32(result);
    TransferEventStartStop(stream, answer, items);
}

CCMD_SetEventNotificationList_Params::CCMD_SetEventNotificationList_Params(
    const TKdmEventNotificationDesc* first, bool flag)
    : CCatalogueParams(kCatalogueEntry<kCmdSetEventNotificationList>), flag(flag), list(first) {
    // Every element's size is checked in the constructor, before any Transfer can walk the list.
    CheckEventNotificationDescs(first);
}

void CCMD_SetEventNotificationList_Params::Transfer(CCmdStream& stream) {
    // The flag is sent first. The caller's list is written when given, and entries are used
    // otherwise and for reading.
    stream.Bool(flag);
    if (stream.Writing() && list != nullptr)
        WriteEventNotificationDescList(stream, list);
    else
        TransferEventNotificationList(stream, entries);
}

} // namespace kdm
