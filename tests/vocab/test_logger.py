import http.server
import io
import logging
import sys
import threading

import logtail
import msgpack
import pytest

from zolvane.cli.lib.logger import Logger

SHARED = "zolvane.cli.lib.logger"


@pytest.fixture(autouse=True)
def _restore_shared_logger():
    shared = logging.getLogger(SHARED)
    handlers, level = list(shared.handlers), shared.level
    yield
    shared.handlers[:] = handlers
    shared.setLevel(level)


class ContextRecorder(logging.Handler):
    """Notes the shipping context in force when each record is handled."""

    def __init__(self):
        super().__init__()
        self.seen = []

    def emit(self, record):
        self.seen.append((record.getMessage(), logtail.context.collapse()))


def build(org, monkeypatch):
    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    log = Logger(org=org)
    monkeypatch.setattr(sys, "stdout", sys.__stdout__)
    return log, out


def test_without_token_lines_reach_stdout_and_nothing_ships(monkeypatch):
    log, out = build("org-1", monkeypatch)
    shared = logging.getLogger(SHARED)
    assert not any(isinstance(h, logtail.LogtailHandler) for h in shared.handlers)
    log.info("50% of {models}")
    log.error("bad")
    shared.debug("dropped below INFO")
    # The stream stays the one that was standard output at construction.
    assert out.getvalue() == "50% of {models}\nbad\n"
    assert not logtail.context.exists()


def test_exception_adds_the_handled_traceback(monkeypatch):
    log, out = build("", monkeypatch)
    try:
        raise ValueError("boom")
    except ValueError:
        log.exception("step failed")
    lines = out.getvalue().splitlines()
    assert lines[0] == "step failed"
    assert lines[1] == "Traceback (most recent call last):" and lines[-1] == "ValueError: boom"


def test_later_construction_replaces_handlers_but_each_keeps_its_org(monkeypatch):
    first, first_out = build("org-a", monkeypatch)
    second, second_out = build("", monkeypatch)
    shared = logging.getLogger(SHARED)
    recorder = ContextRecorder()
    shared.addHandler(recorder)
    first.info("from first")
    second.info("from second")
    assert first_out.getvalue() == ""
    assert second_out.getvalue() == "from first\nfrom second\n"
    assert recorder.seen == [("from first", {"org": {"id": "org-a"}}), ("from second", {"org": {"id": ""}})]
    first.org = "org-b"
    first.error("renamed")
    assert recorder.seen[-1] == ("renamed", {"org": {"id": "org-b"}})


def test_context_is_left_when_logging_fails(monkeypatch):
    log, _ = build("org-x", monkeypatch)

    def explode(message):
        raise KeyboardInterrupt

    monkeypatch.setattr(log.logger, "info", explode)
    with pytest.raises(KeyboardInterrupt):
        log.info("never")
    assert not logtail.context.exists()


class Intake(http.server.BaseHTTPRequestHandler):
    received = []
    arrived = threading.Event()

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        Intake.received.append((self.headers["Authorization"], msgpack.unpackb(body, raw=False)))
        self.send_response(202)
        self.end_headers()
        Intake.arrived.set()

    def log_message(self, *args):
        pass


@pytest.fixture
def intake():
    server = http.server.HTTPServer(("127.0.0.1", 0), Intake)
    Intake.received, Intake.arrived = [], threading.Event()
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


def test_records_ship_with_the_org_context(monkeypatch, intake):
    token = "a1B2c3D4e5F6g7H8i9J0k1L2"
    monkeypatch.setenv("ZOLVANE_LOG_SOURCE_TOKEN", token)
    monkeypatch.setenv("ZOLVANE_LOG_HOST", intake)
    log, out = build("org-7", monkeypatch)
    log.info("shipped line")
    assert Intake.arrived.wait(timeout=15), "no records reached the local intake"
    authorization, frames = Intake.received[0]
    assert authorization == f"Bearer {token}"
    assert [(f["message"], f["level"], f["context"]["org"]) for f in frames] == [
        ("shipped line", "info", {"id": "org-7"})]
    assert out.getvalue() == "shipped line\n"
    assert token not in out.getvalue()
