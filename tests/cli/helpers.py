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


def in_manifest_write(stay):
    """Code for a held child that calls `stay("writing manifest.json")` (its `pause` or its `hold`) once dbt, in the
    command's process, has written the first piece of its first manifest."""
    return f"""
import json

dump = json.dump
written = []


class StayAfterFirstPiece:
    def __init__(self, file):
        self.file = file

    def write(self, piece):
        self.file.write(piece)
        if not written:
            written.append(True)
            self.file.flush()
            {stay}("writing manifest.json")


def held_dump(obj, fp, *args, **kwargs):
    if isinstance(obj, dict) and "parent_map" in obj:
        fp = StayAfterFirstPiece(fp)
    return dump(obj, fp, *args, **kwargs)


json.dump = held_dump
"""
