"""The cases, one function each, over a Case that starts and stops what they need."""

import json
import os
import signal
import subprocess
import time

import paho.mqtt.client as mqtt

from harness import (LIMIT, Bridge, Broker, Failure, Freezer, Mute, Only311, RabbitBroker, Ring,
                     Watcher, cpu_seconds, expect, free_port, held_discovery, make_tls, rss_kib,
                     unique_ids, wait_until)

BASE = "schaltix/bench/"


class Case:
    def __init__(self, program, card, work, shim=None):
        self.program, self.card, self.work, self.shim = program, card, work, shim
        self.broker = self.ring = self.bridge = self.watcher = None
        self.extra_watchers = []
        self.extra_bridges = []
        self.closers = []  # what else the case started, stopped last

    def start(self, cards=1, card_args=(), bridge_args=(), users=None, tls=None, url=None,
              wait_online=True, bridge_env=None):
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
        self.bridge.start(env=bridge_env)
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
                       lambda: [b.stop() for b in self.extra_bridges],
                       lambda: self.watcher and self.watcher.close(),
                       lambda: [w.close() for w in self.extra_watchers],
                       lambda: self.ring and self.ring.stop(),
                       lambda: self.broker and self.broker.stop(),
                       *self.closers):
            try:
                closer()
            except Exception as error:  # everything started is stopped, whatever failed
                print("while stopping:", error)

    def send(self, levels, payload, **kw):
        self.watcher.publish(BASE + levels, payload, **kw)

    def request(self, levels, payload, correlation=b"\x00corr\xff", limit=LIMIT):
        """An MQTT 5 request: the one reply, with its correlation data."""
        mark = self.watcher.mark()
        reply_topic = "client/replies/" + str(mark)
        self.send(levels, payload, response_topic=reply_topic, correlation=correlation)
        reply = self.watcher.wait_for(reply_topic, mark=mark, limit=limit)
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
    config = json.loads(w.wait_for("homeassistant/device/schaltix_bench_c2/config").payload)
    relay3 = config["components"]["schaltix_bench_c2_r3"]
    expect(relay3["command_topic"] == BASE + "card2/relay3/set", "discovery command topic")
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
           ("card1/set", b'{"off": [1]}\x00{"on": [2]}', "zero byte"),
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
    c.watcher.wait_for("homeassistant/device/schaltix_bench_c2/config", mark=mark)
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


def after_a_power_cut_restore_switches_back_what_was_on(c):
    config = os.path.join(c.work, "pump.toml")
    with open(config, "w") as f:
        f.write('[card.1]\ninterlock = [[1, 2]]\nmax_on = { 6 = 4 }\n'
                'after_power_cut = "restore"\n')
    c.start(cards=2, bridge_args=["--config", config])
    w = c.watcher
    for levels in ("card1/relay1/set", "card1/relay3/set", "card2/relay4/set",
                   "card1/relay6/set"):
        reply = c.request(levels, "ON")
        expect(reply["status"] == "ok", f"{levels}: {reply}")
    switched = len(c.ring.switching_frames())
    mark = w.mark()
    cut = time.monotonic()
    c.ring.power_cut()
    # Back: relays 3 and 6; never relay 1 of the interlock, nor card 2 of the default "off".
    event = json.loads(c.event(mark, "switched back on after a power cut").payload)
    print(f"switched back {time.monotonic() - cut:.3f} s after the cut")
    expect(event["event"] == "power_cut_restored" and event["card"] == 1 and
           event["detail"] == "relays 3 and 6 switched back on after a power cut", f"{event}")
    w.wait_for(BASE + "card1", '{"card": 1, "relays": 36, "on": [3, 6]}', mark)
    restored = w.mark()
    expect(c.ring.relays() == [0x24, 0], f"the ring holds {c.ring.relays()}")
    after = c.ring.switching_frames()[switched:]
    expect(len(after) == 1, f"frames that switch since the cut: {[f.hex() for f in after]}")
    wait_until(lambda: "card 1: relays 3 and 6 switched back on after a power cut"
               in c.bridge.stderr(), "the words on stderr")
    # Relay 6 keeps the time it first went on: off 4 s after that, not 4 s after the cut.
    w.wait_for(BASE + "card1/relay6", "OFF", restored)
    held = timed_relays(c.ring)
    on = next(t for t, v in held if v & 0x20)
    gone = next(t for t, v in held if t > on and not v & 0x20)
    back = next(t for t, v in held if t > gone and v & 0x20)
    off = next(t for t, v in held if t > back and not v & 0x20)
    print(f"relay 6 went off {off - on:.3f} s after it first went on, {off - back:.3f} s after "
          "it came back")
    expect(3.6 <= off - on <= 4.4, f"relay 6 went off {off - on:.3f} s after it first went on")

    # A command for the card after the cut is the newer word: nothing comes back.
    switched = len(c.ring.switching_frames())
    mark = w.mark()
    c.ring.power_cut()
    c.send("card1/relay8/set", "OFF")
    w.wait_for(BASE + "card1", '{"card": 1, "relays": 0, "on": []}', mark)
    # Answered once the ring is read again: a restore due would have gone out before.
    reply = c.request("bridge/request/poll", "")
    expect(reply["status"] == "ok", f"poll: {reply}")
    after = [f for f in c.ring.switching_frames()[switched:] if f[0] != 7]
    expect(not after, f"switched after the second cut: {[f.hex() for f in after]}")
    expect(c.ring.relays() == [0, 0], f"the ring holds {c.ring.relays()}")
    expect(not [m for m in w.since(mark, BASE + "bridge/event")
                if "power_cut_restored" in m.text()], "restored after a newer command")


def a_card_that_joins_or_leaves_changes_discovery(c):
    c.start(cards=2)
    mark = c.watcher.mark()
    c.ring.stop()
    c.ring.cards = 3
    c.ring.start()
    c.watcher.wait_for("homeassistant/device/schaltix_bench_c3/config", mark=mark)
    c.watcher.wait_for(BASE + "card3/relay1", "OFF", mark)
    mark = c.watcher.mark()
    c.ring.stop()
    c.ring.cards = 1
    c.ring.start()
    # Cards that left go offline and keep their entities, which only a request removes.
    for n in (2, 3):
        c.watcher.wait_for(BASE + f"card{n}/availability", "offline", mark)
    c.watcher.wait_for(BASE + "card1/availability", "online", mark)
    # A setup of the ring since, done to the end: the bridge knows the cards have left.
    reply = c.request("bridge/request/rescan", "")
    expect(reply.get("cards") == 1, f"rescan: {reply}")
    for n in (2, 3):
        reply = c.request("bridge/request/remove", json.dumps({"card": n}))
        expect(reply["status"] == "ok", f"remove card {n}: {reply}")
        removed = c.watcher.wait_for(f"homeassistant/device/schaltix_bench_c{n}/config", b"",
                                     mark)
        expect(removed.retain, "the removal is not retained")
    c.expect_no_switching()


def home_assistant_restart_gets_discovery_and_states(c):
    c.start(cards=1)
    mark = c.watcher.mark()
    c.watcher.publish("homeassistant/status", "online")
    config = c.watcher.wait_for("homeassistant/device/schaltix_bench_c1/config", mark=mark)
    state = c.watcher.wait_for(BASE + "card1/relay1", mark=mark)
    expect(state.at - config.at < 5, "states came later than 5 s")
    payload = json.loads(config.payload)
    relay1 = payload["components"]["schaltix_bench_c1_r1"]
    expect("default_entity_id" in relay1 and "object_id" not in relay1, "discovery keys")
    expect(payload["origin"]["name"] == "schaltix-mqtt", "origin")


def discovery_is_a_config_a_card_and_a_new_form_leaves_no_copies(c):
    c.start(cards=3)
    c.watcher.wait_for("homeassistant/switch/schaltix_bench_c3_r8/config", b"")
    device = held_discovery(c.broker)
    expect(sorted(device) == ["homeassistant/device/schaltix_bench/config"] +
           [f"homeassistant/device/schaltix_bench_c{n}/config" for n in (1, 2, 3)],
           f"held: {sorted(device)}")
    expect(len(unique_ids(device)) == 3 * 8 + 1, f"unique ids {sorted(unique_ids(device))}")
    # The same bridge started for an older Home Assistant: its entities move to their own
    # configs, and the device configs go.
    c.bridge.stop()
    mark = c.watcher.mark()
    c.bridge.start(extra=["--discovery", "entity"])
    c.watcher.wait_for("homeassistant/device/schaltix_bench_c3/config", b"", mark)
    entity = held_discovery(c.broker)
    expect(len(entity) == 25 and all("/switch/" in t or "/binary_sensor/" in t for t in entity),
           f"held: {sorted(entity)}")
    expect(unique_ids(entity) == unique_ids(device), "the unique ids changed with the form")
    # And back: the entities are handed over before their device config comes, and their own
    # configs are cleared only after it.
    c.bridge.stop()
    mark = c.watcher.mark()
    c.bridge.start()
    c.watcher.wait_for("homeassistant/switch/schaltix_bench_c3_r8/config", b"", mark)
    order = [(m.topic, m.payload) for m in c.watcher.since(mark)
             if m.topic in ("homeassistant/switch/schaltix_bench_c1_r5/config",
                            "homeassistant/device/schaltix_bench_c1/config")]
    expect([(t.split("/")[1], p[:30]) for t, p in order] ==
           [("switch", b'{"migrate_discovery":true}'), ("device", order[1][1][:30]),
            ("switch", b"")], f"the hand-over: {order}")
    expect(held_discovery(c.broker) == device, "the device configs are not what they were")
    c.expect_no_switching()


def a_hand_over_comes_only_with_a_new_form_where_the_state_directory_knows(c):
    state = os.path.join(c.work, "state")
    os.makedirs(state)
    env = {"STATE_DIRECTORY": state}
    kept = os.path.join(state, "discovery.json")
    note = b'{"migrate_discovery":true}'

    def run(extra, last_config):
        """A start, until the last card's configs (and a hand-over's clearing after them) are
        out: the topics handed over."""
        if c.bridge:
            c.bridge.signal(signal.SIGTERM)
            expect(c.bridge.wait() == 0, "the bridge did not stop cleanly")
        if c.bridge:
            mark = c.watcher.mark()
            c.bridge.start(extra=extra, env=env)
        else:
            mark = 0
            c.start(cards=2, bridge_args=extra, bridge_env=env, wait_online=False)
        c.wait_states(2, mark)
        c.watcher.wait_for(last_config, mark=mark)
        handed = [m.topic for m in c.watcher.since(mark) if m.payload == note]
        for topic in handed:
            c.watcher.wait_for(topic, b"", mark)
        return handed

    device = "homeassistant/device/schaltix_bench_c2/config"
    entity = "homeassistant/switch/schaltix_bench_c2_r8/config"
    # Nothing known of before: everything is handed over, as at every start without a state
    # directory, and the form is kept once it went out.
    expect(len(run([], device)) == 2 * 8 + 1, "the first start did not hand everything over")
    wait_until(lambda: os.path.exists(kept), "the hand-overs kept in the state directory")
    for extra, last, count in (([], device, 0),
                               (["--discovery", "entity"], entity, 3),
                               (["--discovery", "entity"], entity, 0),
                               ([], device, 2 * 8 + 1)):
        handed = run(extra, last)
        expect(len(handed) == count, f"{extra or 'device'}: {len(handed)} handed over, not "
               f"{count}: {handed}")
    # A file that does not read is said, and counts as not known.
    with open(kept, "w") as f:
        f.write('{"bridge": "bench", "form": "dev')
    handed = run([], device)
    expect(len(handed) == 2 * 8 + 1, f"after a broken file, {len(handed)} handed over")
    expect("the discovery form last published is not known" in c.bridge.stderr(),
           c.bridge.stderr())
    held = held_discovery(c.broker)
    expect(sorted(held) == ["homeassistant/device/schaltix_bench/config"] +
           [f"homeassistant/device/schaltix_bench_c{n}/config" for n in (1, 2)],
           f"held: {sorted(held)}")
    c.expect_no_switching()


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
    tls = make_tls(c.work)
    ca = tls["ca"]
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
    c.watcher.wait_for("homeassistant/device/schaltix_bench_c255/config")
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
    card = json.loads(c.watcher.wait_for("homeassistant/device/schaltix_bench_c1/config")
                      .payload)
    lamp = card["components"]["schaltix_bench_c1_r4"]
    expect(lamp["name"] == "Lamp" and card["device"]["name"] == "Bench 1", f"names {card}")


def verbose_logs_every_exchange(c):
    c.start(cards=2, bridge_args=["-v"])
    mark = c.watcher.mark()
    c.send("card2/relay5/set", "ON")
    c.watcher.wait_for(BASE + "card2/relay5", "ON", mark)
    log = c.bridge.stderr()
    for words in ("setup card 0 relays 0: confirmed", "read card 0 relays 0: confirmed",
                  "on card 2 relays 16: confirmed"):
        expect(words in log, f"{words!r} not in the log:\n{log}")



def interlocks_and_limits_hold_on_the_card(c):
    config = os.path.join(c.work, "shed.toml")
    with open(config, "w") as f:
        f.write('[card.1]\ninterlock = [[1, 2]]\ninterlock_pause = 0.5\nmax_on = { 5 = 2 }\n')
    # Found with both of its group on: the group goes off at once, and the bridge says why (on
    # stderr: it may find them before it meets the broker).
    c.start(cards=3, card_args=["--state", "3"], bridge_args=["--config", config])
    w = c.watcher
    wait_until(lambda: c.relays(1) == 0, "card 1's group switched off")
    w.wait_for(BASE + "card1", '{"card": 1, "relays": 0, "on": []}')
    expect(c.relays(2) == 3, "card 2, without the rule, was switched")
    wait_until(lambda: "were on together" in c.bridge.stderr(), "the words on stderr")
    # One discovery config a card, and one for the bridge, by default.
    w.wait_for("homeassistant/switch/schaltix_bench_c3_r8/config", b"")
    held = held_discovery(c.broker)
    print(f"{len(held)} discovery configs for 3 cards")
    expect(sorted(held) == ["homeassistant/device/schaltix_bench/config"] +
           [f"homeassistant/device/schaltix_bench_c{n}/config" for n in (1, 2, 3)],
           f"held: {sorted(held)}")

    # On of one while the other is on: the other off, the pause, then the new one on.
    seen = len(relays_ever(c.ring))
    c.send("card1/relay1/set", "ON")
    w.wait_for(BASE + "card1/relay1", "ON")
    mark = w.mark()
    reply = c.request("card1/relay2/set", "ON")
    expect(reply["status"] == "ok" and reply["switched_off"] == [1] and reply["on"] == [2],
           f"the reply {reply}")
    w.wait_for(BASE + "card1/relay2", "ON", mark)
    # As the card saw it: relay 1 went off, and relay 2 came on no sooner than the pause after.
    held = timed_relays(c.ring)[seen:]
    one = next(i for i, (_, v) in enumerate(held) if v & 1)
    off = next(t for t, v in held[one:] if v & 3 == 0)
    on = next(t for t, v in held[one:] if v & 2)
    print(f"the group was off {on - off:.3f} s")
    expect(on - off >= 0.45, f"the group was off {on - off:.3f} s")
    expect(held[-1][1] & 3 == 2, f"card 1 holds {held[-1][1]:#x}")
    # Two of the group asked on: refused, nothing switched.
    frames = len(c.ring.switching_frames())
    reply = c.request("card1/set", json.dumps({"on": [1, 2]}))
    expect(reply["status"] == "error" and "interlocked" in reply["error"], f"the reply {reply}")
    expect(len(c.ring.switching_frames()) == frames, "a refused command reached the line")
    both = [v for v in relays_ever(c.ring)[seen:] if v & 3 == 3]
    expect(not both, f"card 1 held relays 1 and 2 on together: {both}")

    # A relay with a limit goes off that long after it went on.
    mark = w.mark()
    c.send("card1/relay5/set", "ON")
    w.wait_for(BASE + "card1/relay5", "ON", mark)
    w.wait_for(BASE + "card1/relay5", "OFF", mark, limit=5)
    held = timed_relays(c.ring)
    on = next(t for t, v in held if v & 0x10)
    off = next(t for t, v in held if t > on and not v & 0x10)
    print(f"relay 5 went off {off - on:.3f} s after on")
    expect(1.6 <= off - on <= 2.4, f"relay 5 went off {off - on:.3f} s after on")
    c.event(mark, "switched off at its limit: relay 5 after 2000 ms")


def a_cover_opens_stops_and_closes_on_the_card(c):
    config = os.path.join(c.work, "shutter.toml")
    with open(config, "w") as f:
        f.write("[card.1]\ninterlock_pause = 0.5\n"
                "[card.1.cover.shutter]\nopen = 1\nclose = 2\ntravel = 3\n")
    state = os.path.join(c.work, "state")
    os.makedirs(state, exist_ok=True)
    env = {"STATE_DIRECTORY": state}
    c.start(cards=1, bridge_args=["--config", config], bridge_env=env)
    w = c.watcher
    topic = BASE + "card1/cover/shutter"

    def cover_state(payload, mark, limit=LIMIT):
        def found():
            for m in w.since(mark, topic):
                if json.loads(m.payload) == payload:
                    return m
            return None
        return wait_until(found, f"{topic} {payload}", limit)

    # Nothing kept yet: unknown, and nothing switched at the start.
    first = cover_state({"state": "stopped", "position": None}, 0)
    expect(first.retain, "the cover's state is not retained")
    c.expect_no_switching()

    # Home Assistant sees one cover for the pair, and no switch for either of its relays; its
    # command topic is the one the bridge takes.
    w.wait_for("homeassistant/device/schaltix_bench_c1/config")
    device = held_discovery(c.broker)["homeassistant/device/schaltix_bench_c1/config"]
    parts = device["components"].values()
    covers = [p for p in parts if p["platform"] == "cover"]
    expect(len(covers) == 1 and covers[0]["unique_id"] == "schaltix_bench_c1_cover_shutter"
           and covers[0]["command_topic"] == topic + "/set"
           and covers[0]["state_topic"] == topic and covers[0]["set_position_topic"] == topic + "/set",
           f"the cover's config: {covers}")
    switches = sorted(p["command_topic"] for p in parts if p["platform"] == "switch" and len(p) > 1)
    expect(switches == [BASE + f"card1/relay{n}/set" for n in range(3, 9)],
           f"the switches: {switches}")

    # OPEN: relay 1 on, relay 2 off; STOP: both off.
    mark = w.mark()
    w.publish(covers[0]["command_topic"], "OPEN")
    cover_state({"state": "opening", "position": None}, mark)
    wait_until(lambda: c.relays(1) & 3 == 1, "relay 1 on and relay 2 off")
    mark = w.mark()
    c.send("card1/cover/shutter/set", "STOP")
    cover_state({"state": "stopped", "position": None}, mark)
    wait_until(lambda: c.relays(1) & 3 == 0, "both relays off")

    def ran_for(seen, bit):
        """How long relay bit `bit` was on, the first time after the card's `seen` changes."""
        held = timed_relays(c.ring)[seen:]
        on = next(t for t, v in held if v & bit)
        return next(t for t, v in held if t > on and not v & bit) - on

    # CLOSE from an unknown position: relay 2 for the whole travel and a tenth, then both off,
    # and the cover known to be closed.
    seen = len(timed_relays(c.ring))
    mark = w.mark()
    c.send("card1/cover/shutter/set", "CLOSE")
    cover_state({"state": "closing", "position": None}, mark)
    cover_state({"state": "closed", "position": 0}, mark, limit=8)
    ran = ran_for(seen, 2)
    print(f"CLOSE ran relay 2 for {ran:.3f} s (3.3 s asked)")
    expect(3.1 <= ran <= 3.6, f"relay 2 ran {ran:.3f} s")
    expect(c.relays(1) & 3 == 0, f"card 1 holds {c.relays(1):#x}")

    # A position once it is known; a reply says what was taken.
    seen = len(timed_relays(c.ring))
    mark = w.mark()
    reply = c.request("card1/cover/shutter/set", "50")
    expect(reply["status"] == "ok" and reply["state"] == "opening", f"the reply {reply}")
    cover_state({"state": "stopped", "position": 50}, mark, limit=6)
    ran = ran_for(seen, 1)
    print(f"50 ran relay 1 for {ran:.3f} s (1.5 s asked)")
    expect(1.3 <= ran <= 1.8, f"relay 1 ran {ran:.3f} s")
    both = [v for v in relays_ever(c.ring) if v & 3 == 3]
    expect(not both, f"card 1 held relays 1 and 2 on together: {both}")

    # What it does not take is an error, and nothing is switched.
    frames = len(c.ring.switching_frames())
    reply = c.request("card1/cover/shutter/set", "HALF")
    expect(reply["status"] == "error" and "OPEN, CLOSE, STOP" in reply["error"], f"{reply}")
    expect(len(c.ring.switching_frames()) == frames, "a refused command reached the line")

    # The position is kept across a restart, and nothing is switched at the start.
    c.bridge.signal(signal.SIGTERM)
    expect(c.bridge.wait() == 0, "the bridge did not stop cleanly")
    frames = len(c.ring.switching_frames())
    mark = w.mark()
    c.bridge.start(env=env)
    c.wait_states(1, mark)
    cover_state({"state": "stopped", "position": 50}, mark)
    expect(len(c.ring.switching_frames()) == frames, "the start switched something")

    # The bridge's stop ends a travel before "offline", and keeps where it stopped.
    mark = w.mark()
    c.send("card1/cover/shutter/set", "OPEN")
    cover_state({"state": "opening", "position": 50}, mark)
    wait_until(lambda: c.relays(1) & 3 == 1, "relay 1 on")
    c.bridge.signal(signal.SIGTERM)
    expect(c.bridge.wait() == 0, "the bridge did not stop cleanly")
    expect(c.relays(1) & 3 == 0, f"card 1 holds {c.relays(1):#x} after the stop")
    stopped = [json.loads(m.payload) for m in w.since(mark, topic)][-1]
    expect(stopped["state"] == "stopped" and 50 <= stopped["position"] < 100, f"{stopped}")
    with open(os.path.join(state, "covers.txt")) as f:
        kept = f.read().splitlines()
    card, name, tenths = kept[2].split()
    expect(kept[:2] == ["schaltix-mqtt covers 1", "bridge bench"] and (card, name) ==
           ("1", "shutter") and 500 <= int(tenths) < 1000, f"kept {kept}")


# --- the same promises on other brokers, and under faults ---

def bridge_on(case, url, ring=None, args=()):
    """A bridge of the case's own beside case.bridge, stopped at the end."""
    bridge = Bridge(case.program, case.work, url, ring or case.ring,
                    args=["--id", "bench", "--poll", "0.5", *args])
    case.extra_bridges.append(bridge)
    return bridge


def info(case, mark=0):
    """The last bridge/info since `mark`, as a dict."""
    found = case.watcher.since(mark, BASE + "bridge/info")
    return json.loads(found[-1].payload) if found else {}


def sigterm_and_time(bridge):
    """The exit status and the seconds from SIGTERM to the end; a bridge still there after
    10 s is a failure, not worth waiting out."""
    sent = time.monotonic()
    bridge.signal(signal.SIGTERM)
    status = bridge.wait(limit=10)
    return status, time.monotonic() - sent


def timed_relays(ring, card=1):
    """Every value the card's relays had, with the time of the frame that left it."""
    values = []
    for line in ring._log_text().splitlines():
        items = dict(item.split("=", 1) for item in line.split() if "=" in item)
        if "relays" in items and "t" in items:
            values.append((float(items["t"]), int(items["relays"].split(",")[card - 1], 16)))
    return values


def relays_ever(ring, card=1):
    """Every value the card's relays had, in order."""
    values = []
    for line in ring._log_text().splitlines():
        for item in line.split():
            if item.startswith("relays="):
                values.append(int(item[len("relays="):].split(",")[card - 1], 16))
    return values


def rabbitmq_carries_commands_keeps_states_and_the_will(c):
    rabbit = RabbitBroker(c.work)
    c.closers.append(rabbit.close)
    rabbit.start()
    print(f"RabbitMQ started in {rabbit.starts[0]:.1f} s")
    early = Watcher(rabbit, name="early", protocol=mqtt.MQTTv311)
    c.extra_watchers.append(early)
    # Stored before the bridge subscribes: the broker hands it over flagged as retained.
    early.publish(BASE + "card1/relay1/set", "ON", retain=True)
    c.ring = Ring(c.card, c.work, cards=2)
    c.ring.start()
    c.watcher = Watcher(rabbit, protocol=mqtt.MQTTv311)
    c.bridge = Bridge(c.program, c.work, f"mqtt://127.0.0.1:{rabbit.port}", c.ring,
                      args=["--id", "bench", "--poll", "0.5"])
    c.bridge.start()
    c.wait_states(2)
    mark = c.watcher.mark()
    c.send("card1/relay3/set", "ON")
    c.watcher.wait_for(BASE + "card1/relay3", "ON", mark)
    c.send("card2/set", json.dumps({"relays": 0x81}))
    c.watcher.wait_for(BASE + "card2", '{"card": 2, "relays": 129, "on": [1, 8]}', mark)
    # The retained command came long before these, and was not run.
    expect(c.ring.relays() == [0x04, 0x81], f"the ring holds {c.ring.relays()}")
    expect(len(c.ring.switching_frames()) == 2,
           f"switching frames: {[f.hex() for f in c.ring.switching_frames()]}")
    for topic, payload in ((BASE + "card1/relay3", b"ON"), (BASE + "card2/relay8", b"ON"),
                           (BASE + "bridge/state", b"online")):
        held = c.watcher.retained(topic)
        expect(held is not None and held.retain and held.payload == payload,
               f"RabbitMQ holds {held and held.payload!r} on {topic}")
    mark = c.watcher.mark()
    c.bridge.signal(signal.SIGKILL)
    c.bridge.wait()
    c.watcher.wait_for(BASE + "bridge/state", "offline", mark)


def rabbitmq_restart_gets_everything_again(c):
    rabbit = RabbitBroker(c.work)
    c.closers.append(rabbit.close)
    rabbit.start()
    c.ring = Ring(c.card, c.work, cards=1)
    c.ring.start()
    c.watcher = Watcher(rabbit, protocol=mqtt.MQTTv311)
    c.bridge = Bridge(c.program, c.work, f"mqtt://127.0.0.1:{rabbit.port}", c.ring,
                      args=["--id", "bench", "--poll", "0.5"])
    c.bridge.start()
    c.wait_states(1)
    c.send("card1/relay6/set", "ON")
    c.watcher.wait_for(BASE + "card1/relay6", "ON")
    rabbit.stop()
    rabbit.start()
    back = time.monotonic()
    print(f"RabbitMQ started in {rabbit.starts[0]:.1f} s, again in {rabbit.starts[1]:.1f} s")
    # "connected to" is said once the subscriptions are in place, so the command below is
    # heard however slowly the broker takes them.
    wait_until(lambda: c.bridge.stderr().count("connected to") == 2, "the bridge to reconnect",
               limit=60)
    took = time.monotonic() - back
    print(f"the bridge was back {took:.1f} s after RabbitMQ listened again")
    # The waits between tries end at 5 s; the rest is room for a loaded machine.
    expect(took < 12, f"the bridge was back only {took:.1f} s after RabbitMQ")
    wait_until(lambda: c.watcher.connected.is_set(), "the watcher to reconnect")
    mark = c.watcher.mark()
    c.send("card1/relay2/set", "ON")
    c.watcher.wait_for(BASE + "card1/relay2", "ON", mark)
    expect(c.relays(1) == 0x22, f"card 1 holds {c.relays(1):#x}")
    expect(len(c.ring.switching_frames()) == 2,
           f"switching frames: {[f.hex() for f in c.ring.switching_frames()]}")


def a_retained_command_is_refused_after_a_fallback_to_311_once_5_is_back(c):
    # First a broker that speaks 3.1.1 only, so that the bridge falls back; then, on the same
    # port, one that speaks 5, where the broker can tell the bridge what was retained.
    port = free_port()
    upstream = Broker(c.work)
    upstream.start()
    c.closers.append(upstream.stop)
    old = Only311(upstream.port, port=port)
    old.start()
    c.closers.append(old.stop)
    c.ring = Ring(c.card, c.work, cards=1)
    c.ring.start()
    first = Watcher(upstream, name="first")
    c.extra_watchers.append(first)
    c.bridge = Bridge(c.program, c.work, f"mqtt://127.0.0.1:{port}", c.ring,
                      args=["--id", "bench", "--poll", "0.5"])
    c.bridge.start()
    first.wait_for(BASE + "bridge/state", "online")
    expect(old.refused >= 1 and old.passed >= 1, "the bridge did not fall back to 3.1.1")
    old.stop()
    upstream.stop()
    c.broker = Broker(c.work, port=port)
    c.broker.start()
    c.watcher = Watcher(c.broker)
    c.wait_states(1)
    mark = c.watcher.mark()
    subprocess.run(["mosquitto_pub", "-V", "311", "-h", "127.0.0.1", "-p", str(port), "-q", "1",
                    "-r", "-t", BASE + "card1/relay5/set", "-m", "ON"], check=True, timeout=LIMIT)
    expect(c.request("bridge/request/poll", "")["status"] == "ok", "the poll failed")
    c.expect_no_switching()
    c.event(mark, "retained")
    wait_until(lambda: "mqtt" in info(c), "bridge/info to name the protocol")
    expect(info(c)["mqtt"] == "5", f"bridge/info says {info(c)}")


def clearing_a_retained_command_is_no_error(c):
    c.start(cards=1)
    mark = c.watcher.mark()
    c.send("card1/relay1/set", "ON", retain=True)
    c.event(mark, "retained")
    mark = c.watcher.mark()
    c.send("card1/relay1/set", b"", retain=True)
    expect(c.request("bridge/request/poll", "")["status"] == "ok", "the poll failed")
    events = c.watcher.since(mark, BASE + "bridge/event")
    expect(not events, f"events for a cleared command: {[m.text() for m in events]}")
    c.expect_no_switching()


def a_loss_after_the_fallback_to_311_is_said_and_ridden_out(c):
    upstream = Broker(c.work)
    upstream.start()
    c.broker = upstream
    only = Only311(upstream.port)
    only.start()
    c.closers.append(only.stop)
    c.ring = Ring(c.card, c.work, cards=1)
    c.ring.start()
    c.watcher = Watcher(upstream)
    c.bridge = Bridge(c.program, c.work, f"mqtt://127.0.0.1:{only.port}", c.ring,
                      args=["--id", "bench", "--poll", "0.5"])
    c.bridge.start()
    c.wait_states(1)
    lines = len(c.bridge.stderr().splitlines())
    mark = c.watcher.mark()
    only.drop_connections()
    c.watcher.wait_for(BASE + "bridge/state", "online", mark)
    expect(len(c.bridge.stderr().splitlines()) > lines, "the loss was not said:\n" +
           c.bridge.stderr())
    mark = c.watcher.mark()
    c.send("card1/relay4/set", "ON")
    c.watcher.wait_for(BASE + "card1/relay4", "ON", mark)


def a_login_refused_after_the_fallback_to_311_is_said_once_and_retried(c):
    password_file = os.path.join(c.work, "password")
    with open(password_file, "w") as f:
        f.write("pa55-Xq7-notit\n")
    upstream = Broker(c.work, users={"bridge": "right"})
    upstream.start()
    c.broker = upstream
    only = Only311(upstream.port)
    only.start()
    c.closers.append(only.stop)
    c.ring = Ring(c.card, c.work, cards=1)
    c.ring.start()
    c.bridge = Bridge(c.program, c.work, f"mqtt://127.0.0.1:{only.port}", c.ring,
                      args=["--id", "bench", "--username", "bridge", "--password-file",
                            password_file])
    c.bridge.start()

    def attempts():
        try:
            with open(upstream.log_path) as f:
                return f.read().count("not authorised")
        except OSError:
            return 0
    wait_until(lambda: attempts() >= 2, "two tries at the broker")
    said = c.bridge.stderr()
    expect("refused" in said, "the refusal was not said:\n" + said)
    tries = attempts()
    wait_until(lambda: attempts() >= tries + 1, "one more try at the broker")
    expect(c.bridge.process.poll() is None, "the bridge gave up")
    expect(c.bridge.stderr() == said, "the refusal is said at every try:\n" + c.bridge.stderr())
    expect("pa55-Xq7" not in c.bridge.stderr(), "the password was logged")


def sigterm_ends_the_bridge_within_a_second_in_every_state(c):
    c.ring = Ring(c.card, c.work, cards=1)
    c.ring.start()
    tls = make_tls(c.work)
    results = {}

    def lookup():
        marker = os.path.join(c.work, "lookups")
        bridge = bridge_on(c, f"mqtt://broker.slow.test:{free_port()}")
        bridge.start(env={"LD_PRELOAD": c.shim, "SCHALTIX_SLOW_LOOKUP_MS": "2000",
                          "SCHALTIX_SLOW_LOOKUP_MARK": marker})
        wait_until(lambda: os.path.exists(marker), "the name lookup to begin")
        time.sleep(1.0)  # half way through the lookup's two seconds
        return bridge, None

    def mute(mode, scheme="mqtt", args=()):
        listener = Mute(mode)
        c.closers.append(listener.close)
        bridge = bridge_on(c, f"{scheme}://127.0.0.1:{listener.port}", args=args)
        bridge.start()
        if mode == "full":
            wait_until(listener.syn_sent, "the bridge's connection to wait for its SYN's answer")
        else:
            wait_until(lambda: listener.bytes_in() > 0, "the bridge's first packet")
        return bridge, None

    def broker_down():
        broker = Broker(c.work)
        broker.start()
        c.closers.append(broker.stop)
        c.watcher = Watcher(broker)
        bridge = bridge_on(c, f"mqtt://127.0.0.1:{broker.port}")
        bridge.start()
        c.watcher.wait_for(BASE + "bridge/state", "online")
        mark = c.watcher.mark()
        c.send("card1/relay2/set", json.dumps({"state": "ON", "for": 600}))
        c.watcher.wait_for(BASE + "card1/relay2", "ON", mark)
        said = len(bridge.stderr())
        broker.stop()
        c.watcher.close()
        c.watcher = None
        wait_until(lambda: len(bridge.stderr()) > said, "the bridge to say the broker is gone")
        return bridge, lambda: (c.relays(1) & 0x02) == 0 or "relay 2 was left on"

    def line_down():
        broker = Broker(c.work)
        broker.start()
        c.closers.append(broker.stop)
        c.watcher = Watcher(broker)
        bridge = bridge_on(c, f"mqtt://127.0.0.1:{broker.port}")
        bridge.start()
        c.watcher.wait_for(BASE + "bridge/state", "online")
        mark = c.watcher.mark()
        c.ring.stop()
        wait_until(lambda: any(json.loads(m.payload).get("line") == "disconnected"
                               for m in c.watcher.since(mark, BASE + "bridge/info")),
                   "bridge/info to say disconnected")
        return bridge, None

    states = (("name lookup", lookup),
              ("TCP connect", lambda: mute("full")),
              ("waiting for CONNACK", lambda: mute("accept")),
              ("TLS handshake", lambda: mute("accept", "mqtts", ["--ca-file", tls["ca"]])),
              ("broker down, a pulse on", broker_down),
              ("line down", line_down))
    for name, setup in states:
        try:
            bridge, check = setup()
            status, took = sigterm_and_time(bridge)
            problem = check() if check else True
            results[name] = (status, took, problem)
        except Failure as failure:
            results[name] = (None, None, str(failure))
        if c.watcher:
            c.watcher.close()
            c.watcher = None
    for name, (status, took, problem) in results.items():
        print(f"{name}: exit {status}, {took and f'{took:.2f} s'}, {problem}")
    # The goal is a second; three leave room for a loaded machine.
    bad = [name for name, (status, took, problem) in results.items()
           if status != 0 or took is None or took > 3 or problem is not True]
    expect(not bad, f"not stopped cleanly within 3 s: {bad}")


def a_name_lookup_without_an_answer_is_a_failed_connect(c):
    # The name service holds the lookup for a minute: after ten seconds the bridge gives up on
    # it as on any connect that failed, says so, and tries again; a stop is still at once.
    c.ring = Ring(c.card, c.work, cards=1)
    c.ring.start()
    marker = os.path.join(c.work, "lookups")
    bridge = bridge_on(c, f"mqtt://broker.slow.test:{free_port()}")
    bridge.start(env={"LD_PRELOAD": c.shim, "SCHALTIX_SLOW_LOOKUP_MS": "60000",
                      "SCHALTIX_SLOW_LOOKUP_MARK": marker})
    wait_until(lambda: os.path.exists(marker), "the name lookup to begin")
    begun = time.monotonic()
    said = ("could not connect: the name broker.slow.test: no answer from the name service "
            "within 10 s; trying again")
    wait_until(lambda: said in bridge.stderr(), "the lookup to be given up", limit=20)
    took = time.monotonic() - begun
    expect(9.5 <= took <= 13, f"given up after {took:.1f} s")

    def lookups():
        with open(marker) as f:
            return len(f.read().splitlines())

    wait_until(lambda: lookups() >= 2, "the next try's lookup")
    expect(bridge.process.poll() is None, "the bridge gave up: " + bridge.stderr())
    status, took = sigterm_and_time(bridge)
    expect(status == 0 and took < 3, f"SIGTERM during the lookup: exit {status}, {took:.2f} s")


def a_pulse_picked_just_before_sigterm_is_ended(c):
    # Every answer comes late, so that a pulse and SIGTERM both arrive while a command is on
    # the line, and the bridge meets them together.
    c.start(cards=1, card_args=["--late", "200"])
    mark = c.watcher.mark()
    c.send("card1/relay1/set", "ON")
    wait_until(lambda: c.ring.switching_frames(), "the first command's frame on the line")
    c.send("card1/relay4/set", json.dumps({"state": "ON", "for": 600}))
    c.bridge.signal(signal.SIGTERM)
    expect(c.bridge.wait() == 0, "the exit status is not 0")
    c.watcher.wait_for(BASE + "bridge/state", "offline", mark)
    expect(c.relays(1) & 0x08 == 0, f"the pulse's relay was left on: {c.relays(1):#x}")


def sighup_mid_pulse_stops_cleanly(c):
    c.start(cards=1)
    mark = c.watcher.mark()
    c.send("card1/relay3/set", json.dumps({"state": "ON", "for": 600}))
    c.watcher.wait_for(BASE + "card1/relay3", "ON", mark)
    c.bridge.signal(signal.SIGHUP)
    status = c.bridge.wait()
    expect(status == 0, f"the exit status is {status}")
    expect(c.relays(1) == 0, f"the pulse's relay was left on: {c.relays(1):#x}")


def a_second_bridge_on_the_same_port_leaves_the_first_alone(c):
    c.start(cards=1)
    mark = c.watcher.mark()
    second = bridge_on(c, f"mqtt://127.0.0.1:{c.broker.port}")
    second.start()
    wait_until(lambda: second.stderr(), "the second bridge to say something")
    time.sleep(3)  # the knocking off came about once a second
    noise = c.watcher.since(mark, BASE + "bridge/state") + \
        c.watcher.since(mark, BASE + "bridge/info")
    expect(not noise, f"{len(noise)} bridge/state and bridge/info messages since the second "
           "bridge started:\n" + second.stderr())
    expect(c.bridge.stderr().count("connected to") == 1,
           "the first bridge lost its connection:\n" + c.bridge.stderr())
    expect("connected to" not in second.stderr(),
           "the second bridge connected to the broker:\n" + second.stderr())
    c.send("card1/relay1/set", "ON")
    c.watcher.wait_for(BASE + "card1/relay1", "ON", mark)


def the_same_id_on_another_target_is_another_command(c):
    c.start(cards=2)
    first = c.request("card1/relay1/set", json.dumps({"state": "ON", "id": "same"}))
    expect(first["status"] == "ok" and c.relays(1) == 0x01, f"first reply {first}")
    for levels, card, bit in (("card1/relay2/set", 1, 0x02), ("card2/relay1/set", 2, 0x01)):
        reply = c.request(levels, json.dumps({"state": "ON", "id": "same"}))
        done = reply["status"] == "ok" and c.relays(card) & bit
        expect(done or reply["status"] == "error",
               f"{levels} with the same id: reply {reply}, card {card} holds {c.relays(card):#x}")
    # Without a response topic it must not vanish either: done, or an error event.
    mark = c.watcher.mark()
    c.send("card1/relay3/set", json.dumps({"state": "ON", "id": "same"}))
    expect(c.request("bridge/request/poll", "")["status"] == "ok", "the poll failed")
    events = c.watcher.since(mark, BASE + "bridge/event")
    expect(c.relays(1) & 0x04 or events, "a command with a used id vanished")


def a_short_line_loss_does_not_cancel_a_pulses_end(c):
    c.start(cards=1)
    mark = c.watcher.mark()
    c.send("card1/relay5/set", json.dumps({"state": "ON", "for": 5}))
    c.watcher.wait_for(BASE + "card1/relay5", "ON", mark)
    c.ring.stop()
    wait_until(lambda: any(json.loads(m.payload).get("line") == "disconnected"
                           for m in c.watcher.since(mark, BASE + "bridge/info")),
               "bridge/info to say disconnected")
    # The card was never off the mains: it still holds the pulse's relay on.
    c.ring.start(extra=["--state", "0x10"])
    wait_until(lambda: c.ring.relays() == [0], "the pulse's end after the line came back")
    values = relays_ever(c.ring)
    expect(all(v & ~0x10 == 0 for v in values), f"something else was switched: {values}")


def a_denied_subscription_is_said(c):
    allow_all = [("publishClientSend", "#", True), ("publishClientReceive", "#", True),
                 ("subscribePattern", "#", True)]
    # The bridge may publish, but its subscriptions are refused in the SUBACK.
    deaf = [("publishClientSend", "#", True), ("publishClientReceive", "#", True),
            ("subscribePattern", "#", False)]
    password_file = os.path.join(c.work, "password")
    with open(password_file, "w") as f:
        f.write("b\n")
    c.broker = Broker(c.work, access={"watcher": ("w", allow_all), "bridge": ("b", deaf)})
    c.broker.start()
    c.ring = Ring(c.card, c.work, cards=1)
    c.ring.start()
    c.watcher = Watcher(c.broker, username="watcher", password="w")
    c.bridge = Bridge(c.program, c.work, f"mqtt://127.0.0.1:{c.broker.port}", c.ring,
                      args=["--id", "bench", "--poll", "0.5", "--username", "bridge",
                            "--password-file", password_file])
    c.bridge.start()
    c.watcher.wait_for(BASE + "bridge/state", "online")
    wait_until(lambda: info(c).get("denied"), "bridge/info to list what is denied")
    denied = info(c)["denied"]
    subscribes = [d for d in denied if d.startswith("subscribe ")]
    expect(subscribes, f"bridge/info's denied: {denied}")
    topic_filter = subscribes[0][len("subscribe "):].split(":")[0]
    expect(topic_filter in c.bridge.stderr(), "stderr does not name the denied subscription:\n"
           + c.bridge.stderr())


def tls_with_the_broker_down_waits_quietly_and_comes_back_in_time(c):
    tls = make_tls(c.work)
    c.broker = Broker(c.work, tls=tls)
    c.ring = Ring(c.card, c.work, cards=1)
    c.ring.start()
    c.bridge = Bridge(c.program, c.work, f"mqtts://127.0.0.1:{c.broker.port}", c.ring,
                      args=["--id", "bench", "--poll", "0.5", "--ca-file", tls["ca"]])
    c.bridge.start()
    wait_until(lambda: c.bridge.stderr(), "the bridge to say the broker is not there")
    before = cpu_seconds(c.bridge.process.pid)
    time.sleep(3)
    used = cpu_seconds(c.bridge.process.pid) - before
    print(f"CPU time in 3 s with the broker down: {used:.2f} s")
    expect(used < 0.15, f"the bridge used {used:.2f} s of CPU in 3 s of waiting")
    c.broker.start()
    back = time.monotonic()
    c.watcher = Watcher(c.broker, tls_ca=tls["ca"])
    c.watcher.wait_for(BASE + "bridge/state", "online")
    took = time.monotonic() - back
    print(f"back {took:.2f} s after the broker")
    # The backoff's bound is 5 s; 3 more leave room for a loaded machine.
    expect(took < 8, f"back {took:.1f} s after the broker returned")
    status, stopped = sigterm_and_time(c.bridge)
    expect(status == 0 and stopped < 3, f"exit {status} after {stopped:.1f} s")


def floods_and_a_huge_payload_leave_memory_bounded(c):
    c.start(cards=1)
    for relay in range(1, 9):
        c.request(f"card1/relay{relay}/set", "TOGGLE")
    # The peak, not the RSS of the moment: a payload read whole and freed again still took
    # its memory while it was there.
    idle = rss_kib(c.bridge.process.pid)
    bad = "\n".join("x" for _ in range(100_000)) + "\n"
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(c.broker.port), "-q", "0",
                    "-t", BASE + "card1/set", "-l"], input=bad, text=True, check=True,
                   timeout=LIMIT * 4)
    expect(c.request("bridge/request/poll", "", limit=LIMIT * 4)["status"] == "ok", "poll")
    flooded = rss_kib(c.bridge.process.pid)
    c.watcher.publish(BASE + "card1/set", b"{" + b" " * (64 << 20) + b"}")
    expect(c.request("bridge/request/poll", "", limit=LIMIT * 4)["status"] == "ok", "poll")
    huge = rss_kib(c.bridge.process.pid)
    print(f"RSS idle {idle} KiB, after 100,000 bad messages {flooded} KiB, "
          f"after 64 MiB {huge} KiB")
    expect(flooded - idle <= 10 * 1024, f"100,000 bad messages: {idle} -> {flooded} KiB")
    expect(huge - idle <= 10 * 1024, f"one 64 MiB payload: {idle} -> {huge} KiB")
    expect(c.relays(1) == 0xFF, f"card 1 holds {c.relays(1):#x}")


def a_response_topic_in_the_bridges_tree_is_refused(c):
    c.start(cards=1)
    mark = c.watcher.mark()
    aims = [BASE + "card1/relay7/set", BASE + "bridge/state",
            "homeassistant/switch/schaltix_bench_c1_r1/config", "$SYS/broker/log",
            "schaltix/other/card1/relay1/set", "elsewhere/bridge2/card1/set"]
    for topic in aims:
        c.send("card1/relay3/set", "TOGGLE", response_topic=topic, correlation=b"aim")
    expect(c.request("bridge/request/poll", "")["status"] == "ok", "the poll failed")
    for topic in aims:
        hit = c.watcher.since(mark, topic)
        expect(not hit, f"the bridge published on {topic}: {[m.text() for m in hit]}")
    wait_until(lambda: len(c.watcher.since(mark, BASE + "bridge/event")) >= len(aims),
               "an event for each refused response topic")
    c.expect_no_switching()


def a_repeat_while_the_line_is_down_gets_the_first_answer(c):
    c.start(cards=1)
    command = json.dumps({"state": "TOGGLE", "id": "before-the-unplug"})
    first = c.request("card1/relay4/set", command, b"1")
    expect(first["status"] == "ok", f"first {first}")
    mark = c.watcher.mark()
    c.ring.stop()
    wait_until(lambda: any(json.loads(m.payload).get("line") == "disconnected"
                           for m in c.watcher.since(mark, BASE + "bridge/info")),
               "bridge/info to say disconnected")
    again = c.request("card1/relay4/set", command, b"2")
    expect(again == first, f"while the line is down: {again}, first {first}")
    toggles = [f for f in c.ring.frames() if f[0] == 8]
    expect(len(toggles) == 1, f"{len(toggles)} toggle frames for one id")


def ids_survive_a_restart_in_the_state_directory(c):
    c.start(cards=1)
    c.bridge.signal(signal.SIGTERM)
    expect(c.bridge.wait() == 0, "the bridge did not stop cleanly")
    state = os.path.join(c.work, "state")
    os.makedirs(state, exist_ok=True)
    # A damaged file is said and passed over, never fatal.
    with open(os.path.join(state, "ids.json"), "w") as f:
        f.write('{"format": "schaltix-mqtt ids 1", "bridge": "bench", "ids": [')
    env = {"STATE_DIRECTORY": state}
    mark = c.watcher.mark()
    c.bridge.start(env=env)
    c.wait_states(1, mark)
    expect("the ids of the last run are not taken" in c.bridge.stderr(), c.bridge.stderr())
    command = json.dumps({"state": "TOGGLE", "id": "across-the-restart"})
    first = c.request("card1/relay5/set", command, b"1")
    expect(first["status"] == "ok", f"first {first}")
    c.bridge.signal(signal.SIGTERM)
    expect(c.bridge.wait() == 0, "the bridge did not stop cleanly")
    mark = c.watcher.mark()
    c.bridge.start(env=env)
    c.wait_states(1, mark)
    again = c.request("card1/relay5/set", command, b"2")
    expect(again == first, f"after the restart: {again}, first {first}")
    toggles = [f for f in c.ring.frames() if f[0] == 8]
    expect(len(toggles) == 1, f"{len(toggles)} toggle frames for one id")
    expect(c.relays(1) & 0x10, f"card 1 holds {c.relays(1):#x}")
    expect("not taken" not in c.bridge.stderr(), c.bridge.stderr())


def a_duplicate_json_key_is_refused(c):
    c.start(cards=1)
    for levels, payload in (("card1/relay1/set", '{"state": "OFF", "state": "ON"}'),
                            ("card1/set", '{"relays": 0, "relays": 255}'),
                            ("card1/set", '{"on": [1], "off": [2], "on": [3]}')):
        reply = c.request(levels, payload)
        expect(reply["status"] == "error", f"{payload}: reply {reply}")
    c.expect_no_switching()


def a_state_overwritten_by_another_client_is_right_within_a_poll(c):
    c.start(cards=1)  # a poll every 0.5 s
    for topic, wrong, right in (
            (BASE + "card1/relay3", "ON", "OFF"),
            (BASE + "card1", '{"card": 1, "relays": 255, "on": [1, 2, 3, 4, 5, 6, 7, 8]}',
             '{"card": 1, "relays": 0, "on": []}')):
        mark = c.watcher.mark()
        c.watcher.publish(topic, wrong, retain=True)
        # One poll is half a second; the rest is room for a loaded machine.
        c.watcher.wait_for(topic, right, mark, limit=3)
        expect(c.watcher.retained(topic).text() == right, f"the broker holds a wrong {topic}")
    c.expect_no_switching()


def a_long_ring_on_the_wire_is_found(c):
    # 255 cards of 1 ms each: the first answer comes some 260 ms after the frame.
    c.start(cards=255, card_args=["--wire", "--processing", "1"], bridge_args=["--poll", "0"],
            wait_online=False)
    c.watcher.wait_for(BASE + "bridge/state", "online")
    c.watcher.wait_for(BASE + "card255/relay8", limit=LIMIT * 2)
    wait_until(lambda: info(c).get("cards") == 255, "bridge/info to count 255 cards")
    c.expect_no_switching()


def a_broker_that_is_not_listening_is_could_not_connect(c):
    c.ring = Ring(c.card, c.work, cards=1)
    c.ring.start()
    c.bridge = Bridge(c.program, c.work, f"mqtt://127.0.0.1:{free_port()}", c.ring,
                      args=["--id", "bench"])
    c.bridge.start()
    # The first line names the broker too; what became of the try is on a line of its own.
    url = "broker mqtt://127.0.0.1:"
    said = wait_until(lambda: [l for l in c.bridge.stderr().splitlines() if url in l],
                      "the bridge to say what became of its try")
    expect("could not connect" in said[0], c.bridge.stderr())


def replies_of_a_dead_connection_do_not_arrive_as_new(c):
    upstream = Broker(c.work)
    upstream.start()
    c.broker = upstream
    link = Freezer(upstream.port)
    c.closers.append(link.close)
    # Answers come late, so that the link can die while the reply is being made.
    c.ring = Ring(c.card, c.work, cards=1, extra=["--late", "150"])
    c.ring.start()
    c.watcher = Watcher(upstream)
    c.bridge = Bridge(c.program, c.work, f"mqtt://127.0.0.1:{link.port}", c.ring,
                      args=["--id", "bench", "--poll", "0"])
    c.bridge.start()
    c.wait_states(1)
    reply_topic = "client/replies/stale"
    c.send("card1/relay2/set", "ON", response_topic=reply_topic, correlation=b"old")
    wait_until(lambda: c.ring.switching_frames(), "the command's frame on the line")
    link.freeze()
    wait_until(lambda: any(t == reply_topic for t, _ in link.held_publishes()),
               "the reply, held on the frozen link")
    mark = c.watcher.mark()
    link.drop()
    c.watcher.wait_for(BASE + "bridge/state", "online", mark)
    expect(c.request("bridge/request/poll", "")["status"] == "ok", "the poll failed")
    stale = c.watcher.since(mark, reply_topic)
    expect(not stale, f"the old connection's reply came after the reconnect: "
           f"{[m.text() for m in stale]}")
    c.watcher.wait_for(BASE + "card1/relay2", "ON", mark)


def home_assistant_ids_are_entity_ids_and_its_status_is_heard(c):
    c.broker = Broker(c.work)
    c.broker.start()
    c.ring = Ring(c.card, c.work, cards=1)
    c.ring.start()
    c.watcher = Watcher(c.broker)
    c.bridge = Bridge(c.program, c.work, f"mqtt://127.0.0.1:{c.broker.port}", c.ring,
                      args=["--id", "Lab-1", "--discovery-prefix", "ha"])
    c.bridge.start()
    c.watcher.wait_for("schaltix/Lab-1/card1/relay8")

    def configs(mark=0):
        return [m for m in c.watcher.since(mark) if m.topic.startswith("ha/device/")
                and m.topic.endswith("/config") and m.payload]
    wait_until(lambda: len(configs()) >= 2, "the card's and the bridge's discovery configs")
    entities = [component.get("default_entity_id", "") for m in configs()
                for component in json.loads(m.payload)["components"].values()]
    expect(len(entities) == 9, f"entities {entities}")
    for entity in entities:
        domain, _, name = entity.partition(".")
        expect(domain and name and all(ch in "abcdefghijklmnopqrstuvwxyz0123456789_"
                                       for ch in name),
               f"{entity!r} is not an entity id")
    # Home Assistant says it is back on its own topic, whatever the discovery prefix.
    mark = c.watcher.mark()
    c.watcher.publish("homeassistant/status", "online")
    wait_until(lambda: configs(mark), "the configs again after Home Assistant's online")


def a_card_that_stops_answering_keeps_its_entities_until_removed(c):
    c.start(cards=2)
    mark = c.watcher.mark()
    c.ring.stop()
    c.ring.cards = 1
    c.ring.start()
    c.watcher.wait_for(BASE + "card1/availability", "online", mark)
    # A setup of the ring since, done to the end: what it does with card 2 has been said.
    reply = c.request("bridge/request/rescan", "")
    expect(reply.get("cards") == 1, f"rescan: {reply}")
    offline = c.watcher.since(mark, BASE + "card2/availability")
    expect(offline and offline[-1].payload == b"offline", "card 2 is not offline")
    emptied = [m.topic for m in c.watcher.since(mark) if m.topic.startswith("homeassistant/")
               and not m.payload]
    expect(not emptied, f"discovery configs emptied for a card that missed a setup: {emptied}")
    mark = c.watcher.mark()
    reply = c.request("bridge/request/remove", json.dumps({"card": 2, "id": "rm"}))
    expect(reply["status"] == "ok", f"remove: {reply}")
    removed = c.watcher.wait_for("homeassistant/device/schaltix_bench_c2/config", b"", mark)
    expect(removed.retain, "the removal is not retained")
    c.watcher.wait_for(BASE + "card2/relay5", b"", mark)
    c.expect_no_switching()


def configuration_mistakes_are_refused_by_name(c):
    folder = os.path.join(c.work, "a-folder")
    os.makedirs(folder)
    url = f"mqtt://127.0.0.1:{free_port()}"
    # A port that is not there: a mistake let through must not open any real device.
    port = os.path.join(c.work, "no-such-port")
    toml = lambda name, text: (open(os.path.join(c.work, name), "w").write(text),
                               os.path.join(c.work, name))[1]
    cases = (
        (["--base-topic", "b" * 70000, port], {2}, "base"),
        (["--config", folder], {2}, folder),
        (["--username", "u", "--password-file", folder, port], {1, 2}, folder),
        (["--config", toml("zero.toml", f'port = "{port}"\n[card.01]\nname = "x"\n')],
         {2}, "01"),
        (["--config", toml("relay.toml", f'port = "{port}"\n[card.1]\nrelay = {{ 01 = "x" }}\n')],
         {2}, "01"),
        (["--config", toml("both.toml", f'port = "{port}"\nbase_topic = "a"\n'
                                        'base-topic = "b"\n')], {2}, "base-topic"),
        # A cover's relay that is also in a group: its interlock is the cover's own.
        (["--config", toml("shed.toml", f'port = "{port}"\n[card.1]\n'
                                        'interlock = [[1, 2]]\nmax_on = { 5 = 2 }\n'
                                        '[card.1.cover.shutter]\nopen = 3\nclose = 2\n'
                                        'travel = 3\n')],
         {2}, "is in an interlock group"),
        (["--config", toml("groups.toml", f'port = "{port}"\n[card.1]\n'
                                          'interlock = [[1, 2], [2, 3]]\n')],
         {2}, "'card.1.interlock': relay 2 is in two groups"))
    wrong = []
    for args, statuses, words in cases:
        try:
            result = subprocess.run([c.program, "--broker", url, *args], capture_output=True,
                                    text=True, timeout=5)
            if result.returncode not in statuses or words not in result.stderr:
                wrong.append(f"{[a[:40] for a in args]}: exit {result.returncode}, "
                             f"{result.stderr.strip()[:200]!r}")
        except subprocess.TimeoutExpired:
            wrong.append(f"{[a[:40] for a in args]}: still running after 5 s")
    expect(not wrong, "\n".join(wrong))


CASES = {f.__name__: f for f in (
    start_publishes_what_is_and_writes_only_setup_and_reads,
    a_name_lookup_without_an_answer_is_a_failed_connect,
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
    after_a_power_cut_restore_switches_back_what_was_on,
    a_card_that_joins_or_leaves_changes_discovery,
    home_assistant_restart_gets_discovery_and_states,
    discovery_is_a_config_a_card_and_a_new_form_leaves_no_copies,
    a_hand_over_comes_only_with_a_new_form_where_the_state_directory_knows,
    a_burst_of_commands_is_carried_out,
    login_with_a_password_file,
    a_wrong_password_is_said_once_and_retried,
    tls_with_a_ca_of_the_tests_own,
    a_ring_of_255_cards,
    exit_statuses,
    a_config_file_names_the_relays,
    verbose_logs_every_exchange,
    interlocks_and_limits_hold_on_the_card,
    a_cover_opens_stops_and_closes_on_the_card,
    rabbitmq_carries_commands_keeps_states_and_the_will,
    rabbitmq_restart_gets_everything_again,
    a_retained_command_is_refused_after_a_fallback_to_311_once_5_is_back,
    clearing_a_retained_command_is_no_error,
    a_loss_after_the_fallback_to_311_is_said_and_ridden_out,
    a_login_refused_after_the_fallback_to_311_is_said_once_and_retried,
    sigterm_ends_the_bridge_within_a_second_in_every_state,
    a_pulse_picked_just_before_sigterm_is_ended,
    sighup_mid_pulse_stops_cleanly,
    a_second_bridge_on_the_same_port_leaves_the_first_alone,
    the_same_id_on_another_target_is_another_command,
    a_short_line_loss_does_not_cancel_a_pulses_end,
    a_denied_subscription_is_said,
    tls_with_the_broker_down_waits_quietly_and_comes_back_in_time,
    floods_and_a_huge_payload_leave_memory_bounded,
    a_response_topic_in_the_bridges_tree_is_refused,
    a_duplicate_json_key_is_refused,
    a_repeat_while_the_line_is_down_gets_the_first_answer,
    ids_survive_a_restart_in_the_state_directory,
    a_state_overwritten_by_another_client_is_right_within_a_poll,
    a_long_ring_on_the_wire_is_found,
    a_broker_that_is_not_listening_is_could_not_connect,
    replies_of_a_dead_connection_do_not_arrive_as_new,
    home_assistant_ids_are_entity_ids_and_its_status_is_heard,
    a_card_that_stops_answering_keeps_its_entities_until_removed,
    configuration_mistakes_are_refused_by_name,
)}
