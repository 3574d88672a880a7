"""Children that file modes bind: run as root, the tests would pass every mode check, so a child whose test needs a
folder it may not list or write runs without the capabilities that let root pass them (and, where a test needs it,
without the one that lets root give a file any owner)."""
import functools
import os
import shutil
import subprocess

import pytest

# The capabilities that let root read, list and write whatever the modes say.
MODE_OVERRIDES = "-dac_override,-dac_read_search"
# The capability that lets root give a file any owner and group.
OWNER_OVERRIDE = "-chown"


@functools.cache
def _prefix(dropped):
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    prefix = [setpriv, "--bounding-set", dropped] if setpriv else None
    if prefix is None or subprocess.run([*prefix, "true"], capture_output=True).returncode != 0:
        return None
    return prefix


def bound_by_modes(owners_too=False):
    """The command prefix that runs a child bound by file modes, and with `owners_too` also bound as a user who is
    not root in what owner and group it may give a file (its own, a group it is in); skips the test where none can
    be made (root without the right to drop its capabilities)."""
    prefix = _prefix(MODE_OVERRIDES + ("," + OWNER_OVERRIDE if owners_too else ""))
    if prefix is None:
        pytest.skip("root cannot be bound by file modes here")
    return prefix
