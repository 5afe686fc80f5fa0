// What the page reads into the bridges' topics and payloads, and what it sends: node's test
// runner over web/src/topics.js, loaded as the browser loads it (a classic script).
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const test = require("node:test");
const vm = require("node:vm");

const source = path.join(__dirname, "..", "..", "web", "src", "topics.js");
const sandbox = { window: {} };
vm.runInNewContext(fs.readFileSync(source, "utf8"), sandbox);
const T = sandbox.window.Schaltix.topics;
const plain = (value) => JSON.parse(JSON.stringify(value));

test("topics the page reads, and those it leaves alone", () => {
  const table = [
    ["schaltix/bench/bridge/state", { id: "bench", kind: "bridge", what: "state" }],
    ["schaltix/bench/bridge/info", { id: "bench", kind: "bridge", what: "info" }],
    ["schaltix/bench/bridge/stats", { id: "bench", kind: "bridge", what: "stats" }],
    ["schaltix/bench/card1/info", { id: "bench", kind: "card", card: 1, what: "info" }],
    ["schaltix/bench/card255/availability", { id: "bench", kind: "card", card: 255, what: "availability" }],
    ["schaltix/bench/card12/stats", { id: "bench", kind: "card", card: 12, what: "stats" }],
    ["schaltix/bench/card3/relay8", { id: "bench", kind: "card", card: 3, what: "relay", relay: 8 }],
    ["schaltix/bench/bridge/event", null],
    ["schaltix/bench/card1/relay9", null],
    ["schaltix/bench/card1/relay0", null],
    ["schaltix/bench/card0/relay1", null],
    ["schaltix/bench/card256/relay1", null],
    ["schaltix/bench/card01/relay1", null],
    ["schaltix/bench/card1/relay1/set", null],
    ["schaltix/bench/card1", null],
    ["schaltix/bench/card1/set", null],
    ["schaltix//card1/relay1", null],
    ["schaltixx/bench/card1/relay1", null],
    ["schaltix-web/page/reply", null],
  ];
  for (const [topic, want] of table) {
    assert.deepEqual(plain(T.parseTopic("schaltix", topic)), want, topic);
  }
  assert.deepEqual(plain(T.parseTopic("site/a", "site/a/lab/card2/relay2")),
                   { id: "lab", kind: "card", card: 2, what: "relay", relay: 2 });
});

test("names: the bridge's where it gives them, the defaults elsewhere", () => {
  const defaults = ["Relay 1", "Relay 2", "Relay 3", "Relay 4", "Relay 5", "Relay 6", "Relay 7", "Relay 8"];
  assert.deepEqual(plain(T.cardNames(4, null)), { name: "Card 4", relays: defaults });
  assert.deepEqual(plain(T.cardNames(4, { name: "", relays: "no" })), { name: "Card 4", relays: defaults });
  const named = T.cardNames(1, { name: "Pumps", relays: ["A", "", 7, "D", "E", "F", "G", "H", "I"] });
  assert.deepEqual(plain(named), { name: "Pumps", relays: ["A", "Relay 2", "Relay 3", "D", "E", "F", "G", "H"] });
});

test("payloads read strictly", () => {
  assert.equal(T.parseObject(""), null);
  assert.equal(T.parseObject("[1]"), null);
  assert.equal(T.parseObject("{bad"), null);
  assert.deepEqual(plain(T.switchCounts({ switches: [1, 2, 3, 4, 5, 6, 7, 8] })), [1, 2, 3, 4, 5, 6, 7, 8]);
  for (const bad of [null, {}, { switches: [1, 2] }, { switches: [1, 2, 3, 4, 5, 6, 7, -1] },
                     { switches: [1, 2, 3, 4, 5, 6, 7, 1.5] }]) {
    assert.equal(T.switchCounts(bad), null, JSON.stringify(bad));
  }
  assert.deepEqual(plain(T.parseReply('{"status": "ok", "card": 1, "relays": 4, "on": [3]}')), { ok: true, on: [3] });
  assert.deepEqual(plain(T.parseReply('{"status": "error", "error": "card 9 is not on the ring"}')),
                   { ok: false, error: "card 9 is not on the ring" });
  assert.equal(T.parseReply("junk").ok, false);
});

test("a click asks for the opposite of what is shown, TOGGLE only while nothing is", () => {
  assert.deepEqual(plain(T.switchCommand("ON", "i1")), { want: "OFF", payload: '{"state":"OFF","id":"i1"}' });
  assert.deepEqual(plain(T.switchCommand("OFF", "i2")), { want: "ON", payload: '{"state":"ON","id":"i2"}' });
  assert.deepEqual(plain(T.switchCommand(null, "i3")), { want: null, payload: '{"state":"TOGGLE","id":"i3"}' });
  assert.deepEqual(plain(T.pulseCommand(1.5, "i4")), { want: "ON", payload: '{"state":"ON","for":1.5,"id":"i4"}' });
});

test("refusals in words", () => {
  assert.match(T.loginRefusal(0x86), /refused the login: bad user name or password \(0x86\)/);
  assert.match(T.loginRefusal(5), /refused the login: not authorized \(0x05\)/);
  assert.match(T.loginRefusal(0x8a), /refused the connection: banned \(0x8a\)/);
  assert.equal(T.reasonText(0x87), "not authorized (0x87)");
  assert.equal(T.reasonText(0xfe), "refused (0xfe)");
});
