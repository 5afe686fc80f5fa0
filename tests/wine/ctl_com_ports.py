"""schaltixctl.exe on a COM port that Wine's device manager maps, as Windows itself lists its
ports: in a prefix of its own, whose registry maps COM10 (HKLM\\Software\\Wine\\Ports) to the
virtual card's pseudo-terminal. `ports` must list COM10 from the system's list of devices, and
`\\\\.\\COM10 on 1` must switch the card's relay 1. The device manager only looks whether the
machine's own /dev/ttyS* are there; nothing of them is opened."""

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import card  # noqa: E402
import wine_env  # noqa: E402
from cases import Card  # noqa: E402
from ctl_cases import relay_line  # noqa: E402

WAIT_S = 60


def with_device_manager(prefix):
    """The prefix's environment with Wine's device manager (mountmgr.sys) let run."""
    env = wine_env.environment(prefix)
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    return env


def run(program, args, env, work, name):
    out, err = (os.path.join(work, f"{name}.{stream}") for stream in ("stdout", "stderr"))
    with open(out, "wb") as o, open(err, "wb") as e:
        status = subprocess.run(["wine", program, *args], env=env, stdin=subprocess.DEVNULL,
                                stdout=o, stderr=e, timeout=WAIT_S).returncode
    with open(out, "rb") as o, open(err, "rb") as e:
        return status, o.read().decode("latin-1"), e.read().decode("latin-1")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--card", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    for path in (args.program, args.card):
        if not os.path.exists(path):
            sys.exit(f"{path} missing: build the windows and native presets first")
    os.makedirs(args.work, exist_ok=True)
    prefix = os.path.join(args.work, "prefix")
    log = os.path.join(args.work, "card.log")
    if os.path.exists(log):
        os.unlink(log)
    problems = []
    running = card.start(args.card, Card(wire=True), log)
    line = os.path.join(args.work, "card-line")
    try:
        if os.path.lexists(line):
            os.unlink(line)
        os.symlink(running.device, line)
        wine_env.create(prefix, os.path.join(args.work, "wine.log"),
                        settings=[(r"HKLM\Software\Wine\Ports", "COM10", "REG_SZ", line)])
        # The device manager reads the mapping when the prefix's services start anew.
        wine_env.stop(prefix)
        env = with_device_manager(prefix)

        status, out, err = run(args.program, ["ports"], env, args.work, "ports")
        com10 = [entry for entry in out.splitlines() if entry.split(" ")[0] == "COM10"]
        if status != 0 or len(com10) != 1 or not com10[0].startswith("COM10 -> \\Device\\"):
            problems.append(f"ports: exit {status}, stdout {out!r}, stderr {err!r}: expected "
                            "exit 0 and one line COM10 -> \\Device\\...")

        status, out, err = run(args.program, ["\\\\.\\COM10", "on", "1"], env, args.work, "on")
        if (status, out.splitlines(), err) != (0, [relay_line(1, 0x01)], ""):
            problems.append(f"\\\\.\\COM10 on 1: exit {status}, stdout {out!r}, stderr {err!r}")
    finally:
        card.stop(running)
        wine_env.stop(prefix)
    states = card.read_relays(log)
    if not states or states[-1][0] != 0x01:
        problems.append(f"the card's relays at the end {states[-1] if states else None}, "
                        "expected 0x01")
    for problem in problems:
        print("FAIL:", problem)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
