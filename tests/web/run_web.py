#!/usr/bin/env python3
"""The web page's cases in headless Chromium: each starts its own mosquitto (MQTT on
127.0.0.1 for the bridge, WebSockets and the page on loopback for the browser), the virtual
ring, the bridge and a browser, and looks at the page as a user would.

    run_web.py list
    run_web.py case NAME --program schaltix-mqtt --card virtual-card --page DIR --work DIR
               [--screenshots DIR]"""

import argparse
import os
import sys

import cases
from harness import run_case


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["list", "case"])
    parser.add_argument("name", nargs="?")
    parser.add_argument("--program")
    parser.add_argument("--card")
    parser.add_argument("--page")
    parser.add_argument("--work")
    parser.add_argument("--screenshots")
    args = parser.parse_args()
    if args.what == "list":
        print(";".join(cases.CASES))
        return 0
    screenshots = os.path.abspath(args.screenshots or os.path.join(args.work, "screenshots"))
    return run_case(args.work, args.name,
                    lambda work: cases.Case(args.program, args.card, os.path.abspath(args.page),
                                            work, screenshots),
                    cases.CASES)


if __name__ == "__main__":
    sys.exit(main())
