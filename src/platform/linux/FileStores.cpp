#include "platform/linux/FileStores.h"

#include <map>
#include <sstream>
#include <utility>

#include "platform/linux/AtomicFile.h"

namespace vistrelo::platform::linux_backend {
namespace {

// Fields are percent-escaped so that any byte, tab and newline included, round-trips.
std::string escape(const std::string& text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c == '%' || c == '\t' || c == '\n' || c == '\r' || c == '=' || c < 0x20) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

using Items = std::map<std::pair<std::string, std::string>, std::string>;

Items parseKeychain(const std::string& contents) {
    Items items;
    std::istringstream lines(contents);
    std::string line;
    while (std::getline(lines, line)) {
        const auto first = line.find('\t');
        const auto second = first == std::string::npos ? first : line.find('\t', first + 1);
        if (second == std::string::npos) continue;
        items[{unescape(line.substr(0, first)),
               unescape(line.substr(first + 1, second - first - 1))}] =
            unescape(line.substr(second + 1));
    }
    return items;
}

std::string formatKeychain(const Items& items) {
    std::string out = "# vistrelo keychain: account<TAB>service<TAB>password\n";
    for (const auto& [key, value] : items) {
        out += escape(key.first) + "\t" + escape(key.second) + "\t" + escape(value) + "\n";
    }
    return out;
}

std::map<std::string, std::string> parsePreferences(const std::string& contents) {
    std::map<std::string, std::string> values;
    std::istringstream lines(contents);
    std::string line;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
        values[unescape(line.substr(0, equals))] = line.substr(equals + 1);
    }
    return values;
}

}  // namespace

FileSecretStore::FileSecretStore(std::string path) : path_(std::move(path)) {}

std::optional<std::string> FileSecretStore::password(const std::string& account,
                                                     const std::string& service) {
    std::lock_guard lock(mutex_);
    const auto contents = readWholeFile(path_);
    if (!contents) return std::nullopt;
    const Items items = parseKeychain(*contents);
    const auto found = items.find({account, service});
    if (found == items.end()) return std::nullopt;
    return found->second;
}

bool FileSecretStore::setPassword(const std::string& account, const std::string& password,
                                  const std::string& service) {
    std::lock_guard lock(mutex_);
    Items items = parseKeychain(readWholeFile(path_).value_or(""));
    items[{account, service}] = password;
    return writeFileAtomically(path_, formatKeychain(items));
}

FilePreferences::FilePreferences(std::string path) : path_(std::move(path)) {}

std::optional<bool> FilePreferences::boolForKey(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto values = parsePreferences(readWholeFile(path_).value_or(""));
    const auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    return found->second == "true";
}

bool FilePreferences::setBool(const std::string& key, bool value) {
    std::lock_guard lock(mutex_);
    auto values = parsePreferences(readWholeFile(path_).value_or(""));
    values[key] = value ? "true" : "false";
    std::string out = "# vistrelo preferences\n";
    for (const auto& [name, text] : values) out += escape(name) + "=" + text + "\n";
    return writeFileAtomically(path_, out);
}

std::string defaultKeychainPath() {
    return dataDirectory() + "/keychain";
}
std::string defaultPreferencesPath() {
    return configDirectory() + "/preferences";
}

}  // namespace vistrelo::platform::linux_backend
