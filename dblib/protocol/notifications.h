// Notification blocks: what the service sends on the back channel outside
// the command answers. A block is a run of entries, each behind a marker
// word so that a reader can find the next entry after bytes it does not
// understand.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "kdmdbi.h"
#include "transport/kdmii_buf.h"

namespace kdm {

// Command word of a block (no reply flag).
inline constexpr uint32_t kCmdNotificationBlock = 0xFE020010;
// Entry: raw u32 marker | raw u32 type | raw u32 length of the values | values.
inline constexpr uint32_t kNotificationMarker = 0xF53B49A0;

enum NotificationEntryType : uint32_t {
    kEntryNoValues = 0, // nothing
    kEntryValues = 1,   // UInt32, UInt32, UInt32
    kEntryEvent = 2,    // the TNFServer_EventStartStop values
    kEntryTimes = 4,    // UInt32, Int64, DateTime, DateTime
    kEntryCounts = 5,   // UInt32, Int64, UInt32, UInt32
};

// Codes of the client's notification callback.
enum NotificationCode : int32_t {
    kNotifyNoValues = 0,
    kNotifyValues = 1,
    kNotifyEvent = 2,
    kNotifyEventFlagged = 3, // the event record's Bool at offset 17 is true
    kNotifyTimes = 4,
    kNotifyCounts = 5,
    kNotifyBackChannelEnded = 32,
};

inline constexpr char kTextNotificationCorrupted[] =
    "TKdmRemoteDatabaseBackThread::ProcessCommand: Notification block corrupted.";

// Called per decoded entry with the callback code and its record (null for
// code 0); the record lives until the call returns.
using NotificationSink = std::function<void(int32_t code, const void* record)>;

// Decodes the block after its command word. An entry whose values do not
// decode is passed over and the search for the next marker goes on from
// there; an entry of an unknown type is skipped by its length. False when
// such a length runs past the block: the diagnostic is written and the rest
// dropped.
bool DecodeNotificationBlock(CKDMIIBuf& buffer, const NotificationSink& sink);

// The service's side: a block is BeginCommand(kCmdNotificationBlock,
// false), then any number of entries.
void PutNotificationNoValues(CKDMIIBuf& buffer);
void PutNotificationValues(CKDMIIBuf& buffer, const KdmNotifyRecord1& record);
void PutNotificationEvent(CKDMIIBuf& buffer, const TNFServer_EventStartStop& record,
                          const std::vector<uint8_t>& items);
void PutNotificationTimes(CKDMIIBuf& buffer, const KdmNotifyRecord4& record);
void PutNotificationCounts(CKDMIIBuf& buffer, const KdmNotifyRecord5& record);
// An entry of any type with the given value bytes.
void PutNotificationEntry(CKDMIIBuf& buffer, uint32_t type, const void* values, uint32_t length);

} // namespace kdm
