/*
 * Keeps passwords and boolean preferences in process memory, so they are lost with the object.
 * Each class guards its own map with its own mutex and locks it in every method.
 */
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "platform/SecretStore.h"

namespace vistrelo::platform::sim {

class MemorySecretStore final : public SecretStore {
  public:
    SecretLookup lookup(const std::string& account, const std::string& service) override {
        std::lock_guard lock(mutex_);
        // Checked before the search, so an unreadable store answers Unreadable even for an account
        // it holds, never Absent.
        if (unreadable_) return {SecretLookup::Status::Unreadable, {}};
        const auto found = items_.find({account, service});
        if (found == items_.end()) return {SecretLookup::Status::Absent, {}};
        return {SecretLookup::Status::Found, found->second};
    }
    bool setPassword(const std::string& account, const std::string& password,
                     const std::string& service) override {
        std::lock_guard lock(mutex_);
        if (unreadable_) return false;
        // Replaces any password kept for the same pair. Here password sits between account and
        // service in the parameters, unlike in lookup.
        items_[{account, service}] = password;
        return true;
    }
    // Makes the store behave as a keychain that cannot be read (a damaged file).
    void setUnreadable(bool unreadable) {
        std::lock_guard lock(mutex_);
        // The items stay in the map, so clearing the flag makes them readable again.
        unreadable_ = unreadable;
    }

  private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
    bool unreadable_ = false;
};

class MemoryPreferences final : public Preferences {
  public:
    std::optional<bool> boolForKey(const std::string& key) override {
        std::lock_guard lock(mutex_);
        const auto found = values_.find(key);
        // A key never set gives nullopt, which the caller can tell from a stored false.
        if (found == values_.end()) return std::nullopt;
        return found->second;
    }
    bool setBool(const std::string& key, bool value) override {
        std::lock_guard lock(mutex_);
        values_[key] = value;
        return true;
    }

  private:
    std::mutex mutex_;
    std::map<std::string, bool> values_;
};

}  // namespace vistrelo::platform::sim
