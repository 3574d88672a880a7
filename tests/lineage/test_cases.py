"""Column lineage of small dbt-duckdb models, one per pattern of real dbt SQL, with hand-checked edges."""
import json
import logging

import duckdb
import pytest

from zolvane.cli.lineage.lineage import get_lineage

from .conftest import open_duckdb_project, whole_project_lineage, whole_project_run, write_duckdb_project

SEEDS = {
    "t1": "id,k,v\n1,1,10\n2,2,20\n",
    "t2": "k,flag,w\n1,y,5\n2,n,6\n",
    "t3": "id,d,number\n1,2024-01-01,7\n",
    "t": "x,y,z\n1,2,3\n4,-5,6\n",
    "u": "id,v\n1,10\n2,20\n",
}

# model name -> (SQL, its hand-checked edges: (input column, output column) -> kinds, as
# "t1.k", "paths.id" for the seed's and the model's columns).
CASES = {
    # Kinds compose along paths through the CTEs: a copy of a computed value stays a transform, a join key
    # reached through a copy stays a join key. id's join key b.k is b's GROUP BY key, so t1.k also groups id.
    "paths": ("""
        with a as (select * from {{ ref('t1') }}),
        b as (select k, sum(v) as s from a group by k)
        select a.id, b.s from a join b on a.k = b.k""", {
        ("t1.id", "id"): ["as_is"],
        ("t1.k", "id"): ["group_by", "join_key"],
        ("t1.k", "s"): ["group_by", "join_key"],
        ("t1.v", "s"): ["transform"],
    }),
    # WHERE conditions stay filters wherever the optimizer would move them.
    "where_into_on": ("""
        select t1.id from {{ ref('t1') }} as t1 join {{ ref('t2') }} as t2 on t1.k = t2.k
        where t2.flag = 'y'""", {
        ("t1.id", "id"): ["as_is"], ("t1.k", "id"): ["join_key"], ("t2.k", "id"): ["join_key"],
        ("t2.flag", "id"): ["filter"],
    }),
    "in_subquery": ("""
        select t1.id from {{ ref('t1') }} as t1
        where t1.k in (select t2.k from {{ ref('t2') }} as t2 where t2.flag = 'y')""", {
        ("t1.id", "id"): ["as_is"], ("t1.k", "id"): ["filter"], ("t2.k", "id"): ["filter"],
        ("t2.flag", "id"): ["filter"],
    }),
    "exists_subquery": ("""
        select t1.id from {{ ref('t1') }} as t1
        where exists (select 1 from {{ ref('t2') }} as t2 where t2.k = t1.k and t2.flag = 'y')""", {
        ("t1.id", "id"): ["as_is"], ("t1.k", "id"): ["filter"], ("t2.k", "id"): ["filter"],
        ("t2.flag", "id"): ["filter"],
    }),
    # An EXISTS subquery's select list reads nothing; its WHERE and ON columns, correlated ones included, are
    # filters.
    "exists_star": ("""
        select t1.id from {{ ref('t1') }} as t1
        where exists (select * from {{ ref('t2') }} as t2 where t2.k = t1.k)""", {
        ("t1.id", "id"): ["as_is"], ("t1.k", "id"): ["filter"], ("t2.k", "id"): ["filter"],
    }),
    "not_exists_join": ("""
        select t1.id from {{ ref('t1') }} as t1
        where not exists (
            select * from {{ ref('t2') }} as t2 join {{ ref('t3') }} as o on o.number = t2.w
            where t2.k = t1.k and t2.flag = 'n')""", {
        ("t1.id", "id"): ["as_is"], ("t1.k", "id"): ["filter"], ("t2.k", "id"): ["filter"],
        ("t2.flag", "id"): ["filter"], ("t2.w", "id"): ["filter"], ("t3.number", "id"): ["filter"],
    }),
    # GROUP BY ALL groups by every projection that is no aggregate.
    "group_by_all": ("""
        select k, v * 2 as v2, count(*) as n from {{ ref('t1') }} group by all""", {
        ("t1.k", "k"): ["as_is", "group_by"], ("t1.v", "k"): ["group_by"],
        ("t1.k", "v2"): ["group_by"], ("t1.v", "v2"): ["transform", "group_by"],
        ("t1.k", "n"): ["group_by"], ("t1.v", "n"): ["group_by"],
    }),
    # Clauses inside a projection's subquery keep their kind.
    "scalar_subqueries": ("""
        select t1.id,
            (select avg(t2.w) from {{ ref('t2') }} as t2 where t2.k < 20) as a,
            (select max(t2.w) from {{ ref('t2') }} as t2 where t2.k = t1.k) as m
        from {{ ref('t1') }} as t1""", {
        ("t1.id", "id"): ["as_is"],
        ("t2.w", "a"): ["transform"], ("t2.k", "a"): ["filter"],
        ("t2.w", "m"): ["transform"], ("t2.k", "m"): ["filter"], ("t1.k", "m"): ["filter"],
    }),
    # A date computed in a filter, a column named like a type, a parenthesised CTE body.
    "date_filter": ("""
        select id from {{ ref('t3') }} where d >= date_add(cast(now() as date), interval (-30) day)""", {
        ("t3.id", "id"): ["as_is"], ("t3.d", "id"): ["filter"],
    }),
    "cast_number": ("""
        select cast(number as int) as n from {{ ref('t3') }}""", {
        ("t3.number", "n"): ["transform"],
    }),
    "parenthesised_cte": ("""
        with c as ((select id, v from {{ ref('t1') }}))
        select c.id, c.v from c""", {
        ("t1.id", "id"): ["as_is"], ("t1.v", "v"): ["as_is"],
    }),
    # A model whose whole query stands in parentheses.
    "parenthesised_query": ("""
        ((select t1.id, t1.v + 1 as v1 from {{ ref('t1') }} as t1 where t1.k > 0))""", {
        ("t1.id", "id"): ["as_is"], ("t1.k", "id"): ["filter"],
        ("t1.v", "v1"): ["transform"], ("t1.k", "v1"): ["filter"],
    }),
    "parenthesised_union": ("""
        (select t1.id from {{ ref('t1') }} as t1 union all select t2.k from {{ ref('t2') }} as t2)""", {
        ("t1.id", "id"): ["as_is"], ("t2.k", "id"): ["as_is"],
    }),
    # A join condition on one relation is a filter; the one relating both gives join keys.
    "on_filter": ("""
        select t1.id, t2.w from {{ ref('t1') }} as t1
        left join {{ ref('t2') }} as t2 on t1.k = t2.k and t2.flag = 'y'""", {
        ("t1.id", "id"): ["as_is"], ("t1.k", "id"): ["join_key"], ("t2.k", "id"): ["join_key"],
        ("t2.flag", "id"): ["filter"],
        ("t2.w", "w"): ["as_is"], ("t1.k", "w"): ["join_key"], ("t2.k", "w"): ["join_key"],
        ("t2.flag", "w"): ["filter"],
    }),
    # Set operations: the first branch names the columns, every branch feeds the column at its position.
    "set_positional": ("""
        select t1.id as x from {{ ref('t1') }} as t1
        union all
        select t2.w as y from {{ ref('t2') }} as t2""", {
        ("t1.id", "x"): ["as_is"], ("t2.w", "x"): ["as_is"],
    }),
    "cte_union": ("""
        with u as (
            select id, v from {{ ref('t1') }}
            union all
            select k, w from {{ ref('t2') }} where flag = 'y'
        )
        select u.id, u.v * 2 as v2 from u""", {
        ("t1.id", "id"): ["as_is"], ("t2.k", "id"): ["as_is"], ("t2.flag", "id"): ["filter"],
        ("t1.v", "v2"): ["transform"], ("t2.w", "v2"): ["transform"], ("t2.flag", "v2"): ["filter"],
    }),
    "parenthesised_branches": ("""
        (select id as x from {{ ref('t1') }})
        union all
        (select w as x from {{ ref('t2') }})""", {
        ("t1.id", "x"): ["as_is"], ("t2.w", "x"): ["as_is"],
    }),
    # The same derived-table alias in two CTEs names two different queries.
    "same_alias": ("""
        with c1 as (select s.k, s.v from (select k, v from {{ ref('t1') }}) as s),
        c2 as (select s.k, s.w from (select k, w from {{ ref('t2') }}) as s)
        select c1.v, c2.w from c1 join c2 on c1.k = c2.k""", {
        ("t1.v", "v"): ["as_is"], ("t1.k", "v"): ["join_key"], ("t2.k", "v"): ["join_key"],
        ("t2.w", "w"): ["as_is"], ("t1.k", "w"): ["join_key"], ("t2.k", "w"): ["join_key"],
    }),
    # Unnamed columns go by the names the warehouse gave them.
    "unnamed": ("""
        select k, count(*), sum(v) from {{ ref('t1') }} group by k""", {
        ("t1.k", "k"): ["as_is", "group_by"], ("t1.k", "count_star()"): ["group_by"],
        ("t1.k", "sum(v)"): ["group_by"], ("t1.v", "sum(v)"): ["transform"],
    }),
    # A clause feeds every projection, one without columns too; a column used twice gives one edge.
    "clauses_without_columns": ("""
        select 1 as x, t.v as v from {{ ref('t1') }} as t where t.v > 0 and t.v < t.k and t.k = 2""", {
        ("t1.v", "x"): ["filter"], ("t1.k", "x"): ["filter"],
        ("t1.v", "v"): ["as_is", "filter"], ("t1.k", "v"): ["filter"],
    }),
    # USING compares its columns as ON would; a cross join compares nothing.
    "using_and_cross_join": ("""
        select a.v, b.w, c.id as z from {{ ref('t1') }} as a join {{ ref('t2') }} as b using (k)
        cross join {{ ref('t1') }} as c""", {
        ("t1.v", "v"): ["as_is"], ("t2.w", "w"): ["as_is"], ("t1.id", "z"): ["as_is"],
        **{(key, out): ["join_key"] for key in ("t1.k", "t2.k") for out in ("v", "w", "z")},
    }),
    # Each scope resolves an alias itself: in b and c "a" is the relation, though a CTE of that name comes first.
    "alias_scopes": ("""
        with a as (select r.k as x from {{ ref('t1') }} as r),
        b as (select a.v as x from {{ ref('t1') }} as a),
        c as (select a.id as x from {{ ref('t1') }} as a)
        select b.x as from_b, c.x as from_c, a.x as from_a from b cross join c cross join a""", {
        ("t1.v", "from_b"): ["as_is"], ("t1.id", "from_c"): ["as_is"], ("t1.k", "from_a"): ["as_is"],
    }),
    "warehouse_named": ("""
        select id, substring(cast(v as varchar), 1, 4) from {{ ref('t1') }}""", {
        ("t1.id", "id"): ["as_is"], ("t1.v", '"substring"(cast(v as varchar), 1, 4)'): ["transform"],
    }),
    # Table functions: every output column is computed from the columns their arguments read.
    "arrays": ("select 1 as id, [1, 2, 3] as arr", {}),
    "unnested": ("""
        select a.id, e.val from {{ ref('arrays') }} as a cross join unnest(a.arr) as e(val)""", {
        ("arrays.id", "id"): ["as_is"], ("arrays.arr", "val"): ["transform"],
    }),
    "lateral_query": ("""
        select t1.id, l.y from {{ ref('t1') }} as t1, lateral (select t1.v * 2 as y) as l""", {
        ("t1.id", "id"): ["as_is"], ("t1.v", "y"): ["transform"],
    }),
    "series": ("""
        select g.i from {{ ref('t1') }} as t1, generate_series(1, t1.k) as g(i)""", {
        ("t1.k", "i"): ["transform"],
    }),
}

# Output names as the warehouse gives them: a name the SQL repeats, stars over repeated names.
CASES.update({
    "repeated_name": ("select t.y as x, t.* from {{ ref('t') }} as t", {
        ("t.y", "x"): ["as_is"], ("t.x", "x_1"): ["as_is"], ("t.y", "y"): ["as_is"], ("t.z", "z"): ["as_is"],
    }),
    # A name taken by the SQL further on is skipped: the third output is x_1_1, the fourth x_2.
    "repeated_taken": ("select t.x, t.y as x, t.z as x_1, u.v as x from {{ ref('t') }} as t, {{ ref('u') }} as u", {
        ("t.x", "x"): ["as_is"], ("t.y", "x_1"): ["as_is"], ("t.z", "x_1_1"): ["as_is"], ("u.v", "x_2"): ["as_is"],
    }),
    # A star over a common table expression that repeats a name reads each of its columns by position.
    "star_over_repeated": ('''
        with c as (select x as m, y from {{ ref('t') }}),
        d as (select *, abs(y) as m from c)
        select * from d''', {
        ("t.x", "m"): ["as_is"], ("t.y", "y"): ["as_is"], ("t.y", "m_1"): ["transform"],
    }),
    # Through a second common table expression, with a qualified star beside another source.
    "star_over_repeated_twice": ('''
        with d as (select t.x as m, t.y as m from {{ ref('t') }} as t),
        e as (select * from d)
        select u.id, e.* from {{ ref('u') }} as u cross join e''', {
        ("u.id", "id"): ["as_is"], ("t.x", "m"): ["as_is"], ("t.y", "m_1"): ["as_is"],
    }),
    # Columns the warehouse named itself keep those names through a star, repeated under sqlglot's names or not.
    "unnamed_through_star": ("""
        with c as (select t.x, t.y + 1, cast(t.x as int) from {{ ref('t') }} as t)
        select * from c""", {
        ("t.x", "x"): ["as_is"], ("t.y", "(t.y + 1)"): ["transform"], ("t.x", "cast(t.x as integer)"): ["transform"],
    }),
    "unnamed_through_expanded_star": ("""
        with c as (select t.x, t.y * 2 from {{ ref('t') }} as t) select * from c""", {
        ("t.x", "x"): ["as_is"], ("t.y", "(t.y * 2)"): ["transform"],
    }),
    "union_repeated": ('''
        select t.x as a, t.y as a from {{ ref('t') }} as t
        union all
        select u.id, u.v from {{ ref('u') }} as u''', {
        ("t.x", "a"): ["as_is"], ("u.id", "a"): ["as_is"], ("t.y", "a_1"): ["as_is"], ("u.v", "a_1"): ["as_is"],
    }),
})

# Set operations by name, aggregate filters, UNPIVOT and PIVOT, table functions.
UNPIVOTED = {("t.x", "x"): ["as_is"], ("t.y", "v"): ["as_is"], ("t.z", "v"): ["as_is"]}
CASES.update({
    # BY NAME matches the branches' columns by name; a name a branch lacks is NULL there. Chained with a
    # positional union, the positional one still goes by position.
    "by_name": ("""
        select x as k, y as w from {{ ref('t') }} union all by name select v as w, id as k from {{ ref('u') }}""", {
        ("t.x", "k"): ["as_is"], ("u.id", "k"): ["as_is"], ("t.y", "w"): ["as_is"], ("u.v", "w"): ["as_is"],
    }),
    "by_name_columns": ("""
        with b as (
            select x as k, y as w from {{ ref('t') }}
            union by name select id as k, v as q from {{ ref('u') }}
            union all by name select z as q from {{ ref('t') }}
        )
        select b.k, b.w, b.q from b""", {
        ("t.x", "k"): ["as_is"], ("u.id", "k"): ["as_is"], ("t.y", "w"): ["as_is"],
        ("u.v", "q"): ["as_is"], ("t.z", "q"): ["as_is"],
    }),
    "by_name_then_position": ("""
        select x as k, y as w from {{ ref('t') }} union all by name select v as w, id as k from {{ ref('u') }}
        union all select z, x from {{ ref('t') }}""", {
        ("t.x", "k"): ["as_is"], ("u.id", "k"): ["as_is"], ("t.z", "k"): ["as_is"],
        ("t.y", "w"): ["as_is"], ("u.v", "w"): ["as_is"], ("t.x", "w"): ["as_is"],
    }),
    # An aggregate's FILTER (WHERE ...) is read by its projection and filters that aggregate only; inside HAVING it
    # is part of the HAVING.
    "aggregate_filter": ("""
        select t.x, count(*) filter (where t.y > 0) as n_pos from {{ ref('t') }} as t group by t.x
        having max(t.z) filter (where t.z > 1) > 0""", {
        ("t.x", "x"): ["as_is", "group_by"], ("t.z", "x"): ["having"],
        ("t.x", "n_pos"): ["group_by"], ("t.y", "n_pos"): ["transform", "filter"], ("t.z", "n_pos"): ["having"],
    }),
    # UNPIVOT copies the values of the columns it turns into rows; the name column holds column names.
    "unpivoted": ("unpivot {{ ref('t') }} on y, z into name k value v", UNPIVOTED),
    "unpivoted_cte": ("with c as (select * from {{ ref('t') }}) unpivot c on y, z into name k value v", UNPIVOTED),
    "unpivoted_standard": ("select * from {{ ref('t') }} unpivot (v for k in (y, z))", UNPIVOTED),
    "unpivoted_derived": ("select * from (unpivot {{ ref('u') }} on v into name k value vv) as q(id, k, v)", {
        ("u.id", "id"): ["as_is"], ("u.v", "v"): ["as_is"],
    }),
    # PIVOT: each pivoted column is its aggregate's, filtered by the ON column; the grouping columns are copied and
    # group every column. The warehouse names the columns (2 and -5).
    "pivoted": ("pivot {{ ref('t') }} on y in (2, -5) using sum(z) group by x", {
        ("t.x", "x"): ["as_is", "group_by"],
        ("t.z", "2"): ["transform"], ("t.y", "2"): ["filter"], ("t.x", "2"): ["group_by"],
        ("t.z", "-5"): ["transform"], ("t.y", "-5"): ["filter"], ("t.x", "-5"): ["group_by"],
    }),
    # Without an IN list the names are the catalog's; without GROUP BY every other column groups.
    "pivoted_dynamic": ("pivot {{ ref('t') }} on y using sum(z)", {
        ("t.x", "x"): ["as_is", "group_by"],
        ("t.z", "2"): ["transform"], ("t.y", "2"): ["filter"], ("t.x", "2"): ["group_by"],
        ("t.z", "-5"): ["transform"], ("t.y", "-5"): ["filter"], ("t.x", "-5"): ["group_by"],
    }),
    "pivoted_aggregates": ("""
        select * from (select x, y, z from {{ ref('t') }}) pivot (sum(z) as s, max(x) as m for y in (2, -5))""", {
        **{(c, f"{value}_s"): [kind] for c, kind in (("t.z", "transform"), ("t.y", "filter")) for value in (2, -5)},
        **{(c, f"{value}_m"): [kind] for c, kind in (("t.x", "transform"), ("t.y", "filter")) for value in (2, -5)},
    }),
    # Columns of a file have no relation upstream: no edge, and no record for them.
    "from_file": ("""
        with src as (select *, row_number() over () as idx from read_csv('data/f.csv'))
        select cast(c1 as int) as a, cast(c2 as int) as b from src""", {}),
    "file_join": ("""
        with src as (select * from read_csv('data/f.csv'))
        select src.c1, u.v from src join {{ ref('u') }} as u on src.c2 = u.id""", {
        ("u.v", "v"): ["as_is"], ("u.id", "v"): ["join_key"], ("u.id", "c1"): ["join_key"],
    }),
    "ranges": ("select r.range * 2 as d, g.i from range(3) as r, generate_series(1, 2) as g(i)", {}),
})

# Where names as the warehouse gives them meet set operations by name and turned columns.
CASES.update({
    # The second branch matches x_1, the name the warehouse gives the star's second x.
    "by_name_star_over_repeated": ('''
        with c as (select t.y as x, t.* from {{ ref('t') }} as t)
        select * from c union all by name select u.v as x_1, u.id as x from {{ ref('u') }} as u''', {
        ("t.y", "x"): ["as_is"], ("u.id", "x"): ["as_is"], ("t.x", "x_1"): ["as_is"], ("u.v", "x_1"): ["as_is"],
        ("t.y", "y"): ["as_is"], ("t.z", "z"): ["as_is"],
    }),
    # A star in the second branch brings the names the first lacks, repeated ones as the warehouse names them.
    "by_name_star_second": ('''
        with c as (select t.y as x, t.* from {{ ref('t') }} as t)
        select u.id as z, u.v as w from {{ ref('u') }} as u union all by name select * from c''', {
        ("u.id", "z"): ["as_is"], ("t.z", "z"): ["as_is"], ("u.v", "w"): ["as_is"], ("t.y", "x"): ["as_is"],
        ("t.x", "x_1"): ["as_is"], ("t.y", "y"): ["as_is"],
    }),
    # The second branch's unnamed column is new: it takes the catalog's name as the first branch's does.
    "by_name_unnamed": ('''
        select t.x + 1, t.y from {{ ref('t') }} as t
        union all by name select u.v, u.id + 1 from {{ ref('u') }} as u''', {
        ("t.x", "(t.x + 1)"): ["transform"], ("t.y", "y"): ["as_is"], ("u.v", "v"): ["as_is"],
        ("u.id", "(u.id + 1)"): ["transform"],
    }),
    # Turned sources that repeat a name: the columns passed through keep the warehouse's names.
    "unpivoted_repeated": ('''
        with c as (select t.x, t.y, t.z, t.y as x from {{ ref('t') }} as t)
        unpivot c on y, z into name k value v''', {
        ("t.x", "x"): ["as_is"], ("t.y", "x_1"): ["as_is"], ("t.y", "v"): ["as_is"], ("t.z", "v"): ["as_is"],
    }),
    "pivoted_repeated": ('''
        with c as (select t.x, t.y, t.z, t.z as x from {{ ref('t') }} as t)
        select * from c pivot (sum(z) for y in (2, -5))''', {
        **{(c, out): ["group_by"] for c in ("t.x", "t.z") for out in ("x", "x_1", "2", "-5")},
        ("t.x", "x"): ["as_is", "group_by"], ("t.z", "x_1"): ["as_is", "group_by"],
        ("t.z", "2"): ["transform", "group_by"], ("t.y", "2"): ["filter"],
        ("t.z", "-5"): ["transform", "group_by"], ("t.y", "-5"): ["filter"],
    }),
})
# Named windows that build on named windows or serve QUALIFY; the later branches of EXCEPT and INTERSECT, which only
# decide which rows of the first stay; a FILTER (WHERE ...) that reads a query.
CASES.update({
    "window_chain": ("""
        select sum(t.z) over w2 as s, avg(t.z) over w3 as a from {{ ref('t') }} as t
        window w1 as (partition by t.x), w2 as (w1 order by t.y), w3 as (w2 rows between 1 preceding and current row)
        """, {(c, out): ["transform"] for c in ("t.x", "t.y", "t.z") for out in ("s", "a")}),
    "window_qualify": ("""
        select t.x, t.z from {{ ref('t') }} as t window w as (partition by t.x order by t.y)
        qualify row_number() over w = 1""", {
        ("t.x", "x"): ["as_is", "qualify"], ("t.y", "x"): ["qualify"],
        ("t.z", "z"): ["as_is"], ("t.x", "z"): ["qualify"], ("t.y", "z"): ["qualify"],
    }),
    "except_right": ("select t.x from {{ ref('t') }} as t except select u.id from {{ ref('u') }} as u", {
        ("t.x", "x"): ["as_is"], ("u.id", "x"): ["filter"],
    }),
    # INTERSECT keeps the first branch's rows (and values) that the second also has.
    "intersect_union_right": ("""
        select t.x from {{ ref('t') }} as t
        intersect (select u.id from {{ ref('u') }} as u union all select u.v from {{ ref('u') }} as u)""", {
        ("t.x", "x"): ["as_is"], ("u.id", "x"): ["filter"], ("u.v", "x"): ["filter"],
    }),
    # EXCEPT compares whole rows, so each column of its later branch filters every output. It applies to the BY
    # NAME union before it; the union after it adds rows.
    "except_in_chain": ("""
        select t.x as k, t.y as w from {{ ref('t') }} as t
        union all by name select u.v as w, u.id as k from {{ ref('u') }} as u
        except select t.z, t.x from {{ ref('t') }} as t where t.y > 0
        union all select u.v, u.id from {{ ref('u') }} as u""", {
        ("t.x", "k"): ["as_is", "filter"], ("u.id", "k"): ["as_is"], ("u.v", "k"): ["as_is"],
        ("t.z", "k"): ["filter"], ("t.y", "k"): ["filter"],
        ("t.y", "w"): ["as_is", "filter"], ("u.v", "w"): ["as_is"], ("u.id", "w"): ["as_is"],
        ("t.z", "w"): ["filter"], ("t.x", "w"): ["filter"],
    }),
    "aggregate_filter_subquery": ("""
        select count(*) filter (where t.x in (select u.id from {{ ref('u') }} as u where u.v > 0)) as n
        from {{ ref('t') }} as t""", {
        ("t.x", "n"): ["transform", "filter"], ("u.id", "n"): ["transform", "filter"], ("u.v", "n"): ["filter"],
    }),
})

# DuckDB's star expressions: each column COLUMNS(...) or a star filter selects is an output named as DuckDB names
# it, copied as it is, or computed inside an expression. A relation read as a value is its whole row. A star over
# a table function gives the columns a query reads from it, with its query's clauses.
CASES.update({
    "columns_lambda": ("select distinct columns(lambda c: c != 'z') from {{ ref('t') }}", {
        ("t.x", "x"): ["as_is"], ("t.y", "y"): ["as_is"],
    }),
    # The older lambda form, which DuckDB reads when asked to.
    "columns_arrow": ("""
        {{ config(pre_hook="set lambda_syntax='ENABLE_SINGLE_ARROW'") }}
        select columns(c -> c in ('x', 'z')) from {{ ref('t') }}""", {
        ("t.x", "x"): ["as_is"], ("t.z", "z"): ["as_is"],
    }),
    "columns_pattern": ("select columns('x|y') from {{ ref('t') }}", {
        ("t.x", "x"): ["as_is"], ("t.y", "y"): ["as_is"],
    }),
    # A pattern's escapes keep their case: \D is no digit.
    "columns_escape": ("select columns('^\\D') from {{ ref('u') }}", {
        ("u.id", "id"): ["as_is"], ("u.v", "v"): ["as_is"],
    }),
    "columns_star": ("select columns(*) from {{ ref('t') }}", {
        ("t.x", "x"): ["as_is"], ("t.y", "y"): ["as_is"], ("t.z", "z"): ["as_is"],
    }),
    "star_like": ("select * like 'x%' from {{ ref('t') }}", {("t.x", "x"): ["as_is"]}),
    "star_not_similar": ("select * not similar to 'x.*' from {{ ref('t') }}", {
        ("t.y", "y"): ["as_is"], ("t.z", "z"): ["as_is"],
    }),
    # Inside an expression each column keeps its own name; an alias is repeated, as x_1 after a name taken.
    "columns_aggregated": ("select max(columns(* exclude (z))) from {{ ref('t') }}", {
        ("t.x", "x"): ["transform"], ("t.y", "y"): ["transform"],
    }),
    "columns_aliased": ("select t.z as w, columns('x|y') * 2 as w from {{ ref('t') }} as t", {
        ("t.z", "w"): ["as_is"], ("t.x", "w_1"): ["transform"], ("t.y", "w_2"): ["transform"],
    }),
    # Read through a common table expression by a star and by name; in WHERE, each column filters.
    "columns_through_cte": ("""
        with c as (select columns('[xy]') from {{ ref('t') }})
        select *, y * 2 as y2 from c""", {
        ("t.x", "x"): ["as_is"], ("t.y", "y"): ["as_is"], ("t.y", "y2"): ["transform"],
    }),
    "columns_in_where": ("select t.x from {{ ref('t') }} as t where columns('y|z') > -10", {
        ("t.x", "x"): ["as_is"], ("t.y", "x"): ["filter"], ("t.z", "x"): ["filter"],
    }),
    "whole_row": ("select u as r, md5(cast(u as varchar)) as h, u.id from {{ ref('u') }} as u", {
        ("u.id", "r"): ["transform"], ("u.v", "r"): ["transform"],
        ("u.id", "h"): ["transform"], ("u.v", "h"): ["transform"], ("u.id", "id"): ["as_is"],
    }),
    "whole_row_joined": ("""
        select u.id from {{ ref('u') }} as u
        join (select {'id': t.x, 'v': t.y} as k from {{ ref('t') }} as t) as b on b.k = u""", {
        ("u.id", "id"): ["as_is", "join_key"], ("u.v", "id"): ["join_key"],
        ("t.x", "id"): ["join_key"], ("t.y", "id"): ["join_key"],
    }),
    "file_star_filtered": ("""
        with s as (select * from read_csv('data/f.csv') where c1 in (select x from {{ ref('t') }}))
        select s.c1, s.c2 from s""", {
        ("t.x", "c1"): ["filter"], ("t.x", "c2"): ["filter"],
    }),
    # The model's own star: its columns are the catalog's.
    "file_star_filtered_model": ("""
        select * from read_csv('data/f.csv') as f join {{ ref('u') }} as u on f.c1 = u.id
        where f.c2 in (select x from {{ ref('t') }})""", {
        **{("u.id", out): ["join_key"] for out in ("c1", "c2", "v")},
        **{("t.x", out): ["filter"] for out in ("c1", "c2", "id", "v")},
        ("u.id", "id"): ["as_is", "join_key"], ("u.v", "v"): ["as_is"],
    }),
})

# Columns an UNPIVOT names by number or by text, and tables no dbt node owns (a hook creates them).
SEEDS.update({"w": "id,1994,1995\n1,10,11\n2,20,21\n", "lab": "id,95-00,00-05\n1,3,4\n2,5,6\n"})
SIDE_TABLE = "{{ config(pre_hook='create table if not exists main.side_tbl as select 5 as m') }}\n"
CASES.update({
    # DuckDB reads ON 1994 and ON '95-00' as the columns of those names.
    "unpivot_numbers": ("unpivot {{ ref('w') }} on 1994, 1995 into name year value v", {
        ("w.id", "id"): ["as_is"], ("w.1994", "v"): ["as_is"], ("w.1995", "v"): ["as_is"],
    }),
    "unpivot_texts": ("""
        with up as (unpivot {{ ref('lab') }} on '95-00', '00-05' into name period value v)
        select up.id, up.v as share from up""", {
        ("lab.id", "id"): ["as_is"], ("lab.95-00", "share"): ["as_is"], ("lab.00-05", "share"): ["as_is"],
    }),
    # A column of the hook's table has no upstream; the model's own columns keep their edges, correlated ones too.
    "side_table_subquery": (SIDE_TABLE + """
        select t.x, t.y from {{ ref('t') }} as t where t.x <= (select m from main.side_tbl)""", {
        ("t.x", "x"): ["as_is", "filter"], ("t.y", "y"): ["as_is"], ("t.x", "y"): ["filter"],
    }),
    "side_table_correlated": (SIDE_TABLE + """
        select t.x from {{ ref('t') }} as t where exists (select m as m from main.side_tbl where m <> t.z)""", {
        ("t.x", "x"): ["as_is"], ("t.z", "x"): ["filter"],
    }),
})
# Output aliases beside a relation whose columns nothing lists (a file, a hook's table); SELECT aliases over UNPIVOT
# and PIVOT; a struct's star; the rows an inner LATERAL join keeps.
JOINED_ON_X = {("t.x", "x"): ["as_is", "filter", "join_key"], ("t.y", "x"): ["filter"],
               ("t.x", "y1"): ["filter", "join_key"], ("t.y", "y1"): ["transform", "filter"]}
CASES.update({
    # A star beside the file builds l; WHERE reads l's y1 as the alias, the file's column names no upstream.
    "alias_beside_file": ("""
        with f as (select c1 as fa from read_csv('data/f.csv')),
        l as (select t.*, f.fa from {{ ref('t') }} as t join f on t.x = f.fa)
        select l.x, l.y + 1 as y1 from l where y1 > 2""", JOINED_ON_X),
    # The same through SELECT *, the alias in GROUP BY and HAVING.
    "alias_beside_file_star": ("""
        with f as (select c1 as fa from read_csv('data/f.csv')),
        l as (select * from {{ ref('t') }} as t join f on t.x = f.fa)
        select l.x, l.y + 1 as y1, count(*) as n from l group by l.x, y1 having y1 > 2""", {
        **{("t.x", out): ["having", "group_by", "join_key"] for out in ("x", "y1", "n")},
        **{("t.y", out): ["having", "group_by"] for out in ("x", "y1", "n")},
        ("t.x", "x"): ["as_is", "having", "group_by", "join_key"],
        ("t.y", "y1"): ["transform", "having", "group_by"],
    }),
    # The file joined directly inside l.
    "alias_beside_file_joined": ("""
        with l as (select t.*, f.c1 from {{ ref('t') }} as t join read_csv('data/f.csv') as f on t.x = f.c1)
        select l.x, l.y + 1 as y1 from l where y1 > 2""", JOINED_ON_X),
    # A hook's table in place of the file, the alias read by a later select item.
    "alias_beside_side_table": (SIDE_TABLE + """
        with l as (select t.*, s.m from {{ ref('t') }} as t join main.side_tbl as s on t.x < s.m)
        select l.x, l.y + 1 as y1, y1 * 2 as y2 from l""", {
        ("t.x", "x"): ["as_is", "join_key"], ("t.x", "y1"): ["join_key"], ("t.x", "y2"): ["join_key"],
        ("t.y", "y1"): ["transform"], ("t.y", "y2"): ["transform"],
    }),
    # The hook's table read only in a WHERE subquery.
    "alias_side_table_subquery": (SIDE_TABLE + """
        with b as (select * from {{ ref('t') }})
        select b.x, b.y, case when b.z > 100 then 'I' end as op from b
        where op = 'I' and b.x >= (select m from main.side_tbl)""", {
        **{(c, out): ["filter"] for c in ("t.x", "t.z") for out in ("x", "y", "op")},
        ("t.x", "x"): ["as_is", "filter"], ("t.y", "y"): ["as_is"], ("t.z", "op"): ["transform", "filter"],
    }),
    # A SELECT alias in WHERE or GROUP BY over UNPIVOT or PIVOT is the aliased column, not one of the turn.
    "unpivot_alias_where": ("select x as a, name, val from {{ ref('t') }} unpivot (val for name in (y, z)) u where a > 1", {
        ("t.x", "a"): ["as_is", "filter"], ("t.x", "name"): ["filter"], ("t.x", "val"): ["filter"],
        ("t.y", "val"): ["as_is"], ("t.z", "val"): ["as_is"],
    }),
    "unpivot_alias_group": ("""
        select x as a, name, sum(val) as total from {{ ref('t') }} unpivot (val for name in (y, z)) u group by a, name""", {
        ("t.x", "a"): ["as_is", "group_by"], ("t.x", "name"): ["group_by"], ("t.x", "total"): ["group_by"],
        ("t.y", "total"): ["transform"], ("t.z", "total"): ["transform"],
    }),
    "pivot_alias_where": ("""
        select x, "2" as zz from {{ ref('t') }} pivot (sum(z) for y in (2, -5)) p where zz > 150""", {
        ("t.x", "x"): ["as_is", "filter", "group_by"], ("t.y", "x"): ["filter"], ("t.z", "x"): ["filter"],
        ("t.y", "zz"): ["filter"], ("t.z", "zz"): ["transform", "filter"], ("t.x", "zz"): ["filter", "group_by"],
    }),
    # A struct's star gives its fields, each computed from the struct as s.a is.
    "nested": ("select 1 as x, {'a': 2, 'b': 3} as s", {}),
    "struct_star": ("select x, s.* from {{ ref('nested') }}", {
        ("nested.x", "x"): ["as_is"], ("nested.s", "a"): ["transform"], ("nested.s", "b"): ["transform"],
    }),
    # An inner LATERAL join keeps the rows its subquery matches: its WHERE filters every output.
    "lateral_inner": ("""
        select t.x, s.w from {{ ref('t') }} as t, lateral (select u.v as w from {{ ref('u') }} as u where u.id = t.x) s""", {
        ("t.x", "x"): ["as_is", "filter"], ("u.id", "x"): ["filter"],
        ("u.v", "w"): ["as_is"], ("u.id", "w"): ["filter"], ("t.x", "w"): ["filter"],
    }),
    # JOIN LATERAL ... ON TRUE filters so; LEFT JOIN LATERAL (r) and an aggregate's one row (a) keep every row.
    "lateral_kept_rows": ("""
        select t.x, s.w, r.w2, a.m from {{ ref('t') }} as t
        join lateral (select u.v as w from {{ ref('u') }} as u where u.id = t.x) s on true
        left join lateral (select u.v as w2 from {{ ref('u') }} as u where u.v > t.y order by u.v limit 1) r on true,
        lateral (select max(u.v) as m from {{ ref('u') }} as u where u.id < t.z) a""", {
        **{(c, out): ["filter"] for c in ("t.x", "u.id") for out in ("x", "w", "w2", "m")},
        ("t.x", "x"): ["as_is", "filter"], ("u.v", "w"): ["as_is"],
        ("u.v", "w2"): ["as_is", "filter"], ("t.y", "w2"): ["filter"],
        ("u.v", "m"): ["transform"], ("t.z", "m"): ["filter"],
    }),
})

# DuckDB names and selects columns by their names as it spells them: a relation's as the catalog has them, an alias
# as written, passed on by a plain column reference. COLUMNS(...) in an UNPIVOT's IN list; PIVOT's grouping columns.
SEEDS.update({"mixed_case": "id,Amount,amt,y1994,y1995\n1,10,5,7,8\n2,11,6,9,1\n"})
CASES.update({
    # An alias renames by the pattern: \1 is its group, \0 the whole name as the catalog spells it.
    "columns_renamed": (r"select columns('y(\d+)') as 'year_\1' from {{ ref('mixed_case') }}", {
        ("mixed_case.y1994", "year_1994"): ["as_is"], ("mixed_case.y1995", "year_1995"): ["as_is"],
    }),
    "columns_renamed_whole": (r"select columns(* exclude (id)) + 1 as 'k_\0' from {{ ref('mixed_case') }}", {
        (f"mixed_case.{c}", f"k_{c}"): ["transform"] for c in ("amount", "amt", "y1994", "y1995")
    }),
    # LIKE and regular expressions tell capitals apart: Amount is not selected.
    "star_like_case": ("select * like 'a%' from {{ ref('mixed_case') }}", {
        ("mixed_case.amt", "amt"): ["as_is"],
    }),
    "columns_regex_case": ("select columns('^a') from {{ ref('mixed_case') }}", {
        ("mixed_case.amt", "amt"): ["as_is"],
    }),
    # A column read by name keeps the catalog's Amount, an alias is Y as written; ILIKE ignores case.
    "spelled_through_cte": ("""
        with c as (select amount, amt, y1994 as Y from {{ ref('mixed_case') }})
        select * like 'A%', columns(lambda c: c ilike 'y') from c""", {
        ("mixed_case.amount", "amount"): ["as_is"], ("mixed_case.y1994", "y"): ["as_is"],
    }),
    # UNPIVOT over the columns COLUMNS(...) selects of its source, in a query and as a statement.
    "unpivot_columns": ("""
        select x, name, val from {{ ref('t') }} unpivot (val for name in (columns('y|z'))) u where x > 1""", {
        ("t.y", "val"): ["as_is"], ("t.z", "val"): ["as_is"], ("t.x", "x"): ["as_is", "filter"],
        ("t.x", "name"): ["filter"], ("t.x", "val"): ["filter"],
    }),
    "unpivot_columns_exclude": ("""
        select x, name, val from {{ ref('t') }} unpivot (val for name in (columns(* exclude (x)))) u where x > 1""", {
        ("t.y", "val"): ["as_is"], ("t.z", "val"): ["as_is"], ("t.x", "x"): ["as_is", "filter"],
        ("t.x", "name"): ["filter"], ("t.x", "val"): ["filter"],
    }),
    "unpivot_statement_pattern": ("unpivot {{ ref('mixed_case') }} on columns('^A|^y') into name yr value v", {
        ("mixed_case.id", "id"): ["as_is"], ("mixed_case.amt", "amt"): ["as_is"],
        **{(f"mixed_case.{c}", "v"): ["as_is"] for c in ("amount", "y1994", "y1995")},
    }),
    # PIVOT's GROUP BY groups every column it gives.
    "pivot_grouped": ("pivot {{ ref('t') }} on x in (1, 2) using sum(y) group by z", {
        ("t.z", "z"): ["as_is", "group_by"],
        **{(c, out): [kind] for out in ("1", "2")
           for c, kind in (("t.y", "transform"), ("t.x", "filter"), ("t.z", "group_by"))},
    }),
})

# A relation read without an alias is named by its own name: bare, with its schema or whole, in any case, quoted, or
# a source's name; in every clause, and from a subquery. A subquery's own alias of that name comes first there.
T_SRC = "{{ config(pre_hook='create table if not exists main.t_src as select 1 as x, 2 as y') }}\n"
CASES.update({
    "bare_name": ("select t.x, t.y from {{ ref('t') }} where t.z > 150", {
        ("t.x", "x"): ["as_is"], ("t.z", "x"): ["filter"],
        ("t.y", "y"): ["as_is"], ("t.z", "y"): ["filter"],
    }),
    "bare_join": ("select t.x, u.v from {{ ref('t') }} join {{ ref('u') }} on u.id = t.x", {
        ("t.x", "x"): ["as_is", "join_key"], ("u.id", "x"): ["join_key"],
        ("u.v", "v"): ["as_is"], ("t.x", "v"): ["join_key"], ("u.id", "v"): ["join_key"],
    }),
    "bare_spellings": ("""
        select main.t.x, "t".y, T.z as z2, cases.main.t.x as w, t.* exclude (x, y) from {{ ref('t') }}""", {
        ("t.x", "x"): ["as_is"], ("t.y", "y"): ["as_is"], ("t.z", "z2"): ["as_is"], ("t.x", "w"): ["as_is"],
        ("t.z", "z"): ["as_is"],
    }),
    "bare_grouped": ("""
        select t.x, sum(t.y) as s, rank() over (order by sum(t.z)) as r from {{ ref('t') }} group by t.x""", {
        ("t.x", "x"): ["as_is", "group_by"], ("t.x", "s"): ["group_by"], ("t.x", "r"): ["group_by"],
        ("t.y", "s"): ["transform"], ("t.z", "r"): ["transform"],
    }),
    "bare_correlated": ("""
        select t.x from {{ ref('t') }} where exists (select 1 from {{ ref('u') }} where u.id = t.x)
        and t.x in (select t.id from {{ ref('u') }} as t)""", {
        ("t.x", "x"): ["as_is", "filter"], ("u.id", "x"): ["filter"],
    }),
    "bare_source": (T_SRC + "select t_src.x from {{ source('raw', 't_src') }} where t_src.y > 0", {
        ("t_src.x", "x"): ["as_is"], ("t_src.y", "x"): ["filter"],
    }),
    # Its name alone is its whole row, as a relation's alias is.
    "bare_whole_row": ("select u, u.id from {{ ref('u') }}", {
        ("u.id", "u"): ["transform"], ("u.v", "u"): ["transform"], ("u.id", "id"): ["as_is"],
    }),
})
# An alias's column list renames the first columns of a relation, of a common table expression or a LATERAL
# subquery's outputs; DuckDB joins a subquery that reads an earlier source laterally without the keyword.
CASES.update({
    "alias_columns": ("select a, b, z from {{ ref('t') }} as tt(a, b)", {
        ("t.x", "a"): ["as_is"], ("t.y", "b"): ["as_is"], ("t.z", "z"): ["as_is"],
    }),
    "alias_columns_star": ("select * from {{ ref('t') }} as tt(a)", {
        ("t.x", "a"): ["as_is"], ("t.y", "y"): ["as_is"], ("t.z", "z"): ["as_is"],
    }),
    # USING compares t.x with u.id; the merged id is either side's.
    "alias_columns_using": ("select * from {{ ref('u') }} as u join {{ ref('t') }} as tt(id) using (id)", {
        **{(key, out): ["join_key"] for key in ("u.id", "t.x") for out in ("v", "y", "z")},
        ("u.id", "id"): ["transform", "join_key"], ("t.x", "id"): ["transform", "join_key"],
        ("u.v", "v"): ["as_is"], ("t.y", "y"): ["as_is"], ("t.z", "z"): ["as_is"],
    }),
    "alias_columns_cte": ("""
        with c as (select tt.a, tt.z from {{ ref('t') }} as tt(a, b))
        select c.a, u.v from c join {{ ref('u') }} as u on u.id = c.a""", {
        ("t.x", "a"): ["as_is", "join_key"], ("u.id", "a"): ["join_key"],
        ("u.v", "v"): ["as_is"], ("t.x", "v"): ["join_key"], ("u.id", "v"): ["join_key"],
    }),
    "alias_columns_over_cte": ("with c as (select x, y from {{ ref('t') }}) select * from c as cc(a)", {
        ("t.x", "a"): ["as_is"], ("t.y", "y"): ["as_is"],
    }),
    "lateral_renamed": ("""
        select t.x, l.d, l.e, m.f from {{ ref('t') }} as t join lateral (select t.x * 2, t.z) l(d, e) on true,
        lateral (select t.y) m(f)""", {
        ("t.x", "x"): ["as_is"], ("t.x", "d"): ["transform"], ("t.z", "e"): ["as_is"], ("t.y", "f"): ["as_is"],
    }),
    "lateral_implicit": ("""
        select t.x, s.w from {{ ref('t') }} as t, (select u.v as w from {{ ref('u') }} as u where u.id = t.x) s""", {
        ("t.x", "x"): ["as_is", "filter"], ("u.id", "x"): ["filter"],
        ("u.v", "w"): ["as_is"], ("u.id", "w"): ["filter"], ("t.x", "w"): ["filter"],
    }),
    # ... also by a column without qualifier that only the earlier source has (its WHERE then keeps the rows of
    # every output); a subquery that reads only its own columns stays a derived table.
    "lateral_implicit_unqualified": ("""
        select t.x, s.w, d.k from {{ ref('t') }} as t, (select u.v as w from {{ ref('u') }} as u where u.id = x) s,
        (select id as k from {{ ref('u') }} where v > 10) d""", {
        ("t.x", "x"): ["as_is", "filter"], ("u.id", "x"): ["filter"],
        ("u.v", "w"): ["as_is"], ("u.id", "w"): ["filter"], ("t.x", "w"): ["filter"],
        ("u.id", "k"): ["as_is", "filter"], ("u.v", "k"): ["filter"], ("t.x", "k"): ["filter"],
    }),
    "lateral_implicit_left": ("""
        select t.x, s.w from {{ ref('t') }} as t
        left join (select u.v as w from {{ ref('u') }} as u where u.id = t.x) s on true""", {
        ("t.x", "x"): ["as_is"], ("u.v", "w"): ["as_is"], ("u.id", "w"): ["filter"], ("t.x", "w"): ["filter"],
    }),
})
# Positional references: #n is the n-th column of the FROM clause (a join's sources one after the other), named as
# that column in the select list, read by a clause, through a common table expression.
CASES.update({
    "positional": ("select #1, #3 from {{ ref('t') }} where #1 > 1", {
        ("t.x", "x"): ["as_is", "filter"], ("t.z", "z"): ["as_is"], ("t.x", "z"): ["filter"],
    }),
    "positional_joined": ("""
        select #5, #4 + 1 as k from {{ ref('t') }} as t join {{ ref('u') }} as u on #1 = #4""", {
        ("u.v", "v"): ["as_is"], ("u.id", "k"): ["transform", "join_key"], ("t.x", "k"): ["join_key"],
        ("t.x", "v"): ["join_key"], ("u.id", "v"): ["join_key"],
    }),
    "positional_cte": ("with c as (select #3, #1 from {{ ref('t') }}) select #2 as first, c.z from c", {
        ("t.x", "first"): ["as_is"], ("t.z", "z"): ["as_is"],
    }),
})
# UNNEST of a struct gives its fields, each computed from the struct as a struct's star's fields are (its alias is
# not used), a struct literal's the values it names; with `recursive := true` a list of structs too, and the fields
# of a struct it holds.
STRUCT_FIELDS = {("t.x", "x"): ["as_is"], **{(c, f): ["transform"] for c in ("t.x", "t.y") for f in ("a", "b")}}
LITERAL_FIELDS = {("t.x", "x"): ["as_is"], ("t.x", "a"): ["as_is"], ("t.y", "b"): ["as_is"]}
# A recursive common table expression's step computes from the rows before: n + 1 is a transform of n.
RECURSIVE_STEP = {("t.x", "n"): ["as_is", "transform", "filter"], ("t.x", "w"): ["filter"], ("t.y", "w"): ["as_is"]}
CASES.update({
    "unnest_struct": ("select x, unnest({'a': x, 'b': y}) as s from {{ ref('t') }}", LITERAL_FIELDS),
    "unnest_struct_cte": ("""
        with c as (select x, {'a': x, 'b': y} as s from {{ ref('t') }}) select x, unnest(s) from c""", STRUCT_FIELDS),
    "unnest_recursive": ("""
        select q.x, q.a, q.c as b from (
            select x, unnest([{'a': x, 'b': {'c': y}}], recursive := true) from {{ ref('t') }}) as q""",
        STRUCT_FIELDS),
    # PIVOT's GROUP BY names the grouping columns, also one it aggregates; inside PIVOT (...) as in the statement,
    # whose IN list may name its values.
    "pivot_aggregates_grouping": ("pivot {{ ref('t') }} on x in (1, 2) using max(z) as m group by z", {
        ("t.z", "z"): ["as_is", "group_by"],
        **{(c, out): kinds for out in ("1_m", "2_m")
           for c, kinds in (("t.z", ["transform", "group_by"]), ("t.x", ["filter"]))},
    }),
    "pivot_grouped_inside": ("select * from {{ ref('t') }} pivot (sum(y) for x in (1, 2) group by z) p",
                             CASES["pivot_grouped"][1]),
    "pivot_named_values": ("pivot {{ ref('t') }} on x in (1 as one, 2 as two) using sum(y) group by z", {
        ("t.z", "z"): ["as_is", "group_by"],
        **{(c, out): [kind] for out in ("one", "two")
           for c, kind in (("t.y", "transform"), ("t.x", "filter"), ("t.z", "group_by"))},
    }),
    "recursive_step": ("""
        with recursive r(n, w) as (
            select x, y from {{ ref('t') }} where x = 1 union select n + 1, w from r where n < 3)
        select n, w from r""", RECURSIVE_STEP),
    "recursive_step_unlisted": ("""
        with recursive r as (
            select x as n, y as w from {{ ref('t') }} where x = 1 union all select n + 1, w from r where n < 3)
        select n, w from r""", RECURSIVE_STEP),
    "recursive_joined_step": ("""
        with recursive r(n, w) as (
            select x, y from {{ ref('t') }} where x = 1
            union all
            select r.n + 1, r.w + t.z from r join {{ ref('t') }} as t on t.x = r.n + 3 where r.n < 3)
        select n, w from r""", {
        ("t.x", "n"): ["as_is", "transform", "filter", "join_key"], ("t.x", "w"): ["filter", "join_key"],
        ("t.y", "w"): ["as_is", "transform"], ("t.z", "w"): ["transform"],
    }),
    # *COLUMNS(...) gives its columns as arguments of one expression.
    "columns_unpacked": ("""
        select coalesce(*columns(['y', 'z'])) as c, x from {{ ref('t') }} where greatest(x, *columns('y|z')) > 0""", {
        ("t.y", "c"): ["transform", "filter"], ("t.z", "c"): ["transform", "filter"], ("t.x", "c"): ["filter"],
        ("t.x", "x"): ["as_is", "filter"], ("t.y", "x"): ["filter"], ("t.z", "x"): ["filter"],
    }),
    # The star over a union has t's columns, so the side table's m can only be its own: no record.
    "side_table_beside_union_star": (SIDE_TABLE + """
        with b as (select * from {{ ref('t') }}), a as (select b.* from b union all select b.* from b)
        select a.* from a where a.x >= (select m from main.side_tbl)""", {
        ("t.x", "x"): ["as_is", "filter"], ("t.y", "y"): ["as_is"], ("t.x", "y"): ["filter"],
        ("t.z", "z"): ["as_is"], ("t.x", "z"): ["filter"],
    }),
})
# Relation names with parts that need quotes (a hyphen, a blank, a leading digit) read as any other: a model's alias, a
# custom schema, sources' identifiers. The readers' edges are those of a plain name.
QUOTED_BASES = {
    "hy_base": "{{ config(alias='hy-tab') }}\nselect * from {{ ref('t') }}",
    "sp_base": "{{ config(schema='Mart Space') }}\nselect * from {{ ref('t') }}",
}
QUOTED_SOURCES = """{{ config(pre_hook=[
    'create table if not exists main."Orders 2023" as select 1 as x, 2 as y, 3 as z',
    'create table if not exists main."ev-2024" as select 1 as x, 2 as y, 3 as z']) }}\n"""


def plain_edges(relation):
    return {(f"{relation}.x", "x"): ["as_is"], (f"{relation}.z", "x"): ["filter"],
            (f"{relation}.y", "yz"): ["transform"], (f"{relation}.z", "yz"): ["transform", "filter"]}


READ_QUOTED = "select x, y + z as yz from {} where z > 150"
CASES.update({
    "reads_hyphen_alias": (READ_QUOTED.format("{{ ref('hy_base') }}"), plain_edges("hy_base")),
    "reads_spaced_schema": (READ_QUOTED.format("{{ ref('sp_base') }}"), plain_edges("sp_base")),
    "reads_spaced_source": (QUOTED_SOURCES + READ_QUOTED.format("{{ source('raw', 'orders_2023') }}"),
                            plain_edges("orders_2023")),
    "reads_hyphen_source": (QUOTED_SOURCES + READ_QUOTED.format("{{ source('raw', 'ev_2024') }}"),
                            plain_edges("ev_2024")),
})
# A relation named otherwise than dbt renders it, its dependency declared in a comment: DuckDB resolves the name in
# its default database and schema main, and the model reads the relation all the same. Another schema's table of the
# same name is not that relation (a hook makes it).
DEPENDS_ON_T = "-- depends_on: {{ ref('t') }}\n"
WRITTEN_T = "select x from {} where z > 1"
RESOLVED_T = {("t.x", "x"): ["as_is"], ("t.z", "x"): ["filter"]}
CASES.update({
    **{name: (DEPENDS_ON_T + WRITTEN_T.format(written), RESOLVED_T) for name, written in (
        ("written_schema_table", "main.t"),
        ("written_database_table", "cases.t"),
        ("written_whole", "cases.main.t"),
        ("written_quoted_schema", 'cases."main".t'),
        ("written_target_schema", "{{ target.schema }}.t"),
        ("written_without_database", "{{ ref('t').include(database=False) }}"),
        ("written_identifier", "{{ ref('t').identifier }}"),
    )},
    "written_other_schema": ("""{{ config(pre_hook=['create schema if not exists side',
                         'create table if not exists side.t as select 7 as x, 8 as z']) }}\n"""
                             + DEPENDS_ON_T + WRITTEN_T.format("side.t"), {}),
})
# A common table expression named as the table it reads: DuckDB resolves a name by scope, so inside its own body, in
# one defined before it, or beside it in an enclosing query the name is the table's. In WITH RECURSIVE the branch
# after UNION reads the expression itself, the first branch the table.
CASES.update({
    "cte_as_table": (DEPENDS_ON_T + "with t as (select x + 100 as x, y, z from t) select x, y from t where z > 3", {
        ("t.x", "x"): ["transform"], ("t.z", "x"): ["filter"], ("t.y", "y"): ["as_is"], ("t.z", "y"): ["filter"],
    }),
    "cte_as_table_in_subquery": (DEPENDS_ON_T + """
        select t.x, s.w from t join (with t as (select y as w, x from t where z > 3) select w, x from t) as s
        on s.x = t.x""", {
        ("t.x", "x"): ["as_is", "join_key"], ("t.z", "x"): ["filter", "join_key"],
        ("t.y", "w"): ["as_is"], ("t.x", "w"): ["join_key"], ("t.z", "w"): ["filter", "join_key"],
    }),
    "cte_as_table_defined_later": (DEPENDS_ON_T + """
        with a as (select x, z from t), t as (select x * 2 as x from a where z > 3) select x from t""", {
        ("t.x", "x"): ["transform"], ("t.z", "x"): ["filter"],
    }),
    "cte_as_table_nested": (DEPENDS_ON_T + """
        with c as (with t as (select x + 1 as x, y from t) select x, y from t) select x, y from c""", {
        ("t.x", "x"): ["transform"], ("t.y", "y"): ["as_is"],
    }),
    "cte_as_table_recursive": (DEPENDS_ON_T + """
        with recursive t as (select x, y from t where x = 1 union all select x + 1, y from t where x < 3)
        select x, y from t""", {
        ("t.x", "x"): ["as_is", "transform", "filter"], ("t.x", "y"): ["filter"], ("t.y", "y"): ["as_is"],
    }),
})
# Macros of schemas: one no relation is in, one a model is in (in_s2: main_s2), made by a model's hooks, and two made
# by the project's on-run-start hooks (s1, s3); pm has columns named like them and like DuckDB's schema main.
SEEDS["pm"] = "main_s2,s,n,main,s1,s3\nab,cd,3,mm,5,w\n"
MACROS = """{{ config(pre_hook=['create schema if not exists udf', 'create or replace macro udf.twice(a) as a * 2',
    'create schema if not exists main_s2', 'create or replace macro main_s2.f(a) as a * 10']) }}\n"""
ON_RUN_START = ["create schema if not exists s1", "create or replace macro s1.twice(a) as a * 2",
                "create schema if not exists s3; create or replace macro s3.upper(a) as lower(a) || '!'"]
# A column named like a type (time, json, date) read with a subscript is the column; a fixed-size array type stays a
# type.
TYPE_NAMED_FILTER = {("typed.json", out): ["filter"] for out in ("ms", "d", "q", "arr")}
METHOD_OUTPUTS = ("l", "m", "z", "w", "u", "ls", "mk")
CASES.update({
    "typed": ("""
        select 1 as id, {'millis': 5} as Time, {'a': 1} as json, [4, 5] as date, [1, 2, 3] as list, [4, 5] as "array",
        {'h': 3} as "interval", map {'a': 7} as "map", 'a b' as s, 2 as n""", {}),
    "type_named_subscripts": ("""
        select try_cast(Time['millis'] as bigint) as ms, json['a'] as a, date[1] as d, "Time"['millis'] as q,
        cast([id] as int[1]) as arr from {{ ref('typed') }} where json['a'] > 0""", {
        **TYPE_NAMED_FILTER, ("typed.time", "ms"): ["transform"], ("typed.json", "a"): ["transform", "filter"],
        ("typed.date", "d"): ["transform"], ("typed.time", "q"): ["transform"], ("typed.id", "arr"): ["transform"],
    }),
    # So are list, quoted or not, array quoted or qualified (bare, array[1] is a list of 1), interval and map.
    "type_named_lists": ("""
        select list[1] as l1, list[2:3] as l2, "list"[1] as l3, t.array[1] as a1, "array"[1:1] as a2, array[1] as a3,
        interval['h'] as i, map['a'] as m from {{ ref('typed') }} as t""", {
        **{("typed.list", out): ["transform"] for out in ("l1", "l2", "l3")},
        ("typed.array", "a1"): ["transform"], ("typed.array", "a2"): ["transform"],
        ("typed.interval", "i"): ["transform"], ("typed.map", "m"): ["transform"],
    }),
    # A function called on a value is the function of that value (x.f(a) is f(x, a)); a name that is no column is
    # a schema: main.upper(s) is the function upper of the schema main.
    "method_calls": ("""
        select s.upper() as l, n.add(1) as m, (str_split(s, ' ')).list_aggr('string_agg', ' ') as z,
        t.s.upper().lower() as w, main.upper(s) as u, list.list_sum() as ls, map.map_keys() as mk
        from {{ ref('typed') }} as t where n.add(1) > 1""", {
        **{("typed.n", out): ["filter"] for out in METHOD_OUTPUTS},
        **{("typed.s", out): ["transform"] for out in ("l", "z", "w", "u")},
        ("typed.n", "m"): ["transform", "filter"], ("typed.list", "ls"): ["transform"],
        ("typed.map", "mk"): ["transform"],
    }),
    # A name before a call is the value's where a source has a column of that name, also one named like a project
    # schema (main_s2, in_s2's), DuckDB's (main) or a database (ext): DuckDB looks for the function there first and
    # finds none. Where a macro made there is the function (main_s2.f), or the name is no column (udf), the name is
    # the schema holding it.
    "method_call_receivers": (MACROS + """
        select main_s2.upper() as o1, main_s2.s.upper() as o2, main.y.abs() as o3, ext.v.abs() as o4,
        main_s2.f(n) as o5 from {{ ref('pm') }} as main_s2, {{ ref('t') }} as main, {{ ref('u') }} as ext""", {
        ("pm.main_s2", "o1"): ["transform"], ("pm.s", "o2"): ["transform"], ("t.y", "o3"): ["transform"],
        ("u.v", "o4"): ["transform"], ("pm.n", "o5"): ["transform"],
    }),
    "schema_function": (MACROS + """
        select udf.twice(a.y) as c, udf.twice(b.z) as d from {{ ref('t') }} as a join {{ ref('t') }} as b
        on a.x = b.x""", {
        ("t.y", "c"): ["transform"], ("t.z", "d"): ["transform"],
        ("t.x", "c"): ["join_key"], ("t.x", "d"): ["join_key"],
    }),
    # A list literal read at a constant index is the element there (from the end when negative; [0] is NULL);
    # an index DuckDB computes may pick either.
    # A method call on a column qualified by its relation's own name, where the relation has no alias (quoted or
    # not), beside one qualified by an alias: in the select list and WHERE, in JOIN ON and in a correlated subquery.
    "own_name_calls": ("""
        select t.x.add(1) as o, "t".y.abs() as p, a.v.add(1) as w from {{ ref('t') }}, {{ ref('u') }} as a
        where t.x.add(1) > 2 and a.id.add(1) = 2""", {
        ("t.x", "o"): ["transform", "filter"], ("t.y", "p"): ["transform"], ("u.v", "w"): ["transform"],
        **{("t.x", out): ["filter"] for out in ("p", "w")}, **{("u.id", out): ["filter"] for out in ("o", "p", "w")},
    }),
    "own_name_call_join": ("""
        select t.y, a.v from {{ ref('pm') }} join {{ ref('t') }} on pm.n.add(1) = t.x
        join {{ ref('u') }} as a on a.id.add(2) = pm.n""", {
        ("t.y", "y"): ["as_is"], ("u.v", "v"): ["as_is"],
        **{(key, out): ["join_key"] for key in ("pm.n", "t.x", "u.id") for out in ("y", "v")},
    }),
    "own_name_call_exists": ("""
        select pm.s from {{ ref('pm') }} where exists (select 1 from {{ ref('t') }} where t.x = pm.n.add(1))
        and exists (select 1 from {{ ref('u') }} as a where a.id.add(4) = pm.s1)""", {
        ("pm.s", "s"): ["as_is"], **{(c, "s"): ["filter"] for c in ("pm.n", "pm.s1", "t.x", "u.id")},
    }),
    # DuckDB looks for the function in the schema or database named before it first: its own functions through main
    # and system, a hook's macro in its schema (s3.upper, s1.twice); only where that holds none is the name the
    # column (s1.add, s3.lower, main.s.upper over the relation aliased main). main.concat('!') reads no column.
    "schema_function_calls": ("""
        select main.concat('!') as c, main.add(n, 1) as a, main.upper(s) as u, system.concat(s, '!') as sc,
        s3.upper(s) as h, s1.twice(n) as tw, s1.add(1) as s1a, s3.lower() as s3l from {{ ref('pm') }}""", {
        **{("pm.n", out): ["transform"] for out in ("a", "tw")},
        **{("pm.s", out): ["transform"] for out in ("u", "sc", "h")},
        ("pm.s1", "s1a"): ["transform"], ("pm.s3", "s3l"): ["transform"],
    }),
    "schema_function_join": ("""
        select t.y from {{ ref('pm') }} as main join {{ ref('t') }} as t
        on main.add(main.n, 1) = t.x and main.s.upper() = 'CD'""", {
        ("t.y", "y"): ["as_is"], ("pm.n", "y"): ["join_key"], ("t.x", "y"): ["join_key"], ("pm.s", "y"): ["filter"],
    }),
    "schema_function_exists": ("""
        select s from {{ ref('pm') }}
        where exists (select 1 from {{ ref('t') }} where t.x = main.add(pm.n, 1) and s1.twice(t.x) = 8)""", {
        ("pm.s", "s"): ["as_is"], ("pm.n", "s"): ["filter"], ("t.x", "s"): ["filter"],
    }),
    "list_element": ("select [x, y][2] as o, [x, y][-1] as p, [x, y][0] as n0, [x, y][x] as q from {{ ref('t') }}", {
        ("t.y", "o"): ["transform"], ("t.y", "p"): ["transform"], ("t.x", "q"): ["transform"],
        ("t.y", "q"): ["transform"],
    }),
    "in_s2": ("{{ config(schema='s2') }}\nselect 1 as q", {}),
})
# A relation whose name holds a dot, its columns qualified by that name; sources that dbt-duckdb renders as a table
# function or a path reading a file (their external location): their columns link to the source, read by name, by
# the name DuckDB gives the file, or through a star, which gives the model's columns as the catalog lists them, or
# the source's where the catalog lists it.
EXT_CSV = "{{ source('raw', 'ext_csv') }}"
DOT_TABLE = """{{ config(pre_hook='create table if not exists main."dot.tbl" as select 1 as x, 2 as y, 30 as z') }}\n"""
CASES.update({
    "dotted_own_name": (DOT_TABLE + """select "dot.tbl".x from {{ source('raw', 'dot') }} where "dot.tbl".z > 15""", {
        ("dot.x", "x"): ["as_is"], ("dot.z", "x"): ["filter"],
    }),
    "external_star": (f"select * from {EXT_CSV}", {("ext_csv.c1", "c1"): ["as_is"], ("ext_csv.c2", "c2"): ["as_is"]}),
    "external_star_joined": (f"""
        select e.*, u.v from {EXT_CSV} as e join {{{{ ref('u') }}}} as u on e.c1 = u.id""", {
        **{(key, out): ["join_key"] for key in ("ext_csv.c1", "u.id") for out in ("c1", "c2", "v")},
        ("ext_csv.c1", "c1"): ["as_is", "join_key"], ("ext_csv.c2", "c2"): ["as_is"], ("u.v", "v"): ["as_is"],
    }),
    "external_by_name": (f"select c1, read_csv.c2 * 2 as d from {EXT_CSV} where c2 > 1", {
        ("ext_csv.c1", "c1"): ["as_is"], ("ext_csv.c2", "c1"): ["filter"], ("ext_csv.c2", "d"): ["transform", "filter"],
    }),
    # A file whose name holds no dot, read through a star in a common table expression.
    "external_through_cte": ("""
        with c as (select * from {{ source('raw', 'ext_plain') }}) select c2 from c where c1 > 1""", {
        ("ext_plain.c2", "c2"): ["as_is"], ("ext_plain.c1", "c2"): ["filter"],
    }),
    "external_path": ("select *, Ext_Bare.a + 1 as a1 from {{ source('raw', 'ext_bare') }} where b > 2", {
        ("ext_bare.a", "a"): ["as_is"], ("ext_bare.b", "b"): ["as_is", "filter"], ("ext_bare.a", "a1"): ["transform"],
        **{("ext_bare.b", out): ["filter"] for out in ("a", "a1")},
    }),
    # The catalog lists this source (a hook made a table of its name): each branch's star gives its columns.
    "external_listed_union": ("""{{ config(pre_hook="create table if not exists main.ext_listed as
        select * from read_csv('data/f.csv')") }}
        select * from {{ source('raw', 'ext_listed') }} union all select * from {{ source('raw', 'ext_listed') }}""", {
        ("ext_listed.c1", "c1"): ["as_is"], ("ext_listed.c2", "c2"): ["as_is"],
    }),
})
# A struct's star over a struct whose type is not known (a JSON file's; the source's YAML may list the struct without
# its fields) gives the columns the model's catalog lists, or those its reader names, each computed from the struct.
# A field of a column that a struct's star gave, read without its query's name.
EXT_JSON = "{{ source('raw', 'ext_json') }}"
CASES.update({
    "struct_star_file": (f"select id, s.* from {EXT_JSON}", {
        ("ext_json.id", "id"): ["as_is"], **{("ext_json.s", out): ["transform"] for out in ("a", "b", "sub")},
    }),
    "struct_star_file_cte": (f"""
        with h as (select id, s.* from {EXT_JSON})
        select h.id, a from h join {{{{ ref('u') }}}} as u on u.id = h.a where b = 'y'""", {
        ("ext_json.id", "id"): ["as_is"], ("ext_json.s", "id"): ["filter", "join_key"], ("u.id", "id"): ["join_key"],
        ("ext_json.s", "a"): ["transform", "filter", "join_key"], ("u.id", "a"): ["join_key"],
    }),
    "struct_star_declared": ("select s.* exclude (b) from {{ source('raw', 'ext_json_declared') }} where id > 1", {
        **{(c, out): [kind] for out in ("a", "sub")
           for c, kind in (("ext_json_declared.s", "transform"), ("ext_json_declared.id", "filter"))},
    }),
    "deep": ("select 1 as id, {'a': 2, 'sub': {'n': 4, 'u': 'q'}} as s", {}),
    "struct_star_field": ("""
        with h as (select id, s.* from {{ ref('deep') }}) select id, sub.n as n from h where sub.u = 'q'""", {
        ("deep.id", "id"): ["as_is"], ("deep.s", "id"): ["filter"], ("deep.s", "n"): ["transform", "filter"],
    }),
})
# Entries of one relation: two sources of one table, a source of the file another reads, a source of a model's table
# (which the hook of the model reading it makes if dbt builds that one first). Each model's columns link to the node
# its own dependencies name, and its outputs are its own, whatever else the request holds
# (test_a_relation_of_several_entries_goes_by_the_models_dependency).
KV_RAW = "{{ config(pre_hook='create table if not exists main.kv_raw as select 1 as k, 10 as v') }}\n"
KV_MODEL = "{{ config(pre_hook='create table if not exists main.kv_model as select 1 as x, 2 as y') }}\n"
CASES.update({
    "reads_kv": (KV_RAW + "select k, v from {{ source('raw', 'kv') }}", {
        ("kv.k", "k"): ["as_is"], ("kv.v", "v"): ["as_is"],
    }),
    "reads_kv_same": (KV_RAW + "select k, v * 2 as v2 from {{ source('raw', 'kv_same') }}", {
        ("kv_same.k", "k"): ["as_is"], ("kv_same.v", "v2"): ["transform"],
    }),
    "reads_ext_same": ("select c2 from {{ source('raw', 'ext_csv_same') }}", {("ext_csv_same.c2", "c2"): ["as_is"]}),
    "kv_model": ("select x, y from {{ ref('t') }}", {("t.x", "x"): ["as_is"], ("t.y", "y"): ["as_is"]}),
    "reads_kv_model": ("select y from {{ ref('kv_model') }}", {("kv_model.y", "y"): ["as_is"]}),
    "reads_kv_model_src": (KV_MODEL + "select x from {{ source('raw', 'kv_model_src') }}", {
        ("kv_model_src.x", "x"): ["as_is"],
    }),
})
# model -> another model that reads the relation it reads (or its own) through another entry
SHARED_RELATIONS = {"reads_kv": "reads_kv_same", "external_by_name": "reads_ext_same", "kv_model": "reads_kv_model_src",
                    "reads_kv_model": "reads_kv_model_src"}
# DuckDB's forms used together: each rewrite reads what the ones before it wrote.
PIVOTED_GROUPED = CASES["pivot_grouped"][1]
CASES.update({
    # A relation's own name inside its star's REPLACE, and before a struct's field (n.s.a: relation, column, field).
    "bare_star_replace": ("select t.* replace (t.y * 2 as y) from {{ ref('t') }}", {
        ("t.x", "x"): ["as_is"], ("t.y", "y"): ["transform"], ("t.z", "z"): ["as_is"],
    }),
    "bare_struct_field": ("select nested.s.a as a from {{ ref('nested') }} where nested.s.b > 15", {
        ("nested.s", "a"): ["transform", "filter"],
    }),
    # An alias's column list that names a later column: DuckDB names that one z_1, which a query may read.
    "alias_columns_later": ("select * from {{ ref('t') }} as tt(z)", {
        ("t.x", "z"): ["as_is"], ("t.y", "y"): ["as_is"], ("t.z", "z_1"): ["as_is"],
    }),
    "alias_columns_later_cte": ("with c as (select x, y from {{ ref('t') }}) select * from c as cc(y)", {
        ("t.x", "y"): ["as_is"], ("t.y", "y_1"): ["as_is"],
    }),
    "alias_columns_later_star_cte": ("with c as (select * from {{ ref('t') }}) select * from c as cc(z)", {
        ("t.x", "z"): ["as_is"], ("t.y", "y"): ["as_is"], ("t.z", "z_1"): ["as_is"],
    }),
    "alias_columns_later_read": ("select z, z_1 from {{ ref('t') }} as tt(z)", {
        ("t.x", "z"): ["as_is"], ("t.z", "z_1"): ["as_is"],
    }),
    # A LATERAL subquery reads the renamed columns of an earlier source, with the keyword or without.
    "alias_columns_lateral": ("""
        select tt.a, g from {{ ref('t') }} as tt(a), lateral (select unnest([tt.a, tt.a * 2]) as g) l""", {
        ("t.x", "a"): ["as_is"], ("t.x", "g"): ["transform"],
    }),
    "alias_columns_implicit_lateral": ("""
        select tt.a, s.w from {{ ref('t') }} as tt(a), (select v as w from {{ ref('u') }} where id = tt.a) s""", {
        ("t.x", "a"): ["as_is", "filter"], ("u.id", "a"): ["filter"],
        ("u.v", "w"): ["as_is"], ("u.id", "w"): ["filter"], ("t.x", "w"): ["filter"],
    }),
    # Positional references inside a struct that UNNEST spreads, over the fields it gives, under COLUMNS(...), and
    # over a PIVOT.
    "positional_in_struct": ("select x, unnest({'a': #1, 'b': #2}) from {{ ref('t') }}", LITERAL_FIELDS),
    "positional_over_struct": ("""
        with c as (select x, unnest({'a': #2, 'b': #3}) from {{ ref('t') }}) select #3 as f, c.a from c""", {
        ("t.z", "f"): ["as_is"], ("t.y", "a"): ["as_is"],
    }),
    "columns_over_positional": ("with c as (select #1, #2 as w from {{ ref('t') }}) select columns('w|x') from c", {
        ("t.x", "x"): ["as_is"], ("t.y", "w"): ["as_is"],
    }),
    "positional_over_pivot": ("select #2 as c from {{ ref('t') }} pivot (sum(y) for x in (1, 2) group by z) p", {
        ("t.y", "c"): ["transform"], ("t.x", "c"): ["filter"], ("t.z", "c"): ["group_by"],
    }),
    # A PIVOT statement's ORDER BY and LIMIT; a PIVOT's alias with a column list.
    "pivot_ordered": ("pivot {{ ref('t') }} on x in (1, 2) using sum(y) group by z order by z desc limit 2",
                      PIVOTED_GROUPED),
    "pivot_renamed": ("select * from {{ ref('t') }} pivot (sum(y) for x in (1, 2) group by z) as p(a, b, c)", {
        (c, {"z": "a", "1": "b", "2": "c"}[out]): kinds for (c, out), kinds in PIVOTED_GROUPED.items()}),
    # The star over a union by name has t's columns too.
    "side_table_beside_by_name_star": (SIDE_TABLE + """
        with b as (select * from {{ ref('t') }}), a as (select b.* from b union all by name select b.* from b)
        select a.* from a where a.x >= (select m from main.side_tbl)""", CASES["side_table_beside_union_star"][1]),
})
# COLUMNS(...) and star filters select by the names an alias's column list gives: a relation's (DuckDB names a
# later column that a listed name took z_1), a common table expression's, a derived table's, one over the columns
# COLUMNS(...) gives. A grouped PIVOT over a source under a list groups by the listed name; positional references
# count the columns of sources without a name.
PIVOTED_LISTED = {("t.y", "b"): ["as_is", "group_by"],
                  **{(c, out): [kind] for out in ("3", "6")
                     for c, kind in (("t.x", "transform"), ("t.y", "group_by"), ("t.z", "filter"))}}
PIVOTED_UNNAMED = {("t1.id", "id"): ["as_is", "group_by"],
                   ("t1.v", "2"): ["transform"], ("t1.k", "2"): ["filter"], ("t1.id", "2"): ["group_by"]}
CASES.update({
    "columns_listed": ("""
        select columns('a'), columns(['b']) * 2 as b2, columns('^a') + 1 as a1 from {{ ref('t') }} as tt(a, b)""", {
        ("t.x", "a"): ["as_is"], ("t.y", "b2"): ["transform"], ("t.x", "a1"): ["transform"],
    }),
    "columns_listed_lambda": ("select columns(lambda c: c in ('a', 'b')) from {{ ref('t') }} as tt(a, b)", {
        ("t.x", "a"): ["as_is"], ("t.y", "b"): ["as_is"],
    }),
    "columns_listed_aggregated": ("select max(columns(['a', 'b'])) from {{ ref('t') }} as tt(a, b)", {
        ("t.x", "a"): ["transform"], ("t.y", "b"): ["transform"],
    }),
    "columns_listed_joined": ("""
        select * like 'a%', columns('^b') from {{ ref('t') }} as tt(a, b) join {{ ref('u') }} as u on u.id = tt.a""", {
        **{(key, out): ["join_key"] for key in ("t.x", "u.id") for out in ("a", "b")},
        ("t.x", "a"): ["as_is", "join_key"], ("t.y", "b"): ["as_is"],
    }),
    # coalesce reads b wherever a is null (no row of t's is).
    "columns_listed_unpacked": ("select coalesce(*columns(['a', 'b'])) as c from {{ ref('t') }} as tt(a, b)", {
        ("t.x", "c"): ["transform"], ("t.y", "c"): ["transform"],
    }),
    "columns_listed_beside": ("select columns('^v|^a') from {{ ref('t') }} tt(a), {{ ref('u') }}", {
        ("t.x", "a"): ["as_is"], ("u.v", "v"): ["as_is"],
    }),
    "columns_listed_later": ("select columns('_1$') from {{ ref('t') }} as tt(z)", {("t.z", "z_1"): ["as_is"]}),
    "columns_over_cte_list": ("""
        with c(a, b, cz) as (select x, y, z from {{ ref('t') }}) select columns('^(a|cz)$') from c""", {
        ("t.x", "a"): ["as_is"], ("t.z", "cz"): ["as_is"],
    }),
    "columns_over_derived_list": ("select columns('^a') from (select x, y from {{ ref('t') }}) s(a, b)", {
        ("t.x", "a"): ["as_is"],
    }),
    "columns_under_derived_list": ("select a, b from (select columns('^[xy]') from {{ ref('t') }}) as s(a, b)", {
        ("t.x", "a"): ["as_is"], ("t.y", "b"): ["as_is"],
    }),
    "pivot_listed_grouped": ("""
        select * from {{ ref('t') }} as s(a, b, c) pivot (sum(a) for c in (3, 6) group by b)""", PIVOTED_LISTED),
    "pivot_listed_derived_grouped": ("""
        select * from (select x, y, z from {{ ref('t') }}) as s(a, b, c) pivot (sum(a) for c in (3, 6) group by b)""",
        PIVOTED_LISTED),
    "positional_over_unnamed_pivot": ("""
        select #1, #3 from (pivot {{ ref('t1') }} on k in (1, 2) using sum(v) group by id)""", PIVOTED_UNNAMED),
    "positional_over_unnamed_inline": ("""
        select #1, #3 from {{ ref('t1') }} pivot (sum(v) for k in (1, 2) group by id)""", PIVOTED_UNNAMED),
    "positional_over_unnamed_from_first": ("""
        from (from {{ ref('t1') }} pivot (sum(v) for k in (1, 2) group by id)) select #1, #3""", PIVOTED_UNNAMED),
    "positional_over_unnamed_pair": ("""
        select #1, #2 from (select x from {{ ref('t') }}), (select v from {{ ref('u') }})""", {
        ("t.x", "x"): ["as_is"], ("u.v", "v"): ["as_is"],
    }),
})
JSON_ROWS = ('{"id": 1, "s": {"a": 1, "b": "x", "sub": {"n": 5, "u": "v"}}}\n'
             '{"id": 2, "s": {"a": 2, "b": "y", "sub": {"n": 6, "u": "w"}}}\n')
FILES = {"data/f.csv": "c1,c2\n1,2\n3,4\n", "data/plain": "c1,c2\n1,2\n3,4\n", "data/j.json": JSON_ROWS,
         "data/declared.json": JSON_ROWS}
# A Python model (not parsed: its columns are the catalog's), and a SQL model reading it, followed as any other.
FILES["models/py_m.py"] = "def model(dbt, session):\n    return dbt.ref('t')\n"
CASES["reads_python"] = ("select x, y * 2 as y2 from {{ ref('py_m') }} where z > 1", {
    ("py_m.x", "x"): ["as_is"], ("py_m.z", "x"): ["filter"],
    ("py_m.y", "y2"): ["transform"], ("py_m.z", "y2"): ["filter"],
})

# COLUMNS(...) in a WHERE clause over an alias's column list, whose rewrite went round without end: computed in a
# child (test_filter_over_listed_names_ends).
FILTERED_OVER_LIST = {
    "columns_filter_listed": ("select a from {{ ref('t') }} as tt(a, b) where columns('^a') > 1", {
        ("t.x", "a"): ["as_is", "filter"],
    }),
    "columns_filter_listed_star": ("select * from {{ ref('t') }} as tt(a, b) where columns(['b']) > 1", {
        ("t.x", "a"): ["as_is"], ("t.y", "b"): ["as_is", "filter"], ("t.z", "z"): ["as_is"],
        ("t.y", "a"): ["filter"], ("t.y", "z"): ["filter"],
    }),
    "columns_filter_listed_inside": ("""
        select * from (select a from {{ ref('t') }} as tt(a, b) where columns('^a') > 1) q""", {
        ("t.x", "a"): ["as_is", "filter"],
    }),
}

# Models whose lineage is not followed: an error record names them and they get no edges. A PIVOT whose columns
# are named by the data, where the catalog cannot name them either; read as a derived table, with a name or without.
NOT_FOLLOWED = {
    "pivoted_cte": "with c as (select * from {{ ref('t') }}) pivot c on y using sum(z)",
    "pivot_by_data_named": "select z from (pivot {{ ref('t') }} on x using sum(y)) as q",
    "pivot_by_data_unnamed": "select * from (pivot {{ ref('t') }} on x using sum(y))",
}
# Positions counted over such a PIVOT: a record names it as the project does.
NOT_FOLLOWED_POSITIONS = {"positions_over_pivot_by_data": "select #1, #2 from (pivot {{ ref('t') }} on x using sum(y))"}


# Models followed in part: one record says what is left out, and every other column keeps its edges.
# model -> (SQL, its edges, texts its record holds)
PARTLY_FOLLOWED = {
    # y may be the hook's table's (whose columns are not known) or t's: its edges are left out (DuckDB reads t.y).
    "side_table_ambiguous": (SIDE_TABLE + """
        select t.x, t.y from {{ ref('t') }} as t where exists (select 1 from main.side_tbl where m > y)""", {
        ("t.x", "x"): ["as_is"], ("t.y", "y"): ["as_is"],
    }, ["'y'", "main.side_tbl"]),
    # What the PIVOT gives is named by the data: p.x is left out, the join's other side is not.
    "pivot_beside_join": ("""
        with p as (pivot {{ ref('t') }} on y using sum(z))
        select p.x, u.v from p join {{ ref('u') }} as u on u.id = p.x""", {
        ("u.v", "v"): ["as_is"], ("u.id", "v"): ["join_key"], ("u.id", "x"): ["join_key"],
    }, ["PIVOT"]),
    # A chain of turns is not followed: no column read through it is taken for one of t (t has no k, k2 or w).
    "unpivot_chain": ("""
        select * from {{ ref('t') }} unpivot (v for k in (y, z)) unpivot (w for k2 in (x, v))
        cross join {{ ref('u') }} as u""", {
        ("u.id", "id"): ["as_is"], ("u.v", "v"): ["as_is"],
    }, ["UNPIVOT"]),
    # A COLUMNS(...) lambda whose columns cannot be told from the names: the record names it.
    "columns_untold": ("select t.z as w, columns(lambda c: length(c) = 1) from {{ ref('t') }} as t", {
        ("t.z", "w"): ["as_is"],
    }, ["cannot tell which columns COLUMNS(LAMBDA c : LENGTH(c) = 1) selects"]),
    # dbt-duckdb's catalog lists nothing of an attached database: the record names the relation.
    "star_over_attached": ("select * from {{ source('ext', 'remote') }}", {}, ["ext.main.remote", "by name"]),
    # A function called on a value that sqlglot's parser cannot read as a function call (apply, a keyword there).
    "method_call_unread": ("select n, list.apply(lambda x: x + 1) as l2 from {{ ref('typed') }}", {
        ("typed.n", "n"): ["as_is"],
    }, ["cannot read list.apply("]),
}
# A column named like the schema main before a function that neither DuckDB nor a hook the project shows makes there
# (its schema is a template): DuckDB reads main's function where main holds it, else the column main.
PARTLY_FOLLOWED["schema_function_unknown"] = ("""
    {{ config(pre_hook="create or replace macro {{ target.schema }}.hidden(a) as a + 1") }}
    select main.hidden(n) as o, s from {{ ref('pm') }}""", {
    ("pm.n", "o"): ["transform"], ("pm.s", "s"): ["as_is"],
}, ["main.hidden(n)", "cannot tell"])
# A positional reference over a source whose columns nothing lists: the record names it.
PARTLY_FOLLOWED["positional_untold"] = (SIDE_TABLE + "select t.x, #4 from {{ ref('t') }} as t, main.side_tbl", {
    ("t.x", "x"): ["as_is"],
}, ["cannot tell which columns #4 selects"])
# A struct's star whose fields no list names (a branch of a set operation is read by position), and one that may be
# the star of the enclosing query's relation `s` (DuckDB reads the file's struct where the file has one).
PARTLY_FOLLOWED["struct_star_unlisted"] = (f"select id, s.* from {EXT_JSON} union all select id, s.* from {EXT_JSON}", {
    ("ext_json.id", "id"): ["as_is"],
}, ["cannot tell which columns s.* gives", "type is not known"])
PARTLY_FOLLOWED["struct_star_or_relation"] = (f"""
    select (select max(a) from (select s.* from {EXT_JSON}) as z) as m from {{{{ ref('nested') }}}} as s""", {},
    ["cannot tell which columns s.* gives"])
# A column left out inside a subquery: the record says it stands there.
PARTLY_FOLLOWED["side_table_scalar"] = (SIDE_TABLE + """
    select t.x, (select max(m) from main.side_tbl where m > y) as mm from {{ ref('t') }} as t""", {
    ("t.x", "x"): ["as_is"],
}, ["'y' in a subquery of the main clause", "main.side_tbl"])
ATTACHED_SOURCES = """version: 2
sources:
  - name: raw
    schema: main
    tables:
      - name: t_src
      - name: orders_2023
        identifier: "Orders 2023"
      - name: ev_2024
        identifier: "ev-2024"
      - name: dot
        identifier: "dot.tbl"
      - name: ext_csv
        meta:
          external_location: "read_csv('data/f.csv', columns={'c1': 'INTEGER', 'c2': 'INTEGER'})"
          formatter: oldstyle
      - name: ext_plain
        meta:
          external_location: "read_csv('data/plain')"
      - name: ext_bare
        identifier: Ext_Bare
        meta:
          external_location: "data/{identifier}.parquet"
      - name: ext_listed
        meta:
          external_location: "read_csv_auto('data/f.csv')"
      - name: ext_json
        meta:
          external_location: "read_json_auto('data/j.json')"
      - name: ext_json_declared
        meta:
          external_location: "read_json_auto('data/declared.json')"
        columns:
          - name: id
          - name: s
            data_type: struct
      - name: ext_csv_same
        meta:
          external_location: "read_csv('data/f.csv', columns={'c1': 'INTEGER', 'c2': 'INTEGER'})"
          formatter: oldstyle
      - name: kv
        identifier: kv_raw
      - name: kv_same
        identifier: kv_raw
      - name: kv_model_src
        identifier: kv_model
      # a source of a model's table that nothing reads: the model's record and outputs stay its own
      - name: untold_src
        identifier: columns_untold
  - name: ext
    database: ext
    schema: main
    tables:
      - name: remote
"""


def node(name):
    relation, column = name.split(".", 1)
    sources = ("t_src", "orders_2023", "ev_2024", "dot", "kv", "kv_same", "kv_model_src")
    if relation in sources or relation.startswith("ext_"):
        return f"source.cases.raw.{relation}.{column}"
    kind = "seed" if relation in SEEDS else "model"
    return f"{kind}.cases.{relation}.{column}"


@pytest.fixture(scope="module")
def cases_built(tmp_path_factory):
    """A built dbt-duckdb project holding the seeds and every model above. Read-only."""
    root = tmp_path_factory.mktemp("cases") / "cases"
    write_duckdb_project(root, SEEDS, {**{name: sql for name, (sql, _) in CASES.items()}, **QUOTED_BASES,
                                       **NOT_FOLLOWED, **NOT_FOLLOWED_POSITIONS,
                                       **{name: sql for name, (sql, *_) in PARTLY_FOLLOWED.items()}})
    for path, text in FILES.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text)
    attached = root / "ext.duckdb"
    with duckdb.connect(str(attached)) as con:
        con.execute("create table remote as select 1 as a, 2 as b")
        con.execute(f"copy (select 1 as a, 2 as b union all select 3, 4) to '{root / 'data' / 'Ext_Bare.parquet'}'")
    with (root / "profiles.yml").open("a") as profile:
        profile.write(f"      attach:\n        - path: {attached}\n          alias: ext\n")
    with (root / "dbt_project.yml").open("a") as settings:
        settings.write("on-run-start:\n" + "".join(f"  - {json.dumps(hook)}\n" for hook in ON_RUN_START))
    (root / "models" / "sources.yml").write_text(ATTACHED_SOURCES)
    open_duckdb_project(root, build=True)
    return root


@pytest.fixture(scope="module")
def cases_lineage(cases_built):
    return get_lineage(open_duckdb_project(cases_built), None, 0, 1, [])


@pytest.fixture(scope="module")
def cases_catalog(cases_built):
    return json.loads((cases_built / "target" / "catalog.json").read_text())["nodes"]


def assert_edges(lineage, catalog, model, edges):
    """The model's links are `edges`, its outputs named as DuckDB named them; its records are returned."""
    col, _, errors, _ = lineage
    prefix = f"model.cases.{model}."
    found = {(l["source"], l["target"]): l["ntype"] for l in col["links"] if l["target"].startswith(prefix)}
    assert found == {(node(i), prefix + out): kinds for (i, out), kinds in edges.items()}
    listed = {c.lower() for c in catalog[f"model.cases.{model}"]["columns"]}
    assert {out for _, out in edges} <= listed
    return [e for e in errors if e.node_id in (f"model.cases.{model}", model)]


@pytest.mark.parametrize("model", CASES)
def test_edges_of_each_pattern(cases_lineage, cases_catalog, model):
    assert not assert_edges(cases_lineage, cases_catalog, model, CASES[model][1])


@pytest.mark.parametrize("model, other", SHARED_RELATIONS.items())
def test_a_relation_of_several_entries_goes_by_the_models_dependency(cases_built, cases_catalog, model, other):
    proj = open_duckdb_project(cases_built)
    for models in ([model], [model, other]):
        lineage = get_lineage(proj, [f"model.cases.{m}" for m in models], 0, 0, [])
        assert not assert_edges(lineage, cases_catalog, model, CASES[model][1])


@pytest.mark.parametrize("model", PARTLY_FOLLOWED)
def test_partly_followed_keeps_the_other_edges_and_one_record(cases_lineage, cases_catalog, model):
    _, edges, texts = PARTLY_FOLLOWED[model]
    [record] = assert_edges(cases_lineage, cases_catalog, model, edges)
    assert [text for text in texts if text in record.msg] == texts
    assert record.context["sql"]


def test_filter_over_listed_names_ends(tmp_path):
    root = tmp_path / "cases"
    write_duckdb_project(root, {"t": SEEDS["t"]}, {name: sql for name, (sql, _) in FILTERED_OVER_LIST.items()})
    open_duckdb_project(root, build=True)
    col, _, errors, _ = json.loads(whole_project_lineage(root, "1"))
    assert not errors
    found = {(l["source"], l["target"]): l["ntype"] for l in col["links"]}
    assert found == {(node(i), f"model.cases.{model}.{out}"): kinds
                     for model, (_, edges) in FILTERED_OVER_LIST.items() for (i, out), kinds in edges.items()}


def test_not_followed_gives_an_error_record_and_no_edges(cases_lineage):
    col, _, errors, _ = cases_lineage
    for model in NOT_FOLLOWED:
        assert not [l for l in col["links"] if l["target"].startswith(f"model.cases.{model}.")]
        [record] = [e for e in errors if e.node_id == f"model.cases.{model}"]
        assert record.type.value == "MiscellaneousError" and "does not follow a PIVOT" in record.msg
        assert "pivot" in record.context["sql"].lower()


def test_positions_over_a_pivot_named_by_its_data(cases_lineage):
    col, _, errors, _ = cases_lineage
    [model] = NOT_FOLLOWED_POSITIONS
    assert not [l for l in col["links"] if l["target"].startswith(f"model.cases.{model}.")]
    assert [e.msg for e in errors if e.node_id == f"model.cases.{model}"] == [
        "Column lineage cannot tell which columns #1, #2 select: they are counted over PIVOT cases.main.t ON x USING "
        "SUM(y), whose columns the values in its data name (an IN list after ON names them); those columns are left "
        "out",
        "Column lineage does not follow a PIVOT or UNPIVOT whose columns are not known: the columns read through it "
        "are left out",
    ]


def test_python_model_is_not_parsed(cases_lineage):
    col, _, errors, _ = cases_lineage
    [record] = [e for e in errors if e.node_id == "model.cases.py_m"]
    assert (record.type.value, record.context) == ("MiscellaneousError", None)
    assert "does not follow a Python model" in record.msg
    # its outputs, as the catalog lists them, are the columns its readers' edges come from
    assert {"model.cases.py_m.x", "model.cases.py_m.y", "model.cases.py_m.z"} <= {n["id"] for n in col["nodes"]}
    assert not [l for l in col["links"] if l["target"].startswith("model.cases.py_m.")]


def test_no_warnings_on_standard_error(cases_built, caplog):
    # sqlglot warns at each walk over a PIVOT or UNPIVOT statement it cannot read (a dozen times a model), and the
    # model's record says it once. A few models take the road of one process, the whole project that of workers.
    caplog.set_level(logging.WARNING, logger="sqlglot")
    models = [f"model.cases.{name}" for name in ("unpivot_texts", "pivot_beside_join", "pivoted_cte")]
    get_lineage(open_duckdb_project(cases_built), models, 0, 1, [])
    assert not [r.getMessage() for r in caplog.records if r.name == "sqlglot"]
    assert b"Cannot traverse" not in whole_project_run(cases_built, "1", workers=True).stderr


def test_whole_project_same_bytes_whatever_the_hash_seed(cases_built):
    first = whole_project_lineage(cases_built, "1")
    assert whole_project_lineage(cases_built, "2") == first
    assert whole_project_lineage(cases_built, "3", workers=True) == first
