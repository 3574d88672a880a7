"""parse, compile, docs-generate, get and dbt: the project they open, the call they make, the envelope they print."""
import json

import pytest

import zolvane.cli.main as cli
from .helpers import PROJECT_OPTIONS

PROJECT = {"dbt_root_path": "proj", "target_path": "tgt", "dialect": "duckdb", "version": "1.8"}


def envelope(success, out, err):
    return json.dumps({"success": success, "stdout": out, "stderr": err}) + "\n"


@pytest.mark.parametrize(
    "args, call",
    [
        (["parse"], ("dbt_parse", (), {})),
        (["docs-generate"], ("dbt_docs_generate", (), {})),
        (["dbt", "run", "--select", "orders"], ("run_dbt_command", (["run", "--select", "orders"],), {"force_terminal": True})),
    ],
)
@pytest.mark.parametrize(
    "triple",
    [("Done. PASS=3 \u2714", "", True), ("", "Compilation Error in model x", False)],
)
def test_run_triple_becomes_the_result_envelope(invoke, fake_project, args, call, triple):
    fake_project.result = triple
    out = invoke(args[0], *PROJECT_OPTIONS, *args[1:])
    assert out.exit_code == 0
    assert out.stdout == envelope(triple[2], triple[0], triple[1])
    assert fake_project.projects == [PROJECT]
    assert list(fake_project.projects[0]) == list(PROJECT)
    assert fake_project.calls == [call]


@pytest.mark.parametrize("command", ["parse", "docs-generate"])
@pytest.mark.parametrize("result", [("out", "err"), ("out", "err", True, "extra"), RuntimeError("dbt broke")])
def test_parse_and_docs_generate_catch_nothing(invoke, fake_project, command, result):
    fake_project.result = result
    out = invoke(command, *PROJECT_OPTIONS)
    assert out.exit_code == 1
    assert out.stdout == ""


@pytest.mark.parametrize(
    "options, manifest_req, depths",
    [
        (["model.p.a"], False, (0, 0)),
        (["model.p.a", "--successor-depth", "1"], True, (0, 1)),
        (["model.p.a", "--predecessor-depth", "1"], True, (1, 0)),
        (["model.p.a", "model.p.b"], True, (0, 0)),
    ],
)
def test_compile_needs_the_manifest_only_to_expand_a_selection(invoke, fake_project, options, manifest_req, depths):
    out = invoke("compile", *PROJECT_OPTIONS, *options)
    assert out.stdout == envelope(True, "dbt says hi", "")
    nodes = [o for o in options if o.startswith("model.")]
    assert fake_project.projects == [{**PROJECT, "deferral_target_path": None, "manifest_req": manifest_req}]
    assert fake_project.calls == [
        ("dbt_compile", (nodes,), {"predecessor_depth": depths[0], "successor_depth": depths[1], "defer": False})
    ]


@pytest.mark.parametrize("deferral, defer", [("prod/target", True), ("", False)])
def test_compile_defers_only_to_a_named_directory(invoke, fake_project, deferral, defer):
    invoke("compile", "model.p.a", *PROJECT_OPTIONS, "--deferral-target-dir", deferral)
    assert fake_project.projects[0]["deferral_target_path"] == deferral
    assert fake_project.calls[0][2]["defer"] is defer


@pytest.mark.parametrize(
    "words, expected",
    [
        (["dialect"], envelope(True, "duckdb", "")),
        (["version", "ignored"], envelope(True, "1.8", "")),
        (["Dialect"], envelope(False, "", "Unknown key Dialect")),
        (["caf\u00e9"], envelope(False, "", "Unknown key caf\u00e9")),
    ],
)
def test_get_answers_dialect_and_version(invoke, fake_project, words, expected):
    out = invoke("get", *PROJECT_OPTIONS, *words)
    assert (out.exit_code, out.stdout) == (0, expected)
    # the key may also stand before the options
    assert invoke("get", *words, *PROJECT_OPTIONS).stdout == expected




@pytest.mark.parametrize(
    "words, args, force_terminal",
    [
        (["--help"], ["--help"], True),
        (["build", "--no-force-terminal", "--full-refresh", "-s", "a"], ["build", "--full-refresh", "-s", "a"], False),
        (["run", "--force-terminal", "--threads", "2"], ["run", "--threads", "2"], True),
    ],
)
def test_dbt_passes_every_undeclared_word_on(invoke, fake_project, words, args, force_terminal):
    out = invoke("dbt", *PROJECT_OPTIONS, *words)
    assert out.exit_code == 0
    assert fake_project.calls == [("run_dbt_command", (args,), {"force_terminal": force_terminal})]


@pytest.mark.parametrize(
    "result, message",
    [
        (IndexError("list index out of range"), "list index out of range"),
        (("only", "two"), "not enough values to unpack (expected 3, got 2)"),
        (None, "cannot unpack non-iterable NoneType object"),
    ],
)
def test_dbt_reports_a_failing_run_as_the_error_envelope(invoke, fake_project, result, message):
    fake_project.result = result
    out = invoke("dbt", *PROJECT_OPTIONS)
    assert out.exit_code == 0
    assert out.stdout == envelope(False, "", message)


@pytest.mark.parametrize("command", [["parse"], ["compile", "model.p.a"], ["docs-generate"], ["get", "dialect"], ["dbt", "run"]])
def test_a_project_that_cannot_be_opened_fails_every_command(invoke, fake_project, monkeypatch, command):
    def broken(**kwargs):
        raise OSError("Project path do not exist: proj")

    monkeypatch.setattr(cli, "DBTProject", broken)
    out = invoke(command[0], *PROJECT_OPTIONS, *command[1:])
    assert (out.exit_code, out.stdout) == (1, "")
    assert isinstance(out.exception, OSError)
