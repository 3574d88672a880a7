"""`ci` downloading the main branch's artifacts, as a process: the body goes to disk as it arrives, so a body far
larger than ZOLVANE_ARTIFACTS_MAX_BYTES never fills the memory (decoded or not, and an error's body no more than a
few kilobytes), and an answer that arrives too slowly, from its headers on, is given up on at
ZOLVANE_ARTIFACTS_DOWNLOAD_TIMEOUT."""
import os
import subprocess
import sys
import threading
import zlib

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


def gzipped_zeros():
    """The zeros gzip-encoded: a quarter of a MiB on the wire."""
    packer = zlib.compressobj(wbits=31)
    for piece in zeros():
        yield packer.compress(piece)
    yield packer.flush()


def letters():
    piece = b"x" * MIB
    for _ in range(BODY_MIB):
        yield piece


@pytest.mark.parametrize("answer, limit, line, target_made", [
    # no length declared: refused once more than the limit has arrived, and the part written is removed
    ({"pieces": zeros}, "1000", REFUSED + "it holds more than ZOLVANE_ARTIFACTS_MAX_BYTES (1000) bytes", True),
    # a declared length over the limit: refused before the body is read, and nothing is made
    ({"pieces": zeros, "length": BODY_MIB * MIB}, "1000",
     REFUSED + f"it declares {BODY_MIB * MIB} bytes, more than ZOLVANE_ARTIFACTS_MAX_BYTES (1000)", False),
    # far fewer bytes on the wire than the limit, far more decoded: the limit holds for what is written
    ({"pieces": gzipped_zeros, "headers": {"Content-Type": "application/zip", "Content-Encoding": "gzip"}},
     str(10 * MIB), REFUSED + f"it holds more than ZOLVANE_ARTIFACTS_MAX_BYTES ({10 * MIB}) bytes", True),
    # an error status: its body is read to a few kilobytes and quoted in part
    ({"pieces": letters, "status": 502, "headers": {"Content-Type": "text/plain"}}, None,
     "CI Failed: Error downloading artifacts: " + "x" * 4096 + " [the first 4096 bytes of a longer answer]", False),
], ids=["undeclared", "declared", "gzip", "error status"])
def test_a_body_past_the_limit_is_refused_without_being_held(cloud, tmp_path, peak_without_body, answer, limit, line,
                                                             target_made):
    body = StreamedBody(**answer)
    cloud.store("org-1", body)
    status, lines, peak = run_ci(tmp_path, {"ZOLVANE_ARTIFACTS_MAX_BYTES": limit} if limit else {})
    assert peak - peak_without_body < 64 * MIB
    assert status == 1 and line in lines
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
    """One byte, then nothing for a minute at most, then one more."""
    yield b"P"
    if not stop.wait(60):
        yield b"P"


HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nX-Padding: " + b"p" * 2000 + b"\r\n\r\n"


def dripping_headers(stop):
    """The status line and the headers a byte every twentieth of a second (nearly two minutes), then a byte of
    body."""
    for byte in HEAD:
        if stop.wait(0.05):
            return
        yield bytes([byte])
    yield b"P"


@pytest.mark.parametrize("pieces, answer, whole", [
    (trickling, {}, 1200),
    (going_silent, {}, 2),
    # the deadline counts from the request, not from the body
    (dripping_headers, {"whole": True}, len(HEAD)),
    # and holds for an error status's body too
    (going_silent, {"status": 500, "headers": {"Content-Type": "text/plain"}}, 2),
], ids=["trickling", "going silent", "dripping headers", "error going silent"])
def test_a_slow_answer_is_given_up_on_at_the_deadline(cloud, tmp_path, pieces, answer, whole):
    stop = threading.Event()
    body = StreamedBody(lambda: pieces(stop), **answer)
    cloud.store("org-1", body)
    try:
        status, lines, _ = run_ci(tmp_path, {"ZOLVANE_ARTIFACTS_DOWNLOAD_TIMEOUT": "1"})
    finally:
        stop.set()
    assert status == 1 and REFUSED + "it took more than ZOLVANE_ARTIFACTS_DOWNLOAD_TIMEOUT (1 s)" in lines
    # the download ended before the server had sent all that it was waiting for
    assert body.ended.wait(DEADLINE_SECONDS) and body.sent < whole
    assert not (tmp_path / "artifacts" / "root" / "target" / "artifacts.zip").exists()
