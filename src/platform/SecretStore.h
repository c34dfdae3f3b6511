#pragma once

#include <optional>
#include <string>

namespace vistrelo::platform {

// The keychain: generic passwords by account and service. Values are secrets: implementations
// never log them.
class SecretStore {
  public:
    virtual ~SecretStore() = default;
    // The stored password, or none when no item exists for the pair.
    virtual std::optional<std::string> password(const std::string& account,
                                                const std::string& service) = 0;
    // Stores (creating or replacing) the item; false when it could not be stored.
    virtual bool setPassword(const std::string& account, const std::string& password,
                             const std::string& service) = 0;
};

// Boolean preferences by key ("PRIVATE_MODE"). A key has three states: absent, true, false.
class Preferences {
  public:
    virtual ~Preferences() = default;
    virtual std::optional<bool> boolForKey(const std::string& key) = 0;  // none: never written
    virtual bool setBool(const std::string& key, bool value) = 0;
};

}  // namespace vistrelo::platform
