// The two things the document dialog sends: the filter of a search and the
// event start request of a save.
#pragma once

#include "nationalities.h"

#include <kdmdbi.h>

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <array>

namespace dokvira {

struct SearchCriteria {
    bool byName = false;
    QString name;
    bool byCompany = false;
    QString company;
    bool byNationality = false;
    QString nationality;
    bool byDocId = false;
    QString docId;
    bool byTime = false;
    QDateTime from;
    QDateTime to;
};

struct SearchFilter {
    QByteArray filter; // 8-bit, each piece beginning with " AND "
    QString refusal;   // non-empty: nothing may be sent
};

// The statement's dialect has no escape for a double quote inside a string,
// so a text holding one is refused, as is a Doc ID that is not a number and
// text that code page 1256 cannot hold.
SearchFilter buildSearchFilter(const SearchCriteria& criteria,
                               const NationalityList& nationalities);
// "2005/03/01 08:00:00", whatever the locale.
QByteArray sqlDateTimeText(const QDateTime& when);

// "Doc ID must be a number." unless the text is empty or a 64-bit number.
QString docIdRefusal(const QString& docId);
// The message naming what cannot be stored, or empty.
QString unencodableMessage(const QString& characters);

// What the recorder keeps of a text field, in bytes of code page 1256
// (EventText1 and EventText2), and the longest 64-bit number as text.
inline constexpr int kNameBytes = 32;
inline constexpr int kCompanyBytes = 32;
inline constexpr int kDocIdChars = 20;

// The longest start of `text` whose code page 1256 form has at most
// `maxBytes` bytes; whole characters only.
QString cutToCp1256Bytes(const QString& text, int maxBytes);

struct DocumentInput {
    int64_t eventTypeId = -1;
    int64_t nationalityId = 0;
    int64_t docId = 0;
    int32_t nameLanguage = 0;
    int32_t companyLanguage = 0;
    int32_t freeDataLanguage = 0;
    QString name;
    QString company;
    QString freeData;
    // Same event type and fields: the same document.
    bool sameDocument(const DocumentInput& o) const {
        return eventTypeId == o.eventTypeId && nationalityId == o.nationalityId &&
               docId == o.docId && name == o.name && company == o.company && freeData == o.freeData;
    }
};

// A TCmdStartKdmEvent with its eight field elements; owns every byte the
// request points to, so it must outlive the call that sends it.
class EventStartRequest {
public:
    explicit EventStartRequest(const DocumentInput& input);
    EventStartRequest(const EventStartRequest&) = delete;
    EventStartRequest& operator=(const EventStartRequest&) = delete;

    const TCmdStartKdmEvent& request() const { return m_request; }
    const std::array<TKdmEventFieldDesc, 8>& fields() const { return m_fields; }

private:
    TCmdStartKdmEvent m_request{};
    std::array<TKdmEventFieldDesc, 8> m_fields{};
    QByteArray m_name;
    QByteArray m_company;
    QByteArray m_freeData;
};

// The text shown for a start result other than 0.
QString startResultText(int32_t result);

} // namespace dokvira
