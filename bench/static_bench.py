#!/usr/bin/env python3
"""What the static schaltix-mqtt of the ARMv6 tarball costs on an emulated ARM1176 (the
processor of a Raspberry Pi Zero and Pi 1), beside the x86-64 tarball's under the same
emulator (qemu-user), so that the emulator's own cost falls on both alike, and the x86-64 one
run natively. Each runs alone, in turn, against the wire-timed virtual card through a private
mosquitto on 127.0.0.1, with the same work:

  start    from starting the program to every relay's retained state (the ring read)
  latency  publishing .../card1/relay1/set until the new retained state comes back, median
           and 95th percentile, less the line's own time for the same exchange (the bridge's
           own cost; under the emulator the emulator's as well)
  cpu      CPU seconds (user + system) of those commands, per command, and of a minute's
           idling with a poll every 5 s and a watchdog of 30 s, per minute
  memory   peak resident memory
  tls      the same start over TLS, and its CPU time: the handshake

    bench/static_bench.py [--samples 200] [--idle 60] [--readme]
                          [--packages build/packages] [--card build/native/...]

It unpacks the tarballs of build/packages (cmake --workflow --preset tar-x86_64 and
tar-armv6l first). Not a test: the figures depend on the machine. Prints a Markdown table."""

import argparse
import datetime
import glob
import os
import platform
import socket
import statistics
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "mqtt"))
sys.path.insert(0, HERE)

from harness import Broker, Ring, make_tls  # noqa: E402
from mqtt_bench import Client, Floor, cost, p95  # noqa: E402
from report import replace_block  # noqa: E402

BEGIN = "<!-- performance-static:begin -->"
END = "<!-- performance-static:end -->"


def cpu_seconds(pid):
    return cost(pid)[0]


class NotifySink:
    """A service manager's notify socket, so that the bridge feeds a watchdog as under systemd."""

    made = 0

    def __init__(self):
        NotifySink.made += 1
        self.name = f"@schaltix-static-bench-{os.getpid()}-{NotifySink.made}"
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind("\0" + self.name[1:])
        self.socket.settimeout(0.5)
        self.running = True
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        while self.running:
            try:
                self.socket.recv(65536)
            except (socket.timeout, OSError):
                pass

    def close(self):
        self.running = False
        self.socket.close()


def measure(number, label, command, card, work, port, samples, idle, floor_ms):
    folder = os.path.join(work, f"bridge{number}")
    os.makedirs(folder)
    ring = Ring(card, folder, extra=["--wire"])
    ring.start()
    notify = NotifySink()
    base = f"schaltix/{os.path.basename(folder)}/"
    bridge_id = os.path.basename(folder)
    started = time.perf_counter()
    process = subprocess.Popen(
        [*command, "--broker", f"mqtt://127.0.0.1:{port}", "--id", bridge_id, "--poll", "5",
         "--no-discovery", ring.link], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        env={**os.environ, "NOTIFY_SOCKET": notify.name, "WATCHDOG_USEC": "30000000"})
    try:
        client = Client(port, base)
        client.wait_state(8, b"OFF", limit=120)
        start = time.perf_counter() - started
        before = cpu_seconds(process.pid)
        for i in range(samples):
            client.sample(i)
        per_command = (cpu_seconds(process.pid) - before) / samples
        before = cpu_seconds(process.pid)
        time.sleep(idle)
        per_minute = (cpu_seconds(process.pid) - before) * 60 / idle
        rss = cost(process.pid)[1]
        times = [t * 1000 - floor_ms for t in client.times]
        client.close()
    finally:
        process.terminate()
        process.wait(timeout=60)
        notify.close()
        ring.stop()
    return {"label": label, "start": start, "median": statistics.median(times),
            "p95": p95(times), "cpu": per_command * 1000, "idle": per_minute * 1000, "rss": rss}


def tls_start(number, command, card, work, broker, ca):
    """From starting the program to every state read, and its CPU time then, over TLS: what
    the handshake (a 2048-bit RSA certificate and its CA, the key exchange) costs it."""
    folder = os.path.join(work, f"tls{number}")
    os.makedirs(folder)
    ring = Ring(card, folder, extra=["--wire"])
    ring.start()
    bridge_id = f"tls{number}"
    started = time.perf_counter()
    process = subprocess.Popen(
        [*command, "--broker", f"mqtts://127.0.0.1:{broker.port}", "--ca-file", ca, "--id",
         bridge_id, "--poll", "0", "--no-discovery", ring.link], stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        client = TlsClient(broker.port, f"schaltix/{bridge_id}/", ca)
        client.wait_state(8, b"OFF", limit=120)
        start = time.perf_counter() - started
        cpu = cpu_seconds(process.pid)
        client.close()
    finally:
        process.terminate()
        process.wait(timeout=60)
        ring.stop()
    return start, cpu * 1000


class TlsClient(Client):
    """The bench's client of a broker that speaks TLS alone."""

    def __init__(self, port, base, ca):
        original = mqtt.Client.connect

        def connect(client, host, port_):
            client.tls_set(ca_certs=ca)
            return original(client, host, port_)
        mqtt.Client.connect = connect
        try:
            super().__init__(port, base)
        finally:
            mqtt.Client.connect = original


def unpack(packages, machine, work):
    found = glob.glob(os.path.join(packages, f"schaltix-*-linux-{machine}.tar.gz"))
    if len(found) != 1:
        sys.exit(f"no single tarball for {machine} in {packages}: "
                 f"cmake --workflow --preset tar-{machine}")
    with tarfile.open(found[0]) as tar:
        tar.extractall(os.path.join(work, machine))
    return glob.glob(os.path.join(work, machine, "*", "schaltix-mqtt"))[0]


def table(args, rows, floor_ms):
    by = {r["label"]: r for r in rows}
    arm, x86 = by["armv6l, qemu-arm -cpu arm1176"], by["x86_64, qemu-x86_64"]
    head = (f"Made with `bench/static_bench.py --samples {args.samples} --idle {args.idle:g}"
            f"{' --readme' if args.readme else ''}` on {datetime.date.today()}: "
            f"{platform.system()} {platform.release()}, {qemu_version()}, {os.cpu_count()} CPUs; "
            f"the line's own time for the exchange, {floor_ms:.2f} ms, taken off the latency.")
    names = [f"{r['label']}" for r in rows]
    lines = [head, "", "|  | " + " | ".join(names) + " | ARMv6 against x86-64, both emulated |",
             "|---|" + "---|" * (len(rows) + 1)]

    def row(title, key, unit, fmt):
        ratio = f"{arm[key] / x86[key]:.2f}" if x86[key] > 0 else ""
        lines.append(f"| {title} | " + " | ".join(f"{r[key]:{fmt}} {unit}" for r in rows) +
                     f" | {ratio} |")
    row("start to every state read", "start", "s", ".2f")
    row(f"`relay1/set` to the retained state, above the line: median of {args.samples}",
        "median", "ms", ".2f")
    row("the same, 95th percentile", "p95", "ms", ".2f")
    row("CPU time per command (user + system)", "cpu", "ms", ".2f")
    row("CPU time idling, polls every 5 s and the watchdog: per minute", "idle", "ms", ".1f")
    row("peak resident memory", "rss", "MiB", ".1f")
    row("over TLS: start to every state read", "tls_start", "s", ".2f")
    row("over TLS: CPU time of that start (user + system)", "tls_cpu", "ms", ".0f")
    return "\n".join(lines)


def qemu_version():
    out = subprocess.run(["qemu-arm-static", "--version"], capture_output=True, text=True).stdout
    return out.split("\n")[0].replace(" version", "") if out else "qemu ?"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=200)
    parser.add_argument("--idle", type=float, default=60, help="seconds of idling measured")
    parser.add_argument("--readme", action="store_true",
                        help="write the table into docs/DEVELOPING.md")
    parser.add_argument("--packages", default=os.path.join(ROOT, "build", "packages"))
    parser.add_argument("--card",
                        default=os.path.join(ROOT, "build/native/tools/virtual-card/virtual-card"))
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="static-bench-")
    x86 = unpack(args.packages, "x86_64", work)
    arm = unpack(args.packages, "armv6l", work)
    variants = [("x86_64, native", [x86]), ("x86_64, qemu-x86_64", ["qemu-x86_64-static", x86]),
                ("armv6l, qemu-arm -cpu arm1176", ["qemu-arm-static", "-cpu", "arm1176", arm])]
    broker = Broker(work)
    broker.start()
    try:
        floor_ring = Ring(args.card, os.path.join(work), extra=["--wire"])
        floor_ring.work = os.path.join(work, "floor")
        os.makedirs(floor_ring.work)
        floor_ring.link = os.path.join(floor_ring.work, "tty")
        floor_ring.start()
        line = Floor(floor_ring.link)
        for i in range(50):
            line.sample(i)
        floor_ms = statistics.median(line.times) * 1000
        line.close()
        floor_ring.stop()
        rows = [measure(number, label, command, args.card, work, broker.port, args.samples,
                        args.idle, floor_ms) for number, (label, command) in enumerate(variants)]
    finally:
        broker.stop()
    tls_work = os.path.join(work, "tls")
    os.makedirs(tls_work)
    tls = make_tls(tls_work)
    tls_broker = Broker(tls_work, tls=tls)
    tls_broker.start()
    try:
        for number, (row, (label, command)) in enumerate(zip(rows, variants)):
            row["tls_start"], row["tls_cpu"] = tls_start(number, command, args.card, tls_work,
                                                         tls_broker, tls["ca"])
    finally:
        tls_broker.stop()
    text = table(args, rows, floor_ms)
    print(text)
    if args.readme:
        replace_block(os.path.join(ROOT, "docs", "DEVELOPING.md"), BEGIN, END, text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
