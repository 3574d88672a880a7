"""Synthetic dbt projects on DuckDB for the benchmarks.

A project of N models has three layers: staging models over seeds, intermediate models (CTE chains, joins,
aggregates, window functions, unions) and marts that join intermediates. Relations are 10 to 40 columns wide.
Models are tables of three rows: as views, DuckDB would bind each model's whole upstream chain again when it
creates it, which makes deep projects take very long to build. Output is deterministic for a given N.

    python bench/generate.py 500 /tmp/proj500
"""

from __future__ import annotations

import argparse
import os
import random
from dataclasses import dataclass, field
from typing import List, Tuple

WORDS = [
    "amount", "price", "quantity", "status", "category", "region", "score", "channel", "discount", "tax",
    "cost", "revenue", "label", "email", "flag", "segment", "tier", "rate", "weight", "visits",
    "margin", "country", "currency", "source", "device", "plan", "balance", "rank", "latency", "clicks",
]
TYPES = ["integer", "double", "varchar", "date", "boolean"]
NUMERIC = ("integer", "double")
KEY = "entity_id"
DAY = "event_date"


@dataclass
class Relation:
    name: str
    ref: str  # the Jinja expression that reads it
    columns: List[Tuple[str, str]] = field(default_factory=list)  # (name, type), key and day first

    def of_type(self, *types: str) -> List[str]:
        return [c for c, t in self.columns if t in types and c not in (KEY, DAY)]

    def others(self) -> List[Tuple[str, str]]:
        return [(c, t) for c, t in self.columns if c not in (KEY, DAY)]


def layer_sizes(n: int) -> Tuple[int, int, int, int]:
    seeds = max(5, n // 20)
    staging = max(1, n // 4)
    marts = max(1, n // 5)
    return seeds, staging, n - staging - marts, marts


def seed_value(kind: str, row: int, col: int) -> str:
    if kind == "integer":
        return str(row * 7 + col)
    if kind == "double":
        return f"{row + col}.5"
    if kind == "varchar":
        return f"v{row}_{col}"
    if kind == "date":
        return f"2024-0{1 + row % 9}-1{col % 10}"
    return "true" if (row + col) % 2 else "false"


class Generator:
    def __init__(self, n: int, seed: int = 7):
        self.rng = random.Random(seed + n)
        self.n = n
        self.files: dict[str, str] = {}

    # -- helpers -------------------------------------------------------------------------------------------
    def width(self) -> int:
        return self.rng.randint(10, 40)

    def pick_upstream(self, pool: List[Relation], k: int) -> List[Relation]:
        # Half recent relations, so that the graph gets deep, half from anywhere, so that it gets wide.
        recent = pool[-60:]
        picked: List[Relation] = []
        while len(picked) < min(k, len(pool)):
            rel = self.rng.choice(recent if self.rng.random() < 0.5 else pool)
            if rel not in picked:
                picked.append(rel)
        return picked

    def new_name(self, model: int, used: set) -> str:
        while True:
            name = f"{self.rng.choice(WORDS)}_{model}_{self.rng.randint(0, 99)}"
            if name not in used:
                used.add(name)
                return name

    # -- layers --------------------------------------------------------------------------------------------
    def seeds(self, count: int) -> List[Relation]:
        out = []
        for i in range(count):
            name = f"raw_{i}"
            cols = [(KEY, "integer"), (DAY, "date")]
            cols += [(f"{self.rng.choice(WORDS)}_s{i}_{j}", self.rng.choice(TYPES)) for j in range(self.width() - 2)]
            header = ",".join(c for c, _ in cols)
            rows = [",".join(seed_value(t, r, j) for j, (_, t) in enumerate(cols)) for r in range(3)]
            self.files[f"seeds/{name}.csv"] = "\n".join([header, *rows]) + "\n"
            out.append(Relation(name, f"{{{{ ref('{name}') }}}}", cols))
        return out

    def staging(self, count: int, seeds: List[Relation]) -> List[Relation]:
        out = []
        for i in range(count):
            src = seeds[i % len(seeds)]
            name = f"stg_{i}"
            used = {KEY, DAY}
            cols = [(KEY, "integer"), (DAY, "date")]
            lines = [f"cast({KEY} as integer) as {KEY}", f"cast({DAY} as date) as {DAY}"]
            for c, t in src.others():
                alias = c if self.rng.random() < 0.7 else self.new_name(i, used)
                used.add(alias)
                expr = f"cast({c} as {t})"
                if t == "varchar" and self.rng.random() < 0.3:
                    expr = f"lower(trim({c}))"
                lines.append(f"{expr} as {alias}")
                cols.append((alias, t))
            where = "" if i % 3 else f"\nwhere {KEY} is not null"
            sql = "with source as (\n    select * from {ref}\n)\n\nselect\n    {sel}\nfrom source{where}\n".format(
                ref=src.ref, sel=",\n    ".join(lines), where=where)
            self.files[f"models/staging/{name}.sql"] = sql
            out.append(Relation(name, f"{{{{ ref('{name}') }}}}", cols))
        return out

    def passthrough(self, alias: str, rel: Relation, used: set, limit: int) -> Tuple[List[str], List[Tuple[str, str]]]:
        lines, cols = [], []
        for c, t in rel.others():
            if len(cols) >= limit:
                break
            if c in used:
                continue
            used.add(c)
            lines.append(f"{alias}.{c}")
            cols.append((c, t))
        return lines, cols

    def numeric(self, rel: Relation) -> List[str]:
        return rel.of_type(*NUMERIC) or [KEY]

    def model_join_aggregate(self, i: int, ups: List[Relation]) -> Tuple[str, List[Tuple[str, str]]]:
        a, b = ups[0], ups[-1]
        used = {KEY, DAY}
        base_lines, base_cols = self.passthrough("b", a, used, self.width() - 6)
        nums = self.numeric(b)
        agg_lines, agg_cols = [], []
        for fn in ("sum", "max", "avg"):
            c = self.rng.choice(nums)
            alias = self.new_name(i, used)
            agg_lines.append(f"{fn}({c}) as {alias}")
            agg_cols.append((alias, "double"))
        n_rows = self.new_name(i, used)
        band = self.new_name(i, used)
        first = agg_cols[0][0]
        sql = f"""with base as (
    select {KEY}, {DAY}, {", ".join(c for c, _ in base_cols)}
    from {a.ref}
),

other as (
    select
        {KEY},
        {",\n        ".join(agg_lines)},
        count(*) as {n_rows}
    from {b.ref}
    group by {KEY}
),

joined as (
    select
        b.{KEY},
        b.{DAY},
        {",\n        ".join(base_lines + [f"o.{c}" for c, _ in agg_cols])},
        coalesce(o.{n_rows}, 0) as {n_rows},
        case when o.{first} > 100 then 'high' when o.{first} > 10 then 'mid' else 'low' end as {band}
    from base as b
    left join other as o
        on b.{KEY} = o.{KEY}
    where b.{DAY} is not null
)

select * from joined
"""
        cols = [(KEY, "integer"), (DAY, "date")] + base_cols + agg_cols + [(n_rows, "integer"), (band, "varchar")]
        return sql, cols

    def model_window(self, i: int, ups: List[Relation]) -> Tuple[str, List[Tuple[str, str]]]:
        a = ups[0]
        used = {KEY, DAY}
        lines, cols = self.passthrough("s", a, used, self.width() - 5)
        num = self.rng.choice(self.numeric(a))
        rn, running, prev, share = (self.new_name(i, used) for _ in range(4))
        sql = f"""with src as (
    select * from {a.ref}
),

ranked as (
    select
        s.{KEY},
        s.{DAY},
        {",\n        ".join(lines)},
        row_number() over (partition by s.{KEY} order by s.{DAY} desc) as {rn},
        sum(s.{num}) over (partition by s.{KEY} order by s.{DAY} rows between unbounded preceding and current row) as {running},
        lag(s.{num}) over (partition by s.{KEY} order by s.{DAY}) as {prev},
        s.{num} / nullif(sum(s.{num}) over (partition by s.{DAY}), 0) as {share}
    from src as s
)

select
    {KEY},
    {DAY},
    {",\n    ".join(c for c, _ in cols)},
    {running},
    {prev},
    {share}
from ranked
where {rn} = 1
"""
        out = [(KEY, "integer"), (DAY, "date")] + cols + [(running, "double"), (prev, "double"), (share, "double")]
        return sql, out

    def model_union(self, i: int, ups: List[Relation]) -> Tuple[str, List[Tuple[str, str]]]:
        a, b = ups[0], ups[-1]
        used = {KEY, DAY}
        width = self.width() - 3
        metrics = [self.new_name(i, used) for _ in range(width)]
        na, nb = self.numeric(a), self.numeric(b)

        def branch(rel: Relation, nums: List[str]) -> str:
            sel = [f"cast({self.rng.choice(nums)} as double) as {m}" for m in metrics]
            return f"select\n        {KEY},\n        {DAY},\n        {',\n        '.join(sel)}\n    from {rel.ref}"

        tag = self.new_name(i, used)
        sql = f"""with first_part as (
    {branch(a, na)}
),

second_part as (
    {branch(b, nb)}
),

unioned as (
    select * from first_part
    union all
    select * from second_part
)

select
    {KEY},
    {DAY},
    {",\n    ".join(metrics)},
    'model_{i}' as {tag}
from unioned
"""
        cols = [(KEY, "integer"), (DAY, "date")] + [(m, "double") for m in metrics] + [(tag, "varchar")]
        return sql, cols

    def model_multi_join(self, i: int, ups: List[Relation]) -> Tuple[str, List[Tuple[str, str]]]:
        a, b, c = (ups + ups)[:3]
        used = {KEY, DAY}
        keep, keep_cols = self.passthrough("a", a, used, self.width() - 8)
        aggs, agg_cols = [], []
        for alias, rel in (("b", b), ("c", c)):
            for fn in ("sum", "min", "count"):
                col = self.rng.choice(self.numeric(rel))
                name = self.new_name(i, used)
                aggs.append(f"{fn}({alias}.{col}) as {name}")
                agg_cols.append((name, "double"))
        group = [f"a.{KEY}", f"a.{DAY}"] + keep
        sql = f"""select
    a.{KEY},
    a.{DAY},
    {",\n    ".join(keep + aggs)}
from {a.ref} as a
inner join {b.ref} as b
    on a.{KEY} = b.{KEY}
left join {c.ref} as c
    on a.{KEY} = c.{KEY}
    and a.{DAY} = c.{DAY}
where a.{KEY} > 0
group by {", ".join(group)}
having count(*) > 0
"""
        return sql, [(KEY, "integer"), (DAY, "date")] + keep_cols + agg_cols

    def mart(self, i: int, ups: List[Relation]) -> Tuple[str, List[Tuple[str, str]]]:
        used = {KEY, DAY}
        ctes, lines, cols = [], [], []
        budget = self.width() - 3
        for j, rel in enumerate(ups):
            ctes.append(f"u{j} as (\n    select * from {rel.ref}\n)")
            per = max(2, budget // len(ups))
            sel, sel_cols = self.passthrough(f"u{j}", rel, used, per)
            lines += sel
            cols += sel_cols
        joins = "\n    ".join(f"left join u{j}\n        on u0.{KEY} = u{j}.{KEY}" for j in range(1, len(ups)))
        total = self.new_name(i, used)
        rank = self.new_name(i, used)
        nums = [f"coalesce(u{j}.{self.rng.choice(self.numeric(r))}, 0)" for j, r in enumerate(ups)]
        sql = f"""with {",\n\n".join(ctes)},

final as (
    select
        u0.{KEY},
        u0.{DAY},
        {",\n        ".join(lines)},
        {" + ".join(nums)} as {total},
        dense_rank() over (order by {nums[0]} desc) as {rank}
    from u0
    {joins}
    qualify {rank} <= 1000
)

select * from final
"""
        return sql, [(KEY, "integer"), (DAY, "date")] + cols + [(total, "double"), (rank, "integer")]

    def layer(self, prefix: str, folder: str, count: int, pool: List[Relation], makers, fan: Tuple[int, int]):
        out = []
        for i in range(count):
            maker = makers[i % len(makers)]
            ups = self.pick_upstream(pool + out, self.rng.randint(*fan))
            sql, cols = maker(i, ups)
            name = f"{prefix}_{i}"
            self.files[f"models/{folder}/{name}.sql"] = sql
            out.append(Relation(name, f"{{{{ ref('{name}') }}}}", cols))
        return out

    def project(self) -> dict[str, str]:
        n_seeds, n_stg, n_int, n_mart = layer_sizes(self.n)
        seeds = self.seeds(n_seeds)
        stg = self.staging(n_stg, seeds)
        makers = [self.model_join_aggregate, self.model_window, self.model_union, self.model_multi_join]
        ints = self.layer("int", "intermediate", n_int, stg, makers, (2, 3))
        self.layer("mart", "marts", n_mart, ints, [self.mart], (2, 4))
        self.files["dbt_project.yml"] = (
            "name: bench\nversion: '1.0.0'\nconfig-version: 2\nprofile: bench\n"
            "model-paths: ['models']\nseed-paths: ['seeds']\n"
            "models:\n  bench:\n    +materialized: table\n"
        )
        return self.files


def write_project(n: int, out_dir: str) -> None:
    out_dir = os.path.abspath(out_dir)
    files = Generator(n).project()
    files["profiles.yml"] = (
        "bench:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n"
        f"      path: '{os.path.join(out_dir, 'bench.duckdb')}'\n      threads: 8\n"
    )
    for rel, text in files.items():
        path = os.path.join(out_dir, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as fh:
            fh.write(text)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("models", type=int, help="number of models")
    parser.add_argument("out_dir")
    args = parser.parse_args()
    write_project(args.models, args.out_dir)


if __name__ == "__main__":
    main()
