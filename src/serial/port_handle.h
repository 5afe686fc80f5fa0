// A port handle from CreateFileA, closed when its owner lets go of it.
#pragma once

#include <utility>

#include "platform/platform.h"

namespace schaltix {

class PortHandle {
 public:
  PortHandle() = default;
  PortHandle(Platform& platform, Handle handle) : platform_(&platform), handle_(handle) {}
  PortHandle(PortHandle&& other) noexcept
      : platform_(std::exchange(other.platform_, nullptr)), handle_(other.handle_) {}
  PortHandle& operator=(PortHandle&& other) noexcept {
    if (this != &other) {
      reset();
      platform_ = std::exchange(other.platform_, nullptr);
      handle_ = other.handle_;
    }
    return *this;
  }
  ~PortHandle() { reset(); }

  bool isOpen() const { return platform_ != nullptr; }
  Platform& platform() const { return *platform_; }
  Handle get() const { return handle_; }

  // Nothing can be done about a handle that will not close, so the result is not looked at.
  void reset() {
    if (platform_ != nullptr) std::exchange(platform_, nullptr)->closeHandle(handle_);
  }

 private:
  Platform* platform_ = nullptr;
  Handle handle_{};
};

}  // namespace schaltix
