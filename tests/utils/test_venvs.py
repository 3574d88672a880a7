import inspect
import os
import subprocess

from zolvane.cli.utils.venvs import create_venv_and_run


def test_create_venv_and_run(tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    calls = []

    @create_venv_and_run
    def job(python, first, *, flag):
        """Runs in a venv."""
        calls.append((python, first, flag))
        return python

    assert (job.__name__, job.__doc__) == ("job", "Runs in a venv.")
    assert list(inspect.signature(job).parameters) == ["python", "first", "flag"]
    python = job("a", flag=True)
    assert calls == [(python, "a", True)]
    directory, rest = python.split("/bin/")
    assert rest == "python" and directory.startswith("tests/my_venv_") and directory[len("tests/my_venv_"):].isdigit()
    out = subprocess.run([python, "-m", "pip", "--version"], capture_output=True, text=True, check=True)
    assert "pip" in out.stdout

    second = job("b", flag=False)
    assert second != python
    assert sorted(os.listdir("tests")) == sorted(p.split("/")[1] for p in (python, second))
