#include "fake_port.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace schaltix::testing {

void FakeLine::arrive(std::string bytes, std::uint64_t afterUs) {
  const std::uint64_t at = clock.nowUs + afterUs;
  // Kept in order of time, an arrival after those of the same moment.
  auto later = std::find_if(incoming.begin(), incoming.end(),
                            [at](const Arrival& arrival) { return arrival.atUs > at; });
  incoming.insert(later, {at, std::move(bytes)});
}

PortError FakeLine::hangUpError() const {
  return portError(PortStatus::hungUp, systemErrorOfHangUp, "read");
}

PortError portError(PortStatus status, int systemError, std::string call) {
  PortError error;
  error.status = status;
  error.systemError = systemError;
  error.call = std::move(call);
  return error;
}

FakePort::FakePort(FakeLine& line) : line_(line) { line_.open = true; }

FakePort::~FakePort() {
  line_.calls.push_back("close");
  line_.open = false;
}

PortRead FakePort::read(char* buffer, std::size_t size, std::uint32_t waitMs) {
  line_.calls.push_back("read " + std::to_string(size) + " " + std::to_string(waitMs));
  PortRead result;
  if (failed(line_.readError)) {
    result.error = line_.readError;
    return result;
  }
  VirtualClock& clock = line_.clock;
  const std::uint64_t deadline = clock.nowUs + std::uint64_t{waitMs} * 1000;
  // Nothing landed yet: the wait ends with the first arrival, the hang-up or the deadline.
  if (line_.incoming.empty() || line_.incoming.front().atUs > clock.nowUs) {
    std::uint64_t until = deadline;
    if (!line_.incoming.empty()) until = std::min(until, line_.incoming.front().atUs);
    if (line_.hangUpAtUs) until = std::min(until, std::max(*line_.hangUpAtUs, clock.nowUs));
    clock.nowUs = std::max(clock.nowUs, until);
  }
  while (result.count < size && !line_.incoming.empty() &&
         line_.incoming.front().atUs <= clock.nowUs) {
    std::string& bytes = line_.incoming.front().bytes;
    const std::size_t take = std::min(size - result.count, bytes.size());
    std::memcpy(buffer + result.count, bytes.data(), take);
    result.count += take;
    bytes.erase(0, take);
    if (bytes.empty()) line_.incoming.pop_front();
  }
  if (result.count == 0 && line_.hungUp()) result.error = line_.hangUpError();
  return result;
}

PortError FakePort::write(std::string_view bytes) {
  line_.calls.push_back("write " + std::to_string(bytes.size()));
  if (line_.hungUp()) {
    PortError error = line_.hangUpError();
    error.call = "write";
    return error;
  }
  if (failed(line_.writeError)) return line_.writeError;
  line_.writes.emplace_back(bytes);
  if (line_.onWrite) {
    // The hook may replace itself; the copy keeps the running one alive.
    const auto answer = line_.onWrite;
    answer(std::string(bytes));
  }
  return {};
}

PortError FakePort::purgeInput() {
  line_.calls.push_back("purge");
  if (failed(line_.purgeError)) return line_.purgeError;
  while (!line_.incoming.empty() && line_.incoming.front().atUs <= line_.clock.nowUs)
    line_.incoming.pop_front();
  return {};
}

void FakePort::setHoldNote(std::string_view note) {
  line_.calls.push_back("note " + std::string(note));
  line_.holdNote = note;
}

OpenedPort FakeOpener::open(std::string_view path, const LineSettings& settings,
                            std::uint32_t waitMs) {
  opens.push_back({std::string(path), settings, waitMs});
  line_.calls.push_back("open " + std::string(path) + " " + std::to_string(waitMs));
  if (!failures.empty()) {
    OpenedPort failedOpen{nullptr, std::move(failures.front())};
    failures.pop_front();
    return failedOpen;
  }
  return {std::make_unique<FakePort>(line_), {}};
}

}  // namespace schaltix::testing
