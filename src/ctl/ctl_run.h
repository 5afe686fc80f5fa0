// A whole run of schaltixctl, from the arguments to the exit status.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/platform.h"
#include "serial/serial_link.h"

namespace schaltix::ctl {

// On Windows a port that another program holds is tried again for this long.
constexpr std::uint32_t kHeldPortWaitMs = 5000;
constexpr std::uint32_t kHeldPortPauseMs = 10;

// Opens the port with the card's line settings; a serial status (kStatusOk when open).
int openPort(Platform& platform, SerialLink& link, std::string_view port);

int runCtl(Platform& platform);

// Runs the program and ends the process with its status.
void ctlMain(Platform& platform);

}  // namespace schaltix::ctl
