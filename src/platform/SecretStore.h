#pragma once

#include <optional>
#include <string>

namespace vistrelo::platform {

// The keychain: generic passwords by account and service. Values are secrets: implementations
// never log them.
// What a lookup found. `Unreadable` means the store could not tell whether an item exists (a
// damaged, foreign or unsafe file): whatever a secret guards must then stay closed.
struct SecretLookup {
    enum class Status { Found, Absent, Unreadable };
    Status status = Status::Absent;
    std::string value;  // Found only

    bool found() const { return status == Status::Found; }
    bool unreadable() const { return status == Status::Unreadable; }
};

class SecretStore {
  public:
    virtual ~SecretStore() = default;
    virtual SecretLookup lookup(const std::string& account, const std::string& service) = 0;
    // The stored password, or none when no item exists or the store cannot be read. Code that
    // grants access by a secret uses lookup() and denies on `Unreadable`.
    std::optional<std::string> password(const std::string& account, const std::string& service) {
        auto result = lookup(account, service);
        if (!result.found()) return std::nullopt;
        return std::move(result.value);
    }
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
