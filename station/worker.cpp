/*
 * Runs blocking store calls on one dedicated thread while the window thread spins a nested event
 * loop for each call. run() posts the job to a context object that lives on that thread and pushes
 * a shared Wait onto a stack. Its loop ends when the done callback, queued back to the window
 * thread, marks that Wait finished or when cancel() quits it. Nested run() calls stack up, so
 * cancel() and the busy queries work from the innermost wait outwards. WorkerDocumentStore wraps
 * each store call this way and keeps results in buffers it shares with the job, so a cancelled
 * call can still write them after the caller has returned.
 */
#include "worker.h"

#include "dbi.h"

#include <QApplication>
#include <QEventLoop>
#include <QPointer>
#include <QThread>

#include <atomic>

namespace dokvira {

// Shared by run(), the job, its done callback and cancel(); the last holder frees it.
struct RecorderWorker::Wait {
    QString what;
    bool cancellable = false;
    std::function<void()> onCancel;
    QEventLoop* loop = nullptr; // window thread only
    bool finished = false;      // window thread only
    // Set only by cancel(); run() then reports Cancelled unless the done callback has already
    // arrived.
    bool cancelled = false;
    std::exception_ptr error; // written by the job before `finished` is posted
};

RecorderWorker::RecorderWorker(QObject* parent)
    : QObject(parent), m_thread(new QThread(this)), m_context(new QObject) {
    m_thread->setObjectName(QStringLiteral("recorder calls"));
    m_context->moveToThread(m_thread);
    m_thread->start();
}

RecorderWorker::~RecorderWorker() {
    // The thread is stopped and joined first, so the context is deleted only after its thread no
    // longer runs.
    m_thread->quit();
    m_thread->wait();
    // Jobs still queued go with it, and what they held.
    delete m_context;
}

void RecorderWorker::post(std::function<void()> job, std::function<void()> done) {
    QPointer<RecorderWorker> self(this);
    // Queued to m_context, so jobs run one at a time on the worker thread, in the order they were
    // posted.
    QMetaObject::invokeMethod(
        m_context,
        [self, job = std::move(job), done = std::move(done)] {
            // `done` is queued to the worker's own thread and is skipped if the worker has been
            // destroyed meanwhile.
            job();
            if (self)
                QMetaObject::invokeMethod(self.data(), done, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

RecorderWorker::Outcome RecorderWorker::run(const QString& what, bool cancellable,
                                            std::function<void()> job,
                                            std::function<void()> onCancel) {
    auto wait = std::make_shared<Wait>();
    wait->what = what;
    wait->cancellable = cancellable;
    wait->onCancel = std::move(onCancel);
    QEventLoop loop;
    // The done callback quits this loop through this pointer; it is cleared once the wait ends, so
    // a done callback that arrives after a cancel finds null.
    wait->loop = &loop;
    // The job keeps its own reference: a wait given up must not be freed
    // under it.
    post(
        [wait, job = std::move(job)] {
            try {
                job();
            } catch (...) {
                wait->error = std::current_exception();
            }
        },
        [wait] {
            wait->finished = true;
            if (wait->loop)
                wait->loop->quit();
        });
    // Innermost wait last: cancel(), cancellable() and busyText() read from the back.
    m_waits.push_back(wait);
    QApplication::setOverrideCursor(Qt::BusyCursor);
    emit busyChanged(true);
    // A quit() issued before exec() would be lost, so the loop is entered only if the done
    // callback has not run yet.
    if (!wait->finished)
        loop.exec(QEventLoop::AllEvents);
    wait->loop = nullptr;
    std::erase(m_waits, wait);
    QApplication::restoreOverrideCursor();
    // busy() can still be true here when this wait was nested inside another one.
    emit busyChanged(busy());
    // If the job finished before the loop returned, its real outcome wins over the cancel,
    // including its exception.
    if (wait->cancelled && !wait->finished)
        return Outcome::Cancelled;
    // The exception was caught on the worker thread and is rethrown here, on the calling thread.
    if (wait->error)
        std::rethrow_exception(wait->error);
    return Outcome::Done;
}

void RecorderWorker::cancel() {
    // Gives up the first wait, counted from the innermost, that is cancellable, not yet cancelled
    // and not finished; each call cancels at most one wait.
    for (auto it = m_waits.rbegin(); it != m_waits.rend(); ++it) {
        const std::shared_ptr<Wait>& w = *it;
        if (!w->cancellable || w->cancelled || w->finished)
            continue;
        w->cancelled = true;
        if (w->onCancel)
            w->onCancel();
        if (w->loop)
            w->loop->quit();
        return;
    }
}

bool RecorderWorker::cancellable() const {
    // Checks only the innermost wait, so it can be false while cancel() would still give up an
    // outer one.
    return !m_waits.empty() && m_waits.back()->cancellable && !m_waits.back()->cancelled;
}

QString RecorderWorker::busyText() const {
    return m_waits.empty() ? QString() : m_waits.back()->what;
}

FetchEnd WorkerDocumentStore::fetchEvents(int64_t eventTypeId, const QByteArray& filter,
                                          int maxRows, std::vector<RawEventRow>& rows) {
    // `end` starts as Failed and keeps that value if the job returns early because it was
    // cancelled.
    auto out = std::make_shared<std::vector<RawEventRow>>();
    auto end = std::make_shared<FetchEnd>(FetchEnd::Failed);
    // Atomic because the window thread writes it and the worker thread reads it.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<DocumentStore> inner = m_inner;
    const auto outcome = m_worker.run(
        QObject::tr("Recorder: reading the list..."), true,
        [inner, out, end, cancelled, eventTypeId, filter, maxRows] {
            // Cancelled while queued behind another call: the store's abort
            // found nothing running then, so the call must not start.
            if (*cancelled)
                return;
            *end = inner->fetchEvents(eventTypeId, filter, maxRows, *out);
        },
        [inner, cancelled] {
            *cancelled = true;
            // Aborts a call that is already running in the inner store.
            inner->abort();
        });
    if (outcome == RecorderWorker::Outcome::Cancelled)
        return FetchEnd::Cancelled;
    // Appends rows; what the caller's vector already held is kept.
    rows.insert(rows.end(), out->begin(), out->end());
    return *end;
}

bool WorkerDocumentStore::fetchEventTypes(QStringList& types) {
    auto out = std::make_shared<QStringList>();
    auto ok = std::make_shared<bool>(false);
    std::shared_ptr<DocumentStore> inner = m_inner;
    const auto outcome = m_worker.run(
        QObject::tr("Recorder: reading event types..."), true,
        [inner, out, ok] { *ok = inner->fetchEventTypes(*out); }, [inner] { inner->abort(); });
    // On a cancel or a failure the caller's list is left as it was.
    if (outcome == RecorderWorker::Outcome::Cancelled || !*ok)
        return false;
    types = *out;
    return true;
}

PictureRecord WorkerDocumentStore::fetchPicture(int64_t eventId) {
    auto out = std::make_shared<PictureRecord>();
    std::shared_ptr<DocumentStore> inner = m_inner;
    const auto outcome = m_worker.run(
        QObject::tr("Recorder: reading the picture..."), true,
        [inner, out, eventId] { *out = inner->fetchPicture(eventId); },
        [inner] { inner->abort(); });
    if (outcome == RecorderWorker::Outcome::Cancelled)
        throwDbiException(KDM_ERR_ABORTED, QString(), 0, 0);
    return *out;
}

int32_t WorkerDocumentStore::startEvent(const TCmdStartKdmEvent& request) {
    // Not cancellable: the wait ends only with the call, so the request the
    // caller owns outlives it.
    int32_t result = 0;
    std::shared_ptr<DocumentStore> inner = m_inner;
    m_worker.run(QObject::tr("Recorder: saving the document..."), false,
                 [inner, &request, &result] { result = inner->startEvent(request); });
    return result;
}

bool WorkerDocumentStore::isConnected() {
    auto connected = std::make_shared<bool>(false);
    std::shared_ptr<DocumentStore> inner = m_inner;
    // Not cancellable, so the job has always ended by the time `connected` is read.
    m_worker.run(QObject::tr("Recorder: checking the connection..."), false,
                 [inner, connected] { *connected = inner->isConnected(); });
    return *connected;
}

} // namespace dokvira
