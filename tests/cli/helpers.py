import os
import subprocess
import sys

PROJECT_OPTIONS = ["--project-dir", "proj", "--target-dir", "tgt", "--dialect", "duckdb", "--version", "1.8"]


def run_cli(*args, env=None, timeout=120):
    """Runs `python -m zolvane` as a process, as a calling tool does."""
    return subprocess.run(
        [sys.executable, "-m", "zolvane", *args],
        capture_output=True,
        text=True,
        env={**os.environ, **(env or {})},
        timeout=timeout,
    )
