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


@pytest.mark.parametrize(
    "word, defers, targets",
    [
        ("run", True, True), ("test", True, True), ("build", True, True), ("compile", True, True),
        ("snapshot", True, True), ("seed", False, True), ("ls", False, True), ("parse", False, True),
        ("run-operation", False, True), ("debug", False, False), ("deps", False, False), ("init", False, False),
    ],
)
def test_which_commands_take_deferral_and_a_target_path(shop_fresh, word, defers, targets):
    proj = project(shop_fresh, target_path=str(shop_fresh / "T"), deferral_target_path=str(shop_fresh / "D"))
    vector = proj.generate_run_dbt_command([word], defer=True, write_json=True, dbt_cache=True)
    assert ("--defer" in vector, "--target-path" in vector) == (defers, targets)


def test_argument_vector_failures(shop_fresh):
    proj = project(shop_fresh)
    assert proj.deferral_target_path is None
    with pytest.raises(Exception, match="^No deferral target path specified$"):
        proj.generate_run_dbt_command(["run"], defer=True)
    with pytest.raises(IndexError):
        proj.generate_run_dbt_command(["--version"])
    proj.target_path = ""
    assert proj.generate_run_dbt_command(["run"], write_json=True, dbt_cache=True) == ["--no-use-colors", "run"]


def test_deferral_failure_runs_nothing(shop_fresh, scripted_dbt):
    proj = project(shop_fresh, version=V14)
    with pytest.raises(Exception, match="No deferral target path specified"):
        proj.run_dbt_command(["test"], defer=True)
    assert scripted_dbt() == []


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
    proj.dbt_runner = lambda command, use_manifest_obj=False: runner_result
    assert proj.run_dbt_command(["run"], use_manifest_obj=True) == expected


@pytest.mark.parametrize("version", [DBTVersion.v1_8, V14])
def test_the_executable_runs_when_asked_or_without_a_runner(shop_fresh, scripted_dbt, version):
    # dbt 1.4 has no in-process runner; on later versions force_terminal asks for the executable.
    proj = project(shop_fresh, version=version)
    proj.dbt_runner = None  # would fail if called
    assert proj.run_dbt_command(["run", "-s", "orders"], force_terminal=True)[2]
    [call] = scripted_dbt()
    assert call["argv"] == proj.generate_run_dbt_command(["run", "-s", "orders"])


@pytest.mark.parametrize("kwargs, command", [({}, ["docs", "generate", "--no-compile"]),
                                             ({"compile": True}, ["docs", "generate"])])
def test_docs_generate_command(shop_fresh, scripted_dbt, kwargs, command):
    proj = project(shop_fresh, version=V14)
    assert proj.dbt_docs_generate(**kwargs) == ("", "", True)
    assert [c["argv"] for c in scripted_dbt()] == [
        ["--no-use-colors", "--no-anonymous-usage-stats"] + command + ["--target-path", proj.target_path]]
