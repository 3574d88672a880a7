import os
import pathlib

import pytest

PROJECTS = pathlib.Path(__file__).parent / "projects"


@pytest.fixture(autouse=True)
def _no_outside_services(monkeypatch):
    # No test may reach an outside service: analytics and log shipping stay off unless a test points them at a
    # local server.
    for name in ("ZOLVANE_ANALYTICS_API_KEY", "ZOLVANE_ANALYTICS_HOST", "ZOLVANE_LOG_SOURCE_TOKEN"):
        monkeypatch.delenv(name, raising=False)
