/*
 * Runs a handler on a caller's queue when a file grows, using a thread that blocks on two
 * descriptors, one for inotify events and one for waking it on cancel. resume() sets up the watch,
 * posts a first run and starts the thread; each batch of events then goes through postRun(), which
 * merges it into a run still waiting. The handler gets no event details, so it has to find out for
 * itself what is new. A cancelled watch cannot be resumed.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/Log.h"
#include "platform/linux/MovieWriterBackend.h"

namespace vistrelo::platform::linux_backend {

namespace {

// State shared with the tasks the watch posts: they may run after the watch is gone.
struct WatchShared {
    std::shared_ptr<SerialQueue> queue;
    std::function<void()> handler;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> pending{false};
};

void postRun(const std::shared_ptr<WatchShared>& shared) {
    if (shared->cancelled.load() || shared->pending.exchange(true)) {
        return;  // merged into the run already waiting
    }
    shared->queue->async([shared] {
        // Cleared before the handler runs, so a write that arrives during the handler queues
        // another run. Cleared afterwards, that write would be merged into a run that may already
        // have read past it.
        shared->pending.store(false);
        if (!shared->cancelled.load()) {
            shared->handler();
        }
    });
}

// Threading: resume/cancel from any thread (m_mutex); the watch thread only reads the fds,
// which stay open until the destructor has joined it.
class InotifyFileWatch final : public FileWatch {
  public:
    InotifyFileWatch(std::string path, std::shared_ptr<SerialQueue> queue,
                     std::function<void()> handler)
        : m_path(std::move(path)), m_shared(std::make_shared<WatchShared>()) {
        m_shared->queue = std::move(queue);
        m_shared->handler = std::move(handler);
    }

    ~InotifyFileWatch() override {
        // The order matters: cancel() wakes the thread, join() waits until it has left poll(), and
        // only then are its descriptors closed.
        cancel();
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_inotify >= 0) {
            ::close(m_inotify);
        }
        if (m_wake >= 0) {
            ::close(m_wake);
        }
    }

    void resume() override {
        std::lock_guard lock(m_mutex);
        if (m_started || m_shared->cancelled.load()) {
            return;
        }
        m_started = true;
        m_inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_inotify < 0 || m_wake < 0 ||
            ::inotify_add_watch(m_inotify, m_path.c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0) {
            platform::logLine("cannot watch %s for growth (errno %d)", m_path.c_str(), errno);
            postRun(m_shared);  // what is there already is still read once
            return;
        }
        // Posted after the watch is in place: earlier bytes are covered by this run and later ones
        // by events, so no write falls between the two.
        postRun(m_shared);  // the file may hold bytes already
        m_thread = std::thread([this] { run(); });
    }

    void cancel() override {
        std::lock_guard lock(m_mutex);
        m_shared->cancelled.store(true);
        if (m_wake >= 0) {
            const uint64_t one = 1;
            // The counter is never read back, so the descriptor stays readable and the thread sees
            // the wake-up even if it was not yet in poll().
            [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
        }
    }

  private:
    void run() {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_wake, POLLIN, 0}};
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (fds[1].revents != 0 || m_shared->cancelled.load()) {
                return;
            }
            if (fds[0].revents & POLLIN) {
                bool any = false;
                // Reads until the non-blocking descriptor is empty; events left behind would make
                // poll() return at once. Ten queued events lead to one postRun().
                while (::read(m_inotify, buffer, sizeof buffer) > 0) {
                    any = true;
                }
                if (any) {
                    postRun(m_shared);
                }
            }
        }
    }

    const std::string m_path;
    std::shared_ptr<WatchShared> m_shared;
    std::mutex m_mutex;
    bool m_started = false;  // guarded by m_mutex
    int m_inotify = -1;      // set under m_mutex before the thread starts
    int m_wake = -1;         // set under m_mutex before the thread starts
    std::thread m_thread;
};

}  // namespace

std::unique_ptr<FileWatch> makeInotifyFileWatch(const std::string& path,
                                                std::shared_ptr<SerialQueue> queue,
                                                std::function<void()> handler) {
    // Nothing is watched yet after construction; the caller must call resume().
    if (!queue || !handler) {
        return nullptr;
    }
    return std::make_unique<InotifyFileWatch>(path, std::move(queue), std::move(handler));
}

MovieBackend linuxMovieBackend() {
    MovieBackend backend;
    backend.writerFactory = makeLibavMovieWriter;
    backend.fileWatchFactory = makeInotifyFileWatch;
    return backend;
}

}  // namespace vistrelo::platform::linux_backend
