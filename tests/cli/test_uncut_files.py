"""A stop never leaves a file half changed: write-yaml's write over a file in place (and the old text put back
when that fails) and `ci`'s move of the unpacked artifacts into their folder are waited for, whether one stop
comes or two; a macro file appears with its marker or not at all, so a later run removes whatever a run killed
outright left, the macro folder it made included, and so does a later command with the new file of an artifact
that a killed command was writing; the macro folder goes with the last run that ends, whichever run made it; a
docs generate killed outright leaves the former catalog as it was, and nothing ever puts an older catalog back."""
import base64
import io
import json
import os
import shutil
import signal
import zipfile

import pytest

from support.cloud_server import CloudServer
from support.dbt_projects import hidden_leftovers, run_dbt
from support.stopped_children import HeldChild, process_tree, survivors
from support.warehouse_projects import generated_files, without_macro_folder
from zolvane.cli.modify_yaml import modify_yaml
from .helpers import run_cli
from .test_commands_at_once import PAUSE_IN_MANIFEST_WRITE
from .test_dbt_child import PAUSE_IN_CATALOG_WRITE, hooked_dbt
from .test_signals import HOLD_IN_MACRO_RUN, options
from .test_waits import holding

OLD_SCHEMA = "version: 2\nmodels:\n" + "".join(f"  - name: m{i}  # kept\n" for i in range(200))

# Writes half of the first piece write-yaml writes over the file, then holds for the first stop; holds for the
# second before the next piece (the rest of it, or the old text put back), and then for the test's word.
HOLD_IN_PLACE_WRITE = """
pwrite = os.pwrite
calls = []


def held(fd, data, offset):
    calls.append(offset)
    if len(calls) == 1:
        written = pwrite(fd, bytes(data[: len(data) // 2]), offset)
        hold("half written")
        return written
    if len(calls) == 2:
        hold("writing on")
        pause("second stop taken")
    return pwrite(fd, data, offset)


os.pwrite = held
"""


def test_write_yaml_in_place_holds_the_old_or_the_new_text_after_two_stops(tmp_path, started):
    schema = tmp_path / "schema.yml"
    schema.write_text(OLD_SCHEMA)
    os.link(schema, tmp_path / "other_name.yml")  # a file of two names is written over in place
    change = {"modelName": "m199", "description": "New " * 1000, "changes": {"id": "Key"}}
    data = base64.b64encode(json.dumps(change).encode()).decode()
    child = HeldChild(tmp_path / "child", HOLD_IN_PLACE_WRITE,
                      ["write-yaml", "--yaml-file-path", str(schema), "--data", data])
    child.wait_for_holds()
    started.extend(process_tree(child.process.pid))

    child.signal(signal.SIGINT)
    child.wait_for_holds(2)
    child.signal(signal.SIGINT)
    child.wait_for_holds(3)
    child.resume()
    status, out, err = child.wait()

    assert (status, out) == (1, ""), err
    edited = tmp_path / "edited.yml"
    edited.write_text(OLD_SCHEMA)
    modify_yaml(str(edited), data)
    assert schema.read_text() in (OLD_SCHEMA, edited.read_text())


# Holds `ci` as it moves the tenth unpacked file into the target folder.
HOLD_IN_ARTIFACTS_MOVE = """
os.chdir(os.environ["JOB_FOLDER"])
replace = os.replace
moved = []


def held(source, destination, *args, **kwargs):
    if "/.artifacts-" in str(source):
        moved.append(destination)
        if len(moved) == 10:
            hold("moving artifacts")
    return replace(source, destination, *args, **kwargs)


os.replace = held
"""


def test_a_stop_while_ci_moves_the_artifacts_leaves_the_old_or_the_new_set(tmp_path, started):
    names = [f"compiled/shop/models/m{i:02}.sql" for i in range(40)] + ["manifest.json", "run_results.json"]
    target = tmp_path / "job" / "artifacts" / "root" / "target"
    for name in names:
        (target / name).parent.mkdir(parents=True, exist_ok=True)
        (target / name).write_text("old")
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w") as packed:
        for name in names:
            packed.writestr(name, "new")
    server = CloudServer()
    server.store("org-1", archive.getvalue())
    try:
        child = HeldChild(tmp_path / "child", HOLD_IN_ARTIFACTS_MOVE,
                          ["ci", "--org-id", "org-1", "--github-token", "ghs_local", "--token", "cloud-token"],
                          env={"JOB_FOLDER": str(tmp_path / "job"), "ZOLVANE_CLOUD_API_URL": server.url,
                               "DBT_VERSION": "1.8", "DIALECT": "duckdb"})
        child.wait_for_holds()
        started.extend(process_tree(child.process.pid))
        status, out, err = child.signal_and_wait(signal.SIGINT)
    finally:
        server.close()

    assert status == 1, err
    contents = {(target / name).read_text() for name in names}
    assert contents in ({"old"}, {"new"})


# Holds a macro run as it writes its macro file, before the marker is in it.
HOLD_IN_MACRO_FILE_WRITE = """
import builtins

real_open = builtins.open


def held_open(file, mode="r", *args, **kwargs):
    if isinstance(file, int) and mode == "w" and kwargs.get("closefd") is False:
        hold("writing a macro file")
    return real_open(file, mode, *args, **kwargs)


builtins.open = held_open
"""


def test_a_later_run_removes_what_a_run_killed_while_it_made_its_macro_file_left(shop_copy, tmp_path, started):
    without_macro_folder(shop_copy)
    args = ["describe", "model.shop.customers", "--no-update", *options(shop_copy)]
    env = {"SHOP_DUCKDB_PATH": str(shop_copy / "shop.duckdb")}
    killed = HeldChild(tmp_path, HOLD_IN_MACRO_FILE_WRITE, args, env=env)
    killed.wait_for_holds()
    started.extend(process_tree(killed.process.pid))
    assert killed.signal_and_wait(signal.SIGKILL)[0] == -signal.SIGKILL
    assert generated_files(shop_copy) == []  # no macro file without its marker

    later = run_cli(*args, env=env)

    assert later.returncode == 0 and json.loads(later.stdout)["success"], later.stderr
    assert not (shop_copy / "macros").exists()  # nor the folder the killed run made


# A docs generate killed outright while dbt writes the catalog, as a dbt child or in the command's process, leaves
# the former catalog as it was (the same file). A newer catalog that plain dbt writes afterwards stays: the next
# command that writes into the folder removes what the killed run left beside it, and never puts it in place.
@pytest.mark.parametrize("road", ["dbt child", "in process"])
def test_a_docs_run_killed_outright_leaves_the_former_catalog_and_puts_nothing_back(shop_copy, tmp_path, started,
                                                                                    road):
    target = shop_copy / "target"
    catalog = target / "catalog.json"
    before = (catalog.read_bytes(), catalog.stat().st_ino)
    if road == "dbt child":
        killed = HeldChild(tmp_path, "", ["dbt", *options(shop_copy), "docs", "generate"],
                           env=hooked_dbt(tmp_path, PAUSE_IN_CATALOG_WRITE))
    else:
        killed = HeldChild(tmp_path, PAUSE_IN_CATALOG_WRITE, ["docs-generate", *options(shop_copy)])
    killed.wait_for_holds()
    started.extend(process_tree(killed.process.pid))
    assert killed.signal_and_wait(signal.SIGKILL)[0] == -signal.SIGKILL
    assert survivors(started) == []
    assert (catalog.read_bytes(), catalog.stat().st_ino) == before

    (shop_copy / "models" / "newer.sql").write_text("select 1 as n\n")
    run_dbt(shop_copy, "run", "--select", "newer")
    run_dbt(shop_copy, "docs", "generate")
    newer = catalog.read_bytes()
    for later in (run_cli("parse", *options(shop_copy)),
                  run_cli("lineage", "model.shop.newer", *options(shop_copy), "--table-only")):
        assert later.returncode == 0 and json.loads(later.stdout)["success"], later.stderr

    assert catalog.read_bytes() == newer and "model.shop.newer" in json.loads(newer)["nodes"]
    assert hidden_leftovers(target) == []


# Holds a new file of dbt's as its writer does (its lock taken), then reports.
WRITER_OF_A_NEW_FILE = """\
import fcntl, os, signal, sys
from support.reports import report
fcntl.flock(os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT), fcntl.LOCK_EX)
report("holding")
signal.pause()
"""


# dbt writes each file of its target folder as a new hidden file beside it: one that a command killed outright left
# is removed by the next command writing there, one that its writer still holds is not.
def test_a_later_command_removes_the_new_file_a_killed_write_left_not_one_still_written(shop_copy, tmp_path,
                                                                                        started):
    target = shop_copy / "target"
    killed = HeldChild(tmp_path / "killed", PAUSE_IN_MANIFEST_WRITE, ["parse", *options(shop_copy)])
    killed.wait_for_holds()
    started.extend(process_tree(killed.process.pid))
    assert killed.signal_and_wait(signal.SIGKILL)[0] == -signal.SIGKILL
    assert len(hidden_leftovers(target)) == 1  # the new manifest, half written
    written = target / ".manifest.json.1.zolvane.tmp"
    writer = holding(WRITER_OF_A_NEW_FILE, tmp_path / "writer", written)
    started.extend(process_tree(writer.pid))

    later = run_cli("parse", *options(shop_copy))

    assert later.returncode == 0 and json.loads(later.stdout)["success"], later.stderr
    assert hidden_leftovers(target) == [written.name]
    assert "model.shop.customers" in json.loads((target / "manifest.json").read_text())["nodes"]


# Holds the lock of the folder its last argument names, as a docs generate of our previous version did while the
# catalog it had set aside was its own, then reports.
FOLDER_LOCKER = """\
import fcntl, os, signal, sys
from support.reports import report
fcntl.flock(os.open(sys.argv[-1], os.O_RDONLY), fcntl.LOCK_EX)
report("holding")
signal.pause()
"""


# Our previous version's docs generate set the former catalog aside beside it (".catalog.json.<clock>.kept") while
# it ran: the next command that writes into the folder removes those that such runs, killed outright, left there,
# never a file of another name or another user, nor while a run of that version holds the folder.
def test_the_next_writer_removes_the_catalogs_our_previous_version_set_aside(shop_copy, tmp_path, started):
    target = shop_copy / "target"
    set_aside = [".catalog.json.1765432100123456789.kept", ".catalog.json.1765432100123456790.kept"]
    others = [".catalog.json.17x.kept", ".manifest.json.1765432100123456789.kept", ".catalog.json.1.kept.bak"]
    if os.geteuid() == 0:
        others.append(".catalog.json.1765432100123456791.kept")
    for name in set_aside + others:
        (target / name).write_text("{}")
    if os.geteuid() == 0:
        os.chown(target / others[-1], 65534, 65534)  # another user's
    previous = holding(FOLDER_LOCKER, tmp_path / "previous", target)
    started.extend(process_tree(previous.pid))

    while_held = run_cli("parse", *options(shop_copy))
    assert while_held.returncode == 0 and json.loads(while_held.stdout)["success"], while_held.stderr
    assert hidden_leftovers(target) == sorted(set_aside + others)
    previous.kill()
    previous.wait()

    later = run_cli("parse", *options(shop_copy))

    assert later.returncode == 0 and json.loads(later.stdout)["success"], later.stderr
    assert hidden_leftovers(target) == sorted(others)


# Any name dbt can write is written whole, however long: the new file beside it takes as much of the name as the
# 255 bytes of a file name leave (a model's compiled SQL whose name is 223 bytes long; a schema file of 255).
LONG_MODEL = "m_" + "a" * 217


@pytest.mark.parametrize("road", ["dbt child", "in process", "write-yaml"])
def test_files_of_long_names_are_written_whole(shop_copy, road):
    (shop_copy / "models" / f"{LONG_MODEL}.sql").write_text("select 1 as n\n")
    compiled = shop_copy / "target" / "compiled" / "shop" / "models" / f"{LONG_MODEL}.sql"
    if road == "write-yaml":
        written = shop_copy / "models" / ("s" * 251 + ".yml")
        written.write_text("version: 2\nmodels:\n  - name: orders\n")
        data = base64.b64encode(json.dumps({"modelName": "orders", "changes": {"id": "Key"}}).encode()).decode()
        done = run_cli("write-yaml", "--yaml-file-path", str(written), "--data", data)
        assert done.returncode == 0, done.stderr
        assert "description: Key" in written.read_text()
    else:
        words = (["dbt", *options(shop_copy), "compile", "-s", LONG_MODEL] if road == "dbt child"
                 else ["compile", f"model.shop.{LONG_MODEL}", *options(shop_copy)])
        done = run_cli(*words)
        assert done.returncode == 0 and json.loads(done.stdout)["success"], done.stdout + done.stderr
        assert compiled.read_text() == "select 1 as n"
        written = compiled
    assert hidden_leftovers(written.parent) == []


# A target/ that is a symbolic link to a folder not made yet: the folder is made, as a missing target/ is, whether
# dbt writes in the command's process or as its child.
@pytest.mark.parametrize("words, written", [(["parse"], "manifest.json"),
                                            (["dbt", "run", "-s", "stg_orders"], "run/shop/models/staging")],
                         ids=["parse", "dbt run"])
def test_a_target_link_to_a_folder_not_made_yet(shop_copy, tmp_path, words, written):
    shutil.rmtree(shop_copy / "target")
    folder = tmp_path / "not_made" / "target"
    (shop_copy / "target").symlink_to(folder)

    done = run_cli(words[0], *options(shop_copy), *words[1:])

    assert done.returncode == 0 and json.loads(done.stdout)["success"], done.stdout + done.stderr
    assert (folder / "partial_parse.msgpack").is_file() and (folder / written).exists()
    assert hidden_leftovers(folder) == []


# Holds each run of a generated macro while its macro file exists, until SIGUSR1.
HOLD_IN_MACRO_RUN_UNTIL_SIGUSR1 = HOLD_IN_MACRO_RUN + "\nsignal.signal(signal.SIGUSR1, lambda *_: None)\n"


# The first run makes the macro folder; the second finds it there; the first ends while the second's macro file
# is in it, the second last: the folder goes with it.
def test_the_macro_folder_goes_with_the_run_that_ends_last(shop_copy, tmp_path, started):
    without_macro_folder(shop_copy)
    args = ["describe", "model.shop.customers", "--no-update", *options(shop_copy)]
    env = {"SHOP_DUCKDB_PATH": str(shop_copy / "shop.duckdb")}
    first = HeldChild(tmp_path / "first", HOLD_IN_MACRO_RUN_UNTIL_SIGUSR1, args, env=env)
    first.wait_for_holds()
    second = HeldChild(tmp_path / "second", HOLD_IN_MACRO_RUN_UNTIL_SIGUSR1, args, env=env)
    second.wait_for_holds()
    started.extend(process_tree(first.process.pid) + process_tree(second.process.pid))

    for child in (first, second):
        status, out, err = child.signal_and_wait(signal.SIGUSR1)
        assert status == 0 and json.loads(out)["success"], err

    assert not (shop_copy / "macros").exists()
    assert generated_files(shop_copy) == []
