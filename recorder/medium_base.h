// The service's base database loaded from a backup file through the
// library's own local medium, and the demonstration database generated
// into the data directory when no file is named.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "recorder/recorder_database.h"
#include "sql/database_structure.h"

namespace kdm::media {
class TKdm2BackupFile;
}

namespace kdm::recorder {

class CMediumBase : public IRecorderBase {
public:
    ~CMediumBase() override;
    // Loads the file; null with *error when it is no backup or fails to load.
    static std::unique_ptr<CMediumBase> Load(const std::string& path, std::string* error);

    sql::TCBDatabaseEngine Engine() override { return m_engine; }
    bool LastKey(uint32_t tableNo, int64_t* key) override;
    bool GetRow(uint32_t tableNo, int64_t key, std::vector<uint8_t>* record) override;
    std::string Name() const override { return m_name; }

private:
    CMediumBase() = default;
    // mode 0: the row of *key; 2: the last row (from after the end).
    bool Fetch(uint32_t tableNo, int32_t mode, int64_t* key, std::vector<uint8_t>* record);

    media::TKdm2BackupFile* m_medium = nullptr; // one reference held
    sql::TCBDatabaseEngine m_engine{};
    std::unique_ptr<sql::CDatabaseStructure> m_structure;
    std::mutex m_lock;
    std::string m_name;
};

// The demonstration database in `dir`, written there (atomically) the first
// time; its path, or empty with *error.
std::string EnsureDemoDatabase(const std::string& dir, std::string* error);

} // namespace kdm::recorder
