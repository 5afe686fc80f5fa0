"""What a case expects of one build."""

import dataclasses

from cases import CARD_DEVICE

BUILDS = ("wine",)

def _filled(case, device):
    def fill(text):
        return text.replace(CARD_DEVICE, device)

    box = case.box and dataclasses.replace(
        case.box, text=case.box.text.replace(CARD_DEVICE.encode(), device.encode()))
    return dataclasses.replace(case, args=tuple(map(fill, case.args)),
                               opens=tuple((fill(path), ok) for path, ok in case.opens), box=box)


def for_build(case, build, device):
    """The case as `build` must pass it, with the card's device (None without a card) in
    place of CARD_DEVICE."""
    case = dataclasses.replace(case, **case.per_build.get(build, {}))
    return _filled(case, device) if device else case
