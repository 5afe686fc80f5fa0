// The whole run, from the arguments to the exit status.
#pragma once

#include "platform/platform.h"

namespace schaltix {

// Exit statuses, so that scripts can tell a switched card from a failure.
constexpr int kExitSent = 0;        // the command frame went out, and the card had answered
constexpr int kExitPortFailed = 1;  // the port would not open, or the frame not go out
constexpr int kExitUsage = 2;       // no port argument: the usage box was shown
// The command frame went out, but nothing answered the setup frame: no sign of a card.
constexpr int kExitNoAnswer = 3;

int runProgram(Platform& platform);

// Runs the program and ends the process with its status.
void programMain(Platform& platform);

}  // namespace schaltix
