import functools
import inspect
import os
import stat
import sys

import duckdb
import pytest

from ops_support import project
from zolvane.cli.dbt.dialect import DBTDialect
from zolvane.cli.dbt.profile_helpers import MAXIMUM_BYTES_BILLED, SCHEMA_HELPER
from zolvane.cli.project import DBTProject

FACTORIES = [
    (DBTProject.patch_profile_temporarily, {}),
    (DBTProject.patch_module_temporarily, {}),
    (DBTProject.set_schema_temporarily, "ci_schema"),
]


def python_method(self, ci_schema: str = "x") -> str:
    """Documented."""
    return ci_schema


python_method.marker = "kept"


@pytest.mark.parametrize("factory, config", FACTORIES)
@pytest.mark.parametrize("func", [python_method, DBTProject.get_macro_path], ids=["python", "c++"])
def test_wrappers_take_over_identity(factory, config, func):
    wrapped = factory(config)(func)
    assert wrapped is not func and wrapped.__wrapped__ is func
    for name in ("__name__", "__qualname__", "__module__", "__doc__", "__annotations__"):
        assert getattr(wrapped, name) == getattr(func, name), name
    assert inspect.signature(wrapped) == inspect.signature(func)
    assert getattr(wrapped, "marker", None) == getattr(func, "marker", None)
    assert inspect.unwrap(factory(config)(wrapped)) is func


def echo(self, *args, **kwargs):
    return args, kwargs


def record_target(self, *args, **kwargs):
    record_target.seen = dict(self.get_profile_target()[1])
    return args, kwargs


@pytest.mark.parametrize(
    "dialect, target, config, after",
    [
        # the shipped schema table, filled by set_schema_temporarily
        ("bigquery", {"dataset": "d", "schema": "s"}, None, {"dataset": "NEW", "schema": "s"}),
        ("bigquery", {"schema": "s"}, None, {"schema": "s", "dataset": "NEW"}),
        *[(d, {"schema": "s"}, None, {"schema": "NEW"}) for d in ("duckdb", "snowflake", "databricks", "redshift")],
        ("postgres", {}, None, {"schema": "NEW"}),
        # the billing cap is added for BigQuery alone
        ("bigquery", {"dataset": "d"}, MAXIMUM_BYTES_BILLED, {"dataset": "d", "maximum_bytes_billed": 1}),
        ("duckdb", {"schema": "s"}, MAXIMUM_BYTES_BILLED, {"schema": "s"}),
        # rules without "add_if_missing" fall back to the first alternative key present
        ("duckdb", {"b": 1, "c": 2}, {"duckdb": {"a": {"value": 9, "alternative_keys": ["b", "c"]}}},
         {"b": 9, "c": 2}),
        ("duckdb", {"c": 2}, {"duckdb": {"a": {"value": 9, "alternative_keys": ["x"]}}}, {"c": 2}),
        ("duckdb", {}, {"duckdb": {"a": {"value": 9, "add_if_missing": False}}}, {"a": 9}),
    ],
)
def test_profile_patch_rules(shop_fresh, dialect, target, config, after):
    proj = project(shop_fresh)
    doc, active = proj.get_profile_target()
    for key in ("schema", "path", "threads"):
        del active[key]
    active.update(target)
    proj.update_profile(doc)
    before = (shop_fresh / "profiles.yml").read_bytes()
    proj.dialect = DBTDialect(dialect)
    if config is None:
        def step(self, ci_schema):
            return record_target(self)
        result = DBTProject.set_schema_temporarily("ci_schema")(step)(proj, "NEW")
        assert result == ((), {})
    else:
        result = DBTProject.patch_profile_temporarily(config)(record_target)(proj, 1, k=2)
        assert result == ((1,), {"k": 2})
    assert {k: v for k, v in record_target.seen.items() if k != "type"} == after
    assert (shop_fresh / "profiles.yml").read_bytes() == before
    # the shared table keeps its empty values for the next caller
    assert {rule["value"] for entry in SCHEMA_HELPER.values() for rule in entry.values()} == {""}


def test_profile_is_given_back_byte_for_byte_when_the_call_raises(shop_fresh):
    # Spacing and quoting that a re-serialisation would not keep.
    profiles = shop_fresh / "profiles.yml"
    profiles.write_text(
        "shop:\n    target:   'dev'\n    outputs:\n        dev: {type: duckdb, path: shop.duckdb, schema: main}\n"
    )
    profiles.chmod(0o600)
    before, listing = profiles.read_bytes(), sorted(os.listdir(shop_fresh))
    proj = project(shop_fresh)

    @DBTProject.set_schema_temporarily("ci_schema")
    def step(project, ci_schema):
        assert project.get_profile_target()[1]["schema"] == "ci_1"
        raise KeyError("dbt broke")

    with pytest.raises(KeyError, match="dbt broke"):
        step(proj, ci_schema="ci_1")
    assert profiles.read_bytes() == before
    assert stat.S_IMODE(profiles.stat().st_mode) == 0o600
    assert sorted(os.listdir(shop_fresh)) == listing


@pytest.mark.parametrize("config", [{}, {"duckdb": {}}, {"bigquery": {"dataset": {"value": 1}}}])
def test_no_entry_for_the_dialect_touches_nothing(shop_fresh, config):
    proj = project(shop_fresh)

    def refuse():
        raise AssertionError("profile read")

    proj.get_profile_target = refuse
    proj.update_profile = refuse
    assert DBTProject.patch_profile_temporarily(config)(echo)(proj, 1) == ((1,), {})


def test_configuration_is_read_at_call_time(shop_fresh):
    proj = project(shop_fresh)
    config = {}
    wrapped = DBTProject.patch_profile_temporarily(config)(record_target)
    config["duckdb"] = {"schema": {"value": "late", "add_if_missing": True}}
    wrapped(proj)
    assert record_target.seen["schema"] == "late"


def test_missing_profile_target_writes_nothing(shop_fresh):
    proj = project(shop_fresh)
    (shop_fresh / "profiles.yml").write_text("other:\n  target: dev\n  outputs: {}\n")
    before = (shop_fresh / "profiles.yml").read_bytes()
    with pytest.raises(KeyError):
        DBTProject.set_schema_temporarily("s")(lambda p, s: None)(proj, "x")
    assert (shop_fresh / "profiles.yml").read_bytes() == before


def test_schema_argument_is_required(shop_fresh):
    proj = project(shop_fresh)
    proj.get_profile_target = None  # any file access would fail differently

    def run(after_project, ci_schema=None, other=1):
        return ci_schema

    decorated = DBTProject.set_schema_temporarily("ci_schema")(run)
    for call in (lambda: decorated(proj), lambda: decorated(proj, None),
                 lambda: DBTProject.set_schema_temporarily("nope")(run)(proj, "s")):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) in ("ci_schema argument is required", "nope argument is required")
    with pytest.raises(TypeError):
        decorated(proj, "s", 1, 2)


def test_dbt_builds_into_the_temporary_schema(shop_db):
    proj = project(shop_db)
    before = (shop_db / "profiles.yml").read_bytes()

    @DBTProject.set_schema_temporarily("ci_schema")
    def run(after_project, ci_schema="zolvane_ci_shop_7"):
        return after_project.run_dbt_command(["build", "-s", "+stg_orders"])

    out, err, ok = run(proj)
    assert ok, out + err
    assert (shop_db / "profiles.yml").read_bytes() == before
    with duckdb.connect(str(shop_db / "shop.duckdb"), read_only=True) as con:
        schemas = {r[0] for r in con.execute(
            "select table_schema from information_schema.tables where table_name = 'stg_orders'").fetchall()}
    assert "zolvane_ci_shop_7" in schemas


# --- module patching -----------------------------------------------------------------------------------------


def outer(fn):
    @functools.wraps(fn)
    def inner(*args, **kwargs):
        return fn(*args, **kwargs)

    return inner


class Helpers:
    @outer
    @outer
    def show(self, a=None, b=None):
        import sys

        import zv_patch_target

        print(self.dbt_root_path, self.dialect.value, repr(a), repr(b), zv_patch_target.GREETING)
        sys.exit(3)


PATCH = {"duckdb": {"zv_patch_target": [("hello", "patched")]}}


@pytest.fixture
def patch_target(tmp_path, monkeypatch):
    """A module importable here and in child interpreters, whose source the patch rewrites."""
    folder = tmp_path / "modules"
    folder.mkdir()
    path = folder / "zv_patch_target.py"
    path.write_text("GREETING = 'hello'\n")
    monkeypatch.syspath_prepend(str(folder))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [str(folder), os.environ.get("PYTHONPATH")])))
    yield path
    sys.modules.pop("zv_patch_target", None)


@pytest.mark.parametrize(
    "args, kwargs, shown",
    [
        ((), {}, "None None"),
        ((), {"b": 2}, "None 2"),
        ((1, "a"), {}, "1 'a'"),
        (([1, "two"],), {"b": {"k": None}}, "[1, 'two'] {'k': None}"),
    ],
)
def test_module_patch_reruns_the_method_in_a_fresh_interpreter(shop_fresh, patch_target, args, kwargs, shown):
    proj = project(shop_fresh)
    out, err, status = DBTProject.patch_module_temporarily(PATCH)(Helpers.show)(proj, *args, **kwargs)
    # The child sees the patched source; the file holds its own text again afterwards.
    assert (out, status) == (f"{proj.dbt_root_path} duckdb {shown} patched\n", 3), err
    assert patch_target.read_text() == "GREETING = 'hello'\n"


@pytest.mark.parametrize(
    "method, config, error",
    [
        (DBTProject.get_macro_path, PATCH["duckdb"], (OSError, TypeError)),
        (Helpers.show, {"zv_patch_target": [("hello", "x")], "zv_no_such_module": []}, ModuleNotFoundError),
        (Helpers.show, {"zv_patch_target": [("goodbye", "x")]}, ValueError),
    ],
    ids=["no source of a C++ method", "missing module", "text to replace missing"],
)
def test_a_failed_module_patch_leaves_the_source_as_it_was(shop_fresh, patch_target, method, config, error):
    with pytest.raises(error):
        DBTProject.patch_module_temporarily({"duckdb": config})(method)(project(shop_fresh))
    assert patch_target.read_text() == "GREETING = 'hello'\n"


def test_without_a_patch_for_the_dialect_the_method_runs_here(shop_fresh):
    assert DBTProject.patch_module_temporarily({"bigquery": {"x": []}})(echo)(project(shop_fresh), 5) == ((5,), {})
