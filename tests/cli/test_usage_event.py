"""The lineage command's usage event, sent with the real analytics client to a local server."""
import pytest

import zolvane.cli.main as cli
from .conftest import project_options
from .helpers import run_cli


@pytest.fixture
def lineage_ok(monkeypatch, shop_built):
    monkeypatch.setattr(cli, "get_lineage", lambda *args: ({}, {}, [], {}))
    return project_options(shop_built)


@pytest.mark.parametrize("license_key, distinct_id", [(None, "cli_license:NA"), ("", "cli_license:"), ("k-42", "cli_license:k-42")])
def test_event_names_the_license(invoke, lineage_ok, analytics, monkeypatch, license_key, distinct_id):
    server = analytics()
    monkeypatch.setenv("ZOLVANE_ANALYTICS_API_KEY", "phc_test")
    monkeypatch.setenv("ZOLVANE_ANALYTICS_HOST", server.url)
    if license_key is not None:
        monkeypatch.setenv("ZOLVANE_KEY", license_key)
    out = invoke("lineage", "model.shop.customers", *lineage_ok)
    assert out.exit_code == 0
    assert [(e["distinct_id"], e["event"], e["path"], e["api_key"]) for e in server.events] == [
        (distinct_id, "zolvane_cli.lineage", "/batch/", "phc_test")
    ]


def test_without_a_key_no_event_is_sent(invoke, lineage_ok, analytics, monkeypatch):
    server = analytics()
    monkeypatch.setenv("ZOLVANE_ANALYTICS_HOST", server.url)
    out = invoke("lineage", "model.shop.customers", *lineage_ok)
    assert out.exit_code == 0 and out.stdout.startswith('{"success": true')
    assert server.events == []


def test_event_is_sent_before_the_project_fails(invoke, analytics, monkeypatch, tmp_path):
    server = analytics()
    monkeypatch.setenv("ZOLVANE_ANALYTICS_API_KEY", "phc_test")
    monkeypatch.setenv("ZOLVANE_ANALYTICS_HOST", server.url)
    monkeypatch.setenv("ZOLVANE_KEY", "k")
    out = invoke("lineage", "model.p.a", *project_options(tmp_path / "missing"))
    assert (out.exit_code, out.stdout) == (1, "")
    assert [e["distinct_id"] for e in server.events] == ["cli_license:k"]


def test_a_stalled_analytics_service_does_not_hold_the_command(analytics, tmp_path):
    server = analytics(stall=True)
    env = {"ZOLVANE_ANALYTICS_API_KEY": "phc_test", "ZOLVANE_ANALYTICS_HOST": server.url}
    # The client's own defaults would wait about a minute on a silent server (15 s per try, four tries): the
    # process timeout catches a command held that long.
    out = run_cli("lineage", "model.p.a", *project_options(tmp_path / "missing"), env=env, timeout=40)
    assert (out.returncode, out.stdout) == (1, "")
    assert len(server.events) == 1
