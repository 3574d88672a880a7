"""The `validate` and `preview` commands: what reaches the project and the operation, what is printed, and real
runs from the command line on DuckDB and PostgreSQL."""
import json

import pytest
from typer.testing import CliRunner

import zolvane.cli.main as cli
from cli.helpers import run_cli
from support.warehouse_projects import generated_files

OPTIONS = ["--project-dir", "proj", "--target-dir", "tgt", "--dialect", "duckdb", "--version", "1.8"]


@pytest.fixture
def recorded(monkeypatch):
    """Stands in for the project and both operations; `result` is what the operations return or raise."""
    calls = {"projects": [], "operations": [], "result": {"success": True, "stdout": [], "stderr": ""}}

    def project(**kwargs):
        calls["projects"].append(kwargs)
        return "proj"

    def operation(name):
        def run(proj, node_ids, **kwargs):
            calls["operations"].append((name, node_ids, kwargs))
            if isinstance(calls["result"], Exception):
                raise calls["result"]
            return calls["result"]
        return run

    monkeypatch.setattr(cli, "DBTProject", project)
    monkeypatch.setattr(cli, "get_validation_parallel", operation("validate"))
    monkeypatch.setattr(cli, "query_preview_parallel", operation("preview"))
    return calls


def invoke(*args):
    return CliRunner(mix_stderr=False).invoke(cli.app, list(args))


@pytest.mark.parametrize("args, project, operation", [
    (["validate", "model.p.a"], {"manifest_req": False, "catalog_req": False},
     ("validate", ["model.p.a"], {"recompile": True, "only_check_database": True, "defer": False})),
    (["validate", "model.p.a", "model.p.b", "--no-only-check-database", "--deferral-target-dir", "prod"],
     {"deferral_target_path": "prod", "manifest_req": True, "catalog_req": True},
     ("validate", ["model.p.a", "model.p.b"], {"recompile": True, "only_check_database": False, "defer": True})),
    (["preview", "model.p.a"], {"manifest_req": False},
     ("preview", ["model.p.a"], {"limit": 100, "recompile": True, "defer": False})),
    (["preview", "model.p.a", "--no-recompile", "--limit", "5", "--deferral-target-dir", ""],
     {"deferral_target_path": "", "manifest_req": True},
     ("preview", ["model.p.a"], {"limit": 5, "recompile": False, "defer": False})),
])
def test_options_reach_the_project_and_the_operation(recorded, args, project, operation):
    out = invoke(*args, *OPTIONS)
    assert (out.exit_code, out.stdout) == (0, '{"success": true, "stdout": [], "stderr": ""}\n')
    expected = {"dbt_root_path": "proj", "target_path": "tgt", "dialect": "duckdb", "version": "1.8",
                "deferral_target_path": None, "manifest_req": False, **project}
    if args[0] == "validate":
        expected.setdefault("catalog_req", False)
    assert recorded["projects"] == [expected]
    assert recorded["operations"] == [operation]


@pytest.mark.parametrize("result, printed", [
    ({"success": False, "stdout": "12:00  Compilation Error\n  unexpected '}'\n", "stderr": ""},
     {"success": False, "stdout": "", "stderr": "unexpected '}'"}),
    ({"success": False, "stdout": "compiled nothing", "stderr": "dbt crashed"},
     {"success": False, "stdout": "compiled nothing", "stderr": "dbt crashed"}),
    (RuntimeError("warehouse gone"), {"success": False, "stdout": "", "stderr": "warehouse gone"}),
])
@pytest.mark.parametrize("command", ["validate", "preview"])
def test_failures_print_an_envelope(recorded, command, result, printed):
    recorded["result"] = result
    out = invoke(command, "model.p.a", *OPTIONS)
    assert out.exit_code == 0
    assert out.stdout == json.dumps(printed) + "\n"


@pytest.mark.parametrize("limit", [0, -3])
def test_any_whole_number_of_rows_reaches_the_preview(recorded, limit):
    out = invoke("preview", "model.p.a", *OPTIONS, "--limit", str(limit))
    assert out.exit_code == 0
    assert recorded["operations"] == [("preview", ["model.p.a"], {"limit": limit, "recompile": True, "defer": False})]


def project_options(root, dialect):
    return ["--project-dir", str(root), "--target-dir", str(root / "target"), "--dialect", dialect, "--version", "1.8"]


def run_json(*args):
    done = run_cli(*args, env={"DBT_PROFILES_DIR": args[args.index("--project-dir") + 1]})
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("dialect", ["duckdb", "postgres"])
def test_preview_and_validate_from_the_command_line(request, dialect):
    root = request.getfixturevalue("shop_db" if dialect == "duckdb" else "shop_postgres")
    options = project_options(root, dialect)

    preview = run_json("preview", "model.shop.stg_orders", "model.shop.customers", *options, "--limit", "2")
    assert preview["success"] is True
    assert [len(json.loads(r["preview"])) for r in preview["stdout"]] == [2, 2]

    validate = run_json("validate", "model.shop.customers", "model.shop.missing", *options)
    assert validate["success"] is True
    valid, missing = validate["stdout"]
    assert valid == {"errors": [], "bytes_processed": None, "cost": None}
    assert [e["msg"] for e in missing["errors"]] == ["No compiled sql found."]
    assert generated_files(root) == []
