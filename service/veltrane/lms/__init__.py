"""Model access. Inside the desktop program the built-in `ondrix` module is published here as
`veltrane.lms.ondrix`; elsewhere it is absent."""

import sys


def ondrix():
    """The built-in LLM module, or None when this process does not have it."""
    return sys.modules.get("veltrane.lms.ondrix")
