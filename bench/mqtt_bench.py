#!/usr/bin/env python3
"""schaltix-mqtt's benchmark, in one run on the wire-timed virtual card (--wire: 19200 baud)
through a private mosquitto on 127.0.0.1:

  line     the exchange written straight to the card: one relay command, 8 bytes on the
           wire and the card's own time, no broker, no bridge
  broker   the same publish of .../card1/relay1/set and the same retained answer (the card's
           state, then the relay's) through bench/mqtt-echo, a client that only echoes: the
           broker and one libmosquitto client, no card
  latency  publishing .../card1/relay1/set until the new retained state comes back, median
           and 95th percentile, for schaltix-mqtt and for bench/py_bridge.py; what a bridge
           takes above line + broker is its own cost
  burst    300 relay commands published at once, until the card holds the last
  cost     CPU seconds and peak resident memory of each bridge over all of the above
  turns    the longest turn of schaltix-mqtt's loop (bridge/stats' longest_turn_ms) on rings
           of 1, 32 and 255 cards, idle (a poll a second) and under 50 commands a second

    bench/mqtt_bench.py [--samples 200] [--program build/native/src/schaltix-mqtt]
                        [--before NAME=OTHER-BUILD/src/schaltix-mqtt ...] [--readme]
                        [--turns-only] [--turn-seconds 10] [--turn-rounds 3]

Each --before adds a column for another build of schaltix-mqtt, in the same broker and turns.
Not a test: the figures depend on the machine. Prints a Markdown table."""

import argparse
import datetime
import json
import os
import platform
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "mqtt"))

import paho.mqtt.client as mqtt  # noqa: E402
from harness import Broker, Ring  # noqa: E402
from report import replace_block  # noqa: E402


def frame(command, address, data):
    return bytes([command, address, data, command ^ address ^ data])


class Floor:
    """The straight exchange: set relay 1 on or off, read the card's 4-byte answer."""

    def __init__(self, device):
        self.fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        attrs = termios.tcgetattr(self.fd)
        attrs[4] = attrs[5] = termios.B19200
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
        self.exchange(frame(1, 1, 1), 8)  # the setup: the card's answer and the frame passed on
        self.times = []

    def exchange(self, data, want):
        os.write(self.fd, data)
        got = b""
        while len(got) < want:
            ready, _, _ = select.select([self.fd], [], [], 2)
            if not ready:
                raise RuntimeError("the card did not answer")
            got += os.read(self.fd, want - len(got))
        return got

    def sample(self, i):
        start = time.perf_counter()
        self.exchange(frame(6 if i % 2 == 0 else 7, 1, 1), 4)
        self.times.append(time.perf_counter() - start)

    def close(self):
        os.close(self.fd)


class Client:
    """A client of the broker that publishes commands and waits for the states they bring."""

    def __init__(self, port, base):
        self.base = base
        self.times = []
        self.cond = threading.Condition()
        self.last = {}
        self.at = {}
        self.client = mqtt.Client(client_id="bench-" + base.replace("/", "-"),
                                  protocol=mqtt.MQTTv5)
        self.client.on_message = self._message
        connected = threading.Event()
        self.client.on_connect = lambda c, u, f, rc, p=None: (
            c.subscribe(base + "card1/+", qos=1), connected.set())
        self.client.connect("127.0.0.1", port)
        # Nagle's wait would hold a command back behind the last acknowledgement.
        self.client.socket().setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.client.loop_start()
        connected.wait(10)

    def _message(self, client, userdata, m):
        with self.cond:
            self.last[m.topic] = m.payload
            self.at[m.topic] = time.perf_counter()
            self.cond.notify_all()

    def wait_state(self, relay, state, limit=30):
        topic = f"{self.base}card1/relay{relay}"
        with self.cond:
            if not self.cond.wait_for(lambda: self.last.get(topic) == state, limit):
                raise RuntimeError(f"{topic} never became {state!r}")
            return self.at[topic]

    def wait_newer(self, topic, since, limit=30):
        topic = self.base + topic
        with self.cond:
            if not self.cond.wait_for(lambda: self.at.get(topic, 0) > since, limit):
                raise RuntimeError(f"nothing new on {topic}")
            return self.last[topic]

    def command(self, relay, state):
        self.client.publish(f"{self.base}card1/relay{relay}/set", state, qos=1)

    def sample(self, i):
        state = b"ON" if i % 2 == 0 else b"OFF"
        start = time.perf_counter()
        self.command(1, state)
        self.times.append(self.wait_state(1, state) - start)

    def burst(self, count=300):
        self.wait_state(8, b"OFF")
        start = time.perf_counter()
        for i in range(count - 1):
            self.command(i % 7 + 1, b"ON" if (i // 7) % 2 == 0 else b"OFF")
        self.command(8, b"ON")
        return self.wait_state(8, b"ON") - start

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def cost(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / ticks
    with open(f"/proc/{pid}/status") as f:
        peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    return cpu, peak / 1024


class Runner:
    """One program under the bench (a bridge, or the echo) with its client of the broker."""

    def __init__(self, label, command, port, base, held=False):
        self.label = label
        self.held = [] if held else None
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.client = Client(port, base)
        self.client.wait_state(1, b"OFF")
        self.times = self.client.times
        self.burst = None

    def sample(self, i):
        start = time.perf_counter()
        self.client.sample(i)
        if self.held is not None:
            # The held echo's time, less what it held the answer.
            self.held.append(int(self.client.wait_newer("card1/held", start)) / 1e6)
            self.times[-1] -= self.held[-1]

    def finish(self):
        self.cpu, self.rss = cost(self.process.pid)
        self.client.close()
        self.process.terminate()
        self.process.wait(timeout=30)


def interleaved(targets, samples):
    """One sample of each target a round, the one that goes first changing from round to round,
    so that a change in the machine's load over the run falls on all of them alike."""
    for i in range(samples):
        for k in range(len(targets)):
            # What the last one still does after its answer (acknowledgements, the Python
            # bridge's other states) is over before the next one is timed.
            time.sleep(SETTLE)
            targets[(i + k) % len(targets)].sample(i)


SETTLE = float(os.environ.get("SETTLE", "0.002"))
BEGIN = "<!-- performance-mqtt:begin -->"
END = "<!-- performance-mqtt:end -->"
MIB = 1024 * 1024


def p95(times):
    return statistics.quantiles(times, n=20)[18]


def met(ok):
    return "met" if ok else "**missed**"


def report(args, floor_times, echo, held, bridges):
    """The table of docs/DEVELOPING.md. The goals: the bridge's own cost (its time above line + broker) at
    most a quarter of the Python bridge's, median; the burst in at most half the Python
    bridge's time; under 8 MiB resident; under a quarter of its CPU. The broker's part is the
    held echo's (it meets the broker as a bridge does, after the line's time); the echo at once
    is shown beside it."""
    python = bridges[-1]
    ours = bridges[0]
    stat = {"median": statistics.median, "p95": p95}
    line = {k: f(floor_times) for k, f in stat.items()}
    at_once = {k: f(echo.times) for k, f in stat.items()}
    broker = {k: f(held.times) for k, f in stat.items()}
    both = {k: line[k] + broker[k] for k in line}

    def own(bridge, k, under=both):
        return stat[k](bridge.times) - under[k]

    blank = "  |" * 4 + " "
    names = [f"`{b.label}`" for b in bridges]
    lines = [
        f"Made with `bench/mqtt_bench.py --samples {args.samples} --readme` on "
        f"{datetime.date.today()}: {platform.system()} {platform.release()}, "
        f"mosquitto {mosquitto_version()}, Python {platform.python_version()}, "
        f"paho-mqtt {mqtt_version()}, {os.cpu_count()} CPUs.",
        "",
        "|  | line | broker: echo held | echo at once | line + broker | " + " | ".join(names) +
        " | goal |",
        "|---|---|---|---|---|" + "---|" * len(bridges) + "---|",
    ]
    for k, words in (("median", f"median of {args.samples}"), ("p95", "95th percentile")):
        lines.append(
            f"| `relay1/set` to the new retained state: {words} | {ms(line[k])} ms | "
            f"{ms(broker[k])} ms | {ms(at_once[k])} ms | {ms(both[k])} ms | " +
            " | ".join(f"{ms(stat[k](b.times))} ms" for b in bridges) + " |  |")
    for k, words in (("median", "median"), ("p95", "95th percentile")):
        goal = ""
        if k == "median":
            goal = ("at most a quarter of the Python bridge's: "
                    f"{met(own(ours, k) <= own(python, k) / 4)}")
        lines.append(f"| the bridge's own cost, above line + broker: {words} |{blank}" +
                     " | ".join(f"{ms(own(b, k))} ms" for b in bridges) + f" | {goal} |")
    under = {k: line[k] + at_once[k] for k in line}
    lines += [
        f"| the same, above line + the echo at once: median |{blank}" +
        " | ".join(f"{ms(own(b, 'median', under))} ms" for b in bridges) + " |  |",
        f"| 300 commands at once, until the card holds the last |{blank}" +
        " | ".join(f"{b.burst:.3f} s" for b in bridges) +
        f" | at most half the Python bridge's: {met(ours.burst <= python.burst / 2)} |",
        f"| CPU time over all of it (user + system) |{blank}" +
        " | ".join(f"{b.cpu:.2f} s" for b in bridges) +
        f" | under a quarter of the Python bridge's: {met(ours.cpu < python.cpu / 4)} |",
        f"| peak resident memory |{blank}" + " | ".join(f"{b.rss:.1f} MiB" for b in bridges) +
        f" | under 8 MiB: {met(ours.rss < 8)} |",
    ]
    return "\n".join(lines)


TURNS_BEGIN = "<!-- performance-mqtt-turns:begin -->"
TURNS_END = "<!-- performance-mqtt-turns:end -->"


class Stats:
    """bridge/stats of one bridge, as it comes; and commands to its cards."""

    def __init__(self, port, base):
        self.base = base
        self.cond = threading.Condition()
        self.longest = None
        self.states = set()
        self.client = mqtt.Client(client_id="turns-" + base.replace("/", "-"),
                                  protocol=mqtt.MQTTv5)
        self.client.on_message = self._message
        connected = threading.Event()
        self.client.on_connect = lambda c, u, f, rc, p=None: (
            c.subscribe([(base + "bridge/stats", 1), (base + "+/relay8", 1)]), connected.set())
        self.client.connect("127.0.0.1", port)
        self.client.socket().setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.client.loop_start()
        connected.wait(10)

    def _message(self, client, userdata, m):
        with self.cond:
            if m.topic.endswith("bridge/stats"):
                self.longest = json.loads(m.payload).get("longest_turn_ms", self.longest)
            else:
                self.states.add(m.topic)
            self.cond.notify_all()

    def wait_states(self, cards, limit=60):
        with self.cond:
            if not self.cond.wait_for(lambda: len(self.states) >= cards, limit):
                raise RuntimeError(f"{len(self.states)} of {cards} cards' states came")

    def figure(self):
        with self.cond:
            return self.longest

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def turn_run(args, broker, work, cards, load, run):
    """One bridge on a ring of `cards`: the longest turn once every card's state is out (its
    start), and at the end of `load` commands a second for --turn-seconds."""
    name = f"t{cards}{'l' if load else 'i'}{run}"
    folder = os.path.join(work, name)
    os.makedirs(folder)
    ring = Ring(args.card, folder, cards=cards, extra=["--wire"])
    ring.start()
    stats = Stats(broker.port, f"schaltix/{name}/")
    process = subprocess.Popen(
        [args.program, "--broker", f"mqtt://127.0.0.1:{broker.port}", "--id", name, "--poll",
         "1", "--no-discovery", ring.link],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        stats.wait_states(cards)
        time.sleep(1.5)  # the stats are held back for a second
        start = stats.figure()
        if start is None:
            raise RuntimeError("bridge/stats has no longest_turn_ms")
        end = time.monotonic() + args.turn_seconds
        sent = 0
        while time.monotonic() < end:
            if load:
                card = sent % cards + 1
                relay = sent // cards % 8 + 1
                state = "ON" if sent // (cards * 8) % 2 == 0 else "OFF"
                stats.client.publish(f"schaltix/{name}/card{card}/relay{relay}/set", state, qos=1)
                sent += 1
                time.sleep(max(0.0, (end - args.turn_seconds + sent / 50) - time.monotonic()))
            else:
                time.sleep(0.1)
        time.sleep(1.5)
        return start, stats.figure(), sent
    finally:
        stats.close()
        process.terminate()
        process.wait(timeout=30)
        ring.stop()


def turns(args, broker, work):
    """Each ring and load in --turn-rounds runs of a bridge of its own: a turn's wall time takes
    whatever the machine's other work does to it, so the median of the runs' longest is shown
    beside the longest of all."""
    rows = []
    worst = worst_median = 0.0
    for cards in (1, 32, 255):
        for load in (False, True):
            starts, phases, sent = [], [], 0
            for run in range(args.turn_rounds):
                start, longest, sent = turn_run(args, broker, work, cards, load, run)
                starts.append(start)
                # A figure no higher than at the start may be the start's: the phase's own is
                # at most that.
                phases.append(longest)
                worst = max(worst, longest)
            worst_median = max(worst_median, statistics.median(phases))
            rows.append(f"| {cards} | {'50 commands/s' if load else 'idle, a poll a second'} | "
                        f"{statistics.median(starts):.2f} ms ({max(starts):.2f}) | "
                        f"{statistics.median(phases):.2f} ms ({max(phases):.2f}) | {sent} |")
    lines = [
        f"Made with `bench/mqtt_bench.py --turns-only --turn-seconds {args.turn_seconds} "
        f"--turn-rounds {args.turn_rounds}` on {datetime.date.today()}: {platform.system()} "
        f"{platform.release()}, mosquitto {mosquitto_version()}, {os.cpu_count()} CPUs.",
        "",
        f"| cards | load | longest turn until every card's state is out: median of "
        f"{args.turn_rounds} runs (longest) | the same at the end of {args.turn_seconds} s more "
        "(start included) | commands sent a run |",
        "|---|---|---|---|---|",
        *rows,
        "",
        f"The goal, under 5 ms at any ring size and load, for the median of the runs: "
        f"{met(worst_median < 5)} (the longest of any run {worst:.2f} ms).",
    ]
    return "\n".join(lines)


def mosquitto_version():
    out = subprocess.run(["mosquitto", "-h"], capture_output=True, text=True).stdout
    return out.split("\n")[0].split()[-1] if out else "?"


def mqtt_version():
    import paho.mqtt
    return getattr(paho.mqtt, "__version__", "?")


def ms(seconds):
    return f"{seconds * 1000:.2f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=200)
    parser.add_argument("--readme", action="store_true", help="write the table into docs/DEVELOPING.md")
    parser.add_argument("--program", default=os.path.join(ROOT, "build/native/src/schaltix-mqtt"))
    parser.add_argument("--before", action="append", default=[], metavar="NAME=PROGRAM",
                        help="another build of schaltix-mqtt, for a column of its own (again for more)")
    parser.add_argument("--echo", default=os.path.join(ROOT, "build/native/bench/mqtt-echo"))
    parser.add_argument("--card",
                        default=os.path.join(ROOT, "build/native/tools/virtual-card/virtual-card"))
    parser.add_argument("--turns-only", action="store_true",
                        help="only the longest turns, not the latency, burst and cost")
    parser.add_argument("--turn-seconds", type=int, default=10)
    parser.add_argument("--turn-rounds", type=int, default=3)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="mqtt-bench-")
    broker = Broker(work)
    broker.start()
    if args.turns_only:
        try:
            table = turns(args, broker, work)
        finally:
            broker.stop()
        print(table)
        if args.readme:
            replace_block(os.path.join(ROOT, "docs", "DEVELOPING.md"), TURNS_BEGIN, TURNS_END,
                          table)
        return 0
    rings = []
    runners = []
    try:
        floor_ring = Ring(args.card, os.path.join(work), extra=["--wire"])
        os.makedirs(os.path.join(work, "floor"), exist_ok=True)
        floor_ring.work = os.path.join(work, "floor")
        floor_ring.link = os.path.join(floor_ring.work, "tty")
        floor_ring.start()
        rings.append(floor_ring)
        line = Floor(floor_ring.link)

        for i in range(20):
            line.sample(i)
        hold = statistics.median(line.times)
        line.times.clear()
        echo = Runner("mqtt-echo", [args.echo, str(broker.port), "schaltix/echo/"], broker.port,
                      "schaltix/echo/")
        runners.append(echo)
        held = Runner("mqtt-echo, held", [args.echo, str(broker.port), "schaltix/held/",
                                          str(int(hold * 1e6))], broker.port, "schaltix/held/",
                      held=True)
        runners.append(held)
        bridges = [("schaltix-mqtt", "c", args.program)]
        for n, before in enumerate(args.before):
            name, _, program = before.partition("=")
            bridges.append((name, f"b{n}", program))
        bridges.append(("py_bridge.py", "py", None))
        results = []
        for label, bridge_id, program in bridges:
            folder = os.path.join(work, bridge_id)
            os.makedirs(folder)
            ring = Ring(args.card, folder, extra=["--wire"])
            ring.start()
            rings.append(ring)
            if program:
                command = [program, "--broker", f"mqtt://127.0.0.1:{broker.port}", "--id",
                           bridge_id, "--poll", "0", "--no-discovery", ring.link]
            else:
                command = [sys.executable, os.path.join(HERE, "py_bridge.py"), "--broker-port",
                           str(broker.port), "--id", bridge_id, ring.link]
            runner = Runner(label, command, broker.port, f"schaltix/{bridge_id}/")
            runners.append(runner)
            results.append(runner)

        interleaved([line, echo, held] + results, args.samples)
        for runner in results:
            runner.burst = runner.client.burst()
        for runner in runners:
            runner.finish()
        runners.clear()
        line.close()
    finally:
        for runner in runners:
            runner.process.kill()
        for ring in rings:
            ring.stop()
        broker.stop()

    table = report(args, line.times, echo, held, results)
    print(table)
    if args.readme:
        replace_block(os.path.join(ROOT, "docs", "DEVELOPING.md"), BEGIN, END, table)
    return 0


if __name__ == "__main__":
    sys.exit(main())
