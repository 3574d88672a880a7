"""tools/setup on a machine that lacks what it could use: it installs nothing outside the project."""
import os
import pathlib
import shutil
import subprocess

REPO = pathlib.Path(__file__).resolve().parents[2]
# The programs the script runs besides the environment's Python; ccache is not among them.
PROGRAMS = ["bash", "sh", "basename", "cat", "cut", "dirname", "env", "find", "mktemp", "rm", "sha256sum", "sort",
            "xargs"]
# Whatever installs on the machine itself: each only records that it was called.
INSTALLERS = ["apt-get", "apt", "sudo", "yum", "dnf"]


def fresh_project(tmp_path, python="exit 0"):
    """A project of the two tools scripts and empty sources, with an environment already made whose Python runs
    the given shell text, and a PATH of the programs the script needs; installers on it record their calls in
    `installer-calls`."""
    project = tmp_path / "project"
    (project / "tools").mkdir(parents=True)
    for script in ["setup", "steps.sh"]:
        shutil.copy(REPO / "tools" / script, project / "tools" / script)
    (project / "src").mkdir()
    (project / "src" / "module.cpp").write_text("")
    (project / "CMakeLists.txt").write_text("")
    (project / "pyproject.toml").write_text("")
    (project / ".venv" / "bin").mkdir(parents=True)
    (project / ".venv" / "bin" / "python").write_text(f"#!/bin/sh\n{python}\n")
    (project / ".venv" / "bin" / "python").chmod(0o755)

    path = tmp_path / "bin"
    path.mkdir()
    for program in PROGRAMS:
        (path / program).symlink_to(shutil.which(program))
    for installer in INSTALLERS:
        (path / installer).write_text(f'#!/bin/sh\necho "{installer} $*" >>{tmp_path / "installer-calls"}\n')
        (path / installer).chmod(0o755)
    return project, {**os.environ, "PATH": str(path)}


def run_setup(project, env):
    return subprocess.run(["bash", "tools/setup"], cwd=project, capture_output=True, text=True, timeout=120,
                          stdin=subprocess.DEVNULL, env=env)


def test_setup_installs_nothing_on_the_machine(tmp_path):
    done = run_setup(*fresh_project(tmp_path))
    assert done.returncode == 0, done.stderr
    calls = tmp_path / "installer-calls"
    assert not calls.exists(), calls.read_text()


def test_a_failed_build_fails_the_setup_and_shows_its_output(tmp_path):
    # The build's output passes through a progress filter: the build's status must still be the step's.
    failing_build = ('case "$*" in *"pip install -v"*) echo "[1/3] Building CXX object a.cpp.o";'
                     ' echo "a.cpp:1: error: expected a declaration"; exit 1;; esac')
    done = run_setup(*fresh_project(tmp_path, failing_build))
    assert done.returncode == 1
    assert "a.cpp:1: error: expected a declaration" in done.stderr
    assert done.stderr.rstrip().endswith("build: the extension (incremental, in build/) failed (status 1)")
