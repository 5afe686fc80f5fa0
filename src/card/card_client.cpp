#include "card/card_client.h"

#include "card/frame_reader.h"
#include "relay/relay_frame.h"

namespace schaltix {

namespace {

constexpr std::uint8_t kSetupCommand = 1;
constexpr std::uint8_t kErrorReply = 255;
constexpr std::size_t kMostCards = 255;

std::uint8_t replyCode(std::uint8_t command) { return static_cast<std::uint8_t>(255 - command); }

// A line that goes away mid-conversation fails the write or the read, whichever comes first;
// the user learns the same either way.
constexpr const char* kLineFailed =
    "the line to the card failed (the port stopped working: cable or adapter unplugged?)";

// Every conversation starts on a quiet line: what is still waiting, a late answer to an
// earlier frame among it, must not be taken for the answer to this one.
int startConversation(SerialLink& link, const RelayFrame& frame, std::uint32_t inactivityMs) {
  if (link.purgeInput() != kStatusOk || link.setReadTimeout(inactivityMs) != kStatusOk)
    return kStatusFailed;
  const auto bytes = frameBytes(frame);
  return link.write(std::string_view(bytes.data(), bytes.size()));
}

template <typename Result>
Result ended(Result result, CardStatus status, const char* detail) {
  result.status = status;
  result.detail = detail;
  return result;
}

// Why a conversation ended before the frame it waited for; `silence` says it of a quiet line.
const char* cutShort(CardStatus status, const char* silence) {
  if (status == CardStatus::noAnswer) return silence;
  if (status == CardStatus::portFailed) return kLineFailed;
  return "the line does not stop talking";
}

}  // namespace

ChainSetup setupChain(SerialLink& link, std::uint32_t inactivityMs) {
  ChainSetup setup;
  if (startConversation(link, kInitialisationFrame, inactivityMs) != kStatusOk)
    return ended(setup, CardStatus::portFailed, kLineFailed);
  FrameReader reader(link);
  for (;;) {
    const NextFrame next = reader.next();
    if (next.status != CardStatus::ok)
      return ended(setup, next.status,
                   cutShort(next.status, setup.cards.empty()
                                             ? "no card answered the setup frame"
                                             : "the setup frame did not come back round the ring"));

    const RelayFrame& frame = next.frame;
    // Each card takes the address in the setup frame, answers, and passes the frame on with
    // the address one higher; the last card's comes back to us.
    const auto expected = static_cast<std::uint8_t>(setup.cards.size() + 1);
    if (!checkByteMatches(frame))
      return ended(setup, CardStatus::badAnswer, "an answer with a wrong check byte");
    if (frame.command == kErrorReply)
      return ended(setup, CardStatus::rejected, "a card rejected the setup frame");
    if (frame.command == replyCode(kSetupCommand) && frame.address == expected &&
        setup.cards.size() < kMostCards) {
      setup.cards.push_back({frame.address, frame.data});
      continue;
    }
    if (frame.command == kSetupCommand && frame.address == expected &&
        frame.data == kInitialisationFrame.data) {
      // A line looped back without a card returns the setup frame untouched.
      if (setup.cards.empty())
        return ended(setup, CardStatus::noAnswer, "the setup frame came back with no card on it");
      return ended(setup, CardStatus::ok, "");
    }
    return ended(setup, CardStatus::badAnswer,
                 frame.command == replyCode(kSetupCommand) || frame.command == kSetupCommand
                     ? "an answer to the setup frame with the wrong address"
                     : "an answer to the setup frame with the wrong reply code");
  }
}

CardExchange exchange(SerialLink& link, std::uint8_t command, std::uint8_t address,
                      std::uint8_t data, std::uint32_t inactivityMs) {
  CardExchange result;
  const RelayFrame sent = commandFrame(command, address, data);
  if (startConversation(link, sent, inactivityMs) != kStatusOk)
    return ended(result, CardStatus::portFailed, kLineFailed);
  const bool broadcast = address == kBroadcastAddress;
  FrameReader reader(link);
  for (;;) {
    const NextFrame next = reader.next();
    if (next.status != CardStatus::ok)
      return ended(result, next.status,
                   cutShort(next.status, result.replies.empty()
                                             ? "no card answered"
                                             : "the broadcast did not come back round the ring"));

    const RelayFrame& frame = next.frame;
    // Cards pass on what is not theirs unchanged: a frame of ours coming back has gone
    // round the whole ring.
    if (frame == sent) {
      if (!broadcast) return ended(result, CardStatus::noAnswer, "no card has that address");
      if (result.replies.empty())
        return ended(result, CardStatus::noAnswer, "no card took the broadcast");
      return ended(result, CardStatus::ok, "");
    }
    if (!checkByteMatches(frame))
      return ended(result, CardStatus::badAnswer, "an answer with a wrong check byte");
    // Command 0 is answered with 255 too, as no operation.
    if (frame.command == kErrorReply && command != 0)
      return ended(result, CardStatus::rejected,
                   "the card rejected the frame (a bad frame or an unknown command)");
    if (frame.command != replyCode(command))
      return ended(result, CardStatus::badAnswer, "an answer with the wrong reply code");
    if (broadcast ? frame.address == kBroadcastAddress : frame.address != address)
      return ended(result, CardStatus::badAnswer, "an answer from the wrong address");
    result.replies.push_back({frame.address, frame.data});
    if (!broadcast) return ended(result, CardStatus::ok, "");
    if (result.replies.size() > kMostCards)
      return ended(result, CardStatus::badAnswer, "more answers than a ring has cards");
  }
}

}  // namespace schaltix
