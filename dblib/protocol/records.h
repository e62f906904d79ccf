// The caller's records that the recorder commands fill or read: each
// begins with a size word that the caller sets, checked before anything
// is sent and honoured when an answer is copied out.
#pragma once

#include <cstdint>

#include "kdmdbi.h"

namespace kdm {

// Error number of a record that is too small.
inline constexpr int32_t kErrRecordTooSmall = 1000;

struct TRecordKind {
    const char* record;   // the record's name in the message
    uint32_t size;        // smallest size accepted
    const char* function; // name in the message; null: the calling function's
};

// A record's own size is its sizeof: on 32-bit x86 the recorder's figures
// (240, 3604, 504, 320, 52, 40, 24, 220, 56, 28), wider where pointers are.
inline constexpr TRecordKind kRecDateTimeInfo{"TKdmGetDateTimeInfo", sizeof(TKdmGetDateTimeInfo),
                                              "GetDateTimeInfo"};
inline constexpr TRecordKind kRecRingInfo{"TKdmRingbufferInfoStruct",
                                          sizeof(TKdmRingbufferInfoStruct), "GetRingInfo"};
inline constexpr TRecordKind kRecServerInfo{"TKdmServerInfoStruct", sizeof(TKdmServerInfoStruct),
                                            "GetServerInfo"};
inline constexpr TRecordKind kRecDatabaseInfo{"TKdmDatabaseInfoStruct",
                                              sizeof(TKdmDatabaseInfoStruct), "GetDatabaseInfo"};
inline constexpr TRecordKind kRecStartKdmEvent{"TCmdStartKdmEvent", sizeof(TCmdStartKdmEvent),
                                               "StartKdmEvent"};
inline constexpr TRecordKind kRecStopKdmEvent{"TCmdStopKdmEvent", sizeof(TCmdStopKdmEvent),
                                              "StopKdmEvent"};
inline constexpr TRecordKind kRecPeekKdmEvent{"TCmdPeekKdmEvent", sizeof(TCmdPeekKdmEvent),
                                              "PeekKdmEvent"};
inline constexpr TRecordKind kRecEventStartStop{"TNFServer_EventStartStop",
                                                sizeof(TNFServer_EventStartStop), nullptr};
inline constexpr TRecordKind kRecEventFieldDesc{"TKdmEventFieldDesc", sizeof(TKdmEventFieldDesc),
                                                nullptr};
inline constexpr TRecordKind kRecEventNotificationDesc{
    "TKdmEventNotificationDesc", sizeof(TKdmEventNotificationDesc), "SetEventNotificationList"};

// Raises EException(1000, 0) "%s: Size of %s argument too small! Expected:
// %d or greater; Found: %d" when the record's size word is below the kind's
// size. A null record counts as size 0. `function` names the caller for
// the kinds that have no name of their own.
void CheckRecordSize(const void* record, const TRecordKind& kind, const char* function = nullptr);

// Copies a filled record into the caller's: the caller's size word stays,
// the bytes after it are copied up to the smaller of the two sizes, and a
// larger caller's record is zeroed past ours. The size must have been
// checked.
void CopyRecordOut(void* dest, const void* source, uint32_t sourceSize);

} // namespace kdm
