import pytest

from .server import CloudServer


@pytest.fixture
def cloud(monkeypatch):
    """The local cloud service, with ZOLVANE_CLOUD_API_URL pointing at it."""
    server = CloudServer()
    monkeypatch.setenv("ZOLVANE_CLOUD_API_URL", server.url)
    yield server
    server.close()
