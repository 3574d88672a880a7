"""The artifact archive between a dbt target directory and the local cloud service."""
import gzip
import io
import logging
import os
import pathlib
import re
import shutil
import struct
import zipfile

import pytest

from support.cloud_server import StreamedBody
from zolvane.cli.project import DBTProject
from zolvane.cloud.artifacts import get_artifacts, save_artifacts


GZIP = {"Content-Type": "application/zip", "Content-Encoding": "gzip"}


def tree(root):
    root = pathlib.Path(root)
    return {p.relative_to(root).as_posix(): p.read_bytes() for p in root.rglob("*") if p.is_file()}


def zip_of(entries, compression=zipfile.ZIP_STORED):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=compression) as archive:
        for name, data in entries.items():
            archive.writestr(name, data)
    return buffer.getvalue()


class DocumentedProject:
    """A project whose docs generate has already written `target_path`: the upload alone is under test."""

    def __init__(self, target_path, success=True):
        self.target_path = str(target_path)
        self.success = success

    def dbt_docs_generate(self, compile=False):
        return ("", "", self.success)


def test_a_documented_project_travels_to_the_service_and_back(cloud, shop_copy, tmp_path, monkeypatch, caplog):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("DBT_PROFILES_DIR", str(shop_copy))
    project = DBTProject(dbt_root_path=str(shop_copy), target_path="fresh-target", dialect="duckdb", version="1.8")
    with caplog.at_level(logging.INFO, logger="zolvane.cli.lib.logger"):
        answer = save_artifacts(org="org-1", ref="refs/heads/main", token=cloud.token, dbt_project=project)
    [stored] = cloud.archives
    assert answer == {"id": stored["id"], "ref": "refs/heads/main", "size": len(stored["data"])}
    assert [r.getMessage() for r in caplog.records] == ["[artifacts] zipping artifacts...", "[artifacts] saving artifacts..."]

    # The archive holds the target directory's files by their relative paths, fresh from docs generate.
    uploaded = zipfile.ZipFile(io.BytesIO(stored["data"]))
    names = {n for n in uploaded.namelist() if not n.endswith("/")}
    assert names == set(tree(tmp_path / "fresh-target"))
    assert {"manifest.json", "catalog.json", "compiled/shop/models/marts/customers.sql"} <= names
    assert (tmp_path / "artifacts.zip").read_bytes() == stored["data"]

    # A download makes the folder; the next one replaces the files of the archive's names and leaves the others.
    got = get_artifacts(token=cloud.token, org="org-1", target_filepath="artifacts/root/target")
    (tmp_path / "artifacts/root/target/compiled/other.sql").write_text("select 1")
    (tmp_path / "artifacts/root/target/manifest.json").write_text("{}")
    got = get_artifacts(token=cloud.token, org="org-1", target_filepath="artifacts/root/target")
    assert got == "artifacts/root/target"
    assert tree(got) == {**tree(tmp_path / "fresh-target"), "artifacts.zip": stored["data"],
                         "compiled/other.sql": b"select 1"}
    assert os.listdir(tmp_path / "artifacts/root") == ["target"]


@pytest.mark.parametrize(
    "make_project, token, message",
    [
        # a model that does not compile: dbt's docs generate fails and nothing is archived
        ("broken", "cloud-token", "dbt docs generate failed"),
        ("documented", "wrong-token", "Error uploading artifacts: "),
    ],
)
def test_nothing_is_stored_unless_docs_generate_and_upload_succeed(
    cloud, shop_copy, tmp_path, monkeypatch, make_project, token, message
):
    monkeypatch.chdir(tmp_path)
    if make_project == "broken":
        monkeypatch.setenv("DBT_PROFILES_DIR", str(shop_copy))
        (shop_copy / "models" / "marts" / "customers.sql").write_text("select {{ not_a_macro() }}")
        project = DBTProject(dbt_root_path=str(shop_copy), target_path="t", dialect="duckdb", version="1.8")
    else:
        project = DocumentedProject(shop_copy / "target")
    with pytest.raises(Exception, match=message) as caught:
        save_artifacts(org="org-1", ref="main", token=token, dbt_project=project)
    assert token not in str(caught.value)  # the service repeats a refused token
    assert cloud.archives == []
    assert (tmp_path / "artifacts.zip").exists() is (make_project == "documented")


def test_download_picks_the_archive_by_id_or_the_latest(cloud, tmp_path):
    first = cloud.store("org-1", zip_of({"which": "first"}))
    cloud.store("org-1", zip_of({"which": "latest"}))
    cloud.store("org-2", zip_of({"which": "other org"}))
    for artifact_id, expected in [(None, b"latest"), ("", b"latest"), (first, b"first")]:
        target = tmp_path / f"by-{artifact_id}"
        get_artifacts(token=cloud.token, org="org-1", target_filepath=str(target), artifact_id=artifact_id)
        assert (target / "which").read_bytes() == expected


def test_without_unzip_only_the_archive_is_written(cloud, tmp_path):
    data = zip_of({"manifest.json": "{}"})
    cloud.store("org-1", data)
    (tmp_path / "keep").mkdir()
    (tmp_path / "keep" / "other").write_text("x")
    get_artifacts(token=cloud.token, org="org-1", target_filepath=str(tmp_path / "keep"), unzip=False)
    assert tree(tmp_path / "keep") == {"other": b"x", "artifacts.zip": data}


@pytest.mark.parametrize("org, token", [("org-without-archives", "cloud-token"), ("org-1", "wrong-token")])
def test_a_refused_download_raises_and_creates_nothing(cloud, tmp_path, org, token):
    cloud.store("org-1", zip_of({"a": "b"}))
    with pytest.raises(Exception, match="^Error downloading artifacts: ") as caught:
        get_artifacts(token=token, org=org, target_filepath=str(tmp_path / "deep" / "target"))
    assert str(caught.value).endswith(("no artifacts found", "invalid token: ***"))
    assert list(tmp_path.iterdir()) == []


def test_archive_members_cannot_escape_the_target(cloud, tmp_path):
    outside = tmp_path / "outside"
    cloud.store(
        "org-1",
        zip_of({
            str(outside / "absolute.txt"): "abs",
            "../escaped.txt": "up",
            "compiled/../../escaped-too.txt": "up",
            "compiled/ok.sql": "select 1",
            "artifacts.zip": "a member with the archive's own name",
        }),
    )
    target = tmp_path / "work" / "target"
    get_artifacts(token=cloud.token, org="org-1", target_filepath=str(target))
    assert set(tree(tmp_path)) == {"work/target/compiled/ok.sql", "work/target/artifacts.zip"}
    assert zipfile.is_zipfile(target / "artifacts.zip")


def test_a_download_that_is_no_archive_stays_as_written_and_the_unpacking_raises(cloud, tmp_path):
    cloud.store("org-1", b"this is not a zip archive")
    target = tmp_path / "target"
    target.mkdir()
    (target / "manifest.json").write_text("{}")
    with pytest.raises(shutil.ReadError, match=f"^{re.escape(str(target / 'artifacts.zip'))} is not a zip file$"):
        get_artifacts(token=cloud.token, org="org-1", target_filepath=str(target))
    assert tree(tmp_path) == {"target/manifest.json": b"{}", "target/artifacts.zip": b"this is not a zip archive"}


def test_an_archive_sent_gzip_encoded_is_saved_decoded(cloud, tmp_path):
    data = zip_of({"manifest.json": "{}"})
    cloud.store("org-1", StreamedBody(lambda: [gzip.compress(data)], headers=GZIP))
    get_artifacts(token=cloud.token, org="org-1", target_filepath=str(tmp_path / "target"))
    assert tree(tmp_path / "target") == {"manifest.json": b"{}", "artifacts.zip": data}


@pytest.mark.parametrize("answer, limit, error", [
    # more than the limit arrives
    ({"pieces": lambda: [b"x" * 2000]}, "1000", "it holds more than ZOLVANE_ARTIFACTS_MAX_BYTES"),
    # the connection ends short of the declared length
    ({"pieces": lambda: [b"x" * 10], "length": 100}, None, "IncompleteRead"),
    # a body that says it is gzip-encoded and is not
    ({"pieces": lambda: [b"not gzip"], "headers": GZIP}, None, "failed to decode it"),
], ids=["over the limit", "short of its length", "no gzip"])
def test_a_download_that_fails_leaves_the_earlier_archive_in_place(cloud, tmp_path, monkeypatch, answer, limit,
                                                                   error):
    if limit:
        monkeypatch.setenv("ZOLVANE_ARTIFACTS_MAX_BYTES", limit)
    earlier = zip_of({"manifest.json": "{}"})
    target = tmp_path / "target"
    target.mkdir()
    (target / "artifacts.zip").write_bytes(earlier)
    cloud.store("org-1", StreamedBody(**answer))
    with pytest.raises(Exception, match=error):
        get_artifacts(token=cloud.token, org="org-1", target_filepath=str(target))
    assert tree(tmp_path) == {"target/artifacts.zip": earlier}


def test_a_long_error_answer_is_quoted_in_part_without_the_start_of_a_cut_token(cloud, tmp_path):
    # the first 4096 bytes end inside the token
    body = b"x" * 4090 + cloud.token.encode() + b" and more"
    cloud.store("org-1", StreamedBody(lambda: [body], status=500, headers={"Content-Type": "text/plain"}))
    with pytest.raises(Exception) as caught:
        get_artifacts(token=cloud.token, org="org-1", target_filepath=str(tmp_path / "target"))
    assert str(caught.value) == ("Error downloading artifacts: " + "x" * 4090 + "*** [the first 4096 bytes of a "
                                 "longer answer]")
    assert list(tmp_path.iterdir()) == []


def test_a_folder_of_the_users_keeps_its_files(cloud, tmp_path, monkeypatch):
    # Unpacking into the working folder adds the archive's files and deletes nothing, also on a second download.
    cloud.store("org-1", zip_of({"manifest.json": "{}", "compiled/a.sql": "select 1"}))
    monkeypatch.chdir(tmp_path)
    (tmp_path / "notes.txt").write_text("mine")
    (tmp_path / "compiled").mkdir()
    (tmp_path / "compiled" / "b.sql").write_text("select 2")
    for _ in range(2):
        assert get_artifacts(token=cloud.token, org="org-1", target_filepath=".") == "."
        assert set(tree(tmp_path)) == {"notes.txt", "compiled/b.sql", "compiled/a.sql", "manifest.json",
                                       "artifacts.zip"}


@pytest.mark.parametrize("existing", ["empty", "missing"])
def test_an_empty_or_missing_target_holds_the_archive_and_its_entries(cloud, tmp_path, existing):
    data = zip_of({"manifest.json": "{}"})
    cloud.store("org-1", data)
    target = tmp_path / "target"
    if existing == "empty":
        target.mkdir()
    get_artifacts(token=cloud.token, org="org-1", target_filepath=str(target))
    assert tree(target) == {"manifest.json": b"{}", "artifacts.zip": data}


@pytest.mark.parametrize("unzip", [True, False])
def test_a_target_that_is_a_file_raises(cloud, tmp_path, unzip):
    cloud.store("org-1", zip_of({"manifest.json": "{}"}))
    target = tmp_path / "target"
    target.write_text("a file")
    with pytest.raises(NotADirectoryError):
        get_artifacts(token=cloud.token, org="org-1", target_filepath=str(target), unzip=unzip)
    assert tree(tmp_path) == {"target": b"a file"}


def test_a_clash_of_file_and_folder_writes_no_member(cloud, tmp_path):
    data = zip_of({"manifest.json": "{}", "compiled": "a file where the target has a folder"})
    cloud.store("org-1", data)
    target = tmp_path / "target"
    (target / "compiled").mkdir(parents=True)
    (target / "compiled" / "a.sql").write_text("select 1")
    with pytest.raises(Exception, match="compiled is a folder in .*, and a file in the archive"):
        get_artifacts(token=cloud.token, org="org-1", target_filepath=str(target))
    assert tree(tmp_path) == {"target/compiled/a.sql": b"select 1", "target/artifacts.zip": data}


@pytest.mark.parametrize("limit, entries, refusal", [
    # members that add up to more than the limit, though each fits
    ("1000", {"a.json": b"x" * 600, "b.json": b"y" * 600}, "its members add up to 1200 bytes, more than "
                                                           "ZOLVANE_ARTIFACTS_MAX_BYTES (1000)"),
    # 64 MiB of zeros in a few kilobytes: far below the default limit, but no real artifacts expand so
    (None, {"manifest.json": bytes(64 << 20)}, "expand to 67108864, more than 100 times their size"),
])
def test_an_archive_too_large_unpacked_is_refused_and_writes_no_member(cloud, tmp_path, monkeypatch, limit, entries,
                                                                       refusal):
    if limit:
        monkeypatch.setenv("ZOLVANE_ARTIFACTS_MAX_BYTES", limit)
    data = zip_of(entries, zipfile.ZIP_DEFLATED)
    cloud.store("org-1", data)
    target = tmp_path / "target"
    target.mkdir()
    (target / "manifest.json").write_text("{}")
    with pytest.raises(Exception, match="^Refused to unpack the artifacts archive: ") as caught:
        get_artifacts(token=cloud.token, org="org-1", target_filepath=str(target))
    assert refusal in str(caught.value)
    assert tree(tmp_path) == {"target/manifest.json": b"{}", "target/artifacts.zip": data}


def declaring(size):
    """An archive of one small member whose directory entry declares `size` bytes unpacked (a ZIP64 field)."""
    data = bytearray(zip_of({"manifest.json": "{}"}))
    entry = data.find(b"PK\x01\x02")
    name_length = struct.unpack_from("<H", data, entry + 28)[0]
    struct.pack_into("<I", data, entry + 24, 0xFFFFFFFF)  # the size is in the ZIP64 field
    struct.pack_into("<H", data, entry + 30, 12)  # the length of the extra fields
    data[entry + 46 + name_length:entry + 46 + name_length] = struct.pack("<HHQ", 1, 8, size)
    end = data.find(b"PK\x05\x06")
    struct.pack_into("<I", data, end + 12, struct.unpack_from("<I", data, end + 12)[0] + 12)
    return bytes(data)


def test_an_archive_declaring_more_than_a_machine_integer_holds_is_refused(cloud, tmp_path):
    cloud.store("org-1", declaring(2**63 + 5))
    with pytest.raises(Exception, match="^Refused to unpack the artifacts archive: its members add up to "
                                        "9223372036854775813 bytes, more than ZOLVANE_ARTIFACTS_MAX_BYTES"):
        get_artifacts(token=cloud.token, org="org-1", target_filepath=str(tmp_path / "target"))
    assert set(tree(tmp_path)) == {"target/artifacts.zip"}


def test_a_limit_beyond_any_size_is_no_limit(cloud, tmp_path, monkeypatch):
    cloud.store("org-1", zip_of({"manifest.json": "{}"}))
    monkeypatch.setenv("ZOLVANE_ARTIFACTS_MAX_BYTES", "9" * 30)
    get_artifacts(token=cloud.token, org="org-1", target_filepath=str(tmp_path / "target"))
    assert (tmp_path / "target" / "manifest.json").read_text() == "{}"


@pytest.mark.parametrize("setting, value, message", [
    ("ZOLVANE_ARTIFACTS_MAX_BYTES", "2G", "ZOLVANE_ARTIFACTS_MAX_BYTES must be a whole number of bytes, not '2G'"),
    ("ZOLVANE_ARTIFACTS_DOWNLOAD_TIMEOUT", "0", "ZOLVANE_ARTIFACTS_DOWNLOAD_TIMEOUT must be a whole number of at "
                                                "least 1, not '0'"),
    ("ZOLVANE_ARTIFACTS_DOWNLOAD_TIMEOUT", "1.5", "ZOLVANE_ARTIFACTS_DOWNLOAD_TIMEOUT must be a whole number of at "
                                                  "least 1, not '1.5'"),
])
def test_a_setting_that_is_no_number_fails_before_any_request(cloud, tmp_path, monkeypatch, setting, value, message):
    cloud.store("org-1", zip_of({"manifest.json": "{}"}))
    monkeypatch.setenv(setting, value)
    with pytest.raises(ValueError) as caught:
        get_artifacts(token=cloud.token, org="org-1", target_filepath=str(tmp_path / "target"))
    assert str(caught.value) == message
    assert cloud.requests == [] and list(tmp_path.iterdir()) == []
