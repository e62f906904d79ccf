// A local medium fed from memory: records are added in the order given,
// per source database, as a medium reader would add them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "local/local_medium.h"
#include "sql/support/mem_db.h"

namespace kdm::local::test {

// Holds records in entries until connect and only then replays them into the record lists. Add,
// sources and connectResult must therefore be set before the connect.
class TTestMedium : public TKdmLocalMedium {
public:
    // One queued record: the table id its list is found by, the source index it is translated for,
    // and its raw bytes.
    struct Entry {
        uint8_t tableId;
        int32_t source; // -1: AddRecord without translation
        std::vector<uint8_t> bytes;
    };

    TTestMedium() : TKdmLocalMedium(nullptr) {}
    using TKdmLocalMedium::LocalStore;

    // Adds a record of a catalogue table (by its table number).
    void Add(const sql::test::CRecord& record, int32_t source = 0) {
        // The table number is mapped to a catalogue table id here, so lists are looked up by id.
        // The default source 0 translates into the first source added.
        entries.push_back({sql::CatalogueTable(record.TableNo()).tableId, source, record.Bytes()});
    }

    int32_t InternalLocalConnect() override {
        FinishTableSetup();
        // Sources 0 to sources - 1 are added before any record, so each entry whose source is
        // below sources has a source to be translated into.
        for (int32_t s = 0; s < sources; ++s)
            AddSource(s);
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            TKdmLocalRecordList* list = ListByTableId(e.tableId);
            // Entries whose table id has no list are dropped without a message.
            if (list == nullptr)
                continue;
            if (e.source < 0)
                list->AddRecord(e.bytes.data(), uint32_t(e.bytes.size()));
            else
                list->AddTranslatedRecord(e.bytes.data(), uint32_t(e.bytes.size()), e.source);
            // Progress is reported after each record as (i + 1, total), e.g. 4 of 4 for the last
            // of four records. A false answer stops the load with 3 and leaves open unset.
            if (!ReportProgress(int64_t(i) + 1, int64_t(entries.size())))
                return 3;
        }
        open = true;
        // A finished load sets open and returns connectResult, so a test can give a fully loaded
        // connect any result.
        return connectResult;
    }
    bool IsMediumOpen() override { return open; }
    void CloseMedium() override { open = false; }
    void GetMediumId(KdmGuid* id) override { *id = mediumId; }
    int64_t GetMediumSize() override { return mediumSize; }
    const char* GetMediumName() override { return "test medium"; }
    bool FetchBlob(TKdmLocalRecordList*, int64_t position, uint32_t length, void* buffer) override {
        // A blob is found only at the exact position it was stored under. A read that asks for
        // more than the blob holds fails; a shorter read copies the blob's first bytes.
        auto it = blobs.find(position);
        if (it == blobs.end() || it->second.size() < length)
            return false;
        std::memcpy(buffer, it->second.data(), length);
        return true;
    }
    bool IsSequential() override { return false; }

    std::vector<Entry> entries;
    int32_t sources = 1;
    int32_t connectResult = 0;
    // 1 << 20 is 1048576 bytes.
    int64_t mediumSize = 1 << 20;
    KdmGuid mediumId{};
    std::map<int64_t, std::vector<uint8_t>> blobs;
    bool open = false;
};

} // namespace kdm::local::test
