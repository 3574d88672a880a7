import math

import pandas as pd
import pytest

from zolvane.cli.utils.dataframes import fix_multiline_df_cells, generate_html_table
from zolvane.cli.utils.dictionaries import merge_dicts
from zolvane.cli.utils.iterators import get_values_after, has_multiple_elements
from zolvane.cli.utils.numbers import adjusted_round


# --- tables ------------------------------------------------------------------------------------------------


def test_generate_html_table():
    df = pd.DataFrame({"model": ["two\nlines", "<b>x</b>"], "seconds": [1.5, float("nan")]}, index=["r1", "r2"])
    html = generate_html_table(df)
    assert "\n" not in html
    assert "<td>two<br>lines</td>" in html and "<td><b>x</b></td>" in html  # not escaped
    assert "r1" not in html
    assert df.loc["r1", "model"] == "two<br>lines"  # the caller's table is changed
    assert "<th>r1</th>" in generate_html_table(df, index=True)


def test_generate_html_table_renders_a_missing_value_as_a_blank_cell_in_a_borderless_table():
    html = generate_html_table(pd.DataFrame({"model": ["orders"], "seconds": [math.nan]}))
    assert html == (
        '<table class="dataframe"><thead><tr style="text-align: right;"><th>model</th><th>seconds</th></tr>'
        "</thead><tbody><tr><td>orders</td><td></td></tr></tbody></table>"
    )


def test_fix_multiline_df_cells():
    df = pd.DataFrame({"a": ["x\ny\nz"], "n": [3]})
    assert fix_multiline_df_cells(df) is None
    assert df.to_dict("list") == {"a": ["x<br />y<br />z"], "n": [3]}


# --- rounding ----------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "x, sig, expected",
    [
        (0, 2, 0), (0.0, 2, 0), (123.456, 2, 123.0), (150, 2, 150), (100, 2, 100), (99.5, 2, 100.0),
        (99.4, 2, 99.0), (9.96, 2, 10.0), (0.012345, 2, 0.012), (0.000123456, 2, 0.00012), (-1234.5, 2, -1200.0),
        (101.5, 2, 102.0), (102.5, 2, 102.0), (1234.5, 1, 1234.0), (5.5, 1, 6.0), (4.26, 1, 4.0), (0.46, 1, 0.5),
        (45.3, 1, 45.0), (math.inf, 2, math.inf),
    ],
)
def test_adjusted_round(x, sig, expected):
    result = adjusted_round(x, sig)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("x, error", [(math.nan, ValueError), (-math.inf, OverflowError), ("1", TypeError)])
def test_adjusted_round_errors(x, error):
    with pytest.raises(error):
        adjusted_round(x)


# --- iterators ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("text, expected", [("b", ["d"]), ("d", []), ("zz", []), ("", ["bc", "d"])])
def test_get_values_after(text, expected):
    lst = ["a", "bc", "d"]
    result = get_values_after(lst, text)
    assert result == expected and result is not lst and lst == ["a", "bc", "d"]


def test_get_values_after_uncomparable_element():
    with pytest.raises(TypeError):
        get_values_after([1, "x"], "x")


@pytest.mark.parametrize(
    "items, expected", [([], False), ([1], False), ([1, 2], True), ([1, 0], False), ([0, 0, 3], True)]
)
def test_has_multiple_elements(items, expected):
    assert has_multiple_elements(iter(items)) is expected
    assert has_multiple_elements(items) is expected


def test_has_multiple_elements_reads_only_what_it_needs():
    it = iter([0, 5, 7, 8])
    assert has_multiple_elements(it) is True
    assert list(it) == [7, 8]


# --- dictionaries ------------------------------------------------------------------------------------------


def test_merge_dicts():
    assert merge_dicts() == {} and merge_dicts() is not merge_dicts()
    one = {"a": 1}
    assert merge_dicts(one) is one
    assert merge_dicts({"k": [1]}, {"k": [2]}) == {"k": [1, 2]}
    first = {"x": 1, "n": {"a": 1}}
    assert merge_dicts(first, {"x": 2, "n": {"b": 2}}) is first
    assert first == {"x": 2, "n": {"a": 1, "b": 2}}


def test_merge_dicts_runs_from_the_right():
    a, b, c = {"v": 1, "l": [1]}, {"v": 2, "l": [2]}, {"v": 3, "l": [3], "s": {1}}
    assert merge_dicts(a, b, c) == {"v": 3, "l": [1, 2, 3], "s": {1}}
    assert b == {"v": 3, "l": [2, 3], "s": {1}} and c == {"v": 3, "l": [3], "s": {1}}
