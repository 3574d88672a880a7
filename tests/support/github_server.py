"""A small GitHub REST API on 127.0.0.1 for the CI bot's tests.

It answers the requests that PyGithub makes for a pull request's conversation and its check runs:

    GET   /user                                      the account the token belongs to
    GET   /repos/{owner}/{repo}                      the repository
    GET   /repos/{owner}/{repo}/pulls/{number}       a pull request (its head commit)
    GET   /repos/{owner}/{repo}/issues/{number}      the pull request's issue
    GET   /repos/{owner}/{repo}/issues/{number}/comments   its comments, paged like GitHub (Link headers)
    POST  /repos/{owner}/{repo}/issues/{number}/comments   a new comment
    PATCH /repos/{owner}/{repo}/issues/comments/{id}       a comment's new text
    POST  /repos/{owner}/{repo}/check-runs               a new check run
    PATCH /repos/{owner}/{repo}/check-runs/{id}          a check run's update
    GET   /repos/{owner}/{repo}/check-runs/{id}          a check run

Every route may sit under a path prefix, as on GitHub Enterprise Server ("/api/v3"). A request without the
server's token gets 401 "Bad credentials", an unknown repository or pull request 404 "Not Found". Tests add
pull requests and foreign comments, read back what the server received (`check_runs`, `comments`, `requests`),
make a route answer with an error status (`fail`) or never answer (`stall`).

Use it from any test folder: `from support.github_server import GithubServer, pull_request_event`.
"""
import copy
import http
import json
import pathlib
import re
import threading
import urllib.parse
import zlib

from support.local_server import LocalServer, QuietHandler

EVENTS = pathlib.Path(__file__).parent / "github_events"

# The API address that GitHub writes into the stored event files; tests swap in the local server's.
PUBLIC_API = "https://api.github.com"


class GithubServer:
    def __init__(self, token="ghs_local_test_token", login="zolvane-ci[bot]", prefix="", user_status=200):
        self.token = token
        self.login = login
        self.prefix = prefix
        self.user_status = user_status  # GitHub answers 403 on /user for the tokens of GitHub Actions
        self.repos = set()
        self.pulls = {}  # (owner, repo, number) -> head sha
        self.comments = []  # {"id", "owner", "repo", "number", "user", "body"} in creation order
        self.check_runs = []  # {"id", "owner", "repo", "name", "head_sha", "status", "conclusion", "output", "updates"}
        self.requests = []  # (method, path, headers, body) as received
        self._faults = []  # [method, path regex, status, remaining count or None]
        self._stalls = []  # [method, path regex]
        self._release = threading.Event()
        self._lock = threading.Lock()
        self._next_id = 1000

        server = self

        class Handler(QuietHandler):
            def do_GET(self):
                server._handle(self, "GET")

            def do_POST(self):
                server._handle(self, "POST")

            def do_PATCH(self):
                server._handle(self, "PATCH")

        self.http = LocalServer(Handler, poll_interval=0.05)
        self.root = self.http.url
        self.url = self.root + prefix

    # --- what tests set up -------------------------------------------------------------------------------------

    def add_pull(self, owner, repo, number, head_sha="6dcb09b5b57875f334f61aebed695e2e4193db5e"):
        with self._lock:
            self.repos.add((owner, repo))
            self.pulls[(owner, repo, number)] = head_sha

    def add_comment(self, owner, repo, number, body, user="someone-else"):
        with self._lock:
            return self._new_comment(owner, repo, number, body, user)

    def fail(self, method, path_pattern, status, times=None):
        """Answers requests whose path (after the prefix) matches `path_pattern` with `status`, `times` times
        (always when None)."""
        with self._lock:
            self._faults.append([method, re.compile(path_pattern), status, times])

    def stall(self, method, path_pattern):
        """Accepts matching requests and never answers them (until `close`)."""
        with self._lock:
            self._stalls.append([method, re.compile(path_pattern)])

    def close(self):
        self._release.set()
        self.http.close()

    # --- what tests read back ----------------------------------------------------------------------------------

    def comments_on(self, owner, repo, number):
        return [c for c in self.comments if (c["owner"], c["repo"], c["number"]) == (owner, repo, number)]

    def check_run(self, name):
        """The one check run of that name."""
        [run] = [r for r in self.check_runs if r["name"] == name]
        return run

    def headers_received(self):
        return [headers for _, _, headers, _ in self.requests]

    # --- the API -----------------------------------------------------------------------------------------------

    def _new_comment(self, owner, repo, number, body, user):
        self._next_id += 1
        comment = {"id": self._next_id, "owner": owner, "repo": repo, "number": number, "user": user, "body": body}
        self.comments.append(comment)
        return comment

    def _user_json(self, login):
        return {"login": login, "id": zlib.crc32(login.encode()), "type": "Bot" if login.endswith("[bot]") else "User",
                "url": f"{self.url}/users/{urllib.parse.quote(login)}"}

    def _comment_json(self, c):
        return {"id": c["id"], "url": f"{self.url}/repos/{c['owner']}/{c['repo']}/issues/comments/{c['id']}",
                "issue_url": f"{self.url}/repos/{c['owner']}/{c['repo']}/issues/{c['number']}",
                "body": c["body"], "user": self._user_json(c["user"]),
                "created_at": "2024-05-01T10:00:00Z", "updated_at": "2024-05-01T10:00:00Z"}

    def _check_run_json(self, r):
        return {"id": r["id"], "url": f"{self.url}/repos/{r['owner']}/{r['repo']}/check-runs/{r['id']}",
                "name": r["name"], "head_sha": r["head_sha"], "status": r["status"], "conclusion": r["conclusion"],
                "output": r["output"]}

    def _handle(self, handler, method):
        raw = handler.rfile.read(int(handler.headers.get("Content-Length") or 0))
        body = json.loads(raw) if raw else None
        parsed = urllib.parse.urlsplit(handler.path)
        query = dict(urllib.parse.parse_qsl(parsed.query))
        with self._lock:
            self.requests.append((method, parsed.path, dict(handler.headers), body))
        if not parsed.path.startswith(self.prefix + "/"):
            return self._send(handler, 404, {"message": "Not Found"})
        path = parsed.path[len(self.prefix):]

        with self._lock:
            stalled = any(m == method and p.fullmatch(path) for m, p in self._stalls)
            status = None
            for fault in self._faults:
                if fault[0] == method and fault[1].fullmatch(path) and fault[3] != 0:
                    status = fault[2]
                    if fault[3] is not None:
                        fault[3] -= 1
                    break
        if stalled:
            self._release.wait(120)
            return
        if status is not None:
            return self._send(handler, status, {"message": http.HTTPStatus(status).phrase})
        if handler.headers.get("Authorization") not in (f"token {self.token}", f"Bearer {self.token}"):
            return self._send(handler, 401, {"message": "Bad credentials",
                                             "documentation_url": "https://docs.github.com/rest"})
        with self._lock:
            answer = self._route(method, path, query, body)
        self._send(handler, *answer)

    def _route(self, method, path, query, body):
        not_found = (404, {"message": "Not Found"})
        if path == "/user" and method == "GET":
            if self.user_status != 200:
                return self.user_status, {"message": "Resource not accessible by integration"}
            return 200, self._user_json(self.login)
        m = re.fullmatch(r"/repos/([^/]+)/([^/]+)(/.*)?", path)
        if not m or (m[1], m[2]) not in self.repos:
            return not_found
        owner, repo, rest = m[1], m[2], m[3] or ""
        base = f"{self.url}/repos/{owner}/{repo}"
        if rest == "" and method == "GET":
            return 200, {"id": 1, "name": repo, "full_name": f"{owner}/{repo}", "url": base}
        if (m := re.fullmatch(r"/(pulls|issues)/(\d+)", rest)) and method == "GET":
            number = int(m[2])
            if (owner, repo, number) not in self.pulls:
                return not_found
            data = {"id": number, "number": number, "state": "open", "url": f"{base}/{m[1]}/{number}"}
            if m[1] == "pulls":
                data["head"] = {"sha": self.pulls[(owner, repo, number)], "ref": "feature"}
            else:
                data["pull_request"] = {"url": f"{base}/pulls/{number}"}
            return 200, data
        if m := re.fullmatch(r"/issues/(\d+)/comments", rest):
            number = int(m[1])
            if (owner, repo, number) not in self.pulls:
                return not_found
            if method == "POST":
                return 201, self._comment_json(self._new_comment(owner, repo, number, body["body"], self.login))
            if method == "GET":
                return self._page([self._comment_json(c) for c in self.comments_on(owner, repo, number)],
                                  f"{base}/issues/{number}/comments", query)
        if (m := re.fullmatch(r"/issues/comments/(\d+)", rest)) and method == "PATCH":
            for c in self.comments:
                if c["id"] == int(m[1]) and (c["owner"], c["repo"]) == (owner, repo):
                    if c["user"] != self.login:
                        return 403, {"message": "Resource not accessible by integration"}
                    c["body"] = body["body"]
                    return 200, self._comment_json(c)
            return not_found
        if rest == "/check-runs" and method == "POST":
            self._next_id += 1
            run = {"id": self._next_id, "owner": owner, "repo": repo, "name": body["name"],
                   "head_sha": body["head_sha"], "status": body.get("status", "queued"),
                   "conclusion": body.get("conclusion"), "output": body.get("output"), "updates": []}
            self.check_runs.append(run)
            return 201, self._check_run_json(run)
        if m := re.fullmatch(r"/check-runs/(\d+)", rest):
            for run in self.check_runs:
                if run["id"] == int(m[1]) and (run["owner"], run["repo"]) == (owner, repo):
                    if method == "PATCH":
                        run["updates"].append(copy.deepcopy(body))
                        for key in ("status", "conclusion", "output"):
                            if key in body:
                                run[key] = body[key]
                    return 200, self._check_run_json(run)
            return not_found
        return not_found

    def _page(self, items, url, query):
        per_page = int(query.get("per_page", 30))
        page = int(query.get("page", 1))
        headers = {}
        if page * per_page < len(items):
            headers["Link"] = f'<{url}?per_page={per_page}&page={page + 1}>; rel="next"'
        return 200, items[(page - 1) * per_page: page * per_page], headers

    def _send(self, handler, status, data, headers=None):
        payload = json.dumps(data).encode()
        handler.send_response(status)
        handler.send_header("Content-Type", "application/json; charset=utf-8")
        handler.send_header("Content-Length", str(len(payload)))
        for key, value in (headers or {}).items():
            handler.send_header(key, value)
        handler.end_headers()
        handler.wfile.write(payload)


def pull_request_event(name, api_url, **changes):
    """A stored GitHub event (`github_events/<name>.json`) as GitHub Actions writes it, with its API addresses
    pointed at `api_url`; `changes` replace top-level keys."""
    text = (EVENTS / f"{name}.json").read_text().replace(PUBLIC_API, api_url)
    event = json.loads(text)
    event.update(changes)
    return event
