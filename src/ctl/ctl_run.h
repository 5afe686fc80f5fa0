// A whole run of schaltixctl, from the arguments to the exit status.
#pragma once

#include "platform/platform.h"

namespace schaltix::ctl {

int runCtl(Platform& platform);

// Runs the program and ends the process with its status.
void ctlMain(Platform& platform);

}  // namespace schaltix::ctl
