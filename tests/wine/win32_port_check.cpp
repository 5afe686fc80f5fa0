// The Win32 port as the Windows programs open it, run under Wine against a pseudo-terminal by
// win32_port_check.py, which plays the card's side of the line. One line on standard output
// for each step, for the driver to compare; it waits for a line on standard input before the
// steps that need the other side gone.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/win32/win32_port.h"

namespace {

const char* statusName(schaltix::PortStatus status) {
  using schaltix::PortStatus;
  switch (status) {
    case PortStatus::ok:
      return "ok";
    case PortStatus::badName:
      return "badName";
    case PortStatus::notFound:
      return "notFound";
    case PortStatus::accessDenied:
      return "accessDenied";
    case PortStatus::busy:
      return "busy";
    case PortStatus::notSerial:
      return "notSerial";
    case PortStatus::setupFailed:
      return "setupFailed";
    case PortStatus::hungUp:
      return "hungUp";
    case PortStatus::ioFailed:
      return "ioFailed";
  }
  return "?";
}

void say(const char* step, const schaltix::PortError& error, const std::string& more = {}) {
  std::printf("%s %s %d%s%s\n", step, statusName(error.status), error.systemError,
              more.empty() ? "" : " ", more.c_str());
  std::fflush(stdout);
}

}  // namespace

// "hold PORT": holds the port until a line comes on standard input. "try PORT MS": one open
// that may wait MS for the runs ahead.
int queueStep(int argc, char** argv) {
  schaltix::Win32PortOpener opener;
  if (std::string(argv[1]) == "hold") {
    schaltix::OpenedPort held = opener.open(argv[2], {}, 0);
    say("hold", held.error);
    char line[16];
    if (held.port && std::fgets(line, sizeof line, stdin) == nullptr) return 3;
    return held.port ? 0 : 1;
  }
  if (argc != 4) return 2;
  const DWORD start = GetTickCount();
  const schaltix::OpenedPort got = opener.open(argv[2], {}, std::strtoul(argv[3], nullptr, 10));
  say("try", got.error, std::to_string(GetTickCount() - start));
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 3 && (std::string(argv[1]) == "hold" || std::string(argv[1]) == "try"))
    return queueStep(argc, argv);
  if (argc != 3) return 2;
  std::printf("lockName %s\n", schaltix::runLockName("\\\\.\\com12").c_str());
  schaltix::Win32PortOpener opener;
  say("missing", opener.open(argv[2], {}, 0).error);
  say("badName", opener.open("", {}, 0).error);
  schaltix::OpenedPort opened = opener.open(argv[1], {}, 1000);
  say("open", opened.error);
  if (!opened.port) return 1;
  schaltix::Port& port = *opened.port;
  say("write", port.write(std::string("\x01\x01\x01\x01", 4)));
  // The other side answers two bytes: asked for just those, the read returns with them.
  char buffer[8];
  DWORD start = GetTickCount();
  schaltix::PortRead got = port.read(buffer, 2, 20000);
  say("read", got.error,
      std::to_string(got.count) + " " + std::to_string(GetTickCount() - start) + " " +
          std::string(buffer, got.count));
  start = GetTickCount();
  got = port.read(buffer, sizeof buffer, 300);
  say("silent", got.error,
      std::to_string(got.count) + " " + std::to_string(GetTickCount() - start));
  std::printf("waiting\n");
  std::fflush(stdout);
  char line[16];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return 3;
  say("hungUpWrite", port.write(std::string("\x01\x01\x01\x01", 4)));
  got = port.read(buffer, 4, 300);
  say("hungUpRead", got.error, std::to_string(got.count));
  return 0;
}
