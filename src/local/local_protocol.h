// What schaltixctl and the bridge that holds its port say to each other over the local socket:
// small binary records, each framed as "SXL", the version, the record's kind and the body's
// length, so that either side can tell a peer of another version from a broken one. The card
// action's outcome travels as the card library gave it, so that the program that asked words
// it as it would have worded its own. Pure: encoders return bytes, decoders take bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "card/card_action.h"
#include "card/card_actions.h"
#include "platform/port.h"

namespace schaltix::local {

constexpr std::uint8_t kVersion = 3;
// "SXL", the version, the kind, the body's length (16 bits, little-endian).
constexpr std::size_t kHeaderSize = 7;
constexpr std::size_t kMaxBody = 0xFFFF;
// A pulse asked through the socket lasts no longer than schaltixctl lets one last on the line.
constexpr std::uint32_t kMaxPulseMs = 86'400'000;

enum class RecordKind : std::uint8_t {
  request = 1,   // client: what to do
  cancel = 2,    // client: end the pulse in hand now (a stop request came)
  accepted = 3,  // bridge: the request is queued; from now on its fate is the bridge's
  pulseOn = 4,   // bridge: the pulse's relays are on; its end is the bridge's to make
  answer = 5,    // bridge: the request's end
};

struct Request {
  std::uint32_t id = 0;
  // The card library's action: a pulse is its on step (its end the bridge's to make), a scan the
  // ring's setup. Every action but pulseOff travels.
  card::ActionKind action = card::ActionKind::readRelays;
  std::uint8_t card = 1;  // 0: every card
  std::uint8_t data = 0;  // the relays' bits, or the byte for set and setOptions
  std::uint32_t pulseMs = 0;
  // The asker's wait for each answer (its --timeout): the card is waited for at least as long
  // as the asker would wait on the line. 0: as long as the bridge waits.
  std::uint32_t timeoutMs = 0;
};

enum class Fate : std::uint8_t {
  done = 0,     // the action ran to its end; `result` says what the card said
  notDone = 1,  // nothing of it reached the line
  unknown = 2,  // it may or may not have reached the card
};

struct Accepted {
  std::uint32_t id = 0;
  std::string bridgeId;  // the bridge's --id
};

struct Answer {
  std::uint32_t id = 0;
  Fate fate = Fate::notDone;
  // Not done, as the bridge has no line to give: the caller may go to the line itself.
  bool lineDown = false;
  // Not ok: refused as an open of the device would have been (access denied).
  PortError refusal;
  card::ActionResult ring;    // the ring as the bridge knows it, or its new setup
  card::ActionResult result;  // the action's own outcome
  std::string why;            // for notDone and unknown: in words
};

std::string encode(const Request& request);
std::string encodeCancel(std::uint32_t id);
std::string encode(const Accepted& accepted);
// An answer ends the request; a pulse's relays being on is said in the same form before it.
std::string encode(const Answer& answer, RecordKind kind = RecordKind::answer);

enum class FrameStatus { complete, incomplete, badMagic, wrongVersion };

struct Frame {
  FrameStatus status = FrameStatus::incomplete;
  RecordKind kind = RecordKind::request;
  std::string_view body;
  std::size_t size = 0;  // header and body: what to drop from the input once taken
};

// The first record in `bytes`, which may hold less than one (incomplete) or more.
Frame firstFrame(std::string_view bytes);

// Each body by its kind; none for a body too short, too long or with a value out of range.
std::optional<Request> decodeRequest(std::string_view body);
std::optional<std::uint32_t> decodeId(std::string_view body);  // cancel
std::optional<Accepted> decodeAccepted(std::string_view body);
std::optional<Answer> decodeAnswer(std::string_view body);  // answer, pulseOn

}  // namespace schaltix::local
