"""Commands that need one DuckDB database file take turns on it: DuckDB lets one process at a time open it for
writing, as dbt-duckdb opens the profile's file and those it attaches, and a second one would fail at once. A command
whose dbt opens the file waits while another command holds it (in its own process, or for its dbt child), however
either names it, says so after about a second, goes on by itself once the file is free, and a stop ends the wait at
once; a command whose dbt opens no database file never waits, nor one that only reads a file that others only read.
"""
import json
import os
import signal
import sys
import time

import pytest

from support.reports import wait_for_report
from support.stopped_children import STOP_BOUND_SECONDS, HeldChild, process_tree
from .test_signals import NOTICE, STOPPED, options
from .test_waits import stderr_line, waits_for

# dbt pauses, the first time it has opened the database file, until the test's word: the command holds the file.
PAUSE_ONCE_CONNECTED = """
import duckdb

connect = duckdb.connect


def paused_connect(*args, **kwargs):
    connection = connect(*args, **kwargs)
    if os.environ.pop("PAUSE_CONNECTED", None):
        pause("connected")
    return connection


duckdb.connect = paused_connect
"""

# dbt pauses, once it has attached the databases its profile names (dbt-duckdb does so on the connection it
# opened), until the test's word: the command holds them, and DuckDB has them open.
PAUSE_ONCE_ATTACHED = """
import duckdb


class AttachingConnection:
    def __init__(self, connection):
        self._connection = connection

    def execute(self, statement, *args, **kwargs):
        self._connection.execute(statement, *args, **kwargs)
        if statement.startswith("ATTACH") and os.environ.pop("PAUSE_ATTACHED", None):
            pause("attached")
        return self

    def __getattr__(self, name):
        return getattr(self._connection, name)


attaching_connect = duckdb.connect


def connect_watched(*args, **kwargs):
    connection = attaching_connect(*args, **kwargs)
    return AttachingConnection(connection) if os.environ.get("PAUSE_ATTACHED") else connection


duckdb.connect = connect_watched
"""

# A `dbt` on PATH that runs the real one, paused as above: the dbt child of a command. It reports its end, which
# comes by itself, on the stop the command passes to it, unless the command has to kill it.
PAUSING_DBT = """\
#!{python}
import os, sys
from support.reports import report


def pause(name):
    report(name)
    os.read(os.open(os.environ["TEST_WORDS"], os.O_RDONLY), 1)

{pause}
from dbt.cli.main import cli

try:
    sys.exit(cli())
finally:
    report("dbt ended")
"""


@pytest.fixture
def pausing_dbt(tmp_path):
    """The environment under which a command's dbt child is the pausing one."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "dbt").write_text(PAUSING_DBT.format(python=sys.executable,
                                                    pause=PAUSE_ONCE_CONNECTED + PAUSE_ONCE_ATTACHED))
    (bin_dir / "dbt").chmod(0o755)
    return {"PATH": f"{bin_dir}:{os.environ['PATH']}"}


def wait_for_the_holder(waiting, holder, database, holder_words, started):
    """Each of the children `waiting` says once that it waits for the child `holder`, which uses `database`."""
    for child in waiting:
        started.extend(process_tree(child.process.pid))
        notice = stderr_line(child)
        assert waits_for(notice, holder.process.pid, f"uses the database file {database}"), notice
        assert f"held_child.py {holder_words}" in notice, notice


def described(out):
    """Whether describe's envelope holds each model's columns, and no error."""
    envelope = json.loads(out)
    return envelope["success"] and all(not r["errors"] and r["column_dict"] for r in envelope["stdout"])


def test_commands_in_process_take_turns_on_the_database_file_and_others_never_wait(shop_db, tmp_path, started):
    database = shop_db / "shop.duckdb"
    first = HeldChild(tmp_path / "first", PAUSE_ONCE_CONNECTED, ["describe", "model.shop.customers",
                                                                 *options(shop_db)], env={"PAUSE_CONNECTED": "1"})
    first.wait_for_holds()
    started.extend(process_tree(first.process.pid))

    # What opens no database file answers at once.
    for words in (["lineage", "model.shop.customers"], ["parse"], ["dbt", "ls"],
                  ["compile", "model.shop.customers", "--predecessor-depth", "0", "--successor-depth", "0"]):
        child = HeldChild(tmp_path / words[0], "", [words[0], *options(shop_db), *words[1:]])
        started.extend(process_tree(child.process.pid))
        assert stderr_line(child) == "", words
        status, out, err = child.wait()
        assert status == 0 and json.loads(out)["success"], (words, out, err)

    # What opens it waits, says so once, and goes on by itself, also where its profile names the file through a
    # symbolic link to it; a stop ends the wait at once.
    link = tmp_path / "linked" / "shop.duckdb"
    link.parent.mkdir()
    link.symlink_to(database)
    describe = ["describe", "model.shop.stg_orders", "--no-update", *options(shop_db)]
    second = HeldChild(tmp_path / "second", "", describe)
    linked = HeldChild(tmp_path / "linked_child", "", describe, env={"SHOP_DUCKDB_PATH": str(link)})
    stopped = HeldChild(tmp_path / "stopped", "", ["preview", "model.shop.stg_orders", "--limit", "1", "--no-recompile",
                                                   *options(shop_db)])
    wait_for_the_holder([second, linked, stopped], first, database, "describe model.shop.customers", started)
    seconds, status, out, err = stopped.stop_and_time(signal.SIGTERM)
    assert (status, out, err) == (143, "", "") and seconds < STOP_BOUND_SECONDS

    first.resume()
    for child in (first, second, linked):
        status, out, err = child.wait()
        assert status == 0 and err == "" and described(out), (out, err)


def stopped_in_the_wait(child, signum):
    """Stops `child`, a command whose dbt child waits for the database file: the wait gives up on the stop, so that
    dbt ends by itself on the stop passed to it rather than be killed as the command's time to end runs out, and the
    command ends with the stop's status and notice alone."""
    child.signal(signum)
    sent = time.monotonic()
    wait_for_report(child.holds, "dbt ended", process=child.process)
    status, out, err = child.wait()
    assert (status, out, err) == (STOPPED[signum], "", NOTICE[signum]), signum
    assert time.monotonic() - sent < STOP_BOUND_SECONDS


def test_a_dbt_child_holds_the_database_file_through_its_command(shop_db, tmp_path, started, pausing_dbt):
    database = shop_db / "shop.duckdb"
    first = HeldChild(tmp_path / "first", "", ["dbt", *options(shop_db), "run", "--select", "stg_orders"],
                      env={**pausing_dbt, "PAUSE_CONNECTED": "1"})
    first.wait_for_holds()
    started.extend(process_tree(first.process.pid))

    # The command holds the file for its child: it is the process a waiting command names.
    second = HeldChild(tmp_path / "second", "", ["dbt", *options(shop_db), "docs", "generate"], env=pausing_dbt)
    stopped = {signum: HeldChild(tmp_path / signum.name, "", ["dbt", *options(shop_db), *words], env=pausing_dbt)
               for signum, words in [(signal.SIGINT, ["seed"]), (signal.SIGTERM, ["run", "-s", "stg_orders"]),
                                     (signal.SIGHUP, ["build", "-s", "customers"])]}
    in_process = HeldChild(tmp_path / "in_process", "", ["describe", "model.shop.stg_orders", "--no-update",
                                                             *options(shop_db)])
    wait_for_the_holder([second, *stopped.values(), in_process], first, database, "dbt", started)
    for signum, child in stopped.items():
        stopped_in_the_wait(child, signum)

    first.resume()
    for child in (first, second):
        status, out, err = child.wait()
        envelope = json.loads(out)
        assert status == 0 and err == "" and envelope["success"], (out, err)
    status, out, err = in_process.wait()
    assert status == 0 and err == "" and described(out), (out, err)
    assert json.loads((shop_db / "target" / "catalog.json").read_text())["nodes"]


# A project of one table model whose profile's own DuckDB file is {main} and which attaches those of {attach}.
ANNEX_PROJECT = """\
name: annex
version: "1.0.0"
config-version: 2
profile: annex
"""
ANNEX_PROFILE = """\
annex:
  target: dev
  outputs:
    dev:
      type: duckdb
      path: {main}
      threads: 1
      attach: {attach}
"""
# What the model reads through the attached shop.
ORDERS = "select count(*) as orders from shop.main.raw_orders"


def annex(root, main, shop=None, read_only=False, sql=ORDERS):
    """The annex project at `root` whose profile names `main` and attaches the file `shop`, when given, as "shop",
    `read_only` or not."""
    (root / "models").mkdir(parents=True)
    (root / "dbt_project.yml").write_text(ANNEX_PROJECT)
    attached = [{"path": str(shop), "alias": "shop", "read_only": read_only}] if shop else []
    (root / "profiles.yml").write_text(ANNEX_PROFILE.format(main=json.dumps(str(main)), attach=json.dumps(attached)))
    (root / "models" / "counted.sql").write_text(f"{{{{ config(materialized='table') }}}}\n{sql}\n")
    return root


def annex_run(tmp_path, name, root, env, started, command=("dbt", "run")):
    """`zolvane dbt run` (or another `command`) of the annex project at `root`, as a child reporting to
    tmp_path / name."""
    child = HeldChild(tmp_path / name, "", [command[0], *options(root), *command[1:]], env=env)
    started.extend(process_tree(child.process.pid))
    return child


def ran(child):
    """The child's envelope says its dbt run succeeded, and nothing else came on standard error."""
    status, out, err = child.wait()
    assert status == 0 and err == "" and json.loads(out)["success"], (out, err)


def test_a_file_the_profile_attaches_is_waited_for_as_its_own_in_one_order(shop_db, tmp_path, started, pausing_dbt):
    database = shop_db / "shop.duckdb"
    first = HeldChild(tmp_path / "first", PAUSE_ONCE_CONNECTED, ["describe", "model.shop.customers",
                                                                 *options(shop_db)], env={"PAUSE_CONNECTED": "1"})
    first.wait_for_holds()
    started.extend(process_tree(first.process.pid))

    # A run that attaches the file, for writing (a dbt child) or to read it (dbt in the command's process), waits
    # for the command that writes it.
    later = shop_db / "zz_annex.duckdb"  # its lock comes after the shop's in the one order of every run
    writing = annex_run(tmp_path, "writing", annex(tmp_path / "writing", later, database), pausing_dbt, started)
    reading = annex_run(tmp_path, "reading", annex(tmp_path / "reading", tmp_path / "reading.duckdb", database,
                                                   read_only=True), {}, started, command=["docs-generate"])
    wait_for_the_holder([writing, reading], first, database, "describe model.shop.customers", started)

    # While the writing one waits for the shop's file, it holds none that comes after it in that order: a run that
    # needs that one first and then the shop's would otherwise wait for it while it waits for that run.
    alone = annex_run(tmp_path, "alone", annex(tmp_path / "alone", later, sql="select 1 as one"), pausing_dbt, started)
    assert stderr_line(alone) == ""
    ran(alone)

    first.resume()
    status, out, err = first.wait()
    assert status == 0 and err == "" and described(out), (out, err)
    for child in (writing, reading):
        ran(child)


def test_runs_that_attach_a_file_read_only_wait_only_for_one_that_writes_it(shop_db, tmp_path, started, pausing_dbt):
    database = shop_db / "shop.duckdb"
    reader = annex(tmp_path / "reader", tmp_path / "reader.duckdb", database, read_only=True)
    first = annex_run(tmp_path, "first", reader, {**pausing_dbt, "PAUSE_ATTACHED": "1"}, started)
    first.wait_for_holds()
    started.extend(process_tree(first.process.pid))

    # Another reader goes on at once: DuckDB lets both read it.
    other = annex(tmp_path / "other", tmp_path / "other.duckdb", database, read_only=True)
    second = annex_run(tmp_path, "second", other, pausing_dbt, started)
    assert stderr_line(second) == ""
    ran(second)

    # A command that writes it waits for the reader.
    describe = HeldChild(tmp_path / "describe", "", ["describe", "model.shop.stg_orders", "--no-update",
                                                     *options(shop_db)])
    wait_for_the_holder([describe], first, database, "dbt", started)
    first.resume()
    ran(first)
    status, out, err = describe.wait()
    assert status == 0 and err == "" and described(out), (out, err)
