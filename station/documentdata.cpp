/*
 * Builds what the document dialog sends to the recorder, and the texts it shows about it.
 * buildSearchFilter turns the find page's criteria into a string of " AND " clauses; searchText
 * and docIdRefusal decide what is refused before anything is sent. EventStartRequest lays out a
 * document's values as a linked chain of eight field descriptors inside one start request. The
 * other helpers format dates, describe unstorable characters and cut text to the recorder's byte
 * limits.
 */
#include "documentdata.h"

#include "cp1256.h"

#include <QList>
#include <QStringList>

#include <cstring>

namespace dokvira {

QByteArray sqlDateTimeText(const QDateTime& when) {
    const QDate d = when.date();
    const QTime t = when.time();
    // Each part is zero-padded to a fixed width, so month 3 and second 7 come out as "03" and
    // "07".
    return QByteArray::number(d.year()).rightJustified(4, '0') + '/' +
           QByteArray::number(d.month()).rightJustified(2, '0') + '/' +
           QByteArray::number(d.day()).rightJustified(2, '0') + ' ' +
           QByteArray::number(t.hour()).rightJustified(2, '0') + ':' +
           QByteArray::number(t.minute()).rightJustified(2, '0') + ':' +
           QByteArray::number(t.second()).rightJustified(2, '0');
}

QString docIdRefusal(const QString& docId) {
    int64_t value = 0;
    const QString text = docId.trimmed();
    // The trimmed text is checked, so " 42 " passes. An empty Doc ID is not refused, because it
    // means no Doc ID at all.
    if (text.isEmpty() || parseInt64(text.toStdString(), value))
        return {};
    return QStringLiteral("Doc ID must be a number.");
}

QString unencodableMessage(const QString& characters) {
    if (characters.isEmpty())
        return {};
    QStringList shown;
    // Splits by code point rather than by UTF-16 unit, so a character outside the basic plane is
    // shown whole.
    for (char32_t c : characters.toUcs4())
        shown << QString::fromUcs4(&c, 1);
    return QStringLiteral("These characters cannot be stored: %1")
        .arg(shown.join(QLatin1Char(' ')));
}

QString cutToCp1256Bytes(const QString& text, int maxBytes) {
    if (toCp1256(text).size() <= maxBytes)
        return text;
    // Every character takes one byte, an unstorable one its '?': cut by
    // whole code points, never inside a surrogate pair.
    const QList<uint> points = text.toUcs4();
    QString out;
    // Example: 40 code points with maxBytes 32 keep the first 32.
    for (qsizetype i = 0; i < points.size() && i < maxBytes; ++i) {
        const char32_t c = points[i];
        out += QString::fromUcs4(&c, 1);
    }
    return out;
}

namespace {

// A search text as it goes into the statement, or a refusal.
bool searchText(const QString& label, const QString& text, QByteArray& out, QString& refusal) {
    // Refused rather than escaped. Both refusals name the field by its label, e.g. "Name: These
    // characters cannot be stored: ...".
    if (text.contains(QLatin1Char('"'))) {
        refusal = QStringLiteral("%1 must not contain a double quote (\").").arg(label);
        return false;
    }
    QString missing;
    out = toCp1256(text, &missing);
    if (!missing.isEmpty()) {
        refusal = QStringLiteral("%1: %2").arg(label, unencodableMessage(missing));
        return false;
    }
    return true;
}

} // namespace

SearchFilter buildSearchFilter(const SearchCriteria& c, const NationalityList& nationalities) {
    SearchFilter result;
    // Each criterion appends its own clause in a fixed order. For example, name "Ali" with Doc ID
    // 42 gives ' AND EventText1="Ali" AND EventParam2=42'.
    QByteArray& f = result.filter;
    QByteArray text;
    if (c.byName) {
        // An empty search text looks for documents stored without that field, not for every
        // document.
        if (c.name.isEmpty()) {
            f += " AND EventText1 IS NULL";
        } else {
            if (!searchText(QStringLiteral("Name"), c.name, text, result.refusal))
                return {{}, result.refusal};
            f += " AND EventText1=" + QByteArray("\"") + text + "\"";
        }
    }
    if (c.byCompany) {
        if (c.company.isEmpty()) {
            f += " AND EventText2 IS NULL";
        } else {
            if (!searchText(QStringLiteral("Company"), c.company, text, result.refusal))
                return {{}, result.refusal};
            f += " AND EventText2=" + QByteArray("\"") + text + "\"";
        }
    }
    if (c.byNationality) {
        const std::string name = c.nationality.toStdString();
        int64_t id = 0;
        // No nationality, the not-specified entry, or a name whose id text is not a number all
        // search for documents saved without a nationality.
        if (name.empty() || name == kNotSpecified ||
            !parseInt64(nationalities.idTextOf(name), id)) {
            f += " AND EventParam1 IS NULL";
        } else {
            f += " AND EventParam1=" + QByteArray::number(static_cast<qlonglong>(id));
        }
    }
    if (c.byDocId) {
        const QString docId = c.docId.trimmed();
        if (docId.isEmpty()) {
            f += " AND EventParam2 IS NULL";
        } else {
            result.refusal = docIdRefusal(docId);
            if (!result.refusal.isEmpty())
                return {{}, result.refusal};
            // Reached only after docIdRefusal accepted the trimmed text as a number, so it goes in
            // as written.
            f += " AND EventParam2=" + docId.toLatin1();
        }
    }
    if (c.byTime) {
        f += " AND EventStartTime BETWEEN [\"" + sqlDateTimeText(c.from) + ",000\",\"" +
             sqlDateTimeText(c.to) + ",000\"]";
    }
    return result;
}

namespace {

void setName(TKdmEventFieldDesc& field, const char* name) {
    // The longest name, EVENTDOUBLE1, has 12 characters. Copying at most size-1 bytes into the
    // zero-initialised array keeps the last byte as its terminator.
    static_assert(sizeof(field.name) >= 13);
    std::strncpy(field.name, name, sizeof(field.name) - 1);
}

} // namespace

EventStartRequest::EventStartRequest(const DocumentInput& in)
    : m_name(toCp1256(in.name)), m_company(toCp1256(in.company)),
      m_freeData(toCp1256(in.freeData)) {
    static const char* const kNames[8] = {"EVENTPARAM1", "EVENTPARAM2",  "EVENTPARAM3",
                                          "EVENTPARAM4", "EVENTDOUBLE1", "EVENTTEXT1",
                                          "EVENTTEXT2",  "EVENTDATA"};
    static const int32_t kTypes[8] = {KDM_FIELD_INT64,  KDM_FIELD_INT64,  KDM_FIELD_INT64,
                                      KDM_FIELD_INT64,  KDM_FIELD_DOUBLE, KDM_FIELD_STRING,
                                      KDM_FIELD_STRING, KDM_FIELD_BLOB};
    // The eight descriptors form a singly linked chain in array order, and the last has a null
    // next. The request points at the first.
    for (size_t i = 0; i < m_fields.size(); ++i) {
        TKdmEventFieldDesc& f = m_fields[i];
        f.size = sizeof(TKdmEventFieldDesc);
        f.next = i + 1 < m_fields.size() ? &m_fields[i + 1] : nullptr;
        setName(f, kNames[i]);
        f.type = kTypes[i];
    }
    // A field is marked present only when it holds a value, so a zero id or language, or an empty
    // text, is sent as absent.
    m_fields[0].present = in.nationalityId != 0;
    m_fields[0].value.asInt64 = in.nationalityId;
    m_fields[1].present = in.docId != 0;
    m_fields[1].value.asInt64 = in.docId;
    m_fields[2].present = in.nameLanguage != 0;
    m_fields[2].value.asInt64 = in.nameLanguage;
    m_fields[3].present = in.companyLanguage > 0;
    m_fields[3].value.asInt64 = in.companyLanguage;
    m_fields[4].present = in.freeDataLanguage > 0;
    m_fields[4].value.asDouble = in.freeDataLanguage;
    m_fields[5].present = !m_name.isEmpty();
    // The string and blob values point into m_name, m_company and m_freeData. This is why the
    // class owns those encodings and cannot be copied: a copy would still point into the original.
    m_fields[5].value.asString = m_name.constData();
    m_fields[6].present = !m_company.isEmpty();
    m_fields[6].value.asString = m_company.constData();
    m_fields[7].present = !m_freeData.isEmpty();
    m_fields[7].value.asBlob.length = static_cast<int32_t>(m_freeData.size());
    m_fields[7].value.asBlob.data = m_freeData.constData();

    m_request.size = sizeof(TCmdStartKdmEvent);
    m_request.value1 = 0;
    m_request.eventTypeId = in.eventTypeId;
    m_request.text = nullptr;
    m_request.value2 = 0;
    m_request.value3 = 0x20000;
    m_request.value4 = 0;
    m_request.value5 = 0;
    m_request.value6 = 1;
    m_request.flags[0] = 0;
    m_request.flags[1] = 1;
    m_request.flags[2] = 0;
    m_request.flags[3] = 0;
    m_request.fields = &m_fields[0];
}

QString startResultText(int32_t result) {
    switch (result) {
    case 1:
        return QStringLiteral("Unknown event.");
    case 2:
        return QStringLiteral("Event not active.");
    case 3:
        return QStringLiteral("Event not active in current time range.");
    case 4:
        return QStringLiteral("Retrigger event error.");
    case 5:
        return QStringLiteral("Invalid parameters.");
    case 6:
        return QStringLiteral("Thread terminated.");
    default:
        return QStringLiteral("Unknown error.");
    }
}

} // namespace dokvira
