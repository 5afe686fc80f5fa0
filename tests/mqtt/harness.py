"""What the bridge's end-to-end cases stand on: a private mosquitto on a free port of
127.0.0.1, the virtual card ring behind a link the case can repoint, the bridge itself, and a
subscriber that records every message. Everything waits for events with generous limits."""

import getpass
import os
import signal
import socket
import subprocess
import threading
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties
from paho.mqtt.subscribeoptions import SubscribeOptions

LIMIT = 30  # seconds: a loaded machine is slow, but nothing here should take this long


class Failure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(predicate, what, limit=LIMIT):
    """Looks at `predicate` every few milliseconds until it holds."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.01)
    raise Failure(f"waited {limit} s for {what}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """A mosquitto of the case's own, never the machine's service."""

    def __init__(self, work, users=None, tls=None):
        self.work, self.users, self.tls = work, users, tls
        self.port = free_port()
        self.process = None
        self.log_path = os.path.join(work, "mosquitto.log")

    def _config(self):
        # As root, mosquitto would become the user "mosquitto", who cannot read the case's files.
        lines = [f"user {getpass.getuser()}", f"listener {self.port} 127.0.0.1", "persistence false",
                 # A ring of 255 cards says some 5000 things at once: none is dropped.
                 "max_queued_messages 0",
                 # Small messages go at once, as a broker for a bench of relays is set up.
                 "set_tcp_nodelay true",
                 f"log_dest file {self.log_path}", "log_type all"]
        if self.users:
            path = os.path.join(self.work, "passwords")
            open(path, "w").close()
            for user, password in self.users.items():
                subprocess.run(["mosquitto_passwd", "-b", path, user, password], check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            lines += ["allow_anonymous false", f"password_file {path}"]
        else:
            lines.append("allow_anonymous true")
        if self.tls:
            lines += [f"cafile {self.tls['ca']}", f"certfile {self.tls['cert']}",
                      f"keyfile {self.tls['key']}"]
        path = os.path.join(self.work, "mosquitto.conf")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def start(self):
        self.process = subprocess.Popen(["mosquitto", "-c", self._config()],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def listening():
            expect(self.process.poll() is None, "mosquitto ended: see " + self.log_path)
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", self.port)) == 0
        wait_until(listening, "mosquitto to listen")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=LIMIT)


class Ring:
    """The virtual card, reached through a link in the case's folder, so that a case can pull
    the cable (end the card) and plug another in (a new card, the link repointed)."""

    def __init__(self, program, work, cards=1, extra=()):
        self.program, self.work = program, work
        self.cards, self.extra = cards, list(extra)
        self.link = os.path.join(work, "ttyRING")
        self.process = None
        self.runs = 0
        self.log_path = None

    def start(self, extra=()):
        self.runs += 1
        self.log_path = os.path.join(self.work, f"card{self.runs}.log")
        command = [self.program, "--ascii", "--cards", str(self.cards), "--log", self.log_path,
                   *self.extra, *extra]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True)
        first = self.process.stdout.readline()
        expect(first.startswith("virtual card on "), "virtual card did not start: " + first)
        device = first.split()[3].rstrip(",")
        threading.Thread(target=self._drain, args=(self.process,), daemon=True).start()
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.symlink(device, self.link)

    @staticmethod
    def _drain(process):
        for _ in process.stdout:
            pass

    def stop(self):
        # The cable is pulled: the link goes first, so that a bridge trying again finds nothing
        # there rather than the pseudo-terminal number the kernel hands to the next case's card.
        if os.path.lexists(self.link):
            os.unlink(self.link)
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=LIMIT)

    def power_cut(self):
        self.process.send_signal(signal.SIGUSR1)
        wait_until(lambda: "power-cut" in self._log_text(), "the card to log its power cut")

    def _log_text(self):
        try:
            with open(self.log_path) as f:
                return f.read()
        except OSError:
            return ""

    def frames(self):
        """Every frame the card received, as bytes, in order."""
        found = []
        for line in self._log_text().splitlines():
            for item in line.split():
                if item.startswith("rx="):
                    found.append(bytes.fromhex(item[3:]))
        return found

    def relays(self):
        """Every card's relays after the last frame."""
        last = None
        for line in self._log_text().splitlines():
            for item in line.split():
                if item.startswith("relays="):
                    last = [int(v, 16) for v in item[len("relays="):].split(",")]
        return last

    def switching_frames(self):
        """Frames that change something: all but setup (1) and reads (2, 4)."""
        return [f for f in self.frames() if f[0] not in (1, 2, 4)]


class Bridge:
    def __init__(self, program, work, broker_url, ring, args=()):
        self.program, self.work = program, work
        self.command = [program, "--broker", broker_url, *args, ring.link]
        self.process = None
        self.runs = 0
        self.stderr_path = None

    def start(self, extra=()):
        self.runs += 1
        self.stderr_path = os.path.join(self.work, f"bridge{self.runs}.stderr")
        with open(self.stderr_path, "w") as err:
            self.process = subprocess.Popen([*self.command, *extra], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=err)

    def stderr(self):
        with open(self.stderr_path) as f:
            return f.read()

    def signal(self, number):
        self.process.send_signal(number)

    def wait(self):
        try:
            return self.process.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise Failure("the bridge did not end: " + self.stderr())

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            return self.wait()
        return self.process.returncode if self.process else None


class Message:
    def __init__(self, m):
        self.topic = m.topic
        self.payload = m.payload
        self.retain = bool(m.retain)
        self.qos = m.qos
        props = getattr(m, "properties", None)
        self.correlation = getattr(props, "CorrelationData", None) if props else None
        self.at = time.monotonic()

    def text(self):
        return self.payload.decode("utf-8", "replace")


class Watcher:
    """A subscriber to everything, recording each message; MQTT 5."""

    def __init__(self, broker, name="watcher", username=None, password=None, tls_ca=None):
        self.messages = []
        self.lock = threading.Lock()
        self.connected = threading.Event()
        self.client = mqtt.Client(client_id=name, protocol=mqtt.MQTTv5)
        if username:
            self.client.username_pw_set(username, password)
        if tls_ca:
            self.client.tls_set(ca_certs=tls_ca)
        self.client.on_message = self._message
        self.client.on_connect = self._connect
        self.client.on_disconnect = lambda *a: self.connected.clear()
        self.client.reconnect_delay_set(0.1, 0.5)
        self.client.connect_async("127.0.0.1", broker.port, clean_start=True)
        self.client.loop_start()
        expect(self.connected.wait(LIMIT), "the watcher could not connect")

    def _connect(self, client, userdata, flags, rc, properties=None):
        if rc == 0:
            client.subscribe("#", options=SubscribeOptions(qos=1, retainAsPublished=True))
            # The subscription is in place once its own probe comes back.
            client.publish("watcher/probe", b"", qos=1)
            self.connected.set()

    def _message(self, client, userdata, m):
        with self.lock:
            self.messages.append(Message(m))

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()

    def mark(self):
        with self.lock:
            return len(self.messages)

    def since(self, mark=0, topic=None):
        with self.lock:
            found = self.messages[mark:]
        return [m for m in found if topic is None or m.topic == topic]

    def wait_for(self, topic, payload=None, mark=0, limit=LIMIT):
        """The first message on `topic` (with `payload`, when given) after `mark`."""
        def found():
            for m in self.since(mark, topic):
                if payload is None or m.payload == (payload.encode() if isinstance(payload, str)
                                                    else payload):
                    return m
            return None
        return wait_until(found, f"{topic} {payload!r}", limit)

    def publish(self, topic, payload, retain=False, response_topic=None, correlation=None):
        properties = None
        if response_topic:
            properties = Properties(PacketTypes.PUBLISH)
            properties.ResponseTopic = response_topic
            if correlation is not None:
                properties.CorrelationData = correlation
        info = self.client.publish(topic, payload, qos=1, retain=retain, properties=properties)
        info.wait_for_publish(LIMIT)

    def retained(self, topic, limit=LIMIT):
        """What the broker holds on `topic`, asked with a fresh subscription."""
        got, done = [], threading.Event()
        client = mqtt.Client(client_id="", protocol=mqtt.MQTTv5)
        client.on_message = lambda c, u, m: (got.append(Message(m)), done.set())
        ready = threading.Event()
        client.on_connect = lambda c, u, f, rc, p=None: (
            c.subscribe(topic, options=SubscribeOptions(qos=1)), ready.set())
        client.connect("127.0.0.1", self.port_of(), clean_start=True)
        client.loop_start()
        ready.wait(limit)
        done.wait(2)
        client.loop_stop()
        client.disconnect()
        return got[0] if got else None

    def port_of(self):
        return self.client._port
