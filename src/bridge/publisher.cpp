#include "bridge/publisher.h"

#include "bridge/discovery.h"

namespace schaltix::bridge {

namespace {

std::string cardLevel(std::uint8_t card) { return "card" + std::to_string(card); }

std::string relayText(const Pulse& p) { return "relay " + std::to_string(relayNumber(p.relay)); }

}  // namespace

std::string Publisher::topic(const std::string& levels) const {
  return bridgeTopic(config_, levels);
}

void Publisher::event(const std::string& kind, int card, const std::string& detail) {
  broker_.send(Publication{topic("bridge/event"), ringEvent(kind, card, detail), false, 1, ""});
}

void Publisher::pulseEvents(const std::vector<Pulse>& pulses, const std::string& kind,
                            const std::string& detail) {
  for (const Pulse& p : pulses) event(kind, p.card, relayText(p) + ": " + detail);
}

void Publisher::answers(std::vector<Answer> answers, std::int64_t now) {
  for (Answer& a : answers) {
    if (!a.to.responseTopic.empty()) {
      broker_.send(Publication{a.to.responseTopic, a.ok ? a.payload : errorReply(a.error, a.id),
                               false, 1, a.to.correlationData});
    } else if (!a.ok && broker_.errorEventAllowed(now)) {
      broker_.send(
          Publication{topic("bridge/event"), errorEvent(a.to.topic, a.error, a.id), false, 1, ""});
    }
  }
  if (const std::uint64_t leftOut = broker_.takeLeftOut(now); leftOut > 0)
    broker_.send(Publication{topic("bridge/event"), leftOutEvent(leftOut), false, 1, ""});
}

void Publisher::info(const BridgeInfo& info, bool force) {
  broker_.retain(topic("bridge/info"), infoJson(info), force);
}

void Publisher::state(std::uint8_t card, const CardState& s, bool force) {
  if (!s.known()) return;
  const std::string base = cardLevel(card);
  broker_.retain(topic(base), cardJson(card, s.relays), force);
  for (int relay = 1; relay <= 8; ++relay)
    broker_.retain(topic(base + "/relay" + std::to_string(relay)), relayState(s.relays, relay),
                   force);
}

void Publisher::forgetState(std::uint8_t card) {
  const std::string base = cardLevel(card);
  broker_.forget(topic(base));
  for (int relay = 1; relay <= 8; ++relay)
    broker_.forget(topic(base + "/relay" + std::to_string(relay)));
}

void Publisher::availability(std::uint8_t card, const CardState& s, bool force) {
  broker_.retain(topic(cardLevel(card) + "/availability"), s.online() ? "online" : "offline",
                 force);
}

void Publisher::cardInfo(std::uint8_t card, const CardState& s, bool force) {
  std::vector<std::string> relays;
  for (int relay = 1; relay <= 8; ++relay) relays.push_back(relayName(config_, card, relay));
  const auto rules = config_.rules.find(card);
  broker_.retain(topic(cardLevel(card) + "/info"),
                 cardInfoJson(card, cardName(config_, card), s.firmware, s.options, relays,
                              rules == config_.rules.end() ? nullptr : &rules->second),
                 force);
}

void Publisher::cardStats(std::uint8_t card, const CardState& s, std::int64_t now) {
  broker_.retainThrottled(topic(cardLevel(card) + "/stats"), cardStatsJson(card, s.switches), now);
}

void Publisher::lineStats(const LineStats& stats, std::int64_t now) {
  broker_.retainThrottled(
      topic("bridge/stats"),
      bridgeStatsJson(stats.exchanges(), stats.retries(), stats.medianMs(), longestTurnMs_), now);
}

void Publisher::discovery(std::uint8_t card, const CardState* s) {
  if (!config_.discovery || !broker_.up()) return;
  const std::uint8_t firmware = s == nullptr ? 0 : s->firmware;
  for (const Retained& config : discoveryOf(config_, card, firmware, handOvers_.first(card)))
    broker_.send(Publication{config.topic, config.payload, true, 1, ""});
}

void Publisher::removal(std::uint8_t card) {
  if (config_.discovery) {
    for (const Retained& config : cardRemoval(config_, card))
      broker_.retain(config.topic, config.payload, true);
    handOvers_.forget(card);
  }
  const std::string base = cardLevel(card);
  for (const char* level : {"", "/availability", "/info", "/stats"})
    broker_.retain(topic(base + level), "", true);
  for (int relay = 1; relay <= 8; ++relay)
    broker_.retain(topic(base + "/relay" + std::to_string(relay)), "", true);
}

void Publisher::everything(bool online, const BridgeInfo& bridge, const CardModel& cards,
                           const LineStats& stats) {
  broker_.retain(topic("bridge/state"), online ? "online" : "offline", true);
  info(bridge, true);
  discovery(0, nullptr);
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const auto card = static_cast<std::uint8_t>(i + 1);
    const CardState& s = cards.at(card);
    if (!s.found()) continue;
    discovery(card, &s);
    cardInfo(card, s, true);
    availability(card, s, true);
    state(card, s, true);
    broker_.retain(topic(cardLevel(card) + "/stats"), cardStatsJson(card, s.switches), true);
  }
  broker_.retain(
      topic("bridge/stats"),
      bridgeStatsJson(stats.exchanges(), stats.retries(), stats.medianMs(), longestTurnMs_), true);
}

}  // namespace schaltix::bridge
