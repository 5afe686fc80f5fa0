// What the program says on a terminal beyond the texts it shares with the Windows program: the
// cause of an open failure, a card that never answered, a command frame that did not go out.
// Windows has no cause to give, and a box there would hold up a script that nobody watches.
#pragma once

#include <string>
#include <string_view>

#include "platform/port.h"

namespace schaltix {

// The line under the open-failure message, in UTF-8 and ending in a newline: a line for each
// cause the seam gives, and one for any other failure.
std::string refusalLine(PortStatus cause);

// One line each, in UTF-8 and ending in a newline, naming the port as the user typed it.
std::string noAnswerLine(std::string_view port);
// `error` is the errno of the failed write, 0 when the driver took only part of the frame.
std::string notWrittenLine(std::string_view port, int error);

}  // namespace schaltix
