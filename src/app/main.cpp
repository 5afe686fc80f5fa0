/*
 * Hands a Win32 platform to programMain(), which ends the process itself.
 */
#include "app/program.h"
#include "platform/win32/win32_platform.h"

int main() {
  schaltix::Win32Platform platform;
  schaltix::programMain(platform);
  return 0;
}
