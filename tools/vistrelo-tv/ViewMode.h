#pragma once

// `vistrelo-tv view [CAMERA]`: the live viewer. Without a camera, a list of the cameras that
// DNS-SD finds to choose from; then the window (ViewWindow), fed by a receiver session on a
// thread of its own, which reconnects by name when the camera restarts.

#include <optional>
#include <string>

namespace vistrelo::tv {

struct ViewArgs {
    std::optional<std::string> camera;        // a name or HOST:PORT; none: choose from a list
    std::optional<std::string> stillsFolder;  // none: the Pictures folder, else the current one
    bool audio = true;
    bool fullScreen = false;
    bool passcodeStdin = false;
    bool reconnect = true;  // false: end when the camera goes away
    bool wait = true;       // keep trying a camera that cannot be reached
    std::optional<double> giveUp;
    double timeout = 3.0;                 // DNS-SD look-ups
    std::string program = "vistrelo-tv";  // argv[0], for Qt
};

// Runs the viewer until its window is closed; the exit status (0 done, 1 failed, 3 no
// passcode).
int runView(const ViewArgs& args);

}  // namespace vistrelo::tv
