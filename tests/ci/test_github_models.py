import json
import os
import subprocess
import sys

import pydantic
import pytest

from support.github_server import pull_request_event
from zolvane.cli.ci.github_models import (
    GithubCheckConclusion,
    GithubCheckStatus,
    GithubEvent,
    MergeStateStatus,
    PullRequestInfo,
)
import zolvane.cli.ci.github_models as github_models

API = "https://api.github.com"
PR_URL = f"{API}/repos/octo-org/shop-analytics/pulls/7"


def stored(name, **changes):
    return GithubEvent(pull_request_event(name, API, **changes))


@pytest.mark.parametrize(
    "event, kinds, url, comment_body",
    [
        # kinds: review, comment, comment added, pull request, pull request closed
        (stored("pull_request_synchronize"), (False, False, False, True, False), PR_URL, None),
        (stored("pull_request_synchronize", action="closed"), (False, False, False, True, True), PR_URL, None),
        (stored("pull_request_review_submitted"), (True, False, False, True, False), PR_URL, None),
        (stored("issue_comment_created"), (False, True, True, False, False), PR_URL, "Could we rerun the slim CI?"),
        # a deleted comment still resolves through its issue
        (stored("issue_comment_created", action="deleted"), (False, True, False, False, False), PR_URL, None),
        # an empty review counts as none; a comment without text is no comment
        (GithubEvent({"review": {}, "pull_request": {"_links": {"self": {"href": "u"}}}}),
         (False, False, False, True, False), "u", None),
        (GithubEvent({"comment": {"body": ""}, "action": "closed",
                      "pull_request": {"_links": {"self": {"href": "u"}}}}),
         (False, False, False, True, True), "u", None),
    ],
)
def test_event_kinds_and_pull_request_address(event, kinds, url, comment_body):
    assert (event.is_review, event.is_comment, event.is_comment_added, event.is_pull_request,
            event.is_pull_request_closed) == kinds
    assert event.pull_request_url == url
    assert event.pull_request_comment_body == comment_body


@pytest.mark.parametrize(
    "payload, error, message",
    [
        ({"action": "opened", "ref": "refs/heads/main"}, Exception, "Unable to determine pull request url"),
        ({"comment": {"body": "hi"}, "pull_request": {"_links": {"self": {"href": PR_URL}}}}, KeyError, "'issue'"),
        ({"review": {"id": 1}}, KeyError, "'pull_request_url'"),
    ],
)
def test_event_without_an_address_fails(payload, error, message):
    event = GithubEvent(payload)
    for _ in range(2):  # nothing is cached by a failure
        with pytest.raises(error) as info:
            event.pull_request_info
        assert str(info.value) == message
    assert event._pull_request_info is None


@pytest.mark.parametrize(
    "url, expected",
    [
        ("https://api.github.com/repos/octo/widgets/pulls/42", ("octo", "widgets", 42)),
        # GitHub Enterprise Server serves its API under a path prefix
        ("https://ghe.example.com/api/v3/repos/my-org/web.app/pulls/12", ("my-org", "web.app", 12)),
        ("http://127.0.0.1:8080/api/v3/repos/o/r/pulls/7", ("o", "r", 7)),
        ("https://api.github.com/repos/octo/widgets/pulls",
         ValueError("not enough values to unpack (expected 8, got 7)")),
        ("https://api.github.com/repos/octo/widgets/pulls/42/", ValueError("too many values to unpack (expected 8)")),
        ("https://ghe.example.com/api/v3/repos/o/r/pulls/42/", ValueError("too many values to unpack (expected 8)")),
        ("https://ghe.example.com/api//repos/o/r/pulls/42", ValueError("too many values to unpack (expected 8)")),
        ("https://api.github.com/repos/octo/widgets/issues/comments/9/x",
         ValueError("too many values to unpack (expected 8)")),
        ("https://api.github.com/repos/octo/widgets/pulls/4x",
         ValueError("invalid literal for int() with base 10: '4x'")),
    ],
)
def test_pull_request_address(url, expected):
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as info:
            PullRequestInfo.create_from_pull_request_url(url)
        assert str(info.value) == str(expected)
        return
    info = PullRequestInfo.create_from_pull_request_url(url)
    assert (info.owner, info.repo, info.pr_number) == expected
    assert info.full_repo_path == f"{expected[0]}/{expected[1]}"
    assert info.pr_id == f"{expected[0]}_{expected[1]}_{expected[2]}"


def test_pull_request_info_is_a_validated_model_built_by_the_class_it_is_called_on():
    class Special(PullRequestInfo):
        pass

    info = Special.create_from_pull_request_url(PR_URL)
    assert type(info) is Special and isinstance(info, pydantic.BaseModel)
    assert list(PullRequestInfo.model_fields) == ["owner", "repo", "pr_number"]
    with pytest.raises(pydantic.ValidationError):
        PullRequestInfo(owner="o", repo="r", pr_number="seven")


def test_pull_request_info_is_read_once():
    event = stored("pull_request_synchronize")
    first = event.pull_request_info
    event.payload["pull_request"]["_links"]["self"]["href"] = f"{API}/repos/other/repo/pulls/1"
    assert event.pull_request_info is first and first.pr_id == "octo-org_shop-analytics_7"


def test_event_from_a_file_and_the_environment(tmp_path, monkeypatch):
    path = tmp_path / "event.json"
    path.write_text(json.dumps(pull_request_event("pull_request_synchronize", API)))
    for event in (GithubEvent.from_path(path), GithubEvent.from_path(str(path))):
        assert event.pull_request_info.full_repo_path == "octo-org/shop-analytics"
    monkeypatch.setenv("GITHUB_EVENT_PATH", str(path))
    assert GithubEvent.from_env().pull_request_info.pr_number == 7

    class Special(GithubEvent):
        pass

    assert type(Special.from_env()) is Special and type(Special.from_obj({})) is Special


def test_event_file_is_read_as_utf8_under_an_ascii_locale(tmp_path):
    # GitHub writes its event files in UTF-8; a title outside ASCII must not depend on the runner's locale.
    path = tmp_path / "event.json"
    event = pull_request_event("pull_request_synchronize", API)
    event["pull_request"]["title"] = "Café orders"
    path.write_bytes(json.dumps(event, ensure_ascii=False).encode("utf-8"))
    code = ("import sys; from zolvane.cli.ci.github_models import GithubEvent; "
            "print(ascii(GithubEvent.from_path(sys.argv[1]).payload['pull_request']['title']))")
    env = {**os.environ, "LC_ALL": "C", "PYTHONUTF8": "0", "PYTHONIOENCODING": "ascii"}
    done = subprocess.run([sys.executable, "-c", code, str(path)], env=env, capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (0, "'Caf\\xe9 orders'\n"), done.stderr


@pytest.mark.parametrize(
    "content, error, message",
    [
        (None, FileNotFoundError, "No such file or directory"),
        ("{\"pull_request\": ", json.JSONDecodeError, "is not valid JSON: Expecting value"),
        ("[1, 2]", ValueError, "does not hold a JSON object"),
    ],
)
def test_unreadable_event_files(tmp_path, monkeypatch, content, error, message):
    path = tmp_path / "event.json"
    if content is not None:
        path.write_text(content)
    monkeypatch.setenv("GITHUB_EVENT_PATH", str(path))
    with pytest.raises(error) as info:
        GithubEvent.from_env()
    assert message in str(info.value)
    if content is not None:
        assert str(path) in str(info.value)


def test_event_path_must_be_set(monkeypatch):
    monkeypatch.delenv("GITHUB_EVENT_PATH", raising=False)
    with pytest.raises(KeyError, match="GITHUB_EVENT_PATH"):
        GithubEvent.from_env()


@pytest.mark.parametrize(
    "enum, members",
    [
        (GithubCheckStatus, {"QUEUED": "queued", "IN_PROGRESS": "in_progress", "COMPLETED": "completed"}),
        (GithubCheckConclusion, {"SUCCESS": "success", "FAILURE": "failure", "NEUTRAL": "neutral",
                                 "CANCELLED": "cancelled", "TIMED_OUT": "timed_out",
                                 "ACTION_REQUIRED": "action_required", "SKIPPED": "skipped"}),
        (MergeStateStatus, {"BEHIND": "behind", "BLOCKED": "blocked", "CLEAN": "clean", "DIRTY": "dirty",
                            "DRAFT": "draft", "HAS_HOOKS": "has_hooks", "UNKNOWN": "unknown", "UNSTABLE": "unstable"}),
    ],
)
def test_text_enumerations_and_their_tests(enum, members):
    assert {m.name: m.value for m in enum} == members
    for member in enum:
        assert member == member.value and isinstance(member, str)
        tests = {name: getattr(member, "is_" + name.lower()) for name in members}
        assert tests == {name: name == member.name for name in members}
    assert json.dumps({"status": list(enum)[0]}) == json.dumps({"status": list(members.values())[0]})


def test_test_failure_is_an_exception():
    failure = github_models.TestFailure
    assert issubclass(failure, Exception) and failure.__module__ == "zolvane.cli.ci.github_models"
