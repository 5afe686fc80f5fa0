"""What a case expects of one build. The table speaks of the Windows program; what the Linux
program opens and writes follows from it by the rules here."""

import dataclasses
import re

from cases import CARD_DEVICE, MB_ICONERROR, OPEN_FAILURE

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


# What the Linux program says beyond the message boxes, in UTF-8, written out again here.
REFUSALS = {
    "name": "Dieser Name wird nicht angenommen.",
    "missing": "Dieses Gerät gibt es nicht.",
    "held": "Ein anderes Programm hält die Schnittstelle belegt.",
    "not_serial": "Das ist keine serielle Schnittstelle.",
}
_NO_ANSWER = ("Keine Relaiskarte hat an {} geantwortet: bitte beide Richtungen des Kabels (zur "
              "Karte und zurück) und die Stromversorgung der Karte prüfen.\n")
_GONE = ("Das Kommando ging nicht an {} hinaus: die Schnittstelle ist nicht mehr erreichbar "
         "(Kabel oder Adapter abgezogen?).\n")


def shown_as_typed(data):
    """The user's bytes as the Linux program shows them: UTF-8 as it is, but control
    characters (C0, DEL, C1) and bytes that are no part of valid UTF-8 as \\x1b."""
    out, i = bytearray(), 0
    while i < len(data):
        for n in (1, 2, 3, 4):
            try:
                text = data[i:i + n].decode("utf-8")
                break
            except UnicodeDecodeError:
                text = None
        if text is None or len(text) != 1:
            out += b"\\x%02x" % data[i]
            i += 1
            continue
        code = ord(text)
        chunk = data[i:i + n]
        out += b"".join(b"\\x%02x" % b for b in chunk) \
            if code < 0x20 or 0x7F <= code < 0xA0 else chunk
        i += n
    return bytes(out)


def native_stderr(case):
    """What the Linux program writes to stderr: the box's text, with the port in the user's
    own bytes under an error message the cause; the line for a card that never answered, or
    for a command frame that did not go out."""
    port = case.args[3].encode() if len(case.args) > 3 else b""
    shown = shown_as_typed(port).decode("utf-8")
    if case.box and case.box.icon == MB_ICONERROR and case.box.text.startswith(OPEN_FAILURE):
        return (terminal_text(OPEN_FAILURE)[:-1] + shown_as_typed(port) + b"\n"
                + f"       Grund: {REFUSALS[case.cause]}\n".encode())
    if case.box:
        return terminal_text(case.box.text)
    if case.exit == 3:
        return _NO_ANSWER.format(shown).encode()
    if case.exit == 1 and case.line:
        return _GONE.format(shown).encode()
    return b""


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
