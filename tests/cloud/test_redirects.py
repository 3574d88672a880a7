"""Every request to the cloud service carries its token: a redirect to another address is not followed, so the
token never reaches it; one within the service's own address is."""
import io
import json
import os
import subprocess
import sys

import pytest
import requests

from support.local_server import LocalServer, QuietHandler
from zolvane.cloud.api import ZolvaneCloudAPI

TOKEN = "redirectedToken0003"


class Recorder:
    """A server that notes every request it gets and answers 200 with what it got."""

    def __init__(self, redirect=None):
        self.received = []  # (method, path, body)
        server = self

        class Handler(QuietHandler):
            def answer(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                server.received.append((self.command, self.path, body))
                location = redirect(self.path) if redirect else None
                if location:
                    self.send_response(location[0])
                    self.send_header("Location", location[1])
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                data = json.dumps({"path": self.path, "body": body.decode()}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = answer

        self.http = LocalServer(Handler)
        self.url = self.http.url


@pytest.fixture
def elsewhere():
    server = Recorder()
    yield server
    server.http.close()


def redirecting(status, to):
    """A cloud service that redirects every request to the same path at `to`."""
    return Recorder(redirect=lambda path: (status, to + path))


CALLS = {
    "upload": lambda api: api.upload_artifacts(ref="main", file_buffer=io.BytesIO(b"zip")),
    "by id": lambda api: api.get_artifacts(artifact_id="art-1"),
    "latest": lambda api: api.get_latest_artifacts(),
    "workflow run": lambda api: api.create_workflow_run(job_key="CI_JOB"),
}


@pytest.mark.parametrize("status", [302, 307])
@pytest.mark.parametrize("call", list(CALLS))
def test_a_redirect_to_another_address_fails_and_sends_nothing_there(monkeypatch, elsewhere, status, call):
    service = redirecting(status, elsewhere.url)
    monkeypatch.setenv("ZOLVANE_CLOUD_API_URL", service.url)
    try:
        with pytest.raises(requests.exceptions.RequestException) as caught:
            CALLS[call](ZolvaneCloudAPI(org="org-1", token=TOKEN))
    finally:
        service.http.close()
    assert len(service.received) == 1
    assert elsewhere.received == []
    message = str(caught.value)
    assert f"with a redirect to another address, {elsewhere.url}/" in message
    assert service.url in message and TOKEN not in message


@pytest.mark.parametrize("other", ["scheme", "port", "host"])
def test_another_scheme_host_or_port_is_another_address(monkeypatch, elsewhere, other):
    port = elsewhere.url.rsplit(":", 1)[1]
    to = {"scheme": f"https://127.0.0.1:{port}", "port": elsewhere.url, "host": f"http://localhost:{port}"}[other]
    service = redirecting(307, to)
    monkeypatch.setenv("ZOLVANE_CLOUD_API_URL", service.url)
    try:
        with pytest.raises(requests.exceptions.RequestException, match="another address"):
            ZolvaneCloudAPI(org="org-1", token=TOKEN).create_workflow_run(job_key="CI_JOB")
    finally:
        service.http.close()
    assert elsewhere.received == []


def test_a_redirect_within_the_service_is_followed(monkeypatch):
    service = Recorder(redirect=lambda path: (307, "/v2" + path) if not path.startswith("/v2") else None)
    monkeypatch.setenv("ZOLVANE_CLOUD_API_URL", service.url)
    try:
        answer = ZolvaneCloudAPI(org="org-1", token=TOKEN).create_workflow_run(job_key="CI_JOB")
    finally:
        service.http.close()
    assert answer.ok and answer.json()["path"] == "/v2/workflow/run"
    assert json.loads(answer.json()["body"]) == {"org_id": "org-1", "token": TOKEN, "job_key": "CI_JOB"}


def test_refresh_stops_at_a_redirect_elsewhere(elsewhere, tmp_path):
    service = redirecting(307, elsewhere.url)
    try:
        done = subprocess.run(
            [sys.executable, "-m", "zolvane", "refresh", "--org-id", "org-1", "--github-token", "gh", "--token", TOKEN],
            cwd=tmp_path, capture_output=True, text=True, timeout=600,
            env={**os.environ, "ZOLVANE_CLOUD_API_URL": service.url, "DBT_VERSION": "1.8", "DIALECT": "duckdb"},
        )
    finally:
        service.http.close()
    assert done.returncode == 1
    assert f"with a redirect to another address, {elsewhere.url}/workflow/run" in done.stderr
    assert elsewhere.received == [] and [m for m, _, _ in service.received] == ["POST"]
    assert TOKEN not in done.stdout + done.stderr
