"""An edited schema file is still the same file to whoever owns or shares it: its owner, group and mode stay, every
name of it sees the edit, and where it cannot be replaced by a new file it is written in place without being cut."""
import os
import pwd
import subprocess
import sys

import pytest
from ruamel.yaml import YAML

from support.file_modes import bound_by_modes
from support.reports import DEADLINE_SECONDS
from zolvane.cli.modify_yaml import modify_yaml

from .test_modify_yaml import SCHEMA, encoded

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="giving files another owner takes root")

OWN = (os.getuid(), os.getgid())
NOBODY = (pwd.getpwnam("nobody").pw_uid, pwd.getpwnam("nobody").pw_gid)


def schema_file(path, owner, mode):
    path.write_text(SCHEMA)
    os.chown(path, *owner)
    path.chmod(mode)
    return path


def owner_and_mode(path):
    status = path.stat()
    return status.st_uid, status.st_gid, status.st_mode & 0o7777


def model_names(path):
    return [model["name"] for model in YAML(typ="safe").load(path.read_text())["models"]]


@pytest.mark.parametrize(
    "owner, mode, link",
    [
        (OWN, 0o640, "symbolic"),  # the link keeps pointing at the file it named
        pytest.param(NOBODY, 0o640, None, marks=needs_root),  # edited by root, another user's file stays theirs
        (OWN, 0o604, "hard"),  # every name of the file sees the edits made through each of them
    ],
)
def test_an_edited_file_keeps_its_owner_mode_and_names(tmp_path, owner, mode, link):
    real = schema_file(tmp_path / "real.yml", owner, mode)
    names = [real]
    if link == "symbolic":
        names = [tmp_path / "schema.yml"]
        names[0].symlink_to(real)
    elif link == "hard":
        names.append(tmp_path / "schema.yml")
        os.link(real, names[1])

    for name in names:
        modify_yaml(str(name), encoded({"modelName": f"via_{name.name}", "changes": {}}))

    added = [f"via_{name.name}" for name in names]
    for name in names:
        assert model_names(name) == ["customers", "orders", *added]
    assert owner_and_mode(real) == (*owner, mode)
    assert sorted(os.listdir(tmp_path)) == sorted({"real.yml", *(name.name for name in names)})
    assert link != "symbolic" or os.readlink(names[0]) == str(real)


# Without the right to give a file any owner (as a user who is not root), the edit cannot replace the file by one of
# the same owner and group: it is written in place where the file's modes let the user write it, and fails, leaving
# the file, where they do not.
@needs_root
@pytest.mark.parametrize(
    "owner, mode, written",
    [
        (NOBODY, 0o666, True),  # another user's file that all may write
        ((OWN[0], NOBODY[1]), 0o660, True),  # the user's file, of a group the user is not in
        (NOBODY, 0o644, False),  # another user's file that the user may only read
    ],
)
def test_a_user_who_may_not_give_the_files_owner_writes_it_in_place(tmp_path, owner, mode, written):
    path = schema_file(tmp_path / "schema.yml", owner, mode)
    done = subprocess.run(
        [*bound_by_modes(owners_too=True), sys.executable, "-m", "zolvane", "write-yaml",
         "--yaml-file-path", str(path), "--data", encoded({"modelName": "added", "changes": {}})],
        capture_output=True, text=True, timeout=DEADLINE_SECONDS)

    assert (done.returncode, done.stdout) == ((0, "") if written else (1, "")), done.stderr
    assert written or "PermissionError" in done.stderr
    assert model_names(path) == ["customers", "orders", *(["added"] if written else [])]
    assert owner_and_mode(path) == (*owner, mode)
    assert os.listdir(tmp_path) == ["schema.yml"]


# Limits the size of the files the command may write to `limit` bytes: a write beyond it fails as on a full disk.
SIZE_LIMITED = """
import resource
import signal

signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))
from zolvane.cli.main import app
app()
"""


@pytest.mark.parametrize("folder_mode, linked", [(0o555, False), (0o755, True)], ids=["read-only folder", "hard link"])
def test_a_write_in_place_that_fails_leaves_the_old_text(tmp_path, folder_mode, linked):
    folder = tmp_path / "models"
    folder.mkdir()
    path = schema_file(folder / "schema.yml", OWN, 0o666)
    if linked:
        os.link(path, folder / "linked.yml")
    folder.chmod(folder_mode)
    as_user = bound_by_modes() if folder_mode == 0o555 else []
    script = SIZE_LIMITED.format(limit=len(SCHEMA.encode()) + 100)
    done = subprocess.run(
        [*as_user, sys.executable, "-c", script, "write-yaml", "--yaml-file-path", str(path),
         "--data", encoded({"modelName": "orders", "description": "long " * 200, "changes": {}})],
        capture_output=True, text=True, timeout=DEADLINE_SECONDS)

    assert done.returncode == 1 and "File too large" in done.stderr, done.stderr
    assert path.read_text() == SCHEMA
    assert sorted(os.listdir(folder)) == (["linked.yml", "schema.yml"] if linked else ["schema.yml"])
