#!/usr/bin/env python3
"""schaltix-mqtt's end-to-end cases: each starts its own mosquitto on a free port of
127.0.0.1, the virtual card ring and the bridge, and checks what a subscriber sees and what
reaches the line.

    run_mqtt.py list
    run_mqtt.py case NAME --program schaltix-mqtt --card virtual-card --shim slow_lookup.so
                          --work DIR"""

import argparse
import os
import shutil
import sys
import traceback

import cases
from harness import Failure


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
    work = os.path.join(os.path.abspath(args.work), args.name)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    case = cases.Case(args.program, args.card, work, shim=args.shim)
    try:
        cases.CASES[args.name](case)
    except Failure as failure:
        print(f"FAILED: {failure}")
        case.show()
        return 1
    except Exception:
        traceback.print_exc()
        case.show()
        return 1
    finally:
        case.close()
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
