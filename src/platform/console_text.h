// The program's texts are Windows-1252, as a message box shows them; a terminal shows UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace schaltix {

// The text in UTF-8, ending in a newline so that the shell's prompt starts on a line of its own.
std::string terminalMessage(std::string_view windows1252);

}  // namespace schaltix
