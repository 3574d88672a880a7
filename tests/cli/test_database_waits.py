"""Commands that need the one DuckDB database file take turns on it: DuckDB lets one process at a time open it, as
dbt-duckdb does, and a second one would fail at once. A command whose dbt opens the file waits while another
command holds it (in its own process, or for its dbt child), says so after about a second, goes on by itself once
the file is free, and a stop ends the wait at once; a command whose dbt opens no database file never waits."""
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
    (bin_dir / "dbt").write_text(PAUSING_DBT.format(python=sys.executable, pause=PAUSE_ONCE_CONNECTED))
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

    # What opens it waits, says so once, and goes on by itself; a stop ends the wait at once.
    second = HeldChild(tmp_path / "second", "", ["describe", "model.shop.stg_orders", "--no-update", *options(shop_db)])
    stopped = HeldChild(tmp_path / "stopped", "", ["preview", "model.shop.stg_orders", "--limit", "1", "--no-recompile",
                                                   *options(shop_db)])
    wait_for_the_holder([second, stopped], first, database, "describe model.shop.customers", started)
    seconds, status, out, err = stopped.stop_and_time(signal.SIGTERM)
    assert (status, out, err) == (143, "", "") and seconds < STOP_BOUND_SECONDS

    first.resume()
    for child in (first, second):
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
