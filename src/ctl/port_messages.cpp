#include "ctl/port_messages.h"

#include <cerrno>
#include <cstdint>
#include <iterator>

namespace schaltix::ctl {

namespace {

struct ErrorName {
  int code;
  const char* name;
};

// The errors a serial line gives, by the names their manual pages use.
constexpr ErrorName kErrorNames[] = {
    {EIO, "EIO"},       {ENXIO, "ENXIO"},   {ENODEV, "ENODEV"}, {ENOENT, "ENOENT"},
    {EACCES, "EACCES"}, {EPERM, "EPERM"},   {EBUSY, "EBUSY"},   {EBADF, "EBADF"},
    {EPIPE, "EPIPE"},   {EAGAIN, "EAGAIN"}, {EINTR, "EINTR"},   {EINVAL, "EINVAL"},
    {ENOTTY, "ENOTTY"}, {ENOSPC, "ENOSPC"}, {ENOMEM, "ENOMEM"}, {ETIMEDOUT, "ETIMEDOUT"},
};

// " (EIO)", or on Windows " (error 1167)"; nothing when the port gave no code.
std::string systemErrorText(const PortError& error, DeviceNaming naming) {
  if (error.systemError == 0) return "";
  if (naming == DeviceNaming::posix) {
    // The table is searched for POSIX only, because the same number means something else on
    // Windows: 5 is EIO on Linux but access denied there. A code not in the table is still shown,
    // as " (errno N)".
    for (const ErrorName& known : kErrorNames)
      if (known.code == error.systemError) return std::string(" (") + known.name + ")";
    return " (errno " + std::to_string(error.systemError) + ")";
  }
  return " (error " + std::to_string(error.systemError) + ")";
}

// 0600 as ls and chmod say it.
std::string modeText(std::uint32_t mode) {
  std::string text = "0000";
  for (int digit = 3; digit >= 0; --digit, mode >>= 3)
    text[static_cast<std::size_t>(digit)] = static_cast<char>('0' + (mode & 7));
  return text;
}

std::string listed(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) {
    // Puts the separator before each item but the first, so a single device gets no comma and no
    // list ends in one.
    if (!text.empty()) text += ", ";
    text += item;
  }
  return text;
}

}  // namespace

std::string openFailureText(const PortError& error, DeviceNaming naming) {
  const std::string head = "cannot open the port: ";
  const bool windows = naming == DeviceNaming::windows;
  switch (error.status) {
    case PortStatus::notFound:
      return head + "no such device" +
             (error.present.empty() ? "" : "; serial devices here: " + listed(error.present));
    case PortStatus::accessDenied:
      if (windows) return head + "access denied";
      // Joining the group helps only where the group may read and write the device; joining
      // the group root of a device that only root may open would not, and no one should.
      if (error.mode != 0 && (error.mode & 060) != 060)
        return head + "access denied: the device is " +
               (error.owner.empty() ? "someone" : error.owner) + "'s with mode " +
               modeText(error.mode) +
               ", which its group may not read and write; the udev rule "
               "/usr/share/doc/schaltix/examples/60-relaycard.rules gives it to the group "
               "dialout";
      if (error.group.empty()) return head + "access denied";
      return head + "access denied: you are not in the group " + error.group +
             " that owns it (sudo usermod -aG " + error.group + " $USER, then log in again)";
    case PortStatus::busy:
      // A run of ours says what it is doing, and a caller can choose to wait for it.
      if (!error.note.empty())
        return head + "held by another run" +
               (error.holder.empty() ? "" : " (" + error.holder + ")") + ": " + error.note +
               "; --wait SECONDS waits for it";
      // Windows names only a run of ours, the one ahead in the queue; it retries a port that
      // another program holds for as long as the run waits.
      if (windows && !error.holder.empty())
        return head + "held by " + error.holder + "; --wait SECONDS waits for it";
      if (windows) return head + "in use by another program";
      if (!error.holder.empty()) return head + "another program holds it: " + error.holder;
      return head + "another program holds it";
    case PortStatus::notSerial:
      return head + "not a serial port" + (error.reason.empty() ? "" : ": " + error.reason);
    case PortStatus::setupFailed:
      return "the port would not take the line settings" + systemErrorText(error, naming);
    case PortStatus::badName:
      return head + "not the name of a serial port";
    case PortStatus::ok:
    case PortStatus::hungUp:
    case PortStatus::ioFailed:
      break;
  }
  // A binding that could not tell why.
  return head + "it is absent, not a serial port, or held by another program";
}

std::string lineFailureText(const PortError& error, DeviceNaming naming) {
  std::string cause;
  // A device that has gone is named as the cause even when the failing call is known. Otherwise
  // the call is used: "write" with EIO gives "write failed (EIO)".
  if (error.status == PortStatus::hungUp)
    cause = "the device has gone";
  else if (!error.call.empty())
    cause = error.call + " failed";
  else
    cause = "a read or write failed";
  return "the line to the card failed: " + cause + systemErrorText(error, naming);
}

}  // namespace schaltix::ctl
