#include "platform/qt/QtMainQueue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>

namespace vistrelo::platform::qt {
namespace {

// The tasks wait in a list of our own, under a standard mutex: FIFO across every poster. The
// loop is woken through an eventfd that a socket notifier on the application's thread watches,
// one wake while tasks wait; each wake runs the tasks that are there when it starts and then
// lets Qt's own events in before the next batch. Both hand-overs, the mutex and the eventfd's
// write and read, are ones a thread checker follows. A functor posted through Qt's own event
// queue is not: Qt's locks are futexes the checker cannot see, so it would report the posted
// functor itself as a race.
struct TaskList {
    std::mutex mutex;
    std::deque<SerialQueue::Task> tasks;  // guarded by mutex
    bool wakePending = false;             // guarded by mutex
};

void signalWake(int fd) {
    const uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void runBatch(int fd, TaskList& list) {
    uint64_t count = 0;
    while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::deque<SerialQueue::Task> batch;
    {
        std::lock_guard lock(list.mutex);
        batch.swap(list.tasks);
        list.wakePending = false;
    }
    for (auto& task : batch) task();
}

class QtMainQueue final : public MainQueue {
  public:
    QtMainQueue() {
        Q_ASSERT(QCoreApplication::instance() && isCurrent());
        wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
        notifier_ = new QSocketNotifier(wakeFd_, QSocketNotifier::Read);
        const int fd = wakeFd_;
        QObject::connect(notifier_, &QSocketNotifier::activated, notifier_,
                         [fd, list = list_] { runBatch(fd, *list); });
        // The descriptor goes when its notifier does, on the notifier's own thread.
        QObject::connect(notifier_, &QObject::destroyed, [fd] { ::close(fd); });
    }

    ~QtMainQueue() override {
        // Tasks never run once the queue is gone, and no one can post more: a wake still on
        // its way finds the list empty.
        std::deque<Task> dropped;
        {
            std::lock_guard lock(list_->mutex);
            dropped.swap(list_->tasks);
        }
        // A socket notifier must be deleted on the thread it lives on.
        if (notifier_->thread() == QThread::currentThread())
            delete notifier_;
        else
            notifier_->deleteLater();
    }

    void async(Task task) override {
        {
            std::lock_guard lock(list_->mutex);
            list_->tasks.push_back(std::move(task));
            if (list_->wakePending) return;
            list_->wakePending = true;
        }
        signalWake(wakeFd_);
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
    int wakeFd_ = -1;
    QSocketNotifier* notifier_ = nullptr;  // lives on the application's thread
};

}  // namespace

std::shared_ptr<MainQueue> makeQtMainQueue() {
    return std::make_shared<QtMainQueue>();
}

}  // namespace vistrelo::platform::qt
