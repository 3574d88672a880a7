import os
import textwrap

import pytest

from project_ops_shop import FILES, project, write_project


def shop_with(tmp_path, project_yml):
    files = dict(FILES)
    if project_yml is None:
        del files["dbt_project.yml"]
    else:
        files["dbt_project.yml"] = project_yml
    return write_project(tmp_path / "p", files)


@pytest.mark.parametrize(
    "project_yml, macro, packages",
    [
        (None, "macros", "dbt_packages"),
        ("", "macros", "dbt_packages"),
        ("name: shop\n", "macros", "dbt_packages"),
        ("macro-paths: [macros]\n", "macros", "dbt_packages"),
        ("macro-paths: [tools, macros]\n", "macros", "dbt_packages"),
        ("macro-paths: [tools, other]\n", "tools", "dbt_packages"),
        ("macro-paths: [macros/]\n", "macros/", "dbt_packages"),
        ("macro-paths: [/opt/shared/macros]\n", "/opt/shared/macros", "dbt_packages"),
        # An empty list names no folder: the default one serves.
        ("macro-paths: []\n", "macros", "dbt_packages"),
        ("packages-install-path: vendor\n", "macros", "vendor"),
    ],
)
def test_macro_and_packages_paths(tmp_path, project_yml, macro, packages):
    root = shop_with(tmp_path, project_yml)
    proj = project(root)
    assert proj.macro_path == os.path.join(str(root), macro)
    assert "packages_path" not in vars(proj)
    assert proj.get_packages_path() == proj.packages_path == os.path.join(str(root), packages)
    if not project_yml:
        assert proj.dbt_project_yml is None


def test_project_file_is_read_again_but_macro_path_is_kept(shop):
    proj = project(shop)
    (shop / "dbt_project.yml").write_text(textwrap.dedent(FILES["dbt_project.yml"]) + "macro-paths: [tools]\n")
    proj.get_profile_target()
    assert list(proj.dbt_project_yml["macro-paths"]) == ["tools"]
    assert proj.macro_path == str(shop / "macros")
    assert proj.get_macro_path() == str(shop / "tools")


def test_malformed_project_file_fails(shop):
    (shop / "dbt_project.yml").write_text("name: [unclosed\n")
    with pytest.raises(Exception, match="flow sequence"):
        project(shop)
