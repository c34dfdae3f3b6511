#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/SecretStore.h"

namespace vistrelo::privatemode {

// Account and services of the two secrets.
inline constexpr const char* kAccountName = "vistr";
inline constexpr const char* kAppPasswordService = "vistrservice";
inline constexpr const char* kTvPasscodeService = "vistrpasscodeservice";
inline constexpr const char* kPrivateModeKey = "PRIVATE_MODE";

// The application password, the TV passcode and the private-mode flag, as class operations of
// the settings screen. The keychain never sees a caller's service alone: the stored service is
// "<bundle identifier>_<service>".
// Thread safety: callable from any thread; the stores lock for themselves.
class SettingsViewController {
  public:
    // Installed by the composition root (a test's fixture) before any other call; using the
    // store before that is a programming error.
    static void installStores(std::shared_ptr<platform::SecretStore> secrets,
                              std::shared_ptr<platform::Preferences> preferences);

    // Tells a missing item from a keychain that cannot be read; what a secret guards uses this.
    static platform::SecretLookup lookupPassword(const std::string& account,
                                                 const std::string& service);
    static std::optional<std::string> getPasswordForUsername(const std::string& account,
                                                             const std::string& service);
    // Does nothing when any argument is none.
    static void saveUserName(const std::optional<std::string>& account,
                             const std::optional<std::string>& password,
                             const std::optional<std::string>& service);
    static bool isPrivateMode();
    static void setPrivateModeFlag(bool on);

    static std::string composedService(const std::string& service);

    // The rest of the settings screen lives with the screen code.
};

}  // namespace vistrelo::privatemode
