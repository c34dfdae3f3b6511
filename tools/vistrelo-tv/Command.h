#pragma once

// The receiver's remote commands: their names on the command line, their keys in the terminal
// and the link frames they send.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/LinkProtocol.h"

namespace vistrelo::tv {

struct Command {
    enum class Kind {
        Send,         // one link frame, `frame`
        ToggleTorch,  // TorchOn or TorchOff, whichever changes the camera's reported state
        Wait,         // pause a command list for `seconds`
        Quit,         // end the session
        Help,         // show the keys
    };
    Kind kind = Kind::Send;
    std::string name;            // as written on the command line ("torch-on", "wait=1.5")
    std::vector<uint8_t> frame;  // the whole frame for Kind::Send
    double seconds = 0;          // for Kind::Wait
};

struct CommandInfo {
    std::string_view name;
    char key;  // 0 when the command has no key
    std::string_view help;
};

// Every command the receiver knows, in the order the help shows them.
const std::vector<CommandInfo>& commandTable();

// One command by name: "swap", "torch-on", "focus" (the centre), "focus=X:Y", "duration=S",
// "wait=S", ... none and `error` set when the name is unknown or its argument is malformed.
std::optional<Command> parseCommand(std::string_view text, std::string& error);

// A list separated by commas, semicolons or white space. Empty and `error` set on the first bad
// entry.
std::optional<std::vector<Command>> parseCommandList(std::string_view text, std::string& error);

// The command bound to a terminal key, if any.
std::optional<Command> commandForKey(char key);

// The keys as lines for the terminal ("  s  swap      switch between back and front camera").
std::string keyHelp();

}  // namespace vistrelo::tv
