#include "local/local_protocol.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>

#include "case_name.h"

namespace schaltix::local {
namespace {

card::ActionResult sampleResult() {
  card::ActionResult result;
  result.outcome = card::Outcome::lineFailed;
  result.detail = "card 1 did not confirm: check byte 0x12, not 0x13";
  result.cards = {{1, 0x06}, {2, 0xFF}, {255, 0}};
  result.tries = 3;
  result.portError.status = PortStatus::hungUp;
  result.portError.systemError = 5;
  result.portError.call = "read";
  return result;
}

void expectSame(const card::ActionResult& a, const card::ActionResult& b) {
  EXPECT_EQ(a.outcome, b.outcome);
  EXPECT_EQ(a.detail, b.detail);
  EXPECT_EQ(a.tries, b.tries);
  ASSERT_EQ(a.cards.size(), b.cards.size());
  for (std::size_t i = 0; i < a.cards.size(); ++i) {
    EXPECT_EQ(a.cards[i].address, b.cards[i].address);
    EXPECT_EQ(a.cards[i].data, b.cards[i].data);
  }
  EXPECT_EQ(a.portError.status, b.portError.status);
  EXPECT_EQ(a.portError.systemError, b.portError.systemError);
  EXPECT_EQ(a.portError.call, b.portError.call);
}

// The body of the one whole record that `bytes` holds, once its kind is checked.
std::string body(const std::string& bytes, RecordKind kind) {
  const Frame frame = firstFrame(bytes);
  EXPECT_EQ(frame.status, FrameStatus::complete);
  EXPECT_EQ(frame.size, bytes.size());
  EXPECT_EQ(frame.kind, kind);
  return std::string(frame.body);
}

TEST(LocalProtocol, ARequestComesBackAsItWent) {
  for (const card::ActionKind action :
       {card::ActionKind::readRelays, card::ActionKind::toggleOnce, card::ActionKind::pulseOn,
        card::ActionKind::setOptions, card::ActionKind::setUpRing}) {
    const Request request{0xDEADBEEF, action, 255, 0x81, 86400000, 60000};
    const std::optional<Request> back = decodeRequest(body(encode(request), RecordKind::request));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, request.id);
    EXPECT_EQ(back->action, action);
    EXPECT_EQ(back->card, 255);
    EXPECT_EQ(back->data, 0x81);
    EXPECT_EQ(back->pulseMs, 86400000u);
    EXPECT_EQ(back->timeoutMs, 60000u);
  }
}

TEST(LocalProtocol, AnAnswerCarriesTheCardLibrarysOutcomeWhole) {
  Answer answer;
  answer.id = 7;
  answer.fate = Fate::unknown;
  answer.lineDown = true;
  answer.refusal.status = PortStatus::accessDenied;
  answer.refusal.systemError = 13;
  answer.refusal.call = "open";
  answer.refusal.group = "dialout";
  answer.refusal.owner = "root";
  answer.refusal.mode = 0600;
  answer.ring.outcome = card::Outcome::confirmed;
  answer.ring.cards = {{1, 11}, {2, 11}};
  answer.result = sampleResult();
  answer.why = "the bridge is stopping";
  for (const RecordKind kind : {RecordKind::answer, RecordKind::pulseOn}) {
    const std::optional<Answer> back = decodeAnswer(body(encode(answer, kind), kind));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, 7u);
    EXPECT_EQ(back->fate, Fate::unknown);
    EXPECT_TRUE(back->lineDown);
    EXPECT_EQ(back->refusal.status, PortStatus::accessDenied);
    EXPECT_EQ(back->refusal.systemError, 13);
    EXPECT_EQ(back->refusal.group, "dialout");
    EXPECT_EQ(back->refusal.owner, "root");
    EXPECT_EQ(back->refusal.mode, 0600u);
    EXPECT_EQ(back->why, answer.why);
    expectSame(back->ring, answer.ring);
    expectSame(back->result, answer.result);
  }
}

TEST(LocalProtocol, AcceptedAndCancelCarryTheirFields) {
  const std::optional<Accepted> back =
      decodeAccepted(body(encode(Accepted{42, "garage"}), RecordKind::accepted));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, 42u);
  EXPECT_EQ(back->bridgeId, "garage");
  EXPECT_EQ(decodeId(body(encodeCancel(42), RecordKind::cancel)), std::optional<std::uint32_t>(42));
}

// Every cut of a record is incomplete, never taken for a record: a reader waits for the rest.
TEST(LocalProtocol, EveryCutShortRecordIsIncomplete) {
  Answer answer;
  answer.result = sampleResult();
  for (const std::string& bytes : {encode(Request{}), encode(answer), encode(Accepted{1, "x"})}) {
    for (std::size_t size = 0; size < bytes.size(); ++size) {
      const Frame frame = firstFrame(bytes.substr(0, size));
      EXPECT_EQ(frame.status, FrameStatus::incomplete) << size;
    }
  }
}

// Each action keeps its byte on the wire, so that a schaltixctl and a bridge of this version
// understand each other whatever either's library calls its actions.
TEST(LocalProtocol, EachActionHasItsByteOnTheWire) {
  using card::ActionKind;
  const std::pair<ActionKind, int> bytes[] = {
      {ActionKind::readRelays, 1}, {ActionKind::switchOn, 2},    {ActionKind::switchOff, 3},
      {ActionKind::toggleOnce, 4}, {ActionKind::setRelays, 5},   {ActionKind::pulseOn, 6},
      {ActionKind::setUpRing, 7},  {ActionKind::readOptions, 8}, {ActionKind::setOptions, 9},
      {ActionKind::pulseOff, 0},  // the bridge's own to make: never asked for
  };
  for (const auto& [action, byte] : bytes) {
    Request request;
    request.action = action;
    const std::string sent = body(encode(request), RecordKind::request);
    EXPECT_EQ(static_cast<int>(static_cast<std::uint8_t>(sent[4])), byte) << byte;
    EXPECT_EQ(decodeRequest(sent).has_value(), byte != 0) << byte;
  }
}

// A body shorter or longer than its kind's, or with a value out of range, is refused.
TEST(LocalProtocol, EveryCutShortOrOverlongBodyIsRefused) {
  Answer answer;
  answer.result = sampleResult();
  const std::string request = body(encode(Request{}), RecordKind::request);
  const std::string answered = body(encode(answer), RecordKind::answer);
  for (std::size_t size = 0; size < request.size(); ++size)
    EXPECT_FALSE(decodeRequest(request.substr(0, size))) << size;
  for (std::size_t size = 0; size < answered.size(); ++size)
    EXPECT_FALSE(decodeAnswer(answered.substr(0, size))) << size;
  EXPECT_FALSE(decodeRequest(request + '\0'));
  EXPECT_FALSE(decodeAnswer(answered + '\0'));
}

// schaltixctl's own limit holds for a pulse asked through the socket: a day, not 49 days.
TEST(LocalProtocol, APulseLongerThanADayIsRefused) {
  for (const auto& [ms, taken] : {std::pair{kMaxPulseMs, true}, std::pair{kMaxPulseMs + 1, false},
                                  std::pair{0xFFFFFFFFu, false}}) {
    Request request;
    request.action = card::ActionKind::pulseOn;
    request.pulseMs = ms;
    EXPECT_EQ(decodeRequest(body(encode(request), RecordKind::request)).has_value(), taken) << ms;
  }
}

struct BadCase {
  const char* name;
  std::string bytes;
  FrameStatus status;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadStart : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadStart, IsToldAsSoonAsItShows) {
  EXPECT_EQ(firstFrame(GetParam().bytes).status, GetParam().status);
}

const std::string kRequest = encode(Request{});

INSTANTIATE_TEST_SUITE_P(
    LocalProtocol, BadStart,
    ::testing::Values(
        BadCase{"JSON instead", "{\"card\": 1}", FrameStatus::badMagic},
        BadCase{"wrong first byte", "X", FrameStatus::badMagic},
        BadCase{"wrong third byte", "SXM", FrameStatus::badMagic},
        BadCase{"version 1", std::string("SXL\x01\x01\x00\x00", 7), FrameStatus::wrongVersion},
        BadCase{"version 2", std::string("SXL\x02\x01\x00\x00", 7), FrameStatus::wrongVersion},
        BadCase{"version 4", std::string("SXL\x04\x01\x00\x00", 7), FrameStatus::wrongVersion},
        BadCase{"version 0, alone", std::string("SXL\x00", 4), FrameStatus::wrongVersion},
        BadCase{"version 3 and more to come", kRequest.substr(0, 4), FrameStatus::incomplete}),
    CaseName());

struct ValueCase {
  const char* name;
  std::size_t offset;  // in the body
  char value;
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class OutOfRange : public ::testing::TestWithParam<ValueCase> {};

TEST_P(OutOfRange, IsRefused) {
  const ValueCase& c = GetParam();
  Answer answer;
  std::string request = body(encode(Request{}), RecordKind::request);
  std::string answered = body(encode(answer), RecordKind::answer);
  std::string& changed = c.offset >= 100 ? answered : request;
  changed[c.offset % 100] = c.value;
  EXPECT_FALSE(c.offset >= 100 ? decodeAnswer(changed).has_value()
                               : decodeRequest(changed).has_value());
}

INSTANTIATE_TEST_SUITE_P(LocalProtocol, OutOfRange,
                         ::testing::Values(ValueCase{"request action 0", 4, 0},
                                           ValueCase{"request action 10", 4, 10},
                                           ValueCase{"answer fate 3", 104, 3},
                                           ValueCase{"answer line down 2", 105, 2},
                                           ValueCase{"answer refusal status 99", 106, 99}),
                         CaseName());

}  // namespace
}  // namespace schaltix::local
