#include "privatemode/PasswordStore.h"

#include <mutex>

#include "platform/BundleInfo.h"
#include "platform/sim/MemoryStores.h"

namespace vistrelo::privatemode {
namespace {

struct Stores {
    std::mutex mutex;
    std::shared_ptr<platform::SecretStore> secrets =
        std::make_shared<platform::sim::MemorySecretStore>();
    std::shared_ptr<platform::Preferences> preferences =
        std::make_shared<platform::sim::MemoryPreferences>();
};

Stores& stores() {
    static Stores instance;
    return instance;
}

std::shared_ptr<platform::SecretStore> secretStore() {
    std::lock_guard lock(stores().mutex);
    return stores().secrets;
}

std::shared_ptr<platform::Preferences> preferenceStore() {
    std::lock_guard lock(stores().mutex);
    return stores().preferences;
}

}  // namespace

void SettingsViewController::installStores(std::shared_ptr<platform::SecretStore> secrets,
                                           std::shared_ptr<platform::Preferences> preferences) {
    std::lock_guard lock(stores().mutex);
    stores().secrets = std::move(secrets);
    stores().preferences = std::move(preferences);
}

std::string SettingsViewController::composedService(const std::string& service) {
    return std::string(platform::BundleInfo::kIdentifier) + "_" + service;
}

std::optional<std::string> SettingsViewController::getPasswordForUsername(
    const std::string& account, const std::string& service) {
    return secretStore()->password(account, composedService(service));
}

void SettingsViewController::saveUserName(const std::optional<std::string>& account,
                                          const std::optional<std::string>& password,
                                          const std::optional<std::string>& service) {
    if (!account || !password || !service) return;
    secretStore()->setPassword(*account, *password, composedService(*service));
}

bool SettingsViewController::isPrivateMode() {
    if (const auto flag = preferenceStore()->boolForKey(kPrivateModeKey)) return *flag;
    return getPasswordForUsername(kAccountName, kAppPasswordService).has_value();
}

void SettingsViewController::setPrivateModeFlag(bool on) {
    preferenceStore()->setBool(kPrivateModeKey, on);
}

}  // namespace vistrelo::privatemode
