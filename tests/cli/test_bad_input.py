"""Mistakes a caller makes and failures a project meets, as the command line answers them: an error in the envelope,
a usage error or a failure that names its cause, never an empty answer reported as success."""
import contextlib
import json
import os
import signal
import subprocess
import sys

import pytest
import typer

import zolvane.cli.main as cli
from support.reports import DEADLINE_SECONDS
from support.stopped_children import HeldChild
from support.dbt_projects import hidden_leftovers

from .helpers import PROJECT_OPTIONS, run_cli

EDGE_KINDS = ["as_is", "transform", "filter", "having", "qualify", "group_by", "join_key"]


def options(root, target=None, dialect="duckdb"):
    target = target or root / "target"
    return ["--project-dir", str(root), "--target-dir", str(target), "--dialect", dialect, "--version", "1.8"]


def envelope_of(out):
    assert out.returncode == 0, out.stderr
    [line] = out.stdout.splitlines()
    env = json.loads(line)
    assert list(env) == ["success", "stdout", "stderr"]
    return env


def test_an_unknown_filter_kind_is_a_usage_error(invoke):
    out = invoke("lineage", "model.p.a", *PROJECT_OPTIONS, "--filter", "as_is", "--filter", "bogus")
    assert (out.exit_code, out.stdout) == (2, "")
    for text in ["'bogus'", *EDGE_KINDS]:
        assert text in out.stderr


def test_get_without_a_key_fails_with_a_message_and_prints_nothing(shop_fresh):
    out = run_cli("get", *options(shop_fresh))
    assert (out.returncode, out.stdout, out.stderr) == (1, "", "Error: Missing key: dialect or version.\n")


@pytest.mark.parametrize("command", [[], ["lineage"], ["compile"], ["get"]])
def test_help_at_80_columns_shows_every_option_and_choice_whole(invoke, command):
    out = invoke(*command, "--help", columns=80)
    assert out.exit_code == 0
    group = typer.main.get_command(cli.app)
    params = group.commands[command[0]].params if command else group.params
    for param in params:
        for name in [*param.opts, *param.secondary_opts] if param.param_type_name == "option" else []:
            assert f" {name} " in out.stdout or f" {name}\n" in out.stdout, name
        for choice in getattr(param.type, "choices", []):
            assert choice in out.stdout, choice
    assert max(len(line) for line in out.stdout.splitlines()) <= 80
    if command == ["lineage"]:
        assert "[as_is|transform|filter|having|qualify|group_by|join_key]" in out.stdout


@pytest.mark.parametrize("mode", [["--filter", "as_is"], ["--table-only"]])
def test_each_unknown_node_id_gets_an_error_record(shop_built, mode):
    out = run_cli("lineage", "model.shop.nope", "customers", "model.shop.customers", *options(shop_built), *mode)
    env = envelope_of(out)
    assert env["success"] is True
    assert [(e["node_id"], e["type"], e["msg"]) for e in env["stdout"]["errors"]] == [
        ("model.shop.nope", "FileNotFoundError", "Node not found: model.shop.nope"),
        ("customers", "FileNotFoundError", "Node not found: customers"),
    ]
    # the known id still gets its lineage
    assert "model.shop.customers" in {n["id"] for n in env["stdout"]["table_lineage"]["nodes"]}


# The adapter that counts is the one dbt parsed the project with, as the target folder's manifest records it
# (the SQL analysed was compiled for it), whatever the profile now says.
@pytest.mark.parametrize("recorded, dialect", [(None, "snowflake"), ("postgres", "duckdb")],
                         ids=["another dialect", "a manifest of another adapter"])
def test_column_lineage_in_another_dialect_than_the_manifests_adapter_is_refused(shop_copy, recorded, dialect):
    manifest = shop_copy / "target" / "manifest.json"
    if recorded:
        data = json.loads(manifest.read_text())
        data["metadata"]["adapter_type"] = recorded
        manifest.write_text(json.dumps(data))
    adapter = recorded or "duckdb"
    env = envelope_of(run_cli("lineage", "model.shop.customers", *options(shop_copy, dialect=dialect),
                              "--filter", "as_is"))
    assert env == {
        "success": False,
        "stdout": "",
        "stderr": f"Dialect {dialect} does not match the adapter type {adapter} recorded in the target folder's "
                  f"manifest: pass --dialect {adapter}",
    }
    # Table lineage reads no SQL, so any dialect gives the same tables.
    env = envelope_of(run_cli("lineage", "model.shop.customers", *options(shop_copy, dialect=dialect),
                              "--table-only"))
    assert env["success"] is True and env["stdout"]["table_lineage"]["links"]


# The catalog as plain `dbt docs generate` writes it, whichever road builds it: in the command's process, or a
# `dbt docs generate` passed to a dbt child.
# However dbt's command line is spelled, and whatever dbt says on standard error besides (warnings made visible),
# a docs generate that dbt reports successful leaves the catalog a plain `dbt docs generate` writes.
@pytest.mark.parametrize("command", [
    ["docs-generate"], ["lineage", "model.shop.customers", "--filter", "as_is"], ["dbt", "docs", "generate"],
    ["dbt", "--log-level", "info", "docs", "generate"], ["dbt", "--log-format", "text", "docs", "generate"],
    ["dbt", "--no-force-terminal", "--log-level=info", "docs", "--log-format", "text", "generate"],
    ["dbt", "--no-force-terminal", "docs", "generate", "--static"],  # dbt reads back the catalog it wrote
])
@pytest.mark.parametrize("warnings", ["", "always"], ids=["quiet", "warnings shown"])
def test_the_catalog_is_built_on_duckdb_in_a_fresh_process(shop_copy, command, warnings):
    catalog = shop_copy / "target" / "catalog.json"
    plain = json.loads(catalog.read_text())
    if command[0] == "lineage":  # which builds the catalog where there is none
        catalog.unlink()
    else:
        catalog.write_text(json.dumps({**plain, "nodes": {}}))  # a former catalog, older than the project
    out = run_cli(command[0], *options(shop_copy), *command[1:], env={"PYTHONWARNINGS": warnings})
    env = envelope_of(out)
    assert "Waiting" not in out.stderr
    if not warnings:
        assert env["success"] is True, env
    built = json.loads(catalog.read_text())
    assert built["errors"] is None
    assert "first_name" in built["nodes"]["model.shop.customers"]["columns"]
    assert (built["nodes"], built["sources"]) == (plain["nodes"], plain["sources"])


# dbt writes the catalog even when its queries fail (empty, their errors listed): the catalog the project had
# stays, on every road, and none is left where there was none.
BROKEN_CATALOG_QUERY = """\
{% macro duckdb__get_catalog(information_schema, schemas) %}
  {{ return(run_query("select * from no_such_table")) }}
{% endmacro %}
"""


def catalog_file(catalog, kind, content):
    """`catalog` made as `kind`: a file readable by its owner alone, a symbolic link to one, or none."""
    if kind == "link":
        real = catalog.parent.parent / "kept_catalog.json"
        real.write_bytes(content)
        catalog.unlink()
        catalog.symlink_to(real)
    elif kind == "none":
        catalog.unlink()
    else:
        catalog.chmod(0o600)


def file_state(path):
    """What a failed run must leave as it was: the file (the same one), its mode and content, a link as a link."""
    if not os.path.lexists(path):
        return None
    link = os.readlink(path) if path.is_symlink() else None
    return link, path.lstat().st_ino, path.stat().st_ino, path.stat().st_mode, path.read_bytes()


@pytest.mark.parametrize("command", [["docs-generate"], ["dbt", "docs", "generate"],
                                     ["dbt", "--no-force-terminal", "docs", "generate"]])
@pytest.mark.parametrize("kind", ["private file", "link", "none"])
def test_a_docs_run_whose_catalog_queries_fail_leaves_the_catalog_as_it_was(shop_copy, command, kind):
    target = shop_copy / "target"
    catalog = target / "catalog.json"
    catalog_file(catalog, kind, catalog.read_bytes())
    before = file_state(catalog)
    (shop_copy / "macros" / "broken_catalog.sql").write_text(BROKEN_CATALOG_QUERY)

    env = envelope_of(run_cli(command[0], *options(shop_copy), *command[1:]))

    assert env["success"] is False and "no_such_table" in env["stdout"]
    assert file_state(catalog) == before
    assert hidden_leftovers(target) == []


@pytest.mark.parametrize("had_catalog", [True, False])
def test_a_failed_docs_run_leaves_the_catalog_as_it_was(shop_copy, tmp_path, had_catalog):
    catalog = shop_copy / "target" / "catalog.json"
    before = catalog.read_bytes()
    if not had_catalog:
        catalog.unlink()
    blocker = tmp_path / "a_file"
    blocker.write_text("")
    out = run_cli("docs-generate", *options(shop_copy), env={"SHOP_DUCKDB_PATH": str(blocker / "shop.duckdb")})
    env = envelope_of(out)
    assert env["success"] is False and "Not a directory" in env["stdout"]
    if had_catalog:
        assert catalog.read_bytes() == before
    else:
        assert not catalog.exists()


@pytest.fixture
def no_profiles_anywhere(tmp_path, monkeypatch):
    """HOME without a ~/.dbt/profiles.yml and no DBT_PROFILES_DIR: only a project's own profiles.yml is found."""
    monkeypatch.delenv("DBT_PROFILES_DIR", raising=False)
    (tmp_path / "home").mkdir()
    return {"HOME": str(tmp_path / "home")}


def test_a_missing_project_directory_is_named(tmp_path, no_profiles_anywhere):
    missing = tmp_path / "no_such_project"
    out = run_cli("parse", *options(missing), env=no_profiles_anywhere)
    assert (out.returncode, out.stdout) == (1, "")
    assert out.stderr.rstrip().endswith(f"Project path do not exist: {missing}")


def test_an_automatic_parse_that_fails_says_why(shop_fresh, tmp_path):
    blocker = tmp_path / "a_file"
    blocker.write_text("")
    out = run_cli("lineage", "model.shop.customers", *options(shop_fresh, target=blocker / "target"))
    assert (out.returncode, out.stdout) == (1, "")
    assert out.stderr.rstrip().endswith(f"dbt parse failed: [Errno 20] Not a directory: '{blocker / 'target'}'")


def test_an_automatic_catalog_build_that_fails_says_why(shop_copy, tmp_path):
    (shop_copy / "target" / "catalog.json").unlink()
    blocker = tmp_path / "a_file"
    blocker.write_text("")
    out = run_cli("lineage", "model.shop.customers", *options(shop_copy),
                  env={"SHOP_DUCKDB_PATH": str(blocker / "shop.duckdb")})
    assert (out.returncode, out.stdout) == (1, "")
    last = out.stderr.rstrip().splitlines()[-1]
    assert last.startswith("FileNotFoundError: dbt docs generate failed: IO Error") and "Not a directory" in last


@contextlib.contextmanager
def held_by_another_process(database):
    """`database` held open by another process (DuckDB allows one writer per file) for the length of the block;
    yields that process's id."""
    holder = subprocess.Popen(
        [sys.executable, "-c", "import duckdb, sys; c = duckdb.connect(sys.argv[1]); print('held', flush=True); "
                               "sys.stdin.read()", str(database)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        yield holder.pid
    finally:
        holder.communicate(timeout=DEADLINE_SECONDS)


def held_database_words(database, pid):
    """The start and the end of what a command says of a database file that another process holds: the process as
    DuckDB names it, its program, then its id."""
    return f'another process holds the database file "{database}": ', f"(PID {pid})"


def test_a_catalog_build_that_meets_a_database_held_by_another_process_says_so(shop_copy):
    (shop_copy / "target" / "catalog.json").unlink()
    database = shop_copy / "shop.duckdb"
    with held_by_another_process(database) as pid:
        out = run_cli("lineage", "model.shop.customers", *options(shop_copy), env={"SHOP_DUCKDB_PATH": str(database)})
    assert (out.returncode, out.stdout) == (1, "")
    start, end = held_database_words(database, pid)
    last = out.stderr.rstrip().splitlines()[-1]
    assert last.startswith(f"FileNotFoundError: dbt docs generate failed: {start}") and last.endswith(end), last
    assert not (shop_copy / "target" / "catalog.json").exists()


# describe says it in the same words, in the node's record; the catalog stays as it was.
@pytest.mark.parametrize("update", [[], ["--no-update"]], ids=["update", "no update"])
def test_describe_beside_a_database_held_by_another_process_says_so(shop_copy, update):
    catalog = (shop_copy / "target" / "catalog.json").read_bytes()
    database = shop_copy / "shop.duckdb"
    with held_by_another_process(database) as pid:
        out = run_cli("describe", "model.shop.customers", *options(shop_copy), *update,
                      env={"SHOP_DUCKDB_PATH": str(database)})
    [record] = envelope_of(out)["stdout"]
    [error] = record["errors"]
    start, end = held_database_words(database, pid)
    assert error["msg"].startswith(start) and error["msg"].endswith(end), error["msg"]
    assert (shop_copy / "target" / "catalog.json").read_bytes() == catalog


# Holds dbt's parse until a signal comes, so that Ctrl-C arrives while dbt parses.
HOLD_IN_PARSE = """
import dbt.parser.manifest as loader


def held(cls, *args, **kwargs):
    hold("parsing")


loader.ManifestLoader.get_full_manifest = classmethod(held)
"""


@pytest.mark.parametrize("command", [["parse"], ["lineage", "model.shop.customers"]])
def test_ctrl_c_during_a_dbt_parse_stops_the_command(shop_fresh, tmp_path, command):
    child = HeldChild(tmp_path, HOLD_IN_PARSE, [command[0], *options(shop_fresh), *command[1:]])
    child.wait_for_holds()
    status, out, err = child.signal_and_wait(signal.SIGINT)
    assert (status, out) == (1, "")
    assert "Aborted" in err and "Traceback" not in err
    assert not (shop_fresh / "target" / "manifest.json").exists()


NOT_AN_ARTIFACT = "{path} does not look like a dbt artifact: "
NOT_JSON = "{path} is not valid JSON: "
# A file that is not UTF-8 text fails with the reader's decoding error, a file that is not JSON with the JSON
# reader's own decode error (a json.JSONDecodeError); both name the file.
ERRORS = {NOT_AN_ARTIFACT: "ValueError", NOT_JSON: "orjson.JSONDecodeError", "'utf-8'": "UnicodeDecodeError"}


@pytest.mark.parametrize(
    "artifact, spoil, says",
    [
        ("manifest.json", lambda text: text[: len(text) // 2], NOT_JSON),
        ("manifest.json", lambda text: "[" + text + "]", NOT_AN_ARTIFACT + "its top level is an array, not an object"),
        ("manifest.json", lambda text: "{}", NOT_AN_ARTIFACT + 'it has no "nodes"'),
        ("manifest.json", lambda text: json.dumps({**json.loads(text), "nodes": []}),
         NOT_AN_ARTIFACT + 'its "nodes" is an array, not an object'),
        ("manifest.json", lambda text: json.dumps({**json.loads(text), "parent_map": None}),
         NOT_AN_ARTIFACT + 'its "parent_map" is null, not an object'),
        ("manifest.json", lambda text: json.dumps({**json.loads(text), "nodes": {"model.shop.customers": "x"}}),
         NOT_AN_ARTIFACT + "its \"nodes\" entry 'model.shop.customers' is a string, not an object"),
        ("manifest.json", lambda text: b'{"metadata": {"x": "\xff"}}',
         "'utf-8' codec can't decode byte 0xff in position 20: invalid start byte (in {path})"),
        ("catalog.json", lambda text: text[:-1], NOT_JSON),
        ("catalog.json", lambda text: b'{"metadata": {"x": "\xff"}}',
         "'utf-8' codec can't decode byte 0xff in position 20: invalid start byte (in {path})"),
        ("catalog.json", lambda text: json.dumps({**json.loads(text), "sources": [1]}),
         NOT_AN_ARTIFACT + 'its "sources" is an array, not an object'),
        ("catalog.json", lambda text: "{}", NOT_AN_ARTIFACT + 'it has no "nodes"'),
    ],
    ids=["truncated", "array", "no nodes", "nodes an array", "parent_map null", "a node a string", "manifest not utf-8",
         "truncated catalog", "catalog not utf-8", "catalog sources an array", "catalog without nodes"],
)
def test_a_spoiled_artifact_is_named_with_what_is_wrong(shop_copy, artifact, spoil, says):
    path = shop_copy / "target" / artifact
    spoiled = spoil(path.read_text())
    path.write_bytes(spoiled if isinstance(spoiled, bytes) else spoiled.encode())
    message = says.format(path=path)
    [error] = [error for start, error in ERRORS.items() if says.startswith(start)]

    # lineage opens both artifacts with the project, before its protected block: an uncaught error
    out = run_cli("lineage", "model.shop.customers", *options(shop_copy))
    assert (out.returncode, out.stdout) == (1, "")
    assert out.stderr.rstrip().splitlines()[-1].startswith(f"{error}: {message}")

    if artifact == "manifest.json":  # describe reads the manifest inside its protected block: an error envelope
        env = envelope_of(run_cli("describe", "model.shop.customers", *options(shop_copy)))
        assert (env["success"], env["stdout"]) == (False, "")
        assert env["stderr"].startswith(message)


def without(path, *keys):
    """The JSON file at `path` without the entry that `keys` lead to."""
    data = json.loads(path.read_text())
    *outer, last = keys
    parent = data
    for key in outer:
        parent = parent[key]
    del parent[last]
    path.write_text(json.dumps(data))


# Column lineage reads the sources of both artifacts and the columns of the catalog's entries: an artifact without
# them is named, as one without "nodes" is, in the error envelope of the command.
@pytest.mark.parametrize(
    "artifact, keys, says",
    [
        ("manifest.json", ["sources"], 'it has no "sources"'),
        ("catalog.json", ["sources"], 'it has no "sources"'),
        ("catalog.json", ["nodes", "model.shop.customers", "columns"],
         "its \"nodes\" entry 'model.shop.customers' has no \"columns\""),
    ],
    ids=["manifest without sources", "catalog without sources", "catalog entry without columns"],
)
def test_what_column_lineage_reads_and_an_artifact_lacks_is_named(shop_copy, artifact, keys, says):
    path = shop_copy / "target" / artifact
    without(path, *keys)
    env = envelope_of(run_cli("lineage", "model.shop.customers", *options(shop_copy), "--filter", "as_is"))
    assert env == {"success": False, "stdout": "", "stderr": NOT_AN_ARTIFACT.format(path=path) + says}

