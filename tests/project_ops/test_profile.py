import dataclasses
import os
import stat

import pytest

import zolvane.cli.project as project_module
from ops_support import project
from zolvane.cli.project import DBTArgs


def load(proj):
    return proj.get_profile_target()


def test_update_keeps_comments_order_and_mode(shop_fresh):
    profiles = shop_fresh / "profiles.yml"
    profiles.chmod(0o640)
    listing = sorted(os.listdir(shop_fresh))
    proj = project(shop_fresh)
    doc, target = load(proj)
    target["schema"] = "other"
    proj.update_profile(doc)
    text = profiles.read_text()
    assert text.startswith("shop:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n      # Relative paths")
    assert "      schema: other\n      threads: 1\n" in text
    assert stat.S_IMODE(profiles.stat().st_mode) == 0o640
    assert sorted(os.listdir(shop_fresh)) == listing  # no temporary file left


class HalfWritingCodec:
    def dump(self, document, stream):
        stream.write("shop:\n  target: dev\n")
        raise OSError(28, "No space left on device")


def test_failed_update_leaves_the_former_file(shop_fresh, monkeypatch):
    profiles = shop_fresh / "profiles.yml"
    before, listing = profiles.read_bytes(), sorted(os.listdir(shop_fresh))
    proj = project(shop_fresh)
    doc, target = load(proj)
    monkeypatch.setattr(project_module, "yaml", HalfWritingCodec())
    with pytest.raises(OSError, match="No space left"):
        proj.update_profile(doc)
    assert profiles.read_bytes() == before
    assert sorted(os.listdir(shop_fresh)) == listing


def test_update_writes_through_a_link(shop_fresh, tmp_path):
    real = tmp_path / "secrets" / "profiles.yml"
    real.parent.mkdir()
    os.replace(shop_fresh / "profiles.yml", real)
    os.symlink(real, shop_fresh / "profiles.yml")
    proj = project(shop_fresh)
    doc, target = load(proj)
    target["schema"] = "linked"
    proj.update_profile(doc)
    assert os.path.islink(shop_fresh / "profiles.yml") and "schema: linked" in real.read_text()


def test_the_profile_read_and_written_is_the_one_the_projects_dbt_runs_read(shop_fresh, tmp_path, monkeypatch):
    elsewhere = tmp_path / "profiles_here"
    elsewhere.mkdir()
    proj = project(shop_fresh)
    monkeypatch.setenv("DBT_PROFILES_DIR", str(elsewhere))  # set after the project was opened
    doc, target = load(proj)
    target["schema"] = "ci"
    proj.update_profile(doc)
    assert load(proj)[1]["schema"] == "ci" and not (elsewhere / "profiles.yml").exists()
    # a profile file that has gone is written anew in the project's profiles directory
    os.remove(shop_fresh / "profiles.yml")
    proj.update_profile({"p": {"outputs": {"dev": {"threads": [1, 2]}}}})
    written = (shop_fresh / "profiles.yml").read_text()
    assert written == "p:\n  outputs:\n    dev:\n      threads:\n        - 1\n        - 2\n"


@pytest.mark.parametrize(
    "extra, db",
    [
        ({"project": "proj_a"}, "proj_a"),
        ({"database": "db_b"}, "db_b"),
        ({"database": "db_b", "project": "proj_a"}, "proj_a"),
        ({"project": None, "database": "db_b"}, None),
    ],
)
def test_database_name(shop_fresh, extra, db):
    proj = project(shop_fresh)
    doc, target = load(proj)
    target.update(extra)
    proj.update_profile(doc)
    assert "db" not in vars(proj)
    proj.get_db()
    assert proj.db == db


def test_database_name_is_kept_until_forced(shop_fresh):
    proj = project(shop_fresh)
    with pytest.raises(Exception, match="^No database name found in profile target$"):
        proj.get_db()
    assert "db" not in vars(proj)
    doc, target = load(proj)
    target["database"] = "first"
    proj.update_profile(doc)
    proj.get_db()
    target["database"] = "second"
    proj.update_profile(doc)
    proj.get_db()
    assert proj.db == "first"
    proj.get_db(force_read=True)
    assert proj.db == "second"
    proj.db = None
    proj.get_db()
    assert proj.db is None


def test_dbt_args_record():
    a = DBTArgs("/profiles", "/project")
    assert (a.profile, a.target, a.vars, a.threads) == (None, None, {}, None)
    b = DBTArgs(profiles_dir="/profiles", project_dir="/project")
    assert a == b and a.vars is not b.vars
    assert a != DBTArgs("/profiles", "/project", threads=2)
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.threads = 3
    c = DBTArgs("/p", "/q", "prof", "dev", {"k": {"n": [1]}}, 4)
    ns = c.to_namespace()
    assert vars(ns) == {"profiles_dir": "/p", "project_dir": "/q", "profile": "prof", "target": "dev",
                        "vars": {"k": {"n": [1]}}, "threads": 4}
    ns.vars["k"]["n"].append(2)
    assert c.vars == {"k": {"n": [1]}}


def test_dbt_args_load_a_real_dbt_configuration(shop_fresh):
    # The namespace is what dbt's own configuration loader reads.
    from dbt.config.runtime import RuntimeConfig
    from dbt.flags import set_from_args
    from dbt_common.context import set_invocation_context

    set_invocation_context(os.environ)  # as each dbt invocation does; the profile renders env_var()
    args = DBTArgs(str(shop_fresh), str(shop_fresh))
    set_from_args(args.to_namespace(), args)
    project_part, profile_part = RuntimeConfig.collect_parts(args)
    assert project_part.project_name == "shop" and profile_part.target_name == "dev"
