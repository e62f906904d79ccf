// The events of the backup file that the recorder tests serve: the program
// that writes the file and the tests that read it back share this table.
#pragma once

#include <cstdint>

namespace dokvira::test::rows {

inline constexpr int kEvents = 250;
// Keys of the events in the file.
inline constexpr int64_t kFirstFileEventId = 1000;
// A recorder loading the file numbers types and events afresh, from 0 in
// the order it reads them.
inline constexpr int64_t kServedDocumentType = 0;
inline constexpr int64_t servedEventId(int i) {
    return i;
}

// Event i starts i minutes after 2026/01/05 08:00:00, plus a millisecond part
// that is never 0, so a time range at whole seconds can cut between events.
inline constexpr int kBaseYear = 2026, kBaseMonth = 1, kBaseDay = 5, kBaseHour = 8;
inline constexpr int startMinute(int i) {
    return i;
}
inline constexpr int startMillisecond(int i) {
    return 1 + (i * 37) % 999;
}

struct Document {
    const char* name;    // UTF-8; "" is NULL
    const char* company; // UTF-8; "" is NULL
    int64_t nationality; // 0 is NULL
    int64_t docId;       // 0 is NULL
    int32_t nameLanguage;
    int32_t companyLanguage;
    int freeText; // index of the generator's free texts, -1: NULL
    int topField; // PicTopField of its one picture, -1: no picture
};

struct Special {
    int index;
    Document document;
};

// Nationality ids as in the tests' list: 5 Egyptian, 110 Turkish; 999 is in
// no list.
inline constexpr Special kSpecials[] = {
    {210, {"محمد العلي", "شركة النور", 110, 4711, 1025, 1025, 1, -1}},
    {220, {"Ali", "ACME", 999, 123456, 1033, 1033, -1, -1}},
    {230, {"", "", 0, 0, 0, 0, -1, -1}},
    {240, {"Ali", "", 110, 0, 1033, 0, -1, -1}},
    {244, {"Nopic", "Filler Co", 5, 500244, 1033, 1033, -1, -1}},
    {245, {"Top 17", "Filler Co", 5, 500245, 1033, 1033, -1, 17}},
    {246, {"Top 9", "Filler Co", 5, 500246, 1033, 1033, -1, 9}},
    {247, {"Top 2", "Filler Co", 5, 500247, 1033, 1033, -1, 2}},
    {248, {"Top 1", "Filler Co", 5, 500248, 1033, 1033, -1, 1}},
    {249, {"Top 0", "Filler Co", 5, 500249, 1033, 1033, -1, 0}},
};

inline Document documentOf(int i) {
    for (const Special& s : kSpecials)
        if (s.index == i)
            return s.document;
    return {"Filler", "Filler Co", 5, 500000 + i, 1033, 1033, -1, -1};
}

} // namespace dokvira::test::rows
