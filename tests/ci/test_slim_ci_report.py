import json
from types import SimpleNamespace

import pytest

from zolvane.cli.ci.checks.slim_ci import (
    ALL_EMOJIS,
    ERROR_EMOJI,
    FULL_TRUNCATE_MSG,
    PARTIAL_TRUNCATE_MSG,
    SUCCESS_EMOJI,
    TRUNCATE_NOTIFICATION_HELPER,
    WARNING_EMOJI,
    get_slim_ci_success,
    get_slim_ci_summary,
    get_slim_ci_summary_table,
    slim_ci_details_helper,
)

from .conftest import run_results

NOTICE = "\n" + TRUNCATE_NOTIFICATION_HELPER + PARTIAL_TRUNCATE_MSG


def transition(results):
    """The report reads only the after project's run results."""
    return SimpleNamespace(after=SimpleNamespace(run_results=results))


def section(report):
    """The results section of a report with details."""
    return report.split(" ### Summary\n", 1)[1].split("\n\n ### Details\n", 1)[0]


def rows(table):
    """The body rows of a rendered table (its header row carries a style)."""
    return table.count("<tr>")


@pytest.mark.parametrize(
    "statuses, passed",
    [(["success", "pass"], True), ([], True), (["success", "fail"], False), (["error"], False), (["warn"], False),
     (["skipped"], False), (["Success"], False), (["pass", "runtime error"], False)],
)
def test_success_means_every_node_passed(statuses, passed):
    assert get_slim_ci_success(transition(run_results(statuses))) is passed


def test_report_of_a_passing_run():
    t = transition(run_results(["success", "pass"], elapsed_time=4.26))
    report = get_slim_ci_summary(t)
    table = get_slim_ci_summary_table(t)
    assert report.startswith("> [!Note]\n> - Run succeeded in 4.0 seconds\n\n ### Summary\n" + table +
                             "\n\n ### Details\n<details><summary>Metadata</summary>\n<table")
    titles = [part.split("</summary>")[0] for part in report.split("<details><summary>")[1:]]
    assert titles == ["Metadata", "Arguments", "Run results"] and report.endswith("</table></details>\n")
    assert table.startswith("<table") and "\n" not in table and rows(table) == 2
    assert [cell in table for cell in (SUCCESS_EMOJI, WARNING_EMOJI, ERROR_EMOJI)] == [True, False, False]
    header = "".join(f"<th>{c}</th>" for c in ["", "status", "type", "name", "seconds", "message", "failures"])
    assert header in table
    assert "<td>model_1</td><td>0.46</td>" in table
    assert get_slim_ci_summary(t, append_details=False) == report.split("\n\n ### Details\n")[0]


@pytest.mark.parametrize(
    "statuses, alert, symbols",
    [
        (["success", "warn"], "> [!Warning]\n> - Run failed in", [SUCCESS_EMOJI, WARNING_EMOJI]),
        (["error", "skipped", "pass"], "> [!Warning]\n> - Run failed in", [ERROR_EMOJI, WARNING_EMOJI, SUCCESS_EMOJI]),
    ],
)
def test_report_of_a_failing_run(statuses, alert, symbols):
    t = transition(run_results(statuses))
    report = get_slim_ci_summary(t)
    assert report.startswith(alert)
    table = get_slim_ci_summary_table(t)
    assert [table.split("<tr>")[i + 1].split("</td>")[0] for i in range(len(statuses))] == [
        "<td>" + s for s in symbols]


def test_a_failed_dbt_run_is_reported_as_failed():
    t = transition(run_results(["success"]))
    assert get_slim_ci_summary(t, dbt_success=False).startswith("> [!Warning]\n> - Run failed in 1.0 seconds")


@pytest.mark.parametrize("elapsed, text", [(0.46, "0.5"), (4.26, "4.0"), (45.3, "45.0"), (0, "0"), (0.0, "0")])
def test_run_duration(elapsed, text):
    report = get_slim_ci_summary(transition(run_results(["success"], elapsed_time=elapsed)), append_details=False)
    assert report.startswith(f"> [!Note]\n> - Run succeeded in {text} seconds\n\n")


def test_an_empty_run_succeeds():
    t = transition(run_results([]))
    report = get_slim_ci_summary(t)
    assert report.startswith("> [!Note]\n> - Run succeeded")
    assert section(report) == "No nodes were selected to run."
    assert "<details><summary>Run results</summary>\n<table" in report
    assert rows(get_slim_ci_summary_table(t)) == 0 and "<th>status</th>" in get_slim_ci_summary_table(t)


def results_of_sizes(passed, warned, failed, big=30000):
    """Three rows of each kind; the rows of a kind named by a true flag carry `big` characters each."""
    results = run_results(["success"] * 3 + ["warn"] * 3 + ["error"] * 3)
    for i, flag in enumerate([passed] * 3 + [warned] * 3 + [failed] * 3):
        results["results"][i]["message"] = "x" * (big if flag else 10)
    return results


@pytest.mark.parametrize(
    "sizes, kept, notice",
    [
        ((False, False, False), [SUCCESS_EMOJI, WARNING_EMOJI, ERROR_EMOJI], ""),
        ((True, False, False), [WARNING_EMOJI, ERROR_EMOJI], NOTICE),
        ((True, True, False), [ERROR_EMOJI], NOTICE),
        ((False, False, True), None, None),
    ],
)
def test_results_section_fits_the_comment(sizes, kept, notice):
    t = transition(results_of_sizes(*sizes))
    report = get_slim_ci_summary(t)
    if kept is None:
        assert section(report) == TRUNCATE_NOTIFICATION_HELPER + FULL_TRUNCATE_MSG
    else:
        assert section(report) == get_slim_ci_summary_table(t, include=kept) + notice
        assert rows(section(report)) == 3 * len(kept)
    # the details that do not fit keep their titles
    assert report.count("<details><summary>") == 3
    assert ("<details><summary>Run results</summary>\n" + FULL_TRUNCATE_MSG in report) is any(sizes)


def test_exactly_the_limit_fits():
    results = run_results(["success", "error"])
    t = transition(results)
    results["results"][0]["message"] = ""
    padding = 65000 - len(get_slim_ci_summary_table(t))
    results["results"][0]["message"] = "y" * padding
    assert len(get_slim_ci_summary_table(t)) == 65000
    assert section(get_slim_ci_summary(t)) == get_slim_ci_summary_table(t)
    results["results"][0]["message"] += "y"
    assert section(get_slim_ci_summary(t)) == get_slim_ci_summary_table(t, include=ALL_EMOJIS[1:]) + NOTICE


def test_cell_texts_are_escaped():
    hostile = '<img src=x onerror="alert(1)"> & </td></table>'
    results = run_results(["error"], message=hostile)
    results["metadata"]["env"] = {"DBT_ENV_CUSTOM_ENV_<b>": "<script>"}
    results["args"]["vars"] = {"note": "</details>"}
    report = get_slim_ci_summary(transition(results))
    assert "<img" not in report and "<script>" not in report and "<b>" not in report
    assert report.count("</details>") == 3 and report.count("</table>") == 4
    assert "&lt;img src=x onerror=&quot;alert(1)&quot;&gt; &amp; &lt;/td&gt;&lt;/table&gt;" in report
    assert f"<td>{ERROR_EMOJI}</td>" in report


def test_details_sections():
    results = run_results(["success"])
    results["metadata"] = {"dbt_version": "1.8.10", "env": {}}
    t = transition(results)
    metadata = slim_ci_details_helper(t, "metadata", cur_len=0)
    assert metadata.startswith("<details><summary>Metadata</summary>\n<table")
    assert "<th>dbt_version</th><td>1.8.10</td>" in metadata and "<th>value</th>" in metadata
    listed = slim_ci_details_helper(t, "results", name="run results", cur_len=0)
    assert listed.startswith("<details><summary>Run results</summary>\n<table") and "<th>unique_id</th>" in listed
    fenced = slim_ci_details_helper(t, "args", name="", tabular=False, cur_len=0)
    assert fenced == ("<details><summary>Args</summary>\n```yaml\n" + json.dumps(results["args"], indent=4) +
                      "\n```</details>\n")
    # Without a length the body never fits; at the limit it just does.
    assert slim_ci_details_helper(t, "args", name="ARGUMENTS") == (
        "<details><summary>Arguments</summary>\n" + FULL_TRUNCATE_MSG + "</details>\n")
    body = metadata.split("</summary>\n", 1)[1][:-len("</details>\n")]
    assert slim_ci_details_helper(t, "metadata", cur_len=65000 - len(body)) == metadata
    assert FULL_TRUNCATE_MSG in slim_ci_details_helper(t, "metadata", cur_len=65001 - len(body))


def test_a_big_section_is_left_out_and_a_later_small_one_shown():
    results = run_results(["success"])
    results["metadata"]["env"] = {"BIG": "z" * 70000}
    report = get_slim_ci_summary(transition(results))
    assert "<details><summary>Metadata</summary>\n" + FULL_TRUNCATE_MSG + "</details>" in report
    assert "<details><summary>Arguments</summary>\n<table" in report


@pytest.mark.parametrize(
    "results, error",
    [
        (None, TypeError),
        ({**run_results(["success"]), "results": [{"status": "success", "unique_id": "model.a.b", "message": "",
                                                    "failures": 0, "execution_time": 1}]}, KeyError),
        ({**run_results(["success"], unique_id="model.only")}, IndexError),
    ],
)
def test_malformed_run_results_fail(results, error):
    with pytest.raises(error):
        get_slim_ci_summary(transition(results))
