#include "bridge/cover_positions_file.h"

#include <charconv>
#include <cmath>

namespace schaltix::bridge {

namespace {

// Plain lines rather than JSON: the file holds a few numbers and names, and the static bridge
// is kept small. A position is kept in tenths of a percent.
constexpr std::string_view kFormat = "schaltix-mqtt covers 1";
constexpr std::string_view kBridge = "bridge ";

bool number(std::string_view text, int& value) {
  if (text.empty() || text.size() > 4) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string encodeCoverPositions(const std::vector<CoverPosition>& positions,
                                 std::string_view bridgeId) {
  std::string text =
      std::string(kFormat) + "\n" + std::string(kBridge) + std::string(bridgeId) + "\n";
  for (const CoverPosition& p : positions) {
    text += std::to_string(p.card) + " " + p.name + " ";
    text += p.position ? std::to_string(static_cast<int>(std::lround(*p.position * 10))) : "-";
    text += "\n";
  }
  return text;
}

CoverPositionsRead decodeCoverPositions(std::string_view text, std::string_view bridgeId) {
  CoverPositionsRead read;
  if (!text.empty() && text.back() != '\n') {
    read.error = "it is cut short";
    return read;
  }
  const auto line = [&text]() {
    const std::size_t end = text.find('\n');
    const std::string_view l = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return l;
  };
  if (line() != kFormat) {
    read.error = "it is not a file of schaltix-mqtt's covers";
    return read;
  }
  const std::string_view bridge = line();
  if (bridge.substr(0, kBridge.size()) != kBridge || bridge.substr(kBridge.size()) != bridgeId) {
    read.error = "it is another bridge's";
    return read;
  }
  while (!text.empty()) {
    const std::string_view l = line();
    const std::size_t first = l.find(' ');
    const std::size_t second = l.find(' ', first == std::string_view::npos ? 0 : first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    int card = 0;
    int tenths = 0;
    const std::string_view name = l.substr(first + 1, second - first - 1);
    if (!number(l.substr(0, first), card) || card < 1 || card > 255 || name.empty() ||
        !number(l.substr(second + 1), tenths) || tenths < 0 || tenths > 1000)
      continue;
    read.positions.push_back({card, std::string(name), tenths / 10.0});
  }
  return read;
}

}  // namespace schaltix::bridge
