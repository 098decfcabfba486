"""Shared fixtures of the test suite."""

import os

import pytest


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "no_sanitizer(reason): cannot run with the sanitizer runtime preloaded; skipped in `make sanitize` only",
    )


def pytest_collection_modifyitems(config, items):
    # `make sanitize` preloads the sanitizer runtime into every process the
    # tests start; the few tests that cannot run that way say why.
    if not os.environ.get("VYREX_SANITIZER"):
        return
    for item in items:
        marker = item.get_closest_marker("no_sanitizer")
        if marker:
            reason = marker.args[0] if marker.args else "cannot run with the sanitizer runtime preloaded"
            item.add_marker(pytest.mark.skip(reason=f"sanitizer build: {reason}"))
