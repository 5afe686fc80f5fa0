"""What the bridge's end-to-end cases stand on: a private mosquitto or RabbitMQ on free ports
of 127.0.0.1, brokers that misbehave on purpose, the virtual card ring behind a link the case
can repoint, the bridge itself, and a subscriber that records every message. Everything waits
for events with generous limits."""

import base64
import ctypes
import getpass
import glob
import hashlib
import itertools
import json
import os
import traceback
import shutil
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


def run_case(work_root, name, make_case, table, before=None):
    """Runs case `name` of `table` in a fresh folder of its own under `work_root`, with the
    case object `make_case(folder)` makes; what it saw is shown when it fails. The exit
    status for the test runner."""
    work = os.path.join(os.path.abspath(work_root), name)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    if before:
        before(work)
    case = make_case(work)
    try:
        table[name](case)
    except Failure as failure:
        print(f"FAILED: {failure}")
        case.show()
        return 1
    except Exception:
        traceback.print_exc()
        case.show()
        return 1
    finally:
        case.close()
    print("passed")
    return 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """A mosquitto of the case's own, never the machine's service."""

    def __init__(self, work, users=None, tls=None, port=None, access=None, extra=()):
        """`access`: {user: (password, [(acltype, topic, allow), ...])}, the broker's access
        list (mosquitto's own dynamic security plugin, the one that also rules SUBSCRIBE)."""
        self.work, self.users, self.tls = work, users, tls
        self.access, self.extra = access, list(extra)
        self.port = port or free_port()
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
        if self.access:
            lines += self._access_lines()
        lines += self.extra
        path = os.path.join(self.work, "mosquitto.conf")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def _access_lines(self):
        clients, roles = [], []
        for user, (password, acls) in self.access.items():
            salt = os.urandom(12)
            digest = hashlib.pbkdf2_hmac("sha512", password.encode(), salt, 101)
            clients.append({"username": user, "password": base64.b64encode(digest).decode(),
                            "salt": base64.b64encode(salt).decode(), "iterations": 101,
                            "roles": [{"rolename": user}]})
            roles.append({"rolename": user, "acls": [
                {"acltype": kind, "topic": topic, "allow": allow} for kind, topic, allow in acls]})
        path = os.path.join(self.work, "access.json")
        with open(path, "w") as f:
            json.dump({"clients": clients, "roles": roles, "groups": [], "defaultACLAccess": {
                "publishClientSend": False, "publishClientReceive": False, "subscribe": False,
                "unsubscribe": True}}, f)
        plugins = glob.glob("/usr/lib/*/mosquitto_dynamic_security.so")
        expect(plugins, "mosquitto's dynamic security plugin is not installed")
        return ["allow_anonymous false", f"plugin {plugins[0]}", f"plugin_opt_config_file {path}"]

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
    # Each bridge of a case has a log of its own: a second one opening the first one's file
    # would empty it under the first, whose lines would then seem never said.
    _made = itertools.count(1)

    def __init__(self, program, work, broker_url, ring, args=()):
        self.program, self.work = program, work
        self.command = [program, "--broker", broker_url, *args, ring.link]
        self.process = None
        self.number = next(Bridge._made)
        self.runs = 0
        self.stderr_path = None

    def start(self, extra=(), env=None):
        self.runs += 1
        name = f"bridge{self.runs}" if self.number == 1 else f"bridge-{self.number}-{self.runs}"
        self.stderr_path = os.path.join(self.work, name + ".stderr")
        with open(self.stderr_path, "w") as err:
            self.process = subprocess.Popen([*self.command, *extra], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=err,
                                            env=env and {**os.environ, **env})

    def stderr(self):
        with open(self.stderr_path) as f:
            return f.read()

    def signal(self, number):
        self.process.send_signal(number)

    def wait(self, limit=LIMIT):
        try:
            return self.process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise Failure(f"the bridge did not end within {limit} s: " + self.stderr())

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
    """A subscriber to everything, recording each message; MQTT 5 unless told 3.1.1."""

    def __init__(self, broker, name="watcher", username=None, password=None, tls_ca=None,
                 protocol=mqtt.MQTTv5):
        self.messages = []
        self.lock = threading.Lock()
        self.connected = threading.Event()
        self.protocol = protocol
        self.client = mqtt.Client(client_id=name, protocol=protocol)
        if username:
            self.client.username_pw_set(username, password)
        if tls_ca:
            self.client.tls_set(ca_certs=tls_ca)
        self.client.on_message = self._message
        self.client.on_connect = self._connect
        self.client.on_disconnect = lambda *a: self.connected.clear()
        self.client.reconnect_delay_set(0.1, 0.5)
        if protocol == mqtt.MQTTv5:
            self.client.connect_async("127.0.0.1", broker.port, clean_start=True)
        else:
            self.client.connect_async("127.0.0.1", broker.port)
        self.client.loop_start()
        expect(self.connected.wait(LIMIT), "the watcher could not connect")

    def _connect(self, client, userdata, flags, rc, properties=None):
        if rc == 0:
            if self.protocol == mqtt.MQTTv5:
                client.subscribe("#", options=SubscribeOptions(qos=1, retainAsPublished=True))
            else:
                client.subscribe("#", qos=1)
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
        ready = threading.Event()
        if self.protocol == mqtt.MQTTv5:
            client = mqtt.Client(client_id="", protocol=mqtt.MQTTv5)
            client.on_connect = lambda c, u, f, rc, p=None: (
                c.subscribe(topic, options=SubscribeOptions(qos=1)), ready.set())
        else:
            client = mqtt.Client(client_id=f"retained-{time.monotonic_ns()}",
                                 protocol=self.protocol)
            client.on_connect = lambda c, u, f, rc: (c.subscribe(topic, qos=1), ready.set())
        client.on_message = lambda c, u, m: (got.append(Message(m)), done.set())
        client.connect("127.0.0.1", self.port_of(), **(
            {"clean_start": True} if self.protocol == mqtt.MQTTv5 else {}))
        client.loop_start()
        # Every caller expects something held; a loaded RabbitMQ may take seconds to send it.
        ready.wait(limit)
        done.wait(limit)
        client.loop_stop()
        client.disconnect()
        return got[0] if got else None

    def port_of(self):
        return self.client._port


def held_discovery(broker):
    """The discovery configs the broker holds, topic -> payload, read with a subscription of
    their own: the probe published after it comes back once every retained message has."""
    held, done = {}, threading.Event()
    client = mqtt.Client(client_id=f"held-{time.monotonic_ns()}", protocol=mqtt.MQTTv311)

    def connected(cl, userdata, flags, rc):
        cl.subscribe([("homeassistant/#", 1), ("probe/held", 1)])
        cl.publish("probe/held", b"", qos=1)

    def message(cl, userdata, m):
        if m.topic == "probe/held":
            done.set()
        elif m.retain and m.payload:
            held[m.topic] = json.loads(m.payload)
    client.on_connect, client.on_message = connected, message
    client.connect("127.0.0.1", broker.port)
    client.loop_start()
    try:
        expect(done.wait(LIMIT), "the probe did not come back")
    finally:
        client.loop_stop()
        client.disconnect()
    return held


def unique_ids(held):
    ids = set()
    for config in held.values():
        for component in config.get("components", {"": config}).values():
            ids.add(component["unique_id"])
    return ids


def _die_with_us():
    """Run in the child before exec: it gets SIGTERM when the case's process goes, however it
    goes (a test runner's timeout kills without a word), so no broker outlives its case."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class RabbitBroker:
    """Debian's RabbitMQ with its MQTT plugin (MQTT 3.1.1 only), as a node of the case's own:
    its own name, folders, distribution port and epmd, every listener on 127.0.0.1; nothing of
    the machine's service or its files is read or touched. A start takes some ten seconds,
    most of it the MQTT plugin waiting for a cluster that never comes, so the cases share one
    broker where they can."""

    SERVER = "/usr/lib/rabbitmq/bin/rabbitmq-server"

    def __init__(self, work):
        self.folder = os.path.join(work, "rabbitmq")
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        self.port, self.amqp_port, self.dist_port, self.epmd_port = (
            free_port() for _ in range(4))
        self.node = f"schaltix-test-{os.getpid()}@localhost"
        self.process = self.epmd = None
        self.starts = []  # seconds each start took
        self.log_path = os.path.join(self.folder, "log", self.node + ".log")
        f = lambda name: os.path.join(self.folder, name)
        with open(f("rabbitmq.conf"), "w") as conf:
            conf.write("\n".join([
                f"listeners.tcp.default = 127.0.0.1:{self.amqp_port}",
                f"mqtt.listeners.tcp.default = 127.0.0.1:{self.port}",
                "mqtt.allow_anonymous = true",
                "mqtt.default_user = guest",
                "mqtt.default_pass = guest",
                # guest may log in from loopback only, which is where every client here is.
                "loopback_users.guest = true",
                "log.console = false",
                "log.file.level = info"]) + "\n")
        with open(f("enabled_plugins"), "w") as plugins:
            plugins.write("[rabbitmq_mqtt].\n")
        open(f("rabbitmq-env.conf"), "w").close()  # not the machine's /etc/rabbitmq one
        self.env = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
        self.env.update({
            # The server script then becomes the Erlang VM (exec), which stops on SIGTERM
            # itself, rather than a shell that forwards it: so the VM is the child that
            # _die_with_us arms.
            "RUNNING_UNDER_SYSTEMD": "true",
            "HOME": self.folder,  # the Erlang cookie is made here, not in the user's home
            "ERL_EPMD_PORT": str(self.epmd_port), "ERL_EPMD_ADDRESS": "127.0.0.1",
            "RABBITMQ_NODENAME": self.node, "RABBITMQ_NODE_IP_ADDRESS": "127.0.0.1",
            "RABBITMQ_DIST_PORT": str(self.dist_port),
            "RABBITMQ_MNESIA_BASE": f("mnesia"), "RABBITMQ_LOG_BASE": f("log"),
            "RABBITMQ_CONFIG_FILE": f("rabbitmq.conf"),
            "RABBITMQ_ADVANCED_CONFIG_FILE": f("advanced.config"),
            "RABBITMQ_ENABLED_PLUGINS_FILE": f("enabled_plugins"),
            "RABBITMQ_PLUGINS_EXPAND_DIR": f("plugins-expand"),
            "RABBITMQ_FEATURE_FLAGS_FILE": f("feature_flags"),
            "RABBITMQ_CONF_ENV_FILE": f("rabbitmq-env.conf"),
            "RABBITMQ_PID_FILE": f("pid"),
            # The distribution listens on loopback only, on the port chosen here.
            "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS":
                f"-kernel inet_dist_listen_min {self.dist_port} "
                f"-kernel inet_dist_listen_max {self.dist_port} "
                "-kernel inet_dist_use_interface {127,0,0,1}"})

    def start(self):
        began = time.monotonic()
        if self.epmd is None:
            self.epmd = subprocess.Popen(["epmd", "-port", str(self.epmd_port),
                                          "-address", "127.0.0.1"], env=self.env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         preexec_fn=_die_with_us)
        out = open(os.path.join(self.folder, "server.out"), "a")
        self.process = subprocess.Popen([self.SERVER], env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=out, stderr=subprocess.STDOUT,
                                        preexec_fn=_die_with_us)
        out.close()

        def listening():
            expect(self.process.poll() is None,
                   "rabbitmq-server ended: see " + os.path.join(self.folder, "server.out"))
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", self.port)) == 0
        wait_until(listening, "RabbitMQ to listen for MQTT", limit=120)
        self.starts.append(time.monotonic() - began)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=LIMIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def close(self):
        self.stop()
        if self.epmd and self.epmd.poll() is None:
            self.epmd.terminate()
            self.epmd.wait(timeout=LIMIT)
        shutil.rmtree(self.folder, ignore_errors=True)


def read_packet(sock):
    """One MQTT packet from `sock`, whole, or None at the end."""
    head = sock.recv(1)
    if not head:
        return None
    length, shift, raw = 0, 0, b""
    while True:
        byte = sock.recv(1)
        if not byte:
            return None
        raw += byte
        length |= (byte[0] & 0x7F) << shift
        shift += 7
        if not byte[0] & 0x80:
            break
    body = b""
    while len(body) < length:
        chunk = sock.recv(length - len(body))
        if not chunk:
            return None
        body += chunk
    return head + raw + body


class Only311:
    """A broker that speaks MQTT 3.1.1 only, put in front of a mosquitto: an MQTT 5 CONNECT
    is refused (`refuse` "connack": a 3.1.1 CONNACK with "unacceptable protocol version", as
    many brokers do; "close": the socket closed without a word, as RabbitMQ does); a 3.1.1
    CONNECT is passed on, and everything after it both ways."""

    def __init__(self, upstream_port, refuse="connack", port=None):
        self.upstream_port, self.refuse = upstream_port, refuse
        self.port = port or free_port()
        self.refused = 0
        self.passed = 0
        self.sockets = []
        self.lock = threading.Lock()
        self.listener = None

    def start(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", self.port))
        self.listener.listen(16)
        threading.Thread(target=self._accept, args=(self.listener,), daemon=True).start()

    def _accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        with self.lock:
            self.sockets.append(client)
        try:
            connect = read_packet(client)
            if connect is None:
                client.close()
                return
            # Fixed header, remaining length, protocol name "MQTT" (2 + 4 bytes), then the level.
            at = 1
            while connect[at] & 0x80:
                at += 1
            level = connect[at + 1 + 6]
            if level == 5:
                with self.lock:
                    self.refused += 1
                if self.refuse == "connack":
                    client.sendall(bytes([0x20, 0x02, 0x00, 0x01]))
                client.close()
                return
            upstream = socket.create_connection(("127.0.0.1", self.upstream_port))
            with self.lock:
                self.sockets.append(upstream)
                self.passed += 1
            upstream.sendall(connect)
            threading.Thread(target=self._pipe, args=(upstream, client), daemon=True).start()
            self._pipe(client, upstream)
        except OSError:
            client.close()

    @staticmethod
    def _pipe(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def drop_connections(self):
        """Every connection ends at once, as at a broker's restart; the port stays open."""
        with self.lock:
            sockets, self.sockets = self.sockets, []
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
                s.close()
            except OSError:
                pass

    def stop(self):
        if self.listener:
            self.listener.close()
            self.listener = None
        self.drop_connections()


class Mute:
    """A listener that never says a word. "accept": each connection is taken, its bytes read
    and never answered (an MQTT CONNECT or a TLS handshake that hangs). "full": the queue of
    a listener that never accepts is filled by a connection of its own, so that the next
    connection's first packet gets no answer at all (a TCP connect that hangs)."""

    def __init__(self, mode="accept", port=None):
        self.mode = mode
        self.port = port or free_port()
        self.received = []  # bytes per accepted connection
        self.sockets = []
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", self.port))
        if mode == "accept":
            self.listener.listen(16)
            threading.Thread(target=self._accept, daemon=True).start()
        else:
            self.listener.listen(0)
            filler = socket.create_connection(("127.0.0.1", self.port))
            self.sockets.append(filler)

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.sockets.append(conn)
                self.received.append(b"")
                index = len(self.received) - 1
            threading.Thread(target=self._read, args=(conn, index), daemon=True).start()

    def _read(self, conn, index):
        try:
            while True:
                data = conn.recv(4096)
                if not data:
                    return
                with self.lock:
                    self.received[index] += data
        except OSError:
            pass

    def bytes_in(self):
        with self.lock:
            return sum(len(r) for r in self.received)

    def syn_sent(self):
        """Whether a connection to this port waits for its SYN's answer."""
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "02" and int(fields[2].split(":")[1], 16) == self.port:
                    return True
        return False

    def close(self):
        self.listener.close()
        with self.lock:
            for s in self.sockets:
                s.close()


def make_tls(work):
    """A CA of the case's own and a certificate it signed for 127.0.0.1."""
    ca_key, ca = os.path.join(work, "ca.key"), os.path.join(work, "ca.pem")
    key, csr, cert = (os.path.join(work, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(work, "san.ext")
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
    return {"ca": ca, "cert": cert, "key": key}


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    """The most resident memory the process has had (VmHWM), in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise Failure(f"no VmHWM for {pid}")


def publishes_in(data):
    """(topic, payload) of every whole PUBLISH packet in bytes a client sent (MQTT 5)."""
    found, at = [], 0
    while at < len(data):
        kind = data[at] >> 4
        length, shift, i = 0, 0, at + 1
        while i < len(data):
            length |= (data[i] & 0x7F) << shift
            shift += 7
            i += 1
            if not data[i - 1] & 0x80:
                break
        end = i + length
        if end > len(data):
            break
        if kind == 3:
            topic_length = int.from_bytes(data[i:i + 2], "big")
            topic = data[i + 2:i + 2 + topic_length].decode("utf-8", "replace")
            j = i + 2 + topic_length
            if (data[at] >> 1) & 0x03:
                j += 2  # packet identifier
            properties, shift, k = 0, 0, j
            while k < end:
                properties |= (data[k] & 0x7F) << shift
                shift += 7
                k += 1
                if not data[k - 1] & 0x80:
                    break
            found.append((topic, data[k + properties:end]))
        at = end
    return found


class Freezer:
    """A pass-through in front of a broker that can be frozen: while frozen nothing goes
    either way and what the client sends is held (never delivered); drop() then ends every
    connection, as a link that died with messages in flight."""

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.port = free_port()
        self.frozen = threading.Event()
        self.held = b""
        self.lock = threading.Lock()
        self.sockets = []
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", self.port))
        self.listener.listen(16)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.upstream_port))
            with self.lock:
                self.sockets += [client, upstream]
            threading.Thread(target=self._pipe, args=(client, upstream, True), daemon=True).start()
            threading.Thread(target=self._pipe, args=(upstream, client, False),
                             daemon=True).start()

    def _pipe(self, source, sink, from_client):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if self.frozen.is_set():
                    if from_client:
                        with self.lock:
                            self.held += data
                    continue
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def freeze(self):
        self.frozen.set()

    def held_publishes(self):
        with self.lock:
            return publishes_in(self.held)

    def drop(self):
        """Every connection ends, what was held is lost, and new connections pass again."""
        with self.lock:
            sockets, self.sockets = self.sockets, []
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
                s.close()
            except OSError:
                pass
        self.frozen.clear()

    def close(self):
        self.listener.close()
        self.drop()
