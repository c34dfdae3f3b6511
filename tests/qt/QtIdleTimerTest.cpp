/*
 * Runs the idle timer against a fake org.freedesktop.ScreenSaver service on a private D-Bus
 * daemon. The daemon's address goes into the environment before the application and the timer
 * exist, so a session bus connection made later in this process ends up there. The timer's calls
 * travel over that bus to FakeScreenSaver, which records them and answers with a cookie.
 * Everything runs on the test's thread, so pump has to turn the event loop before either side sees
 * a message.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QProcess>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/qt/QtIdleTimer.h"
#include "platform/qt/QtMainQueue.h"

namespace vistrelo::qttest {
namespace {

using namespace std::chrono_literals;

// A screen saver on a private session bus that hands out cookies and remembers the calls.
class FakeScreenSaver final : public QDBusVirtualObject {
  public:
    QString introspect(const QString&) const override { return {}; }
    // Returning true tells Qt that the message is dealt with; on false Qt answers the caller with
    // a D-Bus error.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != "org.freedesktop.ScreenSaver") return false;
        if (message.member() == "Inhibit") {
            const auto args = message.arguments();
            inhibits.push_back(args.value(0).toString().toStdString());
            // The cookie must go out as an unsigned 32-bit value, the type toUInt reads back in
            // UnInhibit.
            connection.send(message.createReply(QVariant::fromValue(uint(nextCookie))));
            return true;
        }
        if (message.member() == "UnInhibit") {
            uninhibited.push_back(message.arguments().value(0).toUInt());
            connection.send(message.createReply());
            return true;
        }
        return false;
    }
    std::vector<std::string> inhibits;  // application names
    std::vector<uint> uninhibited;      // cookies
    // Inhibit does not advance it; the test sets a new value when it wants a different cookie.
    uint nextCookie = 4711;
};

// Polls done between passes of the event loop. A condition that already holds returns true without
// handling any event; once the limit has passed the result is false.
bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(QtIdleTimerTest, DisablingInhibitsTheScreenSaverAndEnablingReleasesIt) {
    // A private session bus: the test's own dbus-daemon, stopped at the end.
    QProcess daemon;
    // --nofork keeps the daemon as this QProcess's own child, so kill reaches it, and
    // --print-address=1 writes the bus address to standard output, where readLine picks it up.
    daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    if (!daemon.waitForStarted(5000)) GTEST_SKIP() << "needs dbus-daemon (package dbus)";
    ASSERT_TRUE(daemon.waitForReadyRead(5000));
    const QByteArray address = daemon.readLine().trimmed();
    ASSERT_FALSE(address.isEmpty());
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);

    int argc = 1;
    char arg0[] = "qt_idle_timer_test";
    char* argv[] = {arg0, nullptr};
    QCoreApplication app(argc, argv);
    platform::installMainQueue(platform::qt::makeQtMainQueue());
    {
        QDBusConnection service = QDBusConnection::connectToBus(QString(address), "screensaver");
        ASSERT_TRUE(service.isConnected());
        FakeScreenSaver saver;
        ASSERT_TRUE(service.registerVirtualObject("/org/freedesktop/ScreenSaver", &saver));
        ASSERT_TRUE(service.registerService("org.freedesktop.ScreenSaver"));

        auto timer = platform::qt::makeScreenSaverIdleTimer();
        EXPECT_FALSE(timer->isIdleTimerDisabled());
        timer->setIdleTimerDisabled(true);
        // Already true before the loop has turned again, so the getter is expected to follow the
        // wish and not wait for the screen saver.
        EXPECT_TRUE(timer->isIdleTimerDisabled());
        ASSERT_TRUE(pump([&] { return saver.inhibits.size() == 1; }));
        EXPECT_EQ(saver.inhibits[0], "Vistrelo");
        timer->setIdleTimerDisabled(true);  // no second inhibition for the same wish
        timer->setIdleTimerDisabled(false);
        ASSERT_TRUE(pump([&] { return saver.uninhibited.size() == 1; }));
        // The cookie handed out by Inhibit comes back, which is how the service knows which
        // inhibition to end.
        EXPECT_EQ(saver.uninhibited[0], 4711u);
        EXPECT_EQ(saver.inhibits.size(), 1u);
        EXPECT_FALSE(timer->isIdleTimerDisabled());

        // Quick changes settle on the last wish: inhibited once more.
        saver.nextCookie = 4712;
        timer->setIdleTimerDisabled(true);
        timer->setIdleTimerDisabled(false);
        timer->setIdleTimerDisabled(true);
        ASSERT_TRUE(pump([&] { return saver.inhibits.size() == 2; }));
        // The condition never holds, so this spends the full 200 ms handling events, and its false
        // result is expected.
        pump([] { return false; }, 200ms);  // nothing more follows
        EXPECT_EQ(saver.inhibits.size(), 2u);
        // Still the one release from before: the false between the two true calls led to no
        // UnInhibit.
        EXPECT_EQ(saver.uninhibited.size(), 1u);
        // The saver is a local of this block, so it leaves the bus before it is destroyed.
        service.unregisterObject("/org/freedesktop/ScreenSaver");
        QDBusConnection::disconnectFromBus("screensaver");
    }
    daemon.kill();
    daemon.waitForFinished(5000);
}

}  // namespace
}  // namespace vistrelo::qttest
