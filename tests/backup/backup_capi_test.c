/* A plain C client of kdmdbi.h: backs up every picture of a backup file
 * into a new one, or onto tape drive N ("tape:N", with the blank virtual
 * tape DIR its store names), and reads both back, row for row and byte for
 * byte. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "kdmdbi.h"

/* Counts failed checks and wrong-sized states from the callback; any count above zero makes main
   return 1. */
static int failures = 0;
/* A failure prints the library's last error code and message, then carries on, so one run reports
   every failed check. */
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            const char* m_ = NULL;                                                                 \
            int32_t c_ = 0, a_ = 0, b_ = 0;                                                        \
            DBI_GetLastError(&c_, &a_, &b_, &m_);                                                  \
            fprintf(stderr, "%s:%d: %s failed (last error %d: %s)\n", __FILE__, __LINE__, #cond,   \
                    c_, m_ ? m_ : "");                                                             \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

/* codes[n] counts the reports with code n, for n from 0 to 10; lastCluster holds y of the latest
   code 9 report. */
struct Counts {
    int codes[11];
    int64_t lastCluster;
};

static void KDM_API OnReport(KdmUserData user, int32_t code, int64_t x, int64_t y,
                             const TKdmMediumState* state, void* extra) {
    struct Counts* c = (struct Counts*)user;
    (void)x;
    (void)extra;
    /* Codes outside 0..10 are not counted and do not overflow the array. */
    if (code >= 0 && code <= 10)
        ++c->codes[code];
    if (code == 9)
        c->lastCluster = y;
    /* Every report must carry a state whose size field equals the struct size this client was
       built with. */
    if (state->size != sizeof *state)
        ++failures;
}

/* drive >= 0: that tape drive instead of the file. */
static KdmHandle Open(const char* path, int drive) {
    /* For a tape drive the path is not used; a failed create or connect is counted, and the handle
       is returned anyway. */
    KdmHandle db = 0;
    int32_t result = -1, info = 0;
    if (drive >= 0)
        CHECK(DBI_CreateTapebasedMedium(&db, drive, NULL) && db != 0);
    else
        CHECK(DBI_CreateFilebasedMedium(&db, path, NULL) && db != 0);
    CHECK(Database_Connect(db, &result, NULL, 0, 0, 0, &info) && result == 0);
    return db;
}

/* Failures are counted rather than fatal, so the caller always gets a handle back, possibly 0. */
static KdmHandle Query(KdmHandle db, const char* sql) {
    KdmHandle ds = 0;
    CHECK(Database_CreateDataSet(db, &ds));
    CHECK(DataSet_SetSQLStatement(ds, sql));
    CHECK(DataSet_Open(ds));
    return ds;
}

/* Both statements give the same rows: texts equal, blobs byte for byte. */
static long CompareRows(KdmHandle a, KdmHandle b, const char* sql) {
    /* The field count comes from `a` alone, so both statements must have the same columns. */
    KdmHandle x = Query(a, sql), y = Query(b, sql);
    int32_t fields = 0;
    long rows = 0;
    KdmBool eodX = 1, eodY = 1, got = 0;
    CHECK(DataSet_FieldCount(x, &fields));
    /* Stops when either Eod call fails or when either side reaches its end. */
    while (DataSet_Eod(x, &eodX) && DataSet_Eod(y, &eodY) && !eodX && !eodY) {
        for (int32_t i = 0; i < fields; ++i) {
            KdmField fx, fy;
            int32_t type = 0;
            CHECK(DataSet_GetField(x, i, &fx) && DataSet_GetField(y, i, &fy));
            CHECK(Field_FieldType(fx, &type));
            if (type == KDM_FIELD_BLOB) {
                KdmBlobDesc bx, by;
                CHECK(Field_AsBlob(fx, &bx) && Field_AsBlob(fy, &by));
                CHECK(bx.length == by.length && bx.attribute == by.attribute);
                /* Empty blobs skip memcmp, so their data pointers are never compared. */
                CHECK(bx.length == by.length &&
                      (bx.length == 0 || memcmp(bx.data, by.data, bx.length) == 0));
            } else {
                char tx[256], ty[256];
                uint8_t lx = 255, ly = 255;
                /* Text goes into 256-byte buffers with a length limit of 255. */
                CHECK(Field_AsString(fx, tx, &lx) && Field_AsString(fy, ty, &ly));
                if (strcmp(tx, ty) != 0) {
                    fprintf(stderr, "%s\n  row %ld field %d: %s / %s\n", sql, rows, i, tx, ty);
                    ++failures;
                }
            }
        }
        ++rows;
        DataSet_FetchNext(x, &got);
        DataSet_FetchNext(y, &got);
    }
    /* If one side still has rows, it is not at its end, and the row counts differ. */
    CHECK(eodX && eodY); /* the same number of rows */
    DataSet_Destroy(x);
    DataSet_Destroy(y);
    return rows;
}

int main(int argc, char** argv) {
    /* argv[2] is read only when argc > 2; otherwise argv[0] stands in and never selects a tape.
       Example: "tape:3" gives drive 3, and the argument count must then be 4. */
    const int drive = strncmp(argv[argc > 2 ? 2 : 0], "tape:", 5) == 0 ? atoi(argv[2] + 5) : -1;
    if (argc != (drive >= 0 ? 4 : 3)) {
        fprintf(stderr, "usage: %s SOURCE OUTPUT | SOURCE tape:N DIR\n", argv[0]);
        return 2;
    }
    if (drive >= 0) {
        /* An empty layout is a blank tape. */
        char layout[4096];
        FILE* f;
        /* The result of mkdir is ignored, since the directory may already exist; failing to create
           the layout file is fatal. */
        mkdir(argv[3], 0755);
        snprintf(layout, sizeof layout, "%s/layout", argv[3]);
        f = fopen(layout, "w");
        if (f == NULL) {
            fprintf(stderr, "cannot write %s\n", layout);
            return 2;
        }
        fclose(f);
    } else {
        /* A file already at the output path is removed, so the writer starts a new backup instead
           of finding one there. */
        remove(argv[2]);
    }
    KdmHandle source = Open(argv[1], -1);
    KdmHandle writer = 0;
    struct Counts counts;
    memset(&counts, 0, sizeof counts);
    int32_t result = -1;
    if (drive >= 0)
        CHECK(DBI_CreateKdmTapeWriter(&writer, drive));
    else
        CHECK(DBI_CreateKdmFileWriter(&writer, argv[2]));
    /* The Counts struct is passed as the callback's user data, and OnReport fills it during every
       writer call. */
    CHECK(BackupWriter_InitializeBackup(writer, OnReport, (KdmUserData)&counts, 0, &result));
    CHECK(result == 0);
    KdmHandle pictures = Query(source, "select * from PICTURES");
    CHECK(BackupWriter_StorePictureDataSet(writer, pictures, 0, 1, &result) && result == 0);
    CHECK(BackupWriter_FinalizeBackup(writer, 0));
    CHECK(BackupWriter_Destroy(writer));
    /* The whole backup must report exactly one code 2 and one code 9, and that code 9 must name
       cluster 0. */
    CHECK(counts.codes[2] == 1 && counts.codes[9] == 1 && counts.lastCluster == 0);
    DataSet_Destroy(pictures);

    /* Keys are numbered anew by each medium: rows are compared through
     * what they name, in the order of the pictures and events. */
    KdmHandle copy = Open(argv[2], drive);
    /* Every code 0 report stands for one stored picture, so the joined picture rows must number
       exactly that many. */
    CHECK(CompareRows(source, copy,
                      "select PicTime, PicGMT, PicTimeStamp, PicCompAlg, PicTopField, PicData, "
                      "VideoChText, VideoChGlobal from PICTURES join VIDEOCHANNELS on "
                      "PICTURES.VideoChID = VIDEOCHANNELS.VideoChID") == counts.codes[0]);
    CHECK(CompareRows(source, copy,
                      "select EventStartTime, EventStopTime, EventKind, EventParam1, EventParam2, "
                      "EventText1, EventText2, EventData, EventName from EVENTS join EVENTTYPES on "
                      "EVENTS.EventTypeID = EVENTTYPES.EventTypeID") > 0);
    CHECK(CompareRows(source, copy, "select RecorderName, RecorderIntName from RECORDERS") > 0);
    Database_Destroy(copy);
    Database_Destroy(source);
    if (failures == 0)
        printf("backup round trip: %d pictures\n", counts.codes[0]);
    /* A usage or setup error has already returned 2. */
    return failures == 0 ? 0 : 1;
}
