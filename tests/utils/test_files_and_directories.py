import functools
import inspect
import os
import stat
import subprocess
import sys

import orjson
import pytest

from zolvane.cli.utils import files_and_directories as fd
from zolvane.cli.utils.files_and_directories import (
    adjust_path,
    cd,
    escape_path_for_os,
    load_orjson,
    preserve_directory_state,
    preserve_file_state,
    save_orjson,
)


# --- JSON artifacts ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, written",
    [
        ({}, b"{}"),
        ({"a": 1, "b": [True, None]}, b'{"a":1,"b":[true,null]}'),
        ({"name": "Müller café"}, '{"name":"Müller café"}'.encode()),
    ],
)
def test_save_writes_compact_utf8_json(tmp_path, value, written):
    path = tmp_path / "a.json"
    assert save_orjson(str(path), value) is None
    assert path.read_bytes() == written


def test_round_trip_keeps_member_order(tmp_path):
    path = str(tmp_path / "manifest.json")
    doc = {"z": {"y": 1, "a": [1.5, "x"]}, "nodes": {"model.b": {}, "model.a": {"é": None}}}
    save_orjson(path, doc)
    loaded = load_orjson(path)
    assert loaded == doc
    assert list(loaded) == ["z", "nodes"] and list(loaded["nodes"]) == ["model.b", "model.a"]


def test_unserialisable_value_leaves_file_untouched(tmp_path):
    path = tmp_path / "catalog.json"
    path.write_bytes(b'{"keep": true}')
    with pytest.raises(orjson.JSONEncodeError):
        save_orjson(str(path), {1: "not a text key"})
    assert path.read_bytes() == b'{"keep": true}'


@pytest.mark.parametrize("content", [b"", b"{", b"{'a': 1}", b"[1,]"])
def test_load_rejects_malformed_json(tmp_path, content):
    path = tmp_path / "bad.json"
    path.write_bytes(content)
    with pytest.raises(orjson.JSONDecodeError):
        load_orjson(str(path))


def test_load_missing_file_raises(tmp_path):
    with pytest.raises(FileNotFoundError):
        load_orjson(str(tmp_path / "missing.json"))


def test_artifacts_are_utf8_whatever_the_locale(tmp_path):
    # dbt writes UTF-8; a process with an ASCII locale must still read and write it.
    path = tmp_path / "run_results.json"
    path.write_bytes('{"msg":"Fehler in Straße ✓"}'.encode())
    script = (
        "import sys; from zolvane.cli.utils.files_and_directories import load_orjson, save_orjson\n"
        "d = load_orjson(sys.argv[1]); d['more'] = '\\u00fc'; save_orjson(sys.argv[1], d)\n"
    )
    env = dict(os.environ, LC_ALL="C", LANG="C", PYTHONUTF8="0", PYTHONIOENCODING="ascii")
    subprocess.run([sys.executable, "-c", script, str(path)], check=True, env=env)
    assert orjson.loads(path.read_bytes()) == {"msg": "Fehler in Straße ✓", "more": "ü"}


# --- paths and working directory ------------------------------------------------------------------------


def test_adjust_path(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.chdir(tmp_path)
    cases = {
        "~": str(tmp_path / "home"),
        "~/proj/": str(tmp_path / "home" / "proj"),
        ".": str(tmp_path),
        "a/./b/../c": str(tmp_path / "a" / "c"),
        "/x//y/./z/": "/x/y/z",
        "/..": "/",
        "~no_such_user_zz/p": str(tmp_path / "~no_such_user_zz" / "p"),
    }
    assert {p: adjust_path(p) for p in cases} == cases


def test_escape_path_for_os_is_identity():
    path = 'C:\\dir with "quotes"/it\'s'
    assert escape_path_for_os(path) is path


def test_cd_restores_directory_on_every_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "outer" / "inner").mkdir(parents=True)
    with cd("outer") as given:
        assert given is None
        assert os.getcwd() == str(tmp_path / "outer")
        with cd("inner"):  # relative to the outer block's directory
            assert os.getcwd() == str(tmp_path / "outer" / "inner")
        assert os.getcwd() == str(tmp_path / "outer")
    assert os.getcwd() == str(tmp_path)

    error = ValueError("boom")
    with pytest.raises(ValueError) as caught:
        with cd("outer"):
            raise error
    assert caught.value is error
    assert os.getcwd() == str(tmp_path)

    with pytest.raises(FileNotFoundError):
        with cd("missing"):
            pytest.fail("block must not run")
    assert os.getcwd() == str(tmp_path)


def test_cd_failing_to_return_replaces_the_passing_error(tmp_path, monkeypatch):
    start = tmp_path / "start"
    start.mkdir()
    monkeypatch.chdir(start)
    with pytest.raises(FileNotFoundError) as caught:
        with cd(str(tmp_path)):
            start.rmdir()
            raise ValueError("inner")
    assert isinstance(caught.value.__context__, ValueError)
    os.chdir(tmp_path)


# --- state preservation ---------------------------------------------------------------------------------


def snapshot(root):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            content = open(full, "rb").read() if os.path.isfile(full) else None
            out[os.path.relpath(full, root)] = (stat.S_IMODE(st.st_mode), st.st_mtime_ns, content)
    return out


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "proj"
    (root / "sub").mkdir(parents=True)
    (root / "keep.txt").write_text("keep")
    (root / "sub" / "change.txt").write_text("old")
    (root / "gone.txt").write_text("gone")
    os.chmod(root / "keep.txt", 0o640)
    os.utime(root / "sub" / "change.txt", ns=(1_000_000_000, 1_000_000_000))
    return root


def vandalise(root):
    (root / "new.txt").write_text("new")
    (root / "sub" / "change.txt").write_text("changed")
    (root / "gone.txt").unlink()
    return "result"


@pytest.mark.parametrize("trailing", ["", "/", "//"])
@pytest.mark.parametrize("fails", [False, True])
def test_directory_is_restored(tree, trailing, fails):
    before = snapshot(tree)

    @preserve_directory_state(str(tree) + trailing)
    def work(root, *, fail):
        vandalise(root)
        if fail:
            raise KeyError("failed")
        return "result"

    if fails:
        with pytest.raises(KeyError):
            work(tree, fail=True)
    else:
        assert work(tree, fail=False) == "result"
    assert snapshot(tree) == before
    assert sorted(os.listdir(tree.parent)) == ["proj"]  # no backup left beside it


def test_directory_backup_lands_in_working_directory_for_bare_name(tree, monkeypatch):
    monkeypatch.chdir(tree.parent)
    seen = []

    @preserve_directory_state("proj")
    def work():
        seen.extend(n for n in os.listdir(".") if n.startswith("zolvane_backup_"))
        (tree / "keep.txt").write_text("x")

    work()
    assert len(seen) == 1
    assert (tree / "keep.txt").read_text() == "keep"
    assert sorted(os.listdir(tree.parent)) == ["proj"]


def test_directory_symlink_comes_back_as_copy(tree):
    (tree / "link.txt").symlink_to(tree / "keep.txt")
    preserve_directory_state(str(tree))(lambda: None)()
    assert not (tree / "link.txt").is_symlink()
    assert (tree / "link.txt").read_text() == "keep"


def test_directory_existing_backup_name_fails_before_the_call(tree, monkeypatch):
    monkeypatch.setattr(fd.time, "time_ns", lambda: 42)
    (tree.parent / "zolvane_backup_42").mkdir()
    called = []
    with pytest.raises(FileExistsError):
        preserve_directory_state(str(tree))(lambda: called.append(1))()
    assert called == []


@pytest.mark.parametrize(
    "before, after, left",
    [
        ("a: 1\n", "a: 1\n", "a: 1\n"),  # unchanged: not written, so the modification time stays
        ("a: 1\n", "a: 2\n", "a: 1\n"),  # changed: written back
        ("a: 1\n", None, None),  # deleted: stays deleted
        (None, "new\n", None),  # created by the call: removed again, as there was no file before
        (None, None, None),
    ],
)
def test_file_state(tmp_path, before, after, left):
    path = tmp_path / "profiles.yml"
    if before is not None:
        path.write_text(before)
        os.utime(path, ns=(5_000_000_000, 5_000_000_000))

    @preserve_file_state(str(path))
    def call():
        if after is None:
            path.unlink(missing_ok=True)
        elif after != before:
            path.write_text(after)
        return "done"

    assert call() == "done"
    assert (path.read_text() if path.exists() else None) == left
    if before is not None and before == after:
        assert path.stat().st_mtime_ns == 5_000_000_000


def test_file_state_failure_keeps_change(tmp_path):
    path = tmp_path / "f.txt"
    path.write_text("before")

    @preserve_file_state(str(path))
    def fail():
        path.write_text("after")
        raise RuntimeError("x")

    with pytest.raises(RuntimeError):
        fail()
    assert path.read_text() == "after"


def test_file_state_compares_decoded_text(tmp_path):
    path = tmp_path / "f.txt"
    path.write_bytes(b"a\nb\n")
    preserve_file_state(str(path))(lambda: path.write_bytes(b"a\r\nb\r\n"))()
    assert path.read_bytes() == b"a\r\nb\r\n"  # equal once read as text: left alone
    path.write_bytes(b"a\r\nb\r\n")
    preserve_file_state(str(path))(lambda: path.write_bytes(b"other"))()
    assert path.read_bytes() == b"a\nb\n"


@pytest.mark.parametrize("factory", [preserve_directory_state, preserve_file_state])
def test_wrappers_take_over_identity(tmp_path, factory):
    def target(a, b=2, *, c: int = 3) -> int:
        """Adds."""
        return a + b + c

    target.marker = "m"
    decorator = factory(str(tmp_path))
    assert str(inspect.signature(decorator)) == "(func)"
    wrapped = decorator(target)
    assert (wrapped.__name__, wrapped.__qualname__, wrapped.__doc__, wrapped.marker) == (
        "target",
        target.__qualname__,
        "Adds.",
        "m",
    )
    assert wrapped.__wrapped__ is target
    assert wrapped.__module__ == __name__
    assert inspect.signature(wrapped) == inspect.signature(target)
    # C++ functions wrap the same way, and wrappers chain back to the innermost function.
    twice = decorator(decorator(adjust_path))
    assert twice.__name__ == "adjust_path"
    assert inspect.unwrap(twice) is adjust_path
    assert str(inspect.signature(twice)) == "(path: str) -> str"
    assert functools.wraps(twice)(lambda: None).__wrapped__ is twice
