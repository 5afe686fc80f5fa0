#include "bridge/card_model.h"

namespace schaltix::bridge {

const CardState* CardModel::find(std::uint8_t card) const {
  if (card == 0 || card > cards_.size()) return nullptr;
  return &cards_[card - 1];
}

bool CardModel::present(std::uint8_t card) const {
  const CardState* s = find(card);
  return s != nullptr && s->present();
}

std::size_t CardModel::ringSize() const {
  std::size_t n = 0;
  for (const CardState& s : cards_) n += s.present() ? 1 : 0;
  return n;
}

std::optional<std::uint8_t> CardModel::relays(std::uint8_t card) const {
  const CardState* s = find(card);
  if (s == nullptr || !s->known()) return std::nullopt;
  return s->relays;
}

std::optional<std::uint8_t> CardModel::firstToRead() const {
  for (std::size_t i = 0; i < cards_.size(); ++i)
    if (cards_[i].present() && cards_[i].needsRead()) return static_cast<std::uint8_t>(i + 1);
  return std::nullopt;
}

bool CardModel::waitsForRead(std::uint8_t card) const {
  const CardState* s = find(card);
  return s != nullptr && s->needsRead();
}

CardModel::Setup CardModel::setUp(const std::vector<std::uint8_t>& firmware) {
  Setup setup;
  setup.ringWasKnown = !cards_.empty();
  const std::size_t count = firmware.size();
  for (std::size_t i = count; i < cards_.size(); ++i) {
    CardState& s = cards_[i];
    if (!s.present()) continue;
    s.presence = Presence::left;
    s.certainty = Certainty::unknown;
    s.options.reset();
    setup.left.push_back(static_cast<std::uint8_t>(i + 1));
  }
  if (cards_.size() < count) cards_.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto card = static_cast<std::uint8_t>(i + 1);
    CardState& s = cards_[i];
    if (!s.present() && setup.ringWasKnown) setup.joined.push_back(card);
    if (!s.found() || s.firmware != firmware[i]) setup.changed.push_back(card);
    s.firmware = firmware[i];
    s.presence = Presence::answering;
    s.certainty = Certainty::unknown;
    // A setup follows what may have changed the option byte behind the bridge (a power cut,
    // another card in this place), and a setup does not tell it: it is known once read again.
    s.options.reset();
  }
  return setup;
}

std::vector<std::uint8_t> CardModel::outOfSight() {
  std::vector<std::uint8_t> gone;
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    CardState& s = cards_[i];
    if (!s.found()) continue;
    if (s.presence == Presence::answering) s.presence = Presence::silent;
    s.certainty = Certainty::unknown;
    gone.push_back(static_cast<std::uint8_t>(i + 1));
  }
  return gone;
}

bool CardModel::confirm(std::uint8_t card, std::uint8_t relays) {
  if (card == 0 || card > cards_.size()) return false;
  CardState& s = cards_[card - 1];
  s.certainty = Certainty::confirmed;
  s.relays = relays;
  if (s.present()) s.presence = Presence::answering;
  if (s.counted) {
    const auto changed = static_cast<std::uint8_t>(*s.counted ^ relays);
    for (int relay = 0; relay < 8; ++relay)
      if ((changed & (1u << relay)) != 0) ++s.switches[relay];
  }
  s.counted = relays;
  return true;
}

void CardModel::doubt(std::uint8_t card) {
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    if (card != 0 && card != i + 1) continue;
    if (card == 0 && !cards_[i].present()) continue;
    cards_[i].certainty = Certainty::inDoubt;
  }
}

void CardModel::readAgain(std::uint8_t card) {
  if (card == 0 || card > cards_.size()) return;
  CardState& s = cards_[card - 1];
  if (s.certainty == Certainty::confirmed) s.certainty = Certainty::stale;
  if (s.certainty == Certainty::unknown) s.certainty = Certainty::inDoubt;
}

bool CardModel::silent(std::uint8_t card) {
  if (card == 0 || card > cards_.size()) return false;
  CardState& s = cards_[card - 1];
  const bool was = s.online();
  s.certainty = Certainty::unknown;
  if (s.presence == Presence::answering) s.presence = Presence::silent;
  return was;
}

bool CardModel::setOptions(std::uint8_t card, std::optional<std::uint8_t> options) {
  if (card == 0 || card > cards_.size() || !cards_[card - 1].found()) return false;
  if (cards_[card - 1].options == options) return false;
  cards_[card - 1].options = options;
  return true;
}

void CardModel::remove(std::uint8_t card) {
  if (card == 0 || card > cards_.size()) return;
  cards_[card - 1] = CardState{};
  while (!cards_.empty() && !cards_.back().found()) cards_.pop_back();
}

}  // namespace schaltix::bridge
