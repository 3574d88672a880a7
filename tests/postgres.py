"""A PostgreSQL 15 server for the tests, started once per session from Debian's packages.

The server runs in a temporary folder on 127.0.0.1 and a free port, with password authentication, and is stopped
when the session ends. It refuses to run as root, so as root initdb and pg_ctl run as the `postgres` user.

Fixtures (made available to every test by tests/conftest.py):
- `postgres_server`: the running server (`PostgresServer`: host, port, user, password, `connect`, `profile`).
- `shop_postgres_built`: a copy of the shop project whose profiles.yml targets the server, after `dbt seed`,
  `dbt run` and `dbt docs generate`. Read-only: copy it to change it.
- `shop_postgres`: a private copy of that project (artifacts included) that a test may change.

Tests that use them are skipped only when the server binaries are not installed (`.ci/run` installs them).
"""

import os
import pathlib
import secrets
import shutil
import socket
import subprocess
import tempfile

import pytest

from support import dbt_projects as suite

PG_BIN = pathlib.Path("/usr/lib/postgresql/15/bin")

# The shop's `latest_orders` filters with QUALIFY, which PostgreSQL lacks: it stays in the manifest but never
# reaches the warehouse, which makes it the shop's model without a relation.
SHOP_MODEL_NOT_BUILT = "latest_orders"


def server_installed():
    return all((PG_BIN / name).exists() for name in ("initdb", "pg_ctl", "postgres"))


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PostgresServer:
    """One PostgreSQL cluster in its own folder; `start` and `stop` run the server."""

    host = "127.0.0.1"
    user = "zolvane"

    def __init__(self):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="zolvane-pg-"))
        self.data = self.root / "data"
        self.password = secrets.token_hex(16)
        self.port = None
        # initdb and the server refuse root: as root they run as the `postgres` user, who owns the folder.
        self._as_owner = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
        if self._as_owner:
            shutil.chown(self.root, user="postgres", group="postgres")

    def _run(self, *argv):
        done = subprocess.run([*self._as_owner, *argv], capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            log = self.root / "server.log"
            detail = log.read_text() if log.exists() else ""
            raise RuntimeError(f"{argv[0]} failed:\n{done.stdout}\n{done.stderr}\n{detail}")
        return done

    def start(self):
        pwfile = self.root / "pwfile"
        pwfile.write_text(self.password + "\n")
        if self._as_owner:
            shutil.chown(pwfile, user="postgres", group="postgres")
        self._run(str(PG_BIN / "initdb"), "-D", str(self.data), "-U", self.user, f"--pwfile={pwfile}",
                  "--auth=scram-sha-256", "--encoding=UTF8", "--locale=C.UTF-8")
        pwfile.unlink()
        # A port found free can be taken before the server binds it: try a few.
        for attempt in range(3):
            self.port = _free_port()
            options = f"-c listen_addresses={self.host} -c port={self.port} -c unix_socket_directories={self.root}"
            try:
                self._run(str(PG_BIN / "pg_ctl"), "start", "-w", "-D", str(self.data), "-l",
                          str(self.root / "server.log"), "-o", options)
                return self
            except RuntimeError:
                if attempt == 2:
                    raise

    def stop(self):
        try:
            if (self.data / "postmaster.pid").exists():
                self._run(str(PG_BIN / "pg_ctl"), "stop", "-w", "-m", "fast", "-D", str(self.data))
        finally:
            shutil.rmtree(self.root, ignore_errors=True)

    def connect(self, dbname="postgres"):
        """A psycopg2 connection in autocommit mode."""
        import psycopg2

        conn = psycopg2.connect(host=self.host, port=self.port, user=self.user, password=self.password,
                                dbname=dbname)
        conn.autocommit = True
        return conn

    def execute(self, sql, dbname="postgres"):
        """Runs one statement and returns its rows (None for a statement without a result)."""
        conn = self.connect(dbname)
        try:
            with conn.cursor() as cur:
                cur.execute(sql)
                return cur.fetchall() if cur.description else None
        finally:
            conn.close()

    def profile(self, dbname, schema):
        """A dbt profile target for this server."""
        return {"type": "postgres", "host": self.host, "port": self.port, "user": self.user,
                "password": self.password, "dbname": dbname, "schema": schema, "threads": 1}


def write_profiles(project_dir, profile_name, target):
    """Writes `project_dir`/profiles.yml with the one target `target` (a mapping) as the profile's default."""
    import yaml

    doc = {profile_name: {"target": "pg", "outputs": {"pg": target}}}
    (pathlib.Path(project_dir) / "profiles.yml").write_text(yaml.safe_dump(doc, sort_keys=False))


@pytest.fixture(scope="session")
def postgres_server():
    if not server_installed():
        pytest.skip(f"PostgreSQL 15 server binaries are not installed under {PG_BIN}")
    server = PostgresServer()
    try:
        server.start()
        yield server
    finally:
        server.stop()


@pytest.fixture(scope="session")
def shop_postgres_built(postgres_server, tmp_path_factory):
    postgres_server.execute("CREATE DATABASE shop")
    root = suite.copy_project(suite.SHOP, tmp_path_factory.mktemp("shop_postgres") / "shop")
    # The shop's source lives in schema "main", where the seeds land too.
    write_profiles(root, "shop", postgres_server.profile("shop", "main"))
    suite.run_dbt(root, "seed")
    suite.run_dbt(root, "run", "--exclude", SHOP_MODEL_NOT_BUILT)
    suite.run_dbt(root, "docs", "generate")
    return root


@pytest.fixture
def shop_postgres(shop_postgres_built, tmp_path):
    return pathlib.Path(shutil.copytree(shop_postgres_built, tmp_path / "shop"))
