"""The lineage command in this process: its envelope and what it catches (around stand-ins for the lineage
services), and the depths and kind of lineage it computes on the built shop project."""
import json
import sys

import pytest

import zolvane.cli.main as cli
from zolvane.cli.dbt.dialect import DBTDialect, DBTVersion
from .conftest import project_options


class Record:
    def __init__(self, node_id, msg):
        self.node_id, self.msg = node_id, msg

    def to_dict(self):
        return {"node_id": self.node_id, "type": "ParseError", "msg": self.msg, "dialect": "duckdb", "context": None}


COLUMNS = {"directed": True, "multigraph": False, "graph": {}, "nodes": [{"id": "model.p.a.x"}], "links": []}
TABLES = {"directed": True, "multigraph": False, "graph": {}, "nodes": [{"id": "model.p.a"}], "links": []}
PATHS = {"model.p.a": "models/caf\u00e9/a.sql"}


class Services:
    """Stands in for the two lineage services; `result` is what they return, an exception is raised."""

    result = (COLUMNS, TABLES, [Record("model.p.b", "bad \u2603 sql")], PATHS)

    def __call__(self, *args, **kwargs):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


@pytest.fixture
def services(monkeypatch, shop_built):
    services = Services()
    monkeypatch.setattr(cli, "get_lineage", services)
    monkeypatch.setattr(cli, "get_table_lineage_only", services)
    services.options = project_options(shop_built)
    return services


def test_lineage_envelope_is_one_ascii_json_line(invoke, services):
    out = invoke("lineage", "model.shop.customers", "model.shop.stg_orders", *services.options)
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


class Name(str):
    pass


def test_long_lists_keep_the_text_json_dumps_gives(invoke, services):
    # A large project's lists are written a few thousand elements at a time: the line must not change at the
    # seams (one element past a piece, two full pieces and one more) nor in the escapes, nor for values that are
    # not of the plain JSON types (a text subclass, a tuple, an integer beyond 64 bits, a float that is no number).
    nodes = [{"id": f'model.p.a.caf\u00e9 "{i}"\\'} for i in range(4097)]
    nodes[4000]["id"] = Name("model.p.a.named")
    links = [{"ntype": ["as_is", "transform"][: 1 + i % 2], "source": f"s{i}\u2603", "target": "\ud800t"}
             for i in range(2 * 4096 + 1)]
    links[5000].update(ntype=("as_is",), weight=2**70, score=float("nan"))
    columns = {"directed": True, "multigraph": False, "graph": {}, "nodes": nodes, "links": links}
    services.result = (columns, TABLES, [Record(f"model.p.b{i}", "x") for i in range(4097)], PATHS)
    out = invoke("lineage", "model.shop.customers", *services.options)
    expected = {
        "success": True,
        "stdout": {"original_file_paths": PATHS, "lineage": columns, "table_lineage": TABLES,
                   "errors": [Record(f"model.p.b{i}", "x").to_dict() for i in range(4097)]},
        "stderr": "",
    }
    assert out.stdout == json.dumps(expected) + "\n"


def test_table_only_reports_an_empty_error_mapping_as_no_errors(invoke, services):
    services.result = ({"nodes": [], "links": []}, TABLES, {}, PATHS)
    out = invoke("lineage", "model.shop.customers", *services.options, "--table-only")
    assert json.loads(out.stdout)["stdout"]["errors"] == []


class Unserialisable:
    pass


def deep_in_a_long_list(value):
    """Column lineage whose long list of links holds `value` far past its first piece."""
    links = [{"ntype": ["as_is"], "source": f"s{i}", "target": "t"} for i in range(3 * 4096)]
    links[9000]["ntype"].append(value)
    return {**COLUMNS, "links": links}


def cycle():
    looped = {}
    looped["again"] = [looped]
    return looped


@pytest.mark.parametrize(
    "result, message",
    [
        (RuntimeError("lineage exploded"), "lineage exploded"),
        ((COLUMNS, TABLES, [object()], PATHS), "'object' object has no attribute 'to_dict'"),
        ((COLUMNS, TABLES, []), "not enough values to unpack (expected 4, got 3)"),
        ((COLUMNS, TABLES, [], {"x": Unserialisable()}), "Object of type Unserialisable is not JSON serializable"),
        # What the encoder refuses deep in a long list, which is written a piece at a time, still gives nothing
        # but the error envelope on the line.
        ((deep_in_a_long_list(Unserialisable()), TABLES, [], PATHS),
         "Object of type Unserialisable is not JSON serializable"),
        ((deep_in_a_long_list(cycle()), TABLES, [], PATHS), "Circular reference detected"),
        ((deep_in_a_long_list(10**5000), TABLES, [], PATHS), "Exceeds the limit (4300 digits) for integer string "
                                                             "conversion; use sys.set_int_max_str_digits() to "
                                                             "increase the limit"),
    ],
    ids=["raises", "record without to_dict", "three values", "unserialisable path", "unserialisable in a long list",
         "cycle in a long list", "long integer in a long list"],
)
def test_failures_after_the_project_is_open_give_the_error_envelope(invoke, services, result, message):
    services.result = result
    out = invoke("lineage", "model.shop.customers", *services.options)
    assert out.exit_code == 0
    assert out.stdout == json.dumps({"success": False, "stdout": "", "stderr": message}) + "\n"


class FailingOnce:
    """A standard output whose third write fails, as a full disk would, and which works again afterwards."""

    def __init__(self):
        self.writes = []

    def write(self, text):
        self.writes.append(text)
        if len(self.writes) == 3:
            raise OSError(28, "No space left on device")


def test_a_stream_failing_amid_the_line_ends_the_command_without_a_second_envelope(services, monkeypatch):
    # Part of the line is out: an error envelope after it would make the line no JSON at all.
    services.result = (deep_in_a_long_list("kept"), TABLES, [], PATHS)
    stream = FailingOnce()
    monkeypatch.setattr(sys, "stdout", stream)
    with pytest.raises(OSError, match="No space left on device"):
        cli.lineage(node_id=["model.shop.customers"], project_dir=services.options[1],
                    target_dir=services.options[3], dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8,
                    predecessor_depth=1, successor_depth=1, filter=[], table_only=False)
    assert '"success": false' not in "".join(stream.writes)


def test_an_interrupt_is_not_turned_into_an_envelope(invoke, services):
    services.result = KeyboardInterrupt()
    out = invoke("lineage", "model.shop.customers", *services.options)
    assert out.exit_code == 1
    assert out.stdout == ""


IOP_AND_CHILDREN = {"model.shop.int_order_payments", "model.shop.stg_orders", "model.shop.stg_payments",
                    "model.shop.customers", "model.shop.order_history", "model.shop.payment_flows"}


@pytest.mark.parametrize(
    "options, tables",
    [
        # The column lineage takes the predecessor depth less one, never below zero.
        ([], IOP_AND_CHILDREN),
        (["--predecessor-depth", "0"], IOP_AND_CHILDREN),
        (["--predecessor-depth", "-2"], IOP_AND_CHILDREN),
        (["--predecessor-depth", "2", "--successor-depth", "0"],
         {"model.shop.int_order_payments", "model.shop.stg_orders", "model.shop.stg_payments",
          "seed.shop.raw_orders", "source.shop.shop_raw.raw_payments"}),
        # Table-only lineage takes it less one as it is.
        (["--table-only"], IOP_AND_CHILDREN),
        (["--table-only", "--predecessor-depth", "0"],
         {"model.shop.int_order_payments", "model.shop.customers", "model.shop.order_history",
          "model.shop.payment_flows"}),
        (["--table-only", "--no-table-only", "--predecessor-depth", "0"], IOP_AND_CHILDREN),
        # A negative depth reaches the direct neighbours, as 1 does: the parents but not the seeds behind them.
        (["--table-only", "--predecessor-depth", "-2", "--successor-depth", "-1"], IOP_AND_CHILDREN),
    ],
)
def test_depths_and_kind_of_lineage(invoke, shop_built, options, tables):
    out = invoke("lineage", "model.shop.int_order_payments", *project_options(shop_built), *options)
    result = json.loads(out.stdout)
    assert (result["success"], result["stdout"]["errors"]) == (True, [])
    assert {n["id"] for n in result["stdout"]["table_lineage"]["nodes"]} == tables
    columns = result["stdout"]["lineage"]["nodes"]
    assert (columns == []) is ("--table-only" in options and "--no-table-only" not in options)
