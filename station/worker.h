// Calls into KdmDBI that can wait on the network run on one worker thread, in
// the order they were made; the window thread keeps painting and taking input
// while it waits for them.
#pragma once

#include "store.h"

#include <QObject>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <vector>

class QThread;

namespace dokvira {

class RecorderWorker : public QObject {
    Q_OBJECT
public:
    enum class Outcome { Done, Cancelled };

    explicit RecorderWorker(QObject* parent = nullptr);
    // Waits for the job that runs, if any.
    ~RecorderWorker() override;

    // Runs `job` on the worker thread and processes the window's events until
    // it ends. A cancellable wait can be given up by cancel(): `onCancel` is
    // then called (from this thread) and Cancelled returned at once while the
    // job finishes on its own; whatever it touches must be owned by the job.
    // An exception of the job is thrown here.
    Outcome run(const QString& what, bool cancellable, std::function<void()> job,
                std::function<void()> onCancel = {});
    // Runs `job` on the worker thread without waiting; `done` follows on this
    // thread.
    void post(std::function<void()> job, std::function<void()> done);

    // Gives up the innermost cancellable wait.
    void cancel();
    bool busy() const { return !m_waits.empty(); }
    bool cancellable() const;
    QString busyText() const;

signals:
    // A wait began or ended; text and cancellability of the innermost one.
    void busyChanged(bool busy);

private:
    struct Wait;
    QThread* m_thread;
    QObject* m_context; // lives on the worker thread
    std::vector<std::shared_ptr<Wait>> m_waits;
};

// A store whose calls run on a worker: a fetch can be cancelled, the other
// calls cannot, and none of them blocks the window thread.
class WorkerDocumentStore final : public DocumentStore {
public:
    WorkerDocumentStore(std::shared_ptr<DocumentStore> inner, RecorderWorker& worker)
        : m_inner(std::move(inner)), m_worker(worker) {}

    FetchEnd fetchEvents(int64_t eventTypeId, const QByteArray& filter, int maxRows,
                         std::vector<RawEventRow>& rows) override;
    bool fetchEventTypes(QStringList& types) override;
    PictureRecord fetchPicture(int64_t eventId) override;
    int32_t startEvent(const TCmdStartKdmEvent& request) override;
    bool isConnected() override;
    void abort() override { m_inner->abort(); }

    const std::shared_ptr<DocumentStore>& inner() const { return m_inner; }

private:
    std::shared_ptr<DocumentStore> m_inner;
    RecorderWorker& m_worker;
};

} // namespace dokvira
