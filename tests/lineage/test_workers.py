"""Lineage over worker processes: the same bytes as one process, records for lost models, Ctrl-C, small runs."""
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys

import networkx as nx
import pytest

from support import dbt_projects as suite
from support.reports import wait_for_report
from support.stopped_children import HeldChild, kill, process_tree, survivors
from zolvane.cli.dbt.dialect import DBTDialect, DBTVersion
from zolvane.cli.lineage.lineage import get_lineage
from zolvane.cli.project import DBTProject
from .conftest import lineage_command, lineage_options, model_ids, needs_two_cores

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
    column no source has, an empty model (dbt writes no compiled file for it), some with comments, which a record's
    SQL keeps; and one whose compiled file is empty, which leaves none. They are compiled, not built, so the catalog
    does not know them."""
    root = shutil.copytree(shop_built, tmp_path_factory.mktemp("records") / "shop")
    marts = root / "models" / "marts"
    (marts / "order_pairs.sql").write_text(
        "-- each order and its customer, both ways round\n"
        "with recursive pairs(a, b, depth) as (\n"
        "    select order_id /* the order */, customer_id, 1 from {{ ref('stg_orders') }}\n"
        "    union all\n"
        "    select b, a, depth + 1 from pairs where depth < 2\n"
        ")\nselect a, b from pairs\n")
    (marts / "status_pivot.sql").write_text("pivot {{ ref('stg_orders') }} on status using count(*)\n")
    (marts / "broken.sql").write_text("select order_id from {{ ref('stg_orders') }} where ((\n")
    (marts / "ambiguous.sql").write_text(
        "select o.order_id, mystery -- not in either\nfrom {{ ref('stg_orders') }} o join {{ ref('stg_payments') }} p\n"
        "    on o.order_id = p.order_id\n")
    (marts / "empty.sql").write_text("")
    (marts / "blank.sql").write_text("")
    suite.run_dbt(root, "compile")
    (root / "target" / "compiled" / "shop" / "models" / "marts" / "blank.sql").write_text("")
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
    # Enough models for the workers' road, but one worker: that road in this process.
    monkeypatch.setenv("ZOLVANE_LINEAGE_PARALLEL_MIN_MODELS", "0")
    assert as_bytes(get_lineage(proj, *call)) == serial
    assert not workers(started)
    over(monkeypatch)
    assert as_bytes(get_lineage(proj, *call)) == serial
    assert len(workers(started)) == 2
    errors = json.loads(serial)["errors"]
    if call[0] is None:
        assert {e["type"] for e in errors} == {"CycleError", "MiscellaneousError", "ParseError", "OptimizeError",
                                              "FileNotFoundError"}
        assert "model.shop.blank" not in {e["node_id"] for e in errors}


@pytest.fixture(scope="module")
def generated_serial(generated):
    """The generated project's whole-project lineage with every kind, every model prepared by `polyparse`."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("ZOLVANE_LINEAGE_PARALLEL_MIN_MODELS", str(10 * GENERATED_MODELS))
        return as_bytes(get_lineage(open_project(generated), None, 0, 1, []))


@pytest.mark.parametrize("worker_count, processes", [("1", 0), ("2", 2)])
def test_generated_project_same_bytes_as_one_process(generated, generated_serial, started, monkeypatch,
                                                      worker_count, processes):
    over(monkeypatch, workers=worker_count)
    assert as_bytes(get_lineage(open_project(generated), None, 0, 1, [])) == generated_serial
    assert len(workers(started)) == processes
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


def test_a_failing_sql_lookup_fails_the_call_as_in_one_process(shop_built, tmp_path, monkeypatch):
    """Two models whose compiled SQL cannot be read: the call fails on the first in manifest order, where one
    process that looks every model up first meets it, although the lineage order reads the other first."""
    root = shutil.copytree(shop_built, tmp_path / "shop")
    for model in ("intermediate/int_order_payments", "marts/order_history"):  # in manifest order
        compiled = root / "target" / "compiled" / "shop" / "models" / f"{model}.sql"
        compiled.unlink()
        compiled.mkdir()  # there, yet no file: an error that passes
    failures = []
    for workers, least in [("1", "32"), ("1", "0"), ("2", "0")]:  # every model first, in turn, over workers
        over(monkeypatch, workers, least)
        with pytest.raises(IsADirectoryError) as raised:
            get_lineage(open_project(root), None, 0, 1, [])
        failures.append(str(raised.value))
    assert failures == [failures[0]] * 3 and failures[0].endswith("int_order_payments.sql'")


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


@pytest.mark.parametrize("name, value, limit", [
    ("ZOLVANE_LINEAGE_WORKERS", "0", "at least 1"),
    ("ZOLVANE_LINEAGE_WORKERS", "all", "at least 1"),
    ("ZOLVANE_LINEAGE_WORKERS", "9" * 30, "at most 9223372036854775807"),
    ("ZOLVANE_LINEAGE_PARALLEL_MIN_MODELS", "-1", "at least 0"),
    ("ZOLVANE_LINEAGE_PARALLEL_MIN_MODELS", str(2**63), "at most 9223372036854775807"),
    ("ZOLVANE_LINEAGE_WORKER_TIMEOUT", "0", "at least 1"),
    ("ZOLVANE_LINEAGE_WORKER_TIMEOUT", "soon", "at least 1"),
    ("ZOLVANE_LINEAGE_WORKER_TIMEOUT", str(2**64), "at most 9223372036854775807"),
])
def test_bad_settings_are_named(shop_built, monkeypatch, name, value, limit):
    over(monkeypatch)
    monkeypatch.setenv(name, value)
    with pytest.raises(ValueError, match=f"^{name} must be a whole number of {limit}, not '{value}'$"):
        get_lineage(open_project(shop_built), None, 0, 1, [])


def test_an_interrupt_while_closing_a_worker_connection_is_not_lost(shop_with_records, started, monkeypatch):
    over(monkeypatch)
    real_close, interrupted = socket.socket.close, []

    def close(self):
        if not interrupted and not self.getblocking():  # an end this process keeps, once the work is done
            interrupted.append(self)
            raise KeyboardInterrupt
        real_close(self)

    monkeypatch.setattr(socket.socket, "close", close)
    with pytest.raises(KeyboardInterrupt):
        get_lineage(open_project(shop_with_records), None, 0, 1, [])
    assert interrupted and workers(started)
    assert all(p.poll() is not None for p in workers(started))


# Child processes: the shop's lineage over two workers, in a process whose state a test changes first.
OPEN_SHOP = """
import json, os, signal, subprocess, sys
from zolvane.cli.dbt.dialect import DBTDialect, DBTVersion
from zolvane.cli.lineage.lineage import get_lineage
from zolvane.cli.project import DBTProject

signal.signal(signal.SIGINT, signal.default_int_handler)  # also when the test runs with SIGINT ignored
os.sched_getaffinity = lambda pid: {0, 1}
os.environ.update(ZOLVANE_LINEAGE_WORKERS="2", ZOLVANE_LINEAGE_PARALLEL_MIN_MODELS="0")
root = sys.argv[1]
proj = DBTProject(dbt_root_path=root, dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8, dbt_profiles_dir=root,
                  manifest_req=True, catalog_req=True)
"""

# Ctrl-C arrives after a worker's fork, before subprocess.Popen returns it; then the child lists its own children.
INTERRUPTED_START = OPEN_SHOP + """
real_fork_exec = subprocess._fork_exec

def fork_exec(*args):
    pid = real_fork_exec(*args)
    signal.raise_signal(signal.SIGINT)
    return pid

subprocess._fork_exec = fork_exec
try:
    get_lineage(proj, None, 0, 1, [])
    ending = "finished"
except KeyboardInterrupt:
    ending = "interrupted"
children = []
for entry in os.listdir("/proc"):
    try:
        with open(f"/proc/{entry}/stat") as stat:
            if int(stat.read().rsplit(")", 1)[1].split()[1]) == os.getpid():
                children.append(int(entry))
    except (OSError, ValueError):
        pass
print(json.dumps([ending, children]))
"""


def test_ctrl_c_while_workers_start_leaves_no_child(shop_built):
    out = subprocess.run([sys.executable, "-c", INTERRUPTED_START, str(shop_built)], capture_output=True, text=True,
                         timeout=300)
    assert json.loads(out.stdout) == ["interrupted", []], out.stderr


# With all descriptors but `free` taken, the lineage keeps to this process and gives what one process gives.
OUT_OF_DESCRIPTORS = OPEN_SHOP + """
import resource

def lineage():
    return json.dumps(get_lineage(proj, None, 0, 1, []), default=lambda record: record.to_dict())

os.environ["ZOLVANE_LINEAGE_WORKERS"] = "1"
serial = lineage()
os.environ["ZOLVANE_LINEAGE_WORKERS"] = "2"
resource.setrlimit(resource.RLIMIT_NOFILE, (max(map(int, os.listdir("/proc/self/fd"))) + 16,
                                            resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
taken = []
while True:
    try:
        taken.append(os.open(os.devnull, os.O_RDONLY))
    except OSError:
        break
for fd in taken[len(taken) - int(sys.argv[2]):]:
    os.close(fd)
print(json.dumps([lineage() == serial, len(json.loads(serial)[0]["links"])]))
"""


@pytest.mark.parametrize("free", [1, 2])  # no socket pair for a worker; a pair but no process
def test_out_of_descriptors_the_work_stays_in_this_process(shop_with_records, free):
    out = subprocess.run([sys.executable, "-c", OUT_OF_DESCRIPTORS, str(shop_with_records), str(free)],
                         capture_output=True, text=True, timeout=300)
    same, links = json.loads(out.stdout or "[null, 0]")
    assert same and links > 0, out.stderr


def lineage_output(root, settings):
    done = subprocess.run(**lineage_command(root, settings), timeout=300)
    assert done.returncode == 0, done.stderr.decode()
    return json.loads(done.stdout)["stdout"]


@pytest.fixture(scope="module")
def generated_command_serial(generated):
    return lineage_output(generated, {"ZOLVANE_LINEAGE_WORKERS": "1"})


def node_of(root, relation):
    manifest = json.loads((root / "target" / "manifest.json").read_text())
    [node_id] = [k for k, v in manifest["nodes"].items() if v.get("relation_name") == relation]
    return node_id


@needs_two_cores
@pytest.mark.parametrize("misbehave, how", [
    ("kill", "killed by signal 9 (SIGKILL)"),
    ("stop", "silent for 8 seconds"),
    ("stuck", "silent for 8 seconds"),
    ("index", "sent an unexpected message"),
    ("unreadable", "sent an unexpected message"),
    ("length", "sent a message over 268435456 bytes"),
])
def test_a_failing_worker_costs_only_the_model_it_was_on(generated, generated_command_serial, worker_notes,
                                                         misbehave, how):
    hook, notes, _ = worker_notes
    # Silence is given 8 seconds here, so a stopped worker costs little time; the other faults must end the
    # worker at once, long before the default 600.
    timeout = {"ZOLVANE_LINEAGE_WORKER_TIMEOUT": "8"} if how.startswith("silent") else {}
    out = lineage_output(generated, {**hook, **timeout, "LINEAGE_WORKER_MISBEHAVE": misbehave})

    # The worker was on the second model of a share: the record names that model, not another of the share.
    chosen = node_of(generated, (notes / "chosen").read_text())
    [record] = out["errors"]
    assert (record["node_id"], record["type"]) == (chosen, "MiscellaneousError")
    assert record["msg"] == (f"The process preparing this model for column lineage ended unexpectedly ({how}): "
                             "the model's columns are left out")
    assert record["context"]["sql"]
    # Every other model's edges are there, and none of the lost one's.
    serial = generated_command_serial
    assert links_by_target(out) == links_by_target(serial, left_out=chosen) != links_by_target(serial)


@needs_two_cores
@pytest.mark.parametrize("misbehave, signum, status", [("stuck", signal.SIGINT, 1), ("spinning", signal.SIGTERM, 143)])
def test_a_stop_ends_every_worker(generated, worker_notes, misbehave, signum, status):
    hook, notes, reports = worker_notes
    # One worker never finishes its model: the command is still at work whenever the signal arrives.
    with subprocess.Popen(**lineage_command(generated, {**hook, "LINEAGE_WORKER_MISBEHAVE": misbehave})) as cli:
        wait_for_report(reports, lambda notes: "chosen" in notes and sum(n.startswith("running") for n in notes) == 2,
                        process=cli)
        cli.send_signal(signum)
        stdout, stderr = cli.communicate(timeout=120)
    assert cli.returncode == status and (b"Aborted" in stderr) == (signum == signal.SIGINT) and not stdout
    pids = [int(note.suffix[1:]) for note in notes.glob("running.*")]
    assert not [pid for pid in pids if pathlib.Path(f"/proc/{pid}").exists()]


# Once a worker is stuck on its model, the command swallows every stop as it merges a result, as a library that
# catches everything may.
SWALLOWS_STOPS = """
import threading

import zolvane.cli.lineage.lineage as lineage

revert_names = lineage.revert_names


def swallowing(*args, **kwargs):
    if os.path.exists(os.path.join(os.environ["LINEAGE_WORKER_NOTES"], "chosen")):
        report("swallowing")
        while True:
            try:
                threading.Event().wait()
            except BaseException:
                pass
    return revert_names(*args, **kwargs)


lineage.revert_names = swallowing
"""


@needs_two_cores
def test_a_command_that_has_to_end_at_once_ends_its_workers(generated, tmp_path, worker_notes):
    hook, notes, reports = worker_notes
    child = HeldChild(tmp_path, SWALLOWS_STOPS, ["lineage", *lineage_options(generated)],
                      env={**hook, "LINEAGE_WORKER_MISBEHAVE": "stuck", "DBT_PROFILES_DIR": str(generated),
                           "ZOLVANE_LINEAGE_WORKERS": "2", "ZOLVANE_LINEAGE_PARALLEL_MIN_MODELS": "0"})
    wait_for_report(reports, lambda notes: "chosen" in notes and "swallowing" in notes, process=child.process)
    started = process_tree(child.process.pid)
    try:
        # The stop is swallowed: the command ends by its bound, at once, and the stuck worker with it.
        returncode, out, err = child.signal_and_wait(signal.SIGTERM)
        assert (returncode, out) == (143, ""), err
        assert survivors(started) == []
    finally:
        kill(started)


# Holds the command as its project begins to read the manifest.
HOLD_AT_MANIFEST = """
from zolvane.cli.project import DBTProject

mount_manifest = DBTProject.mount_manifest


def held(self, *args, **kwargs):
    hold("manifest")
    return mount_manifest(self, *args, **kwargs)


DBTProject.mount_manifest = held
"""


def is_lineage_worker(pid):
    try:
        return b"_lineage_worker" in pathlib.Path(f"/proc/{pid}/cmdline").read_bytes()
    except FileNotFoundError:
        return False


@needs_two_cores
@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 1), (signal.SIGTERM, 143)], ids=["SIGINT", "SIGTERM"])
def test_workers_start_before_the_project_is_read_and_end_with_a_stop(generated, tmp_path, signum, status):
    child = HeldChild(tmp_path, HOLD_AT_MANIFEST, ["lineage", *lineage_options(generated)],
                      env={"DBT_PROFILES_DIR": str(generated), "ZOLVANE_LINEAGE_WORKERS": "2"})
    child.wait_for_holds()
    started = process_tree(child.process.pid)
    try:
        assert len([pid for pid, _ in started if is_lineage_worker(pid)]) == 2
        returncode, out, err = child.signal_and_wait(signum)
        assert (returncode, out) == (status, ""), err
        assert survivors(started) == []
    finally:
        kill(started)
