// What the page reads into the bridges' topics and payloads, and what it sends: node's test
// runner over web/src/topics.js and web/src/model.js, loaded as the browser loads them
// (classic scripts).
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const test = require("node:test");
const vm = require("node:vm");

const sandbox = { window: {} };
for (const name of ["topics.js", "model.js"]) {
  vm.runInNewContext(fs.readFileSync(path.join(__dirname, "..", "..", "web", "src", name), "utf8"), sandbox);
}
const T = sandbox.window.Schaltix.topics;
const { Model, search } = sandbox.window.Schaltix;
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
  // The bridge's own name for an unnamed card is "Card N" under that bridge; another's is not.
  assert.equal(T.cardNames(3, { name: "bench1 card 3" }, "bench1").name, "Card 3");
  assert.equal(T.cardNames(3, { name: "bench1 card 3" }, "lab").name, "bench1 card 3");
  assert.equal(T.cardNames(3, { name: "bench1 card 4" }, "bench1").name, "bench1 card 4");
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

test("words for counts, and times of day", () => {
  assert.deepEqual([0, 1, 2, 1234].map(T.countWords),
                   ["never switched", "switched once", "switched 2 times", "switched 1234 times"]);
  const at = new Date(2027, 0, 4, 9, 5, 7).getTime();
  assert.equal(T.clockText(at, at + 60000), "09:05:07");
  assert.equal(T.clockText(at, at + 86400000), "4 Jan, 09:05");
});

test("reconnecting: 1 s doubling to 30 s, jittered to between half and all of it", () => {
  const table = [[0, 1000], [1, 2000], [2, 4000], [3, 8000], [4, 16000], [5, 30000], [6, 30000], [40, 30000]];
  for (const [attempt, full] of table) {
    assert.equal(T.retryDelay(attempt, 0), full / 2, `attempt ${attempt}, least`);
    assert.ok(T.retryDelay(attempt, 0.999999) <= full && T.retryDelay(attempt, 0.999999) > full * 0.99, `attempt ${attempt}, most`);
  }
});

test("which refusals of an MQTT 5 CONNECT are tried again as 3.1.1", () => {
  // undefined: the socket closed before any CONNACK.
  for (const code of [undefined, 1, 0x84, 0x82, 0x81]) assert.equal(T.tryOlderVersion(code), true, String(code));
  for (const code of [0x86, 0x87, 4, 5, 0x8a, 0x88]) assert.equal(T.tryOlderVersion(code), false, String(code));
  for (const code of [0x86, 0x87, 4, 5]) assert.equal(T.needsLogin(code), true, String(code));
  assert.equal(T.needsLogin(0x84), false);
});

test("bridges named in the address or the form, and their exact topics", () => {
  assert.deepEqual(plain(T.bridgeList(["bench1,lab", " lab  garden ", "", "a/b", "x+", "#"])), ["bench1", "lab", "garden"]);
  assert.equal(T.bridgeList([Array.from({ length: 100 }, (_, i) => `b${i}`).join(",")]).length, T.MAX_BRIDGES);
  assert.deepEqual(plain(T.exactTopics("schaltix", "b", undefined)),
                   ["schaltix/b/bridge/state", "schaltix/b/bridge/info", "schaltix/b/bridge/stats"]);
  const cards = T.exactTopics("s", "b", 2, 3);
  assert.equal(cards.length, 22);
  assert.deepEqual(plain(cards.slice(0, 4)), ["s/b/card2/info", "s/b/card2/availability", "s/b/card2/stats", "s/b/card2/relay1"]);
  assert.equal(cards[21], "s/b/card3/relay8");
  // Every exact topic reads back as the topic it names.
  for (const t of cards) assert.notEqual(T.parseTopic("s", t), null, t);
  assert.deepEqual(plain(T.allOffCommand("i5")), { want: "OFF", payload: '{"off":[1,2,3,4,5,6,7,8],"id":"i5"}' });
});

// A model fed a bridge's retained topics, as a broker gives them at the subscription.
function ring(model, id, cards, now) {
  model.message(`schaltix/${id}/bridge/state`, "online", true, now);
  model.message(`schaltix/${id}/bridge/info`, JSON.stringify({ cards, line: "connected" }), true, now);
  for (let n = 1; n <= cards; n++) {
    for (let m = 1; m <= 8; m++) model.message(`schaltix/${id}/card${n}/relay${m}`, "OFF", true, now);
  }
}

test("the model: states, the time a relay changed, and what it leaves alone", () => {
  const model = new Model("schaltix");
  ring(model, "bench", 2, 1000);
  const b = model.bridges.get("bench");
  assert.equal(b.state, "online");
  assert.equal(b.cards.size, 2);
  assert.equal(b.retained, true);
  const r = b.cards.get(2).relays[4];
  assert.equal(r.state, "OFF");
  assert.equal(r.changed, null, "a first state is no change");
  model.message("schaltix/bench/card2/relay5", "OFF", false, 2000);
  assert.equal(r.changed, null, "the same state again is no change");
  model.message("schaltix/bench/card2/relay5", "ON", false, 3000);
  assert.equal(r.changed, 3000);
  assert.equal(b.lastSeen, 3000);
  for (const junk of ["schaltix/bench/card2/relay5/set", "other/bench/card1/relay1", "schaltix/bench/card300/relay1"]) {
    assert.equal(model.message(junk, "ON", false, 4000), null, junk);
  }
  model.message("schaltix/bench/bridge/state", "offline", false, 3500);
  model.message("schaltix/bench/bridge/info", "{}", false, 3600);
  assert.equal(b.lastSeen, 3000, "a stopped bridge keeps when it was last heard from");
  model.message("schaltix/bench/bridge/state", "online", false, 3700);
  assert.equal(b.lastSeen, 3700);
  model.message("schaltix/gone/card1/relay1", "OFF", true, 100);
  model.message("schaltix/gone/bridge/state", "offline", true, 100);
  assert.equal(model.bridges.get("gone").lastSeen, null, "retained news of a stopped bridge is none");
  model.message("schaltix/bench/card2/relay5", "maybe", false, 5000);
  assert.equal(r.state, "ON", "a payload that is no state changes nothing");
  model.message("schaltix/bench/card2/info", JSON.stringify({ name: "bench card 2", relays: ["Pump"] }), true, 6000);
  assert.equal(b.cards.get(2).names.name, "Card 2");
  assert.equal(b.cards.get(2).names.relays[0], "Pump");
});

test("the model: a command pending until confirmed, by reply or by state, and its end", () => {
  const model = new Model("schaltix");
  ring(model, "bench", 1, 0);
  const b = model.bridges.get("bench");
  const card = b.cards.get(1);
  // By its state topic.
  model.send(b, card, [3], "c1", "ON", 100, "switch");
  assert.equal(card.relays[2].pending.id, "c1");
  model.message("schaltix/bench/card1/relay3", "ON", false, 110);
  assert.equal(card.relays[2].pending, null);
  assert.deepEqual(plain(model.takeSettled().map((s) => [s.id, s.error])), [["c1", ""]]);
  // By its reply, with the error beside the relay.
  model.send(b, card, [4], "c2", "ON", 200, "switch");
  model.reply("c2", '{"status": "error", "error": "the card did not answer"}', 210);
  assert.equal(card.relays[3].error, "the card did not answer");
  assert.equal(card.relays[3].state, "OFF");
  // A reply for nobody's command changes nothing.
  assert.equal(model.reply("nobody", '{"status": "ok", "on": [1]}', 220), null);
  assert.equal(card.relays[0].state, "OFF");
  // All off: done when all eight are, not at the first.
  for (const m of [1, 2]) model.message(`schaltix/bench/card1/relay${m}`, "ON", false, 300);
  model.send(b, card, [1, 2, 3, 4, 5, 6, 7, 8], "c3", "OFF", 400, "all");
  model.takeSettled();
  model.message("schaltix/bench/card1/relay1", "OFF", false, 410);
  assert.equal(model.pending.has("c3"), true);
  assert.equal(card.relays[0].pending, null);
  assert.notEqual(card.relays[1].pending, null);
  model.reply("c3", '{"status": "ok", "on": []}', 420);
  assert.equal(model.pending.has("c3"), false);
  assert.ok(card.relays.every((r) => r.state === "OFF" && !r.pending));
  // A pulse counts down from its confirmation, and ends with OFF.
  model.send(b, card, [5], "c4", "ON", 500, "pulse", 2.5);
  model.message("schaltix/bench/card1/relay5", "ON", false, 520);
  assert.equal(card.relays[4].pulseEnds, 3020);
  model.message("schaltix/bench/card1/relay5", "OFF", false, 3030);
  assert.equal(card.relays[4].pulseEnds, null);
  // Unanswered ones expire; a lost connection ends the rest, each with its words.
  model.send(b, card, [6], "c5", "ON", 1000, "switch");
  model.send(b, card, [7], "c6", "ON", 9000, "switch");
  assert.deepEqual(plain(model.expire(11500, 10000).map((p) => p.relays)), [[6]]);
  assert.match(card.relays[5].error, /no answer/);
  model.lost(12000);
  assert.match(card.relays[6].error, /connection was lost/);
  assert.equal(model.pending.size, 0);
});

test("the model builds no more than its bound, and says what it left out", () => {
  const model = new Model("schaltix");
  for (let i = 0; i < T.MAX_BRIDGES + 3; i++) model.message(`schaltix/fake${String(i).padStart(3, "0")}/bridge/state`, "online", true, 0);
  assert.equal(model.bridges.size, T.MAX_BRIDGES);
  assert.match(model.leftOutText(), /3 more bridges \(fake064, fake065, fake066\)/);
  const big = new Model("schaltix");
  for (let i = 0; i < 5; i++) big.message(`schaltix/b${i}/bridge/info`, JSON.stringify({ cards: 255 }), true, 0);
  assert.equal(big.builtCards, T.MAX_BUILT_CARDS);
  assert.equal([...big.bridges.values()].reduce((n, b) => n + b.cards.size, 0), T.MAX_BUILT_CARDS);
  assert.match(big.leftOutText(), /cards beyond the first 1024/);
  assert.equal(new Model("schaltix").leftOutText(), "");
});

test("a search shows relays whose names hold every word, with their card's and bridge's", () => {
  const model = new Model("schaltix");
  ring(model, "house", 2, 0);
  ring(model, "shed", 1, 0);
  model.message("schaltix/house/card1/info", JSON.stringify({ name: "Greenhouse", relays: ["Pump", "Fan"] }), true, 0);
  model.message("schaltix/house/card2/info", JSON.stringify({ name: "Kitchen", relays: ["Kettle"] }), true, 0);
  const table = [
    ["", null],
    ["  ", null],
    ["pump", ["house/1/1"]],
    ["PUMP", ["house/1/1"]],
    ["greenhouse fan", ["house/1/2"]],
    ["kettle greenhouse", []],
    ["shed relay 8", ["shed/1/8"]],
    ["greenhouse", ["house/1/1", "house/1/2", "house/1/3", "house/1/4", "house/1/5", "house/1/6", "house/1/7", "house/1/8"]],
  ];
  for (const [query, relays] of table) {
    const shown = search(model, query);
    if (relays === null) {
      assert.equal(shown, null, query);
      continue;
    }
    assert.deepEqual([...shown.relays], relays, query);
    assert.equal(shown.count, relays.length, query);
    assert.deepEqual([...shown.cards], [...new Set(relays.map((k) => k.split("/").slice(0, 2).join("/")))], query);
  }
  // A bridge whose id matches is shown even before it has cards.
  model.message("schaltix/garden/bridge/state", "online", true, 0);
  assert.deepEqual([...search(model, "garden").bridges], ["garden"]);
});

// --- interlocks, limits and covers, as card<N>/info's rules and the covers' topics tell them

const SHED = {
  interlock: [[3, 4]], interlock_pause: 0.5, max_on: { 5: 1800, 6: 2 }, after_power_cut: "off",
  covers: [{ name: "shutter", open: 1, close: 2, travel: 25, device_class: "shutter" }],
};

test("covers' topics, and the subscriptions that bring them", () => {
  const table = [
    ["schaltix/bench/card1/cover/shutter", { id: "bench", kind: "card", card: 1, what: "cover", cover: "shutter" }],
    ["schaltix/bench/card255/cover/garage_door-2", { id: "bench", kind: "card", card: 255, what: "cover", cover: "garage_door-2" }],
    ["schaltix/bench/card1/cover/shutter/set", null],
    ["schaltix/bench/card1/cover", null],
    ["schaltix/bench/card0/cover/shutter", null],
    ["schaltix/bench/card256/cover/shutter", null],
    ["schaltix/bench/bridge/cover/shutter", null],
    ["schaltix/bench/card1/blind/shutter", null],
    ["schaltix/bench/card1/cover/a b", null],
    ["schaltix//card1/cover/shutter", null],
  ];
  for (const [topic, want] of table) assert.deepEqual(plain(T.parseTopic("schaltix", topic)), want, topic);
  assert.deepEqual(plain(T.subscriptions("site/a")), ["site/a/+/+/+", "site/a/+/+/cover/+"]);
  const exact = T.exactCoverTopics("s", "b", 3, ["shutter", "gate"]);
  assert.deepEqual(plain(exact), ["s/b/card3/cover/shutter", "s/b/card3/cover/gate"]);
  for (const t of exact) assert.equal(T.parseTopic("s", t).what, "cover", t);
  assert.equal(T.coverSetTopic("s", "b", 3, "gate"), "s/b/card3/cover/gate/set");
});

test("a card's rules read strictly, each part on its own", () => {
  assert.deepEqual(plain(T.cardRules({ rules: SHED })), {
    groups: [[3, 4]], pause: 0.5, maxOn: { 5: 1800, 6: 2 },
    covers: [{ name: "shutter", open: 1, close: 2, travel: 25, deviceClass: "shutter" }],
  });
  const none = { groups: [], pause: null, maxOn: {}, covers: [] };
  for (const info of [null, {}, { rules: null }, { rules: [1] }, { rules: "x" }]) {
    assert.deepEqual(plain(T.cardRules(info)), none, JSON.stringify(info));
  }
  // What is not a rule is left out; the rest stands.
  const odd = T.cardRules({ rules: {
    interlock: [[2, 1], [9, 3], [4], [1, 5], "x", [6, 6, 7]],
    interlock_pause: -1,
    max_on: { 5: 0, 6: "long", 9: 3, 7: 1.5 },
    covers: [{ name: "a/b", open: 3, close: 4 }, { name: "x", open: 1, close: 3 }, { name: "y", open: 3, close: 3 },
             { name: "gate", open: 3, close: 8 }, { name: "gate", open: 4, close: 5 }],
  } });
  assert.deepEqual(plain(odd), {
    groups: [[1, 2], [6, 7]], pause: null, maxOn: { 7: 1.5 },
    covers: [{ name: "gate", open: 3, close: 8, travel: null, deviceClass: "" }],
  });
});

test("a cover's state, its commands, and the words for them", () => {
  assert.deepEqual(plain(T.coverState('{"state": "opening", "position": 42.4}')), { state: "opening", position: 42 });
  assert.deepEqual(plain(T.coverState('{"state": "stopped", "position": null}')), { state: "stopped", position: null });
  assert.deepEqual(plain(T.coverState('{"state": "closed"}')), { state: "closed", position: null });
  assert.deepEqual(plain(T.coverState('{"state": "open", "position": 101}')), { state: "open", position: null });
  for (const bad of ["", "OPEN", '{"state": "ajar", "position": 5}', '{"position": 5}', "[1]"]) {
    assert.equal(T.coverState(bad), null, bad);
  }
  assert.deepEqual(plain(T.coverCommand("OPEN")), { want: ["opening", "open"], payload: "OPEN" });
  assert.deepEqual(plain(T.coverCommand("CLOSE")), { want: ["closing", "closed"], payload: "CLOSE" });
  assert.deepEqual(plain(T.coverCommand("STOP")), { want: ["stopped", "open", "closed"], payload: "STOP" });
  assert.equal(T.coverCommand("TOGGLE"), null);
  assert.equal(T.coverTitle("shutter"), "Shutter");
  assert.equal(T.coverTitle("garage_door"), "Garage door");
  assert.equal(T.coverText("opening", 42), "opening · position 42 %");
  assert.equal(T.coverText("stopped", null), "stopped · position unknown");
  assert.equal(T.coverText(null, null), "state unknown · position unknown");
  const durations = [[0.5, "0.5 s"], [2, "2 s"], [90, "90 s"], [120, "2 min"], [1800, "30 min"],
                     [3600, "1 h"], [5400, "1 h 30 min"], [86400, "24 h"]];
  for (const [s, words] of durations) assert.equal(T.durationText(s), words, String(s));
  assert.equal(T.limitText(1800), "off after 30 min");
  assert.equal(T.groupText(0.5), "One at a time · 0.5 s pause between");
  assert.equal(T.groupText(null), "One at a time");
});

test("the model: a card's rules and its covers' states, and a cover's commands", () => {
  const model = new Model("schaltix");
  ring(model, "shed", 1, 0);
  const b = model.bridges.get("shed");
  const card = b.cards.get(1);
  // A cover's state that comes before the info naming it is kept for when it does.
  model.message("schaltix/shed/card1/cover/shutter", '{"state": "closed", "position": 0}', true, 0);
  model.message("schaltix/shed/card1/info", JSON.stringify({ name: "Shed", rules: SHED }), true, 0);
  assert.deepEqual(plain(card.rules.groups), [[3, 4]]);
  assert.equal(card.rules.maxOn[5], 1800);
  const c = card.covers.get("shutter");
  assert.deepEqual([c.state, c.position], ["closed", 0]);
  // Done by its state: moving the way asked.
  model.sendCover(b, card, "shutter", "v1", T.coverCommand("OPEN"), 100);
  assert.equal(c.pending.action, "OPEN");
  model.message("schaltix/shed/card1/cover/shutter", '{"state": "stopped", "position": 0}', false, 110);
  assert.notEqual(c.pending, null, "a state that is not what was asked confirms nothing");
  model.message("schaltix/shed/card1/cover/shutter", '{"state": "opening", "position": 3}', false, 120);
  assert.equal(c.pending, null);
  assert.deepEqual(plain(model.takeSettled().map((s) => [s.id, s.kind, s.error])), [["v1", "cover", ""]]);
  // Stop while Close is under way takes its place; its reply ends it.
  model.sendCover(b, card, "shutter", "v2", T.coverCommand("CLOSE"), 200);
  model.sendCover(b, card, "shutter", "v3", T.coverCommand("STOP"), 210);
  assert.equal(model.pending.has("v2"), false);
  model.reply("v3", '{"status": "error", "error": "the line is lent"}', 220);
  assert.equal(c.error, "the line is lent");
  assert.equal(c.pending, null);
  // Unanswered: an error, unless the cover already was as asked (Stop of one standing still).
  model.message("schaltix/shed/card1/cover/shutter", '{"state": "stopped", "position": 40}', false, 300);
  model.sendCover(b, card, "shutter", "v4", T.coverCommand("STOP"), 300);
  model.expire(20000, 10000);
  assert.equal(c.error, "");
  model.sendCover(b, card, "shutter", "v5", T.coverCommand("OPEN"), 30000);
  model.expire(50000, 10000);
  assert.match(c.error, /no answer/);
  // A cover the info does not name gets no command; a cleared state is unknown again.
  model.sendCover(b, card, "awning", "v6", T.coverCommand("OPEN"), 60000);
  assert.equal(model.pending.has("v6"), false);
  model.message("schaltix/shed/card1/cover/shutter", "", true, 61000);
  assert.deepEqual([c.state, c.position], [null, null]);
  // New rules without the cover: it is shown no more.
  model.message("schaltix/shed/card1/info", JSON.stringify({ name: "Shed" }), true, 62000);
  assert.deepEqual(plain(card.rules.covers), []);
});

test("a search finds a cover by its name and its relays' names", () => {
  const model = new Model("schaltix");
  ring(model, "shed", 1, 0);
  model.message("schaltix/shed/card1/info", JSON.stringify({ name: "Shed", relays: ["Up", "Down", "", "", "Pump"], rules: SHED }), true, 0);
  for (const [query, covers] of [["shutter", ["shed/1/shutter"]], ["shed down", ["shed/1/shutter"]], ["pump", []]]) {
    assert.deepEqual([...search(model, query).covers], covers, query);
  }
});
