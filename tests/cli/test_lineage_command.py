"""The lineage command's envelope, its choice of service and depths, and what it catches."""
import json

import pytest

import zolvane.cli.main as cli
from .helpers import PROJECT_OPTIONS


class Record:
    def __init__(self, node_id, msg):
        self.node_id, self.msg = node_id, msg

    def to_dict(self):
        return {"node_id": self.node_id, "type": "ParseError", "msg": self.msg, "dialect": "duckdb", "context": None}


COLUMNS = {"directed": True, "multigraph": False, "graph": {}, "nodes": [{"id": "model.p.a.x"}], "links": []}
TABLES = {"directed": True, "multigraph": False, "graph": {}, "nodes": [{"id": "model.p.a"}], "links": []}
PATHS = {"model.p.a": "models/caf\u00e9/a.sql"}


@pytest.fixture
def services(monkeypatch, fake_project):
    """Stands in for the two lineage services; `result` is what they return, an exception is raised."""
    fake_project.result = (COLUMNS, TABLES, [Record("model.p.b", "bad \u2603 sql")], PATHS)

    def service(name):
        def call(*args, **kwargs):
            fake_project.calls.append((name, args[1:], kwargs))
            if isinstance(fake_project.result, BaseException):
                raise fake_project.result
            return fake_project.result

        return call

    monkeypatch.setattr(cli, "get_lineage", service("get_lineage"))
    monkeypatch.setattr(cli, "get_table_lineage_only", service("get_table_lineage_only"))
    return fake_project


def test_lineage_envelope_is_one_ascii_json_line(invoke, services):
    out = invoke("lineage", "model.p.a", "model.p.b", *PROJECT_OPTIONS)
    assert out.exit_code == 0
    expected = {
        "success": True,
        "stdout": {
            "original_file_paths": PATHS,
            "lineage": COLUMNS,
            "table_lineage": TABLES,
            "errors": [Record("model.p.b", "bad \u2603 sql").to_dict()],
        },
        "stderr": "",
    }
    assert out.stdout == json.dumps(expected) + "\n"
    assert "\\u00e9" in out.stdout and "\\u2603" in out.stdout
    [project] = services.projects
    assert list(project.items()) == [
        ("dbt_root_path", "proj"),
        ("target_path", "tgt"),
        ("dialect", cli.DBTDialect.DUCKDB),
        ("version", cli.DBTVersion.v1_8),
        ("manifest_req", True),
        ("catalog_req", True),
    ]


@pytest.mark.parametrize(
    "options, expected",
    [
        ([], ("get_lineage", (0, 1, []))),
        (["--predecessor-depth", "5", "--successor-depth", "2"], ("get_lineage", (4, 2, []))),
        (["--predecessor-depth", "0"], ("get_lineage", (0, 1, []))),
        (["--filter", "join_key", "--filter", "as_is"], ("get_lineage", (0, 1, ["join_key", "as_is"]))),
        (["--table-only", "--predecessor-depth", "5"], ("get_table_lineage_only", (4, 1))),
        (["--table-only", "--predecessor-depth", "0"], ("get_table_lineage_only", (-1, 1))),
        (["--table-only", "--no-table-only"], ("get_lineage", (0, 1, []))),
    ],
)
def test_service_and_depths(invoke, services, options, expected):
    out = invoke("lineage", "model.p.a", "model.p.b", *PROJECT_OPTIONS, *options)
    assert out.exit_code == 0, out.stderr
    name, rest = expected
    assert services.calls == [(name, (["model.p.a", "model.p.b"], *rest), {})]


def test_table_only_reports_an_empty_error_mapping_as_no_errors(invoke, services):
    services.result = ({"nodes": [], "links": []}, TABLES, {}, PATHS)
    out = invoke("lineage", "model.p.a", *PROJECT_OPTIONS, "--table-only")
    assert json.loads(out.stdout)["stdout"]["errors"] == []


class Unserialisable:
    pass


@pytest.mark.parametrize(
    "result, message",
    [
        (RuntimeError("lineage exploded"), "lineage exploded"),
        ((COLUMNS, TABLES, [object()], PATHS), "'object' object has no attribute 'to_dict'"),
        ((COLUMNS, TABLES, []), "not enough values to unpack (expected 4, got 3)"),
        ((COLUMNS, TABLES, [], {"x": Unserialisable()}), "Object of type Unserialisable is not JSON serializable"),
    ],
)
def test_failures_after_the_project_is_open_give_the_error_envelope(invoke, services, result, message):
    services.result = result
    out = invoke("lineage", "model.p.a", *PROJECT_OPTIONS)
    assert out.exit_code == 0
    assert out.stdout == json.dumps({"success": False, "stdout": "", "stderr": message}) + "\n"


def test_an_interrupt_is_not_turned_into_an_envelope(invoke, services):
    services.result = KeyboardInterrupt()
    out = invoke("lineage", "model.p.a", *PROJECT_OPTIONS)
    assert out.exit_code == 1
    assert out.stdout == ""


def test_a_project_that_cannot_be_opened_is_an_uncaught_error(invoke, services, monkeypatch):
    def broken(**kwargs):
        raise FileNotFoundError("Project path do not exist: proj")

    monkeypatch.setattr(cli, "DBTProject", broken)
    out = invoke("lineage", "model.p.a", *PROJECT_OPTIONS)
    assert out.exit_code == 1
    assert out.stdout == ""
    assert isinstance(out.exception, FileNotFoundError)
    assert services.calls == []
