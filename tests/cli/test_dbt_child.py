"""A dbt child (`zolvane dbt ...`: dbt runs as a program of its own): a stop never cuts a file that dbt writes into
the target folder, what dbt leaves running in its process group ends with it, and the envelope says how dbt ended
when it did not end by itself with 0 or 1."""
import json
import os
import pathlib
import signal
import subprocess
import sys

import msgpack
import pytest

from support.reports import wait_for_report
from support.stopped_children import STOP_BOUND_SECONDS, HeldChild, process_tree, survivors
from .helpers import run_cli
from .test_signals import SLOW_DBT, STOPPED, options, slow_dbt_child

# dbt itself, writing catalog.json a piece at a time: it reports once the first piece is on disk, and writes the
# rest once its group has been stopped and continued, as the command does to look at the group's open writes when it
# has taken a stop (an interrupt passed at once instead breaks off the wait, and the file is left cut).
SLOW_CATALOG_DBT = """\
#!{python}
import json, signal, sys
from support.reports import report

dump = json.dump


class Slow:
    def __init__(self, file):
        self.file, self.pieces = file, 0

    def write(self, piece):
        self.file.write(piece)
        self.pieces += 1
        if self.pieces == 1:
            self.file.flush()
            signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGCONT])
            report("writing catalog.json")
            signal.sigwaitinfo([signal.SIGCONT])


def slow_dump(obj, fp, *args, **kwargs):
    return dump(obj, Slow(fp) if fp.name.endswith("catalog.json") else fp, *args, **kwargs)


json.dump = slow_dump
from dbt.cli.main import cli
sys.exit(cli())
"""


def on_path(tmp_path, program):
    """PATH with a `dbt` running `program` first."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "dbt").write_text(program)
    (bin_dir / "dbt").chmod(0o755)
    return f"{bin_dir}:{os.environ['PATH']}"


# SLOW_DBT that also reports each time its group is continued, as the command continues it after a look at its
# writes.
IMPORTS = "from support.reports import report\n"
SLOW_DBT_REPORTING_CONTINUES = SLOW_DBT.replace(
    IMPORTS, IMPORTS + 'signal.signal(signal.SIGCONT, lambda *_: report("continued"))\n')


def whole(path):
    """Whether the artifact at `path` can be read whole."""
    try:
        if path.suffix == ".json":
            json.loads(path.read_bytes())
        elif path.suffix == ".msgpack":
            msgpack.unpackb(path.read_bytes())
        return True
    except ValueError:
        return False


# A stop that comes while dbt writes catalog.json reaches dbt once the file is written (dbt's interrupt would cut
# it), still within the bound of a stop; every artifact of the target folder is whole.
@pytest.mark.parametrize("signum, warehouse", [(signal.SIGINT, "duckdb"), (signal.SIGTERM, "duckdb"),
                                               (signal.SIGHUP, "duckdb"), (signal.SIGTERM, "postgres")],
                         ids=lambda v: v.name if isinstance(v, signal.Signals) else v)
def test_a_stop_while_dbt_writes_the_catalog_leaves_every_artifact_whole(request, tmp_path, started, signum,
                                                                         warehouse):
    root = request.getfixturevalue("shop_copy" if warehouse == "duckdb" else "shop_postgres")
    child = HeldChild(tmp_path, "", ["dbt", *options(root, warehouse), "docs", "generate"],
                      env={"PATH": on_path(tmp_path, SLOW_CATALOG_DBT.format(python=sys.executable))})
    child.wait_for_holds()
    started.extend(process_tree(child.process.pid))

    seconds, status, out, err = child.stop_and_time(signum)

    assert (status, out) == (STOPPED[signum], ""), err
    assert seconds < STOP_BOUND_SECONDS
    artifacts = [p for p in (root / "target").iterdir() if p.suffix in (".json", ".msgpack")]
    assert "catalog.json" in [p.name for p in artifacts]
    assert [p.name for p in artifacts if not whole(p)] == []
    assert survivors(started) == []


# A second stop while dbt holds a file of the target folder open until it is interrupted (the slow dbt of the stop
# tests) still ends the command: the interrupt that the write holds back comes after a while all the same, and
# the command ends as stopped once the write is over, the file whole.
def test_a_second_stop_ends_a_command_whose_dbt_writes_until_interrupted(shop_copy, tmp_path, started):
    child = slow_dbt_child(shop_copy, tmp_path, program=SLOW_DBT_REPORTING_CONTINUES)
    started.extend(process_tree(child.process.pid))

    child.signal(signal.SIGTERM)
    # The command has taken the stop once it looks at dbt's writes (two stops sent at once would count as one).
    wait_for_report(child.holds, "continued", process=child.process)
    status, out, err = child.signal_and_wait(signal.SIGTERM)

    assert (status, out) == (143, ""), err
    assert json.loads((shop_copy / "target" / "manifest.json").read_text())["nodes"] == {}
    assert survivors(started) == []


# A dbt that leaves a process running in the background, holding dbt's output or not, and ends.
LEAVING_DBT = """\
#!/bin/sh
sleep 300 {output} &
echo $! > "$LEFT_BEHIND"
echo "dbt is done"
"""


@pytest.mark.parametrize("output", ["", ">/dev/null 2>&1"], ids=["holding dbt's output", "output elsewhere"])
def test_what_dbt_leaves_in_its_group_ends_with_it(shop_fresh, tmp_path, started, output):
    left_behind = tmp_path / "left_behind"
    try:
        done = run_cli("dbt", *options(shop_fresh), "run",
                       env={"PATH": on_path(tmp_path, LEAVING_DBT.format(output=output)),
                            "LEFT_BEHIND": str(left_behind)})
    finally:
        left = process_tree(int(left_behind.read_text()))
        started.extend(left)

    assert done.returncode == 0 and json.loads(done.stdout) == {"success": True, "stdout": "dbt is done\n",
                                                                "stderr": ""}, done.stderr
    assert survivors(left) == []


# A dbt that says something on standard error and ends, by a signal or with an exit status.
ENDING_DBT = """\
#!/bin/sh
ulimit -c 0
echo "dbt's own words" >&2
{end}
"""


@pytest.mark.parametrize("end, told", [
    ("kill -KILL $$", "dbt was ended by SIGKILL (signal 9)"),
    ("kill -SEGV $$", "dbt was ended by SIGSEGV (signal 11)"),
    ("kill -TERM $$", "dbt was ended by SIGTERM (signal 15)"),
    ("exit 3", "dbt ended with exit status 3"),
], ids=["SIGKILL", "SIGSEGV", "SIGTERM", "status 3"])
def test_the_envelope_tells_how_dbt_ended(shop_fresh, tmp_path, end, told):
    done = run_cli("dbt", *options(shop_fresh), "run", env={"PATH": on_path(tmp_path, ENDING_DBT.format(end=end))})

    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"success": False, "stdout": "", "stderr": f"dbt's own words\n{told}\n"}


# The program that leads dbt's process group, run as it is.
GROUP_LEADER = pathlib.Path(__file__).parents[2] / "src" / "zolvane" / "cli" / "stops" / "dbt_group_leader.py"


# The leader ends as dbt ended: with its exit status, or by its signal, SIGINT too, which it blocks for itself.
@pytest.mark.parametrize("end, status", [("exit 7", 7), ("kill -INT $$", -signal.SIGINT)], ids=["status", "SIGINT"])
def test_the_group_leader_ends_as_dbt_ended(end, status):
    done = subprocess.run([sys.executable, "-I", "-S", str(GROUP_LEADER), str(os.getpid()), "/bin/sh", "-c", end],
                          process_group=0, timeout=60)

    assert done.returncode == status
