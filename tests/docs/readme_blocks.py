#!/usr/bin/env python3
"""Runs the command blocks of README.md and docs/*.md that a user would paste, as they are
written, against the virtual card, so that what the documents tell stays true.

A block is the indented code block after a line `<!-- README block: NAME -->`, in any of those
files; a name is used once. Each runs in a mount namespace of its own whose /dev is a fresh
tmpfs with the machine's /dev/pts, null, zero and urandom bound in, and the device names the
documents use (/dev/ttyUSB0, a /dev/serial/by-id/ name) as links to the card's line; the
machine's own /dev is never touched. The MQTT blocks also get a network namespace of their
own, whose loopback is the only network, a mosquitto of their own on it, answering to the
name `broker`, an /etc whose changes stay in the namespace (an overlay) with a tmpfs over
/etc/mosquitto, and stand-ins for systemctl and sudo: the machine's broker, services and
files are never touched.

  readme_blocks.py list
  readme_blocks.py show NAME
  readme_blocks.py run NAME --card VIRTUAL-CARD --work DIR [--bin DIR] [--root DIR] ...

deb, tarball and tarball-mqtt install what they name and need the packages
(tests/packages/check.sh runs them); the others run on a build's programs (ctest)."""

import argparse
import os
import pwd
import re
import shlex
import shutil
import subprocess
import sys
import time
import tomllib
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

import card  # noqa: E402
import wine_env  # noqa: E402

MARKER = re.compile(r"^( *)<!-- README block: ([a-z0-9-]+) -->$")
RUN_TIMEOUT = 120

# Arguments: directories to cover with a tmpfs, "--", pairs of a path in /dev and its target,
# "--", the command. The host's /dev is held open while the tmpfs covers it, and what a
# program may need of it is bound back in through that descriptor.
NAMESPACE_SETUP = r"""
set -e
exec 3</dev/pts 4</dev
mount -t tmpfs -o mode=755 readme-dev /dev
mkdir /dev/pts /dev/shm
mount --no-canonicalize --bind /proc/self/fd/3 /dev/pts
for name in null zero full random urandom; do
  : >"/dev/$name"
  mount --no-canonicalize --bind "/proc/self/fd/4/$name" "/dev/$name"
done
exec 3<&- 4<&-
mount -t tmpfs -o mode=1777 readme-shm /dev/shm
if [ -n "${README_NETWORK:-}" ]; then
  ip link set lo up
  # /etc as the machine has it, but what the block writes there stays in the namespace.
  mkdir /dev/shm/etc-upper /dev/shm/etc-work
  mount -t overlay readme-etc -o lowerdir=/etc,upperdir=/dev/shm/etc-upper,workdir=/dev/shm/etc-work /etc
fi
ln -s pts/ptmx /dev/ptmx
ln -s /proc/self/fd /dev/fd
ln -s fd/0 /dev/stdin; ln -s fd/1 /dev/stdout; ln -s fd/2 /dev/stderr
while [ "$1" != -- ]; do mount -t tmpfs -o mode=755 readme-dir "$1"; shift; done
shift
while [ "$1" != -- ]; do mkdir -p "$(dirname "$1")"; ln -s "$2" "$1"; shift 2; done
shift
exec "$@"
"""


def documents(source):
    """README.md and the guides in docs/, where the blocks are."""
    docs = os.path.join(source, "docs")
    guides = sorted(os.path.join(docs, name) for name in os.listdir(docs) if name.endswith(".md"))
    return [os.path.join(source, "README.md"), *guides]


def all_blocks(paths):
    """{name: text} of the blocks of every document; a name used twice is an error."""
    found, where = {}, {}
    for path in paths:
        for name, text in blocks(path).items():
            if name in found:
                raise SystemExit(f"block {name}: in {where[name]} and in {path}")
            found[name], where[name] = text, path
    return found


def blocks(readme):
    """{name: text} of the marked blocks: the indented code block after a marker, its four
    spaces of indentation taken off, or a fenced one. A marker in a list item is indented as
    the item's text is, and so is the fence; an indented block there has four spaces more."""
    found = {}
    with open(readme, encoding="utf-8") as f:
        lines = f.read().splitlines()
    i = 0
    while i < len(lines):
        match = MARKER.match(lines[i])
        i += 1
        if not match:
            continue
        name, code = match.group(2), " " * (len(match.group(1)) + 4)
        while i < len(lines) and not lines[i].strip():
            i += 1
        fence = re.match(r"^( *)```", lines[i]) if i < len(lines) else None
        body = []
        if fence:
            indent, i = len(fence.group(1)), i + 1
            while i < len(lines) and not lines[i].strip().startswith("```"):
                body.append(lines[i][indent:])
                i += 1
            i += 1
        elif i < len(lines) and lines[i].startswith(code):
            while i < len(lines) and (lines[i].startswith(code) or not lines[i].strip()):
                body.append(lines[i][len(code):])
                i += 1
        else:
            raise SystemExit(f"{readme}: block {name}: no code block after it")
        found[name] = "\n".join(body).rstrip("\n") + "\n"
    return found


@dataclass
class CardSpec:
    """What card.start needs to know of the card."""
    cards: int = 1
    silent: bool = False
    reply_bytes: int | None = None
    vanish_after_setup: bool = False
    wire: bool = False
    processing_ms: int | None = None
    late_ms: int = 0
    garbage: int = 0
    state: int = 0
    stale: int = 0
    seed: int | None = None
    drop_reply: tuple = ()
    corrupt: tuple = ()


class Check:
    def __init__(self):
        self.problems = []

    def expect(self, condition, message):
        if not condition:
            self.problems.append(message)


class Line:
    """The virtual card, started for one part of a block and read back at its end."""

    def __init__(self, program, work, name, silent=False, state=0, cards=1):
        self.log = os.path.join(work, f"card-{name}.log")
        self.running = card.start(program, CardSpec(cards=cards, silent=silent, state=state),
                                  self.log)
        self.device = self.running.device
        self.every_card = None

    def stop(self):
        """The frames received, and card 1's relays at the end (every card's: every_card)."""
        card.stop(self.running)
        frames, _ = card.read_log(self.log)
        states = card.read_relays(self.log)
        self.every_card = states[-1] if states else None
        return [hex_ for _, hex_, _ in frames], (states[-1][0] if states else None)


def in_namespace(command, links, covered=(), cwd=None, env=None, stdin=None, network=False):
    """Runs `command` with `links` ({/dev path: target}) in a /dev of its own (and with
    `network`, in a network of its own: only a loopback, brought up); gives the finished
    process with its stdout and stderr as text."""
    unshare = ["unshare", "--mount"] if os.geteuid() == 0 else ["unshare", "-Urm"]
    if network:
        # A PID namespace too: whatever the block started (the broker runs as a daemon) ends
        # with it, however the run ends.
        unshare += ["--net", "--pid", "--fork", "--kill-child"]
    pairs = [word for path, target in links.items() for word in (path, target)]
    argv = [*unshare, "/bin/sh", "-c", NAMESPACE_SETUP, "setup", *covered, "--", *pairs, "--",
            *command]
    if network:
        env = dict(os.environ if env is None else env, README_NETWORK="1")
    return subprocess.run(argv, cwd=cwd, env=env, input=stdin, capture_output=True, text=True,
                          timeout=RUN_TIMEOUT)


def plain_env(*path):
    env = {k: v for k, v in os.environ.items() if k in ("HOME", "TERM", "USER", "LOGNAME")}
    env.update(PATH=":".join([*path, "/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                              "/usr/bin", "/sbin", "/bin"]), LC_ALL="C.UTF-8")
    return env


def shown(process):
    return f"exit {process.returncode}, stdout {process.stdout!r}, stderr {process.stderr!r}"


# Each block's run: (text, args, check) -> None, adding to check.problems.

def run_power_cycle(text, a, check):
    """The script, with PORT left to its default, /dev/ttyUSB0; its `sleep` answered at once
    by a stand-in that notes how long it was asked to wait."""
    shims = os.path.join(a.work, "shims")
    os.makedirs(shims)
    with open(os.path.join(shims, "sleep"), "w") as f:
        f.write(f"#!/bin/sh\necho \"$@\" >>{shlex.quote(os.path.join(a.work, 'slept'))}\n")
    os.chmod(os.path.join(shims, "sleep"), 0o755)
    script = os.path.join(a.work, "power-cycle")
    with open(script, "w") as f:
        f.write(text)
    os.chmod(script, 0o755)
    check.expect(text.startswith("#!/bin/sh\n"), "the script does not start with #!/bin/sh")

    for silent in (False, True):
        line = Line(a.card, a.work, f"silent-{silent}", silent=silent, state=0x04)
        try:
            run = in_namespace([script], {"/dev/ttyUSB0": line.device},
                               env=plain_env(shims, os.path.abspath(a.bin)))
        finally:
            frames, relays = line.stop()
        slept = os.path.join(a.work, "slept")
        waits = open(slept).read().split() if os.path.exists(slept) else []
        if os.path.exists(slept):
            os.unlink(slept)
        if not silent:
            check.expect(run.returncode == 0 and run.stderr == "", f"answering card: {shown(run)}")
            check.expect(waits == ["5"], f"answering card: slept {waits}, expected 5 once")
            check.expect(frames == ["01010101", "07010402", "01010101", "06010403",
                                    "01010101", "02010003"] and relays == 0x04,
                         f"answering card: frames {frames}, relays {relays}: expected relay 3 off,"
                         " then on")
        else:
            check.expect(run.returncode != 0 and waits == [],
                         f"silent card: {shown(run)}, slept {waits}: expected it to stop at "
                         "the first step")


SYSTEMD_LINE = re.compile(r"^(\w+)=(.*)$", re.M)


def run_systemd(text, a, check):
    """The unit's commands, start and stop, on the by-id name the unit uses; the device unit
    it binds to is that name as systemd escapes it."""
    fields = {}
    for key, value in SYSTEMD_LINE.findall(text):
        fields.setdefault(key, value)
    start, stop = shlex.split(fields.get("ExecStart", "")), shlex.split(fields.get("ExecStop", ""))
    check.expect(len(start) == 4 and start[0] == "/usr/bin/schaltixctl" and start[2:] == ["on", "1"],
                 f"ExecStart {start}")
    check.expect(len(stop) == 4 and stop[:2] == start[:2] and stop[2:] == ["off", "1"],
                 f"ExecStop {stop}")
    if check.problems:
        return
    port = start[1]
    check.expect(port.startswith("/dev/serial/by-id/"), f"the unit's port {port} is no by-id name")
    if shutil.which("systemd-escape"):
        unit = subprocess.run(["systemd-escape", "--path", "--suffix=device", port],
                              capture_output=True, text=True, check=True).stdout.strip()
        for key in ("BindsTo", "After"):
            check.expect(fields.get(key) == unit, f"{key}={fields.get(key)}, expected {unit}")
    else:
        check.problems.append("systemd-escape not found: install the package systemd")

    line = Line(a.card, a.work, "unit")
    program = os.path.join(os.path.abspath(a.bin), "schaltixctl")  # where the .deb puts it
    try:
        runs = [in_namespace([program, *command[1:]], {port: line.device}, env=plain_env())
                for command in (start, stop)]
    finally:
        frames, relays = line.stop()
    for name, run in zip(("ExecStart", "ExecStop"), runs):
        check.expect(run.returncode == 0, f"{name}: {shown(run)}")
    check.expect(frames == ["01010101", "06010106", "01010101", "07010107"] and relays == 0,
                 f"frames {frames}, relays {relays}: expected relay 1 on, then off")


HA_LINE = re.compile(r"^\s+(\w+): (.*)$", re.M)


def run_home_assistant(text, a, check):
    """on, state, off, state, as Home Assistant runs them: each command through the shell,
    the state's output stripped and compared as the template compares it."""
    fields = dict(HA_LINE.findall(text))
    check.expect(re.fullmatch(r"[a-z0-9_]+", fields.get("unique_id", "")) is not None,
                 f"unique_id {fields.get('unique_id')!r}")
    template = fields.get("value_template", "")
    match = re.fullmatch(r"""'\{\{ value == "(\w+)" \}\}'""", template)
    check.expect(match is not None, f"value_template {template!r}")
    on_text = match.group(1) if match else "on"
    ports = {word for key in ("command_on", "command_off", "command_state")
             for word in fields.get(key, "").split() if word.startswith("/dev/")}
    check.expect(len(ports) == 1, f"the commands name the ports {sorted(ports)}")
    if check.problems:
        return
    port = ports.pop()
    line = Line(a.card, a.work, "switch")
    env = plain_env(os.path.abspath(a.bin))
    seen = []
    try:
        for key in ("command_on", "command_state", "command_off", "command_state"):
            seen.append((key, in_namespace(["/bin/sh", "-c", fields[key]], {port: line.device},
                                           env=env)))
    finally:
        frames, relays = line.stop()
    for key, run in seen:
        check.expect(run.returncode == 0, f"{key}: {shown(run)}")
    states = [run.stdout.strip() == on_text for key, run in seen if key == "command_state"]
    check.expect(states == [True, False], f"the switch's states after on and off: {states}")
    check.expect(relays == 0, f"relays {relays} at the end, expected 0")


def batch_folder(a, check, program):
    """A Wine prefix made for the run, and a folder in it with `program` (a.exe) beside the
    block as readme.bat; None where there is no Wine."""
    if not shutil.which("wine"):
        check.problems.append("wine not found: install the Debian packages wine and wine64")
        return None
    prefix = os.path.join(a.work, "prefix")
    wine_env.create(prefix, os.path.join(a.work, "prefix.log"))
    cwd = os.path.join(a.work, "cwd")
    os.makedirs(cwd)
    shutil.copy(a.exe, os.path.join(cwd, program))
    return prefix, cwd


def run_batch(text, prefix, cwd, line, out_path):
    """The block as a batch file under Wine's cmd.exe, with `line` on COM2, its output (into a
    file, as Wine's helper processes keep a pipe open after the program) and the card's
    frames and relays."""
    with open(os.path.join(cwd, "readme.bat"), "w", newline="\r\n") as f:
        f.write("@echo off\n" + text)
    com2 = os.path.join(wine_env.dosdevices(prefix), "com2")
    os.symlink(line.device, com2)
    try:
        with open(out_path, "wb") as out:
            subprocess.run(["wine", "cmd", "/c", "readme.bat"], cwd=cwd,
                           env=wine_env.environment(prefix), stdin=subprocess.DEVNULL,
                           stdout=out, stderr=subprocess.STDOUT, timeout=RUN_TIMEOUT)
    finally:
        os.unlink(com2)
        frames, relays = line.stop()
    with open(out_path, "rb") as f:
        out = f.read().decode("utf-8", "backslashreplace").replace("\r\n", "\n")
    return out, frames, relays


def run_windows_batch(text, a, check):
    """The batch file under Wine's cmd.exe, schaltixctl.exe beside it, COM2 the card's line:
    with a card that answers it prints nothing of its own; with one that does not, the status
    that schaltixctl returned."""
    made = batch_folder(a, check, "schaltixctl.exe")
    if not made:
        return
    prefix, cwd = made
    try:
        for silent in (False, True):
            line = Line(a.card, a.work, f"silent-{silent}", silent=silent)
            out, frames, relays = run_batch(text, prefix, cwd, line,
                                            os.path.join(a.work, f"batch-silent-{silent}.txt"))
            echoed = [line_ for line_ in out.splitlines() if "did not confirm" in line_]
            if silent:
                check.expect(echoed == ["The card did not confirm: exit status 3"],
                             f"no card: the batch printed {out!r}")
            else:
                check.expect(echoed == [], f"answering card: the batch printed {out!r}")
                check.expect(frames == ["01010101", "06018087", "07018086"] and relays == 0,
                             f"answering card: frames {frames}, relays {relays}")
    finally:
        wine_env.stop(prefix)


def run_windows_cmd(text, a, check):
    """schaltix.exe's cmd.exe lines as a batch file under Wine's cmd.exe, on a ring of two
    cards on COM2: the quoted & forms reach the program whole, and start /wait gives its
    status to the line after it."""
    made = batch_folder(a, check, "schaltix.exe")
    if not made:
        return
    prefix, cwd = made
    line = Line(a.card, a.work, "ring", cards=2)
    try:
        out, frames, _ = run_batch(text, prefix, cwd, line, os.path.join(a.work, "batch.txt"))
    finally:
        wine_env.stop(prefix)
    check.expect(out.splitlines() == ["0"], f"the batch printed {out!r}, expected 0")
    check.expect(frames == ["01010101", "06028084", "01010101", "03011012"],
                 f"frames {frames}: expected K8 on on card 2, then card 1 set to 0x10")
    check.expect(line.every_card == [0x10, 0x80], f"relays {line.every_card} at the end")


def run_deb(text, a, check):
    """From the repository's root, as root: the install, the program on /dev/ttyUSB0, the
    manual page (kept in the work folder as man.txt for the package check)."""
    check.expect(os.geteuid() == 0, "the .deb's block needs root")
    if check.problems:
        return
    config = os.path.join(a.work, "apt.conf")
    with open(config, "w") as f:
        # What a person does at apt's question, and a wait for another apt's lock.
        f.write('APT::Get::Assume-Yes "true";\nDPkg::Lock::Timeout "300";\n')
    env = plain_env()
    env.update(APT_CONFIG=config, DEBIAN_FRONTEND="noninteractive", MANWIDTH="80")
    line = Line(a.card, a.work, "deb")
    try:
        run = in_namespace(["/bin/sh", "-ec", text], {"/dev/ttyUSB0": line.device},
                           cwd=a.root, env=env)
    finally:
        frames, relays = line.stop()
    with open(os.path.join(a.work, "man.txt"), "w") as f:
        f.write(run.stdout)
    check.expect(run.returncode == 0, f"{shown(run)[:4000]}")
    check.expect(frames == ["01010101", "0301090b"] and relays == 0x09,
                 f"frames {frames}, relays {relays}: expected schaltix 3 1 9")


def this_machines(names, check, what):
    """The one (name, machine) found, when it is this machine's tarball; else nothing."""
    machine = os.uname().machine
    check.expect(len(names) == 1 and names[0][1] == machine,
                 f"the block {what} {names}, expected the tarball of this machine, {machine}")
    return None if check.problems else names[0][0]


def run_tarball(text, a, check):
    """From a folder that is laid out as the repository's root with its packages; the
    programs copied to a /usr/local/bin of the namespace's own, then run from there."""
    tarball = this_machines(
        re.findall(r"build/packages/(schaltix-[^ ]*-linux-([a-z0-9_]+)\.tar\.gz)", text), check,
        "unpacks")
    if not tarball:
        return
    root = os.path.join(a.work, "root")
    os.makedirs(os.path.join(root, "build", "packages"))
    os.symlink(os.path.join(os.path.abspath(a.root), "build", "packages", tarball),
               os.path.join(root, "build", "packages", tarball))
    line = Line(a.card, a.work, "tarball", state=0x09)
    script = "set -e\n" + text + "command -v schaltix\ncommand -v schaltixctl\n"
    try:
        run = in_namespace(["/bin/sh", "-c", script], {"/dev/ttyUSB0": line.device},
                           covered=["/usr/local/bin"], cwd=root, env=plain_env())
    finally:
        frames, relays = line.stop()
    check.expect(run.returncode == 0, shown(run))
    check.expect(run.stdout.splitlines()[-2:] == ["/usr/local/bin/schaltix",
                                                 "/usr/local/bin/schaltixctl"],
                 f"the programs on PATH: {run.stdout!r}")
    check.expect(any(l.startswith("card 1 ") and "on: K4 K1" in l for l in run.stdout.splitlines()),
                 f"status printed {run.stdout!r}")
    check.expect(frames == ["01010101", "02010003"], f"frames {frames}")


# The MQTT blocks: a broker of the block's own in a network namespace, the bridge on the card.

MQTT_PASSWORDS = {"bench1": "bridge-secret", "homeassistant": "ha-secret",
                  "labscript": "lab-secret", "guest": "guest-secret"}

# The broker as the service would run it, from /etc/mosquitto/mosquitto.conf (which reads
# conf.d/, as Debian's does); sourced by the scene and by the stand-in for systemctl.
BROKER_FUNCTIONS = r"""
start_broker() {
  if [ -s "$W/mosquitto.pid" ]; then
    kill "$(cat "$W/mosquitto.pid")"
    while kill -0 "$(cat "$W/mosquitto.pid")" 2>/dev/null; do sleep 0.05; done
    rm -f "$W/mosquitto.pid"
  fi
  : >"$W/mosquitto.log"
  mosquitto -c /etc/mosquitto/mosquitto.conf -d || exit 1
  waited=0
  # Every listener is open once it says it runs.
  until grep -q 'listen socket on port 1883' "$W/mosquitto.log" &&
        grep -q 'mosquitto version .* running' "$W/mosquitto.log"; do
    waited=$((waited + 1))
    [ "$waited" -lt 200 ] || { echo "the broker did not start:"; cat "$W/mosquitto.log"; exit 1; }
    sleep 0.05
  done
}
"""

# Inside the namespaces: `broker` is the loopback, /etc/mosquitto a tmpfs; the bridge's
# retained state of relay 8 of card 1 says that it is up and has read the card.
MQTT_PRELUDE = r"""
set -u
printf '127.0.0.1 localhost broker\n::1 localhost broker\n' >/etc/hosts
mkdir -p /etc/mosquitto/conf.d
printf 'user %s\npersistence false\npid_file %s\nlog_dest file %s\nlog_type all\ninclude_dir /etc/mosquitto/conf.d\n' \
  "$(id -un)" "$W/mosquitto.pid" "$W/mosquitto.log" >/etc/mosquitto/mosquitto.conf
. "$W/broker.sh"
bridge=
cleanup() {
  [ -n "$bridge" ] && kill "$bridge" 2>/dev/null
  [ -s "$W/service.pid" ] && kill "$(cat "$W/service.pid")" 2>/dev/null
  [ -s "$W/mosquitto.pid" ] && kill "$(cat "$W/mosquitto.pid")" 2>/dev/null
  return 0
}
trap cleanup EXIT
start_bridge() {
  schaltix-mqtt --broker mqtt://broker --id bench1 "$@" /dev/ttyUSB0 2>"$W/bridge.log" &
  bridge=$!
  mosquitto_sub -h broker $LOGIN -t schaltix/bench1/card1/relay8 -C 1 -W 30 >/dev/null || {
    echo "the bridge's state never came"; cat "$W/bridge.log"; exit 1; }
}
stop_bridge() {
  kill -TERM "$bridge"; wait "$bridge"; echo "bridge exit $?"; bridge=
}
"""


# A stand-in for systemctl: it restarts the block's mosquitto, and starts the service as the
# unit's ExecStart says (on the build's program), returning once it has read the card.
SYSTEMCTL = r"""#!/bin/sh
echo "$*" >>"$W/systemctl.txt"
case "$*" in
  "restart mosquitto")
    . "$W/broker.sh"; start_broker ;;
  "daemon-reload") ;;
  "enable --now schaltix-mqtt@"*)
    # The .deb's program is the build's, found on PATH; another path is run as it is.
    command=$(sed -n "s|^ExecStart=\(/usr/bin/\)\{0,1\}||p" "$UNIT" | sed "s/%i/${3#schaltix-mqtt@}/g")
    $command 2>"$W/service.log" &
    echo $! >"$W/service.pid"
    mosquitto_sub -h localhost -t 'schaltix/+/card1/relay8' -C 1 -W 30 >/dev/null ;;
  *)
    echo "systemctl $*: not known here" >&2; exit 1 ;;
esac
"""


def mqtt_scene(a, script, env=None, links=None, covered=(), history=None):
    """Runs `script` after the prelude, in the namespaces, against a card; gives the run and
    the card's frames and relays at the end (and in `history`, every card's relays after each
    frame)."""
    work = os.path.abspath(a.work)
    with open(os.path.join(work, "broker.sh"), "w") as f:
        f.write(BROKER_FUNCTIONS)
    shims = os.path.join(work, "shims")
    os.makedirs(shims, exist_ok=True)
    with open(os.path.join(shims, "systemctl"), "w") as f:
        f.write(SYSTEMCTL)
    # sudo would put the machine's own systemctl back on PATH.
    with open(os.path.join(shims, "sudo"), "w") as f:
        f.write('#!/bin/sh\nexec "$@"\n')
    for shim in ("systemctl", "sudo"):
        os.chmod(os.path.join(shims, shim), 0o755)
    environment = plain_env(shims, *([os.path.abspath(a.bin)] if a.bin else []))
    environment.update(W=work,
                       UNIT=os.path.join(SOURCE, "packaging", "mqtt", "schaltix-mqtt@.service"))
    environment.update(env or {})
    line = Line(a.card, a.work, "mqtt")
    try:
        run = in_namespace(["/bin/sh", "-c", MQTT_PRELUDE + script],
                           {path: line.device for path in links or ["/dev/ttyUSB0"]},
                           covered=["/etc/mosquitto", *covered], env=environment, network=True)
    finally:
        frames, relays = line.stop()
        if history is not None:
            history.extend(card.read_relays(line.log))
    with open(os.path.join(work, "scene.txt"), "w") as f:
        f.write(run.stdout + run.stderr)
    return run, frames, relays


def sections(out):
    """{name: text} of the output after each line `== name`."""
    return dict(re.findall(r"^== (\w+)\n(.*?)(?=^== \w+\n|\Z)", out, re.M | re.S))


def run_mqtt_shell(text, a, check):
    """The block's commands one after the other, on a broker that lets anyone in; the
    subscriber ended by SIGINT (the user's Ctrl+C) once it has shown what is. The pulse on
    relay 1 must have been ended early by the card's `on`: relay 1 stays on after the
    bridge's stop, which would end a pulse still running."""
    commands = [l for l in text.splitlines() if l.strip() and not l.startswith("#")]
    check.expect([c.split()[0] for c in commands] ==
                 ["mosquitto_pub"] * 3 + ["mosquitto_sub", "mosquitto_rr"],
                 f"the block's commands: {commands}")
    if check.problems:
        return
    script = ["printf 'listener 1883\\nallow_anonymous true\\n' >/etc/mosquitto/conf.d/open.conf",
              "start_broker", "LOGIN=", "start_bridge"]
    for number, command in enumerate(commands):
        if command.startswith("mosquitto_sub"):
            command = "timeout --preserve-status -s INT 2 " + command
        # A line of its own: the block's lines may end in a comment.
        script += [f"echo '== c{number}'", command, 'echo "exit $?"']
    script += ["echo '== stop'", "stop_bridge"]
    run, frames, relays = mqtt_scene(a, "\n".join(script) + "\n")
    check.expect(run.returncode == 0, shown(run)[:4000])
    out = sections(run.stdout)
    for number, command in enumerate(commands):
        said = out.get(f"c{number}", "")
        # mosquitto_sub ends at the Ctrl+C with status 0, as the user sees it end.
        check.expect(said.endswith("exit 0\n"), f"{command}: {said!r}")
    seen = out.get("c3", "").splitlines()
    for state in ("schaltix/bench1/card1/relay4 ON", "schaltix/bench1/card1/relay1 ON",
                  'schaltix/bench1/card1 {"card": 1, "relays": 9, "on": [1, 4]}'):
        check.expect(state in seen, f"the subscriber did not see {state!r}: {seen}")
    reply = out.get("c4", "").splitlines()[:1]
    check.expect(reply == ['{"status":"ok","card":1,"relays":137,"on":[1,4,8],"id":"a1"}'],
                 f"mosquitto_rr's reply: {reply}")
    check.expect(relays == 0x89, f"relays {relays} at the end, expected 1, 4 and 8 on (the "
                 "pulse on relay 1 taken over by the later on, not ended at the stop)")
    check.expect(out.get("stop") == "bridge exit 0\n", f"the bridge's stop: {out.get('stop')!r}")


def run_mqtt_acl(text, a, check, parts):
    """The broker's listener and access list, the passwords as the block makes them (each
    typed twice), the service's restart; then the lab's script's commands as written, and
    what the access list must refuse: a command of `guest`, and a reply that `labscript`
    may not read."""
    conf, acl, passwords = parts["mqtt-acl-conf"], parts["mqtt-acl"], parts["mqtt-passwords"]
    script = [f"cat >/etc/mosquitto/conf.d/schaltix.conf <<'END'\n{conf}END",
              f"cat >/etc/mosquitto/schaltix.acl <<'END'\n{acl}END"]
    for command in passwords.splitlines():
        if not command.strip():
            continue
        if command.startswith("mosquitto_passwd"):
            user = command.split()[-1]
            check.expect(user in MQTT_PASSWORDS, f"{command}: a login the test knows?")
            password = MQTT_PASSWORDS.get(user, "x")
            command = f"printf '%s\\n%s\\n' {password} {password} | {command}"
        script.append(f"{command} || {{ echo {shlex.quote('failed: ' + command)}; exit 1; }}")
    bench1 = os.path.join(os.path.abspath(a.work), "bench1.password")
    with open(bench1, "w") as f:
        f.write(MQTT_PASSWORDS["bench1"] + "\n")
    rr = 'mosquitto_rr -h broker -u labscript -P "$LAB_PASSWORD" -t schaltix/bench1/card1/set'
    script += ['[ -s "$W/mosquitto.pid" ] || { echo "the restart started no broker"; exit 1; }',
               'LOGIN="-u guest -P $GUEST_PASSWORD"',
               f"start_bridge --username bench1 --password-file {shlex.quote(bench1)}",
               f"cat >\"$W/try.sh\" <<'END'\n{text}END",
               # A reply that never comes would wait for ever.
               "echo '== try'", 'timeout 30 sh -e "$W/try.sh"; echo "exit $?"',
               "echo '== guest'",
               "mosquitto_pub -h broker $LOGIN -q 1 -t schaltix/bench1/card1/set"
               " -m '{\"toggle\": [1]}'",
               "echo '== elsewhere'",
               f"{rr} -W 2 -e reply/guest/1 -m '{{\"on\": [8]}}'; echo \"exit $?\"",
               "echo '== last'", f"{rr} -W 30 -e reply/labscript/2 -m '{{\"on\": [2]}}'",
               "echo '== stop'", "stop_bridge"]
    run, frames, relays = mqtt_scene(a, "\n".join(script) + "\n",
                                     env={"LAB_PASSWORD": MQTT_PASSWORDS["labscript"],
                                          "GUEST_PASSWORD": MQTT_PASSWORDS["guest"]})
    check.expect(run.returncode == 0, shown(run)[:4000])
    out = sections(run.stdout)
    check.expect(out.get("try", "").splitlines() ==
                 ['{"status":"ok","card":1,"relays":128,"on":[8],"id":"lab-1"}',
                  '{"card": 1, "relays": 128, "on": [8]}', "exit 0"],
                 f"the lab's reply, then what guest sees: {out.get('try')!r}")
    check.expect(out.get("elsewhere", "").splitlines()[-1:] != ["exit 0"]
                 and "status" not in out.get("elsewhere", ""),
                 f"a reply on reply/guest/1 reached labscript: {out.get('elsewhere')!r}")
    check.expect(out.get("last", "").splitlines()[:1] ==
                 ['{"status":"ok","card":1,"relays":130,"on":[2,8]}'],
                 f"the last reply, after guest's toggle of relay 1: {out.get('last')!r}")
    check.expect(relays == 0x82, f"relays {relays} at the end, expected 2 and 8 on")
    check.expect([f for f in frames if f.startswith("08")] == ["08018089"],
                 f"toggles on the card: {frames}, expected the lab's of relay 8 alone")
    check.expect(out.get("stop") == "bridge exit 0\n", f"the bridge's stop: {out.get('stop')!r}")


def run_mqtt_start(text, a, check, parts):
    """The service started as README says, on the guide's config (its port a link to the
    card, its broker the block's own, which lets anyone in), then README's two commands; the
    names of the config reach Home Assistant's discovery."""
    config = parts["mqtt-config"]
    try:
        port = tomllib.loads(config)["port"]
    except (tomllib.TOMLDecodeError, KeyError) as error:
        check.problems.append(f"the guide's config: {error}")
        return
    commands = [l for l in text.splitlines() if l.strip()]
    check.expect([c.split()[0] for c in commands] == ["sudo", "mosquitto_pub", "mosquitto_sub"],
                 f"the block's commands: {commands}")
    if check.problems:
        return
    script = ["printf 'listener 1883\\nallow_anonymous true\\n' >/etc/mosquitto/conf.d/open.conf",
              "start_broker", "mkdir /etc/schaltix",
              f"cat >/etc/schaltix/bench1.toml <<'END'\n{config}END"]
    for number, command in enumerate(commands):
        if command.startswith("mosquitto_sub"):
            command = "timeout --preserve-status -s INT 2 " + command
        script += [f"echo '== c{number}'", command, 'echo "exit $?"']
    script += ["echo '== discovery'",
               "mosquitto_sub -h broker -C 1 -W 10 "
               "-t homeassistant/device/schaltix_bench1_c1/config",
               "echo '== stop'", 'kill -TERM "$(cat "$W/service.pid")"',
               'while kill -0 "$(cat "$W/service.pid")" 2>/dev/null; do sleep 0.05; done',
               'rm "$W/service.pid"; echo stopped']
    run, frames, relays = mqtt_scene(a, "\n".join(script) + "\n", links=[port])
    check.expect(run.returncode == 0, shown(run)[:4000])
    out = sections(run.stdout)
    for number, command in enumerate(commands):
        said = out.get(f"c{number}", "")
        check.expect(said.endswith("exit 0\n"), f"{command}: {said!r}")
    seen = out.get("c2", "").splitlines()
    for state in ("schaltix/bench1/card1/relay4 ON", "schaltix/bench1/bridge/state online"):
        check.expect(state in seen, f"the subscriber did not see {state!r}: {seen}")
    discovery = out.get("discovery", "")
    check.expect('"name":"Oscilloscope"' in discovery and '"Bench 1"' in discovery,
                 f"card 1's discovery config does not name Oscilloscope on Bench 1: {discovery!r}")
    check.expect(relays == 0x08, f"relays {relays} at the end, expected relay 4 on")
    check.expect(out.get("stop") == "stopped\n", f"the service's stop: {out.get('stop')!r}")


def shed_bridge(config):
    """The start of a script that runs the guide's shed bridge on an open broker: the config
    names the port and the broker, so the run adds nothing but the file."""
    return ["printf 'listener 1883\\nallow_anonymous true\\n' >/etc/mosquitto/conf.d/open.conf",
            "start_broker", "LOGIN=",
            f"cat >\"$W/shed.toml\" <<'END'\n{config}END",
            'schaltix-mqtt --config "$W/shed.toml" 2>"$W/bridge.log" &', "bridge=$!",
            "mosquitto_sub -h broker -t schaltix/bench1/card1/relay8 -C 1 -W 30 >/dev/null || "
            "{ echo \"the bridge's state never came\"; cat \"$W/bridge.log\"; exit 1; }"]


def run_mqtt_motors(text, a, check, parts):
    """The guide's shed config as written (its port a link to the card, its broker the block's
    own), then the block's commands: the replies as the guide gives them, and the card never
    holding two of a group on."""
    config = parts["mqtt-motors-config"]
    try:
        settings = tomllib.loads(config)
    except tomllib.TOMLDecodeError as error:
        check.problems.append(f"the guide's config: {error}")
        return
    commands = [l for l in text.splitlines() if l.strip() and not l.startswith("#")]
    check.expect([c.split()[0] for c in commands] == ["mosquitto_pub", "mosquitto_rr",
                                                      "mosquitto_rr"],
                 f"the block's commands: {commands}")
    if check.problems:
        return
    script = shed_bridge(config)
    for number, command in enumerate(commands):
        script += [f"echo '== c{number}'", command, 'echo "exit $?"']
    script += ["echo '== stop'", "stop_bridge"]
    history = []
    run, _, relays = mqtt_scene(a, "\n".join(script) + "\n", links=[settings["port"]],
                                history=history)
    check.expect(run.returncode == 0, shown(run)[:4000])
    out = sections(run.stdout)
    for number, command in enumerate(commands):
        check.expect(out.get(f"c{number}", "").endswith("exit 0\n"),
                     f"{command}: {out.get(f'c{number}', '')!r}")
    replies = ['{"status":"ok","card":1,"relays":2,"on":[2],"switched_off":[1]}',
               '{"status":"error","error":"relays 3 and 4 are interlocked: at most one of them '
               'may be on; nothing was switched"}']
    for number, reply in zip((1, 2), replies):
        said = out.get(f"c{number}", "").splitlines()[:1]
        check.expect(said == [reply], f"reply {number}: {said}, the guide says {reply}")
    both = [f"{s[0]:#04x}" for s in history if s[0] & 3 == 3 or s[0] & 12 == 12]
    check.expect(history and not both, f"card 1 held two of a group on: {both}")
    check.expect(relays == 0x02, f"relays {relays} at the end, expected relay 2 on")
    check.expect(out.get("stop") == "bridge exit 0\n", f"the bridge's stop: {out.get('stop')!r}")


# What the cover blocks' commands must print, in order (the first line of each); the command
# after which the cover's relay must come on (the run waits for its state before going on), and
# which; and card 1's relays once the bridge has stopped: a moving cover is stopped with it.
COVER_BLOCKS = {
    "mqtt-cover-shutter": (
        ['{"status":"ok","card":1,"cover":"shutter","state":"closing","position":null}',
         '{"state":"closing","position":null}',
         '{"status":"ok","card":1,"cover":"shutter","state":"stopped","position":null}'],
        0, 2, 0x00),
    "mqtt-cover-gate": (
        ['{"status":"error","error":"its position is unknown until it has opened or closed all '
         'the way"}',
         '{"status":"ok","card":1,"cover":"gate","state":"opening","position":null}'],
        1, 3, 0x00),
}


def run_mqtt_cover(text, a, check, parts):
    """The guide's covers config as written, then the block's commands: what each prints as the
    guide gives it, the relay of the way switched on, the card never holding both of a pair on,
    and every relay of a cover off after the bridge's stop."""
    config = parts["mqtt-covers-config"]
    try:
        settings = tomllib.loads(config)
    except tomllib.TOMLDecodeError as error:
        check.problems.append(f"the guide's config: {error}")
        return
    said, moving, ran, after = COVER_BLOCKS[a.name]
    commands = [l for l in text.splitlines() if l.strip() and not l.startswith("#")]
    check.expect(len(commands) == len(said), f"the block's commands: {commands}")
    if check.problems:
        return
    script = shed_bridge(config)
    for number, command in enumerate(commands):
        script += [f"echo '== c{number}'", command, 'echo "exit $?"']
        if number == moving:
            # The relay comes on once the pause that follows the start is over.
            script += ["timeout 10 sh -c 'until [ \"$(mosquitto_sub -h broker -t "
                       f"schaltix/bench1/card1/relay{ran} -C 1)\" = ON ]; do sleep 0.1; done' "
                       f"|| echo 'relay {ran} never came on'"]
    script += ["echo '== stop'", "stop_bridge"]
    history = []
    run, _, relays = mqtt_scene(a, "\n".join(script) + "\n", links=[settings["port"]],
                                history=history)
    check.expect(run.returncode == 0, shown(run)[:4000])
    out = sections(run.stdout)
    for number, (command, words) in enumerate(zip(commands, said)):
        got = out.get(f"c{number}", "")
        check.expect(got.endswith("exit 0\n"), f"{command}: {got!r}")
        check.expect(got.splitlines()[:1] == [words], f"{command}: {got!r}, the guide says {words}")
    both = [f"{s[0]:#04x}" for s in history if s[0] & 3 == 3 or s[0] & 12 == 12]
    check.expect(history and not both, f"card 1 held both of a cover on: {both}")
    bit = 1 << (ran - 1)
    check.expect(any(s[0] & bit for s in history), f"relay {ran} never went on: {history}")
    check.expect(relays == after, f"relays {relays} at the end, expected {after}")
    check.expect(out.get("stop") == "bridge exit 0\n", f"the bridge's stop: {out.get('stop')!r}")

# /etc/mosquitto/mosquitto.conf as Debian's mosquitto package installs it, its paths moved to
# the run's folder, and the user it runs as where Debian's would become "mosquitto".
DEBIAN_MOSQUITTO_CONF = """\
# Place your local configuration in /etc/mosquitto/conf.d/
#
# A full description of the configuration file is at
# /usr/share/doc/mosquitto/examples/mosquitto.conf.example

pid_file $W/mosquitto.pid

persistence true
persistence_location $W/persistence/

log_dest file $W/mosquitto.log

include_dir /etc/mosquitto/conf.d
"""

# The page where the package puts it: the build's, on an overlay of /usr/share that stays in
# the namespace.
PAGE_IN_PLACE = r"""
mkdir /dev/shm/share-upper /dev/shm/share-work
mount -t overlay readme-share \
  -o lowerdir=/usr/share,upperdir=/dev/shm/share-upper,workdir=/dev/shm/share-work /usr/share
mkdir -p /usr/share/schaltix-mqtt/www
mount --bind "$PAGE" /usr/share/schaltix-mqtt/www
"""


# The bridge on its default broker (mqtt://localhost), started in the background, and its
# first state waited for.
BRIDGE_ON_LOCALHOST = [
    "schaltix-mqtt --id bench1 /dev/ttyUSB0 2>\"$W/bridge.log\" &", "bridge=$!",
    "mosquitto_sub -h localhost -t schaltix/bench1/card1/relay8 -C 1 -W 30 >/dev/null"
    " || { echo \"the bridge's state never came\"; cat \"$W/bridge.log\"; exit 1; }"]


def page_scene(a, script):
    """`script`'s lines as an MQTT scene with the built page in place and a Python that can
    drive Chromium."""
    return mqtt_scene(a, "\n".join(script) + "\n",
                      env={"PY": a.python, "PAGE": os.path.abspath(a.page), "SOURCE": SOURCE,
                           "LOGIN": ""})


def run_web_setup(text, a, check):
    """README's web snippet on a broker as Debian installs it (mosquitto.conf and an empty
    conf.d), restarted as the block says: the broker's own MQTT listener still takes anyone
    from this machine and no one from elsewhere, the bridge on its default broker
    (mqtt://localhost) switches for mosquitto_pub, and the page at http://broker:8080/ shows
    that relay and switches another in headless Chromium."""
    check.expect(a.python and a.page, "the run needs --python (with selenium) and --page")
    if check.problems:
        return
    conf = DEBIAN_MOSQUITTO_CONF.replace("$W", os.path.abspath(a.work))
    script = [f"{{ echo \"user $(id -un)\"; cat <<'END'\n{conf}END\n}} >/etc/mosquitto/mosquitto.conf",
              'mkdir "$W/persistence"', PAGE_IN_PLACE, "start_broker",
              "echo '== default'", "mosquitto_pub -h localhost -t hello -m default; echo \"exit $?\"",
              f"cat >\"$W/block.sh\" <<'END_OF_BLOCK'\n{text}END_OF_BLOCK",
              "echo '== block'", 'sh -e "$W/block.sh"; echo "exit $?"',
              "echo '== listening'", "ss -ltnH | awk '{print $4}' | sort",
              *BRIDGE_ON_LOCALHOST,
              "echo '== pub'",
              "mosquitto_pub -h localhost -t schaltix/bench1/card1/relay4/set -m ON; echo \"exit $?\"",
              "echo '== page'",
              '"$PY" "$SOURCE/tests/docs/page_try.py" http://broker:8080/ --bridge bench1'
              ' --work "$W/browser"; echo "exit $?"',
              "echo '== stop'", "stop_bridge"]
    run, frames, relays = page_scene(a, script)
    check.expect(run.returncode == 0, shown(run)[:4000])
    out = sections(run.stdout)
    check.expect(out.get("default") == "exit 0\n",
                 f"the default broker took no anonymous publish: {out.get('default')!r}")
    check.expect(out.get("block", "").endswith("exit 0\n"), f"the block: {out.get('block')!r}")
    listening = out.get("listening", "").split()
    mqtt = [address for address in listening if address.endswith(":1883")]
    check.expect(mqtt and all(address.startswith(("127.", "[::1]")) for address in mqtt),
                 f"MQTT's port 1883 is not this machine's alone after the block: {listening}")
    check.expect(any(address.endswith(":8080") for address in listening),
                 f"nothing listens on 8080: {listening}")
    check.expect(out.get("pub") == "exit 0\n", f"mosquitto_pub after the block: {out.get('pub')!r}")
    check.expect(out.get("page", "").endswith("exit 0\n"), f"the page: {out.get('page')!r}")
    check.expect(relays == 0x0a, f"relays {relays} at the end, expected 2 and 4 on")
    check.expect(out.get("stop") == "bridge exit 0\n", f"the bridge's stop: {out.get('stop')!r}")


# nginx's own config for the run, with the site of the block as Debian's would include it;
# its files in the run's folder, and workers as the run's user (who can read the page).
NGINX_CONF = r"""
user root;
pid $W/nginx.pid;
error_log $W/nginx-error.log;
events {}
http {
  include /etc/nginx/mime.types;
  access_log $W/nginx-access.log;
  client_body_temp_path $W/nginx-temp/body;
  proxy_temp_path $W/nginx-temp/proxy;
  fastcgi_temp_path $W/nginx-temp/fastcgi;
  uwsgi_temp_path $W/nginx-temp/uwsgi;
  scgi_temp_path $W/nginx-temp/scgi;
  include /etc/nginx/sites-enabled/schaltix;
}
"""

# What the site must say of every answer, and the page's answer read through it, trusting
# only the run's certificate (argv: the certificate).
HEADERS = r"""
import http.client, ssl, sys
context = ssl.create_default_context(cafile=sys.argv[1])
connection = http.client.HTTPSConnection("broker", 443, context=context, timeout=10)
connection.request("GET", "/")
answer = connection.getresponse()
body = answer.read()
print(answer.status, b"Schaltix" in body)
print("csp", answer.getheader("Content-Security-Policy"))
print("xfo", answer.getheader("X-Frame-Options"))
"""


def run_web_nginx(text, a, check, parts):
    """The HTTPS route of docs/web.md as written: mosquitto's listener for it (beside an MQTT
    listener for the bridge, as README's), the nginx site under /etc/nginx with a certificate
    for `broker` made here, nginx started on a config of the run's own that includes the site;
    then the page's answer (with both framing headers) and the page itself at https://broker/
    in headless Chromium, trusting that certificate alone, switching a relay over wss://."""
    check.expect(a.python and a.page, "the run needs --python (with selenium) and --page")
    if check.problems:
        return
    script = [
        f"cat >/etc/mosquitto/conf.d/web.conf <<'END'\n{parts['web-nginx-mosquitto']}END",
        "printf 'listener 1883 localhost\\nallow_anonymous true\\n' >/etc/mosquitto/conf.d/open.conf",
        PAGE_IN_PLACE, "start_broker",
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=broker"
        " -addext subjectAltName=DNS:broker -keyout /etc/ssl/private/broker.key"
        " -out /etc/ssl/certs/broker.pem 2>\"$W/openssl.log\" || exit 1",
        "spki=$(openssl x509 -pubkey -noout -in /etc/ssl/certs/broker.pem |"
        " openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64)",
        f"cat >/etc/nginx/sites-available/schaltix <<'END'\n{text}END",
        "ln -s ../sites-available/schaltix /etc/nginx/sites-enabled/schaltix",
        'mkdir "$W/nginx-temp"',
        f"cat >\"$W/nginx.conf\" <<END\n{NGINX_CONF}END",
        # -e: not even the log of nginx's first moments goes to the machine's /var/log.
        'nginx -e "$W/nginx-error.log" -c "$W/nginx.conf" 2>"$W/nginx.log"'
        ' || { cat "$W/nginx.log"; exit 1; }',
        *BRIDGE_ON_LOCALHOST,
        "mosquitto_pub -h localhost -t schaltix/bench1/card1/relay4/set -m ON",
        "echo '== headers'", f"cat >\"$W/headers.py\" <<'END'\n{HEADERS}END",
        '"$PY" "$W/headers.py" /etc/ssl/certs/broker.pem',
        "echo '== page'",
        '"$PY" "$SOURCE/tests/docs/page_try.py" https://broker/ --bridge bench1 --spki "$spki"'
        ' --work "$W/browser"; echo "exit $?"',
        "echo '== stop'", "stop_bridge"]
    run, frames, relays = page_scene(a, script)
    check.expect(run.returncode == 0, shown(run)[:4000])
    out = sections(run.stdout)
    check.expect(out.get("headers", "").splitlines() ==
                 ["200 True", "csp frame-ancestors 'none'", "xfo DENY"],
                 f"the page's answer through nginx: {out.get('headers')!r}")
    check.expect(out.get("page", "").endswith("exit 0\n"), f"the page: {out.get('page')!r}")
    check.expect(relays == 0x0a, f"relays {relays} at the end, expected 2 and 4 on")
    check.expect(out.get("stop") == "bridge exit 0\n", f"the bridge's stop: {out.get('stop')!r}")


def run_mqtt_by_hand(text, a, check, parts):
    """The bridge by hand on the service's config (the guide's, with the login of its step 3
    and the credential's path) and password file (root's, mode 0600), on a broker that wants
    the login: the config alone cannot be run outside the service, the block's commands can
    (the bridge in the background where the user's would hold the terminal), and a command
    through the broker switches the card. HOME is a folder of the run's own."""
    config = parts["mqtt-config"]
    commands = [l for l in text.splitlines() if l.strip()]
    check.expect(len(commands) == 3 and commands[-1].startswith("schaltix-mqtt "),
                 f"the block's commands: {commands}")
    try:
        port = tomllib.loads(config)["port"]
    except (tomllib.TOMLDecodeError, KeyError) as error:
        check.problems.append(f"the guide's config: {error}")
    if check.problems:
        return
    login = ('username = "bench1"\n'
             'password-file = "/run/credentials/schaltix-mqtt@bench1.service/password"\n')
    users = {"bench1": MQTT_PASSWORDS["bench1"], "me": MQTT_PASSWORDS["guest"]}
    script = ["printf 'listener 1883\\nallow_anonymous false\\npassword_file %s\\n' \"$W/passwd\""
              " >/etc/mosquitto/conf.d/login.conf", ': >"$W/passwd"']
    script += [f"mosquitto_passwd -b \"$W/passwd\" {user} {password}"
               for user, password in users.items()]
    script += ["start_broker", "mkdir /etc/schaltix", 'mkdir -m 0700 "$HOME"',
               f"cat >/etc/schaltix/bench1.toml <<'END'\n{login}{config}END",
               f"(umask 077 && echo {MQTT_PASSWORDS['bench1']} >/etc/schaltix/bench1.password)",
               "echo '== alone'",
               "schaltix-mqtt --config /etc/schaltix/bench1.toml 2>&1; echo \"exit $?\"",
               "echo '== block'",
               *[f"{command} || {{ echo {shlex.quote('failed: ' + command)}; exit 1; }}"
                 for command in commands[:-1]],
               'ls -l "$HOME/.config/schaltix" | sed 1d | cut -c1-10',
               f"{commands[-1]} 2>\"$W/bridge.log\" &", "bridge=$!",
               "mosquitto_sub -h broker $LOGIN -t schaltix/bench1/card1/relay8 -C 1 -W 30 >/dev/null"
               " || { echo \"the bridge's state never came\"; cat \"$W/bridge.log\"; exit 1; }",
               "mosquitto_pub -h broker $LOGIN -q 1 -t schaltix/bench1/card1/relay4/set -m ON",
               "mosquitto_sub -h broker $LOGIN -t schaltix/bench1/card1/relay4 -C 1 -W 10 -R"
               " -F '%t %p' 2>&1 | head -1",
               "echo '== stop'", "stop_bridge"]
    home = os.path.join(os.path.abspath(a.work), "home")
    run, frames, relays = mqtt_scene(a, "\n".join(script) + "\n", links=[port],
                                     env={"HOME": home, "USER": pwd.getpwuid(os.getuid()).pw_name,
                                          "LOGIN": f"-u me -P {MQTT_PASSWORDS['guest']}"})
    check.expect(run.returncode == 0, shown(run)[:4000])
    out = sections(run.stdout)
    alone = out.get("alone", "")
    check.expect("/run/credentials/" in alone and alone.endswith("exit 1\n"),
                 f"the service's config by hand: {alone!r}, expected the credential's path "
                 "unreadable and exit status 1")
    check.expect(out.get("block", "").splitlines()[:1] == ["-rw-------"],
                 f"the password file's copy: {out.get('block')!r}, expected mode 0600")
    check.expect(relays == 0x08, f"relays {relays} at the end, expected relay 4 on")
    check.expect(out.get("stop") == "bridge exit 0\n", f"the bridge's stop: {out.get('stop')!r}")


def run_tarball_mqtt(text, a, check):
    """In the folder the tarball's block unpacked this machine's tarball in: the config made
    as written, the bridge started by hand until it has read the card and stopped with Ctrl+C
    (SIGINT), then the tarball's unit copied and enabled (the stand-in for systemctl runs its
    ExecStart, the program the block put in /usr/local/bin), against the block's own broker on
    127.0.0.1. Nothing is switched."""
    folder = this_machines(re.findall(r"^cd (schaltix-[^ ]*-linux-([a-z0-9_]+))$", text, re.M),
                           check, "goes into")
    if not folder:
        return
    root = os.path.join(os.path.abspath(a.work), "root")
    os.makedirs(root)
    tarball = os.path.join(os.path.abspath(a.root), "build", "packages", folder + ".tar.gz")
    subprocess.run(["tar", "-xzf", tarball, "-C", root], check=True)
    wait_state = ("mosquitto_sub -h 127.0.0.1 -t 'schaltix/+/card1/relay8' -C 1 -W 30 >/dev/null"
                  ' || { echo "no state came"; cat "$W/by-hand.log"; exit 1; }')
    script = ["printf 'listener 1883\\nallow_anonymous true\\n' >/etc/mosquitto/conf.d/open.conf",
              "start_broker", f"cd {shlex.quote(root)}"]
    commands = [l for l in text.splitlines() if l.strip()]
    for number, command in enumerate(commands):
        script.append(f"echo '== c{number}'")
        if command.startswith("schaltix-mqtt "):
            script += [command.split("#")[0] + ' 2>"$W/by-hand.log" &', "hand=$!", wait_state,
                       'kill -INT "$hand"; wait "$hand"; echo "exit $?"']
        else:
            script += [command, 'echo "exit $?"']
    script += ["echo '== service'", "cat \"$W/service.log\"",
               'kill -TERM "$(cat "$W/service.pid")"',
               'while kill -0 "$(cat "$W/service.pid")" 2>/dev/null; do sleep 0.05; done',
               'rm "$W/service.pid"; echo stopped']
    run, frames, relays = mqtt_scene(a, "\n".join(script) + "\n", covered=["/usr/local/bin"],
                                     env={"UNIT": "/etc/systemd/system/schaltix-mqtt@.service"})
    check.expect(run.returncode == 0, shown(run)[:4000])
    out = sections(run.stdout)
    for number, command in enumerate(commands):
        said = out.get(f"c{number}", "")
        check.expect(said.endswith("exit 0\n"), f"{command}: {said!r}")
    service = out.get("service", "")
    check.expect("connected to mqtt://127.0.0.1" in service and service.endswith("stopped\n"),
                 f"the service's log: {service!r}")
    check.expect(all(f[:2] in ("01", "02") for f in frames) and relays == 0,
                 f"frames {frames}, relays {relays}: expected the setup and reads alone")


def run_schaltix_examples(text, a, check):
    """README's three schaltix commands on a ring of two cards, /dev/ttyUSB0 and COM2
    (/dev/ttyS1 on Linux) both its line: each frame as the comments say."""
    line = Line(a.card, a.work, "ring", cards=2)
    try:
        run = in_namespace(["/bin/sh", "-ec", text],
                           {"/dev/ttyUSB0": line.device, "/dev/ttyS1": line.device},
                           env=plain_env(os.path.abspath(a.bin)))
    finally:
        frames, _ = line.stop()
    check.expect(run.returncode == 0 and run.stderr == "", shown(run))
    check.expect(frames == ["01010101", "0301090b", "01010101", "06028084", "01010101",
                            "03000003"], f"frames {frames}: expected set 9 on card 1, K8 on "
                 "on card 2, every relay off")
    check.expect(line.every_card == [0, 0], f"relays {line.every_card} at the end")


def run_schaltixctl_examples(text, a, check):
    """README's three schaltixctl commands on a ring of two cards whose relays 4 and 1 are on:
    the status prints what its comment shows; the pulse leaves card 2 as it was."""
    commands = [l for l in text.splitlines() if l.strip()]
    shown_status = re.search(r"#\s*(.*)$", commands[0]).group(1) if "#" in commands[0] else None
    line = Line(a.card, a.work, "ring", state=0x09, cards=2)
    try:
        runs = [in_namespace(["/bin/sh", "-c", command],
                             {"/dev/ttyUSB0": line.device, "/dev/ttyS1": line.device},
                             env=plain_env(os.path.abspath(a.bin))) for command in commands]
    finally:
        frames, _ = line.stop()
    for command, run in zip(commands, runs):
        check.expect(run.returncode == 0 and run.stderr == "", f"{command}: {shown(run)}")
    check.expect(runs[0].stdout.rstrip("\n") == shown_status,
                 f"status printed {runs[0].stdout!r}, its comment shows {shown_status!r}")
    check.expect("06028084" in frames and "07028085" in frames,
                 f"frames {frames}: expected K8 of card 2 on, then off")
    check.expect(line.every_card == [0x09, 0x09], f"relays {line.every_card} at the end")


# Blocks that no run here takes, and who checks them instead.
CHECKED_ELSEWHERE = {"mqtt-install": "tests/packages/check.sh: it names the package made"}

# Blocks that are parts of another's run: {part: the block, or blocks, whose run reads it}.
PARTS = {"mqtt-acl-conf": "mqtt-acl-try", "mqtt-acl": "mqtt-acl-try",
         "mqtt-passwords": "mqtt-acl-try", "mqtt-config": ("mqtt-start", "mqtt-by-hand"),
         "mqtt-motors-config": "mqtt-motors",
         "mqtt-covers-config": ("mqtt-cover-shutter", "mqtt-cover-gate"),
         "web-nginx-mosquitto": "web-nginx"}

RUNS = {"deb": run_deb, "tarball": run_tarball, "tarball-mqtt": run_tarball_mqtt,
        "power-cycle": run_power_cycle,
        "systemd": run_systemd, "home-assistant": run_home_assistant,
        "windows-batch": run_windows_batch, "windows-cmd": run_windows_cmd,
        "mqtt-shell": run_mqtt_shell,
        "mqtt-acl-try": run_mqtt_acl, "mqtt-start": run_mqtt_start, "web-setup": run_web_setup,
        "web-nginx": run_web_nginx, "mqtt-by-hand": run_mqtt_by_hand,
        "mqtt-motors": run_mqtt_motors,
        "mqtt-cover-shutter": run_mqtt_cover, "mqtt-cover-gate": run_mqtt_cover,
        "schaltix-examples": run_schaltix_examples,
        "schaltixctl-examples": run_schaltixctl_examples}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("action", choices=["list", "run", "show"])
    parser.add_argument("name", nargs="?")
    parser.add_argument("--source", default=SOURCE, help="where README.md and docs/ are")
    parser.add_argument("--card", help="the virtual card")
    parser.add_argument("--work", help="a folder for the run, emptied first")
    parser.add_argument("--bin", help="the folder of the Linux schaltix and schaltixctl")
    parser.add_argument("--exe", help="schaltixctl.exe (for windows-cmd, schaltix.exe)")
    parser.add_argument("--root", default=SOURCE, help="the repository's root, with build/")
    parser.add_argument("--page", help="the built web page (web-setup)")
    parser.add_argument("--python", help="a Python with selenium, for the page (web-setup)")
    a = parser.parse_args()

    found = all_blocks(documents(a.source))
    if a.action == "list":
        missing = sorted((set(RUNS) | set(PARTS) | set(CHECKED_ELSEWHERE)) - set(found))
        if missing:
            raise SystemExit(f"the documents have no block {', '.join(missing)}")
        unknown = sorted(set(found) - set(RUNS) - set(PARTS) - set(CHECKED_ELSEWHERE))
        if unknown:
            raise SystemExit(f"no way to run the block {', '.join(unknown)} is known here")
        print(";".join(name for name in found if name in RUNS))
        return 0
    if a.name not in found:
        print(f"the documents have no block {a.name!r}; they have {', '.join(found)}")
        return 1
    if a.action == "show":
        print(found[a.name], end="")
        return 0
    if a.name not in RUNS:
        print(f"block {a.name!r}: no way to run it is known here")
        return 1
    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)
    check = Check()
    started = time.monotonic()
    parts = {part: found[part] for part, wholes in PARTS.items()
             if a.name in ((wholes,) if isinstance(wholes, str) else wholes)}
    if parts:
        RUNS[a.name](found[a.name], a, check, parts)
    else:
        RUNS[a.name](found[a.name], a, check)
    print(f"block {a.name}: {len(check.problems)} problems, "
          f"{time.monotonic() - started:.1f} s (files in {a.work})")
    print("    " + found[a.name].rstrip("\n").replace("\n", "\n    "))
    for problem in check.problems:
        print("FAIL: " + problem)
    return 1 if check.problems else 0


if __name__ == "__main__":
    sys.exit(main())
