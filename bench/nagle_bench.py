#!/usr/bin/env python3
"""What Nagle's wait costs a command: publishing .../card1/relay1/set until the new retained
state comes back, through schaltix-mqtt on the wire-timed virtual card (--wire), with the
broker's `set_tcp_nodelay` off (mosquitto's default) and on, and a client that sets
TCP_NODELAY on its socket and one that does not. The bridge sets it on its own socket always.

    bench/nagle_bench.py [--samples 100] [--program build/native/src/schaltix-mqtt]

Not a test: the figures depend on the machine. Prints a Markdown table of medians and 95th
percentiles."""

import argparse
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "mqtt"))
sys.path.insert(0, HERE)

from harness import Broker, Ring  # noqa: E402
from mqtt_bench import Client, mosquitto_version, ms, p95  # noqa: E402


class PlainClient(Client):
    """The bench's client as an MQTT library leaves it: Nagle's wait on."""

    def __init__(self, port, base):
        import socket
        original = socket.socket.setsockopt

        def keep_nagle(sock, level, name, value, *rest):
            if level == socket.IPPROTO_TCP and name == socket.TCP_NODELAY:
                return None
            return original(sock, level, name, value, *rest)
        socket.socket.setsockopt = keep_nagle
        try:
            super().__init__(port, base)
        finally:
            socket.socket.setsockopt = original


def measure(args, work, broker_nodelay, client_class):
    folder = tempfile.mkdtemp(dir=work)
    # The harness's broker sets set_tcp_nodelay true; a later line of the same key wins.
    broker = Broker(folder, extra=[] if broker_nodelay else ["set_tcp_nodelay false"])
    broker.start()
    ring = Ring(args.card, folder, extra=["--wire"])
    ring.start()
    import subprocess
    bridge = subprocess.Popen([args.program, "--broker", f"mqtt://127.0.0.1:{broker.port}",
                               "--id", "n", "--poll", "0", "--no-discovery", ring.link],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        client = client_class(broker.port, "schaltix/n/")
        client.wait_state(1, b"OFF")
        for i in range(args.samples):
            time.sleep(0.002)
            client.sample(i)
        client.close()
        return client.times
    finally:
        bridge.terminate()
        bridge.wait(timeout=30)
        ring.stop()
        broker.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=100)
    parser.add_argument("--program", default=os.path.join(ROOT, "build/native/src/schaltix-mqtt"))
    parser.add_argument("--card",
                        default=os.path.join(ROOT, "build/native/tools/virtual-card/virtual-card"))
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="nagle-bench-")
    rows = []
    for broker_nodelay in (False, True):
        for client_class, client_words in ((PlainClient, "Nagle on"),
                                           (Client, "TCP_NODELAY")):
            times = measure(args, work, broker_nodelay, client_class)
            rows.append((f"`set_tcp_nodelay {'true' if broker_nodelay else 'false'}`",
                         client_words, statistics.median(times), p95(times)))
    print(f"mosquitto {mosquitto_version()}, {args.samples} commands each, virtual card --wire\n")
    print("| broker | client | median | 95th percentile |\n|---|---|---|---|")
    for broker_words, client_words, median, high in rows:
        print(f"| {broker_words} | {client_words} | {ms(median)} ms | {ms(high)} ms |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
