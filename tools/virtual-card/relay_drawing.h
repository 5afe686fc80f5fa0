// The relays of each card as one line of text, so a person sees at a glance what switched.
#pragma once

#include <cstdint>
#include <string>

namespace vcard {

enum class Glyphs { utf8, ascii };

// "card 1  K8 ○ ○ ○ ○ ● ○ ○ ● K1", K8 on the left as on the card's data byte; with
// `before` different from `after` the switched relays follow ("on: K4 K1  off: K2").
std::string drawRelays(int cardNumber, std::uint8_t before, std::uint8_t after, Glyphs glyphs);

// Whether the terminal's character set, as the locale tells it, is UTF-8.
Glyphs glyphsForLocale();

}  // namespace vcard
