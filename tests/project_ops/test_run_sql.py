import json
import os
import signal
import threading
import time

import pytest

from ops_support import CUSTOMERS, LATEST, StandInRuns, alive, project
from support.reports import Channel, report, wait_for_report
from zolvane.cli import project as project_module
from zolvane.cli.dbt.dialect import DBTDialect, DBTVersion


def test_run_sql_of_models_with_real_dbt(shop_db):
    proj = project(shop_db)
    os.remove(proj.run_results_path)
    out, err, ok = proj.generate_run_sql_files([LATEST, "model.shop.gone", CUSTOMERS], write_json=False)
    outcomes = json.loads(out)
    assert outcomes == {LATEST: True, "model.shop.gone": False, CUSTOMERS: True}
    assert (err, ok) == ("", False)
    for node in (LATEST, CUSTOMERS):
        path = proj.get_compiled_sql_path(node, get_run_sql=True)
        with open(path) as f:
            assert "create" in f.read().lower()
    assert not os.path.exists(proj.run_results_path)  # the runs were told to write no JSON artifacts


@pytest.fixture
def scripted(shop_copy, tmp_path):
    """A project whose dbt runs are the scripted stand-ins of ops_support, acting by node name in the children."""
    proj = StandInRuns(dbt_root_path=str(shop_copy), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8)
    proj.mount_manifest()
    control = tmp_path / "control"
    control.mkdir()
    proj.log = str(control / "children")
    proj.behaviour = {}

    def children():
        log = control / "children"
        rows = [line.split(" ", 2) for line in log.read_text().splitlines()] if log.exists() else []
        return [(int(pid), overlap == "True", json.loads(command)) for pid, overlap, command in rows]

    yield proj, control, children
    for pid, _, _ in children():  # a failing test may leave a child behind
        if alive(pid):
            os.kill(pid, signal.SIGKILL)


class PollReporting:
    """The `time` module of the project code, except that its first `sleep` reports `line` to the channel at `path`:
    the project waits for a child's file with `sleep` only once its first wait for the child is over."""

    def __init__(self, line, path):
        self._line, self._path = line, path

    def sleep(self, seconds):
        if self._line:
            report(self._line, self._path)
            self._line = None
        time.sleep(seconds)

    def __getattr__(self, name):
        return getattr(time, name)


def release_when_first_wait_is_over(proj, control, name, monkeypatch):
    """Lets the child of `name` write its file once the project has ended its first wait for that child and polls."""
    reports = Channel.named(control / "reports")
    proj.reports = reports.path
    monkeypatch.setattr(project_module, "time", PollReporting("polling", reports.path))

    def release():
        with reports:
            wait_for_report(reports, f"started {name}")
            # The wait that the code under test gives the child is what this test is about: it must be over.
            wait_for_report(reports, "polling")
            report("release", str(control / f"release.{name}"))

    thread = threading.Thread(target=release, daemon=True)
    thread.start()
    return thread


@pytest.mark.parametrize(
    "first, second, time_limit, outcomes",
    [
        # a child that ends is judged by its file at once, however long the limit
        ("writes", "writes", 30, {LATEST: True, CUSTOMERS: True}),
        ("fails", "writes", 30, {LATEST: False, CUSTOMERS: True}),
        # the file appears after the first wait while the child still runs: found by the polling, child stopped
        ("late", "writes", 5, {LATEST: True, CUSTOMERS: True}),
        # neither ends nor writes, deaf to SIGTERM: given up on and killed before the next child starts
        ("hangs", "fails", 0.2, {LATEST: False, CUSTOMERS: False}),
    ],
)
def test_each_child_is_judged_by_its_file_and_gone_before_the_next(scripted, monkeypatch, first, second, time_limit,
                                                                   outcomes):
    proj, control, children = scripted
    proj.behaviour = {"latest_orders": first, "customers": second}
    releaser = release_when_first_wait_is_over(proj, control, "latest_orders", monkeypatch) if first == "late" else None
    out, err, success = proj.generate_run_sql_files([LATEST, CUSTOMERS], time_limit=time_limit, time_increment=0.05)
    assert (json.loads(out), err, success) == (outcomes, "", all(outcomes.values()))
    rows = children()
    assert [command[-1] for _, _, command in rows] == ["latest_orders", "customers"]
    assert not any(overlap for _, overlap, _ in rows)
    assert not any(alive(pid) for pid, _, _ in rows)
    if releaser:
        releaser.join()


def test_stale_run_sql_is_removed_first(scripted):
    proj, _, _ = scripted
    path = proj.get_compiled_sql_path(LATEST, get_run_sql=True)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("select 'stale'")
    proj.behaviour = {"latest_orders": "fails"}
    assert proj.generate_run_sql_files([LATEST], time_limit=30)[2] is False
    assert not os.path.exists(path)


@pytest.mark.parametrize("update_manifest", [True, False])
def test_child_command_and_manifest_update(scripted, update_manifest):
    proj, _, children = scripted
    out, _, ok = proj.generate_run_sql_files([LATEST], False, True, 2, 2, update_manifest=update_manifest,
                                             prevent_recursion=True, time_limit=30)
    # One id is handled alone, whatever the depths.
    assert json.loads(out) == {LATEST: True} and ok
    assert [command for _, _, command in children()] == [["run", "-f", "-s", "latest_orders"]]
    # The manifest that the child's run wrote is read again only when asked for.
    assert ("run_by" in proj.manifest.get("metadata", {})) is update_manifest


def test_every_manifest_node_when_none_are_given(scripted):
    proj, _, _ = scripted
    out, _, ok = proj.generate_run_sql_files(time_limit=30)
    outcomes = json.loads(out)
    assert list(outcomes) == list(proj.manifest["nodes"]) and not ok
    assert {n.split(".")[0] for n, v in outcomes.items() if not v} == {"analysis", "seed", "test"}
    assert all(v for n, v in outcomes.items() if n.startswith("model."))


def test_empty_manifest(scripted):
    proj, _, children = scripted
    with open(proj.manifest_path, "w") as f:
        f.write('{"nodes": {}}')
    assert proj.generate_run_sql_files() == ("{}", "", True)
    assert children() == []
