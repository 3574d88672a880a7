"""Run SQL children start clean: nothing a thread of the caller holds reaches them, and they run with the caller's
environment as it is when they start."""
import json
import threading

import pytest

from ops_support import LATEST, RUN_LOCK, StandInRuns
from zolvane.cli.dbt.dialect import DBTDialect, DBTVersion


@pytest.fixture
def proj(shop_copy, tmp_path):
    proj = StandInRuns(dbt_root_path=str(shop_copy), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8)
    proj.mount_manifest()
    proj.log = str(tmp_path / "children")
    proj.behaviour = {}
    return proj


def test_a_lock_held_by_another_thread_does_not_reach_the_child(proj):
    # A forked copy of this process would start with the lock taken and wait for it forever.
    taken, release = threading.Event(), threading.Event()

    def hold():
        with RUN_LOCK:
            taken.set()
            release.wait()

    holder = threading.Thread(target=hold)
    holder.start()
    taken.wait()
    try:
        out, _, ok = proj.generate_run_sql_files([LATEST], time_limit=5, time_increment=0.05)
    finally:
        release.set()
        holder.join()
    assert (json.loads(out), ok) == ({LATEST: True}, True)


def test_children_run_with_the_callers_environment_of_the_moment(proj, monkeypatch):
    path = proj.get_compiled_sql_path(LATEST, get_run_sql=True)
    for text in ("select 'first'", "select 'second'"):
        monkeypatch.setenv("RUN_SQL_TEXT", text)
        assert proj.generate_run_sql_files([LATEST], time_limit=5, time_increment=0.05)[2] is True
        with open(path) as f:
            assert f.read() == text
