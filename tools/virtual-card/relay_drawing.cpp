/*
 * Turns relay masks into one line of text: a mark per relay for the new state, then the relays
 * that differ from the old one. Bit 0 is K1 and bit 7 is K8, and the loops run downward so that K8
 * comes first.
 */
#include "relay_drawing.h"

#include <langinfo.h>

#include <clocale>
#include <cstring>

namespace vcard {

namespace {

std::string switched(std::uint8_t mask, const char* label) {
  std::string text;
  for (int relay = 8; relay >= 1; --relay) {
    if ((mask & (1u << (relay - 1))) == 0) continue;
    text += text.empty() ? label : "";
    text += " K" + std::to_string(relay);
  }
  return text;
}

}  // namespace

std::string drawRelays(int cardNumber, std::uint8_t before, std::uint8_t after, Glyphs glyphs) {
  const char* on = glyphs == Glyphs::utf8 ? "\u25cf" : "#";
  const char* off = glyphs == Glyphs::utf8 ? "\u25cb" : ".";
  std::string line = "card " + std::to_string(cardNumber) + "  K8";
  for (int relay = 8; relay >= 1; --relay) {
    line += ' ';
    line += (after & (1u << (relay - 1))) != 0 ? on : off;
  }
  line += " K1";
  // Going from 0x03 to 0x05 gives "on: K3" here and "off: K2" below; K1 is set in both and appears
  // in neither.
  const std::string switchedOn = switched(after & ~before, "on:");
  const std::string switchedOff = switched(before & ~after, "off:");
  if (!switchedOn.empty() || !switchedOff.empty()) line += "  ";
  line += switchedOn;
  if (!switchedOn.empty() && !switchedOff.empty()) line += "  ";
  line += switchedOff;
  return line;
}

Glyphs glyphsForLocale() {
  // A program starts in the "C" locale; without this call nl_langinfo would not see the user's
  // setting.
  std::setlocale(LC_CTYPE, "");
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0 ? Glyphs::utf8 : Glyphs::ascii;
}

}  // namespace vcard
