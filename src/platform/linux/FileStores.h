#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/SecretStore.h"

namespace vistrelo::platform::linux_backend {

// The keychain as one file per user ($XDG_DATA_HOME/vistrelo/keychain), mode 0600, replaced
// atomically on every change. Read afresh on every lookup, so a change made by another process
// (`vistrelo passcode set`) takes effect at the next connection.
// Thread safety: all methods may be called from any thread.
class FileSecretStore final : public SecretStore {
  public:
    explicit FileSecretStore(std::string path);
    std::optional<std::string> password(const std::string& account,
                                        const std::string& service) override;
    bool setPassword(const std::string& account, const std::string& password,
                     const std::string& service) override;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::mutex mutex_;  // serialises read-modify-write within the process
};

// Preferences in $XDG_CONFIG_HOME/vistrelo/preferences, "KEY=true|false" lines, mode 0600.
class FilePreferences final : public Preferences {
  public:
    explicit FilePreferences(std::string path);
    std::optional<bool> boolForKey(const std::string& key) override;
    bool setBool(const std::string& key, bool value) override;

  private:
    std::string path_;
    std::mutex mutex_;
};

std::string defaultKeychainPath();
std::string defaultPreferencesPath();

}  // namespace vistrelo::platform::linux_backend
