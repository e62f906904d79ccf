// The main window: the event list, its menus, toolbar and status bar, the
// login loop, and the program state the other windows use.
#pragma once

#include "connection.h"
#include "eventmodel.h"
#include "nationalities.h"
#include "store.h"

#include <QMainWindow>

#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QSystemTrayIcon;
class QTableView;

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
    // Serves the lists from this store instead of a recorder connection.
    void attachStore(std::unique_ptr<DocumentStore> store);

    // Login window until a connection succeeds or the operator cancels.
    void runLoginLoop();
    bool connectDatabase(const QString& user, const QString& password, const QString& host);

    void fetchEvents(int64_t eventTypeId, int maxRows, const QByteArray& filter);
    void fetchEventsUnfiltered() { fetchEvents(m_eventTypeId, m_maxRows, {}); }
    void refresh();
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
    QIcon image(Image i) const { return m_images[i]; }
    const QFont& arabicFont() const { return m_arabicFont; }
    QTableView* eventList() const { return m_list; }
    EventListModel* model() const { return m_model; }
    // The width the last column gets for a list of this width.
    static int lastColumnWidth(int listWidth) { return listWidth - 400; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildActions();
    void buildStatusBar();
    void fitLastColumn();
    void restoreFromTray();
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
    std::unique_ptr<RecorderConnection> m_connection;
    std::unique_ptr<DocumentStore> m_store;

    EventListModel* m_model;
    QTableView* m_list;
    QLabel* m_panels[4] = {};
    QSystemTrayIcon* m_tray;
    LoginForm* m_login = nullptr;
    NewDocumentForm* m_document = nullptr;
    ShowPictureForm* m_viewer = nullptr;
};

} // namespace dokvira
