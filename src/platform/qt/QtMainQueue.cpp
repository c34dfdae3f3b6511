#include "platform/qt/QtMainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <deque>
#include <future>
#include <mutex>

namespace vistrelo::platform::qt {
namespace {

// The tasks wait in a list of our own, under a standard mutex: FIFO across every poster, and a
// hand-over that thread checkers can follow. One queued call to the application object wakes
// the loop while tasks wait; it runs the tasks that are there when it starts and then lets Qt's
// own events in before the next batch.
struct TaskList {
    std::mutex mutex;
    std::deque<SerialQueue::Task> tasks;  // guarded by mutex
    bool wakePosted = false;              // guarded by mutex
};

void wake(const std::shared_ptr<TaskList>& list);

void runBatch(const std::shared_ptr<TaskList>& list) {
    std::deque<SerialQueue::Task> batch;
    {
        std::lock_guard lock(list->mutex);
        batch.swap(list->tasks);
        list->wakePosted = false;
    }
    for (auto& task : batch) task();
}

void wake(const std::shared_ptr<TaskList>& list) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;  // the loop is gone: nothing will run the tasks
    std::weak_ptr<TaskList> weak = list;
    QMetaObject::invokeMethod(
        app,
        [weak] {
            if (auto tasks = weak.lock()) runBatch(tasks);
        },
        Qt::QueuedConnection);
}

class QtMainQueue final : public MainQueue {
  public:
    QtMainQueue() { Q_ASSERT(QCoreApplication::instance()); }

    void async(Task task) override {
        {
            std::lock_guard lock(list_->mutex);
            list_->tasks.push_back(std::move(task));
            if (list_->wakePosted) return;
            list_->wakePosted = true;
        }
        wake(list_);
    }

    void sync(Task task) override {
        if (isCurrent()) {
            task();
            return;
        }
        std::promise<void> done;
        auto finished = done.get_future();
        async([&] {
            task();
            done.set_value();
        });
        finished.wait();
    }

    bool isCurrent() const override {
        QCoreApplication* app = QCoreApplication::instance();
        return app && QThread::currentThread() == app->thread();
    }

    const std::string& label() const override { return label_; }

    int run() override { return QCoreApplication::exec(); }

    void quit(int code) override {
        async([code] { QCoreApplication::exit(code); });
    }

  private:
    std::string label_ = "main";
    std::shared_ptr<TaskList> list_ = std::make_shared<TaskList>();
};

}  // namespace

std::shared_ptr<MainQueue> makeQtMainQueue() {
    return std::make_shared<QtMainQueue>();
}

}  // namespace vistrelo::platform::qt
