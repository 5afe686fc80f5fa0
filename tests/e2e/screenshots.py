#!/usr/bin/env python3
"""The two message boxes as a person sees them: schaltix.exe under Wine on a virtual X
display (Xvfb). Each box is photographed while the program waits for it, checked for its
icon and its texts (read back with OCR), and closed with the Return key; the pictures stay
in the output directory as PNG files."""

import argparse
import difflib
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import wine_env  # noqa: E402
from cases import CAPTION_START, OPEN_FAILURE, USAGE  # noqa: E402

WIDTH, HEIGHT = 1024, 768
BOXES = [
    # name, arguments, the box's text, icon, exit status once it is closed
    ("usage-box", (), USAGE, "warning", 2),
    ("open-failure-box", ("3", "1", "9", "Com7"), OPEN_FAILURE + b"Com7", "error", 1),
]
# Wine's own icons: an orange triangle for a warning, a red disc for an error.
ICON_COLOURS = {
    "warning": lambda r, g, b: r > 220 and 120 <= g <= 200 and b < 90,
    "error": lambda r, g, b: r > 170 and g < 70 and b < 70,
}


def start_display(log):
    """Xvfb on a free display number, which it tells through a pipe once it listens."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                             f"{WIDTH}x{HEIGHT}x24", "-nolisten", "tcp"],
                            pass_fds=(write_end,), stdout=log, stderr=log)
    os.close(write_end)
    # The number and its newline come in two writes; closing early would make the second
    # one fail, and Xvfb with it.
    told = b""
    while not told.endswith(b"\n"):
        chunk = os.read(read_end, 32)
        if not chunk:
            break
        told += chunk
    os.close(read_end)
    number = told.decode().strip()
    if not number:
        raise SystemExit("Xvfb did not start")
    return xvfb, ":" + number


def screenshot(display, path):
    # import fails now and then while windows come and go; a moment later it works.
    for attempt in range(10):
        taken = subprocess.run(["import", "-display", display, "-window", "root", path],
                               capture_output=True, timeout=30)
        if taken.returncode == 0:
            return
        time.sleep(0.2)
    raise RuntimeError("import failed: " + taken.stderr.decode(errors="replace"))


def pixels(path):
    return subprocess.run(["convert", path, "-depth", "8", "rgb:-"], check=True,
                          capture_output=True, timeout=30).stdout


def find_box(rgb):
    """The bounding box of whatever is not desktop background, or None."""
    row_bytes = WIDTH * 3
    background_row = rgb[0:3] * WIDTH
    rows = [y for y in range(HEIGHT) if rgb[y * row_bytes:(y + 1) * row_bytes] != background_row]
    if not rows:
        return None
    background = rgb[0:3]
    left, right = WIDTH, 0
    for y in rows:
        row = rgb[y * row_bytes:(y + 1) * row_bytes]
        xs = [x for x in range(WIDTH) if row[x * 3:x * 3 + 3] != background]
        left, right = min(left, xs[0]), max(right, xs[-1])
    return left, rows[0], right - left + 1, rows[-1] - rows[0] + 1


def icon_pixels(rgb, box, kind):
    x0, y0, w, h = box
    test = ICON_COLOURS[kind]
    count = 0
    for y in range(y0, y0 + h):
        for x in range(x0, x0 + w):
            i = (y * WIDTH + x) * 3
            if test(rgb[i], rgb[i + 1], rgb[i + 2]):
                count += 1
    return count


def read_text(path, box, work):
    x0, y0, w, h = box
    prepared = os.path.join(work, "ocr.png")
    subprocess.run(["convert", path, "-crop", f"{w}x{h}+{x0}+{y0}", "-colorspace", "Gray",
                    "-threshold", "60%", "-scale", "150%", prepared], check=True, timeout=30)
    # One thread: tesseract's worker threads wait for each other by spinning, which on a busy
    # machine makes a read of a second take minutes.
    text = subprocess.run(["tesseract", prepared, "-", "-l", "deu+eng"], capture_output=True,
                          check=True, timeout=120,
                          env={**os.environ, "OMP_THREAD_LIMIT": "1"}).stdout.decode()
    return [line.strip() for line in text.splitlines() if line.strip()]


def words(text):
    return " ".join(text.split())


def _texts(name, text, shot, box, work):
    """What is wrong with the box's caption and text as OCR reads them, and how alike the
    text is to the expected one."""
    problems = []
    # The caption bar comes first; OCR may break it into lines of its own, and a box
    # narrower than its caption (fonts differ between machines) cuts the caption's end.
    seen = words(" ".join(read_text(shot, box, work)))
    caption = words(CAPTION_START.decode("cp1252"))
    if difflib.SequenceMatcher(None, seen[:len(caption)], caption).ratio() < 0.8:
        problems.append(f"{name}: caption not read in {seen!r}")
    expected = words(text.decode("cp1252"))
    opening = " ".join(expected.split()[:2])
    body_start = seen.find(opening, len(caption))
    body = seen[body_start:] if body_start >= 0 else seen
    body = body.removesuffix(" OK")
    likeness = difflib.SequenceMatcher(None, body, expected).ratio()
    if likeness < 0.9:
        problems.append(f"{name}: text read as {body!r} ({likeness:.2f} alike), "
                        f"expected {expected!r}")
    return problems, likeness


def check_box(name, args, text, icon, status, exe, prefix, display, out, work):
    problems = []
    env = wine_env.environment(prefix, display=display)
    with open(os.path.join(work, name + ".log"), "wb") as log:
        program = subprocess.Popen(["wine", exe, *args], env=env, stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=log, cwd=work)
        shot = os.path.join(out, name + ".png")
        box, rgb, before = None, b"", None
        read, likeness = None, 0.0
        # The box's frame and icon come first and its texts after them, as fast as a busy
        # machine lets Wine draw: once its picture stays the same from one look to the next
        # it is read, and photographed again until it reads as it should or the time is up;
        # it is judged by its last picture.
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and program.poll() is None:
            time.sleep(0.5)
            screenshot(display, shot)
            before, rgb = rgb, pixels(shot)
            box = find_box(rgb)
            if box and icon_pixels(rgb, box, icon) > 0 and rgb == before:
                read, likeness = _texts(name, text, shot, box, work)
                if not read:
                    break
        if program.poll() is not None:
            return [f"{name}: the program ended ({program.returncode}) without waiting for "
                    "its box"]
        if not box:
            program.kill()
            return [f"{name}: no box appeared"]

        for kind in ICON_COLOURS:
            count = icon_pixels(rgb, box, kind)
            if kind == icon and count < 300:
                problems.append(f"{name}: {count} pixels of the {kind} icon")
            if kind != icon and count > 50:
                problems.append(f"{name}: {count} pixels of a {kind} icon, which is not its own")

        if read is None:  # no icon of its kind: the texts are judged all the same
            read, likeness = _texts(name, text, shot, box, work)
        problems += read

        subprocess.run(["xdotool", "key", "Return"], env={**os.environ, "DISPLAY": display},
                       check=True, timeout=30)
        try:
            program.wait(timeout=20)
        except subprocess.TimeoutExpired:
            program.kill()
            return problems + [f"{name}: Return did not close the box"]
        if program.returncode != status:
            problems.append(f"{name}: exit status {program.returncode}, expected {status}")
        print(f"{name}: box at {box}, text {likeness:.2f} alike, exit {program.returncode}; "
              f"picture {shot}")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--out", required=True, help="directory for the PNG pictures")
    a = parser.parse_args()
    exe = os.path.abspath(a.exe)
    if not os.path.isfile(exe):
        print(f"schaltix.exe not found at {exe}: build it first", file=sys.stderr)
        return 1
    for tool in ("Xvfb", "import", "convert", "xdotool", "tesseract"):
        if not shutil.which(tool):
            print(f"{tool} not found: run scripts/install-deps.sh", file=sys.stderr)
            return 1
    out = os.path.abspath(a.out)
    work = os.path.join(out, "work")
    os.makedirs(work, exist_ok=True)
    prefix = os.path.join(work, "prefix")
    with open(os.path.join(work, "xvfb.log"), "wb") as log:
        xvfb, display = start_display(log)
    problems = []
    try:
        # Wine's own desktop draws the window frames, with the caption; twice the usual
        # resolution makes the texts large enough to be read back.
        wine_env.create(prefix, os.path.join(work, "prefix.log"), settings=[
            (r"HKCU\Software\Wine\Explorer", "Desktop", "REG_SZ", "Default"),
            (r"HKCU\Software\Wine\Explorer\Desktops", "Default", "REG_SZ", f"{WIDTH}x{HEIGHT}"),
            (r"HKCU\Control Panel\Desktop", "LogPixels", "REG_DWORD", 192),
        ])
        for box in BOXES:
            problems += check_box(*box, exe, prefix, display, out, work)
    finally:
        wine_env.stop(prefix)
        xvfb.terminate()
        xvfb.wait(timeout=30)
    for problem in problems:
        print("FAIL: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
