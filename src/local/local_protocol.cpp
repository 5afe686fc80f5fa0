#include "local/local_protocol.h"

#include <utility>

namespace schaltix::local {

namespace {

constexpr char kMagic[] = {'S', 'X', 'L'};

class Writer {
 public:
  void byte(std::uint8_t value) { bytes_ += static_cast<char>(value); }
  void u16(std::uint16_t value) {
    byte(static_cast<std::uint8_t>(value & 0xFF));
    byte(static_cast<std::uint8_t>(value >> 8));
  }
  void u32(std::uint32_t value) {
    u16(static_cast<std::uint16_t>(value & 0xFFFF));
    u16(static_cast<std::uint16_t>(value >> 16));
  }
  // Texts are the card library's and the system's words, short; a longer one is cut.
  void text(std::string_view value) {
    const std::size_t length = value.size() < 0xFFFF ? value.size() : 0xFFFF;
    u16(static_cast<std::uint16_t>(length));
    bytes_.append(value.data(), length);
  }
  std::string framed(RecordKind kind) && {
    std::string out(kMagic, sizeof kMagic);
    out += static_cast<char>(kVersion);
    out += static_cast<char>(kind);
    const std::size_t length = bytes_.size() < kMaxBody ? bytes_.size() : kMaxBody;
    out += static_cast<char>(length & 0xFF);
    out += static_cast<char>(length >> 8);
    out.append(bytes_, 0, length);
    return out;
  }

 private:
  std::string bytes_;
};

// Reads until the first value that is not there; from then on `ok` is false and every value
// reads as zero, so that a decoder checks once at its end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  std::uint8_t byte() {
    if (bytes_.empty()) {
      ok_ = false;
      return 0;
    }
    const auto value = static_cast<std::uint8_t>(bytes_.front());
    bytes_.remove_prefix(1);
    return value;
  }
  std::uint16_t u16() {
    const std::uint16_t low = byte();
    return static_cast<std::uint16_t>(low | byte() << 8);
  }
  std::uint32_t u32() {
    const std::uint32_t low = u16();
    return low | static_cast<std::uint32_t>(u16()) << 16;
  }
  std::string text() {
    const std::uint16_t length = u16();
    if (!ok_ || bytes_.size() < length) {
      ok_ = false;
      return {};
    }
    std::string value(bytes_.substr(0, length));
    bytes_.remove_prefix(length);
    return value;
  }
  void fail() { ok_ = false; }
  bool ok() const { return ok_; }
  // Everything read, and nothing left over.
  bool whole() const { return ok_ && bytes_.empty(); }

 private:
  std::string_view bytes_;
  bool ok_ = true;
};

void writePortError(Writer& out, const PortError& error) {
  out.byte(static_cast<std::uint8_t>(error.status));
  out.u32(static_cast<std::uint32_t>(error.systemError));
  out.text(error.call);
  out.text(error.group);
  out.text(error.owner);
  out.u32(error.mode);
  out.text(error.holder);
  out.text(error.note);
  out.text(error.reason);
}

PortError readPortError(Reader& in) {
  PortError error;
  const std::uint8_t status = in.byte();
  if (status > static_cast<std::uint8_t>(PortStatus::ioFailed)) in.fail();
  error.status = static_cast<PortStatus>(status);
  error.systemError = static_cast<int>(in.u32());
  error.call = in.text();
  error.group = in.text();
  error.owner = in.text();
  error.mode = in.u32();
  error.holder = in.text();
  error.note = in.text();
  error.reason = in.text();
  return error;
}

void writeResult(Writer& out, const card::ActionResult& result) {
  out.byte(static_cast<std::uint8_t>(result.outcome));
  out.u16(static_cast<std::uint16_t>(result.tries));
  out.text(result.detail);
  const std::size_t count = result.cards.size() < 0xFFFF ? result.cards.size() : 0xFFFF;
  out.u16(static_cast<std::uint16_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    out.byte(result.cards[i].address);
    out.byte(result.cards[i].data);
  }
  writePortError(out, result.portError);
}

card::ActionResult readResult(Reader& in) {
  card::ActionResult result;
  const std::uint8_t outcome = in.byte();
  if (outcome > static_cast<std::uint8_t>(card::Outcome::lineFailed)) in.fail();
  result.outcome = static_cast<card::Outcome>(outcome);
  result.tries = in.u16();
  result.detail = in.text();
  const std::uint16_t count = in.u16();
  for (std::uint16_t i = 0; i < count; ++i) {
    card::CardReply reply;
    reply.address = in.byte();
    reply.data = in.byte();
    if (!in.ok()) break;  // a count that the body does not hold
    result.cards.push_back(reply);
  }
  result.portError = readPortError(in);
  return result;
}

// The actions' bytes on the wire, which stay as they are whatever the library calls them.
constexpr std::pair<card::ActionKind, std::uint8_t> kActionBytes[] = {
    {card::ActionKind::readRelays, 1}, {card::ActionKind::switchOn, 2},
    {card::ActionKind::switchOff, 3},  {card::ActionKind::toggleOnce, 4},
    {card::ActionKind::setRelays, 5},  {card::ActionKind::pulseOn, 6},
    {card::ActionKind::setUpRing, 7},  {card::ActionKind::readOptions, 8},
    {card::ActionKind::setOptions, 9},
};

std::uint8_t actionByte(card::ActionKind action) {
  for (const auto& [kind, byte] : kActionBytes)
    if (kind == action) return byte;
  return 0;  // refused by the other side
}

std::optional<card::ActionKind> actionOf(std::uint8_t byte) {
  for (const auto& [kind, wire] : kActionBytes)
    if (wire == byte) return kind;
  return std::nullopt;
}

template <typename Value>
std::optional<Value> whole(const Reader& in, Value value) {
  if (!in.whole()) return std::nullopt;
  return value;
}

}  // namespace

std::string encode(const Request& request) {
  Writer out;
  out.u32(request.id);
  out.byte(actionByte(request.action));
  out.byte(request.card);
  out.byte(request.data);
  out.u32(request.pulseMs);
  out.u32(request.timeoutMs);
  return std::move(out).framed(RecordKind::request);
}

std::string encodeCancel(std::uint32_t id) {
  Writer out;
  out.u32(id);
  return std::move(out).framed(RecordKind::cancel);
}

std::string encode(const Accepted& accepted) {
  Writer out;
  out.u32(accepted.id);
  out.text(accepted.bridgeId);
  return std::move(out).framed(RecordKind::accepted);
}

std::string encode(const Answer& answer, RecordKind kind) {
  Writer out;
  out.u32(answer.id);
  out.byte(static_cast<std::uint8_t>(answer.fate));
  out.byte(answer.lineDown ? 1 : 0);
  writePortError(out, answer.refusal);
  writeResult(out, answer.ring);
  writeResult(out, answer.result);
  out.text(answer.why);
  return std::move(out).framed(kind);
}

Frame firstFrame(std::string_view bytes) {
  Frame frame;
  // A wrong start is said as soon as it shows, not once a whole header has come.
  for (std::size_t i = 0; i < sizeof kMagic && i < bytes.size(); ++i)
    if (bytes[i] != kMagic[i]) {
      frame.status = FrameStatus::badMagic;
      return frame;
    }
  if (bytes.size() > sizeof kMagic && static_cast<std::uint8_t>(bytes[3]) != kVersion) {
    frame.status = FrameStatus::wrongVersion;
    return frame;
  }
  if (bytes.size() < kHeaderSize) return frame;
  const std::size_t length = static_cast<std::uint8_t>(bytes[5]) |
                             static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[6])) << 8;
  if (bytes.size() < kHeaderSize + length) return frame;
  frame.status = FrameStatus::complete;
  frame.kind = static_cast<RecordKind>(static_cast<std::uint8_t>(bytes[4]));
  frame.body = bytes.substr(kHeaderSize, length);
  frame.size = kHeaderSize + length;
  return frame;
}

std::optional<Request> decodeRequest(std::string_view body) {
  Reader in(body);
  Request request;
  request.id = in.u32();
  const std::optional<card::ActionKind> action = actionOf(in.byte());
  if (!action) in.fail();
  request.action = action.value_or(card::ActionKind::readRelays);
  request.card = in.byte();
  request.data = in.byte();
  request.pulseMs = in.u32();
  if (request.pulseMs > kMaxPulseMs) in.fail();
  request.timeoutMs = in.u32();
  return whole(in, request);
}

std::optional<std::uint32_t> decodeId(std::string_view body) {
  Reader in(body);
  const std::uint32_t id = in.u32();
  return whole(in, id);
}

std::optional<Accepted> decodeAccepted(std::string_view body) {
  Reader in(body);
  Accepted accepted;
  accepted.id = in.u32();
  accepted.bridgeId = in.text();
  return whole(in, std::move(accepted));
}

std::optional<Answer> decodeAnswer(std::string_view body) {
  Reader in(body);
  Answer answer;
  answer.id = in.u32();
  const std::uint8_t fate = in.byte();
  if (fate > static_cast<std::uint8_t>(Fate::unknown)) in.fail();
  answer.fate = static_cast<Fate>(fate);
  const std::uint8_t lineDown = in.byte();
  if (lineDown > 1) in.fail();
  answer.lineDown = lineDown == 1;
  answer.refusal = readPortError(in);
  answer.ring = readResult(in);
  answer.result = readResult(in);
  answer.why = in.text();
  return whole(in, std::move(answer));
}

}  // namespace schaltix::local
