#include "vistrelo-tv/Command.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace vistrelo::tv {

using link::LinkMessageType;

namespace {

struct Entry {
    CommandInfo info;
    Command::Kind kind;
    LinkMessageType type;
};

const std::vector<Entry>& entries() {
    using K = Command::Kind;
    using T = LinkMessageType;
    static const std::vector<Entry> kEntries = {
        {{"swap", 's', "switch between the back and the front camera"}, K::Send, T::SwapCamera},
        {{"rotate", 'r', "turn the picture a quarter turn"}, K::Send, T::RotateCamera},
        {{"torch", 't', "torch on or off"}, K::ToggleTorch, T::TorchOn},
        {{"torch-on", 0, "torch on"}, K::Send, T::TorchOn},
        {{"torch-off", 0, "torch off"}, K::Send, T::TorchOff},
        {{"mirror", 'm', "mirror the picture on or off"}, K::Send, T::ToggleMirroring},
        {{"focus", 'f', "focus at the centre (focus=X:Y for another point)"},
         K::Send,
         T::FocusPoint},
        {{"zoom-in", '+', "zoom in one step"}, K::Send, T::ZoomIn},
        {{"zoom-out", '-', "zoom out one step"}, K::Send, T::ZoomOut},
        {{"key-frame", 'k', "ask for a key frame"}, K::Send, T::ForceKeyFrame},
        {{"photo", 'p', "take a still"}, K::Send, T::TakePhoto},
        {{"video-mode", 'v', "video mode"}, K::Send, T::VideoMode},
        {{"photo-mode", 'o', "photo mode"}, K::Send, T::PhotoMode},
        {{"res-high", '1', "capture at the camera's high-quality size"},
         K::Send,
         T::ResolutionHigh},
        {{"res-720", '2', "capture at 1280x720"}, K::Send, T::Resolution1280x720},
        {{"res-480", '3', "capture at 640x480"}, K::Send, T::Resolution640x480},
        {{"show-controls", 'c', "show the camera's controls"}, K::Send, T::ShowControls},
        {{"hide-controls", 'h', "hide the camera's controls"}, K::Send, T::HideControls},
        {{"allow-auto-lock", 'a', "let the camera's screen lock when idle"},
         K::Send,
         T::AllowAutoLock},
        {{"record-start", 0, "tell the camera a recording started"}, K::Send, T::RecordStart},
        {{"record-stop", 0, "tell the camera the recording stopped"}, K::Send, T::RecordStop},
        {{"duration", 0, "show a recording time on the camera (duration=SECONDS)"},
         K::Send,
         T::RecordDuration},
        {{"wait", 0, "pause a command list (wait=SECONDS)"}, K::Wait, T::SwapCamera},
        {{"help", '?', "show the keys"}, K::Help, T::SwapCamera},
        {{"quit", 'q', "end the session"}, K::Quit, T::SwapCamera},
    };
    return kEntries;
}

std::optional<double> parseNumber(std::string_view text) {
    double value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

Command makeCommand(const Entry& entry, std::string name) {
    Command c;
    c.kind = entry.kind;
    c.name = std::move(name);
    if (entry.kind == Command::Kind::Send) c.frame = link::buildFrame(entry.type);
    return c;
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
    const std::optional<std::string_view> arg =
        eq == std::string_view::npos ? std::nullopt : std::optional(text.substr(eq + 1));
    for (const auto& e : entries()) {
        if (e.info.name != name) continue;
        Command c = makeCommand(e, std::string(text));
        const bool takesArg = name == "focus" || name == "duration" || name == "wait";
        if (arg && !takesArg) {
            error = "\"" + std::string(name) + "\" takes no argument";
            return std::nullopt;
        }
        if (name == "focus") {
            float x = 0.5f, y = 0.5f;
            if (arg) {
                const auto colon = arg->find(':');
                auto fx = parseNumber(arg->substr(0, colon));
                auto fy = colon == std::string_view::npos ? std::nullopt
                                                          : parseNumber(arg->substr(colon + 1));
                if (!fx || !fy || *fx < 0 || *fx > 1 || *fy < 0 || *fy > 1) {
                    error = "focus needs X:Y, each from 0 to 1: " + std::string(text);
                    return std::nullopt;
                }
                x = static_cast<float>(*fx);
                y = static_cast<float>(*fy);
            }
            c.frame = link::focusPointFrame(x, y);
        } else if (name == "duration" || name == "wait") {
            auto value = arg ? parseNumber(*arg) : std::nullopt;
            if (!value || *value < 0 || *value > 86400.0 * 365) {
                error = std::string(name) + " needs =SECONDS: " + std::string(text);
                return std::nullopt;
            }
            if (name == "wait") {
                c.seconds = *value;
            } else {
                c.frame = link::recordDurationFrame(static_cast<int32_t>(*value));
            }
        }
        return c;
    }
    error = "unknown command \"" + std::string(name) + "\"";
    return std::nullopt;
}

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
        if (e.info.key != 0 && e.info.key == key) return makeCommand(e, std::string(e.info.name));
    }
    return std::nullopt;
}

std::string keyHelp() {
    std::string out;
    for (const auto& e : entries()) {
        if (e.info.key == 0) continue;
        char line[160];
        std::snprintf(line, sizeof line, "  %c  %-16s %.*s\n", e.info.key,
                      std::string(e.info.name).c_str(), static_cast<int>(e.info.help.size()),
                      e.info.help.data());
        out += line;
    }
    return out;
}

}  // namespace vistrelo::tv
