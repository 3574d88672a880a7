"""`ci` downloading the main branch's artifacts, as a process: the body goes to disk as it arrives, so a body far
larger than ZOLVANE_ARTIFACTS_MAX_BYTES never fills the memory, and one that arrives too slowly is given up on at
ZOLVANE_ARTIFACTS_DOWNLOAD_TIMEOUT."""
import os
import subprocess
import sys
import threading

import pytest

from support.cloud_server import CloudServer, StreamedBody
from support.reports import DEADLINE_SECONDS

from .helpers import RUNNER_OPTIONS

MIB = 1 << 20
BODY_MIB = 256
REFUSED = "CI Failed: Refused to download the artifacts archive: "
SETTINGS = {"DBT_VERSION": "1.8", "DIALECT": "duckdb"}


def run_ci(cwd, settings):
    """Runs `ci` as a CI job does; returns its exit status, its log lines and its peak resident memory in bytes."""
    log = cwd / "ci.log"
    with open(log, "w") as sink:
        child = subprocess.Popen([sys.executable, "-m", "zolvane", "ci", *RUNNER_OPTIONS], cwd=cwd, stdout=sink,
                                 stderr=subprocess.STDOUT, env={**os.environ, **SETTINGS, **settings})
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
    return child.returncode, log.read_text().splitlines(), usage.ru_maxrss * 1024


@pytest.fixture(scope="module")
def peak_without_body(tmp_path_factory):
    """The peak memory of a `ci` whose download is refused at once (the organisation has no archive): what the
    process takes without any body."""
    server = CloudServer()
    try:
        status, lines, peak = run_ci(tmp_path_factory.mktemp("no-body"), {"ZOLVANE_CLOUD_API_URL": server.url})
    finally:
        server.close()
    assert status == 1 and "CI Failed: Error downloading artifacts: no artifacts found" in lines
    return peak


def zeros():
    piece = bytes(MIB)
    for _ in range(BODY_MIB):
        yield piece


@pytest.mark.parametrize("declared, refusal, target_made", [
    # no length declared: refused once more than the limit has arrived, and the part written is removed
    (None, "it holds more than ZOLVANE_ARTIFACTS_MAX_BYTES (1000) bytes", True),
    # a declared length over the limit: refused before the body is read, and nothing is made
    (BODY_MIB * MIB, f"it declares {BODY_MIB * MIB} bytes, more than ZOLVANE_ARTIFACTS_MAX_BYTES (1000)", False),
])
def test_a_body_past_the_limit_is_refused_without_being_held(cloud, tmp_path, peak_without_body, declared, refusal,
                                                             target_made):
    body = StreamedBody(zeros, length=declared)
    cloud.store("org-1", body)
    status, lines, peak = run_ci(tmp_path, {"ZOLVANE_ARTIFACTS_MAX_BYTES": "1000"})
    assert peak - peak_without_body < 64 * MIB
    assert status == 1 and REFUSED + refusal in lines
    assert body.ended.wait(DEADLINE_SECONDS) and body.sent < 64 * MIB
    target = tmp_path / "artifacts" / "root" / "target"
    assert target.is_dir() is target_made and not (target / "artifacts.zip").exists()


def trickling(stop):
    """A byte every twentieth of a second, for a minute at most."""
    for _ in range(1200):
        if stop.wait(0.05):
            return
        yield b"P"


def going_silent(stop):
    """One byte, then nothing for a minute at most."""
    yield b"P"
    stop.wait(60)


@pytest.mark.parametrize("pieces", [trickling, going_silent])
def test_a_slow_body_is_given_up_on_at_the_deadline(cloud, tmp_path, pieces):
    stop = threading.Event()
    body = StreamedBody(lambda: pieces(stop))
    cloud.store("org-1", body)
    try:
        status, lines, _ = run_ci(tmp_path, {"ZOLVANE_ARTIFACTS_DOWNLOAD_TIMEOUT": "1"})
    finally:
        stop.set()
    assert status == 1 and REFUSED + "it took more than ZOLVANE_ARTIFACTS_DOWNLOAD_TIMEOUT (1 s)" in lines
    assert body.ended.wait(DEADLINE_SECONDS)
    assert not (tmp_path / "artifacts" / "root" / "target" / "artifacts.zip").exists()
