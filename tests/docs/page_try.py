#!/usr/bin/env python3
"""The web page as a user meets it after a setup of the documents: opened at ADDRESS in
headless Chromium, it must show bridge BRIDGE's card 1 with relay 4 on (switched by the
block's mosquitto_pub before), and a click on relay 2 must switch it, confirmed by the card.
Prints what it saw; exit status 0 when all of that held.

    page_try.py ADDRESS --bridge bench1 --work DIR [--spki HASH]

Needs selenium, Debian's chromium and chromium-driver, as the page's own cases do."""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "web"))

from browser import Browser  # noqa: E402
from harness import Failure, expect, wait_until  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("address")
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--spki", help="trust the certificate whose key has this SHA-256 (base64)")
    a = parser.parse_args()
    os.makedirs(a.work, exist_ok=True)
    trust = [f"--ignore-certificate-errors-spki-list={a.spki}"] if a.spki else []
    page = Browser(a.work, args=trust)
    try:
        page.open(a.address)
        relay4 = page.wait_relay(a.bridge, 1, 4, "ON, as mosquitto_pub set it",
                                 lambda r: r["state"] == "ON" and not r["disabled"])
        page.click(a.bridge, 1, 2)
        relay2 = page.wait_relay(a.bridge, 1, 2, "ON after the click",
                                 lambda r: r["state"] == "ON" and not r["pending"])
        errors = page.errors()
        expect(not errors, f"the console holds errors: {errors}")
        print(f"page: {page.js('return location.href')} relay 4 {relay4['state']}, "
              f"relay 2 {relay2['state']} after the click")
        return 0
    except Failure as failure:
        print(f"page: {failure}; status {page.status()!r}; console {page.logs()[-10:]}")
        return 1
    finally:
        page.close()


if __name__ == "__main__":
    sys.exit(main())
