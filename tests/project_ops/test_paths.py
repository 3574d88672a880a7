import os

import pytest

from ops_support import project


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
def test_macro_and_packages_paths(shop_fresh, project_yml, macro, packages):
    root = shop_fresh
    if project_yml is None:
        os.remove(root / "dbt_project.yml")
    else:
        (root / "dbt_project.yml").write_text(project_yml)
    proj = project(root)
    assert proj.macro_path == os.path.join(str(root), macro)
    assert "packages_path" not in vars(proj)
    assert proj.get_packages_path() == proj.packages_path == os.path.join(str(root), packages)
    if not project_yml:
        assert proj.dbt_project_yml is None


def test_project_file_is_read_again_but_macro_path_is_kept(shop_fresh):
    proj = project(shop_fresh)
    yml = shop_fresh / "dbt_project.yml"
    yml.write_text(yml.read_text().replace('macro-paths: ["macros"]', "macro-paths: [tools]"))
    proj.get_profile_target()
    assert list(proj.dbt_project_yml["macro-paths"]) == ["tools"]
    assert proj.macro_path == str(shop_fresh / "macros")
    assert proj.get_macro_path() == str(shop_fresh / "tools")


def test_malformed_project_file_fails(shop_fresh):
    (shop_fresh / "dbt_project.yml").write_text("name: [unclosed\n")
    with pytest.raises(Exception, match="flow sequence"):
        project(shop_fresh)
