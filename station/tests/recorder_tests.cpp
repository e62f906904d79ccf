// The station against a running kdmrecorder: login, list, pictures, search
// and saving through the real library and protocol, on the events of
// recorder_rows.h.
#include "connection.h"
#include "documentform.h"
#include "fake_store.h"
#include "loginform.h"
#include "mainwindow.h"
#include "picture.h"
#include "recorder_rows.h"
#include "settings.h"
#include "test_registry.h"
#include "viewer.h"

#include "support/recorder_process.h"

#include <QAbstractItemModelTester>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDateEdit>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimeEdit>
#include <QTimer>
#include <QToolButton>

#include <csignal>
#include <thread>

using namespace dokvira;
using namespace dokvira::test;

namespace {

// One kdmrecorder serving a backup file of exactly the rows of
// recorder_rows.h, with the account operator/secret.
class RecorderService {
public:
    // Runs the station's windows against a live recorder process serving the backup that the
    // helper program writes, so login, listing, searching, pictures and saving go through the real
    // protocol. RecorderService generates that file and starts the recorder with one account, and
    // it can crash, pause, relaunch and query the recorder. Station builds the main window,
    // dialog, viewer and login window on temporary settings, and logs in. RecorderListTest shares
    // one service and only reads. RecorderSaveTest shares one and adds events, so its checks
    // compare against the newest id seen before each save, while RecorderFaultTest starts a fresh
    // service per case to pause or kill. Modal windows are driven by 5 ms poll timers that act
    // once the window is visible.
    bool start(QString& error) {
        if (!m_dir.isValid()) {
            error = QStringLiteral("no temporary directory");
            return false;
        }
        // The backup file and the recorder's data directory both live in the temporary directory,
        // so they disappear with this object.
        const QString file = m_dir.filePath(QStringLiteral("station.kdm"));
        QProcess gen;
        gen.start(QStringLiteral(STATION_RECORDER_BACKUP), {file});
        // The helper gets 60 s; a timeout or a nonzero exit (2 for bad usage, 1 for a write error)
        // fails the start with the helper's error output.
        if (!gen.waitForFinished(60000) || gen.exitCode() != 0) {
            error = QStringLiteral("backup file not written: ") +
                    QString::fromLocal8Bit(gen.readAllStandardError());
            return false;
        }
        // Recorders keep the MD5 text of a password, which the station sends.
        const QByteArray stored =
            QCryptographicHash::hash("secret", QCryptographicHash::Md5).toHex();
        // Kept in m_args so launch can start the recorder again on the same database and data
        // directory after a crash.
        m_args = {"--database", file.toStdString(),
                  "--data-dir", m_dir.filePath(QStringLiteral("data")).toStdString(),
                  "--account",  "operator:" + stored.toStdString()};
        return launch(error);
    }
    // The same database and journal again, as a recorder restarted after a
    // crash; the address may differ.
    bool launch(QString& error) {
        // Assigning a new process object releases the one m_process held before.
        m_process = std::make_unique<kdm::test::RecorderProcess>(m_args);
        if (!m_process->Started()) {
            error = QString::fromStdString(m_process->StartError());
            return false;
        }
        return true;
    }
    // kill -9.
    void crash() { m_process->Kill(); }
    // SIGSTOP / SIGCONT: the process keeps its sockets but answers nothing.
    // Returns once the process is in the state asked for: a signal is
    // delivered a little later than kill() returns.
    void pause(bool stopped) {
        ::kill(m_process->Pid(), stopped ? SIGSTOP : SIGCONT);
        // The kernel's stat line for the process carries its run state.
        QFile stat(QStringLiteral("/proc/%1/stat").arg(m_process->Pid()));
        // Polls up to 400 times at 5 ms, about 2 s, then gives up silently; a stat file that
        // cannot be opened also ends the wait.
        for (int i = 0; i < 400; ++i) {
            if (!stat.open(QIODevice::ReadOnly))
                return;
            const QByteArray line = stat.readAll();
            stat.close();
            // pid (comm) STATE ...: the state follows the last ')'.
            const qsizetype at = line.lastIndexOf(')');
            // The state letter sits two characters after the last ')', because the command name in
            // parentheses can itself contain ')'; a line too short yields '?', which counts as not
            // stopped.
            const char state = at >= 0 && at + 2 < line.size() ? line[at + 2] : '?';
            // 'T' is the stopped state; the loop ends once that matches the state asked for.
            if ((state == 'T') == stopped)
                return;
            QThread::msleep(5);
        }
    }
    // Bytes in the journal of started events.
    qint64 journalSize() const {
        // Only the size is read; the crash-during-save case watches it grow to learn that an event
        // was stored.
        return QFileInfo(m_dir.filePath(QStringLiteral("data/journal.kdm"))).size();
    }
    QString command(const QString& line) {
        // Sends a control line to the recorder process and returns the reply text; the fault cases
        // use it for SET and TRACE lines.
        return QString::fromStdString(m_process->Command(line.toStdString()));
    }
    QString address() const { return QString::fromStdString(m_process->Address()); }
    // Requests the service has read from all its clients.
    int64_t requests() { return m_process->Stat("requests"); }
    // 0 when it ended cleanly.
    int stop() { return m_process ? m_process->Stop() : 0; }

private:
    QTemporaryDir m_dir;
    std::vector<std::string> m_args;
    // Null until start or launch succeeds; stop() then returns 0.
    std::unique_ptr<kdm::test::RecorderProcess> m_process;
};

// The station's windows, logged in through the main window's connect path.
struct Station {
    // Declared first, so they are destroyed last, after the windows that use them.
    Doubles doubles;
    TempSettings t;
    std::unique_ptr<DokviraMainWindow> main;
    std::unique_ptr<NewDocumentForm> dialog;
    std::unique_ptr<ShowPictureForm> viewer;
    std::unique_ptr<LoginForm> loginWindow;

    // The event type chooses which recorder type the list and saves use, and MaxRowCount 100 caps
    // the list at 100 of the 250 served events.
    explicit Station(int64_t eventType = rows::kServedDocumentType) {
        t.settings.setText(key::EventTypeID, QString::number(eventType));
        t.settings.setText(key::MaxRowCount, QStringLiteral("100"));
        main = std::make_unique<DokviraMainWindow>(t.settings, smallList());
        // No login window on first show; the cases log in through login() instead.
        main->setLoginOnFirstShow(false);
        dialog = std::make_unique<NewDocumentForm>(t.settings, main->nationalities());
        viewer = std::make_unique<ShowPictureForm>(t.settings);
        loginWindow = std::make_unique<LoginForm>(t.settings);
        // Wires the other forms into the main window, so any dialog, viewer or login window it
        // opens is one of the objects held here.
        main->setForms(loginWindow.get(), dialog.get(), viewer.get());
    }
    bool login(const QString& host, const QString& password = QStringLiteral("secret")) {
        // Connects as operator; the default password is the one the service's account was created
        // with.
        return main->connectDatabase(QStringLiteral("operator"), password, host);
    }
    const NewDocumentForm::Controls& c() const { return dialog->controls(); }
    // What the operator was told, for a failed login.
    QString failure() const { return doubles.prompts->texts().join(QLatin1Char('|')); }

    // Event ids of the model's rows in model order, which the list cases show to be newest first.
    QStringList ids() const {
        QStringList out;
        for (int r = 0; r < main->model()->rowCount(); ++r)
            out << main->model()->rowAt(r)->eventId;
        return out;
    }
    // Gives -1 when the id is not listed.
    int rowOf(const QString& id) const { return int(ids().indexOf(id)); }
    QModelIndex cell(const QString& id, int column) const {
        return main->model()->index(rowOf(id), column);
    }
    // Empty when the list has no rows.
    QString newest() const { return ids().value(0); }
};

// Turns row-table indices into the ids the recorder assigns, keeping the given order.
QStringList eventIds(std::initializer_list<int> indices) {
    QStringList out;
    for (int i : indices)
        out << QString::number(rows::servedEventId(i));
    return out;
}

} // namespace

// What the service holds, read back: nothing here changes it.
class RecorderListTest : public QObject {
    Q_OBJECT
    RecorderService service;

private slots:
    // One service for the whole class: every case only reads, so all of them can share its rows.
    void initTestCase() {
        QString error;
        QVERIFY2(service.start(error), qPrintable(error));
    }
    // The class fails unless the recorder ends cleanly with 0.
    void cleanupTestCase() { QCOMPARE(service.stop(), 0); }

    void newestHundredOfTwoHundredFifty() {
        Station s;
        QVERIFY2(s.login(service.address()), qPrintable(s.failure()));
        // The tester watches the model through the refresh and turns inconsistent model signals
        // into test failures.
        QAbstractItemModelTester tester(s.main->model(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        s.main->refresh();
        QCOMPARE(s.main->model()->rowCount(), 100);
        QStringList expected;
        // Newest first: indices 249 down to 150, which is 100 ids.
        for (int i = rows::kEvents - 1; i >= rows::kEvents - 100; --i)
            expected << QString::number(rows::servedEventId(i));
        QCOMPARE(s.ids(), expected);
        QCOMPARE(s.main->statusText(DokviraMainWindow::RecordCount),
                 QString("Showing last 100 record(s)"));
        QCOMPARE(s.main->statusText(DokviraMainWindow::Filtered), QString());
        QVERIFY(s.doubles.prompts->seen.empty());
    }
    // What each column shows of the rows as the service returns them. One
    // login for the whole table: nothing here changes the list.
    void shownTexts() {
        struct Case {
            const char* what;
            int index;
            int column;
            QString text;
            bool arabicFont; // the whole row of a name typed in Arabic
        };
        const int time = EventListModel::DateTime, name = EventListModel::Name,
                  nat = EventListModel::Nationality, company = EventListModel::Company,
                  doc = EventListModel::DocId, free = EventListModel::FreeData;
        // Event 249 starts 249 minutes after 08:00, at 12:09:00,223, and event 150 at
        // 10:30:00,556. Nationality 110 resolves to Turkish, while 999 and NULL both show Not
        // specified.
        const Case cases[] = {
            // Stored with milliseconds (,223 and ,556); shown without them.
            {"newest time", 249, time, "2026/01/05 12:09:00", false},
            {"oldest listed time", 150, time, "2026/01/05 10:30:00", false},
            {"arabic name", 210, name, u("محمد العلي"), true},
            {"arabic company", 210, company, u("شركة النور"), true},
            {"arabic free data", 210, free, u("تأشيرة صالحة لمدة سنة"), true},
            {"known nationality", 210, nat, "Turkish", true},
            {"doc id", 210, doc, "4711", true},
            {"latin name", 220, name, "Ali", false},
            {"unknown nationality falls back", 220, nat, "Not specified", false},
            {"NULL nationality", 230, nat, "Not specified", false},
            {"NULL name", 230, name, "", false},
            {"NULL company", 230, company, "", false},
            {"NULL doc id", 230, doc, "", false},
            {"NULL free data", 230, free, "", false},
        };
        Station s;
        QVERIFY2(s.login(service.address()), qPrintable(s.failure()));
        // A single login serves all cases: each first checks that its row is listed, then compares
        // the text and whether the Arabic font role is set.
        for (const Case& c : cases) {
            const QString id = QString::number(rows::servedEventId(c.index));
            QVERIFY2(s.rowOf(id) >= 0, c.what);
            const QModelIndex cell = s.cell(id, c.column);
            QVERIFY2(cell.data().toString() == c.text,
                     qPrintable(QStringLiteral("%1: %2").arg(c.what, cell.data().toString())));
            const QVariant font = cell.data(Qt::FontRole);
            // Rows without the Arabic font carry no font role at all, not a default font.
            QVERIFY2(c.arabicFont ? font.value<QFont>() == s.main->arabicFont() : !font.isValid(),
                     c.what);
        }
    }
    // Each filter piece as the service's SQL engine reads it, set in the
    // Find page as the operator would.
    void searchPieces_data() {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QStringList>("found");
        // A name search matches whole names: Ali finds events 240 and 220, newest first, and none
        // of the filler rows.
        QTest::newRow("name") << "name"
                              << "Ali" << eventIds({240, 220});
        QTest::newRow("arabic name") << "name" << u("محمد العلي") << eventIds({210});
        // An empty box searches for NULL: only event 230 has no name, while 240 and 230 both lack
        // a company and a doc id.
        QTest::newRow("name empty is NULL") << "name"
                                            << "" << eventIds({230});
        QTest::newRow("company") << "company"
                                 << "ACME" << eventIds({220});
        QTest::newRow("company empty is NULL") << "company"
                                               << "" << eventIds({240, 230});
        // Turkish is id 110, held by 240 and 210; event 220's 999 appears in no list and so is
        // never matched by name.
        QTest::newRow("nationality") << "nationality"
                                     << "Turkish" << eventIds({240, 210});
        // NULL only: neither the unknown 999 nor a listed id.
        QTest::newRow("nationality not specified") << "nationality"
                                                   << "Not specified" << eventIds({230});
        QTest::newRow("doc id") << "docid"
                                << "123456" << eventIds({220});
        QTest::newRow("doc id empty is NULL") << "docid"
                                              << "" << eventIds({240, 230});
        // Whole seconds: event 102 starts at 09:42:00,775, after the end.
        QTest::newRow("time range") << "range"
                                    << "09:40:00-09:42:00" << eventIds({101, 100});
        // One second from 12:09:00 holds only event 249, at 12:09:00,223.
        QTest::newRow("time range of one second") << "range"
                                                  << "12:09:00-12:09:01" << eventIds({249});
        // name+nationality both starts with name and ends with nationality, so both boxes are
        // ticked, with Ali and Turkish: event 240 matches, and event 220 fails on nationality.
        QTest::newRow("pieces together") << "name+nationality"
                                         << "Ali" << eventIds({240});
    }
    void searchPieces() {
        QFETCH(QString, box);
        QFETCH(QString, value);
        QFETCH(QStringList, found);
        Station s;
        QVERIFY2(s.login(service.address()), qPrintable(s.failure()));
        s.dialog->preparePage(NewDocumentForm::FindDocument);
        s.dialog->show();
        // The prefix and suffix tests on the box string let one row tick two boxes.
        if (box.startsWith("name")) {
            s.c().findName->setChecked(true);
            s.c().findNameText->setText(value);
        }
        if (box.endsWith("nationality")) {
            s.c().findNationality->setChecked(true);
            // In the combined row, value goes to the name box and the nationality box is fixed to
            // Turkish.
            s.c().findNationalityList->setCurrentText(box == "nationality" ? value : "Turkish");
        }
        if (box == "company") {
            s.c().findCompany->setChecked(true);
            s.c().findCompanyText->setText(value);
        } else if (box == "docid") {
            s.c().findDocId->setChecked(true);
            s.c().findDocIdText->setText(value);
        } else if (box == "range") {
            // Range values are from-to times, both applied on the row table's base day.
            const QStringList times = value.split('-');
            const QDate day(rows::kBaseYear, rows::kBaseMonth, rows::kBaseDay);
            s.c().findFrom->setChecked(true);
            s.c().fromDate->setDate(day);
            s.c().fromTime->setTime(QTime::fromString(times[0]));
            s.c().toDate->setDate(day);
            s.c().toTime->setTime(QTime::fromString(times[1]));
        }
        // button1 runs the search; success hides the dialog and sets the filtered status with the
        // row count.
        s.c().button1->click();
        QVERIFY2(s.doubles.prompts->seen.empty(), qPrintable(s.doubles.prompts->texts().join('|')));
        QCOMPARE(s.ids(), found);
        QCOMPARE(s.main->statusText(DokviraMainWindow::Filtered), QString("Filtered"));
        QCOMPARE(s.main->statusText(DokviraMainWindow::RecordCount),
                 QString("Showing last %1 record(s)").arg(found.size()));
        QVERIFY(!s.dialog->isVisible());
    }
    // A text that could change the statement never reaches the service.
    void refusedSearchSendsNothing_data() {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("says");
        // Each value must be refused with exactly one prompt containing the expected text.
        QTest::newRow("quote in name") << "name"
                                       << "x\" OR \"\"=\""
                                       << "double quote";
        QTest::newRow("quote in company") << "company"
                                          << "ACME\""
                                          << "double quote";
        QTest::newRow("statement as doc id") << "docid"
                                             << "1 OR 1=1"
                                             << "Doc ID must be a number.";
    }
    void refusedSearchSendsNothing() {
        QFETCH(QString, box);
        QFETCH(QString, value);
        QFETCH(QString, says);
        Station s;
        QVERIFY2(s.login(service.address()), qPrintable(s.failure()));
        const QStringList listed = s.ids();
        s.dialog->preparePage(NewDocumentForm::FindDocument);
        s.dialog->show();
        // Any box other than name or company selects the doc id checkbox and field.
        QCheckBox* tick = box == "name"      ? s.c().findName
                          : box == "company" ? s.c().findCompany
                                             : s.c().findDocId;
        QLineEdit* text = box == "name"      ? s.c().findNameText
                          : box == "company" ? s.c().findCompanyText
                                             : s.c().findDocIdText;
        tick->setChecked(true);
        text->setText(value);
        // The recorder's request counter is read before and after the click, and equal counts
        // prove the station sent nothing.
        const int64_t before = service.requests();
        s.c().button1->click();
        QCOMPARE(service.requests(), before);
        // The dialog stays open, and the list and the unfiltered status stay as they were.
        QCOMPARE(s.doubles.prompts->seen.size(), size_t(1));
        QVERIFY2(s.doubles.prompts->seen[0].text.contains(says),
                 qPrintable(s.doubles.prompts->seen[0].text));
        QVERIFY(s.dialog->isVisible());
        QCOMPARE(s.ids(), listed);
        QCOMPARE(s.main->statusText(DokviraMainWindow::Filtered), QString());
    }
    // The focused row's picture through the main window: PicTopField as the
    // service stores it selects the decoder's flags, and the viewer opens
    // at 402 x 374 (the width kept to the height's aspect).
    void pictures_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("topField");
        QTest::addColumn<uint>("flags");
        QTest::addColumn<QSize>("decoded");
        // Events 245 to 249 are the only ones with pictures; each is named Top N after its field
        // value, which the label check below relies on.
        QTest::newRow("0") << 249 << 0 << 0xE00u << QSize(704, 576);
        QTest::newRow("1") << 248 << 1 << 0xE00u << QSize(704, 576);
        QTest::newRow("2") << 247 << 2 << 0x2C00u << QSize(704, 576);
        QTest::newRow("9") << 246 << 9 << 0x20E00u << QSize(352, 288);
        QTest::newRow("17") << 245 << 17 << 0x40E00u << QSize(176, 144);
    }
    void pictures() {
        QFETCH(int, index);
        QFETCH(int, topField);
        QFETCH(uint, flags);
        QFETCH(QSize, decoded);
        Station s;
        s.t.settings.setText(key::PrintDocInfoOnPicture, "Yes");
        QVERIFY2(s.login(service.address()), qPrintable(s.failure()));
        const QString id = QString::number(rows::servedEventId(index));
        // The record is fetched straight from the store first, so a wrong stored field value fails
        // before the viewer is involved.
        const PictureRecord record = s.main->store()->fetchPicture(id.toLongLong());
        QVERIFY(record.found);
        QCOMPARE(record.topField, topField);
        QCOMPARE(decompressFlags(record.topField), uint32_t(flags));

        // Focuses the event's row, which showPictureOfFocusedRow acts on.
        s.main->eventList()->setCurrentIndex(s.cell(id, 0));
        int result = -1;
        QSize image, window;
        QString label;
        // The viewer is modal: it is read and closed from inside its loop,
        // once the picture query (on the worker) opened it.
        QTimer poll;
        // Runs inside the viewer's modal loop, reading nothing until the viewer is visible;
        // reject() ends that loop so showPictureOfFocusedRow can return.
        connect(&poll, &QTimer::timeout, s.viewer.get(), [&] {
            if (!s.viewer->isVisible())
                return;
            poll.stop();
            s.viewer->waitForDecode();
            result = s.viewer->decoded().result;
            image = s.viewer->decoded().image.size();
            window = s.viewer->size();
            label = s.viewer->infoLabel()->text();
            s.viewer->reject();
        });
        // Started before the blocking call, because nothing after that call runs until the viewer
        // closes.
        poll.start(5);
        s.main->showPictureOfFocusedRow();
        QCOMPARE(result, 0);
        QCOMPARE(image, decoded);
        // The window is 402 × 374 whatever the decoded size.
        QCOMPARE(window, QSize(402, 374));
        // The label joins the row's shown time and the event's name, Top N, through infoText.
        QCOMPARE(label,
                 ShowPictureForm::infoText(s.cell(id, EventListModel::DateTime).data().toString(),
                                           QStringLiteral("Top %1").arg(topField)));
        QVERIFY(s.doubles.prompts->seen.empty());
    }
    void eventWithoutPicture() {
        Station s;
        QVERIFY2(s.login(service.address()), qPrintable(s.failure()));
        // Event 244 was written without a picture, so the station prompts and the viewer never
        // shows.
        s.main->eventList()->setCurrentIndex(s.cell(QString::number(rows::servedEventId(244)), 0));
        s.main->showPictureOfFocusedRow();
        QCOMPARE(s.doubles.prompts->texts(), QStringList{"No picture is stored with this event."});
        QVERIFY(!s.viewer->isVisible());
    }
    void connectResults_data() {
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("text");
        QTest::newRow("302 wrong password") << true << "wrong"
                                            << "Unknown username or bad password.";
        // Nothing listens on 127.0.0.250 (the test services stay below it).
        QTest::newRow("301 unreachable host")
            << false << "secret"
            << "Host not found. Check TCP/IP connection to KDM Database host.";
    }
    void connectResults() {
        QFETCH(bool, reachable);
        QFETCH(QString, password);
        QFETCH(QString, text);
        Station s;
        // A failed login leaves no connection, no store and no saved username.
        QVERIFY(!s.login(reachable ? service.address() : QStringLiteral("127.0.0.250"), password));
        QCOMPARE(s.doubles.prompts->texts(), QStringList{text});
        QVERIFY(!s.main->connected());
        QVERIFY(s.main->store() == nullptr);
        QCOMPARE(s.t.settings.text(key::Username), QString());
        // The same window logs in once the password is right.
        if (reachable) {
            QVERIFY2(s.login(service.address()), qPrintable(s.failure()));
            QCOMPARE(s.main->model()->rowCount(), 100);
        }
    }
};
DOKVIRA_TEST(RecorderListTest)

// Saving: each case starts an event on the service and finds it, or finds
// nothing new, in the next list fetch.
class RecorderSaveTest : public QObject {
    Q_OBJECT
    RecorderService service;

private slots:
    // One service serves all save cases: saved events accumulate, so each check compares against
    // the newest id read before its own save.
    void initTestCase() {
        QString error;
        QVERIFY2(service.start(error), qPrintable(error));
    }
    void cleanupTestCase() { QCOMPARE(service.stop(), 0); }

    void saveWithEveryFieldEmpty_data() {
        QTest::addColumn<bool>("yes");
        QTest::newRow("yes saves") << true;
        QTest::newRow("no sends nothing") << false;
    }
    void saveWithEveryFieldEmpty() {
        QFETCH(bool, yes);
        Station s;
        QVERIFY2(s.login(service.address()), qPrintable(s.failure()));
        const QString before = s.newest();
        const int64_t requests = service.requests();
        // The prompt double answers the coming confirmation with yes or no.
        s.doubles.prompts->answers = {yes};
        s.dialog->preparePage(NewDocumentForm::NewDocument);
        s.c().button1->click();
        // A document with every field empty triggers one confirmation before anything is sent.
        QCOMPARE(s.doubles.prompts->texts(),
                 QStringList{"Some required information might be missing. Are you sure to save "
                             "this document?"});
        if (!yes) {
            // When declined, the request counter and the newest row are unchanged.
            QCOMPARE(service.requests(), requests);
            QCOMPARE(s.newest(), before);
            return;
        }
        QCOMPARE(s.main->statusText(DokviraMainWindow::LastMessage),
                 QString("Last message: Document saved."));
        QCOMPARE(s.c().status->text(), QString());
        // A larger newest id than before shows that the save reached the list.
        QVERIFY(s.newest().toLongLong() > before.toLongLong());
        // The list stays at 100 rows: the newest 100, with the oldest dropped.
        QCOMPARE(s.main->model()->rowCount(), 100);
        const QString id = s.newest();
        // The time is shown to the second, in yyyy/MM/dd HH:mm:ss form.
        QVERIFY(QRegularExpression("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d$")
                    .match(s.cell(id, EventListModel::DateTime).data().toString())
                    .hasMatch());
        for (int column : {EventListModel::Name, EventListModel::Company, EventListModel::DocId,
                           EventListModel::FreeData})
            QCOMPARE(s.cell(id, column).data().toString(), QString());
        // A saved empty nationality shows as Not specified, like the NULL rows.
        QCOMPARE(s.cell(id, EventListModel::Nationality).data().toString(),
                 QString("Not specified"));
    }
    void savedDocumentIsListedAndFound() {
        Station s;
        QVERIFY2(s.login(service.address()), qPrintable(s.failure()));
        s.dialog->preparePage(NewDocumentForm::NewDocument);
        // The name is typed with the Arabic layout active and the rest with English; the name cell
        // must later carry the Arabic font.
        s.doubles.keyboard->activate(kLayoutArabic);
        s.c().name->setText(u("فاطمة الزهراء"));
        s.doubles.keyboard->activate(kLayoutEnglish);
        s.c().company->setText("Gulf Trading");
        s.c().nationality->setCurrentText("Egyptian");
        // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, and it must come back
        // digit for digit.
        s.c().docId->setText("9007199254740993");
        // Arabic mixed with an accented Latin letter; the empty prompt list below shows the save
        // accepted it without asking.
        s.c().freeData->setText(u("ملاحظة café"));
        s.c().button1->click();
        QVERIFY2(s.doubles.prompts->seen.empty(), qPrintable(s.doubles.prompts->texts().join('|')));
        QCOMPARE(s.c().status->text(), QString("Document saved."));
        const QString id = s.newest();
        QCOMPARE(s.cell(id, EventListModel::Name).data().toString(), u("فاطمة الزهراء"));
        QCOMPARE(s.cell(id, EventListModel::Name).data(Qt::FontRole).value<QFont>(),
                 s.main->arabicFont());
        QCOMPARE(s.cell(id, EventListModel::Company).data().toString(), QString("Gulf Trading"));
        QCOMPARE(s.cell(id, EventListModel::Nationality).data().toString(), QString("Egyptian"));
        QCOMPARE(s.cell(id, EventListModel::DocId).data().toString(), QString("9007199254740993"));
        QCOMPARE(s.cell(id, EventListModel::FreeData).data().toString(), u("ملاحظة café"));

        // The saved name is what the search sends for it.
        s.dialog->preparePage(NewDocumentForm::FindDocument);
        // The search must find exactly the saved row by its Arabic name.
        s.c().findName->setChecked(true);
        s.c().findNameText->setText(u("فاطمة الزهراء"));
        s.c().button1->click();
        QCOMPARE(s.ids(), QStringList{id});
    }
    void saveAndClose_data() {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<bool>("closed");
        // With Yes the dialog closes and its fields keep their text; with an empty setting it
        // stays open and the fields are cleared for the next document.
        QTest::newRow("Yes closes and keeps the fields") << "Yes" << true;
        QTest::newRow("empty stays open for the next") << "" << false;
    }
    void saveAndClose() {
        QFETCH(QString, setting);
        QFETCH(bool, closed);
        Station s;
        s.t.settings.setText(key::SaveAndClose, setting);
        QVERIFY2(s.login(service.address()), qPrintable(s.failure()));
        const QString before = s.newest();
        s.dialog->preparePage(NewDocumentForm::NewDocument);
        s.dialog->show();
        const QString name = QStringLiteral("Close %1").arg(setting);
        s.c().name->setText(name);
        s.c().button1->click();
        QCOMPARE(s.dialog->isVisible(), !closed);
        QCOMPARE(s.c().name->text(), closed ? name : QString());
        QVERIFY(s.newest().toLongLong() > before.toLongLong());
        QCOMPARE(s.cell(s.newest(), EventListModel::Name).data().toString(), name);
    }
    // Characters code page 1256 cannot hold are named before anything is sent.
    void unstorableCharacters_data() {
        QTest::addColumn<bool>("yes");
        QTest::newRow("declined sends nothing") << false;
        QTest::newRow("accepted saves them as ?") << true;
    }
    void unstorableCharacters() {
        QFETCH(bool, yes);
        Station s;
        QVERIFY2(s.login(service.address()), qPrintable(s.failure()));
        const QString before = s.newest();
        const int64_t requests = service.requests();
        s.doubles.prompts->answers = {yes};
        s.dialog->preparePage(NewDocumentForm::NewDocument);
        // ğ, ş, ı and Ş are outside code page 1256, and the prompt must name each of them.
        s.c().name->setText(u("Doğan"));
        s.c().company->setText(u("Işık A.Ş."));
        s.c().button1->click();
        const QString asked = s.doubles.prompts->texts().value(0);
        for (const char* ch : {"ğ", "ş", "ı", "Ş"})
            QVERIFY2(asked.contains(u(ch)), qPrintable(asked));
        if (!yes) {
            QCOMPARE(service.requests(), requests);
            QCOMPARE(s.newest(), before);
            QCOMPARE(s.c().name->text(), u("Doğan"));
            return;
        }
        QVERIFY(s.newest().toLongLong() > before.toLongLong());
        QCOMPARE(s.cell(s.newest(), EventListModel::Name).data().toString(), QString("Do?an"));
        QCOMPARE(s.cell(s.newest(), EventListModel::Company).data().toString(),
                 QString("I??k A.?."));
    }
    // Pasted texts longer than the recorder's fields: what the dialog keeps
    // is what the recorder stores and what a search finds.
    void longTextsKeepWhatTheRecorderStores_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("company");
        // Both texts exceed 32 characters: the Latin name has 38 and the company 40.
        QTest::newRow("latin") << QString("Abdelrahman Mohamed Ibrahim Elsayed") + "xyz"
                               << QString(40, 'C');
        QTest::newRow("arabic") << u("عبد الرحمن محمد إبراهيم السيد الشريف النجار")
                                << u("شركة الخليج العربي للتجارة والمقاولات العامة");
    }
    void longTextsKeepWhatTheRecorderStores() {
        QFETCH(QString, name);
        QFETCH(QString, company);
        QVERIFY(name.size() > 32 && company.size() > 32);
        Station s;
        QVERIFY2(s.login(service.address()), qPrintable(s.failure()));
        s.dialog->preparePage(NewDocumentForm::NewDocument);
        s.dialog->show();
        // Clears the edit and pastes through the system clipboard, as an operator would.
        auto paste = [](QLineEdit* edit, const QString& text) {
            edit->clear();
            QApplication::clipboard()->setText(text);
            edit->paste();
        };
        paste(s.c().name, name);
        QCOMPARE(s.c().name->text(), name.left(32));
        // The status line reports the cut, for example 32 of 38 for the Latin name.
        QVERIFY2(s.c().status->text().contains(QStringLiteral("32 of %1").arg(name.size())),
                 qPrintable(s.c().status->text()));
        paste(s.c().company, company);
        QCOMPARE(s.c().company->text(), company.left(32));
        s.c().button1->click();
        QVERIFY2(s.doubles.prompts->seen.empty(), qPrintable(s.doubles.prompts->texts().join('|')));
        const QString id = s.newest();
        // The list shows the first 32 characters, exactly what the dialog kept.
        QCOMPARE(s.cell(id, EventListModel::Name).data().toString(), name.left(32));
        QCOMPARE(s.cell(id, EventListModel::Company).data().toString(), company.left(32));

        s.dialog->preparePage(NewDocumentForm::FindDocument);
        s.c().findName->setChecked(true);
        // Pasting the full name into the find box must find exactly the one saved row.
        paste(s.c().findNameText, name);
        s.c().button1->click();
        QCOMPARE(s.ids(), QStringList{id});
    }
    void unknownEventTypeIsNotSaved() {
        // Event type 99 is not in the served file: the list is empty and saving is refused with
        // the fields kept.
        Station s(99);
        QVERIFY2(s.login(service.address()), qPrintable(s.failure()));
        QCOMPARE(s.main->model()->rowCount(), 0);
        s.dialog->preparePage(NewDocumentForm::NewDocument);
        s.c().name->setText("Ali");
        s.c().button1->click();
        QCOMPARE(s.doubles.prompts->texts(), QStringList{"Unknown event."});
        QCOMPARE(s.c().status->text(), QString("Failed to save document"));
        QCOMPARE(s.c().name->text(), QString("Ali"));
    }
};
DOKVIRA_TEST(RecorderSaveTest)

// The station against a recorder that stops answering or dies: each case
// gets a service of its own.
class RecorderFaultTest : public QObject {
    Q_OBJECT
    std::unique_ptr<RecorderService> service;

    // Lets a stopped service go on before the station (declared before it)
    // ends, even when a check failed: the station waits for its calls.
    struct Resumer {
        // Declared after the Station, it is destroyed before it, so a paused recorder answers
        // again before the Station's teardown waits on it.
        RecorderService& service;
        ~Resumer() { service.pause(false); }
    };

    // Counts listed rows whose name equals name, to detect a saved document listed twice.
    static int countNamed(const Station& s, const QString& name) {
        int n = 0;
        for (const QString& id : s.ids())
            n += s.cell(id, EventListModel::Name).data().toString() == name;
        return n;
    }
    // File > Connect, answered in the login window with the service's
    // current address; what the window offered comes back.
    static QString connectThroughFileMenu(Station& s, const QString& address) {
        QString offered;
        QTimer poll;
        // Runs inside the login window's modal loop once it is visible: records the user and host
        // it offered, fills in the new address and the password, and connects.
        connect(&poll, &QTimer::timeout, s.loginWindow.get(), [&] {
            if (!s.loginWindow->isVisible())
                return;
            poll.stop();
            offered =
                s.loginWindow->usernameEdit()->text() + "@" + s.loginWindow->hostnameEdit()->text();
            s.loginWindow->hostnameEdit()->setText(address);
            s.loginWindow->passwordEdit()->setText("secret");
            s.loginWindow->connectButton()->click();
        });
        poll.start(5);
        // Returns only after the login window's loop has ended, with offered filled in by the
        // poll.
        s.main->connectAction()->trigger();
        return offered;
    }

private slots:
    void init() {
        // A fresh recorder for every case, because cases pause, slow or kill it.
        service = std::make_unique<RecorderService>();
        QString error;
        QVERIFY2(service->start(error), qPrintable(error));
    }
    void cleanup() {
        // Resumed before the reset, so that a process left paused by a failed case can still be
        // stopped.
        service->pause(false);
        service.reset();
    }

    // A refresh against a stopped recorder: the window thread keeps running
    // its timers, shows the wait, and Cancel ends it with the rows kept.
    void stalledRefreshIsCancelled() {
        Station s;
        const Resumer resume{*service};
        QVERIFY2(s.login(service->address()), qPrintable(s.failure()));
        const QStringList listed = s.ids();
        int ticks = 0;
        // Ticks every 10 ms on the window thread, advancing only while the event loop runs during
        // the blocking refresh.
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, &ticker, [&] { ++ticks; });
        ticker.start(10);
        // Paused after login, so the list is already in place and only the refresh stalls.
        service->pause(true);
        int ticksThen = -1;
        QString busyText;
        bool cancelOffered = false, refreshOff = false;
        Qt::CursorShape cursor = Qt::ArrowCursor;
        // At 300 ms, inside the refresh, samples the busy state and clicks Cancel; 10 or more
        // ticks by then shows that the loop kept running for at least 100 ms.
        QTimer::singleShot(300, s.main.get(), [&] {
            ticksThen = ticks;
            busyText = s.main->statusText(DokviraMainWindow::Unused);
            cancelOffered = !s.main->cancelButton()->isHidden();
            refreshOff = !s.main->connectAction()->isEnabled();
            if (QApplication::overrideCursor())
                cursor = QApplication::overrideCursor()->shape();
            s.main->cancelButton()->click();
        });
        QElapsedTimer clock;
        clock.start();
        s.main->refresh();
        const qint64 waited = clock.elapsed();
        QVERIFY2(ticksThen >= 10,
                 qPrintable(QStringLiteral("%1 ticks, %2 ms, %3")
                                .arg(ticksThen)
                                .arg(waited)
                                .arg(s.main->statusText(DokviraMainWindow::LastMessage))));
        // The refresh returns within 5 s, with the cancel rather than waiting for the recorder.
        QVERIFY2(waited < 5000, qPrintable(QString::number(waited)));
        QVERIFY2(busyText.contains("reading the list"), qPrintable(busyText));
        QVERIFY(cancelOffered);
        QVERIFY(refreshOff);
        QCOMPARE(cursor, Qt::BusyCursor);
        QCOMPARE(s.ids(), listed);
        QCOMPARE(s.main->statusText(DokviraMainWindow::LastMessage),
                 QString("Last message: Refresh cancelled."));
        QVERIFY(!QApplication::overrideCursor());
        QVERIFY(s.main->cancelButton()->isHidden());
        QVERIFY(s.doubles.prompts->seen.empty());
        // The worker's own call ends with the cancel too: a job posted now
        // runs while the recorder is still stopped, long before the
        // statement's 60-second limit would have freed it.
        bool workerFree = false;
        // An empty job posted to the worker; the second function, which sets workerFree, is how
        // the case learns the worker reached it.
        s.main->worker()->post([] {}, [&workerFree] { workerFree = true; });
        QTRY_VERIFY_WITH_TIMEOUT(workerFree, 5000);

        // Answering again, the recorder serves the next refresh.
        service->pause(false);
        // After the resume the same rows come back, since nothing was added.
        s.main->refresh();
        QCOMPARE(s.main->statusText(DokviraMainWindow::LastMessage),
                 QString("Last message: Document list refreshed."));
        QCOMPARE(s.ids(), listed);
    }
    // The store's abort cancels a fetch that waits for the recorder's answer.
    void abortEndsAWaitingFetch() {
        RecorderConnection connection;
        connection.connect("operator", "secret", service->address().toUtf8());
        DbiDocumentStore store(connection.handle());
        // Counts request entries in the recorder's latest trace text.
        auto requests = [&] { return service->command("TRACE last").count(" REQ:"); };
        const qsizetype before = requests();
        // Every answer now comes 1500 ms late.
        QCOMPARE(service->command("SET answer-delay=1500"), QString("OK"));
        std::vector<RawEventRow> rows;
        FetchEnd end = FetchEnd::Complete;
        // The fetch blocks, so it runs on its own thread while this thread aborts it.
        std::thread fetch(
            [&] { end = store.fetchEvents(rows::kServedDocumentType, {}, 100, rows); });
        // The statement's answer comes late; then the first fetch waits.
        QElapsedTimer clock;
        clock.start();
        // Waits up to 10 s for two further requests to reach the recorder before aborting.
        while (requests() < before + 2 && clock.elapsed() < 10000)
            QThread::msleep(10);
        clock.restart();
        store.abort();
        // The waiting fetch is cancelled before its delayed answer was due;
        // closing the cursor afterwards still waits for the recorder.
        bool cancelled = false;
        // The ABORTED entry must appear within 1 s of the abort, before the 1500 ms delay would
        // have answered.
        while (!cancelled && clock.elapsed() < 1000) {
            cancelled = service->command("TRACE last").contains(" ABORTED:");
            QThread::msleep(10);
        }
        fetch.join();
        QVERIFY2(cancelled, qPrintable(service->command("TRACE last")));
        QCOMPARE(end, FetchEnd::Cancelled);
        QVERIFY(rows.empty());
        // The delay is cleared and the connection closed, so the service ends normally in cleanup.
        QCOMPARE(service->command("SET answer-delay=0"), QString("OK"));
        connection.disconnect();
    }
    // A save cannot be cancelled, but the window keeps working while it
    // waits, and the dialog stays until the answer.
    void stalledSaveKeepsTheWindowAlive() {
        Station s;
        const Resumer resume{*service};
        QVERIFY2(s.login(service->address()), qPrintable(s.failure()));
        s.dialog->preparePage(NewDocumentForm::NewDocument);
        s.dialog->show();
        s.c().name->setText("Paused save");
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, &ticker, [&] { ++ticks; });
        ticker.start(10);
        service->pause(true);
        int ticksThen = -1;
        // cancellable starts true, so only a false value read at 300 ms passes.
        bool buttonsOff = false, cancellable = true, stayed = false;
        // At 300 ms, during the save, checks that both buttons are off and the worker job is not
        // cancellable, tries to reject the dialog, then resumes the recorder so the save can
        // finish.
        QTimer::singleShot(300, s.main.get(), [&] {
            ticksThen = ticks;
            buttonsOff = !s.c().button1->isEnabled() && !s.c().button2->isEnabled();
            cancellable = s.main->worker()->cancellable();
            s.dialog->reject();
            stayed = s.dialog->isVisible();
            service->pause(false);
        });
        // Blocks until the save is answered, which needs the resume from the timer.
        s.c().button1->click();
        QVERIFY2(ticksThen >= 10, qPrintable(QString::number(ticksThen)));
        QVERIFY(buttonsOff);
        QVERIFY(!cancellable);
        QVERIFY(stayed);
        QVERIFY2(s.doubles.prompts->seen.empty(), qPrintable(s.doubles.prompts->texts().join('|')));
        QCOMPARE(s.c().status->text(), QString("Document saved."));
        QCOMPARE(s.cell(s.newest(), EventListModel::Name).data().toString(),
                 QString("Paused save"));
    }
    // The recorder stores the event but dies before its answer: the
    // operator learns that the outcome is unknown, finds the document once
    // connected again, and saving it again asks first.
    void unknownOutcomeIsNotDuplicated() {
        Station s;
        QVERIFY2(s.login(service->address()), qPrintable(s.failure()));
        // The recorder now holds back its answers, so the save waits until the crash.
        QCOMPARE(service->command("SET async-answers=never"), QString("OK"));
        const QString name = QStringLiteral("Crash during save");
        s.dialog->preparePage(NewDocumentForm::NewDocument);
        s.dialog->show();
        s.c().name->setText(name);
        // The journal size before the save; any growth means the event is stored.
        const qint64 before = service->journalSize();
        QTimer poll;
        connect(&poll, &QTimer::timeout, &poll, [&] {
            // Stored: the journal is written before the answer would go out,
            // which this setting holds back.
            if (service->journalSize() > before) {
                poll.stop();
                // Crashing only after the journal grew leaves the event on disk while the station
                // never receives an answer.
                service->crash();
            }
        });
        poll.start(20);
        s.c().button1->click();
        // Exactly one prompt, a warning that the outcome is not known; the status says so and the
        // name stays for a retry.
        QCOMPARE(s.doubles.prompts->seen.size(), size_t(1));
        QCOMPARE(s.doubles.prompts->seen[0].kind, QString("warning"));
        QVERIFY2(s.doubles.prompts->seen[0].text.contains("not known"),
                 qPrintable(s.doubles.prompts->seen[0].text));
        QCOMPARE(s.c().status->text(), QString("Save outcome unknown"));
        QCOMPARE(s.c().name->text(), name);
        // Polled, because the lost state can be set after the click returns.
        QTRY_VERIFY(s.main->connectionLost());

        QString error;
        // Relaunched on the same database and data directory, so the stored event is still there;
        // only the address may be new.
        QVERIFY2(service->launch(error), qPrintable(error));
        s.dialog->hide();
        connectThroughFileMenu(s, service->address());
        QVERIFY(!s.main->connectionLost());
        // The event was stored exactly once.
        QCOMPARE(countNamed(s, name), 1);

        // Saving the same fields again must ask first; answering no has to leave a single such
        // row.
        s.doubles.prompts->answers = {false};
        s.dialog->preparePage(NewDocumentForm::NewDocument);
        s.c().button1->click();
        QCOMPARE(s.doubles.prompts->seen.back().kind, QString("confirm"));
        QVERIFY2(s.doubles.prompts->seen.back().text.contains("may already be stored"),
                 qPrintable(s.doubles.prompts->seen.back().text));
        s.main->refresh();
        QCOMPARE(countNamed(s, name), 1);
    }
    // After the recorder died, a refresh and a search say so and keep the
    // rows; File > Connect offers the last user and host and lists again.
    void lostConnectionIsRegained() {
        Station s;
        // Defaults that differ from the login, so the offer check below shows that the last used
        // user and host take their place.
        s.t.settings.setText(key::DefaultUsername, "someone-else");
        s.t.settings.setText(key::DefaultHostname, "elsewhere");
        QVERIFY2(s.login(service->address()), qPrintable(s.failure()));
        const QStringList listed = s.ids();
        const QString lastHost = service->address();
        service->crash();

        // A refresh on a dead recorder keeps the rows, prompts once and sets a lost-connection
        // status.
        s.main->refresh();
        QCOMPARE(s.ids(), listed);
        QCOMPARE(s.main->statusText(DokviraMainWindow::LastMessage),
                 QString("Last message: Connection to the recorder lost."));
        QCOMPARE(s.doubles.prompts->seen.size(), size_t(1));
        QVERIFY2(s.doubles.prompts->texts().value(0).contains("connection to the recorder is lost"),
                 qPrintable(s.doubles.prompts->texts().join('|')));
        s.dialog->preparePage(NewDocumentForm::FindDocument);
        s.c().findName->setChecked(true);
        s.c().findNameText->setText("Ali");
        // A search fails the same way: the list and the unfiltered status stay as they were.
        s.c().button1->click();
        QCOMPARE(s.ids(), listed);
        QCOMPARE(s.main->statusText(DokviraMainWindow::Filtered), QString());

        QString error;
        QVERIFY2(service->launch(error), qPrintable(error));
        // The login window offers operator at the old address, then connects to the new one.
        QCOMPARE(connectThroughFileMenu(s, service->address()), "operator@" + lastHost);
        QVERIFY(s.main->connected());
        QVERIFY(!s.main->connectionLost());
        QCOMPARE(s.ids(), listed);
        QCOMPARE(s.main->statusText(DokviraMainWindow::LastMessage),
                 QString("Last message: Connected again."));
    }
};
DOKVIRA_TEST(RecorderFaultTest)

#include "recorder_tests.moc"
