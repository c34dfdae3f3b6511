#pragma once

#include <istream>
#include <ostream>

namespace vistrelo::app {

// `vistrelo passcode set`: reads one line from `in` (the passcode, without its line end) and
// stores it as the TV passcode. The passcode never appears on the command line or in the log.
int runPasscodeSet(std::istream& in, std::ostream& out, std::ostream& err);
// `vistrelo passcode clear`: stores the empty passcode, so receivers connect without one.
int runPasscodeClear(std::ostream& out);

}  // namespace vistrelo::app
