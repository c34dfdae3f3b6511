#include "platform/qt/QtMainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <future>

namespace vistrelo::platform::qt {
namespace {

class QtMainQueue final : public MainQueue {
  public:
    QtMainQueue() { Q_ASSERT(QCoreApplication::instance()); }

    void async(Task task) override {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return;  // the loop is gone: nothing will ever run the task
        // Queued calls to one receiver are delivered in the order they were posted.
        QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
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
};

}  // namespace

std::shared_ptr<MainQueue> makeQtMainQueue() {
    return std::make_shared<QtMainQueue>();
}

}  // namespace vistrelo::platform::qt
