// schaltix-mqtt: reads its settings, sets up its signals and runs the bridge.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/daemon_options.h"
#include "daemon/daemon_run.h"
#include "daemon/id_store.h"
#include "daemon/text_file.h"
#include "platform/posix/posix_port.h"

namespace {

int usage(const std::string& error) {
  std::fprintf(stderr, "schaltix-mqtt: %s\nTry 'schaltix-mqtt --help'.\n", error.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace schaltix::daemon;
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  const CommandLine line = parseCommandLine(arguments);
  switch (line.outcome) {
    case CommandLine::Outcome::usage:
      return usage(line.error);
    case CommandLine::Outcome::help:
      std::fputs(kUsage, stdout);
      return 0;
    case CommandLine::Outcome::version:
      std::printf("schaltix-mqtt %s\n", SCHALTIX_VERSION);
      return 0;
    case CommandLine::Outcome::run:
      break;
  }
  ConfigFile file;
  if (!line.configFile.empty()) {
    const TextFile config = readTextFile(line.configFile);
    if (config.status != TextFile::Status::read)
      return usage("--config " + line.configFile + ": " + problem(config));
    file = parseConfig(config.text);
    if (!file.error.empty()) return usage(line.configFile + ": " + file.error);
  }
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
  const Resolved resolved = resolve(line.settings, file.settings, host);
  if (!resolved.error.empty()) return usage(resolved.error);
  Options options = resolved.options;
  options.stateDir = stateDirectory(options.stateDir, std::getenv("STATE_DIRECTORY"));

  std::string password;
  if (!options.passwordFile.empty()) {
    const TextFile secret = readTextFile(options.passwordFile);
    if (secret.status != TextFile::Status::read) {
      std::fprintf(stderr, "schaltix-mqtt: cannot read the password file %s: %s\n",
                   options.passwordFile.c_str(), problem(secret).c_str());
      return 1;
    }
    // An empty file is no password: the unit hands one over when no password file exists.
    password = passwordOf(secret.text);
  }

  // Every signal whose default ends the process comes through a descriptor the loop waits on,
  // so that each ends the pulses first, as SIGTERM does. Blocked before any thread starts, so
  // that the broker's connect helpers never take them.
  sigset_t stops;
  sigemptyset(&stops);
  for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU,
                           SIGXFSZ, SIGVTALRM, SIGPROF})
    sigaddset(&stops, number);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  const int signals = signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals < 0) {
    std::fprintf(stderr, "schaltix-mqtt: signalfd: %s\n", std::strerror(errno));
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);

  schaltix::PosixPortOpener opener({}, schaltix::TurnTaker::bridge);
  Environment environment{opener, signals, password, SCHALTIX_VERSION};
  const int status = runDaemon(options, environment);
  close(signals);
  return status;
}
