import os
import subprocess
import sys

RUNNER_OPTIONS = ["--org-id", "org-1", "--github-token", "ghs_local_test_token", "--token", "cloud-token"]


def run_runner(command, cwd, env, options=RUNNER_OPTIONS):
    """Runs `python -m zolvane ci|refresh` as a CI job does: settings in the environment, log lines out."""
    return subprocess.run(
        [sys.executable, "-m", "zolvane", command, *options],
        cwd=cwd,
        capture_output=True,
        text=True,
        env={**os.environ, **env},
        timeout=600,
    )


def in_order(lines, expected):
    """True when `expected` occurs in `lines` in this order (other lines may stand between)."""
    remaining = iter(lines)
    return all(any(line == wanted for line in remaining) for wanted in expected)
