#include "platform/win32/win32_port.h"

#include "platform/win32_types.h"
#include "text/ascii.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace schaltix {

namespace {

constexpr DWORD kRetryPauseMs = 10;
constexpr std::string_view kDeviceNamespace = "\\\\.\\";

PortError failure(PortStatus status, const char* call, DWORD error) {
  PortError failed;
  failed.status = status;
  failed.call = call;
  failed.systemError = static_cast<int>(error);
  return failed;
}

// A COM port that another program has open gives a second opener ERROR_ACCESS_DENIED, not a
// sharing violation as a file would: on a COM port both mean it is in use.
PortStatus openStatusOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return PortStatus::notFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return PortStatus::busy;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return PortStatus::badName;
    default:
      return PortStatus::ioFailed;
  }
}

// What ReadFile and WriteFile fail with once the port has gone: a USB adapter pulled out
// (the driver's own choice among these), or Wine's port whose pseudo-terminal was closed.
bool goneError(DWORD error) {
  switch (error) {
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_OPERATION_ABORTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_ACCESS_DENIED:
    case ERROR_BROKEN_PIPE:
    case ERROR_NOT_READY:
      return true;
    default:
      return false;
  }
}

PortError ioFailure(const char* call) {
  const DWORD error = GetLastError();
  return failure(goneError(error) ? PortStatus::hungUp : PortStatus::ioFailed, call, error);
}

// A handle closed by its owner's end.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle = nullptr) : handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~OwnedHandle() { reset(); }
  HANDLE get() const { return handle_; }
  void reset() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_;
};

// The place in the queue of our runs: a mutex owned by the thread that opened the port, which
// is the thread that owns the port and lets go of both. Windows hands a mutex whose owner
// ended without letting go to the next waiter, so a killed run holds up nobody.
class RunLock {
 public:
  RunLock() = default;
  RunLock(RunLock&& other) noexcept
      : mutex_(std::move(other.mutex_)), held_(std::exchange(other.held_, false)) {}
  ~RunLock() {
    if (held_) ReleaseMutex(mutex_.get());
  }
  // False when the runs ahead still had it after `waitMs`. A mutex the system will not make
  // queues nothing, and the run goes ahead as it would without.
  bool take(const std::string& name, DWORD waitMs) {
    if (name.empty()) return true;
    mutex_ = OwnedHandle(CreateMutexA(nullptr, FALSE, name.c_str()));
    if (mutex_.get() == nullptr) return true;
    const DWORD result = WaitForSingleObject(mutex_.get(), waitMs);
    held_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
    return held_;
  }

 private:
  OwnedHandle mutex_;
  bool held_ = false;
};

class Win32Port final : public Port {
 public:
  Win32Port(OwnedHandle port, RunLock lock) : lock_(std::move(lock)), port_(std::move(port)) {}
  // The port closes before the queue lets the next run in: members go in reverse order.

  // ReadFile asks for no more than the caller: it returns at once when that much has come,
  // while Wine lets a larger read run out its whole timeout however much has come.
  PortRead read(char* buffer, std::size_t size, std::uint32_t waitMs) override {
    PortRead result;
    if (size == 0) return result;
    if (waitMs != timeoutMs_) {
      // "The first byte ends the read, or waitMs with none": this pair of MAXDWORDs with a
      // constant between 0 and MAXDWORD; MAXDWORD alone with zeros returns at once.
      COMMTIMEOUTS timeouts{};
      timeouts.ReadIntervalTimeout = MAXDWORD;
      if (waitMs != 0) {
        timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
        timeouts.ReadTotalTimeoutConstant = std::min<DWORD>(waitMs, MAXDWORD - 1);
      }
      if (!SetCommTimeouts(port_.get(), &timeouts)) {
        result.error = ioFailure("SetCommTimeouts");
        return result;
      }
      timeoutMs_ = waitMs;
    }
    DWORD got = 0;
    const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
    if (!ReadFile(port_.get(), buffer, asked, &got, nullptr)) {
      result.error = ioFailure("ReadFile");
      return result;
    }
    result.count = got;
    // A port whose device has gone may still time its reads out quietly (Wine's does, over a
    // pseudo-terminal whose other side closed): an empty read asks the port how it is.
    DWORD errors = 0;
    COMSTAT status{};
    if (got == 0 && !ClearCommError(port_.get(), &errors, &status))
      result.error = ioFailure("ClearCommError");
    return result;
  }

  PortError write(std::string_view bytes) override {
    while (!bytes.empty()) {
      DWORD done = 0;
      const DWORD count = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
      if (!WriteFile(port_.get(), bytes.data(), count, &done, nullptr))
        return ioFailure("WriteFile");
      if (done == 0) return failure(PortStatus::ioFailed, "WriteFile", 0);
      bytes.remove_prefix(done);
    }
    return {};
  }

  PortError purgeInput() override {
    if (!PurgeComm(port_.get(), PURGE_RXCLEAR)) return ioFailure("PurgeComm");
    return {};
  }

  PortWaitHandle waitHandle() const override {
    return reinterpret_cast<PortWaitHandle>(port_.get());
  }

  // Waiting runs learn nothing here beyond the wait itself: a mutex carries no words.
  void setHoldNote(std::string_view) override {}

 private:
  RunLock lock_;
  OwnedHandle port_;
  // What the read timeouts are set to; none at first.
  std::uint32_t timeoutMs_ = MAXDWORD;
};

// 8N1 and the like, binary, no handshake either way, no parity check; RTS off, and DTR on
// through EscapeCommFunction after the state, as a port without modem lines (Wine's over a
// pseudo-terminal) refuses that call alone and takes the rest of the settings.
PortError setLine(HANDLE port, const LineSettings& settings) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  // A device without line settings (NUL, say): its status says all there is to say.
  if (!GetCommState(port, &dcb))
    return failure(PortStatus::notSerial, "GetCommState", GetLastError());
  dcb.BaudRate = settings.baud;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.fAbortOnError = FALSE;
  dcb.ByteSize = settings.dataBits;
  dcb.Parity = win::parityCode(settings.parity);
  dcb.StopBits = win::stopBitsCode(settings.stopBits);
  if (!SetCommState(port, &dcb))
    return failure(PortStatus::setupFailed, "SetCommState", GetLastError());
  EscapeCommFunction(port, SETDTR);
  return {};
}

}  // namespace

std::string runLockName(std::string_view path) {
  if (path.substr(0, kDeviceNamespace.size()) == kDeviceNamespace)
    path.remove_prefix(kDeviceNamespace.size());
  if (path.empty() || path.find('\\') != std::string_view::npos) return {};
  std::string name = "Global\\schaltix-port-";
  for (const char c : path) name += upper(c);
  return name;
}

OpenedPort Win32PortOpener::open(std::string_view path, const LineSettings& settings,
                                 std::uint32_t waitMs) {
  OpenedPort result;
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    result.error = failure(PortStatus::badName, "", 0);
    return result;
  }
  const std::string name(path);
  const DWORD start = GetTickCount();
  RunLock lock;
  if (!lock.take(runLockName(path), waitMs)) {
    result.error = failure(PortStatus::busy, "WaitForSingleObject", WAIT_TIMEOUT);
    result.error.holder = "another run of schaltixctl, ahead in the queue";
    return result;
  }
  // Windows keeps no queue for a port: whoever holds it keeps it until done, which for a run
  // of schaltix takes a few milliseconds. No flags: synchronous I/O, so a write returns once
  // the driver has taken the bytes.
  OwnedHandle port;
  for (;;) {
    port = OwnedHandle(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                   nullptr));
    if (port.get() != INVALID_HANDLE_VALUE) break;
    const DWORD error = GetLastError();
    const PortStatus status = openStatusOf(error);
    if (status != PortStatus::busy || GetTickCount() - start >= waitMs) {
      result.error = failure(status, "CreateFileA", error);
      return result;
    }
    Sleep(kRetryPauseMs);
  }
  if (GetFileType(port.get()) != FILE_TYPE_CHAR) {
    result.error = failure(PortStatus::notSerial, "GetFileType", 0);
    result.error.reason = "not a device";
    return result;
  }
  result.error = setLine(port.get(), settings);
  if (!failed(result.error))
    result.port = std::make_unique<Win32Port>(std::move(port), std::move(lock));
  return result;
}

}  // namespace schaltix
