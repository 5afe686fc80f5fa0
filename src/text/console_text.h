// The program's texts are Windows-1252, as a message box shows them; a terminal shows UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace schaltix {

// The program's text in UTF-8.
std::string terminalText(std::string_view windows1252);

// The text in UTF-8, ending in a newline so that the shell's prompt starts on a line of its own.
std::string terminalMessage(std::string_view windows1252);

// What the user typed, as typed: UTF-8 passes, but a control character (C0, DEL, or C1, which a
// terminal may take as the start of an escape sequence) and a byte that is no part of valid
// UTF-8 are shown as "\x1b", so that nothing typed can steer the terminal.
std::string shownAsTyped(std::string_view bytes);

}  // namespace schaltix
