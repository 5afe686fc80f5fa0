#!/usr/bin/env python3
"""schaltixctl through schaltix-mqtt, end to end.

    run_local.py case NAME --program schaltix-mqtt --ctl schaltixctl --card virtual-card --work DIR"""

import argparse
import os
import shutil
import sys
import traceback

import local_cases
from harness import Failure


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["case"])
    parser.add_argument("name")
    parser.add_argument("--program")
    parser.add_argument("--ctl")
    parser.add_argument("--card")
    parser.add_argument("--work")
    args = parser.parse_args()
    work = os.path.join(os.path.abspath(args.work), args.name)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    os.chmod(work, 0o755)
    case = local_cases.LocalCase(args.program, args.card, work, args.ctl)
    try:
        local_cases.CASES[args.name](case)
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
