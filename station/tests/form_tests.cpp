// The document dialog and the main window, on a fake store.
#include "cp1256.h"
#include "dbi.h"
#include "documentform.h"
#include "fake_store.h"
#include "keyboard.h"
#include "loginform.h"
#include "mainwindow.h"
#include "settings.h"
#include "test_registry.h"
#include "viewer.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateEdit>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTest>
#include <QTimeEdit>
#include <QToolBar>

using namespace dokvira;
using namespace dokvira::test;

namespace {

// A main window on a fake store with its document dialog.
struct Station {
    // Declared first so the recording prompts and keyboard are installed before the window and
    // dialog are built. Members are destroyed in reverse order, so the doubles are also removed
    // only after the window and dialog are gone.
    Doubles doubles;
    // The window and the dialog are both built from t.settings. Declaring it ahead of them means
    // it outlives both, and each test writes to an INI file of its own.
    TempSettings t;
    // Observes the FakeStore whose unique_ptr is handed to the window by attachStore. Tests script
    // answers and read what was sent through this pointer, so it is usable only while main exists.
    FakeStore* store = nullptr;
    std::unique_ptr<DokviraMainWindow> main;
    // Declared after main, so the dialog is destroyed before the window it was registered with by
    // setForms.
    std::unique_ptr<NewDocumentForm> dialog;

    // The default "3" matches the first id in the scripted event types. An empty id leaves
    // EventTypeID unset, which optionsRefusedWriteNothing uses to start with no event chosen.
    explicit Station(const QString& eventTypeId = "3") {
        if (!eventTypeId.isEmpty())
            t.settings.setText(key::EventTypeID, eventTypeId);
        main = std::make_unique<DokviraMainWindow>(t.settings, smallList());
        main->setLoginOnFirstShow(false);
        auto s = std::make_unique<FakeStore>();
        store = s.get();
        // The list alternates id and name. Option tests rely on this: choosing "Gate" must store
        // EventTypeID "4", and loading shows two entries, not four.
        store->eventTypes = QStringList{"3", "Document check", "4", "Gate"};
        main->attachStore(std::move(s));
        // The dialog gets the window's nationality list, so both use the same smallList entries,
        // with Turkish as id 110.
        dialog = std::make_unique<NewDocumentForm>(t.settings, main->nationalities());
        main->setForms(nullptr, dialog.get(), nullptr);
    }
    const NewDocumentForm::Controls& c() const { return dialog->controls(); }
};

} // namespace

class DocumentFormTest : public QObject {
    Q_OBJECT
private slots:
    // Each row gives a page, its caption, its two button texts and the smallest dialog height.
    // Options is the only page set to a larger height.
    void pages_data() {
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("button1");
        QTest::addColumn<QString>("button2");
        QTest::addColumn<int>("height");
        QTest::newRow("new document") << int(NewDocumentForm::NewDocument) << "Save"
                                      << "&Save"
                                      << "&Close" << 282;
        QTest::newRow("find") << int(NewDocumentForm::FindDocument) << "Find"
                              << "&Search Now"
                              << "&Close" << 282;
        QTest::newRow("general") << int(NewDocumentForm::General) << "Options"
                                 << "&OK"
                                 << "&Cancel" << 431;
    }
    void pages() {
        QFETCH(int, page);
        QFETCH(QString, caption);
        QFETCH(QString, button1);
        QFETCH(QString, button2);
        QFETCH(int, height);
        Station s;
        s.dialog->preparePage(NewDocumentForm::Page(page));
        QCOMPARE(s.dialog->windowTitle(), caption);
        QCOMPARE(s.c().button1->text(), button1);
        QCOMPARE(s.c().button2->text(), button2);
        QCOMPARE(s.c().pages->currentIndex(), page);
        // The stated height, or more where the controls need it.
        QVERIFY(s.dialog->height() >= height);
        QVERIFY(s.dialog->height() <= height + 120);
    }
    void creationDefaults() {
        Station s;
        QCOMPARE(s.c().nationality->currentText(), QString("Not specified"));
        QCOMPARE(s.c().findNationalityList->currentText(), QString("Not specified"));
        QStringList names;
        for (int i = 0; i < s.c().nationality->count(); ++i)
            names << s.c().nationality->itemText(i);
        // smallList parses "Not specified" first, but the combo lists the names alphabetically,
        // while "Not specified" stays selected.
        QCOMPARE(names, (QStringList{"Egyptian", "Not specified", "Turkish"}));
        QCOMPARE(s.c().color->count(), 18);
        // Eighteen colours are offered and index 13 is chosen when no DocInfoColor setting exists.
        QCOMPARE(s.c().color->currentIndex(), 13);
        // The search range defaults to yesterday through today, taken from the clock when the
        // dialog was built.
        QCOMPARE(s.c().fromDate->date(), QDate::currentDate().addDays(-1));
        QCOMPARE(s.c().toDate->date(), QDate::currentDate());
        QCOMPARE(s.c().name->layoutDirection(), Qt::RightToLeft);
        // The name search text stays disabled until its checkbox is checked, and checking it
        // enables the text at once.
        QVERIFY(!s.c().findNameText->isEnabled());
        s.c().findName->setChecked(true);
        QVERIFY(s.c().findNameText->isEnabled());
    }
    void saveWithEveryFieldEmpty_data() {
        QTest::addColumn<bool>("yes");
        QTest::newRow("yes sends") << true;
        QTest::newRow("no keeps") << false;
    }
    // The first confirm answer decides the outcome. Yes sends the empty document, and No must send
    // nothing at all.
    void saveWithEveryFieldEmpty() {
        QFETCH(bool, yes);
        Station s;
        s.doubles.prompts->answers = {yes};
        s.dialog->preparePage(NewDocumentForm::NewDocument);
        s.c().button1->click();
        QCOMPARE(s.doubles.prompts->texts().value(0),
                 QString("Some required information might be missing. Are you sure to save this "
                         "document?"));
        if (!yes) {
            QVERIFY(s.store->sent.empty());
            return;
        }
        QCOMPARE(s.store->sent.size(), size_t(1));
        const SentRequest& r = s.store->sent[0];
        QCOMPARE(int64_t(r.header.eventTypeId), int64_t(3));
        // An empty document still sends all eight fields, each marked not present, so the receiver
        // sees the full layout without values.
        QCOMPARE(r.fields.size(), size_t(8));
        for (const SentField& f : r.fields)
            QVERIFY2(!f.present, f.name.constData());
        QCOMPARE(s.main->statusText(DokviraMainWindow::LastMessage),
                 QString("Last message: Document saved."));
        // The success message goes to the window's status bar. The dialog's own status stays empty
        // after a save confirmed through the prompt.
        QCOMPARE(s.c().status->text(), QString());
    }
    void savedDocumentCarriesItsFields() {
        Station s;
        // The layout active while a field is typed decides that field's language code. Arabic is
        // active for the name, Turkish for the company and English for free data and doc id.
        s.doubles.keyboard->activate(kLayoutArabic);
        s.dialog->preparePage(NewDocumentForm::NewDocument);
        s.c().name->setText(u("علي"));
        s.doubles.keyboard->activate(kLayoutTurkish);
        s.c().company->setText("ACME");
        s.doubles.keyboard->activate(kLayoutEnglish);
        s.c().freeData->setText("note");
        s.c().docId->setText("123");
        s.c().nationality->setCurrentText("Turkish");
        s.c().button1->click();
        // With every field filled there is no missing-information question, so no prompt of any
        // kind appears.
        QVERIFY(s.doubles.prompts->seen.empty());
        QCOMPARE(s.store->sent.size(), size_t(1));
        const auto& f = s.store->sent[0].fields;
        // Field order is nationality id, doc id, three language codes, then name, company and free
        // data. Turkish is id 110 in smallList, and 123 is the parsed doc id.
        QCOMPARE(f[0].asInt64, int64_t(110));
        QCOMPARE(f[1].asInt64, int64_t(123));
        // The three language codes follow the layouts activated above: 1025, 1055 and 1033. Free
        // data's code is sent as a double.
        QCOMPARE(f[2].asInt64, int64_t(1025));
        QCOMPARE(f[3].asInt64, int64_t(1055));
        QCOMPARE(f[4].asDouble, 1033.0);
        // The name goes out as code page 1256 bytes, one per letter, so three letters give three
        // bytes.
        QCOMPARE(f[5].bytes, QByteArray("\xda\xe1\xed"));
        QCOMPARE(f[6].bytes, QByteArray("ACME"));
        QCOMPARE(f[7].bytes, QByteArray("note"));
        for (const SentField& one : f)
            QVERIFY2(one.present, one.name.constData());
        // Ready for the next document, the list fetched again.
        QCOMPARE(s.c().name->text(), QString());
        QCOMPARE(s.c().docId->text(), QString());
        QCOMPARE(s.c().nationality->currentText(), QString("Not specified"));
        QCOMPARE(s.c().status->text(), QString("Document saved."));
        QCOMPARE(s.store->statements.back(), eventStatement(3, {}));
    }
    void saveAndClose_data() {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<bool>("closed");
        QTest::newRow("Yes closes") << "Yes" << true;
        QTest::newRow("empty keeps open") << "" << false;
    }
    // SaveAndClose "Yes" hides the dialog and leaves the typed name in place. An empty value keeps
    // the dialog open and clears the fields for the next document.
    void saveAndClose() {
        QFETCH(QString, setting);
        QFETCH(bool, closed);
        Station s;
        s.t.settings.setText(key::SaveAndClose, setting);
        s.dialog->preparePage(NewDocumentForm::NewDocument);
        s.dialog->show();
        s.c().name->setText("Ali");
        s.c().button1->click();
        QCOMPARE(s.store->sent.size(), size_t(1));
        QCOMPARE(s.dialog->isVisible(), !closed);
        QCOMPARE(s.c().name->text(), closed ? QString("Ali") : QString());
    }
    void failedStart_data() {
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        // The recorder's result code picks the message: 3 gives "Event not active in current time
        // range.", and 1 gives "Unknown event.".
        QTest::newRow("named") << 3 << "Ali"
                               << "Event not active in current time range.";
        QTest::newRow("unnamed") << 1 << ""
                                 << "Unknown event.";
    }
    void failedStart() {
        QFETCH(int, result);
        QFETCH(QString, name);
        QFETCH(QString, text);
        Station s;
        s.store->startResult = result;
        s.dialog->preparePage(NewDocumentForm::NewDocument);
        s.c().name->setText(name);
        s.c().company->setText("kept");
        s.c().button1->click();
        QVERIFY(s.doubles.prompts->texts().contains(text));
        // A refused save keeps every typed field, so the operator can correct and send again.
        QCOMPARE(s.c().company->text(), QString("kept"));
        // The failure status lands in different places depending on the name. With no name it
        // appears in the window's status bar; with a name it appears in the dialog's status line.
        if (name.isEmpty()) {
            QCOMPARE(s.main->statusText(DokviraMainWindow::LastMessage),
                     QString("Last message: Failed to save document"));
        } else {
            QCOMPARE(s.c().status->text(), QString("Failed to save document"));
        }
    }
    void docIdThatIsNotANumberIsRefused() {
        Station s;
        s.dialog->preparePage(NewDocumentForm::NewDocument);
        s.c().name->setText("Ali");
        s.c().docId->setText("12ab");
        s.c().button1->click();
        // The doc id is checked before anything is sent. "12ab" is refused with one prompt, and
        // the text stays so it can be corrected.
        QCOMPARE(s.doubles.prompts->texts(), QStringList{"Doc ID must be a number."});
        QVERIFY(s.store->sent.empty());
        QCOMPARE(s.c().docId->text(), QString("12ab"));
    }
    void unstorableCharactersAreNamed_data() {
        QTest::addColumn<bool>("yes");
        QTest::newRow("operator declines") << false;
        QTest::newRow("operator accepts") << true;
    }
    // The four Turkish letters must each be named in the first question. Declining sends nothing
    // and keeps the text; accepting sends the document anyway.
    void unstorableCharactersAreNamed() {
        QFETCH(bool, yes);
        Station s;
        s.doubles.prompts->answers = {yes};
        s.dialog->preparePage(NewDocumentForm::NewDocument);
        s.c().name->setText(u("Doğan"));
        s.c().company->setText(u("Işık A.Ş."));
        s.c().button1->click();
        const QString asked = s.doubles.prompts->texts().value(0);
        for (const char* ch : {"ğ", "ş", "ı", "Ş"})
            QVERIFY2(asked.contains(u(ch)), qPrintable(asked));
        QCOMPARE(s.store->sent.size(), size_t(yes ? 1 : 0));
        if (!yes)
            QCOMPARE(s.c().name->text(), u("Doğan"));
    }
    // A save that ends without an answer may have stored the document: the
    // operator is told so, the fields stay, the list is fetched again in the
    // background, and sending the same document again asks first.
    void saveWithoutAnswer_data() {
        // Each row combines the scripted error code with whether the store still reports a
        // connection. The third column says whether the save outcome should be treated as unknown.
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("unknown");
        QTest::newRow("timeout") << int(KDM_ERR_TIMEOUT) << true << true;
        QTest::newRow("connection broke") << int(KDM_ERR_CONNECTION) << false << true;
        QTest::newRow("any error, connection gone") << int(KDM_ERR_GENERIC) << false << true;
        // An SQL error while still connected is a plain refusal. Only the exception text is shown,
        // and the unknown-outcome path is not taken.
        QTest::newRow("refused, still connected") << int(KDM_ERR_SQL) << true << false;
    }
    void saveWithoutAnswer() {
        QFETCH(int, error);
        QFETCH(bool, connected);
        QFETCH(bool, unknown);
        Station s;
        s.store->startError = error;
        s.store->connected = connected;
        s.dialog->preparePage(NewDocumentForm::NewDocument);
        s.dialog->show();
        s.c().name->setText("Ali");
        s.c().docId->setText("77");
        // Counts statements before the click, so a later background fetch can be proven by growth
        // rather than by content.
        const size_t fetches = s.store->statements.size();
        s.c().button1->click();
        QCOMPARE(s.store->sent.size(), size_t(1));
        QCOMPARE(s.c().name->text(), QString("Ali"));
        // The save button must be usable again after a failed send, or the operator could not
        // retry.
        QVERIFY(s.c().button1->isEnabled());
        if (!unknown) {
            QCOMPARE(s.doubles.prompts->texts(), QStringList{"StartKdmEvent: scripted failure."});
            return;
        }
        QCOMPARE(s.doubles.prompts->seen.size(), size_t(1));
        QCOMPARE(s.doubles.prompts->seen[0].kind, QString("warning"));
        QVERIFY2(s.doubles.prompts->seen[0].text.contains("not known"),
                 qPrintable(s.doubles.prompts->seen[0].text));
        QCOMPARE(s.c().status->text(), QString("Save outcome unknown"));
        // While connected the list is fetched again in the background. QTRY waits for the message
        // that is set on the window thread when that fetch ends.
        if (connected) {
            // Set on the window thread once the background fetch ended.
            QTRY_COMPARE(s.main->statusText(DokviraMainWindow::LastMessage),
                         QString("Last message: Document list refreshed."));
            QVERIFY(s.store->statements.size() > fetches);
        } else {
            // With the connection gone, the window marks it lost instead of fetching, possibly
            // after returning from the click.
            QTRY_VERIFY(s.main->connectionLost());
        }

        // Clearing the scripted error means any second send would succeed. The confirm answers
        // decide whether that send happens.
        s.store->startError = 0;
        s.doubles.prompts->answers = {false};
        // The same fields are still in the form after the unknown outcome. Sending again asks
        // whether the document may already be stored, and No leaves the sent count at one.
        s.c().button1->click();
        QCOMPARE(s.store->sent.size(), size_t(1));
        QCOMPARE(s.doubles.prompts->seen.back().kind, QString("confirm"));
        QVERIFY2(s.doubles.prompts->seen.back().text.contains("may already be stored"),
                 qPrintable(s.doubles.prompts->seen.back().text));
        s.doubles.prompts->answers = {true};
        s.c().button1->click();
        QCOMPARE(s.store->sent.size(), size_t(2));
    }
    void sameDocumentTwiceAsks() {
        Station s;
        // An empty SaveAndClose keeps the dialog open. Each save clears the form, so fill() types
        // the fields again before every click.
        s.t.settings.setText(key::SaveAndClose, "");
        s.dialog->preparePage(NewDocumentForm::NewDocument);
        auto fill = [&](const QString& docId) {
            s.c().name->setText("Ali");
            s.c().company->setText("ACME");
            s.c().docId->setText(docId);
        };
        fill("1");
        s.c().button1->click();
        // Only a different doc id separates this document from the first, and that is enough to
        // avoid the duplicate question.
        fill("2"); // another document: no question
        s.c().button1->click();
        QVERIFY(s.doubles.prompts->seen.empty());
        fill("1");
        s.doubles.prompts->answers = {false};
        // The third document repeats the first one's fields. Declining the duplicate question
        // keeps the count at two sends.
        s.c().button1->click();
        QCOMPARE(s.store->sent.size(), size_t(2));
        QVERIFY2(s.doubles.prompts->texts().value(0).contains("same fields was saved at"),
                 qPrintable(s.doubles.prompts->texts().join('|')));
    }
    // Each text field takes what the recorder stores, counted in code page
    // 1256 bytes (one per character, '?' for one it lacks), and says how
    // much of a longer text it kept.
    void fieldLimitsInCodePageBytes_data() {
        // The limit is 32 characters for the name, company and both find texts, and 20 for the doc
        // id.
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("pasted");
        QTest::addColumn<int>("kept");
        const QString arabic40 = u("محمد عبد الله بن سالم العلي الهاشمي القرشي");
        QTest::newRow("latin name") << "name" << QString(40, 'A') << 32;
        QTest::newRow("arabic name") << "name" << arabic40 << 32;
        QTest::newRow("name that fits") << "name" << QString(32, 'b') << 32;
        // The string is 31 'a', one emoji and a 'b', 33 code points in all. The emoji counts as
        // one code point and one '?' byte, so the first 32 kept end with the emoji.
        QTest::newRow("emoji counts one byte") << "name" << QString(31, 'a') + u("😀b") << 32;
        // Four Arabic letters and a space, then 30 'x', make 35 code points, cut to 32.
        QTest::newRow("mixed company") << "company" << u("شركة ") + QString(30, 'x') << 32;
        QTest::newRow("doc id") << "docid" << QString("1234567890123456789012345") << 20;
        QTest::newRow("find name") << "findname" << arabic40 << 32;
        QTest::newRow("find company") << "findcompany" << QString(33, 'C') << 32;
    }
    void fieldLimitsInCodePageBytes() {
        QFETCH(QString, field);
        QFETCH(QString, pasted);
        QFETCH(int, kept);
        Station s;
        s.dialog->preparePage(NewDocumentForm::NewDocument);
        // Every field is tried on the New Document page. The find fields are not on it, but they
        // still take a paste.
        QLineEdit* edit = field == "name"       ? s.c().name
                          : field == "company"  ? s.c().company
                          : field == "docid"    ? s.c().docId
                          : field == "findname" ? s.c().findNameText
                                                : s.c().findCompanyText;
        // The find texts start disabled until their checkbox is checked, and a disabled edit would
        // ignore the paste.
        edit->setEnabled(true);
        edit->setFocus();
        // Pasting through the clipboard runs the same path an operator's paste does, rather than
        // setText.
        QApplication::clipboard()->setText(pasted);
        edit->paste();
        // The expected text is the first `kept` code points, not UTF-16 units. This way an emoji's
        // surrogate pair counts as a single character.
        const QList<uint> points = pasted.toUcs4();
        const QString expected =
            QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()),
                              std::min<qsizetype>(kept, points.size()));
        QCOMPARE(edit->text(), expected);
        QVERIFY(toCp1256(edit->text()).size() <= kept);
        // A longer paste must report how much was kept. For the 40-letter Latin name this reads
        // "32 of 40 characters kept"; text that fits leaves the status empty.
        if (points.size() > kept)
            QVERIFY2(s.c().status->text().contains(
                         QStringLiteral("%1 of %2 characters kept").arg(kept).arg(points.size())),
                     qPrintable(s.c().status->text()));
        else
            QCOMPARE(s.c().status->text(), QString());
        // Only the name goes on to be saved. The sent name field must hold the code page bytes of
        // the kept text.
        if (field != "name")
            return;
        s.c().button1->click();
        QCOMPARE(s.store->sent.size(), size_t(1));
        QCOMPARE(s.store->sent[0].fields[5].bytes, toCp1256(expected));
    }
    void searchSendsTheFilter() {
        Station s;
        s.dialog->preparePage(NewDocumentForm::FindDocument);
        s.dialog->show();
        s.c().findCompany->setChecked(true);
        s.c().findCompanyText->setText("ACME");
        s.c().button1->click();
        // Checking only the company search adds one condition to the event type 3 statement, with
        // the text inside double quotes.
        QCOMPARE(s.store->statements.back(), eventStatement(3, " AND EventText2=\"ACME\""));
        // The window shows "Filtered" once a filtered list is loaded, and the dialog hides after a
        // search.
        QCOMPARE(s.main->statusText(DokviraMainWindow::Filtered), QString("Filtered"));
        QVERIFY(!s.dialog->isVisible());
    }
    void searchTimeRangeFromThePickers() {
        Station s;
        s.dialog->preparePage(NewDocumentForm::FindDocument);
        s.c().findFrom->setChecked(true);
        s.c().fromDate->setDate(QDate(2005, 3, 1));
        s.c().fromTime->setTime(QTime(8, 0));
        s.c().toDate->setDate(QDate(2005, 3, 2));
        s.c().toTime->setTime(QTime(9, 30, 15));
        s.c().button1->click();
        // The time range is written with date, time, a comma and milliseconds. For example,
        // 9:30:15 becomes "09:30:15,000", inside BETWEEN with the two limits in brackets.
        QVERIFY(s.store->statements.back().endsWith(
            " AND EventStartTime BETWEEN [\"2005/03/01 08:00:00,000\",\"2005/03/02 "
            "09:30:15,000\"]"));
    }
    void searchWithQuoteSendsNothing() {
        Station s;
        s.dialog->preparePage(NewDocumentForm::FindDocument);
        s.dialog->show();
        s.c().findName->setChecked(true);
        // Search text containing a double quote could end the quoted value early, so nothing is
        // sent. One prompt names the quote, and the dialog stays open for editing.
        s.c().findNameText->setText("x\" OR \"\"=\"");
        s.c().button1->click();
        QVERIFY(s.store->statements.empty());
        QCOMPARE(s.doubles.prompts->seen.size(), size_t(1));
        QVERIFY(s.doubles.prompts->seen[0].text.contains("double quote"));
        QVERIFY(s.dialog->isVisible());
    }
    void loadOptions() {
        Station s;
        s.t.settings.setText(key::MaxRowCount, "250");
        s.t.settings.setText(key::DocInfoColor, "2");
        s.t.settings.setText(key::DefaultUsername, "operator");
        s.t.settings.setText(key::DefaultInputLanguage, "Turkish");
        s.t.settings.setText(key::KeepPictureAspectRatio, "Yes");
        // The event types arrive with "Gate" first. The selection still follows EventTypeID 3 to
        // "Document check", not the first entry.
        s.store->eventTypes = QStringList{"4", "Gate", "3", "Document check"};
        s.dialog->preparePage(NewDocumentForm::General);
        QCOMPARE(s.c().eventType->count(), 2);
        QCOMPARE(s.c().eventType->currentText(), QString("Document check"));
        QCOMPARE(s.c().maxRows->text(), QString("250"));
        QCOMPARE(s.c().color->currentIndex(), 2);
        QCOMPARE(s.c().defaultUser->text(), QString("operator"));
        QCOMPARE(s.c().inputLanguage->currentText(), QString("Turkish"));
        QVERIFY(s.c().keepAspect->isChecked());
        // No OpenMaximised setting was written, so its box loads unchecked.
        QVERIFY(!s.c().openMaximised->isChecked());
    }
    void saveOptions() {
        Station s;
        s.dialog->preparePage(NewDocumentForm::General);
        s.dialog->show();
        s.c().eventType->setCurrentText("Gate");
        // Max rows is read as a number, so "0100" is stored as "100".
        s.c().maxRows->setText("0100");
        s.c().color->setCurrentIndex(6);
        s.c().printInfo->setChecked(true);
        s.c().saveAndClose->setChecked(true);
        s.c().defaultHost->setText("10.0.0.7");
        s.c().inputLanguage->setCurrentText("Arabic");
        s.c().button1->click();
        StationSettings& st = s.t.settings;
        QCOMPARE(st.text(key::EventTypeID), QString("4"));
        QCOMPARE(st.text(key::MaxRowCount), QString("100"));
        QCOMPARE(st.text(key::DocInfoColor), QString("6"));
        QCOMPARE(st.text(key::PrintDocInfoOnPicture), QString("Yes"));
        QCOMPARE(st.text(key::SaveAndClose), QString("Yes"));
        // Checkboxes are stored as "Yes" when checked and as an empty string when unchecked, as
        // keep-aspect is here.
        QCOMPARE(st.text(key::KeepPictureAspectRatio), QString(""));
        QCOMPARE(st.text(key::DefaultHostname), QString("10.0.0.7"));
        QCOMPARE(st.text(key::DefaultInputLanguage), QString("Arabic"));
        QCOMPARE(s.main->eventTypeId(), int64_t(4));
        // Choosing Arabic as the input language switches the keyboard to code 1025 at once.
        QCOMPARE(s.doubles.keyboard->currentLanguage(), 1025);
        QVERIFY(!s.dialog->isVisible());
        // Applying the options updates the window's event type to 4 and fetches the list for it.
        // The refresh message confirms that fetch ended.
        QCOMPARE(s.store->statements.back(), eventStatement(4, {}));
        QCOMPARE(s.main->statusText(DokviraMainWindow::LastMessage),
                 QString("Last message: Document list refreshed."));
    }
    void optionsRefusedWriteNothing_data() {
        QTest::addColumn<bool>("chooseEvent");
        QTest::addColumn<QString>("maxRows");
        QTest::addColumn<QString>("says");
        QTest::newRow("no event") << false << "100"
                                  << "Event not selected.";
        QTest::newRow("maximum not a number") << true << "1o0"
                                              << "'1o0' is not a valid integer value.";
    }
    void optionsRefusedWriteNothing() {
        QFETCH(bool, chooseEvent);
        QFETCH(QString, maxRows);
        QFETCH(QString, says);
        // Station("") writes no EventTypeID. Failing the event type fetch leaves nothing to choose
        // in the "no event" row.
        Station s("");
        s.store->eventTypesFail = !chooseEvent;
        s.dialog->preparePage(NewDocumentForm::General);
        s.dialog->show();
        if (!chooseEvent)
            s.c().eventType->setCurrentIndex(-1);
        else
            s.c().eventType->setCurrentIndex(0);
        s.c().maxRows->setText(maxRows);
        s.c().button1->click();
        QCOMPARE(s.doubles.prompts->texts(), QStringList{says});
        QVERIFY(s.dialog->isVisible());
        // Both refusals happen before any setting is written. The INI file stays empty, and the
        // window keeps the event type id -1 it has when none is set.
        QVERIFY(s.t.store.allKeys().isEmpty());
        QCOMPARE(s.main->eventTypeId(), int64_t(-1));
    }
};
DOKVIRA_TEST(DocumentFormTest)

class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    void menus_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QKeySequence>("key");
        QTest::newRow("save") << "&Save..." << QKeySequence("Ctrl+S");
        QTest::newRow("find") << "&Find..." << QKeySequence("Ctrl+F");
        QTest::newRow("exit") << "E&xit" << QKeySequence("Ctrl+Q");
        QTest::newRow("picture") << "&Picture" << QKeySequence(Qt::Key_Return);
        QTest::newRow("refresh") << "&Refresh" << QKeySequence(Qt::Key_F5);
        QTest::newRow("options") << "&Options..." << QKeySequence("Ctrl+O");
        QTest::newRow("about") << "&About..." << QKeySequence();
    }
    // Searches every menu by action text; if two actions shared a text, the last one found would
    // be checked. About is expected to have no shortcut.
    void menus() {
        QFETCH(QString, text);
        QFETCH(QKeySequence, key);
        Station s;
        QAction* found = nullptr;
        for (QAction* menu : s.main->menuBar()->actions())
            for (QAction* a : menu->menu()->actions())
                if (a->text() == text)
                    found = a;
        QVERIFY2(found, qPrintable(text));
        QCOMPARE(found->shortcut(), key);
    }
    void toolbarHints() {
        Station s;
        // The toolbar is found by object name. Separators are recorded as "|" so their position is
        // checked along with the tooltips.
        auto* bar = s.main->findChild<QToolBar*>("toolbar");
        QVERIFY(bar);
        QStringList hints;
        for (QAction* a : bar->actions())
            hints << (a->isSeparator() ? QString("|") : a->toolTip());
        QCOMPARE(hints,
                 (QStringList{"Save", "Find", "Refresh/Clear filter", "Options", "|", "About"}));
    }
    void layoutRules() {
        Station s;
        QCOMPARE(s.main->windowTitle(), QString("Dokvira v1.0"));
        QCOMPARE(s.main->minimumSize(), QSize(700, 480));
        s.main->show();
        // The last column takes what the others leave: every column shows,
        // without a horizontal scrollbar, at the default size and larger.
        QTableView* list = s.main->eventList();
        // The columns fill the view when their widths add up to exactly the viewport width and no
        // horizontal scrollbar shows.
        auto columnsFill = [list] {
            int sum = 0;
            for (int c = 0; c < EventListModel::ColumnCount; ++c)
                sum += list->columnWidth(c);
            return sum == list->viewport()->width() && !list->horizontalScrollBar()->isVisible();
        };
        for (const QSize size : {QSize(800, 520), QSize(1200, 600)}) {
            s.main->resize(size);
            // Resizing reaches the table through queued events, so the check is retried until the
            // columns settle. The Name column stays at 150 pixels at both sizes.
            QTRY_VERIFY(columnsFill());
            QCOMPARE(list->columnWidth(EventListModel::Name), 150);
        }
        QHeaderView* h = s.main->eventList()->horizontalHeader();
        // The list starts sorted on the first column, newest first, and the operator may reorder
        // the columns.
        QCOMPARE(h->sortIndicatorSection(), 0);
        QCOMPARE(h->sortIndicatorOrder(), Qt::DescendingOrder);
        QVERIFY(h->sectionsMovable());
        // Closing asks the exit question, so it is answered Yes to let the window close.
        s.doubles.prompts->answers = {true};
        s.main->close();
    }
    void exitAsksFirst_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("escape") << int(Qt::Key_Escape) << int(Qt::NoModifier);
        QTest::newRow("ctrl+q") << int(Qt::Key_Q) << int(Qt::ControlModifier);
    }
    void exitAsksFirst() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        Station s;
        s.main->show();
        // Key clicks reach only an active window, so the test waits for activation first.
        QVERIFY(QTest::qWaitForWindowActive(s.main.get()));
        // The first exit key is declined and the window must stay. The second is accepted and
        // hides it, with the same question each time.
        s.doubles.prompts->answers = {false, true};
        QTest::keyClick(s.main.get(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(s.doubles.prompts->texts(), QStringList{"Are you sure you want to exit?"});
        QVERIFY(s.main->isVisible());
        QTest::keyClick(s.main.get(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QVERIFY(!s.main->isVisible());
    }
    void minimisingWithoutTrayKeepsTheWindow() {
        // The offscreen platform has no notification area: hiding the window
        // there would lose it.
        Station s;
        s.main->show();
        QVERIFY(QTest::qWaitForWindowExposed(s.main.get()));
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        s.main->showMinimized();
        // Gives the minimise a moment to be handled before checking that the window is still
        // visible.
        QTest::qWait(50);
        QVERIFY(s.main->isVisible());
        s.doubles.prompts->answers = {true};
        s.main->close();
    }
    // A fetch that finds the connection gone keeps the rows shown and says
    // so, for a refresh as for a search.
    void lostConnectionKeepsTheRows() {
        Station s;
        for (int i = 1; i <= 3; ++i)
            s.store->events.push_back(rawEvent(i, "2005/03/17 14:05:09,123", "n"));
        // The first refresh loads the three scripted rows. The second one, scripted to lose the
        // connection, must leave them in place.
        s.main->refresh();
        QCOMPARE(s.main->model()->rowCount(), 3);
        s.store->fetchEnd = FetchEnd::ConnectionLost;
        s.main->refresh();
        QCOMPARE(s.main->model()->rowCount(), 3);
        QVERIFY(s.main->connectionLost());
        QCOMPARE(s.main->statusText(DokviraMainWindow::LastMessage),
                 QString("Last message: Connection to the recorder lost."));
        // Exactly one prompt explains the loss and points to File > Connect for reconnecting.
        QCOMPARE(s.doubles.prompts->seen.size(), size_t(1));
        QVERIFY2(s.doubles.prompts->texts().value(0).contains("File > Connect"),
                 qPrintable(s.doubles.prompts->texts().join('|')));

        s.dialog->preparePage(NewDocumentForm::FindDocument);
        s.c().findDocId->setChecked(true);
        s.c().findDocIdText->setText("5");
        // A search on the lost connection also keeps the three rows. The filter indicator stays
        // empty, and the connect action is enabled for reconnecting.
        s.c().button1->click();
        QCOMPARE(s.main->model()->rowCount(), 3);
        QCOMPARE(s.main->statusText(DokviraMainWindow::Filtered), QString());
        QVERIFY(s.main->connectAction()->isEnabled());
    }
    void eventWithoutPictureOpensNoViewer() {
        Station s;
        ShowPictureForm viewer(s.t.settings);
        // The viewer is registered so a picture would open in it. Here the store returns its
        // picture member, which is never set.
        s.main->setForms(nullptr, s.dialog.get(), &viewer);
        s.store->events.push_back(rawEvent(8, "2005/03/17 14:05:09,123", "n"));
        s.main->fetchEventsUnfiltered();
        s.main->showPictureOfFocusedRow();
        // Asking for the focused row's picture queries the Pictures table by that row's event id,
        // 8.
        QCOMPARE(s.store->statements.back(), QByteArray("select * from Pictures where EventID=8"));
        QCOMPARE(s.doubles.prompts->texts(), QStringList{"No picture is stored with this event."});
        QVERIFY(!viewer.isVisible());
    }
    void loginWindow() {
        // The login form needs no window or store, only the doubles and a settings file of its
        // own.
        Doubles doubles;
        TempSettings t;
        t.settings.setText(key::Username, "last");
        t.settings.setText(key::DefaultHostname, "recorder-1");
        LoginForm login(t.settings);
        login.show();
        QVERIFY(QTest::qWaitForWindowActive(&login));
        QCOMPARE(login.windowTitle(), QString("Connect to KDM"));
        QCOMPARE(login.usernameEdit()->text(), QString("last"));
        QCOMPARE(login.hostnameEdit()->text(), QString("recorder-1"));
        QCOMPARE(login.passwordEdit()->echoMode(), QLineEdit::Password);
        QVERIFY(!login.savePasswordBox()->isEnabled());
        QCOMPARE(login.savePasswordBox()->text(), QString("Save password"));
        QCOMPARE(login.connectButton()->text(), QString("&Connect"));
        QCOMPARE(login.cancelButton()->text(), QString("C&ancel"));
        QVERIFY(login.connectButton()->isDefault());
        // With a user name already known, focus goes to the password, and the English layout is
        // activated for typing it.
        QCOMPARE(QApplication::focusWidget(), login.passwordEdit());
        QCOMPARE(doubles.keyboard->lastActivated(), QString(kLayoutEnglish));
        login.close();

        // All three names are cleared so the form has nothing to prefill. The host then falls back
        // to "localhost" and focus starts at the user name.
        t.settings.setText(key::DefaultUsername, "");
        t.settings.setText(key::Username, "");
        t.settings.setText(key::DefaultHostname, "");
        LoginForm empty(t.settings);
        empty.show();
        QVERIFY(QTest::qWaitForWindowActive(&empty));
        QCOMPARE(QApplication::focusWidget(), empty.usernameEdit());
        QCOMPARE(empty.hostnameEdit()->text(), QString("localhost"));
        empty.close();
    }
};
DOKVIRA_TEST(MainWindowTest)

#include "form_tests.moc"
