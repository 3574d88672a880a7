import functools
import inspect
import os
import stat
import sys

import duckdb
import pytest

import zolvane.cli.project as project_module
from ops_support import project
from zolvane.cli.dbt.dialect import DBTDialect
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
        ("duckdb", {"schema": "s"}, None, {"schema": "NEW"}),
        ("postgres", {}, None, {"schema": "NEW"}),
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

        print(self.dbt_root_path, self.dialect.value, repr(a), repr(b))
        sys.exit(3)


@pytest.fixture
def patched_modules(monkeypatch):
    calls = []
    monkeypatch.setattr(project_module, "fix_imports", lambda config: calls.append(("fix", config)) or {"m": ("f", "s")})
    monkeypatch.setattr(project_module, "reverse_fix_imports", lambda helper: calls.append(("reverse", helper)))
    return calls


def test_module_patch_reruns_the_method_in_a_fresh_interpreter(shop_fresh, patched_modules):
    proj = project(shop_fresh)
    config = {"duckdb": {"dbt.task.runnable": []}}
    wrapped = DBTProject.patch_module_temporarily(config)(Helpers.show)
    out, err, status = wrapped(proj, [1, "two"], b={"k": None})
    assert (out, status) == (f"{proj.dbt_root_path} duckdb [1, 'two'] {{'k': None}}\n", 3), err
    assert patched_modules == [("fix", config["duckdb"]), ("reverse", {"m": ("f", "s")})]


@pytest.mark.parametrize(
    "args, kwargs, call",
    [((), {}, "show()"), ((1, "a"), {}, "show(1, 'a',)"), ((), {"b": 2}, "show(b=2)"),
     ((1,), {"b": None}, "show(1,b=None)")],
)
def test_module_patch_script(shop_fresh, patched_modules, monkeypatch, args, kwargs, call):
    scripts = []

    class Done:
        stdout, stderr, returncode = "o", "e", 0

    monkeypatch.setattr(project_module.subprocess, "run",
                        lambda command, **kw: scripts.append((command, kw)) or Done())
    proj = project(shop_fresh)
    assert DBTProject.patch_module_temporarily({"duckdb": {"x": []}})(Helpers.show)(proj, *args, **kwargs) == (
        "o", "e", 0)
    (command, kw), = scripts
    assert list(command[:2]) == [sys.executable, "-c"]
    assert kw == {"capture_output": True, "text": True}
    lines = command[2].split("\n")
    assert lines[:4] == ["from zolvane.cli.project import DBTProject", "", "from typing import *",
                         "class DecoratorHelper(DBTProject):"]
    assert lines[4] == "    def show(self, a=None, b=None):" and not any(l.strip().startswith("@") for l in lines)
    # The method's source keeps its final line feed; two more separate it from the call.
    assert "        sys.exit(3)\n\n\nDecoratorHelper(" in command[2]
    assert lines[-2].startswith(f"DecoratorHelper(dbt_root_path={proj.dbt_root_path!r}, dialect=")
    assert lines[-2].endswith(f").{call}") and lines[-1] == ""


def test_module_patch_failures(shop_fresh, patched_modules, monkeypatch):
    proj = project(shop_fresh)
    # No source for a C++ method: the files are given back before the error passes.
    with pytest.raises((OSError, TypeError)):
        DBTProject.patch_module_temporarily({"duckdb": {"x": []}})(DBTProject.get_macro_path)(proj)
    assert [c[0] for c in patched_modules] == ["fix", "reverse"]

    def broken(config):
        raise ImportError("no module")

    monkeypatch.setattr(project_module, "fix_imports", broken)
    with pytest.raises(ImportError):
        DBTProject.patch_module_temporarily({"duckdb": {"x": []}})(Helpers.show)(proj)
    assert [c[0] for c in patched_modules] == ["fix", "reverse"]
    # Without an entry for the dialect the method itself runs.
    assert DBTProject.patch_module_temporarily({"bigquery": {"x": []}})(echo)(proj, 5) == ((5,), {})
