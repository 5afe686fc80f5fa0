#!/usr/bin/env python3
"""schaltixctl through schaltix-mqtt, end to end.

    run_local.py case NAME --program schaltix-mqtt --ctl schaltixctl --card virtual-card --work DIR"""

import argparse
import os
import sys

import local_cases
from harness import run_case


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["case"])
    parser.add_argument("name")
    parser.add_argument("--program")
    parser.add_argument("--ctl")
    parser.add_argument("--card")
    parser.add_argument("--work")
    args = parser.parse_args()
    return run_case(args.work, args.name, lambda work: local_cases.LocalCase(args.program, args.card, work, args.ctl), local_cases.CASES, before=lambda work: os.chmod(work, 0o755))


if __name__ == "__main__":
    sys.exit(main())
