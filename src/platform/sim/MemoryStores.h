#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "platform/SecretStore.h"

namespace vistrelo::platform::sim {

class MemorySecretStore final : public SecretStore {
  public:
    std::optional<std::string> password(const std::string& account,
                                        const std::string& service) override {
        std::lock_guard lock(mutex_);
        const auto found = items_.find({account, service});
        if (found == items_.end()) return std::nullopt;
        return found->second;
    }
    bool setPassword(const std::string& account, const std::string& password,
                     const std::string& service) override {
        std::lock_guard lock(mutex_);
        items_[{account, service}] = password;
        return true;
    }

  private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
};

class MemoryPreferences final : public Preferences {
  public:
    std::optional<bool> boolForKey(const std::string& key) override {
        std::lock_guard lock(mutex_);
        const auto found = values_.find(key);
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
