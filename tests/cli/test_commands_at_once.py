"""Commands at once on one project, as an editor runs them: a command never reads an artifact that another one is
writing, and never waits for another that runs dbt. dbt in the command's own process writes each file of its
target folder whole (the former file stays in place, whole, until the new one is complete), and a command that
finds an artifact in the middle of a rewrite in place (a dbt run by hand) reads it once the write is over. (How
such waits are seen, and their bounds: test_waits.py.)"""
import json
import signal

from support.dbt_projects import hidden_leftovers
from support.stopped_children import HeldChild, process_tree
from .helpers import in_manifest_write
from .test_signals import options
from .test_waits import dbt_command, fake_dbt, stderr_line  # noqa: F401 (a fixture)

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


# While dbt runs for other commands of the project, as a dbt child and in a command's process, however long it
# takes, the commands an editor runs answer at once, each writing what it writes whole: a model edited meanwhile is
# compiled for its lineage, the warehouse is read.
def test_commands_answer_at_once_while_dbt_runs_for_others(shop_db, tmp_path, fake_dbt, started):
    child_run = dbt_command(shop_db, tmp_path, "child_run", ["run"], fake_dbt, holds="run")
    parse = HeldChild(tmp_path / "parse_held", PAUSE_IN_MANIFEST_WRITE, ["parse", *options(shop_db)])
    for running in (child_run, parse):
        running.wait_for_holds()
        started.extend(process_tree(running.process.pid))
    model = shop_db / "models" / "marts" / "customers.sql"
    model.write_text(model.read_text() + "where c.customer_id > 0\n")

    for words in (["lineage", "model.shop.customers"], ["describe", "model.shop.customers"],
                  ["preview", "model.shop.customers", "--limit", "1"], ["validate", "model.shop.customers"],
                  ["parse"], ["dbt", "ls"]):
        child = HeldChild(tmp_path / words[0], "", [words[0], *options(shop_db), *words[1:]])
        started.extend(process_tree(child.process.pid))
        assert stderr_line(child) == "", words  # no wait to tell
        status, out, err = child.wait()
        assert status == 0 and json.loads(out)["success"], (words, out, err)
        if words[0] == "lineage":  # the edited model's new WHERE reads stg_customers.customer_id
            [kinds] = [link["ntype"] for link in json.loads(out)["stdout"]["lineage"]["links"]
                       if (link["source"], link["target"]) == ("model.shop.stg_customers.customer_id",
                                                               "model.shop.customers.first_name")]
            assert "filter" in kinds, kinds

    assert child_run.signal_and_wait(signal.SIGINT)[0] == 1
    parse.resume()
    status, out, err = parse.wait()
    assert status == 0 and json.loads(out)["success"], err
