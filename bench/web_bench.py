#!/usr/bin/env python3
"""The web page's benchmark, in one run on the wire-timed virtual card (--wire: 19200 baud),
through a private mosquitto that serves the page, in headless Chromium:

  click    a relay's button clicked until the page has the confirmed state (its reply or
           state topic), and until the frame that draws it, as the page's performance.now()
           tells; median of 50
  floor    the line and the broker: the exchange written straight to the card (no bridge, no
           broker), plus the page's own round trip through the broker (a QoS 1 message to a
           topic it reads), to its arrival and to the frame after it
  render   655 cards (5,240 relays) of three bridges, as their retained topics tell, from the
           page's connection to the frame that shows every card with its states, and the
           longest frame the page wrote; median of 5 loads

    bench/web_bench.py [--samples 50] [--program build/native/src/schaltix-mqtt] [--readme]

Not a test: the figures depend on the machine. Prints a Markdown table."""

import argparse
import datetime
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "web"))
sys.path.insert(0, HERE)

import paho.mqtt.client as paho  # noqa: E402

from browser import Browser, WebBroker  # noqa: E402
from harness import LIMIT, Ring, wait_until  # noqa: E402
from report import replace_block  # noqa: E402
from mqtt_bench import Floor, mosquitto_version  # noqa: E402

# The page's round trip through the broker: publish, then the message back, then a frame.
ECHO = """
const [samples, done] = [arguments[0], arguments[arguments.length - 1]];
const client = Schaltix.app.client;
const topic = Schaltix.app.replyTopic + '/echo';
const arrived = [], drawn = [];
let started = 0;
client.on('message', (t) => {
  if (t !== topic) return;
  const at = performance.now() - started;
  requestAnimationFrame(() => {
    arrived.push(at);
    drawn.push(performance.now() - started);
    // The next one at any moment of a frame, as a click comes, not locked to its start.
    if (arrived.length < samples) setTimeout(next, Math.random() * 17); else done({arrived, drawn});
  });
});
const next = () => { started = performance.now(); client.publish(topic, 'x', {qos: 1}); };
client.subscribe(topic, {qos: 1}, next);
"""

# To the frame that shows every card with a known state of each relay, from the connection.
RENDERED = """
const [cards, done] = [arguments[0], arguments[arguments.length - 1]];
const check = () => {
  const shown = document.querySelectorAll('article.card:not([hidden])').length;
  const known = document.querySelectorAll('button.switch[data-state="ON"],'
                                          + 'button.switch[data-state="OFF"]').length;
  if (shown === cards && known === cards * 8 && Schaltix.app.marks.connected) {
    const marks = Schaltix.app.marks;
    done({shown: performance.now() - marks.connected, longest: Schaltix.app.view.longestFlushMs,
          messages: marks.lastMessage - marks.connected});
  } else requestAnimationFrame(check);
};
check();
"""
RING_SIZES = (("house", 255), ("barn", 255), ("shed", 145))

BEGIN = "<!-- performance-web:begin -->"
END = "<!-- performance-web:end -->"


def ms(value):
    return f"{value:.2f}"


def tell_rings(broker):
    """Three bridges' retained topics, said by hand: what 655 cards would publish."""
    client = paho.Client(client_id="bench-teller", protocol=paho.MQTTv311)
    client.connect("127.0.0.1", broker.port)
    client.loop_start()
    for bridge_id, cards in RING_SIZES:
        base = f"schaltix/{bridge_id}/"
        client.publish(base + "bridge/state", "online", qos=0, retain=True)
        client.publish(base + "bridge/info", json.dumps({"cards": cards, "line": "connected"}),
                       qos=0, retain=True)
        for n in range(1, cards + 1):
            client.publish(base + f"card{n}/availability", "online", qos=0, retain=True)
            client.publish(base + f"card{n}/info", json.dumps(
                {"card": n, "name": f"{bridge_id} {n}", "relays": [f"R{m}" for m in range(1, 9)]}),
                qos=0, retain=True)
            for m in range(1, 9):
                client.publish(base + f"card{n}/relay{m}", "ON" if (n + m) % 3 == 0 else "OFF",
                               qos=0, retain=True)
    # In order on one connection: once this is acknowledged, everything before it is held.
    client.publish("bench/told", "", qos=1).wait_for_publish(LIMIT)
    client.loop_stop()
    client.disconnect()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=50)
    parser.add_argument("--readme", action="store_true", help="write the table into docs/DEVELOPING.md")
    parser.add_argument("--program", default=os.path.join(ROOT, "build/native/src/schaltix-mqtt"))
    parser.add_argument("--card",
                        default=os.path.join(ROOT, "build/native/tools/virtual-card/virtual-card"))
    parser.add_argument("--page", default=os.path.join(ROOT, "build/native/web/www"))
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="web-bench-")
    broker = WebBroker(work, args.page)
    broker.start()
    rings, bridge, page = [], None, None
    try:
        folder = os.path.join(work, "floor")
        os.makedirs(folder)
        floor_ring = Ring(args.card, folder, extra=["--wire"])
        floor_ring.start()
        rings.append(floor_ring)
        straight = Floor(floor_ring.link)
        for i in range(args.samples):
            straight.sample(i)
        straight.close()
        line = statistics.median(straight.times) * 1000

        folder = os.path.join(work, "bridge")
        os.makedirs(folder)
        ring = Ring(args.card, folder, extra=["--wire"])
        ring.start()
        rings.append(ring)
        bridge = subprocess.Popen(
            [args.program, "--broker", f"mqtt://127.0.0.1:{broker.port}", "--id", "bench",
             "--poll", "0", "--no-discovery", ring.link],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        page = Browser(work)
        page.open(broker.url())
        wait_until(lambda: page.relay("bench", 1, 1) and
                   page.relay("bench", 1, 1)["state"] == "OFF", "the page to show the ring")
        for i in range(args.samples):
            # Straight at the button, at any moment of a frame, as a hand clicks.
            page.relay_button("bench", 1, 1).click()
            wait_until(lambda: len(page.js("return Schaltix.app.timings")) == i + 1,
                       "the confirmed state on the page")
        timings = page.js("return Schaltix.app.timings")
        echo = page.driver.execute_async_script(ECHO, args.samples)
        version = page.driver.capabilities.get("browserVersion", "?")
        page.close()
        page = None

        tell_rings(broker)
        total = 1 + sum(cards for _, cards in RING_SIZES)  # the bench bridge's card too
        renders = []
        for _ in range(5):
            page = Browser(work)
            page.open(broker.url())
            renders.append(page.driver.execute_async_script(RENDERED, total))
            page.close()
            page = None
    finally:
        if page:
            page.close()
        if bridge:
            bridge.terminate()
            bridge.wait(timeout=30)
        for r in rings:
            r.stop()
        broker.stop()

    confirmed = statistics.median(t["confirmed"] for t in timings)
    drawn = statistics.median(t["drawn"] for t in timings)
    echo_arrived = statistics.median(echo["arrived"])
    echo_drawn = statistics.median(echo["drawn"])
    floor_confirmed = line + echo_arrived
    floor_drawn = line + echo_drawn
    met = "met" if drawn - floor_drawn <= 5 else "**missed**"
    shown = statistics.median(r["shown"] for r in renders)
    longest = statistics.median(r["longest"] for r in renders)
    messages = statistics.median(r["messages"] for r in renders)
    render_met = "met" if shown < 600 else "**missed**"
    table = "\n".join([
        f"Made with `bench/web_bench.py --samples {args.samples}` on {datetime.date.today()}: "
        f"headless Chromium {version}, mosquitto {mosquitto_version()} (WebSockets), "
        f"{os.cpu_count()} CPUs.",
        "",
        "|  | the page | floor: line + broker | goal |",
        "|---|---|---|---|",
        f"| click to the confirmed state in the page: median of {args.samples} | "
        f"{ms(confirmed)} ms | {ms(floor_confirmed)} ms ({ms(line)} + {ms(echo_arrived)}) |  |",
        f"| click to the frame that shows it: median of {args.samples} | {ms(drawn)} ms | "
        f"{ms(floor_drawn)} ms ({ms(line)} + {ms(echo_drawn)}) | at most 5 ms above the "
        f"floor: {met} |",
        f"| {total} cards drawn, from the connection to the frame with every state: median of "
        f"{len(renders)} loads | {shown:.0f} ms (the last message at {messages:.0f} ms; longest "
        f"frame {longest:.0f} ms) |  | "
        f"under 600 ms: {render_met} |",
    ])
    print(table)
    if args.readme:
        replace_block(os.path.join(ROOT, "docs", "DEVELOPING.md"), BEGIN, END, table)
    return 0


if __name__ == "__main__":
    sys.exit(main())
