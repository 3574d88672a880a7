"""The application as a calling tool meets it: entry points and exit statuses as processes; --version, usage
errors and help in this process."""
import importlib
import subprocess
import sys

import pytest

import zolvane.cli.main as cli
from .helpers import PROJECT_OPTIONS, run_cli

VERSION_LINE = "Zolvane CLI Version: 0.4.9\n"

ENTRIES = [
    ["-m", "zolvane"],
    ["-m", "zolvane.cli.main"],
    # what the console script does
    ["-c", "from zolvane._program import run; run()"],
    # a caller that runs the application itself
    ["-c", "from zolvane.cli.main import app; app()"],
]


@pytest.mark.parametrize("entry", ENTRIES, ids=["package", "cli.main", "script", "caller"])
def test_every_entry_runs_the_application(entry):
    usage = subprocess.run([sys.executable, *entry, "nope"], capture_output=True, text=True, timeout=120)
    assert (usage.returncode, usage.stdout) == (2, "")
    assert "No such command 'nope'" in usage.stderr
    # the program name that usage lines show follows the entry
    if entry[0] == "-m":
        assert f"python -m {entry[1]} " in usage.stderr


@pytest.mark.parametrize(
    "args",
    [
        ["--version"],
        # the global flag is eager: the command and its options are never read
        ["--version", "lineage", "--dialect", "nonsense"],
        ["--version", "parse", *PROJECT_OPTIONS],
    ],
)
def test_version_flag(invoke, args):
    out = invoke(*args)
    assert (out.exit_code, out.stdout) == (0, VERSION_LINE)


@pytest.mark.parametrize(
    "args, complaint",
    [
        ([], "Missing command"),
        (["validate-everything"], "No such command"),
        (["lineage", *PROJECT_OPTIONS], "Missing argument"),
        (["lineage", "model.p.a", "--project-dir", "p", "--target-dir", "t", "--version", "1.8"], "--dialect"),
        (["lineage", "model.p.a", *PROJECT_OPTIONS[:5], "BIGQUERY", *PROJECT_OPTIONS[6:]], "BIGQUERY"),
        (["lineage", "model.p.a", *PROJECT_OPTIONS[:7], "1.9"], "1.9"),
        (["lineage", "model.p.a", *PROJECT_OPTIONS, "--predecessor-depth", "1.5"], "1.5"),
        (["parse", *PROJECT_OPTIONS, "extra"], "extra"),
        (["parse", *PROJECT_OPTIONS, "--undeclared"], "--undeclared"),
        # after a command name --version is the dbt version option and needs a value
        (["dbt", "--project-dir", "p", "--target-dir", "t", "--dialect", "duckdb", "--version"], "--version"),
    ],
)
def test_usage_errors_end_with_status_2_before_the_command_runs(invoke, args, complaint):
    out = invoke(*args)
    assert out.exit_code == 2
    assert out.stdout == ""
    assert complaint in out.stderr


PROJECT = {"--project-dir": "[required]", "--target-dir": "[required]", "--dialect": "[required]",
           "--version": "[required]"}
DIALECTS = "[bigquery|snowflake|databricks|redshift|postgres|duckdb]"
VERSIONS = "[1.3|1.4|1.5|1.6|1.7|1.8]"
CI = {"--org-id": "[required]", "--github-token": "[required]", "--token": "[required]"}

# What each command's help shows of each option: "[required]", its default, or its negative form.
HELP = {
    "lineage": {**PROJECT, "--predecessor-depth": "[default: 1", "--successor-depth": "[default: 1", "--filter": "",
                "--table-only": "--no-table-only"},
    "validate": {**PROJECT, "--only-check-database": "[default: only-check-database]",
                 "--recompile": "[default: recompile]", "--deferral-target-dir": ""},
    "describe": {**PROJECT, "--update": "[default: update]", "--deferral-target-dir": ""},
    "preview": {**PROJECT, "--recompile": "[default: recompile]", "--limit": "[default: 100",
                "--deferral-target-dir": ""},
    "parse": PROJECT,
    "compile": {**PROJECT, "--predecessor-depth": "[default: 0", "--successor-depth": "[default: 0",
                "--deferral-target-dir": ""},
    "docs-generate": PROJECT,
    "get": PROJECT,
    "write-yaml": {"--yaml-file-path": "[required]", "--data": "", "--file": ""},
    "install-dbt": {"--dialect": "[required]", "--version": "[required]"},
    "ci": CI,
    "refresh": CI,
    "slim-ci": {**PROJECT, "--artifacts-dir-main": "[required]", "--pr-id": "[required]",
                "--retry": "[default: no-retry]", "--artifacts-dir-last-run": ""},
}


def help_entries(text):
    """Each option's entry in a help text, its wrapped lines joined, by option name."""
    entries, name = {}, None
    for line in text.splitlines():
        words = line.split()
        if words and words[0].startswith("--"):
            name = words[0]
            entries[name] = line
        elif words and name and line.startswith("  "):
            entries[name] += " " + line.strip()
        else:
            name = None
    return entries


def test_help_lists_every_command(invoke):
    out = invoke("--help")
    assert out.exit_code == 0
    assert out.stdout.split("Commands:")[1].split() == sorted([*HELP, "dbt"])


@pytest.mark.parametrize("command", list(HELP))
def test_help_of_each_command_shows_its_options_without_needing_them(invoke, command):
    out = invoke(command, "--help")
    assert out.exit_code == 0, out.stderr
    entries = help_entries(out.stdout)
    assert set(entries) == {*HELP[command], "--help"}
    for option, shown in HELP[command].items():
        assert shown in entries[option], option
        assert ("[required]" in entries[option]) is (shown == "[required]"), option
    if "--dialect" in entries:
        assert DIALECTS in entries["--dialect"] and VERSIONS in entries["--version"]


def test_the_dbt_command_leaves_its_help_option_to_dbt(invoke, scripted_dbt, shop_fresh):
    out = invoke("dbt", "--project-dir", shop_fresh, "--target-dir", shop_fresh / "target", "--dialect", "duckdb",
                 "--version", "1.8", "run", "--help")
    assert out.exit_code == 0
    assert "--help" in scripted_dbt()[0]["argv"]


def test_a_failing_command_ends_with_status_1_and_a_traceback(tmp_path):
    out = run_cli("parse", "--project-dir", str(tmp_path / "missing"), *PROJECT_OPTIONS[2:])
    assert (out.returncode, out.stdout) == (1, "")
    assert "Traceback" in out.stderr


def test_importing_the_main_modules_runs_no_command():
    # Both modules call app() only when they are the interpreter's main module.
    main_module = importlib.import_module("zolvane.__main__")
    assert main_module.app is cli.app
