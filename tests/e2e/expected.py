"""What a case expects of one build. The table speaks of the Windows program; what the Linux
program opens and writes follows from it by the rules here."""

import dataclasses
import re

from cases import CARD_DEVICE

BUILDS = ("wine", "native")

_NAMESPACE = "\\\\.\\"
_COM = re.compile(r"com0*([1-9][0-9]*)", re.IGNORECASE)


def linux_path(windows_name):
    """The device the Linux program opens where the Windows program opens `windows_name`:
    COMn, plain or in the device namespace, is /dev/ttyS(n-1), as Linux numbers its ports
    from 0 ('COM2' /dev/ttyS1, '\\\\.\\COM10' /dev/ttyS9); any other device is the one of
    that name in /dev ('\\\\.\\Port6' /dev/Port6)."""
    name = windows_name.removeprefix(_NAMESPACE)
    com = _COM.fullmatch(name)
    return f"/dev/ttyS{int(com[1]) - 1}" if com else "/dev/" + name


def _windows_1252(text):
    # Windows leaves five bytes of 0x80 to 0x9F undefined and turns them into the control
    # characters of the same number.
    return "".join(bytes([b]).decode("cp1252", errors="ignore") or chr(b) for b in text)


def terminal_text(box_text):
    """What the Linux program writes to stderr for a message box's text: the text in UTF-8,
    ending in a newline."""
    text = _windows_1252(box_text).encode()
    return text if text.endswith(b"\n") else text + b"\n"


def _filled(case, device):
    def fill(text):
        return text.replace(CARD_DEVICE, device)

    box = case.box and dataclasses.replace(
        case.box, text=case.box.text.replace(CARD_DEVICE.encode(), device.encode()))
    return dataclasses.replace(case, args=tuple(map(fill, case.args)),
                               opens=tuple((fill(path), ok) for path, ok in case.opens), box=box)


def for_build(case, build, device):
    """The case as `build` must pass it, with the card's device (None without a card) in
    place of CARD_DEVICE."""
    if build == "native":
        case = dataclasses.replace(case, opens=tuple((linux_path(p), ok) for p, ok in case.opens))
    case = dataclasses.replace(case, **case.per_build.get(build, {}))
    return _filled(case, device) if device else case
