#!/usr/bin/env python3
"""The documents' links and the README's length: every relative link of README.md and
docs/*.md names a file of the repository, and a link to a heading (`FILE#anchor` or
`#anchor`) names a heading that file has, as GitHub makes its anchors; README.md stays a
few screens long, its detail in docs/.

  links.py --source DIR [--readme-lines N]"""

import argparse
import os
import re
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^```.*?^```", re.M | re.S)


def anchors(path):
    """The anchors of a Markdown file's headings: lower case, spaces to '-', punctuation
    but '-' and '_' left out, a repeated one numbered."""
    seen, found = {}, set()
    with open(path, encoding="utf-8") as f:
        text = FENCE.sub("", f.read())
    for heading in re.findall(r"^#{1,6} +(.+?) *#*$", text, re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.replace("`", "").strip().lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else f"{slug}-{count}")
    return found


def links(path):
    """The link targets of a Markdown file, outside code (indented blocks and fences)."""
    with open(path, encoding="utf-8") as f:
        text = FENCE.sub("", f.read())
    prose = "\n".join(line for line in text.splitlines() if not line.startswith("    "))
    return LINK.findall(re.sub(r"`[^`]*`", "", prose))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--readme-lines", type=int, default=320)
    a = parser.parse_args()
    docs = os.path.join(a.source, "docs")
    files = [os.path.join(a.source, "README.md")] + sorted(
        os.path.join(docs, name) for name in os.listdir(docs) if name.endswith(".md"))
    problems, count = [], 0

    for path in files:
        where = os.path.relpath(path, a.source)
        for target in links(path):
            if re.match(r"^[a-z]+:", target):
                continue  # a web address or mailto: not this repository's to check
            count += 1
            name, _, anchor = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(path), name)) if name else path
            if not os.path.exists(linked):
                problems.append(f"{where}: ({target}) names no file")
            elif anchor and (not linked.endswith(".md") or anchor not in anchors(linked)):
                problems.append(f"{where}: ({target}) names no heading of "
                                f"{os.path.relpath(linked, a.source)}")

    with open(files[0], encoding="utf-8") as f:
        lines = len(f.read().splitlines())
    if lines > a.readme_lines:
        problems.append(f"README.md is {lines} lines, more than {a.readme_lines}: move the "
                        "detail into docs/")
    for problem in problems:
        print("FAIL: " + problem)
    print(f"{count} links in {len(files)} documents, README.md {lines} lines; "
          f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
