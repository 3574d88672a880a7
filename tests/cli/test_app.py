"""The application as a calling tool meets it: entry points, --version, the command table, usage errors."""
import enum
import importlib
import inspect
import subprocess
import sys

import click
import pytest
import typer
from typer.testing import CliRunner

import zolvane.cli.main as cli
from .helpers import PROJECT_OPTIONS, run_cli

VERSION_LINE = "Zolvane CLI Version: 0.4.9\n"

ENTRIES = [
    ["-m", "zolvane"],
    ["-m", "zolvane.cli.main"],
    # what the console script does
    ["-c", "from zolvane.cli.main import app; app()"],
]


@pytest.mark.parametrize("entry", ENTRIES, ids=["package", "cli.main", "script"])
def test_every_entry_runs_the_application(entry):
    out = subprocess.run([sys.executable, *entry, "--version"], capture_output=True, text=True, timeout=120)
    assert (out.returncode, out.stdout) == (0, VERSION_LINE)
    # the program name that usage lines show follows the entry
    usage = subprocess.run([sys.executable, *entry, "nope"], capture_output=True, text=True, timeout=120)
    assert usage.returncode == 2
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
def test_version_flag(args):
    out = run_cli(*args)
    assert (out.returncode, out.stdout) == (0, VERSION_LINE)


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
def test_usage_errors_end_with_status_2_before_the_command_runs(args, complaint):
    out = run_cli(*args)
    assert out.returncode == 2
    assert out.stdout == ""
    assert complaint in out.stderr


def test_help_of_each_command_ends_with_status_0_without_required_options():
    for command in ["lineage", "validate", "describe", "preview", "parse", "compile", "docs-generate", "get"]:
        out = run_cli(command, "--help")
        assert out.returncode == 0, command
        assert "--project-dir" in out.stdout


def test_every_command_but_dbt_shows_its_help():
    # dbt passes --help on to dbt itself
    runner = CliRunner(mix_stderr=False)
    for name in typer.main.get_command(cli.app).commands:
        if name == "dbt":
            continue
        done = runner.invoke(cli.app, [name, "--help"])
        assert (done.exit_code, "Usage:" in done.stdout) == (0, True), name


# The command table: option names in order (flags with their negative form), required or default.
TABLE = {
    "lineage": [
        ("node_id", None, "required"),
        *[(o, None, "required") for o in ("--project-dir", "--target-dir", "--dialect", "--version")],
        ("--predecessor-depth", None, 1),
        ("--successor-depth", None, 1),
        ("--filter", None, []),
        ("--table-only", "--no-table-only", False),
    ],
    "validate": [
        ("node_id", None, "required"),
        *[(o, None, "required") for o in ("--project-dir", "--target-dir", "--dialect", "--version")],
        ("--only-check-database", "--no-only-check-database", True),
        ("--recompile", "--no-recompile", True),
        ("--deferral-target-dir", None, None),
    ],
    "describe": [
        ("node_id", None, "required"),
        *[(o, None, "required") for o in ("--project-dir", "--target-dir", "--dialect", "--version")],
        ("--update", "--no-update", True),
        ("--deferral-target-dir", None, None),
    ],
    "preview": [
        ("node_id", None, "required"),
        *[(o, None, "required") for o in ("--project-dir", "--target-dir", "--dialect", "--version")],
        ("--recompile", "--no-recompile", True),
        ("--limit", None, 100),
        ("--deferral-target-dir", None, None),
    ],
    "parse": [(o, None, "required") for o in ("--project-dir", "--target-dir", "--dialect", "--version")],
    "compile": [
        ("node_id", None, "required"),
        *[(o, None, "required") for o in ("--project-dir", "--target-dir", "--dialect", "--version")],
        ("--predecessor-depth", None, 0),
        ("--successor-depth", None, 0),
        ("--deferral-target-dir", None, None),
    ],
    "docs-generate": [(o, None, "required") for o in ("--project-dir", "--target-dir", "--dialect", "--version")],
    "get": [(o, None, "required") for o in ("--project-dir", "--target-dir", "--dialect", "--version")],
    "write-yaml": [("--yaml-file-path", None, "required"), ("--data", None, None), ("--file", None, None)],
    "dbt": [
        *[(o, None, "required") for o in ("--project-dir", "--target-dir", "--dialect", "--version")],
        ("--force-terminal", "--no-force-terminal", True),
    ],
    "install-dbt": [("--dialect", None, "required"), ("--version", None, "required")],
    "ci": [(o, None, "required") for o in ("--org-id", "--github-token", "--token")],
    "refresh": [(o, None, "required") for o in ("--org-id", "--github-token", "--token")],
    "slim-ci": [
        *[(o, None, "required") for o in ("--project-dir", "--target-dir", "--artifacts-dir-main", "--dialect",
                                           "--version", "--pr-id")],
        ("--retry", "--no-retry", False),
        ("--artifacts-dir-last-run", None, None),
    ],
}


def declared(param):
    name = param.opts[0] if isinstance(param, click.Option) else param.name
    negative = param.secondary_opts[0] if getattr(param, "secondary_opts", None) else None
    return (name, negative, "required" if param.required else param.default)


def test_commands_offer_exactly_the_options_of_the_table():
    group = typer.main.get_command(cli.app)
    assert list(group.commands) == list(TABLE)
    for name, expected in TABLE.items():
        command = group.commands[name]
        params = [p for p in command.params if p.name != "help"]
        assert [declared(p) for p in params] == expected, name
        assert command.help is None
    types = {p.name: p.type for p in group.commands["lineage"].params}
    assert types["dialect"].choices == ["bigquery", "snowflake", "databricks", "redshift", "postgres", "duckdb"]
    assert types["version"].choices == ["1.3", "1.4", "1.5", "1.6", "1.7", "1.8"]
    assert isinstance(types["predecessor_depth"], click.types.IntParamType)
    assert group.commands["lineage"].params[0].nargs == -1
    extra = {"allow_extra_args": True, "ignore_unknown_options": True, "allow_interspersed_args": True}
    assert group.commands["get"].context_settings == extra
    assert group.commands["dbt"].context_settings == extra
    assert not group.commands["dbt"].add_help_option
    assert [p.opts for p in group.params if p.name == "version"] == [["--version"]]


def test_command_functions_carry_their_python_signatures():
    sig = inspect.signature(cli.lineage)
    assert list(sig.parameters) == [
        "node_id", "project_dir", "target_dir", "dialect", "version",
        "predecessor_depth", "successor_depth", "filter", "table_only",
    ]
    assert sig.parameters["filter"].default == []
    assert sig.parameters["filter"].default is cli.lineage.__defaults__[2]
    assert isinstance(sig.parameters["dialect"].annotation.__metadata__[0], typer.models.OptionInfo)
    assert issubclass(sig.parameters["dialect"].annotation.__origin__, enum.Enum)
    assert [f.__module__ for f in (cli.lineage, cli.docs_generate, cli.main)] == ["zolvane.cli.main"] * 3
    assert cli.docs_generate.__name__ == "docs_generate"
    assert cli.__version__ == "0.4.9"


def test_importing_the_main_modules_runs_no_command():
    # Both modules call app() only when they are the interpreter's main module.
    main_module = importlib.import_module("zolvane.__main__")
    assert main_module.app is cli.app
