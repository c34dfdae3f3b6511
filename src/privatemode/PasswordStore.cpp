/*
 * Reads and writes the secrets and the private-mode flag through two stores that installStores
 * puts in place once for the whole process. Each call fetches its store under the mutex and then
 * works on it with the mutex released. Secrets are filed under a service name that composedService
 * derives, for reading and writing alike, so the two sides meet at the same item.
 */
#include "privatemode/PasswordStore.h"

#include <cassert>
#include <mutex>

#include "platform/BundleInfo.h"

namespace vistrelo::privatemode {
namespace {

struct Stores {
    std::mutex mutex;
    std::shared_ptr<platform::SecretStore> secrets;      // guarded by mutex
    std::shared_ptr<platform::Preferences> preferences;  // guarded by mutex
};

// Built at the first call, which C++ makes thread-safe, so use from another file's static
// initialisation finds it constructed.
Stores& stores() {
    static Stores instance;
    return instance;
}

// Returns a shared_ptr copy: the mutex is not held during the store's own work, and a store
// replaced by installStores meanwhile lives until its caller is done.
std::shared_ptr<platform::SecretStore> secretStore() {
    std::lock_guard lock(stores().mutex);
    assert(stores().secrets && "installStores must run before the password store is used");
    return stores().secrets;
}

std::shared_ptr<platform::Preferences> preferenceStore() {
    std::lock_guard lock(stores().mutex);
    assert(stores().preferences && "installStores must run before the password store is used");
    return stores().preferences;
}

}  // namespace

void SettingsViewController::installStores(std::shared_ptr<platform::SecretStore> secrets,
                                           std::shared_ptr<platform::Preferences> preferences) {
    assert(secrets && preferences && "both stores are required");
    std::lock_guard lock(stores().mutex);
    stores().secrets = std::move(secrets);
    stores().preferences = std::move(preferences);
}

// With the identifier `app`, "vistrservice" becomes "app_vistrservice". Changing this form would
// leave secrets already stored under the old names out of reach.
std::string SettingsViewController::composedService(const std::string& service) {
    return std::string(platform::BundleInfo::kIdentifier) + "_" + service;
}

platform::SecretLookup SettingsViewController::lookupPassword(const std::string& account,
                                                              const std::string& service) {
    return secretStore()->lookup(account, composedService(service));
}

std::optional<std::string> SettingsViewController::getPasswordForUsername(
    const std::string& account, const std::string& service) {
    return secretStore()->password(account, composedService(service));
}

void SettingsViewController::saveUserName(const std::optional<std::string>& account,
                                          const std::optional<std::string>& password,
                                          const std::optional<std::string>& service) {
    // None is different from empty: an empty password passes this test and is handed to the store.
    if (!account || !password || !service) return;
    secretStore()->setPassword(*account, *password, composedService(*service));
}

bool SettingsViewController::isPrivateMode() {
    // A flag that was set decides, even when it is false and a password exists. Without a flag,
    // the presence of an application password stands in for it.
    if (const auto flag = preferenceStore()->boolForKey(kPrivateModeKey)) return *flag;
    return getPasswordForUsername(kAccountName, kAppPasswordService).has_value();
}

void SettingsViewController::setPrivateModeFlag(bool on) {
    preferenceStore()->setBool(kPrivateModeKey, on);
}

}  // namespace vistrelo::privatemode
