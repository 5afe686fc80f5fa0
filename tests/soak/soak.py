#!/usr/bin/env python3
"""A soak of schaltix-mqtt: several clients send random commands with ids (relays, whole
cards, bursts the bridge merges, pulses) while faults are injected (the broker killed, or
stopped and continued; the line unplugged and plugged back; the card's power cut; the bridge
stopped and continued). Afterwards the virtual card's log is the judge:

  - every command with an id is answered once (done, or reported failed), never twice;
  - no relay changes that no command asked for;
  - no pulse's relay is left on (relays 7 and 8 are switched by pulses only);
  - at quiet points the states the bridge published equal what the card holds.

    soak.py --seconds N --program schaltix-mqtt --card virtual-card --work DIR"""

import argparse
import json
import os
import random
import signal
import shutil
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mqtt"))

import paho.mqtt.client as mqtt  # noqa: E402
from paho.mqtt.packettypes import PacketTypes  # noqa: E402
from paho.mqtt.properties import Properties  # noqa: E402

from harness import Bridge, Broker, Ring, Watcher, wait_until  # noqa: E402

BASE = "schaltix/soak/"
CARDS = 1  # the virtual card starts every card of a ring alike: one card keeps a replug exact
PULSE_BITS = 0xC0  # relays 7 and 8: pulses only
OTHER = [1, 2, 3, 4, 5, 6]


class Ledger:
    """Every command sent and every reply seen, by id."""

    def __init__(self):
        self.lock = threading.Lock()
        self.sent = {}     # id -> (time, card, touched bits, kind, mask)
        self.replies = {}  # id -> [payload, ...]

    def add(self, ident, card, bits, kind, mask=0):
        with self.lock:
            self.sent[ident] = (time.monotonic(), card, bits, kind, mask)

    def reply(self, ident, payload):
        with self.lock:
            self.replies.setdefault(ident, []).append(payload)

    def outstanding(self):
        with self.lock:
            return [i for i in self.sent if i not in self.replies]


class Client:
    """One user of the bridge, with its own MQTT 5 connection and reply topic."""

    def __init__(self, n, broker, ledger, rng):
        self.n, self.ledger, self.rng = n, ledger, rng
        self.count = 0
        self.lock = threading.Lock()
        self.reply_topic = f"soak/client{n}/replies"
        self.client = mqtt.Client(client_id=f"soak-client{n}", protocol=mqtt.MQTTv5)
        self.client.on_connect = lambda c, u, f, rc, p=None: c.subscribe(self.reply_topic, qos=1)
        self.client.on_message = self._message
        self.client.reconnect_delay_set(0.1, 0.5)
        self.client.connect_async("127.0.0.1", broker.port, clean_start=True)
        self.client.loop_start()

    def _message(self, client, userdata, m):
        try:
            payload = json.loads(m.payload)
        except ValueError:
            return
        ident = payload.get("id")
        if ident:
            self.ledger.reply(ident, payload)

    def send_one(self):
        """A random command; a burst of them on one card now and then, for the merging."""
        burst = self.rng.random() < 0.2
        card = self.rng.randint(1, CARDS)
        for _ in range(self.rng.randint(3, 6) if burst else 1):
            self._command(card)

    def pulse(self, card, relay, length):
        self._command(card, (relay, length))

    def _command(self, card, pulse=None):
        with self.lock:  # the faults' own pulses come from another thread
            self.count += 1
            ident = f"c{self.n}-{self.count}"
        r = self.rng.random()
        if pulse:
            relay, length = pulse
            levels, body = f"card{card}/relay{relay}/set", {"state": "ON", "for": length}
            self.ledger.add(ident, card, 1 << (relay - 1), "pulse")
        elif r < 0.15:
            relay = self.rng.choice([7, 8])
            length = round(self.rng.uniform(0.2, 2.0), 2)
            levels, body = f"card{card}/relay{relay}/set", {"state": "ON", "for": length}
            self.ledger.add(ident, card, 1 << (relay - 1), "pulse")
        elif r < 0.55:
            relay = self.rng.choice(OTHER)
            state = self.rng.choice(["ON", "OFF", "TOGGLE"])
            levels, body = f"card{card}/relay{relay}/set", {"state": state}
            bit = 1 << (relay - 1)
            self.ledger.add(ident, card, bit, "toggle" if state == "TOGGLE" else "switch", bit)
        else:
            key = self.rng.choice(["on", "off", "toggle", "relays"])
            if key == "relays":
                value = self.rng.randint(0, 63)  # relays 1 to 6; a pulse's may end early
                levels, body = f"card{card}/set", {"relays": value}
                self.ledger.add(ident, card, 0xFF, "set")
            else:
                relays = sorted(self.rng.sample(OTHER, self.rng.randint(1, 3)))
                bits = sum(1 << (m - 1) for m in relays)
                levels, body = f"card{card}/set", {key: relays}
                self.ledger.add(ident, card, bits, "toggle" if key == "toggle" else "switch",
                                bits)
        body["id"] = ident
        properties = Properties(PacketTypes.PUBLISH)
        properties.ResponseTopic = self.reply_topic
        properties.CorrelationData = ident.encode()
        self.client.publish(BASE + levels, json.dumps(body), qos=1, properties=properties)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


class Soak:
    def __init__(self, args):
        self.args = args
        if args.seed is None:
            args.seed = random.randrange(1 << 30)
        print(f"soak: seed {args.seed} (--seed {args.seed} plays this run again)")
        self.rng = random.Random(args.seed)
        self.work = os.path.abspath(args.work)
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.ledger = Ledger()
        self.faults = {}
        self.fault_windows = []  # (start, end) of every fault that may lose a reply
        self.logs = []           # (path, the relays every card had as the log began)
        self.violations = []
        self.quiet_points = 0
        self.paused = threading.Event()

    def violation(self, text):
        self.violations.append(text)
        print("VIOLATION:", text, flush=True)

    def start(self):
        self.broker = Broker(self.work)
        self.broker.start()
        self.ring = Ring(self.args.card, self.work, cards=CARDS)
        self.ring.start()
        self.logs.append((self.ring.log_path, [0] * CARDS))
        self.watcher = Watcher(self.broker, name="soak-watcher")
        self.bridge = Bridge(self.args.program, self.work, f"mqtt://127.0.0.1:{self.broker.port}",
                             self.ring, args=["--id", "soak", "--base-topic", "schaltix",
                                              "--poll", "1", "--no-discovery"])
        self.bridge.start()
        self.watcher.wait_for(BASE + f"card{CARDS}/relay8")
        self.clients = [Client(n, self.broker, self.ledger, self.rng) for n in range(1, 4)]

    # --- faults -----------------------------------------------------------------------

    def fault(self):
        kind = self.rng.choice(["broker kill", "broker stop", "line unplug", "power cut",
                                "bridge stop"])
        self.faults[kind] = self.faults.get(kind, 0) + 1
        began = time.monotonic()
        pause = self.rng.uniform(0.3, 3.0)
        if kind == "broker kill":
            self.broker.process.kill()
            self.broker.process.wait()
            time.sleep(pause)
            self.broker.start()
        elif kind == "broker stop":
            self.broker.process.send_signal(signal.SIGSTOP)
            time.sleep(pause)
            self.broker.process.send_signal(signal.SIGCONT)
        elif kind == "line unplug":
            if self.rng.random() < 0.5:
                # Half of the unplugs cut through a running pulse, whose end must still come.
                self.clients[0].pulse(1, 7, 1.5)
                try:
                    wait_until(lambda: self.card_now()[0] & 0x40, "the pulse on", limit=3)
                except Exception:
                    pass
            held = self.card_now()
            self.ring.stop()
            time.sleep(pause)
            # The cable, not the power: the card still holds its relays (the virtual card
            # starts every card alike, so the ring is given the first card's).
            self.ring.start(extra=["--state", str(held[0])])
            self.logs.append((self.ring.log_path, [held[0]] * CARDS))
        elif kind == "power cut":
            self.ring.power_cut()
        elif kind == "bridge stop":
            self.bridge.signal(signal.SIGSTOP)
            time.sleep(pause)
            self.bridge.signal(signal.SIGCONT)
        self.fault_windows.append((began, time.monotonic()))

    # --- the card's log ---------------------------------------------------------------

    def events(self):
        """(time, kind, frame or relays) of every log, in order."""
        out = []
        for path, initial in self.logs:
            out.append((0.0, "start", list(initial)))
            try:
                lines = open(path).read().splitlines()
            except OSError:
                continue
            for line in lines:
                fields = line.split()
                if not fields or not fields[0].startswith("t="):
                    continue
                t = float(fields[0][2:])
                for item in fields[1:]:
                    if item.startswith("rx="):
                        out.append((t, "rx", bytes.fromhex(item[3:])))
                    elif item.startswith("relays="):
                        out.append((t, "relays", [int(v, 16) for v in item[7:].split(",")]))
                    elif item == "power-cut":
                        out.append((t, "power-cut", [0] * CARDS))
        return out

    def card_now(self):
        last = self.logs[-1][1]
        for _, kind, value in self.events():
            if kind in ("start", "relays", "power-cut"):
                last = value
        return last

    # --- quiet points -----------------------------------------------------------------

    def quiet_point(self):
        self.paused.set()
        try:
            wait_until(lambda: not [i for i in self.ledger.outstanding()
                                    if self.ledger.sent[i][0] > time.monotonic() - 20],
                       "replies to every recent command", limit=20)
        except Exception:
            pass  # left for the final count
        time.sleep(3.5)  # two polls and the longest pulse
        self.quiet_points += 1
        held = self.card_now()
        for n in range(1, CARDS + 1):
            published = [m for m in self.watcher.since(0, BASE + f"card{n}")]
            if not published:
                self.violation(f"quiet point {self.quiet_points}: card {n} never published")
                continue
            said = json.loads(published[-1].payload)["relays"]
            if said != held[n - 1]:
                self.violation(f"quiet point {self.quiet_points}: card {n} published {said:#x}, "
                               f"the card holds {held[n - 1]:#x}")
            if held[n - 1] & PULSE_BITS:
                self.violation(f"quiet point {self.quiet_points}: card {n} holds a pulse's relay "
                               f"on ({held[n - 1]:#x})")
        self.paused.clear()

    # --- the judgement ----------------------------------------------------------------

    def judge(self):
        sent, replies = self.ledger.sent, self.ledger.replies
        unanswered = 0
        for ident, (at, card, bits, kind, mask) in sent.items():
            got = replies.get(ident, [])
            if len(got) > 1:
                self.violation(f"{ident}: {len(got)} replies {got}")
            if not got:
                # A reply may be lost with a connection; one that no fault explains is not.
                if any(a - 1 <= at <= b + 30 for a, b in self.fault_windows):
                    unanswered += 1
                else:
                    self.violation(f"{ident}: no reply and no fault to explain it")
        prev = None
        toggles = {}
        for t, kind, value in self.events():
            if kind in ("start", "power-cut"):
                prev = list(value)
                continue
            if kind == "rx":
                frame = value
                if frame[0] == 8:
                    toggles[(frame[1], frame[2])] = toggles.get((frame[1], frame[2]), 0) + 1
                continue
            for n in range(CARDS):
                changed = prev[n] ^ value[n] if prev else 0
                if changed and not self.asked(n + 1, changed, t):
                    self.violation(f"card {n + 1} changed {changed:#x} at t={t:.3f} "
                                   "with no command that asked")
            prev = list(value)
        for (card, mask), frames in toggles.items():
            commands = sum(1 for (_, c, _, k, m) in sent.values() if k == "toggle" and c == card
                           and m == mask)
            if frames > commands:
                self.violation(f"card {card} toggled {mask:#x} {frames} times "
                               f"for {commands} commands")
        if self.card_now() and any(v & PULSE_BITS for v in self.card_now()):
            self.violation(f"a pulse's relay left on at the end: {self.card_now()}")
        return unanswered

    def asked(self, card, changed, t):
        for at, c, bits, kind, mask in self.ledger.sent.values():
            if c == card and at <= t and t - at < 60 and changed & ~bits == 0:
                return True
        # A pulse's end, or one of several commands merged into one write.
        covered = 0
        for at, c, bits, kind, mask in self.ledger.sent.values():
            if c == card and at <= t and t - at < 60:
                covered |= bits
        return changed & ~covered == 0

    def run(self):
        self.start()
        end = time.monotonic() + self.args.seconds
        next_fault = time.monotonic() + self.rng.uniform(3, 8)
        next_quiet = time.monotonic() + 25
        fault_thread = None
        while time.monotonic() < end:
            now = time.monotonic()
            if now >= next_quiet and not (fault_thread and fault_thread.is_alive()):
                self.quiet_point()
                next_quiet = time.monotonic() + 25
                next_fault = max(next_fault, time.monotonic() + 1)
                continue
            if now >= next_fault and not (fault_thread and fault_thread.is_alive()):
                fault_thread = threading.Thread(target=self.fault)
                fault_thread.start()
                next_fault = now + self.rng.uniform(4, 9)
            self.rng.choice(self.clients).send_one()
            time.sleep(self.rng.uniform(0.02, 0.25))
        if fault_thread:
            fault_thread.join()
        self.quiet_point()
        status = self.bridge.stop()
        if status != 0:
            self.violation(f"the bridge's exit status is {status}")
        for client in self.clients:
            client.close()
        self.watcher.close()
        self.ring.stop()
        self.broker.stop()
        unanswered = self.judge()
        print(f"soak: {self.args.seconds} s, {len(self.ledger.sent)} commands "
              f"({len(self.ledger.replies)} answered, {unanswered} unanswered across a fault), "
              f"{self.quiet_points} quiet points")
        print("faults: " + ", ".join(f"{k} {v}" for k, v in sorted(self.faults.items())) +
              f" ({sum(self.faults.values())} in all)")
        print(f"violations: {len(self.violations)}")
        return 1 if self.violations else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--program", required=True)
    parser.add_argument("--card", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    soak = Soak(args)
    try:
        return soak.run()
    finally:
        for stop in (lambda: soak.bridge.stop(), lambda: soak.ring.stop(),
                     lambda: soak.broker.process.send_signal(signal.SIGCONT),
                     lambda: soak.broker.stop()):
            try:
                stop()
            except Exception:
                pass


if __name__ == "__main__":
    sys.exit(main())
