import json
import threading

import pytest
from typer.testing import CliRunner

import zolvane.cli.main as cli
from support.local_server import LocalServer, QuietHandler
from support.stopped_children import kill


@pytest.fixture
def invoke():
    """Runs the application in this process, as the console script would, on a terminal `columns` wide (wide
    enough by default that help texts are not cut)."""
    runner = CliRunner(mix_stderr=False)

    def _invoke(*args, columns=200):
        return runner.invoke(cli.app, [str(a) for a in args], env={"COLUMNS": str(columns)})

    return _invoke


def project_options(root, version="1.8", target=None):
    return ["--project-dir", str(root), "--target-dir", str(target or root / "target"), "--dialect", "duckdb",
            "--version", version]


def envelope(success, out, err):
    return json.dumps({"success": success, "stdout": out, "stderr": err}) + "\n"


class AnalyticsServer:
    """A local stand-in for the analytics ingestion endpoint; `stall` makes it accept requests and never answer."""

    def __init__(self, stall=False):
        self.events = []
        self.release = threading.Event()
        server = self

        class Handler(QuietHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                server.events.extend(dict(e, path=self.path, api_key=body["api_key"]) for e in body["batch"])
                if stall:
                    server.release.wait(60)
                    return
                self.send_response(200)
                self.end_headers()
                self.wfile.write(b"{}")

        self.http = LocalServer(Handler)
        self.url = self.http.url

    def close(self):
        self.release.set()
        self.http.close()


@pytest.fixture
def analytics():
    servers = []

    def _start(stall=False):
        servers.append(AnalyticsServer(stall))
        return servers[-1]

    yield _start
    for s in servers:
        s.close()


@pytest.fixture
def started():
    """A test's child and every process it started, killed at the end if any is left."""
    processes = []
    yield processes
    kill(processes)
