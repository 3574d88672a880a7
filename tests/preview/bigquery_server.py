"""A small BigQuery-shaped HTTP server on 127.0.0.1, spoken to by the real google-cloud-bigquery client.

It serves the few REST endpoints the preview functions use: query jobs (dry runs that plan a statement and report
the bytes it would scan, and runs of the statements the sampled download sends), query results, table metadata and
row listing. Tables live in memory; the statements it runs are the storage-statistics view and plain
`select * from <table> [clause]` reads. Errors come back with BigQuery's error body, so the client raises its own
exception types with its own texts.
"""
import json
import math
import re
import urllib.parse
from dataclasses import dataclass, field

import sqlglot
from sqlglot import exp

from support.local_server import LocalServer, QuietHandler

STORAGE_COLUMNS = {"project_id": "STRING", "table_schema": "STRING", "table_name": "STRING", "total_rows": "INTEGER"}


def schema_field(name, field_type, *subfields):
    """One field of a table schema as the REST API writes it; a RECORD takes its subfields."""
    out = {"name": name, "type": field_type, "mode": "NULLABLE"}
    if subfields:
        out["fields"] = list(subfields)
    return out


@dataclass
class Table:
    fields: list
    rows: list = field(default_factory=list)
    kind: str = "TABLE"
    region: str = "region-us"
    num_bytes: int = 0
    recorded_rows: int = None  # the storage statistics' count; the rows held when None


class RequestError(Exception):
    def __init__(self, code, status, reason, message):
        super().__init__(message)
        self.body = {"error": {"code": code, "message": message, "status": status,
                               "errors": [{"message": message, "reason": reason}]}}
        self.code = code


def not_found(what):
    return RequestError(404, "NOT_FOUND", "notFound", f"Not found: {what}")


def invalid(message):
    return RequestError(400, "INVALID_ARGUMENT", "invalidQuery", message)


def encode(value):
    return None if value is None else str(value)


class BigQueryServer:
    def __init__(self):
        self.tables = {}
        self.results = {}
        self.queries = []
        self.requests = []
        server = self

        class Handler(QuietHandler):
            def do_GET(self):
                server.dispatch(self, "GET")

            def do_POST(self):
                server.dispatch(self, "POST")

        self.http = LocalServer(Handler, poll_interval=0.05)
        self.url = self.http.url

    # --- the warehouse --------------------------------------------------------------------------------------

    def add_table(self, name, fields, rows=(), kind="TABLE", region="region-us", num_bytes=0, recorded_rows=None):
        """`name` is "project.dataset.table"; `fields` (name, type) pairs or `schema_field` mappings."""
        fields = [f if isinstance(f, dict) else schema_field(*f) for f in fields]
        self.tables[name] = Table(fields, [tuple(r) for r in rows], kind, region, num_bytes, recorded_rows)

    def client(self, project="proj"):
        from google.auth.credentials import AnonymousCredentials
        from google.cloud import bigquery

        return bigquery.Client(project=project, credentials=AnonymousCredentials(),
                               client_options={"api_endpoint": self.url})

    def clear_log(self):
        self.queries.clear()
        self.requests.clear()

    def close(self):
        self.http.close()

    # --- HTTP -----------------------------------------------------------------------------------------------

    ROUTES = [
        ("POST", r"/projects/([^/]+)/jobs", "insert_job"),
        ("GET", r"/projects/([^/]+)/jobs/([^/]+)", "get_job"),
        ("GET", r"/projects/([^/]+)/queries/([^/]+)", "query_results"),
        ("GET", r"/projects/([^/]+)/datasets/([^/]+)/tables/([^/]+)/data", "list_rows"),
        ("GET", r"/projects/([^/]+)/datasets/([^/]+)/tables/([^/]+)", "get_table"),
    ]

    def dispatch(self, handler, method):
        url = urllib.parse.urlsplit(handler.path)
        params = dict(urllib.parse.parse_qsl(url.query))
        length = int(handler.headers.get("Content-Length") or 0)
        body = json.loads(handler.rfile.read(length)) if length else None
        path = url.path.removeprefix("/bigquery/v2")
        self.requests.append((method, path))
        try:
            for route_method, pattern, name in self.ROUTES:
                match = re.fullmatch(pattern, path)
                if route_method == method and match:
                    reply = getattr(self, name)(*match.groups(), params=params, body=body)
                    break
            else:
                raise not_found(f"{method} {path}")
            code = 200
        except RequestError as e:
            code, reply = e.code, e.body
        data = json.dumps(reply).encode()
        handler.send_response(code)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)

    def table(self, project, dataset, table):
        name = f"{project}.{dataset}.{table}"
        if name not in self.tables:
            raise not_found(f"Table {project}:{dataset}.{table} was not found in location US")
        return self.tables[name]

    def get_table(self, project, dataset, table, **_):
        t = self.table(project, dataset, table)
        return {"kind": "bigquery#table", "type": t.kind, "numRows": str(len(t.rows)),
                "tableReference": {"projectId": project, "datasetId": dataset, "tableId": table},
                "schema": {"fields": t.fields}}

    def list_rows(self, project, dataset, table, params, **_):
        t = self.table(project, dataset, table)
        if t.kind == "VIEW":
            raise invalid("Cannot list a table of type VIEW.")
        return {"kind": "bigquery#tableDataList", "totalRows": str(len(t.rows)), **self.page(t.rows, params)}

    @staticmethod
    def page(rows, params):
        """The "rows" of one page; like BigQuery, an empty page leaves the key out."""
        start = int(params.get("startIndex") or params.get("pageToken") or 0)
        count = int(params.get("maxResults", len(rows)))
        page = [{"f": [{"v": encode(v)} for v in row]} for row in rows[start:start + count]]
        return {"rows": page} if page else {}

    def insert_job(self, project, body, **_):
        config = body["configuration"]
        query = config["query"]["query"]
        dry_run = bool(config.get("dryRun"))
        self.queries.append((query, dry_run))
        job = {"kind": "bigquery#job", "jobReference": body["jobReference"], "configuration": config,
               "status": {"state": "DONE"}}
        if dry_run:
            job["statistics"] = {"query": {"totalBytesProcessed": str(self.plan(project, query))}}
        else:
            self.results[body["jobReference"]["jobId"]] = self.run(project, query)
        return job

    def get_job(self, project, job_id, **_):
        return {"kind": "bigquery#job", "jobReference": {"projectId": project, "jobId": job_id},
                "configuration": {"query": {}}, "status": {"state": "DONE"}}

    def query_results(self, project, job_id, params, **_):
        fields, rows = self.results[job_id]
        return {"kind": "bigquery#getQueryResultsResponse", "jobComplete": True,
                "jobReference": {"projectId": project, "jobId": job_id}, "schema": {"fields": fields},
                "totalRows": str(len(rows)), **self.page(rows, params)}

    # --- statements -----------------------------------------------------------------------------------------

    def plan(self, project, query):
        """The bytes a statement would scan: the sizes of the tables it reads."""
        try:
            tree = sqlglot.parse_one(query, read="bigquery")
        except sqlglot.errors.ParseError as e:
            raise invalid(f"Syntax error: {e.errors[0]['description']} at [{e.errors[0]['line']}:{e.errors[0]['col']}]")
        if isinstance(tree, exp.Create):  # the table a statement creates is not read
            tree = tree.expression
        ctes = {c.alias_or_name for c in tree.find_all(exp.CTE)}
        scanned = {}
        for t in tree.find_all(exp.Table):
            parts = [p for p in (t.catalog, t.db, t.name) if p]
            if len(parts) == 1 and parts[0] in ctes:
                continue
            if len(parts) == 1:
                raise invalid(f'Table "{parts[0]}" must be qualified with a dataset (e.g. dataset.table).')
            if len(parts) == 2:
                parts.insert(0, project)
            scanned[".".join(parts)] = self.table(*parts).num_bytes
        return sum(scanned.values())

    STORAGE = re.compile(r"select (?P<columns>.+) from `(?P<project>[^`]+)`\.`(?P<region>region-[a-z]+)`"
                         r"\.INFORMATION_SCHEMA\.TABLE_STORAGE", re.I)
    READ = re.compile(r"select \* from (?P<name>\S+) (?P<clause>.*)", re.I)
    SAMPLE = re.compile(r"TABLESAMPLE SYSTEM \((?P<percent>[0-9.e-]+) PERCENT\)")

    def run(self, project, query):
        """Runs one of the statements the server knows; returns (fields, rows)."""
        match = self.STORAGE.fullmatch(query)
        if match:
            return self.storage_statistics(match["project"], match["region"], match["columns"])
        match = self.READ.fullmatch(query)
        if match:
            parts = match["name"].replace("`", "").split(".")
            if len(parts) == 2:
                parts.insert(0, project)
            t = self.table(*parts)
            return t.fields, self.cut(t.rows, match["clause"])
        raise invalid("Syntax error: the test server does not run this statement")

    def storage_statistics(self, project, region, columns):
        selected = []
        for column in columns.split(", "):
            name, _, alias = column.partition(" as ")
            if name not in STORAGE_COLUMNS:
                raise invalid(f"Unrecognized name: {name}")
            selected.append((name, alias or name))
        fields = [schema_field(alias, STORAGE_COLUMNS[name]) for name, alias in selected]
        rows = []
        for full_name, t in self.tables.items():
            table_project, dataset, table = full_name.split(".")
            if table_project != project or t.region != region or t.kind != "TABLE":
                continue
            values = {"project_id": table_project, "table_schema": dataset, "table_name": table,
                      "total_rows": len(t.rows) if t.recorded_rows is None else t.recorded_rows}
            rows.append(tuple(values[name] for name, _ in selected))
        return fields, rows

    def cut(self, rows, clause):
        if not clause:
            return rows
        if clause.startswith("limit "):
            return rows[:int(clause.removeprefix("limit "))]
        match = self.SAMPLE.fullmatch(clause)
        if match:
            # Whole storage blocks in BigQuery; here the leading share of the rows, at least one.
            return rows[:max(1, math.ceil(len(rows) * float(match["percent"]) / 100))]
        raise invalid(f"Syntax error: Unexpected {clause!r}")
