#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/SecretStore.h"

namespace vistrelo::platform::linux_backend {

// The keychain as one file per user ($XDG_DATA_HOME/vistrelo/keychain), mode 0600, replaced
// atomically on every change. Read afresh on every lookup, so a change made by another process
// (`vistrelo passcode set`) takes effect at the next connection.
// Thread safety: all methods may be called from any thread.
class FileSecretStore final : public SecretStore {
  public:
    using Items = std::map<std::pair<std::string, std::string>, std::string>;
    // A keychain is a few short lines; anything far larger is not ours and is not read whole.
    static constexpr std::size_t kMaxKeychainBytes = 1 << 20;

    // Removes what an interrupted earlier write left beside the file.
    explicit FileSecretStore(std::string path);
    // Unreadable (logged once per distinct problem) when the file is a link, not a regular
    // file, another user's, over the size cap, unreadable or damaged. A mode wider than 0600
    // is narrowed, with a log line.
    SecretLookup lookup(const std::string& account, const std::string& service) override;
    // False, writing nothing, when the existing file is unreadable: replacing it could lose
    // its other items.
    bool setPassword(const std::string& account, const std::string& password,
                     const std::string& service) override;
    const std::string& path() const { return path_; }

  private:
    std::optional<Items> readItems();               // requires mutex_
    void reportProblem(const std::string& reason);  // requires mutex_; empty: all is well

    std::string path_;
    std::mutex mutex_;             // serialises read-modify-write within the process
    std::string reportedProblem_;  // guarded by mutex_
};

// Preferences in $XDG_CONFIG_HOME/vistrelo/preferences, "KEY=true|false" lines, mode 0600.
class FilePreferences final : public Preferences {
  public:
    static constexpr std::size_t kMaxPreferencesBytes = 1 << 20;
    explicit FilePreferences(std::string path);
    // None when the key was never written, or when the file cannot be used (logged).
    std::optional<bool> boolForKey(const std::string& key) override;
    bool setBool(const std::string& key, bool value) override;

  private:
    std::optional<std::map<std::string, std::string>> readValues();  // requires mutex_

    std::string path_;
    std::mutex mutex_;
    std::string reportedProblem_;  // guarded by mutex_
};

std::string defaultKeychainPath();
std::string defaultPreferencesPath();

}  // namespace vistrelo::platform::linux_backend
