// Logic modules get their backends from the composition root and never substitute their own:
// using one before it was given is a programming error that stops the program.

#include <gtest/gtest.h>

#include "capture/CameraServer.h"
#include "privatemode/PasswordStore.h"

namespace vistrelo {
namespace {

class BackendsRequired : public ::testing::Test {
  protected:
    void SetUp() override {
#ifdef NDEBUG
        GTEST_SKIP() << "needs assertions (a Debug build: the debug or asan preset)";
#endif
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(BackendsRequired, CameraWithoutACaptureSystemStops) {
    EXPECT_DEATH(capture::CameraServer::server().startup(), "capture system");
    EXPECT_DEATH(capture::CameraServer::server().cameraWithPosition(1), "capture system");
}

TEST_F(BackendsRequired, PasswordStoreBeforeItsStoresStops) {
    using privatemode::SettingsViewController;
    EXPECT_DEATH(SettingsViewController::isPrivateMode(), "installStores");
    EXPECT_DEATH(SettingsViewController::getPasswordForUsername("vistr", "vistrservice"),
                 "installStores");
}

}  // namespace
}  // namespace vistrelo
