/*
 * Runs posted tasks one at a time, either on a thread owned by the queue or on whichever thread
 * calls run() on the headless main queue. Both kinds put tasks into a mutex-guarded list that a
 * single loop drains. A stop request only ends that loop once the list is empty, so tasks already
 * posted still run. The process-wide main queue and the id of the main thread are shared state,
 * set when a queue is installed or a headless loop starts.
 */
#include "platform/SerialQueue.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace vistrelo::platform {
namespace {

// Task list shared by the thread queue and the headless main loop.
class TaskLoop {
  public:
    void post(SerialQueue::Task task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
    }

    // Runs tasks until stop(); returns once the queue is empty after the stop request.
    void runUntilStopped() {
        for (;;) {
            // Declared inside the loop so that the task and its captures are destroyed without the
            // lock held: releasing a capture may destroy the queue, whose destructor locks mutex_
            // in stop().
            SerialQueue::Task task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopped_ || !tasks_.empty(); });
                // The wait ended with nothing to run, so stopped_ must be set.
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
    }

    void restart() {
        std::lock_guard lock(mutex_);
        stopped_ = false;
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<SerialQueue::Task> tasks_;  // guarded by mutex_
    bool stopped_ = false;                 // guarded by mutex_
};

// Capturing by reference is sound because the caller's frame stays blocked until the task has run.
// On the queue's own thread that wait would never end, hence the direct call, which overtakes
// tasks still in the list.
void runAndWait(SerialQueue& queue, SerialQueue::Task task) {
    if (queue.isCurrent()) {
        task();
        return;
    }
    std::promise<void> done;
    queue.async([&] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

class ThreadQueue final : public SerialQueue {
  public:
    // The thread shares the task loop, so a queue released from one of its own tasks (the
    // thread is then detached) leaves the loop alive until the thread is done with it.
    explicit ThreadQueue(std::string label)
        : label_(std::move(label)), loop_(std::make_shared<TaskLoop>()) {
        thread_ = std::thread([loop = loop_] { loop->runUntilStopped(); });
    }
    ~ThreadQueue() override {
        loop_->stop();
        // A thread cannot join itself.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // the last owner let go from a task of this very queue
        } else {
            thread_.join();
        }
    }

    void async(Task task) override { loop_->post(std::move(task)); }
    void sync(Task task) override { runAndWait(*this, std::move(task)); }
    bool isCurrent() const override { return std::this_thread::get_id() == thread_.get_id(); }
    const std::string& label() const override { return label_; }

  private:
    std::string label_;
    std::shared_ptr<TaskLoop> loop_;
    std::thread thread_;
};

// Until run() or installMainQueue() sets it, the id is that of the first thread to get here.
std::atomic<std::thread::id>& mainThreadId() {
    static std::atomic<std::thread::id> id{std::this_thread::get_id()};
    return id;
}

class HeadlessMainQueue final : public MainQueue {
  public:
    void async(Task task) override { loop_.post(std::move(task)); }
    void sync(Task task) override { runAndWait(*this, std::move(task)); }
    bool isCurrent() const override { return isMainThread(); }
    const std::string& label() const override { return label_; }

    int run() override {
        mainThreadId() = std::this_thread::get_id();
        // Clears the stop left by an earlier quit(), so the loop can run again.
        loop_.restart();
        loop_.runUntilStopped();
        return exitCode_;
    }
    void quit(int code) override {
        // Set before stop(), so that run() finds the code once the loop ends.
        exitCode_ = code;
        loop_.stop();
    }

  private:
    std::string label_ = "main";
    TaskLoop loop_;
    std::atomic<int> exitCode_{0};
};

std::mutex& mainQueueMutex() {
    static std::mutex mutex;
    return mutex;
}
std::shared_ptr<MainQueue>& mainQueueSlot() {
    static std::shared_ptr<MainQueue> queue;
    return queue;
}

}  // namespace

std::shared_ptr<SerialQueue> makeThreadQueue(std::string label) {
    return std::make_shared<ThreadQueue>(std::move(label));
}

std::shared_ptr<MainQueue> makeHeadlessMainQueue() {
    return std::make_shared<HeadlessMainQueue>();
}

MainQueue& mainQueue() {
    std::lock_guard lock(mainQueueMutex());
    // Check and creation share one lock, so simultaneous first callers get the same queue.
    if (!mainQueueSlot()) mainQueueSlot() = makeHeadlessMainQueue();
    return *mainQueueSlot();
}

// Call it on the thread that will run the queue, since the caller is recorded as the main thread.
void installMainQueue(std::shared_ptr<MainQueue> queue) {
    std::lock_guard lock(mainQueueMutex());
    mainThreadId() = std::this_thread::get_id();
    mainQueueSlot() = std::move(queue);
}

bool isMainThread() {
    return std::this_thread::get_id() == mainThreadId().load();
}

}  // namespace vistrelo::platform
