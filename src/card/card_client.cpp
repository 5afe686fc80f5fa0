#include "card/card_client.h"

#include <algorithm>
#include <utility>

#include "card/frame_reader.h"
#include "relay/relay_frame.h"

namespace schaltix::card {

namespace {

constexpr std::uint8_t kSetupCommand = 1;
constexpr std::uint8_t kErrorReply = 255;
constexpr std::size_t kMostCards = 255;

// Each card reads a whole frame before it acts on it and passes on what comes out, so a frame
// reaches the computer again after a frame time and a card's processing for every card of the
// ring: for 255 cards at 19200 baud and about a millisecond each, some 790 ms. The setup frame
// is waited for that long and a quarter more, and never less than the second a one-shot run
// gives its setup, since nothing is known of the ring yet.
constexpr std::uint32_t kFrameUs = 4 * 10 * 1000000 / 19200;
constexpr std::uint32_t kCardProcessingUs = 1000;
constexpr std::uint32_t kFullRingMs = kMostCards * (kFrameUs + kCardProcessingUs) / 1000;
constexpr std::uint32_t kSetupAnswerWaitMs = std::max<std::uint32_t>(1000, kFullRingMs * 5 / 4);

std::uint8_t replyCode(std::uint8_t command) { return static_cast<std::uint8_t>(255 - command); }

// A ring that was slow to answer its setup is as slow with every frame: later conversations
// wait for their first byte what it took then and half as long again, and never less than a
// silent line is waited for anyway.
std::uint32_t answerWaitMs(const Port& port, std::uint32_t inactivityMs) {
  const std::uint32_t delay = port.answerDelayMs();
  return std::max(inactivityMs, delay + delay / 2);
}

// Every conversation starts on a quiet line: what is still waiting, a late answer to an
// earlier frame among it, must not be taken for the answer to this one.
PortError startConversation(Port& port, const RelayFrame& frame) {
  PortError error = port.purgeInput();
  if (failed(error)) return error;
  const auto bytes = frameBytes(frame);
  return port.write(std::string_view(bytes.data(), bytes.size()));
}

template <typename Result>
Result ended(Result result, CardStatus status, const char* detail) {
  result.status = status;
  result.detail = detail;
  return result;
}

template <typename Result>
Result portFailed(Result result, PortError error, const char* detail) {
  result.portError = std::move(error);
  return ended(std::move(result), CardStatus::portFailed, detail);
}

// Why a conversation ended before the frame it waited for, the line silent or failed;
// `silence` says it of a quiet line.
template <typename Result>
Result cutShort(Result result, const NextFrame& next, const char* silence) {
  if (next.status == FrameRead::portFailed)
    return portFailed(std::move(result), next.error, "the port could not be read");
  return ended(std::move(result), CardStatus::noAnswer, silence);
}

// An answer found wrong part way leaves the rest of it on its way: what the ring still puts
// out is waited for and dropped, so that the next conversation, a retry among them, reads its
// own answer and not the end of this one. A port that fails meanwhile is the result.
template <typename Result>
Result spoilt(Result result, FrameReader& reader, const Port& port, std::uint32_t inactivityMs,
              CardStatus status, const char* detail) {
  if (PortError error = reader.drain(answerWaitMs(port, inactivityMs)); failed(error))
    return portFailed(std::move(result), std::move(error), "the port could not be read");
  return ended(std::move(result), status, detail);
}

}  // namespace

ChainSetup setupChain(Port& port, std::uint32_t inactivityMs) {
  ChainSetup setup;
  if (PortError error = startConversation(port, kInitialisationFrame); failed(error))
    return portFailed(setup, std::move(error), "the setup frame could not be sent");
  FrameReader reader(port, inactivityMs, kSetupAnswerWaitMs);
  const auto wrong = [&](CardStatus status, const char* detail) {
    return spoilt(setup, reader, port, inactivityMs, status, detail);
  };
  for (;;) {
    const NextFrame next = reader.next();
    if (next.status == FrameRead::tooMuch)
      return wrong(CardStatus::badAnswer, "the line does not stop talking");
    if (next.status != FrameRead::frame)
      return cutShort(setup, next,
                      setup.cards.empty() ? "no card answered the setup frame"
                                          : "the setup frame did not come back round the ring");
    // What this ring takes to answer, for every conversation after this one.
    if (setup.cards.empty()) port.setAnswerDelayMs(reader.lateFirstByteMs());

    const RelayFrame& frame = next.frame;
    // Each card takes the address in the setup frame, answers, and passes the frame on with
    // the address one higher; the last card's comes back to us.
    const auto expected = static_cast<std::uint8_t>(setup.cards.size() + 1);
    if (!checkByteMatches(frame))
      return wrong(CardStatus::badAnswer, "an answer with a wrong check byte");
    if (frame.command == kErrorReply)
      return wrong(CardStatus::rejected, "a card rejected the setup frame");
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
    return wrong(CardStatus::badAnswer,
                 frame.command == replyCode(kSetupCommand) || frame.command == kSetupCommand
                     ? "an answer to the setup frame with the wrong address"
                     : "an answer to the setup frame with the wrong reply code");
  }
}

CardExchange exchange(Port& port, std::uint8_t command, std::uint8_t address, std::uint8_t data,
                      std::uint32_t inactivityMs) {
  CardExchange result;
  const RelayFrame sent = commandFrame(command, address, data);
  if (PortError error = startConversation(port, sent); failed(error))
    return portFailed(result, std::move(error), "the frame could not be sent");
  const bool broadcast = address == kBroadcastAddress;
  FrameReader reader(port, inactivityMs, answerWaitMs(port, inactivityMs));
  const auto wrong = [&](CardStatus status, const char* detail) {
    return spoilt(result, reader, port, inactivityMs, status, detail);
  };
  for (;;) {
    const NextFrame next = reader.next();
    if (next.status == FrameRead::tooMuch)
      return wrong(CardStatus::badAnswer, "the line does not stop talking");
    if (next.status != FrameRead::frame)
      return cutShort(result, next,
                      result.replies.empty() ? "no card answered"
                                             : "the broadcast did not come back round the ring");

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
      return wrong(CardStatus::badAnswer, "an answer with a wrong check byte");
    // Command 0 is answered with 255 too, as no operation.
    if (frame.command == kErrorReply && command != 0)
      return wrong(CardStatus::rejected,
                   "the card rejected the frame (a bad frame or an unknown command)");
    if (frame.command != replyCode(command))
      return wrong(CardStatus::badAnswer, "an answer with the wrong reply code");
    if (broadcast ? frame.address == kBroadcastAddress : frame.address != address)
      return wrong(CardStatus::badAnswer, "an answer from the wrong address");
    result.replies.push_back({frame.address, frame.data});
    if (!broadcast) return ended(result, CardStatus::ok, "");
    if (result.replies.size() > kMostCards)
      return wrong(CardStatus::badAnswer, "more answers than a ring has cards");
  }
}

}  // namespace schaltix::card
