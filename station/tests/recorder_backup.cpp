// station_recorder_backup FILE: writes the backup file the recorder tests
// serve, holding exactly the events of recorder_rows.h.
#include "backupgen.h"
#include "recorder_rows.h"

#include <cstdio>
#include <exception>

namespace rows = dokvira::test::rows;

namespace {

// Writes a backup file whose events come one for one from the shared row table, so the recorder
// tests read back known contents. main() builds one event per table index and chains each key to
// the one before it. It adds a picture only for rows carrying a field value, then hands everything
// to WriteBackup. startOf() adds the index's minutes, as milliseconds, to the base day, hour and
// millisecond part.
kdm::TNativeDateTime startOf(int i) {
    kdm::TGenericDateTime g{};
    g.year = rows::kBaseYear;
    g.month = rows::kBaseMonth;
    g.day = rows::kBaseDay;
    g.hour = rows::kBaseHour;
    g.millisecond = rows::startMillisecond(i);
    kdm::TNativeDateTime n{};
    kdm::GenericToNative(g, &n);
    n.ms += rows::startMinute(i) * 60000u; // stays inside the day
    return n;
}

} // namespace

int main(int argc, char** argv) {
    // Exactly one argument, the file path, is accepted; anything else exits with 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: station_recorder_backup FILE\n");
        return 2;
    }
    kdmgen::TBackupContents contents;
    contents.eventTypes = 3;
    contents.scenes = 1;
    for (int i = 0; i < rows::kEvents; ++i) {
        const rows::Document d = rows::documentOf(i);
        kdmgen::TEventDesc e;
        e.key = rows::kFirstFileEventId + i;
        // The first event has no predecessor.
        e.prevKey = i > 0 ? e.key - 1 : kdmgen::kNoKey;
        e.typeIndex = 0;
        e.start = startOf(i);
        e.stop = e.start;
        // Every event lasts 200 ms from its start.
        e.stop.ms += 200;
        e.name = kdmgen::ToCp1256(d.name);
        e.company = kdmgen::ToCp1256(d.company);
        e.nationality = d.nationality;
        e.docNo = d.docId;
        e.nameLanguage = d.nameLanguage;
        e.companyLanguage = d.companyLanguage;
        e.freeText = d.freeText;
        e.freeLanguage = d.freeText >= 0 ? 1025 : 0;
        contents.eventList.push_back(e);
        // Only rows with a field value get a picture, keyed 500000 + i and timed at the event's
        // start.
        if (d.topField >= 0) {
            kdmgen::TPictureDesc p;
            p.key = 500000 + i;
            p.event = i;
            p.time = e.start;
            p.topField = static_cast<uint8_t>(d.topField);
            contents.pictureList.push_back(p);
        }
    }
    try {
        kdmgen::WriteBackup(contents, argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "station_recorder_backup: %s\n", e.what());
        return 1;
    }
    return 0;
}
