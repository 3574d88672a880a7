"""Whole-project lineage comes out byte for byte the same from run to run, whatever the hash seed and whether
the models go over worker processes or not."""
import pytest

from .conftest import whole_project_lineage


@pytest.mark.parametrize("project", ["shop", "bakery"])
def test_whole_project_same_bytes_whatever_the_hash_seed(request, project):
    root = request.getfixturevalue(f"{project}_built")
    first = whole_project_lineage(root, "1")
    assert whole_project_lineage(root, "2") == first
    assert whole_project_lineage(root, "3", workers=True) == first
