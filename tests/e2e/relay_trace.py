"""Reads Wine's relay trace (WINEDEBUG=+timestamp,+pid,+relay,+loaddll) and keeps the
Windows calls that the program itself made: those of its process whose return address
lies inside its own image. System libraries make calls on the program's behalf (a message
box opens pipes, say); they are left out."""

import re
import struct
from dataclasses import dataclass

_LINE = re.compile(r"^(?P<t>\d+\.\d+):(?P<pid>[0-9a-f]{4}):(?P<tid>[0-9a-f]{4}):(?P<rest>.*)$")
_LOADED = re.compile(r'trace:loaddll:\w+ Loaded L"(?P<path>[^"]*)" at (?P<base>[0-9A-Fa-f]+)')
_CALL = re.compile(r"^Call (?P<module>\w+)\.(?P<name>\w+)\((?P<args>.*)\) ret=(?P<ret>[0-9a-f]+)$")
_RET = re.compile(r"^Ret  (?P<module>\w+)\.(?P<name>\w+)\(\) retval=(?P<value>[0-9a-f]+) ret=(?P<ret>[0-9a-f]+)$")


@dataclass
class Argument:
    value: int  # the register as printed, reduced to 32 bits (DWORD arguments carry junk above)
    text: bytes | None = None  # the string Wine showed for a pointer argument
    cut: bool = False  # Wine shortened the string (after 300 characters)


@dataclass
class Call:
    name: str
    args: list[Argument]
    time: float  # seconds, Wine's clock
    retval: int | None = None
    ret_time: float | None = None


def image_size(exe_path):
    """SizeOfImage from the PE optional header."""
    with open(exe_path, "rb") as f:
        data = f.read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    return struct.unpack_from("<I", data, pe + 24 + 56)[0]


def _unescape(text):
    out = bytearray()
    i = 0
    simple = {"n": 0x0A, "r": 0x0D, "t": 0x09, "\\": 0x5C, '"': 0x22, "0": 0, "a": 7, "b": 8,
              "f": 12, "v": 11}
    while i < len(text):
        c = text[i]
        if c != "\\":
            out += c.encode("latin-1")
            i += 1
        elif text[i + 1] == "x":
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            out.append(simple[text[i + 1]])
            i += 2
    return bytes(out)


def _split_args(text):
    """Splits 'a,b "x,y",c' at the commas outside quotes."""
    args, current, quoted, i = [], "", False, 0
    while i < len(text):
        c = text[i]
        if quoted and c == "\\":
            current += text[i:i + 2]
            i += 2
            continue
        if c == '"':
            quoted = not quoted
        if c == "," and not quoted:
            args.append(current)
            current = ""
        else:
            current += c
        i += 1
    if current or args:
        args.append(current)
    return args


def _argument(text):
    value, _, shown = text.partition(" ")
    arg = Argument(int(value, 16) & 0xFFFFFFFF if value else 0)
    if shown.startswith('"'):
        arg.cut = shown.endswith('"...')
        arg.text = _unescape(shown[1:-4] if arg.cut else shown[1:-1])
    return arg


def program_calls(trace_path, exe_name, exe_size):
    """The calls the program made, in order, with their return values."""
    with open(trace_path, "rb") as f:
        lines = f.read().decode("latin-1").splitlines()
    pid, base = None, None
    for line in lines:
        m = _LINE.match(line)
        if not m:
            continue
        loaded = _LOADED.search(m["rest"])
        if loaded and loaded["path"].lower().endswith("\\" + exe_name.lower()):
            pid, base = m["pid"], int(loaded["base"], 16)
            break
    if pid is None:
        return None
    calls, open_calls = [], {}
    for line in lines:
        m = _LINE.match(line)
        if not m or m["pid"] != pid:
            continue
        rest = m["rest"]
        call = _CALL.match(rest)
        ret = _RET.match(rest) if not call else None
        match = call or ret
        if not match or not base <= int(match["ret"], 16) < base + exe_size:
            continue
        key = (m["tid"], match["name"])
        if call:
            record = Call(call["name"], [_argument(a) for a in _split_args(call["args"])],
                          float(m["t"]))
            calls.append(record)
            open_calls.setdefault(key, []).append(record)
        elif open_calls.get(key):
            record = open_calls[key].pop()
            record.retval = int(ret["value"], 16)
            record.ret_time = float(m["t"])
    return calls
