/*
 * Reads document events, event types and pictures from the recorder database through the DBI
 * library, and turns raw rows into display rows. Each query opens a dataset through DataSetGuard,
 * which publishes it in m_running so abort() can cancel it from another thread. That call also
 * sets m_abort for the checks made between library calls. Failing calls go through check, which
 * raises the EDBI the callers catch. fetchEvents maps it to a FetchEnd and fetchEventTypes to
 * false, while fetchPicture and startEvent let it reach their caller.
 */
#include "store.h"

#include "cp1256.h"
#include "dbi.h"

#include <cmath>
#include <limits>

namespace dokvira {

QString eventTimeText(const QByteArray& text) {
    const QString s = QString::fromLatin1(text);
    // Drops a trailing comma and three characters, so "12:00:00,500" becomes "12:00:00". Shorter
    // texts and other endings are kept whole.
    if (s.size() >= 4 && s.at(s.size() - 4) == QLatin1Char(','))
        return s.left(s.size() - 4);
    return s;
}

EventRow toEventRow(const RawEventRow& raw, const NationalityList& nationalities) {
    EventRow row;
    // Missing fields stay empty rather than showing 0.
    if (raw.eventId)
        row.eventId = QString::number(*raw.eventId);
    if (raw.startTime)
        row.time = eventTimeText(*raw.startTime);
    row.name = raw.name.value_or(QByteArray());
    row.company = raw.company.value_or(QByteArray());
    // An unset nationality id leaves the nationality empty instead of "Not specified".
    if (raw.nationalityId)
        row.nationality = QString::fromStdString(nationalities.nameOf(*raw.nationalityId));
    row.freeData = raw.freeData.value_or(QByteArray());
    if (raw.docId)
        row.docId = QString::number(*raw.docId);
    // The languages are kept as their low 32 bits.
    row.nameLanguage = static_cast<int32_t>(raw.nameLanguage.value_or(0));
    row.companyLanguage = static_cast<int32_t>(raw.companyLanguage.value_or(0));
    row.freeDataLanguage = raw.freeDataLanguage.value_or(0);
    return row;
}

QByteArray eventStatement(int64_t eventTypeId, const QByteArray& filter) {
    // The filter is appended right after the id with nothing between, so it must carry its own
    // leading separator. An empty filter gives every event of the type; for example, type 3 ends
    // in "WHERE EventTypeID=3".
    return QByteArrayLiteral("SELECT EventID, EventStartTime,  EventParam1, EventParam2, "
                             "EventParam3, EventParam4, EventDouble1, EventDouble2, EventText1, "
                             "EventText2, EventData FROM Events WHERE EventTypeID=") +
           QByteArray::number(static_cast<qlonglong>(eventTypeId)) + filter;
}

QByteArray pictureStatement(int64_t eventId) {
    // Selects every picture row of the event; fetchPicture keeps the last one it reads.
    return QByteArrayLiteral("select * from Pictures where EventID=") +
           QByteArray::number(static_cast<qlonglong>(eventId));
}

namespace {} // namespace

// Destroys a dataset on every path; closes it first only when asked. The
// store can abort it from another thread while it lives.
class DataSetGuard {
public:
    // Clears any earlier abort before creating the dataset, so an abort() made while nothing ran
    // does not cancel this query.
    DataSetGuard(DbiDocumentStore& store, bool closeFirst) : m_store(store), m_close(closeFirst) {
        m_store.m_abort = false;
        check(Database_CreateDataSet(store.m_database, &m_handle));
        // Published only once the handle exists, so abort() never sees a dataset that is still
        // being made.
        m_store.m_running = m_handle;
    }
    ~DataSetGuard() {
        if (m_handle == 0)
            return;
        // Unregistered before destruction, so a later abort() finds no handle to abort.
        m_store.m_running = 0;
        // Only fetchEvents asks for the close before the destroy.
        if (m_close)
            DataSet_Close(m_handle);
        DataSet_Destroy(m_handle);
    }
    DataSetGuard(const DataSetGuard&) = delete;
    DataSetGuard& operator=(const DataSetGuard&) = delete;
    KdmHandle handle() const { return m_handle; }
    bool aborted() const { return m_store.m_abort; }

private:
    DbiDocumentStore& m_store;
    KdmHandle m_handle = 0;
    bool m_close;
};

namespace {

// A missing field fails through check and ends the whole query.
KdmField field(KdmHandle dataset, const char* name) {
    KdmField f = nullptr;
    check(DataSet_FieldByName(dataset, name, &f));
    return f;
}

int64_t asInt64(KdmHandle dataset, const char* name) {
    int64_t v = 0;
    check(Field_AsInt64(field(dataset, name), &v));
    return v;
}

int32_t asInt(KdmHandle dataset, const char* name) {
    int32_t v = 0;
    check(Field_AsInt(field(dataset, name), &v));
    return v;
}

// A blob's bytes, else the field's text of at most 255 characters.
QByteArray asText(KdmHandle dataset, const char* name) {
    const KdmField f = field(dataset, name);
    int32_t type = 0;
    check(Field_FieldType(f, &type));
    if (type == KDM_FIELD_BLOB) {
        KdmBlobDesc blob{};
        check(Field_AsBlob(f, &blob));
        // A null or empty blob gives an empty array.
        if (!blob.data || blob.length == 0)
            return {};
        // A blob longer than an int can count is reported as a parameter error rather than
        // truncated.
        if (blob.length > static_cast<uint32_t>(std::numeric_limits<int>::max()))
            throwDbiException(KDM_ERR_PARAMETER, QStringLiteral("Field too large."), 0, 0);
        return QByteArray(static_cast<const char*>(blob.data), static_cast<qsizetype>(blob.length));
    }
    char buffer[256] = {};
    // Passed as the room in buffer, one byte below its size, so a zero always follows the text.
    uint8_t length = 255;
    check(Field_AsString(f, buffer, &length));
    // qstrnlen stops at length or at the first zero byte, whichever comes first.
    return QByteArray(buffer, qstrnlen(buffer, length));
}

// The flag is read only after the call filled it: as two arguments of one
// call, the order in which they are evaluated is the compiler's choice.
bool isTrue(KdmBool32 ok, const KdmBool* value) {
    // A failed call leaves through check before the flag is read.
    check(ok);
    return *value != 0;
}

} // namespace

FetchEnd DbiDocumentStore::fetchEvents(int64_t eventTypeId, const QByteArray& filter, int maxRows,
                                       std::vector<RawEventRow>& rows) {
    // Built outside the try: only library errors inside the try become a FetchEnd.
    const QByteArray statement = eventStatement(eventTypeId, filter);
    try {
        // This is the one query whose dataset is closed before it is destroyed.
        DataSetGuard ds(*this, true);
        const KdmHandle h = ds.handle();
        check(DataSet_SetSQLStatement(h, statement.constData()));
        check(DataSet_SetOptions(h, 1)); // start on the last row
        // The library drops an abort that comes before its wait begins.
        if (ds.aborted())
            return FetchEnd::Cancelled;
        check(DataSet_Open(h));
        int read = 0;
        for (;;) {
            KdmBool bod = 0;
            // Reads backwards from the last row until the first row or until maxRows rows from
            // this call. read counts only this call's rows, so maxRows 0 returns Complete with
            // nothing added.
            if (isTrue(DataSet_Bod(h, &bod), &bod) || read >= maxRows)
                break;
            // An abort between two calls is not kept by the library.
            if (ds.aborted())
                return FetchEnd::Cancelled;
            // The row is added before its fields are read. Rows read so far stay in the vector
            // when a later read fails or the fetch is cancelled, and a partly filled row stays
            // too.
            rows.emplace_back();
            ++read;
            RawEventRow& row = rows.back();
            row.eventId = asInt64(h, "EventID");
            row.startTime = asText(h, "EventStartTime");
            row.name = asText(h, "EventText1");
            row.company = asText(h, "EventText2");
            row.nationalityId = asInt64(h, "EventParam1");
            row.freeData = asText(h, "EventData");
            row.docId = asInt64(h, "EventParam2");
            row.nameLanguage = asInt64(h, "EventParam3");
            row.companyLanguage = asInt64(h, "EventParam4");
            double language = 0;
            check(Field_AsFloat(field(h, "EventDouble1"), &language));
            // Rounded to nearest in the current rounding mode, so 2.6 gives 3. NaN, infinities and
            // magnitudes over 2147483647 become 0.
            const double rounded = std::nearbyint(language);
            row.freeDataLanguage = std::isfinite(rounded) && std::fabs(rounded) <= 2147483647.0
                                       ? static_cast<int32_t>(rounded)
                                       : 0;
            KdmBool got = 0;
            check(DataSet_FetchPrev(h, &got));
        }
    } catch (const EDBI& e) {
        // A cancel can arrive as the library's own abort code, or as any error raised after
        // abort() set the flag.
        if (e.code() == KDM_ERR_ABORTED || m_abort)
            return FetchEnd::Cancelled;
        // Else the fetch keeps what it read, unless the recorder is gone: an
        // empty list must not pass for an empty recorder.
        return isConnected() ? FetchEnd::Failed : FetchEnd::ConnectionLost;
    }
    return FetchEnd::Complete;
}

bool DbiDocumentStore::isConnected() {
    KdmBool connected = 0;
    // Reports no connection both when the call fails and when it says there is none.
    return Database_Connected(m_database, &connected) && connected != 0;
}

void DbiDocumentStore::abort() {
    // The flag is set before the dataset is aborted, so the checks between library calls catch an
    // abort the library itself drops.
    m_abort = true;
    // m_running is read once. With no dataset running only the flag is set, and the next
    // DataSetGuard clears it.
    if (const KdmHandle h = m_running)
        DataSet_AbortOperation(h);
}

bool DbiDocumentStore::fetchEventTypes(QStringList& types) {
    try {
        DataSetGuard ds(*this, false);
        const KdmHandle h = ds.handle();
        check(DataSet_SetSQLStatement(h, kEventTypesStatement));
        check(DataSet_Open(h));
        // Filled locally and assigned only at the end, so types keeps its old contents when the
        // query fails.
        QStringList list;
        for (;;) {
            KdmBool eod = 0;
            // Reads forward from the first row to the end, unlike fetchEvents.
            if (isTrue(DataSet_Eod(h, &eod), &eod))
                break;
            // Two entries per row: the id as decimal text, then the name decoded from CP1256.
            list << QString::number(asInt64(h, "EventTypeID"));
            list << fromCp1256(asText(h, "EventName"));
            KdmBool got = 0;
            check(DataSet_FetchNext(h, &got));
        }
        types = list;
        return true;
    } catch (const EDBI&) {
        return false;
    }
}

PictureRecord DbiDocumentStore::fetchPicture(int64_t eventId) {
    const QByteArray statement = pictureStatement(eventId);
    // There is no try here, so library errors propagate to the caller.
    DataSetGuard ds(*this, false);
    const KdmHandle h = ds.handle();
    check(DataSet_SetSQLStatement(h, statement.constData()));
    check(DataSet_Open(h));
    PictureRecord picture;
    // Each row overwrites the previous one, so with several pictures for one event the last one
    // read is returned. With none, the default-built record comes back.
    for (;;) {
        KdmBool eod = 0;
        if (isTrue(DataSet_Eod(h, &eod), &eod))
            break;
        PictureRecord row;
        row.picTime = asText(h, "PicTime");
        row.compAlg = static_cast<uint32_t>(asInt(h, "PicCompAlg"));
        row.topField = asInt(h, "PicTopField");
        KdmBlobDesc blob{};
        check(Field_AsBlob(field(h, "PicData"), &blob));
        // An empty blob, or one beyond the int32 range, leaves data empty while found is still
        // set.
        if (blob.data && blob.length > 0 &&
            blob.length <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
            row.data = QByteArray(static_cast<const char*>(blob.data),
                                  static_cast<qsizetype>(blob.length));
        row.found = true;
        picture = std::move(row);
        KdmBool got = 0;
        check(DataSet_FetchNext(h, &got));
    }
    return picture;
}

int32_t DbiDocumentStore::startEvent(const TCmdStartKdmEvent& request) {
    TNFServer_EventStartStop answer{};
    // The answer's size field is set to the structure's own size before the call.
    answer.size = sizeof(answer);
    int32_t result = 0;
    check(Database_StartKdmEvent(m_database, &request, &result, &answer));
    // Only result is returned; the filled answer is dropped.
    return result;
}

} // namespace dokvira
