"""dbt's files written whole: python -c START TEXT TARGET_FOLDER CHANNEL DBT_PROGRAM [ARGUMENT ...]

dbt writes its artifacts (manifest.json, run_results.json, catalog.json, partial_parse.msgpack, compiled SQL) over
the former files: a reader at that moment, or a stop, would find one cut. Inside dbt's modules that open them, a
file of the target folder opened for writing is written instead as a new hidden file beside it,
".<name>.<clock>.zolvane.tmp", which its writer holds a lock on (flock) until it has taken the former file's place,
once dbt closed it having written everything, or is gone (a failure or an interrupt meanwhile). A writer killed
outright leaves it unlocked, for the next command to remove. catalog.json, which dbt writes even when building it
failed (empty, listing the errors), waits beside the former one until dbt's verdict: it takes its place only when
the run succeeded. What dbt writes, and where, is otherwise unchanged.

DuckDB lets one process at a time open a database file for writing, as dbt-duckdb opens the profile's own and the
files it attaches, while several may read one that none writes: the lock of each such file (a hidden file beside the
file itself, whichever name the profile gives it: ".<name>.zolvane.lock"; shared for a file attached read-only) is
taken as dbt first opens them, all in one order, waiting while another command of ours holds one, and held until
the run ends. A run that opens no database file (parse, ls, a compile that queries nothing) takes none.

The command runs dbt in its own process with `DbtWrites`, taking the lock itself; as a program, this text runs the
Python program DBT_PROGRAM (the `dbt` that PATH names) the same way, as dbt's child, and dbt's exit status is its
verdict: the command takes each lock for it when the child names the file on CHANNEL ("REQUEST,ANSWER", the
descriptors of two pipes; empty for none). `dbt_command` tells how a dbt child starts so.
"""
import fcntl
import io
import os
import re
import stat
import sys
import time

# dbt's modules that open the files of its target folder: the artifacts' writer and reader (dbt_common's from 1.8
# on), the parser (partial_parse.msgpack) and the compiler (graph.gpickle, graph_summary.json, compiled SQL).
OPENERS = ("dbt_common.clients.system", "dbt.clients.system", "dbt.parser.manifest", "dbt.compilation")
# dbt-duckdb's module whose `Environment.initialize_db` opens the database file.
DATABASE_OPENER = "dbt.adapters.duckdb.environments"
HELD = "catalog.json"
NEW_FILE_SUFFIX = ".zolvane.tmp"
NAME_BYTES = 255  # the longest file name a file system takes


def _remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass  # removed by another run meanwhile


def _hidden_name(name, tail):
    """".<name><tail>", within the longest name a file system takes: a long `name` gives up its end (never part of
    a character) to `tail`."""
    tail = os.fsencode(tail)
    stem = os.fsencode(name)
    cut = min(len(stem), NAME_BYTES - 1 - len(tail))
    while 0 < cut < len(stem) and stem[cut] & 0xC0 == 0x80:  # a continuation byte of UTF-8
        cut -= 1
    return os.fsdecode(b"." + stem[:cut] + tail)


def _new_file_name(name):
    """The name of a new file beside the file `name`: ".<name>.<clock>.zolvane.tmp"."""
    return _hidden_name(name, f".{time.time_ns()}{NEW_FILE_SUFFIX}")


def database_lock_file(database):
    """The lock file of the database file `database`: ".<name>.zolvane.lock" beside it."""
    folder, name = os.path.split(database)
    return os.path.join(folder, _hidden_name(name, ".zolvane.lock"))


def _opens_a_file(path):
    """Whether dbt-duckdb's `path` names a file of this machine: not ":memory:", nor a service's ("md:...")."""
    return isinstance(path, str) and not path.startswith(":") and not re.match(r"[A-Za-z][A-Za-z0-9+.-]*:", path)


def _database_files(creds):
    """The DuckDB files that dbt-duckdb opens for the profile `creds`, each as (real path, read-only), in the one
    order every run takes their locks in, so that two runs never wait for each other: the profile's own file and
    the DuckDB files it attaches (a file opened both ways counts as opened for writing)."""
    files = {}

    def add(path, read_only):
        if _opens_a_file(path):
            real = os.path.realpath(os.path.expanduser(path))  # as DuckDB reads "~"
            files[real] = files.get(real, True) and read_only

    add(getattr(creds, "path", None), False)
    for attachment in getattr(creds, "attach", None) or ():
        if (getattr(attachment, "type", None) or "duckdb").lower() == "duckdb":
            add(getattr(attachment, "path", None), bool(getattr(attachment, "read_only", False)))
    return sorted(files.items())


def create_beside(final):
    """A new file for `final`, open for writing and locked, its folder made when missing: readable by its owner
    alone while it is written when it replaces a file (its text may be a secret until it has the former file's
    bits)."""
    folder, name = os.path.split(final)
    # a target/ that links to a folder not made yet: dbt's mkdir of the link's name leaves that folder unmade
    os.makedirs(folder, exist_ok=True)
    mode = 0o600 if os.path.lexists(final) else 0o666
    while True:
        temp = os.path.join(folder, _new_file_name(name))
        try:
            fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
        except FileExistsError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
        except OSError:
            return fd, temp  # no locks on this file system: nobody takes it for an abandoned file there either
        if os.fstat(fd).st_nlink > 0:
            return fd, temp
        os.close(fd)  # taken for an abandoned file between its making and the lock


def put_in_place(fd, temp, final):
    try:
        try:
            os.fchmod(fd, stat.S_IMODE(os.stat(final).st_mode))
        except FileNotFoundError:
            pass
        os.replace(temp, final)
    except BaseException:
        _remove(temp)
        raise


class WholeFile:
    """A file that dbt writes: its stream's attributes, with a close that puts it in place."""

    def __init__(self, writes, stream, temp, final, held, name):
        self._writes, self._stream, self._temp, self._final, self._kept_back = writes, stream, temp, final, held
        self.write = stream.write  # dbt's JSON writer calls it once per piece
        self.name = name

    def __enter__(self):
        return self

    def __exit__(self, kind, *_):
        self._finish(kind is None)
        return False

    def close(self):
        self._finish(True)

    def __getattr__(self, name):
        return getattr(self._stream, name)

    def _finish(self, wrote_all):
        if self._temp is not None:
            temp, self._temp = self._temp, None
            self._writes._closed(self._stream, temp, self._final, wrote_all, self._kept_back)


class DbtWrites:
    """For the length of a `with` block, dbt's modules write the files of `folder` whole; `read(path, opened)`,
    when given, reads one of them that dbt opens for reading (`opened()` opens it as dbt asked) and returns its
    content. `settle(succeeded)` gives dbt's verdict on the held catalog. `hold_database(path, read_only)`, when
    given, takes the lock of the database file `path` before dbt first opens it, and returns what lets it go at the
    block's end (or None)."""

    def __init__(self, folder, read=None, hold_database=None):
        self._folder = os.path.realpath(folder)
        self._read = read
        self._held = None  # (stream, new file, final path) of the catalog written last
        self._open = self.open
        self._shadowed = []
        self._hold_database = hold_database
        self._adapted = OPENERS + ((DATABASE_OPENER,) if hold_database else ())
        self._databases = {}  # the database files held, and what lets each go
        self._environment = None  # (class, its own initialize_db) while dbt-duckdb's opening is guarded

    def __enter__(self):
        for name in self._adapted:
            if name in sys.modules:
                self._adapt(sys.modules[name])
        sys.meta_path.insert(0, self)
        return self

    def __exit__(self, *_):
        sys.meta_path.remove(self)
        for names in self._shadowed:
            names.pop("open", None)
        self._shadowed.clear()
        if self._environment is not None:
            environment, opening = self._environment
            environment.initialize_db = opening
            self._environment = None
        databases, self._databases = self._databases, {}
        for let_go in databases.values():
            if let_go is not None:
                let_go()
        return False

    def settle(self, succeeded):
        """Puts the catalog dbt wrote in place when the run `succeeded`; otherwise it goes."""
        self._release(succeeded)

    # A finder in front of the others: a module of OPENERS imported during the run gets `open` as it loads, and
    # dbt-duckdb's environments their guarded opening of the database file.
    def find_spec(self, fullname, path, target=None):
        if fullname not in self._adapted:
            return None
        for finder in sys.meta_path[sys.meta_path.index(self) + 1:]:
            spec = getattr(finder, "find_spec", lambda *_: None)(fullname, path, target)
            if spec is not None:
                if spec.loader is not None:
                    spec.loader = _ShadowingLoader(spec.loader, self)
                return spec
        return None

    def _adapt(self, module):
        if module.__name__ == DATABASE_OPENER:
            self._guard_database(module)
            return
        names = vars(module)
        if "open" not in names:  # else a caller's own, which keeps its say
            names["open"] = self._open
            self._shadowed.append(names)

    def _guard_database(self, module):
        environment = getattr(module, "Environment", None)
        opening = vars(environment).get("initialize_db") if isinstance(environment, type) else None
        if not isinstance(opening, classmethod) or self._environment is not None:
            return  # a dbt-duckdb that opens it elsewhere: DuckDB tells when another process holds the file
        writes = self

        def initialize_db(cls, creds, *args, **kwargs):
            writes._hold(creds)
            return opening.__func__(cls, creds, *args, **kwargs)

        self._environment = (environment, opening)
        environment.initialize_db = classmethod(initialize_db)

    def _hold(self, creds):
        for path, read_only in _database_files(creds):
            if path not in self._databases:  # dbt-duckdb opens the files again after closing them, in the same run
                self._databases[path] = self._hold_database(path, read_only)

    def open(self, file, mode="r", *args, **kwargs):
        if not isinstance(file, (str, bytes, os.PathLike)) or not isinstance(mode, str):
            return open(file, mode, *args, **kwargs)
        named = os.path.abspath(os.fsdecode(file))
        folder = os.path.realpath(os.path.dirname(named))
        if folder != self._folder and not folder.startswith(self._folder + os.sep):
            return open(file, mode, *args, **kwargs)
        final = os.path.realpath(named)  # a symbolic link stays one: the file it leads to is replaced
        if "w" in mode and not set("ax+") & set(mode):
            return self._open_whole(final, os.path.basename(named) == HELD, file, mode, args, kwargs)
        if set("wax+") & set(mode):
            return open(file, mode, *args, **kwargs)
        if self._held is not None and self._held[2] == final:
            # dbt reads back the catalog it wrote (docs generate --static): this run's own, whole
            return open(self._held[1], mode, *args, **kwargs)
        if self._read is None:
            return open(file, mode, *args, **kwargs)
        content = self._read(file, lambda: open(file, mode, *args, **kwargs))
        return (io.BytesIO if isinstance(content, bytes) else io.StringIO)(content)

    def _open_whole(self, final, held, name, mode, args, kwargs):
        fd, temp = create_beside(final)
        try:
            stream = open(fd, mode, *args, **kwargs)
        except BaseException:
            os.close(fd)
            _remove(temp)
            raise
        return WholeFile(self, stream, temp, final, held, name)

    def _closed(self, stream, temp, final, wrote_all, keep_back):
        held = False
        try:
            stream.flush()
            if not wrote_all:
                _remove(temp)
            elif keep_back:
                self._release(False)  # written again
                self._held, held = (stream, temp, final), True
            else:
                put_in_place(stream.fileno(), temp, final)
        except BaseException:
            _remove(temp)
            raise
        finally:
            if not held:
                stream.close()  # last: its descriptor holds the new file's lock

    def _release(self, keep):
        if self._held is None:
            return
        (stream, temp, final), self._held = self._held, None
        try:
            if keep:
                put_in_place(stream.fileno(), temp, final)
            else:
                _remove(temp)
        finally:
            stream.close()


class _ShadowingLoader:
    """A module's own loader, which gives the module dbt's `open` once it has run."""

    def __init__(self, loader, writes):
        self._loader, self._writes = loader, writes

    def create_module(self, spec):
        return self._loader.create_module(spec)

    def exec_module(self, module):
        self._loader.exec_module(module)
        self._writes._adapt(module)

    def __getattr__(self, name):
        return getattr(self._loader, name)


def _interpreter(program):
    """The Python interpreter that runs the script `program`, with the option its first line gives it, as a list;
    None when `program` is no Python script (a shell script, a binary) or cannot be read."""
    try:
        with open(program, "rb") as script:
            first, second = script.readline(256), script.readline(1024)
    except OSError:
        return None
    if not first.startswith(b"#!"):
        return None
    words = first[2:].decode(errors="replace").strip().split(None, 1)
    # pip's launcher where the interpreter's path is too long for a first line: '''exec' "PATH" "$0" "$@"
    launcher = re.match(r"'''exec' (\"[^\"]+\"|\S+) \"\$0\"", second.decode(errors="replace"))
    if words and os.path.basename(words[0]) == "sh" and launcher:
        words = [launcher.group(1).strip('"')]
    if not words:
        return None
    runs = words[-1] if os.path.basename(words[0]) == "env" else words[0]  # #!/usr/bin/env python3
    return words if re.fullmatch(r"python[0-9.]*", os.path.basename(runs)) else None


# What the script's interpreter is given to run first, in words that Python 2 reads too: this file's text (its
# first argument) where the interpreter runs it (Python 3.7 on), else the script itself in its place, as plain dbt
# runs, which writes in place (a wrapper of Python 2 that starts dbt).
START = """import os, sys
if sys.version_info < (3, 7):
    os.execv(sys.argv[4], sys.argv[4:])
exec(compile(sys.argv.pop(1), "dbt_whole_writes.py", "exec"))
"""


def dbt_command(argv, folder, text, channel):
    """`argv`, dbt's command line, made to write the files of `folder` whole, and to have its command hold the
    database file through `channel`, when its program is a Python script that the interpreter it names can run
    under `text` (this file's); None when it runs as plain dbt."""
    interpreter = _interpreter(argv[0])
    if interpreter is None:
        return None
    return [*interpreter, "-c", START, text, os.fsdecode(folder), channel, *argv]


def _ask_command(channel):
    """How a dbt child holds a database file: its command takes the lock for it, and answers once it holds it."""
    request, answer = (int(fd) for fd in channel.split(","))

    def hold(path, read_only):
        os.write(request, (b"r" if read_only else b"w") + os.fsencode(path) + b"\0")
        os.read(answer, 1)  # nothing when the command is gone: DuckDB tells what holds the file, if anything
    return hold


def _run_dbt():
    folder, channel, program, *arguments = sys.argv[1:]
    sys.argv = [program, *arguments]
    sys.path[0] = os.path.dirname(os.path.realpath(program))  # as for the script run by itself
    import runpy

    succeeded = False
    with DbtWrites(folder, hold_database=_ask_command(channel) if channel else None) as writes:
        try:
            runpy.run_path(program, run_name="__main__")
            succeeded = True
        except SystemExit as end:
            succeeded = end.code is None or end.code == 0
            raise
        finally:
            writes.settle(succeeded)


if __name__ == "__main__":
    _run_dbt()
