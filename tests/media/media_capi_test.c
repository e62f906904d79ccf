/* A client of both public headers in C, as the document-check station uses
 * them on a backup file: open and connect it, list the document events with
 * the station's event query and each of its search filters, newest first,
 * and decode the picture of an event. Links only libkdmdbi and libkdmdci.
 * The expected counts come from the generator's manifest. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kdmdbi.h"
#include "kdmdci.h"

/* Running totals of passed and failed checks; main turns g_failed into the exit status, so one
   failure anywhere makes the run return 1. */
static int g_passed, g_failed;

/* A failed check is counted and reported with file, line and condition text, and the run
   continues, so one run lists every failed check; the do-while wrapper makes the macro a single
   statement after an unbraced if. */
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (cond) {                                                                                \
            ++g_passed;                                                                            \
        } else {                                                                                   \
            ++g_failed;                                                                            \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);               \
        }                                                                                          \
    } while (0)

/* The text stops right after "EventTypeID=", so ListEvents appends the numeric type id and then a
   filter that begins with " AND", giving for example "...WHERE EventTypeID=7 AND EventText1 IS
   NULL". */
#define EVENT_QUERY                                                                                \
    "SELECT EventID, EventStartTime,  EventParam1, EventParam2, EventParam3, EventParam4, "        \
    "EventDouble1, EventDouble2, EventText1, EventText2, EventData FROM Events WHERE EventTypeID="

/* kMaxLine sizes both the manifest line buffer and the path fields; the %599s in ReadManifest is
   one less than it, leaving room for the terminator. */
enum { kMaxLine = 600 };

/* Expected values read from the generator manifest: each *Count is the row count for an equality
   filter, each *Null the count for the matching IS NULL filter, from and to bound the BETWEEN
   filter, and up to two pictures carry event id, compression algorithm and reference file path. */
typedef struct Manifest {
    char file[kMaxLine];
    char typeName[64];
    long eventsOfType;
    long nameCount, nameNull, companyCount, companyNull, nationalityCount, nationalityNull;
    long docCount, docNull, betweenCount;
    char name[64], company[64], from[32], to[32], newest[32];
    long long nationality, docId;
    int pictures;
    long pictureEvent[2];
    unsigned long pictureAlg[2];
    char pictureRef[2][kMaxLine];
} Manifest;

/* Drops trailing CR and LF in place, so values read from files with either line ending compare
   equal to the database text. */
static void Trim(char* s) {
    size_t n = strlen(s);
    while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r'))
        s[--n] = '\0';
}

/* The text after the first blank that follows the count. */
static const char* AfterCount(const char* rest) {
    /* For "4 ABC" this returns "ABC"; a value with no blank after the count gives back a literal
       with nothing in it. */
    const char* blank = strchr(rest, ' ');
    return blank ? blank + 1 : "";
}

/* Each line is "key value". The key is cut at the first blank, and unknown keys are ignored. m is
   zeroed first, so any key that is absent reads as a count of 0. The function returns nonzero only
   when a "file" line was seen. */
static int ReadManifest(const char* path, Manifest* m) {
    FILE* f = fopen(path, "rb");
    char line[kMaxLine];
    memset(m, 0, sizeof *m);
    if (!f)
        return 0;
    while (fgets(line, sizeof line, f)) {
        /* The blank is located before Trim runs; Trim only shortens the end of the line, so rest
           stays valid. Lines without any blank are skipped. */
        char* rest = strchr(line, ' ');
        Trim(line);
        if (!rest)
            continue;
        *rest++ = '\0';
        if (strcmp(line, "file") == 0)
            snprintf(m->file, sizeof m->file, "%s", rest);
        else if (strcmp(line, "event_type_name") == 0)
            snprintf(m->typeName, sizeof m->typeName, "%s", rest);
        else if (strcmp(line, "events_of_type") == 0)
            m->eventsOfType = atol(rest);
        else if (strcmp(line, "name") == 0) {
            /* A line such as "4 ABC" gives nameCount 4 and name "ABC"; the count is read from the
               start of rest, and the text from after its blank. */
            m->nameCount = atol(rest);
            snprintf(m->name, sizeof m->name, "%s", AfterCount(rest));
        } else if (strcmp(line, "name_null") == 0)
            m->nameNull = atol(rest);
        else if (strcmp(line, "company") == 0) {
            m->companyCount = atol(rest);
            snprintf(m->company, sizeof m->company, "%s", AfterCount(rest));
        } else if (strcmp(line, "company_null") == 0)
            m->companyNull = atol(rest);
        else if (strcmp(line, "nationality") == 0) {
            m->nationalityCount = atol(rest);
            m->nationality = atoll(AfterCount(rest));
        } else if (strcmp(line, "nationality_null") == 0)
            m->nationalityNull = atol(rest);
        else if (strcmp(line, "docid") == 0) {
            m->docCount = atol(rest);
            m->docId = atoll(AfterCount(rest));
        } else if (strcmp(line, "docid_null") == 0)
            m->docNull = atol(rest);
        else if (strcmp(line, "between") == 0) {
            /* The value has the form "count from|to". from is copied only if its length is below
               32; the earlier memset already supplies from's terminator. */
            const char* range = AfterCount(rest);
            const char* bar = strchr(range, '|');
            m->betweenCount = atol(rest);
            if (bar && bar - range < (long)sizeof m->from) {
                memcpy(m->from, range, (size_t)(bar - range));
                snprintf(m->to, sizeof m->to, "%s", bar + 1);
            }
        } else if (strcmp(line, "newest_start") == 0)
            snprintf(m->newest, sizeof m->newest, "%s", rest);
        else if (strcmp(line, "picture") == 0 && m->pictures < 2) {
            char ref[kMaxLine];
            /* The line form is "event algorithm reference-path". pictures advances only when all
               three fields parse, so it counts complete entries only. */
            if (sscanf(rest, "%ld %lu %599s", &m->pictureEvent[m->pictures],
                       &m->pictureAlg[m->pictures], ref) == 3) {
                snprintf(m->pictureRef[m->pictures], kMaxLine, "%s", ref);
                ++m->pictures;
            }
        }
    }
    fclose(f);
    return m->file[0] != '\0';
}

static int g_progressCalls;
/* Counts each call so main can check that connecting reported progress. The return value is
   nonzero only while done lies within 0..total. */
static int32_t KDM_API Progress(KdmUserData user, int32_t done, int32_t total) {
    (void)user;
    ++g_progressCalls;
    return done >= 0 && done <= total;
}

/* A failed lookup becomes a failed check and returns 0, which the caller then passes on to the
   Field_* export. */
static KdmField Field(KdmHandle ds, const char* name) {
    KdmField f = 0;
    CHECK(DataSet_FieldByName(ds, name, &f));
    return f;
}

static long long AsInt64(KdmHandle ds, const char* name) {
    /* The value starts at -1, so a failed read returns -1 instead of an uninitialised value. */
    int64_t v = -1;
    CHECK(Field_AsInt64(Field(ds, name), &v));
    return (long long)v;
}

static int IsNull(KdmHandle ds, const char* name) {
    KdmBool n = 0;
    CHECK(Field_IsNull(Field(ds, name), &n));
    return n != 0;
}

static void AsText(KdmHandle ds, const char* name, char* out) {
    /* The buffer given as out must hold at least 256 bytes. length goes in as 255, and the value
       written back is used as the text length when out is terminated. */
    uint8_t length = 255;
    out[0] = '\0';
    CHECK(Field_AsString(Field(ds, name), out, &length));
    out[length] = '\0';
}

/* What every listed row of one filter must satisfy. */
typedef enum {
    /* kAny puts no condition on a row; it is used for the unfiltered listing and for the BETWEEN
       filter, whose rows are only counted. */
    kAny,
    kName,
    kNameNull,
    kCompany,
    kCompanyNull,
    kNat,
    kNatNull,
    kDoc,
    kDocNull
} Rule;

/* Rechecks one row against the filter that produced it: text rules compare with the manifest
   strings, parameter rules compare with the manifest integers, and null rules ask Field_IsNull.
   kAny falls to the default branch and accepts the row. */
static int RowMatches(KdmHandle ds, Rule rule, const Manifest* m) {
    char text[256];
    switch (rule) {
    case kName:
        AsText(ds, "EventText1", text);
        return strcmp(text, m->name) == 0;
    case kNameNull:
        return IsNull(ds, "EventText1");
    case kCompany:
        AsText(ds, "EventText2", text);
        return strcmp(text, m->company) == 0;
    case kCompanyNull:
        return IsNull(ds, "EventText2");
    case kNat:
        return AsInt64(ds, "EventParam1") == m->nationality;
    case kNatNull:
        return IsNull(ds, "EventParam1");
    case kDoc:
        return AsInt64(ds, "EventParam2") == m->docId;
    case kDocNull:
        return IsNull(ds, "EventParam2");
    default:
        return 1;
    }
}

/* The station's fetch: position on the last row, then backwards until the
 * beginning. Returns the rows listed; newest is the first row's time. */
static long ListEvents(KdmHandle db, long long typeId, const char* filter, Rule rule,
                       const Manifest* m, char* newest) {
    char sql[1024];
    KdmHandle ds = 0;
    KdmBool bod = 1, got = 0;
    long rows = 0, bad = 0, unordered = 0;
    /* An empty previous means no row has been seen yet, so the order check skips the first row. */
    char previous[256] = "", time[256];
    snprintf(sql, sizeof sql, "%s%lld%s", EVENT_QUERY, typeId, filter);
    CHECK(Database_CreateDataSet(db, &ds));
    CHECK(DataSet_SetSQLStatement(ds, sql));
    CHECK(DataSet_SetOptions(ds, 1));
    /* On failure, the library's last error message is printed together with the statement, one
       check fails, and -1 is returned in place of a row count. */
    if (!DataSet_Open(ds)) {
        const char* message = "";
        int32_t c, a, b;
        DBI_GetLastError(&c, &a, &b, &message);
        fprintf(stderr, "open failed: %s\n  %s\n", message, sql);
        CHECK(0);
        DataSet_Destroy(ds);
        return -1;
    }
    /* From the last row backwards, each start time, compared as text, must not be later than the
       one seen before it; a later time counts as unordered. */
    CHECK(DataSet_FetchLast(ds, &got));
    /* The loop ends when the data set reports its beginning or when the Bod export itself fails. */
    while (DataSet_Bod(ds, &bod) && !bod) {
        AsText(ds, "EventStartTime", time);
        /* The first row visited is the data set's last row. Its time is cut to 19 characters to
           match the manifest's newest_start, and the caller's buffer is 32 bytes. */
        if (rows == 0 && newest)
            snprintf(newest, 32, "%.19s", time);
        if (previous[0] && strcmp(time, previous) > 0)
            ++unordered;
        snprintf(previous, sizeof previous, "%s", time);
        bad += RowMatches(ds, rule, m) ? 0 : 1;
        ++rows;
        /* Stopping when FetchPrev fails keeps the loop from reading the same row forever. */
        if (!DataSet_FetchPrev(ds, &got))
            break;
    }
    CHECK(bad == 0);
    CHECK(unordered == 0);
    CHECK(DataSet_Close(ds));
    CHECK(DataSet_Destroy(ds));
    return rows;
}

/* Scans the active event types forward. If several share the name, the last match wins, and -1
   comes back when there is no match. */
static long long DocumentTypeId(KdmHandle db, const char* typeName) {
    KdmHandle ds = 0;
    KdmBool eod = 1, got = 0;
    long long id = -1;
    char name[256];
    CHECK(Database_CreateDataSet(db, &ds));
    CHECK(DataSet_SetSQLStatement(ds, "select * from EventTypes with EventTypes.EventActive <> 0"));
    CHECK(DataSet_Open(ds));
    while (DataSet_Eod(ds, &eod) && !eod) {
        AsText(ds, "EventName", name);
        if (strcmp(name, typeName) == 0)
            id = AsInt64(ds, "EventTypeID");
        if (!DataSet_FetchNext(ds, &got))
            break;
    }
    CHECK(DataSet_Destroy(ds));
    return id;
}

/* Decoded rows are bottom-up and reference rows top-down, so reference row r is compared with
   decoded row height-1-r, at 3 bytes per pixel. The result is 10·log10(255²·samples/squared
   error): a mean squared error of 1 gives about 48.1 dB. Identical images return 99, because the
   logarithm would be infinite. */
static double Psnr(const uint8_t* bottomUp, const uint8_t* topDown, int width, int height) {
    double se = 0;
    const size_t line = (size_t)width * 3;
    for (int r = 0; r < height; ++r) {
        const uint8_t* a = bottomUp + (size_t)(height - 1 - r) * line;
        const uint8_t* b = topDown + (size_t)r * line;
        for (size_t i = 0; i < line; ++i) {
            const double d = (double)a[i] - (double)b[i];
            se += d * d;
        }
    }
    if (se == 0)
        return 99;
    return 10 * log10(255.0 * 255.0 * (double)line * height / se);
}

/* Reads exactly size bytes. If the open, the allocation or a full read fails, it returns NULL, and
   the file is closed in every case. */
static uint8_t* ReadFile(const char* path, size_t size) {
    FILE* f = fopen(path, "rb");
    uint8_t* data = malloc(size);
    if (!f || !data || fread(data, 1, size, f) != size) {
        free(data);
        data = NULL;
    }
    if (f)
        fclose(f);
    return data;
}

/* The viewer's statement for an event; decodes its first picture. */
static void CheckPictures(KdmHandle db, const Manifest* m) {
    enum { kWidth = 704, kHeight = 288 };
    /* A 704×288 picture at 24 bits gives 704·288·3 = 608256 bytes, used for both the decode buffer
       and the reference file. */
    const size_t size = (size_t)kWidth * kHeight * 3;
    uint8_t* decoded[2] = {NULL, NULL};
    uint8_t* reference[2] = {NULL, NULL};
    CHECK(m->pictures == 2);
    /* This pairs with DCI_Done at the end, after every decode has finished. */
    DCI_Init();
    for (int p = 0; p < m->pictures; ++p) {
        char sql[128];
        KdmHandle ds = 0;
        KdmBool eod = 1;
        KdmBlobDesc blob;
        int32_t alg = 0;
        DecompressParams params;
        KdmBitmapInfoHeader header;
        snprintf(sql, sizeof sql, "select * from Pictures where EventID=%ld", m->pictureEvent[p]);
        CHECK(Database_CreateDataSet(db, &ds));
        CHECK(DataSet_SetSQLStatement(ds, sql));
        CHECK(DataSet_Open(ds));
        /* The event must have at least one Pictures row; the blob and algorithm are read from the
           first one. */
        CHECK(DataSet_Eod(ds, &eod) && !eod);
        memset(&blob, 0, sizeof blob);
        CHECK(Field_AsBlob(Field(ds, "PicData"), &blob));
        CHECK(Field_AsInt(Field(ds, "PicCompAlg"), &alg));
        CHECK((uint32_t)alg == m->pictureAlg[p]);
        /* params is zeroed and then given only its size and algorithm, so every other parameter is
           0. */
        memset(&params, 0, sizeof params);
        params.Size = DCI_PARAMS_BASIC_SIZE;
        params.CompAlg = (uint32_t)alg;
        decoded[p] = malloc(size);
        reference[p] = ReadFile(m->pictureRef[p], size);
        CHECK(decoded[p] != NULL && reference[p] != NULL && blob.data != NULL);
        /* Decoding runs only when there is a buffer and a blob; a missing reference does not
           prevent it. */
        if (decoded[p] && blob.data) {
            CHECK(DCI_DecompressImage(blob.data, (int32_t)blob.length, decoded[p], (int32_t)size,
                                      &params, &header) == DCI_OK);
            CHECK(header.biWidth == kWidth && header.biHeight == kHeight &&
                  header.biBitCount == 24);
        }
        CHECK(DataSet_Destroy(ds));
    }
    /* The PSNR comparison needs all four buffers; anything missing has already failed the check
       above. */
    if (decoded[0] && decoded[1] && reference[0] && reference[1]) {
        for (int p = 0; p < 2; ++p) {
            const double own = Psnr(decoded[p], reference[p], kWidth, kHeight);
            const double other = Psnr(decoded[p], reference[1 - p], kWidth, kHeight);
            printf("picture of event %ld: %.1f dB against its scene, %.1f dB against the other\n",
                   m->pictureEvent[p], own, other);
            /* The decode must reach 30 dB against its own scene and be at least 10 dB worse
               against the other scene, so two swapped pictures fail. */
            CHECK(own > 30.0);
            CHECK(other < own - 10.0);
        }
    }
    for (int p = 0; p < 2; ++p) {
        free(decoded[p]);
        free(reference[p]);
    }
    DCI_Done();
}

/* The order is: read the manifest, create and connect the medium, resolve the type id, list
   unfiltered and then each filter, check pictures, then disconnect and destroy. The exit code is 2
   for bad usage, 1 for any failed check and 0 otherwise. */
int main(int argc, char** argv) {
    Manifest m;
    KdmHandle db = 0;
    int32_t result = -1;
    long long typeId;
    char filter[512], newest[32] = "";
    if (argc < 2 || !ReadManifest(argv[1], &m)) {
        fprintf(stderr, "usage: media_capi_test MANIFEST\n");
        return 2;
    }
    CHECK(DBI_CreateFilebasedMedium(&db, m.file, NULL));
    CHECK(db != 0);
    CHECK(Database_Connect(db, &result, Progress, 0, 0, 0, NULL));
    CHECK(result == 0);
    CHECK(g_progressCalls > 0);
    typeId = DocumentTypeId(db, m.typeName);
    CHECK(typeId >= 0);

    /* The unfiltered listing also captures the newest start time, which is then compared with the
       manifest. */
    CHECK(ListEvents(db, typeId, "", kAny, &m, newest) == m.eventsOfType);
    CHECK(strcmp(newest, m.newest) == 0);
    snprintf(filter, sizeof filter, " AND EventText1=\"%s\"", m.name);
    CHECK(ListEvents(db, typeId, filter, kName, &m, NULL) == m.nameCount);
    CHECK(ListEvents(db, typeId, " AND EventText1 IS NULL", kNameNull, &m, NULL) == m.nameNull);
    snprintf(filter, sizeof filter, " AND EventText2=\"%s\"", m.company);
    CHECK(ListEvents(db, typeId, filter, kCompany, &m, NULL) == m.companyCount);
    CHECK(ListEvents(db, typeId, " AND EventText2 IS NULL", kCompanyNull, &m, NULL) ==
          m.companyNull);
    snprintf(filter, sizeof filter, " AND EventParam1=%lld", m.nationality);
    CHECK(ListEvents(db, typeId, filter, kNat, &m, NULL) == m.nationalityCount);
    CHECK(ListEvents(db, typeId, " AND EventParam1 IS NULL", kNatNull, &m, NULL) ==
          m.nationalityNull);
    snprintf(filter, sizeof filter, " AND EventParam2=%lld", m.docId);
    CHECK(ListEvents(db, typeId, filter, kDoc, &m, NULL) == m.docCount);
    CHECK(ListEvents(db, typeId, " AND EventParam2 IS NULL", kDocNull, &m, NULL) == m.docNull);
    /* Both bounds get ",000" appended and are quoted inside brackets, so the manifest stores them
       without that suffix. */
    snprintf(filter, sizeof filter, " AND EventStartTime BETWEEN [\"%s,000\",\"%s,000\"]", m.from,
             m.to);
    CHECK(ListEvents(db, typeId, filter, kAny, &m, NULL) == m.betweenCount);

    CheckPictures(db, &m);

    CHECK(Database_Disconnect(db));
    CHECK(Database_Destroy(db));
    printf("%d checks passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
