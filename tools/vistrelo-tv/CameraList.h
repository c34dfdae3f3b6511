#pragma once

// The forms in which `vistrelo-tv list` prints the cameras it found.

#include <string>
#include <string_view>
#include <vector>

#include "vistrelo-tv/CameraBrowser.h"

namespace vistrelo::tv {

// Aligned columns under a header line, for a person.
std::string cameraTable(const std::vector<CameraService>& cameras);

// One line per camera, fields separated by a tab: name, host, address, port, device. In the
// fields a backslash is written "\\", a tab "\t", a newline "\n" and a carriage return "\r", so
// that every line is one camera and every tab a field boundary. No header.
std::string cameraParsable(const std::vector<CameraService>& cameras);
std::string escapeParsableField(std::string_view text);

// A JSON array (RFC 8259) of objects {"name", "host", "address", "port", "device"}, the port a
// number; one document followed by a newline. Bytes that are not UTF-8 become U+FFFD.
std::string cameraJson(const std::vector<CameraService>& cameras);
std::string jsonString(std::string_view text);

}  // namespace vistrelo::tv
