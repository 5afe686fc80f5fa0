#include "relay/exchange.h"

#include "relay/relay_frame.h"
#include "serial/delay.h"
#include "text/integer_text.h"

namespace schaltix {

namespace {

constexpr std::uint32_t kSettleMs = 50;
constexpr std::uint32_t kSwitchMs = 100;

int writeFrame(SerialLink& link, const RelayFrame& frame) {
  const auto bytes = frameBytes(frame);
  return link.write(std::string_view(bytes.data(), bytes.size()));
}

// The answer is only counted, never read: a failed count is taken as nothing waiting.
void awaitReply(Platform& platform, SerialLink& link) {
  for (int poll = 0; poll < kReplyPolls; ++poll) {
    delay(platform, kReplyPollMs);
    const WaitingCount waiting = link.waitingCount();
    if (waiting.status == kStatusOk && waiting.count >= kReplyThreshold) return;
  }
}

}  // namespace

int runExchange(Platform& platform, SerialLink& link, std::string_view command,
                std::string_view address, std::string_view data) {
  delay(platform, kSettleMs);
  writeFrame(link, kInitialisationFrame);
  awaitReply(platform, link);
  const std::int32_t commandValue = toInteger(command);
  const std::int32_t addressValue = toInteger(address);
  const std::int32_t dataValue = toInteger(data);
  const int sent = writeFrame(link, commandFrame(commandValue, addressValue, dataValue));
  delay(platform, kSwitchMs);
  return sent;
}

}  // namespace schaltix
