import inspect
import os
import subprocess

from zolvane.cli.utils import venvs
from zolvane.cli.utils.venvs import create_venv_and_run


def test_function_runs_with_the_interpreter_of_a_new_venv(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)

    @create_venv_and_run
    def job(python):
        """Runs in a venv."""
        return python

    assert (job.__name__, job.__doc__) == ("job", "Runs in a venv.")
    python = job()
    directory, rest = python.split("/bin/")
    assert rest == "python" and directory.startswith("tests/my_venv_") and directory[len("tests/my_venv_"):].isdigit()
    out = subprocess.run([python, "-m", "pip", "--version"], capture_output=True, text=True, check=True)
    assert "pip" in out.stdout


def test_arguments_follow_the_interpreter_and_every_call_gets_its_own_venv(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    made = []
    monkeypatch.setattr(venvs.venv, "create", lambda path, with_pip: made.append((path, with_pip)) or os.makedirs(path))
    calls = []

    @create_venv_and_run
    def job(python, first, second=None, *, flag):
        calls.append((python, first, second, flag))

    assert list(inspect.signature(job).parameters) == ["python", "first", "second", "flag"]
    job("a", "b", flag=True)
    job("c", flag=False)
    (d1, pip1), (d2, pip2) = made
    assert pip1 and pip2 and d1 != d2
    assert calls == [(f"{d1}/bin/python", "a", "b", True), (f"{d2}/bin/python", "c", None, False)]
    assert sorted(os.listdir("tests")) == sorted(d.split("/")[1] for d in (d1, d2))
