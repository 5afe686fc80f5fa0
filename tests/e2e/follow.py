"""Reads a file line by line while another process writes it."""

import time


def lines(path, stop, idle=None):
    """Yields each complete line of the file as it is written, until `stop` is set; calls
    `idle`, if given, each time a look finds nothing new."""
    done = 0
    while not stop.is_set():
        try:
            with open(path, "rb") as f:
                f.seek(done)
                chunk = f.read()
        except FileNotFoundError:
            chunk = b""
        complete = chunk[:chunk.rfind(b"\n") + 1]
        done += len(complete)
        yield from complete.decode("latin-1").splitlines()
        if not complete and idle:
            idle()
        time.sleep(0.002)
