"""Schema YAML editing: comments and order survive, and a change that cannot be applied leaves the file alone."""
import base64
import json
import os
import textwrap

import pytest
from ruamel.yaml import YAML
from typer.testing import CliRunner

import zolvane.cli.main as cli
import zolvane.cli.modify_yaml as editor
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


def test_an_edit_keeps_comments_and_order_and_reindents(tmp_path):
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
              tags: [core]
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
        # a null description is written as an empty value
        ({"modelName": "orders", "description": None, "changes": {}}, {0: {"name": "orders", "description": None}}),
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


def test_the_replaced_file_keeps_its_permissions_and_links(tmp_path):
    real = tmp_path / "real.yml"
    real.write_text(SCHEMA)
    real.chmod(0o640)
    link = tmp_path / "schema.yml"
    link.symlink_to(real)
    modify_yaml(str(link), encoded({"modelName": "orders", "description": "All orders", "changes": {}}))
    assert link.is_symlink() and "All orders" in real.read_text()
    assert real.stat().st_mode & 0o777 == 0o640
    assert sorted(os.listdir(tmp_path)) == ["real.yml", "schema.yml"]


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

    before = path.read_text()
    done = runner.invoke(cli.app, [*options, "--data", "%%%"])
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
