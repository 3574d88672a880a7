import logging
import re
import socket

import github as pygithub
import pytest
import requests

from support.github_server import GithubServer
from zolvane.cli.ci.github_bot import CIConfig, GithubCIBot
from zolvane.cli.ci.github_models import GithubEvent
from zolvane.cli.ci.steps.base import BaseCIStep
from zolvane.cli.ci.steps.breaking_changes import BreakingChangesCheck
from zolvane.cli.ci.steps.cost_optimization import CostOptimizationCheck
from zolvane.cli.dbt.dialect import DBTDialect

from .conftest import NUMBER, OWNER, REPO

HEADER = "# Zolvane CI \U0001F4BF\n\n"


def make_bot(server, event_file, steps=(), **kwargs):
    event_file(server.url)
    return GithubCIBot(token=server.token, config=CIConfig(list(steps)), github_api_url=server.url, **kwargs)


def states(server):
    return [(r["name"], r["status"], r["conclusion"]) for r in server.check_runs]


def recording_step(step_name, run):
    """A step class named `step_name` whose `run` is the given function."""

    def __init__(self):
        BaseCIStep.__init__(self, id=step_name.lower(), name=step_name)

    return type(step_name, (BaseCIStep,), {"__init__": __init__, "run": run})


def test_check_runs_are_queued_first_and_each_step_gets_the_keywords_it_names(github, event_file):
    calls = []

    def run_a(self, transition, ci_schema):
        calls.append(("A", {"transition": transition, "ci_schema": ci_schema}, states(github)))

    def run_b(self):
        calls.append(("B", {}, None))

    def run_c(self, retry, *, create_comment=None):
        calls.append(("C", {"retry": retry, "create_comment": create_comment}, None))

    steps = [recording_step("A", run_a), recording_step("B", run_b), recording_step("C", run_c)]
    bot = make_bot(github, event_file, steps)
    assert bot.run_steps(transition="T", retry=False, create_comment="C", ci_schema="callers", other=1) is None

    schema = bot.ci_schema
    assert calls == [
        ("A", {"transition": "T", "ci_schema": schema}, [("A", "queued", None), ("B", "queued", None),
                                                         ("C", "queued", None)]),
        ("B", {}, None),
        ("C", {"retry": False, "create_comment": None}, None),
    ]
    assert {r["head_sha"] for r in github.check_runs} == {github.pulls[(OWNER, REPO, NUMBER)]}
    assert [type(s).__name__ for s in bot.queued_ci_steps] == ["A", "B", "C"]
    assert [s.check_run.name for s in bot.queued_ci_steps] == ["A", "B", "C"]


def test_no_steps_no_check_runs(github, event_file):
    bot = make_bot(github, event_file)
    bot.run_steps(transition="T")
    assert github.check_runs == [] and bot.queued_ci_steps == []


def test_a_failing_step_fails_its_check_run_and_cancels_the_later_ones(github, event_file):
    def run_raises(self):
        self.on_start()
        raise RuntimeError("the warehouse went away")

    steps = [BreakingChangesCheck, recording_step("Flaky", run_raises), CostOptimizationCheck]
    bot = make_bot(github, event_file, steps)
    with pytest.raises(RuntimeError, match="the warehouse went away"):
        bot.run_steps()
    assert states(github) == [("Breaking Changes", "completed", "skipped"), ("Flaky", "completed", "failure"),
                              ("Cost Optimization", "completed", "cancelled")]
    flaky, later = github.check_run("Flaky"), github.check_run("Cost Optimization")
    assert flaky["output"] == {"title": "Flaky failed", "summary": "```the warehouse went away```",
                               "text": "```the warehouse went away```"}
    assert later["output"] == {"title": "Cost Optimization cancelled", "summary": "Not run because Flaky failed."}


def test_a_step_that_reports_its_own_failure_is_left_as_it_reported(github, event_file):
    def run_reports(self):
        self.on_fail()
        self.update_github_check_output("Own", "own words")
        raise ValueError("boom")

    bot = make_bot(github, event_file, [recording_step("Own", run_reports)])
    with pytest.raises(ValueError):
        bot.run_steps()
    run = github.check_run("Own")
    assert (run["conclusion"], run["output"], len(run["updates"])) == ("failure", {"title": "Own",
                                                                                   "summary": "own words"}, 2)


def test_check_runs_created_before_a_step_cannot_be_made_are_cancelled(github, event_file):
    class Broken(BaseCIStep):
        def __init__(self):
            raise TypeError("not a step")

    bot = make_bot(github, event_file, [BreakingChangesCheck, Broken, CostOptimizationCheck])
    with pytest.raises(TypeError, match="not a step"):
        bot.run_steps()
    assert states(github) == [("Breaking Changes", "completed", "cancelled")]
    assert "could not be created" in github.check_run("Breaking Changes")["output"]["summary"]


MINE, OTHER = "zolvane-ci[bot]", "mara-dev"


@pytest.mark.parametrize(
    "existing, expected",
    [
        ([], [(MINE, HEADER + "new")]),
        ([(MINE, HEADER + "old")], [(MINE, HEADER + "new")]),
        # someone else's comment with the same header stays as it is
        ([(OTHER, HEADER + "quoted"), (MINE, "thanks"), (MINE, HEADER + "old")],
         [(OTHER, HEADER + "quoted"), (MINE, "thanks"), (MINE, HEADER + "new")]),
        ([(OTHER, HEADER + "quoted")], [(OTHER, HEADER + "quoted"), (MINE, HEADER + "new")]),
        # only the first of two own header comments is edited
        ([(MINE, HEADER + "a"), (MINE, HEADER + "b")], [(MINE, HEADER + "new"), (MINE, HEADER + "b")]),
        # a header that does not end with two line feeds does not match
        ([(MINE, "# Zolvane CI \U0001F4BF\nold"), (MINE, "# Zolvane CI \U0001F4BF\r\n\r\nold")],
         [(MINE, "# Zolvane CI \U0001F4BF\nold"), (MINE, "# Zolvane CI \U0001F4BF\r\n\r\nold"),
          (MINE, HEADER + "new")]),
    ],
)
def test_one_comment_per_pull_request(github, event_file, existing, expected):
    for user, body in existing:
        github.add_comment(OWNER, REPO, NUMBER, body, user=user)
    bot = make_bot(github, event_file)
    bot.create_or_update_comment("new")
    assert [(c["user"], c["body"]) for c in github.comments_on(OWNER, REPO, NUMBER)] == expected


def test_comment_of_an_actions_token_that_may_not_read_its_user(event_file):
    # The tokens of GitHub Actions write as github-actions[bot] and are refused /user.
    server = GithubServer(login="github-actions[bot]", user_status=403)
    server.add_pull(OWNER, REPO, NUMBER)
    try:
        server.add_comment(OWNER, REPO, NUMBER, HEADER + "old", user="github-actions[bot]")
        bot = make_bot(server, event_file)
        bot.create_or_update_comment("first")
        bot.create_or_update_comment("second")
        assert [c["body"] for c in server.comments] == [HEADER + "second"]
    finally:
        server.close()


def test_pull_request_of_a_server_with_an_api_prefix(event_file):
    server = GithubServer(prefix="/api/v3")
    server.add_pull(OWNER, REPO, NUMBER)
    try:
        bot = make_bot(server, event_file, [BreakingChangesCheck])
        bot.run_steps()
        bot.create_or_update_comment("hello")
        assert states(server) == [("Breaking Changes", "completed", "skipped")]
        assert [c["body"] for c in server.comments] == [HEADER + "hello"]
        assert all(path.startswith("/api/v3/") for _, path, _, _ in server.requests)
    finally:
        server.close()


def event_for(owner, repo, number=12):
    return GithubEvent({"pull_request": {"_links": {"self": {
        "href": f"https://api.github.com/repos/{owner}/{repo}/pulls/{number}"}}}})


def schema(server, owner, repo, number=12, dialect=None):
    server.add_pull(owner, repo, number)
    bot = GithubCIBot(token=server.token, config=CIConfig([]), event=event_for(owner, repo, number),
                      github_api_url=server.url, dialect=dialect)
    return bot.ci_schema


def test_ci_schema_names(github):
    # Names that GitHub's own names give unchanged stay as they are, letter case included.
    assert schema(github, "octo", "Widgets_2") == "zolvane_ci_octo_Widgets_2_12"
    assert schema(github, "acme", "foo_bar") == "zolvane_ci_acme_foo_bar_12"
    # A replaced "-" or "." could give another repository's name: a short hash of the repository joins it.
    dashed = schema(github, "acme", "foo-bar")
    assert re.fullmatch(r"zolvane_ci_acme_foo_bar_[0-9a-f]{8}_12", dashed)
    assert schema(github, "acme", "foo-bar") == dashed  # the same on every run
    names = {schema(github, owner, repo) for owner, repo in
             [("my-org", "web.app"), ("my-org", "web_app"), ("my-org", "web-app"), ("my", "org_web_app")]}
    assert len(names) == 4 and all(n.startswith("zolvane_ci_my_org_web_app_") for n in names)


@pytest.mark.parametrize(
    "dialect, limit",
    [(DBTDialect.POSTGRES, 63), (DBTDialect.REDSHIFT, 127), (DBTDialect.SNOWFLAKE, 255),
     (DBTDialect.DATABRICKS, 255), (DBTDialect.BIGQUERY, 1024), (None, 63), (DBTDialect.DUCKDB, None)],
)
def test_long_ci_schema_names_fit_the_warehouse(github, dialect, limit):
    # 322 characters as named: within BigQuery's limit (and DuckDB has none), beyond the others'.
    repo = "r" * 300 + "x"
    long_name = schema(github, "octo", repo, 4321, dialect)
    if limit is None or limit > 322:
        assert long_name == f"zolvane_ci_octo_{repo}_4321"
    else:
        assert len(long_name) == limit
        assert re.fullmatch(r"zolvane_ci_octo_r+_[0-9a-f]{8}_4321", long_name)
        assert schema(github, "octo", "r" * 300 + "y", 4321, dialect) != long_name
    assert schema(github, "octo", "shop", 5, dialect) == "zolvane_ci_octo_shop_5"


# "zolvane_ci_octo_" and "_12" around the repository take 19 characters; a hash adds 9 more.
@pytest.mark.parametrize("repo, expected", [
    ("r" * 44, "zolvane_ci_octo_" + "r" * 44 + "_12"),  # exactly 63: taken as it is
    ("r" * 45, "zolvane_ci_octo_" + "r" * 35 + "_[0-9a-f]{8}_12"),  # one over: cut, hash and number kept
    ("r-" + "r" * 34, "zolvane_ci_octo_r_" + "r" * 33 + "_[0-9a-f]{8}_12"),  # hashed anyway, one over: cut
], ids=["at the limit", "one over", "hashed, one over"])
def test_ci_schema_names_at_the_postgres_limit(github, repo, expected):
    assert re.fullmatch(expected, schema(github, "octo", repo, dialect=DBTDialect.POSTGRES))


def test_pull_request_that_does_not_exist(github, event_file):
    event_file(github.url, pull_request={"_links": {"self": {"href": f"{github.url}/repos/{OWNER}/{REPO}/pulls/99"}}})
    with pytest.raises(pygithub.UnknownObjectException) as info:
        GithubCIBot(token=github.token, config=CIConfig([BreakingChangesCheck]), github_api_url=github.url)
    assert str(info.value).startswith(f"Could not open pull request {OWNER}/{REPO}#99: 404")
    assert info.value.status == 404 and github.check_runs == []


@pytest.mark.parametrize(
    "token, setup, error, says",
    [
        ("ghs_wrong", None, pygithub.BadCredentialsException,
         "Could not open pull request octo-org/shop-analytics#7: 401"),
        (None, ("fail", "GET", r"/repos/.*/pulls/7", 500), pygithub.GithubException,
         "Could not open pull request octo-org/shop-analytics#7: 500"),
        (None, ("fail", "GET", r"/repos/.*/issues/7", 404), pygithub.UnknownObjectException, ": 404"),
        (None, ("stall", "GET", r"/repos/.*/pulls/7"), requests.exceptions.ReadTimeout, "Read timed out"),
    ],
)
def test_github_refusing_or_not_answering_stops_the_bot_before_any_check_run(github, event_file, monkeypatch,
                                                                              token, setup, error, says):
    monkeypatch.setitem(GithubCIBot.client_options, "timeout", 1)
    if setup:
        getattr(github, setup[0])(*setup[1:])
    event_file(github.url)
    with pytest.raises(error) as info:
        GithubCIBot(token=token or github.token, config=CIConfig([BreakingChangesCheck]), github_api_url=github.url)
    assert says in str(info.value)
    assert github.check_runs == [] and github.comments == []


def test_github_that_is_not_there(event_file):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    url = f"http://127.0.0.1:{port}"
    event_file(url)
    with pytest.raises(requests.exceptions.ConnectionError, match=f"port={port}"):
        GithubCIBot(token="ghs_secret", config=CIConfig([]), github_api_url=url)


def test_github_failing_during_the_run_leaves_no_check_run_queued(github, event_file):
    def run_comments(self, create_comment):
        self.on_start()
        create_comment("report")
        self.on_success()

    github.fail("POST", r"/repos/.*/issues/7/comments", 500)
    bot = make_bot(github, event_file, [recording_step("Report", run_comments), BreakingChangesCheck])
    with pytest.raises(pygithub.GithubException) as info:
        bot.run_steps(create_comment=bot.create_or_update_comment)
    assert info.value.status == 500
    assert states(github) == [("Report", "completed", "failure"), ("Breaking Changes", "completed", "cancelled")]
    assert github.comments == []


def test_github_that_stops_answering_during_the_run_is_given_up_on_after_one_more_try(github, event_file,
                                                                                     monkeypatch):
    monkeypatch.setitem(GithubCIBot.client_options, "timeout", 1)
    bot = make_bot(github, event_file, [BreakingChangesCheck, CostOptimizationCheck, BreakingChangesCheck])
    github.stall("PATCH", r"/repos/.*/check-runs/\d+")
    with pytest.raises(requests.exceptions.ReadTimeout):
        bot.run_steps()
    assert [method for method, _, _, _ in github.requests].count("PATCH") == 2


def test_no_token_in_logs_errors_or_comments(github, event_file, caplog):
    secret = github.token
    # Libraries set their own loggers' levels (importing dbt raises urllib3's and requests' to ERROR): every
    # logger that could write the token logs at DEBUG here, whatever ran before.
    for name in (None, "urllib3", "requests", "github"):
        caplog.set_level(logging.DEBUG, logger=name)
    texts = []

    def run_comments(self, create_comment, ci_schema):
        self.on_start()
        create_comment(f"report for {ci_schema}")
        self.update_github_check_output("Report", "done")
        self.on_success()

    bot = make_bot(github, event_file, [recording_step("Report", run_comments), BreakingChangesCheck])
    bot.run_steps(create_comment=bot.create_or_update_comment)
    texts += [repr(vars(bot)), repr(bot.queued_ci_steps[0].__dict__)]

    github.fail("PATCH", r"/repos/.*/check-runs/\d+", 500)
    with pytest.raises(Exception) as info:
        make_bot(github, event_file, [recording_step("Report", run_comments)]).run_steps(
            create_comment=bot.create_or_update_comment)
    texts.append(str(info.value))
    for token in ("ghs_wrong", secret + "x"):
        with pytest.raises(Exception) as info:
            GithubCIBot(token=token, config=CIConfig([]), github_api_url=github.url)
        texts.append(str(info.value))
        texts.append(repr(info.value))

    assert any(h.get("Authorization") == f"token {secret}" for h in github.headers_received())
    texts += [c["body"] for c in github.comments]
    texts += [str(r["output"]) for r in github.check_runs]
    assert caplog.text and all(secret not in text for text in texts + [caplog.text])
