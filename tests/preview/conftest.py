import json
import socket
import types

import pytest

from zolvane.cli.dbt.dialect import DBTDialect, DBTVersion
from zolvane.cli.project import DBTProject
from .bigquery_server import BigQueryServer


@pytest.fixture(autouse=True)
def _loopback_only(monkeypatch):
    # Every warehouse these tests reach listens on this machine; a connection anywhere else is a fault.
    connect = socket.socket.connect

    def guarded(sock, address):
        if sock.family in (socket.AF_INET, socket.AF_INET6) and address[0] not in ("127.0.0.1", "::1", "localhost"):
            raise AssertionError(f"connection to {address} leaves the machine")
        return connect(sock, address)

    monkeypatch.setattr(socket.socket, "connect", guarded)


@pytest.fixture
def worker_pools(monkeypatch):
    """Records the worker pools opened (their keyword arguments); the pools themselves run as usual."""
    import mpire

    opened = []

    class RecordedPool(mpire.WorkerPool):
        def __init__(self, **kwargs):
            opened.append({k: v for k, v in kwargs.items() if k != "shared_objects"})
            super().__init__(**kwargs)

    monkeypatch.setattr(mpire, "WorkerPool", RecordedPool)
    return opened


@pytest.fixture
def bigquery():
    server = BigQueryServer()
    yield server
    server.close()


def source(database, schema, name, relation=True):
    entry = {"database": database, "schema": schema, "name": name, "resource_type": "source"}
    entry["relation_name"] = f"`{database}`.`{schema}`.`{name}`" if relation else None
    return entry


def model(name, database="proj", schema="analytics"):
    return {"database": database, "schema": schema, "name": name, "alias": name, "resource_type": "model",
            "relation_name": f"`{database}`.`{schema}`.`{name}`", "original_file_path": f"models/{name}.sql",
            "config": {"materialized": "table", "enabled": True}}


SOURCES = {
    "source.warehouse.raw.customers": source("proj", "raw", "customers"),
    "source.warehouse.raw.orders": source("proj", "raw", "orders"),
    "source.warehouse.events.clicks": source("other-proj", "events", "clicks"),
}


@pytest.fixture
def bq_project(tmp_path, bigquery):
    """Builds a BigQuery dbt project from a hand-written manifest (no adapter is installed here) whose connection's
    client is the real BigQuery client pointed at the local server; `connections` counts the connections opened."""

    def make(sources=SOURCES, models=(), compiled=None):
        root = tmp_path / "warehouse"
        (root / "target").mkdir(parents=True)
        (root / "dbt_project.yml").write_text("name: warehouse\nprofile: warehouse\nconfig-version: 2\n")
        (root / "profiles.yml").write_text(
            "warehouse:\n  target: dev\n  outputs:\n    dev:\n"
            "      type: bigquery\n      method: oauth\n      project: proj\n      dataset: analytics\n"
        )
        nodes = {f"model.warehouse.{m}": model(m) for m in models}
        manifest = {"nodes": nodes, "sources": sources, "parent_map": {n: [] for n in nodes}, "disabled": {}}
        (root / "target" / "manifest.json").write_text(json.dumps(manifest))
        for name, sql in (compiled or {}).items():
            path = root / "target" / "compiled" / "warehouse" / "models" / f"{name}.sql"
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(sql)

        proj = DBTProject(dbt_root_path=str(root), dialect=DBTDialect.BIGQUERY, version=DBTVersion.v1_8,
                          target_path=str(root / "target"), dbt_profiles_dir=str(root))
        client = bigquery.client("proj")
        proj.connections = []

        def get_dbt_connection():
            proj.connections.append(client)
            proj.connection = types.SimpleNamespace(handle=client)

        proj.get_dbt_connection = get_dbt_connection
        return proj

    return make
