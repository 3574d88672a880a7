"""Children that file modes bind: run as root, the tests would pass every mode check, so a child whose test needs a
folder it may not list or write runs without the capabilities that let root pass them."""
import functools
import os
import shutil
import subprocess

import pytest

# The capabilities that let root read, list and write whatever the modes say.
MODE_OVERRIDES = "-dac_override,-dac_read_search"


@functools.cache
def _prefix():
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    prefix = [setpriv, "--bounding-set", MODE_OVERRIDES] if setpriv else None
    if prefix is None or subprocess.run([*prefix, "true"], capture_output=True).returncode != 0:
        return None
    return prefix


def bound_by_modes():
    """The command prefix that runs a child bound by file modes; skips the test where none can be made (root
    without the right to drop its capabilities)."""
    prefix = _prefix()
    if prefix is None:
        pytest.skip("root cannot be bound by file modes here")
    return prefix
