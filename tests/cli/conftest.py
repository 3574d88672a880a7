import json
import threading

import pytest
from typer.testing import CliRunner

import zolvane.cli.main as cli
from support.local_server import LocalServer, QuietHandler


@pytest.fixture
def invoke():
    runner = CliRunner(mix_stderr=False)

    def _invoke(*args):
        return runner.invoke(cli.app, list(args))

    return _invoke


class Recorder:
    """Collects the calls that the commands make to their collaborators."""

    def __init__(self):
        self.projects = []
        self.calls = []


@pytest.fixture
def fake_project(monkeypatch):
    """Replaces the project model; `result` is what every dbt operation of the fake project returns."""
    rec = Recorder()
    rec.result = ("dbt says hi", "", True)

    class FakeProject:
        def __init__(self, **kwargs):
            rec.projects.append(kwargs)
            self.dialect = kwargs["dialect"]
            self.version = kwargs["version"]
            # The manifest of a project parsed on the adapter of its dialect, holding the nodes the tests name.
            self.manifest = {
                "metadata": {"adapter_type": self.dialect.value},
                "nodes": {"model.p.a": {}, "model.p.b": {}},
            }

        def _op(name):
            def op(self, *args, **kwargs):
                rec.calls.append((name, args, kwargs))
                if isinstance(rec.result, BaseException):
                    raise rec.result
                return rec.result

            return op

        dbt_parse = _op("dbt_parse")
        dbt_compile = _op("dbt_compile")
        dbt_docs_generate = _op("dbt_docs_generate")
        run_dbt_command = _op("run_dbt_command")

    monkeypatch.setattr(cli, "DBTProject", FakeProject)
    return rec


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
