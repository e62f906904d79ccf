// One backup file, opened locally and served by kdmrecorder: the same
// statements give the same rows, field for field, pictures included.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "backupgen.h"
#include "kdmdbi.h"
#include "recorder_fixture.h"
#include "support/temp_dir.h"

namespace kdm::test {
namespace {

namespace fs = std::filesystem;

// Every row of a statement, each field as text, rows separated by " | ".
std::string AllRows(KdmHandle database, const char* sql, int* rows) {
    KdmHandle ds = 0;
    if (!Database_CreateDataSet(database, &ds) || !DataSet_SetSQLStatement(ds, sql) ||
        !DataSet_Open(ds))
        return "error opening";
    int32_t fields = 0;
    DataSet_FieldCount(ds, &fields);
    std::string out;
    *rows = 0;
    KdmBool got = 0;
    // Fetching stops at the first failed call or when no row comes back, so an empty result leaves
    // the row count at 0 and the text empty.
    for (bool ok = DataSet_FetchFirst(ds, &got); ok && got; ok = DataSet_FetchNext(ds, &got)) {
        ++*rows;
        // Each row begins with " |" and each field with a space, so two rows (a, b) and (c, d)
        // render as " | a b | c d".
        out += " |";
        for (int32_t i = 0; i < fields; ++i) {
            KdmField f{};
            DataSet_GetField(ds, i, &f);
            KdmBool isNull = 0;
            Field_IsNull(f, &isNull);
            int32_t type = 0;
            Field_FieldType(f, &type);
            out += ' ';
            if (isNull) {
                out += "NULL";
            } else if (type == KDM_FIELD_BLOB) {
                // Pictures are compared by length and a rolling hash (sum*31 + byte, wrapping in
                // 32 bits), not byte for byte. For example, bytes 1 and 2 give 1*31+2 = 33,
                // rendered as "blob:2:33".
                KdmBlobDesc blob{};
                Field_AsBlob(f, &blob);
                uint32_t sum = 0;
                for (uint32_t k = 0; k < blob.length; ++k)
                    sum = sum * 31 + static_cast<const uint8_t*>(blob.data)[k];
                out += "blob:" + std::to_string(blob.length) + ":" + std::to_string(sum);
            } else {
                // The buffer is zeroed and one byte larger than the length passed in, so the text
                // stays terminated as long as Field_AsString writes no more than that length.
                char text[256] = {};
                uint8_t length = 255;
                Field_AsString(f, text, &length);
                out += text;
            }
        }
    }
    DataSet_Destroy(ds);
    return out;
}

class SameRows : public RecorderTest {
protected:
    void SetUp() override {
        // The backup is written into the temporary directory, so that directory must exist before
        // anything else runs.
        ASSERT_FALSE(temp.Path().empty());
        kdmgen::TBackupContents contents;
        contents.events = 300;
        contents.pictures = 1200;
        contents.sources = 2; // overlapping serial numbers, translated on load
        file = (dir / "backup.kdm").string();
        kdmgen::WriteBackup(contents, file);
    }
    void TearDown() override {
        // Either handle may still be 0 if an assertion stopped the test early, so only the
        // databases that were actually created are destroyed.
        for (KdmHandle h : {local, remote})
            if (h != 0)
                Database_Destroy(h);
        RecorderTest::TearDown();
    }

    TempDir temp{"kdm-samerows"};
    fs::path dir{temp.Path()};
    std::string file;
    KdmHandle local = 0;
    KdmHandle remote = 0;
};

TEST_F(SameRows, LocallyAndServedFromTheSameFile) {
    ASSERT_TRUE(DBI_CreateFilebasedMedium(&local, file.c_str(), nullptr));
    ASSERT_NE(local, 0u);
    int32_t result = -1, info = 0;
    ASSERT_TRUE(Database_Connect(local, &result, nullptr, 0, 0, 0, &info));
    ASSERT_EQ(result, 0);

    // The server serves the very file opened locally above, under the account that the remote
    // login uses.
    StartServer({"--account", "alice:secret", "--database", file});
    ASSERT_TRUE(DBI_CreateRemoteDatabase(&remote, "recorder", server->Address().c_str(), "alice",
                                         "secret", nullptr, nullptr, nullptr));
    ASSERT_TRUE(Database_Connect(remote, &result, nullptr, 0, 7, 8, &info));
    ASSERT_EQ(result, 0);

    const char* const statements[] = {
        "SELECT * FROM EVENTTYPES",
        "SELECT * FROM RECORDERS",
        "SELECT * FROM VIDEOCHANNELS",
        "SELECT EventID, EventTypeID, EventStartTime, EventParam1, EventParam2, EventText1, "
        "EventText2 FROM EVENTS WHERE EventID < 120",
        "SELECT EventID FROM EVENTS WITH EVENTS.EventTypeID = 2",
        "SELECT PicID, PicTime, PicCompAlg, PicTopField, EVENTS.EventID, EventTypeID FROM "
        "PICTURES JOIN EVENTS ON PICTURES.EventID = EVENTS.EventID WHERE PicID < 200",
        "SELECT PicID, PicData FROM PICTURES WHERE PicID < 40",
        "SELECT VideoChID, RECORDERS.RecorderID FROM VIDEOCHANNELS JOIN RECORDERS ON "
        "VIDEOCHANNELS.RecorderID = RECORDERS.RecorderID",
    };
    for (const char* sql : statements) {
        SCOPED_TRACE(sql);
        int localRows = 0, remoteRows = 0;
        const std::string here = AllRows(local, sql, &localRows);
        // At least one row is required locally, since two empty results would compare equal and
        // prove nothing.
        EXPECT_GT(localRows, 0);
        // The whole rendered text is compared, so field order, NULLs, text values and picture
        // checksums must all agree.
        EXPECT_EQ(AllRows(remote, sql, &remoteRows), here);
        EXPECT_EQ(remoteRows, localRows);
    }
}

} // namespace
} // namespace kdm::test
