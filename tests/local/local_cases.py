"""schaltixctl while schaltix-mqtt holds the port: each case starts a private mosquitto, the
virtual card ring and the bridge (the MQTT cases' harness), and compares what schaltixctl says
through the bridge with what it says on a free ring of its own."""

import grp
import json
import inspect
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mqtt"))

from cases import BASE, Case, sigterm_and_time  # noqa: E402
from harness import LIMIT, Failure, Ring, expect, wait_until  # noqa: E402

NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


class LocalCase(Case):
    def __init__(self, program, card, work, ctl):
        super().__init__(program, card, work)
        self.ctl = ctl
        self.free = None

    def start_free(self, cards, card_args=()):
        """A second ring that nobody holds, for what a free line shows."""
        folder = os.path.join(self.work, "free")
        os.makedirs(folder, exist_ok=True)
        self.free = Ring(self.card, folder, cards=cards, extra=card_args)
        self.free.start()

    def run(self, port, *words, user=()):
        done = subprocess.run([*user, self.ctl, port, *words], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=LIMIT)
        # The messages name the port they were given: the same words for either ring.
        return done.returncode, done.stdout, done.stderr.replace(port, "PORT")

    def both(self, *words, user=()):
        """The same command on the bridge's ring and on the free one: the same outcome."""
        held = self.run(self.ring.link, *words, user=user)
        free = self.run(self.free.link, *words, user=user)
        expect(held == free, f"{' '.join(words)}: through the bridge {held!r}, free {free!r}")
        return held

    def close(self):
        if self.free:
            self.free.stop()
        super().close()


class Notifications:
    """A service manager's notify socket, in a folder of its own (a socket's path is short):
    what the bridge tells it, each datagram with the moment it came."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="schaltix-notify-")
        self.path = os.path.join(self.folder, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.lock = threading.Lock()
        self.got = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            with self.lock:
                self.got.append((time.monotonic(), data.decode(errors="replace")))

    def watchdogs(self, since):
        with self.lock:
            return [t for t, text in self.got if "WATCHDOG=1" in text.split("\n") and t >= since]

    def close(self):
        self.sock.close()
        os.unlink(self.path)
        os.rmdir(self.folder)


def device_of(ring):
    return os.path.realpath(ring.link)


def every_action_says_through_the_bridge_what_a_free_line_says(c):
    c.start(cards=2)
    c.start_free(cards=2)
    w = c.watcher
    mark = w.mark()
    status, out, _ = c.both("status")
    expect(status == 0 and "card 1" in out, f"status: {status} {out!r}")
    expect(c.both("on", "3")[0] == 0, "on 3")
    w.wait_for(BASE + "card1/relay3", "ON", mark)
    expect(c.both("toggle", "2")[0] == 0, "toggle 2")
    w.wait_for(BASE + "card1/relay2", "ON", mark)
    started = time.monotonic()
    expect(c.both("pulse", "8", "--for", "0.3")[0] == 0, "pulse 8")
    expect(time.monotonic() - started >= 0.6, "the two pulses did not last their time")
    for words in (["--json", "status"], ["-c", "0", "status"], ["-c", "2", "set", "0x81"],
                  ["scan"], ["--json", "scan"], ["options"], ["status", "3"], ["-c", "5", "on", "1"],
                  ["--json", "-c", "0", "toggle", "1"], ["--wait", "0", "status"]):
        c.both(*words)
    w.wait_for(BASE + "card2", '{"card": 2, "relays": 128, "on": [8]}', mark)
    expect(c.ring.relays() == c.free.relays(), f"{c.ring.relays()} against {c.free.relays()}")
    # The bridge says who asked, and -v says who was asked.
    c.event(mark, "schaltixctl pid")
    status, _, err = c.run(c.ring.link, "-v", "status")
    expect(status == 0 and f"through the MQTT bridge bench (pid {c.bridge.process.pid})" in err,
           f"-v: {status} {err!r}")
    status, _, err = c.run(c.free.link, "-v", "status")
    expect(status == 0 and "over the line" in err, f"-v on a free line: {status} {err!r}")
    # Nothing of it went around the bridge: the bridge is still the one holding the port.
    expect(c.bridge.process.poll() is None, "the bridge ended")
    expect("cannot" not in c.bridge.stderr(), c.bridge.stderr())


def a_slow_ring_answers_through_the_bridge_as_on_the_line(c):
    # Answers 400 ms late, which the bridge is set to wait for; on the line, a run's retries
    # take the late answers whatever its --timeout. Through the bridge, which sets up no ring
    # first, a run's shorter wait must not undercut the bridge's, nor a longer one be cut.
    slow = ["--late", "400"]
    c.start(cards=1, card_args=slow, bridge_args=["--timeout", "1000"])
    c.start_free(cards=1, card_args=slow)
    for timeout, relay in (("100", "2"), ("250", "3"), ("1500", "4")):
        code, out, err = c.both("--timeout", timeout, "on", relay)
        expect(code == 0 and f"K{relay}" in out, f"--timeout {timeout}: {code} {out!r} {err!r}")


def a_silent_ring_holds_up_nothing_while_a_run_waits_through_the_bridge(c):
    # The service manager's watchdog at 4 s: the bridge is to say WATCHDOG=1 every 2 s.
    notify = Notifications()
    c.closers.append(notify.close)
    c.start(cards=1, bridge_env={"NOTIFY_SOCKET": notify.path, "WATCHDOG_USEC": "4000000"})
    w = c.watcher
    begun = w.mark()
    c.send("card1/relay5/set", json.dumps({"state": "ON", "for": 120}))
    w.wait_for(BASE + "card1/relay5", "ON", begun)
    # The ring stops answering, and a run asks through the bridge, ready to wait a minute.
    card = c.ring.process
    card.send_signal(signal.SIGSTOP)
    try:
        stamps = waited_on_a_silent_ring(c, notify, begun)
    finally:
        card.send_signal(signal.SIGCONT)
    wait_until(lambda: c.run(c.ring.link, "status")[0] == 0, "the ring to answer again")
    expect(c.relays(1) & 0x10, "the pulse ended while the ring was silent")
    status, took = sigterm_and_time(c.bridge)
    # The goal is a second; three leave room for a loaded machine.
    expect(status == 0 and took < 3, f"SIGTERM: exit {status} after {took:.2f} s")
    expect(c.relays(1) & 0x10 == 0, f"the pulse's relay was left on: {c.relays(1):#x}")
    gaps = [b - a for a, b in zip(stamps, stamps[1:])]
    print(f"SIGTERM to the end: {took:.2f} s; WATCHDOG=1 gaps while silent: "
          f"{', '.join(f'{g:.2f}' for g in gaps)} s")


def waited_on_a_silent_ring(case, notify, begun):
    """A run that waits on the silent ring through the bridge; the times WATCHDOG=1 came."""
    w = case.watcher
    silent = time.monotonic()
    run = subprocess.Popen([case.ctl, "--timeout", "60000", case.ring.link, "status"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
    # Meanwhile the broker is served: bad input is answered at once.
    mark = w.mark()
    case.send("card1/set", "not json")
    w.wait_for(BASE + "bridge/event", mark=mark, limit=2)
    out, err = run.communicate(timeout=LIMIT)
    took = time.monotonic() - silent
    expect(run.returncode == 3 and "no card answered" in err, f"{run.returncode} {out!r} {err!r}")
    # The bridge's own wait for each answer (250 ms, three tries), not the run's minute.
    expect(took < 5, f"the run waited {took:.1f} s")
    wait_until(lambda: len(notify.watchdogs(silent)) >= 4, "four watchdog notifications",
               limit=15)
    stamps = [silent] + notify.watchdogs(silent)
    gaps = [b - a for a, b in zip(stamps, stamps[1:])]
    expect(max(gaps) < 3, f"WATCHDOG=1 came {', '.join(f'{g:.2f}' for g in gaps)} s apart")
    expect(not [m for m in w.since(begun, BASE + "bridge/state") if m.text() == "offline"],
           "the broker published the bridge's will")
    print(f"the run through the bridge on the silent ring: {took:.2f} s")
    return stamps


def only_who_may_open_the_device_switches_through_the_bridge(c):
    dialout = grp.getgrnam("dialout").gr_gid
    c.start(cards=1)
    c.start_free(cards=1)
    for ring in (c.ring, c.free):
        os.chown(device_of(ring), 0, dialout)
        os.chmod(device_of(ring), 0o660)
    status, out, err = c.both("on", "1", user=NOBODY)
    expect(status == 1 and out == "", f"a user without access: {status} {out!r} {err!r}")
    expect("access denied: you are not in the group dialout" in err, err)
    c.expect_no_switching()
    allowed = ["setpriv", "--reuid=nobody", "--regid=nogroup", f"--groups={dialout}"]
    status, out, err = c.both("on", "1", user=allowed)
    expect(status == 0 and "on: K1" in out, f"a user of the group: {status} {out!r} {err!r}")
    expect(c.relays(1) == 0x01, f"card 1 holds {c.relays(1):#x}")
    # A device only its owner may open: joining its group would not help, and is not advised.
    for ring in (c.ring, c.free):
        os.chown(device_of(ring), 0, 0)
        os.chmod(device_of(ring), 0o600)
    status, out, err = c.both("off", "1", user=NOBODY)
    expect(status == 1 and "root's with mode 0600" in err and "60-relaycard.rules" in err and
           "usermod" not in err, f"a device only root may open: {status} {out!r} {err!r}")
    expect(c.relays(1) == 0x01, f"card 1 holds {c.relays(1):#x}")


def a_bridge_that_stops_or_dies_during_a_pulse_says_what_became_of_it(c):
    c.start(cards=1)
    # Stopped: the bridge ends the pulse as it ends its own, and schaltixctl says that it was
    # ended early, never that a whole pulse was made.
    pulse = subprocess.Popen([c.ctl, c.ring.link, "pulse", "8", "--for", "20"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wait_until(lambda: c.relays(1) == 0x80, "the pulse's relay to go on")
    c.bridge.signal(signal.SIGTERM)
    out, err = pulse.communicate(timeout=LIMIT)
    expect(pulse.returncode == 1 and out == "", f"{pulse.returncode} {out!r} {err!r}")
    expect("ended the pulse early" in err and "were switched off" in err, err)
    expect(c.relays(1) == 0, f"card 1 holds {c.relays(1):#x}")
    expect(c.bridge.wait() == 0, "the bridge did not stop cleanly")
    # Killed: nobody can end the pulse, and schaltixctl says so.
    mark = c.watcher.mark()
    c.bridge.start()
    c.wait_states(1, mark)
    pulse = subprocess.Popen([c.ctl, c.ring.link, "pulse", "7", "--for", "20"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wait_until(lambda: c.relays(1) == 0x40, "the pulse's relay to go on")
    c.bridge.signal(signal.SIGKILL)
    out, err = pulse.communicate(timeout=LIMIT)
    expect(pulse.returncode == 1 and out == "", f"{pulse.returncode} {out!r} {err!r}")
    expect("went away during the pulse" in err and "unknown" in err, err)


def fifty_runs_at_once_toggle_exactly_once_while_mqtt_commands_stream(c):
    c.start(cards=2)
    w = c.watcher
    runs = []
    # Card 1's relays 1 to 4 and card 2's relay 1, each toggled a known number of times.
    plan = [("1", str(1 + n % 4)) if n % 5 else ("2", "1") for n in range(50)]
    for card, relay in plan:
        runs.append(subprocess.Popen([c.ctl, "-c", card, c.ring.link, "toggle", relay],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
        # Meanwhile the broker's side switches card 1's relays 5 to 8.
        c.send(f"card1/relay{5 + len(runs) % 4}/set", "TOGGLE")
    for run in runs:
        out, err = run.communicate(timeout=LIMIT)
        expect(run.returncode == 0, f"a run failed: {run.returncode} {out!r} {err!r}")
    toggles = [f for f in c.ring.frames() if f[0] == 8]
    from_ctl = [f for f in toggles if f[1] == 2 or (f[1] == 1 and f[2] & 0x0F)]
    expect(len(from_ctl) == 50, f"{len(from_ctl)} toggle frames for 50 runs")
    expected = {"1": 0, "2": 0}
    for card, relay in plan:
        expected[card] ^= 1 << (int(relay) - 1)
    relays = c.ring.relays()
    expect(relays[0] & 0x0F == expected["1"] and relays[1] == expected["2"],
           f"the ring holds {relays}, the toggles lead to {expected}")
    # Every state topic ends equal to the card.
    def state(n):
        seen = w.since(0, BASE + f"card{n}")
        return json.loads(seen[-1].payload)["relays"] if seen else None
    for n in (1, 2):
        wait_until(lambda n=n: state(n) == c.ring.relays()[n - 1],
                   f"card{n}'s state to equal the card")

def info_options(message):
    """The option byte card<N>/info says, or None when it leaves it out."""
    return json.loads(message.payload).get("options") if message else None


def options_written_through_the_bridge_go_out_in_card_info(c):
    c.start(cards=2)
    w = c.watcher
    # Nobody asked for the option bytes yet: none is read, none is said.
    for n in (1, 2):
        info = w.retained(BASE + f"card{n}/info")
        expect(info and info_options(info) is None, f"card{n}/info at the start: {info and info.text()}")
    expect(not [f for f in c.ring.frames() if f[0] in (4, 5)],
           f"the bridge sent option frames of its own: {[f.hex() for f in c.ring.frames()]}")
    mark = w.mark()
    status, out, err = c.run(c.ring.link, "options", "0x03")
    expect(status == 0, f"options 0x03: {status} {out!r} {err!r}")
    wait_until(lambda: any(info_options(m) == 3 for m in w.since(mark, BASE + "card1/info")),
               "card1/info to carry the byte read back")
    info = w.retained(BASE + "card1/info")
    expect(info and info.retain and info_options(info) == 3, f"retained: {info and info.text()}")
    expect(info_options(w.retained(BASE + "card2/info")) is None, "card 2 was not read")
    # It is the byte the card holds, as a run of its own on the free line reads it.
    c.bridge.signal(signal.SIGTERM)
    expect(c.bridge.wait() == 0, "the bridge did not stop cleanly")
    status, out, err = c.run(c.ring.link, "--json", "options")
    expect(status == 0 and json.loads(out)["options"] == 3, f"on the free line: {status} {out!r} {err!r}")


def timed_frames(ring):
    """Every frame the card received, with its time, in order."""
    found = []
    with open(ring.log_path) as f:
        for line in f:
            items = dict(item.split("=", 1) for item in line.split() if "=" in item)
            if "rx" in items:
                found.append((float(items["t"]), bytes.fromhex(items["rx"])))
    return found


def a_schaltix_run_gets_the_line_from_the_bridge_and_gives_it_back(c):
    c.start(cards=1)
    c.start_free(cards=1)
    schaltix = os.path.join(os.path.dirname(c.ctl), "schaltix")
    w = c.watcher
    mark = w.mark()
    free_start = len(c.free.frames())
    free = subprocess.run([schaltix, "3", "1", "9", c.free.link], capture_output=True, text=True,
                          timeout=LIMIT)
    held_start = len(c.ring.frames())
    held = subprocess.run([schaltix, "3", "1", "9", c.ring.link], capture_output=True, text=True,
                          timeout=LIMIT)
    expect((held.returncode, held.stdout, held.stderr.replace(c.ring.link, "PORT")) ==
           (free.returncode, free.stdout, free.stderr.replace(c.free.link, "PORT")),
           f"through a held port {held!r}, free {free!r}")
    expect(held.returncode == 0, f"schaltix failed: {held!r}")
    run_frames = c.free.frames()[free_start:]
    seen = c.ring.frames()[held_start:]
    # The bridge may still poll between the count above and the loan: the run's frames are one
    # unbroken stretch of what the line saw, not necessarily its start.
    n = len(run_frames)
    expect(any(seen[i:i + n] == run_frames for i in range(len(seen) - n + 1)),
           f"the run's frames {[f.hex() for f in seen]} against {[f.hex() for f in run_frames]}")
    # The bridge took the line back and read what the run changed behind it.
    w.wait_for(BASE + "card1", '{"card": 1, "relays": 9, "on": [1, 4]}', mark)
    expect(c.bridge.process.poll() is None, "the bridge ended")

    # A pulse of the bridge's that falls due during such a run ends once the run is done.
    c.send("card1/relay8/set", '{"state": "ON", "for": 0.3}')
    wait_until(lambda: c.relays(1) & 0x80, "the pulse's relay to go on")
    time.sleep(0.15)
    started = time.monotonic()
    run = subprocess.run([schaltix, "3", "1", "137", c.ring.link], capture_output=True,
                         text=True, timeout=LIMIT)
    run_time = time.monotonic() - started
    expect(run.returncode == 0, f"schaltix failed: {run!r}")
    wait_until(lambda: c.relays(1) == 0x09, "the pulse to end")
    frames = timed_frames(c.ring)
    on = next(t for t, f in frames if f[0] in (3, 6) and f[2] & 0x80 and f[1] == 1)
    off = [t for t, f in frames if t > on and f[0] == 7 and f[2] & 0x80]
    expect(off, "no frame ended the pulse")
    late = off[0] - on - 0.3
    print(f"the pulse ended {late * 1000:.0f} ms late; the run took {run_time * 1000:.0f} ms")
    # The bound: the run's own time, and the bridge's first try to take the line back (20 ms);
    # asserted with room for a loaded machine.
    expect(late <= run_time + 0.2, f"the pulse ended {late:.3f} s late; the run took {run_time:.3f} s")


def schaltixctl_through_the_bridge_keeps_its_interlock(c):
    config = os.path.join(c.work, "shed.toml")
    with open(config, "w") as f:
        f.write('[card.1]\ninterlock = [[1, 2]]\ninterlock_pause = 0.5\n')
    c.start(cards=1, bridge_args=["--config", config])
    c.start_free(cards=1)
    status, out, err = c.run(c.ring.link, "on", "1")
    expect(status == 0, f"on 1: {status} {out!r} {err!r}")
    started = time.monotonic()
    status, out, err = c.run(c.ring.link, "on", "2")
    expect(status == 0 and c.relays(1) == 0x02, f"on 2: {status} {out!r} {err!r}")
    expect(time.monotonic() - started >= 0.45, "on 2 was answered before the pause was over")
    frames = len(c.ring.switching_frames())
    for words in (["set", "0x03"], ["on", "1", "2"]):
        status, out, err = c.run(c.ring.link, *words)
        print(f"{' '.join(words)}: exit {status}, {err.strip()!r}")
        expect(status != 0 and "interlocked" in err and "nothing was switched" in err,
               f"{' '.join(words)}: {status} {out!r} {err!r}")
    expect(len(c.ring.switching_frames()) == frames, "a refused request reached the line")
    expect(c.relays(1) == 0x02, f"card 1 holds {c.relays(1):#x}")
    # A free line knows no config: the same request is carried out there.
    status, _, _ = c.run(c.free.link, "set", "0x03")
    expect(status == 0 and c.free.relays()[0] == 0x03, "the free line did not switch")

def an_impostor_on_the_bridges_name_gets_no_request(c):
    c.start_free(cards=1)
    device = os.stat(device_of(c.free)).st_rdev
    name = f"@schaltix-bridge-{os.major(device)}:{os.minor(device)}"
    # A user who may not open the device listens in the bridge's stead, and never answers.
    script = ("import socket, sys, time\n"
              "s = socket.socket(socket.AF_UNIX)\n"
              "s.bind(sys.argv[1].replace('@', '\\0', 1))\n"
              "s.listen()\n"
              "print('ready', flush=True)\n"
              "time.sleep(60)\n")
    impostor = subprocess.Popen([*NOBODY, sys.executable, "-c", script, name],
                                stdout=subprocess.PIPE, text=True)
    try:
        expect(impostor.stdout.readline().strip() == "ready", "the impostor did not listen")
        status, out, err = c.run(c.free.link, "on", "1")
        expect(status == 0 and "on: K1" in out, f"{status} {out!r} {err!r}")
        expect(c.free.relays()[0] == 0x01, f"the card holds {c.free.relays()}")
    finally:
        impostor.kill()
        impostor.wait()




# A user who may not open the device, on every abstract name a bridge or a run uses for it:
# each name it can bind it holds (the hold note naming pid 1), and with "attack" it tries again
# every few milliseconds, knocks on the port's turn and keeps idle connections to the door.
SQUATTER = r"""
import socket, sys, time
dev, attack = sys.argv[1], sys.argv[2] == "attack"
names = ["schaltix-port-" + dev, "schaltix-bridge-" + dev, "schaltix-wait-" + dev,
         "schaltix-hold-" + dev + "-1-a pulse until never"]
held, idle = {}, []
def grab():
    for name in names:
        if name in held:
            continue
        s = socket.socket(socket.AF_UNIX)
        try:
            s.bind("\0" + name)
            s.listen(0)
            held[name] = s
        except OSError:
            s.close()
def knock():
    s = socket.socket(socket.AF_UNIX)
    s.setblocking(False)
    try:
        s.connect("\0schaltix-port-" + dev)
        s.send(b"k")
    except OSError:
        pass
    s.close()
    if len(idle) < 200:
        s = socket.socket(socket.AF_UNIX)
        s.setblocking(False)
        try:
            s.connect("\0schaltix-bridge-" + dev)
            s.send(b"SXL")
            idle.append(s)
        except OSError:
            s.close()
grab()
print("ready|" + "|".join(sorted(held)), flush=True)
end = time.monotonic() + 120
while time.monotonic() < end:
    if attack:
        grab()
        knock()
    time.sleep(0.005)
"""


class Squatter:
    def __init__(self, ring, attack):
        device = os.stat(device_of(ring)).st_rdev
        self.process = subprocess.Popen(
            [*NOBODY, sys.executable, "-c", SQUATTER, f"{os.major(device)}:{os.minor(device)}",
             "attack" if attack else "hold"], stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip().split("|")
        expect(line[:1] == ["ready"], "the squatter did not start")
        self.held = line[1:]

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.process.kill()
        self.process.wait()


def line_of(case):
    info = case.watcher.retained(BASE + "bridge/info")
    return info and json.loads(info.payload)["line"]


def a_pulse_and_a_command_in_time(case, what):
    c = case
    started = time.monotonic()
    c.send("card1/relay2/set", '{"state": "ON", "for": 2}')
    wait_until(lambda: c.relays(1) & 0x02, f"{what}: the pulse's relay to go on", limit=3)
    wait_until(lambda: not c.relays(1) & 0x02, f"{what}: the pulse to end",
               limit=max(0.1, started + 3 - time.monotonic()))
    asked = time.monotonic()
    reply = c.request("card1/relay3/set", '{"state": "TOGGLE"}', limit=3)
    expect(reply["status"] == "ok", f"{what}: {reply}")
    expect(time.monotonic() - asked <= 3, f"{what}: the command took {time.monotonic() - asked:.1f} s")


def nobody_on_every_name_of_a_running_bridge_takes_nothing(c):
    c.start(cards=1)
    with Squatter(c.ring, attack=True):
        a_pulse_and_a_command_in_time(c, "while nobody knocks and binds")
        # A run that may open the device still gets the line, and the bridge takes it back
        # past the name nobody binds the moment it is free.
        run = subprocess.run([os.path.join(os.path.dirname(c.ctl), "schaltix"), "3", "1", "9",
                              c.ring.link], capture_output=True, text=True, timeout=LIMIT)
        expect(run.returncode == 0, f"schaltix during the attack: {run!r}")
        a_pulse_and_a_command_in_time(c, "after a run's loan")
        expect(line_of(c) == "connected", f"bridge/info says the line is {line_of(c)}")
        # Its 200 idle connections were refused at once: a run through the door is served.
        status, out, err = c.run(c.ring.link, "-v", "on", "5")
        expect(status == 0 and "through the MQTT bridge" in err, f"{status} {out!r} {err!r}")
    expect(c.bridge.process.poll() is None, "the bridge ended")


def names_nobody_holds_before_the_bridge_starts_keep_it_from_nothing(c):
    c.start(cards=1)
    c.bridge.signal(signal.SIGTERM)
    expect(c.bridge.wait() == 0, "the bridge did not stop cleanly")
    with Squatter(c.ring, attack=False) as squatter:
        expect(len(squatter.held) == 4, f"the squatter holds only {squatter.held}")
        mark = c.watcher.mark()
        started = time.monotonic()
        c.bridge.start()
        c.watcher.wait_for(BASE + "bridge/state", "online", mark, limit=10)
        expect(time.monotonic() - started <= 10, "online only after 10 s")
        reply = c.request("card1/relay4/set", '{"state": "ON"}', limit=10)
        expect(reply["status"] == "ok" and c.relays(1) & 0x08, f"{reply} {c.relays(1):#x}")
        expect("pid 1" not in c.bridge.stderr(), c.bridge.stderr())
        # With the door and the turn's name both nobody's, a run cannot reach the bridge; it
        # is told who really holds the port, never the squatter's pid 1.
        status, out, err = c.run(c.ring.link, "--wait", "1", "off", "4")
        expect(status == 1 and f"pid {c.bridge.process.pid} (schaltix-mqtt)" in err and
               "pid 1 " not in err, f"a run beside a squatted door: {status} {out!r} {err!r}")
    # Once nobody has gone, the bridge takes its names back: runs reach it again.
    door = door_of(device_of(c.ring))
    wait_until(lambda: door in listening_names(), "the bridge to take its door back", limit=5)
    status, out, err = c.run(c.ring.link, "-v", "off", "4")
    expect(status == 0 and "through the MQTT bridge" in err, f"{status} {out!r} {err!r}")
    schaltix = os.path.join(os.path.dirname(c.ctl), "schaltix")
    run = subprocess.run([schaltix, "3", "1", "0", c.ring.link], capture_output=True, text=True,
                         timeout=LIMIT)
    expect(run.returncode == 0, f"a run that knocks once nobody has gone: {run!r}")


def who_holds_the_port_is_the_process_that_holds_it(c):
    # No bridge: a pulse of schaltixctl holds the line, and nobody claims the hold for pid 1.
    c.start_free(cards=1)
    pulse = subprocess.Popen([c.ctl, c.free.link, "pulse", "1", "--for", "20"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_until(lambda: (c.free.relays() or [0])[0] == 0x01, "the pulse's relay to go on")
        with Squatter(c.free, attack=False):
            status, out, err = c.run(c.free.link, "--wait", "1", "status")
            expect(status == 1, f"{status} {out!r} {err!r}")
            expect(f"pid {pulse.pid} (schaltixctl)" in err and "a pulse until" in err, err)
            expect("pid 1 " not in err and "never" not in err, err)
    finally:
        pulse.send_signal(signal.SIGTERM)
        pulse.communicate(timeout=LIMIT)


def the_bridge_takes_its_line_back_from_runs_that_take_turns(c):
    # Three scripts run schaltixctl back to back on the port; the line goes for a second with
    # a pulse of the bridge's on. Once it is back, the runs that found the line free take
    # turns on it, and the bridge must not be starved of it.
    import threading
    c.start(cards=1)
    stop = threading.Event()
    runs = []

    def loop():
        while not stop.is_set():
            subprocess.run([c.ctl, c.ring.link, "--wait", "5", "status"], capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=LIMIT)
            runs.append(1)
    threads = [threading.Thread(target=loop) for _ in range(3)]
    for t in threads:
        t.start()
    try:
        mark = c.watcher.mark()
        c.send("card1/relay8/set", '{"state": "ON", "for": 0.5}')
        wait_until(lambda: c.relays(1) & 0x80, "the pulse's relay to go on")
        c.ring.stop()
        c.watcher.wait_for(BASE + "card1/availability", "offline", mark)
        time.sleep(1)
        # The card kept its power: its relay is still on when the line comes back.
        c.ring.start(extra=["--state", "0x80"])
        back = time.monotonic()
        before = len(runs)
        # Until the card's log has its first frame, it holds what it started with.
        wait_until(lambda: not (c.ring.relays() or [0x80])[0] & 0x80,
                   "the pulse to end after the line came back")
        ended = time.monotonic() - back
        reply = c.request("card1/relay1/set", '{"state": "ON"}')
        answered = time.monotonic() - back
        print(f"pulse ended {ended:.2f} s, command answered {answered:.2f} s after the line came "
              f"back; {len(runs) - before} runs meanwhile")
        expect(reply["status"] == "ok", f"{reply}")
        expect(ended <= 3, f"the pulse ended {ended:.2f} s after the line came back")
        expect(answered <= 3, f"the command was answered {answered:.2f} s after the line came back")
        expect(len(runs) > before, "the runs did not go on meanwhile")
    finally:
        stop.set()
        for t in threads:
            t.join()


def listening_names():
    """The abstract socket names that somebody listens on, from the kernel's own list."""
    with open("/proc/net/unix") as f:
        return {fields[-1] for fields in (line.split() for line in f)
                if len(fields) >= 8 and fields[-1].startswith("@schaltix-bridge-")}


def door_of(path):
    device = os.stat(path).st_rdev
    return f"@schaltix-bridge-{os.major(device)}:{os.minor(device)}"


def the_bridges_door_is_open_only_while_it_holds_the_device(c):
    # The door is named after the device's number, which the kernel hands to the next device
    # (another pseudo-terminal, another adapter) once the bridge's has gone: a door left open
    # would take that device's requests to this bridge's cards.
    c.start(cards=1)
    old = door_of(device_of(c.ring))
    wait_until(lambda: old in listening_names(), "the bridge to listen for its device")
    mark = c.watcher.mark()
    c.ring.stop()
    c.watcher.wait_for(BASE + "card1/availability", "offline", mark)
    wait_until(lambda: old not in listening_names(), "the door to close with the port")
    mark = c.watcher.mark()
    c.ring.start()
    c.watcher.wait_for(BASE + "card1/availability", "online", mark)
    new = door_of(device_of(c.ring))
    wait_until(lambda: new in listening_names(), "the bridge to listen for its new device")
    status, out, err = c.run(c.ring.link, "-v", "on", "2")
    expect(status == 0 and "over the line" not in err and "bridge" in err,
           f"-v through the bridge after the replug: {status} {out!r} {err!r}")
    c.watcher.wait_for(BASE + "card1/relay2", "ON", mark)


def guide_block(name):
    """The indented block under `<!-- README block: NAME -->` in schaltixctl's guide."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                        "schaltixctl.md")
    lines = open(path, encoding="utf-8").read().split("\n")
    at = lines.index(f"<!-- README block: {name} -->") + 1
    block = []
    for line in lines[at:]:
        if line and not line.startswith("    "):
            break
        block.append(line[4:])
    return "\n".join(block).strip("\n") + "\n"


# A state topic shows a change made through the bridge as the request's answer goes out: with
# no poll to find it later, one that did not go with the answer would not come at all. One
# exchange is about 13 ms at the card's 19200 baud; the bound is only there to say "with the
# answer" and leaves room for a machine loaded with the other suites, where a second was seen
# to be too little.
STATE_LAG = 5.0


def shown_in_time(message, ended, what):
    lag = message.at - ended
    expect(lag < STATE_LAG, f"{what}: {message.topic} came {lag:.3f} s after the run ended")


def the_guides_scripts_work_while_the_bridge_holds_the_port(c):
    # No poll: a change the topics show came with the request that made it.
    c.start(cards=1, bridge_args=["--poll", "0"])
    w = c.watcher
    env = dict(os.environ, PATH=os.path.dirname(c.ctl) + os.pathsep + os.environ["PATH"],
               PORT=c.ring.link)
    subprocess.run([c.ctl, c.ring.link, "on", "3"], check=True, capture_output=True,
                   timeout=LIMIT)
    w.wait_for(BASE + "card1/relay3", "ON")

    # The power-cycle script, as the guide has it.
    script = os.path.join(c.work, "power-cycle.sh")
    with open(script, "w", encoding="utf-8") as f:
        f.write(guide_block("power-cycle"))
    mark = w.mark()
    began = time.monotonic()
    done = subprocess.run(["sh", script], env=env, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=LIMIT)
    ended = time.monotonic()
    expect(done.returncode == 0, f"power-cycle: {done.returncode} {done.stderr!r}")
    off = w.wait_for(BASE + "card1/relay3", "OFF", mark)
    # Its off is the first step, and five seconds go by before the next.
    shown_in_time(off, began, "the script's off")
    later = w.since(mark, BASE + "card1/relay3")
    on = next((m for m in later[later.index(off) + 1:] if m.payload == b"ON"), None)
    expect(on is not None, "card1/relay3 did not show the script's on")
    shown_in_time(on, ended, "the script's on")
    expect(c.relays(1) & 0x04, f"relay 3 is off at the end: {c.relays(1):#04x}")
    # Each of its runs went through the bridge, which says who asked.
    c.event(mark, "schaltixctl pid")

    # The lab unit's start and stop, on the ring's port.
    unit = guide_block("systemd")
    for key, want in (("ExecStart=", "ON"), ("ExecStop=", "OFF")):
        line = next(l for l in unit.split("\n") if l.startswith(key))
        words = line[len(key):].split()
        words = [c.ctl, c.ring.link] + words[2:]
        mark = w.mark()
        done = subprocess.run(words, capture_output=True, text=True, timeout=LIMIT,
                              stdin=subprocess.DEVNULL)
        ended = time.monotonic()
        expect(done.returncode == 0, f"{key} {done.returncode} {done.stderr!r}")
        shown_in_time(w.wait_for(BASE + "card1/relay1", want, mark), ended, key)

    # Home Assistant's command_line switch: on, its state, off, its state.
    ha = guide_block("home-assistant")
    commands = {}
    for line in ha.split("\n"):
        key, _, value = line.strip().partition(": ")
        if key.startswith("command_"):
            commands[key] = value.replace("/dev/ttyUSB0", c.ring.link)
    for key, topic_state, state in (("command_on", "ON", "on"), ("command_off", "OFF", "off")):
        mark = w.mark()
        done = subprocess.run(commands[key], shell=True, env=env, capture_output=True,
                              text=True, timeout=LIMIT, stdin=subprocess.DEVNULL)
        ended = time.monotonic()
        expect(done.returncode == 0, f"{key}: {done.returncode} {done.stderr!r}")
        shown_in_time(w.wait_for(BASE + "card1/relay2", topic_state, mark), ended, key)
        done = subprocess.run(commands["command_state"], shell=True, env=env,
                              capture_output=True, text=True, timeout=LIMIT,
                              stdin=subprocess.DEVNULL)
        expect(done.returncode == 0 and done.stdout.strip() == state,
               f"command_state after {key}: {done.returncode} {done.stdout!r}")
    expect(c.relays(1) == 0x04, f"the card holds {c.relays(1):#04x}")
    # Every one of them went through the bridge: it holds the port still.
    expect(c.bridge.process.poll() is None, "the bridge went away")


CASES = {name: f for name, f in dict(globals()).items()
         if inspect.isfunction(f) and f.__module__ == __name__ and
         f.__code__.co_varnames[:1] == ("c",)}
