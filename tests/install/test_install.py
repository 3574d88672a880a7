"""The adapter installer with real pip in a throwaway environment, installing the test's own wheels."""
import json

import pytest

SETUP = """
import json, sys
from zolvane.cli.dbt.dialect import DBTDialect, DBTVersion
from zolvane.cli.lib.install import setup_dbt
print(json.dumps(setup_dbt(dialect=DBTDialect(sys.argv[1]), version=DBTVersion(sys.argv[2]))))
"""

INSTALLED = "dbt-snowflake 1.7 has been successfully installed"


@pytest.mark.parametrize(
    "before, dialect, version, error, message, after",
    [
        # 1.7.2 answers a request for 1.7: nothing is touched, the other adapter included
        ({"dbt-snowflake": "1.7.2", "dbt-bigquery": "1.6.0"}, "snowflake", "1.7", "",
         "dbt-snowflake 1.7 is already installed", {"dbt-snowflake": "1.7.2", "dbt-bigquery": "1.6.0"}),
        # an upgrade takes every other dbt package away
        ({"dbt-snowflake": "1.6.1", "dbt-bigquery": "1.6.0"}, "snowflake", "1.7", "", INSTALLED,
         {"dbt-snowflake": "1.7.2"}),
        # no such release: pip's error, and the working installation stays as it was
        ({"dbt-snowflake": "1.7.2", "dbt-bigquery": "1.6.0"}, "snowflake", "1.5", "dbt-snowflake~=1.5.0", None,
         {"dbt-snowflake": "1.7.2", "dbt-bigquery": "1.6.0"}),
    ],
)
def test_setup_dbt(throwaway, before, dialect, version, error, message, after):
    throwaway.reset(before)
    done = throwaway.run("-c", SETUP, dialect, version)
    assert done.returncode == 0, done.stderr
    got_error, got_message = json.loads(done.stdout)
    if error:
        assert error in got_error and "No matching distribution" in got_error
    else:
        assert (got_error, got_message) == ("", message)
    assert throwaway.installed() == after


def test_an_editable_install_counts_as_installed(throwaway):
    throwaway.reset({})
    # What an editable install of a checkout leaves in site-packages: a .pth file and the dist-info.
    dist_info = throwaway.site / "dbt_snowflake-1.7.0.dev0.dist-info"
    dist_info.mkdir()
    files = {
        dist_info / "METADATA": "Metadata-Version: 2.1\nName: dbt-snowflake\nVersion: 1.7.0.dev0\n",
        dist_info / "INSTALLER": "pip\n",
        dist_info / "direct_url.json": '{"url": "file:///src/dbt-snowflake", "dir_info": {"editable": true}}',
        throwaway.site / "__editable__.dbt_snowflake-1.7.0.dev0.pth": "/src/dbt-snowflake\n",
    }
    for path, text in files.items():
        path.write_text(text)
    record = [p.relative_to(throwaway.site).as_posix() + ",," for p in [*files, dist_info / "RECORD"]]
    (dist_info / "RECORD").write_text("\n".join(record) + "\n")

    done = throwaway.run("-c", SETUP, "snowflake", "1.7")
    assert json.loads(done.stdout) == ["", "dbt-snowflake 1.7 is already installed"]
    assert throwaway.installed() == {"dbt-snowflake": "1.7.0.dev0"}


def test_install_dbt_prints_one_envelope_whatever_pip_did(throwaway):
    throwaway.reset({})
    ok = throwaway.run("-m", "zolvane", "install-dbt", "--dialect", "snowflake", "--version", "1.7")
    assert (ok.returncode, ok.stdout) == (0, json.dumps({"success": True, "stderr": "", "stdout": INSTALLED}) + "\n")

    failed = throwaway.run("-m", "zolvane", "install-dbt", "--dialect", "snowflake", "--version", "1.5")
    assert failed.returncode == 0
    [line] = failed.stdout.splitlines()
    envelope = json.loads(line)
    assert list(envelope) == ["success", "stderr", "stdout"]
    assert envelope["success"] is False and "dbt-snowflake~=1.5.0" in envelope["stderr"]
    assert throwaway.installed() == {"dbt-snowflake": "1.7.2"}
