"""slim-ci on the bundled example project as the README shows it: the example's main build is the main branch and
a copy of the project with one model changed is the pull request's tree, reaching the same DuckDB file."""
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys

import duckdb
import pytest

from support.dbt_projects import copy_project, run_dbt
from support.stopped_children import HeldChild

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "bakery"


def test_slim_ci_builds_the_changed_model_of_the_example_in_the_schema_of_the_pull_request(tmp_path):
    main = copy_project(EXAMPLE, tmp_path / "main")
    run_dbt(main, "seed")
    run_dbt(main, "run")
    pr = copy_project(EXAMPLE, tmp_path / "pr")
    model = pr / "models" / "marts" / "dim_customers.sql"
    model.write_text(model.read_text().replace("coalesce(customer_orders.order_count, 0) as order_count",
                                               "coalesce(customer_orders.order_count, 0) + 0 as order_count"))

    done = subprocess.run(
        [sys.executable, "-m", "zolvane", "slim-ci", "--project-dir", str(pr), "--target-dir",
         str(pr / "zolvane-target"), "--artifacts-dir-main", str(main / "target"), "--dialect", "duckdb",
         "--version", "1.8", "--pr-id", "pr_12"],
        cwd=tmp_path, env={**os.environ, "BAKERY_DUCKDB_PATH": str(main / "bakery.duckdb")}, capture_output=True,
        text=True, timeout=600)

    assert done.returncode == 0, done.stderr
    envelope = json.loads(done.stdout)
    assert envelope["success"] is True, envelope["stdout"] + envelope["stderr"]
    results = json.loads((pr / "zolvane-target" / "run_results.json").read_text())["results"]
    assert [(r["unique_id"], r["status"]) for r in results] == [("model.bakery.dim_customers", "success")]
    with duckdb.connect(str(main / "bakery.duckdb"), read_only=True) as con:
        built = con.execute("select table_name from information_schema.tables where table_schema = ?",
                            ["pr_12"]).fetchall()
    assert built == [("dim_customers",)]


# Pauses the slim CI build as dbt starts it, in the command's process.
PAUSE_AT_THE_BUILD = """
from dbt.cli.main import dbtRunner

invoke = dbtRunner.invoke


def paused_invoke(self, args, **kwargs):
    if "build" in args:
        pause("building")
    return invoke(self, args, **kwargs)


dbtRunner.invoke = paused_invoke
"""


def built_trees(tmp_path):
    """The example's main branch built, and a pull request's tree copied from it with its warehouse: its profile
    finds the DuckDB file by a relative path, from the project folder dbt runs in."""
    main = copy_project(EXAMPLE, tmp_path / "main")
    run_dbt(main, "seed")
    run_dbt(main, "run")
    pr = pathlib.Path(shutil.copytree(main, tmp_path / "pr"))
    model = pr / "models" / "marts" / "dim_customers.sql"
    model.write_text(model.read_text().replace("coalesce(customer_orders.order_count, 0) as order_count",
                                               "coalesce(customer_orders.order_count, 0) + 0 as order_count"))
    return main, pr


# slim-ci builds with the schema of the pull request in a patched copy of the profile, in a private folder: the
# user's profiles.yml never changes, so neither a run killed outright nor a command run beside the build (an
# editor's compile) sees the patch, and the private folder goes when the command ends or is stopped.
@pytest.mark.parametrize("ending", ["finished", "SIGTERM", "SIGKILL"])
def test_the_profile_of_the_pull_request_is_never_changed(tmp_path, ending):
    main, pr = built_trees(tmp_path)
    profiles = (pr / "profiles.yml").read_bytes()
    private = tmp_path / "temporary"
    private.mkdir()
    child = HeldChild(tmp_path / "child", PAUSE_AT_THE_BUILD,
                      ["slim-ci", "--project-dir", str(pr), "--target-dir", str(pr / "zolvane-target"),
                       "--artifacts-dir-main", str(main / "target"), "--dialect", "duckdb", "--version", "1.8",
                       "--pr-id", "pr_12"], env={"TMPDIR": str(private)})
    child.wait_for_holds()

    beside = subprocess.run(
        [sys.executable, "-m", "zolvane", "compile", "model.bakery.dim_customers", "--project-dir", str(pr),
         "--target-dir", str(pr / "target"), "--dialect", "duckdb", "--version", "1.8"],
        capture_output=True, text=True, timeout=600)
    assert json.loads(beside.stdout)["success"] is True, beside.stdout + beside.stderr
    compiled = (pr / "target" / "compiled" / "bakery" / "models" / "marts" / "dim_customers.sql").read_text()
    assert '"main".' in compiled and "pr_12" not in compiled
    assert (pr / "profiles.yml").read_bytes() == profiles

    if ending == "SIGKILL":
        assert child.signal_and_wait(signal.SIGKILL)[0] == -signal.SIGKILL
    else:
        if ending == "SIGTERM":
            child.signal(signal.SIGTERM)
        child.resume()
        status, out, err = child.wait()
        if ending == "SIGTERM":
            assert (status, out) == (143, ""), err
        else:
            assert status == 0 and json.loads(out)["success"] is True, out + err
            with duckdb.connect(str(pr / "bakery.duckdb"), read_only=True) as con:
                built = con.execute("select table_name from information_schema.tables where table_schema = ?",
                                    ["pr_12"]).fetchall()
            assert built == [("dim_customers",)]
        assert os.listdir(private) == []
    assert (pr / "profiles.yml").read_bytes() == profiles


PROFILES = """\
config:
  use_colors: false
bakery:
  target: dev
  outputs:
    dev:
      type: duckdb
      path: "{{ env_var('BAKERY_DUCKDB_PATH', 'bakery.duckdb') }}"
      schema: main
      threads: 4
    prod:
      type: duckdb
      path: /srv/prod.duckdb
      schema: main
      password: prod-secret
warehouse:
  target: live
  outputs:
    live: {type: postgres, host: db, port: 5432, user: analyst, password: other-secret, dbname: dw, schema: s}
"""


# A user's own folders named as a run's, by name, with the modes a user may give them: none of them is a run's.
USERS_FOLDERS = {"zolvane-profile-notes": 0o755, "zolvane-profile-sticky": 0o1755, "zolvane-profile-private": 0o1700}


def folders_of_others(private, run_folder):
    """Folders named as a run's that no run of this user made: the user's own, and (as root) another user's copy of
    the folder `run_folder` of a run, with all that marks it. Each holds a file, by folder name."""
    for name, mode in USERS_FOLDERS.items():
        (private / name).mkdir()
        (private / name).chmod(mode)
        (private / name / "profiles.yml").write_text(name)
    made = set(USERS_FOLDERS)
    if os.geteuid() == 0:
        other = pathlib.Path(shutil.copytree(private / run_folder, private / "zolvane-profile-of_nobody"))
        (other / "profiles.yml").write_text(other.name)
        for path in (other, *other.iterdir()):
            os.chown(path, 65534, 65534)
        made.add(other.name)
    return made


# The copy holds what the build's dbt reads: the project's profile with its active target alone, and dbt's
# settings; not the other targets and profiles with their passwords. A run killed outright leaves its folder: the
# next slim-ci removes the folders of runs of this user that have ended, and leaves those of runs still going, a
# user's folder of a like name, whatever its mode, and another user's.
def test_the_private_profile_holds_only_the_build_s_target_and_goes_once_its_run_has_ended(tmp_path):
    from dbt.clients.yaml_helper import load_yaml_text

    main, pr = built_trees(tmp_path)
    (pr / "profiles.yml").write_text(PROFILES)
    private = tmp_path / "temporary"
    private.mkdir()

    def slim_ci(name):
        child = HeldChild(tmp_path / name, PAUSE_AT_THE_BUILD,
                          ["slim-ci", "--project-dir", str(pr), "--target-dir", str(pr / f"zolvane-target-{name}"),
                           "--artifacts-dir-main", str(main / "target"), "--dialect", "duckdb", "--version", "1.8",
                           "--pr-id", "pr_12"], env={"TMPDIR": str(private)})
        child.wait_for_holds()
        return child

    killed = slim_ci("killed")
    [killed_folder] = os.listdir(private)
    assert killed.signal_and_wait(signal.SIGKILL)[0] == -signal.SIGKILL
    assert os.listdir(private) == [killed_folder]
    others = folders_of_others(private, killed_folder)

    running = slim_ci("running")
    [running_folder] = set(os.listdir(private)) - others
    assert running_folder != killed_folder
    copy = load_yaml_text((private / running_folder / "profiles.yml").read_text())
    assert copy == {"config": {"use_colors": False},
                    "bakery": {"target": "dev", "outputs": {"dev": {
                        "type": "duckdb", "path": "{{ env_var('BAKERY_DUCKDB_PATH', 'bakery.duckdb') }}",
                        "schema": "pr_12", "threads": 4}}}}

    later = slim_ci("later")
    assert running_folder in os.listdir(private) and len(set(os.listdir(private)) - others) == 2

    for child in (running, later):
        child.signal(signal.SIGTERM)
        child.resume()
        status, out, err = child.wait()
        assert (status, out) == (143, ""), err
    assert set(os.listdir(private)) == others
    assert {name: (private / name / "profiles.yml").read_text() for name in others} == {name: name for name in others}
