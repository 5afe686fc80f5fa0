"""Runs the Linux program against the card and reads what it asked of the kernel from strace.

The program runs in a mount namespace of its own, whose /dev is a fresh tmpfs: the host's
/dev/pts (where the card's line is) bound into it, and the device names the case needs as
links to the card's line. The machine's own /dev is never touched. The program is started
by /bin/sh, as a user would type it, so that the shell expands wildcards."""

import array
import dataclasses
import fcntl
import os
import re
import shlex
import shutil
import signal
import subprocess
import termios
import threading
import time

import checks
import follow
import syscall_trace
from cases import CARD_DEVICE
from expected import linux_path, native_stderr

TRACED = ("execve,openat,close,fstat,newfstatat,statx,readlink,socket,bind,flock,fcntl,ioctl,"
          "write,clock_nanosleep,nanosleep")
PORT_FLAGS = "O_RDWR|O_NOCTTY|O_NONBLOCK|O_CLOEXEC"
LINE_SETS = {"TCSETS", "TCSETSW", "TCSETSF"}
# What the dynamic loader opens before the program starts: its cache and shared objects.
_LOADER = re.compile(r"^/etc/ld\.so\.cache$|\.so(\.[0-9]+)*$")
# What qemu-user opens itself before it runs a program of another machine: the program, to
# load it, and what it reads of the kernel's settings; and where the program's own dynamic
# loader looks for its libraries, as there is no loader cache for another machine.
_EMULATOR_OWN = re.compile(r"^/proc/|^/(usr/)?lib/")
# What the program reads before it opens a port, read-only: whether the device is the kernel's
# console (sysfs), whose controlling terminal it is and who has it open (the processes in
# /proc), and whether a UUCP lock file says another program has it.
_FACTS = re.compile(r"^/(proc|sys)(/|$)|^/var/lock/LCK\.\.")
_TIMESPEC = re.compile(r"tv_sec=(\d+), tv_nsec=(\d+)")
# A stat's file type and device number, as newfstatat shows them and as statx does (which a
# 32-bit program's C library calls instead).
_MODE = re.compile(r"stx?_mode=(S_IF[A-Z]+)")
_RDEV = re.compile(r"st_rdev=makedev\((0x[0-9a-f]+|\d+), (0x[0-9a-f]+|\d+)\)"
                   r"|stx_rdev_major=(\d+), stx_rdev_minor=(\d+)")

# Arguments: pairs of a name in /dev and its target, "--", the command. The namespace's /dev
# is made private before anything is mounted on it, so nothing reaches the machine's own,
# whatever the propagation of its mounts; nothing outside /dev is mounted, so this works in a
# chroot as well, where / is no mount point to make private. The host's /dev/pts and /dev are
# held open while the tmpfs covers them: /dev/pts is bound back in through its descriptor, and
# a target "host:NAME" binds the machine's own /dev/NAME in, for the program to look at.
NAMESPACE_SETUP = r"""
set -e
mount --make-rprivate /dev
exec 3</dev/pts 4</dev
mount -t tmpfs -o mode=755 schaltix-dev /dev
mkdir /dev/pts
mount --no-canonicalize --bind /proc/self/fd/3 /dev/pts
while [ "$1" != -- ]; do
  case "$2" in
    host:*) : >"/dev/$1"; mount --no-canonicalize --bind "/proc/self/fd/4/${2#host:}" "/dev/$1";;
    *) mkdir -p "$(dirname "/dev/$1")"; ln -s "$2" "/dev/$1";;
  esac
  shift 2
done
exec 3<&- 4<&-
shift
if [ -n "$BARE_ROOT" ]; then
  mount --rbind /dev "$BARE_ROOT/dev"
  mount --bind "$PWD" "$BARE_ROOT/work"
fi
exec "$@"
"""
# The shell of a bare root: busybox, linked statically.
BUSYBOX = "/bin/busybox"


@dataclasses.dataclass
class PortOpen:
    """One attempt at the port: the look at its path, and the open if it came to that."""
    look: syscall_trace.Syscall  # the stat of the path
    call: syscall_trace.Syscall | None  # the openat
    steps: list  # the calls on its descriptor that take the terminal for the program
    then: syscall_trace.Syscall | None  # the next call on the descriptor

    @property
    def path(self):
        return self.look.string(1)

    @property
    def ok(self):
        """Opened and taken: the descriptor goes on to be used, not closed at once."""
        return (self.call is not None and not self.call.failed
                and not any(s.failed for s in self.steps if not _probe(s))
                and (self.then is None or self.then.name != "close"))


@dataclasses.dataclass
class Trace:
    calls: list  # the program's own calls, from its start (of its last run)
    stderr: bytes
    runs: list = dataclasses.field(default_factory=list)  # the calls of each run of it


TIOCGEXCL = 0x80045440  # _IOR('T', 0x40, int); Python's termios does not name it


def _exclusive(fd):
    held = array.array("i", [0])
    fcntl.ioctl(fd, TIOCGEXCL, held)
    return held[0] != 0


def _requests(call):
    return set(call.args[1].split(" or ")) if call.name == "ioctl" else set()


def _fd(call):
    first = call.args[0] if call.args else ""
    return int(first) if first.isdigit() else None


def _taking(call):
    return (call.name in ("fstat", "newfstatat", "statx", "flock", "fcntl")
            or bool(_requests(call) & {"TCGETS", "TIOCEXCL", "TIOCGEXCL", "TIOCGSID"}))


def _probe(call):
    """A question whose failure is an answer: TIOCGSID fails on any terminal but the
    program's own controlling terminal."""
    return "TIOCGSID" in _requests(call)


def _looks(call):
    """The program's stat of a path it may open: of a path in the file system (not of a
    descriptor, nor of sysfs, where it asks a device's class)."""
    path = call.string(1) if call.name in ("newfstatat", "statx") and call.args else None
    return (bool(path) and call.args[0] == "AT_FDCWD"
            and not _FACTS.search(path.decode("latin-1")))


def terminal_device(look):
    """Whether the stat shows a serial terminal: a pseudo-terminal slave, or a device of the
    tty class other than /dev/tty, the consoles and /dev/ptmx, as this machine's sysfs says."""
    args = ", ".join(look.args)
    mode, rdev = _MODE.search(args), _RDEV.search(args)
    if look.failed or not mode or mode[1] != "S_IFCHR" or not rdev:
        return False
    major, minor = (int(n, 0) for n in (rdev.groups()[:2] if rdev[1] else rdev.groups()[2:]))
    if 136 <= major <= 143:
        return True
    if major in (2, 5) or (major == 4 and minor < 64):
        return False
    try:
        return os.readlink(f"/sys/dev/char/{major}:{minor}/subsystem").endswith("/tty")
    except OSError:
        return False


def _milliseconds(call):
    seconds, nanoseconds = map(int, _TIMESPEC.search(", ".join(call.args)).groups())
    ms = (seconds * 10**9 + nanoseconds) / 10**6
    return int(ms) if ms.is_integer() else ms


def runs(calls, program_path):
    """The calls of each process that ran the program, from its execve on, in order of start."""
    pids = [c.pid for c in calls if c.name == "execve" and c.result == 0
            and c.string(0) == program_path.encode()]
    return [[c for c in calls if c.pid == pid and c.time > start] for pid, start in
            ((pid, next(c.time for c in calls if c.pid == pid and c.name == "execve"
                        and c.string(0) == program_path.encode())) for pid in pids)]


def own_calls(calls, program_path):
    """The calls of the program's process from its execve on (not the shell's), or None."""
    started = [i for i, c in enumerate(calls) if c.name == "execve" and c.result == 0
               and c.string(0) == program_path.encode()]
    if not started:
        return None
    pid = calls[started[-1]].pid
    return [c for c in calls[started[-1] + 1:] if c.pid == pid]


def _own_opens(calls):
    """The program's openat calls, but the dynamic loader's and its reads of the kernel's facts:
    read-only opens of their paths, and of names in a folder of theirs opened so (the stat line
    of each process, read from the descriptor of /proc), while that folder's descriptor is open."""
    own, facts = [], set()  # (pid, descriptor) of the folders of facts open now
    for c in calls:
        if c.name == "close" and _fd(c) is not None:
            facts.discard((c.pid, _fd(c)))
        if c.name != "openat" or c.string(1) is None:
            continue
        path = c.string(1).decode("latin-1")
        read_only = c.args[2].startswith("O_RDONLY")
        in_facts = _fd(c) is not None and (c.pid, _fd(c)) in facts and not path.startswith("/")
        if _LOADER.search(path):
            continue
        if read_only and (_FACTS.search(path) or in_facts):
            if "O_DIRECTORY" in c.args[2] and not c.failed:
                facts.add((c.pid, c.result))
            continue
        own.append(c)
    return own


def port_opens(calls):
    """Every attempt at a port: a look at the path, and the open of that path that follows
    before the next look, if any."""
    looks = [i for i, c in enumerate(calls) if _looks(c)]
    opens = []
    for n, i in enumerate(looks):
        end = looks[n + 1] if n + 1 < len(looks) else len(calls)
        path = calls[i].string(1)
        call = next((c for c in calls[i + 1:end] if c.name == "openat" and c.string(1) == path),
                    None)
        steps, then = [], None
        if call is not None and not call.failed:
            for later in calls[calls.index(call) + 1:]:
                if _fd(later) != call.result:
                    continue
                if not _taking(later):
                    then = later
                    break
                steps.append(later)
        opens.append(PortOpen(calls[i], call, steps, then))
    return opens


def _on_port(calls, opens):
    """The calls on the port's descriptor once it is open."""
    port = next((o for o in opens if o.ok), None)
    return [c for c in calls[calls.index(port.call) + 1:] if _fd(c) == port.call.result] \
        if port else []


def program(calls):
    """The system calls in the terms both builds share."""
    opens = port_opens(calls)
    on_port = _on_port(calls, opens)
    sleeps = [c for c in calls if c.name in ("clock_nanosleep", "nanosleep")]
    message = next((c for c in calls if c.name == "write" and _fd(c) == 2), None)
    port_writes = [c for c in on_port if c.name == "write"]

    def sleeps_between(first, second):
        return [_milliseconds(c) for c in sleeps if first.time < c.time < second.time]
    return checks.Program(
        opens=[checks.Attempt(o.path.decode("utf-8", "surrogateescape"), o.ok, o.look.time) for o in opens],
        line_sets=len([c for c in on_port if _requests(c) & LINE_SETS]),
        dtr_raises=len([c for c in on_port if "TIOCMBIS" in _requests(c)
                        and "TIOCM_DTR" in c.args[2]]),
        port_closes=len([c for c in on_port if c.name == "close"]),
        writes=[(int(c.args[2]), not c.failed) for c in on_port if c.name == "write"],
        polls=len([c for c in on_port if "FIONREAD" in _requests(c)]),
        sleeps=[_milliseconds(c) for c in sleeps],
        sleeps_before_message=[_milliseconds(c) for c in sleeps if c.time < message.time]
        if message else None,
        sleeps_between_opens=sleeps_between(opens[0].look, opens[1].look)
        if len(opens) >= 2 else None,
        sleeps_between_writes=sleeps_between(*port_writes[:2]) if len(port_writes) >= 2 else None,
        input_dropped_first=_dropped_first(on_port))


def _dropped_first(on_port):
    """Whether the call on the port just before its first write emptied its input queue."""
    first = next((i for i, c in enumerate(on_port) if c.name == "write"), None)
    before = on_port[first - 1] if first else None
    return (before is not None and "TCFLSH" in _requests(before) and before.args[2] == "TCIFLUSH"
            and not before.failed)


# For a card that appears only after the first open attempt has failed: strace stops the
# program as it enters its first sleep, which is the first slice of the wait before it tries
# again, and the watcher lets it go on once the card is linked. However long the watcher takes
# to get there on a busy machine, the second attempt finds the card.
HOLD_AT_FIRST_SLEEP = ("-e", "inject=clock_nanosleep,nanosleep:signal=SIGSTOP:when=1")
_SLEEPS = ("clock_nanosleep", "nanosleep")


def _link_after_first_failed_open(trace_path, path, link, stop, problems, held):
    """Follows the trace and links the card once the first look at `path` has failed. With
    `held`, the program waits, stopped in its first sleep, until the card is linked."""
    reader = syscall_trace.Reader()
    linked, stopped, resumed_at = False, None, [0.0]

    def resume():
        # A SIGCONT that comes while strace is still passing the stop on is lost to it: sent
        # again until the program's next call shows it is on its way.
        if stopped is not None and time.monotonic() - resumed_at[0] > 0.3:
            resumed_at[0] = time.monotonic()
            try:
                os.kill(stopped.pid, signal.SIGCONT)
            except ProcessLookupError:
                pass

    for line in follow.lines(trace_path, stop, idle=resume):
        call = reader.line(line)
        if call is None:
            continue
        if stopped is not None:
            if call.pid == stopped.pid:
                return  # going on
            continue
        if not linked and _looks(call) and call.failed and call.string(1) == path.encode():
            link()
            linked = True
            if not held:
                return
        elif held and call.name in _SLEEPS and call.result is None:
            # Interrupted by the stop: the program is held here.
            if not linked:
                problems.append("the program slept before its first open attempt had failed")
            stopped = call
            resume()


def _short(data):
    if len(data) <= 160:
        return repr(data)
    return f"{data[:100]!r}...({len(data)} bytes)...{data[-40:]!r}"


def _dev_name(path):
    name = path.removeprefix("/dev/")
    if name == path or "/" in name:
        raise ValueError(f"{path} is no name in /dev")
    return name


def emulator_calls(calls, program_path):
    """The calls of a program run by qemu-user, without the opens that qemu makes itself to
    load it. Only those are left out: the rest is the program's, as the kernel sees it."""
    return [c for c in calls if not (
        c.name in ("openat", "newfstatat", "statx") and c.string(1) is not None
        and (c.string(1) == program_path.encode()
             or _EMULATOR_OWN.search(c.string(1).decode("latin-1"))))]


def _bare_root(work, files):
    """A root of its own for the run: the files given in /bin (a static shell among them),
    and /dev and /work for the namespace's /dev and the case's folder. No C library, no
    loader: what a static program needs of a system is its kernel."""
    root = os.path.join(work, "root")
    for folder in ("bin", "dev", "work"):
        os.makedirs(os.path.join(root, folder))
    for name, source in files.items():
        shutil.copy2(source, os.path.join(root, "bin", name))
    return root


class NativeRun:
    def __init__(self, program_path, emulator=(), bare_root=False):
        """`emulator`: the command that runs a program of another machine, such as
        ("qemu-aarch64-static", "-L", "/usr/aarch64-linux-gnu"), or nothing. `bare_root`:
        the program runs in a root that holds nothing but itself, busybox's shell and the
        emulator, as a static program runs on a system without glibc."""
        self.program = os.path.abspath(program_path)
        self.emulator = list(emulator)
        if self.emulator and shutil.which(self.emulator[0]):
            self.emulator[0] = shutil.which(self.emulator[0])
        self.bare_root = bare_root
        self.problems = []  # from the link watcher's thread

    def _started(self):
        """The program's path and the emulator's command as the run names them."""
        if not self.bare_root:
            return self.program, self.emulator
        emulator = ["/bin/" + os.path.basename(self.emulator[0])] + self.emulator[1:] \
            if self.emulator else []
        return "/bin/" + os.path.basename(self.program), emulator

    def missing(self):
        tools = ["strace", "unshare"] + self.emulator[:1]
        problems = [f"{tool} not found: run scripts/install-deps.sh"
                    for tool in tools if not shutil.which(tool)]
        if self.bare_root and not os.access(BUSYBOX, os.X_OK):
            problems.append(f"{BUSYBOX} not found: install the Debian package busybox-static")
        if not os.access(self.program, os.X_OK):
            problems.append(f"the Linux program not found at {self.program}: build it first")
        return problems

    def _typed(self, args):
        # As a user types it: every argument quoted, except one the shell is to expand.
        program, emulator = self._started()
        return " ".join([shlex.quote(w) for w in emulator + [program]] + [
            a if "*" in a or "?" in a else shlex.quote(a) for a in args])

    def _holds(self, case):
        """Whether strace holds the program at its first sleep for a late card. Not under
        qemu-user, whose own threads sleep too."""
        return case.card.link_after_first_failed_open and not self.emulator

    def _command(self, case, links, trace_path, root):
        typed = self._typed(case.args)
        if case.alongside:
            # Both at once, as two scripts would call; the status is the higher of the two.
            typed = (f"{self._typed(case.alongside)} & {typed}; first=$?; wait $!; second=$?; "
                     '[ "$first" -gt "$second" ] && exit "$first"; exit "$second"')
        shell = ["/bin/sh", "-c", typed]
        if root:
            # chroot starts in the new root's /: the case's folder is /work there.
            shell = ["chroot", root, "/bin/sh", "-c", "cd /work && " + typed]
        strace = ["strace", "-f", "-qq", "-ttt", "-xx", "-s", "65536", "-e", "signal=none",
                  "-e", "abbrev=!statx",
                  "-e", "trace=" + TRACED, *(HOLD_AT_FIRST_SLEEP if self._holds(case) else ()),
                  "-o", trace_path, "--", *shell]
        # Root may make a mount namespace as it is; anyone else makes a user namespace first.
        # The setup makes its /dev private itself: unshare's own step, for /, fails in a chroot.
        unshare = ["unshare", "--mount"] if os.geteuid() == 0 else ["unshare", "-Urm"]
        unshare.append("--propagation=unchanged")
        pairs = [word for name, target in links for word in (name, target)]
        return [*unshare, "/bin/sh", "-c", NAMESPACE_SETUP, "setup", *pairs, "--",
                *strace]

    def _late_link(self, pid, name, device):
        dev = f"/proc/{pid}/root/dev"
        try:
            if os.stat(dev).st_dev == os.stat("/dev").st_dev:
                raise OSError(f"{dev} is the machine's own /dev")
            os.symlink(device, os.path.join(dev, name))
        except OSError as error:
            self.problems.append(f"the card could not be linked as /dev/{name}: {error}")

    def run(self, case, device, cwd, work):
        self.problems = []
        trace_path = os.path.join(work, "strace.txt")
        stderr_path = os.path.join(work, "stderr.txt")
        name = None
        if device and case.card.link != CARD_DEVICE:
            name = _dev_name(linux_path(case.card.link))
        late = case.card.link_after_first_failed_open
        links = [(name, device)] if name and not late else []
        # The shell gives a run it starts in the background /dev/null as its input.
        for entry, what in case.dev + ((("null", "host"),) if case.alongside else ()):
            if what in ("fifo", "file"):
                # In the case's folder, which a bare root sees as /work.
                target = os.path.join(cwd, "dev-" + entry)
                os.mkfifo(target) if what == "fifo" else open(target, "w").close()
                seen_as = os.path.join("/work", "dev-" + entry) if self.bare_root else target
                links.append((entry, seen_as))
            else:
                links.append((entry, "host:" + entry if what == "host" else what))
        seen = checks.Observed()
        holds = case.card.held or case.card.held_exclusive
        held = os.open(device, os.O_RDWR | os.O_NOCTTY) if holds else None
        root = None
        if self.bare_root:
            files = {os.path.basename(self.program): self.program, "sh": BUSYBOX}
            if self.emulator:
                files[os.path.basename(self.emulator[0])] = self.emulator[0]
            root = _bare_root(work, files)
        stop = threading.Event()
        watcher = None
        try:
            if case.card.held:
                fcntl.flock(held, fcntl.LOCK_EX)
            if case.card.held_exclusive:
                fcntl.ioctl(held, termios.TIOCEXCL)
            started = time.monotonic()
            with open(stderr_path, "wb") as err, open(os.path.join(work, "stdout.txt"),
                                                       "wb") as out:
                process = subprocess.Popen(self._command(case, links, trace_path, root),
                                           cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                                           stderr=err, start_new_session=True,
                                           env={**os.environ, "BARE_ROOT": root or ""})
                if name and late:
                    watcher = threading.Thread(target=_link_after_first_failed_open, args=(
                        trace_path, case.opens[0][0],
                        lambda: self._late_link(process.pid, name, device), stop,
                        self.problems, self._holds(case)))
                    watcher.start()
                try:
                    seen.status = process.wait(timeout=30)  # inside ctest's 60
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
            seen.wall_seconds = time.monotonic() - started
        finally:
            stop.set()
            if watcher:
                watcher.join()
            if held is not None:
                if case.card.held_exclusive and not _exclusive(held):
                    self.problems.append("the other program's exclusive hold was cleared")
                os.close(held)
        every = syscall_trace.read(trace_path) if os.path.exists(trace_path) else []
        path, emulator = self._started()
        started = emulator[0] if emulator else path
        def own(calls):
            return emulator_calls(calls, path) if emulator else calls
        calls = own_calls(every, started) if every else None
        if calls is not None:
            calls = own(calls)
        with open(stderr_path, "rb") as f:
            seen.trace = Trace(calls or [], f.read(), [own(run) for run in runs(every, started)])
        seen.program = program(calls) if calls is not None else None
        return seen

    @staticmethod
    def _check_opens(calls, emulated):
        """How one run opened its port, if it did: only a serial terminal that it had looked
        at first, taken as its own; what it did not take, it closed again at once and left as
        it was."""
        problems = []

        def expect(condition, message):
            if not condition:
                problems.append(message)

        opens = port_opens(calls)
        looked = {o.call.time: o for o in opens if o.call is not None}
        for call in _own_opens(calls):
            path = call.string(1)
            attempt = looked.get(call.time)
            expect(attempt is not None and terminal_device(attempt.look),
                   f"opened {path!r}, which is no serial terminal or was not looked at first")
            flags = call.args[2]
            expect(flags == PORT_FLAGS, f"openat flags {flags}, expected {PORT_FLAGS}")
        for o in opens:
            if o.call is None or o.call.failed:
                continue
            if o.ok:
                expect(any(s.name == "flock" and s.args[1] == "LOCK_EX|LOCK_NB" for s in o.steps),
                       "the port is not locked with flock(LOCK_EX|LOCK_NB)")
                looks = [i for i, s in enumerate(o.steps) if "TIOCGEXCL" in _requests(s)]
                # The flock is the hold: an exclusive flag would outlive a run killed with
                # SIGKILL on a terminal whose other side stays open.
                expect(not any("TIOCEXCL" in _requests(s) for s in o.steps),
                       "TIOCEXCL set on the port")
                # qemu-user refuses TIOCGEXCL itself, so the kernel never sees the question.
                expect(emulated or looks, "another program's exclusive hold is not looked at")
                expect(any(s.name == "fcntl" and s.args[1] == "F_SETFL"
                           and "O_NONBLOCK" not in s.args[2] for s in o.steps),
                       "the port is not made blocking")
            else:
                expect(o.then is not None and o.then.name == "close",
                       f"a port that failed to be taken is not closed: {o.then}")
                expect(not any("TIOCNXCL" in _requests(s) or "TIOCEXCL" in _requests(s)
                               for s in o.steps + [o.then] if s),
                       "the exclusive hold of a port not taken was touched")
        return problems

    @staticmethod
    def _check_turns(runs):
        """Two runs at once: each had the port, one after the other, never both at a time."""
        held = []
        for calls in runs:
            opens = [o for o in port_opens(calls) if o.ok]
            on_port = _on_port(calls, opens)
            closes = [c for c in on_port if c.name == "close"]
            if len(opens) == 1 and closes:
                held.append((opens[0].call.time, closes[0].time))
        if len(runs) != 2 or len(held) != 2:
            return [f"{len(runs)} runs, {len(held)} of them held the port once"]
        (first_open, first_close), (second_open, second_close) = sorted(held)
        return [] if first_close < second_open else [
            "the two runs held the port at the same time"]

    def check(self, case, seen):
        """What only the Linux program's trace shows: how the port is opened and taken, that
        it is let go, and the message on stderr byte for byte."""
        problems = list(self.problems)

        def expect(condition, message):
            if not condition:
                problems.append(message)

        for run in seen.trace.runs or [seen.trace.calls]:
            problems += self._check_opens(run, bool(self.emulator))
        opens = port_opens(seen.trace.calls)
        if case.alongside:
            problems += self._check_turns(seen.trace.runs)
        on_port = _on_port(seen.trace.calls, opens)
        if on_port:
            # The line options switch RTS off and leave DTR to the program, which raises it
            # after the line is set: both drop with the line's setting, then DTR comes back.
            dropped = [c for c in on_port if "TIOCMBIC" in _requests(c)]
            raised = [c for c in on_port if "TIOCMBIS" in _requests(c)]
            expect(len(dropped) == 1 and set(dropped[0].args[2].strip("[]").split("|"))
                   == {"TIOCM_DTR", "TIOCM_RTS"},
                   f"RTS and DTR not dropped once together: {[c.args for c in dropped]}")
            expect(dropped and raised and on_port.index(dropped[0]) < on_port.index(raised[0]),
                   "DTR is not raised after the line's setting dropped it")

        expected = native_stderr(case) * (2 if case.alongside else 1)
        shown = seen.trace.stderr
        expect(shown == expected, f"stderr {_short(shown)}, expected {_short(expected)}")
        return problems
