"""parse, compile, docs-generate, get and dbt in this process: what reaches the dbt executable and the envelope that
comes back. dbt 1.4 has no in-process runner, so with --version 1.4 every dbt run goes to the executable; the
tests put a fake one first on PATH."""
import json
import sys

import pytest

from .conftest import envelope, project_options

OLD = dict(version="1.4")


def argv_of(calls):
    return [call["argv"] for call in calls]


@pytest.mark.parametrize(
    "words, dbt_words",
    [
        (["parse"], ["parse", "--write-manifest"]),
        (["docs-generate"], ["docs", "generate", "--no-compile"]),
        (["dbt", "run", "--select", "orders"], ["run", "--select", "orders"]),
    ],
)
@pytest.mark.parametrize(
    "stdout, stderr, success",
    [("Done. PASS=3 \u2714\n", "", True), ("Compilation Error in model x\n", "", False), ("ok\n", "warning\n", False)],
)
def test_the_run_of_dbt_becomes_the_envelope(invoke, scripted_dbt, monkeypatch, shop_fresh, words, dbt_words, stdout,
                                             stderr, success):
    monkeypatch.setenv("FAKE_DBT_STDOUT", stdout)
    monkeypatch.setenv("FAKE_DBT_STDERR", stderr)
    out = invoke(words[0], *project_options(shop_fresh, **OLD), *words[1:])
    assert (out.exit_code, out.stdout) == (0, envelope(success, stdout, stderr))
    [argv] = argv_of(scripted_dbt())
    assert " ".join(dbt_words) in " ".join(argv)
    assert argv[-2:] == ["--target-path", str(shop_fresh / "target")]


@pytest.mark.parametrize("profiles_dir", ["profs", "missing"])
def test_parse_with_a_profiles_folder_relative_to_the_caller(invoke, shop_fresh, tmp_path, monkeypatch,
                                                             profiles_dir):
    # DBT_PROFILES_DIR=profs, as users often set it, names a folder beside the caller, while dbt works in the
    # project folder.
    caller = tmp_path / "caller"
    (caller / "profs").mkdir(parents=True)
    (shop_fresh / "profiles.yml").rename(caller / "profs" / "profiles.yml")
    monkeypatch.chdir(caller)
    monkeypatch.setenv("DBT_PROFILES_DIR", profiles_dir)
    result = json.loads(invoke("parse", *project_options(shop_fresh)).stdout)
    if profiles_dir == "profs":
        assert result["success"] is True and (shop_fresh / "target" / "manifest.json").exists()
    else:  # dbt's reason comes through
        assert result == {"success": False, "stdout": "", "stderr": f"Path '{caller / 'missing'}' does not exist."}


@pytest.mark.parametrize(
    "words, parses, selected",
    [
        # one id is compiled as it is: no manifest is needed
        (["model.shop.customers"], False, ["customers"]),
        (["model.shop.customers", "--predecessor-depth", "2"], True, ["customers"]),
        (["model.shop.customers", "--predecessor-depth", "-2", "--successor-depth", "-1"], False, ["customers"]),
        # more ids, or depths, select through the manifest, parsed first when the target has none
        (["model.shop.customers", "model.shop.latest_orders"], True, ["customers", "latest_orders"]),
        (["model.shop.customers", "model.shop.latest_orders", "--predecessor-depth", "1"], True,
         ["customers", "int_order_payments", "latest_orders", "stg_customers", "stg_orders"]),
        (["model.shop.stg_payments", "model.shop.stg_customers", "--successor-depth", "1"], True,
         ["customers", "int_order_payments", "stg_customers", "stg_payments"]),
        # a negative depth selects the direct neighbours, as 1 does
        (["model.shop.stg_payments", "model.shop.stg_customers", "--successor-depth", "-1"], True,
         ["customers", "int_order_payments", "stg_customers", "stg_payments"]),
    ],
)
def test_compile_selection(invoke, scripted_dbt, monkeypatch, shop_built, shop_fresh, words, parses, selected):
    monkeypatch.setenv("FAKE_DBT_MANIFEST", str(shop_built / "target" / "manifest.json"))
    out = invoke("compile", *project_options(shop_fresh, **OLD), *words)
    assert out.stdout == envelope(True, "", "")
    calls = argv_of(scripted_dbt())
    assert [next(w for w in argv if w in ("parse", "compile")) for argv in calls] == ["parse"] * parses + ["compile"]
    compile_argv = calls[-1]
    names = compile_argv[compile_argv.index("-s") + 1:compile_argv.index("--target-path")]
    assert sorted(names) == selected


@pytest.mark.parametrize("deferral, defers", [("prod/target", True), ("", False)])
def test_compile_defers_only_to_a_named_directory(invoke, scripted_dbt, shop_fresh, tmp_path, monkeypatch, deferral,
                                                  defers):
    monkeypatch.chdir(tmp_path)
    invoke("compile", "model.shop.customers", *project_options(shop_fresh, **OLD), "--deferral-target-dir", deferral)
    [argv] = argv_of(scripted_dbt())
    assert ("--defer" in argv) is defers
    if defers:
        assert argv[argv.index("--state") + 1] == str(tmp_path / "prod" / "target")


@pytest.mark.parametrize(
    "words, expected",
    [
        (["dialect"], envelope(True, "duckdb", "")),
        (["version", "ignored"], envelope(True, "1.8", "")),
        (["Dialect"], envelope(False, "", "Unknown key Dialect")),
        (["caf\u00e9"], envelope(False, "", "Unknown key caf\u00e9")),
    ],
)
def test_get_answers_dialect_and_version(invoke, shop_fresh, words, expected):
    out = invoke("get", *project_options(shop_fresh), *words)
    assert (out.exit_code, out.stdout) == (0, expected)
    # the key may also stand before the options
    assert invoke("get", *words, *project_options(shop_fresh)).stdout == expected


@pytest.mark.parametrize(
    "words, dbt_words",
    [
        (["run", "--help"], ["run", "--help"]),
        (["build", "--full-refresh", "-s", "a"], ["build", "--full-refresh", "-s", "a"]),
        (["run", "--force-terminal", "--threads", "2"], ["run", "--threads", "2"]),
    ],
)
def test_dbt_passes_every_undeclared_word_to_the_executable(invoke, scripted_dbt, shop_fresh, words, dbt_words):
    out = invoke("dbt", *project_options(shop_fresh), *words)
    assert out.stdout == envelope(True, "", "")
    [argv] = argv_of(scripted_dbt())
    assert argv[:3] == ["--no-write-json", "--no-use-colors", "--no-populate-cache"]
    assert argv[3:3 + len(dbt_words)] == dbt_words


@pytest.mark.parametrize("words", [[], ["--full-refresh"]])
def test_dbt_without_a_dbt_command_says_so(invoke, scripted_dbt, shop_fresh, words):
    out = invoke("dbt", *project_options(shop_fresh), *words)
    said = "No dbt command given (such as run, build or docs generate)"
    assert (out.exit_code, out.stdout) == (0, envelope(False, "", said))
    assert scripted_dbt() == []


def test_dbt_without_force_terminal_runs_in_this_process(invoke, scripted_dbt, shop_fresh):
    out = invoke("dbt", *project_options(shop_fresh), "--no-force-terminal", "ls", "-s", "customers",
                 "--resource-type", "model", "--output", "name")
    result = json.loads(out.stdout)
    assert result["success"] is True and result["stdout"].splitlines()[-1] == "customers"
    assert scripted_dbt() == []


@pytest.fixture
def no_dbt_anywhere(monkeypatch, tmp_path):
    """Neither PATH nor the interpreter's own folder holds a dbt executable."""
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    monkeypatch.setattr(sys, "executable", str(tmp_path / "python"))


def test_dbt_without_an_executable_reports_the_error(invoke, shop_fresh, no_dbt_anywhere):
    out = invoke("dbt", *project_options(shop_fresh), "run")
    assert (out.exit_code, out.stdout) == (0, envelope(False, "", "[Errno 2] No such file or directory: 'dbt'"))


@pytest.mark.parametrize("command", ["parse", "docs-generate"])
def test_parse_and_docs_generate_without_an_executable_fail(invoke, shop_fresh, no_dbt_anywhere, command):
    out = invoke(command, *project_options(shop_fresh, **OLD))
    assert (out.exit_code, out.stdout) == (1, "")
    assert isinstance(out.exception, FileNotFoundError)


@pytest.mark.parametrize(
    "command",
    [["parse"], ["compile", "model.shop.customers"], ["docs-generate"], ["get", "dialect"], ["dbt", "run"],
     ["lineage", "model.shop.customers"]],
)
def test_a_project_that_cannot_be_opened_fails_every_command(invoke, tmp_path, command):
    out = invoke(command[0], *project_options(tmp_path / "missing"), *command[1:])
    assert (out.exit_code, out.stdout) == (1, "")
    assert isinstance(out.exception, Exception)


@pytest.mark.parametrize(
    "ids, success, stderr",
    [
        (["model.shop.nope", "model.shop.nope", "source.shop.nope"], False,
         "Node not found: model.shop.nope\nNode not found: source.shop.nope"),
        (["model.shop.nope", "model.shop.customers"], True, ""),
    ],
)
def test_compile_of_ids_the_project_lacks_fails_naming_them(invoke, shop_db, ids, success, stderr):
    out = invoke("compile", *project_options(shop_db), *ids)
    env = json.loads(out.stdout)
    assert (out.exit_code, env["success"], env["stderr"]) == (0, success, stderr)
