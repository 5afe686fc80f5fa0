// Any command line, its arguments separated by zero bytes: the reading must not fault, must
// give the same record twice, and a line it takes must hold what every action needs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "ctl/ctl_arguments.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

bool same(const schaltix::ctl::Request& a, const schaltix::ctl::Request& b) {
  return a.port == b.port && a.portName == b.portName && a.action == b.action &&
         a.relays == b.relays && a.hasByte == b.hasByte && a.byte == b.byte && a.card == b.card &&
         a.json == b.json && a.timeoutMs == b.timeoutMs && a.pulseMs == b.pulseMs &&
         a.waitMs == b.waitMs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace schaltix::ctl;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> arguments;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    arguments.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  for (const auto naming : {schaltix::DeviceNaming::windows, schaltix::DeviceNaming::posix}) {
    const CommandLine line = parseCommandLine(arguments, naming);
    const CommandLine again = parseCommandLine(arguments, naming);
    require(line.outcome == again.outcome && line.error == again.error);
    require((line.outcome == Outcome::usageError) == !line.error.empty());
    if (line.outcome != Outcome::run) continue;
    const Request& r = line.request;
    require(same(r, again.request));
    require(!r.port.empty() && r.timeoutMs >= 1 && r.timeoutMs <= kMaxTimeoutMs);
    // The port is one of the arguments as given, never a copy that could outlive them.
    bool given = false;
    for (std::string_view argument : arguments) given = given || argument.data() == r.port.data();
    require(given);
    // The card library's name is the port or a tail of it, so that it lives as long.
    require(!r.portName.empty() && r.portName.data() >= r.port.data() &&
            r.portName.data() + r.portName.size() == r.port.data() + r.port.size());
    const bool switches = r.action == Action::on || r.action == Action::off ||
                          r.action == Action::toggle || r.action == Action::pulse;
    require(!switches || r.relays != 0);
    require(r.action != Action::set || r.hasByte);
    require(r.action == Action::pulse || r.pulseMs == kDefaultPulseMs);
  }
  return 0;
}
