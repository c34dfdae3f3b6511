/*
 * Keeps the desktop's screen saver off while asked to, by holding an inhibition cookie from a
 * session bus service. A caller only records its wish in an atomic flag; a task on the main queue
 * then compares the wish with the cookie held and sends Inhibit or UnInhibit. One Inhibit call at
 * most is in flight, and its successful answer runs the comparison again, so quick changes settle
 * on the last wish. Built without D-Bus, the class keeps just the flag and its log lines.
 */
#include "platform/qt/QtIdleTimer.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <atomic>
#include <mutex>

#include "platform/BundleInfo.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"

#ifdef VISTRELO_HAVE_QT_DBUS
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#endif

namespace vistrelo::platform::qt {
namespace {

constexpr const char* kService = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kInterface = "org.freedesktop.ScreenSaver";

// State and D-Bus calls; everything but `disabled_` is touched on the main thread only.
class ScreenSaverIdleTimer final : public IdleTimer,
                                   public std::enable_shared_from_this<ScreenSaverIdleTimer> {
  public:
    void setIdleTimerDisabled(bool disabled) override {
        // The exchange turns a repeated request into a no-op, so only a real change is logged and
        // queued.
        if (disabled_.exchange(disabled) == disabled) return;
        logLine("idle timer %s", disabled ? "disabled" : "enabled");
        // The D-Bus calls are made on the main thread (the Qt loop).
        std::weak_ptr<ScreenSaverIdleTimer> weak = weak_from_this();
        mainQueue().async([weak] {
            if (auto self = weak.lock()) self->apply();
        });
    }
    bool isIdleTimerDisabled() const override { return disabled_; }

  private:
    // Main thread: brings the inhibition in line with the wanted state.
    void apply() {
#ifdef VISTRELO_HAVE_QT_DBUS
        if (!available()) return;
        const bool wanted = disabled_;
        QDBusConnection bus = QDBusConnection::sessionBus();
        // Nothing is sent while an Inhibit is in flight. If the wish goes to disabled and back to
        // enabled before the answer, the second apply() does nothing; the answer then stores the
        // cookie and its own apply() sends UnInhibit.
        if (wanted && !cookie_ && !pending_) {
            QDBusMessage call =
                QDBusMessage::createMethodCall(kService, kPath, kInterface, "Inhibit");
            call << QString(BundleInfo::kDisplayName) << QString("Streaming the camera");
            pending_ = true;
            auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
            std::weak_ptr<ScreenSaverIdleTimer> weak = weak_from_this();
            QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                             [weak](QDBusPendingCallWatcher* finished) {
                                 // The watcher has no parent, so it is deleted here, even when the
                                 // timer is already gone.
                                 finished->deleteLater();
                                 auto self = weak.lock();
                                 if (!self) return;
                                 self->pending_ = false;
                                 QDBusPendingReply<uint> reply = *finished;
                                 // A failed call stores no cookie and leaves pending_ clear, so
                                 // the next switch to disabled tries again.
                                 if (reply.isError()) {
                                     logLine("Screen saver inhibit failed: %s",
                                             reply.error().message().toUtf8().constData());
                                     return;
                                 }
                                 self->cookie_ = reply.value();
                                 self->apply();  // the wish may have changed meanwhile
                             });
        } else if (!wanted && cookie_ && !pending_) {
            QDBusMessage call =
                QDBusMessage::createMethodCall(kService, kPath, kInterface, "UnInhibit");
            call << uint(*cookie_);
            // Forgotten at once, without waiting for an answer: a later disable starts with a
            // fresh Inhibit.
            cookie_.reset();
            bus.asyncCall(call);
        }
#endif
    }

#ifdef VISTRELO_HAVE_QT_DBUS
    bool available() {
        // The first result is kept for the timer's life, so the reason is logged once and not on
        // every change.
        if (checked_) return available_;
        checked_ = true;
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            logLine("No session bus: the screen saver is not inhibited");
        } else if (!bus.interface() || !bus.interface()->isServiceRegistered(kService).value()) {
            logLine(
                "No screen saver service on the session bus: the screen saver is not "
                "inhibited");
        } else {
            available_ = true;
        }
        return available_;
    }
    bool checked_ = false;
    bool available_ = false;
    bool pending_ = false;
    // The number UnInhibit must hand back; empty while no inhibition is held.
    std::optional<uint> cookie_;
#endif
    std::atomic<bool> disabled_{false};
};

}  // namespace

std::shared_ptr<IdleTimer> makeScreenSaverIdleTimer() {
#ifndef VISTRELO_HAVE_QT_DBUS
    logLine("Built without D-Bus: the screen saver is not inhibited");
#endif
    return std::make_shared<ScreenSaverIdleTimer>();
}

}  // namespace vistrelo::platform::qt
