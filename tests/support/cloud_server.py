"""A local stand-in for the cloud service on 127.0.0.1: artifact archives per organisation and workflow runs.

It speaks the few endpoints the client uses, checks the token of every request and records what it received, so
tests read back exactly what went over the wire. Like services that do, it repeats a refused token in its answer,
so a client that passes the answer on unredacted shows.

    POST  /workflow/run                  JSON org_id, token, job_key: 201, or 403 for a wrong token
    POST  /ci/job/artifacts              multipart org_id, ref, token and the file part: 201 with the archive's id,
                                         or 403 with the wrong token
    GET   /ci/job/artifacts/latest       ?token=&org_id=: the organisation's latest archive, 404 when there is none,
                                         403 "invalid token: " and the wrong token
    GET   /ci/job/artifacts/{id}         ?token=: that archive

An archive stored as a `StreamedBody` is sent piece by piece as it is made, so a test can send bodies larger than
memory, or slow ones, and see how much of one went out before the client stopped reading; it may come with another
status and other headers, or be the whole answer, status line and headers included, as the test writes it.

Use it from any test folder: `from support.cloud_server import CloudServer`, or import the fixture `cloud` into a
conftest.
"""
import itertools
import json
import threading
import urllib.parse
from email.parser import BytesParser
from email.policy import HTTP

import pytest

from support.local_server import LocalServer, QuietHandler


class StreamedBody:
    """A body sent as `pieces()` yields them, ended by closing the connection, under `status` and `headers` (a
    dict); with `length`, that length is declared. With `whole`, the pieces are the whole answer from its status
    line on. `sent` counts the bytes handed to the connection, and `ended` is set once sending stopped: the pieces
    ran out or the client went away."""

    def __init__(self, pieces, length=None, status=200, headers=None, whole=False):
        self.pieces, self.length = pieces, length
        self.status, self.headers, self.whole = status, headers or {"Content-Type": "application/zip"}, whole
        self.sent = 0
        self.ended = threading.Event()


class CloudServer:
    def __init__(self, token="cloud-token"):
        self.token = token
        self.archives = []  # {"id", "org_id", "ref", "fields", "filename", "data"} in upload order
        self.workflow_runs = []  # the JSON objects received, as sent
        self.requests = []  # (method, raw path with query)
        self.refuse_workflow_runs = False
        self._ids = itertools.count(1)
        server = self

        class Handler(QuietHandler):
            def reply(self, status, body, content_type="application/json"):
                data = body if isinstance(body, bytes) else json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def body(self):
                return self.rfile.read(int(self.headers.get("Content-Length", 0)))

            def do_POST(self):
                server.requests.append(("POST", self.path))
                if self.path == "/workflow/run":
                    run = json.loads(self.body(), object_pairs_hook=lambda pairs: pairs)
                    server.workflow_runs.append(run)
                    ok = dict(run).get("token") == server.token and not server.refuse_workflow_runs
                    return self.reply(201 if ok else 403, {"accepted": ok})
                if self.path == "/ci/job/artifacts":
                    return self.upload(self.body())
                self.reply(404, b"no such endpoint", "text/plain")

            def upload(self, body):
                message = BytesParser(policy=HTTP).parsebytes(
                    b"Content-Type: " + self.headers["Content-Type"].encode() + b"\r\n\r\n" + body
                )
                fields, archive = [], None
                for part in message.iter_parts():
                    name = part.get_param("name", header="content-disposition")
                    if part.get_filename() is None:
                        fields.append((name, part.get_content()))
                    else:
                        archive = (name, part.get_filename(), part.get_payload(decode=True))
                values = dict(fields)
                if values.get("token") != server.token:
                    return self.reply(403, {"error": "invalid token", "token": values.get("token")})
                entry = {
                    "id": f"art-{next(server._ids)}",
                    "org_id": values["org_id"],
                    "ref": values["ref"],
                    "fields": [name for name, _ in fields],
                    "part": archive[0],
                    "filename": archive[1],
                    "data": archive[2],
                }
                server.archives.append(entry)
                self.reply(201, {"id": entry["id"], "ref": entry["ref"], "size": len(entry["data"])})

            def do_GET(self):
                server.requests.append(("GET", self.path))
                url = urllib.parse.urlsplit(self.path)
                query = urllib.parse.parse_qs(url.query)
                if query.get("token") != [server.token]:
                    given = query.get("token", [""])[0]
                    return self.reply(403, f"invalid token: {given}".encode(), "text/plain")
                prefix = "/ci/job/artifacts/"
                if not url.path.startswith(prefix):
                    return self.reply(404, b"no such endpoint", "text/plain")
                key = urllib.parse.unquote(url.path[len(prefix):])
                if key == "latest":
                    org = query.get("org_id", [""])[0]
                    found = [a for a in server.archives if a["org_id"] == org][-1:]
                else:
                    found = [a for a in server.archives if a["id"] == key]
                if not found:
                    return self.reply(404, b"no artifacts found", "text/plain")
                if isinstance(found[0]["data"], StreamedBody):
                    return self.stream(found[0]["data"])
                self.reply(200, found[0]["data"], "application/zip")

            def stream(self, body):
                if not body.whole:
                    self.send_response(body.status)
                    for name, value in body.headers.items():
                        self.send_header(name, value)
                    if body.length is not None:
                        self.send_header("Content-Length", str(body.length))
                    self.end_headers()
                try:
                    for piece in body.pieces():
                        self.wfile.write(piece)
                        body.sent += len(piece)
                except OSError:
                    pass  # the client stopped reading
                finally:
                    self.close_connection = True
                    body.ended.set()

        self.http = LocalServer(Handler)
        self.url = self.http.url

    def store(self, org_id, data, ref="refs/heads/main"):
        """Stores an archive as if it had been uploaded; returns its id."""
        entry = {"id": f"art-{next(self._ids)}", "org_id": org_id, "ref": ref, "data": data}
        self.archives.append(entry)
        return entry["id"]

    def close(self):
        self.http.close()


@pytest.fixture
def cloud(monkeypatch):
    """The local cloud service, with ZOLVANE_CLOUD_API_URL pointing at it."""
    server = CloudServer()
    monkeypatch.setenv("ZOLVANE_CLOUD_API_URL", server.url)
    yield server
    server.close()
