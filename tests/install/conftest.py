"""A throwaway virtual environment and a folder of small wheels, so the installer runs real pip without an index.

The environment sees the development environment's packages through a .pth file (so zolvane and its
dependencies import), but pip only ever installs into and removes from the throwaway one.
"""
import base64
import hashlib
import json
import os
import pathlib
import site
import subprocess
import sys
import zipfile

import pytest

import zolvane

# (distribution, version) of the wheels the tests can install.
WHEELS = [("dbt-snowflake", "1.6.1"), ("dbt-snowflake", "1.7.2"), ("dbt-bigquery", "1.6.0")]


def build_wheel(folder, name, version):
    """A pure-Python wheel holding one module, as a build backend would write it."""
    module = name.replace("-", "_")
    dist_info = f"{module}-{version}.dist-info"
    files = {
        f"{module}/__init__.py": f'__version__ = "{version}"\n',
        f"{dist_info}/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n",
        f"{dist_info}/WHEEL": "Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = []
    for path, text in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(text.encode())}")
    files[f"{dist_info}/RECORD"] = "\n".join(record + [f"{dist_info}/RECORD,,"]) + "\n"
    with zipfile.ZipFile(folder / f"{module}-{version}-py3-none-any.whl", "w") as wheel:
        for path, text in files.items():
            wheel.writestr(path, text)


class Environment:
    def __init__(self, root, wheelhouse):
        self.root = root
        self.python = str(root / "bin" / "python")
        self.site = pathlib.Path(
            subprocess.check_output([self.python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"], text=True).strip()
        )
        # pip is configured by these alone: no machine-wide configuration, no index, only the test's wheels.
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_")}
        self.env.update(PIP_CONFIG_FILE=os.devnull, PIP_NO_INDEX="1", PIP_FIND_LINKS=str(wheelhouse),
                        PIP_DISABLE_PIP_VERSION_CHECK="1")

    def run(self, *args):
        return subprocess.run([self.python, *args], capture_output=True, text=True, env=self.env, timeout=300)

    def pip(self, *args):
        done = self.run("-m", "pip", *args)
        assert done.returncode == 0, done.stderr
        return done

    def installed(self):
        """{name: version} of the dbt packages installed in this environment itself."""
        listing = json.loads(self.pip("list", "--format=json", "--path", str(self.site)).stdout)
        return {p["name"]: p["version"] for p in listing if p["name"].startswith("dbt-")}

    def reset(self, packages):
        """Leaves exactly `packages` ({name: version}) installed among the dbt packages of this environment."""
        present = self.installed()
        if present:
            self.pip("uninstall", "-y", *present)
        if packages:
            self.pip("install", "--no-deps", *[f"{n}=={v}" for n, v in packages.items()])


@pytest.fixture(scope="session")
def throwaway(tmp_path_factory):
    wheelhouse = tmp_path_factory.mktemp("wheelhouse")
    for name, version in WHEELS:
        build_wheel(wheelhouse, name, version)
    root = tmp_path_factory.mktemp("venv")
    subprocess.run([sys.executable, "-m", "venv", str(root)], check=True)
    env = Environment(root, wheelhouse)
    # zolvane as it is imported here (a development build may precede the installed one), then everything else.
    paths = [str(pathlib.Path(zolvane.__file__).parent.parent), *site.getsitepackages()]
    (env.site / "development.pth").write_text("\n".join(paths) + "\n")
    return env
