import pytest

from zolvane.cli.dbt.errors import DBTError

@pytest.mark.parametrize("text, found, extracted", [
    (None, False, None),
    ("", False, None),
    ("all good", False, None),
    ("runtime error: lower case is no marker", False, None),
    ("xRuntime Errorx", True, "x"),
    ("Database Error: relation missing  \n", True, ": relation missing"),
    ("ends with Dependency Error   \n", True, ""),
    # The first marker of the fixed order decides, wherever it stands in the text.
    ("Compilation Error in a\nRuntime Error in b\n more", True, "in b\n more"),
    ("Database Error one Database Error two", True, "one Database Error two"),
])
def test_has_and_extract(text, found, extracted):
    assert DBTError.has_dbt_error(text) is found
    assert DBTError.extract_dbt_error(text) == extracted


@pytest.mark.parametrize("success, stdout, stderr, expected", [
    (False, "Runtime Error my_model\n  details", "",
     {"success": False, "stdout": "", "stderr": "my_model\n  details"}),
    (False, "Runtime Error my_model", None, {"success": False, "stdout": "", "stderr": "my_model"}),
    (True, "Runtime Error in output", "", {"success": True, "stdout": "Runtime Error in output", "stderr": ""}),
    (False, "Runtime Error x", "boom", {"success": False, "stdout": "Runtime Error x", "stderr": "boom"}),
    (False, "no marker", "", {"success": False, "stdout": "no marker", "stderr": ""}),
    (True, [{"node": 1}], "", {"success": True, "stdout": [{"node": 1}], "stderr": ""}),
])
def test_adj_dbt_output(success, stdout, stderr, expected):
    result = DBTError.adj_dbt_output(success=success, stdout=stdout, stderr=stderr)
    assert result == expected and list(result) == ["success", "stdout", "stderr"]

