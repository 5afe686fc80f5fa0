// A ring of relay cards as the computer sees it: a frame goes into the first card, each
// card's output goes into the next one, and what the last card puts out comes back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vcard {

using Frame = std::array<std::uint8_t, 4>;

inline constexpr std::uint8_t kFirmwareVersion = 11;
inline constexpr std::uint8_t kBroadcastAddress = 0;
inline constexpr std::uint8_t kSetupCommand = 1;

struct Card {
  std::optional<std::uint8_t> address;  // none until a setup frame has reached the card
  std::uint8_t relays = 0;              // bit 0 is K1
  std::uint8_t options = 1;             // bit 0: broadcasts on; bit 1: broadcasts blocked
};

struct Chain {
  std::vector<Card> cards;
};

Chain makeChain(int cardCount);

// The frame with its check byte filled in.
Frame makeFrame(std::uint8_t command, std::uint8_t address, std::uint8_t data);

// Runs one frame from the computer through the whole ring and gives the frames that come
// back, in the order they arrive.
std::vector<Frame> runThroughChain(Chain& chain, const Frame& frame);

// "set port", "toggle", ... for a command byte, or "unknown".
std::string_view commandName(std::uint8_t command);

}  // namespace vcard
