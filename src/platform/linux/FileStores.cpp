/*
 * Keeps passwords and boolean preferences in two small text files. Neither store caches values:
 * each operation takes the object's lock, reads and parses the whole file, and a setter then
 * changes one entry and rewrites everything atomically. A missing file counts as empty, while one
 * that cannot be read stops the setter before it writes. The keychain parser rejects a file with
 * any malformed line, whereas the preferences parser skips such lines.
 */
#include "platform/linux/FileStores.h"

#include <map>
#include <sstream>
#include <utility>

#include "platform/Log.h"
#include "platform/linux/AtomicFile.h"

namespace vistrelo::platform::linux_backend {
using Items = FileSecretStore::Items;
namespace {

// Fields are percent-escaped so that any byte, tab and newline included, round-trips.
std::string escape(const std::string& text) {
    // Escaping '%' itself keeps decoding unambiguous, and escaping tab and '=' keeps the
    // separators out of the fields: "a=b" becomes "a%3Db". The loop variable is unsigned so that
    // bytes from 0x80 up are not taken for negative control characters; they are written
    // unchanged.
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // '#' too: a line that starts with it is a comment to the reader.
        if (c == '%' || c == '\t' || c == '\n' || c == '\r' || c == '=' || c == '#' || c < 0x20) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Accepts lower case too, although escape writes upper case. Returns -1 for anything else.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A '%' without two hex digits after it is kept literally, so "%4" at the end of the text
        // and "%zz" come back unchanged.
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

// parseKeychain compares this text byte for byte, so changing it would make existing keychain
// files count as damaged.
constexpr const char* kKeychainHeader = "# vistrelo keychain: account<TAB>service<TAB>password\n";

// None when the file is not one this store wrote whole: empty, truncated (no final newline),
// without the header, or with a line that is not three fields.
std::optional<Items> parseKeychain(const std::string& contents) {
    const std::string header = kKeychainHeader;
    // Empty contents already fail the header comparison, so back() is not reached on an empty
    // string.
    if (contents.compare(0, header.size(), header) != 0 || contents.back() != '\n')
        return std::nullopt;
    Items items;
    std::istringstream lines(contents.substr(header.size()));
    std::string line;
    while (std::getline(lines, line)) {
        const auto first = line.find('\t');
        // A line must hold exactly two tabs. Tabs inside fields are written as %09, so a third one
        // means damage. If the first search finds nothing, npos is passed on and the line is
        // rejected.
        const auto second = first == std::string::npos ? first : line.find('\t', first + 1);
        if (second == std::string::npos || line.find('\t', second + 1) != std::string::npos)
            return std::nullopt;
        // Should the same account and service appear twice, the later line wins.
        items[{unescape(line.substr(0, first)),
               unescape(line.substr(first + 1, second - first - 1))}] =
            unescape(line.substr(second + 1));
    }
    return items;
}

// The map is ordered, so equal items give identical text. With no items the output is the header
// alone, which parseKeychain accepts as an empty keychain.
std::string formatKeychain(const Items& items) {
    std::string out = kKeychainHeader;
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
        // The first '=' is the separator, since one inside a key is stored as %3D. The value is
        // kept exactly as written, without unescaping, and setBool writes it back the same way.
        values[unescape(line.substr(0, equals))] = line.substr(equals + 1);
    }
    return values;
}

}  // namespace

FileSecretStore::FileSecretStore(std::string path) : path_(std::move(path)) {
    removeStaleTemporaries(path_);
}

void FileSecretStore::reportProblem(const std::string& reason) {
    // An empty reason resets the memory, so a problem that returns after a good read is logged
    // again.
    if (reason == reportedProblem_) return;  // once per problem, not once per lookup
    reportedProblem_ = reason;
    if (!reason.empty()) logLine("Keychain %s is not used: %s", path_.c_str(), reason.c_str());
}

std::optional<Items> FileSecretStore::readItems() {
    const auto read = readPrivateFile(path_, kMaxKeychainBytes);
    switch (read.status) {
        case PrivateFileRead::Status::Missing:
            reportProblem("");
            // An empty set instead of none, so that the first setPassword can create the file.
            return Items{};
        case PrivateFileRead::Status::Failed:
            reportProblem(read.reason);
            return std::nullopt;
        case PrivateFileRead::Status::Read:
            break;
    }
    // A reason given with a successful read is only a note, and the contents are still used.
    if (!read.reason.empty()) logLine("Keychain %s: %s", path_.c_str(), read.reason.c_str());
    auto items = parseKeychain(read.contents);
    reportProblem(items ? "" : "its contents are damaged (remove it and set the passcode again)");
    return items;
}

SecretLookup FileSecretStore::lookup(const std::string& account, const std::string& service) {
    std::lock_guard lock(mutex_);
    const auto items = readItems();
    // Unreadable is kept apart from Absent so that the caller can tell a broken keychain from one
    // without this entry.
    if (!items) return {SecretLookup::Status::Unreadable, {}};
    const auto found = items->find({account, service});
    if (found == items->end()) return {SecretLookup::Status::Absent, {}};
    return {SecretLookup::Status::Found, found->second};
}

bool FileSecretStore::setPassword(const std::string& account, const std::string& password,
                                  const std::string& service) {
    // Held from the read to the write. Otherwise two threads storing different items could both
    // start from the same contents, and the later write would drop the other's item.
    std::lock_guard lock(mutex_);
    auto items = readItems();
    if (!items) return false;  // replacing a file we cannot read could lose its other items
    (*items)[{account, service}] = password;
    return writeFileAtomically(path_, formatKeychain(*items));
}

FilePreferences::FilePreferences(std::string path) : path_(std::move(path)) {
    removeStaleTemporaries(path_);
}

std::optional<std::map<std::string, std::string>> FilePreferences::readValues() {
    const auto read = readPrivateFile(path_, kMaxPreferencesBytes);
    if (read.status == PrivateFileRead::Status::Missing)
        return std::map<std::string, std::string>{};
    if (read.status == PrivateFileRead::Status::Failed) {
        // Logs only when the reason differs from the last one, as preferences are read again on
        // each query. A successful read clears it.
        if (read.reason != reportedProblem_)
            logLine("Preferences %s are not used: %s", path_.c_str(), read.reason.c_str());
        reportedProblem_ = read.reason;
        return std::nullopt;
    }
    reportedProblem_.clear();
    if (!read.reason.empty()) logLine("Preferences %s: %s", path_.c_str(), read.reason.c_str());
    return parsePreferences(read.contents);
}

std::optional<bool> FilePreferences::boolForKey(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto values = readValues();
    if (!values) return std::nullopt;
    const auto found = values->find(key);
    if (found == values->end()) return std::nullopt;
    // Only the exact text "true" counts as true; any other stored value reads as false, not as
    // missing.
    return found->second == "true";
}

bool FilePreferences::setBool(const std::string& key, bool value) {
    std::lock_guard lock(mutex_);
    auto values = readValues();
    // Stops before writing if the existing file could not be read, which leaves its other keys in
    // place.
    if (!values) return false;
    (*values)[key] = value ? "true" : "false";
    std::string out = "# vistrelo preferences\n";
    // Writes back each parsed entry with the other keys' values untouched. Comments and lines
    // without '=' were not parsed, so they do not survive a change.
    for (const auto& [name, text] : *values) out += escape(name) + "=" + text + "\n";
    return writeFileAtomically(path_, out);
}

std::string defaultKeychainPath() {
    return dataDirectory() + "/keychain";
}
std::string defaultPreferencesPath() {
    return configDirectory() + "/preferences";
}

}  // namespace vistrelo::platform::linux_backend
