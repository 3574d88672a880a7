"""A versioned model (`model.<project>.<name>.v<version>`) is compiled as itself: dbt selects it by its name and
version, and by the version alone selects nothing."""
import json
import os
import shutil
import subprocess
import sys

import pytest

from zolvane.cli.lineage.lineage import get_lineage

from .conftest import open_duckdb_project, write_duckdb_project

VERSIONS = """version: 2
models:
  - name: ver_m
    latest_version: 2
    versions:
      - v: 1
      - v: 2
"""
V2 = "model.versions.ver_m.v2"


@pytest.fixture(scope="module")
def versions_built(tmp_path_factory):
    """A built dbt-duckdb project with a model in two versions over the seed t. Read-only."""
    root = tmp_path_factory.mktemp("versions") / "versions"
    write_duckdb_project(root, {"t": "x,y,z\n1,2,3\n"}, {"ver_m_v1": "select x from {{ ref('t') }}",
                                                         "ver_m_v2": "select x, y from {{ ref('t') }} where z > 0"})
    (root / "models" / "versions.yml").write_text(VERSIONS)
    open_duckdb_project(root, build=True)
    return root


@pytest.fixture
def without_compiled_v2(versions_built, tmp_path):
    """A copy of the built project whose second version has no compiled SQL, and that SQL's path."""
    root = shutil.copytree(versions_built, tmp_path / "versions")
    compiled = root / "target" / "compiled" / "versions" / "models" / "ver_m_v2.sql"
    compiled.unlink()
    return root, compiled


def test_lineage_compiles_a_version_without_compiled_sql(without_compiled_v2):
    root, compiled = without_compiled_v2
    col, _, errors, _ = get_lineage(open_duckdb_project(root), [V2], 1, 0, [])
    assert errors == [] and compiled.exists()
    assert {(l["source"], l["target"]): l["ntype"] for l in col["links"]} == {
        ("seed.versions.t.x", f"{V2}.x"): ["as_is"], ("seed.versions.t.z", f"{V2}.x"): ["filter"],
        ("seed.versions.t.y", f"{V2}.y"): ["as_is"], ("seed.versions.t.z", f"{V2}.y"): ["filter"],
    }


def test_compile_command_compiles_a_version(without_compiled_v2):
    root, compiled = without_compiled_v2
    env = {k: v for k, v in os.environ.items() if not k.startswith(("DBT_", "ZOLVANE_"))}
    env["DBT_PROFILES_DIR"] = str(root)
    done = subprocess.run([sys.executable, "-m", "zolvane", "compile", V2, "--project-dir", str(root), "--target-dir",
                           str(root / "target"), "--dialect", "duckdb", "--version", "1.8"],
                          cwd=root, env=env, capture_output=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout)["success"] is True
    assert "where z > 0" in compiled.read_text()


def test_run_sql_of_a_version_is_generated(versions_built, tmp_path):
    root = shutil.copytree(versions_built, tmp_path / "versions")
    run_sql = root / "target" / "run" / "versions" / "models" / "ver_m_v2.sql"
    run_sql.unlink()
    out, _, ok = open_duckdb_project(root).generate_run_sql_files([V2], time_limit=120)
    assert ok is True and json.loads(out) == {V2: True}
    assert "where z > 0" in run_sql.read_text()
