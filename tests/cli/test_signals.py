"""A command stopped by SIGTERM, Ctrl-C (SIGINT) or a hangup (SIGHUP) while it works: every process it started
ends with it, and the files it generated are gone. SIGTERM ends it with status 143 and a hangup with 129 (128 + the
signal's number, as a shell reports a process the signal ended), Ctrl-C with the framework's "Aborted!" and
status 1. A stop that comes while dbt writes one of its files waits for the write, so dbt's artifacts are left
whole; one that comes while a pool starts its workers is neither lost nor cuts a worker's start. Killed outright,
the command still leaves no process behind (its dbt child included), and a later run removes the macro files it
left. (Stops while dbt waits for a query: test_stop_during_query.py; at other moments: test_stop_moments.py.)"""
import base64
import json
import os
import signal
import subprocess
import sys

import pytest

from support.stopped_children import HeldChild, process_tree, survivors, wait_for_states
from support.warehouse_projects import generated_files, without_macro_folder
from .helpers import in_manifest_write, run_cli

STOPPED = {signal.SIGTERM: 143, signal.SIGINT: 1, signal.SIGHUP: 129}
# What a stopped command says on standard error: the framework's notice for Ctrl-C, nothing else.
NOTICE = {signal.SIGTERM: "", signal.SIGINT: "\nAborted!\n", signal.SIGHUP: ""}

# Holds each dbt run of a generated macro (in the command's process or in a worker) while the macro file exists.
HOLD_IN_MACRO_RUN = """
from zolvane.cli.project import DBTProject

run_dbt_command = DBTProject.run_dbt_command


def held(self, command, *args, **kwargs):
    if "run-operation" in command:
        hold(f"macro-run-{os.getpid()}")
    return run_dbt_command(self, command, *args, **kwargs)


DBTProject.run_dbt_command = held
"""


def options(root, dialect="duckdb"):
    return ["--project-dir", str(root), "--target-dir", str(root / "target"), "--dialect", dialect, "--version",
            "1.8"]


def stop(child, signum, started, holding=1):
    child.wait_for_holds(holding)
    started.extend(process_tree(child.process.pid))
    assert child.signal_and_wait(signum) == (STOPPED[signum], "", NOTICE[signum])


@pytest.mark.parametrize("signum", STOPPED, ids=lambda s: s.name)
@pytest.mark.parametrize("command", [["describe"], ["preview", "--no-recompile"]], ids=lambda c: c[0])
def test_stopped_during_a_macro_run_leaves_no_generated_file(shop_copy, tmp_path, started, command, signum):
    child = HeldChild(tmp_path, HOLD_IN_MACRO_RUN, [command[0], "model.shop.customers", *options(shop_copy),
                                                    *command[1:]],
                      env={"SHOP_DUCKDB_PATH": str(shop_copy / "shop.duckdb")})
    child.wait_for_holds()
    assert generated_files(shop_copy)  # held while its macro exists

    stop(child, signum, started)

    assert generated_files(shop_copy) == []


def test_sigterm_ends_the_describe_workers_with_the_command(shop_postgres, tmp_path, started):
    child = HeldChild(tmp_path, HOLD_IN_MACRO_RUN, ["describe", "model.shop.customers", "model.shop.stg_orders",
                                                    *options(shop_postgres, "postgres")])

    stop(child, signal.SIGTERM, started, holding=2)

    assert len(started) >= 3  # the command and its two workers, beside what the pool runs
    assert survivors(started) == []
    assert generated_files(shop_postgres) == []


# Holds the command once its pool has started the workers, before it hands them a model; each worker reports
# that it waits for a task.
HOLD_BEFORE_THE_FIRST_TASK = """
from mpire import WorkerPool
from mpire.comms import WorkerComms

start_workers = WorkerPool._start_workers
get_task = WorkerComms.get_task


def held(self):
    start_workers(self)
    hold("workers started")


def waiting(self, worker_id):
    report(f"waiting-{os.getpid()}")
    return get_task(self, worker_id)


WorkerPool._start_workers = held
WorkerComms.get_task = waiting
"""


# Pauses the command as its pool starts the first worker, inside the pool's guard around the start, before the
# worker is spawned.
PAUSE_AT_A_WORKER_START = """
import multiprocessing.process as process

start = process.BaseProcess.start
paused = []


def paused_start(self):
    if not paused and self.name.startswith("Worker-"):
        paused.append(True)
        pause("starting a worker")
    return start(self)


process.BaseProcess.start = paused_start
"""

# Pauses the command once its pool has spawned the first worker, before it writes the data the worker waits for.
PAUSE_BEFORE_A_WORKER_DATA = """
import multiprocessing.util as util

spawnv_passfds = util.spawnv_passfds
paused = []


def paused_spawn(path, args, passfds):
    pid = spawnv_passfds(path, args, passfds)
    if not paused and "spawn_main" in " ".join(map(str, args)):
        paused.append(True)
        pause("worker spawned")
    return pid


util.spawnv_passfds = paused_spawn
"""


# A pause (see PAUSE_AT_A_WORKER_START) that also reports each stop reaching the command meanwhile, as it comes.
REPORT_STOPS_IN_A_PAUSE = """
import select


def pause(name):
    arrived, wakeup = os.pipe()
    os.set_blocking(wakeup, False)
    former = signal.set_wakeup_fd(wakeup)
    words = os.open(os.environ["TEST_WORDS"], os.O_RDONLY)
    try:
        report(name)
        while words not in select.select([arrived, words], [], [])[0]:
            report(f"stop {os.read(arrived, 1)[0]}")
        os.read(words, 1)
    finally:
        signal.set_wakeup_fd(former)
        for fd in (arrived, wakeup, words):
            os.close(fd)
"""


# A stop that comes while the pool starts a worker is neither lost (the command would print its envelope and end
# with status 0) nor cuts the worker's start (the worker would fail with a traceback); a second stop ends the
# command at once, and the worker it was starting ends with it, without a word.
@pytest.mark.parametrize("pause_code, stops", [
    (PAUSE_AT_A_WORKER_START, [signal.SIGINT]),
    (PAUSE_BEFORE_A_WORKER_DATA, [signal.SIGTERM]),
    (PAUSE_BEFORE_A_WORKER_DATA, [signal.SIGTERM, signal.SIGINT]),
], ids=["SIGINT as a worker starts", "SIGTERM before its data", "a second stop before its data"])
def test_a_stop_while_the_pool_starts_a_worker_ends_the_command(shop_postgres, tmp_path, started, pause_code,
                                                                stops):
    child = HeldChild(tmp_path, REPORT_STOPS_IN_A_PAUSE + pause_code,
                      ["describe", "model.shop.customers", "model.shop.stg_orders",
                       *options(shop_postgres, "postgres")])
    child.wait_for_holds()
    started.extend(process_tree(child.process.pid))
    for reported, signum in enumerate(stops[:-1], start=2):
        child.signal(signum)
        child.wait_for_holds(reported)  # the first stop has reached the paused command
    child.signal(stops[-1])
    child.resume()

    assert child.wait() == (STOPPED[stops[0]], "", NOTICE[stops[0]])
    assert survivors(started) == []
    assert generated_files(shop_postgres) == []


@pytest.mark.parametrize("hold_code, reports", [(HOLD_IN_MACRO_RUN, 2), (HOLD_BEFORE_THE_FIRST_TASK, 3)],
                         ids=["in a macro run", "waiting for a task"])
def test_describe_workers_end_when_the_command_is_killed_outright(shop_postgres, tmp_path, started, hold_code,
                                                                  reports):
    child = HeldChild(tmp_path, hold_code, ["describe", "model.shop.customers", "model.shop.stg_orders",
                                            *options(shop_postgres, "postgres")])
    child.wait_for_holds(reports)
    started.extend(process_tree(child.process.pid))

    # Returns once no process is left holding the command's output: its workers and the pool's helpers included.
    assert child.signal_and_wait(signal.SIGKILL)[0] == -signal.SIGKILL

    assert survivors(started) == []
    assert generated_files(shop_postgres) == []  # each worker was stopped as an interrupt stops it


# A user's own macros whose names look generated, the last one exactly so.
USER_MACRO_FILES = ["report_2024.zolvane.sql", "my_helper_1700000000.zolvane.sql",
                    "describe_1700000000000000000.zolvane.sql"]


def test_a_later_run_removes_the_macro_files_of_runs_that_ended_only(shop_copy, tmp_path, started):
    # Without the catalog's update, which the held run's lock would keep the later one waiting for.
    args = ["describe", "model.shop.customers", "--no-update", *options(shop_copy)]
    env = {"SHOP_DUCKDB_PATH": str(shop_copy / "shop.duckdb")}
    killed = HeldChild(tmp_path / "killed", HOLD_IN_MACRO_RUN, args, env=env)
    killed.wait_for_holds()
    assert killed.signal_and_wait(signal.SIGKILL)[0] == -signal.SIGKILL
    left_behind = generated_files(shop_copy)
    assert len(left_behind) == 1
    user_files = {shop_copy / "macros" / name: f"{{% macro {name.split('.')[0]}() %}}select 1{{% endmacro %}}\n"
                  for name in USER_MACRO_FILES}
    for path, text in user_files.items():
        path.write_text(text)
    live = HeldChild(tmp_path / "live", HOLD_IN_MACRO_RUN, args, env=env)
    live.wait_for_holds()
    started.extend(process_tree(live.process.pid))
    live_files = [f for f in generated_files(shop_copy) if f not in left_behind and f not in map(str, user_files)]

    later = run_cli(*args, env=env)

    assert later.returncode == 0 and json.loads(later.stdout)["success"], later.stderr
    assert generated_files(shop_copy) == sorted(live_files + list(map(str, user_files)))
    assert {path: path.read_text() for path in user_files} == user_files


# Holds a macro run where it makes the project's macro folder: before making it when HOLD_AT is "before", after
# when "after". SIGUSR1 ends the hold.
HOLD_AT_MACRO_FOLDER = """
makedirs = os.makedirs
held = []


def at_macro_folder(path, *args, **kwargs):
    first = os.path.basename(path) == "macros" and not held
    if first:
        held.append(path)
    if first and os.environ["HOLD_AT"] == "before":
        hold("before making the macro folder")
    makedirs(path, *args, **kwargs)
    if first and os.environ["HOLD_AT"] == "after":
        hold("after making the macro folder")


os.makedirs = at_macro_folder
signal.signal(signal.SIGUSR1, lambda *_: None)
"""


def test_two_runs_share_a_macro_folder_that_neither_found(shop_copy, tmp_path, started):
    without_macro_folder(shop_copy)
    args = ["describe", "model.shop.customers", "--no-update", *options(shop_copy)]
    env = {"SHOP_DUCKDB_PATH": str(shop_copy / "shop.duckdb")}
    # Both find no folder; the second makes it; the first runs to its end (removing the folder it found missing)
    # before the second writes its macro file there.
    first = HeldChild(tmp_path / "first", HOLD_AT_MACRO_FOLDER, args, env={**env, "HOLD_AT": "before"})
    first.wait_for_holds()
    second = HeldChild(tmp_path / "second", HOLD_AT_MACRO_FOLDER, args, env={**env, "HOLD_AT": "after"})
    second.wait_for_holds()
    started.extend(process_tree(first.process.pid) + process_tree(second.process.pid))

    for child in (first, second):
        status, out, err = child.signal_and_wait(signal.SIGUSR1)
        assert status == 0, err
        [record] = json.loads(out)["stdout"]
        assert record["errors"] == [] and record["column_dict"][0]["name"] == "customer_id", out

    assert not (shop_copy / "macros").exists()
    assert generated_files(shop_copy) == []


# A dbt that reports once it is halfway through rewriting manifest.json and works on until it is interrupted; then
# it finishes the file, as dbt finishes what it writes, and ends.
SLOW_DBT = """\
#!{python}
import json, os, signal
from support.reports import report
text = json.dumps({{"nodes": {{}}, "padding": "x" * 100000}})
with open(os.path.join(os.environ["DBT_TARGET_PATH"], "manifest.json"), "w") as f:
    f.write(text[:1000])
    f.flush()
    try:
        report("dbt")
        while True:
            signal.pause()
    except KeyboardInterrupt:
        f.write(text[1000:])
raise SystemExit(130)
"""


# The roads by which the command finds dbt: a folder on PATH; a relative entry of PATH, taken from the project
# folder, where dbt runs; a shell script that starts dbt without `exec`, which makes dbt the script's child.
DBT_ROADS = ["on PATH", "relative PATH entry", "shell script"]


def slow_dbt_child(root, tmp_path, background=False, road="on PATH", program=SLOW_DBT):
    """The `dbt` command running `program` (SLOW_DBT), found by `road`, as its child; held once it has begun to
    write."""
    bin_dir = (root if road == "relative PATH entry" else tmp_path) / "bin"
    bin_dir.mkdir()
    program = program.format(python=sys.executable)
    if road == "shell script":
        (tmp_path / "slow_dbt.py").write_text(program)
        program = f'#!/bin/sh\n"{sys.executable}" "{tmp_path / "slow_dbt.py"}" "$@"\n'
    dbt = bin_dir / "dbt"
    dbt.write_text(program)
    dbt.chmod(0o755)
    entry = "bin" if road == "relative PATH entry" else str(bin_dir)
    child = HeldChild(tmp_path, "", ["dbt", *options(root), "run"], env={"PATH": f"{entry}:{os.environ['PATH']}"},
                      own_group=True, background=background)
    child.wait_for_holds()
    return child


# Sent to the command alone or to its whole process group (as a terminal's Ctrl-C is), a stop reaches dbt once, as
# an interrupt: dbt finishes the file it writes and ends, and so does the command. Through a shell script, the
# interrupt reaches the script and dbt alike, as a terminal's Ctrl-C would.
@pytest.mark.parametrize("signum, group, road", [
    *[(signum, group, "on PATH") for signum in STOPPED for group in (False, True)],
    (signal.SIGTERM, False, "shell script"),
], ids=lambda v: v.name if isinstance(v, signal.Signals) else {False: "alone", True: "group"}.get(v, v))
def test_a_dbt_child_ends_its_own_way_with_the_command(shop_copy, tmp_path, started, signum, group, road):
    child = slow_dbt_child(shop_copy, tmp_path, road=road)
    started.extend(process_tree(child.process.pid))

    status, out, err = child.signal_and_wait(signum, group)

    assert (status, out) == (STOPPED[signum], ""), err
    assert survivors(started) == []
    assert json.loads((shop_copy / "target" / "manifest.json").read_text())["nodes"] == {}


@pytest.mark.parametrize("road", DBT_ROADS)
def test_a_dbt_child_dies_with_a_command_killed_outright(shop_copy, tmp_path, started, road):
    child = slow_dbt_child(shop_copy, tmp_path, road=road)
    started.extend(process_tree(child.process.pid))

    assert child.signal_and_wait(signal.SIGKILL, group=True)[0] == -signal.SIGKILL

    assert survivors(started) == []


# Ctrl-Z (SIGTSTP to the command's process group, as a terminal sends it) stops dbt's group too, which no terminal
# reaches, and `fg` (SIGCONT to the command's group) continues it with the command.
def test_ctrl_z_stops_the_dbt_child_with_the_command_until_it_goes_on(shop_copy, tmp_path, started):
    child = slow_dbt_child(shop_copy, tmp_path)
    started.extend(process_tree(child.process.pid))

    child.signal(signal.SIGTSTP, group=True)
    assert wait_for_states(started, stopped=True) == [], "still running"
    child.signal(signal.SIGCONT, group=True)
    assert wait_for_states(started, stopped=False) == [], "still stopped"

    status, out, err = child.signal_and_wait(signal.SIGTERM)
    assert (status, out) == (143, ""), err
    assert survivors(started) == []
    assert json.loads((shop_copy / "target" / "manifest.json").read_text())["nodes"] == {}


# A dbt that takes no interrupt: only an end at once (a second stop, the 10 s bound) ends the command.
STUBBORN_DBT = """\
#!{python}
import signal
from support.reports import report
signal.signal(signal.SIGINT, signal.SIG_IGN)
report("dbt")
while True:
    signal.pause()
"""

# A child of the command's process that its caller started, as `sh -c 'proxy & exec zolvane ...'` does.
CALLERS_CHILD = """
import subprocess

callers_child = subprocess.Popen(["sleep", "300"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
report(f"caller's child {callers_child.pid}")
"""


# A command ended at once stops what it started, never a child its caller started before it became the command.
def test_a_command_ended_at_once_leaves_its_callers_children(shop_copy, tmp_path, started):
    (tmp_path / "bin").mkdir()
    (tmp_path / "bin" / "dbt").write_text(STUBBORN_DBT.format(python=sys.executable))
    (tmp_path / "bin" / "dbt").chmod(0o755)
    child = HeldChild(tmp_path, CALLERS_CHILD, ["dbt", *options(shop_copy), "run"],
                      env={"PATH": f"{tmp_path / 'bin'}:{os.environ['PATH']}"})
    child.wait_for_holds(2)
    tree = process_tree(child.process.pid)
    started.extend(tree)
    [callers_child] = [p for p in tree if p[0] == int(child.holds.lines[0].split()[-1])]

    child.signal(signal.SIGINT)
    assert child.signal_and_wait(signal.SIGINT) == (1, "", "\nAborted!\n")

    assert survivors([p for p in tree if p != callers_child]) == []
    assert survivors([callers_child], deadline_seconds=0) == [callers_child]


# A dbt that notes the signals it starts with ignored or blocked, and ends (the shell becomes grep, which reads its
# own, inherited as they were; a shell that forks blocks every signal for a moment).
NOTING_DBT = """\
#!/bin/sh
exec grep -E '^Sig(Blk|Ign):' /proc/self/status > "$NOTED_SIGNALS"
"""


def signal_sets(text):
    return {name: int(bits, 16) for name, bits in (line.split(":") for line in text.splitlines())}


# The dbt child starts with the signal dispositions a plain child gets: what was ignored when the command started
# stays ignored, Python's own (SIGPIPE and SIGXFSZ ignored) do not pass on; SIGINT is at its default, so that the
# interrupt passed to it ends it, and nothing is blocked.
def test_the_dbt_child_starts_with_a_plain_childs_signal_dispositions(shop_fresh, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "dbt").write_text(NOTING_DBT)
    (bin_dir / "dbt").chmod(0o755)
    noted = tmp_path / "signals"

    done = run_cli("dbt", *options(shop_fresh), "run",
                   env={"PATH": f"{bin_dir}:{os.environ['PATH']}", "NOTED_SIGNALS": str(noted)})

    assert done.returncode == 0 and json.loads(done.stdout)["success"], done.stderr
    plain = signal_sets(subprocess.run(["grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"], capture_output=True,
                                       text=True, check=True).stdout)
    interrupt = 1 << (signal.SIGINT - 1)
    assert signal_sets(noted.read_text()) == {"SigBlk": 0, "SigIgn": plain["SigIgn"] & ~interrupt}


# A background job keeps ignoring Ctrl-C, and its dbt child, which inherits that, still stops on SIGTERM.
def test_a_background_command_ignores_ctrl_c_and_stops_its_child_on_sigterm(shop_copy, tmp_path, started):
    child = slow_dbt_child(shop_copy, tmp_path, background=True)
    started.extend(process_tree(child.process.pid))

    child.signal(signal.SIGINT)
    status, out, err = child.signal_and_wait(signal.SIGTERM)

    assert (status, out) == (143, ""), err
    assert survivors(started) == []
    assert json.loads((shop_copy / "target" / "manifest.json").read_text())["nodes"] == {}


# Holds dbt halfway through its first write of manifest.json: the first piece is on disk when the signal comes.
HOLD_IN_MANIFEST_WRITE = in_manifest_write("hold")

# Holds dbt while it decodes partial_parse.msgpack, inside the decoder that takes any exception, an interrupt
# included, for a bad field (dbt then parses the project afresh).
HOLD_IN_PARTIAL_PARSE_READ = """
from dbt.contracts.graph.nodes import ModelNode
from dbt.parser.manifest import ManifestLoader

read = ManifestLoader.read_manifest_for_partial_parse
model_from_dict = ModelNode.from_dict.__func__
reading = []


def held_read(self):
    reading.append(True)
    try:
        return read(self)
    finally:
        reading.clear()


def held_from_dict(cls, *args, **kwargs):
    if reading:
        reading.clear()
        hold("reading partial_parse.msgpack")
    return model_from_dict(cls, *args, **kwargs)


ManifestLoader.read_manifest_for_partial_parse = held_read
ModelNode.from_dict = classmethod(held_from_dict)
"""


# Runs `halfway(file)`, which the code before it defines, once dbt, in whichever process it runs, has written half
# of its first write of partial_parse.msgpack, through the `open` its module has then.
HALFWAY_THROUGH_PARTIAL_PARSE_WRITE = """
import dbt.parser.manifest as loader

write_partial_parse_file = loader.ManifestLoader.write_manifest_for_partial_parse


class HalfWritten:
    def __init__(self, file):
        self.file = file

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return self.file.__exit__(*exc)

    def write(self, data):
        self.file.write(data[: len(data) // 2])
        self.file.flush()
        halfway(self.file)
        self.file.write(data[len(data) // 2 :])


def held_write(self):
    names = vars(loader)
    own = names.get("open")

    def held_open(path, mode="r", *args, **kwargs):
        file = (own or open)(path, mode, *args, **kwargs)
        if mode == "wb" and path.endswith("partial_parse.msgpack") and not os.path.exists(path + ".held"):
            open(path + ".held", "w").close()  # the first write, of whichever process
            return HalfWritten(file)
        return file

    names["open"] = held_open
    try:
        return write_partial_parse_file(self)
    finally:
        if own is None:
            names.pop("open", None)
        else:
            names["open"] = own


loader.ManifestLoader.write_manifest_for_partial_parse = held_write
"""

# Holds the pool's one worker halfway through dbt's rewrite of partial_parse.msgpack.
HOLD_IN_WORKER_PARTIAL_PARSE_WRITE = """
from zolvane.cli.project import DBTProject

DBTProject.max_threads = 1


def halfway(file):
    hold("writing partial_parse.msgpack")
""" + HALFWAY_THROUGH_PARTIAL_PARSE_WRITE


def test_sigterm_while_a_worker_writes_leaves_its_files_whole(shop_postgres, tmp_path, started):
    partial_parse = shop_postgres / "target" / "partial_parse.msgpack"
    before = partial_parse.read_bytes()
    child = HeldChild(tmp_path, HOLD_IN_WORKER_PARTIAL_PARSE_WRITE,
                      ["describe", "model.shop.customers", "model.shop.stg_orders",
                       *options(shop_postgres, "postgres")])

    stop(child, signal.SIGTERM, started)

    assert partial_parse.read_bytes() == before
    assert survivors(started) == []
    assert generated_files(shop_postgres) == []


# A stop that comes while dbt, in this process, writes one of its files interrupts it, and the former file stays;
# one that comes while dbt decodes its saved state, whose decoder takes an interrupt for a bad field and goes on,
# is raised once dbt returns. Either way dbt's artifacts are whole and the command ends as stopped.
@pytest.mark.parametrize("hold_code, command, signum", [
    (HOLD_IN_MANIFEST_WRITE, ["describe", "model.shop.customers"], signal.SIGTERM),  # no manifest: dbt parses
    (HOLD_IN_MANIFEST_WRITE, ["preview", "model.shop.customers", "--recompile"], signal.SIGINT),
    (HOLD_IN_MANIFEST_WRITE, ["parse"], signal.SIGHUP),  # a closed terminal
    (HOLD_IN_PARTIAL_PARSE_READ, ["describe", "model.shop.customers"], signal.SIGINT),
    (HOLD_IN_PARTIAL_PARSE_READ, ["validate", "model.shop.customers"], signal.SIGTERM),
], ids=["describe parsing", "preview compiling", "parse hung up", "describe reading", "validate reading"])
def test_a_stop_in_dbt_in_this_process_leaves_its_files_whole(shop_copy, tmp_path, started, hold_code, command, signum):
    manifest = shop_copy / "target" / "manifest.json"
    if command[0] == "describe" and hold_code is HOLD_IN_MANIFEST_WRITE:
        manifest.unlink()
    before = manifest.read_bytes() if manifest.exists() else None
    child = HeldChild(tmp_path, hold_code, [*command[:2], *options(shop_copy), *command[2:]],
                      env={"SHOP_DUCKDB_PATH": str(shop_copy / "shop.duckdb")})

    stop(child, signum, started)

    if hold_code is HOLD_IN_MANIFEST_WRITE:  # interrupted in its write: the former manifest, or none
        assert (manifest.read_bytes() if manifest.exists() else None) == before
    else:
        assert "model.shop.customers" in json.loads(manifest.read_text())["nodes"]
    assert generated_files(shop_copy) == []


# Reports, as the command reaches its hold, the named semaphores it has made (dbt's locks), each known by the
# finalizer that releases it.
REPORT_SEMAPHORES_AT_THE_HOLD = """
import multiprocessing.util as mp_util

hold_here = hold


def hold(name):
    finalizers = list(mp_util._finalizer_registry.values())
    report(" ".join(["semaphores"] + [f._args[0] for f in finalizers if f._callback.__name__ == "_cleanup"]))
    hold_here(name)
"""

# multiprocessing's resource tracker, which unlinks the named semaphores a process leaves (and says so on standard
# error), runs in the command's process group: a hangup of the whole group leaves it running, and a stopped
# command releases its semaphores before it ends. Standard error holds the command's own notice alone, and no
# semaphore is left.
@pytest.mark.parametrize("hold_code, command, signum, group", [
    (HOLD_IN_MANIFEST_WRITE, ["parse"], signal.SIGHUP, True),  # a closed terminal hangs up the whole group
    (HOLD_IN_PARTIAL_PARSE_READ, ["dbt", "--no-force-terminal", "run", "--select", "stg_orders"], signal.SIGINT,
     False),
    (HOLD_IN_MANIFEST_WRITE, ["preview", "model.shop.customers", "--recompile"], signal.SIGINT, False),
], ids=["parse hung up", "dbt run", "preview"])
def test_a_stopped_command_says_only_its_notice_and_leaves_no_semaphore(shop_copy, tmp_path, started, hold_code,
                                                                        command, signum, group):
    child = HeldChild(tmp_path, hold_code + REPORT_SEMAPHORES_AT_THE_HOLD,
                      [command[0], *options(shop_copy), *command[1:]],
                      env={"SHOP_DUCKDB_PATH": str(shop_copy / "shop.duckdb")}, own_group=group)
    child.wait_for_holds(2)
    [semaphores] = [line.split()[1:] for line in child.holds.lines if line.startswith("semaphores")]
    assert semaphores
    started.extend(process_tree(child.process.pid))

    status, out, err = child.signal_and_wait(signum, group)

    assert (status, out, err) == (STOPPED[signum], "", NOTICE[signum])
    assert [name for name in semaphores if os.path.exists(f"/dev/shm/sem.{name.lstrip('/')}")] == []
    assert survivors(started) == []


# Holds a stopped command as it releases its named semaphores, once it has told the resource tracker that the first
# is gone.
HOLD_IN_THE_RELEASE = """
from multiprocessing.resource_tracker import ResourceTracker

send = ResourceTracker._send
hold_for_a_stop = hold
holds = []


def hold(name):
    holds.append(name)
    hold_for_a_stop(name)


def held_send(self, cmd, *args):
    send(self, cmd, *args)
    if cmd == "UNREGISTER" and holds == ["writing manifest.json"]:
        hold("releasing")


ResourceTracker._send = held_send
"""


# A second stop that comes as a stopped command ends (the 10 s bound alike) leaves that end to it: the resource
# tracker hears of each semaphore once, and says nothing.
def test_a_second_stop_as_a_stopped_command_ends_says_nothing_more(shop_copy, tmp_path, started):
    child = HeldChild(tmp_path, HOLD_IN_MANIFEST_WRITE + HOLD_IN_THE_RELEASE, ["parse", *options(shop_copy)],
                      env={"SHOP_DUCKDB_PATH": str(shop_copy / "shop.duckdb")})
    child.wait_for_holds()
    started.extend(process_tree(child.process.pid))
    child.signal(signal.SIGTERM)
    child.wait_for_holds(2)  # releasing

    assert child.signal_and_wait(signal.SIGINT) == (143, "", "")
    assert survivors(started) == []


HOLD_IN_YAML_DUMP = """
from ruamel.yaml import YAML


def held(self, *args, **kwargs):
    hold("dumping")


YAML.dump = held
"""


def test_sigterm_during_write_yaml_leaves_the_file_and_no_temporary_file(tmp_path, started):
    folder = tmp_path / "models"
    folder.mkdir()
    schema = folder / "schema.yml"
    schema.write_text("version: 2\nmodels:\n  - name: customers  # kept\n")
    change = base64.b64encode(json.dumps({"modelName": "customers", "changes": {"id": "Key"}}).encode()).decode()
    child = HeldChild(tmp_path, HOLD_IN_YAML_DUMP, ["write-yaml", "--yaml-file-path", str(schema), "--data", change])

    stop(child, signal.SIGTERM, started)

    assert [p.name for p in folder.iterdir()] == ["schema.yml"]
    assert schema.read_text() == "version: 2\nmodels:\n  - name: customers  # kept\n"
