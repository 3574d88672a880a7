import json
import time

import pytest

import zolvane.cli.ci.steps.slim_ci as slim_ci_step
from zolvane.cli.ci.github_models import GithubCheckConclusion
from zolvane.cli.ci.steps.base import BaseCIStep
from zolvane.cli.ci.steps.breaking_changes import BreakingChangesCheck
from zolvane.cli.ci.steps.cost_optimization import CostOptimizationCheck
from zolvane.cli.ci.steps.slim_ci import SlimCICheck
from zolvane.cli.dbt.dialect import DBTDialect, DBTVersion
from zolvane.cli.project import DBTProject
from zolvane.cli.transition import DBTTransition

from .conftest import PLACEHOLDER_WAITS, run_results


def test_a_step_reports_through_one_update_per_operation(check_run):
    step = BaseCIStep(id="probe", name="Probe")
    assert vars(step) == {"id": "probe", "name": "Probe", "title": None, "summary": None, "text": None,
                          "check_run": None}
    with pytest.raises(AttributeError):
        step.on_start()  # no check run yet, nothing sent
    step.register_check_run(check_run)
    assert check_run.updates() == []

    step.on_start()
    step.update_github_check_output("T1", "S1")
    step.update_github_check_output("T2", "S2", "")
    step.update_github_check_output("T3", "S3", "X")
    step.update_github_check_output("T4", "S4")
    step.on_complete(GithubCheckConclusion.SKIPPED)
    step.on_success()
    step.on_fail()
    assert check_run.updates() == [
        {"status": "in_progress"},
        {"output": {"title": "T1", "summary": "S1"}},
        {"output": {"title": "T2", "summary": "S2"}},
        {"output": {"title": "T3", "summary": "S3", "text": "X"}},
        {"output": {"title": "T4", "summary": "S4"}},
        {"status": "completed", "conclusion": "skipped"},
        {"status": "completed", "conclusion": "success"},
        {"status": "completed", "conclusion": "failure"},
    ]
    assert list(check_run.updates()[3]["output"]) == ["title", "summary", "text"]
    assert (step.title, step.summary, step.text) == ("T4", "S4", "X")
    with pytest.raises(NotImplementedError) as info:
        step.run()
    assert str(info.value) == ""


@pytest.mark.parametrize(
    "step_class, id, name, first, wait, final",
    [
        (BreakingChangesCheck, "breaking_changes", "Breaking Changes", "Running check for breaking changes...", 5,
         "Enable Breaking Changes in the Zolvane Cloud dashboard"),
        (CostOptimizationCheck, "cost_optimization", "Cost Optimization", "Analyzing for cost improvements", 30,
         "Enable cost optimization in the Zolvane Cloud dashboard"),
    ],
)
def test_placeholder_checks(check_run, monkeypatch, step_class, id, name, first, wait, final):
    assert PLACEHOLDER_WAITS[step_class] == wait
    monkeypatch.setattr(step_class, "wait_seconds", wait)
    waits = []
    monkeypatch.setattr(time, "sleep", lambda seconds: waits.append((seconds, len(check_run.updates()))))
    step = step_class()
    assert (step.id, step.name) == (id, name)
    step.register_check_run(check_run)
    assert step.run() is None
    assert waits == [(wait, 2)]  # the first output is out before the wait
    assert check_run.updates() == [{"status": "in_progress"}, {"output": {"title": name, "summary": first}},
                                   {"output": {"title": name, "summary": final}},
                                   {"status": "completed", "conclusion": "skipped"}]
    assert (step.title, step.summary, step.text) == (name, final, None)


# --- the slim CI step ---------------------------------------------------------------------------------------------


@pytest.fixture
def transition(shop_fresh, tmp_path):
    """A pull request's project whose dbt build the test plays: no dbt runs here."""
    after = DBTProject(dbt_root_path=str(shop_fresh), target_path=str(tmp_path / "zolvane-target"),
                       dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8)
    (tmp_path / "zolvane-target").mkdir()
    return DBTTransition(before_project=after, after_project=after, defer=False)


@pytest.fixture
def build(monkeypatch):
    """Plays the slim CI build: returns `triple` and writes `results` (unless None) as the run's results."""
    played = {}

    def fake_run_slim_ci(transition, ci_schema, retry=True):
        played.update(ci_schema=ci_schema, retry=retry)
        if isinstance(played["triple"], BaseException):
            raise played["triple"]
        if played["results"] is not None:
            with open(transition.after.run_results_path, "w") as f:
                json.dump(played["results"], f)
        return played["triple"]

    monkeypatch.setattr(slim_ci_step, "run_slim_ci", fake_run_slim_ci)

    def setup(triple, results=None):
        played.update(triple=triple, results=results)
        return played

    return setup


def run_step(step, transition, check_run, comments, **kwargs):
    step.register_check_run(check_run)
    return step.run(transition=transition, ci_schema="zolvane_ci_x", retry=False, create_comment=comments.append,
                    **kwargs)


@pytest.mark.parametrize(
    "triple, statuses, conclusion, alert",
    [
        (("dbt output", "", True), ["success", "pass"], "success", "> [!Note]\n> - Run succeeded in 1.0 seconds"),
        (("dbt output", "", False), ["success", "fail"], "failure", "> [!Warning]\n> - Run failed"),
        # the run results decide against a run that says it succeeded ...
        (("dbt output", "", True), ["success", "error"], "failure", "> [!Warning]\n> - Run failed"),
        # ... and a dbt run that failed is not a success whatever its results say
        (("dbt output", "", False), ["success", "pass"], "failure", "> [!Warning]\n> - Run failed"),
        # a pull request that changes no model: an empty run that succeeds
        (("Nothing to do.", "", True), [], "success", "> [!Note]\n> - Run succeeded in 1.0 seconds"),
    ],
)
def test_slim_ci_step_with_run_results(transition, check_run, build, triple, statuses, conclusion, alert):
    played = build(triple, run_results(statuses))
    comments = []
    run_step(SlimCICheck(), transition, check_run, comments)
    updates = check_run.updates()
    assert (played["ci_schema"], played["retry"]) == ("zolvane_ci_x", False)
    assert updates[0] == {"status": "in_progress"}
    report = updates[1]["output"]["summary"]
    assert updates[1]["output"] == {"title": "Slim CI", "summary": report}
    assert report.startswith(alert) and comments == ["Slim CI Results:\n" + report]
    if not statuses:
        assert "No nodes were selected to run." in report
    if conclusion == "success":
        assert updates[2:] == [{"status": "completed", "conclusion": "success"}]
    else:
        assert updates[2:] == [{"output": {"title": "Slim CI failed", "summary": "```dbt output```",
                                           "text": "```dbt output```"}},
                               {"status": "completed", "conclusion": "failure"}]


@pytest.mark.parametrize("earlier", [None, run_results(["success", "pass"])])
@pytest.mark.parametrize("triple", [("dbt stopped early", "secret stderr", False), ("", "", True)])
def test_slim_ci_step_without_results_of_this_build(transition, check_run, build, earlier, triple):
    # The results of an earlier run, copied for a retry, never decide the outcome of this one.
    if earlier:
        path = transition.after.run_results_path
        with open(path, "w") as f:
            json.dump(earlier, f)
        transition.after.dump_run_results_from_dir(str(transition.after.target_path))
    build(triple)
    comments = []
    run_step(SlimCICheck(), transition, check_run, comments)
    fence = f"```{triple[0]}```"
    assert comments == []
    assert check_run.updates() == [{"status": "in_progress"},
                                   {"output": {"title": "Slim CI failed", "summary": fence, "text": fence}},
                                   {"status": "completed", "conclusion": "failure"}]


class CommentRefused(Exception):
    pass


def refuse(text):
    raise CommentRefused("comment refused")


class SuccessRefused(SlimCICheck):
    def on_success(self):
        raise CommentRefused("")


@pytest.mark.parametrize(
    "step_class, build_outcome, create_comment, message, report_first",
    [
        (SlimCICheck, ValueError("profiles.yml unreadable"), None, "profiles.yml unreadable", False),
        (SlimCICheck, ("out", "", True, "extra"), None, "too many values to unpack (expected 3)", False),
        (SlimCICheck, ("out", "", True), refuse, "comment refused", True),
        (SuccessRefused, ("out", "", True), None, "", True),
    ],
)
def test_slim_ci_step_that_raises_fails_its_check_run_and_raises_again(
        transition, check_run, build, step_class, build_outcome, create_comment, message, report_first):
    build(build_outcome, run_results(["success"]))
    step = step_class()
    step.register_check_run(check_run)
    with pytest.raises(Exception) as info:
        step.run(transition=transition, ci_schema="s", retry=False, create_comment=create_comment or (lambda t: None))
    assert str(info.value) == message
    updates = check_run.updates()
    fence = f"```{message}```"
    assert updates[-2:] == [{"status": "completed", "conclusion": "failure"},
                            {"output": {"title": "Slim CI failed", "summary": fence, "text": fence}}]
    titles = [u["output"]["title"] for u in updates if "output" in u]
    assert titles == (["Slim CI", "Slim CI failed"] if report_first else ["Slim CI failed"])
