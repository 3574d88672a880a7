"""A command stopped by SIGTERM or Ctrl-C (SIGINT) while it works: every process it started ends with it, and the
files it generated are gone. SIGTERM ends it with status 143 (128 + 15, as a shell reports a process the signal
ended), Ctrl-C with the framework's "Aborted!" and status 1."""
import base64
import json
import os
import signal
import sys

import pytest

from support.stopped_children import HeldChild, kill, process_tree, survivors
from support.warehouse_projects import generated_files

STOPPED = {signal.SIGTERM: 143, signal.SIGINT: 1}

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


@pytest.fixture
def started():
    """A test's child and every process it started, killed at the end if any is left."""
    processes = []
    yield processes
    kill(processes)


def stop(child, signum, started, holding=1):
    child.wait_for_holds(holding)
    started.extend(process_tree(child.process.pid))
    status, out, err = child.signal_and_wait(signum)
    assert (status, out) == (STOPPED[signum], ""), err
    assert "Traceback" not in err
    return err


@pytest.mark.parametrize("signum", STOPPED, ids=lambda s: s.name)
@pytest.mark.parametrize("command", [["describe"], ["preview", "--no-recompile"]], ids=lambda c: c[0])
def test_stopped_during_a_macro_run_leaves_no_generated_file(shop_copy, tmp_path, started, command, signum):
    child = HeldChild(tmp_path, HOLD_IN_MACRO_RUN, [command[0], "model.shop.customers", *options(shop_copy),
                                                    *command[1:]],
                      env={"SHOP_DUCKDB_PATH": str(shop_copy / "shop.duckdb")})
    child.wait_for_holds()
    assert generated_files(shop_copy)  # held while its macro exists

    err = stop(child, signum, started)

    assert generated_files(shop_copy) == []
    if signum == signal.SIGINT:
        assert "Aborted!" in err


def test_sigterm_ends_the_describe_workers_with_the_command(shop_postgres, tmp_path, started):
    child = HeldChild(tmp_path, HOLD_IN_MACRO_RUN, ["describe", "model.shop.customers", "model.shop.stg_orders",
                                                    *options(shop_postgres, "postgres")])

    stop(child, signal.SIGTERM, started, holding=2)

    assert len(started) >= 3  # the command and its two workers, beside what the pool runs
    assert survivors(started) == []
    assert generated_files(shop_postgres) == []


def test_describe_workers_end_when_the_command_is_killed_outright(shop_postgres, tmp_path, started):
    child = HeldChild(tmp_path, HOLD_IN_MACRO_RUN, ["describe", "model.shop.customers", "model.shop.stg_orders",
                                                    *options(shop_postgres, "postgres")])
    child.wait_for_holds(2)
    started.extend(process_tree(child.process.pid))

    assert child.signal_and_wait(signal.SIGKILL)[0] == -signal.SIGKILL

    assert survivors(started) == []
    assert generated_files(shop_postgres) == []  # each worker was stopped as an interrupt stops it


# A dbt that reports that it runs and then works until it is stopped.
SLOW_DBT = """\
#!{python}
import signal
from support.reports import report
report("dbt")
while True:
    signal.pause()
"""


@pytest.mark.parametrize("signum", STOPPED, ids=lambda s: s.name)
def test_a_dbt_child_ends_with_the_command(shop_copy, tmp_path, started, signum):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    dbt = bin_dir / "dbt"
    dbt.write_text(SLOW_DBT.format(python=sys.executable))
    dbt.chmod(0o755)
    child = HeldChild(tmp_path, "", ["dbt", *options(shop_copy), "run"],
                      env={"PATH": f"{bin_dir}:{os.environ['PATH']}"})

    stop(child, signum, started)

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
