"""Runs the Win32 port's check program under Wine, in a prefix of its own, with COM7 on a
pseudo-terminal whose other side this script plays: it takes the frame the program writes,
answers two bytes, and then closes its side, as an unplugged adapter would."""

import argparse
import os
import pty
import select
import subprocess
import sys
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import wine_env  # noqa: E402

WAIT_S = 60  # for Wine to start and each step to come, on a loaded machine


def read_exactly(fd, count):
    got = b""
    end = time.monotonic() + WAIT_S
    while len(got) < count and time.monotonic() < end:
        ready, _, _ = select.select([fd], [], [], max(end - time.monotonic(), 0))
        if ready:
            got += os.read(fd, count - len(got))
    return got


def wait_for_line(path, text, process):
    end = time.monotonic() + WAIT_S
    while time.monotonic() < end:
        with open(path, "rb") as f:
            if text.encode() in f.read().splitlines():
                return True
        if process.poll() is not None:
            return False
        time.sleep(0.02)
    return False


def queue(args, prefix):
    """Two more runs behind one that holds COM7: one that gives up after its wait, one that
    gets the port once the holder lets go."""
    master, slave = pty.openpty()
    link = os.path.join(wine_env.dosdevices(prefix), "com7")
    os.unlink(link)
    os.symlink(os.ttyname(slave), link)
    env = wine_env.environment(prefix)
    steps = {}
    paths = [os.path.join(args.work, f"queue-{n}.txt") for n in range(3)]
    try:
        with open(paths[0], "wb") as out, open(os.path.join(args.work, "queue-err.txt"), "wb") as err:
            holder = subprocess.Popen(["wine", args.program, "hold", "COM7"], env=env,
                                      stdin=subprocess.PIPE, stdout=out, stderr=err)
            try:
                if wait_for_line(paths[0], "hold ok 0", holder):
                    with open(paths[1], "wb") as first:
                        subprocess.run(["wine", args.program, "try", "COM7", "300"], env=env,
                                       stdout=first, stderr=err, timeout=WAIT_S)
                    with open(paths[2], "wb") as second:
                        waiter = subprocess.Popen(["wine", args.program, "try", "COM7", "30000"],
                                                  env=env, stdout=second, stderr=err)
                        holder.stdin.write(b"go\n")
                        holder.stdin.close()
                        waiter.wait(timeout=WAIT_S)
                holder.wait(timeout=WAIT_S)
            finally:
                if holder.poll() is None:
                    holder.kill()
                    holder.wait()
    finally:
        os.close(master)
        os.close(slave)
    for name, path in (("gaveUp", paths[1]), ("waited", paths[2])):
        if os.path.exists(path):
            with open(path, "rb") as f:
                lines = f.read().decode("latin-1").split()
                steps[name] = lines[1:]
    return steps


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    if not os.path.exists(args.program):
        sys.exit(f"{args.program} missing: cmake --preset windows && cmake --build --preset windows")
    os.makedirs(args.work, exist_ok=True)
    prefix = os.path.join(args.work, "prefix")
    wine_env.create(prefix, os.path.join(args.work, "wine.log"))
    problems = []
    master, slave = pty.openpty()
    tty.setraw(master)
    try:
        os.symlink(os.ttyname(slave), os.path.join(wine_env.dosdevices(prefix), "com7"))
        out_path = os.path.join(args.work, "stdout.txt")
        with open(out_path, "wb") as out, open(os.path.join(args.work, "stderr.txt"), "wb") as err:
            process = subprocess.Popen(["wine", args.program, "COM7", "COM8"],
                                       env=wine_env.environment(prefix), stdin=subprocess.PIPE,
                                       stdout=out, stderr=err)
            try:
                frame = read_exactly(master, 4)
                if frame != b"\x01\x01\x01\x01":
                    problems.append(f"the frame came as {frame!r}")
                os.write(master, b"\xfe\x01")
                if not wait_for_line(out_path, "waiting", process):
                    problems.append("the program never got to the hang-up")
                os.close(master)
                os.close(slave)
                master = slave = None
                process.stdin.write(b"go\n")
                process.stdin.close()
                process.wait(timeout=WAIT_S)
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
        with open(out_path, "rb") as f:
            steps = {line.split(b" ")[0].decode(): line.decode("latin-1").split(" ")[1:]
                     for line in f.read().splitlines() if line}
        steps.update(queue(args, prefix))
    finally:
        for fd in (master, slave):
            if fd is not None:
                os.close(fd)
        wine_env.stop(prefix)

    def expect(step, status, check=None, why=""):
        seen = steps.get(step)
        if not seen or seen[0] != status or (check and not check(seen)):
            problems.append(f"{step}: {seen}, expected {status} {why}")

    expect("missing", "notFound")
    expect("badName", "badName")
    expect("open", "ok")
    expect("write", "ok")
    # Asked for the two bytes that came, ReadFile returns with them, not at its timeout.
    expect("read", "ok", lambda s: s[2] == "2" and int(s[3]) < 10000, "with 2 bytes at once")
    expect("silent", "ok", lambda s: s[2] == "0" and int(s[3]) >= 250, "with none after 300 ms")
    expect("hungUpWrite", "hungUp")
    expect("hungUpRead", "hungUp")
    expect("lockName", "Global\\schaltix-port-COM12")
    # Behind a run that holds the port: busy once the wait is spent, and the port once the
    # holder lets go within it.
    expect("gaveUp", "busy", lambda s: int(s[2]) >= 250, "after its 300 ms")
    expect("waited", "ok")
    for problem in problems:
        print("FAIL:", problem)
    print(open(out_path, encoding="latin-1").read() if os.path.exists(out_path) else "(no output)")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
