/*
 * Reads and writes notification blocks, where each entry is a marker word, a type word, a length
 * word and then the values. Reading scans for the marker, decodes each known type into a record
 * with the same transfer functions the writers use, and hands the record to the sink. Entries of
 * unknown types are skipped by their length. Writing goes through EntryWriter, which puts the
 * header with a zero length and patches in the real length when it goes out of scope.
 */
#include "protocol/notifications.h"

#include <cstring>

#include "platform/diag.h"
#include "protocol/cmd_stream.h"
#include "protocol/kdm_event.h"

namespace kdm {

namespace {

// Header of an entry after its marker: type and length words.
constexpr int32_t kEntryHeadSize = 8;

// Moves on to the next marker; false when the block ends first.
bool FindMarker(CKDMIIBuf& buffer) {
    // Twelve bytes are needed: the marker word, plus the type and length words that the caller
    // reads right after a match.
    if (buffer.Remaining() < 4 + kEntryHeadSize)
        return false;
    uint32_t word = 0;
    buffer.GetRawU32(&word);
    while (word != kNotificationMarker) {
        // Each step needs one new byte plus room for the type and length words, so a match always
        // leaves both readable.
        if (buffer.Remaining() < 1 + kEntryHeadSize)
            return false;
        uint8_t next = 0;
        buffer.GetRawU8(&next);
        // Moves the four-byte window on by one byte: the oldest byte leaves at the low end and the
        // new byte enters at the high end. This lets the marker be found at any byte offset after
        // bytes that are not understood.
        word = word >> 8 | uint32_t{next} << 24;
    }
    return true;
}

void TransferValues(CCmdStream& stream, KdmNotifyRecord1& r) {
    // Takes a non-const record because the same call reads into it on a read stream and writes
    // from it on a write stream.
    stream.UInt32(r.values[0]).UInt32(r.values[1]).UInt32(r.values[2]);
}

void TransferTimes(CCmdStream& stream, KdmNotifyRecord4& r) {
    stream.UInt32(r.value1).Int64At(&r.value2).DateTime(r.time1).DateTime(r.time2);
}

void TransferCounts(CCmdStream& stream, KdmNotifyRecord5& r) {
    stream.UInt32(r.value1).Int64At(&r.value2).UInt32(r.value3).UInt32(r.value4);
}

// Reads a record of the entry's values and hands it on when all were read.
template <class Record, class Transfer>
void DecodeRecord(CKDMIIBuf& buffer, int32_t code, const NotificationSink& sink,
                  Transfer transfer) {
    // Value-initialised, so fields the stream does not reach stay zero, and the size word is set
    // before the record is filled.
    Record record{};
    record.size = sizeof record;
    CCmdStream stream(buffer, CCmdStream::kRead);
    transfer(stream, record);
    // On a failed read the partial record is dropped; the marker search then resumes from wherever
    // the stream left the cursor.
    if (stream.Ok())
        sink(code, &record);
}

// Marker, type and a length word that Finish patches.
class EntryWriter {
public:
    EntryWriter(CKDMIIBuf& buffer, uint32_t type) : m_buffer(buffer) {
        buffer.PutRawU32(kNotificationMarker);
        buffer.PutRawU32(type);
        buffer.PutRawU32(0);
        // An offset is kept, not a pointer, and the destructor patches the length through BlockAt
        // at that offset.
        m_start = buffer.CursorOffset();
    }
    ~EntryWriter() {
        // Counts every byte written since the header. For example, PutNotificationEntry with
        // length 6 moves the cursor by 6, so the word becomes 06 00 00 00. An entry with no values
        // gets 0.
        const uint32_t length = static_cast<uint32_t>(m_buffer.CursorOffset() - m_start);
        uint8_t* word = m_buffer.BlockAt(m_start - 4, 4);
        for (int i = 0; i < 4; ++i)
            word[i] = static_cast<uint8_t>(length >> (8 * i));
    }
    EntryWriter(const EntryWriter&) = delete;
    EntryWriter& operator=(const EntryWriter&) = delete;

private:
    CKDMIIBuf& m_buffer;
    size_t m_start;
};

} // namespace

bool DecodeNotificationBlock(CKDMIIBuf& buffer, const NotificationSink& sink) {
    while (FindMarker(buffer)) {
        uint32_t type = 0, length = 0;
        buffer.GetRawU32(&type);
        // For known types the length word is not used: their values are read by the stream, and
        // the search continues from where reading stopped.
        buffer.GetRawU32(&length);
        switch (type) {
        case kEntryNoValues:
            sink(kNotifyNoValues, nullptr);
            break;
        case kEntryValues:
            DecodeRecord<KdmNotifyRecord1>(buffer, kNotifyValues, sink, TransferValues);
            break;
        case kEntryEvent: {
            TNFServer_EventStartStop record;
            std::vector<uint8_t> items;
            CCmdStream stream(buffer, CCmdStream::kRead);
            TransferEventStartStop(stream, record, items);
            if (stream.Ok())
                sink(record.flags[1] != 0 ? kNotifyEventFlagged : kNotifyEvent, &record);
            break;
        }
        case kEntryTimes:
            DecodeRecord<KdmNotifyRecord4>(buffer, kNotifyTimes, sink, TransferTimes);
            break;
        case kEntryCounts:
            DecodeRecord<KdmNotifyRecord5>(buffer, kNotifyCounts, sink, TransferCounts);
            break;
        default:
            // A length past the end of the block means the block cannot be trusted, so nothing
            // after it is decoded.
            if (length > static_cast<uint32_t>(buffer.Remaining())) {
                diag::Error("%s", kTextNotificationCorrupted);
                buffer.Reset();
                return false;
            }
            buffer.Skip(static_cast<int32_t>(length));
            break;
        }
    }
    buffer.Reset();
    return true;
}

void PutNotificationNoValues(CKDMIIBuf& buffer) {
    // Writes only the header, and the destructor patches the length to 0.
    EntryWriter entry(buffer, kEntryNoValues);
}

void PutNotificationValues(CKDMIIBuf& buffer, const KdmNotifyRecord1& record) {
    // Declared before the stream so it is destroyed after it; the length is then patched only
    // after the stream has finished writing.
    EntryWriter entry(buffer, kEntryValues);
    CCmdStream stream(buffer, CCmdStream::kWrite);
    // Copied because TransferValues takes a non-const record.
    KdmNotifyRecord1 r = record;
    TransferValues(stream, r);
}

void PutNotificationEvent(CKDMIIBuf& buffer, const TNFServer_EventStartStop& record,
                          const std::vector<uint8_t>& items) {
    EntryWriter entry(buffer, kEntryEvent);
    CCmdStream stream(buffer, CCmdStream::kWrite);
    TNFServer_EventStartStop r = record;
    std::vector<uint8_t> data = items;
    TransferEventStartStop(stream, r, data);
}

void PutNotificationTimes(CKDMIIBuf& buffer, const KdmNotifyRecord4& record) {
    EntryWriter entry(buffer, kEntryTimes);
    CCmdStream stream(buffer, CCmdStream::kWrite);
    KdmNotifyRecord4 r = record;
    TransferTimes(stream, r);
}

void PutNotificationCounts(CKDMIIBuf& buffer, const KdmNotifyRecord5& record) {
    EntryWriter entry(buffer, kEntryCounts);
    CCmdStream stream(buffer, CCmdStream::kWrite);
    KdmNotifyRecord5 r = record;
    TransferCounts(stream, r);
}

void PutNotificationEntry(CKDMIIBuf& buffer, uint32_t type, const void* values, uint32_t length) {
    EntryWriter entry(buffer, type);
    buffer.PutRawBytes(values, static_cast<int32_t>(length));
}

} // namespace kdm
