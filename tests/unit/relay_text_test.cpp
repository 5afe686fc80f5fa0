/*
 * Pins down the text and JSON forms in which relay states, option bits and the cards of a ring are
 * reported. Each test passes plain numbers to a formatting function and compares the whole result,
 * so spacing, key order and letter case are fixed along with the values.
 */
#include "ctl/relay_text.h"

#include <gtest/gtest.h>

namespace schaltix::ctl {
namespace {

TEST(RelayText, DrawsTheRelaysAsTheVirtualCardDoesAndListsThoseOn) {
  // 9 is 00001001, drawn with the highest bit at the left under K8. The list of relays that are on
  // runs downwards in the same way.
  EXPECT_EQ(relayLine(1, 9, Glyphs::utf8),
            "card 1  K8 \u25cb \u25cb \u25cb \u25cb \u25cf \u25cb \u25cb \u25cf K1  on: K4 K1");
  EXPECT_EQ(relayLine(1, 9, Glyphs::ascii), "card 1  K8 . . . . # . . # K1  on: K4 K1");
  EXPECT_EQ(relayLine(255, 0, Glyphs::ascii), "card 255  K8 . . . . . . . . K1  on: none");
  EXPECT_EQ(relayLine(2, 0x81, Glyphs::ascii), "card 2  K8 # . . . . . . # K1  on: K8 K1");
}

TEST(RelayText, GivesJsonWithStableKeys) {
  // Here the relays are listed upwards, the reverse of the text line.
  EXPECT_EQ(relayJson(1, 9), R"({"card": 1, "relays": 9, "on": [1, 4]})");
  EXPECT_EQ(relayJson(3, 0), R"({"card": 3, "relays": 0, "on": []})");
  EXPECT_EQ(relayJson(2, 255), R"({"card": 2, "relays": 255, "on": [1, 2, 3, 4, 5, 6, 7, 8]})");
  EXPECT_EQ(oneRelayJson(1, 9, 4),
            R"({"card": 1, "relays": 9, "on": [1, 4], "relay": 4, "state": "on"})");
  EXPECT_EQ(oneRelayJson(1, 9, 2),
            R"({"card": 1, "relays": 9, "on": [1, 4], "relay": 2, "state": "off"})");
}

TEST(RelayText, AnswersOneRelayWithOnOrOff) {
  // Relay n is bit n - 1: 0x80 holds only relay 8, and 0x7F holds all the others.
  EXPECT_EQ(oneRelayText(0x80, 8), "on");
  EXPECT_EQ(oneRelayText(0x7F, 8), "off");
  EXPECT_EQ(oneRelayText(0x01, 1), "on");
}

TEST(RelayText, SaysWhatTheOptionBitsMean) {
  EXPECT_EQ(
      optionsLine(1, 0x01),
      "card 1  options 0x01  bit 0 on: acts on broadcasts  bit 1 off: broadcasts not blocked");
  EXPECT_EQ(optionsLine(2, 0x02),
            "card 2  options 0x02  bit 0 off: ignores broadcasts  bit 1 on: broadcasts blocked");
  // 0xF3 is 0x03, the two bits with a meaning, plus 0xF0, which is shown as it is. The part about
  // other bits is left out when there are none, as above.
  EXPECT_EQ(optionsLine(1, 0xF3),
            "card 1  options 0xf3  bit 0 on: acts on broadcasts  bit 1 on: broadcasts blocked"
            "  other bits: 0xf0");
  EXPECT_EQ(optionsJson(1, 3),
            R"({"card": 1, "options": 3, "broadcasts": true, "broadcasts_blocked": true})");
  EXPECT_EQ(optionsJson(4, 0),
            R"({"card": 4, "options": 0, "broadcasts": false, "broadcasts_blocked": false})");
}

TEST(RelayText, ListsTheRing) {
  EXPECT_EQ(scanLine({2, 11}), "card 2  firmware 11");
  // The card numbers do not appear in the JSON, so the order of the firmware list carries them: 11
  // belongs to card 1, 12 to card 2.
  EXPECT_EQ(scanJson({{1, 11}, {2, 12}}), R"({"cards": 2, "firmware": [11, 12]})");
  EXPECT_EQ(scanJson({{1, 11}}), R"({"cards": 1, "firmware": [11]})");
}

}  // namespace
}  // namespace schaltix::ctl
