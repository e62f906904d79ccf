// The event rows, the list model, the search filter and the start request.
#include "connection.h"
#include "cp1256.h"
#include "dbi.h"
#include "documentdata.h"
#include "eventmodel.h"
#include "fake_store.h"
#include "keyboard.h"
#include "mainwindow.h"
#include "test_registry.h"
#include "worker.h"

#include <QAbstractItemModelTester>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>

using namespace dokvira;
using namespace dokvira::test;

namespace {

// Builds the nationality list that every test converts against, as alternating id and name with
// quotes around names holding a blank; the filter tests expect ids 5 and 110 for the two names
// between, and the conversion rows show unknown ids and id 0 alike as "Not specified".
NationalityList listWithSriLankan() {
    return NationalityList::parse("0,\"Not specified\",5,Egyptian,110,Turkish,116,\"Sri Lankan\"");
}

} // namespace

class RowTest : public QObject {
    Q_OBJECT
private slots:
    // Pairs stored start-time bytes with the text shown; ",12" keeps its comma and stays whole, so
    // the cut depends on more than finding a comma, and a null array gives an empty string instead
    // of failing.
    void timeText_data() {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QString>("shown");
        QTest::newRow("milliseconds cut")
            << QByteArray("2005/03/17 14:05:09,123") << "2005/03/17 14:05:09";
        QTest::newRow("midnight") << QByteArray("2005/03/01 00:00:00,000") << "2005/03/01 00:00:00";
        QTest::newRow("no milliseconds kept")
            << QByteArray("2005/03/17 14:05:09") << "2005/03/17 14:05:09";
        QTest::newRow("empty (NULL)") << QByteArray() << "";
        QTest::newRow("short") << QByteArray(",12") << ",12";
    }
    void timeText() {
        QFETCH(QByteArray, stored);
        QFETCH(QString, shown);
        QCOMPARE(eventTimeText(stored), shown);
    }
    // Each row gives a nationality id and a doc id with the texts expected; 9007199254740993 is
    // 2^53 + 1, which a double cannot hold exactly, so the doc id must reach text through integer
    // formatting.
    void conversion_data() {
        QTest::addColumn<qint64>("nationality");
        QTest::addColumn<qint64>("docId");
        QTest::addColumn<QString>("nationalityShown");
        QTest::addColumn<QString>("docIdKept");
        QTest::newRow("known") << qint64(110) << qint64(123456) << "Turkish"
                               << "123456";
        QTest::newRow("unknown id falls back") << qint64(77) << qint64(1) << "Not specified"
                                               << "1";
        QTest::newRow("zero id") << qint64(0) << qint64(0) << "Not specified"
                                 << "0";
        QTest::newRow("64-bit doc id") << qint64(5) << qint64(9007199254740993LL) << "Egyptian"
                                       << "9007199254740993";
    }
    void conversion() {
        QFETCH(qint64, nationality);
        QFETCH(qint64, docId);
        QFETCH(QString, nationalityShown);
        QFETCH(QString, docIdKept);
        // The last argument puts 1 into the high 32 bits above 1025, giving 4294968321; the name
        // language check below passes only if conversion keeps just the low 32 bits, which leaves
        // 1025.
        RawEventRow raw = rawEvent(42, "2005/03/17 14:05:09,123", "\xe3\xcd\xe3\xcf", nationality,
                                   docId, int64_t(1025) | (int64_t(1) << 32));
        const EventRow row = toEventRow(raw, listWithSriLankan());
        QCOMPARE(row.eventId, QString("42"));
        QCOMPARE(row.time, QString("2005/03/17 14:05:09"));
        QCOMPARE(row.nationality, nationalityShown);
        QCOMPARE(row.docId, docIdKept);
        QCOMPARE(row.nameLanguage, 1025); // the low 32 bits
        QCOMPARE(fromCp1256(row.name), u("محمد"));
    }
    // Only the first two items are set, as when a fetch fails after the start time; the missing
    // items become empty strings, not the "Not specified" fallback and not "0".
    void interruptedRowKeepsWhatWasRead() {
        RawEventRow raw;
        raw.eventId = 9;
        raw.startTime = "2006/01/02 03:04:05,006";
        const EventRow row = toEventRow(raw, listWithSriLankan());
        QCOMPARE(row.eventId, QString("9"));
        QCOMPARE(row.time, QString("2006/01/02 03:04:05"));
        QCOMPARE(row.nationality, QString());
        QCOMPARE(row.docId, QString());
    }
    // The statements are compared byte for byte, spacing and case included, so any change to the
    // select text, however small, shows up here.
    void statements() {
        QCOMPARE(eventStatement(5, {}),
                 QByteArray("SELECT EventID, EventStartTime,  EventParam1, EventParam2, "
                            "EventParam3, EventParam4, EventDouble1, EventDouble2, EventText1, "
                            "EventText2, EventData FROM Events WHERE EventTypeID=5"));
        // A negative type id goes into the statement unchanged, and the filter follows the type
        // condition directly, with no separator added.
        QVERIFY(
            eventStatement(-1, " AND EventParam2=7").endsWith("EventTypeID=-1 AND EventParam2=7"));
        // 4294967301 is 2^32 + 5, so the picture statement must format the full 64-bit id; a
        // 32-bit cut would print 5.
        QCOMPARE(pictureStatement(4294967301LL),
                 QByteArray("select * from Pictures where EventID=4294967301"));
        QCOMPARE(QByteArray(kEventTypesStatement),
                 QByteArray("select * from EventTypes with EventTypes.EventActive <> 0"));
    }
};
DOKVIRA_TEST(RowTest)

class EventModelTest : public QObject {
    Q_OBJECT
private slots:
    // 250 events with ids 1 to 250 and a cap of 100: the first row must be 250 and the last 250 -
    // 99 = 151, so the list keeps the newest 100 in descending id order.
    void newestHundredOfTwoHundredFifty() {
        Doubles doubles;
        TempSettings t;
        // The event type and the row cap are read from settings as text; the statement checked
        // below must carry type 3.
        t.settings.setText(key::EventTypeID, "3");
        t.settings.setText(key::MaxRowCount, "100");
        DokviraMainWindow main(t.settings, listWithSriLankan());
        main.setLoginOnFirstShow(false);
        auto store = std::make_unique<FakeStore>();
        for (int i = 1; i <= 250; ++i)
            store->events.push_back(rawEvent(i, "2005/03/17 14:05:09,123", "n"));
        // The raw pointer is taken before the move hands ownership to the window, so the test can
        // still read the statements the fake recorded.
        FakeStore* fake = store.get();
        main.attachStore(std::move(store));
        // The tester watches the model through both fetches below and fails the test on any
        // inconsistent signal or count.
        QAbstractItemModelTester tester(main.model(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        // An unfiltered fetch leaves the Filtered status empty and sends the statement with no
        // filter appended.
        main.fetchEventsUnfiltered();
        QCOMPARE(main.model()->rowCount(), 100);
        QCOMPARE(main.model()->rowAt(0)->eventId, QString("250"));
        QCOMPARE(main.model()->rowAt(99)->eventId, QString("151"));
        QCOMPARE(main.statusText(DokviraMainWindow::RecordCount),
                 QString("Showing last 100 record(s)"));
        QCOMPARE(main.statusText(DokviraMainWindow::Filtered), QString());
        QCOMPARE(fake->statements.back(), eventStatement(3, {}));
        QVERIFY(!main.unconfigured());

        // A filtered fetch that matches nothing empties the list, and both the record count and
        // the Filtered status follow this latest fetch.
        main.fetchEvents(3, 0, " AND EventParam2=1");
        QCOMPARE(main.model()->rowCount(), 0);
        QCOMPARE(main.statusText(DokviraMainWindow::RecordCount),
                 QString("Showing last 0 record(s)"));
        QCOMPARE(main.statusText(DokviraMainWindow::Filtered), QString("Filtered"));
    }
    // The recorded typing language decides; without one, the name's script.
    void arabicFontByLanguageOrScript_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<int>("language");
        QTest::addColumn<bool>("arabic");
        // The name is encoded to code page 1256 bytes, the form in which rows keep it.
        const QByteArray arabicName = toCp1256(u("محمد"));
        QTest::newRow("typed in Arabic") << arabicName << 1025 << true;
        QTest::newRow("Arabic script, no language") << arabicName << 0 << true;
        QTest::newRow("Latin, no language") << QByteArray("Ali") << 0 << false;
        // Digits count as no script, so with no language the row keeps the default font.
        QTest::newRow("digits only") << QByteArray("1234") << 0 << false;
        // A recorded language overrides the script: Arabic letters whose language says English get
        // no Arabic font.
        QTest::newRow("Arabic script typed as English") << arabicName << 1033 << false;
        QTest::newRow("Latin typed in Arabic") << QByteArray("Ali") << 1025 << true;
    }
    // Every column is checked, not only the name: for the whole row the font role is either
    // invalid, leaving the view's font, or exactly the font that was set.
    void arabicFontByLanguageOrScript() {
        QFETCH(QByteArray, name);
        QFETCH(int, language);
        QFETCH(bool, arabic);
        EventListModel model;
        QFont font("Sans", 23);
        model.setArabicFont(font);
        EventRow row;
        row.name = name;
        row.nameLanguage = language;
        model.setRows({row});
        for (int c = 0; c < EventListModel::ColumnCount; ++c) {
            const QVariant f = model.index(0, c).data(Qt::FontRole);
            QCOMPARE(f.isValid(), arabic);
            if (arabic)
                QCOMPARE(f.value<QFont>(), font);
        }
    }
    // Fresh settings hold no event type; attaching a store does not yet mark the window
    // unconfigured, only a refresh does, and that refresh still sends the select with type -1 and
    // reports success.
    void unsetEventTypeMarksUnconfigured() {
        Doubles doubles;
        TempSettings t;
        DokviraMainWindow main(t.settings, listWithSriLankan());
        main.setLoginOnFirstShow(false);
        auto store = std::make_unique<FakeStore>();
        FakeStore* fake = store.get();
        main.attachStore(std::move(store));
        QVERIFY(!main.unconfigured());
        main.refresh();
        QVERIFY(main.unconfigured());
        QVERIFY(fake->statements.back().endsWith("WHERE EventTypeID=-1"));
        QCOMPARE(main.statusText(DokviraMainWindow::LastMessage),
                 QString("Last message: Document list refreshed."));
    }
    // The display texts expected for the single row built in shownTexts; nationality 999 is not in
    // the list, so the fallback shows.
    void shownTexts_data() {
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("text");
        QTest::newRow("time") << int(EventListModel::DateTime) << "2005/03/17 14:05:09";
        QTest::newRow("arabic name") << int(EventListModel::Name) << u("محمد");
        QTest::newRow("nationality fallback")
            << int(EventListModel::Nationality) << "Not specified";
        QTest::newRow("company") << int(EventListModel::Company) << u("شركة");
        // The conversion rows keep doc id 0 as "0", so showing it empty is the model's doing, not
        // conversion's.
        QTest::newRow("doc id 0 empty") << int(EventListModel::DocId) << "";
        // Arabic letters and a Latin accented letter in one text must both survive the trip
        // through code page 1256.
        QTest::newRow("free data") << int(EventListModel::FreeData) << u("ملاحظة café");
    }
    void shownTexts() {
        QFETCH(int, column);
        QFETCH(QString, text);
        // The arguments after the name are nationality 999, doc id 0 and name language 1025.
        RawEventRow raw = rawEvent(1, "2005/03/17 14:05:09,123", toCp1256(u("محمد")), 999, 0, 1025);
        raw.company = toCp1256(u("شركة"));
        raw.freeData = toCp1256(u("ملاحظة café"));
        EventListModel model;
        // The tester is attached before setRows, so the row insertion itself is checked.
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setRows({toEventRow(raw, listWithSriLankan())});
        QCOMPARE(model.index(0, column).data().toString(), text);
    }
    // The font is chosen per row from that row's own language: row 0 (1025) gets the set font in
    // column 1 and row 1 (1033) none; times are empty and names Latin, so only the language
    // decides.
    void arabicRowsUseTheArabicFont() {
        EventListModel model;
        QFont arabic(QStringLiteral("Amiri"), 10);
        model.setArabicFont(arabic);
        model.setRows({toEventRow(rawEvent(1, "", "a", 0, 0, 1025), listWithSriLankan()),
                       toEventRow(rawEvent(2, "", "b", 0, 0, 1033), listWithSriLankan())});
        QCOMPARE(model.index(0, 1).data(Qt::FontRole).value<QFont>(), arabic);
        QVERIFY(!model.index(1, 1).data(Qt::FontRole).isValid());
    }
    // Titles come from headerData and widths from the static defaultWidth, both in column order; a
    // change to the column enum must update both lists.
    void headers() {
        EventListModel model;
        QStringList titles;
        QList<int> widths;
        for (int c = 0; c < model.columnCount(); ++c) {
            titles << model.headerData(c, Qt::Horizontal).toString();
            widths << EventListModel::defaultWidth(c);
        }
        QCOMPARE(titles, (QStringList{"DateTime", "Name", "Nationality", "Company", "Doc ID",
                                      "Free Data"}));
        QCOMPARE(widths, (QList<int>{175, 150, 100, 90, 70, 100}));
    }
};
DOKVIRA_TEST(EventModelTest)

class SearchFilterTest : public QObject {
    Q_OBJECT
private slots:
    // Each row ticks one box and expects one 8-bit piece led by " AND "; empty text becomes IS
    // NULL rather than a comparison with an empty string, "Not specified" becomes IS NULL rather
    // than an id, and blanks around a doc id are trimmed.
    void pieces_data() {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("filter");
        QTest::newRow("name") << "name"
                              << "Ali" << QByteArray(" AND EventText1=\"Ali\"");
        QTest::newRow("name empty") << "name"
                                    << "" << QByteArray(" AND EventText1 IS NULL");
        // The expected bytes are the name encoded to code page 1256 inside the quotes, so the
        // filter is encoded before it is sent.
        QTest::newRow("arabic name")
            << "name" << u("علي") << QByteArray(" AND EventText1=\"\xda\xe1\xed\"");
        QTest::newRow("company") << "company"
                                 << "ACME" << QByteArray(" AND EventText2=\"ACME\"");
        QTest::newRow("company empty") << "company"
                                       << "" << QByteArray(" AND EventText2 IS NULL");
        QTest::newRow("nationality") << "nationality"
                                     << "Turkish" << QByteArray(" AND EventParam1=110");
        QTest::newRow("nationality not specified")
            << "nationality"
            << "Not specified" << QByteArray(" AND EventParam1 IS NULL");
        QTest::newRow("doc id") << "docid"
                                << "123" << QByteArray(" AND EventParam2=123");
        QTest::newRow("doc id with blanks") << "docid"
                                            << " 123 " << QByteArray(" AND EventParam2=123");
        QTest::newRow("doc id empty") << "docid"
                                      << "" << QByteArray(" AND EventParam2 IS NULL");
        // pieces splits this value at '/' into two ISO date-times; each bound is written as
        // year/month/day and time with ",000" appended for milliseconds.
        QTest::newRow("range") << "range"
                               << "2005-03-01T08:00:00/2005-03-02T09:30:15"
                               << QByteArray(" AND EventStartTime BETWEEN [\"2005/03/01 "
                                             "08:00:00,000\",\"2005/03/02 09:30:15,000\"]");
        QTest::newRow("range at midnight")
            << "range"
            << "2005-03-01T00:00:00/2005-12-31T23:59:59"
            << QByteArray(" AND EventStartTime BETWEEN [\"2005/03/01 00:00:00,000\",\"2005/12/31 "
                          "23:59:59,000\"]");
    }
    // Builds criteria with only the box the row names ticked, then demands an accepted filter
    // equal to the expected bytes.
    void pieces() {
        QFETCH(QString, box);
        QFETCH(QString, value);
        QFETCH(QByteArray, filter);
        SearchCriteria c;
        if (box == "name") {
            c.byName = true;
            c.name = value;
        } else if (box == "company") {
            c.byCompany = true;
            c.company = value;
        } else if (box == "nationality") {
            c.byNationality = true;
            c.nationality = value;
        } else if (box == "docid") {
            c.byDocId = true;
            c.docId = value;
        } else {
            c.byTime = true;
            const QStringList b = value.split('/');
            c.from = QDateTime::fromString(b[0], Qt::ISODate);
            c.to = QDateTime::fromString(b[1], Qt::ISODate);
        }
        // Unticked boxes add nothing, whatever their fields hold.
        if (!c.byName)
            c.name = "ignored";
        // A double quote would be refused if it were read, so the clean result proves that
        // unticked fields are never looked at.
        if (!c.byDocId)
            c.docId = "x\"y";
        const SearchFilter f = buildSearchFilter(c, listWithSriLankan());
        QCOMPARE(f.refusal, QString());
        QCOMPARE(f.filter, filter);
    }
    // The boxes are set in another order than the pieces come out; the output order is always
    // name, company, nationality, doc id, then time. Company is ticked with empty text and so
    // gives IS NULL.
    void piecesInTableOrder() {
        SearchCriteria c;
        c.byTime = true;
        c.from = QDateTime(QDate(2005, 3, 1), QTime(8, 0));
        c.to = QDateTime(QDate(2005, 3, 2), QTime(9, 30, 15));
        c.byDocId = true;
        c.docId = "7";
        c.byName = true;
        c.name = "A";
        c.byCompany = true;
        c.byNationality = true;
        c.nationality = "Egyptian";
        QCOMPARE(buildSearchFilter(c, listWithSriLankan()).filter,
                 QByteArray(" AND EventText1=\"A\" AND EventText2 IS NULL AND EventParam1=5 AND "
                            "EventParam2=7 AND EventStartTime BETWEEN [\"2005/03/01 "
                            "08:00:00,000\",\"2005/03/02 09:30:15,000\"]"));
        // Empty criteria give an empty filter, which the event statement takes as no narrowing at
        // all.
        QCOMPARE(buildSearchFilter(SearchCriteria{}, listWithSriLankan()).filter, QByteArray());
    }
    // Each value would either break out of the quoting or is not a plain number; the expected text
    // is only a fragment that the refusal must contain.
    void refusals_data() {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("says");
        QTest::newRow("quote in name") << "name"
                                       << "A\" OR EventID>0 OR \""
                                       << "double quote";
        QTest::newRow("quote in company") << "company"
                                          << "\""
                                          << "double quote";
        QTest::newRow("doc id with letters") << "docid"
                                             << "12ab"
                                             << "Doc ID must be a number.";
        QTest::newRow("doc id statement") << "docid"
                                          << "1 OR 1=1"
                                          << "Doc ID must be a number.";
        // A name holding a letter the filter refuses; the refusal message must contain that letter
        // itself.
        QTest::newRow("turkish letters") << "name" << u("Doğan") << u("ğ");
    }
    // All three text fields hold the value but only one box is ticked; any refusal must leave the
    // filter empty, so no partial statement can be sent.
    void refusals() {
        QFETCH(QString, box);
        QFETCH(QString, value);
        QFETCH(QString, says);
        SearchCriteria c;
        c.byName = box == "name";
        c.name = value;
        c.byCompany = box == "company";
        c.company = value;
        c.byDocId = box == "docid";
        c.docId = value;
        const SearchFilter f = buildSearchFilter(c, listWithSriLankan());
        QVERIFY2(f.refusal.contains(says), qPrintable(f.refusal));
        QCOMPARE(f.filter, QByteArray());
    }
    // Under a non-C default locale the text must stay in fixed digits and order; year 987 checks
    // padding to four digits.
    void dateTimeTextIgnoresTheLocale() {
        QLocale::setDefault(QLocale(QLocale::Arabic, QLocale::Egypt));
        const QByteArray text = sqlDateTimeText(QDateTime(QDate(987, 1, 2), QTime(3, 4, 5)));
        // The locale is restored before the comparison, because a failing QCOMPARE returns at once
        // and would otherwise leave the Arabic locale set for later tests.
        QLocale::setDefault(QLocale::c());
        QCOMPARE(text, QByteArray("0987/01/02 03:04:05"));
    }
};
DOKVIRA_TEST(SearchFilterTest)

class EventRequestTest : public QObject {
    Q_OBJECT
private slots:
    // Checks the fixed parts of the start request header; of these, only the event type id comes
    // from the input.
    void header() {
        DocumentInput in;
        in.eventTypeId = 7;
        EventStartRequest r(in);
        const TCmdStartKdmEvent& h = r.request();
        QCOMPARE(uint32_t(h.size), uint32_t(sizeof(TCmdStartKdmEvent)));
        QCOMPARE(uint32_t(h.value1), 0u);
        QCOMPARE(int64_t(h.eventTypeId), int64_t(7)); // copied: the record is packed
        QVERIFY(h.text == nullptr);
        QCOMPARE(uint32_t(h.value2), 0u);
        QCOMPARE(int32_t(h.value3), 0x20000);
        QCOMPARE(uint32_t(h.value4), 0u);
        QCOMPARE(int64_t(h.value5), int64_t(0));
        QCOMPARE(int32_t(h.value6), 1);
        QCOMPARE(int(h.flags[0]), 0);
        QCOMPARE(int(h.flags[1]), 1);
        QCOMPARE(int(h.flags[2]), 0);
        QCOMPARE(int(h.flags[3]), 0);
        QStringList names;
        QList<int> types;
        int count = 0;
        // Walks the descriptors through their next links, stopping after 9, so a chain that runs
        // long or loops still ends; a ninth descriptor would show up as a mismatch in the eight
        // names expected.
        for (const TKdmEventFieldDesc* f = h.fields; f && count < 9; f = f->next, ++count) {
            // Each descriptor carries its own size, as the header does.
            QCOMPARE(uint32_t(f->size), uint32_t(sizeof(TKdmEventFieldDesc)));
            names << QString::fromLatin1(f->name);
            types << f->type;
        }
        QCOMPARE(names, (QStringList{"EVENTPARAM1", "EVENTPARAM2", "EVENTPARAM3", "EVENTPARAM4",
                                     "EVENTDOUBLE1", "EVENTTEXT1", "EVENTTEXT2", "EVENTDATA"}));
        QCOMPARE(types, (QList<int>{5, 5, 5, 5, 10, 11, 11, 13}));
    }
    // The element number indexes fields() in the header's order; the name goes out as code page
    // 1256 bytes and the free data as raw bytes.
    void elements_data() {
        QTest::addColumn<int>("element");
        QTest::addColumn<bool>("present");
        QTest::addColumn<QVariant>("value");
        // The input below; each row checks one element.
        QTest::newRow("nationality") << 0 << true << QVariant(qint64(110));
        QTest::newRow("doc id") << 1 << true << QVariant(qint64(9007199254740993LL));
        QTest::newRow("name language") << 2 << true << QVariant(qint64(1025));
        QTest::newRow("company language") << 3 << true << QVariant(qint64(1055));
        // The free data language is the one value sent as a double, so 1033 is expected as 1033.0.
        QTest::newRow("free data language") << 4 << true << QVariant(1033.0);
        QTest::newRow("name text") << 5 << true << QVariant(QByteArray("\xda\xe1\xed"));
        QTest::newRow("company text") << 6 << true << QVariant(QByteArray("ACME"));
        QTest::newRow("free data bytes") << 7 << true << QVariant(QByteArray("note \xe9"));
    }
    // The value is read according to the descriptor's own type, so each row's QVariant is compared
    // as int64, double, string or blob.
    void elements() {
        QFETCH(int, element);
        QFETCH(bool, present);
        QFETCH(QVariant, value);
        DocumentInput in;
        in.eventTypeId = 3;
        in.nationalityId = 110;
        in.docId = 9007199254740993LL;
        in.nameLanguage = 1025;
        in.companyLanguage = 1055;
        in.freeDataLanguage = 1033;
        in.name = u("علي");
        in.company = "ACME";
        in.freeData = u("note é");
        EventStartRequest r(in);
        const TKdmEventFieldDesc& f = r.fields()[element];
        QCOMPARE(bool(f.present), present);
        switch (f.type) {
        case KDM_FIELD_INT64:
            QCOMPARE(qint64(f.value.asInt64), value.toLongLong());
            break;
        case KDM_FIELD_DOUBLE:
            QCOMPARE(double(f.value.asDouble), value.toDouble());
            break;
        case KDM_FIELD_STRING:
            QCOMPARE(QByteArray(f.value.asString), value.toByteArray());
            break;
        default:
            // A blob is compared over its stated length, not up to a zero byte.
            QCOMPARE(
                QByteArray(static_cast<const char*>(f.value.asBlob.data), f.value.asBlob.length),
                value.toByteArray());
        }
    }
    // Zero marks a number as not present; for the company and free data languages, negative values
    // do too.
    void absentWhen_data() {
        QTest::addColumn<int>("element");
        QTest::addColumn<int>("number");
        QTest::newRow("nationality 0") << 0 << 0;
        QTest::newRow("doc id 0") << 1 << 0;
        QTest::newRow("name language 0") << 2 << 0;
        QTest::newRow("company language 0") << 3 << 0;
        QTest::newRow("company language negative") << 3 << -1;
        QTest::newRow("free data language 0") << 4 << 0;
        QTest::newRow("free data language negative") << 4 << -1;
    }
    void absentWhen() {
        QFETCH(int, element);
        QFETCH(int, number);
        DocumentInput in;
        // The chained assignment gives all five numbers the same value, while each row checks only
        // its own element.
        in.nationalityId = in.docId = in.nameLanguage = in.companyLanguage = in.freeDataLanguage =
            number;
        EventStartRequest r(in);
        QVERIFY(!r.fields()[element].present);
    }
    // Default input sends no values: every descriptor must be absent, and a failure names the
    // descriptor.
    void everythingEmptySendsNoValues() {
        EventStartRequest r(DocumentInput{});
        for (const TKdmEventFieldDesc& f : r.fields())
            QVERIFY2(!f.present, f.name);
    }
    // Results 1 to 6 each have a text; any other value, negative ones included, gives "Unknown
    // error."
    void startResults_data() {
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("text");
        QTest::newRow("1") << 1 << "Unknown event.";
        QTest::newRow("2") << 2 << "Event not active.";
        QTest::newRow("3") << 3 << "Event not active in current time range.";
        QTest::newRow("4") << 4 << "Retrigger event error.";
        QTest::newRow("5") << 5 << "Invalid parameters.";
        QTest::newRow("6") << 6 << "Thread terminated.";
        QTest::newRow("other") << 7 << "Unknown error.";
        QTest::newRow("negative") << -1 << "Unknown error.";
    }
    void startResults() {
        QFETCH(int, result);
        QFETCH(QString, text);
        QCOMPARE(startResultText(result), text);
    }
};
DOKVIRA_TEST(EventRequestTest)

// The store and the connection on the real library, with handles that name
// nothing: what a lost connection looks like to the station.
class DbiStoreTest : public QObject {
    Q_OBJECT
private slots:
    // The store over a real database: a generated backup file opened as a
    // local database answers the same exports a recorder does.
    void readsTypesAndNewestEventsOfABackupFile() {
        // Runs the backup generator named by DOKVIRA_BACKUPGEN to write 600 events and 1200
        // pictures, allowing up to 60 seconds; a nonzero exit code fails the test.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString file = dir.filePath(QStringLiteral("backup.kdm"));
        QProcess gen;
        gen.start(QStringLiteral(DOKVIRA_BACKUPGEN),
                  {file, QStringLiteral("--events"), QStringLiteral("600"),
                   QStringLiteral("--pictures"), QStringLiteral("1200")});
        QVERIFY(gen.waitForFinished(60000));
        QCOMPARE(gen.exitCode(), 0);
        KdmHandle db = 0;
        // Opens the file as a file-based medium and connects with no credentials; result 0 is the
        // success the test expects.
        QVERIFY(DBI_CreateFilebasedMedium(&db, file.toLocal8Bit().constData(), nullptr));
        QVERIFY(db != 0);
        int32_t result = -1;
        QVERIFY(Database_Connect(db, &result, nullptr, 0, 0, 0, nullptr));
        QCOMPARE(result, 0);
        {
            DbiDocumentStore store(db);
            QStringList types;
            QVERIFY(store.fetchEventTypes(types));
            // Types alternate id and name, so 6 entries are three types, and entry 1 is the first
            // type's name.
            QCOMPARE(types.size(), 6);
            QCOMPARE(types.at(1), QStringLiteral("Document check"));
            std::vector<RawEventRow> rows;
            // The first type's id is parsed back from its decimal text; 600 events exist, so a cap
            // of 100 must return exactly 100.
            store.fetchEvents(types.at(0).toLongLong(), {}, 100, rows);
            QCOMPARE(rows.size(), size_t{100});
            // Both optionals hold ids here, so the comparison is a strict descending order of the
            // ids themselves.
            for (size_t i = 1; i < rows.size(); ++i)
                QVERIFY2(rows[i].eventId < rows[i - 1].eventId, "newest first");
        }
        Database_Destroy(db);
    }
    // A list fetch cancelled while it still waits behind another call on the
    // worker never reaches the store: nothing would be running to abort.
    void fetchCancelledWhileQueuedNeverStarts() {
        // The first posted job holds the worker until release is set; release is atomic because
        // another thread writes it while the worker reads it.
        auto inner = std::make_shared<FakeStore>();
        RecorderWorker worker;
        WorkerDocumentStore store(inner, worker);
        std::atomic<bool> release{false};
        worker.post(
            [&release] {
                while (!release)
                    QThread::msleep(5);
            },
            [] {});
        // After 50 ms the timer cancels first and only then releases the blocker, so the queued
        // fetch cannot start between the two steps.
        QTimer::singleShot(50, &worker, [&] {
            worker.cancel();
            release = true;
        });
        std::vector<RawEventRow> rows;
        // fetchEvents waits for its own turn on the worker and must report Cancelled.
        QCOMPARE(store.fetchEvents(2, {}, 10, rows), FetchEnd::Cancelled);
        bool drained = false;
        // An empty job with a completion callback lets the queue drain, so a fetch still queued
        // would have reached the fake before the check below.
        worker.post([] {}, [&drained] { drained = true; });
        QTRY_VERIFY(drained);
        QVERIFY(inner->statements.empty());
    }
    // Over a handle that names nothing, the list fetches end quietly: rows stay empty and
    // fetchEventTypes returns false without touching the list it was given.
    void brokenDatabaseLeavesTheListEmptyAndSilent() {
        DbiDocumentStore store(0x7FFFFF00u);
        std::vector<RawEventRow> rows;
        store.fetchEvents(3, {}, 100, rows);
        QVERIFY(rows.empty());
        QStringList types{"kept"};
        QVERIFY(!store.fetchEventTypes(types));
        QCOMPARE(types, QStringList{"kept"});
    }
    // The same handle makes the picture and start calls throw EDBIInvalidHandle, unlike the list
    // fetches, which end quietly.
    void brokenDatabaseFailsPictureAndStartLoudly() {
        DbiDocumentStore store(0x7FFFFF00u);
        QVERIFY_THROWS_EXCEPTION(EDBIInvalidHandle, store.fetchPicture(1));
        // Default input is enough, since the call fails on the handle before any value matters.
        EventStartRequest request(DocumentInput{});
        QVERIFY_THROWS_EXCEPTION(EDBIInvalidHandle, store.startEvent(request.request()));
    }
    void failedConnectKeepsNoHandle() {
        // Nothing listens on this address; whatever the library answers, the
        // connection holds no handle afterwards.
        RecorderConnection connection;
        bool failed = false;
        // A connect result arrives as EDbConnectFailed, whose message must equal the text for its
        // result; it is caught ahead of the general EDBI so that this check runs.
        try {
            connection.connect("operator", "secret", "127.0.0.254");
        } catch (const EDbConnectFailed& e) {
            failed = true;
            QCOMPARE(e.message(), connectResultText(e.result()));
        } catch (const EDBI&) {
            failed = true;
        }
        QVERIFY(failed);
        QCOMPARE(connection.handle(), KdmHandle(0));
    }
    // A failed connect returns false, leaves the window unconnected and without a store, and shows
    // at most one prompt.
    void failedConnectReturnsToLogin() {
        Doubles doubles;
        TempSettings t;
        DokviraMainWindow main(t.settings, listWithSriLankan());
        main.setLoginOnFirstShow(false);
        QVERIFY(!main.connectDatabase("operator", "secret", "127.0.0.254"));
        QVERIFY(!main.connected());
        QVERIFY(main.store() == nullptr);
        // A connect result shows its text; a library failure shows nothing.
        QStringList resultTexts;
        // Collects the texts of results 300 to 307; any prompt shown must be one of them, so a
        // library failure shows no other text.
        for (int result = 300; result <= 307; ++result)
            resultTexts << connectResultText(result);
        QVERIFY(doubles.prompts->seen.size() <= 1);
        for (const Prompt& p : doubles.prompts->seen)
            QVERIFY2(resultTexts.contains(p.text), qPrintable(p.text));
        // The username is not saved after a failed connect.
        QCOMPARE(t.settings.text(key::Username), QString());
    }
};
DOKVIRA_TEST(DbiStoreTest)

#include "data_tests.moc"
