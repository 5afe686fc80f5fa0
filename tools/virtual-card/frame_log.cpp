/*
 * Formats bytes as hex and writes time-stamped lines to an optional log file. Without an open file
 * a line is dropped quietly, so callers need not ask whether logging is on.
 */
#include "frame_log.h"

#include <ctime>

namespace vcard {

std::string hexText(const std::uint8_t* bytes, std::size_t count, const char* separator) {
  std::string text;
  // Two hex digits and the closing zero.
  char digits[3];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    if (i != 0) text += separator;
    text += digits;
  }
  return text;
}

std::string hexText(const std::vector<std::uint8_t>& bytes, const char* separator) {
  return hexText(bytes.data(), bytes.size(), separator);
}

std::string relaysField(const std::vector<std::uint8_t>& relays) {
  return "relays=" + hexText(relays, ",");
}

double now() {
  timespec ts{};
  // Monotonic, so resetting the system clock cannot disturb the timing; the value is not a time of
  // day.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

FrameLog::FrameLog(const std::string& path)
    : file_(path.empty() ? nullptr : std::fopen(path.c_str(), "w")) {}

FrameLog::~FrameLog() {
  if (file_ != nullptr) std::fclose(file_);
}

void FrameLog::line(const std::string& text) {
  if (file_ == nullptr) return;
  std::fprintf(file_, "t=%.6f %s\n", now(), text.c_str());
  // Flushed at once so that a reader can follow the log while the card runs.
  std::fflush(file_);
}

}  // namespace vcard
