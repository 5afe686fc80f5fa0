// The page's connection to the broker: the login form, what the bridges say, and the commands
// a click sends. MQTT is MQTT.js's (the global `mqtt` of its browser bundle).
"use strict";
(function (ns) {
  const T = ns.topics;
  const PENDING_LIMIT_MS = 10000; // a command unanswered by then is said to be lost
  const STORE = "schaltix.login";
  const DECODER = new TextDecoder();

  function randomId() {
    const bytes = new Uint8Array(8);
    crypto.getRandomValues(bytes);
    return [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
  }

  function newCard(n) {
    return {
      n,
      names: T.cardNames(n, null),
      availability: "unknown",
      switches: null,
      denied: "",
      relays: Array.from({ length: T.RELAYS }, () => ({ state: null, pending: null, error: "" })),
      view: null,
    };
  }

  class App {
    constructor(form, status, root) {
      this.form = form;
      this.status = status;
      this.view = new ns.View(root, {
        onSwitch: (b, c, m) => this.switchRelay(b, c, m),
        onPulse: (b, c, m, s) => this.pulseRelay(b, c, m, s),
      });
      this.client = null;
      this.bridges = new Map();
      this.pending = new Map(); // command id -> {bridge, card, relay}
      this.session = randomId();
      this.sequence = 0;
      // What the page measures of itself, in ms from the click: to the confirmed state's
      // arrival, and to the frame that draws it.
      this.timings = [];
      // When the connection came and the messages began and last came (ms, the page's clock).
      this.marks = {};
      form.addEventListener("submit", (e) => {
        e.preventDefault();
        this.connect();
      });
      setInterval(() => this.expirePending(), 1000);
    }

    fill() {
      const f = this.form.elements;
      const secure = location.protocol === "https:";
      f.broker.value = location.host ? `${secure ? "wss" : "ws"}://${location.host}/` : "ws://127.0.0.1:9001/";
      const query = new URLSearchParams(location.search);
      if (query.get("base")) f.base.value = query.get("base");
      let saved = null;
      try {
        saved = JSON.parse(sessionStorage.getItem(STORE) || "null");
      } catch (e) {
        saved = null;
      }
      if (saved) {
        f.broker.value = saved.broker || f.broker.value;
        f.base.value = saved.base || f.base.value;
        f.username.value = saved.username || "";
        f.password.value = saved.password || "";
        f.remember.checked = true;
      }
    }

    say(text, kind) {
      this.status.textContent = text;
      this.status.dataset.kind = kind || "info";
    }

    connect() {
      const f = this.form.elements;
      const url = f.broker.value.trim();
      const base = f.base.value.trim().replace(/\/+$/, "") || "schaltix";
      const username = f.username.value;
      const password = f.password.value;
      if (f.remember.checked) {
        sessionStorage.setItem(STORE, JSON.stringify({ broker: url, base, username, password }));
      } else {
        sessionStorage.removeItem(STORE);
      }
      this.disconnect();
      this.base = base;
      // The bridge answers on a topic of the page's own, outside every bridge's tree, under
      // the login's name, where an access list lets each login read its own replies
      // (`pattern read reply/%u/#`).
      const clientId = `schaltix-web-${this.session}`;
      this.replyTopic = `reply/${username || "anonymous"}/${clientId}`;
      this.settings = { url, username, password, clientId };
      this.open();
    }

    // One client per connection: MQTT.js's own reconnect would send again, minutes later
    // perhaps, a command the broker had not acknowledged when the line dropped. A new client
    // starts with nothing queued, and what was pending is said to be unknown.
    open() {
      const { url, username, password, clientId } = this.settings;
      this.replies = true;
      const options = {
        protocolVersion: 5,
        clean: true,
        clientId,
        reconnectPeriod: 0,
        connectTimeout: 10000,
        resubscribe: false,
      };
      if (username !== "") {
        options.username = username;
        options.password = password;
      }
      if (this.status.dataset.kind !== "error") this.say(`Connecting to ${url} …`);
      let client;
      try {
        client = mqtt.connect(url, options);
      } catch (error) {
        this.say(`That broker address cannot be used: ${error.message}`, "error");
        return;
      }
      this.client = client;
      client.on("connect", () => this.connected(client, url, username));
      client.on("message", (topic, payload, packet) => this.message(topic, payload, packet));
      client.on("error", (error) => this.failed(client, error));
      client.on("close", () => this.closed(client, url));
    }

    closed(client, url) {
      if (this.client !== client) return; // ended on purpose
      client.end(true);
      this.view.setConnected(false);
      for (const p of [...this.pending.values()]) {
        this.settle(p.bridge, p.card, p.relay, "the connection was lost: whether it was done shows once it is back");
        this.view.cardChanged(p.bridge, p.card);
      }
      if (this.status.dataset.kind !== "error" || this.wasConnected) {
        this.say(`The connection to ${url} was lost; trying again …`, "error");
      }
      this.wasConnected = false;
      this.retry = setTimeout(() => {
        if (this.client === client) this.open();
      }, 1000);
    }

    disconnect() {
      clearTimeout(this.retry);
      if (this.client) {
        const client = this.client;
        this.client = null;
        client.end(true);
      }
      this.bridges.clear();
      this.pending.clear();
      this.view.clear();
    }

    connected(client, url, username) {
      if (this.client !== client) return;
      this.wasConnected = true;
      this.marks.connected = performance.now();
      this.say(`Connected to ${url}${username ? " as " + username : ""}.`, "ok");
      this.view.setConnected(true);
      client.subscribe(`${this.base}/+/+/+`, { qos: 1, rap: true }, (error, granted) => {
        const g = granted && granted[0];
        if (error || (g && g.qos >= 0x80)) {
          this.say(`The broker refused to show the bridges' topics: ${T.reasonText(g ? g.qos : 0x80)}.`, "error");
        }
      });
      client.subscribe(this.replyTopic, { qos: 1 }, (error, granted) => {
        const g = granted && granted[0];
        // Without replies, a command is confirmed by its state topic alone.
        this.replies = !error && !(g && g.qos >= 0x80);
      });
    }

    failed(client, error) {
      if (this.client !== client) return;
      if (typeof error.code === "number") {
        // A refused CONNECT: trying again with the same login would be refused again.
        this.client = null;
        client.end(true);
        this.view.setConnected(false);
        this.say(T.loginRefusal(error.code), "error");
      } else {
        this.say(`The broker cannot be reached: ${error.message}`, "error");
      }
    }

    bridge(id) {
      let b = this.bridges.get(id);
      if (!b) {
        b = { id, state: "unknown", info: null, stats: null, cards: new Map(), view: null };
        this.bridges.set(id, b);
      }
      return b;
    }

    card(bridge, n) {
      let c = bridge.cards.get(n);
      if (!c) {
        c = newCard(n);
        bridge.cards.set(n, c);
      }
      return c;
    }

    message(topic, payload, packet) {
      if (!this.marks.firstMessage) this.marks.firstMessage = performance.now();
      this.marks.lastMessage = performance.now();
      const text = DECODER.decode(payload);
      if (topic === this.replyTopic) return this.reply(text, packet);
      const t = T.parseTopic(this.base, topic);
      if (!t) return;
      const bridge = this.bridge(t.id);
      if (t.kind === "bridge") {
        if (t.what === "state") bridge.state = text === "online" || text === "offline" ? text : "unknown";
        else if (t.what === "info") {
          bridge.info = T.parseObject(text);
          const count = bridge.info && Number.isInteger(bridge.info.cards) ? Math.min(bridge.info.cards, T.MAX_CARDS) : 0;
          for (let n = 1; n <= count; n++) this.card(bridge, n);
        } else bridge.stats = T.parseObject(text);
        this.view.bridgeChanged(bridge);
        return;
      }
      const card = this.card(bridge, t.card);
      if (t.what === "info") card.names = T.cardNames(card.n, T.parseObject(text));
      else if (t.what === "availability") card.availability = text === "online" || text === "offline" ? text : "unknown";
      else if (t.what === "stats") card.switches = T.switchCounts(T.parseObject(text));
      else if (text === "ON" || text === "OFF") this.confirmed(bridge, card, t.relay, text);
      this.view.cardChanged(bridge, card);
    }

    confirmed(bridge, card, m, state) {
      const r = card.relays[m - 1];
      r.state = state;
      if (r.pending && r.pending.want === state) this.settle(bridge, card, m, "");
    }

    reply(text, packet) {
      const data = packet.properties && packet.properties.correlationData;
      const id = data ? DECODER.decode(data) : "";
      const p = this.pending.get(id);
      if (!p) return;
      const reply = T.parseReply(text);
      const r = p.card.relays[p.relay - 1];
      if (reply.ok && reply.on) {
        r.state = reply.on.includes(p.relay) ? "ON" : "OFF";
      }
      this.settle(p.bridge, p.card, p.relay, reply.ok ? "" : reply.error);
      this.view.cardChanged(p.bridge, p.card);
    }

    settle(bridge, card, m, error) {
      const r = card.relays[m - 1];
      if (!r.pending) return;
      const started = r.pending.started;
      this.pending.delete(r.pending.id);
      r.pending = null;
      r.error = error;
      if (!error) {
        const confirmed = performance.now() - started;
        this.view.whenDrawn(() => this.timings.push({ confirmed, drawn: performance.now() - started }));
      }
    }

    switchRelay(bridge, card, m) {
      const id = `web-${this.session}-${++this.sequence}`;
      this.send(bridge, card, m, id, T.switchCommand(card.relays[m - 1].state, id));
    }

    pulseRelay(bridge, card, m, seconds) {
      const r = card.relays[m - 1];
      if (!(seconds > 0)) {
        r.error = "a pulse needs a duration above 0 s";
        this.view.cardChanged(bridge, card);
        return;
      }
      const id = `web-${this.session}-${++this.sequence}`;
      this.send(bridge, card, m, id, T.pulseCommand(seconds, id));
    }

    send(bridge, card, m, id, command) {
      const client = this.client;
      if (!client || !client.connected) return;
      const started = performance.now();
      const r = card.relays[m - 1];
      r.pending = { id, want: command.want, started };
      r.error = "";
      this.pending.set(id, { bridge, card, relay: m });
      const options = { qos: 1, retain: false };
      if (this.replies) options.properties = { responseTopic: this.replyTopic, correlationData: id };
      const topic = `${this.base}/${bridge.id}/card${card.n}/relay${m}/set`;
      client.publish(topic, command.payload, options, (error) => {
        if (!error) return;
        // A PUBACK of 0x80 or above: the broker's access list (or a limit) refused it.
        const refused = typeof error.code === "number";
        const why = refused ? T.reasonText(error.code) : error.message;
        this.settle(bridge, card, m, `not sent: ${why}`);
        if (refused && error.code >= 0x80) {
          card.denied = `The broker refused this login's commands to this card: ${why}. You may look, not switch.`;
        }
        this.view.cardChanged(bridge, card);
      });
      this.view.cardChanged(bridge, card);
    }

    expirePending() {
      const now = performance.now();
      for (const p of [...this.pending.values()]) {
        const r = p.card.relays[p.relay - 1];
        if (r.pending && now - r.pending.started > PENDING_LIMIT_MS) {
          this.settle(p.bridge, p.card, p.relay, "no answer from the bridge");
          this.view.cardChanged(p.bridge, p.card);
        }
      }
    }
  }

  document.addEventListener("DOMContentLoaded", () => {
    const app = new App(
      document.getElementById("connect"),
      document.getElementById("status"),
      document.getElementById("bridges")
    );
    ns.app = app;
    app.fill();
    // An open broker shows its relays at once; one that wants a login says so.
    app.connect();
  });
})((window.Schaltix = window.Schaltix || {}));
