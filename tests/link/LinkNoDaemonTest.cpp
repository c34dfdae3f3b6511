#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "link/LinkService.h"
#include "platform/Log.h"
#include "platform/linux/AsioSocketFacility.h"
#include "platform/linux/AvahiNetService.h"
#include "support/Eventually.h"
#include "support/QuietLink.h"

namespace vistrelo::link {
namespace {

using namespace std::chrono_literals;

using QuietController = testsupport::QuietLinkService;

// In a program of its own: libdbus keeps one system-bus connection per process, so a test that
// reached the daemon before would reuse it.
TEST(LinkNoDaemon, WithoutTheDaemonTheServiceStillListensAndLogsTheFailure) {
    // Point the Avahi client at a bus that does not exist.
    const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string previous = saved ? saved : "";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vistrelo-test-bus", 1);
    std::mutex mutex;
    std::vector<std::string> lines;
    platform::setLogSink([&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    });
    LinkEnvironment env;
    env.sockets = platform::linux_backend::makeAsioSocketFacility();
    env.netServices = platform::linux_backend::makeAvahiNetServiceFactory();
    env.mainQueue = platform::makeThreadQueue("test-main");
    auto controller = std::make_shared<QuietController>(env);
    controller->startServer();
    EXPECT_TRUE(controller->isServing());
    EXPECT_NE(controller->listeningPort(), 0);
    EXPECT_TRUE(testsupport::eventually([&] {
        std::lock_guard lock(mutex);
        for (const auto& line : lines) {
            if (line.rfind("Failed to Publish Service: domain(local.) type(_Vistrelo._tcp.) name()",
                           0) == 0)
                return true;
        }
        return false;
    }));
    controller->stopServer();
    platform::setLogSink({});
    if (saved) {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", previous.c_str(), 1);
    } else {
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
}

}  // namespace
}  // namespace vistrelo::link
