import importlib
import json
import os
import re
import shutil

import pytest

from zolvane.cli.dbt.macros import generate_and_execute_macro
from zolvane.cli.dbt.templates import BASIC_MACRO_TEMPLATE, QUERY_PREVIEW_TEMPLATE

from support.warehouse_projects import generated_files, open_project, without_macro_folder

# The query names its own macro and result path, so a test can see what one call called its files.
SELF_NAMING_QUERY = "select '<macro_name>' as macro_name, '<save_path>' as save_path, count(*) as n from main.customers"


def watch_macro_folder(proj):
    """Records the generated macro files that exist while dbt runs."""
    seen = []
    run = proj.run_dbt_command

    def watching(command, **kwargs):
        seen.extend(sorted(f for f in os.listdir(proj.macro_path) if f.endswith(".zolvane.sql")))
        return run(command, **kwargs)

    proj.run_dbt_command = watching
    return seen


@pytest.mark.parametrize("absolute", [False, True], ids=["relative save path", "absolute save path"])
def test_query_result_is_read_back_and_both_files_removed(shop_db, tmp_path, absolute):
    save_path = str(tmp_path / "results" / "deep") if absolute else "out/nested"
    proj = open_project(shop_db)
    seen = watch_macro_folder(proj)

    out, saved = generate_and_execute_macro(proj, "probe", "probefile", QUERY_PREVIEW_TEMPLATE, SELF_NAMING_QUERY,
                                            save_path=save_path, save_file_prefix="test", save_file_suffix="json")

    assert "Found 8 models" in out
    [row] = json.loads(saved)
    stamp = re.fullmatch(r"probe_(\d+)", row["macro_name"]).group(1)
    result_dir = save_path if absolute else os.path.join(str(shop_db), save_path)
    assert row["save_path"] == os.path.join(result_dir, f"test_{stamp}.json")
    assert row["n"] == 5
    assert seen == [f"probefile_{stamp}.zolvane.sql"]
    assert os.path.isdir(result_dir) and os.listdir(result_dir) == []
    assert generated_files(shop_db) == []


@pytest.mark.parametrize("save", [
    {},
    {"save_path": "never_made", "save_file_prefix": "test", "save_file_suffix": ""},
    {"save_path": "never_made", "save_file_prefix": None, "save_file_suffix": "json"},
], ids=["no result arguments", "empty suffix", "no prefix"])
def test_without_all_result_arguments_there_is_no_result_file(shop_db, save):
    proj = open_project(shop_db)
    contents = "{% do log('placeholder kept: <save_path>', info=true) %}"

    out, saved = generate_and_execute_macro(proj, "probe", "probe", BASIC_MACRO_TEMPLATE, contents, **save)

    assert "placeholder kept: <save_path>" in out
    assert saved is None
    assert not (shop_db / "never_made").exists()
    assert generated_files(shop_db) == []


def test_a_failing_query_gives_dbt_output_and_no_result(shop_db):
    proj = open_project(shop_db)
    out, saved = generate_and_execute_macro(proj, "probe", "probe", QUERY_PREVIEW_TEMPLATE,
                                            "select * from main.no_such_table", save_path=proj.target_path,
                                            save_file_prefix="test", save_file_suffix="json")
    assert "Runtime Error" in out and "no_such_table" in out
    assert saved is None
    assert generated_files(shop_db) == []


def test_macro_folder_is_made_for_the_call_when_missing(shop_db):
    without_macro_folder(shop_db, "gen/macros")
    proj = open_project(shop_db)
    assert proj.macro_path == str(shop_db / "gen" / "macros")
    seen = watch_macro_folder(proj)

    out, saved = generate_and_execute_macro(proj, "probe", "probe", QUERY_PREVIEW_TEMPLATE, "select 1 as one",
                                            save_path="target", save_file_prefix="test", save_file_suffix="json")

    assert json.loads(saved) == [{"one": 1}] and len(seen) == 1
    assert not (shop_db / "gen").exists()  # the project is left as it was
    # Only what the call made goes: a folder that was there stays.
    (shop_db / "gen").mkdir()
    (shop_db / "gen" / "notes.txt").write_text("kept")
    generate_and_execute_macro(proj, "probe", "probe", BASIC_MACRO_TEMPLATE, "{% do log('hi') %}")
    assert os.listdir(shop_db / "gen") == ["notes.txt"]


def test_project_folder_with_a_quote_in_its_name(shop_built, tmp_path, monkeypatch):
    root = shutil.copytree(shop_built, tmp_path / "o'brien's projects" / "shop")
    monkeypatch.setenv("SHOP_DUCKDB_PATH", os.path.join(root, "shop.duckdb"))
    proj = open_project(root)
    out, saved = generate_and_execute_macro(proj, "probe", "probe", QUERY_PREVIEW_TEMPLATE,
                                            "select count(*) as n from main.stg_orders", save_path=proj.target_path,
                                            save_file_prefix="test", save_file_suffix="json")
    assert json.loads(saved) == [{"n": 7}], out
    assert generated_files(root) == []


@pytest.mark.parametrize("interruption", [KeyboardInterrupt(), RuntimeError("dbt blew up")],
                         ids=["interrupt", "error"])
def test_files_are_removed_when_the_run_is_cut_short(shop_copy, interruption):
    proj = open_project(shop_copy)
    during = []

    def cut_short(command, **kwargs):
        during.extend(generated_files(shop_copy))
        # The macro's result file may already be there when the run stops.
        open(os.path.join(proj.target_path, command[1].replace("probe", "test") + ".json"), "w").close()
        raise interruption

    proj.run_dbt_command = cut_short
    with pytest.raises(type(interruption)):
        generate_and_execute_macro(proj, "probe", "probe", QUERY_PREVIEW_TEMPLATE, "select 1",
                                   save_path=proj.target_path, save_file_prefix="test", save_file_suffix="json")
    assert len(during) == 1
    assert generated_files(shop_copy) == []


# A macro file of another run, which ends after dbt listed its file and before dbt reads it.
def removed_while_dbt_reads_it(proj, monkeypatch):
    other = os.path.join(proj.macro_path, "describe_1.zolvane.sql")
    with open(other, "w") as f:
        f.write("{% macro describe_1() %}{% endmacro %}")
    read_files = importlib.import_module("dbt.parser.read_files")
    load = read_files.load_file_contents

    def removed_as_it_is_read(path, *args, **kwargs):
        if os.path.basename(path) == "describe_1.zolvane.sql" and os.path.exists(other):
            os.remove(other)
        return load(path, *args, **kwargs)

    monkeypatch.setattr(read_files, "load_file_contents", removed_as_it_is_read)


def test_a_macro_file_of_another_run_removed_while_dbt_reads_the_project(shop_db, monkeypatch):
    proj = open_project(shop_db)
    removed_while_dbt_reads_it(proj, monkeypatch)
    out, saved = generate_and_execute_macro(proj, "probe", "probe", QUERY_PREVIEW_TEMPLATE, "select 1 as one",
                                            save_path=proj.target_path, save_file_prefix="test", save_file_suffix="json")
    assert json.loads(saved) == [{"one": 1}], out
    assert generated_files(shop_db) == []


def test_a_parse_that_lost_a_macro_file_of_another_run_is_run_again(shop_db, monkeypatch):
    proj = open_project(shop_db)
    removed_while_dbt_reads_it(proj, monkeypatch)

    out, err, success = proj.dbt_parse()

    assert success, out + err
    assert "describe_1" not in str(proj.manifest_obj.macros)


# A Python model of the user's whose own error names a missing file that looks like a generated macro of the
# project's macro folder: dbt ran it, so it runs once.
OPENS_A_MISSING_FILE = """
def model(dbt, session):
    with open({runs!r}, "a") as runs:
        runs.write("ran\\n")
    open({missing!r})
    return session.sql("select 1 as one")
"""


def test_a_run_whose_model_opens_a_missing_generated_looking_file_runs_once(shop_db, tmp_path):
    proj = open_project(shop_db)
    runs = tmp_path / "runs.txt"
    missing = os.path.join(proj.macro_path, "preview_1.zolvane.sql")
    (shop_db / "models" / "opens_a_missing_file.py").write_text(
        OPENS_A_MISSING_FILE.format(runs=str(runs), missing=missing))

    out, err, success = proj.run_dbt_command(["run", "--select", "opens_a_missing_file"])

    assert not success and "preview_1.zolvane.sql" in out + err, out + err
    assert runs.read_text() == "ran\n"
