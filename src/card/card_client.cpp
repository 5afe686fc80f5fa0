#include "card/card_client.h"

#include <utility>

#include "card/blocking_drive.h"
#include "card/conversation.h"

namespace schaltix::card {

ChainSetup setupChain(Port& port, std::uint32_t inactivityMs) {
  Conversation conversation = Conversation::setup(inactivityMs, port.answerDelayMs());
  driveBlocking(port, conversation);
  const CardExchange& done = conversation.result();
  ChainSetup setup;
  setup.status = done.status;
  setup.detail = done.detail;
  setup.cards = done.replies;
  setup.portError = done.portError;
  return setup;
}

CardExchange exchange(Port& port, std::uint8_t command, std::uint8_t address, std::uint8_t data,
                      std::uint32_t inactivityMs) {
  Conversation conversation =
      Conversation::exchange(command, address, data, inactivityMs, port.answerDelayMs());
  driveBlocking(port, conversation);
  return conversation.result();
}

}  // namespace schaltix::card
