// Dokvira, the document-check station.
#include "documentform.h"
#include "loginform.h"
#include "mainwindow.h"
#include "prompts.h"
#include "settings.h"
#include "startup.h"
#include "viewer.h"

#include <kdmdci.h>

#include <QApplication>
#include <QLockFile>
#include <QMessageBox>

#include <cstdio>

namespace {

// Whatever a handler lets escape is shown, not fatal.
class DokviraApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        // Only exceptions derived from std::exception are caught; the event then counts as
        // unhandled.
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& e) {
            dokvira::prompts().error(nullptr, QString::fromUtf8(e.what()));
        }
        return false;
    }
};

} // namespace

int main(int argc, char** argv) {
    using namespace dokvira;
    // Checked before the application object exists, since that object cannot be created without a
    // display.
    if (!displayAvailable()) {
        std::fprintf(stderr,
                     "dokvira: no display; start it on an X display or under a virtual "
                     "one: xvfb-run %s\n",
                     argv[0]);
        return 1;
    }
    DokviraApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Dokvira"));
    QCoreApplication::setApplicationName(QStringLiteral("Dokvira"));

    // The library's reported interface version must equal the compiled-in one, or the station
    // stops before any window appears.
    if (static_cast<uint32_t>(DCI_InterfaceVersion()) != kDciInterfaceVersion) {
        QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationFilePath(),
                        QStringLiteral("Invalid interface version of KdmDCI.dll"), QMessageBox::Ok);
        box.setWindowModality(Qt::ApplicationModal);
        box.exec();
        return 1;
    }

    QLockFile instance(instanceLockPath());
    // tryLock(0) fails at once instead of waiting; the lock lasts as long as main runs, and a
    // second start exits with 0.
    if (!instance.tryLock(0)) {
        QMessageBox::information(nullptr, QStringLiteral("Dokvira"),
                                 QStringLiteral("Dokvira already running."));
        return 0;
    }

    QGuiApplication::setApplicationDisplayName(QLatin1String(kAppTitle));
    QString error;
    std::optional<NationalityList> nationalities =
        loadNationalities(QCoreApplication::applicationDirPath(), error);
    if (!nationalities) {
        prompts().error(nullptr, error);
        return 1;
    }

    StationSettings settings;
    // The nationalities move into the main window; the document form keeps a reference taken from
    // it. The forms are declared later, so they are destroyed first.
    DokviraMainWindow main(settings, std::move(*nationalities));
    main.setWindowIcon(QIcon(dokviraLogo().copy(8, 6, 44, 44)));
    LoginForm login(settings, &main);
    NewDocumentForm document(settings, main.nationalities(), &main);
    ShowPictureForm viewer(settings, &main);
    // The forms are handed over before the window is shown.
    main.setForms(&login, &document, &viewer);
    main.show();
    return app.exec();
}
