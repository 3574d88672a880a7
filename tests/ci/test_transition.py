import json
import os
import shutil

import pytest

from zolvane.cli.dbt.dialect import DBTDialect, DBTVersion
from zolvane.cli.transition import DBTTransition

from .conftest import run_results


@pytest.fixture
def trees(shop_fresh, tmp_path):
    """The main branch's stored artifacts (`artifacts/root/target`, with the shop's profile beside them) and a
    pull request's working tree; dbt here is the recording `profile_schema_dbt` (projects of dbt 1.4 run it as a
    process)."""
    root = tmp_path / "artifacts" / "root"
    (root / "target").mkdir(parents=True)
    shutil.copy(shop_fresh / "profiles.yml", root / "profiles.yml")
    shutil.copy(shop_fresh / "dbt_project.yml", root / "dbt_project.yml")
    return root, shop_fresh


def create(root, pr, **kwargs):
    return DBTTransition.create_for_ci(project_dir=str(pr), target_dir=str(pr / "zolvane-target"),
                                       artifacts_dir_main=str(root / "target"), dialect=DBTDialect.DUCKDB,
                                       version=DBTVersion.v1_4, **kwargs)


@pytest.mark.parametrize(
    "manifest, flags, calls",
    [
        (True, {}, [("pr", ["deps"])]),
        (False, {}, [("pr", ["deps"]), ("root", ["deps"]), ("root", ["parse"])]),
        (False, {"deps": False}, [("root", ["parse"])]),
        (True, {"deps": False}, []),
        (False, {"defer": False}, [("pr", ["deps"])]),
    ],
)
def test_the_pair_is_prepared_for_a_deferred_build(trees, profile_schema_dbt, manifest, flags, calls):
    root, pr = trees
    if manifest:
        (root / "target" / "manifest.json").write_text('{"nodes": {"model.shop.customers": {}}}')
    t = create(root, pr, **flags)
    assert [({str(root): "root", str(pr): "pr"}[cwd], words) for cwd, words, _, _ in profile_schema_dbt()] == calls
    assert list(vars(t)) == ["before", "after", "defer"]
    assert (t.before.dbt_root_path, t.before.target_path) == (str(root), str(root / "target"))
    assert (t.after.dbt_root_path, t.after.target_path) == (str(pr), str(pr / "zolvane-target"))
    if flags.get("defer", True):
        assert t.defer is True and t.after.deferral_target_path == t.before.target_path
        assert "nodes" in t.before.manifest
    else:
        assert t.defer is False and t.after.deferral_target_path is None and "manifest" not in vars(t.before)
    assert "run_results" not in vars(t.after)


def test_results_of_an_earlier_run_are_taken_over(trees, profile_schema_dbt, tmp_path):
    root, pr = trees
    (root / "target" / "manifest.json").write_text('{"nodes": {}}')
    last_run = tmp_path / "last_run"
    last_run.mkdir()
    earlier = run_results(["error", "skipped"])
    (last_run / "run_results.json").write_text(json.dumps(earlier))
    t = create(root, pr, deps=False, artifacts_dir_last_run=str(last_run))
    assert t.after.run_results == earlier
    assert json.loads((pr / "zolvane-target" / "run_results.json").read_text()) == earlier
    assert "run_results" not in vars(create(root, pr, deps=False, artifacts_dir_last_run=""))


def test_failures_pass_to_the_caller(trees, profile_schema_dbt, tmp_path, monkeypatch):
    root, pr = trees
    monkeypatch.setenv("DBT_PROFILES_DIR", str(pr))
    with pytest.raises(Exception, match=f"^Project path do not exist: {tmp_path / 'nowhere'}$"):
        create(tmp_path / "nowhere", pr)
    assert profile_schema_dbt() == []  # the main project is built first
    (root / "target" / "manifest.json").write_text('{"nodes": {}}')
    with pytest.raises(FileNotFoundError):
        create(root, pr, deps=False, artifacts_dir_last_run=str(tmp_path))


@pytest.mark.parametrize("artifacts, root", [("a/b/target", "a/b"), ("a/b/target/", "a/b/target")])
def test_main_project_root_is_the_folder_that_holds_the_artifacts(shop_fresh, tmp_path, monkeypatch, artifacts,
                                                                   root):
    monkeypatch.setenv("DBT_PROFILES_DIR", str(shop_fresh))
    (tmp_path / "a" / "b" / "target").mkdir(parents=True)
    t = DBTTransition.create_for_ci(project_dir=str(shop_fresh), target_dir=str(shop_fresh / "t"),
                                    artifacts_dir_main=f"{tmp_path}/{artifacts}", dialect="duckdb", version="1.8",
                                    deps=False, defer=False)
    assert t.before.dbt_root_path == str(tmp_path / root)
