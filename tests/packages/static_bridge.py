#!/usr/bin/env python3
"""A tarball's static schaltix-mqtt against a mosquitto of its own on 127.0.0.1 and the
virtual card on the wire's timing, as a service manager would start it: its notify socket is
one bound here (an abstract name, as systemd gives), with a watchdog. It must come online and
say READY, switch a relay on a command and keep its state retained, end a pulse, feed the
watchdog, and end on SIGTERM with STOPPING and `offline`. With --emulator it runs under
qemu-user; with --bare-root in a root that holds nothing but the program (and the emulator):
no C library, no loader, only an /etc/hosts that names the broker and the CA of its
certificate, as a static program finds a musl system, and over TLS.

    static_bridge.py --program DIR/schaltix-mqtt --card VIRTUAL-CARD --work DIR
                     [--emulator 'qemu-arm-static -cpu arm1176'] [--bare-root]

Each check is a line, ok or FAILED; the exit status is 0 when all hold."""

import argparse
import json
import os
import shlex
import shutil
import signal
import socket
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mqtt"))

from harness import Bridge, Broker, Failure, Ring, Watcher, make_tls, wait_until  # noqa: E402

BASE = "schaltix/bench/"
# The bridge feeds a watchdog at half its time at least: a short one shows that it does.
WATCHDOG_USEC = 4_000_000
# The broker's name in the bare root's /etc/hosts, the one its certificate names: without
# that file, a static program finds no address for it.
HOSTS_NAME = "localhost"
# Where the bare root holds the CA that signed the broker's certificate.
CA_FILE = "/etc/ca.pem"


class NotifySocket:
    """The service manager's end: every datagram that reaches an abstract socket of ours."""

    def __init__(self):
        self.name = f"@schaltix-static-bridge-{os.getpid()}"
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind("\0" + self.name[1:])
        self.socket.settimeout(0.2)
        self.messages = []
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while self.running:
            try:
                data = self.socket.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.messages.append(data.decode("utf-8", "replace"))

    def seen(self):
        with self.lock:
            return list(self.messages)

    def wait_for(self, prefix):
        return wait_until(lambda: next((m for m in self.seen() if m.startswith(prefix)), None),
                          f"a notify message {prefix}...")

    def close(self):
        self.running = False
        self.socket.close()


def bare_root_command(work, program, emulator, device, ca):
    """The bridge in a root of its own: the program in /bin, /dev/pts bound in for the card's
    line, nothing else. The mount is made in a mount namespace of the run's own; every step
    execs the next, so the bridge is the process that was started and gets its signals."""
    root = os.path.join(work, "root")
    for folder in ("bin", "dev/pts", "etc"):
        os.makedirs(os.path.join(root, folder))
    # The one way to name a host there: the C library's own reading of /etc/hosts.
    with open(os.path.join(root, "etc", "hosts"), "w") as f:
        f.write(f"127.0.0.1 {HOSTS_NAME}\n")
    shutil.copy2(ca, root + CA_FILE)
    shutil.copy2(program, os.path.join(root, "bin", "schaltix-mqtt"))
    inner = ["/bin/schaltix-mqtt"]
    if emulator:
        shutil.copy2(shutil.which(emulator[0]), os.path.join(root, "bin", "emulator"))
        inner = ["/bin/emulator", *emulator[1:], "/bin/schaltix-mqtt"]
    unshare = ["unshare", "--mount"] if os.geteuid() == 0 else ["unshare", "-Urm"]
    setup = ('mount --make-rprivate / 2>/dev/null || true; mount --bind /dev/pts "$0/dev/pts"'
             ' && exec chroot "$0" "$@"')
    return [*unshare, "/bin/sh", "-c", setup, root, *inner], device


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--card", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--bare-root", action="store_true")
    a = parser.parse_args()
    work = os.path.abspath(a.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    emulator = shlex.split(a.emulator)

    failed = 0

    def check(name, ok, detail=""):
        nonlocal failed
        print(("ok      " if ok else "FAILED  ") + name + ("" if ok else f": {detail}"))
        failed += 0 if ok else 1

    # In the bare root over TLS, which puts OpenSSL's code to work on the machine emulated.
    tls = make_tls(work) if a.bare_root else None
    broker = Broker(work, tls=tls)
    ring = Ring(a.card, work, cards=1, extra=["--wire"])
    notify = NotifySocket()
    watcher = bridge = None
    try:
        broker.start()
        ring.start()
        watcher = Watcher(broker, tls_ca=tls and tls["ca"])
        # In a bare root the card's line is named by its own path, which /dev/pts there holds.
        device = os.path.realpath(ring.link) if a.bare_root else ring.link
        options = ["--id", "bench", "--poll", "0.5"]
        if a.bare_root:
            command, device = bare_root_command(work, os.path.abspath(a.program), emulator,
                                                device, tls["ca"])
            options += ["--ca-file", CA_FILE]
        else:
            command = [*emulator, os.path.abspath(a.program)]
        # A numeric address, or in the bare root a name of its /etc/hosts: a static program
        # loads none of the system's name service modules.
        url = (f"mqtts://{HOSTS_NAME}:{broker.port}" if a.bare_root
               else f"mqtt://127.0.0.1:{broker.port}")
        bridge = Bridge(command[0], work, url, ring, args=options)
        bridge.command = [*command, "--broker", url, *options, device]
        bridge.start(env={"NOTIFY_SOCKET": notify.name, "WATCHDOG_USEC": str(WATCHDOG_USEC)})

        watcher.wait_for(BASE + "bridge/state", "online")
        watcher.wait_for(BASE + "card1/relay8")
        check("online, and every relay's state read", True)
        check("READY=1 to the notify socket", notify.wait_for("READY=1") == "READY=1")
        status = notify.wait_for("STATUS=")
        check("a STATUS= line", "\n" not in status, repr(status))
        check("the watchdog fed (WATCHDOG=1)", notify.wait_for("WATCHDOG=1") == "WATCHDOG=1")

        mark = watcher.mark()
        watcher.publish(BASE + "card1/relay4/set", "ON")
        watcher.wait_for(BASE + "card1/relay4", "ON", mark)
        check("ON switches relay 4 on the card", ring.relays() == [0x08],
              f"the card holds {ring.relays()}")
        # What a client that comes later is given (the harness's own look at retained
        # messages speaks no TLS).
        later = Watcher(broker, name="later", tls_ca=tls and tls["ca"])
        try:
            held = later.wait_for(BASE + "card1/relay4")
        finally:
            later.close()
        check("relay 4's state is retained as ON", held.retain and held.payload == b"ON",
              (held.payload, held.retain))

        mark = watcher.mark()
        watcher.publish(BASE + "card1/relay5/set", json.dumps({"state": "ON", "for": 0.5}))
        watcher.wait_for(BASE + "card1/relay5", "ON", mark)
        watcher.wait_for(BASE + "card1/relay5", "OFF", mark)
        check("a pulse of relay 5 ends, relay 4 still on", ring.relays() == [0x08],
              f"the card holds {ring.relays()}")

        mark = watcher.mark()
        bridge.signal(signal.SIGTERM)
        watcher.wait_for(BASE + "bridge/state", "offline", mark)
        status = bridge.wait()
        check("SIGTERM: offline, exit status 0", status == 0, f"exit status {status}")
        seen = notify.seen()
        check("STOPPING=1 after READY=1", "STOPPING=1" in seen and
              seen.index("STOPPING=1") > seen.index("READY=1"), seen)
        check("nothing on stderr but the bridge's own lines",
              all(line.startswith("schaltix-mqtt") for line in bridge.stderr().splitlines()),
              bridge.stderr()[-2000:])
    except Failure as failure:
        check("the run", False, str(failure))
        if bridge and bridge.stderr_path and os.path.exists(bridge.stderr_path):
            print("--- bridge stderr\n" + bridge.stderr()[-4000:])
    finally:
        for stop in (lambda: bridge and bridge.stop(), lambda: watcher and watcher.close(),
                     ring.stop, broker.stop, notify.close):
            try:
                stop()
            except Exception as error:  # everything started is stopped, whatever failed
                print("while stopping:", error)
    print(f"static bridge: {'passed' if failed == 0 else f'{failed} failed'}")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
