// What the station reads from and writes to a recorder database, behind one
// interface, so the lists can be fed from any database handle (a recorder's
// live database or a backup medium) and, in tests, from a fake.
#pragma once

#include "nationalities.h"

#include <kdmdbi.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <optional>
#include <vector>

namespace dokvira {

// One event as read, in reading order; an item stays empty when the fetch
// failed before it.
struct RawEventRow {
    std::optional<int64_t> eventId;
    std::optional<QByteArray> startTime;
    std::optional<QByteArray> name;
    std::optional<QByteArray> company;
    std::optional<int64_t> nationalityId;
    std::optional<QByteArray> freeData;
    std::optional<int64_t> docId;
    std::optional<int64_t> nameLanguage;
    std::optional<int64_t> companyLanguage;
    std::optional<int32_t> freeDataLanguage;
};

// One row of the event list as kept: texts of the document fields stay in
// code page 1256 until shown.
struct EventRow {
    QString eventId;
    QString time;
    QByteArray name;
    QByteArray company;
    QString nationality;
    QByteArray freeData;
    QString docId;
    int32_t nameLanguage = 0;
    int32_t companyLanguage = 0;
    int32_t freeDataLanguage = 0;
};

EventRow toEventRow(const RawEventRow& raw, const NationalityList& nationalities);
// "2005/03/17 14:05:09,123" -> "2005/03/17 14:05:09"; a text without the
// comma and milliseconds is kept whole.
QString eventTimeText(const QByteArray& text);

struct PictureRecord {
    bool found = false; // false: the event has no picture row
    QByteArray data;
    uint32_t compAlg = 0;
    int32_t topField = 0;
    QByteArray picTime;
};

inline constexpr const char* kEventTypesStatement =
    "select * from EventTypes with EventTypes.EventActive <> 0";
// The event list's select; `filter` (8-bit, begins with " AND ") goes last.
// The stores build their statements with these; no window assembles SQL.
QByteArray eventStatement(int64_t eventTypeId, const QByteArray& filter);
QByteArray pictureStatement(int64_t eventId);

// How an event fetch ended. Failed keeps the rows read so far, as a recorder
// that refuses the statement would; ConnectionLost and Cancelled leave the
// list as it was.
enum class FetchEnd { Complete, Failed, ConnectionLost, Cancelled };

class DocumentStore {
public:
    virtual ~DocumentStore() = default;
    // Up to maxRows events of the type, newest first, narrowed by the search
    // filter (empty: all). A failure ends the fetch silently; the rows read
    // so far stay, the interrupted one with the items it got.
    virtual FetchEnd fetchEvents(int64_t eventTypeId, const QByteArray& filter, int maxRows,
                                 std::vector<RawEventRow>& rows) = 0;
    // Alternating event type id (decimal) and name; false on any failure.
    virtual bool fetchEventTypes(QStringList& types) = 0;
    // The picture stored with the event; the values of the last row win.
    // Throws EDBI.
    virtual PictureRecord fetchPicture(int64_t eventId) = 0;
    // The 32-bit start result. Throws EDBI.
    virtual int32_t startEvent(const TCmdStartKdmEvent& request) = 0;
    // Whether the connection still stands; asked after a failure.
    virtual bool isConnected() { return true; }
    // From any thread: ends a running fetch as soon as the library lets it.
    virtual void abort() {}
};

// Over any KdmDBI database handle; the handle stays the caller's.
class DbiDocumentStore final : public DocumentStore {
public:
    explicit DbiDocumentStore(KdmHandle database) : m_database(database) {}
    FetchEnd fetchEvents(int64_t eventTypeId, const QByteArray& filter, int maxRows,
                         std::vector<RawEventRow>& rows) override;
    bool fetchEventTypes(QStringList& types) override;
    PictureRecord fetchPicture(int64_t eventId) override;
    int32_t startEvent(const TCmdStartKdmEvent& request) override;
    bool isConnected() override;
    void abort() override;

private:
    friend class DataSetGuard;
    KdmHandle m_database;
    // The dataset a call works on, for abort() from another thread.
    std::atomic<KdmHandle> m_running{0};
    std::atomic<bool> m_abort{false};
};

} // namespace dokvira
