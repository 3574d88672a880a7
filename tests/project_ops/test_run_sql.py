import json
import os
import time

import pytest

from ops_support import CUSTOMERS, LATEST, StandInRuns, alive, project
from zolvane.cli.dbt.dialect import DBTDialect, DBTVersion
from zolvane.cli.project import DBTProject


def test_run_sql_of_models_with_real_dbt(shop_db):
    proj = project(shop_db)
    out, err, ok = proj.generate_run_sql_files([LATEST, "model.shop.gone", CUSTOMERS])
    outcomes = json.loads(out)
    assert outcomes == {LATEST: True, "model.shop.gone": False, CUSTOMERS: True}
    assert (err, ok) == ("", False)
    for node in (LATEST, CUSTOMERS):
        path = proj.get_compiled_sql_path(node, get_run_sql=True)
        with open(path) as f:
            assert "create" in f.read().lower()


@pytest.fixture
def fake_runs(shop_copy, tmp_path):
    """A project whose dbt runs are stand-ins that act by node name, in the child."""
    proj = StandInRuns(dbt_root_path=str(shop_copy), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8)
    proj.mount_manifest()
    proj.log = str(tmp_path / "children")
    proj.behaviour = {}

    def children():
        rows = [line.split(" ", 2) for line in open(proj.log).read().splitlines()] if os.path.exists(proj.log) else []
        return [(int(pid), overlap == "True", json.loads(call)) for pid, overlap, call in rows]

    return proj, proj.behaviour, children


@pytest.mark.parametrize(
    "what, ok",
    [("writes", True), ("fails", False), ("late", True), ("hangs", False)],
)
def test_each_child_is_judged_by_its_file_and_gone_before_the_next(fake_runs, what, ok):
    proj, behaviour, children = fake_runs
    behaviour["latest_orders"] = what
    started = time.monotonic()
    out, err, success = proj.generate_run_sql_files([LATEST, CUSTOMERS], time_limit=0.2, time_increment=0.05)
    assert time.monotonic() - started < 10
    assert json.loads(out) == {LATEST: ok, CUSTOMERS: True} and success is ok and err == ""
    rows = children()
    assert sorted(r[2][0][-1] for r in rows) == ["customers", "latest_orders"]
    assert not any(overlap for _, overlap, _ in rows)
    assert not any(alive(pid) for pid, _, _ in rows)


def test_stale_run_sql_is_removed_first(fake_runs):
    proj, behaviour, children = fake_runs
    path = proj.get_compiled_sql_path(LATEST, get_run_sql=True)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("select 'stale'")
    behaviour["latest_orders"] = "fails"
    assert proj.generate_run_sql_files([LATEST], time_limit=0.2, time_increment=0.05)[2] is False
    assert not os.path.exists(path)


def test_child_command_and_options(fake_runs, monkeypatch):
    proj, behaviour, children = fake_runs
    seen = []
    # On the class: what the children get is a pickled copy of the project, which a patched instance spoils.
    monkeypatch.setattr(StandInRuns, "mount_manifest",
                        lambda self, **kw: seen.append(kw) or DBTProject.mount_manifest(self, **kw))
    out, _, ok = proj.generate_run_sql_files([LATEST], False, True, 2, 2, update_manifest=True, prevent_recursion=True,
                                             time_limit=0.2, time_increment=0.05)
    assert json.loads(out) == {LATEST: True} and ok
    assert [r[2] for r in children()] == [[["run", "-f", "-s", "latest_orders"], False, True, True]]
    forced = [kw for kw in seen if kw.get("force_run") or kw.get("force_read")]
    assert forced == [{"force_run": True}, {"force_read": True}]


def test_every_manifest_node_when_none_are_given(fake_runs):
    proj, behaviour, children = fake_runs
    out, _, ok = proj.generate_run_sql_files(time_limit=0.2, time_increment=0.05)
    outcomes = json.loads(out)
    assert list(outcomes) == list(proj.manifest["nodes"]) and not ok
    assert {n.split(".")[0] for n, v in outcomes.items() if not v} == {"analysis", "seed", "test"}
    assert all(v for n, v in outcomes.items() if n.startswith("model."))


def test_empty_manifest(fake_runs):
    proj, _, children = fake_runs
    proj.dbt_parse = lambda: None
    with open(proj.manifest_path, "w") as f:
        f.write('{"nodes": {}}')
    assert proj.generate_run_sql_files() == ("{}", "", True)
    assert children() == []
