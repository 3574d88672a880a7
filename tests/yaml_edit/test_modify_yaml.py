"""Schema YAML editing: comments and order survive, and a change that cannot be applied leaves the file alone."""
import base64
import json
import os
import subprocess
import sys
import textwrap

import pytest
from ruamel.yaml import YAML
from typer.testing import CliRunner

import zolvane.cli.main as cli
import zolvane.cli.modify_yaml as editor
from support.file_modes import bound_by_modes
from support.reports import DEADLINE_SECONDS, Channel, child_env, wait_for_report
from zolvane.cli.modify_yaml import modify_yaml

SCHEMA = textwrap.dedent("""\
    version: 2

    # the marts
    models:
    - name: customers   # the people who order
      description: Old text
      config:
        tags: ["core"]
      columns:
      - name: customer_id
        description: key
        tests:
        - unique
      - name: first_name # given name
    - name: orders
""")


def encoded(change_set):
    text = change_set if isinstance(change_set, str) else json.dumps(change_set)
    return base64.b64encode(text.encode()).decode()


def edit(tmp_path, change_set, before=SCHEMA):
    path = tmp_path / "schema.yml"
    path.write_text(before)
    modify_yaml(str(path), encoded(change_set))
    return path.read_text()


def test_an_edit_keeps_comments_order_and_quotes_and_reindents(tmp_path):
    after = edit(tmp_path, {
        "modelName": "customers",
        "description": "People who placed an order",
        "changes": {"first_name": "Given name", "lifetime_value": "Sum of payments", "customer_id": "Primary key"},
    })
    assert after == textwrap.dedent("""\
        version: 2

        # the marts
        models:
          - name: customers # the people who order
            description: People who placed an order
            config:
              tags: ["core"]
            columns:
              - name: customer_id
                description: Primary key
                tests:
                  - unique
              - name: first_name # given name
                description: Given name
              - name: lifetime_value
                description: Sum of payments
          - name: orders
    """)


BEFORE = textwrap.dedent("""\
    models:
      - name: orders
      - name: dup
        columns:
          - name: c
            description: old
          - name: c
            description: old
          - description: nameless
      - name: dup
        columns: []
      - name: nameless
        columns:
          - description: x
      - name: 123
""")
APPENDED = 5


@pytest.mark.parametrize(
    "change_set, expected",
    [
        # a new model gets name, description and columns in this order, columns in the order of the changes
        ({"modelName": "payments", "description": "Money", "changes": {"b": "B", "a": "A"}},
         {APPENDED: {"name": "payments", "description": "Money",
                     "columns": [{"name": "b", "description": "B"}, {"name": "a", "description": "A"}]}}),
        # no changes: the model is still added, without columns; without a description key, no description
        ({"modelName": "payments", "changes": {}}, {APPENDED: {"name": "payments"}}),
        # a null description clears it: dbt reads the empty text, where a null fails the project's parse
        ({"modelName": "orders", "description": None, "changes": {"id": None}},
         {0: {"name": "orders", "description": "", "columns": [{"name": "id", "description": ""}]}}),
        # only the first model and the first column of a name are edited
        ({"modelName": "dup", "changes": {"c": "new"}},
         {1: {"name": "dup", "columns": [{"name": "c", "description": "new"}, {"name": "c", "description": "old"},
                                         {"description": "nameless"}]}}),
        # an entry without a name never matches
        ({"modelName": "nameless", "changes": {"c": "new"}},
         {3: {"name": "nameless", "columns": [{"description": "x"}, {"name": "c", "description": "new"}]}}),
        # YAML reads 123 as a number: the text "123" is another model
        ({"modelName": "123", "changes": {}}, {APPENDED: {"name": "123"}}),
    ],
)
def test_models_and_columns_are_found_or_added(tmp_path, change_set, expected):
    models = YAML(typ="safe").load(BEFORE)["models"] + [None]
    for position, entry in expected.items():
        models[position] = entry
    after = YAML(typ="safe").load(edit(tmp_path, change_set, BEFORE))["models"]
    assert after == [m for m in models if m is not None]


def not_utf8():
    return base64.b64encode(b"\xff\xfe{}").decode()


@pytest.mark.parametrize(
    "data",
    [
        "not base64 é",
        "abc",  # incorrect padding
        not_utf8(),
        encoded("{not json"),
        encoded([1, 2]),
        encoded({"changes": {}}),
        encoded({"modelName": "customers"}),
        encoded({"modelName": "customers", "changes": ["a"]}),
    ],
)
def test_a_change_that_cannot_be_applied_leaves_the_file_untouched(tmp_path, data):
    path = tmp_path / "schema.yml"
    path.write_text(SCHEMA)
    with pytest.raises(Exception):
        modify_yaml(str(path), data)
    assert os.listdir(tmp_path) == ["schema.yml"]
    assert path.read_text() == SCHEMA


# dbt reads names and descriptions as text only: anything else written into the file fails the project's next
# parse, so the edit is refused naming the value, and the file stays as it was.
@pytest.mark.parametrize(
    "change_set, message",
    [
        ({"modelName": "orders", "changes": {"id": 7}}, "The description of column 'id' must be text, not 7"),
        ({"modelName": "orders", "changes": {"id": "Key", "status": False}},
         "The description of column 'status' must be text, not false"),
        ({"modelName": "orders", "description": {"text": "x"}, "changes": {}},
         'The description of model \'orders\' must be text, not {"text": "x"}'),
        ({"modelName": "orders", "description": ["x"], "changes": {}},
         'The description of model \'orders\' must be text, not ["x"]'),
        ({"modelName": ["orders"], "changes": {}}, 'The change set\'s "modelName" must be text, not ["orders"]'),
        ({"modelName": None, "changes": {}}, 'The change set\'s "modelName" must be text, not null'),
    ],
)
def test_a_value_that_is_not_text_is_refused_naming_it(tmp_path, change_set, message):
    path = tmp_path / "schema.yml"
    path.write_text(SCHEMA)
    done = CliRunner(mix_stderr=False).invoke(cli.app, ["write-yaml", "--yaml-file-path", str(path),
                                                        "--data", encoded(change_set)])
    assert (done.exit_code, done.stdout) == (1, "")
    assert (type(done.exception), str(done.exception)) == (ValueError, message)
    assert os.listdir(tmp_path) == ["schema.yml"]
    assert path.read_text() == SCHEMA


@pytest.mark.parametrize(
    "before",
    ["", "version: 2\n", "models:\n  - description: no name\n", "models:\n  - name: customers\n    columns:\n"],
)
def test_a_file_of_another_shape_is_left_untouched(tmp_path, before):
    path = tmp_path / "schema.yml"
    path.write_text(before)
    with pytest.raises(Exception):
        modify_yaml(str(path), encoded({"modelName": "customers", "changes": {"a": "b"}}))
    assert path.read_text() == before


def test_a_write_that_fails_midway_leaves_the_old_file(tmp_path, monkeypatch):
    class FailingYAML(YAML):
        def dump(self, data, stream):
            stream.write("models:\n  - name: half")
            raise OSError("disk full")

    monkeypatch.setattr(editor, "YAML", FailingYAML)
    path = tmp_path / "schema.yml"
    path.write_text(SCHEMA)
    with pytest.raises(OSError, match="disk full"):
        modify_yaml(str(path), encoded({"modelName": "orders", "changes": {}}))
    assert os.listdir(tmp_path) == ["schema.yml"]
    assert path.read_text() == SCHEMA


def test_without_a_change_set_nothing_is_read_or_written(tmp_path):
    for data in (None, ""):
        modify_yaml(str(tmp_path / "missing.yml"), data)
    assert os.listdir(tmp_path) == []


def test_write_yaml_takes_the_change_set_from_the_file_before_the_option(tmp_path):
    path = tmp_path / "schema.yml"
    path.write_text(SCHEMA)
    wrapped = "\n".join(textwrap.wrap(encoded({"modelName": "orders", "description": "From the file", "changes": {}}), 20))
    (tmp_path / "change.b64").write_text(wrapped + "\n")
    runner = CliRunner(mix_stderr=False)
    options = ["write-yaml", "--yaml-file-path", str(path)]

    done = runner.invoke(cli.app, [*options, "--file", str(tmp_path / "change.b64"), "--data", "ignored"])
    assert (done.exit_code, done.stdout) == (0, "")
    assert "From the file" in path.read_text()

    data = encoded({"modelName": "orders", "description": "From the option", "changes": {}})
    done = runner.invoke(cli.app, [*options, "--file", "", "--data", data])
    assert (done.exit_code, done.stdout) == (0, "")
    assert "From the option" in path.read_text()

    # The file holds the base64 text too: plain JSON there fails, as it does in the option.
    before = path.read_text()
    (tmp_path / "change.json").write_text(json.dumps({"modelName": "orders", "changes": {}}))
    for source in (["--data", "%%%"], ["--file", str(tmp_path / "change.json")]):
        done = runner.invoke(cli.app, [*options, *source])
        assert (done.exit_code, done.stdout) == (1, "")
        assert path.read_text() == before


def test_many_columns_are_looked_up_once_each(tmp_path, monkeypatch):
    """A model of many columns, half of them new: each column entry's name is read a bounded number of times, not
    once per change (which made 20,000 columns take minutes)."""
    from ruamel.yaml.comments import CommentedMap

    n = 400
    before = "models:\n  - name: wide\n    columns:\n" + "".join(f"      - name: c{i}\n" for i in range(0, n, 2))
    reads = []
    get = CommentedMap.get
    monkeypatch.setattr(CommentedMap, "get", lambda self, key, *rest: reads.append(key) or get(self, key, *rest))

    after = edit(tmp_path, {"modelName": "wide", "changes": {f"c{i}": f"column {i}" for i in range(n)}}, before)

    assert reads.count("name") <= n
    columns = YAML().load(after)["models"][0]["columns"]
    assert [(c["name"], c["description"]) for c in columns] == (
        [(f"c{i}", f"column {i}") for i in range(0, n, 2)] + [(f"c{i}", f"column {i}") for i in range(1, n, 2)])


# The first editor, having read the file, reports it and waits for a line on its standard input before it writes.
READ_THEN_HELD = """
import sys
from ruamel.yaml import YAML
from support.reports import report

dump = YAML.dump


def held(self, *args, **kwargs):
    report("first has read")
    sys.stdin.readline()
    return dump(self, *args, **kwargs)


YAML.dump = held
from zolvane.cli.main import app
app()
"""

# The second editor reports when it starts waiting for the file's lock, and when it ends.
WAITING_REPORTED = """
import fcntl
from support.reports import report

flock = fcntl.flock


def reported(fd, operation):
    report("second waits")
    return flock(fd, operation)


fcntl.flock = reported
from zolvane.cli.main import app
try:
    app()
finally:
    report("second ended")
"""


# A folder the editors may write but not list, and one they may only read and search while the file itself is
# writable: the edit is made in either, and neither loses a change. Nor do two editors of one file through two of
# its names (hard links), which both names show.
@pytest.mark.parametrize(
    "folder_mode, second_name",
    [(0o755, "schema.yml"), (0o333, "schema.yml"), (0o555, "schema.yml"), (0o755, "linked.yml")],
    ids=["open folder", "unlistable", "read-only", "hard-linked names"],
)
def test_two_editors_of_one_file_at_once_both_keep_their_changes(tmp_path, folder_mode, second_name):
    folder = tmp_path / "models"
    folder.mkdir()
    path = folder / "schema.yml"
    path.write_text(SCHEMA)
    path.chmod(0o666)
    names = sorted({"schema.yml", second_name})
    if second_name != "schema.yml":
        os.link(path, folder / second_name)
    folder.chmod(folder_mode)
    as_user = bound_by_modes() if folder_mode != 0o755 else []
    changes = [{"modelName": "customers", "changes": {"customer_id": "From the first"}},
               {"modelName": "orders", "description": "From the second", "changes": {"order_id": "Also second"}}]
    with Channel.named(tmp_path / "reports") as channel:
        def start(script, change_set, name):
            return subprocess.Popen(
                [*as_user, sys.executable, "-c", script, "write-yaml", "--yaml-file-path", str(name),
                 "--data", encoded(change_set)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                env={**os.environ, **child_env(channel)})

        first = start(READ_THEN_HELD, changes[0], path)
        wait_for_report(channel, "first has read", process=first)
        # The second edit runs while the first is between its read and its write: it waits for the first, or,
        # with nothing to wait for, is done before the first writes.
        second = start(WAITING_REPORTED, changes[1], folder / second_name)
        wait_for_report(channel, lambda lines: "second waits" in lines or "second ended" in lines)
        first.stdin.write("go on\n")
        first.stdin.flush()
        for editor_process in (first, second):
            out, err = editor_process.communicate(timeout=DEADLINE_SECONDS)
            assert (editor_process.returncode, out) == (0, ""), err

    assert sorted(os.listdir(folder)) == names
    for name in names:
        models = YAML(typ="safe").load((folder / name).read_text())["models"]
        assert models[0]["columns"][0] == {"name": "customer_id", "description": "From the first",
                                           "tests": ["unique"]}
        assert models[1] == {"name": "orders", "description": "From the second",
                             "columns": [{"name": "order_id", "description": "Also second"}]}
