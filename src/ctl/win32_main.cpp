#include "ctl/ctl_run.h"
#include "platform/win32/win32_platform.h"

int main() {
  schaltix::Win32Platform platform;
  schaltix::ctl::ctlMain(platform);
  return 0;
}
