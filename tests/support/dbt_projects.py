"""The shared dbt project and running dbt on the small projects of the tests. Test modules import these from
here: a test folder that is not a package has a conftest module that takes the root conftest's module name."""
import os
import pathlib
import shutil
import subprocess
import sys

PROJECTS = pathlib.Path(__file__).resolve().parents[1] / "projects"

# The shared dbt project: tests/projects/shop, a small dbt-duckdb shop (seeds, a source, staging, intermediate and
# mart models, schema tests, a macro and an analysis). Its profile keeps the DuckDB file relative to the project
# root (or at $SHOP_DUCKDB_PATH), so a copied project is self-contained.
SHOP = PROJECTS / "shop"


def dbt_executable():
    """The venv's dbt: next to the interpreter, else whatever PATH finds."""
    beside = pathlib.Path(sys.executable).parent / "dbt"
    return str(beside) if beside.exists() else shutil.which("dbt")


def run_dbt(project_dir, *args):
    """Runs dbt in `project_dir` as a subprocess with the project's own profiles.yml; fails the test on error."""
    env = {**os.environ, "DBT_PROFILES_DIR": str(project_dir)}
    done = subprocess.run(
        [dbt_executable(), "--no-use-colors", *args], cwd=project_dir, env=env, capture_output=True, text=True
    )
    if done.returncode != 0:
        raise RuntimeError(f"dbt {' '.join(args)} failed:\n{done.stdout}\n{done.stderr}")
    return done


def copy_project(source, dest):
    shutil.copytree(source, dest, ignore=shutil.ignore_patterns("target", "logs", "*.duckdb", "*.duckdb.wal"))
    return dest


# The lock file that the writers of a catalog take turns on; it stays there for the next one.
TARGET_LOCK = ".zolvane.lock"


def hidden_leftovers(folder):
    """The hidden files a command left in `folder` (a target folder), but the lock file that stays there."""
    return sorted(name for name in os.listdir(folder) if name.startswith(".") and name != TARGET_LOCK)
