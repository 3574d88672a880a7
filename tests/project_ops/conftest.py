import os
import stat
import textwrap

import pytest

from project_ops_shop import project, write_project


@pytest.fixture(autouse=True)
def _own_profiles_dir(monkeypatch):
    # Each test's project finds the profiles.yml of its own root.
    monkeypatch.delenv("DBT_PROFILES_DIR", raising=False)
    monkeypatch.delenv("DBT_TARGET_PATH", raising=False)


@pytest.fixture
def shop(tmp_path):
    return write_project(tmp_path / "shop")


@pytest.fixture(scope="module")
def parsed_shop(tmp_path_factory):
    """A seeded, parsed copy of the project shared by a module's read-only tests."""
    root = write_project(tmp_path_factory.mktemp("parsed") / "shop")
    proj = project(root)
    out, err, ok = proj.run_dbt_command(["seed"])
    assert ok, out + err
    proj.mount_manifest()
    return root


@pytest.fixture
def fake_dbt(tmp_path, monkeypatch):
    """A `dbt` executable on PATH that records its arguments and prints what the test asks for."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "dbt_calls"
    script = bin_dir / "dbt"
    script.write_text(
        textwrap.dedent(
            f"""\
            #!/bin/sh
            printf '%s\\n' "$@" > {log}
            printf '%s' "$FAKE_DBT_STDOUT"
            printf '%s' "$FAKE_DBT_STDERR" >&2
            exit ${{FAKE_DBT_STATUS:-0}}
            """
        )
    )
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")

    def calls():
        return log.read_text().splitlines() if log.exists() else None

    return calls
