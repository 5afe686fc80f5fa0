// The bridge reads the local socket's records from any process on the machine: no input may
// crash a decoder, and whatever decodes comes back the same through its encoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "local/local_protocol.h"

using namespace schaltix::local;

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

std::string bodyOf(const std::string& bytes) {
  const Frame frame = firstFrame(bytes);
  check(frame.status == FrameStatus::complete && frame.size == bytes.size());
  return std::string(frame.body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Frame frame = firstFrame(input);
  check(frame.status != FrameStatus::complete || frame.size <= input.size());
  // Every body decoder on the framed body, and on the raw bytes as a body.
  for (const std::string_view body : {frame.body, input}) {
    if (const auto request = decodeRequest(body)) {
      const auto again = decodeRequest(bodyOf(encode(*request)));
      check(again && again->id == request->id && again->action == request->action &&
            again->card == request->card && again->data == request->data &&
            again->pulseMs == request->pulseMs);
    }
    if (const auto answer = decodeAnswer(body)) {
      const std::string encoded = encode(*answer);
      check(bodyOf(encoded) == std::string(body));
    }
    if (const auto accepted = decodeAccepted(body)) {
      const auto again = decodeAccepted(bodyOf(encode(*accepted)));
      check(again && again->id == accepted->id && again->bridgeId == accepted->bridgeId);
    }
    decodeId(body);
  }
  return 0;
}
