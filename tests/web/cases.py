"""The web page's cases, one function each: a private mosquitto serving the page, the virtual
ring and the bridge, and headless Chromium looking at the page as a user would."""

import json
import os
import re
import signal
import time

from browser import Browser, WebBroker
from harness import Bridge, Ring, Watcher, expect, wait_until

PASSWORD = "b-9ass"  # the bridge's and the watcher's login where the broker wants one


class Case:
    def __init__(self, program, card, page, work, screenshots):
        self.program, self.card, self.page = program, card, page
        self.work, self.screenshots = work, screenshots
        self.broker = self.watcher = None
        self.rings, self.bridges, self.browsers = [], [], []

    def start(self, cards=1, ids=("bench",), users=None, acl=None, card_args=()):
        self.broker = WebBroker(self.work, self.page, users=users, acl=acl)
        self.broker.start()
        login = ["--username", "bridge", "--password-file", self._password_file()] if users else []
        login_for_watcher = {"username": "bridge", "password": PASSWORD} if users else {}
        self.watcher = Watcher(self.broker, **login_for_watcher)
        for bridge_id in ids:
            folder = os.path.join(self.work, bridge_id)
            os.makedirs(folder, exist_ok=True)
            ring = Ring(self.card, folder, cards=cards, extra=card_args)
            ring.start()
            bridge = Bridge(self.program, folder, f"mqtt://127.0.0.1:{self.broker.port}", ring,
                            args=["--id", bridge_id, "--poll", "0.5", "--no-discovery", *login])
            bridge.start()
            self.rings.append(ring)
            self.bridges.append(bridge)
        for bridge_id in ids:
            self.wait_published(bridge_id, cards)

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
        # The page's own default, or the bridge's (card<N>/info) once it names its cards.
        expect(card["title"] in (f"Card {n}", f"bench card {n}"),
               f"card {n} is called {card['title']!r}")
        expect([r["name"] for r in card["relays"]] == [f"Relay {m}" for m in range(1, 9)],
               f"card {n}'s relays are called {[r['name'] for r in card['relays']]}")
        # 9: relays 1 and 4 on.
        expect([r["pressed"] for r in card["relays"]] ==
               ["true", "false", "false", "true", "false", "false", "false", "false"],
               f"card {n} shows {[r['state'] for r in card['relays']]}")
        expect(not any(r["disabled"] for r in card["relays"]), f"card {n} cannot be switched")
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
    duration.send_keys("0.4")
    page.click("bench", 1, 5, "pulse")
    page.wait_relay("bench", 1, 5, "ON by the pulse", lambda r: r["state"] == "ON")
    page.wait_relay("bench", 1, 5, "OFF after the pulse", lambda r: r["state"] == "OFF")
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
    # The refusal is that control's: the others stay usable, and say their own. (mosquitto
    # 2.0.11 drops a WebSockets client whose PUBLISH it refused; the page connects again by
    # itself, and what it said beside the control stays.)
    card = wait_until(lambda: (lambda k: k if not any(x["disabled"] or x["pulseDisabled"]
                                                      for x in k["relays"]) else None)(
        page.bridge("bench")["cards"][0]), "card 1's other controls usable")
    expect("not authorized" in card["relays"][1]["error"], f"relay 2 says {card['relays'][1]}")
    expect(not any(x["error"] for x in card["relays"][2:]), f"other relays say {card['relays']}")
    page.click("bench", 1, 3, "pulse")
    r = page.wait_relay("bench", 1, 3, "the broker's refusal", lambda r: r["error"])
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
    c.start(cards=3, ids=("bench", "lab"), card_args=["--state", "0x25"])
    for name, size, mobile, dark in (("phone", (390, 844), True, False),
                                     ("desktop", (1280, 900), False, False),
                                     ("desktop-dark", (1280, 900), False, True)):
        page = c.browser(width=size[0], height=size[1], mobile=mobile, dark=dark)
        page.open(c.broker.url())
        for bridge_id in ("bench", "lab"):
            wait_until(lambda: shown(page, bridge_id, 3), f"bridge {bridge_id} on the page")
        page.js("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")
        width = page.js("return document.documentElement.scrollWidth")
        wide = page.js("return [...document.querySelectorAll('body *')].filter(e => "
                       "e.getBoundingClientRect().right > innerWidth + 1).slice(0, 5)"
                       ".map(e => e.tagName + '.' + e.className + ' ' + e.getBoundingClientRect().right)")
        expect(width <= size[0] and not wide,
               f"the {name} page is {width} px wide, wider than its window: {wide}")
        if mobile:
            # One column: every card as wide as the others, one under the other.
            lefts = page.js("return [...document.querySelectorAll('article.card')]"
                            ".map(a => a.getBoundingClientRect().left)")
            expect(len(set(lefts)) == 1, f"the phone shows cards side by side: {lefts}")
            height = page.js("return document.querySelector('button.switch')"
                             ".getBoundingClientRect().height")
            expect(height >= 44, f"a relay's button is {height} px high on the phone")
        path = os.path.join(c.screenshots, f"{name}.png")
        page.screenshot(path)
        print("saved", path)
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
)}
