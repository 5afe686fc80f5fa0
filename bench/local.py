#!/usr/bin/env python3
"""schaltixctl through the bridge against schaltixctl on a free line: "schaltixctl PORT status"
on two virtual cards with --wire (answers paced as at 19200 baud), one held by a running
schaltix-mqtt (with its own mosquitto on a free port of 127.0.0.1), one free. Short rounds
with the order turning, medians of the wall time, and the ratio (the goal: at most 0.7).

    bench/local.py BUILD_DIR            # 6 rounds of 20 runs each
    ROUNDS=10 RUNS=40 bench/local.py build/native

Not part of the tests: the figures depend on the machine."""

import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def card(program, work, name, cards):
    process = subprocess.Popen([program, "--ascii", "--wire", "--cards", str(cards)],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
    first = process.stdout.readline()
    if not first.startswith("virtual card on "):
        sys.exit("virtual card did not start: " + first)
    # It draws the relays after every frame: read, so that it never waits on a full pipe.
    threading.Thread(target=lambda: [None for _ in process.stdout], daemon=True).start()
    return process, first.split()[3].rstrip(",")


def timed(command, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        times.append(time.perf_counter() - start)
        if done.returncode != 0:
            sys.exit(f"{command}: {done.returncode} {done.stderr!r}")
    return times


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/native"
    rounds, runs = int(os.environ.get("ROUNDS", 6)), int(os.environ.get("RUNS", 20))
    cards = int(os.environ.get("CARDS", 1))
    ctl = os.path.join(build, "src", "schaltixctl")
    bridge = os.path.join(build, "src", "schaltix-mqtt")
    virtual = os.path.join(build, "tools", "virtual-card", "virtual-card")
    processes = []
    with tempfile.TemporaryDirectory() as work:
        try:
            port = free_port()
            config = os.path.join(work, "mosquitto.conf")
            with open(config, "w") as f:
                f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
                if os.geteuid() == 0:
                    f.write("user root\n")
            processes.append(subprocess.Popen(["mosquitto", "-c", config],
                                              stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL))
            held_card, held = card(virtual, work, "held", cards)
            free_card, free = card(virtual, work, "free", cards)
            processes += [held_card, free_card]
            processes.append(subprocess.Popen(
                [bridge, "--broker", f"mqtt://127.0.0.1:{port}", "--id", "bench", held],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            # The bridge holds the port once its socket answers for it.
            end = time.monotonic() + 10
            while subprocess.run([ctl, held, "status"], capture_output=True).returncode != 0:
                if time.monotonic() > end:
                    sys.exit("the bridge did not come up")
                time.sleep(0.05)
            through, direct = [], []
            for n in range(rounds):
                order = [(through, held), (direct, free)]
                for sink, device in order if n % 2 == 0 else reversed(order):
                    timed([ctl, device, "status"], 3)
                    sink += timed([ctl, device, "status"], runs)
            t, d = statistics.median(through), statistics.median(direct)
            print(f"schaltixctl status, {cards} card(s), --wire, {rounds}x{runs} runs each")
            print(f"  through the bridge: median {t * 1000:.2f} ms")
            print(f"  on a free line:     median {d * 1000:.2f} ms")
            print(f"  ratio: {t / d:.2f} (goal: at most 0.70)")
            # A program that waits for the port's turn gets the line from the bridge.
            schaltix = os.path.join(build, "src", "schaltix")
            lent, own = [], []
            for n in range(rounds):
                order = [(lent, held), (own, free)]
                for sink, device in order if n % 2 == 0 else reversed(order):
                    sink += timed([schaltix, "3", "1", "0", device], max(2, runs // 4))
            t, d = statistics.median(lent), statistics.median(own)
            print(f"schaltix 3 1 0, the line lent by the bridge: median {t * 1000:.2f} ms, "
                  f"on a free line {d * 1000:.2f} ms (+{(t - d) * 1000:.1f} ms)")
        finally:
            for p in reversed(processes):
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()


if __name__ == "__main__":
    main()
