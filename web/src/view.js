// Draws the model: bridges, their cards and relays. Each card's nodes are built once; a change
// marks its card (or bridge) dirty, and one animation frame writes only the nodes whose text or
// state differs from what they show, so that a ring of 255 cards saying everything at once
// costs one layout, not thousands. The view holds the model and its own nodes by the model's
// keys; nodes carry those keys as strings, never the model's objects, and the model knows
// nothing of the view.
"use strict";
(function (ns) {
  const { RELAYS } = ns.topics;
  const T = ns.topics;
  const FOLDED = "schaltix.folded";
  // A cover's buttons: what each sends, its sign, and the verb of its name ("Open Shutter").
  const COVER_BUTTONS = [["OPEN", "▲", "Open"], ["STOP", "■", "Stop"], ["CLOSE", "▼", "Close"]];

  function el(tag, attrs, children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === "text") node.textContent = v;
      else node.setAttribute(k, v);
    }
    for (const c of children || []) node.append(c);
    return node;
  }

  // Sets what differs, and nothing else: reading the DOM is cheap, writing is what lays out.
  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }
  function setAttr(node, name, value) {
    if (value === null) {
      if (node.hasAttribute(name)) node.removeAttribute(name);
    } else if (node.getAttribute(name) !== value) {
      node.setAttribute(name, value);
    }
  }
  function setFlag(node, name, on) {
    if (node.classList.contains(name) !== on) node.classList.toggle(name, on);
  }

  // A card is drawn while the bridge counts it, and kept (greyed) while the line is down;
  // before the first bridge/info, every card heard of is drawn.
  function onRing(info, n) {
    return !Number.isInteger(info.cards) || n <= info.cards || info.line === "disconnected";
  }

  function domId(bridgeId) {
    // Distinct ids for distinct bridge ids: what is not a plain character is spelled out.
    return bridgeId.replace(/[^A-Za-z0-9_-]/g, (c) => `.${c.codePointAt(0).toString(16)}.`);
  }

  // What the browser remembers of folded bridges and cards; nothing is written until the
  // user folds something.
  function loadFolded() {
    try {
      const list = JSON.parse(localStorage.getItem(FOLDED) || "[]");
      return new Set(Array.isArray(list) ? list.filter((k) => typeof k === "string") : []);
    } catch (e) {
      return new Set();
    }
  }

  class View {
    constructor(root, handlers, counter, leftOut) {
      this.root = root;
      this.handlers = handlers;
      this.counter = counter;
      this.leftOut = leftOut;
      this.model = null;
      this.bridgeViews = new Map(); // bridge id -> its nodes
      this.cardViews = new Map(); // "id/n" -> its nodes
      this.dirtyCards = new Map(); // card -> its bridge
      this.dirtyBridges = new Set();
      this.frame = 0;
      this.afterFrame = [];
      this.longestFlushMs = 0;
      this.online = false;
      this.query = "";
      this.searchDirty = false;
      this.folded = loadFolded();
      this.template = this.cardTemplate();
      this.now = Date.now();
      root.addEventListener("click", (e) => this.click(e));
      root.addEventListener("input", (e) => {
        const node = e.target.closest("article.card");
        if (node) this.cardChanged(this.bridgeOf(node), this.cardOf(node));
      });
    }

    setModel(model) {
      this.model = model;
      this.root.replaceChildren();
      this.bridgeViews.clear();
      this.cardViews.clear();
      this.dirtyCards.clear();
      this.dirtyBridges.clear();
      this.searchDirty = true;
      this.schedule();
    }

    bridgeOf(node) {
      return this.model && this.model.bridges.get(node.dataset.bridge);
    }

    cardOf(node) {
      const b = this.bridgeOf(node);
      return b && b.cards.get(Number(node.dataset.card));
    }

    setConnected(online) {
      this.online = online;
      setFlag(this.root, "disconnected", !online);
      // Every control follows the connection.
      if (this.model) for (const b of this.model.bridges.values()) this.dirtyBridges.add(b);
      this.schedule();
    }

    setQuery(query) {
      this.query = query;
      this.searchDirty = true;
      this.schedule();
    }

    bridgeChanged(bridge) {
      this.dirtyBridges.add(bridge);
      this.schedule();
    }

    cardChanged(bridge, card) {
      if (card) this.dirtyCards.set(card, bridge);
      // A name may have changed what the search shows.
      if (this.query) this.searchDirty = true;
      this.dirtyBridges.add(bridge);
      this.schedule();
    }

    // Runs `fn` right after the next frame's nodes are written (the page's own timings).
    whenDrawn(fn) {
      this.afterFrame.push(fn);
      this.schedule();
    }

    schedule() {
      if (!this.frame) this.frame = requestAnimationFrame(() => this.flush());
    }

    flush() {
      this.frame = 0;
      const started = performance.now();
      this.now = Date.now();
      for (const bridge of this.dirtyBridges) this.drawBridge(bridge);
      for (const [card, bridge] of this.dirtyCards) this.drawCard(bridge, card);
      this.dirtyBridges.clear();
      this.dirtyCards.clear();
      // Names and new cards change what a search shows.
      if (this.searchDirty) this.applySearch();
      if (this.model) {
        const text = this.model.leftOutText();
        setText(this.leftOut, text);
        setAttr(this.leftOut, "hidden", text ? null : "");
      }
      // The longest frame the page has written, for its tests and benchmark.
      this.longestFlushMs = Math.max(this.longestFlushMs, performance.now() - started);
      const after = this.afterFrame;
      this.afterFrame = [];
      for (const fn of after) fn();
    }

    // --- search

    applySearch() {
      this.searchDirty = false;
      if (!this.model) return;
      const shown = ns.search(this.model, this.query);
      let relays = 0;
      for (const [id, v] of this.bridgeViews) {
        setFlag(v.root, "unmatched", !!shown && !shown.bridges.has(id));
      }
      for (const [key, v] of this.cardViews) {
        if (v.root.hidden) continue;
        const cardShown = !shown || shown.cards.has(key);
        setFlag(v.root, "unmatched", !cardShown);
        v.rows.forEach((row, i) => {
          const relayShown = !shown || shown.relays.has(`${key}/${i + 1}`);
          setFlag(row.li, "unmatched", !relayShown);
          if (relayShown) relays++;
        });
        for (const g of v.groups) {
          setFlag(g.li, "unmatched", !!shown && !g.members.some((m) => shown.relays.has(`${key}/${m}`)));
        }
        for (const [name, cv] of v.covers) setFlag(cv.root, "unmatched", !!shown && !shown.covers.has(`${key}/${name}`));
      }
      const total = [...this.cardViews.values()].filter((v) => !v.root.hidden).length * RELAYS;
      const words = (n) => `${n} relay${n === 1 ? "" : "s"}`;
      setText(this.counter, shown ? `${words(relays)} of ${total} shown` : total ? `${words(total)}` : "");
    }

    // --- folding

    foldKey(bridgeId, n) {
      const base = this.model ? this.model.base : "";
      return n === undefined ? `${base}/${bridgeId}` : `${base}/${bridgeId}/${n}`;
    }

    setFolded(button, body, folded) {
      setAttr(button, "aria-expanded", folded ? "false" : "true");
      setAttr(body, "hidden", folded ? "" : null);
    }

    toggleFold(key, button, body) {
      const folded = button.getAttribute("aria-expanded") === "true";
      this.setFolded(button, body, folded);
      if (folded) this.folded.add(key);
      else this.folded.delete(key);
      try {
        localStorage.setItem(FOLDED, JSON.stringify([...this.folded]));
      } catch (e) {
        // A browser that keeps nothing still folds, for this visit.
      }
    }

    // --- bridges

    bridgeSection(bridge) {
      const known = this.bridgeViews.get(bridge.id);
      if (known) return known;
      const prefix = `b-${domId(bridge.id)}`;
      const fold = el("button", { type: "button", class: "fold", "aria-expanded": "true",
                                  "aria-controls": `${prefix}-body`, id: `${prefix}-title`,
                                  text: bridge.id });
      const state = el("span", { class: "badge" });
      const line = el("p", { class: "line" });
      const stats = el("p", { class: "stats" });
      const denied = el("p", { class: "warning", hidden: "" });
      const cards = el("div", { class: "cards" });
      const body = el("div", { id: `${prefix}-body`, class: "body" }, [stats, denied, cards]);
      const root = el("section", { class: "bridge", "aria-labelledby": `${prefix}-title`,
                                   "data-bridge": bridge.id }, [
        el("header", {}, [el("h2", {}, [fold]), state]),
        line,
        body,
      ]);
      const v = { root, fold, state, line, stats, denied, cards, body, key: null };
      if (this.folded.has(this.foldKey(bridge.id))) this.setFolded(fold, body, true);
      this.bridgeViews.set(bridge.id, v);
      const next = [...this.root.children].find((s) => s.dataset.bridge > bridge.id);
      this.root.insertBefore(root, next || null);
      return v;
    }

    drawBridge(bridge) {
      const v = this.bridgeSection(bridge);
      const live = this.online && bridge.state === "online";
      setFlag(v.root, "offline", !live);
      setText(v.state, !this.online ? "not connected" : bridge.state === "online" ? "online" : bridge.state === "offline" ? "offline" : "unknown");
      setAttr(v.state, "data-state", live ? "online" : "offline");
      const info = bridge.info || {};
      const parts = [];
      if (info.port) parts.push(`port ${info.port}`);
      // A stopped bridge's last word on its line is no longer true.
      if (bridge.state === "offline") parts.push("bridge stopped");
      else if (info.line) parts.push(`line ${info.line}`);
      if (Number.isInteger(info.cards)) parts.push(`${info.cards} card${info.cards === 1 ? "" : "s"}`);
      if (info.mqtt) parts.push(`MQTT ${info.mqtt}`);
      if (info.version) parts.push(`version ${info.version}`);
      if (bridge.lastSeen !== null) parts.push(`last heard from ${T.clockText(bridge.lastSeen, this.now)}`);
      setText(v.line, parts.join(" · "));
      const s = bridge.stats;
      setAttr(v.stats, "hidden", s ? null : "");
      if (s) {
        const median = typeof s.median_answer_ms === "number" ? `${s.median_answer_ms} ms` : "–";
        setText(v.stats, `${s.exchanges} exchanges · ${s.retries} retries · median answer ${median}`);
      }
      const denied = Array.isArray(info.denied) ? info.denied : [];
      setAttr(v.denied, "hidden", denied.length ? null : "");
      setText(v.denied, denied.length ? "The broker refused the bridge: " + denied.join("; ") : "");
      // The cards are looked at again only when what greys them or hides them changed.
      const key = `${live}|${info.cards}|${info.line}`;
      const changed = v.key !== key;
      v.key = key;
      for (const card of bridge.cards.values()) {
        const cv = this.cardViews.get(`${bridge.id}/${card.n}`);
        if (!changed && cv) continue;
        const shown = onRing(info, card.n);
        const built = cv || (shown ? this.buildCard(bridge, card) : null);
        if (built) {
          setAttr(built.root, "hidden", shown ? null : "");
          this.dirtyCards.set(card, bridge);
        }
      }
    }

    // --- cards

    cardTemplate() {
      const rows = [];
      for (let m = 1; m <= RELAYS; m++) {
        rows.push(
          el("li", { class: "relay", "data-relay": m }, [
            el("button", { type: "button", class: "switch", "aria-pressed": "false", "data-relay": m }, [
              el("span", { class: "name" }),
              el("span", { class: "state", "aria-hidden": "true" }),
            ]),
            el("button", { type: "button", class: "pulse", "data-relay": m }),
            el("span", { class: "meta" }, [el("span", { class: "limit" }), el("span", { class: "count" }),
                                           el("span", { class: "changed" })]),
            el("span", { class: "error", role: "status" }),
          ])
        );
      }
      return el("article", { class: "card" }, [
        el("header", {}, [el("h3", {}, [el("button", { type: "button", class: "fold", "aria-expanded": "true" })]),
                          el("span", { class: "badge" })]),
        el("div", { class: "body" }, [
          el("div", { class: "tools" }, [
            el("label", { class: "duration" }, [
              "Pulse for ",
              el("input", { type: "number", min: "0.1", step: "0.1", value: "1", inputmode: "decimal" }),
              " s",
            ]),
            el("button", { type: "button", class: "alloff" }, ["All off"]),
            el("span", { class: "confirm", hidden: "" }, [
              el("span", { class: "question" }),
              el("button", { type: "button", class: "yes" }, ["Yes, all off"]),
              el("button", { type: "button", class: "no" }, ["Cancel"]),
            ]),
          ]),
          el("div", { class: "covers" }),
          el("ul", { class: "relays" }, rows),
        ]),
      ]);
    }

    buildCard(bridge, card) {
      const root = this.template.cloneNode(true);
      const prefix = `b-${domId(bridge.id)}-c${card.n}`;
      const title = root.querySelector("h3 .fold");
      const body = root.querySelector(".body");
      title.id = prefix;
      body.id = `${prefix}-body`;
      title.setAttribute("aria-controls", body.id);
      root.setAttribute("aria-labelledby", prefix);
      root.dataset.bridge = bridge.id;
      root.dataset.card = String(card.n);
      const rows = [...root.querySelectorAll("li")].map((li, i) => {
        const error = li.querySelector(".error");
        error.id = `${prefix}-r${i + 1}-error`;
        const limit = li.querySelector(".limit");
        limit.id = `${prefix}-r${i + 1}-limit`;
        const sw = li.querySelector(".switch");
        sw.setAttribute("aria-describedby", `${limit.id} ${error.id}`);
        return {
          li,
          sw,
          name: li.querySelector(".name"),
          state: li.querySelector(".state"),
          pulse: li.querySelector(".pulse"),
          limit,
          count: li.querySelector(".count"),
          changed: li.querySelector(".changed"),
          error,
        };
      });
      const v = {
        root,
        title,
        body,
        badge: root.querySelector("header .badge"),
        duration: root.querySelector("input"),
        allOff: root.querySelector(".alloff"),
        confirm: root.querySelector(".confirm"),
        question: root.querySelector(".question"),
        list: root.querySelector("ul.relays"),
        coverBox: root.querySelector(".covers"),
        rows,
        prefix,
        layout: null, // the rules the groups and covers were laid out for
        groups: [], // {li, label, members}
        covers: new Map(), // cover name -> its nodes
      };
      if (this.folded.has(this.foldKey(bridge.id, card.n))) this.setFolded(title, body, true);
      this.cardViews.set(`${bridge.id}/${card.n}`, v);
      if (this.query) this.searchDirty = true;
      // Cards mostly come in order: after the last one, without a look at the others.
      const list = this.bridgeSection(bridge).cards;
      const last = list.lastElementChild;
      const next = !last || Number(last.dataset.card) < card.n ? null
        : [...list.children].find((c) => Number(c.dataset.card) > card.n);
      list.insertBefore(root, next || null);
      return v;
    }

    // The card's groups and covers, as its rules say: each interlock group's relays gathered
    // in one box where its first relay stands, saying that they go one at a time; each cover
    // in place of its two relays. Built again only when the rules change.
    layOut(card, v) {
      const key = JSON.stringify(card.rules);
      if (v.layout === key) return;
      v.layout = key;
      for (const g of v.groups) g.li.remove();
      v.groups = [];
      for (const row of v.rows) {
        v.list.append(row.li);
        row.key = null;
      }
      card.rules.groups.forEach((members, i) => {
        const labelId = `${v.prefix}-g${i + 1}`;
        const label = el("p", { class: "group-label", id: labelId, text: T.groupText(card.rules.pause) });
        const inner = el("ul", { class: "relays" });
        const li = el("li", { class: "group" }, [
          el("div", { role: "group", "aria-labelledby": labelId }, [label, inner]),
        ]);
        v.list.insertBefore(li, v.rows[members[0] - 1].li);
        for (const m of members) inner.append(v.rows[m - 1].li);
        v.groups.push({ li, label, members });
      });
      v.coverBox.replaceChildren();
      v.covers.clear();
      const covered = new Set();
      card.rules.covers.forEach((cover, i) => {
        covered.add(cover.open);
        covered.add(cover.close);
        const id = `${v.prefix}-v${i + 1}`;
        const title = el("span", { class: "cover-name", id: `${id}-name` });
        const state = el("span", { class: "cover-state", id: `${id}-state` });
        const about = el("span", { class: "cover-about" });
        const error = el("span", { class: "error", role: "status", id: `${id}-error` });
        const buttons = COVER_BUTTONS.map(([action, sign]) =>
          el("button", { type: "button", class: "cover-button", "data-cover": cover.name, "data-action": action,
                         "aria-describedby": `${state.id} ${error.id}` }, [sign]));
        const root = el("div", { class: "cover", role: "group", "aria-labelledby": title.id, "data-cover": cover.name }, [
          el("div", { class: "cover-head" }, [title, state]),
          el("div", { class: "cover-buttons" }, buttons),
          about,
          error,
        ]);
        v.coverBox.append(root);
        v.covers.set(cover.name, { root, title, state, about, error, buttons, key: null });
      });
      setAttr(v.coverBox, "hidden", card.rules.covers.length ? null : "");
      v.rows.forEach((row, i) => setAttr(row.li, "hidden", covered.has(i + 1) ? "" : null));
    }

    drawCovers(card, v, cardLive) {
      for (const cover of card.rules.covers) {
        const cv = v.covers.get(cover.name);
        const c = card.covers.get(cover.name);
        if (!cv || !c) continue;
        const action = c.pending ? c.pending.action : "";
        const names = card.names.relays;
        const travel = cover.travel ? ` · ${T.durationText(cover.travel)} travel` : "";
        const about = `${names[cover.open - 1]} ▲, ${names[cover.close - 1]} ▼${travel}`;
        const key = `${about}\n${cardLive}\n${c.state}\n${c.position}\n${action}\n${c.error}`;
        if (cv.key === key) continue;
        cv.key = key;
        const title = T.coverTitle(cover.name);
        setText(cv.title, title);
        setText(cv.state, T.coverText(c.state, c.position));
        setAttr(cv.root, "data-state", c.state || "unknown");
        setText(cv.about, about);
        COVER_BUTTONS.forEach(([a, , verb], i) => {
          const b = cv.buttons[i];
          setAttr(b, "aria-label", `${verb} ${title}`);
          setAttr(b, "disabled", cardLive ? null : "");
          setAttr(b, "aria-busy", action === a ? "true" : null);
          setFlag(b, "pending", action === a);
        });
        setText(cv.error, c.error);
      }
    }

    drawCard(bridge, card) {
      const v = this.cardViews.get(`${bridge.id}/${card.n}`);
      if (!v) return;
      this.layOut(card, v);
      const bridgeLive = this.online && bridge.state === "online";
      const cardLive = bridgeLive && card.availability !== "offline";
      const cardName = card.names.name;
      setFlag(v.root, "offline", !cardLive);
      setText(v.title, cardName);
      setText(v.badge, !bridgeLive ? "bridge offline" : card.availability === "offline" ? "offline" : card.availability === "online" ? "online" : "unknown");
      setAttr(v.badge, "data-state", cardLive ? "online" : "offline");
      setAttr(v.duration, "disabled", cardLive ? null : "");
      setAttr(v.duration, "aria-label", `${cardName}: pulse for, in seconds`);
      const anyPending = card.relays.some((r) => r.pending);
      setAttr(v.allOff, "disabled", cardLive ? null : "");
      setAttr(v.allOff, "aria-disabled", anyPending ? "true" : null);
      setAttr(v.allOff, "aria-label", `${cardName}: all off`);
      setText(v.question, `Switch all ${RELAYS} relays of ${cardName} off?`);
      if (!cardLive && !v.confirm.hidden) this.confirmAllOff(v, false);
      this.drawCovers(card, v, cardLive);
      for (const g of v.groups) setAttr(g.li, "data-on", g.members.some((m) => card.relays[m - 1].state === "ON") ? "true" : null);
      const seconds = v.duration.value;
      for (let i = 0; i < RELAYS; i++) {
        const r = card.relays[i];
        const row = v.rows[i];
        const name = card.names.relays[i];
        const count = card.switches ? card.switches[i] : null;
        let when = "";
        if (r.pulseEnds !== null && r.pulseEnds > this.now) when = `off in ${Math.ceil((r.pulseEnds - this.now) / 1000)} s`;
        else if (r.changed !== null) when = `changed ${T.clockText(r.changed, this.now)}`;
        // A card is drawn again for any one relay's change: the others are passed over by
        // what they showed last, without a look at their nodes.
        const limit = card.rules.maxOn[i + 1] ? T.limitText(card.rules.maxOn[i + 1]) : "";
        const key = `${cardName}\n${name}\n${r.state}\n${!!r.pending}\n${cardLive}\n${seconds}\n${count}\n${when}\n${r.error}\n${limit}`;
        if (row.key === key) continue;
        row.key = key;
        setText(row.name, name);
        const on = r.state === "ON";
        setText(row.state, r.pending ? "…" : r.state || "?");
        setAttr(row.sw, "aria-label", `${cardName}: ${name}`);
        setAttr(row.sw, "aria-pressed", on ? "true" : "false");
        setAttr(row.sw, "aria-busy", r.pending ? "true" : null);
        // Pending is no reason to take the focus away: the button says it is busy and lets
        // the click go by, so that the next key press lands on it again.
        setAttr(row.sw, "aria-disabled", r.pending ? "true" : null);
        setAttr(row.sw, "data-state", r.state || "unknown");
        setFlag(row.sw, "pending", !!r.pending);
        setAttr(row.sw, "disabled", cardLive ? null : "");
        setAttr(row.pulse, "disabled", cardLive ? null : "");
        setAttr(row.pulse, "aria-disabled", r.pending ? "true" : null);
        setText(row.pulse, `Pulse ${seconds} s`);
        setAttr(row.pulse, "aria-label", `${cardName}: pulse ${name} for ${seconds} s`);
        setText(row.limit, limit);
        setText(row.count, count === null ? "" : T.countWords(count));
        setText(row.changed, when);
        setText(row.error, r.error);
      }
    }

    confirmAllOff(v, asking) {
      setAttr(v.confirm, "hidden", asking ? null : "");
      setAttr(v.allOff, "hidden", asking ? "" : null);
      (asking ? v.confirm.querySelector(".no") : v.allOff).focus({ preventScroll: true });
    }

    click(event) {
      const button = event.target.closest("button");
      if (!button || button.disabled || button.getAttribute("aria-disabled") === "true") return;
      const section = button.closest("section.bridge");
      const cardNode = button.closest("article.card");
      if (button.classList.contains("fold")) {
        if (cardNode) {
          const v = this.cardViews.get(`${cardNode.dataset.bridge}/${cardNode.dataset.card}`);
          this.toggleFold(this.foldKey(cardNode.dataset.bridge, Number(cardNode.dataset.card)), v.title, v.body);
        } else if (section) {
          const v = this.bridgeViews.get(section.dataset.bridge);
          this.toggleFold(this.foldKey(section.dataset.bridge), v.fold, v.body);
        }
        return;
      }
      if (!cardNode) return;
      const bridge = this.bridgeOf(cardNode);
      const card = this.cardOf(cardNode);
      if (!bridge || !card) return;
      const v = this.cardViews.get(`${bridge.id}/${card.n}`);
      if (button.classList.contains("alloff")) return this.confirmAllOff(v, true);
      if (button.classList.contains("no")) return this.confirmAllOff(v, false);
      if (button.classList.contains("yes")) {
        this.confirmAllOff(v, false);
        return this.handlers.onAllOff(bridge, card);
      }
      if (button.classList.contains("cover-button")) {
        return this.handlers.onCover(bridge, card, button.dataset.cover, button.dataset.action);
      }
      const relay = Number(button.dataset.relay);
      if (button.classList.contains("switch")) {
        this.handlers.onSwitch(bridge, card, relay);
      } else if (button.classList.contains("pulse")) {
        this.handlers.onPulse(bridge, card, relay, Number(v.duration.value));
      }
    }
  }

  ns.View = View;
})((window.Schaltix = window.Schaltix || {}));
