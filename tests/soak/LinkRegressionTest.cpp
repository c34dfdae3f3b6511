// Regressions found by fuzzing the link (fuzz/link_dispatch), over a real loopback socket.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "link/LinkService.h"
#include "platform/Log.h"
#include "platform/linux/AsioSocketFacility.h"
#include "platform/sim/ManualClock.h"
#include "platform/sim/MemoryStores.h"
#include "privatemode/PasswordStore.h"
#include "support/Eventually.h"
#include "support/LinkTestClient.h"
#include "support/QuietLink.h"

namespace vistrelo::link {
namespace {

using namespace std::chrono_literals;

class FocusRecordingCamera final : public testsupport::QuietCamera {
  public:
    void focusCameraAtPoint(double x, double y) override {
        std::lock_guard lock(m);
        points.emplace_back(x, y);
    }
    std::vector<std::pair<double, double>> taken() {
        std::lock_guard lock(m);
        return points;
    }
    std::mutex m;
    std::vector<std::pair<double, double>> points;
};

// A FocusPoint with a coordinate that is not a number reached the camera, which turned it into
// a pixel position (undefined behaviour, a cross drawn anywhere). Such a point is ignored now;
// a finite one off the picture is taken to its edge.
TEST(LinkRegression, FocusPointsOffThePictureNeverReachTheCamera) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        float x, y;
        std::optional<std::pair<double, double>> expected;
    };
    const std::vector<Case> cases = {
        {kNaN, 0.5f, std::nullopt},     {0.5f, kNaN, std::nullopt},   {kInf, 0.5f, std::nullopt},
        {0.5f, -kInf, std::nullopt},    {3e38f, -2.0f, {{1.0, 0.0}}}, {-0.5f, 1.5f, {{0.0, 1.0}}},
        {0.25f, 0.75f, {{0.25, 0.75}}},
    };
    privatemode::SettingsViewController::installStores(
        std::make_shared<platform::sim::MemorySecretStore>(),
        std::make_shared<platform::sim::MemoryPreferences>());
    auto camera = std::make_shared<FocusRecordingCamera>();
    LinkEnvironment env;
    env.sockets = platform::linux_backend::makeAsioSocketFacility();
    env.camera = camera;
    env.mainQueue = platform::makeThreadQueue("test-main");
    auto controller = std::make_shared<testsupport::QuietLinkService>(env);
    controller->startServer();
    ASSERT_TRUE(controller->isServing());

    testsupport::LinkTestClient client;
    ASSERT_TRUE(client.connect(controller->listeningPort()));
    ASSERT_TRUE(client.waitFor(LinkMessageType::ConnectionAccepted));
    std::vector<std::pair<double, double>> expected;
    for (const auto& c : cases) {
        if (c.expected) expected.push_back(*c.expected);
        ASSERT_TRUE(client.sendFocusPoint(c.x, c.y));
    }
    // The last case is a plain point: once it arrived, every case before it has been handled.
    testsupport::eventually([&] { return camera->taken().size() >= expected.size(); });
    const auto taken = camera->taken();
    ASSERT_EQ(taken.size(), expected.size());
    for (size_t i = 0; i < taken.size(); ++i) {
        EXPECT_FLOAT_EQ(taken[i].first, expected[i].first) << i;
        EXPECT_FLOAT_EQ(taken[i].second, expected[i].second) << i;
    }
    controller->stopServer();
}

// The delay after repeated wrong passcodes was kept per connection: a receiver that reconnected
// after three wrong answers could guess at full speed. The count now outlives the connection.
TEST(LinkRegression, ReconnectingDoesNotResetTheWrongPasscodeDelay) {
    privatemode::SettingsViewController::installStores(
        std::make_shared<platform::sim::MemorySecretStore>(),
        std::make_shared<platform::sim::MemoryPreferences>());
    privatemode::SettingsViewController::saveUserName(std::string(privatemode::kAccountName),
                                                      std::string("right"),
                                                      std::string(privatemode::kTvPasscodeService));
    auto clock = std::make_shared<platform::ManualClock>();
    LinkEnvironment env;
    env.sockets = platform::linux_backend::makeAsioSocketFacility();
    env.camera = std::make_shared<FocusRecordingCamera>();
    env.mainQueue = platform::makeThreadQueue("test-main");
    env.clock = clock;
    auto controller = std::make_shared<testsupport::QuietLinkService>(env);
    controller->startServer();
    const uint16_t port = controller->listeningPort();
    {
        testsupport::LinkTestClient client;
        ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(client.waitFor(LinkMessageType::Passcode));
        for (int attempt = 1; attempt <= LinkService::kFreePasscodeAttempts; ++attempt) {
            ASSERT_TRUE(client.sendPasscode("wrong"));
            ASSERT_TRUE(client.waitFor(LinkMessageType::Passcode, 2s)) << attempt;
        }
    }
    // On a new connection the next wrong answer is the fourth in a row: the request after it
    // waits (before, the count began again at zero and the request came at once).
    testsupport::LinkTestClient again;
    ASSERT_TRUE(again.connect(port));
    ASSERT_TRUE(again.sendPasscode("wrong"));
    ASSERT_TRUE(again.waitFor(LinkMessageType::Passcode, 5s));  // the connection's first request
    // The earliest timer is the put-off request (the answer deadline is longer).
    ASSERT_TRUE(testsupport::eventually(
        [&] { return std::abs(clock->nextTimerIn() - LinkService::kFirstPasscodeDelay) < 1e-9; }));
    clock->advance(LinkService::kFirstPasscodeDelay);
    ASSERT_TRUE(again.waitFor(LinkMessageType::Passcode, 5s));  // after the delay
    // The right passcode is still accepted, and it resets the count.
    ASSERT_TRUE(again.sendPasscode("right"));
    ASSERT_TRUE(again.waitFor(LinkMessageType::ConnectionAccepted, 5s));
    again.close();
    testsupport::LinkTestClient third;
    ASSERT_TRUE(third.connect(port));
    ASSERT_TRUE(third.waitFor(LinkMessageType::Passcode, 500ms));
    controller->stopServer();
}

}  // namespace
}  // namespace vistrelo::link
