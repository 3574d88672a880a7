"""The lineage command's usage event, sent with the real analytics client to a local server: from a child
interpreter in a fresh process, from the process itself once the client is loaded or put in place."""
import signal

import posthog
import pytest

import zolvane.cli.main as cli
from support.stopped_children import HeldChild, kill, process_tree, survivors
from .conftest import project_options
from .helpers import run_cli

# Holds the command where it opens the project, while the event is on its way.
HOLD_IN_PROJECT = """
from zolvane.cli.project import DBTProject


def held(self, *args, **kwargs):
    hold("project")


DBTProject.__init__ = held
"""


@pytest.fixture
def lineage_ok(monkeypatch, shop_built):
    monkeypatch.setattr(cli, "get_lineage", lambda *args: ({}, {}, [], {}))
    return project_options(shop_built)


@pytest.fixture(params=["sender", "in process"])
def client_loaded(request, monkeypatch):
    """Whether the analytics client is loaded in the command's process (or put in place by a caller)."""
    if request.param == "sender":
        monkeypatch.delitem(vars(cli), "Posthog", raising=False)
    else:
        monkeypatch.setattr(cli, "Posthog", posthog.Posthog)


@pytest.mark.parametrize("license_key, distinct_id", [(None, "cli_license:NA"), ("", "cli_license:"), ("k-42", "cli_license:k-42")])
def test_event_names_the_license(invoke, lineage_ok, analytics, monkeypatch, client_loaded, license_key, distinct_id):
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


def test_event_is_sent_before_the_project_fails(invoke, analytics, monkeypatch, client_loaded, tmp_path):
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


def test_a_command_process_sends_its_event_and_its_output(analytics, shop_built):
    server = analytics()
    env = {"ZOLVANE_ANALYTICS_API_KEY": "phc_test", "ZOLVANE_ANALYTICS_HOST": server.url, "ZOLVANE_KEY": "k"}
    out = run_cli("lineage", "model.shop.customers", *project_options(shop_built), env=env)
    assert out.returncode == 0 and out.stdout.startswith('{"success": true') and out.stdout.count("\n") == 1
    assert [(e["distinct_id"], e["event"]) for e in server.events] == [("cli_license:k", "zolvane_cli.lineage")]


@pytest.mark.parametrize("signum, status", [(signal.SIGTERM, 143), (signal.SIGINT, 1)], ids=["SIGTERM", "SIGINT"])
def test_a_stopped_command_leaves_no_sender_behind(analytics, tmp_path, signum, status):
    server = analytics(stall=True)
    env = {"ZOLVANE_ANALYTICS_API_KEY": "phc_test", "ZOLVANE_ANALYTICS_HOST": server.url}
    child = HeldChild(tmp_path, HOLD_IN_PROJECT, ["lineage", "model.p.a", *project_options(tmp_path)], env=env)
    child.wait_for_holds()
    started = process_tree(child.process.pid)
    try:
        assert len(started) == 2  # the command and the interpreter sending its event
        returncode, out, err = child.signal_and_wait(signum)
        assert (returncode, out) == (status, ""), err
        # Killed and reaped before the command ended, not left to its own timeout.
        assert survivors(started, deadline_seconds=0) == []
    finally:
        kill(started)
