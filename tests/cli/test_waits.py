"""A command waits for another process only where it must, says so, and never for ever. Writers of a target folder
wait for each other only where one reads, changes and writes again what the other replaces: the catalog, which a
docs generate builds and describe updates (keyed on the folder, whatever becomes of the project file, also where
flock is emulated by POSIX locks); a zolvane under a dbt that a zolvane command runs never waits for its ancestor;
a read waits for a writer only while the writer makes progress. After about a second a waiting command says, in
one line on standard error, which process it waits for; a stop ends the wait."""
import base64
import json
import os
import selectors
import signal
import subprocess
import sys
import time

import pytest
import yaml

from support.dbt_projects import run_dbt
from support.reports import DEADLINE_SECONDS, Channel, child_env, wait_for_report
from support.stopped_children import STOP_BOUND_SECONDS, HeldChild, process_tree, wait_for_states
from .helpers import run_cli
from .test_signals import options

# A `dbt` that reports each start ("<command> started") and, for the commands named in HOLD_DBT, holds on until an
# interrupt, as a long run does.
FAKE_DBT = """\
#!{python}
import os, signal, sys
from support.reports import report

words = [w for w in sys.argv[1:] if not w.startswith("-")]
command = " ".join(words[:2] if words[:1] == ["docs"] else words[:1])
report(command + " started")
if command in os.environ.get("HOLD_DBT", "").split(","):
    try:
        while True:
            signal.pause()
    except KeyboardInterrupt:
        raise SystemExit(130)
print("done")
"""

# Where flock is emulated by POSIX locks (NFS), an exclusive lock needs a descriptor opened for writing.
POSIX_LOCKS = """
import fcntl

fcntl.flock = fcntl.lockf
"""


@pytest.fixture
def fake_dbt(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "dbt").write_text(FAKE_DBT.format(python=sys.executable))
    (bin_dir / "dbt").chmod(0o755)
    return {"PATH": f"{bin_dir}:{os.environ['PATH']}"}


def dbt_command(root, tmp_path, name, words, env, hold="", target=None, holds=None):
    """`zolvane dbt <words>` on the project `root` as a child reporting to tmp_path / name; HOLD_DBT is `holds`."""
    opts = options(root)
    if target:
        opts[opts.index("--target-dir") + 1] = str(target)
    return HeldChild(tmp_path / name, hold, ["dbt", *opts, *words], env={**env, "HOLD_DBT": holds or ""})


def stderr_line(child, timeout=DEADLINE_SECONDS):
    """The first line the child writes on standard error, read byte by byte (what follows stays for `wait`); ""
    when the child ends first."""
    fd, line = child.process.stderr.fileno(), b""
    deadline = time.monotonic() + timeout
    with selectors.DefaultSelector() as selector:
        selector.register(fd, selectors.EVENT_READ)
        while not line.endswith(b"\n"):
            assert selector.select(max(0.0, deadline - time.monotonic())), f"no line in {timeout} s: {line!r}"
            byte = os.read(fd, 1)
            if not byte:
                break
            line += byte
    return line.decode()


# What a notice adds when the process waited for is stopped.
STOPPED_HOLDER = " and is stopped (it goes on once it is continued: fg, or SIGCONT)"


def waits_for(line, pid, doing, stopped=False):
    """Whether `line` is one notice of a wait for process `pid`, which `doing` (and is `stopped`)."""
    state = STOPPED_HOLDER if stopped else ""
    return (line.startswith(f"Waiting for process {pid} (") and line.count("\n") == 1
            and line.endswith(f"), which {doing}{state}; this command goes on by itself once it is done.\n"))


def reported(child):
    """What the child, and the processes below it, reported so far."""
    child.holds.read()
    return child.holds.lines


def succeeded(child):
    status, out, err = child.wait()
    assert status == 0 and json.loads(out) == {"success": True, "stdout": "done\n", "stderr": ""}, (out, err)
    return err


def test_only_a_docs_generate_waits_for_another_of_its_folder_and_says_so(shop_copy, tmp_path, fake_dbt, started):
    target = os.path.realpath(shop_copy / "target")
    docs = dbt_command(shop_copy, tmp_path, "docs", ["docs", "generate"], fake_dbt, holds="docs generate")
    docs.wait_for_holds()
    started.extend(process_tree(docs.process.pid))

    # Any other dbt command of the folder goes on at once, and so does a docs generate of another folder.
    for name, words, folder in [("run", ["run"], None), ("compile", ["compile"], None), ("ls", ["ls"], None),
                                ("elsewhere", ["docs", "generate"], tmp_path / "elsewhere")]:
        child = dbt_command(shop_copy, tmp_path, name, words, fake_dbt, target=folder)
        started.extend(process_tree(child.process.pid))
        assert stderr_line(child) == "" and succeeded(child) == "", name

    # A docs generate of the same folder (also one whose global option's value reads as a command) waits, says so
    # once, goes on by itself; a stop ends its wait at once.
    second = dbt_command(shop_copy, tmp_path, "second", ["docs", "generate"], fake_dbt)
    levelled = dbt_command(shop_copy, tmp_path, "levelled", ["--log-level", "debug", "docs", "generate"], fake_dbt)
    notices = [stderr_line(second), stderr_line(levelled)]
    doing = f"writes the catalog {target}/catalog.json"
    assert all(waits_for(line, docs.process.pid, doing) and "held_child.py dbt" in line for line in notices), notices
    assert reported(second) == reported(levelled) == []
    seconds, status, out, err = levelled.stop_and_time(signal.SIGTERM)
    assert (status, out, err) == (143, "", "") and seconds < STOP_BOUND_SECONDS

    assert docs.signal_and_wait(signal.SIGINT)[0] == 1
    wait_for_report(second.holds, "docs generate started", process=second.process)
    assert succeeded(second) == ""  # besides the notice read above


@pytest.mark.parametrize("locks", ["flock", "POSIX locks"])
def test_the_wait_holds_across_a_replaced_project_file(shop_copy, tmp_path, fake_dbt, started, locks):
    hold = POSIX_LOCKS if locks == "POSIX locks" else ""
    first = dbt_command(shop_copy, tmp_path, "first", ["docs", "generate"], fake_dbt, hold=hold, holds="docs generate")
    first.wait_for_holds()
    started.extend(process_tree(first.process.pid))
    project_file = shop_copy / "dbt_project.yml"
    (shop_copy / "saved.yml").write_text(project_file.read_text() + "\n")  # an editor's save, a checkout
    os.replace(shop_copy / "saved.yml", project_file)

    second = dbt_command(shop_copy, tmp_path, "second", ["docs", "generate"], fake_dbt, hold=hold)
    target = os.path.realpath(shop_copy / "target")
    assert waits_for(stderr_line(second), first.process.pid, f"writes the catalog {target}/catalog.json")
    assert reported(second) == []

    assert first.signal_and_wait(signal.SIGINT)[0] == 1
    wait_for_report(second.holds, "docs generate started", process=second.process)
    succeeded(second)


# A `dbt` on PATH that wraps `zolvane dbt`: its work is a zolvane command under it, which runs the real one.
WRAPPER_DBT = """\
#!{python}
import os, subprocess, sys
from support.reports import report

if os.environ.get("WRAPPED"):
    report("inner dbt")
    print("done")
    raise SystemExit(0)
inner = subprocess.run([sys.executable, "-m", "zolvane", "dbt", *{options!r}, "docs", "generate"],
                       env={{**os.environ, "WRAPPED": "1"}}, capture_output=True, text=True)
report(f"inner zolvane ended {{inner.returncode}} {{inner.stderr!r}}")
print(inner.stdout, end="")
"""


def test_a_zolvane_under_the_dbt_of_a_zolvane_command_never_waits_for_it(shop_copy, tmp_path, started):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "dbt").write_text(WRAPPER_DBT.format(python=sys.executable, options=options(shop_copy)))
    (bin_dir / "dbt").chmod(0o755)

    child = dbt_command(shop_copy, tmp_path, "outer", ["docs", "generate"], {"PATH": f"{bin_dir}:{os.environ['PATH']}"})
    lines = wait_for_report(child.holds, lambda lines: len(lines) == 2, process=child.process)
    status, out, err = child.wait()

    assert lines == ["inner dbt", "inner zolvane ended 0 ''"], err
    assert status == 0 and err == ""
    envelope = json.loads(out)
    assert envelope["success"] and json.loads(envelope["stdout"])["stdout"] == "done\n", out


# Holds a file open for writing as a process that writes dbt's artifact in place: what the file `sys.argv[2]`
# holds first, when it is given (the rest never), then reports.
HOLDER = """\
import os, pathlib, signal, sys
from support.reports import report
fd = os.open(sys.argv[1], os.O_WRONLY)
if len(sys.argv) > 2:
    os.ftruncate(fd, 0)
    os.write(fd, pathlib.Path(sys.argv[2]).read_bytes())
report("holding")
signal.pause()
"""

# Holds the lock of the file its last argument names (made when missing), as another command does, then reports.
LOCKER = """\
import fcntl, os, signal, sys
from support.reports import report
fcntl.flock(os.open(sys.argv[-1], os.O_RDWR | os.O_CREAT), fcntl.LOCK_EX)
report("holding")
signal.pause()
"""


def holding(code, channel_dir, *args):
    """A process running `code` with `args` that holds something (a sibling of the command, not its ancestor),
    once it reports that it does."""
    channel_dir.mkdir()
    channel = Channel.named(channel_dir / "holds")
    process = subprocess.Popen([sys.executable, "-c", code, *map(str, args)], env={**os.environ,
                               **child_env(channel)})
    wait_for_report(channel, "holding", process=process)
    channel.close()
    return process


# Each lock of a command: the catalog's (here describe's update of it) and write-yaml's of its file. The notice shows
# the holder's command line as text: its control characters escaped.
@pytest.mark.parametrize("locked, command, doing", [
    ("{root}/target/.zolvane.lock", ["describe", "model.shop.customers", "OPTIONS"],
     "writes the catalog {root}/target/catalog.json"),
    ("{root}/schema.yml", ["write-yaml", "--yaml-file-path", "{root}/schema.yml", "--data",
                                  base64.b64encode(b'{"modelName": "orders", "changes": {}}').decode()],
     "is editing {root}/schema.yml"),
], ids=["catalog", "schema file"])
def test_every_lock_wait_is_seen_and_goes_on_once_the_lock_is_free(shop_db, tmp_path, started, locked, command,
                                                                    doing):
    root = str(shop_db)
    (shop_db / "schema.yml").write_text("version: 2\nmodels:\n  - name: orders\n")
    locker = holding(LOCKER, tmp_path / "locker", "\x1b[2J\x07", locked.format(root=root))  # a screen's clear, a bell
    started.append(process_tree(locker.pid)[0])
    args = [word for part in command for word in (options(shop_db) if part == "OPTIONS" else [part.format(root=root)])]
    child = HeldChild(tmp_path / "command", "", args)

    notice = stderr_line(child)
    locker.kill()
    status, out, err = child.wait()

    assert waits_for(notice, locker.pid, doing.format(root=root)) and "-c 'import fcntl" in notice, notice
    assert "\\x1b[2J\\x07" in notice and "\x1b" not in notice and "\x07" not in notice, notice
    assert status == 0 and err == "", err
    assert out == "" if command[0] == "write-yaml" else json.loads(out)["success"], out


# describe holds the catalog's lock from before it reads the warehouse: a catalog that another writer builds while
# describe waits, with a column added to a model since, keeps that column.
def test_describe_never_writes_older_columns_over_a_newer_catalog(shop_db, tmp_path, started):
    catalog = shop_db / "target" / "catalog.json"
    locker = holding(LOCKER, tmp_path / "locker", catalog.parent / ".zolvane.lock")
    started.append(process_tree(locker.pid)[0])
    child = HeldChild(tmp_path / "describe", "", ["describe", "model.shop.stg_orders", *options(shop_db)])
    started.extend(process_tree(child.process.pid))
    assert waits_for(stderr_line(child), locker.pid, f"writes the catalog {catalog}")

    model = shop_db / "models" / "staging" / "stg_orders.sql"
    model.write_text(model.read_text().replace("    status\n", "    status,\n    id + 1 as extra\n"))
    run_dbt(shop_db, "run", "--select", "stg_orders")  # by hand, as a user does
    run_dbt(shop_db, "docs", "generate")
    locker.kill()
    status, out, err = child.wait()

    assert status == 0 and err == "" and json.loads(out)["success"], (out, err)
    assert [c["name"] for c in json.loads(out)["stdout"][0]["column_dict"]][-1] == "extra", out
    assert "extra" in json.loads(catalog.read_text())["nodes"]["model.shop.stg_orders"]["columns"]


# dbt in the command's process reads its partial parse file while another process holds it open for writing.
@pytest.mark.parametrize("stop", [None, signal.SIGINT], ids=["waited out", "stopped"])
def test_a_read_waits_for_a_writer_that_writes_nothing_only_a_few_seconds(shop_copy, tmp_path, started, stop):
    partial_parse = shop_copy / "target" / "partial_parse.msgpack"
    holder = holding(HOLDER, tmp_path / "holder", partial_parse)  # open for writing, writing nothing
    started.extend(process_tree(holder.pid))
    child = HeldChild(tmp_path / "parse", "", ["parse", *options(shop_copy)])

    notice = stderr_line(child)
    if stop:
        seconds, status, out, err = child.stop_and_time(stop)
        assert (status, out, err) == (1, "", "\nAborted!\n") and seconds < STOP_BOUND_SECONDS
    else:
        status, out, err = child.wait()
        envelope = json.loads(out)
        assert status == 0 and envelope["success"] and envelope["stderr"] == err == "", (out, err)
    assert waits_for(notice, holder.pid, f"is writing {partial_parse}") and sys.executable in notice, notice


def test_a_read_of_an_artifact_whose_writer_stopped_halfway_ends_naming_both(shop_copy, tmp_path, started):
    manifest = shop_copy / "target" / "manifest.json"
    text = manifest.read_text()
    (tmp_path / "half").write_text(text[: len(text) // 2])
    writer = holding(HOLDER, tmp_path / "writer", manifest, tmp_path / "half")
    started.extend(process_tree(writer.pid))
    os.kill(writer.pid, signal.SIGSTOP)  # a dbt run by hand, stopped with Ctrl-Z in the middle of its write

    status, out, err = HeldChild(tmp_path / "lineage", "", ["lineage", "model.shop.customers", *options(shop_copy),
                                                            "--table-only"]).wait()

    os.kill(writer.pid, signal.SIGCONT)
    assert (status, out) == (1, ""), err
    notice, *traceback = err.splitlines(keepends=True)
    assert waits_for(notice, writer.pid, f"is writing {manifest}", stopped=True), err
    error = traceback[-1]
    assert error.startswith(f"TimeoutError: {manifest} cannot be read whole: process {writer.pid} ("), err
    assert "which holds it open for writing, has not changed it for 3 seconds" in error, err


# Readers answer at once beside a zolvane command that writes into the target folder, also one stopped with
# Ctrl-Z: every writer of ours writes its files whole, so a reader has nothing to wait for. A writer waits for it,
# and its line says that the holder is stopped.
def test_readers_answer_at_once_beside_a_stopped_writer(shop_copy, tmp_path, fake_dbt, started):
    writer = HeldChild(tmp_path / "writer", "", ["dbt", *options(shop_copy), "docs", "generate"],
                       env={**fake_dbt, "HOLD_DBT": "docs generate"}, own_group=True)
    writer.wait_for_holds()
    started.extend(process_tree(writer.process.pid))
    writer.signal(signal.SIGTSTP, group=True)  # Ctrl-Z: the command stops its dbt, then itself
    assert wait_for_states(started, stopped=True) == [], "still running"

    for words in (["lineage", "model.shop.customers"], ["lineage", "model.shop.orders", "--table-only"]):
        read = run_cli(words[0], *options(shop_copy), *words[1:])
        assert read.returncode == 0 and read.stderr == "" and json.loads(read.stdout)["success"], read.stderr
    other = HeldChild(tmp_path / "other", "", ["docs-generate", *options(shop_copy)])
    target = os.path.realpath(shop_copy / "target")
    assert waits_for(stderr_line(other), writer.process.pid, f"writes the catalog {target}/catalog.json",
                     stopped=True)

    writer.signal(signal.SIGCONT, group=True)
    assert writer.signal_and_wait(signal.SIGINT)[0] == 1
    status, out, err = other.wait()
    assert status == 0 and json.loads(out)["success"] and err == "", err


# A `dbt` whose docs generate, once the test says so, runs `zolvane lineage` on its own project (as a hook or a
# Python model may), and reports how that ended.
NESTING_DBT = """\
#!{python}
import json, os, subprocess, sys
from support.reports import report

report("docs generate started")
os.read(os.open(os.environ["TEST_WORDS"], os.O_RDONLY), 1)
nested = subprocess.run([sys.executable, "-m", "zolvane", "lineage", "model.shop.customers", *{options!r}],
                        capture_output=True, text=True)
ok = nested.returncode == 0 and json.loads(nested.stdout)["success"]
report(f"nested lineage ended {{ok}} {{nested.stderr!r}}")
print("done")
"""


# A zolvane under a docs generate of a zolvane command builds the catalog under its ancestor's lock, while another
# writer of the catalog, started meanwhile, waits for that lock: nothing waits for ever, and the other writer goes on
# last.
def test_writers_of_one_catalog_take_one_lock_in_one_order(shop_copy, tmp_path, started):
    (shop_copy / "target" / "catalog.json").unlink()  # the nested lineage builds it
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "dbt").write_text(NESTING_DBT.format(python=sys.executable, options=options(shop_copy)))
    (bin_dir / "dbt").chmod(0o755)
    docs = dbt_command(shop_copy, tmp_path, "docs", ["docs", "generate"], {"PATH": f"{bin_dir}:{os.environ['PATH']}"})
    docs.wait_for_holds()
    other = HeldChild(tmp_path / "other", "", ["docs-generate", *options(shop_copy)])
    started.extend(process_tree(docs.process.pid) + process_tree(other.process.pid))
    target = os.path.realpath(shop_copy / "target")
    assert waits_for(stderr_line(other), docs.process.pid, f"writes the catalog {target}/catalog.json")

    docs.resume()

    lines = wait_for_report(docs.holds, lambda lines: len(lines) == 2, process=docs.process)
    assert lines[1] == "nested lineage ended True ''", lines
    assert succeeded(docs) == ""
    status, out, err = other.wait()
    assert status == 0 and json.loads(out)["success"] and err == "", (out, err)  # besides the notice read above


# Where flock is emulated by POSIX locks (NFS), every command works as on a local disk.
@pytest.mark.parametrize("words", [["lineage", "model.shop.customers"], ["describe", "model.shop.customers"],
                                   ["docs-generate"], ["dbt", "docs", "generate"]], ids=lambda w: " ".join(w[:2]))
def test_commands_work_where_flock_is_made_of_posix_locks(shop_db, tmp_path, words):
    (shop_db / "target" / "catalog.json").unlink()
    status, out, err = HeldChild(tmp_path, POSIX_LOCKS, [words[0], *options(shop_db), *words[1:]]).wait()

    assert status == 0 and json.loads(out)["success"], (out, err)


# The first write-yaml pauses once it has read the file.
PAUSE_AFTER_YAML_READ = """
from ruamel.yaml import YAML

load = YAML.load


def paused_load(self, stream):
    document = load(self, stream)
    if os.environ.get("PAUSE_AFTER_READ"):
        pause("read")
    return document


YAML.load = paused_load
"""


# Two write-yaml of one file at once, where flock is emulated by POSIX locks: the second waits until the first has
# written, and no change set is lost.
def test_two_edits_of_one_file_lose_nothing_where_flock_is_made_of_posix_locks(tmp_path):
    schema = tmp_path / "schema.yml"
    schema.write_text("version: 2\nmodels:\n  - name: orders\n")

    def edit(name, column, pause):
        data = base64.b64encode(json.dumps({"modelName": "orders", "changes": {column: "told"}}).encode()).decode()
        return HeldChild(tmp_path / name, POSIX_LOCKS + PAUSE_AFTER_YAML_READ,
                         ["write-yaml", "--yaml-file-path", str(schema), "--data", data],
                         env={"PAUSE_AFTER_READ": "1" if pause else ""})

    first = edit("first", "a", pause=True)
    first.wait_for_holds()
    second = edit("second", "b", pause=False)
    assert waits_for(stderr_line(second), first.process.pid, f"is editing {schema}")

    first.resume()
    assert first.wait()[0] == second.wait()[0] == 0
    assert [c["name"] for c in yaml.safe_load(schema.read_text())["models"][0]["columns"]] == ["a", "b"]
