/*
 * Translates texts through gettext, answering the English key until initLocalization has run.
 */
#include "platform/Localize.h"

#include <libintl.h>

#include <atomic>
#include <clocale>

namespace vistrelo::platform {
namespace {
constexpr const char* kDomain = "vistrelo";
std::atomic<bool> gBound{false};
}  // namespace

void initLocalization(const std::string& localeDirectory) {
    std::setlocale(LC_ALL, "");
    bindtextdomain(kDomain, localeDirectory.c_str());
    bind_textdomain_codeset(kDomain, "UTF-8");
    // Set last, so a thread that sees true finds the domain already bound.
    gBound = true;
}

std::string localized(const char* english) {
    if (!gBound) return english;
    return dgettext(kDomain, english);
}

}  // namespace vistrelo::platform
