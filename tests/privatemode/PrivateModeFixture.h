/*
 * Gives each private mode test its own in-memory secret and preference stores, installed through
 * SettingsViewController's static installStores. The static helpers write and read through the
 * same SettingsViewController calls as the tests, so they work on whichever stores are installed
 * at that moment, while the members keep direct access to the stores for checks. A subclass that
 * overrides SetUp or TearDown has to call the versions here, or stores from one test stay
 * installed for the next.
 */
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/sim/MemoryStores.h"
#include "privatemode/PasswordStore.h"

namespace vistrelo::privatemode::testing {

// A secret store that counts its writes, to tell "stored the same text again" from "did not
// store".
class CountingSecretStore final : public platform::SecretStore {
  public:
    platform::SecretLookup lookup(const std::string& account, const std::string& service) override {
        return inner_.lookup(account, service);
    }
    bool setPassword(const std::string& account, const std::string& password,
                     const std::string& service) override {
        // Counted before the inner store is asked, so a write that it refuses still counts.
        ++writes[service];
        return inner_.setPassword(account, password, service);
    }
    std::map<std::string, int> writes;  // by composed service

  private:
    platform::sim::MemorySecretStore inner_;
};

// Fresh in-memory stores for every test.
class PrivateModeFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        secrets = std::make_shared<CountingSecretStore>();
        preferences = std::make_shared<platform::sim::MemoryPreferences>();
        SettingsViewController::installStores(secrets, preferences);
    }
    void TearDown() override {
        // Puts empty stores in place of the test's own, so nothing saved here can be read after
        // the test.
        SettingsViewController::installStores(std::make_shared<platform::sim::MemorySecretStore>(),
                                              std::make_shared<platform::sim::MemoryPreferences>());
    }

    static std::optional<std::string> appPassword() {
        return SettingsViewController::getPasswordForUsername(kAccountName, kAppPasswordService);
    }
    static void storeAppPassword(const std::string& password) {
        SettingsViewController::saveUserName(std::string(kAccountName), password,
                                             std::string(kAppPasswordService));
    }
    static std::optional<std::string> tvPasscode() {
        return SettingsViewController::getPasswordForUsername(kAccountName, kTvPasscodeService);
    }
    std::optional<bool> privateModeFlag() { return preferences->boolForKey(kPrivateModeKey); }
    int passcodeWrites() {
        // A service never written to reads as 0, because the map creates a zero entry on first
        // access.
        return secrets->writes[SettingsViewController::composedService(kTvPasscodeService)];
    }

    std::shared_ptr<CountingSecretStore> secrets;
    std::shared_ptr<platform::sim::MemoryPreferences> preferences;
};

}  // namespace vistrelo::privatemode::testing
