"""A local stand-in for the log-shipping service on 127.0.0.1: it keeps every batch of records it receives.

Use it from any test folder: `from support.log_intake import LogIntake`; point ZOLVANE_LOG_HOST at its `url`.
"""
import msgpack

from support.local_server import LocalServer, QuietHandler


class LogIntake:
    def __init__(self):
        self.batches = []  # (Authorization header, [record frames]) in arrival order
        intake = self

        class Handler(QuietHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                intake.batches.append((self.headers["Authorization"], msgpack.unpackb(body, raw=False)))
                self.send_response(202)
                self.end_headers()

        self.http = LocalServer(Handler)
        self.url = self.http.url

    def frames(self):
        return [frame for _, batch in self.batches for frame in batch]

    def close(self):
        self.http.close()
