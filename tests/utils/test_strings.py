import pytest

from zolvane.cli.utils.strings import get_text_after, indent_sql


@pytest.mark.parametrize(
    "string, text, expected",
    [
        ("Runtime Error  boom", "Runtime Error", "  boom"),  # nothing trimmed
        ("a-b-c", "-", "b-c"),  # first occurrence
        ("no marker", "Error", ""),
        ("ends with Error", "Error", ""),
        ("whole", "", "whole"),
    ],
)
def test_get_text_after(string, text, expected):
    assert get_text_after(string, text) == expected


@pytest.mark.parametrize(
    "sql, expected",
    [
        (None, None),
        ("", None),
        ("select 1\n", "    select 1"),
        ("select 1\r\nfrom t\rwhere x", "    select 1\n    from t\n    where x"),
        ("a\n\nb", "    a\n    \n    b"),
        ("\n", "    "),
        ("a\x0bb\x0cc\x1cd\x85e\u2028f\u2029g", "\n".join("    " + c for c in "abcdefg")),
    ],
)
def test_indent_sql(sql, expected):
    assert indent_sql(sql) == expected
