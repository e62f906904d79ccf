// dokvira_shots OUTDIR: shows every window of the station with demonstration
// data on the current display and saves what the X server shows of each.
// Run it under Xvfb (scripts/screenshots.sh); it never talks to a recorder.
#include "demo_store.h"
#include "documentform.h"
#include "keyboard.h"
#include "loginform.h"
#include "mainwindow.h"
#include "prompts.h"
#include "settings.h"
#include "startup.h"
#include "viewer.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QLineEdit>
#include <QScreen>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <cstdio>

using namespace dokvira;

namespace {

// Replaces every message box with a line on stderr, so nothing modal blocks the run. confirm
// always answers Yes so confirmed actions go ahead.
class PrintedPrompts : public Prompts {
public:
    void error(QWidget*, const QString& t) override { print("error", t); }
    void warning(QWidget*, const QString& t) override { print("warning", t); }
    void information(QWidget*, const QString& t) override { print("information", t); }
    bool confirm(QWidget*, const QString& t) override {
        print("confirm", t);
        return true;
    }

private:
    static void print(const char* kind, const QString& t) {
        std::fprintf(stderr, "%s: %s\n", kind, qPrintable(t));
    }
};

// Runs a nested event loop for ms milliseconds. Pending paints, layouts and window events are
// handled before a capture.
void settle(int ms = 400) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Raised, activated and settled first because grabWindow copies what the screen shows for the
// window, not what the widget would render. On success it prints the path to stdout; on failure it
// reports to stderr and returns false.
bool shoot(QWidget* w, const QString& path) {
    w->raise();
    w->activateWindow();
    settle();
    const QPixmap pix = w->screen()->grabWindow(w->winId());
    if (pix.isNull() || !pix.save(path)) {
        std::fprintf(stderr, "cannot save %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // Exit codes: 2 for wrong usage, 1 for a missing nationality list or any failed capture, and 0
    // otherwise.
    if (argc != 2) {
        std::fprintf(stderr, "usage: dokvira_shots OUTDIR\n");
        return 2;
    }
    QApplication app(argc, argv);
    QGuiApplication::setApplicationDisplayName(QLatin1String(kAppTitle));
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    // Installed before any window exists, so every prompt from here on is printed instead of
    // shown.
    setPrompts(std::make_unique<PrintedPrompts>());

    QString error;
    // The list must lie beside the executable; without it the run stops before any window is
    // built.
    auto nationalities = loadNationalities(QCoreApplication::applicationDirPath(), error);
    if (!nationalities) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    // Settings go to an INI file in a temporary directory that is removed at exit, so the run
    // never touches the user's own settings. EventTypeID 3 matches a type the demo store lists.
    QTemporaryDir dir;
    QSettings store(dir.filePath(QStringLiteral("dokvira.ini")), QSettings::IniFormat);
    StationSettings settings(&store);
    settings.setText(key::EventTypeID, QStringLiteral("3"));
    settings.setText(key::MaxRowCount, QStringLiteral("100"));
    settings.setText(key::Username, QStringLiteral("operator"));
    settings.setText(key::Hostname, QStringLiteral("127.0.0.1"));
    settings.setYes(key::PrintDocInfoOnPicture, true);
    settings.setYes(key::KeepPictureAspectRatio, true);
    settings.setText(key::DefaultInputLanguage, QStringLiteral("Arabic"));

    DokviraMainWindow main(settings, std::move(*nationalities));
    // The login form is captured on its own below, so the main window must not open it when shown.
    main.setLoginOnFirstShow(false);
    main.setWindowIcon(QIcon(dokviraLogo().copy(8, 6, 44, 44)));
    LoginForm login(settings, &main);
    NewDocumentForm document(settings, main.nationalities(), &main);
    ShowPictureForm viewer(settings, &main);
    main.setForms(&login, &document, &viewer);
    // From here on, every fetch of the main window reads the demo store instead of a recorder.
    main.attachStore(std::make_unique<shots::DemoStore>());

    // The display's layouts, switched the way the windows switch them; a
    // layout the display lacks leaves the current one.
    for (const char* layout : {kLayoutArabic, kLayoutTurkish, kLayoutEnglish}) {
        // Each switch is given time to take effect before the input language it produced is
        // printed.
        keyboard().activate(QLatin1String(layout));
        settle(100);
        std::fprintf(stderr, "layout %s: input language %d\n", layout,
                     keyboard().currentLanguage());
    }

    // ok only records failures; every later capture still runs after one fails.
    bool ok = true;
    login.show();
    ok &= shoot(&login, out + QStringLiteral("/login.png"));
    login.hide();

    main.resize(900, 560);
    main.show();
    // The demo store answers at once, so the table is filled before the capture. Row 1 is the
    // second event.
    main.fetchEventsUnfiltered();
    main.fetchEventTypes();
    main.eventList()->selectRow(1);
    ok &= shoot(&main, out + QStringLiteral("/main.png"));

    const QString info = ShowPictureForm::infoText(QStringLiteral("2026/12/12 14:05:09"),
                                                   QString::fromUtf8("محمد عبد الله"));
    viewer.openPicture(shots::DemoStore::documentPicture(QStringLiteral("MUHAMMAD ABDULLAH"),
                                                         QStringLiteral("48213377")),
                       info);
    // The capture waits for decoding to finish so the picture is on screen when grabbed.
    viewer.waitForDecode();
    viewer.resize(viewer.width(), 540);
    ok &= shoot(&viewer, out + QStringLiteral("/viewer.png"));
    viewer.close();

    const auto& c = document.controls();
    // Each page is prepared before show() and filled with sample input afterwards, so the capture
    // shows a filled form.
    document.preparePage(NewDocumentForm::NewDocument);
    document.show();
    c.name->setText(QString::fromUtf8("محمد عبد الله"));
    c.company->setText(QString::fromUtf8("شركة النور"));
    c.nationality->setCurrentText(QStringLiteral("Egyptian"));
    c.docId->setText(QStringLiteral("48213377"));
    c.freeData->setText(QString::fromUtf8("تأشيرة عمل"));
    ok &= shoot(&document, out + QStringLiteral("/page_new.png"));
    document.hide();

    document.preparePage(NewDocumentForm::FindDocument);
    document.show();
    c.findName->setChecked(true);
    c.findNameText->setText(QString::fromUtf8("فاطمة"));
    c.findFrom->setChecked(true);
    ok &= shoot(&document, out + QStringLiteral("/page_find.png"));
    document.hide();

    document.preparePage(NewDocumentForm::General);
    document.show();
    ok &= shoot(&document, out + QStringLiteral("/page_general.png"));
    document.hide();

    // setYes with false stores an empty value, which isYes reads as not "Yes".
    settings.setYes(key::PrintDocInfoOnPicture, false);
    return ok ? 0 : 1;
}
