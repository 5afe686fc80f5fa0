"""The cases, one function each, over a Case that starts and stops what they need."""

import json
import os
import signal
import subprocess
import time

from harness import LIMIT, Bridge, Broker, Failure, Ring, Watcher, expect, wait_until

BASE = "schaltix/bench/"


class Case:
    def __init__(self, program, card, work):
        self.program, self.card, self.work = program, card, work
        self.broker = self.ring = self.bridge = self.watcher = None
        self.extra_watchers = []

    def start(self, cards=1, card_args=(), bridge_args=(), users=None, tls=None, url=None,
              wait_online=True):
        self.broker = Broker(self.work, users=users, tls=tls)
        self.broker.start()
        self.ring = Ring(self.card, self.work, cards=cards, extra=card_args)
        self.ring.start()
        url = url or f"mqtt://127.0.0.1:{self.broker.port}"
        self.bridge = Bridge(self.program, self.work, url, self.ring,
                             args=["--id", "bench", "--poll", "0.5", *bridge_args])
        if users:
            user, password = next(iter(users.items()))
            self.watcher = Watcher(self.broker, username=user, password=password,
                                   tls_ca=tls and tls["ca"])
        else:
            self.watcher = Watcher(self.broker, tls_ca=tls and tls["ca"])
        self.bridge.start()
        if wait_online:
            self.wait_states(cards)

    def wait_states(self, cards, mark=0):
        self.watcher.wait_for(BASE + "bridge/state", "online", mark)
        for n in range(1, cards + 1):
            self.watcher.wait_for(BASE + f"card{n}/relay8", mark=mark)

    def show(self):
        for path in (self.bridge and self.bridge.stderr_path,):
            if path and os.path.exists(path):
                print("--- bridge stderr\n" + open(path).read()[-4000:])
        if self.ring:
            print("--- frames:", [f.hex() for f in self.ring.frames()][-40:])
        if self.watcher:
            print("--- last messages:")
            for m in self.watcher.since()[-30:]:
                print(f"  {m.topic} {m.text()[:160]!r} retain={m.retain}")

    def close(self):
        for closer in (lambda: self.bridge and self.bridge.stop(),
                       lambda: self.watcher and self.watcher.close(),
                       lambda: [w.close() for w in self.extra_watchers],
                       lambda: self.ring and self.ring.stop(),
                       lambda: self.broker and self.broker.stop()):
            try:
                closer()
            except Exception as error:  # everything started is stopped, whatever failed
                print("while stopping:", error)

    def send(self, levels, payload, **kw):
        self.watcher.publish(BASE + levels, payload, **kw)

    def request(self, levels, payload, correlation=b"\x00corr\xff"):
        """An MQTT 5 request: the one reply, with its correlation data."""
        mark = self.watcher.mark()
        reply_topic = "client/replies/" + str(mark)
        self.send(levels, payload, response_topic=reply_topic, correlation=correlation)
        reply = self.watcher.wait_for(reply_topic, mark=mark)
        expect(reply.correlation == correlation,
               f"the reply's correlation data is {reply.correlation!r}")
        expect(not reply.retain, "the reply is retained")
        return json.loads(reply.payload)

    def event(self, mark, words):
        def found():
            for m in self.watcher.since(mark, BASE + "bridge/event"):
                if words in m.text():
                    return m
            return None
        return wait_until(found, f"an event with {words!r}")

    def relays(self, card=1):
        return self.ring.relays()[card - 1]

    def expect_no_switching(self):
        frames = self.ring.switching_frames()
        expect(not frames, f"frames that switch reached the line: {[f.hex() for f in frames]}")


def start_publishes_what_is_and_writes_only_setup_and_reads(c):
    c.start(cards=2, card_args=["--state", "9"])
    w = c.watcher
    expect(w.wait_for(BASE + "card1").text() == '{"card": 1, "relays": 9, "on": [1, 4]}',
           "card1's state")
    for n in (1, 2):
        expect(w.wait_for(BASE + f"card{n}/relay1").text() == "ON", "relay 1 is on")
        expect(w.wait_for(BASE + f"card{n}/relay2").text() == "OFF", "relay 2 is off")
        expect(w.wait_for(BASE + f"card{n}/availability").text() == "online", "availability")
    for topic in (BASE + "bridge/state", BASE + "card1", BASE + "card2/relay4"):
        expect(w.wait_for(topic).retain, topic + " is not retained")
    info = json.loads(w.wait_for(BASE + "bridge/info").payload)
    expect(info["line"] == "connected" and info["cards"] == 2 and info["firmware"] == [11, 11],
           f"bridge/info {info}")
    config = json.loads(w.wait_for("homeassistant/switch/schaltix_bench_c2_r3/config").payload)
    expect(config["command_topic"] == BASE + "card2/relay3/set", "discovery command topic")
    expect(config["device"]["sw_version"] == "11", "discovery firmware")
    c.expect_no_switching()
    expect(c.ring.frames()[0] == bytes([1, 1, 1, 1]), "the first frame is not the setup frame")


def commands_switch_and_states_follow(c):
    c.start(cards=2)
    w = c.watcher
    mark = w.mark()
    c.send("card1/relay3/set", "ON")
    w.wait_for(BASE + "card1/relay3", "ON", mark)
    expect(c.relays(1) == 0x04, f"card 1 holds {c.relays(1):#x}")
    c.send("card2/set", json.dumps({"relays": 0x81}))
    w.wait_for(BASE + "card2", '{"card": 2, "relays": 129, "on": [1, 8]}', mark)
    c.send("card2/relay8/set", "TOGGLE")
    w.wait_for(BASE + "card2/relay8", "OFF", mark)
    c.send("card1/set", json.dumps({"on": [1, 2]}))
    w.wait_for(BASE + "card1", '{"card": 1, "relays": 7, "on": [1, 2, 3]}', mark)
    c.send("card1/relay2/set", json.dumps({"state": "OFF"}))
    w.wait_for(BASE + "card1/relay2", "OFF", mark)
    expect(c.ring.relays() == [0x05, 0x01], f"the ring holds {c.ring.relays()}")


def retained_and_stale_commands_are_never_run(c):
    # Left on the broker before the bridge starts: a stored command.
    c.broker = Broker(c.work)
    c.broker.start()
    early = Watcher(c.broker, name="early")
    c.extra_watchers.append(early)
    early.publish(BASE + "card1/relay1/set", "ON", retain=True)
    early.publish(BASE + "card1/set", json.dumps({"relays": 255}), retain=True)
    c.ring = Ring(c.card, c.work, cards=1)
    c.ring.start()
    c.bridge = Bridge(c.program, c.work, f"mqtt://127.0.0.1:{c.broker.port}", c.ring,
                      args=["--id", "bench", "--poll", "0.5"])
    c.watcher = Watcher(c.broker)
    c.bridge.start()
    c.wait_states(1)
    mark = c.watcher.mark()
    # Published with the retain flag while the bridge listens: not run either.
    c.send("card1/relay2/set", "ON", retain=True)
    c.event(mark, "retained")
    # A poll has gone by since: the card was read, nothing switched.
    expect(c.request("bridge/request/poll", "")["status"] == "ok", "the poll failed")
    c.expect_no_switching()
    expect(c.relays(1) == 0, f"card 1 holds {c.relays(1):#x}")
    # While the bridge is away, a command is published for it: no session keeps it.
    c.bridge.stop()
    c.send("card1/relay3/set", "ON")
    # The bridge restarted: the stored commands are still there, and still not run.
    mark = c.watcher.mark()
    c.bridge.start()
    c.wait_states(1, mark)
    expect(c.request("bridge/request/poll", "")["status"] == "ok", "the poll failed")
    c.expect_no_switching()
    expect(c.relays(1) == 0, f"card 1 holds {c.relays(1):#x}")


def bad_input_is_an_error_and_nothing_more(c):
    c.start(cards=2)
    bad = [("card3/relay1/set", b"ON", "no card 3"),
           ("card1/relay9/set", b"ON", "no such relay"),
           ("card1/relay1/set", b"on", "not JSON"),
           ("card1/relay1/set", b'{"state": "ON", "for": -2}', "for"),
           ("card1/set", b'{"relays": 256}', "0 to 255"),
           ("card1/set", b'{"relays": "1"}', "0 to 255"),
           ("card1/set", b'{"on": [0]}', "not a relay"),
           ("card1/set", b"\xff\xfe\x00binary", "not JSON"),
           ("card1/set", b"{" + b" " * 5000 + b"}", "too long"),
           ("card1/relay1/set/more", b"ON", "not a topic"),
           ("card0/get", b"", "no such card")]
    for levels, payload, words in bad:
        mark = c.watcher.mark()
        c.send(levels, payload)
        c.event(mark, words)
        reply = c.request(levels, payload)
        expect(reply["status"] == "error" and words in reply["error"], f"reply {reply}")
    c.expect_no_switching()
    mark = c.watcher.mark()
    c.send("card1/relay1/set", "ON")
    c.watcher.wait_for(BASE + "card1/relay1", "ON", mark)


def mqtt5_replies_carry_correlation_and_ids_are_done_once(c):
    c.start(cards=1)
    reply = c.request("card1/relay2/set", "ON")
    expect(reply == {"status": "ok", "card": 1, "relays": 2, "on": [2]}, f"reply {reply}")
    first = c.request("card1/set", json.dumps({"toggle": [8], "id": "retry-1"}), b"a")
    again = c.request("card1/set", json.dumps({"toggle": [8], "id": "retry-1"}), b"b")
    expect(first == again and first["relays"] == 0x82, f"replies {first} and {again}")
    toggles = [f for f in c.ring.frames() if f[0] == 8]
    expect(len(toggles) == 1, f"{len(toggles)} toggle frames for one id")
    expect(c.relays(1) == 0x82, f"card 1 holds {c.relays(1):#x}")
    reply = c.request("card1/get", "")
    expect(reply["relays"] == 0x82, f"get {reply}")
    reply = c.request("bridge/request/rescan", json.dumps({"id": "scan"}))
    expect(reply == {"status": "ok", "cards": 1, "id": "scan"}, f"rescan {reply}")


def pulse_ends_on_time(c):
    c.start(cards=1)
    mark = c.watcher.mark()
    c.send("card1/relay5/set", json.dumps({"state": "ON", "for": 0.5}))
    on = c.watcher.wait_for(BASE + "card1/relay5", "ON", mark)
    off = c.watcher.wait_for(BASE + "card1/relay5", "OFF", mark)
    expect(off.at - on.at >= 0.45, f"the pulse lasted {off.at - on.at:.3f} s")
    expect(c.relays(1) == 0, "the relay is still on")


def sigterm_ends_the_pulse_before_offline(c):
    c.start(cards=2)
    mark = c.watcher.mark()
    c.send("card2/relay1/set", json.dumps({"state": "ON", "for": 600}))
    c.watcher.wait_for(BASE + "card2/relay1", "ON", mark)
    expect(c.relays(2) == 1, "the pulse did not start")
    c.bridge.signal(signal.SIGTERM)
    c.watcher.wait_for(BASE + "bridge/state", "offline", mark)
    # The off was on the line before the bridge said offline.
    expect(c.relays(2) == 0, "the relay was left on")
    expect(c.bridge.wait() == 0, "the exit status is not 0")


def sigint_stops_cleanly_too(c):
    c.start(cards=1)
    mark = c.watcher.mark()
    c.bridge.signal(signal.SIGINT)
    msg = c.watcher.wait_for(BASE + "bridge/state", "offline", mark)
    expect(msg.retain, "offline is not retained")
    expect(c.bridge.wait() == 0, "the exit status is not 0")
    c.expect_no_switching()


def sigkill_leaves_the_last_will(c):
    c.start(cards=1)
    mark = c.watcher.mark()
    c.bridge.signal(signal.SIGKILL)
    c.bridge.wait()
    c.watcher.wait_for(BASE + "bridge/state", "offline", mark)


def broker_restart_gets_everything_again(c):
    c.start(cards=2)
    c.send("card1/relay6/set", "ON")
    c.watcher.wait_for(BASE + "card1/relay6", "ON")
    c.broker.stop()
    c.broker.start()
    wait_until(lambda: c.watcher.connected.is_set(), "the watcher to reconnect")
    mark = c.watcher.mark()
    c.wait_states(2, mark)
    expect(c.watcher.wait_for(BASE + "card1/relay6", mark=mark).text() == "ON", "relay 6")
    c.watcher.wait_for("homeassistant/switch/schaltix_bench_c2_r8/config", mark=mark)
    expect(c.bridge.stderr().count("connected to") == 2, "connected said not twice:\n" +
           c.bridge.stderr())
    switching = c.ring.switching_frames()
    expect(len(switching) == 1, f"switching frames: {[f.hex() for f in switching]}")


def broker_down_at_start_is_ridden_out(c):
    c.broker = Broker(c.work)
    c.ring = Ring(c.card, c.work, cards=1)
    c.ring.start()
    c.bridge = Bridge(c.program, c.work, f"mqtt://127.0.0.1:{c.broker.port}", c.ring,
                      args=["--id", "bench", "--poll", "0.5"])
    c.bridge.start()
    wait_until(lambda: "trying again" in c.bridge.stderr(), "the bridge to say it retries")
    c.broker.start()
    c.watcher = Watcher(c.broker)
    c.wait_states(1)
    lines = [l for l in c.bridge.stderr().splitlines() if "127.0.0.1" in l and "trying" in l]
    expect(len(lines) == 1, "the retry was said more than once:\n" + c.bridge.stderr())
    c.expect_no_switching()


def unplug_and_replug_switch_nothing(c):
    c.start(cards=2, card_args=["--state", "0x30"])
    mark = c.watcher.mark()
    c.ring.stop()
    c.watcher.wait_for(BASE + "card1/availability", "offline", mark)
    c.watcher.wait_for(BASE + "card2/availability", "offline", mark)
    def disconnected():
        return any(json.loads(m.payload).get("line") == "disconnected"
                   for m in c.watcher.since(mark, BASE + "bridge/info"))
    wait_until(disconnected, "bridge/info to say disconnected")
    expect(not c.watcher.since(mark, BASE + "bridge/state"), "bridge/state changed")
    wait_until(lambda: "cannot open" in c.bridge.stderr(), "the bridge to say it cannot reopen")
    mark = c.watcher.mark()
    c.ring.start(extra=["--state", "0x03"])
    c.watcher.wait_for(BASE + "card1/availability", "online", mark)
    c.watcher.wait_for(BASE + "card2", '{"card": 2, "relays": 3, "on": [1, 2]}', mark)
    c.expect_no_switching()
    c.event(mark, "line_back")
    expect(c.bridge.stderr().count("cannot open") == 1,
           "the failed reopening was said more than once:\n" + c.bridge.stderr())


def power_cut_is_found_within_two_polls(c):
    c.start(cards=2)
    mark = c.watcher.mark()
    c.send("card2/set", json.dumps({"relays": 0xFF}))
    c.watcher.wait_for(BASE + "card2/relay8", "ON", mark)
    cut = time.monotonic()
    c.ring.power_cut()
    mark = c.watcher.mark()
    c.watcher.wait_for(BASE + "card2", '{"card": 2, "relays": 0, "on": []}', mark)
    expect(time.monotonic() - cut < LIMIT, "the power cut was not found")
    frames = c.ring.frames()
    expect(bytes([1, 1, 1, 1]) in frames[2:], "the ring was not set up again")
    expect(len(c.ring.switching_frames()) == 1, "something was switched after the cut")


def a_card_that_joins_or_leaves_changes_discovery(c):
    c.start(cards=2)
    mark = c.watcher.mark()
    c.ring.stop()
    c.ring.cards = 3
    c.ring.start()
    c.watcher.wait_for("homeassistant/switch/schaltix_bench_c3_r1/config", mark=mark)
    c.watcher.wait_for(BASE + "card3/relay1", "OFF", mark)
    mark = c.watcher.mark()
    c.ring.stop()
    c.ring.cards = 1
    c.ring.start()
    for n in (2, 3):
        removed = c.watcher.wait_for(f"homeassistant/switch/schaltix_bench_c{n}_r5/config", b"",
                                     mark)
        expect(removed.retain, "the removal is not retained")
        c.watcher.wait_for(BASE + f"card{n}/availability", "offline", mark)
    c.expect_no_switching()


def home_assistant_restart_gets_discovery_and_states(c):
    c.start(cards=1)
    mark = c.watcher.mark()
    c.watcher.publish("homeassistant/status", "online")
    config = c.watcher.wait_for("homeassistant/switch/schaltix_bench_c1_r1/config", mark=mark)
    state = c.watcher.wait_for(BASE + "card1/relay1", mark=mark)
    expect(state.at - config.at < 5, "states came later than 5 s")
    payload = json.loads(config.payload)
    expect("default_entity_id" in payload and "object_id" not in payload, "discovery keys")
    expect(payload["origin"]["name"] == "schaltix-mqtt", "origin")


def a_burst_of_commands_is_carried_out(c):
    c.start(cards=1)
    mark = c.watcher.mark()
    for i in range(300):
        c.send(f"card1/relay{i % 8 + 1}/set", "ON" if (i // 8) % 2 == 0 else "OFF",
               response_topic="burst/replies", correlation=str(i).encode())
    def all_replies():
        return len(c.watcher.since(mark, "burst/replies")) >= 300
    wait_until(all_replies, "300 replies")
    replies = c.watcher.since(mark, "burst/replies")
    expect(sorted(int(m.correlation) for m in replies) == list(range(300)), "reply correlation")
    expect(all(json.loads(m.payload)["status"] == "ok" for m in replies), "an error in the burst")
    expected = 0
    for i in range(300):
        bit = 1 << (i % 8)
        expected = expected | bit if (i // 8) % 2 == 0 else expected & ~bit
    expect(c.relays(1) == expected, f"card 1 holds {c.relays(1):#x}, not {expected:#x}")
    on = ", ".join(str(m) for m in range(1, 9) if expected & (1 << (m - 1)))
    c.watcher.wait_for(BASE + "card1", f'{{"card": 1, "relays": {expected}, "on": [{on}]}}', mark)


def login_with_a_password_file(c):
    password_file = os.path.join(c.work, "password")
    with open(password_file, "w") as f:
        f.write("s3cret pass\n")
    c.start(cards=1, users={"bridge": "s3cret pass"},
            bridge_args=["--username", "bridge", "--password-file", password_file])
    expect("s3cret" not in c.bridge.stderr(), "the password was logged")


def a_wrong_password_is_said_once_and_retried(c):
    password_file = os.path.join(c.work, "password")
    with open(password_file, "w") as f:
        f.write("pa55-Xq7-notit\n")
    c.start(cards=1, users={"bridge": "right"},
            bridge_args=["--username", "bridge", "--password-file", password_file],
            wait_online=False)
    def attempts():
        try:
            with open(c.broker.log_path) as f:
                return f.read().count("not authorised")
        except OSError:
            return 0
    wait_until(lambda: attempts() >= 3, "three tries at the broker")
    refusals = [l for l in c.bridge.stderr().splitlines() if "refused" in l]
    expect(len(refusals) == 1, "the refusal was not said once:\n" + c.bridge.stderr())
    expect(c.bridge.process.poll() is None, "the bridge gave up")
    expect("pa55-Xq7" not in c.bridge.stderr(), "the password was logged")


def tls_with_a_ca_of_the_tests_own(c):
    ca_key, ca = os.path.join(c.work, "ca.key"), os.path.join(c.work, "ca.pem")
    key, csr, cert = (os.path.join(c.work, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(c.work, "san.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run = lambda *a: subprocess.run(a, check=True, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
        "-days", "2", "-subj", "/CN=schaltix test CA")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
        "/CN=127.0.0.1")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "2", "-extfile", ext)
    tls = {"ca": ca, "cert": cert, "key": key}
    c.broker = Broker(c.work, tls=tls)
    c.broker.start()
    c.ring = Ring(c.card, c.work, cards=1)
    c.ring.start()
    c.watcher = Watcher(c.broker, tls_ca=ca)
    c.bridge = Bridge(c.program, c.work, f"mqtts://127.0.0.1:{c.broker.port}", c.ring,
                      args=["--id", "bench", "--ca-file", ca])
    c.bridge.start()
    c.wait_states(1)
    mark = c.watcher.mark()
    c.send("card1/relay1/set", "ON")
    c.watcher.wait_for(BASE + "card1/relay1", "ON", mark)


def a_ring_of_255_cards(c):
    c.start(cards=255, bridge_args=["--poll", "0"])
    c.watcher.wait_for("homeassistant/switch/schaltix_bench_c255_r8/config")
    mark = c.watcher.mark()
    c.send("card255/relay8/set", "ON")
    c.watcher.wait_for(BASE + "card255/relay8", "ON", mark)
    expect(c.relays(255) == 0x80, "card 255")
    expect(c.relays(254) == 0, "card 254")


def exit_statuses(c):
    for args, status, words in (
            (["--bogus", "ttyS0"], 2, "--bogus"),
            (["--poll", "x", "ttyS0"], 2, "--poll"),
            (["--config", os.path.join(c.work, "absent.toml")], 2, "absent.toml"),
            (["--username", "u", "--password-file", os.path.join(c.work, "absent"), "ttyS0"],
             1, "password file")):
        result = subprocess.run([c.program, *args], capture_output=True, text=True,
                                timeout=LIMIT)
        expect(result.returncode == status, f"{args}: exit {result.returncode}")
        expect(words in result.stderr, f"{args}: {result.stderr}")
    bad = os.path.join(c.work, "bad.toml")
    with open(bad, "w") as f:
        f.write('port = "/dev/ttyS0"\n[card.1]\nrelay = { 9 = "x" }\n')
    result = subprocess.run([c.program, "--config", bad], capture_output=True, text=True)
    expect(result.returncode == 2 and "card.1.relay.9" in result.stderr, result.stderr)
    result = subprocess.run([c.program, "--help"], capture_output=True, text=True)
    expect(result.returncode == 0 and "usage: schaltix-mqtt" in result.stdout, "--help")
    result = subprocess.run([c.program, "-V"], capture_output=True, text=True)
    expect(result.returncode == 0 and result.stdout.startswith("schaltix-mqtt "), "-V")


def a_config_file_names_the_relays(c):
    config = os.path.join(c.work, "bench.toml")
    with open(config, "w") as f:
        f.write('[card.1]\nname = "Bench 1"\nrelay = { 1 = "Oscilloscope", 4 = "Lamp" }\n')
    c.start(cards=1, bridge_args=["--config", config])
    lamp = json.loads(c.watcher.wait_for("homeassistant/switch/schaltix_bench_c1_r4/config")
                      .payload)
    expect(lamp["name"] == "Lamp" and lamp["device"]["name"] == "Bench 1", f"names {lamp}")


def verbose_logs_every_exchange(c):
    c.start(cards=2, bridge_args=["-v"])
    mark = c.watcher.mark()
    c.send("card2/relay5/set", "ON")
    c.watcher.wait_for(BASE + "card2/relay5", "ON", mark)
    log = c.bridge.stderr()
    for words in ("setup card 0 relays 0: confirmed", "read card 0 relays 0: confirmed",
                  "on card 2 relays 16: confirmed"):
        expect(words in log, f"{words!r} not in the log:\n{log}")


CASES = {f.__name__: f for f in (
    start_publishes_what_is_and_writes_only_setup_and_reads,
    commands_switch_and_states_follow,
    retained_and_stale_commands_are_never_run,
    bad_input_is_an_error_and_nothing_more,
    mqtt5_replies_carry_correlation_and_ids_are_done_once,
    pulse_ends_on_time,
    sigterm_ends_the_pulse_before_offline,
    sigint_stops_cleanly_too,
    sigkill_leaves_the_last_will,
    broker_restart_gets_everything_again,
    broker_down_at_start_is_ridden_out,
    unplug_and_replug_switch_nothing,
    power_cut_is_found_within_two_polls,
    a_card_that_joins_or_leaves_changes_discovery,
    home_assistant_restart_gets_discovery_and_states,
    a_burst_of_commands_is_carried_out,
    login_with_a_password_file,
    a_wrong_password_is_said_once_and_retried,
    tls_with_a_ca_of_the_tests_own,
    a_ring_of_255_cards,
    exit_statuses,
    a_config_file_names_the_relays,
    verbose_logs_every_exchange,
)}
