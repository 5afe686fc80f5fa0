/*
 * Hands programMain() a POSIX platform built from the command line.
 */
#include "app/program.h"
#include "platform/posix/posix_platform.h"

int main(int argc, char** argv) {
  schaltix::PosixPlatform platform(argc, argv);
  schaltix::programMain(platform);
  return 0;
}
