"""The lines of the README's "Using it" run as written: one after the other in one shell, as a user pastes them,
from a folder that holds a built copy of the example project (so the repository stays as it is)."""
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys

import zolvane
from support.dbt_projects import copy_project, run_dbt

REPO = pathlib.Path(__file__).resolve().parents[2]
# The commands that need what a test has not: the package index (install-dbt, which also changes the environment's
# dbt packages), the cloud service and GitHub (ci, refresh). The README says so beside them.
OUTSIDE_SERVICES = ("install-dbt", "ci", "refresh")


def using_it_lines():
    text = (REPO / "README.md").read_text()
    section = text.split("\n## Using it\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"^```\n(.*?)^```$", section, re.S | re.M)
    return [line for block in blocks for line in block.splitlines()]


def zolvane_command(line):
    """The command a line gives zolvane (`lineage`, `--version`, ...), or None for a line of the shell's own."""
    found = re.search(r"\.venv/bin/zolvane (\S+)", line)
    return found.group(1) if found else None


def error_records(value):
    """Every record under an `errors` key of a command's output ("Node not found", a model's error, ...)."""
    if isinstance(value, dict):
        return [r for key, v in value.items() for r in (v if key == "errors" else error_records(v))]
    if isinstance(value, list):
        return [r for v in value for r in error_records(v)]
    return []


def fault(line, status, out):
    """What is wrong with a line's outcome, or None: each ends with status 0; a command prints its envelope of
    success without an error record, but write-yaml prints nothing and --version the version."""
    if status != 0:
        return f"status {status}"
    command = zolvane_command(line)
    if command is None:
        return None
    if command == "write-yaml":
        return None if out == "" else f"output {out!r}"
    if command == "--version":
        return None if out.startswith("Zolvane CLI Version: ") else f"output {out!r}"
    try:
        envelope = json.loads(out)
    except json.JSONDecodeError:
        return f"no envelope: {out[:500]!r}"
    if envelope["success"] is not True:
        return f"success {envelope['success']!r}: {envelope['stderr'][-2000:]}"
    records = error_records(envelope["stdout"])
    return f"error records {records}" if records else None


def project_files(project):
    """The text of each file of an example project that git keeps (not its target/, logs/, DuckDB file or its lock)."""
    kept = [path for path in project.rglob("*") if path.is_file() and path.relative_to(project).parts[0] not in
            ("target", "logs") and not path.name.endswith((".duckdb", ".duckdb.wal", ".duckdb.zolvane.lock"))]
    return {str(path.relative_to(project)): path.read_text() for path in kept}


def test_the_lines_of_using_it_run_as_written(tmp_path):
    lines = [line for line in using_it_lines() if zolvane_command(line) not in OUTSIDE_SERVICES]
    root = tmp_path / "repository"
    example = copy_project(REPO / "examples" / "bakery", root / "examples" / "bakery")
    run_dbt(example, "seed")
    run_dbt(example, "run")
    # The README's .venv/bin/zolvane, as the package under test: `python -m zolvane` does the same.
    program = root / ".venv" / "bin" / "zolvane"
    program.parent.mkdir(parents=True)
    program.write_text(f'#!/bin/sh\nexec "{sys.executable}" -m zolvane "$@"\n')
    program.chmod(0o755)
    package = str(pathlib.Path(zolvane.__file__).parent.parent)
    (tmp_path / "tmp").mkdir()
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [package, os.environ.get("PYTHONPATH")])),
           "TMPDIR": str(tmp_path / "tmp")}

    outcomes = tmp_path / "outcomes"
    outcomes.mkdir()
    # Each line evaluated on its own: one that the shell cannot read fails alone, and what it sets stays set.
    script = "".join(f"eval {shlex.quote(line)} >{outcomes}/{n}.out 2>{outcomes}/{n}.err\n"
                     f"echo $? >{outcomes}/{n}.status\n" for n, line in enumerate(lines))
    subprocess.run(["bash", "-c", script], cwd=root, env=env, stdin=subprocess.DEVNULL, timeout=1800, check=True)

    faults = []
    for n, line in enumerate(lines):
        status = int((outcomes / f"{n}.status").read_text())
        found = fault(line, status, (outcomes / f"{n}.out").read_text())
        if found:
            faults.append(f"{line}\n    {found}\n    {(outcomes / f'{n}.err').read_text()[-2000:]}")
    assert lines and not faults, "\n".join(faults)
    # Nothing that git keeps changed in the example: the pull request's tree is a copy.
    assert project_files(example) == project_files(REPO / "examples" / "bakery")
