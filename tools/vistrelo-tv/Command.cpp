/*
 * Turns command-line text and terminal keys into Command values. entries() is the one table behind
 * it: the link's named messages followed by the receiver's own commands, read by commandTable(),
 * parseCommand(), commandForKey() and keyHelp(). Commands for the camera carry a finished frame,
 * the others just a kind and, for wait, a duration. Parsing reports failure by an empty optional
 * with `error` set, and leaves `error` alone on success. Both lookups take the first entry that
 * matches, so the table's order decides between equal names or keys.
 */
#include "vistrelo-tv/Command.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace vistrelo::tv {

namespace {

using link::PayloadLayout;

// The keys of the terminal, by command name. A link command without a key is still there by
// name on the command line.
struct KeyBinding {
    std::string_view command;
    char key;
};
// Matched to entries() by name: a binding whose command is not in that table has no effect.
constexpr KeyBinding kKeys[] = {
    {"swap", 's'},       {"rotate", 'r'},          {"mirror", 'm'},        {"focus", 'f'},
    {"zoom-in", '+'},    {"zoom-out", '-'},        {"key-frame", 'k'},     {"photo", 'p'},
    {"video-mode", 'v'}, {"photo-mode", 'o'},      {"res-high", '1'},      {"res-720", '2'},
    {"res-480", '3'},    {"show-controls", 'c'},   {"hide-controls", 'h'}, {"torch", 't'},
    {"help", '?'},       {"allow-auto-lock", 'a'}, {"quit", 'q'},
};

// 0 means no key; commandForKey() and keyHelp() rely on it.
char keyOf(std::string_view command) {
    for (const auto& binding : kKeys)
        if (binding.command == command) return binding.key;
    return 0;
}

// `message` points into link::kLinkMessages and is null unless `kind` is Send, so it may be
// followed only for that kind.
struct Entry {
    CommandInfo info;
    Command::Kind kind;
    const link::LinkMessageSpec* message;  // for Kind::Send
};

// The link's commands in code order, then the receiver's own.
const std::vector<Entry>& entries() {
    using K = Command::Kind;
    // Built once, on first use, and constant after that, so references to its entries stay valid.
    static const std::vector<Entry> kEntries = [] {
        std::vector<Entry> list;
        for (const auto& m : link::kLinkMessages) {
            if (m.command.empty()) continue;
            list.push_back({{m.command, keyOf(m.command), m.help}, K::Send, &m});
        }
        list.push_back({{"torch", keyOf("torch"), "torch on or off"}, K::ToggleTorch, nullptr});
        list.push_back({{"wait", 0, "pause a command list (wait=SECONDS)"}, K::Wait, nullptr});
        list.push_back({{"help", keyOf("help"), "show the keys"}, K::Help, nullptr});
        list.push_back({{"quit", keyOf("quit"), "end the session"}, K::Quit, nullptr});
        return list;
    }();
    return kEntries;
}

std::optional<double> parseNumber(std::string_view text) {
    double value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The whole text has to be a number: "1.5s" and an empty text are refused. from_chars also
    // accepts "inf" and "nan", which isfinite() turns away.
    if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<double> parseSeconds(std::optional<std::string_view> arg) {
    auto value = arg ? parseNumber(*arg) : std::nullopt;
    // The limit of 365 days is 31536000 seconds, well within an int32_t, which the cast in
    // frameWithArgument() depends on. A missing argument is refused as well.
    if (!value || *value < 0 || *value > 86400.0 * 365) return std::nullopt;
    return value;
}

Command makeCommand(const Entry& entry, std::string name) {
    Command c;
    c.kind = entry.kind;
    c.name = std::move(name);
    // Built from the message type alone; parseCommand() replaces it with a frame made from the
    // argument.
    if (entry.kind == Command::Kind::Send) c.frame = link::buildFrame(entry.message->type);
    return c;
}

// The frame of a link command with its argument, read as the message's layout says; none and
// `error` set when the argument does not fit.
std::optional<std::vector<uint8_t>> frameWithArgument(const link::LinkMessageSpec& m,
                                                      std::optional<std::string_view> arg,
                                                      std::string_view text, std::string& error) {
    const std::string name(m.command);
    switch (m.toCamera) {
        case PayloadLayout::Empty:
            if (arg) {
                error = "\"" + name + "\" takes no argument";
                return std::nullopt;
            }
            return link::buildFrame(m.type);
        case PayloadLayout::Point: {
            float x = 0.5f, y = 0.5f;  // without an argument: the centre
            if (arg) {
                // "0.25:0.75" gives x 0.25 and y 0.75. "0.5" fails for want of a y, and
                // "0.1:0.2:0.3" because "0.2:0.3" is not one number. 0 and 1 themselves are
                // allowed.
                const auto colon = arg->find(':');
                auto fx = parseNumber(arg->substr(0, colon));
                auto fy = colon == std::string_view::npos ? std::nullopt
                                                          : parseNumber(arg->substr(colon + 1));
                if (!fx || !fy || *fx < 0 || *fx > 1 || *fy < 0 || *fy > 1) {
                    error = name + " needs X:Y, each from 0 to 1: " + std::string(text);
                    return std::nullopt;
                }
                x = static_cast<float>(*fx);
                y = static_cast<float>(*fy);
            }
            std::vector<uint8_t> payload;
            link::putF32(payload, x);
            link::putF32(payload, y);
            return link::buildFrame(m.type, payload);
        }
        case PayloadLayout::Seconds: {
            const auto seconds = parseSeconds(arg);
            if (!seconds) {
                error = name + " needs =SECONDS: " + std::string(text);
                return std::nullopt;
            }
            std::vector<uint8_t> payload;
            // The fraction is cut off: 2.9 sends 2. The seconds of a wait command keep theirs.
            link::putU32(payload, static_cast<uint32_t>(static_cast<int32_t>(*seconds)));
            return link::buildFrame(m.type, payload);
        }
        default:
            // A layout no command line argument describes yet: a new command with one needs
            // its reading here.
            error = "\"" + name + "\" cannot be sent from the command line";
            return std::nullopt;
    }
}

}  // namespace

const std::vector<CommandInfo>& commandTable() {
    static const std::vector<CommandInfo> kTable = [] {
        std::vector<CommandInfo> table;
        for (const auto& e : entries()) table.push_back(e.info);
        return table;
    }();
    return kTable;
}

std::optional<Command> parseCommand(std::string_view text, std::string& error) {
    const auto eq = text.find('=');
    const std::string_view name = text.substr(0, eq);
    // "help=" has an empty argument, not a missing one, and is therefore refused; "wait" alone has
    // none and is refused for that.
    const std::optional<std::string_view> arg =
        eq == std::string_view::npos ? std::nullopt : std::optional(text.substr(eq + 1));
    for (const auto& e : entries()) {
        if (e.info.name != name) continue;
        // The name keeps the whole text, argument included, as in "wait=2"; commandForKey() stores
        // the bare name.
        Command c = makeCommand(e, std::string(text));
        if (e.kind == Command::Kind::Send) {
            auto frame = frameWithArgument(*e.message, arg, text, error);
            if (!frame) return std::nullopt;
            c.frame = std::move(*frame);
        } else if (e.kind == Command::Kind::Wait) {
            const auto seconds = parseSeconds(arg);
            if (!seconds) {
                error = "wait needs =SECONDS: " + std::string(text);
                return std::nullopt;
            }
            c.seconds = *seconds;
        } else if (arg) {
            error = "\"" + std::string(name) + "\" takes no argument";
            return std::nullopt;
        }
        return c;
    }
    error = "unknown command \"" + std::string(name) + "\"";
    return std::nullopt;
}

// "help, wait=1;quit" gives three commands. Runs of separators make no empty commands, and a text
// of separators alone gives an empty list, which is not an error. One bad command rejects the
// whole list. A space ends a command, so "wait = 2" fails at "wait".
std::optional<std::vector<Command>> parseCommandList(std::string_view text, std::string& error) {
    std::vector<Command> list;
    size_t pos = 0;
    auto isSeparator = [](char ch) {
        return ch == ',' || ch == ';' || ch == ' ' || ch == '\t' || ch == '\n';
    };
    while (pos < text.size()) {
        while (pos < text.size() && isSeparator(text[pos])) ++pos;
        size_t end = pos;
        while (end < text.size() && !isSeparator(text[end])) ++end;
        if (end > pos) {
            auto c = parseCommand(text.substr(pos, end - pos), error);
            if (!c) return std::nullopt;
            list.push_back(std::move(*c));
        }
        pos = end;
    }
    return list;
}

std::optional<Command> commandForKey(char key) {
    if (key == '=') key = '+';  // the unshifted key of '+'
    for (const auto& e : entries()) {
        // The test for 0 keeps a NUL character from matching the commands without a key.
        if (e.info.key != 0 && e.info.key == key) return makeCommand(e, std::string(e.info.name));
    }
    return std::nullopt;
}

std::string keyHelp() {
    std::string out;
    for (const auto& e : entries()) {
        if (e.info.key == 0) continue;
        char line[160];
        // A string_view need not end in a zero byte, so the name is copied into a string and the
        // help is printed by its length.
        std::snprintf(line, sizeof line, "  %c  %-16s %.*s\n", e.info.key,
                      std::string(e.info.name).c_str(), static_cast<int>(e.info.help.size()),
                      e.info.help.data());
        out += line;
    }
    return out;
}

}  // namespace vistrelo::tv
