// What the backup suites share: a scratch directory, generated sources,
// writing a backup through the exports, and a key-free picture of what a
// database holds (keys differ between media; contents must not).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "backupgen.h"
#include "kdmdbi.h"
#include "support/temp_dir.h"

namespace kdm::test {

class Scratch : public TempDir {
public:
    Scratch() : TempDir("kdm-backup") {}
};

inline std::string ErrorText() {
    int32_t code = 0, a = 0, b = 0;
    const char* message = nullptr;
    DBI_GetLastError(&code, &a, &b, &message);
    return message ? message : "";
}
inline int32_t ErrorCode() {
    int32_t code = 0, a = 0, b = 0;
    const char* message = nullptr;
    DBI_GetLastError(&code, &a, &b, &message);
    return code;
}

inline kdmgen::TBackupContents SmallSource(uint32_t seed, int sources = 1) {
    kdmgen::TBackupContents c;
    c.seed = seed;
    c.events = 24;
    c.pictures = 240;
    c.scenes = 4;
    c.sources = sources;
    return c;
}

// `db` connected, or 0 (and `db` destroyed) when it cannot be.
inline KdmHandle Connected(KdmHandle db) {
    int32_t result = -1, info = 0;
    if (db != 0 && (!Database_Connect(db, &result, nullptr, 0, 0, 0, &info) || result != 0)) {
        Database_Destroy(db);
        return 0;
    }
    return db;
}

// A connected local database of a backup file; 0 when it cannot be opened.
inline KdmHandle OpenLocal(const std::string& path) {
    KdmHandle db = 0;
    return DBI_CreateFilebasedMedium(&db, path.c_str(), nullptr) ? Connected(db) : 0;
}

// A connected remote database of the service at `address`, logged in as
// the tests' account; 0 when it cannot be.
inline KdmHandle OpenRemote(const std::string& address) {
    KdmHandle db = 0;
    return DBI_CreateRemoteDatabase(&db, "recorder", address.c_str(), "alice", "secret", nullptr,
                                    nullptr, nullptr)
               ? Connected(db)
               : 0;
}

inline KdmHandle OpenDataSet(KdmHandle db, const std::string& sql) {
    KdmHandle ds = 0;
    if (!Database_CreateDataSet(db, &ds))
        return 0;
    if (!DataSet_SetSQLStatement(ds, sql.c_str()) || !DataSet_Open(ds)) {
        DataSet_Destroy(ds);
        return 0;
    }
    return ds;
}

// Every callback report, and answers for the codes that ask something.
struct Reports {
    std::vector<int32_t> codes;
    std::vector<TKdmStoredPicture> stored;
    std::vector<int64_t> clusters; // code 9
    std::vector<TKdmMediumState> states;
    int32_t code5Answer = 1; // 0: clear both words (overwrite)
    KdmHandle writer = 0;
    std::vector<std::string> nextFiles; // set at code 3, in turn
    std::function<void(int32_t, const TKdmStoredPicture*)> hook;
    int abortAtCode = -1;

    int Count(int32_t code) const { return int(std::count(codes.begin(), codes.end(), code)); }

    static void KDM_API Callback(KdmUserData user, int32_t code, int64_t, int64_t y,
                                 const TKdmMediumState* state, void* extra) {
        auto* r = reinterpret_cast<Reports*>(user);
        r->codes.push_back(code);
        r->states.push_back(*state);
        if (code == 0 && extra != nullptr)
            r->stored.push_back(*static_cast<TKdmStoredPicture*>(extra));
        if (code == 9)
            r->clusters.push_back(y);
        if (code == 5 && r->code5Answer == 0)
            std::memset(extra, 0, 8);
        if (code == 3 && !r->nextFiles.empty()) {
            BackupWriter_SetFileName(r->writer, r->nextFiles.front().c_str());
            r->nextFiles.erase(r->nextFiles.begin());
        }
        if (r->hook)
            r->hook(code, code == 0 ? static_cast<TKdmStoredPicture*>(extra) : nullptr);
        if (code == r->abortAtCode)
            BackupWriter_AbortBackup(r->writer);
    }
};

// One file writer with its reports; destroyed with the object.
struct Writer {
    explicit Writer(const std::string& path) {
        created = DBI_CreateKdmFileWriter(&handle, path.c_str()) != 0;
        reports.writer = handle;
    }
    // A writer made elsewhere (a tape writer), owned from here on.
    explicit Writer(KdmHandle adopted) : handle(adopted), created(adopted != 0) {
        reports.writer = handle;
    }
    ~Writer() {
        if (handle)
            BackupWriter_Destroy(handle);
    }
    int32_t Initialize(int32_t flags = 0, bool callback = true) {
        int32_t result = -1;
        if (!BackupWriter_InitializeBackup(handle, callback ? &Reports::Callback : nullptr,
                                           reinterpret_cast<KdmUserData>(&reports), flags, &result))
            return -1000;
        return result;
    }
    int32_t Store(KdmHandle ds, int32_t continueFlag = 0) {
        int32_t result = -1;
        if (!BackupWriter_StorePictureDataSet(handle, ds, continueFlag, 1, &result))
            return -1000;
        return result;
    }
    bool Finalize() { return BackupWriter_FinalizeBackup(handle, 0) != 0; }

    KdmHandle handle = 0;
    bool created = false;
    Reports reports;
};

inline KdmHandle NewTapeWriter(int32_t drive) {
    KdmHandle h = 0;
    return DBI_CreateKdmTapeWriter(&h, drive) ? h : 0;
}

// A connected local database of tape drive `drive`; 0 when it does not load.
inline KdmHandle OpenTape(int32_t drive, int32_t* result = nullptr) {
    KdmHandle db = 0;
    int32_t r = -1, info = 0;
    if (!DBI_CreateTapebasedMedium(&db, drive, nullptr) || db == 0)
        return 0;
    if (!Database_Connect(db, &r, nullptr, 0, 0, 0, &info) || r != 0) {
        Database_Destroy(db);
        db = 0;
    }
    if (result != nullptr)
        *result = r;
    return db;
}

// Table contents without keys: every foreign key is replaced by the row it
// names, so two media that number their rows differently compare equal.
class Contents {
public:
    // withPrevious false: EventPrevID is left out; it is no dependency, so a
    // backup split over several media loses it at each medium's first event.
    explicit Contents(KdmHandle db, bool withPrevious = true) : m_withPrevious(withPrevious) {
        for (const char* t : {"PICTURES", "EVENTS", "VIDEOCHANNELS", "EVENTTYPES", "VIDEOGROUPS",
                              "RECORDERS", "RINGBUFFERS"})
            Load(db, t);
    }
    // One text per picture, sorted.
    std::vector<std::string> Pictures() const {
        std::vector<std::string> out;
        for (const auto& [key, row] : m_tables.at("PICTURES"))
            out.push_back(Text("PICTURES", key, 3));
        std::sort(out.begin(), out.end());
        return out;
    }
    size_t Rows(const std::string& table) const { return m_tables.at(table).size(); }
    // Leaves a row out: rows that name it read "?missing" there.
    void Drop(const std::string& table, int64_t key) { m_tables.at(table).erase(key); }

private:
    struct Value {
        std::string name;
        std::string text;
        bool null = false;
        int64_t number = 0;
    };
    using Row = std::vector<Value>;

    static const char* Reference(const std::string& table, const std::string& field) {
        static const std::map<std::string, const char*> refs = {
            {"PICTURES.REFPICID", "PICTURES"},
            {"PICTURES.EVENTID", "EVENTS"},
            {"PICTURES.VIDEOCHID", "VIDEOCHANNELS"},
            {"PICTURES.PICLOGICALRING", "RINGBUFFERS"},
            {"EVENTS.EVENTPREVID", "EVENTS"},
            {"EVENTS.EVENTTYPEID", "EVENTTYPES"},
            {"EVENTS.EVENTLOGICALRING", "RINGBUFFERS"},
            {"VIDEOCHANNELS.VIDEOGROUPID", "VIDEOGROUPS"},
            {"VIDEOCHANNELS.RECORDERID", "RECORDERS"},
        };
        auto it = refs.find(table + "." + field);
        return it == refs.end() ? nullptr : it->second;
    }

    void Load(KdmHandle db, const std::string& table) {
        auto& rows = m_tables[table];
        KdmHandle ds = OpenDataSet(db, "select * from " + table);
        ASSERT_NE(ds, 0u) << table << ": " << ErrorText();
        int32_t fields = 0;
        DataSet_FieldCount(ds, &fields);
        KdmBool eod = 1, got = 0;
        while (DataSet_Eod(ds, &eod) && !eod) {
            Row row;
            for (int32_t i = 0; i < fields; ++i) {
                KdmField f{};
                DataSet_GetField(ds, i, &f);
                const char* name = nullptr;
                Field_FieldName(f, &name);
                Value v;
                v.name = name;
                KdmBool isNull = 0;
                Field_IsNull(f, &isNull);
                int32_t type = 0;
                Field_FieldType(f, &type);
                v.null = isNull != 0;
                if (v.null) {
                    v.text = "~";
                } else if (type == KDM_FIELD_BLOB) {
                    KdmBlobDesc blob{};
                    Field_AsBlob(f, &blob);
                    v.text = "blob" + std::to_string(blob.attribute) + ":" +
                             std::string(static_cast<const char*>(blob.data), blob.length);
                } else {
                    char text[256] = {};
                    uint8_t length = 255;
                    Field_AsString(f, text, &length);
                    v.text = text;
                    if (type != KDM_FIELD_STRING && type != KDM_FIELD_DATETIME &&
                        type != KDM_FIELD_FLOAT && type != KDM_FIELD_DOUBLE)
                        Field_AsInt64(f, &v.number);
                }
                row.push_back(v);
            }
            rows[row[0].number] = row;
            if (!DataSet_FetchNext(ds, &got))
                break;
        }
        DataSet_Destroy(ds);
    }

    std::string Text(const std::string& table, int64_t key, int depth) const {
        const auto& rows = m_tables.at(table);
        auto it = rows.find(key);
        if (it == rows.end())
            return "?missing";
        std::string out = table + "{";
        for (size_t i = 1; i < it->second.size(); ++i) {
            const Value& v = it->second[i];
            const char* ref = Reference(table, v.name);
            if (!m_withPrevious && v.name == "EVENTPREVID")
                continue;
            out += v.name + "=";
            // A row named by another is compared without its own references,
            // which its own turn checks.
            if (ref != nullptr && depth == 0)
                out += "fk";
            else if (ref == nullptr || v.null)
                out += v.text;
            else if (ref == table)
                out += depth > 0 ? Text(ref, v.number, 0) : "fk";
            else if (depth > 0)
                out += Text(ref, v.number, depth - 1);
            else
                out += "fk";
            out += ";";
        }
        return out + "}";
    }

    bool m_withPrevious;
    std::map<std::string, std::map<int64_t, Row>> m_tables;
};

// Equal picture lists; on a difference, the counts and the first mismatch.
inline ::testing::AssertionResult SamePictures(const std::vector<std::string>& got,
                                               const std::vector<std::string>& want) {
    if (got == want)
        return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    auto cut = [](const std::string& s) { return s.substr(0, 400); };
    return ::testing::AssertionFailure()
           << got.size() << " pictures, expected " << want.size() << "; first difference at " << i
           << ":\n got  " << (i < got.size() ? cut(got[i]) : "(none)") << "\n want "
           << (i < want.size() ? cut(want[i]) : "(none)");
}

inline std::vector<std::string> PicturesOfTape(int32_t drive) {
    KdmHandle db = OpenTape(drive);
    if (db == 0)
        return {};
    std::vector<std::string> out = Contents(db).Pictures();
    Database_Destroy(db);
    return out;
}

inline std::vector<std::string> PicturesOf(const std::string& path, bool withPrevious = true) {
    KdmHandle db = OpenLocal(path);
    if (db == 0)
        return {};
    std::vector<std::string> out = Contents(db, withPrevious).Pictures();
    Database_Destroy(db);
    return out;
}

} // namespace kdm::test
