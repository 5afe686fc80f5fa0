// Draws the bridges, their cards and relays. Each card's nodes are built once; a change marks
// its card (or bridge) dirty, and one animation frame writes only the nodes whose text or
// state differs from what they show, so that a ring of 255 cards saying everything at once
// costs one layout, not thousands.
"use strict";
(function (ns) {
  const { RELAYS } = ns.topics;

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

  class View {
    constructor(root, handlers) {
      this.root = root;
      this.handlers = handlers;
      this.dirtyCards = new Set();
      this.dirtyBridges = new Set();
      this.frame = 0;
      this.afterFrame = [];
      this.longestFlushMs = 0;
      this.online = false;
      this.template = this.cardTemplate();
      root.addEventListener("click", (e) => this.click(e));
      root.addEventListener("input", (e) => {
        const card = e.target.closest("article.card");
        if (card) this.cardChanged(card.bridge, card.card);
      });
    }

    clear() {
      this.root.replaceChildren();
      this.dirtyCards.clear();
      this.dirtyBridges.clear();
    }

    setConnected(online) {
      this.online = online;
      setFlag(this.root, "disconnected", !online);
      // Every control follows the connection.
      for (const section of this.root.children) this.dirtyBridges.add(section.bridge);
      this.schedule();
    }

    bridgeChanged(bridge) {
      this.dirtyBridges.add(bridge);
      this.schedule();
    }

    cardChanged(bridge, card) {
      this.dirtyCards.add(card);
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
      for (const bridge of this.dirtyBridges) this.drawBridge(bridge);
      for (const card of this.dirtyCards) this.drawCard(card);
      this.dirtyBridges.clear();
      this.dirtyCards.clear();
      // The longest frame the page has written, for its tests and benchmark.
      this.longestFlushMs = Math.max(this.longestFlushMs, performance.now() - started);
      const after = this.afterFrame;
      this.afterFrame = [];
      for (const fn of after) fn();
    }

    // --- bridges

    bridgeSection(bridge) {
      if (bridge.view) return bridge.view;
      const title = el("h2", { text: bridge.id });
      const state = el("span", { class: "badge" });
      const line = el("p", { class: "line" });
      const stats = el("p", { class: "stats" });
      const denied = el("p", { class: "warning", hidden: "" });
      const cards = el("div", { class: "cards" });
      const root = el("section", { class: "bridge", "aria-label": `Bridge ${bridge.id}` }, [
        el("header", {}, [title, state]),
        line,
        stats,
        denied,
        cards,
      ]);
      root.bridge = bridge;
      bridge.view = { root, state, line, stats, denied, cards };
      // Bridges stay in the order of their ids, however they come in.
      const next = [...this.root.children].find((s) => s.bridge.id > bridge.id);
      this.root.insertBefore(root, next || null);
      return bridge.view;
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
      if (info.line) parts.push(`line ${info.line}`);
      if (Number.isInteger(info.cards)) parts.push(`${info.cards} card${info.cards === 1 ? "" : "s"}`);
      if (info.mqtt) parts.push(`MQTT ${info.mqtt}`);
      if (info.version) parts.push(`version ${info.version}`);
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
        if (!changed && card.view) continue;
        const shown = onRing(info, card.n);
        if (shown && !card.view) this.buildCard(bridge, card);
        if (card.view) {
          setAttr(card.view.root, "hidden", shown ? null : "");
          this.dirtyCards.add(card);
        }
      }
    }

    // --- cards

    cardTemplate() {
      const rows = [];
      for (let m = 1; m <= RELAYS; m++) {
        rows.push(
          el("li", { class: "relay" }, [
            el("button", { type: "button", class: "switch", "aria-pressed": "false", "data-relay": m }, [
              el("span", { class: "name" }),
              el("span", { class: "state", "aria-hidden": "true" }),
            ]),
            el("button", { type: "button", class: "pulse", "data-relay": m, text: "Pulse" }),
            el("span", { class: "count" }),
            el("span", { class: "error", role: "status" }),
          ])
        );
      }
      return el("article", { class: "card" }, [
        el("header", {}, [el("h3", {}), el("span", { class: "badge" })]),
        el("p", { class: "warning", role: "status", hidden: "" }),
        el("ul", { class: "relays" }, rows),
        el("label", { class: "duration" }, [
          "Pulse for ",
          el("input", { type: "number", min: "0.1", step: "0.1", value: "1", inputmode: "decimal" }),
          " s",
        ]),
      ]);
    }

    buildCard(bridge, card) {
      const root = this.template.cloneNode(true);
      const prefix = `b-${bridge.id.replace(/[^A-Za-z0-9_-]/g, "_")}-c${card.n}`;
      const title = root.querySelector("h3");
      title.id = prefix;
      root.setAttribute("aria-labelledby", prefix);
      root.card = card;
      root.bridge = bridge;
      const rows = [...root.querySelectorAll("li")].map((li, i) => {
        const error = li.querySelector(".error");
        error.id = `${prefix}-r${i + 1}-error`;
        const sw = li.querySelector(".switch");
        sw.setAttribute("aria-describedby", error.id);
        return {
          sw,
          name: li.querySelector(".name"),
          state: li.querySelector(".state"),
          pulse: li.querySelector(".pulse"),
          count: li.querySelector(".count"),
          error,
        };
      });
      card.view = {
        root,
        title,
        badge: root.querySelector("header .badge"),
        warning: root.querySelector(".warning"),
        duration: root.querySelector("input"),
        rows,
      };
      const list = bridge.view.cards;
      const next = [...list.children].find((c) => c.card.n > card.n);
      list.insertBefore(root, next || null);
    }

    drawCard(card) {
      const v = card.view;
      if (!v) return;
      const bridge = v.root.bridge;
      const bridgeLive = this.online && bridge.state === "online";
      const cardLive = bridgeLive && card.availability !== "offline";
      setFlag(v.root, "offline", !cardLive);
      setText(v.title, card.names.name);
      setText(v.badge, !bridgeLive ? "bridge offline" : card.availability === "offline" ? "offline" : card.availability === "online" ? "online" : "unknown");
      setAttr(v.badge, "data-state", cardLive ? "online" : "offline");
      setAttr(v.warning, "hidden", card.denied ? null : "");
      setText(v.warning, card.denied);
      const usable = cardLive && !card.denied;
      setAttr(v.duration, "disabled", usable ? null : "");
      const seconds = v.duration.value;
      for (let i = 0; i < RELAYS; i++) {
        const r = card.relays[i];
        const row = v.rows[i];
        const name = card.names.relays[i];
        setText(row.name, name);
        const on = r.state === "ON";
        setText(row.state, r.pending ? "…" : r.state || "?");
        setAttr(row.sw, "aria-pressed", on ? "true" : "false");
        setAttr(row.sw, "aria-busy", r.pending ? "true" : null);
        setAttr(row.sw, "data-state", r.state || "unknown");
        setFlag(row.sw, "pending", !!r.pending);
        setAttr(row.sw, "disabled", usable && !r.pending ? null : "");
        setAttr(row.pulse, "disabled", usable && !r.pending ? null : "");
        setAttr(row.pulse, "aria-label", `Pulse ${name} for ${seconds} s`);
        const count = card.switches ? card.switches[i] : null;
        setText(row.count, count === null ? "" : `${count}×`);
        setAttr(row.count, "title", count === null ? null : `switched ${count} times since the bridge started`);
        setText(row.error, r.error);
      }
    }

    click(event) {
      const button = event.target.closest("button[data-relay]");
      if (!button || button.disabled) return;
      const cardNode = button.closest("article.card");
      const relay = Number(button.dataset.relay);
      if (button.classList.contains("switch")) {
        this.handlers.onSwitch(cardNode.bridge, cardNode.card, relay);
      } else {
        const seconds = Number(cardNode.card.view.duration.value);
        this.handlers.onPulse(cardNode.bridge, cardNode.card, relay, seconds);
      }
    }
  }

  ns.View = View;
})((window.Schaltix = window.Schaltix || {}));
