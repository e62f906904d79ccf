/*
 * Builds the main window around a table of events and keeps its menus, toolbar, pop-up menu and
 * status panels in step with a recorder connection. Recorder calls go through a
 * WorkerDocumentStore bound to one RecorderWorker; the worker's busyChanged signal disables every
 * recorder action and shows a Cancel button while a cancellable call waits. After the first
 * showing, a login loop connects, and each later connect hands the old connection to the worker to
 * end there. A save with an unknown outcome starts background refreshes, which the list generation
 * counter keeps from overwriting a newer list. Closing asks first, refuses while a call waits, and
 * disconnects on the worker; minimising moves the window to the tray when one exists.
 */
#include "mainwindow.h"

#include "cp1256.h"
#include "dbi.h"
#include "documentform.h"
#include "keyboard.h"
#include "loginform.h"
#include "prompts.h"
#include "settings.h"
#include "viewer.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QStatusBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace dokvira {

namespace {

// Rows separated by horizontal lines only.
class RowLineDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Paints the item as usual, then a Midlight line along the cell's bottom edge; with the grid
    // off these lines are the only row separators. save/restore keeps the pen change from reaching
    // the next item painted.
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyledItemDelegate::paint(painter, option, index);
        painter->save();
        painter->setPen(option.palette.color(QPalette::Midlight));
        painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
        painter->restore();
    }
};

} // namespace

// m_worker is made in the initialiser list because the busyChanged connection and the Escape and
// Cancel handlers set up below use it.
DokviraMainWindow::DokviraMainWindow(StationSettings& settings, NationalityList nationalities,
                                     QWidget* parent)
    : QMainWindow(parent), m_settings(settings), m_nationalities(std::move(nationalities)),
      m_worker(new RecorderWorker(this)) {
    setWindowTitle(QLatin1String(kAppTitle));
    setMinimumSize(700, 480);
    m_arabicFont = arabicDisplayFont();

    QStyle* s = style();
    // The order must match the Image enum, because m_images is indexed by its values: ImgRefresh
    // is 0, ImgFind 1, ImgEvent 2, ImgSave 3, ImgOptions 4, ImgAbout 5.
    m_images = {s->standardIcon(QStyle::SP_BrowserReload),
                s->standardIcon(QStyle::SP_FileDialogContentsView),
                s->standardIcon(QStyle::SP_FileIcon),
                s->standardIcon(QStyle::SP_DialogSaveButton),
                s->standardIcon(QStyle::SP_FileDialogDetailedView),
                s->standardIcon(QStyle::SP_MessageBoxInformation)};

    m_model = new EventListModel(this);
    m_model->setArabicFont(m_arabicFont);
    m_model->setTimeIcon(m_images[ImgEvent]);
    m_list = new QTableView(this);
    m_list->setModel(m_model);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setShowGrid(false);
    m_list->setItemDelegate(new RowLineDelegate(m_list));
    m_list->setWordWrap(false);
    m_list->verticalHeader()->hide();
    QHeaderView* header = m_list->horizontalHeader();
    header->setSectionsMovable(true);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setSectionsClickable(false);
    header->setSortIndicatorShown(true);
    // The indicator is only drawn. Sections are not clickable and sorting is not enabled here, so
    // the view keeps rows in the order the model gives them.
    header->setSortIndicator(EventListModel::DateTime, Qt::DescendingOrder);
    header->setHighlightSections(false);
    // Widths are set before the last section is made to stretch, so each column starts at its
    // model default.
    for (int c = 0; c < EventListModel::ColumnCount; ++c)
        m_list->setColumnWidth(c, EventListModel::defaultWidth(c));
    // The last column takes what the others leave, so that the list fits its
    // window without a horizontal scrollbar.
    header->setStretchLastSection(true);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    setCentralWidget(m_list);
    // A double click shows the picture of the current row, which the click has just set.
    connect(m_list, &QTableView::doubleClicked, this, &DokviraMainWindow::showPictureOfFocusedRow);

    buildActions();
    buildStatusBar();
    connect(m_worker, &RecorderWorker::busyChanged, this, &DokviraMainWindow::busyChanged);

    m_tray = new QSystemTrayIcon(this);
    // Falls back to the event icon when no window icon has been set.
    m_tray->setIcon(windowIcon().isNull() ? m_images[ImgEvent] : windowIcon());
    m_tray->setToolTip(QLatin1String(kAppTitle));
    connect(m_tray, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                    restoreFromTray();
            });

    // The type id and the row limit are read once here. Later changes arrive through
    // setEventTypeId; m_unconfigured is set again by fetchEvents when the id is negative.
    m_eventTypeId = m_settings.eventTypeId();
    m_maxRows = m_settings.maxRowCount();
    m_unconfigured = false;
    resize(800, 520);
}

DokviraMainWindow::~DokviraMainWindow() = default;

void DokviraMainWindow::buildActions() {
    // Makes an action owned by the window, sets its shortcut only when one is given, and connects
    // triggered to the slot.
    auto action = [this](const QString& text, const QKeySequence& key, auto slot) {
        auto* a = new QAction(text, this);
        if (!key.isEmpty())
            a->setShortcut(key);
        connect(a, &QAction::triggered, this, slot);
        return a;
    };
    QAction* save = action(QStringLiteral("&Save..."), QKeySequence(Qt::CTRL | Qt::Key_S),
                           [this] { openDocumentPage(NewDocumentForm::NewDocument); });
    QAction* find = action(QStringLiteral("&Find..."), QKeySequence(Qt::CTRL | Qt::Key_F),
                           [this] { openDocumentPage(NewDocumentForm::FindDocument); });
    QAction* exit =
        action(QStringLiteral("E&xit"), QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { close(); });
    QAction* picture = action(QStringLiteral("&Picture"), QKeySequence(Qt::Key_Return),
                              [this] { showPictureOfFocusedRow(); });
    // Replaces the single Return shortcut with Return and the keypad Enter, so either key shows
    // the picture.
    picture->setShortcuts({QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)});
    QAction* refresh =
        action(QStringLiteral("&Refresh"), QKeySequence(Qt::Key_F5), [this] { this->refresh(); });
    QAction* options = action(QStringLiteral("&Options..."), QKeySequence(Qt::CTRL | Qt::Key_O),
                              [this] { openDocumentPage(NewDocumentForm::General); });
    QAction* about = action(QStringLiteral("&About..."), QKeySequence(), [this] { aboutBox(); });
    m_connectAction =
        action(QStringLiteral("&Connect..."), QKeySequence(), [this] { connectAgain(); });

    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    file->addAction(m_connectAction);
    file->addSeparator();
    file->addAction(save);
    file->addAction(find);
    file->addSeparator();
    file->addAction(exit);
    QMenu* view = menuBar()->addMenu(QStringLiteral("&View"));
    view->addAction(picture);
    view->addAction(refresh);
    QMenu* tools = menuBar()->addMenu(QStringLiteral("&Tools"));
    tools->addAction(options);
    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    help->addAction(about);

    QToolBar* bar = addToolBar(QStringLiteral("Toolbar"));
    bar->setObjectName(QStringLiteral("toolbar"));
    bar->setMovable(false);
    // Toolbar buttons are separate actions that forward triggered to their menu action, so both
    // run one slot. Because each has its own enabled state, each is listed in m_recorderActions as
    // well.
    auto tool = [&](Image img, const QString& hint, QAction* target) {
        QAction* a = bar->addAction(m_images[img], hint);
        a->setToolTip(hint);
        a->setStatusTip(hint);
        connect(a, &QAction::triggered, target, &QAction::trigger);
        return a;
    };
    QAction* toolSave = tool(ImgSave, QStringLiteral("Save"), save);
    QAction* toolFind = tool(ImgFind, QStringLiteral("Find"), find);
    QAction* toolRefresh = tool(ImgRefresh, QStringLiteral("Refresh/Clear filter"), refresh);
    QAction* toolOptions = tool(ImgOptions, QStringLiteral("Options"), options);
    bar->addSeparator();
    tool(ImgAbout, QStringLiteral("About"), about);

    // Escape closes like Ctrl+Q; both ask first. While a recorder call that
    // can be cancelled waits, Escape cancels it instead.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, [this] {
        // Only a call that the worker reports as cancellable is cancelled; otherwise Escape goes
        // through closeEvent and its question.
        if (m_worker->cancellable())
            m_worker->cancel();
        else
            close();
    });

    // The list's pop-up. Its F5 and Enter are shown for reference; the
    // window's own actions carry those keys.
    auto* popup = new QMenu(this);
    QAction* popRefresh =
        popup->addAction(QStringLiteral("&Refresh"), this, [this] { this->refresh(); });
    // WidgetShortcut confines the key to the menu widget itself, so it does not compete with the
    // window's F5 action.
    popRefresh->setShortcut(QKeySequence(Qt::Key_F5));
    popRefresh->setShortcutContext(Qt::WidgetShortcut);
    QAction* popShow = popup->addAction(QStringLiteral("&Show picture"), this,
                                        [this] { showPictureOfFocusedRow(); });
    popShow->setShortcut(QKeySequence(Qt::Key_Return));
    popShow->setShortcutContext(Qt::WidgetShortcut);
    popup->setDefaultAction(popShow);
    QAction* clearFilter =
        popup->addAction(QStringLiteral("&Clear filter"), this, [this] { this->refresh(); });
    // Ctrl+Z is added to the list with WidgetWithChildrenShortcut, so it works whenever the list
    // has focus. It runs refresh, which fetches without a filter.
    clearFilter->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z));
    clearFilter->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    m_list->addAction(clearFilter);
    // Every action that reaches the store is listed here so that busyChanged can switch them off
    // together. Exit and About stay on, and the Escape shortcut is not an action here, so it can
    // still cancel.
    m_recorderActions = {save,       find,        picture,     refresh,         options,
                         popRefresh, popShow,     clearFilter, m_connectAction, toolSave,
                         toolFind,   toolRefresh, toolOptions};
    // A right click on a row makes it current first, so Show picture acts on the clicked row; a
    // click on empty space keeps the current row. pos is in viewport coordinates, hence the
    // viewport's mapToGlobal.
    connect(m_list, &QWidget::customContextMenuRequested, this, [this, popup](const QPoint& pos) {
        const QModelIndex index = m_list->indexAt(pos);
        if (index.isValid())
            m_list->setCurrentIndex(index);
        popup->popup(m_list->viewport()->mapToGlobal(pos));
    });
}

void DokviraMainWindow::buildStatusBar() {
    // Indexed by StatusPanel: RecordCount 150, LastMessage 250, Filtered 50 and Unused 50 pixels
    // at least.
    const int widths[4] = {150, 250, 50, 50};
    for (int i = 0; i < 4; ++i) {
        m_panels[i] = new QLabel(this);
        m_panels[i]->setMinimumWidth(widths[i]);
        m_panels[i]->setFrameShape(QFrame::StyledPanel);
        // The last, otherwise unused panel takes the width left.
        statusBar()->addWidget(m_panels[i], i == Unused ? 1 : 0);
    }
    m_panels[Filtered]->setAlignment(Qt::AlignCenter);
    m_panels[LastMessage]->setText(QStringLiteral("Last message:"));
    // The otherwise unused panel tells what the recorder is asked while it
    // does not answer, beside the button that gives up waiting.
    m_panels[Unused]->setObjectName(QStringLiteral("busy"));
    // Added after the four panels and hidden until busyChanged finds a cancellable call waiting.
    m_cancelButton = new QToolButton(this);
    m_cancelButton->setText(QStringLiteral("Cancel"));
    m_cancelButton->setToolTip(QStringLiteral("Stop waiting for the recorder (Esc)"));
    m_cancelButton->setVisible(false);
    connect(m_cancelButton, &QToolButton::clicked, this, [this] { m_worker->cancel(); });
    statusBar()->addWidget(m_cancelButton);
}

void DokviraMainWindow::busyChanged() {
    // Panel text comes from the worker on every change. The button needs both busy and
    // cancellable, so a non-cancellable connect shows only the text.
    const bool busy = m_worker->busy();
    m_panels[Unused]->setText(m_worker->busyText());
    m_cancelButton->setVisible(busy && m_worker->cancellable());
    for (QAction* a : m_recorderActions)
        a->setEnabled(!busy);
}

// Each call connects the form's signals again, so a second call with the same form makes every
// signal run its slot twice. A null document form leaves the store, the icons and the signals
// unset.
void DokviraMainWindow::setForms(LoginForm* login, NewDocumentForm* document,
                                 ShowPictureForm* viewer) {
    m_login = login;
    m_document = document;
    m_viewer = viewer;
    if (!m_document)
        return;
    m_document->setStore(m_store.get());
    m_document->setEventTypeId(m_eventTypeId);
    connect(m_document, &NewDocumentForm::outcomeUnknown, this,
            &DokviraMainWindow::saveOutcomeUnknown);
    // An empty type list is passed only when a store is present; fetchEventTypes passes the
    // fetched names later.
    if (m_store)
        m_document->setEventTypes({});
    m_document->setPageIcon(NewDocumentForm::NewDocument, m_images[ImgSave]);
    m_document->setPageIcon(NewDocumentForm::FindDocument, m_images[ImgFind]);
    m_document->setPageIcon(NewDocumentForm::General, m_images[ImgOptions]);
    connect(m_document, &NewDocumentForm::saved, this, &DokviraMainWindow::documentSaved);
    connect(m_document, &NewDocumentForm::lastMessage, this, &DokviraMainWindow::setLastMessage);
    connect(m_document, &NewDocumentForm::searchRequested, this,
            [this](const QByteArray& filter) { fetchEvents(m_eventTypeId, m_maxRows, filter); });
    connect(m_document, &NewDocumentForm::optionsSaved, this, &DokviraMainWindow::optionsSaved);
}

void DokviraMainWindow::setEventTypeId(int64_t id) {
    m_eventTypeId = id;
    // Keeps the form's copy of the type id equal to the window's.
    if (m_document)
        m_document->setEventTypeId(id);
}

void DokviraMainWindow::documentSaved() {
    setLastMessage(QStringLiteral("Document saved."));
    // An unfiltered reload, so the new document appears and any filter is dropped.
    fetchEventsUnfiltered();
}

void DokviraMainWindow::optionsSaved(int64_t eventTypeId) {
    setEventTypeId(eventTypeId);
    refresh();
}

void DokviraMainWindow::attachStore(std::unique_ptr<DocumentStore> store) {
    // A null pointer gives an empty shared pointer, which detaches the store; closeEvent relies on
    // this.
    attachShared(std::shared_ptr<DocumentStore>(std::move(store)));
}

void DokviraMainWindow::attachShared(std::shared_ptr<DocumentStore> store) {
    // Replacing m_store destroys the previous wrapper here. Its inner store lives on only while a
    // queued worker task still holds a reference to it.
    m_store = store ? std::make_unique<WorkerDocumentStore>(std::move(store), *m_worker) : nullptr;
    // m_connected follows whether a store is present, not whether a recorder connection exists.
    m_connected = m_store != nullptr;
    m_lost = false;
    if (m_document) {
        m_document->setStore(m_store.get());
        if (m_store)
            m_document->setEventTypes({});
    }
}

void DokviraMainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // The login runs once, after the first showing. The zero timer lets the window finish showing
    // before the modal login window opens.
    if (!m_shownOnce) {
        m_shownOnce = true;
        if (m_loginOnShow)
            QTimer::singleShot(0, this, &DokviraMainWindow::runLoginLoop);
    }
}

void DokviraMainWindow::runLoginLoop() {
    if (!m_login)
        return;
    // Loops until connectDatabase makes m_connected true through attachShared. A failed attempt
    // leaves the login window open with the password selected.
    do {
        if (m_login->exec() != QDialog::Accepted) {
            // Cancel ends the program without the exit question.
            QCoreApplication::exit(0);
            return;
        }
        QApplication::setOverrideCursor(Qt::WaitCursor);
        const bool ok =
            connectDatabase(m_login->username(), m_login->password(), m_login->hostname());
        QApplication::restoreOverrideCursor();
        if (ok) {
            keyboard().activate(layoutOfLanguageName(m_settings.text(key::DefaultInputLanguage)));
        } else {
            m_login->selectPassword();
        }
    } while (!m_connected);
    // fetchEvents sets m_unconfigured during the connect when the saved type id is negative, so
    // the options page opens right after login.
    if (m_unconfigured)
        openDocumentPage(NewDocumentForm::General);
}

bool DokviraMainWindow::connectDatabase(const QString& user, const QString& password,
                                        const QString& host) {
    // The connection and the flag are shared pointers so that the task running on the worker and
    // this function see the same objects.
    auto connection = std::make_shared<RecorderConnection>();
    auto connected = std::make_shared<bool>(false);
    try {
        const QByteArray u = user.toUtf8(), p = password.toUtf8(), h = host.toUtf8();
        // The handle is the worker's from here on; a connect cannot be given up.
        m_worker->run(QStringLiteral("Recorder: connecting..."), false,
                      [connection, connected, u, p, h] {
                          // connected is set between the connect and the notification setup, so
                          // the handler below can tell which of the two threw.
                          connection->connect(u, p, h);
                          *connected = true;
                          connection->setUpNotifications();
                      });
        // User and host are stored only after run has returned without throwing.
        m_settings.setText(key::Username, user);
        m_settings.setText(key::Hostname, host);
    } catch (const EDbConnectFailed& e) {
        prompts().error(this, e.message());
        return false;
    } catch (const EDBI& e) {
        // The login window comes back; the library's reason goes to the log.
        if (*connected) {
            m_settings.setText(key::Username, user);
            m_settings.setText(key::Hostname, host);
        }
        qWarning("connect failed: %s", e.what());
        return false;
    }
    // The previous connection, if any, ends on the worker after the calls
    // still queued there.
    if (m_connection || m_store) {
        // The old connection and the old inner store move into a task posted to the worker. There
        // the store is released before disconnect runs; the empty second function adds no
        // follow-up work.
        std::shared_ptr<RecorderConnection> old = std::move(m_connection);
        std::shared_ptr<DocumentStore> oldStore = m_store ? m_store->inner() : nullptr;
        m_store.reset();
        m_worker->post(
            [old = std::move(old), oldStore = std::move(oldStore)]() mutable {
                oldStore.reset();
                if (old)
                    old->disconnect();
                old.reset();
            },
            [] {});
    }
    m_connection = connection;
    // The store keeps the connection alive for as long as a call uses it.
    attachShared(std::shared_ptr<DocumentStore>(new DbiDocumentStore(connection->handle()),
                                                [connection](DocumentStore* s) { delete s; }));
    // Their results are not checked: the connect counts as made even if these fetches fail.
    fetchEventsUnfiltered();
    fetchEventTypes();
    return true;
}

bool DokviraMainWindow::fetchEvents(int64_t eventTypeId, int maxRows, const QByteArray& filter) {
    // A negative id marks the station unconfigured, but the fetch still goes on with that id.
    if (eventTypeId < 0)
        m_unconfigured = true;
    std::vector<RawEventRow> raw;
    // Without a store raw stays empty, so the list is cleared and the count reads 0. Failed, like
    // Complete, replaces the list with whatever raw holds.
    if (m_store) {
        switch (m_store->fetchEvents(eventTypeId, filter, maxRows, raw)) {
        case FetchEnd::Cancelled:
            setLastMessage(QStringLiteral("Refresh cancelled."));
            return false;
        case FetchEnd::ConnectionLost:
            reportConnectionLost();
            return false;
        case FetchEnd::Complete:
        case FetchEnd::Failed:
            break;
        }
    }
    m_panels[Filtered]->setText(filter.isEmpty() ? QString() : QStringLiteral("Filtered"));
    // Any background refresh posted before this point now finds a different generation and leaves
    // this list alone.
    ++m_listGeneration;
    std::vector<EventRow> rows;
    rows.reserve(raw.size());
    for (const RawEventRow& r : raw)
        rows.push_back(toEventRow(r, m_nationalities));
    m_model->setRows(std::move(rows));
    m_panels[RecordCount]->setText(
        QStringLiteral("Showing last %1 record(s)").arg(m_model->rowCount()));
    // Selecting the first row gives Enter and Show picture a row to act on; an empty list leaves
    // no row current.
    if (m_model->rowCount() > 0)
        m_list->setCurrentIndex(m_model->index(0, 0));
    return true;
}

void DokviraMainWindow::refresh() {
    if (fetchEventsUnfiltered())
        setLastMessage(QStringLiteral("Document list refreshed."));
}

void DokviraMainWindow::reportConnectionLost() {
    const bool first = !m_lost;
    m_lost = true;
    setLastMessage(QStringLiteral("Connection to the recorder lost."));
    // The dialog always appears on the first loss. After that it appears only while the window is
    // active; otherwise just the status panel changes.
    if (first || isActiveWindow())
        prompts().error(this, QStringLiteral("The connection to the recorder is lost. The list "
                                             "still shows what was read before.\n"
                                             "Use File > Connect... to connect again."));
}

void DokviraMainWindow::saveOutcomeUnknown() {
    setLastMessage(QStringLiteral("Save outcome unknown."));
    // Up to 5 background fetches, each failure followed by a retry one second later.
    refreshWhenAnswering(5);
}

// The fetch runs on the worker with copies of the type id, the row limit and the inner store, so
// the window stays usable. The second function reads the results through the shared pointers.
// Trace with 5: a failed answer queues 4 a second later, and so on down to 1; the call with 0
// returns at once, so there are at most 5 fetches. A cancelled fetch also retries, because only
// Complete counts.
void DokviraMainWindow::refreshWhenAnswering(int attemptsLeft) {
    if (!m_store || attemptsLeft <= 0)
        return;
    // In the background: the operator may go on while the recorder is silent.
    std::shared_ptr<DocumentStore> store = m_store->inner();
    auto raw = std::make_shared<std::vector<RawEventRow>>();
    auto end = std::make_shared<FetchEnd>(FetchEnd::Failed);
    const int64_t typeId = m_eventTypeId;
    const int maxRows = m_maxRows;
    const uint64_t generation = m_listGeneration;
    m_worker->post([store, raw, end, typeId,
                    maxRows] { *end = store->fetchEvents(typeId, {}, maxRows, *raw); },
                   [this, store, raw, end, generation, attemptsLeft] {
                       // Comparing inner stores detects a reconnect since the post; a reconnect
                       // has already fetched its own list.
                       if (!m_store || m_store->inner() != store)
                           return; // connected anew: that fetched the list
                       if (*end == FetchEnd::ConnectionLost) {
                           m_lost = true;
                           setLastMessage(QStringLiteral("Connection to the recorder lost."));
                           return;
                       }
                       if (*end != FetchEnd::Complete) {
                           QTimer::singleShot(1000, this, [this, attemptsLeft] {
                               refreshWhenAnswering(attemptsLeft - 1);
                           });
                           return;
                       }
                       // Unlike fetchEvents, this neither selects the first row nor keeps a
                       // filter, because the fetch had none.
                       if (generation != m_listGeneration)
                           return; // the operator fetched a newer list meanwhile
                       ++m_listGeneration;
                       std::vector<EventRow> rows;
                       for (const RawEventRow& r : *raw)
                           rows.push_back(toEventRow(r, m_nationalities));
                       m_panels[Filtered]->clear();
                       m_model->setRows(std::move(rows));
                       m_panels[RecordCount]->setText(
                           QStringLiteral("Showing last %1 record(s)").arg(m_model->rowCount()));
                       setLastMessage(QStringLiteral("Document list refreshed."));
                   });
}

void DokviraMainWindow::connectAgain() {
    if (!m_login)
        return;
    // The login window offers the last connection only during this loop. Cancelling leaves the
    // current connection and list as they are.
    m_login->setOfferLastConnection(true);
    for (;;) {
        if (m_login->exec() != QDialog::Accepted)
            break;
        if (connectDatabase(m_login->username(), m_login->password(), m_login->hostname())) {
            keyboard().activate(layoutOfLanguageName(m_settings.text(key::DefaultInputLanguage)));
            setLastMessage(QStringLiteral("Connected again."));
            break;
        }
        m_login->selectPassword();
    }
    m_login->setOfferLastConnection(false);
}

bool DokviraMainWindow::fetchEventTypes() {
    // False without a store or when the store's fetch fails; the form's list then stays as it was.
    if (!m_store)
        return false;
    QStringList types;
    if (!m_store->fetchEventTypes(types))
        return false;
    if (m_document)
        m_document->setEventTypes(types);
    return true;
}

void DokviraMainWindow::showPictureOfFocusedRow() {
    // Ends quietly when there is no row at the current index, no store or no viewer.
    const EventRow* row = m_model->rowAt(m_list->currentIndex().row());
    if (!row || !m_store || !m_viewer)
        return;
    bool ok = false;
    // The event id is text in the row and must parse as a whole integer before it is sent.
    const qlonglong id = row->eventId.toLongLong(&ok);
    if (!ok) {
        prompts().error(this,
                        QStringLiteral("'%1' is not a valid integer value.").arg(row->eventId));
        return;
    }
    PictureRecord picture;
    try {
        picture = m_store->fetchPicture(id);
    } catch (const EDBICmdAborted&) {
        setLastMessage(QStringLiteral("Picture request cancelled."));
        return;
    } catch (const EDBI& e) {
        // A failure with the store no longer connected is reported as a lost connection rather
        // than as the library's message.
        if (m_store && !m_store->isConnected()) {
            reportConnectionLost();
            return;
        }
        prompts().error(this,
                        e.message().isEmpty() ? QStringLiteral("Command aborted.") : e.message());
        return;
    }
    if (!picture.found) {
        prompts().information(this, QStringLiteral("No picture is stored with this event."));
        return;
    }
    // The name is stored as CP1256 bytes and is converted for display.
    m_viewer->showPicture(picture, ShowPictureForm::infoText(row->time, fromCp1256(row->name)));
}

void DokviraMainWindow::openDocumentPage(int page) {
    // The int is cast straight to Page, so callers pass one of NewDocumentForm's page values.
    if (m_document)
        m_document->openPage(static_cast<NewDocumentForm::Page>(page));
}

void DokviraMainWindow::setLastMessage(const QString& text) {
    m_panels[LastMessage]->setText(QStringLiteral("Last message: ") + text);
}

// panel must be one of the four StatusPanel values; m_panels has exactly four entries.
QString DokviraMainWindow::statusText(StatusPanel panel) const {
    return m_panels[panel]->text();
}

void DokviraMainWindow::closeEvent(QCloseEvent* event) {
    // A refused close only leaves a message; the operator has to close again after the call ends.
    if (m_worker->busy()) {
        // A call still waits inside this window's event loop.
        setLastMessage(QStringLiteral("Waiting for the recorder; close again after it answered."));
        event->ignore();
        return;
    }
    if (!prompts().confirm(this, QStringLiteral("Are you sure you want to exit?"))) {
        event->ignore();
        return;
    }
    // The list is emptied and the store detached before the disconnect, so no action or form still
    // reaches the store.
    m_model->setRows({});
    // The local reference keeps the inner store alive across attachStore. With a connection it is
    // released before the disconnect is queued; otherwise it goes at the end of the function.
    std::shared_ptr<DocumentStore> store = m_store ? m_store->inner() : nullptr;
    attachStore(nullptr);
    if (std::shared_ptr<RecorderConnection> connection = std::move(m_connection)) {
        // Queued behind whatever the worker still does; the window keeps
        // painting meanwhile.
        store.reset();
        m_worker->run(QStringLiteral("Recorder: disconnecting..."), false,
                      [connection] { connection->disconnect(); });
    }
    m_connected = false;
    event->accept();
}

void DokviraMainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Acts only on a change into the minimised state; every other change and every other event
    // passes through unchanged.
    if (event->type() != QEvent::WindowStateChange || !(windowState() & Qt::WindowMinimized))
        return;
    // Without a notification area the window stays on the task bar, so it
    // can always be found again.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    if (!windowIcon().isNull())
        m_tray->setIcon(windowIcon());
    m_tray->show();
    // The hide is deferred until this event has been handled, so the window is not hidden in the
    // middle of its own state change.
    QTimer::singleShot(0, this, &QWidget::hide);
}

void DokviraMainWindow::restoreFromTray() {
    // showNormal undoes both the hide and the minimise; the tray icon goes away once the window is
    // back.
    showNormal();
    raise();
    activateWindow();
    m_tray->hide();
}

void DokviraMainWindow::aboutBox() {
    QDialog box(this);
    box.setWindowTitle(QStringLiteral("About Dokvira"));
    box.setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                       Qt::WindowCloseButtonHint);
    auto* logo = new QLabel(&box);
    logo->setPixmap(dokviraLogo());
    logo->setAlignment(Qt::AlignCenter);
    auto* name = new QLabel(QLatin1String(kAppTitle), &box);
    name->setAlignment(Qt::AlignCenter);
    auto* ok = new QPushButton(QStringLiteral("&OK"), &box);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, &box, &QDialog::accept);
    auto* layout = new QVBoxLayout(&box);
    layout->addWidget(logo);
    layout->addWidget(name);
    layout->addWidget(ok, 0, Qt::AlignHCenter);
    box.resize(265, 180);
    // Centres the box on the main window: with its centre at (500, 300), the 265×180 box moves to
    // (500 − 132, 300 − 90) = (368, 210).
    box.move(geometry().center() - QPoint(box.width() / 2, box.height() / 2));
    box.exec();
}

} // namespace dokvira
