/*
 * Renders the same list of cameras as text in three ways, each building the whole output in a
 * string. The tab-separated and JSON forms pass the text fields through an escaper of their own,
 * so that a tab or quote in a published name does not break the structure of the output; the table
 * prints them as they are. The port is a number and needs no escaping.
 */
#include "vistrelo-tv/CameraList.h"

#include <cstdio>

#include "platform/Utf8.h"

namespace vistrelo::tv {

std::string cameraTable(const std::vector<CameraService>& cameras) {
    std::string out;
    char line[1024];
    std::snprintf(line, sizeof line, "%-24s %-24s %-16s %-6s %s\n", "NAME", "HOST", "ADDRESS",
                  "PORT", "DEVICE");
    out += line;
    for (const auto& c : cameras) {
        // The widths are minimums: a longer name is not cut to 24 characters but pushes the later
        // columns to the right.
        std::snprintf(line, sizeof line, "%-24s %-24s %-16s %-6u %s\n", c.name.c_str(),
                      c.host.c_str(), c.address.c_str(), c.port, c.device.c_str());
        out += line;
    }
    return out;
}

// Escaping the backslash itself makes the result reversible: a real tab becomes a backslash and t,
// while a backslash followed by t in the field becomes two backslashes and t.
std::string escapeParsableField(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        switch (ch) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += ch;
        }
    }
    return out;
}

std::string cameraParsable(const std::vector<CameraService>& cameras) {
    std::string out;
    for (const auto& c : cameras) {
        out += escapeParsableField(c.name) + '\t' + escapeParsableField(c.host) + '\t' +
               escapeParsableField(c.address) + '\t' + std::to_string(c.port) + '\t' +
               escapeParsableField(c.device) + '\n';
    }
    return out;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
size_t utf8SequenceLength(std::string_view text) {
    // `text` must not be empty. The lead byte only tells the length: 0xC3 >> 5 is 6, so two bytes;
    // a continuation byte such as 0xA9 matches no pattern and gives 0.
    const auto lead = static_cast<unsigned char>(text[0]);
    const size_t n = lead < 0x80           ? 1
                     : (lead >> 5) == 0x6  ? 2
                     : (lead >> 4) == 0xE  ? 3
                     : (lead >> 3) == 0x1E ? 4
                                           : 0;
    // A sequence cut off by the end of the text counts as malformed.
    if (n == 0 || n > text.size()) return 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    return platform::isValidUtf8({bytes, n}) ? n : 0;
}

}  // namespace

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    size_t i = 0;
    while (i < text.size()) {
        const auto ch = static_cast<unsigned char>(text[i]);
        if (ch >= 0x80) {
            const size_t n = utf8SequenceLength(text.substr(i));
            if (n == 0) {
                out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no UTF-8 character
                // Only one byte is passed over, so what follows is read afresh: 0xE2 and then a
                // final 'A' give U+FFFD and an intact A.
                ++i;
            } else {
                out.append(text.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (ch < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", ch);
                    out += escaped;
                } else {
                    out += static_cast<char>(ch);
                }
        }
        ++i;
    }
    return out + "\"";
}

std::string cameraJson(const std::vector<CameraService>& cameras) {
    std::string out = "[";
    for (size_t i = 0; i < cameras.size(); ++i) {
        const auto& c = cameras[i];
        // The separator goes before each object, so no comma trails the last; an empty list comes
        // out as [] and a newline.
        out += i == 0 ? "\n  " : ",\n  ";
        out += "{\"name\": " + jsonString(c.name) + ", \"host\": " + jsonString(c.host) +
               ", \"address\": " + jsonString(c.address) + ", \"port\": " + std::to_string(c.port) +
               ", \"device\": " + jsonString(c.device) + "}";
    }
    out += cameras.empty() ? "]\n" : "\n]\n";
    return out;
}

}  // namespace vistrelo::tv
