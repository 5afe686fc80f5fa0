#!/usr/bin/env python3
"""The German messages of the Linux schaltix, as its guide (docs/schaltix.md) and schaltix(1)
give them with their meaning in English, against the program:
- every German text the documents quote (split where they put PORT or an ellipsis) is in the
  built program, byte for byte in the Windows-1252 that its texts are kept in;
- the usage text that the guide shows in full is the program's, line for line;
- the guide's example of the program's stderr, the line `<!-- schaltix stderr: ARGS -->` and
  the indented block after it, is what the program writes for those arguments, byte for byte
  (the leading spaces of its lines among them);
- every line that only the Linux program says (src/platform/posix/posix_texts.cpp) is quoted in
  both documents, so that a new message does not go unexplained."""

import argparse
import codecs
import os
import re
import shlex
import subprocess
import sys

from exit_statuses import roff_text

BEGIN, END = "<!-- German messages: begin -->", "<!-- German messages: end -->"
USAGE_INTRO = "The usage text in full"
STDERR_MARKER = re.compile(r"^<!-- schaltix stderr: (.+) -->$", re.M)


def stderr_examples(text):
    """[(arguments, the block's lines after its `$ schaltix ...` line)] of the guide."""
    examples = []
    for match in STDERR_MARKER.finditer(text):
        block = text[match.end():].lstrip("\n").split("\n\n", 1)[0].splitlines()
        examples.append((shlex.split(match.group(1)), [line[4:] for line in block]))
    return examples


def guide_texts(path):
    """The German texts of the guide's table (its first column's code spans) and the usage
    block."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if BEGIN not in text or END not in text:
        raise SystemExit(f"{path}: no table between {BEGIN} and {END}")
    table = text[text.index(BEGIN):text.index(END)]
    quoted = []
    for row in table.splitlines():
        if row.startswith("| `"):
            first = row.strip("|").split(" | ")[0]
            quoted += re.findall(r"`([^`]+)`", first)
    usage = None
    if USAGE_INTRO in text:
        after = text[text.index(USAGE_INTRO):].split("\n\n", 2)[1].splitlines()
        usage = "\n".join(line[4:] for line in after) + "\n"
    return quoted, usage


def man_texts(path):
    """The tags of the DIAGNOSTICS section's paragraphs."""
    tags, inside, tag_next = [], False, False
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith(".SH"):
                inside = line.split(None, 1)[1] == "DIAGNOSTICS"
            elif inside and line.startswith(".TP"):
                tag_next = True
            elif inside and tag_next:
                tags.append(roff_text(line))
                tag_next = False
    return tags


def pieces(quoted):
    """What is the program's own in a quoted text: the parts around PORT and an ellipsis."""
    return [part.strip() for part in re.split(r"PORT|…", quoted) if part.strip()]


def source_lines(path):
    """The texts of a C++ file: each run of adjacent string literals, joined, as text."""
    with open(path, encoding="utf-8") as f:
        source = re.sub(r"^#include[^\n]*|//[^\n]*", "", f.read(), flags=re.M)
    texts = []
    for run in re.finditer(r'"(?:[^"\\\n]|\\.)*"(?:\s*"(?:[^"\\\n]|\\.)*")*', source):
        literals = re.findall(r'"((?:[^"\\\n]|\\.)*)"', run.group(0))
        raw = codecs.escape_decode("".join(literals).encode("latin-1"))[0]
        texts.append(raw.decode("cp1252"))
    return [t.strip() for t in texts if t.strip()]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--guide", required=True, help="docs/schaltix.md")
    parser.add_argument("--man", required=True, help="schaltix.1")
    parser.add_argument("--source", required=True, help="the file of the Linux program's lines")
    parser.add_argument("--schaltix", required=True, help="the built Linux program")
    a = parser.parse_args()

    with open(a.schaltix, "rb") as f:
        program = f.read()
    problems = []
    readme, usage = guide_texts(a.guide)
    guide = os.path.basename(a.guide)
    man = man_texts(a.man)
    for where, quoted in ((guide, readme), (a.man, man)):
        if not quoted:
            problems.append(f"{where}: no German messages found")
        for text in quoted:
            for part in pieces(text):
                if part.encode("cp1252") not in program:
                    problems.append(f"{where}: {part!r} is not a text of the program")
    if usage is None or usage.encode("cp1252") not in program:
        problems.append(f"{guide}: the usage text after {USAGE_INTRO!r} is not the "
                        f"program's:\n{usage}")

    for line in source_lines(a.source):
        for where, quoted in ((guide, readme), (a.man, man)):
            if not any(" ".join(line.split()) in " ".join(q.split()) for q in quoted):
                problems.append(f"{where} does not quote the program's {line!r}")

    with open(a.guide, encoding="utf-8") as f:
        examples = stderr_examples(f.read())
    if not examples:
        problems.append(f"{guide}: no example of the program's stderr")
    for args, lines in examples:
        shown = f"$ schaltix {' '.join(args)}"
        if not lines or lines[0] != shown:
            problems.append(f"{guide}: the example of {args} does not start with {shown!r}")
            continue
        # Only a port that is not there: the run must not open anything of the machine's.
        if os.path.exists(args[-1]):
            problems.append(f"{guide}: the example's port {args[-1]} exists on this machine")
            continue
        run = subprocess.run([a.schaltix, *args], capture_output=True, timeout=30)
        wanted = "".join(line + "\n" for line in lines[1:]).encode("utf-8")
        if run.stderr != wanted:
            problems.append(f"{guide}: {shown} writes {run.stderr!r}, the guide shows {wanted!r}")
    for problem in problems:
        print("FAIL: " + problem)
    print(f"{len(readme)} texts quoted in {guide}, {len(man)} in {a.man}; "
          f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
