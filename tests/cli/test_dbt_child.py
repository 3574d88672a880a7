"""A dbt child (`zolvane dbt ...`: dbt runs as a program of its own): a stop reaches dbt at once, as a terminal's
Ctrl-C reaches plain dbt; dbt, a Python program, writes each artifact whole, so that whatever stops come and when,
every artifact is the former one or the new one; what dbt leaves running in its process group ends with it; and the
envelope says how dbt ended when it did not end by itself with 0 or 1."""
import json
import os
import pathlib
import signal
import subprocess
import sys

import msgpack
import pytest

from support.dbt_projects import dbt_executable, hidden_leftovers
from support.reports import wait_for_report
from support.stopped_children import HeldChild, process_tree, survivors
from .helpers import run_cli
from .test_signals import STOPPED, options, slow_dbt_child
from .test_stop_during_query import DUCKDB_SCAN, REPORT_DBT_STOPPING, REPORT_FROM_DUCKDB

# dbt itself, as its console script runs it, with a test's hooks.
HOOKED_DBT = """\
{first_lines}
import sys
from support.reports import report
{hooks}
from dbt.cli.main import cli
sys.exit(cli())
"""

# dbt pauses in the middle of writing catalog.json, once its first piece is on disk, until a signal interrupts it.
PAUSE_IN_CATALOG_WRITE = """
import json, signal

dump = json.dump


class Paused:
    def __init__(self, file):
        self.file, self.pieces = file, 0

    def write(self, piece):
        self.file.write(piece)
        self.pieces += 1
        if self.pieces == 1:
            self.file.flush()
            report("writing catalog.json")
            while True:
                signal.pause()


def paused_dump(obj, fp, *args, **kwargs):
    return dump(obj, Paused(fp) if str(fp.name).endswith("catalog.json") else fp, *args, **kwargs)


json.dump = paused_dump
"""


def on_path(tmp_path, program):
    """PATH with a `dbt` running `program` first."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "dbt").write_text(program)
    (bin_dir / "dbt").chmod(0o755)
    return f"{bin_dir}:{os.environ['PATH']}"


# How a Python program names its interpreter: a first line, one through env, or (pip's, where the path is too long
# for a first line) a shell's first line that runs it.
FIRST_LINES = {"its path": "#!{python}", "env": "#!/usr/bin/env {python}",
               "pip's launcher": "#!/bin/sh\n'''exec' \"{python}\" \"$0\" \"$@\"\n' '''"}


def hooked_dbt(tmp_path, *hooks, named_by="its path"):
    first_lines = FIRST_LINES[named_by].format(python=sys.executable)
    return {"PATH": on_path(tmp_path, HOOKED_DBT.format(first_lines=first_lines, hooks="".join(hooks)))}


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


# Sent to the command alone or to its whole process group (as a terminal's Ctrl-C is), a stop reaches dbt while its
# query runs, and dbt stops its run as on Ctrl-C (it cancels its connections), then the command ends as stopped.
@pytest.mark.parametrize("signum, group", [(signal.SIGINT, False), (signal.SIGINT, True), (signal.SIGTERM, False)],
                         ids=["Ctrl-C to the command", "Ctrl-C to its group", "SIGTERM"])
def test_a_stop_reaches_dbt_at_once(shop_copy, tmp_path, started, signum, group):
    (shop_copy / "models" / "slow_scan.sql").write_text(DUCKDB_SCAN)
    child = HeldChild(tmp_path, "", ["dbt", *options(shop_copy), "run", "--select", "slow_scan"],
                      env=hooked_dbt(tmp_path, REPORT_FROM_DUCKDB, REPORT_DBT_STOPPING), own_group=True)
    child.wait_for_holds()  # the query runs
    started.extend(process_tree(child.process.pid))

    child.signal(signum, group)

    assert wait_for_report(child.holds, "dbt stopping", process=child.process)[-1] == "dbt stopping"
    status, out, err = child.wait()
    assert (status, out) == (STOPPED[signum], ""), err
    assert survivors(started) == []


# Whatever stops come while dbt writes catalog.json (one, two at once, the command killed outright), dbt is
# interrupted and every artifact is the former one, whole: the catalog the same file as before; so too for a dbt
# whose script names its interpreter otherwise. The next command
# that writes there removes the new catalog that a killed dbt left beside it.
@pytest.mark.parametrize("stops, named_by", [
    ([signal.SIGINT], "its path"), ([signal.SIGTERM, signal.SIGTERM], "its path"), ([signal.SIGKILL], "its path"),
    ([signal.SIGINT], "env"), ([signal.SIGINT], "pip's launcher"),
], ids=["one stop", "two stops", "killed outright", "one stop, env", "one stop, pip's launcher"])
def test_stops_while_dbt_writes_the_catalog_leave_every_artifact_whole(shop_copy, tmp_path, started, stops,
                                                                      named_by):
    target = shop_copy / "target"
    catalog = target / "catalog.json"
    before = (catalog.read_bytes(), catalog.stat().st_ino)
    child = HeldChild(tmp_path, "", ["dbt", *options(shop_copy), "docs", "generate"],
                      env=hooked_dbt(tmp_path, PAUSE_IN_CATALOG_WRITE, named_by=named_by), own_group=True)
    child.wait_for_holds()
    started.extend(process_tree(child.process.pid))

    for signum in stops:
        child.signal(signum, group=signum == signal.SIGKILL)
    status = child.wait()[0]

    assert status == (-signal.SIGKILL if stops == [signal.SIGKILL] else STOPPED[stops[0]])
    assert survivors(started) == []
    assert (catalog.read_bytes(), catalog.stat().st_ino) == before
    assert [p.name for p in target.iterdir() if p.suffix in (".json", ".msgpack") and not whole(p)] == []
    later = run_cli("parse", *options(shop_copy))
    assert later.returncode == 0 and json.loads(later.stdout)["success"], later.stderr
    assert (catalog.read_bytes(), hidden_leftovers(target)) == (before[0], [])


# An interpreter that cannot run the command's writer of whole files, as Python 2: it refuses what only Python 3 reads
# (f-strings) and says it is 2.7.
PYTHON_2 = """\
#!{python}
import io, sys, tokenize
if sys.argv[1] == "-c":
    program, sys.argv = sys.argv[2], ["-c", *sys.argv[3:]]
else:
    program, sys.argv = open(sys.argv[1]).read(), sys.argv[1:]
if any(t.type == tokenize.FSTRING_START for t in tokenize.generate_tokens(io.StringIO(program).readline)):
    sys.exit("SyntaxError: invalid syntax")
sys.version_info = (2, 7, 18, "final", 0)
exec(compile(program, sys.argv[0], "exec"), {{"__name__": "__main__"}})
"""

# A `dbt` of that interpreter that starts dbt in its place.
PYTHON_2_WRAPPER = """\
#!{python_2}
import os, sys
os.execv({dbt!r}, [{dbt!r}] + sys.argv[1:])
"""


# A `dbt` whose interpreter cannot run the writer of whole files runs as plain dbt runs (writing in place, as a
# shell script's dbt does).
def test_a_dbt_whose_interpreter_cannot_run_the_writer_runs_as_plain_dbt(shop_copy, tmp_path):
    python_2 = tmp_path / "python2"
    python_2.write_text(PYTHON_2.format(python=sys.executable))
    python_2.chmod(0o755)
    wrapper = PYTHON_2_WRAPPER.format(python_2=python_2, dbt=dbt_executable())

    done = run_cli("dbt", *options(shop_copy), "ls", "-s", "customers", env={"PATH": on_path(tmp_path, wrapper)})

    assert done.returncode == 0, done.stderr
    envelope = json.loads(done.stdout)
    assert envelope["success"] and "shop.marts.customers" in envelope["stdout"], done.stdout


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


# Processes that come and go all the time, as on a busy machine (a build, a shell loop): each lives a moment.
CHURN = "while :; do /bin/true; done"


@pytest.fixture
def churning():
    loops = [subprocess.Popen(["/bin/sh", "-c", CHURN], start_new_session=True) for _ in range(4)]
    yield
    for loop in loops:
        os.killpg(loop.pid, signal.SIGKILL)
        loop.wait()


# While processes come and go, a stop of a command whose dbt runs ends it as stopped, never aborted by a process
# that ended while the command looked at it.
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=lambda s: s.name)
def test_a_stop_while_processes_come_and_go_ends_the_command_as_stopped(shop_copy, tmp_path, churning, signum):
    for attempt in range(5):
        (tmp_path / str(attempt)).mkdir()
        child = slow_dbt_child(shop_copy, tmp_path / str(attempt))
        assert child.signal_and_wait(signum)[0] == STOPPED[signum]
