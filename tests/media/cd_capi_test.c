/* A client of both public headers in C on a first-generation CD image:
 * open it as a file medium, read the rows the reader derives through the
 * dataset exports and decode every picture. Links only libkdmdbi and
 * libkdmdci. Arguments: the image and the counts its description gives. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kdmdbi.h"
#include "kdmdci.h"

/* Every CHECK adds to one of these counters, and main's exit status is taken from g_failed. */
static int g_passed, g_failed;

/* A failed check is printed with its file, line and expression text, and the program keeps
   running. The do/while(0) wrapper makes the macro behave as one statement, including after an if. */
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (cond) {                                                                                \
            ++g_passed;                                                                            \
        } else {                                                                                   \
            ++g_failed;                                                                            \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);               \
        }                                                                                          \
    } while (0)

/* A failed lookup counts as a failed check and returns NULL, which is passed on to the next field
   call. */
static KdmField Field(KdmHandle ds, const char* name) {
    KdmField f = NULL;
    CHECK(DataSet_FieldByName(ds, name, &f) && f != NULL);
    return f;
}

/* Rows of a statement; the text of `column` in the first row into `first`. */
static long Rows(KdmHandle db, const char* sql, const char* column, char* first, size_t size) {
    KdmHandle ds = 0;
    /* eod starts at 1, so if the first DataSet_Eod call fails the loop does not run and the count
       is 0. */
    KdmBool eod = 1, got = 0;
    long n = 0;
    CHECK(Database_CreateDataSet(db, &ds));
    CHECK(DataSet_SetSQLStatement(ds, sql));
    CHECK(DataSet_Open(ds));
    while (DataSet_Eod(ds, &eod) && !eod) {
        /* The text is read only from the first row and only when a column is given; first must
           then point to at least size bytes. */
        if (n == 0 && column != NULL) {
            char text[256];
            /* length goes in as the room left in text and comes back as the string's length. The
               %.*s format copies exactly that many bytes. */
            uint8_t length = 255;
            memset(text, 0, sizeof text);
            CHECK(Field_AsString(Field(ds, column), text, &length));
            snprintf(first, size, "%.*s", (int)length, text);
        }
        ++n;
        /* A failed fetch ends the count instead of looping on the same row. */
        if (!DataSet_FetchNext(ds, &got))
            break;
    }
    CHECK(DataSet_Close(ds));
    CHECK(DataSet_Destroy(ds));
    return n;
}

static void DecodeAll(KdmHandle db, long expected) {
    /* A 704×288 picture at 24 bits needs 704·288·3 = 608256 bytes, which is the output size passed
       to the decoder. */
    enum { kWidth = 704, kHeight = 288 };
    const size_t size = (size_t)kWidth * kHeight * 3;
    uint8_t* first = malloc(size);
    uint8_t* pixels = malloc(size);
    KdmHandle ds = 0;
    KdmBool eod = 1, got = 0;
    long decoded = 0, differing = 0;
    CHECK(first != NULL && pixels != NULL);
    DCI_Init();
    CHECK(Database_CreateDataSet(db, &ds));
    CHECK(DataSet_SetSQLStatement(ds, "select PicID, PicCompAlg, PicData from Pictures"));
    CHECK(DataSet_Open(ds));
    /* If either allocation failed, the loop does not run; the check above has already counted the
       failure. */
    while (first && pixels && DataSet_Eod(ds, &eod) && !eod) {
        KdmBlobDesc blob;
        int32_t alg = 0;
        DecompressParams params;
        KdmBitmapInfoHeader header;
        memset(&blob, 0, sizeof blob);
        CHECK(Field_AsBlob(Field(ds, "PicData"), &blob) && blob.data != NULL);
        CHECK(Field_AsInt(Field(ds, "PicCompAlg"), &alg));
        memset(&params, 0, sizeof params);
        /* Only the basic part of the parameters is filled: its size and the picture's own
           compression algorithm. */
        params.Size = DCI_PARAMS_BASIC_SIZE;
        params.CompAlg = (uint32_t)alg;
        /* The first decoded picture goes into first. Every later picture goes into pixels and is
           compared against it. */
        if (blob.data != NULL &&
            DCI_DecompressImage(blob.data, (int32_t)blob.length, decoded ? pixels : first,
                                (int32_t)size, &params, &header) == DCI_OK) {
            CHECK(header.biWidth == kWidth && header.biHeight == kHeight &&
                  header.biBitCount == 24);
            /* A picture counts as differing when its bytes differ from the first decoded picture. */
            if (decoded > 0 && memcmp(first, pixels, size) != 0)
                ++differing;
            ++decoded;
        }
        if (!DataSet_FetchNext(ds, &got))
            break;
    }
    CHECK(DataSet_Close(ds));
    CHECK(DataSet_Destroy(ds));
    /* DCI_Done pairs with DCI_Init above, after the data set is closed. */
    DCI_Done();
    printf("%ld pictures decoded, %ld differ from the first\n", decoded, differing);
    CHECK(decoded == expected);
    /* Two scenes alternate: every second picture shows the other one. */
    CHECK(differing == expected / 2);
    free(first);
    free(pixels);
}

int main(int argc, char** argv) {
    KdmHandle db = 0;
    int32_t result = -1;
    char text[256];
    if (argc != 5) {
        fprintf(stderr, "usage: cd_capi_test IMAGE PICTURES EVENTS CAMERAS\n");
        return 2;
    }
    /* atol gives 0 for non-numeric text, which then fails the count checks. */
    const long pictures = atol(argv[2]), events = atol(argv[3]), cameras = atol(argv[4]);
    CHECK(DBI_CreateFilebasedMedium(&db, argv[1], NULL) && db != 0);
    CHECK(Database_Connect(db, &result, NULL, 0, 0, 0, NULL) && result == 0);
    /* Rows are queried only after a successful connect. Destroy below runs in either case. */
    if (result == 0) {
        CHECK(Rows(db, "select PicID from Pictures", NULL, NULL, 0) == pictures);
        CHECK(Rows(db, "select EventID from Events", NULL, NULL, 0) == events);
        CHECK(Rows(db, "select VideoChText from VideoChannels", "VideoChText", text, sizeof text) ==
              cameras);
        CHECK(strcmp(text, "CAM 1") == 0);
        CHECK(Rows(db, "select EventName from EventTypes where EventTypeID=32769", "EventName",
                   text, sizeof text) == 1);
        CHECK(strcmp(text, "KALDOMERIS I - TORVENA event") == 0);
        CHECK(Rows(db,
                   "select PicID from Pictures join Events on Pictures.EventID=Events.EventID "
                   "where EventTypeID=32769",
                   NULL, NULL, 0) == pictures / 2);
        CHECK(Rows(db, "select RecorderName from Recorders", "RecorderName", text, sizeof text) ==
              1);
        CHECK(strcmp(text, "KALDOMERIS I") == 0);
        DecodeAll(db, pictures);
    }
    CHECK(Database_Destroy(db));
    printf("%d checks passed, %d failed\n", g_passed, g_failed);
    /* The exit status is 0 only if no check failed. A wrong argument count exits with 2 before any
       check runs. */
    return g_failed == 0 ? 0 : 1;
}
