import sys
import types

import pytest

from zolvane.cli.utils.packages import (
    PREVENT_SKIPPING_ON_ERROR,
    fix_imports,
    prevent_skipping_on_error_from,
    prevent_skpping_on_error_to,
    reverse_fix_imports,
)


@pytest.fixture
def modules(tmp_path, monkeypatch):
    """Writes importable modules into a temporary directory on sys.path; returns their files."""
    monkeypatch.syspath_prepend(str(tmp_path))
    created = []

    def make(name, text):
        path = tmp_path / f"{name}.py"
        path.write_text(text)
        created.append(name)
        return path

    yield make
    for name in created:
        sys.modules.pop(name, None)


def test_rewrite_and_restore(modules):
    first = modules("zv_patch_first", "A = 'alpha'\nB = 'beta'\n")
    second = modules("zv_patch_second", "C = 'gamma'\n")
    helper = fix_imports({
        # The second pair applies to what the first left.
        "zv_patch_first": [("alpha", "delta"), ("delta", "epsilon")],
        "zv_patch_second": [("not there", "x")],
    })
    assert first.read_text() == "A = 'epsilon'\nB = 'beta'\n"
    assert second.read_text() == "C = 'gamma'\n"
    assert helper == {
        "zv_patch_first": (str(first), "A = 'alpha'\nB = 'beta'\n"),
        "zv_patch_second": (str(second), "C = 'gamma'\n"),
    }
    second.unlink()  # gone at restore time: passed over, not recreated
    reverse_fix_imports(helper)
    assert first.read_text() == "A = 'alpha'\nB = 'beta'\n"
    assert not second.exists()


def test_module_without_origin_is_passed_over(modules):
    path = modules("zv_patch_no_origin", "X = 1\n")
    import zv_patch_no_origin

    zv_patch_no_origin.__spec__ = None
    assert fix_imports({"zv_patch_no_origin": [("1", "2")]}) == {}
    assert path.read_text() == "X = 1\n"


def test_failure_midway_puts_rewritten_files_back(modules, monkeypatch):
    first = modules("zv_patch_ok", "A = 1\n")
    monkeypatch.setitem(sys.modules, "zv_patch_sourceless", types.ModuleType("zv_patch_sourceless"))
    with pytest.raises(TypeError):
        fix_imports({"zv_patch_ok": [("1", "2")], "zv_patch_sourceless": []})
    assert first.read_text() == "A = 1\n"


def test_import_failure_touches_nothing(modules):
    first = modules("zv_patch_untouched", "A = 1\n")
    with pytest.raises(ModuleNotFoundError):
        fix_imports({"zv_patch_untouched": [("1", "2")], "zv_patch_missing_module": []})
    assert first.read_text() == "A = 1\n"


def test_prevent_skipping_patch():
    assert PREVENT_SKIPPING_ON_ERROR == {
        "dbt.task.runnable": [(prevent_skipping_on_error_from, prevent_skpping_on_error_to)]}
    assert (len(prevent_skipping_on_error_from), len(prevent_skpping_on_error_to)) == (183, 189)
    commented = [line.strip() for line in prevent_skpping_on_error_to.splitlines()[1:]]
    original = [line.strip() for line in prevent_skipping_on_error_from.splitlines()[1:]]
    assert commented == ["# " + original[0], "#     " + original[1], "#     " + original[2]]
