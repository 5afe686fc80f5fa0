#!/usr/bin/env python3
"""schaltix-mqtt's end-to-end cases: each starts its own mosquitto on a free port of
127.0.0.1, the virtual card ring and the bridge, and checks what a subscriber sees and what
reaches the line.

    run_mqtt.py list
    run_mqtt.py case NAME --program schaltix-mqtt --card virtual-card --shim slow_lookup.so
                          --work DIR"""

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
    parser.add_argument("--work")
    parser.add_argument("--shim", help="the slow name lookup, preloaded where a case needs it")
    args = parser.parse_args()
    if args.what == "list":
        print(";".join(cases.CASES))
        return 0
    return run_case(args.work, args.name, lambda work: cases.Case(args.program, args.card, work, shim=args.shim), cases.CASES)


if __name__ == "__main__":
    sys.exit(main())
