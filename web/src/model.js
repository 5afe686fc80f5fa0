// What the page knows of the bridges: their topics read into bridges, cards and relays, and the
// commands under way. Pure: no DOM, no MQTT, no clock of its own (every call is told the
// time), so that node's tests run it as it is; the view draws from it, and holds it, never
// the other way round.
"use strict";
(function (ns) {
  const T = ns.topics;

  const EXPIRED = "no answer from the bridge";

  function newRelay() {
    // changed: when the page saw it change (not its first state); pulseEnds: when a pulse the
    // page sent and the bridge confirmed ends.
    return { state: null, changed: null, pending: null, error: "", pulseEnds: null };
  }

  function newCover() {
    return { state: null, position: null, pending: null, error: "" };
  }

  // The bound on covers the page keeps per card: a card has at most four pairs, but anyone who
  // may publish under the base topic could name more.
  const MAX_COVERS = 4;

  function newCard(bridgeId, n) {
    return {
      n,
      names: T.cardNames(n, null, bridgeId),
      rules: T.cardRules(null),
      availability: "unknown",
      switches: null,
      relays: Array.from({ length: T.RELAYS }, newRelay),
      covers: new Map(), // name -> its state, for the covers card<N>/info names
    };
  }

  function newBridge(id) {
    // retained: whether anything retained came from it (a broker that gives retained
    // messages to wildcard subscriptions); exactCards: how many of its cards the page asked
    // for by their exact topics.
    // lastSeen: when the page last heard from it while it was online.
    return { id, state: "unknown", info: null, stats: null, cards: new Map(), lastSeen: null,
             retained: false, exact: false, exactCards: 0 };
  }

  class Model {
    constructor(base) {
      this.base = base;
      this.bridges = new Map();
      this.pending = new Map(); // command id -> {bridge, card, relays: [m...], kind, seconds}
      this.settled = []; // {id, bridge, card, kind, error} of the commands ended since takeSettled
      this.builtCards = 0;
      this.leftOutBridges = new Set();
      this.leftOutCards = 0;
    }

    // The bridge of that id, made if the bound allows (null where it does not).
    bridge(id) {
      let b = this.bridges.get(id);
      if (b) return b;
      if (this.bridges.size >= T.MAX_BRIDGES) {
        if (this.leftOutBridges.size < 10000) this.leftOutBridges.add(id);
        return null;
      }
      b = newBridge(id);
      this.bridges.set(id, b);
      return b;
    }

    card(bridge, n) {
      let c = bridge.cards.get(n);
      if (c) return c;
      if (this.builtCards >= T.MAX_BUILT_CARDS) {
        this.leftOutCards++;
        return null;
      }
      c = newCard(bridge.id, n);
      bridge.cards.set(n, c);
      this.builtCards++;
      return c;
    }

    // One message; what it changed ({bridge, card}), or null for what the page leaves alone.
    message(topic, text, retained, now) {
      const t = T.parseTopic(this.base, topic);
      if (!t) return null;
      const bridge = this.bridge(t.id);
      if (!bridge) return null;
      if (retained) bridge.retained = true;
      const changed = this.apply(bridge, t, text, now);
      // Heard from while it says it is online; a stopped bridge keeps when it last was, and
      // one stopped before the page came has none (its retained topics are not news of it).
      if (bridge.state === "online") bridge.lastSeen = now;
      return changed;
    }

    apply(bridge, t, text, now) {
      if (t.kind === "bridge") {
        if (t.what === "state") {
          bridge.state = text === "online" || text === "offline" ? text : "unknown";
        } else if (t.what === "info") {
          bridge.info = T.parseObject(text);
          const count = bridge.info && Number.isInteger(bridge.info.cards) ? Math.min(bridge.info.cards, T.MAX_CARDS) : 0;
          for (let n = 1; n <= count; n++) if (!this.card(bridge, n)) break;
        } else bridge.stats = T.parseObject(text);
        return { bridge, card: null };
      }
      const card = this.card(bridge, t.card);
      if (!card) return { bridge, card: null };
      if (t.what === "info") {
        const info = T.parseObject(text);
        card.names = T.cardNames(card.n, info, bridge.id);
        card.rules = T.cardRules(info);
        card.rules.covers = card.rules.covers.slice(0, MAX_COVERS);
        for (const c of card.rules.covers) if (!card.covers.has(c.name)) card.covers.set(c.name, newCover());
      } else if (t.what === "cover") this.coverState(card, t.cover, T.coverState(text), now);
      else if (t.what === "availability") card.availability = text === "online" || text === "offline" ? text : "unknown";
      else if (t.what === "stats") card.switches = T.switchCounts(T.parseObject(text));
      else if (text === "ON" || text === "OFF") this.relayState(card, t.relay, text, now);
      return { bridge, card };
    }

    relayState(card, m, state, now) {
      const r = card.relays[m - 1];
      if (r.state !== null && r.state !== state) r.changed = now;
      r.state = state;
      if (state === "OFF") r.pulseEnds = null;
      if (r.pending && r.pending.want === state) {
        // Confirmed; the command ends when every relay it asked for is.
        const id = r.pending.id;
        r.pending = null;
        const p = this.pending.get(id);
        if (p && p.relays.every((n) => !card.relays[n - 1].pending || card.relays[n - 1].pending.id !== id)) {
          this.settle(id, "", now);
        }
      }
    }

    // A cover's retained state. One card<N>/info has not named (yet) is kept, as far as the
    // bound allows, for when it does.
    coverState(card, name, state, now) {
      let c = card.covers.get(name);
      if (!c) {
        if (card.covers.size >= MAX_COVERS * 2) return;
        c = newCover();
        card.covers.set(name, c);
      }
      c.state = state ? state.state : null;
      c.position = state ? state.position : null;
      if (c.pending && state && c.pending.want.includes(state.state)) {
        const id = c.pending.id;
        c.pending = null;
        this.settle(id, "", now);
      }
    }

    // A command sent for a cover: it shows pending until the bridge answers or the cover's
    // state shows it done. A new one takes the place of one under way (Stop while it opens).
    sendCover(bridge, card, name, id, command, now) {
      const c = card.covers.get(name);
      if (!c) return;
      if (c.pending) this.pending.delete(c.pending.id);
      c.pending = { id, want: command.want, action: command.payload, started: now };
      c.error = "";
      this.pending.set(id, { bridge, card, relays: [], cover: name, kind: "cover", started: now });
    }

    // A command sent for relays `ms` of a card: they show pending until it is answered.
    send(bridge, card, ms, id, want, now, kind, seconds) {
      for (const m of ms) {
        const r = card.relays[m - 1];
        r.pending = { id, want, started: now };
        r.error = "";
      }
      this.pending.set(id, { bridge, card, relays: ms, kind, seconds, started: now });
    }

    // The end of a command: its relays (or its cover) no longer pending, with `error` beside
    // each.
    settle(id, error, now) {
      const p = this.pending.get(id);
      if (!p) return null;
      this.pending.delete(id);
      const c = p.cover !== undefined ? p.card.covers.get(p.cover) : null;
      const mine = c && c.pending && c.pending.id === id;
      // Unanswered where replies cannot come, but the cover already was as asked (Stop of a
      // cover that stood still): nothing went wrong.
      if (mine && error === EXPIRED && c.pending.want.includes(c.state)) error = "";
      this.settled.push({ id, bridge: p.bridge, card: p.card, kind: p.kind, error });
      for (const m of p.relays) {
        const r = p.card.relays[m - 1];
        if (r.pending && r.pending.id === id) r.pending = null;
        r.error = error;
        if (!error && p.kind === "pulse" && r.state === "ON") r.pulseEnds = now + p.seconds * 1000;
      }
      if (mine) {
        c.pending = null;
        c.error = error;
      }
      return p;
    }

    takeSettled() {
      const settled = this.settled;
      this.settled = [];
      return settled;
    }

    // The bridge's reply to a command of the page's.
    reply(id, text, now) {
      const p = this.pending.get(id);
      if (!p) return null;
      const reply = T.parseReply(text);
      if (reply.ok && reply.on) {
        for (const m of p.relays) this.relayState(p.card, m, reply.on.includes(m) ? "ON" : "OFF", now);
      }
      return this.settle(id, reply.ok ? "" : reply.error, now) || p;
    }

    // Every command older than `limit` ms is said to be lost; what they were.
    expire(now, limit) {
      const gone = [];
      for (const [id, p] of [...this.pending]) {
        if (now - p.started > limit) {
          this.settle(id, EXPIRED, now);
          gone.push(p);
        }
      }
      return gone;
    }

    // The connection went: whatever was under way may or may not have been done.
    lost(now) {
      const gone = [...this.pending.keys()].map((id) =>
        this.settle(id, "the connection was lost: whether it was done shows once it is back", now));
      for (const b of this.bridges.values()) for (const c of b.cards.values()) for (const r of c.relays) r.pulseEnds = null;
      return gone;
    }

    // Bridges in the order of their ids, however they came in.
    sortedBridges() {
      return [...this.bridges.values()].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    }

    // What the bound left out, in words, or "" when nothing was.
    leftOutText() {
      const parts = [];
      const b = this.leftOutBridges.size;
      if (b) parts.push(`${b} more bridge${b === 1 ? "" : "s"} (${[...this.leftOutBridges].slice(0, 3).join(", ")}${b > 3 ? ", …" : ""})`);
      if (this.leftOutCards) parts.push(`cards beyond the first ${T.MAX_BUILT_CARDS}`);
      if (!parts.length) return "";
      return `Not shown: ${parts.join(" and ")}; the page shows at most ${T.MAX_BRIDGES} bridges and ${T.MAX_BUILT_CARDS} cards.`;
    }
  }

  // Which bridges, cards and relays a search shows: a relay whose name, with its card's and
  // its bridge's, holds every word; a bridge whose id does. An empty search shows everything.
  // Returns null for "everything", else {bridges: Set(id), cards: Set("id/n"), relays:
  // Set("id/n/m"), covers: Set("id/n/name"), count: relays shown}. A cover is found by its
  // name and its relays'.
  function search(model, query) {
    const words = query.toLowerCase().split(/\s+/).filter((w) => w !== "");
    if (!words.length) return null;
    const holds = (text) => words.every((w) => text.includes(w));
    const shown = { bridges: new Set(), cards: new Set(), relays: new Set(), covers: new Set(), count: 0 };
    for (const b of model.bridges.values()) {
      const id = b.id.toLowerCase();
      if (holds(id)) shown.bridges.add(b.id);
      for (const c of b.cards.values()) {
        const card = `${id} ${c.names.name.toLowerCase()}`;
        for (const cover of c.rules.covers) {
          const relays = [cover.open, cover.close].map((m) => c.names.relays[m - 1].toLowerCase()).join(" ");
          if (holds(`${card} ${T.coverTitle(cover.name).toLowerCase()} ${cover.name.toLowerCase()} ${relays}`)) {
            shown.covers.add(`${b.id}/${c.n}/${cover.name}`);
            shown.cards.add(`${b.id}/${c.n}`);
            shown.bridges.add(b.id);
          }
        }
        for (let m = 1; m <= T.RELAYS; m++) {
          if (holds(`${card} ${c.names.relays[m - 1].toLowerCase()}`)) {
            shown.relays.add(`${b.id}/${c.n}/${m}`);
            shown.cards.add(`${b.id}/${c.n}`);
            shown.bridges.add(b.id);
            shown.count++;
          }
        }
      }
    }
    return shown;
  }

  ns.Model = Model;
  ns.search = search;
})((window.Schaltix = window.Schaltix || {}));
