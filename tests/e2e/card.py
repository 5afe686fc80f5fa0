"""The virtual card for one case: started on a pseudo-terminal of its own before the program
runs, stopped after it, and read back: the frames it received with the line settings at each,
and its drawing of the relays."""

import signal
import subprocess
from dataclasses import dataclass


@dataclass
class Running:
    process: subprocess.Popen
    device: str  # the pseudo-terminal the card serves, /dev/pts/N


def _command(program, card, log_path):
    command = [program, "--ascii", "--log", log_path, "--cards", str(card.cards)]
    if card.silent:
        command.append("--silent")
    if card.reply_bytes is not None:
        command += ["--reply-bytes", str(card.reply_bytes)]
    if card.vanish_after_setup:
        command.append("--vanish-after-setup")
    if card.wire:
        command.append("--wire")
    if card.processing_ms is not None:
        command += ["--processing", str(card.processing_ms)]
    for flag, value in (("--late", card.late_ms), ("--garbage", card.garbage),
                        ("--state", card.state), ("--stale", card.stale)):
        if value:
            command += [flag, str(value)]
    if card.seed is not None:
        command += ["--seed", str(card.seed)]
    for number in card.drop_reply:
        command += ["--drop-reply", str(number)]
    for number in card.corrupt:
        command += ["--corrupt", str(number)]
    for number in getattr(card, "spoil_answer", ()):
        command += ["--spoil-answer", str(number)]
    return command


def start(program, card, log_path):
    process = subprocess.Popen(_command(program, card, log_path), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    first = process.stdout.readline()
    if not first.startswith("virtual card on "):
        process.kill()
        raise RuntimeError("virtual card did not start: " + first + process.stdout.read())
    return Running(process, first.split()[3].rstrip(","))


def stop(running):
    """Ends the card and gives what it drew. Told to stop, the card first takes in all that
    was written to the line before, however late it gets to run: every frame the program
    sent is in its log and drawn."""
    running.process.send_signal(signal.SIGTERM)
    running.process.wait(timeout=10)
    return running.process.stdout.read()  # not communicate(): it skips what is buffered


def read_log(path):
    """The frames received, as (card clock, hex, line settings), and any bytes left over."""
    frames, partial = [], ""
    with open(path) as f:
        for line in f:
            fields = dict(item.split("=", 1) for item in line.split() if "=" in item)
            if "rx" in fields:
                frames.append((float(fields["t"]), fields["rx"], fields))
            elif "rx-partial" in fields:
                partial = fields["rx-partial"]
    return frames, partial


def read_relays(path):
    """Every card's relays after each frame, card 1 first: [[0x09, 0x00], ...]."""
    states = []
    with open(path) as f:
        for line in f:
            for item in line.split():
                if item.startswith("relays="):
                    states.append([int(v, 16) for v in item[len("relays="):].split(",")])
    return states
