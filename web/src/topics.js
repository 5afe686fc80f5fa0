// What the bridges' topics and payloads mean to the page: pure functions, no DOM, no MQTT.
// Classic script (the broker's file server sends no MIME type, which module scripts need).
"use strict";
(function (ns) {
  const RELAYS = 8;
  const MAX_CARDS = 255;
  // What the page builds at most: anyone who may publish under the base topic could
  // otherwise make it build cards without end.
  const MAX_BRIDGES = 64;
  const MAX_BUILT_CARDS = 1024;

  // A cover's name as the bridge's config gives it: one topic level of plain characters.
  const COVER_NAME = /^[A-Za-z0-9_-]{1,64}$/;
  const COVER_STATES = ["opening", "closing", "open", "closed", "stopped"];

  // "<base>/<id>/bridge/state" -> {id, kind: "bridge", what: "state"}
  // "<base>/<id>/card3/relay5" -> {id, kind: "card", card: 3, what: "relay", relay: 5}
  // "<base>/<id>/card3/cover/shutter" -> {id, kind: "card", card: 3, what: "cover", cover: "shutter"}
  // Anything else (events, commands, other programs' topics) -> null.
  function parseTopic(base, topic) {
    const prefix = base + "/";
    if (!topic.startsWith(prefix)) return null;
    const levels = topic.slice(prefix.length).split("/");
    if (levels.length === 4 && levels[0] !== "" && levels[2] === "cover" && COVER_NAME.test(levels[3])) {
      const t = parseTopic(base, `${prefix}${levels[0]}/${levels[1]}/info`);
      return t && t.kind === "card" ? { id: t.id, kind: "card", card: t.card, what: "cover", cover: levels[3] } : null;
    }
    if (levels.length !== 3 || levels[0] === "") return null;
    const [id, owner, what] = levels;
    if (owner === "bridge") {
      return ["info", "state", "stats"].includes(what) ? { id, kind: "bridge", what } : null;
    }
    const card = /^card([1-9][0-9]{0,2})$/.exec(owner);
    if (!card || Number(card[1]) > MAX_CARDS) return null;
    const n = Number(card[1]);
    if (["info", "availability", "stats"].includes(what)) return { id, kind: "card", card: n, what };
    const relay = /^relay([1-8])$/.exec(what);
    return relay ? { id, kind: "card", card: n, what: "relay", relay: Number(relay[1]) } : null;
  }

  // A retained JSON payload, or null when it is empty (cleared) or not an object.
  function parseObject(text) {
    if (text === "") return null;
    try {
      const value = JSON.parse(text);
      return value && typeof value === "object" && !Array.isArray(value) ? value : null;
    } catch (e) {
      return null;
    }
  }

  function defaultRelayNames() {
    return Array.from({ length: RELAYS }, (_, i) => `Relay ${i + 1}`);
  }

  // card<N>/info: the card's and its relays' names; the defaults stand for what is missing.
  // A bridge names an unnamed card "<id> card <N>" for Home Assistant, where many bridges
  // share one list; under its own bridge's heading that is "Card N".
  function cardNames(n, info, bridgeId) {
    const names = defaultRelayNames();
    let name = `Card ${n}`;
    if (info) {
      if (typeof info.name === "string" && info.name !== "" && info.name !== `${bridgeId} card ${n}`) {
        name = info.name;
      }
      if (Array.isArray(info.relays)) {
        info.relays.slice(0, RELAYS).forEach((r, i) => {
          if (typeof r === "string" && r !== "") names[i] = r;
        });
      }
    }
    return { name, relays: names };
  }

  const relayNumber = (m) => Number.isInteger(m) && m >= 1 && m <= RELAYS;
  const seconds = (s) => typeof s === "number" && Number.isFinite(s) && s >= 0;

  // card<N>/info's "rules": what the page shows of them, each part read on its own so that one
  // the page does not understand leaves the others standing. Interlock groups of two or more
  // relays, none in two groups; the pause in seconds (null when not said); limits by relay;
  // covers of two distinct relays that no group or other cover holds.
  function cardRules(info) {
    const rules = { groups: [], pause: null, maxOn: {}, covers: [] };
    const r = info && info.rules && typeof info.rules === "object" && !Array.isArray(info.rules) ? info.rules : null;
    if (!r) return rules;
    const taken = new Set();
    if (Array.isArray(r.interlock)) {
      for (const g of r.interlock) {
        if (!Array.isArray(g) || g.length < 2 || !g.every(relayNumber)) continue;
        const members = [...new Set(g)].sort((a, b) => a - b);
        if (members.length < 2 || members.some((m) => taken.has(m))) continue;
        members.forEach((m) => taken.add(m));
        rules.groups.push(members);
      }
    }
    if (seconds(r.interlock_pause)) rules.pause = r.interlock_pause;
    if (r.max_on && typeof r.max_on === "object") {
      for (const [k, v] of Object.entries(r.max_on)) {
        if (/^[1-8]$/.test(k) && seconds(v) && v > 0) rules.maxOn[Number(k)] = v;
      }
    }
    if (Array.isArray(r.covers)) {
      for (const c of r.covers) {
        if (!c || typeof c.name !== "string" || !COVER_NAME.test(c.name)) continue;
        if (!relayNumber(c.open) || !relayNumber(c.close) || c.open === c.close) continue;
        if (taken.has(c.open) || taken.has(c.close) || rules.covers.some((x) => x.name === c.name)) continue;
        taken.add(c.open);
        taken.add(c.close);
        rules.covers.push({
          name: c.name,
          open: c.open,
          close: c.close,
          travel: seconds(c.travel) ? c.travel : null,
          deviceClass: typeof c.device_class === "string" ? c.device_class : "",
        });
      }
    }
    return rules;
  }

  // cover/<name>: {state, position} with a state of five words and a position 0-100 or null
  // (not known until a full travel); null for what is not such a payload.
  function coverState(text) {
    const value = parseObject(text);
    if (!value || !COVER_STATES.includes(value.state)) return null;
    const p = value.position;
    const position = typeof p === "number" && Number.isFinite(p) && p >= 0 && p <= 100 ? Math.round(p) : null;
    return { state: value.state, position };
  }

  // The states that show a cover command was done: moving that way or there already; a stop
  // wherever it halted.
  const COVER_DONE = { OPEN: ["opening", "open"], CLOSE: ["closing", "closed"], STOP: ["stopped", "open", "closed"] };
  function coverCommand(action) {
    return COVER_DONE[action] ? { want: COVER_DONE[action], payload: action } : null;
  }

  // "shutter" -> "Shutter", "garage_door" -> "Garage door": the name the config gives, readable.
  function coverTitle(name) {
    const words = name.replace(/[_-]+/g, " ").trim() || name;
    return words.charAt(0).toUpperCase() + words.slice(1);
  }

  function coverText(state, position) {
    const where = position === null || position === undefined ? "position unknown" : `position ${position} %`;
    return `${state || "state unknown"} · ${where}`;
  }

  // A duration the way it reads beside a relay: "30 min", "1 h 30 min", "2 s", "0.5 s".
  function durationText(s) {
    if (s < 60 || (s < 600 && s % 60 !== 0)) return `${Math.round(s * 10) / 10} s`;
    const h = Math.floor(s / 3600);
    const min = Math.round((s - h * 3600) / 60);
    if (!h) return `${min} min`;
    return min ? `${h} h ${min} min` : `${h} h`;
  }

  function limitText(s) {
    return `off after ${durationText(s)}`;
  }

  function groupText(pause) {
    return pause ? `One at a time · ${durationText(pause)} pause between` : "One at a time";
  }

  // card<N>/stats: eight counts, or null when the payload does not hold them.
  function switchCounts(stats) {
    if (!stats || !Array.isArray(stats.switches) || stats.switches.length !== RELAYS) return null;
    return stats.switches.every((c) => Number.isInteger(c) && c >= 0) ? stats.switches : null;
  }

  // A command's reply: {ok: true, on: [...] | null} or {ok: false, error: "why"}.
  function parseReply(text) {
    const reply = parseObject(text);
    if (!reply) return { ok: false, error: "the bridge's reply could not be read" };
    if (reply.status === "ok") return { ok: true, on: Array.isArray(reply.on) ? reply.on : null };
    return { ok: false, error: typeof reply.error === "string" ? reply.error : "failed" };
  }

  // The payload of a click: the opposite of what the page shows, so that what the user saw is
  // what happens; TOGGLE only while the state is not known yet.
  function switchCommand(state, id) {
    const want = state === "ON" ? "OFF" : state === "OFF" ? "ON" : null;
    return { want, payload: JSON.stringify({ state: want || "TOGGLE", id }) };
  }

  function pulseCommand(seconds, id) {
    return { want: "ON", payload: JSON.stringify({ state: "ON", for: seconds, id }) };
  }

  // Every relay of a card off in one command (card<N>/set).
  function allOffCommand(id) {
    return { want: "OFF", payload: JSON.stringify({ off: [1, 2, 3, 4, 5, 6, 7, 8], id }) };
  }

  // The topics a bridge publishes retained, each by its name, for a broker that gives
  // retained messages to exact subscriptions only: the bridge's own, or cards from..to.
  function exactTopics(base, id, from, to) {
    const prefix = `${base}/${id}/`;
    if (from === undefined) return ["state", "info", "stats"].map((w) => prefix + "bridge/" + w);
    const topics = [];
    for (let n = from; n <= to; n++) {
      for (const w of ["info", "availability", "stats"]) topics.push(`${prefix}card${n}/${w}`);
      for (let m = 1; m <= RELAYS; m++) topics.push(`${prefix}card${n}/relay${m}`);
    }
    return topics;
  }

  // The covers' retained states, by name, for such a broker, once card<N>/info names them.
  function exactCoverTopics(base, id, n, names) {
    return names.map((name) => `${base}/${id}/card${n}/cover/${name}`);
  }

  // What the page subscribes to where wildcards work: every bridge's, card's and relay's
  // topic, and the covers' one level deeper.
  function subscriptions(base) {
    return [`${base}/+/+/+`, `${base}/+/+/cover/+`];
  }

  function coverSetTopic(base, id, n, name) {
    return `${base}/${id}/card${n}/cover/${name}/set`;
  }

  // Bridge ids given in the page's address (?bridge=a&bridge=b or ?bridge=a,b) or its form:
  // only what can be one topic level.
  function bridgeList(values) {
    const ids = [];
    for (const v of values) {
      for (const id of String(v).split(/[\s,]+/)) {
        if (id !== "" && !/[/+#\u0000]/.test(id) && !ids.includes(id)) ids.push(id);
      }
    }
    return ids.slice(0, MAX_BRIDGES);
  }

  // The wait before the next try to connect: 1 s doubling to 30 s, each somewhere between
  // half and all of it, so that pages a broker dropped together do not come back together.
  // `random` is in [0, 1).
  function retryDelay(attempt, random) {
    const full = Math.min(30000, 1000 * 2 ** Math.min(attempt, 5));
    return Math.round(full / 2 + (full / 2) * random);
  }

  // Whether a CONNECT that got nowhere is worth trying again as MQTT 3.1.1: refused for its
  // version, or the socket closed before any CONNACK (as some brokers answer a version they
  // do not speak). A refused login is no reason.
  function tryOlderVersion(code) {
    return code === undefined || code === 0x84 || code === 1 || code === 0x82 || code === 0x81;
  }

  function countWords(count) {
    if (count === 0) return "never switched";
    if (count === 1) return "switched once";
    return `switched ${count} times`;
  }

  // "12:03:04", or "3 Jan, 12:03" once it is not today.
  function clockText(ms, now) {
    const at = new Date(ms);
    const pad = (v) => String(v).padStart(2, "0");
    const time = `${pad(at.getHours())}:${pad(at.getMinutes())}:${pad(at.getSeconds())}`;
    if (new Date(now).toDateString() === at.toDateString()) return time;
    const months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
    return `${at.getDate()} ${months[at.getMonth()]}, ${time.slice(0, 5)}`;
  }

  // MQTT 5 reason codes (and MQTT 3.1.1's CONNACK codes) in words.
  const REASONS = {
    0x80: "unspecified error",
    0x81: "malformed packet",
    0x82: "protocol error",
    0x83: "implementation specific error",
    0x84: "unsupported protocol version",
    0x85: "client identifier not valid",
    0x86: "bad user name or password",
    0x87: "not authorized",
    0x88: "server unavailable",
    0x89: "server busy",
    0x8a: "banned",
    0x8c: "bad authentication method",
    0x8f: "topic filter invalid",
    0x90: "topic name invalid",
    0x97: "quota exceeded",
    0x99: "payload format invalid",
    0x9f: "connection rate exceeded",
  };
  const CONNACK_311 = {
    1: "unsupported protocol version",
    2: "client identifier not valid",
    3: "server unavailable",
    4: "bad user name or password",
    5: "not authorized",
  };

  function reasonText(code, v311) {
    const words = (v311 ? CONNACK_311[code] : REASONS[code]) || "refused";
    return `${words} (0x${code.toString(16).padStart(2, "0")})`;
  }

  function needsLogin(code) {
    return code === 0x86 || code === 0x87 || code === 4 || code === 5;
  }

  function loginRefusal(code) {
    if (code === 0x86 || code === 0x87 || code === 4 || code === 5) {
      return `The broker refused the login: ${reasonText(code, code < 0x80)}. Check the user name and password.`;
    }
    return `The broker refused the connection: ${reasonText(code, code < 0x80)}.`;
  }

  ns.topics = {
    RELAYS,
    MAX_CARDS,
    parseTopic,
    parseObject,
    cardNames,
    switchCounts,
    parseReply,
    switchCommand,
    pulseCommand,
    allOffCommand,
    exactTopics,
    exactCoverTopics,
    subscriptions,
    cardRules,
    coverState,
    coverCommand,
    coverSetTopic,
    coverTitle,
    coverText,
    durationText,
    limitText,
    groupText,
    bridgeList,
    retryDelay,
    tryOlderVersion,
    countWords,
    clockText,
    MAX_BRIDGES,
    MAX_BUILT_CARDS,
    reasonText,
    loginRefusal,
    needsLogin,
  };
})((window.Schaltix = window.Schaltix || {}));
