"""The HTTP plumbing of the tests' local stand-ins for outside services: a server on 127.0.0.1 and a free port,
serving from a daemon thread until it is closed.

    class Handler(QuietHandler):
        def do_POST(self): ...

    http = LocalServer(Handler)   # http.url is "http://127.0.0.1:<port>"
    ...
    http.close()
"""
import http.server
import threading


class QuietHandler(http.server.BaseHTTPRequestHandler):
    """A request handler that keeps the test output free of its access log."""

    def log_message(self, *args):
        pass


class LocalServer:
    def __init__(self, handler, poll_interval=0.5):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": poll_interval},
                         daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
