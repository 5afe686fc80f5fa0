#!/usr/bin/env python3
"""What schaltix-mqtt leaves on a broker for Home Assistant, in each discovery form: a private
mosquitto on 127.0.0.1, the virtual ring of N cards, the bridge started once in each form;
then every retained message is read back with a subscription of its own, and counted and
weighed (topic and payload), the discovery configs apart from the bridge's own topics. Also
what goes out again at each connection and each Home Assistant start (the configs alone),
and at the first one of a run (with the hand-over from the other form).

    bench/discovery_bench.py [--cards 3 --cards 255] [--program build/native/src/schaltix-mqtt]

Not a test: it prints a Markdown table."""

import argparse
import os
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "mqtt"))

import paho.mqtt.client as mqtt  # noqa: E402
from harness import LIMIT, Bridge, Broker, Ring, Watcher, wait_until  # noqa: E402


def held(broker):
    """Every retained message, topic -> payload; the probe after the subscription comes back
    once all of them have."""
    found, done = {}, threading.Event()
    client = mqtt.Client(client_id=f"held-{time.monotonic_ns()}", protocol=mqtt.MQTTv311)

    def connected(cl, userdata, flags, rc):
        cl.subscribe([("#", 1)])
        cl.publish("probe/held", b"", qos=1)

    def message(cl, userdata, m):
        if m.topic == "probe/held":
            done.set()
        elif m.retain:
            found[m.topic] = m.payload
    client.on_connect, client.on_message = connected, message
    client.connect("127.0.0.1", broker.port)
    client.loop_start()
    if not done.wait(LIMIT):
        raise SystemExit("the probe did not come back")
    client.loop_stop()
    client.disconnect()
    return found


def weigh(messages):
    return len(messages), sum(len(t) + len(p) for t, p in messages)


def measure(program, card, work, cards, form):
    broker = Broker(work)
    broker.start()
    ring = Ring(card, work, cards=cards)
    ring.start()
    watcher = Watcher(broker)
    bridge = Bridge(program, work, f"mqtt://127.0.0.1:{broker.port}", ring,
                    args=["--id", "bench", "--poll", "0", "--discovery", form])
    try:
        bridge.start()
        last = (f"homeassistant/device/schaltix_bench_c{cards}/config" if form == "entity" else
                f"homeassistant/switch/schaltix_bench_c{cards}_r8/config")
        watcher.wait_for(last, b"", limit=60)  # the last card's hand-over is over
        wait_until(lambda: watcher.since(0, f"schaltix/bench/card{cards}/relay8"),
                   "the last card's state", 60)
        first = [(m.topic, m.payload) for m in watcher.since(0)
                 if m.topic.startswith("homeassistant/")]
        mark = watcher.mark()
        watcher.publish("homeassistant/status", "online")
        watcher.wait_for(f"homeassistant/device/schaltix_bench_c{cards}/config" if form == "device"
                         else f"homeassistant/switch/schaltix_bench_c{cards}_r8/config",
                         mark=mark, limit=60)
        again = [(m.topic, m.payload) for m in watcher.since(mark)
                 if m.topic.startswith("homeassistant/") and m.payload
                 and m.topic != "homeassistant/status"]
        everything = held(broker)
        configs = [(t, p) for t, p in everything.items() if t.startswith("homeassistant/")]
        return {"held": weigh(list(everything.items())), "configs": weigh(configs),
                "again": weigh(again), "first": weigh(first)}
    finally:
        bridge.stop()
        watcher.close()
        ring.stop()
        broker.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cards", type=int, action="append")
    parser.add_argument("--program", default=os.path.join(ROOT, "build/native/src/schaltix-mqtt"))
    parser.add_argument("--card",
                        default=os.path.join(ROOT, "build/native/tools/virtual-card/virtual-card"))
    args = parser.parse_args()
    print("| cards | form | configs held | their bytes | share of all retained bytes | "
          "at each connection | at the first of a run |")
    print("|---|---|---|---|---|---|---|")
    for cards in args.cards or [3, 255]:
        for form in ("entity", "device"):
            with tempfile.TemporaryDirectory() as work:
                r = measure(args.program, args.card, work, cards, form)
            n, size = r["configs"]
            share = 100 * size / r["held"][1]
            print(f"| {cards} | {form} | {n} | {size:,} | {share:.0f} % | "
                  f"{r['again'][0]} messages, {r['again'][1]:,} bytes | "
                  f"{r['first'][0]} messages, {r['first'][1]:,} bytes |")


if __name__ == "__main__":
    main()
