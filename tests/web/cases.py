"""The web page's cases, one function each: a private mosquitto serving the page, the virtual
ring and the bridge, and headless Chromium looking at the page as a user would."""

import json
import os
import re
import signal
import time

import paho.mqtt.client as paho
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from browser import AedesBroker, Browser, RabbitWebBroker, WebBroker
from harness import Bridge, Failure, Ring, Watcher, expect, wait_until

PASSWORD = "b-9ass"  # the bridge's and the watcher's login where the broker wants one


class Case:
    def __init__(self, program, card, page, work, screenshots):
        self.program, self.card, self.page = program, card, page
        self.work, self.screenshots = work, screenshots
        self.broker = self.watcher = None
        self.rings, self.bridges, self.browsers = [], [], []

    def start(self, cards=1, ids=("bench",), users=None, acl=None, card_args=(), names=None,
              broker="mosquitto", rules=None):
        """`names`: {card: (name, {relay: name})}, the bridges' config, and `rules`: {card:
        TOML lines} beside them; `broker`: "mosquitto" "aedes" or "rabbitmq" (MQTT 3.1.1
        only)."""
        if broker == "aedes":
            self.broker = AedesBroker(self.work, self.page)
        elif broker == "rabbitmq":
            self.broker = RabbitWebBroker(self.work, self.page)
        else:
            self.broker = WebBroker(self.work, self.page, users=users, acl=acl)
        self.broker.start()
        login = ["--username", "bridge", "--password-file", self._password_file()] if users else []
        login_for_watcher = {"username": "bridge", "password": PASSWORD} if users else {}
        if broker in ("aedes", "rabbitmq"):
            login_for_watcher["protocol"] = paho.MQTTv311
        self.watcher = Watcher(self.broker, **login_for_watcher)
        for bridge_id in ids:
            folder = os.path.join(self.work, bridge_id)
            os.makedirs(folder, exist_ok=True)
            ring = Ring(self.card, folder, cards=cards, extra=card_args)
            ring.start()
            config = ["--config", self._config(folder, names or {}, rules or {})] \
                if names or rules else []
            bridge = Bridge(self.program, folder, f"mqtt://127.0.0.1:{self.broker.port}", ring,
                            args=["--id", bridge_id, "--poll", "0.5", "--no-discovery", *login,
                                  *config])
            bridge.start()
            self.rings.append(ring)
            self.bridges.append(bridge)
        for bridge_id in ids:
            self.wait_published(bridge_id, cards)

    @staticmethod
    def _config(folder, names, rules):
        path = os.path.join(folder, "names.toml")
        with open(path, "w") as f:
            for card in sorted(set(names) | set(rules)):
                name, relays = names.get(card, (None, None))
                f.write(f"[card.{card}]\n")
                if name:
                    f.write(f"name = {json.dumps(name)}\n")
                if relays:
                    pairs = ", ".join(f"{m} = {json.dumps(r)}" for m, r in sorted(relays.items()))
                    f.write(f"relay = {{ {pairs} }}\n")
                f.write(rules.get(card, ""))
        return path

    def _password_file(self):
        path = os.path.join(self.work, "password")
        with open(path, "w") as f:
            f.write(PASSWORD + "\n")
        return path

    def wait_published(self, bridge_id, cards, mark=0):
        base = f"schaltix/{bridge_id}/"
        self.watcher.wait_for(base + "bridge/state", "online", mark)
        for n in range(1, cards + 1):
            self.watcher.wait_for(base + f"card{n}/relay8", mark=mark)

    def browser(self, **kw):
        b = Browser(self.work, **kw)
        self.browsers.append(b)
        return b

    def open(self, **kw):
        b = self.browser(**kw)
        b.open(self.broker.url())
        return b

    def show(self):
        for bridge in self.bridges:
            if bridge.stderr_path and os.path.exists(bridge.stderr_path):
                print(f"--- {bridge.stderr_path}\n" + open(bridge.stderr_path).read()[-3000:])
        for b in self.browsers:
            try:
                print("--- page status:", b.status())
                print("--- console:", b.logs()[-20:])
            except Exception as error:
                print("--- the browser could not be asked:", error)
        if self.watcher:
            print("--- last messages:")
            for m in self.watcher.since()[-20:]:
                print(f"  {m.topic} {m.text()[:120]!r}")

    def close(self):
        closers = [b.close for b in self.browsers]
        closers += [b.stop for b in self.bridges]
        closers += [lambda: self.watcher and self.watcher.close()]
        closers += [r.stop for r in self.rings] + [lambda: self.broker and self.broker.stop()]
        for closer in closers:
            try:
                closer()
            except Exception as error:  # everything started is stopped, whatever failed
                print("while stopping:", error)

    def expect_no_console_errors(self, browser):
        errors = browser.errors()
        expect(not errors, f"the console holds errors: {errors}")


def release():
    """The version the top CMakeLists.txt sets, which the page shows."""
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")
    with open(top) as f:
        return re.search(r"^project\(schaltix VERSION (\S+)", f.read(), re.M).group(1)


def shown(browser, bridge_id, cards):
    """The bridge's cards, all drawn with eight known states."""
    b = browser.bridge(bridge_id)
    if not b or b["offline"] or len(b["cards"]) != cards:
        return None
    for card in b["cards"]:
        if card["offline"] or any(r["state"] not in ("ON", "OFF") for r in card["relays"]):
            return None
    return b


def loads_and_shows_the_ring(c):
    c.start(cards=2, card_args=["--state", "9"])
    page = c.open()
    b = wait_until(lambda: shown(page, "bench", 2), "the ring on the page")
    expect(b["badge"] == "online", f"the bridge's badge says {b['badge']!r}")
    expect("2 cards" in b["line"] and "line connected" in b["line"], f"the line says {b['line']!r}")
    for n, card in enumerate(b["cards"], 1):
        # Unnamed: the bridge calls it "bench card N" for Home Assistant; under its bridge's
        # heading it is "Card N".
        expect(card["title"] == f"Card {n}", f"card {n} is called {card['title']!r}")
        expect(card["relays"][3]["label"] == f"Card {n}: Relay 4",
               f"relay 4 is {card['relays'][3]['label']!r} to a screen reader")
        expect([r["name"] for r in card["relays"]] == [f"Relay {m}" for m in range(1, 9)],
               f"card {n}'s relays are called {[r['name'] for r in card['relays']]}")
        # 9: relays 1 and 4 on.
        expect([r["pressed"] for r in card["relays"]] ==
               ["true", "false", "false", "true", "false", "false", "false", "false"],
               f"card {n} shows {[r['state'] for r in card['relays']]}")
        expect(not any(r["disabled"] for r in card["relays"]), f"card {n} cannot be switched")
    # The view holds the model and its nodes; neither holds the other's objects.
    holders = page.js("""
        const nodes = [...document.querySelectorAll('main *')].filter(n => Object.keys(n).length)
          .map(n => n.tagName + ' ' + Object.keys(n).join(','));
        const seen = new Set(), found = [];
        const walk = (v, path) => {
          if (v instanceof Node) { found.push(path); return; }
          if (!v || typeof v !== 'object' || seen.has(v)) return;
          seen.add(v);
          const entries = v instanceof Map ? [...v.entries()] : Object.entries(v);
          for (const [k, x] of entries) walk(x, path + '.' + String(k));
        };
        walk(Schaltix.app.model, 'model');
        return nodes.concat(found).slice(0, 5);""")
    expect(not holders, f"model objects and nodes hold each other: {holders}")
    footer = page.js("return document.querySelector('footer').textContent")
    expect(footer == f"Schaltix web page {release()}", f"the footer says {footer!r}")
    c.expect_no_console_errors(page)
    for ring in c.rings:
        expect(not ring.switching_frames(), "opening the page switched something")


def a_click_switches_once_and_shows_the_confirmed_state(c):
    # Each card takes 150 ms to answer, so that the pending state is there to be seen.
    c.start(cards=1, card_args=["--wire", "--processing", "150"])
    page = c.open()
    wait_until(lambda: shown(page, "bench", 1), "the ring on the page")
    ring = c.rings[0]
    before = len(ring.switching_frames())
    page.click("bench", 1, 3)
    pending = page.wait_relay("bench", 1, 3, "pending", lambda r: r["pending"] or r["state"] == "ON")
    # Busy, but not disabled: a disabled button would drop the keyboard's focus.
    expect(pending["pending"] and pending["state"] == "OFF" and pending["busy"]
           and not pending["disabled"], f"relay 3 before the card confirmed it: {pending}")
    page.wait_relay("bench", 1, 3, "ON", lambda r: r["state"] == "ON" and not r["pending"])
    expect(len(ring.switching_frames()) == before + 1,
           f"the line got {len(ring.switching_frames()) - before} switching frames, not one")
    expect(ring.relays()[0] == 0x04, f"the card holds {ring.relays()[0]:#x}")
    expect(page.relay("bench", 1, 3)["error"] == "", "an error is shown")
    # And back off: the page sends what it shows the opposite of.
    page.click("bench", 1, 3)
    page.wait_relay("bench", 1, 3, "OFF", lambda r: r["state"] == "OFF" and not r["pending"])
    expect(ring.relays()[0] == 0x00, f"the card holds {ring.relays()[0]:#x}")
    timings = page.js("return Schaltix.app.timings")
    expect(len(timings) == 2, f"the page timed {timings}")
    c.expect_no_console_errors(page)


def a_pulse_and_an_error_reply(c):
    c.start(cards=1)
    page = c.open()
    wait_until(lambda: shown(page, "bench", 1), "the ring on the page")
    duration = page.driver.find_element("css selector", "article.card .duration input")
    duration.clear()
    duration.send_keys("2")
    pulse = page.relay_button("bench", 1, 5, "pulse")
    # The duration is on the button itself, and in its name.
    wait_until(lambda: pulse.text == "Pulse 2 s", f"the pulse button says {pulse.text!r}")
    expect(pulse.get_attribute("aria-label") == "Card 1: pulse Relay 5 for 2 s",
           f"the pulse button is {pulse.get_attribute('aria-label')!r} to a screen reader")
    page.click("bench", 1, 5, "pulse")
    # While it runs, it counts down beside the relay; then the relay says when it changed.
    r = page.wait_relay("bench", 1, 5, "the countdown", lambda r: r["changed"].startswith("off in"))
    expect(r["state"] == "ON" and re.fullmatch(r"off in [12] s", r["changed"]), f"relay 5 shows {r}")
    r = page.wait_relay("bench", 1, 5, "OFF after the pulse", lambda r: r["state"] == "OFF")
    expect(re.fullmatch(r"changed \d\d:\d\d:\d\d", r["changed"]), f"relay 5 shows {r}")
    # Beyond what the bridge takes: its words come back beside the relay.
    duration.clear()
    duration.send_keys("100000")
    before = len(c.rings[0].switching_frames())
    page.click("bench", 1, 6, "pulse")
    r = page.wait_relay("bench", 1, 6, "the error", lambda r: r["error"] != "")
    expect('"for"' in r["error"] and not r["pending"], f"relay 6 shows {r}")
    expect(len(c.rings[0].switching_frames()) == before, "the refused pulse reached the line")
    c.expect_no_console_errors(page)


def a_change_behind_the_bridge_shows_within_two_polls(c):
    c.start(cards=2)
    page = c.open()
    wait_until(lambda: shown(page, "bench", 2), "the ring on the page")
    page.click("bench", 2, 1)
    page.wait_relay("bench", 2, 1, "ON", lambda r: r["state"] == "ON" and not r["pending"])
    c.rings[0].power_cut()  # every relay off, behind the bridge's back
    cut = time.monotonic()
    # Polls every 0.5 s: two polls are 1 s, asserted with room for a loaded machine.
    page.wait_relay("bench", 2, 1, "OFF after the power cut", lambda r: r["state"] == "OFF",
                    limit=4)
    print(f"shown {time.monotonic() - cut:.2f} s after the power cut")


def a_killed_bridge_greys_out_and_comes_back_live(c):
    c.start(cards=1)
    page = c.open()
    wait_until(lambda: shown(page, "bench", 1), "the ring on the page")
    bridge = c.bridges[0]
    mark = c.watcher.mark()
    bridge.process.send_signal(signal.SIGKILL)
    bridge.process.wait()
    killed = time.monotonic()

    def greyed():
        b = page.bridge("bench")
        return b if b["offline"] and all(r["disabled"] for r in b["cards"][0]["relays"]) else None
    # The goal is 2 s from the last will; asserted with room for a loaded machine.
    b = wait_until(greyed, "the bridge greyed out", limit=4)
    print(f"offline shown {time.monotonic() - killed:.2f} s after SIGKILL")
    expect(b["badge"] == "offline", f"the badge says {b['badge']!r}")
    # Its last word on the line is no longer true once it is gone.
    expect("line connected" not in b["line"] and "stopped" in b["line"],
           f"the stopped bridge's line says {b['line']!r}")
    # The link was let go with the process; the same ring, a new bridge: no reload.
    bridge.start()
    c.wait_published("bench", 1, mark)
    wait_until(lambda: shown(page, "bench", 1), "the bridge live again on the page")
    page.click("bench", 1, 2)
    page.wait_relay("bench", 1, 2, "ON", lambda r: r["state"] == "ON" and not r["pending"])
    expect(c.rings[0].relays()[0] == 0x02, f"the card holds {c.rings[0].relays()[0]:#x}")


def the_broker_restarts_and_the_page_comes_back_by_itself(c):
    c.start(cards=1)
    page = c.open()
    wait_until(lambda: shown(page, "bench", 1), "the ring on the page")
    c.broker.stop()

    def lost():
        b = page.bridge("bench")
        return "lost" in page.status() and b["offline"] and all(
            r["disabled"] for r in b["cards"][0]["relays"])
    wait_until(lost, "the page to say its connection was lost", limit=4)
    # The first tries come soon; later ones wait longer, up to 30 s.
    expect(re.search(r"trying again in [12] s", page.status()), f"the page says {page.status()!r}")
    mark = c.watcher.mark()
    c.broker.start()  # the same ports; nothing retained survived
    c.wait_published("bench", 1, mark)
    wait_until(lambda: shown(page, "bench", 1), "the ring on the page again, without a reload")
    expect("Connected" in page.status(), f"the page says {page.status()!r}")
    page.click("bench", 1, 4)
    page.wait_relay("bench", 1, 4, "ON", lambda r: r["state"] == "ON" and not r["pending"])
    expect(len(c.rings[0].switching_frames()) == 1,
           f"the line got {[f.hex() for f in c.rings[0].switching_frames()]}")


def a_wrong_password_is_said_in_words(c):
    c.start(cards=1, users={"bridge": PASSWORD, "alice": "right-one"})
    page = c.open()
    # Nothing typed yet: the page asks, with the form open, and says nothing of a refusal.
    wait_until(lambda: "needs a login" in page.status(), "the page to ask for a login")
    expect("refused" not in page.status().lower(), f"the page says {page.status()!r}")
    expect(page.js("return document.getElementById('login').open"), "the login form is folded")
    expect(page.driver.find_element("name", "password").is_displayed(), "no password field shown")
    page.login("alice", "wrong-one")
    status = wait_until(lambda: "refused" in page.status() and page.status(),
                        "the wrong password said")
    expect("bad user name or password" in status or "not authorized" in status,
           f"the page says {status!r}")
    expect(page.bridge("bench") is None, "the page shows bridges without a login")
    page.login("alice", "right-one")
    wait_until(lambda: shown(page, "bench", 1), "the ring after the right login")
    # The relays, not the form, are what a phone then shows first.
    expect(not page.js("return document.getElementById('login').open"),
           "the form stays open after a good login")
    stored = page.js("return JSON.stringify([Object.keys(sessionStorage),"
                     " Object.keys(localStorage), document.cookie])")
    expect(stored == '[[],[],""]', f"the page stored {stored} without being asked to")
    page.login("alice", "right-one", remember=True)
    wait_until(lambda: shown(page, "bench", 1), "the ring after the remembered login")
    kept = json.loads(page.js("return sessionStorage.getItem('schaltix.login')"))
    expect(kept["username"] == "alice", f"sessionStorage holds {kept}")
    expect(page.js("return localStorage.length") == 0, "the login went to localStorage")


READ_ONLY_ACL = """
user bridge
topic readwrite #

user viewer
topic read schaltix/#
pattern read reply/%u/#
"""


def a_read_only_user_sees_all_and_switches_nothing(c):
    c.start(cards=2, users={"bridge": PASSWORD, "viewer": "look"}, acl=READ_ONLY_ACL,
            card_args=["--state", "1"])
    page = c.open()
    page.login("viewer", "look")
    b = wait_until(lambda: shown(page, "bench", 2), "the ring for the viewer")
    expect(b["cards"][0]["relays"][0]["state"] == "ON", "the viewer does not see relay 1 on")
    page.click("bench", 1, 2)
    r = page.wait_relay("bench", 1, 2, "the broker's refusal", lambda r: r["error"])
    expect("not authorized" in r["error"] and not r["pending"], f"relay 2 says {r}")
    # The refusal is that control's: the others stay usable, and say their own. (In Chromium
    # the connection to mosquitto 2.0.11 ends after a PUBLISH it refused; the page connects
    # again by itself, and what it said beside the control stays.)
    card = wait_until(lambda: (lambda k: k if not any(x["disabled"] or x["pulseDisabled"]
                                                      for x in k["relays"]) else None)(
        page.bridge("bench")["cards"][0]), "card 1's other controls usable")
    expect("not authorized" in card["relays"][1]["error"], f"relay 2 says {card['relays'][1]}")
    expect(not any(x["error"] for x in card["relays"][2:]), f"other relays say {card['relays']}")
    # The connection may end a moment after the refusal was said: a click that found the
    # button disabled for that moment did nothing, and is made again once it is back.
    for attempt in range(4):
        page.wait_relay("bench", 1, 3, "its pulse usable", lambda r: not r["pulseDisabled"])
        page.click("bench", 1, 3, "pulse")
        try:
            r = page.wait_relay("bench", 1, 3, "the broker's refusal", lambda r: r["error"],
                                limit=5)
            break
        except Failure:
            expect(attempt < 3, "no refusal said for relay 3's pulse")
    expect("not authorized" in r["error"], f"relay 3 says {r}")
    time.sleep(1)  # two polls: a command that got through would have reached the line by now
    for ring in c.rings:
        expect(not ring.switching_frames(),
               f"the viewer switched: {[f.hex() for f in ring.switching_frames()]}")
    c.expect_no_console_errors(page)


def two_bridges_on_one_broker_are_both_shown(c):
    c.start(cards=2, ids=("bench", "lab"))
    page = c.open()
    for bridge_id in ("bench", "lab"):
        wait_until(lambda: shown(page, bridge_id, 2), f"bridge {bridge_id} on the page")
    expect([b["id"] for b in page.snapshot()] == ["bench", "lab"], "the bridges' order")
    page.click("lab", 2, 8)
    page.wait_relay("lab", 2, 8, "ON", lambda r: r["state"] == "ON" and not r["pending"])
    expect(c.rings[1].relays() == [0, 0x80] and c.rings[0].relays() == [0, 0],
           f"the rings hold {c.rings[0].relays()} and {c.rings[1].relays()}")
    c.expect_no_console_errors(page)


def names_and_figures_as_the_bridge_publishes_them(c):
    # A bridge's retained topics, said by hand: the names and figures of card<N>/info,
    # card<N>/stats and bridge/stats, which the page shows as they come and change.
    c.start(cards=1)
    base = "schaltix/told/"
    told = {
        "bridge/state": "online",
        "bridge/info": json.dumps({"version": "1", "port": "/dev/ttyUSB0", "line": "connected",
                                   "cards": 2, "firmware": [11, 11], "commands": 0, "errors": 0,
                                   "mqtt": "5", "denied": []}),
        "bridge/stats": json.dumps({"exchanges": 1234, "retries": 5, "median_answer_ms": 2.5}),
        "card1/info": json.dumps({"card": 1, "name": "Greenhouse", "firmware": 11,
                                  "relays": ["Pump", "Fan", "", "Valve 4", "Lamp", "Heater",
                                             "Door", "Spare"]}),
        "card1/stats": json.dumps({"card": 1, "switches": [7, 0, 0, 3, 0, 0, 0, 12]}),
        "card1/availability": "online", "card2/availability": "offline",
    }
    for m in range(1, 9):
        told[f"card1/relay{m}"] = "ON" if m == 1 else "OFF"
        told[f"card2/relay{m}"] = "OFF"
    for levels, payload in told.items():
        c.watcher.publish(base + levels, payload, retain=True)
    page = c.open()

    def told_shown():
        b = page.bridge("told")
        # Everything told is in: every state, the offline card, the figures.
        if not b or len(b["cards"]) != 2 or not b["stats"] or not b["cards"][1]["offline"]:
            return None
        states = [r["state"] for card in b["cards"] for r in card["relays"]]
        return b if all(s in ("ON", "OFF") for s in states) and b["cards"][0]["relays"][7]["count"] else None
    b = wait_until(told_shown, "the told bridge on the page")
    card1, card2 = b["cards"]
    expect(card1["title"] == "Greenhouse", f"card 1 is called {card1['title']!r}")
    names = [r["name"] for r in card1["relays"]]
    expect(names == ["Pump", "Fan", "Relay 3", "Valve 4", "Lamp", "Heater", "Door", "Spare"],
           f"card 1's relays are called {names}")
    counts = [r["count"] for r in card1["relays"]]
    expect(counts == ["switched 7 times", "never switched", "never switched", "switched 3 times",
                      "never switched", "never switched", "never switched", "switched 12 times"],
           f"the counts {counts}")
    expect("1234 exchanges" in b["stats"] and "5 retries" in b["stats"] and "2.5 ms" in b["stats"],
           f"the line's figures say {b['stats']!r}")
    expect("MQTT 5" in b["line"], f"the bridge's line says {b['line']!r}")
    expect(card2["offline"] and all(r["disabled"] for r in card2["relays"]),
           "the offline card can be switched")
    expect(not card1["offline"], "card 1 is greyed out")
    c.watcher.publish(base + "card1/stats",
                      json.dumps({"card": 1, "switches": [8, 0, 0, 3, 0, 0, 0, 12]}), retain=True)
    c.watcher.publish(base + "bridge/info", json.dumps(
        {"cards": 2, "line": "connected", "mqtt": "5",
         "denied": ["subscribe schaltix/told/+/+/set: not authorized"]}), retain=True)
    wait_until(lambda: page.relay("told", 1, 1)["count"] == "switched 8 times", "the new count")
    warning = lambda: page.js("return document.querySelector('section[data-bridge=\"told\"] "
                              ".warning').textContent")
    wait_until(lambda: "not authorized" in warning(), "the bridge's refusals on the page")
    page.js("document.querySelector('section[data-bridge=\"told\"]').scrollIntoView()")
    page.js("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")
    page.screenshot(os.path.join(c.screenshots, "names-and-figures.png"))
    # The running bridge beside it publishes names and figures of its own, shown the same way.
    def bench_figures():
        b = page.bridge("bench")
        relays = b["cards"][0]["relays"] if b and b["cards"] else []
        return b if b and b["stats"] and relays and all(r["count"] for r in relays) else None
    bench = wait_until(bench_figures, "the running bridge's own figures")
    expect("exchanges" in bench["stats"], f"its line's figures say {bench['stats']!r}")
    names = [r["name"] for r in bench["cards"][0]["relays"]]
    expect(names == [f"Relay {m}" for m in range(1, 9)], f"its relays are called {names}")
    c.expect_no_console_errors(page)


def a_ring_of_255_cards_renders_at_once(c):
    c.start(cards=255)
    page = c.browser()
    page.open(c.broker.url())
    # To the frame that shows every card with its states, as the page's clock tells, from its
    # connection to the broker (what comes before is mosquitto serving the files, on its loop's
    # ticks, and the browser starting): the goal is 1 s, asserted with room for a loaded machine.
    drawn_at = page.driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const check = () => {
          const cards = document.querySelectorAll('article.card:not([hidden])');
          const known = document.querySelectorAll('button.switch[data-state="ON"],'
                                                  + 'button.switch[data-state="OFF"]');
          if (cards.length === 255 && known.length === 255 * 8) done(performance.now());
          else requestAnimationFrame(check);
        };
        check();""")
    longest = page.js("return Schaltix.app.view.longestFlushMs")
    marks = page.js("const n = performance.getEntriesByType('navigation')[0];"
                    "return Object.assign({loaded: n.domContentLoadedEventEnd}, Schaltix.app.marks)")
    print(f"255 cards drawn {drawn_at:.0f} ms after navigation; longest frame {longest:.0f} ms;"
          f" " + ", ".join(f"{k} {v:.0f} ms" for k, v in marks.items()))
    shown_after = drawn_at - marks["connected"]
    expect(shown_after < 3000, f"255 cards took {shown_after:.0f} ms to show after the connection")
    expect(longest < 1000, f"one frame took {longest:.0f} ms")
    page.click("bench", 255, 8)
    page.wait_relay("bench", 255, 8, "ON", lambda r: r["state"] == "ON" and not r["pending"])
    c.expect_no_console_errors(page)


def twenty_bridges_render_at_once(c):
    # Twenty bridges of eight cards each, as their retained topics tell (the bench one among
    # them is real): the page draws them all, without one long frame.
    c.start(cards=8)
    for b in range(1, 20):
        base = f"schaltix/lab{b:02}/"
        c.watcher.publish(base + "bridge/state", "online", retain=True)
        c.watcher.publish(base + "bridge/info", json.dumps({"cards": 8, "line": "connected"}),
                          retain=True)
        for n in range(1, 9):
            c.watcher.publish(base + f"card{n}/availability", "online", retain=True)
            for m in range(1, 9):
                c.watcher.publish(base + f"card{n}/relay{m}", "ON" if m == n else "OFF",
                                  retain=True)
    page = c.open()
    for bridge_id in ["bench"] + [f"lab{b:02}" for b in range(1, 20)]:
        wait_until(lambda: shown(page, bridge_id, 8), f"bridge {bridge_id} on the page")
    expect(len(page.snapshot()) == 20, "not twenty bridges on the page")
    longest = page.js("return Schaltix.app.view.longestFlushMs")
    print(f"20 bridges, 160 cards; longest frame {longest:.0f} ms")
    expect(longest < 1000, f"one frame took {longest:.0f} ms")
    page.click("bench", 8, 8)
    page.wait_relay("bench", 8, 8, "ON", lambda r: r["state"] == "ON" and not r["pending"])
    c.expect_no_console_errors(page)


def screenshots_of_a_phone_and_a_desktop(c):
    # Each way the page is seen: a phone and a desktop, light and dark; in each, axe-core
    # finds nothing, as the page opens and with the form, a search and a folded card.
    c.start(cards=3, ids=("bench", "lab"), card_args=["--state", "0x25"])
    for name, size, mobile, dark in (("phone", (390, 844), True, False),
                                     ("phone-dark", (390, 844), True, True),
                                     ("desktop", (1280, 900), False, False),
                                     ("desktop-dark", (1280, 900), False, True)):
        page = c.browser(width=size[0], height=size[1], mobile=mobile, dark=dark)
        page.open(c.broker.url())
        for bridge_id in ("bench", "lab"):
            wait_until(lambda: shown(page, bridge_id, 3), f"bridge {bridge_id} on the page")
        page.settle()
        width = page.js("return document.documentElement.scrollWidth")
        wide = page.js("return [...document.querySelectorAll('body *')].filter(e => "
                       "e.getBoundingClientRect().right > innerWidth + 1).slice(0, 5)"
                       ".map(e => e.tagName + '.' + e.className + ' ' + e.getBoundingClientRect().right)")
        expect(width <= size[0] and not wide,
               f"the {name} page is {width} px wide, wider than its window: {wide}")
        if mobile:
            # One card a row; in it, the relays as tiles two a row.
            lefts = page.js("return [...document.querySelectorAll('article.card')]"
                            ".map(a => a.getBoundingClientRect().left)")
            expect(len(set(lefts)) == 1, f"the phone shows cards side by side: {lefts}")
            tiles = page.js("return [...document.querySelector('article.card')"
                            ".querySelectorAll('li.relay')].map(l => l.getBoundingClientRect().left)")
            expect(len(set(tiles)) == 2, f"the phone shows a card's relays at {tiles}")
            height = page.js("return document.querySelector('button.switch')"
                             ".getBoundingClientRect().height")
            expect(height >= 44, f"a relay's button is {height} px high on the phone")
        violations = page.axe_violations(os.path.dirname(c.page))
        expect(not violations, f"axe-core on the {name} page: {violations}")
        # OFF is a button as plainly as ON: solid, not faded, as a disabled one would be.
        looks = page.js("return [...document.querySelectorAll('button.switch')].map(b => {"
                        "const s = getComputedStyle(b); return [b.dataset.state, s.opacity,"
                        " s.borderTopStyle]})")
        expect({state for state, _, _ in looks} == {"ON", "OFF"} and
               all(o == "1" and border == "solid" for _, o, border in looks),
               f"the {name} page's switches look {set(map(tuple, looks))}")
        path = os.path.join(c.screenshots, f"{name}.png")
        page.screenshot(path)
        print("saved", path)
        page.js("document.getElementById('login').open = true")
        page.driver.find_element("id", "search").send_keys("lab")
        page.driver.find_element("css selector",
                                 'article[aria-labelledby="b-lab-c2"] h3 .fold').click()
        page.settle()
        violations = page.axe_violations(os.path.dirname(c.page))
        expect(not violations, f"axe-core on the {name} page, searched and folded: {violations}")
        c.expect_no_console_errors(page)


MODES = (("phone", 390, 844, True, False), ("phone-dark", 390, 844, True, True),
         ("desktop", 1280, 900, False, False), ("desktop-dark", 1280, 900, False, True))


def axe_finds_nothing_in_any_state_the_page_can_be_in(c):
    # What a user may come upon, in each way the page is seen: the question for a login, a
    # refusal beside a relay, All off asking, a bridge stopped (its cards striped, their
    # controls dashed), the connection lost. Contrast and names must hold in all of them.
    c.start(cards=2, users={"bridge": PASSWORD, "viewer": "look"}, acl=READ_ONLY_ACL,
            card_args=["--state", "0x21"])
    pages = []
    for name, width, height, mobile, dark in MODES:
        page = c.browser(width=width, height=height, mobile=mobile, dark=dark)
        page.open(c.broker.url())
        wait_until(lambda: "needs a login" in page.status(), "the page to ask for a login")
        pages.append((name, page))
    states = []

    def look(state):
        for name, page in pages:
            page.settle()
            violations = page.axe_violations(os.path.dirname(c.page))
            expect(not violations, f"axe-core on the {name} page, {state}: {violations}")
            page.screenshot(os.path.join(c.screenshots, "states", f"{name}-{len(states)}.png"))
        states.append(state)
    look("asking for a login")
    for _, page in pages:
        page.login("viewer", "look")
        wait_until(lambda: shown(page, "bench", 2), "the ring for the viewer")
    look("connected")
    for _, page in pages:
        page.click("bench", 1, 2)
        page.wait_relay("bench", 1, 2, "the refusal", lambda r: "not authorized" in r["error"])
        wait_until(lambda: shown(page, "bench", 2), "the page connected again")
        page.driver.find_element("css selector",
                                 'article[aria-labelledby="b-bench-c2"] .alloff').click()
    look("a refusal beside a relay, All off asking")
    c.bridges[0].process.send_signal(signal.SIGKILL)
    c.bridges[0].process.wait()
    for _, page in pages:
        wait_until(lambda: page.bridge("bench")["offline"], "the bridge stopped on the page")
        # What cannot be switched looks it, in more than its colour.
        borders = page.js("return [...new Set([...document.querySelectorAll('button.switch')]"
                          ".map(b => b.disabled + ' ' + getComputedStyle(b).borderTopStyle))]")
        expect(borders == ["true dashed"], f"the stopped bridge's switches are {borders}")
    look("the bridge stopped")
    c.broker.stop()
    for _, page in pages:
        wait_until(lambda: "lost" in page.status(), "the page to say it lost the connection")
    look("the connection lost")


def on_aedes_the_named_relay_shows_and_a_click_switches_it(c):
    # aedes speaks MQTT 3.1.1 only: the page's MQTT 5 CONNECT is refused and it connects
    # again at once as 3.1.1, where commands are confirmed by the relays' state topics.
    c.start(cards=1, broker="aedes", names={1: ("Greenhouse", {4: "Pump"})})
    page = c.open()
    b = wait_until(lambda: shown(page, "bench", 1), "the ring on the page, through aedes")
    card = b["cards"][0]
    expect(card["title"] == "Greenhouse", f"the card is called {card['title']!r}")
    pump = card["relays"][3]
    expect(pump["name"] == "Pump" and pump["label"] == "Greenhouse: Pump",
           f"relay 4 is called {pump['name']!r}, {pump['label']!r} to a screen reader")
    expect("3.1.1" in page.status(), f"the page says {page.status()!r}")
    page.click("bench", 1, 4)
    page.wait_relay("bench", 1, 4, "ON", lambda r: r["state"] == "ON" and not r["pending"])
    expect(c.rings[0].relays()[0] == 0x08, f"the card holds {c.rings[0].relays()[0]:#x}")
    page.click("bench", 1, 4)
    page.wait_relay("bench", 1, 4, "OFF", lambda r: r["state"] == "OFF" and not r["pending"])
    expect(c.rings[0].relays()[0] == 0x00, f"the card holds {c.rings[0].relays()[0]:#x}")
    expect(len(page.js("return Schaltix.app.timings")) == 2, "the two commands were not confirmed")
    expect(page.relay("bench", 1, 4)["error"] == "", "an error is shown")
    c.expect_no_console_errors(page)


def on_rabbitmq_the_page_asks_for_each_topic_by_name(c):
    # RabbitMQ 3.10 closes an MQTT 5 CONNECT without a word, and gives retained messages to
    # exact subscriptions only: the page falls back to 3.1.1 and asks for each bridge's topics
    # by name, once it hears of the bridge (its figures, live) or is told it (?bridge=), and
    # a card's covers once its info names them.
    c.start(cards=2, broker="rabbitmq", card_args=["--state", "0x11"])
    print(f"RabbitMQ started in {c.broker.starts[0]:.1f} s")
    base = tell_the_shed(c.watcher)
    for query, how, held in (("?bridge=bench,shed", "named in the address", 0x11),
                             ("", "heard of", 0x13)):
        page = c.browser()
        page.open(c.broker.url() + query)
        form = page.driver.find_element("id", "connect")
        page.js("document.getElementById('login').open = true")
        field = form.find_element("name", "broker")
        field.clear()
        field.send_keys(c.broker.ws_url())
        form.find_element("css selector", "button[type=submit]").click()
        b = wait_until(lambda: shown(page, "bench", 2), f"the ring on the page, {how}")
        pressed = [r["pressed"] == "true" for r in b["cards"][1]["relays"]]
        expect(pressed == [bool(held >> i & 1) for i in range(8)], f"card 2 shows {pressed}")
        expect("3.1.1" in page.status(), f"the page says {page.status()!r}")
        if query:
            shutter = wait_until(lambda: cover_of(page, "shed", "shutter"), "the shutter")
            wait_until(lambda: cover_of(page, "shed", "shutter")["state"] ==
                       "closed · position 0 %", f"the shutter's retained state: {shutter}")
            mark = c.watcher.mark()
            page.driver.find_element("css selector", 'section[data-bridge="shed"] .cover '
                                     'button[aria-label="Open Shutter"]').click()
            c.watcher.wait_for(base + "card1/cover/shutter/set", "OPEN", mark)
        relay = 2 if query else 3
        page.click("bench", 2, relay)
        page.wait_relay("bench", 2, relay, "ON", lambda r: r["state"] == "ON" and not r["pending"])
        page.close()
        c.browsers.remove(page)
    expect(c.rings[0].relays() == [0x11, 0x17], f"the cards hold {c.rings[0].relays()}")


def the_picture_for_the_docs(c):
    # docs/web.png: a household's ring as its bridge's retained topics tell it (a real one's
    # port would be a test folder), on a desktop; copied by hand from the screenshots folder.
    c.start(ids=())
    base = "schaltix/house/"
    told = {
        "bridge/state": "online",
        "bridge/info": json.dumps({"version": release(), "port": "/dev/ttyUSB0",
                                   "line": "connected", "cards": 3, "mqtt": "5"}),
        "bridge/stats": json.dumps({"exchanges": 48210, "retries": 3, "median_answer_ms": 5.4}),
    }
    # With the rules a household's config gives: a pump and a mist that go off by themselves,
    # a heater's two stages one at a time, a garage door as a cover.
    rooms = (("Greenhouse", ["Pump", "Fan", "Mist", "Lamp", "Heater low", "Heater high", "Valve",
                             "Spare"], 0x19, [41, 12, 3, 220, 8, 15, 0, 0],
              {"interlock": [[5, 6]], "interlock_pause": 2, "max_on": {"1": 1800, "3": 600},
               "after_power_cut": "off"}),
             ("Garage", ["Door up", "Door down", "Light", "Socket", "Charger", "", "", ""], 0x04,
              [96, 95, 310, 4, 2, 0, 0, 0],
              {"interlock_pause": 0.5, "after_power_cut": "off",
               "covers": [{"name": "door", "open": 1, "close": 2, "travel": 18,
                           "device_class": "garage"}]}),
             ("Kitchen", ["Kettle", "Coffee", "Lights", "Blind", "", "", "", ""], 0x04,
              [52, 49, 180, 30, 0, 0, 0, 0], None))
    told["card2/cover/door"] = json.dumps({"state": "open", "position": 100})
    for n, (room, relays, on, counts, rules) in enumerate(rooms, 1):
        info = {"card": n, "name": room, "relays": relays}
        if rules:
            info["rules"] = rules
        told[f"card{n}/info"] = json.dumps(info)
        told[f"card{n}/availability"] = "online"
        told[f"card{n}/stats"] = json.dumps({"card": n, "switches": counts})
        for m in range(1, 9):
            told[f"card{n}/relay{m}"] = "ON" if on >> (m - 1) & 1 else "OFF"
    for levels, payload in told.items():
        c.watcher.publish(base + levels, payload, retain=True)
    page = c.open()
    wait_until(lambda: page.bridge("house") and len(page.bridge("house")["cards"]) == 3 and all(
        r["count"] for card in page.bridge("house")["cards"] for r in card["relays"]),
        "the house on the page")
    wait_until(lambda: [v["state"] for v in page.bridge("house")["cards"][1]["covers"]] ==
               ["open · position 100 %"], "the garage door open")
    # Something switched while the page looked: its time shows beside it.
    c.watcher.publish(base + "card2/relay4", "ON", retain=True)
    page.wait_relay("house", 2, 4, "the socket on", lambda r: r["state"] == "ON" and r["changed"])
    page.settle()
    text = page.js("return document.body.innerText")
    expect("/build" not in text and "/tests" not in text and "/work" not in text,
           "the picture shows a build or test folder")
    page.screenshot(os.path.join(c.screenshots, "web.png"))


def more_bridges_than_the_page_builds_are_left_out_in_words(c):
    # Anyone who may publish under the base topic can say a bridge exists: the page builds 64,
    # and says what it left out. The real one is among the first.
    c.start(cards=1, ids=("a-bench",))
    for b in range(70):
        c.watcher.publish(f"schaltix/fake{b:02}/bridge/state", "online", retain=True)
    page = c.open()
    left_out = lambda: page.js("const p = document.getElementById('left-out');"
                               "return p.hidden ? '' : p.textContent")
    # The retained topics may come over several frames: the line says fewer at first.
    said = wait_until(lambda: "7 more bridges" in left_out() and left_out(),
                      "the line saying what was left out")
    wait_until(lambda: len(page.snapshot()) == 64, "64 bridges on the page")
    expect("at most 64 bridges" in said, f"the page says {said!r}")
    wait_until(lambda: shown(page, "a-bench", 1), "the real bridge among them")
    page.click("a-bench", 1, 1)
    page.wait_relay("a-bench", 1, 1, "ON", lambda r: r["state"] == "ON" and not r["pending"])
    c.expect_no_console_errors(page)


FOCUSED = "return document.activeElement === arguments[0]"


def the_keyboard_alone_switches_a_relay_twice(c):
    # The card answers after 150 ms, so that the pending state is there to be seen.
    c.start(cards=1, card_args=["--wire", "--processing", "150"])
    ring = c.rings[0]
    for width, height, mobile in ((1280, 900, False), (390, 844, True)):
        page = c.open(width=width, height=height, mobile=mobile)
        wait_until(lambda: shown(page, "bench", 1), "the ring on the page")
        tab_to_relay_2_and_press_space_twice(page, ring)
        page.close()
        c.browsers.remove(page)


def tab_to_relay_2_and_press_space_twice(page, ring):
    target = page.relay_button("bench", 1, 2)
    page.js("document.activeElement && document.activeElement.blur()")
    # From the top of the page, Tab by Tab, as a keyboard user gets there.
    for _ in range(40):
        ActionChains(page.driver).send_keys(Keys.TAB).perform()
        if page.js(FOCUSED, target):
            break
    expect(page.js(FOCUSED, target), "Tab never reached relay 2's switch")
    for want, held in (("ON", 0x02), ("OFF", 0x00)):
        ActionChains(page.driver).send_keys(Keys.SPACE).perform()
        pending = page.wait_relay("bench", 1, 2, "pending or done",
                                  lambda r: r["pending"] or r["state"] == want)
        expect(page.js(FOCUSED, target), f"the focus left the switch while it was {pending}")
        page.wait_relay("bench", 1, 2, want, lambda r: r["state"] == want and not r["pending"])
        expect(page.js(FOCUSED, target), f"the focus left the switch once it was {want}")
        expect(ring.relays()[0] == held, f"the card holds {ring.relays()[0]:#x}")
    errors = page.errors()
    expect(not errors, f"the console holds errors: {errors}")


ROOMS = ["Greenhouse", "Garage", "Kitchen", "Cellar", "Attic", "Porch"]
THINGS = ["Lamp", "Fan", "Heater", "Door", "Pump", "Valve", "Socket", "Blind"]


def six_named_cards_and_a_search_for_one_relay(c):
    names = {n: (room, {m: f"{room} {thing}" for m, thing in enumerate(THINGS, 1)})
             for n, room in enumerate(ROOMS, 1)}
    names[1][1][6] = "Sprinkler"
    c.start(cards=6, names=names)
    for width, height, mobile in ((390, 844, True), (1280, 900, False)):
        page = c.open(width=width, height=height, mobile=mobile)
        wait_until(lambda: shown(page, "bench", 6), "the six cards on the page")
        search_the_six_cards(page)
        page.close()
        c.browsers.remove(page)


def search_the_six_cards(page):
    search = page.driver.find_element("id", "search")
    expect(search.get_attribute("type") == "search", "the search box is no search field")
    count = lambda: page.js("return document.getElementById('count').textContent")

    def visible():
        return [(card["title"], r["name"]) for card in page.bridge("bench")["cards"]
                for r in card["relays"] if r["shown"]]
    for typed, want, said in (
            ("sprinkler", [("Greenhouse", "Sprinkler")], "1 relay of 48 shown"),
            ("GARAGE", [("Garage", f"Garage {t}") for t in THINGS], "8 relays of 48 shown"),
            ("attic blind", [("Attic", "Attic Blind")], "1 relay of 48 shown"),
            ("nothing like it", [], "0 relays of 48 shown")):
        search.clear()
        search.send_keys(typed)
        wait_until(lambda: count() == said, f"the count for {typed!r} (it says {count()!r})")
        page.settle()
        expect(visible() == want, f"{typed!r} leaves {visible()} shown")
    search.clear()
    search.send_keys(" ")
    wait_until(lambda: count() == "48 relays", f"the count without a search: {count()!r}")
    expect(len(visible()) == 48, f"an empty search shows {len(visible())} relays")
    errors = page.errors()
    expect(not errors, f"the console holds errors: {errors}")


def folded_cards_and_bridges_stay_folded_in_this_browser(c):
    c.start(cards=3, ids=("bench", "lab"))
    page = c.open()
    for bridge_id in ("bench", "lab"):
        wait_until(lambda: shown(page, bridge_id, 3), f"bridge {bridge_id} on the page")
    fold = lambda sel: page.driver.find_element("css selector", sel)
    fold('article[aria-labelledby="b-bench-c2"] h3 .fold').click()
    fold('section[data-bridge="lab"] h2 .fold').click()

    def look():
        b = {x["id"]: x for x in page.snapshot()}
        return ([r["shown"] for r in b["bench"]["cards"][1]["relays"]],
                [r["shown"] for r in b["bench"]["cards"][0]["relays"]],
                [card["shown"] for card in b["lab"]["cards"]],
                page.js("return [...document.querySelectorAll('.fold')].map(f => f.getAttribute('aria-expanded'))"))
    folded_card, open_card, lab_cards, expanded = look()
    expect(not any(folded_card) and all(open_card) and not any(lab_cards),
           f"folding shows {folded_card}, {open_card}, {lab_cards}")
    expect(expanded.count("false") == 2, f"the fold buttons say {expanded}")
    # Another visit in the same browser: still folded.
    page.open(c.broker.url())
    for bridge_id in ("bench", "lab"):
        wait_until(lambda: page.bridge(bridge_id) and len(page.bridge(bridge_id)["cards"]) == 3,
                   f"bridge {bridge_id} again")
    expect(look()[:3] == (folded_card, open_card, lab_cards), f"after a reload: {look()}")
    fold('article[aria-labelledby="b-bench-c2"] h3 .fold').click()
    expect(all(look()[0]), "the card does not unfold")
    c.expect_no_console_errors(page)


def all_off_asks_first_then_switches_that_card_off(c):
    c.start(cards=2, card_args=["--state", "0x81"])
    page = c.open()
    wait_until(lambda: shown(page, "bench", 2), "the ring on the page")
    ring = c.rings[0]
    card = 'article[aria-labelledby="b-bench-c1"] '
    find = lambda sel: page.driver.find_element("css selector", card + sel)
    find(".alloff").click()
    question = find(".question")
    expect(question.is_displayed() and "all 8 relays of Card 1 off" in question.text,
           f"no question asked: {question.text!r}")
    find(".no").click()
    expect(find(".alloff").is_displayed() and not question.is_displayed(), "Cancel did not")
    find(".alloff").click()
    find(".yes").click()
    wait_until(lambda: all(r["state"] == "OFF" and not r["pending"]
                           for r in page.bridge("bench")["cards"][0]["relays"]),
               "card 1 all off on the page")
    expect(ring.relays() == [0x00, 0x81], f"the cards hold {ring.relays()}")
    expect(len(ring.switching_frames()) == 1,
           f"the line got {[f.hex() for f in ring.switching_frames()]}")
    c.expect_no_console_errors(page)


# A shed's card as its bridge's card1/info says its rules: a shutter on relays 1 (up) and 2
# (down), a gate's two ways on 3 and 4 that go one at a time, a pump on 5 that goes off after
# half an hour.
SHED_RULES = {"interlock": [[3, 4]], "interlock_pause": 0.5, "max_on": {"5": 1800},
              "after_power_cut": "off",
              "covers": [{"name": "shutter", "open": 1, "close": 2, "travel": 25,
                          "device_class": "shutter"}]}
SHED_RELAYS = ["Shutter up", "Shutter down", "Gate open", "Gate close", "Pump", "", "", ""]


def cover_of(page, bridge_id, name):
    b = page.bridge(bridge_id)
    found = [v for v in (b["cards"][0]["covers"] if b and b["cards"] else []) if v["name"] == name]
    return found[0] if found else None


def tell_the_shed(watcher):
    """Bridge "shed"'s retained topics, as a bridge that carries covers publishes them: its
    base topic."""
    base = "schaltix/shed/"
    told = {"bridge/state": "online",
            "bridge/info": json.dumps({"cards": 1, "line": "connected", "mqtt": "5"}),
            "card1/info": json.dumps({"card": 1, "name": "Shed", "relays": SHED_RELAYS,
                                      "rules": SHED_RULES}),
            "card1/availability": "online",
            "card1/cover/shutter": json.dumps({"state": "closed", "position": 0})}
    for m in range(1, 9):
        told[f"card1/relay{m}"] = "OFF"
    for levels, payload in told.items():
        watcher.publish(base + levels, payload, retain=True)
    return base


def an_interlock_a_limit_and_a_cover_as_the_bridge_says_them(c):
    # The running bridge carries an interlock and a limit, and says them in card1/info; a
    # cover's retained state and commands are told here by hand, on the topics the bridge
    # uses for them, beside a bridge "shed" whose info carries the cover.
    c.start(cards=1, names={1: ("Shed", {m: r for m, r in enumerate(SHED_RELAYS, 1) if r})},
            rules={1: "interlock = [[3, 4]]\ninterlock_pause = 0.5\nmax_on = { 5 = 1800 }\n"})
    base = tell_the_shed(c.watcher)
    page = c.open()
    b = wait_until(lambda: (lambda x: x if x and x["cards"][0]["groups"] else None)(
        shown(page, "bench", 1)), "the running bridge's card with its group")
    card = b["cards"][0]
    expect(card["groups"] == [{"label": "One at a time · 0.5 s pause between", "relays": [3, 4]}],
           f"the groups are {card['groups']}")
    limits = [r["limit"] for r in card["relays"]]
    expect(limits == ["", "", "", "", "off after 30 min", "", "", ""], f"the limits say {limits}")
    expect(card["covers"] == [] and all(r["shown"] for r in card["relays"]),
           "a card without covers shows a cover or hides a relay")
    # The gate's other way: the bridge switches the first off, pauses, then the second on.
    page.click("bench", 1, 3)
    page.wait_relay("bench", 1, 3, "ON", lambda r: r["state"] == "ON" and not r["pending"])
    page.click("bench", 1, 4)
    page.wait_relay("bench", 1, 4, "ON", lambda r: r["state"] == "ON" and not r["pending"])
    expect(page.relay("bench", 1, 3)["state"] == "OFF", "the group shows two on")
    expect(c.rings[0].relays()[0] == 0x08, f"the card holds {c.rings[0].relays()[0]:#x}")

    shutter = wait_until(lambda: cover_of(page, "shed", "shutter"), "the shutter on the page")
    expect(shutter["label"] == "Shutter" and shutter["state"] == "closed · position 0 %",
           f"the shutter shows {shutter}")
    expect([(x["text"], x["label"]) for x in shutter["buttons"]] ==
           [("▲", "Open Shutter"), ("■", "Stop Shutter"), ("▼", "Close Shutter")],
           f"the shutter's buttons are {shutter['buttons']}")
    expect("Shutter up ▲, Shutter down ▼ · 25 s travel" == shutter["about"],
           f"the shutter says {shutter['about']!r}")
    relays = page.bridge("shed")["cards"][0]["relays"]
    expect([r["shown"] for r in relays] == [False, False] + [True] * 6,
           f"the shutter's relays are shown as relays: {[r['shown'] for r in relays]}")
    # Each button sends its word; the state the bridge publishes then shows.
    button = lambda label: page.driver.find_element(
        "css selector", f'section[data-bridge="shed"] .cover button[aria-label="{label}"]')
    topic = base + "card1/cover/shutter/set"
    mark = c.watcher.mark()
    button("Open Shutter").click()
    c.watcher.wait_for(topic, "OPEN", mark)
    wait_until(lambda: cover_of(page, "shed", "shutter")["buttons"][0]["pending"], "▲ pending")
    c.watcher.publish(base + "card1/cover/shutter",
                      json.dumps({"state": "opening", "position": 40}), retain=True)
    opening = wait_until(lambda: (lambda v: v if v["state"] == "opening · position 40 %" and
                                  not v["buttons"][0]["pending"] else None)(
        cover_of(page, "shed", "shutter")), "the shutter opening at 40 %")
    expect(not opening["error"], f"the shutter says {opening['error']!r}")
    # From the keyboard: Tab from ▲ to ■, Space; Tab to ▼, Enter.
    focused = "return document.activeElement && document.activeElement.getAttribute('aria-label')"
    for key, label, word in ((Keys.SPACE, "Stop Shutter", "STOP"),
                             (Keys.ENTER, "Close Shutter", "CLOSE")):
        ActionChains(page.driver).send_keys(Keys.TAB).perform()
        expect(page.js(focused) == label, f"Tab reached {page.js(focused)!r}, not {label!r}")
        mark = c.watcher.mark()
        ActionChains(page.driver).send_keys(key).perform()
        c.watcher.wait_for(topic, word, mark)
    sent = [m.text() for m in c.watcher.since(0, topic)]
    expect(sent == ["OPEN", "STOP", "CLOSE"], f"the page sent {sent}")
    expect(not any(m.retain for m in c.watcher.since(0, topic)), "a cover command was retained")
    c.watcher.publish(base + "card1/cover/shutter",
                      json.dumps({"state": "stopped", "position": None}), retain=True)
    wait_until(lambda: cover_of(page, "shed", "shutter")["state"] == "stopped · position unknown",
               "the shutter stopped, its position unknown")
    phone = c.browser(width=390, height=844, mobile=True, dark=True)
    phone.open(c.broker.url())
    wait_until(lambda: cover_of(phone, "shed", "shutter") and shown(phone, "bench", 1),
               "the shutter on the phone")
    for p, where, picture in ((page, "the page", "rules-and-covers.png"),
                              (phone, "the dark phone", "rules-and-covers-phone-dark.png")):
        p.settle()
        violations = p.axe_violations(os.path.dirname(c.page))
        expect(not violations, f"axe-core on {where} with a group and a cover: {violations}")
        p.js("document.querySelector('section[data-bridge=\"shed\"]').scrollIntoView()")
        p.settle()
        p.screenshot(os.path.join(c.screenshots, picture))
        c.expect_no_console_errors(p)


def a_real_bridges_cover_runs_from_the_page(c):
    # The same control against a bridge that drives the cover on the card: ▼ runs the close
    # relay the whole travel and a tenth, after which the page knows the shutter closed; ▲
    # then ■ runs the open relay and stops it, with a position between.
    c.start(cards=1, names={1: ("Shed", {1: "Shutter up", 2: "Shutter down"})},
            rules={1: "[card.1.cover.shutter]\nopen = 1\nclose = 2\ntravel = 2\n"})
    page = c.open()
    shutter = wait_until(lambda: cover_of(page, "bench", "shutter"), "the shutter on the page")
    expect(shutter["state"] == "stopped · position unknown", f"the shutter shows {shutter}")
    button = lambda label: page.driver.find_element(
        "css selector", f'section[data-bridge="bench"] .cover button[aria-label="{label}"]')
    ring = c.rings[0]
    button("Close Shutter").click()
    wait_until(lambda: ring.relays()[0] & 3 == 2, "relay 2 on and relay 1 off")
    wait_until(lambda: cover_of(page, "bench", "shutter")["state"].startswith("closing"),
               "the page showing the shutter closing")
    wait_until(lambda: cover_of(page, "bench", "shutter")["state"] == "closed · position 0 %",
               "the page showing the shutter closed")
    expect(ring.relays()[0] & 3 == 0, f"the card holds {ring.relays()[0]:#x} once closed")
    button("Open Shutter").click()
    wait_until(lambda: ring.relays()[0] & 3 == 1, "relay 1 on and relay 2 off")
    button("Stop Shutter").click()
    wait_until(lambda: ring.relays()[0] & 3 == 0, "both relays off")
    stopped = wait_until(lambda: (lambda v: v if v["state"].startswith("stopped · position ")
                                  and "unknown" not in v["state"] else None)(
        cover_of(page, "bench", "shutter")), "the page showing where the shutter stopped")
    expect(not stopped["error"], f"the shutter says {stopped['error']!r}")
    held = [item[len("relays="):] for line in ring._log_text().splitlines()
            for item in line.split() if item.startswith("relays=")]
    expect(held and not [v for v in held if int(v.split(",")[0], 16) & 3 == 3],
           f"the card had both of the shutter's relays on: {held}")
    c.expect_no_console_errors(page)


FRAMING = """<!doctype html><html lang="en"><head><title>Another site</title></head><body>
<iframe src="{url}" title="the relays" style="width: 1200px; height: 800px"></iframe>
</body></html>"""


def inside_another_sites_frame_the_page_switches_nothing(c):
    c.start(cards=1)
    # Another site: a server of its own on another port is another origin.
    other = Site(FRAMING.format(url=c.broker.url()))
    try:
        page = c.browser()
        page.driver.get(other.url)
        frame = page.driver.find_element("css selector", "iframe")
        page.driver.switch_to.frame(frame)
        note = wait_until(lambda: page.js("const n = document.getElementById('framed');"
                                          "return n && !n.hidden && n.textContent"),
                          "the page to say why it does nothing in a frame")
        expect("another site" in note, f"the page says {note!r}")
        link = page.driver.find_element("css selector", "#framed a")
        expect(link.get_attribute("href") == c.broker.url() and
               link.get_attribute("target") == "_blank", "no way to open the page by itself")
        expect(not page.js("return document.querySelectorAll('button').length"),
               "the framed page has buttons")
        expect(not page.js("return !!(window.Schaltix && Schaltix.app)"),
               "the framed page started its connection")
        page.driver.switch_to.default_content()
        # Clicks all over the frame, where relays would be.
        for x, y in ((-500, -300), (-200, -200), (0, 0), (300, 100)):
            ActionChains(page.driver).move_to_element_with_offset(frame, x, y).click().perform()
        log = open(c.broker.log_path).read()
        expect("schaltix-web-" not in log, "the framed page connected to the broker")
        expect(not c.rings[0].switching_frames(), "the framed page switched")
        # The same page by itself works.
        page.driver.get(c.broker.url())
        wait_until(lambda: shown(page, "bench", 1), "the page by itself")
    finally:
        other.close()


class Site:
    """Another web site on 127.0.0.1: one page, on a port of its own."""

    def __init__(self, html):
        import http.server
        import threading
        body = html.encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def the_page_can_be_added_to_a_home_screen(c):
    c.start(cards=1)
    page = c.open()
    wait_until(lambda: shown(page, "bench", 1), "the ring on the page")
    # Chromium's own reading of the manifest the page links, as it would add it.
    manifest = page.driver.execute_cdp_cmd("Page.getAppManifest", {})
    expect(manifest.get("url", "").endswith("/manifest.webmanifest"), f"no manifest: {manifest}")
    expect(not manifest.get("errors"), f"the manifest's errors: {manifest.get('errors')}")
    data = json.loads(manifest["data"])
    theme = page.js("return document.querySelector('meta[name=theme-color]').content")
    expect(data["name"] and data["display"] == "standalone" and data["theme_color"] == theme,
           f"the manifest says {data}, the page's theme colour {theme}")
    sizes = page.driver.execute_async_script("""
        const [icons, done] = [arguments[0], arguments[arguments.length - 1]];
        Promise.all(icons.map(i => new Promise(ok => {
          const img = new Image();
          img.onload = () => ok(`${img.naturalWidth}x${img.naturalHeight}`);
          img.onerror = () => ok('broken: ' + i.src);
          img.src = i.src;
        }))).then(done);""", data["icons"])
    expect(sorted(sizes) == sorted(i["sizes"] for i in data["icons"]) and "192x192" in sizes
           and "512x512" in sizes, f"the icons are {sizes}")
    workers = page.driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "navigator.serviceWorker.getRegistrations().then(r => done(r.length))")
    expect(workers == 0, f"{workers} service workers")
    c.expect_no_console_errors(page)


CASES = {f.__name__: f for f in (
    loads_and_shows_the_ring,
    a_click_switches_once_and_shows_the_confirmed_state,
    a_pulse_and_an_error_reply,
    a_change_behind_the_bridge_shows_within_two_polls,
    a_killed_bridge_greys_out_and_comes_back_live,
    the_broker_restarts_and_the_page_comes_back_by_itself,
    a_wrong_password_is_said_in_words,
    a_read_only_user_sees_all_and_switches_nothing,
    two_bridges_on_one_broker_are_both_shown,
    names_and_figures_as_the_bridge_publishes_them,
    a_ring_of_255_cards_renders_at_once,
    twenty_bridges_render_at_once,
    screenshots_of_a_phone_and_a_desktop,
    on_aedes_the_named_relay_shows_and_a_click_switches_it,
    on_rabbitmq_the_page_asks_for_each_topic_by_name,
    the_picture_for_the_docs,
    axe_finds_nothing_in_any_state_the_page_can_be_in,
    more_bridges_than_the_page_builds_are_left_out_in_words,
    the_keyboard_alone_switches_a_relay_twice,
    six_named_cards_and_a_search_for_one_relay,
    folded_cards_and_bridges_stay_folded_in_this_browser,
    all_off_asks_first_then_switches_that_card_off,
    an_interlock_a_limit_and_a_cover_as_the_bridge_says_them,
    a_real_bridges_cover_runs_from_the_page,
    inside_another_sites_frame_the_page_switches_nothing,
    the_page_can_be_added_to_a_home_screen,
)}
