"""A request to stop ends a command within seconds while dbt, in the command's process or in its workers, waits
for a query: the query is cancelled as dbt cancels its queries on Ctrl-C, also while it keeps dbt waiting where no
Python handler runs (a DuckDB scan, a PostgreSQL sleep or lock wait). What no cancel reaches (a Python model that
sleeps or queries on a cursor of its own) is given up 10 seconds after the stop, and a second request ends the
command at once. The command ends as stopped, never with an envelope or an abort, and leaves dbt's files whole.

Each query reports once it runs in the warehouse (DuckDB through a function of the test, PostgreSQL by writing to
a pipe of the test), and the command is signalled only then."""
import json
import os
import pathlib
import shutil
import signal
import tempfile

import msgpack
import pytest

from support.dbt_projects import run_dbt
from support.reports import Channel, wait_for_report
from support.stopped_children import STOP_BOUND_SECONDS, HeldChild, process_tree, survivors
from support.warehouse_projects import generated_files
from .test_signals import NOTICE, STOPPED, options

# DuckDB calls query_started() for the first row only, and reports that the scan runs; then the scan goes on for
# hours without Python.
REPORT_FROM_DUCKDB = """
from duckdb.sqltypes import BIGINT
from dbt.adapters.duckdb.environments import Environment

initialize_db = Environment.initialize_db.__func__


def query_started(row):
    report("query started")
    return 0


def with_report(cls, *args, **kwargs):
    conn = initialize_db(cls, *args, **kwargs)
    conn.create_function("query_started", query_started, [BIGINT], BIGINT, side_effects=True)
    return conn


Environment.initialize_db = classmethod(with_report)
"""

DUCKDB_SCAN = """{{ config(materialized='table') }}
select count(*) as n from range(10000000000000) t(i) where i = 0 and query_started(i) = 0
"""

# The server writes a line to the test's pipe, then the query goes on to wait.
REPORTING_FUNCTION = """
create or replace function main.query_started(channel text) returns int language plpgsql as $$
begin
    execute format('copy (select %L) to %L', 'query started', channel);
    return 0;
end $$
"""

POSTGRES_MODELS = {
    "slow_sleep": "select main.query_started('{channel}') as started, pg_sleep(600)::text as slept",
    "slow_lock": "select main.query_started('{channel}') as started, pg_advisory_lock({lock}) as locked",
}

# A Python model that dbt's cancel cannot reach.
PYTHON_MODELS = {
    "sleeping": """
import threading
from support.reports import report


def model(dbt, session):
    report("query started")
    threading.Event().wait()  # nobody sets it: the model never returns by itself
    return session.sql("select 1 as n")
""",
    "querying on its own cursor": """
from duckdb.sqltypes import BIGINT


def model(dbt, session):
    cursor = session.cursor()
    # Called at every row: the query's thread comes back to the interpreter however long the query runs.
    cursor.create_function("row_seen", lambda i: 0, [BIGINT], BIGINT, side_effects=True)
    cursor.execute("select count(*) from range(10000000000000) t(i) "
                   "where (i = 0 and query_started(i) = 0) or row_seen(i) = 1")
    return session.sql("select 1 as n")
""",
}

# Reports once dbt, interrupted, has begun to stop its run.
REPORT_DBT_STOPPING = """
from dbt.task.runnable import GraphRunnableTask

cancel_connections = GraphRunnableTask._cancel_connections


def reported(self, pool):
    report("dbt stopping")
    return cancel_connections(self, pool)


GraphRunnableTask._cancel_connections = reported
"""


def assert_artifacts_whole(root):
    target = root / "target"
    for artifact in target.glob("*.json"):
        json.loads(artifact.read_text())
    msgpack.unpackb((target / "partial_parse.msgpack").read_bytes())


@pytest.fixture
def server_reports(postgres_server):
    """A pipe that the PostgreSQL server, which may run as another user, can write to."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="zolvane-server-reports-"))
    folder.chmod(0o711)
    channel = Channel.named(folder / "reports")
    os.chmod(channel.path, 0o666)
    yield channel
    channel.close()
    shutil.rmtree(folder)


@pytest.fixture
def held_lock(postgres_server):
    """An advisory lock that this test holds while it runs: a query that asks for it waits."""
    conn = postgres_server.connect("shop")
    with conn.cursor() as cur:
        cur.execute("select pg_backend_pid()")
        key = cur.fetchone()[0]
        cur.execute("select pg_advisory_lock(%s)", (key,))
    yield key
    conn.close()


@pytest.fixture
def slow_postgres(shop_postgres, postgres_server, server_reports, held_lock):
    postgres_server.execute(REPORTING_FUNCTION, dbname="shop")
    for name, sql in POSTGRES_MODELS.items():
        text = "{{ config(materialized='table') }}\n" + sql.format(channel=server_reports.path, lock=held_lock)
        (shop_postgres / "models" / f"{name}.sql").write_text(text)
    run_dbt(shop_postgres, "parse")
    yield shop_postgres
    # A query that a stop failed to cancel would run on: it goes with the test.
    postgres_server.execute("select pg_terminate_backend(pid) from pg_stat_activity "
                            f"where query like '%{server_reports.path}%' and pid <> pg_backend_pid()")


def stop_within_seconds(child, signum, started, group=False):
    """Stops the child, which ends within the bound, by its own cleanup or given up on (a second stop, the bound):
    either way it says its notice alone (multiprocessing's resource tracker reports no semaphore left)."""
    started.extend(process_tree(child.process.pid))
    seconds, status, out, err = child.stop_and_time(signum, group)
    assert (status, out, err) == (STOPPED[signum], "", NOTICE[signum])
    assert seconds < STOP_BOUND_SECONDS
    assert survivors(started) == []


@pytest.mark.parametrize("args, signum", [
    (["preview", "model.shop.slow"], signal.SIGINT),
    (["dbt", "--no-force-terminal", "run", "--select", "slow"], signal.SIGTERM),
], ids=["preview", "dbt run"])
def test_a_stop_cancels_a_duckdb_query(shop_copy, tmp_path, started, args, signum):
    (shop_copy / "models" / "slow.sql").write_text(DUCKDB_SCAN)
    child = HeldChild(tmp_path, REPORT_FROM_DUCKDB, [*args[:1], *options(shop_copy, "duckdb"), *args[1:]],
                      env={"SHOP_DUCKDB_PATH": str(shop_copy / "shop.duckdb")})
    child.wait_for_holds()

    stop_within_seconds(child, signum, started)

    assert_artifacts_whole(shop_copy)
    assert generated_files(shop_copy) == []


@pytest.mark.parametrize("models, signum, group", [
    (["slow_lock"], signal.SIGINT, False),  # waits for a lock: for ever
    (["slow_sleep"], signal.SIGTERM, False),
    (["slow_sleep", "slow_lock"], signal.SIGINT, True),  # in two workers; a terminal's Ctrl-C
], ids=["lock wait", "sleep", "workers"])
def test_a_stop_cancels_postgres_queries(slow_postgres, server_reports, tmp_path, started, models, signum, group):
    child = HeldChild(tmp_path, "", ["preview", *[f"model.shop.{m}" for m in models],
                                     *options(slow_postgres, "postgres")], own_group=group)
    wait_for_report(server_reports, lambda lines: len(lines) == len(models), process=child.process)

    stop_within_seconds(child, signum, started, group)

    assert_artifacts_whole(slow_postgres)
    assert generated_files(slow_postgres) == []


# Holds the model's query just before dbt hands it to DuckDB, where a library that takes an interrupt and goes on
# swallows the first stop; once the stop's cancel of dbt's queries is over, the query runs (at once, so the 10 s
# bound stays far however busy the machine), and only the second stop ends it.
SWALLOW_A_STOP_BEFORE_THE_QUERY = """
import threading

from dbt.adapters.base.impl import BaseAdapter
from dbt.adapters.sql.connections import SQLConnectionManager

add_query = SQLConnectionManager.add_query
cancel_open_connections = BaseAdapter.cancel_open_connections
cancelled = threading.Event()


def noting_cancels(self):
    try:
        return cancel_open_connections(self)
    finally:
        cancelled.set()


def swallowing(self, sql, *args, **kwargs):
    if "query_started" in sql:
        try:
            hold("before the query")
        except KeyboardInterrupt:
            cancelled.wait(60)
    return add_query(self, sql, *args, **kwargs)


BaseAdapter.cancel_open_connections = noting_cancels
SQLConnectionManager.add_query = swallowing
"""


def test_a_second_stop_ends_what_the_first_did_not(shop_copy, tmp_path, started):
    (shop_copy / "models" / "slow.sql").write_text(DUCKDB_SCAN)
    run_dbt(shop_copy, "compile", "--select", "slow")
    child = HeldChild(tmp_path, SWALLOW_A_STOP_BEFORE_THE_QUERY + REPORT_FROM_DUCKDB,
                      ["preview", "model.shop.slow", *options(shop_copy, "duckdb"), "--no-recompile"],
                      env={"SHOP_DUCKDB_PATH": str(shop_copy / "shop.duckdb")})
    child.wait_for_holds()
    child.signal(signal.SIGINT)
    child.wait_for_holds(2)  # the query runs

    stop_within_seconds(child, signal.SIGINT, started)

    assert_artifacts_whole(shop_copy)
    assert generated_files(shop_copy) == []


@pytest.mark.parametrize("model, stops", [
    ("sleeping", [signal.SIGTERM]),
    ("querying on its own cursor", [signal.SIGINT]),
    ("querying on its own cursor", [signal.SIGINT, signal.SIGINT]),  # the second while dbt waits for the model
], ids=["sleeping", "own cursor", "own cursor, twice"])
def test_a_stop_ends_a_run_that_no_cancel_reaches(shop_copy, tmp_path, started, model, stops):
    (shop_copy / "models" / "slow_model.py").write_text(PYTHON_MODELS[model])
    child = HeldChild(tmp_path, REPORT_FROM_DUCKDB + REPORT_DBT_STOPPING,
                      ["dbt", *options(shop_copy, "duckdb"), "--no-force-terminal", "run", "--select", "slow_model"],
                      env={"SHOP_DUCKDB_PATH": str(shop_copy / "shop.duckdb")})
    child.wait_for_holds()
    for signum in stops[:-1]:
        child.signal(signum)
        wait_for_report(child.holds, "dbt stopping", process=child.process)

    stop_within_seconds(child, stops[-1], started)

    assert_artifacts_whole(shop_copy)
