/*
 * Sets or clears the TV passcode in the password store and turns the outcome into an exit code,
 * with messages going to the streams the caller passes in.
 */
#include "app/PasscodeCommand.h"

#include <string>

#include "privatemode/PasswordStore.h"

namespace vistrelo::app {

using privatemode::SettingsViewController;

int runPasscodeSet(std::istream& in, std::ostream& out, std::ostream& err) {
    std::string passcode;
    if (!std::getline(in, passcode)) {
        err << "vistrelo: no passcode on standard input\n";
        return 1;
    }
    // getline drops only the '\n', so input with CRLF line ends leaves a '\r' behind: "1234\r\n"
    // is stored as 1234. Done before the empty check, so that a bare "\r\n" is refused too.
    if (!passcode.empty() && passcode.back() == '\r') passcode.pop_back();
    if (passcode.empty()) {
        err << "vistrelo: the passcode is empty; use 'vistrelo passcode clear' to turn it off\n";
        return 1;
    }
    SettingsViewController::saveUserName(std::string(privatemode::kAccountName), passcode,
                                         std::string(privatemode::kTvPasscodeService));
    // Reading the entry back is how a failed save is noticed here.
    if (SettingsViewController::getPasswordForUsername(
            privatemode::kAccountName, privatemode::kTvPasscodeService) != passcode) {
        err << "vistrelo: the passcode could not be stored\n";
        return 1;
    }
    out << "TV passcode stored.\n";
    return 0;
}

int runPasscodeClear(std::ostream& out) {
    SettingsViewController::saveUserName(std::string(privatemode::kAccountName), std::string(),
                                         std::string(privatemode::kTvPasscodeService));
    out << "TV passcode cleared: receivers connect without one.\n";
    return 0;
}

}  // namespace vistrelo::app
