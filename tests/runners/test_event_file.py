"""`ci` with a GitHub event file that lacks what names the pull request: the failure names the file and the
field."""
import json

from support.github_server import pull_request_event

from .helpers import in_order, run_runner


def test_an_event_without_the_pull_requests_address_names_the_file_and_the_field(cloud, shop_copy, tmp_path):
    event = pull_request_event("pull_request_synchronize", "http://127.0.0.1:9")
    del event["pull_request"]["_links"]
    path = tmp_path / "event.json"
    path.write_text(json.dumps(event))
    work = tmp_path / "job"
    work.mkdir()
    settings = {"DIALECT": "duckdb", "DBT_VERSION": "1.8", "ARTIFACTS_PATH": str(shop_copy / "target"),
                "DBT_ROOT_PATH": str(shop_copy), "GITHUB_API_URL": "http://127.0.0.1:9", "GITHUB_EVENT_PATH": str(path)}
    done = run_runner("ci", work, settings)
    assert done.returncode == 1
    assert in_order(done.stdout.splitlines(), [
        "Running CI Checks...",
        f"CI Failed: GitHub event file {path} has no field pull_request._links, which names the pull request",
    ])
