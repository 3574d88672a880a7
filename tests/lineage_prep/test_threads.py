"""polyparse on several threads, and on a daemon thread when the interpreter exits (each run in its own process)."""
import os
import subprocess
import sys
import textwrap

import pytest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PRELUDE = f"""
import sys, threading
sys.path.insert(0, {TESTS!r})
import zolvane.cli.lineage.parse as parse
from lineage_prep.test_polyparse import DIALECTS, shop

dialect, relations = DIALECTS[0][:2]
"""


def run_python(code, allocator="debug"):
    # Debug allocator hooks: memory read after it was freed reads as garbage, not as its old contents.
    env = dict(os.environ, PYTHONMALLOC=allocator)
    return subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=300, env=env)


def test_calls_on_two_threads_may_end_in_either_order():
    # A starts, B starts, A ends, B ends; then a model is processed on its own with the schema A made.
    out = run_python("""
        # Stacks this large are unmapped once their thread has ended: a pointer left into one faults when read.
        threading.stack_size(64 << 20)
        process_sql_item = parse.process_sql_item
        a_started, b_started, a_ended = threading.Event(), threading.Event(), threading.Event()
        results = {}

        def gated(*args, **kwargs):
            if threading.current_thread().name == "A":
                a_started.set()
                b_started.wait()
            else:
                b_started.set()
                a_ended.wait()
            return process_sql_item(*args, **kwargs)

        def run(name):
            results[name] = parse.polyparse(shop(dialect, relations), ["model.shop.orders"], 0, 0)
            if name == "A":
                a_ended.set()

        parse.process_sql_item = gated
        a = threading.Thread(target=run, args=("A",), name="A")
        b = threading.Thread(target=run, args=("B",), name="B")
        a.start()
        a_started.wait()
        b.start()
        a.join()
        b.join()
        parse.process_sql_item = process_sql_item

        sql_replaced, ast_replaced, schema_replaced, *_, find_replace, node_lookup, _ = results["A"]
        assert results["B"][0] == sql_replaced
        relation = node_lookup["model.shop.orders"]
        inverse = {v: k for k, v in node_lookup.items()}
        trees, texts, errors = process_sql_item(relation, shop(dialect, relations).sql["model.shop.orders"],
                                                dialect, find_replace, schema_replaced, [], inverse)
        assert errors == [] and texts == sql_replaced
        print("ok")
    """)
    assert (out.returncode, out.stdout) == (0, "ok\n"), out.stderr[-2000:]


# The allocator decides where the thread's memory lies, and so which of its stacks' frames the thread's end meets
# first.
@pytest.mark.parametrize("allocator", ["debug", "pymalloc"])
def test_daemon_thread_in_polyparse_at_exit(allocator):
    # The interpreter ends while the thread is inside a model's preparation, asking for the GIL again and again.
    out = run_python("""
        parsing = threading.Event()

        def endless_parse(*args, **kwargs):
            parsing.set()
            while True:
                pass

        def work():
            parse.polyparse(shop(dialect, relations), ["model.shop.orders", "model.shop.customers"], 0, 0)

        parse.maybe_parse = endless_parse
        threading.Thread(target=work, daemon=True).start()
        parsing.wait()
        print("main done")
    """, allocator)
    assert (out.returncode, out.stdout) == (0, "main done\n"), out.stderr[-2000:]
