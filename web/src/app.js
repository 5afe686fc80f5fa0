// The page's connection to the broker: the login form, what the bridges say, and the commands
// a click sends. MQTT is MQTT.js's (the global `mqtt` of its browser bundle); what the topics
// mean is the model's (model.js), what is shown the view's.
"use strict";
(function (ns) {
  const T = ns.topics;
  const PENDING_LIMIT_MS = 10000; // a command unanswered by then is said to be lost
  const STORE = "schaltix.login";
  const DECODER = new TextDecoder();

  // Where the connection is. "refused": the broker said no to the login, and trying again
  // with the same one would be refused again, so the page waits for the form.
  const State = Object.freeze({
    IDLE: "idle",
    CONNECTING: "connecting",
    CONNECTED: "connected",
    WAITING: "waiting", // for the next try after a lost connection
    REFUSED: "refused",
  });

  function randomId() {
    const bytes = new Uint8Array(8);
    crypto.getRandomValues(bytes);
    return [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
  }

  class App {
    constructor(form, status, details, root, search, counter, leftOut) {
      this.form = form;
      this.status = status;
      this.details = details;
      this.view = new ns.View(root, {
        onSwitch: (b, c, m) => this.switchRelay(b, c, m),
        onPulse: (b, c, m, s) => this.pulseRelay(b, c, m, s),
        onAllOff: (b, c) => this.allOff(b, c),
        onCover: (b, c, name, action) => this.moveCover(b, c, name, action),
      }, counter, leftOut);
      this.client = null;
      this.state = State.IDLE;
      this.model = new ns.Model("schaltix");
      this.session = randomId();
      this.sequence = 0;
      this.attempt = 0; // tries since the last connection that held
      this.version = 5; // MQTT 5 until a broker shows it speaks 3.1.1 only
      this.worked = null; // the version this broker last took
      this.triedLogin = false; // whether the user has asked for a login yet
      this.started = new Map(); // command id -> performance.now() of the click
      this.pulsing = new Map(); // card -> bridge, while a pulse counts down on it
      // What the page measures of itself, in ms from the click: to the confirmed state's
      // arrival, and to the frame that draws it.
      this.timings = [];
      // When the connection came and the messages began and last came (ms, the page's clock).
      this.marks = {};
      form.addEventListener("submit", (e) => {
        e.preventDefault();
        this.triedLogin = this.form.elements.username.value !== "";
        this.connect();
      });
      search.addEventListener("input", () => this.view.setQuery(search.value));
      setInterval(() => this.tick(), 250);
    }

    fill() {
      const f = this.form.elements;
      const secure = location.protocol === "https:";
      f.broker.value = location.host ? `${secure ? "wss" : "ws"}://${location.host}/` : "ws://127.0.0.1:9001/";
      const query = new URLSearchParams(location.search);
      if (query.get("base")) f.base.value = query.get("base");
      f.bridges.value = T.bridgeList(query.getAll("bridge")).join(", ");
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
      this.model = new ns.Model(base);
      this.view.setModel(this.model);
      this.named = T.bridgeList([f.bridges.value]);
      this.attempt = 0;
      this.version = 5;
      this.worked = null;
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
      this.replies = this.version === 5;
      const options = {
        protocolVersion: this.version,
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
        this.state = State.IDLE;
        this.say(`That broker address cannot be used: ${error.message}`, "error");
        return;
      }
      this.client = client;
      this.state = State.CONNECTING;
      client.on("connect", () => this.connected(client, url, username));
      client.on("message", (topic, payload, packet) => this.message(topic, payload, packet));
      client.on("error", (error) => this.failed(client, error));
      client.on("close", () => this.closed(client, url));
    }

    // A CONNECT that got nowhere as MQTT 5, tried again at once as 3.1.1; true if it was.
    olderVersion(client, code) {
      // A broker that took MQTT 5 before is only down now.
      if (this.state !== State.CONNECTING || this.version !== 5 || this.worked === 5 || !T.tryOlderVersion(code)) {
        return false;
      }
      this.client = null;
      client.end(true);
      this.version = 4;
      this.open();
      return true;
    }

    closed(client, url) {
      if (this.client !== client) return; // ended on purpose
      if (this.olderVersion(client, undefined)) return;
      client.end(true);
      this.client = null;
      const wasConnected = this.state === State.CONNECTED;
      this.state = State.WAITING;
      this.view.setConnected(false);
      this.lostPending();
      // The next try as this broker took it last, or from MQTT 5 again.
      this.version = this.worked || 5;
      const delay = T.retryDelay(this.attempt++, Math.random());
      const seconds = Math.max(1, Math.round(delay / 1000));
      if (this.status.dataset.kind !== "error" || wasConnected || this.attempt > 1) {
        this.say(`The connection to ${url} was lost; trying again in ${seconds} s …`, "error");
      }
      this.retry = setTimeout(() => {
        if (this.state === State.WAITING) this.open();
      }, delay);
    }

    lostPending() {
      for (const p of this.model.lost(Date.now())) this.view.cardChanged(p.bridge, p.card);
      this.model.takeSettled();
      this.started.clear();
    }

    disconnect() {
      clearTimeout(this.retry);
      if (this.client) {
        const client = this.client;
        this.client = null;
        client.end(true);
      }
      this.state = State.IDLE;
      this.started.clear();
      this.pulsing.clear();
    }

    connected(client, url, username) {
      if (this.client !== client) return;
      this.state = State.CONNECTED;
      this.attempt = 0;
      this.worked = this.version;
      this.marks.connected = performance.now();
      const version = this.version === 5 ? "" : " (MQTT 3.1.1: commands are confirmed by the relays' states)";
      this.say(`Connected to ${url}${username ? " as " + username : ""}${version}.`, "ok");
      // A login that held needs the form no more; on a phone it would push the relays down.
      if (username) this.details.open = false;
      this.view.setConnected(true);
      const v5 = this.version === 5;
      client.subscribe(T.subscriptions(this.model.base), v5 ? { qos: 1, rap: true } : { qos: 1 }, (error, granted) => {
        const g = granted && granted.find((x) => x.qos >= 0x80);
        if (error || g) {
          this.say(`The broker refused to show the bridges' topics: ${T.reasonText(g ? g.qos : 0x80)}.`, "error");
        }
      });
      if (v5) {
        client.subscribe(this.replyTopic, { qos: 1 }, (error, granted) => {
          const g = granted && granted[0];
          // Without replies, a command is confirmed by its state topic alone.
          this.replies = !error && !(g && g.qos >= 0x80);
        });
      }
      // A new connection asks anew for every exact topic it needs.
      for (const b of this.model.bridges.values()) {
        b.exact = false;
        b.exactCards = 0;
        b.exactCovers = new Set();
      }
      for (const id of this.named) {
        const b = this.model.bridge(id);
        if (b) {
          this.exact(b);
          this.view.bridgeChanged(b);
        }
      }
    }

    // A broker that gives retained messages to exact subscriptions only (RabbitMQ 3.10's
    // MQTT): the bridge's topics, and then its cards', each by name; a card's covers once its
    // info (`card`, when it is the one that changed) names them.
    exact(bridge, card) {
      const client = this.client;
      if (!client || this.state !== State.CONNECTED) return;
      const base = this.model.base;
      const topics = [];
      if (!bridge.exact) {
        bridge.exact = true;
        topics.push(...T.exactTopics(base, bridge.id));
      }
      const count = Math.max(bridge.cards.size ? Math.max(...bridge.cards.keys()) : 0,
                             bridge.info && Number.isInteger(bridge.info.cards) ? Math.min(bridge.info.cards, T.MAX_CARDS) : 0);
      if (count > bridge.exactCards) {
        topics.push(...T.exactTopics(base, bridge.id, bridge.exactCards + 1, count));
        bridge.exactCards = count;
      }
      if (card) {
        if (!bridge.exactCovers) bridge.exactCovers = new Set();
        const names = card.rules.covers.map((c) => c.name).filter((name) => !bridge.exactCovers.has(`${card.n}/${name}`));
        names.forEach((name) => bridge.exactCovers.add(`${card.n}/${name}`));
        topics.push(...T.exactCoverTopics(base, bridge.id, card.n, names));
      }
      if (topics.length) client.subscribe(topics, { qos: 1 });
    }

    failed(client, error) {
      if (this.client !== client) return;
      if (typeof error.code !== "number") {
        this.say(`The broker cannot be reached: ${error.message}`, "error");
        return;
      }
      // MQTT.js tells of a refused PUBLISH here too, besides its callback: that is the
      // control's to say, and the connection holds.
      if (this.state !== State.CONNECTING) return;
      if (this.olderVersion(client, error.code)) return;
      // A refused CONNECT: trying again with the same login would be refused again.
      this.client = null;
      client.end(true);
      this.state = State.REFUSED;
      this.view.setConnected(false);
      if (T.needsLogin(error.code) && !this.triedLogin) {
        // Nobody has typed anything yet: this is a question, not a failure.
        this.say("This broker needs a login.", "info");
        this.details.open = true;
      } else {
        this.say(T.loginRefusal(error.code), "error");
        if (T.needsLogin(error.code)) this.details.open = true;
      }
    }

    message(topic, payload, packet) {
      if (!this.marks.firstMessage) this.marks.firstMessage = performance.now();
      this.marks.lastMessage = performance.now();
      const text = DECODER.decode(payload);
      if (topic === this.replyTopic) return this.reply(text, packet);
      const changed = this.model.message(topic, text, !!packet.retain, Date.now());
      if (!changed) return;
      const { bridge, card } = changed;
      // Heard of live, never retained: this broker keeps retained messages from wildcards.
      if (!bridge.retained || bridge.exact) this.exact(bridge, card);
      this.settledTimings();
      this.view.cardChanged(bridge, card);
    }

    reply(text, packet) {
      const data = packet.properties && packet.properties.correlationData;
      const id = data ? DECODER.decode(data) : "";
      const p = this.model.reply(id, text, Date.now());
      if (!p) return;
      this.settledTimings();
      this.view.cardChanged(p.bridge, p.card);
    }

    // Commands the model has seen end since the last look: their times, and their pulses.
    settledTimings() {
      for (const done of this.model.takeSettled()) {
        const started = this.started.get(done.id);
        this.started.delete(done.id);
        if (done.kind === "pulse" && !done.error) this.pulsing.set(done.card, done.bridge);
        if (started === undefined || done.error) continue;
        const confirmed = performance.now() - started;
        this.view.whenDrawn(() => this.timings.push({ confirmed, drawn: performance.now() - started }));
      }
    }

    switchRelay(bridge, card, m) {
      const id = this.nextId();
      const command = T.switchCommand(card.relays[m - 1].state, id);
      this.send(bridge, card, [m], id, command, `${this.model.base}/${bridge.id}/card${card.n}/relay${m}/set`, "switch");
    }

    pulseRelay(bridge, card, m, seconds) {
      const r = card.relays[m - 1];
      if (!(seconds > 0)) {
        r.error = "a pulse needs a duration above 0 s";
        this.view.cardChanged(bridge, card);
        return;
      }
      const id = this.nextId();
      this.send(bridge, card, [m], id, T.pulseCommand(seconds, id),
                `${this.model.base}/${bridge.id}/card${card.n}/relay${m}/set`, "pulse", seconds);
    }

    allOff(bridge, card) {
      const id = this.nextId();
      this.send(bridge, card, [1, 2, 3, 4, 5, 6, 7, 8], id, T.allOffCommand(id),
                `${this.model.base}/${bridge.id}/card${card.n}/set`, "all");
    }

    // ▲ ■ ▼: OPEN, STOP or CLOSE on the cover's own topic; the bridge runs the motor.
    moveCover(bridge, card, name, action) {
      const command = T.coverCommand(action);
      const client = this.client;
      if (!command || !card.covers.has(name) || !client || this.state !== State.CONNECTED) return;
      const before = card.covers.get(name).pending;
      if (before) this.started.delete(before.id); // taken over by this one, not timed
      const id = this.nextId();
      this.model.sendCover(bridge, card, name, id, command, Date.now());
      this.publish(bridge, card, id, T.coverSetTopic(this.model.base, bridge.id, card.n, name), command.payload);
    }

    nextId() {
      return `web-${this.session}-${++this.sequence}`;
    }

    send(bridge, card, relays, id, command, topic, kind, seconds) {
      const client = this.client;
      if (!client || this.state !== State.CONNECTED) return;
      this.model.send(bridge, card, relays, id, command.want, Date.now(), kind, seconds);
      this.publish(bridge, card, id, topic, command.payload);
    }

    publish(bridge, card, id, topic, payload) {
      const client = this.client;
      this.started.set(id, performance.now());
      const options = { qos: 1, retain: false };
      if (this.replies) options.properties = { responseTopic: this.replyTopic, correlationData: id };
      client.publish(topic, payload, options, (error) => {
        if (!error) return;
        // A PUBACK of 0x80 or above: the broker's access list (or a limit) refused it. It is
        // said beside the control that sent it; the others may still be allowed.
        const why = typeof error.code === "number" ? T.reasonText(error.code) : error.message;
        this.model.settle(id, `not sent: ${why}`, Date.now());
        this.settledTimings();
        this.view.cardChanged(bridge, card);
      });
      this.view.cardChanged(bridge, card);
    }

    tick() {
      const now = Date.now();
      for (const p of this.model.expire(now, PENDING_LIMIT_MS)) this.view.cardChanged(p.bridge, p.card);
      this.settledTimings();
      for (const [card, bridge] of [...this.pulsing]) {
        this.view.cardChanged(bridge, card);
        if (!card.relays.some((r) => r.pulseEnds !== null && r.pulseEnds > now - 1000)) this.pulsing.delete(card);
      }
    }
  }

  // Whether the page is inside a frame of another site, where a click could be that site's
  // doing: a page of another origin cannot even read where the top window is.
  function framedByAnother() {
    if (window.top === window.self) return false;
    try {
      return window.top.location.origin !== location.origin;
    } catch (e) {
      return true;
    }
  }

  document.addEventListener("DOMContentLoaded", () => {
    if (framedByAnother()) {
      // Nothing is connected, so nothing can be switched from here.
      document.body.classList.add("framed");
      const note = document.getElementById("framed");
      note.hidden = false;
      const link = note.querySelector("a");
      link.href = location.href;
      document.getElementById("bridges").remove();
      document.querySelector(".top").remove();
      return;
    }
    const app = new App(
      document.getElementById("connect"),
      document.getElementById("status"),
      document.getElementById("login"),
      document.getElementById("bridges"),
      document.getElementById("search"),
      document.getElementById("count"),
      document.getElementById("left-out")
    );
    ns.app = app;
    app.fill();
    // An open broker shows its relays at once; one that wants a login says so.
    app.triedLogin = app.form.elements.username.value !== "";
    app.connect();
  });
})((window.Schaltix = window.Schaltix || {}));
