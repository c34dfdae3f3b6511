/*
 * Publishes the link service through the real Avahi daemon and looks it up with the separate
 * avahi-browse program, so the record is checked as another process sees it. The listening port
 * ties the two sides together: it is read once after the server starts, and the browse output is
 * polled for it until an entry appears, and again after the stop until none is left. The
 * controller subclass fixes the device name expected in the record and captures the panel text
 * under a lock. Without a running daemon the test is skipped.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "link/LinkService.h"
#include "platform/Log.h"
#include "platform/linux/AsioSocketFacility.h"
#include "platform/linux/AvahiNetService.h"
#include "support/Eventually.h"
#include "support/MediaProbe.h"
#include "support/QuietLink.h"

namespace vistrelo::link {
namespace {

using namespace std::chrono_literals;

bool avahiRuns() {
    return std::system("avahi-daemon --check 2>/dev/null") == 0;
}

// Resolved entries of avahi-browse's parsable output that carry our port.
std::vector<std::string> resolvedEntriesForPort(uint16_t port) {
    std::vector<std::string> lines;
    // -t makes avahi-browse exit once it has listed the services, and timeout ends it after 10 s
    // if it hangs, so a single poll can take that long.
    const std::string out =
        testsupport::runCommand("timeout 10 avahi-browse -rpt _Vistrelo._tcp 2>/dev/null");
    size_t start = 0;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        // A last line without a newline leaves end at npos; substr then takes the rest, and the
        // loop stops below.
        const std::string line = out.substr(start, end == std::string::npos ? end : end - start);
        // Only lines starting with "=" are resolved and carry a port. The semicolons on both sides
        // keep port 4312 from matching 43120.
        if (line.rfind("=;", 0) == 0 &&
            line.find(";" + std::to_string(port) + ";") != std::string::npos) {
            lines.push_back(line);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

class ModelController final : public testsupport::QuietLinkService {
  public:
    using QuietLinkService::QuietLinkService;
    std::string platformString() override { return "Test Model 7"; }
    void setMessageText(const std::string& text) override {
        std::lock_guard lock(mutex);
        message = text;
    }
    // Returns a copy taken under the lock, so the test can poll while another thread sets the
    // text.
    std::string messageText() {
        std::lock_guard lock(mutex);
        return message;
    }
    std::mutex mutex;
    std::string message;
};

TEST(LinkDnsSd, AvahiBrowseSeesTheServiceAndStopWithdrawsIt) {
    if (!avahiRuns()) GTEST_SKIP() << "needs avahi-daemon (scripts/avahi-test start)";
    LinkEnvironment env;
    env.sockets = platform::linux_backend::makeAsioSocketFacility();
    env.netServices = platform::linux_backend::makeAvahiNetServiceFactory();
    env.mainQueue = platform::makeThreadQueue("test-main");
    auto controller = std::make_shared<ModelController>(env);
    controller->startServer();
    const uint16_t port = controller->listeningPort();
    ASSERT_NE(port, 0);

    // Filled by reference on each poll, so the result of the last one is still here for the checks
    // below.
    std::vector<std::string> entries;
    testsupport::eventually(
        [&] {
            entries = resolvedEntriesForPort(port);
            return !entries.empty();
        },
        20s);
    ASSERT_FALSE(entries.empty()) << "avahi-browse did not list port " << port;
    EXPECT_NE(entries[0].find(";_Vistrelo._tcp;local;"), std::string::npos) << entries[0];
    EXPECT_NE(entries[0].find("\"device=Test Model 7\""), std::string::npos) << entries[0];

    // The message panel names the published service.
    testsupport::eventually([&] { return !controller->messageText().empty(); });
    const std::string name = controller->publishedName();
    EXPECT_FALSE(name.empty());
    // rfind with position 0 matches only at the start, so this is a prefix test; text may follow
    // the blank line.
    EXPECT_EQ(controller->messageText().rfind("Camera name: " + name + ".\n\n", 0), 0u)
        << controller->messageText();

    controller->stopServer();
    EXPECT_TRUE(testsupport::eventually([&] { return resolvedEntriesForPort(port).empty(); }, 20s));
}

}  // namespace
}  // namespace vistrelo::link
