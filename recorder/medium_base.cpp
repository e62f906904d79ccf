/*
 * Opens a backup file through the library's local medium and serves single rows by table number
 * and key; it also writes the demonstration database on first use. Load connects the medium, takes
 * its engine callbacks and builds the table structure from them. LastKey and GetRow both go
 * through Fetch, which serialises its engine reads on one mutex and copies the row out. The
 * destructor disconnects and releases the medium that Load created.
 */
#include "recorder/medium_base.h"

#include <cstdio>
#include <exception>
#include <sys/stat.h>
#include <unistd.h>

#include "backupgen.h"
#include "frame/exceptions.h"
#include "media/kdm2_medium.h"
#include "sql/link_lists.h"

namespace kdm::recorder {

CMediumBase::~CMediumBase() {
    if (m_medium != nullptr) {
        m_medium->Disconnect();
        m_medium->Release();
    }
}

// On a failed Connect or a thrown EException, the unique_ptr deletes the partly built base, so its
// destructor runs on the medium already created.
std::unique_ptr<CMediumBase> CMediumBase::Load(const std::string& path, std::string* error) {
    std::unique_ptr<CMediumBase> base(new CMediumBase());
    try {
        base->m_medium = new media::TKdm2BackupFile(path.c_str(), nullptr);
        const int32_t result = base->m_medium->Connect(nullptr, 0, 0, 0, nullptr);
        if (result != 0) {
            *error = "cannot load " + path + ": connect result " + std::to_string(result);
            return nullptr;
        }
        base->m_medium->GetEngine(&base->m_engine);
        base->m_structure = std::make_unique<sql::CDatabaseStructure>(base->m_engine);
    } catch (const EException& e) {
        *error = "cannot load " + path + ": " + e.Message();
        return nullptr;
    }
    // The name keeps at most the first 259 characters of the path.
    base->m_name = path.substr(0, 259);
    return base;
}

bool CMediumBase::Fetch(uint32_t tableNo, int32_t mode, int64_t* key,
                        std::vector<uint8_t>* record) {
    const sql::CTableDef* table = m_structure->Table(tableNo);
    if (table == nullptr)
        return false;
    std::lock_guard guard(m_lock);
    // A link without criteria and without a cursor reads every row.
    sql::CTableLink link(*table, m_engine);
    bool found = false;
    // A zero return and a call that finds nothing both give false, so callers see the same result
    // for either.
    if (m_engine.FetchRow(m_engine.user, &link, mode, key, &found, nullptr) == 0 || !found)
        return false;
    if (record != nullptr)
        record->assign(link.RowBuffer(), link.RowBuffer() + table->recordSize);
    return true;
}

bool CMediumBase::LastKey(uint32_t tableNo, int64_t* key) {
    // Mode 2 steps backwards from kAfterLast, so the first row found is the last one, and the
    // engine writes its key into position.
    int64_t position = sql::kAfterLast;
    if (!Fetch(tableNo, 2, &position, nullptr))
        return false;
    *key = position;
    return true;
}

bool CMediumBase::GetRow(uint32_t tableNo, int64_t key, std::vector<uint8_t>* record) {
    // Negative keys give false before the engine is asked.
    return key >= 0 && Fetch(tableNo, 0, &key, record);
}

std::string EnsureDemoDatabase(const std::string& dir, std::string* error) {
    const std::string path = dir + "/demo.kdm";
    struct stat st {};
    // Any existing file at that path is taken as it is, whatever it holds.
    if (::stat(path.c_str(), &st) == 0)
        return path;
    kdmgen::TBackupContents contents;
    kdmgen::ApplyPreset("demo", contents);
    // Written aside and renamed: a service stopped half-way leaves no
    // half a database behind.
    const std::string part = path + ".part";
    try {
        kdmgen::WriteBackup(contents, part);
    } catch (const std::exception& e) {
        *error = std::string("cannot write the demonstration database: ") + e.what();
        ::unlink(part.c_str());
        return {};
    }
    if (std::rename(part.c_str(), path.c_str()) != 0) {
        *error = "cannot write the demonstration database " + path;
        ::unlink(part.c_str());
        return {};
    }
    return path;
}

} // namespace kdm::recorder
