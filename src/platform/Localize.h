#pragma once

#include <string>

namespace vistrelo::platform {

// Looks up a user-visible text in the application's string table; the English text is the key
// and the answer where no translation exists.
std::string localized(const char* english);

// Binds the string table ("vistrelo" domain) to a directory of compiled catalogues.
// Called once at start-up; without it localized() answers the English text.
void initLocalization(const std::string& localeDirectory);

}  // namespace vistrelo::platform
