import pickle
import re

import pytest


def event_manager():
    try:
        from dbt_common.events.functions import EVENT_MANAGER
        return EVENT_MANAGER
    except ImportError:
        from dbt_common.events.event_manager_client import get_event_manager
        return get_event_manager()


def test_connection_runs_a_query(shop_db, open_project):
    project = open_project(shop_db)
    loggers = event_manager().loggers
    project.get_dbt_connection()
    first = project.connection
    assert event_manager().loggers is loggers
    assert re.fullmatch(r"[A-Za-z]{100}", first.name)
    cursor = first.handle.cursor()
    cursor.execute("select count(*) from main.customers")
    assert cursor.fetchone() == (5,)

    project.get_dbt_connection()
    assert project.connection.name != first.name and re.fullmatch(r"[A-Za-z]{100}", project.connection.name)


def test_connection_follows_dbt_profiles_dir(shop_db, open_project, tmp_path, monkeypatch):
    project = open_project(shop_db)
    elsewhere = tmp_path / "profiles"
    elsewhere.mkdir()
    (elsewhere / "profiles.yml").write_text(
        (shop_db / "profiles.yml").read_text().replace("type: duckdb", "type: no_such_adapter"))
    monkeypatch.setenv("DBT_PROFILES_DIR", str(elsewhere))
    loggers = event_manager().loggers
    with pytest.raises(Exception, match="no_such_adapter"):
        project.get_dbt_connection()
    assert event_manager().loggers is loggers
    assert not hasattr(project, "connection")


def test_pickled_project_still_works(shop_copy, open_project):
    project = open_project(shop_copy, manifest_req=True)
    project.dbt_parse()
    project.build_model_graph()
    copy = pickle.loads(pickle.dumps(project))
    assert type(copy) is type(project) and list(vars(copy)) == list(vars(project))
    assert set(copy.model_graph.edges) == set(project.model_graph.edges)
    assert "customer_orders" in copy.get_compiled_sql("model.shop.customers")
    out, err, ok = copy.run_dbt_command(["ls", "-s", "customers"], use_manifest_obj=True)
    assert ok and "shop.marts.customers" in out
