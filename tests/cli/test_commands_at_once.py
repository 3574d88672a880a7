"""Commands at once on one project, as an editor runs them: a command never reads an artifact that another one is
writing. dbt in the command's own process writes each file of its target folder whole (the former file stays
in place, whole, until the new one is complete), and a command that finds an artifact in the middle of a rewrite
in place (a dbt child of another command, a dbt run by hand) reads it once the write is over. dbt children that
write into one target folder, in place as dbt does, run one at a time. (How such waits are seen, and their
bounds: test_waits.py.)"""
import json
import os
import signal

from support.dbt_projects import hidden_leftovers
from support.stopped_children import HeldChild, process_tree
from .helpers import in_manifest_write
from .test_signals import options, slow_dbt_child
from .test_waits import reported, stderr_line, waits_for

# Pauses dbt, in the command's process, once it has written the first piece of the manifest.
PAUSE_IN_MANIFEST_WRITE = in_manifest_write("pause")

# Reports the command's first wait.
REPORT_FIRST_WAIT = """
import time

sleep = time.sleep
reported = []


def noted_sleep(seconds):
    if not reported:
        reported.append(True)
        report("waiting")
    sleep(seconds)


time.sleep = noted_sleep
"""


def test_the_manifest_stays_whole_while_dbt_in_a_command_rewrites_it(shop_copy, tmp_path):
    manifest = shop_copy / "target" / "manifest.json"
    former = manifest.read_bytes()
    child = HeldChild(tmp_path, PAUSE_IN_MANIFEST_WRITE, ["parse", *options(shop_copy)])
    child.wait_for_holds()

    during = manifest.read_bytes()
    child.resume()
    status, out, err = child.wait()

    assert during == former
    assert status == 0 and json.loads(out)["success"], err
    assert "model.shop.customers" in json.loads(manifest.read_text())["nodes"]
    assert hidden_leftovers(manifest.parent) == []


def test_a_command_reads_a_manifest_being_rewritten_in_place_once_the_write_is_over(shop_copy, tmp_path):
    manifest = shop_copy / "target" / "manifest.json"
    text = manifest.read_text()
    with open(manifest, "w") as writer:  # as a dbt process rewrites it: half of it is there
        writer.write(text[: len(text) // 2])
        writer.flush()
        child = HeldChild(tmp_path, REPORT_FIRST_WAIT, ["lineage", "model.shop.customers", *options(shop_copy),
                                                        "--table-only"])
        child.wait_for_holds()
        writer.write(text[len(text) // 2:])

    status, out, err = child.wait()

    assert status == 0, err
    envelope = json.loads(out)
    assert envelope["success"] and envelope["stderr"] == "", out
    assert "model.shop.customers" in envelope["stdout"]["original_file_paths"]


def test_dbt_children_of_one_target_folder_run_one_at_a_time(shop_copy, tmp_path, started):
    (tmp_path / "first").mkdir()
    first = slow_dbt_child(shop_copy, tmp_path / "first")  # its dbt is halfway through rewriting manifest.json
    second = HeldChild(tmp_path / "second", "", ["dbt", *options(shop_copy), "run"],
                       env={"PATH": f"{tmp_path / 'first' / 'bin'}:{os.environ['PATH']}"}, own_group=True)
    started.extend(process_tree(first.process.pid) + process_tree(second.process.pid))
    target = os.path.realpath(shop_copy / "target")
    assert waits_for(stderr_line(second), first.process.pid, f"writes into the dbt target folder {target}")
    assert reported(second) == []  # its dbt waits for the first one's

    assert first.signal_and_wait(signal.SIGINT)[0] == 1
    second.wait_for_holds()  # its dbt starts now
    assert second.signal_and_wait(signal.SIGINT)[0] == 1

    assert json.loads((shop_copy / "target" / "manifest.json").read_text())["nodes"] == {}
