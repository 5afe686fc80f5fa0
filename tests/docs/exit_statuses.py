#!/usr/bin/env python3
"""The exit statuses of both programs, as packaging/exit-statuses.tsv lists them, against what
every document says: the tables of the programs' guides in docs/, the EXIT STATUS sections of the manual
pages, the two lists of the Windows README.txt and the list in `schaltixctl --help`. Each
must hold the same statuses in the same order with the same words; only the markup differs
(Markdown's backticks, roff's fonts and escapes, a capital letter and a full stop in the
manual). Every difference is reported, then the run fails."""

import argparse
import re
import subprocess
import sys


def read_table(path):
    """{program: [(status, meaning), ...]} in the file's order."""
    table = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if line.startswith("#") or not line.strip():
                continue
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 3:
                raise SystemExit(f"{path}:{number}: not program, status, meaning: {line!r}")
            table.setdefault(fields[0], []).append((fields[1], fields[2]))
    return table


def words(text):
    """The text as the table holds it: one space between words, no capital letter at the
    start or full stop at the end that a sentence in the manual has."""
    text = " ".join(text.split())
    if text.endswith("."):
        text = text[:-1]
    return text[:1].lower() + text[1:]


def status_key(status):
    return status.replace(" ", "")


def markdown_tables(path):
    """{heading: [(status, meaning), ...]} for each table with a status column."""
    tables, heading, rows = {}, None, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("#"):
                heading, rows = line.lstrip("#").strip(), None
            elif line.startswith("| status |"):
                rows = tables.setdefault(heading, [])
            elif rows is not None and line.startswith("|") and not line.startswith("|---"):
                cells = [c.strip() for c in line.strip("|").split("|")]
                rows.append((status_key(cells[0]), words(cells[1].replace("`", ""))))
            elif not line.startswith("|"):
                rows = None
    return tables


ROFF_ESCAPES = [(r"\-", "-"), (r"\&", ""), (r"\(aq", "'"), (r"\e", "\\"), (r"\ ", " "),
                (r"\(:a", "ä"), (r"\(:o", "ö"), (r"\(:u", "ü"), (r"\(:O", "Ö"), (r"\(ss", "ß")]


def roff_text(line):
    """A line of a manual page as it reads: fonts and escapes gone, a font macro's words
    joined as it joins them."""
    match = re.match(r"^\.(B|I|BR|RB|IR|RI|BI|IB)\s+(.*)$", line)
    if match:
        args = re.findall(r'"([^"]*)"|(\S+)', match.group(2))
        args = [quoted or plain for quoted, plain in args]
        line = " ".join(args) if match.group(1) in ("B", "I") else "".join(args)
    line = re.sub(r"\\f(\(..|\[[^]]*\]|.)", "", line)
    for escape, plain in ROFF_ESCAPES:
        line = line.replace(escape, plain)
    return line


def man_statuses(path):
    """The EXIT STATUS section's tagged paragraphs: (status, meaning)."""
    entries, inside, tag_next, current = [], False, False, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith(".SH"):
                inside = line.split(None, 1)[1].strip('"') == "EXIT STATUS"
                continue
            if not inside:
                continue
            if line.startswith(".TP"):
                tag_next = True
            elif tag_next:
                current = [status_key(roff_text(line)), []]
                entries.append(current)
                tag_next = False
            elif line.startswith((".PP", ".IP", ".RS", ".RE")):
                current = None
            elif current is not None:
                current[1].append(roff_text(line))
    return [(status, words(" ".join(text))) for status, text in entries]


def indented_statuses(text, heading):
    """A list after the line `heading`, as --help and README.txt print it: "  STATUS  words"
    with the words going on in lines indented further, up to a blank line."""
    lines = text.splitlines()
    if heading not in lines:
        return None
    entries = []
    for line in lines[lines.index(heading) + 1:]:
        if not line.strip():
            break
        match = re.match(r"^  (\S+)\s+(.*)$", line)
        if match and not line.startswith("    "):
            entries.append([match.group(1), [match.group(2)]])
        elif entries:
            entries[-1][1].append(line)
    return [(status_key(s), words(" ".join(t))) for s, t in entries]


def compare(where, got, expected, problems):
    expected = [(status_key(s), words(m)) for s, m in expected]
    if got is None:
        problems.append(f"{where}: no list of exit statuses found")
        return
    if [s for s, _ in got] != [s for s, _ in expected]:
        problems.append(f"{where}: statuses {[s for s, _ in got]}, expected "
                        f"{[s for s, _ in expected]}")
    for (status, meaning), (want_status, want) in zip(got, expected):
        if status == want_status and meaning != want:
            problems.append(f"{where}: status {status} says\n    {meaning!r}\n  expected\n"
                            f"    {want!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--table", required=True)
    parser.add_argument("--guide", nargs=2, action="append", required=True,
                        metavar=("PROGRAM", "FILE"),
                        help="a program's guide, whose table is under its Exit status heading")
    parser.add_argument("--man", nargs="+", required=True, help="schaltix.1 schaltixctl.1")
    parser.add_argument("--windows-readme", required=True)
    parser.add_argument("--schaltixctl", required=True, help="the built program, for --help")
    a = parser.parse_args()

    table = read_table(a.table)
    problems = []
    if sorted(table) != ["schaltix", "schaltixctl"]:
        problems.append(f"{a.table}: programs {sorted(table)}, expected schaltix, schaltixctl")

    guides = dict(a.guide)
    if sorted(guides) != sorted(table):
        problems.append(f"guides for {sorted(guides)}, expected one for each of {sorted(table)}")
    for program, guide in sorted(guides.items()):
        tables = markdown_tables(guide)
        found = tables.get("Exit status", tables.get("Exit statuses"))
        if program in table:
            compare(f"{guide}, ## Exit status", found, table[program], problems)

    for page in a.man:
        program = re.sub(r"\.1$", "", page.rsplit("/", 1)[-1])
        compare(f"{page}, EXIT STATUS", man_statuses(page), table[program], problems)

    with open(a.windows_readme, encoding="utf-8") as f:
        windows = f.read()
    for program in ("schaltixctl", "schaltix"):
        compare(f"{a.windows_readme}, Exit status of {program}",
                indented_statuses(windows, f"Exit status of {program}"), table[program],
                problems)

    run = subprocess.run([a.schaltixctl, "--help"], capture_output=True, text=True, timeout=30)
    if run.returncode != 0:
        problems.append(f"schaltixctl --help: exit status {run.returncode}")
    compare("schaltixctl --help", indented_statuses(run.stdout, "Exit status:"),
            table["schaltixctl"], problems)

    for problem in problems:
        print("FAIL: " + problem)
    count = sum(len(rows) for rows in table.values())
    print(f"{count} exit statuses in {a.table}; {len(problems)} differences")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
