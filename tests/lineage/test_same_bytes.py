"""Whole-project lineage comes out byte for byte the same from run to run, whatever the hash seed and whether
the models go over worker processes or not."""
import json
import subprocess

import pytest

from .conftest import lineage_command, needs_two_cores, whole_project_lineage


@pytest.mark.parametrize("project", ["shop", "bakery"])
def test_whole_project_same_bytes_whatever_the_hash_seed(request, project):
    root = request.getfixturevalue(f"{project}_built")
    first = whole_project_lineage(root, "1")
    assert whole_project_lineage(root, "2") == first
    assert whole_project_lineage(root, "3", workers=True) == first


@needs_two_cores
def test_the_command_gives_the_same_bytes_on_every_road(bakery_built, worker_notes):
    """The `lineage` command on every model of the example project: each model prepared before the first is
    walked, each prepared and walked in turn in the command's process, and over the two workers it starts first
    thing; each run with its own hash seed."""
    hook, notes, _ = worker_notes
    outputs = []
    for seed, road in enumerate([{"ZOLVANE_LINEAGE_PARALLEL_MIN_MODELS": "1000"},
                                 {"ZOLVANE_LINEAGE_WORKERS": "1"},
                                 hook], start=1):
        done = subprocess.run(**lineage_command(bakery_built, {"PYTHONHASHSEED": str(seed), **road}), timeout=600)
        assert done.returncode == 0, done.stderr.decode()[-3000:]
        outputs.append(done.stdout)
    assert outputs[1] == outputs[0] and outputs[2] == outputs[0]
    assert json.loads(outputs[0])["stdout"]["lineage"]["links"]
    assert list(notes.glob("running.*"))  # the workers had the models
