"""Reads the output of `strace -f -ttt -xx`: the system calls of every traced process, in the
order they began, with their arguments as strace shows them and their results. A call that
another process interrupted comes in two lines, "<unfinished ...>" and "<... resumed>"; it is
joined into one."""

import re
from dataclasses import dataclass

_LINE = re.compile(r"^(?P<pid>\d+) +(?P<t>\d+\.\d+) (?P<rest>.*)$")
_DONE = re.compile(r"^(?P<name>\w+)\((?P<args>.*)\) += (?P<result>-?\d+|0x[0-9a-f]+|\?)"
                   r"(?: (?P<error>E[A-Z0-9_]+))?.*$")
_UNFINISHED = " <unfinished ...>"
_RESUMED = re.compile(r"^<\.\.\. \w+ resumed>(?P<rest>.*)$")
_HEX_STRING = re.compile(r'^"((?:\\x[0-9a-f]{2})*)"$')


@dataclass
class Syscall:
    pid: int
    time: float  # seconds, when the call began
    name: str
    args: list[str]
    result: int | None  # None where there is none, as for an exit
    error: str | None = None  # "ENOENT", ... for a failed call

    @property
    def failed(self):
        return self.error is not None

    def string(self, index):
        """A string argument as bytes (strace -xx shows every byte in hex), or None."""
        shown = _HEX_STRING.match(self.args[index]) if index < len(self.args) else None
        return bytes.fromhex(shown[1].replace("\\x", "")) if shown else None


def split_args(text):
    """Splits at the commas outside quotes and brackets."""
    args, depth, quoted, start = [], 0, False, 0
    for i, c in enumerate(text):
        if c == '"':  # with -xx a quote inside a string is shown as \x22
            quoted = not quoted
        elif quoted:
            continue
        elif c in "{[(":
            depth += 1
        elif c in "}])":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
    if text.strip():
        args.append(text[start:].strip())
    return args


class Reader:
    """Takes the trace a line at a time, so that it can be followed while it is written."""

    def __init__(self):
        self._unfinished = {}  # pid -> (time, the call's text so far)

    def line(self, line):
        """The call that this line completes, or None."""
        m = _LINE.match(line.rstrip("\n"))
        if not m:
            return None
        pid, rest = int(m["pid"]), m["rest"]
        if rest.endswith(_UNFINISHED):
            self._unfinished[pid] = (float(m["t"]), rest[:-len(_UNFINISHED)])
            return None
        began = float(m["t"])
        resumed = _RESUMED.match(rest)
        if resumed and pid in self._unfinished:
            began, start = self._unfinished.pop(pid)
            rest = start + resumed["rest"]
        done = _DONE.match(rest)
        if not done:
            return None  # a signal, an exit, or a call cut off by the end of the process
        result = done["result"]
        return Syscall(pid, began, done["name"], split_args(done["args"]),
                       None if result == "?" else int(result, 0), done["error"])


def read(path):
    reader = Reader()
    with open(path, encoding="latin-1") as f:
        return [call for call in map(reader.line, f) if call]
