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


def test_setup_installs_nothing_on_the_machine(tmp_path):
    project = tmp_path / "project"
    (project / "tools").mkdir(parents=True)
    for script in ["setup", "steps.sh"]:
        shutil.copy(REPO / "tools" / script, project / "tools" / script)
    (project / "src").mkdir()
    (project / "src" / "module.cpp").write_text("")
    (project / "CMakeLists.txt").write_text("")
    (project / "pyproject.toml").write_text("")
    # An environment already made, whose Python does whatever it is asked.
    (project / ".venv" / "bin").mkdir(parents=True)
    (project / ".venv" / "bin" / "python").write_text("#!/bin/sh\nexit 0\n")
    (project / ".venv" / "bin" / "python").chmod(0o755)

    path = tmp_path / "bin"
    path.mkdir()
    for program in PROGRAMS:
        (path / program).symlink_to(shutil.which(program))
    calls = tmp_path / "installer-calls"
    for installer in INSTALLERS:
        (path / installer).write_text(f'#!/bin/sh\necho "{installer} $*" >>{calls}\n')
        (path / installer).chmod(0o755)

    done = subprocess.run(["bash", "tools/setup"], cwd=project, capture_output=True, text=True, timeout=120,
                          stdin=subprocess.DEVNULL, env={**os.environ, "PATH": str(path)})
    assert done.returncode == 0, done.stderr
    assert not calls.exists(), calls.read_text()
