#include "ctl/port_queue.h"

#include "serial/device_path.h"
#include "serial/device_spec.h"
#include "serial/line_options.h"
#include "serial/millisecond_clock.h"

namespace schaltix::ctl {

namespace {

bool heldElsewhere(std::uint32_t error) {
  using namespace win;
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string portSpec(std::string_view port) {
  std::string spec(port);
  spec += kCardLineOptions;
  return spec;
}

}  // namespace

// Windows' device names ignore case, and "COM2" is "\\.\COM2": both give the same name, as a
// mutex name may hold no backslash after its namespace.
std::string runLockName(std::string_view port) {
  const ParsedDeviceSpec parsed = parseDeviceSpec(portSpec(port));
  if (parsed.status != kStatusOk) return {};
  const DevicePath path = devicePath(parsed.settings, DeviceNaming::windows);
  if (path.status != kStatusOk) return {};
  std::string_view device = path.path.view();
  if (device.substr(0, kDeviceNamespace.size()) == kDeviceNamespace)
    device.remove_prefix(kDeviceNamespace.size());
  std::string name = "Global\\schaltix-port-";
  for (char c : device) name += upper(c);
  return name;
}

RunLock::~RunLock() {
  if (platform_ == nullptr) return;
  if (held_) platform_->releaseRunLock(lock_);
  platform_->closeHandle(lock_);
}

// A lock the system will not make queues nothing, and the run goes ahead as it would without.
bool RunLock::take(Platform& platform, const std::string& name, std::uint32_t ms) {
  const Handle lock = platform.createRunLock(name.c_str());
  if (lock == nullptr) return true;
  platform_ = &platform;
  lock_ = lock;
  held_ = platform.waitForRunLock(lock, ms);
  return held_;
}

int openQueued(Platform& platform, SerialLink& link, std::string_view port, RunLock& lock) {
  const std::string spec = portSpec(port);
  if (platform.deviceNaming() != DeviceNaming::windows) return link.open(platform, spec);

  MillisecondClock clock;
  const std::uint32_t start = clock.now(platform);
  if (!lock.take(platform, runLockName(port), kHeldPortWaitMs)) return kStatusStillQueued;
  // Windows has no queue for a port: whoever holds it, schaltix among them, keeps it until
  // done, which takes a few milliseconds.
  int status = link.open(platform, spec);
  while (status == kStatusOpenFailed && heldElsewhere(platform.lastError()) &&
         clock.now(platform) - start < kHeldPortWaitMs) {
    platform.sleep(kHeldPortPauseMs);
    status = link.open(platform, spec);
  }
  return status;
}

}  // namespace schaltix::ctl
