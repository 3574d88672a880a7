"""tools/setup on a machine that lacks what it could use, with a stand-in for the environment's Python: it installs
nothing outside the project, and tells how it goes while the build says nothing."""
import os
import pathlib
import queue
import shutil
import subprocess
import threading

REPO = pathlib.Path(__file__).resolve().parents[2]
# The programs the script runs besides the environment's Python; ccache is not among them.
PROGRAMS = ["bash", "sh", "basename", "cat", "cut", "dirname", "env", "find", "mktemp", "mv", "rm", "sha256sum",
            "sleep", "sort", "xargs"]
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


def pass_lines(stream, lines):
    """Puts each line of the stream in the queue, then an empty one at its end."""
    for line in stream:
        lines.put(line)
    lines.put("")


def test_the_setup_reports_its_progress_while_the_build_prints_nothing(tmp_path):
    # A build that stops at each of its stages (a C++ file left to compile, the link, the install) until the test
    # lets it go on: the only lines then are the setup's own, which come from a timer.
    gates = [tmp_path / f"gate-{n}" for n in range(3)]
    for gate in gates:
        os.mkfifo(gate)
    build = ('case "$*" in *"pip install -v"*)'
             ' echo "[1/4] Building CXX object a.cpp.o"; read -r _ <{0};'
             ' echo "[2/4] Building CXX object b.cpp.o"; read -r _ <{1};'
             ' echo "[4/4] Linking CXX shared module zolvane.so"; read -r _ <{2};; esac').format(*gates)
    project, env = fresh_project(tmp_path, build)
    setup = subprocess.Popen(["bash", "tools/setup"], cwd=project, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
    lines = queue.Queue()
    threading.Thread(target=pass_lines, args=(setup.stderr, lines), daemon=True).start()
    try:
        for gate, progress in zip(gates, ["1 of 2 C++ files compiled", "2 of 2 C++ files compiled, linking",
                                          "linked, installing"]):
            expected = f"setup: build: the extension (incremental, in build/): {progress} ("
            line = None
            while line is None or not line.startswith(expected):
                # A bound should the line never come (a tick is due every 10 seconds), not a measure of time.
                line = lines.get(timeout=120)
                assert line, f"the setup ended before {expected!r}"
            with open(gate, "w") as release:
                release.write("go\n")
        assert setup.wait(timeout=120) == 0
    finally:
        setup.kill()
        setup.wait()
