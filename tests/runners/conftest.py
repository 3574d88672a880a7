from support.cloud_server import cloud  # noqa: F401
