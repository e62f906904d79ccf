// Shared helpers of the medium suites: a scratch directory, a thin client
// of the exports for counting rows, and generated files with their layout.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backupgen.h"
#include "kdmdbi.h"
#include "support/temp_dir.h"

namespace kdm::test {

class ScratchDir : public TempDir {
public:
    ScratchDir() : TempDir("kdm-media") {}
};

inline std::string LastErrorText() {
    int32_t code = 0, a = 0, b = 0;
    const char* message = nullptr;
    DBI_GetLastError(&code, &a, &b, &message);
    return message ? message : "";
}

// One open database handle from a file; 0 when the file is no medium.
class MediumHandle {
public:
    explicit MediumHandle(const std::string& path) {
        m_created = DBI_CreateFilebasedMedium(&m_db, path.c_str(), nullptr) != 0;
    }
    ~MediumHandle() {
        if (m_db)
            Database_Destroy(m_db);
    }
    MediumHandle(const MediumHandle&) = delete;
    MediumHandle& operator=(const MediumHandle&) = delete;

    bool Created() const { return m_created; }
    KdmHandle Get() const { return m_db; }
    // The connect result, or -1000 when the export itself failed.
    int32_t Connect(KdmProgressCallback progress = nullptr, KdmUserData user = 0) {
        int32_t result = -1000;
        if (!Database_Connect(m_db, &result, progress, user, 0, 0, nullptr))
            return -1000;
        return result;
    }

private:
    KdmHandle m_db = 0;
    bool m_created = false;
};

// Runs a statement and walks it forward; calls row(dataset) per row.
template <class Row> int64_t ForEachRow(KdmHandle db, const std::string& sql, Row&& row) {
    KdmHandle ds = 0;
    if (!Database_CreateDataSet(db, &ds))
        return -1;
    int64_t n = -1;
    if (DataSet_SetSQLStatement(ds, sql.c_str()) && DataSet_Open(ds)) {
        n = 0;
        KdmBool eod = 1, got = 0;
        while (DataSet_Eod(ds, &eod) && !eod) {
            row(ds);
            ++n;
            if (!DataSet_FetchNext(ds, &got))
                break;
        }
        DataSet_Close(ds);
    }
    DataSet_Destroy(ds);
    return n;
}

inline int64_t CountRows(KdmHandle db, const std::string& sql) {
    return ForEachRow(db, sql, [](KdmHandle) {});
}

inline KdmField FieldOf(KdmHandle ds, const char* name) {
    KdmField f = nullptr;
    DataSet_FieldByName(ds, name, &f);
    return f;
}

inline int64_t Int64Of(KdmHandle ds, const char* name) {
    int64_t v = INT64_MIN;
    Field_AsInt64(FieldOf(ds, name), &v);
    return v;
}

inline bool IsNullField(KdmHandle ds, const char* name) {
    KdmBool isNull = 0;
    Field_IsNull(FieldOf(ds, name), &isNull);
    return isNull != 0;
}

inline int64_t TimeOf(KdmHandle ds, const char* name) {
    KdmNativeDateTime t{};
    Field_AsNativeDateTime(FieldOf(ds, name), &t);
    return int64_t(t.day) * 86400000 + t.milliseconds;
}

inline std::string StringOf(KdmHandle ds, const char* name) {
    char buffer[256] = {};
    uint8_t length = 255;
    if (!Field_AsString(FieldOf(ds, name), buffer, &length))
        return "<error>";
    return std::string(buffer, length);
}

} // namespace kdm::test
