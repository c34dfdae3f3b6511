/*
 * Takes SIGINT and SIGTERM from a signalfd on a background thread, which polls it together with an
 * eventfd and passes each signal number to the callback. The destructor writes to the eventfd to
 * end the loop, then joins the thread.
 */
#include "app/SignalWatcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>

namespace vistrelo::app {

SignalWatcher::SignalWatcher(std::function<void(int)> onSignal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // A signalfd reports only pending signals, so both must be blocked; otherwise their default
    // action would end the process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const int signalFd = signalfd(-1, &set, SFD_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([signalFd, wake = wakeFd_, onSignal = std::move(onSignal)] {
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {wake, POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) continue;
            // Tested first, so a stop request wins when both descriptors are ready.
            if (fds[1].revents) break;
            signalfd_siginfo info{};
            if (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                onSignal(static_cast<int>(info.ssi_signo));
            }
        }
        close(signalFd);
    });
}

SignalWatcher::~SignalWatcher() {
    const uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) {
        // The thread is blocked in poll; without the wake-up it would never end.
        thread_.detach();
        return;
    }
    thread_.join();
    close(wakeFd_);
}

}  // namespace vistrelo::app
