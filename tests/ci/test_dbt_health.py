import pytest

from zolvane.cli.ci.checks.dbt_health import run_dbt_health_check

STEPS = ["debug", "deps", "parse", "docs generate"]


class Project:
    """Answers each dbt step with a run triple; `failing` names the step that fails."""

    def __init__(self, failing=None):
        self.failing = failing
        self.ran = []

    def _step(self, name):
        self.ran.append(name)
        if name == self.failing:
            return (f"{name} out", f"{name} err", False)
        return ("" if name == "deps" else f"{name} out", "", True)

    def run_dbt_command(self, command):
        return self._step(" ".join(command))

    def dbt_parse(self):
        return self._step("parse")

    def dbt_docs_generate(self):
        return self._step("docs generate")


def expected_lines(passed, failed=None):
    lines = []
    for name in passed:
        lines += [f"Running dbt {name}...", f"\u2705 dbt {name} successful", "" if name == "deps" else f"{name} out"]
    if failed:
        lines += [f"Running dbt {failed}...", f"\u274c dbt {failed} failed", f"{failed} out", f"{failed} err"]
    return lines


@pytest.mark.parametrize("failing", [None, *STEPS])
def test_health_check_runs_the_steps_in_order_and_stops_at_the_first_failure(capsys, failing):
    project = Project(failing)
    passed = STEPS[:STEPS.index(failing)] if failing else STEPS
    if failing:
        with pytest.raises(Exception) as info:
            run_dbt_health_check(project)
        assert type(info.value) is Exception and str(info.value) == f"dbt {failing} failed"
    else:
        assert run_dbt_health_check(project) is None
    assert capsys.readouterr().out.split("\n")[:-1] == expected_lines(passed, failing)
    assert project.ran == passed + ([failing] if failing else [])


def test_an_error_inside_a_step_passes_unchanged(capsys):
    class Broken(Project):
        def dbt_parse(self):
            raise KeyError("manifest")

    with pytest.raises(KeyError):
        run_dbt_health_check(Broken())
    assert capsys.readouterr().out.split("\n")[-2:] == ["Running dbt parse...", ""]
