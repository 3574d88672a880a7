"""Lineage over worker processes: the same bytes as one process, records for lost models, Ctrl-C, small runs."""
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import threading
import time

import networkx as nx
import pytest

import conftest as suite
from zolvane.cli.dbt.dialect import DBTDialect, DBTVersion
from zolvane.cli.lineage.lineage import get_lineage
from zolvane.cli.project import DBTProject

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench"
GENERATED_MODELS = 200


def open_project(root):
    return DBTProject(dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8,
                      dbt_profiles_dir=str(root), manifest_req=True, catalog_req=True)


def as_bytes(result):
    """The lineage result as the command prints it."""
    col, table, errors, paths = result
    return json.dumps({"original_file_paths": paths, "lineage": col, "table_lineage": table,
                       "errors": [e.to_dict() for e in errors]})


@pytest.fixture(scope="module")
def shop_with_records(shop_built, tmp_path_factory):
    """The built shop with models that leave records: a column cycle, a pivot, SQL that sqlglot cannot parse, a
    column no source has, an empty model (dbt writes no compiled file for it). They are compiled, not built, so
    the catalog does not know them."""
    root = shutil.copytree(shop_built, tmp_path_factory.mktemp("records") / "shop")
    marts = root / "models" / "marts"
    (marts / "order_pairs.sql").write_text(
        "with recursive pairs(a, b, depth) as (\n"
        "    select order_id, customer_id, 1 from {{ ref('stg_orders') }}\n"
        "    union all\n"
        "    select b, a, depth + 1 from pairs where depth < 2\n"
        ")\nselect a, b from pairs\n")
    (marts / "status_pivot.sql").write_text("pivot {{ ref('stg_orders') }} on status using count(*)\n")
    (marts / "broken.sql").write_text("select order_id from {{ ref('stg_orders') }} where ((\n")
    (marts / "ambiguous.sql").write_text(
        "select o.order_id, mystery from {{ ref('stg_orders') }} o join {{ ref('stg_payments') }} p\n"
        "    on o.order_id = p.order_id\n")
    (marts / "empty.sql").write_text("")
    suite.run_dbt(root, "compile")
    return root


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    """A generated dbt-duckdb project of a few hundred models (bench/generate.py), built empty and documented:
    compiled SQL and a catalog of every relation."""
    root = tmp_path_factory.mktemp("generated") / "project"
    subprocess.run([sys.executable, str(BENCH / "generate.py"), str(GENERATED_MODELS), str(root)], check=True)
    for step in (["build", "--empty"], ["docs", "generate"]):
        suite.run_dbt(root, *step)
    return root


@pytest.fixture
def started(monkeypatch):
    """The processes started through subprocess.Popen while the test runs."""
    processes = []

    class Recorded(subprocess.Popen):
        def __init__(self, args, *rest, **kwargs):
            super().__init__(args, *rest, **kwargs)
            processes.append(self)

    monkeypatch.setattr(subprocess, "Popen", Recorded)
    return processes


def workers(processes):
    return [p for p in processes if "_lineage_worker" in p.args]


def over(monkeypatch, workers="2", least="0"):
    """Settings that take every run to two workers, whatever the machine's cores."""
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {0, 1})
    monkeypatch.setenv("ZOLVANE_LINEAGE_WORKERS", workers)
    monkeypatch.setenv("ZOLVANE_LINEAGE_PARALLEL_MIN_MODELS", least)


def model_ids(root):
    manifest = json.loads((root / "target" / "manifest.json").read_text())
    return [k for k, v in manifest["nodes"].items() if v["resource_type"] == "model"]


SHOP_CASES = [
    pytest.param((None, 0, 1, []), id="whole-project-every-kind"),
    pytest.param((None, 0, 1, ["as_is", "filter"]), id="whole-project-filtered"),
    pytest.param((["model.shop.customers", "model.shop.order_pairs", "model.shop.status_pivot"], 2, 1,
                  ["transform", "join_key"]), id="selection"),
]


@pytest.mark.parametrize("call", SHOP_CASES)
def test_shop_same_bytes_as_one_process(shop_with_records, started, monkeypatch, call):
    proj = open_project(shop_with_records)
    monkeypatch.setenv("ZOLVANE_LINEAGE_WORKERS", "1")
    serial = as_bytes(get_lineage(proj, *call))
    over(monkeypatch)
    assert as_bytes(get_lineage(proj, *call)) == serial
    assert len(workers(started)) == 2
    kinds = {e["type"] for e in json.loads(serial)["errors"]}
    if call[0] is None:
        assert kinds == {"CycleError", "MiscellaneousError", "ParseError", "OptimizeError", "FileNotFoundError"}


@pytest.fixture(scope="module")
def generated_serial(generated):
    """The generated project's whole-project lineage with every kind, in one process."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("ZOLVANE_LINEAGE_WORKERS", "1")
        return as_bytes(get_lineage(open_project(generated), None, 0, 1, []))


def test_generated_project_same_bytes_as_one_process(generated, generated_serial, started, monkeypatch):
    over(monkeypatch)
    assert as_bytes(get_lineage(open_project(generated), None, 0, 1, [])) == generated_serial
    assert len(workers(started)) == 2
    out = json.loads(generated_serial)
    assert len(out["lineage"]["links"]) > 10_000 and not out["errors"]
    # The column graph is written without networkx; networkx reads it back and writes the very same data.
    assert nx.node_link_data(nx.node_link_graph(out["lineage"], edges="links"), edges="links") == out["lineage"]


def test_generated_project_selection_with_filters(generated, started, monkeypatch):
    proj = open_project(generated)
    marts = [i for i in model_ids(generated) if ".stg_" not in i][-12:]
    call = (marts, 2, 1, ["filter", "group_by", "join_key"])
    monkeypatch.setenv("ZOLVANE_LINEAGE_WORKERS", "1")
    serial = as_bytes(get_lineage(proj, *call))
    over(monkeypatch)
    assert as_bytes(get_lineage(proj, *call)) == serial
    assert workers(started)


def links_by_target(out, left_out=None):
    return sorted((l["source"], l["target"], sorted(l["ntype"])) for l in out["lineage"]["links"]
                  if left_out is None or not l["target"].startswith(left_out + "."))


def test_a_worker_that_dies_costs_only_the_model_it_was_on(generated, generated_serial, started, monkeypatch):
    over(monkeypatch)

    def kill_first_worker():
        deadline = time.monotonic() + 60
        while not workers(started) and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(1.5)  # it imports, takes the context and is well into its models
        os.kill(workers(started)[0].pid, signal.SIGKILL)

    killer = threading.Thread(target=kill_first_worker)
    killer.start()
    result = get_lineage(open_project(generated), None, 0, 1, [])
    killer.join()

    out, serial = json.loads(as_bytes(result)), json.loads(generated_serial)
    lost = [e for e in out["errors"] if "ended unexpectedly" in e["msg"]]
    assert len(lost) <= 1 and len(out["errors"]) == len(lost)
    if not lost:  # it was killed between two shares: nothing was lost
        assert out == serial
        return
    [record] = lost
    assert record["type"] == "MiscellaneousError" and "killed by signal 9 (SIGKILL)" in record["msg"]
    assert record["node_id"] in model_ids(generated) and record["context"]["sql"]
    # Every other model's edges are there, and none of the lost one's.
    assert links_by_target(out) == links_by_target(serial, left_out=record["node_id"])
    assert links_by_target(out) != links_by_target(serial)


@pytest.mark.parametrize("executable", ["/nonexistent/python", "/bin/false"])
def test_no_worker_can_start_this_process_does_the_work(shop_with_records, monkeypatch, executable):
    proj = open_project(shop_with_records)
    monkeypatch.setenv("ZOLVANE_LINEAGE_WORKERS", "1")
    serial = as_bytes(get_lineage(proj, None, 0, 1, []))
    over(monkeypatch)
    monkeypatch.setattr(sys, "executable", executable)
    assert as_bytes(get_lineage(proj, None, 0, 1, [])) == serial


@pytest.mark.parametrize("settings, started_workers", [
    ({}, 0),  # the shop's dozen models are below the default threshold
    ({"ZOLVANE_LINEAGE_PARALLEL_MIN_MODELS": "3"}, 2),
    ({"ZOLVANE_LINEAGE_PARALLEL_MIN_MODELS": "3", "ZOLVANE_LINEAGE_WORKERS": "1"}, 0),
    ({"ZOLVANE_LINEAGE_PARALLEL_MIN_MODELS": "500"}, 0),
])
def test_small_runs_stay_in_this_process(shop_built, started, monkeypatch, settings, started_workers):
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {0, 1})
    for name, value in settings.items():
        monkeypatch.setenv(name, value)
    get_lineage(open_project(shop_built), ["model.shop.customers"], 2, 1, [])
    assert len(workers(started)) == started_workers


@pytest.mark.parametrize("name, value", [("ZOLVANE_LINEAGE_WORKERS", "0"), ("ZOLVANE_LINEAGE_WORKERS", "all"),
                                         ("ZOLVANE_LINEAGE_PARALLEL_MIN_MODELS", "-1")])
def test_bad_settings_are_named(shop_built, monkeypatch, name, value):
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {0, 1})
    monkeypatch.setenv(name, value)
    with pytest.raises(ValueError, match=f"^{name} must be a whole number of at least [01], not '{value}'$"):
        get_lineage(open_project(shop_built), None, 0, 1, [])


def children(pid):
    """Processes whose parent is `pid`, by their /proc/<pid>/stat."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(entry.name))
    return found


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one core: the command keeps to one process")
def test_ctrl_c_stops_every_worker(generated):
    env = {**os.environ, "DBT_PROFILES_DIR": str(generated), "ZOLVANE_LINEAGE_WORKERS": "2",
           "ZOLVANE_LINEAGE_PARALLEL_MIN_MODELS": "0"}
    command = [sys.executable, "-m", "zolvane", "lineage", *model_ids(generated), "--project-dir", str(generated),
               "--target-dir", str(generated / "target"), "--dialect", "duckdb", "--version", "1.8",
               "--predecessor-depth", "1", "--successor-depth", "0"]
    with subprocess.Popen(command, env=env, cwd=generated, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as cli:
        deadline = time.monotonic() + 60
        while len(found := children(cli.pid)) < 2 and cli.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(found) == 2, "the workers did not start"
        time.sleep(1)
        cli.send_signal(signal.SIGINT)
        stdout, stderr = cli.communicate(timeout=60)
    assert cli.returncode == 1 and b"Aborted" in stderr and not stdout
    assert not [pid for pid in found if pathlib.Path(f"/proc/{pid}").exists()]
