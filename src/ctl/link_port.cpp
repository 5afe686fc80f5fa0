#include "ctl/link_port.h"

#include <cerrno>
#include <memory>

#include "serial/device_path.h"
#include "serial/line_options.h"
#include "serial/millisecond_clock.h"
#include "serial/serial_link.h"

namespace schaltix::ctl {

namespace {

constexpr std::uint32_t kHeldPortPauseMs = 10;
constexpr std::uint32_t kFileNotFound = 2;
constexpr std::uint32_t kPathNotFound = 3;

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool heldElsewhere(std::uint32_t error) {
  using namespace win;
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
}

// The port text the serial link opens: the device without the namespace that the path rules
// put in front, and the card's line options.
std::string portSpec(std::string_view path) {
  if (path.substr(0, kDeviceNamespace.size()) == kDeviceNamespace)
    path.remove_prefix(kDeviceNamespace.size());
  std::string spec(path);
  spec += kCardLineOptions;
  return spec;
}

PortError failure(PortStatus status, int systemError, const char* call) {
  PortError error;
  error.status = status;
  error.systemError = systemError;
  error.call = call;
  return error;
}

// The place in the queue of a port on Windows, held until the port is closed.
class RunLock {
 public:
  RunLock() = default;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock() {
    if (platform_ == nullptr) return;
    if (held_) platform_->releaseRunLock(lock_);
    platform_->closeHandle(lock_);
  }

  // A lock the system will not make queues nothing, and the run goes ahead as it would without.
  bool take(Platform& platform, const std::string& name, std::uint32_t ms) {
    const Handle lock = platform.createRunLock(name.c_str());
    if (lock == nullptr) return true;
    platform_ = &platform;
    lock_ = lock;
    held_ = platform.waitForRunLock(lock, ms);
    return held_;
  }

 private:
  Platform* platform_ = nullptr;
  Handle lock_ = nullptr;
  bool held_ = false;
};

class LinkPort : public Port {
 public:
  explicit LinkPort(Platform& platform) : platform_(platform) {}

  PortRead read(char* buffer, std::size_t size, std::uint32_t waitMs) override {
    PortRead result;
    if (waitMs != timeoutMs_) {
      if (link.setReadTimeout(waitMs) != kStatusOk) {
        result.error = lineFailure("SetCommTimeouts");
        return result;
      }
      timeoutMs_ = waitMs;
    }
    const ReadCount got = link.read(buffer, size);
    if (got.status != kStatusOk) result.error = lineFailure("read");
    result.count = got.count;
    return result;
  }
  PortError write(std::string_view bytes) override {
    if (link.write(bytes) != kStatusOk) return lineFailure("write");
    return {};
  }
  PortError purgeInput() override {
    if (link.purgeInput() != kStatusOk) return lineFailure("purge");
    return {};
  }
  PortWaitHandle waitHandle() const override { return 0; }
  void setHoldNote(std::string_view) override {}

  RunLock lock;  // let go after the link has closed
  SerialLink link;

 private:
  // The POSIX binding reads a line whose other end has gone as a failed read and leaves errno
  // as the call left it; Windows keeps its own code.
  PortError lineFailure(const char* call) {
    if (platform_.deviceNaming() == DeviceNaming::windows)
      return failure(PortStatus::ioFailed, static_cast<int>(platform_.lastError()), call);
    const int code = errno;
    const bool gone = code == 0 || code == EIO || code == ENXIO || code == ENODEV;
    return failure(gone ? PortStatus::hungUp : PortStatus::ioFailed, code, call);
  }

  Platform& platform_;
  std::uint32_t timeoutMs_ = 0xFFFFFFFFu;
};

}  // namespace

// Windows' device names ignore case, and "COM2" is "\\.\COM2": both give the same name, as a
// mutex name may hold no backslash after its namespace.
std::string runLockName(std::string_view path) {
  if (path.empty()) return {};
  if (path.substr(0, kDeviceNamespace.size()) == kDeviceNamespace)
    path.remove_prefix(kDeviceNamespace.size());
  std::string name = "Global\\schaltix-port-";
  for (char c : path) name += upper(c);
  return name;
}

OpenedPort LinkPortOpener::open(std::string_view path, const LineSettings&, std::uint32_t waitMs) {
  auto port = std::make_unique<LinkPort>(platform_);
  const std::string spec = portSpec(path);
  const bool windows = platform_.deviceNaming() == DeviceNaming::windows;
  MillisecondClock clock;
  const std::uint32_t start = windows ? clock.now(platform_) : 0;
  if (windows && !port->lock.take(platform_, runLockName(path), waitMs)) {
    PortError busy = failure(PortStatus::busy, 0, "WaitForSingleObject");
    busy.holder = "another run of schaltixctl";
    return {nullptr, busy};
  }
  // Windows has no queue for a port: whoever holds it, schaltix among them, keeps it until
  // done, which takes a few milliseconds. The POSIX binding's open queues the runs itself.
  int status = port->link.open(platform_, spec);
  while (windows && status == kStatusOpenFailed && heldElsewhere(platform_.lastError()) &&
         clock.now(platform_) - start < waitMs) {
    platform_.sleep(kHeldPortPauseMs);
    status = port->link.open(platform_, spec);
  }
  if (status == kStatusOk) return {std::move(port), {}};
  if (status != kStatusOpenFailed) return {nullptr, failure(PortStatus::setupFailed, 0, "setup")};
  if (!windows) return {nullptr, failure(PortStatus::ioFailed, 0, "open")};
  const std::uint32_t error = platform_.lastError();
  const PortStatus cause = heldElsewhere(error) ? PortStatus::busy
                           : error == kFileNotFound || error == kPathNotFound
                               ? PortStatus::notFound
                               : PortStatus::ioFailed;
  return {nullptr, failure(cause, static_cast<int>(error), "CreateFileA")};
}

}  // namespace schaltix::ctl
