"""A local stand-in for the log-shipping service on 127.0.0.1: it keeps every batch of records it receives.

Use it from any test folder: `from support.log_intake import LogIntake`; point ZOLVANE_LOG_HOST at its `url`.
"""
import http.server
import threading

import msgpack


class LogIntake:
    def __init__(self):
        self.batches = []  # (Authorization header, [record frames]) in arrival order
        intake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                intake.batches.append((self.headers["Authorization"], msgpack.unpackb(body, raw=False)))
                self.send_response(202)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def frames(self):
        return [frame for _, batch in self.batches for frame in batch]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
