"""One case from start to end on one build: a fresh work directory, the card, the program,
and then every check."""

import os
import shutil

import card
import checks
from expected import for_build


def run(case, build, runner, card_program, work):
    """The case as this build must pass it, what was seen, and every difference."""
    # Nothing of an earlier run may remain: a watcher would read its trace.
    shutil.rmtree(work, ignore_errors=True)
    cwd = os.path.join(work, "cwd")
    os.makedirs(cwd)
    for name in case.cwd_files:
        open(os.path.join(cwd, name), "w").close()
    card_log = os.path.join(work, "card.log")

    running = card.start(card_program, case.card, card_log) if case.card.link else None
    device = running.device if running else None
    drawing = ""
    try:
        expected = for_build(case, build, device)
        seen = runner.run(expected, device, cwd, work)
    finally:
        if running:
            drawing = card.stop(running)
    seen.drawing = drawing
    if running:
        seen.frames, seen.partial = card.read_log(card_log)
    return expected, seen, checks.check(expected, seen) + runner.check(expected, seen)
