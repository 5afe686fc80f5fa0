#include "relay/exchange.h"

#include "relay/relay_frame.h"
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
bool awaitReply(SerialLink& link, Pause& pause) {
  for (int poll = 0; poll < kReplyPolls; ++poll) {
    pause.wait(kReplyPollMs);
    const WaitingCount waiting = link.waitingCount();
    if (waiting.status == kStatusOk && waiting.count >= kReplyThreshold) return true;
  }
  return false;
}

}  // namespace

ExchangeResult runExchange(SerialLink& link, Pause& pause, std::string_view command,
                           std::string_view address, std::string_view data) {
  pause.wait(kSettleMs);
  // Bytes from before (an earlier run's answers, noise on the line) would pass for an answer.
  // When they cannot be dropped, the count proves nothing, so no answer is taken as given.
  const bool purged = link.purgeInput() == kStatusOk;
  writeFrame(link, kInitialisationFrame);
  const bool answered = awaitReply(link, pause) && purged;
  const std::int32_t commandValue = toInteger(command);
  const std::int32_t addressValue = toInteger(address);
  const std::int32_t dataValue = toInteger(data);
  const int sent = writeFrame(link, commandFrame(commandValue, addressValue, dataValue));
  pause.wait(kSwitchMs);
  return {sent, answered};
}

}  // namespace schaltix
