"""Shared parts of the benchmarks: the cached dbt projects, the baselines' input and per-process measurement."""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from typing import Dict, List, Optional

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(BENCH_DIR)
CACHE_DIR = os.environ.get("ZOLVANE_BENCH_CACHE", os.path.join(BENCH_DIR, ".cache"))
DEV_BUILD = os.environ.get("ZOLVANE_BUILD_DIR", os.path.join(REPO_DIR, "build", "dev"))
MEMORY_DIR = "/dev/shm" if os.path.isdir("/dev/shm") else None


def python_env() -> Dict[str, str]:
    """Environment of the measured processes: the developer build when there is one, else the installed package."""
    env = dict(os.environ)
    if os.path.isdir(os.path.join(DEV_BUILD, "zolvane")):
        env["PYTHONPATH"] = os.pathsep.join(p for p in (DEV_BUILD, env.get("PYTHONPATH")) if p)
    return env


def zolvane_location() -> str:
    out = subprocess.run([sys.executable, "-c", "import zolvane; print(zolvane.__file__)"],
                         env=python_env(), capture_output=True, text=True)
    return out.stdout.strip() or "not importable: " + out.stderr.strip().splitlines()[-1]


# -- projects ----------------------------------------------------------------------------------------------------

def project_key() -> str:
    import dbt.version  # noqa: the dbt release shapes the artifacts, so it is part of the key

    with open(os.path.join(BENCH_DIR, "generate.py"), "rb") as fh:
        digest = hashlib.sha256(fh.read() + dbt.version.__version__.encode()).hexdigest()
    return digest[:12]


def dbt(project: str, *args: str) -> None:
    exe = os.path.join(os.path.dirname(sys.executable), "dbt")
    cmd = [exe, *args, "--project-dir", project, "--profiles-dir", project]
    res = subprocess.run(cmd, cwd=project, capture_output=True, text=True)
    if res.returncode != 0:
        sys.stderr.write(res.stdout[-4000:] + res.stderr[-4000:])
        raise SystemExit(f"dbt {' '.join(args)} failed in {project}")


def built_project(n: int) -> str:
    """The generated project of n models, seeded, run and documented; built once and kept in the cache."""
    path = os.path.join(CACHE_DIR, f"p{n}-{project_key()}")
    marker = os.path.join(path, ".built")
    if os.path.exists(marker):
        return path
    shutil.rmtree(path, ignore_errors=True)
    sys.path.insert(0, BENCH_DIR)
    from generate import write_project

    started = time.perf_counter()
    write_project(n, path)
    # Empty tables: the catalog needs the relations and their column types, not rows (joins of sample rows
    # would multiply through the layers).
    for step in (["seed"], ["run", "--empty"], ["docs", "generate"]):
        dbt(path, *step, "--threads", "8")
    open(marker, "w").close()
    print(f"# built project N={n} in {time.perf_counter() - started:.0f} s: {path}", flush=True)
    return path


def load_json(path: str):
    with open(path, "rb") as fh:
        return json.load(fh)


def in_child(function: str, *args: str):
    """`function(*args)` of this module, run in a child process, and its result (JSON) back. What a benchmark
    reads from large JSON files is read there: as Python objects in this process it would stay in its memory, and
    wait4 counts the memory a process had when it started a child in that child's peak."""
    code = (f"import json, sys; sys.path.insert(0, {BENCH_DIR!r}); import harness; "
            f"print(json.dumps(harness.{function}(*sys.argv[1:])))")
    done = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"{function} failed:\n" + done.stderr[-3000:])
    return json.loads(done.stdout)


def model_ids(project: str) -> List[str]:
    return in_child("read_model_ids", project)


def read_model_ids(project: str) -> List[str]:
    manifest = load_json(os.path.join(project, "target", "manifest.json"))
    return [k for k, v in manifest["nodes"].items() if v["resource_type"] == "model"]


def baseline_input(project: str) -> str:
    """One JSON file with what the baselines need: every model's compiled SQL and output columns, and the
    catalog's columns as a nested database -> schema -> table mapping. Written once, outside any timing."""
    path = os.path.join(project, "baseline_input.json")
    return path if os.path.exists(path) else in_child("write_baseline_input", project, path)


def write_baseline_input(project: str, path: str) -> str:
    manifest = load_json(os.path.join(project, "target", "manifest.json"))
    catalog = load_json(os.path.join(project, "target", "catalog.json"))
    schema: Dict[str, Dict[str, Dict[str, Dict[str, str]]]] = {}
    columns: Dict[str, List[str]] = {}
    for part in ("nodes", "sources"):
        for uid, rec in catalog[part].items():
            meta = rec["metadata"]
            cols = {c.lower(): str(v["type"]).lower() for c, v in rec["columns"].items()}
            schema.setdefault(meta["database"], {}).setdefault(meta["schema"], {})[meta["name"]] = cols
            columns[uid] = list(cols)
    models = []
    for uid, node in manifest["nodes"].items():
        if node["resource_type"] != "model":
            continue
        with open(os.path.join(project, "target", "compiled", node["package_name"], node["original_file_path"])) as fh:
            models.append({"id": uid, "sql": fh.read(), "columns": columns.get(uid, [])})
    with open(path, "w") as fh:
        json.dump({"dialect": "duckdb", "schema": schema, "models": models}, fh)
    return path


# -- measurement -------------------------------------------------------------------------------------------------

@dataclass
class Run:
    wall: float  # seconds
    rss_mb: float  # peak resident set (wait4: the process's own, or a descendant's if one was larger)
    out: str  # path of its standard output
    all_mb: float = 0.0  # peak proportional set size of the process and all its descendants together
    child_mb: float = 0.0  # peak resident set of the largest descendant (0 without descendants)
    cpu: float = 0.0  # seconds of CPU of the process and its descendants
    others: float = 0.0  # cores kept busy by everything else on the machine meanwhile, on average


def busy_seconds() -> float:
    """CPU seconds all cores have spent busy since boot (/proc/stat; idle and I/O wait left out)."""
    with open("/proc/stat") as fh:
        fields = [int(v) for v in fh.readline().split()[1:]]
    user, nice, system, _idle, _iowait, irq, softirq, steal = fields[:8]
    return (user + nice + system + irq + softirq + steal) / os.sysconf("SC_CLK_TCK")


def descendants(pid: int) -> List[int]:
    """The processes below `pid`, found through the parent ids of /proc/*/stat."""
    parents: Dict[int, int] = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as fh:
                    parents[int(entry)] = int(fh.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
    found, frontier = [], [pid]
    while frontier:
        below = [child for child, parent in parents.items() if parent in frontier]
        found += below
        frontier = below
    return found


def memory_kb(pid: int) -> Dict[str, int]:
    """Pss (smaps_rollup) and peak RSS (VmHWM) of a process in kB; empty when it is gone."""
    found: Dict[str, int] = {}
    for name, keys in ((f"/proc/{pid}/smaps_rollup", ("Pss",)), (f"/proc/{pid}/status", ("VmHWM",))):
        try:
            with open(name) as fh:
                for line in fh:
                    key, _, value = line.partition(":")
                    if key in keys:
                        found[key] = int(value.split()[0])
        except (OSError, ValueError):
            return {}
    return found


class TreeSampler:
    """Samples a process tree's memory every `interval` seconds: the peak of the summed PSS (pages shared between
    the processes count once, split among them) and each descendant's peak RSS (VmHWM, exact while the
    descendant lives at a sample)."""

    def __init__(self, pid: int, interval: float = 0.1):
        import threading

        self.pid, self.interval = pid, interval
        self.peak_pss_kb, self.child_rss_kb = 0, {}
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        while not self.done.is_set():
            children = descendants(self.pid)
            total = memory_kb(self.pid).get("Pss", 0)
            for child in children:
                mem = memory_kb(child)
                total += mem.get("Pss", 0)
                self.child_rss_kb[child] = max(self.child_rss_kb.get(child, 0), mem.get("VmHWM", 0))
            self.peak_pss_kb = max(self.peak_pss_kb, total)
            self.done.wait(self.interval)

    def stop(self) -> None:
        self.done.set()
        self.thread.join()


def measure(cmd: List[str], env: Optional[Dict[str, str]] = None, cwd: Optional[str] = None) -> Run:
    """Runs one command as its own process: wall time, its peak RSS (wait4, not the harness's other children),
    the sampled memory of its process tree, its CPU time and how busy the rest of the machine was meanwhile."""
    # The output goes to memory when the machine has a memory file system: a caller reads it from a pipe, while a
    # file on disk would time the disk (writing the 160 MB of a 10,000-model lineage back took 4 s here).
    out = tempfile.NamedTemporaryFile(prefix="zolvane-bench-", suffix=".out", delete=False, dir=MEMORY_DIR)
    err = tempfile.TemporaryFile()
    started, busy = time.perf_counter(), busy_seconds()
    proc = subprocess.Popen(cmd, stdout=out, stderr=err, env=env, cwd=cwd)
    sampler = TreeSampler(proc.pid)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - started
    busy = busy_seconds() - busy
    sampler.stop()
    proc.returncode = os.waitstatus_to_exitcode(status)
    out.close()
    if proc.returncode != 0:
        err.seek(0)
        sys.stderr.write(err.read().decode(errors="replace")[-4000:])
        raise SystemExit(f"failed ({proc.returncode}): {' '.join(cmd[:6])} ...")
    rss = usage.ru_maxrss / 1024.0
    cpu = usage.ru_utime + usage.ru_stime
    return Run(wall, rss, out.name, all_mb=max(sampler.peak_pss_kb / 1024.0, 0.0),
               child_mb=max(sampler.child_rss_kb.values(), default=0) / 1024.0, cpu=cpu,
               others=max(busy - cpu, 0.0) / wall)


def lineage_summary(path: str) -> dict:
    """What the `lineage` output in the file `path` holds: column nodes, edges and error records by type."""
    with open(path) as fh:
        envelope = json.load(fh)
    if not envelope["success"]:
        raise SystemExit("zolvane lineage failed: " + envelope["stderr"][:2000])
    out = envelope["stdout"]
    kinds: dict = {}
    for err in out["errors"]:
        kinds[err["type"]] = kinds.get(err["type"], 0) + 1
    return {"column_nodes": len(out["lineage"]["nodes"]), "edges": len(out["lineage"]["links"]), "errors": kinds}


def timed(cmd: List[str], env: Optional[Dict[str, str]] = None) -> float:
    """Wall time of one run whose output is not needed."""
    run = measure(cmd, env)
    os.unlink(run.out)
    return run.wall


class SinkServer:
    """A local HTTP endpoint that accepts anything, so that the measured command's usage event goes nowhere."""

    def __enter__(self) -> str:
        import http.server
        import threading

        class Sink(http.server.BaseHTTPRequestHandler):
            def _ok(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.end_headers()
                self.wfile.write(b"{}")

            do_GET = do_POST = _ok

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Sink)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def __exit__(self, *exc) -> None:
        self.server.shutdown()
        self.server.server_close()
