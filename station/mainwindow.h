// The main window: the event list, its menus, toolbar and status bar, the
// login loop, and the program state the other windows use.
#pragma once

#include "connection.h"
#include "eventmodel.h"
#include "nationalities.h"
#include "store.h"
#include "worker.h"

#include <QMainWindow>

#include <memory>
#include <optional>
#include <vector>

class QAction;
class QLabel;
class QSystemTrayIcon;
class QTableView;
class QToolButton;

namespace dokvira {

class LoginForm;
class NewDocumentForm;
class ShowPictureForm;
class StationSettings;

inline constexpr const char* kAppTitle = "Dokvira v1.0";

class DokviraMainWindow : public QMainWindow {
    Q_OBJECT
public:
    enum StatusPanel { RecordCount, LastMessage, Filtered, Unused };
    // Image list positions the windows use.
    enum Image { ImgRefresh, ImgFind, ImgEvent, ImgSave, ImgOptions, ImgAbout, ImgCount };

    DokviraMainWindow(StationSettings& settings, NationalityList nationalities,
                      QWidget* parent = nullptr);
    ~DokviraMainWindow() override;

    void setForms(LoginForm* login, NewDocumentForm* document, ShowPictureForm* viewer);
    // Off: the first showing does not open the login window (tests, screenshots).
    void setLoginOnFirstShow(bool on) { m_loginOnShow = on; }
    // Serves the lists from this store instead of a recorder connection; its
    // calls run on the worker like a recorder's.
    void attachStore(std::unique_ptr<DocumentStore> store);

    // Login window until a connection succeeds or the operator cancels.
    void runLoginLoop();
    bool connectDatabase(const QString& user, const QString& password, const QString& host);
    // File > Connect: the login window with the last user and host, until a
    // connection succeeds or the operator cancels; the program goes on either way.
    void connectAgain();

    // True when the list now shows the fetched rows; a cancelled fetch or a
    // lost connection keeps the rows shown.
    bool fetchEvents(int64_t eventTypeId, int maxRows, const QByteArray& filter);
    bool fetchEventsUnfiltered() { return fetchEvents(m_eventTypeId, m_maxRows, {}); }
    void refresh();
    // Gives up waiting for a cancellable recorder call (the Cancel button).
    void cancelRecorderCall() { m_worker->cancel(); }
    bool fetchEventTypes();
    void showPictureOfFocusedRow();
    void openDocumentPage(int page);

    void setLastMessage(const QString& text);
    QString statusText(StatusPanel panel) const;

    StationSettings& settings() { return m_settings; }
    const NationalityList& nationalities() const { return m_nationalities; }
    DocumentStore* store() const { return m_store.get(); }
    int64_t eventTypeId() const { return m_eventTypeId; }
    void setEventTypeId(int64_t id);
    int maxRows() const { return m_maxRows; }
    bool unconfigured() const { return m_unconfigured; }
    bool connected() const { return m_connected; }
    // Set when a fetch found the connection gone, until a connect succeeds.
    bool connectionLost() const { return m_lost; }
    RecorderWorker* worker() const { return m_worker; }
    QToolButton* cancelButton() const { return m_cancelButton; }
    QAction* connectAction() const { return m_connectAction; }
    QIcon image(Image i) const { return m_images[i]; }
    const QFont& arabicFont() const { return m_arabicFont; }
    QTableView* eventList() const { return m_list; }
    EventListModel* model() const { return m_model; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void buildActions();
    void buildStatusBar();
    void restoreFromTray();
    void attachShared(std::shared_ptr<DocumentStore> store);
    void busyChanged();
    void reportConnectionLost();
    void saveOutcomeUnknown();
    void refreshWhenAnswering(int attemptsLeft);
    void documentSaved();
    void optionsSaved(int64_t eventTypeId);
    void aboutBox();

    StationSettings& m_settings;
    NationalityList m_nationalities;
    QFont m_arabicFont;
    std::vector<QIcon> m_images;
    int64_t m_eventTypeId = -1;
    int m_maxRows = 0;
    bool m_unconfigured = false;
    bool m_connected = false;
    bool m_loginOnShow = true;
    bool m_shownOnce = false;
    bool m_lost = false;
    // Replaced lists count up, so that a late background refresh cannot
    // overwrite a newer list.
    uint64_t m_listGeneration = 0;
    RecorderWorker* m_worker;
    std::shared_ptr<RecorderConnection> m_connection;
    std::unique_ptr<WorkerDocumentStore> m_store;
    std::vector<QAction*> m_recorderActions; // off while a call waits
    QAction* m_connectAction = nullptr;
    QToolButton* m_cancelButton = nullptr;

    EventListModel* m_model;
    QTableView* m_list;
    QLabel* m_panels[4] = {};
    QSystemTrayIcon* m_tray;
    LoginForm* m_login = nullptr;
    NewDocumentForm* m_document = nullptr;
    ShowPictureForm* m_viewer = nullptr;
};

} // namespace dokvira
