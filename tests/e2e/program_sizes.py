#!/usr/bin/env python3
"""The Windows programs stay small: schaltix.exe within 64 KiB, schaltixctl.exe within 128 KiB,
and neither carries the C++ library's exception support, which the replacement of its throwing
paths (src/runtime/library_failures.cpp) keeps out. A build that lost the replacement links the
library's own std::string, and its terminate handler's message comes with it."""

import os
import sys

LIMITS = {"schaltix.exe": 64 * 1024, "schaltixctl.exe": 128 * 1024}
# The verbose terminate handler's text: in the program only with the exception support.
EXCEPTION_SUPPORT = b"terminate called"


def main(paths):
    problems = []
    for path in paths:
        name = os.path.basename(path)
        if not os.path.isfile(path):
            problems.append(f"{path} not found: build the windows preset first")
            continue
        size = os.path.getsize(path)
        print(f"{name}: {size} bytes ({size / 1024:.1f} KiB), at most {LIMITS[name] // 1024} KiB")
        if size > LIMITS[name]:
            problems.append(f"{name} is {size} bytes, more than {LIMITS[name]}")
        with open(path, "rb") as f:
            if EXCEPTION_SUPPORT in f.read():
                problems.append(f"{name} carries the C++ library's exception support")
    for problem in problems:
        print("FAIL: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
