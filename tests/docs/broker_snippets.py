#!/usr/bin/env python3
"""Every mosquitto config that README.md and docs/*.md show (a code block with a `listener`
line) sets what a broker for a bench of relays wants: `set_tcp_nodelay true`, without which
each small message waits for Nagle's algorithm, and a `message_size_limit`, without which a
bridge on MQTT 3.1.1 can be handed a message of any size. Prints each snippet it finds.

    broker_snippets.py [--source DIR]"""

import argparse
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))

LISTENER = re.compile(r"\blistener \d+\b")
WANTED = {"set_tcp_nodelay": re.compile(r"^\s*set_tcp_nodelay true$", re.M),
          "message_size_limit": re.compile(r"^\s*message_size_limit [1-9]\d*$", re.M)}


def code_blocks(text):
    """(first line number, text) of each code block: a fenced one, or a run of lines indented
    by four spaces or more (blank lines inside it included)."""
    found, lines, i = [], text.splitlines(), 0
    while i < len(lines):
        line = lines[i]
        if line.lstrip().startswith("```"):
            start, i = i + 1, i + 1
            while i < len(lines) and not lines[i].lstrip().startswith("```"):
                i += 1
            found.append((start + 1, "\n".join(lines[start:i])))
            i += 1
        elif line.startswith("    ") and line.strip():
            start = i
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                i += 1
            found.append((start + 1, "\n".join(lines[start:i])))
        else:
            i += 1
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", default=SOURCE)
    a = parser.parse_args()
    docs = os.path.join(a.source, "docs")
    paths = [os.path.join(a.source, "README.md")] + sorted(
        os.path.join(docs, name) for name in os.listdir(docs) if name.endswith(".md"))
    problems, snippets = [], 0
    for path in paths:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for line, block in code_blocks(text):
            if not LISTENER.search(block):
                continue
            snippets += 1
            where = f"{os.path.relpath(path, a.source)}:{line}"
            missing = [key for key, wanted in WANTED.items() if not wanted.search(block)]
            print(f"{where}: {'lacks ' + ', '.join(missing) if missing else 'ok'}")
            if missing:
                problems.append(where)
    if snippets == 0:
        problems.append("no broker snippet found at all")
    for problem in problems:
        print("FAIL: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
