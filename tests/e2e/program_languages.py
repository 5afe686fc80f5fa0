#!/usr/bin/env python3
"""Each Windows program's version information is in the language of its texts, as Explorer
shows it under Details: schaltix.exe's in German, schaltixctl.exe's in English, both with the
code page Windows-1252, in the name of the string table and in its translation entry alike."""

import os
import struct
import subprocess
import sys

LANGUAGES = {"schaltix.exe": (0x0407, "German"), "schaltixctl.exe": (0x0409, "English")}
CODE_PAGE = 1252


def main(paths):
    problems = []
    for path in paths:
        name = os.path.basename(path)
        if not os.path.isfile(path):
            problems.append(f"{path} not found: build the windows preset first")
            continue
        language, words = LANGUAGES[name]
        raw = subprocess.run(["wrestool", "-x", "--raw", "--type=16", path], check=True,
                             capture_output=True).stdout
        table = f"{language:04X}{CODE_PAGE:04X}".encode("utf-16-le")
        translation = "Translation".encode("utf-16-le")
        at = raw.find(translation)
        # The entry's value follows its key's zero and the padding to four bytes.
        value = raw[(at + len(translation) + 2 + 3) // 4 * 4:][:4] if at >= 0 else b""
        print(f"{name}: string table {'found' if table in raw else 'missing'}, translation "
              f"{value.hex()}")
        if table not in raw:
            problems.append(f"{name}: no string table {table.decode('utf-16-le')} ({words})")
        if value != struct.pack("<HH", language, CODE_PAGE):
            problems.append(f"{name}: translation {value.hex()}, expected {words} and "
                            f"code page {CODE_PAGE}")
    for problem in problems:
        print("FAIL: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
