import os
import pathlib
import sys

import pytest

from zolvane.cli.dbt.dialect import DBTVersion


@pytest.mark.parametrize(
    "stdout, stderr, exit_status, reported_stderr, success",
    [
        ("Done. PASS=3\n", "", 0, "", True),
        ("Compilation Error in model x\n", "", 0, "", False),
        ("Done. PASS=3\nDatabase Error in model y\n", "", 0, "", False),
        ("ok\n", "a warning\n", 0, "a warning\n", False),
        # dbt's failing tests print none of the markers and only exit non-zero.
        ("Failure in test unique_customers_customer_id\n", "", 1, "", False),
        # A status other than dbt's own 0 and 1 is told, on a line of its own after what dbt said.
        ("", "", 2, "dbt ended with exit status 2\n", False),
        ("", "Unhandled error", 3, "Unhandled error\ndbt ended with exit status 3\n", False),
    ],
)
def test_subprocess_outcome(shop_fresh, open_project, scripted_dbt, monkeypatch, stdout, stderr, exit_status,
                            reported_stderr, success):
    monkeypatch.setenv("FAKE_DBT_STDOUT", stdout)
    monkeypatch.setenv("FAKE_DBT_STDERR", stderr)
    monkeypatch.setenv("FAKE_DBT_EXIT", str(exit_status))
    project = open_project(shop_fresh)
    assert project.dbt_cli(["run"]) == (stdout, reported_stderr, success)
    # run_dbt_command judges a subprocess run the same way
    assert project.run_dbt_command(["run"], force_terminal=True) == (stdout, reported_stderr, success)


def test_subprocess_environment(shop_fresh, open_project, scripted_dbt, monkeypatch, tmp_path):
    monkeypatch.setenv("DBT_TARGET_PATH", "inherited")
    monkeypatch.setenv("DBT_PROFILES_DIR", "inherited")
    project = open_project(shop_fresh, target_path=str(tmp_path / "out"))
    project.env_vars = {"EXTRA_SETTING": "1", "DBT_TARGET_PATH": "from_env_vars"}
    cwd = os.getcwd()
    project.dbt_cli(["ls", "-s", "customers"])
    (call,) = scripted_dbt()
    assert call["argv"] == ["ls", "-s", "customers"]
    assert call["cwd"] == str(shop_fresh) and os.getcwd() == cwd
    assert call["env"]["DBT_PROFILES_DIR"] == str(shop_fresh)
    assert call["env"]["EXTRA_SETTING"] == "1"
    assert call["env"]["DBT_TARGET_PATH"] == "from_env_vars"  # env_vars win over the project's own values
    del project.env_vars
    project.dbt_cli(["ls"])
    assert scripted_dbt()[1]["env"]["DBT_TARGET_PATH"] == str(tmp_path / "out")


@pytest.mark.parametrize(
    "version, flags",
    [
        (DBTVersion.v1_3, ["--no-use-colors", "--no-anonymous-usage-stats", "--cache-selected-only"]),
        (DBTVersion.v1_4, ["--no-use-colors", "--no-anonymous-usage-stats", "--cache-selected-only"]),
    ],
)
def test_command_lines_before_1_5(shop_fresh, open_project, scripted_dbt, monkeypatch, version, flags):
    # dbt 1.3/1.4 have no in-process runner: parse and compile go to the `dbt` executable.
    project = open_project(shop_fresh, version=version, deferral_target_path=str(shop_fresh / "prod"))
    target = project.target_path
    monkeypatch.setenv("FAKE_DBT_STDERR", "a warning\n")
    assert project.dbt_parse() == ("", "a warning\n", False)  # the stderr rule holds before 1.5
    monkeypatch.delenv("FAKE_DBT_STDERR")
    assert project.dbt_compile(["model.shop.customers"], defer=True)[2] is True
    assert project.dbt_compile(None, prevent_recursion=False, write_json=False, dbt_cache=True)[2] is True
    assert [c["argv"] for c in scripted_dbt()] == [
        flags + ["parse", "--write-manifest", "--target-path", target],
        flags + ["compile", "-f", "-s", "customers", "--defer", "--state", str(shop_fresh / "prod"),
                 "--target-path", target],
        ["--no-write-json", "--no-use-colors", "--no-anonymous-usage-stats", "compile", "--target-path", target],
    ]
    assert not hasattr(project, "manifest_obj")


def test_no_dbt_executable_anywhere(shop_fresh, open_project, monkeypatch, tmp_path):
    # Neither on PATH nor beside the interpreter: starting the child fails with an error naming the program.
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    monkeypatch.setattr(sys, "executable", str(tmp_path / "python"))
    project = open_project(shop_fresh)
    cwd = os.getcwd()
    with pytest.raises(FileNotFoundError, match="dbt"):
        project.dbt_cli(["parse"])
    assert os.getcwd() == cwd


def test_subprocess_runs_the_real_dbt(shop_fresh, open_project, monkeypatch):
    # Whether or not dbt is on PATH, the one installed beside the interpreter is found.
    monkeypatch.setenv("PATH", os.defpath)
    project = open_project(shop_fresh)
    out, err, ok = project.run_dbt_command(["parse"], write_json=True, force_terminal=True)
    assert ok, out + err
    assert os.path.exists(project.manifest_path)


def test_subprocess_reports_failing_tests(shop_copy, open_project):
    (shop_copy / "tests").mkdir()
    (shop_copy / "tests" / "no_customers.sql").write_text("select * from {{ ref('customers') }}\n")
    project = open_project(shop_copy)
    out, err, ok = project.dbt_cli(["--no-use-colors", "test", "-s", "no_customers"])
    assert "FAIL" in out and not ok


def test_in_process_run_restores_process_state(shop_copy, open_project, monkeypatch, capsys):
    monkeypatch.setenv("DBT_PROFILES_DIR", "")
    project = open_project(shop_copy)
    cwd, stdout, stderr = os.getcwd(), sys.stdout, sys.stderr
    out, err, ok, result = project.dbt_runner(["--no-use-colors", "ls", "-s", "customers", "--resource-type", "model", "--output", "name"])
    assert ok and "customers" in out and isinstance(err, str)
    assert result == ["customers"]
    assert (os.getcwd(), sys.stdout, sys.stderr) == (cwd, stdout, stderr)
    assert "DBT_PROFILES_DIR" not in os.environ  # an empty value comes back unset
    print("after the run")
    assert capsys.readouterr().out == "after the run\n"


def test_in_process_run_with_a_profiles_folder_set_afterwards(shop_copy, open_project, monkeypatch):
    monkeypatch.delenv("DBT_PROFILES_DIR", raising=False)
    project = open_project(shop_copy)
    streams = (sys.stdout, sys.stderr)
    project.dbt_profiles_dir = pathlib.Path(shop_copy)
    out, err, ok, result = project.dbt_runner(["--no-use-colors", "ls", "-s", "customers", "--resource-type", "model",
                                               "--output", "name"])
    assert ok and result == ["customers"]
    # A value that names no folder fails before dbt runs, and the process is left as it was.
    project.dbt_profiles_dir = 42
    with pytest.raises(TypeError):
        project.dbt_runner(["parse"])
    assert (sys.stdout, sys.stderr) == streams and "DBT_PROFILES_DIR" not in os.environ


class _RaisingRunner:
    seen = {}

    def __init__(self, manifest=None):
        self.manifest = manifest

    def invoke(self, args, send_anonymous_usage_stats=True):
        _RaisingRunner.seen = {"cwd": os.getcwd(), "profiles": os.environ.get("DBT_PROFILES_DIR"),
                               "manifest": self.manifest}
        raise KeyboardInterrupt


def test_in_process_run_restores_state_when_dbt_raises(shop_fresh, open_project, monkeypatch, tmp_path):
    import dbt.cli.main

    monkeypatch.setattr(dbt.cli.main, "dbtRunner", _RaisingRunner)
    monkeypatch.setenv("DBT_PROFILES_DIR", str(tmp_path))
    project = open_project(shop_fresh)
    project.manifest_obj = "kept manifest"
    cwd, stdout, stderr = os.getcwd(), sys.stdout, sys.stderr
    with pytest.raises(KeyboardInterrupt):
        project.dbt_runner(["parse"], use_manifest_obj=True)
    assert _RaisingRunner.seen == {"cwd": str(shop_fresh), "profiles": str(shop_fresh), "manifest": "kept manifest"}
    assert (os.getcwd(), sys.stdout, sys.stderr) == (cwd, stdout, stderr)
    assert os.environ["DBT_PROFILES_DIR"] == str(tmp_path)


def test_missing_runner(shop_fresh, open_project, monkeypatch):
    monkeypatch.setitem(sys.modules, "dbt.cli.main", None)
    with pytest.raises(Exception, match="^dbt 1.5 runner not installed$"):
        open_project(shop_fresh).dbt_runner(["parse"])
