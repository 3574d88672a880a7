import pytest

from ops_support import project
from zolvane.cli.dbt.dialect import DBTVersion

V17, V14 = DBTVersion.v1_7, DBTVersion.v1_4


@pytest.mark.parametrize(
    "version, command, kwargs, expected",
    [
        (V17, ["run"], {}, ["--no-write-json", "--no-use-colors", "--no-populate-cache", "run", "--target-path", "T"]),
        (
            V14,
            ["run"],
            {},
            ["--no-write-json", "--no-use-colors", "--no-anonymous-usage-stats", "--cache-selected-only", "run",
             "--target-path", "T"],
        ),
        (V17, ["run"], {"write_json": True, "dbt_cache": True}, ["--no-use-colors", "run", "--target-path", "T"]),
        (V14, ["ls"], {"write_json": 1, "dbt_cache": "yes"},
         ["--no-use-colors", "--no-anonymous-usage-stats", "ls", "--target-path", "T"]),
        (V17, ["deps"], {"write_json": True, "dbt_cache": True}, ["--no-use-colors", "deps"]),
        (V17, ["debug"], {"write_json": True, "dbt_cache": True}, ["--no-use-colors", "debug"]),
        # Deferral follows the command and its extra arguments, the target path comes last.
        (
            V17,
            ["run", "-s", "orders"],
            {"cli_args": ["--full-refresh"], "defer": True, "write_json": True, "dbt_cache": True},
            ["--no-use-colors", "run", "-s", "orders", "--full-refresh", "--defer", "--state", "D", "--target-path",
             "T"],
        ),
        # "docs" takes no deferral options, even without a deferral path.
        (V17, ["docs", "generate"], {"defer": True, "write_json": True, "dbt_cache": True},
         ["--no-use-colors", "docs", "generate", "--target-path", "T"]),
        # The command word is the first element that is not an option.
        (V17, ["--debug", "run"], {"defer": True, "write_json": True, "dbt_cache": True},
         ["--no-use-colors", "--debug", "run", "--defer", "--state", "D", "--target-path", "T"]),
        (V17, [], {"cli_args": ["build"], "defer": True, "write_json": True, "dbt_cache": True},
         ["--no-use-colors", "build", "--defer", "--state", "D", "--target-path", "T"]),
    ],
)
def test_argument_vector(shop_fresh, version, command, kwargs, expected):
    proj = project(shop_fresh, version=version, target_path=str(shop_fresh / "T"), deferral_target_path=str(shop_fresh / "D"))
    given, cli_args = list(command), list(kwargs.get("cli_args") or [])
    vector = proj.generate_run_dbt_command(command, **kwargs)
    resolved = [str(shop_fresh / x) if x in ("T", "D") else x for x in expected]
    assert vector == resolved
    assert command == given and (kwargs.get("cli_args") or []) == cli_args  # inputs untouched


def test_argument_vector_failures(shop_fresh):
    proj = project(shop_fresh)
    assert proj.deferral_target_path is None
    with pytest.raises(Exception, match="^No deferral target path specified$"):
        proj.generate_run_dbt_command(["run"], defer=True)
    with pytest.raises(IndexError):
        proj.generate_run_dbt_command(["--version"])
    proj.target_path = ""
    assert proj.generate_run_dbt_command(["run"], write_json=True, dbt_cache=True) == ["--no-use-colors", "run"]


def test_deferral_failure_runs_nothing(shop_fresh, fake_dbt):
    proj = project(shop_fresh, version=V14)
    with pytest.raises(Exception, match="No deferral target path specified"):
        proj.run_dbt_command(["test"], defer=True)
    assert fake_dbt() is None


def test_in_process_run_reports_dbt_outcome(shop_db):
    proj = project(shop_db)
    out, err, ok = proj.run_dbt_command(["run", "-s", "stg_orders"])
    assert ok and err == ""
    out, err, ok = proj.run_dbt_command(["compile", "--inline", "select * from {{ ref('missing') }}"])
    assert not ok


@pytest.mark.parametrize(
    "runner_result, expected",
    [
        (("out", "", True, object()), ("out", "", True)),
        (("out", "a warning", True, object()), ("out", "a warning", False)),
        (("out", "", False, None), ("out", "", False)),
    ],
)
def test_stderr_fails_an_in_process_run(shop_fresh, runner_result, expected):
    proj = project(shop_fresh)
    seen = []

    def fake_runner(command, use_manifest_obj=False):
        seen.append((command, use_manifest_obj))
        return runner_result

    proj.dbt_runner = fake_runner
    assert proj.run_dbt_command(["run"], use_manifest_obj=True) == expected
    assert seen == [(proj.generate_run_dbt_command(["run"]), True)]


@pytest.mark.parametrize(
    "stdout, stderr, status, ok",
    [
        ("Completed successfully", "", "0", True),
        ("Completed successfully", "deprecated flag", "0", False),
        ("Compilation Error in model orders", "", "0", False),
        ("", "", "2", False),
    ],
)
def test_subprocess_run_on_old_dbt(shop_fresh, fake_dbt, monkeypatch, stdout, stderr, status, ok):
    # dbt 1.4 has no in-process runner: the `dbt` executable runs with the 1.4 flag forms.
    monkeypatch.setenv("FAKE_DBT_STDOUT", stdout)
    monkeypatch.setenv("FAKE_DBT_STDERR", stderr)
    monkeypatch.setenv("FAKE_DBT_STATUS", status)
    proj = project(shop_fresh, version=V14)
    assert proj.run_dbt_command(["run", "-s", "orders"]) == (stdout, stderr, ok)
    assert fake_dbt() == ["--no-write-json", "--no-use-colors", "--no-anonymous-usage-stats",
                          "--cache-selected-only", "run", "-s", "orders", "--target-path", proj.target_path]


def test_force_terminal_uses_the_executable(shop_fresh, fake_dbt):
    proj = project(shop_fresh)
    proj.dbt_runner = None  # would fail if called
    assert proj.run_dbt_command(["ls"], force_terminal=True)[2]
    assert fake_dbt()[:3] == ["--no-write-json", "--no-use-colors", "--no-populate-cache"]


@pytest.mark.parametrize("kwargs, command", [({}, ["docs", "generate", "--no-compile"]),
                                             ({"compile": True}, ["docs", "generate"])])
def test_docs_generate_command(shop_fresh, fake_dbt, kwargs, command):
    proj = project(shop_fresh, version=V14)
    assert proj.dbt_docs_generate(**kwargs) == ("", "", True)
    assert fake_dbt() == ["--no-use-colors", "--no-anonymous-usage-stats"] + command + [
        "--target-path", proj.target_path]
