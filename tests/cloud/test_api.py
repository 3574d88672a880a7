"""The cloud client and workflow runs against the local service: what goes over the wire, what comes back."""
import io
import socket
import traceback
import urllib.parse

import pytest
import requests

from zolvane.cloud.api import ZolvaneCloudAPI
from zolvane.cloud.workflows import create_ci_workflow_run, create_refresh_artifacts_workflow_run

# A token with characters that mean something in a URL: it must arrive unchanged and never widen the query.
AWKWARD_TOKEN = "t0k en&org_id=evil/+%?"


def test_upload_sends_fields_in_order_and_names_the_file_part_artifacts_zip(cloud, tmp_path):
    other = tmp_path / "other-name.bin"
    other.write_bytes(b"PK\x05\x06" + bytes(18))
    api = ZolvaneCloudAPI(org="org-1", token=cloud.token)
    with open(other, "rb") as stream:
        resp = api.upload_artifacts(ref="refs/heads/main", file_buffer=stream)
        assert not stream.closed
    assert resp.status_code == 201 and resp.json()["id"] == "art-1"
    [stored] = cloud.archives
    assert stored["fields"] == ["org_id", "ref", "token"]
    assert (stored["org_id"], stored["ref"]) == ("org-1", "refs/heads/main")
    assert (stored["part"], stored["filename"], stored["data"]) == ("artifacts_zip_file", "artifacts.zip", other.read_bytes())


def test_downloads_carry_the_token_percent_encoded_and_the_id_as_one_segment(cloud):
    cloud.token = AWKWARD_TOKEN
    first = cloud.store("org 1", b"first")
    cloud.store("org 1", b"latest")
    api = ZolvaneCloudAPI(org="org 1", token=AWKWARD_TOKEN)

    assert api.get_latest_artifacts().content == b"latest"
    assert api.get_artifacts(artifact_id=first).content == b"first"
    # An id cannot climb to another endpoint of the service.
    assert api.get_artifacts(artifact_id="../../workflow/run").status_code == 404

    latest, by_id, climbing = (urllib.parse.urlsplit(path) for _, path in cloud.requests)
    assert latest.path == "/ci/job/artifacts/latest"
    assert urllib.parse.parse_qsl(latest.query) == [("token", AWKWARD_TOKEN), ("org_id", "org 1")]
    assert (by_id.path, urllib.parse.parse_qsl(by_id.query)) == (f"/ci/job/artifacts/{first}", [("token", AWKWARD_TOKEN)])
    assert climbing.path == "/ci/job/artifacts/..%2F..%2Fworkflow%2Frun"
    assert cloud.workflow_runs == []


@pytest.mark.parametrize(
    "function, job_key", [(create_ci_workflow_run, "CI_JOB"), (create_refresh_artifacts_workflow_run, "REFRESH_ARTIFACTS")]
)
def test_workflow_runs_answer_whether_the_service_accepted_them(cloud, function, job_key):
    assert function(org="org-1", token=cloud.token) is True
    assert function(org="org-1", token="wrong") is False
    cloud.refuse_workflow_runs = True
    assert function(org="org-1", token=cloud.token) is False
    assert cloud.workflow_runs[0] == [("org_id", "org-1"), ("token", cloud.token), ("job_key", job_key)]


def test_the_address_is_read_when_a_client_is_built(cloud, monkeypatch):
    before = ZolvaneCloudAPI(org="o", token="t")
    monkeypatch.setenv("ZOLVANE_CLOUD_API_URL", "http://127.0.0.1:9/base/")
    after = ZolvaneCloudAPI(org="o", token="t")
    assert before.artifacts_url == cloud.url + "/ci/job/artifacts"
    assert (after.artifacts_url, after.workflow_run_url) == (
        "http://127.0.0.1:9/base//ci/job/artifacts",
        "http://127.0.0.1:9/base//workflow/run",
    )


@pytest.mark.parametrize("setting", [None, ""])
def test_without_an_address_nothing_is_sent_and_the_error_names_the_setting(monkeypatch, setting):
    if setting is None:
        monkeypatch.delenv("ZOLVANE_CLOUD_API_URL", raising=False)
    else:
        monkeypatch.setenv("ZOLVANE_CLOUD_API_URL", setting)
    api = ZolvaneCloudAPI(org="o", token="t")
    assert api.api_url == ""
    with pytest.raises(requests.exceptions.InvalidURL, match="ZOLVANE_CLOUD_API_URL"):
        create_ci_workflow_run(org="o", token="t")


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize(
    "call",
    [
        lambda api: api.get_latest_artifacts(),
        lambda api: api.get_artifacts(artifact_id="a1"),
        lambda api: api.upload_artifacts(ref="main", file_buffer=io.BytesIO(b"zip")),
        lambda api: create_ci_workflow_run(org=api.org, token=api.token),
    ],
)
def test_transport_failures_reach_the_caller_with_the_token_hidden(monkeypatch, call):
    monkeypatch.setenv("ZOLVANE_CLOUD_API_URL", f"http://127.0.0.1:{closed_port()}")
    token = "s3cret tok/en"
    with pytest.raises(requests.exceptions.ConnectionError) as caught:
        call(ZolvaneCloudAPI(org="org-1", token=token))
    shown = "".join(caught.value.__class__.__name__ + str(a) for a in caught.value.args) + repr(caught.value)
    for form in (token, urllib.parse.quote(token, safe=""), urllib.parse.quote_plus(token)):
        assert form not in shown
    assert caught.value.__suppress_context__ and caught.value.__cause__ is None
    formatted = "".join(traceback.format_exception(caught.value))
    assert "s3cret" not in formatted and "Connection refused" in formatted
