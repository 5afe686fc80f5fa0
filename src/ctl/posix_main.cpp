#include "ctl/ctl_run.h"
#include "platform/posix/posix_platform.h"

int main(int argc, char** argv) {
  schaltix::PosixPlatform platform(argc, argv);
  schaltix::ctl::ctlMain(platform);
  return 0;
}
