// What the suites that drive kdmrecorder through the public exports share:
// the library's last error, the event list statement and a document start
// as Dokvira sends it.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kdmdbi.h"

namespace kdm::test {

inline constexpr int64_t kDocumentType = 2; // built-in, active
inline constexpr int64_t kRetiredType = 3;  // built-in, inactive
inline constexpr char kEventList[] =
    "SELECT EventID, EventStartTime,  EventParam1, EventParam2, EventParam3, EventParam4, "
    "EventDouble1, EventDouble2, EventText1, EventText2, EventData FROM Events WHERE EventTypeID=2";

struct LastError {
    int32_t code = 0, sub1 = 0, sub2 = 0;
    std::string message;
};

inline LastError TakeLastError() {
    LastError e;
    const char* m = nullptr;
    DBI_GetLastError(&e.code, &e.sub1, &e.sub2, &m);
    e.message = m != nullptr ? m : "";
    return e;
}

// One document of the event start request: the fields Dokvira sends.
struct Document {
    std::string name;
    int64_t nationality = 0;
    std::string freeData;
};

// Starts the document's event on `db`; the start's result, or -1 when the
// call failed (the library's last error says why). *eventId gets the
// answered event's id when asked for.
inline int32_t StartDocumentOn(KdmHandle db, const Document& doc, int64_t* eventId = nullptr,
                               int64_t type = kDocumentType, const char* extraField = nullptr) {
    std::vector<TKdmEventFieldDesc> fields(4);
    auto field = [&](size_t i, const char* name, int32_t fieldType, bool present) {
        TKdmEventFieldDesc& f = fields[i];
        std::memset(&f, 0, sizeof f);
        f.size = sizeof f;
        std::snprintf(f.name, sizeof f.name, "%s", name);
        f.type = fieldType;
        f.present = present ? 1 : 0;
        if (i > 0)
            fields[i - 1].next = &f;
        return &f;
    };
    field(0, "EVENTPARAM1", KDM_FIELD_INT64, doc.nationality != 0)->value.asInt64 = doc.nationality;
    field(1, "eventtext1", KDM_FIELD_STRING, !doc.name.empty())->value.asString = doc.name.c_str();
    TKdmEventFieldDesc* data = field(2, "EVENTDATA", KDM_FIELD_BLOB, !doc.freeData.empty());
    data->value.asBlob.length = static_cast<int32_t>(doc.freeData.size());
    data->value.asBlob.data = doc.freeData.data();
    field(3, extraField != nullptr ? extraField : "EVENTPARAM4", KDM_FIELD_INT64, false);
    TCmdStartKdmEvent request{};
    request.size = sizeof request;
    request.eventTypeId = type;
    request.value3 = 0x20000;
    request.value6 = 1;
    request.flags[1] = 1;
    request.fields = &fields[0];
    TNFServer_EventStartStop answer{};
    answer.size = sizeof answer;
    int32_t result = -1;
    if (!Database_StartKdmEvent(db, &request, &result, &answer))
        return -1;
    if (eventId != nullptr)
        *eventId = answer.value3;
    return result;
}

} // namespace kdm::test
