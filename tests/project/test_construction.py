import os

import pytest

from zolvane.cli.dbt.dialect import DBTDialect, DBTVersion
from zolvane.cli.project import DBTProject


def write(path, text=""):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


@pytest.fixture
def bare(tmp_path):
    """A project root with a profiles.yml and nothing else."""
    root = tmp_path / "bare"
    write(root / "profiles.yml", "p:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n")
    return root


@pytest.mark.parametrize(
    "version, version_tuple, dbt1_5, dbt1_6",
    [
        (DBTVersion.v1_3, (1, 3), False, False),
        (DBTVersion.v1_4, (1, 4), False, False),
        (DBTVersion.v1_5, (1, 5), True, False),
        (DBTVersion.v1_6, (1, 6), True, True),
        (DBTVersion.v1_8, (1, 8), True, True),
        ("1.10", (1, 1), False, False),  # each part counts by its first digit
    ],
)
def test_version_flags(bare, open_project, version, version_tuple, dbt1_5, dbt1_6):
    project = open_project(bare, version=version)
    assert project.version is version
    assert (project.version_tuple, project.dbt1_5, project.dbt1_6) == (version_tuple, dbt1_5, dbt1_6)


def test_new_project_paths(bare, monkeypatch):
    monkeypatch.chdir(bare.parent)
    project = DBTProject("bare", DBTDialect.DUCKDB, DBTVersion.v1_8, target_path="", dbt_profiles_dir="", extra=1)
    root = str(bare)
    target = os.path.join(root, "target")
    paths = {
        "dbt_root_path": root,
        "target_path": target,
        "manifest_path": os.path.join(target, "manifest.json"),
        "catalog_path": os.path.join(target, "catalog.json"),
        "compiled_sql_path": os.path.join(target, "compiled"),
        "run_sql_path": os.path.join(target, "run"),
        "run_results_path": os.path.join(target, "run_results.json"),
        "macro_path": os.path.join(root, "macros"),
        "dbt_profiles_dir": root,
    }
    assert {name: getattr(project, name) for name in paths} == paths
    assert project.deferral_target_path is None and project.dbt_project_yml is None
    # Lazily loaded artifacts are absent, not None, until loaded.
    for name in ("manifest", "catalog", "manifest_obj", "model_graph", "connection", "db"):
        assert not hasattr(project, name)


def test_paths_given_to_the_constructor(bare, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("DBT_TARGET_PATH", "elsewhere")
    project = DBTProject(
        "~/bare", DBTDialect.DUCKDB, DBTVersion.v1_8, target_path="~/out", deferral_target_path="~/prod",
        dbt_profiles_dir="~/profiles-as-given",
    )
    assert project.dbt_root_path == str(bare)
    assert project.target_path == str(tmp_path / "out")
    assert project.manifest_path == str(tmp_path / "out" / "manifest.json")
    assert project.deferral_target_path == str(tmp_path / "prod")
    # Resolved like the other paths, so that dbt (working in the project folder) and the profile patching read
    # the same profiles.yml.
    assert project.dbt_profiles_dir == str(tmp_path / "profiles-as-given")
    assert DBTProject(str(bare), DBTDialect.DUCKDB, DBTVersion.v1_8, dbt_profiles_dir=tmp_path).dbt_profiles_dir == str(
        tmp_path)


@pytest.mark.parametrize(
    "env, target_path, version, expected",
    [
        ({"DBT_TARGET_PATH": "from_env"}, "configured", DBTVersion.v1_6, "from_env"),
        ({"DBT_TARGET_PATH": "/abs/target"}, "configured", DBTVersion.v1_6, "/abs/target"),
        ({"DBT_TARGET_PATH": ""}, "configured", DBTVersion.v1_6, ""),
        ({}, "configured", DBTVersion.v1_6, "configured"),
        ({}, "configured", DBTVersion.v1_7, "target"),
        ({}, "{{ env_var('T') }}", DBTVersion.v1_8, "target"),
        ({}, None, DBTVersion.v1_5, "target"),
    ],
)
def test_target_path_resolution(bare, open_project, monkeypatch, env, target_path, version, expected):
    yml = "name: p\nprofile: p\n" + (f'target-path: "{target_path}"\n' if target_path else "")
    write(bare / "dbt_project.yml", yml)
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    project = open_project(bare, version=version)
    assert project.target_path == os.path.join(str(bare), expected)
    assert project.run_results_path == os.path.join(project.target_path, "run_results.json")


def test_templated_target_path_before_1_7_is_refused(bare, open_project):
    write(bare / "dbt_project.yml", "name: p\ntarget-path: \"{{ env_var('T') }}\"\n")
    with pytest.raises(Exception, match="^Zolvane CLI does not support templated target paths. Please specify "
                                        "target explicitly or use DBT_TARGET_PATH$"):
        open_project(bare, version=DBTVersion.v1_5)


def test_profiles_dir_lookup_order(tmp_path, monkeypatch):
    home, root = tmp_path / "home", tmp_path / "root"
    root.mkdir()
    monkeypatch.setenv("HOME", str(home))

    def found():
        return DBTProject(str(root), DBTDialect.DUCKDB, DBTVersion.v1_8).dbt_profiles_dir

    with pytest.raises(Exception, match="^Could not find profiles.yml file$"):
        found()
    write(home / ".dbt" / "profiles.yml")
    assert found() == str(home / ".dbt")
    write(root / "profiles.yml")
    assert found() == str(root)
    monkeypatch.setenv("DBT_PROFILES_DIR", str(tmp_path / "missing"))  # taken unchecked
    assert found() == str(tmp_path / "missing")
    # A relative one is taken from the folder the caller stands in, not from the project folder dbt works in.
    monkeypatch.chdir(home.parent)
    monkeypatch.setenv("DBT_PROFILES_DIR", ".")
    assert found() == str(home.parent)


@pytest.mark.parametrize("kwargs", [
    {"dbt_profiles_dir": "given"},
    {},  # no profiles.yml anywhere
    {"manifest_req": True},  # no manifest: dbt would parse
    {"catalog_req": True, "target_path": "with_manifest"},  # no catalog: dbt would generate docs
], ids=["profiles given", "no profiles", "manifest missing", "catalog missing"])
def test_a_missing_root_is_named_before_profiles_or_dbt(tmp_path, monkeypatch, scripted_dbt, kwargs):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    write(tmp_path / "with_manifest" / "manifest.json", '{"nodes": {}}')
    kwargs = {k: str(tmp_path / v) if k.endswith(("_dir", "_path")) else v for k, v in kwargs.items()}
    root = tmp_path / "nowhere"
    # dbt 1.4 runs as a process: scripted_dbt would note a parse or docs run.
    with pytest.raises(Exception, match="^Project path do not exist: " + str(root) + "$"):
        DBTProject(str(root), DBTDialect.DUCKDB, DBTVersion.v1_4, **kwargs)
    assert scripted_dbt() == []


def test_profile_target(shop_fresh, open_project):
    project = open_project(shop_fresh)
    profiles, target = project.get_profile_target()
    assert target["type"] == "duckdb" and target is profiles["shop"]["outputs"]["dev"]
    target["schema"] = "changed"
    assert project.get_profile_target()[1]["schema"] == "main"  # each call loads the file anew


def test_profile_target_needs_dbt_project_yml(bare, open_project):
    project = open_project(bare)
    with pytest.raises(Exception, match="^No dbt project yml found$"):
        project.get_profile_target()


def test_requested_artifacts_load_from_files(shop_built, open_project):
    target = shop_built / "target"
    stamps = [(target / name).stat().st_mtime_ns for name in ("manifest.json", "catalog.json")]
    project = open_project(shop_built, manifest_req=True, catalog_req=True)
    assert "model.shop.customers" in project.manifest["nodes"]
    assert "model.shop.customers" in project.catalog["nodes"]
    # read as they are: dbt did not run and write them again
    assert [(target / name).stat().st_mtime_ns for name in ("manifest.json", "catalog.json")] == stamps
